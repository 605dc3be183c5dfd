// Options of a connection socket, read back from the system: the keep-alive
// settings, and no user time-out, which would also end a live receiver whose
// window stays shut.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "relay/server.h"

TEST(SocketOptions, KeepAliveWithoutUserTimeout) {
    const int so = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_GE(so, 0);
    set_keepalive(so);
    struct {
        int level, option, value;
        const char *name;
    } const expected[] = {
        {SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE"},
        {IPPROTO_TCP, TCP_KEEPIDLE, 75, "TCP_KEEPIDLE"},
        {IPPROTO_TCP, TCP_KEEPINTVL, 75, "TCP_KEEPINTVL"},
        {IPPROTO_TCP, TCP_KEEPCNT, 8, "TCP_KEEPCNT"},
        {IPPROTO_TCP, TCP_USER_TIMEOUT, 0, "TCP_USER_TIMEOUT"},
    };
    for (const auto &e : expected) {
        int value = -1;
        socklen_t size = sizeof value;
        ASSERT_EQ(getsockopt(so, e.level, e.option, &value, &size), 0) << e.name;
        EXPECT_EQ(value, e.value) << e.name;
    }
    ::close(so);
}
