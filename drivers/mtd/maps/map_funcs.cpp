// Plain accessors of a flash window: one load or store of the bank width
// through the window's mapping, and copies through its mapping (or its cached
// mapping for reads).
#include <orvek/arch/barrier.h>
#include <orvek/bug.h>
#include <orvek/byteorder.h>
#include <orvek/export.h>
#include <orvek/io.h>
#include <orvek/mtd/map.h>
#include <orvek/string.h>

namespace orvek {

namespace {

map_word simple_map_read(map_info* map, unsigned long ofs)
{
    auto* p = static_cast<volatile u8 __iomem*>(map->virt) + ofs;
    switch (map->bankwidth) {
    case 1:
        return {{in_8(p)}};
    case 2:
        return {{in_be16(reinterpret_cast<volatile u16*>(p))}};
    default:
        return {{in_be32(reinterpret_cast<volatile u32*>(p))}};
    }
}

void simple_map_write(map_info* map, map_word w, unsigned long ofs)
{
    auto* p = static_cast<volatile u8 __iomem*>(map->virt) + ofs;
    switch (map->bankwidth) {
    case 1:
        out_8(p, u8(w.x[0]));
        break;
    case 2:
        out_be16(reinterpret_cast<volatile u16*>(p), u16(w.x[0]));
        break;
    default:
        out_be32(reinterpret_cast<volatile u32*>(p), u32(w.x[0]));
        break;
    }
    mb();
}

void simple_map_copy_from(map_info* map, void* to, unsigned long from, ssize_t len)
{
    if (map->cached)
        memcpy(to, static_cast<u8*>(map->cached) + from, size_t(len));
    else
        _memcpy_fromio(to, static_cast<volatile u8 __iomem*>(map->virt) + from, (unsigned long)len);
}

void simple_map_copy_to(map_info* map, unsigned long to, const void* from, ssize_t len)
{
    _memcpy_toio(static_cast<volatile u8 __iomem*>(map->virt) + to, from, (unsigned long)len);
}

}  // namespace

void simple_map_init(map_info* map)
{
    BUG_ON(map->bankwidth != 1 && map->bankwidth != 2 && map->bankwidth != 4);
    map->read = simple_map_read;
    map->write = simple_map_write;
    map->copy_from = simple_map_copy_from;
    map->copy_to = simple_map_copy_to;
}

map_word map_word_load(const map_info* map, const void* ptr)
{
    auto* b = static_cast<const u8*>(ptr);
    switch (map->bankwidth) {
    case 1:
        return {{b[0]}};
    case 2:
        return {{(unsigned long)(b[0]) << 8 | b[1]}};
    case 4:
        return {{get_unaligned_be32(b)}};
    default:
        BUG();
    }
}

map_word map_word_load_partial(const map_info* map, map_word orig, const u8* buf, int start, int len)
{
    for (int i = start; i < start + len; ++i) {
        int shift = (map->bankwidth - 1 - i) * 8;
        orig.x[0] &= ~(0xffUL << shift);
        orig.x[0] |= (unsigned long)(buf[i - start]) << shift;
    }
    return orig;
}

EXPORT_SYMBOL(simple_map_init);

}  // namespace orvek
