// Shared anonymous memory: mmap backs it with an unlinked tmpfs file, and a
// child made by fork shares its pages both ways.
#include <gtest/gtest.h>

#include <orvek/err.h>
#include <orvek/mman.h>
#include <orvek/sched/mm.h>
#include <orvek/shmem_fs.h>

#include "mapped_file.h"

namespace {

using namespace orvek;
using mapped::PG;

// Acts as parent and child in turn inside one running task to check that shared anonymous pages
// survive a fork uncopied. The test maps two pages, writes one, and has dup_mm build the child's
// address space; enter() then moves the task between the two before it reads or writes. The task
// has to be back in mm before mmput(child), or it would run on page tables being freed.
class SharedAnon : public mapped::MappedFile {
protected:
    void SetUp() override
    {
        MappedFile::SetUp();
        // Set up once per process: an earlier test may already have made the internal mount.
        if (!shmem_internal_mount())
            shmem_init();
    }
    // Runs as the task whose address space is m.
    void enter(mm_struct* m)
    {
        current->mm = m;
        current->active_mm = m;
        current->thread.page_dir = reinterpret_cast<unsigned long>(m->pgd);
        // Both address spaces use the same addresses, so translations cached for the previous one
        // must go.
        local_flush_tlb_all();
    }
};

TEST_F(SharedAnon, AForkedChildAndItsParentSeeEachOthersWrites)
{
    unsigned long a = vm_mmap_pgoff(nullptr, 0, 2 * PG, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, 0);
    ASSERT_FALSE(IS_ERR_VALUE(a));
    vm_area_struct* vma = find_vma(mm, a);
    ASSERT_NE(vma, nullptr);
    ASSERT_NE(vma->vm_file, nullptr);
    EXPECT_TRUE(vma_is_anon_shmem(vma));
    EXPECT_EQ(file_inode(vma->vm_file)->i_size, loff_t(2 * PG));

    EXPECT_EQ(read_byte(a + PG), 0) << "fresh shared memory reads as zeros";
    ASSERT_TRUE(write_byte(a, 7));
    mm_struct* child = dup_mm(current, mm);
    ASSERT_NE(child, nullptr);

    enter(child);
    EXPECT_EQ(read_byte(a), 7) << "the child sees the parent's write";
    EXPECT_TRUE(write_byte(a + PG, 9));
    enter(mm);
    EXPECT_EQ(read_byte(a + PG), 9) << "the parent sees the child's write";
    ASSERT_TRUE(write_byte(a, 8));
    enter(child);
    EXPECT_EQ(read_byte(a), 8) << "no copy was made on either side";
    enter(mm);
    mmput(child);
    EXPECT_EQ(read_byte(a), 8);
}

}  // namespace
