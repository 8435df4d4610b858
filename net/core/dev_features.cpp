// Feature negotiation: a device's active features are computed from what
// the user wants, what the hardware can change, the driver's veto, the
// dependencies between features and the upper devices above it, and then
// applied by the driver.
#include <orvek/netdevice.h>
#include <orvek/printk.h>

namespace orvek {

namespace {

// Computes a feature set as a 64-bit mask and carries it through the driver and the device stack.
// __netdev_update_features is the centre: it starts from wanted_features and the fixed bits, lets
// the driver adjust them, applies the dependency rules, drops what upper devices do not want and
// hands the result to the driver. It is then run on lower devices for bits that must go there too,
// all under RTNL. The order of the rules matters, since a bit removed early can take others with
// it further down.
netdev_features_t netdev_fix_features(net_device* dev, netdev_features_t features)
{
    // A device checksumming everything needs no protocol-specific checksums.
    if ((features & NETIF_F_HW_CSUM) && (features & (NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM))) {
        netdev_warn(dev, "mixed HW and IP checksum settings.\n");
        features &= ~(NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM);
    }
    // Segmentation offload hands the driver scattered buffers.
    if ((features & NETIF_F_ALL_TSO) && !(features & NETIF_F_SG))
        features &= ~NETIF_F_ALL_TSO;
    // Segmenting in hardware needs the hardware to fill in the checksums.
    if ((features & NETIF_F_TSO) && !(features & NETIF_F_HW_CSUM) && !(features & NETIF_F_IP_CSUM))
        features &= ~(NETIF_F_TSO | NETIF_F_TSO_ECN);
    // The same rule for IPv6, judged by its own checksum bit, so a device may keep segmentation
    // for one protocol and lose it for the other.
    if ((features & NETIF_F_TSO6) && !(features & NETIF_F_HW_CSUM) && !(features & NETIF_F_IPV6_CSUM))
        features &= ~NETIF_F_TSO6;
    // Comes after the checksum rule so that it also catches a TSO bit removed there.
    if ((features & NETIF_F_TSO_MANGLEID) && !(features & NETIF_F_TSO))
        features &= ~NETIF_F_TSO_MANGLEID;
    // ECN marking alone segments nothing.
    if ((features & NETIF_F_ALL_TSO) == NETIF_F_TSO_ECN)
        features &= ~NETIF_F_TSO_ECN;
    if ((features & NETIF_F_GSO) && !(features & NETIF_F_SG))
        features &= ~NETIF_F_GSO;
    if ((features & dev->gso_partial_features) && !(features & NETIF_F_GSO_PARTIAL))
        features &= ~dev->gso_partial_features;
    if (!(features & NETIF_F_RXCSUM))
        features &= ~NETIF_F_GRO_HW;
    // Frames kept with their check sequence cannot be merged.
    if (features & NETIF_F_RXFCS)
        features &= ~(NETIF_F_LRO | NETIF_F_GRO_HW);
    // Hardware GRO wins when both are on. With RXCSUM off it is already gone by now, so this rule
    // leaves LRO alone.
    if ((features & NETIF_F_GRO_HW) && (features & NETIF_F_LRO))
        features &= ~NETIF_F_LRO;
    // The offloads below need either the general checksum bit or both protocol bits; one of the
    // two is not enough.
    bool full_csum = (features & NETIF_F_HW_CSUM) ||
                     ((features & NETIF_F_IP_CSUM) && (features & NETIF_F_IPV6_CSUM));
    if ((features & NETIF_F_HW_TLS_TX) && !full_csum)
        features &= ~NETIF_F_HW_TLS_TX;
    if ((features & NETIF_F_HW_TLS_RX) && !(features & NETIF_F_RXCSUM))
        features &= ~NETIF_F_HW_TLS_RX;
    if ((features & NETIF_F_GSO_UDP_L4) && !full_csum)
        features &= ~NETIF_F_GSO_UDP_L4;
    return features;
}

// Goes by what the upper device wants, not by what it has active, and only for the bits in
// NETIF_F_UPPER_DISABLES.
netdev_features_t netdev_sync_upper_features(net_device* upper, netdev_features_t features)
{
    for (unsigned bit = 0; bit < 64; bit++) {
        netdev_features_t feature = 1ull << bit;
        if (!(NETIF_F_UPPER_DISABLES & feature))
            continue;
        if (!(upper->wanted_features & feature) && (features & feature))
            features &= ~feature;
    }
    return features;
}

// Takes the new set as an argument because the upper device has not stored it yet. It only
// switches bits off; a bit that is on above is left as the lower device has it.
void netdev_sync_lower_features(net_device* upper, net_device* lower, netdev_features_t features)
{
    for (unsigned bit = 0; bit < 64; bit++) {
        netdev_features_t feature = 1ull << bit;
        if (!(NETIF_F_UPPER_DISABLES & feature))
            continue;
        if (!(features & feature) && (lower->features & feature)) {
            // The wish goes first, or the recomputation would bring the bit straight back. A bit
            // outside the lower device's hw_features can still be carried over, which is what the
            // warning reports.
            lower->wanted_features &= ~feature;
            __netdev_update_features(lower);
            if (unlikely(lower->features & feature))
                netdev_WARN(upper, "failed to disable %pNF on %s!\n", &feature, lower->name);
            else
                netdev_features_change(lower);
        }
    }
}

int notify_errno(unsigned long event, net_device* dev)
{
    return notifier_to_errno(call_netdevice_notifiers(event, dev));
}

}  // namespace

// Answers -1 if the driver refused the set, 0 for an unchanged set or a failed VLAN filter push,
// and 1 otherwise.
int __netdev_update_features(net_device* dev)
{
    ASSERT_RTNL();
    // Bits the hardware cannot change are kept, the rest come from the wishes: binary features
    // 0110, hw_features 0011 and wanted 0001 give 0100 | 0001 = 0101.
    netdev_features_t features = (dev->features & ~dev->hw_features) | dev->wanted_features;
    if (dev->netdev_ops && dev->netdev_ops->ndo_fix_features)
        features = dev->netdev_ops->ndo_fix_features(dev, features);
    // Runs after the driver's hook, so dependencies the hook has broken are caught as well.
    features = netdev_fix_features(dev, features);

    for (netdev_adjacent* adj : netdev_entry_ptrs<&netdev_adjacent::list>(&dev->adj_upper))
        features = netdev_sync_upper_features(adj->adj_dev, features);

    // -1 until the driver took the set: an unchanged set skips the driver
    // and the filter events and answers 0.
    int err = -1;
    if (dev->features != features) {
        err = 0;
        if (dev->netdev_ops && dev->netdev_ops->ndo_set_features)
            err = dev->netdev_ops->ndo_set_features(dev, features);
        if (unlikely(err < 0)) {
            netdev_err(dev, "set_features() failed (%d); wanted %pNF, left %pNF\n", err, &features,
                       &dev->features);
            // Leaves before dev->features is stored and before the lower devices are synchronized.
            return -1;
        }
    }

    // Runs for an unchanged set too, so a lower device that still has a bit switched off above is
    // brought into line.
    for (netdev_adjacent* adj : netdev_entry_ptrs<&netdev_adjacent::list>(&dev->adj_lower))
        netdev_sync_lower_features(dev, adj->adj_dev, features);

    // A positive answer means the driver stored the set itself.
    if (!err) {
        // Taken once against the old set, because the branches below may store the new one early
        // and would otherwise hide later differences.
        netdev_features_t diff = features ^ dev->features;
        if (diff & NETIF_F_RX_UDP_TUNNEL_PORT) {
            // The ports are pushed with the feature on and dropped while it
            // is still on, so that the driver sees both.
            if (features & NETIF_F_RX_UDP_TUNNEL_PORT) {
                dev->features = features;
                if (dev->features & NETIF_F_RX_UDP_TUNNEL_PORT)
                    call_netdevice_notifiers(NETDEV_UDP_TUNNEL_PUSH_INFO, dev);
            } else if (dev->features & NETIF_F_RX_UDP_TUNNEL_PORT) {
                call_netdevice_notifiers(NETDEV_UDP_TUNNEL_DROP_INFO, dev);
            }
        }
        // Both VLAN filters keep the order of the tunnel ports: store and then push, or drop and
        // then store.
        if (diff & NETIF_F_HW_VLAN_CTAG_FILTER) {
            if (features & NETIF_F_HW_VLAN_CTAG_FILTER) {
                dev->features = features;
                err = notify_errno(NETDEV_CVLAN_FILTER_PUSH_INFO, dev);
            } else {
                call_netdevice_notifiers(NETDEV_CVLAN_FILTER_DROP_INFO, dev);
            }
        }
        if (diff & NETIF_F_HW_VLAN_STAG_FILTER) {
            if (features & NETIF_F_HW_VLAN_STAG_FILTER) {
                dev->features = features;
                err |= notify_errno(NETDEV_SVLAN_FILTER_PUSH_INFO, dev);
            } else {
                call_netdevice_notifiers(NETDEV_SVLAN_FILTER_DROP_INFO, dev);
            }
        }
        dev->features = features;
    }
    return err < 0 ? 0 : 1;
}

void netdev_update_features(net_device* dev)
{
    // Any nonzero answer counts, so the event goes out for -1 as well as for 1.
    if (__netdev_update_features(dev))
        netdev_features_change(dev);
}

void netdev_change_features(net_device* dev)
{
    // The answer is ignored: the event is sent even if the set came out the same.
    __netdev_update_features(dev);
    netdev_features_change(dev);
}

netdev_features_t netdev_increment_features(netdev_features_t all, netdev_features_t one, netdev_features_t mask)
{
    // Asking for the general checksum bit lets in the other checksum bits of NETIF_F_CSUM_MASK
    // too.
    if (mask & NETIF_F_HW_CSUM)
        mask |= NETIF_F_CSUM_MASK;
    mask |= NETIF_F_VLAN_CHALLENGED;
    all |= one & (NETIF_F_ONE_FOR_ALL | NETIF_F_CSUM_MASK) & mask;
    // An ALL_FOR_ALL bit survives only if this set has it as well; other bits pass untouched. With
    // ALL_FOR_ALL as binary 0011, a total of 0111 and a set of 0001 leave 0101.
    all &= one | ~NETIF_F_ALL_FOR_ALL;
    // Keeps the total free of the mix that netdev_fix_features warns about.
    if (all & NETIF_F_HW_CSUM)
        all &= ~(NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM);
    return all;
}

void dev_disable_lro(net_device* dev)
{
    // Cleared before the update, which would otherwise ask for LRO again. The function then
    // repeats this for the devices below, down to the bottom of the stack.
    dev->wanted_features &= ~NETIF_F_LRO;
    netdev_update_features(dev);
    if (unlikely(dev->features & NETIF_F_LRO))
        netdev_WARN(dev, "failed to disable LRO!\n");
    for (netdev_adjacent* adj : netdev_entry_ptrs<&netdev_adjacent::list>(&dev->adj_lower))
        dev_disable_lro(adj->adj_dev);
}

}  // namespace orvek
