#include "platform/sync.h"

#include <cerrno>
#include <climits>
#include <ctime>
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {
constexpr uint32_t pass = 1;
constexpr uint32_t passes = 0xFFF;
constexpr uint32_t waiter = 1u << 12;
constexpr uint32_t waiters = 0xFFFu << 12;
constexpr uint32_t alive = 1u << 30;

uint32_t waiting(uint32_t v) {
    return (v & waiters) >> 12;
}

// A futex wait that returns when *word no longer holds v, when woken, or at
// the absolute CLOCK_MONOTONIC deadline (ETIMEDOUT); null waits without limit.
int futex_wait(std::atomic<uint32_t> &word, uint32_t v, const timespec *deadline) {
    const long r = syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word),
                           FUTEX_WAIT_BITSET_PRIVATE, v, deadline, nullptr, FUTEX_BITSET_MATCH_ANY);
    return r == 0 ? 0 : errno;
}

void futex_wake(std::atomic<uint32_t> &word, int n) {
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word), FUTEX_WAKE_PRIVATE, n, nullptr, nullptr,
            0);
}
} // namespace

event_t::~event_t() {
    destroy();
    // Woken waiters leave on their own; none touches the word afterwards.
    while (waiting(word.load()) != 0)
        sched_yield();
}

void event_t::create(bool signalled) {
    uint32_t v = 0;
    word.compare_exchange_strong(v, alive | (signalled ? pass : 0));
}

void event_t::set() {
    uint32_t v = word.load();
    for (;;) {
        if (!(v & alive)) return;
        const uint32_t n = v & passes;
        // A set lets exactly one blocked waiter through; with none blocked it
        // stays, once, for the next wait.
        const bool wake = waiting(v) > n;
        if (!wake && n >= 1) return;
        if (word.compare_exchange_weak(v, v + pass)) {
            if (wake) futex_wake(word, 1);
            return;
        }
    }
}

int event_t::wait_until(const timespec *deadline) {
    uint32_t v = word.load();
    bool registered = false;
    for (;;) {
        if (!(v & alive)) {
            if (!registered) return EIDRM;
            if (word.compare_exchange_weak(v, v - waiter)) return EIDRM;
            continue;
        }
        if ((v & passes) != 0) {
            if (word.compare_exchange_weak(v, v - pass - (registered ? waiter : 0))) return 0;
            continue;
        }
        if (!registered) {
            if (!word.compare_exchange_weak(v, v + waiter)) continue;
            v += waiter;
            registered = true;
        }
        if (futex_wait(word, v, deadline) == ETIMEDOUT) {
            // Leave; a pass that came meanwhile is still taken.
            v = word.load();
            for (;;) {
                if ((v & alive) && (v & passes) != 0) {
                    if (word.compare_exchange_weak(v, v - pass - waiter)) return 0;
                } else if (word.compare_exchange_weak(v, v - waiter)) {
                    return (v & alive) ? ETIMEDOUT : EIDRM;
                }
            }
        }
        v = word.load();
    }
}

int event_t::wait() {
    return wait_until(nullptr);
}

int event_t::wait_for(uint32_t ms) {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += ms / 1000;
    t.tv_nsec += static_cast<long>(ms % 1000) * 1000000;
    if (t.tv_nsec >= 1000000000) {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000;
    }
    return wait_until(&t);
}

void event_t::destroy() {
    uint32_t v = word.load();
    while ((v & alive) && !word.compare_exchange_weak(v, v & waiters)) {
    }
    if ((v & alive) && waiting(v) != 0) futex_wake(word, INT32_MAX);
}

bool event_t::valid() const {
    return (word.load() & alive) != 0;
}

void *thread_t::trampoline(void *self) {
    static_cast<thread_t *>(self)->run();
    return nullptr;
}

int thread_t::create(routine_t routine, void *parameter) {
    std::unique_lock lock(m);
    if (valid_ || running_) return EINVAL;
    join_ended(); // a thread that released its own record and was never waited for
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

void thread_t::join_ended() {
    if (joined_ || pthread_equal(handle_, pthread_self())) return;
    if (pthread_join(handle_, nullptr) == 0) joined_ = true;
}

void thread_t::release() {
    std::lock_guard lock(m);
    if (!valid_) return;
    valid_ = false;
    // Detaching lets the system reclaim the thread when it ends. A thread
    // that releases its own record stays joinable instead: its owner's
    // wait() then returns only once it has ended entirely.
    if (!joined_ && !pthread_equal(handle_, pthread_self())) {
        pthread_detach(handle_);
        joined_ = true;
    }
}
