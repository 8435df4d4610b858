// The "maple" register cache: arrays of values over ranges of consecutive
// register numbers, kept in a range tree.
#include <orvek/errno.h>
#include <orvek/maple_tree.h>
#include <orvek/rcupdate.h>
#include <orvek/slab.h>
#include <orvek/string.h>

#include "internal.h"

namespace orvek {

namespace {

maple_tree* maple_of(regmap* map) { return static_cast<maple_tree*>(map->cache); }

// The array covering reg with its range, or null.
unsigned long* regcache_maple_find(regmap* map, unsigned long reg, unsigned long* first, unsigned long* last)
{
    MA_STATE(mas, maple_of(map), reg, reg);
    rcu_read_guard guard;
    void* entry = mas_walk(&mas);
    if (!entry || xa_is_zero(entry))
        return nullptr;
    *first = mas.index;
    *last = mas.last;
    return static_cast<unsigned long*>(entry);
}

// The next array at or after *index up to max, with its range; *index moves
// past it.
unsigned long* regcache_maple_next(regmap* map, unsigned long* index, unsigned long max, unsigned long* first,
                                   unsigned long* last)
{
    void* entry = mt_find(maple_of(map), index, max);
    if (!entry)
        return nullptr;
    return regcache_maple_find(map, *index - 1, first, last);
}

int regcache_maple_read(regmap* map, unsigned int reg, unsigned int* value)
{
    unsigned long first, last;
    unsigned long* entry = regcache_maple_find(map, reg, &first, &last);
    if (!entry)
        return -ENOENT;
    *value = unsigned(entry[reg - first]);
    return 0;
}

int regcache_maple_write(regmap* map, unsigned int reg, unsigned int val)
{
    maple_tree* mt = maple_of(map);
    unsigned long first, last;
    unsigned long* entry = regcache_maple_find(map, reg, &first, &last);
    if (entry) {
        entry[reg - first] = val;
        return 0;
    }

    // Merge with the arrays just below and just above.
    unsigned long lower_first = reg, lower_last = 0, upper_first = 0, upper_last = reg;
    unsigned long* lower = reg > 0 ? regcache_maple_find(map, reg - 1, &lower_first, &lower_last) : nullptr;
    unsigned long* upper = regcache_maple_find(map, reg + 1, &upper_first, &upper_last);
    if (!lower)
        lower_first = reg;
    if (!upper)
        upper_last = reg;

    unsigned long* e = static_cast<unsigned long*>(
        kmalloc_array(upper_last - lower_first + 1, sizeof(unsigned long), map->alloc_flags));
    if (!e)
        return -ENOMEM;
    size_t n = 0;
    if (lower) {
        memcpy(e, lower, (lower_last - lower_first + 1) * sizeof(unsigned long));
        n = lower_last - lower_first + 1;
    }
    e[n++] = val;
    if (upper)
        memcpy(&e[n], upper, (upper_last - upper_first + 1) * sizeof(unsigned long));

    int ret = mtree_store_range(mt, lower_first, upper_last, e, map->alloc_flags);
    if (ret) {
        kfree(e);
        return ret;
    }
    kfree(lower);
    kfree(upper);
    return 0;
}

int regcache_maple_drop(regmap* map, unsigned int min, unsigned int max)
{
    maple_tree* mt = maple_of(map);
    unsigned long index = min, first, last;
    unsigned long* arr;

    while ((arr = regcache_maple_next(map, &index, max, &first, &last))) {
        unsigned long* lower = nullptr;
        unsigned long* upper = nullptr;
        if (first < min) {
            lower = static_cast<unsigned long*>(kmemdup(arr, (min - first) * sizeof(unsigned long), map->alloc_flags));
            if (!lower)
                return -ENOMEM;
        }
        if (last > max) {
            upper = static_cast<unsigned long*>(
                kmemdup(&arr[max + 1 - first], (last - max) * sizeof(unsigned long), map->alloc_flags));
            if (!upper) {
                kfree(lower);
                return -ENOMEM;
            }
        }
        mtree_erase(mt, first);
        kfree(arr);
        int ret = lower ? mtree_store_range(mt, first, min - 1, lower, map->alloc_flags) : 0;
        if (ret) {
            kfree(lower);
            kfree(upper);
            return ret;
        }
        ret = upper ? mtree_store_range(mt, max + 1, last, upper, map->alloc_flags) : 0;
        if (ret) {
            kfree(upper);
            return ret;
        }
        if (last >= max)
            break;
        index = last + 1;
    }
    return 0;
}

int regcache_maple_sync_block(regmap* map, const unsigned long* entry, unsigned long first, unsigned int min,
                              unsigned int max)
{
    if (max - min > 1 && regmap_can_raw_write(map)) {
        size_t val_bytes = map->format.val_bytes;
        u8* buf = static_cast<u8*>(kmalloc(val_bytes * (max - min), map->alloc_flags));
        if (!buf)
            return -ENOMEM;
        for (unsigned int r = min; r < max; r++)
            map->format.format_val(buf + (r - min) * val_bytes, unsigned(entry[r - first]), 0);
        int ret = _regmap_raw_write(map, min, buf, (max - min) * val_bytes, false);
        kfree(buf);
        return ret;
    }
    for (unsigned int r = min; r < max; r++) {
        int ret = _regmap_write(map, r, unsigned(entry[r - first]));
        if (ret != 0)
            return ret;
    }
    return 0;
}

int regcache_maple_sync(regmap* map, unsigned int min, unsigned int max)
{
    int ret = 0;
    unsigned long index = min;

    map->cache_bypass = true;
    unsigned long first, last;
    const unsigned long* arr;
    while ((arr = regcache_maple_next(map, &index, max, &first, &last))) {
        unsigned int lo = unsigned(first < min ? min : first);
        unsigned int hi = unsigned(last > max ? max : last);
        unsigned int start = 0;
        bool in_run = false;
        for (unsigned int r = lo; r <= hi; r++) {
            if (regcache_reg_needs_sync(map, r, unsigned(arr[r - first]))) {
                if (!in_run) {
                    start = r;
                    in_run = true;
                }
                continue;
            }
            if (in_run) {
                ret = regcache_maple_sync_block(map, arr, first, start, r);
                if (ret)
                    goto out;
                in_run = false;
            }
        }
        if (in_run) {
            ret = regcache_maple_sync_block(map, arr, first, start, hi + 1);
            if (ret)
                goto out;
        }
        if (last >= max)
            break;
        index = last + 1;
    }
out:
    map->cache_bypass = false;
    return ret;
}

int regcache_maple_exit(regmap* map)
{
    maple_tree* mt = maple_of(map);
    if (!mt)
        return 0;
    unsigned long index = 0;
    void* entry;
    while ((entry = mt_find(mt, &index, ~0ul))) {
        kfree(entry);
        if (!index)
            break;
    }
    mtree_destroy(mt);
    kfree(mt);
    map->cache = nullptr;
    return 0;
}

int regcache_maple_insert_block(regmap* map, unsigned int first, unsigned int last)
{
    unsigned long* entry =
        static_cast<unsigned long*>(kcalloc(last - first + 1, sizeof(unsigned long), map->alloc_flags));
    if (!entry)
        return -ENOMEM;
    for (unsigned int i = 0; i < map->num_reg_defaults; i++) {
        unsigned int reg = map->reg_defaults[i].reg;
        if (reg >= first && reg <= last)
            entry[reg - first] = map->reg_defaults[i].def;
    }
    int ret = mtree_store_range(maple_of(map), first, last, entry, map->alloc_flags);
    if (ret)
        kfree(entry);
    return ret;
}

int regcache_maple_init(regmap* map)
{
    maple_tree* mt = static_cast<maple_tree*>(kmalloc(sizeof(*mt), GFP_KERNEL));
    if (!mt)
        return -ENOMEM;
    mt_init(mt);
    map->cache = mt;

    if (map->num_reg_defaults) {
        unsigned int start = 0;
        for (unsigned int i = 1; i < map->num_reg_defaults; i++) {
            if (map->reg_defaults[i].reg != map->reg_defaults[i - 1].reg + 1) {
                int ret = regcache_maple_insert_block(map, map->reg_defaults[start].reg,
                                                      map->reg_defaults[i - 1].reg);
                if (ret) {
                    regcache_maple_exit(map);
                    return ret;
                }
                start = i;
            }
        }
        int ret = regcache_maple_insert_block(map, map->reg_defaults[start].reg,
                                              map->reg_defaults[map->num_reg_defaults - 1].reg);
        if (ret) {
            regcache_maple_exit(map);
            return ret;
        }
    }
    return 0;
}

}  // namespace

const regcache_ops regcache_maple_ops = {
    .name = "maple",
    .type = REGCACHE_MAPLE,
    .init = regcache_maple_init,
    .exit = regcache_maple_exit,
    .read = regcache_maple_read,
    .write = regcache_maple_write,
    .sync = regcache_maple_sync,
    .drop = regcache_maple_drop,
};

}  // namespace orvek
