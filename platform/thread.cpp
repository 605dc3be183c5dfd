// What a thread record does alike on every system; creating and releasing
// the thread itself is each system's own (platform/<system>/sync.cpp).
#include "platform/sync.h"

thread_t::~thread_t() {
    wait();
    release();
}

uint32_t thread_t::run() {
    routine_t routine;
    void *parameter;
    {
        std::lock_guard lock(m);
        routine = routine_;
        parameter = parameter_;
    }
    const uint32_t code = routine(parameter);
    // The last touch of the record: a waiter may destroy it right after.
    std::lock_guard lock(m);
    running_ = false;
    cv.notify_all();
    return code;
}

void thread_t::wait() {
    std::unique_lock lock(m);
    cv.wait(lock, [this] { return !running_; });
    // A thread whose routine has returned still runs its thread-local
    // clean-ups, which must be over before the process's own at its exit.
    join_ended();
}

bool thread_t::valid() const {
    std::lock_guard lock(m);
    return valid_;
}
