// The per-namespace program hooks: the flow dissector (direct or one link)
// and socket lookup (up to 64 links), with their links of type 5, the
// root/child conflict of the flow dissector, and the detach of a namespace
// that goes away.
//
// Each hook's run array is what the packet path reads under RCU; it is
// rebuilt from the link list whenever a link comes or goes, and one entry
// is overwritten in place for a direct attach or a link update.
#include <orvek/bpf.h>
#include <orvek/bpf_jit.h>
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/filter.h>
#include <orvek/flow_dissector.h>
#include <orvek/init.h>
#include <orvek/mutex.h>
#include <orvek/net_namespace.h>
#include <orvek/netns_bpf.h>
#include <orvek/nsproxy.h>
#include <orvek/rcupdate.h>
#include <orvek/sched.h>
#include <orvek/seq_file.h>
#include <orvek/slab.h>
#include <orvek/uaccess.h>

namespace orvek {

// Lets a network namespace run BPF programs at two hooks, attached either as one direct program or
// through links. Control calls find the hook from the attach type, change its link list or direct
// program under one mutex, then replace the run array or overwrite one of its entries.
// bpf_sk_lookup_run takes no mutex: it walks the published array under RCU and folds the verdicts
// into one socket choice. Links hold no namespace reference, so teardown clears their net pointer,
// and later operations on such a link test for null. The counter here goes up for each attached
// socket lookup link and down when that link is released or its namespace exits.
constinit static_key bpf_sk_lookup_enabled = {};

namespace {

struct bpf_netns_link {
    bpf_link link;
    u32 attach_type;                   // BPF_FLOW_DISSECTOR or BPF_SK_LOOKUP
    netns_bpf_attach_type netns_type;  // the hook index
    struct net* net;                   // none once detached; no reference held
    list_head node;                    // in the hook's link_list
};

// Serializes the control side: link lists, direct programs, run array replacement, and each link's
// net and prog. The packet path does not take it, so what it reads must be published or
// overwritten in a way that suits a concurrent reader.
DEFINE_MUTEX(netns_bpf_mutex);

// Indexed by hook. With 63 socket lookup links another is accepted; with 64 the attach returns
// -E2BIG. The flow dissector takes a single link.
constexpr u32 netns_bpf_max_links[MAX_NETNS_BPF_ATTACH_TYPE] = {1, 64};

// Callers must test the result for a negative value before using it, since it indexes the per-hook
// arrays in the namespace.
netns_bpf_attach_type to_netns_bpf_attach_type(u32 attach_type)
{
    switch (attach_type) {
    case BPF_FLOW_DISSECTOR: return NETNS_BPF_FLOW_DISSECTOR;
    case BPF_SK_LOOKUP: return NETNS_BPF_SK_LOOKUP;
    default: return NETNS_BPF_INVALID;
    }
}

// Valid just for links set up with bpf_netns_link_ops, because it steps back from the embedded
// member to the enclosing object. The const_cast lets the const callbacks share it.
bpf_netns_link* netns_link_of(const bpf_link* link)
{
    return container_of(const_cast<bpf_link*>(link), bpf_netns_link, link);
}

void sk_lookup_key_inc() { atomic_inc(&bpf_sk_lookup_enabled.enabled); }
void sk_lookup_key_dec() { atomic_dec(&bpf_sk_lookup_enabled.enabled); }

// The caller holds netns_bpf_mutex, which is what the constant true stands on. The pointer is
// cleared before the array is given up, so new readers find no array. On a hook that has none,
// bpf_prog_array_free is passed null.
void netns_bpf_run_array_detach(struct net* net, netns_bpf_attach_type type)
{
    bpf_prog_array* old = rcu_dereference_protected(net->bpf.run_array[type], true);
    rcu_assign_pointer(net->bpf.run_array[type], static_cast<bpf_prog_array*>(nullptr));
    bpf_prog_array_free(old);
}

// The position in the list doubles as the position in the run array, because fill_prog_array
// writes entries in list order. The mutex must be held so that the two stay in step.
int link_index(struct net* net, netns_bpf_attach_type type, const bpf_netns_link* link)
{
    int i = 0;
    for (bpf_netns_link& pos : list_entries<&bpf_netns_link::node>(&net->bpf.link_list[type])) {
        if (&pos == link)
            return i;
        i++;
    }
    return -ENOENT;
}

u32 link_count(struct net* net, netns_bpf_attach_type type)
{
    u32 n = 0;
    for (bpf_netns_link& pos : list_entries<&bpf_netns_link::node>(&net->bpf.link_list[type])) {
        (void)pos;
        n++;
    }
    return n;
}

// The array must have room for each link on the list; there is no bound check here. Callers size
// it from link_count under the same mutex hold.
void fill_prog_array(struct net* net, netns_bpf_attach_type type, bpf_prog_array* array)
{
    int i = 0;
    for (bpf_netns_link& pos : list_entries<&bpf_netns_link::node>(&net->bpf.link_list[type]))
        array->items[i++].prog = pos.link.prog;
}

// Reports 0 for a detached link and also for a namespace whose count has already reached zero but
// whose teardown has not yet cleared the pointer. Call it with the mutex held, as net can be
// cleared at any other time.
u32 link_inum(const bpf_netns_link* link)
{
    struct net* net = link->net;
    return net && refcount_read(&net->ns.count) ? net->ns.inum : 0;
}

// Can run more than once on a link: the first call clears net at the end, and later calls, or a
// call after the namespace has gone, find null and leave the list and the counter alone.
void bpf_netns_link_release(bpf_link* link)
{
    bpf_netns_link* nl = netns_link_of(link);
    netns_bpf_attach_type type = nl->netns_type;
    mutex_guard guard(&netns_bpf_mutex);
    struct net* net = nl->net;
    if (net) {
        if (type == NETNS_BPF_SK_LOOKUP)
            sk_lookup_key_dec();
        // Taken while the link is still listed, since afterwards the search would give -ENOENT.
        // With links A, B, C and B released, idx is 1, and the count after list_del is 2, the size
        // of the new array.
        int idx = link_index(net, type, nl);
        list_del(&nl->node);
        u32 cnt = link_count(net, type);
        if (!cnt) {
            netns_bpf_run_array_detach(net, type);
        } else {
            bpf_prog_array* old = rcu_dereference_protected(net->bpf.run_array[type], true);
            bpf_prog_array* array = bpf_prog_array_alloc(cnt, GFP_KERNEL);
            if (!array) {
                // Keep the old array's length; the removed program's entry
                // becomes the placeholder.
                WARN_ON(bpf_prog_array_delete_safe_at(old, idx));
            } else {
                fill_prog_array(net, type, array);
                // Readers that already hold the old array go on with it, so it is given up after
                // the new one is visible.
                rcu_assign_pointer(net->bpf.run_array[type], array);
                bpf_prog_array_free(old);
            }
        }
        nl->net = nullptr;
    }
}

// Leaves the link object itself in place, without a namespace. Its later release then has nothing
// to undo.
int bpf_netns_link_detach(bpf_link* link)
{
    bpf_netns_link_release(link);
    return 0;
}

void bpf_netns_link_dealloc(bpf_link* link) { kfree(netns_link_of(link)); }

// On success the link takes over new_prog and drops the program it held; on an error the link
// keeps its program and new_prog is not released here. A null old_prog skips the comparison, so
// the replacement is unconditional.
int bpf_netns_link_update_prog(bpf_link* link, bpf_prog* new_prog, bpf_prog* old_prog)
{
    bpf_netns_link* nl = netns_link_of(link);
    netns_bpf_attach_type type = nl->netns_type;
    // The checks read the link's program, which a concurrent update swaps
    // and drops under the mutex.
    mutex_guard guard(&netns_bpf_mutex);
    if (old_prog && old_prog != link->prog)
        return -EPERM;
    if (new_prog->type != link->prog->type)
        return -EINVAL;
    int ret;
    struct net* net = nl->net;
    // The second test covers a namespace that is on its way out but still has its pointer in the
    // link.
    if (!net || !refcount_read(&net->ns.count)) {
        ret = -ENOLINK;
    } else {
        bpf_prog_array* run_array = rcu_dereference_protected(net->bpf.run_array[type], true);
        int idx = link_index(net, type, nl);
        // The run array is changed first, and link->prog follows if that succeeded, so a failed
        // update leaves both naming the old program.
        ret = idx < 0 ? idx : bpf_prog_array_update_at(run_array, idx, new_prog);
        if (!ret) {
            old_prog = xchg(&link->prog, new_prog);
            bpf_prog_put(old_prog);
        }
    }
    return ret;
}

int bpf_netns_link_fill_info(const bpf_link* link, bpf_link_info* info)
{
    const bpf_netns_link* nl = netns_link_of(link);
    // The lock covers just the namespace number; attach_type is set at creation and not changed
    // afterwards.
    mutex_lock(&netns_bpf_mutex);
    u32 inum = link_inum(nl);
    mutex_unlock(&netns_bpf_mutex);
    info->netns.netns_ino = inum;
    info->netns.attach_type = nl->attach_type;
    return 0;
}

void bpf_netns_link_show_fdinfo(const bpf_link* link, seq_file* seq)
{
    const bpf_netns_link* nl = netns_link_of(link);
    mutex_lock(&netns_bpf_mutex);
    u32 inum = link_inum(nl);
    mutex_unlock(&netns_bpf_mutex);
    seq_printf(seq, "netns_ino:\t%u\nattach_type:\t%u\n", inum, nl->attach_type);
}

const bpf_link_ops bpf_netns_link_ops = {
    .release = bpf_netns_link_release,
    .dealloc = bpf_netns_link_dealloc,
    .detach = bpf_netns_link_detach,
    .update_prog = bpf_netns_link_update_prog,
    .show_fdinfo = bpf_netns_link_show_fdinfo,
    .fill_link_info = bpf_netns_link_fill_info,
};

// Appends the link to its hook and republishes the run array.
int netns_bpf_link_attach(struct net* net, bpf_netns_link* nl, netns_bpf_attach_type type)
{
    int err;
    mutex_lock(&netns_bpf_mutex);
    u32 cnt = link_count(net, type);
    if (cnt >= netns_bpf_max_links[type]) {
        err = -E2BIG;
        goto out;
    }
    // A hook holds either a direct program or links, not both. netns_bpf_prog_attach makes the
    // opposite check under the same mutex.
    if (net->bpf.attached_prog[type]) {
        err = -EEXIST;
        goto out;
    }
    if (type == NETNS_BPF_FLOW_DISSECTOR) {
        err = flow_dissector_bpf_prog_attach_check(net, nl->link.prog);
        if (err)
            goto out;
    }
    {
        // Allocated before the link is listed, so running out of memory leaves the hook as it was.
        // The extra entry is for the new link, which cnt does not include.
        bpf_prog_array* run_array = bpf_prog_array_alloc(cnt + 1, GFP_KERNEL);
        if (!run_array) {
            err = -ENOMEM;
            goto out;
        }
        // Must precede fill_prog_array, which copies from the list. Adding at the tail makes
        // programs run in the order their links were attached.
        list_add_tail(&nl->node, &net->bpf.link_list[type]);
        fill_prog_array(net, type, run_array);
        bpf_prog_array* old = rcu_dereference_protected(net->bpf.run_array[type], true);
        rcu_assign_pointer(net->bpf.run_array[type], run_array);
        bpf_prog_array_free(old);
    }
    if (type == NETNS_BPF_SK_LOOKUP)
        sk_lookup_key_inc();
    err = 0;
out:
    mutex_unlock(&netns_bpf_mutex);
    return err;
}

// The list heads must point to themselves before list_empty or a walk can be used on a new
// namespace.
int netns_bpf_pernet_init(struct net* net)
{
    for (int type = 0; type < MAX_NETNS_BPF_ATTACH_TYPE; type++)
        INIT_LIST_HEAD(&net->bpf.link_list[type]);
    return 0;
}

// Links outlive the namespace, so they are marked detached rather than freed. They stay chained to
// one another, which does no harm because release skips list_del once net is null. The counter
// drops once per link, matching the increment at attach.
void netns_bpf_pernet_pre_exit(struct net* net)
{
    mutex_guard guard(&netns_bpf_mutex);
    for (int t = 0; t < MAX_NETNS_BPF_ATTACH_TYPE; t++) {
        auto type = netns_bpf_attach_type(t);
        netns_bpf_run_array_detach(net, type);
        for (bpf_netns_link& nl : list_entries<&bpf_netns_link::node>(&net->bpf.link_list[type])) {
            nl.net = nullptr;
            if (type == NETNS_BPF_SK_LOOKUP)
                sk_lookup_key_dec();
        }
        if (bpf_prog* prog = net->bpf.attached_prog[type]) {
            net->bpf.attached_prog[type] = nullptr;
            bpf_prog_put(prog);
        }
    }
}

pernet_operations netns_bpf_pernet_ops = {
    .init = netns_bpf_pernet_init,
    .pre_exit = netns_bpf_pernet_pre_exit,
};

}  // namespace

// Takes no reference on prog: on success attached_prog keeps the one passed in, and on an error it
// stays with the caller.
int netns_bpf_prog_attach(const union bpf_attr* attr, bpf_prog* prog)
{
    if (attr->prog_attach.target_fd || attr->prog_attach.attach_flags || attr->prog_attach.replace_bpf_fd)
        return -EINVAL;
    netns_bpf_attach_type type = to_netns_bpf_attach_type(attr->prog_attach.attach_type);
    if (type < 0)
        return -EINVAL;
    struct net* net = caller_net();
    int ret = 0;
    mutex_lock(&netns_bpf_mutex);
    if (!list_empty(&net->bpf.link_list[type])) {
        ret = -EEXIST;
        goto out;
    }
    // Socket lookup accepts links alone. Because the list is tested first, the error is -EEXIST
    // when links are present and -EINVAL otherwise.
    if (type == NETNS_BPF_SK_LOOKUP) {
        ret = -EINVAL;
        goto out;
    }
    ret = flow_dissector_bpf_prog_attach_check(net, prog);
    if (ret)
        goto out;
    {
        bpf_prog* attached = net->bpf.attached_prog[type];
        // Attaching the program that is already there is refused, so a replacement always involves
        // two different programs.
        if (attached == prog) {
            ret = -EINVAL;
            goto out;
        }
        bpf_prog_array* run_array = rcu_dereference_protected(net->bpf.run_array[type], true);
        if (run_array) {
            // One store swaps the program without a new array; a concurrent reader sees either the
            // old pointer or the new one.
            WRITE_ONCE(run_array->items[0].prog, prog);
        } else {
            run_array = bpf_prog_array_alloc(1, GFP_KERNEL);
            if (!run_array) {
                ret = -ENOMEM;
                goto out;
            }
            run_array->items[0].prog = prog;
            rcu_assign_pointer(net->bpf.run_array[type], run_array);
        }
        net->bpf.attached_prog[type] = prog;
        if (attached)
            bpf_prog_put(attached);
    }
out:
    mutex_unlock(&netns_bpf_mutex);
    return ret;
}

int netns_bpf_prog_detach(const union bpf_attr* attr, u32 ptype)
{
    if (attr->prog_attach.target_fd)
        return -EINVAL;
    netns_bpf_attach_type type = to_netns_bpf_attach_type(attr->prog_attach.attach_type);
    if (type < 0)
        return -EINVAL;
    // The descriptor names the program expected to be attached. This reference serves the
    // comparison and is dropped at the end on each path, separately from the one attached_prog
    // held.
    bpf_prog* prog = bpf_prog_get_type_dev(attr->prog_attach.attach_bpf_fd, ptype, false);
    if (IS_ERR(prog))
        return int(PTR_ERR(prog));
    struct net* net = caller_net();
    int ret = 0;
    {
        mutex_guard guard(&netns_bpf_mutex);
        bpf_prog* attached = net->bpf.attached_prog[type];
        if (!list_empty(&net->bpf.link_list[type])) {
            ret = -EINVAL;
        } else if (!attached || attached != prog) {
            ret = -ENOENT;
        } else {
            netns_bpf_run_array_detach(net, type);
            net->bpf.attached_prog[type] = nullptr;
            bpf_prog_put(attached);
        }
    }
    bpf_prog_put(prog);
    return ret;
}

int netns_bpf_prog_query(const union bpf_attr* attr, union bpf_attr* uattr)
{
    if (attr->query.query_flags)
        return -EINVAL;
    netns_bpf_attach_type type = to_netns_bpf_attach_type(attr->query.attach_type);
    if (type < 0)
        return -EINVAL;
    struct net* net = get_net_ns_by_fd(int(attr->query.target_fd));
    if (IS_ERR(net))
        return int(PTR_ERR(net));
    int ret = 0;
    {
        mutex_guard guard(&netns_bpf_mutex);
        bpf_prog_array* run_array = rcu_dereference_protected(net->bpf.run_array[type], true);
        // The count comes from the array, not the link list, so a direct program is counted too.
        // Holding the mutex keeps the array in place during the copies.
        u32 count = run_array ? u32(bpf_prog_array_length(run_array)) : 0;
        u32 zero = 0;
        if (copy_to_user(&uattr->query.attach_flags, &zero, sizeof(zero)) ||
            copy_to_user(&uattr->query.prog_cnt, &count, sizeof(count))) {
            // Without a buffer, the caller still learns the count. The capacity is read from attr,
            // so overwriting prog_cnt in uattr does not affect it.
            ret = -EFAULT;
        } else if (attr->query.prog_cnt && attr->query.prog_ids && count) {
            ret = bpf_prog_array_copy_to_user(
                run_array, static_cast<u32*>(u64_to_bpfptr_addr(attr->query.prog_ids)), attr->query.prog_cnt);
        }
    }
    put_net(net);
    return ret;
}

int netns_bpf_link_create(const union bpf_attr* attr, bpf_prog* prog)
{
    if (attr->link_create.flags)
        return -EINVAL;
    u32 attach_type = attr->link_create.attach_type;
    netns_bpf_attach_type type = to_netns_bpf_attach_type(attach_type);
    if (type < 0)
        return -EINVAL;
    struct net* net = get_net_ns_by_fd(int(attr->link_create.target_fd));
    if (IS_ERR(net))
        return int(PTR_ERR(net));
    // Zeroed memory, owned by this function until bpf_link_prime succeeds; after that, failures go
    // through bpf_link_cleanup instead of kfree.
    auto* nl = static_cast<bpf_netns_link*>(kzalloc(sizeof(bpf_netns_link), GFP_USER));
    if (!nl) {
        put_net(net);
        return -ENOMEM;
    }
    bpf_link_init(&nl->link, BPF_LINK_TYPE_NETNS, &bpf_netns_link_ops, prog);
    nl->net = net;
    nl->attach_type = attach_type;
    nl->netns_type = type;
    INIT_LIST_HEAD(&nl->node);
    bpf_link_primer primer;
    int err = bpf_link_prime(&nl->link, &primer);
    if (err) {
        kfree(nl);
        put_net(net);
        return err;
    }
    err = netns_bpf_link_attach(net, nl, type);
    if (err) {
        // The link never reached the list. Clearing net keeps its release from lowering the
        // counter or unlinking it from a hook it did not join.
        nl->net = nullptr;
        bpf_link_cleanup(&primer);
        put_net(net);
        return err;
    }
    // Drops the reference from the descriptor lookup. The link keeps a bare pointer, which
    // netns_bpf_pernet_pre_exit clears.
    put_net(net);
    return bpf_link_settle(&primer);
}

// Returns the no_reuseport flag of the winning selection. The socket goes out through psk: null
// when nothing was selected and no program dropped, or an error pointer for a refusal.
bool bpf_sk_lookup_run(const struct net* net, bpf_sk_lookup_kern* ctx, struct sock** psk)
{
    *psk = nullptr;
    rcu_read_lock();
    const bpf_prog_array* run_array = rcu_dereference(net->bpf.run_array[NETNS_BPF_SK_LOOKUP]);
    if (!run_array) {
        rcu_read_unlock();
        return false;
    }
    struct sock* selected = nullptr;
    bool no_reuseport = false;
    bool all_pass = true;
    for (const bpf_prog_array_item* item = run_array->items;; item++) {
        // Read once per entry, so the null test and the run use the same pointer even if a link
        // update overwrites the entry meanwhile. A null program ends the array.
        const bpf_prog* prog = READ_ONCE(item->prog);
        if (!prog)
            break;
        // Each program starts from the most recent selection.
        ctx->selected_sk = selected;
        ctx->no_reuseport = no_reuseport;
        u32 act = bpf_prog_run(prog, ctx);
        // A pass without a socket keeps the earlier selection, and a socket set by a dropping
        // program is discarded.
        if (act == SK_PASS && ctx->selected_sk) {
            selected = ctx->selected_sk;
            no_reuseport = ctx->no_reuseport;
        } else if (act == SK_DROP) {
            all_pass = false;
        }
    }
    rcu_read_unlock();
    // A selection outweighs a drop, whatever the order. If A selects S and B drops, all_pass is
    // false but S is returned; if A drops and B passes without a socket, the result is
    // -ECONNREFUSED.
    if (all_pass || selected) {
        *psk = selected;
        return no_reuseport;
    }
    *psk = static_cast<struct sock*>(ERR_PTR(-ECONNREFUSED));
    return false;
}

// Registration makes the init and pre_exit handlers run for each namespace.
int netns_bpf_init() { return register_pernet_subsys(&netns_bpf_pernet_ops); }

subsys_initcall(netns_bpf_init);

EXPORT_SYMBOL(bpf_sk_lookup_enabled);

}  // namespace orvek
