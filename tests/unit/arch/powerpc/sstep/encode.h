// Instruction encoders for the emulator tests (primary opcode in the top
// six bits, register fields as the architecture places them).
#pragma once

#include <cstdint>

namespace sstep_test {

// The address the emulated instructions sit at.
inline constexpr unsigned long NIP = 0x10000000;

constexpr std::uint32_t dform(unsigned op, unsigned rt, unsigned ra, int d)
{
    return op << 26 | rt << 21 | ra << 16 | (std::uint32_t(d) & 0xffff);
}
constexpr std::uint32_t xform(unsigned rt, unsigned ra, unsigned rb, unsigned xo, unsigned rc = 0)
{
    return 31u << 26 | rt << 21 | ra << 16 | rb << 11 | xo << 1 | rc;
}
constexpr std::uint32_t xlform(unsigned bt, unsigned ba, unsigned bb, unsigned xo, unsigned lk = 0)
{
    return 19u << 26 | bt << 21 | ba << 16 | bb << 11 | xo << 1 | lk;
}
constexpr std::uint32_t mform(unsigned op, unsigned rs, unsigned ra, unsigned sh, unsigned mb, unsigned me,
                              unsigned rc = 0)
{
    return op << 26 | rs << 21 | ra << 16 | sh << 11 | mb << 6 | me << 1 | rc;
}
constexpr std::uint32_t bform(unsigned bo, unsigned bi, int bd, unsigned aa = 0, unsigned lk = 0)
{
    return 16u << 26 | bo << 21 | bi << 16 | (std::uint32_t(bd) & 0xfffc) | aa << 1 | lk;
}
constexpr std::uint32_t spr_form(unsigned xo, unsigned rt, unsigned spr)
{
    return xform(rt, spr & 0x1f, spr >> 5, xo);
}

}  // namespace sstep_test
