// Trampolines: the table of trampolines by target key, linking programs
// into them, and the entry and exit accounting of programs entered through
// a trampoline (run context, recursion guard, statistics).
//
// The architecture writes no trampoline code (arch_prepare_bpf_trampoline
// answers -ENOTSUPP), so a trampoline is found, shared and released, but
// every link is rolled back and fails with -ENOTSUPP.
#include <orvek/bpf_abi.h>
#include <orvek/bpf_jit.h>
#include <orvek/btf.h>
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/hash.h>
#include <orvek/irqflags.h>
#include <orvek/jump_label.h>
#include <orvek/kernel.h>
#include <orvek/list.h>
#include <orvek/mutex.h>
#include <orvek/rcupdate.h>
#include <orvek/rcupdate_trace.h>
#include <orvek/refcount.h>
#include <orvek/sched/core.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>

namespace orvek {

namespace {

// Keeps one reference-counted trampoline per key in a hash table and books programs in and out of
// it. bpf_trampoline_get finds or creates the entry, link and unlink change its program lists, and
// bpf_trampoline_put frees it with the last reference. trampoline_mutex guards the table,
// tr->mutex the contents of one entry. Separately, the enter and exit functions bracket a single
// program run and must be paired, since they share the run context, the active counter and the RCU
// section.
constexpr int TRAMPOLINE_HASH_BITS = 10;
constexpr int TRAMPOLINE_TABLE_SIZE = 1 << TRAMPOLINE_HASH_BITS;
// Image flags: call the traced function, and return past its frame.
constexpr u32 BPF_TRAMP_F_CALL_ORIG = 1u << 1;
constexpr u32 BPF_TRAMP_F_SKIP_FRAME = 1u << 2;

DEFINE_MUTEX(trampoline_mutex);
// Buckets change only with trampoline_mutex held. 1 << 10 gives 1024 of them, one for each value
// hash_key can yield.
constinit hlist_head trampoline_table[TRAMPOLINE_TABLE_SIZE] = {};

// Multiplicative hash: the product wraps at 32 bits and its top bits, the best mixed ones, are
// kept. With bits = 10 the shift is 22 and the result lies in 0 to 1023. bits must not be 0, as a
// shift by 32 is undefined.
u32 hash_32(u32 val, int bits) { return (val * GOLDEN_RATIO_32) >> (32 - bits); }

// The bucket of a key: the low word and the hashed high word.
u32 hash_key(u64 key) { return hash_32(u32(key) ^ (u32(key >> 32) * GOLDEN_RATIO_32), TRAMPOLINE_HASH_BITS); }

// Picks the trampoline list of a program. An attach type not named here counts as
// BPF_TRAMP_REPLACE, which the link path treats as an extension, so a new tracing attach type
// needs its own case.
bpf_tramp_prog_type bpf_attach_type_to_tramp(const bpf_prog* prog)
{
    switch (prog->expected_attach_type) {
    case BPF_TRACE_FENTRY:
        return BPF_TRAMP_FENTRY;
    case BPF_MODIFY_RETURN:
        return BPF_TRAMP_MODIFY_RETURN;
    case BPF_TRACE_FEXIT:
        return BPF_TRAMP_FEXIT;
    case BPF_LSM_MAC:
        // A hook that returns nothing (return type 0) has nothing to
        // modify.
        return prog->aux->attach_func_proto && !prog->aux->attach_func_proto->type ? BPF_TRAMP_FEXIT
                                                                                   : BPF_TRAMP_MODIFY_RETURN;
    default:
        return BPF_TRAMP_REPLACE;
    }
}

// Finds the trampoline of a key or creates it; either way the caller owns one reference, to be
// given back through bpf_trampoline_put. Search and insertion share one hold of the mutex, so two
// callers with the same new key cannot both insert. Null means that the allocation failed.
bpf_trampoline* bpf_trampoline_lookup(u64 key)
{
    mutex_guard guard(&trampoline_mutex);
    hlist_head* head = &trampoline_table[hash_key(key)];
    bpf_trampoline* tr;
    hlist_for_each_entry(tr, head, hlist)
    {
        if (tr->key == key) {
            refcount_inc(&tr->refcnt);
            return tr;
        }
    }
    tr = static_cast<bpf_trampoline*>(kzalloc(sizeof(bpf_trampoline), GFP_KERNEL));
    if (!tr)
        return nullptr;
    tr->key = key;
    // The entry enters the table before its count, mutex and lists are set up. Other lookups
    // cannot see it half built, because they wait for trampoline_mutex until this function
    // returns.
    hlist_add_head(&tr->hlist, head);
    refcount_set(&tr->refcnt, 1);
    mutex_init(&tr->mutex);
    for (int i = 0; i < BPF_TRAMP_MAX; i++)
        INIT_HLIST_HEAD(&tr->progs_hlist[i]);
    return tr;
}

// Undoes bpf_tramp_image_alloc: the symbol goes first, while the range it names still exists, then
// the memory, then the charge for the same 4096 bytes.
void bpf_tramp_image_free(bpf_tramp_image* im)
{
    bpf_ksym_del(&im->ksym);
    bpf_jit_free_exec(im->image);
    bpf_jit_uncharge_modmem(4096);
    kfree(im);
}

// The 4096 bytes are charged before they are allocated, and each failure gives back what was taken
// so far and returns null. The symbol covers the whole image, so that an address inside it can be
// resolved to the key.
bpf_tramp_image* bpf_tramp_image_alloc(u64 key)
{
    auto* im = static_cast<bpf_tramp_image*>(kzalloc(sizeof(bpf_tramp_image), GFP_KERNEL));
    if (!im)
        return nullptr;
    if (bpf_jit_charge_modmem(4096)) {
        kfree(im);
        return nullptr;
    }
    im->image = bpf_jit_alloc_exec(4096);
    if (!im->image) {
        bpf_jit_uncharge_modmem(4096);
        kfree(im);
        return nullptr;
    }
    atomic_set(&im->pcref, 1);
    INIT_LIST_HEAD(&im->ksym.lnode);
    im->ksym.start = reinterpret_cast<unsigned long>(im->image);
    im->ksym.end = im->ksym.start + 4096;
    snprintf(im->ksym.name, sizeof(im->ksym.name), "bpf_trampoline_%llu", static_cast<unsigned long long>(key));
    bpf_ksym_add(&im->ksym);
    return im;
}

// Regenerates the image for the programs now linked; under tr->mutex.
int bpf_trampoline_update(bpf_trampoline* tr)
{
    int total = 0;
    for (int i = 0; i < BPF_TRAMP_MAX; i++)
        total += tr->progs_cnt[i];
    if (!total) {
        // Only an image that exists has to be taken off its target, and
        // this build never makes one.
        if (tr->cur_image) {
            WARN_ON_ONCE(bpf_arch_text_poke(tr->func_addr, 0, tr->cur_image->image, nullptr) != -ENOTSUPP);
            return -ENOTSUPP;
        }
        // Unlinking the last program succeeds here without asking the architecture for anything.
        return 0;
    }
    bpf_tramp_image* im = bpf_tramp_image_alloc(tr->key);
    if (!im)
        return -ENOMEM;
    // The old flags are kept because the exits below put them back: no image was installed that
    // the new ones could describe.
    u32 orig_flags = tr->flags;
    tr->flags &= ~(BPF_TRAMP_F_CALL_ORIG | BPF_TRAMP_F_SKIP_FRAME);
    if (tr->progs_cnt[BPF_TRAMP_FEXIT] || tr->progs_cnt[BPF_TRAMP_MODIFY_RETURN])
        tr->flags |= BPF_TRAMP_F_CALL_ORIG | BPF_TRAMP_F_SKIP_FRAME;
    int err = arch_prepare_bpf_trampoline(im, im->image, static_cast<u8*>(im->image) + 4096, &tr->model, tr->flags,
                                          tr, tr->func_addr);
    if (err < 0) {
        bpf_tramp_image_free(im);
        tr->flags = orig_flags;
        return err;
    }
    // A generator would install the code here; none exists.
    bpf_tramp_image_free(im);
    tr->flags = orig_flags;
    return -ENOTSUPP;
}

}  // namespace

u64 bpf_trampoline_compute_key(const bpf_prog* tgt_prog, const struct btf* btf, u32 btf_id)
{
    if (tgt_prog)
        return (u64(tgt_prog->aux->id) << 32) | btf_id;
    return btf ? (u64(btf_obj_id(btf)) << 32) | btf_id : btf_id;
}

// The reference taken by the lookup passes to the caller. Model and address are filled in while
// func_addr is still null; later callers with the same key keep the stored ones and their tgt_info
// is not read.
bpf_trampoline* bpf_trampoline_get(u64 key, bpf_attach_target_info* tgt_info)
{
    bpf_trampoline* tr = bpf_trampoline_lookup(key);
    if (!tr)
        return nullptr;
    mutex_guard guard(&tr->mutex);
    if (!tr->func_addr) {
        memcpy(&tr->model, &tgt_info->fmodel, sizeof(tr->model));
        tr->func_addr = reinterpret_cast<void*>(tgt_info->tgt_addr);
    }
    return tr;
}

// Drops one reference; null is accepted. The count falls under trampoline_mutex so that no lookup
// can find the entry between its reaching zero and its removal. Programs still listed then raise a
// warning, but the entry is freed all the same, so unlink has to come first.
void bpf_trampoline_put(bpf_trampoline* tr)
{
    if (!tr)
        return;
    mutex_guard guard(&trampoline_mutex);
    if (!refcount_dec_and_test(&tr->refcnt))
        return;
    for (int i = 0; i < BPF_TRAMP_MAX; i++)
        WARN_ON_ONCE(!hlist_empty(&tr->progs_hlist[i]));
    hlist_del(&tr->hlist);
    kfree(tr);
}

// Links one program with tr->mutex held throughout. An extension and tracing programs exclude each
// other with -EBUSY, and a failed call leaves lists, counters and extension_prog as they were.
int bpf_trampoline_link_prog(bpf_tramp_link* link, bpf_trampoline* tr)
{
    mutex_guard guard(&tr->mutex);
    bpf_tramp_prog_type kind = bpf_attach_type_to_tramp(link->link.prog);
    int cnt = 0;
    for (int i = 0; i < BPF_TRAMP_MAX; i++)
        cnt += tr->progs_cnt[i];
    if (tr->extension_prog)
        return -EBUSY;
    if (kind == BPF_TRAMP_REPLACE) {
        // An extension replaces the whole target: alone or not at all.
        if (cnt)
            return -EBUSY;
        tr->extension_prog = link->link.prog;
        int err = bpf_arch_text_poke(tr->func_addr, 0, nullptr, reinterpret_cast<void*>(link->link.prog->bpf_func));
        if (err)
            tr->extension_prog = nullptr;
        return err;
    }
    // cnt covers the kinds together, so the limit is for the whole trampoline rather than for one
    // list.
    if (cnt >= int(BPF_MAX_TRAMP_LINKS))
        return -E2BIG;
    if (!hlist_unhashed(&link->tramp_hlist))
        return -EBUSY;
    bpf_tramp_link* l;
    // A program maps to the same kind each time, so one list is enough to find it linked through
    // another link.
    hlist_for_each_entry(l, &tr->progs_hlist[kind], tramp_hlist)
    {
        if (l->link.prog == link->link.prog)
            return -EBUSY;
    }
    // The update reads the counters, so the link goes in first and comes out again on failure.
    // hlist_del_init leaves it unhashed, so a later attempt passes the test above.
    hlist_add_head(&link->tramp_hlist, &tr->progs_hlist[kind]);
    tr->progs_cnt[kind]++;
    int err = bpf_trampoline_update(tr);
    if (err) {
        hlist_del_init(&link->tramp_hlist);
        tr->progs_cnt[kind]--;
    }
    return err;
}

// The program comes off even when an error is returned: extension_prog is cleared whatever the
// patching answered, and the list entry goes before the update runs. An error therefore does not
// mean that the link is still in place.
int bpf_trampoline_unlink_prog(bpf_tramp_link* link, bpf_trampoline* tr)
{
    mutex_guard guard(&tr->mutex);
    bpf_tramp_prog_type kind = bpf_attach_type_to_tramp(link->link.prog);
    if (kind == BPF_TRAMP_REPLACE) {
        if (WARN_ON_ONCE(!tr->extension_prog))
            return -EINVAL;
        int err = bpf_arch_text_poke(tr->func_addr, 0, reinterpret_cast<void*>(tr->extension_prog->bpf_func), nullptr);
        tr->extension_prog = nullptr;
        return err;
    }
    hlist_del_init(&link->tramp_hlist);
    tr->progs_cnt[kind]--;
    return bpf_trampoline_update(tr);
}

bool bpf_prog_has_trampoline(const bpf_prog* prog)
{
    return (prog->type == 26 && (prog->expected_attach_type == BPF_TRACE_FENTRY ||
                                 prog->expected_attach_type == BPF_TRACE_FEXIT ||
                                 prog->expected_attach_type == BPF_MODIFY_RETURN)) ||
           (prog->type == 29 && prog->expected_attach_type == BPF_LSM_MAC);
}

// Opens a run of a program that may sleep, hence the trace flavour of RCU. The result goes to the
// exit function as start: 0 tells the caller to skip the program because it is already active, 1
// means an untimed run, and more is a clock reading. Exit is needed after 0 too, since lock,
// context and counter were taken by then.
u64 __bpf_prog_enter_sleepable_recur(bpf_prog* prog, bpf_tramp_run_ctx* run_ctx)
{
    rcu_read_lock_trace();
    run_ctx->saved_run_ctx = bpf_set_run_ctx(&run_ctx->run_ctx);
    if (++*prog->active != 1) {
        bpf_prog_inc_misses_counter(prog);
        return 0;
    }
    if (static_key_enabled(&bpf_stats_enabled_key)) {
        u64 start = sched_clock_cpu(0);
        // A clock reading of 0 would pass for recursion, so it becomes 1: the run goes ahead
        // without being timed.
        return start ? start : 1;
    }
    return 1;
}

void __bpf_prog_exit_sleepable_recur(bpf_prog* prog, u64 start, bpf_tramp_run_ctx* run_ctx)
{
    bpf_reset_run_ctx(run_ctx->saved_run_ctx);
    // start > 1 leaves out skipped and untimed runs, so statistics switched on in the middle of a
    // run cannot produce a false duration.
    if (static_key_enabled(&bpf_stats_enabled_key) && start > 1 && prog->stats) {
        u64 took = sched_clock_cpu(0) - start;
        // Interrupts stay off while the sequence count is odd, or an interrupt on this CPU could
        // meet the half-done update.
        irq_save_guard irq;
        write_seqcount_begin(&prog->stats->syncp);
        prog->stats->run_cnt++;
        prog->stats->run_time_ns += took;
        write_seqcount_end(&prog->stats->syncp);
    }
    // prog is still used here, so the RCU section ends last.
    --*prog->active;
    rcu_read_unlock_trace();
}

}  // namespace orvek
