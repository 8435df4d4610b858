// Classic and eBPF socket filters: the socket options that attach, detach,
// lock and read filters, the run of a socket's filter on each received
// packet, reuseport selection programs, and programs made from classic
// filters for other kernel users.
//
// A socket's filter is published with RCU and read under RCU by the
// receive paths; the record and its program go after a grace period. Each
// filter is charged to its socket's option memory for as long as the
// socket holds it.
#include <orvek/bpf_jit.h>
#include <orvek/bpf_map_types.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/filter.h>
#include <orvek/pkt_sched.h>
#include <orvek/rcupdate.h>
#include <orvek/skbuff.h>
#include <orvek/slab.h>
#include <orvek/sock.h>
#include <orvek/sock_reuseport.h>
#include <orvek/string.h>
#include <orvek/uaccess.h>

namespace orvek {

namespace {

// The 20 bytes of the control block that programs address.
constexpr size_t BPF_SKB_CB_LEN = 20;
// The program type of a converted classic program, and the verdict of a
// selection program that keeps its choice.
constexpr u32 PROG_TYPE_CONVERTED = 0;
constexpr u32 SELECT_PASS = 1;
unsigned char* bpf_skb_cb(sk_buff* skb) { return qdisc_skb_cb(skb)->data; }

// Charge and uncharge both derive the amount from prog->len, so the length must not change while a
// socket holds the filter.
unsigned int filter_charge_size(const bpf_prog* prog) { return unsigned(bpf_prog_size(prog->len)); }

void sk_filter_release_rcu(rcu_head* rcu)
{
    sk_filter* fp = container_of(rcu, sk_filter, rcu);
    __bpf_prog_release(fp->prog);
    kfree(fp);
}

void sk_filter_release(sk_filter* fp)
{
    if (refcount_dec_and_test(&fp->refcnt))
        call_rcu(&fp->rcu, sk_filter_release_rcu);
}

bool __sk_filter_charge(struct sock* sk, sk_filter* fp)
{
    // With a limit of 20480 and 20000 bytes in use, a filter of 479 bytes fits and one of 480 does
    // not.
    int filter_size = int(filter_charge_size(fp->prog));
    int optmem_max = READ_ONCE(net_core.optmem_max);
    // Reaching the limit counts as exceeding it.
    if (filter_size <= optmem_max && atomic_read(&sk->sk_omem_alloc) + filter_size < optmem_max) {
        atomic_add(filter_size, &sk->sk_omem_alloc);
        return true;
    }
    return false;
}

// Must run before bpf_prepare_filter turns the instructions into eBPF, because this copy is what
// sk_get_filter hands back. On failure orig_prog is not set and the caller frees the program.
int bpf_prog_store_orig_filter(bpf_prog* fp, const bpf_fprog* fprog)
{
    unsigned int fsize = fprog->len * unsigned(sizeof(bpf_classic_insn));
    auto* fkprog = static_cast<sock_fprog_kern*>(kmalloc(sizeof(sock_fprog_kern), GFP_KERNEL | __GFP_NOWARN));
    if (!fkprog)
        return -ENOMEM;
    fkprog->len = fprog->len;
    fkprog->filter = static_cast<bpf_classic_insn*>(kmemdup(fp->insns, fsize, GFP_KERNEL | __GFP_NOWARN));
    if (!fkprog->filter) {
        kfree(fkprog);
        return -ENOMEM;
    }
    fp->orig_prog = fkprog;
    return 0;
}

// A new program record holding a copy of a user's classic program, checked
// and converted.
bpf_prog* __get_filter(bpf_fprog* fprog, struct sock* sk)
{
    if (sock_flag(sk, SOCK_FILTER_LOCKED))
        return ERR_PTR<bpf_prog>(-EPERM);
    if (!fprog->filter || fprog->len == 0 || fprog->len > BPF_MAXINSNS)
        return ERR_PTR<bpf_prog>(-EINVAL);
    unsigned int fsize = fprog->len * unsigned(sizeof(bpf_classic_insn));
    bpf_prog* prog = bpf_prog_alloc(unsigned(bpf_prog_size(fprog->len)), gfp_t{});
    if (!prog)
        return ERR_PTR<bpf_prog>(-ENOMEM);
    if (copy_from_user(prog->insns, fprog->filter, fsize)) {
        __bpf_prog_free(prog);
        return ERR_PTR<bpf_prog>(-EFAULT);
    }
    prog->len = fprog->len;
    if (bpf_prog_store_orig_filter(prog, fprog)) {
        __bpf_prog_free(prog);
        return ERR_PTR<bpf_prog>(-ENOMEM);
    }
    // Releases the program on failure.
    return bpf_prepare_filter(prog, nullptr);
}

// On success the socket's filter takes over the program; on failure it stays with the caller,
// which releases it in the way that fits its origin.
int __sk_attach_prog(bpf_prog* prog, struct sock* sk)
{
    auto* fp = static_cast<sk_filter*>(kmalloc(sizeof(sk_filter), GFP_KERNEL));
    if (!fp)
        return -ENOMEM;
    fp->prog = prog;
    // The new filter is charged while the old one still counts, so a replacement needs room for
    // both. If it fails near the limit, the old filter stays attached.
    if (!__sk_filter_charge(sk, fp)) {
        kfree(fp);
        return -ENOMEM;
    }
    refcount_set(&fp->refcnt, 1);
    // The condition is a constant true, so nothing here verifies that updates are serialised;
    // callers have to see to that, normally with the socket lock.
    sk_filter* old_fp = rcu_dereference_protected(sk->sk_filter, true);
    rcu_assign_pointer(sk->sk_filter, fp);
    if (old_fp)
        sk_filter_uncharge(sk, old_fp);
    return 0;
}

bpf_prog* __get_bpf(u32 ufd, struct sock* sk)
{
    if (sock_flag(sk, SOCK_FILTER_LOCKED))
        return ERR_PTR<bpf_prog>(-EPERM);
    return bpf_prog_get_type_dev(ufd, BPF_PROG_TYPE_SOCKET_FILTER, false);
}

// aux is reached through the program, so prog is fetched first, and the classic copy goes before
// the program that points to it.
void sk_reuseport_prog_free_rcu(rcu_head* rcu)
{
    bpf_prog_aux* aux = container_of(rcu, bpf_prog_aux, rcu);
    bpf_prog* prog = aux->prog;
    bpf_release_orig_filter(prog);
    bpf_prog_free(prog);
}

}  // namespace

// The control block belongs to the layer that holds the packet. A program that uses it starts with
// 20 zero bytes, and the former contents return after the run; other programs skip the copying.
u32 bpf_prog_run_save_cb(const bpf_prog* prog, sk_buff* skb)
{
    if (!prog->cb_access)
        return bpf_prog_run(prog, skb);
    unsigned char saved[BPF_SKB_CB_LEN];
    unsigned char* cb = bpf_skb_cb(skb);
    memcpy(saved, cb, sizeof(saved));
    memset(cb, 0, sizeof(saved));
    u32 res = bpf_prog_run(prog, skb);
    memcpy(cb, saved, sizeof(saved));
    return res;
}

// For callers that do not need the control block's contents afterwards: it is cleared but not
// restored.
u32 bpf_prog_run_clear_cb(const bpf_prog* prog, sk_buff* skb)
{
    if (prog->cb_access)
        memset(bpf_skb_cb(skb), 0, BPF_SKB_CB_LEN);
    return bpf_prog_run(prog, skb);
}

int copy_bpf_fprog_from_user(bpf_fprog* dst, sockptr_t src, int len)
{
    if (len != int(sizeof(bpf_fprog)))
        return -EINVAL;
    if (copy_from_sockptr(dst, src, sizeof(bpf_fprog)))
        return -EFAULT;
    return 0;
}

int sk_attach_filter(bpf_fprog* fprog, struct sock* sk)
{
    bpf_prog* prog = __get_filter(fprog, sk);
    if (IS_ERR(prog))
        return int(PTR_ERR(prog));
    int err = __sk_attach_prog(prog, sk);
    if (err) {
        // The program was made here and is released directly, whereas sk_attach_bpf only drops the
        // reference it took from a descriptor.
        __bpf_prog_release(prog);
        return err;
    }
    return 0;
}

int sk_attach_bpf(u32 ufd, struct sock* sk)
{
    bpf_prog* prog = __get_bpf(ufd, sk);
    if (IS_ERR(prog))
        return int(PTR_ERR(prog));
    int err = __sk_attach_prog(prog, sk);
    if (err) {
        bpf_prog_put(prog);
        return err;
    }
    return 0;
}

int sk_detach_filter(struct sock* sk)
{
    if (sock_flag(sk, SOCK_FILTER_LOCKED))
        return -EPERM;
    sk_filter* filter = rcu_dereference_protected(sk->sk_filter, true);
    if (!filter)
        return -ENOENT;
    // Unpublished first, so that new readers find no filter; those already running it are covered
    // by the grace period.
    RCU_INIT_POINTER(sk->sk_filter, static_cast<sk_filter*>(nullptr));
    sk_filter_uncharge(sk, filter);
    return 0;
}

// len counts instructions, not bytes. For a filter of 10 instructions, 0 asks for the size and
// returns 10, 4 gives -EINVAL, and 10 or more copies the filter and returns 10. Without a filter
// the result is 0.
int sk_get_filter(struct sock* sk, sockptr_t optval, unsigned int len)
{
    int ret = 0;
    sockopt_lock_sock(sk);
    sk_filter* filter = rcu_dereference_protected(sk->sk_filter, true);
    if (!filter)
        goto out;
    {
        sock_fprog_kern* fprog = filter->prog->orig_prog;
        if (!fprog) {
            // An eBPF filter has no classic form to give back.
            ret = -EACCES;
            goto out;
        }
        ret = fprog->len;
        if (!len)
            goto out;
        if (len < fprog->len) {
            ret = -EINVAL;
            goto out;
        }
        if (copy_to_sockptr(optval, fprog->filter, size_t(fprog->len) * sizeof(bpf_classic_insn))) {
            ret = -EFAULT;
            goto out;
        }
    }
out:
    sockopt_release_sock(sk);
    return ret;
}

// Lets a further socket hold an existing filter. A count that has reached zero belongs to a record
// on its way out and must not be revived; if the charge fails, the new reference is given back.
bool sk_filter_charge(struct sock* sk, sk_filter* fp)
{
    if (!refcount_inc_not_zero(&fp->refcnt))
        return false;
    if (!__sk_filter_charge(sk, fp)) {
        sk_filter_release(fp);
        return false;
    }
    return true;
}

void sk_filter_uncharge(struct sock* sk, sk_filter* fp)
{
    // The size is read through fp, so the charge comes off before the reference that keeps fp
    // alive.
    atomic_sub(int(filter_charge_size(fp->prog)), &sk->sk_omem_alloc);
    sk_filter_release(fp);
}

int sk_filter_trim_cap(struct sock* sk, sk_buff* skb, unsigned int cap)
{
    // Memory from the emergency reserves is only for sockets that help
    // to reclaim memory.
    if (skb->pfmemalloc && !sock_flag(sk, SOCK_MEMALLOC))
        return -ENOMEM;
    int err = 0;
    rcu_read_guard rcu;
    sk_filter* filter = rcu_dereference(sk->sk_filter);
    if (filter) {
        // The program sees the receiving socket in skb->sk, which is lent for the run and then put
        // back.
        struct sock* save_sk = skb->sk;
        skb->sk = sk;
        u32 pkt_len = bpf_prog_run_save_cb(filter->prog, skb);
        skb->sk = save_sk;
        // The verdict is a length to keep, and 0 rejects the packet. cap sets a floor: with a cap
        // of 20, a verdict of 4 still leaves 20 bytes. A value beyond the packet's length trims
        // nothing.
        err = pkt_len ? pskb_trim(skb, max(cap, pkt_len)) : -EPERM;
    }
    return err;
}

// ---- Reuseport selection programs ------------------------------------------------------------

int sk_reuseport_attach_filter(bpf_fprog* fprog, struct sock* sk)
{
    bpf_prog* prog = __get_filter(fprog, sk);
    if (IS_ERR(prog))
        return int(PTR_ERR(prog));
    int err;
    // The size is only compared with the limit; no option memory is charged to the socket on this
    // path.
    if (filter_charge_size(prog) > unsigned(READ_ONCE(net_core.optmem_max)))
        err = -ENOMEM;
    else
        err = reuseport_attach_prog(sk, prog);
    if (err)
        __bpf_prog_release(prog);
    return err;
}

int sk_reuseport_attach_bpf(u32 ufd, struct sock* sk)
{
    if (sock_flag(sk, SOCK_FILTER_LOCKED))
        return -EPERM;
    bpf_prog* prog = bpf_prog_get_type_dev(ufd, BPF_PROG_TYPE_SOCKET_FILTER, false);
    // Only -EINVAL, the answer to a program of another type, leads to a second try; other errors
    // are returned as they are.
    if (PTR_ERR_OR_ZERO(prog) == -EINVAL)
        prog = bpf_prog_get_type_dev(ufd, BPF_PROG_TYPE_SK_REUSEPORT, false);
    if (IS_ERR(prog))
        return int(PTR_ERR(prog));
    int err;
    // The size limit applies to socket filters only; selection programs are restricted by the kind
    // of socket instead.
    if (prog->type == BPF_PROG_TYPE_SK_REUSEPORT) {
        // Selection programs see the context of TCP and UDP over IP only.
        if ((sk->sk_type != SOCK_STREAM && sk->sk_type != SOCK_DGRAM) ||
            (sk->sk_protocol != IPPROTO_UDP && sk->sk_protocol != IPPROTO_TCP) ||
            (sk->sk_family != AF_INET && sk->sk_family != AF_INET6)) {
            err = -ENOTSUPP;
            goto err_prog_put;
        }
    } else if (filter_charge_size(prog) > unsigned(READ_ONCE(net_core.optmem_max))) {
        err = -ENOMEM;
        goto err_prog_put;
    }
    err = reuseport_attach_prog(sk, prog);
    if (!err)
        return 0;
err_prog_put:
    bpf_prog_put(prog);
    return err;
}

void sk_reuseport_prog_free(bpf_prog* prog)
{
    if (!prog)
        return;
    // Converted classic programs are freed outright, so they wait for a grace period first; loaded
    // ones just lose one reference.
    if (prog->type == PROG_TYPE_CONVERTED)
        call_rcu(&prog->aux->rcu, sk_reuseport_prog_free_rcu);
    else
        bpf_prog_put(prog);
}

struct sock* bpf_run_sk_reuseport(sock_reuseport* reuse, struct sock* sk, bpf_prog* prog, sk_buff* skb,
                                  struct sock* migrating_sk, u32 hash)
{
    sk_reuseport_kern reuse_kern = {};
    reuse_kern.skb = skb;
    reuse_kern.sk = sk;
    reuse_kern.selected_sk = nullptr;
    reuse_kern.migrating_sk = migrating_sk;
    reuse_kern.data_end = skb->data + skb_headlen(skb);
    reuse_kern.hash = hash;
    reuse_kern.reuseport_id = reuse->reuse_group_id;
    reuse_kern.bind_inany = reuse->bind_any;
    u32 action = bpf_prog_run(prog, &reuse_kern);
    // A pass without a selection returns null and leaves the choice to the caller. Other actions
    // become an error pointer, which the caller must tell apart from null.
    if (action == SELECT_PASS)
        return reuse_kern.selected_sk;
    return ERR_PTR<struct sock>(-ECONNREFUSED);
}

int sk_select_reuseport(sk_reuseport_kern* reuse_kern, bpf_map* map, void* key, u32 flags)
{
    (void)flags;
    bool is_sockarray = map->map_type == BPF_MAP_TYPE_REUSEPORT_SOCKARRAY;
    auto* selected_sk = static_cast<struct sock*>(map->ops->map_lookup_elem(map, key));
    if (!selected_sk)
        return -ENOENT;
    // A socket found by a lookup that took a reference loses it on every
    // failure.
    auto put_ref = [](struct sock* sk) {
        // Lookups take no reference on full sockets flagged SOCK_RCU_FREE. The order matters:
        // request and time-wait sockets are not full sockets, so their flags must not be read.
        if (!sk_fullsock(sk) || !sock_flag(sk, SOCK_RCU_FREE))
            sock_put(sk);
    };
    sock_reuseport* reuse = rcu_dereference(selected_sk->sk_reuseport_cb);
    // The socket is in no group now. A socket array reports that like an empty slot, other maps as
    // an invalid entry.
    if (!reuse) {
        put_ref(selected_sk);
        return is_sockarray ? -ENOENT : -EINVAL;
    }
    // The choice must stay within the group that is being served. The error names the first
    // difference found: protocol, then family, then merely another group.
    if (reuse->reuse_group_id != reuse_kern->reuseport_id) {
        struct sock* sk = reuse_kern->sk;
        int ret;
        if (sk->sk_protocol != selected_sk->sk_protocol)
            ret = -EPROTOTYPE;
        else if (sk->sk_family != selected_sk->sk_family)
            ret = -EAFNOSUPPORT;
        else
            ret = -EBADFD;
        put_ref(selected_sk);
        return ret;
    }
    reuse_kern->selected_sk = selected_sk;
    return 0;
}

namespace {

u64 bpf_sk_select_reuseport(u64 ctx, u64 map, u64 key, u64 flags, u64)
{
    // Widening through s64 keeps a negative errno negative in the 64-bit result.
    return u64(s64(sk_select_reuseport(reinterpret_cast<sk_reuseport_kern*>(uintptr_t(ctx)),
                                       reinterpret_cast<bpf_map*>(uintptr_t(map)),
                                       reinterpret_cast<void*>(uintptr_t(key)), u32(flags))));
}

}  // namespace

const bpf_func_proto sk_select_reuseport_proto = {
    .func = bpf_sk_select_reuseport,
    .ret_type = RET_INTEGER,
    .arg_type = {ARG_PTR_TO_CTX, ARG_CONST_MAP_PTR, ARG_PTR_TO_MAP_KEY, ARG_ANYTHING},
};

// ---- Programs for kernel users ---------------------------------------------------------------

int bpf_prog_create(bpf_prog** pfp, bpf_fprog* fprog)
{
    if (!fprog->filter || fprog->len == 0 || fprog->len > BPF_MAXINSNS)
        return -EINVAL;
    unsigned int fsize = fprog->len * unsigned(sizeof(bpf_classic_insn));
    bpf_prog* fp = bpf_prog_alloc(unsigned(bpf_prog_size(fprog->len)), gfp_t{});
    if (!fp)
        return -ENOMEM;
    memcpy(fp->insns, fprog->filter, fsize);
    fp->len = fprog->len;
    // A kernel user's program needs no classic copy.
    fp->orig_prog = nullptr;
    // A failed program is already released here, so only the returned pointer may be used from now
    // on. The caller's pointer is written on success alone.
    fp = bpf_prepare_filter(fp, nullptr);
    if (IS_ERR(fp))
        return int(PTR_ERR(fp));
    *pfp = fp;
    return 0;
}

int bpf_prog_create_from_user(bpf_prog** pfp, bpf_fprog* fprog, bpf_aux_classic_check_t trans, bool save_orig)
{
    if (!fprog->filter || fprog->len == 0 || fprog->len > BPF_MAXINSNS)
        return -EINVAL;
    unsigned int fsize = fprog->len * unsigned(sizeof(bpf_classic_insn));
    bpf_prog* fp = bpf_prog_alloc(unsigned(bpf_prog_size(fprog->len)), gfp_t{});
    if (!fp)
        return -ENOMEM;
    if (copy_from_user(fp->insns, fprog->filter, fsize)) {
        __bpf_prog_free(fp);
        return -EFAULT;
    }
    fp->len = fprog->len;
    fp->orig_prog = nullptr;
    // Has to precede the conversion, as the copy is made from the classic instructions.
    if (save_orig && bpf_prog_store_orig_filter(fp, fprog)) {
        __bpf_prog_free(fp);
        return -ENOMEM;
    }
    fp = bpf_prepare_filter(fp, trans);
    if (IS_ERR(fp))
        return int(PTR_ERR(fp));
    *pfp = fp;
    return 0;
}

void bpf_prog_destroy(bpf_prog* fp) { __bpf_prog_release(fp); }

}  // namespace orvek
