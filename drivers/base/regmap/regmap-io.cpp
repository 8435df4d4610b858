// Register maps: the read and write paths, page selection of indirectly
// addressed ranges, asynchronous writes, patches and field handles.
#include <orvek/bug.h>
#include <orvek/delay.h>
#include <orvek/device.h>
#include <orvek/errno.h>
#include <orvek/irqflags.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/string.h>

#include "internal.h"

namespace orvek {

namespace {

// The bus address of register reg: base added, then shifted.
unsigned int regmap_reg_addr(const regmap* map, unsigned int reg)
{
    // A positive reg_downshift shifts right, and zero or a negative one shifts left by its
    // magnitude. With reg_base 0x10, register 0x30 first becomes 0x40; a downshift of 2 then gives
    // bus address 0x10, and a downshift of -1 gives 0x80.
    reg += map->reg_base;
    if (map->format.reg_downshift > 0)
        return reg >> map->format.reg_downshift;
    return reg << -map->format.reg_downshift;
}

// The mask test relies on reg_stride being a power of two. With a stride of 4 the mask is 3, so
// register 8 passes and register 6 does not.
bool regmap_reg_aligned(const regmap* map, unsigned int reg)
{
    return (reg & unsigned(map->reg_stride - 1)) == 0;
}

// The context has to match the callback it is handed to. The regmap_bus_* routes cast it back to a
// regmap, so a map with a bus or a read callback passes itself; otherwise the callbacks get
// bus_context directly.
void* regmap_map_get_context(regmap* map) { return (map->bus || map->read) ? map : map->bus_context; }

// Ors the mask into the formatted address, low byte first, so it must run after format_reg has
// filled the buffer. A mask of 0x8001 sets 0x01 in buf[0] and 0x80 in buf[1]. The loop stops at
// max_bytes so that the flags stay within the address bytes.
void regmap_set_work_buf_flag_mask(regmap* map, size_t max_bytes, unsigned long mask)
{
    u8* buf = static_cast<u8*>(map->work_buf);
    if (!mask)
        return;
    for (size_t i = 0; i < max_bytes && i < sizeof(mask); i++)
        buf[i] |= u8(mask >> (8 * i));
}

// One non-volatile register is enough to make the answer false, which sends the read functions to
// the register-by-register path where the cache is consulted. An empty range counts as volatile.
bool regmap_volatile_range(regmap* map, unsigned int reg, size_t num)
{
    for (size_t i = 0; i < num; i++)
        if (!regmap_volatile(map, reg + regmap_get_offset(map, unsigned(i))))
            return false;
    return true;
}

// Declared ahead of its definition because page selection and register update call each other:
// regmap_select_page updates the selector through this function, and its read and write can come
// back to regmap_select_page.
int regmap_update_bits_locked(regmap* map, unsigned int reg, unsigned int mask, unsigned int val, bool* change,
                              bool force_write);

// Selects the page of range for val_num registers from *reg and turns *reg
// into its window address.
int regmap_select_page(regmap* map, unsigned int* reg, regmap_range_node* range, unsigned int val_num)
{
    // With range_min 0x100, window_len 0x20 and window_start 0x40, register 0x165 lies 0x65 into
    // the range. That gives offset 5 on page 3, so the access goes out at window address 0x45.
    unsigned int win_offset = (*reg - range->range_min) % range->window_len;
    unsigned int win_page = (*reg - range->range_min) / range->window_len;

    // A multi-register access has to stay inside the range and on one page, since the page is
    // selected once for the whole transfer. At offset 5 of a window of 0x20, up to 27 registers
    // fit; 28 are refused with -EINVAL.
    if (val_num > 1) {
        if (*reg + val_num - 1 > range->range_max)
            return -EINVAL;
        if (val_num > range->window_len - win_offset)
            return -EINVAL;
    }

    // The selector seen at its own number inside the window needs no page
    // change when it is accessed alone.
    if (val_num > 1 || range->window_start + win_offset != range->selector_reg || *reg != range->selector_reg) {
        // The selector write formats its own message. Callers such as regmap_bus_raw_write already
        // hold a formatted value in work_buf at this point, and that value would be overwritten if
        // the selector used the same buffer.
        void* orig_work_buf = map->work_buf;
        map->work_buf = map->selector_work_buf;
        int ret = regmap_update_bits_locked(map, range->selector_reg, range->selector_mask,
                                            win_page << range->selector_shift, nullptr, false);
        // The buffer is put back before the result is checked, so a failed page change does not
        // leave the map working in selector_work_buf.
        map->work_buf = orig_work_buf;
        if (ret)
            return ret;
    }
    *reg = range->window_start + win_offset;
    return 0;
}

// Picks the wait by length and context: 10 us or less, or a map that cannot sleep, busy-waits; 500
// us sleeps between 500 and 1000 us; 25500 us is rounded up to msleep(26), so the wait is not cut
// short.
void regmap_multi_reg_wait(regmap* map, unsigned int delay_us)
{
    if (!delay_us)
        return;
    if (map->can_sleep && delay_us > 10) {
        if (delay_us > 20000)
            msleep(DIV_ROUND_UP(delay_us, 1000u));
        else
            usleep_range(delay_us, 2ul * delay_us);
    } else {
        udelay(delay_us);
    }
}

// Forgets the cached values of virtual registers first..last after a failed
// send: the cache already holds what the message was to carry.
void regmap_drop_after_failure(regmap* map, unsigned int first, unsigned int last)
{
    // There is nothing to forget when the cache was bypassed or when no parse_val exists, because
    // regmap_raw_write_impl fills the cache under those same two conditions. A cache type without
    // a drop operation keeps its values.
    if (map->cache_bypass || !map->format.parse_val || !map->cache_ops || !map->cache_ops->drop)
        return;
    map->cache_ops->drop(map, first, last);
}

// Starts a write that may finish after the map lock is released. The regmap_async record moves
// from async_free to async_list here and back again in regmap_async_complete_cb, so records and
// their buffers are reused and not allocated for each write.
int regmap_async_send(regmap* map, const void* val, size_t val_len, bool in_work_buf)
{
    size_t head = map->format.reg_bytes + map->format.pad_bytes;
    regmap_async* async = nullptr;
    {
        // The lists are also changed by regmap_async_complete_cb, so interrupts stay off while
        // they are touched. The guard's scope ends before the allocations below, which use
        // GFP_KERNEL.
        irq_save_guard guard;
        if (!list_empty(&map->async_free)) {
            async = list_first_entry(&map->async_free, regmap_async, list);
            list_del(&async->list);
        }
    }
    if (!async) {
        async = map->bus->async_alloc ? map->bus->async_alloc() : nullptr;
        if (!async)
            return -ENOMEM;
        async->work_buf = kzalloc(map->format.buf_size, GFP_KERNEL | GFP_DMA);
        if (!async->work_buf) {
            kfree(async);
            return -ENOMEM;
        }
    }
    async->map = map;
    // The next operation on the map reuses work_buf, possibly while this transfer is still
    // running, so the message gets its own copy. Besides the address and padding it takes one
    // value, which is what the in_work_buf case sends.
    memcpy(async->work_buf, map->work_buf, head + map->format.val_bytes);
    {
        irq_save_guard guard;
        // The record is queued before the bus is started, because the completion may arrive before
        // async_write returns and it moves the record off this list. It also makes
        // regmap_async_complete wait for this write.
        list_add_tail(&async->list, &map->async_list);
    }
    int ret;
    if (in_work_buf)
        ret = map->bus->async_write(map->bus_context, async->work_buf, head + val_len, nullptr, 0, async);
    else
        ret = map->bus->async_write(map->bus_context, async->work_buf, head, val, val_len, async);
    // A write that could not be scheduled must leave async_list again, or regmap_async_complete
    // would wait for it without end.
    if (ret) {
        dev_err(map->dev, "Failed to schedule write: %d\n", ret);
        irq_save_guard guard;
        list_move_tail(&async->list, &map->async_free);
    }
    return ret;
}

// Sends one run of values in the bus format. The order is fixed: check the registers, update the
// cache, split at window boundaries, select the page, format the address, then send. Since the
// cache is written first, a failure after that point drops the affected registers from it.
int regmap_raw_write_impl(regmap* map, unsigned int reg, const void* val, size_t val_len, bool noinc)
{
    regmap_range_node* range;
    size_t val_bytes = map->format.val_bytes;
    size_t head = map->format.reg_bytes + map->format.pad_bytes;
    u8* work_val = static_cast<u8*>(map->work_buf) + head;
    int ret;
    // The last virtual register of the run, for the drop after a failure.
    unsigned int run_last = noinc ? reg : reg + regmap_get_offset(map, unsigned(val_len / val_bytes - 1));

    // Checking the whole run before anything is cached or sent means a refused run leaves no
    // partial effect. A run that starts at an ordinary register may not pass over a no-increment
    // one.
    if (!regmap_writeable_noinc(map, reg)) {
        for (size_t i = 0; i < val_len / val_bytes; i++) {
            unsigned int element = reg + regmap_get_offset(map, unsigned(i));
            if (!regmap_writeable(map, element) || regmap_writeable_noinc(map, element))
                return -EINVAL;
        }
    }

    if (!map->cache_bypass && map->format.parse_val) {
        size_t count = val_len / val_bytes;
        for (size_t i = 0; i < count; i++) {
            // A no-increment write puts its values into a single register, so just the last one is
            // worth caching. With four values, the first three are skipped.
            if (noinc && i + 1 < count)
                continue;
            unsigned int ival = map->format.parse_val(static_cast<const u8*>(val) + i * val_bytes);
            unsigned int r = noinc ? reg : reg + regmap_get_offset(map, unsigned(i));
            ret = regcache_write(map, r, ival);
            if (ret) {
                dev_err(map->dev, "Error in caching of register: %x ret: %d\n", r, ret);
                return ret;
            }
        }
        // In cache-only mode the values stay in the cache and the device is not touched.
        // cache_dirty records that the two now differ.
        if (map->cache_only) {
            map->cache_dirty = true;
            return 0;
        }
    }

    range = regmap_range_lookup(map, reg);
    if (range) {
        size_t val_num = val_len / val_bytes;
        // For an incrementing run of 10 values at offset 12 of a 16-register window, the residue
        // is 4. The loop sends 4 values through a nested call, moves to offset 0 of the next page,
        // and leaves 6 values for the code below.
        unsigned int win_offset = (reg - range->range_min) % range->window_len;
        unsigned int win_residue = range->window_len - win_offset;

        // Writes that cross a window boundary go page by page.
        while (val_num > win_residue) {
            ret = regmap_raw_write_impl(map, reg, val, win_residue * val_bytes, noinc);
            if (ret) {
                // reg still points at the start of the piece that failed, so the drop covers that
                // piece and everything behind it. Pieces sent earlier match the device and stay
                // cached.
                regmap_drop_after_failure(map, reg, run_last);
                return ret;
            }
            reg += win_residue;
            val_num -= win_residue;
            val = static_cast<const u8*>(val) + win_residue * val_bytes;
            val_len -= win_residue * val_bytes;
            win_offset = (reg - range->range_min) % range->window_len;
            win_residue = range->window_len - win_offset;
        }
    }

    // regmap_select_page replaces reg with its window address, while the cache is indexed by
    // virtual numbers. The virtual number is kept for the drops below.
    unsigned int virt_reg = reg;
    if (range) {
        ret = regmap_select_page(map, &reg, range, noinc ? 1 : unsigned(val_len / val_bytes));
        if (ret) {
            regmap_drop_after_failure(map, virt_reg, run_last);
            return ret;
        }
    }

    // The address is formatted after page selection, because reg is not the window address before
    // that. The write flags then go on top of the formatted bytes.
    map->format.format_reg(map->work_buf, regmap_reg_addr(map, reg), unsigned(map->reg_pad_shift));
    regmap_set_work_buf_flag_mask(map, map->format.reg_bytes, map->write_flag_mask);

    bool async_ok = map->async && map->bus && map->bus->async_write;
    // Several values held in the caller's buffer are sent from there, without passing through
    // work_buf. A single value, or one already formatted in place by regmap_bus_raw_write, takes
    // the other branch and goes out as one contiguous message.
    if (val != work_val && val_len > val_bytes) {
        if (async_ok) {
            ret = regmap_async_send(map, val, val_len, false);
        } else {
            // -ENOTSUPP doubles as the starting value, so a bus without gather_write and a bus
            // that declines the gather both end in the copy below. Any other error from
            // gather_write is final.
            ret = -ENOTSUPP;
            if (map->bus && map->bus->gather_write)
                ret = map->bus->gather_write(map->bus_context, map->work_buf, head, val, val_len);
            if (ret == -ENOTSUPP) {
                // Joins address and values in one temporary message for map->write. The buffer
                // comes zeroed and just reg_bytes of the address are copied, so the padding
                // between address and values goes out as zeros.
                u8* buf = static_cast<u8*>(kzalloc(head + val_len, map->alloc_flags));
                if (!buf) {
                    regmap_drop_after_failure(map, virt_reg, run_last);
                    return -ENOMEM;
                }
                memcpy(buf, map->work_buf, map->format.reg_bytes);
                memcpy(buf + head, val, val_len);
                ret = map->write(map->bus_context, buf, head + val_len);
                kfree(buf);
            }
        }
    } else {
        if (val != work_val)
            memcpy(work_val, val, val_len);
        if (async_ok)
            ret = regmap_async_send(map, work_val, val_len, true);
        else
            ret = map->write(map->bus_context, map->work_buf, head + val_len);
    }

    if (ret)
        regmap_drop_after_failure(map, virt_reg, run_last);
    return ret;
}

// Reads one run straight from the device without consulting or filling the cache. Unlike the write
// path it does not split at window boundaries: a run that crosses one gets -EINVAL from
// regmap_select_page. A no-increment read counts as one register there, whatever its length.
int regmap_raw_read_locked(regmap* map, unsigned int reg, void* val, size_t val_len, bool noinc)
{
    if (!map->read)
        return -EINVAL;
    regmap_range_node* range = regmap_range_lookup(map, reg);
    if (range) {
        int ret = regmap_select_page(map, &reg, range,
                                     noinc ? 1 : unsigned(val_len / map->format.val_bytes));
        if (ret)
            return ret;
    }
    map->format.format_reg(map->work_buf, regmap_reg_addr(map, reg), unsigned(map->reg_pad_shift));
    regmap_set_work_buf_flag_mask(map, map->format.reg_bytes, map->read_flag_mask);
    return map->read(map->bus_context, map->work_buf, map->format.reg_bytes + map->format.pad_bytes, val,
                     val_len);
}

// Expects the map lock to be held. It changes the bits in mask and keeps the rest: with 0x5A in
// the register, mask 0x0F and val 0x03, the result is 0x53. An unchanged value is not written
// unless force_write is set.
int regmap_update_bits_locked(regmap* map, unsigned int reg, unsigned int mask, unsigned int val, bool* change,
                              bool force_write)
{
    int ret;
    unsigned int orig;
    if (change)
        *change = false;

    // A volatile register can be updated by the bus in one operation, with no separate read. The
    // old value is not known in that case, so a successful call reports a change even if the bits
    // already had the wanted value.
    if (regmap_volatile(map, reg) && map->reg_update_bits) {
        ret = map->reg_update_bits(map->bus_context, regmap_reg_addr(map, reg), mask, val);
        if (ret == 0 && change)
            *change = true;
        return ret;
    }
    ret = _regmap_read(map, reg, &orig);
    if (ret)
        return ret;
    unsigned int tmp = (orig & ~mask) | (val & mask);
    if (force_write || tmp != orig) {
        ret = _regmap_write(map, reg, tmp);
        if (ret == 0 && change)
            *change = true;
    }
    return ret;
}

// Fetches element i of a caller's array in native byte order. memcpy is used because the buffer is
// a plain byte pointer that may not be aligned for u16 or u32. Sizes other than 1 and 2 are taken
// as 4, so callers check regmap_word_size_ok first.
unsigned int regmap_load_value(const void* val, size_t val_bytes, size_t i)
{
    switch (val_bytes) {
    case 1:
        return static_cast<const u8*>(val)[i];
    case 2: {
        u16 v;
        memcpy(&v, static_cast<const u8*>(val) + 2 * i, 2);
        return v;
    }
    default: {
        u32 v;
        memcpy(&v, static_cast<const u8*>(val) + 4 * i, 4);
        return v;
    }
    }
}

// The counterpart of regmap_load_value, with the same sizes. Bits above the value width are cut
// off: storing 0x1234 with one-byte values leaves 0x34.
void regmap_store_value(void* val, size_t val_bytes, size_t i, unsigned int v)
{
    switch (val_bytes) {
    case 1:
        static_cast<u8*>(val)[i] = u8(v);
        break;
    case 2: {
        u16 w = u16(v);
        memcpy(static_cast<u8*>(val) + 2 * i, &w, 2);
        break;
    }
    default:
        memcpy(static_cast<u8*>(val) + 4 * i, &v, 4);
        break;
    }
}

// Guards the load and store helpers, whose default case assumes four bytes. A three-byte value
// format would otherwise step through the caller's buffer at the wrong spacing.
bool regmap_word_size_ok(size_t val_bytes) { return val_bytes == 1 || val_bytes == 2 || val_bytes == 4; }

// Registers per raw transfer: one for single-register maps, else as many
// as the bus limit allows, else all.
size_t regmap_chunk_count(bool single, size_t max_raw, size_t val_len, size_t val_bytes)
{
    // With two-byte values and a limit of 8 bytes, a 20-byte transfer gives 4 registers per chunk.
    // A max_raw of 0 means there is no limit.
    if (single)
        return 1;
    if (max_raw && val_len > max_raw)
        return max_raw / val_bytes;
    return val_len / val_bytes;
}

}  // namespace

// ---- routes ----------------------------------------------------------------

int regmap_bus_reg_read(void* context, unsigned int reg, unsigned int* val)
{
    // The context is the map itself, as chosen by regmap_map_get_context. The page has to be
    // selected before the address is computed, since regmap_select_page rewrites reg.
    regmap* map = static_cast<regmap*>(context);
    regmap_range_node* range = regmap_range_lookup(map, reg);
    if (range) {
        int ret = regmap_select_page(map, &reg, range, 1);
        if (ret)
            return ret;
    }
    return map->bus->reg_read(map->bus_context, regmap_reg_addr(map, reg), val);
}

int regmap_bus_reg_write(void* context, unsigned int reg, unsigned int val)
{
    regmap* map = static_cast<regmap*>(context);
    regmap_range_node* range = regmap_range_lookup(map, reg);
    if (range) {
        int ret = regmap_select_page(map, &reg, range, 1);
        if (ret)
            return ret;
    }
    return map->bus->reg_write(map->bus_context, regmap_reg_addr(map, reg), val);
}

// Receives the raw value into work_buf, just behind the address and padding, and then parses it.
// *val is left alone when the read fails.
int regmap_bus_read(void* context, unsigned int reg, unsigned int* val)
{
    regmap* map = static_cast<regmap*>(context);
    if (!map->format.parse_val)
        return -EINVAL;
    void* work_val = static_cast<u8*>(map->work_buf) + map->format.reg_bytes + map->format.pad_bytes;
    int ret = regmap_raw_read_locked(map, reg, work_val, map->format.val_bytes, false);
    if (ret == 0)
        *val = map->format.parse_val(work_val);
    return ret;
}

int regmap_bus_formatted_write(void* context, unsigned int reg, unsigned int val)
{
    regmap* map = static_cast<regmap*>(context);
    regmap_range_node* range = regmap_range_lookup(map, reg);
    if (range) {
        int ret = regmap_select_page(map, &reg, range, 1);
        if (ret)
            return ret;
    }
    // format_write builds address and value together in work_buf, so the message has a fixed
    // length of buf_size. It has to come after page selection, which supplies the final register
    // number.
    map->format.format_write(map, regmap_reg_addr(map, reg), val);
    return map->write(map->bus_context, map->work_buf, map->format.buf_size);
}

// Formats the value at its final place in work_buf and passes that pointer on.
// regmap_raw_write_impl recognises the pointer and sends the buffer without copying the value
// again.
int regmap_bus_raw_write(void* context, unsigned int reg, unsigned int val)
{
    regmap* map = static_cast<regmap*>(context);
    void* work_val = static_cast<u8*>(map->work_buf) + map->format.reg_bytes + map->format.pad_bytes;
    map->format.format_val(work_val, val, 0);
    return regmap_raw_write_impl(map, reg, work_val, map->format.val_bytes, false);
}

// ---- locked internals ------------------------------------------------------

int _regmap_read(regmap* map, unsigned int reg, unsigned int* val)
{
    // Expects the map lock to be held. A cache hit ends the read here, so the readable check and
    // the device are reached on a miss or with the cache bypassed.
    if (!map->cache_bypass && regcache_read(map, reg, val) == 0)
        return 0;
    // A miss in cache-only mode cannot be resolved without the device, so the caller gets -EBUSY
    // and no stale or made-up value.
    if (map->cache_only)
        return -EBUSY;
    if (!regmap_readable(map, reg))
        return -EIO;
    int ret = map->reg_read(regmap_map_get_context(map), reg, val);
    // The fresh value is offered to the cache for later reads. A failure to cache it is ignored
    // because the caller already has a valid result.
    if (ret == 0 && !map->cache_bypass)
        (void)regcache_write(map, reg, *val);
    return ret;
}

int _regmap_write(regmap* map, unsigned int reg, unsigned int val)
{
    if (!regmap_writeable(map, reg))
        return -EIO;
    // With defer_caching set, the cache is left to the route below; regmap_bus_raw_write ends in
    // regmap_raw_write_impl, which does its own caching. Otherwise the cache is updated first, and
    // an error from it stops the write before the device is touched.
    if (!map->cache_bypass && !map->defer_caching) {
        int ret = regcache_write(map, reg, val);
        if (ret)
            return ret;
        if (map->cache_only) {
            map->cache_dirty = true;
            return 0;
        }
    }
    return map->reg_write(regmap_map_get_context(map), reg, val);
}

// Cuts a long run into bus-sized pieces. Ten two-byte values with max_raw_write 8 give two chunks
// of 4 registers in the loop and a last piece of 4 bytes. An error stops the run, and the chunks
// before it have already been handed on.
int _regmap_raw_write(regmap* map, unsigned int reg, const void* val, size_t val_len, bool noinc)
{
    size_t val_bytes = map->format.val_bytes;
    size_t val_count = val_len / val_bytes;
    size_t chunk_count, chunk_bytes;
    int ret;

    // Rejecting an empty run here also protects regmap_raw_write_impl, which computes its last
    // register from the value count minus one.
    if (!val_count)
        return -EINVAL;
    chunk_count = regmap_chunk_count(map->use_single_write, map->max_raw_write, val_len, val_bytes);
    chunk_bytes = chunk_count * val_bytes;

    for (size_t i = 0; i < val_count / chunk_count; i++) {
        ret = regmap_raw_write_impl(map, reg, val, chunk_bytes, noinc);
        if (ret)
            return ret;
        // A no-increment run keeps hitting the same register, so just the data pointer moves on.
        if (!noinc)
            reg += regmap_get_offset(map, unsigned(chunk_count));
        val = static_cast<const u8*>(val) + chunk_bytes;
        val_len -= chunk_bytes;
    }
    if (val_len)
        return regmap_raw_write_impl(map, reg, val, val_len, noinc);
    return 0;
}

// ---- public calls ----------------------------------------------------------

int regmap_read(regmap* map, unsigned int reg, unsigned int* val)
{
    if (!regmap_reg_aligned(map, reg))
        return -EINVAL;
    map->lock(map->lock_arg);
    int ret = _regmap_read(map, reg, val);
    map->unlock(map->lock_arg);
    return ret;
}

// Reads the device even when the map is in cache-only mode. Both flags are saved and restored
// under the lock, so other users of the map do not see the temporary settings.
int regmap_read_bypassed(regmap* map, unsigned int reg, unsigned int* val)
{
    if (!regmap_reg_aligned(map, reg))
        return -EINVAL;
    map->lock(map->lock_arg);
    bool only = map->cache_only, bypass = map->cache_bypass;
    map->cache_only = false;
    map->cache_bypass = true;
    int ret = _regmap_read(map, reg, val);
    map->cache_bypass = bypass;
    map->cache_only = only;
    map->unlock(map->lock_arg);
    return ret;
}

int regmap_write(regmap* map, unsigned int reg, unsigned int val)
{
    if (!regmap_reg_aligned(map, reg))
        return -EINVAL;
    map->lock(map->lock_arg);
    int ret = _regmap_write(map, reg, val);
    map->unlock(map->lock_arg);
    return ret;
}

int regmap_write_async(regmap* map, unsigned int reg, unsigned int val)
{
    if (!regmap_reg_aligned(map, reg))
        return -EINVAL;
    map->lock(map->lock_arg);
    // The async flag belongs to the map and not to the call, so it is set and cleared while the
    // lock is held. Left set, it would turn later synchronous writes into asynchronous ones.
    map->async = true;
    int ret = _regmap_write(map, reg, val);
    map->async = false;
    map->unlock(map->lock_arg);
    return ret;
}

int regmap_update_bits_base(regmap* map, unsigned int reg, unsigned int mask, unsigned int val, bool* change,
                            bool async, bool force)
{
    map->lock(map->lock_arg);
    map->async = async;
    int ret = regmap_update_bits_locked(map, reg, mask, val, change, force);
    map->async = false;
    map->unlock(map->lock_arg);
    return ret;
}

// Returns 1 when the requested bits are all set, 0 when at least one is clear, and a negative
// error if the read failed, so callers must not treat a nonzero result as plain true.
int regmap_test_bits(regmap* map, unsigned int reg, unsigned int bits)
{
    unsigned int val;
    int ret = regmap_read(map, reg, &val);
    if (ret)
        return ret;
    return (val & bits) == bits;
}

int regmap_raw_read(regmap* map, unsigned int reg, void* val, size_t val_len)
{
    size_t val_bytes = map->format.val_bytes;
    size_t val_count = val_len / val_bytes;
    int ret = 0;

    if (val_len % val_bytes || !regmap_reg_aligned(map, reg) || val_count < 1)
        return -EINVAL;

    map->lock(map->lock_arg);
    // The device is read directly when no cached value could apply: the whole run is volatile, the
    // cache is bypassed, or there is none. A mixed run takes the loop below, where _regmap_read
    // decides register by register.
    if (regmap_volatile_range(map, reg, val_count) || map->cache_bypass || map->cache_type == REGCACHE_NONE) {
        size_t chunk_count, chunk_bytes;
        if (map->cache_only && !map->cache_bypass) {
            ret = -EBUSY;
            goto out;
        }
        if (!map->read) {
            ret = -ENOTSUPP;
            goto out;
        }
        chunk_count = regmap_chunk_count(map->use_single_read, map->max_raw_read, val_len, val_bytes);
        chunk_bytes = chunk_count * val_bytes;
        for (size_t i = 0; i < val_count / chunk_count; i++) {
            ret = regmap_raw_read_locked(map, reg, val, chunk_bytes, false);
            if (ret)
                goto out;
            reg += regmap_get_offset(map, unsigned(chunk_count));
            val = static_cast<u8*>(val) + chunk_bytes;
            val_len -= chunk_bytes;
        }
        if (val_len)
            ret = regmap_raw_read_locked(map, reg, val, val_len, false);
    } else {
        for (size_t i = 0; i < val_count; i++) {
            unsigned int v;
            ret = _regmap_read(map, reg + regmap_get_offset(map, unsigned(i)), &v);
            if (ret)
                goto out;
            // Values from _regmap_read are plain integers, so they are formatted back into the
            // device layout. The caller therefore gets the same byte format from either branch.
            map->format.format_val(static_cast<u8*>(val) + i * val_bytes, v, 0);
        }
    }
out:
    map->unlock(map->lock_arg);
    return ret;
}

int regmap_raw_write(regmap* map, unsigned int reg, const void* val, size_t val_len)
{
    if (!regmap_can_raw_write(map))
        return -EINVAL;
    if (val_len % map->format.val_bytes)
        return -EINVAL;
    map->lock(map->lock_arg);
    int ret = _regmap_raw_write(map, reg, val, val_len, false);
    map->unlock(map->lock_arg);
    return ret;
}

int regmap_raw_write_async(regmap* map, unsigned int reg, const void* val, size_t val_len)
{
    if (val_len % map->format.val_bytes || !regmap_reg_aligned(map, reg))
        return -EINVAL;
    map->lock(map->lock_arg);
    map->async = true;
    int ret = _regmap_raw_write(map, reg, val, val_len, false);
    map->async = false;
    map->unlock(map->lock_arg);
    return ret;
}

int regmap_bulk_read(regmap* map, unsigned int reg, void* val, size_t val_count)
{
    size_t val_bytes = map->format.val_bytes;
    bool vol = regmap_volatile_range(map, reg, val_count);
    int ret = 0;

    if (!val_count || !regmap_reg_aligned(map, reg))
        return -EINVAL;

    // The raw path delivers device byte order, which parse_inplace then converts element by
    // element. It is taken when the cache cannot hold the answer. regmap_raw_read takes the map
    // lock itself, so the lock must not be held here.
    if (map->read && map->format.parse_inplace && (vol || map->cache_type == REGCACHE_NONE)) {
        ret = regmap_raw_read(map, reg, val, val_bytes * val_count);
        if (ret)
            return ret;
        for (size_t i = 0; i < val_count; i++)
            map->format.parse_inplace(static_cast<u8*>(val) + i * val_bytes);
        return 0;
    }

    if (!regmap_word_size_ok(val_bytes))
        return -EINVAL;
    map->lock(map->lock_arg);
    for (size_t i = 0; i < val_count; i++) {
        unsigned int ival;
        ret = _regmap_read(map, reg + regmap_get_offset(map, unsigned(i)), &ival);
        // Elements read before the error have already been stored in the caller's buffer; the rest
        // of it is untouched.
        if (ret)
            break;
        regmap_store_value(val, val_bytes, i, ival);
    }
    map->unlock(map->lock_arg);
    return ret;
}

int regmap_bulk_write(regmap* map, unsigned int reg, const void* val, size_t val_count)
{
    size_t val_bytes = map->format.val_bytes;
    int ret = 0;

    if (!regmap_reg_aligned(map, reg))
        return -EINVAL;

    if (map->write && map->format.parse_inplace) {
        // The conversion to device byte order happens in place, so it works on a copy and leaves
        // the caller's const array as it was.
        u8* wval = static_cast<u8*>(kmemdup(val, val_count * val_bytes, map->alloc_flags));
        if (!wval)
            return -ENOMEM;
        for (size_t i = 0; i < val_count; i++)
            map->format.parse_inplace(wval + i * val_bytes);
        ret = regmap_raw_write(map, reg, wval, val_bytes * val_count);
        kfree(wval);
        return ret;
    }

    if (!regmap_word_size_ok(val_bytes))
        return -EINVAL;
    map->lock(map->lock_arg);
    for (size_t i = 0; i < val_count; i++) {
        ret = _regmap_write(map, reg + regmap_get_offset(map, unsigned(i)), regmap_load_value(val, val_bytes, i));
        if (ret)
            break;
    }
    map->unlock(map->lock_arg);
    return ret;
}

int regmap_noinc_read(regmap* map, unsigned int reg, void* val, size_t val_len)
{
    size_t val_bytes = map->format.val_bytes;
    int ret = 0;

    if (!map->read)
        return -ENOTSUPP;
    if (val_len % val_bytes || !regmap_reg_aligned(map, reg) || val_len == 0)
        return -EINVAL;

    map->lock(map->lock_arg);
    // Repeated reads of one register make sense for something like a FIFO, whose value changes
    // with each access. A register that is not marked both volatile and no-increment readable is
    // refused.
    if (!regmap_volatile(map, reg) || !regmap_readable_noinc(map, reg)) {
        ret = -EINVAL;
        goto out;
    }
    if (map->cache_only && !map->cache_bypass) {
        ret = -EBUSY;
        goto out;
    }
    if (map->bus && map->bus->reg_noinc_read) {
        if (!regmap_word_size_ok(val_bytes)) {
            ret = -EINVAL;
            goto out;
        }
        map->bus->reg_noinc_read(map->bus_context, reg, val, val_len / val_bytes);
        ret = 0;
        goto out;
    }
    // A long read is cut at max_raw_read. The register stays the same for each piece, and just the
    // destination advances.
    while (val_len) {
        size_t read_len = (map->max_raw_read && map->max_raw_read < val_len) ? map->max_raw_read : val_len;
        ret = regmap_raw_read_locked(map, reg, val, read_len, true);
        if (ret)
            goto out;
        val = static_cast<u8*>(val) + read_len;
        val_len -= read_len;
    }
out:
    map->unlock(map->lock_arg);
    return ret;
}

int regmap_noinc_write(regmap* map, unsigned int reg, const void* val, size_t val_len)
{
    size_t val_bytes = map->format.val_bytes;
    int ret = 0;

    if (!map->write && !(map->bus && map->bus->reg_noinc_write))
        return -EINVAL;
    if (val_len % val_bytes || !regmap_reg_aligned(map, reg) || val_len == 0)
        return -EINVAL;

    map->lock(map->lock_arg);
    if (!regmap_volatile(map, reg) || !regmap_writeable_noinc(map, reg)) {
        ret = -EINVAL;
        goto out;
    }
    if (map->bus && map->bus->reg_noinc_write) {
        size_t count = val_len / val_bytes;
        if (!regmap_word_size_ok(val_bytes)) {
            ret = -EINVAL;
            goto out;
        }
        if (!map->cache_bypass && !map->defer_caching) {
            // The cache holds one value per register, so of the whole burst the last element is
            // recorded.
            ret = regcache_write(map, reg, regmap_load_value(val, val_bytes, count - 1));
            if (ret)
                goto out;
            if (map->cache_only) {
                map->cache_dirty = true;
                goto out;
            }
        }
        map->bus->reg_noinc_write(map->bus_context, reg, val, count);
        ret = 0;
        goto out;
    }
    while (val_len) {
        size_t write_len = (map->max_raw_write && map->max_raw_write < val_len) ? map->max_raw_write : val_len;
        ret = _regmap_raw_write(map, reg, val, write_len, true);
        if (ret)
            goto out;
        val = static_cast<const u8*>(val) + write_len;
        val_len -= write_len;
    }
out:
    map->unlock(map->lock_arg);
    return ret;
}

// ---- multi-register writes -------------------------------------------------

namespace {

// One write message of every entry: address, padding and value each.
int regmap_raw_multi_reg_write(regmap* map, const reg_sequence* regs, size_t num_regs)
{
    // Entries are packed back to back: with a one-byte address, no padding and two-byte values,
    // four entries make a 12-byte message. Because each entry carries its own address, the
    // registers need not be adjacent.
    size_t reg_bytes = map->format.reg_bytes;
    size_t pad_bytes = map->format.pad_bytes;
    size_t val_bytes = map->format.val_bytes;
    size_t pair_size = reg_bytes + pad_bytes + val_bytes;
    size_t len = pair_size * num_regs;

    if (!len)
        return -EINVAL;
    u8* buf = static_cast<u8*>(kzalloc(len, map->alloc_flags));
    if (!buf)
        return -ENOMEM;
    u8* u = buf;
    for (size_t i = 0; i < num_regs; i++) {
        map->format.format_reg(u, regmap_reg_addr(map, regs[i].reg), unsigned(map->reg_pad_shift));
        u += reg_bytes + pad_bytes;
        map->format.format_val(u, regs[i].def, 0);
        u += val_bytes;
    }
    buf[0] |= u8(map->write_flag_mask);
    int ret = map->write(map->bus_context, buf, len);
    kfree(buf);
    return ret;
}

// Gives the page of a virtual register by the same division as regmap_select_page. The paged
// writer compares it with the page selected last to see where a batch must end.
unsigned int regmap_register_page(regmap* map, unsigned int reg, regmap_range_node* range)
{
    return (reg - range->range_min) / range->window_len;
}

// Sends entries of a range page by page: every entry of a range is moved to
// its window address, and the page is selected before the first entry of
// each page (the first page met included), so that no entry goes out under
// its virtual number or on another page. An entry with a delay ends the
// batch before it and its delay is waited first; only the first entry has
// its delay after it.
int regmap_multi_reg_write_paged(regmap* map, reg_sequence* regs, size_t num_regs)
{
    int ret;
    size_t base = 0, n = 0;
    const regmap_range_node* cur_range = nullptr;
    unsigned int cur_page = 0;

    for (size_t i = 0; i < num_regs; i++) {
        regmap_range_node* range = regmap_range_lookup(map, regs[i].reg);
        unsigned int page = range ? regmap_register_page(map, regs[i].reg, range) : 0;
        // The range is compared as well as the page, because page 0 of one range and page 0 of
        // another are different places. An entry outside any range does not count as a page
        // change.
        bool new_page = range && (range != cur_range || page != cur_page);

        if (i > 0 && (new_page || regs[i].delay_us)) {
            // The collected entries must go out before the selector is changed, or they would land
            // on the new page. With 16-register pages starting at 0x100, entries 0x100, 0x101 and
            // 0x110 send the first two before page 1 is selected.
            if (n) {
                ret = regmap_raw_multi_reg_write(map, &regs[base], n);
                if (ret)
                    return ret;
            }
            regmap_multi_reg_wait(map, regs[i].delay_us);
            base = i;
            n = 0;
        }
        if (new_page) {
            ret = regmap_select_page(map, &regs[i].reg, range, 1);
            if (ret)
                return ret;
            cur_range = range;
            cur_page = page;
        } else if (range) {
            // The page is already selected, so the virtual number is just mapped into the window
            // by the same arithmetic as in regmap_select_page.
            regs[i].reg = range->window_start + (regs[i].reg - range->range_min) % range->window_len;
        }
        n++;
        if (i == 0 && regs[0].delay_us) {
            ret = regmap_raw_multi_reg_write(map, regs, 1);
            if (ret)
                return ret;
            regmap_multi_reg_wait(map, regs[0].delay_us);
            base = 1;
            n = 0;
        }
    }
    if (n)
        return regmap_raw_multi_reg_write(map, &regs[base], n);
    return 0;
}

// Expects the map lock to be held. Maps that cannot combine entries write them one by one through
// _regmap_write; the others check the sequence, cache it, and send it as one message or in batches
// when pages or delays are involved.
int regmap_multi_reg_write_locked(regmap* map, const reg_sequence* regs, size_t num_regs)
{
    int ret;

    if (!map->can_multi_write) {
        for (size_t i = 0; i < num_regs; i++) {
            ret = _regmap_write(map, regs[i].reg, regs[i].def);
            if (ret)
                return ret;
            regmap_multi_reg_wait(map, regs[i].delay_us);
        }
        return 0;
    }

    if (!map->format.parse_inplace)
        return -EINVAL;
    if (map->writeable_reg) {
        for (size_t i = 0; i < num_regs; i++) {
            if (!map->writeable_reg(map->dev, regs[i].reg))
                return -EINVAL;
            if (!regmap_reg_aligned(map, regs[i].reg))
                return -EINVAL;
        }
    }

    // The values are cached under their virtual numbers before the paged writer turns those into
    // window addresses.
    if (!map->cache_bypass) {
        for (size_t i = 0; i < num_regs; i++) {
            ret = regcache_write(map, regs[i].reg, regs[i].def);
            if (ret) {
                dev_err(map->dev, "Error in caching of register: %x ret: %d\n", regs[i].reg, ret);
                return ret;
            }
        }
        if (map->cache_only) {
            map->cache_dirty = true;
            return 0;
        }
    }

    WARN_ON(!map->bus);

    bool paged = false;
    for (size_t i = 0; i < num_regs; i++) {
        if (regs[i].delay_us || regmap_range_lookup(map, regs[i].reg)) {
            paged = true;
            break;
        }
    }
    // Without ranges or delays the entries need neither page changes nor pauses, so one message
    // carries the whole sequence and the copy below is avoided.
    if (!paged)
        return regmap_raw_multi_reg_write(map, regs, num_regs);

    // The paged writer overwrites register numbers with window addresses. Working on a copy
    // protects the caller's array, which for regmap_register_patch would otherwise no longer match
    // the sequence stored in map->patch.
    reg_sequence* copy = static_cast<reg_sequence*>(kmemdup(regs, num_regs * sizeof(*regs), GFP_KERNEL));
    if (!copy)
        return -ENOMEM;
    ret = regmap_multi_reg_write_paged(map, copy, num_regs);
    kfree(copy);
    return ret;
}

}  // namespace

int regmap_multi_reg_write(regmap* map, const reg_sequence* regs, int num_regs)
{
    map->lock(map->lock_arg);
    int ret = regmap_multi_reg_write_locked(map, regs, size_t(num_regs));
    map->unlock(map->lock_arg);
    return ret;
}

int regmap_multi_reg_write_bypassed(regmap* map, const reg_sequence* regs, int num_regs)
{
    map->lock(map->lock_arg);
    // The previous setting is saved and restored, so a map that was already bypassed stays that
    // way. With the bypass on, the sequence reaches the device even in cache-only mode and the
    // cache does not learn the values.
    bool bypass = map->cache_bypass;
    map->cache_bypass = true;
    int ret = regmap_multi_reg_write_locked(map, regs, size_t(num_regs));
    map->cache_bypass = bypass;
    map->unlock(map->lock_arg);
    return ret;
}

// Appends the entries to map->patch and also writes them to the device at once. The stored list
// grows with each call, and it keeps the new entries even if the write fails.
int regmap_register_patch(regmap* map, const reg_sequence* regs, int num_regs)
{
    if (WARN_ONCE(num_regs <= 0, "invalid registers number (%d)\n", num_regs))
        return 0;

    size_t total = size_t(map->patch_regs + num_regs);
    // The result goes into a separate pointer because a failed krealloc leaves the old block
    // valid. map->patch and patch_regs then still describe the earlier entries.
    reg_sequence* p = static_cast<reg_sequence*>(krealloc(map->patch, total * sizeof(*p), GFP_KERNEL));
    if (!p)
        return -ENOMEM;
    memcpy(p + map->patch_regs, regs, size_t(num_regs) * sizeof(*regs));
    map->patch = p;
    map->patch_regs = int(total);

    map->lock(map->lock_arg);
    bool bypass = map->cache_bypass;
    map->cache_bypass = true;
    map->async = true;
    int ret = regmap_multi_reg_write_locked(map, regs, size_t(num_regs));
    map->async = false;
    map->cache_bypass = bypass;
    map->unlock(map->lock_arg);

    // The entries may have been started asynchronously, so this waits until they have finished
    // before returning. It runs after the unlock, so other users of the map are not held up by the
    // wait.
    regmap_async_complete(map);
    return ret;
}

// ---- asynchronous completion ----------------------------------------------

void regmap_async_complete_cb(regmap_async* async, int ret)
{
    // Ends one asynchronous write. The record goes back to async_free for reuse, and a nonzero
    // result is kept in async_ret for regmap_async_complete; if several writes fail, the last
    // failure reported is the one that remains.
    regmap* map = async->map;
    bool wake;
    {
        irq_save_guard guard;
        list_move(&async->list, &map->async_free);
        // Taken under the guard together with the move, so the answer fits the list as this
        // completion left it. Waiters are woken when no write is pending, since that is the
        // condition they wait for.
        wake = list_empty(&map->async_list);
        if (ret != 0)
            map->async_ret = ret;
    }
    if (wake)
        wake_up(&map->async_waitq);
}

namespace {

// The condition for wait_event, which may evaluate it many times. It takes the guard on each call
// because completions change the list.
bool regmap_async_is_done(regmap* map)
{
    irq_save_guard guard;
    return list_empty(&map->async_list);
}

}  // namespace

// Waits until async_list is empty and returns the stored error. The error is cleared as it is
// read, so a second call returns 0 unless another write has failed since. A bus without
// async_write has nothing to wait for.
int regmap_async_complete(regmap* map)
{
    if (!map->bus || !map->bus->async_write)
        return 0;
    wait_event(map->async_waitq, regmap_async_is_done(map));
    irq_save_guard guard;
    int ret = map->async_ret;
    map->async_ret = 0;
    return ret;
}

// ---- field handles ---------------------------------------------------------

int regmap_field_read(regmap_field* field, unsigned int* val)
{
    // The field mask is in register position, so masking comes before shifting. With mask 0x70 and
    // shift 4, a register value of 0xA5 gives 0x20 and then the field value 2.
    unsigned int reg_val;
    int ret = regmap_read(field->map, field->reg, &reg_val);
    if (ret != 0)
        return ret;
    *val = (reg_val & field->mask) >> field->shift;
    return 0;
}

// Handles a field repeated over several registers, id_offset apart. With reg 0x20 and id_offset 4,
// id 2 reads register 0x28. An id at or beyond id_size is refused before any access.
int regmap_fields_read(regmap_field* field, unsigned int id, unsigned int* val)
{
    if (id >= field->id_size)
        return -EINVAL;
    unsigned int reg_val;
    int ret = regmap_read(field->map, field->reg + id * field->id_offset, &reg_val);
    if (ret != 0)
        return ret;
    *val = (reg_val & field->mask) >> field->shift;
    return 0;
}

// bits is relative to the field, not to the register, because regmap_field_read has already
// shifted the value down. The result is 1, 0 or a negative error, as with regmap_test_bits.
int regmap_field_test_bits(regmap_field* field, unsigned int bits)
{
    unsigned int val;
    int ret = regmap_field_read(field, &val);
    if (ret)
        return ret;
    return (val & bits) == bits;
}

int regmap_field_update_bits_base(regmap_field* field, unsigned int mask, unsigned int val, bool* change,
                                  bool async, bool force)
{
    // The caller's mask and value count from the field's lowest bit. With field mask 0x70 and
    // shift 4, mask 0x7 becomes 0x70 and value 3 becomes 0x30, turning 0xA5 into 0xB5. The final
    // and with field->mask keeps an oversized mask from reaching neighbouring bits.
    mask = (mask << field->shift) & field->mask;
    return regmap_update_bits_base(field->map, field->reg, mask, val << field->shift, change, async, force);
}

int regmap_fields_update_bits_base(regmap_field* field, unsigned int id, unsigned int mask, unsigned int val,
                                   bool* change, bool async, bool force)
{
    // The id is checked before it is used in the register calculation, so an index outside the
    // field array does not update some unrelated register.
    if (id >= field->id_size)
        return -EINVAL;
    mask = (mask << field->shift) & field->mask;
    return regmap_update_bits_base(field->map, field->reg + id * field->id_offset, mask, val << field->shift,
                                   change, async, force);
}

}  // namespace orvek
