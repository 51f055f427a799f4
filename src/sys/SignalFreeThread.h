// Threads that take no signal: the signals go to the threads that wait for them (the service's
// message loop, the I/O context's signal set). The mask is inherited at creation, so there is no
// moment in which the new thread could take one.
#pragma once

#include <csignal>
#include <pthread.h>
#include <thread>
#include <utility>

// Starts `f` on a thread with `blocked` blocked; throws std::system_error as std::thread does.
template <class F> std::thread start_thread_blocking(sigset_t const& blocked, F&& f) {
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    struct restore {
        sigset_t& mask;
        ~restore() { pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
    } restore_mask{previous};
    return std::thread(std::forward<F>(f));
}

// Starts `f` on a thread that takes no signal at all.
template <class F> std::thread start_signal_free_thread(F&& f) {
    sigset_t all;
    sigfillset(&all);
    return start_thread_blocking(all, std::forward<F>(f));
}
