#include "platform/console.h"

#include <cstdarg>
#include <cstdlib>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "platform/os.h"

// A pipe or a file gets the bytes of the texts as they are, "\n" as on
// Linux: the C runtime's text mode would write "\r\n" for it.
static const bool binary_streams = [] {
    (void)_setmode(_fileno(stdout), _O_BINARY);
    (void)_setmode(_fileno(stderr), _O_BINARY);
    return true;
}();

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

int vfprint_w(FILE *stream, const char *fmt, va_list ap) {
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
