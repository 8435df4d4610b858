// Source address selection: the ordered rules of default address selection
// (RFC 6724 section 5) over the namespace's configured addresses.
#include <orvek/addrconf.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/ipv6_sockopt_abi.h>
#include <orvek/l3mdev.h>
#include <orvek/net_namespace.h>
#include <orvek/rcupdate.h>

namespace orvek {

namespace {

// The destination, described once per selection.
struct selection_dst {
    const in6_addr* addr;
    int ifindex;  // outgoing device, 0 for none
    int scope;    // its source scope (-1 for ::)
    u32 label;
    unsigned int prefs;  // IPV6_PREFER_SRC_TMP / _PUBLIC
};

// The rules in the order they are tried; larger results win.
enum : int {
    RULE_HAS_ADDR = 0,  // the empty best always loses
    RULE_SAME_ADDR,     // RFC rule 1
    RULE_SCOPE,         // rule 2
    RULE_PREFERRED,     // rule 3
    RULE_OIF,           // rule 5
    RULE_LABEL,         // rule 6
    RULE_PRIVACY,       // rule 7
    RULE_ORCHID,        // both in 2001:10::/28 or both outside
    RULE_PREFIX,        // rule 8
    RULE_COUNT,
};

// What is known of one candidate: the rules evaluated so far and their
// results.
struct selection_score {
    int rule;  // last rule evaluated, -1 for none
    int addr_type;
    inet6_ifaddr* ifa;
    u32 won_rules;  // bit i: rule i gave a non-zero result
    int scope_rank;
    int match_bits;
};

bool is_orchid(const in6_addr* a)
{
    return a->s6_addr[0] == 0x20 && a->s6_addr[1] == 0x01 && a->s6_addr[2] == 0x00 &&
           (a->s6_addr[3] & 0xf0) == 0x10;
}

int rule_value(struct net* net, selection_score* score, const selection_dst* dst, int i)
{
    if (i <= score->rule) {
        if (i == RULE_SCOPE)
            return score->scope_rank;
        if (i == RULE_PREFIX)
            return score->match_bits;
        return (score->won_rules >> i) & 1;
    }

    const inet6_ifaddr* ifa = score->ifa;
    int ret = 0;
    switch (i) {
    case RULE_HAS_ADDR:
        ret = ifa != nullptr;
        break;
    case RULE_SAME_ADDR:
        ret = ipv6_addr_equal(&ifa->addr, dst->addr);
        break;
    case RULE_SCOPE: {
        // A scope that suffices is better the smaller it is; one that
        // does not, the larger.
        int s = ipv6_addr_src_scope(score->addr_type);
        ret = s >= dst->scope ? -s : s - 128;
        score->scope_rank = ret;
        break;
    }
    case RULE_PREFERRED:
        ret = (score->addr_type & int(ADDR_TYPE_LABEL_MASK)) ||
              !(ifa->flags & (IFA_F_DEPRECATED | IFA_F_OPTIMISTIC));
        break;
    case RULE_OIF:
        ret = !dst->ifindex || dst->ifindex == ifa->idev->dev->ifindex;
        break;
    case RULE_LABEL:
        ret = ipv6_addr_label(net, &ifa->addr, score->addr_type, ifa->idev->dev->ifindex) == dst->label;
        break;
    case RULE_PRIVACY: {
        bool want_tmp = (dst->prefs & (IPV6_PREFER_SRC_PUBLIC | IPV6_PREFER_SRC_TMP))
                            ? (dst->prefs & IPV6_PREFER_SRC_TMP) != 0
                            : ifa->idev->conf.use_tempaddr >= 2;
        ret = ((ifa->flags & IFA_F_TEMPORARY) != 0) == want_tmp;
        break;
    }
    case RULE_ORCHID:
        ret = is_orchid(&ifa->addr) == is_orchid(dst->addr);
        break;
    case RULE_PREFIX: {
        ret = ipv6_addr_diff(&ifa->addr, dst->addr);
        if (ret > int(ifa->prefix_len))
            ret = int(ifa->prefix_len);
        score->match_bits = ret;
        break;
    }
    }
    if (ret)
        score->won_rules |= 1u << i;
    score->rule = i;
    return ret;
}

// Runs the device's addresses against the best so far; the index of the
// slot holding the best afterwards.
int __ipv6_dev_get_saddr(struct net* net, const selection_dst* dst, inet6_dev* idev, selection_score* scores, int best)
{
    inet6_ifaddr* ifa;
    list_for_each_entry_rcu(ifa, &idev->addresses, dev_node)
    {
        // Tentative addresses are not ours yet, unless optimistic.
        if ((ifa->flags & IFA_F_TENTATIVE) && !(ifa->flags & IFA_F_OPTIMISTIC))
            continue;
        selection_score* score = &scores[1 - best];
        score->addr_type = int(__ipv6_addr_type(&ifa->addr));
        if ((score->addr_type & 0xffff) == int(ADDR_TYPE_ANY) || (score->addr_type & int(ADDR_TYPE_MULTICAST)))
            continue;
        score->rule = -1;
        score->won_rules = 0;
        score->scope_rank = 0;
        score->match_bits = 0;
        score->ifa = ifa;

        for (int i = 0; i < RULE_COUNT; i++) {
            int best_v = rule_value(net, &scores[best], dst, i);
            int cand_v = rule_value(net, score, dst, i);
            if (best_v > cand_v)
                break;
            if (cand_v > best_v) {
                best = 1 - best;
                break;
            }
        }
    }
    return best;
}

int dev_get_saddr_of(struct net* net, const net_device* dev, const selection_dst* dst, selection_score* scores,
                     int best)
{
    inet6_dev* idev = __in6_dev_get(dev);
    return idev ? __ipv6_dev_get_saddr(net, dst, idev, scores, best) : best;
}

}  // namespace

int ipv6_dev_get_saddr(struct net* net, const net_device* dst_dev, const in6_addr* daddr, unsigned int prefs,
                       in6_addr* saddr)
{
    selection_score scores[2] = {};
    int best = 0;
    scores[best].rule = -1;

    const int dst_type = int(__ipv6_addr_type(daddr));
    selection_dst dst = {
        .addr = daddr,
        .ifindex = dst_dev ? dst_dev->ifindex : 0,
        .scope = ipv6_addr_src_scope(dst_type),
        .label = ipv6_addr_label(net, daddr, dst_type, dst_dev ? dst_dev->ifindex : 0),
        .prefs = prefs,
    };

    rcu_read_lock();
    int master_idx = 0;
    if (dst_dev) {
        inet6_dev* idev = __in6_dev_get(dst_dev);
        // Multicast and link-scoped destinations (and devices told to)
        // take their source from the outgoing device alone.
        if ((dst_type & int(ADDR_TYPE_MULTICAST)) || dst.scope <= IPV6_ADDR_SCOPE_LINKLOCAL ||
            (idev && idev->conf.use_oif_addrs_only)) {
            if (idev)
                best = __ipv6_dev_get_saddr(net, &dst, idev, scores, best);
            goto out;
        }
        master_idx = l3mdev_master_ifindex_rcu(dst_dev);
        if (netif_is_l3_master(dst_dev) || netif_is_l3_slave(dst_dev)) {
            // Inside an L3 domain the device and its master come first.
            best = dev_get_saddr_of(net, dst_dev, &dst, scores, best);
            net_device* master = l3mdev_master_dev_rcu(const_cast<net_device*>(dst_dev));
            if (master && master != dst_dev)
                best = dev_get_saddr_of(net, master, &dst, scores, best);
            // The best may have won before the scope rule was reached:
            // its rank is taken now, as a comparison would.
            if (scores[best].ifa) {
                for (int i = scores[best].rule + 1; i <= RULE_SCOPE; i++)
                    rule_value(net, &scores[best], &dst, i);
                if (scores[best].scope_rank >= 0)
                    goto out;
            }
        }
    }

    for_each_netdev(net, dev)
    {
        if (l3mdev_master_ifindex_rcu(dev) != master_idx)
            continue;
        best = dev_get_saddr_of(net, dev, &dst, scores, best);
    }

out:
    int err = -EADDRNOTAVAIL;
    if (scores[best].ifa) {
        *saddr = scores[best].ifa->addr;
        err = 0;
    }
    rcu_read_unlock();
    return err;
}
EXPORT_SYMBOL(ipv6_dev_get_saddr);

}  // namespace orvek
