// Server URLs, the subject, and the hub tag with the sequence check that
// keeps remote streams free of duplicates and counts what went missing.
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "federation/wire.h"

namespace {

bool valid(const char *url) {
    return url_valid(url, strlen(url));
}

std::string masked(const char *url, size_t capacity = 256) {
    char out[256];
    url_mask(url, strlen(url), out, capacity);
    return out;
}

TEST(Url, FormsTheClientTakesAreValid) {
    for (const char *url : {"nats://127.0.0.1:4222", "tls://nats.example.org:4443", "localhost",
                            "localhost:4222", "NATS://h", "nats://user:pass@h:1",
                            "nats://tok@h:65535", "nats://[::1]:4222", "nats://u:p@ss@h:2"})
        EXPECT_TRUE(valid(url)) << url;
}

TEST(Url, MalformedOnesAreNot) {
    for (const char *url :
         {"", "nats://", "http://h:1", "nats://h:0", "nats://h:65536", "nats://h:99999",
          "nats://h:", "nats://h:42x", "nats://h/path", "nats://:4222", "nats://u:p@",
          "nats://h 1:2", "nats://[::1", "nats://[]:1", "nats://[::1]x"})
        EXPECT_FALSE(valid(url)) << url;
}

TEST(Url, PasswordsAndTokensAreNeverShown) {
    EXPECT_EQ(masked("nats://bob:s3cret@h:4222"), "nats://bob:***@h:4222");
    EXPECT_EQ(masked("nats://s3cret@h:4222"), "nats://***@h:4222");
    EXPECT_EQ(masked("tls://bob:p@ss@h"), "tls://bob:***@h");
    EXPECT_EQ(masked("bob:s3cret@h"), "bob:***@h");
    EXPECT_EQ(masked("nats://h:4222"), "nats://h:4222");
    // cut to the buffer, still without the secret
    EXPECT_EQ(masked("nats://bob:s3cret@h:4222", 12), "nats://bob:");
}

std::vector<std::string> split(const char *list) {
    std::vector<std::string> urls;
    const char *url = nullptr;
    size_t n = 0;
    for (const char *p = list; server_list_next(p, url, n);)
        urls.emplace_back(url, n);
    return urls;
}

TEST(Url, ListsKeepACommaInsideUserInformation) {
    using v = std::vector<std::string>;
    struct {
        const char *list;
        v urls;
    } cases[] = {
        {"", {}},
        {" , ,", {}},
        {"h1", {"h1"}},
        {" nats://h1:1 ,,tls://h2 ,h3,", {"nats://h1:1", "tls://h2", "h3"}},
        {"nats://u:pa,ss@h1, nats://h2", {"nats://u:pa,ss@h1", "nats://h2"}},
        {"nats://u:a,b,c@h1,h2", {"nats://u:a,b,c@h1", "h2"}},
        {"nats://to,ken@h1", {"nats://to,ken@h1"}},
        {"u:p,w@h1,u2:x@h2", {"u:p,w@h1", "u2:x@h2"}},
        {"nats://u:p@h1,nats://v:q,r@h2", {"nats://u:p@h1", "nats://v:q,r@h2"}},
        // The next URL names its scheme: the '@' is that URL's.
        {"nats://h1, nats://u:p@h2", {"nats://h1", "nats://u:p@h2"}},
        {"nats://h1,h2, tls://u:p@h3", {"nats://h1", "h2", "tls://u:p@h3"}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(split(c.list), c.urls) << c.list;
        // Whatever the split, a password's bytes are never shown.
        for (const std::string &u : split(c.list))
            for (const char *secret : {"pa,ss", "a,b,c", "to,ken", "p,w"})
                EXPECT_EQ(masked(u.c_str()).find(secret), std::string::npos) << u;
    }
}

TEST(Subject, PublishableSubjectsOnly) {
    for (const char *s : {"relayhub", "a.b.c", "site-1.chat_room"})
        EXPECT_TRUE(subject_valid(s)) << s;
    for (const char *s : {"", "a..b", ".a", "a.", "a b", "a.*", "a.>", "*", "tab\tx"})
        EXPECT_FALSE(subject_valid(s)) << s;
    EXPECT_FALSE(subject_valid(nullptr));
}

TEST(Tag, RoundTripsAndRejectsForeignReplies) {
    char tag[tag_capacity];
    tag_write(tag, 0x0123456789abcdefULL, 18446744073709551615ULL);
    EXPECT_STREQ(tag, "_RH.0123456789abcdef.18446744073709551615");
    uint64_t hub = 0, seq = 0;
    ASSERT_TRUE(tag_read(tag, hub, seq));
    EXPECT_EQ(hub, 0x0123456789abcdefULL);
    EXPECT_EQ(seq, 18446744073709551615ULL);
    for (const char *reply :
         {(const char *)nullptr, "", "_INBOX.abc", "_RH.0123.1", "_RH.0123456789abcdeF.1",
          "_RH.0123456789abcdef.", "_RH.0123456789abcdef.1x", "_RH.0123456789abcdef1",
          "_RH.0123456789abcdef.18446744073709551616"})
        EXPECT_FALSE(tag_read(reply, hub, seq)) << (reply ? reply : "null");
}

TEST(Tag, CarriesThePlaceOfAPiece) {
    char tag[tag_capacity];
    uint64_t hub = 0, seq = 0;
    mark_t mark = mark_whole;
    uint32_t index = 0;
    const std::pair<mark_t, uint32_t> pieces[] = {{mark_whole, 0},
                                                  {mark_first_text, 0},
                                                  {mark_first_binary, 0},
                                                  {mark_middle, 1},
                                                  {mark_end, 4294967295u}};
    for (const auto &[m, i] : pieces) {
        tag_write(tag, 0xfedcba9876543210ULL, 18446744073709551615ULL, m, i);
        ASSERT_TRUE(tag_read(tag, hub, seq, mark, index)) << tag;
        EXPECT_EQ(hub, 0xfedcba9876543210ULL);
        EXPECT_EQ(seq, 18446744073709551615ULL);
        EXPECT_EQ(mark, m) << tag;
        EXPECT_EQ(index, i) << tag;
    }
    EXPECT_STREQ(tag, "_RH.fedcba9876543210.18446744073709551615.e4294967295");
    for (const char *reply :
         {"_RH.0123456789abcdef.1.", "_RH.0123456789abcdef.1.x", "_RH.0123456789abcdef.1.t1",
          "_RH.0123456789abcdef..t", "_RH.0123456789abcdef.1.t.1", "_RH.0123456789abcdef.1.m",
          "_RH.0123456789abcdef.1.e4294967296", "_RH.0123456789abcdef.1.m2x"})
        EXPECT_FALSE(tag_read(reply, hub, seq, mark, index)) << reply;
}

// Waiting messages as (hub, mark): which goes next.
TEST(PieceOrder, OneHubsMessageAtATime) {
    struct case_t {
        bool open;
        uint64_t from;
        std::vector<std::pair<uint64_t, mark_t>> waiting;
        int32_t next;
    };
    const case_t cases[] = {
        {false, 0, {}, -1},
        {false, 0, {{2, mark_middle}, {1, mark_whole}}, 0}, // nothing open: in order
        {true, 1, {}, -1},                                  // the open one's piece to come
        {true,
         1,
         {{2, mark_first_text}, {1, mark_whole}},
         -1}, // others, and its hub's packets, wait
        {true, 1, {{2, mark_end}, {1, mark_whole}, {1, mark_middle}}, 2},
        {true, 1, {{1, mark_end}, {1, mark_middle}}, 0},
        {true, 1, {{2, mark_whole}, {1, mark_first_binary}}, 1}, // a new start ends it
    };
    for (const case_t &c : cases) {
        const piece_order_t order{c.open, c.from};
        const int32_t next =
            order.pick(uint32_t(c.waiting.size()), [&](uint32_t i, uint64_t &hub, mark_t &mark) {
                hub = c.waiting[i].first;
                mark = c.waiting[i].second;
            });
        EXPECT_EQ(next, c.next) << "case " << (&c - cases);
    }
}

struct step_t {
    uint64_t hub, seq;
    bool deliver;
    uint64_t missing;
};

void run(origins_t &o, std::initializer_list<step_t> steps) {
    for (const step_t &s : steps) {
        const origins_t::verdict_t v = o.accept(s.hub, s.seq);
        EXPECT_EQ(v.deliver, s.deliver) << s.hub << "/" << s.seq;
        EXPECT_EQ(v.missing, s.missing) << s.hub << "/" << s.seq;
    }
}

TEST(Origins, GapsCountOnceBackedDuplicatesAreDropped) {
    origins_t o;
    run(o, {
               {1, 10, true, 0}, // a hub heard for the first time starts anywhere
               {1, 11, true, 0},
               {2, 1, true, 0},
               {1, 14, true, 0},  // 12 and 13 missing, not yet counted
               {1, 14, false, 0}, // duplicate
               {1, 12, true, 0},  // late: delivered, no longer missing
               {1, 12, false, 0},
               {2, 2, true, 0},
               {1, 15, true, 1}, // 13 is lost
               {1, 13, true, 0}, // late still, and within reach: delivered
               {1, 15 - origins_t::behind + 1, true, 0},
               {1, 16, true, 0},
           });
}

TEST(Origins, AForgedNumberCostsAtMostItself) {
    // What a NATS client could forge once it saw hub 7's tag at 100: the
    // hub's own next numbers are delivered, and no gap is counted.
    const uint64_t ahead = origins_t::ahead, behind = origins_t::behind;
    for (const uint64_t forged :
         {UINT64_MAX, uint64_t(0), uint64_t(1), 100 + ahead, 100 + ahead + 1, 100 + behind,
          100 + behind + 1, uint64_t(105), 100 - behind, 100 - behind + 1}) {
        origins_t o;
        run(o, {{7, 99, true, 0}, {7, 100, true, 0}});
        run(o, {{7, forged, true, 0}});
        for (uint64_t seq = 101; seq <= 120; ++seq) {
            const origins_t::verdict_t v = o.accept(7, seq);
            // Only the number the forged one took may be lost to the hub.
            EXPECT_TRUE(v.deliver || seq == forged) << forged << " " << seq;
            EXPECT_EQ(v.missing, 0u) << forged << " " << seq;
        }
    }
    // A real gap after a fresh start counts again from the second step on.
    origins_t o;
    run(o, {{7, 100, true, 0},
            {7, UINT64_MAX, true, 0},
            {7, 101, true, 0},
            {7, 102, true, 0},
            {7, 104, true, 0},
            {7, 105, true, 1},
            {7, 105 + ahead + 1, true, 0},
            {7, 105 + ahead + 3, true, 0}, // the first gap after a fresh start
            {7, 105 + ahead + 4, true, 0}});
}

TEST(Origins, TheLeastRecentHubMakesRoomForANewOne) {
    origins_t o;
    for (uint64_t h = 1; h <= origins_t::capacity; ++h)
        o.accept(h, 5);
    o.accept(1, 6); // hub 1 is recent again; hub 2 is now the least recent
    o.accept(1000, 1);
    run(o, {{1, 8, true, 0}, {1, 9, true, 1}}); // still known
    run(o, {{3, 6, true, 0}, {3, 8, true, 0}, {3, 9, true, 1}});
    const origins_t::verdict_t v = o.accept(2, 3); // forgotten: starts afresh
    EXPECT_TRUE(v.deliver);
    EXPECT_EQ(v.missing, 0u);
}

} // namespace

// Each room has one subject and each subject of a room reads back as it.
TEST(RoomSubject, MapsBothWaysAndRefusesWhatNamesNoRoom) {
    struct {
        const char *room, *subject;
    } both[] = {
        {"/", "relayhub"},
        {"/lobby", "relayhub.lobby"},
        {"/a/b", "relayhub.a.b"},
        {"/v1.2/x_y~z-", "relayhub.v1%2E2.x_y~z-"},
        {"/...", "relayhub.%2E%2E%2E"},
    };
    for (const auto &c : both) {
        room_name_t r;
        ASSERT_TRUE(room_from_path(c.room, strlen(c.room), r)) << c.room;
        char out[room_subject_capacity];
        ASSERT_TRUE(room_subject("relayhub", r, out, sizeof out));
        EXPECT_STREQ(out, c.subject);
        room_name_t back;
        ASSERT_TRUE(subject_room("relayhub", c.subject, back)) << c.subject;
        EXPECT_STREQ(back.text, c.room);
    }
    const char *none[] = {
        "other.lobby",          // another subject
        "relayhubx.lobby",      // a longer first token
        "relayhub.a%2Fb",       // an escape that is not the one
        "relayhub.a%2e",        // nor its lower case
        "relayhub.a%2",         // cut short
        "relayhub.caf\xc3\xa9", // no room character
        "relayhub.a b",
        "relayhub.a.", // a trailing empty token
        "relayhub.x.aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", // 65 bytes
    };
    for (const char *subject : none) {
        room_name_t back;
        EXPECT_FALSE(subject_room("relayhub", subject, back)) << subject;
    }
    // A subject longer than the buffer is not written past it.
    room_name_t r;
    ASSERT_TRUE(room_from_path("/abc", 4, r));
    char small[10];
    EXPECT_FALSE(room_subject("relayhub", r, small, sizeof small));
}
