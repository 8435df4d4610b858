// The sock record's lifecycle: allocation from a protocol, initialisation,
// cloning, the two reference counts and freeing; the protocol registry with
// its in-use indices and per-namespace counters; the default callbacks,
// cookies, capability checks and the stubs families use for operations they
// do not offer.
#include <orvek/bitmap.h>
#include <orvek/bpf.h>
#include <orvek/busy_poll.h>
#include <orvek/capability.h>
#include <orvek/cred.h>
#include <orvek/dst.h>
#include <orvek/atomic.h>
#include <orvek/errno.h>
#include <orvek/filter.h>
#include <orvek/fasync.h>
#include <orvek/fs.h>
#include <orvek/inet_sock.h>
#include <orvek/init.h>
#include <orvek/ip.h>
#include <orvek/kmod.h>
#include <orvek/module.h>
#include <orvek/mutex.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/panic.h>
#include <orvek/pid.h>
#include <orvek/request_sock.h>
#include <orvek/printk.h>
#include <orvek/ratelimit.h>
#include <orvek/signal.h>
#include <orvek/slab.h>
#include <orvek/sock.h>
#include <orvek/sock_diag.h>
#include <orvek/sock_reuseport.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/user_namespace.h>
#include <orvek/xfrm.h>

#include "sock_internal.h"

namespace orvek {

// sock_init_data_uid copies the default buffer sizes and busy_read into the sock it sets up, so a
// later change here does not reach socks that are already initialised.
constinit net_core_settings net_core = {
    .wmem_max = 180224,
    .rmem_max = 180224,
    .wmem_default = 180224,
    .rmem_default = 180224,
    .optmem_max = 10240,
    .mem_pcpu_rsv = 256,
    .high_order_alloc_disable = {},
    .busy_read = 0,
    .max_skb_frags = 17,
    .tstamp_allow_data = 1,
    .skb_defer_max = 64,
};

unsigned long memalloc_socks;

// ---- Protocol registry ------------------------------------------------------------

namespace {

// Guards both the list of protocols and the bitmap of in-use indices, so that an index and its
// list entry appear and go together.
DEFINE_MUTEX(proto_list_mutex);
constinit list_head proto_list = LIST_HEAD_INIT(proto_list);
// A set bit means that the index belongs to a registered protocol.
constinit unsigned long proto_inuse_idx[BITS_TO_LONGS(PROTO_INUSE_NR)];

// Per namespace: one count of all user sockets, then one per in-use index.
struct prot_inuse {
    int all;
    int val[PROTO_INUSE_NR];
};

// Registration of net_inuse_ops fills this in, so the counters cannot be reached before
// net_inuse_init has run.
unsigned int prot_inuse_id;

pernet_operations net_inuse_ops = {
    .list = {},
    .id = &prot_inuse_id,
    .size = sizeof(prot_inuse),
};

prot_inuse* net_prot_inuse(const net* net) { return static_cast<prot_inuse*>(net_generic(net, prot_inuse_id)); }

// Needs proto_list_mutex held, since finding a free bit and setting it are two steps. With bits 0
// and 1 taken the protocol gets index 2. When the bitmap is full the search returns
// PROTO_INUSE_NR, and inuse_idx is left as it was.
int assign_proto_idx(proto* prot)
{
    unsigned long idx = find_first_zero_bit(proto_inuse_idx, PROTO_INUSE_NR);
    if (idx >= PROTO_INUSE_NR) {
        pr_err("sock: PROTO_INUSE_NR exhausted\n");
        return -ENOSPC;
    }
    prot->inuse_idx = unsigned(idx);
    set_bit(idx, proto_inuse_idx);
    return 0;
}

void release_proto_idx(proto* prot)
{
    // PROTO_INUSE_NR is one past the last valid index, so a protocol carrying it has no bit to
    // clear.
    if (prot->inuse_idx != PROTO_INUSE_NR)
        clear_bit(prot->inuse_idx, proto_inuse_idx);
}

// Clearing each pointer after its release makes a second call do nothing, and lets this undo a
// set-up that stopped halfway: freeing a null name or destroying a null cache has no effect.
void tw_prot_cleanup(timewait_sock_ops* twsk_prot)
{
    if (!twsk_prot)
        return;
    kfree(twsk_prot->twsk_slab_name);
    twsk_prot->twsk_slab_name = nullptr;
    kmem_cache_destroy(twsk_prot->twsk_slab);
    twsk_prot->twsk_slab = nullptr;
}

void req_prot_cleanup(request_sock_ops* rsk_prot)
{
    if (!rsk_prot)
        return;
    kfree(rsk_prot->slab_name);
    rsk_prot->slab_name = nullptr;
    kmem_cache_destroy(rsk_prot->slab);
    rsk_prot->slab = nullptr;
}

// On failure the name may already be allocated. It is not freed here; proto_register does so
// through req_prot_cleanup.
int req_prot_init(proto* prot)
{
    request_sock_ops* rsk_prot = prot->rsk_prot;
    if (!rsk_prot)
        return 0;
    rsk_prot->slab_name = kasprintf(GFP_KERNEL, "request_sock_%s", prot->name);
    if (!rsk_prot->slab_name)
        return -ENOMEM;
    rsk_prot->slab = kmem_cache_create(rsk_prot->slab_name, rsk_prot->obj_size, 0, prot->slab_flags, nullptr);
    if (!rsk_prot->slab) {
        pr_crit("sock: %s: Can't create request sock SLAB cache!\n", prot->name);
        return -ENOMEM;
    }
    return 0;
}

// Leaves a partial set-up to tw_prot_cleanup, in the same way as req_prot_init does to its own
// counterpart.
int tw_prot_init(proto* prot)
{
    timewait_sock_ops* tw = prot->twsk_prot;
    if (!tw)
        return 0;
    tw->twsk_slab_name = kasprintf(GFP_KERNEL, "tw_sock_%s", prot->name);
    if (!tw->twsk_slab_name)
        return -ENOMEM;
    tw->twsk_slab = kmem_cache_create(tw->twsk_slab_name, tw->twsk_obj_size, 0, prot->slab_flags, nullptr);
    if (!tw->twsk_slab) {
        pr_crit("sock: %s: Can't create timewait sock SLAB cache!\n", prot->name);
        return -ENOMEM;
    }
    return 0;
}

int net_inuse_init()
{
    // Creating any user sock adds to these counters, so start-up cannot go on without them.
    if (register_pernet_subsys(&net_inuse_ops))
        panic("Cannot initialize net inuse counters");
    return 0;
}

}  // namespace

int sock_inuse_init_net() { return net_inuse_init(); }

namespace {

// The protocol registry's start-up step, after every family's core set-up.
// There is no protocol listing in /proc, so it has nothing to register.
int proto_init() { return 0; }
subsys_initcall(proto_init);

}  // namespace

// The caches are made before the protocol gets its index and joins the list, so a listed protocol
// is complete. A bad record gives -EINVAL, a failed cache -ENOBUFS and a full index bitmap
// -ENOSPC; none of them leaves the protocol on the list.
int proto_register(proto* prot, int alloc_slab)
{
    // A protocol that accounts for its memory must also bring its limits and its per-CPU reserve;
    // the two checks run before anything is allocated.
    if (prot->memory_allocated && !prot->sysctl_mem) {
        pr_err("sock: %s: missing sysctl_mem\n", prot->name);
        return -EINVAL;
    }
    if (prot->memory_allocated && !prot->per_cpu_fw_alloc) {
        pr_err("sock: %s: missing per_cpu_fw_alloc\n", prot->name);
        return -EINVAL;
    }
    if (alloc_slab) {
        prot->slab = kmem_cache_create_usercopy(prot->name, prot->obj_size, 0, SLAB_HWCACHE_ALIGN | prot->slab_flags,
                                                prot->useroffset, prot->usersize, nullptr);
        if (!prot->slab) {
            pr_crit("sock: %s: Can't create sock SLAB cache!\n", prot->name);
            return -ENOBUFS;
        }
        // The second set-up is skipped when the first fails, yet both cleanups run. That works
        // only if the name and cache pointers in twsk_prot start out null.
        if (req_prot_init(prot) || tw_prot_init(prot)) {
            tw_prot_cleanup(prot->twsk_prot);
            req_prot_cleanup(prot->rsk_prot);
            kmem_cache_destroy(prot->slab);
            prot->slab = nullptr;
            return -ENOBUFS;
        }
    }
    int ret;
    {
        mutex_guard g(&proto_list_mutex);
        ret = assign_proto_idx(prot);
        if (!ret)
            list_add(&prot->node, &proto_list);
    }
    // Without alloc_slab no cache was made here, so there is nothing to undo.
    if (ret && alloc_slab) {
        tw_prot_cleanup(prot->twsk_prot);
        req_prot_cleanup(prot->rsk_prot);
        kmem_cache_destroy(prot->slab);
        prot->slab = nullptr;
    }
    return ret;
}

// All socks and request or timewait records of the protocol must be gone by now, since their
// memory comes from the caches destroyed here. For a protocol registered without caches the
// pointers are null and the destroy calls do nothing.
void proto_unregister(proto* prot)
{
    {
        mutex_guard g(&proto_list_mutex);
        release_proto_idx(prot);
        list_del(&prot->node);
    }
    kmem_cache_destroy(prot->slab);
    prot->slab = nullptr;
    req_prot_cleanup(prot->rsk_prot);
    tw_prot_cleanup(prot->twsk_prot);
}

// Interrupts are off so that a handler on this CPU cannot slip its own update in between the load
// and the store of the addition.
void sock_prot_inuse_add(const net* net, const proto* prot, int val)
{
    irq_save_guard g;
    net_prot_inuse(net)->val[prot->inuse_idx] += val;
}

// Counts socks that hold a full namespace reference: sk_take_net and sk_net_refcnt_upgrade add
// one, and __sk_free takes it away.
void sock_inuse_add(const net* net, int val)
{
    irq_save_guard g;
    net_prot_inuse(net)->all += val;
}

int sock_prot_inuse_get(net* net, proto* prot)
{
    int res = net_prot_inuse(net)->val[prot->inuse_idx];
    // A count that is below zero at the moment of reading is reported as 0.
    return res >= 0 ? res : 0;
}

int sock_inuse_get(net* net) { return net_prot_inuse(net)->all; }

// ---- Allocation --------------------------------------------------------------------

namespace {

// Everything of the record except the next word of sk_node, which lockless
// lookups may still read after a free and reuse.
void sk_prot_clear_nulls(struct sock* sk, unsigned size)
{
    char* base = reinterpret_cast<char*>(sk);
    // The record is cleared in two pieces around the next word. If that word lay at offset 104 and
    // were 8 bytes wide in a record of 1000, the first memset would cover 104 bytes and the second
    // 888, starting at 112.
    char* node_next = reinterpret_cast<char*>(&sk->sk_node.next);
    memset(base, 0, size_t(node_next - base));
    char* after = node_next + sizeof(sk->sk_node.next);
    memset(after, 0, size - size_t(after - base));
}

// Returns memory together with a reference on the protocol's module; sk_prot_free gives both back.
// With zero false the content is undefined and the caller must fill it, as sk_clone_lock does.
struct sock* sk_prot_alloc(proto* prot, gfp_t priority, bool zero)
{
    struct sock* sk;
    kmem_cache* slab = prot->slab;
    if (slab) {
        // The allocator must not do the clearing, because it would wipe the next word as well.
        // __GFP_ZERO is masked out and sk_prot_clear_nulls does the work instead.
        sk = static_cast<sock*>(kmem_cache_alloc(slab, priority & ~__GFP_ZERO));
        if (!sk)
            return nullptr;
        if (zero || (priority & __GFP_ZERO))
            sk_prot_clear_nulls(sk, prot->obj_size);
    } else {
        sk = static_cast<sock*>(kmalloc(prot->obj_size, priority | (zero ? __GFP_ZERO : gfp_t{})));
        if (!sk)
            return nullptr;
    }
    // Without the module reference the protocol's code could be unloaded under a live sock, so the
    // memory goes back and the allocation fails.
    if (!try_module_get(prot->owner)) {
        if (slab)
            kmem_cache_free(slab, sk);
        else
            kfree(sk);
        return nullptr;
    }
    return sk;
}

void sk_prot_free(proto* prot, struct sock* sk)
{
    // The owner is read first and released last: once the module reference is gone, prot itself
    // may disappear with its module.
    module* owner = prot->owner;
    if (prot->slab)
        kmem_cache_free(prot->slab, sk);
    else
        kfree(sk);
    module_put(owner);
}

void sock_lock_init(struct sock* sk)
{
    sk->sk_lock.owned = 0;
    __init_waitqueue_head(&sk->sk_lock.wq, "&sk->sk_lock.wq", nullptr);
}

// sk_net_refcnt must be set before this call, as it picks the kind of reference. A user sock keeps
// the namespace alive and is counted; a kernel sock holds only a passive reference, which keeps
// the structure's memory but does not stop the namespace from being shut down.
void sk_take_net(struct sock* sk, net* net)
{
    if (sk->sk_net_refcnt) {
        get_net(net);
        sock_inuse_add(net, 1);
    } else {
        net_passive_inc(net);
    }
    sk->sk_net = net;
}

}  // namespace

// The result is not ready for use: sk_refcnt is still zero until sock_init_data_uid sets it, and
// the queues and callbacks are not set up either.
struct sock* sk_alloc(net* net, int family, gfp_t priority, proto* prot, int kern)
{
    struct sock* sk = sk_prot_alloc(prot, priority | __GFP_ZERO, true);
    if (!sk)
        return nullptr;
    sk->sk_family = u16(family);
    sk->sk_prot = sk->sk_prot_creator = prot;
    sk->sk_kern_sock = kern ? 1 : 0;
    sock_lock_init(sk);
    // Must come before sk_take_net, which reads it.
    sk->sk_net_refcnt = kern ? 0 : 1;
    sk_take_net(sk, net);
    // This one unit stands for the sock itself and is dropped by sk_free. Whoever holds further
    // units keeps the record in memory after the last sk_refcnt reference is gone.
    refcount_set(&sk->sk_wmem_alloc, 1);
    sk_tx_queue_clear(sk);
    return sk;
}

// Expects a record from sk_alloc and makes it usable, whether or not a socket is attached. The
// callbacks set here are defaults that a protocol can replace afterwards.
void sock_init_data_uid(socket* sock, struct sock* sk, kuid_t uid)
{
    skb_queue_head_init(&sk->sk_receive_queue);
    skb_queue_head_init(&sk->sk_write_queue);
    skb_queue_head_init(&sk->sk_error_queue);
    sk->sk_send_head = nullptr;
    timer_setup(&sk->sk_timer, nullptr, 0);

    sk->sk_allocation = GFP_KERNEL;
    sk->sk_rcvbuf = READ_ONCE(net_core.rmem_default);
    sk->sk_sndbuf = READ_ONCE(net_core.wmem_default);
    sk->sk_state = TCP_CLOSE;
    sk->sk_use_task_frag = true;
    sock_set_flag(sk, SOCK_ZAPPED);

    if (sock) {
        sk->sk_type = sock->type;
        // The wait queue is part of the socket, so this pointer must be cleared before the socket
        // goes away; sock_orphan does that.
        sk->sk_wq = &sock->wq;
        sock->sk = sk;
    } else {
        sk->sk_wq = nullptr;
    }
    sk->sk_socket = sock;
    sk->sk_uid = uid;

    sk->sk_state_change = sock_def_wakeup;
    sk->sk_data_ready = sock_def_readable;
    sk->sk_write_space = sock_def_write_space;
    sk->sk_error_report = sock_def_error_report;
    sk->sk_destruct = sock_def_destruct;

    sk->sk_frag = {};
    sk->sk_peek_off = -1;
    sk->sk_peer_pid = nullptr;
    sk->sk_peer_cred = nullptr;
    sk->sk_stamp_seq = {};
    sk->sk_write_pending = 0;
    sk->sk_rcvlowat = 1;
    sk->sk_rcvtimeo = MAX_SCHEDULE_TIMEOUT_TICKS;
    sk->sk_sndtimeo = MAX_SCHEDULE_TIMEOUT_TICKS;
    sk->sk_stamp = SK_STAMP_NONE;
    atomic_set(&sk->sk_zckey, 0);
    sk->sk_napi_id = 0;
    sk->sk_ll_usec = READ_ONCE(net_core.busy_read);
    // All bits set is the largest value, meaning that no pacing limit applies.
    sk->sk_max_pacing_rate = ~0ul;
    sk->sk_pacing_rate = ~0ul;
    sk->sk_pacing_shift = 10;
    sk->sk_incoming_cpu = -1;
    sk->sk_rx_queue_mapping = NO_QUEUE_MAPPING;
    // The first reference, which sk_common_release drops.
    refcount_set(&sk->sk_refcnt, 1);
    atomic_set(&sk->sk_drops, 0);
}

void sock_init_data(socket* sock, struct sock* sk)
{
    // Without a socket there is no inode to take an owner from, so the sock belongs to user 0 of
    // its namespace's user namespace. This reads sk_net, so sk_alloc must have run.
    kuid_t uid = sock ? SOCK_INODE(sock)->i_uid : make_kuid(sock_net(sk)->user_ns, 0);
    sock_init_data_uid(sock, sk, uid);
}

// On success the child comes back with two references and bottom halves disabled, and the caller
// must enable them again. On failure the result is null, bottom halves are as before and
// everything the child had taken is released.
struct sock* sk_clone_lock(const struct sock* sk, gfp_t priority)
{
    proto* prot = READ_ONCE(sk->sk_prot);
    struct sock* newsk = sk_prot_alloc(prot, priority, false);
    if (!newsk)
        return nullptr;

    // Everything but the group from sk_node to sk_refcnt.
    const char* src = reinterpret_cast<const char*>(sk);
    char* dst = reinterpret_cast<char*>(newsk);
    // The parent's hash linkage and reference count must not be duplicated. If the group began at
    // offset 104 and sk_refcnt took the 4 bytes at 128, bytes 0 to 103 would be copied, then
    // everything from 132 on.
    size_t dontcopy_begin = size_t(reinterpret_cast<const char*>(&sk->sk_node) - src);
    size_t dontcopy_end = size_t(reinterpret_cast<const char*>(&sk->sk_refcnt) - src) + sizeof(sk->sk_refcnt);
    memcpy(dst, src, dontcopy_begin);
    memcpy(dst + dontcopy_end, src + dontcopy_end, prot->obj_size - dontcopy_end);
    // The record that supplied the memory. __sk_destruct frees through it, even if sk_prot is
    // replaced later.
    newsk->sk_prot_creator = prot;

    // Runs before the first step that can fail, because __sk_destruct drops a namespace reference
    // in any case. The kind of reference follows the copied sk_net_refcnt.
    sk_take_net(newsk, sk->sk_net);

    // Unhashed; the next word stays as the slab left it, for lockless
    // hash walks that may still stand on this memory.
    newsk->sk_node.pprev = nullptr;
    sock_lock_init(newsk);
    local_bh_disable();  // the spin face of the child's lock, released by the caller
    // The copy brought over the parent's queue heads, counters and cached route. They describe
    // memory and references held by the parent, so the child must start with empty ones; a kept
    // route, for example, would be released twice.
    newsk->sk_backlog = {};
    refcount_set(&newsk->sk_wmem_alloc, 1);
    atomic_set(&newsk->sk_omem_alloc, 0);
    skb_queue_head_init(&newsk->sk_receive_queue);
    skb_queue_head_init(&newsk->sk_write_queue);
    skb_queue_head_init(&newsk->sk_error_queue);
    newsk->sk_dst_cache = nullptr;
    newsk->sk_dst_pending_confirm = 0;
    newsk->sk_wmem_queued = 0;
    newsk->sk_forward_alloc = 0;
    newsk->sk_reserved_mem = 0;
    atomic_set(&newsk->sk_drops, 0);
    newsk->sk_send_head = nullptr;
    // The child inherits the parent's user locks except the one for the bound port.
    newsk->sk_userlocks = u8(sk->sk_userlocks & ~SOCK_BINDPORT_LOCK);
    atomic_set(&newsk->sk_zckey, 0);
    newsk->sk_memcg = nullptr;
    sock_reset_flag(newsk, SOCK_DONE);

    // These must be null before the first failure exit, or __sk_destruct would uncharge a filter
    // the child was never charged for. Each is filled in only once the child has its own claim on
    // it.
    newsk->sk_filter = nullptr;
    newsk->sk_policy[0] = newsk->sk_policy[1] = nullptr;
    newsk->sk_reuseport_cb = nullptr;
    // The listener's values of clone-flagged storage maps; on failure the
    // child goes, and what was copied with it.
    if (bpf_sk_storage_clone(sk, newsk)) {
        // The child never enabled the time-stamp service.
        sock_reset_flag(newsk, SOCK_TIMESTAMP);
        sock_reset_flag(newsk, SOCK_TIMESTAMPING_RX_SOFTWARE);
        sk_free_unlock_clone(newsk);
        return nullptr;
    }
    // A set low bit marks a pointer that belongs to the parent alone; a value without the bit is
    // passed on to the child unchanged.
    if (reinterpret_cast<unsigned long>(newsk->sk_user_data) & 1ul)
        newsk->sk_user_data = nullptr;

    {
        // The child shares the listener's filter, charged to its own option
        // memory; when that no longer fits, there is no child.
        sk_filter* filter = rcu_dereference_protected(sk->sk_filter, true);
        if (filter) {
            if (!sk_filter_charge(newsk, filter)) {
                // The child never enabled the time-stamp service.
                sock_reset_flag(newsk, SOCK_TIMESTAMP);
                sock_reset_flag(newsk, SOCK_TIMESTAMPING_RX_SOFTWARE);
                sk_free_unlock_clone(newsk);
                return nullptr;
            }
            // Attached only after the charge succeeded, so that the failure path above finds a
            // null filter and uncharges nothing.
            RCU_INIT_POINTER(newsk->sk_filter, filter);
        }
    }
    // The child keeps the listener's per-socket IPsec policies, as copies of
    // its own; without memory for them there is no child.
    if (sk_fullsock(sk) && xfrm_sk_clone_policy(newsk, sk)) {
        // Some policies may have been copied before the failure. __sk_destruct does not release
        // policies, so it is done here.
        xfrm_sk_free_policy(newsk);
        // With these flags left set, __sk_destruct would call net_disable_timestamp without a
        // matching enable, since the enable comes only at the end of this function.
        sock_reset_flag(newsk, SOCK_TIMESTAMP);
        sock_reset_flag(newsk, SOCK_TIMESTAMPING_RX_SOFTWARE);
        sk_free_unlock_clone(newsk);
        return nullptr;
    }

    newsk->sk_err = 0;
    newsk->sk_err_soft = 0;
    newsk->sk_priority = 0;
    newsk->sk_incoming_cpu = 0;
    // Set only now because the failure exits do not need it: they free the child through
    // sk_wmem_alloc.
    refcount_set(&newsk->sk_refcnt, 2);
    newsk->sk_socket = nullptr;
    sk_tx_queue_clear(newsk);
    newsk->sk_wq = nullptr;
    // Counted after the last failure exit, so none of those exits has to take it back.
    if (newsk->sk_prot->sockets_allocated)
        ++*newsk->sk_prot->sockets_allocated;
    // The child inherited the flags and needs its own enable, one for both flags together. The
    // family test must match the one in __sk_destruct, or enables and disables would drift apart.
    if (newsk->sk_family != AF_UNSPEC && newsk->sk_family != AF_UNIX &&
        (sock_flag(newsk, SOCK_TIMESTAMP) || sock_flag(newsk, SOCK_TIMESTAMPING_RX_SOFTWARE)))
        net_enable_timestamp();
    return newsk;
}

// The destructor is removed first so that it does not run on a half-built child. The child holds a
// single unit of sk_wmem_alloc at this point, so sk_free ends it.
void sk_free_unlock_clone(struct sock* sk)
{
    sk->sk_destruct = nullptr;
    local_bh_enable();
    sk_free(sk);
}

// ---- Freeing -----------------------------------------------------------------------

namespace {

// The protocol's destructor runs first, while everything is still attached. The namespace
// reference goes near the end because earlier steps may still use the namespace, and the memory
// goes last.
void __sk_destruct(struct sock* sk)
{
    if (sk->sk_destruct)
        sk->sk_destruct(sk);
    sk_filter* filter = rcu_dereference_protected(sk->sk_filter, true);
    if (filter) {
        sk_filter_uncharge(sk, filter);
        RCU_INIT_POINTER(sk->sk_filter, static_cast<sk_filter*>(nullptr));
    }
    if (sock_flag(sk, SOCK_TIMESTAMP) || sock_flag(sk, SOCK_TIMESTAMPING_RX_SOFTWARE)) {
        sock_reset_flag(sk, SOCK_TIMESTAMP);
        sock_reset_flag(sk, SOCK_TIMESTAMPING_RX_SOFTWARE);
        if (sk->sk_family != AF_UNSPEC && sk->sk_family != AF_UNIX)
            net_disable_timestamp();
    }
    bpf_sk_storage_free(sk);
    if (sk->sk_frag.page) {
        put_page(sk->sk_frag.page);
        sk->sk_frag.page = nullptr;
    }
    if (sk->sk_peer_cred)
        put_cred(sk->sk_peer_cred);
    sk->sk_peer_cred = nullptr;
    put_pid(sk->sk_peer_pid);
    sk->sk_peer_pid = nullptr;
    // Must release the same kind of reference that sk_take_net or sk_net_refcnt_upgrade left
    // behind.
    if (sk->sk_net_refcnt)
        put_net(sock_net(sk));
    else
        net_passive_dec(sock_net(sk));
    // Goes by the creator and not sk_prot, which may have been replaced since; the memory has to
    // return to the cache it came from.
    sk_prot_free(sk->sk_prot_creator, sk);
}

void __sk_destruct_rcu(rcu_head* head) { __sk_destruct(owner_of<&sock::sk_rcu>(head)); }

}  // namespace

// The free is put off for a grace period when the sock is flagged for it or was in a reuseport
// group. The detach happens at once, so that no new reader finds the sock through its group.
void sk_destruct(struct sock* sk)
{
    bool use_call_rcu = sock_flag(sk, SOCK_RCU_FREE);
    // Readers of its group may still see the sock for a grace period.
    if (READ_ONCE(sk->sk_reuseport_cb)) {
        reuseport_detach_sock(sk);
        use_call_rcu = true;
    }
    if (use_call_rcu)
        call_rcu(&sk->sk_rcu, __sk_destruct_rcu);
    else
        __sk_destruct(sk);
}

// The sock leaves the user count here, before any delay in freeing it. If someone listens for
// destroyed sockets, the broadcast takes over the sock and sk_destruct is not called from here.
void __sk_free(struct sock* sk)
{
    if (sk->sk_net_refcnt)
        sock_inuse_add(sock_net(sk), -1);
    if (sk->sk_net_refcnt && sock_diag_has_destroy_listeners(sk))
        sock_diag_broadcast_destroy(sk);
    else
        sk_destruct(sk);
}

// Drops the sock's own unit of sk_wmem_alloc. With 500 further units charged the count goes from
// 501 to 500 and the record stays until those are returned.
void sk_free(struct sock* sk)
{
    if (refcount_dec_and_test(&sk->sk_wmem_alloc))
        __sk_free(sk);
}

// The first of two stages: the last sk_refcnt reference gives up the sock's own unit of
// sk_wmem_alloc, and only the last of those units frees the record.
void sock_put(struct sock* sk)
{
    if (refcount_dec_and_test(&sk->sk_refcnt))
        sk_free(sk);
}

// Bottom halves are off so that a softirq on this CPU sees the sock either fully attached or fully
// detached. The callbacks read sk_wq, which must not outlive the socket that contains it.
void sock_orphan(struct sock* sk)
{
    local_bh_disable();
    sock_set_flag(sk, SOCK_DEAD);
    sk->sk_socket = nullptr;
    sk->sk_wq = nullptr;
    local_bh_enable();
}

// The owner is taken from the new socket's inode and replaces whatever uid the sock had before.
void sock_graft(struct sock* sk, socket* parent)
{
    local_bh_disable();
    sk->sk_wq = &parent->wq;
    parent->sk = sk;
    sk->sk_socket = parent;
    sk->sk_uid = SOCK_INODE(parent)->i_uid;
    local_bh_enable();
}

// Others may still hold references, so the sock can live on after this. It is taken out of the
// protocol's tables and cut off from its socket first, and the caller must not use it afterwards.
void sk_common_release(struct sock* sk)
{
    if (sk->sk_prot->destroy)
        sk->sk_prot->destroy(sk);
    if (sk->sk_prot->unhash)
        sk->sk_prot->unhash(sk);
    // Must come before sock_orphan, which clears sk_socket.
    if (sk->sk_socket)
        sk->sk_socket->sk = nullptr;
    sock_orphan(sk);
    // The socket's own IPsec policies go with it.
    xfrm_sk_free_policy(sk);
    sock_put(sk);
}

// Turns a kernel sock's passive reference into a full one. The full one is taken before the
// passive one is dropped, so the namespace is held throughout. A sock that already has a full
// reference is refused with a warning, as the passive one it would drop is not there.
void sk_net_refcnt_upgrade(struct sock* sk)
{
    if (WARN_ON_ONCE(sk->sk_net_refcnt))
        return;
    net* net = sock_net(sk);
    sk->sk_net_refcnt = 1;
    get_net(net);
    sock_inuse_add(net, 1);
    net_passive_dec(net);
}

// ---- Callbacks --------------------------------------------------------------------

namespace {

// Poll event bits, handed along with a wake-up so that pollers waiting for other events can be
// left asleep.
constexpr unsigned long POLL_KEY_IN = 0x1, POLL_KEY_PRI = 0x2, POLL_KEY_OUT = 0x4, POLL_KEY_ERR = 0x8,
                        POLL_KEY_RDNORM = 0x40, POLL_KEY_RDBAND = 0x80, POLL_KEY_WRNORM = 0x100,
                        POLL_KEY_WRBAND = 0x200;

// The bits themselves travel as the pointer value, which must not be dereferenced.
void* poll_key(unsigned long bits) { return reinterpret_cast<void*>(bits); }

}  // namespace

void sock_def_wakeup(struct sock* sk)
{
    // sk_wq is null for a sock without a socket. This test is the only one ahead of the use of
    // wq->wait, so it has to fail for null; the other default callbacks rely on the same.
    socket_wq* wq = sk->sk_wq;
    if (skwq_has_sleeper(wq))
        wake_up_interruptible_all(&wq->wait);
}

// The key combines to 0xc3: 0x1, 0x2, 0x40 and 0x80. The sync form tells the scheduler that the
// waking task is about to give up the CPU itself.
void sock_def_readable(struct sock* sk)
{
    socket_wq* wq = sk->sk_wq;
    if (skwq_has_sleeper(wq))
        __wake_up_sync_key(&wq->wait, TASK_INTERRUPTIBLE,
                           poll_key(POLL_KEY_IN | POLL_KEY_PRI | POLL_KEY_RDNORM | POLL_KEY_RDBAND));
    sk_wake_async(sk, SOCK_WAKE_WAITD, POLL_IN_BAND);
}

void sock_def_write_space(struct sock* sk)
{
    // Writers are woken only when less than half of the send buffer is in use, so that they do not
    // wake for every small release. With the default of 180224 nothing happens at 90112 units, and
    // the wake-up comes at 90111.
    if (refcount_read(&sk->sk_wmem_alloc) >= unsigned(READ_ONCE(sk->sk_sndbuf) >> 1))
        return;
    socket_wq* wq = sk->sk_wq;
    if (skwq_has_sleeper(wq))
        __wake_up_sync_key(&wq->wait, TASK_INTERRUPTIBLE,
                           poll_key(POLL_KEY_OUT | POLL_KEY_WRNORM | POLL_KEY_WRBAND));
    sk_wake_async(sk, SOCK_WAKE_SPACE, POLL_OUT_BAND);
}

void sock_def_error_report(struct sock* sk)
{
    socket_wq* wq = sk->sk_wq;
    // The count of 1 limits exclusive waiters; the others on the queue are all woken.
    if (skwq_has_sleeper(wq))
        __wake_up(&wq->wait, TASK_INTERRUPTIBLE, 1, poll_key(POLL_KEY_ERR));
    sk_wake_async(sk, SOCK_WAKE_IO, POLL_ERR_BAND);
}

void sock_def_destruct(struct sock*) {}

void sk_error_report(struct sock* sk) { sk->sk_error_report(sk); }

// Returns -1 when nobody asked for signals and 0 otherwise, including the cases where a signal was
// held back.
int sock_wake_async(socket_wq* wq, int how, int band)
{
    if (!wq || !wq->fasync_list)
        return -1;
    switch (how) {
    case SOCK_WAKE_WAITD:
        // While this bit is set the signal is suppressed, because a reader is already waiting for
        // the data.
        if (test_bit(SOCKWQ_ASYNC_WAITDATA, &wq->flags))
            break;
        kill_fasync(&wq->fasync_list, SIGIO, band);
        break;
    case SOCK_WAKE_SPACE:
        // Signals only if the bit was set beforehand, and clears it, so one shortage of space
        // leads to one signal.
        if (!test_and_clear_bit(SOCKWQ_ASYNC_NOSPACE, &wq->flags))
            break;
        kill_fasync(&wq->fasync_list, SIGIO, band);
        break;
    case SOCK_WAKE_IO:
        kill_fasync(&wq->fasync_list, SIGIO, band);
        break;
    case SOCK_WAKE_URG:
        kill_fasync(&wq->fasync_list, SIGURG, band);
        break;
    }
    return 0;
}

void sk_send_sigurg(struct sock* sk)
{
    // The poll band is signalled only if SIGURG was delivered to the file's owner; a sock without
    // a socket or a file has no owner to tell.
    if (sk->sk_socket && sk->sk_socket->file && send_sigurg(&sk->sk_socket->file->f_owner))
        sk_wake_async(sk, SOCK_WAKE_URG, POLL_PRI_BAND);
}

// ---- Cookies ----------------------------------------------------------------------

namespace {

// State for gen_cookie_next. nesting is above 1 only while one call has interrupted another.
struct cookie_gen {
    int nesting;
    u64 last;
};
constinit cookie_gen sock_cookie_gen = {0, 0};
constinit atomic64_t sock_cookie_shared = ATOMIC64_INIT(0);

// Runs with interrupts off. The outermost call counts up from 1, without an atomic operation. A
// call that interrupts another one takes from the shared counter, which runs down from 0, so its
// first value is 2^64 - 1. The two ranges start at opposite ends and so do not clash.
u64 gen_cookie_next()
{
    u64 val;
    if (++sock_cookie_gen.nesting == 1)
        val = ++sock_cookie_gen.last;
    else
        val = u64(atomic64_sub_return(1, &sock_cookie_shared));
    --sock_cookie_gen.nesting;
    return val;
}

}  // namespace

// Zero means that no cookie is assigned yet. Once set, the value stays for the life of the sock.
u64 __sock_gen_cookie(struct sock* sk)
{
    u64 res = u64(atomic64_read(&sk->sk_cookie));
    if (!res) {
        u64 fresh;
        {
            irq_save_guard g;
            fresh = gen_cookie_next();
        }
        // Stores only over zero. If two callers race, the first value wins, and the read that
        // follows gives both the same cookie; the loser's number is simply skipped.
        generic_atomic64_cmpxchg(&sk->sk_cookie, 0, s64(fresh));
        res = u64(atomic64_read(&sk->sk_cookie));
    }
    return res;
}

// ---- Identity and capabilities ------------------------------------------------------

unsigned long __sock_i_ino(struct sock* sk)
{
    return sk->sk_socket ? SOCK_INODE(sk->sk_socket)->i_ino : 0;
}

unsigned long sock_i_ino(struct sock* sk)
{
    // sock_orphan and sock_graft change sk_socket under the same protection, so the pointer does
    // not change on this CPU between the test and the read.
    local_bh_disable();
    unsigned long ino = __sock_i_ino(sk);
    local_bh_enable();
    return ino;
}

kuid_t sock_i_uid(struct sock* sk)
{
    local_bh_disable();
    // A sock without a socket is reported as owned by root.
    kuid_t uid = sk->sk_socket ? SOCK_INODE(sk->sk_socket)->i_uid : GLOBAL_ROOT_UID;
    local_bh_enable();
    return uid;
}

// Both the opener of the file and the current task must have the capability. A socket opened
// without it therefore gains nothing when it is passed to a task that has it. A sock with no file
// fails the check.
bool sk_ns_capable(const struct sock* sk, user_namespace* user_ns, int cap)
{
    return sk->sk_socket && sk->sk_socket->file && file_ns_capable(sk->sk_socket->file, user_ns, cap) &&
           ns_capable(user_ns, cap);
}

bool sk_capable(const struct sock* sk, int cap) { return sk_ns_capable(sk, &init_user_ns, cap); }

// Checks against the user namespace that owns the sock's network namespace, while sk_capable
// demands the capability in the initial one.
bool sk_net_capable(const struct sock* sk, int cap) { return sk_ns_capable(sk, sock_net(sk)->user_ns, cap); }

// A program setting an option acts for the stack, not for the task it
// happens to interrupt: its option checks pass.
bool sockopt_ns_capable(user_namespace* ns, int cap) { return has_current_bpf_ctx() || ns_capable(ns, cap); }

bool sockopt_capable(int cap) { return has_current_bpf_ctx() || capable(cap); }

// ---- Timers, routes, misc -----------------------------------------------------------

void sk_reset_timer(struct sock* sk, timer* t, unsigned long expires)
{
    // A pending timer holds one reference on the sock. mod_timer returns 0 if the timer was idle,
    // so moving a pending timer takes no second reference.
    if (!mod_timer(t, expires))
        sock_hold(sk);
}

void sk_stop_timer(struct sock* sk, timer* t)
{
    // The reference is returned only if the timer was still pending; otherwise its handler has
    // that job. __sock_put does not free, so the caller needs a reference of its own.
    if (timer_delete(t))
        __sock_put(sk);
}

void sk_stop_timer_sync(struct sock* sk, timer* t)
{
    // Also waits for a handler that is already running, so it must not be called from that handler
    // or under a lock the handler takes.
    if (timer_delete_sync(t))
        __sock_put(sk);
}

// ---- The cached output route ----

void sk_dst_set(struct sock* sk, dst_entry* dst)
{
    // The transmit queue was picked for the old route. The caller's reference on dst passes to the
    // sock, and the old route's reference is released.
    sk_tx_queue_clear(sk);
    sk->sk_dst_pending_confirm = 0;
    // An exchange: a lockless reader sees the old route or the new one.
    dst_release(static_cast<dst_entry*>(xchg(&sk->sk_dst_cache, static_cast<void*>(dst))));
}

void __sk_dst_reset(struct sock* sk) { sk_dst_set(sk, nullptr); }

void sk_dst_reset(struct sock* sk) { sk_dst_set(sk, nullptr); }

// Returns the route without taking a reference, so the caller must keep it from being replaced
// while it is in use. A route that dst_check rejects is dropped from the sock.
dst_entry* __sk_dst_check(struct sock* sk, u32 cookie)
{
    auto* dst = static_cast<dst_entry*>(READ_ONCE(sk->sk_dst_cache));
    if (dst && !dst_check(dst, cookie)) {
        sk_dst_reset(sk);
        return nullptr;
    }
    return dst;
}

// Unlike __sk_dst_check this takes a reference, which the caller must release. A route whose count
// has already reached zero is treated as absent.
dst_entry* sk_dst_check(struct sock* sk, u32 cookie)
{
    dst_entry* dst;
    {
        rcu_read_guard g;
        dst = static_cast<dst_entry*>(rcu_dereference(sk->sk_dst_cache));
        if (dst && !dst_hold_safe(dst))
            dst = nullptr;
    }
    if (dst && !dst_check(dst, cookie)) {
        // Two references go: the sock's own by the reset, and the one taken above by the release.
        sk_dst_reset(sk);
        dst_release(dst);
        return nullptr;
    }
    return dst;
}

namespace {

bool sk_rcv_saddr_v4mapped(const struct sock* sk)
{
    // The 12 bytes that come before the IPv4 address in an IPv4-mapped IPv6 address.
    static constexpr u8 prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return !memcmp(sk->sk_v6_rcv_saddr, prefix, sizeof(prefix));
}

// Room kept for the largest TCP header and one byte.
constexpr u32 SK_GSO_HEADER_RESERVE = 321;
// A protocol other than TCP builds packets of at most 64 KiB.
constexpr u32 SK_GSO_NON_TCP_MAX = 65536;

// The largest segmentation unit the route's device takes from this sock.
u32 sk_dst_gso_max_size(const struct sock* sk, const net_device* dev)
{
    // An IPv6 sock bound to a mapped address sends IPv4 packets, so the IPv4 limit applies to it.
    // For a device limit of 200000, TCP gets 199679 and another protocol 65215, which is 65536
    // less 321.
    u32 max_size = sk->sk_family == AF_INET6 && !sk_rcv_saddr_v4mapped(sk) ? READ_ONCE(dev->gso_max_size)
                                                                          : READ_ONCE(dev->gso_ipv4_max_size);
    if (!sk_is_tcp(sk))
        max_size = min(max_size, SK_GSO_NON_TCP_MAX);
    return max_size - SK_GSO_HEADER_RESERVE;
}

}  // namespace

// Takes over the caller's reference on dst through sk_dst_set. When segmentation is ruled out, the
// sock is limited to one segment and sk_gso_max_size keeps its former value.
void sk_setup_caps(struct sock* sk, dst_entry* dst)
{
    const net_device* dev = dst->device;
    u32 max_segs = 1;
    sk->sk_route_caps = dev->features;
    if (sk_is_tcp(sk))
        sk->sk_route_caps |= NETIF_F_GSO;
    // Generic segmentation means the stack segments what the device cannot.
    if (sk->sk_route_caps & NETIF_F_GSO)
        sk->sk_route_caps |= NETIF_F_GSO_SOFTWARE;
    // Comes after the additions above, so that a sock with segmentation disabled loses those bits
    // as well.
    if (unlikely(sk->sk_gso_disabled))
        sk->sk_route_caps &= ~NETIF_F_GSO_MASK;
    if (net_gso_ok(sk->sk_route_caps, unsigned(sk->sk_gso_type))) {
        if (dst->head_room) {
            // An IPsec route adds headers the device cannot segment around.
            sk->sk_route_caps &= ~NETIF_F_GSO_MASK;
        } else {
            sk->sk_route_caps |= NETIF_F_SG | NETIF_F_HW_CSUM;
            sk->sk_gso_max_size = sk_dst_gso_max_size(sk, dev);
            // A device that reports 0 still allows one segment.
            max_segs = max<u32>(READ_ONCE(dev->gso_max_segs), 1);
        }
    }
    sk->sk_gso_max_segs = u16(max_segs);
    sk_dst_set(sk, dst);
}

bool sk_mc_loop(const struct sock* sk)
{
    // A packet sent from inside a device's transmit (a tunnel's) is not
    // looped back again.
    if (this_softnet()->xmit.recursion)
        return false;
    // Without a sock there is no option to consult, and looping back is the default.
    if (!sk)
        return true;
    switch (READ_ONCE(sk->sk_family)) {
    case AF_INET:
        return inet_test_bit(INET_FLAGS_MC_LOOP, sk);
    case AF_INET6:
        return inet_test_bit(INET_FLAGS_MC6_LOOP, sk);
    default:
        return true;
    }
}

// True ends the polling. With sk_ll_usec at 50 and a start time of 1000 it goes on up to 1050 and
// stops at 1051, or earlier once data arrives. With sk_ll_usec at 0 it stops at the first call.
bool sk_busy_loop_end(void* p, unsigned long start_time)
{
    auto* sk = static_cast<struct sock*>(p);
    if (!skb_queue_empty_lockless(&sk->sk_receive_queue))
        return true;
    // A protocol's readers may take data from a queue of their own.
    if (sk->sk_prot->rx_queue_ready && sk->sk_prot->rx_queue_ready(sk))
        return true;
    unsigned long bp_usec = READ_ONCE(sk->sk_ll_usec);
    if (bp_usec)
        return time_after(busy_loop_current_time(), start_time + bp_usec);
    return true;
}

int sock_bind_add(struct sock* sk, sockaddr* addr, int addr_len)
{
    if (!sk->sk_prot->bind_add)
        return -EOPNOTSUPP;
    return sk->sk_prot->bind_add(sk, addr, addr_len);
}

// Family 2 with protocol 6 asks for "net-pf-16-proto-4-type-2-6"; protocol 0 stands for the whole
// family and leaves out the last number. Families and IPv4 protocols the stack does not know give
// -ENOENT without a module request.
int sock_load_diag_module(int family, int protocol)
{
    constexpr int NETLINK_SOCK_DIAG = 4;
    if (!protocol) {
        if (!sock_is_registered(family))
            return -ENOENT;
        return request_module("net-pf-%d-proto-%d-type-%d", AF_NETLINK, NETLINK_SOCK_DIAG, family);
    }
    // An IPv4 protocol with no handler has no socket to report.
    if (family == AF_INET && protocol <= 254 && !READ_ONCE(inet_protos[protocol]))
        return -ENOENT;
    return request_module("net-pf-%d-proto-%d-type-%d-%d", AF_NETLINK, NETLINK_SOCK_DIAG, family, protocol);
}

void sk_set_peek_off(struct sock* sk, int val) { WRITE_ONCE(sk->sk_peek_off, val); }

int sk_set_peek_off_op(struct sock* sk, int val)
{
    sk_set_peek_off(sk, val);
    return 0;
}

int sock_common_getsockopt(socket* sock, int level, int optname, char __user* optval, int __user* optlen)
{
    struct sock* sk = sock->sk;
    return sk->sk_prot->getsockopt(sk, level, optname, optval, optlen);
}

int sock_common_setsockopt(socket* sock, int level, int optname, sockptr_t optval, unsigned int optlen)
{
    struct sock* sk = sock->sk;
    return sk->sk_prot->setsockopt(sk, level, optname, optval, optlen);
}

int sock_common_recvmsg(socket* sock, msghdr* m, size_t size, int flags)
{
    struct sock* sk = sock->sk;
    int addr_len = 0;
    // addr_len starts at 0, so a protocol that writes no address reports an empty name. On an
    // error msg_namelen is left alone.
    int err = sk->sk_prot->recvmsg(sk, m, size, flags, &addr_len);
    if (err >= 0)
        m->msg_namelen = addr_len;
    return err;
}

// ---- Stubs ------------------------------------------------------------------------

int sock_no_bind(socket*, sockaddr*, int) { return -EOPNOTSUPP; }
int sock_no_connect(socket*, sockaddr*, int, int) { return -EOPNOTSUPP; }
int sock_no_socketpair(socket*, socket*) { return -EOPNOTSUPP; }
int sock_no_accept(socket*, socket*, int, bool) { return -EOPNOTSUPP; }
int sock_no_getname(socket*, sockaddr*, int) { return -EOPNOTSUPP; }
int sock_no_ioctl(socket*, unsigned int, unsigned long) { return -EOPNOTSUPP; }
int sock_no_listen(socket*, int) { return -EOPNOTSUPP; }
int sock_no_shutdown(socket*, int) { return -EOPNOTSUPP; }
int sock_no_sendmsg(socket*, msghdr*, size_t) { return -EOPNOTSUPP; }
int sock_no_sendmsg_locked(struct sock*, msghdr*, size_t) { return -EOPNOTSUPP; }
int sock_no_recvmsg(socket*, msghdr*, size_t, int) { return -EOPNOTSUPP; }
// Differs from the other stubs: -ENODEV is what mmap returns for a file that cannot be mapped.
int sock_no_mmap(file*, socket*, vm_area_struct*) { return -ENODEV; }

}  // namespace orvek
