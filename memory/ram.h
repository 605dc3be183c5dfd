// The buffer arena: one block, reserved once at start in whole large pages,
// from which every packet buffer is carved; released at teardown. Its lines
// and failure reports go to standard error.
//
// The record is owned by the server object; the block at `base` is owned by
// the arena and lent to the slots from init() to release(). Not thread-safe:
// init() runs before any slot thread exists, release() after all have ended.
#pragma once
#include <cstddef>
#include <cstdint>

struct ram_t {
    // The block is locked huge-page memory. Before init() it only says that
    // the system has a huge-page size.
    uint8_t awe = 0;
    uint8_t locked = 0;         // the heap block is locked in memory
    size_t pages_requested = 0; // huge pages asked for
    size_t pages_received = 0;  // huge pages obtained
    size_t pfn_size = 0;        // bytes a list of those pages' numbers takes
    uint8_t report = 0;         // print the arena's information lines
    uint32_t sys_page_size = 0; // the system's page size
    uint32_t sys_granularity = 0;
    uint32_t units = 0;      // large pages asked for
    uint32_t large_page = 0; // the unit of size and the block's alignment
    // units * large_page, computed in 64 bits: a count too large for memory
    // fails the allocation instead of wrapping to a small block.
    size_t size = 0;
    uint8_t *base = nullptr; // null exactly while nothing is held

    // Zeroes the record and looks up the large-page size (awe set when the
    // system has one; 2 MiB otherwise), the page size and the allocation
    // granularity (64 KiB).
    void prepare();
    // Reserves units large pages: locked huge pages when the process may
    // lock them and enough are free, else a heap block aligned to large_page
    // and locked where allowed (a locked block starts zeroed). Returns 0 when
    // base holds memory; -1 when none was had, after the report on standard
    // error ("!! _aligned_malloc() failed to allocate RAM!" and the error line).
    int init(uint32_t units);
    // Wipes a locked block and gives it back: 0, or -1 (no effect) when
    // nothing is held. The flags awe and locked keep their values.
    int release();
    // release(), then a zero record.
    void reset();

  private:
    void lookup_large_page();
    uint8_t *awe_alloc(size_t bytes, int &error);
};
