/*
 * Validates room paths character by character and copies an accepted path into a room_name_t; a
 * request target is cut at '?' first. Example: "/lobby/?x=1" becomes "/lobby/", its trailing slash
 * is dropped, and "/lobby" is stored with length 6.
 */
#include "rooms/room.h"

#include <cstring>

static bool room_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '~' || c == '-';
}

bool room_from_path(const char *path, size_t n, room_name_t &out) {
    if (n == 0 || n > room_name_max || path[0] != '/') return false;
    if (n > 2 && path[n - 1] == '/' && path[n - 2] != '/') --n; // "/lobby/" is "/lobby"
    // Every '/' opens a segment that must not be empty ("//" and "/a//b" are no rooms).
    for (size_t i = 0; i < n; ++i) {
        if (path[i] == '/') {
            // The n > 1 test lets "/" alone name the default room.
            if (n > 1 && (i + 1 == n || path[i + 1] == '/')) return false;
        } else if (!room_char(path[i])) {
            return false;
        }
    }
    memcpy(out.text, path, n);
    out.text[n] = 0;
    out.length = static_cast<uint32_t>(n);
    return true;
}

bool room_from_target(const char *target, size_t n, room_name_t &out) {
    const void *query = memchr(target, '?', n);
    if (query != nullptr) n = static_cast<size_t>(static_cast<const char *>(query) - target);
    return room_from_path(target, n, out);
}
