// The Origin a browser sends with a WebSocket opening request, and the list
// of origins a hub admits.
#pragma once
#include <cstddef>
#include <cstdint>

struct origin_rule_t {
    static constexpr size_t max_size = 255;
    char scheme[32] = {};
    char host[max_size + 1] = {}; // for a wildcard, the part after "*."
    char port[6] = {};            // digits, or empty
    bool wildcard = false;        // "*.host": any subdomain of host, not host itself
    bool null = false;            // the origin of a page opened from a file
};

// "scheme://host[:port]", "scheme://*.host[:port]" or "null"; text holds n
// bytes, not terminated. false when malformed.
bool origin_parse(const char *text, size_t n, origin_rule_t &out);
// The Origin value (n bytes) is the rule's origin; letter case is ignored.
bool origin_matches(const origin_rule_t &rule, const char *origin, size_t n);
