// The ELF loader through kernel_execve: board programs and hand-made broken
// files, checked against readelf's view of each. A loaded image is read
// back page by page and its initial stack word by word.
#include <algorithm>
#include <map>

#include "fs/exec/loader_support.h"

namespace loadertest {
namespace {

// One row of readelf's program-header listing. The flags keep readelf's fixed three columns, with
// a space for a missing right, because vm_prot tests each column by position.
struct readelf_segment {
    unsigned long offset, vaddr, filesz, memsz;
    const char* flags;  // "R E", "RW ", ...
    unsigned long align;
};
struct readelf_view {
    const char* name;
    const char* data;
    const char* type;
    const char* machine;
    unsigned long entry, phoff;
    unsigned phentsize, phnum;
    // The interpreter path, empty when the program names none. The tests use that emptiness to
    // decide which file the process starts in.
    std::string interp;
    std::string stack;  // flags of the stack-flags header, empty without one
    std::vector<readelf_segment> loads;
};
// The rows come from the included list as aggregate initialisers, so their values must follow the
// field order of readelf_view.
const std::vector<readelf_view> views = {
#include ORVEK_READELF_VIEWS
};

// Looks a fixture up by exact name. An unknown name records a failure but doesn't stop the test:
// the caller gets the first view, so the reference stays valid and later mismatches are only a
// consequence. This needs a non-empty list.
const readelf_view& view(const std::string& name)
{
    for (const auto& v : views)
        if (name == v.name)
            return v;
    ADD_FAILURE() << "readelf did not describe " << name;
    return views.front();
}

constexpr unsigned long PG = 4096;
// The mask works because PG is a power of two: 0x1234 goes down to 0x1000 and up to 0x2000, while
// an aligned 0x1000 stays put both ways.
unsigned long page_down(unsigned long v) { return v & ~(PG - 1); }
unsigned long page_up(unsigned long v) { return (v + PG - 1) & ~(PG - 1); }

// Turns the columns into VM bits, so "R E" gives VM_READ | VM_EXEC and "RW " gives VM_READ |
// VM_WRITE.
unsigned long vm_prot(const char* flags)
{
    return (flags[0] == 'R' ? VM_READ : 0) | (flags[1] == 'W' ? VM_WRITE : 0) | (flags[2] == 'E' ? VM_EXEC : 0);
}

// The auxiliary vector's types in the order every program gets them on
// this processor (which has a platform name and no base platform).
const std::vector<u32> aux_order = {22, 22, 19, 20, 21, 33, 51, 16, 6, 17, 3, 4, 5, 7,
                                    8,  9,  11, 12, 13, 14, 23, 25, 26, 31, 15, 0};

// What the pages of the image must hold: each segment's file pages in
// header order (a later one replacing an earlier one's pages), the rest of
// the last file page cleared when zero memory follows, then zero pages.
struct page_model {
    // Exactly one page long, so it can be compared directly with a page read from memory.
    std::string bytes;
    unsigned long prot;
};
// The keys are link-time page addresses. Callers add the load bias or the interpreter's base
// themselves, so one model serves wherever the file landed.
std::map<unsigned long, page_model> image_model(const readelf_view& v, const std::string& file)
{
    std::map<unsigned long, page_model> pages;
    for (const auto& s : v.loads) {
        unsigned long start = page_down(s.vaddr);
        unsigned long file_end = s.vaddr + s.filesz, mem_end = s.vaddr + s.memsz;
        // File offset of the page that contains vaddr, not of the segment itself. With offset
        // 0xf00 and vaddr 0x10010f00, start is 0x10010000 and off0 is 0, so the bytes before the
        // segment also appear in memory.
        unsigned long off0 = s.offset - (s.vaddr - start);
        for (unsigned long pg = start; pg < page_up(file_end); pg += PG) {
            std::string b(PG, '\0');
            unsigned long at = off0 + (pg - start);
            // A page that begins past the end of the file stays zero. The test is also needed
            // because string::replace throws when its source position is beyond the string. The
            // minimum keeps the page at 4096 bytes when the file ends inside it.
            if (at < file.size())
                b.replace(0, std::min<size_t>(PG, file.size() - at), file, at, PG);
            // Only the page in which the file data ends is cleared. With file_end 0x10010f80,
            // bytes from 0xf80 on become zero. When memsz equals filesz, the tail keeps whatever
            // the file holds after the segment.
            if (s.memsz > s.filesz && file_end > pg && file_end < pg + PG)
                std::fill(b.begin() + long(file_end - pg), b.end(), '\0');
            pages[pg] = {b, vm_prot(s.flags)};
        }
        // Starts after the last file page, so the partly cleared page above isn't replaced. If the
        // zero memory ends within that page, the loop adds nothing.
        for (unsigned long pg = page_up(file_end); pg < page_up(mem_end); pg += PG)
            pages[pg] = {std::string(PG, '\0'), vm_prot(s.flags)};
    }
    return pages;
}

// The address of the program-header table as the program sees it, before
// the load bias.
unsigned long phdr_vaddr(const readelf_view& v)
{
    // The table has an address only if a segment's file bytes cover its offset. With phoff 52 in a
    // segment at offset 0 and vaddr 0x10000000, the result is 0x10000034. Without such a segment
    // it is 0.
    for (const auto& s : v.loads)
        if (s.offset <= v.phoff && v.phoff < s.offset + s.filesz)
            return v.phoff - s.offset + s.vaddr;
    return 0;
}

// Shared by parameterised and plain tests. The plain ones have no parameter, so they name their
// fixture directly and must not call GetParam.
class ElfLoad : public LoaderTest, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override
    {
        LoaderTest::SetUp();
        put_file("/lib/ld-test.so", fixture("ld-test.so"));
        put_file("/lib/ld-fixed", fixture("ld-fixed"));
    }
};

TEST_P(ElfLoad, MapsTheImageAndBuildsTheInitialStack)
{
    const readelf_view& v = view(GetParam());
    const std::string file = fixture(GetParam());
    put_file("/prog", file);
    mm_struct* first = current->mm;
    // Fatal on failure, since everything below reads the new image and its stack.
    ASSERT_EQ(exec("/prog", {"prog", "one", "two words"}, {"HOME=/", "TERM=vt100"}), 0);
    EXPECT_FALSE(take_sigsegv());
    mm_struct* mm = current->mm;
    ASSERT_NE(mm, first) << "the program runs in a new address space";
    EXPECT_STREQ(current->comm, "prog");

    initial_stack st = read_stack(regs.gpr[1]);
    EXPECT_EQ(regs.gpr[1] % 16, 0u) << "the stack pointer is 16-byte aligned";
    EXPECT_EQ(st.argv, (std::vector<std::string>{"prog", "one", "two words"}));
    EXPECT_EQ(st.envp, (std::vector<std::string>{"HOME=/", "TERM=vt100"}));
    // Comparing the whole list of types checks order, omissions and repeats together, which
    // looking up single entries would not. Type 22 is expected twice.
    std::vector<u32> types;
    for (auto& [t, val] : st.auxv)
        types.push_back(t);
    EXPECT_EQ(types, aux_order);

    // Where the program landed.
    const bool dyn = std::string(v.type) == "DYN";
    const bool interp = !v.interp.empty();
    // Entry 9 is the program's own entry point even when an interpreter runs first, so subtracting
    // the linked entry gives the distance the program was moved. Later address checks build on
    // this bias.
    unsigned long bias = st.aux(9) - v.entry;
    if (!dyn) {
        EXPECT_EQ(bias, 0u);
    } else if (interp) {
        EXPECT_EQ(bias, 0x400000u) << "a program with an interpreter starts at its base";
    } else {
        // An alignment smaller than a page still means page alignment, hence the maximum.
        EXPECT_EQ(bias % std::max<unsigned long>(v.loads.front().align, PG), 0u)
            << "placed at its segments' alignment";
    }
    EXPECT_EQ(st.aux(3), bias + phdr_vaddr(v));
    EXPECT_EQ(st.aux(4), v.phentsize);
    EXPECT_EQ(st.aux(5), v.phnum);
    EXPECT_EQ(st.aux(6), PG);
    EXPECT_EQ(st.aux(17), 100u);
    EXPECT_EQ(st.aux(8), 0u);
    EXPECT_EQ(st.aux(19), 32u);
    EXPECT_EQ(st.aux(20), 32u);
    EXPECT_EQ(st.aux(21), 0u);
    EXPECT_EQ(st.aux(33), mm->arch_context.vdso);
    EXPECT_EQ(st.aux(51), 1616u);
    EXPECT_EQ(st.aux(16), 0x84e08000u);
    EXPECT_EQ(st.aux(26), 0x08000000u);
    for (u32 id : {11u, 12u, 13u, 14u, 23u})
        EXPECT_EQ(st.aux(id), 0u) << "ids of root and no secure exec: " << id;
    EXPECT_EQ(peek_str(st.aux(31)), "/prog");
    EXPECT_EQ(peek_str(st.aux(15)), "ppc8548");
    EXPECT_GT(st.aux(25), regs.gpr[1]);
    // Equivalent to the address plus 16 being at most the platform name's address: the 16 bytes
    // may end exactly where the name begins.
    EXPECT_LT(st.aux(25) + 16, st.aux(15) + 1) << "the random bytes lie below the platform name";

    // The program's pages, as its segments and readelf say.
    bool rie = v.stack.empty();
    for (const auto& [pg, model] : image_model(v, file)) {
        vm_area_struct* vma = find_vma(mm, bias + pg);
        ASSERT_NE(vma, nullptr);
        // find_vma returns the first area ending above the address, which may start beyond it.
        // Without this check an unmapped page would be judged by its neighbour.
        ASSERT_LE(vma->vm_start, bias + pg) << std::hex << bias + pg;
        // Without a stack-flags header each readable page also becomes executable, so an "RW "
        // page is expected with all three rights.
        unsigned long want = model.prot | (rie && (model.prot & VM_READ) ? VM_EXEC : 0);
        EXPECT_EQ(vma->vm_flags & (VM_READ | VM_WRITE | VM_EXEC), want) << std::hex << bias + pg;
        EXPECT_EQ(peek_bytes(bias + pg, PG), model.bytes) << std::hex << "page " << bias + pg;
    }

    // The interpreter, when there is one, and where the program starts.
    unsigned long base = st.aux(7);
    if (interp) {
        // The interpreter's fixture and view are found by the last component of its path, so each
        // installed interpreter must keep its fixture's name.
        std::string lib_name = v.interp.substr(v.interp.rfind('/') + 1);
        const readelf_view& iv = view(lib_name);
        if (std::string(iv.type) == "EXEC") {
            EXPECT_EQ(base, 0u) << "a fixed-address interpreter has no load address";
        } else {
            EXPECT_NE(base, 0u);
            EXPECT_EQ(base % PG, 0u);
        }
        // A fixed-address interpreter has base 0, so adding base to its linked addresses is right
        // for both kinds. The inode check then proves that the area maps the interpreter's file.
        vm_area_struct* vma = find_vma(mm, base + iv.loads.front().vaddr);
        ASSERT_NE(vma, nullptr);
        ASSERT_NE(vma->vm_file, nullptr);
        EXPECT_EQ(file_inode(vma->vm_file), ino(v.interp));
        EXPECT_EQ(regs.nip, base + iv.entry);
        std::string lib = fixture(lib_name);
        for (const auto& [pg, model] : image_model(iv, lib))
            EXPECT_EQ(peek_bytes(base + pg, PG), model.bytes) << std::hex << "interpreter page " << base + pg;
    } else {
        EXPECT_EQ(base, 0u);
        EXPECT_EQ(regs.nip, bias + v.entry);
    }

    // The stack and the heap.
    vm_area_struct* stack = find_vma(mm, regs.gpr[1]);
    ASSERT_NE(stack, nullptr);
    // The exact top holds only for a stack that wasn't moved; the randomised test accepts a lower
    // end.
    EXPECT_EQ(stack->vm_end, 0xC0000000u);
    // A missing header counts as a request for an executable stack, just like explicit "RWE"
    // flags.
    bool exec_stack = v.stack.empty() || v.stack == "RWE";
    EXPECT_EQ(bool(stack->vm_flags & VM_EXEC), exec_stack);
    EXPECT_EQ(bool(current->personality & 0x400000), rie) << "reads imply exec without a stack-flags header";
    unsigned long top = 0;
    for (const auto& s : v.loads)
        top = std::max(top, s.vaddr + s.memsz);
    // The heap normally starts on the page boundary after the highest segment end. A
    // position-independent program without an interpreter is the exception: its heap starts at
    // 0x400000, apart from the image.
    EXPECT_EQ(mm->brk_start, dyn && !interp ? 0x400000u : page_up(bias + top));
    EXPECT_EQ(mm->brk, mm->brk_start);
    EXPECT_EQ(mm->args_start, peek(regs.gpr[1] + 4)) << "argv[0] starts the string area";
    // The stack holds argc at 0, three argv pointers at 4, 8 and 12, a null at 16, then envp[0] at
    // 20, which is word 5. Changing the number of arguments above changes this index.
    EXPECT_EQ(mm->env_start, peek(regs.gpr[1] + 4 * 5)) << "envp[0] follows the last argument";
}

INSTANTIATE_TEST_SUITE_P(Programs, ElfLoad,
                         ::testing::Values("static", "static_execstack", "static_pie", "static_pie_4k", "pie_interp",
                                           "pie_interp_fixed", "no_stack_flags", "overlapping_segments"));

// With randomisation, a program with an interpreter lands a random number
// of pages above its base, at its alignment, and its stack moves down from
// the top with the strings on it.
TEST_F(ElfLoad, RandomisedLayoutKeepsTheStackWhole)
{
    const readelf_view& v = view("pie_interp");
    put_file("/prog", fixture("pie_interp"));
    int saved = randomize_va_space;
    randomize_va_space = 2;
    // Clears ADDR_NO_RANDOMIZE, which would otherwise suppress the randomisation whatever the
    // global setting says.
    current->personality = 0;
    ASSERT_EQ(exec("/prog", {"prog", "one"}, {"E=1"}), 0);
    randomize_va_space = saved;
    initial_stack st = read_stack(regs.gpr[1]);
    EXPECT_EQ(st.argv, (std::vector<std::string>{"prog", "one"}));
    EXPECT_EQ(st.envp, std::vector<std::string>{"E=1"});
    EXPECT_EQ(peek_str(st.aux(31)), "/prog") << "the file name moved with the stack";
    unsigned long bias = st.aux(9) - v.entry;
    // A random offset of zero is legitimate, so the base itself passes. It is a multiple of
    // 0x10000, so adding aligned steps keeps the next check true.
    EXPECT_GE(bias, 0x400000u);
    EXPECT_EQ(bias % 0x10000, 0u);
    EXPECT_EQ(st.aux(3), bias + phdr_vaddr(v));
    mm_struct* mm = current->mm;
    vm_area_struct* stack = find_vma(mm, regs.gpr[1]);
    ASSERT_NE(stack, nullptr);
    EXPECT_LE(stack->vm_end, 0xC0000000u);
    EXPECT_EQ(find_vma(mm, stack->vm_end), nullptr) << "nothing is left above the moved stack";
    EXPECT_EQ(mm->args_start, peek(regs.gpr[1] + 4));
    EXPECT_TRUE(current->flags & PF_RANDOMIZE);
}

// A personality that asks for page zero gets it, readable and executable.
TEST_F(ElfLoad, PageZeroPersonalityMapsAddressZero)
{
    put_file("/prog", fixture("static"));
    current->personality = ADDR_NO_RANDOMIZE | 0x100000;
    ASSERT_EQ(exec("/prog", {"prog"}, {}), 0);
    vm_area_struct* vma = find_vma(current->mm, 0);
    ASSERT_NE(vma, nullptr);
    // find_vma for address 0 yields the lowest area wherever it lies, so only its start shows that
    // page zero is mapped.
    EXPECT_EQ(vma->vm_start, 0u);
    EXPECT_EQ(vma->vm_flags & (VM_READ | VM_WRITE | VM_EXEC), VM_READ | VM_EXEC);
}

// Files this loader refuses while the caller's image is still intact, with
// the fact readelf shows about each.
struct refused_case {
    const char* name;
    int err;
    // Extracts one property as text, so that a row proves the fixture really has the defect it is
    // named for. The lambdas capture nothing, which lets them convert to this plain function
    // pointer.
    std::string (*fact)(const readelf_view&);
    const char* readelf_says;
};
// Defects in the program's own headers give ENOEXEC, while an unusable interpreter file gives
// ELIBBAD. The interpreter lengths read one less than the names say, 0 for 1 byte and 4096 for
// 4097, because the terminating byte isn't part of the string.
const refused_case refused[] = {
    {"little_endian", -ENOEXEC, [](const readelf_view& v) { return std::string(v.data); }, "little endian"},
    {"machine_21", -ENOEXEC, [](const readelf_view& v) { return std::string(v.machine); }, "PowerPC64"},
    {"phentsize_56", -ENOEXEC, [](const readelf_view& v) { return std::to_string(v.phentsize); }, "56"},
    {"phnum_129", -ENOEXEC, [](const readelf_view& v) { return std::to_string(v.phnum); }, "129"},
    {"interp_1_byte", -ENOEXEC, [](const readelf_view& v) { return std::to_string(v.interp.size()); }, "0"},
    {"interp_4097_bytes", -ENOEXEC, [](const readelf_view& v) { return std::to_string(v.interp.size()); }, "4096"},
    {"interp_without_nul", -ENOEXEC, [](const readelf_view& v) { return v.interp; }, "/lib/ld-test.so"},
    {"interp_not_elf", -ELIBBAD, [](const readelf_view& v) { return v.interp; }, "/lib/not-elf"},
    {"interp_machine_21", -ELIBBAD, [](const readelf_view& v) { return v.interp; }, "/lib/ppc64.so"},
};

class ElfRefused : public LoaderTest, public ::testing::WithParamInterface<refused_case> {};

TEST_P(ElfRefused, FailsWithTheOldImageIntact)
{
    const refused_case& c = GetParam();
    EXPECT_EQ(c.fact(view(c.name)), c.readelf_says);
    // Both bad interpreters are installed for every case, so a row naming one fails on its
    // contents and not on a missing file.
    put_file("/lib/not-elf", fixture("lib_not_elf"));
    put_file("/lib/ppc64.so", fixture("lib_ppc64"));
    put_file("/prog", fixture(c.name));
    mm_struct* first = current->mm;
    EXPECT_EQ(exec("/prog", {"prog"}, {}), c.err);
    EXPECT_EQ(current->mm, first);
    EXPECT_FALSE(take_sigsegv());
}

// The row's name becomes the test's name, so it must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Files, ElfRefused, ::testing::ValuesIn(refused),
                         [](const auto& info) { return std::string(info.param.name); });

// Files that fail after the point of no return: the caller's image is gone
// and the process gets SIGSEGV.
struct fatal_case {
    const char* name;
    int err;
    std::string (*fact)(const readelf_view&);
    const char* readelf_says;
    const char* log;  // printed on the way, or null
};
// The decimal addresses are 0xC0000000, the end of the stack area, and 0xBFFE0000, which is 128
// KiB below it and therefore collides with the stack. The latter appears in hexadecimal in the
// expected log line.
const fatal_case fatal[] = {
    {"interp_relocatable", -EPERM, [](const readelf_view& v) { return v.interp; }, "/lib/reloc.so", nullptr},
    {"filesz_above_memsz", -EINVAL,
     [](const readelf_view& v) { return std::to_string(v.loads[0].filesz > v.loads[0].memsz); }, "1", nullptr},
    {"segment_at_task_top", -ENOMEM,
     [](const readelf_view& v) { return std::to_string(v.loads[0].vaddr); }, "3221225472", nullptr},
    {"segment_on_stack", -EEXIST, [](const readelf_view& v) { return std::to_string(v.loads[0].vaddr); },
     "3221094400", "1 (prog): Uhuuh, elf segment at bffe0000 requested but the memory is mapped already"},
};

class ElfFatal : public LoaderTest, public ::testing::WithParamInterface<fatal_case> {};

TEST_P(ElfFatal, EndsTheProcessWithSigsegv)
{
    const fatal_case& c = GetParam();
    EXPECT_EQ(c.fact(view(c.name)), c.readelf_says);
    static libtest::log_capture* log = new libtest::log_capture;
    // The capture is created once and shared by all cases, so it is emptied before each exec to
    // keep an earlier case's message from matching.
    log->clear();
    put_file("/lib/reloc.so", fixture("lib_reloc"));
    put_file("/prog", fixture(c.name));
    mm_struct* first = current->mm;
    // The error code is still returned although the old address space is gone; the signal checked
    // below is what ends the process.
    EXPECT_EQ(exec("/prog", {"prog"}, {}), c.err);
    EXPECT_NE(current->mm, first) << "the old image was gone already";
    EXPECT_TRUE(take_sigsegv());
    // Rows without an expected message carry null, which must not reach string::find.
    if (c.log) {
        EXPECT_NE(log->text().find(c.log), std::string::npos) << log->text();
    }
}

INSTANTIATE_TEST_SUITE_P(Files, ElfFatal, ::testing::ValuesIn(fatal),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace loadertest
