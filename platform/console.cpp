// The console's texts, the same on every system; each system writes them in
// its own vfprint_w (linux/, windows/).
#include "platform/console.h"

#include <cstdarg>

#include "platform/os.h"

// Every output function ends in the system's own vfprint_w, which does the locking and flushing.
int print_w(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vfprint_w(stdout, fmt, ap);
    va_end(ap);
    return n;
}

int fprint_w(FILE *stream, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vfprint_w(stream, fmt, ap);
    va_end(ap);
    return n;
}

// Identical to print_w: same stream, same write.
int print_a(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vfprint_w(stdout, fmt, ap);
    va_end(ap);
    return n;
}

int sprint_a(char *buf, size_t capacity, const char *fmt, ...) {
    // Rejected before buf is touched, so a null buffer is never written.
    if (buf == nullptr || capacity == 0) return -1;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, capacity, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length it needed, so n at or above capacity means the text was cut;
    // with capacity 4 and "hello", n is 5 and the result is -1 with buf emptied.
    if (n < 0 || static_cast<size_t>(n) >= capacity) {
        buf[0] = 0;
        return -1;
    }
    return n;
}

uint32_t freport_error(FILE *stream, uint32_t code, const char *call_text) {
    const char *text = os_error_text(code);
    if (call_text != nullptr) fprint_w(stream, "%s\n", call_text);
    // Only a known text ends the second line; an unknown code leaves it open.
    if (text != nullptr)
        fprint_w(stream, "   ^ERROR: %u, %s\n", code, text);
    else
        fprint_w(stream, "   ^ERROR: %u, (null)", code);
    return code;
}

uint32_t report_error(uint32_t code, const char *call_text) {
    return freport_error(stdout, code, call_text);
}

void console_shown(const char *text, size_t n, char (&out)[65]) {
    size_t i = 0;
    for (; i < n && i < sizeof out - 1; ++i)
        out[i] = text[i] >= 0x20 && text[i] < 0x7f ? text[i] : '?';
    out[i] = 0;
}
