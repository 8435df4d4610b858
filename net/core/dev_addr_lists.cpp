// Device address lists: reference-counted hardware addresses, each in the
// list's insertion-order list (read under RCU) and its search tree (by
// address bytes, then type). Upper devices sync their lists into lower ones;
// drivers sync them into their filters through callbacks.
//
// Locking: the unicast and multicast lists change with bottom halves
// disabled (the add, delete, flush and unsync operations disable them; the
// sync forms run inside a receive-mode operation that already has); the
// own-address list changes only under RTNL. Entries never allocate sleeping
// and are freed one grace period after they leave the list.
#include <orvek/bottom_half.h>
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/netdevice.h>
#include <orvek/printk.h>
#include <orvek/rculist.h>
#include <orvek/slab.h>
#include <orvek/string.h>

namespace orvek {

namespace {

// Orders by the address bytes over addr_len, then by type.
int hw_addr_cmp(const unsigned char* a, unsigned char atype, const netdev_hw_addr* e, int addr_len)
{
    int diff = memcmp(a, e->addr, size_t(addr_len));
    if (diff)
        return diff;
    return int(atype) - int(e->type);
}

// Links an entry into the tree; false (and nothing linked) when an entry of
// the same address and type is there.
bool hw_addr_tree_insert(netdev_hw_addr_list* list, netdev_hw_addr* ha, int addr_len)
{
    rb_node** ins = &list->tree.rb_node;
    rb_node* parent = nullptr;
    while (*ins) {
        netdev_hw_addr* cur = rb_entry(*ins, netdev_hw_addr, node);
        int diff = hw_addr_cmp(ha->addr, ha->type, cur, addr_len);
        parent = *ins;
        if (diff < 0)
            ins = &parent->left;
        else if (diff > 0)
            ins = &parent->right;
        else
            return false;
    }
    rb_link_node(&ha->node, parent, ins);
    rb_insert_color(&ha->node, &list->tree);
    return true;
}

// Type 0 matches the first entry met with the same bytes whatever its type.
netdev_hw_addr* hw_addr_tree_find(netdev_hw_addr_list* list, const unsigned char* addr, int addr_len,
                                  unsigned char type)
{
    rb_node* n = list->tree.rb_node;
    while (n) {
        netdev_hw_addr* ha = rb_entry(n, netdev_hw_addr, node);
        int diff = memcmp(addr, ha->addr, size_t(addr_len));
        if (diff == 0 && type)
            diff = int(type) - int(ha->type);
        if (diff < 0)
            n = n->left;
        else if (diff > 0)
            n = n->right;
        else
            return ha;
    }
    return nullptr;
}

// Whether the entry sits in the tree (an entry left out after an address
// collision does not; its node is marked cleared).
bool hw_addr_in_tree(const netdev_hw_addr* ha) { return !RB_EMPTY_NODE(&ha->node); }

void hw_addr_free_rcu(rcu_head* head) { kfree(container_of(head, netdev_hw_addr, rcu_head_)); }

void hw_addr_unlink(netdev_hw_addr_list* list, netdev_hw_addr* ha)
{
    if (hw_addr_in_tree(ha))
        rb_erase(&ha->node, &list->tree);
    list_del_rcu(&ha->list);
    call_rcu(&ha->rcu_head_, hw_addr_free_rcu);
    list->count--;
}

int __hw_addr_add_ex(netdev_hw_addr_list* list, const unsigned char* addr, int addr_len, unsigned char type,
                   bool global, bool sync, int sync_count, bool exclusive)
{
    if (addr_len < 0 || unsigned(addr_len) > MAX_ADDR_LEN)
        return -EINVAL;
    netdev_hw_addr* ha = hw_addr_tree_find(list, addr, addr_len, type);
    if (ha && ha->type == type) {
        if (exclusive)
            return -EEXIST;
        if (global) {
            if (ha->global_ref)
                return 0;
            ha->global_ref = true;
        }
        if (sync) {
            if (ha->synced_refs && sync_count)
                return -EEXIST;
            ha->synced_refs++;
        }
        ha->refcount++;
        return 0;
    }
    ha = static_cast<netdev_hw_addr*>(kzalloc(sizeof(*ha), GFP_ATOMIC));
    if (!ha)
        return -ENOMEM;
    memcpy(ha->addr, addr, size_t(addr_len));
    ha->type = type;
    ha->refcount = 1;
    ha->global_ref = global;
    ha->synced_refs = sync ? 1 : 0;
    ha->sync_count = 0;
    hw_addr_tree_insert(list, ha, addr_len);
    list_add_tail_rcu(&ha->list, &list->list);
    list->count++;
    return 0;
}

int __hw_addr_del_entry(netdev_hw_addr_list* list, netdev_hw_addr* ha, bool global, bool sync)
{
    if (global && !ha->global_ref)
        return -ENOENT;
    if (sync && !ha->synced_refs)
        return -ENOENT;
    if (global)
        ha->global_ref = false;
    if (sync)
        ha->synced_refs--;
    if (--ha->refcount)
        return 0;
    hw_addr_unlink(list, ha);
    return 0;
}

int __hw_addr_del_ex(netdev_hw_addr_list* list, const unsigned char* addr, int addr_len, unsigned char type,
                   bool global, bool sync)
{
    if (addr_len < 0 || unsigned(addr_len) > MAX_ADDR_LEN)
        return -ENOENT;
    netdev_hw_addr* ha = hw_addr_tree_find(list, addr, addr_len, type);
    if (!ha)
        return -ENOENT;
    return __hw_addr_del_entry(list, ha, global, sync);
}

// Drops one reference the caller holds on the entry itself.
void hw_addr_drop_ref(netdev_hw_addr_list* list, netdev_hw_addr* ha)
{
    if (--ha->refcount == 0)
        hw_addr_unlink(list, ha);
}

int hw_addr_sync_one(netdev_hw_addr_list* to, netdev_hw_addr* ha, int addr_len)
{
    int err = __hw_addr_add_ex(to, ha->addr, addr_len, ha->type, false, true, ha->sync_count, false);
    if (err && err != -EEXIST)
        return err;
    if (!err) {
        ha->sync_count++;
        ha->refcount++;
    }
    return 0;
}

void hw_addr_unsync_one(netdev_hw_addr_list* to, netdev_hw_addr_list* from, netdev_hw_addr* ha, int addr_len)
{
    if (__hw_addr_del_ex(to, ha->addr, addr_len, ha->type, false, true))
        return;
    ha->sync_count--;
    hw_addr_drop_ref(from, ha);
}

}  // namespace

void __hw_addr_init(netdev_hw_addr_list* list)
{
    INIT_LIST_HEAD(&list->list);
    list->count = 0;
    list->tree = RB_ROOT;
}

void __hw_addr_flush(netdev_hw_addr_list* list)
{
    netdev_hw_addr *ha, *tmp;
    list_for_each_entry_safe(ha, tmp, &list->list, list) {
        list_del_rcu(&ha->list);
        call_rcu(&ha->rcu_head_, hw_addr_free_rcu);
    }
    list->tree = RB_ROOT;
    list->count = 0;
}

int __hw_addr_sync(netdev_hw_addr_list* to_list, netdev_hw_addr_list* from_list, int addr_len)
{
    netdev_hw_addr *ha, *tmp;
    list_for_each_entry_safe(ha, tmp, &from_list->list, list) {
        if (!ha->sync_count) {
            // A plain sync passes 0: one reference per address in the
            // lower list, whatever this list held before.
            int err = __hw_addr_add_ex(to_list, ha->addr, addr_len, ha->type, false, true, 0, false);
            if (err == -EEXIST)
                continue;
            if (err)
                return err;
            ha->sync_count++;
            ha->refcount++;
        } else if (ha->refcount == 1) {
            hw_addr_unsync_one(to_list, from_list, ha, addr_len);
        }
    }
    return 0;
}

// One upper list feeding several lower lists: an entry stays while every
// reference is a sync reference, and an address already synced from here
// is answered with EEXIST.
int __hw_addr_sync_multiple(netdev_hw_addr_list* to_list, netdev_hw_addr_list* from_list, int addr_len)
{
    netdev_hw_addr *ha, *tmp;
    list_for_each_entry_safe(ha, tmp, &from_list->list, list) {
        if (ha->sync_count == ha->refcount) {
            hw_addr_unsync_one(to_list, from_list, ha, addr_len);
        } else {
            int err = hw_addr_sync_one(to_list, ha, addr_len);
            if (err)
                return err;
        }
    }
    return 0;
}

void __hw_addr_unsync(netdev_hw_addr_list* to_list, netdev_hw_addr_list* from_list, int addr_len)
{
    netdev_hw_addr *ha, *tmp;
    list_for_each_entry_safe(ha, tmp, &from_list->list, list) {
        if (ha->sync_count)
            hw_addr_unsync_one(to_list, from_list, ha, addr_len);
    }
}

int __hw_addr_sync_dev(netdev_hw_addr_list* list, net_device* dev, int (*sync)(net_device*, const unsigned char*),
                       int (*unsync)(net_device*, const unsigned char*))
{
    netdev_hw_addr *ha, *tmp;
    list_for_each_entry_safe(ha, tmp, &list->list, list) {
        if (!ha->sync_count || ha->refcount != 1)
            continue;
        if (unsync && unsync(dev, ha->addr))
            continue;
        ha->sync_count--;
        hw_addr_drop_ref(list, ha);
    }
    list_for_each_entry_safe(ha, tmp, &list->list, list) {
        if (ha->sync_count)
            continue;
        int err = sync(dev, ha->addr);
        if (err)
            return err;
        ha->sync_count++;
        ha->refcount++;
    }
    return 0;
}

void __hw_addr_unsync_dev(netdev_hw_addr_list* list, net_device* dev,
                          int (*unsync)(net_device*, const unsigned char*))
{
    netdev_hw_addr *ha, *tmp;
    list_for_each_entry_safe(ha, tmp, &list->list, list) {
        if (!ha->sync_count)
            continue;
        if (unsync && unsync(dev, ha->addr))
            continue;
        ha->sync_count--;
        hw_addr_drop_ref(list, ha);
    }
}

// Synced entries keep refcount = 2 x sync_count, so that the users are
// refcount - sync_count and the driver always learns their number.
int __hw_addr_ref_sync_dev(netdev_hw_addr_list* list, net_device* dev,
                           int (*sync)(net_device*, const unsigned char*, int),
                           int (*unsync)(net_device*, const unsigned char*, int))
{
    netdev_hw_addr *ha, *tmp;
    list_for_each_entry_safe(ha, tmp, &list->list, list) {
        if (!ha->sync_count || ha->refcount >= 2 * ha->sync_count)
            continue;
        int users = ha->refcount - ha->sync_count;
        if (unsync && unsync(dev, ha->addr, users))
            continue;
        ha->sync_count = users;
        ha->refcount = 2 * users + 1;
        hw_addr_drop_ref(list, ha);
    }
    list_for_each_entry_safe(ha, tmp, &list->list, list) {
        if (ha->refcount <= 2 * ha->sync_count)
            continue;
        int users = ha->refcount - ha->sync_count;
        int err = sync(dev, ha->addr, users);
        if (err)
            return err;
        ha->sync_count = users;
        ha->refcount = 2 * users;
    }
    return 0;
}

void __hw_addr_ref_unsync_dev(netdev_hw_addr_list* list, net_device* dev,
                              int (*unsync)(net_device*, const unsigned char*, int))
{
    netdev_hw_addr *ha, *tmp;
    list_for_each_entry_safe(ha, tmp, &list->list, list) {
        if (!ha->sync_count)
            continue;
        if (unsync && unsync(dev, ha->addr, ha->sync_count))
            continue;
        ha->refcount -= ha->sync_count - 1;
        ha->sync_count = 0;
        hw_addr_drop_ref(list, ha);
    }
}

// ---- The device's own addresses (RTNL) ------------------------------------------------------

int dev_addr_init(net_device* dev)
{
    static const unsigned char zero[MAX_ADDR_LEN] = {};
    __hw_addr_init(&dev->dev_addr_list);
    int err = __hw_addr_add_ex(&dev->dev_addr_list, zero, sizeof(zero), NETDEV_HW_ADDR_T_LAN, false, false, 0, false);
    if (!err)
        dev->dev_addr = list_first_entry(&dev->dev_addr_list.list, netdev_hw_addr, list)->addr;
    return err;
}

void dev_addr_check(net_device* dev)
{
    if (!dev->dev_addr || !memcmp(dev->dev_addr, dev->dev_addr_shadow, MAX_ADDR_LEN))
        return;
    pr_warn("Current addr:  %*ph\n", int(MAX_ADDR_LEN), dev->dev_addr);
    pr_warn("Expected addr: %*ph\n", int(MAX_ADDR_LEN), dev->dev_addr_shadow);
    WARN_ONCE(true, "netdevice: %s%s: Incorrect netdev->dev_addr\n", dev->name, netdev_reg_state(dev));
}

void dev_addr_flush(net_device* dev)
{
    dev_addr_check(dev);
    __hw_addr_flush(&dev->dev_addr_list);
    dev->dev_addr = nullptr;
}

void dev_addr_mod(net_device* dev, unsigned int offset, const void* addr, size_t len)
{
    dev_addr_check(dev);
    netdev_hw_addr* ha = container_of(reinterpret_cast<unsigned char(*)[MAX_ADDR_LEN]>(dev->dev_addr),
                                      netdev_hw_addr, addr);
    if (hw_addr_in_tree(ha))
        rb_erase(&ha->node, &dev->dev_addr_list.tree);
    RB_CLEAR_NODE(&ha->node);
    if (size_t(offset) + len > MAX_ADDR_LEN) {
        pr_warn("memcpy: detected field-spanning write (size %zu) of single %s (size %zu)\n", len,
                "&ha->addr[offset]", size_t(MAX_ADDR_LEN) - offset);
        len = offset < MAX_ADDR_LEN ? MAX_ADDR_LEN - offset : 0;
    }
    memcpy(&ha->addr[offset], addr, len);
    memcpy(&dev->dev_addr_shadow[offset], addr, len);
    // A collision leaves the entry out of the tree (still in the list): the
    // node stays marked cleared, so later changes skip the erase and the
    // tree is never corrupted.
    if (!hw_addr_tree_insert(&dev->dev_addr_list, ha, dev->addr_len)) {
        RB_CLEAR_NODE(&ha->node);
        WARN_ON(true);
    }
}

int dev_addr_add(net_device* dev, const unsigned char* addr, unsigned char addr_type)
{
    ASSERT_RTNL();
    int err = dev_pre_changeaddr_notify(dev, reinterpret_cast<const char*>(addr), nullptr);
    if (err)
        return err;
    err = __hw_addr_add_ex(&dev->dev_addr_list, addr, dev->addr_len, addr_type, false, false, 0, false);
    if (!err)
        call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
    return err;
}

int dev_addr_del(net_device* dev, const unsigned char* addr, unsigned char addr_type)
{
    ASSERT_RTNL();
    // The current address cannot go while it has one reference.
    netdev_hw_addr* first = list_first_entry(&dev->dev_addr_list.list, netdev_hw_addr, list);
    if (!memcmp(first->addr, addr, dev->addr_len) && first->type == addr_type && first->refcount == 1)
        return -ENOENT;
    int err = __hw_addr_del_ex(&dev->dev_addr_list, addr, dev->addr_len, addr_type, false, false);
    if (!err)
        call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
    return err;
}

// ---- Unicast and multicast lists --------------------------------------------------------------

namespace {

int dev_list_add(net_device* dev, netdev_hw_addr_list* list, const unsigned char* addr, unsigned char type,
                 bool global, bool exclusive)
{
    local_bh_disable();
    int err = __hw_addr_add_ex(list, addr, dev->addr_len, type, global, false, 0, exclusive);
    if (!err)
        __dev_set_rx_mode(dev);
    local_bh_enable();
    return err;
}

int dev_list_del(net_device* dev, netdev_hw_addr_list* list, const unsigned char* addr, unsigned char type,
                 bool global)
{
    local_bh_disable();
    int err = __hw_addr_del_ex(list, addr, dev->addr_len, type, global, false);
    if (!err)
        __dev_set_rx_mode(dev);
    local_bh_enable();
    return err;
}

int dev_list_sync(net_device* to, netdev_hw_addr_list* to_list, net_device* from,
                  netdev_hw_addr_list* from_list, bool multiple)
{
    if (to->addr_len != from->addr_len)
        return -EINVAL;
    int err = multiple ? __hw_addr_sync_multiple(to_list, from_list, to->addr_len)
                       : __hw_addr_sync(to_list, from_list, to->addr_len);
    if (!err)
        __dev_set_rx_mode(to);
    return err;
}

void dev_list_unsync(net_device* to, netdev_hw_addr_list* to_list, net_device* from,
                     netdev_hw_addr_list* from_list)
{
    if (to->addr_len != from->addr_len)
        return;
    local_bh_disable();
    __hw_addr_unsync(to_list, from_list, to->addr_len);
    __dev_set_rx_mode(to);
    local_bh_enable();
}

void dev_list_flush(netdev_hw_addr_list* list)
{
    local_bh_disable();
    __hw_addr_flush(list);
    local_bh_enable();
}

int __dev_mc_add(net_device* dev, const unsigned char* addr, bool global)
{
    return dev_list_add(dev, &dev->mc_list, addr, NETDEV_HW_ADDR_T_MULTICAST, global, false);
}

int __dev_mc_del(net_device* dev, const unsigned char* addr, bool global)
{
    return dev_list_del(dev, &dev->mc_list, addr, NETDEV_HW_ADDR_T_MULTICAST, global);
}

}  // namespace

int dev_uc_add(net_device* dev, const unsigned char* addr)
{
    return dev_list_add(dev, &dev->uc_list, addr, NETDEV_HW_ADDR_T_UNICAST, false, false);
}
int dev_uc_add_excl(net_device* dev, const unsigned char* addr)
{
    return dev_list_add(dev, &dev->uc_list, addr, NETDEV_HW_ADDR_T_UNICAST, true, true);
}
int dev_uc_del(net_device* dev, const unsigned char* addr)
{
    return dev_list_del(dev, &dev->uc_list, addr, NETDEV_HW_ADDR_T_UNICAST, false);
}
int dev_uc_sync(net_device* to, net_device* from) { return dev_list_sync(to, &to->uc_list, from, &from->uc_list, false); }
int dev_uc_sync_multiple(net_device* to, net_device* from)
{
    return dev_list_sync(to, &to->uc_list, from, &from->uc_list, true);
}
void dev_uc_unsync(net_device* to, net_device* from) { dev_list_unsync(to, &to->uc_list, from, &from->uc_list); }
void dev_uc_flush(net_device* dev) { dev_list_flush(&dev->uc_list); }
void dev_uc_init(net_device* dev) { __hw_addr_init(&dev->uc_list); }

int dev_mc_add(net_device* dev, const unsigned char* addr) { return __dev_mc_add(dev, addr, false); }
int dev_mc_add_global(net_device* dev, const unsigned char* addr) { return __dev_mc_add(dev, addr, true); }
int dev_mc_add_excl(net_device* dev, const unsigned char* addr)
{
    return dev_list_add(dev, &dev->mc_list, addr, NETDEV_HW_ADDR_T_MULTICAST, true, true);
}
int dev_mc_del(net_device* dev, const unsigned char* addr) { return __dev_mc_del(dev, addr, false); }
int dev_mc_del_global(net_device* dev, const unsigned char* addr) { return __dev_mc_del(dev, addr, true); }
int dev_mc_sync(net_device* to, net_device* from) { return dev_list_sync(to, &to->mc_list, from, &from->mc_list, false); }
int dev_mc_sync_multiple(net_device* to, net_device* from)
{
    return dev_list_sync(to, &to->mc_list, from, &from->mc_list, true);
}
void dev_mc_unsync(net_device* to, net_device* from) { dev_list_unsync(to, &to->mc_list, from, &from->mc_list); }
void dev_mc_flush(net_device* dev) { dev_list_flush(&dev->mc_list); }
void dev_mc_init(net_device* dev) { __hw_addr_init(&dev->mc_list); }

EXPORT_SYMBOL(dev_addr_mod);

}  // namespace orvek
