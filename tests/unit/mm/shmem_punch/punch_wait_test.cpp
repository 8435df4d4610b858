// A fault into a range of a tmpfs file that a hole punch is removing waits
// on real kernel threads until the punch is done, and gives up the
// address-space lock first when the fault may be retried.
#include <orvek/dcache.h>
#include <orvek/err.h>
#include <orvek/fdtable.h>
#include <orvek/list.h>
#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/pagemap.h>
#include <orvek/sched/mm.h>
#include <orvek/shmem_fs.h>
#include <orvek/spinlock.h>
#include <orvek/user_namespace.h>
#include <orvek/wait.h>

#include "kernel/task/task_support.h"
#include "shmem_internal.h"

namespace {

using namespace orvek;

constexpr unsigned long PG = 4096;

class PunchWait : public task_test::TaskTest {
protected:
    void SetUp() override
    {
        // The task fixture brings the VFS caches with the mount tree.
        TaskTest::SetUp();
        if (!shmem_internal_mount())
            shmem_init();
    }
};

TEST_F(PunchWait, FaultsInThePunchedRangeWaitAndOthersGoAhead)
{
    file* f = shmem_file_setup("punch", 4 * PG, VM_NORESERVE);
    ASSERT_FALSE(IS_ERR(f));
    inode* ino = file_inode(f);
    mm_struct* mm = mm_alloc();
    ASSERT_NE(mm, nullptr);
    vm_area_struct vma{};
    vma.vm_file = f;
    vma.vm_mm = mm;

    // A punch of pages [1, 3) in progress, as fallocate publishes it.
    waitqueue_head waitq;
    init_waitqueue_head(&waitq);
    shmem_falloc_range punch{&waitq, 1, 3, 0, 0};
    spin_lock(&ino->i_lock);
    ino->i_private = &punch;
    spin_unlock(&ino->i_lock);

    vm_fault_t plain = ~0u, retried = ~0u;
    bool lock_free_after_retry = false;
    spawn([&] {
        vm_fault vmf{};
        vmf.vma = &vma;
        vmf.pgoff = 2;
        plain = shmem_fault(&vmf);
    });
    spawn([&] {
        mmap_read_lock(mm);
        vm_fault vmf{};
        vmf.vma = &vma;
        vmf.pgoff = 1;
        vmf.flags = FAULT_FLAG_ALLOW_RETRY;
        retried = shmem_fault(&vmf);
        // The fault gave the lock up before it slept.
        lock_free_after_retry = !rwsem_is_locked(&mm->mmap_lock);
    });
    run_until_idle();
    EXPECT_EQ(plain, ~0u) << "still waiting for the punch";
    EXPECT_EQ(retried, ~0u);
    EXPECT_FALSE(rwsem_is_locked(&mm->mmap_lock)) << "the retrying fault released the lock to wait";

    // Outside the range a fault goes ahead at once.
    vm_fault out{};
    out.vma = &vma;
    out.pgoff = 3;
    ASSERT_EQ(shmem_fault(&out), VM_FAULT_LOCKED);
    folio* fo = page_folio(out.page);
    folio_unlock(fo);
    folio_put(fo);

    // The punch ends: every waiter is off the queue before it goes away.
    spin_lock(&ino->i_lock);
    ino->i_private = nullptr;
    wake_up_all(&waitq);
    EXPECT_TRUE(list_empty(&waitq.entries));
    spin_unlock(&ino->i_lock);
    run_until_idle();
    EXPECT_EQ(plain, VM_FAULT_NOPAGE);
    EXPECT_EQ(retried, VM_FAULT_RETRY);
    EXPECT_TRUE(lock_free_after_retry);

    // After it, the fault finds the page.
    vm_fault again{};
    again.vma = &vma;
    again.pgoff = 2;
    ASSERT_EQ(shmem_fault(&again), VM_FAULT_LOCKED);
    fo = page_folio(again.page);
    folio_unlock(fo);
    folio_put(fo);
    mmput(mm);
    fput(f);
    run_until_idle();
}

}  // namespace
