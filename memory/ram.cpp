#include "memory/ram.h"

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "platform/console.h"
#include "platform/os.h"

constexpr uint32_t default_large_page = 2u << 20;
constexpr uint32_t allocation_granularity = 64u << 10;

static unsigned long long mb(uint64_t bytes) {
    return bytes >> 20;
}

void ram_t::lookup_large_page() {
    large_page = os_large_page_size();
    awe = large_page != 0;
    if (large_page == 0) large_page = default_large_page;
}

void ram_t::prepare() {
    *this = ram_t{};
    lookup_large_page();
    sys_page_size = os_page_size();
    sys_granularity = allocation_granularity;
}

// One mapping of locked huge pages for the whole block, or null after the
// diagnostic lines (error: errno of the call that failed).
uint8_t *ram_t::awe_alloc(size_t bytes, int &error) {
    const size_t p = large_page;
    pages_requested = bytes / p;
    pages_received = 0;
    pfn_size = pages_requested * sizeof(uintptr_t);
    error = 0;

    void *block = os_map_huge_pages(bytes);
    const bool allocated = block != nullptr;
    if (!allocated) error = errno;
    if (allocated) pages_received = pages_requested;
    bool mapped = false;
    if (allocated) {
        os_raise_memlock(bytes);
        mapped = os_lock_memory(block, bytes) == 0;
        if (!mapped) error = errno;
    }

    if (!(allocated && mapped) || report)
        fprint_w(stderr, ":: AWE %9llu MB physical RAM at: 0x%08" PRIxPTR "\n",
                 mb(pages_received * p), reinterpret_cast<uintptr_t>(block));
    if (allocated && mapped) return static_cast<uint8_t *>(block);

    fprint_w(stderr, "\n");
    // There is no list of page numbers to allocate here; its size is shown
    // for the operator's comparison and its address as none.
    fprint_w(stderr, "Memory to request for PFN array\t%8zu KB\taPFNs [0x%08x]\n", pfn_size >> 10,
             0u);
    fprint_w(stderr, "Requested number of pages\t%8zu\tRequested %5llu MB\n", pages_requested,
             mb(pages_requested * p));
    fprint_w(stderr, "Received  number of pages\t%8zu\tReceived  %5llu MB\n", pages_received,
             mb(pages_received * p));
    fprint_w(stderr, "AllocateUserPhysicalPages\t%8s\tpage size %5zu bytes\n",
             allocated ? "[OK]" : "[FAILED]", p);
    fprint_w(stderr, "MapUserPhysicalPages\t\t%8s\n", mapped ? "[OK]" : "[FAILED]");
    if (allocated) os_unmap_huge_pages(block, bytes);
    return nullptr;
}

int ram_t::init(uint32_t n) {
    units = n;
    awe = 0;
    lookup_large_page();
    size = size_t(units) * large_page;

    // Huge pages stand in for physical pages: used only when the process may
    // lock them and the reserved pool holds enough; otherwise skipped silently.
    if (awe) awe = size != 0 && os_may_lock(size) && os_huge_pages_free() >= size;
    if (awe) {
        int error = 0;
        base = awe_alloc(size, error);
        if (base == nullptr) {
            awe = 0;
            if (report) fprint_w(stderr, "\n");
            freport_error(stderr, uint32_t(error),
                          "!! Failed to allocate physical RAM, the feature will be disabled!");
        }
    }
    if (report) fprint_w(stderr, ":: page size %3d MB  ", int(large_page >> 20));

    int error = 0;
    if (!awe) {
        // The memlock limit stands in for the working set: room for the block
        // and eight large pages.
        os_raise_memlock(uint64_t(size) + 8ull * large_page);
        base = static_cast<uint8_t *>(os_aligned_alloc(large_page, size));
        if (base == nullptr) error = errno;
        locked = base != nullptr && os_lock_memory(base, size) == 0;
        if (report)
            fprint_w(stderr, ":: align %4llu MB RAM at: 0x%08" PRIxPTR " %s\n", mb(size),
                     reinterpret_cast<uintptr_t>(base), locked ? "[LOCKED]" : "");
        if (locked) memset(base, 0, size);
    }
    if (base != nullptr) return 0;
    freport_error(stderr, uint32_t(error), "!! _aligned_malloc() failed to allocate RAM!");
    return -1;
}

int ram_t::release() {
    if (base == nullptr) return -1;
    size = size_t(large_page) * units;
    // Pinned memory is wiped before it goes back.
    if (awe || locked) os_wipe(base, size);
    if (awe) {
        os_unmap_huge_pages(base, size);
        base = nullptr;
        return 0;
    }
    if (locked) os_unlock_memory(base, size);
    os_aligned_free(base);
    base = nullptr;
    return 0;
}

void ram_t::reset() {
    release();
    *this = ram_t{};
}
