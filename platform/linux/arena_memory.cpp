/*
 * Linux versions of the arena's memory calls: mlock and munlock for pinning pages, aligned_alloc
 * paired with free, and explicit_bzero for a wipe that the compiler may not drop.
 */
#include "platform/os.h"

#include <cstdlib>
#include <cstring>
#include <sys/mman.h>

int os_lock_memory(void *base, size_t bytes) {
    return mlock(base, bytes) == 0 ? 0 : -1;
}

void os_unlock_memory(void *base, size_t bytes) {
    (void)munlock(base, bytes);
}

void *os_aligned_alloc(size_t alignment, size_t bytes) {
    return std::aligned_alloc(alignment, bytes);
}

void os_aligned_free(void *base) {
    std::free(base);
}

void os_wipe(void *base, size_t bytes) {
    explicit_bzero(base, bytes);
}
