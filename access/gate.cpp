/*
 * Turns the RELAYHUB_* admission settings into one process-wide gate_t, then answers each check
 * against it. gate_configure reads everything once at start; gate_enter and gate_leave keep a
 * per-key connection count in a fixed table under the mutex; gate_request judges a WebSocket
 * request's Origin and token. Every refusal goes through one counter per kind: a reporter thread
 * prints and resets the per-second counts, while totals stay for monitoring. gate_start_reports
 * follows gate_configure, and gate_stop comes after every slot has ended.
 */
#include "access/gate.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "access/origin.h"
#include "access/token.h"
#include "platform/console.h"
#include "platform/sync.h"

namespace {
// Bounds on what the environment may ask for.
constexpr size_t max_entries = 256;
// Upper bound for RELAYHUB_PER_ADDRESS and the number of entries in the held table.
constexpr uint32_t max_slots = 32;
// The reporter wakes this often to print and reset the per-second counts.
constexpr uint32_t report_ms = 1000;

// An entry with count 0 is free and its key means nothing; gate_enter reuses such entries.
struct slot_count_t {
    net_address_t key;
    uint32_t count = 0;
};

struct refusals_t {
    uint64_t count = 0; // since the last report
    uint64_t total = 0; // since start
    net_address_t latest;
};

// on: any rule is set; late: a rule that needs the WebSocket request (origins or token).
struct gate_t {
    bool on = false;
    bool late = false;
    bool tls_only = false;
    bool certificate = false;
    std::vector<net_block_t> allow, deny;
    uint32_t per_address = 0; // 0: no limit
    unsigned v6_bits = default_v6_bits;
    // Only decides whether print_rules shows the IPv6 prefix line; v6_bits itself is used either
    // way.
    bool v6_bits_set = false;
    std::vector<origin_rule_t> origins;
    token_t token;

    std::mutex mx; // guards held and refused
    slot_count_t held[max_slots];
    refusals_t refused[refusal_kinds];

    event_t ev_report; // destroyed to end the reporter
    thread_t reporter;
};

gate_t gate;

// Indexed by refusal_t, so the order must follow the enum; reasons below is indexed the same way.
const char *const labels[refusal_kinds] = {
    "denied",  "not_allowed", "per_address", "origin",        "token",         "certificate",
    "not_tls", "timeout",     "too_long",    "not_websocket", "tls_handshake", "room",
};

const char *const reasons[refusal_kinds] = {
    "denied address",
    "address not allowed",
    "per-address limit",
    "origin not allowed",
    "missing or wrong token",
    "no valid client certificate",
    "not TLS",
    "not admitted in time",
    "request over 16 KiB",
    "HTTP request that is not a WebSocket upgrade",
    "failed TLS handshake",
    "no such room",
};

// Shows the offending text through console_shown into a 65-byte buffer and returns false, so that
// parsers can return its result directly.
bool refuse_start(const char *name, const char *text, size_t n, const char *what) {
    char s[65];
    console_shown(text, n, s);
    print_w("!! %s: \"%s\" %s; not started\n", name, s, what);
    return false;
}

// An empty variable counts as unset.
const char *setting(const char *name) {
    const char *v = getenv(name);
    return v != nullptr && v[0] != 0 ? v : nullptr;
}

bool blank(char c) {
    return c == ' ' || c == '\t';
}

// Calls take(entry, length) for every comma-separated entry, trimmed; an
// empty entry or too many entries are malformed.
template <typename F> bool each_entry(const char *name, const char *list, F take) {
    size_t entries = 0;
    for (const char *p = list;;) {
        const char *end = strchr(p, ',');
        if (end == nullptr) end = p + strlen(p);
        const char *a = p, *b = end;
        while (a < b && blank(*a))
            ++a;
        while (b > a && blank(b[-1]))
            --b;
        if (a == b) return refuse_start(name, list, strlen(list), "has an empty entry");
        // The 257th entry fails before take is called on it.
        if (++entries > max_entries)
            return refuse_start(name, list, strlen(list), "has more than 256 entries");
        if (!take(a, static_cast<size_t>(b - a))) return false;
        // The last entry ends at the string's terminator rather than at a comma.
        if (*end == 0) return true;
        p = end + 1;
    }
}

bool read_blocks(const char *name, std::vector<net_block_t> &out) {
    const char *list = setting(name);
    // Unset leaves the list empty, which gate_enter reads as no rule.
    if (list == nullptr) return true;
    return each_entry(name, list, [&](const char *e, size_t n) {
        net_block_t b;
        if (!net_block_parse(e, n, b))
            return refuse_start(name, e, n, "is not an IPv4 or IPv6 address or CIDR block");
        out.push_back(b);
        return true;
    });
}

const char *plural(size_t n, const char *one, const char *many) {
    return n == 1 ? one : many;
}

bool read_rules(int (*load_client_ca)(const char *path)) {
    if (!read_blocks("RELAYHUB_ALLOW", gate.allow) || !read_blocks("RELAYHUB_DENY", gate.deny))
        return false;
    if (const char *v = setting("RELAYHUB_PER_ADDRESS")) {
        char *end = nullptr;
        errno = 0;
        const unsigned long n = strtoul(v, &end, 10);
        // strtoul would accept " 5", "+5" or "-1", so the first character must be a digit; *end
        // rejects trailing text such as "5x", and errno catches overflow.
        if (*end != 0 || errno != 0 || n < 1 || n > max_slots || v[0] < '0' || v[0] > '9')
            return refuse_start("RELAYHUB_PER_ADDRESS", v, strlen(v),
                                "is not a number from 1 to 32");
        gate.per_address = static_cast<uint32_t>(n);
    }
    if (const char *v = setting("RELAYHUB_IPV6_PREFIX")) {
        char *end = nullptr;
        errno = 0;
        const unsigned long n = strtoul(v, &end, 10);
        if (*end != 0 || errno != 0 || n < 1 || n > 128 || v[0] < '0' || v[0] > '9')
            return refuse_start("RELAYHUB_IPV6_PREFIX", v, strlen(v),
                                "is not a prefix length from 1 to 128");
        gate.v6_bits = static_cast<unsigned>(n);
        gate.v6_bits_set = true;
    }
    if (const char *list = setting("RELAYHUB_ORIGINS")) {
        // The lambda captures nothing and appends straight to gate.origins.
        const bool ok = each_entry("RELAYHUB_ORIGINS", list, [](const char *e, size_t n) {
            origin_rule_t o;
            if (!origin_parse(e, n, o))
                return refuse_start("RELAYHUB_ORIGINS", e, n,
                                    "is not an origin (scheme://host[:port], *.host or null)");
            gate.origins.push_back(o);
            return true;
        });
        if (!ok) return false;
    }
    if (const char *path = setting("RELAYHUB_TOKEN_FILE")) {
        const char *why = nullptr;
        // load returns 0, -1 when the file cannot be read (why set), or -2 when its contents are
        // not a valid token.
        const int r = gate.token.load(path, why);
        if (r == -1) {
            print_w("!! RELAYHUB_TOKEN_FILE: cannot read %s: %s; not started\n", path,
                    why != nullptr ? why : "?");
            return false;
        }
        if (r != 0) {
            print_w("!! RELAYHUB_TOKEN_FILE: the token in %s must be 16 to 256 visible ASCII "
                    "characters; not started\n",
                    path);
            return false;
        }
    }
    if (const char *path = setting("RELAYHUB_CLIENT_CA")) {
        // certificate is set only after the CA file loads, so a failed load leaves client
        // certificates off.
        if (load_client_ca(path) != 0) {
            print_w("!! RELAYHUB_CLIENT_CA: cannot load CA certificates from %s; not started\n",
                    path);
            return false;
        }
        gate.certificate = true;
    }
    if (const char *v = setting("RELAYHUB_TLS_ONLY")) {
        // Only the exact text "1" is accepted; "true" or "yes" stop the start.
        if (strcmp(v, "1") != 0) return refuse_start("RELAYHUB_TLS_ONLY", v, strlen(v), "is not 1");
        gate.tls_only = true;
    }
    return true;
}

void print_rules() {
    if (!gate.allow.empty())
        print_w(":: admit  allow list: %zu %s\n", gate.allow.size(),
                plural(gate.allow.size(), "entry", "entries"));
    if (!gate.deny.empty())
        print_w(":: admit  deny list: %zu %s\n", gate.deny.size(),
                plural(gate.deny.size(), "entry", "entries"));
    if (gate.per_address != 0)
        print_w(":: admit  at most %u %s per address\n", gate.per_address,
                plural(gate.per_address, "connection", "connections"));
    if (gate.per_address != 0 && gate.v6_bits_set)
        print_w(":: admit  IPv6 clients counted per /%u\n", gate.v6_bits);
    if (!gate.origins.empty())
        print_w(":: admit  WebSocket origins: %zu %s\n", gate.origins.size(),
                plural(gate.origins.size(), "entry", "entries"));
    // Prints the file's path, never the token.
    if (gate.token.loaded()) print_w(":: admit  token from %s\n", getenv("RELAYHUB_TOKEN_FILE"));
    if (gate.certificate)
        print_w(":: admit  client certificates from CAs in %s\n", getenv("RELAYHUB_CLIENT_CA"));
    if (gate.tls_only) print_w(":: admit  TLS and WSS clients only\n");
}

// Copies the counts and zeroes them under the lock, then prints outside it, so console output
// never holds up gate_enter or gate_refuse; totals are kept.
void report() {
    refusals_t now[refusal_kinds];
    {
        std::lock_guard hold(gate.mx);
        for (int i = 0; i < refusal_kinds; ++i) {
            now[i] = gate.refused[i];
            gate.refused[i].count = 0;
        }
    }
    for (int i = 0; i < refusal_kinds; ++i) {
        if (now[i].count == 0) continue;
        char address[64];
        net_address_text(now[i].latest, address, sizeof address);
        char limit[16] = "";
        // Appends the configured limit, e.g. "per-address limit 4".
        if (i == refused_per_address) snprintf(limit, sizeof limit, " %u", gate.per_address);
        print_w("!! refused %llu %s in 1 s: %s%s (latest %s)\n",
                static_cast<unsigned long long>(now[i].count),
                plural(now[i].count, "connection", "connections"), reasons[i], limit, address);
    }
}

uint32_t reporter(void *) {
    // Each one-second timeout prints a report; any other result, such as the one after gate_stop
    // destroys the event, ends the loop.
    while (gate.ev_report.wait_for(report_ms) == ETIMEDOUT)
        report();
    // One last report, so refusals since the previous tick are still printed.
    report();
    return 0;
}

bool on_list(const std::vector<net_block_t> &list, const net_address_t &a) {
    for (const net_block_t &b : list)
        if (net_block_has(b, a)) return true;
    return false;
}
} // namespace

int gate_configure(int (*load_client_ca)(const char *path)) {
    if (!read_rules(load_client_ca)) {
        // read_rules may have loaded the token before a later setting failed; it is wiped so
        // nothing outlives the refused start.
        gate.token.clear();
        return -1;
    }
    // on also covers the address rules, the limit, certificates and TLS-only, so gate_on() is
    // false only when no variable set a rule.
    gate.late = !gate.origins.empty() || gate.token.loaded();
    gate.on = gate.late || gate.certificate || gate.tls_only || !gate.allow.empty() ||
              !gate.deny.empty() || gate.per_address != 0;
    print_rules();
    return 0;
}

void gate_start_reports() {
    if (!gate.on) return;
    gate.ev_report.create(false);
    // If the thread cannot be created, the event is destroyed again and no report runs.
    if (gate.reporter.create(reporter, nullptr) != 0) gate.ev_report.destroy();
}

void gate_stop() {
    // Destroying the event first wakes the reporter, which prints its last counts before the wait
    // returns.
    gate.ev_report.destroy();
    gate.reporter.wait();
    gate.reporter.release();
    gate.token.clear();
    gate.on = gate.late = false;
}

bool gate_on() {
    return gate.on;
}
bool gate_checks_request() {
    return gate.late;
}
bool gate_wants_origin() {
    return !gate.origins.empty();
}
bool gate_tls_only() {
    return gate.tls_only;
}
bool gate_wants_token() {
    return gate.token.loaded();
}
bool gate_wants_certificate() {
    return gate.certificate;
}

// Under gate.mx.
static void count_refusal(refusal_t why, const net_address_t &a) {
    ++gate.refused[why].count;
    ++gate.refused[why].total;
    gate.refused[why].latest = a;
}

void gate_refuse(refusal_t why, const net_address_t &a) {
    std::lock_guard hold(gate.mx);
    count_refusal(why, a);
}

void gate_refusals(uint64_t (&out)[refusal_kinds]) {
    std::lock_guard hold(gate.mx);
    for (int i = 0; i < refusal_kinds; ++i)
        out[i] = gate.refused[i].total;
}

const char *gate_refusal_label(refusal_t why) {
    // An out-of-range value gets "unknown" instead of reading past the table.
    return why < refusal_kinds ? labels[why] : "unknown";
}

bool gate_enter(const net_address_t &a) {
    // The deny list is checked first, so an address on both lists is denied.
    if (on_list(gate.deny, a)) {
        gate_refuse(refused_denied, a);
        return false;
    }
    // An empty allow list admits every address that is not denied.
    if (!gate.allow.empty() && !on_list(gate.allow, a)) {
        gate_refuse(refused_not_allowed, a);
        return false;
    }
    if (gate.per_address == 0) return true;
    // The key is built before the lock is taken, keeping the locked section to the table scan.
    const net_address_t key = net_address_key(a, gate.v6_bits);
    std::lock_guard hold(gate.mx);
    slot_count_t *free = nullptr;
    // With per_address 2, two clients from the same IPv6 /64 (default prefix) share an entry at
    // count 2, and a third is refused and counted.
    for (slot_count_t &h : gate.held) {
        if (h.count != 0 && h.key == key) {
            if (h.count >= gate.per_address) {
                count_refusal(refused_per_address, a);
                return false;
            }
            ++h.count;
            return true;
        }
        // The first free entry is remembered, but the scan goes on, since an entry already holding
        // this key may come later.
        if (h.count == 0 && free == nullptr) free = &h;
    }
    // Each admitted connection holds a slot, so there is always a free entry.
    if (free == nullptr) return false;
    free->key = key;
    free->count = 1;
    return true;
}

void gate_leave(const net_address_t &a) {
    if (gate.per_address == 0) return;
    // The key is rebuilt with the same v6_bits as in gate_enter, so the caller must pass the
    // address it entered with.
    const net_address_t key = net_address_key(a, gate.v6_bits);
    std::lock_guard hold(gate.mx);
    for (slot_count_t &h : gate.held)
        if (h.count != 0 && h.key == key) {
            // Reaching 0 frees the entry for another key.
            --h.count;
            return;
        }
}

int gate_request(const net_address_t &a, const char *origin, size_t origin_length,
                 const char *authorization, size_t authorization_length, const char *target,
                 size_t target_length) {
    // A request without an Origin header skips this check; only a present but unlisted Origin is
    // refused.
    if (!gate.origins.empty() && origin != nullptr) {
        bool listed = false;
        for (const origin_rule_t &o : gate.origins)
            listed = listed || origin_matches(o, origin, origin_length);
        if (!listed) {
            gate_refuse(refused_origin, a);
            return 403;
        }
    }
    if (!gate.token.loaded()) return 0;
    const char *credential = nullptr;
    size_t length = 0;
    // The Authorization header is tried first; if it gives no matching Bearer credential, a
    // "token" query parameter may still admit the request.
    bool ok = authorization != nullptr &&
              bearer_credential(authorization, authorization_length, credential, length) &&
              gate.token.equals(credential, length);
    if (!ok) {
        // Sized to the longest token, so query_parameter returns -1 for a longer value and it
        // cannot match.
        char value[token_t::max_size];
        const int n = query_parameter(target, target_length, "token", value, sizeof value);
        ok = n > 0 && gate.token.equals(value, static_cast<size_t>(n));
        // The decoded candidate is wiped whether it matched or not.
        wipe(value, sizeof value);
    }
    if (!ok) gate_refuse(refused_token, a);
    // 401 for a token refusal, while an origin refusal above returns 403.
    return ok ? 0 : 401;
}

bool gate_token_matches(const char *line, size_t n) {
    return gate.token.equals(line, n);
}
