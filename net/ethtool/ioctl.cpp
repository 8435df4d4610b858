// The SIOCETHTOOL entry: the command word, the caller's rights, the device
// under RTNL, the driver's begin/complete bracket around one command, and
// the feature-change event afterwards; with the commands of the value,
// feature and link-settings groups.
//
// Locking: RTNL is held from the device lookup until every command is done
// (the identification command alone releases it while it sleeps). Nothing
// outlives a call but the driver's state and the device's wanted features.
#include "internal.h"

#include <orvek/bug.h>
#include <orvek/capability.h>
#include <orvek/devlink.h>
#include <orvek/errno.h>
#include <orvek/if.h>
#include <orvek/net_namespace.h>
#include <orvek/rtnetlink.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/uaccess.h>

namespace orvek {

// ---- Link settings ------------------------------------------------------------------

int __ethtool_get_link_ksettings(net_device* dev, ethtool_link_ksettings* ks)
{
    ASSERT_RTNL();
    if (!dev->ethtool_ops->get_link_ksettings)
        return -EOPNOTSUPP;
    // Callers of this function do not necessarily come through dev_ethtool_locked, which makes the
    // same presence check for the ioctl handlers.
    if (!netif_device_present(dev))
        return -ENODEV;
    // Cleared first, so a field the driver does not fill in reads as zero rather than as the
    // caller's old memory.
    memset(ks, 0, sizeof(*ks));
    return dev->ethtool_ops->get_link_ksettings(dev, ks);
}

// Fills in speed, lanes and duplex from the table row of one link mode and leaves the rest of the
// record alone. A number outside the table warns once and changes nothing.
void ethtool_params_from_link_mode(ethtool_link_ksettings* ks, unsigned link_mode)
{
    if (WARN_ON_ONCE(link_mode >= ETHTOOL_LINK_MODE_NBITS))
        return;
    const link_mode_info& p = link_mode_params[link_mode];
    ks->base.speed = p.speed;
    ks->lanes = p.lanes;
    ks->base.duplex = p.duplex;
}

// Narrows dst to the modes both records have. The link partner's bitmap is not touched.
void ethtool_intersect_link_masks(ethtool_link_ksettings* dst, const ethtool_link_ksettings* src)
{
    for (unsigned i = 0; i < ETHTOOL_LINK_MODE_WORDS; i++) {
        dst->link_modes.supported[i] &= src->link_modes.supported[i];
        dst->link_modes.advertising[i] &= src->link_modes.advertising[i];
    }
}

// The legacy word covers link modes 0 to 31, so it becomes word 0 and the higher words are
// cleared.
void ethtool_convert_legacy_u32_to_link_mode(u32* dst, u32 legacy_u32)
{
    memset(dst, 0, ETHTOOL_LINK_MODE_WORDS * sizeof(u32));
    dst[0] = legacy_u32;
}

// The low word is stored in either case; false only tells the caller that modes from 32 upwards
// were lost.
bool ethtool_convert_link_mode_to_legacy_u32(u32* legacy_u32, const u32* src)
{
    *legacy_u32 = src[0];
    for (unsigned i = 1; i < ETHTOOL_LINK_MODE_WORDS; i++)
        if (src[i])
            return false;
    return true;
}

int ethtool_virtdev_set_link_ksettings(net_device*, const ethtool_link_ksettings* cmd, u32* dev_speed,
                                       u8* dev_duplex)
{
    u32 speed = cmd->base.speed;
    u8 duplex = cmd->base.duplex;
    // Accepts speeds up to the largest signed 32-bit value, plus the all-ones "unknown" marker,
    // which lies outside that range.
    if (!(speed <= 0x7fffffffu || speed == SPEED_UNKNOWN))
        return -EINVAL;
    if (duplex != DUPLEX_HALF && duplex != DUPLEX_FULL && duplex != DUPLEX_UNKNOWN)
        return -EINVAL;
    // Only speed and duplex may be set: every other base field must read as
    // a record that carries nothing else, with the port "other".
    ethtool_link_settings diff = {};
    // The fields that may vary are copied from the request, so the comparison below can differ
    // only in the others. A request that also sets autoneg, for example, is refused.
    diff.cmd = cmd->base.cmd;
    diff.speed = speed;
    diff.duplex = duplex;
    diff.link_mode_masks_nwords = cmd->base.link_mode_masks_nwords;
    diff.port = PORT_OTHER;
    if (memcmp(&diff, &cmd->base, sizeof(diff)) != 0)
        return -EINVAL;
    // The advertising bitmap is deliberately not tested: a caller may send one, and it is ignored.
    // The outputs are written only after every check has passed.
    for (unsigned i = 0; i < ETHTOOL_LINK_MODE_WORDS; i++)
        if (cmd->link_modes.supported[i] || cmd->link_modes.lp_advertising[i])
            return -EINVAL;
    *dev_speed = speed;
    *dev_duplex = duplex;
    return 0;
}

namespace {

void legacy_from_ksettings(ethtool_cmd* legacy, const ethtool_link_ksettings* ks)
{
    // The record is copied to user space whole, so fields not assigned below must not carry old
    // stack contents.
    memset(legacy, 0, sizeof(*legacy));
    legacy->cmd = ETHTOOL_GSET;
    // The results are ignored: modes above 31 cannot be expressed in the legacy record and are
    // simply left out of it.
    ethtool_convert_link_mode_to_legacy_u32(&legacy->supported, ks->link_modes.supported);
    ethtool_convert_link_mode_to_legacy_u32(&legacy->advertising, ks->link_modes.advertising);
    ethtool_convert_link_mode_to_legacy_u32(&legacy->lp_advertising, ks->link_modes.lp_advertising);
    // The legacy record splits the speed into two 16-bit halves. 100000 is 0x186a0, which gives
    // speed 0x86a0 and speed_hi 1; ksettings_from_legacy joins them again.
    legacy->speed = u16(ks->base.speed & 0xffff);
    legacy->speed_hi = u16(ks->base.speed >> 16);
    legacy->duplex = ks->base.duplex;
    legacy->port = ks->base.port;
    legacy->phy_address = ks->base.phy_address;
    legacy->transceiver = ks->base.transceiver;
    legacy->autoneg = ks->base.autoneg;
    legacy->mdio_support = ks->base.mdio_support;
    legacy->eth_tp_mdix = ks->base.eth_tp_mdix;
    legacy->eth_tp_mdix_ctrl = ks->base.eth_tp_mdix_ctrl;
}

// False when the legacy record carries the packet-count fields, which the
// kernel record has no room for.
bool ksettings_from_legacy(ethtool_link_ksettings* ks, const ethtool_cmd* legacy)
{
    memset(ks, 0, sizeof(*ks));
    ethtool_convert_legacy_u32_to_link_mode(ks->link_modes.supported, legacy->supported);
    ethtool_convert_legacy_u32_to_link_mode(ks->link_modes.advertising, legacy->advertising);
    ethtool_convert_legacy_u32_to_link_mode(ks->link_modes.lp_advertising, legacy->lp_advertising);
    // The cast comes before the shift, so the high half is shifted as an unsigned 32-bit value.
    // The legacy transceiver field is not carried over and stays 0.
    ks->base.speed = u32(legacy->speed_hi) << 16 | legacy->speed;
    ks->base.duplex = legacy->duplex;
    ks->base.port = legacy->port;
    ks->base.phy_address = legacy->phy_address;
    ks->base.autoneg = legacy->autoneg;
    ks->base.mdio_support = legacy->mdio_support;
    ks->base.eth_tp_mdix = legacy->eth_tp_mdix;
    ks->base.eth_tp_mdix_ctrl = legacy->eth_tp_mdix_ctrl;
    return legacy->maxtxpkt == 0 && legacy->maxrxpkt == 0;
}

// The user form of 0x4c/0x4d: the base and the three bitmaps.
struct link_usettings {
    // Has to stay first, since both handlers copy the base alone from the start of the user buffer
    // before they deal with the bitmaps.
    ethtool_link_settings base;
    struct {
        u32 supported[ETHTOOL_LINK_MODE_WORDS];
        u32 advertising[ETHTOOL_LINK_MODE_WORDS];
        u32 lp_advertising[ETHTOOL_LINK_MODE_WORDS];
    } link_modes;
};
// Pins the layout shared with user space: a 48-byte base and three bitmaps of four words. Adding a
// bitmap word changes the size and trips this.
static_assert(sizeof(link_usettings) == 96);

// Clears the bits of the last word that lie beyond the last defined link mode, so neither the
// driver nor the caller sees modes that do not exist.
void mask_last_words(u32* a, u32* b, u32* c)
{
    a[ETHTOOL_LINK_MODE_WORDS - 1] &= ETHTOOL_LINK_MODE_LAST_WORD_MASK;
    b[ETHTOOL_LINK_MODE_WORDS - 1] &= ETHTOOL_LINK_MODE_LAST_WORD_MASK;
    c[ETHTOOL_LINK_MODE_WORDS - 1] &= ETHTOOL_LINK_MODE_LAST_WORD_MASK;
}

// Legacy and current set commands both end here. Two messages go out because netlink splits the
// link settings between them.
void notify_link_settings(net_device* dev)
{
    ethtool_notify(dev, ETHTOOL_MSG_LINKINFO_NTF, nullptr);
    ethtool_notify(dev, ETHTOOL_MSG_LINKMODES_NTF, nullptr);
}

}  // namespace

int ethtool_get_settings(net_device* dev, void __user* useraddr)
{
    ASSERT_RTNL();
    if (!dev->ethtool_ops->get_link_ksettings)
        return -EOPNOTSUPP;
    // Zeroed because the driver is called directly here, without the clearing that
    // __ethtool_get_link_ksettings does.
    ethtool_link_ksettings ks = {};
    int err = dev->ethtool_ops->get_link_ksettings(dev, &ks);
    if (err < 0)
        return err;
    ethtool_cmd legacy;
    legacy_from_ksettings(&legacy, &ks);
    if (copy_to_user(useraddr, &legacy, sizeof(legacy)))
        return -EFAULT;
    return 0;
}

int ethtool_set_settings(net_device* dev, void __user* useraddr)
{
    ASSERT_RTNL();
    ethtool_cmd legacy;
    if (copy_from_user(&legacy, useraddr, sizeof(legacy)))
        return -EFAULT;
    if (!dev->ethtool_ops->set_link_ksettings)
        return -EOPNOTSUPP;
    ethtool_link_ksettings ks;
    if (!ksettings_from_legacy(&ks, &legacy))
        return -EINVAL;
    // The legacy record has no word count, so the one the kernel record expects is supplied here.
    ks.base.link_mode_masks_nwords = ETHTOOL_LINK_MODE_WORDS;
    int ret = dev->ethtool_ops->set_link_ksettings(dev, &ks);
    // Listeners hear only about settings the driver accepted; a positive result counts as success
    // and is returned unchanged.
    if (ret >= 0)
        notify_link_settings(dev);
    return ret;
}

int ethtool_get_link_ksettings(net_device* dev, void __user* useraddr)
{
    ASSERT_RTNL();
    if (!dev->ethtool_ops->get_link_ksettings)
        return -EOPNOTSUPP;
    // Left uninitialised: the handshake clears and copies only the base, while the full reply
    // assigns the base and all three bitmaps before copying the whole record.
    link_usettings u;
    if (copy_from_user(&u.base, useraddr, sizeof(u.base)))
        return -EFAULT;
    if (u.base.link_mode_masks_nwords != ETHTOOL_LINK_MODE_WORDS) {
        // The handshake: the caller learns the word count to use.
        memset(&u.base, 0, sizeof(u.base));
        u.base.cmd = ETHTOOL_GLINKSETTINGS;
        // The negative sign marks this as an answer to the handshake and not as settings: with
        // four words the caller reads -4 and repeats the call with 4. The driver is not asked, and
        // the call returns 0.
        u.base.link_mode_masks_nwords = -s8(ETHTOOL_LINK_MODE_WORDS);
        if (copy_to_user(useraddr, &u.base, sizeof(u.base)))
            return -EFAULT;
        return 0;
    }
    ethtool_link_ksettings ks = {};
    int err = dev->ethtool_ops->get_link_ksettings(dev, &ks);
    if (err < 0)
        return err;
    u.base = ks.base;
    // The assignment above brought in whatever the driver left in these fields, so the command and
    // the word count are set again for user space.
    u.base.cmd = ETHTOOL_GLINKSETTINGS;
    u.base.link_mode_masks_nwords = ETHTOOL_LINK_MODE_WORDS;
    // These three are always reported as 0 through this command, whatever the driver put there.
    u.base.master_slave_cfg = 0;
    u.base.master_slave_state = 0;
    u.base.rate_matching = 0;
    memcpy(u.link_modes.supported, ks.link_modes.supported, sizeof(u.link_modes.supported));
    memcpy(u.link_modes.advertising, ks.link_modes.advertising, sizeof(u.link_modes.advertising));
    memcpy(u.link_modes.lp_advertising, ks.link_modes.lp_advertising, sizeof(u.link_modes.lp_advertising));
    mask_last_words(u.link_modes.supported, u.link_modes.advertising, u.link_modes.lp_advertising);
    if (copy_to_user(useraddr, &u, sizeof(u)))
        return -EFAULT;
    return 0;
}

int ethtool_set_link_ksettings(net_device* dev, void __user* useraddr)
{
    ASSERT_RTNL();
    if (!dev->ethtool_ops->set_link_ksettings)
        return -EOPNOTSUPP;
    link_usettings u;
    // Only the base is read at first, because the word count in it decides whether the bitmaps
    // behind it have the layout this code expects.
    if (copy_from_user(&u.base, useraddr, sizeof(u.base)))
        return -EFAULT;
    if (u.base.link_mode_masks_nwords != ETHTOOL_LINK_MODE_WORDS)
        return -EINVAL;
    if (copy_from_user(&u, useraddr, sizeof(u)))
        return -EFAULT;
    // The word count is read again: the caller may have changed it.
    if (u.base.link_mode_masks_nwords != ETHTOOL_LINK_MODE_WORDS)
        return -EINVAL;
    mask_last_words(u.link_modes.supported, u.link_modes.advertising, u.link_modes.lp_advertising);
    // The get command always reports these two as 0, so a caller that sends back what it read
    // passes this check.
    if (u.base.master_slave_cfg || u.base.master_slave_state)
        return -EINVAL;
    ethtool_link_ksettings ks = {};
    ks.base = u.base;
    memcpy(ks.link_modes.supported, u.link_modes.supported, sizeof(ks.link_modes.supported));
    memcpy(ks.link_modes.advertising, u.link_modes.advertising, sizeof(ks.link_modes.advertising));
    memcpy(ks.link_modes.lp_advertising, u.link_modes.lp_advertising, sizeof(ks.link_modes.lp_advertising));
    int ret = dev->ethtool_ops->set_link_ksettings(dev, &ks);
    if (ret >= 0)
        notify_link_settings(dev);
    return ret;
}

// ---- Link and the legacy flag word ------------------------------------------------

int __ethtool_get_link(net_device* dev)
{
    // Three outcomes: a negative error without a driver hook, 1 for link up, 0 otherwise. An
    // interface that is not running counts as down, and the driver is not asked.
    if (!dev->ethtool_ops->get_link)
        return -EOPNOTSUPP;
    return netif_running(dev) && dev->ethtool_ops->get_link(dev) ? 1 : 0;
}

namespace {

// Legacy flag bit -> feature bit.
struct flag_map {
    u32 flag;
    netdev_features_t feature;
};
// The positions in the two words need not agree, which is why each flag has its own row: the last
// two are feature bits 38 and 39, beyond the reach of a 32-bit flag word.
constexpr flag_map legacy_flags[] = {
    {ETH_FLAG_TXVLAN, 1ull << 7},
    {ETH_FLAG_RXVLAN, 1ull << 8},
    {ETH_FLAG_LRO, 1ull << 15},
    {ETH_FLAG_NTUPLE, 1ull << 38},
    {ETH_FLAG_RXHASH, 1ull << 39},
};
// Must list the same flags as the table: __ethtool_set_flags refuses bits missing here, and a flag
// listed here without a row would be accepted and then ignored.
constexpr u32 ETH_ALL_FLAGS = ETH_FLAG_TXVLAN | ETH_FLAG_RXVLAN | ETH_FLAG_LRO | ETH_FLAG_NTUPLE | ETH_FLAG_RXHASH;
static_assert(ETH_ALL_FLAGS == 0x18008180);

}  // namespace

// Reports the features in effect, not the wanted ones.
u32 __ethtool_get_flags(net_device* dev)
{
    u32 flags = 0;
    for (const flag_map& m : legacy_flags)
        if (dev->features & m.feature)
            flags |= m.flag;
    return flags;
}

// The flag word describes the full desired state, so a flag that is absent asks for its feature to
// be switched off. Features outside the table are not affected.
int __ethtool_set_flags(net_device* dev, u32 data)
{
    if (data & ~ETH_ALL_FLAGS)
        return -EINVAL;
    netdev_features_t features = 0, mask = 0;
    for (const flag_map& m : legacy_flags) {
        mask |= m.feature;
        if (data & m.flag)
            features |= m.feature;
    }
    // Compared with the active features, so a flag that already matches is never held against the
    // device, even if its feature cannot be changed.
    netdev_features_t changed = (features ^ dev->features) & mask;
    // If only some of the changes are possible the request is invalid; if none is, it is
    // unsupported. Turning on bits 15 and 39 with only 39 in hw_features gives -EINVAL, with
    // neither there -EOPNOTSUPP. Either way nothing is applied.
    if (changed & ~dev->hw_features)
        return (changed & dev->hw_features) ? -EINVAL : -EOPNOTSUPP;
    // Only the bits that change are replaced, so other wishes recorded earlier survive. The update
    // call then works out the active features from the wanted ones.
    dev->wanted_features = (dev->wanted_features & ~changed) | (features & changed);
    __netdev_update_features(dev);
    return 0;
}

namespace {

// ---- Value, feature and address commands -----------------------------------------------

int get_value(u32 cmd, u32 value, void __user* useraddr)
{
    ethtool_cmd_value edata = {.cmd = cmd, .data = value};
    if (copy_to_user(useraddr, &edata, sizeof(edata)))
        return -EFAULT;
    return 0;
}

// On failure *value is left unset, hence the nodiscard; callers must return the error before using
// it.
[[nodiscard]] int read_value(void __user* useraddr, u32* value)
{
    ethtool_cmd_value edata;
    if (copy_from_user(&edata, useraddr, sizeof(edata)))
        return -EFAULT;
    *value = edata.data;
    return 0;
}

// The error has to be separated before the conversion to u32, or it would be reported to the
// caller as a link value.
int ethtool_get_link(net_device* dev, void __user* useraddr)
{
    int link = __ethtool_get_link(dev);
    if (link < 0)
        return link;
    return get_value(ETHTOOL_GLINK, u32(link), useraddr);
}

// The feature bits one legacy single-feature command pair reads or writes.
netdev_features_t single_feature_group(u32 cmd)
{
    switch (cmd) {
    case ETHTOOL_GRXCSUM:
    case ETHTOOL_SRXCSUM:
        return 1ull << 40;
    case ETHTOOL_GTXCSUM:
    case ETHTOOL_STXCSUM:
        return (1ull << 1) | (1ull << 3) | (1ull << 4) | (1ull << 35) | (1ull << 36);
    case ETHTOOL_GSG:
    case ETHTOOL_SSG:
        return (1ull << 0) | (1ull << 6);
    case ETHTOOL_GTSO:
    case ETHTOOL_STSO:
        return (1ull << 16) | (1ull << 18) | (1ull << 19) | (1ull << 20);
    case ETHTOOL_GGSO:
    case ETHTOOL_SGSO:
        return 1ull << 11;
    case ETHTOOL_GGRO:
    case ETHTOOL_SGRO:
        return 1ull << 14;
    default:
        // Reached only if ethtool_dispatch sends a command here that has no group above, which
        // would be a mistake in the kernel and not in the request. A new single-feature command
        // needs a case in both places.
        BUG();
    }
}

int ethtool_get_one_feature(net_device* dev, void __user* useraddr, u32 cmd)
{
    // A group reads as on when at least one of its bits is active.
    return get_value(cmd, (dev->features & single_feature_group(cmd)) ? 1 : 0, useraddr);
}

int ethtool_set_one_feature(net_device* dev, void __user* useraddr, u32 cmd)
{
    u32 value;
    if (int err = read_value(useraddr, &value))
        return err;
    // The group shrinks to the bits the device can change. For the scatter-gather pair, a device
    // offering only bit 0 has just that bit switched; the command fails only when no bit is left.
    netdev_features_t mask = single_feature_group(cmd) & dev->hw_features;
    if (!mask)
        return -EOPNOTSUPP;
    if (value)
        dev->wanted_features |= mask;
    else
        dev->wanted_features &= ~mask;
    // The result is not compared with the wish, so 0 means the wish was recorded, not that the
    // feature is now active. ethtool_set_features does report that difference.
    __netdev_update_features(dev);
    return 0;
}

int ethtool_get_features(net_device* dev, void __user* useraddr)
{
    // The size sent back is always the kernel's own block count, even when fewer blocks are
    // copied, so a caller with a short buffer learns how much to ask for.
    ethtool_features_get_req cmd = {.cmd = ETHTOOL_GFEATURES, .size = ETHTOOL_DEV_FEATURE_WORDS};
    ethtool_get_features_block blocks[ETHTOOL_DEV_FEATURE_WORDS];
    // Each block carries 32 feature bits: block 0 holds bits 0 to 31 and block 1 holds bits 32 to
    // 63, so feature bit 40 is bit 8 of block 1.
    for (unsigned i = 0; i < ETHTOOL_DEV_FEATURE_WORDS; i++) {
        blocks[i].available = u32(dev->hw_features >> (32 * i));
        blocks[i].requested = u32(dev->wanted_features >> (32 * i));
        blocks[i].active = u32(dev->features >> (32 * i));
        blocks[i].never_changed = u32(NETIF_F_NEVER_CHANGE >> (32 * i));
    }
    u32 asked;
    // The caller's size has to be read before the header is written back, because that copy
    // overwrites the same field.
    if (copy_from_user(&asked, static_cast<char __user*>(useraddr) + offsetof(ethtool_features_get_req, size),
                       sizeof(asked)))
        return -EFAULT;
    // The smaller of the two counts, so the copy stays within both the caller's announced buffer
    // and the blocks array. Asking for 0 returns the header alone.
    u32 copy = asked < u32(ETHTOOL_DEV_FEATURE_WORDS) ? asked : u32(ETHTOOL_DEV_FEATURE_WORDS);
    if (copy_to_user(useraddr, &cmd, sizeof(cmd)))
        return -EFAULT;
    if (copy_to_user(static_cast<char __user*>(useraddr) + sizeof(cmd), blocks, copy * sizeof(blocks[0])))
        return -EFAULT;
    return 0;
}

int ethtool_set_features(net_device* dev, void __user* useraddr)
{
    ethtool_features_set_req cmd;
    if (copy_from_user(&cmd, useraddr, sizeof(cmd)))
        return -EFAULT;
    // Unlike the get command, a set must bring exactly the kernel's number of blocks; a shorter
    // request is not padded.
    if (cmd.size != ETHTOOL_DEV_FEATURE_WORDS)
        return -EINVAL;
    ethtool_set_features_block blocks[ETHTOOL_DEV_FEATURE_WORDS];
    if (copy_from_user(blocks, static_cast<char __user*>(useraddr) + sizeof(cmd), sizeof(blocks)))
        return -EFAULT;
    netdev_features_t valid = 0, wanted = 0;
    for (unsigned i = 0; i < ETHTOOL_DEV_FEATURE_WORDS; i++) {
        // Widened before the shift, since a 32-bit value cannot be shifted by 32. The valid bits
        // say which features the caller means to set, the requested bits to what value.
        valid |= netdev_features_t(blocks[i].valid) << (32 * i);
        wanted |= netdev_features_t(blocks[i].requested) << (32 * i);
    }
    if (valid & NETIF_F_NEVER_CHANGE)
        return -EINVAL;
    int ret = 0;
    // Bits the device cannot change are dropped and reported through a result flag, while the rest
    // of the request still goes ahead.
    if (valid & ~dev->hw_features) {
        valid &= dev->hw_features;
        ret |= ETHTOOL_F_UNSUPPORTED;
    }
    dev->wanted_features = (dev->wanted_features & ~valid) | (wanted & valid);
    __netdev_update_features(dev);
    // Tells the caller that at least one wish was recorded but did not take effect. ret is
    // therefore a positive set of flags on such a partial success, and callers must test for a
    // negative value to detect failure.
    if ((dev->wanted_features ^ dev->features) & valid)
        ret |= ETHTOOL_F_WISH;
    return ret;
}

int ethtool_get_perm_addr(net_device* dev, void __user* useraddr)
{
    ethtool_perm_addr epaddr;
    if (copy_from_user(&epaddr, useraddr, sizeof(epaddr)))
        return -EFAULT;
    // The caller states its buffer size first. Too small a buffer is refused rather than given a
    // truncated address; a larger one gets the real length in size, with the address right behind
    // the header.
    if (epaddr.size < dev->addr_len)
        return -ETOOSMALL;
    epaddr.size = dev->addr_len;
    if (copy_to_user(useraddr, &epaddr, sizeof(epaddr)))
        return -EFAULT;
    if (copy_to_user(static_cast<char __user*>(useraddr) + sizeof(epaddr), dev->perm_addr, epaddr.size))
        return -EFAULT;
    return 0;
}

int ethtool_set_msglevel(net_device* dev, void __user* useraddr)
{
    u32 value;
    if (int err = read_value(useraddr, &value))
        return err;
    // The hook is called without a check because ethtool_dispatch has tested it with NEED;
    // ethtool_set_priv_flags relies on the same.
    dev->ethtool_ops->set_msglevel(dev, value);
    ethtool_notify(dev, ETHTOOL_MSG_DEBUG_NTF, nullptr);
    return 0;
}

int ethtool_set_priv_flags(net_device* dev, void __user* useraddr)
{
    u32 value;
    if (int err = read_value(useraddr, &value))
        return err;
    int ret = dev->ethtool_ops->set_priv_flags(dev, value);
    // The notification goes out only on exactly 0, and the driver's result is returned as it is.
    if (ret == 0)
        ethtool_notify(dev, ETHTOOL_MSG_PRIVFLAGS_NTF, nullptr);
    return ret;
}

// ---- Rights ------------------------------------------------------------------------

// The commands anyone may run: they only read.
bool ethtool_cmd_unprivileged(u32 cmd)
{
    // A list of exceptions: a command not named here needs CAP_NET_ADMIN, so a newly added one
    // starts out restricted. For a per-queue request the sub-command is looked up, not the
    // wrapper.
    switch (cmd) {
    case ETHTOOL_GSET:
    case ETHTOOL_GDRVINFO:
    case ETHTOOL_GMSGLVL:
    case ETHTOOL_GLINK:
    case ETHTOOL_GCOALESCE:
    case ETHTOOL_GRINGPARAM:
    case ETHTOOL_GPAUSEPARAM:
    case ETHTOOL_GRXCSUM:
    case ETHTOOL_GTXCSUM:
    case ETHTOOL_GSG:
    case ETHTOOL_GSTRINGS:
    case ETHTOOL_GSTATS:
    case ETHTOOL_GPHYSTATS:
    case ETHTOOL_GTSO:
    case ETHTOOL_GPERMADDR:
    case ETHTOOL_GUFO:
    case ETHTOOL_GGSO:
    case ETHTOOL_GGRO:
    case ETHTOOL_GFLAGS:
    case ETHTOOL_GPFLAGS:
    case ETHTOOL_GRXFH:
    case ETHTOOL_GRXRINGS:
    case ETHTOOL_GRXCLSRLCNT:
    case ETHTOOL_GRXCLSRULE:
    case ETHTOOL_GRXCLSRLALL:
    case ETHTOOL_GRXFHINDIR:
    case ETHTOOL_GRSSH:
    case ETHTOOL_GFEATURES:
    case ETHTOOL_GCHANNELS:
    case ETHTOOL_GET_TS_INFO:
    case ETHTOOL_GEEE:
    case ETHTOOL_GTUNABLE:
    case ETHTOOL_PHY_GTUNABLE:
    case ETHTOOL_GLINKSETTINGS:
    case ETHTOOL_GFECPARAM:
    case ETHTOOL_GSSET_INFO:
        return true;
    default:
        return false;
    }
}

// ---- Dispatch ------------------------------------------------------------------------

#define NEED(slot)                       \
    do {                                 \
        if (!ops->slot)                  \
            return -EOPNOTSUPP;          \
    } while (0)

// Runs one command under RTNL, after begin; the command word, not the
// per-queue sub-command, selects the handler.
int ethtool_dispatch(net_device* dev, u32 ethcmd, u32 sub_cmd, void __user* useraddr,
                     ethtool_devlink_compat* state)
{
    const ethtool_ops* ops = dev->ethtool_ops;
    char __user* uaddr = static_cast<char __user*>(useraddr);
    switch (ethcmd) {
    case ETHTOOL_GSET:
        return ethtool_get_settings(dev, useraddr);
    case ETHTOOL_SSET:
        return ethtool_set_settings(dev, useraddr);
    case ETHTOOL_GDRVINFO:
        // Only fills state; dev_ethtool copies the record to the user after RTNL has been
        // released.
        return ethtool_get_drvinfo(dev, state);
    case ETHTOOL_GREGS:
        return ethtool_get_regs(dev, uaddr);
    case ETHTOOL_GWOL:
        return ethtool_get_wol(dev, uaddr);
    case ETHTOOL_SWOL:
        return ethtool_set_wol(dev, uaddr);
    case ETHTOOL_GMSGLVL:
        NEED(get_msglevel);
        // NEED returns from the whole function when the driver lacks the hook, so the call after
        // it can rely on the pointer.
        return get_value(ethcmd, ops->get_msglevel(dev), useraddr);
    case ETHTOOL_SMSGLVL:
        NEED(set_msglevel);
        return ethtool_set_msglevel(dev, useraddr);
    case ETHTOOL_NWAY_RST:
        NEED(nway_reset);
        return ops->nway_reset(dev);
    case ETHTOOL_GLINK:
        return ethtool_get_link(dev, useraddr);
    case ETHTOOL_GEEPROM:
        return ethtool_get_eeprom(dev, useraddr);
    case ETHTOOL_SEEPROM:
        return ethtool_set_eeprom(dev, useraddr);
    case ETHTOOL_GCOALESCE:
        return ethtool_get_coalesce(dev, useraddr);
    case ETHTOOL_SCOALESCE:
        return ethtool_set_coalesce(dev, useraddr);
    case ETHTOOL_GRINGPARAM:
        return ethtool_get_ringparam(dev, useraddr);
    case ETHTOOL_SRINGPARAM:
        return ethtool_set_ringparam(dev, useraddr);
    case ETHTOOL_GPAUSEPARAM:
        return ethtool_get_pauseparam(dev, useraddr);
    case ETHTOOL_SPAUSEPARAM:
        return ethtool_set_pauseparam(dev, useraddr);
    case ETHTOOL_TEST:
        return ethtool_self_test(dev, uaddr);
    case ETHTOOL_GSTRINGS:
        return ethtool_get_strings(dev, useraddr);
    case ETHTOOL_PHYS_ID:
        return ethtool_phys_id(dev, useraddr);
    case ETHTOOL_GSTATS:
        return ethtool_get_stats(dev, useraddr);
    case ETHTOOL_GPERMADDR:
        return ethtool_get_perm_addr(dev, useraddr);
    case ETHTOOL_GFLAGS:
        return get_value(ethcmd, __ethtool_get_flags(dev), useraddr);
    case ETHTOOL_SFLAGS: {
        u32 value;
        if (int err = read_value(useraddr, &value))
            return err;
        return __ethtool_set_flags(dev, value);
    }
    case ETHTOOL_GPFLAGS:
        NEED(get_priv_flags);
        return get_value(ethcmd, ops->get_priv_flags(dev), useraddr);
    case ETHTOOL_SPFLAGS:
        NEED(set_priv_flags);
        return ethtool_set_priv_flags(dev, useraddr);
    case ETHTOOL_GRXFH:
    case ETHTOOL_GRXRINGS:
    case ETHTOOL_GRXCLSRLCNT:
    case ETHTOOL_GRXCLSRULE:
    case ETHTOOL_GRXCLSRLALL:
        return ethtool_get_rxnfc(dev, ethcmd, useraddr);
    case ETHTOOL_SRXFH:
    case ETHTOOL_SRXCLSRLDEL:
    case ETHTOOL_SRXCLSRLINS:
        return ethtool_set_rxnfc(dev, ethcmd, useraddr);
    case ETHTOOL_FLASHDEV:
        // The file name is already in state, copied by dev_ethtool before RTNL was taken, so this
        // handler gets no user address.
        return ethtool_flash_device(dev, state);
    case ETHTOOL_RESET:
        return ethtool_reset(dev, uaddr);
    case ETHTOOL_GSSET_INFO:
        return ethtool_get_sset_info(dev, useraddr);
    case ETHTOOL_GRXFHINDIR:
        return ethtool_get_rxfh_indir(dev, useraddr);
    case ETHTOOL_SRXFHINDIR:
        return ethtool_set_rxfh_indir(dev, useraddr);
    case ETHTOOL_GRSSH:
        return ethtool_get_rxfh(dev, useraddr);
    case ETHTOOL_SRSSH:
        return ethtool_set_rxfh(dev, useraddr);
    case ETHTOOL_GFEATURES:
        return ethtool_get_features(dev, useraddr);
    case ETHTOOL_SFEATURES:
        return ethtool_set_features(dev, useraddr);
    case ETHTOOL_GTXCSUM:
    case ETHTOOL_GRXCSUM:
    case ETHTOOL_GSG:
    case ETHTOOL_GTSO:
    case ETHTOOL_GGSO:
    case ETHTOOL_GGRO:
        return ethtool_get_one_feature(dev, useraddr, ethcmd);
    case ETHTOOL_STXCSUM:
    case ETHTOOL_SRXCSUM:
    case ETHTOOL_SSG:
    case ETHTOOL_STSO:
    case ETHTOOL_SGSO:
    case ETHTOOL_SGRO:
        return ethtool_set_one_feature(dev, useraddr, ethcmd);
    case ETHTOOL_GCHANNELS:
        return ethtool_get_channels(dev, useraddr);
    case ETHTOOL_SCHANNELS:
        return ethtool_set_channels(dev, useraddr);
    case ETHTOOL_SET_DUMP:
        return ethtool_set_dump(dev, useraddr);
    case ETHTOOL_GET_DUMP_FLAG:
        return ethtool_get_dump_flag(dev, useraddr);
    case ETHTOOL_GET_DUMP_DATA:
        return ethtool_get_dump_data(dev, useraddr);
    case ETHTOOL_GET_TS_INFO:
        return ethtool_get_ts_info(dev, useraddr);
    case ETHTOOL_GMODULEINFO:
        return ethtool_get_module_info(dev, useraddr);
    case ETHTOOL_GMODULEEEPROM:
        return ethtool_get_module_eeprom(dev, useraddr);
    case ETHTOOL_GEEE:
        return ethtool_get_eee(dev, uaddr);
    case ETHTOOL_SEEE:
        return ethtool_set_eee(dev, uaddr);
    case ETHTOOL_GTUNABLE:
        return ethtool_get_tunable(dev, useraddr);
    case ETHTOOL_STUNABLE:
        return ethtool_set_tunable(dev, useraddr);
    case ETHTOOL_GPHYSTATS:
        return ethtool_get_phy_stats(dev, useraddr);
    case ETHTOOL_PERQUEUE:
        // Passes on the very word that was checked for rights, so the handler need not rely on a
        // second read from user memory that may have changed.
        return ethtool_set_per_queue(dev, useraddr, sub_cmd);
    case ETHTOOL_GLINKSETTINGS:
        return ethtool_get_link_ksettings(dev, useraddr);
    case ETHTOOL_SLINKSETTINGS:
        return ethtool_set_link_ksettings(dev, useraddr);
    case ETHTOOL_PHY_GTUNABLE:
        return ethtool_get_phy_tunable(dev, useraddr);
    case ETHTOOL_PHY_STUNABLE:
        return ethtool_set_phy_tunable(dev, useraddr);
    case ETHTOOL_GFECPARAM:
        return ethtool_get_fecparam(dev, useraddr);
    case ETHTOOL_SFECPARAM:
        return ethtool_set_fecparam(dev, useraddr);
    default:
        return -EOPNOTSUPP;
    }
}

#undef NEED

// Steps under RTNL: lookup, rights, presence, the bracket and the
// feature-change event.
int dev_ethtool_locked(net* net, const char* name, u32 ethcmd, void __user* useraddr,
                       ethtool_devlink_compat* state)
{
    // The lookup takes no reference; RTNL is what keeps the device in place until this function
    // returns.
    net_device* dev = __dev_get_by_name(net, name);
    if (!dev)
        return -ENODEV;
    // For a plain command the word to check is the command itself. A per-queue request keeps its
    // real command in the second word, 4 bytes in, and is judged by that one.
    u32 sub_cmd = ethcmd;
    if (ethcmd == ETHTOOL_PERQUEUE &&
        copy_from_user(&sub_cmd, static_cast<char __user*>(useraddr) + sizeof(ethcmd), sizeof(sub_cmd)))
        return -EFAULT;
    // The capability is tested in the user namespace that owns the network namespace, so an
    // administrator of a container's namespace qualifies for its devices.
    if (!ethtool_cmd_unprivileged(sub_cmd) && !ns_capable(net->user_ns, CAP_NET_ADMIN))
        return -EPERM;
    // Comes after the rights check, so a caller without rights gets -EPERM whether or not the
    // device is present.
    if (!netif_device_present(dev))
        return -ENODEV;
    const ethtool_ops* ops = dev->ethtool_ops;
    if (ops->begin) {
        // A failed begin returns at once without complete; only a successful begin is matched by
        // one.
        int rc = ops->begin(dev);
        if (rc < 0)
            return rc;
    }
    // Taken after begin and compared after complete, so the event covers a feature change made by
    // any command or by the complete hook, and fires at most once per call.
    netdev_features_t old_features = dev->features;
    int rc = ethtool_dispatch(dev, ethcmd, sub_cmd, useraddr, state);
    if (ops->complete)
        ops->complete(dev);
    // Does not depend on rc: a command that failed after altering the features still announces the
    // change.
    if (old_features != dev->features)
        netdev_features_change(dev);
    return rc;
}

}  // namespace

int dev_ethtool(net* net, ifreq* ifr, void __user* useraddr)
{
    u32 ethcmd;
    if (copy_from_user(&ethcmd, useraddr, sizeof(ethcmd)))
        return -EFAULT;
    // Zeroed memory matters here: a null devlink after the command means that no handler took a
    // reference, and the cleanup depends on that.
    auto* state = static_cast<ethtool_devlink_compat*>(kzalloc(sizeof(ethtool_devlink_compat), GFP_KERNEL));
    if (!state)
        return -ENOMEM;
    int rc = 0;
    // This copy overwrites the union and not the devlink pointer beside it, so the cleanup stays
    // valid even if the copy fails halfway.
    if (ethcmd == ETHTOOL_FLASHDEV) {
        if (copy_from_user(&state->efl, useraddr, sizeof(state->efl))) {
            rc = -EFAULT;
            goto out_free;
        }
        // The name comes from user memory and may lack a terminator; ending it here bounds every
        // later use of it as a string.
        state->efl.data[ETHTOOL_FLASH_MAX_FILENAME - 1] = '\0';
    }
    rtnl_lock();
    rc = dev_ethtool_locked(net, ifr->ifr_name, ethcmd, useraddr, state);
    rtnl_unlock();
    // A positive result, such as the flags of ethtool_set_features, is not a failure and has to
    // reach the caller.
    if (rc < 0)
        goto out_free;
    // These last steps run without RTNL. The device pointer is no longer available here, and the
    // devlink is kept by the reference the handler stored in state.
    switch (ethcmd) {
    case ETHTOOL_FLASHDEV:
        // Without a devlink the handler's own result stands; with one, the outcome of the flash
        // update replaces it.
        if (state->devlink)
            rc = devlink_compat_flash_update(state->devlink, state->efl.data);
        break;
    case ETHTOOL_GDRVINFO:
        // The version has to be filled in before the copy, since the caller receives the record
        // only once, on the next step.
        if (state->devlink)
            devlink_compat_running_version(state->devlink, state->info.fw_version, sizeof(state->info.fw_version));
        if (copy_to_user(useraddr, &state->info, sizeof(state->info)))
            rc = -EFAULT;
        break;
    default:
        break;
    }
out_free:
    // The reference is dropped only after the last use of the devlink, and before the state that
    // holds the pointer is freed. Failures under RTNL come through here too, so a handler that
    // fails after taking it leaks nothing.
    if (state->devlink)
        devlink_put(state->devlink);
    kfree(state);
    return rc;
}

}  // namespace orvek
