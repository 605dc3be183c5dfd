#include "app/remote.h"

#include <cstring>

#include "relay/hub.h"

// Rooms handed packets since the last flush, one bit per room id: a run of
// remote packets leaves in one send per receiver. One per delivering thread
// (each lane has its own).
static thread_local uint64_t unflushed = 0;

static void flush_unflushed() {
    for (uint8_t i = 0; unflushed != 0; ++i, unflushed >>= 1)
        if ((unflushed & 1) != 0) flush_room(i);
}

// The remote message open at the local receivers, one per lane; only the
// thread that delivers for the lane touches it (the lane's, or with rooms
// off the subscription's while the lane is idle). Its address is the
// sender the relay knows.
namespace {
struct remote_message_t {
    bool open = false; // its first piece went out; its room is held
    uint8_t id = 0;
    piece_t at;
    utf8_check_t text;
    uint8_t carry_n = 0; // the start of a character cut between two pieces
    uint8_t carry[4] = {};
};
remote_message_t remote_messages[room_lanes];
} // namespace

static void hand(remote_message_t &r, const uint8_t *data, uint32_t size, bool first, bool last) {
    r.at.at.first = first;
    r.at.at.last = last;
    // Draft-76 receivers get a binary message as one frame per piece.
    r.at.at.frame = r.at.at.opcode != 1 && size != 0;
    r.at.at.frame_length = size;
    hand_piece(nullptr, r.id, data, size, r.at);
}

// Ends the open message where it stands: its receivers see an empty last
// fragment.
static void cut(remote_message_t &r) {
    cut_message(nullptr, r.id, r.at);
    room_leave(r.id);
    r.open = false;
}

static void end_message(remote_message_t &r) {
    flush_room(r.id);
    close_message(&r, r.id);
    room_leave(r.id);
    r.open = false;
}

static void deliver_piece(const room_name_t &room, const uint8_t *data, uint32_t size,
                          const remote_piece_t &p) {
    remote_message_t &r = remote_messages[p.lane < room_lanes ? p.lane : 0];
    if (p.first) {
        if (r.open) cut(r);
        // A room no local client is in takes none of it.
        if (!room_hold(room, r.id)) return;
        flush_unflushed(); // what waits goes first
        open_message(&r, r.id);
        r = remote_message_t{true, r.id, piece_t{&r, {}}, {}, 0, {}};
        r.at.at.opcode = p.opcode == 1 ? 1 : 2;
        if (p.opcode == 0) {
            // Cut here from one NATS message: text when all of it is.
            utf8_check_t whole;
            if (whole.scan(p.whole, p.whole_size) && whole.pending == 0) r.at.at.opcode = 1;
        }
    }
    if (!r.open) return; // cut, or begun before this hub heard it
    bool first = p.first;
    if (r.at.at.opcode == 1) {
        if (r.carry_n != 0) {
            // The rest of the character the last piece cut.
            const uint32_t k = size < uint32_t(r.text.pending) ? size : uint32_t(r.text.pending);
            if (!r.text.scan(data, k)) return cut(r);
            memcpy(r.carry + r.carry_n, data, k);
            r.carry_n = static_cast<uint8_t>(r.carry_n + k);
            data += k;
            size -= k;
            if (r.text.pending == 0) {
                hand(r, r.carry, r.carry_n, false, false);
                r.carry_n = 0;
            }
        }
        if (r.carry_n == 0) {
            if (!r.text.scan(data, size)) return cut(r);
            if (r.text.pending != 0) {
                // Held back; a message that ends inside a character loses it.
                r.carry_n = r.text.have;
                size -= r.carry_n;
                memcpy(r.carry, data + size, r.carry_n);
            }
        }
    }
    if (size != 0 || first || p.last) hand(r, data, size, first, p.last);
    if (p.last) end_message(r);
}

void deliver_remote(void *, const room_name_t &room, const uint8_t *data, uint32_t size, bool last,
                    const remote_piece_t *piece) {
    if (piece != nullptr) {
        deliver_piece(room, data, size, *piece);
        return;
    }
    uint8_t id = 0;
    // A room no local client is in takes no entry; a held one stays until
    // the packet is handed over.
    if (size != 0 && room_hold(room, id)) {
        hand_over(id, data, size);
        room_leave(id);
        unflushed |= uint64_t(1) << id;
    }
    if (last) flush_unflushed();
}

// The pieces of the message a reader publishes, counted; a reader has one
// message open at a time.
static thread_local uint32_t pieces_published = 0;

void publish_local(void *bridge, const room_name_t &room, const uint8_t *data, uint32_t size,
                   const ws_piece_t *piece) {
    mark_t mark = mark_whole;
    if (piece != nullptr) {
        mark = piece->first  ? (piece->opcode == 1 ? mark_first_text : mark_first_binary)
               : piece->last ? mark_end
                             : mark_middle;
        if (piece->first) pieces_published = 0;
    }
    static_cast<bridge_t *>(bridge)->publish(room, data, size, mark,
                                             piece != nullptr ? pieces_published++ : 0);
}
