// The landing page (RELAYHUB_PAGE=1): the demo chat page, built into the
// binary, for a browser's plain GET or HEAD; a health answer for load
// balancers; and the refusal of every other plain HTTP request. Pure
// text; the caller sends the reply and closes the connection.
#pragma once
#include <cstdint>

enum page_method_t : uint8_t { page_get, page_head, page_other };

// A reply: its head, then body_length bytes of body (none for HEAD). Both
// point into static storage, valid for the whole run.
struct page_reply_t {
    const char *head = nullptr;
    uint32_t head_length = 0;
    const uint8_t *body = nullptr;
    uint32_t body_length = 0;
};

// The reply to a request for `target` (its path and query, n bytes): the
// page for "/" and, with rooms on, for any path that names a room; "ok" for
// "/healthz"; 404 for any other path and 405 for any other method. Any
// thread.
page_reply_t page_answer(page_method_t method, const char *target, uint32_t n, bool rooms);
