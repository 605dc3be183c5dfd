// Who may come in: the admission rules an operator switched on through the
// environment, checked at accept and during admission, and the count of
// the connections they turned away. Configured once at start, before any
// slot runs; the checks may then be called from every reader thread at once.
// With no rule on, gate_on() is false and the relay calls nothing else.
#pragma once
#include <cstddef>
#include <cstdint>

#include "access/address.h"

enum refusal_t : uint8_t {
    refused_denied,
    refused_not_allowed,
    refused_per_address,
    refused_origin,
    refused_token,
    refused_certificate,
    refused_not_tls,
    // Admission itself, counted while a rule is on: whatever ends a
    // connection before it relays.
    refused_timeout,       // not admitted within the admission deadline
    refused_too_long,      // an HTTP request head over 16 KiB
    refused_not_websocket, // an HTTP request that is no WebSocket upgrade (origins on)
    refused_tls_handshake, // a ClientHello that led to no TLS session
    refused_room,          // a path or hello line that names no room
    refusal_kinds
};

// Reads RELAYHUB_ALLOW, RELAYHUB_DENY, RELAYHUB_PER_ADDRESS,
// RELAYHUB_IPV6_PREFIX, RELAYHUB_ORIGINS, RELAYHUB_TOKEN_FILE,
// RELAYHUB_CLIENT_CA and RELAYHUB_TLS_ONLY and prints one ":: admit" line
// per rule that is on.
// load_client_ca loads the CA file into the TLS context (0, or -1 when it
// cannot). 0, or -1 after a "!! ... not started" line: the hub must not
// start. The token is never printed.
int gate_configure(int (*load_client_ca)(const char *path));
// Starts the thread that prints, at most once a second, how many
// connections each rule refused. No effect while no rule is on.
void gate_start_reports();
// Ends that thread (printing what it still counted) and forgets the rules,
// the token wiped. Called once every slot has ended.
void gate_stop();

bool gate_on();
// A rule that decides on what a WebSocket client's request says: origins
// or the token.
bool gate_checks_request();
// RELAYHUB_ORIGINS is set: browsers get a WebSocket or nothing.
bool gate_wants_origin();
bool gate_tls_only();
bool gate_wants_token();
bool gate_wants_certificate();

// At accept, before any byte is read: the address rules and the per-address
// limit. true: admitted, and the slot counts against the address until
// gate_leave(a). false: refused and counted; the caller closes the socket.
bool gate_enter(const net_address_t &a);
void gate_leave(const net_address_t &a);
// Counts a refusal that the caller decided during admission.
void gate_refuse(refusal_t why, const net_address_t &a);

// Refusals since start, by reason; the per-second report does not reset
// them. Any thread.
void gate_refusals(uint64_t (&out)[refusal_kinds]);
// A short name of the reason for a monitoring label ("denied", "token", ...).
const char *gate_refusal_label(refusal_t why);

// A WebSocket opening request: its Origin (null when it sent none), its
// Authorization value (null when none) and its target. 0 when admitted,
// else the HTTP status to answer, 403 or 401 (the refusal counted).
int gate_request(const net_address_t &a, const char *origin, size_t origin_length,
                 const char *authorization, size_t authorization_length, const char *target,
                 size_t target_length);
// A plain or TLS client's hello line without its line end: the token.
bool gate_token_matches(const char *line, size_t n);
