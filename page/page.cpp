/*
 * Builds the reply to a plain HTTP request from fixed static texts: 405 for any method but GET and
 * HEAD, "ok" for /healthz, the embedded page for "/" or, with rooms on, a path that room_from_path
 * accepts, and 404 otherwise. Only the bytes before the first '?' are matched, so a query never
 * changes the answer. The page's head is formatted once, on first use, with the embedded size as
 * its Content-Length. A HEAD reply keeps the head and drops the body.
 */
#include "page/page.h"

#include <cstdio>
#include <cstring>

#include "rooms/room.h"

// examples/chat.html, embedded at build time (embed.cmake).
extern const unsigned char page_html[];
extern const unsigned int page_html_size;

namespace {
// The page carries the token a user may have put into its address: no
// other site learns the address from it, and no browser guesses its type.
#define PAGE_HEADERS                                                                               \
    "Cache-Control: no-store\r\nReferrer-Policy: no-referrer\r\n"                                  \
    "X-Content-Type-Options: nosniff\r\nConnection: close\r\n"

// Content-Length 3 is the length of healthy_body ("ok\n" without its terminating zero).
constexpr char healthy_head[] = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                                "Content-Length: 3\r\n" PAGE_HEADERS "\r\n";
constexpr char healthy_body[] = "ok\n";
constexpr char not_found[] = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n" PAGE_HEADERS "\r\n";
constexpr char not_allowed[] = "HTTP/1.1 405 Method Not Allowed\r\nAllow: GET, HEAD\r\n"
                               "Content-Length: 0\r\n" PAGE_HEADERS "\r\n";

// The page's head, with its length, made once.
struct page_head_t {
    // Sized for the fixed header lines plus the decimal page size; a head that would not fit
    // leaves length at 0.
    char text[256] = {};
    uint32_t length = 0;
    page_head_t() {
        const int n = snprintf(text, sizeof text,
                               "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
                               "Content-Length: %u\r\n" PAGE_HEADERS "\r\n",
                               page_html_size);
        // snprintf returns the length it needed, so a negative result or one of 256 or more means
        // the text failed or was cut, and length stays 0.
        length = n > 0 && static_cast<size_t>(n) < sizeof text ? static_cast<uint32_t>(n) : 0;
    }
};

// A head-only reply with no body; callers pass sizeof minus one so the terminating zero is never
// sent.
page_reply_t fixed(const char *head, size_t n) {
    return {head, static_cast<uint32_t>(n), nullptr, 0};
}
} // namespace

page_reply_t page_answer(page_method_t method, const char *target, uint32_t n, bool rooms) {
    if (method == page_other) return fixed(not_allowed, sizeof not_allowed - 1);
    const char *query = static_cast<const char *>(memchr(target, '?', n));
    // path is the count before the '?', or all n bytes without one; for "/healthz?x=1" (n = 12)
    // the '?' is at 8, so path is 8 and the health check matches.
    const uint32_t path = query != nullptr ? static_cast<uint32_t>(query - target) : n;
    page_reply_t r;
    room_name_t room;
    if (path == 8 && memcmp(target, "/healthz", 8) == 0) {
        r = fixed(healthy_head, sizeof healthy_head - 1);
        r.body = reinterpret_cast<const uint8_t *>(healthy_body);
        r.body_length = sizeof healthy_body - 1;
    } else if ((path == 1 && target[0] == '/') || (rooms && room_from_path(target, path, room))) {
        // A function-local static is initialised once, on the first call that reaches it, and that
        // initialisation is thread-safe, so concurrent callers share one head.
        static const page_head_t head;
        r = {head.text, head.length, page_html, page_html_size};
    } else {
        // Returned at once: the 404 has no body for the HEAD step to drop.
        return fixed(not_found, sizeof not_found - 1);
    }
    // The head still advertises the full Content-Length, as a HEAD answer does; only the body's
    // length is cleared.
    if (method == page_head) r.body_length = 0;
    return r;
}
