// Telling a vanished peer from one that is alive but does not read, on real
// loopback connections; a vanished peer is made by dropping its packets with
// iptables (root only).
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/os.h"

namespace {
using namespace std::chrono_literals;

constexpr uint32_t bound_ms = 300;

// A loopback connection: `hub` is the accepted side that sends, `peer` the
// client that receives. Small buffers make the peer's window shut soon.
struct Link {
    int hub = -1;
    int peer = -1;
    Link() {
        const int l = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof a;
        if (::bind(l, reinterpret_cast<sockaddr *>(&a), size) != 0 || ::listen(l, 1) != 0 ||
            getsockname(l, reinterpret_cast<sockaddr *>(&a), &size) != 0)
            return;
        peer = ::socket(AF_INET, SOCK_STREAM, 0);
        const int small = 4096;
        setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        if (::connect(peer, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0)
            hub = ::accept(l, nullptr, nullptr);
        setsockopt(hub, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        ::close(l);
    }
    ~Link() {
        ::close(hub);
        ::close(peer);
    }
    uint16_t peer_port() const {
        sockaddr_in a{};
        socklen_t size = sizeof a;
        getsockname(peer, reinterpret_cast<sockaddr *>(&a), &size);
        return ntohs(a.sin_port);
    }
    // Sends until the socket takes no more.
    void fill() const {
        static const char block[4096] = {};
        while (::send(hub, block, sizeof block, MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
        }
    }
    tcp_info info() const {
        tcp_info i{};
        socklen_t size = sizeof i;
        getsockopt(hub, IPPROTO_TCP, TCP_INFO, &i, &size);
        return i;
    }
};

// Drops every packet to and from a local port while it lives.
struct Cut {
    std::string rules[2];
    bool ok = true;
    explicit Cut(uint16_t port) {
        const char *sides[2] = {"--sport", "--dport"};
        for (int i = 0; i < 2; ++i) {
            rules[i] = std::string("INPUT -p tcp -s 127.0.0.1 ") + sides[i] + " " +
                       std::to_string(port) + " -j DROP";
            ok = ok && std::system(("iptables -w -I " + rules[i]).c_str()) == 0;
        }
    }
    ~Cut() {
        for (const auto &r : rules)
            (void)std::system(("iptables -w -D " + r + " 2>/dev/null").c_str());
    }
};

bool can_drop_packets() {
    return geteuid() == 0 && std::system("iptables -w -L INPUT -n >/dev/null 2>&1") == 0;
}

// Polls until the peer counts as unresponsive; false after a minute.
bool becomes_unresponsive(const Link &link) {
    for (int i = 0; i < 600; ++i) {
        if (os_peer_unresponsive(link.hub, bound_ms)) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}
} // namespace

TEST(Peer, OnlyAConnectionCanBeUnresponsive) {
    EXPECT_FALSE(os_peer_unresponsive(-1, 0));
    const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    EXPECT_FALSE(os_peer_unresponsive(udp, 0));
    ::close(udp);
    // A listening socket reports its backlog where a connection reports data in flight.
    const int l = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr *>(&a), size), 0);
    ASSERT_EQ(::listen(l, 4), 0);
    getsockname(l, reinterpret_cast<sockaddr *>(&a), &size);
    const int c = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    EXPECT_FALSE(os_peer_unresponsive(l, 0));
    ::close(c);
    ::close(l);
    // An idle connection has nothing that waits for an answer.
    Link idle;
    ASSERT_GE(idle.hub, 0);
    EXPECT_FALSE(os_peer_unresponsive(idle.hub, 0));
}

// The system probes a shut window ever more rarely, so the last answer grows
// old; the answers themselves keep coming.
TEST(Peer, AliveReceiverThatDoesNotReadIsNeverUnresponsive) {
    Link link;
    ASSERT_GE(link.hub, 0);
    uint32_t oldest_answer = 0;
    for (int i = 0; i < 400 && oldest_answer < 4 * bound_ms; ++i) {
        link.fill();
        const tcp_info t = link.info();
        oldest_answer = std::max(oldest_answer, t.tcpi_last_ack_recv);
        ASSERT_FALSE(os_peer_unresponsive(link.hub, bound_ms))
            << "last answer " << t.tcpi_last_ack_recv << " ms ago, unacked " << t.tcpi_unacked
            << ", probes " << unsigned(t.tcpi_probes);
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_GE(oldest_answer, 4 * bound_ms) << "the window was never probed rarely enough";
}

TEST(Peer, VanishedReceiverIsUnresponsive) {
    if (!can_drop_packets()) GTEST_SKIP() << "dropping packets needs root and iptables";
    // Data in flight when it vanished: retransmissions go unanswered.
    {
        Link link;
        ASSERT_GE(link.hub, 0);
        Cut cut(link.peer_port());
        ASSERT_TRUE(cut.ok);
        link.fill();
        EXPECT_TRUE(becomes_unresponsive(link));
    }
    // Its window was already shut: window probes go unanswered.
    {
        Link link;
        ASSERT_GE(link.hub, 0);
        for (int i = 0; i < 20; ++i) {
            link.fill();
            std::this_thread::sleep_for(50ms);
        }
        ASSERT_EQ(link.info().tcpi_unacked, 0u) << "the window should be shut, all acknowledged";
        ASSERT_FALSE(os_peer_unresponsive(link.hub, bound_ms));
        Cut cut(link.peer_port());
        ASSERT_TRUE(cut.ok);
        EXPECT_TRUE(becomes_unresponsive(link));
        EXPECT_EQ(link.info().tcpi_unacked, 0u);
    }
}
