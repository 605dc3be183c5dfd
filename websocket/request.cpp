// The opening request, parsed line by line as it streams in.
#include "websocket/request.h"

#include <cstring>

namespace {
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool same(const char *a, uint32_t n, const char *lower_text) {
    if (n != strlen(lower_text)) return false;
    for (uint32_t i = 0; i < n; ++i)
        if (lower(a[i]) != lower_text[i]) return false;
    return true;
}

bool ows(char c) {
    return c == ' ' || c == '\t';
}

// The characters of an HTTP token (header names, methods).
bool token_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c != 0 && strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

// The value has `token` (lower case) as one of its comma-separated items.
bool list_has(const char *v, uint32_t n, const char *token) {
    uint32_t i = 0;
    while (i <= n) {
        uint32_t end = i;
        while (end < n && v[end] != ',')
            ++end;
        uint32_t a = i, b = end;
        while (a < b && ows(v[a]))
            ++a;
        while (b > a && ows(v[b - 1]))
            --b;
        if (same(v + a, b - a, token)) return true;
        i = end + 1;
    }
    return false;
}

bool base64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

// A draft-76 key: its digits as one number, which must fit 32 bits and be
// divisible by the key's spaces (at least one).
bool key_number(const char *v, uint32_t n, uint32_t &number) {
    uint64_t digits = 0;
    uint32_t spaces = 0;
    for (uint32_t i = 0; i < n; ++i) {
        if (v[i] >= '0' && v[i] <= '9') {
            digits = digits * 10 + static_cast<uint64_t>(v[i] - '0');
            if (digits > UINT32_MAX) return false;
        } else if (v[i] == ' ') {
            ++spaces;
        }
    }
    if (spaces == 0 || digits % spaces != 0) return false;
    number = static_cast<uint32_t>(digits / spaces);
    return true;
}
} // namespace

uint32_t ws_request_t::feed(const uint8_t *data, uint32_t n) {
    uint32_t i = 0;
    while (i < n && state != ended) {
        const char c = static_cast<char>(data[i++]);
        if (state == tail) {
            body[body_length++] = static_cast<uint8_t>(c);
            if (body_length == sizeof body) state = ended;
            continue;
        }
        if (++size > max_size) {
            // Nothing more of it is read: a request that never ends holds
            // no slot.
            bad = over = true;
            state = ended;
            break;
        }
        if (after_cr) {
            after_cr = false;
            // A CR is only ever half of a line end.
            if (c != '\n') bad = true;
            end_line();
            if (c == '\n') continue;
        }
        if (c == '\r') {
            after_cr = true;
        } else if (c == '\n') {
            bad = true; // a bare LF still ends the line, so the request ends
            end_line();
        } else {
            // No control character may reach a reply line.
            if ((static_cast<uint8_t>(c) < 0x20 && c != '\t') || c == 0x7F) bad = true;
            if (line_length < line_size)
                line[line_length++] = c;
            else
                long_line = true;
        }
    }
    return i;
}

void ws_request_t::end_line() {
    const uint32_t n = line_length;
    const bool was_long = long_line;
    line_length = 0;
    long_line = false;
    if (n == 0) {
        // The blank line: the end of the head. A draft-76 request carries
        // 8 more bytes; they belong to the request even when it is refused.
        if (first) bad = true;
        state = !has_key && (has_key1 || has_key2) ? tail : ended;
        return;
    }
    if (first) {
        first = false;
        if (was_long) {
            // Still a request, of a target too long to keep.
            bad = true;
            http =
                http_request_line(reinterpret_cast<const uint8_t *>(line), n) == http_line_prefix;
            return;
        }
        request_line(n);
        return;
    }
    const char *colon = static_cast<const char *>(memchr(line, ':', n));
    if (colon == nullptr || colon == line) {
        bad = true; // also a folded line (leading white space)
        return;
    }
    const uint32_t name_length = static_cast<uint32_t>(colon - line);
    for (uint32_t i = 0; i < name_length; ++i)
        if (!token_char(line[i])) {
            bad = true;
            return;
        }
    const char *v = colon + 1;
    uint32_t vn = n - name_length - 1;
    while (vn > 0 && ows(*v)) {
        ++v;
        --vn;
    }
    if (was_long) {
        if (same(line, name_length, "authorization")) {
            has_authorization = long_authorization = true;
            return;
        }
        // Only a header that is not needed may run past the line buffer.
        static const char *const needed[] = {"sec-websocket-key",
                                             "sec-websocket-key1",
                                             "sec-websocket-key2",
                                             "sec-websocket-protocol",
                                             "upgrade",
                                             "connection",
                                             "origin",
                                             "host"};
        for (const char *name : needed)
            if (same(line, name_length, name)) bad = true;
        return;
    }
    header_line(line, name_length, v, vn);
}

// A method, one space, a target without spaces, one space, HTTP/x.y; an
// upgrade asks with GET over HTTP/1.1 or later.
void ws_request_t::request_line(uint32_t n) {
    uint32_t m = 0;
    while (m < n && token_char(line[m]))
        ++m;
    if (m == 0 || m == n || line[m] != ' ') return;
    method = m == 3 && memcmp(line, "GET", 3) == 0    ? method_get
             : m == 4 && memcmp(line, "HEAD", 4) == 0 ? method_head
                                                      : method_other;
    const char *t = line + m + 1;
    const char *sp = static_cast<const char *>(memchr(t, ' ', n - m - 1));
    if (sp == nullptr || sp == t) return;
    const char *version = sp + 1;
    const uint32_t vn = static_cast<uint32_t>(line + n - version);
    if (vn != 8 || memcmp(version, "HTTP/", 5) != 0 || version[6] != '.') return;
    const char major = version[5], minor = version[7];
    if (major < '1' || major > '9' || minor < '0' || minor > '9') return;
    http = major == '1';
    request_ok = method == method_get && (major > '1' || minor >= '1');
    target_length = static_cast<uint32_t>(sp - t);
    long_target = target_length >= sizeof target;
    if (long_target) target_length = 0;
    memcpy(target, t, target_length);
}

void ws_request_t::header_line(const char *name, uint32_t name_length, const char *v, uint32_t n) {
    // Trailing white space is no part of a value; a draft-76 key counts
    // every space of its line after the first character, so it keeps them.
    const uint32_t raw = n;
    while (n > 0 && ows(v[n - 1]))
        --n;
    auto once = [this](bool &seen) {
        if (seen) bad = true; // two values: which one would count?
        seen = true;
    };
    if (same(name, name_length, "sec-websocket-key")) {
        once(has_key);
        bool ok = n == 24 && v[22] == '=' && v[23] == '=';
        for (uint32_t i = 0; ok && i < 22; ++i)
            ok = base64_char(v[i]);
        if (!ok) {
            bad = true;
            return;
        }
        memcpy(key, v, 24);
        key[24] = 0;
    } else if (same(name, name_length, "sec-websocket-key1")) {
        once(has_key1);
        key1_ok = key_number(v, raw, number1);
    } else if (same(name, name_length, "sec-websocket-key2")) {
        once(has_key2);
        key2_ok = key_number(v, raw, number2);
    } else if (same(name, name_length, "sec-websocket-protocol")) {
        if (has_protocol) return; // the first header offers the first token
        has_protocol = true;
        uint32_t t = 0;
        while (t < n && v[t] != ',')
            ++t;
        while (t > 0 && ows(v[t - 1]))
            --t;
        // A token longer than any reply can carry is not echoed.
        if (t < sizeof protocol) {
            memcpy(protocol, v, t);
            protocol[t] = 0;
            protocol_length = t;
        }
    } else if (same(name, name_length, "upgrade")) {
        if (list_has(v, n, "websocket")) upgrade_ws = true;
    } else if (same(name, name_length, "connection")) {
        if (list_has(v, n, "upgrade")) connection_upgrade = true;
    } else if (same(name, name_length, "authorization")) {
        // A second value would leave it open which one counts: neither does.
        long_authorization = long_authorization || has_authorization || n >= auth_size;
        has_authorization = true;
        authorization_length = long_authorization ? 0 : n;
        memcpy(authorization, v, authorization_length);
    } else if (same(name, name_length, "origin") || same(name, name_length, "host")) {
        const bool is_origin = lower(name[0]) == 'o';
        once(is_origin ? has_origin : has_host);
        char *field = is_origin ? origin : host;
        if (n >= field_size) long_field = true;
        if (n >= (is_origin ? origin_size : field_size)) {
            if (is_origin) long_origin = true;
            return;
        }
        memcpy(field, v, n);
        field[n] = 0;
    }
}

uint32_t ws_request_t::version() const {
    if (state != ended || bad || !request_ok) return 0;
    if (has_key) return upgrade_ws && connection_upgrade ? 13 : 0;
    if (has_key1 && has_key2 && key1_ok && key2_ok && has_origin && has_host && !long_field)
        return 8;
    return 0;
}

http_line_t http_request_line(const uint8_t *data, uint32_t n) {
    // Methods are short upper-case words (every method a browser sends
    // without asking first is); a longer one is no request line.
    constexpr uint32_t method_max = 24;
    uint32_t i = 0;
    while (i < n && i < method_max && data[i] >= 'A' && data[i] <= 'Z')
        ++i;
    if (i == n) return http_line_prefix;
    if (i == 0 || data[i] != ' ') return http_line_not;
    const uint32_t target = ++i;
    while (i < n && data[i] > ' ' && data[i] != 0x7F)
        ++i;
    if (i == n) return http_line_prefix;
    if (i == target || data[i] != ' ') return http_line_not;
    static constexpr char version[] = "HTTP/1.";
    for (const char *v = version; *v != 0; ++v) {
        if (++i == n) return http_line_prefix;
        if (data[i] != static_cast<uint8_t>(*v)) return http_line_not;
    }
    if (++i == n) return http_line_prefix;
    if (data[i] < '0' || data[i] > '9') return http_line_not;
    if (++i == n) return http_line_prefix;
    if (data[i] == '\n') return http_line_whole;
    if (data[i] != '\r') return http_line_not;
    if (++i == n) return http_line_prefix;
    return data[i] == '\n' ? http_line_whole : http_line_not;
}
