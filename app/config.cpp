// Interim: replaced by the configuration step.
#include <cstring>

#include "relay/server.h"

// Sets fixed values whatever argc and argv hold; strncpy copies size-1 bytes into the zeroed cfg,
// so both addresses stay terminated.
int Q_SOCKET::config(int, char **, const cfg_defaults_t &d) {
    cfg = cfg_t{};
    cfg.print_events = 1;
    cfg.listen = d.listen;
    cfg.print = 1;
    cfg.verbose = 1;
    cfg.write = 1;
    strncpy(cfg.addr_local, d.addr_local, sizeof cfg.addr_local - 1);
    strncpy(cfg.addr_remote, d.addr_remote, sizeof cfg.addr_remote - 1);
    cfg.port_local = 81;
    cfg.port_remote = d.port_remote;
    cfg.connections = 32;
    cfg.packet_length_r = 4096;
    cfg.so_type = 1;
    cfg.so_protocol = 6;
    return 0;
}
// Returns 0 for any text.
int32_t option_to_int(const char *) { return 0; }
void print_usage(const char *) {}
