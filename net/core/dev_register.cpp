// Registration, the two halves of unregistration, namespace moves and the
// return of devices to the initial namespace when theirs dies.
//
// Ordering: registration does its steps in one fixed order and a failure
// undoes exactly the steps before it, last first, so that no notifier has
// seen NETDEV_REGISTER for a refused device. Unregistration's first half
// runs under RTNL and takes the devices out of every lookup; the second
// half (the todo run) runs in the task that releases RTNL and waits until
// every other reference is gone before it frees what is left.
#include "dev_internal.h"

#include <orvek/bpf_offload.h>
#include <orvek/bug.h>
#include <orvek/delay.h>
#include <orvek/errno.h>
#include <orvek/ethtool.h>
#include <orvek/export.h>
#include <orvek/jiffies.h>
#include <orvek/pkt_sched.h>
#include <orvek/printk.h>
#include <orvek/random.h>
#include <orvek/rtnetlink.h>
#include <orvek/sched/core.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/tcx.h>

namespace orvek {

// Takes network devices from registration to release and moves them between namespaces.
// register_netdevice checks, names, numbers and lists a device; the unregister functions close and
// unlist a batch, tell the notifiers and park the devices on netdev_todo_list. netdev_run_todo
// then detaches that list, drops RTNL, waits for outstanding references and destroys each device.
// The reg_state field records how far a device has come, and several steps check it before they go
// on. Setup and teardown need RTNL held, while the final wait needs it released so that other
// holders can let go.
LIST_HEAD(netdev_todo_list);
// Registration and batch unregistration both warn while this is still true.
bool netdev_boot_pending = true;
// Seconds between the repeated emergency messages about a device that is still referenced. It only
// paces the log and never ends the wait.
unsigned int netdev_unregister_timeout_secs = 10;
// Woken by netdev_run_todo when a namespace's dev_unreg_count reaches zero.
DECLARE_WAIT_QUEUE_HEAD(netdev_unregistering_wait);

// Names the source by its path in the tree without the extension
// ("net/core/dev_addr_lists"). The build names sources from the tree's top;
// an object a compiler cache kept from a build without that mapping has the
// path from its build directory, whose leading "../" steps are dropped.
void netdev_rtnl_assert_failed(const char* file, int line)
{
    // The second character tells the two prefixes apart: "./" loses two characters, "../" three.
    // "../../net/core/dev.cpp" becomes "net/core/dev.cpp" and is printed as "net/core/dev".
    while (!strncmp(file, "../", 3) || !strncmp(file, "./", 2))
        file += file[1] == '/' ? 2 : 3;
    const char* dot = strrchr(file, '.');
    int len = dot ? int(dot - file) : int(strlen(file));
    pr_err("RTNL: assertion failed at %.*s (%d)\n", len, file, line);
}

void synchronize_net() { synchronize_rcu(); }

namespace {

int netdev_do_alloc_pcpu_stats(net_device* dev)
{
    size_t size;
    switch (dev->pcpu_stat_type) {
    // Nothing is allocated for this type, and netdev_do_free_pcpu_stats leaves the pointer of such
    // a device alone.
    case NETDEV_PCPU_STAT_NONE:
        return 0;
    case NETDEV_PCPU_STAT_LSTATS:
        size = 2 * sizeof(u64) + sizeof(u32);
        break;
    case NETDEV_PCPU_STAT_TSTATS:
        size = sizeof(pcpu_sw_netstats);
        break;
    case NETDEV_PCPU_STAT_DSTATS:
        size = 6 * sizeof(u64) + sizeof(u32);
        break;
    default:
        return -EINVAL;
    }
    // One processor: one record, its sequence counter zeroed with it.
    dev->pcpu_stats = kzalloc(size, GFP_KERNEL);
    return dev->pcpu_stats ? 0 : -ENOMEM;
}

void netdev_do_free_pcpu_stats(net_device* dev)
{
    // The range test needs the three allocating types to stay next to each other in the enum.
    // Clearing the pointer makes a repeated call free null, which kfree ignores.
    if (dev->pcpu_stat_type >= NETDEV_PCPU_STAT_LSTATS && dev->pcpu_stat_type <= NETDEV_PCPU_STAT_DSTATS) {
        kfree(dev->pcpu_stats);
        dev->pcpu_stats = nullptr;
    }
}

void netdev_fix_registered_features(net_device* dev)
{
    dev->hw_features |= NETIF_F_GSO | NETIF_F_GRO | NETIF_F_GRO_FRAGLIST | NETIF_F_GRO_UDP_FWD;
    dev->features |= NETIF_F_GSO | NETIF_F_GRO | NETIF_F_GRO_FRAGLIST;
    if (dev->udp_tunnel_nic_info) {
        dev->features |= NETIF_F_RX_UDP_TUNNEL_PORT;
        dev->hw_features |= NETIF_F_RX_UDP_TUNNEL_PORT;
    }
    // Computed before NETIF_F_NOCACHE_COPY is added, so adding that feature offers it without also
    // requesting it.
    dev->wanted_features = dev->features & dev->hw_features;
    if (!(dev->flags & IFF_LOOPBACK))
        dev->hw_features |= NETIF_F_NOCACHE_COPY;
    // Segmentation that may mangle IP ids wherever plain TSO is offered.
    netdev_features_t* sets[] = {&dev->hw_features, &dev->vlan_features, &dev->hw_enc_features, &dev->mpls_features};
    for (netdev_features_t* f : sets) {
        if (*f & NETIF_F_TSO)
            *f |= NETIF_F_TSO_MANGLEID;
    }
    dev->vlan_features |= NETIF_F_HIGHDMA;
    dev->hw_enc_features |= NETIF_F_SG | NETIF_F_GSO_PARTIAL;
    dev->mpls_features |= NETIF_F_SG;
}

bool netdev_vlan_filter_buggy(const net_device* dev)
{
    const net_device_ops* ops = dev->netdev_ops;
    // Both sets are tested because a filter that is only offered could be switched on later, and
    // it needs both the add and the kill operation.
    return ((dev->features | dev->hw_features) & NETIF_F_HW_VLAN_CTAG_FILTER) &&
           (!ops->ndo_vlan_rx_add_vid || !ops->ndo_vlan_rx_kill_vid);
}

}  // namespace

// Needs RTNL and a device in the NETREG_UNINITIALIZED state. Failures before the name node exists
// return directly, as there is nothing to undo. Later ones jump to the label for the newest
// finished step and fall through to the older ones: when no index can be reserved, the statistics
// are freed, ndo_uninit and priv_destructor run, and the name node goes last.
int register_netdevice(net_device* dev)
{
    struct net* net = dev_net(dev);
    WARN_ON(netdev_boot_pending);
    ASSERT_RTNL();
    BUG_ON(dev->reg_state != NETREG_UNINITIALIZED);
    BUG_ON(!net);

    int ret = ethtool_check_ops(dev->ethtool_ops);
    if (ret)
        return ret;
    ret = dev_get_valid_name(net, dev, dev->name);
    if (ret < 0)
        return ret;
    dev->name_node = netdev_name_node_head_alloc(dev);
    if (!dev->name_node)
        return -ENOMEM;

    if (dev->netdev_ops->ndo_init) {
        ret = dev->netdev_ops->ndo_init(dev);
        if (ret) {
            // Callers may test for a negative value only, so a positive failure becomes -EIO.
            // ndo_uninit is not called for a device whose ndo_init failed.
            if (ret > 0)
                ret = -EIO;
            goto err_free_name;
        }
    }
    // Tested after ndo_init, which may still have changed the feature sets.
    if (netdev_vlan_filter_buggy(dev)) {
        netdev_WARN(dev, "Buggy VLAN acceleration in driver!\n");
        ret = -EINVAL;
        goto err_uninit;
    }
    if (dev->netdev_ops->ndo_get_peer_dev && dev->pcpu_stat_type != NETDEV_PCPU_STAT_TSTATS) {
        ret = -EOPNOTSUPP;
        goto err_uninit;
    }
    ret = netdev_do_alloc_pcpu_stats(dev);
    if (ret)
        goto err_uninit;
    ret = dev_index_reserve(net, u32(dev->ifindex));
    if (ret < 0)
        goto err_free_pcpu;
    // Stores the index actually reserved, which is the one err_ifindex_release must give back.
    dev->ifindex = ret;

    netdev_fix_registered_features(dev);

    ret = notifier_to_errno(call_netdevice_notifiers(NETDEV_POST_INIT, dev));
    if (ret)
        goto err_ifindex_release;

    ret = netdev_register_kobject(dev);
    if (ret) {
        // Listeners have already seen NETDEV_POST_INIT, so they get NETDEV_PRE_UNINIT to let go of
        // what they set up. With this state the record cannot be registered again: the BUG_ON at
        // the top would fire.
        dev->reg_state = NETREG_UNREGISTERED;
        call_netdevice_notifiers(NETDEV_PRE_UNINIT, dev);
        goto err_ifindex_release;
    }

    // Set before list_netdevice, so that a lookup which finds the device sees it as registered,
    // with its link watch and scheduler ready.
    dev->reg_state = NETREG_REGISTERED;
    __netdev_update_features(dev);
    set_bit(LINK_STATE_PRESENT, &dev->state);
    linkwatch_init_dev(dev);
    dev_init_scheduler(dev);
    // The reference for being registered; unregister_netdevice_many_notify drops it at its end.
    dev_hold(dev);
    list_netdevice(dev);

    add_device_randomness(dev->dev_addr, dev->addr_len);
    if (dev->addr_assign_type == NET_ADDR_PERM)
        memcpy(dev->perm_addr, dev->dev_addr, dev->addr_len);

    ret = notifier_to_errno(call_netdevice_notifiers(NETDEV_REGISTER, dev));
    if (ret) {
        // Already visible: undone by a whole unregistration, and the record
        // stays the caller's to free.
        dev->needs_free_netdev = false;
        unregister_netdevice_queue(dev, nullptr);
        return ret;
    }
    if (!dev->rtnl_link_ops || dev->rtnl_link_state == 0)
        rtmsg_ifinfo(RTM_NEWLINK, dev, ~0u, GFP_KERNEL, 0, nullptr);
    return 0;

err_ifindex_release:
    dev_index_release(net, dev->ifindex);
err_free_pcpu:
    netdev_do_free_pcpu_stats(dev);
err_uninit:
    if (dev->netdev_ops->ndo_uninit)
        dev->netdev_ops->ndo_uninit(dev);
    if (dev->priv_destructor)
        dev->priv_destructor(dev);
err_free_name:
    netdev_name_node_free(dev->name_node);
    dev->name_node = nullptr;
    return ret;
}

int register_netdev(net_device* dev)
{
    // A fatal signal during the wait for RTNL ends the call with the device untouched.
    if (rtnl_lock_killable())
        return -EINTR;
    int err = register_netdevice(dev);
    rtnl_unlock();
    return err;
}

// With a head, the device is only queued and the caller must later pass the list to
// unregister_netdevice_many, still under RTNL. Moving instead of adding lets a device that is
// already queued be queued again. Without a head, the device is unregistered at once as a batch of
// one.
void unregister_netdevice_queue(net_device* dev, list_head* head)
{
    ASSERT_RTNL();
    if (head) {
        list_move_tail(&dev->unreg_list, head);
        return;
    }
    LIST_HEAD(single);
    list_add(&dev->unreg_list, &single);
    unregister_netdevice_many(&single);
}

void unregister_netdevice_many(list_head* head) { unregister_netdevice_many_notify(head, 0, nullptr); }

// Works in phases over the whole batch instead of device by device, so that its backlog flush and
// its two grace periods are paid once however many devices there are. Afterwards the devices wait
// on netdev_todo_list and head is empty.
void unregister_netdevice_many_notify(list_head* head, u32 portid, const nlmsghdr* nlh)
{
    WARN_ON(netdev_boot_pending);
    ASSERT_RTNL();
    if (list_empty(head))
        return;

    for (net_device* dev : netdev_entry_ptrs<&net_device::unreg_list>(head)) {
        // A device that was never registered has nothing to undo, so it leaves the batch before
        // the later phases, which expect a registered one.
        if (dev->reg_state == NETREG_UNINITIALIZED) {
            pr_debug("unregister_netdevice: device %s/%p never was registered\n", dev->name, dev);
            WARN_ON(true);
            list_del(&dev->unreg_list);
            continue;
        }
        dev->dismantle = true;
        BUG_ON(dev->reg_state != NETREG_REGISTERED);
    }

    // Linked through close_list, so dev_close_many gets a list of its own and the batch on
    // unreg_list stays whole for the next phases.
    LIST_HEAD(close_head);
    for (net_device* dev : netdev_entry_ptrs<&net_device::unreg_list>(head))
        list_add_tail(&dev->close_list, &close_head);
    dev_close_many(&close_head, true);

    for (net_device* dev : netdev_entry_ptrs<&net_device::unreg_list>(head)) {
        unlist_netdevice(dev);
        // Must precede flush_backlog, which discards only frames whose device is in this state.
        // The synchronize_net after it waits for readers that found the device before it was
        // unlisted.
        dev->reg_state = NETREG_UNREGISTERING;
    }
    flush_backlog(nullptr);
    synchronize_net();

    for (net_device* dev : netdev_entry_ptrs<&net_device::unreg_list>(head)) {
        dev_shutdown(dev);
        tcx_uninstall(dev, true);
        tcx_uninstall(dev, false);
        dev_xdp_uninstall(dev);
        bpf_dev_bound_netdev_unregister(dev);
        if (netdev_offload_xstats_enabled(dev, NETDEV_OFFLOAD_XSTATS_TYPE_L3))
            netdev_offload_xstats_disable(dev, NETDEV_OFFLOAD_XSTATS_TYPE_L3);
        call_netdevice_notifiers(NETDEV_UNREGISTER, dev);
        sk_buff* skb = nullptr;
        // Built while the device still has its name and addresses, but sent only after ndo_uninit.
        // If no message was built, skb stays null and nothing is sent.
        if (!dev->rtnl_link_ops || dev->rtnl_link_state == 0)
            skb = rtmsg_ifinfo_build_skb(RTM_DELLINK, dev, ~0u, 0, GFP_KERNEL, nullptr, 0, portid, nlh);
        dev_uc_flush(dev);
        dev_mc_flush(dev);
        netdev_name_node_alt_flush(dev);
        netdev_name_node_free(dev->name_node);
        dev->name_node = nullptr;
        call_netdevice_notifiers(NETDEV_PRE_UNINIT, dev);
        if (dev->netdev_ops->ndo_uninit)
            dev->netdev_ops->ndo_uninit(dev);
        if (skb)
            rtmsg_ifinfo_send(skb, dev, GFP_KERNEL, portid, nlh);
        WARN_ON(!list_empty(&dev->adj_upper) || !list_empty(&dev->adj_lower));
        netdev_unregister_kobject(dev);
    }
    // Readers that still hold pointers from the teardown above finish before the registration
    // reference is dropped.
    synchronize_net();

    for (net_device* dev : netdev_entry_ptrs<&net_device::unreg_list>(head)) {
        dev_put(dev);
        list_add_tail(&dev->todo_list, &netdev_todo_list);
        // Balanced in netdev_run_todo, which wakes waiters when the namespace's count reaches
        // zero.
        atomic_inc(&dev_net(dev)->dev_unreg_count);
    }
    // The entries were not unlinked one by one; emptying the head lets a caller's list on the
    // stack go out of scope.
    INIT_LIST_HEAD(head);
}

void unregister_netdev(net_device* dev)
{
    rtnl_lock();
    unregister_netdevice_queue(dev, nullptr);
    rtnl_unlock();
}

// ---- The todo run -------------------------------------------------------------------------

namespace {

net_device* netdev_wait_allrefs_any(list_head* list)
{
    for (net_device* dev : netdev_entry_ptrs<&net_device::todo_list>(list)) {
        if (netdev_refcnt_read(dev) == 1)
            return dev;
    }
    unsigned long rebroadcast_time = jiffies;
    unsigned long warning_time = jiffies;
    unsigned int wait = 0;
    for (;;) {
        if (time_after(jiffies, rebroadcast_time + 1 * HZ)) {
            rtnl_lock();
            for (net_device* dev : netdev_entry_ptrs<&net_device::todo_list>(list))
                call_netdevice_notifiers(NETDEV_UNREGISTER, dev);
            __rtnl_unlock();
            rcu_barrier();
            rtnl_lock();
            for (net_device* dev : netdev_entry_ptrs<&net_device::todo_list>(list)) {
                // A pending link event can hold a reference. One run of the queue serves the whole
                // list, hence the break.
                if (test_bit(LINK_STATE_LINKWATCH_PENDING, &dev->state)) {
                    linkwatch_run_queue();
                    break;
                }
            }
            __rtnl_unlock();
            rebroadcast_time = jiffies;
        }
        rcu_barrier();
        if (!wait) {
            wait = 1;
        } else {
            msleep(wait);
            // The first pass does not sleep; later ones sleep 1, 2, 4 and so on up to 128 ms, then
            // 250 ms, since 256 is over the limit.
            wait = wait * 2 > 250 ? 250 : wait * 2;
        }
        for (net_device* dev : netdev_entry_ptrs<&net_device::todo_list>(list)) {
            if (netdev_refcnt_read(dev) == 1)
                return dev;
        }
        if (time_after(jiffies, warning_time + netdev_unregister_timeout_secs * HZ)) {
            for (net_device* dev : netdev_entry_ptrs<&net_device::todo_list>(list))
                pr_emerg("unregister_netdevice: waiting for %s to become free. Usage count = %d\n", dev->name,
                         netdev_refcnt_read(dev));
            warning_time = jiffies;
        }
    }
}

}  // namespace

void netdev_run_todo()
{
    LIST_HEAD(list);
    // The list is taken while RTNL is still held, so these devices belong to this task alone, and
    // devices unregistered after the unlock start a fresh list.
    list_replace_init(&netdev_todo_list, &list);
    __rtnl_unlock();
    // Lets RCU callbacks already queued finish, as they may still use the devices. An empty list
    // skips this wait.
    if (!list_empty(&list))
        rcu_barrier();

    for (net_device* dev : netdev_entry_ptrs<&net_device::todo_list>(&list)) {
        if (dev->reg_state != NETREG_UNREGISTERING) {
            netdev_WARN(dev, "run_todo but not unregistering\n");
            list_del(&dev->todo_list);
            continue;
        }
        dev->reg_state = NETREG_UNREGISTERED;
        linkwatch_forget_dev(dev);
    }

    while (!list_empty(&list)) {
        net_device* dev = netdev_wait_allrefs_any(&list);
        list_del(&dev->todo_list);
        // From here no other user may remain, so a stray reference or a leftover packet handler
        // stops the kernel before memory is freed under it.
        BUG_ON(netdev_refcnt_read(dev) != 1);
        BUG_ON(!list_empty(&dev->ptype_all));
        BUG_ON(!list_empty(&dev->ptype_specific));
        WARN_ON(dev->ip_ptr);
        WARN_ON(dev->ip6_ptr);
        netdev_do_free_pcpu_stats(dev);
        if (dev->priv_destructor)
            dev->priv_destructor(dev);
        struct net* net = dev_net(dev);
        if (dev->needs_free_netdev)
            free_netdev(dev);
        // Comes after the destructor, so a waiter woken here does not find this device still being
        // torn down.
        if (atomic_dec_and_test(&net->dev_unreg_count))
            wake_up(&netdev_unregistering_wait);
        // The last use of dev: the record may be freed by this call.
        put_device(&dev->dev);
    }
}

// ---- Namespace moves ----------------------------------------------------------------------

int __dev_change_net_namespace(net_device* dev, struct net* net, const char* pat, int new_ifindex)
{
    // All that can refuse the move, from the checks to the reservation of an index, comes before
    // the device is closed. After that point there is no way back, and failures only warn.
    ASSERT_RTNL();
    struct net* net_old = dev_net(dev);
    if (dev->features & NETIF_F_NETNS_LOCAL)
        return -EINVAL;
    if (dev->reg_state != NETREG_REGISTERED)
        return -EINVAL;
    if (net_eq(net_old, net))
        return 0;

    char new_name[IFNAMSIZ] = {};
    int err;
    // new_name stays empty when the current name is free in the target, which later means the name
    // is kept. A clash without a pattern refuses the move.
    if (netdev_name_in_use(net, dev->name)) {
        if (!pat)
            return -EEXIST;
        err = dev_prep_valid_name(net, dev, pat, new_name);
        if (err < 0)
            return err;
    }
    netdev_name_node* alt;
    // Alternative names have no fallback pattern, so one clash refuses the move.
    // default_device_exit_net deletes clashing ones beforehand.
    list_for_each_entry(alt, &dev->name_node->list, list) {
        if (netdev_name_in_use(net, alt->name))
            return -EEXIST;
    }

    if (new_ifindex < 0)
        return -EINVAL;
    if (new_ifindex) {
        // A null entry reserves the number without making a device visible under it.
        err = xa_insert(&net->dev_by_index, unsigned(new_ifindex), nullptr, GFP_KERNEL);
        if (err < 0)
            return err;
    } else {
        // Tries to keep the current number; if it is taken, 0 asks for another free one.
        err = dev_index_reserve(net, u32(dev->ifindex));
        if (err == -EBUSY)
            err = dev_index_reserve(net, 0);
        if (err < 0)
            return err;
        new_ifindex = err;
    }

    if (dev->flags & IFF_UP)
        dev_close(dev);
    // Same order as in unregistration: out of the lookups, wait for readers, stop the scheduler,
    // then tell the listeners, to whom the device is gone.
    unlist_netdevice(dev);
    synchronize_net();
    dev_shutdown(dev);
    call_netdevice_notifiers(NETDEV_UNREGISTER, dev);
    rcu_barrier();
    // Listeners of the old namespace learn the id they know the new one by.
    int new_nsid = peernet2id_alloc(dev_net(dev), net, GFP_KERNEL);
    rtmsg_ifinfo_newnet(RTM_DELLINK, dev, ~0u, GFP_KERNEL, &new_nsid, new_ifindex);
    dev_uc_flush(dev);
    dev_mc_flush(dev);
    // Users waiting for the device to go away see it leave the old
    // namespace.
    kobject_uevent(&dev->dev.kobj, KOBJ_REMOVE);
    netdev_adjacent_del_links(dev);
    move_netdevice_notifiers_dev_net(dev, net);
    // Changed only after the delete message and the remove event, so that both still go out for
    // the old namespace and the old index.
    dev_net_set(dev, net);
    dev->ifindex = new_ifindex;
    if (new_name[0])
        strscpy(dev->name, new_name, IFNAMSIZ);
    // The directory moves to the new namespace's tag (and name) quietly; the
    // new namespace then hears of the device being added.
    kobject_set_uevent_suppress(&dev->dev.kobj, true);
    WARN_ON(device_rename(&dev->dev, dev->name));
    kobject_set_uevent_suppress(&dev->dev.kobj, false);
    kobject_uevent(&dev->dev.kobj, KOBJ_ADD);
    netdev_adjacent_add_links(dev);
    WARN_ON(netdev_change_owner(dev, net_old, net));
    list_netdevice(dev);
    call_netdevice_notifiers(NETDEV_REGISTER, dev);
    rtmsg_ifinfo(RTM_NEWLINK, dev, ~0u, GFP_KERNEL, 0, nullptr);
    synchronize_net();
    return 0;
}

namespace {

void default_device_exit_net(struct net* net)
{
    ASSERT_RTNL();
    for_each_netdev(net, dev) {
        // Devices skipped here or by the next test stay in the dying namespace, and
        // default_device_exit_batch deletes them.
        if (dev->features & NETIF_F_NETNS_LOCAL)
            continue;
        if (dev->rtnl_link_ops && !rtnl_link_refund_allowed(dev))
            continue;
        char fb_name[IFNAMSIZ];
        // Used only if the device's own name is taken. Index 5 gives "dev5"; if that is taken too,
        // the doubled percent sign leaves the literal template "dev%d", from which a free number
        // is chosen.
        snprintf(fb_name, IFNAMSIZ, "dev%d", dev->ifindex);
        if (netdev_name_in_use(&init_net, fb_name))
            snprintf(fb_name, IFNAMSIZ, "dev%%d");
        netdev_name_node *alt, *tmp;
        list_for_each_entry_safe(alt, tmp, &dev->name_node->list, list) {
            if (netdev_name_in_use(&init_net, alt->name)) {
                // A clashing alternative name would make the move fail, so it is dropped. It
                // leaves the lookups first, and its memory is freed only after readers have
                // finished.
                netdev_name_node_del(alt);
                synchronize_rcu();
                list_del(&alt->list);
                kfree(alt->name);
                kfree(alt);
            }
        }
        int err = __dev_change_net_namespace(dev, &init_net, fb_name, 0);
        if (err) {
            // A device that cannot go back stays in the dying namespace and
            // is unregistered with the rest below.
            pr_emerg("%s: failed to move %s to init_net: %d\n", "default_device_exit_net", dev->name, err);
        }
        cond_resched();
    }
}

}  // namespace

void default_device_exit_batch(list_head* net_list)
{
    // One hold of RTNL covers both passes: first devices move home from all the dying namespaces,
    // then whatever remained is collected and unregistered as a single batch.
    rtnl_lock();
    for (struct net* net : netdev_entry_ptrs<&net::exit_list>(net_list))
        default_device_exit_net(net);
    LIST_HEAD(dev_kill_list);
    for (struct net* net : netdev_entry_ptrs<&net::exit_list>(net_list)) {
        for_each_netdev(net, dev) {
            // A device of a kind goes the way its kind deletes devices.
            if (dev->rtnl_link_ops && dev->rtnl_link_ops->delete_link_dev)
                dev->rtnl_link_ops->delete_link_dev(dev, &dev_kill_list);
            else
                unregister_netdevice_queue(dev, &dev_kill_list);
        }
    }
    unregister_netdevice_many(&dev_kill_list);
    rtnl_unlock();
}

pernet_operations default_device_ops = {
    .list = {nullptr, nullptr},
    .exit_batch = default_device_exit_batch,
    .size = 0,
};

EXPORT_SYMBOL(register_netdevice);
EXPORT_SYMBOL(register_netdev);
EXPORT_SYMBOL(unregister_netdev);

}  // namespace orvek
