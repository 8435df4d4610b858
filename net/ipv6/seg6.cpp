// Segment routing over IPv6: the checks of a segment routing header (SRH),
// finding a packet's SRH (also for ICMPv6 errors about it), and the "SEG6"
// generic netlink family with the namespace's tunnel source. Keyed-hash
// (HMAC) support is not built: its two commands answer -ENOTSUPP.
#include <orvek/capability.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/genetlink.h>
#include <orvek/ipv6.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/printk.h>
#include <orvek/rcupdate.h>
#include <orvek/seg6.h>
#include <orvek/skbuff.h>
#include <orvek/slab.h>
#include <orvek/string.h>

namespace orvek {

// Checks a segment routing header in packet data, and keeps one IPv6 source address for each
// namespace, set and read over generic netlink. seg6_icmp_srh() calls seg6_get_srh(), which makes
// the header linear and passes it to seg6_validate_srh() before returning it. The address hangs
// off seg6_pernet_data: readers follow tun_src under RCU, while a writer swaps it under the lock
// and frees the old copy after a grace period. seg6_init() registers the per-namespace data before
// the family, so that commands find it in place; seg6_exit() goes the other way round.
bool seg6_validate_srh(ipv6_sr_hdr* srh, int len, bool reduced)
{
    if (len < int(sizeof(*srh)))
        return false;
    if (srh->type != IPV6_SRCRT_TYPE_4)
        return false;
    // hdrlen counts 8-byte units after the first one: 4 means (4 + 1) * 8 = 40 bytes. The match
    // must be exact, as the TLV walk below trusts len.
    if ((int(srh->hdrlen) + 1) << 3 != len)
        return false;
    // A reduced header may leave out the segment that is already the packet's destination, so
    // there segments_left may be one past the last stored entry. The later check allows that much
    // for both forms.
    if (!reduced && srh->segments_left > srh->first_segment)
        return false;
    // An address takes two 8-byte units, so hdrlen 4 gives 4 / 2 - 1 = 1 as the last index that
    // fits. hdrlen 0 gives -1, which refuses a header without addresses.
    int max_last_entry = (srh->hdrlen / 2) - 1;
    if (int(srh->first_segment) > max_last_entry)
        return false;
    if (srh->segments_left > srh->first_segment + 1)
        return false;

    // TLVs begin after first_segment + 1 addresses: with first_segment 1 that is 8 + (2 << 4) =
    // 40.
    int tlv_offset = int(sizeof(*srh)) + ((srh->first_segment + 1) << 4);
    int trailing = len - tlv_offset;
    if (trailing < 0)
        return false;
    const u8* p = reinterpret_cast<const u8*>(srh) + tlv_offset;
    // The TLVs must fill the rest exactly. A step takes at least sizeof(*tlv) bytes, so the loop
    // ends even when tlv->len is 0.
    while (trailing) {
        if (trailing < 2)
            return false;
        const sr6_tlv* tlv = reinterpret_cast<const sr6_tlv*>(p);
        int tlv_len = int(sizeof(*tlv)) + tlv->len;
        trailing -= tlv_len;
        if (trailing < 0)
            return false;
        p += tlv_len;
    }
    return true;
}

// Pulls the fixed part first, because hdrlen has to be read before the full length can be pulled.
// The result points into skb->data and holds until something moves that data.
ipv6_sr_hdr* seg6_get_srh(sk_buff* skb, int flags)
{
    unsigned int srhoff = 0;
    if (ipv6_find_hdr(skb, &srhoff, NEXTHDR_ROUTING, nullptr, &flags) < 0)
        return nullptr;
    if (!pskb_may_pull(skb, srhoff + sizeof(ipv6_sr_hdr)))
        return nullptr;
    auto* srh = reinterpret_cast<ipv6_sr_hdr*>(skb->data + srhoff);
    int len = (srh->hdrlen + 1) << 3;
    if (!pskb_may_pull(skb, srhoff + unsigned(len)))
        return nullptr;
    // The pull may have moved the data.
    srh = reinterpret_cast<ipv6_sr_hdr*>(skb->data + srhoff);
    if (!seg6_validate_srh(srh, len, true))
        return nullptr;
    return srh;
}

// The packet's data starts at the offending IPv6 header embedded in the
// error; the network header points there only while the SRH is looked for.
void seg6_icmp_srh(sk_buff* skb, inet6_skb_parm* opt)
{
    // This is an offset, not a pointer, so it still fits if the lookup moves the data.
    u16 network_header = skb->network_header;
    skb_reset_network_header(skb);
    ipv6_sr_hdr* srh = seg6_get_srh(skb, 0);
    if (srh && srh->type == IPV6_SRCRT_TYPE_4) {
        opt->flags |= IP6SKB_SEG6;
        opt->srhoff = u16(reinterpret_cast<unsigned char*>(srh) - skb->data);
    }
    skb->network_header = network_header;
}

// ---- The "SEG6" family ----

namespace {

seg6_pernet_data* seg6_pernet(struct net* net) { return net->ipv6.seg6_data; }

extern genl_family seg6_genl_family;

int seg6_genl_sethmac(sk_buff* skb, genl_info* info) { return -ENOTSUPP; }

int seg6_genl_set_tunsrc(sk_buff* skb, genl_info* info)
{
    if (!info->attrs[SEG6_ATTR_DST])
        return -EINVAL;
    seg6_pernet_data* sdata = seg6_pernet(genl_info_net(info));
    auto* val = static_cast<in6_addr*>(kmemdup(nla_data(info->attrs[SEG6_ATTR_DST]), sizeof(in6_addr), GFP_KERNEL));
    if (!val)
        return -ENOMEM;
    in6_addr* old;
    {
        // The family sets parallel_ops, so two writers can meet here. Under the lock they take out
        // different old pointers, and none is freed twice.
        mutex_guard g(&sdata->lock);
        old = rcu_dereference_protected(sdata->tun_src, true);
        rcu_assign_pointer(sdata->tun_src, val);
    }
    // A reader may have fetched the old pointer just before the swap; it must be done before the
    // memory goes.
    synchronize_net();
    kfree(old);
    return 0;
}

int seg6_genl_get_tunsrc(sk_buff* skb, genl_info* info)
{
    sk_buff* msg = genlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
    if (!msg)
        return -ENOMEM;
    void* hdr = genlmsg_put(msg, info->snd_portid, info->snd_seq, &seg6_genl_family, 0, SEG6_CMD_GET_TUNSRC);
    if (!hdr) {
        nlmsg_free(msg);
        return -ENOMEM;
    }
    int err;
    {
        // The address is copied into the message inside the read section, since a writer may free
        // it afterwards.
        rcu_read_guard g;
        in6_addr* tun_src = rcu_dereference(seg6_pernet(genl_info_net(info))->tun_src);
        err = nla_put(msg, SEG6_ATTR_DST, sizeof(in6_addr), tun_src);
    }
    if (err) {
        nlmsg_free(msg);
        return -ENOMEM;
    }
    genlmsg_end(msg, hdr);
    return genlmsg_reply(msg, info);
}

int seg6_genl_dumphmac_start(netlink_callback* cb) { return 0; }
int seg6_genl_dumphmac(sk_buff* skb, netlink_callback* cb) { return -ENOTSUPP; }
int seg6_genl_dumphmac_done(netlink_callback* cb) { return 0; }

// The entries are positional and must follow the attribute numbers. The second takes exactly
// sizeof(in6_addr) bytes, which the kmemdup() in seg6_genl_set_tunsrc() relies on.
constinit const nla_policy seg6_genl_policy[SEG6_ATTR_MAX + 1] = {
    {},
    {.kind = nla_kind_binary, .rule = nla_rule_range, .len = 0, .min = sizeof(in6_addr), .max = sizeof(in6_addr)},
    {.kind = nla_kind_s32},
    {.kind = nla_kind_u32},
    {.kind = nla_kind_binary},
    {.kind = nla_kind_u8},
    {.kind = nla_kind_u8},
    {.kind = nla_kind_nested},
};

constexpr u8 SEG6_VALIDATE = GENL_DONT_VALIDATE_STRICT | GENL_DONT_VALIDATE_DUMP;

constinit const genl_ops seg6_genl_ops[] = {
    {.doit = seg6_genl_sethmac, .cmd = SEG6_CMD_SETHMAC, .flags = GENL_ADMIN_PERM, .validate = SEG6_VALIDATE},
    {.start = seg6_genl_dumphmac_start,
     .dumpit = seg6_genl_dumphmac,
     .done = seg6_genl_dumphmac_done,
     .cmd = SEG6_CMD_DUMPHMAC,
     .flags = GENL_ADMIN_PERM,
     .validate = SEG6_VALIDATE},
    {.doit = seg6_genl_set_tunsrc, .cmd = SEG6_CMD_SET_TUNSRC, .flags = GENL_ADMIN_PERM, .validate = SEG6_VALIDATE},
    {.doit = seg6_genl_get_tunsrc, .cmd = SEG6_CMD_GET_TUNSRC, .flags = GENL_ADMIN_PERM, .validate = SEG6_VALIDATE},
};

constinit genl_family seg6_genl_family = {
    .hdrsize = 0,
    .name = "SEG6",
    .version = 1,
    .maxattr = SEG6_ATTR_MAX,
    .netnsok = true,
    .parallel_ops = true,
    .n_ops = u8(sizeof(seg6_genl_ops) / sizeof(seg6_genl_ops[0])),
    .resv_start_op = SEG6_CMD_GET_TUNSRC + 1,
    .policy = seg6_genl_policy,
    .ops = seg6_genl_ops,
};

// The state is complete before net points to it. tun_src starts as the unspecified address and is
// not null, so readers need no null check.
int seg6_net_init(struct net* net)
{
    auto* sdata = static_cast<seg6_pernet_data*>(kzalloc(sizeof(seg6_pernet_data), GFP_KERNEL));
    if (!sdata)
        return -ENOMEM;
    __mutex_init(&sdata->lock, "&sdata->lock", nullptr);
    sdata->tun_src = static_cast<in6_addr*>(kzalloc(sizeof(in6_addr), GFP_KERNEL));
    if (!sdata->tun_src) {
        kfree(sdata);
        return -ENOMEM;
    }
    net->ipv6.seg6_data = sdata;
    return 0;
}

void seg6_net_exit(struct net* net)
{
    seg6_pernet_data* sdata = seg6_pernet(net);
    net->ipv6.seg6_data = nullptr;
    if (!sdata)
        return;
    kfree(rcu_dereference_protected(sdata->tun_src, true));
    kfree(sdata);
}

pernet_operations ip6_segments_ops = {
    .init = seg6_net_init,
    .exit = seg6_net_exit,
};

}  // namespace

int seg6_init()
{
    int err = register_pernet_subsys(&ip6_segments_ops);
    if (err)
        return err;
    err = genl_register_family(&seg6_genl_family);
    if (err) {
        unregister_pernet_subsys(&ip6_segments_ops);
        return err;
    }
    pr_info("Segment Routing with IPv6\n");
    return 0;
}

void seg6_exit()
{
    genl_unregister_family(&seg6_genl_family);
    unregister_pernet_subsys(&ip6_segments_ops);
}

}  // namespace orvek
