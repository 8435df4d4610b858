// Programs of the socket-helper tests loaded through the bpf() system call
// (the real verifier) and run on the interpreter.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/bpf.h>
#include <orvek/bpf_jit.h>
#include <orvek/err.h>
#include <orvek/fdtable.h>
#include <orvek/arch/pgtable.h>
#include <orvek/host/platform.h>
#include <orvek/sched.h>
#include <orvek/uaccess.h>

#include "sock_progs_corpus.h"

namespace socktests {

using namespace orvek;

// The bpf() system call's number.
inline constexpr unsigned long NR_BPF = 361;

// Instruction builders for the tests' hand-written programs.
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
inline bpf_insn mov64(u8 dst, int imm) { return insn(BPF_ALU64 | BPF_MOV | BPF_K, dst, 0, 0, imm); }
inline bpf_insn mov64_reg(u8 dst, u8 src) { return insn(BPF_ALU64 | BPF_MOV | BPF_X, dst, src); }
inline bpf_insn add64(u8 dst, int imm) { return insn(BPF_ALU64 | BPF_ADD | BPF_K, dst, 0, 0, imm); }
inline bpf_insn call_insn(int id) { return insn(BPF_JMP | BPF_CALL, 0, 0, 0, id); }
inline bpf_insn jeq(u8 dst, int imm, short off) { return insn(BPF_JMP | BPF_JEQ | BPF_K, dst, 0, off, imm); }
inline bpf_insn exit_insn() { return insn(BPF_JMP | BPF_EXIT); }

inline std::vector<bpf_insn> insns_of(const char* name)
{
    for (const corpus::program& p : corpus::programs) {
        if (std::strcmp(p.name, name) == 0) {
            std::vector<bpf_insn> v(p.len);
            std::memcpy(v.data(), p.insns, p.len * sizeof(bpf_insn));
            return v;
        }
    }
    ADD_FAILURE() << "no program " << name;
    return {};
}

// User pages of PID 1 for the system call's record and instructions,
// mapped at the first load.
constexpr unsigned long UBASE = 0x10000000;
constexpr unsigned long UPAGES = 8;
inline bool user_pages()
{
    static bool mapped = false;
    if (mapped)
        return true;
    unsigned long pgdir = host_pgdir_alloc();
    constexpr pte_t USER_RW = _PAGE_USER | _PAGE_RW | _PAGE_DIRTY | _PAGE_ACCESSED;
    if (host_user_map(pgdir, UBASE, UPAGES * 4096, USER_RW))
        return false;
    current->thread.page_dir = pgdir;
    mapped = true;
    return true;
}

// A program loaded by bpf(BPF_PROG_LOAD), or the load's error.
struct loaded {
    bpf_prog* prog = nullptr;
    int fd = -1;
    int err = 0;
    std::string log;  // the verifier's, for a failure's message

    loaded(u32 type, const std::vector<bpf_insn>& insns, u32 expected_attach_type = 0)
    {
        constexpr unsigned long INSNS = UBASE + 4 * 4096;
        if (!user_pages()) {
            err = -ENOMEM;
            return;
        }
        bpf_attr a;
        std::memset(&a, 0, sizeof(a));
        a.prog_load.prog_type = type;
        a.prog_load.insn_cnt = u32(insns.size());
        a.prog_load.insns = INSNS;
        a.prog_load.expected_attach_type = expected_attach_type;
        constexpr unsigned long LOG = UBASE + 4096;
        constexpr u32 LOG_SIZE = 3 * 4096;
        a.prog_load.log_level = 1;
        a.prog_load.log_buf = LOG;
        a.prog_load.log_size = LOG_SIZE;
        size_t bytes = insns.size() * sizeof(bpf_insn);
        if (bytes > (UPAGES - 4) * 4096 ||
            copy_to_user(reinterpret_cast<void __user*>(INSNS), insns.data(), bytes) ||
            copy_to_user(reinterpret_cast<void __user*>(UBASE), &a, sizeof(a))) {
            err = -EFAULT;
            return;
        }
        int saved_jit = bpf_jit_enable;
        bpf_jit_enable = 0;
        long r = host_syscall(NR_BPF, BPF_PROG_LOAD, UBASE, sizeof(a), 0, 0);
        bpf_jit_enable = saved_jit;
        static char text[LOG_SIZE + 1];
        if (!copy_from_user(text, reinterpret_cast<const void __user*>(LOG), LOG_SIZE)) {
            text[LOG_SIZE] = 0;
            log = text;
        }
        if (r < 0) {
            err = int(r);
            return;
        }
        fd = int(r);
        prog = bpf_prog_get(u32(fd));
        if (IS_ERR(prog)) {
            err = int(PTR_ERR(prog));
            prog = nullptr;
        }
    }
    ~loaded()
    {
        if (prog)
            bpf_prog_put(prog);
        if (fd >= 0)
            close_fd(unsigned(fd));
    }
    u32 run(const void* ctx) const
    {
        local_bh_disable();
        rcu_read_lock();
        u32 r = bpf_prog_run(prog, ctx);
        rcu_read_unlock();
        local_bh_enable();
        return r;
    }
};

}  // namespace socktests
