// Register maps: creation, message formats, locking, access rules, ranges,
// teardown and the small accessors.
#include <orvek/bitops.h>
#include <orvek/bug.h>
#include <orvek/byteorder.h>
#include <orvek/device.h>
#include <orvek/errno.h>
#include <orvek/irqflags.h>
#include <orvek/printk.h>
#include <orvek/property.h>
#include <orvek/slab.h>
#include <orvek/string.h>

#include "internal.h"

namespace orvek {

namespace {

// ---- message writers ----------------------------------------------------

void put_be16(u8* b, unsigned int v)
{
    // Writing byte by byte makes the result independent of the processor's byte order and of the
    // buffer's alignment: 0x1234 is stored as 12 34.
    b[0] = u8(v >> 8);
    b[1] = u8(v);
}
void put_le16(u8* b, unsigned int v)
{
    // Low byte first: 0x1234 is stored as 34 12.
    b[0] = u8(v);
    b[1] = u8(v >> 8);
}
void put_be24(u8* b, unsigned int v)
{
    // Three bytes go out and bits 24 to 31 are dropped: 0x123456 is stored as 12 34 56.
    b[0] = u8(v >> 16);
    b[1] = u8(v >> 8);
    b[2] = u8(v);
}
void put_le32(u8* b, unsigned int v)
{
    b[0] = u8(v);
    b[1] = u8(v >> 8);
    b[2] = u8(v >> 16);
    b[3] = u8(v >> 24);
}
unsigned int get_be16(const u8* b) { return unsigned(b[0]) << 8 | b[1]; }
unsigned int get_le16(const u8* b) { return unsigned(b[1]) << 8 | b[0]; }
unsigned int get_be24(const u8* b) { return unsigned(b[0]) << 16 | unsigned(b[1]) << 8 | b[2]; }
// The top byte is widened to unsigned before the shift, because 0x80 or more shifted left by 24
// does not fit in a signed int.
unsigned int get_be32(const u8* b) { return unsigned(b[0]) << 24 | unsigned(b[1]) << 16 | unsigned(b[2]) << 8 | b[3]; }
unsigned int get_le32(const u8* b) { return unsigned(b[3]) << 24 | unsigned(b[2]) << 16 | unsigned(b[1]) << 8 | b[0]; }

// Packs register and value into one byte: register 2 and value 0x15 give 0x80 | 0x15 = 0x95. The
// value is not masked, so it has to fit in 6 bits or it would spill into the register field.
void format_2_6_write(regmap* map, unsigned int reg, unsigned int val)
{
    static_cast<u8*>(map->work_buf)[0] = u8((reg << 6) | val);
}
// Register 0xa and value 0x123 give 0xa123, sent as a1 23. The value must fit in 12 bits.
void format_4_12_write(regmap* map, unsigned int reg, unsigned int val)
{
    put_be16(static_cast<u8*>(map->work_buf), (reg << 12) | val);
}
// Register 0x1a and value 0x155 give 0x3400 | 0x155 = 0x3555, sent as 35 55.
void format_7_9_write(regmap* map, unsigned int reg, unsigned int val)
{
    put_be16(static_cast<u8*>(map->work_buf), (reg << 9) | val);
}
// The top bit of the 17-bit value shares the first byte with the register: register 0x05 and value
// 0x1abcd are sent as 0b ab cd.
void format_7_17_write(regmap* map, unsigned int reg, unsigned int val)
{
    u8* out = static_cast<u8*>(map->work_buf);
    out[0] = u8((reg << 1) | (val >> 16));
    out[1] = u8(val >> 8);
    out[2] = u8(val);
}
// The register is split 8 and 2 over the first two bytes: register 0x155 and value 0x1234 are sent
// as 55 52 34. The cast drops the register bits that are already in the first byte.
void format_10_14_write(regmap* map, unsigned int reg, unsigned int val)
{
    u8* out = static_cast<u8*>(map->work_buf);
    out[0] = u8(reg >> 2);
    out[1] = u8((reg << 6) | (val >> 8));
    out[2] = u8(val);
}
// The second byte holds the low 4 register bits and the top 4 value bits: register 0xabc and value
// 0x12345 are sent as ab c1 23 45.
void format_12_20_write(regmap* map, unsigned int reg, unsigned int val)
{
    u8* out = static_cast<u8*>(map->work_buf);
    out[0] = u8(reg >> 4);
    out[1] = u8((reg << 4) | (val >> 16));
    out[2] = u8(val >> 8);
    out[3] = u8(val);
}

// The shift leaves room for padding bits below the number: 0x34 with a shift of 1 is stored as
// 0x68. Bits pushed beyond the width are lost.
void format_8(void* buf, unsigned int val, unsigned int shift) { static_cast<u8*>(buf)[0] = u8(val << shift); }
void format_16_be(void* buf, unsigned int val, unsigned int shift) { put_be16(static_cast<u8*>(buf), val << shift); }
void format_16_le(void* buf, unsigned int val, unsigned int shift) { put_le16(static_cast<u8*>(buf), val << shift); }
void format_16_native(void* buf, unsigned int val, unsigned int shift)
{
    // Copied with memcpy because the position inside a message need not be aligned for a 16-bit
    // store.
    u16 v = u16(val << shift);
    memcpy(buf, &v, sizeof v);
}
void format_24_be(void* buf, unsigned int val, unsigned int shift) { put_be24(static_cast<u8*>(buf), val << shift); }
void format_32_be(void* buf, unsigned int val, unsigned int shift) { put_unaligned_be32(val << shift, buf); }
void format_32_le(void* buf, unsigned int val, unsigned int shift) { put_le32(static_cast<u8*>(buf), val << shift); }
void format_32_native(void* buf, unsigned int val, unsigned int shift)
{
    u32 v = val << shift;
    memcpy(buf, &v, sizeof v);
}

// The parsers take no shift, so they reverse a writer that was called with a shift of 0.
unsigned int parse_8(const void* buf) { return static_cast<const u8*>(buf)[0]; }
unsigned int parse_16_be(const void* buf) { return get_be16(static_cast<const u8*>(buf)); }
unsigned int parse_16_le(const void* buf) { return get_le16(static_cast<const u8*>(buf)); }
unsigned int parse_16_native(const void* buf)
{
    // memcpy reads the value without asking for alignment of the buffer.
    u16 v;
    memcpy(&v, buf, sizeof v);
    return v;
}
unsigned int parse_24_be(const void* buf) { return get_be24(static_cast<const u8*>(buf)); }
unsigned int parse_32_be(const void* buf) { return get_be32(static_cast<const u8*>(buf)); }
unsigned int parse_32_le(const void* buf) { return get_le32(static_cast<const u8*>(buf)); }
unsigned int parse_32_native(const void* buf)
{
    u32 v;
    memcpy(&v, buf, sizeof v);
    return v;
}

// In-place conversions between bus order and processor order; each is its
// own inverse, so the same routine serves both directions.
void parse_inplace_noop(void*) {}
// Reads the bytes in bus order and stores them back in processor order. On a little-endian
// processor 12 34 becomes 34 12; on a big-endian one nothing changes.
void parse_16_be_inplace(void* buf) { format_16_native(buf, parse_16_be(buf), 0); }
void parse_16_le_inplace(void* buf) { format_16_native(buf, parse_16_le(buf), 0); }
void parse_32_be_inplace(void* buf) { format_32_native(buf, parse_32_be(buf), 0); }
void parse_32_le_inplace(void* buf) { format_32_native(buf, parse_32_le(buf), 0); }

// The value writers, readers and in-place conversions by width and order.
struct regmap_val_format {
    // The shift is applied to the left before the value is stored.
    void (*format)(void* buf, unsigned int val, unsigned int shift);
    unsigned int (*parse)(const void* buf);
    // Converts one value where it lies. Null for 24 bits, so a user of this pointer has to test it
    // first.
    void (*inplace)(void* buf);
};

// A single byte has no order, so one entry serves all three.
constexpr regmap_val_format val_format_8 = {format_8, parse_8, parse_inplace_noop};
// The position of each entry is the index computed in regmap_val_format_for: 0 for big, 1 for
// little, 2 for native. The 32-bit table follows the same order, so the tables and that line have
// to change together.
constexpr regmap_val_format val_format_16[] = {
    {format_16_be, parse_16_be, parse_16_be_inplace},
    {format_16_le, parse_16_le, parse_16_le_inplace},
    {format_16_native, parse_16_native, parse_inplace_noop},
};
constexpr regmap_val_format val_format_24_be = {format_24_be, parse_24_be, nullptr};
constexpr regmap_val_format val_format_32[] = {
    {format_32_be, parse_32_be, parse_32_be_inplace},
    {format_32_le, parse_32_le, parse_32_le_inplace},
    {format_32_native, parse_32_native, parse_inplace_noop},
};

// The formats of a value width in an order (big, little or native), or null
// for an unsupported combination.
const regmap_val_format* regmap_val_format_for(int val_bits, regmap_endian endian)
{
    // Everything except big and little, the default value included, selects the native entry.
    int order = endian == REGMAP_ENDIAN_BIG ? 0 : endian == REGMAP_ENDIAN_LITTLE ? 1 : 2;
    switch (val_bits) {
    case 8:
        return &val_format_8;
    case 16:
        return &val_format_16[order];
    case 24:
        // Three-byte values are supported in big-endian order alone; the other orders give null.
        return order == 0 ? &val_format_24_be : nullptr;
    case 32:
        return &val_format_32[order];
    default:
        return nullptr;
    }
}

// ---- locks ----------------------------------------------------------------

void regmap_lock_unlock_none(void*) {}

void regmap_lock_hwlock(void*) {}
void regmap_lock_hwlock_irq(void*) {}
void regmap_lock_hwlock_irqsave(void* arg) { static_cast<regmap*>(arg)->spinlock_flags = 0; }
void regmap_unlock_hwlock(void*) {}
void regmap_unlock_hwlock_irq(void*) {}
void regmap_unlock_hwlock_irqrestore(void*) {}

// Interrupts are off before the flags are stored, so a handler that uses the same map cannot
// overwrite spinlock_flags in between. The holder must not sleep until the unlock.
void regmap_lock_spinlock(void* arg)
{
    regmap* map = static_cast<regmap*>(arg);
    map->spinlock_flags = local_irq_save();
}
// Restores the saved state and does not simply enable interrupts, so a caller that already had
// them disabled keeps them disabled.
void regmap_unlock_spinlock(void* arg) { local_irq_restore(static_cast<regmap*>(arg)->spinlock_flags); }

void regmap_lock_mutex(void* arg) { mutex_lock(&static_cast<regmap*>(arg)->mutex); }
void regmap_unlock_mutex(void* arg) { mutex_unlock(&static_cast<regmap*>(arg)->mutex); }

// No hardware spinlocks exist on this system; a map asking for one records
// this marker and runs unserialised.
char regmap_no_hwlock;

}  // namespace

// ---- access rules ---------------------------------------------------------

bool regmap_reg_in_ranges(unsigned int reg, const regmap_range* ranges, unsigned int nranges)
{
    // Both bounds are inclusive: a range from 0x10 to 0x1f contains 0x10 and 0x1f. An empty list
    // contains nothing.
    for (unsigned int i = 0; i < nranges; i++)
        if (reg >= ranges[i].range_min && reg <= ranges[i].range_max)
            return true;
    return false;
}

// Forbidden ranges win over permitted ones, and a table without permitted ranges allows the rest.
// With 0x10 to 0x1f forbidden and 0x00 to 0x3f permitted, 0x12 is refused, 0x20 allowed and 0x40
// refused.
bool regmap_check_range_table(regmap*, unsigned int reg, const regmap_access_table* table)
{
    if (regmap_reg_in_ranges(reg, table->no_ranges, table->n_no_ranges))
        return false;
    if (!table->n_yes_ranges)
        return true;
    return regmap_reg_in_ranges(reg, table->yes_ranges, table->n_yes_ranges);
}

namespace {

// One access rule: the driver's callback when given, else its table, else
// the fallback answer.
bool regmap_apply_rule(regmap* map, bool (*cb)(device*, unsigned int), const regmap_access_table* table,
                       unsigned int reg, bool otherwise)
{
    // A callback hides the table completely: when both are given, the table is not consulted.
    if (cb)
        return cb(map->dev, reg);
    if (table)
        return regmap_check_range_table(map, reg, table);
    return otherwise;
}

}  // namespace

// The limit comes before the rules, so a callback is not asked about registers beyond it. A
// max_register of 0 means no limit, and without a rule the register counts as writeable.
bool regmap_writeable(regmap* map, unsigned int reg)
{
    if (map->max_register && reg > map->max_register)
        return false;
    return regmap_apply_rule(map, map->writeable_reg, map->wr_table, reg, true);
}

// Tells whether the cache can supply the register at this moment, by trying to read it there. It
// takes the map's lock, so the caller must not hold it.
bool regmap_cached(regmap* map, unsigned int reg)
{
    if (map->cache_type == REGCACHE_NONE || !map->cache_ops)
        return false;
    if (map->max_register && reg > map->max_register)
        return false;
    unsigned int val;
    map->lock(map->lock_arg);
    // The value is thrown away; what counts is whether the cache read succeeds.
    int ret = regcache_read(map, reg, &val);
    map->unlock(map->lock_arg);
    return ret == 0;
}

// Refused without a read function, beyond the limit, and for the packed formats, which provide a
// writer but no parser.
bool regmap_readable(regmap* map, unsigned int reg)
{
    if (!map->reg_read)
        return false;
    if (map->max_register && reg > map->max_register)
        return false;
    if (map->format.format_write)
        return false;
    return regmap_apply_rule(map, map->readable_reg, map->rd_table, reg, true);
}

// Packed maps cannot be read and skip the readability test, otherwise none of their registers
// could be volatile. Without a rule a register is volatile exactly when the map has no cache.
bool regmap_volatile(regmap* map, unsigned int reg)
{
    if (!map->format.format_write && !regmap_readable(map, reg))
        return false;
    return regmap_apply_rule(map, map->volatile_reg, map->volatile_table, reg, !map->cache_ops);
}

// Needs an explicit rule: a register that cannot be read, or for which nothing is configured, is
// not precious.
bool regmap_precious(regmap* map, unsigned int reg)
{
    if (!regmap_readable(map, reg))
        return false;
    return regmap_apply_rule(map, map->precious_reg, map->precious_table, reg, false);
}

// Asks the rule for this kind of access alone; neither max_register nor regmap_writeable is taken
// into account. Without a rule the answer is yes.
bool regmap_writeable_noinc(regmap* map, unsigned int reg)
{
    return regmap_apply_rule(map, map->writeable_noinc_reg, map->wr_noinc_table, reg, true);
}

bool regmap_readable_noinc(regmap* map, unsigned int reg)
{
    return regmap_apply_rule(map, map->readable_noinc_reg, map->rd_noinc_table, reg, true);
}

// ---- ranges ----------------------------------------------------------------

namespace {

// Inserts a range into a tree ordered by address whose ranges do not overlap. With 0x100 to 0x1ff
// present, 0x1ff to 0x2ff is refused, because the two share 0x1ff and neither comparison holds. On
// false the node is not linked and still belongs to the caller.
bool regmap_range_add(regmap* map, regmap_range_node* data)
{
    rb_node** link = &map->range_tree.rb_node;
    rb_node* parent = nullptr;
    while (*link) {
        regmap_range_node* node = rb_entry(*link, regmap_range_node, node);
        parent = *link;
        if (data->range_max < node->range_min)
            link = &(*link)->left;
        else if (data->range_min > node->range_max)
            link = &(*link)->right;
        else
            return false;
    }
    // The node first becomes a leaf at the free link found by the descent; the second call then
    // restores the balance of the tree.
    rb_link_node(&data->node, parent, link);
    rb_insert_color(&data->node, &map->range_tree);
    return true;
}

void regmap_range_exit(regmap* map)
{
    rb_node* next = rb_first(&map->range_tree);
    while (next) {
        regmap_range_node* node = rb_entry(next, regmap_range_node, node);
        // The successor is fetched first, since the node is erased and freed right afterwards.
        next = rb_next(&node->node);
        rb_erase(&node->node, &map->range_tree);
        kfree(node);
    }
    kfree(map->selector_work_buf);
    map->selector_work_buf = nullptr;
}

}  // namespace

// As the ranges do not overlap, at most one can contain the register, so a single descent settles
// the search. Null means that the register lies in none of them.
regmap_range_node* regmap_range_lookup(regmap* map, unsigned int reg)
{
    rb_node* n = map->range_tree.rb_node;
    while (n) {
        regmap_range_node* node = rb_entry(n, regmap_range_node, node);
        if (reg < node->range_min)
            n = n->left;
        else if (reg > node->range_max)
            n = n->right;
        else
            return node;
    }
    return nullptr;
}

// ---- managed records --------------------------------------------------------

namespace {

// Besides being the release callback, this function is the key by which devres_find and
// devres_release recognise the records of attached maps.
void dev_get_regmap_release(device*, void*)
{
    // The record only holds the map; the map itself is freed by its owner.
}

// Without a name the first record of the device matches. With a name the strings have to be equal,
// and a map that has no name does not match.
int dev_get_regmap_match(device*, void* res, void* data)
{
    regmap* r = *static_cast<regmap**>(res);
    if (!r)
        return false;
    if (data)
        return r->name && !strcmp(r->name, static_cast<const char*>(data));
    return true;
}

int dev_get_regmap_match_map(device*, void* res, void* data) { return *static_cast<regmap**>(res) == data; }

}  // namespace

// Binds a map to a device so that dev_get_regmap can find it. On -ENOMEM no record has been added,
// but map->dev already points at the device.
int regmap_attach_dev(device* dev, regmap* map, const regmap_config* config)
{
    map->dev = dev;
    if (config && config->name) {
        // The copy is made before the old name is freed, so a failed allocation leaves the map
        // with a valid name, and config->name may even be the current one.
        const char* name = kstrdup_const(config->name, GFP_KERNEL);
        if (!name)
            return -ENOMEM;
        kfree_const(map->name);
        map->name = name;
    }
    // The debugfs entries are rebuilt because the device and the name may just have changed.
    regmap_debugfs_exit(map);
    regmap_debugfs_init(map);

    regmap** m = static_cast<regmap**>(devres_alloc(dev_get_regmap_release, sizeof(*m), GFP_KERNEL));
    if (!m) {
        regmap_debugfs_exit(map);
        return -ENOMEM;
    }
    *m = map;
    devres_add(dev, m);
    return 0;
}

// Gives out the pointer without taking a reference. It is valid until the owner calls regmap_exit,
// which also removes the record found here.
regmap* dev_get_regmap(device* dev, const char* name)
{
    regmap** r = static_cast<regmap**>(
        devres_find(dev, dev_get_regmap_release, dev_get_regmap_match, const_cast<char*>(name)));
    return r ? *r : nullptr;
}

// The first source that gives an answer wins: the configuration, the firmware properties of the
// device, the default of the bus, and finally big-endian. An explicit setting in the configuration
// therefore overrides the firmware.
regmap_endian regmap_get_val_endian(device* dev, const regmap_bus* bus, const regmap_config* config)
{
    if (config->val_format_endian != REGMAP_ENDIAN_DEFAULT)
        return config->val_format_endian;
    if (dev && dev->fwnode) {
        if (fwnode_property_present(dev->fwnode, "big-endian"))
            return REGMAP_ENDIAN_BIG;
        if (fwnode_property_present(dev->fwnode, "little-endian"))
            return REGMAP_ENDIAN_LITTLE;
        if (fwnode_property_present(dev->fwnode, "native-endian"))
            return REGMAP_ENDIAN_NATIVE;
    }
    if (bus && bus->val_format_endian_default != REGMAP_ENDIAN_DEFAULT)
        return bus->val_format_endian_default;
    return REGMAP_ENDIAN_BIG;
}

namespace {

// Firmware properties are not consulted here: they describe the order of the values, while the
// register order comes from the configuration, the bus or the big-endian fallback.
regmap_endian regmap_get_reg_endian(const regmap_bus* bus, const regmap_config* config)
{
    if (config->reg_format_endian != REGMAP_ENDIAN_DEFAULT)
        return config->reg_format_endian;
    if (bus && bus->reg_format_endian_default != REGMAP_ENDIAN_DEFAULT)
        return bus->reg_format_endian_default;
    return REGMAP_ENDIAN_BIG;
}

// Chooses the writers for the register and value widths: 0 or -EINVAL.
int regmap_set_format(regmap* map, const regmap_config* config, regmap_endian reg_endian,
                      regmap_endian val_endian)
{
    regmap_format& f = map->format;
    // The packed writers emit a fixed layout with the high byte first, so no other order can be
    // honoured.
    bool packed_ok = reg_endian == REGMAP_ENDIAN_BIG && val_endian == REGMAP_ENDIAN_BIG;
    void (*packed)(regmap*, unsigned int, unsigned int) = nullptr;

    // Padding of less than a byte widens the register field: 7 register bits and 1 padding bit
    // give 8 and select the byte writer, while 7 bits without padding lead to the packed formats.
    switch (config->reg_bits + map->reg_pad_shift) {
    case 2:
        if (config->val_bits == 6)
            packed = format_2_6_write;
        break;
    case 4:
        if (config->val_bits == 12)
            packed = format_4_12_write;
        break;
    case 7:
        if (config->val_bits == 9)
            packed = format_7_9_write;
        else if (config->val_bits == 17)
            packed = format_7_17_write;
        break;
    case 10:
        if (config->val_bits == 14)
            packed = format_10_14_write;
        break;
    case 12:
        if (config->val_bits == 20)
            packed = format_12_20_write;
        break;
    case 8:
        f.format_reg = format_8;
        break;
    case 16:
        if (reg_endian == REGMAP_ENDIAN_BIG)
            f.format_reg = format_16_be;
        else if (reg_endian == REGMAP_ENDIAN_LITTLE)
            f.format_reg = format_16_le;
        else
            f.format_reg = format_16_native;
        break;
    // Only big-endian has a 24-bit register writer. Other orders leave format_reg null and are
    // refused at the end.
    case 24:
        if (reg_endian == REGMAP_ENDIAN_BIG)
            f.format_reg = format_24_be;
        break;
    case 32:
        if (reg_endian == REGMAP_ENDIAN_BIG)
            f.format_reg = format_32_be;
        else if (reg_endian == REGMAP_ENDIAN_LITTLE)
            f.format_reg = format_32_le;
        else
            f.format_reg = format_32_native;
        break;
    default:
        break;
    }
    // A packed word carries its own register address, so each register needs a message of its own
    // and use_single_write is forced.
    if (packed) {
        if (!packed_ok)
            return -EINVAL;
        f.format_write = packed;
        map->use_single_write = true;
    }

    // None of the packed value widths, 6, 9, 12, 14, 17 and 20, has an entry here. Packed maps
    // therefore end up without a parser, and regmap_parse_val refuses them.
    if (const regmap_val_format* vf = regmap_val_format_for(config->val_bits, val_endian)) {
        f.format_val = vf->format;
        f.parse_val = vf->parse;
        f.parse_inplace = vf->inplace;
    }

    // A packed writer covers register and value together; otherwise both separate writers are
    // required. An unsupported width shows up here as a missing writer.
    if (f.format_write)
        return 0;
    if (!f.format_reg || !f.format_val)
        return -EINVAL;
    return 0;
}

// Validates and registers the configured ranges: 0, -EINVAL or -ENOMEM.
int regmap_add_ranges(regmap* map, const regmap_config* config)
{
    // Each range is checked and inserted in turn. After an error the earlier ones stay in the
    // tree, and __regmap_init frees them through regmap_range_exit.
    for (unsigned int i = 0; i < config->num_ranges; i++) {
        const regmap_range_cfg* r = &config->ranges[i];
        if (r->range_max < r->range_min) {
            dev_err(map->dev, "Invalid range %d: %u < %u\n", i, r->range_max, r->range_min);
            return -EINVAL;
        }
        // Ranges need a configured max_register: if it is 0, each range that ends above register 0
        // fails here.
        if (r->range_max > map->max_register) {
            dev_err(map->dev, "Invalid range %d: %u > %u\n", i, r->range_max, map->max_register);
            return -EINVAL;
        }
        if (r->selector_reg > map->max_register) {
            dev_err(map->dev, "Invalid range %d: selector out of map\n", i);
            return -EINVAL;
        }
        if (r->window_len == 0) {
            dev_err(map->dev, "Invalid range %d: window_len 0\n", i);
            return -EINVAL;
        }
        // A range must not contain the selector or the window of another range. Its own are
        // exempt, so a window may lie inside the range it serves.
        for (unsigned int j = 0; j < config->num_ranges; j++) {
            if (j == i)
                continue;
            unsigned int sel = config->ranges[j].selector_reg;
            unsigned int win_min = config->ranges[j].window_start;
            // The last register of the window, inclusive: a start of 0x80 and a length of 0x20
            // give 0x9f. The length was checked above for range i only, but each range gets its
            // turn as i.
            unsigned int win_max = win_min + config->ranges[j].window_len - 1;
            if (r->range_min <= sel && sel <= r->range_max) {
                dev_err(map->dev, "Range %d: selector for %d in window\n", i, j);
                return -EINVAL;
            }
            if (!(win_max < r->range_min || win_min > r->range_max)) {
                dev_err(map->dev, "Range %d: window for %d in window\n", i, j);
                return -EINVAL;
            }
        }

        regmap_range_node* node = static_cast<regmap_range_node*>(kzalloc(sizeof(*node), GFP_KERNEL));
        if (!node)
            return -ENOMEM;
        node->map = map;
        node->name = r->name;
        node->range_min = r->range_min;
        node->range_max = r->range_max;
        node->selector_reg = r->selector_reg;
        node->selector_mask = r->selector_mask;
        node->selector_shift = r->selector_shift;
        node->window_start = r->window_start;
        node->window_len = r->window_len;
        // From here on the tree owns the node; a node that was refused is still ours and is freed
        // below.
        if (!regmap_range_add(map, node)) {
            dev_err(map->dev, "Failed to add range %d\n", i);
            kfree(node);
            return -EINVAL;
        }
        // One buffer of message size serves all ranges. It is made together with the first one, so
        // a map without ranges has none.
        if (!map->selector_work_buf) {
            map->selector_work_buf = kzalloc(map->format.buf_size, GFP_KERNEL);
            if (!map->selector_work_buf)
                return -ENOMEM;
        }
    }
    return 0;
}

}  // namespace

// Builds a map step by step: name, lock, sizes, access functions, formats, ranges, cache and
// finally the device. It returns the map or an error pointer, so callers test with IS_ERR and not
// for null. After a failure bus_context still belongs to the caller.
regmap* __regmap_init(device* dev, const regmap_bus* bus, void* bus_context, const regmap_config* config,
                      void*, const char*)
{
    int ret;
    regmap* map;
    regmap_endian reg_endian = REGMAP_ENDIAN_BIG;
    regmap_endian val_endian = REGMAP_ENDIAN_BIG;

    if (!config) {
        ret = -EINVAL;
        goto err;
    }
    map = static_cast<regmap*>(kzalloc(sizeof(*map), GFP_KERNEL));
    if (!map) {
        ret = -ENOMEM;
        goto err;
    }
    INIT_LIST_HEAD(&map->debugfs_off_cache);
    INIT_LIST_HEAD(&map->debugfs_early);
    if (config->name) {
        map->name = kstrdup_const(config->name, GFP_KERNEL);
        if (!map->name) {
            ret = -ENOMEM;
            goto err_map;
        }
    }

    // The first match decides: locking disabled, the caller's own pair, hardware lock, disabled
    // interrupts, mutex. The caller's pair counts only if both functions are given.
    if (config->disable_locking) {
        map->lock = map->unlock = regmap_lock_unlock_none;
        map->can_sleep = config->can_sleep;
        // Without a lock nothing would serialise debugfs reads with the accesses of the driver.
        map->debugfs_disable = true;
    } else if (config->lock && config->unlock) {
        map->lock = config->lock;
        map->unlock = config->unlock;
        map->lock_arg = config->lock_arg;
        map->can_sleep = config->can_sleep;
    } else if (config->use_hwlock) {
        // The marker only makes the pointer non-null; no lock stands behind it.
        map->hwlock = &regmap_no_hwlock;
        switch (config->hwlock_mode) {
        case HWLOCK_IRQSTATE:
            map->lock = regmap_lock_hwlock_irqsave;
            map->unlock = regmap_unlock_hwlock_irqrestore;
            break;
        case HWLOCK_IRQ:
            map->lock = regmap_lock_hwlock_irq;
            map->unlock = regmap_unlock_hwlock_irq;
            break;
        default:
            map->lock = regmap_lock_hwlock;
            map->unlock = regmap_unlock_hwlock;
            break;
        }
        map->lock_arg = map;
    } else if ((bus && bus->fast_io) || config->fast_io) {
        // Both spin-lock kinds come down to disabling interrupts on this
        // single-processor system.
        map->lock = regmap_lock_spinlock;
        map->unlock = regmap_unlock_spinlock;
        map->lock_arg = map;
    } else {
        // The default lock may sleep, so can_sleep is set here, and such a map must not be used
        // from interrupt context.
        __mutex_init(&map->mutex, regmap_mutex_class, nullptr);
        map->lock = regmap_lock_mutex;
        map->unlock = regmap_unlock_mutex;
        map->can_sleep = true;
        map->lock_arg = map;
    }

    // A fast_io map can need memory while its lock keeps interrupts off, so these allocations must
    // not sleep.
    map->alloc_flags = ((bus && bus->fast_io) || config->fast_io) ? GFP_ATOMIC : GFP_KERNEL;

    map->reg_base = config->reg_base;
    map->format.reg_bytes = size_t(DIV_ROUND_UP(config->reg_bits, 8));
    map->format.pad_bytes = size_t(config->pad_bits / 8);
    map->format.reg_downshift = s8(config->reg_downshift);
    map->format.val_bytes = size_t(DIV_ROUND_UP(config->val_bits, 8));
    // The bits are summed before rounding because packed formats share bytes: 7 register bits and
    // 9 value bits need 2 bytes, although reg_bytes is 1 and val_bytes is 2.
    map->format.buf_size = size_t(DIV_ROUND_UP(config->reg_bits + config->val_bits + config->pad_bits, 8));
    // Whole padding bytes are counted in pad_bytes and the rest becomes a shift: 9 padding bits
    // give one byte and a shift of 1.
    map->reg_pad_shift = config->pad_bits % 8;
    map->reg_stride = config->reg_stride ? config->reg_stride : 1;
    // Lets a division by the stride be done as a shift: a stride of 4 gives 2. A stride such as 6
    // gives -1, meaning that no shift can replace the division.
    map->reg_stride_order = is_power_of_2(unsigned(map->reg_stride)) ? ilog2(unsigned(map->reg_stride)) : -1;

    // Without a bulk read function in the configuration or the bus, registers have to be read one
    // at a time; the next line applies the same rule to writes.
    map->use_single_read = config->use_single_read || !(config->read || (bus && bus->read));
    map->use_single_write = config->use_single_write || !(config->write || (bus && bus->write));
    map->can_multi_write = config->can_multi_write && (config->write || (bus && bus->write));
    // A bus brings its own limits. Without a bus the configured limits are taken as a pair, so
    // giving just one of them has no effect.
    if (bus) {
        map->max_raw_read = bus->max_raw_read;
        map->max_raw_write = bus->max_raw_write;
    } else if (config->max_raw_read && config->max_raw_write) {
        map->max_raw_read = config->max_raw_read;
        map->max_raw_write = config->max_raw_write;
    }

    map->dev = dev;
    map->bus = bus;
    map->bus_context = bus_context;
    map->max_register = config->max_register;
    map->wr_table = config->wr_table;
    map->rd_table = config->rd_table;
    map->volatile_table = config->volatile_table;
    map->precious_table = config->precious_table;
    map->wr_noinc_table = config->wr_noinc_table;
    map->rd_noinc_table = config->rd_noinc_table;
    map->writeable_reg = config->writeable_reg;
    map->readable_reg = config->readable_reg;
    map->volatile_reg = config->volatile_reg;
    map->precious_reg = config->precious_reg;
    map->writeable_noinc_reg = config->writeable_noinc_reg;
    map->readable_noinc_reg = config->readable_noinc_reg;
    map->cache_type = config->cache_type;
    INIT_LIST_HEAD(&map->async_list);
    INIT_LIST_HEAD(&map->async_free);
    init_waitqueue_head(&map->async_waitq);

    // Setting any of the three masks makes the configuration authoritative, even if its read mask
    // is 0. zero_flag_mask exists for that case: it keeps the read mask of the bus from being
    // used.
    if (config->read_flag_mask || config->write_flag_mask || config->zero_flag_mask) {
        map->read_flag_mask = config->read_flag_mask;
        map->write_flag_mask = config->write_flag_mask;
    } else if (bus) {
        map->read_flag_mask = bus->read_flag_mask;
    }

    // Chooses the access path: bulk callbacks of the configuration, plain register callbacks
    // without a bus, a bus that lacks a bulk read or write, or a full bus. The two in the middle
    // exchange whole register values, so they need neither a message format nor work_buf.
    if (config->read && config->write) {
        map->reg_read = regmap_bus_read;
        map->reg_update_bits = config->reg_update_bits;
        map->read = config->read;
        map->write = config->write;
        // The callbacks get their buffers in processor order. This also rules out the packed
        // formats, which regmap_set_format accepts only in big-endian order.
        reg_endian = val_endian = REGMAP_ENDIAN_NATIVE;
    } else if (!bus) {
        map->reg_read = config->reg_read;
        map->reg_write = config->reg_write;
        map->reg_update_bits = config->reg_update_bits;
        map->defer_caching = false;
        goto skip_format_initialization;
    } else if (!bus->read || !bus->write) {
        map->reg_read = regmap_bus_reg_read;
        map->reg_write = regmap_bus_reg_write;
        map->reg_update_bits = bus->reg_update_bits;
        map->defer_caching = false;
        goto skip_format_initialization;
    } else {
        map->reg_read = regmap_bus_read;
        map->reg_update_bits = bus->reg_update_bits;
        map->read = bus->read;
        map->write = bus->write;
        reg_endian = regmap_get_reg_endian(bus, config);
        val_endian = regmap_get_val_endian(dev, bus, config);
    }

    ret = regmap_set_format(map, config, reg_endian, val_endian);
    if (ret)
        goto err_hwlock;
    // Holds one complete message: register, padding and value.
    map->work_buf = kzalloc(map->format.buf_size, GFP_KERNEL);
    if (!map->work_buf) {
        ret = -ENOMEM;
        goto err_hwlock;
    }
    // A packed map writes the whole word through its formatter; the others place register and
    // value separately and use the raw writer.
    if (map->format.format_write) {
        map->defer_caching = false;
        map->reg_write = regmap_bus_formatted_write;
    } else if (map->format.format_val) {
        map->defer_caching = true;
        map->reg_write = regmap_bus_raw_write;
    }

skip_format_initialization:
    // Both routes meet here. Without a message format work_buf is still null, which the kfree in
    // the error path accepts.
    map->range_tree = rb_root{nullptr};
    ret = regmap_add_ranges(map, config);
    if (ret)
        goto err_range;

    // The cache is set up before the device is attached, so dev_get_regmap cannot hand out a map
    // that is still incomplete.
    ret = regcache_init(map, config);
    if (ret)
        goto err_range;

    if (dev) {
        ret = regmap_attach_dev(dev, map, config);
        if (ret)
            goto err_regcache;
    } else {
        regmap_debugfs_init(map);
    }
    return map;

// Each label undoes the steps that were finished before the jump and falls through to the earlier
// ones, so new steps need their label in the same order.
err_regcache:
    regcache_exit(map);
err_range:
    regmap_range_exit(map);
    kfree(map->work_buf);
err_hwlock:
err_map:
    kfree_const(map->name);
    kfree(map);
err:
    // A bus marked free_on_exit is freed even when creation fails, so the caller must not free it
    // again after an error.
    if (bus && bus->free_on_exit)
        kfree(bus);
    return ERR_PTR<regmap>(ret);
}

namespace {

void devm_regmap_release(device*, void* res) { regmap_exit(*static_cast<regmap**>(res)); }

}  // namespace

// The record is allocated first, so after a successful creation nothing can fail and the map is
// certain to be released with the device. A failed creation drops the empty record and returns the
// error pointer.
regmap* __devm_regmap_init(device* dev, const regmap_bus* bus, void* bus_context, const regmap_config* config,
                           void* lock_key, const char* lock_name)
{
    regmap** ptr = static_cast<regmap**>(devres_alloc(devm_regmap_release, sizeof(*ptr), GFP_KERNEL));
    if (!ptr)
        return ERR_PTR<regmap>(-ENOMEM);
    regmap* map = __regmap_init(dev, bus, bus_context, config, lock_key, lock_name);
    if (!IS_ERR(map)) {
        *ptr = map;
        devres_add(dev, ptr);
    } else {
        devres_free(ptr);
    }
    return map;
}

// Replaces the cache and the access callbacks of a live map. The access tables are not taken from
// the new configuration, so the old ones stay in force where no callback is given. It takes no
// lock itself, so the caller has to keep other users away.
int regmap_reinit_cache(regmap* map, const regmap_config* config)
{
    // The old cache is dropped before max_register and the callbacks change, so it is taken down
    // under the settings it was built with.
    regcache_exit(map);
    regmap_debugfs_exit(map);

    map->max_register = config->max_register;
    map->writeable_reg = config->writeable_reg;
    map->readable_reg = config->readable_reg;
    map->volatile_reg = config->volatile_reg;
    map->precious_reg = config->precious_reg;
    map->writeable_noinc_reg = config->writeable_noinc_reg;
    map->readable_noinc_reg = config->readable_noinc_reg;
    map->cache_type = config->cache_type;

    if (config->name) {
        // On failure the function returns with the old name intact, but the old cache and the
        // debugfs entries are already gone.
        const char* name = kstrdup_const(config->name, GFP_KERNEL);
        if (!name)
            return -ENOMEM;
        kfree_const(map->name);
        map->name = name;
    }
    regmap_debugfs_init(map);

    // The new cache starts in normal operation, whatever bypass or cache-only mode was set before.
    map->cache_bypass = false;
    map->cache_only = false;
    return regcache_init(map, config);
}

// Frees a map and what it owns. There is no reference count, so nobody may be using the map any
// more.
void regmap_exit(regmap* map)
{
    // The record goes first, so dev_get_regmap cannot find the map while it is being taken apart.
    // Matching by pointer leaves other maps of the same device alone.
    if (map->dev)
        devres_release(map->dev, dev_get_regmap_release, dev_get_regmap_match_map, map);
    regcache_exit(map);
    regmap_debugfs_exit(map);
    regmap_range_exit(map);
    // The bus context is released while the bus structure still exists, because the function
    // pointer lives in it.
    if (map->bus && map->bus->free_context)
        map->bus->free_context(map->bus_context);
    kfree(map->work_buf);
    // Finished asynchronous writes are kept on this list, each with a message buffer of its own
    // that has to be freed along with it.
    while (!list_empty(&map->async_free)) {
        regmap_async* async = list_first_entry(&map->async_free, regmap_async, list);
        list_del(&async->list);
        kfree(async->work_buf);
        kfree(async);
    }
    kfree_const(map->name);
    kfree(map->patch);
    // The bus may belong to the map; it is freed after its last use above and before the map that
    // points to it.
    if (map->bus && map->bus->free_on_exit)
        kfree(map->bus);
    kfree(map);
}

// ---- small accessors ------------------------------------------------------

device* regmap_get_device(regmap* map) { return map->dev; }

// Raw writes need a bulk write function and separate writers for register and value, so maps with
// a packed format do not qualify.
bool regmap_can_raw_write(regmap* map) { return map->write && map->format.format_val && map->format.format_reg; }

size_t regmap_get_raw_read_max(regmap* map) { return map->max_raw_read; }
size_t regmap_get_raw_write_max(regmap* map) { return map->max_raw_write; }

// The packed formats have no value of whole bytes inside the message, so no size can be given and
// the result is -EINVAL.
int regmap_get_val_bytes(regmap* map)
{
    if (map->format.format_write)
        return -EINVAL;
    return int(map->format.val_bytes);
}

// 0 stands for no configured limit and is reported as -EINVAL.
int regmap_get_max_register(regmap* map) { return map->max_register ? int(map->max_register) : -EINVAL; }

int regmap_get_reg_stride(regmap* map) { return map->reg_stride; }

bool regmap_might_sleep(regmap* map) { return map->can_sleep; }

// Converts one value from bus order. Without a parser, as on packed maps and on maps that skip the
// message format, it returns -EINVAL and leaves *val untouched.
int regmap_parse_val(regmap* map, const void* buf, unsigned int* val)
{
    if (!map->format.parse_val)
        return -EINVAL;
    *val = map->format.parse_val(buf);
    return 0;
}

// ---- fields ---------------------------------------------------------------

namespace {

void regmap_field_init(regmap_field* rm_field, regmap* map, reg_field field)
{
    rm_field->map = map;
    rm_field->reg = field.reg;
    rm_field->shift = field.lsb;
    // msb and lsb are both inclusive: msb 6 and lsb 4 give the mask 0x70 with a shift of 4.
    rm_field->mask = unsigned(GENMASK(field.msb, field.lsb));
    // An empty mask would make the field select no bits, so it is reported, though the field is
    // still set up.
    WARN_ONCE(rm_field->mask == 0, "invalid empty mask defined\n");
    rm_field->id_size = field.id_size;
    rm_field->id_offset = field.id_offset;
}

}  // namespace

// Returns an error pointer and not null on failure. The field keeps a plain pointer to the map, so
// the map has to outlive it; regmap_field_free releases it.
regmap_field* regmap_field_alloc(regmap* map, reg_field field)
{
    regmap_field* f = static_cast<regmap_field*>(kzalloc(sizeof(*f), GFP_KERNEL));
    if (!f)
        return ERR_PTR<regmap_field>(-ENOMEM);
    regmap_field_init(f, map, field);
    return f;
}

// The memory belongs to dev and goes away with it; to give it back earlier, use
// devm_regmap_field_free.
regmap_field* devm_regmap_field_alloc(device* dev, regmap* map, reg_field field)
{
    regmap_field* f = static_cast<regmap_field*>(devm_kzalloc(dev, sizeof(*f), GFP_KERNEL));
    if (!f)
        return ERR_PTR<regmap_field>(-ENOMEM);
    regmap_field_init(f, map, field);
    return f;
}

// All fields live in one allocation, and fields[i] points at element i. Only fields[0] is the
// start of that memory, so it is the one pointer that may be passed to regmap_field_bulk_free. On
// -ENOMEM the fields array is not written.
int regmap_field_bulk_alloc(regmap* map, regmap_field** fields, const reg_field* reg_fields, int num_fields)
{
    regmap_field* f = static_cast<regmap_field*>(kcalloc(size_t(num_fields), sizeof(*f), GFP_KERNEL));
    if (!f)
        return -ENOMEM;
    for (int i = 0; i < num_fields; i++) {
        regmap_field_init(&f[i], map, reg_fields[i]);
        fields[i] = &f[i];
    }
    return 0;
}

// The same single block as in the unmanaged variant, but owned by dev. An early release goes
// through devm_regmap_field_bulk_free with fields[0].
int devm_regmap_field_bulk_alloc(device* dev, regmap* map, regmap_field** fields, const reg_field* reg_fields,
                                 int num_fields)
{
    regmap_field* f =
        static_cast<regmap_field*>(devm_kzalloc(dev, size_t(num_fields) * sizeof(*f), GFP_KERNEL));
    if (!f)
        return -ENOMEM;
    for (int i = 0; i < num_fields; i++) {
        regmap_field_init(&f[i], map, reg_fields[i]);
        fields[i] = &f[i];
    }
    return 0;
}

void regmap_field_free(regmap_field* field) { kfree(field); }
// Takes the first pointer filled in by regmap_field_bulk_alloc and frees all the fields of that
// call together.
void regmap_field_bulk_free(regmap_field* field) { kfree(field); }
void devm_regmap_field_free(device* dev, regmap_field* field) { devm_kfree(dev, field); }
// As with the unmanaged variant, the pointer has to be the first one of the bulk allocation, made
// for the same device.
void devm_regmap_field_bulk_free(device* dev, regmap_field* field) { devm_kfree(dev, field); }

}  // namespace orvek
