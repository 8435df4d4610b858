// The vDSO image as the board's readelf reads it (type, segment,
// relocations, symbols and their version), the kernel's copy of it, and
// what vdso_init prepares: the system-call map and the feature patches.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <vector>
#include <sstream>
#include <string>

#include <orvek/syscalls.h>

#include "vdso_support.h"
#include "support/read_rest.h"

namespace {

// Runs the PowerPC readelf on the image file through the shell and returns all it prints. The
// options go into the command line as they are, so one string may carry several. Error output is
// merged into the text, so a non-zero exit status is reported together with readelf's own message.
std::string readelf(const char* options)
{
    std::string cmd = std::string(ORVEK_PPC_READELF) + " " + options + " " + ORVEK_VDSO32_IMAGE + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    EXPECT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    // A read of 0 bytes ends the loop; a short read is still appended with its real length.
    while (size_t n = fread(buf, 1, sizeof buf, p))
        out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << out;
    return out;
}

// The whitespace-separated fields of each line.
std::vector<std::vector<std::string>> lines_of(const std::string& text)
{
    // A blank line yields an empty vector, not a skipped entry, so callers must check the size
    // before they index a field.
    std::vector<std::vector<std::string>> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::vector<std::string> f;
        for (std::string w; words >> w;)
            f.push_back(w);
        out.push_back(f);
    }
    return out;
}

std::string image_file()
{
    std::ifstream in(ORVEK_VDSO32_IMAGE, std::ios::binary);
    return test_support::read_rest<std::string>(in);
}

TEST(VdsoImage, IsABigEndianSharedObjectWithOneExecutableSegment)
{
    std::string h = readelf("-hlW");
    EXPECT_NE(h.find("Class:                             ELF32"), std::string::npos) << h;
    EXPECT_NE(h.find("big endian"), std::string::npos) << h;
    EXPECT_NE(h.find("DYN (Shared object file)"), std::string::npos) << h;
    EXPECT_NE(h.find("Machine:                           PowerPC"), std::string::npos) << h;
    // LOAD offset vaddr paddr filesz memsz flags... align
    std::vector<std::vector<std::string>> loads;
    // The -hlW output mixes the ELF header with the program headers; only rows whose first field
    // is LOAD are segments to be loaded, and there must be exactly one.
    for (auto& f : lines_of(h))
        if (!f.empty() && f[0] == "LOAD")
            loads.push_back(f);
    ASSERT_EQ(loads.size(), 1u) << h;
    const auto& l = loads[0];
    // Eight fields are the least a row can have: the type, five numbers, one flag field and the
    // alignment. The indexing below relies on this.
    ASSERT_GE(l.size(), 8u);
    EXPECT_EQ(std::stoul(l[1], nullptr, 16), 0u);
    EXPECT_EQ(std::stoul(l[2], nullptr, 16), 0u) << "linked at 0";
    std::string flags;
    // readelf separates flags with blanks, so they arrive as several fields. In a row of nine
    // fields, 6 and 7 are "R" and "E", joined again to "R E", and 8 is the alignment, which the
    // loop bound leaves out.
    for (size_t i = 6; i + 1 < l.size(); ++i)
        flags += (flags.empty() ? "" : " ") + l[i];
    EXPECT_EQ(flags, "R E");
}

TEST(VdsoImage, HasNoRelocationsAndNamesItself)
{
    EXPECT_NE(readelf("-rW").find("There are no relocations in this file."), std::string::npos);
    std::string d = readelf("-dW");
    EXPECT_NE(d.find("Library soname: [orvek-vdso32.so.1]"), std::string::npos) << d;
    // A TEXTREL entry would mean that the loader has to write into the code, which a read-only,
    // shared image cannot allow.
    EXPECT_EQ(d.find("TEXTREL"), std::string::npos) << d;
    std::string v = readelf("-VW");
    EXPECT_NE(v.find("Name: ORVEK_2.6.15"), std::string::npos) << v;
}

TEST(VdsoImage, ExportsEachEntryAtItsOffsetUnderTheVersion)
{
    const std::map<std::string, unsigned long> expected = {
        {"__kernel_sigtramp32", 0x3c4},      {"__kernel_sigtramp_rt32", 0x3d0},
        {"__kernel_gettimeofday", 0x3d8},    {"__kernel_clock_gettime", 0x424},
        {"__kernel_clock_gettime64", 0x470}, {"__kernel_clock_getres", 0x4bc},
        {"__kernel_time", 0x508},            {"__kernel_get_syscall_map", 0x558},
        {"__kernel_get_tbfreq", 0x58c},      {"__kernel_sync_dicache", 0x5b4},
        {"__kernel_getcpu", 0x620},
    };
    std::string s = readelf("--dyn-syms -W");
    std::map<std::string, unsigned long> found;
    unsigned globals = 0;
    // Num: Value Size Type Bind Vis Ndx Name
    for (auto& f : lines_of(s)) {
        // The size test comes first because blank and short lines would make f[0] or f[4] invalid.
        // The column header passes the colon test with "Num:" but has "Bind" in field 4, so it is
        // dropped too.
        if (f.size() < 8 || f[0].back() != ':' || f[4] != "GLOBAL")
            continue;
        // Counted before the FUNC test, so that a global of another type or without the version
        // suffix still shows up in the total: 11 functions and the version symbol make 12.
        ++globals;
        const std::string suffix = "@@ORVEK_2.6.15";
        // The "@@" marks the default version of a symbol. For example,
        // "__kernel_time@@ORVEK_2.6.15" with value 00000508 is stored as "__kernel_time" with
        // 0x508.
        if (f[3] == "FUNC" && f[7].size() > suffix.size() && f[7].ends_with(suffix))
            found[f[7].substr(0, f[7].size() - suffix.size())] = std::stoul(f[1], nullptr, 16);
    }
    // Comparing whole maps catches a missing entry, an extra one and one that has moved. The
    // offsets are fixed numbers here, so a change to the image's code that shifts an entry must be
    // matched in this table.
    EXPECT_EQ(found, expected) << s;
    // Nothing else is exported but the version's own symbol.
    EXPECT_EQ(globals, expected.size() + 1) << s;
}

TEST(VdsoImage, KernelCopyIsTheFilePaddedToFivePages)
{
    std::string file = image_file();
    // The last entry starts at 0x620, so the file has to reach beyond it.
    ASSERT_GT(file.size(), 0x630u);
    ASSERT_EQ(orvek::vdso32_end - orvek::vdso32_start, long(orvek::VDSO32_SIZE));
    // The comparison below reads file.size() bytes from the kernel's copy, so the file must not be
    // longer than the copy.
    ASSERT_LE(file.size(), orvek::VDSO32_SIZE);
    // The image is handed to programs page by page, which needs its first byte at the start of a
    // page.
    EXPECT_EQ(reinterpret_cast<unsigned long>(orvek::vdso32_start) % 4096, 0u);
    EXPECT_EQ(std::string(orvek::vdso32_start, file.size()), file);
    for (unsigned long i = file.size(); i < orvek::VDSO32_SIZE; ++i)
        ASSERT_EQ(orvek::vdso32_start[i], 0) << i;
}

TEST(VdsoImage, TrampolinesMakeTheTwoReturnCalls)
{
    // li r0,119; sc and li r0,172; sc
    EXPECT_EQ(vdso_test::image_word(orvek::VDSO32_SIGTRAMP), 0x38000077u);
    // Instructions are four bytes long, so the system call follows directly at offset 4. The load
    // before it carries the call number in its low half: 0x77 is 119, and 0xac below is 172.
    EXPECT_EQ(vdso_test::image_word(orvek::VDSO32_SIGTRAMP + 4), 0x44000002u);
    EXPECT_EQ(vdso_test::image_word(orvek::VDSO32_SIGTRAMP_RT), 0x380000acu);
    EXPECT_EQ(vdso_test::image_word(orvek::VDSO32_SIGTRAMP_RT + 4), 0x44000002u);
}

TEST(VdsoInit, SyscallMapHasABitForEachImplementedCall)
{
    vdso_test::init_once();
    const orvek::u32* map = orvek::vdso_data->syscall_map;
    // Bits count from the most significant end of each word. Call 3 is word 0, mask 0x10000000;
    // call 35 is word 1 with the same mask.
    auto bit = [&](unsigned n) { return (map[n / 32] & (0x80000000u >> (n & 31))) != 0; };
    EXPECT_FALSE(bit(17)) << "break is not implemented";
    EXPECT_TRUE(bit(3)) << "read";
    // A call counts as implemented when its table slot is not sys_ni_syscall, so the map is
    // checked against the table itself and follows it when calls are added.
    for (unsigned n = 0; n < orvek::NR_syscalls; ++n)
        EXPECT_EQ(bit(n), orvek::sys_call_table[n] != orvek::sys_ni_syscall) << n;
    // No bits past the last call.
    for (unsigned n = orvek::NR_syscalls; n < 32 * orvek::VDSO_SYSCALL_MAP_WORDS; ++n)
        EXPECT_FALSE(bit(n)) << n;
}

TEST(VdsoInit, PatchesTheImagesFeatureSectionWithTheCpuWords)
{
    vdso_test::init_once();
    auto& calls = vdso_test::fixup_calls;
    // The calls are recorded in a list shared by the whole process, so three entries also show
    // that the preparation patched the image a single time, whichever test ran first.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].kind, 'f');
    EXPECT_EQ(calls[0].value, vdso_test::e500v2.cpu_features);
    EXPECT_EQ(calls[1].kind, 'f');
    EXPECT_EQ(calls[1].value, vdso_test::e500v2.mmu_features);
    // Equal start and end mean an empty range: the image has no records for the MMU features, nor
    // for lwsync below, yet both calls are still made.
    EXPECT_EQ(calls[1].start, calls[1].end);
    EXPECT_EQ(calls[2].kind, 'l');
    EXPECT_EQ(calls[2].start, calls[2].end);

    // One record: the first word of __kernel_sync_dicache, kept on a CPU
    // with a coherent instruction cache (bit 0x1), else a no-op.
    char* start = static_cast<char*>(calls[0].start);
    // One record is six 32-bit words: the mask, the value, then the start and end of the site and
    // of its alternative.
    ASSERT_EQ(static_cast<char*>(calls[0].end) - start, 24);
    ASSERT_GE(start, orvek::vdso32_start);
    ASSERT_LT(start, orvek::vdso32_end);
    unsigned long rec = static_cast<unsigned long>(start - orvek::vdso32_start);
    // The last four words are signed offsets from the record's own start, and rec is that start as
    // an offset in the image. If rec were 0x600, a word of -0x4c would give 0x5b4.
    auto rel = [&](unsigned i) { return rec + orvek::s32(vdso_test::image_word(rec + 4 * i)); };
    EXPECT_EQ(vdso_test::image_word(rec), 0x1u);
    EXPECT_EQ(vdso_test::image_word(rec + 4), 0x1u);
    EXPECT_EQ(rel(2), 0x5b4u);
    EXPECT_EQ(rel(3), 0x5b8u);
    EXPECT_EQ(rel(4), rel(5)) << "no alternative: the site becomes a no-op";
    // The site as built branches forward inside the function.
    EXPECT_EQ(vdso_test::image_word(0x5b4) & 0xfc000003u, 0x48000000u);
}

}  // namespace
