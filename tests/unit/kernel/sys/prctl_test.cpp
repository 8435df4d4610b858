// prctl: the dispatcher's refusals, the options it handles itself, and
// PR_SET_MM checked against a model of its rules.
#include <random>

#include <orvek/arch/pgtable.h>
#include <orvek/errno.h>
#include <orvek/mm_types.h>
#include <orvek/process_calls.h>
#include <orvek/sched/mm.h>
#include <orvek/sched/signal.h>

#include "sys_support.h"

namespace {

// Issues the prctl system call by number and checks the return value together with what it left
// behind: bytes copied to user memory, fields of the current task and fields of its address space.
// The fixture swaps in a fresh address space for each test and puts back only that and the page
// directory. Tests that change other task or signal fields therefore save them first and write
// them back by hand. PR_SET_MM is run with the same random calls against a small model, and the
// eleven boundaries are compared after each call.
constexpr unsigned long NR_prctl = 171;
constexpr int PR_CAPBSET_READ = 23;

// Arguments left out are passed as zero, which matters because several options refuse a non-zero
// value in an argument they do not use.
long prctl(long option, unsigned long a2 = 0, unsigned long a3 = 0, unsigned long a4 = 0, unsigned long a5 = 0)
{
    return sys_test::sc(NR_prctl, (unsigned long)option, a2, a3, a4, a5);
}

// The caller gets an address space of its own for the test.
class Prctl : public ::testing::Test {
protected:
    void SetUp() override
    {
        mm = orvek::mm_alloc();
        ASSERT_NE(mm, nullptr);
        saved_mm = orvek::current->mm;
        // The user pages are reached through the address space's tables
        // once the task has one.
        constexpr orvek::pte_t USER_RW =
            orvek::_PAGE_USER | orvek::_PAGE_RW | orvek::_PAGE_DIRTY | orvek::_PAGE_ACCESSED;
        // The user window must be in the new tables before the task switches to them, since the
        // tests hand addresses from UBASE upwards to the kernel as user pointers.
        ASSERT_EQ(orvek::host_user_map(reinterpret_cast<unsigned long>(mm->pgd), sys_test::UBASE,
                                       sys_test::UPAGES * 4096, USER_RW),
                  0);
        saved_pgdir = orvek::current->thread.page_dir;
        orvek::current->thread.page_dir = reinterpret_cast<unsigned long>(mm->pgd);
        orvek::current->mm = mm;
    }
    void TearDown() override
    {
        // Both task fields go back before mmput, so the current task does not point at an address
        // space or page tables whose last reference may just have been dropped.
        orvek::current->mm = saved_mm;
        orvek::current->thread.page_dir = saved_pgdir;
        orvek::mmput(mm);
    }
    orvek::mm_struct* mm = nullptr;
    orvek::mm_struct* saved_mm = nullptr;
    unsigned long saved_pgdir = 0;
};

TEST_F(Prctl, UnlistedOptionsFailAndTheCapabilityLayerAnswersFirst)
{
    for (long option : {0L, 9L, 10L, 17L, 18L, 21L, 25L, 31L, 40L, 43L, 48L, 54L, 59L, 64L, 67L, 100L})
        EXPECT_EQ(prctl(option), -EINVAL) << option;
    EXPECT_EQ(prctl(PR_CAPBSET_READ, orvek::CAP_SYS_BOOT), 1) << "handled by the capability layer";
    EXPECT_EQ(prctl(orvek::PR_GET_SPECULATION_CTRL), -EINVAL);
    EXPECT_EQ(prctl(orvek::PR_SET_SPECULATION_CTRL), -EINVAL);
    // The 0 is the timing mode itself rather than a bare success code; a change to mode 1 is
    // refused.
    EXPECT_EQ(prctl(orvek::PR_GET_TIMING), 0);
    EXPECT_EQ(prctl(orvek::PR_SET_TIMING, 1), -EINVAL);
}

TEST_F(Prctl, ParentDeathSignal)
{
    int saved = orvek::current->pdeath_signal;
    // 64 is the highest signal number accepted. The refused 65 must leave it in place, which the
    // read through UBASE confirms.
    EXPECT_EQ(prctl(orvek::PR_SET_PDEATHSIG, 64), 0);
    EXPECT_EQ(prctl(orvek::PR_SET_PDEATHSIG, 65), -EINVAL);
    EXPECT_EQ(prctl(orvek::PR_GET_PDEATHSIG, sys_test::UBASE), 0);
    EXPECT_EQ(sys_test::get<orvek::u32>(sys_test::UBASE), 64u);
    // A four-byte store at 0xbffffffd ends on the byte at 0xc0000000, the first address past user
    // space, so the copy fails although it starts below the limit.
    EXPECT_EQ(prctl(orvek::PR_GET_PDEATHSIG, 0xbffffffd), -EFAULT);
    orvek::current->pdeath_signal = saved;
}

TEST_F(Prctl, NameIsCutToFifteenBytes)
{
    char saved[16];
    std::memcpy(saved, orvek::current->comm, 16);
    // Twenty letters and a terminator make 21 bytes. Only the first fifteen, up to 'o', are kept,
    // and the sixteenth byte of comm holds the terminator.
    const char name[] = "abcdefghijklmnopqrst";
    sys_test::put_bytes(sys_test::UBASE, name, sizeof(name));
    EXPECT_EQ(prctl(orvek::PR_SET_NAME, sys_test::UBASE), 0);
    EXPECT_STREQ(orvek::current->comm, "abcdefghijklmno");
    // The name is written 100 bytes past the input, so the comparison cannot succeed by reading
    // back the string that was passed in.
    EXPECT_EQ(prctl(orvek::PR_GET_NAME, sys_test::UBASE + 100), 0);
    char back[16];
    for (int i = 0; i < 16; ++i)
        back[i] = sys_test::get<char>(sys_test::UBASE + 100 + i);
    EXPECT_STREQ(back, "abcdefghijklmno");
    EXPECT_EQ(prctl(orvek::PR_SET_NAME, 0xc0000000), -EFAULT);
    std::memcpy(orvek::current->comm, saved, 16);
}

TEST_F(Prctl, DumpableModeTakesZeroOrOne)
{
    EXPECT_EQ(prctl(orvek::PR_SET_DUMPABLE, 2), -EINVAL);
    EXPECT_EQ(prctl(orvek::PR_SET_DUMPABLE, 1), 0);
    EXPECT_EQ(prctl(orvek::PR_GET_DUMPABLE), 1);
    EXPECT_EQ(prctl(orvek::PR_SET_DUMPABLE, 0), 0);
    EXPECT_EQ(prctl(orvek::PR_GET_DUMPABLE), 0);
}

TEST_F(Prctl, MdweBitsCannotChangeOnceSet)
{
    // The rows run in order on one address space, each starting from the bits the previous one
    // left, and "after" is what the get option must then report. Once bit 1 is set, repeating it
    // succeeds because nothing changes, while adding a bit (3) or dropping it (0) gives -EPERM.
    struct {
        unsigned long bits;
        long result, after;
    } const steps[] = {
        {2, -EINVAL, 0},  // no inherit without refuse exec gain
        {4, -EINVAL, 0},
        {1, 0, 1},
        {1, 0, 1},
        {3, -EPERM, 1},
        {0, -EPERM, 1},
    };
    for (const auto& s : steps) {
        EXPECT_EQ(prctl(orvek::PR_SET_MDWE, s.bits), s.result) << s.bits;
        EXPECT_EQ(prctl(orvek::PR_GET_MDWE), s.after) << s.bits;
    }
    EXPECT_EQ(prctl(orvek::PR_SET_MDWE, 1, 1), -EINVAL) << "rest zero";
    EXPECT_EQ(prctl(orvek::PR_GET_MDWE, 1), -EINVAL);
}

TEST_F(Prctl, MachineCheckKillPolicy)
{
    unsigned int saved = orvek::current->flags;
    // The rows build on each other, and "get" reads 1 for early, 0 for late and 2 for the default.
    // After {1, 7} fails, it moves from 2 to 0, because the process bit without the early bit
    // reads as late. {0, 1} is refused and changes nothing, and {0, 0} then clears the policy back
    // to 2.
    struct {
        unsigned long a2, a3;
        long result, get;
    } const steps[] = {
        {1, 1, 0, 1},               // early
        {1, 0, 0, 0},               // late
        {1, 2, 0, 2},               // default clears both
        {1, 7, -EINVAL, 0},  // the process bit is set all the same
        {0, 1, -EINVAL, 0},
        {0, 0, 0, 2},
        {2, 0, -EINVAL, 2},
    };
    for (const auto& s : steps) {
        EXPECT_EQ(prctl(orvek::PR_MCE_KILL, s.a2, s.a3), s.result) << s.a2 << "," << s.a3;
        EXPECT_EQ(prctl(orvek::PR_MCE_KILL_GET), s.get) << s.a2 << "," << s.a3;
    }
    EXPECT_EQ(prctl(orvek::PR_MCE_KILL_GET, 1), -EINVAL);
    orvek::current->flags = saved;
}

TEST_F(Prctl, NoNewPrivsIsSetOnceAndTheFlagsOfTheAddressSpace)
{
    unsigned long saved = orvek::current->atomic_flags;
    EXPECT_EQ(prctl(orvek::PR_GET_NO_NEW_PRIVS), 0);
    EXPECT_EQ(prctl(orvek::PR_SET_NO_NEW_PRIVS, 2), -EINVAL);
    EXPECT_EQ(prctl(orvek::PR_SET_NO_NEW_PRIVS, 1, 1), -EINVAL);
    EXPECT_EQ(prctl(orvek::PR_SET_NO_NEW_PRIVS, 1), 0);
    EXPECT_EQ(prctl(orvek::PR_GET_NO_NEW_PRIVS), 1);
    // The saved word is written back directly, so the flag does not stay set on the task for later
    // tests that expect to read 0.
    orvek::current->atomic_flags = saved;

    EXPECT_EQ(prctl(orvek::PR_SET_THP_DISABLE, 1), 0);
    EXPECT_EQ(prctl(orvek::PR_GET_THP_DISABLE), 1);
    // This setting is bit 24 of the address space's flags, not a task flag, so it disappears with
    // the fixture's address space and needs no restoring.
    EXPECT_EQ(mm->mm_flags & 0x01000000ul, 0x01000000ul);
    EXPECT_EQ(prctl(orvek::PR_SET_THP_DISABLE, 0), 0);
    EXPECT_EQ(prctl(orvek::PR_GET_THP_DISABLE), 0);
    EXPECT_EQ(prctl(orvek::PR_SET_THP_DISABLE, 1, 1), -EINVAL);
}

TEST_F(Prctl, TimerSlackIsLeftAloneForRealTimeTasks)
{
    orvek::task_struct* me = orvek::current;
    orvek::u64 saved = me->timer_slack_ns;
    EXPECT_EQ(prctl(orvek::PR_SET_TIMERSLACK, 12345), 0);
    EXPECT_EQ(prctl(orvek::PR_GET_TIMERSLACK), 12345);
    // Zero does not mean no slack: it selects the task's default value.
    EXPECT_EQ(prctl(orvek::PR_SET_TIMERSLACK, 0), 0);
    EXPECT_EQ(me->timer_slack_ns, me->default_timer_slack_ns);
    unsigned int policy = me->policy;
    me->policy = 1;  // SCHED_FIFO
    // The call reports success but stores nothing for a real-time policy, so the field still holds
    // the default from the step before and not 999.
    EXPECT_EQ(prctl(orvek::PR_SET_TIMERSLACK, 999), 0);
    EXPECT_EQ(me->timer_slack_ns, me->default_timer_slack_ns) << "unchanged";
    me->policy = policy;
    // This value needs 33 bits. The get option caps it at 0xffffffff instead of keeping the low 32
    // bits, which would read as 0.
    me->timer_slack_ns = 0x100000000ull;
    EXPECT_EQ(prctl(orvek::PR_GET_TIMERSLACK), long(0xffffffff));
    me->timer_slack_ns = saved;
}

TEST_F(Prctl, IoFlusherNeedsResourcePrivilege)
{
    unsigned int saved = orvek::current->flags;
    EXPECT_EQ(prctl(orvek::PR_SET_IO_FLUSHER, 1), 0);
    EXPECT_EQ(prctl(orvek::PR_GET_IO_FLUSHER), 1);
    EXPECT_EQ(prctl(orvek::PR_SET_IO_FLUSHER, 2), -EINVAL);
    EXPECT_EQ(prctl(orvek::PR_SET_IO_FLUSHER, 0), 0);
    EXPECT_EQ(prctl(orvek::PR_GET_IO_FLUSHER), 0);
    orvek::current->flags = saved;
    sys_test::as_user(1000, [] {
        EXPECT_EQ(prctl(orvek::PR_SET_IO_FLUSHER, 1), -EPERM);
        EXPECT_EQ(prctl(orvek::PR_GET_IO_FLUSHER), -EPERM);
        // The address is within the accepted range, and the result is -EPERM rather than -EINVAL,
        // so the privilege check comes before the boundary checks.
        EXPECT_EQ(prctl(orvek::PR_SET_MM, orvek::PR_SET_MM_START_CODE, 0x10000), -EPERM);
    });
}

TEST_F(Prctl, AuxiliaryVectorIs304Bytes)
{
    // With a length of 0 nothing is copied and the full size is still returned: 76 words of 4
    // bytes are 304.
    EXPECT_EQ(prctl(orvek::PR_GET_AUXV, sys_test::UBASE, 0), 304) << "length only";
    std::vector<orvek::u32> words(76);
    for (unsigned i = 0; i < words.size(); ++i)
        words[i] = i + 1;
    sys_test::put_bytes(sys_test::UBASE, words.data(), 304);
    EXPECT_EQ(prctl(orvek::PR_SET_MM, orvek::PR_SET_MM_AUXV, sys_test::UBASE, 305), -EINVAL);
    EXPECT_EQ(prctl(orvek::PR_SET_MM, orvek::PR_SET_MM_AUXV, sys_test::UBASE, 304), 0);
    EXPECT_EQ(mm->saved_auxv[0], 1u);
    EXPECT_EQ(mm->saved_auxv[73], 74u);
    // The input held 75 and 76 in the last two words, but they are forced to zero so that a reader
    // of the vector always finds its end.
    EXPECT_EQ(mm->saved_auxv[74], 0u) << "the vector ends with a null pair";
    EXPECT_EQ(mm->saved_auxv[75], 0u);
    // Eight bytes cover two words. Word 2 held 3 from the previous call, so reading 0 there shows
    // that a short write replaces the whole vector.
    EXPECT_EQ(prctl(orvek::PR_SET_MM, orvek::PR_SET_MM_AUXV, sys_test::UBASE, 8), 0);
    EXPECT_EQ(mm->saved_auxv[1], 2u);
    EXPECT_EQ(mm->saved_auxv[2], 0u) << "the rest is zeroed";
    EXPECT_EQ(prctl(orvek::PR_GET_AUXV, sys_test::UBASE + 1024, 4), 304);
    EXPECT_EQ(sys_test::get<orvek::u32>(sys_test::UBASE + 1024), 1u);
    EXPECT_EQ(sys_test::get<orvek::u32>(sys_test::UBASE + 1028), 0u) << "only 4 bytes copied";
    EXPECT_EQ(prctl(orvek::PR_GET_AUXV, sys_test::UBASE, 4, 1), -EINVAL);
}

// The rules of PR_SET_MM on the eleven boundaries, for an address space
// with no mappings (so the stack, argument and environment options that
// pass validation fail with -EFAULT).
struct bounds {
    unsigned long v[11];  // start_code ... env_end, in the sub-option order below
};
// Index in bounds::v of each sub-option 1..11.
constexpr int index_of_opt[12] = {-1, 0, 1, 2, 3, 6, 4, 5, 7, 8, 9, 10};

// Returns the result the kernel must give and updates b only on success. The new value is tried on
// a copy and all eleven boundaries are checked, not just the changed one, so a single bad boundary
// would make every later call fail unless that call replaces it.
long model_set_mm(bounds& b, int opt, unsigned long addr, unsigned long data_limit)
{
    if (addr >= 0xc0000000 || addr < 4096)
        return -EINVAL;
    if (opt < 1 || opt > 11)
        return -EINVAL;
    bounds c = b;
    // The table is needed because the sub-options are not in array order: 5 sets start_stack in
    // v[6], while 6 and 7 set start_brk and brk in v[4] and v[5].
    c.v[index_of_opt[opt]] = addr;
    for (unsigned long x : c.v)
        if (x >= 0xc0000000 || x < 4096)
            return -EINVAL;
    // v: 0 start_code, 1 end_code, 2 start_data, 3 end_data, 4 start_brk,
    // 5 brk, 6 start_stack, 7 arg_start, 8 arg_end, 9 env_start, 10 env_end
    if (c.v[0] >= c.v[1] || c.v[2] > c.v[3] || c.v[4] > c.v[5] || c.v[7] > c.v[8] || c.v[9] > c.v[10])
        return -EINVAL;
    // The pair checks above keep both differences from wrapping. With data from 0x20000 to 0x30000
    // and start_brk at 0x30000, a brk of 0x70000 gives 0x40000 + 0x10000 = 0x50000, which is over
    // a limit of 0x40000.
    if ((c.v[5] - c.v[4]) + (c.v[3] - c.v[2]) > data_limit)
        return -EINVAL;
    // This comes last, so a value that breaks a rule still gives -EINVAL for these options, and b
    // stays as it was.
    if (opt == 5 || opt >= 8)
        return -EFAULT;
    b = c;
    return 0;
}

bounds read_bounds(orvek::mm_struct* mm)
{
    return {{mm->code_start, mm->code_end, mm->data_start, mm->data_end, mm->brk_start, mm->brk, mm->stack_start,
             mm->args_start, mm->args_end, mm->env_start, mm->env_end}};
}

TEST_F(Prctl, SetMmFollowsItsRulesUnderRandomChanges)
{
    EXPECT_EQ(prctl(orvek::PR_SET_MM, orvek::PR_SET_MM_MAP, 0x10000), -EINVAL) << "after the check";
    EXPECT_EQ(prctl(orvek::PR_SET_MM, orvek::PR_SET_MM_START_CODE, 0x10000, 1), -EINVAL);
    EXPECT_EQ(prctl(orvek::PR_SET_MM, orvek::PR_SET_MM_START_CODE, 0x10000, 0, 1), -EINVAL);
    // Here the argument is a file descriptor. 999 is below 4096, yet the answer is -EBADF, so the
    // address range check does not apply to this sub-option.
    EXPECT_EQ(prctl(orvek::PR_SET_MM, orvek::PR_SET_MM_EXE_FILE, 999), -EBADF);

    // The starting layout must satisfy every rule, because a boundary below 4096 would turn all
    // the calls in the loop into -EINVAL.
    mm->code_start = 0x10000, mm->code_end = 0x20000, mm->data_start = 0x20000, mm->data_end = 0x30000;
    mm->brk_start = 0x30000, mm->brk = 0x40000, mm->stack_start = 0x80000;
    mm->args_start = 0x90000, mm->args_end = 0x90000, mm->env_start = 0x90000, mm->env_end = 0x90000;
    orvek::u32* data_limit = orvek::current->signal->rlimits[orvek::RLIMIT_DATA_INDEX];
    orvek::u32 saved_limit = data_limit[0];
    data_limit[0] = 0x40000;

    bounds model = read_bounds(mm);
    // The values sit on both sides of the limits: 0xfff and 0x1000 around the lowest address,
    // 0xbffff000 and 0xc0000000 around the highest. The ones between often make a pair equal or
    // reversed.
    const unsigned long addresses[] = {0, 0xfff, 0x1000, 0x10000, 0x18000, 0x20000, 0x28000, 0x30000, 0x40000,
                                       0x50000, 0x70000, 0x90000, 0xbffff000, 0xc0000000};
    // The fixed seed gives the same sequence on each run, so a failing step can be reproduced.
    std::mt19937 rng(7);
    for (int i = 0; i < 2000; ++i) {
        int opt = int(rng() % 13);  // 0 and 12 are refused, 12 with a length
        unsigned long addr = addresses[rng() % std::size(addresses)];
        if (opt == 12)
            continue;
        long expected = model_set_mm(model, opt, addr, data_limit[0]);
        ASSERT_EQ(prctl(orvek::PR_SET_MM, (unsigned long)opt, addr), expected) << "opt " << opt << " addr " << addr;
        // Comparing after refused calls too proves that a failure leaves all the boundaries
        // untouched.
        bounds now = read_bounds(mm);
        ASSERT_EQ(std::memcmp(now.v, model.v, sizeof(now.v)), 0) << "opt " << opt << " addr " << addr;
    }
    data_limit[0] = saved_limit;
}

TEST_F(Prctl, ChildSubreaperFlag)
{
    orvek::signal_struct* sig = orvek::current->signal;
    bool saved = sig->is_child_subreaper;
    // Any non-zero value turns the flag on, so 5 reads back as 1.
    EXPECT_EQ(prctl(orvek::PR_SET_CHILD_SUBREAPER, 5), 0);
    EXPECT_EQ(prctl(orvek::PR_GET_CHILD_SUBREAPER, sys_test::UBASE), 0);
    EXPECT_EQ(sys_test::get<orvek::u32>(sys_test::UBASE), 1u);
    EXPECT_EQ(prctl(orvek::PR_SET_CHILD_SUBREAPER, 0), 0);
    EXPECT_EQ(prctl(orvek::PR_GET_CHILD_SUBREAPER, sys_test::UBASE), 0);
    EXPECT_EQ(sys_test::get<orvek::u32>(sys_test::UBASE), 0u);
    sig->is_child_subreaper = saved;
}

}  // namespace
