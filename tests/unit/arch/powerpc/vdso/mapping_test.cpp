// The mapping of a new program: "[vvar]" (the data page and a page that
// faults) and "[vdso]" (the image's pages) on a 64 KB boundary, the address
// recorded for signal delivery, failures that leave nothing behind, and a
// move of the image.
#include "mm/vma/mmap_support.h"

#include <orvek/err.h>
#include <orvek/uaccess.h>

#include "vdso_support.h"

namespace {

using namespace orvek;
using vma_test::PG;

constexpr unsigned long NR_MREMAP = 163;
constexpr unsigned long MREMAP_MAYMOVE = 1;
constexpr unsigned long MREMAP_FIXED = 2;

// Gives each test a fresh address space with the vDSO prepared, and points the current thread at
// its page tables, so that copy_from_user takes the same faults a program would.
class VdsoMapping : public vma_test::MmapTest {
protected:
    void SetUp() override
    {
        vdso_test::init_once();
        MmapTest::SetUp();
        // User accesses go through the test address space's tables.
        saved_dir_ = current->thread.page_dir;
        current->thread.page_dir = reinterpret_cast<unsigned long>(mm->pgd);
    }
    void TearDown() override
    {
        // Put back before the base class tears down the address space, so the thread is not left
        // with a directory that belongs to it.
        current->thread.page_dir = saved_dir_;
        MmapTest::TearDown();
    }
    unsigned long saved_dir_ = 0;
    // Calls the area's fault handler directly, without the page-fault path. pgoff counts pages
    // from the start of the area, so 1 stands for the address vm_start + PG.
    vm_fault_t fault(vm_area_struct* vma, unsigned long pgoff)
    {
        vm_fault vmf = {};
        vmf.vma = vma;
        vmf.pgoff = pgoff;
        vmf.address = vma->vm_start + pgoff * PG;
        vmf.real_address = vmf.address;
        return vma->vm_ops->fault(&vmf);
    }
};

TEST_F(VdsoMapping, TwoDataPagesThenTheImageOnA64KBoundary)
{
    // With this page taken, the next free address is 0x40001000, and the nearest 64 KB boundary
    // above it is 0x40010000. Without it, an aligned result could be mere luck.
    ASSERT_EQ(mmap(0x40000000, PG), 0x40000000);  // the next free address is not aligned
    ASSERT_EQ(arch_setup_additional_pages(nullptr, 0), 0);
    auto l = layout();
    ASSERT_EQ(l.size(), 3u);
    unsigned long base = l[1].start;
    EXPECT_EQ(base % VDSO_ALIGN, 0u);
    EXPECT_GT(base, 0x40000000u);
    EXPECT_EQ(l[1].end, base + 2 * PG);
    // The flags are compared as a whole. The data pages lack VM_MAYWRITE, so a program cannot make
    // them writable later; the image has it, but starts without VM_WRITE.
    EXPECT_EQ(l[1].flags, VM_READ | VM_MAYREAD | VM_IO | VM_DONTDUMP | VM_PFNMAP | VM_DONTEXPAND);
    EXPECT_EQ(l[2].start, base + 2 * PG);
    EXPECT_EQ(l[2].end, base + 7 * PG);
    EXPECT_EQ(l[2].flags, VM_READ | VM_EXEC | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC | VM_DONTEXPAND);
    // The recorded address is that of the image, not of the whole mapping; the data page lies two
    // pages below it, which the other tests use to find it.
    EXPECT_EQ(mm->arch_context.vdso, base + 2 * PG);
    vm_area_struct* vvar = vma_lookup(mm, base);
    vm_area_struct* vdso = vma_lookup(mm, base + 2 * PG);
    EXPECT_STREQ(vvar->vm_ops->name(vvar), "[vvar]");
    EXPECT_STREQ(vdso->vm_ops->name(vdso), "[vdso]");
}

TEST_F(VdsoMapping, UserReadsSeeTheDataPageAndTheImage)
{
    ASSERT_EQ(arch_setup_additional_pages(nullptr, 0), 0);
    unsigned long image = mm->arch_context.vdso;
    // Written through the kernel's pointer after the mapping was made, so the user read below must
    // reach the same page and not an earlier copy. The value is the first eight bytes of the page,
    // and the system-call map follows at offset 8.
    vdso_data->tb_ticks_per_sec = 41666666;
    u64 freq = 0;
    ASSERT_EQ(copy_from_user(&freq, reinterpret_cast<const void __user*>(image - 2 * PG), sizeof freq), 0u);
    EXPECT_EQ(freq, 41666666u);
    u32 map0 = 0;
    ASSERT_EQ(copy_from_user(&map0, reinterpret_cast<const void __user*>(image - 2 * PG + 8), 4), 0u);
    EXPECT_EQ(map0, vdso_data->syscall_map[0]);

    char head[4096];
    for (unsigned i = 0; i < VDSO32_PAGES; ++i) {
        ASSERT_EQ(copy_from_user(head, reinterpret_cast<const void __user*>(image + i * PG), PG), 0u) << i;
        EXPECT_EQ(std::memcmp(head, vdso32_start + i * PG, PG), 0) << i;
    }
    // head still holds the page copied last, the fifth one.
    EXPECT_EQ(std::memcmp(head, vdso32_start + 4 * PG, PG), 0);
}

TEST_F(VdsoMapping, SecondDataPageGivesSigbus)
{
    ASSERT_EQ(arch_setup_additional_pages(nullptr, 0), 0);
    unsigned long image = mm->arch_context.vdso;
    vm_area_struct* vvar = vma_lookup(mm, image - 2 * PG);
    ASSERT_NE(vvar, nullptr);
    // The handler is called directly first; the user copy after it shows the same refusal as bytes
    // left uncopied.
    EXPECT_EQ(fault(vvar, 1), VM_FAULT_SIGBUS);
    u32 word = 0;
    EXPECT_NE(copy_from_user(&word, reinterpret_cast<const void __user*>(image - PG), 4), 0u);
    // The first page maps the kernel's data page by its frame.
    mmap_read_lock(mm);
    // A handler that maps a frame by itself may report success with a flag other than 0, so only
    // the error bits are tested. The lock is held as it is during a real fault.
    EXPECT_EQ(fault(vvar, 0) & VM_FAULT_ERROR, 0u);
    mmap_read_unlock(mm);
}

TEST_F(VdsoMapping, ImageFaultsHandOutItsPages)
{
    ASSERT_EQ(arch_setup_additional_pages(nullptr, 0), 0);
    vm_area_struct* vdso = vma_lookup(mm, mm->arch_context.vdso);
    for (unsigned i = 0; i < VDSO32_PAGES; ++i) {
        vm_fault vmf = {};
        vmf.vma = vdso;
        vmf.pgoff = i;
        vmf.address = vdso->vm_start + i * PG;
        ASSERT_EQ(vdso->vm_ops->fault(&vmf), 0u) << i;
        EXPECT_EQ(vmf.page, virt_to_page(vdso32_start + i * PG)) << i;
        // The handler returns the page with a reference taken for the caller, dropped here since
        // no page table entry will own it.
        put_page(vmf.page);
    }
}

// Stands in for the search for a free area and fails it. The error travels as a negative number in
// the address.
unsigned long no_room(file*, unsigned long, unsigned long, unsigned long, unsigned long)
{
    return static_cast<unsigned long>(-ENOMEM);
}

// Hands out a fixed 64 KB-aligned address.
unsigned long fixed_area(file*, unsigned long, unsigned long, unsigned long, unsigned long) { return 0x50000000; }

TEST_F(VdsoMapping, FailuresLeaveNoMappingAndNoAddress)
{
    // A stale non-zero address, so that the 0 expected below proves the failure path cleared it.
    mm->arch_context.vdso = 0x12340000;
    mm->get_area = no_room;
    EXPECT_EQ(arch_setup_additional_pages(nullptr, 0), -ENOMEM);
    EXPECT_EQ(mm->arch_context.vdso, 0u);
    EXPECT_TRUE(layout().empty());

    // The image's place is taken: the data pages go again.
    bottom_up(0x40000000);
    // The data pages would take pages 0 and 1 from 0x50000000 and the image pages 2 to 6. A page
    // mapped at 4 therefore leaves room for the first area and blocks the second, so the failure
    // comes halfway.
    ASSERT_EQ(mmap(0x50000000 + 4 * PG, PG, PROT_READ, vma_test::ANON_PRIV | MAP_FIXED), long(0x50000000 + 4 * PG));
    // Set only now, because it returns its address without looking at what is mapped there.
    mm->get_area = fixed_area;
    EXPECT_EQ(arch_setup_additional_pages(nullptr, 0), -ENOMEM);
    EXPECT_EQ(mm->arch_context.vdso, 0u);
    auto l = layout();
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].start, 0x50000000 + 4 * PG);
}

TEST_F(VdsoMapping, MovingTheImageMovesTheRecordedAddress)
{
    ASSERT_EQ(arch_setup_additional_pages(nullptr, 0), 0);
    unsigned long image = mm->arch_context.vdso;
    constexpr unsigned long NEW = 0x60000000;
    // The size stays the same and only the address changes; the recorded address must follow, or
    // signal delivery would return through the old place.
    EXPECT_EQ(host_syscall(NR_MREMAP, image, VDSO32_SIZE, VDSO32_SIZE, MREMAP_MAYMOVE | MREMAP_FIXED, NEW), long(NEW));
    EXPECT_EQ(mm->arch_context.vdso, NEW);
    EXPECT_EQ(vdso_trampoline(current, true), NEW + 0x3d0);
    EXPECT_EQ(vdso_trampoline(current, false), NEW + 0x3c4);

    // A move to an area of another size is refused and changes nothing.
    vm_area_struct* vdso = vma_lookup(mm, NEW);
    ASSERT_NE(vdso, nullptr);
    // Only this copy is altered, to four pages instead of five; the real area stays mapped at NEW.
    // The handler is tried through the area's operations and then directly.
    vm_area_struct smaller = *vdso;
    smaller.vm_start = 0x70000000;
    smaller.vm_end = 0x70000000 + VDSO32_SIZE - PG;
    EXPECT_EQ(vdso->vm_ops->mremap(&smaller), -EINVAL);
    EXPECT_EQ(mm->arch_context.vdso, NEW);
    EXPECT_EQ(vdso32_mremap(nullptr, &smaller), -EINVAL);
    EXPECT_EQ(mm->arch_context.vdso, NEW);
}

TEST_F(VdsoMapping, SignalsUseTheTrampolinesOnlyWithAMapping)
{
    // Before anything is mapped the result is 0, which tells the caller that there is no
    // trampoline to use.
    EXPECT_EQ(vdso_trampoline(current, true), 0u);
    ASSERT_EQ(arch_setup_additional_pages(nullptr, 0), 0);
    unsigned long image = mm->arch_context.vdso;
    EXPECT_EQ(vdso_trampoline(current, false), image + 0x3c4);
    EXPECT_EQ(vdso_trampoline(current, true), image + 0x3d0);
    // Unmapping the image forgets it.
    ASSERT_EQ(munmap(image, VDSO32_SIZE), 0);
    EXPECT_EQ(vdso_trampoline(current, true), 0u);
}

}  // namespace
