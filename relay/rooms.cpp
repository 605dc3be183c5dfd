// The live room table.
#include <cstring>
#include <mutex>

#include "relay/hub.h"

bool rooms_by_path = false;

namespace {
// A holders count of 0 marks the id as free. Its name is then stale and is overwritten by the next
// room_enter.
struct room_entry_t {
    room_name_t name;
    uint32_t holders = 0;
};
std::mutex table_lock;
room_entry_t table[room_ids];
} // namespace

static bool same(const room_name_t &a, const room_name_t &b) {
    return a.length == b.length && memcmp(a.text, b.text, a.length) == 0;
}

uint8_t room_enter(const room_name_t &name) {
    std::lock_guard g(table_lock);
    // Every name of length 1 maps to room 0, which is counted but never gets a stored name.
    if (name.length == 1) {
        ++table[0].holders;
        return 0;
    }
    // room_ids is the "none free" mark. The scan keeps the first free id but goes on looking for a
    // held room with this name. For example, with id 2 free and id 5 holding the name, it returns
    // 5.
    uint32_t free_id = room_ids;
    for (uint32_t i = 1; i < room_ids; ++i) {
        if (table[i].holders == 0) {
            if (free_id == room_ids) free_id = i;
        } else if (same(table[i].name, name)) {
            ++table[i].holders;
            return static_cast<uint8_t>(i);
        }
    }
    // All of ids 1 and up are held: room_ids comes back and no count changes.
    if (free_id == room_ids) return room_ids;
    table[free_id].name = name;
    table[free_id].holders = 1;
    return static_cast<uint8_t>(free_id);
}

bool room_hold(const room_name_t &name, uint8_t &id) {
    std::lock_guard g(table_lock);
    for (uint32_t i = 0; i < room_ids; ++i) {
        if (table[i].holders != 0 && same(table[i].name, name)) {
            ++table[i].holders;
            id = static_cast<uint8_t>(i);
            return true;
        }
    }
    return false;
}

void room_leave(uint8_t id) {
    std::lock_guard g(table_lock);
    // Ids that are out of range or already free are ignored, so extra leaves cannot wrap the
    // count.
    if (id < room_ids && table[id].holders != 0) --table[id].holders;
}

// Reads without taking the lock. An out-of-range id gives room 0's name.
const room_name_t &room_of(uint8_t id) {
    return table[id < room_ids ? id : 0].name;
}

uint32_t live_rooms() {
    std::lock_guard g(table_lock);
    uint32_t n = 0;
    for (const room_entry_t &e : table)
        n += e.holders != 0 ? 1 : 0;
    return n;
}
