// The socket interface over loopback: the same calls and the same meanings
// on every system, with each system's own error numbers.
#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/console.h"
#include "platform/net.h"

#ifdef _WIN32
constexpr uint32_t address_in_use = 10048; // WSAEADDRINUSE
#else
constexpr uint32_t address_in_use = EADDRINUSE;
#endif

namespace {
struct Net : ::testing::Test {
    void SetUp() override { ASSERT_EQ(net_start(), 0u); }
    void TearDown() override { net_stop(); }

    // A listener on 127.0.0.1 at a port the system chooses.
    static int listener(net_address_t &where) {
        const int so = net_socket(false);
        EXPECT_NE(so, net_invalid);
        net_set_reuse_address(so);
        net_parse_address("127.0.0.1", where);
        EXPECT_EQ(net_bind(so, where), 0);
        EXPECT_EQ(net_listen(so, 4), 0);
        EXPECT_EQ(net_local_address(so, where), 0);
        EXPECT_NE(where.port, 0);
        return so;
    }
};
} // namespace

TEST_F(Net, LoopbackConnectionCarriesBytesPeeksAndEnds) {
    net_address_t where;
    const int l = listener(where);
    const int c = net_socket(false);
    ASSERT_EQ(net_connect(c, where), 0);
    net_address_t peer;
    const int s = net_accept(l, &peer);
    ASSERT_NE(s, net_invalid);
    char text[46];
    net_address_text(peer, text);
    EXPECT_STREQ(text, "127.0.0.1");
    net_set_no_delay(s);
    net_set_keepalive(s, 75, 75, 8);

    char buf[16] = {};
    EXPECT_EQ(net_recv(s, buf, sizeof buf, net_nowait), -1); // nothing yet
    EXPECT_TRUE(net_would_block(net_last_error())) << net_last_error();

    ASSERT_EQ(net_send(c, "hello", 5, net_nowait), 5);
    net_poll_t p[1];
    p[0].so = s;
    p[0].events = net_readable;
    ASSERT_EQ(net_poll(p, 1, 10000), 1);
    EXPECT_TRUE(p[0].revents & net_readable);
    EXPECT_EQ(net_recv(s, buf, 5, net_peek), 5); // peeked, still queued
    EXPECT_EQ(net_recv(s, buf, sizeof buf), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");

    ASSERT_EQ(net_shutdown(c, true), 0);
    EXPECT_EQ(net_recv(s, buf, sizeof buf), 0); // the peer's orderly end
    EXPECT_EQ(net_close(s), 0);
    EXPECT_EQ(net_close(c), 0);
    EXPECT_EQ(net_close(l), 0);
}

TEST_F(Net, ReceiveTimeoutGivesUp) {
    net_address_t where;
    const int l = listener(where);
    const int c = net_socket(false);
    ASSERT_EQ(net_connect(c, where), 0);
    const int s = net_accept(l, nullptr);
    ASSERT_EQ(net_set_receive_timeout(s, 50), 0);
    char b;
    EXPECT_EQ(net_recv(s, &b, 1, net_peek), -1);
    EXPECT_TRUE(net_nothing_received(net_last_error())) << net_last_error();
    net_close(s);
    net_close(c);
    net_close(l);
}

// The reuse option never lets a second socket take a port that one listens
// on, and the failure shows the system's own number and text.
TEST_F(Net, PortInUseIsRefusedWithTheSystemsNumber) {
    net_address_t where;
    const int l = listener(where);
    const int second = net_socket(false);
    net_set_reuse_address(second);
    ASSERT_EQ(net_bind(second, where), -1);
    const uint32_t e = net_last_error();
    EXPECT_EQ(e, address_in_use);
    ::testing::internal::CaptureStdout();
    report_error(e, "bind(so)");
    const std::string shown = ::testing::internal::GetCapturedStdout();
    const std::string head = "bind(so)\n   ^ERROR: " + std::to_string(address_in_use) + ", ";
    EXPECT_EQ(shown.rfind(head, 0), 0u) << shown;
#ifndef _WIN32 // Wine has no texts for Winsock's numbers: windows/ tests them
    EXPECT_GT(shown.size(), head.size() + 1) << shown; // a text, not "(null)"
    EXPECT_EQ(shown.back(), '\n');
#endif
    net_close(second);
    net_close(l);
}

// A waiter in net_poll is woken by the wake alone; entries without a socket
// are passed over, and a non-blocking listener never waits in accept.
TEST_F(Net, WakeEndsAPollAndNonBlockingSocketsNeverWait) {
    net_wake_t wake;
    ASSERT_EQ(net_wake_open(wake), 0) << net_last_error();
    net_address_t where;
    const int l = net_socket(false, net_nowait);
    ASSERT_NE(l, net_invalid);
    ASSERT_TRUE(net_parse_address("127.0.0.1", where));
    ASSERT_EQ(net_bind(l, where), 0);
    ASSERT_EQ(net_listen(l, net_listen_most), 0);
    EXPECT_EQ(net_accept(l, nullptr, net_nowait), net_invalid);
    EXPECT_TRUE(net_would_block(net_last_error())) << net_last_error();

    net_poll_t p[3] = {
        {wake.so, net_readable, 0}, {net_invalid, net_readable, 0}, {l, net_readable, 0}};
    EXPECT_EQ(net_poll(p, 3, 0), 0);
    net_wake_set(wake);
    ASSERT_EQ(net_poll(p, 3, 10000), 1);
    EXPECT_TRUE(p[0].revents & net_readable);
    EXPECT_EQ(p[1].revents, 0);
    EXPECT_EQ(p[2].revents, 0);
    net_wake_close(wake);
    net_wake_close(wake); // safe twice
    EXPECT_EQ(wake.so, net_invalid);
    net_close(l);
}

TEST(NetAddress, ParsesAndShowsLiterals) {
    struct {
        const char *text;
        bool valid;
        bool v6;
        const char *shown;
    } cases[] = {
        {"127.0.0.1", true, false, "127.0.0.1"},
        {"0.0.0.0", true, false, "0.0.0.0"},
        {"::1", true, true, "::1"},
        {"::ffff:10.0.0.1", true, true, "10.0.0.1"}, // a v4-mapped address shows as IPv4
        {"fe80::1:2", true, true, "fe80::1:2"},
        {"1.2.3", false, false, ""},
        {"256.1.1.1", false, false, ""},
        {"127.0.0.1:80", false, false, ""},
        {"", false, false, ""},
    };
    for (const auto &c : cases) {
        net_address_t a;
        EXPECT_EQ(net_parse_address(c.text, a), c.valid) << c.text;
        if (!c.valid) continue;
        EXPECT_EQ(a.v6, c.v6) << c.text;
        char text[46];
        net_address_text(a, text);
        EXPECT_STREQ(text, c.shown) << c.text;
    }
}
