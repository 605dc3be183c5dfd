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

// Windows has no SIGHUP nor SIGTERM: another process asks for a reload or a
// stop by setting a named event of the process, "Local\relayhub-reload-<pid>"
// or "Local\relayhub-stop-<pid>". No console control handler is installed:
// Ctrl+C ends the process as the system's default handling does.
static HANDLE signal_events[2] = {nullptr, nullptr}; // reload, stop
static HANDLE signals_end = nullptr;
static std::atomic<bool> signals_ended{false};

void os_block_signals() {
    if (signals_end != nullptr) return;
    const wchar_t *kinds[2] = {L"reload", L"stop"};
    for (int i = 0; i < 2; ++i) {
        wchar_t name[64];
        swprintf(name, 64, L"Local\\relayhub-%ls-%lu", kinds[i], GetCurrentProcessId());
        signal_events[i] = CreateEventW(nullptr, FALSE, FALSE, name);
    }
    signals_end = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

os_signal_t os_wait_signal(int ms) {
    if (signals_ended.load() || signals_end == nullptr) return os_signal_ended;
    HANDLE all[3] = {signals_end, signal_events[0], signal_events[1]};
    DWORD n = 1;
    for (HANDLE h : signal_events)
        if (h != nullptr) all[n++] = h;
    const DWORD r = WaitForMultipleObjects(n, all, FALSE, ms < 0 ? INFINITE : DWORD(ms));
    if (signals_ended.load() || r == WAIT_OBJECT_0) return os_signal_ended;
    if (r == WAIT_TIMEOUT) return os_signal_none;
    if (r > WAIT_OBJECT_0 && r < WAIT_OBJECT_0 + n)
        return all[r - WAIT_OBJECT_0] == signal_events[0] ? os_signal_reload : os_signal_stop;
    return os_signal_ended;
}

void os_end_signal_wait() {
    signals_ended = true;
    if (signals_end != nullptr) (void)SetEvent(signals_end);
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

// Paths come in UTF-8; the wide calls take any name the file system holds.
static bool wide_path(const char *path, wchar_t (&out)[1024]) {
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, out, 1024) > 0;
}

uint32_t os_read_file(const char *path, void *buffer, size_t size, size_t &got) {
    got = 0;
    wchar_t name[1024];
    if (!wide_path(path, name)) return GetLastError();
    const HANDLE f = CreateFileW(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return GetLastError();
    uint32_t e = 0;
    char *b = static_cast<char *>(buffer);
    while (got < size) {
        DWORD n = 0;
        const DWORD want = size - got > 0x10000000 ? 0x10000000 : DWORD(size - got);
        if (!ReadFile(f, b + got, want, &n, nullptr)) {
            e = GetLastError();
            break;
        }
        if (n == 0) break;
        got += n;
    }
    CloseHandle(f);
    return e;
}

bool os_file_missing(const char *path) {
    wchar_t name[1024];
    if (!wide_path(path, name)) return false;
    if (GetFileAttributesW(name) != INVALID_FILE_ATTRIBUTES) return false;
    const DWORD e = GetLastError();
    return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND;
}

// A page of its own, locked out of the page file where the working set
// allows; Windows writes no core dump of it unless one is asked for.
void *os_secret_page() {
    void *page = VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (page != nullptr) (void)VirtualLock(page, 4096);
    return page;
}

void os_free_secret_page(void *page) {
    (void)VirtualUnlock(page, 4096);
    (void)VirtualFree(page, 0, MEM_RELEASE);
}

// Winsock refuses MSG_WAITALL on a peek: the whole count is waited for here,
// a few milliseconds at a time, within the socket's receive time-out.
int os_peek(int so, void *buffer, size_t size, bool all) {
    const SOCKET s = SOCKET(unsigned(so));
    const int want = size > 0x7fffffffu ? 0x7fffffff : int(size);
    int r = recv(s, static_cast<char *>(buffer), want, MSG_PEEK);
    if (r <= 0 || !all) return r < 0 ? -1 : r;
    DWORD timeout = 0;
    int length = sizeof timeout;
    (void)getsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char *>(&timeout), &length);
    const ULONGLONG until = GetTickCount64() + timeout;
    while (r < want && (timeout == 0 || GetTickCount64() < until)) {
        Sleep(5);
        const int m = recv(s, static_cast<char *>(buffer), want, MSG_PEEK);
        if (m <= 0) break; // closed or shut down: what came meanwhile
        r = m;
    }
    return r;
}
