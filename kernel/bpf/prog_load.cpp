// Program objects: loading through bpf() step by step, the "bpf-prog"
// descriptor and its fdinfo, programs by descriptor, references and the
// deferred free of the last one, the program id space, the run-time
// statistics switch (BPF_ENABLE_STATS and kernel.bpf_stats_enabled),
// binding extra maps, and the per-type operation tables.
//
// TODO(interim): references work and the last one frees the program, but
// no program can be loaded (-ENOTSUPP) and no descriptor names one
// (-EBADF, binding a map included).
#include <orvek/anon_inodes.h>
#include <orvek/bpf.h>
#include <orvek/capability.h>
#include <orvek/fcntl.h>
#include <orvek/mutex.h>
#include <orvek/sysctl.h>
#include <orvek/bpf_jit.h>
#include <orvek/bpf_struct_ops.h>
#include <orvek/bpf_verifier.h>
#include <orvek/errno.h>
#include <orvek/err.h>
#include <orvek/filter.h>
#include <orvek/fs.h>

namespace orvek {

const file_operations bpf_prog_file_ops = {};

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
    default:
        return nullptr;
    }
}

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
    default:
        return nullptr;
    }
}

void bpf_prog_add(bpf_prog* prog, int i) { atomic64_add(i, &prog->aux->refcnt); }

void bpf_prog_sub(bpf_prog* prog, int i) { WARN_ON(atomic64_add_return(-i, &prog->aux->refcnt) == 0); }

void bpf_prog_inc(bpf_prog* prog) { atomic64_inc(&prog->aux->refcnt); }

bpf_prog* bpf_prog_inc_not_zero(bpf_prog* prog)
{
    if (!atomic64_inc_not_zero(&prog->aux->refcnt))
        return ERR_PTR<bpf_prog>(-ENOENT);
    return prog;
}

namespace {

// Hooks may still run the program until a grace period has passed.
void bpf_prog_put_rcu(rcu_head* head)
{
    bpf_prog_aux* aux = container_of(head, bpf_prog_aux, rcu);
    bpf_prog_free(aux->prog);
}

}  // namespace

void bpf_prog_put(bpf_prog* prog)
{
    if (atomic64_add_return(-1, &prog->aux->refcnt) == 0)
        call_rcu(&prog->aux->rcu, bpf_prog_put_rcu);
}

bpf_prog* bpf_prog_get(u32) { return ERR_PTR<bpf_prog>(-EBADF); }

bpf_prog* bpf_prog_get_type_dev(u32, u32, bool) { return ERR_PTR<bpf_prog>(-EBADF); }

bool bpf_prog_get_ok(bpf_prog* prog, const u32* attach_type, bool attach_drv)
{
    if (attach_type && prog->type != *attach_type)
        return false;
    return !bpf_prog_is_dev_bound(prog->aux) || attach_drv;
}

int bpf_prog_new_fd(bpf_prog*) { return -ENOTSUPP; }

void bpf_prog_get_stats(const bpf_prog* prog, bpf_prog_stats* stats)
{
    *stats = {};
    if (!prog->stats)
        return;
    unsigned seq;
    do {
        seq = read_seqcount_begin(&prog->stats->syncp);
        stats->run_cnt = prog->stats->run_cnt;
        stats->run_time_ns = prog->stats->run_time_ns;
        stats->recursion_misses = prog->stats->recursion_misses;
    } while (read_seqcount_retry(&prog->stats->syncp, seq));
}

void bpf_prog_inc_misses_counter(bpf_prog*) {}

bpf_prog* bpf_prog_by_id(u32) { return ERR_PTR<bpf_prog>(-ENOENT); }

int bpf_prog_load(union bpf_attr*, bpfptr, u32) { return -ENOTSUPP; }

namespace {

// Orders the statistics switch's count between descriptors and the sysctl.
DEFINE_MUTEX(bpf_stats_enabled_mutex);
// The switch's count at which no more descriptors are handed out.
constexpr int BPF_STATS_MAX_USERS = 1 << 30;

int bpf_stats_release(inode*, file*)
{
    mutex_lock(&bpf_stats_enabled_mutex);
    atomic_dec(&bpf_stats_enabled_key.enabled);
    mutex_unlock(&bpf_stats_enabled_mutex);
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
    mutex_lock(&bpf_stats_enabled_mutex);
    int fd = -EBUSY;
    if (atomic_read(&bpf_stats_enabled_key.enabled) < BPF_STATS_MAX_USERS) {
        fd = anon_inode_getfd("bpf-stats", &bpf_stats_fops, nullptr, O_CLOEXEC);
        if (fd >= 0)
            atomic_inc(&bpf_stats_enabled_key.enabled);
    }
    mutex_unlock(&bpf_stats_enabled_mutex);
    return fd;
}

int bpf_stats_handler(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    if (write && !capable(CAP_SYS_ADMIN))
        return -EPERM;
    int* value = static_cast<int*>(table->data);
    mutex_lock(&bpf_stats_enabled_mutex);
    int old = *value, val = old;
    ctl_table tmp = *table;
    tmp.data = &val;
    int ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
    if (write && !ret && val != old) {
        if (val)
            atomic_inc(&bpf_stats_enabled_key.enabled);
        else
            atomic_dec(&bpf_stats_enabled_key.enabled);
        *value = val;
    }
    mutex_unlock(&bpf_stats_enabled_mutex);
    return ret;
}

// No program is found by descriptor.
int bpf_prog_bind_map(union bpf_attr*) { return -EBADF; }

}  // namespace orvek
