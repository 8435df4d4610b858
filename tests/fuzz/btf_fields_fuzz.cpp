// Value types through the special-field parser: the input is a BTF blob
// (the seeds are the field tests' clang type sections). For each struct
// and data section of an accepted blob the parser runs with the masks of
// map creation and of the struct metadata; a record it returns must hold
// at most 10 fields in ascending, non-overlapping order inside the type,
// with a cached offset for each lock, timer and count, and must survive
// the ownership check, a copy and a comparison; memory stays flat
// (fuzz_support.h).
#include <cstdio>
#include <cstdlib>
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
    std::fprintf(stderr, "btf_fields: %s at type %u\n", what, id);
    std::abort();
}

void check_record(const btf* b, u32 id, const btf_record* rec, u32 mask, u32 size)
{
    if (rec->cnt == 0 || rec->cnt > 10)
        fail("field count", id);
    u32 seen = 0, end = 0;
    for (u32 i = 0; i < rec->cnt; i++) {
        const btf_field& f = rec->fields[i];
        if (!(f.type & mask) || (f.type & (f.type - 1)))
            fail("field kind", id);
        if (f.offset < end || f.offset + f.size > size)
            fail("field placement", id);
        end = f.offset + f.size;
        seen |= f.type;
        if (f.type == BPF_SPIN_LOCK && rec->spin_lock_off != s32(f.offset))
            fail("lock offset", id);
        if (f.type == BPF_TIMER && rec->timer_off != s32(f.offset))
            fail("timer offset", id);
        if (f.type == BPF_REFCOUNT && rec->refcount_off != s32(f.offset))
            fail("count offset", id);
        if ((f.type & BPF_GRAPH_ROOT) && f.graph_root.btf != b)
            fail("root's BTF", id);
    }
    if (seen != rec->field_mask)
        fail("field mask", id);
    if ((seen & BPF_GRAPH_ROOT) && rec->spin_lock_off < 0)
        fail("root without a lock", id);
}

void run(void* arg)
{
    auto* in = static_cast<fuzz_input*>(arg);
    bpf_attr a{};
    a.btf_load.btf = reinterpret_cast<uintptr_t>(in->data);
    a.btf_load.btf_size = u32(in->size);
    int fd = btf_new_fd(&a, KERNEL_BPFPTR(&a), sizeof(a));
    if (fd < 0)
        return;
    btf* b = btf_get_by_fd(fd);
    if (IS_ERR(b))
        fail("descriptor without object", 0);
    for (u32 id = 1; id < btf_nr_types(b); id++) {
        const btf_type* t = btf_type_by_id(b, id);
        if (btf_kind(t) != BTF_KIND_STRUCT && btf_kind(t) != BTF_KIND_DATASEC)
            continue;
        for (u32 mask : {0x15fu, 0x1f1u}) {
            btf_record* rec = btf_parse_fields(b, t, mask, t->size);
            if (IS_ERR_OR_NULL(rec))
                continue;
            check_record(b, id, rec, mask, t->size);
            btf_check_and_fixup_fields(b, rec);
            btf_record* dup = btf_record_dup(rec);
            if (!IS_ERR_OR_NULL(dup)) {
                if (!btf_record_equal(rec, dup))
                    fail("copy differs", id);
                btf_record_free(dup);
            }
            btf_record_free(rec);
        }
        if (btf_find_struct_meta(b, id) && btf_kind(t) != BTF_KIND_STRUCT)
            fail("metadata of a section", id);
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
