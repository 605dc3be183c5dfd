// Console output: the two-line failure report, bounded formatting, and one
// call never being cut by another thread's.
#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/console.h"

// The texts are glibc's; Windows: tests/platform/windows/os_test.cpp.
#ifndef _WIN32
TEST(Console, ReportErrorForms) {
    ::testing::internal::CaptureStdout();
    // The returned value is the number passed in; the label gets a line of its own, then an
    // indented caret line with the number and the system text.
    EXPECT_EQ(report_error(ENOENT, "open(name)"), uint32_t(ENOENT));
    // A null label prints no label line at all.
    EXPECT_EQ(report_error(ECONNREFUSED, nullptr), uint32_t(ECONNREFUSED));
    // An empty label still prints an empty line, and the missing system text shows as "(null)".
    EXPECT_EQ(report_error(4000, ""), 4000u); // no system text: no line end either
    // "|next" lands right after "(null)", which shows that the report left its line open.
    print_w("|next\n");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "open(name)\n   ^ERROR: 2, No such file or directory\n"
              "   ^ERROR: 111, Connection refused\n"
              "\n   ^ERROR: 4000, (null)|next\n");

    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    // The report goes to the stream given, and stdout is captured too so the test can check that
    // it stays empty.
    freport_error(stderr, ENOMEM, "!! _aligned_malloc() failed to allocate RAM!");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(
        ::testing::internal::GetCapturedStderr(),
        "!! _aligned_malloc() failed to allocate RAM!\n   ^ERROR: 12, Cannot allocate memory\n");
}
#endif

TEST(Console, SprintNeverWritesBeyondCapacity) {
    char buf[16];
    memset(buf, '#', sizeof buf);
    // Capacity 8 holds seven characters plus the terminator, and the count written is returned.
    EXPECT_EQ(sprint_a(buf, 8, "%s", "1234567"), 7);
    EXPECT_STREQ(buf, "1234567");
    memset(buf, '#', sizeof buf);
    // Eight characters would need nine bytes, so the call gives -1 and no cut string.
    EXPECT_EQ(sprint_a(buf, 8, "%s", "12345678"), -1);
    EXPECT_EQ(buf[0], 0); // always terminated
    // The '#' fill from index 8 on is untouched, so nothing was written past the capacity.
    for (size_t i = 8; i < sizeof buf; ++i)
        EXPECT_EQ(buf[i], '#');
    EXPECT_EQ(sprint_a(buf, 0, "x"), -1);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(sprint_a(nullptr, 8, "x"), -1);
}

TEST(Console, OneCallIsOneUncutWrite) {
    constexpr int threads = 4;
    constexpr int lines = 2000;
    ::testing::internal::CaptureStdout();
    // Four threads print 2000 lines each; a call cut by another thread would show as a wrong
    // length or mixed letters.
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([t] {
            const std::string body(120, char('a' + t));
            for (int i = 0; i < lines; ++i)
                print_w(":: %d %s %05d\n", t, body.c_str(), i);
        });
    for (auto &p : pool)
        p.join();
    std::istringstream in(::testing::internal::GetCapturedStdout());
    std::string line;
    int count[threads] = {};
    int next[threads] = {};
    while (std::getline(in, line)) {
        // The length is 131: three for ":: ", the digit, a space, 120 letters, a space and five
        // counter digits.
        ASSERT_EQ(line.size(), 3u + 1 + 1 + 120 + 1 + 5) << line;
        int t = line[3] - '0';
        ASSERT_TRUE(t >= 0 && t < threads) << line;
        ASSERT_EQ(line.substr(5, 120), std::string(120, char('a' + t))) << line;
        // The counter starts at index 126, that is 5 + 120 + 1.
        ASSERT_EQ(std::stoi(line.substr(126)), next[t]++) << line; // each thread's lines in order
        ++count[t];
    }
    for (int t = 0; t < threads; ++t)
        EXPECT_EQ(count[t], lines);
}
