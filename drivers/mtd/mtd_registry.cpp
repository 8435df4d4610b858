// The MTD device registry: device numbers, the "mtd" class with its sysfs
// attributes and two character nodes per device, users told of every device
// that comes and goes, counted references, /proc/mtd and the choice of the
// root device.
//
// Locking: mtd_table_mutex guards mtd_devices and mtd_users and is held across
// every registration, removal, lookup that takes a reference, and listing.
// Users' add and remove hooks run under it. The partition lock of a master
// is taken before it, never after.
#include <orvek/backing-dev.h>
#include <orvek/bug.h>
#include <orvek/debugfs.h>
#include <orvek/device.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/init.h>
#include <orvek/kdev_t.h>
#include <orvek/kstrtox.h>
#include <orvek/module.h>
#include <orvek/mtd/blktrans.h>
#include <orvek/nvmem-provider.h>
#include <orvek/of.h>
#include <orvek/printk.h>
#include <orvek/proc_fs.h>
#include <orvek/random.h>
#include <orvek/reboot.h>
#include <orvek/seq_file.h>
#include <orvek/slab.h>
#include <orvek/start.h>
#include <orvek/string.h>
#include <orvek/sysfs.h>
#include <orvek/vmalloc.h>

#include "mtdcore.h"

namespace orvek {

DEFINE_MUTEX(mtd_table_mutex);
// Maps numbers to devices. A number stays taken until mtd_release removes it, which for a
// partition still in use is later than del_mtd_device. Numbers may have gaps, so walks ask for the
// next one in use.
DEFINE_IDR(mtd_devices);
backing_dev_info* mtd_backing_dev;
dentry* mtd_debug_dir;

namespace {

LIST_HEAD(mtd_users);

// The registered device of the lowest number >= *id, which is updated.
mtd_device* mtd_idr_next(int* id) { return static_cast<mtd_device*>(idr_get_next(&mtd_devices, id)); }

void mtd_release(device* dev);

const char* mtd_type_name(u8 type)
{
    switch (type) {
    case MTD_ABSENT: return "absent";
    case MTD_RAM: return "ram";
    case MTD_ROM: return "rom";
    case MTD_NORFLASH: return "nor";
    case MTD_NANDFLASH: return "nand";
    case MTD_DATAFLASH: return "dataflash";
    case MTD_UBIVOLUME: return "ubi";
    case MTD_MLCNANDFLASH: return "mlc-nand";
    default: return "unknown";
    }
}

ssize_t mtd_type_show(device* dev, device_attribute*, char* buf)
{
    return sysfs_emit(buf, "%s\n", mtd_type_name(dev_to_mtd(dev)->type));
}

ssize_t mtd_flags_show(device* dev, device_attribute*, char* buf)
{
    return sysfs_emit(buf, "0x%lx\n", static_cast<unsigned long>(dev_to_mtd(dev)->flags));
}

ssize_t mtd_size_show(device* dev, device_attribute*, char* buf)
{
    return sysfs_emit(buf, "%llu\n", static_cast<unsigned long long>(dev_to_mtd(dev)->size));
}

// For a member such as erasesize this defines mtd_erasesize_show. The cast makes the value fit %lu
// whatever the member's own width.
#define MTD_ULONG_ATTR_SHOW(field)                                                                \
    ssize_t mtd_##field##_show(device* dev, device_attribute*, char* buf)                         \
    {                                                                                             \
        return sysfs_emit(buf, "%lu\n", static_cast<unsigned long>(dev_to_mtd(dev)->field));      \
    }
// The expression is evaluated where a local named mtd exists, so callers must use exactly that
// name. For subpagesize, a writesize of 2048 with subpage_sft 2 prints 512.
#define MTD_UINT_ATTR_SHOW(name, expr)                                                            \
    ssize_t mtd_##name##_show(device* dev, device_attribute*, char* buf)                          \
    {                                                                                             \
        mtd_device* mtd = dev_to_mtd(dev);                                                        \
        return sysfs_emit(buf, "%u\n", static_cast<unsigned>(expr));                              \
    }

MTD_ULONG_ATTR_SHOW(erasesize)
MTD_ULONG_ATTR_SHOW(erasesize_minor)
MTD_ULONG_ATTR_SHOW(writesize)
MTD_ULONG_ATTR_SHOW(oobsize)
MTD_UINT_ATTR_SHOW(subpagesize, mtd->writesize >> mtd->subpage_sft)
MTD_UINT_ATTR_SHOW(oobavail, mtd->oobavail)
MTD_UINT_ATTR_SHOW(numeraseregions, mtd->numeraseregions)
MTD_UINT_ATTR_SHOW(ecc_strength, mtd->ecc_strength)
MTD_UINT_ATTR_SHOW(ecc_step_size, mtd->ecc_step_size)
MTD_UINT_ATTR_SHOW(corrected_bits, mtd->ecc_stats.corrected)
MTD_UINT_ATTR_SHOW(ecc_failures, mtd->ecc_stats.failed)
MTD_UINT_ATTR_SHOW(bad_blocks, mtd->ecc_stats.badblocks)
MTD_UINT_ATTR_SHOW(bbt_blocks, mtd->ecc_stats.bbtblocks)
MTD_UINT_ATTR_SHOW(bitflip_threshold, mtd->bitflip_threshold)

ssize_t mtd_name_show(device* dev, device_attribute*, char* buf)
{
    return sysfs_emit(buf, "%s\n", dev_to_mtd(dev)->name);
}

ssize_t mtd_bitflip_threshold_store(device* dev, device_attribute*, const char* buf, size_t count)
{
    unsigned int value;
    // Base 0 lets the prefix choose the radix, so "16" and "0x10" both store 16. Input that does
    // not parse leaves the threshold unchanged.
    int ret = kstrtouint(buf, 0, &value);
    if (ret)
        return ret;
    dev_to_mtd(dev)->bitflip_threshold = value;
    return ssize_t(count);
}

// Expects a show function named after the attribute to be defined already. The null store hook
// goes with mode 0444.
#define MTD_ATTR_RO(name) const device_attribute dev_attr_##name = {{#name, 0444}, mtd_##name##_show, nullptr}

MTD_ATTR_RO(type);
MTD_ATTR_RO(flags);
MTD_ATTR_RO(size);
MTD_ATTR_RO(erasesize);
MTD_ATTR_RO(erasesize_minor);
MTD_ATTR_RO(writesize);
MTD_ATTR_RO(subpagesize);
MTD_ATTR_RO(oobsize);
MTD_ATTR_RO(oobavail);
MTD_ATTR_RO(numeraseregions);
MTD_ATTR_RO(name);
MTD_ATTR_RO(ecc_strength);
MTD_ATTR_RO(ecc_step_size);
MTD_ATTR_RO(corrected_bits);
MTD_ATTR_RO(ecc_failures);
MTD_ATTR_RO(bad_blocks);
MTD_ATTR_RO(bbt_blocks);
const device_attribute dev_attr_bitflip_threshold = {
    {"bitflip_threshold", 0644}, mtd_bitflip_threshold_show, mtd_bitflip_threshold_store};

// A new attribute must be entered here as well as defined above, or it does not appear in sysfs.
// The closing null ends the list.
attribute* mtd_attrs[] = {
    const_cast<attribute*>(&dev_attr_type.attr),
    const_cast<attribute*>(&dev_attr_flags.attr),
    const_cast<attribute*>(&dev_attr_size.attr),
    const_cast<attribute*>(&dev_attr_erasesize.attr),
    const_cast<attribute*>(&dev_attr_erasesize_minor.attr),
    const_cast<attribute*>(&dev_attr_writesize.attr),
    const_cast<attribute*>(&dev_attr_subpagesize.attr),
    const_cast<attribute*>(&dev_attr_oobsize.attr),
    const_cast<attribute*>(&dev_attr_oobavail.attr),
    const_cast<attribute*>(&dev_attr_numeraseregions.attr),
    const_cast<attribute*>(&dev_attr_name.attr),
    const_cast<attribute*>(&dev_attr_ecc_strength.attr),
    const_cast<attribute*>(&dev_attr_ecc_step_size.attr),
    const_cast<attribute*>(&dev_attr_corrected_bits.attr),
    const_cast<attribute*>(&dev_attr_ecc_failures.attr),
    const_cast<attribute*>(&dev_attr_bad_blocks.attr),
    const_cast<attribute*>(&dev_attr_bbt_blocks.attr),
    const_cast<attribute*>(&dev_attr_bitflip_threshold.attr),
    nullptr,
};

const attribute_group mtd_group = {nullptr, nullptr, nullptr, mtd_attrs, nullptr};
const attribute_group* mtd_groups[] = {&mtd_group, nullptr};

// Replaces the real release while a failed registration is unwound; see the error path of
// mtd_register_locked.
void mtd_dev_release_nop(device*) {}

// The registration reference reached zero: the device leaves sysfs; a
// master's driver-model record is cleared so it can be registered again.
void mtd_device_release(mtd_device* mtd)
{
    // Read before device_unregister, which can lead through mtd_release to release_mtd_partition;
    // after that a partition's record must not be touched. For the same reason only a master is
    // cleared below.
    bool is_partition = mtd_is_partition(mtd);
    debugfs_remove(mtd->dbg);
    mtd->dbg = nullptr;
    nvmem_unregister(mtd->nvmem);
    mtd->nvmem = nullptr;
    device_unregister(&mtd->dev);
    if (!is_partition)
        memset(&mtd->dev, 0, sizeof mtd->dev);
}

// Runs through mtd_devtype when the last reference to the embedded device goes. The number is
// freed only here, so it cannot be given to another device while this one still exists.
void mtd_release(device* dev)
{
    mtd_device* mtd = dev_to_mtd(dev);
    // Computed first because release_mtd_partition may free mtd. The odd minor is the read-only
    // node: device 3 has minors 6 and 7, and 7 is destroyed here.
    dev_t index = MKDEV(MTD_CHAR_MAJOR, unsigned(mtd->index) * 2 + 1);
    idr_remove(&mtd_devices, unsigned(mtd->index));
    if (mtd_is_partition(mtd))
        release_mtd_partition(mtd);
    device_destroy(&mtd_class, index);
}

int mtd_nvmem_reg_read(void* priv, unsigned int offset, void* val, size_t bytes)
{
    size_t retlen;
    int err = mtd_read(static_cast<mtd_device*>(priv), offset, bytes, &retlen, static_cast<u8*>(val));
    // -EUCLEAN reports bitflips that were corrected, so the data is good and the read counts as a
    // success. A short read does not.
    if (err && err != -EUCLEAN)
        return err;
    return retlen == bytes ? 0 : -EIO;
}

bool mtd_node_keeps_no_nvmem(device_node* np)
{
    static const char* const envs[] = {"u-boot,env", "u-boot,env-redundant-bool", "u-boot,env-redundant-count",
                                       "brcm,env"};
    for (const char* compat : envs)
        if (np && of_device_is_compatible(np, compat))
            return true;
    return false;
}

int mtd_nvmem_add(mtd_device* mtd)
{
    device_node* node = mtd->dev.of_node;
    // For these nodes the device is registered without an NVMEM provider, and returning 0 lets the
    // registration go on.
    if (mtd_node_keeps_no_nvmem(node))
        return 0;
    nvmem_config config = {};
    config.dev = &mtd->dev;
    config.name = dev_name(&mtd->dev);
    config.id = NVMEM_DEVID_NONE;
    config.owner = nullptr;
    config.add_legacy_fixed_of_cells = node && of_device_is_compatible(node, "nvmem-cells");
    config.read_only = true;
    config.root_only = true;
    config.ignore_wp = true;
    config.of_node = node;
    config.reg_read = mtd_nvmem_reg_read;
    config.size = int(u32(mtd->size));
    config.word_size = 1;
    config.stride = 1;
    config.priv = mtd;
    mtd->nvmem = nvmem_register(&config);
    if (IS_ERR(mtd->nvmem)) {
        int err = int(PTR_ERR(mtd->nvmem));
        mtd->nvmem = nullptr;
        // No NVMEM support is not an error: the device simply has no provider. Either way
        // mtd->nvmem is reset, so an error pointer is not left for mtd_device_release to
        // unregister.
        if (err == -EOPNOTSUPP)
            return 0;
        return dev_err_probe(&mtd->dev, err, "Failed to register NVMEM device\n");
    }
    return 0;
}

// A partition without a node takes the child of its container whose label,
// or else whose name after "partition-", equals its own name.
void mtd_set_dev_defaults_node(mtd_device* mtd)
{
    if (!mtd_is_partition(mtd) || mtd->dev.of_node)
        return;
    mtd_device* parent = mtd->parent;
    // A direct partition of a master searches the "partitions" child of the master's node; a
    // partition of a partition searches its parent's own node.
    device_node* container = mtd_is_partition(parent) ? parent->dev.of_node
                                                      : (parent->dev.of_node
                                                             ? of_get_child_by_name(parent->dev.of_node, "partitions")
                                                             : nullptr);
    if (!container)
        return;
    constexpr size_t PREFIX_LEN = 10;  // "partition-"
    size_t name_len = strlen(mtd->name);
    device_node* np;
    for_each_child_of_node(container, np) {
        if (!of_node_name_prefix(np, "partition-"))
            continue;
        const char* pname;
        // The label wins if there is one. Otherwise a node named partition-boot yields "boot".
        if (of_property_read_string(np, "label", &pname))
            pname = np->name + PREFIX_LEN;
        // Equal lengths are required because strncmp alone, limited to name_len, would let a
        // partition "boot" match a node labelled "bootenv".
        if (strlen(pname) == name_len && !strncmp(mtd->name, pname, name_len)) {
            mtd->dev.of_node = np;
            return;
        }
    }
}

bool mtd_root_by_property;

// By name only the first "rootfs" counts, since a later one finds root_dev_number already set. A
// device with the property replaces whatever was chosen before, so of several marked devices the
// last registered stays.
void mtd_choose_root(mtd_device* mtd)
{
    device_node* np = mtd->dev.of_node;
    bool by_property = np && of_find_property(np, "orvek,rootfs", nullptr);
    // A device marked in the device tree wins over one named "rootfs".
    if (!by_property && (strcmp(mtd->name, "rootfs") || root_dev_number))
        return;
    pr_info("mtd: setting mtd%d (%s) as root device\n", mtd->index, mtd->name);
    root_dev_number = MKDEV(MTD_BLOCK_MAJOR, unsigned(mtd->index));
    mtd_root_by_property |= by_property;
}

void mtd_fill_shifts(mtd_device* mtd)
{
    // An erase size of 0x20000 gives shift 17 and mask 0x1ffff. A size that is not a power of two
    // gives 0 for both, so a zero shift must not be read as a size of 1; such sizes need a real
    // division.
    auto shift = [](u32 v) { return is_power_of_2(v) ? u32(ffs(int(v)) - 1) : 0u; };
    auto mask = [](u32 v) { return is_power_of_2(v) ? v - 1 : 0u; };
    mtd->erasesize_shift = shift(mtd->erasesize);
    mtd->writesize_shift = shift(mtd->writesize);
    mtd->erasesize_mask = mask(mtd->erasesize);
    mtd->writesize_mask = mask(mtd->writesize);
}

// Numbers the device: its alias id when its node has one under "mtd", else
// the lowest free number.
int mtd_alloc_index(mtd_device* mtd)
{
    int ofidp = mtd->dev.of_node ? of_alias_get_id(mtd->dev.of_node, "mtd") : -ENODEV;
    // The range holds a single number, so an alias that is already taken fails instead of moving
    // to another number. In the call below, an end of 0 means no upper limit.
    if (ofidp >= 0)
        return idr_alloc(&mtd_devices, mtd, ofidp, ofidp + 1, GFP_KERNEL);
    return idr_alloc(&mtd_devices, mtd, 0, 0, GFP_KERNEL);
}

// Checks of add_mtd_device ahead of any change.
int mtd_check_hooks(mtd_device* mtd)
{
    mtd_device* master = mtd_get_master(mtd);
    // A device provides either the plain or the OOB form of reading and of writing, not both.
    if (WARN_ON((mtd->_write && mtd->_write_oob) || (mtd->_read && mtd->_read_oob)))
        return -EINVAL;
    // Erasing needs a block size and an erase hook, and the hook is looked up on the master
    // because partitions are served by it. MTD_NO_ERASE lifts both demands.
    if (WARN_ON((!mtd->erasesize || !master->_erase) && !(mtd->flags & MTD_NO_ERASE)))
        return -EINVAL;
    // The emulation is accepted only on a partition of an MLC NAND master that describes its page
    // pairing and has no _writev hook.
    if (mtd->flags & MTD_SLC_ON_MLC_EMULATION) {
        if (!mtd_is_partition(mtd) || master->type != MTD_MLCNANDFLASH || !master->pairing || master->_writev)
            return -EINVAL;
    }
    return 0;
}

// The registration steps after numbering; mtd_table_mutex held.
int mtd_register_locked(mtd_device* mtd, int i)
{
    mutex_assert_held(&mtd_table_mutex);
    mtd_device* master = mtd_get_master(mtd);
    mtd->index = i;
    refcount_set(&mtd->refcnt, 1);
    // Zero means not set; the default is the full correction strength.
    if (!mtd->bitflip_threshold)
        mtd->bitflip_threshold = mtd->ecc_strength;
    if (mtd->flags & MTD_SLC_ON_MLC_EMULATION) {
        // Only one page of each pairing group set is used, so with 2 groups a 512 KiB block offers
        // 256 KiB. The number of blocks is taken with the master's erase size because
        // mtd->erasesize has already been reduced.
        int ngroups = mtd_pairing_groups(master);
        mtd->erasesize /= u32(ngroups);
        mtd->size = mtd_div_by_eb(mtd->size, master) * mtd->erasesize;
    }
    // Must follow the adjustment above, or shift and mask would describe the master's block size.
    mtd_fill_shifts(mtd);
    if ((mtd->flags & MTD_WRITEABLE) && (mtd->flags & MTD_POWERUP_LOCK)) {
        // Flash that powers up locked is unlocked as a whole. A failure only warns, and a device
        // without unlock support is passed over silently; registration continues in both cases.
        int error = mtd_unlock(mtd, 0, mtd->size);
        if (error && error != -EOPNOTSUPP)
            pr_warn("%s: unlock failed, writes may not work\n", mtd->name);
    }
    mtd->dev.type = &mtd_devtype;
    mtd->dev.cls = &mtd_class;
    // Two minors per device: even for the normal node, the next odd one for the read-only node
    // created below. Device 3 gets 6 and 7.
    mtd->dev.devt = MKDEV(MTD_CHAR_MAJOR, unsigned(i) * 2);
    dev_set_name(&mtd->dev, "mtd%d", i);
    mtd->dev.driver_data = mtd;
    // Done ahead of device_register and mtd_nvmem_add, so that both see the final node.
    mtd_set_dev_defaults_node(mtd);

    int error = device_register(&mtd->dev);
    if (!error) {
        error = mtd_nvmem_add(mtd);
        if (error)
            device_del(&mtd->dev);
    }
    if (error) {
        // Without the type, the last put_device does not reach mtd_release, which would release a
        // partition and destroy a node that was never created. The empty release takes its place
        // and the number is returned by hand. A null type also lets add_mtd_device accept the
        // device again.
        mtd->dev.type = nullptr;
        mtd->dev.release = mtd_dev_release_nop;
        put_device(&mtd->dev);
        idr_remove(&mtd_devices, unsigned(i));
        return error;
    }
    if (!IS_ERR_OR_NULL(mtd_debug_dir)) {
        mtd->dbg = debugfs_create_dir(dev_name(&mtd->dev), mtd_debug_dir);
    }
    device_create(&mtd_class, mtd->dev.parent, MKDEV(MTD_CHAR_MAJOR, unsigned(i) * 2 + 1), nullptr, "mtd%dro", i);
    // Users are told last, when number, nodes and sizes are in place, because their hooks may use
    // the device at once. The block layers create their disks from here.
    for (mtd_user& not_ : list_entries<&mtd_user::list>(&mtd_users))
        not_.add(mtd);
    return 0;
}

}  // namespace

const device_class mtd_class = {.name = "mtd"};
const device_type mtd_devtype = {.name = "mtd", .groups = mtd_groups, .release = mtd_release};

int add_mtd_device(mtd_device* mtd)
{
    // A set type is the mark of a registered device; a failed registration resets it, and so does
    // the release of a master.
    if (mtd->dev.type) {
        WARN_ONCE(1, "MTD already registered\n");
        return -EEXIST;
    }
    BUG_ON(mtd->writesize == 0);
    int error = mtd_check_hooks(mtd);
    if (error)
        return error;
    {
        mutex_guard guard(&mtd_table_mutex);
        int i = mtd_alloc_index(mtd);
        if (i < 0)
            return i;
        error = mtd_register_locked(mtd, i);
        if (error)
            return error;
    }
    mtd_choose_root(mtd);
    return 0;
}

int del_mtd_device(mtd_device* mtd)
{
    mutex_guard guard(&mtd_table_mutex);
    // Comparing the pointer, not just the number, rejects a device that was never registered but
    // whose index happens to belong to another.
    if (idr_find(&mtd_devices, unsigned(mtd->index)) != mtd)
        return -ENODEV;
    for (mtd_user& not_ : list_entries<&mtd_user::list>(&mtd_users))
        not_.remove(mtd);
    // Drops the registration's own reference. If a partition is still held by others, the release
    // is left to the last __put_mtd_device, and this call returns 0 all the same.
    if (refcount_dec_and_test(&mtd->refcnt))
        mtd_device_release(mtd);
    return 0;
}

namespace {

int mtd_otp_size(mtd_device* master, bool is_user)
{
    auto* info = static_cast<otp_region_info*>(kmalloc(MTD_OTP_INFO_BUF, GFP_KERNEL));
    if (!info)
        return -ENOMEM;
    size_t retlen = 0;
    int ret = is_user ? mtd_get_user_prot_info(master, MTD_OTP_INFO_BUF, &retlen, info)
                      : mtd_get_fact_prot_info(master, MTD_OTP_INFO_BUF, &retlen, info);
    int size = 0;
    // The size is the sum of all reported regions: two regions of 64 bytes give 128. -ENODATA
    // means there is no such area and yields 0, which makes the caller skip the provider; other
    // errors are passed on as negative sizes.
    if (!ret) {
        for (size_t i = 0; i < retlen / sizeof *info; i++)
            size += int(info[i].length);
    } else if (ret != -ENODATA) {
        size = ret;
    }
    kfree(info);
    return size;
}

int mtd_nvmem_user_otp_reg_read(void* priv, unsigned int offset, void* val, size_t bytes)
{
    size_t retlen;
    int ret = mtd_read_user_prot_reg(static_cast<mtd_device*>(priv), offset, bytes, &retlen, static_cast<u8*>(val));
    if (ret)
        return ret;
    return retlen == bytes ? 0 : -EIO;
}

int mtd_nvmem_fact_otp_reg_read(void* priv, unsigned int offset, void* val, size_t bytes)
{
    size_t retlen;
    int ret = mtd_read_fact_prot_reg(static_cast<mtd_device*>(priv), offset, bytes, &retlen, static_cast<u8*>(val));
    if (ret)
        return ret;
    return retlen == bytes ? 0 : -EIO;
}

nvmem_device* mtd_otp_nvmem_register(mtd_device* mtd, const char* compatible, int size, nvmem_reg_read_t reg_read)
{
    device_node* np = nullptr;
    // The provider is tied to the first child node with the matching compatible string, or to none
    // if there is no such child.
    if (mtd->dev.of_node) {
        device_node* child;
        for_each_child_of_node(mtd->dev.of_node, child)
            if (of_device_is_compatible(child, compatible)) {
                np = child;
                break;
            }
    }
    nvmem_config config = {};
    config.dev = mtd->dev.parent;
    config.name = compatible;
    config.id = NVMEM_DEVID_AUTO;
    config.add_legacy_fixed_of_cells = !mtd_type_is_nand(mtd);
    config.type = NVMEM_TYPE_OTP;
    config.root_only = true;
    config.ignore_wp = true;
    config.reg_read = reg_read;
    config.size = size;
    config.of_node = np;
    config.priv = mtd;
    nvmem_device* nvmem = nvmem_register(&config);
    // Missing NVMEM support becomes a null pointer, which the IS_ERR tests of the caller let
    // through as success.
    if (IS_ERR(nvmem) && PTR_ERR(nvmem) == -EOPNOTSUPP)
        nvmem = nullptr;
    return nvmem;
}

// Registers the user area and then the factory area, each only if the driver has both its info and
// its read hook and the area is not empty. Runs before partitions are parsed, so a failure here
// stops the registration early.
int mtd_otp_nvmem_add(mtd_device* mtd)
{
    device* dev = mtd->dev.parent;
    int err = 0;
    if (mtd->_get_user_prot_info && mtd->_read_user_prot_reg) {
        int size = mtd_otp_size(mtd, true);
        if (size < 0) {
            err = size;
            goto err;
        }
        if (size > 0) {
            nvmem_device* nvmem = mtd_otp_nvmem_register(mtd, "user-otp", size, mtd_nvmem_user_otp_reg_read);
            if (IS_ERR(nvmem)) {
                err = int(PTR_ERR(nvmem));
                goto err;
            }
            mtd->otp_user_nvmem = nvmem;
        }
    }
    if (mtd->_get_fact_prot_info && mtd->_read_fact_prot_reg) {
        int size = mtd_otp_size(mtd, false);
        if (size < 0) {
            err = size;
            goto err;
        }
        if (size > 0) {
            // The factory area is unique to the chip: mix it into the pool.
            void* otp = kmalloc(size_t(size), GFP_KERNEL);
            if (!otp) {
                err = -ENOMEM;
                goto err;
            }
            // Read as a whole through the same function the provider will use; a failed read fails
            // the registration too.
            err = mtd_nvmem_fact_otp_reg_read(mtd, 0, otp, size_t(size));
            if (err < 0) {
                kfree(otp);
                goto err;
            }
            add_device_randomness(otp, size_t(size));
            kfree(otp);
            nvmem_device* nvmem = mtd_otp_nvmem_register(mtd, "factory-otp", size, mtd_nvmem_fact_otp_reg_read);
            if (IS_ERR(nvmem)) {
                err = int(PTR_ERR(nvmem));
                goto err;
            }
            mtd->otp_factory_nvmem = nvmem;
        }
    }
    return 0;
// Only the user provider can exist at this point, because registering the factory provider is the
// last step that can fail.
err:
    nvmem_unregister(mtd->otp_user_nvmem);
    mtd->otp_user_nvmem = nullptr;
    return dev_err_probe(dev, err, "Failed to register OTP NVMEM device\n");
}

int mtd_reboot_notifier(notifier_block* n, unsigned long, void*)
{
    // The notifier block is embedded in the device, so the device is found from its address. The
    // hook needs no null test: the notifier is registered only when _reboot is set.
    mtd_device* mtd = container_of(n, mtd_device, reboot_notifier);
    mtd->_reboot(mtd);
    return NOTIFY_DONE;
}

// Fills only what the driver left empty, taking owner and name from the parent device. The
// partition list and the master's locks must be ready before any partition is parsed or added.
void mtd_set_dev_defaults(mtd_device* mtd)
{
    if (mtd->dev.parent) {
        if (!mtd->owner && mtd->dev.parent->driver)
            mtd->owner = mtd->dev.parent->driver->owner;
        if (!mtd->name)
            mtd->name = dev_name(mtd->dev.parent);
    }
    INIT_LIST_HEAD(&mtd->partitions);
    __mutex_init(&mtd->master.partitions_lock, "&mtd->master.partitions_lock", nullptr);
    __mutex_init(&mtd->master.chrdev_lock, "&mtd->master.chrdev_lock", nullptr);
}

}  // namespace

// Entry point for drivers. Partitions found by a parser win over those passed in parts, and the
// device itself is registered only if neither exists. So a ret of 2 from the parser ends the
// choice, while 0 or an error other than -EPROBE_DEFER falls back to parts.
int mtd_device_parse_register(mtd_device* mtd, const char* const* types, void* parser_data,
                              const mtd_partition* parts, int nr_parts)
{
    mtd_set_dev_defaults(mtd);
    int ret = mtd_otp_nvmem_add(mtd);
    if (ret)
        goto out;
    ret = parse_mtd_partitions(mtd, types, parser_data);
    // A parser that needs something not yet available: everything is undone so that the driver can
    // probe again later.
    if (ret == -EPROBE_DEFER)
        goto out;
    if (ret > 0)
        ret = 0;
    else if (nr_parts)
        ret = add_mtd_partitions(mtd, parts, nr_parts);
    else if (!device_is_registered(&mtd->dev))
        ret = add_mtd_device(mtd);
    else
        ret = 0;
    if (ret)
        goto out;
    if (mtd->_reboot) {
        // A second call for the same device must not add the same notifier block to the chain
        // again.
        if (mtd->reboot_notifier.notifier_call) {
            WARN_ONCE(1, "MTD already registered\n");
        } else {
            mtd->reboot_notifier.notifier_call = mtd_reboot_notifier;
            register_reboot_notifier(&mtd->reboot_notifier);
        }
    }
    // The layers prepared their disks in the add hooks, under mtd_table_mutex. They are added
    // here, after the hooks have returned and the mutex is free.
    register_mtd_blktrans_devs();
    return 0;
out:
    nvmem_unregister(mtd->otp_user_nvmem);
    nvmem_unregister(mtd->otp_factory_nvmem);
    mtd->otp_user_nvmem = mtd->otp_factory_nvmem = nullptr;
    if (device_is_registered(&mtd->dev))
        (void)del_mtd_device(mtd);
    return ret;
}

// The reboot hook and the OTP providers go first, as they reach into the driver. If a partition
// cannot be removed, the error is returned and the master stays registered.
int mtd_device_unregister(mtd_device* master)
{
    if (master->_reboot) {
        unregister_reboot_notifier(&master->reboot_notifier);
        master->reboot_notifier = {};
    }
    nvmem_unregister(master->otp_user_nvmem);
    nvmem_unregister(master->otp_factory_nvmem);
    master->otp_user_nvmem = master->otp_factory_nvmem = nullptr;
    int err = del_mtd_partitions(master);
    if (err)
        return err;
    // Normal for a master that only carried partitions and never had a number of its own.
    if (!device_is_registered(&master->dev))
        return 0;
    return del_mtd_device(master);
}

// A user that arrives late is told of all devices already present, in rising order. Listing it and
// replaying happen under one hold of the mutex, so no device is missed or reported twice.
void register_mtd_user(mtd_user* user)
{
    mutex_guard guard(&mtd_table_mutex);
    list_add(&user->list, &mtd_users);
    for (int id = 0; mtd_device* mtd = mtd_idr_next(&id); id++)
        user->add(mtd);
}

// Mirrors registration: the user's remove hook is called for every device still present, so it can
// drop what its add hook set up.
int unregister_mtd_user(mtd_user* user)
{
    mutex_guard guard(&mtd_table_mutex);
    for (int id = 0; mtd_device* mtd = mtd_idr_next(&id); id++)
        user->remove(mtd);
    list_del(&user->list);
    return 0;
}

// Caller holds mtd_table_mutex. Takes the driver's hook, the master's module and a count on each
// partition up the chain. For a partition 5 inside partition 2 of master 0, the counts of 5 and 2
// rise; the master's refcnt does not, its module reference stands for it.
int __get_mtd_device(mtd_device* mtd)
{
    mtd_device* master = mtd_get_master(mtd);
    if (master->_get_device) {
        int err = master->_get_device(mtd);
        if (err)
            return err;
    }
    if (!try_module_get(master->owner)) {
        // The hook has already succeeded, so it is balanced before giving up.
        if (master->_put_device)
            master->_put_device(master);
        return -ENODEV;
    }
    for (; mtd->parent; mtd = mtd->parent)
        refcount_inc(&mtd->refcnt);
    return 0;
}

// With num -1 the pointer is looked up, so mtd is compared but not dereferenced before it is known
// to be registered. With a number, a non-null mtd must be the device of that number. Any other
// case gives -ENODEV.
mtd_device* get_mtd_device(mtd_device* mtd, int num)
{
    mutex_guard guard(&mtd_table_mutex);
    mtd_device* ret = nullptr;
    if (num == -1) {
        for (int id = 0; mtd_device* other = mtd_idr_next(&id); id++)
            if (other == mtd)
                ret = mtd;
    } else if (num >= 0) {
        ret = static_cast<mtd_device*>(idr_find(&mtd_devices, unsigned(num)));
        if (mtd && mtd != ret)
            ret = nullptr;
    }
    if (!ret)
        return ERR_PTR<mtd_device>(-ENODEV);
    int err = __get_mtd_device(ret);
    return err ? ERR_PTR<mtd_device>(err) : ret;
}

// Names need not be unique; the device with the lowest number is taken.
mtd_device* get_mtd_device_nm(const char* name)
{
    mutex_guard guard(&mtd_table_mutex);
    for (int id = 0; mtd_device* mtd = mtd_idr_next(&id); id++) {
        if (!strcmp(name, mtd->name)) {
            int err = __get_mtd_device(mtd);
            return err ? ERR_PTR<mtd_device>(err) : mtd;
        }
    }
    return ERR_PTR<mtd_device>(-ENODEV);
}

mtd_device* of_get_mtd_device_by_node(device_node* np)
{
    mutex_guard guard(&mtd_table_mutex);
    for (int id = 0; mtd_device* mtd = mtd_idr_next(&id); id++) {
        if (mtd->dev.of_node == np) {
            int err = __get_mtd_device(mtd);
            return err ? ERR_PTR<mtd_device>(err) : mtd;
        }
    }
    // Not -ENODEV: the node may belong to a device that has not been registered yet, so the caller
    // is asked to retry.
    return ERR_PTR<mtd_device>(-EPROBE_DEFER);
}

// Counterpart of __get_mtd_device, under the same mutex. Dropping a count may complete a removal
// that del_mtd_device had to leave open.
void __put_mtd_device(mtd_device* mtd)
{
    mtd_device* master = mtd_get_master(mtd);
    while (mtd->parent) {
        // Saved first because releasing the partition may free its record.
        mtd_device* parent = mtd->parent;
        if (refcount_dec_and_test(&mtd->refcnt))
            mtd_device_release(mtd);
        mtd = parent;
    }
    module_put(master->owner);
    // Comes last because the driver may let go of the master in this hook.
    if (master->_put_device)
        master->_put_device(master);
}

void put_mtd_device(mtd_device* mtd)
{
    mutex_guard guard(&mtd_table_mutex);
    __put_mtd_device(mtd);
}

// The number is passed by value, so the caller does not see which one was found; to walk all
// devices it continues with mtd->index + 1.
mtd_device* __mtd_next_device(int i) { return static_cast<mtd_device*>(idr_get_next(&mtd_devices, &i)); }

int mtd_proc_show(seq_file* m, void*)
{
    seq_puts(m, "dev:    size   erasesize  name\n");
    mutex_guard guard(&mtd_table_mutex);
    for (int id = 0; mtd_device* mtd = mtd_idr_next(&id); id++) {
        // Sizes are hexadecimal with at least eight digits: a 1 MiB device shows 00100000. The
        // mutex is held for the whole listing, so no device goes away between lines.
        seq_printf(m, "mtd%d: %8.8llx %8.8x \"%s\"\n", mtd->index, static_cast<unsigned long long>(mtd->size),
                   mtd->erasesize, mtd->name);
    }
    return 0;
}

namespace {

int init_mtd()
{
    // The class comes first because every device registered later refers to it.
    int ret = class_register(&mtd_class);
    if (ret)
        goto err_reg;
    mtd_backing_dev = bdi_alloc(NUMA_NO_NODE);
    if (!mtd_backing_dev) {
        ret = -ENOMEM;
        goto err_bdi;
    }
    // Flash file systems read through their own caches: no read-ahead.
    mtd_backing_dev->ra_pages = 0;
    mtd_backing_dev->io_pages = 0;
    // Registered under the name "mtd-0"; the precision cuts the first part to 28 characters at
    // most. After a failure only the allocation is put back, as there is nothing to unregister.
    ret = bdi_register(mtd_backing_dev, "%.28s-0", "mtd");
    if (ret) {
        bdi_put(mtd_backing_dev);
        goto err_bdi;
    }
    {
        // A missing /proc entry is tolerated, which is why it is tested before removal. Failing
        // character devices are not: the proc entry, the backing device and the class are then
        // taken down in reverse order.
        proc_dir_entry* proc = proc_create_single_data("mtd", 0, nullptr, mtd_proc_show, nullptr);
        ret = init_mtdchar();
        if (ret) {
            if (proc)
                remove_proc_entry("mtd", nullptr);
            bdi_unregister(mtd_backing_dev);
            bdi_put(mtd_backing_dev);
            goto err_bdi;
        }
    }
    // Set up last and not checked here; mtd_register_locked tests the pointer before it creates a
    // directory for a device.
    mtd_debug_dir = debugfs_create_dir("mtd", nullptr);
    debugfs_create_bool("expert_analysis_mode", 0600, mtd_debug_dir, &mtd_expert_analysis_mode);
    return 0;
err_bdi:
    class_unregister(&mtd_class);
err_reg:
    pr_err("Error registering mtd class or bdi: %d\n", ret);
    return ret;
}

}  // namespace

device_initcall(init_mtd);

}  // namespace orvek
