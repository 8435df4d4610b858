// Random ALU and jump programs (tests/user/lib/bpf_alu_random.h, the same
// generator the board check runs through the JIT) loaded through bpf()
// and run by the interpreter on their contexts: each returns the hash of
// the registers that the test's model of the instruction set computes,
// for the shift programs of every amount, the JIT's set and the full set
// with the v4 instructions.
#include <cstring>
#include <string>
#include <vector>

#include <orvek/arch/pgtable.h>
#include <orvek/bpf_jit.h>
#include <orvek/errno.h>
#include <orvek/sched.h>

#include "bpf_alu_random.h"
#include "bpf_support.h"
#include "lib/workqueue_boot.h"

namespace bpf_alu_random_tests {
namespace {

using namespace bpf_test;
using orvek::bpf_attr;
using orvek::u32;
using orvek::u64;

constexpr unsigned long AR_BASE = 0x4e000000;
constexpr unsigned long AR_PAGES = 24;
constexpr unsigned long INSNS_AT = AR_BASE;
constexpr unsigned long LOG_AT = AR_BASE + 8 * 4096;
constexpr u32 LOG_MAX = 16 * 4096;

struct AluRandom : ::testing::Test {
    int saved_jit = orvek::bpf_jit_enable;
    std::string log;
    void SetUp() override
    {
        static bool mapped;
        if (!mapped) {
            constexpr orvek::pte_t USER_RW =
                orvek::_PAGE_USER | orvek::_PAGE_RW | orvek::_PAGE_DIRTY | orvek::_PAGE_ACCESSED;
            ASSERT_EQ(orvek::host_user_map(orvek::current->thread.page_dir, AR_BASE, AR_PAGES * 4096, USER_RW), 0);
            mapped = true;
        }
        // The host has no JIT: the interpreter runs what is loaded.
        orvek::bpf_jit_enable = 0;
    }
    void TearDown() override
    {
        for (int i = 0; i < 2; i++) {
            orvek::rcu_barrier();
            wq_boot::run_queued_work();
        }
        orvek::bpf_jit_enable = saved_jit;
    }
    // The program's return value on ctx, or the load's or run's error.
    long long run(const bpf_insn* insns, unsigned n, const u64 ctx[10])
    {
        put_bytes(INSNS_AT, insns, n * sizeof(bpf_insn));
        std::vector<char> zero(LOG_MAX);
        put_bytes(LOG_AT, zero.data(), zero.size());
        bpf_attr a;
        std::memset(&a, 0, sizeof a);
        a.prog_load.prog_type = orvek::BPF_PROG_TYPE_SYSCALL;
        a.prog_load.prog_flags = orvek::BPF_F_SLEEPABLE;
        a.prog_load.insns = INSNS_AT;
        a.prog_load.insn_cnt = n;
        a.prog_load.log_level = 1;
        a.prog_load.log_buf = LOG_AT;
        a.prog_load.log_size = LOG_MAX;
        long fd = bpf(orvek::BPF_PROG_LOAD, a);
        std::vector<char> text(LOG_MAX + 1);
        get_bytes(LOG_AT, text.data(), LOG_MAX);
        log = text.data();
        if (fd < 0)
            return fd;
        u64 c[10];
        std::memcpy(c, ctx, sizeof c);
        bpf_attr t;
        std::memset(&t, 0, sizeof t);
        t.test.prog_fd = u32(fd);
        t.test.ctx_in = u64(reinterpret_cast<uintptr_t>(c));
        t.test.ctx_size_in = BPF_ALU_RANDOM_CTX;
        long r = orvek::kern_sys_bpf(orvek::BPF_PROG_TEST_RUN, &t, sizeof t);
        orvek::host_syscall(6, unsigned(fd));
        return r < 0 ? r : (long long)t.test.retval;
    }
    std::string tail() const { return log.size() > 400 ? log.substr(log.size() - 400) : log; }
};

TEST_F(AluRandom, TheModelKnowsTheIsaEdges)
{
    // Division and modulo by zero, the most negative value over -1, and
    // the masking of register shift amounts, as the instruction set says.
    EXPECT_EQ(bpf_alu_model_op(0x30, 1, 7, 0, 0), 0u);
    EXPECT_EQ(bpf_alu_model_op(0x90, 1, 7, 0, 0), 7u);
    EXPECT_EQ(bpf_alu_model_op(0x90, 0, 0x100000007ull, 0x100000000ull, 0), 7u);
    EXPECT_EQ(bpf_alu_model_op(0x30, 1, 0x8000000000000000ull, ~0ull, 1), 0x8000000000000000ull);
    EXPECT_EQ(bpf_alu_model_op(0x90, 1, 0x8000000000000000ull, ~0ull, 1), 0u);
    EXPECT_EQ(bpf_alu_model_op(0x60, 1, 1, 65, 0), 2u);
    EXPECT_EQ(bpf_alu_model_op(0x60, 0, 1, 33, 0), 2u);
    EXPECT_EQ(bpf_alu_model_op(0xc0, 0, 0x80000000u, 31, 0), 0xffffffffu);
    EXPECT_EQ(bpf_alu_model_op(0xb0, 1, 0, 0x80, 8), ~0ull - 0x7f);
}

TEST_F(AluRandom, TheInterpreterMatchesTheModel)
{
    bpf_insn insns[BPF_ALU_RANDOM_MAX];
    unsigned refused = 0, wrong = 0;
    for (unsigned seed = 0; seed < 448; seed++) {
        int full = seed >= 64 && seed % 4 == 3;
        unsigned n = bpf_alu_random_prog(seed, full, insns);
        u64 ctx[10];
        bpf_alu_random_ctx(seed, ctx);
        int bad = 0;
        u32 want = u32(bpf_alu_model_run(insns, n, ctx, &bad));
        ASSERT_EQ(bad, 0) << seed;
        long long got = run(insns, n, ctx);
        if (got < 0) {
            if (refused++ < 5)
                ADD_FAILURE() << "seed " << seed << " refused: " << got << ": " << tail();
            continue;
        }
        if (u32(got) != want && wrong++ < 5)
            ADD_FAILURE() << "seed " << seed << ": interpreter " << std::hex << got << ", model " << want;
    }
    EXPECT_EQ(refused, 0u);
    EXPECT_EQ(wrong, 0u);
}

}  // namespace
}  // namespace bpf_alu_random_tests
