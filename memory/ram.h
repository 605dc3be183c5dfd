// The buffer arena: one block, reserved once at start in whole large pages,
// from which every packet buffer is carved; released at teardown. Its lines
// and failure reports go to standard error.
#pragma once
#include <cstddef>
#include <cstdint>

struct ram_t {
    uint8_t awe = 0;    // the block is locked huge-page memory
    uint8_t locked = 0; // the heap block is locked in memory
    size_t pages_requested = 0;
    size_t pages_received = 0;
    uint32_t pfn_size = 0;
    uint8_t report = 0; // print the arena's information lines
    uint32_t sys_page_size = 0;
    uint32_t sys_granularity = 0;
    uint32_t units = 0;
    uint32_t large_page = 0;
    uint32_t size = 0;
    uint8_t *base = nullptr;

    // Zeroes the record and looks up the large-page size (awe set when the
    // system has one), the page size and the allocation granularity.
    void prepare();
    // Reserves units large pages: huge pages when the process may lock them
    // and enough are free, else an aligned heap block locked where allowed.
    // 0 when base holds memory, -1 (after the report) when none was had.
    int init(uint32_t units);
    // Frees the block: 0, or -1 when nothing is held.
    int release();
    // release(), then a zero record.
    void reset();
};
