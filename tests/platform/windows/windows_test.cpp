// What the platform does on Windows alone: the system's error texts, the
// reserved thread stacks, the process priority, the arena's memory, the
// process figures and the reload event.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>

#include <gtest/gtest.h>
// GetCurrentThreadStackLimits is Windows 8's; the tests alone use it.
#undef _WIN32_WINNT
#define _WIN32_WINNT 0x0602
#include <windows.h>

#include "platform/console.h"
#include "platform/os.h"
#include "platform/sync.h"

// Where Wine differs from Windows, a test says so and asks less of it.
static bool under_wine() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

TEST(Windows, ErrorReportsCarryTheSystemsNumberAndText) {
    const char *text = os_error_text(ERROR_FILE_NOT_FOUND);
    ASSERT_NE(text, nullptr);
    const std::string t = text;
    EXPECT_FALSE(t.empty());
    EXPECT_EQ(t.find_first_of("\r\n"), std::string::npos) << t; // the report ends the line itself

    ::testing::internal::CaptureStdout();
    EXPECT_EQ(report_error(ERROR_FILE_NOT_FOUND, "open(name)"), uint32_t(ERROR_FILE_NOT_FOUND));
    report_error(0x2000ff00u, ""); // no system text: "(null)" and no line end
    print_w("|next\n");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "open(name)\n   ^ERROR: 2, " + t + "\n\n   ^ERROR: 536936192, (null)|next\n");
}

// Wine's message table lacks Winsock's numbers, which Windows has.
TEST(Windows, SocketErrorsHaveTexts) {
    const char *text = os_error_text(10048); // WSAEADDRINUSE
    if (text == nullptr && under_wine()) GTEST_SKIP() << "Wine has no text for Winsock's numbers";
    ASSERT_NE(text, nullptr);
    EXPECT_GT(strlen(text), 0u);
}

// A pipe or a file gets the UTF-8 bytes as they are.
TEST(Windows, PipeGetsUtf8) {
    ::testing::internal::CaptureStdout();
    print_w(":: %s \xd0\x9f\xd1\x80\xd0\xb8\n", "x");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), ":: x \xd0\x9f\xd1\x80\xd0\xb8\n");
}

// The size given is the stack's reserve, not its first commit.
TEST(Windows, ThreadStackReservesTheRelaysSize) {
    thread_t t;
    std::atomic<uint64_t> size{0};
    ASSERT_EQ(t.create(
                  [](void *p) -> uint32_t {
                      ULONG_PTR low = 0, high = 0;
                      GetCurrentThreadStackLimits(&low, &high);
                      static_cast<std::atomic<uint64_t> *>(p)->store(high - low);
                      return 0;
                  },
                  &size),
              0);
    t.wait();
    t.release();
    if (under_wine()) {
        // Wine reserves at least 1 MiB for every thread.
        EXPECT_GE(size.load(), uint64_t(relay_stack_size));
        EXPECT_LE(size.load(), uint64_t(1) << 20);
    } else {
        EXPECT_EQ(size.load(), uint64_t(relay_stack_size));
    }
}

TEST(Windows, PriorityIsHighWithoutBoosts) {
    os_raise_priority();
    EXPECT_EQ(GetPriorityClass(GetCurrentProcess()), DWORD(HIGH_PRIORITY_CLASS));
    BOOL boost_disabled = FALSE;
    ASSERT_TRUE(GetProcessPriorityBoost(GetCurrentProcess(), &boost_disabled));
    if (under_wine()) GTEST_SKIP() << "Wine keeps no priority-boost setting";
    EXPECT_TRUE(boost_disabled);
}

TEST(Windows, ArenaMemoryIsAlignedLockedAndWiped) {
    const uint32_t large = os_large_page_size();
    const size_t align = large != 0 ? large : 2u << 20;
    const size_t size = align;
    os_raise_memlock(size + 8ull * align);
    auto *base = static_cast<uint8_t *>(os_aligned_alloc(align, size));
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(base) % align, 0u);
    EXPECT_EQ(os_lock_memory(base, size), 0) << errno;
    memset(base, 0xa5, size);
    os_wipe(base, size);
    EXPECT_EQ(base[0], 0);
    EXPECT_EQ(base[size - 1], 0);
    os_unlock_memory(base, size);
    os_aligned_free(base);

    // Large pages: only with the privilege to lock pages; without it the
    // mapping fails with the system's number for the missing privilege.
    if (large == 0) GTEST_SKIP() << "the system reports no large pages";
    void *pages = os_map_huge_pages(large);
    if (os_may_lock(large)) {
        ASSERT_NE(pages, nullptr) << errno;
        static_cast<uint8_t *>(pages)[0] = 1;
        os_unmap_huge_pages(pages, large);
    } else if (pages == nullptr) {
        // Wine refuses the flag itself (87, a wrong parameter).
        EXPECT_EQ(errno, under_wine() ? ERROR_INVALID_PARAMETER : ERROR_PRIVILEGE_NOT_HELD);
    } else {
        os_unmap_huge_pages(pages, large); // a system that gives them without the privilege
    }
}

TEST(Windows, ProcessFigures) {
    os_process_figures_t f;
    ASSERT_TRUE(os_process_figures(f));
    EXPECT_GT(f.resident_bytes, 0u);
    if (!under_wine()) {
        EXPECT_GT(f.open_fds, 0u); // Wine counts no handles
    }
    const double now = double(time(nullptr));
    EXPECT_LE(f.start_time_seconds, now + 1);
    EXPECT_GT(f.start_time_seconds, now - 86400);
}

// Another process asks for a reload or a stop by setting the process's
// named events; nothing set is a time-out, and the end ends every wait.
TEST(Windows, NamedEventsWakeTheSignalWaiterAndEnd) {
    os_block_signals();
    EXPECT_EQ(os_wait_signal(10), os_signal_none);
    const struct {
        const wchar_t *kind;
        os_signal_t expected;
    } cases[] = {{L"reload", os_signal_reload}, {L"stop", os_signal_stop}};
    for (const auto &c : cases) {
        wchar_t name[64];
        swprintf(name, 64, L"Local\\relayhub-%ls-%lu", c.kind, GetCurrentProcessId());
        HANDLE outside = OpenEventW(EVENT_MODIFY_STATE, FALSE, name);
        ASSERT_NE(outside, nullptr);
        ASSERT_TRUE(SetEvent(outside));
        EXPECT_EQ(os_wait_signal(-1), c.expected);
        CloseHandle(outside);
    }
    os_end_signal_wait();
    EXPECT_EQ(os_wait_signal(-1), os_signal_ended);
    EXPECT_EQ(os_wait_signal(-1), os_signal_ended);
}
