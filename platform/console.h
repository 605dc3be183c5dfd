// Console output: every message of the relay goes through these functions.
// Each call is one locked, flushed write on its stream, so the text of one
// call is never cut by another thread's and a pipe sees every line at once.
// None of them adds a line end of its own. Text is written as UTF-8 bytes;
// on Windows, a console gets it as UTF-16 (so any text shows), a pipe or a
// file the UTF-8 bytes.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

// MinGW's printf attribute means the Microsoft runtime's formats; the
// relay's formats are the C standard's, which it builds in.
#ifdef _WIN32
#define RELAY_PRINTF(f, a) __attribute__((format(gnu_printf, f, a)))
#else
#define RELAY_PRINTF(f, a) __attribute__((format(printf, f, a)))
#endif

// Standard output. Result: bytes written, negative on an output error.
int print_w(const char *fmt, ...) RELAY_PRINTF(1, 2);
// The given stream (standard error in this program). Result as print_w.
int fprint_w(FILE *stream, const char *fmt, ...) RELAY_PRINTF(2, 3);
// The write under all three, each system's own: formats and writes the
// text in one locked, flushed write. Result as print_w.
int vfprint_w(FILE *stream, const char *fmt, va_list ap) RELAY_PRINTF(2, 0);
// Narrow diagnostics on standard output; the same path as print_w.
int print_a(const char *fmt, ...) RELAY_PRINTF(1, 2);
// Formats into buf, never beyond capacity (terminating zero included); the
// text is always terminated. Result: length without the zero, or -1 when
// formatting fails or the text does not fit.
int sprint_a(char *buf, size_t capacity, const char *fmt, ...) RELAY_PRINTF(3, 4);

// The two-line report of a failed system call on standard output:
// "<call_text>\n" (when call_text is not null) then "   ^ERROR: <code>, <text>"
// where <text> is the system's text for the error number (errno on Linux,
// GetLastError or WSAGetLastError on Windows) followed by "\n", or
// "(null)" without a line end when the system has none. Returns code.
uint32_t report_error(uint32_t code, const char *call_text);
// The same report on another stream (the arena reports on standard error).
uint32_t freport_error(FILE *stream, uint32_t code, const char *call_text);

// A value from outside (an environment variable, a client's text) as the
// console may show it: non-printable bytes as '?', cut to 64 bytes.
void console_shown(const char *text, size_t n, char (&out)[65]);
