// Starting a helper thread of a conversion.
//
// A helper thread (mirvane's band reader, the encoder's coding thread, dexolan's
// two-thread pass) never takes one of the handled signals (common/common.h):
// it is made while the starting thread holds them, and a new thread starts with
// the mask of the thread that made it, so there is no moment at which the
// helper could take one. The starting thread's own mask is put back at once.
#pragma once

#include <thread>
#include <utility>

#include "common/common.h"

// std::thread(body) with the handled signals blocked in the new thread. Throws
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
