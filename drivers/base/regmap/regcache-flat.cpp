// The "flat" register cache: one array of values indexed by register
// number. Every register reads as cached (0 until written).
#include <orvek/errno.h>
#include <orvek/slab.h>

#include "internal.h"

namespace orvek {

namespace {

int regcache_flat_init(regmap* map)
{
    if (!map || map->reg_stride_order < 0 || !map->max_register)
        return -EINVAL;
    unsigned int* cache = static_cast<unsigned int*>(
        kcalloc(regcache_get_index_by_order(map, map->max_register) + 1, sizeof(unsigned int), GFP_KERNEL));
    if (!cache)
        return -ENOMEM;
    map->cache = cache;
    for (unsigned int i = 0; i < map->num_reg_defaults; i++) {
        unsigned int reg = map->reg_defaults[i].reg;
        if (reg <= map->max_register)
            cache[regcache_get_index_by_order(map, reg)] = map->reg_defaults[i].def;
    }
    return 0;
}

int regcache_flat_exit(regmap* map)
{
    kfree(map->cache);
    map->cache = nullptr;
    return 0;
}

// Registers above max_register have no entry: reads find nothing and
// writes are refused rather than reaching past the array.
int regcache_flat_read(regmap* map, unsigned int reg, unsigned int* value)
{
    if (reg > map->max_register)
        return -ENOENT;
    *value = static_cast<unsigned int*>(map->cache)[regcache_get_index_by_order(map, reg)];
    return 0;
}

int regcache_flat_write(regmap* map, unsigned int reg, unsigned int value)
{
    if (reg > map->max_register)
        return -EINVAL;
    static_cast<unsigned int*>(map->cache)[regcache_get_index_by_order(map, reg)] = value;
    return 0;
}

}  // namespace

const regcache_ops regcache_flat_ops = {
    .name = "flat",
    .type = REGCACHE_FLAT,
    .init = regcache_flat_init,
    .exit = regcache_flat_exit,
    .read = regcache_flat_read,
    .write = regcache_flat_write,
};

}  // namespace orvek
