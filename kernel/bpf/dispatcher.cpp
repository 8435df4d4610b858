// The program dispatcher: a table of the programs of one attachment kind
// and an image that calls each by direct branch, falling back to the
// indirect call; the XDP dispatcher is "bpf_dispatcher_xdp".
//
// The architecture writes no dispatcher code (arch_prepare_bpf_dispatcher
// answers -ENOTSUPP), so the table and the program references follow the
// attachments while every call goes through bpf_dispatcher_nop_func.
#include <orvek/bpf_jit.h>
#include <orvek/err.h>
#include <orvek/mutex.h>
#include <orvek/rcupdate.h>
#include <orvek/refcount.h>
#include <orvek/string.h>

namespace orvek {

unsigned int bpf_dispatcher_nop_func(const void* ctx, const bpf_insn* insnsi, bpf_func_t bpf_func)
{
    return bpf_func(ctx, insnsi);
}

constinit bpf_dispatcher bpf_dispatcher_xdp = {
    .mutex = __MUTEX_INITIALIZER(bpf_dispatcher_xdp.mutex),
    .func = bpf_dispatcher_nop_func,
    .progs = {},
    .num_progs = 0,
    .image_off = 0,
    .ksym = {.start = 0, .end = 0, .name = "bpf_dispatcher_xdp", .lnode = LIST_HEAD_INIT(bpf_dispatcher_xdp.ksym.lnode),
             .tnode = {}, .prog = false},
};

namespace {

bpf_dispatcher_prog* bpf_dispatcher_find_prog(bpf_dispatcher* d, const bpf_prog* prog)
{
    for (int i = 0; i < BPF_DISPATCHER_MAX; i++)
        if (prog == d->progs[i].prog)
            return &d->progs[i];
    return nullptr;
}

bool bpf_dispatcher_add_prog(bpf_dispatcher* d, bpf_prog* prog)
{
    if (!prog)
        return false;
    if (bpf_dispatcher_prog* entry = bpf_dispatcher_find_prog(d, prog)) {
        refcount_inc(&entry->users);
        return false;
    }
    bpf_dispatcher_prog* entry = bpf_dispatcher_find_prog(d, nullptr);
    if (!entry)
        return false;
    bpf_prog_inc(prog);
    entry->prog = prog;
    refcount_set(&entry->users, 1);
    d->num_progs++;
    return true;
}

bool bpf_dispatcher_remove_prog(bpf_dispatcher* d, bpf_prog* prog)
{
    if (!prog)
        return false;
    bpf_dispatcher_prog* entry = bpf_dispatcher_find_prog(d, prog);
    if (!entry)
        return false;
    if (refcount_dec_and_test(&entry->users)) {
        entry->prog = nullptr;
        bpf_prog_put(prog);
        d->num_progs--;
        return true;
    }
    return false;
}

void bpf_dispatcher_update(bpf_dispatcher* d, int prev_num_progs)
{
    u32 noff = prev_num_progs ? d->image_off ^ 2048 : 0;
    if (!d->num_progs) {
        WRITE_ONCE(d->func, bpf_dispatcher_nop_func);
        synchronize_rcu();
        return;
    }
    s64 funcs[BPF_DISPATCHER_MAX];
    int n = 0;
    for (int i = 0; i < BPF_DISPATCHER_MAX; i++)
        if (d->progs[i].prog)
            funcs[n++] = s64(uintptr_t(d->progs[i].prog->bpf_func));
    void* new_image = static_cast<u8*>(d->image) + noff;
    void* buf = static_cast<u8*>(d->rw_image) + noff;
    // Without a generator the dispatcher keeps its call target.
    if (arch_prepare_bpf_dispatcher(new_image, buf, funcs, n))
        return;
    if (IS_ERR(bpf_arch_text_copy(new_image, buf, 2048)))
        return;
    WRITE_ONCE(d->func, reinterpret_cast<bpf_dispatcher_fn>(new_image));
    synchronize_rcu();
    d->image_off = noff;
}

}  // namespace

void bpf_dispatcher_change_prog(bpf_dispatcher* d, bpf_prog* from, bpf_prog* to)
{
    if (from == to)
        return;
    mutex_guard guard(&d->mutex);
    if (!d->image) {
        // The writable page first: the image is read-only once allocated,
        // so it could not be given its header size to be freed again.
        d->rw_image = bpf_jit_alloc_exec(4096);
        if (!d->rw_image)
            return;
        d->image = bpf_prog_pack_alloc(4096, bpf_jit_fill_hole_with_zero);
        if (!d->image) {
            bpf_jit_free_exec(d->rw_image);
            d->rw_image = nullptr;
            return;
        }
        d->ksym.start = reinterpret_cast<unsigned long>(d->image);
        d->ksym.end = d->ksym.start + 4096;
        bpf_ksym_add(&d->ksym);
    }
    int prev_num_progs = d->num_progs;
    bool changed = bpf_dispatcher_remove_prog(d, from);
    changed |= bpf_dispatcher_add_prog(d, to);
    if (changed)
        bpf_dispatcher_update(d, prev_num_progs);
}

}  // namespace orvek
