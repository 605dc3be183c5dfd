/*
 * Holds the stream's lock across formatting and flushing, so one call's text stays whole.
 */
#include "platform/console.h"

int vfprint_w(FILE *stream, const char *fmt, va_list ap) {
    flockfile(stream);
    int n = vfprintf(stream, fmt, ap);
    fflush_unlocked(stream);
    funlockfile(stream);
    return n;
}
