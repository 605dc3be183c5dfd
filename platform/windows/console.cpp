#include "platform/console.h"

#include <cstdarg>
#include <cstdlib>
#include <io.h>
#include <windows.h>

#include "platform/os.h"

// The console's own handle for a stream, or null when the stream is a pipe,
// a file or nothing: GetConsoleMode succeeds on console handles only.
static HANDLE console_of(FILE *stream) {
    const intptr_t h = _get_osfhandle(_fileno(stream));
    DWORD mode = 0;
    if (h == -1 || !GetConsoleMode(reinterpret_cast<HANDLE>(h), &mode)) return nullptr;
    return reinterpret_cast<HANDLE>(h);
}

// Writes UTF-8 text to the console as UTF-16: WriteConsoleW shows every
// character whatever the console's code page, where narrow bytes would be
// read in that code page.
static void write_console(HANDLE console, const char *text, int n) {
    wchar_t wide[2048];
    while (n > 0) {
        // Whole characters only: a UTF-8 sequence is never cut in two.
        int part = n < 1024 ? n : 1024;
        while (part < n && part > 0 && (static_cast<unsigned char>(text[part]) & 0xc0) == 0x80)
            --part;
        const int w = MultiByteToWideChar(CP_UTF8, 0, text, part, wide, 2048);
        DWORD written = 0;
        if (w > 0) (void)WriteConsoleW(console, wide, DWORD(w), &written, nullptr);
        text += part;
        n -= part;
    }
}

static int vprint_locked(FILE *stream, const char *fmt, va_list ap) {
    char small[1024];
    char *text = small;
    va_list again;
    va_copy(again, ap);
    int n = vsnprintf(small, sizeof small, fmt, ap);
    if (n >= int(sizeof small)) {
        // A long text (a configuration dump) is formatted once more in a
        // block of its size; console lines are not per packet.
        text = static_cast<char *>(malloc(size_t(n) + 1));
        n = text != nullptr ? vsnprintf(text, size_t(n) + 1, fmt, again) : -1;
    }
    va_end(again);
    if (n > 0) {
        _lock_file(stream);
        if (HANDLE console = console_of(stream)) {
            fflush(stream);
            write_console(console, text, n);
        } else {
            if (fwrite(text, 1, size_t(n), stream) != size_t(n)) n = -1;
            fflush(stream);
        }
        _unlock_file(stream);
    }
    if (text != small) free(text);
    return n;
}

int print_w(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vprint_locked(stdout, fmt, ap);
    va_end(ap);
    return n;
}

int fprint_w(FILE *stream, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vprint_locked(stream, fmt, ap);
    va_end(ap);
    return n;
}

int print_a(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vprint_locked(stdout, fmt, ap);
    va_end(ap);
    return n;
}

int sprint_a(char *buf, size_t capacity, const char *fmt, ...) {
    if (buf == nullptr || capacity == 0) return -1;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, capacity, fmt, ap);
    va_end(ap);
    if (n < 0 || static_cast<size_t>(n) >= capacity) {
        buf[0] = 0;
        return -1;
    }
    return n;
}

uint32_t freport_error(FILE *stream, uint32_t code, const char *call_text) {
    const char *text = os_error_text(code);
    if (call_text != nullptr) fprint_w(stream, "%s\n", call_text);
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
