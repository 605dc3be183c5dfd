// Interim: replaced by client mode.
#include "relay/server.h"

int Q_SOCKET::client_start() { return -1; }
