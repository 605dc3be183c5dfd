// The thin layer over the system that the rest of the relay needs; each
// system's quirks are handled here (Linux) and in windows/ and nowhere else.
#pragma once
#include <cstddef>
#include <cstdint>

// The last byte c in [p, p + n), or null (memrchr, which only glibc has).
inline const char *os_last_of(const char *p, char c, size_t n) {
    while (n > 0)
        if (p[--n] == c) return p + n;
    return nullptr;
}

// The system's text for an errno value, or null when it has none.
const char *os_error_text(uint32_t code);

// Flushes standard output and standard error, then ends the process at once,
// without exit handlers.
[[noreturn]] void os_exit(int code);
// Raises the process's scheduling priority where allowed; the result is ignored.
void os_raise_priority();
// A tracer is attached to the process.
bool os_debugger_present();
// The system's page size.
uint32_t os_page_size();

// ---- files ----
// Reads at most size bytes of the file at path (UTF-8) into buffer, from its
// start; got takes the count. 0, or the system's error number (errno; the
// Windows error number) when it cannot be opened or read.
uint32_t os_read_file(const char *path, void *buffer, size_t size, size_t &got);
// Nothing is at path (ENOENT; ERROR_FILE_NOT_FOUND), as opposed to a file
// there that cannot be read.
bool os_file_missing(const char *path);

// ---- the heap ----
// Bounds the allocator to `arenas` heaps for all threads together. Called
// before any thread starts; every slot thread would otherwise get a heap of
// its own, each keeping what its connections once held.
void os_limit_heaps(int arenas);
// Gives the heap's free pages back to the system (a connection ended: what its
// TLS object and buffers held is free now). Takes the allocator's locks for a
// moment; never called per packet.
void os_return_free_memory();

// ---- sockets ----
// Keeps a TCP socket's queues short without starving TCP: at most about
// `unsent` bytes wait in it unsent (TCP_NOTSENT_LOWAT; a blocking send waits
// above it), and a peer gets at most about `window` bytes ahead of our reads.
// Linux doubles SO_RCVBUF and advertises about half of what it holds, so the
// receive buffer is asked for half the window. Accepted sockets inherit both
// from the listening socket. Results are ignored.
void os_short_queues(int so, uint32_t unsent, uint32_t window);
// Looks at up to size bytes that a connected socket holds, without taking
// them. With all, waits (at most the socket's receive time-out) until size
// bytes are there, else only until any are. The bytes seen (possibly fewer
// than size), 0 when the peer closed or shut the socket down first, -1 with
// the error in net_last_error() (a signal is retried).
int os_peek(int so, void *buffer, size_t size, bool all);

// ---- memory for the buffer arena ----
// The system's huge-page size in bytes, or 0 when it has none.
uint32_t os_large_page_size();
// Bytes of the administrator's huge-page pool that a new mapping can still have.
uint64_t os_huge_pages_free();
// The process may lock bytes of memory: it holds CAP_IPC_LOCK, or its
// memlock limit (the soft one raised up to the hard one) allows that much.
bool os_may_lock(uint64_t bytes);
// Raises the memlock soft limit towards bytes, at most to the hard limit.
// The result is ignored, as the caller only tries.
void os_raise_memlock(uint64_t bytes);
// Maps bytes (a multiple of the huge-page size) of populated huge pages;
// null with errno set when the system cannot give them (on Windows: large
// pages, locked by nature, with the system's error number in errno). The
// caller unmaps with os_unmap_huge_pages.
void *os_map_huge_pages(size_t bytes);
void os_unmap_huge_pages(void *base, size_t bytes);
// Locks bytes at base in memory (mlock, VirtualLock): 0, or -1 with errno
// set (on Windows to the system's error number).
int os_lock_memory(void *base, size_t bytes);
void os_unlock_memory(void *base, size_t bytes);
// A heap block of bytes aligned to alignment (a power of two); null with
// errno set. Freed with os_aligned_free only.
void *os_aligned_alloc(size_t alignment, size_t bytes);
void os_aligned_free(void *base);
// A page (4096 bytes) for a secret: kept out of core dumps and locked out of
// swap where the system allows; null when none can be had. Released with
// os_free_secret_page, which does not wipe it.
void *os_secret_page();
void os_free_secret_page(void *page);
// Zeroes bytes at base; never dropped as a dead store before a free.
void os_wipe(void *base, size_t bytes);

// ---- vanished peers ----
// The peer of a connected TCP socket has acknowledged nothing for at least
// ms milliseconds while the socket waits for it: sent data is still in
// flight, or probes of its shut receive window go unanswered. A peer that is
// alive but does not read answers every window probe at once, however far
// apart the system spaces them, so it never counts. false when the socket
// tells nothing (not TCP, not connected, closed).
// Linux retransmits to a vanished peer for about 15 minutes (tcp_retries2),
// and TCP_USER_TIMEOUT, which would shorten that, also ends a live peer
// whose window stays shut, so the relay asks this while its send waits.
bool os_peer_unresponsive(int so, uint32_t ms);

// ---- signals ----
// SIGHUP asks a running hub to read its certificates again; SIGTERM and
// SIGINT ask it to stop. Blocked in the calling thread and in every thread it
// creates afterwards, so that only a thread in os_wait_signal() takes them;
// call before any thread starts.
void os_block_signals();
enum os_signal_t : uint8_t { os_signal_reload, os_signal_stop, os_signal_none, os_signal_ended };
// Waits for one of them, at most ms milliseconds when ms >= 0 (then
// os_signal_none when none came). os_signal_ended once os_end_signal_wait()
// ended the wait, and at every later wait.
os_signal_t os_wait_signal(int ms);
void os_end_signal_wait();

// ---- the process as a monitoring system sees it ----
struct os_process_figures_t {
    uint64_t resident_bytes = 0;   // resident memory
    uint32_t open_fds = 0;         // open file descriptors
    double cpu_seconds = 0;        // user and system time so far
    double start_time_seconds = 0; // when the process started, seconds since the epoch
};
// Reads the figures from /proc; false (figures left at 0) when it cannot.
bool os_process_figures(os_process_figures_t &out);
