// Process creation: the clone flag checks, the clone3 record checks and
// the links a new task gets.
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/completion.h>
#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/mmzone.h>
#include <orvek/page_alloc.h>
#include <orvek/panic.h>
#include <orvek/sched/core.h>
#include <orvek/sched/mm.h>
#include <orvek/vmstat.h>
#include <orvek/sysctl.h>
#include <orvek/timekeeping.h>
#include <orvek/uaccess.h>

#include "random_internal.h"
#include "task_support.h"

namespace {

using task_test::TaskTest;
using orvek::kernel_clone_args;

// Above the 32 bits of the host's clone flags: clone3 only.
constexpr orvek::u64 kClone_into_cgroup = 0x200000000ull;

// One clone call and its outcome, either a negative error or 0 for a child that must then have the
// links its flags ask for.
struct flag_case {
    orvek::u64 flags;
    int expected;  // 0: created
};

// Refused combinations come first, then accepted ones. For a child that is made, the links are
// compared with the flags: a thread joins the caller's group, a process gets a signal record of
// its own.
TEST_F(TaskTest, CloneFlagCombinations)
{
    const std::vector<flag_case> cases = {
        {CLONE_THREAD, -EINVAL},                                      // thread without shared actions
        {CLONE_SIGHAND, -EINVAL},                                     // shared actions without the VM
        {CLONE_NEWNS | CLONE_FS, -EINVAL},
        {CLONE_NEWUSER | CLONE_FS, -EINVAL},
        {CLONE_VM | CLONE_SIGHAND | CLONE_THREAD | CLONE_NEWPID, -EINVAL},
        {CLONE_PIDFD | CLONE_DETACHED, -EINVAL},
        {CLONE_VM | CLONE_SIGHAND | CLONE_THREAD | CLONE_PIDFD, -EINVAL},
        {CLONE_VM, 0},
        {CLONE_VM | CLONE_SIGHAND, 0},
        {CLONE_VM | CLONE_SIGHAND | CLONE_THREAD, 0},
        {CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_UNTRACED, 0},
    };
    run_in_thread([&] {
        for (const flag_case& c : cases) {
            kernel_clone_args args = {};
            args.flags = c.flags;
            // A thread may not carry an exit signal, while a process needs SIGCHLD for the plain
            // wait below to see it.
            args.exit_signal = (c.flags & CLONE_THREAD) ? 0 : SIGCHLD;
            args.fn = task_test::exit_with;
            args.fn_arg = task_test::code_arg(0);
            args.kthread = 1;
            long nr = orvek::kernel_clone(&args);
            if (c.expected) {
                EXPECT_EQ(nr, c.expected) << std::hex << c.flags;
                continue;
            }
            ASSERT_GT(nr, 1) << std::hex << c.flags;
            // The child's record is read before the wait or the sleep at the end of the loop;
            // after that it may be gone.
            orvek::task_struct* child = orvek::find_task_by_vpid(int(nr));
            ASSERT_NE(child, nullptr);
            orvek::task_struct* self = orvek::current;
            if (c.flags & CLONE_THREAD) {
                EXPECT_EQ(child->tgid, self->tgid);
                EXPECT_EQ(child->group_leader, self);
                // The value -1 marks a task that reports no exit to a parent.
                EXPECT_EQ(child->exit_signal, -1);
                EXPECT_EQ(child->sighand, self->sighand);
            } else {
                EXPECT_EQ(child->tgid, int(nr));
                EXPECT_EQ(child->real_parent, self);
                EXPECT_NE(child->signal, self->signal);
                // Compares two truths, so it checks both directions: the actions are shared with
                // CLONE_SIGHAND and separate without it.
                EXPECT_EQ(child->sighand == self->sighand, (c.flags & CLONE_SIGHAND) != 0);
            }
            // The two pointers differ only during an override, and a new task starts without one.
            EXPECT_EQ(child->objective_cred, child->subjective_cred);
            EXPECT_EQ(child->task_works, nullptr);
            // Reap non-thread children; threads reap themselves.
            if (!(c.flags & CLONE_THREAD)) {
                int status = -1;
                EXPECT_EQ(orvek::kernel_wait4(int(nr), &status, 0, nullptr), nr);
                EXPECT_EQ(status, 0);
            } else {
                // There is nothing to wait for with a thread, so a sleep of one tick gives it time
                // to finish before the next case.
                orvek::schedule_timeout_uninterruptible(1);
            }
        }
    });
    run_ticks(2);
}

TEST_F(TaskTest, EachForkFeedsTheInputPoolMadeOrRefused)
{
    run_in_thread([&] {
        // The first clone is made; the second is refused for lacking CLONE_SIGHAND. Both have to
        // leave a mark in the pool.
        for (orvek::u64 flags : {orvek::u64(CLONE_VM), orvek::u64(CLONE_THREAD)}) {
            const orvek::blake2s_hash_state before = orvek::rng.input_pool.hash;
            kernel_clone_args args = {};
            args.flags = flags;
            args.exit_signal = SIGCHLD;
            args.fn = task_test::exit_with;
            args.fn_arg = task_test::code_arg(0);
            args.kthread = 1;
            long nr = orvek::kernel_clone(&args);
            // Checked before the wait, because reaping a child feeds the pool as well and would
            // hide a fork that did not.
            EXPECT_NE(std::memcmp(&before, &orvek::rng.input_pool.hash, sizeof before), 0) << std::hex << flags;
            if (flags & CLONE_THREAD) {
                EXPECT_EQ(nr, -EINVAL) << "a thread without shared actions is refused";
                continue;
            }
            ASSERT_GT(nr, 1);
            int status = -1;
            EXPECT_EQ(orvek::kernel_wait4(int(nr), &status, 0, nullptr), nr);
        }
    });
    run_ticks(2);
}

// Both results would be stored in the same word, so one would overwrite the other. The call can be
// made from the test body itself, as a refusal leaves no child to collect.
TEST_F(TaskTest, LegacyClonePidfdWithParentTidAtTheSameAddressIsRefused)
{
    int where = 0;
    kernel_clone_args args = {};
    args.flags = CLONE_PIDFD | CLONE_PARENT_SETTID;
    args.pidfd = &where;
    args.parent_tid = &where;
    EXPECT_EQ(orvek::kernel_clone(&args), -EINVAL);
}

TEST_F(TaskTest, ForkFailsWithEagainAtTheThreadLimit)
{
    int saved = orvek::max_threads;
    run_in_thread([&] {
        // With the limit equal to the number of threads there is no room for another one.
        orvek::max_threads = orvek::nr_threads;
        EXPECT_EQ(orvek::kernel_thread(task_test::exit_with, nullptr, "c", SIGCHLD), -EAGAIN);
        // Put back in the body, right after the one fork that needed the low limit.
        orvek::max_threads = saved;
    });
}

// Keeps the children of several tests below alive until they have been examined. Each of those
// tests initialises it anew before its fork.
orvek::completion stack_child_go;

// A child that does nothing until it is released, so its record, stack and counts hold still while
// the test reads them.
int wait_then_exit(void*)
{
    orvek::wait_for_completion(&stack_child_go);
    orvek::do_exit(0);
}

TEST_F(TaskTest, EachStackIsCountedWhileItsTaskLives)
{
    bool done = false;
    run_in_thread([&] {
        // The counter is kept in KiB, so a stack of 8192 bytes, for instance, would count as 8.
        const long per_stack = long(orvek::THREAD_SIZE / 1024);
        long before = long(orvek::global_node_page_state(orvek::NR_KERNEL_STACK_KB));
        orvek::init_completion(&stack_child_go);
        int nr = orvek::kernel_thread(wait_then_exit, nullptr, "stack", SIGCHLD);
        ASSERT_GT(nr, 1);
        // Read while the child sleeps on the completion, so its stack must still be in the count.
        EXPECT_EQ(long(orvek::global_node_page_state(orvek::NR_KERNEL_STACK_KB)), before + per_stack);
        orvek::max_threads = orvek::nr_threads;  // a fork that fails gives its stack back
        EXPECT_EQ(orvek::kernel_thread(task_test::exit_with, nullptr, "c", SIGCHLD), -EAGAIN);
        // Works the limit out again from the memory size, which lifts the low value set above.
        orvek::set_max_threads(orvek::totalram_pages());
        EXPECT_EQ(long(orvek::global_node_page_state(orvek::NR_KERNEL_STACK_KB)), before + per_stack);
        orvek::complete(&stack_child_go);
        EXPECT_EQ(orvek::kernel_wait4(nr, nullptr, 0, nullptr), nr);
        // The count has dropped as soon as the child is reaped, with no grace period in between.
        EXPECT_EQ(long(orvek::global_node_page_state(orvek::NR_KERNEL_STACK_KB)), before);
        done = true;
    });
    EXPECT_TRUE(done);
}

// A stack is a block of the page allocator of its own, aligned to its size,
// and goes back to it once its task is reaped and the grace period is over:
// no slab object that would keep a partly used slab alive.
TEST_F(TaskTest, EachStackIsABlockOfPagesGivenBackAfterTheTask)
{
    // Kept outside the body: the page's descriptor outlasts the page's use and can be read after
    // the task is gone.
    orvek::page* head = nullptr;
    run_in_thread([&] {
        orvek::init_completion(&stack_child_go);
        int nr = orvek::kernel_thread(wait_then_exit, nullptr, "stack", SIGCHLD);
        ASSERT_GT(nr, 1);
        orvek::task_struct* child = orvek::find_task_by_vpid(nr);
        ASSERT_NE(child, nullptr);
        // A block aligned to its own size leaves no remainder.
        EXPECT_EQ(reinterpret_cast<unsigned long>(child->stack) % orvek::THREAD_SIZE, 0u);
        // Looked up while the child is alive, since its record may not be read after the reap.
        head = orvek::virt_to_page(child->stack);
        // A plain block of pages: neither a slab's nor a large kmalloc
        // block (a compound page).
        EXPECT_FALSE(orvek::page_flag(head, orvek::PG_slab));
        EXPECT_FALSE(orvek::PageHead(head));
        EXPECT_EQ(orvek::page_count(head), 1);
        orvek::complete(&stack_child_go);
        EXPECT_EQ(orvek::kernel_wait4(nr, nullptr, 0, nullptr), nr);
    });
    ASSERT_NE(head, nullptr);
    // The pages are not due back at the reap itself, so grace periods are run before their counts
    // are read.
    grace_period();
    grace_period();
    // The block is walked page by page, so a tail page still held would be noticed as well as the
    // first.
    for (unsigned i = 0; i < orvek::THREAD_SIZE / orvek::PAGE_SIZE; ++i)
        EXPECT_EQ(orvek::page_count(head + i), 0) << "page " << i;
}

// A child's allowed CPUs are a mask of its own, copied from its parent's;
// a task freed while it still holds a mask the user asked for is reported.
TEST_F(TaskTest, AChildsCpuMaskIsItsOwnAndAUserMaskLeftAtFreeIsReported)
{
    // Belongs to the test body and not to the thread, because the child's record points to it
    // until the grace periods below are over.
    orvek::cpumask user_mask = {{1ul}};
    run_in_thread([&] {
        orvek::init_completion(&stack_child_go);
        int nr = orvek::kernel_thread(wait_then_exit, nullptr, "mask", SIGCHLD);
        ASSERT_GT(nr, 1);
        orvek::task_struct* child = orvek::find_task_by_vpid(nr);
        ASSERT_NE(child, nullptr);
        // The pointer must lead to the child's own mask; one copied unchanged from the parent
        // would still lead to the parent's.
        EXPECT_EQ(child->cpus_ptr, &child->cpus_mask);
        EXPECT_EQ(child->cpus_mask.bits[0], orvek::current->cpus_ptr->bits[0]);
        EXPECT_EQ(child->user_cpus_ptr, nullptr);
        // Planted by hand, so that the task still holds a user mask when it is freed.
        child->user_cpus_ptr = &user_mask;
        orvek::complete(&stack_child_go);
        EXPECT_EQ(orvek::kernel_wait4(nr, nullptr, 0, nullptr), nr);
    });
    // Read after the reap but before the grace periods, which shows that the report comes with the
    // final free and not with the exit.
    unsigned warnings = orvek::warn_count_read();
    grace_period();
    grace_period();
    EXPECT_EQ(orvek::warn_count_read(), warnings + 1) << "the freed task's user mask is reported";
}

// A child starts without a page fragment, though its parent holds one, and
// the page its own fragment holds at its exit is dropped there.
orvek::page* child_frag_at_start;
// Allocated by the test and handed to the child, which takes over one reference.
orvek::page* child_frag_page;

// The first line records what the fork left in the fragment, before the child puts a page of its
// own there. No reference is taken for that page: the child uses up the one it was handed.
int take_a_fragment_then_exit(void*)
{
    child_frag_at_start = orvek::current->task_frag.page;
    orvek::current->task_frag = {child_frag_page, 0, orvek::u16(orvek::PAGE_SIZE)};
    orvek::do_exit(0);
}

// The page counts tell who let go of what. The child's page goes from 2 to 1 at the child's exit.
// The parent's page stays at 1 through the fork and the reap, is raised to 2 by the test, and
// falls back to 1 when the thread exits.
TEST_F(TaskTest, AChildHasNoPageFragmentAndItsOwnIsDroppedAtExit)
{
    orvek::page* parents = orvek::alloc_page(orvek::GFP_KERNEL);
    child_frag_page = orvek::alloc_page(orvek::GFP_KERNEL);
    ASSERT_NE(parents, nullptr);
    ASSERT_NE(child_frag_page, nullptr);
    orvek::get_page(child_frag_page);  // the test's own, to see the child's go
    // Starts as a real page, so the null found later must have been written by the child.
    child_frag_at_start = parents;
    bool done = false;
    run_in_thread([&] {
        // Hands the reference from the allocation over to the thread, whose exit will drop it.
        orvek::current->task_frag = {parents, 96, orvek::u16(orvek::PAGE_SIZE)};
        int nr = orvek::kernel_thread(take_a_fragment_then_exit, nullptr, "frag", SIGCHLD);
        ASSERT_GT(nr, 1);
        EXPECT_EQ(orvek::kernel_wait4(nr, nullptr, 0, nullptr), nr);
        EXPECT_EQ(child_frag_at_start, nullptr);
        EXPECT_EQ(orvek::page_count(child_frag_page), 1) << "the child's reference went with it";
        EXPECT_EQ(orvek::page_count(parents), 1) << "the parent's fragment is untouched";
        EXPECT_EQ(orvek::current->task_frag.page, parents);
        // Without this extra reference the thread's exit would free the page, and its count could
        // not be read afterwards.
        orvek::get_page(parents);  // the test's own, to see this thread's go
        done = true;
    });
    EXPECT_TRUE(done);
    EXPECT_EQ(orvek::page_count(parents), 1) << "the thread's reference went at its exit";
    // Drops the two references that the test took for itself.
    orvek::put_page(parents);
    orvek::put_page(child_frag_page);
}

// The hardened user-copy check lets the SPE save area of a task and the
// saved auxiliary vector of an address space reach user space.
TEST_F(TaskTest, TheSpeSaveAreaAndTheAuxiliaryVectorAreUserCopyWindows)
{
    // The checks return nothing, so the sign of success is that the body gets past them and sets
    // this.
    bool done = false;
    run_in_thread([&] {
        orvek::arch_thread_state& t = orvek::current->thread;
        orvek::__check_object_size(t.spe_high, sizeof(t.spe_high), true);
        // One length covers both fields, so this also relies on spefscr following directly after
        // spe_acc. The last argument is false here for a copy coming from user space.
        orvek::__check_object_size(&t.spe_acc, sizeof(t.spe_acc) + sizeof(t.spefscr), false);
        orvek::mm_struct* mm = orvek::mm_alloc();
        ASSERT_NE(mm, nullptr);
        orvek::__check_object_size(mm->saved_auxv, sizeof(mm->saved_auxv), true);
        orvek::mmput(mm);
        done = true;
    });
    EXPECT_TRUE(done);
}

// A child that shares the caller's address space without being its thread
// or its vfork child marks the space as shared by processes.
TEST_F(TaskTest, AProcessSharingTheAddressSpaceMarksIt)
{
    bool marked = false;
    run_in_thread([&] {
        orvek::mm_struct* mm = orvek::mm_alloc();
        ASSERT_NE(mm, nullptr);
        // The caller needs an address space for CLONE_VM to share, and a kernel thread does not
        // bring one.
        orvek::current->mm = mm;
        orvek::init_completion(&stack_child_go);
        kernel_clone_args args = {};
        // Neither CLONE_THREAD nor CLONE_VFORK is given, which makes the child a separate process
        // that runs alongside its parent.
        args.flags = CLONE_VM;
        args.exit_signal = SIGCHLD;
        args.fn = wait_then_exit;
        args.kthread = 1;
        long nr = orvek::kernel_clone(&args);
        // Read while the child is alive and the caller still holds the address space, then carried
        // out of the body.
        marked = orvek::test_bit(orvek::MMF_MULTIPROCESS, &mm->mm_flags);
        orvek::complete(&stack_child_go);
        EXPECT_EQ(orvek::kernel_wait4(int(nr), nullptr, 0, nullptr), nr);
        orvek::current->mm = nullptr;
        orvek::mmput(mm);
    });
    EXPECT_TRUE(marked);
}

// A child's start times are read from the monotonic and the boot clock.
TEST_F(TaskTest, StartTimesComeFromTheMonotonicAndBootClocks)
{
    run_in_thread([&] {
        orvek::init_completion(&stack_child_go);
        // Lower bounds, read before the fork; the upper bounds are read after it. Equal values are
        // allowed on both sides, since the clocks need not move in between.
        orvek::u64 mono = orvek::ktime_get_ns(), boot = orvek::ktime_get_boottime_ns();
        int nr = orvek::kernel_thread(wait_then_exit, nullptr, "start", SIGCHLD);
        ASSERT_GT(nr, 1);
        orvek::task_struct* child = orvek::find_task_by_vpid(nr);
        EXPECT_GE(child->start_time, mono);
        EXPECT_LE(child->start_time, orvek::ktime_get_ns());
        EXPECT_GE(child->start_boottime, boot);
        EXPECT_LE(child->start_boottime, orvek::ktime_get_boottime_ns());
        orvek::complete(&stack_child_go);
        EXPECT_EQ(orvek::kernel_wait4(nr, nullptr, 0, nullptr), nr);
    });
}

TEST_F(TaskTest, ForkIdleMakesATaskOnTheBootPidThatNoListHolds)
{
    // The test's own task is the idle task of the one CPU: it makes the new
    // idle task and takes its place back at once.
    int threads = orvek::nr_threads;
    int processes = orvek::nr_processes();
    orvek::task_struct* idle = orvek::fork_idle(0);
    // Called before any check, so a failed ASSERT cannot leave the new task in the idle task's
    // place.
    orvek::init_idle(&orvek::init_task, 0);
    ASSERT_FALSE(orvek::IS_ERR(idle));
    EXPECT_EQ(idle->pid, 0);
    EXPECT_EQ(idle->thread_pid, &orvek::init_struct_pid);
    // The task's own pid is checked through thread_pid above; the loop covers the other types,
    // which are kept in the signal record.
    for (int type = orvek::PIDTYPE_TGID; type < orvek::PIDTYPE_MAX; type++)
        EXPECT_EQ(idle->signal->pids[type], &orvek::init_struct_pid) << type;
    // A link without a back pointer is in no list, so a look-up by pid cannot come across this
    // task.
    for (auto& link : idle->pid_links)
        EXPECT_EQ(link.pprev, nullptr) << "linked to no pid";
    EXPECT_TRUE(idle->flags & orvek::PF_KTHREAD);
    EXPECT_EQ(idle->state, orvek::TASK_RUNNING);
    EXPECT_EQ(orvek::nr_threads, threads) << "an idle task is not counted";
    EXPECT_EQ(orvek::nr_processes(), processes);
}

// A clone3 record of size bytes with the fields set.
std::vector<unsigned char> clone3_record(size_t size, orvek::clone_args a)
{
    // Zeroed first, so that bytes beyond the structure read as unused fields.
    std::vector<unsigned char> buf(size, 0);
    // The smaller of the two sizes is copied: a short record cuts fields off the end, a long one
    // keeps its zero tail.
    std::memcpy(buf.data(), &a, std::min(size, sizeof(a)));
    return buf;
}

// Joins the two steps of clone3's check. The copy judges the size and any bytes past the known
// record, then clone3_args_valid judges the fields against one another; its refusal is turned into
// -EINVAL.
int clone3_check(const std::vector<unsigned char>& rec)
{
    kernel_clone_args k;
    int set_tid[32];
    int err = orvek::copy_clone_args_from_kernel(&k, rec.data(), rec.size(), set_tid);
    // After a failed copy the arguments may not be filled in, so they are not examined further.
    if (err)
        return err;
    return orvek::clone3_args_valid(&k) ? 0 : -EINVAL;
}

TEST(Clone3Record, SizesAndContents)
{
    orvek::clone_args plain = {};
    plain.exit_signal = SIGCHLD;
    // 64 bytes is the shortest record taken, and 63 falls just below it. At the other end 4097 is
    // one byte more than 4096.
    EXPECT_EQ(clone3_check(clone3_record(64, plain)), 0);
    EXPECT_EQ(clone3_check(clone3_record(63, plain)), -EINVAL);
    EXPECT_EQ(clone3_check(clone3_record(4097, plain)), -E2BIG);
    auto longer = clone3_record(96, plain);
    EXPECT_EQ(clone3_check(longer), 0) << "zero bytes past the record are accepted";
    // A byte set past the known fields may ask for something this code does not know, so it is
    // refused rather than ignored.
    longer[90] = 1;
    EXPECT_EQ(clone3_check(longer), -E2BIG);

    orvek::clone_args cg = plain;
    cg.flags = kClone_into_cgroup;
    // A record of 72 bytes ends before the cgroup field that the flag refers to; one of 88 bytes
    // contains it.
    EXPECT_EQ(clone3_check(clone3_record(72, cg)), -EINVAL);
    EXPECT_EQ(clone3_check(clone3_record(88, cg)), 0);

    orvek::clone_args sig = plain;
    // Signals go up to 64, so this is the first number out of range.
    sig.exit_signal = 65;
    EXPECT_EQ(clone3_check(clone3_record(64, sig)), -EINVAL);

    orvek::clone_args thread = plain;
    // The flags themselves are a valid set; the SIGCHLD copied from the plain record is what gets
    // this refused.
    thread.flags = CLONE_THREAD | CLONE_SIGHAND | CLONE_VM;
    EXPECT_EQ(clone3_check(clone3_record(64, thread)), -EINVAL) << "a thread with exit signal 17";

    orvek::clone_args stack = plain;
    stack.stack = 0x1000;
    EXPECT_EQ(clone3_check(clone3_record(64, stack)), -EINVAL) << "a stack without a size";
    stack.stack_size = 0x2000;
    EXPECT_EQ(clone3_check(clone3_record(64, stack)), 0);

    orvek::clone_args legacy_signal = plain;
    legacy_signal.flags = 17;  // the exit signal belongs in its own field
    EXPECT_EQ(clone3_check(clone3_record(64, legacy_signal)), -EINVAL);
    // The same field with a different bit passes, because this check looks at the form of the
    // record and not at what the kernel can provide.
    legacy_signal.flags = CLONE_NEWTIME;  // refused later, by the namespace set-up
    EXPECT_EQ(clone3_check(clone3_record(64, legacy_signal)), 0);

    orvek::clone_args tids = plain;
    tids.set_tid_size = 1;  // a count without an array
    // The record is 80 bytes long so that it reaches as far as the count.
    EXPECT_EQ(clone3_check(clone3_record(80, tids)), -EINVAL);
}

// The caller gives the lowest address and a size, and after the two steps the arguments hold the
// end: 0x10000 + 0x4000 = 0x14000.
TEST(Clone3Record, StackIsPassedAsItsTop)
{
    orvek::clone_args a = {};
    a.stack = 0x10000;
    a.stack_size = 0x4000;
    auto rec = clone3_record(64, a);
    kernel_clone_args k;
    int set_tid[32];
    ASSERT_EQ(orvek::copy_clone_args_from_kernel(&k, rec.data(), rec.size(), set_tid), 0);
    ASSERT_TRUE(orvek::clone3_args_valid(&k));
    EXPECT_EQ(k.stack, 0x14000u);
    a.stack = 0xbfffe000;
    // The sum is 0xbfffe000 + 0x4000 = 0xc0002000. The copy still succeeds, because the range is
    // judged in the second step.
    a.stack_size = 0x4000;  // would end above user space
    rec = clone3_record(64, a);
    ASSERT_EQ(orvek::copy_clone_args_from_kernel(&k, rec.data(), rec.size(), set_tid), 0);
    EXPECT_FALSE(orvek::clone3_args_valid(&k));
}

}  // namespace

namespace {

// Writes text to the "threads-max" handler; its result.
int write_threads_max(const char* text)
{
    // A table entry built on the spot, with just the fields set here, so the handler can be called
    // without registering anything.
    orvek::ctl_table entry = {};
    entry.procname = "threads-max";
    entry.maxlen = sizeof(int);
    entry.mode = 0644;
    char buf[32];
    // The text has to be shorter than the buffer for a terminator to be there; strncpy fills the
    // rest with zeros.
    std::strncpy(buf, text, sizeof(buf));
    size_t len = std::strlen(buf);
    orvek::loff_t pos = 0;
    // The second argument, 1, asks for a write.
    return orvek::sysctl_max_threads(&entry, 1, buf, &len, &pos);
}

TEST(ThreadLimit, ThreadsMaxTakesOnlyValuesInRange)
{
    int saved = orvek::max_threads;
    // A value that none of the writes contains, so a refused write that stored something would be
    // noticed.
    orvek::max_threads = 777;
    EXPECT_EQ(write_threads_max("0"), -EINVAL);
    // This is 0x40000000, one above the largest value accepted, 0x3fffffff.
    EXPECT_EQ(write_threads_max("1073741824"), -EINVAL);
    EXPECT_EQ(orvek::max_threads, 777) << "a refused write changes nothing";
    EXPECT_EQ(write_threads_max("1"), 0);
    EXPECT_EQ(orvek::max_threads, 1);
    EXPECT_EQ(write_threads_max("1073741823"), 0);
    EXPECT_EQ(orvek::max_threads, 0x3fffffff);
    orvek::max_threads = saved;
}

TEST(ThreadLimit, FollowsTheMemorySize)
{
    int saved = orvek::max_threads;
    // 16384 pages give 16384 / 16 = 1024 threads, and the two resource limits are half of that,
    // 512.
    orvek::set_max_threads(16384);  // 64 MiB
    EXPECT_EQ(orvek::max_threads, 1024);
    EXPECT_EQ(orvek::init_signals.rlimits[orvek::RLIMIT_NPROC_INDEX][0], 512u);
    EXPECT_EQ(orvek::init_signals.rlimits[orvek::RLIMIT_SIGPENDING_INDEX][1], 512u);
    // 8192 / 16 would be 512, which is below the floor of 600; the resource limits then follow the
    // raised value, 600 / 2 = 300.
    orvek::set_max_threads(8192);  // 32 MiB: raised to the floor
    EXPECT_EQ(orvek::max_threads, 600);
    EXPECT_EQ(orvek::init_signals.rlimits[orvek::RLIMIT_NPROC_INDEX][1], 300u);
    // Sets the resource limits again from the real memory size, which restoring max_threads alone
    // would not do.
    orvek::set_max_threads(orvek::totalram_pages());
    orvek::max_threads = saved;
}

using task_test::TaskTest;

TEST_F(TaskTest, UnshareChecksOnlyLetASingleThreadedCallerPass)
{
    run_in_thread([] {
        EXPECT_EQ(orvek::ksys_unshare(CLONE_VM), 0) << "nothing is shared: nothing changes";
        EXPECT_EQ(orvek::ksys_unshare(CLONE_FILES | CLONE_FS), 0);
        EXPECT_EQ(orvek::ksys_unshare(CLONE_PTRACE), -EINVAL) << "not an unshare flag";
        // Lives on the body's stack, so the thread that waits on it must be finished with it
        // before the body returns.
        orvek::completion hold;
        orvek::init_completion(&hold);
        kernel_clone_args args = {};
        args.flags = CLONE_VM | CLONE_SIGHAND | CLONE_THREAD;
        // A lambda without captures converts to the plain function pointer needed here, so the
        // completion has to come in through the argument.
        args.fn = [](void* h) -> int {
            orvek::wait_for_completion(static_cast<orvek::completion*>(h));
            orvek::do_exit(0);
        };
        args.fn_arg = &hold;
        args.kthread = 1;
        ASSERT_GT(orvek::kernel_clone(&args), 1);
        // The same call passed above, while the caller was alone in its group.
        EXPECT_EQ(orvek::ksys_unshare(CLONE_VM), -EINVAL) << "another thread shares the group";
        // File-system state does not depend on the thread group, so a second thread is no
        // obstacle.
        EXPECT_EQ(orvek::ksys_unshare(CLONE_FS), 0);
        orvek::complete(&hold);
        // Gives the thread time to leave the completion before it goes out of scope.
        orvek::schedule_timeout_uninterruptible(1);
    });
    run_ticks(2);
}

TEST_F(TaskTest, SetTidAddressReturnsTheCallersId)
{
    run_in_thread([] {
        int word = 0;
        EXPECT_EQ(orvek::__do_sys_set_tid_address(&word), orvek::current->pid);
        // Only the address is recorded by the call; the result is the id of the calling thread.
        EXPECT_EQ(orvek::current->clear_child_tid, &word);
    });
}

}  // namespace

namespace {

using task_test::TaskTest;

// Holds three tasks at once, the inner process and the two leaves, so that the tree keeps its
// shape during the walks.
orvek::completion tree_go;

int tree_leaf(void*)
{
    orvek::wait_for_completion(&tree_go);
    orvek::do_exit(0);
}

// Stores the leaf's number before it blocks, so the test can read it while the tree stands. It
// reaps the leaf before exiting, so no orphan is left to the reaper.
int tree_inner(void* out)
{
    int nr = orvek::kernel_thread(tree_leaf, nullptr, "leaf", SIGCHLD);
    *static_cast<int*>(out) = nr;
    orvek::wait_for_completion(&tree_go);
    orvek::kernel_wait4(nr, nullptr, 0, nullptr);
    orvek::do_exit(0);
}

// What a walk has seen and how the callback is to steer it. The default 0 matches no child made
// here, as their numbers are above 1.
struct walk_log {
    std::vector<int> seen;
    int descend_into = 0;
    int stop_at = 0;
};

// The result steers the walk: negative ends it, 1 goes down into the task's children, 0 moves on
// to the next one. The number is noted first, so a task that ends the walk is in the log too.
int record_child(orvek::task_struct* p, void* data)
{
    auto* w = static_cast<walk_log*>(data);
    w->seen.push_back(p->pid);
    if (p->pid == w->stop_at)
        return -1;
    return p->pid == w->descend_into ? 1 : 0;
}

TEST_F(TaskTest, ProcessTreeWalk)
{
    orvek::init_completion(&tree_go);
    run_in_thread([] {
        int grandchild = 0;
        int inner = orvek::kernel_thread(tree_inner, &grandchild, "inner", SIGCHLD);
        int leaf = orvek::kernel_thread(tree_leaf, nullptr, "leaf", SIGCHLD);
        // Lets the inner process run far enough to start its leaf and store the number.
        orvek::schedule_timeout_uninterruptible(1);
        ASSERT_GT(grandchild, 1);
        orvek::task_struct* self = orvek::current;

        walk_log all;
        all.descend_into = inner;
        orvek::walk_process_tree(self, record_child, &all);
        // The grandchild comes between the two children: the walk goes down into a task before it
        // moves on to the task's sibling.
        EXPECT_EQ(all.seen, (std::vector<int>{inner, grandchild, leaf}));

        walk_log flat;
        orvek::walk_process_tree(self, record_child, &flat);
        // The callback never asks to go down, so the grandchild is passed over.
        EXPECT_EQ(flat.seen, (std::vector<int>{inner, leaf}));

        walk_log stopped;
        stopped.stop_at = inner;
        orvek::walk_process_tree(self, record_child, &stopped);
        EXPECT_EQ(stopped.seen, (std::vector<int>{inner}));

        // Three tasks may be waiting, and a single complete would release just one of them.
        orvek::complete_all(&tree_go);
        EXPECT_EQ(orvek::kernel_wait4(inner, nullptr, 0, nullptr), inner);
        EXPECT_EQ(orvek::kernel_wait4(leaf, nullptr, 0, nullptr), leaf);
    });
    run_ticks(2);
}

using TaskDeathTest = task_test::TaskTest;

// GoogleTest runs suites whose names end in DeathTest ahead of the others, which is what the alias
// of the fixture is for.
TEST_F(TaskDeathTest, TheIdleTaskCannotDie)
{
    // Called straight from the test body, whose own task is the idle task.
    EXPECT_DEATH(orvek::make_task_dead(9), "Attempted to kill the idle task!");
}

}  // namespace

namespace {

// The value is moved up by 2 bits and then cut to 0x7fc: 0x33 << 2 = 0xcc fits, while 0xfff << 2 =
// 0x3ffc loses its upper bits. The text may be hexadecimal, octal or decimal, so 017 is 15 and
// gives 0x3c.
TEST(CoredumpFilterOption, ShiftsAndMasksTheValue)
{
    unsigned long saved = orvek::default_dump_filter;
    const std::pair<const char*, unsigned long> cases[] = {
        {"0x33", 0xcc}, {"0x1ff", 0x7fc}, {"0xfff", 0x7fc}, {"017", 0x3c}, {"5", 0x14}};
    for (const auto& [text, bits] : cases) {
        // The setup function takes a pointer to writable text, so the literal is copied first.
        std::string s = text;
        // The result 1 says that the option was taken.
        EXPECT_EQ(orvek::coredump_filter_setup(s.data()), 1);
        EXPECT_EQ(orvek::default_dump_filter, bits) << text;
    }
    orvek::default_dump_filter = saved;
}

}  // namespace
