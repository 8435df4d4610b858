// /proc/net/igmp and /proc/net/mcfilter, the per-namespace auto-join
// socket, and IGMP's start-up.
//
// Both files walk the namespace's devices and their groups under RCU;
// /proc/net/mcfilter also holds the lock of the group whose sources it
// stands on, from the first of them to the step past the last.
#include <orvek/errno.h>
#include <orvek/igmp.h>
#include <orvek/inet_sock.h>
#include <orvek/inetdevice.h>
#include <orvek/jiffies.h>
#include <orvek/net.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/notifier.h>
#include <orvek/printk.h>
#include <orvek/proc_fs.h>
#include <orvek/seq_file.h>
#include <orvek/sock.h>

#include "igmp_internal.h"

namespace orvek {

namespace {

// ---- /proc/net/igmp ----

struct igmp_mc_iter_state {
    struct net* net;  // first, as the network /proc files keep it
    net_device* dev;
    in_device* in_dev;
};
static_assert(sizeof(igmp_mc_iter_state) == 3 * sizeof(void*));

igmp_mc_iter_state* igmp_mc_seq_private(seq_file* seq) { return static_cast<igmp_mc_iter_state*>(seq->private_); }

// The first group of the first device from dev on (included) that has one.
ip_mc_list* igmp_mc_first_from(igmp_mc_iter_state* state, net_device* dev)
{
    // A null dev starts at the head of the device list. state is left naming the device of the
    // group returned, which show relies on, or null at the end.
    list_head* head = &state->net->dev_base_head;
    list_head* pos = dev ? &dev->dev_list : rcu_dereference(head->next);
    for (; pos != head; pos = rcu_dereference(pos->next)) {
        net_device* d = owner_of<&net_device::dev_list>(pos);
        in_device* in_dev = __in_dev_get_rcu(d);
        if (!in_dev)
            continue;
        ip_mc_list* im = rcu_dereference(in_dev->mc_list);
        if (im) {
            state->dev = d;
            state->in_dev = in_dev;
            return im;
        }
    }
    state->dev = nullptr;
    state->in_dev = nullptr;
    return nullptr;
}

// Finishes the current device's groups before going to later devices. The test for the list head
// comes before owner_of, because the head is not part of a net_device.
ip_mc_list* igmp_mc_get_next(igmp_mc_iter_state* state, ip_mc_list* im)
{
    im = rcu_dereference(im->next);
    if (im)
        return im;
    list_head* next = rcu_dereference(state->dev->dev_list.next);
    if (next == &state->net->dev_base_head) {
        state->dev = nullptr;
        state->in_dev = nullptr;
        return nullptr;
    }
    return igmp_mc_first_from(state, owner_of<&net_device::dev_list>(next));
}

// Takes the RCU read lock that igmp_mc_seq_stop drops, whatever is returned. Position 0 is the
// heading and position p the p-th group: for 3, the first group is found and two steps follow.
// Each start counts again from the beginning, so groups that come or go between reads shift the
// positions.
void* igmp_mc_seq_start(seq_file* seq, loff_t* pos)
{
    rcu_read_lock();
    igmp_mc_iter_state* state = igmp_mc_seq_private(seq);
    if (!*pos)
        return SEQ_START_TOKEN;
    ip_mc_list* im = igmp_mc_first_from(state, nullptr);
    for (loff_t n = *pos - 1; im && n; n--)
        im = igmp_mc_get_next(state, im);
    return im;
}

void* igmp_mc_seq_next(seq_file* seq, void* v, loff_t* pos)
{
    igmp_mc_iter_state* state = igmp_mc_seq_private(seq);
    // The position moves even when the walk ends, so a later start counts past the last group and
    // returns null.
    ++*pos;
    if (v == SEQ_START_TOKEN)
        return igmp_mc_first_from(state, nullptr);
    return igmp_mc_get_next(state, static_cast<ip_mc_list*>(v));
}

// Clears the device pointers before leaving the read section that keeps them valid.
void igmp_mc_seq_stop(seq_file* seq, void*)
{
    igmp_mc_iter_state* state = igmp_mc_seq_private(seq);
    state->in_dev = nullptr;
    state->dev = nullptr;
    rcu_read_unlock();
}

int igmp_mc_seq_show(seq_file* seq, void* v)
{
    if (v == SEQ_START_TOKEN) {
        seq_puts(seq, "Idx\tDevice    : Count Querier\tGroup    Users Timer\tReporter\n");
        return 0;
    }
    auto* im = static_cast<ip_mc_list*>(v);
    igmp_mc_iter_state* state = igmp_mc_seq_private(seq);
    // The device's line is printed once, ahead of the group at the head of its list; the groups
    // after it get only their own line.
    if (rcu_dereference(state->in_dev->mc_list) == im) {
        const char* querier = igmp_v1_seen(state->in_dev) ? "V1" : igmp_v2_seen(state->in_dev) ? "V2" : "V3";
        seq_printf(seq, "%d\t%-10s: %5d %7s\n", state->dev->ifindex, state->dev->name, state->in_dev->mc_count,
                   querier);
    }
    // The difference is unsigned and is read as signed to spot a time already past: expires 1000
    // at jiffies 1010 gives -10, which prints as 0. Read this way it also holds when jiffies
    // wraps.
    unsigned long delta = im->report_timer.expires - jiffies;
    bool running = timer_pending(&im->report_timer) && long(delta) > 0;
    seq_printf(seq, "\t\t\t\t%08X %5d %d:%08lX\t\t%d\n", be32_to_cpu(im->group), im->users, im->timer_running,
               running ? jiffies_to_clock_t(delta) : 0ul, im->reporter);
    return 0;
}

const seq_operations igmp_mc_seq_ops = {
    .start = igmp_mc_seq_start,
    .stop = igmp_mc_seq_stop,
    .next = igmp_mc_seq_next,
    .show = igmp_mc_seq_show,
};

// ---- /proc/net/mcfilter ----

struct igmp_mcf_iter_state {
    // First here too, as in igmp_mc_iter_state.
    struct net* net;
    net_device* dev;
    in_device* idev;
    ip_mc_list* im;  // its lock held while the walk stands on its sources
};
static_assert(sizeof(igmp_mcf_iter_state) == 4 * sizeof(void*));

igmp_mcf_iter_state* igmp_mcf_seq_private(seq_file* seq) { return static_cast<igmp_mcf_iter_state*>(seq->private_); }

// From the group im of the current device on (im locked by the caller or
// null), the first source entry; moves on through groups and devices.
ip_sf_entry* igmp_mcf_scan(igmp_mcf_iter_state* state, list_head* pos, ip_mc_list* im)
{
    // Two cursors drive the walk: im is the next group of the current device, pos the next device
    // to visit. Each group is locked here, so the caller must come without a group lock; a hit
    // returns with that group's lock held and state->im naming it.
    list_head* head = &state->net->dev_base_head;
    for (;;) {
        while (im) {
            spin_lock_bh(&im->lock);
            if (im->sources) {
                state->im = im;
                return im->sources;
            }
            // A group without sources is unlocked at once, so at most one group lock is held at a
            // time.
            spin_unlock_bh(&im->lock);
            im = rcu_dereference(im->next);
        }
        // Tested only after the groups have run out, so those of the last device are still visited
        // when pos is already at the head.
        if (pos == head)
            break;
        net_device* d = owner_of<&net_device::dev_list>(pos);
        // Moved on before the device is looked at, so that skipping one without an IPv4 record
        // still makes progress.
        pos = rcu_dereference(pos->next);
        in_device* idev = __in_dev_get_rcu(d);
        if (!idev)
            continue;
        state->dev = d;
        state->idev = idev;
        im = rcu_dereference(idev->mc_list);
    }
    state->dev = nullptr;
    state->idev = nullptr;
    state->im = nullptr;
    return nullptr;
}

ip_sf_entry* igmp_mcf_get_first(igmp_mcf_iter_state* state)
{
    // Starts with no group in hand, so the scan goes straight to the first device.
    state->im = nullptr;
    return igmp_mcf_scan(state, rcu_dereference(state->net->dev_base_head.next), nullptr);
}

ip_sf_entry* igmp_mcf_get_next(igmp_mcf_iter_state* state, ip_sf_entry* psf)
{
    // psf->next can be read because the lock taken when the scan found this group is still held.
    if (psf->next)
        return psf->next;
    // The lock is dropped before the scan takes the next one. im stays readable for its next
    // pointer under RCU, and state->dev still names its device.
    ip_mc_list* im = state->im;
    spin_unlock_bh(&im->lock);
    state->im = nullptr;
    return igmp_mcf_scan(state, rcu_dereference(state->dev->dev_list.next), rcu_dereference(im->next));
}

void* igmp_mcf_seq_start(seq_file* seq, loff_t* pos)
{
    rcu_read_lock();
    igmp_mcf_iter_state* state = igmp_mcf_seq_private(seq);
    // Cleared before the heading is returned, since igmp_mcf_seq_stop unlocks whatever group is
    // named here.
    state->im = nullptr;
    if (!*pos)
        return SEQ_START_TOKEN;
    // Position p is the p-th source over all groups and devices, counted afresh on each start. The
    // step to a next group swaps the locks, so the walk ends holding only the lock of the group it
    // stops on.
    ip_sf_entry* psf = igmp_mcf_get_first(state);
    for (loff_t n = *pos - 1; psf && n; n--)
        psf = igmp_mcf_get_next(state, psf);
    return psf;
}

void* igmp_mcf_seq_next(seq_file* seq, void* v, loff_t* pos)
{
    igmp_mcf_iter_state* state = igmp_mcf_seq_private(seq);
    ++*pos;
    if (v == SEQ_START_TOKEN)
        return igmp_mcf_get_first(state);
    return igmp_mcf_get_next(state, static_cast<ip_sf_entry*>(v));
}

// The walk may stop in the middle of a group, when the reader's buffer is full for example;
// state->im then names the lock to drop. After a walk to the end it is null and only the RCU
// section is left.
void igmp_mcf_seq_stop(seq_file* seq, void*)
{
    igmp_mcf_iter_state* state = igmp_mcf_seq_private(seq);
    if (state->im) {
        spin_unlock_bh(&state->im->lock);
        state->im = nullptr;
    }
    state->idev = nullptr;
    state->dev = nullptr;
    rcu_read_unlock();
}

int igmp_mcf_seq_show(seq_file* seq, void* v)
{
    if (v == SEQ_START_TOKEN) {
        seq_puts(seq, "Idx Device        MCA        SRC    INC    EXC\n");
        return 0;
    }
    auto* psf = static_cast<ip_sf_entry*>(v);
    igmp_mcf_iter_state* state = igmp_mcf_seq_private(seq);
    // Device and group come from state, as a source entry has no link back to them. The counters
    // cannot change while they are printed, because the group lock is held.
    seq_printf(seq, "%3d %6.6s 0x%08x 0x%08x %6lu %6lu\n", state->dev->ifindex, state->dev->name,
               be32_to_cpu(state->im->group), be32_to_cpu(psf->addr), psf->count[MCAST_INCLUDE],
               psf->count[MCAST_EXCLUDE]);
    return 0;
}

const seq_operations igmp_mcf_seq_ops = {
    .start = igmp_mcf_seq_start,
    .stop = igmp_mcf_seq_stop,
    .next = igmp_mcf_seq_next,
    .show = igmp_mcf_seq_show,
};

// ---- Per namespace and start-up ----

int igmp_net_init(struct net* net)
{
    // Each later failure takes away what was made before it, so a namespace that fails here is
    // left without IGMP files.
    if (!proc_create_net_data("igmp", 0444, net->proc_net, &igmp_mc_seq_ops, sizeof(igmp_mc_iter_state), nullptr))
        return -ENOMEM;
    if (!proc_create_net_data("mcfilter", 0444, net->proc_net, &igmp_mcf_seq_ops, sizeof(igmp_mcf_iter_state),
                              nullptr)) {
        remove_proc_entry("igmp", net->proc_net);
        return -ENOMEM;
    }
    int err = inet_ctl_sock_create(&net->ipv4.mc_autojoin_sock, AF_INET, SOCK_DGRAM, 0, net);
    // The socket's own error goes only to the log; the caller gets -ENOMEM for any failure here.
    if (err < 0) {
        pr_err("Failed to initialize the IGMP autojoin socket (err %d)\n", err);
        remove_proc_entry("mcfilter", net->proc_net);
        remove_proc_entry("igmp", net->proc_net);
        return -ENOMEM;
    }
    return 0;
}

// The files go first, then the socket, which is released through its sk_socket; clearing the
// pointer keeps a second call from releasing it again.
void igmp_net_exit(struct net* net)
{
    remove_proc_entry("mcfilter", net->proc_net);
    remove_proc_entry("igmp", net->proc_net);
    if (net->ipv4.mc_autojoin_sock) {
        sock_release(net->ipv4.mc_autojoin_sock->sk_socket);
        net->ipv4.mc_autojoin_sock = nullptr;
    }
}

pernet_operations igmp_net_ops = {
    .list = {},
    .init = igmp_net_init,
    .exit = igmp_net_exit,
    .size = 0,
};

notifier_block igmp_notifier = {
    .notifier_call = igmp_netdev_event,
};

}  // namespace

// The namespace part is registered first and taken back if the notifier cannot be registered, so a
// failure leaves neither in place.
int igmp_mc_init()
{
    int err = register_pernet_subsys(&igmp_net_ops);
    if (err)
        return err;
    err = register_netdevice_notifier(&igmp_notifier);
    if (err)
        unregister_pernet_subsys(&igmp_net_ops);
    return err;
}

}  // namespace orvek
