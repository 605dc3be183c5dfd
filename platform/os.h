// The thin layer over Linux that the rest of the relay needs; each Linux
// quirk is handled here and nowhere else.
#pragma once
#include <cstdint>

// The system's text for an errno value, or null when it has none.
const char *os_error_text(uint32_t code);
