#include "access/origin.h"

#include <cstring>

namespace {
// ASCII letters only; other bytes pass through unchanged.
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Case-insensitive over exactly n bytes; both a and b must hold at least n.
bool same(const char *a, const char *b, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

bool host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

// Splits "scheme://host[:port]" into a rule, wildcard allowed or not.
bool split(const char *t, size_t n, origin_rule_t &out, bool wildcard_ok) {
    // Cleared first, so no field keeps text from an earlier parse.
    out = {};
    // Matched in any case, so "NULL" is the null origin too.
    if (n == 4 && same(t, "null", 4)) {
        out.null = true;
        return true;
    }
    const char *sep = nullptr;
    for (size_t i = 0; i + 2 < n; ++i)
        if (t[i] == ':' && t[i + 1] == '/' && t[i + 2] == '/') {
            sep = t + i;
            break;
        }
    // The scheme must be non-empty and shorter than 32 bytes, so the zeroed array keeps its
    // terminator.
    if (sep == nullptr || sep == t || static_cast<size_t>(sep - t) >= sizeof out.scheme)
        return false;
    for (const char *p = t; p < sep; ++p) {
        const char c = lower(*p);
        if (!((c >= 'a' && c <= 'z') ||
              (p > t && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))))
            return false;
        out.scheme[p - t] = c;
    }
    const char *h = sep + 3, *end = t + n;
    if (wildcard_ok && end - h > 2 && h[0] == '*' && h[1] == '.') {
        out.wildcard = true;
        h += 2;
    }
    const char *colon = nullptr;
    // The brackets stay in the stored host, so a literal compares with its brackets.
    if (h < end && *h == '[') { // an IPv6 literal
        const char *close = static_cast<const char *>(memchr(h, ']', static_cast<size_t>(end - h)));
        if (close == nullptr || out.wildcard) return false;
        for (const char *p = h + 1; p < close; ++p)
            if (!((*p >= '0' && *p <= '9') || (lower(*p) >= 'a' && lower(*p) <= 'f') || *p == ':' ||
                  *p == '.'))
                return false;
        colon = close + 1 < end ? close + 1 : nullptr;
        // After the ']', only the end of the text or a ':' starting a port is allowed.
        if (colon != nullptr && *colon != ':') return false;
    } else {
        for (const char *p = h; p < end && *p != ':'; ++p)
            if (!host_char(*p)) return false;
        colon = static_cast<const char *>(memchr(h, ':', static_cast<size_t>(end - h)));
    }
    const char *host_end = colon != nullptr ? colon : end;
    const size_t host_length = static_cast<size_t>(host_end - h);
    // The host must be non-empty and fit the 256-byte array with its terminator.
    if (host_length == 0 || host_length > origin_rule_t::max_size) return false;
    for (size_t i = 0; i < host_length; ++i)
        out.host[i] = lower(h[i]);
    if (colon != nullptr) {
        const size_t digits = static_cast<size_t>(end - colon - 1);
        if (digits == 0 || digits >= sizeof out.port) return false;
        for (size_t i = 0; i < digits; ++i) {
            if (colon[1 + i] < '0' || colon[1 + i] > '9') return false;
            out.port[i] = colon[1 + i];
        }
    }
    return true;
}
} // namespace

bool origin_parse(const char *text, size_t n, origin_rule_t &out) {
    return n <= origin_rule_t::max_size && split(text, n, out, true);
}

bool origin_matches(const origin_rule_t &rule, const char *origin, size_t n) {
    origin_rule_t o;
    if (n > origin_rule_t::max_size || !split(origin, n, o, false)) return false;
    if (rule.null || o.null) return rule.null && o.null;
    if (strcmp(rule.scheme, o.scheme) != 0 || strcmp(rule.port, o.port) != 0) return false;
    if (!rule.wildcard) return strcmp(rule.host, o.host) == 0;
    // "*.example.org" takes "a.example.org" and "a.b.example.org".
    const size_t h = strlen(o.host), r = strlen(rule.host);
    // Rule host "example.org" (r = 11) with "a.example.org" (h = 13): 13 > 12, o.host[1] is '.',
    // and the tail matches; "xexample.org" (h = 12) fails the length test.
    return h > r + 1 && o.host[h - r - 1] == '.' && strcmp(o.host + h - r, rule.host) == 0;
}
