// Devlink rate objects: the transmit scheduling tree of a device's ports.
// Leaves are ports, nodes are named groups; each may carry a share, a
// maximum, a priority and a weight and hang below a parent node. The
// values are applied by the driver's hooks; the parent links are counted
// so that a node with children cannot go. Everything runs under the
// instance lock, and every change is announced.
#include <orvek/bug.h>
#include <orvek/devlink.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/slab.h>
#include <orvek/string.h>

#include "devl_internal.h"

namespace orvek {

namespace {

// The links are embedded in the objects, so list_entry steps back from a link to its devlink_rate.
// The list head belongs to no object, which is why the loops compare with &dl->rate_list before
// they convert.
inline devlink_rate* rate_of(list_head* p) { return list_entry(p, devlink_rate, list); }
// The type picks what differs between the two kinds: a leaf is identified by its port and served
// by the rate_leaf hooks, a node by its name and served by the rate_node hooks.
inline bool devlink_rate_is_leaf(const devlink_rate* r) { return r->type == DEVLINK_RATE_TYPE_LEAF; }
inline bool devlink_rate_is_node(const devlink_rate* r) { return r->type == DEVLINK_RATE_TYPE_NODE; }

// A node name is neither empty nor digits only (which would read as a
// port index).
bool devlink_rate_node_name_valid(const char* name)
{
    if (!*name)
        return false;
    // One character outside 0 to 9 is enough: 12a passes at the a, while 12 runs to the end and is
    // refused.
    for (const char* c = name; *c; c++)
        if (*c < '0' || *c > '9')
            return true;
    return false;
}

// Linear search of a list that mixes both kinds. Leaves must be passed over before the compare,
// because their name is never set and stays null from kzalloc.
devlink_rate* devlink_rate_node_get_by_name(devlink* dl, const char* node_name)
{
    for (list_head* p = dl->rate_list.next; p != &dl->rate_list; p = p->next) {
        devlink_rate* r = rate_of(p);
        if (devlink_rate_is_node(r) && !strcmp(node_name, r->name))
            return r;
    }
    return nullptr;
}

// Tells a bad request from a missing node: -EINVAL for an absent or invalid name, -ENODEV for a
// valid name that no node has. The create command depends on that difference. The result is never
// null, so callers test only IS_ERR.
devlink_rate* devlink_rate_node_get_from_attrs(devlink* dl, nlattr** attrs)
{
    nlattr* a = attrs[DEVLINK_ATTR_RATE_NODE_NAME];
    if (!a)
        return static_cast<devlink_rate*>(ERR_PTR(-EINVAL));
    auto* name = static_cast<const char*>(nla_data(a));
    if (!devlink_rate_node_name_valid(name))
        return static_cast<devlink_rate*>(ERR_PTR(-EINVAL));
    devlink_rate* r = devlink_rate_node_get_by_name(dl, name);
    return r ? r : static_cast<devlink_rate*>(ERR_PTR(-ENODEV));
}

// Finds the object of a get or set request. A port index wins when a node name is given too. A
// port without a rate object is -ENODEV, just like a port that does not exist.
devlink_rate* devlink_rate_get_from_info(devlink* dl, genl_info* info)
{
    if (nlattr* a = info->attrs[DEVLINK_ATTR_PORT_INDEX]) {
        devlink_port* port = devlink_port_get_by_index(dl, nla_get_u32(a));
        if (!port)
            return static_cast<devlink_rate*>(ERR_PTR(-ENODEV));
        return port->devlink_rate ? port->devlink_rate : static_cast<devlink_rate*>(ERR_PTR(-ENODEV));
    }
    if (info->attrs[DEVLINK_ATTR_RATE_NODE_NAME])
        return devlink_rate_node_get_from_attrs(dl, info->attrs);
    return static_cast<devlink_rate*>(ERR_PTR(-EINVAL));
}

// Writes one object as a complete message for replies, dumps and notifications alike. If any
// attribute does not fit, the message is cancelled back to its header, so objects already in a
// dump buffer stay whole. The buffer itself remains the caller's.
int devlink_nl_rate_fill(sk_buff* msg, devlink_rate* rate, u8 cmd, u32 portid, u32 seq, int flags)
{
    devlink* dl = rate->dl;
    void* hdr = genlmsg_put(msg, portid, seq, &devlink_nl_family, flags, cmd);
    if (!hdr)
        return -EMSGSIZE;
    if (devlink_nl_put_handle(msg, dl) || nla_put_u16(msg, DEVLINK_ATTR_RATE_TYPE, u16(rate->type)))
        goto nla_put_failure;
    if (devlink_rate_is_leaf(rate)) {
        if (nla_put_u32(msg, DEVLINK_ATTR_PORT_INDEX, rate->port->index))
            goto nla_put_failure;
    } else if (nla_put_string(msg, DEVLINK_ATTR_RATE_NODE_NAME, rate->name)) {
        goto nla_put_failure;
    }
    if (nla_put_u64_64bit(msg, DEVLINK_ATTR_RATE_TX_SHARE, rate->tx_share, DEVLINK_ATTR_PAD) ||
        nla_put_u64_64bit(msg, DEVLINK_ATTR_RATE_TX_MAX, rate->tx_max, DEVLINK_ATTR_PAD) ||
        nla_put_u32(msg, DEVLINK_ATTR_RATE_TX_PRIORITY, rate->tx_priority) ||
        nla_put_u32(msg, DEVLINK_ATTR_RATE_TX_WEIGHT, rate->tx_weight))
        goto nla_put_failure;
    // The attribute is left out for an object without a parent; its absence is how a reader learns
    // that the object sits at the top.
    if (rate->parent && nla_put_string(msg, DEVLINK_ATTR_RATE_PARENT_NODE_NAME, rate->parent->name))
        goto nla_put_failure;
    genlmsg_end(msg, hdr);
    return 0;
nla_put_failure:
    genlmsg_cancel(msg, hdr);
    return -EMSGSIZE;
}

// Sends the object as it stands now, so call it while name, port and parent can still be read:
// after the last field is set on creation, before the free on removal. Port id and sequence are 0
// because no request is being answered. An unexpected cmd warns but is still sent.
void devlink_rate_notify(devlink_rate* rate, u8 cmd)
{
    devlink* dl = rate->dl;
    WARN_ON(cmd != DEVLINK_CMD_RATE_NEW && cmd != DEVLINK_CMD_RATE_DEL);
    devlink_nl_notify(dl, [&](sk_buff* msg) { return devlink_nl_rate_fill(msg, rate, cmd, 0, 0, 0); });
}

// Dumps one instance, resuming by list index rather than by pointer, so no object has to be kept
// between passes. If the fourth object does not fit, state->idx becomes 3 and the next pass skips
// objects 0 to 2.
int devlink_nl_rate_get_dump_one(sk_buff* msg, devlink* dl, netlink_callback* cb, int flags)
{
    devlink_nl_dump_state* state = devlink_dump_state(cb);
    u32 idx = 0;
    for (list_head* p = dl->rate_list.next; p != &dl->rate_list; p = p->next, idx++) {
        if (idx < state->idx)
            continue;
        int err = devlink_nl_rate_fill(msg, rate_of(p), DEVLINK_CMD_RATE_NEW, NETLINK_CB(cb->skb).portid,
                                       cb->nlh->nlmsg_seq, flags);
        if (err) {
            state->idx = idx;
            return err;
        }
    }
    return 0;
}

// Moves rate below the named node, or detaches it. The driver's hook runs before any bookkeeping,
// so a refusal leaves the parent pointer and the counts as they were. The hook is called untested:
// devlink_rate_set_ops_supported must have passed for this request.
int devlink_nl_rate_parent_node_set(devlink_rate* rate, genl_info* info, nlattr* nla_parent)
{
    devlink* dl = rate->dl;
    const devlink_ops* ops = dl->ops;
    auto* parent_name = static_cast<const char*>(nla_data(nla_parent));
    bool is_leaf = devlink_rate_is_leaf(rate);
    auto parent_set = is_leaf ? ops->rate_leaf_parent_set : ops->rate_node_parent_set;
    devlink_rate* parent = rate->parent;
    if (!*parent_name) {
        // Detach; without a parent there is nothing to do.
        if (!parent)
            return 0;
        int err = parent_set(rate, nullptr, rate->priv, nullptr, info->extack);
        if (err)
            return err;
        refcount_dec(&parent->refcnt);
        rate->parent = nullptr;
        return 0;
    }
    // The lookup yields nodes only, so a request cannot hang anything below a leaf.
    parent = devlink_rate_node_get_by_name(dl, parent_name);
    if (!parent)
        return -ENODEV;
    if (parent == rate) {
        nl_set_err_msg(info->extack, "Parent to self is not allowed");
        return -EINVAL;
    }
    // Refuses a loop by walking up from the new parent. With low below mid below top, a request to
    // hang top below low goes from mid to top, meets rate and fails. The walk itself ends only
    // because the tree has no loops, which this check preserves.
    if (devlink_rate_is_node(rate))
        for (devlink_rate* up = parent->parent; up; up = up->parent)
            if (up == rate) {
                nl_set_err_msg(info->extack, "Node is already a parent of parent node.");
                return -EEXIST;
            }
    int err = parent_set(rate, parent, rate->priv, parent->priv, info->extack);
    if (err)
        return err;
    // The old parent is released before the new one is counted. Asking again for the current
    // parent, say at a count of 2, goes to 1 and back to 2; it cannot reach 0, because a listed
    // node holds a count of its own.
    if (rate->parent)
        refcount_dec(&rate->parent->refcnt);
    refcount_inc(&parent->refcnt);
    rate->parent = parent;
    return 0;
}

// Applies the attributes that are present, hook first and stored copy second, so a stored value is
// one the driver accepted. It stops at the first failure, and settings applied before that stay in
// force. The hooks are called untested, so the support check must come first.
int devlink_nl_rate_set(devlink_rate* rate, const devlink_ops* ops, genl_info* info)
{
    nlattr** attrs = info->attrs;
    bool leaf = devlink_rate_is_leaf(rate);
    int err;
    if (nlattr* a = attrs[DEVLINK_ATTR_RATE_TX_SHARE]) {
        u64 v = devlink_nla_get_u64(a);
        err = leaf ? ops->rate_leaf_tx_share_set(rate, rate->priv, v, info->extack)
                   : ops->rate_node_tx_share_set(rate, rate->priv, v, info->extack);
        if (err)
            return err;
        rate->tx_share = v;
    }
    if (nlattr* a = attrs[DEVLINK_ATTR_RATE_TX_MAX]) {
        u64 v = devlink_nla_get_u64(a);
        err = leaf ? ops->rate_leaf_tx_max_set(rate, rate->priv, v, info->extack)
                   : ops->rate_node_tx_max_set(rate, rate->priv, v, info->extack);
        if (err)
            return err;
        rate->tx_max = v;
    }
    if (nlattr* a = attrs[DEVLINK_ATTR_RATE_TX_PRIORITY]) {
        u32 v = nla_get_u32(a);
        err = leaf ? ops->rate_leaf_tx_priority_set(rate, rate->priv, v, info->extack)
                   : ops->rate_node_tx_priority_set(rate, rate->priv, v, info->extack);
        if (err)
            return err;
        rate->tx_priority = v;
    }
    if (nlattr* a = attrs[DEVLINK_ATTR_RATE_TX_WEIGHT]) {
        u32 v = nla_get_u32(a);
        err = leaf ? ops->rate_leaf_tx_weight_set(rate, rate->priv, v, info->extack)
                   : ops->rate_node_tx_weight_set(rate, rate->priv, v, info->extack);
        if (err)
            return err;
        rate->tx_weight = v;
    }
    // The parent comes last, so a failure anywhere in this function leaves the parent link
    // unchanged.
    if (nlattr* a = attrs[DEVLINK_ATTR_RATE_PARENT_NODE_NAME]) {
        err = devlink_nl_rate_parent_node_set(rate, info, a);
        if (err)
            return err;
    }
    return 0;
}

// Every attribute of the request has its hook for the object's kind.
bool devlink_rate_set_ops_supported(const devlink_ops* ops, genl_info* info, devlink_rate_type type)
{
    nlattr** attrs = info->attrs;
    struct check {
        u16 attr;
        bool leaf_ok, node_ok;
        const char* leaf_msg;
        const char* node_msg;
        bool mark;  // the message points at the attribute
    };
    // One row per settable attribute. An attribute that devlink_nl_rate_set handles needs a row
    // here, or its hook could be called while null.
    const check checks[] = {
        {DEVLINK_ATTR_RATE_TX_SHARE, ops->rate_leaf_tx_share_set != nullptr, ops->rate_node_tx_share_set != nullptr,
         "TX share set isn't supported for the leafs", "TX share set isn't supported for the nodes", false},
        {DEVLINK_ATTR_RATE_TX_MAX, ops->rate_leaf_tx_max_set != nullptr, ops->rate_node_tx_max_set != nullptr,
         "TX max set isn't supported for the leafs", "TX max set isn't supported for the nodes", false},
        {DEVLINK_ATTR_RATE_PARENT_NODE_NAME, ops->rate_leaf_parent_set != nullptr,
         ops->rate_node_parent_set != nullptr, "Parent set isn't supported for the leafs",
         "Parent set isn't supported for the nodes", false},
        {DEVLINK_ATTR_RATE_TX_PRIORITY, ops->rate_leaf_tx_priority_set != nullptr,
         ops->rate_node_tx_priority_set != nullptr, "TX priority set isn't supported for the leafs",
         "TX priority set isn't supported for the nodes", true},
        {DEVLINK_ATTR_RATE_TX_WEIGHT, ops->rate_leaf_tx_weight_set != nullptr,
         ops->rate_node_tx_weight_set != nullptr, "TX weight set isn't supported for the leafs",
         "TX weight set isn't supported for the nodes", true},
    };
    // Without this test any other type would be treated as a node by the choices below.
    if (type != DEVLINK_RATE_TYPE_LEAF && type != DEVLINK_RATE_TYPE_NODE) {
        WARN(1, "Unknown type of rate object");
        return false;
    }
    bool leaf = type == DEVLINK_RATE_TYPE_LEAF;
    // The first unsupported attribute ends the check, so the row order decides which message is
    // reported when several are unsupported.
    for (const check& c : checks) {
        if (!attrs[c.attr] || (leaf ? c.leaf_ok : c.node_ok))
            continue;
        const char* msg = leaf ? c.leaf_msg : c.node_msg;
        if (c.mark)
            nl_set_err_msg_attr(info->extack, attrs[c.attr], msg);
        else
            nl_set_err_msg(info->extack, msg);
        return false;
    }
    return true;
}

}  // namespace

// Answers a get for one object. The message is ours until genlmsg_reply takes it over, so only a
// failed fill frees it here.
int devlink_nl_rate_get_doit(sk_buff*, genl_info* info)
{
    devlink* dl = devlink_of(info);
    devlink_rate* rate = devlink_rate_get_from_info(dl, info);
    if (IS_ERR(rate))
        return int(PTR_ERR(rate));
    sk_buff* msg = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
    if (!msg)
        return -ENOMEM;
    int err = devlink_nl_rate_fill(msg, rate, DEVLINK_CMD_RATE_NEW, info->snd_portid, info->snd_seq, 0);
    if (err) {
        nlmsg_free(msg);
        return err;
    }
    return genlmsg_reply(msg, info);
}

int devlink_nl_rate_get_dumpit(sk_buff* msg, netlink_callback* cb)
{
    return devlink_nl_dumpit(msg, cb, devlink_nl_rate_get_dump_one);
}

// Nothing is changed before the object and the hooks for all requested attributes are known to
// exist. The notice goes out only if every attribute was applied, and a change is announced with
// the NEW command too.
int devlink_nl_cmd_rate_set_doit(sk_buff*, genl_info* info)
{
    devlink* dl = devlink_of(info);
    devlink_rate* rate = devlink_rate_get_from_info(dl, info);
    if (IS_ERR(rate))
        return int(PTR_ERR(rate));
    if (!devlink_rate_set_ops_supported(dl->ops, info, rate->type))
        return -EOPNOTSUPP;
    int err = devlink_nl_rate_set(rate, dl->ops, info);
    if (!err)
        devlink_rate_notify(rate, DEVLINK_CMD_RATE_NEW);
    return err;
}

// Creates a node for user space. It enters the list only after the driver has accepted it and its
// settings, so until then no lookup can find it and a failure has no list entry to take back.
int devlink_nl_cmd_rate_new_doit(sk_buff*, genl_info* info)
{
    devlink* dl = devlink_of(info);
    const devlink_ops* ops = dl->ops;
    // Deletion is required along with creation because a setting that fails further down is undone
    // through rate_node_del.
    if (!ops->rate_node_new || !ops->rate_node_del) {
        nl_set_err_msg(info->extack, "Rate nodes aren't supported");
        return -EOPNOTSUPP;
    }
    if (!devlink_rate_set_ops_supported(ops, info, DEVLINK_RATE_TYPE_NODE))
        return -EOPNOTSUPP;
    // Here an error is the good case: -ENODEV means the name is valid and still free. Only -EINVAL
    // is passed on.
    devlink_rate* existing = devlink_rate_node_get_from_attrs(dl, info->attrs);
    if (!IS_ERR(existing))
        return -EEXIST;
    if (PTR_ERR(existing) == -EINVAL)
        return -EINVAL;
    auto* rate_node = static_cast<devlink_rate*>(kzalloc(sizeof(devlink_rate), GFP_KERNEL));
    if (!rate_node)
        return -ENOMEM;
    rate_node->dl = dl;
    rate_node->type = DEVLINK_RATE_TYPE_NODE;
    // The attribute lives in the request message, so the node needs its own copy, which is freed
    // together with it.
    rate_node->name = kstrdup(static_cast<const char*>(nla_data(info->attrs[DEVLINK_ATTR_RATE_NODE_NAME])),
                              GFP_KERNEL);
    if (!rate_node->name) {
        kfree(rate_node);
        return -ENOMEM;
    }
    // The driver can leave a pointer of its own in priv; later hooks for this node receive it.
    int err = ops->rate_node_new(rate_node, &rate_node->priv, info->extack);
    if (err) {
        kfree(rate_node->name);
        kfree(rate_node);
        return err;
    }
    // The new name is not listed yet, so a request that names the node as its own parent ends here
    // with -ENODEV, not with the -EINVAL of the self check.
    err = devlink_nl_rate_set(rate_node, ops, info);
    if (err) {
        ops->rate_node_del(rate_node, rate_node->priv, info->extack);
        if (rate_node->parent)
            refcount_dec(&rate_node->parent->refcnt);
        kfree(rate_node->name);
        kfree(rate_node);
        return err;
    }
    // The node's own count. Each child adds one, so a node with two children reads 3, and anything
    // above 1 means there are children. It must be set before list_add makes the node available as
    // a parent.
    refcount_set(&rate_node->refcnt, 1);
    // Nodes go to the front and leaves to the tail, so a forward walk meets every node before the
    // first leaf.
    list_add(&rate_node->list, &dl->rate_list);
    devlink_rate_notify(rate_node, DEVLINK_CMD_RATE_NEW);
    return 0;
}

// Removes a node for user space. The notice is built while name and parent can still be read, then
// the driver is told, and the memory goes last. The node is removed whatever the hook returns; the
// error is only passed on.
int devlink_nl_cmd_rate_del_doit(sk_buff*, genl_info* info)
{
    devlink* dl = devlink_of(info);
    devlink_rate* rate_node = devlink_rate_node_get_from_attrs(dl, info->attrs);
    if (IS_ERR(rate_node))
        return int(PTR_ERR(rate_node));
    // Freeing a node that still has children would leave their parent pointers dangling.
    if (refcount_read(&rate_node->refcnt) > 1) {
        nl_set_err_msg(info->extack, "Node has children. Cannot delete node.");
        return -EBUSY;
    }
    devlink_rate_notify(rate_node, DEVLINK_CMD_RATE_DEL);
    int err = dl->ops->rate_node_del(rate_node, rate_node->priv, info->extack);
    if (rate_node->parent)
        refcount_dec(&rate_node->parent->refcnt);
    list_del(&rate_node->list);
    kfree(rate_node->name);
    kfree(rate_node);
    return err;
}

// One node is enough for -EBUSY; leaves do not count.
int devlink_rate_nodes_check(devlink* dl, u16, netlink_ext_ack* extack)
{
    for (list_head* p = dl->rate_list.next; p != &dl->rate_list; p = p->next)
        if (devlink_rate_is_node(rate_of(p))) {
            nl_set_err_msg(extack, "Rate node(s) exists.");
            return -EBUSY;
        }
    return 0;
}

// The list order makes nodes known before the leaves that may hang below them.
void devlink_rates_notify_register(devlink* dl)
{
    for (list_head* p = dl->rate_list.next; p != &dl->rate_list; p = p->next)
        devlink_rate_notify(rate_of(p), DEVLINK_CMD_RATE_NEW);
}

// Walks backwards, the mirror of registration, so leaves are withdrawn before nodes.
void devlink_rates_notify_unregister(devlink* dl)
{
    for (list_head* p = dl->rate_list.prev; p != &dl->rate_list; p = p->prev)
        devlink_rate_notify(rate_of(p), DEVLINK_CMD_RATE_DEL);
}

// Gives a port its single rate object. A leaf's name and refcnt keep their zero from kzalloc,
// since it is found through its port and the count serves parents.
int devl_rate_leaf_create(devlink_port* port, void* priv, devlink_rate* parent)
{
    devlink* dl = port->dl;
    if (WARN_ON(port->devlink_rate))
        return -EBUSY;
    auto* rate = static_cast<devlink_rate*>(kzalloc(sizeof(devlink_rate), GFP_KERNEL));
    if (!rate)
        return -ENOMEM;
    // The link is only recorded and counted. The parent hook is not called, so the driver must
    // already have its device arranged this way.
    if (parent) {
        rate->parent = parent;
        refcount_inc(&parent->refcnt);
    }
    rate->type = DEVLINK_RATE_TYPE_LEAF;
    rate->port = port;
    rate->priv = priv;
    rate->dl = dl;
    list_add_tail(&rate->list, &dl->rate_list);
    port->devlink_rate = rate;
    devlink_rate_notify(rate, DEVLINK_CMD_RATE_NEW);
    return 0;
}
EXPORT_SYMBOL(devl_rate_leaf_create);

// Does nothing for a port without a leaf. Since the port's pointer is cleared below, a second call
// is harmless.
void devl_rate_leaf_destroy(devlink_port* port)
{
    devlink_rate* rate = port->devlink_rate;
    if (!rate)
        return;
    devlink_rate_notify(rate, DEVLINK_CMD_RATE_DEL);
    if (rate->parent)
        refcount_dec(&rate->parent->refcnt);
    list_del(&rate->list);
    port->devlink_rate = nullptr;
    kfree(rate);
}
EXPORT_SYMBOL(devl_rate_leaf_destroy);

// The driver's way to make a node: the name is copied, no hook is called and the settings start at
// zero. A duplicate name is refused. Failures come back as ERR_PTR, never as null.
devlink_rate* devl_rate_node_create(devlink* dl, void* priv, const char* node_name, devlink_rate* parent)
{
    if (devlink_rate_node_get_by_name(dl, node_name))
        return static_cast<devlink_rate*>(ERR_PTR(-EEXIST));
    auto* rate_node = static_cast<devlink_rate*>(kzalloc(sizeof(devlink_rate), GFP_KERNEL));
    if (!rate_node)
        return static_cast<devlink_rate*>(ERR_PTR(-ENOMEM));
    rate_node->name = kstrdup(node_name, GFP_KERNEL);
    if (!rate_node->name) {
        kfree(rate_node);
        return static_cast<devlink_rate*>(ERR_PTR(-ENOMEM));
    }
    if (parent) {
        rate_node->parent = parent;
        refcount_inc(&parent->refcnt);
    }
    rate_node->type = DEVLINK_RATE_TYPE_NODE;
    rate_node->dl = dl;
    rate_node->priv = priv;
    refcount_set(&rate_node->refcnt, 1);
    list_add(&rate_node->list, &dl->rate_list);
    devlink_rate_notify(rate_node, DEVLINK_CMD_RATE_NEW);
    return rate_node;
}
EXPORT_SYMBOL(devl_rate_node_create);

// Works in two passes, because list order says nothing about depth in the tree: every parent link
// is cut first, so the second pass can free nodes in any order without leaving a pointer to freed
// memory. Leaves stay listed, now without a parent, until their ports drop them.
void devl_rate_nodes_destroy(devlink* dl)
{
    const devlink_ops* ops = dl->ops;
    for (list_head* p = dl->rate_list.next; p != &dl->rate_list; p = p->next) {
        devlink_rate* r = rate_of(p);
        if (!r->parent)
            continue;
        refcount_dec(&r->parent->refcnt);
        // A driver that built the tree itself may have no parent hook.
        auto parent_set = devlink_rate_is_leaf(r) ? ops->rate_leaf_parent_set : ops->rate_node_parent_set;
        if (parent_set)
            parent_set(r, nullptr, r->priv, nullptr, nullptr);
        r->parent = nullptr;
    }
    for (list_head* p = dl->rate_list.next; p != &dl->rate_list;) {
        devlink_rate* r = rate_of(p);
        // Step on before the free below, because the link is part of the object.
        p = p->next;
        if (!devlink_rate_is_node(r))
            continue;
        if (ops->rate_node_del)
            ops->rate_node_del(r, r->priv, nullptr);
        list_del(&r->list);
        kfree(r->name);
        kfree(r);
    }
}
EXPORT_SYMBOL(devl_rate_nodes_destroy);

}  // namespace orvek
