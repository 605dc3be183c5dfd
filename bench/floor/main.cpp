// The floor: the least a byte-stream hub can do. Every client gets a thread
// that reads at most L - 1 bytes and sends them at once, blocking, to every
// other client. No framing, no hand-off, no TLS: what it reaches on a machine
// is the most any relay that reads that way can reach with those socket
// queues, and so the yardstick for the relay's own overhead.
//
//   floor -p PORT [-L LENGTH] [--queues short|system] [-c CLIENTS]
//
// --queues short gives the sockets the relay's own short queues;
// system leaves them to the kernel's autotuning.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/os.h"

namespace {

constexpr int max_clients = 64;

struct hub_t {
    uint32_t length = 4096;
    std::atomic<int> clients[max_clients];
    std::mutex send_mx[max_clients]; // several readers may send to one client
};

void relay(hub_t &hub, int self) {
    std::vector<uint8_t> buffer(hub.length);
    const int so = hub.clients[self].load();
    for (;;) {
        const ssize_t n = ::recv(so, buffer.data(), hub.length - 1, 0);
        if (n <= 0) break;
        for (int i = 0; i < max_clients; ++i) {
            const int to = hub.clients[i].load();
            if (i == self || to < 0) continue;
            std::lock_guard hold(hub.send_mx[i]);
            for (ssize_t off = 0; off < n;) {
                const ssize_t s = ::send(to, buffer.data() + off, size_t(n - off), MSG_NOSIGNAL);
                if (s <= 0) break; // that client is gone; its own reader ends it
                off += s;
            }
        }
    }
    // The number stays taken, so that no later client reuses it under a send.
    hub.clients[self].store(-1);
    ::shutdown(so, SHUT_RDWR);
}

int usage() {
    fprintf(stderr, "usage: floor -p PORT [-L LENGTH] [--queues short|system] [-c CLIENTS]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    static hub_t hub;
    int port = 0, limit = 32;
    bool short_queues = true;
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (v == nullptr) return usage();
        if (strcmp(a, "-p") == 0)
            port = atoi(v);
        else if (strcmp(a, "-L") == 0)
            hub.length = uint32_t(strtoul(v, nullptr, 10));
        else if (strcmp(a, "-c") == 0)
            limit = atoi(v);
        else if (strcmp(a, "--queues") == 0)
            short_queues = strcmp(v, "short") == 0;
        else
            return usage();
        ++i;
    }
    if (port <= 0 || port > 65535 || hub.length < 2 || limit < 2 || limit > max_clients)
        return usage();
    for (auto &c : hub.clients)
        c.store(-1);

    const int ls = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    (void)setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The same queues as the relay's listening socket, which accepted ones inherit.
    if (short_queues) os_short_queues(ls, hub.length, 12 * hub.length);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(ls, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        ::listen(ls, 64) != 0) {
        perror("floor: listen");
        return 1;
    }
    for (;;) {
        const int so = ::accept(ls, nullptr, nullptr);
        if (so < 0) {
            if (errno == EINTR) continue;
            perror("floor: accept");
            return 1;
        }
        (void)setsockopt(so, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        int slot = -1;
        for (int i = 0; i < limit && slot < 0; ++i) {
            int expected = -1;
            if (hub.clients[i].compare_exchange_strong(expected, so)) slot = i;
        }
        if (slot < 0) {
            ::close(so);
            continue;
        }
        std::thread(relay, std::ref(hub), slot).detach();
    }
}
