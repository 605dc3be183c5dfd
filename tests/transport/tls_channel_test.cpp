// The transport channel against real OpenSSL clients over loopback TCP.
#include <cerrno>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mutex>
#include <poll.h>
#include <sys/ioctl.h>

#include "platform/os.h"
#include "tests/transport/tls_fixture.h"

using namespace tls_test;

// SSL_write calls on one watched TLS object are recorded on their way into
// the library (interposed by name; the real function does the work).
namespace {
std::atomic<SSL *> watched{nullptr};
std::mutex writes_m;
std::vector<int> writes;
} // namespace

extern "C" int SSL_write(SSL *s, const void *buf, int num) {
    using fn = int (*)(SSL *, const void *, int);
    static const fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "SSL_write"));
    if (s != nullptr && s == watched.load()) {
        std::lock_guard g(writes_m);
        writes.push_back(num);
    }
    return real(s, buf, num);
}

namespace {

class Channel : public testing::Test {
  protected:
    void SetUp() override {
        tls_objects::watch();
        q_tls_t::tls_ctx = server_ctx();
        pair = connect_loopback();
        ASSERT_GE(pair.server, 0);
        ASSERT_GE(pair.client, 0);
    }
    void TearDown() override {
        if (client.joinable()) client.join();
        if (pair.client >= 0) ::close(pair.client);
        q_tls_t::tls_ctx = nullptr;
        watched = nullptr;
    }
    // Runs f(client SSL) in a client thread after a blocking handshake.
    template <class F> void tls_client(F f, int version = 0) {
        const int fd = pair.client;
        client = client_thread([fd, version, f] {
            SSL *c = client_connect(fd, version);
            if (c == nullptr) return;
            f(c);
            SSL_free(c);
        });
    }
    int accept_tls(q_tls_t &ch) { return server_accept(ch, pair.server, buf, sizeof buf); }
    // A fresh connection; the server end of the old one belongs to a channel.
    void next_pair() {
        ::close(pair.client);
        pair = connect_loopback();
        ASSERT_GE(pair.client, 0);
    }

    tcp_pair pair;
    std::thread client;
    uint8_t buf[4096];
};

// ---- plain paths ----

TEST_F(Channel, PlainBytesBothWaysThenPeerCloseAndSendFailure) {
    q_tls_t ch;
    ch.so = pair.server;
    ASSERT_EQ(::send(pair.client, "hello", 5, 0), 5);
    ASSERT_EQ(ch.recv(buf, sizeof buf), 5);
    EXPECT_EQ(0, memcmp(buf, "hello", 5));
    ASSERT_EQ(ch.send("world!", 6), 6);
    char got[6];
    ASSERT_EQ(::recv(pair.client, got, 6, MSG_WAITALL), 6);
    EXPECT_EQ(0, memcmp(got, "world!", 6));

    ::close(pair.client);
    pair.client = -1;
    EXPECT_EQ(ch.recv(buf, sizeof buf), 0);
    EXPECT_EQ(ch.recv_error, 0);
    // The peer is gone: sending must fail with an error, never end the
    // process with SIGPIPE (this thread does not block it).
    int r = 1;
    for (int i = 0; i < 100 && r > 0; ++i)
        r = ch.send(buf, sizeof buf);
    EXPECT_LE(r, 0);
    EXPECT_TRUE(ch.send_error == EPIPE || ch.send_error == ECONNRESET) << ch.send_error.load();
}

// A read that must not wait takes what is there already, and tells an empty
// socket (EAGAIN) from a closed one (0).
TEST_F(Channel, PlainReadWithoutWaiting) {
    q_tls_t ch;
    ch.so = pair.server;
    EXPECT_EQ(ch.recv(buf, sizeof buf, false), -1);
    EXPECT_EQ(ch.recv_error, EAGAIN);
    ASSERT_EQ(::send(pair.client, "hello", 5, 0), 5);
    pollfd p{pair.server, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 1000), 1);
    EXPECT_EQ(ch.recv(buf, sizeof buf, false), 5);
    ::close(pair.client);
    pair.client = -1;
    ASSERT_EQ(poll(&p, 1, 1000), 1);
    EXPECT_EQ(ch.recv(buf, sizeof buf, false), 0);
}

// A send time-out makes a blocking send return EAGAIN or a short count: the
// channel waits for room and sends the rest, so every byte arrives.
TEST_F(Channel, PlainSendOutlastsSendTimeoutsAndShortWrites) {
    q_tls_t ch;
    ch.so = pair.server;
    const int small = 4096;
    setsockopt(pair.server, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    timeval tv{0, 5000};
    setsockopt(pair.server, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    const auto data = pattern(3 << 20, 1);
    std::vector<uint8_t> got(data.size());
    const int fd = pair.client;
    client = client_thread([fd, &got] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        size_t n = 0;
        while (n < got.size()) {
            const ssize_t r = ::recv(fd, got.data() + n, got.size() - n, 0);
            if (r <= 0) break;
            n += static_cast<size_t>(r);
        }
        got.resize(n);
    });
    EXPECT_EQ(ch.send(data.data(), static_cast<uint32_t>(data.size())),
              static_cast<int>(data.size()));
    client.join();
    EXPECT_TRUE(got == data);
}

// ---- TLS ----

class ChannelVersion : public Channel, public testing::WithParamInterface<int> {};

TEST_P(ChannelVersion, HandshakeDataBothWaysThenClosingAlert) {
    const auto up = pattern(20000, 2);
    const auto down = pattern(300000, 3);
    std::vector<uint8_t> received;
    tls_client(
        [&](SSL *c) {
            SSL_write(c, up.data(), static_cast<int>(up.size()));
            received = client_read(c, down.size());
            SSL_shutdown(c);
        },
        GetParam());
    q_tls_t ch;
    ASSERT_EQ(accept_tls(ch), 0);
    EXPECT_EQ(ch.tls_error, 0);
    std::vector<uint8_t> got;
    while (got.size() < up.size()) {
        const int n = ch.recv(buf, sizeof buf);
        ASSERT_GT(n, 0) << "tls_error " << ch.tls_error << " recv_error " << ch.recv_error;
        got.insert(got.end(), buf, buf + n);
    }
    EXPECT_TRUE(got == up);
    EXPECT_EQ(ch.send(down.data(), static_cast<uint32_t>(down.size())),
              static_cast<int>(down.size()));
    EXPECT_EQ(ch.recv(buf, sizeof buf), 0);
    EXPECT_EQ(ch.tls_error, SSL_ERROR_ZERO_RETURN);
    client.join();
    EXPECT_TRUE(received == down);
    EXPECT_EQ(SSL_version(ch.ssl.load()), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Tls, ChannelVersion, testing::Values(TLS1_2_VERSION, TLS1_3_VERSION),
                         [](const auto &i) { return i.param == TLS1_2_VERSION ? "v12" : "v13"; });

TEST_F(Channel, TcpCloseWithoutAlertIsAFailureWithoutTlsError) {
    tls_client([](SSL *c) { ::close(SSL_get_fd(c)); });
    q_tls_t ch;
    ASSERT_EQ(accept_tls(ch), 0);
    client.join();
    pair.client = -1;
    EXPECT_LT(ch.recv(buf, sizeof buf), 0);
    EXPECT_EQ(ch.tls_error, 0);
}

// A client whose Finished and first data leave in one segment: the data is
// in the read BIO once the handshake is done, and recv returns it although
// the socket holds nothing more.
TEST_F(Channel, DataRightAfterFinishedNeedsNoSocketReceive) {
    const int fd = pair.client;
    client = client_thread([fd] {
        SSL *c = SSL_new(client_ctx(TLS1_3_VERSION));
        BIO *r = BIO_new(BIO_s_mem()), *w = BIO_new(BIO_s_mem());
        SSL_set_bio(c, r, w);
        auto flush = [&] {
            char *p;
            const long n = BIO_get_mem_data(w, &p);
            if (n > 0) ::send(fd, p, static_cast<size_t>(n), MSG_NOSIGNAL);
            (void)BIO_reset(w);
        };
        char in[16384];
        while (SSL_connect(c) != 1) {
            flush();
            const ssize_t n = ::recv(fd, in, sizeof in, 0);
            if (n <= 0) break;
            BIO_write(r, in, static_cast<int>(n));
        }
        SSL_write(c, "first words", 11);
        flush();                      // Finished and the data record in one send
        ::recv(fd, in, sizeof in, 0); // stays until the server is done
        SSL_free(c);
    });
    q_tls_t ch;
    set_recv_timeout(pair.server, 500);
    ASSERT_EQ(accept_tls(ch), 0);
    int pending = -1;
    ASSERT_EQ(ioctl(pair.server, FIONREAD, &pending), 0);
    EXPECT_EQ(pending, 0);
    ASSERT_EQ(ch.recv(buf, sizeof buf), 11);
    EXPECT_EQ(0, memcmp(buf, "first words", 11));
}

// A record larger than one read comes back in pieces without waiting; once
// it is used up, a read that must not wait says EAGAIN, which is no closing
// alert and no TLS error.
TEST_F(Channel, TlsReadWithoutWaitingTakesWhatTheRecordHolds) {
    const auto up = pattern(10000, 4);
    tls_client([&](SSL *c) {
        SSL_write(c, up.data(), static_cast<int>(up.size())); // one record
        (void)client_read(c, 1);                              // the server's word that it is done
        SSL_shutdown(c);
    });
    q_tls_t ch;
    ASSERT_EQ(accept_tls(ch), 0);
    int n = ch.recv(buf, sizeof buf);
    ASSERT_GT(n, 0);
    std::vector<uint8_t> got(buf, buf + n);
    while (got.size() < up.size()) {
        n = ch.recv(buf, sizeof buf, false);
        ASSERT_GT(n, 0) << "tls_error " << ch.tls_error << " recv_error " << ch.recv_error;
        got.insert(got.end(), buf, buf + n);
    }
    EXPECT_TRUE(got == up);
    EXPECT_EQ(ch.recv(buf, sizeof buf, false), -1);
    EXPECT_EQ(ch.recv_error, EAGAIN);
    EXPECT_EQ(ch.tls_error, 0);
    ASSERT_EQ(ch.send("k", 1), 1);
    EXPECT_EQ(ch.recv(buf, sizeof buf), 0);
    EXPECT_EQ(ch.tls_error, SSL_ERROR_ZERO_RETURN);
}

// The client sends its hello and then goes quiet (admission's receive
// time-out runs out) or half-closes: the handshake gives up on the socket.
TEST_F(Channel, HandshakeGivesUpOnSilentOrLeavingClient) {
    for (const bool leave : {false, true}) {
        SCOPED_TRACE(leave ? "half-close" : "silent");
        const int fd = pair.client;
        std::atomic<bool> done{false};
        client = client_thread([fd, leave, &done] {
            SSL *c = SSL_new(client_ctx());
            BIO *r = BIO_new(BIO_s_mem()), *w = BIO_new(BIO_s_mem());
            SSL_set_bio(c, r, w);
            SSL_connect(c);
            char *p;
            const long n = BIO_get_mem_data(w, &p);
            ::send(fd, p, static_cast<size_t>(n), MSG_NOSIGNAL);
            if (leave) ::shutdown(fd, SHUT_WR);
            while (!done)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            SSL_free(c);
        });
        q_tls_t ch;
        set_recv_timeout(pair.server, 500);
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(accept_tls(ch), -1);
        const auto waited = std::chrono::steady_clock::now() - t0;
        done = true;
        client.join();
        EXPECT_EQ(ch.tls_error, 0);
        if (leave) {
            EXPECT_EQ(ch.recv_error, 0);
        } else {
            EXPECT_EQ(ch.recv_error, EAGAIN);
            EXPECT_GE(waited, std::chrono::milliseconds(450));
        }
        ch.close();
        if (!leave) next_pair();
    }
}

TEST_F(Channel, HandshakeWithoutReceiveBufferReceivesNothing) {
    tls_client([](SSL *) {});
    q_tls_t ch;
    ch.so = pair.server;
    ASSERT_EQ(ch.attach(), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(ch.handshake(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "p_recv or p_recv_size not set\n");
    EXPECT_EQ(ch.tls_error, -1);
    char hello[6];
    EXPECT_EQ(::recv(pair.server, hello, sizeof hello, MSG_PEEK), 6); // still unread
    EXPECT_EQ(hello[0], 22);
    ch.close(); // the client's handshake fails
}

// A server flight larger than the receive buffer leaves whole before the
// client is waited for: the handshake completes with a 4096-byte buffer.
TEST_F(Channel, CertificateLargerThanReceiveBuffer) {
    q_tls_t::tls_ctx = server_ctx(true);
    ASSERT_GT(cert_size(q_tls_t::tls_ctx), 4096);
    for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        SCOPED_TRACE(version);
        std::string said;
        tls_client(
            [&said](SSL *c) {
                SSL_write(c, "over", 4);
                const auto v = client_read(c, 4);
                said.assign(v.begin(), v.end());
            },
            version);
        q_tls_t ch;
        set_recv_timeout(pair.server, 500);
        ASSERT_EQ(accept_tls(ch), 0) << ch.tls_error << " " << ch.recv_error;
        ASSERT_EQ(ch.recv(buf, sizeof buf), 4);
        EXPECT_EQ(ch.send("back", 4), 4);
        client.join();
        EXPECT_EQ(said, "back");
        if (version == TLS1_2_VERSION) next_pair();
    }
}

TEST_F(Channel, LargeSendIsCutIntoWritesOf196608Bytes) {
    const auto data = pattern(500000, 4);
    std::vector<uint8_t> got;
    tls_client([&](SSL *c) { got = client_read(c, data.size()); });
    q_tls_t ch;
    ASSERT_EQ(accept_tls(ch), 0);
    {
        std::lock_guard g(writes_m);
        writes.clear();
    }
    watched = ch.ssl.load();
    EXPECT_EQ(ch.send(data.data(), static_cast<uint32_t>(data.size())), 500000);
    watched = nullptr;
    client.join();
    EXPECT_EQ(writes, (std::vector<int>{196608, 196608, 106784}));
    EXPECT_TRUE(got == data);
}

TEST_F(Channel, CloseWakesWaitingRecvAndFreesTheTlsObjectOnce) {
    std::atomic<bool> done{false};
    tls_client([&done](SSL *) {
        while (!done)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    q_tls_t ch;
    const int alive = tls_objects::alive();
    const int before = tls_objects::freed.load();
    ASSERT_EQ(accept_tls(ch), 0);
    ASSERT_EQ(tls_objects::alive(), alive + 1);
    int result = 1;
    std::thread reader([&] { result = ch.recv(buf, sizeof buf); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ch.close();
    reader.join();
    done = true;
    client.join(); // it reads `done`, which ends with this frame
    EXPECT_LE(result, 0);
    EXPECT_EQ(tls_objects::freed.load() - before, 1);
    EXPECT_EQ(tls_objects::alive(), alive);
    EXPECT_EQ(ch.ssl.load(), nullptr);
    EXPECT_EQ(ch.users.load(), 0);

    // Closed: both operations fail on the socket that is gone, and touch no
    // TLS object.
    EXPECT_LE(ch.recv(buf, sizeof buf), 0);
    EXPECT_EQ(ch.recv_error, EBADF);
    EXPECT_LE(ch.send("x", 1), 0);
    EXPECT_EQ(ch.send_error.load(), EBADF);
    EXPECT_EQ(tls_objects::freed.load() - before, 1);
}

TEST_F(Channel, AttachRefusesWithoutContextOrLockOrWhenAttached) {
    q_tls_t ch;
    ch.so = pair.server;
    q_tls_t::tls_ctx = nullptr;
    EXPECT_EQ(ch.attach(), -1);
    q_tls_t::tls_ctx = server_ctx();
    ASSERT_EQ(ch.attach(), 0);
    SSL *first = ch.ssl.load();
    EXPECT_EQ(ch.attach(), -1);
    EXPECT_EQ(ch.ssl.load(), first);
    EXPECT_EQ(ch.users.load(), 1);

    q_tls_t unlocked;
    unlocked.ev_lock.destroy();
    EXPECT_EQ(unlocked.attach(), -1);
    EXPECT_EQ(unlocked.ssl.load(), nullptr);
    EXPECT_EQ(unlocked.users.load(), 0);
}

// The destructor detaches and frees the TLS object and releases the socket.
TEST_F(Channel, DestructorFreesTlsObjectAndSocket) {
    const int before = tls_objects::alive();
    {
        q_tls_t ch;
        ch.so = pair.server;
        ASSERT_EQ(ch.attach(), 0);
        EXPECT_EQ(tls_objects::alive(), before + 1);
    }
    EXPECT_EQ(tls_objects::alive(), before);
    EXPECT_EQ(fcntl(pair.server, F_GETFD), -1);
}

bool is_open(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

// close() shuts the socket down at once but keeps its number until reap(),
// so no new connection can be handed that number while another thread of
// the slot may still use it.
TEST_F(Channel, ClosedSocketNumberIsParkedUntilReaped) {
    q_tls_t ch;
    const int first = pair.server;
    ch.so = first;
    ch.close();
    EXPECT_EQ(ch.so.load(), INVALID_SOCKET);
    EXPECT_TRUE(is_open(first));
    char c;
    EXPECT_EQ(::recv(first, &c, 1, 0), 0); // shut down: reads end at once
    EXPECT_EQ(::recv(pair.client, &c, 1, 0), 0);
    const int other = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_NE(other, first);
    ::close(other);

    // The next connection's close releases the number still parked.
    const tcp_pair next = connect_loopback();
    ch.so = next.server;
    ch.close();
    EXPECT_FALSE(is_open(first));
    EXPECT_TRUE(is_open(next.server));
    ch.reap();
    EXPECT_FALSE(is_open(next.server));
    ch.reap(); // idempotent
    ::close(next.client);
}

} // namespace

TEST_F(Channel, RecordsQueuedByAReadLeaveWithoutWaitingForASend) {
    // A TLS 1.2 client asks to renegotiate and waits for the answer; the
    // channel only reads, so the refusal must leave with the read.
    SSL_CTX_set_options(server_ctx(), SSL_OP_NO_RENEGOTIATION);
    int result = 1;
    unsigned long reason = 0;
    tls_client(
        [&](SSL *c) {
            set_recv_timeout(SSL_get_fd(c), 5000);
            SSL_renegotiate(c);
            result = SSL_do_handshake(c);
            reason = ERR_GET_REASON(ERR_peek_error());
            shutdown(SSL_get_fd(c), SHUT_RDWR); // ends the channel's read in any case
        },
        TLS1_2_VERSION);
    q_tls_t ch;
    ASSERT_EQ(accept_tls(ch), 0);
    EXPECT_LE(ch.recv(buf, sizeof buf), 0); // the client then gives up with a fatal alert
    client.join();
    EXPECT_LE(result, 0);
    EXPECT_EQ(reason, static_cast<unsigned long>(SSL_R_NO_RENEGOTIATION));
}

// A receiver that stops reading in the middle of a record: try_send turns
// everything into records at once and leaves what the socket refused in the
// channel; flush() sends it once the receiver reads again, and a later send()
// goes behind it. The receiver gets every byte, in order.
TEST_F(Channel, RecordsLeftByTrySendGoFirstOnceTheReceiverReadsAgain) {
    os_short_queues(pair.server, 4096, 12 * 4096); // as the hub's sockets
    // More than the client's receive buffer and the server's send buffer hold.
    const auto data = pattern(3 * 1024 * 1024 + 4000, 5);
    const size_t cut1 = 1024 * 1024, cut2 = 2 * 1024 * 1024;
    std::atomic<int> stage{0}; // 1: the client stopped mid-record; 2: it reads on
    std::vector<uint8_t> got;
    tls_client([&](SSL *c) {
        got = client_read(c, 1000); // the first record is 16 KiB: stop inside it
        stage = 1;
        while (stage.load() != 2)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const auto rest = client_read(c, data.size() - 1000);
        got.insert(got.end(), rest.begin(), rest.end());
    });
    q_tls_t ch;
    ASSERT_EQ(accept_tls(ch), 0);
    bool queued = false;
    EXPECT_EQ(ch.try_send(data.data(), static_cast<uint32_t>(cut1), queued),
              static_cast<int>(cut1));
    EXPECT_TRUE(queued);
    while (stage.load() != 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Nothing more fits: the new records wait behind the old ones.
    EXPECT_EQ(ch.try_send(data.data() + cut1, static_cast<uint32_t>(cut2 - cut1), queued),
              static_cast<int>(cut2 - cut1));
    EXPECT_TRUE(queued);
    stage = 2;
    EXPECT_EQ(ch.flush(), 0);
    EXPECT_EQ(ch.send(data.data() + cut2, static_cast<uint32_t>(data.size() - cut2)),
              static_cast<int>(data.size() - cut2));
    client.join();
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
}

// What a full socket refused stays in the write BIO from its first unsent
// byte on; records written behind it and bytes already read out of the BIO
// keep their places.
TEST(Records, SendQueuedSendsWhatTheSocketTakesAndKeepsTheRestInOrder) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    const int small = 4096;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    const auto records = pattern(256 * 1024, 9);
    const size_t first = 200 * 1024, skipped = 1000; // skipped: read out before any send
    BIO *w = BIO_new(BIO_s_mem());
    ASSERT_EQ(BIO_write(w, records.data(), static_cast<int>(first)), static_cast<int>(first));
    uint8_t gone[1000];
    ASSERT_EQ(BIO_read(w, gone, sizeof gone), static_cast<int>(skipped));
    std::vector<uint8_t> got;
    // The peer does not read: the socket takes a part, the rest is held.
    size_t left = q_tls_t::send_queued(sv[0], w);
    EXPECT_GT(left, 0u);
    EXPECT_LT(left, first - skipped);
    EXPECT_EQ(static_cast<size_t>(BIO_ctrl_pending(w)), left);
    // Records written now go behind what is held.
    ASSERT_EQ(BIO_write(w, records.data() + first, static_cast<int>(records.size() - first)),
              static_cast<int>(records.size() - first));
    EXPECT_EQ(static_cast<size_t>(BIO_ctrl_pending(w)), left + records.size() - first);
    left = q_tls_t::send_queued(sv[0], w); // still full: nothing moves
    EXPECT_EQ(static_cast<size_t>(BIO_ctrl_pending(w)), left);
    // Once the peer reads, the rest follows without a byte lost or repeated.
    for (int round = 0; left > 0 && round < 10000; ++round) {
        uint8_t chunk[65536];
        const ssize_t n = recv(sv[1], chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) got.insert(got.end(), chunk, chunk + n);
        left = q_tls_t::send_queued(sv[0], w);
    }
    EXPECT_EQ(left, 0u);
    EXPECT_EQ(BIO_ctrl_pending(w), 0u);
    for (;;) {
        uint8_t chunk[65536];
        const ssize_t n = recv(sv[1], chunk, sizeof chunk, MSG_DONTWAIT);
        if (n <= 0) break;
        got.insert(got.end(), chunk, chunk + n);
    }
    EXPECT_TRUE(std::equal(got.begin(), got.end(), records.begin() + skipped, records.end()) &&
                got.size() == records.size() - skipped);
    // The drained BIO is whole again: a new record goes out alone.
    ASSERT_EQ(BIO_write(w, records.data(), 100), 100);
    EXPECT_EQ(q_tls_t::send_queued(sv[0], w), 0u);
    uint8_t chunk[200];
    EXPECT_EQ(recv(sv[1], chunk, sizeof chunk, 0), 100);
    EXPECT_EQ(memcmp(chunk, records.data(), 100), 0);
    // A failed socket keeps everything.
    ::close(sv[1]);
    ASSERT_EQ(BIO_write(w, records.data(), 100), 100);
    EXPECT_EQ(q_tls_t::send_queued(sv[0], w), 100u);
    EXPECT_EQ(BIO_ctrl_pending(w), 100u);
    BIO_free(w);
    ::close(sv[0]);
}
