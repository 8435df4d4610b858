// Whole programs of each network program type: the clang programs of
// progs/net_types.c pass the walk as their type and load through bpf(),
// while the same instructions as another type, whose context differs, are
// refused by the walk; and an unprivileged loader, whose socket filter is
// judged by the walk alone, loads a good filter and is refused one that
// writes a field a filter may not.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <orvek/bpf.h>
#include <orvek/bpf_jit.h>
#include <orvek/capability.h>
#include <orvek/errno.h>
#include <orvek/fdtable.h>
#include <orvek/host/platform.h>
#include <orvek/uaccess.h>

#include "net_types_corpus.h"
#include "walk_env.h"

namespace {

using namespace walk_test;

constexpr unsigned long NR_BPF = 361;

std::vector<bpf_insn> insns_of(const char* name)
{
    for (const corpus::program& p : corpus::programs) {
        if (std::strcmp(p.name, name) == 0) {
            std::vector<bpf_insn> v(p.len);
            std::memcpy(v.data(), p.insns, p.len * sizeof(bpf_insn));
            return v;
        }
    }
    ADD_FAILURE() << "no program " << name;
    return {mov64(0, 0), exit_insn()};
}

// bpf(BPF_PROG_LOAD) through the system call, with the record and the
// instructions in user memory: the descriptor or an error.
long load(u32 type, const std::vector<bpf_insn>& insns, u32 expected_attach_type = 0)
{
    constexpr unsigned long INSNS = UBASE + 4096;
    bpf_attr a;
    std::memset(&a, 0, sizeof(a));
    a.prog_load.prog_type = type;
    a.prog_load.insn_cnt = u32(insns.size());
    a.prog_load.insns = INSNS;
    a.prog_load.expected_attach_type = expected_attach_type;
    size_t bytes = insns.size() * sizeof(bpf_insn);
    if (bytes > (UPAGES - 1) * 4096 ||
        copy_to_user(reinterpret_cast<void __user*>(INSNS), insns.data(), bytes) ||
        copy_to_user(reinterpret_cast<void __user*>(UBASE), &a, sizeof(a)))
        return -EFAULT;
    return host_syscall(NR_BPF, BPF_PROG_LOAD, UBASE, sizeof(a), 0, 0);
}

// The programs run on the interpreter: no JIT is asked for.
struct WholePrograms : ::testing::Test {
    int saved_jit = bpf_jit_enable;
    void SetUp() override { bpf_jit_enable = 0; }
    void TearDown() override { bpf_jit_enable = saved_jit; }
};

struct typed_prog {
    const char* name;
    u32 type;
    u32 expected_attach_type;
};

const typed_prog typed_progs[] = {
    {"filter_len", BPF_PROG_TYPE_SOCKET_FILTER, 0},
    {"tc_mark", BPF_PROG_TYPE_SCHED_CLS, 0},
    {"tc_mark", BPF_PROG_TYPE_SCHED_ACT, 0},
    {"xdp_first_byte", BPF_PROG_TYPE_XDP, 0},
    {"lwt_mark", BPF_PROG_TYPE_LWT_IN, 0},
    {"lwt_mark", BPF_PROG_TYPE_LWT_OUT, 0},
    {"lwt_mark", BPF_PROG_TYPE_LWT_XMIT, 0},
    {"lwt_mark", BPF_PROG_TYPE_LWT_SEG6LOCAL, 0},
    {"ops_reply", BPF_PROG_TYPE_SOCK_OPS, 0},
    {"skb_verdict", BPF_PROG_TYPE_SK_SKB, 0},
    {"msg_verdict", BPF_PROG_TYPE_SK_MSG, 0},
    {"reuseport_hash", BPF_PROG_TYPE_SK_REUSEPORT, BPF_SK_REUSEPORT_SELECT},
    {"dissect", BPF_PROG_TYPE_FLOW_DISSECTOR, 0},
    {"lookup_port", BPF_PROG_TYPE_SK_LOOKUP, BPF_SK_LOOKUP},
};

TEST_F(WholePrograms, EachTypesProgramPassesTheWalkAndLoadsAsThatType)
{
    for (const typed_prog& t : typed_progs) {
        SCOPED_TRACE(std::string(t.name) + " as type " + std::to_string(t.type));
        std::vector<bpf_insn> insns = insns_of(t.name);
        walk_env w(t.type, insns, t.expected_attach_type);
        EXPECT_EQ(w.run(), 0);

        long fd = load(t.type, insns, t.expected_attach_type);
        ASSERT_GE(fd, 0);
        bpf_prog* prog = bpf_prog_get(u32(fd));
        ASSERT_FALSE(IS_ERR(prog));
        EXPECT_EQ(prog->type, t.type);
        bpf_prog_put(prog);
        EXPECT_EQ(close_fd(unsigned(fd)), 0);
    }
}

TEST_F(WholePrograms, TheWalkRefusesAProgramAsATypeWhoseContextDiffers)
{
    const typed_prog wrong[] = {
        {"tc_mark", BPF_PROG_TYPE_SOCKET_FILTER, 0},  // packet bounds, mark and class id
        {"tc_mark", BPF_PROG_TYPE_LWT_XMIT, 0},       // the class id and the time stamp
        {"tc_mark", BPF_PROG_TYPE_SK_SKB, 0},         // mark
        {"skb_verdict", BPF_PROG_TYPE_SCHED_CLS, 0},  // the socket's fields
        {"lwt_mark", BPF_PROG_TYPE_SK_SKB, 0},        // mark and cb writes
        {"filter_len", BPF_PROG_TYPE_FLOW_DISSECTOR, 0},
        {"xdp_first_byte", BPF_PROG_TYPE_SK_LOOKUP, BPF_SK_LOOKUP},
    };
    for (const typed_prog& t : wrong) {
        walk_env w(t.type, insns_of(t.name), t.expected_attach_type);
        EXPECT_EQ(w.run(), -EACCES) << t.name << " as type " << t.type;
    }
}

TEST_F(WholePrograms, AnUnprivilegedSocketFilterIsJudgedByItsContextRules)
{
    int saved = sysctl_unprivileged_bpf_disabled;
    sysctl_unprivileged_bpf_disabled = 0;
    {
        with_caps none({});
        long fd = load(BPF_PROG_TYPE_SOCKET_FILTER, insns_of("filter_len"));
        EXPECT_GE(fd, 0);
        if (fd >= 0) {
            EXPECT_EQ(close_fd(unsigned(fd)), 0);
        }
        // A 2-byte store into the third word of cb is the filter's own.
        EXPECT_GE(fd = load(BPF_PROG_TYPE_SOCKET_FILTER,
                            {mov64(2, 7), stx(1, 2, 56, 2), mov64(0, 0), exit_insn()}),
                  0);
        if (fd >= 0) {
            EXPECT_EQ(close_fd(unsigned(fd)), 0);
        }
        // mark is not.
        EXPECT_EQ(load(BPF_PROG_TYPE_SOCKET_FILTER, {mov64(2, 7), stx(1, 2, 8, 4), mov64(0, 0), exit_insn()}),
                  -EACCES);
        // Nor are other types open to it.
        EXPECT_EQ(load(BPF_PROG_TYPE_SCHED_CLS, {mov64(0, 0), exit_insn()}), -EPERM);
    }
    sysctl_unprivileged_bpf_disabled = saved;
}

}  // namespace

namespace {

using namespace walk_test;

// r6 = ctx; r0 = the byte at 12 of the packet (legacy load); exit.
const std::vector<bpf_insn> ld_abs_prog = {insn(BPF_ALU64 | BPF_MOV | BPF_X, 6, 1),
                                           insn(BPF_LD | BPF_ABS | BPF_B, 0, 0, 0, 12), exit_insn()};

TEST_F(WholePrograms, LegacyPacketLoadsAreExpandedForFiltersAndTrafficControl)
{
    for (u32 type : {1u, 3u, 4u}) {
        walk_env w(type, ld_abs_prog);
        EXPECT_EQ(w.run(), 0) << type;
        long fd = load(type, ld_abs_prog);
        EXPECT_GE(fd, 0) << type;
        if (fd >= 0) {
            bpf_prog* prog = bpf_prog_get(u32(fd));
            ASSERT_FALSE(IS_ERR(prog));
            EXPECT_GT(prog->len, ld_abs_prog.size()) << "the load became its packet-load sequence";
            bpf_prog_put(prog);
            EXPECT_EQ(close_fd(unsigned(fd)), 0);
        }
    }
    for (u32 type : {6u, 10u, 14u}) {
        walk_env w(type, ld_abs_prog);
        EXPECT_EQ(w.run(), -EINVAL) << type;
    }
}

}  // namespace
