// The scheduling system calls with user memory, run from a kernel thread so
// that the calling task is an ordinary fair task.
#include <cerrno>
#include <cstring>

#include <orvek/arch/page.h>
#include <orvek/arch/pgtable.h>
#include <orvek/arch/tlbflush.h>
#include <orvek/capability.h>
#include <orvek/cred.h>
#include <orvek/err.h>
#include <orvek/host/platform.h>
#include <orvek/sched/signal.h>
#include <orvek/time.h>
#include <orvek/sched/task.h>
#include <orvek/uaccess.h>
#include <orvek/user_namespace.h>

#include "sched.h"
#include "sched_support.h"

namespace {

using namespace sched_test;

// Calls the scheduler's system calls with arguments placed in simulated user memory, then checks
// both the returned code and the task state left behind. The fixture builds a new two-page user
// mapping at UBASE for each test; in_thread runs a body in a kernel thread that sees this mapping,
// put stores the arguments there and get reads the results back. Calls go straight to the
// __do_sys_ functions, except in one test that passes numbers through the dispatch table. The
// global privileged decides what the replaced capability test answers; it outlives a test, so a
// test that sets it must clear it again.
constexpr unsigned long UBASE = 0x10000000;
// SetattrRecordSizes takes just the write bit away from an entry made with these flags; the user
// bit stays, so the kernel can still read the page.
constexpr orvek::pte_t USER_RW = orvek::_PAGE_USER | orvek::_PAGE_RW | orvek::_PAGE_DIRTY | orvek::_PAGE_ACCESSED;

// The offset counts bytes, not elements of T, and is not checked against the two mapped pages.
// Tests use that: 2 * PAGE_SIZE gives the first unmapped address, for the -EFAULT cases.
template <typename T>
T __user* uptr(unsigned long offset = 0)
{
    return reinterpret_cast<T __user*>(UBASE + offset);
}

// User memory is mapped at UBASE and directly writable by the test through
// the linear map of the page it lives in.
class SchedSyscalls : public SchedTest {
protected:
    // The scheduler has to be up before the mapping is made. A fatal failure in here makes gtest
    // skip the test body but still run TearDown.
    void SetUp() override
    {
        SchedTest::SetUp();
        pgdir_ = orvek::host_pgdir_alloc();
        // Two adjacent pages: most arguments lie in the first, the second is there for the
        // read-only case, and the address right after them stays unmapped.
        ASSERT_EQ(orvek::host_user_map(pgdir_, UBASE, 2 * orvek::PAGE_SIZE, USER_RW), 0);
    }
    void TearDown() override
    {
        // The next test maps other pages at the same UBASE, so translations cached for this test's
        // pages must not survive it.
        orvek::local_flush_tlb_all();
        SchedTest::TearDown();
    }
    // Runs fn in a new thread that has the user mapping.
    void in_thread(std::function<void()> fn)
    {
        // A local copy lets the lambda capture the value instead of the fixture pointer. What fn
        // itself captures by reference stays alive, because run_until_idle returns only when no
        // thread is left to run.
        unsigned long pgdir = pgdir_;
        spawn([fn, pgdir] {
            // The thread is created without an address space of its own, so the page directory is
            // lent to it by hand for the length of fn and taken back before it exits. A failing
            // ASSERT inside fn returns from fn alone, so the reset still happens.
            orvek::current->thread.page_dir = pgdir;
            fn();
            orvek::current->thread.page_dir = 0;
        });
        run_until_idle();
    }
    // Writes through copy_to_user, so current must be a thread started by in_thread. The whole
    // object is written, whatever a size field inside it says.
    template <typename T>
    static void put(const T& v, unsigned long offset = 0)
    {
        ASSERT_EQ(orvek::copy_to_user(uptr<void>(offset), &v, sizeof(v)), 0u);
    }
    // Uses EXPECT because gtest's fatal assertions can't be used in a function that returns a
    // value.
    template <typename T>
    static T get(unsigned long offset = 0)
    {
        T v;
        EXPECT_EQ(orvek::copy_from_user(&v, uptr<void>(offset), sizeof(v)), 0u);
        return v;
    }
    // Page directory behind UBASE, set anew by SetUp; in_thread hands it to its threads, and
    // SetattrRecordSizes looks up a page table entry through it.
    unsigned long pgdir_ = 0;
};

// One call and its expected return value. With null_param set, the priority is still written to
// user memory but a null pointer is passed; what labels a failure.
struct setscheduler_case {
    const char* what;
    int pid;  // -2: a PID nobody has
    int policy;
    int priority;
    bool null_param;
    long result;
};

// The rows run in order in one thread, so an accepted row changes the task the next one starts
// from. The batch row must stay last, as the checks after the loop expect that policy.
TEST_F(SchedSyscalls, SetschedulerRefusesBadArguments)
{
    // A sched_param carries a priority and nothing else, so the deadline row comes without a
    // runtime or period and is refused as invalid, where the well-formed FIFO row gets as far as
    // the privilege check and -EPERM.
    const setscheduler_case cases[] = {
        {"FIFO with priority 0", 0, POLICY_FIFO, 0, false, -EINVAL},
        {"normal with priority 5", 0, POLICY_NORMAL, 5, false, -EINVAL},
        {"policy 4", 0, 4, 0, false, -EINVAL},
        {"policy 7", 0, 7, 0, false, -EINVAL},
        {"negative policy", 0, -1, 0, false, -EINVAL},
        {"priority 100", 0, POLICY_RR, 100, false, -EINVAL},
        {"null parameter", 0, POLICY_NORMAL, 0, true, -EINVAL},
        {"negative pid", -1, POLICY_NORMAL, 0, false, -EINVAL},
        {"no such task", -2, POLICY_NORMAL, 0, false, -ESRCH},
        {"FIFO without privilege", 0, POLICY_FIFO, 50, false, -EPERM},
        {"deadline without privilege", 0, POLICY_DEADLINE, 0, false, -EINVAL},
        {"normal", 0, POLICY_NORMAL, 0, false, 0},
        {"batch", 0, POLICY_BATCH, 0, false, 0},
    };
    in_thread([&] {
        for (const setscheduler_case& c : cases) {
            put(orvek::sched_param{c.priority});
            // 4242 stands for a PID without a task. It is kept apart from -1, which is refused as
            // an argument before any lookup.
            int pid = c.pid == -2 ? 4242 : c.pid;
            orvek::sched_param __user* param = c.null_param ? nullptr : uptr<orvek::sched_param>();
            long r = orvek::__do_sys_sched_setscheduler(pid, c.policy, param);
            EXPECT_EQ(r, c.result) << c.what;
        }
        EXPECT_EQ(orvek::current->policy, POLICY_BATCH);
        EXPECT_EQ(orvek::__do_sys_sched_getscheduler(0), POLICY_BATCH);
        // A parameter outside user memory.
        EXPECT_EQ(orvek::__do_sys_sched_setparam(0, reinterpret_cast<orvek::sched_param __user*>(0xc0001000)), -EFAULT);
    });
}

// A null pointer is a bad argument (-EINVAL), while an unmapped one fails in the copy (-EFAULT).
TEST_F(SchedSyscalls, GettersRefuseBadArguments)
{
    in_thread([&] {
        EXPECT_EQ(orvek::__do_sys_sched_getscheduler(-1), -EINVAL);
        EXPECT_EQ(orvek::__do_sys_sched_getscheduler(4242), -ESRCH);
        EXPECT_EQ(orvek::__do_sys_sched_getscheduler(0), POLICY_NORMAL);
        EXPECT_EQ(orvek::__do_sys_sched_getparam(0, nullptr), -EINVAL);
        EXPECT_EQ(orvek::__do_sys_sched_getparam(-1, uptr<orvek::sched_param>()), -EINVAL);
        EXPECT_EQ(orvek::__do_sys_sched_getparam(4242, uptr<orvek::sched_param>()), -ESRCH);
        // A fair task's priority is 0, so 77 can't be mistaken for the answer: reading 0
        // afterwards proves that the call wrote the record.
        put(orvek::sched_param{77});
        EXPECT_EQ(orvek::__do_sys_sched_getparam(0, uptr<orvek::sched_param>()), 0);
        EXPECT_EQ(get<orvek::sched_param>().sched_priority, 0);
        EXPECT_EQ(orvek::__do_sys_sched_getparam(0, uptr<orvek::sched_param>(2 * orvek::PAGE_SIZE)), -EFAULT);
    });
}

// Runs on the test's own task without in_thread, because these calls take neither user memory nor
// a target task.
TEST_F(SchedSyscalls, PriorityRanges)
{
    const struct {
        int policy;
        long max, min;
    } cases[] = {
        {POLICY_FIFO, 99, 1}, {POLICY_RR, 99, 1},   {POLICY_NORMAL, 0, 0}, {POLICY_BATCH, 0, 0},
        {POLICY_IDLE, 0, 0},  {POLICY_DEADLINE, 0, 0}, {4, -EINVAL, -EINVAL}, {-1, -EINVAL, -EINVAL},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(orvek::__do_sys_sched_get_priority_max(c.policy), c.max) << c.policy;
        EXPECT_EQ(orvek::__do_sys_sched_get_priority_min(c.policy), c.min) << c.policy;
    }
}

TEST_F(SchedSyscalls, NiceRaisesFreelyAndLowersOnlyWithPrivilege)
{
    in_thread([&] {
        orvek::task_struct* self = orvek::current;
        EXPECT_EQ(orvek::__do_sys_nice(5), 0);
        EXPECT_EQ(orvek::task_nice(self), 5);
        // Each nice step changes the weight by a factor of about 1.25: 1024 / 1.25^5 is about 335.
        EXPECT_EQ(self->se.load.weight, 335u);
        EXPECT_EQ(orvek::__do_sys_nice(100), 0);  // clamped
        EXPECT_EQ(orvek::task_nice(self), 19);
        // Going from 19 to 18 is a step towards more processor time, which needs privilege; the
        // refused call leaves the nice value alone.
        EXPECT_EQ(orvek::__do_sys_nice(-1), -EPERM);
        EXPECT_EQ(orvek::task_nice(self), 19);
        // A fair task's internal priority is 120 plus its nice value, and task_prio reports it
        // less the 100 real-time levels: 120 + 19 - 100 = 39.
        EXPECT_EQ(orvek::task_prio(self), 39);
    });
}

TEST_F(SchedSyscalls, ResetOnForkIsReportedAndClearingItNeedsPrivilege)
{
    in_thread([&] {
        put(orvek::sched_param{0});
        // The reset-on-fork request travels as a high bit in the policy argument, and the getter
        // hands it back in the same form.
        EXPECT_EQ(orvek::__do_sys_sched_setscheduler(0, POLICY_NORMAL | 0x40000000, uptr<orvek::sched_param>()), 0);
        EXPECT_EQ(orvek::__do_sys_sched_getscheduler(0), POLICY_NORMAL | 0x40000000);
        // Changing to batch is open to this task, so the refusal comes from the missing bit alone.
        // The next check shows that neither the policy nor the flag was changed in part.
        EXPECT_EQ(orvek::__do_sys_sched_setscheduler(0, POLICY_BATCH, uptr<orvek::sched_param>()), -EPERM);
        EXPECT_EQ(orvek::__do_sys_sched_getscheduler(0), POLICY_NORMAL | 0x40000000);
    });
}

// All steps share one task without privilege, so the accepted nice values may only rise: 0, then
// 3, then 4. The refused records in between must leave them as they are.
TEST_F(SchedSyscalls, SetattrRecordSizes)
{
    in_thread([&] {
        orvek::sched_attributes attr = {};
        // 48 bytes is the short form of the record, without the two utilization fields at its end.
        // put still writes the full 56 bytes; the size field tells the kernel how many count.
        attr.size = 48;
        attr.sched_policy = POLICY_NORMAL;
        attr.sched_nice = 3;
        put(attr);
        EXPECT_EQ(orvek::__do_sys_sched_setattr(0, uptr<orvek::sched_attributes>(), 0), 0);
        EXPECT_EQ(orvek::task_nice(orvek::current), 3);

        attr.size = 40;
        put(attr);
        EXPECT_EQ(orvek::__do_sys_sched_setattr(0, uptr<orvek::sched_attributes>(), 0), -E2BIG);
        // The size is the record's first field, so the kernel's answer of 56 lands at offset 0
        // over the caller's 40. The record must be put again before its next use.
        EXPECT_EQ(get<orvek::u32>(), 56u);

        // 64 bytes whose tail is zero are accepted; a non-zero tail is not.
        attr.size = 64;
        attr.sched_nice = 4;
        put(attr);
        // The record ends at byte 56, so these eight bytes complete the 64 that the size field
        // announces.
        put(orvek::u64{0}, 56);
        EXPECT_EQ(orvek::__do_sys_sched_setattr(0, uptr<orvek::sched_attributes>(), 0), 0);
        EXPECT_EQ(orvek::task_nice(orvek::current), 4);
        put(attr);
        put(orvek::u64{1}, 56);
        EXPECT_EQ(orvek::__do_sys_sched_setattr(0, uptr<orvek::sched_attributes>(), 0), -E2BIG);
        EXPECT_EQ(get<orvek::u32>(), 56u);

        // A record in a read-only page: the known size cannot be written
        // back, and the answer is still -E2BIG.
        attr.size = 40;
        put(attr, orvek::PAGE_SIZE);
        orvek::pte_t* pte = orvek::host_user_pte(pgdir_, UBASE + orvek::PAGE_SIZE);
        ASSERT_NE(pte, nullptr);
        *pte &= ~orvek::_PAGE_RW;
        // Without the flush, a cached translation could still allow the write and the read-only
        // case would not be tested.
        orvek::local_flush_tlb_all();
        EXPECT_EQ(orvek::__do_sys_sched_setattr(0, uptr<orvek::sched_attributes>(orvek::PAGE_SIZE), 0), -E2BIG);
        *pte |= orvek::_PAGE_RW;
        orvek::local_flush_tlb_all();
        // Still the caller's 40: the size could not be written back, yet the call reported -E2BIG
        // and not -EFAULT.
        EXPECT_EQ(get<orvek::u32>(orvek::PAGE_SIZE), 40u);

        attr.size = 56;
        put(attr);
        // The last argument is the call's own flags word, which has to be zero; it is separate
        // from sched_flags in the record.
        EXPECT_EQ(orvek::__do_sys_sched_setattr(0, uptr<orvek::sched_attributes>(), 1), -EINVAL);
        EXPECT_EQ(orvek::__do_sys_sched_setattr(-1, uptr<orvek::sched_attributes>(), 0), -EINVAL);
        EXPECT_EQ(orvek::__do_sys_sched_setattr(0, nullptr, 0), -EINVAL);
        EXPECT_EQ(orvek::__do_sys_sched_setattr(4242, uptr<orvek::sched_attributes>(), 0), -ESRCH);
        attr.sched_flags = orvek::SCHED_FLAG_UTIL_CLAMP_MIN;
        put(attr);
        EXPECT_EQ(orvek::__do_sys_sched_setattr(0, uptr<orvek::sched_attributes>(), 0), -EOPNOTSUPP);
        // The same flag in a 48-byte record is invalid rather than unsupported, since the clamp
        // values it refers to lie beyond the bytes supplied.
        attr.size = 48;
        put(attr);
        EXPECT_EQ(orvek::__do_sys_sched_setattr(0, uptr<orvek::sched_attributes>(), 0), -EINVAL);
        attr.sched_flags = 0x80;  // an unknown flag
        put(attr);
        EXPECT_EQ(orvek::__do_sys_sched_setattr(0, uptr<orvek::sched_attributes>(), 0), -EINVAL);
        attr.sched_flags = 0;
        attr.sched_policy = 0x80000000u;  // negative
        put(attr);
        EXPECT_EQ(orvek::__do_sys_sched_setattr(0, uptr<orvek::sched_attributes>(), 0), -EINVAL);
        // Still the value of the last accepted record, so none of the refusals above changed the
        // task on the way.
        EXPECT_EQ(orvek::task_nice(orvek::current), 4);
    });
}

TEST_F(SchedSyscalls, GetattrWritesTheSizeTheCallerKnows)
{
    in_thread([&] {
        orvek::set_user_nice(orvek::current, 7);
        // Filling the area with ones makes bytes the call did not write recognisable afterwards.
        std::vector<unsigned char> ones(64, 0xff);
        ASSERT_EQ(orvek::copy_to_user(uptr<void>(), ones.data(), ones.size()), 0u);
        // The size reported is the smaller of the caller's and the kernel's: 48 for a 48-byte
        // buffer, 56 for one of 4096.
        EXPECT_EQ(orvek::__do_sys_sched_getattr(0, uptr<orvek::sched_attributes>(), 48, 0), 0);
        auto attr = get<orvek::sched_attributes>();
        EXPECT_EQ(attr.size, 48u);
        EXPECT_EQ(attr.sched_policy, POLICY_NORMAL);
        EXPECT_EQ(attr.sched_nice, 7);
        EXPECT_EQ(attr.sched_util_min, 0xffffffffu);  // beyond the 48 bytes: untouched
        EXPECT_EQ(orvek::__do_sys_sched_getattr(0, uptr<orvek::sched_attributes>(), 4096, 0), 0);
        EXPECT_EQ(get<orvek::sched_attributes>().size, 56u);
        // Buffer sizes from 48 to 4096 are accepted; 40 and 4097 fall just outside at either end.
        EXPECT_EQ(orvek::__do_sys_sched_getattr(0, uptr<orvek::sched_attributes>(), 40, 0), -EINVAL);
        EXPECT_EQ(orvek::__do_sys_sched_getattr(0, uptr<orvek::sched_attributes>(), 4097, 0), -EINVAL);
        EXPECT_EQ(orvek::__do_sys_sched_getattr(0, uptr<orvek::sched_attributes>(), 56, 1), -EINVAL);
        EXPECT_EQ(orvek::__do_sys_sched_getattr(4242, uptr<orvek::sched_attributes>(), 56, 0), -ESRCH);
        // Only 8 bytes are left in the second page, so the 56-byte record runs into the unmapped
        // page.
        EXPECT_EQ(orvek::__do_sys_sched_getattr(0, uptr<orvek::sched_attributes>(2 * orvek::PAGE_SIZE - 8), 56, 0),
                  -EFAULT);
    });
}

TEST_F(SchedSyscalls, SamePolicyAgainOnlyStoresResetOnFork)
{
    in_thread([&] {
        orvek::task_struct* self = orvek::current;
        // Taking a task out of the fair queue and placing it again would give it a new deadline,
        // so an equal value afterwards shows that the call left it in place.
        orvek::u64 deadline = self->se.deadline;
        orvek::sched_attributes attr = {};
        attr.size = 56;
        // Policy and nice value (0) match what the new thread already has, leaving the flag as the
        // one difference.
        attr.sched_policy = POLICY_NORMAL;
        attr.sched_flags = orvek::SCHED_FLAG_RESET_ON_FORK;
        put(attr);
        EXPECT_EQ(orvek::__do_sys_sched_setattr(0, uptr<orvek::sched_attributes>(), 0), 0);
        EXPECT_TRUE(self->sched_reset_on_fork);
        EXPECT_EQ(self->se.deadline, deadline);
    });
}

TEST_F(SchedSyscalls, AffinityOfTheOneProcessor)
{
    in_thread([&] {
        // All ones beforehand, so that reading back exactly 1 shows the whole word was written and
        // not just its lowest bit.
        put(0xfffffffful);
        EXPECT_EQ(orvek::__do_sys_sched_getaffinity(0, 4, uptr<unsigned long>()), 4);
        EXPECT_EQ(get<unsigned long>(), 1ul);
        // The result is the number of bytes stored, 4 for the kernel's mask, even when the caller
        // offers 8. A buffer of 3 can't hold the mask and is refused.
        EXPECT_EQ(orvek::__do_sys_sched_getaffinity(0, 8, uptr<unsigned long>()), 4);
        EXPECT_EQ(orvek::__do_sys_sched_getaffinity(0, 3, uptr<unsigned long>()), -EINVAL);
        EXPECT_EQ(orvek::__do_sys_sched_getaffinity(0, 0, uptr<unsigned long>()), -EINVAL);
        EXPECT_EQ(orvek::__do_sys_sched_getaffinity(4242, 4, uptr<unsigned long>()), -ESRCH);
        // Bit 1 names a processor the board does not have, so nothing usable is left of the mask.
        // With 3, bit 0 remains after the missing one is dropped, and the call succeeds.
        put(2ul);
        EXPECT_EQ(orvek::__do_sys_sched_setaffinity(0, 4, uptr<unsigned long>()), -EINVAL);
        put(3ul);
        EXPECT_EQ(orvek::__do_sys_sched_setaffinity(0, 4, uptr<unsigned long>()), 0);
        EXPECT_EQ(orvek::__do_sys_sched_setaffinity(4242, 4, uptr<unsigned long>()), -ESRCH);
        // A thread that forbids affinity changes.
        orvek::current->flags |= orvek::PF_NO_SETAFFINITY;
        EXPECT_EQ(orvek::__do_sys_sched_setaffinity(0, 4, uptr<unsigned long>()), -EINVAL);
    });
}

TEST_F(SchedSyscalls, RoundRobinIntervalOfAFairTaskIsZero)
{
    in_thread([&] {
        // Every byte of the 16-byte record is written: nanoseconds as a
        // 64-bit field.
        put(orvek::user_timespec64{-1, -1});
        EXPECT_EQ(orvek::__do_sys_sched_rr_get_interval(0, uptr<orvek::user_timespec64>()), 0);
        auto ts = get<orvek::user_timespec64>();
        EXPECT_EQ(ts.tv_sec, 0);
        EXPECT_EQ(ts.tv_nsec, 0);
        EXPECT_EQ(orvek::__do_sys_sched_rr_get_interval_time32(-1, uptr<orvek::old_timespec32>()), -EINVAL);
        EXPECT_EQ(orvek::__do_sys_sched_rr_get_interval_time32(4242, uptr<orvek::old_timespec32>()), -ESRCH);
        auto* kernel_address = reinterpret_cast<orvek::user_timespec64 __user*>(0xc0000000);
        EXPECT_EQ(orvek::__do_sys_sched_rr_get_interval(0, kernel_address), -EFAULT);
    });
}

}  // namespace

// Link-time wrapper (see test.cmake) of orvek::capable(int).
bool privileged;
// The linker's wrap option sends calls of the mangled name here, and extern "C" keeps this name
// from being mangled in turn. The capability asked for is ignored: privileged grants or denies
// them all alike. As a global it starts out false, which is what the tests expecting -EPERM rely
// on.
extern "C" bool __wrap__ZN5orvek7capableEi(int cap) { return privileged; }

namespace {

TEST_F(SchedSyscalls, PrivilegedCallerMayChooseRealTimePolicies)
{
    in_thread([&] {
        orvek::task_struct* self = orvek::current;
        privileged = true;
        put(orvek::sched_param{50});
        EXPECT_EQ(orvek::__do_sys_sched_setscheduler(0, POLICY_FIFO, uptr<orvek::sched_param>()), 0);
        EXPECT_EQ(self->sched_class, orvek::rt_sched_class());
        // Real-time priorities are stored inverted, lower being stronger: 99 - 50 = 49. Priority
        // 10 below becomes 89 in the same way.
        EXPECT_EQ(self->prio, 49);
        EXPECT_EQ(self->timer_slack_ns, 0u);
        // Dropped at once, so that the getters and the lowering of the priority are shown to work
        // without privilege.
        privileged = false;
        EXPECT_EQ(orvek::__do_sys_sched_getscheduler(0), POLICY_FIFO);
        EXPECT_EQ(orvek::__do_sys_sched_getparam(0, uptr<orvek::sched_param>()), 0);
        EXPECT_EQ(get<orvek::sched_param>().sched_priority, 50);
        // Lowering its own priority needs no privilege; raising it does.
        put(orvek::sched_param{10});
        EXPECT_EQ(orvek::__do_sys_sched_setparam(0, uptr<orvek::sched_param>()), 0);
        EXPECT_EQ(self->prio, 89);
        put(orvek::sched_param{60});
        EXPECT_EQ(orvek::__do_sys_sched_setparam(0, uptr<orvek::sched_param>()), -EPERM);
        EXPECT_EQ(self->rt_priority, 10u);
        // Round-robin tasks report their slice.
        privileged = true;
        // The record still holds the 60 that was refused just before; with privilege it is now
        // accepted.
        EXPECT_EQ(orvek::__do_sys_sched_setscheduler(0, POLICY_RR, uptr<orvek::sched_param>()), 0);
        EXPECT_EQ(orvek::__do_sys_sched_rr_get_interval(0, uptr<orvek::user_timespec64>()), 0);
        // 100 ms is ten ticks at 100 Hz, the slice that the round-robin test in rt_test.cpp
        // measures.
        EXPECT_EQ(get<orvek::user_timespec64>().tv_nsec, 100000000);
        EXPECT_EQ(orvek::__do_sys_nice(-5), 0);  // stored; takes effect as a fair task
        privileged = false;
        put(orvek::sched_param{0});
        EXPECT_EQ(orvek::__do_sys_sched_setscheduler(0, POLICY_NORMAL, uptr<orvek::sched_param>()), 0);
        EXPECT_EQ(self->sched_class, orvek::fair_sched_class());
        // setscheduler passes no nice value, so the stored -5 takes effect here: 120 - 5 = 115,
        // with the matching weight of 3121, about 1024 * 1.25^5.
        EXPECT_EQ(self->prio, 115);
        EXPECT_EQ(self->se.load.weight, 3121u);
    });
}

// The target is created but not woken until the end, so it can't run and exit while its PID is
// being used.
TEST_F(SchedSyscalls, ChangingAnotherUsersTaskNeedsPrivilege)
{
    orvek::task_struct* other = create([] {});
    orvek::cred other_cred = *other->objective_cred;
    other_cred.uid = other_cred.euid = 1000;
    const orvek::cred* saved = other->objective_cred;
    // The objective credentials are those by which others judge a task. The copy lives on this
    // stack, so the saved pointer must be back before the target is woken and exits.
    other->objective_cred = &other_cred;
    const int pid = other->pid;
    in_thread([&] {
        // The policy calls ask the wrapped capability test; affinity asks the
        // caller's credentials in the target's user namespace.
        orvek::task_struct* self = orvek::current;
        orvek::cred mine = *self->subjective_cred;
        // Affinity does not go through the wrapped function, so clearing privileged is not enough:
        // the capability has to leave the caller's own effective set as well.
        mine.cap_effective &= ~orvek::cap_to_mask(orvek::CAP_SYS_NICE);
        const orvek::cred* own = self->subjective_cred;
        self->subjective_cred = &mine;
        put(orvek::sched_param{0});
        EXPECT_EQ(orvek::__do_sys_sched_setscheduler(pid, POLICY_BATCH, uptr<orvek::sched_param>()), -EPERM);
        EXPECT_EQ(other->policy, POLICY_NORMAL);
        // Placed at offset 8 so that the sched_param at offset 0 stays intact and both calls can
        // be repeated without rewriting their arguments.
        put(1ul, 8);
        EXPECT_EQ(orvek::__do_sys_sched_setaffinity(pid, 4, uptr<unsigned long>(8)), -EPERM);
        // Its real UID is the caller's effective one: the caller owns it.
        other_cred.uid = orvek::current_euid();
        EXPECT_EQ(orvek::__do_sys_sched_setscheduler(pid, POLICY_BATCH, uptr<orvek::sched_param>()), 0);
        EXPECT_EQ(orvek::__do_sys_sched_setaffinity(pid, 4, uptr<unsigned long>(8)), 0);
        // Ownership is withdrawn again, so the two successes that follow rest on the capability
        // alone.
        other_cred.uid = 1000;
        privileged = true;
        mine.cap_effective |= orvek::cap_to_mask(orvek::CAP_SYS_NICE);
        EXPECT_EQ(orvek::__do_sys_sched_setscheduler(pid, POLICY_NORMAL, uptr<orvek::sched_param>()), 0);
        EXPECT_EQ(orvek::__do_sys_sched_setaffinity(pid, 4, uptr<unsigned long>(8)), 0);
        privileged = false;
        // mine is a local of this body, so the thread must have its own credentials back before it
        // goes on to exit.
        self->subjective_cred = own;
    });
    other->objective_cred = saved;
    orvek::wake_up_new_task(other);
    run_until_idle();
}

// Checks which user namespace the capability is looked up in. The caller has no capability and
// does not share the target's UID, so being the namespace's creator is the one thing that can
// allow the call.
TEST_F(SchedSyscalls, AffinityOfAnotherUsersTaskAsksForTheCapabilityInItsUserNamespace)
{
    orvek::task_struct* other = create([] {});
    // The target (uid 2000) lives in a user namespace that uid 1000 made.
    orvek::user_namespace child = {};
    child.parent = &orvek::init_user_ns;
    child.level = orvek::init_user_ns.level + 1;
    child.owner = 1000;
    orvek::cred other_cred = *other->objective_cred;
    other_cred.uid = other_cred.euid = 2000;
    other_cred.user_ns = &child;
    const orvek::cred* saved = other->objective_cred;
    other->objective_cred = &other_cred;
    const int pid = other->pid;
    in_thread([&] {
        // The caller is uid 1000 without a capability of its own.
        orvek::task_struct* self = orvek::current;
        orvek::cred mine = *self->subjective_cred;
        mine.uid = mine.euid = 1000;
        mine.cap_effective = 0;
        const orvek::cred* own = self->subjective_cred;
        self->subjective_cred = &mine;
        put(1ul, 8);
        // A namespace's creator holds every capability in it.
        EXPECT_EQ(orvek::__do_sys_sched_setaffinity(pid, 4, uptr<unsigned long>(8)), 0);
        // Nothing else changes between the two calls, so the refusal is due to the creator no
        // longer being the caller.
        child.owner = 1001;
        EXPECT_EQ(orvek::__do_sys_sched_setaffinity(pid, 4, uptr<unsigned long>(8)), -EPERM);
        self->subjective_cred = own;
    });
    other->objective_cred = saved;
    orvek::wake_up_new_task(other);
    run_until_idle();
}

TEST_F(SchedSyscalls, ResourceLimitsAllowLowerNiceAndRealTimePriorities)
{
    // Indexes into the signal record's limit table; element [0] of a row is the soft limit, which
    // is the one set here.
    constexpr int NICE = 13, RTPRIO = 14;
    in_thread([&] {
        orvek::task_struct* self = orvek::current;
        // The lowest nice value allowed is 20 minus the limit: 20 - 25 = -5. One step further, to
        // -6, would take a limit of 26 and is refused below.
        self->signal->rlimits[NICE][0] = 25;  // down to nice -5
        self->signal->rlimits[RTPRIO][0] = 10;
        EXPECT_EQ(orvek::__do_sys_nice(-5), 0);
        EXPECT_EQ(orvek::task_nice(self), -5);
        EXPECT_EQ(orvek::__do_sys_nice(-1), -EPERM);
        // Just above the limit of 10, then exactly at it: the limit itself is still an allowed
        // priority.
        put(orvek::sched_param{11});
        EXPECT_EQ(orvek::__do_sys_sched_setscheduler(0, POLICY_FIFO, uptr<orvek::sched_param>()), -EPERM);
        put(orvek::sched_param{10});
        EXPECT_EQ(orvek::__do_sys_sched_setscheduler(0, POLICY_FIFO, uptr<orvek::sched_param>()), 0);
        EXPECT_EQ(self->prio, 89);
        put(orvek::sched_param{0});
        EXPECT_EQ(orvek::__do_sys_sched_setscheduler(0, POLICY_NORMAL, uptr<orvek::sched_param>()), 0);
        EXPECT_EQ(self->sched_class, orvek::fair_sched_class());
    });
}

// A limit of all ones is no limit at all, not -1: every nice value and the
// way out of the idle policy are open without privilege.
TEST_F(SchedSyscalls, UnlimitedNiceLimitAllowsEveryNiceValue)
{
    constexpr int NICE = 13;
    in_thread([&] {
        orvek::task_struct* self = orvek::current;
        self->signal->rlimits[NICE][0] = orvek::RLIM_INFINITY_VALUE;
        // Nice -20 would take a numeric limit of 40, the top of the range, so this covers the
        // whole span.
        EXPECT_EQ(orvek::__do_sys_nice(-20), 0);
        EXPECT_EQ(orvek::task_nice(self), -20);
        put(orvek::sched_param{0});
        EXPECT_EQ(orvek::__do_sys_sched_setscheduler(0, POLICY_IDLE, uptr<orvek::sched_param>()), 0);
        // setattr is used to leave the idle policy because its record carries a nice value along
        // with the policy; setscheduler's does not.
        orvek::sched_attributes attr = {};
        attr.size = sizeof attr;
        attr.sched_policy = POLICY_NORMAL;
        attr.sched_nice = -10;
        put(attr);
        EXPECT_EQ(orvek::__do_sys_sched_setattr(0, uptr<orvek::sched_attributes>(), 0), 0);
        EXPECT_EQ(self->sched_class, orvek::fair_sched_class());
        EXPECT_EQ(orvek::task_nice(self), -10);
    });
}

// The calls as a user program makes them: numbers and register arguments
// through the system-call dispatch into the kernel's own table.
TEST_F(SchedSyscalls, CallsThroughTheSystemCallTable)
{
    // Call numbers are part of the interface to user programs, so they are written out here: an
    // entry that moves in the kernel's table makes this test fail.
    constexpr unsigned long NR_nice = 34, NR_setparam = 154, NR_getparam = 155, NR_setscheduler = 156,
                            NR_getscheduler = 157, NR_yield = 158, NR_prio_max = 159, NR_prio_min = 160,
                            NR_rr_interval_time32 = 161, NR_setaffinity = 222, NR_getaffinity = 223,
                            NR_setattr = 355, NR_getattr = 356, NR_rr_interval = 423;
    // Registers are unsigned words; the calls must take this one as a signed -1, as the -EPERM
    // from nice and the -EINVAL for a PID show.
    constexpr unsigned long MINUS_ONE = ~0ul;
    in_thread([&] {
        using orvek::host_syscall;
        orvek::task_struct* self = orvek::current;
        EXPECT_EQ(host_syscall(NR_nice, 5), 0);
        EXPECT_EQ(orvek::task_nice(self), 5);
        EXPECT_EQ(host_syscall(NR_nice, MINUS_ONE), -EPERM);
        EXPECT_EQ(orvek::task_nice(self), 5);

        EXPECT_EQ(host_syscall(NR_prio_max, POLICY_FIFO), 99);
        EXPECT_EQ(host_syscall(NR_prio_min, POLICY_RR), 1);
        EXPECT_EQ(host_syscall(NR_prio_max, POLICY_NORMAL), 0);
        EXPECT_EQ(host_syscall(NR_prio_min, 4), -EINVAL);

        put(orvek::sched_param{0});
        EXPECT_EQ(host_syscall(NR_setscheduler, 0, POLICY_BATCH, UBASE), 0);
        EXPECT_EQ(self->policy, POLICY_BATCH);
        EXPECT_EQ(host_syscall(NR_getscheduler, 0), POLICY_BATCH);
        EXPECT_EQ(host_syscall(NR_getscheduler, MINUS_ONE), -EINVAL);
        EXPECT_EQ(host_syscall(NR_getscheduler, 4242), -ESRCH);
        EXPECT_EQ(host_syscall(NR_setscheduler, 0, POLICY_NORMAL, 0), -EINVAL);
        EXPECT_EQ(host_syscall(NR_setparam, 0, 0xc0001000), -EFAULT);
        put(orvek::sched_param{77});
        EXPECT_EQ(host_syscall(NR_getparam, 0, UBASE), 0);
        EXPECT_EQ(get<orvek::sched_param>().sched_priority, 0);
        EXPECT_EQ(host_syscall(NR_getparam, 0, UBASE + 2 * orvek::PAGE_SIZE), -EFAULT);

        orvek::sched_attributes attr = {};
        attr.size = 48;
        attr.sched_policy = POLICY_NORMAL;
        attr.sched_nice = 7;
        put(attr);
        EXPECT_EQ(host_syscall(NR_setattr, 0, UBASE, 1), -EINVAL);
        attr.sched_nice = 3;  // below the caller's nice value: needs privilege
        put(attr);
        EXPECT_EQ(host_syscall(NR_setattr, 0, UBASE, 0), -EPERM);
        attr.sched_nice = 7;
        put(attr);
        EXPECT_EQ(host_syscall(NR_setattr, 0, UBASE, 0), 0);
        EXPECT_EQ(self->policy, POLICY_NORMAL);
        EXPECT_EQ(orvek::task_nice(self), 7);
        // A zeroed record can't pass for the answer: the size of 56 and the nice value of 7 must
        // come from the call.
        put(orvek::sched_attributes{});
        EXPECT_EQ(host_syscall(NR_getattr, 0, UBASE, 4096, 0), 0);
        attr = get<orvek::sched_attributes>();
        EXPECT_EQ(attr.size, 56u);
        EXPECT_EQ(attr.sched_nice, 7);
        EXPECT_EQ(host_syscall(NR_getattr, 0, UBASE, 40, 0), -EINVAL);
        EXPECT_EQ(host_syscall(NR_getattr, 0, UBASE, 56, 1), -EINVAL);

        put(0xfffffffful);
        EXPECT_EQ(host_syscall(NR_getaffinity, 0, 8, UBASE), 4);
        EXPECT_EQ(get<unsigned long>(), 1ul);
        EXPECT_EQ(host_syscall(NR_getaffinity, 0, 3, UBASE), -EINVAL);
        put(2ul);
        EXPECT_EQ(host_syscall(NR_setaffinity, 0, 4, UBASE), -EINVAL);
        put(1ul);
        EXPECT_EQ(host_syscall(NR_setaffinity, 0, 4, UBASE), 0);

        EXPECT_EQ(host_syscall(NR_yield), 0);

        // A round-robin task's slice, in both record layouts.
        privileged = true;
        put(orvek::sched_param{20});
        EXPECT_EQ(host_syscall(NR_setscheduler, 0, POLICY_RR, UBASE), 0);
        privileged = false;
        EXPECT_EQ(host_syscall(NR_getscheduler, 0), POLICY_RR);
        put(orvek::sched_param{0});
        EXPECT_EQ(host_syscall(NR_getparam, 0, UBASE), 0);
        EXPECT_EQ(get<orvek::sched_param>().sched_priority, 20);
        put(orvek::user_timespec64{-1, -1});
        EXPECT_EQ(host_syscall(NR_rr_interval, 0, UBASE), 0);
        EXPECT_EQ(get<orvek::user_timespec64>().tv_sec, 0);
        EXPECT_EQ(get<orvek::user_timespec64>().tv_nsec, 100000000);
        // The older layout has two 32-bit fields, where the one above has two 64-bit ones.
        // Starting from 5 and 5 shows that both are overwritten.
        put(orvek::old_timespec32{5, 5});
        EXPECT_EQ(host_syscall(NR_rr_interval_time32, 0, UBASE), 0);
        EXPECT_EQ(get<orvek::old_timespec32>().tv_sec, 0);
        EXPECT_EQ(get<orvek::old_timespec32>().tv_nsec, 100000000);
        EXPECT_EQ(host_syscall(NR_rr_interval, 0, 0xc0000000), -EFAULT);
        EXPECT_EQ(host_syscall(NR_rr_interval_time32, MINUS_ONE, UBASE), -EINVAL);
        put(orvek::sched_param{0});
        EXPECT_EQ(host_syscall(NR_setscheduler, 0, POLICY_NORMAL, UBASE), 0);
        EXPECT_EQ(self->sched_class, orvek::fair_sched_class());
    });
}

// Set by the child and polled by the thread that made it. It is global because note_child_ran is a
// plain function that gets no captures, and the test clears it before use.
bool child_ran;

// Body of the cloned thread. It ends through do_exit, which does not return, so no return value is
// needed.
int note_child_ran(void*)
{
    child_ran = true;
    orvek::do_exit(0);
}

TEST_F(SchedSyscalls, NewTaskStoresItsThreadIdAtTheChildTidAddress)
{
    child_ran = false;
    in_thread([&] {
        // No task has the ID -1, so a match at the end means the word was really stored. Offset 16
        // is the address given as child_tid.
        put(-1, 16);
        orvek::kernel_clone_args args = {};
        args.flags = 0x100 | 0x00800000 | 0x01000000;  // shared VM, untraced, child TID
        args.child_tid = uptr<int>(16);
        args.exit_signal = 17;
        args.fn = note_child_ran;
        args.name = "tid";
        args.kthread = 1;
        orvek::task_struct* child = orvek::copy_process(nullptr, 0, -1, &args);
        ASSERT_FALSE(IS_ERR(child));
        // Read before the child is woken: once it runs it exits, and its task record may be gone
        // by the time of the comparison.
        const int child_pid = child->pid;
        orvek::wake_up_new_task(child);
        // The child runs only when this thread gives up the processor, so the loop has to yield on
        // each pass; spinning on the flag alone would never end.
        while (!child_ran)
            orvek::yield();
        EXPECT_EQ(get<int>(16), child_pid);
    });
}

}  // namespace
