// The configuration record and its build-time defaults. The command line can
// set only the port (-p), the number of connections (-c) and the packet
// length (-L), or ask for the usage text (-h, --help).
#pragma once
#include <cstdint>

// The most slots a server holds, and the limit of -c.
constexpr uint32_t max_connections = 32;

// The build-time settings that select the mode; each executable passes its own.
struct cfg_defaults_t {
    uint8_t listen = 1;
    const char *addr_local = "";
    const char *addr_remote = "";
    uint16_t port_remote = 0;
};

struct cfg_t {
    uint8_t print_events;
    uint8_t listen;
    uint8_t print_once;
    uint8_t print;
    uint8_t verbose;
    uint8_t write;
    char addr_local[64];
    char addr_remote[64];
    uint16_t port_local;
    uint16_t port_remote;
    uint16_t connections;
    uint32_t packet_length_r;
    int32_t so_type;
    int32_t so_protocol;
};

// The first and second built-in certificate files, read from the current directory.
constexpr char16_t cer_name_first[] = u"relay.pem";
constexpr char16_t cer_name_second[] = u"relay-ec.pem";

// Option values convert like the C runtime's _wtoi: leading white space, one
// sign, digits up to the first non-digit, saturated to the signed 32-bit range.
int32_t option_to_int(const char *text);

// The configuration step without the TLS set-up, in two halves that touch
// no socket, file or memory of the server (the TLS set-up runs between them).
// cfg_command_line writes the defaults into cfg and applies the options of
// argv[1..argc-1] (null entries are skipped; the strings are only read).
// Returns whether the usage text was asked for.
bool cfg_command_line(cfg_t &cfg, int argc, char **argv, const cfg_defaults_t &defaults);
// An argument is exactly "--version" or "-V" and is not the value of an
// option before it (as "-p -V" is): the version is asked for instead of a run.
bool cfg_version_asked(int argc, char **argv);
// Normalises the connection count, prints the dump and decides: 0 when the
// command line is accepted, -1 when it is not (always with a help request).
int cfg_decide(cfg_t &cfg, bool help);

// Prints the usage text (program name from argv[0]).
void print_usage(const char *argv0);

// The notice that follows ":: WebSocket relay utility" in the usage text.
constexpr char relay_notice[] = "relayhub 0.1 (2026-12)";
