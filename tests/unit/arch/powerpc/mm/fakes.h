// The hardware primitives of the board's MMU code as the tests see them.
#pragma once

#include <orvek/arch/mmu.h>

#include <string>
#include <vector>

namespace mm_fakes {

struct hw_state {
    unsigned tlb1cfg = 0x000b0010;  // largest page 4^11 KB, 16 entries
    unsigned mmucfg = 0;
    std::vector<std::string> calls;  // "pid N", "tlbil_all", "tlbil_va A N", "loadcam F C T"
};
extern hw_state hw;
void reset();

}  // namespace mm_fakes

namespace mm_fakes {

// What the I/O mapping code sees of the allocators and the generic layer.
struct alloc_state {
    bool slab_up = false;
    unsigned long ram_end = 0x08000000;  // RAM below this physical address
    struct remap {
        unsigned long phys, size, prot;
        bool operator==(const remap&) const = default;
    };
    std::vector<remap> remaps;
    std::vector<unsigned long> unmaps;
    std::vector<unsigned long> icache_flushed;  // folios made coherent (frame numbers)
};
extern alloc_state alloc;

}  // namespace mm_fakes

namespace orvek {
struct page;
}

namespace mm_fakes {

// The page allocator as the page-table page code sees it, while `active`:
// pages are handed out from `pool` and their frees and count changes logged.
struct page_state {
    bool active = false;
    orvek::page* pool = nullptr;
    unsigned next = 0;
    unsigned last_gfp = 0;
    std::vector<orvek::page*> freed;
    long managed_delta = 0;
};
extern page_state pages;

}  // namespace mm_fakes
