// The page-fault decisions: which faults the memory-mapping layer resolves,
// which end in a signal to the task, and which take the kernel error path
// (the exception-table fix-up, or the oops). The memory-mapping layer, the
// signal sending, the exception-table search and the oops are the test's own.
#include <gtest/gtest.h>

#include "lib/test_support.h"

#include <orvek/arch/cputable.h>
#include <orvek/extable.h>
#include <orvek/mm_types.h>
#include <orvek/ptrace.h>
#include <orvek/sched.h>
#include <orvek/signal.h>

#include <optional>
#include <string>
#include <vector>

namespace orvek {
void do_page_fault(pt_regs* regs);
}

namespace {

constexpr unsigned long FIXUP_NIP = 0xc0123400;
constexpr unsigned long FIXED_UP = 0xc0123500;

struct fault_world {
    std::optional<orvek::vm_area_struct> vma;
    std::vector<unsigned int> results;  // handle_mm_fault's, in turn
    std::vector<unsigned int> flags_seen;
    struct signal {
        int signo, code;
        unsigned long addr;
        bool operator==(const signal&) const = default;
    };
    std::vector<signal> signals;
    long died_with = 0;
    bool oom = false;
    orvek::ex_table_entry entry{};
};
fault_world world;

}  // namespace

// The memory-mapping layer's two calls are wrapped (test.cmake), so that
// the real ones may be linked in beside them. The VMA look-up takes the
// real mapping lock in line and finds no cached VMA (the test's address
// space caches none), so the look-up it then calls with the lock held
// answers: the test's VMA with the lock kept, or none with it released.
extern "C" {

orvek::vm_area_struct* __wrap__ZN5orvek21find_fault_vma_lockedEPNS_9mm_structEmPNS_7pt_regsE(orvek::mm_struct* mm,
                                                                                           unsigned long address,
                                                                                           orvek::pt_regs*)
{
    using namespace orvek;
    EXPECT_TRUE(orvek::rwsem_is_locked(&mm->mmap_lock)) << "the look-up is called with the lock held";
    if (!world.vma || address < world.vma->vm_start || address >= world.vma->vm_end) {
        orvek::mmap_read_unlock(mm);
        return nullptr;
    }
    return &*world.vma;
}

unsigned int __wrap__ZN5orvek15handle_mm_faultEPNS_14vm_area_structEmjPNS_7pt_regsE(orvek::vm_area_struct*,
                                                                                    unsigned long, unsigned int flags,
                                                                                    orvek::pt_regs*)
{
    using namespace orvek;
    world.flags_seen.push_back(flags);
    unsigned int r = world.results.empty() ? 0 : world.results.front();
    if (!world.results.empty())
        world.results.erase(world.results.begin());
    if (r & (orvek::VM_FAULT_RETRY | orvek::VM_FAULT_COMPLETED))
        orvek::mmap_read_unlock(world.vma->vm_mm);  // released by the handler
    return r;
}

}  // extern "C"

namespace orvek {
void pagefault_out_of_memory() { world.oom = true; }
}  // namespace orvek

extern "C" int __wrap__ZN5orvek15force_sig_faultEiim(int signo, int code, unsigned long addr)
{
    world.signals.push_back({signo, code, addr});
    return 0;
}

extern "C" const orvek::ex_table_entry* __wrap__ZN5orvek23search_exception_tablesEm(unsigned long addr)
{
    if (addr != FIXUP_NIP)
        return nullptr;
    world.entry.fixup = static_cast<orvek::s32>(FIXED_UP - reinterpret_cast<unsigned long>(&world.entry.fixup));
    return &world.entry;
}

extern "C" void __wrap__ZN5orvek3dieEPKcPNS_7pt_regsEl(const char*, orvek::pt_regs*, long err) { world.died_with = err; }

namespace {

enum mode { USER, KERNEL };
enum kind { READ, WRITE, EXEC };

struct Fault : ::testing::Test {
    orvek::mm_struct mm{};
    orvek::mm_struct* saved_mm = nullptr;
    orvek::cpu_spec cpu{};

    void SetUp() override
    {
        world = fault_world{};
        saved_mm = orvek::current->mm;
        orvek::init_rwsem(&mm.mmap_lock);
        orvek::current->mm = &mm;
        orvek::current->thread.last_fault_code = 0;
    }
    void TearDown() override
    {
        orvek::current->mm = saved_mm;
        orvek::cur_cpu_spec = nullptr;
    }

    void map(unsigned long flags) { world.vma = orvek::vm_area_struct{.vm_start = 0x10000000, .vm_end = 0x10010000, .vm_mm = &mm, .vm_flags = flags}; }

    orvek::pt_regs fault(mode m, kind k, unsigned long addr, unsigned long nip = 0x10000100)
    {
        orvek::pt_regs regs{};
        regs.msr = m == USER ? orvek::MSR_PR : 0;
        regs.trap = k == EXEC ? 0x400 : 0x300;
        regs.dar = addr;  // an instruction fault reports the fetch address
        regs.nip = k == EXEC ? addr : nip;
        regs.dsisr = k == WRITE ? 0x00800000 : 0;
        orvek::do_page_fault(&regs);
        EXPECT_FALSE(orvek::rwsem_is_locked(&mm.mmap_lock)) << "the mapping lock is left held";
        return regs;
    }
};

using sig = fault_world::signal;

TEST_F(Fault, UserFaultsByAreaAndAccess)
{
    struct Case {
        unsigned long vm_flags;
        kind k;
        bool resolved;  // else SIGSEGV, code 2
    } cases[] = {
        {orvek::VM_READ, READ, true},
        {orvek::VM_WRITE, READ, true},
        {orvek::VM_EXEC, READ, true},
        {orvek::VM_READ | orvek::VM_WRITE, WRITE, true},
        {orvek::VM_READ, WRITE, false},
        {orvek::VM_READ | orvek::VM_EXEC, EXEC, true},
        {orvek::VM_READ | orvek::VM_WRITE, EXEC, false},
        {0, READ, false},
    };
    for (const Case& c : cases) {
        world = fault_world{};
        map(c.vm_flags);
        fault(USER, c.k, 0x10002000);
        if (c.resolved) {
            EXPECT_TRUE(world.signals.empty()) << c.vm_flags << " " << c.k;
            ASSERT_EQ(world.flags_seen.size(), 1u);
            unsigned want = 0x214 | 0x40 | (c.k == WRITE ? 0x01 : 0) | (c.k == EXEC ? 0x100 : 0);
            EXPECT_EQ(world.flags_seen[0], want);
        } else {
            EXPECT_EQ(world.signals, (std::vector<sig>{{11, 2, 0x10002000}})) << c.vm_flags << " " << c.k;
            EXPECT_TRUE(world.flags_seen.empty());
        }
    }
}

TEST_F(Fault, UserFaultWithoutAreaIsNotMapped)
{
    map(orvek::VM_READ);
    fault(USER, READ, 0x20000000);
    fault(USER, READ, 0xc0001000);  // kernel address: logged, then not mapped
    fault(USER, WRITE, 0xffffffff);
    EXPECT_EQ(world.signals, (std::vector<sig>{{11, 1, 0x20000000}, {11, 1, 0xc0001000}, {11, 1, 0xffffffff}}));
}

TEST_F(Fault, KernelFaultOnUserMemoryEndsInTheFixupOrTheOops)
{
    // A copy routine's access to an unmapped user address resumes at its
    // fix-up; the same fault elsewhere oopses with SIGSEGV.
    orvek::pt_regs regs = fault(KERNEL, READ, 0x20000000, FIXUP_NIP);
    EXPECT_EQ(regs.nip, FIXED_UP);
    EXPECT_EQ(world.died_with, 0);
    regs = fault(KERNEL, READ, 0x20000000, 0xc0100000);
    EXPECT_EQ(world.died_with, 11);
    EXPECT_TRUE(world.signals.empty());
}

TEST_F(Fault, ReportsOfBadAccesses)
{
    libtest::log_capture log;
    fault(KERNEL, READ, 8, 0xc0100000);
    EXPECT_EQ(world.died_with, 11);
    const std::string& text = log.text();
    size_t bug = text.find("BUG: Kernel NULL pointer dereference on read at 0x00000008");
    size_t where = text.find("Faulting instruction address: 0xc0100000");
    ASSERT_NE(bug, std::string::npos) << text;
    ASSERT_NE(where, std::string::npos) << text;
    EXPECT_LT(bug, where);
    fault(KERNEL, WRITE, 0xc8000000, 0xc0100000);
    EXPECT_NE(text.find("BUG: Unable to handle kernel data access on write at 0xc8000000"), std::string::npos);
    // A user access of a kernel address is logged, except at the last
    // address of all.
    fault(USER, READ, 0xc0001000);
    fault(USER, READ, 0xffffffff);
    EXPECT_NE(text.find("User access of kernel address (c0001000)"), std::string::npos) << text;
    EXPECT_EQ(text.find("(ffffffff)"), std::string::npos) << text;
}

TEST_F(Fault, KernelFaultsThatAreNeverResolved)
{
    map(orvek::VM_READ | orvek::VM_WRITE | orvek::VM_EXEC);
    fault(KERNEL, READ, 0xc8000000, 0xc0100000);   // kernel address
    EXPECT_EQ(world.died_with, 11);
    world.died_with = 0;
    fault(KERNEL, EXEC, 0x10002000);               // kernel executing a user page
    EXPECT_EQ(world.died_with, 11);
    world.died_with = 0;
    // User access with the user window closed (saved PID 0).
    cpu.mmu_features = orvek::MMU_FTR_KUAP;
    orvek::cur_cpu_spec = &cpu;
    fault(KERNEL, WRITE, 0x10002000, FIXUP_NIP);
    EXPECT_TRUE(world.flags_seen.empty());
}

TEST_F(Fault, RetryIsRepeatedOnceMarkedTried)
{
    map(orvek::VM_READ);
    world.results = {orvek::VM_FAULT_RETRY, 0};
    fault(USER, READ, 0x10002000);
    EXPECT_EQ(world.flags_seen, (std::vector<unsigned>{0x254, 0x274}));
    world.flags_seen.clear();
    world.results = {orvek::VM_FAULT_COMPLETED};
    fault(USER, READ, 0x10002000);
    EXPECT_EQ(world.flags_seen.size(), 1u);
}

TEST_F(Fault, FatalSignalStopsTheRetry)
{
    map(orvek::VM_READ);
    // SIGKILL is pending for the faulting task.
    orvek::task_struct* self = orvek::current;
    orvek::sigaddset(&self->pending.signal, 9);  // SIGKILL
    self->ti.flags |= orvek::TIF_SIGPENDING;
    world.results = {orvek::VM_FAULT_RETRY};
    fault(USER, READ, 0x10002000);
    EXPECT_TRUE(world.signals.empty());
    EXPECT_EQ(world.flags_seen.size(), 1u);
    // From kernel mode the copy routine ends in its fix-up (SIGBUS path).
    world.results = {orvek::VM_FAULT_RETRY};
    orvek::pt_regs regs = fault(KERNEL, READ, 0x10002000, FIXUP_NIP);
    EXPECT_EQ(regs.nip, FIXED_UP);
    world.results = {orvek::VM_FAULT_RETRY};
    fault(KERNEL, READ, 0x10002000, 0xc0100000);
    EXPECT_EQ(world.died_with, 7);
    orvek::sigemptyset(&self->pending.signal);
    self->ti.flags &= ~orvek::TIF_SIGPENDING;
}

TEST_F(Fault, ErrorResults)
{
    map(orvek::VM_READ);
    world.results = {orvek::VM_FAULT_SIGBUS};
    fault(USER, READ, 0x10002000);
    EXPECT_EQ(world.signals, (std::vector<sig>{{7, 2, 0x10002000}}));
    EXPECT_EQ(orvek::current->thread.last_fault_code, 2ul);
    world.signals.clear();
    world.results = {orvek::VM_FAULT_SIGSEGV};
    fault(USER, READ, 0x10002000);
    EXPECT_EQ(world.signals, (std::vector<sig>{{11, 1, 0x10002000}}));
    world.results = {orvek::VM_FAULT_OOM};
    fault(USER, READ, 0x10002000);
    EXPECT_TRUE(world.oom);
    world.results = {orvek::VM_FAULT_OOM};
    fault(KERNEL, READ, 0x10002000, 0xc0100000);
    EXPECT_EQ(world.died_with, 11);
    world.results = {orvek::VM_FAULT_HWPOISON};
    fault(KERNEL, READ, 0x10002000, 0xc0100000);
    EXPECT_EQ(world.died_with, 7);
}

TEST_F(Fault, NoAddressSpaceOrFaultsDisabled)
{
    orvek::current->mm = nullptr;
    fault(USER, READ, 0x10002000);
    EXPECT_EQ(world.signals, (std::vector<sig>{{11, 1, 0x10002000}}));
    orvek::current->mm = &mm;
    map(orvek::VM_READ);
    orvek::current->ti.preempt_count += 1;
    orvek::pt_regs regs = fault(KERNEL, READ, 0x10002000, FIXUP_NIP);
    orvek::current->ti.preempt_count -= 1;
    EXPECT_EQ(regs.nip, FIXED_UP);
    EXPECT_TRUE(world.flags_seen.empty());
}

}  // namespace
