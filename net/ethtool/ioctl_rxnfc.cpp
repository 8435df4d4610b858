// Receive classification and hashing over SIOCETHTOOL: the classification
// record commands, the RSS indirection table and the RSS table/key/function
// commands, the queues rules and the RSS table use, and the system RSS key.
// All commands run under RTNL inside dev_ethtool.
#include "internal.h"

#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/random.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/uaccess.h>

namespace orvek {

namespace {

// The original form of the hash-field commands: command, flow type, data.
constexpr size_t RXNFC_SHORT = 16;

void __user* user_at(void __user* base, size_t off) { return static_cast<char __user*>(base) + off; }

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
