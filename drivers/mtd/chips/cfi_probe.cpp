// Finding CFI chips in a flash window: the bus layouts (chips side by side
// and their width), how many chip sets fill the window, their query
// structure and identifiers, and the hand-over to the command-set driver the
// chips ask for.
#include <orvek/bitmap.h>
#include <orvek/byteorder.h>
#include <orvek/export.h>
#include <orvek/init.h>
#include <orvek/kmod.h>
#include <orvek/module.h>
#include <orvek/mtd/cfi.h>
#include <orvek/mtd/mtd.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>

namespace orvek {

namespace {

// The first chip set: its query structure and identifiers.
// A 256 MiB part built of two 128 MiB chips reports the size and regions of
// one chip: it is probed as two.
void fixup_s70gl02gs_chips(cfi_array* cfi)
{
    if (cfi->mfr_id != CFI_MFR_AMD || cfi->chip_id != 0x4801)
        return;
    cfi->query->dev_size = 27;
    u32 w = 0x020003ff;
    memcpy(&cfi->query->erase_region_info[0], &w, 4);
    pr_warn("Bad S70GL02GS CFI data; adjust to detect 2 chips\n");
}

// Runs from cfi_probe_chip while numchips is still 0, with the chips at offset 0 already in query
// mode. On success cfi->query points to a heap block that mtd_do_chip_probe frees on its failure
// paths; the result is 1 for success and 0 for no usable chip.
int cfi_chip_setup(map_info* map, cfi_array* cfi)
{
    // Turns an offset counted in chip words into a byte offset in the window. Two x16 chips side
    // by side give 2 * 2 = 4, so query offset 0x2c is read at 0xb0.
    int ofs_factor = cfi->interleave * cfi->device_type;
    u32 base = 0;
    // The region count is read ahead of the rest because it decides the size of the allocation:
    // each erase region adds four bytes after the fixed structure.
    int num_erase_regions = cfi_read_query(map, base + u32(0x2c * ofs_factor));
    if (!num_erase_regions)
        return 0;
    size_t size = sizeof(cfi_query) + size_t(num_erase_regions) * 4;
    auto* q = static_cast<cfi_query*>(kmalloc(size, GFP_KERNEL));
    if (!q)
        return 0;
    cfi->query = q;
    memset(q, 0, sizeof(cfi_query));
    cfi->cfi_mode = CFI_MODE_CFI;
    cfi->sector_erase_cmd = cfi_build_cmd(0x30, map, cfi);

    auto* bytes = reinterpret_cast<u8*>(q);
    // The structure starts at chip offset 0x10, one byte per chip word. This copy must finish
    // before the reset below takes the chips out of query mode.
    for (size_t i = 0; i < size; ++i)
        bytes[i] = cfi_read_query(map, base + u32((0x10 + i) * ofs_factor));

    // The bytes were stored in the chip's little-endian order, so every multi-byte field is
    // converted in place. Later tests of primary_id and the erase regions rely on host order.
    q->primary_id = le16_to_cpu(le16(q->primary_id));
    q->primary_ext_addr = le16_to_cpu(le16(q->primary_ext_addr));
    q->alt_id = le16_to_cpu(le16(q->alt_id));
    q->alt_ext_addr = le16_to_cpu(le16(q->alt_ext_addr));
    q->interface_desc = le16_to_cpu(le16(q->interface_desc));
    q->max_buf_write_size = le16_to_cpu(le16(q->max_buf_write_size));
    for (int i = 0; i < num_erase_regions; ++i) {
        u32 w;
        memcpy(&w, &q->erase_region_info[i], 4);
        w = le32_to_cpu(le32(w));
        memcpy(&q->erase_region_info[i], &w, 4);
    }

    // Needs primary_id in host order. The unlock addresses chosen here are used at once for the
    // autoselect sequence.
    if (q->primary_id == P_ID_SST_OLD) {
        cfi->unlock_addr1 = 0x5555;
        cfi->unlock_addr2 = 0x2aaa;
    } else {
        cfi->unlock_addr1 = 0x555;
        cfi->unlock_addr2 = 0x2aa;
    }
    // The autoselect identifiers.
    cfi_send_gen_cmd(0xf0, 0, base, map, cfi, cfi->device_type, nullptr);
    // Two unlock cycles must come before 0x90, and in this order, or the chip doesn't enter
    // autoselect mode and the reads below return array data.
    cfi_send_gen_cmd(0xaa, u32(cfi->unlock_addr1), base, map, cfi, cfi->device_type, nullptr);
    cfi_send_gen_cmd(0x55, u32(cfi->unlock_addr2), base, map, cfi, cfi->device_type, nullptr);
    cfi_send_gen_cmd(0x90, u32(cfi->unlock_addr1), base, map, cfi, cfi->device_type, nullptr);
    cfi->mfr_id = cfi_read_query16(map, base);
    cfi->chip_id = cfi_read_query16(map, base + u32(ofs_factor));
    // Extended device identifiers of AMD-family parts.
    if (cfi->mfr_id == CFI_MFR_AMD && (cfi->chip_id & 0xff) == 0x7e)
        cfi->chip_id = cfi_read_query(map, base + u32(0xe * ofs_factor)) << 8 |
                       cfi_read_query(map, base + u32(0xf * ofs_factor));

    // Puts the chips back into read mode, so that the window shows flash contents again before the
    // probe moves on.
    cfi_qry_mode_off(base, map, cfi);

    fixup_s70gl02gs_chips(cfi);

    pr_info("%s: Found %d x%d devices at 0x%x in %d-bit bank. Manufacturer ID %#08x Chip ID %#08x\n", map->name,
            cfi->interleave, cfi->device_type * 8, unsigned(base), map->bankwidth * 8, unsigned(cfi->mfr_id),
            unsigned(cfi->chip_id));
    return 1;
}

// Works in two ways. With numchips at 0 it identifies the first chip set and never touches
// chip_map, which may then be null; afterwards it checks whether base holds a further set of the
// same kind and records it in chip_map and numchips.
int cfi_probe_chip(map_info* map, u32 base, unsigned long* chip_map, cfi_array* cfi)
{
    if (base >= map->size) {
        pr_notice("Probe at base[0x00](0x%08lx) past the end of the map(0x%08lx)\n", (unsigned long)base,
                  map->size - 1);
        return 0;
    }
    if (base + 0xff >= map->size) {
        pr_notice("Probe at base[0x55](0x%08lx) past the end of the map(0x%08lx)\n", (unsigned long)base + 0x55,
                  map->size - 1);
        return 0;
    }
    if (!cfi_qry_mode_on(base, map, cfi))
        return 0;
    if (!cfi->numchips)
        return cfi_chip_setup(map, cfi);

    // An earlier chip set that answers here too means the address lines of
    // this position are not decoded.
    for (unsigned long i = 0; i < (base >> cfi->chipshift); ++i) {
        // Only positions below base are compared. With chipshift 24 and base 0x2000000, those are
        // positions 0 and 1, starting at 0 and 0x1000000.
        unsigned long start = i << cfi->chipshift;
        if (!test_bit(i, chip_map))
            continue;
        if (cfi_qry_present(map, u32(start), cfi)) {
            // Query data at an earlier set is not proof of an alias, as its flash contents may
            // hold the same bytes. If leaving query mode there makes them vanish, both addresses
            // reached one chip.
            cfi_qry_mode_off(u32(start), map, cfi);
            if (!cfi_qry_present(map, u32(start), cfi)) {
                pr_debug("%s: Found an alias at 0x%x for the chip at 0x%lx\n", map->name, unsigned(base), start);
                return 0;
            }
            // The earlier set still shows the query bytes as ordinary data. If base also shows
            // them once in read mode, the two are taken to be the same chip.
            cfi_qry_mode_off(base, map, cfi);
            if (cfi_qry_present(map, base, cfi)) {
                pr_debug("%s: Found an alias at 0x%x for the chip at 0x%lx\n", map->name, unsigned(base), start);
                return 0;
            }
        }
    }
    // The bit and the count change together: mtd_do_chip_probe sizes its chip array from numchips
    // and fills it from the set bits.
    __set_bit(base >> cfi->chipshift, chip_map);
    cfi->numchips++;
    cfi_qry_mode_off(base, map, cfi);
    pr_info("%s: Found %d x%d devices at 0x%x in %d-bit bank\n", map->name, cfi->interleave, cfi->device_type * 8,
            unsigned(base), map->bankwidth * 8);
    return 1;
}

// Every layout of chips side by side (1 or 2) and chip width (x8 to x32)
// that fills the bank width, widest interleave first.
int genprobe_new_chip(map_info* map, const chip_probe_method* cp, cfi_array* cfi)
{
    // This is the lower bound of the interleave loop. A bank width of 8 gives 2, since a single
    // x32 chip can't fill it; widths 1, 2 and 4 give 1.
    int max_chips = map->bankwidth / 4;
    if (max_chips < 1)
        max_chips = 1;
    for (int nr_chips = map->bankwidth; nr_chips >= max_chips; nr_chips >>= 1) {
        if (nr_chips != 1 && nr_chips != 2)
            continue;
        cfi->interleave = nr_chips;
        // The type is a width in bytes and doubles up to x32, so chips wider than their share of
        // the bus are tried too. Bank width 2 tries two chips as x8, x16 and x32, then one as x16
        // and x32.
        for (int type = map->bankwidth / nr_chips; type <= CFI_DEVICETYPE_X32; type <<= 1) {
            cfi->device_type = type;
            if (cp->probe_chip(map, 0, nullptr, cfi))
                return 1;
        }
    }
    return 0;
}

// Finds the command-set driver by symbol name: type 0x0701 looks up cfi_cmdset_0701. If it is
// absent, a module of that name is requested and the lookup repeated; only the second lookup
// decides the outcome.
mtd_device* cfi_cmdset_unknown(map_info* map, int primary)
{
    cfi_array* cfi = cfi_of(map);
    u16 type = primary ? cfi->query->primary_id : cfi->query->alt_id;
    char* probename = kasprintf(GFP_KERNEL, "cfi_cmdset_%4.4X", type);
    if (!probename)
        return nullptr;
    using cmdset_fn = mtd_device* (*)(map_info*, int);
    auto probe_function = reinterpret_cast<cmdset_fn>(__symbol_get(probename));
    if (!probe_function) {
        request_module("cfi_cmdset_%4.4X", type);
        probe_function = reinterpret_cast<cmdset_fn>(__symbol_get(probename));
    }
    mtd_device* mtd = nullptr;
    if (probe_function) {
        mtd = probe_function(map, primary);
        __symbol_put(probename);
    } else {
        pr_notice("Support for command set %04X not present\n", type);
    }
    kfree(probename);
    return mtd;
}

mtd_device* check_cmd_set(map_info* map, int primary)
{
    cfi_array* cfi = cfi_of(map);
    u16 type = primary ? cfi->query->primary_id : cfi->query->alt_id;
    // Both values are treated as no command set, so the caller can go on to the alternate one.
    if (type == 0x0000 || type == 0xffff)
        return nullptr;
    switch (type) {
    case P_ID_INTEL_EXT:
    case P_ID_INTEL_STD:
    case P_ID_INTEL_PERFORMANCE:
        return cfi_cmdset_0001(map, primary);
    case P_ID_AMD_STD:
    case P_ID_WINBOND:
    case P_ID_SST_OLD:
        return cfi_cmdset_0002(map, primary);
    default:
        return cfi_cmdset_unknown(map, primary);
    }
}

const chip_probe_method cfi_chip_probe = {"CFI", cfi_probe_chip};

mtd_chip_driver cfi_chipdrv = {cfi_probe, nullptr, nullptr, "cfi_probe", {}};

int cfi_probe_init()
{
    register_mtd_chip_driver(&cfi_chipdrv);
    return 0;
}

}  // namespace

mtd_device* mtd_do_chip_probe(map_info* map, const chip_probe_method* cp)
{
    // Scratch description on the stack, since the number of chip sets isn't known yet. Its zeroed
    // numchips is what sends the first probe into cfi_chip_setup.
    cfi_array cfi_stack{};
    cfi_array* cfi = &cfi_stack;
    if (!genprobe_new_chip(map, cp, cfi))
        return nullptr;

    // dev_size is the base-2 logarithm of one chip's size in bytes. Two interleaved chips double
    // it: 24 (16 MiB) becomes 25, a 32 MiB set.
    cfi->chipshift = cfi->query->dev_size;
    if (cfi->interleave == 2)
        cfi->chipshift += 1;
    // Must be set before the loop below, or each further probe would be handled as a first chip
    // set and allocate another query structure.
    cfi->numchips = 1;
    // No chip set of 4 GiB or more fits a 32-bit window, and the query
    // entry sequences address a chip set up to its 0x5555th word: a smaller
    // one would send them past its end (and past the window's).
    if (cfi->chipshift >= 32 || (1UL << cfi->chipshift) <= cfi_build_cmd_addr(0x5555, map, cfi)) {
        kfree(cfi->query);
        return nullptr;
    }

    unsigned long max_chips = map->size >> cfi->chipshift;
    if (!max_chips) {
        pr_warn("NOR chip too large to fit in mapping. Attempting to cope...\n");
        max_chips = 1;
    }
    unsigned long* chip_map = bitmap_zalloc(unsigned(max_chips), GFP_KERNEL);
    if (!chip_map) {
        kfree(cfi->query);
        return nullptr;
    }
    __set_bit(0, chip_map);
    // The result can be ignored because a successful probe records itself in chip_map and
    // numchips.
    for (unsigned long i = 1; i < max_chips; ++i)
        cp->probe_chip(map, u32(i << cfi->chipshift), chip_map, cfi);

    size_t sz = sizeof(cfi_array) + sizeof(cfi_chip) * size_t(cfi->numchips);
    auto* retcfi = static_cast<cfi_array*>(kmalloc(sz, GFP_KERNEL));
    if (!retcfi) {
        kfree(cfi->query);
        bitmap_free(chip_map);
        return nullptr;
    }
    // Copies the query pointer too, so from here the structure belongs to retcfi and is freed
    // through it.
    memcpy(retcfi, cfi, sizeof(cfi_array));
    memset(&retcfi->chips[0], 0, sizeof(cfi_chip) * size_t(cfi->numchips));
    int j = 0;
    for (unsigned long i = 0; i < max_chips && j < cfi->numchips; ++i) {
        if (!test_bit(i, chip_map))
            continue;
        cfi_chip* pchip = &retcfi->chips[j++];
        // Positions may have gaps: with bits 0 and 2 set, chips[0] starts at 0 and chips[1] at 2
        // << chipshift.
        pchip->start = i << cfi->chipshift;
        pchip->state = FL_READY;
        init_waitqueue_head(&pchip->wq);
        mutex_init(&pchip->mutex);
    }
    bitmap_free(chip_map);

    // The command-set drivers are handed only the map, so the description has to be attached
    // before they are called. It stays attached on success.
    map->chip_priv = retcfi;
    mtd_device* mtd = check_cmd_set(map, 1);
    if (!mtd)
        mtd = check_cmd_set(map, 0);
    if (mtd) {
        if (mtd->size > map->size) {
            pr_warn("Reducing visibility of %ldKiB chip to %ldKiB\n", (long)(mtd->size >> 10),
                    (long)(map->size >> 10));
            // Keeps accesses inside the window when the chip set is larger than the mapping.
            mtd->size = map->size;
        }
        return mtd;
    }
    pr_warn("gen_probe: No supported Vendor Command Set found\n");
    kfree(retcfi->query);
    kfree(retcfi);
    // Leaves no pointer to the freed description in the map.
    map->chip_priv = nullptr;
    return nullptr;
}

mtd_device* cfi_probe(map_info* map) { return mtd_do_chip_probe(map, &cfi_chip_probe); }

device_initcall(cfi_probe_init);

EXPORT_SYMBOL(mtd_do_chip_probe);

}  // namespace orvek
