// The buffer arena: its lines on standard error, the block it holds, its
// release, and the failure report when no memory can be had.
#include <cinttypes>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "memory/ram.h"
#include "platform/os.h"
#include "relay/server.h"

// Under a sanitizer an allocation beyond any address space must fail the way
// the C library's does, not end the test program.
extern "C" const char *__asan_default_options() {
    return "allocator_may_return_null=1";
}
extern "C" const char *__tsan_default_options() {
    return "allocator_may_return_null=1";
}

namespace {
std::string capture_init(ram_t &ram, uint32_t units, int &result) {
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    result = ram.init(units);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "") << "the arena writes to standard error only";
    return ::testing::internal::GetCapturedStderr();
}

bool huge_pages_usable(uint64_t bytes) {
    return os_large_page_size() != 0 && os_may_lock(bytes) && os_huge_pages_free() >= bytes;
}
} // namespace

TEST(Arena, PrepareLooksUpTheSizes) {
    ram_t ram;
    ram.report = 1;
    ram.prepare();
    EXPECT_EQ(ram.report, 0);
    EXPECT_EQ(ram.base, nullptr);
    EXPECT_EQ(ram.sys_granularity, 65536u);
    EXPECT_EQ(ram.sys_page_size, os_page_size());
    const uint32_t huge = os_large_page_size();
    EXPECT_EQ(ram.large_page, huge != 0 ? huge : 2u << 20);
    EXPECT_EQ(ram.awe, huge != 0 ? 1 : 0);
}

TEST(Arena, ReleaseWithNothingHeldChangesNothing) {
    ram_t ram;
    EXPECT_EQ(ram.release(), -1);
    ram.prepare();
    const uint8_t awe = ram.awe;
    EXPECT_EQ(ram.release(), -1);
    EXPECT_EQ(ram.awe, awe);
    EXPECT_EQ(ram.base, nullptr);
}

TEST(Arena, HeapBlockLinesAndRelease) {
    ram_t ram;
    ram.prepare();
    ram.report = 1;
    if (huge_pages_usable(ram.large_page)) GTEST_SKIP() << "huge pages are reserved here";
    int r = 0;
    const std::string err = capture_init(ram, 1, r);
    ASSERT_EQ(r, 0);
    ASSERT_NE(ram.base, nullptr);
    EXPECT_EQ(ram.awe, 0);
    EXPECT_EQ(ram.size, size_t(ram.large_page));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(ram.base) % ram.large_page, 0u);

    // One line: the page-size text stays open and the align line ends it.
    char head[64];
    snprintf(head, sizeof head, ":: page size %3u MB  :: align %4u MB RAM at: 0x",
             ram.large_page >> 20, ram.large_page >> 20);
    ASSERT_EQ(err.rfind(head, 0), 0u) << err;
    const std::string tail = ram.locked ? " [LOCKED]\n" : " \n";
    char address[32];
    snprintf(address, sizeof address, "%08" PRIxPTR, reinterpret_cast<uintptr_t>(ram.base));
    EXPECT_EQ(err, head + std::string(address) + tail);

    if (ram.locked) {
        for (size_t i = 0; i < ram.size; i += 4096)
            ASSERT_EQ(ram.base[i], 0);
    }
    memset(ram.base, 0xAB, ram.size); // the whole block is usable

    const uint8_t locked = ram.locked;
    EXPECT_EQ(ram.release(), 0);
    EXPECT_EQ(ram.base, nullptr);
    EXPECT_EQ(ram.locked, locked); // the flags outlive the release
    EXPECT_EQ(ram.release(), -1);
}

TEST(Arena, QuietWithoutReport) {
    ram_t ram;
    ram.prepare();
    int r = 0;
    EXPECT_EQ(capture_init(ram, 2, r), "");
    ASSERT_EQ(r, 0);
    EXPECT_EQ(ram.size, size_t(2) * ram.large_page);
    ram.reset();
    EXPECT_EQ(ram.base, nullptr);
    EXPECT_EQ(ram.large_page, 0u);
}

// The largest count asks for far more than any address space: the request
// fails with the report instead of wrapping around to a small block.
TEST(Arena, NoMemoryIsReportedAndFails) {
    ram_t ram;
    ram.prepare();
    ram.report = 1;
    int r = 0;
    std::string err = capture_init(ram, 0xffffffffu, r);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizer's allocator announces the failure on standard error.
    size_t at = err.find("==");
    if (at != std::string::npos) err.erase(at, err.find('\n', at) + 1 - at);
#endif
    EXPECT_EQ(r, -1);
    EXPECT_EQ(ram.base, nullptr);
    EXPECT_EQ(ram.size, size_t(0xffffffffu) * ram.large_page);
    char expected[256];
    snprintf(expected, sizeof expected,
             ":: page size %3u MB  :: align %4llu MB RAM at: 0x00000000 \n"
             "!! _aligned_malloc() failed to allocate RAM!\n"
             "   ^ERROR: 12, Cannot allocate memory\n",
             ram.large_page >> 20, static_cast<unsigned long long>(ram.size >> 20));
    EXPECT_EQ(err, expected);
    EXPECT_EQ(ram.release(), -1);
}

// Where the system has a reserved pool of huge pages and the process may lock
// them, the block is made of them.
TEST(Arena, HugePagesWhenReservedAndLockable) {
    ram_t ram;
    ram.prepare();
    ram.report = 1;
    if (!huge_pages_usable(ram.large_page)) GTEST_SKIP() << "no free huge pages reserved here";
    int r = 0;
    const std::string err = capture_init(ram, 1, r);
    ASSERT_EQ(r, 0);
    EXPECT_EQ(ram.awe, 1);
    char expected[160];
    snprintf(expected, sizeof expected,
             ":: AWE %9u MB physical RAM at: 0x%08" PRIxPTR "\n:: page size %3u MB  ",
             ram.large_page >> 20, reinterpret_cast<uintptr_t>(ram.base), ram.large_page >> 20);
    EXPECT_EQ(err, expected);
    for (size_t i = 0; i < ram.size; i += 4096)
        ASSERT_EQ(ram.base[i], 0);
    EXPECT_EQ(ram.release(), 0);
    EXPECT_EQ(ram.awe, 1);
    EXPECT_EQ(ram.release(), -1);
}

// Packet length, slot size and arena units derived from the configuration.
TEST(ArenaSizes, PacketLengthSlotAndUnits) {
    constexpr uint32_t mib2 = 2u << 20;
    struct {
        uint16_t connections;
        uint32_t requested;
        int32_t protocol;
        uint32_t length;
        uint32_t slot;
        uint32_t units; // 0: checked against the slot's stride only
    } cases[] = {
        {32, 4096, 6, 4096, 4096, 1},
        {32, 1472, 6, 1472, 4096, 1},
        {32, 65507, 6, 65507, 65536, 3},
        {1, 0, 6, mib2, mib2, 0},
        {32, 3000000, 6, mib2, mib2, 0},
        {32, 5000, 6, 5000, 8192, 0},
        {32, 2147483647, 6, mib2, mib2, 0},
        {32, 70000, 17, 65112, 65536, 0}, // not TCP: capped to a datagram
        {32, 60000, 17, 60000, 61440, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.connections << " x " << c.requested);
        slot_sizes_t z = derive_sizes(c.requested, c.protocol, c.connections, mib2);
        EXPECT_EQ(z.packet_length, c.length);
        EXPECT_EQ(z.slot, c.slot);
        // Each slot holds its receive buffer and two send halves that take a
        // full packet with a frame header in front; the arena holds them all.
        EXPECT_GE(z.stride, 3 * z.slot);
        EXPECT_GE(z.half, z.packet_length + 10);
        EXPECT_GE(z.stride, z.slot + 2 * z.half);
        EXPECT_EQ(z.units, (uint64_t(c.connections) * z.stride + mib2 - 1) / mib2);
        if (c.units != 0) {
            EXPECT_EQ(z.units, c.units);
        }
        // Small packets gather: a half takes at least two whole packets
        // with their headers up to 4096 bytes, one above 8192.
        const uint32_t framed = z.packet_length + 16;
        EXPECT_GE(z.half / framed, z.packet_length <= 4096 ? 2u : 1u);
        EXPECT_LE(z.half / framed, 4u);
    }
}
