// What the admission rules parse from clients and operators: origins, CIDR
// blocks, query parameters and Authorization values, and the fields an
// opening request keeps for them. Checked: every parse stays within its
// bounds, a parsed origin matches itself, and a block holds its own base.
// Input: one selector byte, then the text.
#include <cstring>
#include <vector>

#include "access/address.h"
#include "access/origin.h"
#include "access/token.h"
#include "websocket/request.h"

namespace {
void check(bool ok) {
    if (!ok) __builtin_trap();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 20000) return 0;
    const char *text = reinterpret_cast<const char *>(data + 1);
    const size_t n = size - 1;
    switch (data[0] % 4) {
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
    default: {
        ws_request_t r;
        (void)r.feed(data + 1, static_cast<uint32_t>(n));
        check(r.target_length < sizeof r.target && r.authorization_length < sizeof r.authorization);
        check(!r.long_target || r.target_length == 0);
        break;
    }
    }
    return 0;
}
