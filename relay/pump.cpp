// Interim: replaced by the relay pump.
#include "relay/server.h"

int task_t::relay() { return 0; }
bool task_t::send_packet(const uint8_t *, uint32_t) { return false; }
int task_t::work(event_t &start, role_t) {
    while (run) {
        if (start.wait() != 0 || !start.valid()) return -1;
    }
    return 0;
}
