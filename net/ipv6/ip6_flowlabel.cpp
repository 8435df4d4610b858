// The flow label manager: one system-wide table of labels (each tagged
// with its namespace) handed out through IPV6_FLOWLABEL_MGR, the sockets'
// links to them, their lifetimes and garbage collection, and
// /proc/net/ip6_flowlabel.
//
// Locking: the table and the labels' lifetime fields change under
// flowlabel_table_lock, every socket's link list under
// flowlabel_socklist_lock (both with bottom halves disabled); readers walk
// both under RCU. User counts are atomic and a lookup takes a reference
// only from a non-zero count, so a label that reached 0 users is never
// revived by a lookup; it stays findable for renewal by its owner until
// its expiry, when the collector frees it after a grace period.
#include <orvek/capability.h>
#include <orvek/cred.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/fs.h>
#include <orvek/init.h>
#include <orvek/ipv6.h>
#include <orvek/ipv6_sock.h>
#include <orvek/jiffies.h>
#include <orvek/net.h>
#include <orvek/net_namespace.h>
#include <orvek/pid.h>
#include <orvek/printk.h>
#include <orvek/proc_fs.h>
#include <orvek/random.h>
#include <orvek/ratelimit.h>
#include <orvek/rcupdate.h>
#include <orvek/sched.h>
#include <orvek/seq_file.h>
#include <orvek/slab.h>
#include <orvek/sock.h>
#include <orvek/timer.h>
#include <orvek/transp_v6.h>
#include <orvek/uidgid.h>

namespace orvek {

// Sockets ask for flow labels, share them and give them back through the calls here, and a timer
// frees labels nobody uses. A request enters at ipv6_flowlabel_opt, which copies it in and passes
// it to the put, renew or get handler. Get first builds a private candidate with fl_create, then
// either joins an existing label or enters the candidate with fl_intern, and finally fl_link hangs
// the result on the socket. Each link owns one user reference, which fl_release gives back; the
// last release arms the collector. The static key declared here counts labels that restrict
// sharing or carry options, candidates included, so fl_create and fl_free must apply the same
// test.
static_key ipv6_flowlabel_exclusive = {};

namespace {

// Must stay a power of two, because fl_hash masks with the size minus one.
constexpr unsigned FL_HASH_SIZE = 256;
constexpr int FL_MAX_SIZE = 4096;
constexpr int FL_MAX_PER_SOCK = 32;
// A shorter request is raised to this minimum without an error, while one above the maximum is
// refused to callers without the capability.
constexpr unsigned long FL_MIN_LINGER = 6;    // seconds
constexpr unsigned long FL_MAX_LINGER = 150;  // seconds, without CAP_NET_ADMIN
// How soon the collector looks again while labels remain without a due one.
constexpr unsigned long FL_GC_REARM = 150;  // ticks

ip6_flowlabel* flowlabel_hash[FL_HASH_SIZE];
// Counts labels entered in the table, for all namespaces together. A candidate is not counted
// until fl_intern, so freeing one must leave this number alone.
atomic_t flowlabel_count;
constinit spinlock_t flowlabel_table_lock = {};
constinit spinlock_t flowlabel_socklist_lock = {};
timer flowlabel_gc_timer;

// Uses the low 8 bits in host order: label 0x12345 goes to bucket 0x45. The namespace is not part
// of the hash, so equal labels of two namespaces share a chain.
unsigned fl_hash(be32 label) { return be32_to_cpu(label) & (FL_HASH_SIZE - 1); }

// The 20 label bits of a flow-information word (network order).
be32 fl_label_bits(be32 flowinfo) { return cpu_to_be32(be32_to_cpu(flowinfo) & IPV6_FLOWLABEL_MASK); }

// True for the share modes that keep other users, processes or sockets out. fl_create and fl_free
// both use it to keep the static key balanced, so fl_share must not change in between.
bool fl_shared_exclusive(const ip6_flowlabel* fl)
{
    return fl->fl_share == IPV6_FL_S_EXCL || fl->fl_share == IPV6_FL_S_PROCESS || fl->fl_share == IPV6_FL_S_USER;
}

// Runs after the grace period. The pid reference is dropped here and not in fl_free, because the
// /proc reader may still be translating fl_owner.pid under RCU.
void fl_free_rcu(rcu_head* head)
{
    ip6_flowlabel* fl = owner_of<&ip6_flowlabel::fl_rcu>(head);
    if (fl->fl_share == IPV6_FL_S_PROCESS)
        put_pid(fl->fl_owner.pid);
    kfree(fl->fl_opts);
    kfree(fl);
}

// Accepts a candidate that was never in the table as well as a label already unlinked under the
// table lock. Unlinking and lowering flowlabel_count are the caller's part.
void fl_free(ip6_flowlabel* fl)
{
    if (!fl)
        return;
    if (fl_shared_exclusive(fl) || fl->fl_opts)
        atomic_dec(&ipv6_flowlabel_exclusive.enabled);
    call_rcu(&fl->fl_rcu, fl_free_rcu);
}

// The first label of that value in the namespace, without a reference;
// under RCU or the table lock.
ip6_flowlabel* __fl_lookup(struct net* net, be32 label)
{
    for (ip6_flowlabel* fl = rcu_dereference(flowlabel_hash[fl_hash(label)]); fl; fl = rcu_dereference(fl->fl_next))
        if (fl->fl_label == label && net_eq(fl->fl_netns, net))
            return fl;
    return nullptr;
}

// The same with a user reference, or null when it has no user left.
ip6_flowlabel* fl_lookup(struct net* net, be32 label)
{
    rcu_read_guard guard;
    ip6_flowlabel* fl = __fl_lookup(net, label);
    // RCU keeps the memory valid between finding the label and taking the reference. The count may
    // drop to 0 in that gap, and then the label is treated as not found.
    if (fl && !atomic_inc_not_zero(&fl->fl_users))
        fl = nullptr;
    return fl;
}

// Walks the whole table, frees unused labels that are due and rearms itself for the earliest one
// left. Example in ticks: last use 1000, linger 500 and expiry 1200 move the expiry to 1500; a run
// at 1400 keeps the label and sets the timer to 1500, where it is freed.
void ip6_fl_gc(timer*)
{
    unsigned long now = jiffies;
    unsigned long sched = 0;
    spin_guard g(&flowlabel_table_lock);
    for (ip6_flowlabel*& head : flowlabel_hash) {
        // flp points at the pointer that leads to the current label, so the head of a chain and a
        // later entry are unlinked by the same assignment.
        ip6_flowlabel** flp = &head;
        while (ip6_flowlabel* fl = *flp) {
            if (atomic_read(&fl->fl_users) == 0) {
                unsigned long ttd = fl->fl_lastuse + fl->fl_linger;
                if (time_after(ttd, fl->fl_expires))
                    fl->fl_expires = ttd;
                ttd = fl->fl_expires;
                if (time_after_eq(now, ttd)) {
                    *flp = fl->fl_next;
                    fl_free(fl);
                    atomic_dec(&flowlabel_count);
                    // flp stays where it is, since it already leads to the successor. The removed
                    // label keeps its own fl_next, so an RCU reader standing on it can still go
                    // on.
                    continue;
                }
                if (!sched || time_before(ttd, sched))
                    sched = ttd;
            }
            flp = &fl->fl_next;
        }
    }
    // All remaining labels have users and thus no due time. The table is looked at again later as
    // long as it is not empty.
    if (!sched && atomic_read(&flowlabel_count))
        sched = now + FL_GC_REARM;
    if (sched)
        mod_timer(&flowlabel_gc_timer, sched);
}

// Frees every unused label of a namespace that goes away.
void ip6_fl_purge(struct net* net)
{
    spin_bh_guard lock(&flowlabel_table_lock);
    for (ip6_flowlabel*& head : flowlabel_hash) {
        ip6_flowlabel** flp = &head;
        while (ip6_flowlabel* fl = *flp) {
            if (net_eq(fl->fl_netns, net) && atomic_read(&fl->fl_users) == 0) {
                *flp = fl->fl_next;
                fl_free(fl);
                atomic_dec(&flowlabel_count);
                continue;
            }
            flp = &fl->fl_next;
        }
    }
}

}  // namespace

// Gives back one user reference; the caller must not touch the label afterwards unless something
// else keeps it alive. At 0 users the label stays in the table until the later of its expiry and
// last use plus linger.
void fl_release(ip6_flowlabel* fl)
{
    spin_bh_guard lock(&flowlabel_table_lock);
    // The time is written before the count drops and under the same lock, so the collector cannot
    // see 0 users together with an old last use.
    fl->fl_lastuse = jiffies;
    if (atomic_dec_and_test(&fl->fl_users)) {
        unsigned long ttd = fl->fl_lastuse + fl->fl_linger;
        if (time_after(ttd, fl->fl_expires))
            fl->fl_expires = ttd;
        ttd = fl->fl_expires;
        // The timer is moved only to an earlier time. A later due label is picked up when the
        // collector runs and computes its next date.
        if (!timer_pending(&flowlabel_gc_timer) || time_after(flowlabel_gc_timer.expires, ttd))
            mod_timer(&flowlabel_gc_timer, ttd);
    }
}

namespace {

// A requested linger or expiry in seconds as ticks: at least the minimum,
// at most the maximum without CAP_NET_ADMIN (-EPERM).
long check_linger(unsigned long ttl)
{
    if (ttl < FL_MIN_LINGER)
        return long(FL_MIN_LINGER * HZ);
    if (ttl > FL_MAX_LINGER && !capable(CAP_NET_ADMIN))
        return -EPERM;
    return long(ttl * HZ);
}

// Lifetimes only grow here: a smaller linger or an earlier expiry leaves the label as it was.
// Example: linger 60 and expires 10 seconds on a fresh label give a linger of 60 seconds, and the
// expiry is raised from 10 to 60 seconds from now.
int fl6_renew(ip6_flowlabel* fl, unsigned long linger_s, unsigned long expires_s)
{
    // Both values are checked before the lock is taken and before a field changes, so a refused
    // request leaves the label untouched.
    long linger = check_linger(linger_s);
    if (linger < 0)
        return int(linger);
    long expires_t = check_linger(expires_s);
    if (expires_t < 0)
        return int(expires_t);
    unsigned long expires = unsigned(expires_t);
    spin_bh_guard lock(&flowlabel_table_lock);
    fl->fl_lastuse = jiffies;
    if (time_before(fl->fl_linger, unsigned(linger)))
        fl->fl_linger = unsigned(linger);
    if (time_before(expires, fl->fl_linger))
        expires = fl->fl_linger;
    if (time_before(fl->fl_expires, fl->fl_lastuse + expires))
        fl->fl_expires = fl->fl_lastuse + expires;
    return 0;
}

// Builds a candidate label from a get request; its options come from the
// control messages behind the 32-byte request. Null with *err on failure.
ip6_flowlabel* fl_create(struct net* net, struct sock* sk, in6_flowlabel_req* freq, sockptr_t optval, int optlen,
                         int* err)
{
    *err = -EINVAL;
    // The caller has already checked that optlen covers the request, so olen is 0 or more. The
    // upper limit bounds the allocation a user can ask for.
    int olen = optlen - int(sizeof(*freq));
    if (olen > 64 * 1024)
        return nullptr;
    *err = -ENOMEM;
    auto* fl = static_cast<ip6_flowlabel*>(kzalloc(sizeof(ip6_flowlabel), GFP_KERNEL));
    if (!fl)
        return nullptr;
    if (olen > 0) {
        // The control data sits directly behind the options structure in one allocation, so a
        // single kfree releases both.
        fl->fl_opts = static_cast<ipv6_txoptions*>(kmalloc(sizeof(ipv6_txoptions) + size_t(olen), GFP_KERNEL));
        if (!fl->fl_opts)
            goto done;
        memset(fl->fl_opts, 0, sizeof(ipv6_txoptions));
        fl->fl_opts->tot_len = int(sizeof(ipv6_txoptions)) + olen;
        *err = -EFAULT;
        if (copy_from_sockptr_offset(fl->fl_opts + 1, optval, sizeof(*freq), size_t(olen)))
            goto done;
        msghdr msg{};
        msg.msg_controllen = size_t(olen);
        msg.msg_control = fl->fl_opts + 1;
        flowi6 flowi{};
        ipv6_send_cookie ipc6;
        ipv6_send_cookie_init(&ipc6);
        ipc6.opt = fl->fl_opts;
        *err = ip6_datagram_send_ctl(net, sk, &msg, &flowi, &ipc6);
        if (*err)
            goto done;
        // A label stands for the unfragmentable headers only.
        *err = -EINVAL;
        if (fl->fl_opts->opt_flen)
            goto done;
        // Control messages that gave no header leave the label without options. A non-null fl_opts
        // then means real headers, and a plain shareable label does not raise the static key.
        if (fl->fl_opts->opt_nflen == 0) {
            kfree(fl->fl_opts);
            fl->fl_opts = nullptr;
        }
    }
    fl->fl_netns = net;
    // fl6_renew only moves the expiry forward by a wrapping comparison, so it needs the current
    // time as its start; the zero from kzalloc could count as later than jiffies.
    fl->fl_expires = jiffies;
    *err = fl6_renew(fl, freq->flr_linger, freq->flr_expires);
    if (*err)
        goto done;
    fl->fl_share = freq->flr_share;
    {
        in6_addr dst;
        memcpy(&dst, freq->flr_dst, sizeof(dst));
        *err = -EINVAL;
        if (ipv6_addr_any(&dst) || ipv6_addr_v4mapped(&dst))
            goto done;
        fl->fl_dst = dst;
    }
    // This first reference belongs to the caller and passes to the socket's link if the candidate
    // becomes the label.
    atomic_set(&fl->fl_users, 1);
    switch (fl->fl_share) {
    case IPV6_FL_S_EXCL:
    case IPV6_FL_S_ANY:
        break;
    case IPV6_FL_S_PROCESS:
        // The reference to the thread group's pid is taken after the checks that can fail, so the
        // error path below has no pid to put back.
        fl->fl_owner.pid = get_task_pid(current, PIDTYPE_TGID);
        break;
    case IPV6_FL_S_USER:
        fl->fl_owner.uid = current_euid();
        break;
    default:
        *err = -EINVAL;
        goto done;
    }
    // Done last, when nothing can fail any more, so the error path need not undo the count.
    // fl_free lowers the count again but leaves the namespace flag set.
    if (fl_shared_exclusive(fl) || fl->fl_opts) {
        WRITE_ONCE(net->ipv6.has_exclusive_labels, u8(1));
        atomic_inc(&ipv6_flowlabel_exclusive.enabled);
    }
    *err = 0;
    return fl;
done:
    // Plain kfree is enough, because no other code has seen this candidate yet.
    if (fl) {
        kfree(fl->fl_opts);
        kfree(fl);
    }
    return nullptr;
}

// Whether the socket may hold one more label.
int mem_check(struct sock* sk)
{
    int room = FL_MAX_SIZE - atomic_read(&flowlabel_count);
    if (room > FL_MAX_SIZE - FL_MAX_PER_SOCK)
        return 0;
    int count = 0;
    {
        rcu_read_guard guard;
        for (flowlabel_link* sfl = rcu_dereference(inet6_sk_part(sk)->flowlabel_list); sfl;
             sfl = rcu_dereference(sfl->link_next))
            count++;
    }
    if (room <= 0)
        return -ENOBUFS;
    if ((count >= FL_MAX_PER_SOCK || (count > 0 && room < FL_MAX_SIZE / 2) || room < FL_MAX_SIZE / 4) &&
        !capable(CAP_NET_ADMIN))
        return -ENOBUFS;
    return 0;
}

// The link takes over the user reference the caller holds on the label. Its fields are filled in
// before the pointer is published, since readers follow the list without the lock.
void fl_link(ipv6_sock_info* np, flowlabel_link* sfl, ip6_flowlabel* fl)
{
    spin_bh_guard lock(&flowlabel_socklist_lock);
    sfl->link_label = fl;
    sfl->link_next = np->flowlabel_list;
    rcu_assign_pointer(np->flowlabel_list, sfl);
}

// Enters a candidate into the table. With a requested label that appeared
// meanwhile, that label is returned with a user reference instead.
ip6_flowlabel* fl_intern(struct net* net, ip6_flowlabel* fl, be32 label)
{
    fl->fl_label = fl_label_bits(label);
    spin_bh_guard lock(&flowlabel_table_lock);
    // Label 0 asks the system to choose. A draw of 0 or of a value used in this namespace is
    // repeated; mem_check holds the table to about 4096 entries against more than a million
    // values, so this ends quickly.
    if (label == be32{}) {
        for (;;) {
            fl->fl_label = fl_label_bits(be32(get_random_u32()));
            if (fl->fl_label != be32{} && !__fl_lookup(net, fl->fl_label))
                break;
        }
    } else {
        ip6_flowlabel* lfl = __fl_lookup(net, fl->fl_label);
        if (lfl) {
            // A plain increment is enough here: the collector and the purge free labels under the
            // same lock, so this one cannot be freed before the reference counts.
            atomic_inc(&lfl->fl_users);
            return lfl;
        }
    }
    fl->fl_lastuse = jiffies;
    // fl_next and the label value are set before the head is published, so a reader that finds the
    // entry sees it complete. No timer is armed, because a label with a user has no due time;
    // fl_release does that later.
    fl->fl_next = flowlabel_hash[fl_hash(fl->fl_label)];
    rcu_assign_pointer(flowlabel_hash[fl_hash(fl->fl_label)], fl);
    atomic_inc(&flowlabel_count);
    return nullptr;
}

// Undoes one get. A socket may hold the same label through several links, and each put removes the
// first match only.
int ipv6_flowlabel_put(struct sock* sk, in6_flowlabel_req* freq)
{
    ipv6_sock_info* np = inet6_sk_part(sk);
    if (freq->flr_flags & IPV6_FL_F_REFLECT) {
        if (sk->sk_protocol != IPPROTO_TCP)
            return -ENOPROTOOPT;
        if (!ipv6_opt_test(np, IPV6_OPT_REFLECT_FLOWLABEL))
            return -ESRCH;
        ipv6_opt_assign(np, IPV6_OPT_REFLECT_FLOWLABEL, false);
        np->tx_flowlabel = be32{};
        return 0;
    }
    be32 label = be32(freq->flr_label);
    spin_lock_bh(&flowlabel_socklist_lock);
    for (flowlabel_link** sflp = &np->flowlabel_list; flowlabel_link* sfl = *sflp; sflp = &sfl->link_next) {
        if (sfl->link_label->fl_label != label)
            continue;
        // Stops sending with the label that is given back. Only the label bits are cleared; the
        // rest of the flow-information word is kept.
        if (fl_label_bits(np->tx_flowlabel) == label)
            np->tx_flowlabel = be32(u32(np->tx_flowlabel) & ~u32(cpu_to_be32(IPV6_FLOWLABEL_MASK)));
        *sflp = sfl->link_next;
        // The list lock is dropped before fl_release takes the table lock, so the two are not
        // nested and need no order between them. The link itself waits for a grace period because
        // readers may be standing on it.
        spin_unlock_bh(&flowlabel_socklist_lock);
        fl_release(sfl->link_label);
        kfree_rcu(sfl, link_rcu);
        return 0;
    }
    spin_unlock_bh(&flowlabel_socklist_lock);
    return -ESRCH;
}

// A label the socket holds can be renewed without privilege. For another one, the request must
// name the share mode NONE and the caller must be an administrator of the namespace; a label
// without users is not found that way.
int ipv6_flowlabel_renew(struct sock* sk, in6_flowlabel_req* freq)
{
    ipv6_sock_info* np = inet6_sk_part(sk);
    struct net* net = sock_net(sk);
    be32 label = be32(freq->flr_label);
    {
        rcu_read_guard guard;
        for (flowlabel_link* sfl = rcu_dereference(np->flowlabel_list); sfl; sfl = rcu_dereference(sfl->link_next))
            if (sfl->link_label->fl_label == label)
                return fl6_renew(sfl->link_label, freq->flr_linger, freq->flr_expires);
    }
    if (freq->flr_share == IPV6_FL_S_NONE && ns_capable(net->user_ns, CAP_NET_ADMIN)) {
        ip6_flowlabel* fl = fl_lookup(net, label);
        if (fl) {
            int err = fl6_renew(fl, freq->flr_linger, freq->flr_expires);
            fl_release(fl);
            return err;
        }
    }
    return -ESRCH;
}

// Whether a label held by others may be linked by this socket too.
int fl_check_share(const ip6_flowlabel* fl1, const ip6_flowlabel* fl, int flags)
{
    if (flags & IPV6_FL_F_EXCL)
        return -EEXIST;
    if (fl1->fl_share == IPV6_FL_S_EXCL || fl1->fl_share != fl->fl_share ||
        (fl1->fl_share == IPV6_FL_S_PROCESS && fl1->fl_owner.pid != fl->fl_owner.pid) ||
        (fl1->fl_share == IPV6_FL_S_USER && fl1->fl_owner.uid != fl->fl_owner.uid))
        return -EPERM;
    return 0;
}

// Returns 0 with the label linked to the socket, or an error with everything allocated here
// released. Reflection is only a socket flag and involves no label from the table.
int ipv6_flowlabel_get(struct sock* sk, in6_flowlabel_req* freq, sockptr_t optval, int optlen)
{
    ipv6_sock_info* np = inet6_sk_part(sk);
    struct net* net = sock_net(sk);
    if (freq->flr_flags & IPV6_FL_F_REFLECT) {
        if (READ_ONCE(net->ipv6.sysctl_flowlabel_consistency)) {
            pr_info_ratelimited("Can not set IPV6_FL_F_REFLECT if flowlabel_consistency sysctl is enable\n");
            return -EPERM;
        }
        if (sk->sk_protocol != IPPROTO_TCP)
            return -ENOPROTOOPT;
        ipv6_opt_assign(np, IPV6_OPT_REFLECT_FLOWLABEL, true);
        return 0;
    }
    be32 label = be32(freq->flr_label);
    // The label must fit in 20 bits: 0x100001 is refused, not shortened to 1.
    if (be32_to_cpu(label) & ~IPV6_FLOWLABEL_MASK)
        return -EINVAL;
    if (READ_ONCE(net->ipv6.sysctl_flowlabel_state_ranges) && (be32_to_cpu(label) & IPV6_FLOWLABEL_STATELESS_FLAG))
        return -ERANGE;

    int err;
    ip6_flowlabel* fl = fl_create(net, sk, freq, optval, optlen, &err);
    if (!fl)
        return err;
    // A failure is not reported at once. Each path tests sfl1 before it needs the link, so an
    // unknown label or a forbidden share still gets its own error.
    auto* sfl1 = static_cast<flowlabel_link*>(kmalloc(sizeof(flowlabel_link), GFP_KERNEL));
    ip6_flowlabel* fl1 = nullptr;
    if (label != be32{}) {
        bool excl = false;
        {
            rcu_read_guard guard;
            for (flowlabel_link* sfl = rcu_dereference(np->flowlabel_list); sfl;
                 sfl = rcu_dereference(sfl->link_next)) {
                if (sfl->link_label->fl_label != label)
                    continue;
                // An exclusive request fails even when the label is the socket's own. Without the
                // flag, the socket takes a further reference and gets a second link.
                if (freq->flr_flags & IPV6_FL_F_EXCL) {
                    excl = true;
                    break;
                }
                fl1 = sfl->link_label;
                // The link's own reference can be given back by a concurrent put, so the count may
                // already be 0.
                if (!atomic_inc_not_zero(&fl1->fl_users))
                    fl1 = nullptr;
                break;
            }
        }
        err = -EEXIST;
        if (excl)
            goto done;
        if (!fl1)
            fl1 = fl_lookup(net, label);
    }
    // Runs at most twice. A first pass without an existing label tries to enter the candidate; if
    // another caller entered the same label in the meantime, fl_intern returns that one and the
    // second pass joins it or fails.
    for (;;) {
        if (fl1) {
            err = fl_check_share(fl1, fl, freq->flr_flags);
            if (!err && !sfl1)
                err = -ENOMEM;
            if (err) {
                fl_release(fl1);
                goto done;
            }
            // The other holder's label lives at least as long as asked.
            {
                spin_bh_guard lock(&flowlabel_table_lock);
                if (time_after(fl->fl_linger, fl1->fl_linger))
                    fl1->fl_linger = fl->fl_linger;
                if (time_after(fl->fl_expires, fl1->fl_expires))
                    fl1->fl_expires = fl->fl_expires;
            }
            fl_link(np, sfl1, fl1);
            // The candidate has served its purpose, to carry the checked owner, mode and
            // lifetimes. It goes through fl_free so that its pid reference and its share of the
            // static key are given back.
            fl_free(fl);
            return 0;
        }
        err = -ENOENT;
        // Also applies to label 0: without the create flag the system does not choose one.
        if (!(freq->flr_flags & IPV6_FL_F_CREATE))
            goto done;
        err = -ENOMEM;
        if (!sfl1)
            goto done;
        err = mem_check(sk);
        if (err)
            goto done;
        fl1 = fl_intern(net, fl, label);
        if (!fl1)
            break;
    }
    if (label == be32{}) {
        // The label the system chose goes back to the caller; a fault there
        // leaves the label in place.
        (void)copy_to_sockptr_offset(optval, __builtin_offsetof(in6_flowlabel_req, flr_label), &fl->fl_label,
                                     sizeof(fl->fl_label));
    }
    fl_link(np, sfl1, fl);
    return 0;
done:
    fl_free(fl);
    kfree(sfl1);
    return err;
}

}  // namespace

int ipv6_flowlabel_opt(struct sock* sk, sockptr_t optval, int optlen)
{
    // The cast keeps the comparison signed. Otherwise a negative optlen would turn into a huge
    // unsigned number and pass.
    if (optlen < int(sizeof(in6_flowlabel_req)))
        return -EINVAL;
    in6_flowlabel_req freq;
    if (copy_from_sockptr(&freq, optval, sizeof(freq)))
        return -EFAULT;
    switch (freq.flr_action) {
    case IPV6_FL_A_PUT:
        return ipv6_flowlabel_put(sk, &freq);
    case IPV6_FL_A_RENEW:
        return ipv6_flowlabel_renew(sk, &freq);
    case IPV6_FL_A_GET:
        return ipv6_flowlabel_get(sk, &freq, optval, optlen);
    default:
        return -EINVAL;
    }
}

// Answers one of three questions: the label last received, the label being reflected, or the full
// data of the label the socket sends with. The first two fill in flr_label alone; the third fails
// with -ENOENT when the sending label is not on the socket's list.
int ipv6_flowlabel_opt_get(struct sock* sk, in6_flowlabel_req* freq, int flags)
{
    ipv6_sock_info* np = inet6_sk_part(sk);
    if (flags & IPV6_FL_F_REMOTE) {
        freq->flr_label = u32(fl_label_bits(np->last_rx_flowinfo));
        return 0;
    }
    if (ipv6_opt_test(np, IPV6_OPT_REFLECT_FLOWLABEL)) {
        freq->flr_label = u32(np->tx_flowlabel);
        return 0;
    }
    be32 label = fl_label_bits(np->tx_flowlabel);
    rcu_read_guard guard;
    for (flowlabel_link* sfl = rcu_dereference(np->flowlabel_list); sfl; sfl = rcu_dereference(sfl->link_next)) {
        ip6_flowlabel* fl = sfl->link_label;
        if (fl->fl_label != label)
            continue;
        // Holding the table lock gives an expiry and a linger that belong together, since a
        // renewal changes both under it.
        spin_bh_guard lock(&flowlabel_table_lock);
        freq->flr_label = u32(fl->fl_label);
        memcpy(freq->flr_dst, &fl->fl_dst, sizeof(freq->flr_dst));
        freq->flr_share = fl->fl_share;
        freq->flr_expires = u16(long(fl->fl_expires - jiffies) / long(HZ));
        freq->flr_linger = u16(fl->fl_linger / HZ);
        return 0;
    }
    return -ENOENT;
}

// Finds a label among those the socket itself holds and returns it with a user reference, which
// the caller must give back with fl_release. A whole flow-information word may be passed, as other
// bits are masked off.
ip6_flowlabel* __fl6_sock_lookup(struct sock* sk, be32 label)
{
    label = fl_label_bits(label);
    rcu_read_guard guard;
    for (flowlabel_link* sfl = rcu_dereference(inet6_sk_part(sk)->flowlabel_list); sfl;
         sfl = rcu_dereference(sfl->link_next)) {
        ip6_flowlabel* fl = sfl->link_label;
        if (fl->fl_label == label && atomic_inc_not_zero(&fl->fl_users)) {
            fl->fl_lastuse = jiffies;
            return fl;
        }
    }
    return nullptr;
}

void fl6_free_socklist(struct sock* sk)
{
    ipv6_sock_info* np = inet6_sk_part(sk);
    if (!READ_ONCE(np->flowlabel_list))
        return;
    spin_lock_bh(&flowlabel_socklist_lock);
    // The lock is dropped for each release, so the head is read afresh on every turn and no
    // position in the list is kept across the gap.
    while (flowlabel_link* sfl = np->flowlabel_list) {
        np->flowlabel_list = sfl->link_next;
        spin_unlock_bh(&flowlabel_socklist_lock);
        fl_release(sfl->link_label);
        kfree_rcu(sfl, link_rcu);
        spin_lock_bh(&flowlabel_socklist_lock);
    }
    spin_unlock_bh(&flowlabel_socklist_lock);
}

// Unfragmentable headers come from the label and the fragmentable one from the caller's fopt.
// Example: a label with 24 bytes and an fopt with 16 unfragmentable and 8 fragmentable bytes give
// 24 and 8. The result may be null, the label's options, fopt itself or opt_space, which borrows
// the header pointers, so the label and fopt must outlive its use.
ipv6_txoptions* fl6_merge_options(ipv6_txoptions* opt_space, ip6_flowlabel* fl, ipv6_txoptions* fopt)
{
    ipv6_txoptions* fl_opt = fl->fl_opts;
    if (!fopt || fopt->opt_flen == 0)
        return fl_opt;
    if (fl_opt) {
        opt_space->hopopt = fl_opt->hopopt;
        opt_space->dst0opt = fl_opt->dst0opt;
        opt_space->srcrt = fl_opt->srcrt;
        opt_space->opt_nflen = fl_opt->opt_nflen;
    } else {
        // The label has no headers and fopt has just the fragmentable part, so fopt can be used
        // unchanged. Otherwise its unfragmentable headers are left out through opt_space.
        if (fopt->opt_nflen == 0)
            return fopt;
        opt_space->hopopt = nullptr;
        opt_space->dst0opt = nullptr;
        opt_space->srcrt = nullptr;
        opt_space->opt_nflen = 0;
    }
    opt_space->dst1opt = fopt->dst1opt;
    opt_space->opt_flen = fopt->opt_flen;
    opt_space->tot_len = fopt->tot_len;
    return opt_space;
}

// ---- /proc/net/ip6_flowlabel ----

namespace {

struct ip6fl_iter_state {
    struct net* net;  // first, as the network /proc files keep it
    pid_namespace* pid_ns;
    int bucket;
};

ip6fl_iter_state* ip6fl_state(seq_file* seq) { return static_cast<ip6fl_iter_state*>(seq->private_); }

// The first label of the namespace from fl on (from the head of bucket
// state->bucket when fl is null).
ip6_flowlabel* ip6fl_first_from(ip6fl_iter_state* state, ip6_flowlabel* fl)
{
    for (;;) {
        for (; fl; fl = rcu_dereference(fl->fl_next))
            if (net_eq(fl->fl_netns, state->net))
                return fl;
        // Moves to the next bucket once a chain ends. A null fl therefore continues after the
        // current bucket, which is why the callers set bucket 0 and pass the head of that chain
        // themselves.
        if (++state->bucket >= int(FL_HASH_SIZE))
            return nullptr;
        fl = rcu_dereference(flowlabel_hash[state->bucket]);
    }
}

// Position 0 is the heading and position n the nth label: for 3, the loop steps twice from the
// first label. The RCU read lock is taken on every path, even when null is returned, and
// ip6fl_seq_stop releases it.
void* ip6fl_seq_start(seq_file* seq, loff_t* pos)
{
    ip6fl_iter_state* state = ip6fl_state(seq);
    state->pid_ns = proc_pid_ns(file_inode(seq->file)->i_sb);
    rcu_read_lock();
    if (*pos == 0)
        return SEQ_START_TOKEN;
    state->bucket = 0;
    ip6_flowlabel* fl = ip6fl_first_from(state, rcu_dereference(flowlabel_hash[0]));
    for (loff_t n = *pos - 1; fl && n > 0; n--)
        fl = ip6fl_first_from(state, rcu_dereference(fl->fl_next));
    return fl;
}

void* ip6fl_seq_next(seq_file* seq, void* v, loff_t* pos)
{
    ip6fl_iter_state* state = ip6fl_state(seq);
    ++*pos;
    if (v == SEQ_START_TOKEN) {
        state->bucket = 0;
        return ip6fl_first_from(state, rcu_dereference(flowlabel_hash[0]));
    }
    return ip6fl_first_from(state, rcu_dereference(static_cast<ip6_flowlabel*>(v)->fl_next));
}

void ip6fl_seq_stop(seq_file*, void*) { rcu_read_unlock(); }

// Owners are shown as the reader sees them: process ids in the pid namespace of the /proc mount,
// user ids in the user namespace of whoever opened the file. Other share modes show 0.
int ip6fl_seq_show(seq_file* seq, void* v)
{
    ip6fl_iter_state* state = ip6fl_state(seq);
    if (v == SEQ_START_TOKEN) {
        seq_puts(seq, "Label S Owner  Users  Linger Expires  Dst                              Opt\n");
        return 0;
    }
    auto* fl = static_cast<ip6_flowlabel*>(v);
    int owner = 0;
    if (fl->fl_share == IPV6_FL_S_PROCESS)
        owner = pid_nr_ns(fl->fl_owner.pid, state->pid_ns);
    else if (fl->fl_share == IPV6_FL_S_USER)
        owner = int(from_kuid_munged(seq->file->f_cred->user_ns, fl->fl_owner.uid));
    // The expiry is computed as a signed number, so a label still in use 5 seconds after its
    // expiry shows -5.
    seq_printf(seq, "%05X %-1d %-6d %-6d %-6ld %-8ld %pi6 %-4d\n", unsigned(be32_to_cpu(fl->fl_label)),
               fl->fl_share, owner, atomic_read(&fl->fl_users), long(fl->fl_linger / HZ),
               long(fl->fl_expires - jiffies) / long(HZ), &fl->fl_dst,
               fl->fl_opts ? int(fl->fl_opts->opt_nflen) : 0);
    return 0;
}

const seq_operations ip6fl_seq_ops = {
    .start = ip6fl_seq_start,
    .stop = ip6fl_seq_stop,
    .next = ip6fl_seq_next,
    .show = ip6fl_seq_show,
};

int ip6_flowlabel_proc_init(struct net* net)
{
    if (!proc_create_net_data("ip6_flowlabel", 0444, net->proc_net, &ip6fl_seq_ops, sizeof(ip6fl_iter_state),
                              nullptr))
        return -ENOMEM;
    return 0;
}

void ip6_flowlabel_net_exit(struct net* net)
{
    ip6_fl_purge(net);
    remove_proc_entry("ip6_flowlabel", net->proc_net);
}

pernet_operations ip6_flowlabel_net_ops = {
    .init = ip6_flowlabel_proc_init,
    .exit = ip6_flowlabel_net_exit,
};

}  // namespace

int ip6_flowlabel_init()
{
    // The timer is prepared before namespaces are registered, so it is ready when the first
    // release arms it.
    timer_setup(&flowlabel_gc_timer, ip6_fl_gc, 0);
    return register_pernet_subsys(&ip6_flowlabel_net_ops);
}

void ip6_flowlabel_cleanup()
{
    timer_delete_sync(&flowlabel_gc_timer);
    unregister_pernet_subsys(&ip6_flowlabel_net_ops);
}

EXPORT_SYMBOL(fl6_merge_options);
EXPORT_SYMBOL(__fl6_sock_lookup);
EXPORT_SYMBOL(ipv6_flowlabel_exclusive);

}  // namespace orvek
