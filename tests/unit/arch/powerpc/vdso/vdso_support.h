// The board's CPU description and feature patching as the vDSO tests see
// them: patching only records the ranges it was given, so the image keeps
// its bytes as linked; vdso_init runs once per test program.
#pragma once

#include <vector>

#include <orvek/arch/cputable.h>
#include <orvek/arch/vdso.h>

namespace vdso_test {

struct fixup_call {
    char kind;  // 'f' feature sections, 'l' lwsync sites
    orvek::u32 value;
    void* start;
    void* end;
};
inline std::vector<fixup_call> fixup_calls;

inline orvek::cpu_spec e500v2 = {.cpu_features = 0x20000000, .mmu_features = 0x00000200};

inline void init_once()
{
    static bool done;
    if (done)
        return;
    done = true;
    orvek::cur_cpu_spec = &e500v2;
    ASSERT_EQ(orvek::vdso_init(), 0);
}

// A big-endian word of the kernel's copy of the image.
inline orvek::u32 image_word(unsigned long offset)
{
    const auto* p = reinterpret_cast<const unsigned char*>(orvek::vdso32_start + offset);
    return orvek::u32(p[0]) << 24 | orvek::u32(p[1]) << 16 | orvek::u32(p[2]) << 8 | p[3];
}

}  // namespace vdso_test
