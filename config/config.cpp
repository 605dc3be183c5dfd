// The configuration step: defaults, the command line, the connection count,
// the dump; and the usage text.
#include "config/config.h"

#include <cstring>

#include "platform/console.h"

int32_t option_to_int(const char *text) {
    if (text == nullptr) return 0;
    const char *s = text;
    // Skips the C white-space characters: space, and tab through carriage return. Text that is
    // empty or has no digits gives 0.
    while (*s == ' ' || (*s >= '\t' && *s <= '\r'))
        ++s;
    const bool negative = *s == '-';
    if (*s == '+' || *s == '-') ++s;
    const int64_t limit = negative ? 2147483648LL : 2147483647LL;
    int64_t value = 0;
    for (; *s >= '0' && *s <= '9'; ++s)
        if (value < limit) value = value * 10 + (*s - '0');
    // Saturates, as in the example above, to 2147483647. On the negative side "-2147483649"
    // becomes -2147483648, which still fits int32.
    if (value > limit) value = limit;
    return static_cast<int32_t>(negative ? -value : value);
}

// "help" after "--", in any ASCII letter case.
static bool is_help_word(const char *s) {
    static constexpr char word[] = "help";
    // sizeof word is 5 and counts the terminator, so "helpx" fails and "HELP" matches. A shorter s
    // mismatches at its own terminator, so nothing past it is read.
    for (size_t i = 0; i < sizeof word; ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        if (c != word[i]) return false;
    }
    return true;
}

static void copy_text(char (&dst)[64], const char *src) {
    memset(dst, 0, sizeof dst);
    // After the memset, copying at most 63 bytes leaves the last byte zero. Longer text is cut to
    // 63 characters and the result is always terminated.
    if (src != nullptr) strncpy(dst, src, sizeof dst - 1);
}

bool cfg_command_line(cfg_t &cfg, int argc, char **argv, const cfg_defaults_t &defaults) {
    cfg.print_events = 1;
    cfg.listen = defaults.listen;
    cfg.print_once = 0;
    cfg.print = 1;
    cfg.verbose = 1;
    cfg.write = 1;
    copy_text(cfg.addr_local, defaults.addr_local);
    copy_text(cfg.addr_remote, defaults.addr_remote);
    // The local port is always 81 before -p, whatever the defaults say.
    cfg.port_local = 81;
    cfg.port_remote = defaults.port_remote;
    cfg.connections = max_connections;
    cfg.packet_length_r = 4096;
    cfg.so_type = 1;     // SOCK_STREAM
    cfg.so_protocol = 6; // IPPROTO_TCP

    bool help = false;
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        // Arguments that do not start with '-' are ignored, including stray values.
        if (arg == nullptr || arg[0] != '-') continue;
        if (arg[1] == '-' && is_help_word(arg + 2)) {
            help = true;
            continue;
        }
        // Letters after one dash form a group. In "-hp81", 'h' asks for help and 'p' takes "81".
        // Any other letter is passed over.
        for (const char *c = arg + 1; *c != 0; ++c) {
            if (*c == 'h') {
                help = true;
                continue;
            }
            if (*c != 'p' && *c != 'c' && *c != 'L') continue;
            // The value is the rest of the argument, else the whole next one.
            const char *value = c[1] != 0 ? c + 1 : (i + 1 < argc ? argv[++i] : nullptr);
            if (value != nullptr) {
                // Negative values wrap and then lose their high bits. "-p -1" gives port 65535,
                // and "-c 70000" gives 4464, which cfg_decide then lowers to max_connections.
                const uint32_t v = static_cast<uint32_t>(option_to_int(value));
                if (*c == 'p')
                    cfg.port_local = static_cast<uint16_t>(v);
                else if (*c == 'c')
                    cfg.connections = static_cast<uint16_t>(v);
                else
                    cfg.packet_length_r = v;
            }
            // A value letter ends its argument's scan even without a value. So "-p81h" reads as
            // port 81 and sets no help.
            break;
        }
    }
    return help;
}

bool cfg_version_asked(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (arg == nullptr || arg[0] != '-') continue;
        if (strcmp(arg, "--version") == 0 || strcmp(arg, "-V") == 0) return true;
        if (arg[1] == '-' && is_help_word(arg + 2)) continue;
        // The first p, c or L ends the scan; at the argument's end it takes
        // the next argument as its value.
        const char *c = strpbrk(arg + 1, "pcL");
        // This mirrors cfg_command_line's skipping, so "-hp -V" treats -V as the port value.
        if (c != nullptr && c[1] == 0) ++i;
    }
    return false;
}

int cfg_decide(cfg_t &cfg, bool help) {
    // A count of 0, from "-c 0" or a non-numeric "-c x", becomes the maximum when listening and 1
    // otherwise.
    if (cfg.connections == 0) cfg.connections = cfg.listen ? max_connections : 1;
    if (cfg.connections > max_connections) {
        cfg.connections = max_connections;
        print_w("!! Q_SOCKET::config()  number of connections reduced to: %u\n\n", max_connections);
    }
    // print_once implies print.
    if (cfg.print_once) cfg.print = 1;

    if (cfg.verbose) {
        print_w(":: config ::\n");
        print_w("  print:%u, print_once:%u, listen:%u, write:%u, connections:%u\n", cfg.print,
                cfg.print_once, cfg.listen, cfg.write, cfg.connections);
        // quiet is not stored; it is shown as the inverse of print_events.
        print_w("  verbose:%u, quiet:%u, packet_length_r:%llu\n", cfg.verbose,
                cfg.print_events == 0 ? 1u : 0u,
                static_cast<unsigned long long>(cfg.packet_length_r));
        print_w("  so_type:%u, so_protocol:%u\n", static_cast<unsigned>(cfg.so_type),
                static_cast<unsigned>(cfg.so_protocol));
        print_w("  addr_local  %s:%u\n", cfg.addr_local, cfg.port_local);
        print_w("  addr_remote %s:%u\n\n", cfg.addr_remote, cfg.port_remote);
        print_w(":: ------ ::\n");
    }

    if (help) return -1;
    // When listening, only a nonzero local port is needed; otherwise a remote address and port
    // must both be set. With "-p 0", listen set and no remote, the result is -1.
    if (cfg.listen && cfg.port_local != 0) return 0;
    if (cfg.addr_remote[0] != 0 && cfg.port_remote != 0) return 0;
    return -1;
}

void print_usage(const char *argv0) {
    static constexpr char rule[] =
        "-------------------------------------------------------------------------------";
    // sizeof counts the terminator: 79 hyphens plus one.
    static_assert(sizeof rule == 80, "79 hyphens");
    // A null argv0 prints the usage with an empty program name.
    const char *name = argv0 != nullptr ? argv0 : "";
    print_w(":: WebSocket relay utility  %s\n", relay_notice);
    print_w("%s\n", rule);
    print_w(":: Relay data between WebSocket, TCP and TLS clients.\n");
    print_w("%s\n", rule);
    print_w(":: usage ::\n");
    print_w("\t%s <-p listen port>\n", name);
    print_w("\t[-p listen port]\n");
    print_w("\t[-c 1 to %u connections]\n", max_connections);
    print_w("\t[-L 1472|1405|1422|65112|65507       packet length]\n");
    print_w("\n");
    print_w(":: example ::\n");
    print_w("\t%s\n", name);
    print_w("\t%s -p 81\n", name);
    print_w("\n");
    print_w("\n");
}
