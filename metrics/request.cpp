/*
 * Checks the metrics address and judges a request read so far. metrics_request() takes lines with
 * next_line(), checks the request line and then each header line, and returns request_incomplete
 * until the blank line arrives. The caller calls it again on the growing buffer, and head is set
 * from the method.
 */
#include "metrics/request.h"

#include <cstring>
#include <string_view>

bool metrics_address_parse(const char *text, size_t n, net_address_t &out) {
    const std::string_view s(text, n);
    // The last colon separates the port, so the colons inside a bracketed IPv6 host stay with it:
    // "[::1]:9100" gives "[::1]" and "9100".
    const size_t colon = s.rfind(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view port_text = s.substr(colon + 1);
    // At most five digits keeps port from overflowing; 99999 then fails the range check below.
    if (port_text.empty() || port_text.size() > 5) return false;
    uint32_t port = 0;
    for (char c : port_text) {
        if (c < '0' || c > '9') return false;
        port = port * 10 + uint32_t(c - '0');
    }
    if (port == 0 || port > 65535) return false;
    std::string_view host = s.substr(0, colon);
    const bool v6 = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (v6) host = host.substr(1, host.size() - 2);
    // 46 bytes hold the longest IPv6 text form, 45 characters, plus the terminator.
    char literal[46];
    if (host.empty() || host.size() >= sizeof literal) return false;
    memcpy(literal, host.data(), host.size());
    literal[host.size()] = 0;
    // An IPv6 address only in brackets, an IPv4 one only without.
    if (!net_parse_address(literal, out) || out.v6 != v6) return false;
    out.port = static_cast<uint16_t>(port);
    return true;
}

namespace {
// The c != 0 test is needed because strchr also finds the terminating zero.
bool token_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c != 0 && strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

bool all_of(std::string_view s, bool (*ok)(char)) {
    for (char c : s)
        if (!ok(c)) return false;
    return true;
}

bool visible(char c) {
    // Bytes 0x80 and up count as visible, because the compare is unsigned.
    return static_cast<unsigned char>(c) > 0x20 && c != 0x7f;
}

bool field_char(char c) {
    return c == '\t' || visible(c) || c == ' ';
}

// One line without its end; false when it has a stray CR.
bool next_line(std::string_view &rest, std::string_view &line, bool &ended) {
    const size_t lf = rest.find('\n');
    // Without an LF the line is left as it was and true comes back; the caller reads this as
    // incomplete.
    ended = lf != std::string_view::npos;
    if (!ended) return true;
    line = rest.substr(0, lf);
    rest.remove_prefix(lf + 1);
    // Both CR LF and a bare LF end a line; a CR anywhere else makes the line malformed.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line.find('\r') == std::string_view::npos;
}

// METHOD SP /TARGET SP HTTP/1.x
bool request_line(std::string_view line, std::string_view &method, std::string_view &target) {
    const size_t a = line.find(' ');
    if (a == std::string_view::npos) return false;
    const size_t b = line.find(' ', a + 1);
    if (b == std::string_view::npos) return false;
    method = line.substr(0, a);
    target = line.substr(a + 1, b - a - 1);
    const std::string_view version = line.substr(b + 1);
    // The target must start with '/', so absolute URLs are rejected, and only the exact versions
    // HTTP/1.1 and HTTP/1.0 pass.
    return !method.empty() && all_of(method, token_char) && !target.empty() && target[0] == '/' &&
           all_of(target, visible) && (version == "HTTP/1.1" || version == "HTTP/1.0");
}

bool header_line(std::string_view line) {
    const size_t colon = line.find(':');
    // The name must sit right against the colon: "Host : x" fails because a space is no token
    // character.
    if (colon == 0 || colon == std::string_view::npos) return false;
    return all_of(line.substr(0, colon), token_char) && all_of(line.substr(colon + 1), field_char);
}
} // namespace

request_verdict_t metrics_request(const char *data, size_t n, bool &head) {
    std::string_view rest(data, n), line, method, target;
    bool ended = false;
    if (!next_line(rest, line, ended)) return request_malformed;
    if (!ended) return request_incomplete;
    if (!request_line(line, method, target)) return request_malformed;
    head = method == "HEAD";
    for (;;) {
        if (!next_line(rest, line, ended)) return request_malformed;
        if (!ended) return request_incomplete;
        // The blank line ends the head, and anything after it is ignored.
        if (line.empty()) break;
        if (!header_line(line)) return request_malformed;
    }
    // The query is dropped, so "/metrics?x=1" still matches. Any other method or path, POST
    // /metrics for one, is request_not_found.
    const std::string_view path = target.substr(0, target.find('?'));
    return (method == "GET" || head) && path == "/metrics" ? request_metrics : request_not_found;
}
