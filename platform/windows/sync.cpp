#include "platform/sync.h"

#include <cerrno>
#include <windows.h>

namespace {
constexpr uint32_t waiter = 1u << 12;
constexpr uint32_t waiters = 0xFFFu << 12;
constexpr uint32_t alive = 1u << 30;

uint32_t waiting(uint32_t v) {
    return (v & waiters) >> 12;
}
} // namespace

event_t::~event_t() {
    destroy();
    // Woken waiters leave on their own; none touches the handles afterwards.
    while (waiting(word.load()) != 0)
        SwitchToThread();
    if (handle_ != nullptr) CloseHandle(handle_);
    if (gone_ != nullptr) CloseHandle(gone_);
}

// The two event objects are made on the first create and kept until the
// destructor: a set() racing with destroy() and a new create() then touches
// a live handle, never a closed (and perhaps reused) one.
void event_t::create(bool signalled) {
    if (word.load() != 0) return;
    if (handle_ == nullptr) handle_ = CreateEventW(nullptr, FALSE, signalled, nullptr);
    if (gone_ == nullptr) gone_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (handle_ == nullptr || gone_ == nullptr) return; // absent; a wait gets EIDRM
    (void)ResetEvent(gone_);
    (void)(signalled ? SetEvent(handle_) : ResetEvent(handle_));
    uint32_t v = 0;
    word.compare_exchange_strong(v, alive);
}

void event_t::set() {
    if (word.load() & alive) (void)SetEvent(handle_);
}

int event_t::wait_for(uint32_t ms) {
    uint32_t v = word.load();
    do {
        if (!(v & alive)) return EIDRM;
    } while (!word.compare_exchange_weak(v, v + waiter));
    // gone_ first: when both are set, the end wins and no pass is taken.
    HANDLE both[2] = {gone_, handle_};
    const DWORD r = WaitForMultipleObjects(2, both, FALSE, ms);
    const DWORD error = r == WAIT_FAILED ? GetLastError() : 0;
    v = word.fetch_sub(waiter);
    if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED_0 || !(v & alive)) return EIDRM;
    if (r == WAIT_OBJECT_0 + 1 || r == WAIT_ABANDONED_0 + 1) return 0;
    if (r == WAIT_TIMEOUT) return ETIMEDOUT;
    return int(error);
}

int event_t::wait() {
    return wait_for(INFINITE);
}

void event_t::destroy() {
    uint32_t v = word.load();
    while ((v & alive) && !word.compare_exchange_weak(v, v & waiters)) {
    }
    if (v & alive) (void)SetEvent(gone_);
}

bool event_t::valid() const {
    return (word.load() & alive) != 0;
}

unsigned long __stdcall thread_t::trampoline(void *self) {
    return static_cast<thread_t *>(self)->run();
}

int thread_t::create(routine_t routine, void *parameter) {
    std::unique_lock lock(m);
    if (valid_ || running_) return EINVAL;
    routine_ = routine;
    parameter_ = parameter;
    running_ = true;
    // The size reserves the stack's address range; pages are committed as
    // the stack grows, so a reserve that is never used costs no memory.
    HANDLE h = CreateThread(nullptr, stack_size != 0 ? stack_size : relay_stack_size, trampoline,
                            this, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (h == nullptr) {
        running_ = false;
        return int(GetLastError());
    }
    handle_ = h;
    valid_ = true;
    joined_ = false;
    return 0;
}

void thread_t::join_ended() {
    // A record the thread released itself has no handle left to wait on.
    if (!valid_ || GetThreadId(handle_) == GetCurrentThreadId()) return;
    // The handle stays open until release(): a second wait returns at once.
    (void)WaitForSingleObject(handle_, INFINITE);
}

void thread_t::release() {
    std::lock_guard lock(m);
    if (!valid_) return;
    valid_ = false;
    // Closing the handle lets the system reclaim the thread when it ends,
    // also when the thread releases its own record.
    (void)CloseHandle(handle_);
    handle_ = nullptr;
    joined_ = true;
}
