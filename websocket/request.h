// An opening request read as it streams in. The request line and every
// header line are checked one line at a time; only the values the handshakes
// need are kept, every other line is skipped as it passes. So a request is
// judged whole however the reads split it and whatever the buffer size.
#pragma once
#include <cstdint>

struct ws_request_t {
    // A longer request is refused at once: feed ends it at the byte past
    // this size (too_long then tells).
    static constexpr uint32_t max_size = 16384;
    // The longest header line whose value is kept; a longer line of a
    // header the handshakes need refuses the request.
    static constexpr uint32_t line_size = 4096;
    // Origin and host of a draft-76 request: at most 127 bytes each.
    static constexpr uint32_t field_size = 128;
    // An Origin kept for the admission rules: at most 255 bytes.
    static constexpr uint32_t origin_size = 256;
    // An Authorization value and a request target kept for the admission
    // rules: at most this long.
    static constexpr uint32_t auth_size = 1024;
    static constexpr uint32_t target_size = 2048;

    // Takes bytes of the request from data; returns how many belong to it
    // (fewer than n only once the request has ended: the rest follows it).
    uint32_t feed(const uint8_t *data, uint32_t n);
    // The request has ended: its blank line, and for draft-76 its 8 bytes.
    bool done() const { return state == ended; }
    // Ended and acceptable: 13 (current protocol), 8 (draft-76), else 0.
    uint32_t version() const;
    // Ended at max_size, before its blank line.
    bool too_long() const { return over; }

    // The request line, whatever the request asked for: its method (GET,
    // HEAD or another), and whether it was a well-formed HTTP/1.x line
    // (then target holds its target as below, unless the line was too long
    // to keep).
    enum method_t : uint8_t { method_get, method_head, method_other };
    method_t method = method_other;
    bool http = false;

    // Kept values (valid once done() and version() says which apply).
    char key[25] = {};        // the current protocol's key, base64 of 16 bytes
    char protocol[2048] = {}; // first subprotocol offered, or empty
    uint32_t protocol_length = 0;
    uint32_t number1 = 0, number2 = 0; // draft-76 key numbers, divided by their spaces
    char origin[origin_size] = {};
    char host[field_size] = {};
    // For the admission rules, whatever the version: whether an Origin came
    // (origin then holds it, unless it was longer than its field), the
    // Authorization value and the request target, each cut at its size
    // (the *_long flags tell).
    bool has_origin = false, long_origin = false;
    char authorization[auth_size] = {};
    uint32_t authorization_length = 0;
    bool has_authorization = false, long_authorization = false;
    char target[target_size] = {};
    uint32_t target_length = 0;
    bool long_target = false;
    uint8_t body[8] = {}; // the 8 bytes behind a draft-76 request

  private:
    void end_line();
    void request_line(uint32_t n);
    void header_line(const char *name, uint32_t name_length, const char *value, uint32_t length);

    enum state_t : uint8_t { head, tail, ended } state = head;
    bool bad = false;        // refused, whatever follows
    bool over = false;       // longer than max_size
    bool first = true;       // the next line is the request line
    bool request_ok = false; // the request line asked for an upgrade
    bool after_cr = false;   // the last byte was a CR
    bool long_line = false;  // the current line outgrew `line`
    uint32_t size = 0;       // bytes of the request so far
    uint32_t line_length = 0;
    uint32_t body_length = 0;
    // Which headers were seen, and what they said.
    bool has_key = false, has_key1 = false, has_key2 = false;
    bool key1_ok = false, key2_ok = false;
    bool has_host = false, has_protocol = false;
    bool long_field = false; // an origin or host longer than a draft-76 field
    bool upgrade_ws = false, connection_upgrade = false;
    char line[line_size];
};

// How the first bytes of a connection stand to an HTTP/1.x request line:
// "METHOD SP target SP HTTP/1.x" and its line end, the method in capitals. Browsers open every
// plain HTTP request with one; a stream client that only looks like one so
// far is a prefix until the bytes tell otherwise.
enum http_line_t : uint8_t { http_line_not, http_line_prefix, http_line_whole };
http_line_t http_request_line(const uint8_t *data, uint32_t n);
