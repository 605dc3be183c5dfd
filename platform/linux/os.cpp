#include "platform/os.h"

#include <atomic>
#include <csignal>
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

const char *os_error_text(uint32_t code) {
    // strerror invents "Unknown error N" for codes it does not know; the
    // description table tells the two apart.
    if (code > 0x7fffffffu) return nullptr;
    return strerrordesc_np(static_cast<int>(code));
}

void os_exit(int code) {
    fflush(stdout);
    fflush(stderr);
    _exit(code);
}

void os_limit_heaps(int arenas) {
    (void)mallopt(M_ARENA_MAX, arenas);
    // glibc's allocator sets itself up on its first call, which is not safe
    // from two threads at once. A sanitizer that replaces malloc leaves that
    // first call to malloc_trim, which two connections ending together would
    // race on (a null chunk read in mtrim): it is made here, before any thread.
    (void)malloc_trim(0);
}

void os_return_free_memory() {
    (void)malloc_trim(0);
}

void os_short_queues(int so, uint32_t unsent, uint32_t window) {
    const int u = static_cast<int>(unsent), w = static_cast<int>(window);
    if (u > 0) (void)setsockopt(so, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &u, sizeof u);
    if (w > 1) {
        const int half = w / 2;
        (void)setsockopt(so, SOL_SOCKET, SO_RCVBUF, &half, sizeof half);
        // Linux advertises no window smaller than one segment, and loopback's
        // segments are 64 KiB: a window of fewer segments stalls on the
        // persist timer once it has closed, so segments are kept to a
        // quarter of the advertised window (the option takes at most 32767).
        const int mss = std::max(536, half / 4);
        if (mss < 32767) (void)setsockopt(so, IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof mss);
    }
}

int os_peek(int so, void *buffer, size_t size, bool all) {
    // Linux honours MSG_WAITALL on a peek: the call waits for the whole count,
    // and its time-out or a shutdown returns what came meanwhile.
    const int flags = MSG_PEEK | (all ? MSG_WAITALL : 0);
    int r;
    while ((r = static_cast<int>(::recv(so, buffer, size, flags))) < 0 && errno == EINTR) {
    }
    return r;
}

// The nice value stands in for a priority class; a process without the right
// to raise it keeps its own.
void os_raise_priority() {
    (void)setpriority(PRIO_PROCESS, 0, -10);
}

// Reads the number after "key" in a "key: value" file of /proc; false when absent.
static bool proc_value(const char *path, const char *key, uint64_t &value, int base = 10) {
    FILE *f = fopen(path, "re");
    if (f == nullptr) return false;
    const size_t n = strlen(key);
    char line[256];
    bool found = false;
    while (!found && fgets(line, sizeof line, f) != nullptr) {
        if (strncmp(line, key, n) != 0) continue;
        value = strtoull(line + n, nullptr, base);
        found = true;
    }
    fclose(f);
    return found;
}

// A debugger on Linux is a tracer, which the kernel records per process.
bool os_debugger_present() {
    uint64_t tracer = 0;
    return proc_value("/proc/self/status", "TracerPid:", tracer) && tracer != 0;
}

uint32_t os_page_size() {
    return uint32_t(sysconf(_SC_PAGESIZE));
}

uint32_t os_large_page_size() {
    uint64_t kb = 0;
    if (!proc_value("/proc/meminfo", "Hugepagesize:", kb)) return 0;
    return kb * 1024 > 0xffffffffu ? 0 : uint32_t(kb * 1024);
}

// Free pages that other mappings have reserved but not yet touched are not
// available to a new mapping.
uint64_t os_huge_pages_free() {
    uint64_t pages = 0;
    uint64_t reserved = 0;
    if (!proc_value("/proc/meminfo", "HugePages_Free:", pages)) return 0;
    (void)proc_value("/proc/meminfo", "HugePages_Rsvd:", reserved);
    return pages > reserved ? (pages - reserved) * os_large_page_size() : 0;
}

bool os_may_lock(uint64_t bytes) {
    constexpr uint64_t cap_ipc_lock = uint64_t(1) << 14;
    uint64_t caps = 0;
    if (proc_value("/proc/self/status", "CapEff:", caps, 16) && (caps & cap_ipc_lock) != 0)
        return true;
    rlimit r{};
    if (getrlimit(RLIMIT_MEMLOCK, &r) != 0) return false;
    return r.rlim_max == RLIM_INFINITY || r.rlim_max >= bytes;
}

void os_raise_memlock(uint64_t bytes) {
    rlimit r{};
    if (getrlimit(RLIMIT_MEMLOCK, &r) != 0) return;
    if (r.rlim_cur != RLIM_INFINITY && r.rlim_cur < bytes) {
        r.rlim_cur = (r.rlim_max != RLIM_INFINITY && r.rlim_max < bytes) ? r.rlim_max : bytes;
        (void)setrlimit(RLIMIT_MEMLOCK, &r);
    }
}

// Huge pages come only from the pool that the administrator reserved; the
// mapping reserves and touches them at once, so a short pool fails here and
// not at a later first touch.
void *os_map_huge_pages(size_t bytes) {
    void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB | MAP_POPULATE, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

void os_unmap_huge_pages(void *base, size_t bytes) {
    (void)munmap(base, bytes);
}

// Every acceptable ACK, a duplicate or the answer to a window probe too,
// stamps tcpi_last_ack_recv and clears tcpi_probes; a live peer answers a
// probe within a round trip, so two unanswered ones mean it is gone.
bool os_peer_unresponsive(int so, uint32_t ms) {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (getsockopt(so, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return false;
    // Only a connection counts: a listening socket reports its backlog as unacked.
    if (info.tcpi_state != TCP_ESTABLISHED && info.tcpi_state != TCP_CLOSE_WAIT) return false;
    return info.tcpi_last_ack_recv >= ms && (info.tcpi_unacked > 0 || info.tcpi_probes >= 2);
}

// A signal sent to the process goes to any thread that does not block it;
// with these blocked everywhere, sigtimedwait in one thread takes every one.
static std::atomic<bool> signals_ended{false};

static sigset_t handled_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

void os_block_signals() {
    const sigset_t set = handled_signals();
    (void)pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

os_signal_t os_wait_signal(int ms) {
    const sigset_t set = handled_signals();
    timespec limit{ms / 1000, ms % 1000 * 1000000L};
    timespec until{};
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += limit.tv_sec;
    until.tv_nsec += limit.tv_nsec;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    while (!signals_ended.load()) {
        if (ms >= 0) { // what is left of the time, after an interruption too
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            int64_t left =
                (until.tv_sec - now.tv_sec) * 1000000000LL + (until.tv_nsec - now.tv_nsec);
            if (left <= 0) return os_signal_none;
            limit = timespec{static_cast<time_t>(left / 1000000000LL),
                             static_cast<long>(left % 1000000000LL)};
        }
        const int sig = sigtimedwait(&set, nullptr, ms >= 0 ? &limit : nullptr);
        if (signals_ended.load()) break;
        if (sig == SIGHUP) return os_signal_reload;
        if (sig == SIGTERM || sig == SIGINT) return os_signal_stop;
        if (sig < 0 && errno == EAGAIN) return os_signal_none;
    }
    return os_signal_ended;
}

void os_end_signal_wait() {
    signals_ended = true;
    (void)kill(getpid(), SIGHUP); // the one waiter wakes and sees the end
}

// /proc/self/stat: fields 14 and 15 are user and system time, 22 the start
// time, all in clock ticks, the start counted from boot (btime in /proc/stat).
// The command name in field 2 may hold blanks and parentheses: the fields
// are counted from its last ')'.
bool os_process_figures(os_process_figures_t &out) {
    out = os_process_figures_t{};
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    const long page = sysconf(_SC_PAGESIZE);
    char text[1024];
    FILE *f = fopen("/proc/self/stat", "re");
    if (f == nullptr) return false;
    const size_t n = fread(text, 1, sizeof text - 1, f);
    fclose(f);
    text[n] = 0;
    const char *p = strrchr(text, ')');
    if (p == nullptr || tick <= 0) return false;
    unsigned long long utime = 0, stime = 0, start = 0;
    long long rss = 0;
    // From field 3 on: state, then 11 fields up to utime (14), then ...
    if (sscanf(p + 1,
               " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu %*d %*d %*d %*d %*d %*d "
               "%llu %*u %lld",
               &utime, &stime, &start, &rss) != 4)
        return false;
    // The ticks count hundredths of a second, so a process that did a few
    // milliseconds of work would show none; its CPU clock counts nanoseconds.
    timespec cpu{};
    out.cpu_seconds = clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu) == 0
                          ? static_cast<double>(cpu.tv_sec) + static_cast<double>(cpu.tv_nsec) / 1e9
                          : static_cast<double>(utime + stime) / tick;
    out.resident_bytes = rss > 0 ? uint64_t(rss) * uint64_t(page) : 0;
    if ((f = fopen("/proc/stat", "re")) != nullptr) {
        char line[256];
        unsigned long long boot = 0;
        while (fgets(line, sizeof line, f) != nullptr)
            if (sscanf(line, "btime %llu", &boot) == 1) break;
        fclose(f);
        out.start_time_seconds = static_cast<double>(boot) + static_cast<double>(start) / tick;
    }
    if (DIR *d = opendir("/proc/self/fd")) {
        uint32_t fds = 0;
        while (const dirent *e = readdir(d))
            if (e->d_name[0] != '.') ++fds;
        closedir(d);
        out.open_fds = fds > 0 ? fds - 1 : 0; // not the one reading the folder
    }
    return true;
}

uint32_t os_read_file(const char *path, void *buffer, size_t size, size_t &got) {
    got = 0;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return static_cast<uint32_t>(errno);
    ssize_t n = 0;
    char *b = static_cast<char *>(buffer);
    while (got < size && (n = ::read(fd, b + got, size - got)) != 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        got += static_cast<size_t>(n);
    }
    const int read_error = n < 0 ? errno : 0;
    ::close(fd);
    return static_cast<uint32_t>(read_error);
}

bool os_file_missing(const char *path) {
    return access(path, F_OK) != 0 && errno == ENOENT;
}

void *os_secret_page() {
    void *page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return nullptr;
    (void)madvise(page, 4096, MADV_DONTDUMP);
    (void)mlock(page, 4096); // never written to swap either, where it can be
    return page;
}

void os_free_secret_page(void *page) {
    munlock(page, 4096);
    munmap(page, 4096);
}
