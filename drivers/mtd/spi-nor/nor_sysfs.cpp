// The "spi-nor" attribute group of a SPI NOR device: the manufacturer, the
// part name, the JEDEC ID and the raw SFDP tables, all fixed at probe.
#include "core.h"

#include <orvek/spi/spi.h>
#include <orvek/string.h>
#include <orvek/sysfs.h>

namespace orvek {

namespace {

// Takes two steps: the SPI device's driver data is the spi_mem, and that one's driver data is the
// chip. The result is null while the first is unset, which the visibility callbacks check before
// using it.
spi_nor* spi_nor_of_dev(device* dev)
{
    auto* mem = static_cast<spi_mem*>(spi_get_drvdata(to_spi_device(dev)));
    return mem ? static_cast<spi_nor*>(spi_mem_get_drvdata(mem)) : nullptr;
}

ssize_t manufacturer_show(device* dev, device_attribute*, char* buf)
{
    // Neither pointer is checked here, because the visibility callback hides this attribute when
    // the chip or its manufacturer is missing.
    return sysfs_emit(buf, "%s\n", spi_nor_of_dev(dev)->manufacturer->name);
}

ssize_t partname_show(device* dev, device_attribute*, char* buf)
{
    return sysfs_emit(buf, "%s\n", spi_nor_of_dev(dev)->info->name);
}

ssize_t jedec_id_show(device* dev, device_attribute*, char* buf)
{
    spi_nor* nor = spi_nor_of_dev(dev);
    // The ID from the matched table entry wins when it has one; otherwise the bytes kept in
    // nor->id are shown at full length. Pointer and length must be chosen by the same test.
    const u8* id = nor->info->id_len ? nor->info->id : nor->id;
    unsigned len = nor->info->id_len ? nor->info->id_len : SPI_NOR_MAX_ID_LEN;
    return sysfs_emit(buf, "%*phN\n", int(len), id);
}

const device_attribute dev_attr_manufacturer = {{"manufacturer", 0444}, manufacturer_show, nullptr};
const device_attribute dev_attr_partname = {{"partname", 0444}, partname_show, nullptr};
const device_attribute dev_attr_jedec_id = {{"jedec_id", 0444}, jedec_id_show, nullptr};

// The list ends with a null entry, which is how sysfs finds its end. The casts drop const because
// the group takes plain attribute pointers.
attribute* spi_nor_sysfs_entries[] = {const_cast<attribute*>(&dev_attr_manufacturer.attr),
                                      const_cast<attribute*>(&dev_attr_partname.attr),
                                      const_cast<attribute*>(&dev_attr_jedec_id.attr), nullptr};

ssize_t sfdp_read(file*, kobject* kobj, bin_attribute*, char* buf, loff_t off, size_t count)
{
    spi_nor* nor = spi_nor_of_dev(kobj_to_dev(kobj));
    if (!nor->sfdp)
        return 0;
    // The table length is kept in 32-bit words, so 64 words give 256 readable bytes.
    size_t size = nor->sfdp->num_dwords * sizeof(u32);
    // Returning 0 signals end of file. This check also keeps the subtraction below from wrapping.
    if (off < 0 || u64(off) >= size)
        return 0;
    // Shortens a read that crosses the end: with 256 bytes, offset 250 and count 16, 6 bytes are
    // returned.
    if (count > size - size_t(off))
        count = size - size_t(off);
    memcpy(buf, reinterpret_cast<const u8*>(nor->sfdp->dwords) + off, count);
    return ssize_t(count);
}

// A size of 0 leaves the length open, since it differs per chip, so sfdp_read has to do the bounds
// checks itself.
bin_attribute bin_attr_sfdp = {{"sfdp", 0444}, 0, nullptr, nullptr, sfdp_read, nullptr, nullptr};
bin_attribute* spi_nor_sysfs_bin_entries[] = {&bin_attr_sfdp, nullptr};

umode_t spi_nor_sysfs_is_visible(kobject* kobj, attribute* attr, int)
{
    spi_nor* nor = spi_nor_of_dev(kobj_to_dev(kobj));
    if (!nor)
        return 0;
    // The show functions rely on these tests, so an attribute that reads an optional pointer needs
    // one here too.
    if (attr == &dev_attr_manufacturer.attr && !nor->manufacturer)
        return 0;
    if (attr == &dev_attr_jedec_id.attr && !nor->info->id_len && !nor->id)
        return 0;
    return 0444;
}

umode_t spi_nor_sysfs_is_bin_visible(kobject* kobj, bin_attribute* attr, int)
{
    spi_nor* nor = spi_nor_of_dev(kobj_to_dev(kobj));
    if (!nor)
        return 0;
    if (attr == &bin_attr_sfdp && !nor->sfdp)
        return 0;
    return 0444;
}

const attribute_group spi_nor_sysfs_group = {
    .name = "spi-nor",
    .is_visible = spi_nor_sysfs_is_visible,
    .is_bin_visible = spi_nor_sysfs_is_bin_visible,
    .attrs = spi_nor_sysfs_entries,
    .bin_attrs = spi_nor_sysfs_bin_entries,
};

}  // namespace

// Null-terminated list of groups, visible outside this file so that a driver can refer to it.
const attribute_group* spi_nor_sysfs_groups[] = {&spi_nor_sysfs_group, nullptr};

}  // namespace orvek
