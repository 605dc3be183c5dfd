// Which paths name a room, and in which spelling.
#include <cstring>

#include <gtest/gtest.h>

#include "rooms/room.h"

namespace {

TEST(RoomName, PathsAndTheirOneSpelling) {
    struct {
        const char *path, *room;
    } ok[] = {
        {"/", "/"},
        {"/lobby", "/lobby"},
        {"/lobby/", "/lobby"},
        {"/a/b", "/a/b"},
        {"/a/b/", "/a/b"},
        {"/A-z_0.9~", "/A-z_0.9~"},
        {"/..", "/.."},
        // 64 bytes, and 65 with the trailing '/' dropped
        {"/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
         "/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
    };
    for (const auto &c : ok) {
        room_name_t r;
        ASSERT_TRUE(room_from_path(c.path, strlen(c.path), r)) << c.path;
        EXPECT_STREQ(r.text, c.room);
        EXPECT_EQ(r.length, strlen(c.room));
    }
}

TEST(RoomName, WhatNamesNoRoom) {
    const char *bad[] = {
        "",
        "lobby", // not a path
        "//",    // empty segments
        "/a//b",
        "/a//",
        "/lobby%20x", // escapes are not decoded
        "/caf\xc3\xa9",
        "/a b",
        "/a?b", // a hello line has no query
        "/a\\b",
        "/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", // 65 bytes
        "/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/", // 65 with '/'
        "http://host/lobby",                                                 // absolute form
    };
    for (const char *p : bad) {
        room_name_t r;
        EXPECT_FALSE(room_from_path(p, strlen(p), r)) << p;
        EXPECT_STREQ(r.text, "/") << "left alone";
    }
    // A NUL inside is a byte like any other, not an end.
    room_name_t r;
    EXPECT_FALSE(room_from_path("/a\0b", 4, r));
}

TEST(RoomName, ARequestTargetUpToItsQuery) {
    struct {
        const char *target, *room; // null: no room
    } cases[] = {
        {"/", "/"},
        {"/?token=abc", "/"},
        {"/lobby?x=1&y=/z", "/lobby"},
        {"/lobby/?", "/lobby"},
        {"?x", nullptr},
        {"/a//b?x", nullptr},
        {"/lobby#frag", nullptr},
    };
    for (const auto &c : cases) {
        room_name_t r;
        EXPECT_EQ(room_from_target(c.target, strlen(c.target), r), c.room != nullptr) << c.target;
        if (c.room != nullptr) {
            EXPECT_STREQ(r.text, c.room);
        }
    }
}

} // namespace
