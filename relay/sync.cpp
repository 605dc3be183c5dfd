/*
 * Event and thread records, each built on one mutex and one condition variable. An event_t is an
 * auto-reset flag: set wakes one waiter, a successful wait consumes the signal, and destroy or the
 * destructor mark it invalid so every waiter returns EIDRM. Its waiters count lets the destructor
 * hold until the last waiter has left the mutex. A thread_t starts a pthread through trampoline,
 * which copies the routine under the lock, runs it and clears running_ as its last touch. wait
 * blocks on that flag, and release detaches the handle once so the system reclaims the thread.
 */
#include "relay/sync.h"

#include <cerrno>
#include <chrono>

// Wakes every waiter with valid_ false, then keeps the members alive until each has decremented
// waiters and left, so no wait returns into a destroyed mutex.
event_t::~event_t() {
    std::unique_lock lock(m);
    valid_ = false;
    cv.notify_all();
    cv.wait(lock, [this] { return waiters == 0; });
}

void event_t::create(bool signalled) {
    std::lock_guard lock(m);
    if (valid_) return;
    signalled_ = signalled;
    valid_ = true;
}

void event_t::set() {
    std::lock_guard lock(m);
    if (!valid_) return;
    signalled_ = true;
    cv.notify_one();
}

int event_t::wait() {
    std::unique_lock lock(m);
    if (!valid_) return EIDRM;
    ++waiters;
    cv.wait(lock, [this] { return signalled_ || !valid_; });
    --waiters;
    int r = valid_ ? 0 : EIDRM;
    if (r == 0) signalled_ = false;
    if (waiters == 0) cv.notify_all(); // a destructor may wait for the last waiter
    return r;
}

int event_t::wait_for(uint32_t ms) {
    std::unique_lock lock(m);
    if (!valid_) return EIDRM;
    ++waiters;
    bool woke = cv.wait_for(lock, std::chrono::milliseconds(ms),
                            [this] { return signalled_ || !valid_; });
    --waiters;
    // Validity is checked before the timeout, so an event destroyed while a waiter timed out still
    // reports EIDRM.
    int r = !valid_ ? EIDRM : (woke ? 0 : ETIMEDOUT);
    if (r == 0) signalled_ = false;
    if (waiters == 0) cv.notify_all();
    return r;
}

void event_t::destroy() {
    std::lock_guard lock(m);
    if (!valid_) return;
    valid_ = false;
    signalled_ = false;
    cv.notify_all();
}

bool event_t::valid() const {
    std::lock_guard lock(m);
    return valid_;
}

thread_t::~thread_t() {
    wait();
    release();
}

void *thread_t::trampoline(void *self) {
    auto *t = static_cast<thread_t *>(self);
    routine_t routine;
    void *parameter;
    {
        std::lock_guard lock(t->m);
        routine = t->routine_;
        parameter = t->parameter_;
    }
    routine(parameter);
    // The last touch of the record: a waiter may destroy it right after.
    std::lock_guard lock(t->m);
    t->running_ = false;
    t->cv.notify_all();
    return nullptr;
}

int thread_t::create(routine_t routine, void *parameter) {
    std::unique_lock lock(m);
    if (valid_ || running_) return EINVAL;
    pthread_attr_t attr;
    int r = pthread_attr_init(&attr);
    if (r != 0) return r;
    pthread_attr_setstacksize(&attr, stack_size != 0 ? stack_size : relay_stack_size);
    routine_ = routine;
    parameter_ = parameter;
    // running_ is set before the thread exists, so a wait that begins right after create returns
    // only once trampoline clears it.
    running_ = true;
    r = pthread_create(&handle_, &attr, trampoline, this);
    pthread_attr_destroy(&attr);
    if (r != 0) {
        running_ = false;
        return r;
    }
    valid_ = true;
    joined_ = false;
    return 0;
}

void thread_t::wait() {
    std::unique_lock lock(m);
    cv.wait(lock, [this] { return !running_; });
}

void thread_t::release() {
    std::lock_guard lock(m);
    if (!valid_) return;
    valid_ = false;
    if (!joined_) {
        // Detaching lets the system reclaim the thread when it ends, which
        // also works when the thread releases its own record.
        pthread_detach(handle_);
        joined_ = true;
    }
}

bool thread_t::valid() const {
    std::lock_guard lock(m);
    return valid_;
}
