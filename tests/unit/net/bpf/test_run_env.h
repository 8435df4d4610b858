// What the test-run tests share: the mapped user pages and their layout, a
// test-run request with what it returns, run either through bpf() on a
// program descriptor or straight into a type's runner (for native
// programs, whose entry is a C++ function), and the loading of the clang
// programs.
#pragma once

#include <cstring>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/bpf.h>
#include <orvek/bpf_jit.h>
#include <orvek/bpf_test_run.h>
#include <orvek/errno.h>
#include <orvek/fdtable.h>
#include <orvek/host/platform.h>
#include <orvek/uaccess.h>

#include "test_run_corpus.h"

namespace test_run {

using namespace orvek;

constexpr unsigned long UBASE = 0x10000000;  // mapped user pages
constexpr unsigned long UPAGES = 12;
constexpr unsigned long UEND = UBASE + UPAGES * 4096;
// Where the request's parts go in them.
constexpr unsigned long U_ATTR = UBASE;
constexpr unsigned long U_DATA_IN = UBASE + 1 * 4096;   // 2 pages
constexpr unsigned long U_DATA_OUT = UBASE + 3 * 4096;  // 2 pages
constexpr unsigned long U_CTX_IN = UBASE + 5 * 4096;    // 2 pages
constexpr unsigned long U_CTX_OUT = UBASE + 7 * 4096;
constexpr unsigned long U_INSNS = UBASE + 8 * 4096;     // 4 pages
constexpr unsigned long U_UNMAPPED = UEND + 0x100000;
constexpr unsigned long NR_BPF = 361;

using bytes = std::vector<u8>;

inline void put_user_bytes(unsigned long at, const void* p, size_t n)
{
    ASSERT_EQ(copy_to_user(reinterpret_cast<void __user*>(at), p, n), 0u);
}
inline bytes get_user_bytes(unsigned long at, size_t n)
{
    bytes b(n);
    EXPECT_EQ(copy_from_user(b.data(), reinterpret_cast<const void __user*>(at), n), 0u);
    return b;
}

// One BPF_PROG_TEST_RUN request. The data and context go to their user
// pages; out sizes of 0 leave out the output buffer, unless the *_buf flag
// asks for it anyway.
struct request {
    bytes data_in;
    bool data_out = true;
    u32 data_size_out = 0;
    bytes ctx_in;
    bool ctx_out = false;
    u32 ctx_size_out = 0;
    u32 repeat = 0;
    u32 flags = 0;
    u32 cpu = 0;
    u32 batch_size = 0;
    u32 duration = 0;
    // Overrides: a data_in or ctx_in address other than the page's.
    unsigned long data_in_at = U_DATA_IN;
    unsigned long ctx_in_at = U_CTX_IN;
    u32 data_size_in_override = 0;  // non-zero: reported input size
};

struct result {
    long ret = 0;
    u32 retval = 0;
    u32 duration = 0;
    u32 data_size_out = 0;
    u32 ctx_size_out = 0;
    bytes data_out;  // data_size_out bytes (at most the buffer)
    bytes ctx_out;
    bytes ctx_in_after;  // the ctx_in buffer after the run
};

inline bpf_attr make_attr(const request& r, u32 prog_fd)
{
    bpf_attr a;
    std::memset(&a, 0, sizeof(a));
    auto& t = a.test;
    t.prog_fd = prog_fd;
    if (!r.data_in.empty() || r.data_size_in_override) {
        t.data_in = r.data_in_at;
        t.data_size_in = r.data_size_in_override ? r.data_size_in_override : u32(r.data_in.size());
    }
    if (r.data_out) {
        t.data_out = U_DATA_OUT;
        t.data_size_out = r.data_size_out;
    }
    if (!r.ctx_in.empty()) {
        t.ctx_in = r.ctx_in_at;
        t.ctx_size_in = u32(r.ctx_in.size());
    }
    if (r.ctx_out) {
        t.ctx_out = U_CTX_OUT;
        t.ctx_size_out = r.ctx_size_out;
    }
    t.repeat = r.repeat;
    t.flags = r.flags;
    t.cpu = r.cpu;
    t.batch_size = r.batch_size;
    t.duration = r.duration;
    return a;
}

inline void place(const request& r)
{
    if (!r.data_in.empty() && r.data_in_at == U_DATA_IN)
        put_user_bytes(U_DATA_IN, r.data_in.data(), r.data_in.size());
    if (!r.ctx_in.empty() && r.ctx_in_at == U_CTX_IN)
        put_user_bytes(U_CTX_IN, r.ctx_in.data(), r.ctx_in.size());
    bytes junk(8192, 0xee);
    put_user_bytes(U_DATA_OUT, junk.data(), junk.size());
    put_user_bytes(U_CTX_OUT, junk.data(), 4096);
}

inline result collect(const request& r, long ret)
{
    result res;
    res.ret = ret;
    bpf_attr a;
    bytes raw = get_user_bytes(U_ATTR, sizeof(a));
    std::memcpy(&a, raw.data(), sizeof(a));
    res.retval = a.test.retval;
    res.duration = a.test.duration;
    res.data_size_out = a.test.data_size_out;
    res.ctx_size_out = a.test.ctx_size_out;
    u32 n = res.data_size_out;
    if (r.data_size_out && n > r.data_size_out)
        n = r.data_size_out;
    if (n > 8192)
        n = 8192;
    if (r.data_out)
        res.data_out = get_user_bytes(U_DATA_OUT, n);
    if (r.ctx_out) {
        u32 c = res.ctx_size_out < r.ctx_size_out ? res.ctx_size_out : r.ctx_size_out;
        res.ctx_out = get_user_bytes(U_CTX_OUT, c > 4096 ? 4096 : c);
    }
    if (!r.ctx_in.empty() && r.ctx_in_at == U_CTX_IN)
        res.ctx_in_after = get_user_bytes(U_CTX_IN, r.ctx_in.size());
    return res;
}

// Through the system call on a program descriptor.
inline result run_fd(long fd, const request& r)
{
    place(r);
    bpf_attr a = make_attr(r, u32(fd));
    put_user_bytes(U_ATTR, &a, sizeof(a));
    long ret = host_syscall(NR_BPF, BPF_PROG_TEST_RUN, U_ATTR, sizeof(a), 0, 0);
    return collect(r, ret);
}

using runner_fn = int (*)(bpf_prog*, const union bpf_attr*, union bpf_attr*);

// Straight into a runner, as the system call would call it: the kernel
// copy of the record and the user record's address.
inline result run_direct(runner_fn fn, bpf_prog* prog, const request& r)
{
    place(r);
    bpf_attr a = make_attr(r, 0);
    put_user_bytes(U_ATTR, &a, sizeof(a));
    long ret = fn(prog, &a, reinterpret_cast<bpf_attr*>(U_ATTR));
    return collect(r, ret);
}

// A native program of a type whose body is a C++ callable; the callable
// lives as long as the program record.
struct native_prog {
    static inline std::function<u32(const void*)> body;
    bpf_prog* prog;
    static unsigned entry(const void* ctx, const bpf_insn*) { return body(ctx); }
    native_prog(u32 type, std::function<u32(const void*)> fn)
    {
        body = std::move(fn);
        prog = bpf_prog_alloc_native(type, entry);
    }
    ~native_prog()
    {
        bpf_prog_put(prog);
        body = nullptr;
    }
    native_prog(const native_prog&) = delete;
    native_prog& operator=(const native_prog&) = delete;
};

inline std::vector<bpf_insn> corpus_insns(const char* name)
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

// bpf(BPF_PROG_LOAD) of instructions: a descriptor or an error.
inline long load(u32 type, const std::vector<bpf_insn>& insns, u32 expected_attach_type = 0, u32 flags = 0)
{
    bpf_attr a;
    std::memset(&a, 0, sizeof(a));
    a.prog_load.prog_type = type;
    a.prog_load.insn_cnt = u32(insns.size());
    a.prog_load.insns = U_INSNS;
    a.prog_load.expected_attach_type = expected_attach_type;
    a.prog_load.prog_flags = flags;
    size_t n = insns.size() * sizeof(bpf_insn);
    if (n > 4 * 4096 || copy_to_user(reinterpret_cast<void __user*>(U_INSNS), insns.data(), n) ||
        copy_to_user(reinterpret_cast<void __user*>(U_ATTR), &a, sizeof(a)))
        return -EFAULT;
    return host_syscall(NR_BPF, BPF_PROG_LOAD, U_ATTR, sizeof(a), 0, 0);
}

inline long load_corpus(u32 type, const char* name, u32 expected_attach_type = 0)
{
    return load(type, corpus_insns(name), expected_attach_type);
}

// A descriptor closed at the end of the scope.
struct fd_guard {
    long fd;
    explicit fd_guard(long f) : fd(f) {}
    ~fd_guard()
    {
        if (fd >= 0)
            close_fd(unsigned(fd));
    }
};

inline bytes frame(const unsigned char* p, size_t n) { return bytes(p, p + n); }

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
inline bpf_insn exit_insn() { return insn(BPF_JMP | BPF_EXIT); }

}  // namespace test_run
