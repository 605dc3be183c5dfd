// Client addresses as the admission rules see them: IPv4 and IPv6 in one
// form, CIDR blocks, the key a client's slots are counted under, and the
// text the console shows.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/net.h"

// The rules look at an address in its 128-bit form (net_address_t.b): IPv4
// is held IPv4-mapped (::ffff:a.b.c.d), so an IPv4 client and its mapped
// form are one address, whatever the port and the socket's family.
bool net_is_v4(const net_address_t &a);
// "a.b.c.d" for IPv4 (mapped or not), "[x::y]" for IPv6; always terminated.
void net_address_text(const net_address_t &a, char *buf, size_t size);
// What one client address counts as for the per-address limit: the whole
// address for IPv4, its first v6_bits (1 to 128) for IPv6. A host may take
// any address of its /64 (temporary addresses, one per connection if it
// likes), so a longer prefix lets one host pass for many; a /64 is also
// the smallest share a subscriber or a LAN is given. The key has no port,
// and compares equal for equal addresses.
constexpr unsigned default_v6_bits = 64;
net_address_t net_address_key(const net_address_t &a, unsigned v6_bits = default_v6_bits);

struct net_block_t {
    net_address_t base; // host bits cleared
    uint8_t bits = 0;   // prefix length over the 128-bit form
};
// "a.b.c.d", "a.b.c.d/n" (n 0 to 32), an IPv6 literal, "x::y/n" (n 0 to
// 128); text holds n bytes, not terminated. false when malformed.
bool net_block_parse(const char *text, size_t n, net_block_t &out);
bool net_block_has(const net_block_t &b, const net_address_t &a);
