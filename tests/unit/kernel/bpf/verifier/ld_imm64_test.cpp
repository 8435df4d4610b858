// The resolution pass of 64-bit immediate loads on programs without
// descriptors (the refusals and their messages), the map compatibility
// rules, and the conversion to plain loads. Map descriptors and the
// descriptor array are tested through bpf() (kernel/bpf/ld_imm64_test.cpp).
#include <gtest/gtest.h>

#include <orvek/bpf.h>
#include <orvek/errno.h>

#include "pass_env.h"
#include "verifier_internal.h"

namespace ld_imm64_test {

namespace {

using namespace pass_test;

std::vector<bpf_insn> with_ld(u8 kind, int lo, int hi, bool trailing_exit = true)
{
    std::vector<bpf_insn> p;
    ld_imm64(p, 1, kind, lo, hi);
    if (trailing_exit)
        p.push_back(exit_insn());
    return p;
}

TEST(LdImm64, Refusals)
{
    auto second_slot = [](bpf_insn bad) {
        auto p = with_ld(0, 1, 2);
        p[1] = bad;
        return p;
    };
    struct row {
        const char* name;
        std::vector<bpf_insn> prog;
        int err;
        const char* log;
    } rows[] = {
        {"load as the last instruction", {mov64(0, 0), insn(BPF_LD | BPF_IMM | BPF_DW, 1)}, -EINVAL,
         "invalid bpf_ld_imm64 insn\n"},
        {"second slot with an opcode", second_slot(insn(BPF_ALU64 | BPF_MOV | BPF_K)), -EINVAL,
         "invalid bpf_ld_imm64 insn\n"},
        {"second slot with a register", second_slot(insn(0, 1)), -EINVAL, "invalid bpf_ld_imm64 insn\n"},
        {"second slot with a source", second_slot(insn(0, 0, 1)), -EINVAL, "invalid bpf_ld_imm64 insn\n"},
        {"second slot with an offset", second_slot(insn(0, 0, 0, 1)), -EINVAL, "invalid bpf_ld_imm64 insn\n"},
        {"map by descriptor with a second immediate", with_ld(BPF_PSEUDO_MAP_FD, 3, 1), -EINVAL,
         "unrecognized bpf_ld_imm64 insn\n"},
        {"map by index with a second immediate", with_ld(BPF_PSEUDO_MAP_IDX, 0, 1), -EINVAL,
         "unrecognized bpf_ld_imm64 insn\n"},
        {"kind 7", with_ld(7, 0, 0), -EINVAL, "unrecognized bpf_ld_imm64 insn\n"},
        {"kind 15", with_ld(15, 0, 0), -EINVAL, "unrecognized bpf_ld_imm64 insn\n"},
        {"map by index without an array", with_ld(BPF_PSEUDO_MAP_IDX, 0, 0), -EPROTO,
         "fd_idx without fd_array is invalid\n"},
        {"value by index without an array", with_ld(BPF_PSEUDO_MAP_IDX_VALUE, 0, 0), -EPROTO,
         "fd_idx without fd_array is invalid\n"},
        {"BTF id of the kernel's own BTF", with_ld(BPF_PSEUDO_BTF_ID, 5, 0), -EINVAL,
         "kernel is missing BTF, make sure CONFIG_DEBUG_INFO_BTF=y is specified in Kconfig.\n"},
        {"BTF id with a descriptor that is no BTF", with_ld(BPF_PSEUDO_BTF_ID, 5, 1000), -EINVAL,
         "invalid module BTF object FD specified.\n"},
        {"LDX of mode ABS", {insn(BPF_LDX | BPF_ABS | BPF_W, 0, 1), exit_insn()}, -EINVAL,
         "BPF_LDX uses reserved fields\n"},
        {"LDX with an immediate", {insn(BPF_LDX | BPF_MEM | BPF_W, 0, 1, 0, 1), exit_insn()}, -EINVAL,
         "BPF_LDX uses reserved fields\n"},
        {"unknown opcode", {insn(0xff), exit_insn()}, -EINVAL, "unknown opcode ff\n"},
        {"unknown jump opcode", {insn(BPF_JMP | 0xe0), exit_insn()}, -EINVAL, "unknown opcode e5\n"},
        {"unknown opcode after a load", [] {
             auto p = with_ld(0, 1, 2, false);
             p.push_back(insn(0x8f));
             return p;
         }(),
         -EINVAL, "unknown opcode 8f\n"},
    };
    for (const auto& w : rows) {
        pass_env t(w.prog);
        EXPECT_EQ(resolve_pseudo_ldimm64(&t.env), w.err) << w.name;
        EXPECT_EQ(verifier_log(), w.log) << w.name;
        EXPECT_EQ(t.env.used_map_cnt, 0u) << w.name;
    }
}

TEST(LdImm64, PlainAndFunctionLoads)
{
    std::vector<bpf_insn> p = with_ld(0, 1, 2, false);
    ld_imm64(p, 2, BPF_PSEUDO_FUNC, 1);
    p.push_back(exit_insn());
    p.push_back(insn(BPF_LDX | BPF_MEMSX | BPF_B, 0, 1));  // sign-extending loads are fine
    p.push_back(exit_insn());
    pass_env t(p);
    ASSERT_EQ(resolve_pseudo_ldimm64(&t.env), 0) << verifier_log();
    EXPECT_EQ(t.ia(2).ptr_type, PTR_TO_FUNC);
    EXPECT_EQ(t.ia(0).ptr_type, 0u);
    // The conversion keeps function references and their immediates.
    convert_pseudo_ld_imm64(&t.env);
    EXPECT_EQ(t.insns()[2].src_reg, BPF_PSEUDO_FUNC);
    EXPECT_EQ(t.insns()[0].imm, 1);
    EXPECT_EQ(t.insns()[1].imm, 2);
}

TEST(LdImm64, MapCompatibility)
{
    btf_record lock_rec{};
    lock_rec.cnt = 0;
    lock_rec.field_mask = BPF_SPIN_LOCK;
    struct row {
        const char* name;
        u32 prog_type;
        bool sleepable;
        u32 map_type;
        bool spin_lock;
        const char* log;
    } rows[] = {
        {"spin lock in a socket filter", BPF_PROG_TYPE_SOCKET_FILTER, false, BPF_MAP_TYPE_ARRAY, true,
         "socket filter progs cannot use bpf_spin_lock yet\n"},
        {"spin lock in a classifier", BPF_PROG_TYPE_SCHED_CLS, false, BPF_MAP_TYPE_ARRAY, true, ""},
        {"struct_ops map", BPF_PROG_TYPE_XDP, false, BPF_MAP_TYPE_STRUCT_OPS, false,
         "bpf_struct_ops map cannot be used in prog\n"},
        {"sleepable with a hash", BPF_PROG_TYPE_SYSCALL, true, BPF_MAP_TYPE_HASH, false, ""},
        {"sleepable with a ring buffer", BPF_PROG_TYPE_SYSCALL, true, BPF_MAP_TYPE_RINGBUF, false, ""},
        {"sleepable with a user ring buffer", BPF_PROG_TYPE_SYSCALL, true, BPF_MAP_TYPE_USER_RINGBUF, false, ""},
        {"sleepable with a hash of maps", BPF_PROG_TYPE_SYSCALL, true, BPF_MAP_TYPE_HASH_OF_MAPS, false, ""},
        {"sleepable with a program array", BPF_PROG_TYPE_SYSCALL, true, BPF_MAP_TYPE_PROG_ARRAY, false,
         "Sleepable programs can only use array, hash, ringbuf and local storage maps\n"},
        {"sleepable with an LPM trie", BPF_PROG_TYPE_SYSCALL, true, BPF_MAP_TYPE_LPM_TRIE, false,
         "Sleepable programs can only use array, hash, ringbuf and local storage maps\n"},
        {"not sleepable with a program array", BPF_PROG_TYPE_XDP, false, BPF_MAP_TYPE_PROG_ARRAY, false, ""},
    };
    for (const auto& w : rows) {
        pass_env t({exit_insn()});
        t.env.prog->type = w.prog_type;
        t.aux.sleepable = w.sleepable;
        bpf_map_ops ops{};
        bpf_map map{};
        map.ops = &ops;
        map.map_type = w.map_type;
        map.record = w.spin_lock ? &lock_rec : nullptr;
        EXPECT_EQ(check_map_prog_compatibility(&t.env, &map, t.env.prog), *w.log ? -EINVAL : 0) << w.name;
        EXPECT_EQ(verifier_log(), w.log) << w.name;
    }
}

// An extension program is checked as its target's type. Maps are resolved
// before the attach step records that type, so at load the target program
// names it; where a type is recorded, that one holds.
TEST(LdImm64, MapCompatibilityOfAnExtensionFollowsItsTarget)
{
    btf_record lock_rec{};
    lock_rec.field_mask = BPF_SPIN_LOCK;
    std::vector<unsigned char> tgt_mem(bpf_prog_size(1), 0);
    bpf_prog_aux tgt_aux{};
    auto* tgt = reinterpret_cast<bpf_prog*>(tgt_mem.data());
    tgt->aux = &tgt_aux;
    struct row {
        const char* name;
        u32 target_type;  // 0: no target program
        u32 saved_type;
        int err;
    } rows[] = {
        {"a socket filter target at load", BPF_PROG_TYPE_SOCKET_FILTER, 0, -EINVAL},
        {"a classifier target at load", BPF_PROG_TYPE_SCHED_CLS, 0, 0},
        {"a recorded socket filter", 0, BPF_PROG_TYPE_SOCKET_FILTER, -EINVAL},
        {"a recorded classifier", 0, BPF_PROG_TYPE_SCHED_CLS, 0},
        {"a socket filter target, recorded", BPF_PROG_TYPE_SOCKET_FILTER, BPF_PROG_TYPE_SOCKET_FILTER, -EINVAL},
        {"no target and nothing recorded", 0, 0, 0},
    };
    for (const auto& w : rows) {
        pass_env t({exit_insn()});
        t.env.prog->type = BPF_PROG_TYPE_EXT;
        tgt->type = w.target_type;
        t.aux.dst_prog = w.target_type ? tgt : nullptr;
        t.aux.saved_dst_prog_type = w.saved_type;
        bpf_map_ops ops{};
        bpf_map map{};
        map.ops = &ops;
        map.map_type = BPF_MAP_TYPE_ARRAY;
        map.record = &lock_rec;
        EXPECT_EQ(check_map_prog_compatibility(&t.env, &map, t.env.prog), w.err) << w.name;
        EXPECT_EQ(verifier_log(), w.err ? "socket filter progs cannot use bpf_spin_lock yet\n" : "") << w.name;
        t.aux.dst_prog = nullptr;
    }
}

}  // namespace
}  // namespace ld_imm64_test
