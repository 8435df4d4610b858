// What the JIT tests share: instructions built field by field, the opcodes
// they use by name, and bytes written as hex for the emulator.
#pragma once

#include <string>

#include <orvek/filter.h>

namespace ppc_jit_test {

inline orvek::bpf_insn I(orvek::u8 code, orvek::u8 dst = 0, orvek::u8 src = 0, orvek::s16 off = 0, orvek::s32 imm = 0)
{
    return orvek::bpf_raw_insn(code, dst, src, off, imm);
}

inline constexpr orvek::u8 MOV64_K = 0xb7, MOV64_X = 0xbf, ADD64_K = 0x07, ADD64_X = 0x0f, MUL64_K = 0x27,
                           EXIT = 0x95, CALL = 0x85, STX_DW = 0x7b, LDX_DW = 0x79, STX_W = 0x63, LDX_W = 0x61;

inline std::string hex(const void* p, orvek::size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    auto* b = static_cast<const orvek::u8*>(p);
    for (orvek::size_t i = 0; i < n; i++) {
        s += digits[b[i] >> 4];
        s += digits[b[i] & 15];
    }
    return s;
}

}  // namespace ppc_jit_test
