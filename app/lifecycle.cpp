// Interim: replaced by the program's lifecycle.
#include "app/lifecycle.h"

#include <arpa/inet.h>

#include "relay/server.h"

int relay_main(int argc, char **argv, const cfg_defaults_t &defaults) {
    static Q_SOCKET *server = nullptr;
    server = new Q_SOCKET(argc, argv, defaults);
    if (server->configured) {
        server->addr_local.sin_family = AF_INET;
        server->addr_local.sin_port = htons(server->cfg.port_local);
        server->cfg.listen ? server->listen_start() : server->client_start();
    }
    delete server;
    return 0;
}
