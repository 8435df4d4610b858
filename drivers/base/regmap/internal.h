// The register map's own record and the calls its files share: the format
// writers, the locked internal I/O routes, the cache core and its back ends,
// and the debugfs hooks.
#pragma once

#include <orvek/gfp.h>
#include <orvek/list.h>
#include <orvek/mutex.h>
#include <orvek/rbtree.h>
#include <orvek/regmap.h>
#include <orvek/wait.h>

namespace orvek {

struct dentry;

// One in-flight asynchronous write; records go to the map's spare list when
// they complete and are freed with the map.
struct regmap_async {
    list_head list;
    regmap* map;
    void* work_buf;
};

struct regmap_format {
    size_t buf_size;
    size_t reg_bytes;
    size_t pad_bytes;
    size_t val_bytes;
    s8 reg_downshift;
    void (*format_write)(regmap* map, unsigned int reg, unsigned int val);
    void (*format_reg)(void* buf, unsigned int reg, unsigned int shift);
    void (*format_val)(void* buf, unsigned int val, unsigned int shift);
    unsigned int (*parse_val)(const void* buf);
    void (*parse_inplace)(void* buf);
};

struct regcache_ops;

// One block of consecutive printable registers in the debugfs dump.
struct regmap_debugfs_off_cache {
    list_head list;
    loff_t min;
    loff_t max;
    unsigned int base_reg;
    unsigned int max_reg;
};

struct regmap_range_node {
    rb_node node;
    const char* name;
    regmap* map;
    unsigned int range_min;
    unsigned int range_max;
    unsigned int selector_reg;
    unsigned int selector_mask;
    int selector_shift;
    unsigned int window_start;
    unsigned int window_len;
};

// Every field below lock_arg is guarded by the map lock unless it says
// otherwise.
struct regmap {
    struct mutex mutex;          // the mutex kind
    unsigned long spinlock_flags;  // saved interrupt state of the spin-lock kinds
    regmap_lock lock;
    regmap_unlock unlock;
    void* lock_arg;
    gfp_t alloc_flags;
    unsigned int reg_base;

    device* dev;
    void* work_buf;
    regmap_format format;
    const regmap_bus* bus;
    void* bus_context;
    const char* name;

    // Asynchronous writes; the lists are guarded by disabling interrupts.
    bool async;
    waitqueue_head async_waitq;
    list_head async_list;
    list_head async_free;
    int async_ret;

    // debugfs; the offset cache is guarded by cache_lock.
    bool debugfs_disable;
    dentry* debugfs;
    const char* debugfs_name;
    unsigned int debugfs_reg_len;
    unsigned int debugfs_val_len;
    unsigned int debugfs_tot_len;
    list_head debugfs_off_cache;
    struct mutex cache_lock;
    list_head debugfs_early;  // link in the early list (no root yet)

    unsigned int max_register;
    bool (*writeable_reg)(device* dev, unsigned int reg);
    bool (*readable_reg)(device* dev, unsigned int reg);
    bool (*volatile_reg)(device* dev, unsigned int reg);
    bool (*precious_reg)(device* dev, unsigned int reg);
    bool (*writeable_noinc_reg)(device* dev, unsigned int reg);
    bool (*readable_noinc_reg)(device* dev, unsigned int reg);
    const regmap_access_table* wr_table;
    const regmap_access_table* rd_table;
    const regmap_access_table* volatile_table;
    const regmap_access_table* precious_table;
    const regmap_access_table* wr_noinc_table;
    const regmap_access_table* rd_noinc_table;

    int (*reg_read)(void* context, unsigned int reg, unsigned int* val);
    int (*reg_write)(void* context, unsigned int reg, unsigned int val);
    int (*reg_update_bits)(void* context, unsigned int reg, unsigned int mask, unsigned int val);
    int (*read)(void* context, const void* reg_buf, size_t reg_size, void* val_buf, size_t val_size);
    int (*write)(void* context, const void* data, size_t count);
    bool defer_caching;

    unsigned long read_flag_mask;
    unsigned long write_flag_mask;
    int reg_pad_shift;
    int reg_stride;
    int reg_stride_order;

    // The cache.
    const regcache_ops* cache_ops;
    regcache_type cache_type;
    unsigned int cache_size_raw;
    unsigned int cache_word_size;
    unsigned int num_reg_defaults;
    unsigned int num_reg_defaults_raw;
    bool cache_only;
    bool cache_bypass;
    bool cache_free;  // reg_defaults_raw was read from the hardware
    reg_default* reg_defaults;
    const void* reg_defaults_raw;
    void* cache;
    bool cache_dirty;
    bool no_sync_defaults;
    reg_sequence* patch;
    int patch_regs;

    bool use_single_read;
    bool use_single_write;
    bool can_multi_write;
    size_t max_raw_read;
    size_t max_raw_write;

    rb_root range_tree;
    void* selector_work_buf;

    void* hwlock;
    bool can_sleep;
};

// One cache back end.
struct regcache_ops {
    const char* name;
    regcache_type type;
    int (*init)(regmap* map);
    int (*exit)(regmap* map);
    void (*debugfs_init)(regmap* map);
    int (*read)(regmap* map, unsigned int reg, unsigned int* value);
    int (*write)(regmap* map, unsigned int reg, unsigned int value);
    int (*sync)(regmap* map, unsigned int min, unsigned int max);
    int (*drop)(regmap* map, unsigned int min, unsigned int max);
};

extern const regcache_ops regcache_rbtree_ops;
extern const regcache_ops regcache_flat_ops;
extern const regcache_ops regcache_maple_ops;

// The register index places after reg.
inline unsigned int regmap_get_offset(const regmap* map, unsigned int index)
{
    if (map->reg_stride_order >= 0)
        return index << map->reg_stride_order;
    return index * unsigned(map->reg_stride);
}

inline unsigned int regcache_get_index_by_order(const regmap* map, unsigned int reg)
{
    return reg >> map->reg_stride_order;
}

// Internal routes; the caller holds the map lock.
bool regmap_writeable_noinc(regmap* map, unsigned int reg);
bool regmap_readable_noinc(regmap* map, unsigned int reg);
int _regmap_read(regmap* map, unsigned int reg, unsigned int* val);
int _regmap_write(regmap* map, unsigned int reg, unsigned int val);
int _regmap_raw_write(regmap* map, unsigned int reg, const void* val, size_t val_len, bool noinc);
regmap_range_node* regmap_range_lookup(regmap* map, unsigned int reg);

// The routes the constructor installs as reg_read and reg_write; each gets
// the map as its context.
int regmap_bus_read(void* context, unsigned int reg, unsigned int* val);
int regmap_bus_reg_read(void* context, unsigned int reg, unsigned int* val);
int regmap_bus_reg_write(void* context, unsigned int reg, unsigned int val);
int regmap_bus_formatted_write(void* context, unsigned int reg, unsigned int val);
int regmap_bus_raw_write(void* context, unsigned int reg, unsigned int val);

// The cache core.
int regcache_init(regmap* map, const regmap_config* config);
void regcache_exit(regmap* map);
int regcache_read(regmap* map, unsigned int reg, unsigned int* value);
int regcache_write(regmap* map, unsigned int reg, unsigned int value);
int regcache_lookup_reg(regmap* map, unsigned int reg);
bool regcache_reg_needs_sync(regmap* map, unsigned int reg, unsigned int val);
int regcache_sync_block(regmap* map, void* block, unsigned long* cache_present, unsigned int block_base,
                        unsigned int start, unsigned int end);
bool regcache_set_val(regmap* map, void* base, unsigned int idx, unsigned int val);
unsigned int regcache_get_val(regmap* map, const void* base, unsigned int idx);

// debugfs.
void regmap_debugfs_init(regmap* map);
void regmap_debugfs_exit(regmap* map);
// Start-up: creates the "regmap" root and the directories of the maps made
// before it.
void regmap_debugfs_initcall();
int regmap_initcall();
extern dentry* regmap_debugfs_root;

// The board's map lock-class names, used for lock diagnostics.
inline constexpr const char* regmap_mutex_class = "&map->mutex";

}  // namespace orvek
