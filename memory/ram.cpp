// Interim: replaced by the arena.
#include "memory/ram.h"

#include <cstdlib>

void ram_t::prepare() {
    *this = ram_t{};
    large_page = 2u << 20;
    sys_page_size = 4096;
    sys_granularity = 65536;
}
int ram_t::init(uint32_t n) {
    units = n;
    size = units * large_page;
    base = static_cast<uint8_t *>(std::aligned_alloc(large_page, size));
    return base ? 0 : -1;
}
int ram_t::release() {
    if (!base) return -1;
    std::free(base);
    base = nullptr;
    return 0;
}
void ram_t::reset() {
    release();
    *this = ram_t{};
}
