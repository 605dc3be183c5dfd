// Arbitrary opening requests: the reply always fits its 2048 bytes and is
// zero-terminated.
#include <cstring>
#include <vector>

#include "websocket/ws.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0 || size > 4095) return 0;
    std::vector<char> request(data, data + size);
    request.push_back(0);
    std::vector<char> out(2048, 0);
    ws_t ws;
    int n = ws.upgrade(request.data(), static_cast<int>(size), out.data());
    if (n >= 2048 || (n > 0 && out[static_cast<size_t>(n)] != 0)) __builtin_trap();
    if (n > 0 && ws.version != 13 && ws.version != 8) __builtin_trap();
    return 0;
}
