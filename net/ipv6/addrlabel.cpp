// The address label table (the policy table of default address selection,
// RFC 6724 section 2.1) and its routing-netlink messages.
#include <orvek/addrconf.h>
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/net_namespace.h>
#include <orvek/netlink.h>
#include <orvek/nlattr.h>
#include <orvek/rculist.h>
#include <orvek/rtnetlink.h>
#include <orvek/slab.h>
#include <orvek/sock.h>
#include <orvek/socket_abi.h>

namespace orvek {

namespace {

// One row of the table.
struct label_entry {
    in6_addr prefix;  // bits past prefixlen cleared
    int prefixlen;
    int ifindex;  // 0: any device
    int addrtype;  // 0, or the one type an address must have
    u32 label;
    // Writers change these links under the table's spinlock, while lookups, get and dump follow
    // them under RCU alone.
    list_head list;
    rcu_head rcu;
};

// The rows every namespace starts with, all for any device.
struct default_label {
    in6_addr prefix;
    int prefixlen;
    u32 label;
};

// Only bytes 0 to 3, 10, 11 and 15 can be given; the others are zero. pfx(0x20, 0x02) is 2002::,
// and the seventh argument set to 1 with the others zero gives ::1.
constexpr in6_addr pfx(u8 b0, u8 b1, u8 b2 = 0, u8 b3 = 0, u8 b10 = 0, u8 b11 = 0, u8 b15 = 0)
{
    return in6_addr{{{b0, b1, b2, b3, 0, 0, 0, 0, 0, 0, b10, b11, 0, 0, 0, b15}}};
}

// The order here does not set the order of the table, because __ip6addrlbl_add sorts the rows by
// length as they go in. Two rows with the same prefix and length would make ip6addrlbl_net_init
// fail with -EEXIST. The ::/0 row catches whatever no longer prefix matches.
const default_label default_labels[] = {
    {pfx(0, 0), 0, 1},                     // ::/0
    {pfx(0xfc, 0), 7, 5},                  // unique local
    {pfx(0xfe, 0xc0), 10, 11},             // site-local
    {pfx(0x20, 0x02), 16, 2},              // 6to4
    {pfx(0x3f, 0xfe), 16, 12},             // 6bone
    {pfx(0x20, 0x01), 32, 6},              // Teredo
    {pfx(0x20, 0x01, 0x00, 0x10), 28, 7},  // ORCHID
    {pfx(0, 0, 0, 0, 0xff, 0xff), 96, 4},  // v4-mapped
    {pfx(0, 0), 96, 3},                    // v4-compatible
    {pfx(0, 0, 0, 0, 0, 0, 1), 128, 0},    // loopback
};

// The handlers copy 16 bytes of address and read a 4-byte label without looking at the attribute's
// length, so they depend on the parser to enforce these lengths.
constexpr nla_policy lbl_entry(u16 len)
{
    nla_policy p{};
    p.kind = nla_kind_unspec;
    p.len = len;
    return p;
}

// Indexed by attribute number, so the rows must stay in the order of the IFAL_ constants.
constexpr nla_policy ifal_policy[IFAL_MAX + 1] = {
    {},
    lbl_entry(sizeof(in6_addr)),  // IFAL_ADDRESS
    lbl_entry(sizeof(u32)),       // IFAL_LABEL
};

ip6addrlbl_table* table_of(struct net* net) { return &net->ipv6.addrlbl_table; }

// A zero in the row is a wildcard, but a zero in the query is not: a row bound to device 3 is
// passed over when the caller asks with ifindex 0.
bool entry_match(const label_entry* p, const in6_addr* addr, int addrtype, int ifindex)
{
    if (p->ifindex && p->ifindex != ifindex)
        return false;
    if (p->addrtype && p->addrtype != addrtype)
        return false;
    return ipv6_prefix_equal(addr, &p->prefix, unsigned(p->prefixlen));
}

// The first match is the best one only because __ip6addrlbl_add keeps the list sorted. The caller
// must be inside an RCU read section and may use the returned row only until that section ends.
label_entry* __ipv6_addr_label(struct net* net, const in6_addr* addr, int type, int ifindex)
{
    label_entry* p;
    list_for_each_entry_rcu(p, &table_of(net)->head, list)
    {
        if (entry_match(p, addr, type, ifindex))
            return p;
    }
    return nullptr;
}

// A new row, its type restriction drawn from the prefix; -EINVAL for a
// v4-mapped prefix longer than 96 bits.
label_entry* ip6addrlbl_alloc(const in6_addr* prefix, int prefixlen, int ifindex, u32 label)
{
    // The type comes from the prefix as passed in, before it is cut to prefixlen. Where the length
    // does not go with the type, the restriction is lifted and the prefix bits alone decide.
    int addrtype = int(ipv6_addr_type(prefix) & ADDR_TYPE_LABEL_MASK);
    switch (addrtype) {
    case int(ADDR_TYPE_MAPPED):
        if (prefixlen > 96)
            return ERR_PTR<label_entry>(-EINVAL);
        // A length of 80 cuts off the ffff in bytes 10 and 11, so the row is stored as ::/80. With
        // the restriction left on, it would miss the other addresses it covers.
        if (prefixlen < 96)
            addrtype = 0;
        break;
    case int(ADDR_TYPE_COMPATv4):
        if (prefixlen != 96)
            addrtype = 0;
        break;
    case int(ADDR_TYPE_LOOPBACK):
        // ::1 given with length 64 is stored as ::/64. Restricted to the loopback type, that row
        // could match nothing but ::1.
        if (prefixlen != 128)
            addrtype = 0;
        break;
    }
    auto* p = static_cast<label_entry*>(kzalloc(sizeof(label_entry), GFP_ATOMIC));
    if (!p)
        return ERR_PTR<label_entry>(-ENOMEM);
    // Rows are compared as whole addresses in add and delete, so the bits past prefixlen must be
    // cleared here or equal prefixes would look different.
    ipv6_addr_prefix(&p->prefix, prefix, prefixlen);
    p->prefixlen = prefixlen;
    p->ifindex = ifindex;
    p->addrtype = addrtype;
    p->label = label;
    INIT_LIST_HEAD(&p->list);
    return p;
}

// The row must be unlinked first. Readers that found it earlier may still be using it, so the
// memory is released only after a grace period.
void free_entry(label_entry* p) { kfree_rcu(p, rcu); }

// Longest prefix first; among equal lengths, rows bound to a device before
// the rows for any device. A row with the same prefix, length and device is
// looked for over the whole table, not only up to the insertion point: a
// second copy behind the first would survive the deletion of the first and
// bring the old label back. Caller holds the table's lock.
int __ip6addrlbl_add(struct net* net, label_entry* newp, bool replace)
{
    ip6addrlbl_table* t = table_of(net);
    label_entry* p;
    list_for_each_entry(p, &t->head, list)
    {
        if (p->prefixlen == newp->prefixlen && p->ifindex == newp->ifindex &&
            ipv6_addr_equal(&p->prefix, &newp->prefix)) {
            // The new row is not linked on this path; ip6addrlbl_add still owns it and frees it.
            if (!replace)
                return -EEXIST;
            // The new row takes the old one's position. Length and device are equal, so the sort
            // order holds, and a reader meets either the old row or the new one, with no gap
            // between them.
            list_replace_rcu(&p->list, &newp->list);
            free_entry(p);
            t->seq++;
            return 0;
        }
    }
    // If the search below finds no stopping point, the new row goes in before the head, which is
    // the end of the list.
    list_head* before = &t->head;
    list_head* pos;
    list_for_each(pos, &t->head)
    {
        p = owner_of<&label_entry::list>(pos);
        // Say the table holds /128, /96 for device 3, /96 for any device and /32. A new /96 for
        // device 4 stops at the any-device /96 and lands after device 3's row; a new /64 stops at
        // /32. Length outranks device: a /96 for any device wins over a /64 bound to the device.
        if ((p->prefixlen == newp->prefixlen && !p->ifindex) || p->prefixlen < newp->prefixlen) {
            before = pos;
            break;
        }
    }
    list_add_tail_rcu(&newp->list, before);
    // The counter moves on additions and replacements. It is changed under the lock and read by
    // get and dump without it, which is why they use READ_ONCE.
    t->seq++;
    return 0;
}

int ip6addrlbl_add(struct net* net, const in6_addr* prefix, int prefixlen, int ifindex, u32 label, bool replace)
{
    // Allocated before the lock is taken, so that the locked part does no more than search and
    // link.
    label_entry* p = ip6addrlbl_alloc(prefix, prefixlen, ifindex, label);
    if (IS_ERR(p))
        return int(PTR_ERR(p));
    ip6addrlbl_table* t = table_of(net);
    int err;
    {
        spin_guard g(&t->lock);
        err = __ip6addrlbl_add(net, p, replace);
    }
    // The row was never linked, so no reader can hold it and a plain kfree is enough.
    if (err)
        kfree(p);
    return err;
}

int ip6addrlbl_del(struct net* net, const in6_addr* prefix, int prefixlen, int ifindex)
{
    in6_addr masked;
    // The prefix is cut the same way as when the row was made, so a request with stray host bits
    // still finds its row.
    ipv6_addr_prefix(&masked, prefix, prefixlen);
    ip6addrlbl_table* t = table_of(net);
    int err = -ESRCH;
    spin_lock(&t->lock);
    label_entry* p;
    list_for_each_entry(p, &t->head, list)
    {
        // The device must match exactly: ifindex 0 removes the row for any device and leaves
        // device-bound rows of the same prefix alone. Add refuses duplicates, so stopping at the
        // first match is enough.
        if (p->prefixlen == prefixlen && p->ifindex == ifindex && ipv6_addr_equal(&p->prefix, &masked)) {
            list_del_rcu(&p->list);
            free_entry(p);
            err = 0;
            break;
        }
    }
    spin_unlock(&t->lock);
    return err;
}

// Also the unwinding of ip6addrlbl_net_init, so it has to cope with a table that is only partly
// filled.
void ip6addrlbl_net_exit(struct net* net)
{
    ip6addrlbl_table* t = table_of(net);
    spin_guard g(&t->lock);
    while (!list_empty(&t->head)) {
        label_entry* p = owner_of<&label_entry::list>(t->head.next);
        list_del_rcu(&p->list);
        free_entry(p);
    }
}

int ip6addrlbl_net_init(struct net* net)
{
    ip6addrlbl_table* t = table_of(net);
    // The list head and lock must be ready before the first ip6addrlbl_add below, which uses both.
    INIT_LIST_HEAD(&t->head);
    spin_lock_init(&t->lock);
    t->seq = 0;
    // The ten rows are distinct, so each addition succeeds unless memory runs out, and seq stands
    // at 10 afterwards.
    for (const auto& d : default_labels) {
        int err = ip6addrlbl_add(net, &d.prefix, d.prefixlen, 0, d.label, false);
        if (err) {
            ip6addrlbl_net_exit(net);
            return err;
        }
    }
    return 0;
}

pernet_operations ipv6_addr_label_ops = {
    .init = ip6addrlbl_net_init,
    .exit = ip6addrlbl_net_exit,
};

constexpr int IFAL_HDRLEN = int(sizeof(ifaddrlblmsg));

bool dev_index_exists(struct net* net, int ifindex)
{
    // The answer is a snapshot: no reference is kept, and the device may go away once the read
    // section ends.
    rcu_read_guard rcu;
    bool found = dev_get_by_index_rcu(net, ifindex) != nullptr;
    return found;
}
// Strict requests: no trailing bytes and no unknown attribute types.
constexpr unsigned IFAL_STRICT = nla_reject_trailing | nla_reject_unknown_type;

int ip6addrlbl_newdel(sk_buff* skb, nlmsghdr* nlh, netlink_ext_ack* extack)
{
    struct net* net = netlink_sender_net(skb);
    if (nlh->nlmsg_len < u32(nlmsg_msg_size(IFAL_HDRLEN))) {
        nl_set_err_msg(extack, "Invalid header length");
        return -EINVAL;
    }
    nlattr* tb[IFAL_MAX + 1];
    int err = __nla_parse(tb, IFAL_MAX, nlmsg_attrdata(nlh, IFAL_HDRLEN), nlmsg_attrlen(nlh, IFAL_HDRLEN),
                          ifal_policy, nla_validate_liberal, extack);
    if (err < 0)
        return err;
    const auto* ifal = static_cast<const ifaddrlblmsg*>(nlmsg_data(nlh));
    // Deletion must carry a label as well, though ip6addrlbl_del does not compare it.
    if (ifal->ifal_family != AF_INET6 || ifal->ifal_prefixlen > 128 || !tb[IFAL_ADDRESS] || !tb[IFAL_LABEL])
        return -EINVAL;
    in6_addr prefix;
    memcpy(&prefix, nla_data(tb[IFAL_ADDRESS]), sizeof(prefix));
    u32 label = nla_get_u32(tb[IFAL_LABEL]);
    // ipv6_addr_label returns this value when no row matches, so it cannot serve as a label.
    if (label == 0xffffffffu)
        return -EINVAL;
    const int ifindex = int(ifal->ifal_index);

    switch (nlh->nlmsg_type) {
    case RTM_NEWADDRLABEL:
        // Checked for additions only, so that a row can still be deleted after its device has
        // gone.
        if (ifindex && !dev_index_exists(net, ifindex))
            return -EINVAL;
        return ip6addrlbl_add(net, &prefix, ifal->ifal_prefixlen, ifindex, label,
                              (nlh->nlmsg_flags & NLM_F_REPLACE) != 0);
    case RTM_DELADDRLABEL:
        return ip6addrlbl_del(net, &prefix, ifal->ifal_prefixlen, ifindex);
    default:
        return -EOPNOTSUPP;
    }
}

// Must cover what ip6addrlbl_fill writes: the header, 16 bytes of address and 4 of label, with
// attribute headers these last two take 20 and 8 bytes. An attribute added there has to be added
// here too.
size_t ip6addrlbl_msgsize()
{
    return size_t(NLMSG_ALIGN(IFAL_HDRLEN) + nla_total_size(16) + nla_total_size(4));
}

int ip6addrlbl_fill(sk_buff* skb, const label_entry* p, u32 lseq, u32 portid, u32 seq, int event,
                    unsigned int flags)
{
    nlmsghdr* nlh = nlmsg_put(skb, portid, seq, event, IFAL_HDRLEN, int(flags));
    if (!nlh)
        return -EMSGSIZE;
    auto* ifal = static_cast<ifaddrlblmsg*>(nlmsg_data(nlh));
    ifal->ifal_family = AF_INET6;
    ifal->__ifal_reserved = 0;
    ifal->ifal_prefixlen = u8(p->prefixlen);
    ifal->ifal_flags = 0;
    ifal->ifal_index = unsigned(p->ifindex);
    // lseq is the table's change counter, while the seq argument is the request's netlink sequence
    // number placed in the message header.
    ifal->ifal_seq = lseq;
    if (nla_put(skb, IFAL_ADDRESS, 16, &p->prefix) < 0 || nla_put_u32(skb, IFAL_LABEL, p->label) < 0) {
        // Takes the half-written message back out, so that a dump can send the buffer with only
        // complete rows in it.
        nlmsg_cancel(skb, nlh);
        return -EMSGSIZE;
    }
    nlmsg_end(skb, nlh);
    return 0;
}

int ip6addrlbl_valid_get_req(sk_buff* skb, const nlmsghdr* nlh, nlattr** tb, netlink_ext_ack* extack)
{
    if (nlh->nlmsg_len < u32(nlmsg_msg_size(IFAL_HDRLEN))) {
        nl_set_err_msg(extack, "ipv6: Invalid header for addrlabel get request");
        return -EINVAL;
    }
    // Sockets that did not ask for strict checking skip the header and attribute tests below.
    if (!netlink_strict_get_check(skb))
        return __nla_parse(tb, IFAL_MAX, nlmsg_attrdata(nlh, IFAL_HDRLEN), nlmsg_attrlen(nlh, IFAL_HDRLEN),
                           ifal_policy, nla_validate_liberal, extack);
    const auto* ifal = static_cast<const ifaddrlblmsg*>(nlmsg_data(nlh));
    if (ifal->__ifal_reserved || ifal->ifal_flags || ifal->ifal_seq) {
        nl_set_err_msg(extack, "ipv6: Invalid values in header for addrlabel get request");
        return -EINVAL;
    }
    int err = __nla_parse(tb, IFAL_MAX, nlmsg_attrdata(nlh, IFAL_HDRLEN), nlmsg_attrlen(nlh, IFAL_HDRLEN),
                          ifal_policy, IFAL_STRICT, extack);
    if (err)
        return err;
    // A label is a known attribute and passes the parser, but it has no meaning in a query and is
    // refused here.
    for (int i = 0; i <= IFAL_MAX; i++) {
        if (tb[i] && i != IFAL_ADDRESS) {
            nl_set_err_msg(extack, "ipv6: Unsupported attribute in addrlabel get request");
            return -EINVAL;
        }
    }
    return 0;
}

int ip6addrlbl_get(sk_buff* in_skb, nlmsghdr* nlh, netlink_ext_ack* extack)
{
    struct net* net = netlink_sender_net(in_skb);
    nlattr* tb[IFAL_MAX + 1];
    int err = ip6addrlbl_valid_get_req(in_skb, nlh, tb, extack);
    if (err < 0)
        return err;
    const auto* ifal = static_cast<const ifaddrlblmsg*>(nlmsg_data(nlh));
    // The query is for one address, so only the full length of 128 is accepted.
    if (ifal->ifal_family != AF_INET6 || ifal->ifal_prefixlen != 128)
        return -EINVAL;
    const int ifindex = int(ifal->ifal_index);
    if ((ifindex && !dev_index_exists(net, ifindex)) || !tb[IFAL_ADDRESS])
        return -EINVAL;
    in6_addr addr;
    memcpy(&addr, nla_data(tb[IFAL_ADDRESS]), sizeof(addr));

    // Allocated before the read section starts, because a GFP_KERNEL allocation may sleep.
    sk_buff* skb = nlmsg_new(ip6addrlbl_msgsize(), GFP_KERNEL);
    if (!skb)
        return -ENOBUFS;
    err = -ESRCH;
    {
        rcu_read_guard rcu;
        // The label selection uses: the type masked as there, so that ::1
        // answers with its own row.
        int type = int(ipv6_addr_type(&addr) & ADDR_TYPE_LABEL_MASK);
        label_entry* p = __ipv6_addr_label(net, &addr, type, ifindex);
        u32 lseq = READ_ONCE(table_of(net)->seq);
        if (p)
            err = ip6addrlbl_fill(skb, p, lseq, NETLINK_CB(in_skb).portid, nlh->nlmsg_seq, RTM_NEWADDRLABEL, 0);
    }
    if (err < 0) {
        // The buffer was sized for exactly one such message, so running out of room means that
        // ip6addrlbl_msgsize and ip6addrlbl_fill disagree.
        WARN_ON(err == -EMSGSIZE);
        kfree_skb(skb);
        return err;
    }
    return rtnl_unicast(skb, net, NETLINK_CB(in_skb).portid);
}

int ip6addrlbl_valid_dump_req(const nlmsghdr* nlh, netlink_ext_ack* extack)
{
    if (nlh->nlmsg_len < u32(nlmsg_msg_size(IFAL_HDRLEN))) {
        nl_set_err_msg(extack, "ipv6: Invalid header for address label dump request");
        return -EINVAL;
    }
    const auto* ifal = static_cast<const ifaddrlblmsg*>(nlmsg_data(nlh));
    // A dump takes no filter: apart from the family, each header field must be zero, and no
    // attributes may follow.
    if (ifal->__ifal_reserved || ifal->ifal_prefixlen || ifal->ifal_flags || ifal->ifal_index || ifal->ifal_seq) {
        nl_set_err_msg(extack, "ipv6: Invalid values in header for address label dump request");
        return -EINVAL;
    }
    if (nlmsg_attrlen(nlh, IFAL_HDRLEN)) {
        nl_set_err_msg(extack, "ipv6: Invalid data after header for address label dump request");
        return -EINVAL;
    }
    return 0;
}

int ip6addrlbl_dump(sk_buff* skb, netlink_callback* cb)
{
    struct net* net = sock_net(skb->sk);
    if (cb->strict_check) {
        int err = ip6addrlbl_valid_dump_req(cb->nlh, cb->extack);
        if (err < 0)
            return err;
    }
    // Number of rows sent by earlier calls. If rows 0 to 6 fit and row 7 does not, the loop stops
    // before idx++ and stores 7, and the next call starts with row 7.
    const long start = cb->args[0];
    long idx = 0;
    rcu_read_lock();
    u32 lseq = READ_ONCE(table_of(net)->seq);
    label_entry* p;
    list_for_each_entry_rcu(p, &table_of(net)->head, list)
    {
        if (idx >= start) {
            if (ip6addrlbl_fill(skb, p, lseq, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, RTM_NEWADDRLABEL,
                                NLM_F_MULTI) < 0)
                break;
        }
        idx++;
    }
    rcu_read_unlock();
    cb->args[0] = idx;
    return int(skb->len);
}

}  // namespace

u32 ipv6_addr_label(struct net* net, const in6_addr* addr, int type, int ifindex)
{
    // Callers pass the full address type, but rows store only the masked bits, and entry_match
    // compares the two for equality.
    type &= int(ADDR_TYPE_LABEL_MASK);
    rcu_read_guard rcu;
    label_entry* p = __ipv6_addr_label(net, addr, type, ifindex);
    // The label is copied while the read section still protects the row.
    u32 label = p ? p->label : 0xffffffffu;
    return label;
}

int ipv6_addr_label_init() { return register_pernet_subsys(&ipv6_addr_label_ops); }

void ipv6_addr_label_cleanup() { unregister_pernet_subsys(&ipv6_addr_label_ops); }

int ipv6_addr_label_rtnl_register()
{
    // One handler serves both adding and deleting and tells them apart by message type. The
    // handlers are registered as unlocked and rely on the table's spinlock and RCU.
    static const rtnl_handler_spec handlers[] = {
        {nullptr, AF_INET6, RTM_NEWADDRLABEL, ip6addrlbl_newdel, nullptr, RTNL_HANDLER_UNLOCKED},
        {nullptr, AF_INET6, RTM_DELADDRLABEL, ip6addrlbl_newdel, nullptr, RTNL_HANDLER_UNLOCKED},
        {nullptr, AF_INET6, RTM_GETADDRLABEL, ip6addrlbl_get, ip6addrlbl_dump, RTNL_HANDLER_UNLOCKED},
    };
    return __rtnl_register_many(handlers, int(sizeof(handlers) / sizeof(handlers[0])));
}

}  // namespace orvek
