// Whole-file reads (the token file) and telling a missing file from one that
// cannot be read, the same on every system.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "platform/os.h"

namespace {
std::string temp_path(const char *name) {
    return ::testing::TempDir() + name;
}
} // namespace

TEST(File, ReadsUpToTheBufferAndTellsAMissingFile) {
    const std::string path = temp_path("relayhub-file-test.txt");
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fputs("0123456789", f);
    fclose(f);

    char buf[16] = {};
    size_t got = 99;
    EXPECT_EQ(os_read_file(path.c_str(), buf, sizeof buf, got), 0u);
    EXPECT_EQ(std::string(buf, got), "0123456789");
    EXPECT_EQ(os_read_file(path.c_str(), buf, 4, got), 0u); // no more than asked
    EXPECT_EQ(std::string(buf, got), "0123");
    EXPECT_FALSE(os_file_missing(path.c_str()));
    remove(path.c_str());

    EXPECT_TRUE(os_file_missing(path.c_str()));
    const uint32_t e = os_read_file(path.c_str(), buf, sizeof buf, got);
    EXPECT_NE(e, 0u);
    EXPECT_EQ(got, 0u);
    EXPECT_NE(os_error_text(e), nullptr) << e;
}

TEST(File, SecretPageIsWritableAndReleased) {
    auto *page = static_cast<char *>(os_secret_page());
    ASSERT_NE(page, nullptr);
    page[0] = 'x';
    page[4095] = 'y';
    EXPECT_EQ(page[0] + page[4095], 'x' + 'y');
    os_free_secret_page(page);
}
