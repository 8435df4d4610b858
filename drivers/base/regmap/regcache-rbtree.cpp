// The "rbtree" register cache: blocks of adjacent registers in an ordered
// tree, each with its values in bus format and a presence bitmap.
#include <orvek/bitmap.h>
#include <orvek/bitops.h>
#include <orvek/debugfs.h>
#include <orvek/device.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/seq_file.h>
#include <orvek/slab.h>
#include <orvek/string.h>

#include "internal.h"

namespace orvek {

namespace {

struct regcache_rbtree_node {
    void* block;                  // one cache word per register
    unsigned long* cache_present;  // one bit per register
    unsigned int base_reg;
    unsigned int blklen;
    rb_node node;
};

// What a block record costs on the board; a gap narrower than this in
// cache words is bridged instead of starting a new block.
constexpr unsigned int rbtree_block_record_bytes = 28;

struct regcache_rbtree_ctx {
    rb_root root;
    regcache_rbtree_node* cached_rbnode;  // the last block used
};

unsigned int rbnode_top(const regmap* map, const regcache_rbtree_node* n)
{
    return n->base_reg + (n->blklen - 1) * unsigned(map->reg_stride);
}

regcache_rbtree_node* regcache_rbtree_lookup(regmap* map, unsigned int reg)
{
    regcache_rbtree_ctx* ctx = static_cast<regcache_rbtree_ctx*>(map->cache);
    regcache_rbtree_node* rbnode = ctx->cached_rbnode;
    if (rbnode && reg >= rbnode->base_reg && reg <= rbnode_top(map, rbnode))
        return rbnode;
    rb_node* node = ctx->root.rb_node;
    while (node) {
        rbnode = rb_entry(node, regcache_rbtree_node, node);
        if (reg >= rbnode->base_reg && reg <= rbnode_top(map, rbnode)) {
            ctx->cached_rbnode = rbnode;
            return rbnode;
        }
        node = reg > rbnode_top(map, rbnode) ? node->right : node->left;
    }
    return nullptr;
}

void regcache_rbtree_insert(regmap* map, rb_root* root, regcache_rbtree_node* rbnode)
{
    rb_node** link = &root->rb_node;
    rb_node* parent = nullptr;
    unsigned int base_reg = rbnode->base_reg;
    while (*link) {
        regcache_rbtree_node* tmp = rb_entry(*link, regcache_rbtree_node, node);
        parent = *link;
        if (base_reg < tmp->base_reg)
            link = &(*link)->left;
        else if (base_reg > rbnode_top(map, tmp))
            link = &(*link)->right;
        else
            return;
    }
    rb_link_node(&rbnode->node, parent, link);
    rb_insert_color(&rbnode->node, root);
}

void regcache_rbtree_set_register(regmap* map, regcache_rbtree_node* rbnode, unsigned int idx, unsigned int val)
{
    rbnode->cache_present[idx / BITS_PER_LONG] |= 1ul << (idx % BITS_PER_LONG);
    regcache_set_val(map, rbnode->block, idx, val);
}

void regcache_rbtree_free_all(regmap* map)
{
    regcache_rbtree_ctx* ctx = static_cast<regcache_rbtree_ctx*>(map->cache);
    if (!ctx)
        return;
    rb_node* next = rb_first(&ctx->root);
    while (next) {
        regcache_rbtree_node* n = rb_entry(next, regcache_rbtree_node, node);
        next = rb_next(&n->node);
        rb_erase(&n->node, &ctx->root);
        kfree(n->cache_present);
        kfree(n->block);
        kfree(n);
    }
    kfree(ctx);
    map->cache = nullptr;
}

int regcache_rbtree_write(regmap* map, unsigned int reg, unsigned int value);

int regcache_rbtree_init(regmap* map)
{
    regcache_rbtree_ctx* ctx = static_cast<regcache_rbtree_ctx*>(kzalloc(sizeof(*ctx), GFP_KERNEL));
    if (!ctx)
        return -ENOMEM;
    ctx->root = rb_root{nullptr};
    map->cache = ctx;
    for (unsigned int i = 0; i < map->num_reg_defaults; i++) {
        int ret = regcache_rbtree_write(map, map->reg_defaults[i].reg, map->reg_defaults[i].def);
        if (ret) {
            regcache_rbtree_free_all(map);
            return ret;
        }
    }
    return 0;
}

int regcache_rbtree_exit(regmap* map)
{
    regcache_rbtree_free_all(map);
    return 0;
}

int regcache_rbtree_read(regmap* map, unsigned int reg, unsigned int* value)
{
    regcache_rbtree_node* rbnode = regcache_rbtree_lookup(map, reg);
    if (!rbnode)
        return -ENOENT;
    unsigned int idx = (reg - rbnode->base_reg) / unsigned(map->reg_stride);
    if (!(rbnode->cache_present[idx / BITS_PER_LONG] & (1ul << (idx % BITS_PER_LONG))))
        return -ENOENT;
    *value = regcache_get_val(map, rbnode->block, idx);
    return 0;
}

// Grows rbnode to cover base_reg..top_reg and stores value at reg.
int regcache_rbtree_insert_to_block(regmap* map, regcache_rbtree_node* rbnode, unsigned int base_reg,
                                    unsigned int top_reg, unsigned int reg, unsigned int value)
{
    unsigned int blklen = (top_reg - base_reg) / unsigned(map->reg_stride) + 1;
    unsigned int pos = (reg - base_reg) / unsigned(map->reg_stride);
    unsigned int offset = (rbnode->base_reg - base_reg) / unsigned(map->reg_stride);

    void* blk = krealloc(rbnode->block, blklen * map->cache_word_size, map->alloc_flags);
    if (!blk)
        return -ENOMEM;
    rbnode->block = blk;

    unsigned long* present = rbnode->cache_present;
    if (BITS_TO_LONGS(blklen) > BITS_TO_LONGS(rbnode->blklen)) {
        present = static_cast<unsigned long*>(
            krealloc(rbnode->cache_present, BITS_TO_LONGS(blklen) * sizeof(*present), map->alloc_flags));
        if (!present)
            return -ENOMEM;
        memset(present + BITS_TO_LONGS(rbnode->blklen), 0,
               (BITS_TO_LONGS(blklen) - BITS_TO_LONGS(rbnode->blklen)) * sizeof(*present));
        rbnode->cache_present = present;
    }

    // A new first register moves the old values up.
    if (pos == 0) {
        memmove(static_cast<u8*>(blk) + offset * map->cache_word_size, blk, rbnode->blklen * map->cache_word_size);
        bitmap_shift_left(present, present, offset, blklen);
    }
    rbnode->blklen = blklen;
    rbnode->base_reg = base_reg;
    regcache_rbtree_set_register(map, rbnode, pos, value);
    return 0;
}

regcache_rbtree_node* regcache_rbtree_node_alloc(regmap* map, unsigned int reg)
{
    regcache_rbtree_node* rbnode = static_cast<regcache_rbtree_node*>(kzalloc(sizeof(*rbnode), map->alloc_flags));
    if (!rbnode)
        return nullptr;

    // A block of a readable range covers the whole range at once.
    if (map->rd_table) {
        for (unsigned int i = 0; i < map->rd_table->n_yes_ranges; i++) {
            const regmap_range* r = &map->rd_table->yes_ranges[i];
            if (reg >= r->range_min && reg <= r->range_max) {
                rbnode->blklen = (r->range_max - r->range_min) / unsigned(map->reg_stride) + 1;
                rbnode->base_reg = r->range_min;
                break;
            }
        }
    }
    if (!rbnode->blklen) {
        rbnode->blklen = 1;
        rbnode->base_reg = reg;
    }

    rbnode->block = kmalloc_array(rbnode->blklen, map->cache_word_size, map->alloc_flags);
    if (!rbnode->block)
        goto err_free;
    rbnode->cache_present =
        static_cast<unsigned long*>(kcalloc(BITS_TO_LONGS(rbnode->blklen), sizeof(unsigned long), map->alloc_flags));
    if (!rbnode->cache_present)
        goto err_free_block;
    return rbnode;

err_free_block:
    kfree(rbnode->block);
err_free:
    kfree(rbnode);
    return nullptr;
}

int regcache_rbtree_write(regmap* map, unsigned int reg, unsigned int value)
{
    regcache_rbtree_ctx* ctx = static_cast<regcache_rbtree_ctx*>(map->cache);
    regcache_rbtree_node* rbnode = regcache_rbtree_lookup(map, reg);

    if (rbnode) {
        regcache_rbtree_set_register(map, rbnode, (reg - rbnode->base_reg) / unsigned(map->reg_stride), value);
        return 0;
    }

    // Bridge a gap to a nearby block when that costs less than a new
    // block record would.
    unsigned int max_dist = unsigned(map->reg_stride) * rbtree_block_record_bytes / map->cache_word_size;
    unsigned int min = reg < max_dist ? 0 : reg - max_dist;
    unsigned int max = reg + max_dist;
    regcache_rbtree_node* new_base = nullptr;
    unsigned int new_base_reg = 0, new_top_reg = 0, min_dist = ~0u;

    rb_node* node = ctx->root.rb_node;
    while (node) {
        regcache_rbtree_node* tmp = rb_entry(node, regcache_rbtree_node, node);
        unsigned int base_reg = tmp->base_reg;
        unsigned int top_reg = rbnode_top(map, tmp);
        if (base_reg <= max && top_reg >= min) {
            unsigned int dist;
            if (reg < base_reg)
                dist = base_reg - reg;
            else if (reg > top_reg)
                dist = reg - top_reg;
            else
                dist = 0;
            if (dist < min_dist) {
                min_dist = dist;
                new_base = tmp;
                new_base_reg = reg < base_reg ? reg : base_reg;
                new_top_reg = reg > top_reg ? reg : top_reg;
            }
        }
        if (reg < base_reg)
            node = node->left;
        else if (reg > top_reg)
            node = node->right;
        else
            break;
    }

    if (new_base) {
        int ret = regcache_rbtree_insert_to_block(map, new_base, new_base_reg, new_top_reg, reg, value);
        if (ret)
            return ret;
        ctx->cached_rbnode = new_base;
        return 0;
    }

    rbnode = regcache_rbtree_node_alloc(map, reg);
    if (!rbnode)
        return -ENOMEM;
    regcache_rbtree_set_register(map, rbnode, (reg - rbnode->base_reg) / unsigned(map->reg_stride), value);
    regcache_rbtree_insert(map, &ctx->root, rbnode);
    ctx->cached_rbnode = rbnode;
    return 0;
}

// Runs fn(block, start, end) over the part (indices start..end-1) of every
// block that lies in min..max, in register order; the first error ends it.
template <typename Fn>
int regcache_rbtree_for_each_part(regmap* map, unsigned int min, unsigned int max, Fn fn)
{
    regcache_rbtree_ctx* ctx = static_cast<regcache_rbtree_ctx*>(map->cache);
    for (rb_node* node = rb_first(&ctx->root); node; node = rb_next(node)) {
        regcache_rbtree_node* rbnode = rb_entry(node, regcache_rbtree_node, node);
        if (rbnode->base_reg > max)
            break;
        if (min > rbnode_top(map, rbnode))
            continue;
        unsigned int start = min > rbnode->base_reg ? (min - rbnode->base_reg) / unsigned(map->reg_stride) : 0;
        unsigned int end = max < rbnode_top(map, rbnode) ? (max - rbnode->base_reg) / unsigned(map->reg_stride) + 1
                                                         : rbnode->blklen;
        if (int ret = fn(rbnode, start, end))
            return ret;
    }
    return 0;
}

int regcache_rbtree_sync(regmap* map, unsigned int min, unsigned int max)
{
    map->async = true;
    int ret = regcache_rbtree_for_each_part(map, min, max, [map](regcache_rbtree_node* n, unsigned s, unsigned e) {
        return regcache_sync_block(map, n->block, n->cache_present, n->base_reg, s, e);
    });
    map->async = false;
    // A failed sync keeps its error over that of the wait.
    int wait = regmap_async_complete(map);
    return ret ? ret : wait;
}

int regcache_rbtree_drop(regmap* map, unsigned int min, unsigned int max)
{
    return regcache_rbtree_for_each_part(map, min, max, [](regcache_rbtree_node* n, unsigned s, unsigned e) {
        bitmap_clear(n->cache_present, s, e - s);
        return 0;
    });
}

int rbtree_show(seq_file* s, void*)
{
    regmap* map = static_cast<regmap*>(s->private_);
    regcache_rbtree_ctx* ctx = static_cast<regcache_rbtree_ctx*>(map->cache);
    int nodes = 0, registers = 0;
    size_t mem_size = sizeof(*ctx);

    map->lock(map->lock_arg);
    for (rb_node* node = rb_first(&ctx->root); node; node = rb_next(node)) {
        regcache_rbtree_node* n = rb_entry(node, regcache_rbtree_node, node);
        mem_size += sizeof(*n) + n->blklen * map->cache_word_size + BITS_TO_LONGS(n->blklen) * sizeof(long);
        seq_printf(s, "%x-%x (%d)\n", n->base_reg, rbnode_top(map, n), n->blklen);
        nodes++;
        registers += int(n->blklen);
    }
    int average = nodes ? registers / nodes : 0;
    seq_printf(s, "%d nodes, %d registers, average %d registers, used %zu bytes\n", nodes, registers, average,
               mem_size);
    map->unlock(map->lock_arg);
    return 0;
}

int rbtree_open(inode* ino, file* f) { return single_open(f, rbtree_show, ino->i_private); }

constinit const file_operations rbtree_fops = {
    .open = rbtree_open,
    .release = single_release,
    .llseek = seq_lseek,
    .read = seq_read,
};

void rbtree_debugfs_init(regmap* map) { debugfs_create_file("rbtree", 0400, map->debugfs, map, &rbtree_fops); }

}  // namespace

const regcache_ops regcache_rbtree_ops = {
    .name = "rbtree",
    .type = REGCACHE_RBTREE,
    .init = regcache_rbtree_init,
    .exit = regcache_rbtree_exit,
    .debugfs_init = rbtree_debugfs_init,
    .read = regcache_rbtree_read,
    .write = regcache_rbtree_write,
    .sync = regcache_rbtree_sync,
    .drop = regcache_rbtree_drop,
};

}  // namespace orvek
