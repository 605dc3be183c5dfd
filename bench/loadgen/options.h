// The load generator's command line: what a run is asked to do, and the
// parser that fills it in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bench/loadgen/conn.h"

namespace loadgen {

struct options {
    std::string host = "127.0.0.1";
    std::string path; // the room: WebSocket path, or a plain client's first line
    int port = 0;
    std::vector<int> ports;  // clients take these in turn (hubs sharing one domain)
    std::vector<kind> kinds; // one per client
    uint32_t senders = 1;
    uint32_t size = 64;
    uint64_t count = 0;    // per sender; 0: run for `duration`
    double duration = 3.0; // seconds
    double rate = 0;       // per sender, msg/s; 0: as fast as the hub takes them
    double probe = 0;      // msg/s of one more paced sender, client K
    int pid = 0;
    int workers = 2;
    size_t batch = 64 * 1024;
    size_t window = 1024 * 1024;
    uint64_t backlog = 100000;
    uint32_t stream_window = 2048;
    double sync_timeout = 15;
    double drain_timeout = 5;
    std::string label = "-";
    bool direct = false;      // no hub: the two plain clients are connected to each other
    bool all_ws = false;      // every client speaks WebSocket
    bool interleaved = false; // receivers get byte streams with several senders in them
    const char *ca = nullptr; // points into argv; null: any certificate will do
};

// Fills `o` from the command line and checks it as a whole. False, with the
// reason on stderr, when the run cannot go ahead. --help prints the usage and
// ends the process with 0; an option without its value ends it with 2.
bool parse(int argc, char **argv, options &o);

} // namespace loadgen
