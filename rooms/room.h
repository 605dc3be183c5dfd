// Room names: which group a client joins, chosen by its request path or its
// hello line. Pure text rules, shared by the relay (admission) and the NATS
// bridge (subjects back to rooms).
#pragma once
#include <cstddef>
#include <cstdint>

// The longest path that names a room, before a trailing '/' is dropped.
constexpr uint32_t room_name_max = 64;

// A room in its one spelling: "/" is the default room; any other room is
// "/seg" or "/seg/seg..." with no trailing '/'.
struct room_name_t {
    char text[room_name_max + 1] = {'/', 0};
    uint32_t length = 1;
};

// A path that names a room: at most room_name_max bytes, '/' then path
// segments of A-Z a-z 0-9 . _ ~ - separated by single '/', one trailing '/'
// allowed ("/lobby/" is "/lobby"). true with `out` set; false leaves it alone.
bool room_from_path(const char *path, size_t n, room_name_t &out);

// A WebSocket request target: the path up to '?' (the query is ignored).
bool room_from_target(const char *target, size_t n, room_name_t &out);
