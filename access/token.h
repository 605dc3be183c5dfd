// The shared secret that clients present: read from a file, kept out of
// core dumps, compared in constant time, never printed.
#pragma once
#include <cstddef>
#include <cstdint>

struct token_t {
    static constexpr size_t min_size = 16;
    static constexpr size_t max_size = 256;

    // Reads the token from path: one trailing "\n" or "\r\n" is trimmed and
    // the rest must be min_size to max_size bytes of visible ASCII. 0; -1
    // when the file cannot be read (`why`: the system's text); -2 when it
    // holds no such token (or no memory could hold it). The
    // file's bytes are wiped from every buffer but the token's own page,
    // which is left out of core dumps.
    int load(const char *path, const char *&why);
    bool loaded() const { return size != 0; }
    // Constant time in the candidate: every byte of the token is looked at
    // whatever the candidate holds.
    bool equals(const char *candidate, size_t n) const;
    // Wipes and releases the token.
    void clear();

    uint8_t *bytes = nullptr; // a page of its own
    size_t size = 0;
};

// The credential of an Authorization value "Bearer CREDENTIAL" (scheme in
// any letter case); false when the value is of another form.
bool bearer_credential(const char *value, size_t n, const char *&credential, size_t &length);
// Finds parameter `name` in the query of a request target (after '?',
// '&'-separated) and percent-decodes its value into out. The value's
// length, or -1 when the parameter is absent, malformed or longer than
// out_size.
int query_parameter(const char *target, size_t n, const char *name, char *out, size_t out_size);
// Overwrites n bytes in a way the compiler keeps.
void wipe(void *p, size_t n);
