/*
 * Keeps the shared token in a page of its own. It loads and checks the token from a file, compares
 * candidates in a fixed number of steps, and wipes every buffer it used. It also pulls a candidate
 * from a Bearer Authorization value or from a percent-decoded query parameter.
 */
#include "access/token.h"

#include <cstring>

#include "platform/os.h"

// The volatile pointer forces every store, so an optimizer cannot drop the zeroing of a buffer
// that is about to go out of scope.
void wipe(void *p, size_t n) {
    volatile uint8_t *v = static_cast<volatile uint8_t *>(p);
    while (n-- > 0)
        *v++ = 0;
}

int token_t::load(const char *path, const char *&why) {
    // Any earlier token goes first, so a failed load leaves no token loaded.
    clear();
    // One byte more than the longest file can hold tells a longer one.
    char buf[max_size + 3];
    size_t got = 0;
    if (const uint32_t e = os_read_file(path, buf, sizeof buf, got); e != 0) {
        wipe(buf, sizeof buf);
        why = os_error_text(e);
        return -1;
    }
    size_t length = got;
    if (length > 0 && buf[length - 1] == '\n') --length;
    // A '\r' is trimmed only when a '\n' was (length < got), so a file ending in a bare '\r' keeps
    // it and then fails the visible-character test.
    if (length > 0 && buf[length - 1] == '\r' && length < got) --length;
    bool ok = length >= min_size && length <= max_size;
    for (size_t i = 0; ok && i < length; ++i)
        ok = buf[i] > 0x20 && buf[i] < 0x7f;
    if (ok) {
        void *page = os_secret_page();
        if (page == nullptr) {
            // A token that passed every check still returns -2 when no page can be had.
            ok = false;
        } else {
            bytes = static_cast<uint8_t *>(page);
            memcpy(bytes, buf, length);
            size = length;
        }
    }
    wipe(buf, sizeof buf);
    return ok ? 0 : -2;
}

bool token_t::equals(const char *candidate, size_t n) const {
    if (size == 0) return false;
    // A length mismatch sets diff, but the loop still runs over all size bytes; candidate bytes
    // past n read as 0, so the loop never reads beyond the candidate.
    uint8_t diff = n == size ? 0 : 1;
    for (size_t i = 0; i < size; ++i)
        diff |= bytes[i] ^ static_cast<uint8_t>(i < n ? candidate[i] : 0);
    return diff == 0;
}

void token_t::clear() {
    if (bytes == nullptr) return;
    wipe(bytes, size);
    os_free_secret_page(bytes);
    bytes = nullptr;
    size = 0;
}

bool bearer_credential(const char *value, size_t n, const char *&credential, size_t &length) {
    static constexpr char scheme[] = "bearer ";
    // The value must be longer than "bearer ", so a bare "Bearer " returns false.
    if (n <= sizeof scheme - 1) return false;
    for (size_t i = 0; i < sizeof scheme - 1; ++i) {
        const char c =
            value[i] >= 'A' && value[i] <= 'Z' ? static_cast<char>(value[i] + 32) : value[i];
        if (c != scheme[i]) return false;
    }
    size_t start = sizeof scheme - 1;
    // Extra spaces after the scheme are skipped; "Bearer    " leaves length 0 and returns false.
    while (start < n && value[start] == ' ')
        ++start;
    credential = value + start;
    length = n - start;
    return length > 0;
}

namespace {
int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
} // namespace

int query_parameter(const char *target, size_t n, const char *name, char *out, size_t out_size) {
    const char *q = static_cast<const char *>(memchr(target, '?', n));
    if (q == nullptr) return -1;
    const char *p = q + 1, *end = target + n;
    // Text after '#' is not searched.
    const char *fragment = static_cast<const char *>(memchr(p, '#', static_cast<size_t>(end - p)));
    if (fragment != nullptr) end = fragment;
    const size_t name_length = strlen(name);
    while (p < end) {
        const char *amp = static_cast<const char *>(memchr(p, '&', static_cast<size_t>(end - p)));
        const char *item_end = amp != nullptr ? amp : end;
        // The name must be followed by '=': for name "token", "tokens=x" and a bare "token" are
        // skipped.
        if (static_cast<size_t>(item_end - p) > name_length && memcmp(p, name, name_length) == 0 &&
            p[name_length] == '=') {
            size_t length = 0;
            for (const char *v = p + name_length + 1; v < item_end; ++v) {
                char c = *v;
                if (c == '%') {
                    // A '%' needs two hex digits: "%4" at the end or "%zz" makes the whole lookup
                    // fail.
                    if (item_end - v < 3 || hex(v[1]) < 0 || hex(v[2]) < 0) return -1;
                    c = static_cast<char>(hex(v[1]) << 4 | hex(v[2]));
                    v += 2;
                }
                // A value that would write past out_size fails rather than being cut short.
                if (length == out_size) return -1;
                out[length++] = c;
            }
            return static_cast<int>(length);
        }
        // Only the first matching parameter is used; when item_end is end, this steps past end and
        // the loop ends.
        p = item_end + 1;
    }
    return -1;
}
