/*
 * Checks page_answer, which takes a method, a request target with its byte length and a flag for
 * whether room paths are served, and returns a reply whose head (status line and headers) and body
 * are inspected separately. The status helper reduces a head to its status line for comparison.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "page/page.h"

namespace {
// Takes the head up to its first CRLF, which is the status line; if the head had no CRLF, the
// whole head would be returned.
std::string status(const page_reply_t &r) {
    const std::string head(r.head, r.head_length);
    return head.substr(0, head.find("\r\n"));
}
} // namespace

// The query part is not considered. "/" and "/healthz" get 200 whatever the rooms flag is, and any
// other path gets 200 only when rooms is true. "/a//b" gets 404 even then, as do "" and "*".
// page_other gets 405. Every head, error or not, must carry Connection: close and end in the blank
// line.
TEST(Page, AnswersByMethodAndPath) {
    struct Case {
        page_method_t method;
        const char *target;
        bool rooms;
        const char *status;
    } cases[] = {
        {page_get, "/", false, "HTTP/1.1 200 OK"},
        {page_get, "/?token=abc", false, "HTTP/1.1 200 OK"},
        {page_head, "/", false, "HTTP/1.1 200 OK"},
        {page_get, "/healthz", false, "HTTP/1.1 200 OK"},
        {page_get, "/healthz?x", true, "HTTP/1.1 200 OK"},
        {page_get, "/lobby", false, "HTTP/1.1 404 Not Found"},
        {page_get, "/lobby", true, "HTTP/1.1 200 OK"},
        {page_get, "/lobby/?token=abc", true, "HTTP/1.1 200 OK"},
        {page_get, "/a//b", true, "HTTP/1.1 404 Not Found"},
        {page_get, "", false, "HTTP/1.1 404 Not Found"},
        {page_get, "*", false, "HTTP/1.1 404 Not Found"},
        {page_other, "/", false, "HTTP/1.1 405 Method Not Allowed"},
    };
    for (const Case &c : cases) {
        const page_reply_t r =
            page_answer(c.method, c.target, static_cast<uint32_t>(strlen(c.target)), c.rooms);
        EXPECT_EQ(status(r), c.status) << c.target;
        const std::string head(r.head, r.head_length);
        EXPECT_NE(head.find("\r\nConnection: close\r\n"), std::string::npos) << c.target;
        EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n") << c.target;
    }
}

TEST(Page, TheBodyIsTheChatPageAndHeadSendsNone) {
    // The length 1 covers "/" exactly; later calls pass 8 for "/healthz".
    const page_reply_t get = page_answer(page_get, "/", 1, false);
    const std::string head(get.head, get.head_length);
    EXPECT_NE(head.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
    EXPECT_NE(head.find("Content-Length: " + std::to_string(get.body_length) + "\r\n"),
              std::string::npos);
    const std::string body(reinterpret_cast<const char *>(get.body), get.body_length);
    EXPECT_EQ(body.rfind("<!DOCTYPE html>", 0), 0u);
    EXPECT_NE(body.find("relayhub chat"), std::string::npos);
    // HEAD must produce a head that is byte for byte the GET head, including the GET body's
    // Content-Length, but with a body length of zero.
    const page_reply_t head_only = page_answer(page_head, "/", 1, false);
    EXPECT_EQ(std::string(head_only.head, head_only.head_length), head);
    EXPECT_EQ(head_only.body_length, 0u);
    const page_reply_t healthy = page_answer(page_get, "/healthz", 8, false);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(healthy.body), healthy.body_length),
              "ok\n");
}
