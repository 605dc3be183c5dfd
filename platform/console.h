// Console output: every message of the relay goes through these functions.
// Each call is one locked, flushed write on its stream, so the text of one
// call is never cut by another thread's and a pipe sees every line at once.
// None of them adds a line end of its own. Text is written as UTF-8 bytes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

#define RELAY_PRINTF(f, a) __attribute__((format(printf, f, a)))

// Standard output. Result: bytes written, negative on an output error.
int print_w(const char *fmt, ...) RELAY_PRINTF(1, 2);
// The given stream (standard error in this program). Result as print_w.
int fprint_w(FILE *stream, const char *fmt, ...) RELAY_PRINTF(2, 3);
// Narrow diagnostics on standard output; the same path as print_w.
int print_a(const char *fmt, ...) RELAY_PRINTF(1, 2);
// Formats into buf, never beyond capacity (terminating zero included); the
// text is always terminated. Result: length without the zero, or -1 when
// formatting fails or the text does not fit.
int sprint_a(char *buf, size_t capacity, const char *fmt, ...) RELAY_PRINTF(3, 4);

// A value from outside as the console may show it: printable ASCII, any
// other byte as '?', cut after 64 bytes; n bytes of text, out terminated.
void sprint_shown(const char *text, size_t n, char (&out)[65]);

// The two-line report of a failed system call on standard output:
// "<call_text>\n" (when call_text is not null) then "   ^ERROR: <code>, <text>"
// where <text> is the system's text for the errno value followed by "\n", or
// "(null)" without a line end when the system has none. Returns code.
uint32_t report_error(uint32_t code, const char *call_text);
// The same report on another stream (the arena reports on standard error).
uint32_t freport_error(FILE *stream, uint32_t code, const char *call_text);
