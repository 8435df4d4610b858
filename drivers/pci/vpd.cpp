// Vital Product Data: the serial EEPROM behind a function's VPD capability,
// read and written a 32-bit word at a time through its address and data
// registers; the data's true length found by walking its resource tags;
// searches of a copy for the identifier string and read-only keywords and
// its checksum; and the fixups of devices whose VPD needs other handling.
#include "pci.h"

#include <orvek/delay.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/jiffies.h>
#include <orvek/printk.h>
#include <orvek/sched.h>
#include <orvek/signal.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/sysfs.h>

namespace orvek {

namespace {

// Resource data types: a large resource has bit 7 of its tag set and a
// 16-bit little-endian length; a small one its tag in bits 3..6 and its
// length in bits 0..2.
constexpr u8 VPD_LRDT = 0x80;
constexpr unsigned VPD_LRDT_TAG_SIZE = 3;
constexpr u8 VPD_LRDT_ID_STRING = 0x82;
constexpr u8 VPD_LRDT_RO_DATA = 0x90;
constexpr u8 VPD_STIN_END = 0x0f;
constexpr unsigned VPD_INFO_FLD_HDR_SIZE = 3;
constexpr char VPD_RO_KEYWORD_CHKSUM[] = "RV";

// How long the completion flag may take.
constexpr unsigned VPD_TIMEOUT_MS = 125;

pci_dev* pci_get_func0_dev(pci_dev* dev)
{
    return pci_get_slot(dev->bus, PCI_DEVFN(PCI_SLOT(dev->devfn), 0));
}

ssize_t pci_vpd_read(pci_dev* dev, loff_t pos, size_t count, void* arg, bool check_size);

// The tag walk behind pci_vpd_size.
unsigned int pci_vpd_walk(pci_dev* dev)
{
    size_t off = 0, size = 0;
    u8 header[3];
    while (pci_vpd_read(dev, loff_t(off), 1, header, false) == 1) {
        if (off == 0 && (header[0] == 0x00 || header[0] == 0xff))
            goto error;
        if (header[0] & VPD_LRDT) {
            if (pci_vpd_read(dev, loff_t(off + 1), 2, &header[1], false) != 2) {
                pci_warn(dev, "failed VPD read at offset %zu\n", off + 1);
                return off ? unsigned(off) : PCI_VPD_SZ_INVALID;
            }
            size = size_t(header[1]) | size_t(header[2]) << 8;
            if (off + size > PCI_VPD_MAX_SIZE)
                goto error;
            off += VPD_LRDT_TAG_SIZE + size;
        } else {
            u8 tag = (header[0] >> 3) & 0x0f;
            size = header[0] & 0x07;
            if (off + size > PCI_VPD_MAX_SIZE)
                goto error;
            off += 1 + size;
            if (tag == VPD_STIN_END)
                return unsigned(off);
        }
    }
    return unsigned(off);

error:
    pci_info(dev, "invalid VPD tag %#04x (size %zu) at offset %zu%s\n", header[0], size, off,
             off == 0 ? "; assume missing optional EEPROM" : "");
    return off ? unsigned(off) : PCI_VPD_SZ_INVALID;
}

// The length the tags give: where the end tag ends, where reading stopped,
// or, for data that makes no sense from its first byte, PCI_VPD_SZ_INVALID.
// A last resource that claims bytes past the address space ends there: a
// word address of 32 KiB or more would set the flag that starts a write.
unsigned int pci_vpd_size(pci_dev* dev)
{
    unsigned int len = pci_vpd_walk(dev);
    return len != PCI_VPD_SZ_INVALID && len > PCI_VPD_MAX_SIZE ? PCI_VPD_MAX_SIZE : len;
}

// Whether accesses may go through the capability; a bounded access first
// learns the length, and data found unusable then turns VPD off for good.
bool pci_vpd_available(pci_dev* dev, bool check_size)
{
    pci_vpd* vpd = &dev->vpd;
    if (!vpd->cap)
        return false;
    if (vpd->len == 0 && check_size) {
        vpd->len = pci_vpd_size(dev);
        if (vpd->len == PCI_VPD_SZ_INVALID) {
            vpd->cap = 0;
            return false;
        }
    }
    return true;
}

// Waits for the completion flag to read as `set`: 0, -ETIMEDOUT, or the
// error of a failed configuration read.
int pci_vpd_wait(pci_dev* dev, bool set)
{
    pci_vpd* vpd = &dev->vpd;
    unsigned long timeout = jiffies + msecs_to_jiffies(VPD_TIMEOUT_MS);
    unsigned long max_sleep = 16;
    for (;;) {
        u16 status;
        int ret = pci_user_read_config_word(dev, vpd->cap + PCI_VPD_ADDR, &status);
        if (ret < 0)
            return ret;
        if (bool(status & PCI_VPD_ADDR_F) == set)
            return 0;
        if (time_after(jiffies, timeout))
            break;
        usleep_range(10, max_sleep);
        if (max_sleep < 1024)
            max_sleep *= 2;
    }
    pci_warn(dev, "VPD access failed.  This is likely a firmware bug on this device.  Contact the card vendor for "
                  "a firmware update\n");
    return -ETIMEDOUT;
}

ssize_t pci_vpd_read(pci_dev* dev, loff_t pos, size_t count, void* arg, bool check_size)
{
    pci_vpd* vpd = &dev->vpd;
    if (!pci_vpd_available(dev, check_size))
        return -ENODEV;
    if (pos < 0)
        return -EINVAL;
    u64 max = check_size && vpd->len < PCI_VPD_MAX_SIZE ? vpd->len : PCI_VPD_MAX_SIZE;
    if (u64(pos) >= max)
        return 0;
    if (count > max - u64(pos))
        count = size_t(max - u64(pos));
    if (mutex_lock_killable(&vpd->lock))
        return -EINTR;
    auto* buf = static_cast<u8*>(arg);
    unsigned int at = unsigned(pos), end = unsigned(pos) + unsigned(count);
    int ret = 0;
    while (at < end) {
        if (fatal_signal_pending(current)) {
            ret = -EINTR;
            break;
        }
        ret = pci_user_write_config_word(dev, vpd->cap + PCI_VPD_ADDR, u16(at & ~3u));
        if (ret < 0)
            break;
        ret = pci_vpd_wait(dev, true);
        if (ret < 0)
            break;
        u32 val;
        ret = pci_user_read_config_dword(dev, vpd->cap + PCI_VPD_DATA, &val);
        if (ret < 0)
            break;
        for (unsigned skip = at & 3; skip < 4 && at < end; skip++)
            *buf++ = u8(val >> (8 * skip)), at++;
    }
    mutex_unlock(&vpd->lock);
    return ret ? ret : ssize_t(count);
}

ssize_t pci_vpd_write(pci_dev* dev, loff_t pos, size_t count, const void* arg, bool check_size)
{
    pci_vpd* vpd = &dev->vpd;
    if (!pci_vpd_available(dev, check_size))
        return -ENODEV;
    u64 max = check_size && vpd->len < PCI_VPD_MAX_SIZE ? vpd->len : PCI_VPD_MAX_SIZE;
    if (pos < 0 || (pos & 3) || (count & 3) || u64(pos) + count > max)
        return -EINVAL;
    if (mutex_lock_killable(&vpd->lock))
        return -EINTR;
    auto* buf = static_cast<const u8*>(arg);
    unsigned int at = unsigned(pos), end = unsigned(pos) + unsigned(count);
    int ret = 0;
    for (; at < end; at += 4, buf += 4) {
        u32 val = u32(buf[0]) | u32(buf[1]) << 8 | u32(buf[2]) << 16 | u32(buf[3]) << 24;
        ret = pci_user_write_config_dword(dev, vpd->cap + PCI_VPD_DATA, val);
        if (ret < 0)
            break;
        ret = pci_user_write_config_word(dev, vpd->cap + PCI_VPD_ADDR, u16(at | PCI_VPD_ADDR_F));
        if (ret < 0)
            break;
        ret = pci_vpd_wait(dev, false);
        if (ret < 0)
            break;
    }
    mutex_unlock(&vpd->lock);
    return ret ? ret : ssize_t(count);
}

// Functions whose VPD is that of function 0 of their slot send every
// access there.
template <typename Access>
ssize_t on_vpd_function(pci_dev* dev, Access access)
{
    if (!(dev->dev_flags & PCI_DEV_FLAGS_VPD_REF_F0))
        return access(dev);
    pci_dev* f0 = pci_get_func0_dev(dev);
    if (!f0)
        return -ENODEV;
    ssize_t ret = access(f0);
    pci_dev_put(f0);
    return ret;
}

// The offset of the data of large resource `rdt` (its length, cut to the
// buffer, in *size), or -ENOENT; the walk stops at the first small resource.
int pci_vpd_find_tag(const u8* buf, unsigned int len, u8 rdt, unsigned int* size)
{
    unsigned int i = 0;
    while (i + VPD_LRDT_TAG_SIZE <= len && (buf[i] & VPD_LRDT)) {
        unsigned int lrdt_len = unsigned(buf[i + 1]) | unsigned(buf[i + 2]) << 8;
        u8 tag = buf[i];
        i += VPD_LRDT_TAG_SIZE;
        if (tag == rdt) {
            if (size)
                *size = lrdt_len < len - i ? lrdt_len : len - i;
            return int(i);
        }
        i += lrdt_len;
    }
    return -ENOENT;
}

}  // namespace

void pci_vpd_init(pci_dev* dev)
{
    if (dev->vpd.len == PCI_VPD_SZ_INVALID)
        return;
    dev->vpd.cap = pci_find_capability(dev, PCI_CAP_ID_VPD);
    mutex_init(&dev->vpd.lock);
}

ssize_t pci_read_vpd(pci_dev* dev, loff_t pos, size_t count, void* buf)
{
    return on_vpd_function(dev, [&](pci_dev* d) { return pci_vpd_read(d, pos, count, buf, true); });
}
EXPORT_SYMBOL(pci_read_vpd);

ssize_t pci_write_vpd(pci_dev* dev, loff_t pos, size_t count, const void* buf)
{
    return on_vpd_function(dev, [&](pci_dev* d) { return pci_vpd_write(d, pos, count, buf, true); });
}
EXPORT_SYMBOL(pci_write_vpd);

ssize_t pci_read_vpd_any(pci_dev* dev, loff_t pos, size_t count, void* buf)
{
    return on_vpd_function(dev, [&](pci_dev* d) { return pci_vpd_read(d, pos, count, buf, false); });
}
EXPORT_SYMBOL(pci_read_vpd_any);

ssize_t pci_write_vpd_any(pci_dev* dev, loff_t pos, size_t count, const void* buf)
{
    return on_vpd_function(dev, [&](pci_dev* d) { return pci_vpd_write(d, pos, count, buf, false); });
}
EXPORT_SYMBOL(pci_write_vpd_any);

void* pci_vpd_alloc(pci_dev* dev, unsigned int* size)
{
    if (!pci_vpd_available(dev, true))
        return ERR_PTR(-ENODEV);
    unsigned int len = dev->vpd.len;
    void* buf = kmalloc(len, GFP_KERNEL);
    if (!buf)
        return ERR_PTR(-ENOMEM);
    if (pci_read_vpd(dev, 0, len, buf) != ssize_t(len)) {
        kfree(buf);
        return ERR_PTR(-EIO);
    }
    if (size)
        *size = len;
    return buf;
}
EXPORT_SYMBOL(pci_vpd_alloc);

int pci_vpd_find_id_string(const u8* buf, unsigned int len, unsigned int* size)
{
    return pci_vpd_find_tag(buf, len, VPD_LRDT_ID_STRING, size);
}
EXPORT_SYMBOL(pci_vpd_find_id_string);

int pci_vpd_find_ro_info_keyword(const void* arg, unsigned int len, const char* kw, unsigned int* size)
{
    const auto* buf = static_cast<const u8*>(arg);
    unsigned int ro_len;
    int ro_start = pci_vpd_find_tag(buf, len, VPD_LRDT_RO_DATA, &ro_len);
    if (ro_start < 0)
        return ro_start;
    unsigned int end = unsigned(ro_start) + ro_len;
    for (unsigned int at = unsigned(ro_start); at + VPD_INFO_FLD_HDR_SIZE <= end;) {
        unsigned int field_len = buf[at + 2];
        if (buf[at] == u8(kw[0]) && buf[at + 1] == u8(kw[1])) {
            at += VPD_INFO_FLD_HDR_SIZE;
            if (at + field_len > len)
                return -EINVAL;
            if (size)
                *size = field_len;
            return int(at);
        }
        at += VPD_INFO_FLD_HDR_SIZE + field_len;
    }
    return -ENOENT;
}
EXPORT_SYMBOL(pci_vpd_find_ro_info_keyword);

int pci_vpd_check_csum(const void* arg, unsigned int len)
{
    const auto* buf = static_cast<const u8*>(arg);
    unsigned int size;
    int rv_start = pci_vpd_find_ro_info_keyword(buf, len, VPD_RO_KEYWORD_CHKSUM, &size);
    if (rv_start == -ENOENT)
        return 1;
    if (rv_start < 0)
        return rv_start;
    if (!size)
        return -EINVAL;
    u8 csum = 0;
    for (int i = 0; i <= rv_start; i++)
        csum = u8(csum + buf[i]);
    return csum ? -EILSEQ : 0;
}
EXPORT_SYMBOL(pci_vpd_check_csum);

// ---- The "vpd" file ----

namespace {

ssize_t vpd_read(file*, kobject* kobj, bin_attribute*, char* buf, loff_t off, size_t count)
{
    pci_dev* dev = to_pci_dev(kobj_to_dev(kobj));
    pci_config_pm_runtime_get(dev);
    ssize_t ret = pci_read_vpd(dev, off, count, buf);
    pci_config_pm_runtime_put(dev);
    return ret;
}

ssize_t vpd_write(file*, kobject* kobj, bin_attribute*, char* buf, loff_t off, size_t count)
{
    pci_dev* dev = to_pci_dev(kobj_to_dev(kobj));
    pci_config_pm_runtime_get(dev);
    ssize_t ret = pci_write_vpd(dev, off, count, buf);
    pci_config_pm_runtime_put(dev);
    return ret;
}

bin_attribute bin_attr_vpd = {{"vpd", 0600}, 0, nullptr, nullptr, vpd_read, vpd_write, nullptr};
bin_attribute* vpd_attrs[] = {&bin_attr_vpd, nullptr};

umode_t vpd_attr_is_visible(kobject* kobj, bin_attribute* a, int)
{
    return to_pci_dev(kobj_to_dev(kobj))->vpd.cap ? a->attr.mode : 0;
}

}  // namespace

const attribute_group pci_dev_vpd_attr_group = {nullptr, nullptr, vpd_attr_is_visible, nullptr, vpd_attrs};

// ---- Fixups ----

namespace {

constexpr u16 VENDOR_INTEL = 0x8086;
constexpr u16 VENDOR_LSI = 0x1000;
constexpr u16 VENDOR_ATTANSIC = 0x1969;
constexpr u16 VENDOR_ANNAPURNA = 0x1c36;
constexpr u16 VENDOR_CHELSIO = 0x1425;
constexpr u32 CLASS_NETWORK_ETHERNET = 0x0200;
constexpr u32 CLASS_BRIDGE_PCI = 0x0604;

// A function of a multi-function Ethernet controller whose function 0 has
// the VPD of the whole card.
void quirk_f0_vpd_link(pci_dev* dev)
{
    if (!PCI_FUNC(dev->devfn))
        return;
    pci_dev* f0 = pci_get_func0_dev(dev);
    if (!f0)
        return;
    if (f0->vpd.cap && dev->class_ == f0->class_ && dev->vendor == f0->vendor && dev->device == f0->device)
        dev->dev_flags |= PCI_DEV_FLAGS_VPD_REF_F0;
    pci_dev_put(f0);
}
DECLARE_PCI_FIXUP_CLASS_EARLY(VENDOR_INTEL, u16(PCI_ANY_ID), CLASS_NETWORK_ETHERNET, 8, quirk_f0_vpd_link);

// Chelsio adapters keep more than the tags say: the firmware's own data
// follows them.
void quirk_chelsio_extend_vpd(pci_dev* dev)
{
    unsigned chip = (dev->device & 0xf000) >> 12;
    unsigned func = (dev->device & 0x0f00) >> 8;
    unsigned prod = dev->device & 0x00ff;
    if (chip == 0 && prod >= 0x20)
        dev->vpd.len = 8192;
    else if (chip >= 4 && func < 8)
        dev->vpd.len = 2048;
}
DECLARE_PCI_FIXUP_HEADER(VENDOR_CHELSIO, u16(PCI_ANY_ID), quirk_chelsio_extend_vpd);

// Devices whose VPD does not follow the tag format: reading it hangs or
// returns nonsense.
void quirk_blacklist_vpd(pci_dev* dev)
{
    dev->vpd.len = PCI_VPD_SZ_INVALID;
    pci_warn(dev, "[Firmware Bug]: disabling VPD access (can't determine size of non-standard VPD format)\n");
}
DECLARE_PCI_FIXUP_HEADER(VENDOR_LSI, 0x005f, quirk_blacklist_vpd);
DECLARE_PCI_FIXUP_HEADER(VENDOR_LSI, 0x005d, quirk_blacklist_vpd);
DECLARE_PCI_FIXUP_HEADER(VENDOR_LSI, 0x002f, quirk_blacklist_vpd);
DECLARE_PCI_FIXUP_HEADER(VENDOR_LSI, 0x005b, quirk_blacklist_vpd);
DECLARE_PCI_FIXUP_HEADER(VENDOR_LSI, 0x0071, quirk_blacklist_vpd);
DECLARE_PCI_FIXUP_HEADER(VENDOR_LSI, 0x0073, quirk_blacklist_vpd);
DECLARE_PCI_FIXUP_HEADER(VENDOR_LSI, 0x0079, quirk_blacklist_vpd);
DECLARE_PCI_FIXUP_HEADER(VENDOR_LSI, 0x0078, quirk_blacklist_vpd);
DECLARE_PCI_FIXUP_HEADER(VENDOR_LSI, 0x0413, quirk_blacklist_vpd);
DECLARE_PCI_FIXUP_HEADER(VENDOR_LSI, 0x007c, quirk_blacklist_vpd);
DECLARE_PCI_FIXUP_HEADER(VENDOR_LSI, 0x0060, quirk_blacklist_vpd);
DECLARE_PCI_FIXUP_HEADER(VENDOR_ATTANSIC, u16(PCI_ANY_ID), quirk_blacklist_vpd);
DECLARE_PCI_FIXUP_CLASS_HEADER(VENDOR_ANNAPURNA, 0x0031, CLASS_BRIDGE_PCI, 8, quirk_blacklist_vpd);

}  // namespace

}  // namespace orvek
