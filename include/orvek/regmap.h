// Register maps: one way for a driver to read and write the registers of a
// device whatever the bus behind them. A map turns register numbers and
// values into bus messages of a fixed layout, serialises access with a lock
// of a chosen kind, applies per-register access rules, reaches indirectly
// addressed ranges through a page selector, and may keep a cache of register
// values. On top of a map sit interrupt chips built from status, mask and
// acknowledge registers, and a debugfs view under "regmap".
#pragma once

#include <orvek/compiler.h>
#include <orvek/err.h>
#include <orvek/types.h>

namespace orvek {

struct device;
struct fwnode_handle;
struct irq_domain;
struct regmap;
struct regmap_async;
struct regmap_field;
struct regmap_irq_chip_data;

// Kinds of register cache.
enum regcache_type : int {
    REGCACHE_NONE = 0,
    REGCACHE_RBTREE = 1,
    REGCACHE_FLAT = 2,
    REGCACHE_MAPLE = 3,
};

// Byte orders of register numbers and values; native is the processor's own.
enum regmap_endian : int {
    REGMAP_ENDIAN_DEFAULT = 0,
    REGMAP_ENDIAN_BIG = 1,
    REGMAP_ENDIAN_LITTLE = 2,
    REGMAP_ENDIAN_NATIVE = 3,
};

// A power-on value of one register.
struct reg_default {
    unsigned int reg;
    unsigned int def;
};

// One entry of a multi-register write: register, value and a wait after it
// in microseconds (0 none).
struct reg_sequence {
    unsigned int reg;
    unsigned int def;
    unsigned int delay_us;
};

// An inclusive run of register numbers.
struct regmap_range {
    unsigned int range_min;
    unsigned int range_max;
};

inline constexpr regmap_range regmap_reg_range(unsigned int low, unsigned int high) { return {low, high}; }

// Access rules by table: a register is allowed when it lies in no no_range
// and, when yes_ranges are given, in one of them.
struct regmap_access_table {
    const regmap_range* yes_ranges;
    unsigned int n_yes_ranges;
    const regmap_range* no_ranges;
    unsigned int n_no_ranges;
};

// An indirectly addressed range: virtual registers range_min..range_max are
// seen page by page through window_start..window_start + window_len - 1,
// the page being chosen by selector_reg under selector_mask.
struct regmap_range_cfg {
    const char* name;
    unsigned int range_min;
    unsigned int range_max;
    unsigned int selector_reg;
    unsigned int selector_mask;
    int selector_shift;
    unsigned int window_start;
    unsigned int window_len;
};

using regmap_lock = void (*)(void* arg);
using regmap_unlock = void (*)(void* arg);

// The description a map is made from; read only at creation and by
// regmap_reinit_cache.
struct regmap_config {
    const char* name;
    int reg_bits;
    int reg_stride;
    int reg_downshift;
    unsigned int reg_base;
    int pad_bits;
    int val_bits;
    bool (*writeable_reg)(device* dev, unsigned int reg);
    bool (*readable_reg)(device* dev, unsigned int reg);
    bool (*volatile_reg)(device* dev, unsigned int reg);
    bool (*precious_reg)(device* dev, unsigned int reg);
    bool (*writeable_noinc_reg)(device* dev, unsigned int reg);
    bool (*readable_noinc_reg)(device* dev, unsigned int reg);
    bool disable_locking;
    regmap_lock lock;
    regmap_unlock unlock;
    void* lock_arg;
    int (*reg_read)(void* context, unsigned int reg, unsigned int* val);
    int (*reg_write)(void* context, unsigned int reg, unsigned int val);
    int (*reg_update_bits)(void* context, unsigned int reg, unsigned int mask, unsigned int val);
    int (*read)(void* context, const void* reg_buf, size_t reg_size, void* val_buf, size_t val_size);
    int (*write)(void* context, const void* data, size_t count);
    size_t max_raw_read;
    size_t max_raw_write;
    bool fast_io;
    bool io_port;
    unsigned int max_register;
    const regmap_access_table* wr_table;
    const regmap_access_table* rd_table;
    const regmap_access_table* volatile_table;
    const regmap_access_table* precious_table;
    const regmap_access_table* wr_noinc_table;
    const regmap_access_table* rd_noinc_table;
    const reg_default* reg_defaults;
    unsigned int num_reg_defaults;
    regcache_type cache_type;
    const void* reg_defaults_raw;
    unsigned int num_reg_defaults_raw;
    unsigned long read_flag_mask;
    unsigned long write_flag_mask;
    bool zero_flag_mask;
    bool use_single_read;
    bool use_single_write;
    bool use_relaxed_mmio;
    bool can_multi_write;
    regmap_endian reg_format_endian;
    regmap_endian val_format_endian;
    const regmap_range_cfg* ranges;
    unsigned int num_ranges;
    bool use_hwlock;
    bool use_raw_spinlock;
    unsigned int hwlock_id;
    unsigned int hwlock_mode;
    bool can_sleep;
};

// hwlock_mode values.
constexpr unsigned int HWLOCK_IRQSTATE = 1;
constexpr unsigned int HWLOCK_IRQ = 2;

// A bus: message-level callbacks of the code that reaches the device. Every
// callback returns 0 or a negative error number.
struct regmap_bus {
    bool fast_io;
    bool free_on_exit;  // the record is freed with the map (and on a failed creation)
    int (*write)(void* context, const void* data, size_t count);
    int (*gather_write)(void* context, const void* reg, size_t reg_len, const void* val, size_t val_len);
    int (*async_write)(void* context, const void* reg, size_t reg_len, const void* val, size_t val_len,
                       regmap_async* async);
    int (*reg_write)(void* context, unsigned int reg, unsigned int val);
    int (*reg_noinc_write)(void* context, unsigned int reg, const void* val, size_t val_count);
    int (*reg_update_bits)(void* context, unsigned int reg, unsigned int mask, unsigned int val);
    int (*read)(void* context, const void* reg_buf, size_t reg_size, void* val_buf, size_t val_size);
    int (*reg_read)(void* context, unsigned int reg, unsigned int* val);
    int (*reg_noinc_read)(void* context, unsigned int reg, void* val, size_t val_count);
    void (*free_context)(void* context);
    regmap_async* (*async_alloc)();
    u8 read_flag_mask;
    regmap_endian reg_format_endian_default;
    regmap_endian val_format_endian_default;
    size_t max_raw_read;
    size_t max_raw_write;
};

// A driver's description of a bit field: bits lsb..msb of reg, repeated
// id_size times id_offset registers apart.
struct reg_field {
    unsigned int reg;
    unsigned int lsb;
    unsigned int msb;
    unsigned int id_size;
    unsigned int id_offset;
};

inline constexpr reg_field REG_FIELD(unsigned int reg, unsigned int lsb, unsigned int msb)
{
    return {reg, lsb, msb, 0, 0};
}

// A field handle.
struct regmap_field {
    regmap* map;
    unsigned int mask;
    unsigned int shift;
    unsigned int reg;
    unsigned int id_size;
    unsigned int id_offset;
};

ORVEK_C_BEGIN

// Creation: the map or an error pointer (-EINVAL for a missing config, an
// unsupported format or a bad range, -ENOMEM). The lock key and name are for
// lock diagnostics only. The managed form releases the map at driver detach.
regmap* __regmap_init(device* dev, const regmap_bus* bus, void* bus_context, const regmap_config* config,
                      void* lock_key, const char* lock_name);
regmap* __devm_regmap_init(device* dev, const regmap_bus* bus, void* bus_context, const regmap_config* config,
                           void* lock_key, const char* lock_name);
void regmap_exit(regmap* map);
int regmap_reinit_cache(regmap* map, const regmap_config* config);
int regmap_attach_dev(device* dev, regmap* map, const regmap_config* config);
// The map a device registered under name (any with none), or null.
regmap* dev_get_regmap(device* dev, const char* name);

device* regmap_get_device(regmap* map);
bool regmap_can_raw_write(regmap* map);
size_t regmap_get_raw_read_max(regmap* map);
size_t regmap_get_raw_write_max(regmap* map);
int regmap_get_val_bytes(regmap* map);
int regmap_get_max_register(regmap* map);
int regmap_get_reg_stride(regmap* map);
bool regmap_might_sleep(regmap* map);
int regmap_parse_val(regmap* map, const void* buf, unsigned int* val);
regmap_endian regmap_get_val_endian(device* dev, const regmap_bus* bus, const regmap_config* config);
bool regmap_reg_in_ranges(unsigned int reg, const regmap_range* ranges, unsigned int nranges);
bool regmap_check_range_table(regmap* map, unsigned int reg, const regmap_access_table* table);

// Access rules of a map, as the read and write paths apply them.
bool regmap_writeable(regmap* map, unsigned int reg);
bool regmap_readable(regmap* map, unsigned int reg);
bool regmap_volatile(regmap* map, unsigned int reg);
bool regmap_precious(regmap* map, unsigned int reg);
bool regmap_cached(regmap* map, unsigned int reg);

// Register I/O. Each call takes the map lock for its whole work; values are
// passed in processor order, raw buffers in bus order. Errors: -EINVAL (bad
// argument or alignment), -EIO (access not allowed), -EBUSY (cache-only
// read), -ENOMEM, -ENOTSUPP, or the bus's own.
int regmap_read(regmap* map, unsigned int reg, unsigned int* val);
int regmap_read_bypassed(regmap* map, unsigned int reg, unsigned int* val);
int regmap_write(regmap* map, unsigned int reg, unsigned int val);
int regmap_write_async(regmap* map, unsigned int reg, unsigned int val);
int regmap_update_bits_base(regmap* map, unsigned int reg, unsigned int mask, unsigned int val, bool* change,
                            bool async, bool force);
int regmap_test_bits(regmap* map, unsigned int reg, unsigned int bits);
int regmap_raw_read(regmap* map, unsigned int reg, void* val, size_t val_len);
int regmap_raw_write(regmap* map, unsigned int reg, const void* val, size_t val_len);
int regmap_raw_write_async(regmap* map, unsigned int reg, const void* val, size_t val_len);
int regmap_bulk_read(regmap* map, unsigned int reg, void* val, size_t val_count);
int regmap_bulk_write(regmap* map, unsigned int reg, const void* val, size_t val_count);
int regmap_noinc_read(regmap* map, unsigned int reg, void* val, size_t val_len);
int regmap_noinc_write(regmap* map, unsigned int reg, const void* val, size_t val_len);
int regmap_multi_reg_write(regmap* map, const reg_sequence* regs, int num_regs);
int regmap_multi_reg_write_bypassed(regmap* map, const reg_sequence* regs, int num_regs);
int regmap_register_patch(regmap* map, const reg_sequence* regs, int num_regs);
int regmap_async_complete(regmap* map);
// Called by a bus when an asynchronous write ends.
void regmap_async_complete_cb(regmap_async* async, int ret);

// Field handles.
regmap_field* regmap_field_alloc(regmap* map, reg_field field);
regmap_field* devm_regmap_field_alloc(device* dev, regmap* map, reg_field field);
int regmap_field_bulk_alloc(regmap* map, regmap_field** fields, const reg_field* reg_fields, int num_fields);
int devm_regmap_field_bulk_alloc(device* dev, regmap* map, regmap_field** fields, const reg_field* reg_fields,
                                 int num_fields);
void regmap_field_free(regmap_field* field);
void regmap_field_bulk_free(regmap_field* field);
void devm_regmap_field_free(device* dev, regmap_field* field);
void devm_regmap_field_bulk_free(device* dev, regmap_field* field);
int regmap_field_read(regmap_field* field, unsigned int* val);
int regmap_fields_read(regmap_field* field, unsigned int id, unsigned int* val);
int regmap_field_test_bits(regmap_field* field, unsigned int bits);
int regmap_field_update_bits_base(regmap_field* field, unsigned int mask, unsigned int val, bool* change,
                                  bool async, bool force);
int regmap_fields_update_bits_base(regmap_field* field, unsigned int id, unsigned int mask, unsigned int val,
                                   bool* change, bool async, bool force);

// The register cache.
int regcache_sync(regmap* map);
int regcache_sync_region(regmap* map, unsigned int min, unsigned int max);
int regcache_drop_region(regmap* map, unsigned int min, unsigned int max);
void regcache_cache_only(regmap* map, bool enable);
void regcache_cache_bypass(regmap* map, bool enable);
void regcache_mark_dirty(regmap* map);
bool regcache_reg_cached(regmap* map, unsigned int reg);

ORVEK_C_END

inline regmap* regmap_init(device* dev, const regmap_bus* bus, void* bus_context, const regmap_config* config)
{
    return __regmap_init(dev, bus, bus_context, config, nullptr, config ? config->name : nullptr);
}
inline regmap* devm_regmap_init(device* dev, const regmap_bus* bus, void* bus_context,
                                const regmap_config* config)
{
    return __devm_regmap_init(dev, bus, bus_context, config, nullptr, config ? config->name : nullptr);
}
inline int regmap_update_bits(regmap* map, unsigned int reg, unsigned int mask, unsigned int val)
{
    return regmap_update_bits_base(map, reg, mask, val, nullptr, false, false);
}
inline int regmap_update_bits_check(regmap* map, unsigned int reg, unsigned int mask, unsigned int val,
                                    bool* change)
{
    return regmap_update_bits_base(map, reg, mask, val, change, false, false);
}
inline int regmap_write_bits(regmap* map, unsigned int reg, unsigned int mask, unsigned int val)
{
    return regmap_update_bits_base(map, reg, mask, val, nullptr, false, true);
}
inline int regmap_set_bits(regmap* map, unsigned int reg, unsigned int bits)
{
    return regmap_update_bits_base(map, reg, bits, bits, nullptr, false, false);
}
inline int regmap_clear_bits(regmap* map, unsigned int reg, unsigned int bits)
{
    return regmap_update_bits_base(map, reg, bits, 0, nullptr, false, false);
}
inline int regmap_field_write(regmap_field* field, unsigned int val)
{
    return regmap_field_update_bits_base(field, ~0u, val, nullptr, false, false);
}
inline int regmap_field_update_bits(regmap_field* field, unsigned int mask, unsigned int val)
{
    return regmap_field_update_bits_base(field, mask, val, nullptr, false, false);
}
inline int regmap_fields_write(regmap_field* field, unsigned int id, unsigned int val)
{
    return regmap_fields_update_bits_base(field, id, ~0u, val, nullptr, false, false);
}

// Interrupt chips on a map.

// One interrupt of a chip: its status bit(s) in the status register at
// reg_offset from the status base, and its trigger-type description.
struct regmap_irq_type {
    unsigned int type_reg_offset;
    unsigned int type_reg_mask;
    unsigned int type_rising_val;
    unsigned int type_falling_val;
    unsigned int type_level_low_val;
    unsigned int type_level_high_val;
    unsigned int types_supported;
};

struct regmap_irq {
    unsigned int reg_offset;
    unsigned int mask;
    regmap_irq_type type;
};

// Per main status bit: the status register offsets to read.
struct regmap_irq_sub_irq_map {
    unsigned int num_regs;
    unsigned int* offset;
};

struct regmap_irq_chip {
    const char* name;
    unsigned int main_status;
    unsigned int num_main_status_bits;
    const regmap_irq_sub_irq_map* sub_reg_offsets;
    int num_main_regs;
    unsigned int status_base;
    unsigned int mask_base;
    unsigned int unmask_base;
    unsigned int ack_base;
    unsigned int wake_base;
    const unsigned int* config_base;
    unsigned int irq_reg_stride;
    unsigned int init_ack_masked : 1;
    unsigned int mask_unmask_non_inverted : 1;
    unsigned int use_ack : 1;
    unsigned int ack_invert : 1;
    unsigned int clear_ack : 1;
    unsigned int status_invert : 1;
    unsigned int wake_invert : 1;
    unsigned int type_in_mask : 1;
    unsigned int clear_on_unmask : 1;
    unsigned int runtime_pm : 1;
    unsigned int no_status : 1;
    int num_regs;
    const regmap_irq* irqs;
    int num_irqs;
    int num_config_bases;
    int num_config_regs;
    int (*handle_pre_irq)(void* irq_drv_data);
    int (*handle_post_irq)(void* irq_drv_data);
    int (*handle_mask_sync)(int index, unsigned int mask_buf_def, unsigned int mask_buf, void* irq_drv_data);
    int (*set_type_config)(unsigned int** buf, unsigned int type, const regmap_irq* irq_data, int idx,
                           void* irq_drv_data);
    unsigned int (*get_irq_reg)(regmap_irq_chip_data* data, unsigned int base, int index);
    void* irq_drv_data;
};

ORVEK_C_BEGIN

// Builds the chip, its domain, and requests the parent line as a threaded,
// one-shot interrupt: 0 or an error (-EINVAL for a bad description,
// -ENOMEM, or the request's error), with nothing left behind on failure.
int regmap_add_irq_chip_fwnode(fwnode_handle* fwnode, regmap* map, int irq, int irq_flags, int irq_base,
                               const regmap_irq_chip* chip, regmap_irq_chip_data** data);
int regmap_add_irq_chip(regmap* map, int irq, int irq_flags, int irq_base, const regmap_irq_chip* chip,
                        regmap_irq_chip_data** data);
int devm_regmap_add_irq_chip_fwnode(device* dev, fwnode_handle* fwnode, regmap* map, int irq, int irq_flags,
                                    int irq_base, const regmap_irq_chip* chip, regmap_irq_chip_data** data);
int devm_regmap_add_irq_chip(device* dev, regmap* map, int irq, int irq_flags, int irq_base,
                             const regmap_irq_chip* chip, regmap_irq_chip_data** data);
void regmap_del_irq_chip(int irq, regmap_irq_chip_data* data);
void devm_regmap_del_irq_chip(device* dev, int irq, regmap_irq_chip_data* data);
int regmap_irq_chip_get_base(regmap_irq_chip_data* data);
int regmap_irq_get_virq(regmap_irq_chip_data* data, int irq);
irq_domain* regmap_irq_get_domain(regmap_irq_chip_data* data);
unsigned int regmap_irq_get_irq_reg_linear(regmap_irq_chip_data* data, unsigned int base, int index);
int regmap_irq_set_type_config_simple(unsigned int** buf, unsigned int type, const regmap_irq* irq_data,
                                      int idx, void* irq_drv_data);

ORVEK_C_END

}  // namespace orvek
