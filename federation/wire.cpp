/*
 * Checks and translates the strings the federation puts on the wire or the console. Server URL
 * lists are split and checked, credentials are masked for printing, and subjects are checked and
 * mapped to and from room names. Each message's reply subject carries a tag with the publishing
 * hub, its sequence number and the piece mark. origins_t::accept takes the hub and sequence read
 * from such a tag and tells whether the message is a duplicate and how many earlier ones are now
 * counted as lost; the origins table is the only state here, updated one message at a time.
 */
#include "federation/wire.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "platform/os.h"

static bool starts_with(const char *s, size_t n, const char *prefix) {
    size_t k = strlen(prefix);
    return n >= k && strncasecmp(s, prefix, k) == 0;
}

// Length of the scheme with its "://", 0 when there is none.
static size_t scheme_length(const char *url, size_t n) {
    for (const char *p : {"nats://", "tls://"})
        if (starts_with(url, n, p)) return strlen(p);
    return 0;
}

bool url_valid(const char *url, size_t n) {
    const size_t s = scheme_length(url, n);
    if (s == 0 && memchr(url, '/', n) != nullptr) return false; // another scheme or a path
    const char *p = url + s, *end = url + n;
    for (const char *q = p; q < end; ++q)
        if (*q <= ' ' || *q == 0x7f) return false;
    // The last '@' ends the user information, so a password may itself hold '@'.
    const char *at = os_last_of(p, '@', size_t(end - p));
    const char *host = at != nullptr ? at + 1 : p;
    if (host == end || *host == ':') return false;
    const char *host_end = end;
    // The brackets stay part of the host; "[]" is refused, and after ']' only the end or a port
    // may follow.
    if (*host == '[') { // an IPv6 literal
        host_end = static_cast<const char *>(memchr(host, ']', size_t(end - host)));
        if (host_end == nullptr || host_end == host + 1) return false;
        ++host_end;
        if (host_end != end && *host_end != ':') return false;
    } else {
        const char *colon = static_cast<const char *>(memchr(host, ':', size_t(end - host)));
        if (colon != nullptr) host_end = colon;
    }
    if (memchr(host, '/', size_t(host_end - host)) != nullptr) return false;
    if (host_end == end) return true;
    const char *port = host_end + 1;
    // More than five digits are refused before the value is summed, so it cannot overflow; the
    // range check then excludes 0 and anything above 65535.
    if (port == end || end - port > 5) return false;
    unsigned value = 0;
    for (const char *q = port; q < end; ++q) {
        if (*q < '0' || *q > '9') return false;
        value = value * 10 + unsigned(*q - '0');
    }
    return value >= 1 && value <= 65535;
}

static bool blank(char c) {
    return c == ' ' || c == '\t';
}

static const char *entry_end(const char *p) {
    const char *end = strchr(p, ',');
    return end != nullptr ? end : p + strlen(p);
}

bool server_list_next(const char *&p, const char *&url, size_t &length) {
    while (*p != 0) {
        const char *start = p, *end = entry_end(p);
        if (memchr(start, '@', size_t(end - start)) == nullptr) {
            // The ',' belongs to the user information when an '@' follows
            // before the next URL that names its scheme.
            const char *at = strchr(end, '@');
            for (const char *q = end; at != nullptr && *q == ',' && q < at; q = entry_end(q + 1)) {
                const char *next = q + 1;
                while (blank(*next))
                    ++next;
                // A following entry that names its scheme starts a new URL, so an '@' beyond it is
                // not this entry's.
                if (scheme_length(next, strlen(next)) != 0) at = nullptr;
            }
            if (at != nullptr) end = entry_end(at);
        }
        p = *end == ',' ? end + 1 : end;
        while (blank(*start) && start < end)
            ++start;
        while (end > start && blank(end[-1]))
            --end;
        if (end > start) {
            url = start;
            length = size_t(end - start);
            return true;
        }
    }
    return false;
}

void url_mask(const char *url, size_t n, char *out, size_t capacity) {
    if (capacity == 0) return;
    const size_t s = scheme_length(url, n);
    const char *p = url + s, *end = url + n;
    const char *at = os_last_of(p, '@', size_t(end - p));
    if (at == nullptr) {
        snprintf(out, capacity, "%.*s", int(n), url);
        return;
    }
    // Only a ':' before the '@' separates user from password; a port's colon lies after it.
    const char *colon = static_cast<const char *>(memchr(p, ':', size_t(at - p)));
    if (colon != nullptr) // user and password: the user stays
        snprintf(out, capacity, "%.*s:***%.*s", int(colon - url), url, int(end - at), at);
    else // a token alone
        snprintf(out, capacity, "%.*s***%.*s", int(s), url, int(end - at), at);
}

// A subject is one or more '.'-separated tokens, none empty, with no space, control character or
// wildcard '*' or '>', so "a..b", ".a" and "a." are refused.
bool subject_valid(const char *subject) {
    if (subject == nullptr || *subject == 0) return false;
    bool token_empty = true;
    for (const char *p = subject; *p != 0; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c == '.') {
            if (token_empty) return false;
            token_empty = true;
            continue;
        }
        if (c <= ' ' || c == 0x7f || c == '*' || c == '>') return false;
        token_empty = false;
    }
    return !token_empty;
}

// Indexed by the mark's value, so its order must follow mark_t; tag_read maps the same letters
// back to the same marks.
static const char mark_letters[] = {0, 't', 'b', 'm', 'e'};

// Writes "_RH.", the hub as 16 hex digits, '.', the decimal seq, then ".t" or ".b" for a first
// piece and ".m" or ".e" with the index for later ones: hub 0x1f, seq 7 and a middle piece of
// index 3 give "_RH.000000000000001f.7.m3".
void tag_write(char *out, uint64_t hub, uint64_t seq, mark_t mark, uint32_t index) {
    const auto h = static_cast<unsigned long long>(hub);
    const auto n = static_cast<unsigned long long>(seq);
    if (mark == mark_whole)
        snprintf(out, tag_capacity, "_RH.%016llx.%llu", h, n);
    else if (mark == mark_first_text || mark == mark_first_binary)
        snprintf(out, tag_capacity, "_RH.%016llx.%llu.%c", h, n, mark_letters[mark]);
    else
        snprintf(out, tag_capacity, "_RH.%016llx.%llu.%c%u", h, n, mark_letters[mark], index);
}

// Reads a decimal number that fits `limit` from p on, up to the end or a
// '.'; p is moved behind it. false without a digit or past the limit.
static bool read_number(const char *&p, uint64_t limit, uint64_t &value) {
    const char *start = p;
    value = 0;
    for (; *p != 0 && *p != '.'; ++p) {
        if (*p < '0' || *p > '9') return false;
        const uint64_t d = uint64_t(*p - '0');
        // Checked before multiplying: with limit UINT32_MAX, "4294967295" is read and "4294967296"
        // is refused.
        if (value > (limit - d) / 10) return false;
        value = value * 10 + d;
    }
    return p != start;
}

// Accepts exactly what tag_write produces: the hub must be 16 lowercase hex digits, a first-piece
// letter must end the tag, and a middle or end piece needs an index that fits 32 bits with nothing
// after it.
bool tag_read(const char *reply, uint64_t &hub, uint64_t &seq, mark_t &mark, uint32_t &index) {
    if (reply == nullptr || strncmp(reply, "_RH.", 4) != 0) return false;
    const char *p = reply + 4;
    hub = 0;
    for (int i = 0; i < 16; ++i, ++p) {
        const char c = *p;
        unsigned d;
        if (c >= '0' && c <= '9')
            d = unsigned(c - '0');
        else if (c >= 'a' && c <= 'f')
            d = unsigned(c - 'a' + 10);
        else
            return false;
        hub = hub << 4 | d;
    }
    if (*p++ != '.' || !read_number(p, UINT64_MAX, seq)) return false;
    mark = mark_whole;
    index = 0;
    if (*p == 0) return true;
    // read_number stopped at the '.' that leads the mark letter.
    const char letter = p[1];
    p += 2;
    if (letter == 't' || letter == 'b') {
        mark = letter == 't' ? mark_first_text : mark_first_binary;
        return *p == 0;
    }
    if (letter != 'm' && letter != 'e') return false;
    mark = letter == 'm' ? mark_middle : mark_end;
    uint64_t n = 0;
    if (!read_number(p, UINT32_MAX, n) || *p != 0) return false;
    index = static_cast<uint32_t>(n);
    return true;
}

// Each call advances clock and finds the hub's entry, or else takes a free one (seen 0) or the one
// heard from least recently. A number within `behind` of the last is a duplicate or a late
// arrival, one far outside the window restarts the stream, and a further one moves the window.
origins_t::verdict_t origins_t::accept(uint64_t hub, uint64_t seq) {
    ++clock;
    entry_t *oldest = &entries[0], *e = nullptr;
    for (entry_t &x : entries) {
        if (x.seen != 0 && x.hub == hub) {
            e = &x;
            break;
        }
        if (x.seen < oldest->seen) oldest = &x;
    }
    // A new hub takes a free entry, or that of the hub heard from least recently.
    if (e == nullptr) e = oldest;
    const bool known = e->seen != 0 && e->hub == hub;
    e->seen = clock;
    // Bit k of seen_bits is set once number last - k has been seen.
    if (known && seq <= e->last && e->last - seq < behind) {
        const uint64_t bit = uint64_t(1) << (e->last - seq);
        if ((e->seen_bits & bit) != 0) return {false, 0}; // a duplicate
        e->seen_bits |= bit;
        // Late, or the hub's own number after a forged one: no longer missing.
        if (e->last - seq <= e->gap && e->pending != 0) --e->pending;
        return {true, 0};
    }
    // An unknown hub, a number older than the window, or a jump past `ahead` starts the stream
    // afresh at seq with nothing counted missing.
    if (!known || seq <= e->last || seq - e->last > ahead) {
        *e = entry_t{hub, seq, 1, 0, 0, true, clock};
        return {true, 0};
    }
    // A further number: the gap before it was real.
    const uint64_t step = seq - e->last;
    const uint64_t missing = e->pending;
    e->gap = e->fresh ? 0 : step - 1;
    e->pending = e->gap;
    e->fresh = false;
    e->seen_bits = step < 64 ? e->seen_bits << step | 1 : 1;
    e->last = seq;
    return {true, missing};
}

// Appends the room path to the subject, each '/' opening a token and each '.' written as "%2E":
// room "/a/b.c" on "relayhub" gives "relayhub.a.b%2Ec". A room of length 0 or 1 adds nothing;
// false when the result with its terminator would not fit capacity.
bool room_subject(const char *subject, const room_name_t &room, char *out, size_t capacity) {
    size_t at = strlen(subject);
    if (at >= capacity) return false;
    memcpy(out, subject, at);
    // The default room has no tokens; every '/' of another opens one.
    for (uint32_t i = room.length > 1 ? 0 : room.length; i < room.length; ++i) {
        const char c = room.text[i];
        const char *piece = c == '/' ? "." : c == '.' ? "%2E" : nullptr;
        const size_t k = piece != nullptr ? strlen(piece) : 1;
        if (at + k >= capacity) return false;
        if (piece != nullptr)
            memcpy(out + at, piece, k);
        else
            out[at] = c;
        at += k;
    }
    out[at] = 0;
    return true;
}

// The subject alone gives an empty-initialised room; otherwise each further '.' becomes '/' and
// "%2E" becomes '.', while any other '%', a lowercase "%2e", or a path longer than room_name_max
// is refused. A mere prefix match such as "relayhubx" fails on the '.' check.
bool subject_room(const char *subject, const char *message_subject, room_name_t &room) {
    const size_t k = strlen(subject);
    if (strncmp(message_subject, subject, k) != 0) return false;
    const char *p = message_subject + k;
    if (*p == 0) {
        room = room_name_t{};
        return true;
    }
    if (*p != '.') return false;
    char path[room_name_max + 1];
    size_t n = 0;
    for (; *p != 0; ++p) {
        char c = *p;
        if (c == '.') {
            c = '/';
        } else if (c == '%') {
            if (p[1] != '2' || p[2] != 'E') return false;
            c = '.';
            p += 2;
        }
        if (n == room_name_max) return false;
        path[n++] = c;
    }
    // Only the one spelling maps back: "<subject>.a." would read as "/a/".
    if (path[n - 1] == '/') return false;
    return room_from_path(path, n, room);
}
