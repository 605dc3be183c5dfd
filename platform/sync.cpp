#include "platform/sync.h"

#include <cerrno>
#include <chrono>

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
    // A set lets exactly one blocked waiter through, as a set that finds the
    // event already signalled would otherwise be lost while two threads wait.
    if (waiters > released) {
        ++released;
        cv.notify_one();
    } else {
        signalled_ = true;
    }
}

int event_t::wait_locked(std::unique_lock<std::mutex> &lock, const uint32_t *ms) {
    if (!valid_) return EIDRM;
    if (signalled_) {
        signalled_ = false;
        return 0;
    }
    ++waiters;
    auto through = [this] { return released > 0 || !valid_; };
    bool woke = true;
    if (ms == nullptr)
        cv.wait(lock, through);
    else
        woke = cv.wait_for(lock, std::chrono::milliseconds(*ms), through);
    --waiters;
    int r = !valid_ ? EIDRM : (woke ? 0 : ETIMEDOUT);
    if (r == 0) --released;
    if (waiters == 0) cv.notify_all(); // a destructor may wait for the last waiter
    return r;
}

int event_t::wait() {
    std::unique_lock lock(m);
    return wait_locked(lock, nullptr);
}

int event_t::wait_for(uint32_t ms) {
    std::unique_lock lock(m);
    return wait_locked(lock, &ms);
}

void event_t::destroy() {
    std::lock_guard lock(m);
    if (!valid_) return;
    valid_ = false;
    signalled_ = false;
    released = 0;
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
