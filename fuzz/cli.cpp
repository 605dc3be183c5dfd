// Arbitrary command lines through the option walk. Every argument lives in a
// block of its own exact size, so a read past its end is caught. Checked:
// the walk is a function of its input alone, leaves every field that no
// option sets at its default, and converts values exactly as strtoll does
// once saturated to 32 bits.
// Input: the arguments after the program name, separated by zero bytes.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "config/config.h"
#include "fuzz/texts.h"

namespace {
constexpr size_t max_args = 64;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

int32_t reference_to_int(const char *text) {
    errno = 0;
    const long long v = strtoll(text, nullptr, 10);
    return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const texts_t args(data, data + size, max_args);
    for (char *arg : args.text)
        check(option_to_int(arg) == reference_to_int(arg));
    std::vector<char *> argv = command_line(args, 0);
    const int argc = static_cast<int>(argv.size() - 1);

    cfg_defaults_t defaults;
    cfg_t a, b;
    memset(&a, 0xA5, sizeof a);
    memset(&b, 0x5A, sizeof b);
    const bool help_a = cfg_command_line(a, argc, argv.data(), defaults);
    const bool help_b = cfg_command_line(b, argc, argv.data(), defaults);
    check(help_a == help_b && memcmp(&a, &b, sizeof a) == 0);
    check(a.print_events == 1 && a.listen == defaults.listen && a.print_once == 0 && a.print == 1 &&
          a.verbose == 1 && a.write == 1);
    check(a.addr_local[0] == 0 && a.addr_remote[0] == 0 && a.port_remote == 0);
    check(a.so_type == 1 && a.so_protocol == 6);
    // Without the option letters nothing but the help request can change.
    bool letters = false;
    for (size_t i = 1; i + 1 < argv.size(); ++i)
        letters |= argv[i][0] == '-' && strpbrk(argv[i], "pcL") != nullptr;
    if (!letters) check(a.port_local == 81 && a.connections == 32 && a.packet_length_r == 4096);
    return 0;
}
