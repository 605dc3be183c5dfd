/*
 * Puts IPv4 and IPv6 addresses in one 128-bit form and works on its raw bytes. It builds
 * per-client keys by masking, parses CIDR text into blocks, and tests membership by masking a copy
 * of the address to the block's length and comparing bytes.
 */
#include "access/address.h"

#include <cstdio>
#include <cstring>

namespace {
constexpr uint8_t v4_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

void mask(net_address_t &a, unsigned bits) {
    for (unsigned i = 0; i < 16; ++i) {
        // Bytes wholly inside the prefix keep 8 bits, the byte it ends in keeps the remainder,
        // later bytes keep 0; e.g. bits 20 gives byte 2 a mask of (0xff00 >> 4) & 0xff = 0xf0.
        const unsigned keep = bits >= 8 * (i + 1) ? 8 : bits > 8 * i ? bits - 8 * i : 0;
        a.b[i] &= static_cast<uint8_t>(keep == 8 ? 0xff : (0xff00 >> keep) & 0xff);
    }
}
} // namespace

bool net_is_v4(const net_address_t &a) {
    return memcmp(a.b, v4_prefix, sizeof v4_prefix) == 0;
}

void net_address_text(const net_address_t &a, char *buf, size_t size) {
    if (size == 0) return;
    char text[46];
    net_address_text(a, text);
    if (text[0] == 0) snprintf(text, sizeof text, "?");
    if (net_is_v4(a))
        snprintf(buf, size, "%s", text);
    else
        snprintf(buf, size, "[%s]", text);
}

net_address_t net_address_key(const net_address_t &a, unsigned v6_bits) {
    net_address_t k;
    memcpy(k.b, a.b, sizeof k.b);
    // Only b is copied, and IPv4 keys are left whole, so every IPv4 client has a key of its own
    // while IPv6 clients share one per v6_bits prefix.
    if (!net_is_v4(a)) mask(k, v6_bits);
    return k;
}

bool net_block_parse(const char *text, size_t n, net_block_t &out) {
    char buf[46 + 8];
    if (n == 0 || n >= sizeof buf) return false;
    memcpy(buf, text, n);
    buf[n] = 0;
    char *slash = strchr(buf, '/');
    unsigned bits = 128;
    if (slash != nullptr) {
        *slash = 0;
        const char *p = slash + 1;
        // More than three digits fails even with leading zeros, so "/0128" is refused as well as
        // "/1000".
        if (*p == 0 || strlen(p) > 3) return false;
        bits = 0;
        for (; *p != 0; ++p) {
            if (*p < '0' || *p > '9') return false;
            bits = bits * 10 + static_cast<unsigned>(*p - '0');
        }
    }
    out = {};
    if (!net_parse_address(buf, out.base)) return false;
    if (!out.base.v6) {
        if (slash == nullptr) bits = 32;
        if (bits > 32) return false;
        bits += 96;
    } else if (bits > 128) {
        return false;
    }
    out.base.v6 = false; // a block holds no family
    out.bits = static_cast<uint8_t>(bits);
    mask(out.base, bits);
    return true;
}

bool net_block_has(const net_block_t &b, const net_address_t &a) {
    net_address_t m;
    memcpy(m.b, a.b, sizeof m.b);
    mask(m, b.bits);
    return memcmp(m.b, b.base.b, sizeof m.b) == 0;
}
