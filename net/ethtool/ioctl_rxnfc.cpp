// Receive classification and hashing over SIOCETHTOOL: the classification
// record commands, the RSS indirection table and the RSS table/key/function
// commands, the queues rules and the RSS table use, and the system RSS key.
// All commands run under RTNL inside dev_ethtool.
#include "internal.h"

#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/etherdevice.h>
#include <orvek/flow_offload.h>
#include <orvek/random.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/uaccess.h>

namespace orvek {

namespace {

// The original form of the hash-field commands: command, flow type, data.
constexpr size_t RXNFC_SHORT = 16;

// Copies the classification record in: 16 bytes for the hash-field commands
// unless they name an RSS context, else the whole record.
int ethtool_rxnfc_copy_from_user(ethtool_rxnfc* rxnfc, size_t* size, u32 cmd, const void __user* useraddr)
{
    *size = sizeof(*rxnfc);
    if (cmd == ETHTOOL_GRXFH || cmd == ETHTOOL_SRXFH)
        *size = RXNFC_SHORT;
    memset(rxnfc, 0, sizeof(*rxnfc));
    if (copy_from_user(rxnfc, useraddr, *size))
        return -EFAULT;
    if ((cmd == ETHTOOL_GRXFH || cmd == ETHTOOL_SRXFH) && (rxnfc->flow_type & FLOW_RSS)) {
        *size = sizeof(*rxnfc);
        if (copy_from_user(rxnfc, useraddr, *size))
            return -EFAULT;
        // The caller may have changed the record between the two reads.
        if (!(rxnfc->flow_type & FLOW_RSS))
            return -EINVAL;
    }
    if (rxnfc->cmd != cmd)
        return -EINVAL;
    return 0;
}

u32 ethtool_rx_ring_count(net_device* dev, int* err)
{
    ethtool_rxnfc rx_rings = {};
    rx_rings.cmd = ETHTOOL_GRXRINGS;
    *err = dev->ethtool_ops->get_rxnfc(dev, &rx_rings, nullptr);
    return u32(rx_rings.data);
}

}  // namespace

int ethtool_get_rxnfc(net_device* dev, u32 cmd, void __user* useraddr)
{
    const ethtool_ops* ops = dev->ethtool_ops;
    if (!ops->get_rxnfc)
        return -EOPNOTSUPP;
    ethtool_rxnfc info;
    size_t info_size;
    int ret = ethtool_rxnfc_copy_from_user(&info, &info_size, cmd, useraddr);
    if (ret)
        return ret;
    u32* rule_buf = nullptr;
    if (info.cmd == ETHTOOL_GRXCLSRLALL && info.rule_cnt > 0) {
        if (info.rule_cnt > 0x200000)
            return -ENOMEM;
        rule_buf = static_cast<u32*>(kcalloc(info.rule_cnt, sizeof(u32), GFP_USER));
        if (!rule_buf)
            return -ENOMEM;
    }
    ret = ops->get_rxnfc(dev, &info, rule_buf);
    if (ret < 0)
        goto out;
    ret = 0;
    if (copy_to_user(useraddr, &info, info_size))
        ret = -EFAULT;
    else if (rule_buf && copy_to_user(user_at(useraddr, offsetof(ethtool_rxnfc, rule_locs)), rule_buf,
                                      size_t(info.rule_cnt) * sizeof(u32)))
        ret = -EFAULT;
out:
    kfree(rule_buf);
    return ret;
}

int ethtool_set_rxnfc(net_device* dev, u32 cmd, void __user* useraddr)
{
    if (!dev->ethtool_ops->set_rxnfc)
        return -EOPNOTSUPP;
    ethtool_rxnfc info;
    size_t info_size;
    int rc = ethtool_rxnfc_copy_from_user(&info, &info_size, cmd, useraddr);
    if (rc)
        return rc;
    rc = dev->ethtool_ops->set_rxnfc(dev, &info);
    if (rc)
        return rc;
    // The driver may have chosen the new rule's location.
    if (cmd == ETHTOOL_SRXCLSRLINS && copy_to_user(useraddr, &info, info_size))
        return -EFAULT;
    return 0;
}

int ethtool_get_rxnfc_rule_count(net_device* dev)
{
    ethtool_rxnfc info = {};
    info.cmd = ETHTOOL_GRXCLSRLCNT;
    int err = dev->ethtool_ops->get_rxnfc(dev, &info, nullptr);
    if (err)
        return err;
    return int(info.rule_cnt);
}

int ethtool_get_max_rxnfc_channel(net_device* dev, u64* max)
{
    const ethtool_ops* ops = dev->ethtool_ops;
    if (!ops->get_rxnfc)
        return -EOPNOTSUPP;
    int rule_cnt = ethtool_get_rxnfc_rule_count(dev);
    if (rule_cnt <= 0)
        return -EINVAL;
    ethtool_rxnfc* info = static_cast<ethtool_rxnfc*>(
        kzalloc(sizeof(ethtool_rxnfc) + size_t(rule_cnt) * sizeof(u32), GFP_KERNEL));
    if (!info)
        return -ENOMEM;
    info->cmd = ETHTOOL_GRXCLSRLALL;
    info->rule_cnt = u32(rule_cnt);
    int err = ops->get_rxnfc(dev, info, info->rule_locs);
    if (err)
        goto out;
    {
        u64 max_ring = 0;
        for (u32 i = 0; i < info->rule_cnt; i++) {
            ethtool_rxnfc rule_info = {};
            rule_info.cmd = ETHTOOL_GRXCLSRULE;
            rule_info.fs.location = info->rule_locs[i];
            err = ops->get_rxnfc(dev, &rule_info, nullptr);
            if (err)
                goto out;
            u64 cookie = rule_info.fs.ring_cookie;
            // Drop and wake rules, RSS-context rules and rules for a virtual
            // function use no queue of this device.
            if (cookie == RX_CLS_FLOW_DISC || cookie == RX_CLS_FLOW_WAKE || (rule_info.fs.flow_type & FLOW_RSS) ||
                (cookie >> 32 & 0xff))
                continue;
            u64 queue = cookie & 0xffffffffull;
            if (queue > max_ring)
                max_ring = queue;
        }
        *max = max_ring;
    }
out:
    kfree(info);
    return err;
}

int ethtool_get_max_rxfh_channel(net_device* dev, u32* max)
{
    const ethtool_ops* ops = dev->ethtool_ops;
    if (!ops->get_rxfh_indir_size || !ops->get_rxfh)
        return -EOPNOTSUPP;
    u32 dev_size = ops->get_rxfh_indir_size(dev);
    if (dev_size == 0)
        return -EOPNOTSUPP;
    u32* indir = static_cast<u32*>(kcalloc(dev_size, sizeof(u32), GFP_USER));
    if (!indir)
        return -ENOMEM;
    int ret = ops->get_rxfh(dev, indir, nullptr, nullptr);
    if (!ret) {
        u32 current_max = 0;
        for (u32 i = 0; i < dev_size; i++)
            if (indir[i] > current_max)
                current_max = indir[i];
        *max = current_max;
    }
    kfree(indir);
    return ret;
}

// ---- RSS tables ----------------------------------------------------------------------

namespace {

// Copies the user's table in, every entry below the ring count; size 0
// builds the default table instead.
int ethtool_copy_validate_indir(u32* indir, const void __user* useraddr, u32 size, u32 rx_rings, bool user)
{
    if (!user) {
        for (u32 i = 0; i < size; i++)
            indir[i] = rx_rings ? i % rx_rings : 0;
        return 0;
    }
    if (copy_from_user(indir, useraddr, size * sizeof(indir[0])))
        return -EFAULT;
    for (u32 i = 0; i < size; i++)
        if (indir[i] >= rx_rings)
            return -EINVAL;
    return 0;
}

}  // namespace

int ethtool_get_rxfh_indir(net_device* dev, void __user* useraddr)
{
    const ethtool_ops* ops = dev->ethtool_ops;
    if (!ops->get_rxfh_indir_size || !ops->get_rxfh)
        return -EOPNOTSUPP;
    u32 dev_size = ops->get_rxfh_indir_size(dev);
    if (dev_size == 0)
        return -EOPNOTSUPP;
    u32 user_size;
    void __user* size_at = user_at(useraddr, offsetof(ethtool_rxfh_indir, size));
    if (copy_from_user(&user_size, size_at, sizeof(user_size)))
        return -EFAULT;
    if (copy_to_user(size_at, &dev_size, sizeof(dev_size)))
        return -EFAULT;
    // A size of 0 only asks for the device's size.
    if (user_size == 0)
        return 0;
    if (user_size < dev_size)
        return -EINVAL;
    u32* indir = static_cast<u32*>(kcalloc(dev_size, sizeof(u32), GFP_USER));
    if (!indir)
        return -ENOMEM;
    int ret = ops->get_rxfh(dev, indir, nullptr, nullptr);
    if (!ret && copy_to_user(user_at(useraddr, offsetof(ethtool_rxfh_indir, ring_index)), indir,
                             dev_size * sizeof(u32)))
        ret = -EFAULT;
    kfree(indir);
    return ret;
}

int ethtool_set_rxfh_indir(net_device* dev, void __user* useraddr)
{
    const ethtool_ops* ops = dev->ethtool_ops;
    if (!ops->get_rxfh_indir_size || !ops->set_rxfh || !ops->get_rxnfc)
        return -EOPNOTSUPP;
    u32 dev_size = ops->get_rxfh_indir_size(dev);
    if (dev_size == 0)
        return -EOPNOTSUPP;
    u32 user_size;
    if (copy_from_user(&user_size, user_at(useraddr, offsetof(ethtool_rxfh_indir, size)), sizeof(user_size)))
        return -EFAULT;
    if (user_size != 0 && user_size != dev_size)
        return -EINVAL;
    u32* indir = static_cast<u32*>(kcalloc(dev_size, sizeof(u32), GFP_USER));
    if (!indir)
        return -ENOMEM;
    int ret;
    u32 rx_rings = ethtool_rx_ring_count(dev, &ret);
    if (ret)
        goto out;
    ret = ethtool_copy_validate_indir(indir, user_at(useraddr, offsetof(ethtool_rxfh_indir, ring_index)), dev_size,
                                      rx_rings, user_size != 0);
    if (ret)
        goto out;
    ret = ops->set_rxfh(dev, indir, nullptr, 0);
    if (ret)
        goto out;
    if (user_size == 0)
        dev->priv_flags &= ~IFF_RXFH_CONFIGURED;
    else
        dev->priv_flags |= IFF_RXFH_CONFIGURED;
out:
    kfree(indir);
    return ret;
}

int ethtool_get_rxfh(net_device* dev, void __user* useraddr)
{
    const ethtool_ops* ops = dev->ethtool_ops;
    if (!ops->get_rxfh)
        return -EOPNOTSUPP;
    u32 dev_indir_size = ops->get_rxfh_indir_size ? ops->get_rxfh_indir_size(dev) : 0;
    u32 dev_key_size = ops->get_rxfh_key_size ? ops->get_rxfh_key_size(dev) : 0;
    ethtool_rxfh rxfh;
    if (copy_from_user(&rxfh, useraddr, sizeof(rxfh)))
        return -EFAULT;
    if (rxfh.rsvd8[0] || rxfh.rsvd8[1] || rxfh.rsvd8[2] || rxfh.rsvd32)
        return -EINVAL;
    if (rxfh.rss_context && !ops->get_rxfh_context)
        return -EOPNOTSUPP;
    u32 user_indir_size = rxfh.indir_size;
    u32 user_key_size = rxfh.key_size;
    rxfh.indir_size = dev_indir_size;
    rxfh.key_size = dev_key_size;
    if (copy_to_user(useraddr, &rxfh, sizeof(rxfh)))
        return -EFAULT;
    if ((user_indir_size && user_indir_size != dev_indir_size) || (user_key_size && user_key_size != dev_key_size))
        return -EINVAL;
    size_t indir_bytes = size_t(user_indir_size) * sizeof(u32);
    size_t total_size = indir_bytes + user_key_size;
    u8* rss_config = static_cast<u8*>(kzalloc(total_size ? total_size : 1, GFP_USER));
    if (!rss_config)
        return -ENOMEM;
    u32* indir = user_indir_size ? reinterpret_cast<u32*>(rss_config) : nullptr;
    u8* hkey = user_key_size ? rss_config + indir_bytes : nullptr;
    u8 dev_hfunc = 0;
    int ret = rxfh.rss_context ? ops->get_rxfh_context(dev, indir, hkey, &dev_hfunc, rxfh.rss_context)
                               : ops->get_rxfh(dev, indir, hkey, &dev_hfunc);
    if (ret)
        goto out;
    if (copy_to_user(user_at(useraddr, offsetof(ethtool_rxfh, hfunc)), &dev_hfunc, sizeof(dev_hfunc)) ||
        copy_to_user(user_at(useraddr, offsetof(ethtool_rxfh, rss_config)), rss_config, total_size))
        ret = -EFAULT;
out:
    kfree(rss_config);
    return ret;
}

int ethtool_set_rxfh(net_device* dev, void __user* useraddr)
{
    const ethtool_ops* ops = dev->ethtool_ops;
    if (!ops->get_rxnfc || !ops->set_rxfh)
        return -EOPNOTSUPP;
    u32 dev_indir_size = ops->get_rxfh_indir_size ? ops->get_rxfh_indir_size(dev) : 0;
    u32 dev_key_size = ops->get_rxfh_key_size ? ops->get_rxfh_key_size(dev) : 0;
    ethtool_rxfh rxfh;
    if (copy_from_user(&rxfh, useraddr, sizeof(rxfh)))
        return -EFAULT;
    if (rxfh.rsvd8[0] || rxfh.rsvd8[1] || rxfh.rsvd8[2] || rxfh.rsvd32)
        return -EINVAL;
    if (rxfh.rss_context && !ops->set_rxfh_context)
        return -EOPNOTSUPP;
    if ((rxfh.indir_size && rxfh.indir_size != ETH_RXFH_INDIR_NO_CHANGE && rxfh.indir_size != dev_indir_size) ||
        (rxfh.key_size && rxfh.key_size != dev_key_size) ||
        (rxfh.indir_size == ETH_RXFH_INDIR_NO_CHANGE && rxfh.key_size == 0 && rxfh.hfunc == 0))
        return -EINVAL;
    size_t indir_bytes = rxfh.indir_size != ETH_RXFH_INDIR_NO_CHANGE ? size_t(dev_indir_size) * sizeof(u32) : 0;
    u8* rss_config = static_cast<u8*>(kzalloc(indir_bytes + rxfh.key_size + 1, GFP_USER));
    if (!rss_config)
        return -ENOMEM;
    u32* indir = nullptr;
    u8* hkey = nullptr;
    bool delete_ctx = false;
    int ret;
    u32 rx_rings = ethtool_rx_ring_count(dev, &ret);
    if (ret)
        goto out;
    if (rxfh.indir_size != ETH_RXFH_INDIR_NO_CHANGE) {
        indir = reinterpret_cast<u32*>(rss_config);
        if (rxfh.indir_size) {
            ret = ethtool_copy_validate_indir(indir, user_at(useraddr, offsetof(ethtool_rxfh, rss_config)),
                                              rxfh.indir_size, rx_rings, true);
            if (ret)
                goto out;
        } else if (rxfh.rss_context == 0) {
            ethtool_copy_validate_indir(indir, nullptr, dev_indir_size, rx_rings, false);
        } else {
            delete_ctx = true;
        }
    }
    if (rxfh.key_size) {
        hkey = rss_config + indir_bytes;
        size_t key_at = offsetof(ethtool_rxfh, rss_config) + size_t(rxfh.indir_size != ETH_RXFH_INDIR_NO_CHANGE
                                                                         ? rxfh.indir_size
                                                                         : 0) * sizeof(u32);
        if (copy_from_user(hkey, user_at(useraddr, key_at), rxfh.key_size)) {
            ret = -EFAULT;
            goto out;
        }
    }
    if (rxfh.rss_context)
        ret = ops->set_rxfh_context(dev, indir, hkey, rxfh.hfunc, &rxfh.rss_context, delete_ctx);
    else
        ret = ops->set_rxfh(dev, indir, hkey, rxfh.hfunc);
    if (ret)
        goto out;
    if (copy_to_user(user_at(useraddr, offsetof(ethtool_rxfh, rss_context)), &rxfh.rss_context,
                     sizeof(rxfh.rss_context))) {
        ret = -EFAULT;
        goto out;
    }
    if (!rxfh.rss_context) {
        if (rxfh.indir_size == 0)
            dev->priv_flags &= ~IFF_RXFH_CONFIGURED;
        else if (rxfh.indir_size != ETH_RXFH_INDIR_NO_CHANGE)
            dev->priv_flags |= IFF_RXFH_CONFIGURED;
    }
out:
    kfree(rss_config);
    return ret;
}

// ---- Rules in the shared offload form ------------------------------------------------

namespace {

// The keys a converted rule can match, each at its offset in the key and
// mask records.
struct rx_flow_key {
    flow_dissector_key_basic basic;
    union {
        flow_dissector_key_ipv4_addrs ipv4;
        flow_dissector_key_ipv6_addrs ipv6;
    };
    flow_dissector_key_ports tp;
    flow_dissector_key_ip ip;
    flow_dissector_key_vlan vlan;
    flow_dissector_key_eth_addrs eth_addrs;
};

struct rx_flow_match {
    flow_dissector dissector;
    rx_flow_key key;
    rx_flow_key mask;
};

void use_key(rx_flow_match* m, flow_dissector_key_id id, size_t offset)
{
    m->dissector.used_keys |= u64(1) << id;
    m->dissector.offset[id] = u16(offset);
}

bool nonzero(const void* p, size_t n)
{
    const u8* b = static_cast<const u8*>(p);
    for (size_t i = 0; i < n; i++)
        if (b[i])
            return true;
    return false;
}

// TCP or UDP over IPv4: addresses, ports and type of service, each when its
// mask asks for it.
void match_ip4(rx_flow_match* m, const ethtool_tcpip4_spec& v, const ethtool_tcpip4_spec& k)
{
    if (k.ip4src || k.ip4dst) {
        m->key.ipv4.src = be32(v.ip4src);
        m->mask.ipv4.src = be32(k.ip4src);
        m->key.ipv4.dst = be32(v.ip4dst);
        m->mask.ipv4.dst = be32(k.ip4dst);
        use_key(m, FLOW_DISSECTOR_KEY_IPV4_ADDRS, offsetof(rx_flow_key, ipv4));
    }
    if (k.psrc || k.pdst) {
        m->key.tp.src = be16(v.psrc);
        m->mask.tp.src = be16(k.psrc);
        m->key.tp.dst = be16(v.pdst);
        m->mask.tp.dst = be16(k.pdst);
        use_key(m, FLOW_DISSECTOR_KEY_PORTS, offsetof(rx_flow_key, tp));
    }
    if (k.tos) {
        m->key.ip.tos = v.tos;
        m->mask.ip.tos = k.tos;
        use_key(m, FLOW_DISSECTOR_KEY_IP, offsetof(rx_flow_key, ip));
    }
}

// The same over IPv6, with the traffic class.
void match_ip6(rx_flow_match* m, const ethtool_tcpip6_spec& v, const ethtool_tcpip6_spec& k)
{
    if (nonzero(k.ip6src, sizeof(k.ip6src)) || nonzero(k.ip6dst, sizeof(k.ip6dst))) {
        memcpy(&m->key.ipv6.src, v.ip6src, 16);
        memcpy(&m->mask.ipv6.src, k.ip6src, 16);
        memcpy(&m->key.ipv6.dst, v.ip6dst, 16);
        memcpy(&m->mask.ipv6.dst, k.ip6dst, 16);
        use_key(m, FLOW_DISSECTOR_KEY_IPV6_ADDRS, offsetof(rx_flow_key, ipv6));
    }
    if (k.psrc || k.pdst) {
        m->key.tp.src = be16(v.psrc);
        m->mask.tp.src = be16(k.psrc);
        m->key.tp.dst = be16(v.pdst);
        m->mask.tp.dst = be16(k.pdst);
        use_key(m, FLOW_DISSECTOR_KEY_PORTS, offsetof(rx_flow_key, tp));
    }
    if (k.tclass) {
        m->key.ip.tos = v.tclass;
        m->mask.ip.tos = k.tclass;
        use_key(m, FLOW_DISSECTOR_KEY_IP, offsetof(rx_flow_key, ip));
    }
}

// A VLAN tag (network order) into the key's id, drop-eligible bit and
// priority.
void split_tci(flow_dissector_key_vlan* v, u16 tci_be)
{
    u16 tci = be16_to_cpu(be16(tci_be));
    v->vlan_id = tci & 0xfff;
    v->vlan_dei = (tci >> 12) & 1;
    v->vlan_priority = tci >> 13;
}

}  // namespace

ethtool_rx_flow_rule* ethtool_rx_flow_rule_create(const ethtool_rx_flow_spec_input* input)
{
    const ethtool_rx_flow_spec* fs = input->fs;
    auto* flow = static_cast<ethtool_rx_flow_rule*>(
        kzalloc(sizeof(ethtool_rx_flow_rule) + sizeof(rx_flow_match), GFP_KERNEL));
    if (!flow)
        return static_cast<ethtool_rx_flow_rule*>(ERR_PTR(-ENOMEM));
    flow->rule = flow_rule_alloc(1);
    if (!flow->rule) {
        kfree(flow);
        return static_cast<ethtool_rx_flow_rule*>(ERR_PTR(-ENOMEM));
    }
    auto* m = reinterpret_cast<rx_flow_match*>(flow->priv);
    flow->rule->match.dissector = &m->dissector;
    flow->rule->match.key = &m->key;
    flow->rule->match.mask = &m->mask;
    // The basic key is always used: the network protocol (and the IP
    // protocol) of the flow kind.
    use_key(m, FLOW_DISSECTOR_KEY_BASIC, offsetof(rx_flow_key, basic));
    m->mask.basic.n_proto = be16(0xffff);

    switch (fs->flow_type & ~u32(FLOW_EXT | FLOW_MAC_EXT | FLOW_RSS)) {
    case TCP_V4_FLOW:
    case UDP_V4_FLOW: {
        bool tcp = (fs->flow_type & ~u32(FLOW_EXT | FLOW_MAC_EXT | FLOW_RSS)) == TCP_V4_FLOW;
        m->key.basic.n_proto = cpu_to_be16(ETH_P_IP);
        m->key.basic.ip_proto = tcp ? 6 : 17;
        m->mask.basic.ip_proto = 0xff;
        match_ip4(m, tcp ? fs->h_u.tcp_ip4_spec : fs->h_u.udp_ip4_spec,
                  tcp ? fs->m_u.tcp_ip4_spec : fs->m_u.udp_ip4_spec);
        break;
    }
    case TCP_V6_FLOW:
    case UDP_V6_FLOW: {
        bool tcp = (fs->flow_type & ~u32(FLOW_EXT | FLOW_MAC_EXT | FLOW_RSS)) == TCP_V6_FLOW;
        m->key.basic.n_proto = cpu_to_be16(ETH_P_IPV6);
        m->key.basic.ip_proto = tcp ? 6 : 17;
        m->mask.basic.ip_proto = 0xff;
        match_ip6(m, tcp ? fs->h_u.tcp_ip6_spec : fs->h_u.udp_ip6_spec,
                  tcp ? fs->m_u.tcp_ip6_spec : fs->m_u.udp_ip6_spec);
        break;
    }
    case ETHER_FLOW: {
        const ethtool_ether_spec& v = fs->h_u.ether_spec;
        const ethtool_ether_spec& k = fs->m_u.ether_spec;
        if (nonzero(k.h_source, 6) || nonzero(k.h_dest, 6)) {
            memcpy(m->key.eth_addrs.src, v.h_source, 6);
            memcpy(m->mask.eth_addrs.src, k.h_source, 6);
            memcpy(m->key.eth_addrs.dst, v.h_dest, 6);
            memcpy(m->mask.eth_addrs.dst, k.h_dest, 6);
            use_key(m, FLOW_DISSECTOR_KEY_ETH_ADDRS, offsetof(rx_flow_key, eth_addrs));
        }
        m->key.basic.n_proto = be16(0);
        m->mask.basic.n_proto = be16(0);
        if (k.h_proto) {
            m->key.basic.n_proto = be16(v.h_proto);
            m->mask.basic.n_proto = be16(k.h_proto);
        }
        break;
    }
    default:
        ethtool_rx_flow_rule_destroy(flow);
        return static_cast<ethtool_rx_flow_rule*>(ERR_PTR(-EINVAL));
    }

    if (fs->flow_type & FLOW_EXT) {
        const ethtool_flow_ext& v = fs->h_ext;
        const ethtool_flow_ext& k = fs->m_ext;
        if (k.vlan_etype) {
            m->key.vlan.vlan_tpid = be16(v.vlan_etype);
            m->mask.vlan.vlan_tpid = be16(k.vlan_etype);
        }
        if (k.vlan_tci) {
            split_tci(&m->key.vlan, v.vlan_tci);
            split_tci(&m->mask.vlan, k.vlan_tci);
        }
        if (k.vlan_etype || k.vlan_tci)
            use_key(m, FLOW_DISSECTOR_KEY_VLAN, offsetof(rx_flow_key, vlan));
    }
    if (fs->flow_type & FLOW_MAC_EXT) {
        memcpy(m->key.eth_addrs.dst, fs->h_ext.h_dest, 6);
        memcpy(m->mask.eth_addrs.dst, fs->m_ext.h_dest, 6);
        use_key(m, FLOW_DISSECTOR_KEY_ETH_ADDRS, offsetof(rx_flow_key, eth_addrs));
    }

    flow_action_entry* act = &flow->rule->action.entries[0];
    if (fs->ring_cookie == RX_CLS_FLOW_DISC) {
        act->id = FLOW_ACTION_DROP;
    } else if (fs->ring_cookie == RX_CLS_FLOW_WAKE) {
        act->id = FLOW_ACTION_WAKE;
    } else {
        act->id = FLOW_ACTION_RX_QUEUE_MAPPING;
        act->rx_queue.index = u32(fs->ring_cookie & 0xffffffffu);
        act->rx_queue.vf = u8(fs->ring_cookie >> 32);
        if (fs->flow_type & FLOW_RSS)
            act->rx_queue.ctx = input->rss_ctx;
    }
    return flow;
}

void ethtool_rx_flow_rule_destroy(ethtool_rx_flow_rule* flow)
{
    kfree(flow->rule);
    kfree(flow);
}

// ---- The system RSS key ---------------------------------------------------------------

namespace {
// The key is filled once, on first use, and shared by every driver after.
constinit bool netdev_rss_key_filled = false;
}  // namespace

void netdev_rss_key_fill(void* buffer, size_t len)
{
    BUG_ON(len > NETDEV_RSS_KEY_LEN);
    if (!netdev_rss_key_filled) {
        get_random_bytes(netdev_rss_key, NETDEV_RSS_KEY_LEN);
        netdev_rss_key_filled = true;
    }
    memcpy(buffer, netdev_rss_key, len);
}

}  // namespace orvek
