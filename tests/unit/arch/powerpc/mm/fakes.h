// The hardware primitives of the board's MMU code as the tests see them.
#pragma once

#include <orvek/arch/mmu.h>

#include <string>
#include <vector>

namespace mm_fakes {

struct hw_state {
    unsigned tlb1cfg = 0x000b0010;  // largest page 4^11 KB, 16 entries
    unsigned mmucfg = 0;
    unsigned mmu_features = 0;
    std::vector<std::string> calls;  // "pid N", "tlbil_all", "tlbil_va A N", "loadcam F C T"
};
extern hw_state hw;
void reset();

}  // namespace mm_fakes
