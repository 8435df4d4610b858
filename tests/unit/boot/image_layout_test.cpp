// The layout of the linked board image: what the boot loader and the entry
// code rely on.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>
#include "support/read_rest.h"

namespace {

// Checks the linked board image by reading its raw ELF bytes, without running it. The fixture
// loads the whole file again before each test. The tests then decode big-endian fields at fixed
// offsets, either in the ELF header or in the section and program header tables that it points to.
// Where a test needs addresses by name, it first builds a map from the image's symbol table and
// compares its values with the expected layout.
constexpr uint32_t KERNELBASE = 0xc0000000;

uint16_t be16(const unsigned char* p) { return uint16_t(p[0] << 8 | p[1]); }
// Each byte is widened before its shift, since a top byte such as 0xc0 shifted by 24 does not fit
// in a signed int. The bytes c0 00 00 00 give 0xc0000000 on a host of either byte order.
uint32_t be32(const unsigned char* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

class KestrumImage : public ::testing::Test {
protected:
    // A fatal assertion here keeps the test body from running, so the tests may read the 52-byte
    // ELF header without checking the size again.
    void SetUp() override
    {
        std::ifstream in(ORVEK_KESTRUM_IMAGE, std::ios::binary);
        ASSERT_TRUE(in) << "the board image " << ORVEK_KESTRUM_IMAGE
                        << " is missing: build it with `make ppc` first";
        data = test_support::read_rest<decltype(data)>(in);
        ASSERT_GE(data.size(), 52u) << "the board image is too short for an ELF header";
    }

    // Takes a file offset, not a kernel address, and does no range check. The pointer is good only
    // while data keeps its buffer.
    const unsigned char* at(size_t off) const { return data.data() + off; }

    // Symbol name -> value, from the image's symbol table.
    std::map<std::string, uint32_t> symbols() const
    {
        std::map<std::string, uint32_t> out;
        uint32_t shoff = be32(at(32));
        uint16_t shentsize = be16(at(46)), shnum = be16(at(48));
        for (unsigned i = 0; i < shnum; ++i) {
            const unsigned char* sh = at(shoff + i * shentsize);
            if (be32(sh + 4) != 2)  // SHT_SYMTAB
                continue;
            // The symbol table's link field holds the index of the section with its names, so the
            // strings are found through that section's header.
            const unsigned char* strsh = at(shoff + be32(sh + 24) * shentsize);
            const char* strtab = reinterpret_cast<const char*>(at(be32(strsh + 16)));
            uint32_t off = be32(sh + 16), size = be32(sh + 20), entsize = be32(sh + 36);
            for (uint32_t s = 0; s + entsize <= size; s += entsize) {
                const unsigned char* sym = at(off + s);
                // When several symbols share a name, the last one in the table wins.
                out[strtab + be32(sym)] = be32(sym + 4);
            }
        }
        return out;
    }

    std::vector<unsigned char> data;
};

TEST_F(KestrumImage, IsABigEndianPowerPcElf32)
{
    EXPECT_EQ(0, std::memcmp(at(0), "\177ELF", 4));
    EXPECT_EQ(1, data[4]) << "ELFCLASS32";
    EXPECT_EQ(2, data[5]) << "big-endian";
    EXPECT_EQ(2, be16(at(16))) << "an executable";
    EXPECT_EQ(20, be16(at(18))) << "EM_PPC";
}

TEST_F(KestrumImage, EntersAtStartAtTheKernelBase)
{
    auto syms = symbols();
    // Checked first because operator[] on a missing name would insert it with the value 0.
    ASSERT_TRUE(syms.count("_start"));
    EXPECT_EQ(KERNELBASE, be32(at(24)));
    EXPECT_EQ(KERNELBASE, syms["_start"]);
}

TEST_F(KestrumImage, FirstSegmentLoadsAtPhysicalZero)
{
    uint32_t phoff = be32(at(28));
    uint16_t phentsize = be16(at(42)), phnum = be16(at(44));
    for (unsigned i = 0; i < phnum; ++i) {
        const unsigned char* ph = at(phoff + i * phentsize);
        if (be32(ph) != 1)  // PT_LOAD
            continue;
        EXPECT_EQ(KERNELBASE, be32(ph + 8)) << "virtual address";
        EXPECT_EQ(0u, be32(ph + 12)) << "physical (load) address";
        // Only the first loadable segment is checked; the loop runs to its end only when there is
        // none.
        return;
    }
    FAIL() << "no loadable segment";
}

// Text and read-only data fill the first 16 MB, which one TLB1 entry maps
// read-only after start-up; what the kernel writes starts at 16 MB. The gap
// between the two is in no segment, so the file does not carry it.
TEST_F(KestrumImage, InitCodeStartsPastTheReadOnlyFirst16Mb)
{
    constexpr uint32_t read_only_end = KERNELBASE + 0x1000000;
    auto syms = symbols();
    for (const char* name : {"__end_rodata", "_sinittext", "__init_begin", "_sdata"})
        ASSERT_TRUE(syms.count(name)) << name;
    EXPECT_LE(syms["__end_rodata"], read_only_end);
    EXPECT_EQ(read_only_end, syms["__init_begin"]);
    EXPECT_EQ(read_only_end, syms["_sinittext"]);
    EXPECT_GT(syms["_sdata"], read_only_end);

    uint32_t phoff = be32(at(28));
    uint16_t phentsize = be16(at(42)), phnum = be16(at(44));
    for (unsigned i = 0; i < phnum; ++i) {
        const unsigned char* ph = at(phoff + i * phentsize);
        if (be32(ph) != 1)  // PT_LOAD
            continue;
        uint32_t vaddr = be32(ph + 8), memsz = be32(ph + 20);
        // A segment counts as lying before the gap if it ends at most one 4096-byte page past
        // __end_rodata. Any other must start at 0xc1000000 or later.
        bool before_gap = vaddr + memsz <= syms["__end_rodata"] + 4096;
        EXPECT_TRUE(before_gap || vaddr >= read_only_end)
            << "segment " << i << " at " << std::hex << vaddr << " of " << memsz << " bytes spans the gap";
    }
}

TEST_F(KestrumImage, VectorsSitAtTheProgrammedOffsets)
{
    // Offsets are from KERNELBASE, so CriticalInput must be at 0xc00003e0. The names are looked up
    // exactly as spelt here.
    const std::map<std::string, uint32_t> vectors = {
        {"CriticalInput", 0x3e0},       {"MachineCheck", 0x5a0},
        {"DataStorage", 0x780},         {"InstructionStorage", 0x900},
        {"ExternalInput", 0xa60},       {"Alignment", 0xbc0},
        {"Program", 0xd60},             {"FloatingPointUnavailable", 0xf00},
        {"SystemCall", 0x1060},         {"AuxillaryProcessorUnavailable", 0x10a0},
        {"Decrementer", 0x1200},        {"FixedIntervalTimer", 0x1360},
        {"WatchdogTimer", 0x14c0},      {"DataTLBError", 0x1680},
        {"InstructionTLBError", 0x1760}, {"DebugCrit", 0x2380},
        {"SPEUnavailable", 0x1820},     {"SPEFloatingPointData", 0x1980},
        {"SPEFloatingPointRound", 0x1b20}, {"PerformanceMonitor", 0x1cc0},
    };
    auto syms = symbols();
    for (const auto& [name, offset] : vectors) {
        ASSERT_TRUE(syms.count(name)) << name;
        EXPECT_EQ(KERNELBASE + offset, syms[name]) << name;
    }
}

TEST_F(KestrumImage, BoardRecordsAreInProbeOrder)
{
    auto syms = symbols();
    const char* order[] = {"__start_orvek_machine_desc", "mach_br200_wp", "mach_wsap3715i",
                           "mach_firebox_t10", "mach_red_15w_rev1", "mach_tl_wdr4900_v1"};
    for (size_t i = 0; i < std::size(order); ++i)
        ASSERT_TRUE(syms.count(order[i])) << order[i];
    EXPECT_EQ(syms["__start_orvek_machine_desc"], syms["mach_br200_wp"]);
    // Starts at 2 because entry 0 is the start marker, which shares its address with the first
    // record. Each record takes 54 * 4 = 216 bytes, so one at 0xc0600000 would put the next at
    // 0xc06000d8.
    for (size_t i = 2; i < std::size(order); ++i)
        EXPECT_EQ(syms[order[i - 1]] + 54 * 4, syms[order[i]]) << order[i];
    // The end marker directly after the last record shows that no further record follows the five
    // listed.
    EXPECT_EQ(syms["mach_tl_wdr4900_v1"] + 54 * 4, syms["__stop_orvek_machine_desc"]);
}

TEST_F(KestrumImage, InitialTaskStackStartsTheDataAlignedTo8K)
{
    auto syms = symbols();
    ASSERT_TRUE(syms.count("init_thread_union"));
    EXPECT_EQ(0u, syms["init_thread_union"] % 8192);
    EXPECT_EQ(syms["_sdata"], syms["init_thread_union"]);
    EXPECT_LT(syms["__bss_start"], syms["__bss_stop"]);
}

}  // namespace
