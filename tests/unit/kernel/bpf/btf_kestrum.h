// The kernel's BTF for host tests: the image carries none, so a test that
// needs one loads a clang-made blob as any other and installs its object
// as the kernel's while the guard lives.
#pragma once

#include <orvek/bpf.h>
#include <orvek/btf.h>
#include <orvek/bpf_verifier.h>
#include <orvek/err.h>
#include <orvek/rcupdate.h>

namespace bpf_test {

class kestrum_guard {
public:
    // Loads size bytes at blob; ok() says whether it was accepted.
    kestrum_guard(const void* blob, unsigned size)
    {
        orvek::bpf_attr a{};
        a.btf_load.btf = reinterpret_cast<uintptr_t>(blob);
        a.btf_load.btf_size = size;
        int fd = orvek::btf_new_fd(&a, orvek::KERNEL_BPFPTR(&a), sizeof(a));
        if (fd < 0)
            return;
        obj_ = orvek::btf_get_by_fd(fd);
        orvek::host_syscall(6, unsigned(fd));
        if (orvek::IS_ERR(obj_)) {
            obj_ = nullptr;
            return;
        }
        saved_ = orvek::bpf_get_btf_kestrum();
        orvek::bpf_set_btf_kestrum(obj_);
    }
    ~kestrum_guard()
    {
        if (!obj_)
            return;
        orvek::bpf_set_btf_kestrum(saved_);
        orvek::btf_put(obj_);
        orvek::rcu_barrier();
    }
    kestrum_guard(const kestrum_guard&) = delete;
    kestrum_guard& operator=(const kestrum_guard&) = delete;

    bool ok() const { return obj_ != nullptr; }
    orvek::btf* get() const { return obj_; }

private:
    orvek::btf* obj_ = nullptr;
    orvek::btf* saved_ = nullptr;
};

}  // namespace bpf_test
