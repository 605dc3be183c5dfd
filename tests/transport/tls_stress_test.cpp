// A slot's reader and writer hammer one TLS channel in both directions, the
// reader also answering every message (so both send at once), while a third
// thread closes the channel at a random moment. Run under ThreadSanitizer and
// AddressSanitizer as well: the sanitizers judge the memory and the ordering,
// the test judges the streams and the count of TLS objects.
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <random>

#include "tests/transport/tls_fixture.h"

using namespace tls_test;
using namespace std::chrono_literals;

namespace {

// Messages: kind, 24-bit length, 32-bit sequence number, then a payload whose
// every byte follows from those three.
uint8_t byte_of(uint8_t kind, uint32_t seq, uint32_t i) {
    return static_cast<uint8_t>(kind + seq * 13 + i * 7 + (i >> 8));
}

std::vector<uint8_t> message(uint8_t kind, uint32_t seq, uint32_t len) {
    std::vector<uint8_t> m(8 + len);
    m[0] = kind;
    m[1] = static_cast<uint8_t>(len);
    m[2] = static_cast<uint8_t>(len >> 8);
    m[3] = static_cast<uint8_t>(len >> 16);
    memcpy(&m[4], &seq, 4);
    for (uint32_t i = 0; i < len; ++i)
        m[8 + i] = byte_of(kind, seq, i);
    return m;
}

// Checks a stream of messages as it arrives in arbitrary pieces: every
// payload byte, and per kind the sequence numbers 0, 1, 2, ...
struct stream_check {
    uint32_t count[256] = {};
    bool broken = false;
    std::string why;

    uint32_t of(char kind) const { return count[static_cast<uint8_t>(kind)]; }

    // Calls done(kind, seq) for every complete message.
    template <class F> void feed(const uint8_t *p, size_t n, F done) {
        for (size_t k = 0; k < n && !broken; ++k) {
            if (head_n < 8) {
                head[head_n++] = p[k];
                if (head_n == 8) {
                    len = head[1] | head[2] << 8 | head[3] << 16;
                    memcpy(&seq, &head[4], 4);
                    pos = 0;
                    if (seq != count[head[0]]) fail("sequence");
                    if (len == 0) finish(done);
                }
                continue;
            }
            if (p[k] != byte_of(head[0], seq, pos)) fail("payload");
            if (++pos == len) finish(done);
        }
    }

  private:
    template <class F> void finish(F done) {
        ++count[head[0]];
        head_n = 0;
        done(head[0], seq);
    }
    void fail(const char *what) {
        broken = true;
        why = std::string(what) + " in message " + std::to_string(seq) + " of kind " +
              static_cast<char>(head[0]);
    }
    uint8_t head[8] = {};
    int head_n = 0;
    uint32_t len = 0, seq = 0, pos = 0;
};

constexpr uint32_t writer_messages = 40;  // server to client, 'W'
constexpr uint32_t client_messages = 150; // client to server, 'C', each answered by an 'R'

uint32_t writer_size(uint32_t seq) {
    return seq % 10 == 9 ? 250000 : 1 + (seq * 7919) % 30000;
}

struct client_result {
    stream_check check;
    std::atomic<bool> complete{false};
    bool corrupt = false;
    bool timed_out = false;
    std::string error;
};

// A non-blocking client that sends its messages and reads the server's at the
// same time, until the connection ends.
void run_client(SSL *c, int fd, client_result &res) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    SSL_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    std::vector<uint8_t> out;
    size_t out_pos = 0;
    uint32_t next = 0;
    static thread_local uint8_t in[65536];
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    auto ended = [&](int r) {
        const int e = SSL_get_error(c, r);
        if (e == SSL_ERROR_SSL) {
            res.corrupt = true;
            char text[256];
            ERR_error_string_n(ERR_peek_error(), text, sizeof text);
            res.error = text;
        }
        ERR_clear_error();
        return e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE;
    };
    for (;;) {
        if (std::chrono::steady_clock::now() > deadline) {
            res.timed_out = true;
            return;
        }
        bool want_write = false;
        for (;;) {
            if (out_pos == out.size()) {
                if (next == client_messages) break;
                out = message('C', next, 1 + (next * 131) % 3000);
                ++next;
                out_pos = 0;
            }
            const int r =
                SSL_write(c, out.data() + out_pos, static_cast<int>(out.size() - out_pos));
            if (r > 0) {
                out_pos += static_cast<size_t>(r);
                continue;
            }
            if (ended(r)) return;
            want_write = SSL_get_error(c, r) == SSL_ERROR_WANT_WRITE;
            break;
        }
        for (;;) {
            const int r = SSL_read(c, in, sizeof in);
            if (r > 0) {
                res.check.feed(in, static_cast<size_t>(r), [](uint8_t, uint32_t) {});
                if (res.check.broken) return;
                continue;
            }
            if (ended(r)) return;
            break;
        }
        if (res.check.of('W') == writer_messages && res.check.of('R') == client_messages)
            res.complete = true;
        pollfd p{fd, static_cast<short>(POLLIN | (want_write ? POLLOUT : 0)), 0};
        poll(&p, 1, 20);
    }
}

struct round_result {
    uint32_t c_received = 0;
    uint32_t w_sent = 0;
    bool reader_broken = false;
    std::string why;
};

// One connection: handshake, then reader, writer and closer on the channel.
void run_round(bool late_close, std::mt19937 &rng, client_result &cr, round_result &rr) {
    tcp_pair pair = connect_loopback();
    ASSERT_GE(pair.server, 0);
    std::atomic<bool> client_ready{false};
    std::thread client = client_thread([&, fd = pair.client] {
        SSL *c = client_connect(fd);
        client_ready = true;
        if (c == nullptr) return;
        run_client(c, fd, cr);
        SSL_free(c);
    });
    q_tls_t ch;
    uint8_t buf[4096];
    ASSERT_EQ(server_accept(ch, pair.server, buf, sizeof buf), 0);

    std::thread reader([&] {
        stream_check check;
        uint8_t rx[4096];
        for (;;) {
            const int n = ch.recv(rx, sizeof rx);
            if (n <= 0) break;
            check.feed(rx, static_cast<size_t>(n), [&](uint8_t, uint32_t seq) {
                const auto reply = message('R', seq, 16 + seq % 300);
                ch.send(reply.data(), static_cast<uint32_t>(reply.size()));
            });
            if (check.broken) break;
        }
        rr.c_received = check.of('C');
        rr.reader_broken = check.broken;
        rr.why = check.why;
        ch.close();
    });
    std::thread writer([&] {
        for (uint32_t seq = 0; seq < writer_messages; ++seq) {
            const auto m = message('W', seq, writer_size(seq));
            if (ch.send(m.data(), static_cast<uint32_t>(m.size())) != static_cast<int>(m.size())) {
                ch.close();
                return;
            }
            rr.w_sent = seq + 1;
        }
    });
    std::thread closer([&, delay = std::uniform_int_distribution<int>(0, 120)(rng)] {
        if (late_close) {
            const auto deadline = std::chrono::steady_clock::now() + 20s;
            while (!cr.complete && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(1ms);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        }
        ch.close();
    });
    closer.join();
    writer.join();
    reader.join();
    client.join();
    ch.reap(); // neither thread of the channel can be in a socket call now
    ::close(pair.client);
}

TEST(ChannelStress, ReaderWriterAndCloserOnOneTlsChannel) {
    tls_objects::watch();
    q_tls_t::tls_ctx = server_ctx();
    const int alive = tls_objects::alive();
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    const auto budget = std::chrono::steady_clock::now() + 6s;
    int rounds = 0, late_rounds = 0;
    for (; rounds < 24 && (rounds < 4 || std::chrono::steady_clock::now() < budget); ++rounds) {
        const bool late = rounds % 4 == 0;
        SCOPED_TRACE((late ? "late close, round " : "random close, round ") +
                     std::to_string(rounds));
        client_result cr;
        round_result rr;
        run_round(late, rng, cr, rr);
        if (HasFatalFailure()) break;
        EXPECT_FALSE(cr.corrupt) << cr.error;
        EXPECT_FALSE(cr.check.broken) << cr.check.why;
        EXPECT_FALSE(rr.reader_broken) << rr.why;
        EXPECT_FALSE(cr.timed_out);
        EXPECT_EQ(tls_objects::alive(), alive);
        // Nothing the client counted can be more than the server sent.
        EXPECT_LE(cr.check.of('W'), rr.w_sent);
        EXPECT_LE(cr.check.of('R'), rr.c_received);
        if (late) {
            ++late_rounds;
            EXPECT_TRUE(cr.complete);
            EXPECT_EQ(cr.check.of('W'), writer_messages);
            EXPECT_EQ(cr.check.of('R'), client_messages);
            EXPECT_EQ(rr.c_received, client_messages);
        }
        if (HasFailure()) break;
    }
    EXPECT_GE(late_rounds, 1);
    q_tls_t::tls_ctx = nullptr;
}

} // namespace
