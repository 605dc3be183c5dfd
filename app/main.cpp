// relayhub: relays data between WebSocket, TCP and TLS clients.
#include "app/lifecycle.h"

#ifndef RELAY_DEFAULT_LISTEN
// These four defaults apply only when RELAY_DEFAULT_LISTEN is not already defined, so a build that
// sets it must set the other three as well.
#define RELAY_DEFAULT_LISTEN 1
#define RELAY_DEFAULT_ADDR_LOCAL ""
#define RELAY_DEFAULT_ADDR_REMOTE ""
#define RELAY_DEFAULT_PORT_REMOTE 0
#endif

int main(int argc, char **argv) {
    cfg_defaults_t defaults;
    defaults.listen = RELAY_DEFAULT_LISTEN;
    defaults.addr_local = RELAY_DEFAULT_ADDR_LOCAL;
    defaults.addr_remote = RELAY_DEFAULT_ADDR_REMOTE;
    defaults.port_remote = RELAY_DEFAULT_PORT_REMOTE;
    return relay_main(argc, argv, defaults);
}
