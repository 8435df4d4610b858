// Network namespaces: the registry of per-namespace records, setting a
// namespace up through every record and undoing a partial set-up, creation
// for clone and unshare, and the batched teardown on the ordered "netns"
// workqueue.
//
// Ordering: pernet_ops_list holds the subsystem records first and the device
// records after them (pernet_first_device marks the first device record, or
// is the list head while there is none). Set-up walks the list forwards and
// teardown backwards, so a device record is always torn down before the
// subsystems it relies on. Registration holds pernet_ops_rwsem for writing
// and set-up and cleanup hold it for reading, so while a record is
// registered every live namespace has been initialised by it.
//
// Lifetime: the use count (ns.count) keeps the stack of a namespace alive;
// at zero the namespace goes on net_cleanup_queue and the next cleanup run
// tears it down. The passive count keeps the memory; at zero the namespace
// goes on net_defer_free_queue and is freed by the cleanup run after that,
// behind an rcu_barrier, so that no RCU callback can still reach it.
#include <orvek/bug.h>
#include <orvek/capability.h>
#include <orvek/cred.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/fdtable.h>
#include <orvek/gfp.h>
#include <orvek/init.h>
#include <orvek/irqflags.h>
#include <orvek/key.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/nsproxy.h>
#include <orvek/pid.h>
#include <orvek/printk.h>
#include <orvek/proc_fs.h>
#include <orvek/random.h>
#include <orvek/rculist.h>
#include <orvek/rtnetlink.h>
#include <orvek/sched/task.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/user_namespace.h>
#include <orvek/wait.h>
#include <orvek/workqueue.h>

#include "net_namespace_internal.h"
#include "rtnetlink_internal.h"

namespace orvek {

namespace {

void cleanup_net(work_struct* work);

}  // namespace

// The initial namespace. Its counts start at 1 before set-up, so that the
// initial namespace set can share it even on a board brought up only in
// part; set-up sets them again.
// The initial namespace's key-domain tag, never retired.
constinit key_tag init_net_key_domain = {.rcu = {}, .usage = REFCOUNT_INIT(1), .removed = false};

constinit struct net init_net = {
    .passive = {{1}},
    .dev_base_seq = 0,
    .list = {nullptr, nullptr},
    .exit_list = {nullptr, nullptr},
    .defer_free_list = {nullptr},
    .cleanup_list = {nullptr},
    .key_domain = &init_net_key_domain,
    .user_ns = &init_user_ns,
    .netns_ids = {},
    .nsid_lock = {},
    .ns = {.ops = &netns_file_ops, .inum = 0, .count = {{1}}},
    .hash_mix = 0,
    .net_cookie = 0,
    .dev_base_head = {nullptr, nullptr},
    .dev_by_index = {},
    .dev_index_cursor = 0,
    .netdev_chain = {nullptr},
    .dev_unreg_count = {0},
    .sysctl_somaxconn = 0,
    .sysctl_txrehash = 0,
    .ra_mutex = {},
    .ipv4 = {},
};
EXPORT_SYMBOL(init_net);

LIST_HEAD(net_namespace_list);
DECLARE_RWSEM(net_rwsem);
DECLARE_RWSEM(pernet_ops_rwsem);

unsigned int net_generic_slots = 13;
DECLARE_WORK(netns_cleanup_work, cleanup_net);
constinit workqueue* netns_workqueue = nullptr;

namespace {

LIST_HEAD(pernet_ops_list);
constinit list_head* pernet_first_device = &pernet_ops_list;
DEFINE_IDA(net_generic_id_pool);
constinit llist_head net_cleanup_queue = {nullptr};
constinit llist_head net_defer_free_queue = {nullptr};
constinit kmem_cache* net_cachep = nullptr;

// ---- Cookies ----------------------------------------------------------------

// Unique per namespace: 1, 2, ... The value is taken with interrupts off on
// this single processor, so no caller can enter while another takes one.
constinit u64 net_cookie_last = 0;

u64 gen_net_cookie()
{
    irq_save_guard irq;
    return ++net_cookie_last;
}

// ---- The generic table --------------------------------------------------------

struct net_generic_table* net_alloc_generic()
{
    unsigned int slots = READ_ONCE(net_generic_slots);
    auto* ng = static_cast<struct net_generic_table*>(kzalloc(slots * sizeof(void*), GFP_KERNEL));
    if (ng)
        ng->len = slots;
    return ng;
}

struct net_generic_table* net_gen(struct net* net) { return rcu_dereference_protected(net->gen, true); }

// Stores data at id in the namespace's table, replacing the table by a
// longer one when id lies beyond it. With pernet_ops_rwsem held.
int net_assign_generic(struct net* net, unsigned int id, void* data)
{
    rwsem_assert_held(&pernet_ops_rwsem);
    BUG_ON(id < NET_GENERIC_FIRST_ID);
    struct net_generic_table* old = net_gen(net);
    if (old->len > id) {
        old->ptr[id - NET_GENERIC_FIRST_ID] = data;
        return 0;
    }
    struct net_generic_table* ng = net_alloc_generic();
    if (!ng)
        return -ENOMEM;
    // Readers under RCU may still hold the old table: its entries are
    // copied, never moved.
    memcpy(ng->ptr, old->ptr, (old->len - NET_GENERIC_FIRST_ID) * sizeof(void*));
    ng->ptr[id - NET_GENERIC_FIRST_ID] = data;
    rcu_assign_pointer(net->gen, ng);
    kfree_rcu(old, rcu);
    return 0;
}

bool has_block(const pernet_operations* ops) { return ops->id && ops->size; }

// ---- Running one record ---------------------------------------------------------

int ops_init(const pernet_operations* ops, struct net* net)
{
    void* data = nullptr;
    if (has_block(ops)) {
        data = kzalloc(ops->size, GFP_KERNEL);
        if (!data)
            return -ENOMEM;
        int err = net_assign_generic(net, *ops->id, data);
        if (err) {
            kfree(data);
            return err;
        }
    }
    int err = ops->init ? ops->init(net) : 0;
    if (!err)
        return 0;
    if (has_block(ops))
        net_gen(net)->ptr[*ops->id - NET_GENERIC_FIRST_ID] = nullptr;
    kfree(data);
    return err;
}

void ops_pre_exit_list(const pernet_operations* ops, list_head* net_exit_list)
{
    if (!ops->pre_exit)
        return;
    for (struct net& net : list_entries<&net::exit_list>(net_exit_list))
        ops->pre_exit(&net);
}

void ops_exit_list(const pernet_operations* ops, list_head* net_exit_list)
{
    if (ops->exit) {
        for (struct net& net : list_entries<&net::exit_list>(net_exit_list)) {
            ops->exit(&net);
            cond_resched();
        }
    }
    if (ops->exit_batch)
        ops->exit_batch(net_exit_list);
}

void ops_free_list(const pernet_operations* ops, list_head* net_exit_list)
{
    if (!has_block(ops))
        return;
    for (struct net& net : list_entries<&net::exit_list>(net_exit_list))
        kfree(net_generic(&net, *ops->id));
}

// The hooks run with the RTNL held, over one shared kill list.
template <typename Walk> void exit_batch_under_rtnl(list_head* net_exit_list, Walk walk)
{
    LIST_HEAD(dev_kill_list);
    rtnl_lock();
    walk([&](const pernet_operations* ops) {
        if (ops->exit_batch_under_rtnl)
            ops->exit_batch_under_rtnl(net_exit_list, &dev_kill_list);
    });
    unregister_netdevice_many(&dev_kill_list);
    rtnl_unlock();
}

// Every record before `from` on the list, last first.
template <typename Fn> void for_each_ops_before(list_head* from, Fn fn)
{
    for (list_head* p = from->prev; p != &pernet_ops_list; p = p->prev)
        fn(owner_of<&pernet_operations::list>(p));
}

// The whole teardown of one record over a list of namespaces.
void free_exit_list(const pernet_operations* ops, list_head* net_exit_list)
{
    ops_pre_exit_list(ops, net_exit_list);
    synchronize_rcu();
    if (ops->exit_batch_under_rtnl)
        exit_batch_under_rtnl(net_exit_list, [ops](auto fn) { fn(ops); });
    ops_exit_list(ops, net_exit_list);
    ops_free_list(ops, net_exit_list);
}

// ---- Registration -----------------------------------------------------------------

int __register_pernet_operations(list_head* position, pernet_operations* ops)
{
    LIST_HEAD(net_exit_list);
    list_add_tail(&ops->list, position);
    if (!ops->init && !has_block(ops))
        return 0;
    for (struct net& net : list_entries<&net::list>(&net_namespace_list)) {
        int err = ops_init(ops, &net);
        if (err) {
            list_del(&ops->list);
            free_exit_list(ops, &net_exit_list);
            return err;
        }
        list_add_tail(&net.exit_list, &net_exit_list);
    }
    return 0;
}

int register_pernet_operations(list_head* position, pernet_operations* ops)
{
    if (ops->id) {
        int id = ida_alloc_min(&net_generic_id_pool, NET_GENERIC_FIRST_ID, GFP_KERNEL);
        if (id < 0)
            return id;
        *ops->id = unsigned(id);
        if (net_generic_slots < unsigned(id) + 1)
            WRITE_ONCE(net_generic_slots, unsigned(id) + 1);
    }
    int err = __register_pernet_operations(position, ops);
    if (err) {
        rcu_barrier();
        if (ops->id)
            ida_free(&net_generic_id_pool, *ops->id);
    }
    return err;
}

void unregister_pernet_operations(pernet_operations* ops)
{
    LIST_HEAD(net_exit_list);
    list_del(&ops->list);
    for (struct net& net : list_entries<&net::list>(&net_namespace_list))
        list_add_tail(&net.exit_list, &net_exit_list);
    free_exit_list(ops, &net_exit_list);
    rcu_barrier();
    if (ops->id)
        ida_free(&net_generic_id_pool, *ops->id);
}

// ---- Set-up ---------------------------------------------------------------------------

// Undoes the records before `failed` (which undid its own part) for a
// namespace that is not listed.
void undo_setup(struct net* net, list_head* failed)
{
    LIST_HEAD(net_exit_list);
    list_add(&net->exit_list, &net_exit_list);
    for_each_ops_before(failed, [&](pernet_operations* ops) { ops_pre_exit_list(ops, &net_exit_list); });
    synchronize_rcu();
    exit_batch_under_rtnl(&net_exit_list, [failed](auto fn) { for_each_ops_before(failed, fn); });
    for_each_ops_before(failed, [&](pernet_operations* ops) { ops_exit_list(ops, &net_exit_list); });
    for_each_ops_before(failed, [&](pernet_operations* ops) { ops_free_list(ops, &net_exit_list); });
    rcu_barrier();
}

// With pernet_ops_rwsem held: runs every record's init in list order and
// lists the namespace; on a failure undoes what ran and returns the error.
int setup_net(struct net* net, user_namespace* user_ns)
{
    rwsem_assert_held(&pernet_ops_rwsem);
    refcount_set(&net->ns.count, 1);
    refcount_set(&net->passive, 1);
    get_random_bytes(&net->hash_mix, sizeof(net->hash_mix));
    net->net_cookie = gen_net_cookie();
    net->dev_base_seq = 1;
    net->user_ns = user_ns;
    idr_init(&net->netns_ids);
    spin_lock_init(&net->nsid_lock);
    __mutex_init(&net->ra_mutex, "&net->ipv4.ra_mutex", nullptr);

    for (pernet_operations& ops : list_entries<&pernet_operations::list>(&pernet_ops_list)) {
        int err = ops_init(&ops, net);
        if (err) {
            undo_setup(net, &ops.list);
            return err;
        }
    }
    down_write(&net_rwsem);
    list_add_tail_rcu(&net->list, &net_namespace_list);
    up_write(&net_rwsem);
    return 0;
}

// Retires the namespace's key-domain tag: keys of the domain become dead
// and the collector unlinks them.
void net_remove_key_domain(struct net* net)
{
    key_remove_domain(net->key_domain);
    net->key_domain = nullptr;
}

struct net* net_alloc()
{
    struct net_generic_table* ng = net_alloc_generic();
    if (!ng)
        return nullptr;
    auto* net = static_cast<struct net*>(kmem_cache_zalloc(net_cachep, GFP_KERNEL));
    if (!net) {
        kfree(ng);
        return nullptr;
    }
    auto* tag = static_cast<key_tag*>(kzalloc(sizeof(key_tag), GFP_KERNEL));
    if (!tag) {
        kmem_cache_free(net_cachep, net);
        kfree(ng);
        return nullptr;
    }
    refcount_set(&tag->usage, 1);
    net->key_domain = tag;
    rcu_assign_pointer(net->gen, ng);
    return net;
}

// ---- Cleanup ----------------------------------------------------------------------

struct nsid_search {
    const struct net* peer;
    int id;
};

int match_peer(int id, void* p, void* data)
{
    auto* s = static_cast<nsid_search*>(data);
    if (p != s->peer)
        return 0;
    s->id = id;
    return 1;
}

// Removes the ids that the namespaces up to and including `last` hold for
// the dying one. Namespaces listed after `last` came after the death and
// cannot have given it an id.
void unhash_nsid(struct net* dying, struct net* last)
{
    // The announcements allocate and may sleep: hold the list stable by
    // its lock rather than RCU.
    rwsem_read_guard g(&net_rwsem);
    for (struct net& tmp : list_entries<&net::list>(&net_namespace_list)) {
        for (;;) {
            nsid_search s = {dying, -1};
            {
                spin_bh_guard guard(&tmp.nsid_lock);
                idr_for_each(&tmp.netns_ids, match_peer, &s);
                if (s.id >= 0)
                    idr_remove(&tmp.netns_ids, unsigned(s.id));
            }
            if (s.id < 0)
                break;
            rtnl_net_notifyid(&tmp, RTM_DELNSID, s.id, 0, nullptr, GFP_KERNEL);
        }
        if (&tmp == last)
            break;
    }
}

void destroy_nsids(struct net* dying)
{
    spin_bh_guard g(&dying->nsid_lock);
    idr_destroy(&dying->netns_ids);
}

void free_deferred_namespaces()
{
    llist_node* kill = llist_del_all(&net_defer_free_queue);
    for (struct net& net : llist_entries<&net::defer_free_list>(kill))
        kmem_cache_free(net_cachep, &net);
}

// One run tears down every namespace queued so far, as one batch.
void cleanup_net(work_struct*)
{
    llist_node* net_kill_list = llist_del_all(&net_cleanup_queue);
    LIST_HEAD(net_exit_list);

    down_read(&pernet_ops_rwsem);
    down_write(&net_rwsem);
    for (struct net& net : llist_entries<&net::cleanup_list>(net_kill_list))
        list_del_rcu(&net.list);
    struct net* last = list_empty(&net_namespace_list) ? nullptr : owner_of<&net::list>(net_namespace_list.prev);
    up_write(&net_rwsem);

    for (struct net& net : llist_entries<&net::cleanup_list>(net_kill_list)) {
        if (last)
            unhash_nsid(&net, last);
        destroy_nsids(&net);
        list_add_tail(&net.exit_list, &net_exit_list);
    }

    for_each_ops_before(&pernet_ops_list, [&](pernet_operations* ops) { ops_pre_exit_list(ops, &net_exit_list); });
    // The pre_exit hooks unpublished what readers reach; let them finish.
    synchronize_rcu();
    exit_batch_under_rtnl(&net_exit_list, [](auto fn) { for_each_ops_before(&pernet_ops_list, fn); });
    for_each_ops_before(&pernet_ops_list, [&](pernet_operations* ops) { ops_exit_list(ops, &net_exit_list); });
    for_each_ops_before(&pernet_ops_list, [&](pernet_operations* ops) { ops_free_list(ops, &net_exit_list); });
    up_read(&pernet_ops_rwsem);

    // No RCU callback that may touch a namespace of this batch, or one
    // waiting for its free, is pending after this.
    rcu_barrier();
    free_deferred_namespaces();

    for (struct net& net : list_entries<&net::exit_list>(&net_exit_list)) {
        list_del_init(&net.exit_list);
        dec_ucount(net.ucounts, UCOUNT_NET_NAMESPACES);
        net_remove_key_domain(&net);
        put_user_ns(net.user_ns);
        net_passive_dec(&net);
    }
}

// ---- The namespace file -------------------------------------------------------------

struct net* to_net_ns(ns_common* ns) { return container_of(ns, struct net, ns); }

ns_common* netns_get(task_struct* task)
{
    struct net* net = nullptr;
    {
        irq_save_guard irq;
        if (nsproxy* nsp = task->nsproxy)
            net = get_net(nsp->net_ns);
    }
    return net ? &net->ns : nullptr;
}

void netns_put(ns_common* ns) { put_net(to_net_ns(ns)); }

int netns_install(nsset* nss, ns_common* ns)
{
    struct net* net = to_net_ns(ns);
    if (!ns_capable(net->user_ns, CAP_SYS_ADMIN) || !ns_capable(nss->cred->user_ns, CAP_SYS_ADMIN))
        return -EPERM;
    put_net(nss->nsproxy->net_ns);
    nss->nsproxy->net_ns = get_net(net);
    return 0;
}

user_namespace* netns_owner(ns_common* ns) { return to_net_ns(ns)->user_ns; }

// ---- The records of this file ----------------------------------------------------------

int net_ns_net_init(struct net* net)
{
    net->ns.ops = &netns_file_ops;
    net->ns.stashed = nullptr;
    return proc_alloc_inum(&net->ns.inum);
}

void net_ns_net_exit(struct net* net) { proc_free_inum(net->ns.inum); }

constinit pernet_operations net_ns_pernet_ops = {
    .list = {nullptr, nullptr},
    .init = net_ns_net_init,
    .exit = net_ns_net_exit,
    .size = 0,
};

int net_defaults_init_net(struct net* net)
{
    net->sysctl_somaxconn = 4096;
    net->sysctl_txrehash = 1;
    return 0;
}

constinit pernet_operations net_defaults_pernet_ops = {
    .list = {nullptr, nullptr},
    .init = net_defaults_init_net,
    .size = 0,
};

int net_defaults_init()
{
    if (register_pernet_subsys(&net_defaults_pernet_ops))
        panic("Cannot initialize net default settings");
    return 0;
}
core_initcall(net_defaults_init);

}  // namespace

const proc_ns_operations netns_file_ops = {
    .name = "net",
    .type = int(CLONE_NEWNET),
    .get = netns_get,
    .put = netns_put,
    .install = netns_install,
    .owner = netns_owner,
};

// ---- Interfaces ---------------------------------------------------------------------------

int register_pernet_subsys(pernet_operations* ops)
{
    down_write(&pernet_ops_rwsem);
    int err = register_pernet_operations(pernet_first_device, ops);
    up_write(&pernet_ops_rwsem);
    return err;
}

void unregister_pernet_subsys(pernet_operations* ops)
{
    down_write(&pernet_ops_rwsem);
    unregister_pernet_operations(ops);
    up_write(&pernet_ops_rwsem);
}

int register_pernet_device(pernet_operations* ops)
{
    down_write(&pernet_ops_rwsem);
    int err = register_pernet_operations(&pernet_ops_list, ops);
    if (!err && pernet_first_device == &pernet_ops_list)
        pernet_first_device = &ops->list;
    up_write(&pernet_ops_rwsem);
    return err;
}

void unregister_pernet_device(pernet_operations* ops)
{
    down_write(&pernet_ops_rwsem);
    if (&ops->list == pernet_first_device)
        pernet_first_device = pernet_first_device->next;
    unregister_pernet_operations(ops);
    up_write(&pernet_ops_rwsem);
}

void net_ns_barrier()
{
    down_write(&pernet_ops_rwsem);
    up_write(&pernet_ops_rwsem);
}

struct net* copy_net_ns(unsigned long flags, user_namespace* user_ns, struct net* old_net)
{
    if (!(flags & CLONE_NEWNET))
        return get_net(old_net);
    ucounts* uc = inc_ucount(user_ns, current_euid(), UCOUNT_NET_NAMESPACES);
    if (!uc)
        return ERR_PTR<struct net>(-ENOSPC);
    struct net* net = net_alloc();
    if (!net) {
        dec_ucount(uc, UCOUNT_NET_NAMESPACES);
        return ERR_PTR<struct net>(-ENOMEM);
    }
    refcount_set(&net->passive, 1);
    net->ucounts = uc;
    get_user_ns(user_ns);
    int err = down_read_killable(&pernet_ops_rwsem);
    if (!err) {
        err = setup_net(net, user_ns);
        up_read(&pernet_ops_rwsem);
    }
    if (err) {
        net_remove_key_domain(net);
        put_user_ns(user_ns);
        net_passive_dec(net);
        dec_ucount(uc, UCOUNT_NET_NAMESPACES);
        return ERR_PTR<struct net>(err);
    }
    return net;
}

struct net* current_net() { return current->nsproxy->net_ns; }

struct net* get_net_ns_by_fd(int fd)
{
    file* f = fd < 0 ? nullptr : fget(unsigned(fd));
    if (!f)
        return ERR_PTR<struct net>(-EBADF);
    struct net* net = ERR_PTR<struct net>(-EINVAL);
    ns_common* ns = proc_ns_file(f) ? nsfs_file_ns(f) : nullptr;
    if (ns && ns->ops == &netns_file_ops)
        net = get_net(to_net_ns(ns));
    fput(f);
    return net;
}

struct net* get_net_ns_by_pid(int pid)
{
    struct net* net = ERR_PTR<struct net>(-ESRCH);
    rcu_read_guard rcu;
    task_struct* tsk = find_task_by_vpid(pid);
    if (tsk) {
        irq_save_guard irq;
        if (nsproxy* nsp = tsk->nsproxy)
            net = get_net(nsp->net_ns);
    }
    return net;
}

ns_common* get_net_ns(ns_common* ns)
{
    struct net* net = to_net_ns(ns);
    if (get_net_unless_dead(net))
        return ns;
    return ERR_PTR<ns_common>(-EINVAL);
}

void net_ns_get_ownership(const struct net* net, kuid_t* uid, kgid_t* gid)
{
    if (!net) {
        *uid = GLOBAL_ROOT_UID;
        *gid = GLOBAL_ROOT_GID;
        return;
    }
    kuid_t ns_root_uid = make_kuid(net->user_ns, 0);
    kgid_t ns_root_gid = make_kgid(net->user_ns, 0);
    if (uid_valid(ns_root_uid))
        *uid = ns_root_uid;
    if (gid_valid(ns_root_gid))
        *gid = ns_root_gid;
}

void __put_net(struct net* net)
{
    // The run already queued takes the whole queue, so only the first
    // namespace of a batch queues the work.
    if (llist_add(&net->cleanup_list, &net_cleanup_queue))
        queue_work(netns_workqueue, &netns_cleanup_work);
}

void net_passive_dec(struct net* net)
{
    if (!refcount_dec_and_test(&net->passive))
        return;
    kfree(rcu_dereference_protected(net->gen, true));
    net->gen = nullptr;
    llist_add(&net->defer_free_list, &net_defer_free_queue);
}

void net_drop_ns(struct net* net)
{
    if (net)
        net_passive_dec(net);
}

void net_ns_init()
{
    net_cachep = kmem_cache_create("net_namespace", sizeof(struct net), L1_CACHE_BYTES,
                                   SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT, nullptr);
    netns_workqueue = alloc_ordered_workqueue("%s", WQ_MEM_RECLAIM, "netns");
    if (!netns_workqueue)
        panic("Could not create netns workq");
    struct net_generic_table* ng = net_alloc_generic();
    if (!ng)
        panic("Could not allocate generic netns");
    rcu_assign_pointer(init_net.gen, ng);
    INIT_LIST_HEAD(&init_net.list);
    INIT_LIST_HEAD(&init_net.exit_list);

    down_write(&pernet_ops_rwsem);
    if (setup_net(&init_net, &init_user_ns))
        panic("Could not setup the initial network namespace");
    up_write(&pernet_ops_rwsem);

    if (register_pernet_subsys(&net_ns_pernet_ops))
        panic("Could not register network namespace subsystems");
    rtnl_net_register_handlers();
}

EXPORT_SYMBOL(pernet_ops_rwsem);
EXPORT_SYMBOL(net_namespace_list);
EXPORT_SYMBOL(net_rwsem);

}  // namespace orvek
