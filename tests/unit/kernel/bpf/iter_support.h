// Iterator links for tests: no iterator program can be loaded in this
// build, so a test makes a program record with a native body that names its
// target as a loaded one would ("bpf_iter_" + target, an attach type id),
// creates a real iterator link on it and reads "bpf_iter" files opened on
// that link.
#pragma once

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include <orvek/bpf.h>
#include <orvek/bpf_abi.h>
#include <orvek/bpf_jit.h>
#include <orvek/err.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/host/platform.h>

namespace iter_test {

constexpr orvek::u32 BPF_PROG_TYPE_TRACING = 26;

// The attach type id a target is named by: one per target name, as the
// kernel's type information would give.
inline orvek::u32 target_btf_id(const std::string& target)
{
    orvek::u32 h = 2166136261u;
    for (char c : target)
        h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    return (h | 0x40000000u) & 0x7fffffffu;
}

// A program for target whose body is func; its name string lives as long as
// the program (a test's static storage). Null when no target matches.
inline orvek::bpf_prog* iter_prog(const char* attach_name, orvek::bpf_func_t func)
{
    orvek::bpf_prog* prog = orvek::bpf_prog_alloc_native(BPF_PROG_TYPE_TRACING, func);
    if (!prog)
        return nullptr;
    prog->expected_attach_type = orvek::BPF_TRACE_ITER;
    prog->aux->attach_func_name = attach_name;
    prog->aux->attach_btf_id = target_btf_id(attach_name);
    if (!orvek::bpf_iter_prog_supported(prog)) {
        orvek::bpf_prog_put(prog);
        return nullptr;
    }
    return prog;
}

// An iterator link on prog (which it takes on success): its descriptor or
// an error. opts (len bytes) are the attach options.
inline int iter_link(orvek::bpf_prog* prog, const void* opts = nullptr, orvek::u32 len = 0)
{
    orvek::bpf_attr a{};
    a.link_create.attach_type = orvek::BPF_TRACE_ITER;
    a.link_create.iter.iter_info = orvek::u64(std::uintptr_t(opts));
    a.link_create.iter.iter_info_len = len;
    return orvek::bpf_iter_link_attach(&a, orvek::KERNEL_BPFPTR(&a), prog);
}

// A new "bpf_iter" descriptor on the link behind link_fd.
inline int iter_fd(int link_fd)
{
    orvek::bpf_link* link = orvek::bpf_link_get_from_fd(unsigned(link_fd));
    if (orvek::IS_ERR(link))
        return int(orvek::PTR_ERR(link));
    int fd = orvek::bpf_iter_new_fd(link);
    orvek::bpf_link_put(link);
    return fd;
}

// One read of up to size bytes into user memory at ubuf.
inline long iter_read(int fd, unsigned long ubuf, size_t size)
{
    orvek::file* f = orvek::fget(unsigned(fd));
    if (!f)
        return -9;
    long n = long(f->f_op->read(f, reinterpret_cast<char __user*>(ubuf), size, &f->f_pos));
    orvek::fput(f);
    return n;
}

// Reads until the end (or an error), in chunks of size bytes; the walk's
// runs are what the program records. The last result is kept in *last.
inline long iter_drain(int fd, unsigned long ubuf, size_t size, long* last = nullptr)
{
    long total = 0, n;
    while ((n = iter_read(fd, ubuf, size)) > 0)
        total += n;
    if (last)
        *last = n;
    return total;
}

// Argument i of an iterator program's context, whose every argument is an
// 8-byte slot.
template <typename T>
inline T iter_arg(const void* ctx, unsigned i)
{
    return static_cast<const orvek::bpf_ctx_slot<T>*>(ctx)[i].get();
}

inline void close_fd(int fd) { orvek::host_syscall(6, unsigned(fd)); }

}  // namespace iter_test
