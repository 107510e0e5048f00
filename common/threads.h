// Helper threads of a conversion and the handled signals
// (common/helperthreads.cpp, common/signals.cpp).
#pragma once

#include <csignal>
#include <thread>
#include <utility>

// Whether this build can start helper threads. Mirvane's band reader and flat
// coder, the encoder's coding thread and dexolan's two-thread pass each test it (through
// helperThreadUsable) and do their work in line when it is false; the output
// is the same either way. NO_HELPER_THREADS (cmake -DHELPER_THREADS=OFF) makes
// a native build work on one thread as well, for timing it against the
// browser build.
#if (defined(__EMSCRIPTEN__) && !defined(__EMSCRIPTEN_PTHREADS__)) || defined(NO_HELPER_THREADS)
constexpr bool helperThreadsAvailable = false;
#else
constexpr bool helperThreadsAvailable = true;
#endif

// Whether this process's conversions start helper threads, when the build can:
// true, except in a batch's worker processes. There every processor already
// runs a conversion of its own, so a helper thread adds no speed, only the
// processor time of handing work over and waiting for it; each conversion then
// runs on its one thread. The output is the same either way.
extern bool helperThreadsWanted;
inline bool helperThreadsUsable() { return helperThreadsAvailable && helperThreadsWanted; }

// The processors one conversion may keep busy, its own thread included (0: no
// limit). A helper thread pays only with a processor of its own: where the
// threads outnumber the processors they take turns, and handing the work over
// and waiting for it then cost more than the overlap gains (doc/measurements.md
// has the figures that showed it). The programs set it to the processors they
// may run on (the library's callers, the tests
// among them, keep every helper). The helpers are ranked by what they save: the
// coding thread and dexolan's two-thread pass make the second busy thread,
// mirvane's band reader the third, its coder of a hybrid's GIF stream the
// fourth (with fewer, that coder and the coding thread take turns on one).
extern int conversionProcessors;
enum class HelperRank { second = 2, third = 3, fourth = 4 };
inline bool helperThreadUsable(HelperRank rank) {
    return helperThreadsUsable() && (conversionProcessors <= 0 || static_cast<int>(rank) <= conversionProcessors);
}

// The signals on which a stopped run removes its half-made files (cli/cleanup.cpp).
// Only the thread that runs the conversions takes them: every helper thread
// starts with them blocked (startHelperThread, below), so that the handler never
// runs beside a registration in progress, and holding them in that one thread
// holds them for the process.
inline constexpr int handledSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
// Blocks the handled signals in the calling thread; previous receives the mask
// to put back with restoreSignalMask.
void holdHandledSignals(sigset_t* previous);
void restoreSignalMask(const sigset_t* previous);

// std::thread(body) with the handled signals blocked in the new thread: it is
// made while the starting thread holds them, and a new thread starts with the
// mask of the thread that made it, so there is no moment at which the helper
// could take one. The starting thread's own mask is put back at once. Throws
// what the std::thread constructor throws (std::system_error, std::bad_alloc).
template <class Body>
std::thread startHelperThread(Body&& body) {
    sigset_t previous;
    holdHandledSignals(&previous);
    try {
        std::thread thread(std::forward<Body>(body));
        restoreSignalMask(&previous);
        return thread;
    } catch (...) {
        restoreSignalMask(&previous);
        throw;
    }
}
