// Event and thread handles. Every event and thread of the relay is one of
// these; each carries a validity flag so that a holder can be destroyed at
// any moment and a handle never created or already released is never used.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>
#ifndef _WIN32
#include <pthread.h>
#endif

// An auto-reset event: one waiter passes per set; a set with no waiter stays
// for the next wait. destroy() is how one thread tells another that waits on
// the event to give up. The holder outlives its waiters (its destructor waits
// until the last waiter has left). On Linux the state is one futex word
// inside the holder, so set and wait make no system call unless a thread has
// to sleep or be woken; on Windows it is an auto-reset event object, with a
// second, manual-reset one that destroy() sets to wake every waiter.
struct event_t {
    event_t() = default;
    event_t(const event_t &) = delete;
    event_t &operator=(const event_t &) = delete;
    ~event_t();

    // Creates the event, signalled or not; valid afterwards. Creating an
    // event twice in one holder is a caller error and is ignored.
    void create(bool signalled);
    // Signals the event when valid.
    void set();
    // Waits without time limit: 0 when signalled, EIDRM when the event was
    // never created or is destroyed before or during the wait.
    int wait();
    // Waits at most ms milliseconds: 0, ETIMEDOUT or EIDRM.
    int wait_for(uint32_t ms);
    // When valid: invalidate and wake every waiter (each then gets EIDRM).
    void destroy();
    bool valid() const;

  private:
    // Passes still to hand out (bits 0-11; Linux only), threads registered
    // as waiters (bits 12-23), created and not destroyed (bit 30).
    std::atomic<uint32_t> word{0};
#ifdef _WIN32
    void *handle_ = nullptr; // the auto-reset event; kept from the first create to the destructor
    void *gone_ = nullptr;   // manual-reset, set by destroy()
#else
    int wait_until(const timespec *deadline);
#endif
};

// A thread with a reserved stack. The record stays valid until release();
// wait() may be called by several threads, also after the thread itself has
// released its record, and returns once the routine has ended and, on
// Linux, once the thread itself has ended, its thread-local clean-ups (the
// TLS library's among them) done.
// There is no forced termination: a thread is stopped cooperatively by its
// owner (destroy the event it waits on, shut its socket down) and then waited for.
struct thread_t {
    using routine_t = uint32_t (*)(void *);

    thread_t() = default;
    thread_t(const thread_t &) = delete;
    thread_t &operator=(const thread_t &) = delete;
    // A record still valid here is waited for and released.
    ~thread_t();

    // Starts routine(parameter) at once. Returns 0, or the system's error
    // number of the failed creation (the record then stays clear).
    int create(routine_t routine, void *parameter);
    // When valid or still running: waits until the routine has ended.
    void wait();
    // Clears the record; the thread's resources go back to the system when it
    // ends. Safe from the thread itself. No effect on a clear record.
    void release();
    bool valid() const;
    // Set by the owner before creation; 0 means the relay's default.
    uint32_t stack_size = 0;

  private:
    // On the new thread: runs the routine, then marks the thread ended.
    uint32_t run();
    // Under m, once the routine has ended: waits until the thread itself has
    // ended, where the system still lets it be waited for (no effect when
    // called from the thread itself, or after a join).
    void join_ended();
#ifdef _WIN32
    static unsigned long __stdcall trampoline(void *self);
    void *handle_ = nullptr;
#else
    static void *trampoline(void *self);
    pthread_t handle_{};
#endif
    mutable std::mutex m;
    std::condition_variable cv;
    routine_t routine_ = nullptr;
    void *parameter_ = nullptr;
    bool running_ = false;
    bool valid_ = false;
    bool joined_ = true; // nothing to join: no thread, or joined or detached
};

// Stack reserved for every relay thread: the TLS library's handshake needs
// well over the system's allocation granularity.
constexpr uint32_t relay_stack_size = 256 * 1024;
