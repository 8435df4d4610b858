// The verifier's entry through bpf(): the capability flags and which
// loaders' programs the walk binds, the statistics of each log level, the
// log's true size written back only into a request long enough for it,
// and the count of processed instructions.
#include <gtest/gtest.h>

#include <orvek/bpf.h>
#include <orvek/bpf_jit.h>
#include <orvek/bpf_protos.h>
#include <orvek/err.h>
#include <orvek/capability_abi.h>
#include <orvek/errno.h>
#include <orvek/filter.h>
#include <orvek/skbuff.h>
#include <orvek/rcupdate.h>

#include "../bpf_support.h"
#include "../real_maps.h"
#include "lib/workqueue_boot.h"
#include "pass_env.h"

namespace entry_test {

// The generated programs, in this file's namespace.
#include "bpf_verifier_ctx.h"

namespace {

using namespace pass_test;

constexpr unsigned long INSNS = bpf_test::UBASE + 0x3000;

struct Entry : ::testing::Test {
    std::vector<long> fds;
    int saved_unpriv = sysctl_unprivileged_bpf_disabled;

    void SetUp() override { sysctl_unprivileged_bpf_disabled = 0; }
    long load(const std::vector<bpf_insn>& p, u32 log_level = 0, u32 size = sizeof(bpf_attr),
              u32 type = BPF_PROG_TYPE_SOCKET_FILTER)
    {
        bpf_test::put_bytes(INSNS, p.data(), p.size() * sizeof(bpf_insn));
        bpf_attr attr{};
        attr.prog_load.prog_type = type;
        attr.prog_load.insns = INSNS;
        attr.prog_load.insn_cnt = u32(p.size());
        attr.prog_load.log_level = log_level;
        attr.prog_load.log_buf = log_level ? bpf_test::UBASE + 0x2000 : 0;
        attr.prog_load.log_size = log_level ? 1024 : 0;
        attr.prog_load.log_true_size = 0xdeadbeef;
        int saved_jit = bpf_jit_enable;
        bpf_jit_enable = 0;
        verifier_log().clear();
        long fd = bpf_test::bpf(BPF_PROG_LOAD, attr, size);
        bpf_jit_enable = saved_jit;
        if (fd >= 0)
            fds.push_back(fd);
        return fd;
    }
    static u32 true_size_written()
    {
        bpf_attr back{};
        bpf_test::get_bytes(bpf_test::UBASE, &back, sizeof(back));
        return back.prog_load.log_true_size;
    }
    void TearDown() override
    {
        for (long fd : fds)
            host_syscall(6, unsigned(fd));  // close
        for (int i = 0; i < 2; i++) {
            rcu_barrier();
            wq_boot::run_queued_work();
        }
        sysctl_unprivileged_bpf_disabled = saved_unpriv;
    }
};

TEST_F(Entry, WhoseProgramsTheWalkBinds)
{
    const std::vector<bpf_insn> ret0 = {mov64(0, 0), exit_insn()};
    const std::vector<bpf_insn> ret_ptr = {mov64_reg(0, 10), exit_insn()};
    struct row {
        const char* name;
        std::initializer_list<int> caps;
        const std::vector<bpf_insn>& prog;
        long result;  // 0: loads
    } rows[] = {
        {"no capability, a valid program", {}, ret0, 0},
        {"no capability, a pointer returned", {}, ret_ptr, -EACCES},
        {"CAP_BPF without CAP_PERFMON, a valid program", {CAP_BPF}, ret0, 0},
        {"CAP_BPF and CAP_PERFMON, a pointer returned", {CAP_BPF, CAP_PERFMON}, ret_ptr, 0},
    };
    for (const auto& w : rows) {
        long fd;
        {
            bpf_test::with_caps caps(w.caps);
            fd = load(w.prog);
        }
        if (w.result == 0)
            EXPECT_GE(fd, 0) << w.name;
        else
            EXPECT_EQ(fd, w.result) << w.name;
    }
}

TEST_F(Entry, HelperCallsReachTheirHelpers)
{
    // A socket filter loaded without capabilities stores its processor
    // number plus 41 in an array map, looks it up and returns it; run in
    // the interpreter it gives 41, and each call of the loaded program
    // aims at the helper the socket filters' own set offers for it (the
    // processor number there is the raw one).
    long map_fd = bpf_test::bpf(BPF_MAP_CREATE, bpf_test::map_attr(BPF_MAP_TYPE_ARRAY, 4, 8, 1));
    ASSERT_GE(map_fd, 0);
    fds.push_back(map_fd);
    std::vector<bpf_insn> p = {
        call_helper(BPF_FUNC_get_smp_processor_id),
        insn(BPF_ALU64 | BPF_ADD | BPF_K, 0, 0, 0, 41),
        insn(BPF_STX | BPF_MEM | BPF_DW, 10, 0, -16),
        insn(BPF_ST | BPF_MEM | BPF_W, 10, 0, -4, 0),
    };
    ld_imm64(p, 1, BPF_PSEUDO_MAP_FD, int(map_fd));
    p.insert(p.end(), {mov64_reg(2, 10), insn(BPF_ALU64 | BPF_ADD | BPF_K, 2, 0, 0, -4), mov64_reg(3, 10),
                       insn(BPF_ALU64 | BPF_ADD | BPF_K, 3, 0, 0, -16), mov64(4, 0),
                       call_helper(BPF_FUNC_map_update_elem)});
    ld_imm64(p, 1, BPF_PSEUDO_MAP_FD, int(map_fd));
    p.insert(p.end(), {mov64_reg(2, 10), insn(BPF_ALU64 | BPF_ADD | BPF_K, 2, 0, 0, -4),
                       call_helper(BPF_FUNC_map_lookup_elem), jeq(0, 0, 2), insn(BPF_LDX | BPF_MEM | BPF_DW, 0, 0, 0),
                       exit_insn(), mov64(0, 7), exit_insn()});
    long fd;
    {
        bpf_test::with_caps caps({});
        fd = load(p, BPF_LOG_LEVEL1);
    }
    ASSERT_GE(fd, 0) << verifier_log();

    bpf_prog* prog = bpf_prog_get(u32(fd));
    ASSERT_FALSE(IS_ERR(prog));
    // The unprivileged loader's two stack spills each get a speculation
    // barrier behind them; nothing else is added.
    ASSERT_EQ(prog->len, p.size() + 2);
    EXPECT_EQ(prog->insnsi[3].code, BPF_ST | BPF_NOSPEC);
    EXPECT_EQ(prog->insnsi[5].code, BPF_ST | BPF_NOSPEC);
    const orvek::uintptr_t base = reinterpret_cast<orvek::uintptr_t>(&__bpf_call_base);
    auto aims_at = [&](u32 i, const bpf_func_proto& proto) {
        EXPECT_EQ(prog->insnsi[i].code, BPF_JMP | BPF_CALL) << i;
        EXPECT_EQ(base + orvek::uintptr_t(prog->insnsi[i].imm), reinterpret_cast<orvek::uintptr_t>(proto.func)) << i;
    };
    aims_at(0, bpf_get_raw_smp_processor_id_proto);
    aims_at(13, bpf_map_update_elem_proto);
    aims_at(18, bpf_map_lookup_elem_proto);
    u64 ctx[8] = {};
    EXPECT_EQ(bpf_prog_run(prog, ctx), 41u + u32(bpf_get_raw_smp_processor_id_proto.func(0, 0, 0, 0, 0)));
    bpf_prog_put(prog);
}

TEST_F(Entry, AWalkRefusalStandsForAPrivilegedLoader)
{
    // With CAP_BPF the read of unset stack is refused all the same: no
    // loader gets a program the walk did not accept, in a type whose
    // context accesses are rewritten (which needs the walk's records) as in
    // any other. CAP_PERFMON is what allows reading unset stack.
    const std::vector<bpf_insn> p = {call_helper(BPF_FUNC_get_smp_processor_id),
                                     insn(BPF_LDX | BPF_MEM | BPF_DW, 1, 10, -8),
                                     insn(BPF_ALU64 | BPF_ADD | BPF_K, 0, 0, 0, 41), exit_insn()};
    {
        bpf_test::with_caps caps({CAP_BPF});
        long fd = load(p, BPF_LOG_LEVEL1);
        EXPECT_EQ(fd, -EACCES) << verifier_log();
        EXPECT_NE(verifier_log().find("invalid read from stack"), std::string::npos) << verifier_log();
    }
    long fd;
    {
        bpf_test::with_caps caps({CAP_BPF, CAP_PERFMON});
        fd = load(p, BPF_LOG_LEVEL1);
    }
    ASSERT_GE(fd, 0) << verifier_log();
    bpf_prog* prog = bpf_prog_get(u32(fd));
    ASSERT_FALSE(IS_ERR(prog));
    u64 ctx[8] = {};
    EXPECT_EQ(bpf_prog_run(prog, ctx), 41u + u32(bpf_get_raw_smp_processor_id_proto.func(0, 0, 0, 0, 0)));
    bpf_prog_put(prog);
}

TEST_F(Entry, ContextReadsAreRewrittenAfterTheWalk)
{
    // r0 = the byte at 11 (in mark) | the half-word at 16 (protocol) << 8 |
    // the byte at 4 (pkt_type) << 24, read through a copy of the context
    // pointer: the walk records each field size, the rewriting reads the
    // packet buffer's fields and cuts the bytes out in the machine's order.
    const std::vector<bpf_insn> p = {
        mov64_reg(6, 1),
        insn(BPF_LDX | BPF_MEM | BPF_B, 0, 6, 11),
        insn(BPF_LDX | BPF_MEM | BPF_H, 2, 1, 16),
        insn(BPF_ALU64 | BPF_LSH | BPF_K, 2, 0, 0, 8),
        insn(BPF_ALU64 | BPF_OR | BPF_X, 0, 2),
        insn(BPF_LDX | BPF_MEM | BPF_B, 3, 6, 4),
        insn(BPF_ALU64 | BPF_LSH | BPF_K, 3, 0, 0, 24),
        insn(BPF_ALU64 | BPF_OR | BPF_X, 0, 3),
        exit_insn()};
    long fd;
    {
        bpf_test::with_caps caps({CAP_BPF});
        fd = load(p, BPF_LOG_LEVEL1);
    }
    ASSERT_GE(fd, 0) << verifier_log();
    bpf_prog* prog = bpf_prog_get(u32(fd));
    ASSERT_FALSE(IS_ERR(prog));
    EXPECT_GT(prog->len, p.size());

    sk_buff* skb = alloc_skb(128, GFP_KERNEL);
    ASSERT_NE(skb, nullptr);
    skb_put(skb, 0x5a);
    skb->protocol = be16(cpu_to_be16(0x0806));
    skb->pkt_type = 3;
    skb->mark = 0x11223344;
    // The program-visible words, read as bytes in the machine's order.
    u32 words[2] = {skb->mark, skb->pkt_type};
    u32 proto_word = u16(skb->protocol);
    u8 mark_byte3 = reinterpret_cast<const u8*>(&words[0])[3];
    // A 2-byte read of protocol is as wide as the kernel field and a
    // 1-byte one of pkt_type as wide as its value: both read whole.
    u32 want = mark_byte3 | (proto_word << 8) | (words[1] << 24);
    EXPECT_EQ(bpf_prog_run(prog, skb), want);
    kfree_skb(skb);
    bpf_prog_put(prog);
}

TEST_F(Entry, AClangProgramReadsItsPacketContext)
{
    // The compiler's own narrow reads (a byte of mark, the second
    // half-word of priority, the last byte of vlan_tci) and whole words,
    // rewritten and run on a packet; the expected value reads the same
    // bytes of the program-visible record in the machine's order.
    const corpus::program& cp = corpus::programs[0];
    std::vector<bpf_insn> p(cp.len);
    std::memcpy(p.data(), cp.insns, cp.len * sizeof(bpf_insn));
    long fd;
    {
        bpf_test::with_caps caps({CAP_BPF});
        fd = load(p, BPF_LOG_LEVEL1);
    }
    ASSERT_GE(fd, 0) << verifier_log();
    bpf_prog* prog = bpf_prog_get(u32(fd));
    ASSERT_FALSE(IS_ERR(prog));

    sk_buff* skb = alloc_skb(128, GFP_KERNEL);
    ASSERT_NE(skb, nullptr);
    skb_put(skb, 77);
    skb->mark = 0xa1b2c3d4;
    skb->priority = 0x01020304;
    skb->vlan_tci = 0x0f5e;
    skb->queue_mapping = 6;
    u32 mark = skb->mark, priority = skb->priority, tci = skb->vlan_tci;
    u8 mark_b1;
    u16 prio_h1;
    u8 tci_b3;
    std::memcpy(&mark_b1, reinterpret_cast<const u8*>(&mark) + 1, 1);
    std::memcpy(&prio_h1, reinterpret_cast<const u8*>(&priority) + 2, 2);
    std::memcpy(&tci_b3, reinterpret_cast<const u8*>(&tci) + 3, 1);
    u32 want = mark_b1 | (u32(prio_h1) << 8);
    want ^= skb->len << 3;
    want ^= u32(tci_b3) << 24;
    want ^= u32(skb->queue_mapping) << 12;
    EXPECT_EQ(bpf_prog_run(prog, skb), want);
    kfree_skb(skb);
    bpf_prog_put(prog);
}

TEST_F(Entry, DivisionByARegisterIsGuarded)
{
    // r0 = 9 / r1 with r1 = 0 is 0; 64-bit modulo keeps the dividend; a
    // 32-bit modulo keeps the low half and clears the upper one.
    struct row {
        const char* name;
        bpf_insn op;
        u32 added;
        u32 zexts;  // 32-bit results, extended when the JIT asks for it
        u64 result;
    } rows[] = {
        {"64-bit division", insn(BPF_ALU64 | BPF_DIV | BPF_X, 0, 1), 3, 1, 0},
        {"32-bit division", insn(BPF_ALU | BPF_DIV | BPF_X, 0, 1), 3, 2, 0},
        {"64-bit modulo", insn(BPF_ALU64 | BPF_MOD | BPF_X, 0, 1), 1, 0, 9},
        {"32-bit modulo", insn(BPF_ALU | BPF_MOD | BPF_X, 0, 1), 3, 2, 9},
    };
    for (const auto& r : rows) {
        const std::vector<bpf_insn> p = {mov64(0, 9), mov64(1, 0), r.op, exit_insn()};
        long fd;
        {
            bpf_test::with_caps caps({});
            fd = load(p, BPF_LOG_LEVEL1);
        }
        ASSERT_GE(fd, 0) << r.name << "\n" << verifier_log();
        bpf_prog* prog = bpf_prog_get(u32(fd));
        ASSERT_FALSE(IS_ERR(prog));
        EXPECT_EQ(prog->len, p.size() + r.added + (bpf_jit_needs_zext() ? r.zexts : 0)) << r.name;
        u64 ctx[8] = {};
        EXPECT_EQ(bpf_prog_run(prog, ctx), r.result) << r.name;
        bpf_prog_put(prog);
    }
}

TEST_F(Entry, StatisticsByLogLevel)
{
    const std::vector<bpf_insn> p = {mov64(0, 0), exit_insn()};
    ASSERT_GE(load(p, 0), 0);
    EXPECT_EQ(verifier_log(), "") << "level 0 writes nothing";

    ASSERT_GE(load(p, BPF_LOG_STATS), 0);
    const std::string& log = verifier_log();
    ASSERT_EQ(log.rfind("verification time ", 0), 0u) << log;
    size_t nl = log.find(" usec\n");
    ASSERT_NE(nl, std::string::npos) << log;
    EXPECT_EQ(log.substr(nl + 6),
              "stack depth 0\n"
              "processed 2 insns (limit 1000000) max_states_per_insn 0 total_states 0 peak_states 0 mark_read 0\n");

    // Level 1 has the processed line but no time or depths.
    ASSERT_GE(load(p, BPF_LOG_LEVEL1), 0);
    EXPECT_NE(verifier_log().find("processed 2 insns (limit 1000000)"), std::string::npos) << verifier_log();
    EXPECT_EQ(verifier_log().find("verification time"), std::string::npos);
}

TEST_F(Entry, TrueLogSizeNeedsTheWholeRequest)
{
    const std::vector<bpf_insn> p = {mov64(0, 0), exit_insn()};
    ASSERT_GE(load(p, 1, 144), 0);
    EXPECT_NE(true_size_written(), 0xdeadbeefu) << "written back at byte 140";
    ASSERT_GE(load(p, 1, 140), 0);
    EXPECT_EQ(true_size_written(), 0xdeadbeefu) << "a 140-byte request has no room for it";
}

TEST_F(Entry, DeadCodeByLoader)
{
    // R0 is known 0, so the branch is always taken: instruction 2 is never
    // reached on a real path; instruction 3 jumps to the next one.
    const std::vector<bpf_insn> p = {mov64(0, 0), jeq(0, 0, 1), mov64(0, 1), ja(0), exit_insn()};
    struct row {
        const char* name;
        std::initializer_list<int> caps;
        std::vector<bpf_insn> xlated;
    } rows[] = {
        // Privileged: the branch is hard-wired, then it, the dead code and
        // the no-op jumps go.
        {"privileged", {CAP_BPF, CAP_PERFMON}, {mov64(0, 0), exit_insn()}},
        // Unprivileged: the length stays, the dead code jumps to itself.
        {"unprivileged", {}, {mov64(0, 0), jeq(0, 0, 1), ja(-1), ja(0), exit_insn()}},
    };
    for (const auto& w : rows) {
        long fd;
        {
            bpf_test::with_caps caps(w.caps);
            fd = load(p);
        }
        ASSERT_GE(fd, 0) << w.name;
        bpf_prog* prog = bpf_prog_get(u32(fd));
        ASSERT_FALSE(IS_ERR(prog)) << w.name;
        ASSERT_EQ(prog->len, w.xlated.size()) << w.name;
        for (u32 i = 0; i < prog->len; i++) {
            const bpf_insn& got = prog->insnsi[i];
            const bpf_insn& want = w.xlated[i];
            EXPECT_TRUE(got.code == want.code && got.dst_reg == want.dst_reg && got.src_reg == want.src_reg &&
                        got.off == want.off && got.imm == want.imm)
                << w.name << " instruction " << i << ": code " << int(got.code) << " off " << got.off;
        }
        bpf_prog_put(prog);
    }
}

TEST_F(Entry, SignalEndsTheCheck)
{
    // A long loop; a pending signal stops it with -EAGAIN whoever loads.
    std::vector<bpf_insn> p = {mov64(1, 0), insn(BPF_ALU64 | BPF_ADD | BPF_K, 1, 0, 0, 1),
                               insn(BPF_JMP | BPF_JLT | BPF_K, 1, 0, -2, 100000), mov64(0, 0), exit_insn()};
    current->ti.flags |= TIF_SIGPENDING;
    long fd = load(p);
    current->ti.flags &= ~TIF_SIGPENDING;
    EXPECT_EQ(fd, -EAGAIN);
}

}  // namespace
}  // namespace entry_test
