// Holding the handled signals in one thread (see common/threads.h).
#include <pthread.h>

#include "common/threads.h"

void holdHandledSignals(sigset_t* previous) {
    sigset_t held;
    sigemptyset(&held);
    for (int signal : handledSignals) sigaddset(&held, signal);
    pthread_sigmask(SIG_BLOCK, &held, previous);
}

void restoreSignalMask(const sigset_t* previous) { pthread_sigmask(SIG_SETMASK, previous, nullptr); }
