// One whole run of the load generator: connect every client, wait until the
// hub relays between all of them, send, drain, and report.
#pragma once

#include "bench/loadgen/options.h"

namespace loadgen {

// The process's exit code: 0 when every receiver got every message once, in
// order and sound; 1 when not, or when a client or a thread failed; 2 when
// the host does not resolve or TLS cannot be set up.
int run(const options &o);

} // namespace loadgen
