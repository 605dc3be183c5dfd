// TCP sockets, the same on every system. A socket is an int, net_invalid
// when there is none; whoever opened it closes it with net_close. Calls that
// fail return a negative value and leave the system's error number for
// net_last_error() (errno on Linux, the Winsock number on Windows, so that
// a report shows the number the operator's system documents).
#pragma once
#include <cstddef>
#include <cstdint>

constexpr int net_invalid = -1;

// An IPv4 or IPv6 address with its port. An IPv4 address is held as the
// v4-mapped IPv6 address ::ffff:a.b.c.d, so one comparison covers both.
struct net_address_t {
    uint8_t b[16] = {};
    uint16_t port = 0;
    bool v6 = false; // the socket family: false for an IPv4 socket's address
    bool operator==(const net_address_t &) const = default;
};
// The bytes the system's socket address store holds (sockaddr_storage),
// as the accept failure's report shows them.
constexpr unsigned net_address_store_size = 128;

// Starts the socket library (Winsock 2.2 on Windows; nothing on Linux).
// Returns 0, or the system's error number; call once before any socket.
uint32_t net_start();
// The library's version does not suffice (Windows: not 2.2); after net_start.
bool net_version_missing();
// Ends what net_start began; after the last socket is closed.
void net_stop();

// The error number of the calling thread's last failed call.
uint32_t net_last_error();
// The error means only that the peer went away (reset, aborted, broken pipe).
bool net_peer_gone(uint32_t error);
// The error means a non-blocking call would have waited (EAGAIN on Linux;
// WSAEWOULDBLOCK on Windows).
bool net_would_block(uint32_t error);
// The error means a receive found nothing in time: it would have waited, or
// its receive time-out passed (EAGAIN on Linux; Windows reports the time-out
// as WSAETIMEDOUT, which a send uses for a peer that acknowledges nothing).
bool net_nothing_received(uint32_t error);
// The error means the call was interrupted (a signal; a closed socket on Windows).
bool net_interrupted(uint32_t error);
// The error means the system is short of socket buffers (ENOBUFS): wait as
// for a full socket.
bool net_short_of_buffers(uint32_t error);
// The error means the number names no open socket (it was closed meanwhile).
bool net_not_a_socket(uint32_t error);
// The error belongs to the pending connection that accept took, not to the
// listener (the client vanished, its network went down): accept again.
bool net_accept_again(uint32_t error);
// accept failed because the listener was shut down or closed.
bool net_listener_gone(uint32_t error);
// connect: the server refused the connection, or it was aborted on the way.
bool net_refused(uint32_t error);
bool net_aborted(uint32_t error);
// bind: the port needs a privilege the process lacks.
bool net_access_denied(uint32_t error);
// The error number of a send given up on a peer that acknowledges nothing
// (ETIMEDOUT; WSAETIMEDOUT).
uint32_t net_timed_out();

// A new TCP socket of the family (v6 true: IPv6), blocking (non-blocking
// with flags net_nowait), not inherited by child processes; net_invalid on
// failure.
int net_socket(bool v6, int flags = 0);
// Closes the socket; the number may be reused at once. Negative on failure.
int net_close(int so);
// Shuts both directions down (a thread blocked in the socket returns);
// send_only: only the sending one. Negative on failure.
int net_shutdown(int so, bool send_only = false);

int net_bind(int so, const net_address_t &address);
int net_listen(int so, int backlog);
// The longest listen queue the system allows (SOMAXCONN).
extern const int net_listen_most;
// Accepts one connection; peer (when not null) gets its address. Returns the
// new socket, owned by the caller (non-blocking with flags net_nowait), or
// net_invalid.
int net_accept(int so, net_address_t *peer, int flags = 0);
int net_connect(int so, const net_address_t &address);
// The socket's own address (after bind or connect). Negative on failure.
int net_local_address(int so, net_address_t &out);

constexpr int net_peek = 1;   // receive: leave the bytes queued
constexpr int net_nowait = 2; // receive or send: fail with would-block instead of waiting
// Receives at most size bytes: the count, 0 when the peer has closed its
// side, negative on failure.
int net_recv(int so, void *buffer, size_t size, int flags = 0);
// Sends at most size bytes (a broken connection never raises a signal): the
// count, negative on failure. With net_nowait, sends only what the socket
// takes at once.
int net_send(int so, const void *data, size_t size, int flags = 0);

struct net_poll_t {
    int so = net_invalid;
    short events = 0;  // net_readable | net_writable
    short revents = 0; // also net_failed: error or hang-up
};
constexpr short net_readable = 1;
constexpr short net_writable = 2;
constexpr short net_failed = 4;
// A wake-up for a thread that waits in net_poll: `so` turns readable (and
// stays so) once net_wake_set was called. A pipe on Linux; on Windows, where
// only sockets can be polled, a loopback connection.
struct net_wake_t {
    int so = net_invalid;
    int set_end = net_invalid;
};
// 0, or negative with the error in net_last_error(). The owner closes it.
int net_wake_open(net_wake_t &wake);
void net_wake_set(const net_wake_t &wake);
// Closes both ends; safe on one never opened.
void net_wake_close(net_wake_t &wake);

// Waits at most ms milliseconds (negative: no limit) until one of n sockets
// (n at most 64) is ready; an entry whose so is negative is passed over. Returns how many are, 0 on
// time-out, negative on failure (net_interrupted after a signal).
int net_poll(net_poll_t *sockets, int n, int ms);

// Options. Results are ignored by the relay; each returns negative on failure.
int net_set_reuse_address(int so);
int net_set_v6_only(int so, bool only);
int net_set_no_delay(int so);
// A blocking receive gives up after ms milliseconds (0: never).
int net_set_receive_timeout(int so, uint32_t ms);
// Keep-alive probes after idle seconds without traffic, every interval
// seconds, count of them unanswered end the connection.
int net_set_keepalive(int so, uint32_t idle, uint32_t interval, uint32_t count);

// An IPv4 address read as the legacy inet_addr reads it (also "127.1" and
// hexadecimal parts; what it cannot read is 255.255.255.255), with port.
net_address_t net_address_legacy_v4(const char *text, uint16_t port);
// Parses an IPv4 or IPv6 literal (no port); false when it is neither.
bool net_parse_address(const char *text, net_address_t &out);
// The address as text: dotted IPv4 for a v4-mapped address, else IPv6.
void net_address_text(const net_address_t &address, char (&out)[46]);
