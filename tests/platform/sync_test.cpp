// Auto-reset events and threads: one waiter per set, destroy as the signal to
// give up, and holders that may go away while threads still wait on them.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sync.h"

using namespace std::chrono_literals;

namespace {

// Starts n threads that each wait once on ev and record the result.
struct waiters_t {
    std::vector<std::thread> threads;
    std::atomic<int> started{0};
    std::atomic<int> passed{0};
    std::atomic<int> removed{0};

    waiters_t(event_t &ev, int n) {
        for (int i = 0; i < n; ++i)
            threads.emplace_back([this, &ev] {
                ++started;
                int r = ev.wait();
                if (r == 0) ++passed;
                if (r == EIDRM) ++removed;
            });
        while (started < n)
            std::this_thread::yield();
        // Give the threads time to block inside wait(); nothing below relies
        // on it for correctness except that a set finds them blocked.
        std::this_thread::sleep_for(100ms);
    }
    // Waits (bounded) until `count` results have been recorded.
    bool settle(int count) {
        for (int i = 0; i < 500 && passed + removed < count; ++i)
            std::this_thread::sleep_for(10ms);
        return passed + removed >= count;
    }
    void join() {
        for (auto &t : threads)
            t.join();
    }
};

} // namespace

TEST(Event, NeverCreatedOrDestroyedReturnsEidrmAtOnce) {
    event_t never;
    EXPECT_FALSE(never.valid());
    EXPECT_EQ(never.wait(), EIDRM);
    EXPECT_EQ(never.wait_for(10'000), EIDRM);
    never.set(); // no effect on an absent event
    never.destroy();
    EXPECT_EQ(never.wait(), EIDRM);

    event_t ev;
    ev.create(true);
    ev.destroy();
    EXPECT_FALSE(ev.valid());
    EXPECT_EQ(ev.wait(), EIDRM); // a pending signal does not survive destroy
}

TEST(Event, AutoResetAndSetsWithoutWaiterCoalesce) {
    event_t ev;
    ev.create(false);
    EXPECT_EQ(ev.wait_for(20), ETIMEDOUT);
    ev.set();
    ev.set();
    EXPECT_EQ(ev.wait_for(0), 0);
    EXPECT_EQ(ev.wait_for(20), ETIMEDOUT); // the second set was not kept

    event_t initially;
    initially.create(true);
    EXPECT_EQ(initially.wait(), 0);
    EXPECT_EQ(initially.wait_for(20), ETIMEDOUT);
    initially.create(true); // a second create in one holder is ignored
    EXPECT_EQ(initially.wait_for(20), ETIMEDOUT);
}

TEST(Event, EachSetLetsExactlyOneBlockedWaiterThrough) {
    event_t ev;
    ev.create(false);
    {
        waiters_t w(ev, 3);
        ev.set();
        ASSERT_TRUE(w.settle(1));
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(w.passed, 1);
        ev.destroy(); // a failure above must not leave threads blocked
        w.join();
    }
    // Sets in a row while threads wait release one thread each, also when
    // the woken ones have not run yet; nothing is left over afterwards.
    event_t burst;
    burst.create(false);
    waiters_t w(burst, 8);
    for (int i = 0; i < 8; ++i)
        burst.set();
    EXPECT_TRUE(w.settle(8));
    EXPECT_EQ(burst.wait_for(20), ETIMEDOUT);
    burst.destroy();
    w.join();
    EXPECT_EQ(w.passed, 8);
}

TEST(Event, DestroyWakesEveryWaiterWithEidrm) {
    event_t ev;
    ev.create(false);
    waiters_t w(ev, 2);
    ev.destroy();
    w.join();
    EXPECT_EQ(w.removed, 2);
    EXPECT_EQ(w.passed, 0);
}

TEST(Event, TimedWaitersGiveUpWithoutEatingASet) {
    event_t ev;
    ev.create(false);
    EXPECT_EQ(ev.wait_for(10), ETIMEDOUT);
    ev.set();
    EXPECT_EQ(ev.wait_for(1000), 0);
}

// The holder goes away while threads wait: they wake with EIDRM and none of
// them touches the freed holder (checked under the sanitizers).
TEST(Event, HolderDestroyedWhileThreadsWait) {
    auto ev = std::make_unique<event_t>();
    ev->create(false);
    waiters_t w(*ev, 4);
    ev.reset();
    w.join();
    EXPECT_EQ(w.removed, 4);
}

// Many handoffs through a pair of events, as a broadcaster and a writer use
// them: every packet is delivered once, none is lost or doubled.
TEST(Event, PingPongHandoffLosesNothing) {
    event_t ev_data, ev_sent;
    ev_data.create(false);
    ev_sent.create(true);
    constexpr int rounds = 20000;
    int slot = -1;
    long sum = 0;
    std::thread writer([&] {
        while (ev_data.wait() == 0) {
            sum += slot;
            ev_sent.set();
        }
    });
    std::vector<std::thread> senders;
    std::atomic<int> next{0};
    for (int s = 0; s < 3; ++s)
        senders.emplace_back([&] {
            for (int i; (i = next.fetch_add(1)) < rounds;) {
                ASSERT_EQ(ev_sent.wait(), 0);
                slot = i;
                ev_data.set();
            }
        });
    for (auto &t : senders)
        t.join();
    ASSERT_EQ(ev_sent.wait(), 0); // the last packet was taken
    ev_data.destroy();
    writer.join();
    EXPECT_EQ(sum, long(rounds) * (rounds - 1) / 2);
}

TEST(Thread, ClearRecordOperationsDoNothing) {
    thread_t t;
    EXPECT_FALSE(t.valid());
    t.wait();
    t.release();
    EXPECT_FALSE(t.valid());
}

TEST(Thread, RunsWaitsAndReleasesItself) {
    struct ctx_t {
        thread_t self;
        event_t go;
        std::atomic<int> value{0};
    } c;
    c.go.create(false);
    ASSERT_EQ(c.self.create(
                  [](void *p) -> uint32_t {
                      auto *c = static_cast<ctx_t *>(p);
                      if (c->go.wait() == 0) c->value = 7;
                      c->self.release(); // a finishing thread releases its own record
                      return 0;
                  },
                  &c),
              0);
    EXPECT_TRUE(c.self.valid());
    EXPECT_EQ(c.self.create([](void *) -> uint32_t { return 0; }, nullptr), EINVAL);
    c.go.set();
    // Waiting stays possible after the thread released its record.
    std::thread second_waiter([&] { c.self.wait(); });
    c.self.wait();
    second_waiter.join();
    EXPECT_EQ(c.value, 7);
    EXPECT_FALSE(c.self.valid());
}

TEST(Thread, RecordStillValidAtDestructionIsStoppedAndReleased) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    {
        thread_t t;
        ASSERT_EQ(t.create(
                      [](void *p) -> uint32_t {
                          std::this_thread::sleep_for(100ms);
                          static_cast<std::atomic<bool> *>(p)->store(true);
                          return 0;
                      },
                      done.get()),
                  0);
    }
    EXPECT_TRUE(*done); // the destruction waited for the routine
}

// The libraries' thread-local clean-ups (the TLS library frees its per-thread
// state so) run after the routine has returned: an owner that waited must not
// go on, or end the process, while they still run. The relay's slot threads
// release their own records.
#ifndef _WIN32
TEST(Thread, WaitReturnsOnceTheThreadLocalCleanUpsAreDone) {
    static std::atomic<bool> cleaned;
    struct late_t {
        ~late_t() {
            std::this_thread::sleep_for(100ms);
            cleaned = true;
        }
    };
    struct ctx_t {
        thread_t t;
        bool releases_itself;
    };
    for (const bool itself : {false, true}) {
        cleaned = false;
        ctx_t c{{}, itself};
        ASSERT_EQ(c.t.create(
                      [](void *p) -> uint32_t {
                          static thread_local late_t late;
                          (void)&late;
                          auto *c = static_cast<ctx_t *>(p);
                          if (c->releases_itself) c->t.release();
                          return 0;
                      },
                      &c),
                  0);
        c.t.wait();
        EXPECT_TRUE(cleaned) << (itself ? "released by itself" : "released by its owner");
        c.t.wait(); // once more: joined already
        c.t.release();
    }
}
#endif

// Windows: tests/platform/windows/os_test.cpp reads the reserve from the thread block.
#ifndef _WIN32
TEST(Thread, StackHoldsTheReservedSize) {
    thread_t t;
    t.stack_size = 0; // the relay's default
    std::atomic<size_t> size{0};
    ASSERT_EQ(t.create(
                  [](void *p) -> uint32_t {
                      pthread_attr_t a;
                      size_t s = 0;
                      if (pthread_getattr_np(pthread_self(), &a) == 0) {
                          pthread_attr_getstacksize(&a, &s);
                          pthread_attr_destroy(&a);
                      }
                      static_cast<std::atomic<size_t> *>(p)->store(s);
                      return 0;
                  },
                  &size),
              0);
    t.wait();
    t.release();
    EXPECT_GE(size.load(), size_t(relay_stack_size));
}
#endif
