// BTF blobs through the loader: the input is the blob (the seeds are
// clang's type sections, made ready for loading). An accepted blob's
// object then answers every lookup and size query for each of its types,
// and is released with its descriptor; memory stays flat (fuzz_support.h).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <orvek/bpf.h>
#include <orvek/btf.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fdtable.h>
#include <orvek/task_work.h>

#include "fuzz_boot.h"
#include "fuzz_support.h"

namespace orvek {
namespace {

struct fuzz_input {
    const u8* data;
    size_t size;
};

[[noreturn]] void fail(const char* what, u32 id)
{
    std::fprintf(stderr, "btf_load: %s at type %u\n", what, id);
    std::abort();
}

void run(void* arg)
{
    auto* in = static_cast<fuzz_input*>(arg);
    static char logbuf[4096];
    bpf_attr a{};
    a.btf_load.btf = reinterpret_cast<uintptr_t>(in->data);
    a.btf_load.btf_size = u32(in->size);
    // A buffer goes with a level only.
    a.btf_load.btf_log_level = in->size & 1;
    a.btf_load.btf_log_buf = a.btf_load.btf_log_level ? reinterpret_cast<uintptr_t>(logbuf) : 0;
    a.btf_load.btf_log_size = a.btf_load.btf_log_level ? sizeof(logbuf) : 0;
    int fd = btf_new_fd(&a, KERNEL_BPFPTR(&a), sizeof(a));
    if (fd < 0)
        return;
    btf* b = btf_get_by_fd(fd);
    if (IS_ERR(b))
        fail("descriptor without object", 0);
    for (u32 id = 0; id < btf_nr_types(b); id++) {
        const btf_type* t = btf_type_by_id(b, id);
        if (!t)
            fail("no record", id);
        u32 tid = id, size = 0;
        btf_type_id_size(b, &tid, &size);
        if (id)
            btf_resolve_size(b, t, &size);
        const btf_type* rt;
        __get_type_size(b, id, &rt);
        btf_type_skip_modifiers(b, id, nullptr);
        btf_type_resolve_func_ptr(b, id, nullptr);
        if (t->name_off) {
            const char* name = btf_name_by_offset(b, t->name_off);
            if (!name)
                fail("name out of the strings", id);
            s32 found = btf_find_by_name_kind(b, name, u8(btf_kind(t)));
            if (found <= 0 || u32(found) > id)
                fail("name not found", id);
        }
    }
    btf_put(b);
    close_fd(unsigned(fd));
    task_work_run();
    fuzz::settle();
}

}  // namespace
}  // namespace orvek

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Every initcall runs: descriptors need the anonymous-inode file system.
    fuzz::quiet_log();
    orvek::host_boot(ORVEK_HOST_DTB, orvek::BOOT_STAGE_INITCALLS);
    return 0;
}

int fuzz::test_one_input(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> copy(data, data + size);
    orvek::fuzz_input in{copy.data(), copy.size()};
    fuzz::run_in_kernel(orvek::run, &in);
    return 0;
}
