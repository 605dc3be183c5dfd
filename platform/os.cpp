#include "platform/os.h"

#include <cstring>

const char *os_error_text(uint32_t code) {
    // strerror invents "Unknown error N" for codes it does not know; the
    // description table tells the two apart.
    if (code > 0x7fffffffu) return nullptr;
    return strerrordesc_np(static_cast<int>(code));
}
