// Arbitrary opening requests: the reply always fits its 2048 bytes, is
// zero-terminated, and nothing of the request adds a line to it: every line
// ends in CR LF and the head ends with the one blank line.
#include <cstring>
#include <vector>

#include "websocket/ws.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0 || size > 20000) return 0;
    std::vector<char> request(data, data + size);
    request.push_back(0);
    std::vector<char> out(2048, 0);
    ws_t ws;
    int n = ws.upgrade(request.data(), static_cast<uint32_t>(size), out.data());
    if (n >= 2048 || (n > 0 && out[static_cast<size_t>(n)] != 0)) __builtin_trap();
    if (n > 0 && ws.version != 13 && ws.version != 8) __builtin_trap();
    if (n <= 0) return 0;
    // The head: up to the blank line (draft-76 sends 16 digest bytes behind it).
    const char *end = static_cast<const char *>(memmem(out.data(), n, "\r\n\r\n", 4));
    if (end == nullptr || (ws.version == 13 && end + 4 != out.data() + n)) __builtin_trap();
    for (const char *p = out.data(); p < end + 4; ++p) {
        const bool crlf = (p[0] == '\r' && p[1] == '\n') || (p[0] == '\n' && p[-1] == '\r');
        const bool control = (static_cast<uint8_t>(*p) < 0x20 && *p != '\t') || *p == 0x7F;
        if (control && !crlf) __builtin_trap();
    }
    return 0;
}
