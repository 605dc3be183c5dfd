// TLS bulk throughput of the transport channel (server side over memory BIOs)
// against an OpenSSL client on a loopback socket, beside the same bytes moved
// by plain SSL_write / SSL_read on blocking sockets. The argument is the
// size of one send or receive call: 4096 is the relay's default packet.
#include <benchmark/benchmark.h>

#include "tests/transport/tls_fixture.h"

using namespace tls_test;

namespace {

// The other end: reads everything until the connection ends, or writes until
// told to stop.
struct peer {
    tcp_pair pair = connect_loopback();
    std::thread thread;
    std::atomic<bool> stop{false};

    void drain() {
        thread = client_thread([this] {
            SSL *c = client_connect(pair.client);
            if (c == nullptr) return;
            static thread_local uint8_t in[1 << 16];
            while (SSL_read(c, in, sizeof in) > 0) {
            }
            SSL_free(c);
        });
    }
    void flood() {
        thread = client_thread([this] {
            SSL *c = client_connect(pair.client);
            if (c == nullptr) return;
            const auto data = pattern(1 << 16, 5);
            while (!stop && SSL_write(c, data.data(), static_cast<int>(data.size())) > 0) {
            }
            SSL_free(c);
        });
    }
    // Waits for the client once the server side has closed its socket (a
    // close with unread data resets the connection, which ends a writer).
    void finish() {
        stop = true;
        thread.join();
        ::close(pair.client);
    }
};

// The same server context for both sides of the comparison.
SSL_CTX *ctx() {
    q_tls_t::tls_ctx = server_ctx();
    return q_tls_t::tls_ctx;
}

SSL *openssl_server(int fd) {
    SSL *s = SSL_new(ctx());
    SSL_set_fd(s, fd);
    if (SSL_accept(s) != 1) {
        SSL_free(s);
        return nullptr;
    }
    return s;
}

void channel_send(benchmark::State &state) {
    const auto data = pattern(static_cast<size_t>(state.range(0)), 6);
    peer p;
    p.drain();
    ctx();
    q_tls_t ch;
    uint8_t buf[4096];
    if (server_accept(ch, p.pair.server, buf, sizeof buf) != 0) state.SkipWithError("handshake");
    for (auto _ : state)
        if (ch.send(data.data(), static_cast<uint32_t>(data.size())) <= 0) {
            state.SkipWithError("send");
            break;
        }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    ch.close();
    ch.reap();
    p.finish();
}

void openssl_write(benchmark::State &state) {
    const auto data = pattern(static_cast<size_t>(state.range(0)), 6);
    peer p;
    p.drain();
    SSL *s = openssl_server(p.pair.server);
    if (s == nullptr) state.SkipWithError("handshake");
    for (auto _ : state)
        if (SSL_write(s, data.data(), static_cast<int>(data.size())) <= 0) {
            state.SkipWithError("write");
            break;
        }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    ::close(p.pair.server);
    p.finish();
    SSL_free(s);
}

void channel_recv(benchmark::State &state) {
    std::vector<uint8_t> buf(static_cast<size_t>(state.range(0)));
    peer p;
    p.flood();
    ctx();
    q_tls_t ch;
    if (server_accept(ch, p.pair.server, buf.data(), static_cast<uint32_t>(buf.size())) != 0)
        state.SkipWithError("handshake");
    int64_t bytes = 0;
    for (auto _ : state) {
        const int n = ch.recv(buf.data(), static_cast<uint32_t>(buf.size()));
        if (n <= 0) {
            state.SkipWithError("recv");
            break;
        }
        bytes += n;
    }
    state.SetBytesProcessed(bytes);
    ch.close();
    ch.reap();
    p.finish();
}

void openssl_read(benchmark::State &state) {
    std::vector<uint8_t> buf(static_cast<size_t>(state.range(0)));
    peer p;
    p.flood();
    SSL *s = openssl_server(p.pair.server);
    if (s == nullptr) state.SkipWithError("handshake");
    int64_t bytes = 0;
    for (auto _ : state) {
        const int n = SSL_read(s, buf.data(), static_cast<int>(buf.size()));
        if (n <= 0) {
            state.SkipWithError("read");
            break;
        }
        bytes += n;
    }
    state.SetBytesProcessed(bytes);
    ::close(p.pair.server);
    p.finish();
    SSL_free(s);
}

} // namespace

BENCHMARK(channel_send)->Arg(4096)->Arg(65536)->UseRealTime();
BENCHMARK(openssl_write)->Arg(4096)->Arg(65536)->UseRealTime();
BENCHMARK(channel_recv)->Arg(4096)->Arg(65536)->UseRealTime();
BENCHMARK(openssl_read)->Arg(4096)->Arg(65536)->UseRealTime();

BENCHMARK_MAIN();
