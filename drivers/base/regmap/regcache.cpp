// The register cache core: initialisation from defaults or from the
// hardware, reads and writes, the cache-only and bypass modes, sync back to
// the device and dropping of cached values.
#include <orvek/bsearch.h>
#include <orvek/bug.h>
#include <orvek/device.h>
#include <orvek/errno.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/string.h>

#include "internal.h"

namespace orvek {

namespace {

// Keeps cached register values for a map by picking one of these back ends and routing reads,
// writes, syncs and drops to it through map->cache_ops. regcache_init checks the configuration,
// gathers default values and starts the back end; a null cache_ops afterwards means there is no
// usable cache. A sync runs under the map lock and raises cache_bypass around its device writes,
// so the entry points save that flag and put it back. cache_dirty tells a sync whether it has
// work, and no_sync_defaults whether values equal to their defaults may be skipped.
const regcache_ops* const cache_types[] = {
    &regcache_rbtree_ops,
    &regcache_maple_ops,
    &regcache_flat_ops,
};

// Builds the defaults from the raw block or by reading the hardware.
int regcache_hw_init(regmap* map)
{
    // Two passes share one filter: the first sizes the array and the second fills it, so a filter
    // that differed could push j past count. Registers are visited in rising order, which gives
    // the sorted array that regcache_lookup_reg searches.
    unsigned int count = 0;
    for (unsigned int i = 0; i < map->num_reg_defaults_raw; i++) {
        unsigned int reg = i * unsigned(map->reg_stride);
        if (regmap_readable(map, reg) && !regmap_volatile(map, reg))
            count++;
    }
    // Success with bypass on and reg_defaults still null is the combination by which regcache_init
    // recognises that the back end can be left out.
    if (!count) {
        map->cache_bypass = true;
        return 0;
    }
    map->num_reg_defaults = count;
    map->reg_defaults = static_cast<reg_default*>(kmalloc_array(count, sizeof(reg_default), GFP_KERNEL));
    if (!map->reg_defaults)
        return -ENOMEM;

    // Without a supplied block, one bulk read from register 0 is tried. Its failure is not fatal:
    // reg_defaults_raw stays null and the loop below reads the registers one by one.
    if (!map->reg_defaults_raw) {
        bool cache_bypass = map->cache_bypass;
        dev_warn(map->dev, "No cache defaults, reading back from HW\n");
        map->cache_bypass = true;
        void* tmp_buf = kzalloc(map->cache_size_raw, GFP_KERNEL);
        if (!tmp_buf) {
            kfree(map->reg_defaults);
            map->reg_defaults = nullptr;
            return -ENOMEM;
        }
        int ret = regmap_raw_read(map, 0, tmp_buf, map->cache_size_raw);
        map->cache_bypass = cache_bypass;
        if (ret == 0) {
            map->reg_defaults_raw = tmp_buf;
            // The map owns this block, and cache_free tells regcache_free_defaults to release it;
            // a block from the configuration is left alone.
            map->cache_free = true;
        } else {
            kfree(tmp_buf);
        }
    }

    unsigned int j = 0;
    for (unsigned int i = 0; i < map->num_reg_defaults_raw; i++) {
        unsigned int reg = i * unsigned(map->reg_stride);
        if (!regmap_readable(map, reg) || regmap_volatile(map, reg))
            continue;
        unsigned int val;
        if (map->reg_defaults_raw) {
            val = regcache_get_val(map, map->reg_defaults_raw, i);
        } else {
            bool cache_bypass = map->cache_bypass;
            map->cache_bypass = true;
            int ret = regmap_read(map, reg, &val);
            map->cache_bypass = cache_bypass;
            // One failing register ends the setup, since the remaining entries would be
            // uninitialised memory from kmalloc_array.
            if (ret != 0) {
                dev_err(map->dev, "Failed to read %d: %d\n", reg, ret);
                kfree(map->reg_defaults);
                map->reg_defaults = nullptr;
                return ret;
            }
        }
        map->reg_defaults[j].reg = reg;
        map->reg_defaults[j].def = val;
        j++;
    }
    return 0;
}

void regcache_free_defaults(regmap* map)
{
    kfree(map->reg_defaults);
    map->reg_defaults = nullptr;
    if (map->cache_free) {
        kfree(map->reg_defaults_raw);
        map->reg_defaults_raw = nullptr;
        map->cache_free = false;
    }
}

// Compares instead of subtracting: the difference of 0xffffffff and 0 turned into an int would be
// -1 and would order the larger register first.
int regcache_default_cmp(const void* a, const void* b)
{
    const reg_default* x = static_cast<const reg_default*>(a);
    const reg_default* y = static_cast<const reg_default*>(b);
    return x->reg > y->reg ? 1 : x->reg < y->reg ? -1 : 0;
}

int regcache_default_sync(regmap* map, unsigned int min, unsigned int max)
{
    for (unsigned int reg = min; reg <= max; reg += unsigned(map->reg_stride)) {
        // Volatile registers have to be passed over before regcache_read, which answers -EINVAL
        // for them and would end the whole walk.
        if (regmap_volatile(map, reg) || !regmap_writeable(map, reg))
            continue;
        unsigned int val;
        int ret = regcache_read(map, reg, &val);
        if (ret == -ENOENT)
            continue;
        if (ret)
            return ret;
        if (!regcache_reg_needs_sync(map, reg, val))
            continue;
        // Bypass ends up false here, not at its former value; regcache_sync and
        // regcache_sync_region save and restore that.
        map->cache_bypass = true;
        ret = _regmap_write(map, reg, val);
        map->cache_bypass = false;
        if (ret) {
            dev_err(map->dev, "Unable to sync register %#x. %d\n", reg, ret);
            return ret;
        }
        if (reg + unsigned(map->reg_stride) < reg)
            break;
    }
    return 0;
}

// The back end's own sync, or the default one.
int regcache_backend_sync(regmap* map, unsigned int min, unsigned int max)
{
    if (!map->cache_ops)
        return 0;
    if (map->cache_ops->sync)
        return map->cache_ops->sync(map, min, max);
    return regcache_default_sync(map, min, max);
}

}  // namespace

// Sizes and default tables are in place before ops->init runs, so a back end can start from them.
// Failures after the back end is chosen set cache_ops to null again, which keeps regcache_read and
// regcache_write away from a back end that did not start.
int regcache_init(regmap* map, const regmap_config* config)
{
    int ret;

    if (map->cache_type == REGCACHE_NONE) {
        if (config->reg_defaults || config->num_reg_defaults_raw)
            dev_warn(map->dev, "No cache used with register defaults set!\n");
        map->cache_bypass = true;
        return 0;
    }
    if (config->reg_defaults && !config->num_reg_defaults) {
        dev_err(map->dev, "Register defaults are set without the number!\n");
        return -EINVAL;
    }
    if (config->num_reg_defaults && !config->reg_defaults) {
        dev_err(map->dev, "Register defaults number are set without the reg!\n");
        return -EINVAL;
    }
    for (unsigned int i = 0; i < config->num_reg_defaults; i++)
        if (config->reg_defaults[i].reg % unsigned(map->reg_stride))
            return -EINVAL;

    const regcache_ops* ops = nullptr;
    for (const regcache_ops* c : cache_types)
        if (c->type == map->cache_type)
            ops = c;
    if (!ops) {
        dev_err(map->dev, "Could not match cache type: %d\n", map->cache_type);
        return -EINVAL;
    }
    map->num_reg_defaults = config->num_reg_defaults;
    map->num_reg_defaults_raw = config->num_reg_defaults_raw;
    // Borrowed, not copied: the configuration's block has to stay valid for as long as the map
    // uses it.
    map->reg_defaults_raw = config->reg_defaults_raw;
    // Rounds up to whole bytes: 12 bits give 2 bytes, and 16 raw values then make a cache_size_raw
    // of 32.
    map->cache_word_size = unsigned(DIV_ROUND_UP(config->val_bits, 8));
    map->cache_size_raw = map->cache_word_size * config->num_reg_defaults_raw;
    map->cache_ops = ops;
    if (!ops->read || !ops->write || !ops->name) {
        map->cache_ops = nullptr;
        return -EINVAL;
    }

    if (config->reg_defaults) {
        // The copy keeps the order it is given, so the configuration has to list its registers in
        // ascending order for the binary search in regcache_lookup_reg.
        map->reg_defaults = static_cast<reg_default*>(
            kmemdup(config->reg_defaults, config->num_reg_defaults * sizeof(reg_default), GFP_KERNEL));
        if (!map->reg_defaults) {
            map->cache_ops = nullptr;
            return -ENOMEM;
        }
    } else if (config->num_reg_defaults_raw) {
        ret = regcache_hw_init(map);
        if (ret < 0) {
            map->cache_ops = nullptr;
            return ret;
        }
        if (map->cache_bypass && !map->reg_defaults) {
            // Nothing cacheable: the back end stays uninitialised.
            map->cache_ops = nullptr;
            return 0;
        }
    }

    // The last register the raw block covers: 16 values at stride 4 end at 15 * 4 = 60.
    // regcache_sync takes max_register as its upper bound.
    if (!map->max_register && map->num_reg_defaults_raw)
        map->max_register = (map->num_reg_defaults_raw - 1) * unsigned(map->reg_stride);

    if (ops->init) {
        ret = ops->init(map);
        if (ret) {
            regcache_free_defaults(map);
            map->cache_ops = nullptr;
            return ret;
        }
    }
    return 0;
}

// The defaults are freed before the back end's exit callback, which therefore must not use them.
// With cache_ops cleared, a later regcache_read fails and a later regcache_write does nothing.
void regcache_exit(regmap* map)
{
    if (map->cache_type == REGCACHE_NONE)
        return;
    regcache_free_defaults(map);
    if (map->cache_ops && map->cache_ops->exit)
        map->cache_ops->exit(map);
    map->cache_ops = nullptr;
}

int regcache_read(regmap* map, unsigned int reg, unsigned int* value)
{
    if (map->cache_type == REGCACHE_NONE || !map->cache_ops)
        return -EINVAL;
    if (regmap_volatile(map, reg))
        return -EINVAL;
    return map->cache_ops->read(map, reg, value);
}

// Having nowhere to keep a value counts as success here, while regcache_read reports -EINVAL, so a
// nonzero result comes from the back end itself.
int regcache_write(regmap* map, unsigned int reg, unsigned int value)
{
    if (map->cache_type == REGCACHE_NONE || !map->cache_ops)
        return 0;
    if (regmap_volatile(map, reg))
        return 0;
    return map->cache_ops->write(map, reg, value);
}

// Returns an index into reg_defaults, not a register, or -ENOENT. The table must be sorted by
// register.
int regcache_lookup_reg(regmap* map, unsigned int reg)
{
    reg_default key = {reg, 0};
    const reg_default* r = static_cast<const reg_default*>(
        bsearch(&key, map->reg_defaults, map->num_reg_defaults, sizeof(reg_default), regcache_default_cmp));
    return r ? int(r - map->reg_defaults) : -ENOENT;
}

// With no_sync_defaults set and a default of 5 for the register, a cached 5 is skipped and a
// cached 7 is written. A register without a default is written whatever its value.
bool regcache_reg_needs_sync(regmap* map, unsigned int reg, unsigned int val)
{
    if (!regmap_writeable(map, reg))
        return false;
    if (!map->no_sync_defaults)
        return true;
    int ret = regcache_lookup_reg(map, reg);
    if (ret >= 0 && val == map->reg_defaults[ret].def)
        return false;
    return true;
}

bool regcache_reg_cached(regmap* map, unsigned int reg)
{
    unsigned int val;
    map->lock(map->lock_arg);
    int ret = regcache_read(map, reg, &val);
    map->unlock(map->lock_arg);
    return ret == 0;
}

void regcache_cache_only(regmap* map, bool enable)
{
    map->lock(map->lock_arg);
    // A map without a cache has bypass on from regcache_init, so it is exempt from this warning.
    // The warning does not stop the flag from being set.
    WARN_ON(map->cache_type != REGCACHE_NONE && map->cache_bypass && enable);
    map->cache_only = enable;
    map->unlock(map->lock_arg);
}

void regcache_cache_bypass(regmap* map, bool enable)
{
    map->lock(map->lock_arg);
    WARN_ON(map->cache_only && enable);
    map->cache_bypass = enable;
    map->unlock(map->lock_arg);
}

// With both flags up, the next regcache_sync has work to do and may skip values equal to their
// defaults, which fits a device that has gone back to its reset state.
void regcache_mark_dirty(regmap* map)
{
    map->lock(map->lock_arg);
    map->cache_dirty = true;
    map->no_sync_defaults = true;
    map->unlock(map->lock_arg);
}

int regcache_sync(regmap* map)
{
    int ret = 0;

    if (WARN_ON(map->cache_type == REGCACHE_NONE))
        return -EINVAL;

    map->lock(map->lock_arg);
    bool bypass = map->cache_bypass;
    if (map->cache_dirty) {
        map->cache_bypass = true;
        // The patch goes out before the cached values, so where both touch a register the cached
        // value is the last one written.
        for (int i = 0; i < map->patch_regs; i++) {
            ret = _regmap_write(map, map->patch[i].reg, map->patch[i].def);
            if (ret != 0) {
                dev_err(map->dev, "Failed to write %x = %x: %d\n", map->patch[i].reg, map->patch[i].def, ret);
                goto out;
            }
        }
        map->cache_bypass = false;
        ret = regcache_backend_sync(map, 0, map->max_register);
        // A failed sync leaves the map dirty. As no_sync_defaults is cleared below in either case,
        // a retry also writes values equal to their defaults.
        if (ret == 0)
            map->cache_dirty = false;
    }
out:
    map->cache_bypass = bypass;
    map->no_sync_defaults = false;

    // A page selector may have been changed behind the cache: write the
    // cached page of every range again. An earlier failure of the sync
    // stays the result.
    for (rb_node* n = rb_first(&map->range_tree); n; n = rb_next(n)) {
        regmap_range_node* range = rb_entry(n, regmap_range_node, node);
        unsigned int val;
        if (regcache_read(map, range->selector_reg, &val) != 0)
            continue;
        int sel_ret = _regmap_write(map, range->selector_reg, val);
        if (sel_ret) {
            dev_err(map->dev, "Failed to write %x = %x: %d\n", range->selector_reg, val, sel_ret);
            if (!ret)
                ret = sel_ret;
            break;
        }
    }
    map->unlock(map->lock_arg);

    regmap_async_complete(map);
    return ret;
}

// cache_dirty stays set even on success, because registers outside min to max may still differ.
// The patch and the page selectors are not written here, unlike in regcache_sync.
int regcache_sync_region(regmap* map, unsigned int min, unsigned int max)
{
    int ret = 0;

    if (WARN_ON(map->cache_type == REGCACHE_NONE))
        return -EINVAL;

    map->lock(map->lock_arg);
    bool bypass = map->cache_bypass;
    if (map->cache_dirty) {
        map->async = true;
        ret = regcache_backend_sync(map, min, max);
    }
    map->cache_bypass = bypass;
    map->async = false;
    map->no_sync_defaults = false;
    map->unlock(map->lock_arg);

    regmap_async_complete(map);
    return ret;
}

int regcache_drop_region(regmap* map, unsigned int min, unsigned int max)
{
    if (!map->cache_ops || !map->cache_ops->drop)
        return -EINVAL;
    map->lock(map->lock_arg);
    int ret = map->cache_ops->drop(map, min, max);
    map->unlock(map->lock_arg);
    return ret;
}

// True means the value was already there and nothing was stored; false means that the block
// changed.
bool regcache_set_val(regmap* map, void* base, unsigned int idx, unsigned int val)
{
    if (regcache_get_val(map, base, idx) == val)
        return true;
    if (map->format.format_val) {
        map->format.format_val(static_cast<u8*>(base) + map->cache_word_size * idx, val, 0);
        return false;
    }
    switch (map->cache_word_size) {
    case 1:
        static_cast<u8*>(base)[idx] = u8(val);
        break;
    case 2:
        static_cast<u16*>(base)[idx] = u16(val);
        break;
    case 4:
        static_cast<u32*>(base)[idx] = val;
        break;
    default:
        BUG();
    }
    return false;
}

// A null base yields all ones, which a caller can't tell from a stored 0xffffffff. Without
// parse_val, word sizes of 1, 2 and 4 are handled; 24-bit values have a word size of 3 and would
// reach BUG.
unsigned int regcache_get_val(regmap* map, const void* base, unsigned int idx)
{
    if (!base)
        return ~0u;
    if (map->format.parse_val)
        return map->format.parse_val(static_cast<const u8*>(base) + map->cache_word_size * idx);
    switch (map->cache_word_size) {
    case 1:
        return static_cast<const u8*>(base)[idx];
    case 2:
        return static_cast<const u16*>(base)[idx];
    case 4:
        return static_cast<const u32*>(base)[idx];
    default:
        BUG();
    }
    return ~0u;
}

namespace {

// With 64-bit longs, index 70 is bit 6 of word 1.
bool regcache_reg_present(const unsigned long* cache_present, unsigned int idx)
{
    return cache_present[idx / BITS_PER_LONG] & (1ul << (idx % BITS_PER_LONG));
}

int regcache_sync_val(regmap* map, unsigned int reg, unsigned int val)
{
    if (!regcache_reg_needs_sync(map, reg, val))
        return 0;
    map->cache_bypass = true;
    int ret = _regmap_write(map, reg, val);
    map->cache_bypass = false;
    if (ret != 0) {
        dev_err(map->dev, "Unable to sync register %#x. %d\n", reg, ret);
        return ret;
    }
    return 0;
}

int regcache_sync_block_single(regmap* map, void* block, unsigned long* cache_present, unsigned int block_base,
                               unsigned int start, unsigned int end)
{
    for (unsigned int i = start; i < end; i++) {
        unsigned int regtmp = block_base + i * unsigned(map->reg_stride);
        if (!regcache_reg_present(cache_present, i) || !regmap_writeable(map, regtmp))
            continue;
        int ret = regcache_sync_val(map, regtmp, regcache_get_val(map, block, i));
        if (ret)
            return ret;
    }
    return 0;
}

// Writes the pending run from base up to, but not including, cur, and ends it by clearing *data.
// With base 0x10, cur 0x1c and stride 4 that is three values, and the message names 0x10-0x18. No
// pending run is a success.
int regcache_sync_block_raw_flush(regmap* map, const void** data, unsigned int base, unsigned int cur)
{
    if (!*data)
        return 0;
    size_t count = (cur - base) / unsigned(map->reg_stride);
    map->cache_bypass = true;
    int ret = _regmap_raw_write(map, base, *data, count * map->format.val_bytes, false);
    if (ret)
        dev_err(map->dev, "Unable to sync registers %#x-%#x. %d\n", base, cur - unsigned(map->reg_stride), ret);
    map->cache_bypass = false;
    *data = nullptr;
    return ret;
}

// Joins neighbouring registers into one raw write. With stride 1, block_base 0x20 and index 2 of 0
// to 3 absent, it writes 0x20-0x21 and then 0x23. The stored bytes go out unconverted, so the
// block must already hold them in the device's format.
int regcache_sync_block_raw(regmap* map, void* block, unsigned long* cache_present, unsigned int block_base,
                            unsigned int start, unsigned int end)
{
    const void* data = nullptr;
    unsigned int base = 0;
    unsigned int regtmp = 0;
    int ret;

    for (unsigned int i = start; i < end; i++) {
        regtmp = block_base + i * unsigned(map->reg_stride);
        if (!regcache_reg_present(cache_present, i) || !regmap_writeable(map, regtmp)) {
            ret = regcache_sync_block_raw_flush(map, &data, base, regtmp);
            if (ret)
                return ret;
            continue;
        }
        unsigned int val = regcache_get_val(map, block, i);
        if (!regcache_reg_needs_sync(map, regtmp, val)) {
            ret = regcache_sync_block_raw_flush(map, &data, base, regtmp);
            if (ret)
                return ret;
            continue;
        }
        if (!data) {
            data = static_cast<const u8*>(block) + i * map->cache_word_size;
            base = regtmp;
        }
    }
    // regtmp is the last register visited, so one stride more gives the exclusive end. An empty
    // index range has no pending run and returns 0.
    return regcache_sync_block_raw_flush(map, &data, base, regtmp + unsigned(map->reg_stride));
}

}  // namespace

// start and end are indexes into the block, end exclusive; block_base is the register of index 0.
// With block_base 0x100 and stride 4, index 3 is register 0x10c.
int regcache_sync_block(regmap* map, void* block, unsigned long* cache_present, unsigned int block_base,
                        unsigned int start, unsigned int end)
{
    if (regmap_can_raw_write(map) && !map->use_single_write)
        return regcache_sync_block_raw(map, block, cache_present, block_base, start, end);
    return regcache_sync_block_single(map, block, cache_present, block_base, start, end);
}

}  // namespace orvek
