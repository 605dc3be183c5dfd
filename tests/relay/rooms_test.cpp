// The live room table: one id per room while someone holds it, the default
// room always 0, ids free again once a room is empty, and the count.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "relay/hub.h"

namespace {

room_name_t room(const std::string &path) {
    room_name_t r;
    EXPECT_TRUE(room_from_path(path.data(), path.size(), r)) << path;
    return r;
}

TEST(RoomTable, OneIdPerLiveRoomFreedWhenEmpty) {
    ASSERT_EQ(live_rooms(), 0u);
    EXPECT_EQ(room_enter(room("/")), 0);
    const uint8_t lobby = room_enter(room("/lobby"));
    EXPECT_NE(lobby, 0);
    EXPECT_EQ(room_enter(room("/lobby/")), lobby); // the same room in another spelling
    const uint8_t other = room_enter(room("/other"));
    EXPECT_NE(other, lobby);
    EXPECT_STREQ(room_of(other).text, "/other");
    EXPECT_EQ(live_rooms(), 3u);

    // Holding needs a client in the room, and keeps the room while held.
    uint8_t id = 99;
    EXPECT_FALSE(room_hold(room("/nobody"), id));
    EXPECT_EQ(id, 99);
    ASSERT_TRUE(room_hold(room("/lobby"), id));
    EXPECT_EQ(id, lobby);
    room_leave(lobby);
    room_leave(lobby);
    EXPECT_EQ(live_rooms(), 3u) << "still held";
    room_leave(lobby);
    EXPECT_EQ(live_rooms(), 2u);
    EXPECT_FALSE(room_hold(room("/lobby"), id));

    // A freed id goes to the next new room.
    EXPECT_EQ(room_enter(room("/new")), lobby);
    room_leave(lobby);
    room_leave(other);
    room_leave(0);
    EXPECT_EQ(live_rooms(), 0u);
    room_leave(0); // one leave too many changes nothing
    EXPECT_EQ(live_rooms(), 0u);
}

TEST(RoomTable, AFullTableTakesNoFurtherRoom) {
    std::vector<uint8_t> ids;
    for (uint32_t i = 1; i < room_ids; ++i)
        ids.push_back(room_enter(room("/r" + std::to_string(i))));
    EXPECT_EQ(live_rooms(), room_ids - 1);
    EXPECT_EQ(room_enter(room("/one-more")), room_ids);
    EXPECT_EQ(room_enter(room("/r1")), ids[0]) << "an existing room still takes clients";
    EXPECT_EQ(room_enter(room("/")), 0) << "and so does the default room";
    room_leave(ids[0]);
    room_leave(0);
    for (uint8_t id : ids)
        room_leave(id);
    EXPECT_EQ(live_rooms(), 0u);
}

} // namespace
