/*
 * Turns the load generator's command line into an options value and checks it as a whole. parse
 * walks argv once and stores each option as it comes, but keeps the client count and the kind list
 * aside until the end. parse_kinds then expands the kind list into one kind per client. The cross
 * checks run on that list: path form, the shape --direct needs, port, client and sender counts,
 * message size, and the rules for byte-stream receivers. parse also derives all_ws and interleaved
 * and clamps workers and batch, so callers should read those fields only after parse returns true.
 */
#include "bench/loadgen/options.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "bench/loadgen/message.h"

namespace loadgen {

namespace {

// Printed by --help and after several errors. The defaults in parentheses match the initializers
// in options and the local defaults of parse.
const char usage[] =
    "usage: loadgen -p PORT [options]\n"
    "  -h, --host ADDR       hub address (127.0.0.1)\n"
    "  -p, --port PORT       hub port\n"
    "      --path /ROOM      every client joins this room: the WebSocket request's path,\n"
    "                        a first line \"/ROOM\" from plain and TLS clients\n"
    "      --ports P1,P2,..  hubs sharing one domain: client i connects to port i mod count\n"
    "  -n, --clients N       number of clients (2)\n"
    "  -k, --kind LIST       client kinds: raw, tls, ws, wss, a comma list used in turn\n"
    "                        (ws,raw), or counts (ws:16,raw:16); default raw\n"
    "  -s, --senders K       clients 0..K-1 send (1)\n"
    "  -m, --size BYTES      message size, 32 to 64 MiB (64)\n"
    "  -c, --count C         messages per sender, instead of a duration\n"
    "  -d, --duration SEC    how long senders send (3)\n"
    "  -r, --rate R          msg/s per sender; 0 sends as fast as the hub takes (0)\n"
    "      --probe R         one more client sends R msg/s; its latency is shown apart\n"
    "      --pid PID         the hub's process: its CPU time and memory are shown\n"
    "  -w, --workers W       generator threads (2)\n"
    "      --batch BYTES     bytes per send call of a fast sender (65536)\n"
    "      --window BYTES    most bytes a fast sender has out that some receiver has not\n"
    "                        got yet (1048576)\n"
    "      --backlog N       most messages all fast senders together have out, counted\n"
    "                        once per receiver (100000); bounds the drain at the end\n"
    "      --stream-window BYTES  with RAW or TLS clients and several senders, each\n"
    "                        sender has at most this much out that some receiver has\n"
    "                        not got (2048): less than a hub reads at once, and than\n"
    "                        its TCP window, so that every chunk it reads is whole\n"
    "      --sync-timeout S  most seconds until the hub relays between all clients (15)\n"
    "      --drain-timeout S a run fails after S seconds without a delivery (5)\n"
    "      --ca FILE         verify the hub's certificate against FILE\n"
    "      --direct          no hub: two plain clients connected to each other, the\n"
    "                        generator's own latency (-p is not needed)\n"
    "      --label TEXT      name carried into the result line\n";

// Splits text at commas into a kind with an optional ":count". If any item has a count, each item
// adds exactly its count and the client count is ignored, so ws:16,raw:16 gives 16 ws then 16 raw;
// an item without a count then adds none. With no counts the kinds cycle over the clients: ws,raw
// with 5 clients gives ws,raw,ws,raw,ws. Returns false on a kind that kind_parse rejects, or when
// nothing results.
bool parse_kinds(const std::string &text, uint32_t clients, std::vector<kind> &out) {
    std::vector<std::pair<kind, uint32_t>> parts;
    bool counted = false;
    size_t start = 0;
    // The bound is <= so that an empty text, or the text after a trailing comma, still goes to
    // kind_parse as an empty item. The break below ends the loop after the last item.
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        // A length of npos takes the rest of the text, so the last item needs no comma after it.
        std::string item = text.substr(start, comma == std::string::npos ? comma : comma - start);
        size_t colon = item.find(':');
        kind k;
        if (!kind_parse(item.substr(0, colon), k)) return false;
        uint32_t n = 0;
        if (colon != std::string::npos) {
            // A count that is not a number reads as 0, and that item then adds no clients.
            n = uint32_t(std::strtoul(item.c_str() + colon + 1, nullptr, 10));
            counted = true;
        }
        parts.emplace_back(k, n);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    out.clear();
    if (counted) {
        for (auto &[k, n] : parts)
            out.insert(out.end(), n, k);
    } else {
        // Zero clients leaves out empty, and the function returns false.
        for (uint32_t i = 0; i < clients; ++i)
            out.push_back(parts[i % parts.size()].first);
    }
    return !out.empty();
}

} // namespace

// A repeated option overwrites the earlier one, except --ports, whose lists add up. Checks that
// need the whole command line run only after the loop, so options may come in any order.
bool parse(int argc, char **argv, options &o) {
    uint32_t clients = 2;
    std::string kinds = "raw";
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Advances i past the value it returns, so the loop never reads that value as an option. A
        // missing value ends the process with status 2.
        auto value = [&]() -> const char * {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "!! %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "-h" || a == "--host")
            o.host = value();
        else if (a == "--path")
            o.path = value();
        else if (a == "-p" || a == "--port")
            o.port = std::atoi(value());
        else if (a == "--ports") {
            // Reads a number at each position, then skips to just past the next comma. For
            // example, "9001,9002" pushes 9001 and then 9002.
            for (const char *p = value(); *p != 0;) {
                o.ports.push_back(std::atoi(p));
                p += std::strcspn(p, ",");
                if (*p == ',') ++p;
            }
            // The first port also becomes o.port, so that --ports alone passes the port check.
            if (!o.ports.empty()) o.port = o.ports[0];
        } else if (a == "-n" || a == "--clients")
            clients = uint32_t(std::atoi(value()));
        else if (a == "-k" || a == "--kind")
            kinds = value();
        else if (a == "-s" || a == "--senders")
            o.senders = uint32_t(std::atoi(value()));
        else if (a == "-m" || a == "--size")
            o.size = uint32_t(std::atoi(value()));
        else if (a == "-c" || a == "--count")
            o.count = std::strtoull(value(), nullptr, 10);
        else if (a == "-d" || a == "--duration")
            o.duration = std::atof(value());
        else if (a == "-r" || a == "--rate")
            o.rate = std::atof(value());
        else if (a == "--probe")
            o.probe = std::atof(value());
        else if (a == "--pid")
            o.pid = std::atoi(value());
        else if (a == "-w" || a == "--workers")
            o.workers = std::atoi(value());
        else if (a == "--batch")
            o.batch = size_t(std::atol(value()));
        else if (a == "--window")
            o.window = size_t(std::atol(value()));
        else if (a == "--backlog")
            o.backlog = std::strtoull(value(), nullptr, 10);
        else if (a == "--stream-window")
            o.stream_window = uint32_t(std::atoi(value()));
        else if (a == "--sync-timeout")
            o.sync_timeout = std::atof(value());
        else if (a == "--drain-timeout")
            o.drain_timeout = std::atof(value());
        else if (a == "--direct")
            o.direct = true;
        else if (a == "--ca")
            o.ca = value();
        else if (a == "--label")
            o.label = value();
        else if (a == "--help") {
            std::fputs(usage, stdout);
            std::exit(0);
        } else {
            std::fprintf(stderr, "!! unknown option %s\n%s", a.c_str(), usage);
            return false;
        }
    }
    // The kinds are expanded only here, so -n and -k work in either order. A counted list sets the
    // number of clients by itself.
    if (!parse_kinds(kinds, clients, o.kinds)) {
        std::fprintf(stderr, "!! bad --kind %s\n", kinds.c_str());
        return false;
    }
    uint32_t n = uint32_t(o.kinds.size());
    // The probe is one more sending client, so it counts toward the senders > n bound and toward
    // interleaving. For example, -n 4 -s 4 --probe 10 gives 5 senders and is rejected.
    uint32_t senders = o.senders + (o.probe > 0 ? 1 : 0);
    // The path is sent as the WebSocket path or as a plain client's first line, so it must start
    // with '/' and hold no space, tab or line break.
    if (!o.path.empty() &&
        (o.path[0] != '/' || o.path.find_first_of(" \t\r\n") != std::string::npos)) {
        std::fprintf(stderr, "!! --path must begin with '/' and hold no blanks\n");
        return false;
    }
    // --direct pairs exactly two raw clients, so a longer list or any other kind is refused.
    if (o.direct && (n != 2 || o.kinds[0] != kind::raw || o.kinds[1] != kind::raw ||
                     !o.path.empty() || !o.ports.empty())) {
        std::fprintf(stderr, "!! --direct takes two raw clients, no --path or --ports\n");
        return false;
    }
    // Without --direct a port from 1 to 65535 must have been set, by -p or by --ports.
    if (!o.direct && (o.port <= 0 || o.port > 65535)) {
        std::fprintf(stderr, "!! -p PORT is needed\n%s", usage);
        return false;
    }
    if (n < 2 || senders > n || o.senders < 1) {
        std::fprintf(stderr, "!! need at least 2 clients and 1 to N senders\n");
        return false;
    }
    if (o.size < min_size || o.size > max_size) {
        std::fprintf(stderr, "!! --size must be %u to %u\n", min_size, max_size);
        return false;
    }
    // Workers are clamped to between 1 and the number of clients. run deals clients round robin,
    // so this way every worker gets at least one client.
    o.all_ws = std::all_of(o.kinds.begin(), o.kinds.end(), kind_ws);
    if (o.workers < 1) o.workers = 1;
    if (o.workers > int(n)) o.workers = int(n);
    // One send call must hold at least a whole message plus 14 bytes.
    if (o.batch < o.size + 14) o.batch = o.size + 14;
    // With a plain or TLS client in the run, receivers get byte streams: the
    // chunks of several senders interleave wherever the hub's reads cut them,
    // which only whole messages survive. A sender that has less out than a
    // read of the hub, and than the hub's TCP window, never has a message cut;
    // pacing keeps it from always running into that bound.
    o.interleaved = !o.all_ws && (senders > 2 || (senders == 2 && n > 2));
    // For example, -n 2 -s 2 leaves interleaved false, since each receiver hears only the other
    // client. -n 3 -s 2 sets it, because the third client hears two senders; then --rate 0 is
    // refused here.
    if (o.interleaved && o.rate == 0) {
        std::fprintf(stderr, "!! several senders into RAW or TLS receivers need --rate: their "
                             "streams can only be told apart while every message fits one "
                             "read of the hub\n");
        return false;
    }
    // With the default stream window of 2048, -m 4096 is refused unless --stream-window is raised.
    if (o.interleaved && o.size > o.stream_window) {
        std::fprintf(stderr,
                     "!! with several senders into RAW or TLS receivers a message must "
                     "fit the --stream-window (%u)\n",
                     o.stream_window);
        return false;
    }
    return true;
}

} // namespace loadgen
