// /proc/net/igmp6 and /proc/net/mcfilter6, the per-namespace MLD sockets
// and MLD's start-up.
//
// Both files walk the namespace's devices and their groups under RCU.
#include <orvek/errno.h>
#include <orvek/inet_sock.h>
#include <orvek/ipv6_sock.h>
#include <orvek/jiffies.h>
#include <orvek/mld.h>
#include <orvek/net.h>
#include <orvek/notifier.h>
#include <orvek/printk.h>
#include <orvek/proc_fs.h>
#include <orvek/seq_file.h>
#include <orvek/sock.h>

#include "mcast_internal.h"

namespace orvek {

namespace {

// ---- /proc/net/igmp6 ----

struct igmp6_iter_state {
    struct net* net;  // first, as the network /proc files keep it
    // The walk's cursor, set together with the group returned. It is held without a reference, so
    // it may be used only between start and stop, inside the RCU read section.
    net_device* dev;
    inet6_dev* idev;
};

igmp6_iter_state* igmp6_state(seq_file* seq) { return static_cast<igmp6_iter_state*>(seq->private_); }

// The first group of the first device from pos on that has one.
ipv6_mc_group* igmp6_first_from(igmp6_iter_state* state, list_head* pos)
{
    // The device list is circular, so reaching its head again means the walk is over. An empty
    // namespace hands in the head itself and falls straight through to the null return.
    list_head* head = &state->net->dev_base_head;
    for (; pos != head; pos = rcu_dereference(pos->next)) {
        net_device* dev = owner_of<&net_device::dev_list>(pos);
        inet6_dev* idev = __in6_dev_get(dev);
        // A device without IPv6 state has no group list and is passed over.
        if (!idev)
            continue;
        ipv6_mc_group* mc = rcu_dereference(idev->mc_list);
        if (mc) {
            state->dev = dev;
            state->idev = idev;
            return mc;
        }
    }
    state->dev = nullptr;
    state->idev = nullptr;
    return nullptr;
}

// Uses up the current device's groups, then resumes at the device after state->dev. The group must
// be non-null, because state->dev is cleared once the walk has ended.
ipv6_mc_group* igmp6_get_next(igmp6_iter_state* state, ipv6_mc_group* mc)
{
    mc = rcu_dereference(mc->next);
    if (mc)
        return mc;
    return igmp6_first_from(state, rcu_dereference(state->dev->dev_list.next));
}

// Each start walks again from the first device and skips *pos groups, as no pointer may outlive
// the RCU section. A position is therefore only a count: groups added or removed between two reads
// can make later lines repeat or go missing.
void* igmp6_seq_start(seq_file* seq, loff_t* pos)
{
    rcu_read_lock();
    igmp6_iter_state* state = igmp6_state(seq);
    ipv6_mc_group* mc = igmp6_first_from(state, rcu_dereference(state->net->dev_base_head.next));
    for (loff_t n = *pos; mc && n > 0; n--)
        mc = igmp6_get_next(state, mc);
    return mc;
}

void* igmp6_seq_next(seq_file* seq, void* v, loff_t* pos)
{
    // The position moves on even when no group follows. With two groups it ends at 2, and a start
    // from 2 steps past both and returns null as well.
    ++*pos;
    return igmp6_get_next(igmp6_state(seq), static_cast<ipv6_mc_group*>(v));
}

// Pairs with the lock taken in start, which is held even when start found nothing to return.
void igmp6_seq_stop(seq_file*, void*) { rcu_read_unlock(); }

int igmp6_seq_show(seq_file* seq, void* v)
{
    auto* mc = static_cast<ipv6_mc_group*>(v);
    igmp6_iter_state* state = igmp6_state(seq);
    long left = 0;
    if (mc->flags & MAF_TIMER_RUNNING) {
        // The signed difference stays right when jiffies wraps. A timer 5 ticks past its expiry
        // gives -5 and is shown as 0 rather than as a huge unsigned number.
        long d = static_cast<long>(mc->report_work.timer.expires - jiffies);
        left = d > 0 ? long(jiffies_to_clock_t(static_cast<unsigned long>(d))) : 0;
    }
    seq_printf(seq, "%-4d %-15s %pi6 %5d %08X %ld\n", state->dev->ifindex, state->dev->name, &mc->addr, mc->users,
               mc->flags, left);
    return 0;
}

const seq_operations igmp6_seq_ops = {
    .start = igmp6_seq_start,
    .stop = igmp6_seq_stop,
    .next = igmp6_seq_next,
    .show = igmp6_seq_show,
};

// ---- /proc/net/mcfilter6 ----

struct mcf_iter_state {
    struct net* net;  // first, as the network /proc files keep it
    net_device* dev;
    inet6_dev* idev;
    // The group that owns the current source. mcf_get_next needs it to go on to the next group,
    // and show prints its address.
    ipv6_mc_group* mc;
};

mcf_iter_state* mcf_state(seq_file* seq) { return static_cast<mcf_iter_state*>(seq->private_); }

// The first source of the first group from mc on (of this device, then of
// the following devices) that has one.
ipv6_mc_source* mcf_first_from(mcf_iter_state* state, ipv6_mc_group* mc, list_head* pos)
{
    list_head* head = &state->net->dev_base_head;
    // Each round finishes the groups left in mc, then loads the list of the device at pos. A null
    // mc skips straight to the devices. A caller that passes a group must already have its device
    // in state->dev, since only the device step sets that.
    for (;;) {
        for (; mc; mc = rcu_dereference(mc->next)) {
            ipv6_mc_source* psf = rcu_dereference(mc->sources);
            if (psf) {
                state->mc = mc;
                return psf;
            }
        }
        if (pos == head)
            break;
        net_device* dev = owner_of<&net_device::dev_list>(pos);
        // pos advances before the IPv6 check, so the continue below cannot revisit the same
        // device. mc is null at that point, because the inner loop ran to its end.
        pos = rcu_dereference(pos->next);
        inet6_dev* idev = __in6_dev_get(dev);
        if (!idev)
            continue;
        state->dev = dev;
        state->idev = idev;
        mc = rcu_dereference(idev->mc_list);
    }
    state->dev = nullptr;
    state->idev = nullptr;
    state->mc = nullptr;
    return nullptr;
}

ipv6_mc_source* mcf_get_next(mcf_iter_state* state, ipv6_mc_source* psf)
{
    psf = rcu_dereference(psf->next);
    if (psf)
        return psf;
    // pos must be the device after the current one; the rest of this device's groups are covered
    // by the mc argument.
    return mcf_first_from(state, rcu_dereference(state->mc->next), rcu_dereference(state->dev->dev_list.next));
}

void* mcf_seq_start(seq_file* seq, loff_t* pos)
{
    rcu_read_lock();
    mcf_iter_state* state = mcf_state(seq);
    if (!*pos)
        return SEQ_START_TOKEN;
    ipv6_mc_source* psf = mcf_first_from(state, nullptr, rcu_dereference(state->net->dev_base_head.next));
    // Position 0 is the header line, so sources count from 1. For *pos = 3, n starts at 2 and two
    // steps lead from the first source to the third.
    for (loff_t n = *pos - 1; psf && n > 0; n--)
        psf = mcf_get_next(state, psf);
    return psf;
}

void* mcf_seq_next(seq_file* seq, void* v, loff_t* pos)
{
    mcf_iter_state* state = mcf_state(seq);
    ++*pos;
    // The header token is no source and has no next pointer, so the walk proper begins here, at
    // the same source that start finds for position 1.
    if (v == SEQ_START_TOKEN)
        return mcf_first_from(state, nullptr, rcu_dereference(state->net->dev_base_head.next));
    return mcf_get_next(state, static_cast<ipv6_mc_source*>(v));
}

void mcf_seq_stop(seq_file*, void*) { rcu_read_unlock(); }

int mcf_seq_show(seq_file* seq, void* v)
{
    if (v == SEQ_START_TOKEN) {
        seq_puts(seq, "Idx Device                Multicast Address                   Source Address    INC    EXC\n");
        return 0;
    }
    auto* psf = static_cast<ipv6_mc_source*>(v);
    mcf_iter_state* state = mcf_state(seq);
    // %6.6s pads or cuts the device name to six characters, so names that differ only later look
    // alike here; the index tells them apart.
    seq_printf(seq, "%3d %6.6s %pi6 %pi6 %6lu %6lu\n", state->dev->ifindex, state->dev->name, &state->mc->addr,
               &psf->addr, static_cast<unsigned long>(psf->count[MCAST_INCLUDE]), static_cast<unsigned long>(psf->count[MCAST_EXCLUDE]));
    return 0;
}

const seq_operations mcf_seq_ops = {
    .start = mcf_seq_start,
    .stop = mcf_seq_stop,
    .next = mcf_seq_next,
    .show = mcf_seq_show,
};

// ---- Per namespace ----

void mld_ctl_sock_release(struct sock* sk)
{
    // Releasing the socket also gives up its sk, so callers clear their pointer afterwards. A null
    // sk is accepted.
    if (sk)
        sock_release(sk->sk_socket);
}

int igmp6_net_init(struct net* net)
{
    int err = inet_ctl_sock_create(&net->ipv6.igmp_sk, AF_INET6, SOCK_RAW, IPPROTO_ICMPV6, net);
    if (err < 0) {
        pr_err("Failed to initialize the IGMP6 control socket (err %d)\n", err);
        return err;
    }
    inet6_sk(net->ipv6.igmp_sk)->uc_hops = 1;
    // GFP_KERNEL allocations may sleep, so code allocating with this socket's setting must run
    // where sleeping is allowed.
    net->ipv6.igmp_sk->sk_allocation = GFP_KERNEL;
    err = inet_ctl_sock_create(&net->ipv6.mc_autojoin_sk, AF_INET6, SOCK_RAW, IPPROTO_ICMPV6, net);
    if (err < 0) {
        pr_err("Failed to initialize the IGMP6 autojoin socket (err %d)\n", err);
        mld_ctl_sock_release(net->ipv6.igmp_sk);
        net->ipv6.igmp_sk = nullptr;
        return err;
    }
    // The last argument but one is the size of the iterator state that each open file gets through
    // seq->private_.
    if (!proc_create_net_data("igmp6", 0444, net->proc_net, &igmp6_seq_ops, sizeof(igmp6_iter_state), nullptr))
        goto out_sockets;
    if (!proc_create_net_data("mcfilter6", 0444, net->proc_net, &mcf_seq_ops, sizeof(mcf_iter_state), nullptr)) {
        remove_proc_entry("igmp6", net->proc_net);
        goto out_sockets;
    }
    return 0;

// Reached only with both sockets created and neither /proc file left. proc_create_net_data reports
// failure just as null, hence the fixed error code.
out_sockets:
    mld_ctl_sock_release(net->ipv6.mc_autojoin_sk);
    net->ipv6.mc_autojoin_sk = nullptr;
    mld_ctl_sock_release(net->ipv6.igmp_sk);
    net->ipv6.igmp_sk = nullptr;
    return -ENOMEM;
}

void igmp6_net_exit(struct net* net)
{
    mld_ctl_sock_release(net->ipv6.igmp_sk);
    net->ipv6.igmp_sk = nullptr;
    mld_ctl_sock_release(net->ipv6.mc_autojoin_sk);
    net->ipv6.mc_autojoin_sk = nullptr;
    remove_proc_entry("mcfilter6", net->proc_net);
    remove_proc_entry("igmp6", net->proc_net);
}

pernet_operations igmp6_net_ops = {
    .init = igmp6_net_init,
    .exit = igmp6_net_exit,
};

notifier_block igmp6_netdev_notifier = {
    .notifier_call = ipv6_mc_netdev_event,
};

}  // namespace

int igmp6_init()
{
    // Runs igmp6_net_init for the namespaces that already exist, so a failure below has to
    // unregister in order to release their sockets and /proc files.
    int err = register_pernet_subsys(&igmp6_net_ops);
    if (err)
        return err;
    // WQ_MEM_RECLAIM keeps a rescuer thread so that work still advances when memory is short.
    mld_wq = alloc_workqueue("mld", WQ_MEM_RECLAIM, 1);
    if (!mld_wq) {
        unregister_pernet_subsys(&igmp6_net_ops);
        return -ENOMEM;
    }
    return 0;
}

void igmp6_cleanup()
{
    unregister_pernet_subsys(&igmp6_net_ops);
    destroy_workqueue(mld_wq);
    mld_wq = nullptr;
}

// Registration replays events for devices already present, so ipv6_mc_netdev_event can run before
// this returns. The sockets and mld_wq exist by then only if igmp6_init has succeeded first.
int igmp6_late_init() { return register_netdevice_notifier(&igmp6_netdev_notifier); }

void igmp6_late_cleanup() { unregister_netdevice_notifier(&igmp6_netdev_notifier); }

}  // namespace orvek
