// process_madvise on a task found through its pidfd: the checks of flags,
// advice and privilege, and the byte count of the segments advised before
// one fails. The calls run on a kernel thread that takes an address space
// of its own, since a pidfd names a real task.
#include <vector>

#include <orvek/arch/tlbflush.h>
#include <orvek/fdtable.h>
#include <orvek/host/platform.h>
#include <orvek/mman.h>
#include <orvek/pid.h>
#include <orvek/sched/mm.h>
#include <orvek/uaccess.h>
#include <orvek/uio.h>

#include "kernel/task/task_support.h"
#include "mm/vma/vma_support.h"

extern "C" bool __wrap__ZN5orvek7capableEi(int) { return task_test::caller_capable; }

namespace {

using namespace orvek;

constexpr unsigned long PG = PAGE_SIZE;
constexpr unsigned long VEC = 0x10000000;  // the iovec array in user memory
constexpr unsigned long A = 0x20000000;
constexpr unsigned long NR_MMAP2 = 192;
constexpr unsigned long NR_PROCESS_MADVISE = 440;

class ProcessMadvise : public task_test::TaskTest {
protected:
    // Runs body on a thread that works in an address space of its own with
    // four pages at A and the array page at VEC, and holds a pidfd of itself.
    void run_with_mm(std::function<void(long fd)> body)
    {
        bool done = false;
        run_in_thread([&] {
            vma_test::make_caches();
            task_struct* self = current;
            mm_struct* mm = mm_alloc();
            ASSERT_NE(mm, nullptr);
            mm->map_base = 0x40000000;
            mm->get_area = arch_get_unmapped_area;
            self->flags &= ~PF_KTHREAD;
            self->mm = mm;
            self->active_mm = mm;
            self->thread.page_dir = reinterpret_cast<unsigned long>(mm->pgd);
            local_flush_tlb_all();
            constexpr unsigned long anon = MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED;
            EXPECT_EQ(host_syscall(NR_MMAP2, VEC, PG, PROT_READ | PROT_WRITE, anon, ~0ul, 0), long(VEC));
            EXPECT_EQ(host_syscall(NR_MMAP2, A, 4 * PG, PROT_READ | PROT_WRITE, anon, ~0ul, 0), long(A));
            long fd = ksys_pidfd_open(self->pid, 0);
            EXPECT_GE(fd, 0);
            body(fd);
            close_fd(unsigned(fd));
            self->mm = nullptr;
            self->active_mm = nullptr;
            self->thread.page_dir = 0;
            self->flags |= PF_KTHREAD;
            local_flush_tlb_all();
            mmput(mm);
            done = true;
        });
        EXPECT_TRUE(done);
    }

    // Stores the segments as the iovec array at VEC.
    static void put_vec(std::initializer_list<std::pair<unsigned long, unsigned long>> segs)
    {
        std::vector<iovec> v;
        for (auto& s : segs)
            v.push_back({reinterpret_cast<void __user*>(s.first), s.second});
        ASSERT_EQ(copy_to_user(reinterpret_cast<void __user*>(VEC), v.data(), v.size() * sizeof(iovec)), 0u);
    }
    static long pmadvise(long fd, unsigned nr, int advice, unsigned long flags = 0)
    {
        return host_syscall(NR_PROCESS_MADVISE, static_cast<unsigned long>(fd), VEC, nr,
                            static_cast<unsigned long>(advice), flags);
    }
};

TEST_F(ProcessMadvise, ChecksFlagsAdviceAndPrivilege)
{
    task_test::caller_capable = true;
    run_with_mm([](long fd) {
        put_vec({{A, 2 * PG}});
        EXPECT_EQ(pmadvise(fd, 1, MADV_COLD, 1), -EINVAL) << "flags";
        EXPECT_EQ(pmadvise(fd, 1, MADV_DONTNEED), -EINVAL) << "not for other processes";
        EXPECT_EQ(pmadvise(fd, 1, MADV_COLLAPSE), -EINVAL);
        EXPECT_EQ(pmadvise(999, 1, MADV_COLD), -EBADF);
        EXPECT_EQ(pmadvise(fd, 1, MADV_COLD), long(2 * PG));
        EXPECT_EQ(pmadvise(fd, 1, MADV_WILLNEED), -EBADF) << "anonymous memory has no file";
        EXPECT_EQ(pmadvise(fd, 0, MADV_COLD), 0) << "an empty array";
        task_test::caller_capable = false;
        EXPECT_EQ(pmadvise(fd, 1, MADV_COLD), -EPERM);
    });
}

TEST_F(ProcessMadvise, TheResultCountsTheSegmentsAdvisedBeforeAFailure)
{
    task_test::caller_capable = true;
    run_with_mm([](long fd) {
        put_vec({{A, 2 * PG}, {A + 2 * PG + 8, PG}, {A + 3 * PG, PG}});
        EXPECT_EQ(pmadvise(fd, 3, MADV_PAGEOUT), long(2 * PG)) << "the second segment is unaligned";
        put_vec({{A + 8, PG}});
        EXPECT_EQ(pmadvise(fd, 1, MADV_PAGEOUT), -EINVAL) << "nothing done: the error";
        put_vec({{A, PG}, {0x50000000, PG}});
        EXPECT_EQ(pmadvise(fd, 2, MADV_COLD), long(PG)) << "nothing mapped at the second";
        put_vec({{A, PG}, {A + PG, 0}, {A + 2 * PG, PG}});
        EXPECT_EQ(pmadvise(fd, 3, MADV_COLD), long(2 * PG)) << "empty segments are skipped";
    });
}

}  // namespace
