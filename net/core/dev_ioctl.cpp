// The classic interface requests: one device named in the request, one
// attribute read (under RCU) or changed (under RTNL), with the capability
// each change needs checked before any module is loaded; the interface
// list; hardware time-stamping with its pass-through to lower devices.
#include <orvek/capability.h>
#include <orvek/dsa.h>
#include <orvek/ethtool.h>
#include <orvek/if.h>
#include <orvek/kmod.h>
#include <orvek/net_tstamp.h>
#include <orvek/netdevice.h>
#include <orvek/netlink.h>
#include <orvek/phy.h>
#include <orvek/rtnetlink.h>
#include <orvek/string.h>
#include <orvek/uaccess.h>
#include <orvek/user_namespace.h>

namespace orvek {

namespace {

// Answers interface requests that carry an ifreq. dev_ioctl is the entry: it terminates the name,
// cuts off an address label, checks capabilities and lets dev_load try to bring in a missing
// driver. Plain reads then go to dev_ifsioc_locked under RCU, while changes and driver requests go
// to dev_ifsioc under RTNL. Time-stamping requests pass on to a PHY or the device's driver, and
// the generic_hwtstamp_*_lower functions let a stacked device hand the same request to the one
// below it. The ifreq is both input and output, so need_copyout tells the caller whether to return
// it to user space.
sockaddr* as_sockaddr(sockaddr* a) { return a; }

// The value requests: read under RCU, each field once.
int dev_ifsioc_locked(struct net* net, ifreq* ifr, unsigned int cmd)
{
    rcu_read_guard guard;
    net_device* dev = dev_get_by_name_rcu(net, ifr->ifr_name);
    if (!dev)
        return -ENODEV;
    switch (cmd) {
    case SIOCGIFFLAGS:
        // The field is a short, so only the low 16 bits of the flag word are reported.
        ifr->ifr_flags = short(dev_get_flags(dev));
        return 0;
    case SIOCGIFMETRIC:
        ifr->ifr_metric = 0;
        return 0;
    case SIOCGIFMTU:
        ifr->ifr_mtu = int(READ_ONCE(dev->mtu));
        return 0;
    case SIOCGIFSLAVE:
        return -EINVAL;
    case SIOCGIFMAP:
        ifr->ifr_map.mem_start = READ_ONCE(dev->mem_start);
        ifr->ifr_map.mem_end = READ_ONCE(dev->mem_end);
        // The request's fields are narrower than the device's: the base address is cut to 16 bits
        // and the interrupt number to 8, so interrupt 300 reads back as 44.
        ifr->ifr_map.base_addr = (unsigned short)READ_ONCE(dev->base_addr);
        ifr->ifr_map.irq = (unsigned char)READ_ONCE(dev->irq);
        ifr->ifr_map.dma = READ_ONCE(dev->dma);
        ifr->ifr_map.port = READ_ONCE(dev->if_port);
        return 0;
    case SIOCGIFINDEX:
        ifr->ifr_ifindex = READ_ONCE(dev->ifindex);
        return 0;
    case SIOCGIFTXQLEN:
        ifr->ifr_qlen = int(READ_ONCE(dev->tx_queue_len));
        return 0;
    default:
        // dev_ioctl passes on just the seven requests handled above. Coming here means one was
        // added there without a case in this switch.
        WARN_ON(1);
        return -ENOTTY;
    }
}

// A missing handler is reported as -EOPNOTSUPP before presence is looked at, so a detached device
// gives -ENODEV only for a request its driver supports.
int dev_eth_ioctl(net_device* dev, ifreq* ifr, unsigned int cmd)
{
    const net_device_ops* ops = dev->netdev_ops;
    if (!ops || !ops->ndo_eth_ioctl)
        return -EOPNOTSUPP;
    if (!netif_device_present(dev))
        return -ENODEV;
    return ops->ndo_eth_ioctl(dev, ifr, int(cmd));
}

int net_hwtstamp_validate(const kernel_hwtstamp_config* cfg)
{
    // A flag bit outside the known one is refused, not ignored.
    if (cfg->flags & ~HWTSTAMP_FLAG_BONDED_PHC_INDEX)
        return -EINVAL;
    // The casts also catch negative values: -1 becomes 4294967295 and fails the upper bound.
    if (unsigned(cfg->tx_type) > unsigned(HWTSTAMP_TX_LAST) ||
        unsigned(cfg->rx_filter) > unsigned(HWTSTAMP_FILTER_LAST))
        return -ERANGE;
    return 0;
}

// The device's attached PHY when that PHY does the time stamping.
phy_device* stamping_phy(const net_device* dev)
{
    auto* phydev = static_cast<phy_device*>(dev->phydev);
    return phy_has_hwtstamp(phydev) ? phydev : nullptr;
}

int dev_get_hwtstamp(net_device* dev, ifreq* ifr)
{
    const net_device_ops* ops = dev->netdev_ops;
    // A driver without the newer operation gets the raw request, and dev_eth_ioctl makes the
    // presence check itself.
    if (!ops->ndo_hwtstamp_get)
        return dev_eth_ioctl(dev, ifr, SIOCGHWTSTAMP);
    if (!netif_device_present(dev))
        return -ENODEV;
    kernel_hwtstamp_config kcfg{};
    kcfg.ifr = ifr;
    int err = dev_get_hwtstamp_phylib(dev, &kcfg);
    if (err)
        return err;
    // When a lower device has already written its answer to user space, kcfg was not filled in,
    // and copying it would overwrite that answer.
    if (!kcfg.copied_to_user) {
        hwtstamp_config cfg;
        hwtstamp_config_from_kernel(&cfg, &kcfg);
        if (copy_to_user(ifr->ifr_data, &cfg, sizeof(cfg)))
            return -EFAULT;
    }
    return 0;
}

// Validates the user's configuration before any driver sees it, then returns what was actually
// set, since the driver or PHY works on kcfg and may have altered it.
int dev_set_hwtstamp(net_device* dev, ifreq* ifr)
{
    const net_device_ops* ops = dev->netdev_ops;
    hwtstamp_config cfg;
    if (copy_from_user(&cfg, ifr->ifr_data, sizeof(cfg)))
        return -EFAULT;
    kernel_hwtstamp_config kcfg{};
    hwtstamp_config_to_kernel(&kcfg, &cfg);
    kcfg.ifr = ifr;
    int err = net_hwtstamp_validate(&kcfg);
    if (err)
        return err;
    // A switch that time-stamps itself keeps its conduit from doing so.
    if (netdev_uses_dsa(dev) && dsa_stubs) {
        netlink_ext_ack extack{};
        err = dsa_stubs->master_hwtstamp_validate(dev, &kcfg, &extack);
        if (err) {
            if (extack._msg)
                netdev_err(dev, "%s\n", extack._msg);
            return err;
        }
    }
    // The checks above also cover this older path, but the driver receives the original request
    // here, not the converted kcfg.
    if (!ops->ndo_hwtstamp_set)
        return dev_eth_ioctl(dev, ifr, SIOCSHWTSTAMP);
    if (!netif_device_present(dev))
        return -ENODEV;
    err = dev_set_hwtstamp_phylib(dev, &kcfg, nullptr);
    if (err)
        return err;
    if (!kcfg.copied_to_user) {
        hwtstamp_config_from_kernel(&cfg, &kcfg);
        if (copy_to_user(ifr->ifr_data, &cfg, sizeof(cfg)))
            return -EFAULT;
    }
    return 0;
}

// Serves a lower device that only knows the ioctl form. The request is rebuilt under that device's
// name, and what follows the name, including the user's data pointer, is copied in before the call
// and back after it. kcfg->ifr must therefore be set.
int generic_hwtstamp_ioctl_lower(net_device* dev, unsigned int cmd, kernel_hwtstamp_config* kcfg)
{
    ifreq ifrr;
    memset(&ifrr, 0, sizeof(ifrr));
    strscpy(ifrr.ifr_name, dev->name, IFNAMSIZ);  // padded with NULs by the memset
    memcpy(reinterpret_cast<char*>(&ifrr) + IFREQ_NAMSIZ, reinterpret_cast<char*>(kcfg->ifr) + IFREQ_NAMSIZ,
           sizeof(ifrr) - IFREQ_NAMSIZ);
    int err = dev_eth_ioctl(dev, &ifrr, cmd);
    if (err)
        return err;
    memcpy(reinterpret_cast<char*>(kcfg->ifr) + IFREQ_NAMSIZ, reinterpret_cast<char*>(&ifrr) + IFREQ_NAMSIZ,
           sizeof(ifrr) - IFREQ_NAMSIZ);
    // Tells the caller that the handler has dealt with user memory itself, so that kcfg is not
    // copied out on top.
    kcfg->copied_to_user = true;
    return 0;
}

int dev_siocbond(net_device* dev, ifreq* ifr, unsigned int cmd)
{
    const net_device_ops* ops = dev->netdev_ops;
    if (!ops->ndo_siocbond)
        return -EOPNOTSUPP;
    if (!netif_device_present(dev))
        return -ENODEV;
    return ops->ndo_siocbond(dev, ifr, int(cmd));
}

int dev_siocdevprivate(net_device* dev, ifreq* ifr, void __user* data, unsigned int cmd)
{
    const net_device_ops* ops = dev->netdev_ops;
    if (!ops->ndo_siocdevprivate)
        return -EOPNOTSUPP;
    if (!netif_device_present(dev))
        return -ENODEV;
    return ops->ndo_siocdevprivate(dev, ifr, data, int(cmd));
}

int dev_siocwandev(net_device* dev, if_settings* ifs)
{
    const net_device_ops* ops = dev->netdev_ops;
    if (!ops->ndo_siocwandev)
        return -EOPNOTSUPP;
    if (!netif_device_present(dev))
        return -ENODEV;
    return ops->ndo_siocwandev(dev, ifs);
}

}  // namespace

// The PHY library's operations, null while there are none. The readers load the pointer once and
// answer -EOPNOTSUPP when it is null.
const phylib_stub_ops* phylib_stubs;

// A time-stamping PHY takes precedence over the driver. The driver branch calls ndo_hwtstamp_get
// unchecked, so callers test for it first.
int dev_get_hwtstamp_phylib(net_device* dev, kernel_hwtstamp_config* cfg)
{
    if (phy_device* phydev = stamping_phy(dev)) {
        cfg->source = HWTSTAMP_SOURCE_PHYLIB;
        const phylib_stub_ops* stubs = READ_ONCE(phylib_stubs);
        return stubs ? stubs->hwtstamp_get(phydev, cfg) : -EOPNOTSUPP;
    }
    cfg->source = HWTSTAMP_SOURCE_NETDEV;
    return dev->netdev_ops->ndo_hwtstamp_get(dev, cfg);
}

// Sets the PHY when it does the stamping, otherwise the driver. With IFF_SEE_ALL_HWTSTAMP_REQUESTS
// the driver is set first and the PHY second, and a refusal by the PHY has to be undone in the
// driver.
int dev_set_hwtstamp_phylib(net_device* dev, kernel_hwtstamp_config* cfg, netlink_ext_ack* extack)
{
    const net_device_ops* ops = dev->netdev_ops;
    phy_device* phydev = stamping_phy(dev);
    bool see_all = dev->priv_flags & IFF_SEE_ALL_HWTSTAMP_REQUESTS;
    cfg->source = phydev ? HWTSTAMP_SOURCE_PHYLIB : HWTSTAMP_SOURCE_NETDEV;
    kernel_hwtstamp_config old_cfg{};
    bool changed = false;
    if (phydev && see_all) {
        // The old settings are read before the driver is changed, as they are what a rollback
        // restores. Failing to read them ends the request with nothing changed.
        old_cfg.ifr = cfg->ifr;
        int err = ops->ndo_hwtstamp_get(dev, &old_cfg);
        if (err)
            return err;
    }
    if (!phydev || see_all) {
        int err = ops->ndo_hwtstamp_set(dev, cfg, extack);
        if (err) {
            if (extack && extack->_msg)
                netdev_err(dev, "%s\n", extack->_msg);
            return err;
        }
    }
    if (!phydev)
        return 0;
    // Decides whether a rollback is needed: if rx_filter went from 0 to 1 and the PHY then
    // refuses, the driver gets 0 back; with equal settings it is not called again.
    if (see_all)
        changed = old_cfg.flags != cfg->flags || old_cfg.tx_type != cfg->tx_type || old_cfg.rx_filter != cfg->rx_filter;
    const phylib_stub_ops* stubs = READ_ONCE(phylib_stubs);
    int err = stubs ? stubs->hwtstamp_set(phydev, cfg, extack) : -EOPNOTSUPP;
    if (err) {
        // The driver keeps what it had before the request.
        if (changed)
            ops->ndo_hwtstamp_set(dev, &old_cfg, nullptr);
        return err;
    }
    return 0;
}

// For a stacked device passing the request down. A null dev means there is no lower device and
// gives -ENODEV; the driver's operation decides between the kernel form and the rebuilt ioctl.
int generic_hwtstamp_get_lower(net_device* dev, kernel_hwtstamp_config* kcfg)
{
    if (!dev)
        return -ENODEV;
    if (dev->netdev_ops->ndo_hwtstamp_get)
        return dev_get_hwtstamp_phylib(dev, kcfg);
    return generic_hwtstamp_ioctl_lower(dev, SIOCGHWTSTAMP, kcfg);
}

int generic_hwtstamp_set_lower(net_device* dev, kernel_hwtstamp_config* kcfg, netlink_ext_ack* extack)
{
    if (!dev)
        return -ENODEV;
    if (dev->netdev_ops->ndo_hwtstamp_set)
        return dev_set_hwtstamp_phylib(dev, kcfg, extack);
    return generic_hwtstamp_ioctl_lower(dev, SIOCSHWTSTAMP, kcfg);
}

// Runs under RTNL, which keeps the device found here from going away, as no reference is taken on
// it.
int dev_ifsioc(struct net* net, ifreq* ifr, void __user* data, unsigned int cmd)
{
    net_device* dev = __dev_get_by_name(net, ifr->ifr_name);
    if (!dev)
        return -ENODEV;
    const net_device_ops* ops = dev->netdev_ops;
    switch (cmd) {
    case SIOCSIFFLAGS:
        // ifr_flags is signed: without the cast, a set bit 15 would spread into bits 16 to 31 of
        // the flag word.
        return dev_change_flags(dev, (unsigned short)ifr->ifr_flags, nullptr);
    case SIOCSIFMETRIC:
        return -EOPNOTSUPP;
    case SIOCSIFMTU:
        return dev_set_mtu(dev, ifr->ifr_mtu);
    case SIOCSIFHWADDR:
        // The request holds 14 address bytes: a longer address would be
        // read past it.
        if (dev->addr_len > sizeof(ifr->ifr_hwaddr.sa_data))
            return -EINVAL;
        return dev_set_mac_address_user(dev, as_sockaddr(&ifr->ifr_hwaddr), nullptr);
    case SIOCSIFHWBROADCAST:
        if (ifr->ifr_hwaddr.sa_family != dev->type)
            return -EINVAL;
        // Copies the shorter of the two lengths: 6 bytes for an Ethernet address, and at most the
        // 14 the request holds for a longer one, whose remaining bytes stay as they were.
        memcpy(dev->broadcast, ifr->ifr_hwaddr.sa_data,
               dev->addr_len < sizeof(ifr->ifr_hwaddr.sa_data) ? dev->addr_len : sizeof(ifr->ifr_hwaddr.sa_data));
        call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
        return 0;
    case SIOCSIFMAP:
        if (!ops->ndo_set_config)
            return -EOPNOTSUPP;
        if (!netif_device_present(dev))
            return -ENODEV;
        return ops->ndo_set_config(dev, &ifr->ifr_map);
    case SIOCADDMULTI:
    case SIOCDELMULTI:
        if (!ops->ndo_set_rx_mode || ifr->ifr_hwaddr.sa_family != 0)
            return -EINVAL;
        if (!netif_device_present(dev))
            return -ENODEV;
        if (cmd == SIOCADDMULTI)
            return dev_mc_add_global(dev, reinterpret_cast<const unsigned char*>(ifr->ifr_hwaddr.sa_data));
        return dev_mc_del_global(dev, reinterpret_cast<const unsigned char*>(ifr->ifr_hwaddr.sa_data));
    case SIOCSIFTXQLEN:
        if (ifr->ifr_qlen < 0)
            return -EINVAL;
        return dev_change_tx_queue_len(dev, unsigned(ifr->ifr_qlen));
    case SIOCSIFNAME:
        // The new name comes from user space and may lack its terminator.
        ifr->ifr_newname[IFNAMSIZ - 1] = '\0';
        return dev_change_name(dev, ifr->ifr_newname);
    case SIOCWANDEV:
        return dev_siocwandev(dev, &ifr->ifr_settings);
    case SIOCGMIIPHY:
    case SIOCGMIIREG:
    case SIOCSMIIREG:
        return dev_eth_ioctl(dev, ifr, cmd);
    case SIOCBONDENSLAVE:
    case SIOCBONDRELEASE:
    case SIOCBONDSETHWADDR:
    case SIOCBONDSLAVEINFOQUERY:
    case SIOCBONDINFOQUERY:
    case SIOCBONDCHANGEACTIVE:
        return dev_siocbond(dev, ifr, cmd);
    case SIOCSHWTSTAMP:
        return dev_set_hwtstamp(dev, ifr);
    case SIOCGHWTSTAMP:
        return dev_get_hwtstamp(dev, ifr);
    default:
        // The private range is 16 requests wide, SIOCDEVPRIVATE itself and the 15 after it.
        if (cmd >= SIOCDEVPRIVATE && cmd <= SIOCDEVPRIVATE + 15)
            return dev_siocdevprivate(dev, ifr, data, cmd);
        return -EINVAL;
    }
}

// Tries to load a driver for a name that does not exist yet. Nothing is returned: the caller looks
// the name up again and reports -ENODEV if it is still missing.
void dev_load(struct net* net, const char* name)
{
    bool present;
    {
        // The read section ends before request_module, which sleeps while the module loads.
        rcu_read_guard guard;
        present = dev_get_by_name_rcu(net, name) != nullptr;
    }
    if (present)
        return;
    // Starts as "not loaded", so a caller with only CAP_SYS_MODULE still gets the second attempt.
    // For "foo0" the first asks for "netdev-foo0"; the plain name "foo0" is tried only if that
    // fails or was not allowed.
    int no_module = 1;
    if (capable(CAP_NET_ADMIN))
        no_module = request_module("netdev-%s", name);
    if (no_module && capable(CAP_SYS_MODULE))
        request_module("%s", name);
}

int dev_ifconf(struct net* net, ifconf __user* uifc)
{
    ifconf ifc;
    if (copy_from_user(&ifc, uifc, sizeof(ifc)))
        return -EFAULT;
    char __user* pos = ifc.ifc_buf;
    int len = ifc.ifc_len;
    int total = 0;
    rtnl_lock();
    for_each_netdev(net, dev) {
        // Each device writes behind the ones before it: with a 100-byte buffer and 40 bytes used,
        // the next gets offset 40 and 60 bytes of room. A null buffer is handed on as null,
        // without adding the offset to it.
        int done = inet_gifconf(dev, pos ? pos + total : nullptr, len - total, int(sizeof(ifreq)));
        if (done < 0) {
            rtnl_unlock();
            return -EFAULT;
        }
        total += done;
    }
    rtnl_unlock();
    if (put_user(total, &uifc->ifc_len))
        return -EFAULT;
    return 0;
}

// need_copyout may be null. It starts as true and is cleared only for the group of changes and
// bond queries whose ifreq need not go back to user space.
int dev_ioctl(struct net* net, unsigned int cmd, ifreq* ifr, void __user* data, bool* need_copyout)
{
    if (need_copyout)
        *need_copyout = true;
    // Handled ahead of the rest because the name is the output here and the index the input, so
    // there is no label to cut and no module to load.
    if (cmd == SIOCGIFNAME) {
        ifr->ifr_name[IFNAMSIZ - 1] = '\0';
        return netdev_get_name(net, ifr->ifr_name, ifr->ifr_ifindex);
    }

    ifr->ifr_name[IFNAMSIZ - 1] = '\0';
    // A ':' starts an address label: the device is the part before it, and
    // the label comes back in the answers.
    char* colon = strchr(ifr->ifr_name, ':');
    // Only one byte is overwritten: "eth0:1" becomes "eth0" with the "1" still behind the
    // terminator, so restore() has just the ':' to put back.
    if (colon)
        *colon = '\0';
    auto restore = [&] {
        if (colon)
            *colon = ':';
    };
    // Asks for the capability in the user namespace that owns this network namespace, so a
    // container's administrator can pass. The capable() call below asks for it in the initial user
    // namespace.
    auto admin = [&] { return ns_capable(net->user_ns, CAP_NET_ADMIN); };
    auto no_copyout = [&] {
        if (need_copyout)
            *need_copyout = false;
    };
    int ret;

    switch (cmd) {
    case SIOCGIFHWADDR:
        dev_load(net, ifr->ifr_name);
        ret = dev_get_mac_address(as_sockaddr(&ifr->ifr_hwaddr), net, ifr->ifr_name);
        restore();
        return ret;
    case SIOCGIFFLAGS:
    case SIOCGIFMETRIC:
    case SIOCGIFMTU:
    case SIOCGIFSLAVE:
    case SIOCGIFMAP:
    case SIOCGIFINDEX:
    case SIOCGIFTXQLEN:
        dev_load(net, ifr->ifr_name);
        ret = dev_ifsioc_locked(net, ifr, cmd);
        restore();
        return ret;
    case SIOCETHTOOL:
        dev_load(net, ifr->ifr_name);
        ret = dev_ethtool(net, ifr, ifr->ifr_data);
        restore();
        return ret;
    case SIOCGMIIPHY:
    case SIOCGMIIREG:
    case SIOCSIFNAME:
        dev_load(net, ifr->ifr_name);
        if (!admin())
            return -EPERM;
        rtnl_lock();
        ret = dev_ifsioc(net, ifr, data, cmd);
        rtnl_unlock();
        // These requests answer through the ifreq, so need_copyout stays true and the label has to
        // be whole again.
        restore();
        return ret;
    case SIOCSIFMAP:
    case SIOCSIFTXQLEN:
        // A stricter test for these two requests, which then also go through the namespace check
        // of the group below.
        if (!capable(CAP_NET_ADMIN))
            return -EPERM;
        [[fallthrough]];
    case SIOCSIFFLAGS:
    case SIOCSIFMETRIC:
    case SIOCSIFMTU:
    case SIOCSIFHWADDR:
    case SIOCSIFSLAVE:
    case SIOCADDMULTI:
    case SIOCDELMULTI:
    case SIOCSIFHWBROADCAST:
    case SIOCSMIIREG:
    case SIOCBONDENSLAVE:
    case SIOCBONDRELEASE:
    case SIOCBONDSETHWADDR:
    case SIOCBONDCHANGEACTIVE:
    case SIOCSHWTSTAMP:
        if (!admin())
            return -EPERM;
        [[fallthrough]];
    // The two bond queries join here, past the capability checks, and share the rest of the path
    // with the changes.
    case SIOCBONDSLAVEINFOQUERY:
    case SIOCBONDINFOQUERY:
        dev_load(net, ifr->ifr_name);
        rtnl_lock();
        ret = dev_ifsioc(net, ifr, data, cmd);
        rtnl_unlock();
        // The ifreq is not copied back, which is why the ':' is not restored on this path.
        no_copyout();
        return ret;
    case SIOCGIFMEM:
    case SIOCSIFMEM:
    case SIOCSIFLINK:
        return -ENOTTY;
    default:
        // No capability is asked for at this level, which leaves that decision to the handler.
        // need_copyout stays true so that an answer in the ifreq reaches user space.
        if (cmd == SIOCWANDEV || cmd == SIOCGHWTSTAMP || (cmd >= SIOCDEVPRIVATE && cmd <= SIOCDEVPRIVATE + 15)) {
            dev_load(net, ifr->ifr_name);
            rtnl_lock();
            ret = dev_ifsioc(net, ifr, data, cmd);
            rtnl_unlock();
            return ret;
        }
        return -ENOTTY;
    }
}

}  // namespace orvek
