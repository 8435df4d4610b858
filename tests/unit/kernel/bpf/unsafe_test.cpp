// The unsafe-program table the board check loads (tests/user/lib/
// bpf_unsafe_table.h), through bpf() here: each row refused with its error
// and the log line naming the fault, rows of unprivileged callers with no
// capability; a loop past the instruction budget refused with its message;
// kernel.unprivileged_bpf_disabled at 2, 0 and 1 for a caller without
// CAP_BPF.
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <orvek/arch/pgtable.h>
#include <orvek/bpf_jit.h>
#include <orvek/capability.h>
#include <orvek/errno.h>
#include <orvek/sched.h>

#include "bpf_support.h"
#include "bpf_unsafe_table.h"
#include "lib/workqueue_boot.h"

namespace bpf_unsafe_tests {
namespace {

using namespace bpf_test;
using orvek::bpf_attr;
using orvek::u32;

// User pages of these tests: the instructions, then the log.
constexpr unsigned long US_BASE = 0x4c000000;
constexpr unsigned long US_PAGES = 64;
constexpr unsigned long INSNS_AT = US_BASE;
constexpr unsigned long LOG_AT = US_BASE + 48 * 4096;
constexpr u32 LOG_MAX = 16 * 4096;

struct Unsafe : ::testing::Test {
    int saved_unpriv = orvek::sysctl_unprivileged_bpf_disabled;
    int saved_jit = orvek::bpf_jit_enable;
    long map_fd = -1;
    std::string log;
    void SetUp() override
    {
        static bool mapped;
        if (!mapped) {
            constexpr orvek::pte_t USER_RW =
                orvek::_PAGE_USER | orvek::_PAGE_RW | orvek::_PAGE_DIRTY | orvek::_PAGE_ACCESSED;
            ASSERT_EQ(orvek::host_user_map(orvek::current->thread.page_dir, US_BASE, US_PAGES * 4096, USER_RW), 0);
            mapped = true;
        }
        orvek::bpf_jit_enable = 0;
        bpf_attr a;
        std::memset(&a, 0, sizeof a);
        a.map_create.map_type = orvek::BPF_MAP_TYPE_ARRAY;
        a.map_create.key_size = 4;
        a.map_create.value_size = 8;
        a.map_create.max_entries = 1;
        map_fd = bpf(orvek::BPF_MAP_CREATE, a);
        ASSERT_GE(map_fd, 0);
    }
    void TearDown() override
    {
        close_fd(map_fd);
        for (int i = 0; i < 2; i++) {
            orvek::rcu_barrier();
            wq_boot::run_queued_work();
        }
        orvek::sysctl_unprivileged_bpf_disabled = saved_unpriv;
        orvek::bpf_jit_enable = saved_jit;
    }
    static void close_fd(long fd)
    {
        if (fd >= 0)
            orvek::host_syscall(6, unsigned(fd));
    }
    // bpf()'s result (a descriptor is closed and given as 0); the log.
    long load(u32 type, u32 flags, const bpf_insn* insns, u32 cnt, u32 level = 1)
    {
        put_bytes(INSNS_AT, insns, cnt * sizeof(bpf_insn));
        std::vector<char> zero(LOG_MAX);
        put_bytes(LOG_AT, zero.data(), zero.size());
        bpf_attr a;
        std::memset(&a, 0, sizeof a);
        a.prog_load.prog_type = type;
        a.prog_load.prog_flags = flags;
        a.prog_load.insns = INSNS_AT;
        a.prog_load.insn_cnt = cnt;
        a.prog_load.log_level = level;
        a.prog_load.log_buf = LOG_AT;
        a.prog_load.log_size = LOG_MAX;
        long r = bpf(orvek::BPF_PROG_LOAD, a);
        std::vector<char> text(LOG_MAX + 1);
        get_bytes(LOG_AT, text.data(), LOG_MAX);
        log = text.data();
        if (r >= 0) {
            close_fd(r);
            r = 0;
        }
        return r;
    }
    long load_case(const bpf_unsafe_case& c)
    {
        bpf_insn insns[BPF_UNSAFE_MAX_INSNS];
        bpf_unsafe_insns(&c, insns, int(map_fd));
        return load(c.type, c.flags, insns, c.cnt);
    }
    std::string tail() const { return log.size() > 300 ? log.substr(log.size() - 300) : log; }
};

TEST_F(Unsafe, EachRowIsRefusedWithItsErrorAndLogLine)
{
    orvek::sysctl_unprivileged_bpf_disabled = 0;
    for (const auto& c : bpf_unsafe_cases) {
        long r;
        if (c.unpriv) {
            with_caps none({});
            r = load_case(c);
        } else {
            r = load_case(c);
        }
        EXPECT_EQ(r, -c.err) << c.name << ": " << tail();
        EXPECT_NE(log.find(c.log), std::string::npos) << c.name << ": " << tail();
    }
}

TEST_F(Unsafe, TheMisalignedReadLoadsWithoutTheStrictFlag)
{
    for (auto c : bpf_unsafe_cases) {
        if (!c.flags)
            continue;
        c.flags = 0;
        EXPECT_EQ(load_case(c), 0) << c.name << ": " << tail();
    }
}

TEST_F(Unsafe, PrivilegedCallersMayReadUninitialisedStackAndLeakPointers)
{
    // The rows refused for an unprivileged caller only: with the
    // capabilities the stack read and the pointer leaks are allowed.
    for (const auto& c : bpf_unsafe_cases) {
        if (!c.unpriv || c.err != EACCES)
            continue;
        EXPECT_EQ(load_case(c), 0) << c.name << ": " << tail();
    }
}

TEST_F(Unsafe, ALoopPastTheInstructionBudgetIsRefusedInBoundedTime)
{
    std::vector<bpf_insn> insns(BPF_UNSAFE_LONG_LEN);
    bpf_unsafe_long_loop(insns.data());
    auto t0 = std::chrono::steady_clock::now();
    // The statistics level: the walk's lines would fill any log.
    EXPECT_EQ(load(orvek::BPF_PROG_TYPE_SOCKET_FILTER, 0, insns.data(), u32(insns.size()), 4), -E2BIG);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_NE(log.find("BPF program is too large. Processed 1000001 insn\n"), std::string::npos) << tail();
    EXPECT_LT(ms, 30000);
}

TEST_F(Unsafe, UnprivilegedLoadingFollowsTheSysctl)
{
    const bpf_insn plain[] = {{.code = 0xb7}, {.code = 0x95}};
    struct {
        int value;
        long err;
    } const rows[] = {{2, -EPERM}, {0, 0}, {1, -EPERM}};
    for (const auto& r : rows) {
        orvek::sysctl_unprivileged_bpf_disabled = r.value;
        with_caps none({});
        EXPECT_EQ(load(orvek::BPF_PROG_TYPE_SOCKET_FILTER, 0, plain, 2), r.err) << r.value;
    }
    // A capable caller loads whatever the value.
    orvek::sysctl_unprivileged_bpf_disabled = 2;
    {
        with_caps held({orvek::CAP_BPF});
        EXPECT_EQ(load(orvek::BPF_PROG_TYPE_SOCKET_FILTER, 0, plain, 2), 0);
    }
}

}  // namespace
}  // namespace bpf_unsafe_tests
