// Library threads, the wake-up of a blocked thread, manual-reset events and sleeps.
//
// Every thread of the server is started here: detached, with a stack of
// KELDON_THREAD_STACK_SIZE bytes and a thread context of its own whose base pool and
// base registry are the starter's, whose current ones are empty and whose last error
// is its own. The context is freed when the routine returns.
//
// Threads are never cancelled asynchronously. keldon_thread_cancel asks a thread to
// stop: it sets the thread's stop flag and wakes it with SIGURG, so that a blocking
// system call returns EINTR. Every loop that blocks (reads, waits on events, sleeps)
// checks keldon_thread_stop_requested() when its call returns and ends the routine,
// releasing what it holds. Since any wake interrupts a blocking read or write on a pipe
// or socket, such calls in library threads retry on EINTR.
#pragma once

#include <poll.h>
#include <pthread.h>

#include <cstdint>

#include "runtime/mempool.h"
#include "runtime/object.h"

#ifndef KELDON_THREAD_STACK_SIZE
#define KELDON_THREAD_STACK_SIZE 131072
#endif

struct keldon_thread_context;
// The wake-up record of one running routine (or of one thread the library did not
// start); a library object, kept with keldon_object_retain and keldon_object_release.
struct keldon_waker;

using keldon_thread_routine = void (*)(void* argument);

// A started thread; a library object with its own mutex.
struct keldon_thread : keldon_object {
    keldon_thread_routine routine;
    void* argument;
    // Holds the starter's base pool and base registry, retained, for the new context.
    keldon_thread_context* creator_context;
    pthread_t handle;
    keldon_waker* waker;  // retained; carries the stop flag of this run
};

// Starts a detached thread running routine(argument); it may be an idle thread of a
// bounded cache, but every running routine has a thread of its own. Returns the thread
// object (new reference, in the pool, listed in no registry): the caller may release it
// at once, since the thread holds its own reference until its body has started. Null
// when the object, the starter's pool and registry, or the system thread cannot be had;
// a failed start releases everything it took. Last error: EINVAL for a null routine, ENOMEM, ENOLCK,
// or the system's error code (EAGAIN) when no thread can be created. The new thread
// retains the starter's base pool and registry from its own side: a base pool shared
// this way needs its own mutex (KELDON_OBJ_OWN_MUTEX).
keldon_thread* keldon_thread_new(keldon_mempool* pool, keldon_thread_routine routine,
                                 void* argument) noexcept;
// keldon_thread_new in the calling thread's current pool.
keldon_thread* keldon_thread_create(keldon_thread_routine routine, void* argument) noexcept;

// Asks the thread to stop: sets its stop flag and wakes it (keldon_thread_wake). The
// thread ends when its routine notices. Nothing for null.
void keldon_thread_cancel(keldon_thread* thread) noexcept;
// Wakes the thread's routine without asking it to stop: its next or current
// keldon_waker_poll returns -1 with EINTR, and a blocking system call it is in returns
// EINTR. 1/0: EINVAL for null.
int keldon_thread_wake(keldon_thread* thread) noexcept;
// 1 when the calling thread's routine was asked to stop; 0 otherwise and for threads
// the library did not start. Never resets.
int keldon_thread_stop_requested() noexcept;

// Ends the calling library thread at once: the routine does not continue, its context
// is freed; the code is delivered to nobody (threads are detached). Destructors of the
// routine's own frames do not run, so call it where nothing is held. On a thread the
// library did not start it does nothing but set EINVAL.
void keldon_thread_exit(int32_t code) noexcept;

// Suspends the calling thread for that many milliseconds of the monotonic clock, also
// when woken or asked to stop meanwhile (loops that sleep check the stop flag after
// each step). Nothing for ms <= 0.
void keldon_sleep_ms(int32_t ms) noexcept;

// ---- wake-up of a waiting thread -------------------------------------------------------

// Installs the SIGURG handler that does nothing, without SA_RESTART, so that a blocked
// call of a woken thread returns EINTR. Once per process; later calls return 1 at once.
// 1/0 with the sigaction error as last error.
int keldon_os_install_wake_signal() noexcept;

// The calling thread's waker (borrowed): that of the running routine in a library
// thread, else one made on first use and freed when the thread ends. Retain it to wake
// this thread from elsewhere later. Null with ENOMEM.
keldon_waker* keldon_waker_self() noexcept;
// Marks a wake pending for the waker's thread while its routine runs: a thread inside
// keldon_waker_poll is woken through its wake descriptor, any other gets SIGURG so that a
// blocked call returns. A wake is never lost: one sent before the thread waits ends its
// next keldon_waker_poll. After the routine has ended it does nothing. 1/0: EINVAL.
int keldon_waker_wake(keldon_waker* waker) noexcept;
// With quiet 1, wakes and stop requests of this waker never send SIGURG: they reach the
// thread only through its keldon_waker_poll and keldon_waker_poll_stoppable waits (a wake
// or stop sent meanwhile ends the next one at once) and through its stop flag. For a
// thread that waits nowhere else, which saves a signal per wake. 1/0: EINVAL.
int keldon_waker_set_quiet(keldon_waker* waker, int quiet) noexcept;
// poll(2) over fds that a wake interrupts: > 0 entries ready (revents set), 0 at the
// time-out (ms; negative waits without limit), -1 with last error EINTR when a wake
// was pending or arrived (it is consumed; the fds are not examined) or while the
// calling thread's stop flag is set, -1 with the system's error otherwise. Signals
// other than wakes do not end it.
int keldon_waker_poll(pollfd* fds, uint32_t count, int32_t timeout_ms) noexcept;

// poll(2) over fds that only a stop request ends: > 0 entries ready, 0 at the time-out,
// -1 with last error ECANCELED when the calling thread is asked to stop (also before the
// wait), -1 with the system's error otherwise. A wake does not end it and stays pending
// for the next keldon_waker_poll; other signals do not end it either. Neither a signal
// nor a change of the signal mask is needed on the way.
int keldon_waker_poll_stoppable(pollfd* fds, uint32_t count, int32_t timeout_ms) noexcept;

// ---- manual-reset events ---------------------------------------------------------------

// Embedded in its owner; once set it releases every waiter and every later wait until
// it is reset. A failed lock or wait inside wait, timed wait, set or reset stops the
// program with an assertion. A stop request does not end a wait: a routine that must
// be stoppable waits with a time-out and checks keldon_thread_stop_requested().
struct keldon_llevent {
    pthread_mutex_t mutex;
    pthread_cond_t cond;  // on CLOCK_MONOTONIC
    int32_t signalled;
};

// Clears the event and makes its mutex and condition. 1/0 with the system's error as
// last error (EINVAL for null); nothing stays allocated on failure.
int keldon_llevent_init(keldon_llevent* e) noexcept;
// Destroys the mutex and the condition; nothing for null.
void keldon_llevent_destroy(keldon_llevent* e) noexcept;
// Waits until the event is set. 1; 0 with EINVAL for null.
int keldon_llevent_wait(keldon_llevent* e) noexcept;
// Waits until the event is set or ms milliseconds of the monotonic clock have passed.
// *timed_out is 1 after the deadline, else 0. 1 in both cases; 0 when the wait failed
// otherwise (the system's error as last error; EINVAL for null arguments).
int keldon_llevent_timed_wait(keldon_llevent* e, uint32_t ms, int32_t* timed_out) noexcept;
// Sets the event and wakes every waiter; nothing for null.
void keldon_llevent_set(keldon_llevent* e) noexcept;
// Clears the event; nothing for null.
void keldon_llevent_reset(keldon_llevent* e) noexcept;
