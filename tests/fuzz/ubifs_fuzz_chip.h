// The CFI NOR chip model under the UBIFS fuzz targets' UBI volumes: a chip
// at a fixed board address loaded with a ubinize image (the rest erased),
// probed through the CFI map driver, unlocked, and registered with one
// partition over the whole chip, which UBI takes as on the board.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <orvek/err.h>
#include <orvek/io.h>
#include <orvek/mtd/map.h>
#include <orvek/mtd/mtd.h>
#include <orvek/mtd/partitions.h>

#include <orvek/host/models.h>

namespace orvek::ubifs_fuzz {

constexpr phys_addr_t CHIP_BASE = 0xb0000000;

// Returns the partition's MTD device (held); stops the program when any
// step fails, as the chip is the target's fixed ground.
inline mtd_device* load_cfi_chip(host_cfi_flash* chip, map_info* map, const host_cfi_chip_type* type, u32 size,
                                 u32 erasesize, const char* image, const char* name, const char* part_name)
{
    if (host_cfi_flash_init(chip, CHIP_BASE, type, 1, 2, false, 1, nullptr))
        std::abort();
    std::memset(chip->data, 0xff, size);
    FILE* img = std::fopen(image, "rb");
    if (!img || std::fread(chip->data, 1, size, img) == 0)
        std::abort();
    std::fclose(img);
    map->name = name;
    map->size = chip->size;
    map->phys = u32(CHIP_BASE);
    map->bankwidth = 2;
    map->virt = ioremap(CHIP_BASE, chip->size);
    simple_map_init(map);
    mtd_device* mtd = do_map_probe("cfi_probe", map);
    if (!mtd || mtd->size != size || mtd->erasesize != erasesize)
        std::abort();
    if (mtd->_unlock)
        mtd->_unlock(mtd, 0, mtd->size);
    static mtd_partition whole;
    whole = {part_name, nullptr, MTDPART_SIZ_FULL, 0, 0, 0, nullptr};
    if (mtd_device_parse_register(mtd, nullptr, nullptr, &whole, 1))
        std::abort();
    mtd = get_mtd_device_nm(part_name);
    if (IS_ERR(mtd))
        std::abort();
    return mtd;
}

}  // namespace orvek::ubifs_fuzz
