// A big-endian memory model for the emulator tests: one window of bytes at a
// chosen address; every access outside it faults. Accesses are logged by
// size so tests can tell how a misaligned access was split.
#pragma once

#include <orvek/arch/sstep.h>

#include <cstdint>
#include <vector>

namespace sstep_test {

struct memory_model {
    unsigned long base = 0;
    std::vector<std::uint8_t> bytes;
    std::vector<unsigned> access_sizes;
    bool reserved = false;
    int barriers = 0;
    int cache_ops = 0;
    int spe_flushes = 0;

    void map(unsigned long at, std::size_t size);
    bool inside(unsigned long ea, unsigned size) const;
    std::uint8_t& at(unsigned long ea) { return bytes[ea - base]; }
    void put32(unsigned long ea, std::uint32_t v);
    std::uint32_t get32(unsigned long ea) { return std::uint32_t(at(ea)) << 24 | at(ea + 1) << 16 | at(ea + 2) << 8 | at(ea + 3); }
};

extern memory_model mem;

}  // namespace sstep_test
