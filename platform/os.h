// The thin layer over Linux that the rest of the relay needs; each Linux
// quirk is handled here and nowhere else.
#pragma once
#include <cstdint>

// The system's text for an errno value, or null when it has none.
const char *os_error_text(uint32_t code);

// Flushes standard output and standard error, then ends the process at once,
// without exit handlers.
[[noreturn]] void os_exit(int code);
// Raises the process's scheduling priority where allowed; the result is ignored.
void os_raise_priority();
// A tracer is attached to the process.
bool os_debugger_present();
// The system's huge-page size in bytes, or 0 when it has none.
uint32_t os_large_page_size();
// The system's page size.
uint32_t os_page_size();
