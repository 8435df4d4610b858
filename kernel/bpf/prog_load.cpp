// Program objects: loading through bpf() step by step, the "bpf-prog"
// descriptor and its fdinfo, programs by descriptor, references and the
// deferred free of the last one, the program id space, the run-time
// statistics switch (BPF_ENABLE_STATS and kernel.bpf_stats_enabled),
// binding extra maps, and the per-type operation tables.
#include <orvek/anon_inodes.h>
#include <orvek/bpf.h>
#include <orvek/capability.h>
#include <orvek/fcntl.h>
#include <orvek/mutex.h>
#include <orvek/netfilter.h>
#include <orvek/sysctl.h>
#include <orvek/bpf_jit.h>
#include <orvek/bpf_struct_ops.h>
#include <orvek/bpf_verifier.h>
#include <orvek/errno.h>
#include <orvek/err.h>
#include <orvek/filter.h>
#include <orvek/fs.h>
#include <orvek/btf.h>
#include <orvek/bpf_offload.h>
#include <orvek/cred.h>
#include <orvek/fdtable.h>
#include <orvek/hexdump.h>
#include <orvek/irqflags.h>
#include <orvek/module.h>
#include <orvek/preempt.h>
#include <orvek/rcupdate_trace.h>
#include <orvek/seq_file.h>
#include <orvek/slab.h>
#include <orvek/timekeeping.h>
#include <orvek/vmalloc.h>
#include <orvek/workqueue.h>

#include "bpf_ids.h"

namespace orvek {

// Turns the instructions of a bpf() caller into a program object and manages that object until its
// last reference goes. bpf_prog_load checks rights and the attach target, copies and verifies the
// code, then publishes the program under an id in prog_idr and behind a descriptor that owns the
// first reference. Other users reach it by descriptor or id and take references of their own. The
// last bpf_prog_put removes the id, gives back what the program holds and frees it after a grace
// period. A shared count, bpf_stats_enabled_key, switches run-time statistics for open descriptors
// and the sysctl alike.
DEFINE_IDR(prog_idr);
// Allocation and lookup by id take this with only bottom halves off, so a hard interrupt must not
// take it: it could spin on a holder it interrupted on the same CPU.
constinit spinlock_t prog_idr_lock;

namespace {

ssize_t bpf_prog_read(file*, char*, size_t, loff_t*) { return -EINVAL; }

ssize_t bpf_prog_write(file*, const char*, size_t, loff_t*) { return -EINVAL; }

// Runs when the open file itself goes, not at each close of a duplicated descriptor, and drops the
// one reference the file owned.
int bpf_prog_release(inode*, file* filp)
{
    bpf_prog_put(static_cast<bpf_prog*>(filp->private_data));
    return 0;
}

void bpf_prog_show_fdinfo(seq_file* m, file* filp)
{
    const bpf_prog* prog = static_cast<const bpf_prog*>(filp->private_data);
    // Two hex digits for each tag byte and one byte for the terminator.
    char tag[2 * BPF_TAG_SIZE + 1];
    bpf_prog_stats stats;
    // The counters are copied first, so the three printed values come from one consistent
    // snapshot.
    bpf_prog_get_stats(prog, &stats);
    *bin2hex(tag, prog->tag, sizeof(prog->tag)) = 0;
    seq_printf(m,
               "prog_type:\t%u\nprog_jited:\t%u\nprog_tag:\t%s\nmemlock:\t%llu\nprog_id:\t%u\n"
               "run_time_ns:\t%llu\nrun_cnt:\t%llu\nrecursion_misses:\t%llu\nverified_insns:\t%u\n",
               prog->type, prog->jited ? 1u : 0u, tag, static_cast<unsigned long long>(prog->pages) * 4096,
               prog->aux->id, static_cast<unsigned long long>(stats.run_time_ns),
               static_cast<unsigned long long>(stats.run_cnt), static_cast<unsigned long long>(stats.recursion_misses),
               prog->aux->verified_insns);
}

}  // namespace

const file_operations bpf_prog_file_ops = {
    .release = bpf_prog_release,
    .show_fdinfo = bpf_prog_show_fdinfo,
    .read = bpf_prog_read,
    .write = bpf_prog_write,
};

// Returns null for a type without a case here. The cases match those of bpf_prog_type_ops, and a
// type added to one table needs its entry in the other.
const bpf_verifier_ops* bpf_prog_type_verifier_ops(u32 type)
{
    switch (type) {
    case BPF_PROG_TYPE_SOCKET_FILTER:
        return &sk_filter_verifier_ops;
    case BPF_PROG_TYPE_SCHED_CLS:
        return &tc_cls_act_verifier_ops;
    case BPF_PROG_TYPE_SCHED_ACT:
        return &tc_cls_act_verifier_ops;
    case BPF_PROG_TYPE_XDP:
        return &xdp_verifier_ops;
    case BPF_PROG_TYPE_LWT_IN:
        return &lwt_in_verifier_ops;
    case BPF_PROG_TYPE_LWT_OUT:
        return &lwt_out_verifier_ops;
    case BPF_PROG_TYPE_LWT_XMIT:
        return &lwt_xmit_verifier_ops;
    case BPF_PROG_TYPE_SOCK_OPS:
        return &sock_ops_verifier_ops;
    case BPF_PROG_TYPE_SK_SKB:
        return &sk_skb_verifier_ops;
    case BPF_PROG_TYPE_SK_MSG:
        return &sk_msg_verifier_ops;
    case BPF_PROG_TYPE_LWT_SEG6LOCAL:
        return &lwt_seg6local_verifier_ops;
    case BPF_PROG_TYPE_SK_REUSEPORT:
        return &sk_reuseport_verifier_ops;
    case BPF_PROG_TYPE_FLOW_DISSECTOR:
        return &flow_dissector_verifier_ops;
    case BPF_PROG_TYPE_STRUCT_OPS:
        return &bpf_struct_ops_verifier_ops;
    case BPF_PROG_TYPE_EXT:
        return &bpf_extension_verifier_ops;
    case BPF_PROG_TYPE_SK_LOOKUP:
        return &sk_lookup_verifier_ops;
    case BPF_PROG_TYPE_SYSCALL:
        return &bpf_syscall_verifier_ops;
    case BPF_PROG_TYPE_NETFILTER:
        return &netfilter_verifier_ops;
    default:
        return nullptr;
    }
}

// bpf_prog_load refuses a type for which this returns null, so a type is loadable only once it has
// a case here.
const bpf_prog_ops* bpf_prog_type_ops(u32 type)
{
    switch (type) {
    case BPF_PROG_TYPE_SOCKET_FILTER:
        return &sk_filter_prog_ops;
    case BPF_PROG_TYPE_SCHED_CLS:
        return &tc_cls_act_prog_ops;
    case BPF_PROG_TYPE_SCHED_ACT:
        return &tc_cls_act_prog_ops;
    case BPF_PROG_TYPE_XDP:
        return &xdp_prog_ops;
    case BPF_PROG_TYPE_LWT_IN:
        return &lwt_in_prog_ops;
    case BPF_PROG_TYPE_LWT_OUT:
        return &lwt_out_prog_ops;
    case BPF_PROG_TYPE_LWT_XMIT:
        return &lwt_xmit_prog_ops;
    case BPF_PROG_TYPE_SOCK_OPS:
        return &sock_ops_prog_ops;
    case BPF_PROG_TYPE_SK_SKB:
        return &sk_skb_prog_ops;
    case BPF_PROG_TYPE_SK_MSG:
        return &sk_msg_prog_ops;
    case BPF_PROG_TYPE_LWT_SEG6LOCAL:
        return &lwt_seg6local_prog_ops;
    case BPF_PROG_TYPE_SK_REUSEPORT:
        return &sk_reuseport_prog_ops;
    case BPF_PROG_TYPE_FLOW_DISSECTOR:
        return &flow_dissector_prog_ops;
    case BPF_PROG_TYPE_STRUCT_OPS:
        return &bpf_struct_ops_prog_ops;
    case BPF_PROG_TYPE_EXT:
        return &bpf_extension_prog_ops;
    case BPF_PROG_TYPE_SK_LOOKUP:
        return &sk_lookup_prog_ops;
    case BPF_PROG_TYPE_SYSCALL:
        return &bpf_syscall_prog_ops;
    case BPF_PROG_TYPE_NETFILTER:
        return &netfilter_prog_ops;
    default:
        return nullptr;
    }
}

void bpf_prog_add(bpf_prog* prog, int i) { atomic64_add(i, &prog->aux->refcnt); }

// Gives back references taken in bulk while the caller still holds another. Reaching 0 here only
// warns and frees nothing; the last reference must go through bpf_prog_put.
void bpf_prog_sub(bpf_prog* prog, int i) { WARN_ON(atomic64_add_return(-i, &prog->aux->refcnt) == 0); }

void bpf_prog_inc(bpf_prog* prog) { atomic64_inc(&prog->aux->refcnt); }

// For callers that found the program without owning a reference. A count of 0 means the release
// has begun and cannot be undone, so the caller gets -ENOENT instead of a dying program.
bpf_prog* bpf_prog_inc_not_zero(bpf_prog* prog)
{
    if (!atomic64_inc_not_zero(&prog->aux->refcnt))
        return ERR_PTR<bpf_prog>(-ENOENT);
    return prog;
}

namespace {

void bpf_prog_free_id(bpf_prog* prog)
{
    // Id 0 is never handed out, so it marks a program without an entry in the table, and a second
    // call does nothing.
    if (!prog->aux->id)
        return;
    spin_irqsave_guard guard(&prog_idr_lock);
    idr_remove(&prog_idr, prog->aux->id);
    prog->aux->id = 0;
}

int bpf_prog_alloc_id(bpf_prog* prog)
{
    // Memory for the table is set aside here, where the allocation may sleep; under the spinlock
    // only GFP_ATOMIC is allowed. The preload must be closed by idr_preload_end after the unlock.
    idr_preload(GFP_KERNEL);
    spin_lock_bh(&prog_idr_lock);
    // No end (0): ids run up to 2147483647, then wrap.
    int id = idr_alloc_cyclic(&prog_idr, prog, 1, 0, GFP_ATOMIC);
    // The id is stored before the lock is dropped, so whoever finds the program through
    // bpf_prog_by_id also sees its id.
    if (id > 0)
        prog->aux->id = u32(id);
    spin_unlock_bh(&prog_idr_lock);
    idr_preload_end();
    // The search starts at 1, so 0 is not an expected result; negative values are the table's
    // errors and are passed on.
    if (WARN_ON_ONCE(!id))
        return -ENOSPC;
    return id > 0 ? 0 : id;
}

// After the grace period: what the program's code may still read.
void __bpf_prog_put_rcu(rcu_head* head)
{
    bpf_prog_aux* aux = container_of(head, bpf_prog_aux, rcu);
    kvfree(aux->func_info);
    aux->func_info = nullptr;
    kfree(aux->func_info_aux);
    aux->func_info_aux = nullptr;
    if (aux->user)
        free_uid(aux->user);
    aux->user = nullptr;
    bpf_prog_free(aux->prog);
}

// What the program holds outside its memory goes at once; the memory
// after a grace period.
void __bpf_prog_put_noref(bpf_prog* prog, bool deferred)
{
    bpf_prog_aux* aux = prog->aux;
    bpf_prog_kallsyms_del_all(prog);
    if (aux->btf)
        btf_put(aux->btf);
    aux->btf = nullptr;
    module_put(aux->mod);
    aux->mod = nullptr;
    kvfree(aux->jited_linfo);
    aux->jited_linfo = nullptr;
    kvfree(aux->linfo);
    aux->linfo = nullptr;
    aux->nr_linfo = 0;
    kfree(aux->kfunc_tab);
    aux->kfunc_tab = nullptr;
    if (aux->attach_btf)
        btf_put(aux->attach_btf);
    aux->attach_btf = nullptr;
    // Sleepable programs may block while they run, which an ordinary RCU grace period does not
    // cover, so they wait for the tasks-trace flavour. Without deferral the memory goes at once,
    // which is right only for a program that nobody else can have reached.
    if (deferred) {
        if (aux->sleepable)
            call_rcu_tasks_trace(&aux->rcu, __bpf_prog_put_rcu);
        else
            call_rcu(&aux->rcu, __bpf_prog_put_rcu);
    } else {
        __bpf_prog_put_rcu(&aux->rcu);
    }
}

void bpf_prog_put_deferred(work_struct* work)
{
    bpf_prog_aux* aux = container_of(work, bpf_prog_aux, work);
    bpf_prog* prog = aux->prog;
    bpf_prog_free_id(prog);
    __bpf_prog_put_noref(prog, true);
}

}  // namespace

// Only the caller that brings the count to 0 goes on; from then on bpf_prog_inc_not_zero fails, so
// no new reference can appear during the release.
void bpf_prog_put(bpf_prog* prog)
{
    if (atomic64_add_return(-1, &prog->aux->refcnt) != 0)
        return;
    bpf_prog_aux* aux = prog->aux;
    INIT_WORK(&aux->work, bpf_prog_put_deferred);
    // The release takes prog_idr_lock and may free vmalloc memory, neither of which suits a hard
    // interrupt or disabled interrupts, so it is queued there. Otherwise it runs directly, through
    // the same function.
    if (in_hardirq() || irqs_disabled())
        schedule_work(&aux->work);
    else
        bpf_prog_put_deferred(&aux->work);
}

namespace {

// The program of a descriptor's file, without a new reference.
bpf_prog* ____bpf_prog_get(file* f)
{
    if (!f)
        return ERR_PTR<bpf_prog>(-EBADF);
    // The operations table identifies the file: private_data is a bpf_prog only in files made by
    // bpf_prog_new_fd.
    if (f->f_op != &bpf_prog_file_ops)
        return ERR_PTR<bpf_prog>(-EINVAL);
    return static_cast<bpf_prog*>(f->private_data);
}

bpf_prog* __bpf_prog_get(u32 ufd, const u32* attach_type, bool attach_drv)
{
    // The file's own reference keeps the program alive while f is held, so the new reference has
    // to be taken before fput.
    file* f = fget(ufd);
    bpf_prog* prog = ____bpf_prog_get(f);
    if (!IS_ERR(prog)) {
        if (!bpf_prog_get_ok(prog, attach_type, attach_drv))
            prog = ERR_PTR<bpf_prog>(-EINVAL);
        else
            bpf_prog_inc(prog);
    }
    if (f)
        fput(f);
    return prog;
}

}  // namespace

bpf_prog* bpf_prog_get(u32 ufd) { return __bpf_prog_get(ufd, nullptr, false); }

bpf_prog* bpf_prog_get_type_dev(u32 ufd, u32 type, bool attach_drv) { return __bpf_prog_get(ufd, &type, attach_drv); }

// A null attach_type accepts every type. A program bound to a device is refused unless the caller
// passes attach_drv, so plain bpf_prog_get never returns one.
bool bpf_prog_get_ok(bpf_prog* prog, const u32* attach_type, bool attach_drv)
{
    if (attach_type && prog->type != *attach_type)
        return false;
    return !bpf_prog_is_dev_bound(prog->aux) || attach_drv;
}

// On success the descriptor takes over one reference of the caller; on failure the caller still
// owns it and has to drop it.
int bpf_prog_new_fd(bpf_prog* prog)
{
    return anon_inode_getfd("bpf-prog", &bpf_prog_file_ops, prog, O_RDWR | O_CLOEXEC);
}

void bpf_prog_get_stats(const bpf_prog* prog, bpf_prog_stats* stats)
{
    *stats = {};
    if (!prog->stats)
        return;
    // A writer may change the counters during the copy. The sequence count then differs at the end
    // and all three are read again, so no mix of old and new values gets out.
    unsigned seq;
    do {
        seq = read_seqcount_begin(&prog->stats->syncp);
        stats->run_cnt = prog->stats->run_cnt;
        stats->run_time_ns = prog->stats->run_time_ns;
        stats->recursion_misses = prog->stats->recursion_misses;
    } while (read_seqcount_retry(&prog->stats->syncp, seq));
}

void bpf_prog_inc_misses_counter(bpf_prog* prog)
{
    bpf_prog_stats* stats = prog->stats;
    if (!stats)
        return;
    // With interrupts off, no interrupt on this CPU can enter between begin and end, where a
    // reader would spin on the odd sequence count.
    irq_save_guard irq;
    write_seqcount_begin(&stats->syncp);
    stats->recursion_misses++;
    write_seqcount_end(&stats->syncp);
}

bpf_prog* bpf_prog_by_id(u32 id)
{
    if (!id)
        return ERR_PTR<bpf_prog>(-ENOENT);
    // A program stays in the table for a moment after its count reaches 0. The lock keeps its
    // memory from going during the lookup, since the release must take it to remove the id, and
    // the conditional increment rejects such a program.
    spin_bh_guard guard(&prog_idr_lock);
    auto* prog = static_cast<bpf_prog*>(idr_find(&prog_idr, id));
    prog = prog ? bpf_prog_inc_not_zero(prog) : ERR_PTR<bpf_prog>(-ENOENT);
    return prog;
}

namespace {

// Any flag bit above the low seven, such as 0x80, makes the load fail with -EINVAL.
constexpr u32 BPF_F_LOAD_MASK = 0x7f;
// BTF type ids a program may attach to are below this.
constexpr u32 BPF_ATTACH_BTF_ID_LIMIT = 0x100000;

// Type 28 is in this list and in the next one, so it has to pass both capability checks.
bool is_net_admin_prog_type(u32 type)
{
    switch (type) {
    case 3: case 4: case 6: case 9: case 10: case 11: case 12: case 13: case 14: case 15: case 16: case 18:
    case 19: case 22: case 23: case 25: case 28: case 32:
        return true;
    default:
        return false;
    }
}

bool is_perfmon_prog_type(u32 type)
{
    switch (type) {
    case 2: case 5: case 7: case 17: case 24: case 26: case 27: case 28: case 29:
        return true;
    default:
        return false;
    }
}

// Step 9: what the program may name as its target.
int bpf_prog_load_check_attach(u32 prog_type, u32 expected_attach_type, struct btf* attach_btf, u32 btf_id,
                               bpf_prog* dst_prog)
{
    // A type id needs something to be looked up in, either a BTF object or a target program, and
    // only types 26 to 29 may carry one. The highest accepted id is 1048575.
    if (btf_id) {
        if (btf_id >= BPF_ATTACH_BTF_ID_LIMIT)
            return -EINVAL;
        if (!attach_btf && !dst_prog)
            return -EINVAL;
        if (prog_type < 26 || prog_type > 29)
            return -EINVAL;
    }
    // A BTF object without a type id names no target, and one beside a target program would name
    // two.
    if (attach_btf && (!btf_id || dst_prog))
        return -EINVAL;
    if (dst_prog && prog_type != 26 && prog_type != BPF_PROG_TYPE_EXT)
        return -EINVAL;
    switch (prog_type) {
    case BPF_PROG_TYPE_SK_LOOKUP:
        return expected_attach_type == BPF_SK_LOOKUP ? 0 : -EINVAL;
    case BPF_PROG_TYPE_SK_REUSEPORT:
        return expected_attach_type == BPF_SK_REUSEPORT_SELECT ||
                       expected_attach_type == BPF_SK_REUSEPORT_SELECT_OR_MIGRATE
                   ? 0
                   : -EINVAL;
    case BPF_PROG_TYPE_NETFILTER:
        return expected_attach_type == BPF_NETFILTER ? 0 : -EINVAL;
    case BPF_PROG_TYPE_EXT:
    case BPF_PROG_TYPE_SYSCALL:
        return expected_attach_type ? -EINVAL : 0;
    default:
        return 0;
    }
}

}  // namespace

int bpf_prog_load(union bpf_attr* attr, bpfptr uattr, u32 uattr_size)
{
    auto& a = attr->prog_load;
    u32 type = a.prog_type;
    if (a.prog_flags & ~BPF_F_LOAD_MASK)
        return -EINVAL;
    if (sysctl_unprivileged_bpf_disabled && !bpf_capable())
        return -EPERM;
    // The limit depends on the caller's rights. An empty program gets the same -E2BIG as one that
    // is too long.
    if (a.insn_cnt == 0 || a.insn_cnt > (bpf_capable() ? BPF_COMPLEXITY_LIMIT_INSNS : u32(BPF_MAXINSNS)))
        return -E2BIG;
    if (type != BPF_PROG_TYPE_SOCKET_FILTER && type != 8 && !bpf_capable())
        return -EPERM;
    if (is_net_admin_prog_type(type) && !capable(CAP_NET_ADMIN) && !capable(CAP_SYS_ADMIN))
        return -EPERM;
    if (is_perfmon_prog_type(type) && !capable(CAP_PERFMON) && !capable(CAP_SYS_ADMIN))
        return -EPERM;

    // Step 7: the attach target.
    bpf_prog* dst_prog = nullptr;
    struct btf* attach_btf = nullptr;
    if (a.attach_prog_fd) {
        dst_prog = bpf_prog_get(a.attach_prog_fd);
        // The number may name a BTF object instead of a program, so a failed program lookup is
        // followed by a BTF lookup. If that fails too the answer is -EINVAL, whatever the first
        // error was.
        if (IS_ERR(dst_prog)) {
            dst_prog = nullptr;
            attach_btf = btf_get_by_fd(int(a.attach_btf_obj_fd));
            if (IS_ERR(attach_btf))
                return -EINVAL;
            if (!btf_is_kernel(attach_btf)) {
                btf_put(attach_btf);
                return -ENOTSUPP;
            }
        }
    } else if (a.attach_btf_id) {
        attach_btf = bpf_get_btf_kestrum();
        if (IS_ERR(attach_btf))
            return int(PTR_ERR(attach_btf));
        if (!attach_btf)
            return -EINVAL;
        // The reference taken here is the load's own, so that every later path can put attach_btf
        // in the same way, wherever it came from.
        btf_get(attach_btf);
    }
    // Serves the failures before the new program's aux takes over both pointers; after that the
    // program's own cleanup is used.
    auto drop_target = [&] {
        if (dst_prog)
            bpf_prog_put(dst_prog);
        if (attach_btf)
            btf_put(attach_btf);
    };

    // The default is written back into attr, so the check below and the later steps that receive
    // attr see the same value.
    if (type == BPF_PROG_TYPE_SK_REUSEPORT && !a.expected_attach_type)
        a.expected_attach_type = BPF_SK_REUSEPORT_SELECT;
    if (bpf_prog_load_check_attach(type, a.expected_attach_type, attach_btf, a.attach_btf_id, dst_prog)) {
        drop_target();
        return -EINVAL;
    }

    bpf_prog* prog = bpf_prog_alloc(unsigned(bpf_prog_size(a.insn_cnt)), GFP_USER);
    if (!prog) {
        drop_target();
        return -ENOMEM;
    }
    bpf_prog_aux* aux = prog->aux;
    prog->expected_attach_type = a.expected_attach_type;
    aux->attach_btf = attach_btf;
    aux->attach_btf_id = a.attach_btf_id;
    aux->dst_prog = dst_prog;
    aux->dev_bound = a.prog_ifindex != 0;
    aux->sleepable = a.prog_flags & BPF_F_SLEEPABLE;
    aux->xdp_has_frags = a.prog_flags & BPF_F_XDP_HAS_FRAGS;
    aux->user = get_uid(current_cred()->user);
    prog->len = a.insn_cnt;

    // Steps 12 to 17 free the program at once on failure.
    auto free_now = [&](int err) {
        // These references go back before bpf_prog_free, because aux, which holds the pointers,
        // belongs to the program being freed.
        free_uid(aux->user);
        aux->user = nullptr;
        if (aux->attach_btf)
            btf_put(aux->attach_btf);
        aux->attach_btf = nullptr;
        bpf_prog_free(prog);
        return err;
    };
    int err = copy_from_bpfptr(prog->insns, make_bpfptr(a.insns, uattr.is_kernel), size_t(a.insn_cnt) * sizeof(bpf_insn));
    if (err)
        return free_now(-EFAULT);
    prog->jited = 0;
    prog->orig_prog = nullptr;
    // This first reference passes to the descriptor at the end of a successful load.
    atomic64_set(&aux->refcnt, 1);

    if (bpf_prog_is_dev_bound(aux)) {
        err = bpf_prog_dev_bound_init(prog, attr);
        if (err)
            return free_now(err);
    }
    if (type == BPF_PROG_TYPE_EXT && dst_prog && bpf_prog_is_dev_bound(dst_prog->aux)) {
        err = bpf_prog_dev_bound_inherit(prog, dst_prog);
        if (err)
            return free_now(err);
    }

    // The range is tested before the table is asked. An offloaded program gets the offload table
    // below, but its type must still have an entry of its own.
    const bpf_prog_ops* ops = type < BPF_PROG_TYPE_TABLE_SIZE ? bpf_prog_type_ops(type) : nullptr;
    if (!ops)
        return free_now(-EINVAL);
    aux->ops = aux->offload_requested ? &bpf_offload_prog_ops : ops;
    prog->type = type;
    aux->load_time = ktime_get_boottime_ns();
    err = bpf_obj_name_cpy(aux->name, a.prog_name, sizeof(a.prog_name));
    if (err < 0)
        return free_now(err);

    // Steps 18 to 20 free the program as its last reference would.
    err = bpf_check(&prog, attr, uattr, uattr_size);
    // bpf_check receives the address of prog and this call returns a program, so prog may change
    // here. The code below therefore reads prog->aux afresh instead of using the local aux.
    if (!err)
        prog = bpf_prog_select_runtime(prog, &err);
    // The id comes last, once the program is verified and its runtime chosen, because from then on
    // bpf_prog_by_id can hand it to others.
    if (!err)
        err = bpf_prog_alloc_id(prog);
    // No id was stored on this path, so none has to be removed. A program with func_cnt 0 is freed
    // at once, any other after a grace period.
    if (err) {
        __bpf_prog_put_noref(prog, prog->aux->func_cnt != 0);
        return err;
    }

    // Done before the descriptor exists: once it does, another thread may close it and drop the
    // only reference, so prog must not be touched after a successful bpf_prog_new_fd.
    bpf_prog_kallsyms_add(prog);
    err = bpf_prog_new_fd(prog);
    if (err < 0)
        bpf_prog_put(prog);
    return err;
}

namespace {

// Orders the statistics switch's count between descriptors and the sysctl.
DEFINE_MUTEX(bpf_stats_enabled_mutex);
// The switch's count at which no more descriptors are handed out.
constexpr int BPF_STATS_MAX_USERS = 1 << 30;

int bpf_stats_release(inode*, file*)
{
    mutex_guard guard(&bpf_stats_enabled_mutex);
    atomic_dec(&bpf_stats_enabled_key.enabled);
    return 0;
}

const file_operations bpf_stats_fops = {
    .release = bpf_stats_release,
};

}  // namespace

constinit int sysctl_bpf_stats_enabled = 0;

int bpf_enable_stats(union bpf_attr*)
{
    // The dispatcher checked CAP_SYS_ADMIN and the type.
    mutex_guard guard(&bpf_stats_enabled_mutex);
    int fd = -EBUSY;
    if (atomic_read(&bpf_stats_enabled_key.enabled) < BPF_STATS_MAX_USERS) {
        fd = anon_inode_getfd("bpf-stats", &bpf_stats_fops, nullptr, O_CLOEXEC);
        // The descriptor is already visible here and another thread may close it, but its release
        // waits for the mutex. The count is therefore raised before it can be lowered for this
        // descriptor.
        if (fd >= 0)
            atomic_inc(&bpf_stats_enabled_key.enabled);
    }
    return fd;
}

int bpf_stats_handler(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    if (write && !capable(CAP_SYS_ADMIN))
        return -EPERM;
    int* value = static_cast<int*>(table->data);
    mutex_guard guard(&bpf_stats_enabled_mutex);
    // The parser works on a copy through tmp, so a rejected write leaves the sysctl's value and
    // the count as they were.
    int old = *value, val = old;
    ctl_table tmp = *table;
    tmp.data = &val;
    int ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
    // The sysctl adds to the count only when its value changes: 0 to 1 raises it, 1 to 0 lowers
    // it, and writing 1 over 1 does nothing. Statistics stay on while descriptors still hold the
    // count above 0.
    if (write && !ret && val != old) {
        if (val)
            atomic_inc(&bpf_stats_enabled_key.enabled);
        else
            atomic_dec(&bpf_stats_enabled_key.enabled);
        *value = val;
    }
    return ret;
}

int bpf_prog_bind_map(union bpf_attr* attr)
{
    // The dispatcher checked the tail and the flags.
    bpf_prog* prog = bpf_prog_get(attr->prog_bind_map.prog_fd);
    if (IS_ERR(prog))
        return int(PTR_ERR(prog));
    bpf_map* map = bpf_map_get(attr->prog_bind_map.map_fd);
    if (IS_ERR(map)) {
        bpf_prog_put(prog);
        return int(PTR_ERR(map));
    }
    int err = 0;
    bpf_prog_aux* aux = prog->aux;
    {
        // The array and its length change together, and two callers binding the same map must not
        // both miss it in the search.
        mutex_guard guard(&aux->used_maps_mutex);
        bool found = false;
        for (u32 i = 0; i < aux->used_map_cnt; i++)
            found = found || aux->used_maps[i] == map;
        if (found) {
            // The program already holds this map, so the reference from bpf_map_get is surplus and
            // the call succeeds without a change.
            bpf_map_put(map);
        } else {
            // Allocated before anything is changed, so a failure leaves the program's list intact
            // and only the map reference has to go back.
            auto** maps = static_cast<bpf_map**>(kmalloc_array(aux->used_map_cnt + 1, sizeof(bpf_map*), GFP_KERNEL));
            if (!maps) {
                bpf_map_put(map);
                err = -ENOMEM;
            } else {
                if (aux->sleepable)
                    atomic64_inc(&map->sleepable_refcnt);
                for (u32 i = 0; i < aux->used_map_cnt; i++)
                    maps[i] = aux->used_maps[i];
                // The list takes over the reference from bpf_map_get. With two maps bound, the new
                // array has three places and the map goes to index 2.
                maps[aux->used_map_cnt] = map;
                kfree(aux->used_maps);
                aux->used_maps = maps;
                aux->used_map_cnt++;
            }
        }
    }
    bpf_prog_put(prog);
    return err;
}

}  // namespace orvek
