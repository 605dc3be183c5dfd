// What the bridge checks and writes without touching the network: server
// URLs (checked, and masked for the console), the subject, and the hub
// sequence that each published message carries so that receivers can tell
// a loss, a duplicate or a reordering from a clean stream.
#pragma once
#include <cstddef>
#include <cstdint>

#include "rooms/room.h"

// One server URL as the NATS client takes it: [nats:// | tls://][user[:pass]@]host[:port]
// with a non-empty host, a port of 1 to 65535 when given, and no blanks.
bool url_valid(const char *url, size_t length);

// The next URL of a comma-separated server list, from p on: its start and
// length without the blanks around it, p moved behind it; false once the
// list has ended. Empty entries are skipped. A ',' may stand inside a user
// name or password: it ends no URL that has no '@' yet while an '@' comes
// before the next entry that begins with a scheme. So
// "nats://u:pa,ss@h1, nats://h2" is two URLs, the first with the password
// "pa,ss".
bool server_list_next(const char *&p, const char *&url, size_t &length);

// Writes url (length bytes) into out (capacity bytes, terminated, cut when
// too long) with any password or token replaced by "***":
// nats://user:pass@h:1 -> nats://user:***@h:1, nats://token@h:1 -> nats://***@h:1.
void url_mask(const char *url, size_t length, char *out, size_t capacity);

// A subject that may be published to: dot-separated non-empty tokens of
// printable characters without blanks or wildcards ('*', '>').
bool subject_valid(const char *subject);

// Where a published message stands: a packet on its own, or one piece of a
// longer message (a WebSocket message longer than a packet, or one its
// sender fragmented), which receiving hubs put together again.
enum mark_t : uint8_t { mark_whole, mark_first_text, mark_first_binary, mark_middle, mark_end };

// Every published message carries its hub's id and sequence number in its
// reply subject, "_RH.<16 hex digits>.<decimal sequence>", and a piece its
// mark behind them: ".t" or ".b" opens a text or binary message (piece 0),
// ".m<n>" goes on and ".e<n>" ends it, n counting its pieces, so that a
// piece lost on the way shows. The payload is the packet itself, so that
// plain NATS clients read and write rooms as ever. A reply to it reaches no
// one.
constexpr size_t tag_capacity = 64;
void tag_write(char *out, uint64_t hub, uint64_t seq, mark_t mark = mark_whole, uint32_t index = 0);
// false when the reply is not a hub's tag (a message from another NATS client).
bool tag_read(const char *reply, uint64_t &hub, uint64_t &seq, mark_t &mark, uint32_t &index);
inline bool tag_read(const char *reply, uint64_t &hub, uint64_t &seq) {
    mark_t mark;
    uint32_t index;
    return tag_read(reply, hub, seq, mark, index);
}

// The order in which one room's remote messages reach its local clients:
// one message in pieces at a time. While a hub's message is open, only its
// further pieces go; everything else waits behind them (another hub's
// pieces, and packets, which a hub may publish between its own pieces), so
// a WebSocket receiver gets each message whole. Any NATS client may forge a
// mark: whoever keeps the queue for the receiver bounds what it may hold
// (the stall rule, the largest message).
struct piece_order_t {
    bool open = false; // a message is open at the local receivers
    uint64_t from = 0; // the hub whose it is
    // Which of `count` waiting messages goes next, in arrival order: the
    // first one when no message is open, else the first piece (middle, end,
    // or a new first, which ends the open one) of the open message's hub;
    // -1 when none may go yet. at(i) gives the hub and mark of the i-th.
    template <class At> int32_t pick(uint32_t count, At at) const {
        if (!open) return count != 0 ? 0 : -1;
        for (uint32_t i = 0; i < count; ++i) {
            uint64_t hub = 0;
            mark_t mark = mark_whole;
            at(i, hub, mark);
            if (hub == from && mark != mark_whole) return int32_t(i);
        }
        return -1;
    }
};

// The sequence numbers seen from each of the most recent hubs. Used by the
// one thread that delivers the subscription's messages; never allocates.
//
// Any NATS client may write a hub's tag, so no number is simply believed:
// - a number within `behind` below the hub's highest is delivered unless it
//   was seen already (a duplicate);
// - a gap of up to `ahead` is counted as lost only once a further number
//   follows it: a forged jump is undone by the hub's own next number, which
//   then lies far behind;
// - a hub seen for the first time, and a number beyond either bound, start
//   that hub's stream afresh there: delivered, and the first gap after it
//   counted as nothing.
// So a forged tag costs at most itself and the one message whose number it
// took, and the loss count never holds a gap that no further number backed.
struct origins_t {
    static constexpr uint32_t capacity = 64;
    static constexpr uint64_t ahead = uint64_t(1) << 16;
    static constexpr uint64_t behind = 64; // the bits of entry_t::seen_bits
    // Result of one message: deliver it or not, and how many messages of the
    // same hub are now known to be lost.
    struct verdict_t {
        bool deliver;
        uint64_t missing;
    };
    verdict_t accept(uint64_t hub, uint64_t seq);

  private:
    struct entry_t {
        uint64_t hub = 0;
        uint64_t last = 0;      // the highest number believed
        uint64_t seen_bits = 0; // bit i: last - i was delivered
        uint64_t gap = 0;       // the numbers skipped just below last
        uint64_t pending = 0;   // how many of them are still missing
        bool fresh = true;      // started afresh: its first gap is not counted
        uint64_t seen = 0;      // the clock at its last message; 0 = free
    };
    entry_t entries[capacity];
    uint64_t clock = 0;
};

// Rooms on the wire: the default room "/" is the subject itself, "/a/b" is
// "<subject>.a.b". A '.' inside a room's segment (a NATS token separator)
// is written "%2E"; '%' is no room character, so the mapping reverses.
constexpr size_t room_subject_capacity = 512;
// Writes the subject of `room` (canonical) into out; false when it does not fit.
bool room_subject(const char *subject, const room_name_t &room, char *out, size_t capacity);
// The room a message subject names under `subject`: false when it names
// none (another subject, an escape other than "%2E", a character no room
// may hold, a name too long).
bool subject_room(const char *subject, const char *message_subject, room_name_t &room);
