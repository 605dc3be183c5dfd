// The process-wide relay state that every slot shares, and the socket
// options every connection gets.
#include "relay/hub.h"

#include "platform/net.h"
#include "platform/os.h"
#include "relay/task.h"
#include "transport/tls.h"

std::atomic<int> so_listen{INVALID_SOCKET};
task_t *tasks = nullptr;
uint16_t connections = 0;
uint32_t packet_length = 0;
std::atomic<int32_t> active{0};
std::atomic<uint8_t> stop{0};
std::atomic<uint8_t> line_open{0};
uint32_t slow_receiver_ms = 0;
uint32_t admit_ms = 5000;
bool page_on = false;

void close_listener() {
    int s = so_listen.exchange(INVALID_SOCKET);
    if (s == INVALID_SOCKET) return;
    net_shutdown(s);
    net_close(s);
}

void relay_totals(relay_totals_t &out) {
    out = relay_totals_t{};
    if (tasks == nullptr) return;
    constexpr auto r = std::memory_order_relaxed;
    out.slots = connections;
    for (uint32_t i = 0; i < connections; ++i) {
        const task_t &t = tasks[i];
        if (t.relaying.load(r)) ++out.clients[t.kind.load(r)];
        for (int k = 0; k < client_kinds; ++k) {
            out.connections[k] += t.in.connections[k].load(r);
            out.received[k] += t.in.received[k].load(r);
            out.protocol_errors[k] += t.in.protocol_errors[k].load(r);
            out.sent[k] += t.out.sent[k].load(r);
        }
        out.packets += t.in.packets.load(r);
        out.slow_receivers += t.out.slow_receivers.load(r);
        out.vanished += t.out.vanished.load(r);
    }
}

void set_recv_timeout(int so, uint32_t ms) {
    (void)net_set_receive_timeout(so, ms);
}

// Socket options shared by accepted and outbound connections.
void set_keepalive(int so) {
    (void)net_set_keepalive(so, 75, 75, 8);
}

void set_buffers(int so, uint32_t packet_length) {
    // A receiver that stops reading holds its senders after a few packets:
    // about one packet waits unsent in its socket, and a sender gets at most
    // about a dozen packets ahead of the relay's reads.
    os_short_queues(so, packet_length, 12 * packet_length);
    (void)net_set_no_delay(so);
    (void)net_set_reuse_address(so);
}
