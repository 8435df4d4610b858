// Device names, interface indexes and lookups: each namespace's device list,
// its name hash (primary and alternative names), its index hash and the
// index map that hands out interface indexes; "%d" templates, renames and
// the interface alias.
//
// Locking: RTNL for every change; readers walk the hashes and the list
// under RCU. netdev_rename_sem (write: rename; read: netdev_get_name) keeps
// a name copied by index whole. netdev_alias_mutex serialises alias changes.
#include "dev_internal.h"

#include <orvek/bitmap.h>
#include <orvek/bug.h>
#include <orvek/ctype.h>
#include <orvek/dcache.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/hash.h>
#include <orvek/mutex.h>
#include <orvek/printk.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/slab.h>

namespace orvek {

// Keeps each namespace's devices findable by name and by index, and hands out both. A name node
// ties a string to a device: the primary node points at the device's own name buffer and heads the
// list of its alternative names, and all of them share one name hash. An index is first reserved
// as an empty slot in the index map, and list_netdevice later puts the device there and makes it
// visible to lookups. A rename rewrites the name buffer, moves the primary node to its new chain,
// and goes back to the old name if a notifier refuses.
DECLARE_RWSEM(netdev_rename_sem);
DECLARE_RWSEM(netdev_addr_sem);

namespace {

DEFINE_MUTEX(netdev_alias_mutex);

constexpr unsigned DEV_ALLOC_NAME_MAX = 32768;

// The low eight bits pick the chain, so indexes 1 and 257 share one and a walker must still
// compare the full index.
hlist_head* dev_index_hash(struct net* net, int ifindex) { return &net->dev_index_head[ifindex & 0xff]; }

void dev_base_seq_inc(struct net* net)
{
    // Zero is skipped when the counter wraps, so a listed namespace never shows sequence 0.
    if (++net->dev_base_seq == 0)
        net->dev_base_seq = 1;
}

// Formats the one-"%d" template with a number.
void format_template(char* out, size_t size, const char* tmpl, int n)
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    snprintf(out, size, tmpl, n);
#pragma GCC diagnostic pop
}

// The number a name shows under the template, or -1.
int scan_template(const char* name, const char* tmpl)
{
    // sscanf stops after the number, so "eth7x" and "eth07" both give 7 under "eth%d". A match
    // here is only a candidate, which mark_template_use confirms.
    int i = -1;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    if (sscanf(name, tmpl, &i) != 1)
        return -1;
#pragma GCC diagnostic pop
    return i;
}

// Marks the number a name takes under the template, if the name is exactly
// the template's output for it.
void mark_template_use(unsigned long* inuse, const char* name, const char* tmpl)
{
    int i = scan_template(name, tmpl);
    // A name such as "eth-1" scans as a negative number, and numbers from 32768 up have no bit in
    // the map.
    if (i < 0 || unsigned(i) >= DEV_ALLOC_NAME_MAX)
        return;
    char buf[IFNAMSIZ];
    format_template(buf, sizeof(buf), tmpl, i);
    // Formatting the number back weeds out the near matches: "eth07" scans as 7, but 7 prints as
    // "eth7", so bit 7 is not set for it.
    if (!strncmp(buf, name, IFNAMSIZ))
        __set_bit(unsigned(i), inuse);
}

// Writes the finished name to res, which must hold IFNAMSIZ bytes, and returns the number used, or
// 0 for a name without a template. With eth0 and eth2 present, "eth%d" gives "eth1" and returns 1.
int __dev_alloc_name(struct net* net, const char* name, char* res)
{
    if (!dev_valid_name(name))
        return -EINVAL;
    int i = 0;
    const char* p = strchr(name, '%');
    if (p) {
        // The template goes to snprintf and sscanf as their format string with a single int
        // argument, so anything but one "%d" must be refused before then.
        if (p[1] != 'd' || strchr(p + 2, '%'))
            return -EINVAL;
        // One bit per candidate number makes 4096 bytes, too much for the stack. GFP_ATOMIC keeps
        // the allocation from sleeping.
        unsigned long* inuse = bitmap_zalloc(DEV_ALLOC_NAME_MAX, GFP_ATOMIC);
        if (!inuse)
            return -ENOMEM;
        for_each_netdev(net, d) {
            // Alternative names live in the same hash as primary ones, so they use up numbers too.
            netdev_name_node* alt;
            list_for_each_entry(alt, &d->name_node->list, list)
                mark_template_use(inuse, alt->name, name);
            mark_template_use(inuse, d->name, name);
        }
        i = int(find_first_zero_bit(inuse, DEV_ALLOC_NAME_MAX));
        bitmap_free(inuse);
    }
    // Without a '%' the format is the name itself and this is a plain copy.
    format_template(res, IFNAMSIZ, name, i);
    // Still needed after the bitmap search: a plain name was not looked up before, and a long
    // template can be cut off at IFNAMSIZ and land on a name already taken.
    if (netdev_name_in_use(net, res))
        return -ENFILE;
    return i;
}

// Keeps the pointer to name without copying it, so the string must outlive the node. The list
// member is left for the caller to set up.
netdev_name_node* netdev_name_node_alloc(net_device* dev, const char* name)
{
    auto* node = static_cast<netdev_name_node*>(kmalloc(sizeof(netdev_name_node), GFP_KERNEL));
    if (!node)
        return nullptr;
    INIT_HLIST_NODE(&node->hlist);
    node->dev = dev;
    node->name = name;
    return node;
}

void dev_ifalias_free_rcu(rcu_head* head) { kfree(container_of(head, dev_ifalias, rcuhead)); }

}  // namespace

// Takes the top NETDEV_HASHBITS bits of the 32-bit product, where the multiplication has mixed the
// hash best. At most IFNAMSIZ bytes of the name are read.
hlist_head* dev_name_hash(struct net* net, const char* name)
{
    unsigned int hash = full_name_hash(net, name, unsigned(strnlen(name, IFNAMSIZ)));
    return &net->dev_name_head[(hash * GOLDEN_RATIO_32) >> (32 - NETDEV_HASHBITS)];
}

// The node points at dev->name itself, so a rename changes what the node compares equal to while
// it still sits on the old chain. Its list becomes the head for the alternative names.
netdev_name_node* netdev_name_node_head_alloc(net_device* dev)
{
    netdev_name_node* node = netdev_name_node_alloc(dev, dev->name);
    if (node)
        INIT_LIST_HEAD(&node->list);
    return node;
}

// Frees the node at once and leaves the string alone, so the node must be off the hash with no
// reader still on it.
void netdev_name_node_free(netdev_name_node* name_node) { kfree(name_node); }

// The chain is chosen from the name as it is now. A node whose name changes has to be taken off
// and added again, or lookups search the wrong chain.
void netdev_name_node_add(struct net* net, netdev_name_node* name_node)
{
    hlist_add_head_rcu(&name_node->hlist, dev_name_hash(net, name_node->name));
}

// Unlinking does not use the hash value, so it also works after the name has been overwritten,
// which dev_change_name relies on.
void netdev_name_node_del(netdev_name_node* name_node) { hlist_del_rcu(&name_node->hlist); }

// For callers holding RTNL; readers without it use the _rcu twin.
netdev_name_node* netdev_name_node_lookup(struct net* net, const char* name)
{
    netdev_name_node* node;
    hlist_for_each_entry(node, dev_name_hash(net, name), hlist) {
        if (!strncmp(node->name, name, IFNAMSIZ))
            return node;
    }
    return nullptr;
}

netdev_name_node* netdev_name_node_lookup_rcu(struct net* net, const char* name)
{
    netdev_name_node* node;
    hlist_for_each_entry_rcu(node, dev_name_hash(net, name), hlist) {
        if (!strncmp(node->name, name, IFNAMSIZ))
            return node;
    }
    return nullptr;
}

// True for alternative names as well, and for any device in the namespace.
bool netdev_name_in_use(struct net* net, const char* name) { return netdev_name_node_lookup(net, name) != nullptr; }

// ---- Alternative names --------------------------------------------------------------------

int netdev_name_node_alt_create(net_device* dev, const char* name)
{
    // On success the device owns the name string, which netdev_name_node_alt_free later passes to
    // kfree, so it must come from kmalloc. On an error the caller still owns it.
    struct net* net = dev_net(dev);
    if (netdev_name_node_lookup(net, name))
        return -EEXIST;
    netdev_name_node* node = netdev_name_node_alloc(dev, name);
    if (!node)
        return -ENOMEM;
    netdev_name_node_add(net, node);
    // The primary node is the list head, so walks of this list see the alternative names only.
    list_add_tail_rcu(&node->list, &dev->name_node->list);
    return 0;
}

namespace {

void netdev_name_node_alt_free(rcu_head* head)
{
    netdev_name_node* node = container_of(head, netdev_name_node, rcu);
    kfree(node->name);
    kfree(node);
}

// Expects a node already off the name hash. Node and string are freed after a grace period.
void __netdev_name_node_alt_destroy(netdev_name_node* node)
{
    list_del(&node->list);
    call_rcu(&node->rcu, netdev_name_node_alt_free);
}

}  // namespace

int netdev_name_node_alt_destroy(net_device* dev, const char* name)
{
    netdev_name_node* node = netdev_name_node_lookup(dev_net(dev), name);
    if (!node)
        return -ENOENT;
    // The primary name and other devices' names are not this call's.
    if (node == dev->name_node || node->dev != dev)
        return -EINVAL;
    netdev_name_node_del(node);
    // Lets lookups that found the node through the hash finish before it also leaves the device's
    // list.
    synchronize_rcu();
    __netdev_name_node_alt_destroy(node);
    return 0;
}

// Frees directly, with no grace period and no unhashing. The names must already be off the hash,
// as unlist_netdevice leaves them, and readers must be done.
void netdev_name_node_alt_flush(net_device* dev)
{
    netdev_name_node *node, *tmp;
    list_for_each_entry_safe(node, tmp, &dev->name_node->list, list) {
        list_del(&node->list);
        netdev_name_node_alt_free(&node->rcu);
    }
}

// ---- Listing --------------------------------------------------------------------------------

void list_netdevice(net_device* dev)
{
    // The device needs its ifindex and its primary name node before this call.
    struct net* net = dev_net(dev);
    ASSERT_RTNL();
    list_add_tail_rcu(&dev->dev_list, &net->dev_base_head);
    netdev_name_node_add(net, dev->name_node);
    hlist_add_head_rcu(&dev->index_hlist, dev_index_hash(net, dev->ifindex));
    netdev_name_node* alt;
    list_for_each_entry(alt, &dev->name_node->list, list)
        netdev_name_node_add(net, alt);
    // Replaces the empty reservation made by dev_index_reserve with the device. The slot already
    // exists, so a failure is unexpected and only warned about.
    WARN_ON(xa_err(xa_store(&net->dev_by_index, unsigned(dev->ifindex), dev, GFP_KERNEL)));
    dev_base_seq_inc(net);
}

// Erasing the map entry also gives the index back, so no dev_index_release is due afterwards.
// Readers may still see the device when this returns; a grace period must pass before it is freed.
void unlist_netdevice(net_device* dev)
{
    struct net* net = dev_net(dev);
    ASSERT_RTNL();
    xa_erase(&net->dev_by_index, unsigned(dev->ifindex));
    netdev_name_node* alt;
    list_for_each_entry(alt, &dev->name_node->list, list)
        netdev_name_node_del(alt);
    list_del_rcu(&dev->dev_list);
    netdev_name_node_del(dev->name_node);
    hlist_del_rcu(&dev->index_hlist);
    dev_base_seq_inc(net);
}

// ---- Lookups ----------------------------------------------------------------------------------

net_device* __dev_get_by_name(struct net* net, const char* name)
{
    netdev_name_node* node = netdev_name_node_lookup(net, name);
    return node ? node->dev : nullptr;
}

// Takes no reference: the result is good only inside the caller's RCU read section.
net_device* dev_get_by_name_rcu(struct net* net, const char* name)
{
    netdev_name_node* node = netdev_name_node_lookup_rcu(net, name);
    return node ? node->dev : nullptr;
}

// The reference is taken before the read section ends, so the device cannot vanish between lookup
// and hold. The caller must drop it.
net_device* dev_get_by_name(struct net* net, const char* name)
{
    rcu_read_guard rcu;
    net_device* dev = dev_get_by_name_rcu(net, name);
    dev_hold(dev);
    return dev;
}
EXPORT_SYMBOL(dev_get_by_name);

// The last two arguments are not used; the reference is the one dev_get_by_name takes.
net_device* netdev_get_by_name(struct net* net, const char* name, void*, gfp_t)
{
    return dev_get_by_name(net, name);
}

// Takes no reference, so RTNL must keep the device in place while the result is used.
net_device* __dev_get_by_index(struct net* net, int ifindex)
{
    net_device* dev;
    hlist_for_each_entry(dev, dev_index_hash(net, ifindex), index_hlist) {
        if (dev->ifindex == ifindex)
            return dev;
    }
    return nullptr;
}

net_device* dev_get_by_index_rcu(struct net* net, int ifindex)
{
    net_device* dev;
    hlist_for_each_entry_rcu(dev, dev_index_hash(net, ifindex), index_hlist) {
        if (dev->ifindex == ifindex)
            return dev;
    }
    return nullptr;
}

net_device* dev_get_by_index(struct net* net, int ifindex)
{
    rcu_read_guard rcu;
    net_device* dev = dev_get_by_index_rcu(net, ifindex);
    dev_hold(dev);
    return dev;
}

net_device* netdev_get_by_index(struct net* net, int ifindex, void*, gfp_t)
{
    return dev_get_by_index(net, ifindex);
}

// Taking the semaphore keeps dev_change_name from rewriting the name halfway through the copy. It
// may sleep, so it comes before the RCU section. The buffer needs IFNAMSIZ bytes and is left
// untouched on -ENODEV.
int netdev_get_name(struct net* net, char* name, int ifindex)
{
    rwsem_read_guard guard(&netdev_rename_sem);
    rcu_read_guard rcu;
    net_device* dev = dev_get_by_index_rcu(net, ifindex);
    int ret = -ENODEV;
    if (dev) {
        strscpy(name, dev->name, IFNAMSIZ);
        ret = 0;
    }
    return ret;
}

// The type is compared first because the address length depends on it; ha must hold addr_len
// bytes. A device with addr_len 0 matches any address of its type.
bool dev_addr_cmp(net_device* dev, unsigned short type, const char* ha)
{
    return dev->type == type && !memcmp(dev->dev_addr, ha, dev->addr_len);
}

net_device* dev_getbyhwaddr_rcu(struct net* net, unsigned short type, const char* ha)
{
    for_each_netdev(net, dev) {
        if (dev_addr_cmp(dev, type, ha))
            return dev;
    }
    return nullptr;
}

// Returns the first match in listing order without a reference, so the result holds only while
// RTNL does.
net_device* dev_getbyhwaddr(struct net* net, unsigned short type, const char* ha)
{
    ASSERT_RTNL();
    for_each_netdev(net, dev) {
        if (dev_addr_cmp(dev, type, ha))
            return dev;
    }
    return nullptr;
}

net_device* __dev_get_by_flags(struct net* net, unsigned if_flags, unsigned mask)
{
    ASSERT_RTNL();
    for_each_netdev(net, dev) {
        // XOR leaves the bits that differ and the mask drops those the caller does not care about.
        // With if_flags 0x1 and mask 0x3, flags 0x41 match and 0x3 do not.
        if (((dev->flags ^ if_flags) & mask) == 0)
            return dev;
    }
    return nullptr;
}

// Unlike the two address lookups, this returns a device with a reference, which the caller must
// drop.
net_device* dev_getfirstbyhwtype(struct net* net, unsigned short type)
{
    rcu_read_lock();
    net_device* found = nullptr;
    for_each_netdev(net, dev) {
        if (dev->type == type) {
            dev_hold(dev);
            found = dev;
            break;
        }
    }
    rcu_read_unlock();
    return found;
}

// ---- Names ------------------------------------------------------------------------------------

bool dev_valid_name(const char* name)
{
    if (*name == '\0')
        return false;
    // Leaves room for the terminator: the longest valid name has IFNAMSIZ - 1 characters. strnlen
    // also bounds the read.
    if (strnlen(name, IFNAMSIZ) == IFNAMSIZ)
        return false;
    // The name is also given to the device object, whose sysfs directory could not be called
    // either of these.
    if (!strcmp(name, ".") || !strcmp(name, ".."))
        return false;
    for (; *name; ++name) {
        // A '%' passes, since templates go through this check too. The cast keeps bytes above 127
        // from reaching isspace as negative values.
        if (*name == '/' || *name == ':' || isspace(static_cast<unsigned char>(*name)))
            return false;
    }
    return true;
}

// Returns the number chosen, not just 0, so callers must test for a negative result. The device's
// name is written only on success.
int dev_alloc_name(net_device* dev, const char* name)
{
    char buf[IFNAMSIZ];
    int ret = __dev_alloc_name(dev_net(dev), name, buf);
    if (ret >= 0)
        strscpy(dev->name, buf, IFNAMSIZ);
    return ret;
}

int dev_prep_valid_name(struct net* net, net_device*, const char* want, char* out)
{
    if (!dev_valid_name(want))
        return -EINVAL;
    // A template reports only success or failure here; the number it took is dropped.
    if (strchr(want, '%')) {
        int ret = __dev_alloc_name(net, want, out);
        return ret < 0 ? ret : 0;
    }
    // The device's own names count as well, so renaming a device to one of its alternative names
    // fails with -EEXIST.
    if (netdev_name_in_use(net, want))
        return -EEXIST;
    // Callers may pass the same buffer for both, and then there is nothing to copy.
    if (out != want)
        strscpy(out, want, IFNAMSIZ);
    return 0;
}

int dev_get_valid_name(struct net* net, net_device* dev, const char* name)
{
    // The result is built in a local buffer so that a failure leaves dev->name as it was.
    char buf[IFNAMSIZ];
    int ret = dev_prep_valid_name(net, dev, name, buf);
    if (ret >= 0)
        strscpy(dev->name, buf, IFNAMSIZ);
    return ret;
}

// ---- Indexes ----------------------------------------------------------------------------------

int dev_index_reserve(struct net* net, u32 ifindex)
{
    // Indexes are signed elsewhere, so a value above INT_MAX would turn negative.
    if (int(ifindex) < 0)
        return -EINVAL;
    int err;
    if (!ifindex) {
        // The search starts after the last index handed out, so freed ones are not reused at once:
        // with the cursor at 5 and index 3 free, 6 is tried first. Past the upper limit it starts
        // again from 1.
        u32 next = net->dev_index_cursor + 1;
        err = xa_alloc_cyclic(&net->dev_by_index, &ifindex, nullptr, XA_LIMIT(1, INT_MAX), &next, GFP_KERNEL);
        // xa_alloc_cyclic returns 1 when it wrapped, which is also a success.
        if (err >= 0)
            net->dev_index_cursor = ifindex;
    } else {
        // Fails if the index is taken or reserved. Storing null reserves the slot while lookups in
        // the map still read it as empty.
        err = xa_insert(&net->dev_by_index, ifindex, nullptr, GFP_KERNEL);
    }
    if (err < 0)
        return err;
    return int(ifindex);
}

// Gives back an index that never got a device. Erasing a reservation yields null, so the warning
// fires only if a device was still stored there.
void dev_index_release(struct net* net, int ifindex)
{
    // Only the bare reservation may be here.
    WARN_ON(xa_erase(&net->dev_by_index, unsigned(ifindex)));
}

// ---- Rename -----------------------------------------------------------------------------------

namespace {

// Renames the device object; a device not yet in sysfs only takes the name.
int netdev_device_rename(net_device* dev, const char* name)
{
    if (!device_is_registered(&dev->dev))
        return dev_set_name(&dev->dev, "%s", name);
    return device_rename(&dev->dev, name);
}

}  // namespace

int dev_change_name(net_device* dev, const char* newname)
{
    ASSERT_RTNL();
    struct net* net = dev_net(dev);
    char oldname[IFNAMSIZ];
    down_write(&netdev_rename_sem);
    // Renaming to the present name succeeds without a notifier call.
    if (!strncmp(newname, dev->name, IFNAMSIZ)) {
        up_write(&netdev_rename_sem);
        return 0;
    }
    // Saved before dev_get_valid_name overwrites dev->name, since every undo path copies from
    // here.
    memcpy(oldname, dev->name, IFNAMSIZ);
    int err = dev_get_valid_name(net, dev, newname);
    if (err < 0) {
        up_write(&netdev_rename_sem);
        return err;
    }
    if (oldname[0] && !strchr(oldname, '%'))
        netdev_printk(KERN_INFO, dev, "renamed from %s%s\n", oldname, (dev->flags & IFF_UP) ? " (while UP)" : "");
    unsigned char old_assign_type = dev->name_assign_type;
    dev->name_assign_type = NET_NAME_RENAMED;
    int ret = 0;
    // Runs at most twice: once for the new name and, if a notifier refuses it, once to go back.
    for (bool rollback = false;;) {
        err = netdev_device_rename(dev, dev->name);
        if (err) {
            // The name node has not moved yet in this pass, so putting the previous string back
            // also makes it match its hash chain again. In a rollback pass that string is the
            // refused name, which the device then keeps.
            memcpy(dev->name, oldname, IFNAMSIZ);
            dev->name_assign_type = old_assign_type;
            up_write(&netdev_rename_sem);
            return err;
        }
        // Released before the notifiers run; RTNL still keeps other renames out.
        up_write(&netdev_rename_sem);
        netdev_adjacent_rename_links(dev, oldname);
        netdev_name_node_del(dev->name_node);
        // Adding the node to another chain rewrites its next pointer. Without this wait, a reader
        // still standing on it could be led into the wrong chain. Until the node is back, lookups
        // find neither name.
        synchronize_net();
        netdev_name_node_add(net, dev->name_node);

        int nret = notifier_to_errno(call_netdevice_notifiers(NETDEV_CHANGENAME, dev));
        if (!nret)
            break;
        if (rollback) {
            netdev_printk(KERN_ERR, dev, "name change rollback failed: %d\n", nret);
            break;
        }
        // Put the old name back, and make the refused name the one a
        // second refusal would have to undo.
        ret = nret;
        rollback = true;
        down_write(&netdev_rename_sem);
        char tmp[IFNAMSIZ];
        // Swaps the two names. After a refused change from "a" to "b", dev->name is "a" again and
        // oldname holds "b".
        memcpy(tmp, dev->name, IFNAMSIZ);
        memcpy(dev->name, oldname, IFNAMSIZ);
        memcpy(oldname, tmp, IFNAMSIZ);
        unsigned char t = dev->name_assign_type;
        dev->name_assign_type = old_assign_type;
        old_assign_type = t;
    }
    // A refused change returns the notifier's error even when the old name was restored.
    return ret;
}

// ---- Alias ------------------------------------------------------------------------------------

int dev_set_alias(net_device* dev, const char* alias, size_t len)
{
    // len does not count the terminator, so this leaves a byte for it within IFALIASZ.
    if (len >= IFALIASZ)
        return -EINVAL;
    dev_ifalias* new_alias = nullptr;
    // Length 0 publishes a null pointer, which removes the alias.
    if (len) {
        new_alias = static_cast<dev_ifalias*>(kmalloc(sizeof(dev_ifalias) + len + 1, GFP_KERNEL));
        if (!new_alias)
            return -ENOMEM;
        memcpy(new_alias->ifalias, alias, len);
        new_alias->ifalias[len] = '\0';
    }
    dev_ifalias* old;
    {
        // Reading the old pointer and storing the new one must be one step, or two writers could
        // pick up the same old alias and free it twice.
        mutex_guard guard(&netdev_alias_mutex);
        old = dev->ifalias;
        rcu_assign_pointer(dev->ifalias, new_alias);
    }
    if (old)
        call_rcu(&old->rcuhead, dev_ifalias_free_rcu);
    return int(len);
}

// Without an alias it returns 0 and leaves the buffer untouched. A short buffer cuts the text: ten
// characters into a length of 5 give 4 and a terminator.
int dev_get_alias(const net_device* dev, char* name, size_t len)
{
    int ret = 0;
    rcu_read_guard rcu;
    const dev_ifalias* alias = rcu_dereference(dev->ifalias);
    if (alias)
        ret = scnprintf(name, len, "%s", alias->ifalias);  // the characters written
    return ret;
}

// ---- Per-namespace tables ---------------------------------------------------------------------

namespace {

hlist_head* netdev_create_hash()
{
    auto* hash = static_cast<hlist_head*>(kmalloc_array(NETDEV_HASHENTRIES, sizeof(hlist_head), GFP_KERNEL));
    if (hash) {
        for (unsigned i = 0; i < NETDEV_HASHENTRIES; i++)
            INIT_HLIST_HEAD(&hash[i]);
    }
    return hash;
}

int netdev_init(struct net* net)
{
    INIT_LIST_HEAD(&net->dev_base_head);
    net->dev_name_head = netdev_create_hash();
    if (!net->dev_name_head)
        return -ENOMEM;
    net->dev_index_head = netdev_create_hash();
    // Undoes the first table and clears its pointer, so a failed init leaves nothing allocated.
    if (!net->dev_index_head) {
        kfree(net->dev_name_head);
        net->dev_name_head = nullptr;
        return -ENOMEM;
    }
    net->dev_index_cursor = 0;
    // ALLOC1 makes the map hand out numbers from 1, which leaves 0 free to mean "choose one" in
    // dev_index_reserve.
    xa_init_flags(&net->dev_by_index, XA_FLAGS_ALLOC1);
    net->netdev_chain.head = nullptr;
    return 0;
}

void netdev_exit(struct net* net)
{
    kfree(net->dev_name_head);
    kfree(net->dev_index_head);
    net->dev_name_head = net->dev_index_head = nullptr;
    xa_destroy(&net->dev_by_index);
    // Devices must have left a namespace before it goes; the initial one is exempt from the check.
    if (net != &init_net)
        WARN_ON_ONCE(!list_empty(&net->dev_base_head));
}

}  // namespace

pernet_operations netdev_net_ops = {
    .list = {nullptr, nullptr},
    .init = netdev_init,
    .exit = netdev_exit,
    .size = 0,
};

}  // namespace orvek
