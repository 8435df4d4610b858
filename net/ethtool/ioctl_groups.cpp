// The SIOCETHTOOL command groups beyond link settings and classification:
// driver information, dumps, wake-on-LAN, EEPROM and module access,
// coalescing (device-wide and per queue), rings, pause, channels, EEE, FEC,
// tunables, self test, port identification, strings and statistics, time
// stamping, reset and flash. All run under RTNL inside dev_ethtool.
#include "internal.h"

#include <orvek/bitops.h>
#include <orvek/bug.h>
#include <orvek/device.h>
#include <orvek/errno.h>
#include <orvek/jiffies.h>
#include <orvek/phy.h>
#include <orvek/rtnetlink.h>
#include <orvek/sched.h>
#include <orvek/sfp.h>
#include <orvek/signal.h>
#include <orvek/slab.h>
#include <orvek/socket_abi.h>
#include <orvek/string.h>
#include <orvek/timer.h>
#include <orvek/uaccess.h>
#include <orvek/vmalloc.h>

namespace orvek {

namespace {

// Size of the kernel buffer that EEPROM and module contents pass through. One such buffer is
// allocated per request and reused for each chunk, so the user's length never sets the allocation
// size.
constexpr u32 EEPROM_CHUNK = 4096;

// Whether every non-zero field of a coalescing record is one the driver
// announced.
bool ethtool_set_coalesce_supported(net_device* dev, const ethtool_coalesce* ec)
{
    // Bit i of the mask stands for the i-th u32 counted from rx_coalesce_usecs, so the 22 fields
    // must stay adjacent and in the order of the mask bits. With a mask of 0b11, a non-zero value
    // in field 2 fails the test. A zero always passes, which means a caller can leave fields the
    // driver lacks at zero but cannot use them.
    u32 supported = dev->ethtool_ops->supported_coalesce_params;
    const u32* fields = &ec->rx_coalesce_usecs;
    for (unsigned i = 0; i < 22; i++)
        if (fields[i] && !(supported & (1u << i)))
            return false;
    return true;
}

// One whole record out to or in from the user's buffer: 0 or -EFAULT.
template <typename T>
int put_record(void __user* useraddr, const T& rec)
{
    // copy_to_user returns the number of bytes it could not copy, so any non-zero result, a
    // partial copy included, becomes -EFAULT.
    return copy_to_user(useraddr, &rec, sizeof(rec)) ? -EFAULT : 0;
}
template <typename T>
[[nodiscard]] int get_record(T* rec, const void __user* useraddr)
{
    return copy_from_user(rec, useraddr, sizeof(*rec)) ? -EFAULT : 0;
}

// A write command that hands the user's record to the driver and announces
// the change when the driver took it.
template <typename T>
int set_and_notify(net_device* dev, void __user* useraddr, int (*set)(net_device*, T*), unsigned int ntf)
{
    if (!set)
        return -EOPNOTSUPP;
    T rec;
    if (int err = get_record(&rec, useraddr))
        return err;
    // The driver works on the kernel copy. Whatever it changes in rec stays here, since nothing is
    // copied back to the user. The notification goes out only after a zero return, so listeners
    // never hear of a refused change.
    int ret = set(dev, &rec);
    if (!ret)
        ethtool_notify(dev, ntf, nullptr);
    return ret;
}

}  // namespace

// ---- String sets --------------------------------------------------------------------

int __ethtool_get_sset_count(net_device* dev, int sset)
{
    // Gives the number of strings in a set, or a negative errno. Sets common to all devices are
    // answered from the ethtool_ssets table, PHY statistics from the PHY layer when it serves
    // them, and the rest by the driver. __ethtool_get_strings must choose the same source for the
    // same set, or the count and the strings would disagree.
    const ethtool_ops* ops = dev->ethtool_ops;
    switch (sset) {
    case ETH_SS_FEATURES:
    case ETH_SS_RSS_HASH_FUNCS:
    case ETH_SS_TUNABLES:
    case ETH_SS_PHY_TUNABLES:
    case ETH_SS_LINK_MODES:
        return int(ethtool_ssets[sset].count);
    default:
        break;
    }
    if (sset == ETH_SS_PHY_STATS && ethtool_phy_stats_from_phy(dev)) {
        const ethtool_phy_ops* phy_ops = ethtool_get_phy_ops();
        if (!phy_ops->get_sset_count)
            return -EOPNOTSUPP;
        return phy_ops->get_sset_count(static_cast<phy_device*>(dev->phydev));
    }
    // Both hooks are required even though only one is called here: a count without get_strings
    // would lead __ethtool_get_strings into a null call.
    if (ops->get_sset_count && ops->get_strings)
        return ops->get_sset_count(dev, sset);
    return -EOPNOTSUPP;
}

void __ethtool_get_strings(net_device* dev, u32 stringset, u8* data)
{
    // Fills data with fixed-width names of ETH_GSTRING_LEN bytes each. No size is passed, so the
    // caller must first get a non-negative count from __ethtool_get_sset_count for the same set
    // and provide count * ETH_GSTRING_LEN bytes.
    switch (stringset) {
    case ETH_SS_FEATURES:
    case ETH_SS_RSS_HASH_FUNCS:
    case ETH_SS_TUNABLES:
    case ETH_SS_PHY_TUNABLES:
    case ETH_SS_LINK_MODES:
        memcpy(data, ethtool_ssets[stringset].strings, ethtool_ssets[stringset].count * ETH_GSTRING_LEN);
        return;
    default:
        break;
    }
    if (stringset == ETH_SS_PHY_STATS && ethtool_phy_stats_from_phy(dev)) {
        const ethtool_phy_ops* phy_ops = ethtool_get_phy_ops();
        // Without the hook the buffer stays as the caller prepared it; ethtool_get_strings passes
        // zeroed memory, so the names then read as empty strings.
        if (phy_ops->get_strings)
            phy_ops->get_strings(static_cast<phy_device*>(dev->phydev), data);
        return;
    }
    // Called without a null check: the count for this set came from the driver branch of
    // __ethtool_get_sset_count, which succeeds only when get_strings exists.
    dev->ethtool_ops->get_strings(dev, stringset, data);
}

int ethtool_get_strings(net_device* dev, void __user* useraddr)
{
    ethtool_gstrings gstrings;
    if (int err = get_record(&gstrings, useraddr))
        return err;
    int ret = __ethtool_get_sset_count(dev, int(gstrings.string_set));
    if (ret < 0)
        return ret;
    // Keeps the byte size computed below within bounds. With 32-byte strings, 0x4000000 entries
    // would already take 2 GiB.
    if (ret >= 0x4000000)
        return -ENOMEM;
    WARN_ON_ONCE(!ret);
    u8* data = nullptr;
    // A length of zero means the caller accepts any count; otherwise it states the number of
    // strings its buffer was sized for. If that is 40 and the set now has 42, the call still
    // succeeds, but the header goes back with len 0 and no strings follow, so the buffer is not
    // overrun.
    if (gstrings.len && gstrings.len != u32(ret)) {
        gstrings.len = 0;
    } else {
        gstrings.len = u32(ret);
        if (gstrings.len) {
            data = static_cast<u8*>(vzalloc(gstrings.len * ETH_GSTRING_LEN));
            if (!data)
                return -ENOMEM;
            __ethtool_get_strings(dev, gstrings.string_set, data);
        }
    }
    ret = 0;
    if (copy_to_user(useraddr, &gstrings, sizeof(gstrings)) ||
        (gstrings.len && copy_to_user(user_at(useraddr, sizeof(gstrings)), data, gstrings.len * ETH_GSTRING_LEN)))
        ret = -EFAULT;
    // data is still null when the counts differed or the set was empty; vfree accepts null.
    vfree(data);
    return ret;
}

int ethtool_get_sset_info(net_device* dev, void __user* useraddr)
{
    ethtool_sset_info info;
    if (int err = get_record(&info, useraddr))
        return err;
    u64 sset_mask = info.sset_mask;
    // An empty mask succeeds at once and leaves the user's buffer untouched.
    if (!sset_mask)
        return 0;
    u32 sizes[64];
    unsigned n = 0;
    // The mask is rebuilt to hold only the sets that have an answer. The sizes are packed without
    // gaps in ascending bit order, so the user pairs them with the bits still set: if sets 1 and 3
    // are asked for and only set 3 exists with 5 strings, the mask returns as 0b1000 and the array
    // as {5}.
    info.sset_mask = 0;
    info.cmd = ETHTOOL_GSSET_INFO;
    info.reserved = 0;
    for (unsigned i = 0; i < 64; i++) {
        if (!(sset_mask & (1ull << i)))
            continue;
        int rc = __ethtool_get_sset_count(dev, int(i));
        // A count of zero is an answer and keeps its bit. Only an errno drops the set, and it does
        // not fail the whole query.
        if (rc >= 0) {
            info.sset_mask |= 1ull << i;
            sizes[n++] = u32(rc);
        }
    }
    if (copy_to_user(useraddr, &info, sizeof(info)))
        return -EFAULT;
    if (copy_to_user(user_at(useraddr, sizeof(info)), sizes, n * sizeof(u32)))
        return -EFAULT;
    return 0;
}

// ---- Driver information and dumps ----------------------------------------------------

int ethtool_get_drvinfo(net_device* dev, ethtool_devlink_compat* rsp)
{
    const ethtool_ops* ops = dev->ethtool_ops;
    device* parent = dev->dev.parent;
    // rsp must arrive zeroed, because the tests on bus_info, driver and fw_version below take an
    // empty string to mean that the driver left the field alone. The version set here is a default
    // that get_drvinfo may overwrite.
    rsp->info.cmd = ETHTOOL_GDRVINFO;
    strscpy(rsp->info.version, "6.6.159", sizeof(rsp->info.version));
    if (ops->get_drvinfo) {
        ops->get_drvinfo(dev, &rsp->info);
        if (!rsp->info.bus_info[0] && parent)
            strscpy(rsp->info.bus_info, dev_name(parent), sizeof(rsp->info.bus_info));
        if (!rsp->info.driver[0] && parent && parent->driver)
            strscpy(rsp->info.driver, parent->driver->name, sizeof(rsp->info.driver));
    } else if (parent && parent->driver) {
        // Without a get_drvinfo hook the names come from the parent device and its driver. A
        // device lacking those, as virtual ones do, falls back to the kind name of its link type,
        // and one with none of the three is not supported.
        strscpy(rsp->info.bus_info, dev_name(parent), sizeof(rsp->info.bus_info));
        strscpy(rsp->info.driver, parent->driver->name, sizeof(rsp->info.driver));
    } else if (dev->rtnl_link_ops) {
        strscpy(rsp->info.driver, dev->rtnl_link_ops->kind_name, sizeof(rsp->info.driver));
    } else {
        return -EOPNOTSUPP;
    }
    if (ops->get_sset_count) {
        // An errno from a count leaves its field at the value it already has, so a driver that
        // lacks one of these sets still reports the others.
        int rc = ops->get_sset_count(dev, ETH_SS_PRIV_FLAGS);
        if (rc >= 0)
            rsp->info.n_priv_flags = u32(rc);
        rc = ops->get_sset_count(dev, ETH_SS_STATS);
        if (rc >= 0)
            rsp->info.n_stats = u32(rc);
        rc = ops->get_sset_count(dev, ETH_SS_TEST);
        if (rc >= 0)
            rsp->info.testinfo_len = u32(rc);
    }
    if (ops->get_regs_len) {
        int len = ops->get_regs_len(dev);
        if (len > 0)
            rsp->info.regdump_len = u32(len);
    }
    if (ops->get_eeprom_len)
        rsp->info.eedump_len = u32(ops->get_eeprom_len(dev));
    // With no firmware version from the driver, the devlink instance is handed up through
    // rsp->devlink, and the caller has to deal with it after this returns.
    if (!rsp->info.fw_version[0])
        rsp->devlink = netdev_to_devlink_get(dev);
    return 0;
}

int ethtool_get_regs(net_device* dev, char __user* useraddr)
{
    const ethtool_ops* ops = dev->ethtool_ops;
    if (!ops->get_regs || !ops->get_regs_len)
        return -EOPNOTSUPP;
    ethtool_regs regs;
    if (int err = get_record(&regs, useraddr))
        return err;
    int reglen = ops->get_regs_len(dev);
    // A length of zero ends the call with success and nothing written; a negative one is passed on
    // as the error.
    if (reglen <= 0)
        return reglen;
    // The user gets the smaller of its own length and the driver's, while the buffer below always
    // has the driver's full size because get_regs is not told of a smaller one by its return path.
    // For a dump of 1000 bytes, a request for 4096 yields 1000, and a request for 256 still
    // allocates 1000 but copies out 256.
    if (regs.len > u32(reglen))
        regs.len = u32(reglen);
    void* regbuf = vzalloc(unsigned(reglen));
    if (!regbuf)
        return -ENOMEM;
    ops->get_regs(dev, &regs, regbuf);
    int ret = 0;
    if (copy_to_user(useraddr, &regs, sizeof(regs)) || copy_to_user(useraddr + sizeof(regs), regbuf, regs.len))
        ret = -EFAULT;
    vfree(regbuf);
    return ret;
}

int ethtool_set_dump(net_device* dev, void __user* useraddr)
{
    if (!dev->ethtool_ops->set_dump)
        return -EOPNOTSUPP;
    ethtool_dump dump;
    if (int err = get_record(&dump, useraddr))
        return err;
    return dev->ethtool_ops->set_dump(dev, &dump);
}

int ethtool_get_dump_flag(net_device* dev, void __user* useraddr)
{
    if (!dev->ethtool_ops->get_dump_flag)
        return -EOPNOTSUPP;
    ethtool_dump dump;
    if (int err = get_record(&dump, useraddr))
        return err;
    int ret = dev->ethtool_ops->get_dump_flag(dev, &dump);
    if (ret)
        return ret;
    return put_record(useraddr, dump);
}

int ethtool_get_dump_data(net_device* dev, void __user* useraddr)
{
    const ethtool_ops* ops = dev->ethtool_ops;
    if (!ops->get_dump_data || !ops->get_dump_flag)
        return -EOPNOTSUPP;
    ethtool_dump dump;
    if (int err = get_record(&dump, useraddr))
        return err;
    // A separate record asks the driver for its current dump length, so that the user's header in
    // dump is kept for the real call.
    ethtool_dump tmp = {};
    tmp.cmd = ETHTOOL_GET_DUMP_FLAG;
    int ret = ops->get_dump_flag(dev, &tmp);
    if (ret)
        return ret;
    // Neither side may be exceeded: tmp.len is what the driver has, dump.len what the user has
    // room for. If either is zero there is nothing to copy and the call fails with -EFAULT.
    u32 len = tmp.len < dump.len ? tmp.len : dump.len;
    if (!len)
        return -EFAULT;
    // The caller's header carries the length it gets, whatever the driver
    // does with its copy.
    dump.len = len;
    // Sized by the driver's length rather than the trimmed one, since the driver may write its
    // whole dump. With 8192 bytes available and room for 4096, the buffer takes 8192, the driver
    // may set dump.len to 8192, and the lines below put it back to 4096 before the copy.
    void* data = vzalloc(tmp.len);
    if (!data)
        return -ENOMEM;
    ret = ops->get_dump_data(dev, &dump, data);
    if (ret)
        goto out;
    if (dump.len != len) {
        // The driver may report its full length; anything else is its fault.
        WARN_ON(dump.len != tmp.len);
        dump.len = len;
    }
    ret = -EFAULT;
    if (copy_to_user(useraddr, &dump, sizeof(dump)) || copy_to_user(user_at(useraddr, sizeof(dump)), data, len))
        goto out;
    ret = 0;
out:
    vfree(data);
    return ret;
}

// ---- Wake-on-LAN, EEPROM and module data -------------------------------------------------

int ethtool_get_wol(net_device* dev, char __user* useraddr)
{
    if (!dev->ethtool_ops->get_wol)
        return -EOPNOTSUPP;
    ethtool_wolinfo wol = {};
    wol.cmd = ETHTOOL_GWOL;
    dev->ethtool_ops->get_wol(dev, &wol);
    return put_record(useraddr, wol);
}

int ethtool_set_wol(net_device* dev, char __user* useraddr)
{
    const ethtool_ops* ops = dev->ethtool_ops;
    if (!ops->get_wol || !ops->set_wol)
        return -EOPNOTSUPP;
    ethtool_wolinfo cur = {};
    cur.cmd = ETHTOOL_GWOL;
    // The current state is read first because it gives both the supported mask that limits the
    // request and the values that show whether anything changes.
    ops->get_wol(dev, &cur);
    ethtool_wolinfo wol;
    if (int err = get_record(&wol, useraddr))
        return err;
    if (wol.wolopts & ~cur.supported)
        return -EINVAL;
    // A request equal to the current state, password included, succeeds without touching the
    // driver or sending a notification.
    if (wol.wolopts == cur.wolopts && !memcmp(wol.sopass, cur.sopass, sizeof(cur.sopass)))
        return 0;
    int ret = ops->set_wol(dev, &wol);
    if (ret)
        return ret;
    // wol_enabled mirrors the accepted options and is updated only after the driver agreed, so a
    // refused request leaves the old value in place.
    dev->wol_enabled = wol.wolopts != 0;
    ethtool_notify(dev, ETHTOOL_MSG_WOL_NTF, nullptr);
    return 0;
}

namespace {

using eeprom_reader = int (*)(net_device* dev, ethtool_eeprom* ee, u8* data);

// Reads [offset, offset + len) of a total_len-byte EEPROM in chunks of at
// most 4096 bytes; the header goes back with the bytes actually copied,
// after an error too.
int ethtool_get_any_eeprom(net_device* dev, void __user* useraddr, eeprom_reader getter, u32 total_len)
{
    ethtool_eeprom eeprom;
    if (int err = get_record(&eeprom, useraddr))
        return err;
    // Rejects two cases in one test: a zero length, and a range whose 32-bit sum wraps. Offset
    // 0xfffffff0 with length 0x20 adds up to 0x10, which is below the offset; without this test it
    // would slip past the total_len check that follows.
    if (eeprom.offset + eeprom.len <= eeprom.offset)
        return -EINVAL;
    if (eeprom.offset + eeprom.len > total_len)
        return -EINVAL;
    u8* data = static_cast<u8*>(kzalloc(EEPROM_CHUNK, GFP_USER));
    if (!data)
        return -ENOMEM;
    u32 bytes_remaining = eeprom.len;
    char __user* userbuf = static_cast<char __user*>(useraddr) + sizeof(eeprom);
    int ret = 0;
    while (bytes_remaining > 0) {
        // eeprom.len serves as the chunk length inside the loop, so the remaining total is kept
        // apart in bytes_remaining. A request for 10000 bytes is read as 4096, 4096 and 1808.
        eeprom.len = bytes_remaining < EEPROM_CHUNK ? bytes_remaining : EEPROM_CHUNK;
        ret = getter(dev, &eeprom, data);
        if (ret)
            break;
        // The getter may shorten the chunk, and the loop then advances by what it delivered. A
        // length of zero would make no progress and loop forever, so it ends as an I/O error.
        if (!eeprom.len) {
            ret = -EIO;
            break;
        }
        if (copy_to_user(userbuf, data, eeprom.len)) {
            ret = -EFAULT;
            break;
        }
        userbuf += eeprom.len;
        eeprom.offset += eeprom.len;
        bytes_remaining -= eeprom.len;
    }
    // The distance userbuf has moved is the number of bytes delivered. Taking it off the advanced
    // offset restores the starting one: if a read from offset 100 fails in its third chunk, offset
    // is 8292 - 8192 = 100 and len is 8192.
    eeprom.len = u32(userbuf - (static_cast<char __user*>(useraddr) + sizeof(eeprom)));
    eeprom.offset -= eeprom.len;
    if (copy_to_user(useraddr, &eeprom, sizeof(eeprom)))
        ret = -EFAULT;
    kfree(data);
    return ret;
}

}  // namespace

int ethtool_get_eeprom(net_device* dev, void __user* useraddr)
{
    const ethtool_ops* ops = dev->ethtool_ops;
    // A reported length of zero counts as having no EEPROM, which gives -EOPNOTSUPP rather than a
    // range error.
    if (!ops->get_eeprom || !ops->get_eeprom_len || !ops->get_eeprom_len(dev))
        return -EOPNOTSUPP;
    return ethtool_get_any_eeprom(dev, useraddr, ops->get_eeprom, u32(ops->get_eeprom_len(dev)));
}

int ethtool_set_eeprom(net_device* dev, void __user* useraddr)
{
    const ethtool_ops* ops = dev->ethtool_ops;
    if (!ops->set_eeprom || !ops->get_eeprom_len || !ops->get_eeprom_len(dev))
        return -EOPNOTSUPP;
    ethtool_eeprom eeprom;
    if (int err = get_record(&eeprom, useraddr))
        return err;
    // The same wrap and zero-length test as on the read side; it has to come before the size check
    // because that one adds the same two 32-bit values.
    if (eeprom.offset + eeprom.len <= eeprom.offset)
        return -EINVAL;
    if (eeprom.offset + eeprom.len > u32(ops->get_eeprom_len(dev)))
        return -EINVAL;
    u8* data = static_cast<u8*>(kzalloc(EEPROM_CHUNK, GFP_USER));
    if (!data)
        return -ENOMEM;
    u32 bytes_remaining = eeprom.len;
    char __user* userbuf = static_cast<char __user*>(useraddr) + sizeof(eeprom);
    int ret = 0;
    while (bytes_remaining > 0) {
        eeprom.len = bytes_remaining < EEPROM_CHUNK ? bytes_remaining : EEPROM_CHUNK;
        // Each chunk is fetched from the user just before it is written. A fault or driver error
        // in a later chunk therefore leaves the earlier ones already written, and since the header
        // is not copied back, the user sees only the errno.
        if (copy_from_user(data, userbuf, eeprom.len)) {
            ret = -EFAULT;
            break;
        }
        ret = ops->set_eeprom(dev, &eeprom, data);
        if (ret)
            break;
        userbuf += eeprom.len;
        eeprom.offset += eeprom.len;
        bytes_remaining -= eeprom.len;
    }
    kfree(data);
    return ret;
}

// The plugged-in module answers through the device's SFP bus when it has
// one; otherwise the PHY driver's module hooks, then the MAC driver's.
int ethtool_get_module_info_call(net_device* dev, ethtool_modinfo* modinfo)
{
    // The first source present decides alone: an error from the SFP bus is returned as it is and
    // the later hooks are not tried. ethtool_get_module_eeprom_call has to keep the same order,
    // because the length reported here bounds the reads made there.
    if (dev->sfp_bus)
        return sfp_get_module_info(static_cast<sfp_bus*>(dev->sfp_bus), modinfo);
    auto* phydev = static_cast<phy_device*>(dev->phydev);
    if (phydev && phydev->drv && phydev->drv->module_info)
        return phydev->drv->module_info(phydev, modinfo);
    if (!dev->ethtool_ops->get_module_info)
        return -EOPNOTSUPP;
    return dev->ethtool_ops->get_module_info(dev, modinfo);
}

int ethtool_get_module_eeprom_call(net_device* dev, ethtool_eeprom* ee, u8* data)
{
    // Has the eeprom_reader signature, so ethtool_get_any_eeprom can call it for each chunk just
    // as it calls a driver's get_eeprom hook.
    if (dev->sfp_bus)
        return sfp_get_module_eeprom(static_cast<sfp_bus*>(dev->sfp_bus), ee, data);
    auto* phydev = static_cast<phy_device*>(dev->phydev);
    if (phydev && phydev->drv && phydev->drv->module_eeprom)
        return phydev->drv->module_eeprom(phydev, ee, data);
    if (!dev->ethtool_ops->get_module_eeprom)
        return -EOPNOTSUPP;
    return dev->ethtool_ops->get_module_eeprom(dev, ee, data);
}

int ethtool_get_module_info(net_device* dev, void __user* useraddr)
{
    ethtool_modinfo modinfo;
    // The record starts out as the user's own, so fields the answering hook does not fill go back
    // with the values they came with.
    if (int err = get_record(&modinfo, useraddr))
        return err;
    int ret = ethtool_get_module_info_call(dev, &modinfo);
    if (ret)
        return ret;
    return put_record(useraddr, modinfo);
}

int ethtool_get_module_eeprom(net_device* dev, void __user* useraddr)
{
    ethtool_modinfo modinfo = {};
    // The module is asked for its size first, and eeprom_len then serves as the upper limit for
    // offset plus length. A module that cannot be identified therefore cannot be read either.
    int ret = ethtool_get_module_info_call(dev, &modinfo);
    if (ret)
        return ret;
    return ethtool_get_any_eeprom(dev, useraddr, ethtool_get_module_eeprom_call, modinfo.eeprom_len);
}

// ---- Coalescing, rings, pause, channels, EEE, FEC ------------------------------------------

int ethtool_get_coalesce(net_device* dev, void __user* useraddr)
{
    if (!dev->ethtool_ops->get_coalesce)
        return -EOPNOTSUPP;
    ethtool_coalesce coalesce = {};
    coalesce.cmd = ETHTOOL_GCOALESCE;
    kernel_ethtool_coalesce kernel_coalesce = {};
    // The driver also fills kernel_coalesce, whose settings have no place in the ioctl record;
    // they are dropped here, and only the plain record goes to the user.
    int ret = dev->ethtool_ops->get_coalesce(dev, &coalesce, &kernel_coalesce, nullptr);
    if (ret)
        return ret;
    return put_record(useraddr, coalesce);
}

int ethtool_set_coalesce(net_device* dev, void __user* useraddr)
{
    const ethtool_ops* ops = dev->ethtool_ops;
    if (!ops->set_coalesce || !ops->get_coalesce)
        return -EOPNOTSUPP;
    ethtool_coalesce coalesce = {};
    kernel_ethtool_coalesce kernel_coalesce = {};
    // Reading the current state first fills kernel_coalesce, so the set call below passes settings
    // that this ioctl cannot express back unchanged instead of as zeros. The plain record is then
    // overwritten whole by the user's, so its own fields do not keep their old values by default.
    int ret = ops->get_coalesce(dev, &coalesce, &kernel_coalesce, nullptr);
    if (ret)
        return ret;
    if (int err = get_record(&coalesce, useraddr))
        return err;
    if (!ethtool_set_coalesce_supported(dev, &coalesce))
        return -EOPNOTSUPP;
    ret = ops->set_coalesce(dev, &coalesce, &kernel_coalesce, nullptr);
    if (!ret)
        ethtool_notify(dev, ETHTOOL_MSG_COALESCE_NTF, nullptr);
    return ret;
}

int ethtool_get_ringparam(net_device* dev, void __user* useraddr)
{
    if (!dev->ethtool_ops->get_ringparam)
        return -EOPNOTSUPP;
    ethtool_ringparam ringparam = {};
    ringparam.cmd = ETHTOOL_GRINGPARAM;
    kernel_ethtool_ringparam kernel_ringparam = {};
    dev->ethtool_ops->get_ringparam(dev, &ringparam, &kernel_ringparam, nullptr);
    return put_record(useraddr, ringparam);
}

int ethtool_set_ringparam(net_device* dev, void __user* useraddr)
{
    const ethtool_ops* ops = dev->ethtool_ops;
    if (!ops->set_ringparam || !ops->get_ringparam)
        return -EOPNOTSUPP;
    ethtool_ringparam ringparam;
    if (int err = get_record(&ringparam, useraddr))
        return err;
    ethtool_ringparam max = {};
    max.cmd = ETHTOOL_GRINGPARAM;
    kernel_ethtool_ringparam kernel_ringparam = {};
    // One query supplies two things: the ring limits to check the request against, and the current
    // kernel_ringparam values, which go back to the driver unchanged because the ioctl record
    // cannot carry them.
    ops->get_ringparam(dev, &max, &kernel_ringparam, nullptr);
    if (ringparam.rx_pending > max.rx_max_pending || ringparam.rx_mini_pending > max.rx_mini_max_pending ||
        ringparam.rx_jumbo_pending > max.rx_jumbo_max_pending || ringparam.tx_pending > max.tx_max_pending)
        return -EINVAL;
    int ret = ops->set_ringparam(dev, &ringparam, &kernel_ringparam, nullptr);
    if (!ret)
        ethtool_notify(dev, ETHTOOL_MSG_RINGS_NTF, nullptr);
    return ret;
}

int ethtool_get_pauseparam(net_device* dev, void __user* useraddr)
{
    if (!dev->ethtool_ops->get_pauseparam)
        return -EOPNOTSUPP;
    ethtool_pauseparam pauseparam = {};
    pauseparam.cmd = ETHTOOL_GPAUSEPARAM;
    dev->ethtool_ops->get_pauseparam(dev, &pauseparam);
    return put_record(useraddr, pauseparam);
}

int ethtool_set_pauseparam(net_device* dev, void __user* useraddr)
{
    // The record type is deduced from the hook's own signature, and a null hook is answered by
    // set_and_notify, so no check is needed here.
    return set_and_notify(dev, useraddr, dev->ethtool_ops->set_pauseparam, ETHTOOL_MSG_PAUSE_NTF);
}

int ethtool_get_channels(net_device* dev, void __user* useraddr)
{
    if (!dev->ethtool_ops->get_channels)
        return -EOPNOTSUPP;
    ethtool_channels channels = {};
    channels.cmd = ETHTOOL_GCHANNELS;
    dev->ethtool_ops->get_channels(dev, &channels);
    return put_record(useraddr, channels);
}

int ethtool_set_channels(net_device* dev, void __user* useraddr)
{
    const ethtool_ops* ops = dev->ethtool_ops;
    if (!ops->set_channels || !ops->get_channels)
        return -EOPNOTSUPP;
    ethtool_channels channels;
    if (int err = get_record(&channels, useraddr))
        return err;
    ethtool_channels curr = {};
    curr.cmd = ETHTOOL_GCHANNELS;
    ops->get_channels(dev, &curr);
    // Comes before the limit checks: asking for the counts already in use succeeds without
    // reconfiguring the driver and without a notification.
    if (channels.rx_count == curr.rx_count && channels.tx_count == curr.tx_count &&
        channels.combined_count == curr.combined_count && channels.other_count == curr.other_count)
        return 0;
    if (channels.rx_count > curr.max_rx || channels.tx_count > curr.max_tx ||
        channels.combined_count > curr.max_combined || channels.other_count > curr.max_other)
        return -EINVAL;
    // At least one receive and one transmit path must remain. A combined channel provides both;
    // without one, rx_count and tx_count must each be non-zero.
    if (!channels.combined_count && (!channels.rx_count || !channels.tx_count))
        return -EINVAL;
    // The receive queues left must cover every queue rules and the user's
    // RSS table steer to.
    u64 max_rxnfc_in_use = 0;
    u32 max_rxfh_in_use = 0;
    // A failed query counts as no rule steering anywhere, so a device without classification rules
    // is not held back by this limit.
    if (ethtool_get_max_rxnfc_channel(dev, &max_rxnfc_in_use))
        max_rxnfc_in_use = 0;
    // The indirection table counts only when the user configured it, as the flag records. A
    // default table does not stand in the way of using fewer queues.
    if (!(dev->priv_flags & IFF_RXFH_CONFIGURED) || ethtool_get_max_rxfh_channel(dev, &max_rxfh_in_use))
        max_rxfh_in_use = 0;
    u64 max_in_use = max_rxnfc_in_use > max_rxfh_in_use ? max_rxnfc_in_use : max_rxfh_in_use;
    // max_in_use is a queue index, not a count, hence the <=: if something steers to queue 7,
    // combined plus rx must be at least 8. The sum is taken in 64 bits so that two large 32-bit
    // counts cannot wrap.
    if (u64(channels.combined_count) + channels.rx_count <= max_in_use)
        return -EINVAL;
    int ret = ops->set_channels(dev, &channels);
    if (!ret)
        ethtool_notify(dev, ETHTOOL_MSG_CHANNELS_NTF, nullptr);
    return ret;
}

int ethtool_get_eee(net_device* dev, char __user* useraddr)
{
    if (!dev->ethtool_ops->get_eee)
        return -EOPNOTSUPP;
    ethtool_eee edata = {};
    edata.cmd = ETHTOOL_GEEE;
    int rc = dev->ethtool_ops->get_eee(dev, &edata);
    if (rc)
        return rc;
    return put_record(useraddr, edata);
}

int ethtool_set_eee(net_device* dev, char __user* useraddr)
{
    return set_and_notify(dev, useraddr, dev->ethtool_ops->set_eee, ETHTOOL_MSG_EEE_NTF);
}

int ethtool_get_fecparam(net_device* dev, void __user* useraddr)
{
    if (!dev->ethtool_ops->get_fecparam)
        return -EOPNOTSUPP;
    ethtool_fecparam fecparam = {};
    fecparam.cmd = ETHTOOL_GFECPARAM;
    int rc = dev->ethtool_ops->get_fecparam(dev, &fecparam);
    if (rc)
        return rc;
    // The reserved field must reach the user as zero; a driver that fills it causes one warning
    // and the value is cleared.
    if (WARN_ON_ONCE(fecparam.reserved))
        fecparam.reserved = 0;
    return put_record(useraddr, fecparam);
}

int ethtool_set_fecparam(net_device* dev, void __user* useraddr)
{
    if (!dev->ethtool_ops->set_fecparam)
        return -EOPNOTSUPP;
    ethtool_fecparam fecparam;
    if (int err = get_record(&fecparam, useraddr))
        return err;
    // The request must name at least one mode, and the NONE bit is refused even when combined with
    // others.
    if (!fecparam.fec || fecparam.fec & ETHTOOL_FEC_NONE)
        return -EINVAL;
    // Both fields are cleared so that the driver sees only the requested modes and nothing else
    // the user left in the record.
    fecparam.active_fec = 0;
    fecparam.reserved = 0;
    return dev->ethtool_ops->set_fecparam(dev, &fecparam);
}

// ---- Per-queue coalescing ---------------------------------------------------------------

namespace {

// The user's buffer is this header followed by a packed array of ethtool_coalesce records, one for
// each queue set in the mask, in ascending queue order. With queues 2 and 5 selected, queue 2 has
// the first record and queue 5 the second.
constexpr size_t PER_QUEUE_HEADER = sizeof(ethtool_per_queue_op);

// Returns 0 or 1, so ethtool_set_per_queue_coalesce can also add the results up. Queue 37 is bit 5
// of word 1. The shift binds tighter than the &.
unsigned long queue_bit(const u32* mask, unsigned q) { return mask[q / 32] >> (q % 32) & 1; }

int ethtool_get_per_queue_coalesce(net_device* dev, void __user* useraddr, const ethtool_per_queue_op* per_queue_opt)
{
    if (!dev->ethtool_ops->get_per_queue_coalesce)
        return -EOPNOTSUPP;
    char __user* slot = static_cast<char __user*>(useraddr) + PER_QUEUE_HEADER;
    for (unsigned q = 0; q < MAX_NUM_QUEUE; q++) {
        // An unselected queue leaves slot where it is, which is what keeps the records packed.
        if (!queue_bit(per_queue_opt->queue_mask, q))
            continue;
        ethtool_coalesce coalesce = {};
        coalesce.cmd = ETHTOOL_GCOALESCE;
        // An error stops the walk at once; records of lower queues have by then already been
        // written to the user's buffer.
        int ret = dev->ethtool_ops->get_per_queue_coalesce(dev, q, &coalesce);
        if (ret)
            return ret;
        if (copy_to_user(slot, &coalesce, sizeof(coalesce)))
            return -EFAULT;
        slot += sizeof(coalesce);
    }
    return 0;
}

int ethtool_set_per_queue_coalesce(net_device* dev, void __user* useraddr, const ethtool_per_queue_op* per_queue_opt)
{
    const ethtool_ops* ops = dev->ethtool_ops;
    if (!ops->set_per_queue_coalesce || !ops->get_per_queue_coalesce)
        return -EOPNOTSUPP;
    unsigned n_queue = 0;
    // The selected queues are counted first to size the backup, which needs one entry per selected
    // queue. An empty mask gives a count of zero, for which a null backup is accepted and the loop
    // below does nothing.
    for (unsigned q = 0; q < MAX_NUM_QUEUE; q++)
        n_queue += unsigned(queue_bit(per_queue_opt->queue_mask, q));
    auto* backup = static_cast<ethtool_coalesce*>(kmalloc_array(n_queue, sizeof(ethtool_coalesce), GFP_KERNEL));
    if (!backup && n_queue)
        return -ENOMEM;
    char __user* slot = static_cast<char __user*>(useraddr) + PER_QUEUE_HEADER;
    unsigned done = 0;
    int ret = 0;
    unsigned q = 0;
    for (; q < MAX_NUM_QUEUE; q++) {
        if (!queue_bit(per_queue_opt->queue_mask, q))
            continue;
        // The old values are saved before the queue is touched. done is raised only after the set
        // succeeded, so entries 0 to done - 1 belong to changed queues, and a failed attempt
        // leaves its entry outside that range.
        ret = ops->get_per_queue_coalesce(dev, q, &backup[done]);
        if (ret)
            break;
        ethtool_coalesce coalesce;
        if (copy_from_user(&coalesce, slot, sizeof(coalesce))) {
            ret = -EFAULT;
            break;
        }
        if (!ethtool_set_coalesce_supported(dev, &coalesce)) {
            ret = -EOPNOTSUPP;
            break;
        }
        ret = ops->set_per_queue_coalesce(dev, q, &coalesce);
        if (ret)
            break;
        done++;
        slot += sizeof(coalesce);
    }
    if (ret) {
        // Give every queue changed before the failure its old values back.
        unsigned i = 0;
        // Walks the mask in the same order as the loop above, so backup[i] meets the queue it was
        // read from. If queues 2, 5 and 9 are selected and 9 fails, done is 2 and q is 9: queue 2
        // gets backup[0] and queue 5 gets backup[1]. The restore's own results are ignored, and
        // ret keeps the first error.
        for (unsigned r = 0; r < q && i < done; r++) {
            if (!queue_bit(per_queue_opt->queue_mask, r))
                continue;
            ops->set_per_queue_coalesce(dev, r, &backup[i++]);
        }
    }
    kfree(backup);
    return ret;
}

}  // namespace

int ethtool_set_per_queue(net_device* dev, void __user* useraddr, u32 sub_cmd)
{
    auto* per_queue_opt = static_cast<ethtool_per_queue_op*>(kmalloc(PER_QUEUE_HEADER, GFP_KERNEL));
    if (!per_queue_opt)
        return -ENOMEM;
    int ret;
    // The header is read in full here, and user memory can change between reads, so its
    // sub_command must still equal the sub_cmd the caller passed. The helpers take the queue mask
    // from this kernel copy and read only the records behind it from the user.
    if (copy_from_user(per_queue_opt, useraddr, PER_QUEUE_HEADER))
        ret = -EFAULT;
    else if (per_queue_opt->sub_command != sub_cmd)
        ret = -EINVAL;
    else if (sub_cmd == ETHTOOL_GCOALESCE)
        ret = ethtool_get_per_queue_coalesce(dev, useraddr, per_queue_opt);
    else if (sub_cmd == ETHTOOL_SCOALESCE)
        ret = ethtool_set_per_queue_coalesce(dev, useraddr, per_queue_opt);
    else
        ret = -EOPNOTSUPP;
    kfree(per_queue_opt);
    return ret;
}

// ---- Tunables ------------------------------------------------------------------------

namespace {

// Ties each known id to one exact size and type and rejects unknown ids. As the helpers below
// allocate and copy tuna.len bytes, this check is also what keeps that user-supplied length to 2
// or 4 bytes.
int ethtool_tunable_valid(const ethtool_tunable* tuna)
{
    switch (tuna->id) {
    case ETHTOOL_RX_COPYBREAK:
    case ETHTOOL_TX_COPYBREAK:
    case ETHTOOL_TX_COPYBREAK_BUF_SIZE:
        if (tuna->len != sizeof(u32) || tuna->type_id != ETHTOOL_TUNABLE_U32)
            return -EINVAL;
        break;
    case ETHTOOL_PFC_PREVENTION_TOUT:
        if (tuna->len != sizeof(u16) || tuna->type_id != ETHTOOL_TUNABLE_U16)
            return -EINVAL;
        break;
    default:
        return -EINVAL;
    }
    return 0;
}

// The counterpart for PHY tunables, whose values take 1 or 2 bytes. It is separate because the PHY
// commands use an id space of their own.
int ethtool_phy_tunable_valid(const ethtool_tunable* tuna)
{
    switch (tuna->id) {
    case ETHTOOL_PHY_DOWNSHIFT:
    case ETHTOOL_PHY_FAST_LINK_DOWN:
        if (tuna->len != sizeof(u8) || tuna->type_id != ETHTOOL_TUNABLE_U8)
            return -EINVAL;
        break;
    case ETHTOOL_PHY_EDPD:
        if (tuna->len != sizeof(u16) || tuna->type_id != ETHTOOL_TUNABLE_U16)
            return -EINVAL;
        break;
    default:
        return -EINVAL;
    }
    return 0;
}

// The read and write of one tunable through get(record, data) or
// set(record, data): the 16-byte header is validated, then the value follows
// it.
template <typename Get>
int tunable_read(void __user* useraddr, Get get, int (*valid)(const ethtool_tunable*))
{
    ethtool_tunable tuna;
    if (int err = get_record(&tuna, useraddr))
        return err;
    // Validation must come before the allocation and the copy, both of which use the length from
    // the user's header.
    int ret = valid(&tuna);
    if (ret)
        return ret;
    void* data = kzalloc(tuna.len, GFP_USER);
    if (!data)
        return -ENOMEM;
    ret = get(&tuna, data);
    // Only the value is written, right behind the header; the header in the user's buffer stays as
    // it was sent.
    if (!ret && copy_to_user(user_at(useraddr, sizeof(tuna)), data, tuna.len))
        ret = -EFAULT;
    kfree(data);
    return ret;
}

template <typename Set>
int tunable_write(void __user* useraddr, Set set, int (*valid)(const ethtool_tunable*))
{
    ethtool_tunable tuna;
    if (int err = get_record(&tuna, useraddr))
        return err;
    int ret = valid(&tuna);
    if (ret)
        return ret;
    void* data = kzalloc(tuna.len, GFP_USER);
    if (!data)
        return -ENOMEM;
    // set runs only once the whole value has been fetched, so the driver never sees a partly
    // copied one.
    if (copy_from_user(data, user_at(useraddr, sizeof(tuna)), tuna.len))
        ret = -EFAULT;
    else
        ret = set(&tuna, data);
    kfree(data);
    return ret;
}

using tunable_get = int (*)(net_device*, const ethtool_tunable*, void*);
using tunable_set = int (*)(net_device*, const ethtool_tunable*, const void*);

int mac_tunable_read(net_device* dev, void __user* useraddr, tunable_get get, int (*valid)(const ethtool_tunable*))
{
    if (!get)
        return -EOPNOTSUPP;
    // The lambda binds the device, so tunable_read needs to know only a record and a buffer and
    // can serve MAC and PHY drivers alike.
    return tunable_read(useraddr, [dev, get](ethtool_tunable* t, void* data) { return get(dev, t, data); }, valid);
}

int mac_tunable_write(net_device* dev, void __user* useraddr, tunable_set set, int (*valid)(const ethtool_tunable*))
{
    if (!set)
        return -EOPNOTSUPP;
    return tunable_write(useraddr, [dev, set](ethtool_tunable* t, const void* data) { return set(dev, t, data); },
                         valid);
}

// The device's PHY when its driver is bound, else null.
phy_device* bound_phy(net_device* dev)
{
    auto* phydev = static_cast<phy_device*>(dev->phydev);
    return phydev && phydev->drv ? phydev : nullptr;
}

}  // namespace

int ethtool_get_tunable(net_device* dev, void __user* useraddr)
{
    return mac_tunable_read(dev, useraddr, dev->ethtool_ops->get_tunable, ethtool_tunable_valid);
}

int ethtool_set_tunable(net_device* dev, void __user* useraddr)
{
    return mac_tunable_write(dev, useraddr, dev->ethtool_ops->set_tunable, ethtool_tunable_valid);
}

// A PHY driver's own tunable hooks come first, under the PHY's mutex; the
// MAC driver's slots answer for a device without them.
int ethtool_get_phy_tunable(net_device* dev, void __user* useraddr)
{
    phy_device* phydev = bound_phy(dev);
    if (phydev && phydev->drv->get_tunable)
        return tunable_read(
            useraddr,
            [phydev](ethtool_tunable* t, void* data) {
                // The lock is held for the driver call only. The copies to and from user memory,
                // which may fault and sleep, happen in tunable_read outside this lambda.
                mutex_guard guard(&phydev->lock);
                return phydev->drv->get_tunable(phydev, t, data);
            },
            ethtool_phy_tunable_valid);
    return mac_tunable_read(dev, useraddr, dev->ethtool_ops->get_phy_tunable, ethtool_phy_tunable_valid);
}

int ethtool_set_phy_tunable(net_device* dev, void __user* useraddr)
{
    phy_device* phydev = bound_phy(dev);
    if (phydev && phydev->drv->set_tunable)
        return tunable_write(
            useraddr,
            [phydev](ethtool_tunable* t, const void* data) {
                // As in the read path, the value has already been fetched from the user when the
                // mutex is taken.
                mutex_guard guard(&phydev->lock);
                return phydev->drv->set_tunable(phydev, t, data);
            },
            ethtool_phy_tunable_valid);
    return mac_tunable_write(dev, useraddr, dev->ethtool_ops->set_phy_tunable, ethtool_phy_tunable_valid);
}

// ---- Self test, identification, statistics ---------------------------------------------------

void ethtool_netif_testing(net_device* dev, bool on)
{
    // The bit operations return the previous state, so the link watcher is told only of a real
    // change; setting a state that already holds does nothing more.
    bool was = on ? test_and_set_bit(LINK_STATE_TESTING, &dev->state)
                  : test_and_clear_bit(LINK_STATE_TESTING, &dev->state);
    if (was != on)
        linkwatch_fire_event(dev);
}

int ethtool_self_test(net_device* dev, char __user* useraddr)
{
    const ethtool_ops* ops = dev->ethtool_ops;
    if (!ops->self_test || !ops->get_sset_count)
        return -EOPNOTSUPP;
    int test_len = ops->get_sset_count(dev, ETH_SS_TEST);
    if (test_len < 0)
        return test_len;
    WARN_ON(test_len == 0);
    ethtool_test test;
    if (int err = get_record(&test, useraddr))
        return err;
    // The driver's count replaces whatever length the user sent, and the results follow the header
    // as that many u64 values, so the caller's buffer must have been sized from the string set
    // count beforehand.
    test.len = u32(test_len);
    u64* data = static_cast<u64*>(kcalloc(test.len, sizeof(u64), GFP_USER));
    if (!data && test.len)
        return -ENOMEM;
    // The device is marked as testing for exactly the span of the driver call. No return stands
    // between the two calls, so the mark cannot be left behind.
    ethtool_netif_testing(dev, true);
    ops->self_test(dev, &test, data);
    ethtool_netif_testing(dev, false);
    int ret = 0;
    if (copy_to_user(useraddr, &test, sizeof(test)) ||
        copy_to_user(useraddr + sizeof(test), data, test.len * sizeof(u64)))
        ret = -EFAULT;
    kfree(data);
    return ret;
}

namespace {
// One identification at a time in the whole system; read and written
// under RTNL.
constinit bool ethtool_phys_id_busy = false;
}  // namespace

int ethtool_phys_id(net_device* dev, void __user* useraddr)
{
    const ethtool_ops* ops = dev->ethtool_ops;
    if (!ops->set_phys_id)
        return -EOPNOTSUPP;
    if (ethtool_phys_id_busy)
        return -EBUSY;
    ethtool_cmd_value id;
    if (int err = get_record(&id, useraddr))
        return err;
    // The return value selects the mode: negative is an error, zero means the driver blinks on its
    // own, and a positive value is the number of on/off cycles per second to be driven from here.
    int rc = ops->set_phys_id(dev, ETHTOOL_ID_ACTIVE);
    if (rc < 0)
        return rc;
    // The order matters. The busy flag is set while RTNL is still held, so a second request
    // arriving after the unlock gets -EBUSY, and the reference keeps the device from being freed
    // while this task sleeps without the lock.
    ethtool_phys_id_busy = true;
    dev_hold(dev);
    rtnl_unlock();
    if (rc == 0) {
        // The driver blinks by itself for the whole time.
        // In 64 bits: a long duration in ticks does not fit a 32-bit long,
        // and anything past the longest sleep is a sleep without end.
        u64 ticks = u64(id.data) * HZ;
        schedule_timeout_interruptible(!id.data || ticks >= u64(MAX_SCHEDULE_TIMEOUT) ? MAX_SCHEDULE_TIMEOUT
                                                                                      : long(ticks));
    } else {
        // The driver is switched on and off at 2n changes a second; an
        // interval of at least one tick keeps a fast driver from spinning.
        long n = rc;
        // With HZ at 1000 and 2 cycles a second the interval is 250 ticks, and a duration of 3
        // seconds gives 3 * 2 * 2 = 12 changes. With HZ at 100 and 1000 cycles the division gives
        // 0, which is raised to 1.
        long interval = HZ / (n * 2);
        if (interval < 1)
            interval = 1;
        u64 count = u64(id.data) * u64(n) * 2;
        rc = 0;
        // Even steps switch on and odd ones off, and count is even, so a run that completes ends
        // with off. A duration of zero never reaches a limit and lasts until a signal or a driver
        // error. RTNL is taken for each change only, leaving it free during the sleeps.
        for (u64 i = 0; !id.data || i < count; i++) {
            rtnl_lock();
            rc = ops->set_phys_id(dev, (i & 1) ? ETHTOOL_ID_OFF : ETHTOOL_ID_ON);
            rtnl_unlock();
            if (rc)
                break;
            schedule_timeout_interruptible(interval);
            if (signal_pending(current))
                break;
        }
    }
    // RTNL is retaken because the caller expects to hold it on return, and because the busy flag
    // and the driver call below need it. INACTIVE is sent after errors and signals too; its result
    // is ignored so that rc keeps the outcome of the blinking. An interruption by a signal counts
    // as success.
    rtnl_lock();
    dev_put(dev);
    ethtool_phys_id_busy = false;
    ops->set_phys_id(dev, ETHTOOL_ID_INACTIVE);
    return rc;
}

int ethtool_get_stats(net_device* dev, void __user* useraddr)
{
    const ethtool_ops* ops = dev->ethtool_ops;
    if (!ops->get_ethtool_stats || !ops->get_sset_count)
        return -EOPNOTSUPP;
    int n_stats = ops->get_sset_count(dev, ETH_SS_STATS);
    if (n_stats < 0)
        return n_stats;
    // At 8 bytes each, 0x10000000 values would take 2 GiB; the limit keeps the byte size below
    // that.
    if (n_stats >= 0x10000000)
        return -ENOMEM;
    WARN_ON(n_stats == 0);
    ethtool_stats stats;
    if (int err = get_record(&stats, useraddr))
        return err;
    u64* data = nullptr;
    // Follows the same agreement as ethtool_get_strings: zero accepts any count, a matching count
    // gets the data, and a different one gets a header with n_stats 0 and a successful return, so
    // the caller can fetch the count again.
    if (stats.n_stats && stats.n_stats != u32(n_stats)) {
        stats.n_stats = 0;
    } else {
        stats.n_stats = u32(n_stats);
        if (n_stats) {
            data = static_cast<u64*>(vzalloc(unsigned(n_stats) * sizeof(u64)));
            if (!data)
                return -ENOMEM;
            ops->get_ethtool_stats(dev, &stats, data);
        }
    }
    int ret = 0;
    if (copy_to_user(useraddr, &stats, sizeof(stats)) ||
        (stats.n_stats && copy_to_user(user_at(useraddr, sizeof(stats)), data, stats.n_stats * sizeof(u64))))
        ret = -EFAULT;
    vfree(data);
    return ret;
}

int ethtool_vzalloc_stats_array(int n_stats, u64** data)
{
    // Takes the raw result of a count query, so callers can pass an errno straight in and have it
    // returned. On an error *data is not written. A count of zero succeeds with a warning, and
    // *data may then be null.
    if (n_stats < 0)
        return n_stats;
    if (n_stats > 0x0fffffff)
        return -ENOMEM;
    WARN_ON_ONCE(!n_stats);
    *data = static_cast<u64*>(vzalloc(unsigned(n_stats) * sizeof(u64)));
    if (!*data && n_stats)
        return -ENOMEM;
    return 0;
}

int ethtool_get_phy_stats(net_device* dev, void __user* useraddr)
{
    const ethtool_ops* ops = dev->ethtool_ops;
    const ethtool_phy_ops* phy_ops = ethtool_get_phy_ops();
    ethtool_stats stats;
    if (int err = get_record(&stats, useraddr))
        return err;
    u64* data = nullptr;
    // Starts as -EOPNOTSUPP, which here means that no source has answered yet. The PHY layer is
    // tried first, and as long as the value stands or is set again, the driver's own hook is asked
    // further down.
    int n_stats = -EOPNOTSUPP;
    auto* phydev = static_cast<phy_device*>(dev->phydev);
    bool from_phy = phydev && phy_ops && phy_ops->get_sset_count && phy_ops->get_stats;
    int ret;
    if (from_phy) {
        n_stats = phy_ops->get_sset_count(phydev);
        if (n_stats != -EOPNOTSUPP) {
            ret = ethtool_vzalloc_stats_array(n_stats, &data);
            if (ret)
                return ret;
            // A mismatch still counts as an answer from the PHY: n_stats in the reply becomes 0,
            // and the driver is not asked as a second source.
            if (!stats.n_stats || stats.n_stats == u32(n_stats)) {
                stats.n_stats = u32(n_stats);
                ret = phy_ops->get_stats(phydev, &stats, data);
                if (ret && ret != -EOPNOTSUPP) {
                    vfree(data);
                    return ret;
                }
                // The PHY gave a count but cannot deliver values. Its buffer is released and the
                // marker set again, so that the driver branch starts afresh with a count and a
                // buffer of its own.
                if (ret == -EOPNOTSUPP) {
                    vfree(data);
                    data = nullptr;
                    n_stats = -EOPNOTSUPP;
                }
            } else {
                stats.n_stats = 0;
            }
        }
    }
    if (n_stats == -EOPNOTSUPP) {
        if (!ops->get_sset_count || !ops->get_ethtool_phy_stats)
            return -EOPNOTSUPP;
        n_stats = ops->get_sset_count(dev, ETH_SS_PHY_STATS);
        ret = ethtool_vzalloc_stats_array(n_stats, &data);
        if (ret)
            return ret;
        // If the PHY path gave up after its count matched, stats.n_stats already holds that count,
        // and the driver's count is then compared with it.
        if (!stats.n_stats || stats.n_stats == u32(n_stats)) {
            stats.n_stats = u32(n_stats);
            ops->get_ethtool_phy_stats(dev, &stats, data);
        } else {
            stats.n_stats = 0;
        }
    }
    ret = 0;
    if (copy_to_user(useraddr, &stats, sizeof(stats)) ||
        (stats.n_stats && copy_to_user(user_at(useraddr, sizeof(stats)), data, stats.n_stats * sizeof(u64))))
        ret = -EFAULT;
    vfree(data);
    return ret;
}

// ---- Time stamping, reset, flash --------------------------------------------------------

int __ethtool_get_ts_info(net_device* dev, ethtool_ts_info* info)
{
    // Cleared first so that fields a hook leaves alone read as zero; ethtool_get_ts_info copies
    // the whole record to the user without filling anything itself.
    memset(info, 0, sizeof(*info));
    info->cmd = ETHTOOL_GET_TS_INFO;
    // A PHY with time-stamping hooks answers first, then the driver, else
    // software stamping.
    auto* phydev = static_cast<phy_device*>(dev->phydev);
    if (phydev && phydev->mii_ts && phydev->mii_ts->ts_info)
        return phydev->mii_ts->ts_info(phydev->mii_ts, info);
    if (dev->ethtool_ops->get_ts_info)
        return dev->ethtool_ops->get_ts_info(dev, info);
    info->so_timestamping = SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
    // -1 says that there is no PTP hardware clock; zero would name the first one.
    info->phc_index = -1;
    return 0;
}

int ethtool_get_phc_vclocks(net_device* dev, int** vclock_index)
{
    // This system has no PTP virtual clocks; the time-stamping report still
    // runs, as its callers expect of the query.
    ethtool_ts_info info;
    // Its result is ignored. The query itself returns zero clocks and a null array, so the caller
    // has nothing to free.
    __ethtool_get_ts_info(dev, &info);
    *vclock_index = nullptr;
    return 0;
}

int ethtool_get_ts_info(net_device* dev, void __user* useraddr)
{
    ethtool_ts_info info;
    int err = __ethtool_get_ts_info(dev, &info);
    if (err)
        return err;
    return put_record(useraddr, info);
}

int ethtool_reset(net_device* dev, char __user* useraddr)
{
    if (!dev->ethtool_ops->reset)
        return -EOPNOTSUPP;
    ethtool_cmd_value reset;
    if (int err = get_record(&reset, useraddr))
        return err;
    // The flags go in by pointer and the record is copied back afterwards, so whatever the driver
    // leaves in data is what the user sees. After an error nothing is written.
    int ret = dev->ethtool_ops->reset(dev, &reset.data);
    if (ret)
        return ret;
    return put_record(useraddr, reset);
}

int ethtool_flash_device(net_device* dev, ethtool_devlink_compat* req)
{
    // A driver without its own hook does not make this fail: the devlink instance is placed in req
    // and zero returned. Zero alone therefore does not mean that anything was flashed; the caller
    // must look at req->devlink.
    if (!dev->ethtool_ops->flash_device) {
        req->devlink = netdev_to_devlink_get(dev);
        return 0;
    }
    return dev->ethtool_ops->flash_device(dev, &req->efl);
}

}  // namespace orvek
