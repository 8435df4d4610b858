// The board's module relocation on objects of the cross assembler: in-range
// results equal the cross linker's at the same addresses; far calls go
// through trampolines, one per (symbol, addend), reused, with init code
// using ".init.plt"; a full trampoline section, a failed store, an unknown
// relocation type and missing trampoline sections are refused.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <orvek/byteorder.h>
#include <orvek/elf.h>
#include <orvek/errno.h>
#include <orvek/module.h>
#include <orvek/moduleloader.h>

#include <orvek/arch/module_32.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "lib/test_support.h"
#include "module_fakes.h"

// Rebuilds a cross-assembled big-endian object as a loaded module, runs the board's relocation
// code on it and reads the results back from memory. A board_object parses the embedded file,
// copies the placed sections into one mapping at fixed addresses and turns symbols and relocations
// into host order. Tests of far calls then call frob(), which sizes the trampoline sections,
// before relocate_all(), which fills them. The mapping and the module_test counters are shared by
// the tests, so the constructor clears the memory and tests set the counters they depend on.
extern "C" const char ppcobj_near_o_start[], ppcobj_near_o_end[], ppcobj_far_o_start[], ppcobj_far_o_end[],
    ppcobj_near_elf_start[], ppcobj_near_elf_end[];

namespace {

using orvek::Elf32_Ehdr;
using orvek::Elf32_Rela;
using orvek::Elf32_Shdr;
using orvek::Elf32_Sym;
using orvek::u32;

u32 be(const void* p) { return orvek::get_unaligned_be32(p); }
orvek::u16 be16(const void* p)
{
    // Reading through unsigned char keeps a byte of 0x80 or more from being sign-extended: the
    // bytes a0 00 give 0xa000, not a negative number.
    const auto* b = static_cast<const unsigned char*>(p);
    return orvek::u16(b[0] << 8 | b[1]);
}

// The board's memory the sections are placed in, at the addresses of
// near.lds: 0x40000000 up, 64 KB per section.
constexpr u32 BASE = 0x40000000;
constexpr u32 SLOT = 0x10000;
char* board_memory()
{
    // The static initializer maps the region once, and later objects reuse it. The address is
    // fixed because section addresses are 32-bit and the linked image was built for these
    // addresses. MAP_FIXED_NOREPLACE makes the call fail instead of replacing something already
    // mapped there.
    static char* mem = [] {
        void* p = mmap(reinterpret_cast<void*>(BASE), 8 * SLOT, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        EXPECT_EQ(p, reinterpret_cast<void*>(BASE));
        return static_cast<char*>(p);
    }();
    return mem;
}

// A big-endian object turned into what the relocation code reads: headers,
// symbols and relocation entries in host order, allocated sections copied
// (big-endian) to their board addresses.
struct board_object {
    // Owns the bytes that secstrings and strtab point into, while section headers hold the
    // addresses of the syms and relas buffers. The object therefore must not be copied, and those
    // vectors must not grow once it is built.
    std::vector<char> file;
    Elf32_Ehdr hdr{};
    std::vector<Elf32_Shdr> sh;
    std::vector<Elf32_Sym> syms;
    std::map<unsigned, std::vector<Elf32_Rela>> relas;
    const char* secstrings = nullptr;
    const char* strtab = nullptr;
    unsigned symindex = 0;
    orvek::module mod{};

    board_object(const char* start, const char* end, const std::map<std::string, u32>& placement,
                 const std::map<std::string, u32>& externs)
        : file(start, end)
    {
        const char* f = file.data();
        // The copy brings in the identification bytes and the remaining fields as the file has
        // them. Only the fields assigned below are converted to host order, so code under test
        // that reads another multi-byte header field needs a conversion added here.
        std::memcpy(&hdr, f, sizeof hdr);
        hdr.e_type = orvek::u16(be16(f + 16));
        hdr.e_machine = orvek::u16(be16(f + 18));
        hdr.e_shoff = be(f + 32);
        hdr.e_shentsize = be16(f + 46);
        hdr.e_shnum = be16(f + 48);
        hdr.e_shstrndx = be16(f + 50);
        for (unsigned i = 0; i < hdr.e_shnum; ++i) {
            Elf32_Shdr s;
            const char* p = f + hdr.e_shoff + i * 40;
            // An ELF32 section header is ten 32-bit words, 40 bytes, so it can be converted word
            // by word without naming its fields.
            u32* w = reinterpret_cast<u32*>(&s);
            for (int k = 0; k < 10; ++k)
                w[k] = be(p + 4 * k);
            sh.push_back(s);
        }
        secstrings = f + sh[hdr.e_shstrndx].sh_offset;
        // Trampolines written by an earlier test would otherwise still be there, and the check
        // that the fourth .plt entry is unused expects zero.
        std::memset(board_memory(), 0, 8 * SLOT);
        for (unsigned i = 1; i < sh.size(); ++i) {
            auto it = placement.find(name(i));
            if (it != placement.end()) {
                sh[i].sh_addr = it->second;
                // A NOBITS section has no bytes in the file; its slot keeps the zeros just
                // written.
                if (sh[i].sh_type != orvek::SHT_NOBITS)
                    std::memcpy(reinterpret_cast<void*>(uintptr_t(it->second)), f + sh[i].sh_offset, sh[i].sh_size);
            }
            if (sh[i].sh_type == orvek::SHT_SYMTAB) {
                symindex = i;
                strtab = f + sh[sh[i].sh_link].sh_offset;
            }
        }
        const char* symdata = f + sh[symindex].sh_offset;
        for (unsigned i = 0; i < sh[symindex].sh_size / 16; ++i) {
            const char* p = symdata + 16 * i;
            Elf32_Sym s{be(p), be(p + 4), be(p + 8), static_cast<unsigned char>(p[12]),
                        static_cast<unsigned char>(p[13]), be16(p + 14)};
            const char* n = strtab + s.st_name;
            // An undefined symbol takes its address from externs, and one not listed there keeps
            // the value in the file. A defined symbol's value is an offset into its section, so
            // the section address is added. The e_shnum test leaves out reserved indices such as
            // that of absolute symbols, whose values need no base.
            if (s.st_shndx == orvek::SHN_UNDEF && externs.count(n))
                s.st_value = externs.at(n);
            else if (s.st_shndx != orvek::SHN_UNDEF && s.st_shndx < hdr.e_shnum)
                s.st_value += sh[s.st_shndx].sh_addr;
            syms.push_back(s);
        }
        // Taken only after the loop, because push_back may move the buffer. The header field is 32
        // bits wide, so the buffer has to lie below 4 GB; the same holds for the relocation
        // buffers below.
        sh[symindex].sh_addr = u32(reinterpret_cast<uintptr_t>(syms.data()));
        for (unsigned i = 1; i < sh.size(); ++i) {
            if (sh[i].sh_type != orvek::SHT_RELA)
                continue;
            std::vector<Elf32_Rela>& r = relas[i];
            for (unsigned k = 0; k < sh[i].sh_size / 12; ++k) {
                const char* p = f + sh[i].sh_offset + 12 * k;
                r.push_back({be(p), be(p + 4), orvek::s32(be(p + 8))});
            }
            sh[i].sh_addr = u32(reinterpret_cast<uintptr_t>(r.data()));
        }
        std::strcpy(mod.name, "ppctest");
        // Init code lies in the init text area.
        if (auto it = placement.find(".init.text"); it != placement.end())
            mod.areas[orvek::MODAREA_INIT_TEXT] = {reinterpret_cast<void*>(uintptr_t(it->second)), SLOT};
    }

    std::string name(unsigned i) const { return secstrings + sh[i].sh_name; }
    unsigned index(const std::string& n) const
    {
        for (unsigned i = 1; i < sh.size(); ++i)
            if (name(i) == n)
                return i;
        // Section 0 is the null section, so 0 doubles as "not found".
        return 0;
    }
    int frob() { return orvek::module_frob_arch_sections(&hdr, sh.data(), const_cast<char*>(secstrings), &mod); }
    int relocate_all()
    {
        // The map is ordered by section index, so relocation sections are applied in file order,
        // and the first error ends the run with the earlier ones already applied.
        for (auto& [i, r] : relas)
            if (int err = orvek::apply_relocate_add(sh.data(), strtab, symindex, i, &mod))
                return err;
        return 0;
    }
    const char* at(u32 addr) const { return reinterpret_cast<const char*>(uintptr_t(addr)); }
};

// The cross linker's bytes of a section of near.elf.
std::string linked_section(const std::string& want)
{
    const char* f = ppcobj_near_elf_start;
    u32 shoff = be(f + 32);
    unsigned shnum = be16(f + 48), shstrndx = be16(f + 50);
    // Within a 40-byte section header the name offset is at 0, the file offset at 16 and the size
    // at 20; here the file offset of the name table is read.
    const char* names = f + be(f + shoff + shstrndx * 40 + 16);
    for (unsigned i = 1; i < shnum; ++i) {
        const char* s = f + shoff + i * 40;
        if (want == names + be(s))
            return std::string(f + be(s + 16), be(s + 20));
    }
    ADD_FAILURE() << "linked image has no " << want;
    return "";
}

const std::map<std::string, u32> near_placement = {
    {".text", BASE}, {".init.text", BASE + SLOT}, {".data", BASE + 2 * SLOT}};
const std::map<std::string, u32> near_externs = {{"near_fn", 0x41000000}, {"data_sym", 0x4567a000}};

TEST(Module32, InRangeRelocationsEqualTheCrossLinkersAtTheSameAddresses)
{
    // No frob() here: this object has no trampoline sections and its targets are in reach. near_fn
    // at 0x41000000 is 16 MB from the code, and a relative branch spans 32 MB either way.
    board_object o(ppcobj_near_o_start, ppcobj_near_o_end, near_placement, near_externs);
    ASSERT_EQ(o.relocate_all(), 0);
    for (const char* sec : {".text", ".init.text", ".data"}) {
        SCOPED_TRACE(sec);
        std::string want = linked_section(sec);
        unsigned i = o.index(sec);
        ASSERT_NE(i, 0u);
        EXPECT_EQ(libtest::hex(o.at(o.sh[i].sh_addr), o.sh[i].sh_size), libtest::hex(want.data(), want.size()));
    }
    // The halfword datum at a word boundary holds the low half of the
    // address, and its neighbour is left as it was.
    const char* data = o.at(BASE + 2 * SLOT);
    EXPECT_EQ(be16(data + 8), 0xa000);
    // The high half is rounded because the low half is added back as a signed number: 0x4567a000 +
    // 0x8000 = 0x45682000 gives 0x4568, and 0x45680000 - 0x6000 is the address again.
    EXPECT_EQ(be16(data + 10), 0x4568);
    EXPECT_EQ(be16(data + 14), 0x1234);
}

const std::map<std::string, u32> far_placement = {
    {".text", BASE}, {".init.text", BASE + SLOT}, {".plt", BASE + 2 * SLOT}, {".init.plt", BASE + 3 * SLOT}};
// One target lies 128 MB above the code and the other 880 MB below it, so both are out of a
// branch's reach in either direction.
constexpr u32 FAR_FN = 0x48000000, FAR_OTHER = 0x09000000;
const std::map<std::string, u32> far_externs = {{"far_fn", FAR_FN}, {"far_other", FAR_OTHER}, {"near_fn", BASE + 0x100000}};

// Where the branch at addr goes.
u32 branch_target(u32 addr)
{
    u32 insn = be(reinterpret_cast<const void*>(uintptr_t(addr)));
    EXPECT_EQ(insn & 0xfc000003, 0x48000001u) << "still a bl";
    // Shifting left by 6 drops the opcode, and the arithmetic shift back extends the sign of the
    // 26-bit offset; the mask then clears the two flag bits. For 0x48020001 at 0x40000000, d is
    // 0x20001 and the target is 0x40020000.
    orvek::s32 d = orvek::s32(insn << 6) >> 6;
    return addr + u32(d & ~3);
}

void expect_trampoline(u32 entry, u32 target)
{
    const char* p = reinterpret_cast<const char*>(uintptr_t(entry));
    // The four words load the target into r12 in two halves, move it to the count register and
    // branch there. The 0x8000 makes up for the signed low half, as in the data relocations;
    // 0x48000008 splits into 0x4800 and 0x0008.
    EXPECT_EQ(be(p), 0x3d800000 | ((target + 0x8000) >> 16));
    EXPECT_EQ(be(p + 4), 0x398c0000 | (target & 0xffff));
    EXPECT_EQ(be(p + 8), 0x7d8903a6u);
    EXPECT_EQ(be(p + 12), 0x4e800420u);
}

TEST(Module32, FarCallsShareOneTrampolinePerTargetAndAddend)
{
    board_object o(ppcobj_far_o_start, ppcobj_far_o_end, far_placement, far_externs);
    ASSERT_EQ(o.frob(), 0);
    // near_fn gets an entry although it turns out to be in reach: the size counts distinct
    // targets, not the trampolines finally used.
    EXPECT_EQ(o.sh[o.index(".plt")].sh_size, 4 * 16u) << "(far_fn,0) (far_fn,8) (far_other,0) (near_fn,0)";
    EXPECT_EQ(o.sh[o.index(".init.plt")].sh_size, 16u);
    EXPECT_EQ(o.sh[o.index(".plt")].sh_type, orvek::SHT_NOBITS);
    module_test::patches = 0;
    ASSERT_EQ(o.relocate_all(), 0);

    // The entries are filled in the order the sorted relocations reach
    // them; which entry serves which target is not fixed.
    u32 plt = BASE + 2 * SLOT;
    u32 e_far = branch_target(BASE);
    for (u32 i = 0; i < 100; ++i)
        ASSERT_EQ(branch_target(BASE + 4 * i), e_far) << "call " << i;
    u32 e_far8 = branch_target(BASE + 400), e_other = branch_target(BASE + 404);
    std::set<u32> used = {e_far, e_far8, e_other};
    EXPECT_EQ(used.size(), 3u);
    for (u32 e : used) {
        EXPECT_GE(e, plt);
        EXPECT_LT(e, plt + 48) << "the first three entries";
        EXPECT_EQ((e - plt) % 16, 0u);
    }
    expect_trampoline(e_far, FAR_FN);
    expect_trampoline(e_far8, FAR_FN + 8);
    expect_trampoline(e_other, FAR_OTHER);
    EXPECT_EQ(branch_target(BASE + 408), BASE + 0x100000u) << "within reach: no trampoline";
    EXPECT_EQ(be(o.at(plt + 48)), 0u) << "the reserved fourth entry stays free";

    u32 init_plt = BASE + 3 * SLOT;
    EXPECT_EQ(branch_target(BASE + SLOT), init_plt) << "init code uses .init.plt";
    expect_trampoline(init_plt, FAR_FN);
    // 103 branches in .text and one in .init.text make 104; three .plt trampolines and one in
    // .init.plt add four words each, 120 stores in all.
    EXPECT_EQ(module_test::patches, 104 + 3 * 4 + 4) << "each branch and trampoline word through the store";
}

TEST(Module32, AFullTrampolineSectionIsRefused)
{
    board_object o(ppcobj_far_o_start, ppcobj_far_o_end, far_placement, far_externs);
    ASSERT_EQ(o.frob(), 0);
    // Room for one entry while .text needs three, so the second distinct target finds none. This
    // has to follow frob(), which sets the size.
    o.sh[o.index(".plt")].sh_size = 16;
    libtest::log_capture log;
    EXPECT_EQ(o.relocate_all(), -ENOEXEC);
}

TEST(Module32, AFailedStoreIsAFault)
{
    board_object o(ppcobj_far_o_start, ppcobj_far_o_end, far_placement, far_externs);
    ASSERT_EQ(o.frob(), 0);
    module_test::patch_failures = 1;
    EXPECT_EQ(o.relocate_all(), -EFAULT);
    // The counter outlives the test; if no store had used it up, the next test's first store would
    // fail.
    module_test::patch_failures = 0;
}

TEST(Module32, AnUnknownTypeIsRefusedWithItsNumber)
{
    for (u32 type : {0u, 2u, 109u}) {
        // Built anew for each type, since the previous round has already changed the sections in
        // board memory.
        board_object o(ppcobj_near_o_start, ppcobj_near_o_end, near_placement, near_externs);
        unsigned rel = o.index(".rela.text");
        // The low eight bits of r_info are the type and the rest the symbol index, so only the
        // type changes. The section header points at this same buffer, so relocation sees the
        // edit.
        o.relas[rel][1].r_info = (o.relas[rel][1].r_info & ~0xffu) | type;
        libtest::log_capture log;
        EXPECT_EQ(o.relocate_all(), -ENOEXEC);
        EXPECT_NE(log.text().find("module_32: ppctest: unknown ADD relocation: " + std::to_string(type)),
                  std::string::npos)
            << log.text();
    }
}

TEST(Module32, AModuleWithoutTrampolineSectionsIsRefused)
{
    board_object o(ppcobj_near_o_start, ppcobj_near_o_end, near_placement, near_externs);
    libtest::log_capture log;
    EXPECT_EQ(o.frob(), -ENOEXEC);
    EXPECT_NE(log.text().find("module_32: Module doesn't contain .plt or .init.plt sections."), std::string::npos);
}

TEST(Module32, RelaEntriesSortByInfoThenAddendDescending)
{
    Elf32_Rela a{0, 0x0100000a, 0}, b{0, 0x0100000a, 8}, c{0, 0x0200000a, 0};
    // A positive result puts a after b: with equal r_info, the addend 8 comes before 0. The larger
    // r_info also comes first, as c before a shows. Equal pairs end up next to each other.
    EXPECT_GT(orvek::relacmp(&a, &b), 0);
    EXPECT_LT(orvek::relacmp(&c, &a), 0);
    EXPECT_EQ(orvek::relacmp(&a, &a), 0);
}

}  // namespace
