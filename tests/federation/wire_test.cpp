// Server URLs, the subject, and the hub tag with the sequence check that
// keeps remote streams free of duplicates and counts what went missing.
#include <cstring>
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

TEST(Origins, GapsAreCountedDuplicatesAndLateOnesDropped) {
    origins_t o;
    struct step_t {
        uint64_t hub, seq;
        bool deliver;
        uint64_t missing;
    } steps[] = {
        {1, 10, true, 0}, // a hub heard for the first time starts anywhere
        {1, 11, true, 0},  {2, 1, true, 0},  {1, 14, true, 2}, // 12 and 13 lost
        {1, 14, false, 0},                                     // duplicate
        {1, 12, false, 0},                                     // late: already counted
        {2, 2, true, 0},   {1, 15, true, 0},
    };
    for (const step_t &s : steps) {
        const origins_t::verdict_t v = o.accept(s.hub, s.seq);
        EXPECT_EQ(v.deliver, s.deliver) << s.hub << "/" << s.seq;
        EXPECT_EQ(v.missing, s.missing) << s.hub << "/" << s.seq;
    }
}

TEST(Origins, AnImplausibleNumberStartsTheStreamAfresh) {
    // A tag forged with a far number, ahead or behind, costs only itself:
    // the hub's own next number is delivered, and no gap is counted.
    const uint64_t ahead = origins_t::ahead, behind = origins_t::behind;
    struct step_t {
        uint64_t seq;
        bool deliver;
        uint64_t missing;
    } steps[] = {
        {100, true, 0},
        {UINT64_MAX, true, 0}, // forged: the highest number
        {101, true, 0},        // the hub goes on
        {102, true, 0},
        {102 + ahead, true, ahead - 1}, // a gap as long as believed
        {103 + ahead, true, 0},
        {104 + 2 * ahead + 1, true, 0}, // one more is not
        {105 + 2 * ahead + 1, true, 0},
        {105 + 2 * ahead + 1 - behind + 1, false, 0}, // as far behind as believed
        {105 + 2 * ahead + 1 - behind, true, 0},      // one more is not
        {105 + 2 * ahead + 1 - behind + 1, true, 0},
        {0, true, 0}, // forged: the lowest number
        {1, true, 0},
    };
    origins_t o;
    for (const step_t &s : steps) {
        const origins_t::verdict_t v = o.accept(7, s.seq);
        EXPECT_EQ(v.deliver, s.deliver) << s.seq;
        EXPECT_EQ(v.missing, s.missing) << s.seq;
    }
}

TEST(Origins, TheLeastRecentHubMakesRoomForANewOne) {
    origins_t o;
    for (uint64_t h = 1; h <= origins_t::capacity; ++h)
        o.accept(h, 5);
    o.accept(1, 6); // hub 1 is recent again; hub 2 is now the least recent
    o.accept(1000, 1);
    EXPECT_EQ(o.accept(1, 8).missing, 1u);         // still known
    EXPECT_EQ(o.accept(3, 7).missing, 1u);         // still known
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
