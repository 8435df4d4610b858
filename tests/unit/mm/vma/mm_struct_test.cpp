// The address-space record: what a new one inherits, the reports when one
// is freed with pages or tables still counted, the look-ups through a task,
// the executable's write denial, and the release at exit.
#include <cstring>
#include <memory>

#include <orvek/completion.h>
#include <orvek/dcache.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/ptrace.h>
#include <orvek/sched/signal.h>

#include "futex.h"
#include "lib/test_support.h"
#include "lib/user_memory.h"
#include "vma_support.h"

namespace {

// Drives the address-space record directly and checks its state, reference counts and log output
// after each step. The plain fixture only prepares the caches, so its tests allocate and release
// their own records; the others start each test with a record in mm. References are balanced by
// hand: what a call under test takes is given back with mmput or a plain atomic_dec. Tests that
// point the running task at a record restore the old pointer before the next fatal assertion.
struct MmRecord : ::testing::Test {
    void SetUp() override { vma_test::make_caches(); }
};

TEST_F(MmRecord, ANewSpaceInheritsOnlyTheInitMaskAndNotTheDenialItWasToldToDrop)
{
    orvek::mm_struct* parent = orvek::mm_alloc();
    ASSERT_NE(parent, nullptr);
    EXPECT_EQ(parent->mm_flags, orvek::default_dump_filter);  // made by a task without one
    orvek::mm_struct* saved = orvek::current->mm;
    // With every bit set, whatever is absent from the child's flags was removed by mm_alloc.
    parent->mm_flags = 0xffffffff;
    parent->default_vm_flags = orvek::VM_NOHUGEPAGE | orvek::VM_LOCKED;
    orvek::current->mm = parent;
    orvek::mm_struct* no_inherit = orvek::mm_alloc();
    parent->mm_flags = (1ul << orvek::MMF_DENY_WX) | 0x3;
    orvek::mm_struct* inherit = orvek::mm_alloc();
    // Restored before the assertions, since a failing ASSERT returns at once and would leave the
    // running task on the parent's record.
    orvek::current->mm = saved;
    ASSERT_NE(no_inherit, nullptr);
    ASSERT_NE(inherit, nullptr);
    // The mask 0x110007ff loses bit 28 and never had bit 30, so 0xffffffff comes out as
    // 0x010007ff; the second child's flags pass unchanged.
    EXPECT_EQ(no_inherit->mm_flags, 0x110007fful & ~((1ul << 28) | (1ul << 30)));
    EXPECT_EQ(no_inherit->default_vm_flags, orvek::VM_NOHUGEPAGE);
    EXPECT_EQ(inherit->mm_flags, (1ul << orvek::MMF_DENY_WX) | 0x3);
    EXPECT_EQ(orvek::atomic_read(&inherit->users), 1);
    EXPECT_EQ(orvek::atomic_read(&inherit->refs), 1);
    orvek::mmput(inherit);
    orvek::mmput(no_inherit);
    orvek::mmput(parent);
}

TEST_F(MmRecord, FreeingReportsCountersLeftBehind)
{
    orvek::mm_struct* mm = orvek::mm_alloc();
    ASSERT_NE(mm, nullptr);
    orvek::add_mm_counter(mm, orvek::MM_ANONPAGES, 3);
    orvek::atomic_set(&mm->pgtables_bytes, 4096);
    libtest::log_capture log;
    orvek::mmput(mm);
    // The record's address is printed as a hashed pointer.
    size_t at = log.text().find("BUG: Bad rss-counter state mm:");
    ASSERT_NE(at, std::string::npos) << log.text();
    EXPECT_NE(log.text().find(" type:MM_ANONPAGES val:3\n", at), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("BUG: non-zero pgtables_bytes on freeing mm: 4096"), std::string::npos);
    EXPECT_EQ(log.text().find("MM_FILEPAGES"), std::string::npos);
}

TEST_F(MmRecord, AKernelThreadsBorrowedSpaceIsNotHandedOut)
{
    orvek::mm_struct* mm = orvek::mm_alloc();
    auto task = std::make_unique<orvek::task_struct>();
    task->mm = mm;
    // The task has the record in both halves of the test; only the flag decides whether
    // get_task_mm returns it.
    task->flags = orvek::PF_KTHREAD;
    EXPECT_EQ(orvek::get_task_mm(task.get()), nullptr);
    task->flags = 0;
    EXPECT_EQ(orvek::get_task_mm(task.get()), mm);
    // The successful look-up took a user reference, 1 to 2, hence the two mmput calls; the refused
    // one took nothing.
    EXPECT_EQ(orvek::atomic_read(&mm->users), 2);
    orvek::mmput(mm);
    orvek::mmput(mm);
}

TEST_F(MmRecord, TheExecutableNeedsItsInodeWithoutWriters)
{
    orvek::mm_struct* mm = orvek::mm_alloc();
    auto ino = std::make_unique<orvek::inode>();
    orvek::dentry d{};
    d.d_inode = ino.get();
    orvek::file f{};
    f.f_path.dentry = &d;
    orvek::atomic_set(&f.f_count, 10);  // never the last reference here
    // A positive count stands for writers and a negative one for denials, so 1 blocks the denial
    // while 0 goes to -1.
    orvek::atomic_set(&ino->i_writecount, 1);
    EXPECT_EQ(orvek::set_mm_exe_file(mm, &f), -EACCES);
    EXPECT_EQ(mm->exe_file, nullptr);
    orvek::atomic_set(&ino->i_writecount, 0);
    EXPECT_EQ(orvek::set_mm_exe_file(mm, &f), 0);
    EXPECT_EQ(orvek::atomic_read(&ino->i_writecount), -1);
    EXPECT_EQ(orvek::atomic_read(&f.f_count), 11);
    EXPECT_EQ(orvek::get_mm_exe_file(mm), &f);
    EXPECT_EQ(orvek::atomic_read(&f.f_count), 12);
    orvek::atomic_dec(&f.f_count);
    // The last user gives the denial and the reference back.
    orvek::mmput(mm);
    EXPECT_EQ(orvek::atomic_read(&ino->i_writecount), 0);
    EXPECT_EQ(orvek::atomic_read(&f.f_count), 10);
}

// The task's own mm stays unset; each test hands task and record to mm_release itself. TearDown
// drops the one reference from mm_alloc, so a test that adds a user must remove it again.
class MmRelease : public libtest::user_memory {
protected:
    void SetUp() override
    {
        user_memory::SetUp();
        vma_test::make_caches();
        // Clearing the child-tid word wakes its futex waiters, in the hash
        // that start-up would have made.
        static bool hashed = false;
        // SetUp runs for each test, so the static flag keeps the hash from being set up again.
        if (!hashed) {
            orvek::futex_init();
            hashed = true;
        }
        mm = orvek::mm_alloc();
        task = std::make_unique<orvek::task_struct>();
    }
    void TearDown() override
    {
        orvek::mmput(mm);
        user_memory::TearDown();
    }
    orvek::mm_struct* mm = nullptr;
    std::unique_ptr<orvek::task_struct> task;
};

TEST_F(MmRelease, ASharedSpaceClearsTheChildTidWord)
{
    put(BASE, std::string("\xff\xff\xff\xff", 4));
    task->clear_child_tid = reinterpret_cast<int __user*>(BASE);
    // A second user is what makes mm_release store the zero; with one user the word is left alone,
    // as the next test shows.
    orvek::mmget(mm);
    orvek::mm_release(task.get(), mm);
    orvek::atomic_dec(&mm->users);
    EXPECT_EQ(get(BASE, 4), std::string(4, '\0'));
    EXPECT_EQ(task->clear_child_tid, nullptr);
}

TEST_F(MmRelease, ASingleUserOrAWordAboveUserSpaceStoresNothing)
{
    put(BASE, std::string("\xff\xff\xff\xff", 4));
    task->clear_child_tid = reinterpret_cast<int __user*>(BASE);
    orvek::mm_release(task.get(), mm);
    EXPECT_EQ(get(BASE, 4), std::string("\xff\xff\xff\xff", 4));
    EXPECT_EQ(task->clear_child_tid, nullptr);
    // An int at 0xbffffffe covers bytes up to 0xc0000001, so it crosses 0xc0000000. The extra user
    // keeps the single-user case from hiding this one, and the pointer must still be cleared.
    task->clear_child_tid = reinterpret_cast<int __user*>(0xbffffffe);
    orvek::mmget(mm);
    orvek::mm_release(task.get(), mm);
    orvek::atomic_dec(&mm->users);
    EXPECT_EQ(task->clear_child_tid, nullptr);
}

TEST_F(MmRelease, AVforkParentIsWoken)
{
    orvek::completion done;
    orvek::init_completion(&done);
    // mm_release must complete this and clear the pointer; nobody waits, so the completion stays
    // done and can be checked afterwards.
    task->vfork_done = &done;
    orvek::mm_release(task.get(), mm);
    EXPECT_EQ(task->vfork_done, nullptr);
    EXPECT_TRUE(orvek::completion_done(&done));
}

}  // namespace

namespace {

class Teardown : public vma_test::MmTest {};

TEST_F(Teardown, TheLastUserFreesEveryTableAndPage)
{
    // Tables in the first 4 MiB slot and one far above it.
    orvek::vm_area_struct* low = add_vma(0x1000, 0x3000);
    // 0x20000000 divided by 4 MiB is slot 128, while the low area is in slot 0, so two page tables
    // have to go.
    orvek::vm_area_struct* high = add_vma(0x20000000, 0x20001000);
    orvek::page* pg = fault_anon(low, 0x1000, 1);
    fault_anon(high, 0x20000000, 2);
    orvek::get_page(pg);  // kept to look at after the teardown
    libtest::log_capture log;
    orvek::mmput(mm);
    // The test dropped the fixture's reference, so the pointer must not stay on the freed record.
    mm = nullptr;
    EXPECT_EQ(log.text().find("Bad rss-counter"), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find("pgtables_bytes"), std::string::npos) << log.text();
    EXPECT_EQ(orvek::page_count(pg), 1);
    EXPECT_FALSE(orvek::page_mapped(pg));
    orvek::put_page(pg);
}

}  // namespace

namespace {

// Both files share one dentry, and so one inode, while remaining distinct file objects. Their
// counts start at 10 so that drops by the code under test do not reach zero.
class ExeAndAccess : public vma_test::MmTest {
protected:
    std::unique_ptr<orvek::inode> ino = std::make_unique<orvek::inode>();
    orvek::dentry d{};
    orvek::file exe{}, other{};
    void SetUp() override
    {
        MmTest::SetUp();
        d.d_inode = ino.get();
        exe.f_path.dentry = &d;
        other.f_path.dentry = &d;
        orvek::atomic_set(&exe.f_count, 10);
        orvek::atomic_set(&other.f_count, 10);
    }
};

TEST_F(ExeAndAccess, TheExecutableCannotBeReplacedWhileItIsMapped)
{
    ASSERT_EQ(orvek::set_mm_exe_file(mm, &exe), 0);
    orvek::vm_area_struct* text = add_vma(0x10000000, 0x10001000, orvek::VM_READ | orvek::VM_EXEC);
    text->vm_file = &exe;
    orvek::get_file(&exe);
    // Another file of the same path is the same executable.
    EXPECT_EQ(orvek::replace_mm_exe_file(mm, &other), -EBUSY);
    EXPECT_EQ(mm->exe_file, &exe);
}

TEST_F(ExeAndAccess, TheCallerReachesItsOwnSpaceWithoutACheck)
{
    // A thread of the caller's process (the test's own task is a kernel
    // thread, which has no space to give).
    auto sig = std::make_unique<orvek::signal_struct>();
    orvek::init_rwsem(&sig->exec_update_lock);
    auto thread = std::make_unique<orvek::task_struct>();
    thread->signal = sig.get();
    thread->mm = mm;
    orvek::mm_struct* saved = orvek::current->mm;
    // Sharing the record with the target is what makes the caller's access its own.
    orvek::current->mm = mm;
    orvek::mm_struct* got = orvek::mm_access(thread.get(), orvek::PTRACE_MODE_ATTACH);
    orvek::current->mm = saved;
    ASSERT_EQ(got, mm);
    EXPECT_EQ(orvek::atomic_read(&mm->users), 2);
    orvek::mmput(got);
}

TEST_F(ExeAndAccess, TheRootLockOfAFolioIsTriedBeforeItIsWaitedFor)
{
    orvek::vm_area_struct* vma = add_vma(0x10000000, 0x10001000);
    orvek::page* pg = fault_anon(vma, 0x10000000, 1);
    orvek::folio* f = orvek::page_folio(pg);
    // try_lock asks for no waiting; a lock that is busy is reported through contended with a null
    // result.
    orvek::rmap_walk_control rwc = {.arg = nullptr, .try_lock = true, .contended = false};
    orvek::anon_vma* av = orvek::folio_lock_anon_vma_read(f, &rwc);
    ASSERT_EQ(av, vma->anon_vma);
    orvek::anon_vma_unlock_read(av);
    // The same thread now holds the lock for writing, so a read that waited would never return.
    orvek::anon_vma_lock_write(vma->anon_vma);
    EXPECT_EQ(orvek::folio_lock_anon_vma_read(f, &rwc), nullptr);
    EXPECT_TRUE(rwc.contended);
    orvek::anon_vma_unlock_write(vma->anon_vma);
}

}  // namespace
