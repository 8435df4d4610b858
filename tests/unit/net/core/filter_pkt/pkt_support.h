// What the packet helpers' tests share: instruction builders, programs
// loaded through the system call (the verifier, its rewriting and the
// interpreter all run), calls of a helper through the prototype a type's
// helper set answers, and packet buffers of a chosen shape.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/bpf.h>
#include <orvek/bpf_jit.h>
#include <orvek/errno.h>
#include <orvek/filter.h>
#include <orvek/host/platform.h>
#include <orvek/uaccess.h>

namespace pkt_test {

using namespace orvek;

constexpr unsigned long UBASE = 0x10000000;  // mapped user pages
constexpr unsigned long UPAGES = 8;

constexpr unsigned long NR_BPF = 361;
constexpr unsigned long NR_CLOSE = 6;

inline bpf_insn insn(u8 code, u8 dst = 0, u8 src = 0, short off = 0, int imm = 0)
{
    bpf_insn i{};
    i.code = code;
    i.dst_reg = dst & 0xf;
    i.src_reg = src & 0xf;
    i.off = off;
    i.imm = imm;
    return i;
}
inline bpf_insn exit_insn() { return insn(BPF_JMP | BPF_EXIT); }
inline bpf_insn mov64(u8 dst, int imm) { return insn(BPF_ALU64 | BPF_MOV | BPF_K, dst, 0, 0, imm); }
inline bpf_insn mov64_reg(u8 dst, u8 src) { return insn(BPF_ALU64 | BPF_MOV | BPF_X, dst, src); }
inline bpf_insn add64(u8 dst, int imm) { return insn(BPF_ALU64 | BPF_ADD | BPF_K, dst, 0, 0, imm); }
inline bpf_insn call_helper(int id) { return insn(BPF_JMP | BPF_CALL, 0, 0, 0, id); }
inline bpf_insn ldxw(u8 dst, u8 src, short off) { return insn(BPF_LDX | BPF_MEM | BPF_W, dst, src, off); }
inline bpf_insn stw(u8 dst, short off, int imm) { return insn(BPF_ST | BPF_MEM | BPF_W, dst, 0, off, imm); }

// bpf(BPF_PROG_LOAD) with the record and the instructions in user memory,
// and the loaded program taken by its descriptor: null when refused
// (the error in *err).
inline bpf_prog* load_prog(u32 type, const std::vector<bpf_insn>& insns, long* err = nullptr)
{
    constexpr unsigned long INSNS = UBASE + 4096;
    bpf_attr a;
    std::memset(&a, 0, sizeof(a));
    a.prog_load.prog_type = type;
    a.prog_load.insn_cnt = u32(insns.size());
    a.prog_load.insns = INSNS;
    // The verifier's log, shown when the program is refused.
    constexpr unsigned long LOG = UBASE + 4 * 4096;
    constexpr u32 LOG_SIZE = 4 * 4096;
    a.prog_load.log_level = 1;
    a.prog_load.log_size = LOG_SIZE;
    a.prog_load.log_buf = LOG;
    size_t bytes = insns.size() * sizeof(bpf_insn);
    long fd = -EFAULT;
    if (bytes <= 3 * 4096 &&
        !copy_to_user(reinterpret_cast<void __user*>(INSNS), insns.data(), bytes) &&
        !copy_to_user(reinterpret_cast<void __user*>(UBASE), &a, sizeof(a)))
        fd = host_syscall(NR_BPF, BPF_PROG_LOAD, UBASE, sizeof(a), 0, 0);
    if (err)
        *err = fd < 0 ? fd : 0;
    if (fd < 0) {
        std::string log(LOG_SIZE, '\0');
        if (!copy_from_user(log.data(), reinterpret_cast<const void __user*>(LOG), LOG_SIZE))
            ADD_FAILURE() << "refused (" << fd << "):\n" << log.c_str();
        return nullptr;
    }
    bpf_prog* prog = bpf_prog_get(u32(fd));
    host_syscall(NR_CLOSE, static_cast<unsigned long>(fd));
    return IS_ERR(prog) ? nullptr : prog;
}

// A helper's body as the type's helper set hands it out.
inline bpf_helper_fn helper(u32 type, u32 id)
{
    const bpf_func_proto* p = bpf_prog_type_verifier_ops(type)->get_func_proto(id, nullptr);
    EXPECT_NE(p, nullptr) << "type " << type << " helper " << id;
    return p ? p->func : nullptr;
}

// The program type of traffic-control classifiers.
inline constexpr u32 TC = BPF_PROG_TYPE_SCHED_CLS;

// The ones'-complement sum of bytes taken as big-endian 16-bit words, and
// its fold to 16 bits, computed directly over the bytes.
inline u32 ref_sum(const unsigned char* p, size_t n, u32 sum = 0)
{
    for (size_t i = 0; i < n; i++)
        sum += i & 1 ? p[i] : u32(p[i]) << 8;
    return sum;
}
inline u16 ref_fold(u32 sum)
{
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return u16(sum);
}

inline u64 ptr_arg(const void* p) { return u64(reinterpret_cast<unsigned long>(p)); }

inline s64 call(u32 type, u32 id, u64 a = 0, u64 b = 0, u64 c = 0, u64 d = 0, u64 e = 0)
{
    bpf_helper_fn f = helper(type, id);
    return f ? s64(f(a, b, c, d, e)) : -9999;
}

}  // namespace pkt_test
