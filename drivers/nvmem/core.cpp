// The NVMEM core: providers on the bus "nvmem" with their keepouts,
// write-protect line and files, their cells (from the registration, board
// tables and the device tree, with bit fields and the "mac-base"
// post-processors), and the consumers' handles on cells and providers.
#include <orvek/bitops.h>
#include <orvek/bug.h>
#include <orvek/byteorder.h>
#include <orvek/device.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/etherdevice.h>
#include <orvek/export.h>
#include <orvek/gpio_consumer.h>
#include <orvek/hexdump.h>
#include <orvek/idr.h>
#include <orvek/init.h>
#include <orvek/kernel.h>
#include <orvek/kstrtox.h>
#include <orvek/module.h>
#include <orvek/mutex.h>
#include <orvek/notifier.h>
#include <orvek/nvmem-consumer.h>
#include <orvek/nvmem-provider.h>
#include <orvek/of.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/string_helpers.h>
#include <orvek/sysfs.h>

#include "internals.h"

namespace orvek {

// The provider's copy of a cell.
struct nvmem_cell_entry {
    // Handed to consumers by nvmem_find_cell_entry_by_name and used for the sysfs file name. On a
    // listed entry it is a kstrdup_const copy, released with kfree_const in nvmem_cell_entry_drop.
    const char* name;
    // Byte offset in the store, required to be a multiple of the provider's stride.
    int offset;
    // Bytes fetched from the store for one read. It can exceed bytes, because of rounding to the
    // word size or because the stored form is longer than the value, as with a 17-character MAC
    // address that yields 6 bytes.
    size_t raw_len;
    // Bytes of the finished value, reported to the reader as its length. For a bit field it counts
    // the store bytes the field touches, offset included.
    int bytes;
    int bit_offset;
    // Width of the bit field; 0 means the cell is made of whole bytes, even when bit_offset is
    // set.
    int nbits;
    // Runs on the fetched bytes at the end of a read and may rewrite them in place. A cell that
    // has one refuses writes.
    nvmem_cell_post_process_t read_post_process;
    void* priv;
    // Device tree node the cell came from; of_nvmem_cell_get finds the entry by comparing this
    // pointer.
    device_node* np;
    nvmem_device* nvmem;
    // Link in nvmem_device::cells; insertion, removal and the name and node searches happen under
    // nvmem_mutex.
    list_head node;
};

// A consumer's handle.
struct nvmem_cell {
    // Borrowed from the provider, not owned: the references taken by __nvmem_device_get keep it
    // usable until nvmem_cell_put.
    nvmem_cell_entry* entry;
    // Own copy of the consumer's name for the cell, or null when it was requested without one. It
    // is passed to the post-processor.
    const char* id;
    // Argument from the consumer's "nvmem-cells" specifier, 0 when there is none. The "mac-base"
    // post-processors add it to the address.
    int index;
};

namespace {

// Guards the providers' cell lists and the search of the bus. It is released before notifiers are
// called for a cell, so a callback may look cells up.
DEFINE_MUTEX(nvmem_mutex);
DEFINE_IDA(nvmem_ida);
// Guards nvmem_cell_tables. It stays held while nvmem_add_cells_from_table adds cells, so an
// NVMEM_CELL_ADD callback must not add or delete a table: the mutex is not recursive.
DEFINE_MUTEX(nvmem_cell_mutex);
LIST_HEAD(nvmem_cell_tables);
// Guards nvmem_lookup_list. nvmem_cell_get_from_lookup takes nvmem_mutex while holding it, so the
// two must not be taken in the opposite order.
DEFINE_MUTEX(nvmem_lookup_mutex);
LIST_HEAD(nvmem_lookup_list);
BLOCKING_NOTIFIER_HEAD(nvmem_notifier);

// Indexed by nvmem_device::type, so the order has to follow the NVMEM_TYPE_ values; type_show maps
// a value outside the array to NVMEM_TYPE_UNKNOWN.
const char* const nvmem_type_str[] = {"Unknown", "EEPROM", "OTP", "Battery backed", "FRAM"};

nvmem_device* to_nvmem_device(device* dev) { return container_of(dev, nvmem_device, dev); }

// ---- Provider access --------------------------------------------------------

// Every access stays inside the store: a cell or a request past its end is
// refused rather than handed to the accessor.
bool outside_store(const nvmem_device* nvmem, unsigned int offset, size_t bytes)
{
    // Compares against the room left instead of adding offset and bytes, which could wrap. With a
    // size of 256, offset 250 and 10 bytes, 10 > 6 refuses the access. The first test must come
    // first, as it keeps the subtraction from going below zero.
    return offset > nvmem->size || bytes > nvmem->size - offset;
}

int nvmem_reg_read_direct(nvmem_device* nvmem, unsigned int offset, void* val, size_t bytes)
{
    if (!nvmem->reg_read)
        return -EINVAL;
    return nvmem->reg_read(nvmem->priv, offset, val, bytes);
}

// Drops the "wp" line for the duration of the accessor call and raises it again whether or not the
// write succeeded, so a failed write does not leave the store unprotected. Callers have checked
// the range already.
int nvmem_reg_write_direct(nvmem_device* nvmem, unsigned int offset, void* val, size_t bytes)
{
    if (!nvmem->reg_write)
        return -EINVAL;
    if (nvmem->wp_gpio)
        gpiod_set_value_cansleep(nvmem->wp_gpio, 0);
    int ret = nvmem->reg_write(nvmem->priv, offset, val, bytes);
    if (nvmem->wp_gpio)
        gpiod_set_value_cansleep(nvmem->wp_gpio, 1);
    return ret;
}

// Reads fill the keepout ranges with their value; writes skip them.
int nvmem_access_with_keepouts(nvmem_device* nvmem, unsigned int offset, void* val, size_t bytes, bool write)
{
    // Walks the request and the sorted keepouts together, splitting the request into pieces.
    // Reading 8 bytes from offset 2 with a keepout at 4 to 8 gives an accessor read of 2 to 4, a
    // fill of 4 to 8 and an accessor read of 8 to 10. This relies on the order that
    // nvmem_validate_keepouts enforces.
    auto* buf = static_cast<u8*>(val);
    unsigned int end = offset + unsigned(bytes);
    const nvmem_keepout* keepout = nvmem->keepout;
    const nvmem_keepout* keepoutend = keepout + nvmem->nkeepout;
    // Keepouts that end at or before the request have no part in it; the end is exclusive, so one
    // ending exactly at offset is skipped too.
    while (keepout < keepoutend && keepout->end <= offset)
        keepout++;
    while (offset < end && keepout < keepoutend) {
        if (offset < keepout->start) {
            unsigned int kend = end < keepout->start ? end : keepout->start;
            size_t ksize = kend - offset;
            int rc = write ? nvmem_reg_write_direct(nvmem, offset, buf, ksize)
                           : nvmem_reg_read_direct(nvmem, offset, buf, ksize);
            // Stops at the first failing piece; pieces before it have already been read or
            // written.
            if (rc)
                return rc;
            buf += ksize;
            offset += unsigned(ksize);
        }
        unsigned int kend = end < keepout->end ? end : keepout->end;
        // Zero when the request ended before this keepout began, in which case the fill and the
        // advance do nothing and the loop ends.
        size_t ksize = kend > offset ? kend - offset : 0;
        if (!write)
            memset(buf, keepout->value, ksize);
        // The buffer advances over a keepout on writes as well, so the caller's bytes for that
        // range are consumed and dropped and the later ones still land at their own offsets.
        buf += ksize;
        offset += unsigned(ksize);
        keepout++;
    }
    // What lies behind the last keepout, or the whole request if no keepout touches it.
    if (offset < end) {
        size_t ksize = end - offset;
        return write ? nvmem_reg_write_direct(nvmem, offset, buf, ksize)
                     : nvmem_reg_read_direct(nvmem, offset, buf, ksize);
    }
    return 0;
}

// Common entry for provider reads, cell reads and the binary files. The range check comes before
// the split by keepouts, whose end computation depends on offset plus bytes staying within the
// store.
int __nvmem_reg_read(nvmem_device* nvmem, unsigned int offset, void* val, size_t bytes)
{
    if (outside_store(nvmem, offset, bytes))
        return -EINVAL;
    if (nvmem->nkeepout)
        return nvmem_access_with_keepouts(nvmem, offset, val, bytes, false);
    return nvmem_reg_read_direct(nvmem, offset, val, bytes);
}

// Write counterpart of __nvmem_reg_read. It does not look at read_only; __nvmem_cell_entry_write
// does that for cells.
int __nvmem_reg_write(nvmem_device* nvmem, unsigned int offset, void* val, size_t bytes)
{
    if (outside_store(nvmem, offset, bytes))
        return -EINVAL;
    if (nvmem->nkeepout)
        return nvmem_access_with_keepouts(nvmem, offset, val, bytes, true);
    return nvmem_reg_write_direct(nvmem, offset, val, bytes);
}

// ---- The provider's files ------------------------------------------------------

umode_t nvmem_bin_attr_get_umode(const nvmem_device* nvmem)
{
    // Starts from the widest read mode, then takes away what the provider cannot do. A writable
    // provider with both accessors gets 0644, or 0600 with root_only; one without reg_read and
    // with root_only ends at 0200.
    umode_t mode = nvmem->root_only ? 0400 : 0444;
    if (!nvmem->read_only)
        mode |= 0200;
    if (!nvmem->reg_write)
        mode &= umode_t(~0200);
    if (!nvmem->reg_read)
        mode &= umode_t(~0444);
    return mode;
}

// The same handlers serve two files. The compat file hangs off the parent device and carries the
// provider in private_; the "nvmem" file leaves private_ null, and its kobject is the provider's
// own device.
nvmem_device* bin_owner(kobject* kobj, bin_attribute* attr)
{
    return attr->private_ ? static_cast<nvmem_device*>(attr->private_) : to_nvmem_device(kobj_to_dev(kobj));
}

ssize_t bin_attr_nvmem_read(file*, kobject* kobj, bin_attribute* attr, char* buf, loff_t pos, size_t count)
{
    nvmem_device* nvmem = bin_owner(kobj, attr);
    // The mask acts as a remainder because stride is taken to be a power of two; a position
    // between strides is refused rather than rounded.
    if (pos & (nvmem->stride - 1))
        return -EINVAL;
    if (count < size_t(nvmem->word_size))
        return -EINVAL;
    // Rounds down to whole words, so the caller sees a short read and asks again for the rest:
    // with 4-byte words a count of 7 transfers 4. The check above ensures that at least one word
    // is left.
    count = count & ~size_t(nvmem->word_size - 1);
    if (!nvmem->reg_read)
        return -EPERM;
    int rc = __nvmem_reg_read(nvmem, unsigned(pos), buf, count);
    return rc ? rc : ssize_t(count);
}

// Same position and length rules as bin_attr_nvmem_read: a count of 7 with 4-byte words stores 4
// bytes and returns 4.
ssize_t bin_attr_nvmem_write(file*, kobject* kobj, bin_attribute* attr, char* buf, loff_t pos, size_t count)
{
    nvmem_device* nvmem = bin_owner(kobj, attr);
    if (pos & (nvmem->stride - 1))
        return -EINVAL;
    if (count < size_t(nvmem->word_size))
        return -EINVAL;
    count = count & ~size_t(nvmem->word_size - 1);
    if (!nvmem->reg_write)
        return -EPERM;
    int rc = __nvmem_reg_write(nvmem, unsigned(pos), buf, count);
    return rc ? rc : ssize_t(count);
}

ssize_t type_show(device* dev, device_attribute*, char* buf)
{
    int type = to_nvmem_device(dev)->type;
    if (type < 0 || type >= int(ARRAY_SIZE(nvmem_type_str)))
        type = NVMEM_TYPE_UNKNOWN;
    return sysfs_emit(buf, "%s\n", nvmem_type_str[type]);
}

ssize_t force_ro_show(device* dev, device_attribute*, char* buf)
{
    return sysfs_emit(buf, "%d\n", int(to_nvmem_device(dev)->read_only));
}

// Takes the spellings that kstrtobool accepts and changes read_only, which
// __nvmem_cell_entry_write tests on each cell write.
ssize_t force_ro_store(device* dev, device_attribute*, const char* buf, size_t count)
{
    bool ro;
    if (kstrtobool(buf, &ro))
        return -EINVAL;
    to_nvmem_device(dev)->read_only = ro;
    return ssize_t(count);
}

device_attribute dev_attr_type = {{"type", 0444}, type_show, nullptr};
device_attribute dev_attr_force_ro = {{"force_ro", 0644}, force_ro_show, force_ro_store};

// Fills the attribute arrays embedded in the provider, so they live as long as the device. It
// needs size, reg_read, reg_write, root_only and read_only to be set, since the file's size and
// mode are computed here, and it must run before device_add, which creates the files.
void nvmem_build_groups(nvmem_device* nvmem)
{
    nvmem->bin_nvmem = {{"nvmem", nvmem_bin_attr_get_umode(nvmem)}, nvmem->size, nullptr, nullptr,
                        bin_attr_nvmem_read, bin_attr_nvmem_write, nullptr};
    int n = 0;
    // "force_ro" appears only for a provider that can write; without reg_write there is nothing to
    // switch.
    if (nvmem->reg_write)
        nvmem->attrs[n++] = &dev_attr_force_ro.attr;
    nvmem->attrs[n++] = &dev_attr_type.attr;
    nvmem->attrs[n] = nullptr;
    nvmem->bin_attrs[0] = &nvmem->bin_nvmem;
    nvmem->bin_attrs[1] = nullptr;
    nvmem->group = {};
    nvmem->group.attrs = nvmem->attrs;
    nvmem->group.bin_attrs = nvmem->bin_attrs;
    nvmem->groups[0] = &nvmem->group;
    nvmem->groups[1] = nullptr;
}

// Adds a second binary file on config->base_dev for users of the older location. FLAG_COMPAT is
// set once the file exists, so nvmem_device_release removes it only if it was created.
int nvmem_sysfs_setup_compat(nvmem_device* nvmem, const nvmem_config* config)
{
    if (!config->compat)
        return 0;
    if (!config->base_dev)
        return -EINVAL;
    // The provider goes into private_ because the kobject handed to the handlers will belong to
    // base_dev, from which bin_owner could not derive it.
    nvmem->eeprom = {{nvmem->type == NVMEM_TYPE_FRAM ? "fram" : "eeprom", nvmem_bin_attr_get_umode(nvmem)},
                     nvmem->size,
                     nvmem,
                     nullptr,
                     bin_attr_nvmem_read,
                     bin_attr_nvmem_write,
                     nullptr};
    int rval = device_create_bin_file(config->base_dev, &nvmem->eeprom);
    if (rval) {
        dev_err(&nvmem->dev, "Failed to create eeprom binary file %d\n", rval);
        return rval;
    }
    nvmem->base_dev = config->base_dev;
    nvmem->flags |= FLAG_COMPAT;
    return 0;
}

// Used on the failure path of nvmem_register, after setup has succeeded; normal teardown goes
// through FLAG_COMPAT in nvmem_device_release.
void nvmem_sysfs_remove_compat(nvmem_device* nvmem, const nvmem_config* config)
{
    if (config->compat)
        device_remove_bin_file(nvmem->base_dev, &nvmem->eeprom);
}

// Runs when the last device reference goes and is where a registered provider's memory is freed.
// After device_initialize, error paths must therefore use put_device and not kfree, or the id and
// the "wp" line would leak.
void nvmem_release(device* dev)
{
    nvmem_device* nvmem = to_nvmem_device(dev);
    ida_free(&nvmem_ida, unsigned(nvmem->id));
    gpiod_put(nvmem->wp_gpio);
    kfree(nvmem);
}

const device_type nvmem_provider_type = {.release = nvmem_release};

const bus_type nvmem_bus_type = {.name = "nvmem"};

// ---- Cells ------------------------------------------------------------------------

void nvmem_cell_entry_drop(nvmem_cell_entry* cell)
{
    // Listeners are told first, while the entry is still linked and its fields are intact. The
    // mutex is taken only for the unlinking, so that callbacks run without it.
    blocking_notifier_call_chain(&nvmem_notifier, NVMEM_CELL_REMOVE, cell);
    {
        mutex_guard guard(&nvmem_mutex);
        list_del(&cell->node);
    }
    kfree_const(cell->name);
    kfree(cell);
}

// Links the entry before announcing it, so a listener that looks the cell up by name finds it.
// From here on the list owns the entry, and nvmem_cell_entry_drop frees it.
void nvmem_cell_entry_add(nvmem_cell_entry* cell)
{
    {
        mutex_guard guard(&nvmem_mutex);
        list_add_tail(&cell->node, &cell->nvmem->cells);
    }
    blocking_notifier_call_chain(&nvmem_notifier, NVMEM_CELL_ADD, cell);
}

// Fills and checks an entry without copying the name, which suits the temporary entries of
// nvmem_device_cell_read and nvmem_device_cell_write. The name still belongs to the caller, so
// such an entry must not outlive info or go through nvmem_cell_entry_drop.
int nvmem_cell_info_to_nvmem_cell_entry_nodup(nvmem_device* nvmem, const nvmem_cell_info* info,
                                              nvmem_cell_entry* cell)
{
    cell->nvmem = nvmem;
    cell->offset = int(info->offset);
    cell->raw_len = info->raw_len ? info->raw_len : info->bytes;
    cell->bytes = int(info->bytes);
    cell->name = info->name;
    cell->read_post_process = info->read_post_process;
    cell->priv = info->priv;
    cell->bit_offset = int(info->bit_offset);
    cell->nbits = int(info->nbits);
    cell->np = info->np;
    // For a bit field the byte counts given in info are replaced by what the bits need. With
    // bit_offset 6 and nbits 4, 10 bits take 2 bytes; with 4-byte words raw_len becomes 4.
    if (cell->nbits) {
        cell->bytes = int(DIV_ROUND_UP(unsigned(cell->nbits + cell->bit_offset), 8u));
        cell->raw_len = (size_t(cell->bytes) + size_t(nvmem->word_size) - 1) & ~size_t(nvmem->word_size - 1);
    }
    const char* shown = cell->name ? cell->name : "<unknown>";
    // A bit field starts inside its first byte, and a shifted cell needs a
    // byte to shift: reads and writes shift each byte by the offset.
    if (cell->bit_offset > 7 || (cell->bit_offset && !cell->bytes)) {
        dev_err(&nvmem->dev, "cell %s has an invalid bit offset %d\n", shown, cell->bit_offset);
        return -EINVAL;
    }
    if (cell->offset % nvmem->stride) {
        dev_err(&nvmem->dev, "cell %s unaligned to nvmem stride %d\n", shown, nvmem->stride);
        return -EINVAL;
    }
    if (cell->raw_len % size_t(nvmem->word_size)) {
        dev_err(&nvmem->dev, "cell %s raw len %zd unaligned to nvmem word size %d\n", shown, ssize_t(cell->raw_len),
                nvmem->word_size);
        // A length the caller stated explicitly is refused if it is not whole words; one derived
        // from bytes is rounded up instead. With 4-byte words, 6 bytes are read as 8. The message
        // is logged in both cases.
        if (info->raw_len)
            return -EINVAL;
        cell->raw_len = (cell->raw_len + size_t(nvmem->word_size) - 1) & ~size_t(nvmem->word_size - 1);
    }
    // A cell past the end of the store could never be read.
    size_t span = cell->raw_len > size_t(cell->bytes) ? cell->raw_len : size_t(cell->bytes);
    // Tested after the rounding, since raw_len is what a read asks for. A 6-byte cell at offset
    // 250 of a 256-byte store with 4-byte words is refused, because its 8 raw bytes would end at
    // 258.
    if (outside_store(nvmem, unsigned(cell->offset), span)) {
        dev_err(&nvmem->dev, "cell %s lies outside the store\n", shown);
        return -EINVAL;
    }
    return 0;
}

// Variant for entries that go on the list: the name is duplicated last, after the checks, so a
// failure leaves no copy behind and the caller frees just the entry. The copy matters for device
// tree cells, whose name sits in a buffer on the stack.
int nvmem_cell_info_to_nvmem_cell_entry(nvmem_device* nvmem, const nvmem_cell_info* info, nvmem_cell_entry* cell)
{
    int err = nvmem_cell_info_to_nvmem_cell_entry_nodup(nvmem, info, cell);
    if (err)
        return err;
    cell->name = kstrdup_const(info->name, GFP_KERNEL);
    return cell->name ? 0 : -ENOMEM;
}

// Stops at the first failure and leaves the earlier cells on the list; nvmem_register removes them
// with nvmem_device_remove_all_cells.
int nvmem_add_cells(nvmem_device* nvmem, const nvmem_cell_info* info, int ncells)
{
    for (int i = 0; i < ncells; i++) {
        int rval = nvmem_add_one_cell(nvmem, &info[i]);
        if (rval)
            return rval;
    }
    return 0;
}

// Adds the cells of the board tables whose nvmem_name equals the device name, so the name must be
// set before this runs. Several tables may match; both loops end on the first error. A table added
// after registration has no effect on this provider.
int nvmem_add_cells_from_table(nvmem_device* nvmem)
{
    int rval = 0;
    mutex_guard guard(&nvmem_cell_mutex);
    for (list_head* pos = nvmem_cell_tables.next; pos != &nvmem_cell_tables && !rval; pos = pos->next) {
        nvmem_cell_table* table = list_entry(pos, nvmem_cell_table, node);
        if (strcmp(nvmem_dev_name(nvmem), table->nvmem_name))
            continue;
        for (size_t i = 0; i < table->ncells && !rval; i++)
            rval = nvmem_add_one_cell(nvmem, &table->cells[i]);
    }
    return rval;
}

// ---- The "mac-base" post-processors --------------------------------------------

// The N-th interface's address: the base plus the index, in 48 bits.
void add_mac_index(u8* mac, int index)
{
    if (!index)
        return;
    // Works on the address as one big-endian number, so carries pass through all six bytes:
    // 02:00:00:00:00:ff plus 1 gives 02:00:00:00:01:00. The bits above 48 are dropped when the
    // bytes are written back, so the address wraps around. Sign extension lets a negative index
    // subtract.
    u64 v = 0;
    for (int i = 0; i < 6; i++)
        v = (v << 8) | mac[i];
    v += u64(s64(index));
    for (int i = 5; i >= 0; i--) {
        mac[i] = u8(v);
        v >>= 8;
    }
}

// For addresses stored as six binary bytes; only the index has to be added, in place.
int nvmem_mac_base_raw_read(void*, const char*, int index, unsigned int, void* buf, size_t bytes)
{
    if (WARN_ON(bytes != 6))
        return -EINVAL;
    add_mac_index(static_cast<u8*>(buf), index);
    return 0;
}

// For addresses stored as 12 hex digits without separators. The digits "1a" become the byte 0x1a.
// The result replaces the first 6 bytes of buf, matching the entry's bytes of 6, while the bytes
// argument is the raw length of 12.
int nvmem_mac_base_hex_read(void*, const char*, int index, unsigned int, void* buf, size_t bytes)
{
    if (WARN_ON(bytes != 12))
        return -EINVAL;
    auto* text = static_cast<u8*>(buf);
    // Decoded into a separate array, so buf is left as it was read if a later character turns out
    // not to be a hex digit.
    u8 mac[6];
    for (int i = 0; i < 6; i++) {
        int hi = hex_to_bin(text[2 * i]), lo = hex_to_bin(text[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return -EINVAL;
        mac[i] = u8(hi << 4 | lo);
    }
    add_mac_index(mac, index);
    memcpy(buf, mac, 6);
    return 0;
}

// For addresses stored as 17 characters with separators. The text is copied out because mac_pton
// needs a terminated string and the store holds no terminator.
int nvmem_mac_base_ascii_read(void*, const char*, int index, unsigned int, void* buf, size_t bytes)
{
    if (WARN_ON(bytes != 17))
        return -EINVAL;
    char text[18];
    memcpy(text, buf, 17);
    text[17] = '\0';
    u8 mac[6];
    if (!mac_pton(text, mac))
        return -EINVAL;
    add_mac_index(mac, index);
    memcpy(buf, mac, 6);
    return 0;
}

// Cells from the children of a node: "reg" gives offset and length,
// "bits" a bit field, and "mac-base" children of a fixed layout their
// post-processing.
int nvmem_add_cells_from_dt(nvmem_device* nvmem, device_node* np)
{
    // A child without "reg" is not a cell and is skipped; one with a malformed "reg" or "bits"
    // value ends the walk with an error and so fails the registration.
    device* dev = &nvmem->dev;
    for (device_node* child = np->child; child; child = child->sibling) {
        int len;
        const void* reg = of_get_property(child, "reg", &len);
        if (!reg)
            continue;
        // Both values are 32-bit big-endian cells, so 8 bytes are needed before the second one can
        // be read.
        if (len < int(2 * sizeof(u32))) {
            dev_err(dev, "nvmem: invalid reg on %pOF\n", child);
            return -EINVAL;
        }
        nvmem_cell_info info = {};
        info.offset = get_unaligned_be32(reg);
        info.bytes = get_unaligned_be32(static_cast<const u8*>(reg) + 4);
        // The buffer is reused for the next child; nvmem_add_one_cell keeps its own copy of the
        // name.
        char name[64];
        snprintf(name, sizeof(name), "%pOFn", child);
        info.name = name;
        const void* bits = of_get_property(child, "bits", &len);
        // A "bits" property of another length is ignored and the cell is treated as whole bytes.
        if (bits && len == int(2 * sizeof(u32))) {
            info.bit_offset = get_unaligned_be32(bits);
            info.nbits = get_unaligned_be32(static_cast<const u8*>(bits) + 4);
            if (info.bit_offset >= 8 || !info.nbits) {
                dev_err(dev, "nvmem: invalid bits on %pOF\n", child);
                return -EINVAL;
            }
        }
        // The node is what of_nvmem_cell_get later searches for when a consumer's phandle points
        // at this child.
        info.np = child;
        // The provider's hook runs after "reg" and "bits" are filled in and before the "mac-base"
        // choice, so a length it changes also decides which post-processor is used.
        if (nvmem->fixup_dt_cell_info)
            nvmem->fixup_dt_cell_info(nvmem, &info);
        // The stored length selects the format: 6 is binary, 12 is hex digits, 17 is text with
        // separators. Other lengths stay plain cells. Because raw_len is set explicitly, a length
        // that is not a multiple of the word size is refused and not rounded, so 17 needs 1-byte
        // words.
        if (of_device_is_compatible(np, "fixed-layout") && of_device_is_compatible(child, "mac-base")) {
            if (info.bytes == 6) {
                info.raw_len = 6;
                info.read_post_process = nvmem_mac_base_raw_read;
            } else if (info.bytes == 12) {
                info.raw_len = 12;
                info.bytes = 6;
                info.read_post_process = nvmem_mac_base_hex_read;
            } else if (info.bytes == 17) {
                info.raw_len = 17;
                info.bytes = 6;
                info.read_post_process = nvmem_mac_base_ascii_read;
            }
        }
        int ret = nvmem_add_one_cell(nvmem, &info);
        if (ret)
            return ret;
    }
    return 0;
}

// Having no layout container, or one that is not "fixed-layout", is not an error: the provider
// just gets no cells from here.
int nvmem_add_cells_from_fixed_layout(nvmem_device* nvmem)
{
    device_node* layout_np = of_nvmem_layout_get_container(nvmem);
    if (!layout_np || !of_device_is_compatible(layout_np, "fixed-layout"))
        return 0;
    return nvmem_add_cells_from_dt(nvmem, layout_np);
}

// Validates the keepouts: sorted, not overlapping, and within the word
// size and stride constraints.
int nvmem_validate_keepouts(nvmem_device* nvmem)
{
    // End of the previous keepout. Starting at 0 lets the first keepout begin at the start of the
    // store, and comparing with it catches both wrong order and overlap.
    unsigned int cur = 0;
    for (unsigned int i = 0; i < nvmem->nkeepout; i++) {
        const nvmem_keepout* keepout = &nvmem->keepout[i];
        if (keepout->start < cur) {
            dev_err(&nvmem->dev, "Keepout regions aren't sorted or overlap.\n");
            return -ERANGE;
        }
        if (keepout->end < keepout->start) {
            dev_err(&nvmem->dev, "Invalid keepout region.\n");
            return -EINVAL;
        }
        // The gaps between keepouts go to the accessor as separate transfers, so a gap must hold
        // at least one word. With 4-byte words, 4 to 8 followed by 10 to 14 is refused for its
        // 2-byte gap; directly adjacent keepouts are fine.
        if (keepout->end - keepout->start < unsigned(nvmem->word_size) ||
            (keepout->start != cur && keepout->start - cur < unsigned(nvmem->word_size))) {
            dev_err(&nvmem->dev, "Keepout regions violate word_size constraints.\n");
            return -ERANGE;
        }
        // Both edges must be on a stride, as the transfers around a keepout start or stop there.
        if ((keepout->start | keepout->end) & unsigned(nvmem->stride - 1)) {
            dev_err(&nvmem->dev, "Keepout regions violate stride.\n");
            return -EINVAL;
        }
        cur = keepout->end;
    }
    return 0;
}

// ---- Cell reads and writes ----------------------------------------------------------

void nvmem_shift_read_buffer_in_place(nvmem_cell_entry* cell, void* buf)
{
    // Moves the field down to bit 0 of the first byte, least significant byte first. With offset
    // 6, width 4 and the bytes c0 02, the first becomes 03, takes 08 from the second and ends as
    // 0b; the second is then cleared.
    u8* b = static_cast<u8*>(buf);
    u8* p = b;
    // p trails one byte behind b, so that each byte receives the low bits of its successor before
    // that one is shifted. Both branches leave p on the last byte of the cell, which the clearing
    // below starts from.
    int bit_offset = cell->bit_offset;
    if (bit_offset) {
        *b++ >>= bit_offset;
        for (int i = 1; i < cell->bytes; i++) {
            *p |= u8(*b << (8 - bit_offset));
            p = b;
            *b++ >>= bit_offset;
        }
    } else {
        p += cell->bytes - 1;
    }
    // A bit offset alone keeps every byte of the cell.
    if (!cell->nbits)
        return;
    // Bytes the field spans in the store but does not need once shifted: 4 bits at offset 6 touch
    // 2 bytes and need 1, so one is zeroed from the end.
    int extra = cell->bytes - int(DIV_ROUND_UP(unsigned(cell->nbits), 8u));
    while (--extra >= 0)
        *p-- = 0;
    // Clears neighbouring bits above the field in its top byte. For a width of 4 the mask is 0f; a
    // width that is a multiple of 8 needs none.
    if (cell->nbits % 8)
        *p &= u8(GENMASK(unsigned(cell->nbits % 8) - 1, 0));
}

// Fetches, shifts, then post-processes, in that order, so a post-processor sees the aligned value.
// buf must hold raw_len bytes, which may be more than the length returned through len. len may be
// null and is left alone on failure.
int __nvmem_cell_read(nvmem_device* nvmem, nvmem_cell_entry* cell, void* buf, size_t* len, const char* id,
                      int index)
{
    int rc = __nvmem_reg_read(nvmem, unsigned(cell->offset), buf, cell->raw_len);
    if (rc)
        return rc;
    if (cell->bit_offset || cell->nbits)
        nvmem_shift_read_buffer_in_place(cell, buf);
    if (cell->read_post_process) {
        rc = cell->read_post_process(cell->priv, id, index, unsigned(cell->offset), buf, cell->raw_len);
        if (rc)
            return rc;
    }
    if (len)
        *len = size_t(cell->bytes);
    return 0;
}

// Builds the bytes to store for a bit field by shifting the value up and merging in the
// neighbouring bits read from the store. The caller frees the result. The read and the later write
// are separate steps, with no lock held here across them.
u8* nvmem_cell_prepare_write_buffer(nvmem_cell_entry* cell, const u8* _buf, size_t len)
{
    nvmem_device* nvmem = cell->nvmem;
    int bit_offset = cell->bit_offset;
    // Zeroed and as long as the whole span, since len may be shorter: a 4-bit value at offset 6
    // arrives as 1 byte and is written as 2.
    auto* buf = static_cast<u8*>(kzalloc(size_t(cell->bytes), GFP_KERNEL));
    if (!buf)
        return ERR_PTR<u8>(-ENOMEM);
    memcpy(buf, _buf, len);
    u8* b = buf;
    u8 v;
    int rc;
    if (bit_offset) {
        // Keeps the unshifted byte, whose top bits move into the next one. Writing 0b at offset 6
        // makes the first byte c0 plus the 6 stored bits below the field, and carries 02 into the
        // second.
        u8 pbyte = *b;
        *b = u8(*b << bit_offset);
        rc = __nvmem_reg_read(nvmem, unsigned(cell->offset), &v, 1);
        if (rc)
            goto err;
        *b++ |= u8(GENMASK(unsigned(bit_offset) - 1, 0) & v);
        for (int i = 1; i < cell->bytes; i++) {
            u8 pbits = u8(pbyte >> (8 - bit_offset));
            pbyte = *b;
            *b = u8(*b << bit_offset);
            *b++ |= pbits;
        }
    }
    // The field ends inside its last byte, so the stored bits above it are kept. For 4 bits at
    // offset 6 the end is at bit 2 of the second byte, and the mask fc saves the upper six bits.
    if ((cell->nbits + bit_offset) % 8) {
        rc = __nvmem_reg_read(nvmem, unsigned(cell->offset + cell->bytes - 1), &v, 1);
        if (rc)
            goto err;
        buf[cell->bytes - 1] |= u8(GENMASK(7, unsigned((cell->nbits + bit_offset) % 8)) & v);
    }
    return buf;
err:
    kfree(buf);
    return ERR_PTR<u8>(rc);
}

// Refuses writes to a read-only provider before touching the store. Whole-byte cells need exactly
// bytes of data; a cell with a bit offset may also be given just the bytes its value needs. On
// success the result is len, even if more bytes were stored.
int __nvmem_cell_entry_write(nvmem_cell_entry* cell, void* buf, size_t len)
{
    nvmem_device* nvmem = cell->nvmem;
    if (!nvmem || nvmem->read_only || (cell->bit_offset == 0 && len != size_t(cell->bytes)))
        return -EINVAL;
    // Post-processed cells show a value the store does not hold.
    if (cell->read_post_process)
        return -EINVAL;
    u8* data = static_cast<u8*>(buf);
    bool shaped = cell->bit_offset || cell->nbits;
    if (shaped) {
        if (len != BITS_TO_BYTES(unsigned(cell->nbits)) && len != size_t(cell->bytes))
            return -EINVAL;
        data = nvmem_cell_prepare_write_buffer(cell, data, len);
        if (IS_ERR(data))
            return int(PTR_ERR(data));
    }
    // data is the caller's own buffer or the shaped copy; only the copy is freed, on success and
    // failure alike.
    int rc = __nvmem_reg_write(nvmem, unsigned(cell->offset), data, size_t(cell->bytes));
    if (shaped)
        kfree(data);
    return rc ? rc : int(len);
}

// ---- Provider look-ups ------------------------------------------------------------------

nvmem_device* __nvmem_device_get(const void* data, int (*match)(device* dev, const void* data))
{
    // Finds a provider on the bus and takes three references, which __nvmem_device_put gives back:
    // the device reference from bus_find_device, the owner's module, and refcnt, which postpones
    // nvmem_device_release.
    nvmem_device* nvmem = nullptr;
    mutex_lock(&nvmem_mutex);
    device* dev = bus_find_device(&nvmem_bus_type, nullptr, data, match);
    if (dev)
        nvmem = to_nvmem_device(dev);
    mutex_unlock(&nvmem_mutex);
    // A provider that is not found may simply not have registered yet, so the consumer is told to
    // probe again later.
    if (!nvmem)
        return ERR_PTR<nvmem_device>(-EPROBE_DEFER);
    if (!try_module_get(nvmem->owner)) {
        dev_err(&nvmem->dev, "could not increase module refcount for cell %s\n", nvmem_dev_name(nvmem));
        put_device(&nvmem->dev);
        return ERR_PTR<nvmem_device>(-EINVAL);
    }
    refcount_inc(&nvmem->refcnt);
    return nvmem;
}

// Teardown once refcnt reaches zero. Listeners hear of the removal while the cells still exist,
// then the cells go, then the layout, then the device, whose last reference ends in nvmem_release.
void nvmem_device_release(nvmem_device* nvmem)
{
    blocking_notifier_call_chain(&nvmem_notifier, NVMEM_REMOVE, nvmem);
    if (nvmem->flags & FLAG_COMPAT)
        device_remove_bin_file(nvmem->base_dev, &nvmem->eeprom);
    nvmem_device_remove_all_cells(nvmem);
    nvmem_destroy_layout(nvmem);
    device_unregister(&nvmem->dev);
}

// Shared by nvmem_unregister, which drops the count set at registration, and by consumers. Whoever
// comes last runs the teardown, so unregistering a provider in use takes effect when the last
// handle is put.
void nvmem_put_count(nvmem_device* nvmem)
{
    if (refcount_dec_and_test(&nvmem->refcnt))
        nvmem_device_release(nvmem);
}

// Gives back what __nvmem_device_get took. The count goes last because it may free nvmem, which
// must not be used by the caller afterwards.
void __nvmem_device_put(nvmem_device* nvmem)
{
    module* owner = nvmem->owner;
    put_device(&nvmem->dev);
    module_put(owner);
    nvmem_put_count(nvmem);
}

// The layout driver's module, while cells of a layout are in use.
module* layout_owner(nvmem_device* nvmem)
{
    return nvmem->layout && nvmem->layout->dev.driver ? nvmem->layout->dev.driver->owner : nullptr;
}

// Returns the first match in list order, so of two cells with one name the earlier is found. The
// result is used after the mutex is released and depends on the caller's reference to the
// provider.
nvmem_cell_entry* nvmem_find_cell_entry_by_name(nvmem_device* nvmem, const char* cell_id)
{
    nvmem_cell_entry* found = nullptr;
    mutex_guard guard(&nvmem_mutex);
    for (list_head* pos = nvmem->cells.next; pos != &nvmem->cells; pos = pos->next) {
        nvmem_cell_entry* e = list_entry(pos, nvmem_cell_entry, node);
        if (e->name && !strcmp(cell_id, e->name)) {
            found = e;
            break;
        }
    }
    return found;
}

// Compares node pointers, so it finds only cells whose info carried np, such as those from
// nvmem_add_cells_from_dt.
nvmem_cell_entry* nvmem_find_cell_entry_by_node(nvmem_device* nvmem, device_node* np)
{
    nvmem_cell_entry* found = nullptr;
    mutex_guard guard(&nvmem_mutex);
    for (list_head* pos = nvmem->cells.next; pos != &nvmem->cells; pos = pos->next) {
        nvmem_cell_entry* e = list_entry(pos, nvmem_cell_entry, node);
        if (e->np == np) {
            found = e;
            break;
        }
    }
    return found;
}

// Allocates the handle and copies the name but takes no references. Callers that want a handle for
// nvmem_cell_put must already hold the provider and its layout, and release both if this fails.
nvmem_cell* nvmem_create_cell(nvmem_cell_entry* entry, const char* id, int index)
{
    auto* cell = static_cast<nvmem_cell*>(kzalloc(sizeof(nvmem_cell), GFP_KERNEL));
    if (!cell)
        return ERR_PTR<nvmem_cell>(-ENOMEM);
    if (id) {
        cell->id = kstrdup_const(id, GFP_KERNEL);
        if (!cell->id) {
            kfree(cell);
            return ERR_PTR<nvmem_cell>(-ENOMEM);
        }
    }
    cell->entry = entry;
    cell->index = index;
    return cell;
}

// Takes the layout driver's module for a provider with a layout: -517 while
// the layout is unbound.
int hold_layout(nvmem_device* nvmem)
{
    if (!nvmem->layout)
        return 0;
    // The driver test has to come before the module: layout_owner returns null both for an unbound
    // layout and for a built-in driver, and try_module_get succeeds for a null module.
    if (!nvmem->layout->dev.driver || !try_module_get(layout_owner(nvmem)))
        return -EPROBE_DEFER;
    return 0;
}

// Counterpart of hold_layout. The owner is passed in, so the caller decides when it is read,
// before dropping what keeps the layout reachable.
void release_layout(nvmem_device* nvmem, module* owner)
{
    if (nvmem->layout)
        module_put(owner);
}

// Board-table route to a cell: the first entry whose dev_id and con_id both match decides the
// result, even if that is an error. Entries lacking either name are skipped, and a null dev
// matches nothing, leaving -ENOENT.
nvmem_cell* nvmem_cell_get_from_lookup(device* dev, const char* con_id)
{
    const char* dev_id = dev ? dev_name(dev) : nullptr;
    nvmem_cell* cell = ERR_PTR<nvmem_cell>(-ENOENT);
    mutex_guard guard(&nvmem_lookup_mutex);
    for (list_head* pos = nvmem_lookup_list.next; pos != &nvmem_lookup_list; pos = pos->next) {
        nvmem_cell_lookup* lookup = list_entry(pos, nvmem_cell_lookup, node);
        if (!dev_id || !lookup->dev_id || strcmp(lookup->dev_id, dev_id) || !lookup->con_id ||
            strcmp(lookup->con_id, con_id))
            continue;
        nvmem_device* nvmem = __nvmem_device_get(lookup->nvmem_name, device_match_name);
        if (IS_ERR(nvmem)) {
            cell = ERR_CAST<nvmem_cell>(nvmem);
            break;
        }
        // From here each failure has to give the provider back; after hold_layout the layout
        // module as well, before the provider.
        nvmem_cell_entry* entry = nvmem_find_cell_entry_by_name(nvmem, lookup->cell_name);
        if (!entry) {
            __nvmem_device_put(nvmem);
            cell = ERR_PTR<nvmem_cell>(-ENOENT);
            break;
        }
        int err = hold_layout(nvmem);
        if (err) {
            __nvmem_device_put(nvmem);
            cell = ERR_PTR<nvmem_cell>(err);
            break;
        }
        module* owner = layout_owner(nvmem);
        cell = nvmem_create_cell(entry, con_id, 0);
        if (IS_ERR(cell)) {
            release_layout(nvmem, owner);
            __nvmem_device_put(nvmem);
        }
        break;
    }
    return cell;
}

// Variable-length little-endian cells: the bytes the bit field needs.
void* nvmem_cell_read_variable_common(device* dev, const char* cell_id, size_t max_len, size_t* len)
{
    nvmem_cell* cell = nvmem_cell_get(dev, cell_id);
    if (IS_ERR(cell))
        return cell;
    // Read before nvmem_cell_put, after which the entry may be gone together with its provider.
    int nbits = cell->entry->nbits;
    void* buf = nvmem_cell_read(cell, len);
    nvmem_cell_put(cell);
    if (IS_ERR(buf))
        return buf;
    // nvmem_cell_read reports the span in the store, not the width of the value. A 4-bit field at
    // offset 6 comes back as 2 bytes, of which 1 counts here, so it still fits a narrow
    // destination.
    if (nbits)
        *len = DIV_ROUND_UP(unsigned(nbits), 8u);
    if (*len > max_len) {
        kfree(buf);
        return ERR_PTR(-ERANGE);
    }
    return buf;
}

// The cell's bytes assembled little-endian into a number of its width.
template <typename T>
int nvmem_cell_read_variable_le(device* dev, const char* cell_id, T* val)
{
    size_t len;
    auto* buf = static_cast<u8*>(nvmem_cell_read_variable_common(dev, cell_id, sizeof(T), &len));
    if (IS_ERR(buf))
        return int(PTR_ERR(buf));
    *val = 0;
    // The cast to T comes before the shift, so high bytes are not lost in an int. The bytes 34 12
    // give 0x1234, and a cell shorter than T leaves the upper bytes zero. len is at most
    // sizeof(T), which keeps the shift in range.
    for (size_t i = 0; i < len; i++)
        *val |= T(buf[i]) << (8 * i);
    kfree(buf);
    return 0;
}

// Requires the cell to be exactly count bytes long and copies them in store order without
// conversion. val is not touched on failure.
int nvmem_cell_read_common(device* dev, const char* cell_id, void* val, size_t count)
{
    nvmem_cell* cell = nvmem_cell_get(dev, cell_id);
    if (IS_ERR(cell))
        return int(PTR_ERR(cell));
    size_t len;
    void* buf = nvmem_cell_read(cell, &len);
    if (IS_ERR(buf)) {
        nvmem_cell_put(cell);
        return int(PTR_ERR(buf));
    }
    if (len != count) {
        kfree(buf);
        nvmem_cell_put(cell);
        return -EINVAL;
    }
    memcpy(val, buf, count);
    kfree(buf);
    nvmem_cell_put(cell);
    return 0;
}

// Handler for the files under "cells". It reads the whole cell on each call and copies the part at
// pos; a position at or past the end returns 0.
ssize_t nvmem_cell_attr_read(file*, kobject*, bin_attribute* attr, char* buf, loff_t pos, size_t count)
{
    auto* entry = static_cast<nvmem_cell_entry*>(attr->private_);
    // Index 0 makes a "mac-base" cell show the base address itself. The handle is temporary and
    // holds no references, so it is freed by hand below: nvmem_cell_put would drop references that
    // were not taken.
    nvmem_cell* cell = nvmem_create_cell(entry, entry->name, 0);
    if (IS_ERR(cell))
        return PTR_ERR(cell);
    size_t cell_sz;
    void* content = nvmem_cell_read(cell, &cell_sz);
    ssize_t read_len;
    if (IS_ERR(content)) {
        read_len = PTR_ERR(content);
    } else {
        read_len = pos < loff_t(cell_sz) ? ssize_t(cell_sz - size_t(pos)) : 0;
        if (size_t(read_len) > count)
            read_len = ssize_t(count);
        memcpy(buf, static_cast<char*>(content) + pos, size_t(read_len));
        kfree(content);
    }
    kfree_const(cell->id);
    kfree(cell);
    return read_len;
}

// Managed resources.

void devm_nvmem_unregister(void* nvmem) { nvmem_unregister(static_cast<nvmem_device*>(nvmem)); }

// The resource stores a pointer to the provider, hence the extra dereference here and in the match
// function.
void devm_nvmem_device_release(device*, void* res) { nvmem_device_put(*static_cast<nvmem_device**>(res)); }

int devm_nvmem_device_match(device*, void* res, void* data)
{
    auto** nvmem = static_cast<nvmem_device**>(res);
    if (WARN_ON(!nvmem || !*nvmem))
        return 0;
    return *nvmem == data;
}

void devm_nvmem_cell_release(device*, void* res) { nvmem_cell_put(*static_cast<nvmem_cell**>(res)); }

int devm_nvmem_cell_match(device*, void* res, void* data)
{
    auto** c = static_cast<nvmem_cell**>(res);
    if (WARN_ON(!c || !*c))
        return 0;
    return *c == data;
}

}  // namespace

// ---- Registration ------------------------------------------------------------------------

nvmem_device* nvmem_register(const nvmem_config* config)
{
    // Nothing is published until the checks and the cells are done. Before device_initialize a
    // failure frees the memory directly; afterwards it goes through put_device, and the labels at
    // the end undo the later steps in reverse order.
    if (!config->dev)
        return ERR_PTR<nvmem_device>(-EINVAL);
    if (!config->reg_read && !config->reg_write)
        return ERR_PTR<nvmem_device>(-EINVAL);

    auto* nvmem = static_cast<nvmem_device*>(kzalloc(sizeof(nvmem_device), GFP_KERNEL));
    if (!nvmem)
        return ERR_PTR<nvmem_device>(-ENOMEM);
    int rval = ida_alloc(&nvmem_ida, GFP_KERNEL);
    if (rval < 0) {
        kfree(nvmem);
        return ERR_PTR<nvmem_device>(rval);
    }
    nvmem->id = rval;

    nvmem->dev.type = &nvmem_provider_type;
    nvmem->dev.bus = &nvmem_bus_type;
    nvmem->dev.parent = config->dev;
    device_initialize(&nvmem->dev);

    // The line is requested high, its protected state; nvmem_reg_write_direct lowers it around a
    // write. Having no "wp" line is fine and leaves the pointer null.
    if (!config->ignore_wp) {
        nvmem->wp_gpio = gpiod_get_optional(config->dev, "wp", GPIOD_OUT_HIGH);
        if (IS_ERR(nvmem->wp_gpio)) {
            rval = int(PTR_ERR(nvmem->wp_gpio));
            // Cleared because put_device leads to nvmem_release, which would otherwise hand the
            // error pointer to gpiod_put.
            nvmem->wp_gpio = nullptr;
            put_device(&nvmem->dev);
            return ERR_PTR<nvmem_device>(rval);
        }
    }

    // The registration's own count, dropped by nvmem_unregister.
    refcount_set(&nvmem->refcnt, 1);
    INIT_LIST_HEAD(&nvmem->cells);
    nvmem->fixup_dt_cell_info = config->fixup_dt_cell_info;
    nvmem->owner = config->owner;
    if (!nvmem->owner && config->dev->driver)
        nvmem->owner = config->dev->driver->owner;
    // Defaults to 1 here and for word_size, because 0 would divide by zero in the cell checks and
    // break the masks in the file handlers.
    nvmem->stride = config->stride ? config->stride : 1;
    nvmem->word_size = config->word_size ? config->word_size : 1;
    // A negative size becomes 0, so that outside_store then refuses every access of one byte or
    // more.
    nvmem->size = size_t(config->size > 0 ? config->size : 0);
    nvmem->root_only = config->root_only;
    nvmem->priv = config->priv;
    nvmem->type = config->type;
    nvmem->reg_read = config->reg_read;
    nvmem->reg_write = config->reg_write;
    nvmem->keepout = config->keepout;
    nvmem->nkeepout = config->nkeepout;
    device_node* np = config->of_node ? config->of_node : config->dev->of_node;
    nvmem->dev.of_node = np;

    // The name has to be settled before the cell tables, which are matched by it. With the name
    // "foo" and id 3 the default case gives "foo3"; without a name it gives "nvmem" plus the
    // allocated number.
    switch (config->id) {
    case NVMEM_DEVID_NONE:
        rval = dev_set_name(&nvmem->dev, "%s", config->name);
        break;
    case NVMEM_DEVID_AUTO:
        rval = dev_set_name(&nvmem->dev, "%s%d", config->name, nvmem->id);
        break;
    default:
        rval = dev_set_name(&nvmem->dev, "%s%d", config->name ? config->name : "nvmem",
                            config->name ? config->id : nvmem->id);
        break;
    }
    if (rval) {
        put_device(&nvmem->dev);
        return ERR_PTR<nvmem_device>(rval);
    }

    // Any one source is enough: the "read-only" property, the configuration, or the lack of a
    // write accessor. It is fixed before nvmem_build_groups because the file mode depends on it.
    nvmem->read_only =
        (np && of_property_read_bool(np, "read-only")) || config->read_only || !nvmem->reg_write;
    nvmem_build_groups(nvmem);
    nvmem->dev.groups = nvmem->groups;

    // Checked before cells are added or files appear, since reads and writes walk the keepouts
    // without checking them again.
    if (nvmem->nkeepout) {
        rval = nvmem_validate_keepouts(nvmem);
        if (rval) {
            put_device(&nvmem->dev);
            return ERR_PTR<nvmem_device>(rval);
        }
    }

    rval = nvmem_sysfs_setup_compat(nvmem, config);
    if (rval) {
        put_device(&nvmem->dev);
        return ERR_PTR<nvmem_device>(rval);
    }

    // From here on failures go to the labels, because cells may already be listed even when the
    // step that added them failed, and the compat file may exist.
    if (config->cells) {
        rval = nvmem_add_cells(nvmem, config->cells, config->ncells);
        if (rval)
            goto err_remove_cells;
    }
    rval = nvmem_add_cells_from_table(nvmem);
    if (rval)
        goto err_remove_cells;
    if (config->add_legacy_fixed_of_cells && np) {
        rval = nvmem_add_cells_from_dt(nvmem, np);
        if (rval)
            goto err_remove_cells;
    }
    rval = nvmem_add_cells_from_fixed_layout(nvmem);
    if (rval)
        goto err_remove_cells;

    // Makes the device visible to __nvmem_device_get, after the cells known so far are in place.
    // The layout follows because it builds on the added device.
    rval = device_add(&nvmem->dev);
    if (rval)
        goto err_remove_cells;
    rval = nvmem_populate_layout(nvmem);
    if (rval)
        goto err_remove_dev;
    // Run after the layout step, so cells that a layout has added by then get files too.
    rval = nvmem_populate_sysfs_cells(nvmem);
    if (rval)
        goto err_destroy_layout;

    // Sent last, when the registration can no longer fail. NVMEM_CELL_ADD for the cells above has
    // gone out before it.
    blocking_notifier_call_chain(&nvmem_notifier, NVMEM_ADD, nvmem);
    return nvmem;

err_destroy_layout:
    nvmem_destroy_layout(nvmem);
err_remove_dev:
    device_del(&nvmem->dev);
err_remove_cells:
    nvmem_device_remove_all_cells(nvmem);
    nvmem_sysfs_remove_compat(nvmem, config);
    // Frees nvmem through nvmem_release, so it has to be the final use.
    put_device(&nvmem->dev);
    return ERR_PTR<nvmem_device>(rval);
}
EXPORT_SYMBOL_GPL(nvmem_register);

void nvmem_unregister(nvmem_device* nvmem)
{
    if (nvmem)
        nvmem_put_count(nvmem);
}
EXPORT_SYMBOL_GPL(nvmem_unregister);

// Ties the registration to dev, which need not be config->dev. If the action cannot be recorded,
// the provider is unregistered at once, as nothing would do it later.
nvmem_device* devm_nvmem_register(device* dev, const nvmem_config* config)
{
    nvmem_device* nvmem = nvmem_register(config);
    if (IS_ERR(nvmem))
        return nvmem;
    int ret = devm_add_action(dev, devm_nvmem_unregister, nvmem);
    if (ret) {
        nvmem_unregister(nvmem);
        return ERR_PTR<nvmem_device>(ret);
    }
    return nvmem;
}
EXPORT_SYMBOL_GPL(devm_nvmem_register);

// Copies what it needs from info, so the caller may reuse or discard it. Registration goes through
// here for its cells, and it can be called again for more. An entry that fails the checks is freed
// without having been listed or announced.
int nvmem_add_one_cell(nvmem_device* nvmem, const nvmem_cell_info* info)
{
    auto* cell = static_cast<nvmem_cell_entry*>(kzalloc(sizeof(nvmem_cell_entry), GFP_KERNEL));
    if (!cell)
        return -ENOMEM;
    int rval = nvmem_cell_info_to_nvmem_cell_entry(nvmem, info, cell);
    if (rval) {
        kfree(cell);
        return rval;
    }
    nvmem_cell_entry_add(cell);
    return 0;
}
EXPORT_SYMBOL_GPL(nvmem_add_one_cell);

// Takes the head anew each time, because nvmem_cell_entry_drop unlinks and frees it.
void nvmem_device_remove_all_cells(nvmem_device* nvmem)
{
    while (!list_empty(&nvmem->cells))
        nvmem_cell_entry_drop(list_entry(nvmem->cells.next, nvmem_cell_entry, node));
}

int nvmem_populate_sysfs_cells(nvmem_device* nvmem)
{
    int rval = 0;
    // Held over both passes, so the number of cells counted still fits the arrays when they are
    // filled.
    mutex_guard guard(&nvmem_mutex);
    size_t ncells = 0;
    for (list_head* pos = nvmem->cells.next; pos != &nvmem->cells; pos = pos->next)
        ncells++;
    // The files are created in one go, once: a second call does nothing, and an empty list leaves
    // the flag unset so that a later call can still create them.
    if (!ncells || nvmem->sysfs_cells_populated)
        return 0;
    // One slot more than there are cells, left zero as the terminator. The memory is managed by
    // the provider's device, so the early returns need no cleanup.
    auto** cells_attrs = static_cast<bin_attribute**>(
        devm_kzalloc(&nvmem->dev, (ncells + 1) * sizeof(bin_attribute*), GFP_KERNEL));
    auto* attrs = static_cast<bin_attribute*>(devm_kzalloc(&nvmem->dev, ncells * sizeof(bin_attribute), GFP_KERNEL));
    auto* group = static_cast<attribute_group*>(devm_kzalloc(&nvmem->dev, sizeof(attribute_group), GFP_KERNEL));
    if (!cells_attrs || !attrs || !group)
        return -ENOMEM;
    size_t i = 0;
    for (list_head* pos = nvmem->cells.next; pos != &nvmem->cells; pos = pos->next, i++) {
        nvmem_cell_entry* entry = list_entry(pos, nvmem_cell_entry, node);
        // The offset keeps cells of the same name apart: a cell "mac" at 16 becomes "mac@10", in
        // hex.
        char* name = devm_kasprintf(&nvmem->dev, GFP_KERNEL, "%s@%x", entry->name, unsigned(entry->offset));
        if (!name)
            return -ENOMEM;
        attrs[i] = {{name, 0444}, size_t(entry->bytes), entry, nullptr, nvmem_cell_attr_read, nullptr, nullptr};
        cells_attrs[i] = &attrs[i];
    }
    group->name = "cells";
    group->bin_attrs = cells_attrs;
    rval = devm_device_add_group(&nvmem->dev, group);
    if (!rval)
        nvmem->sysfs_cells_populated = true;
    return rval;
}

// The table is linked, not copied, so it must stay in place until nvmem_del_cell_table. Only
// providers registered afterwards pick it up.
void nvmem_add_cell_table(nvmem_cell_table* table)
{
    mutex_guard guard(&nvmem_cell_mutex);
    list_add_tail(&table->node, &nvmem_cell_tables);
}
EXPORT_SYMBOL_GPL(nvmem_add_cell_table);

void nvmem_del_cell_table(nvmem_cell_table* table)
{
    mutex_guard guard(&nvmem_cell_mutex);
    list_del(&table->node);
}
EXPORT_SYMBOL_GPL(nvmem_del_cell_table);

// Links the caller's entries themselves, so the array has to stay valid until
// nvmem_del_cell_lookups is called for it. Unlike cell tables, these are consulted on each
// request.
void nvmem_add_cell_lookups(nvmem_cell_lookup* entries, size_t nentries)
{
    mutex_guard guard(&nvmem_lookup_mutex);
    for (size_t i = 0; i < nentries; i++)
        list_add_tail(&entries[i].node, &nvmem_lookup_list);
}
EXPORT_SYMBOL_GPL(nvmem_add_cell_lookups);

void nvmem_del_cell_lookups(nvmem_cell_lookup* entries, size_t nentries)
{
    mutex_guard guard(&nvmem_lookup_mutex);
    for (size_t i = 0; i < nentries; i++)
        list_del(&entries[i].node);
}
EXPORT_SYMBOL_GPL(nvmem_del_cell_lookups);

int nvmem_register_notifier(notifier_block* nb) { return blocking_notifier_chain_register(&nvmem_notifier, nb); }
EXPORT_SYMBOL_GPL(nvmem_register_notifier);

int nvmem_unregister_notifier(notifier_block* nb)
{
    return blocking_notifier_chain_unregister(&nvmem_notifier, nb);
}
EXPORT_SYMBOL_GPL(nvmem_unregister_notifier);

const char* nvmem_dev_name(nvmem_device* nvmem) { return dev_name(&nvmem->dev); }
EXPORT_SYMBOL_GPL(nvmem_dev_name);

size_t nvmem_dev_size(nvmem_device* nvmem) { return nvmem->size; }
EXPORT_SYMBOL_GPL(nvmem_dev_size);

// ---- Consumers ---------------------------------------------------------------------------

nvmem_cell* of_nvmem_cell_get(device_node* np, const char* id)
{
    // Without an id the first "nvmem-cells" entry is used. A name that is not listed gives a
    // negative index, reported as -ENOENT below.
    int index = 0;
    if (id)
        index = of_property_match_string(np, "nvmem-cell-names", id);
    of_phandle_args cell_spec;
    if (index < 0 || __of_parse_phandle_with_args(np, "nvmem-cells", "#nvmem-cell-cells", 0, index, &cell_spec))
        return ERR_PTR<nvmem_cell>(-ENOENT);
    // A specifier has room for one argument, the index for the post-processor; more are refused.
    if (cell_spec.args_count > 1)
        return ERR_PTR<nvmem_cell>(-EINVAL);
    int cell_index = cell_spec.args_count ? int(cell_spec.args[0]) : 0;
    device_node* cell_np = cell_spec.node;

    device_node* nvmem_np = of_get_parent(cell_np);
    // Cells may sit directly under the provider or inside its "nvmem-layout" container, in which
    // case the provider is one level further up.
    if (nvmem_np && of_node_name_eq(nvmem_np, "nvmem-layout"))
        nvmem_np = of_get_parent(nvmem_np);
    if (!nvmem_np)
        return ERR_PTR<nvmem_cell>(-EINVAL);

    nvmem_device* nvmem = __nvmem_device_get(nvmem_np, device_match_of_node);
    if (IS_ERR(nvmem))
        return ERR_CAST<nvmem_cell>(nvmem);
    // Taken before the entry is looked up, so that the layout driver, which may have supplied the
    // cell, cannot be unloaded while the handle exists.
    int err = hold_layout(nvmem);
    if (err) {
        __nvmem_device_put(nvmem);
        return ERR_PTR<nvmem_cell>(err);
    }
    module* owner = layout_owner(nvmem);
    nvmem_cell_entry* entry = nvmem_find_cell_entry_by_node(nvmem, cell_np);
    if (!entry) {
        // Noted before the references are dropped, since nvmem may be freed by __nvmem_device_put.
        bool layout = nvmem->layout != nullptr;
        release_layout(nvmem, owner);
        __nvmem_device_put(nvmem);
        // A layout may still add the cell.
        return ERR_PTR<nvmem_cell>(layout ? -EPROBE_DEFER : -ENOENT);
    }
    nvmem_cell* cell = nvmem_create_cell(entry, id, cell_index);
    if (IS_ERR(cell)) {
        release_layout(nvmem, owner);
        __nvmem_device_put(nvmem);
    }
    return cell;
}
EXPORT_SYMBOL_GPL(of_nvmem_cell_get);

nvmem_cell* nvmem_cell_get(device* dev, const char* id)
{
    if (dev->of_node) {
        nvmem_cell* cell = of_nvmem_cell_get(dev->of_node, id);
        // Deferral is final, so that a provider still to come is waited for; other errors fall
        // through to the board lookups.
        if (!IS_ERR(cell) || PTR_ERR(cell) == -EPROBE_DEFER)
            return cell;
    }
    if (!id)
        return ERR_PTR<nvmem_cell>(-EINVAL);
    return nvmem_cell_get_from_lookup(dev, id);
}
EXPORT_SYMBOL_GPL(nvmem_cell_get);

nvmem_cell* devm_nvmem_cell_get(device* dev, const char* id)
{
    // The record is allocated before the cell is fetched, so after a successful nvmem_cell_get
    // nothing can fail and leave the handle without an owner.
    auto** ptr = static_cast<nvmem_cell**>(devres_alloc(devm_nvmem_cell_release, sizeof(nvmem_cell*), GFP_KERNEL));
    if (!ptr)
        return ERR_PTR<nvmem_cell>(-ENOMEM);
    nvmem_cell* cell = nvmem_cell_get(dev, id);
    if (IS_ERR(cell)) {
        devres_free(ptr);
        return cell;
    }
    *ptr = cell;
    devres_add(dev, ptr);
    return cell;
}
EXPORT_SYMBOL_GPL(devm_nvmem_cell_get);

void nvmem_cell_put(nvmem_cell* cell)
{
    // Both are fetched first: the handle is about to be freed, and the layout may be gone once the
    // references are dropped. The layout module is released before the provider that holds the
    // layout.
    nvmem_device* nvmem = cell->entry->nvmem;
    module* owner = layout_owner(nvmem);
    kfree_const(cell->id);
    kfree(cell);
    release_layout(nvmem, owner);
    __nvmem_device_put(nvmem);
}
EXPORT_SYMBOL_GPL(nvmem_cell_put);

void devm_nvmem_cell_put(device* dev, nvmem_cell* cell)
{
    // Runs the release function and frees the record; the warning fires when cell was not obtained
    // through devm_nvmem_cell_get for this device.
    WARN_ON(devres_release(dev, devm_nvmem_cell_release, devm_nvmem_cell_match, cell));
}
EXPORT_SYMBOL_GPL(devm_nvmem_cell_put);

void* nvmem_cell_read(nvmem_cell* cell, size_t* len)
{
    nvmem_cell_entry* entry = cell->entry;
    nvmem_device* nvmem = entry->nvmem;
    if (!nvmem)
        return ERR_PTR(-EINVAL);
    // Sized for the larger of raw and finished length, as the raw bytes are read into this buffer
    // and converted in place. The caller frees it with kfree and should use only the first *len
    // bytes.
    size_t size = entry->raw_len > size_t(entry->bytes) ? entry->raw_len : size_t(entry->bytes);
    void* buf = kzalloc(size, GFP_KERNEL);
    if (!buf)
        return ERR_PTR(-ENOMEM);
    int rc = __nvmem_cell_read(nvmem, entry, buf, len, cell->id, cell->index);
    if (rc) {
        kfree(buf);
        return ERR_PTR(rc);
    }
    return buf;
}
EXPORT_SYMBOL_GPL(nvmem_cell_read);

int nvmem_cell_write(nvmem_cell* cell, void* buf, size_t len) { return __nvmem_cell_entry_write(cell->entry, buf, len); }
EXPORT_SYMBOL_GPL(nvmem_cell_write);

int nvmem_cell_read_u8(device* dev, const char* cell_id, u8* val)
{
    return nvmem_cell_read_common(dev, cell_id, val, sizeof(*val));
}
EXPORT_SYMBOL_GPL(nvmem_cell_read_u8);

int nvmem_cell_read_u16(device* dev, const char* cell_id, u16* val)
{
    return nvmem_cell_read_common(dev, cell_id, val, sizeof(*val));
}
EXPORT_SYMBOL_GPL(nvmem_cell_read_u16);

int nvmem_cell_read_u32(device* dev, const char* cell_id, u32* val)
{
    return nvmem_cell_read_common(dev, cell_id, val, sizeof(*val));
}
EXPORT_SYMBOL_GPL(nvmem_cell_read_u32);

int nvmem_cell_read_u64(device* dev, const char* cell_id, u64* val)
{
    return nvmem_cell_read_common(dev, cell_id, val, sizeof(*val));
}
EXPORT_SYMBOL_GPL(nvmem_cell_read_u64);

// Accepts cells of up to 4 bytes, unlike nvmem_cell_read_u32, which insists on exactly 4; a longer
// value gives -ERANGE.
int nvmem_cell_read_variable_le_u32(device* dev, const char* cell_id, u32* val)
{
    return nvmem_cell_read_variable_le(dev, cell_id, val);
}
EXPORT_SYMBOL_GPL(nvmem_cell_read_variable_le_u32);

int nvmem_cell_read_variable_le_u64(device* dev, const char* cell_id, u64* val)
{
    return nvmem_cell_read_variable_le(dev, cell_id, val);
}
EXPORT_SYMBOL_GPL(nvmem_cell_read_variable_le_u64);

nvmem_device* of_nvmem_device_get(device_node* np, const char* id)
{
    int index = 0;
    if (id)
        index = of_property_match_string(np, "nvmem-names", id);
    // A name missing from "nvmem-names" skips the phandle and ends in -ENOENT, which lets
    // nvmem_device_get go on to match by device name.
    device_node* nvmem_np = index >= 0 ? of_parse_phandle(np, "nvmem", index) : nullptr;
    if (!nvmem_np)
        return ERR_PTR<nvmem_device>(-ENOENT);
    return __nvmem_device_get(nvmem_np, device_match_of_node);
}
EXPORT_SYMBOL_GPL(of_nvmem_device_get);

// dev_name serves twice: as an entry of "nvmem-names" in the consumer's node, then as the name of
// the provider device itself. The handle is returned with nvmem_device_put.
nvmem_device* nvmem_device_get(device* dev, const char* dev_name)
{
    if (dev->of_node) {
        nvmem_device* nvmem = of_nvmem_device_get(dev->of_node, dev_name);
        if (!IS_ERR(nvmem) || PTR_ERR(nvmem) == -EPROBE_DEFER)
            return nvmem;
    }
    return __nvmem_device_get(dev_name, device_match_name);
}
EXPORT_SYMBOL_GPL(nvmem_device_get);

nvmem_device* nvmem_device_find(void* data, int (*match)(device* dev, const void* data))
{
    return __nvmem_device_get(data, match);
}
EXPORT_SYMBOL_GPL(nvmem_device_find);

void nvmem_device_put(nvmem_device* nvmem) { __nvmem_device_put(nvmem); }
EXPORT_SYMBOL_GPL(nvmem_device_put);

nvmem_device* devm_nvmem_device_get(device* dev, const char* id)
{
    // Same order as devm_nvmem_cell_get: the record first, so a provider reference that was taken
    // can be recorded without a further allocation.
    auto** ptr =
        static_cast<nvmem_device**>(devres_alloc(devm_nvmem_device_release, sizeof(nvmem_device*), GFP_KERNEL));
    if (!ptr)
        return ERR_PTR<nvmem_device>(-ENOMEM);
    nvmem_device* nvmem = nvmem_device_get(dev, id);
    if (IS_ERR(nvmem)) {
        devres_free(ptr);
        return nvmem;
    }
    *ptr = nvmem;
    devres_add(dev, ptr);
    return nvmem;
}
EXPORT_SYMBOL_GPL(devm_nvmem_device_get);

void devm_nvmem_device_put(device* dev, nvmem_device* nvmem)
{
    WARN_ON(devres_release(dev, devm_nvmem_device_release, devm_nvmem_device_match, nvmem));
}
EXPORT_SYMBOL_GPL(devm_nvmem_device_put);

// Returns the number of bytes on success, not 0, so callers must test for a negative value. The
// range must lie wholly within the store; nothing is shortened.
int nvmem_device_read(nvmem_device* nvmem, unsigned int offset, size_t bytes, void* buf)
{
    if (!nvmem)
        return -EINVAL;
    int rc = __nvmem_reg_read(nvmem, offset, buf, bytes);
    return rc ? rc : int(bytes);
}
EXPORT_SYMBOL_GPL(nvmem_device_read);

int nvmem_device_write(nvmem_device* nvmem, unsigned int offset, size_t bytes, void* buf)
{
    if (!nvmem)
        return -EINVAL;
    int rc = __nvmem_reg_write(nvmem, offset, buf, bytes);
    return rc ? rc : int(bytes);
}
EXPORT_SYMBOL_GPL(nvmem_device_write);

// Reads a cell described on the spot, without listing it. The description passes the same checks
// as a registered cell. buf must have room for the raw length, which rounding to the word size can
// make larger than the count returned.
ssize_t nvmem_device_cell_read(nvmem_device* nvmem, nvmem_cell_info* info, void* buf)
{
    if (!nvmem)
        return -EINVAL;
    nvmem_cell_entry cell = {};
    int rc = nvmem_cell_info_to_nvmem_cell_entry_nodup(nvmem, info, &cell);
    if (rc)
        return rc;
    size_t len;
    rc = __nvmem_cell_read(nvmem, &cell, buf, &len, nullptr, 0);
    return rc ? rc : ssize_t(len);
}
EXPORT_SYMBOL_GPL(nvmem_device_cell_read);

// Takes the length from the checked entry, so buf must hold cell.bytes; for a bit field that is
// the span in the store, such as 2 bytes for 4 bits at offset 6.
int nvmem_device_cell_write(nvmem_device* nvmem, nvmem_cell_info* info, void* buf)
{
    if (!nvmem)
        return -EINVAL;
    nvmem_cell_entry cell = {};
    int rc = nvmem_cell_info_to_nvmem_cell_entry_nodup(nvmem, info, &cell);
    if (rc)
        return rc;
    return __nvmem_cell_entry_write(&cell, buf, size_t(cell.bytes));
}
EXPORT_SYMBOL_GPL(nvmem_device_cell_write);

namespace {

int nvmem_init()
{
    int ret = bus_register(&nvmem_bus_type);
    if (ret)
        return ret;
    ret = nvmem_layout_bus_register();
    // Undoes the first registration, so a failed init leaves neither bus behind.
    if (ret)
        bus_unregister(&nvmem_bus_type);
    return ret;
}
// Runs at the subsystem level, ahead of ordinary device drivers, so that built-in providers find
// the bus already registered.
subsys_initcall(nvmem_init);

}  // namespace

}  // namespace orvek
