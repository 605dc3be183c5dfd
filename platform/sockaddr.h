// For platform/ alone: the system's socket addresses, and the conversions
// between them and net_address_t that both systems' net.cpp share.
#pragma once
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif
#include <cstddef>

#include "platform/net.h"

static_assert(sizeof(sockaddr_storage) == net_address_store_size);

// Fills s in the form of the address's socket family (an IPv4 socket takes
// sockaddr_in) and returns its size.
int net_to_sockaddr(const net_address_t &a, sockaddr_storage &s);
// An AF_INET or AF_INET6 address into a (IPv4 v4-mapped); any other family
// leaves it empty.
void net_from_sockaddr(const sockaddr_storage &s, net_address_t &a);
// A byte count as one socket call takes it: at most INT_MAX.
inline int net_clamp(size_t size) {
    return size > 0x7fffffffu ? 0x7fffffff : int(size);
}
