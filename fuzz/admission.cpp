// What the admission rules parse from clients and operators: origins, CIDR
// blocks, query parameters and Authorization values, the fields an opening
// request keeps for them, the room a path or hello line names, the first
// bytes that tell an HTTP request, and the landing page's answers. Checked:
// every parse stays within its bounds, a parsed origin matches itself, a
// block holds its own base, a room is in its one spelling and comes back
// the same from its NATS subject, a hub's reply tag reads back as it was
// written, a request judged in two pieces is judged
// as in one and ends at 16 KiB, more bytes never turn a request line back
// into a prefix, and every answer is whole. Input: one selector byte, then
// the text (for a split request, one more byte: where it is cut).
#include <cstring>
#include <vector>

#include "access/address.h"
#include "access/origin.h"
#include "access/token.h"
#include "federation/wire.h"
#include "page/page.h"
#include "rooms/room.h"
#include "websocket/request.h"

namespace {
void check(bool ok) {
    if (!ok) __builtin_trap();
}

void check_room(const room_name_t &r) {
    check(r.length >= 1 && r.length <= room_name_max && r.text[0] == '/' && r.text[r.length] == 0);
    room_name_t again;
    check(room_from_path(r.text, r.length, again) && again.length == r.length &&
          memcmp(again.text, r.text, r.length) == 0);
    char subject[room_subject_capacity];
    room_name_t back;
    check(room_subject("relayhub", r, subject, sizeof subject) &&
          subject_room("relayhub", subject, back) && back.length == r.length &&
          memcmp(back.text, r.text, r.length) == 0);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 20000) return 0;
    const char *text = reinterpret_cast<const char *>(data + 1);
    const size_t n = size - 1;
    switch (data[0] % 7) {
    case 0: {
        origin_rule_t rule;
        if (origin_parse(text, n, rule) && !rule.wildcard) check(origin_matches(rule, text, n));
        static const origin_rule_t any = [] {
            origin_rule_t r;
            (void)origin_parse("https://*.example.org:8443", 26, r);
            return r;
        }();
        (void)origin_matches(any, text, n);
        break;
    }
    case 1: {
        net_block_t b;
        if (net_block_parse(text, n, b)) check(net_block_has(b, b.base));
        break;
    }
    case 2: {
        char value[token_t::max_size];
        const int got = query_parameter(text, n, "token", value, sizeof value);
        check(got <= static_cast<int>(sizeof value));
        const char *credential = nullptr;
        size_t length = 0;
        if (bearer_credential(text, n, credential, length))
            check(credential >= text && credential + length == text + n);
        break;
    }
    case 3: {
        ws_request_t r;
        (void)r.feed(data + 1, static_cast<uint32_t>(n));
        check(r.target_length < sizeof r.target && r.authorization_length < sizeof r.authorization);
        check(!r.long_target || r.target_length == 0);
        room_name_t room;
        if (room_from_target(r.target, r.target_length, room)) check_room(room);
        break;
    }
    case 5: { // a request whose first segment is cut short
        if (n < 1) break;
        const auto *request = data + 2;
        const uint32_t length = static_cast<uint32_t>(n - 1);
        const uint32_t cut = length == 0 ? 0 : data[1] % length;
        ws_request_t whole, split;
        const uint32_t used = whole.feed(request, length);
        uint32_t used_split = split.feed(request, cut);
        if (!split.done()) used_split += split.feed(request + cut, length - cut);
        check(used == used_split && whole.done() == split.done() &&
              whole.version() == split.version() && whole.too_long() == split.too_long() &&
              whole.method == split.method && whole.http == split.http &&
              whole.target_length == split.target_length &&
              memcmp(whole.target, split.target, whole.target_length) == 0);
        check(!whole.too_long() || used <= ws_request_t::max_size + 1);
        http_line_t before = http_line_prefix;
        for (uint32_t k = 1; k <= length && k <= 64; ++k) {
            const http_line_t now = http_request_line(request, k);
            check(before == http_line_prefix || now == before);
            before = now;
        }
        break;
    }
    case 6: { // the landing page's answer to a method and a target
        if (n < 1) break;
        const page_reply_t r = page_answer(page_method_t(data[1] % 3), text + 1,
                                           static_cast<uint32_t>(n - 1), data[1] & 4);
        check(r.head != nullptr && r.head_length > 0 && r.head[r.head_length - 1] == '\n' &&
              (r.body_length == 0 || r.body != nullptr));
        break;
    }
    default: { // a hello line's room word, or a message subject
        room_name_t room;
        if (room_from_path(text, n, room)) check_room(room);
        std::vector<char> subject(text, text + n);
        subject.push_back(0);
        if (subject_room("relayhub", subject.data(), room)) check_room(room);
        // ... or the reply tag of a message from another hub (any NATS
        // client may write one): what it reads writes back the same.
        uint64_t hub = 0, seq = 0;
        mark_t mark = mark_whole;
        uint32_t index = 0;
        if (tag_read(subject.data(), hub, seq, mark, index)) {
            char tag[tag_capacity];
            tag_write(tag, hub, seq, mark, index);
            uint64_t hub2 = 0, seq2 = 0;
            mark_t mark2 = mark_whole;
            uint32_t index2 = 0;
            check(mark <= mark_end && tag_read(tag, hub2, seq2, mark2, index2) && hub2 == hub &&
                  seq2 == seq && mark2 == mark && index2 == index);
        }
        break;
    }
    }
    return 0;
}
