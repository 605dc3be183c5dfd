// The bridge against a real nats-server, with a plain NATS connection in the
// place of the other hubs: what it publishes, what it delivers and in which
// pieces, and what it counts and prints when another hub's stream has gaps.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <nats/nats.h>
#include <netinet/in.h>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "federation/bridge.h"

namespace {

int free_port() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    bind(s, reinterpret_cast<sockaddr *>(&a), n);
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &n);
    close(s);
    return ntohs(a.sin_port);
}

struct delivered_t {
    std::mutex m;
    std::vector<std::string> pieces;
    std::vector<std::string> rooms; // the room of each piece
    bool flushed = true;            // the last call said nothing more waits
    // A receiver that stops reading: deliveries into this room wait until
    // it is cleared.
    std::string stalled;
    bool holding = false; // a delivery waits in the stalled room
    std::condition_variable resumed;
    // A piece of a message is written "[" first, "|" behind it, "]" last.
    static void to(void *self, const room_name_t &room, const uint8_t *data, uint32_t size,
                   bool last, const remote_piece_t *piece) {
        auto *d = static_cast<delivered_t *>(self);
        std::unique_lock g(d->m);
        d->resumed.wait(g, [&] {
            d->holding = d->stalled == std::string(room.text, room.length);
            return !d->holding;
        });
        d->flushed = last;
        if (size == 0 && piece == nullptr) return; // only the word to send what was handed over
        std::string got = piece == nullptr ? "" : piece->first ? "[" : "|";
        got.append(reinterpret_cast<const char *>(data), size);
        if (piece != nullptr && piece->last) got += ']';
        d->pieces.push_back(got);
        d->rooms.emplace_back(room.text, room.length);
    }
    size_t count() {
        std::lock_guard g(m);
        return pieces.size();
    }
};

// Waits until check() holds; false after 10 s.
template <class F> bool eventually(F check) {
    for (int i = 0; i < 1000; ++i) {
        if (check()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

struct Bridge : ::testing::Test {
    pid_t server = -1;
    std::string url;
    natsConnection *peer = nullptr; // stands for the other hubs
    natsSubscription *heard = nullptr;
    natsSubscription *heard_rooms = nullptr;
    delivered_t delivered;
    bridge_t bridge;

    void SetUp() override {
        if (access("/usr/sbin/nats-server", X_OK) != 0) GTEST_SKIP() << "no nats-server";
        const std::string port = std::to_string(free_port());
        url = "nats://127.0.0.1:" + port;
        server = fork();
        ASSERT_GE(server, 0);
        if (server == 0) { // the server ends with the test, and keeps quiet
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execl("/usr/sbin/nats-server", "nats-server", "-a", "127.0.0.1", "-p", port.c_str(),
                  nullptr);
            _exit(127);
        }
        ASSERT_TRUE(
            eventually([&] { return natsConnection_ConnectTo(&peer, url.c_str()) == NATS_OK; }));
        ASSERT_EQ(natsConnection_SubscribeSync(&heard, peer, "relayhub"), NATS_OK);
        ASSERT_EQ(natsConnection_Flush(peer), NATS_OK);
    }

    // The bridge stops the NATS client library: every other user goes first.
    void stop() {
        {
            std::lock_guard g(delivered.m);
            delivered.stalled.clear();
        }
        delivered.resumed.notify_all();
        natsSubscription_Destroy(heard);
        natsSubscription_Destroy(heard_rooms);
        natsConnection_Destroy(peer);
        heard = nullptr;
        heard_rooms = nullptr;
        peer = nullptr;
        bridge.stop();
    }

    void TearDown() override {
        stop();
        if (server > 0) {
            kill(server, SIGKILL);
            waitpid(server, nullptr, 0);
        }
    }

    std::string start(uint32_t piece, bool rooms = false, uint64_t max_message = 0,
                      uint32_t stall_ms = message_stall_ms) {
        federation_settings_t s;
        s.servers = url.c_str();
        s.piece = piece;
        s.rooms = rooms;
        s.max_message = max_message;
        s.stall_ms = stall_ms;
        ::testing::internal::CaptureStdout();
        const int r = bridge.start(s, delivered_t::to, &delivered);
        std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(r, 0);
        return out;
    }

    // Until the server has the bridge's subscription, what others publish
    // passes it by.
    void wait_until_subscribed(const char *subject = "relayhub") {
        ASSERT_TRUE(eventually([&] {
            from_hub("", "probe", subject);
            natsConnection_Flush(peer);
            return delivered.count() > 0;
        }));
        // the probes still on the way come before this one
        from_hub("", "last probe", subject);
        ASSERT_TRUE(eventually([&] {
            std::lock_guard g(delivered.m);
            return delivered.pieces.back() == "last probe";
        }));
        natsMsg *m = nullptr;
        while (natsSubscription_NextMsg(&m, heard, 100) == NATS_OK)
            natsMsg_Destroy(m);
        std::lock_guard g(delivered.m);
        delivered.pieces.clear();
        delivered.rooms.clear();
    }

    // A message as another hub sends it; without a tag, as any other NATS client does.
    void from_hub(const char *tag, const std::string &data, const char *subject = "relayhub") {
        const natsStatus s =
            tag[0] != 0
                ? natsConnection_PublishRequest(peer, subject, tag, data.data(), int(data.size()))
                : natsConnection_Publish(peer, subject, data.data(), int(data.size()));
        ASSERT_EQ(s, NATS_OK);
    }
};

TEST_F(Bridge, PublishesEachPacketOnceWithItsHubsSequence) {
    EXPECT_EQ(start(100), ":: nats  subject relayhub  servers " + url + "\n:: nats  connected to " +
                              url + "\n");
    const std::string a = "first packet", b(3000, 'b');
    bridge.publish(room_name_t{}, reinterpret_cast<const uint8_t *>(a.data()), uint32_t(a.size()));
    bridge.publish(room_name_t{}, reinterpret_cast<const uint8_t *>(b.data()), uint32_t(b.size()));
    uint64_t hub[2] = {}, seq[2] = {};
    for (int i = 0; i < 2; ++i) {
        natsMsg *m = nullptr;
        ASSERT_EQ(natsSubscription_NextMsg(&m, heard, 5000), NATS_OK);
        EXPECT_EQ(std::string(natsMsg_GetData(m), size_t(natsMsg_GetDataLength(m))), i ? b : a);
        EXPECT_TRUE(tag_read(natsMsg_GetReply(m), hub[i], seq[i])) << natsMsg_GetReply(m);
        natsMsg_Destroy(m);
    }
    EXPECT_EQ(hub[0], hub[1]);
    EXPECT_EQ(seq[1], seq[0] + 1);
    // it never hears itself
    EXPECT_EQ(delivered.count(), 0u);
}

TEST_F(Bridge, DeliversInPiecesCountsGapsAndDropsDuplicates) {
    start(1000);
    wait_until_subscribed();
    ::testing::internal::CaptureStdout();
    const std::string big(2500, 'x');
    char tag[tag_capacity];
    const uint64_t seqs[] = {7, 8, 8, 11, 9, 12}; // 8 twice; 9 late; 10 lost
    for (uint64_t s : seqs) {
        tag_write(tag, 0xabc, s);
        from_hub(tag, std::to_string(s));
    }
    from_hub("", "not from a hub");
    tag_write(tag, 0xabc, 13);
    from_hub(tag, big);
    ASSERT_TRUE(eventually([&] { return delivered.count() == 9; })) << delivered.count();
    std::vector<std::string> want = {"7", "8", "11", "9", "12", "not from a hub"};
    // one message longer than this hub's packets: one message in pieces
    want.insert(want.end(), {"[" + big.substr(0, 1000), "|" + big.substr(1000, 1000),
                             "|" + big.substr(2000) + "]"});
    EXPECT_EQ(delivered.pieces, want);
    // reported once, by the reporter or at the latest when the bridge stops
    stop();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "!! nats  1 messages from other hubs lost on the way (1 in all)\n");
}

TEST_F(Bridge, PacketsThatCannotBePublishedAreCounted) {
    start(1000);
    ::testing::internal::CaptureStdout();
    // longer than the server takes (1 MiB by default)
    const std::vector<uint8_t> huge(2 << 20, 'h');
    bridge.publish(room_name_t{}, huge.data(), uint32_t(huge.size()));
    bridge.publish(room_name_t{}, huge.data(), uint32_t(huge.size()));
    stop();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "!! nats  2 packets not published (2 in all)\n");
}

room_name_t room(const char *path) {
    room_name_t r;
    EXPECT_TRUE(room_from_path(path, strlen(path), r)) << path;
    return r;
}

// One hub sequence runs across all rooms, and a hub hears every room: rooms
// interleaved on the wire are no gaps, and each message reaches its room.
TEST_F(Bridge, RoomsShareOneSequenceAndReachTheirRooms) {
    start(1000, true);
    ASSERT_EQ(natsConnection_SubscribeSync(&heard_rooms, peer, "relayhub.>"), NATS_OK);
    ASSERT_EQ(natsConnection_Flush(peer), NATS_OK);
    wait_until_subscribed();
    // what this hub publishes
    const char *paths[] = {"/a", "/", "/a.b/c", "/a"};
    for (const char *p : paths)
        bridge.publish(room(p), reinterpret_cast<const uint8_t *>(p), uint32_t(strlen(p)));
    std::vector<std::pair<uint64_t, std::string>> heard_all; // by sequence number
    for (size_t i = 0; i < 4; ++i) {
        natsMsg *m = nullptr;
        // the default room on one subscription, the others on the other
        if (natsSubscription_NextMsg(&m, heard_rooms, 200) != NATS_OK) {
            ASSERT_EQ(natsSubscription_NextMsg(&m, heard, 5000), NATS_OK);
        }
        uint64_t hub = 0, seq = 0;
        ASSERT_TRUE(tag_read(natsMsg_GetReply(m), hub, seq));
        heard_all.emplace_back(seq, natsMsg_GetSubject(m));
        natsMsg_Destroy(m);
    }
    std::sort(heard_all.begin(), heard_all.end());
    const uint64_t first = heard_all[0].first;
    EXPECT_EQ(heard_all,
              (std::vector<std::pair<uint64_t, std::string>>{{first, "relayhub.a"},
                                                             {first + 1, "relayhub"},
                                                             {first + 2, "relayhub.a%2Eb.c"},
                                                             {first + 3, "relayhub.a"}}));
    // what another hub publishes, its sequence across rooms, and a plain client
    ::testing::internal::CaptureStdout();
    char tag[tag_capacity];
    const char *to[] = {"relayhub.x", "relayhub", "relayhub.x.y", "relayhub.x"};
    for (uint64_t s = 1; s <= 4; ++s) {
        tag_write(tag, 0xdef, s);
        from_hub(tag, std::to_string(s), to[s - 1]);
    }
    from_hub("", "plain", "relayhub.a%2Eb.c");
    from_hub("", "no room", "relayhub.a%2Fb");
    from_hub("", "no room", "relayhub.a!");
    from_hub("", "end", "relayhub");
    ASSERT_TRUE(eventually([&] { return delivered.count() == 6 && delivered.flushed; }));
    // each room in its order (rooms are delivered apart, so not across them)
    std::map<std::string, std::vector<std::string>> by_room;
    {
        std::lock_guard g(delivered.m);
        for (size_t i = 0; i < delivered.pieces.size(); ++i)
            by_room[delivered.rooms[i]].push_back(delivered.pieces[i]);
    }
    EXPECT_EQ(
        by_room,
        (std::map<std::string, std::vector<std::string>>{
            {"/x", {"1", "4"}}, {"/", {"2", "end"}}, {"/x/y", {"3"}}, {"/a.b/c", {"plain"}}}));
    stop();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

// A room whose receiver stops reading holds only its own remote messages:
// the other rooms' go on at once, its own wait up to the lane's bound, and
// what is beyond the bound is dropped and counted, not lost silently.
TEST_F(Bridge, AStalledRoomHoldsOnlyItsOwnMessages) {
    start(1000, true);
    wait_until_subscribed("relayhub.x");
    {
        std::lock_guard g(delivered.m);
        delivered.stalled = "/x";
    }
    ::testing::internal::CaptureStdout();
    char tag[tag_capacity];
    uint64_t seq = 0;
    auto send = [&](const char *subject, const std::string &data) {
        tag_write(tag, 0xfeed, ++seq);
        from_hub(tag, data, subject);
    };
    // one that the stalled room's lane holds in delivery, a full lane, and 5 more
    const int flood = 1 + pending_messages + 5;
    send("relayhub.x", "x0");
    ASSERT_TRUE(eventually([&] {
        std::lock_guard g(delivered.m);
        return delivered.holding;
    }));
    // In runs, each followed by a mark in another room: the mark's delivery
    // shows that the run has left the NATS client's queue, so that a busy
    // machine never fills that queue and has the client drop what follows.
    std::vector<std::string> marks;
    auto mark = [&] {
        marks.emplace_back("z"); // appended, not "z" + ...: GCC 12 warns falsely on that form
        marks.back() += std::to_string(marks.size() - 1);
        send("relayhub.z", marks.back());
        ASSERT_EQ(natsConnection_Flush(peer), NATS_OK);
        ASSERT_TRUE(eventually([&] { return delivered.count() == marks.size(); }));
    };
    for (int i = 1; i < flood; ++i) {
        std::string data = "x"; // appended, not "x" + ...: GCC 12 warns falsely on that form
        data += std::to_string(i);
        send("relayhub.x", data);
        if (i % 1024 == 0) mark();
    }
    mark();
    send("relayhub.y", "y0");
    send("relayhub", "d0");
    ASSERT_EQ(natsConnection_Flush(peer), NATS_OK);
    const size_t others = marks.size() + 2; // delivered while /x is held
    ASSERT_TRUE(eventually([&] {
        std::lock_guard g(delivered.m);
        std::vector<std::string> got = delivered.pieces, want = marks;
        want.insert(want.end(), {"d0", "y0"});
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        return got == want && delivered.flushed;
    })) << delivered.count();
    ASSERT_TRUE(eventually([&] { return bridge.totals().dropped == 5; }))
        << bridge.totals().dropped;
    {
        std::lock_guard g(delivered.m);
        delivered.stalled.clear();
    }
    delivered.resumed.notify_all();
    ASSERT_TRUE(eventually([&] { return delivered.count() == others + size_t(flood - 5); }));
    std::vector<std::string> want;
    for (int i = 0; i < flood - 5; ++i)
        want.push_back("x" + std::to_string(i));
    {
        std::lock_guard g(delivered.m);
        EXPECT_EQ(std::vector<std::string>(delivered.pieces.begin() + long(others),
                                           delivered.pieces.end()),
                  want);
        EXPECT_TRUE(delivered.flushed);
    }
    // the sequence ran on across the rooms: nothing was lost on the way
    EXPECT_EQ(bridge.totals().lost, 0u);
    stop();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "!! nats  5 messages dropped: the local receivers are too slow (5 in all)\n");
}

// Without rooms the NATS client's own thread delivers: held there, its queue
// fills and the client drops the rest. Those drops stay counted once the
// connection is closed, and the last report after it adds none and takes
// none back.
TEST_F(Bridge, DropsOfTheNatsClientStayCountedAfterTheClose) {
    start(1000, false);
    wait_until_subscribed();
    {
        std::lock_guard g(delivered.m);
        delivered.stalled = "/";
    }
    ::testing::internal::CaptureStdout();
    char tag[tag_capacity];
    uint64_t seq = 0;
    for (int i = 0; i < 1 + pending_messages + 5; ++i) {
        tag_write(tag, 0xd0, ++seq);
        std::string data = "d"; // appended, as above
        data += std::to_string(i);
        from_hub(tag, data);
    }
    ASSERT_EQ(natsConnection_Flush(peer), NATS_OK);
    ASSERT_TRUE(eventually([&] { return bridge.totals().dropped >= 5; }));
    const uint64_t dropped = bridge.totals().dropped;
    stop();
    // Whether the reporter spoke before the close or not: its lines add up
    // to what was dropped, and the last tells it in all.
    std::istringstream out(::testing::internal::GetCapturedStdout());
    unsigned long long sum = 0, in_all = 0, n = 0;
    for (std::string line; std::getline(out, line);) {
        ASSERT_EQ(sscanf(line.c_str(),
                         "!! nats  %llu messages dropped: the local receivers are too slow (%llu "
                         "in all)",
                         &n, &in_all),
                  2)
            << line;
        sum += n;
    }
    EXPECT_EQ(sum, dropped);
    EXPECT_EQ(in_all, dropped);
}

// What one hub sends between the pieces of its message, and another hub's
// message meanwhile, wait until the message has ended: its receivers get it
// whole, whatever came between on the wire.
void message_goes_whole(Bridge &t, bool rooms) {
    t.start(1000, rooms);
    t.wait_until_subscribed();
    char tag[tag_capacity];
    uint64_t seq_a = 100, seq_b = 200;
    auto send = [&](uint64_t hub, mark_t mark, const std::string &data, uint32_t index = 0) {
        tag_write(tag, hub, hub == 0xa ? ++seq_a : ++seq_b, mark, index);
        t.from_hub(tag, data);
    };
    const std::string long_piece(2500, 'm'); // longer than this hub's pieces
    send(0xa, mark_first_text, "a1");
    send(0xb, mark_first_binary, "b1");
    send(0xa, mark_whole, "aw");
    send(0xa, mark_middle, long_piece, 1);
    send(0xb, mark_middle, "b2", 1);
    send(0xa, mark_end, "a3", 2);
    t.from_hub("", "plain");
    send(0xb, mark_end, "", 2);
    ASSERT_TRUE(eventually([&] { return t.delivered.count() == 10 && t.delivered.flushed; }))
        << t.delivered.count();
    const std::string m = long_piece.substr(0, 1000);
    EXPECT_EQ(t.delivered.pieces,
              (std::vector<std::string>{"[a1", "|" + m, "|" + m, "|" + m.substr(0, 500), "|a3]",
                                        "[b1", "|b2", "|]", "aw", "plain"}));
}

TEST_F(Bridge, AMessageInPiecesGoesWholeBeforeAnythingElse) {
    message_goes_whole(*this, false);
}

TEST_F(Bridge, AMessageInPiecesGoesWholeInItsRoomsLane) {
    message_goes_whole(*this, true);
}

// Any NATS client may write a hub's marks: an open message that stalls,
// grows past the limit, or misses a piece, is cut at its receivers and the
// rest of it dropped, and a piece whose message never opened here goes
// nowhere.
TEST_F(Bridge, AMessageThatStallsOrGrowsTooLongIsCut) {
    start(1000, false, 10, 300);
    wait_until_subscribed();
    char tag[tag_capacity];
    uint64_t seq = 0;
    auto send = [&](mark_t mark, const std::string &data, uint32_t index = 0) {
        tag_write(tag, 0xa, ++seq, mark, index);
        from_hub(tag, data);
    };
    send(mark_middle, "stray");  // its start never came
    send(mark_first_text, "s1"); // stalls
    from_hub("", "held");        // waits for the stall's cut
    ASSERT_TRUE(eventually([&] { return delivered.count() == 3; })) << delivered.count();
    send(mark_first_binary, "0123456789x"); // too long at once: dropped
    send(mark_end, "gone");
    send(mark_first_binary, "t1");
    send(mark_middle, "t2t2t2t2t2", 1); // past 10 bytes
    send(mark_end, "t3", 2);
    send(mark_first_text, "o1");
    send(mark_first_text, "n1"); // the end of o1 was lost on the way
    send(mark_end, "n2", 1);
    send(mark_first_text, "l1");
    send(mark_middle, "l3", 2); // piece 1 was lost on the way
    send(mark_end, "l4", 3);
    send(mark_first_text, "w1");
    send(mark_end, "w2", 1);
    ASSERT_TRUE(eventually([&] { return delivered.count() == 13; })) << delivered.count();
    EXPECT_EQ(delivered.pieces,
              (std::vector<std::string>{"[s1", "|]", "held", "[t1", "|]", "[o1", "|]", "[n1",
                                        "|n2]", "[l1", "|]", "[w1", "|w2]"}));
}

// A bridge stopped while no server answers (never reached, or gone since)
// ends every part of the NATS client it started: under the leak checker, the
// subscriptions' ends that the close hands to the shared delivering thread
// must have been taken and freed. Each round leaves the library and starts it
// again, and a round that misses them shows at the process's end.
TEST(BridgeStop, WhileNoServerAnswersLeavesNothingBehind) {
    for (int round = 0; round < 40; ++round) {
        const std::string url = "nats://127.0.0.1:" + std::to_string(free_port());
        federation_settings_t s;
        s.servers = url.c_str();
        s.piece = 1000;
        s.rooms = round % 4 != 0;
        delivered_t delivered;
        bridge_t bridge;
        ::testing::internal::CaptureStdout();
        ASSERT_EQ(bridge.start(s, delivered_t::to, &delivered), 0);
        const auto begun = std::chrono::steady_clock::now();
        bridge.stop();
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(4)) << out;
        EXPECT_NE(out.find("!! nats  cannot connect to"), std::string::npos) << out;
    }
}

} // namespace
