// Memory-mapped flash windows: the window record with its bus accessors, the
// registry of chip drivers that probe a window, and the bus-word helpers the
// chip drivers build commands and data with.
//
// A bus word (`map_word`) is what one access of `bankwidth` bytes moves. Its
// value is the one the processor's own (big-endian) load of those bytes
// gives: byte i of the word, counted from the lowest address, sits at bits
// (bankwidth - 1 - i) x 8.
#pragma once

#include <orvek/list.h>
#include <orvek/types.h>

namespace orvek {

struct module;
struct device_node;
struct mtd_device;

struct map_word {
    unsigned long x[1];
};

// The largest bank width supported, in bytes.
constexpr int MAX_MAP_BANKWIDTH = 4;

// The window's `phys` when the flash must not be mapped for direct access.
constexpr u32 NO_XIP = ~u32(0);

// Byte order of the chips relative to the bus (`swap`).
constexpr int CFI_HOST_ENDIAN = 1;
constexpr int CFI_LITTLE_ENDIAN = 2;
constexpr int CFI_BIG_ENDIAN = 3;

struct mtd_chip_driver;

struct map_info {
    const char* name;
    unsigned long size;
    u32 phys;
    void __iomem* virt;
    void* cached;
    int swap;
    int bankwidth;
    map_word (*read)(map_info* map, unsigned long ofs);
    void (*copy_from)(map_info* map, void* to, unsigned long from, ssize_t len);
    void (*write)(map_info* map, map_word datum, unsigned long ofs);
    void (*copy_to)(map_info* map, unsigned long to, const void* from, ssize_t len);
    void (*inval_cache)(map_info* map, unsigned long from, ssize_t len);
    void (*set_vpp)(map_info* map, int on);
    unsigned long pfow_base;
    unsigned long priv_1;
    unsigned long priv_2;
    struct device_node* device_node;
    void* chip_priv;
    mtd_chip_driver* chip_driver;
};

// A chip driver; `probe` returns the device made from the chips it finds in
// a window, or null.
struct mtd_chip_driver {
    mtd_device* (*probe)(map_info* map);
    void (*destroy)(mtd_device* mtd);
    struct module* module;
    const char* name;
    list_head list;
};

ORVEK_C_BEGIN
void register_mtd_chip_driver(mtd_chip_driver* drv);
void unregister_mtd_chip_driver(mtd_chip_driver* drv);
// Probes the window with the driver of that name (asking for its module when
// none is registered); null when there is no such driver or it found nothing.
mtd_device* do_map_probe(const char* name, map_info* map);
// Frees a device made by do_map_probe, through its chip driver's destroy.
void map_destroy(mtd_device* mtd);

// Fills the four accessors of a window of bank width 1, 2 or 4 with plain
// accesses of its mapping.
void simple_map_init(map_info* map);
ORVEK_C_END

// ---- Accessors and bus-word helpers ---------------------------------------

inline map_word map_read(map_info* map, unsigned long ofs) { return map->read(map, ofs); }
inline void map_write(map_info* map, map_word w, unsigned long ofs) { map->write(map, w, ofs); }
inline void map_copy_from(map_info* map, void* to, unsigned long from, ssize_t len)
{
    map->copy_from(map, to, from, len);
}
inline void map_copy_to(map_info* map, unsigned long to, const void* from, ssize_t len)
{
    map->copy_to(map, to, from, len);
}

inline unsigned long map_bankmask(const map_info* map)
{
    return map->bankwidth == 4 ? 0xffffffffUL : (1UL << (map->bankwidth * 8)) - 1;
}

inline bool map_word_equal(const map_info* map, map_word a, map_word b)
{
    return ((a.x[0] ^ b.x[0]) & map_bankmask(map)) == 0;
}
inline map_word map_word_and(map_word a, map_word b) { return {{a.x[0] & b.x[0]}}; }
inline map_word map_word_or(map_word a, map_word b) { return {{a.x[0] | b.x[0]}}; }
inline map_word map_word_clr(map_word a, map_word b) { return {{a.x[0] & ~b.x[0]}}; }
// Every bit of mask set in val.
inline bool map_word_andequal(const map_info* map, map_word val, map_word mask)
{
    return ((val.x[0] & mask.x[0]) & map_bankmask(map)) == (mask.x[0] & map_bankmask(map));
}
inline bool map_word_bitsset(const map_info* map, map_word val, map_word bits)
{
    return (val.x[0] & bits.x[0] & map_bankmask(map)) != 0;
}
inline map_word map_word_ff(const map_info* map) { return {{map_bankmask(map)}}; }

// The bus word held by `bankwidth` bytes of a buffer.
map_word map_word_load(const map_info* map, const void* ptr);
// Replaces len bytes of the word from `start` (byte index in the word) with
// the buffer's bytes.
map_word map_word_load_partial(const map_info* map, map_word orig, const u8* buf, int start, int len);

}  // namespace orvek
