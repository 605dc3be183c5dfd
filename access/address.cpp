#include "access/address.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>

namespace {
constexpr uint8_t v4_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

void mask(net_address_t &a, unsigned bits) {
    for (unsigned i = 0; i < 16; ++i) {
        const unsigned keep = bits >= 8 * (i + 1) ? 8 : bits > 8 * i ? bits - 8 * i : 0;
        a.b[i] &= static_cast<uint8_t>(keep == 8 ? 0xff : (0xff00 >> keep) & 0xff);
    }
}
} // namespace

bool net_address_from(const sockaddr *sa, net_address_t &out) {
    out = {};
    if (sa->sa_family == AF_INET) {
        memcpy(out.b, v4_prefix, sizeof v4_prefix);
        memcpy(out.b + 12, &reinterpret_cast<const sockaddr_in *>(sa)->sin_addr, 4);
        return true;
    }
    if (sa->sa_family == AF_INET6) {
        memcpy(out.b, &reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr, 16);
        return true;
    }
    return false;
}

bool net_is_v4(const net_address_t &a) {
    return memcmp(a.b, v4_prefix, sizeof v4_prefix) == 0;
}

void net_address_text(const net_address_t &a, char *buf, size_t size) {
    if (size == 0) return;
    char text[INET6_ADDRSTRLEN] = "?";
    if (net_is_v4(a)) {
        (void)inet_ntop(AF_INET, a.b + 12, text, sizeof text);
        snprintf(buf, size, "%s", text);
    } else {
        (void)inet_ntop(AF_INET6, a.b, text, sizeof text);
        snprintf(buf, size, "[%s]", text);
    }
}

net_address_t net_address_key(const net_address_t &a, unsigned v6_bits) {
    net_address_t k = a;
    if (!net_is_v4(a)) mask(k, v6_bits);
    return k;
}

bool net_block_parse(const char *text, size_t n, net_block_t &out) {
    char buf[INET6_ADDRSTRLEN + 8];
    if (n == 0 || n >= sizeof buf) return false;
    memcpy(buf, text, n);
    buf[n] = 0;
    char *slash = strchr(buf, '/');
    unsigned bits = 128;
    if (slash != nullptr) {
        *slash = 0;
        const char *p = slash + 1;
        if (*p == 0 || strlen(p) > 3) return false;
        bits = 0;
        for (; *p != 0; ++p) {
            if (*p < '0' || *p > '9') return false;
            bits = bits * 10 + static_cast<unsigned>(*p - '0');
        }
    }
    out = {};
    uint8_t v4[4];
    if (inet_pton(AF_INET, buf, v4) == 1) {
        if (slash == nullptr) bits = 32;
        if (bits > 32) return false;
        memcpy(out.base.b, v4_prefix, sizeof v4_prefix);
        memcpy(out.base.b + 12, v4, 4);
        bits += 96;
    } else if (inet_pton(AF_INET6, buf, out.base.b) != 1 || bits > 128) {
        return false;
    }
    out.bits = static_cast<uint8_t>(bits);
    mask(out.base, bits);
    return true;
}

bool net_block_has(const net_block_t &b, const net_address_t &a) {
    net_address_t m = a;
    mask(m, b.bits);
    return m == b.base;
}
