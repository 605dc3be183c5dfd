// What a monitoring system may ask of the metrics listener, checked without
// touching the network: the listening address and one HTTP request.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/net.h"

// The most a request may take, its blank line included; a longer one is
// closed unanswered.
constexpr size_t max_request = 8192;

// "a.b.c.d:PORT" or "[IPv6]:PORT" with a port from 1 to 65535 (text holds n
// bytes, not terminated) into an address. false when malformed.
bool metrics_address_parse(const char *text, size_t n, net_address_t &out);

enum request_verdict_t : uint8_t {
    request_incomplete, // no blank line yet, and nothing wrong so far
    request_metrics,    // GET or HEAD /metrics (any query): answer with the metrics
    request_not_found,  // a well-formed request for anything else: 404
    request_malformed,  // not an HTTP/1.0 or 1.1 request: 400
};
// Looks at the first n bytes a client sent. Lines end with CRLF or LF; a
// control character (other than a tab in a header value), a folded header
// line or a request line other than METHOD SP /TARGET SP HTTP/1.x is
// malformed as soon as its line has ended. head: set once the request line
// has ended, true for a HEAD request (answered without a body).
request_verdict_t metrics_request(const char *data, size_t n, bool &head);
