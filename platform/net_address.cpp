// Addresses, the same on both systems: their socket forms and their texts.
#include <cstring>

#include "platform/sockaddr.h"
#ifndef _WIN32
#include <arpa/inet.h>
#endif

// The prefix of a v4-mapped IPv6 address; an IPv4 address fills b[12..15] after it.
static const uint8_t v4_mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

int net_to_sockaddr(const net_address_t &a, sockaddr_storage &s) {
    memset(&s, 0, sizeof s);
    if (!a.v6) {
        auto &v4 = reinterpret_cast<sockaddr_in &>(s);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(a.port);
        memcpy(&v4.sin_addr, a.b + 12, 4);
        // The size returned is the one bind and connect must be given: that of sockaddr_in, not of
        // the whole storage.
        return int(sizeof v4);
    }
    auto &v6 = reinterpret_cast<sockaddr_in6 &>(s);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(a.port);
    memcpy(&v6.sin6_addr, a.b, 16);
    return int(sizeof v6);
}

void net_from_sockaddr(const sockaddr_storage &s, net_address_t &a) {
    // Cleared first, so a family other than AF_INET or AF_INET6 leaves address, port and v6 all
    // zero.
    a = net_address_t{};
    if (s.ss_family == AF_INET) {
        const auto &v4 = reinterpret_cast<const sockaddr_in &>(s);
        memcpy(a.b, v4_mapped, 12);
        memcpy(a.b + 12, &v4.sin_addr, 4);
        a.port = ntohs(v4.sin_port);
    } else if (s.ss_family == AF_INET6) {
        const auto &v6 = reinterpret_cast<const sockaddr_in6 &>(s);
        memcpy(a.b, &v6.sin6_addr, 16);
        a.port = ntohs(v6.sin6_port);
        a.v6 = true;
    }
}

net_address_t net_address_legacy_v4(const char *text, uint16_t port) {
    net_address_t a;
    // inet_addr returns the address in network order, so its four bytes go into b[12..15]
    // unchanged. Example: "127.1" gives 127.0.0.1. v6 stays false, which selects sockaddr_in.
    const auto v4 = uint32_t(inet_addr(text));
    memcpy(a.b, v4_mapped, 12);
    memcpy(a.b + 12, &v4, 4);
    a.port = port;
    return a;
}

bool net_parse_address(const char *text, net_address_t &out) {
    out = net_address_t{};
    // IPv4 is tried first. Only text that fails as IPv4 is read as IPv6, and only that sets v6.
    if (inet_pton(AF_INET, text, out.b + 12) == 1) {
        memcpy(out.b, v4_mapped, 12);
        return true;
    }
    out = net_address_t{};
    out.v6 = true;
    return inet_pton(AF_INET6, text, out.b) == 1;
}

void net_address_text(const net_address_t &a, char (&out)[46]) {
    // Any address with the v4-mapped prefix prints as dotted IPv4, even one parsed from IPv6 text.
    const bool mapped = memcmp(a.b, v4_mapped, 12) == 0;
    if (inet_ntop(mapped ? AF_INET : AF_INET6, mapped ? a.b + 12 : a.b, out, sizeof out) == nullptr)
        out[0] = 0;
}
