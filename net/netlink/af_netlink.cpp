// Netlink sockets: the per-protocol table with its port-id hash, autobind,
// unicast and multicast delivery with their flow control, kernel sockets,
// release and group counts, and the socket calls and options user
// programs see.
//
// Locking: the protocol table has a shared users count and an exclusive
// form that waits for the count to reach 0 (netlink_table_grab); delivery,
// bind and protocol lookups take the shared form, subscription, listener,
// group-count and registration changes the exclusive one. The port-id hash
// is read under RCU and written under the socket's lock; sockets are freed
// after a grace period.
#include "af_netlink.h"

#include <orvek/bitmap.h>
#include <orvek/bitops.h>
#include <orvek/capability.h>
#include <orvek/cred.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/filter.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/init.h>
#include <orvek/jhash.h>
#include <orvek/kmod.h>
#include <orvek/module.h>
#include <orvek/net.h>
#include <orvek/net_namespace.h>
#include <orvek/notifier.h>
#include <orvek/pid.h>
#include <orvek/printk.h>
#include <orvek/random.h>
#include <orvek/rcupdate.h>
#include <orvek/rtnetlink_abi.h>
#include <orvek/sched.h>
#include <orvek/sched/signal.h>
#include <orvek/scm.h>
#include <orvek/slab.h>
#include <orvek/spinlock.h>
#include <orvek/string.h>
#include <orvek/uaccess.h>
#include <orvek/uio.h>
#include <orvek/vmalloc.h>

namespace orvek {

// Carries messages between sockets through one table entry per protocol: the entry's hash finds a
// unicast target by port id, its mc_list links the subscribed sockets a broadcast walks, and its
// listener bitmap lets netlink_has_listeners answer without the table lock. A user socket is
// created against a registered entry, enters the hash on bind, connect or first send, and joins
// mc_list with its first group. netlink_release undoes these steps in the order concurrent senders
// need. netlink_proto_init must have filled the table before a socket is created, since the code
// indexes it by sk_protocol without a null check.
netlink_protocol_entry* netlink_protocol_table;

namespace {

spinlock_t nl_table_lock;
// Number of shared holders. It changes under nl_table_lock, but a shared holder does not keep that
// spinlock, so it may sleep while counted, as netlink_bind can when it autobinds.
int nl_table_users;
DECLARE_WAIT_QUEUE_HEAD(nl_table_wait);
unsigned long nl_table_flags;
// Called from netlink_release with NETLINK_URELEASE and the closing port id. The chain is a
// blocking one, so callbacks may sleep and the call must stay outside the table lock.
BLOCKING_NOTIFIER_HEAD(netlink_chain);

// Protocols whose messages the taps see; set in netlink_proto_init.
constinit proto netlink_proto = {.obj_size = sizeof(netlink_sock), .name = "NETLINK"};

}  // namespace

// Generic netlink sockets that have left the hash but whose release and unbind callbacks have not
// finished. netlink_remove raises it and netlink_release lowers it, waking the queue below when it
// reaches 0.
atomic_t genl_sk_destroy_count;
DECLARE_WAIT_QUEUE_HEAD(genl_sk_destroy_waitq);

namespace {

// The key is two whole words, the namespace and the port id.
u32 netlink_hash(const void* data, u32 len, u32 seed)
{
    // The length comes in bytes and jhash2 wants 32-bit words, so a 16-byte key is hashed as 4
    // words. Padding in the key would be hashed too, which is why both the stored key and the
    // lookup key start out zeroed.
    return jhash2(static_cast<const u32*>(data), len / sizeof(u32), seed);
}

// 0 when the socket has the key's port id in the key's namespace.
int netlink_compare(rhashtable_compare_arg* arg, const void* ptr)
{
    const auto* key = static_cast<const netlink_compare_arg*>(arg->key);
    const auto* nlk = static_cast<const netlink_sock*>(ptr);
    // Non-zero means "different", as rhashtable expects of a compare function. The same port id
    // may therefore exist once in each namespace.
    return nlk->key.portid != key->portid || nlk->key.pnet != key->pnet;
}

}  // namespace

// The hash reads the key out of the socket itself, so key must be written before insertion and
// must not change while the socket is in the table.
constinit const rhashtable_params netlink_rhashtable_params = {
    .key_len = sizeof(netlink_compare_arg),
    .key_offset = u16(offsetof(netlink_sock, key)),
    .head_offset = u16(offsetof(netlink_sock, node)),
    .automatic_shrinking = true,
    .hashfn = netlink_hash,
    .obj_cmpfn = netlink_compare,
};

// ---- Table locking ------------------------------------------------------------------

void netlink_table_grab()
{
    // The count is tested again with the lock held after each sleep, because a new shared holder
    // can slip in between the wake-up and the lock. On return nl_table_lock stays held, so shared
    // takers spin until netlink_table_ungrab, and the caller must not sleep in between.
    spin_lock(&nl_table_lock);
    while (READ_ONCE(nl_table_users)) {
        spin_unlock(&nl_table_lock);
        wait_event(nl_table_wait, READ_ONCE(nl_table_users) == 0);
        spin_lock(&nl_table_lock);
    }
    nl_table_flags = local_irq_save();
}

void netlink_table_ungrab()
{
    local_irq_restore(nl_table_flags);
    spin_unlock(&nl_table_lock);
    wake_up(&nl_table_wait);
}

// The spinlock is held just long enough to count this holder in. An exclusive holder keeps that
// lock throughout, so this waits for it to finish.
void netlink_table_lock_shared()
{
    spin_irqsave_guard g(&nl_table_lock);
    nl_table_users++;
}

void netlink_table_unlock_shared()
{
    bool wake;
    {
        spin_irqsave_guard g(&nl_table_lock);
        // The decision is taken under the lock and the wake-up sent after it. Only the holder that
        // brings the count to 0 wakes the waiting exclusive takers.
        wake = --nl_table_users == 0;
    }
    if (wake)
        wake_up(&nl_table_wait);
}

namespace {

struct table_shared_guard {
    table_shared_guard() { netlink_table_lock_shared(); }
    ~table_shared_guard() { netlink_table_unlock_shared(); }
    table_shared_guard(const table_shared_guard&) = delete;
    table_shared_guard& operator=(const table_shared_guard&) = delete;
};
// The scope of this guard runs under a spinlock, so allocations inside it use GFP_ATOMIC and
// protocol callbacks are made outside it.
struct table_grab_guard {
    table_grab_guard() { netlink_table_grab(); }
    ~table_grab_guard() { netlink_table_ungrab(); }
    table_grab_guard(const table_grab_guard&) = delete;
    table_grab_guard& operator=(const table_grab_guard&) = delete;
};

bool is_kernel(const struct sock* sk) { return test_bit(NETLINK_F_KERNEL_SOCKET, &nlk_sk(sk)->flags); }

// The socket of a multicast-list link. The list heads live in the table,
// which is not aligned as a socket is, so the walks go by links.
netlink_sock* mc_entry(list_head* pos) { return container_of(pos, netlink_sock, mc_node); }

// ---- Listener bitmaps ----

listeners* listeners_alloc(unsigned groups, gfp_t gfp)
{
    // Zeroed memory, so a new bitmap reports no listeners until netlink_update_listeners fills it.
    return static_cast<listeners*>(kzalloc(sizeof(listeners) + NLGRPSZ(groups), gfp));
}

// Freeing waits for a grace period because netlink_has_listeners reads the bitmap under RCU alone,
// without the table lock.
void listeners_free_rcu(rcu_callback* head) { kfree(container_of(head, listeners, rcu)); }

// Recomputes the protocol's listener bitmap as the OR of every subscriber's
// bitmap. Table lock held exclusively.
void netlink_update_listeners(struct sock* sk)
{
    netlink_protocol_entry* tbl = &netlink_protocol_table[sk->sk_protocol];
    // The bitmap goes away with the protocol's last kernel socket, and a subscribed user socket
    // can be released after that.
    listeners* l = rcu_dereference_protected(tbl->listeners_, true);
    if (!l)
        return;
    // A socket's bitmap may be shorter than the protocol's, since it grows only in
    // netlink_realloc_groups; words it lacks count as zero. With two subscribers whose first words
    // are 0b001 and 0b100, the first mask becomes 0b101.
    for (unsigned i = 0; i < NLGRPLONGS(tbl->groups); i++) {
        unsigned long mask = 0;
        for (list_head* pos = tbl->mc_list.next; pos != &tbl->mc_list; pos = pos->next) {
            netlink_sock* n = mc_entry(pos);
            if (i < NLGRPLONGS(n->ngroups) && n->groups)
                mask |= n->groups[i];
        }
        l->masks[i] = mask;
    }
}

// Takes the new total, not a difference, and keeps one rule: a socket is on mc_list exactly while
// its total is non-zero. The old total decides whether to link or unlink, so it is overwritten
// last. A second list_add of a linked node would corrupt the list. Needs the table lock held
// exclusively.
void netlink_update_subscriptions(struct sock* sk, unsigned int subscriptions)
{
    netlink_sock* nlk = nlk_sk(sk);
    if (nlk->subscriptions && !subscriptions)
        list_del_init(&nlk->mc_node);
    else if (!nlk->subscriptions && subscriptions)
        list_add(&nlk->mc_node, &netlink_protocol_table[sk->sk_protocol].mc_list);
    nlk->subscriptions = subscriptions;
}

// Makes the socket's group bitmap as long as the protocol's group count.
int netlink_realloc_groups(struct sock* sk)
{
    netlink_sock* nlk = nlk_sk(sk);
    table_grab_guard g;
    unsigned groups = netlink_protocol_table[sk->sk_protocol].groups;
    // The protocol can lose its last kernel socket while this user socket is still open.
    if (!netlink_protocol_table[sk->sk_protocol].registered)
        return -ENOENT;
    // The bitmap never shrinks, so a group number checked against ngroups stays in range for the
    // life of the socket.
    if (nlk->ngroups >= groups)
        return 0;
    // Done under the exclusive lock because krealloc may move the bitmap, which broadcasts and
    // netlink_update_listeners read. If it fails, the old bitmap and ngroups remain valid.
    auto* new_groups = static_cast<unsigned long*>(krealloc(nlk->groups, NLGRPSZ(groups), GFP_ATOMIC));
    if (!new_groups)
        return -ENOMEM;
    // krealloc leaves the added tail undefined. Stray bits there would look like subscriptions
    // that the socket never made.
    memset(reinterpret_cast<u8*>(new_groups) + NLGRPSZ(nlk->ngroups), 0,
                NLGRPSZ(groups) - NLGRPSZ(nlk->ngroups));
    nlk->groups = new_groups;
    nlk->ngroups = groups;
    return 0;
}

// The argument group is a bit index and an exclusive limit. If bit 3 was refused, bits 0 to 2 are
// undone, which the protocol knows as groups 1 to 3; passing 32 undoes the whole mask.
void netlink_undo_bind(int group, unsigned long groups, struct sock* sk)
{
    netlink_sock* nlk = nlk_sk(sk);
    if (!nlk->netlink_unbind)
        return;
    for (int undo = 0; undo < group; undo++)
        if (test_bit(unsigned(undo), &groups))
            nlk->netlink_unbind(sock_net(sk), undo + 1);
}

// Joining a group twice, or leaving one not joined, must not disturb the count, so the old bit is
// taken off before the new one is added. With 2 subscriptions, joining a group already held gives
// 2 - 1 + 1 = 2, and leaving it gives 2 - 1 + 0 = 1. The caller holds the table exclusively and
// has checked that group is between 1 and ngroups.
void netlink_update_socket_mc(netlink_sock* nlk, unsigned int group, int is_new)
{
    int old = test_bit(group - 1, nlk->groups) ? 1 : 0;
    int subscriptions = int(nlk->subscriptions) - old + is_new;
    if (is_new)
        __set_bit(group - 1, nlk->groups);
    else
        __clear_bit(group - 1, nlk->groups);
    netlink_update_subscriptions(&nlk->sk, unsigned(subscriptions));
    netlink_update_listeners(&nlk->sk);
}

bool netlink_allowed(const socket* sock, unsigned int flag)
{
    // Either the protocol opens this operation to everyone through its flag, or the caller needs
    // CAP_NET_ADMIN in the user namespace that owns the socket's network namespace.
    return (netlink_protocol_table[sock->sk->sk_protocol].flags & flag) ||
           ns_capable(sock_net(sock->sk)->user_ns, CAP_NET_ADMIN);
}

// ---- The hash ----

struct sock* __netlink_lookup(netlink_protocol_entry* table, u32 portid, net* net)
{
    // No reference is taken on the result. The caller must stay inside the RCU read section for as
    // long as it uses the socket, or take a reference there as netlink_lookup does.
    netlink_compare_arg arg;
    memset(&arg, 0, sizeof(arg));
    arg.pnet = net;
    arg.portid = portid;
    auto* nlk = static_cast<netlink_sock*>(rhashtable_lookup_fast(&table->hash, &arg, netlink_rhashtable_params));
    return nlk ? &nlk->sk : nullptr;
}

int netlink_insert(struct sock* sk, u32 portid)
{
    netlink_protocol_entry* table = &netlink_protocol_table[sk->sk_protocol];
    sock_owner_guard owner(sk);
    // The socket's owner lock makes concurrent binds take turns. Asking again for the port id
    // already held succeeds, while another one gives -EBUSY, which netlink_autobind reads as
    // "already bound".
    if (nlk_sk(sk)->bound)
        return nlk_sk(sk)->portid == portid ? 0 : -EBUSY;
    nlk_sk(sk)->portid = portid;
    nlk_sk(sk)->key.pnet = sock_net(sk);
    nlk_sk(sk)->key.portid = portid;
    // This reference belongs to the hash. It is taken before insertion because another CPU can
    // find the socket as soon as it is in the table, and netlink_remove drops it.
    sock_hold(sk);
    int err = rhashtable_lookup_insert_fast(&table->hash, &nlk_sk(sk)->node, netlink_rhashtable_params);
    if (err) {
        sock_put(sk);
        if (err == -EEXIST)
            return -EADDRINUSE;
        // The table's own -EBUSY is turned into -EOVERFLOW, since callers would otherwise mistake
        // it for a socket that is already bound and report success.
        return err == -EBUSY ? -EOVERFLOW : err;
    }
    // Bound only once the insertion is visible.
    smp_wmb();
    WRITE_ONCE(nlk_sk(sk)->bound, true);
    return 0;
}

void netlink_remove(struct sock* sk)
{
    netlink_protocol_entry* table = &netlink_protocol_table[sk->sk_protocol];
    // The call returns 0 only if the socket was in the table, so a socket that never bound drops
    // no reference here. The plain __sock_put is enough because the creator's reference still
    // remains, which the warning checks.
    if (!rhashtable_remove_fast(&table->hash, &nlk_sk(sk)->node, netlink_rhashtable_params)) {
        WARN_ON(refcount_read(&sk->sk_refcnt) == 1);
        __sock_put(sk);
    }
    // Once the socket is off mc_list under the exclusive lock, no broadcast walk can reach it, and
    // the listener bitmap stops counting its groups.
    table_grab_guard g;
    if (nlk_sk(sk)->subscriptions) {
        __list_del_entry(&nlk_sk(sk)->mc_node);
        INIT_LIST_HEAD(&nlk_sk(sk)->mc_node);
        nlk_sk(sk)->subscriptions = 0;
        netlink_update_listeners(sk);
    }
    if (sk->sk_protocol == NETLINK_GENERIC)
        atomic_inc(&genl_sk_destroy_count);
}

int netlink_autobind(socket* sock)
{
    struct sock* sk = sock->sk;
    net* net = sock_net(sk);
    netlink_protocol_entry* table = &netlink_protocol_table[sk->sk_protocol];
    // The process id as the caller's own PID namespace numbers it.
    s32 portid = s32(__task_pid_nr_ns(current, PIDTYPE_TGID, nullptr));
    bool first_collision = true;
    bool ok;
    int err;
retry:
    cond_resched();
    rcu_read_lock();
    // This lookup is just an early test. The insertion below decides, and if another socket took
    // the id in between, -EADDRINUSE comes back here to choose another.
    ok = !__netlink_lookup(table, u32(portid), net);
    rcu_read_unlock();
    if (!ok) {
        // The first collision draws a random id in [-2147483648, -4097];
        // later ones count down, wrapping back to -4097.
        if (first_collision) {
            // A draw of 0 gives -4097 and the largest draw, 2147479551, gives -2147483648. Seen as
            // signed numbers these ids are negative, so they stay clear of process ids.
            portid = s32(u32(-4097) - get_random_u32_below(2147479552u));
            first_collision = false;
        } else {
            // Subtracting as unsigned avoids signed overflow at the bottom of the range:
            // -2147483648 becomes 2147483647, which the test below catches and sends back to
            // -4097.
            portid = s32(u32(portid) - 1);
            if (portid >= -4096)
                portid = -4097;
        }
        goto retry;
    }
    err = netlink_insert(sk, u32(portid));
    if (err == -EADDRINUSE)
        goto retry;
    // Another thread bound the socket meanwhile.
    if (err == -EBUSY)
        err = 0;
    return err;
}

void netlink_sock_destruct(struct sock* sk)
{
    // Runs when the last reference is gone, so nothing can add to the queue any more. Purging runs
    // each buffer's destructor, which still needs the socket's memory counter.
    skb_queue_purge(&sk->sk_receive_queue);
    if (!sock_flag(sk, SOCK_DEAD))
        pr_err("Freeing alive netlink socket %p\n", static_cast<void*>(sk));
}

void deferred_put_nlk_sk(rcu_callback* head)
{
    // Runs a grace period after netlink_release, when RCU lookups that saw the socket have ended.
    // It drops the creator's reference; if a sender still holds one from netlink_lookup, the
    // socket lives until that is put.
    netlink_sock* nlk = container_of(head, netlink_sock, rcu);
    struct sock* sk = &nlk->sk;
    kfree(nlk->groups);
    nlk->groups = nullptr;
    if (!refcount_dec_and_test(&sk->sk_refcnt))
        return;
    sk_free(sk);
}

// Unicast to a kernel socket goes to netlink_rcv in netlink_unicast_kernel and never through its
// receive queue, so a call here means a message took the wrong path.
void netlink_data_ready(struct sock*) { BUG(); }

}  // namespace

// ---- Socket set-up ------------------------------------------------------------------

namespace {

// The operations of a netlink socket, defined with the calls they name.
extern const proto_ops netlink_ops;

int __netlink_create(net* net, socket* sock, struct mutex* dump_cb_mutex, int protocol, int kern)
{
    sock->ops = &netlink_ops;
    struct sock* sk = sk_alloc(net, AF_NETLINK, GFP_KERNEL, &netlink_proto, kern);
    if (!sk)
        return -ENOMEM;
    sock_init_data(sock, sk);
    netlink_sock* nlk = nlk_sk(sk);
    // Clears what follows the embedded sock, which relies on the sock being the first member. It
    // also zeroes the hash key, and must come before the mutex, wait queue and list node are set
    // up.
    memset(reinterpret_cast<u8*>(nlk) + sizeof(struct sock), 0, sizeof(*nlk) - sizeof(struct sock));
    mutex_init(&nlk->nl_cb_mutex);
    nlk->dump_cb_mutex = dump_cb_mutex;
    init_waitqueue_head(&nlk->wait);
    INIT_LIST_HEAD(&nlk->mc_node);
    sk->sk_destruct = netlink_sock_destruct;
    sk->sk_protocol = u16(protocol);
    return 0;
}

int netlink_create(net* net, socket* sock, int protocol, int kern)
{
    sock->state = SS_UNCONNECTED;
    if (sock->type != SOCK_RAW && sock->type != SOCK_DGRAM)
        return -ESOCKTNOSUPPORT;
    if (protocol < 0 || protocol >= MAX_LINKS)
        return -EPROTONOSUPPORT;
    module* mod = nullptr;
    struct mutex* cb_mutex;
    int (*bind)(struct net*, int);
    void (*unbind)(struct net*, int);
    void (*release)(struct sock*, unsigned long*);
    netlink_table_lock_shared();
    if (!netlink_protocol_table[protocol].registered) {
        // The shared count has to be given up before loading the module. The module registers its
        // protocol through the exclusive lock, which would wait for this count while
        // request_module waits for the module.
        netlink_table_unlock_shared();
        request_module("net-pf-%d-proto-%d", AF_NETLINK, protocol);
        netlink_table_lock_shared();
    }
    // Registration is tested again, because loading may have failed or the protocol may have gone
    // in the meantime. The module reference keeps the callbacks copied below in memory until
    // netlink_release puts it.
    if (netlink_protocol_table[protocol].registered && try_module_get(netlink_protocol_table[protocol].module))
        mod = netlink_protocol_table[protocol].module;
    else {
        netlink_table_unlock_shared();
        return -EPROTONOSUPPORT;
    }
    // The callbacks are copied into the socket while the table is held, because the release of the
    // protocol's last kernel socket clears entries here while user sockets may still need them.
    cb_mutex = netlink_protocol_table[protocol].cb_mutex;
    bind = netlink_protocol_table[protocol].bind;
    unbind = netlink_protocol_table[protocol].unbind;
    release = netlink_protocol_table[protocol].release;
    netlink_table_unlock_shared();
    int err = __netlink_create(net, sock, cb_mutex, protocol, kern);
    if (err < 0) {
        module_put(mod);
        return err;
    }
    sock_prot_inuse_add(net, &netlink_proto, 1);
    netlink_sock* nlk = nlk_sk(sock->sk);
    nlk->module = mod;
    nlk->netlink_bind = bind;
    nlk->netlink_unbind = unbind;
    nlk->netlink_release = release;
    return 0;
}

int netlink_release(socket* sock)
{
    struct sock* sk = sock->sk;
    // A socket whose sock could not be allocated also ends up here, through the failure path of
    // __netlink_kernel_create.
    if (!sk)
        return 0;
    netlink_sock* nlk = nlk_sk(sk);
    // Leaving the hash and mc_list comes first, so no new sender finds the socket while the rest
    // is taken apart. The group bitmap itself stays intact, because the callbacks below still read
    // it.
    netlink_remove(sk);
    sock_orphan(sk);
    if (nlk->netlink_release)
        nlk->netlink_release(sk, nlk->groups);
    if (nlk->netlink_unbind && nlk->groups) {
        for (unsigned i = 0; i < nlk->ngroups; i++)
            if (test_bit(i, nlk->groups))
                nlk->netlink_unbind(sock_net(sk), int(i) + 1);
    }
    // Pairs with the increment in netlink_remove. It comes after the unbind calls, so a waiter
    // that sees 0 knows that none of them is still running for a released socket.
    if (sk->sk_protocol == NETLINK_GENERIC && atomic_dec_return(&genl_sk_destroy_count) == 0)
        wake_up(&genl_sk_destroy_waitq);
    sock->sk = nullptr;
    // Senders sleeping in netlink_attachskb hold a reference and wait for room. sock_orphan has
    // marked the socket dead, so they stop waiting, look the port id up again and get
    // -ECONNREFUSED.
    wake_up_interruptible_all(&nlk->wait);
    skb_queue_purge(&sk->sk_write_queue);
    // Kernel sockets have port id 0 and unbound sockets have no id that others could know, so
    // neither is announced.
    if (nlk->portid && nlk->bound) {
        netlink_notify n = {sock_net(sk), nlk->portid, sk->sk_protocol};
        blocking_notifier_call_chain(&netlink_chain, NETLINK_URELEASE, &n);
    }
    // A running dump ends with the socket.
    {
        // The mutex keeps the dump state from changing while it is torn down. The dump's module
        // reference and buffer are its own, separate from those of the socket.
        mutex_guard g(&nlk->nl_cb_mutex);
        if (nlk->cb_running) {
            if (nlk->cb.done)
                nlk->cb.done(&nlk->cb);
            module_put(nlk->cb.module);
            kfree_skb(nlk->cb.skb);
            nlk->cb.skb = nullptr;
            nlk->cb_running = false;
        }
    }
    module_put(nlk->module);
    bool kernel = is_kernel(sk);
    if (kernel) {
        table_grab_guard g;
        netlink_protocol_entry* t = &netlink_protocol_table[sk->sk_protocol];
        BUG_ON(t->registered == 0);
        // Kernel sockets of several namespaces share one table entry, and registered counts them.
        // The last one to go removes the bitmap and callbacks, after which netlink_create no
        // longer accepts the protocol until it is registered again.
        if (--t->registered == 0) {
            listeners* old = rcu_dereference_protected(t->listeners_, true);
            RCU_INIT_POINTER(t->listeners_, static_cast<listeners*>(nullptr));
            call_rcu(&old->rcu, listeners_free_rcu);
            t->module = nullptr;
            t->bind = nullptr;
            t->unbind = nullptr;
            t->flags = 0;
            t->registered = 0;
        }
    }
    if (!kernel)
        sock_prot_inuse_add(sock_net(sk), &netlink_proto, -1);
    // An RCU reader may have found the socket just before it left the hash and not yet taken its
    // reference, so the final put has to wait for a grace period.
    call_rcu(&nlk->rcu, deferred_put_nlk_sk);
    return 0;
}

int netlink_bind(socket* sock, sockaddr* addr, int addr_len)
{
    struct sock* sk = sock->sk;
    net* net = sock_net(sk);
    netlink_sock* nlk = nlk_sk(sk);
    auto* nladdr = reinterpret_cast<netlink_sockaddr*>(addr);
    if (addr_len < int(sizeof(netlink_sockaddr)))
        return -EINVAL;
    if (nladdr->nl_family != AF_NETLINK)
        return -EINVAL;
    // The address carries a mask of groups 1 to 32 only; higher groups are joined through
    // NETLINK_ADD_MEMBERSHIP.
    unsigned long groups = nladdr->nl_groups;
    int err;
    if (groups) {
        if (!netlink_allowed(sock, NETLINK_CFG_NONROOT_RECV))
            return -EPERM;
        err = netlink_realloc_groups(sk);
        if (err)
            return err;
    }
    if (nlk->ngroups < 32)
        groups &= (1ul << nlk->ngroups) - 1;
    bool bound = READ_ONCE(nlk->bound);
    if (bound) {
        // Pairs with smp_wmb in netlink_insert: whoever sees bound set also sees the port id
        // written before it.
        smp_rmb();
        if (nladdr->nl_pid != nlk->portid)
            return -EINVAL;
    }
    if (nlk->netlink_bind && groups) {
        for (int group = 0; group < 32; group++) {
            if (!test_bit(unsigned(group), &groups))
                continue;
            // The protocol may refuse a group, so it is asked before anything is subscribed. Bit n
            // of the mask is group n + 1. On refusal the groups accepted so far are handed back.
            err = nlk->netlink_bind(net, group + 1);
            if (!err)
                continue;
            netlink_undo_bind(group, groups, sk);
            return err;
        }
    }
    // A bound socket only changes its subscriptions.
    netlink_table_lock_shared();
    if (!bound) {
        // Port id 0 in the address asks for an automatic one. If this fails, the protocol's
        // callbacks for the whole mask are undone, since the socket will not receive those groups.
        err = nladdr->nl_pid ? netlink_insert(sk, nladdr->nl_pid) : netlink_autobind(sock);
        if (err) {
            netlink_undo_bind(32, groups, sk);
            netlink_table_unlock_shared();
            return err;
        }
    }
    netlink_table_unlock_shared();
    // With no groups asked for and none of the first 32 held there is nothing to change, and the
    // exclusive lock is avoided.
    if (!groups && (nlk->groups == nullptr || !(u32(nlk->groups[0]) & 0xffffffffu)))
        return 0;
    table_grab_guard g;
    unsigned long old = nlk->groups ? nlk->groups[0] : 0;
    netlink_update_subscriptions(sk, nlk->subscriptions + unsigned(hweight32(u32(groups))) -
                                         unsigned(hweight32(u32(old))));
    if (nlk->groups)
        nlk->groups[0] = groups;
    netlink_update_listeners(sk);
    return 0;
}

int netlink_connect(socket* sock, sockaddr* addr, int alen, int)
{
    struct sock* sk = sock->sk;
    netlink_sock* nlk = nlk_sk(sk);
    auto* nladdr = reinterpret_cast<netlink_sockaddr*>(addr);
    // Disconnecting with AF_UNSPEC needs no more than the family field, so the full address length
    // is checked only after that case.
    if (alen < int(sizeof(addr->sa_family)))
        return -EINVAL;
    if (addr->sa_family == AF_UNSPEC) {
        WRITE_ONCE(sk->sk_state, u8(SS_UNCONNECTED));
        WRITE_ONCE(nlk->dst_portid, 0u);
        WRITE_ONCE(nlk->dst_group, 0u);
        return 0;
    }
    if (addr->sa_family != AF_NETLINK)
        return -EINVAL;
    if (alen < int(sizeof(netlink_sockaddr)))
        return -EINVAL;
    if ((nladdr->nl_groups || nladdr->nl_pid) && !netlink_allowed(sock, NETLINK_CFG_NONROOT_SEND))
        return -EPERM;
    int err = 0;
    if (!READ_ONCE(nlk->bound))
        err = netlink_autobind(sock);
    if (err == 0) {
        // A connected socket accepts unicast only from its chosen peer; netlink_getsockbyportid
        // refuses other senders. This also holds for peer 0, the kernel.
        WRITE_ONCE(sk->sk_state, u8(SS_CONNECTED));
        WRITE_ONCE(nlk->dst_portid, nladdr->nl_pid);
        // Just one destination group is kept, the lowest in the mask: 0b1100 has two trailing
        // zeros and gives group 3.
        WRITE_ONCE(nlk->dst_group, nladdr->nl_groups ? u32(__builtin_ctz(nladdr->nl_groups)) + 1 : 0u);
    }
    return err;
}

int netlink_getname(socket* sock, sockaddr* addr, int peer)
{
    struct sock* sk = sock->sk;
    netlink_sock* nlk = nlk_sk(sk);
    auto* nladdr = reinterpret_cast<netlink_sockaddr*>(addr);
    nladdr->nl_family = AF_NETLINK;
    nladdr->nl_pad = 0;
    if (peer) {
        u32 group = READ_ONCE(nlk->dst_group);
        nladdr->nl_pid = READ_ONCE(nlk->dst_portid);
        // Turns a group number back into a mask, so group 3 gives 0b100. A group above 32 does not
        // fit the address and is shown as 0.
        nladdr->nl_groups = group >= 1 && group <= 32 ? 1u << (group - 1) : 0;
    } else {
        nladdr->nl_pid = READ_ONCE(nlk->portid);
        // The shared lock keeps netlink_realloc_groups from moving the bitmap during the read.
        table_shared_guard g;
        nladdr->nl_groups = nlk->groups ? u32(nlk->groups[0]) : 0;
    }
    return int(sizeof(*nladdr));
}

int netlink_ioctl(socket*, unsigned int, unsigned long) { return -ENOIOCTLCMD; }

__poll_t netlink_poll(file* f, socket* sock, poll_table* wait)
{
    struct sock* sk = sock->sk;
    // The waiter is registered before the state is read. In the other order, a message that
    // arrived in between would wake nobody.
    poll_wait(f, &sock->wq.wait, wait);
    __poll_t mask = 0;
    if (READ_ONCE(sk->sk_err) || !skb_queue_empty(&sk->sk_error_queue))
        mask |= EPOLLERR;
    if (sk->sk_shutdown & RCV_SHUTDOWN)
        mask |= EPOLLRDHUP | EPOLLIN | EPOLLRDNORM;
    if (sk->sk_shutdown == SHUTDOWN_MASK)
        mask |= EPOLLHUP;
    if (!skb_queue_empty(&sk->sk_receive_queue))
        mask |= EPOLLIN | EPOLLRDNORM;
    if (sock_writeable(sk))
        mask |= EPOLLOUT | EPOLLWRNORM | EPOLLWRBAND;
    return mask;
}

// ---- Delivery -----------------------------------------------------------------------

// A virtually allocated head is the destructor's to free: it goes with the
// last buffer that shares it, and the buffer's own release then finds no
// head. The owning sock's receive memory comes back in every case.
void netlink_skb_destructor(sk_buff* skb)
{
    if (is_vmalloc_addr(skb->head)) {
        // A clone shares the head, so the head is freed when the shared count drops to 0.
        // vfree_atomic is used because a buffer may be released where sleeping is not allowed.
        if (!skb->cloned || !atomic_dec_return(&skb_shinfo(skb)->dataref))
            vfree_atomic(skb->head);
        skb->head = nullptr;
    }
    if (skb->sk)
        atomic_sub(int(skb->truesize), &skb->sk->sk_backlog.rmem_alloc);
}

}  // namespace

void netlink_skb_set_owner_r(sk_buff* skb, struct sock* sk)
{
    // The buffer must have no owner yet; setting a new one would lose the charge held against the
    // old. truesize must not change from here on, because the destructor gives back the value it
    // finds then.
    WARN_ON(skb->sk != nullptr);
    skb->sk = sk;
    skb->destructor = netlink_skb_destructor;
    atomic_add(int(skb->truesize), &sk->sk_backlog.rmem_alloc);
}

namespace {

void netlink_overrun(struct sock* sk)
{
    netlink_sock* nlk = nlk_sk(sk);
    // The reader gets ENOBUFS once per congestion: the error is raised when the bit goes from
    // clear to set, and further losses just add to sk_drops. A socket that opted out of ENOBUFS is
    // not marked congested either.
    if (!test_bit(NETLINK_F_RECV_NO_ENOBUFS, &nlk->flags)) {
        if (!test_and_set_bit(NETLINK_S_CONGESTED, &nlk_sk(sk)->state)) {
            WRITE_ONCE(sk->sk_err, ENOBUFS);
            sk_error_report(sk);
        }
    }
    atomic_inc(&sk->sk_drops);
}

void netlink_rcv_wake(struct sock* sk)
{
    netlink_sock* nlk = nlk_sk(sk);
    // Congestion ends only when the queue is empty, not when some room appears. Until then blocked
    // senders stay asleep, so they do not wake for each message read.
    if (skb_queue_empty(&sk->sk_receive_queue))
        clear_bit(NETLINK_S_CONGESTED, &nlk->state);
    if (!test_bit(NETLINK_S_CONGESTED, &nlk->state))
        wake_up_interruptible(&nlk->wait);
}

// Shrinks a buffer whose unused tail is at least half its size. A
// virtually allocated head stays: it is sized to the message already, and
// only its destructor may free it.
sk_buff* netlink_trim(sk_buff* skb, gfp_t allocation)
{
    if (is_vmalloc_addr(skb->head))
        return skb;
    int delta = int(skb->end - skb->tail);
    // With a truesize of 4096, an unused tail of 2048 bytes is cut off and one of 2047 is left
    // alone. Trimming matters because receivers are charged by truesize, not by message length.
    if (delta * 2 < int(skb->truesize))
        return skb;
    // The head of a buffer with other users must not be reallocated, so a private clone is shrunk
    // instead. If no clone can be made, the original goes on untrimmed.
    if (skb_shared(skb)) {
        sk_buff* nskb = skb_clone(skb, allocation);
        if (!nskb)
            return skb;
        consume_skb(skb);
        skb = nskb;
    }
    // The result is ignored on purpose: if the smaller head cannot be allocated, the buffer is
    // still complete and just takes more room.
    pskb_expand_head(skb, 0, -delta, (allocation & ~__GFP_DIRECT_RECLAIM) | __GFP_NOWARN | __GFP_NORETRY);
    return skb;
}

struct sock* netlink_getsockbyportid(struct sock* ssk, u32 portid)
{
    struct sock* sock = netlink_lookup(sock_net(ssk), ssk->sk_protocol, portid);
    if (!sock)
        return ERR_PTR<struct sock>(-ECONNREFUSED);
    // A socket connected to another port refuses.
    netlink_sock* nlk = nlk_sk(sock);
    // The socket is returned with the reference from netlink_lookup, which the delivery steps pass
    // on and finally drop. This refusal has to drop it itself.
    if (sock->sk_state == SS_CONNECTED && nlk->dst_portid != nlk_sk(ssk)->portid) {
        sock_put(sock);
        return ERR_PTR<struct sock>(-ECONNREFUSED);
    }
    return sock;
}

int netlink_unicast_kernel(struct sock* sk, sk_buff* skb, struct sock* ssk)
{
    netlink_sock* nlk = nlk_sk(sk);
    int ret = -ECONNREFUSED;
    if (nlk->netlink_rcv) {
        // The length is saved before the handler runs, since the handler may pull data off the
        // buffer. The message is handled right here in the sender's context, and both the buffer
        // and the reference on sk are used up on either branch.
        ret = int(skb->len);
        netlink_skb_set_owner_r(skb, sk);
        // Lets the handler learn who sent the message; netlink_net_capable and netlink_sender_net
        // read it.
        NETLINK_CB(skb).sk = ssk;
        if (!(is_kernel(sk) && is_kernel(ssk)))
            __netlink_deliver_tap(sock_net(sk), skb);
        nlk->netlink_rcv(skb);
        consume_skb(skb);
    } else {
        kfree_skb(skb);
    }
    sock_put(sk);
    return ret;
}

// Whether the socket's filter drops a message.
int sk_filter_drops(struct sock* sk, sk_buff* skb) { return sk_filter_trim_cap(sk, skb, 1) != 0; }

}  // namespace

struct sock* netlink_lookup(net* net, int protocol, u32 portid)
{
    netlink_protocol_entry* table = &netlink_protocol_table[protocol];
    rcu_read_lock();
    struct sock* sk = __netlink_lookup(table, portid, net);
    // The reference must be taken before the read section ends, since the socket may be freed a
    // grace period after release. The caller has to put it.
    if (sk)
        sock_hold(sk);
    rcu_read_unlock();
    return sk;
}

u32 nlk_portid(const struct sock* sk) { return nlk_sk(sk)->portid; }
bool netlink_is_kernel(const struct sock* sk) { return is_kernel(sk); }

int netlink_attachskb(struct sock* sk, sk_buff* skb, long* timeo, struct sock* ssk)
{
    netlink_sock* nlk = nlk_sk(sk);
    // Charges first and compares afterwards, so parallel senders see each other's charge. An empty
    // receiver takes one message of any size, else a message larger than sk_rcvbuf could never be
    // delivered. The trial charge is taken back because netlink_skb_set_owner_r makes the real
    // one.
    int rmem = atomic_add_return(int(skb->truesize), &sk->sk_backlog.rmem_alloc);
    if ((rmem == int(skb->truesize) || rmem <= READ_ONCE(sk->sk_rcvbuf)) &&
        !test_bit(NETLINK_S_CONGESTED, &nlk->state)) {
        atomic_sub(int(skb->truesize), &sk->sk_backlog.rmem_alloc);
        netlink_skb_set_owner_r(skb, sk);
        return 0;
    }
    atomic_sub(int(skb->truesize), &sk->sk_backlog.rmem_alloc);
    // The sender does not want to wait. An overrun is reported to the receiver only when the
    // kernel was sending; a user sender learns of it from -EAGAIN. The buffer and the reference
    // are both gone after this.
    if (!*timeo) {
        if (!ssk || is_kernel(ssk))
            netlink_overrun(sk);
        sock_put(sk);
        kfree_skb(skb);
        return -EAGAIN;
    }
    wait_entry wait;
    init_wait_entry(&wait, 0);
    prepare_to_wait(&nlk->wait, &wait, TASK_INTERRUPTIBLE);
    // The state is read again after queueing on the wait list, so that room freed in between is
    // not missed. A dead socket is not waited for.
    rmem = atomic_read(&sk->sk_backlog.rmem_alloc);
    if (((rmem && rmem + int(skb->truesize) > READ_ONCE(sk->sk_rcvbuf)) ||
         test_bit(NETLINK_S_CONGESTED, &nlk->state)) &&
        !sock_flag(sk, SOCK_DEAD))
        *timeo = schedule_timeout(*timeo);
    finish_wait(&nlk->wait, &wait);
    // The reference is dropped while the buffer is kept. That is why 1 tells the caller to look
    // the port id up again: the receiver may have closed in the meantime.
    sock_put(sk);
    if (signal_pending(current)) {
        kfree_skb(skb);
        return sock_intr_errno(*timeo);
    }
    return 1;
}

int __netlink_sendskb(struct sock* sk, sk_buff* skb)
{
    // Read before queueing, because a reader on another CPU may take and free the buffer as soon
    // as it is on the queue.
    int len = int(skb->len);
    __netlink_deliver_tap(sock_net(sk), skb);
    skb_queue_tail(&sk->sk_receive_queue, skb);
    sk->sk_data_ready(sk);
    return len;
}

int netlink_sendskb(struct sock* sk, sk_buff* skb)
{
    int len = __netlink_sendskb(sk, skb);
    sock_put(sk);
    return len;
}

void netlink_detachskb(struct sock* sk, sk_buff* skb)
{
    kfree_skb(skb);
    sock_put(sk);
}

int netlink_unicast(struct sock* ssk, sk_buff* skb, u32 portid, int nonblock)
{
    // Uses up the buffer in every outcome. Trimming is done before the buffer is charged to a
    // receiver.
    skb = netlink_trim(skb, GFP_KERNEL);
    long timeo = sock_sndtimeo(ssk, nonblock != 0);
    for (;;) {
        struct sock* sk = netlink_getsockbyportid(ssk, portid);
        if (IS_ERR(sk)) {
            kfree_skb(skb);
            return int(PTR_ERR(sk));
        }
        if (is_kernel(sk))
            return netlink_unicast_kernel(sk, skb, ssk);
        if (sk_filter_drops(sk, skb)) {
            // A message dropped by the receiver's filter still counts as sent, so the sender gets
            // its length and not an error.
            int err = int(skb->len);
            kfree_skb(skb);
            sock_put(sk);
            return err;
        }
        int err = netlink_attachskb(sk, skb, &timeo, ssk);
        if (err == 1)
            continue;
        if (err)
            return err;
        return netlink_sendskb(sk, skb);
    }
}

int netlink_has_listeners(struct sock* sk, unsigned int group)
{
    BUG_ON(!is_kernel(sk));
    int res = 0;
    rcu_read_lock();
    listeners* l = rcu_dereference(netlink_protocol_table[sk->sk_protocol].listeners_);
    // Group 0 wraps around to the largest unsigned value and fails the range test, so it has no
    // listeners.
    if (l && group - 1 < netlink_protocol_table[sk->sk_protocol].groups)
        res = test_bit(group - 1, l->masks) ? 1 : 0;
    rcu_read_unlock();
    return res;
}

bool netlink_strict_get_check(sk_buff* skb)
{
    return test_bit(NETLINK_F_STRICT_CHK, &nlk_sk(NETLINK_CB(skb).sk)->flags);
}

namespace {

// Admission of one multicast copy: -1 refused, else whether the receiver
// is now more than half full.
int netlink_broadcast_deliver(struct sock* sk, sk_buff* skb)
{
    netlink_sock* nlk = nlk_sk(sk);
    // Uses the admission test of netlink_attachskb, but never waits. On refusal the buffer is left
    // unowned with the caller, which can offer it to the next receiver.
    int rmem = atomic_add_return(int(skb->truesize), &sk->sk_backlog.rmem_alloc);
    if ((rmem == int(skb->truesize) || rmem <= READ_ONCE(sk->sk_rcvbuf)) &&
        !test_bit(NETLINK_S_CONGESTED, &nlk->state)) {
        atomic_sub(int(skb->truesize), &sk->sk_backlog.rmem_alloc);
        netlink_skb_set_owner_r(skb, sk);
        __netlink_sendskb(sk, skb);
        // With a receive buffer limit of 1000, a charge of 501 counts as congested and one of 500
        // does not. The sender uses this to yield, not to drop.
        return atomic_read(&sk->sk_backlog.rmem_alloc) > (sk->sk_rcvbuf >> 1) ? 1 : 0;
    }
    atomic_sub(int(skb->truesize), &sk->sk_backlog.rmem_alloc);
    return -1;
}

// State carried from one receiver to the next during a single broadcast. It lives on the sender's
// stack while the table is held shared.
struct netlink_broadcast_data {
    struct sock* exclude_sk;
    ::orvek::net* net;
    u32 portid;
    u32 group;
    // Set once a copy could not be allocated; the receivers after that are marked as overrun
    // without another attempt.
    int failure;
    // Set only when a socket that lost the message has NETLINK_BROADCAST_ERROR on. It makes the
    // whole broadcast return -ENOBUFS, even if others received it.
    int delivery_failure;
    int congested;
    int delivered;
    gfp_t allocation;
    sk_buff* skb;
    // The copy on offer. It is null after a delivery or a filter drop, and kept after a refusal so
    // the next receiver can use it without a new clone.
    sk_buff* skb2;
    int (*tx_filter)(struct sock* dsk, sk_buff* skb, void* data);
    void* tx_data;
};

void do_one_broadcast(struct sock* sk, netlink_broadcast_data* p)
{
    netlink_sock* nlk = nlk_sk(sk);
    if (p->exclude_sk == sk)
        return;
    // An excluded port id of 0 excludes nobody.
    if ((p->portid && nlk->portid == p->portid) || p->group - 1 >= nlk->ngroups ||
        !test_bit(p->group - 1, nlk->groups))
        return;
    // Other namespaces receive only with listen-all, an id for ours, and
    // the right to hear our broadcasts.
    if (!net_eq(sock_net(sk), p->net)) {
        if (!test_bit(NETLINK_F_LISTEN_ALL_NSID, &nlk->flags))
            return;
        if (!peernet_has_id(sock_net(sk), p->net))
            return;
        const file* f = sk->sk_socket ? sk->sk_socket->file : nullptr;
        if (!f || !file_ns_capable(f, p->net->user_ns, CAP_NET_BROADCAST))
            return;
    }
    if (p->failure) {
        netlink_overrun(sk);
        return;
    }
    sock_hold(sk);
    if (p->skb2 == nullptr) {
        // The first receiver gets the original with an extra reference. While it still holds that,
        // the buffer counts as shared and the next receiver needs a clone; if it has already read
        // and freed it, the original is used again.
        if (skb_shared(p->skb)) {
            p->skb2 = skb_clone(p->skb, p->allocation);
        } else {
            p->skb2 = skb_get(p->skb);
            // It may have been delivered before: release its owner.
            skb_orphan(p->skb2);
        }
    }
    if (p->skb2 == nullptr) {
        netlink_overrun(sk);
        p->failure = 1;
        if (test_bit(NETLINK_F_BROADCAST_SEND_ERROR, &nlk->flags))
            p->delivery_failure = 1;
        goto out;
    }
    // A non-zero result skips this receiver. The copy is thrown away as well, so whatever a filter
    // changed in it does not reach the next one.
    if (p->tx_filter && p->tx_filter(sk, p->skb2, p->tx_data)) {
        kfree_skb(p->skb2);
        p->skb2 = nullptr;
        goto out;
    }
    if (sk_filter_drops(sk, p->skb2)) {
        kfree_skb(p->skb2);
        p->skb2 = nullptr;
        goto out;
    }
    // A receiver in another namespace learns the id it knows ours by.
    NETLINK_CB(p->skb2).nsid_is_set = false;
    if (!net_eq(sock_net(sk), p->net)) {
        NETLINK_CB(p->skb2).nsid = peernet2id(sock_net(sk), p->net);
        NETLINK_CB(p->skb2).nsid_is_set = NETLINK_CB(p->skb2).nsid != NETNSA_NSID_NOT_ASSIGNED;
    }
    {
        int val = netlink_broadcast_deliver(sk, p->skb2);
        if (val < 0) {
            netlink_overrun(sk);
            if (test_bit(NETLINK_F_BROADCAST_SEND_ERROR, &nlk->flags))
                p->delivery_failure = 1;
        } else {
            p->congested |= val;
            p->delivered = 1;
            p->skb2 = nullptr;
        }
    }
out:
    sock_put(sk);
}

}  // namespace

int netlink_broadcast_filtered(struct sock* ssk, sk_buff* skb, u32 portid, u32 group, gfp_t allocation,
                               int (*filter)(struct sock* dsk, sk_buff* skb, void* data), void* filter_data)
{
    net* net = sock_net(ssk);
    skb = netlink_trim(skb, allocation);
    netlink_broadcast_data info{};
    info.exclude_sk = ssk;
    info.net = net;
    info.portid = portid;
    info.group = group;
    info.allocation = allocation;
    info.skb = skb;
    info.tx_filter = filter;
    info.tx_data = filter_data;
    // The shared lock keeps mc_list stable during the walk, while each receiver is handled without
    // the spinlock.
    netlink_table_lock_shared();
    list_head* head = &netlink_protocol_table[ssk->sk_protocol].mc_list;
    for (list_head* pos = head->next; pos != head; pos = pos->next)
        do_one_broadcast(&mc_entry(pos)->sk, &info);
    consume_skb(skb);
    netlink_table_unlock_shared();
    // skb2 may still hold a copy that the last receiver refused, so it is released on both paths.
    if (info.delivery_failure) {
        kfree_skb(info.skb2);
        return -ENOBUFS;
    }
    consume_skb(info.skb2);
    if (info.delivered) {
        if (info.congested && gfpflags_allow_blocking(allocation))
            yield();
        return 0;
    }
    // Nobody received the message: there was no subscriber, or each was excluded, filtered or
    // full. Kernel callers can treat this as harmless.
    return -ESRCH;
}

int netlink_broadcast(struct sock* ssk, sk_buff* skb, u32 portid, u32 group, gfp_t allocation)
{
    return netlink_broadcast_filtered(ssk, skb, portid, group, allocation, nullptr, nullptr);
}

int netlink_set_err(struct sock* ssk, u32 portid, u32 group, int code)
{
    int ignored = 0;
    // A caller may pass the error either way round.
    int err = code < 0 ? -code : code;
    table_shared_guard g;
    list_head* head = &netlink_protocol_table[ssk->sk_protocol].mc_list;
    for (list_head* pos = head->next; pos != head; pos = pos->next) {
        netlink_sock* nlk = mc_entry(pos);
        struct sock* sk = &nlk->sk;
        if (sk == ssk || !net_eq(sock_net(sk), sock_net(ssk)))
            continue;
        if ((portid && nlk->portid == portid) || group - 1 >= nlk->ngroups || !test_bit(group - 1, nlk->groups))
            continue;
        if (err == ENOBUFS && test_bit(NETLINK_F_RECV_NO_ENOBUFS, &nlk->flags)) {
            // The returned count tells the caller how many subscribers lost data but asked not to
            // be told through ENOBUFS.
            ignored++;
            continue;
        }
        WRITE_ONCE(sk->sk_err, err);
        sk_error_report(sk);
    }
    return ignored;
}

// ---- Send and receive ---------------------------------------------------------------

namespace {

// The buffer of a message sent from user space. A unicast message larger
// than a page's worth of data goes into a virtually contiguous area, so that
// a large request needs no large contiguous block; a group message is
// cloned for its receivers and so always gets an ordinary buffer.
sk_buff* netlink_alloc_large_skb(unsigned int size, bool broadcast)
{
    if (size <= NLMSG_GOODSIZE || broadcast)
        return alloc_skb(size, GFP_KERNEL);
    // The area holds the aligned data and, behind it, the shared info that __build_skb expects at
    // the end. The destructor is set at once, since it frees such a head even when the buffer
    // never reaches a receiver.
    unsigned int area = SKB_DATA_ALIGN(size) + SKB_SHINFO_SIZE;
    void* data = vmalloc(area);
    if (!data)
        return nullptr;
    sk_buff* skb = __build_skb(data, area);
    if (!skb) {
        vfree(data);
        return nullptr;
    }
    skb->destructor = netlink_skb_destructor;
    return skb;
}

int netlink_sendmsg(socket* sock, msghdr* msg, size_t len)
{
    struct sock* sk = sock->sk;
    netlink_sock* nlk = nlk_sk(sk);
    if (msg->msg_flags & MSG_OOB)
        return -EOPNOTSUPP;
    if (len == 0) {
        pr_warn_once("Zero length message leads to an empty skb\n");
        return -ENODATA;
    }
    // The sender's own credentials go with the message, unless a
    // credentials message it is allowed to send says otherwise.
    scm_cookie scm;
    int err = scm_send(sock, msg, &scm, true);
    if (err < 0)
        return err;
    u32 dst_portid, dst_group, netlink_skb_flags = 0;
    sk_buff* skb;
    if (msg->msg_namelen) {
        auto* addr = static_cast<netlink_sockaddr*>(msg->msg_name);
        err = -EINVAL;
        if (msg->msg_namelen < int(sizeof(netlink_sockaddr)) || addr->nl_family != AF_NETLINK)
            goto out;
        dst_portid = addr->nl_pid;
        // As in connect, only the lowest group of the mask is used: a mask of 0b0110 sends to
        // group 2.
        dst_group = addr->nl_groups ? u32(__builtin_ctz(addr->nl_groups)) + 1 : 0;
        err = -EPERM;
        if ((dst_group || dst_portid) && !netlink_allowed(sock, NETLINK_CFG_NONROOT_SEND))
            goto out;
        netlink_skb_flags |= NETLINK_SKB_DST;
    } else {
        dst_portid = READ_ONCE(nlk->dst_portid);
        dst_group = READ_ONCE(nlk->dst_group);
    }
    if (!READ_ONCE(nlk->bound)) {
        err = netlink_autobind(sock);
        if (err)
            goto out;
    } else {
        smp_rmb();
    }
    err = -EMSGSIZE;
    // Leaves 32 bytes of the send buffer limit unused, so a limit of 1000 accepts messages up to
    // 968 bytes.
    if (len > size_t(sk->sk_sndbuf) - 32)
        goto out;
    err = -ENOBUFS;
    skb = netlink_alloc_large_skb(unsigned(len), dst_group != 0);
    if (!skb)
        goto out;
    {
        netlink_skb_parms& cb = NETLINK_CB(skb);
        // The control block holds leftovers until cleared. Its sender socket stays null here and
        // is filled in by netlink_unicast_kernel.
        memset(&cb, 0, sizeof(cb));
        cb.portid = nlk->portid;
        cb.dst_group = dst_group;
        cb.pid = scm.creds.pid;
        cb.uid = scm.creds.uid;
        cb.gid = scm.creds.gid;
        cb.flags = netlink_skb_flags;
    }
    err = -EFAULT;
    if (copy_from_iter(skb_put(skb, unsigned(len)), len, &msg->msg_iter) != len) {
        kfree_skb(skb);
        goto out;
    }
    if (dst_group) {
        // The broadcast and the unicast below each use up one reference. The broadcast result is
        // dropped, so the caller sees the outcome of the unicast alone, which with port id 0 goes
        // to the kernel socket.
        refcount_inc(&skb->users);
        netlink_broadcast(sk, skb, dst_portid, dst_group, GFP_KERNEL);
    }
    err = netlink_unicast(sk, skb, dst_portid, msg->msg_flags & MSG_DONTWAIT);
out:
    scm_destroy(&scm);
    return err;
}

// Takes one buffer from the receive queue, waiting as the socket says.
sk_buff* netlink_recv_one(struct sock* sk, int flags, int* err)
{
    long timeo = sock_rcvtimeo(sk, flags & MSG_DONTWAIT);
    // sk_wait_data gives the sock up while it sleeps.
    sock_owner_guard owner(sk);
    sk_buff* skb;
    for (;;) {
        // A pending error comes before queued data.
        *err = sock_error(sk);
        if (*err) {
            skb = nullptr;
            break;
        }
        skb = skb_dequeue(&sk->sk_receive_queue);
        if (skb)
            break;
        // Returns no buffer and no error, which netlink_recvmsg passes on as 0, the end of the
        // stream.
        if (sk->sk_shutdown & RCV_SHUTDOWN) {
            *err = 0;
            break;
        }
        if (!timeo) {
            *err = -EAGAIN;
            break;
        }
        if (signal_pending(current)) {
            *err = sock_intr_errno(timeo);
            break;
        }
        sk_wait_data(sk, &timeo, nullptr);
    }
    return skb;
}

int netlink_recvmsg(socket* sock, msghdr* msg, size_t len, int flags)
{
    struct sock* sk = sock->sk;
    netlink_sock* nlk = nlk_sk(sk);
    if (flags & MSG_OOB)
        return -EOPNOTSUPP;
    int err = 0;
    sk_buff* skb = netlink_recv_one(sk, flags, &err);
    if (!skb) {
        // Taking the pending error may leave an empty queue behind, so congestion is cleared here
        // too; otherwise senders could stay blocked.
        netlink_rcv_wake(sk);
        return err;
    }
    size_t copied = skb->len;
    if (len < copied) {
        msg->msg_flags |= MSG_TRUNC;
        copied = len;
    }
    // Remembers the largest read so far, capped at 32512. A reader that passes 8192 and later 4096
    // keeps 8192 on record.
    size_t max_recvmsg_len = max(READ_ONCE(nlk->max_recvmsg_len), len);
    max_recvmsg_len = min<size_t>(max_recvmsg_len, 32512);
    WRITE_ONCE(nlk->max_recvmsg_len, max_recvmsg_len);
    if (copy_to_iter(skb->data, copied, &msg->msg_iter) != copied)
        err = -EFAULT;
    if (msg->msg_name) {
        auto* addr = static_cast<netlink_sockaddr*>(msg->msg_name);
        addr->nl_family = AF_NETLINK;
        addr->nl_pad = 0;
        addr->nl_pid = NETLINK_CB(skb).portid;
        u32 g = NETLINK_CB(skb).dst_group;
        // The group the message was sent to, as a mask. Groups above 32 come out as 0, and
        // NETLINK_PKTINFO gives the number itself.
        addr->nl_groups = g >= 1 && g <= 32 ? 1u << (g - 1) : 0;
        msg->msg_namelen = int(sizeof(*addr));
    }
    if (test_bit(NETLINK_F_RECV_PKTINFO, &nlk->flags)) {
        nl_pktinfo info = {NETLINK_CB(skb).dst_group};
        put_cmsg(msg, SOL_NETLINK, NETLINK_PKTINFO, sizeof(info), &info);
    }
    if (test_bit(NETLINK_F_LISTEN_ALL_NSID, &nlk->flags) && NETLINK_CB(skb).nsid_is_set) {
        int nsid = NETLINK_CB(skb).nsid;
        put_cmsg(msg, SOL_NETLINK, NETLINK_LISTEN_ALL_NSID, sizeof(nsid), &nsid);
    }
    // The sender's credentials, for a reader that asked for them
    // (SO_PASSCRED); the kernel sends as pid 0.
    scm_cookie scm = {};
    scm.creds = {NETLINK_CB(skb).pid, NETLINK_CB(skb).uid, NETLINK_CB(skb).gid};
    // A caller that passed MSG_TRUNC gets the real length: a 5000-byte message read into 1000
    // bytes returns 5000, and without the flag 1000. It must be read before the buffer is freed.
    if (flags & MSG_TRUNC)
        copied = skb->len;
    kfree_skb(skb);
    // Freeing the buffer has just given its memory back, so a running dump continues once the
    // queue is at most half full. A failure is left as a socket error for a later read, because
    // this one already has its message.
    if (READ_ONCE(nlk->cb_running) && atomic_read(&sk->sk_backlog.rmem_alloc) <= sk->sk_rcvbuf / 2) {
        int ret = netlink_dump(sk, false);
        if (ret) {
            WRITE_ONCE(sk->sk_err, -ret);
            sk_error_report(sk);
        }
    }
    netlink_rcv_wake(sk);
    scm_recv(sock, msg, &scm, flags);
    return err ? err : int(copied);
}

// ---- Options ----

int netlink_setsockopt(socket* sock, int level, int optname, sockptr_t optval, unsigned int optlen)
{
    struct sock* sk = sock->sk;
    netlink_sock* nlk = nlk_sk(sk);
    unsigned int val = 0;
    if (level != SOL_NETLINK)
        return -ENOPROTOOPT;
    // An option shorter than an int leaves val at 0, which turns a flag off and makes a membership
    // call fail with -EINVAL.
    if (optlen >= sizeof(int) && copy_from_sockptr(&val, optval, sizeof(val)))
        return -EFAULT;
    unsigned nr = ~0u;
    switch (optname) {
    case NETLINK_ADD_MEMBERSHIP:
    case NETLINK_DROP_MEMBERSHIP: {
        if (!netlink_allowed(sock, NETLINK_CFG_NONROOT_RECV))
            return -EPERM;
        int err = netlink_realloc_groups(sk);
        if (err)
            return err;
        if (!val || val - 1 >= nlk->ngroups)
            return -EINVAL;
        if (optname == NETLINK_ADD_MEMBERSHIP && nlk->netlink_bind) {
            // The callback runs before the exclusive lock is taken, as it may sleep, and a refusal
            // leaves the subscription unchanged. Leaving a group goes the other way round: the bit
            // is cleared first and the protocol told afterwards.
            err = nlk->netlink_bind(sock_net(sk), int(val));
            if (err)
                return err;
        }
        {
            table_grab_guard g;
            netlink_update_socket_mc(nlk, val, optname == NETLINK_ADD_MEMBERSHIP);
        }
        if (optname == NETLINK_DROP_MEMBERSHIP && nlk->netlink_unbind)
            nlk->netlink_unbind(sock_net(sk), int(val));
        return 0;
    }
    case NETLINK_BROADCAST_ERROR: nr = NETLINK_F_BROADCAST_SEND_ERROR; break;
    case NETLINK_NO_ENOBUFS:
        nr = NETLINK_F_RECV_NO_ENOBUFS;
        if (val) {
            // Such a socket no longer gets congested, so an old mark is removed and the senders
            // waiting on it are woken.
            clear_bit(NETLINK_S_CONGESTED, &nlk->state);
            wake_up_interruptible(&nlk->wait);
        }
        break;
    case NETLINK_LISTEN_ALL_NSID:
        if (!ns_capable(sock_net(sk)->user_ns, CAP_NET_BROADCAST))
            return -EPERM;
        nr = NETLINK_F_LISTEN_ALL_NSID;
        break;
    case NETLINK_PKTINFO: nr = NETLINK_F_RECV_PKTINFO; break;
    case NETLINK_CAP_ACK: nr = NETLINK_F_CAP_ACK; break;
    case NETLINK_EXT_ACK: nr = NETLINK_F_EXT_ACK; break;
    case NETLINK_GET_STRICT_CHK: nr = NETLINK_F_STRICT_CHK; break;
    default: return -ENOPROTOOPT;
    }
    if (val)
        set_bit(nr, &nlk->flags);
    else
        clear_bit(nr, &nlk->flags);
    return 0;
}

int netlink_getsockopt(socket* sock, int level, int optname, char __user* optval, int __user* optlen)
{
    struct sock* sk = sock->sk;
    netlink_sock* nlk = nlk_sk(sk);
    int len;
    if (level != SOL_NETLINK)
        return -ENOPROTOOPT;
    if (get_user(len, optlen))
        return -EFAULT;
    if (len < 0)
        return -EINVAL;
    unsigned flag;
    switch (optname) {
    case NETLINK_PKTINFO: flag = NETLINK_F_RECV_PKTINFO; break;
    case NETLINK_BROADCAST_ERROR: flag = NETLINK_F_BROADCAST_SEND_ERROR; break;
    case NETLINK_NO_ENOBUFS: flag = NETLINK_F_RECV_NO_ENOBUFS; break;
    case NETLINK_LIST_MEMBERSHIPS: {
        table_shared_guard g;
        int pos = 0, idx = 0;
        for (; pos < len - 3 && idx < int(NLGRPLONGS(nlk->ngroups)); pos += 4, idx++) {
            u32 word = u32(nlk->groups[idx]);
            if (put_user(word, reinterpret_cast<u32 __user*>(optval + pos)))
                return -EFAULT;
        }
        // Reports the size of the full list even if the caller's buffer was shorter, so it can
        // retry with enough room. For 40 groups that is 5 bytes, rounded up to 8.
        if (put_user(int(((nlk->ngroups + 7) / 8 + 3) & ~3u), optlen))
            return -EFAULT;
        return 0;
    }
    case NETLINK_CAP_ACK: flag = NETLINK_F_CAP_ACK; break;
    case NETLINK_EXT_ACK: flag = NETLINK_F_EXT_ACK; break;
    case NETLINK_GET_STRICT_CHK: flag = NETLINK_F_STRICT_CHK; break;
    default: return -ENOPROTOOPT;
    }
    if (len < int(sizeof(int)))
        return -EINVAL;
    // A larger buffer is accepted, but just one int is written and its size reported back.
    len = sizeof(int);
    int val = test_bit(flag, &nlk->flags) ? 1 : 0;
    if (put_user(len, optlen) || copy_to_user(optval, &val, unsigned(len)))
        return -EFAULT;
    return 0;
}

const proto_ops netlink_ops = {
    .family = AF_NETLINK,
    .release = netlink_release,
    .bind = netlink_bind,
    .connect = netlink_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = netlink_getname,
    .poll = netlink_poll,
    .ioctl = netlink_ioctl,
    .listen = sock_no_listen,
    .shutdown = sock_no_shutdown,
    .setsockopt = netlink_setsockopt,
    .getsockopt = netlink_getsockopt,
    .sendmsg = netlink_sendmsg,
    .recvmsg = netlink_recvmsg,
    .mmap = sock_no_mmap,
};

const net_proto_family netlink_family_ops = {
    .family = AF_NETLINK,
    .create = netlink_create,
};

}  // namespace

// ---- Kernel sockets -------------------------------------------------------------

struct sock* __netlink_kernel_create(net* net, int unit, module* module, const netlink_kernel_cfg* cfg)
{
    BUG_ON(!netlink_protocol_table);
    if (unit < 0 || unit >= MAX_LINKS)
        return nullptr;
    socket* sock;
    if (sock_create_lite(AF_NETLINK, SOCK_DGRAM, unit, &sock))
        return nullptr;
    if (__netlink_create(net, sock, cfg ? cfg->cb_mutex : nullptr, unit, 1) < 0) {
        sock_release(sock);
        return nullptr;
    }
    struct sock* sk = sock->sk;
    // At least 32 groups, the number a bind address can name; a request for 10 also gets 32.
    unsigned groups = cfg && cfg->groups >= 32 ? cfg->groups : 32;
    listeners* l = listeners_alloc(groups, GFP_KERNEL);
    if (!l) {
        sock_release(sock);
        return nullptr;
    }
    sk->sk_data_ready = netlink_data_ready;
    if (cfg && cfg->input)
        nlk_sk(sk)->netlink_rcv = cfg->input;
    // Port id 0 stands for the kernel, so a namespace can have one kernel socket per protocol and
    // a second attempt fails here. The hash reference is separate from the creator's, and
    // sock_release drops what was taken.
    if (netlink_insert(sk, 0)) {
        kfree(l);
        sock_release(sock);
        return nullptr;
    }
    set_bit(NETLINK_F_KERNEL_SOCKET, &nlk_sk(sk)->flags);
    {
        table_grab_guard g;
        netlink_protocol_entry* t = &netlink_protocol_table[unit];
        // The first kernel socket sets up the protocol. Those of further namespaces add to the
        // count, and their configuration does not replace the callbacks, flags or group count
        // already there.
        if (!t->registered) {
            t->groups = groups;
            rcu_assign_pointer(t->listeners_, l);
            t->cb_mutex = cfg ? cfg->cb_mutex : nullptr;
            t->module = module;
            if (cfg) {
                t->bind = cfg->bind;
                t->unbind = cfg->unbind;
                t->release = cfg->release;
                t->flags = cfg->flags;
            }
            t->registered = 1;
        } else {
            // The bitmap had to be allocated before taking the spinlock, when it was not yet known
            // whether it would be needed.
            kfree(l);
            t->registered++;
        }
    }
    return sk;
}

void netlink_kernel_release(struct sock* sk)
{
    if (sk == nullptr || sk->sk_socket == nullptr)
        return;
    // Ends in netlink_release through the socket's operations, which also lowers the protocol's
    // registration count.
    sock_release(sk->sk_socket);
}

int __netlink_change_ngroups(struct sock* sk, unsigned int groups)
{
    netlink_protocol_entry* tbl = &netlink_protocol_table[sk->sk_protocol];
    if (groups < 32)
        groups = 32;
    // The bitmap is replaced only when the new count needs more room; a smaller count keeps the
    // larger bitmap. The caller holds the table exclusively, hence GFP_ATOMIC.
    if (NLGRPSZ(tbl->groups) < NLGRPSZ(groups)) {
        listeners* n = listeners_alloc(groups, GFP_ATOMIC);
        if (!n)
            return -ENOMEM;
        listeners* old = rcu_dereference_protected(tbl->listeners_, true);
        // The old bits are copied before the new bitmap is published, so a reader under RCU does
        // not see existing listeners vanish. The old one is freed after a grace period.
        memcpy(n->masks, old->masks, NLGRPSZ(tbl->groups));
        rcu_assign_pointer(tbl->listeners_, n);
        call_rcu(&old->rcu, listeners_free_rcu);
    }
    tbl->groups = groups;
    return 0;
}

int netlink_change_ngroups(struct sock* sk, unsigned int groups)
{
    table_grab_guard g;
    return __netlink_change_ngroups(sk, groups);
}

void __netlink_clear_multicast_users(struct sock* ksk, unsigned int group)
{
    netlink_protocol_entry* tbl = &netlink_protocol_table[ksk->sk_protocol];
    // The next link is saved first, because losing its last group takes the socket off the list
    // and resets its node. Needs the table held exclusively.
    for (list_head *pos = tbl->mc_list.next, *n = pos->next; pos != &tbl->mc_list; pos = n, n = pos->next) {
        netlink_sock* nlk = mc_entry(pos);
        if (group - 1 < nlk->ngroups)
            netlink_update_socket_mc(nlk, group, 0);
    }
}

int netlink_register_notifier(notifier_block* nb) { return blocking_notifier_chain_register(&netlink_chain, nb); }
int netlink_unregister_notifier(notifier_block* nb)
{
    return blocking_notifier_chain_unregister(&netlink_chain, nb);
}

bool __netlink_ns_capable(const netlink_skb_parms* nsp, user_namespace* user_ns, int cap)
{
    const file* f = nsp->sk && nsp->sk->sk_socket ? nsp->sk->sk_socket->file : nullptr;
    // The current task must have the capability in any case. So must the opener of the sending
    // socket, unless the sender gave an explicit address, so a descriptor passed to a more
    // privileged program does not gain its rights.
    return ((nsp->flags & NETLINK_SKB_DST) || (f && file_ns_capable(f, user_ns, cap))) && ns_capable(user_ns, cap);
}

bool netlink_ns_capable(const sk_buff* skb, user_namespace* user_ns, int cap)
{
    return __netlink_ns_capable(&NETLINK_CB(skb), user_ns, cap);
}

bool netlink_capable(const sk_buff* skb, int cap) { return netlink_ns_capable(skb, &init_user_ns, cap); }

bool netlink_net_capable(const sk_buff* skb, int cap)
{
    // Needs the sender's socket in the control block, so it is meant for messages that a kernel
    // socket's handler received by unicast.
    return netlink_ns_capable(skb, sock_net(NETLINK_CB(skb).sk)->user_ns, cap);
}

struct net* netlink_sender_net(const sk_buff* skb) { return sock_net(NETLINK_CB(skb).sk); }

struct sock* netlink_getsockbyfilp(file* filp)
{
    socket* s = sock_from_file(filp);
    if (!s)
        return ERR_PTR<struct sock>(-ENOTSOCK);
    struct sock* sock = s->sk;
    if (sock->sk_family != AF_NETLINK)
        return ERR_PTR<struct sock>(-EINVAL);
    // The reference is for the caller, who must put it; it keeps the socket alive after the file
    // is closed.
    sock_hold(sock);
    return sock;
}

// The extended-ack setters are inline: every module that sets a message
// calls the hook.
void do_trace_netlink_extack(const char*) {}
EXPORT_SYMBOL(do_trace_netlink_extack);

// ---- Start-up -----------------------------------------------------------------------

namespace {

int netlink_proto_init()
{
    int err = proto_register(&netlink_proto, 0);
    if (err)
        return err;
    err = netlink_bpf_iter_register();
    if (err)
        return err;
    netlink_protocol_table =
        static_cast<netlink_protocol_entry*>(kcalloc(MAX_LINKS, sizeof(*netlink_protocol_table), GFP_KERNEL));
    if (!netlink_protocol_table)
        panic("netlink_init: Cannot allocate netlink_protocol_table\n");
    for (int i = 0; i < MAX_LINKS; i++) {
        // Each hash has to work before sock_register below, since from then on user programs can
        // create sockets and look up port ids.
        if (rhashtable_init(&netlink_protocol_table[i].hash, &netlink_rhashtable_params) < 0) {
            while (--i >= 0)
                rhashtable_destroy(&netlink_protocol_table[i].hash);
            kfree(netlink_protocol_table);
            panic("netlink_init: Cannot allocate netlink_protocol_table\n");
        }
        INIT_LIST_HEAD(&netlink_protocol_table[i].mc_list);
    }
    // Protocol 2: user programs talk among themselves.
    listeners* l = listeners_alloc(32, GFP_KERNEL);
    if (!l)
        panic("netlink_add_usersock_entry: Cannot allocate listeners\n");
    {
        table_grab_guard g;
        netlink_protocol_table[NETLINK_USERSOCK].groups = 32;
        rcu_assign_pointer(netlink_protocol_table[NETLINK_USERSOCK].listeners_, l);
        netlink_protocol_table[NETLINK_USERSOCK].module = nullptr;
        // Registered without a kernel socket, so no release brings this count back to 0 and the
        // entry stays for good.
        netlink_protocol_table[NETLINK_USERSOCK].registered = 1;
        // Anyone may send to other users of this protocol, but joining a group still takes
        // CAP_NET_ADMIN, because the receive flag is not set.
        netlink_protocol_table[NETLINK_USERSOCK].flags = NETLINK_CFG_NONROOT_SEND;
    }
    sock_register(&netlink_family_ops);
    err = netlink_tap_init();
    if (err)
        return err;
    // Routing netlink starts at the next level (rtnetlink_init), once the
    // socket layer can make its kernel sockets.
    return 0;
}
core_initcall(netlink_proto_init);

}  // namespace

}  // namespace orvek
