// The bridge of a build without the NATS client (RELAY_FEDERATION off, the
// Windows build for now): RELAYHUB_NATS is answered with one line and the
// hub relays locally.
#include "federation/bridge.h"
#include "platform/console.h"

int bridge_t::start(const federation_settings_t &, deliver_fn, void *) {
    print_w("!! RELAYHUB_NATS: this build has no federation over NATS; this hub relays "
            "locally only\n");
    return -1;
}

void bridge_t::publish(const room_name_t &, const uint8_t *, uint32_t, mark_t, uint32_t) {}

federation_totals_t bridge_t::totals() {
    return {};
}

void bridge_t::stop() {}
