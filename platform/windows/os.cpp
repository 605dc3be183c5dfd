#include "platform/os.h"

// winsock2.h before windows.h, which would bring the old winsock.h; psapi.h
// after it, on whose types it builds.
#include <winsock2.h>

#include <windows.h>

#include <psapi.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <unistd.h>

// FormatMessageW's text in UTF-8, without the "\r\n" that ends every system
// text (the report adds its own line end). Valid until the thread's next call.
const char *os_error_text(uint32_t code) {
    static thread_local char text[1024];
    wchar_t *wide = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
        nullptr, code, 0, reinterpret_cast<wchar_t *>(&wide), 0, nullptr);
    if (n == 0 || wide == nullptr) return nullptr;
    int m = WideCharToMultiByte(CP_UTF8, 0, wide, int(n), text, sizeof text - 1, nullptr, nullptr);
    LocalFree(wide);
    if (m <= 0) return nullptr;
    while (m > 0 && (text[m - 1] == '\n' || text[m - 1] == '\r' || text[m - 1] == ' '))
        --m;
    text[m] = 0;
    return text;
}

// _exit ends the process through ExitProcess without the runtime's exit handlers.
void os_exit(int code) {
    fflush(stdout);
    fflush(stderr);
    _exit(code);
}

// One heap serves every thread on Windows; there is nothing to bound.
void os_limit_heaps(int) {}

void os_return_free_memory() {
    (void)_heapmin();
}

// Windows doubles no buffer: the receive buffer is the window. A fixed send
// buffer replaces the system's send-backlog tuning and bounds what waits unsent.
void os_short_queues(int so, uint32_t unsent, uint32_t window) {
    const SOCKET s = SOCKET(unsigned(so));
    const int u = int(unsent), w = int(window);
    if (u > 0)
        (void)setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char *>(&u), sizeof u);
    if (w > 1)
        (void)setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char *>(&w), sizeof w);
}

// High priority class, and no dynamic boosts: every relay thread keeps the
// same priority whatever it last waited for.
void os_raise_priority() {
    (void)SetPriorityClass(GetCurrentProcess(), HIGH_PRIORITY_CLASS);
    (void)SetProcessPriorityBoost(GetCurrentProcess(), TRUE);
}

bool os_debugger_present() {
    return IsDebuggerPresent() != 0;
}

uint32_t os_page_size() {
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    return si.dwPageSize;
}

// GetLargePageMinimum is looked up at run time: systems before Vista lack it,
// and a missing function means no large pages.
uint32_t os_large_page_size() {
    HMODULE k = LoadLibraryExW(L"kernel32.dll", nullptr, DONT_RESOLVE_DLL_REFERENCES);
    if (k == nullptr) return 0;
    SIZE_T size = 0;
    using minimum_t = SIZE_T(WINAPI *)();
    if (auto f = reinterpret_cast<minimum_t>(
            reinterpret_cast<void *>(GetProcAddress(k, "GetLargePageMinimum"))))
        size = f();
    FreeLibrary(k);
    return size > 0xffffffffu ? 0 : uint32_t(size);
}

// Windows keeps no pool for large pages: they come from free physical
// memory, as long as it is not too fragmented.
uint64_t os_huge_pages_free() {
    MEMORYSTATUSEX m{};
    m.dwLength = sizeof m;
    return GlobalMemoryStatusEx(&m) ? m.ullAvailPhys : 0;
}

// Large pages need the privilege to lock pages in memory. The account must
// hold it; AdjustTokenPrivileges then enables it, and reports success with
// ERROR_NOT_ALL_ASSIGNED when the account does not hold it.
bool os_may_lock(uint64_t) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token))
        return false;
    TOKEN_PRIVILEGES p{};
    p.PrivilegeCount = 1;
    p.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    bool enabled =
        LookupPrivilegeValueW(nullptr, L"SeLockMemoryPrivilege", &p.Privileges[0].Luid) &&
        AdjustTokenPrivileges(token, FALSE, &p, 0, nullptr, nullptr) &&
        GetLastError() == ERROR_SUCCESS;
    CloseHandle(token);
    return enabled;
}

// The working set stands in for the memlock limit: VirtualLock locks no
// more than the minimum working set holds. Never lowered.
void os_raise_memlock(uint64_t bytes) {
    SIZE_T low = 0, high = 0;
    if (!GetProcessWorkingSetSize(GetCurrentProcess(), &low, &high)) return;
    const SIZE_T want = bytes > SIZE_T(-1) ? SIZE_T(-1) : SIZE_T(bytes);
    if (low >= want) return;
    (void)SetProcessWorkingSetSize(GetCurrentProcess(), want, high > want ? high : want);
}

// Large pages are committed and locked at once; a failure shows now, with
// the system's error number in errno (1314 when the privilege is missing).
void *os_map_huge_pages(size_t bytes) {
    void *p =
        VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT | MEM_LARGE_PAGES, PAGE_READWRITE);
    if (p == nullptr) errno = int(GetLastError());
    return p;
}

void os_unmap_huge_pages(void *base, size_t) {
    (void)VirtualFree(base, 0, MEM_RELEASE);
}

int os_lock_memory(void *base, size_t bytes) {
    if (VirtualLock(base, bytes)) return 0;
    errno = int(GetLastError());
    return -1;
}

void os_unlock_memory(void *base, size_t bytes) {
    (void)VirtualUnlock(base, bytes);
}

void *os_aligned_alloc(size_t alignment, size_t bytes) {
    void *p = _aligned_malloc(bytes, alignment);
    if (p == nullptr) errno = ENOMEM;
    return p;
}

void os_aligned_free(void *base) {
    _aligned_free(base);
}

void os_wipe(void *base, size_t bytes) {
    SecureZeroMemory(base, bytes);
}

// Windows shows no time of a connection's last acknowledgement (SIO_TCP_INFO
// has none), and needs none: it gives a vanished peer up after five
// retransmissions (TcpMaxDataRetransmissions), well under a minute.
bool os_peer_unresponsive(int, uint32_t) {
    return false;
}

// Windows has no SIGHUP: a reload is asked through a named event of the
// process, "Local\relayhub-reload-<pid>", which another process sets.
static HANDLE reload_event = nullptr;
static std::atomic<bool> reload_ended{false};

void os_block_reload() {
    if (reload_event != nullptr) return;
    wchar_t name[64];
    swprintf(name, 64, L"Local\\relayhub-reload-%lu", GetCurrentProcessId());
    reload_event = CreateEventW(nullptr, FALSE, FALSE, name);
}

bool os_wait_reload() {
    while (reload_event != nullptr && !reload_ended.load()) {
        if (WaitForSingleObject(reload_event, INFINITE) != WAIT_OBJECT_0) return false;
        if (!reload_ended.load()) return true;
    }
    return false;
}

void os_end_reload_wait() {
    reload_ended = true;
    if (reload_event != nullptr) (void)SetEvent(reload_event);
}

static double seconds(const FILETIME &f) {
    return double((uint64_t(f.dwHighDateTime) << 32) | f.dwLowDateTime) / 1e7;
}

bool os_process_figures(os_process_figures_t &out) {
    out = os_process_figures_t{};
    HANDLE self = GetCurrentProcess();
    PROCESS_MEMORY_COUNTERS m{};
    FILETIME created, ended, kernel, user;
    DWORD handles = 0;
    if (!GetProcessMemoryInfo(self, &m, sizeof m) ||
        !GetProcessTimes(self, &created, &ended, &kernel, &user))
        return false;
    out.resident_bytes = m.WorkingSetSize;
    if (GetProcessHandleCount(self, &handles)) out.open_fds = handles;
    out.cpu_seconds = seconds(kernel) + seconds(user);
    // FILETIME counts from 1601; the Unix epoch is 11644473600 s later.
    out.start_time_seconds = seconds(created) - 11644473600.0;
    return true;
}
