// Adjacency: every device keeps the devices directly above it (adj_upper)
// and directly below it (adj_lower). Linking checks for loops, nesting and
// an existing master, tells the notifier users before and after, and
// recomputes the nesting levels; walkers and iterators serve the readers.
#include <orvek/bug.h>
#include <orvek/netdevice.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/sysfs.h>

#include "dev_internal.h"

namespace orvek {

namespace {

constexpr int MAX_NEST_DEV = 8;

using walk_fn = int (*)(net_device* dev, void* data);

netdev_adjacent* adj_entry(list_head* pos) { return container_of(pos, netdev_adjacent, list); }

netdev_adjacent* __netdev_find_adj(net_device* adj_dev, list_head* head)
{
    for (netdev_adjacent* adj : netdev_entry_ptrs<&netdev_adjacent::list>(head))
        if (adj->adj_dev == adj_dev)
            return adj;
    return nullptr;
}

// Depth-first, pre-order, once per path; the starting device is not
// visited. skip_ignored hides the edges of a lower-device change.
int walk_all(net_device* dev, bool upward, bool skip_ignored, walk_fn fn, void* data)
{
    net_device* dev_stack[MAX_NEST_DEV + 1];
    list_head* iter_stack[MAX_NEST_DEV + 1];
    int cur = 0;
    net_device* now = dev;
    list_head* iter = upward ? &dev->adj_upper : &dev->adj_lower;
    for (;;) {
        list_head* head = upward ? &now->adj_upper : &now->adj_lower;
        net_device* next = nullptr;
        for (iter = READ_ONCE(iter->next); iter != head; iter = READ_ONCE(iter->next)) {
            netdev_adjacent* adj = adj_entry(iter);
            if (skip_ignored && adj->ignored)
                continue;
            next = adj->adj_dev;
            break;
        }
        if (!next) {
            if (!cur)
                return 0;
            cur--;
            now = dev_stack[cur];
            iter = iter_stack[cur];
            continue;
        }
        int ret = fn(next, data);
        if (ret)
            return ret;
        if (WARN_ON(cur > MAX_NEST_DEV))
            return 0;
        dev_stack[cur] = now;
        iter_stack[cur] = iter;
        cur++;
        now = next;
        iter = upward ? &next->adj_upper : &next->adj_lower;
    }
}

int match_dev(net_device* dev, void* data) { return dev == data ? 1 : 0; }

bool __netdev_has_upper_dev(net_device* dev, net_device* upper_dev)
{
    return walk_all(dev, true, true, match_dev, upper_dev) != 0;
}

u8 level_of(list_head* head, bool upper)
{
    u8 max = 0;
    for (netdev_adjacent* adj : netdev_entry_ptrs<&netdev_adjacent::list>(head)) {
        if (adj->ignored)
            continue;
        u8 l = upper ? adj->adj_dev->upper_level : adj->adj_dev->lower_level;
        if (l > max)
            max = l;
    }
    return u8(max + 1);
}

int update_upper_level(net_device* dev, void*)
{
    dev->upper_level = level_of(&dev->adj_upper, true);
    return 0;
}

int update_lower_level(net_device* dev, void*)
{
    dev->lower_level = level_of(&dev->adj_lower, false);
    return 0;
}

// Every device below dev, past the edges of a lower-device change.
int __netdev_walk_all_lower_dev(net_device* dev, walk_fn fn, void* data)
{
    return walk_all(dev, false, true, fn, data);
}

void recompute_levels(net_device* dev, net_device* upper_dev)
{
    update_upper_level(dev, nullptr);
    __netdev_walk_all_lower_dev(dev, update_upper_level, nullptr);
    update_lower_level(upper_dev, nullptr);
    walk_all(upper_dev, true, true, update_lower_level, nullptr);
}

int netdev_adjacent_sysfs_add(net_device* dev, net_device* adj_dev, list_head* dev_list)
{
    char linkname[IFNAMSIZ + 7];
    snprintf(linkname, sizeof(linkname), dev_list == &dev->adj_upper ? "upper_%s" : "lower_%s", adj_dev->name);
    return sysfs_create_link(&dev->dev.kobj, &adj_dev->dev.kobj, linkname);
}

void netdev_adjacent_sysfs_del(net_device* dev, const char* name, list_head* dev_list)
{
    if (!dev->dev.kobj.dir_node)
        return;
    char linkname[IFNAMSIZ + 7];
    snprintf(linkname, sizeof(linkname), dev_list == &dev->adj_upper ? "upper_%s" : "lower_%s", name);
    sysfs_remove_link(&dev->dev.kobj, linkname);
}

bool netdev_adjacent_is_neigh_list(net_device* dev, net_device* adj_dev, list_head* dev_list)
{
    return (dev_list == &dev->adj_upper || dev_list == &dev->adj_lower) && net_eq(dev_net(dev), dev_net(adj_dev));
}

int __netdev_adjacent_dev_insert(net_device* dev, net_device* adj_dev, list_head* dev_list, void* private_data,
                                 bool master)
{
    netdev_adjacent* adj = __netdev_find_adj(adj_dev, dev_list);
    if (adj) {
        adj->link_count++;
        return 0;
    }
    adj = static_cast<netdev_adjacent*>(kzalloc(sizeof(*adj), GFP_KERNEL));
    if (!adj)
        return -ENOMEM;
    adj->adj_dev = adj_dev;
    adj->is_master = master;
    adj->link_count = 1;
    adj->private_data = private_data;
    adj->ignored = false;
    dev_hold(adj_dev);

    int ret = 0;
    bool neigh = netdev_adjacent_is_neigh_list(dev, adj_dev, dev_list);
    if (neigh) {
        ret = netdev_adjacent_sysfs_add(dev, adj_dev, dev_list);
        if (ret)
            goto free_adj;
    }
    if (master) {
        ret = sysfs_create_link(&dev->dev.kobj, &adj_dev->dev.kobj, "master");
        if (ret)
            goto remove_symlinks;
        list_add_rcu(&adj->list, dev_list);
    } else {
        list_add_tail_rcu(&adj->list, dev_list);
    }
    return 0;

remove_symlinks:
    if (neigh)
        netdev_adjacent_sysfs_del(dev, adj_dev->name, dev_list);
free_adj:
    dev_put(adj_dev);
    kfree(adj);
    return ret;
}

void adj_free_rcu(rcu_head* head) { kfree(container_of(head, netdev_adjacent, rcu)); }

void __netdev_adjacent_dev_remove(net_device* dev, net_device* adj_dev, list_head* dev_list)
{
    netdev_adjacent* adj = __netdev_find_adj(adj_dev, dev_list);
    if (!adj) {
        pr_err("Adjacency does not exist for device %s from %s\n", dev->name, adj_dev->name);
        WARN_ON(1);
        return;
    }
    if (adj->link_count > 1) {
        adj->link_count--;
        return;
    }
    if (adj->is_master && dev->dev.kobj.dir_node)
        sysfs_remove_link(&dev->dev.kobj, "master");
    if (netdev_adjacent_is_neigh_list(dev, adj_dev, dev_list))
        netdev_adjacent_sysfs_del(dev, adj_dev->name, dev_list);
    list_del_rcu(&adj->list);
    dev_put(adj_dev);
    call_rcu(&adj->rcu, adj_free_rcu);
}

void __netdev_adjacent_dev_set(net_device* upper_dev, net_device* lower_dev, bool val)
{
    netdev_adjacent* adj = __netdev_find_adj(lower_dev, &upper_dev->adj_lower);
    if (adj)
        adj->ignored = val;
    adj = __netdev_find_adj(upper_dev, &lower_dev->adj_upper);
    if (adj)
        adj->ignored = val;
}

}  // namespace

int __netdev_upper_dev_link(net_device* dev, net_device* upper_dev, bool master, void* upper_priv,
                            void* upper_info, netlink_ext_ack* extack)
{
    ASSERT_RTNL();
    if (dev == upper_dev)
        return -EBUSY;
    // Linking would close a loop.
    if (__netdev_has_upper_dev(upper_dev, dev))
        return -EBUSY;
    if (dev->lower_level + upper_dev->upper_level > MAX_NEST_DEV)
        return -EMLINK;
    if (!master) {
        if (__netdev_has_upper_dev(dev, upper_dev))
            return -EEXIST;
    } else if (!list_empty(&dev->adj_upper)) {
        netdev_adjacent* first = adj_entry(dev->adj_upper.next);
        if (first->is_master && !first->ignored)
            return first->adj_dev == upper_dev ? -EEXIST : -EBUSY;
    }

    netdev_notifier_changeupper_info info{};
    info.info.dev = dev;
    info.info.extack = extack;
    info.upper_dev = upper_dev;
    info.master = master;
    info.linking = true;
    info.upper_info = upper_info;

    int ret = notifier_to_errno(call_netdevice_notifiers_info(NETDEV_PRECHANGEUPPER, &info.info));
    if (ret)
        return ret;
    ret = __netdev_adjacent_dev_insert(dev, upper_dev, &dev->adj_upper, upper_priv, master);
    if (ret)
        return ret;
    ret = __netdev_adjacent_dev_insert(upper_dev, dev, &upper_dev->adj_lower, upper_priv, false);
    if (ret) {
        __netdev_adjacent_dev_remove(dev, upper_dev, &dev->adj_upper);
        return ret;
    }
    ret = notifier_to_errno(call_netdevice_notifiers_info(NETDEV_CHANGEUPPER, &info.info));
    if (ret) {
        __netdev_adjacent_dev_remove(dev, upper_dev, &dev->adj_upper);
        __netdev_adjacent_dev_remove(upper_dev, dev, &upper_dev->adj_lower);
        return ret;
    }
    recompute_levels(dev, upper_dev);
    return 0;
}

int netdev_upper_dev_link(net_device* dev, net_device* upper_dev, netlink_ext_ack* extack)
{
    return __netdev_upper_dev_link(dev, upper_dev, false, nullptr, nullptr, extack);
}

int netdev_master_upper_dev_link(net_device* dev, net_device* upper_dev, void* upper_priv, void* upper_info,
                                 netlink_ext_ack* extack)
{
    return __netdev_upper_dev_link(dev, upper_dev, true, upper_priv, upper_info, extack);
}

void __netdev_upper_dev_unlink(net_device* dev, net_device* upper_dev)
{
    ASSERT_RTNL();
    netdev_notifier_changeupper_info info{};
    info.info.dev = dev;
    info.upper_dev = upper_dev;
    info.master = netdev_master_upper_dev_get(dev) == upper_dev;
    info.linking = false;
    call_netdevice_notifiers_info(NETDEV_PRECHANGEUPPER, &info.info);
    __netdev_adjacent_dev_remove(dev, upper_dev, &dev->adj_upper);
    __netdev_adjacent_dev_remove(upper_dev, dev, &upper_dev->adj_lower);
    call_netdevice_notifiers_info(NETDEV_CHANGEUPPER, &info.info);
    recompute_levels(dev, upper_dev);
}

void netdev_upper_dev_unlink(net_device* dev, net_device* upper_dev) { __netdev_upper_dev_unlink(dev, upper_dev); }

int netdev_adjacent_change_prepare(net_device* old_dev, net_device* new_dev, net_device* dev,
                                   netlink_ext_ack* extack)
{
    if (!new_dev)
        return 0;
    if (old_dev && new_dev != old_dev)
        __netdev_adjacent_dev_set(dev, old_dev, true);
    int err = netdev_upper_dev_link(new_dev, dev, extack);
    if (err) {
        if (old_dev && new_dev != old_dev)
            __netdev_adjacent_dev_set(dev, old_dev, false);
        return err;
    }
    return 0;
}

void netdev_adjacent_change_commit(net_device* old_dev, net_device* new_dev, net_device* dev)
{
    if (!new_dev || !old_dev || new_dev == old_dev)
        return;
    __netdev_adjacent_dev_set(dev, old_dev, false);
    netdev_upper_dev_unlink(old_dev, dev);
}

void netdev_adjacent_change_abort(net_device* old_dev, net_device* new_dev, net_device* dev)
{
    if (!new_dev)
        return;
    if (old_dev && new_dev != old_dev)
        __netdev_adjacent_dev_set(dev, old_dev, false);
    netdev_upper_dev_unlink(new_dev, dev);
}

void netdev_adjacent_add_links(net_device* dev)
{
    struct net* net = dev_net(dev);
    for (netdev_adjacent* adj : netdev_entry_ptrs<&netdev_adjacent::list>(&dev->adj_upper)) {
        if (!net_eq(net, dev_net(adj->adj_dev)))
            continue;
        netdev_adjacent_sysfs_add(adj->adj_dev, dev, &adj->adj_dev->adj_lower);
        netdev_adjacent_sysfs_add(dev, adj->adj_dev, &dev->adj_upper);
    }
    for (netdev_adjacent* adj : netdev_entry_ptrs<&netdev_adjacent::list>(&dev->adj_lower)) {
        if (!net_eq(net, dev_net(adj->adj_dev)))
            continue;
        netdev_adjacent_sysfs_add(adj->adj_dev, dev, &adj->adj_dev->adj_upper);
        netdev_adjacent_sysfs_add(dev, adj->adj_dev, &dev->adj_lower);
    }
}

void netdev_adjacent_del_links(net_device* dev)
{
    struct net* net = dev_net(dev);
    for (netdev_adjacent* adj : netdev_entry_ptrs<&netdev_adjacent::list>(&dev->adj_upper)) {
        if (!net_eq(net, dev_net(adj->adj_dev)))
            continue;
        netdev_adjacent_sysfs_del(adj->adj_dev, dev->name, &adj->adj_dev->adj_lower);
        netdev_adjacent_sysfs_del(dev, adj->adj_dev->name, &dev->adj_upper);
    }
    for (netdev_adjacent* adj : netdev_entry_ptrs<&netdev_adjacent::list>(&dev->adj_lower)) {
        if (!net_eq(net, dev_net(adj->adj_dev)))
            continue;
        netdev_adjacent_sysfs_del(adj->adj_dev, dev->name, &adj->adj_dev->adj_upper);
        netdev_adjacent_sysfs_del(dev, adj->adj_dev->name, &dev->adj_lower);
    }
}

void netdev_adjacent_rename_links(net_device* dev, char* oldname)
{
    for (netdev_adjacent* adj : netdev_entry_ptrs<&netdev_adjacent::list>(&dev->adj_upper)) {
        if (!net_eq(dev_net(dev), dev_net(adj->adj_dev)))
            continue;
        netdev_adjacent_sysfs_del(adj->adj_dev, oldname, &adj->adj_dev->adj_lower);
        netdev_adjacent_sysfs_add(adj->adj_dev, dev, &adj->adj_dev->adj_lower);
    }
    for (netdev_adjacent* adj : netdev_entry_ptrs<&netdev_adjacent::list>(&dev->adj_lower)) {
        if (!net_eq(dev_net(dev), dev_net(adj->adj_dev)))
            continue;
        netdev_adjacent_sysfs_del(adj->adj_dev, oldname, &adj->adj_dev->adj_upper);
        netdev_adjacent_sysfs_add(adj->adj_dev, dev, &adj->adj_dev->adj_upper);
    }
}

// ---- Queries --------------------------------------------------------------------------------

bool netdev_has_upper_dev(net_device* dev, net_device* upper_dev)
{
    ASSERT_RTNL();
    return walk_all(dev, true, false, match_dev, upper_dev) != 0;
}

bool netdev_has_upper_dev_all_rcu(net_device* dev, net_device* upper_dev)
{
    return walk_all(dev, true, false, match_dev, upper_dev) != 0;
}

bool netdev_has_any_upper_dev(net_device* dev)
{
    ASSERT_RTNL();
    return !list_empty(&dev->adj_upper);
}

net_device* netdev_master_upper_dev_get(net_device* dev)
{
    ASSERT_RTNL();
    return netdev_master_upper_dev_get_rcu(dev);
}

net_device* netdev_master_upper_dev_get_rcu(net_device* dev)
{
    list_head* first = READ_ONCE(dev->adj_upper.next);
    if (first == &dev->adj_upper)
        return nullptr;
    netdev_adjacent* adj = adj_entry(first);
    return adj->is_master ? adj->adj_dev : nullptr;
}

// RCU form: *iter is the entry returned last (the head at the start).
net_device* netdev_upper_get_next_dev_rcu(net_device* dev, list_head** iter)
{
    list_head* next = READ_ONCE((*iter)->next);
    if (next == &dev->adj_upper)
        return nullptr;
    *iter = next;
    return adj_entry(next)->adj_dev;
}

net_device* netdev_next_lower_dev_rcu(net_device* dev, list_head** iter)
{
    list_head* next = READ_ONCE((*iter)->next);
    if (next == &dev->adj_lower)
        return nullptr;
    *iter = next;
    return adj_entry(next)->adj_dev;
}

void* netdev_lower_get_next_private_rcu(net_device* dev, list_head** iter)
{
    list_head* next = READ_ONCE((*iter)->next);
    if (next == &dev->adj_lower)
        return nullptr;
    *iter = next;
    return adj_entry(next)->private_data;
}

// Locked form: *iter is the entry to return next (the first entry at the
// start); it moves past it.
net_device* netdev_lower_get_next(net_device* dev, list_head** iter)
{
    if (*iter == &dev->adj_lower)
        return nullptr;
    netdev_adjacent* adj = adj_entry(*iter);
    *iter = adj->list.next;
    return adj->adj_dev;
}

void* netdev_lower_get_next_private(net_device* dev, list_head** iter)
{
    if (*iter == &dev->adj_lower)
        return nullptr;
    netdev_adjacent* adj = adj_entry(*iter);
    *iter = adj->list.next;
    return adj->private_data;
}

void* netdev_lower_get_first_private_rcu(net_device* dev)
{
    list_head* first = READ_ONCE(dev->adj_lower.next);
    return first == &dev->adj_lower ? nullptr : adj_entry(first)->private_data;
}

void* netdev_lower_dev_get_private(net_device* dev, net_device* lower_dev)
{
    if (!lower_dev)
        return nullptr;
    netdev_adjacent* adj = __netdev_find_adj(lower_dev, &dev->adj_lower);
    return adj ? adj->private_data : nullptr;
}

void* netdev_adjacent_get_private(list_head* adj_list) { return adj_entry(adj_list)->private_data; }

int netdev_walk_all_upper_dev_rcu(net_device* dev, int (*fn)(net_device*, void*), void* data)
{
    return walk_all(dev, true, false, fn, data);
}

int netdev_walk_all_lower_dev(net_device* dev, int (*fn)(net_device*, void*), void* data)
{
    return walk_all(dev, false, false, fn, data);
}

int netdev_walk_all_lower_dev_rcu(net_device* dev, int (*fn)(net_device*, void*), void* data)
{
    return walk_all(dev, false, false, fn, data);
}

net_device* netdev_get_xmit_slave(net_device* dev, sk_buff* skb, bool all_slaves)
{
    const net_device_ops* ops = dev->netdev_ops;
    if (!ops || !ops->ndo_get_xmit_slave)
        return nullptr;
    return ops->ndo_get_xmit_slave(dev, skb, all_slaves);
}

net_device* netdev_sk_get_lowest_dev(net_device* dev, void* sk)
{
    for (;;) {
        const net_device_ops* ops = dev->netdev_ops;
        if (!ops || !ops->ndo_sk_get_lower_dev)
            return dev;
        net_device* lower = ops->ndo_sk_get_lower_dev(dev, sk);
        if (!lower)
            return dev;
        dev = lower;
    }
}

void netdev_lower_state_changed(net_device* lower_dev, void* lower_state_info)
{
    ASSERT_RTNL();
    netdev_notifier_changelowerstate_info info{};
    info.info.dev = lower_dev;
    info.lower_state_info = lower_state_info;
    call_netdevice_notifiers_info(NETDEV_CHANGELOWERSTATE, &info.info);
}

void netdev_bonding_info_change(net_device* dev, netdev_bonding_info* bonding_info)
{
    netdev_notifier_bonding_info info{};
    info.info.dev = dev;
    memcpy(&info.bonding_info, bonding_info, sizeof(netdev_bonding_info));
    call_netdevice_notifiers_info(NETDEV_BONDING_INFO, &info.info);
}

int dev_get_port_parent_id(net_device* dev, netdev_phys_item_id* ppid, bool recurse)
{
    const net_device_ops* ops = dev->netdev_ops;
    if (ops && ops->ndo_get_port_parent_id) {
        int err = ops->ndo_get_port_parent_id(dev, ppid);
        if (err != -EOPNOTSUPP)
            return err;
    }
    int err = devlink_compat_switch_id_get(dev, ppid);
    if (!recurse || err != -EOPNOTSUPP)
        return err;

    netdev_phys_item_id first{};
    bool have_first = false;
    err = -EOPNOTSUPP;
    for (netdev_adjacent* adj : netdev_entry_ptrs<&netdev_adjacent::list>(&dev->adj_lower)) {
        err = dev_get_port_parent_id(adj->adj_dev, ppid, true);
        if (err)
            break;
        if (!have_first) {
            first = *ppid;
            have_first = true;
        } else if (memcmp(&first, ppid, sizeof(*ppid))) {
            return -EOPNOTSUPP;
        }
    }
    return err;
}

bool netdev_port_same_parent_id(net_device* a, net_device* b)
{
    netdev_phys_item_id a_id{};
    netdev_phys_item_id b_id{};
    if (dev_get_port_parent_id(a, &a_id, true) || dev_get_port_parent_id(b, &b_id, true))
        return false;
    return a_id.id_len == b_id.id_len && !memcmp(a_id.id, b_id.id, a_id.id_len);
}

void netdev_compute_master_upper_features(net_device* dev, bool update_header)
{
    constexpr netdev_features_t vlan_mask = NETIF_F_SG | NETIF_F_CSUM_MASK | NETIF_F_HIGHDMA | NETIF_F_FRAGLIST |
                                            NETIF_F_VLAN_CHALLENGED | NETIF_F_ALL_TSO | NETIF_F_GSO_SCTP |
                                            NETIF_F_GSO_UDP_L4;
    constexpr netdev_features_t enc_mask = vlan_mask & ~(NETIF_F_HIGHDMA | NETIF_F_FRAGLIST);
    constexpr netdev_features_t mpls_mask = enc_mask;
    constexpr netdev_features_t partial_mask = NETIF_F_VLAN_CHALLENGED;

    netdev_features_t vlan = NETIF_F_HW_CSUM | NETIF_F_LRO | NETIF_F_FSO | NETIF_F_GSO_ENCAP_ALL |
                             NETIF_F_NOCACHE_COPY;
    netdev_features_t enc = NETIF_F_HW_CSUM | NETIF_F_FSO | NETIF_F_GSO_PARTIAL | NETIF_F_RXCSUM |
                            NETIF_F_NOCACHE_COPY;
    netdev_features_t mpls = NETIF_F_HW_CSUM | NETIF_F_FSO | NETIF_F_NOCACHE_COPY;
    netdev_features_t partial = NETIF_F_GSO_ESP;
    u64 dst_release = IFF_XMIT_DST_RELEASE | IFF_XMIT_DST_RELEASE_PERM;
    unsigned short header_len = 14, headroom = 0, tailroom = 0;
    unsigned int tso_max_size = 4294967295u;
    u16 tso_max_segs = 65535;

    for (netdev_adjacent* adj : netdev_entry_ptrs<&netdev_adjacent::list>(&dev->adj_lower)) {
        net_device* lower = adj->adj_dev;
        vlan = netdev_increment_features(vlan, lower->vlan_features, vlan_mask);
        enc = netdev_increment_features(enc, lower->hw_enc_features, enc_mask);
        mpls = netdev_increment_features(mpls, lower->mpls_features, mpls_mask);
        partial = netdev_increment_features(partial, lower->gso_partial_features, partial_mask);
        dst_release &= lower->priv_flags;
        if (update_header) {
            header_len = max(header_len, lower->hard_header_len);
            headroom = max(headroom, lower->needed_headroom);
            tailroom = max(tailroom, lower->needed_tailroom);
        }
        tso_max_size = min(tso_max_size, lower->tso_max_size);
        tso_max_segs = min(tso_max_segs, lower->tso_max_segs);
    }

    dev->vlan_features = vlan;
    dev->hw_enc_features = enc | NETIF_F_GSO_ENCAP_ALL | NETIF_F_HW_VLAN_CTAG_TX | NETIF_F_HW_VLAN_STAG_TX;
    dev->mpls_features = mpls;
    dev->gso_partial_features = partial;

    dev->priv_flags &= ~IFF_XMIT_DST_RELEASE;
    if ((dev->priv_flags & IFF_XMIT_DST_RELEASE_PERM) &&
        dst_release == (IFF_XMIT_DST_RELEASE | IFF_XMIT_DST_RELEASE_PERM))
        dev->priv_flags |= IFF_XMIT_DST_RELEASE;

    if (update_header) {
        dev->hard_header_len = header_len;
        dev->needed_headroom = headroom;
        dev->needed_tailroom = tailroom;
    }

    dev->tso_max_segs = tso_max_segs;
    if (dev->gso_max_segs > tso_max_segs)
        dev->gso_max_segs = tso_max_segs;
    dev->tso_max_size = min(tso_max_size, 524280u);
    if (dev->gso_max_size > tso_max_size) {
        dev->gso_max_size = tso_max_size;
        if (tso_max_size <= 65536)
            dev->gso_ipv4_max_size = tso_max_size;
    }
    if (dev->gso_ipv4_max_size > tso_max_size)
        dev->gso_ipv4_max_size = tso_max_size;

    __netdev_update_features(dev);
    netdev_features_change(dev);
}

}  // namespace orvek
