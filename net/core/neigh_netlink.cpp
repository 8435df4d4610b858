// The neighbour tables' face to user space: entry messages and
// notifications to the neighbour group, and /proc/net/stat/<table name>.
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/init.h>
#include <orvek/jiffies.h>
#include <orvek/kernel.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/netlink.h>
#include <orvek/nlattr.h>
#include <orvek/proc_fs.h>
#include <orvek/rtnetlink.h>
#include <orvek/seq_file.h>
#include <orvek/sock.h>
#include <orvek/string.h>

#include "neigh_internal.h"
#include "rtnetlink_internal.h"

namespace orvek {

namespace {

// Header, two addresses, cache information, probes, origin, extended flags.
constexpr size_t NEIGH_NLMSG_SIZE = 144 - NLMSG_HDRLEN;

// The subtraction is unsigned, so a jiffies wrap between the two times does no harm: with then two
// ticks before the wrap and now at 3, the age is 5.
u32 neigh_age_ticks(unsigned long now, unsigned long then) { return u32(jiffies_to_clock_t(now - then)); }

// Prints the column titles for the start token and the counters for a record. The entry count is
// not one of the counters: it is read live from the table, which was stored as the proc entry's
// data.
int neigh_stat_seq_show(seq_file* seq, void* v)
{
    neigh_table* tbl = static_cast<neigh_table*>(pde_data(file_inode(seq->file)));
    if (v == SEQ_START_TOKEN) {
        seq_puts(seq, "entries  allocs   destroys hash_grows lookups  hits     res_failed rcv_probes_mcast "
                      "rcv_probes_ucast periodic_gc_runs forced_gc_runs unresolved_discards table_fulls\n");
        return 0;
    }
    const neigh_stats* st = static_cast<const neigh_stats*>(v);
    seq_printf(seq,
               "%08x %08lx %08lx %08lx   %08lx %08lx %08lx   %08lx         %08lx         %08lx         %08lx       "
               "%08lx            %08lx\n",
               unsigned(atomic_read(&tbl->entry_count)), st->allocs, st->destroys, st->hash_grows, st->lookups,
               st->hits, st->res_failed, st->rcv_probes_mcast, st->rcv_probes_ucast, st->periodic_gc_runs,
               st->forced_gc_runs, st->unresolved_discards, st->table_fulls);
    return 0;
}

// Position 0 is the header; then one record per possible CPU (one here).
void* neigh_stat_seq_start(seq_file* seq, loff_t* pos)
{
    neigh_table* tbl = static_cast<neigh_table*>(pde_data(file_inode(seq->file)));
    if (*pos == 0)
        return SEQ_START_TOKEN;
    // Reading goes from position 0, the titles, to 1, the counters, to 2, where null ends the
    // sequence.
    return *pos == 1 ? tbl->counters : nullptr;
}

// Advances the position and lets the start function turn it into a record, so the mapping is kept
// in one place.
void* neigh_stat_seq_next(seq_file* seq, void*, loff_t* pos)
{
    ++*pos;
    return neigh_stat_seq_start(seq, pos);
}

// Nothing to undo, as the start function takes no lock or reference.
void neigh_stat_seq_stop(seq_file*, void*) {}

const seq_operations neigh_stat_seq_ops = {
    .start = neigh_stat_seq_start,
    .stop = neigh_stat_seq_stop,
    .next = neigh_stat_seq_next,
    .show = neigh_stat_seq_show,
};

}  // namespace

// Writes one complete message or none: on overflow the message is cut off again and -EMSGSIZE
// returned, which leaves earlier messages of a dump in the buffer intact. It takes the entry lock
// for reading, so a caller must not hold that lock for writing. The caller also has to keep the
// entry alive, by a reference or an RCU read section.
int neigh_fill_info(sk_buff* skb, neighbour* neigh, u32 pid, u32 seq, int type, unsigned int flags)
{
    nlmsghdr* nlh = nlmsg_put(skb, pid, seq, type, sizeof(neigh_msghdr), int(flags));
    if (!nlh)
        return -EMSGSIZE;
    auto* ndm = static_cast<neigh_msghdr*>(nlmsg_data(nlh));
    ndm->ndm_family = u8(neigh->family_ops->family);
    ndm->ndm_pad1 = 0;
    ndm->ndm_pad2 = 0;
    // The header has room for eight flag bits only; those from NTF_EXT_SHIFT upwards travel in
    // NDA_FLAGS_EXT below.
    ndm->ndm_flags = u8(neigh->ntf_flags);
    ndm->ndm_type = neigh->addr_type;
    ndm->ndm_ifindex = neigh->device->ifindex;
    if (nla_put(skb, NDA_DST, int(neigh->table->key_length), neigh->key))
        goto nla_put_failure;
    {
        // State, link address and times are read under one hold of the lock, so that the message
        // shows a single moment of the entry.
        read_lock_bh(&neigh->entry_lock);
        ndm->ndm_state = neigh->state;
        // In the other states the link address is left out of the message altogether, so a reader
        // must not expect NDA_LLADDR in each one.
        if (neigh->state & NUD_USABLE) {
            u8 haddr[32];
            unsigned int seqn;
            // Copies again whenever the sequence count shows that the address was written during
            // the copy. The local buffer is also why a device's addr_len must not exceed 32.
            do {
                seqn = read_seqbegin(&neigh->ha_seq);
                memcpy(haddr, neigh->ha, neigh->device->addr_len);
            } while (read_seqretry(&neigh->ha_seq, seqn));
            if (nla_put(skb, NDA_LLADDR, neigh->device->addr_len, haddr) < 0) {
                // The failure label does not unlock, so the lock is released before the jump; the
                // later jumps happen with it already released.
                read_unlock_bh(&neigh->entry_lock);
                goto nla_put_failure;
            }
        }
        unsigned long now = jiffies;
        nda_cacheinfo ci;
        ci.ndm_used = neigh_age_ticks(now, neigh->used_at);
        ci.ndm_confirmed = neigh_age_ticks(now, neigh->confirmed_at);
        ci.ndm_updated = neigh_age_ticks(now, neigh->updated_at);
        // One reference is left out of the reported number: an entry with refs at 3 is shown with
        // 2.
        ci.ndm_refcnt = unsigned(refcount_read(&neigh->refs)) - 1;
        read_unlock_bh(&neigh->entry_lock);
        // These need no lock any more: the probe count is atomic and ci is a local copy.
        if (nla_put_u32(skb, NDA_PROBES, u32(atomic_read(&neigh->probe_count))) ||
            nla_put(skb, NDA_CACHEINFO, sizeof(ci), &ci))
            goto nla_put_failure;
    }
    if (neigh->origin && nla_put_u8(skb, NDA_PROTOCOL, neigh->origin))
        goto nla_put_failure;
    if ((neigh->ntf_flags >> NTF_EXT_SHIFT) && nla_put_u32(skb, NDA_FLAGS_EXT, neigh->ntf_flags >> NTF_EXT_SHIFT))
        goto nla_put_failure;
    nlmsg_end(skb, nlh);
    return 0;
nla_put_failure:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

// Builds one entry message and sends it to the neighbour group. There is no return value; when
// memory or the fill fails, the error is set on the group's listening sockets instead, so that
// they can tell that they missed something. Allocation does not sleep, which lets callers run in
// atomic context.
void __neigh_notify(neighbour* n, int type, int flags, u32 pid)
{
    struct net* net = dev_net(n->device);
    int err = -ENOBUFS;
    sk_buff* skb = nlmsg_new(NEIGH_NLMSG_SIZE, GFP_ATOMIC);
    if (!skb)
        goto errout;
    err = neigh_fill_info(skb, n, pid, 0, type, unsigned(flags));
    if (err < 0) {
        // The size above covers every attribute an entry can carry.
        WARN_ON(err == -EMSGSIZE);
        kfree_skb(skb);
        goto errout;
    }
    // The packet is handed over here, so this path must not free it. The pid argument appears only
    // inside the message; the send itself is given 0.
    rtnl_notify(skb, net, 0, RTNLGRP_NEIGH, nullptr, GFP_ATOMIC);
    return;
errout:
    rtnl_set_sk_err(net, RTNLGRP_NEIGH, err);
}

// Sends the entry to user space as a get request, so the kernel is the one asking here: a
// listening daemon is expected to resolve the address and answer with an update.
void neigh_app_ns(neighbour* n) { __neigh_notify(n, RTM_GETNEIGH, NLM_F_REQUEST, 0); }

// ---- Requests ----

namespace {

// Attribute types index the policy and the parsed arrays directly, so both need 18 slots, 0 to 17,
// and no larger type may be used as an index.
constexpr int NDA_POLICY_MAX = 17;

// A function cannot return a bare array, so the policy is wrapped in a struct; that allows it to
// be built by index at compile time.
struct nda_policy_table {
    nla_policy p[NDA_POLICY_MAX + 1];
};
constexpr nda_policy_table make_neigh_policy()
{
    nda_policy_table t{};
    t.p[0].strict_start_type = 13;
    t.p[NDA_DST] = nla_policy_entry(nla_kind_binary, 32);
    t.p[NDA_LLADDR] = nla_policy_entry(nla_kind_binary, 32);
    t.p[NDA_CACHEINFO] = nla_policy_entry(nla_kind_unspec, sizeof(nda_cacheinfo));
    t.p[NDA_PROBES] = nla_policy_entry(nla_kind_u32);
    t.p[NDA_VLAN] = nla_policy_entry(nla_kind_u16);
    t.p[6] = nla_policy_entry(nla_kind_u16);
    t.p[NDA_VNI] = nla_policy_entry(nla_kind_u32);
    t.p[NDA_IFINDEX] = nla_policy_entry(nla_kind_u32);
    t.p[NDA_MASTER] = nla_policy_entry(nla_kind_u32);
    t.p[NDA_PROTOCOL] = nla_policy_entry(nla_kind_u8);
    t.p[13] = nla_policy_entry(nla_kind_u32);
    t.p[14] = nla_policy_entry(nla_kind_nested);
    // Only the managed bit is accepted in the extended flags; a request that sets any other bit
    // fails in parsing, before neigh_add shifts the value into place.
    nla_policy ext{};
    ext.kind = nla_kind_u32;
    ext.rule = nla_rule_mask;
    ext.mask = NTF_EXT_MANAGED_ENTRY;
    t.p[NDA_FLAGS_EXT] = ext;
    return t;
}
constexpr nda_policy_table nda_neigh_policy = make_neigh_policy();

// The table of a message's family: 2 the ARP slot, 10 the discovery slot.
neigh_table* neigh_find_table(int family)
{
    switch (family) {
    // The slot itself may be empty, so null stands for an unknown family as well as for a table
    // that is not there; callers answer both in the same way.
    case 2: return neigh_tables[NEIGH_TBL_ARP];
    case 10: return neigh_tables[NEIGH_TBL_ND];
    default: return nullptr;
    }
}

// Creates or changes an entry, or a proxy entry if NTF_PROXY_ENTRY is set. The request is checked
// first, then the entry is looked up or created, and the flags of the request are turned into
// those of __neigh_update, which makes the change. NLM_F_CREATE, NLM_F_EXCL and NLM_F_REPLACE
// decide what an absent or existing entry means, but the proxy branch returns before they are
// looked at.
int neigh_add(sk_buff* skb, nlmsghdr* nlh, netlink_ext_ack* extack)
{
    ASSERT_RTNL();
    struct net* net = netlink_sender_net(skb);
    nlattr* tb[NDA_POLICY_MAX + 1];
    int err = rtnl_nlmsg_parse(nlh, sizeof(neigh_msghdr), tb, NDA_POLICY_MAX, nda_neigh_policy.p, nla_validate_liberal,
                               extack);
    if (err < 0)
        return err;
    if (!tb[NDA_DST]) {
        nl_set_err_msg(extack, "Network address not specified");
        return -EINVAL;
    }
    auto* ndm = static_cast<neigh_msghdr*>(nlmsg_data(nlh));
    // Joins the header's eight bits and the extended ones into the single word that entries store;
    // neigh_fill_info splits it again the same way.
    u32 ndm_flags = ndm->ndm_flags;
    if (tb[NDA_FLAGS_EXT])
        ndm_flags |= nla_get_u32(tb[NDA_FLAGS_EXT]) << NTF_EXT_SHIFT;
    net_device* dev = nullptr;
    // Index 0 leaves dev null, which is acceptable only for a proxy entry; the test for ordinary
    // entries comes after the proxy branch.
    if (ndm->ndm_ifindex) {
        dev = __dev_get_by_index(net, ndm->ndm_ifindex);
        if (!dev)
            return -ENODEV;
        if (tb[NDA_LLADDR] && nla_len(tb[NDA_LLADDR]) < dev->addr_len) {
            nl_set_err_msg(extack, "Invalid link address");
            return -EINVAL;
        }
    }
    neigh_table* tbl = neigh_find_table(ndm->ndm_family);
    if (!tbl)
        return -EAFNOSUPPORT;
    // A longer attribute passes, and the table then uses the first key_length bytes. neigh_get is
    // stricter and wants the exact length.
    if (nla_len(tb[NDA_DST]) < int(tbl->key_length)) {
        nl_set_err_msg(extack, "Invalid network address");
        return -EINVAL;
    }
    void* dst = nla_data(tb[NDA_DST]);
    const u8* lladdr = tb[NDA_LLADDR] ? static_cast<const u8*>(nla_data(tb[NDA_LLADDR])) : nullptr;
    u8 protocol = tb[NDA_PROTOCOL] ? nla_get_u8(tb[NDA_PROTOCOL]) : 0;

    if (ndm_flags & NTF_PROXY_ENTRY) {
        if (ndm_flags & NTF_MANAGED_ENTRY) {
            nl_set_err_msg(extack, "Invalid NTF_* flag combination");
            return -EINVAL;
        }
        // The last argument asks for creation, so an existing proxy entry is reused and its flags
        // are replaced. A null dev is passed on as it is and gives a proxy entry that is tied to
        // no device.
        pneigh_entry* pn = pneigh_lookup(tbl, net, dst, dev, 1);
        if (!pn)
            return -ENOBUFS;
        pn->ntf_flags = ndm_flags;
        pn->is_permanent = !!(ndm->ndm_state & NUD_PERMANENT);
        // Zero means that no protocol was given, and an origin recorded earlier stays.
        if (protocol)
            pn->origin = protocol;
        return 0;
    }
    if (!dev) {
        nl_set_err_msg(extack, "Device not specified");
        return -EINVAL;
    }
    // An optional veto of the protocol, asked before any entry is looked up or created.
    if (tbl->may_add && !tbl->may_add(dev, extack))
        return -EINVAL;

    // Starts from a full override; an entry that already exists loses both override flags below
    // unless the request carries NLM_F_REPLACE.
    u32 flags = NEIGH_UPD_ADMIN | NEIGH_UPD_OVERRIDE | NEIGH_UPD_OVERRIDE_ROUTER;
    neighbour* neigh = neigh_lookup(tbl, dst, dev);
    if (!neigh) {
        if (!(nlh->nlmsg_flags & NLM_F_CREATE))
            return -ENOENT;
        if ((ndm->ndm_state & NUD_PERMANENT) && (ndm_flags & NTF_MANAGED_ENTRY)) {
            nl_set_err_msg(extack, "Invalid NTF_* flag for permanent entry");
            return -EINVAL;
        }
        // Permanent and externally learned entries are created exempt from garbage collection,
        // since nothing would bring them back after an eviction.
        bool exempt = (ndm->ndm_state & NUD_PERMANENT) || (ndm_flags & NTF_EXTERN_LEARNED);
        neigh = ___neigh_create(tbl, dst, dev, ndm_flags & (NTF_EXTERN_LEARNED | NTF_MANAGED_ENTRY), exempt, true);
        if (IS_ERR(neigh))
            return int(PTR_ERR(neigh));
    } else {
        // The lookup took a reference, so this early return has to give it back. Past this point
        // both branches hold exactly one, dropped after the update.
        if (nlh->nlmsg_flags & NLM_F_EXCL) {
            neigh_release(neigh);
            return -EEXIST;
        }
        if (!(nlh->nlmsg_flags & NLM_F_REPLACE))
            flags &= ~(NEIGH_UPD_OVERRIDE | NEIGH_UPD_OVERRIDE_ROUTER);
    }
    if (protocol)
        neigh->origin = protocol;
    if (ndm_flags & NTF_EXTERN_LEARNED)
        flags |= NEIGH_UPD_EXT_LEARNED;
    if (ndm_flags & NTF_IS_ROUTER)
        flags |= NEIGH_UPD_ROUTER;
    if (ndm_flags & NTF_MANAGED_ENTRY)
        flags |= NEIGH_UPD_MANAGED;
    if (ndm_flags & NTF_USE)
        flags |= NEIGH_UPD_USE;
    err = __neigh_update(neigh, lladdr, u8(ndm->ndm_state), flags, NETLINK_CB(skb).portid, extack);
    // Only a successful update puts the entry to use; a refused one must not start any work on it.
    if (!err && (ndm_flags & (NTF_USE | NTF_MANAGED_ENTRY)))
        neigh_use_entry(neigh, nullptr, true);
    neigh_release(neigh);
    return err;
}

// Marks the entry unreachable through __neigh_update, with the requester's port id for the notice,
// and then takes it out of the table under the table lock. The result returned is that of the
// update; the removal is attempted whatever it was. Proxy entries go to pneigh_delete instead.
int neigh_delete(sk_buff* skb, nlmsghdr* nlh, netlink_ext_ack* extack)
{
    ASSERT_RTNL();
    struct net* net = netlink_sender_net(skb);
    // Just one attribute is wanted, so it is searched for directly instead of parsing them all;
    // the length must then be checked here, before the header is read.
    if (nlmsg_len(nlh) < int(sizeof(neigh_msghdr)))
        return -EINVAL;
    nlattr* dst_attr = nla_find(nlmsg_attrdata(nlh, sizeof(neigh_msghdr)), nlmsg_attrlen(nlh, sizeof(neigh_msghdr)), NDA_DST);
    if (!dst_attr) {
        nl_set_err_msg(extack, "Network address not specified");
        return -EINVAL;
    }
    auto* ndm = static_cast<neigh_msghdr*>(nlmsg_data(nlh));
    net_device* dev = nullptr;
    if (ndm->ndm_ifindex) {
        dev = __dev_get_by_index(net, ndm->ndm_ifindex);
        if (!dev)
            return -ENODEV;
    }
    neigh_table* tbl = neigh_find_table(ndm->ndm_family);
    if (!tbl)
        return -EAFNOSUPPORT;
    if (nla_len(dst_attr) < int(tbl->key_length)) {
        nl_set_err_msg(extack, "Invalid network address");
        return -EINVAL;
    }
    // Handled before the device test because a proxy entry may have no device, while an ordinary
    // entry is found only by key and device together.
    if (ndm->ndm_flags & NTF_PROXY_ENTRY)
        return pneigh_delete(tbl, net, nla_data(dst_attr), dev);
    if (!dev)
        return -EINVAL;
    neighbour* neigh = neigh_lookup(tbl, nla_data(dst_attr), dev);
    if (!neigh)
        return -ENOENT;
    int err = __neigh_update(neigh, nullptr, NUD_UNREACHABLE, NEIGH_UPD_OVERRIDE | NEIGH_UPD_ADMIN,
                             NETLINK_CB(skb).portid, extack);
    write_lock_bh(&tbl->table_lock);
    neigh_release(neigh);
    neigh_remove_one(neigh, tbl);
    write_unlock_bh(&tbl->table_lock);
    return err;
}

// The proxy counterpart of neigh_fill_info, with the same all-or-nothing result. It takes no lock
// itself; the dump calls it with the table lock held. The proxy flag is added whatever the entry
// stores, so that a reader can tell the two kinds apart, and an entry without a device reports
// index 0.
int pneigh_fill_info(sk_buff* skb, pneigh_entry* pn, u32 pid, u32 seq, int type, unsigned int flags,
                     neigh_table* tbl)
{
    nlmsghdr* nlh = nlmsg_put(skb, pid, seq, type, sizeof(neigh_msghdr), int(flags));
    if (!nlh)
        return -EMSGSIZE;
    auto* ndm = static_cast<neigh_msghdr*>(nlmsg_data(nlh));
    ndm->ndm_family = u8(tbl->family);
    ndm->ndm_pad1 = 0;
    ndm->ndm_pad2 = 0;
    ndm->ndm_flags = u8(pn->ntf_flags | NTF_PROXY_ENTRY);
    ndm->ndm_type = 1;  // unicast
    ndm->ndm_ifindex = pn->device ? pn->device->ifindex : 0;
    ndm->ndm_state = NUD_UNSET;
    if (nla_put(skb, NDA_DST, int(tbl->key_length), pn->key) ||
        (pn->origin && nla_put_u8(skb, NDA_PROTOCOL, pn->origin)) ||
        ((pn->ntf_flags >> NTF_EXT_SHIFT) && nla_put_u32(skb, NDA_FLAGS_EXT, pn->ntf_flags >> NTF_EXT_SHIFT))) {
        nlmsg_cancel(skb, nlh);
        return -EMSGSIZE;
    }
    nlmsg_end(skb, nlh);
    return 0;
}

// Answers a request for a single entry with one RTM_NEWNEIGH message to the sender. Everything the
// lookup would not use is refused rather than ignored: other header fields, other flags and every
// attribute except NDA_DST. The reply carries the request's sequence number, by which the sender
// matches it.
int neigh_get(sk_buff* in_skb, nlmsghdr* nlh, netlink_ext_ack* extack)
{
    struct net* net = netlink_sender_net(in_skb);
    // Must come first, as the header fields are read before the parser has checked the length.
    if (nlh->nlmsg_len < u32(nlmsg_msg_size(sizeof(neigh_msghdr)))) {
        nl_set_err_msg(extack, "Invalid header for neighbor get request");
        return -EINVAL;
    }
    auto* ndm = static_cast<neigh_msghdr*>(nlmsg_data(nlh));
    if (ndm->ndm_pad1 || ndm->ndm_pad2 || ndm->ndm_state || ndm->ndm_type) {
        nl_set_err_msg(extack, "Invalid values in header for neighbor get request");
        return -EINVAL;
    }
    if (ndm->ndm_flags & ~NTF_PROXY_ENTRY) {
        nl_set_err_msg(extack, "Invalid flags in header for neighbor get request");
        return -EINVAL;
    }
    nlattr* tb[NDA_POLICY_MAX + 1];
    int err = rtnl_nlmsg_parse(nlh, sizeof(neigh_msghdr), tb, NDA_POLICY_MAX, nda_neigh_policy.p, nla_validate_strict,
                               extack);
    if (err < 0)
        return err;
    neigh_table* tbl = neigh_find_table(ndm->ndm_family);
    if (!tbl) {
        nl_set_err_msg(extack, "Unsupported family in header for neighbor get request");
        return -EAFNOSUPPORT;
    }
    void* dst = nullptr;
    // Starts at 0 so that each slot is covered; a single unexpected attribute fails the whole
    // request.
    for (int i = 0; i <= NDA_POLICY_MAX; ++i) {
        if (!tb[i])
            continue;
        if (i != NDA_DST) {
            nl_set_err_msg(extack, "Unsupported attribute in neighbor get request");
            return -EINVAL;
        }
        if (nla_len(tb[i]) != int(tbl->key_length)) {
            nl_set_err_msg(extack, "Invalid network address in neighbor get request");
            return -EINVAL;
        }
        dst = nla_data(tb[i]);
    }
    net_device* dev = nullptr;
    if (ndm->ndm_ifindex) {
        dev = __dev_get_by_index(net, ndm->ndm_ifindex);
        if (!dev) {
            nl_set_err_msg(extack, "Unknown device ifindex");
            return -ENODEV;
        }
    }
    if (!dst) {
        nl_set_err_msg(extack, "Network address not specified");
        return -EINVAL;
    }
    u32 pid = NETLINK_CB(in_skb).portid;
    sk_buff* skb;
    if (ndm->ndm_flags & NTF_PROXY_ENTRY) {
        // Here the last argument is 0: the entry is only looked up, and a read request creates
        // nothing.
        pneigh_entry* pn = pneigh_lookup(tbl, net, dst, dev, 0);
        if (!pn) {
            nl_set_err_msg(extack, "Proxy neighbour entry not found");
            return -ENOENT;
        }
        skb = nlmsg_new(80 - NLMSG_HDRLEN, GFP_KERNEL);
        if (!skb)
            return -ENOBUFS;
        err = pneigh_fill_info(skb, pn, pid, nlh->nlmsg_seq, RTM_NEWNEIGH, 0, tbl);
    } else {
        if (!dev) {
            nl_set_err_msg(extack, "No device specified");
            return -EINVAL;
        }
        neighbour* neigh = neigh_lookup(tbl, dst, dev);
        if (!neigh) {
            nl_set_err_msg(extack, "Neighbour entry not found");
            return -ENOENT;
        }
        skb = nlmsg_new(NEIGH_NLMSG_SIZE, GFP_KERNEL);
        if (!skb) {
            neigh_release(neigh);
            return -ENOBUFS;
        }
        err = neigh_fill_info(skb, neigh, pid, nlh->nlmsg_seq, RTM_NEWNEIGH, 0);
        // The message is a copy, so the reference from the lookup can go whether or not the fill
        // succeeded.
        neigh_release(neigh);
    }
    if (err < 0) {
        kfree_skb(skb);
        return err;
    }
    return rtnl_unicast(skb, net, pid);
}

// Dump positions in the callback: table slot, chain, position in chain.
struct neigh_dump_filter {
    // Interface index that an entry's device must have; 0 lets all devices through.
    int dev_idx;
    // Index of the master device, 0 for no filter or -1 for entries without a master. The
    // attribute is unsigned, so a sender asks for -1 with 0xffffffff.
    int master_idx;
};

// Returns true for an entry to leave out. With a filter set, a proxy entry without a device is
// left out, as it cannot match an index.
bool neigh_ifindex_filtered(const net_device* dev, int filter_idx)
{
    return filter_idx && (!dev || dev->ifindex != filter_idx);
}

bool neigh_master_filtered(net_device* dev, int master_idx)
{
    if (!master_idx)
        return false;
    // No device counts as no master: such a proxy entry is listed for -1 and left out for a given
    // master index.
    net_device* master = dev ? netdev_master_upper_dev_get_rcu(dev) : nullptr;
    // -1 lists the entries whose device has no master.
    if (master_idx == -1)
        return master != nullptr;
    return !master || master->ifindex != master_idx;
}

// Checks a dump request and reads the two filters from it. In strict mode the header may carry
// only the family and the proxy flag, and a device is selected by attribute, not by ndm_ifindex.
// Otherwise attributes that mean nothing to a dump are skipped, as older senders may include them.
// The filter is written only after the parse has succeeded.
int neigh_valid_dump_req(const nlmsghdr* nlh, bool strict, neigh_dump_filter* filter, netlink_ext_ack* extack)
{
    nlattr* tb[NDA_POLICY_MAX + 1];
    int err;
    if (strict) {
        if (nlh->nlmsg_len < u32(nlmsg_msg_size(sizeof(neigh_msghdr)))) {
            nl_set_err_msg(extack, "Invalid header for neighbor dump request");
            return -EINVAL;
        }
        auto* ndm = static_cast<const neigh_msghdr*>(nlmsg_data(nlh));
        if (ndm->ndm_pad1 || ndm->ndm_pad2 || ndm->ndm_ifindex || ndm->ndm_state || ndm->ndm_type) {
            nl_set_err_msg(extack, "Invalid values in header for neighbor dump request");
            return -EINVAL;
        }
        if (ndm->ndm_flags & ~NTF_PROXY_ENTRY) {
            nl_set_err_msg(extack, "Invalid flags in header for neighbor dump request");
            return -EINVAL;
        }
        err = rtnl_nlmsg_parse(nlh, sizeof(neigh_msghdr), tb, NDA_POLICY_MAX, nda_neigh_policy.p, nla_validate_strict,
                               extack);
    } else {
        err = rtnl_nlmsg_parse(nlh, sizeof(neigh_msghdr), tb, NDA_POLICY_MAX, nda_neigh_policy.p, nla_validate_liberal,
                               extack);
    }
    if (err < 0)
        return err;
    for (int i = 0; i <= NDA_POLICY_MAX; ++i) {
        if (!tb[i])
            continue;
        if (i == NDA_IFINDEX)
            filter->dev_idx = int(nla_get_u32(tb[i]));
        else if (i == NDA_MASTER)
            filter->master_idx = int(nla_get_u32(tb[i]));
        else if (strict) {
            nl_set_err_msg(extack, "Unsupported attribute in neighbor dump request");
            return -EINVAL;
        }
    }
    return 0;
}

// Appends the table's matching entries until one does not fit, then returns -1 with the place to
// resume in args[1], the chain, and args[2], the position in it. If the third entry of chain 5
// does not fit, 5 and 2 are stored, and the next call goes to chain 5 and passes over positions 0
// and 1. A finished table leaves the chain number past the last one and returns 0.
int neigh_dump_table(neigh_table* tbl, sk_buff* skb, netlink_callback* cb, const neigh_dump_filter* filter,
                     int flags)
{
    struct net* net = sock_net(cb->skb->sk);
    int s_h = int(cb->args[1]);
    int s_idx = int(cb->args[2]);
    int idx = 0;
    int h;
    int rc = 0;
    // RCU keeps both the hash set and the entries on its chains from being freed during the walk,
    // so no reference is taken for each entry.
    rcu_read_lock();
    neigh_hash_set* nht = rcu_dereference(tbl->hash_set);
    for (h = s_h; h < (1 << nht->shift); h++) {
        // The stored position applies only to the chain where the last call stopped; later chains
        // start from their head.
        if (h > s_h)
            s_idx = 0;
        idx = 0;
        for (neighbour* n = rcu_dereference(nht->buckets[h]); n; n = rcu_dereference(n->chain_next)) {
            if (idx >= s_idx && dev_net(n->device) == net && !neigh_ifindex_filtered(n->device, filter->dev_idx) &&
                !neigh_master_filtered(n->device, filter->master_idx)) {
                if (neigh_fill_info(skb, n, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, RTM_NEWNEIGH,
                                    unsigned(flags)) < 0) {
                    rc = -1;
                    goto out;
                }
            }
            // Counts entries that were filtered out as well, so the position means the same place
            // in the chain on the next call. An entry that did not fit is not counted and is tried
            // again.
            idx++;
        }
    }
out:
    rcu_read_unlock();
    cb->args[1] = h;
    cb->args[2] = idx;
    return rc;
}

// The same walk over the proxy chains, with its place in args[3] and args[4]. The chains are held
// still by the table lock instead of RCU, and the namespace comes from the entry itself, because
// there may be no device to ask.
int pneigh_dump_table(neigh_table* tbl, sk_buff* skb, netlink_callback* cb, const neigh_dump_filter* filter,
                      int flags)
{
    struct net* net = sock_net(cb->skb->sk);
    int s_h = int(cb->args[3]);
    int s_idx = int(cb->args[4]);
    int idx = 0;
    int h;
    int rc = 0;
    read_lock_bh(&tbl->table_lock);
    // The mask is itself the last valid chain index, hence the inclusive bound.
    for (h = s_h; h <= int(PNEIGH_HASHMASK); h++) {
        if (h > s_h)
            s_idx = 0;
        idx = 0;
        for (pneigh_entry* n = tbl->proxy_buckets[h]; n; n = n->chain_next) {
            if (idx >= s_idx && n->netns == net && !neigh_ifindex_filtered(n->device, filter->dev_idx) &&
                !neigh_master_filtered(n->device, filter->master_idx)) {
                if (pneigh_fill_info(skb, n, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, RTM_NEWNEIGH,
                                     unsigned(flags), tbl) < 0) {
                    rc = -1;
                    goto out;
                }
            }
            idx++;
        }
    }
out:
    read_unlock_bh(&tbl->table_lock);
    cb->args[3] = h;
    cb->args[4] = idx;
    return rc;
}

// Dumps the entries of one family, or of all tables for family 0, over as many calls as the answer
// needs. args[0] keeps the table slot and the two table walkers keep their own places behind it.
// Once all slots are done, the next call skips each of them, adds nothing and returns length 0,
// which ends the dump.
int neigh_dump_info(sk_buff* skb, netlink_callback* cb)
{
    const nlmsghdr* nlh = cb->nlh;
    neigh_dump_filter filter = {};
    // Read through the smaller header because a sender may supply no more than the family, which
    // comes first in both.
    int family = reinterpret_cast<const rtgenmsg*>(nlmsg_data(nlh))->rtgen_family;
    bool proxy = false;
    // Here the flags must equal the proxy flag exactly; any further flag makes it an ordinary
    // dump.
    if (nlmsg_len(nlh) >= int(sizeof(neigh_msghdr)) &&
        static_cast<const neigh_msghdr*>(nlmsg_data(nlh))->ndm_flags == NTF_PROXY_ENTRY)
        proxy = true;
    int err = neigh_valid_dump_req(nlh, cb->strict_check, &filter, cb->extack);
    if (err < 0 && cb->strict_check)
        return err;
    // Without strict checking a malformed request is not refused but answered with an unfiltered
    // dump, so whatever the filter holds is cleared.
    if (err < 0)
        filter = {};
    // The extra flag tells the receiver that the list is a selection and not the full table.
    int flags = NLM_F_MULTI;
    if (filter.dev_idx || filter.master_idx)
        flags |= NLM_F_DUMP_FILTERED;
    int s_t = int(cb->args[0]);
    int t;
    for (t = 0; t < NEIGH_TBL_SLOTS; t++) {
        neigh_table* tbl = neigh_tables[t];
        if (!tbl)
            continue;
        if (t < s_t || (family && tbl->family != family))
            continue;
        // The places stored behind args[0] belong to the table where the last call stopped.
        // Without clearing them the next table would lose its first chains.
        if (t > s_t)
            memset(&cb->args[1], 0, sizeof(cb->args) - sizeof(cb->args[0]));
        err = proxy ? pneigh_dump_table(tbl, skb, cb, &filter, flags) : neigh_dump_table(tbl, skb, cb, &filter, flags);
        if (err < 0)
            break;
    }
    // After a break this is the unfinished slot, so the next call takes it up again.
    cb->args[0] = t;
    return int(skb->len);
}

// ---- Tables ----

u64 neigh_ms(long j) { return jiffies_to_msecs(unsigned(j)); }

// Returns the nest's length on success, not 0, so callers must test for a negative result. Times
// are stored in jiffies and reported in milliseconds. The table's default set has no device and so
// carries no interface index, which is how a reader recognises it.
int neightbl_fill_parms(sk_buff* skb, neigh_parms* parms)
{
    nlattr* nest = nla_nest_start_noflag(skb, NDTA_PARMS);
    if (!nest)
        return -ENOBUFS;
    // One stored byte limit is reported in two forms, in bytes and in packets; the packet form is
    // rounded down by the division.
    const int* v = parms->values;
    if ((parms->device && nla_put_u32(skb, NDTPA_IFINDEX, u32(parms->device->ifindex))) ||
        nla_put_u32(skb, NDTPA_REFCNT, u32(refcount_read(&parms->refs))) ||
        nla_put_u32(skb, NDTPA_QUEUE_LENBYTES, u32(v[NEIGH_VAR_QUEUE_LEN_BYTES])) ||
        nla_put_u32(skb, NDTPA_QUEUE_LEN, u32(v[NEIGH_VAR_QUEUE_LEN_BYTES] / NEIGH_QUEUE_UNIT)) ||
        nla_put_u32(skb, NDTPA_PROXY_QLEN, u32(v[NEIGH_VAR_PROXY_QLEN])) ||
        nla_put_u32(skb, NDTPA_APP_PROBES, u32(v[NEIGH_VAR_APP_SOLICIT])) ||
        nla_put_u32(skb, NDTPA_UCAST_PROBES, u32(v[NEIGH_VAR_UCAST_SOLICIT])) ||
        nla_put_u32(skb, NDTPA_MCAST_PROBES, u32(v[NEIGH_VAR_MCAST_SOLICIT])) ||
        nla_put_u32(skb, NDTPA_MCAST_REPROBES, u32(v[NEIGH_VAR_MCAST_RESOLICIT])) ||
        nla_put_u64_64bit(skb, NDTPA_REACHABLE_TIME, neigh_ms(parms->reachable_jiffies), NDTPA_PAD) ||
        nla_put_u64_64bit(skb, NDTPA_BASE_REACHABLE_TIME, neigh_ms(v[NEIGH_VAR_BASE_REACHABLE_TIME]), NDTPA_PAD) ||
        nla_put_u64_64bit(skb, NDTPA_GC_STALETIME, neigh_ms(v[NEIGH_VAR_GC_STALETIME]), NDTPA_PAD) ||
        nla_put_u64_64bit(skb, NDTPA_DELAY_PROBE_TIME, neigh_ms(v[NEIGH_VAR_DELAY_PROBE_TIME]), NDTPA_PAD) ||
        nla_put_u64_64bit(skb, NDTPA_RETRANS_TIME, neigh_ms(v[NEIGH_VAR_RETRANS_TIME]), NDTPA_PAD) ||
        nla_put_u64_64bit(skb, NDTPA_ANYCAST_DELAY, neigh_ms(v[NEIGH_VAR_ANYCAST_DELAY]), NDTPA_PAD) ||
        nla_put_u64_64bit(skb, NDTPA_PROXY_DELAY, neigh_ms(v[NEIGH_VAR_PROXY_DELAY]), NDTPA_PAD) ||
        nla_put_u64_64bit(skb, NDTPA_LOCKTIME, neigh_ms(v[NEIGH_VAR_LOCKTIME]), NDTPA_PAD) ||
        nla_put_u64_64bit(skb, NDTPA_INTERVAL_PROBE_TIME_MS, neigh_ms(v[NEIGH_VAR_INTERVAL_PROBE_TIME_MS]),
                          NDTPA_PAD)) {
        nla_nest_cancel(skb, nest);
        return -EMSGSIZE;
    }
    return nla_nest_end(skb, nest);
}

// Describes a table as a whole: limits, configuration, counters and its default parameter set. The
// table lock is held for reading from the first field to the last, and the failure label releases
// it, so a jump there is right only once the lock is taken.
int neightbl_fill_info(sk_buff* skb, neigh_table* tbl, u32 pid, u32 seq, int type, int flags)
{
    nlmsghdr* nlh = nlmsg_put(skb, pid, seq, type, sizeof(neightbl_msghdr), flags);
    if (!nlh)
        return -EMSGSIZE;
    auto* ndtmsg_hdr = static_cast<neightbl_msghdr*>(nlmsg_data(nlh));
    read_lock_bh(&tbl->table_lock);
    ndtmsg_hdr->ndtm_family = u8(tbl->family);
    ndtmsg_hdr->ndtm_pad1 = 0;
    ndtmsg_hdr->ndtm_pad2 = 0;
    if (nla_put_string(skb, NDTA_NAME, tbl->name) ||
        nla_put_u64_64bit(skb, NDTA_GC_INTERVAL, neigh_ms(tbl->gc_interval), NDTA_PAD) ||
        nla_put_u32(skb, NDTA_THRESH1, u32(tbl->gc_thresh1)) || nla_put_u32(skb, NDTA_THRESH2, u32(tbl->gc_thresh2)) ||
        nla_put_u32(skb, NDTA_THRESH3, u32(tbl->gc_thresh3)))
        goto nla_put_failure;
    {
        // The block ends the scope of these variables before the label; C++ does not allow a goto
        // to jump past initialisations into their scope.
        unsigned long now = jiffies;
        neigh_hash_set* nht = tbl->hash_set;
        // The mask is derived from the chain count: a shift of 3 means 8 chains and a mask of 7.
        // The two last-times are reported as ages in milliseconds, not as points in time.
        ndt_config ndc = {
            .ndtc_key_len = u16(tbl->key_length),
            .ndtc_entry_size = u16(tbl->entry_bytes),
            .ndtc_entries = u32(atomic_read(&tbl->entry_count)),
            .ndtc_last_flush = jiffies_to_msecs(now - tbl->last_forced_gc),
            .ndtc_last_rand = jiffies_to_msecs(now - tbl->last_rerandomise),
            .ndtc_hash_rnd = nht->seeds[0],
            .ndtc_hash_mask = (1u << nht->shift) - 1,
            .ndtc_hash_chain_gc = 0,
            .ndtc_proxy_qlen = tbl->proxy_backlog.qlen,
        };
        if (nla_put(skb, NDTA_CONFIG, sizeof(ndc), &ndc))
            goto nla_put_failure;
        const neigh_stats* st = tbl->counters;
        ndt_stats ndst = {
            .ndts_allocs = st->allocs,
            .ndts_destroys = st->destroys,
            .ndts_hash_grows = st->hash_grows,
            .ndts_res_failed = st->res_failed,
            .ndts_lookups = st->lookups,
            .ndts_hits = st->hits,
            .ndts_rcv_probes_mcast = st->rcv_probes_mcast,
            .ndts_rcv_probes_ucast = st->rcv_probes_ucast,
            .ndts_periodic_gc_runs = st->periodic_gc_runs,
            .ndts_forced_gc_runs = st->forced_gc_runs,
            .ndts_table_fulls = st->table_fulls,
        };
        if (nla_put_64bit(skb, NDTA_STATS, sizeof(ndst), &ndst, NDTA_PAD))
            goto nla_put_failure;
    }
    // The set embedded in the table must never belong to a device, or the message would present
    // one device's values as the defaults.
    BUG_ON(tbl->defaults.device);
    if (neightbl_fill_parms(skb, &tbl->defaults) < 0)
        goto nla_put_failure;
    read_unlock_bh(&tbl->table_lock);
    nlmsg_end(skb, nlh);
    return 0;
nla_put_failure:
    read_unlock_bh(&tbl->table_lock);
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

// The short form for a single device's set. It repeats the table name because each message has to
// say by itself which table the set belongs to.
int neightbl_fill_param_info(sk_buff* skb, neigh_table* tbl, neigh_parms* parms, u32 pid, u32 seq, int type,
                             int flags)
{
    nlmsghdr* nlh = nlmsg_put(skb, pid, seq, type, sizeof(neightbl_msghdr), flags);
    if (!nlh)
        return -EMSGSIZE;
    auto* h = static_cast<neightbl_msghdr*>(nlmsg_data(nlh));
    read_lock_bh(&tbl->table_lock);
    h->ndtm_family = u8(tbl->family);
    h->ndtm_pad1 = 0;
    h->ndtm_pad2 = 0;
    if (nla_put_string(skb, NDTA_NAME, tbl->name) < 0 || neightbl_fill_parms(skb, parms) < 0) {
        read_unlock_bh(&tbl->table_lock);
        nlmsg_cancel(skb, nlh);
        return -EMSGSIZE;
    }
    read_unlock_bh(&tbl->table_lock);
    nlmsg_end(skb, nlh);
    return 0;
}

// Sends for each table one message about the table and then one for each device set of the
// caller's namespace. args[0] holds the table slot and args[1] the number of sets already sent. If
// two sets went out and the third did not fit, the next call stores nothing new for those two but
// skips them. A table taken up again sends its own message once more first.
int neightbl_dump_info(sk_buff* skb, netlink_callback* cb)
{
    const nlmsghdr* nlh = cb->nlh;
    struct net* net = sock_net(skb->sk);
    // Only strict senders are held to an exact request: full header, zero padding and no
    // attributes, as this dump has no filters.
    if (cb->strict_check) {
        netlink_ext_ack* extack = cb->extack;
        if (nlh->nlmsg_len < u32(nlmsg_msg_size(sizeof(neightbl_msghdr)))) {
            nl_set_err_msg(extack, "Invalid header for neighbor table dump request");
            return -EINVAL;
        }
        auto* ndtm = static_cast<const neightbl_msghdr*>(nlmsg_data(nlh));
        if (ndtm->ndtm_pad1 || ndtm->ndtm_pad2) {
            nl_set_err_msg(extack, "Invalid values in header for neighbor table dump request");
            return -EINVAL;
        }
        if (nlmsg_attrlen(nlh, sizeof(*ndtm))) {
            nl_set_err_msg(extack, "Invalid data after header in neighbor table dump request");
            return -EINVAL;
        }
    }
    int family = reinterpret_cast<const rtgenmsg*>(nlmsg_data(nlh))->rtgen_family;
    int tbl_skip = int(cb->args[0]);
    int neigh_skip = int(cb->args[1]);
    int tidx, nidx = 0;
    for (tidx = 0; tidx < NEIGH_TBL_SLOTS; tidx++) {
        neigh_table* tbl = neigh_tables[tidx];
        if (!tbl)
            continue;
        if (tidx < tbl_skip || (family && tbl->family != family))
            continue;
        if (neightbl_fill_info(skb, tbl, NETLINK_CB(cb->skb).portid, nlh->nlmsg_seq, RTM_NEWNEIGHTBL,
                               NLM_F_MULTI) < 0)
            break;
        nidx = 0;
        neigh_parms* p;
        bool stopped = false;
        list_for_each_entry (p, &tbl->parms_all, table_link) {
            // The default set has already gone out inside the table's message.
            if (p == &tbl->defaults)
                continue;
            if (p->netns != net)
                continue;
            // Only sets of this namespace reach the count, so another namespace's sets do not
            // shift the place to resume.
            if (nidx < neigh_skip) {
                nidx++;
                continue;
            }
            if (neightbl_fill_param_info(skb, tbl, p, NETLINK_CB(cb->skb).portid, nlh->nlmsg_seq,
                                         RTM_NEWNEIGHTBL, NLM_F_MULTI) < 0) {
                stopped = true;
                break;
            }
            nidx++;
        }
        if (stopped)
            break;
        // A completed table: the next one starts from its first set, also
        // when its own message is what no longer fits.
        neigh_skip = 0;
        nidx = 0;
    }
    cb->args[0] = tidx;
    cb->args[1] = nidx;
    return int(skb->len);
}

// Wrapped in a struct for the same reason as the neighbour policy, and indexed by attribute type.
struct ndta_policy_table {
    nla_policy p[NDTA_MAX + 1];
};
constexpr ndta_policy_table make_ndta_policy()
{
    ndta_policy_table t{};
    t.p[NDTA_NAME] = nla_policy_entry(nla_kind_string);
    t.p[NDTA_THRESH1] = nla_policy_entry(nla_kind_u32);
    t.p[NDTA_THRESH2] = nla_policy_entry(nla_kind_u32);
    t.p[NDTA_THRESH3] = nla_policy_entry(nla_kind_u32);
    t.p[NDTA_GC_INTERVAL] = nla_policy_entry(nla_kind_u64);
    t.p[NDTA_PARMS] = nla_policy_entry(nla_kind_nested);
    return t;
}
constexpr ndta_policy_table ndta_policy = make_ndta_policy();

struct ndtpa_policy_table {
    nla_policy p[NDTPA_MAX + 1];
};
constexpr ndtpa_policy_table make_ndtpa_policy()
{
    ndtpa_policy_table t{};
    // Lists just the attributes that can be set. The reference count and the current reachable
    // time are reported by the dump, but neightbl_apply_parms has no case for them.
    const int u32s[] = {NDTPA_IFINDEX, NDTPA_QUEUE_LEN, NDTPA_PROXY_QLEN, NDTPA_APP_PROBES, NDTPA_UCAST_PROBES,
                        NDTPA_MCAST_PROBES, NDTPA_MCAST_REPROBES, NDTPA_QUEUE_LENBYTES};
    for (int a : u32s)
        t.p[a] = nla_policy_entry(nla_kind_u32);
    const int u64s[] = {NDTPA_BASE_REACHABLE_TIME, NDTPA_GC_STALETIME, NDTPA_DELAY_PROBE_TIME, NDTPA_RETRANS_TIME,
                        NDTPA_ANYCAST_DELAY, NDTPA_PROXY_DELAY, NDTPA_LOCKTIME};
    for (int a : u64s)
        t.p[a] = nla_policy_entry(nla_kind_u64);
    // A lower bound of 1 makes the parser refuse an interval of 0, so no check is needed where the
    // value is applied.
    nla_policy interval{};
    interval.kind = nla_kind_u64;
    interval.rule = nla_rule_min;
    interval.min = 1;
    interval.max = 0;
    t.p[NDTPA_INTERVAL_PROBE_TIME_MS] = interval;
    return t;
}
constexpr ndtpa_policy_table ndtpa_policy = make_ndtpa_policy();

// A byte limit of the queue as the signed value stores it: the packet form
// is converted and both are capped where the value would turn negative.
int neigh_queue_bytes(u64 bytes) { return bytes > u64(INT_MAX) ? INT_MAX : int(bytes); }

int neigh_ms_to_jiffies(const nlattr* a) { return int(msecs_to_jiffies(unsigned(nla_get_u64(a)))); }

// Stores each attribute that is present and leaves the others as they were. The caller holds the
// table lock for writing and has checked types and sizes against the policy. Both queue attributes
// write the same value, so if a request has both, the one with the higher number is applied last
// and stands.
void neightbl_apply_parms(neigh_parms* p, nlattr** tbp)
{
    for (int i = 1; i <= NDTPA_MAX; i++) {
        if (!tbp[i])
            continue;
        switch (i) {
        case NDTPA_QUEUE_LEN:
            // Widened to 64 bits before multiplying, so a large packet count cannot wrap to a
            // small limit; the helper then caps the product.
            neigh_var_set(p, NEIGH_VAR_QUEUE_LEN_BYTES, neigh_queue_bytes(u64(nla_get_u32(tbp[i])) * NEIGH_QUEUE_UNIT));
            break;
        case NDTPA_QUEUE_LENBYTES:
            // A limit of 3000000000 bytes, for instance, is stored as 2147483647.
            neigh_var_set(p, NEIGH_VAR_QUEUE_LEN_BYTES, neigh_queue_bytes(nla_get_u32(tbp[i])));
            break;
        case NDTPA_PROXY_QLEN: neigh_var_set(p, NEIGH_VAR_PROXY_QLEN, int(nla_get_u32(tbp[i]))); break;
        case NDTPA_APP_PROBES: neigh_var_set(p, NEIGH_VAR_APP_SOLICIT, int(nla_get_u32(tbp[i]))); break;
        case NDTPA_UCAST_PROBES: neigh_var_set(p, NEIGH_VAR_UCAST_SOLICIT, int(nla_get_u32(tbp[i]))); break;
        case NDTPA_MCAST_PROBES: neigh_var_set(p, NEIGH_VAR_MCAST_SOLICIT, int(nla_get_u32(tbp[i]))); break;
        case NDTPA_MCAST_REPROBES: neigh_var_set(p, NEIGH_VAR_MCAST_RESOLICIT, int(nla_get_u32(tbp[i]))); break;
        case NDTPA_BASE_REACHABLE_TIME:
            neigh_var_set(p, NEIGH_VAR_BASE_REACHABLE_TIME, neigh_ms_to_jiffies(tbp[i]));
            // The time in use is derived from the base, so it is drawn anew here; otherwise the
            // old one would stay in force until the next periodic draw.
            p->reachable_jiffies = int(neigh_rand_reach_time(neigh_var(p, NEIGH_VAR_BASE_REACHABLE_TIME)));
            break;
        case NDTPA_GC_STALETIME: neigh_var_set(p, NEIGH_VAR_GC_STALETIME, neigh_ms_to_jiffies(tbp[i])); break;
        case NDTPA_DELAY_PROBE_TIME:
            neigh_var_set(p, NEIGH_VAR_DELAY_PROBE_TIME, neigh_ms_to_jiffies(tbp[i]));
            // Sent after the value is stored, so that listeners read the new one. They are called
            // with the table lock held and must not sleep or take that lock.
            call_netevent_notifiers(NETEV_DELAY_PROBE_TIME_UPDATE, p);
            break;
        case NDTPA_INTERVAL_PROBE_TIME_MS:
            neigh_var_set(p, NEIGH_VAR_INTERVAL_PROBE_TIME_MS, neigh_ms_to_jiffies(tbp[i]));
            break;
        case NDTPA_RETRANS_TIME: neigh_var_set(p, NEIGH_VAR_RETRANS_TIME, neigh_ms_to_jiffies(tbp[i])); break;
        case NDTPA_ANYCAST_DELAY: neigh_var_set(p, NEIGH_VAR_ANYCAST_DELAY, neigh_ms_to_jiffies(tbp[i])); break;
        case NDTPA_PROXY_DELAY: neigh_var_set(p, NEIGH_VAR_PROXY_DELAY, neigh_ms_to_jiffies(tbp[i])); break;
        case NDTPA_LOCKTIME: neigh_var_set(p, NEIGH_VAR_LOCKTIME, neigh_ms_to_jiffies(tbp[i])); break;
        default: break;
        }
    }
}

// Finds a device's set by index and namespace. Index 0 means the default set, which only the
// initial namespace can reach; elsewhere it gives null, and neightbl_set answers -ENOENT.
neigh_parms* neigh_lookup_parms(neigh_table* tbl, struct net* net, int ifindex)
{
    neigh_parms* p;
    list_for_each_entry (p, &tbl->parms_all, table_link) {
        if ((p->device && p->device->ifindex == ifindex && p->netns == net) ||
            (!p->device && !ifindex && net == &init_net))
            return p;
    }
    return nullptr;
}

// Changes one parameter set, the table-wide limits, or both. The table is chosen by name, which is
// therefore required, and by family if one is given. All changes are made under a single hold of
// the table lock, and every exit after it is taken goes through the unlocking label.
int neightbl_set(sk_buff* skb, nlmsghdr* nlh, netlink_ext_ack* extack)
{
    struct net* net = netlink_sender_net(skb);
    nlattr* tb[NDTA_MAX + 1];
    int err = rtnl_nlmsg_parse(nlh, sizeof(neightbl_msghdr), tb, NDTA_MAX, ndta_policy.p, nla_validate_liberal, extack);
    if (err < 0)
        return err;
    if (!tb[NDTA_NAME])
        return -EINVAL;
    auto* ndtmsg_hdr = static_cast<neightbl_msghdr*>(nlmsg_data(nlh));
    neigh_table* tbl = nullptr;
    for (int tidx = 0; tidx < NEIGH_TBL_SLOTS; tidx++) {
        neigh_table* t = neigh_tables[tidx];
        // Family 0 matches any table, so the name alone decides then.
        if (!t || (ndtmsg_hdr->ndtm_family && t->family != ndtmsg_hdr->ndtm_family))
            continue;
        if (!nla_strcmp(tb[NDTA_NAME], t->name)) {
            tbl = t;
            break;
        }
    }
    if (!tbl)
        return -ENOENT;
    write_lock_bh(&tbl->table_lock);
    if (tb[NDTA_PARMS]) {
        nlattr* tbp[NDTPA_MAX + 1];
        err = nla_parse_nested(tbp, NDTPA_MAX, tb[NDTA_PARMS], ndtpa_policy.p, extack);
        if (err < 0)
            goto errout_tbl_lock;
        int ifindex = tbp[NDTPA_IFINDEX] ? int(nla_get_u32(tbp[NDTPA_IFINDEX])) : 0;
        neigh_parms* p = neigh_lookup_parms(tbl, net, ifindex);
        if (!p) {
            err = -ENOENT;
            goto errout_tbl_lock;
        }
        neightbl_apply_parms(p, tbp);
    }
    // Set ahead of the namespace test as its error code. The thresholds and the interval belong to
    // the table, which serves all namespaces, so only the initial one may change them.
    err = -ENOENT;
    if ((tb[NDTA_THRESH1] || tb[NDTA_THRESH2] || tb[NDTA_THRESH3] || tb[NDTA_GC_INTERVAL]) && net != &init_net)
        goto errout_tbl_lock;
    // Stored with WRITE_ONCE so that code reading the limit without the table lock sees either the
    // old or the new value whole.
    if (tb[NDTA_THRESH1])
        WRITE_ONCE(tbl->gc_thresh1, int(nla_get_u32(tb[NDTA_THRESH1])));
    if (tb[NDTA_THRESH2])
        WRITE_ONCE(tbl->gc_thresh2, int(nla_get_u32(tb[NDTA_THRESH2])));
    if (tb[NDTA_THRESH3])
        WRITE_ONCE(tbl->gc_thresh3, int(nla_get_u32(tb[NDTA_THRESH3])));
    if (tb[NDTA_GC_INTERVAL])
        WRITE_ONCE(tbl->gc_interval, int(msecs_to_jiffies(unsigned(nla_get_u64(tb[NDTA_GC_INTERVAL])))));
    err = 0;
errout_tbl_lock:
    write_unlock_bh(&tbl->table_lock);
    return err;
}

// Registered for family 0, so the handlers choose the table from the family in each message.
// Entries can be fetched singly or dumped; tables can only be dumped, and setting them has no dump
// side.
void neigh_init_handlers()
{
    rtnl_register(0, RTM_NEWNEIGH, neigh_add, nullptr, 0);
    rtnl_register(0, RTM_DELNEIGH, neigh_delete, nullptr, 0);
    rtnl_register(0, RTM_GETNEIGH, neigh_get, neigh_dump_info, 0);
    rtnl_register(0, RTM_GETNEIGHTBL, nullptr, neightbl_dump_info, 0);
    rtnl_register(0, RTM_SETNEIGHTBL, neightbl_set, nullptr, 0);
}

}  // namespace

// The table pointer becomes the entry's data and is used on each read, so neigh_stat_proc_remove
// has to run before the table goes away. The file is read-only and exists in the initial
// namespace.
int neigh_stat_proc_create(neigh_table* tbl)
{
    proc_dir_entry* pde =
        proc_create_net_data(tbl->name, 0444, init_net.proc_net_stat, &neigh_stat_seq_ops, sizeof(void*), tbl);
    return pde ? 0 : -ENOMEM;
}

// Finds the entry by name, so the table's name must not change while the file exists.
void neigh_stat_proc_remove(neigh_table* tbl) { remove_proc_entry(tbl->name, init_net.proc_net_stat); }

namespace {
int neigh_init()
{
    neigh_init_handlers();
    return 0;
}
}  // namespace

subsys_initcall(neigh_init);

}  // namespace orvek
