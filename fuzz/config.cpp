// The configuration step without the TLS set-up, on arbitrary build-time
// defaults and command lines; its console output goes to /dev/null. Checked:
// the connection count ends in range, the address texts are the defaults cut
// to 63 bytes, and the decision follows the mode, the ports and the help
// request.
// Input: a flag byte (bit 0: listen), two bytes of remote port, then the
// local address text, the remote address text and the arguments after the
// program name, all separated by zero bytes.
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "config/config.h"
#include "fuzz/texts.h"

namespace {
constexpr size_t max_args = 64;

void check(bool ok) {
    if (!ok) __builtin_trap();
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) return 0;
    cfg_defaults_t defaults;
    defaults.listen = data[0] & 1;
    defaults.port_remote = static_cast<uint16_t>(data[1] << 8 | data[2]);
    // The two address texts, then the arguments.
    const texts_t texts(data + 3, data + size, 2 + max_args);
    if (texts.text.size() > 0) defaults.addr_local = texts.text[0];
    if (texts.text.size() > 1) defaults.addr_remote = texts.text[1];
    std::vector<char *> argv = command_line(texts, 2);

    cfg_t cfg;
    const bool help =
        cfg_command_line(cfg, static_cast<int>(argv.size() - 1), argv.data(), defaults);
    const int r = cfg_decide(cfg, help);
    check(cfg.connections >= 1 && cfg.connections <= 32);
    check(cfg.listen == defaults.listen && cfg.port_remote == defaults.port_remote);
    check(strlen(cfg.addr_local) == strnlen(defaults.addr_local, 63) &&
          strncmp(cfg.addr_local, defaults.addr_local, 63) == 0);
    check(strlen(cfg.addr_remote) == strnlen(defaults.addr_remote, 63) &&
          strncmp(cfg.addr_remote, defaults.addr_remote, 63) == 0);
    const bool accepted = !help && ((cfg.listen && cfg.port_local != 0) ||
                                    (cfg.addr_remote[0] != 0 && cfg.port_remote != 0));
    check(r == (accepted ? 0 : -1));
    return 0;
}
