// Interim: replaced by the listener and admission.
#include "relay/server.h"

int Q_SOCKET::listen_start() { return -1; }
int task_t::serve() { return 0; }
void task_t::end_connection() {}
