// Texts cut from a fuzzer input at zero bytes, each in a heap block of its
// own exact size, so that a read past a text's end is caught.
#pragma once
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

struct texts_t {
    std::vector<std::unique_ptr<char[]>> blocks;
    std::vector<char *> text;

    // Cuts [in, end) at zero bytes into at most `most` texts.
    texts_t(const uint8_t *in, const uint8_t *end, size_t most) {
        while (in < end && text.size() < most) {
            const auto *stop = static_cast<const uint8_t *>(memchr(in, 0, size_t(end - in)));
            const size_t n = size_t((stop != nullptr ? stop : end) - in);
            blocks.emplace_back(new char[n + 1]);
            memcpy(blocks.back().get(), in, n);
            blocks.back()[n] = 0;
            text.push_back(blocks.back().get());
            in += n + 1;
        }
    }
};

// A command line over texts [first, ...): a program name, then the texts,
// then the null entry.
inline std::vector<char *> command_line(const texts_t &t, size_t first) {
    static char name[] = "relayhub";
    std::vector<char *> argv{name};
    for (size_t i = first; i < t.text.size(); ++i)
        argv.push_back(t.text[i]);
    argv.push_back(nullptr);
    return argv;
}
