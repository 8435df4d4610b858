// Chip detection and scan: identification from the ID bytes, the ID table,
// the parameter pages and the makers' decoders, the die count, the ECC
// scheme and page methods, the MTD fields and hooks, the interface timings,
// the secure regions and the bad-block table.
#include <orvek/bug.h>
#include <orvek/ctype.h>
#include <orvek/errno.h>
#include <orvek/mtd/nand-ecc-sw-hamming.h>
#include <orvek/mtd/rawnand.h>
#include <orvek/of.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/string.h>

#include "internals.h"

namespace orvek {

namespace {

// The older "nand-ecc-mode" property fills what the generic settings left
// unset.
void of_get_nand_ecc_legacy_user_config(nand_chip* chip, device_node* dn)
{
    nand_ecc_props& user = chip->base.ecc.user_conf;
    const char* mode;
    if (of_property_read_string(dn, "nand-ecc-mode", &mode))
        return;
    // Engine, algorithm and placement are tested separately, so one mode can fill several gaps:
    // hw_syndrome gives the on-host engine and interleaved placement, soft gives the software
    // engine and Hamming. A mode outside the list changes nothing.
    if (user.engine_type == NAND_ECC_ENGINE_TYPE_INVALID) {
        if (!strcasecmp(mode, "none"))
            user.engine_type = NAND_ECC_ENGINE_TYPE_NONE;
        else if (!strcasecmp(mode, "soft") || !strcasecmp(mode, "soft_bch"))
            user.engine_type = NAND_ECC_ENGINE_TYPE_SOFT;
        else if (!strcasecmp(mode, "hw") || !strcasecmp(mode, "hw_syndrome"))
            user.engine_type = NAND_ECC_ENGINE_TYPE_ON_HOST;
        else if (!strcasecmp(mode, "on-die"))
            user.engine_type = NAND_ECC_ENGINE_TYPE_ON_DIE;
    }
    if (user.algo == NAND_ECC_ALGO_UNKNOWN) {
        if (!strcasecmp(mode, "soft"))
            user.algo = NAND_ECC_ALGO_HAMMING;
        else if (!strcasecmp(mode, "soft_bch"))
            user.algo = NAND_ECC_ALGO_BCH;
    }
    if (user.placement == NAND_ECC_PLACEMENT_UNKNOWN && !strcasecmp(mode, "hw_syndrome"))
        user.placement = NAND_ECC_PLACEMENT_INTERLEAVED;
}

// Turns the device-tree node into chip options and a first ECC choice; without a node the driver's
// settings stand. It has to run before nand_detect, which takes the bus-width option set here as
// the expected width.
int rawnand_dt_init(nand_chip* chip)
{
    nanddev* nand = &chip->base;
    device_node* dn = nanddev_get_of_node(nand);
    if (!dn)
        return 0;
    u32 width;
    int ret = of_property_read_u32(dn, "nand-bus-width", &width);
    // A missing property reads as -EINVAL and means the 8-bit default. Other read errors are
    // passed on, and a width other than 8 or 16 is refused.
    if (ret == 0) {
        if (width == 16)
            chip->options |= NAND_OPT_BUS16;
        else if (width != 8)
            return -EINVAL;
    } else if (ret != -EINVAL) {
        return ret;
    }
    if (of_property_read_bool(dn, "nand-is-boot-medium"))
        chip->options |= NAND_OPT_BOOT_MEDIUM;
    if (of_property_read_bool(dn, "nand-on-flash-bbt"))
        chip->bbt_options |= BBT_OPT_ON_FLASH;
    of_get_nand_ecc_user_config(nand);
    // The generic properties are read first, since the legacy parser fills only fields that are
    // still unset.
    of_get_nand_ecc_legacy_user_config(chip, dn);
    nand->ecc.defaults.engine_type = NAND_ECC_ENGINE_TYPE_ON_HOST;
    const nand_ecc_props& user = nand->ecc.user_conf;
    // Order of preference for the engine: the tree's value, then what the driver already put in
    // chip->ecc, then on-host.
    if (user.engine_type != NAND_ECC_ENGINE_TYPE_INVALID)
        chip->ecc.engine_type = user.engine_type;
    if (chip->ecc.engine_type == NAND_ECC_ENGINE_TYPE_INVALID)
        chip->ecc.engine_type = nand->ecc.defaults.engine_type;
    // These four are copied without a test, so they replace what a driver stored earlier even when
    // the tree names none. A driver's own values belong in attach_chip, which runs later.
    chip->ecc.placement = user.placement;
    chip->ecc.algo = user.algo;
    chip->ecc.strength = int(user.strength);
    chip->ecc.size = int(user.step_size);
    return 0;
}

// Called from nand_scan_ident and again from nand_detect when the bus width is automatic. The
// second call finds a controller in place, so the dummy controller's lock is initialised only
// once.
void nand_set_defaults(nand_chip* chip)
{
    if (!chip->controller) {
        chip->controller = &chip->legacy.dummy_controller;
        mutex_init(&chip->controller->lock);
    }
    nand_legacy_set_defaults(chip);
    if (!chip->buf_align)
        chip->buf_align = 1;
}

// The ID length: the smallest period of the 8 bytes, else up to the last
// non-zero byte.
int nand_id_len(const u8* id, int arrlen)
{
    int last_nonzero = -1;
    for (int i = arrlen - 1; i >= 0; --i)
        if (id[i]) {
            last_nonzero = i;
            break;
        }
    // Eight zero bytes would otherwise pass as period 1; they count as no ID.
    if (last_nonzero < 0)
        return 0;
    // Each of the first period bytes is compared with its later copies, a partial last copy
    // included: ec d7 d5 29 38 41 ec d7 gives 6, where only the first two bytes have a copy to
    // compare. Shorter periods are tried first, so four different bytes sent twice give 4.
    for (int period = 1; period < arrlen; ++period) {
        int i = 0;
        for (; i < period; ++i) {
            int j = i + period;
            for (; j < arrlen; j += period)
                if (id[i] != id[j])
                    break;
            if (j < arrlen)
                break;
        }
        if (i == period)
            return period;
    }
    // Without repetition the trailing zeros are cut: ec f1 00 95 40 00 00 00 has its last non-zero
    // byte at index 4 and gives 5. The zero at index 2 still counts.
    if (last_nonzero < arrlen - 1)
        return last_nonzero + 1;
    return arrlen;
}

// Every one of the row's len ID bytes must match, a 0 byte among them too.
bool full_id_match(const u8* a, const u8* b, int len) { return !memcmp(a, b, size_t(len)); }

// The mtd fields are copies, so this has to run again whenever memorg changes;
// nand_set_address_shifts and nand_scan_tail read the copies.
void sync_mtd_geometry(nand_chip* chip)
{
    nand_memory_organization& m = chip->base.memorg;
    mtd_device* mtd = nand_to_mtd(chip);
    mtd->writesize = m.pagesize;
    mtd->oobsize = m.oobsize;
    mtd->erasesize = m.pagesize * m.pages_per_eraseblock;
}

u32 blocks_of(u32 chip_mib, const nand_memory_organization& m)
{
    // Computed in 64 bits because 4096 MiB is already 2^32 bytes. For 1024 MiB with 64 pages of
    // 2048 bytes per block the result is 2^30 / 131072 = 8192. A zero geometry gives 0 blocks,
    // which nand_detect refuses later.
    u64 per_block = u64(m.pagesize) * m.pages_per_eraseblock;
    return per_block ? u32((u64(chip_mib) << 20) / per_block) : 0;
}

// True means the row has supplied geometry, options, ECC requirement and model, so nand_detect
// skips the parameter pages and the maker's decoder. False leaves the chip unchanged and the table
// search goes on.
bool find_full_id_nand(nand_chip* chip, const nand_id_entry* type)
{
    nand_memory_organization& m = chip->base.memorg;
    const u8* id = chip->id.data;
    if (!full_id_match(type->id, id, type->id_len))
        return false;
    // Without the copy the row does not count: nothing of it is kept.
    char* model = kstrdup(type->name, GFP_KERNEL);
    if (!model)
        return false;
    m.pagesize = type->page_size;
    // A row without a page size yields 0 pages rather than a division by zero, and the geometry
    // check in nand_detect then turns it down.
    m.pages_per_eraseblock = type->page_size ? type->block_size / type->page_size : 0;
    m.oobsize = type->oob_size;
    // Bits 2 and 3 of the third ID byte hold the bits per cell less one: 0x00 gives 1, 0x04 gives
    // 2.
    m.bits_per_cell = ((id[2] >> 2) & 3) + 1;
    m.eraseblocks_per_lun = blocks_of(type->chip_size, m);
    sync_mtd_geometry(chip);
    chip->options |= type->options;
    nand_ecc_props& req = chip->base.ecc.requirements;
    // Cleared first so that fields the row does not supply keep no older value.
    req = {};
    req.strength = type->ecc_strength;
    req.step_size = type->ecc_step;
    chip->parameters.model = model;
    return true;
}

void nand_manufacturer_detect(nand_chip* chip)
{
    const nand_manufacturer_desc* maker = chip->manufacturer.desc;
    if (maker && maker->ops && maker->ops->detect) {
        // Set before the hook runs, because a decoder such as samsung_nand_decode_id branches on
        // the cell type.
        chip->base.memorg.bits_per_cell = ((chip->id.data[2] >> 2) & 3) + 1;
        maker->ops->detect(chip);
    } else {
        nand_decode_ext_id(chip);
    }
}

// A maker without an init hook counts as success. When a hook fails, nand_scan_tail skips the
// maker's cleanup, so the hook has to undo its own partial work.
int nand_manufacturer_init(nand_chip* chip)
{
    const nand_manufacturer_desc* maker = chip->manufacturer.desc;
    if (!maker || !maker->ops || !maker->ops->init)
        return 0;
    return maker->ops->init(chip);
}

void nand_manufacturer_cleanup(nand_chip* chip)
{
    const nand_manufacturer_desc* maker = chip->manufacturer.desc;
    if (maker && maker->ops && maker->ops->cleanup)
        maker->ops->cleanup(chip);
}

const char* nand_manufacturer_name(const nand_manufacturer_desc* maker) { return maker ? maker->name : "Unknown"; }

// mtd->name may point at the model string, so callers clear it first when the two pointers are
// equal. Nulling both pointers makes a second call harmless, as kfree accepts null.
void free_model(nand_chip* chip)
{
    kfree(chip->parameters.model);
    chip->parameters.model = nullptr;
    kfree(chip->parameters.onfi);
    chip->parameters.onfi = nullptr;
}

// Identifies the chip on target 0 by a reset, two ID reads, and then the table, the parameter
// pages or the maker's decoder; the routes meet at ident_done. A failing path has to release the
// model itself, because nand_scan_with_ids returns a failed identification without calling
// free_model. The target stays selected on return, and nand_scan_ident deselects it on both
// outcomes.
int nand_detect(nand_chip* chip, const nand_id_entry* type)
{
    nand_memory_organization& memorg = chip->base.memorg;
    mtd_device* mtd = nand_to_mtd(chip);
    u8* id = chip->id.data;
    // Starting values, set before any decoder runs so that a decoder can replace them.
    memorg.planes_per_lun = 1;
    memorg.luns_per_target = 1;
    int ret = nand_reset(chip, 0);
    if (ret)
        return ret;
    nand_select_target(chip, 0);
    if (chip->controller->supported_op.data_only_read) {
        WARN_ONCE(true, "nand: data-only reads already claimed by the controller");
    } else if (nand_has_exec_op(chip)) {
        // Only asked whether the controller could: nothing is read into
        // the buffer.
        static u8 probe[512];
        if (!nand_read_data_op(chip, probe, sizeof probe, true, true))
            chip->controller->supported_op.data_only_read = true;
    }
    ret = nand_readid_op(chip, 0, id, 2);
    if (ret)
        return ret;
    u8 maf_id = id[0], dev_id = id[1];
    ret = nand_readid_op(chip, 0, id, sizeof chip->id.data);
    if (ret)
        return ret;
    // Both reads start at the same address, so the first two bytes have to agree. If they differ
    // the answer is not stable, and no device is reported.
    if (id[0] != maf_id || id[1] != dev_id) {
        pr_info("nand: second ID read did not match %02x,%02x against %02x,%02x\n", maf_id, dev_id, id[0], id[1]);
        return -ENODEV;
    }
    chip->id.len = nand_id_len(id, int(sizeof chip->id.data));
    chip->manufacturer.desc = nand_get_manufacturer_desc(maf_id);
    // A null table selects the built-in one. A caller's table has to end with a row whose name is
    // null, since that is what stops the search.
    if (!type)
        type = nand_flash_ids;
    // The configured width is kept in busw and the option cleared, so that after identification
    // the bit shows what the chip's data says and the two can be compared.
    u32 busw = chip->options & NAND_OPT_BUS16;
    chip->options &= ~NAND_OPT_BUS16;
    // Rows with an id_len compare the full ID; the others compare only the device byte and end the
    // search at once. A full-ID row therefore has to stand before a plain row with the same device
    // byte, or it is not reached.
    for (; type->name; ++type) {
        if (type->id_len) {
            if (find_full_id_nand(chip, type))
                goto ident_done;
        } else if (dev_id == type->id[1]) {
            break;
        }
    }
    // A plain row with a page size is complete and skips this step. Otherwise ONFI is asked, then
    // JEDEC: a negative result ends detection, a positive one means identified, and 0 lets the
    // next method try.
    if (!type->name || !type->page_size) {
        ret = nand_onfi_detect(chip);
        if (ret < 0)
            return ret;
        if (ret)
            goto ident_done;
        ret = nand_jedec_detect(chip);
        if (ret < 0)
            return ret;
        if (ret)
            goto ident_done;
    }
    if (!type->name)
        return -ENODEV;
    {
        // The block scope is needed because the jumps to ident_done pass this point, and C++
        // forbids a goto into the scope of an initialised variable.
        char* model = kstrdup(type->name, GFP_KERNEL);
        if (!model)
            return -ENOMEM;
        chip->parameters.model = model;
    }
    if (type->page_size) {
        memorg.pages_per_eraseblock = type->block_size / type->page_size;
        memorg.pagesize = type->page_size;
        // One OOB byte for every 32 data bytes: 512 gives 16, 2048 gives 64. Rows of this kind are
        // taken as single-level cells.
        memorg.oobsize = type->page_size / 32;
        memorg.bits_per_cell = 1;
        sync_mtd_geometry(chip);
    } else {
        nand_manufacturer_detect(chip);
    }
    chip->options |= type->options;
    // Has to follow the geometry, since the count is the chip size divided by the block size.
    memorg.eraseblocks_per_lun = blocks_of(type->chip_size, memorg);

ident_done:
    // The name then shares the model's memory. The failure paths here and in nand_scan_with_ids
    // detect this by comparing pointers, and drop the name before the string is freed.
    if (!mtd->name)
        mtd->name = chip->parameters.model;
    // With automatic width the chip's answer is accepted and the defaults are set again, since the
    // width may have changed after nand_scan_ident set them. Otherwise a chip that differs from
    // the configured width is refused.
    if (chip->options & NAND_OPT_AUTO_BUSWIDTH) {
        WARN_ON(busw & NAND_OPT_BUS16);
        nand_set_defaults(chip);
    } else if (busw != (chip->options & NAND_OPT_BUS16)) {
        pr_info("nand: device found, Manufacturer ID: 0x%02x, Chip ID: 0x%02x\n", maf_id, dev_id);
        pr_info("nand: %s %s\n", nand_manufacturer_name(chip->manufacturer.desc), mtd->name);
        pr_warn("nand: bus width %d instead of %d bits\n", busw ? 16 : 8,
                (chip->options & NAND_OPT_BUS16) ? 16 : 8);
        if (mtd->name == chip->parameters.model)
            mtd->name = nullptr;
        free_model(chip);
        return -EINVAL;
    }
    // Whichever route filled memorg, the mtd copies must match it before the erase shift is taken
    // from them.
    sync_mtd_geometry(chip);
    // The bad-block marker sits at OOB byte 0 for pages above 512 bytes or a 16-bit bus, and at
    // byte 5 for small-page 8-bit chips.
    if (memorg.pagesize > 512 || (chip->options & NAND_OPT_BUS16))
        chip->badblockpos = 0;
    else
        chip->badblockpos = 5;
    // The shift arithmetic needs non-zero sizes and a power-of-two page. The last test is 0 only
    // for a power of two: 2048 & 2047 is 0, while 3000 & 2999 is not.
    if (!memorg.pagesize || !memorg.pages_per_eraseblock || !memorg.eraseblocks_per_lun ||
        (memorg.pagesize & (memorg.pagesize - 1))) {
        // A geometry no page or block arithmetic can use.
        pr_warn("nand: unusable geometry: page %u, %u pages per block, %u blocks\n", memorg.pagesize,
                memorg.pages_per_eraseblock, memorg.eraseblocks_per_lun);
        if (mtd->name == chip->parameters.model)
            mtd->name = nullptr;
        free_model(chip);
        return -EINVAL;
    }
    {
        nand_set_address_shifts(chip);
        u64 targetsize = nanddev_target_size(&chip->base);
        chip->badblockbits = 8;
        nand_legacy_adjust_cmdfunc(chip);
        pr_info("nand: device found, Manufacturer ID: 0x%02x, Chip ID: 0x%02x\n", maf_id, dev_id);
        pr_info("nand: %s %s\n", nand_manufacturer_name(chip->manufacturer.desc), chip->parameters.model);
        pr_info("nand: %d MiB, %s, erase size: %d KiB, page size: %d, OOB size: %d\n", int(targetsize >> 20),
                memorg.bits_per_cell == 1 ? "SLC" : "MLC", int(mtd->erasesize >> 10), int(mtd->writesize),
                int(mtd->oobsize));
        WARN(!memorg.bits_per_cell, "chip->bits_per_cell is used uninitialized");
    }
    return 0;
}

}  // namespace

void nand_set_address_shifts(nand_chip* chip)
{
    mtd_device* mtd = nand_to_mtd(chip);
    u64 targetsize = nanddev_target_size(&chip->base);
    // Counting trailing zeros gives log2 for a power of two and is undefined for 0, so the
    // geometry has to be checked before the call, as nand_detect does.
    chip->page_shift = u32(__builtin_ctz(chip->base.memorg.pagesize));
    chip->phys_erase_shift = u32(__builtin_ctz(mtd->erasesize));
    chip->bbt_erase_shift = chip->phys_erase_shift;
    // Every offset inside a target fits below chip_shift, and every page
    // number inside it in pagemask: for a target whose size is not a power
    // of two (160 blocks, say) both are those of the next power.
    chip->chip_shift = u32(64 - __builtin_clzll(targetsize - 1));
    // Subtracting 1 above keeps an exact power at its own exponent: 128 MiB gives shift 27, while
    // 160 blocks of 128 KiB, 20 MiB, give 25 as 32 MiB would. With 2048-byte pages the masks are
    // 0xffff and 0x3fff.
    chip->pagemask = u32((1ull << (chip->chip_shift - chip->page_shift)) - 1);
    // Two row cycles carry 16 bits of page number. A 256 MiB target with 2048-byte pages needs 28
    // - 11 = 17 and so a third cycle.
    if (chip->chip_shift - chip->page_shift > 16)
        chip->options |= NAND_OPT_3_ROW_CYCLES;
}

namespace {

// Counts the dies behind further chip selects that answer with the same ID.
void nand_count_dies(nand_chip* chip, unsigned maxchips)
{
    nand_memory_organization& memorg = chip->base.memorg;
    // Starts at 1 because nand_detect has already identified target 0. The count stops at the
    // first chip select that fails or answers with another ID, so dies behind a gap are not found.
    unsigned i = 1;
    for (; i < maxchips; ++i) {
        u8 id[2];
        if (nand_reset(chip, int(i)))
            break;
        nand_select_target(chip, i);
        if (nand_readid_op(chip, 0, id, sizeof id))
            break;
        if (id[0] != chip->id.data[0] || id[1] != chip->id.data[1]) {
            nand_deselect_target(chip);
            break;
        }
        nand_deselect_target(chip);
    }
    if (i > 1)
        pr_info("nand: %d chips detected\n", int(i));
    // Replaces the provisional maxchips with the number of dies found, and the MTD size grows to
    // cover them.
    memorg.ntargets = i;
    nand_to_mtd(chip)->size = i * nanddev_target_size(&chip->base);
}

// Sets up the locks and starting state, detects target 0 and counts the rest. The tree is read
// early because nand_detect compares the chip's bus width with the option the tree may set.
int nand_scan_ident(nand_chip* chip, unsigned maxchips, const nand_id_entry* table)
{
    chip->cur_cs = -1;
    mutex_init(&chip->lock);
    init_waitqueue_head(&chip->resume_wq);
    // The reset timings hold until nand_scan_tail chooses and applies others.
    chip->current_interface_config = nand_get_reset_interface_config();
    int ret = rawnand_dt_init(chip);
    if (ret)
        return ret;
    mtd_device* mtd = nand_to_mtd(chip);
    // Taken before detection, so the model string becomes the name only when neither the driver
    // nor a parent device gives one.
    if (!mtd->name && mtd->dev.parent)
        mtd->name = dev_name(mtd->dev.parent);
    nand_set_defaults(chip);
    ret = nand_legacy_check_hooks(chip);
    if (ret)
        return ret;
    // Serves as the upper bound during detection; nand_count_dies writes the real number.
    chip->base.memorg.ntargets = maxchips;
    ret = nand_detect(chip, table);
    if (ret) {
        if (!(chip->options & NAND_OPT_QUIET_NODEV))
            pr_warn("nand: No NAND device found\n");
        nand_deselect_target(chip);
        return ret;
    }
    nand_deselect_target(chip);
    nand_count_dies(chip, maxchips);
    return 0;
}

// Each default goes only into an empty slot, so methods supplied by the driver or the maker take
// precedence.
int nand_set_ecc_on_host_ops(nand_chip* chip)
{
    nand_ecc_ctrl& ecc = chip->ecc;
    switch (ecc.placement) {
    case NAND_ECC_PLACEMENT_UNKNOWN:
    case NAND_ECC_PLACEMENT_OOB:
        if (!ecc.read_page)
            ecc.read_page = nand_read_page_hwecc;
        if (!ecc.write_page)
            ecc.write_page = nand_write_page_hwecc;
        if (!ecc.read_page_raw)
            ecc.read_page_raw = nand_read_page_raw;
        if (!ecc.write_page_raw)
            ecc.write_page_raw = nand_write_page_raw;
        if (!ecc.read_oob)
            ecc.read_oob = nand_read_oob_std;
        if (!ecc.write_oob)
            ecc.write_oob = nand_write_oob_std;
        if (!ecc.read_subpage)
            ecc.read_subpage = nand_read_subpage;
        if (!ecc.write_subpage && ecc.hwctl && ecc.calculate)
            ecc.write_subpage = nand_write_subpage_hwecc;
        // Falls through to share the check below. The page, raw and OOB slots are full by now, so
        // the syndrome defaults change nothing for OOB placement.
        [[fallthrough]];
    case NAND_ECC_PLACEMENT_INTERLEAVED:
        // A controller lacking calculate, correct or hwctl is accepted only with both page methods
        // of its own. The generic hwecc methods count as absent, because the case above may just
        // have filled them in.
        if ((!ecc.calculate || !ecc.correct || !ecc.hwctl) &&
            (!ecc.read_page || ecc.read_page == nand_read_page_hwecc || !ecc.write_page ||
             ecc.write_page == nand_write_page_hwecc)) {
            WARN(1, "No ECC functions supplied; hardware ECC not possible");
            return -EINVAL;
        }
        if (!ecc.read_page)
            ecc.read_page = nand_read_page_syndrome;
        if (!ecc.write_page)
            ecc.write_page = nand_write_page_syndrome;
        if (!ecc.read_page_raw)
            ecc.read_page_raw = nand_read_page_raw_syndrome;
        if (!ecc.write_page_raw)
            ecc.write_page_raw = nand_write_page_raw_syndrome;
        if (!ecc.read_oob)
            ecc.read_oob = nand_read_oob_syndrome;
        if (!ecc.write_oob)
            ecc.write_oob = nand_write_oob_syndrome;
        return 0;
    default:
        pr_warn("nand: Invalid NAND_ECC_PLACEMENT %d\n", int(ecc.placement));
        return -EINVAL;
    }
}

int nand_set_ecc_soft_ops(nand_chip* chip)
{
    nand_ecc_ctrl& ecc = chip->ecc;
    switch (ecc.algo) {
    case NAND_ECC_ALGO_HAMMING: {
        // Calculation, correction, page and OOB methods are set without a test, which replaces
        // those left by a host-ECC attempt. Raw methods and a step size that are already set are
        // kept.
        ecc.calculate = rawnand_sw_hamming_calculate;
        ecc.correct = rawnand_sw_hamming_correct;
        ecc.read_page = nand_read_page_swecc;
        ecc.read_subpage = nand_read_subpage;
        ecc.write_page = nand_write_page_swecc;
        if (!ecc.read_page_raw)
            ecc.read_page_raw = nand_read_page_raw;
        if (!ecc.write_page_raw)
            ecc.write_page_raw = nand_write_page_raw;
        ecc.read_oob = nand_read_oob_std;
        ecc.write_oob = nand_write_oob_std;
        if (!ecc.size)
            ecc.size = 256;
        // Three code bytes correct one bit per step: a 2048-byte page in 256-byte steps has 8
        // steps and uses 24 OOB bytes.
        ecc.bytes = 3;
        ecc.strength = 1;
        int ret = rawnand_sw_hamming_init(chip);
        if (ret) {
            WARN(1, "Hamming ECC initialization failed!");
            return ret;
        }
        return 0;
    }
    case NAND_ECC_ALGO_BCH:
        // Software BCH is refused, so a tree that asks for soft_bch ends the scan with -EINVAL.
        WARN(1, "CONFIG_MTD_NAND_ECC_SW_BCH not enabled");
        return -EINVAL;
    default:
        WARN(1, "Unsupported ECC algorithm!");
        return -EINVAL;
    }
}

// Runs after attach_chip and the maker's init, so both can still choose the engine or supply
// methods. nand_scan_tail derives its step count and totals from the values left here.
int nand_set_ecc(nand_chip* chip)
{
    nand_ecc_ctrl& ecc = chip->ecc;
    mtd_device* mtd = nand_to_mtd(chip);
    switch (ecc.engine_type) {
    case NAND_ECC_ENGINE_TYPE_NONE:
        pr_warn("nand: NAND_ECC_ENGINE_TYPE_NONE selected by board driver. This is not recommended!\n");
        ecc.read_page = nand_read_page_raw;
        ecc.write_page = nand_write_page_raw;
        ecc.read_oob = nand_read_oob_std;
        ecc.read_page_raw = nand_read_page_raw;
        ecc.write_page_raw = nand_write_page_raw;
        ecc.write_oob = nand_write_oob_std;
        // One step spans the whole page without code bytes, so nand_scan_tail arrives at 1 step
        // and an ECC total of 0.
        ecc.size = int(mtd->writesize);
        ecc.bytes = 0;
        ecc.strength = 0;
        return 0;
    case NAND_ECC_ENGINE_TYPE_SOFT:
        return nand_set_ecc_soft_ops(chip);
    case NAND_ECC_ENGINE_TYPE_ON_HOST: {
        int ret = nand_set_ecc_on_host_ops(chip);
        if (ret)
            return ret;
        // A step larger than the page cannot be served, for example 1024 bytes on a 512-byte page.
        // Engine and algorithm are then rewritten, so that later tests and the error cleanup treat
        // the chip as software Hamming.
        if (mtd->writesize >= u32(ecc.size)) {
            if (!ecc.strength) {
                WARN(1, "Driver must set ecc.strength when using hardware ECC");
                return -EINVAL;
            }
            return 0;
        }
        pr_warn("nand: %d byte HW ECC not possible on %d byte page size, fallback to SW ECC\n", ecc.size,
                int(mtd->writesize));
        ecc.engine_type = NAND_ECC_ENGINE_TYPE_SOFT;
        ecc.algo = NAND_ECC_ALGO_HAMMING;
        return nand_set_ecc_soft_ops(chip);
    }
    case NAND_ECC_ENGINE_TYPE_ON_DIE:
        // There is no generic page method for on-die correction, so the maker's init or the
        // controller's attach_chip has to have supplied both. OOB access falls back to the
        // standard methods.
        if (!ecc.read_page || !ecc.write_page) {
            WARN(1, "No ECC functions supplied; on-die ECC not possible");
            return -EINVAL;
        }
        if (!ecc.read_oob)
            ecc.read_oob = nand_read_oob_std;
        if (!ecc.write_oob)
            ecc.write_oob = nand_write_oob_std;
        return 0;
    default:
        WARN(1, "Invalid NAND_ECC_MODE %d", int(ecc.engine_type));
        return -EINVAL;
    }
}

// nand_scan_tail uses this to leave the OOB layout open for software ECC, and picks one by OOB
// size for the other engines.
bool soft_hamming_or_bch(const nand_ecc_ctrl& ecc)
{
    return ecc.engine_type == NAND_ECC_ENGINE_TYPE_SOFT &&
           (ecc.algo == NAND_ECC_ALGO_HAMMING || ecc.algo == NAND_ECC_ALGO_BCH);
}

// Returns 0 without choosing when the controller cannot set timings or they are fixed. Otherwise
// success leaves best_interface_config pointing at a heap record owned by the chip.
int nand_choose_interface_config(nand_chip* chip)
{
    if (!chip->controller->ops || !chip->controller->ops->setup_interface ||
        (chip->options & NAND_OPT_FIXED_TIMINGS))
        return 0;
    auto* iface = static_cast<nand_interface_config*>(kzalloc(sizeof(nand_interface_config), GFP_KERNEL));
    if (!iface)
        return -ENOMEM;
    int ret;
    if (chip->ops.choose_interface_config) {
        ret = chip->ops.choose_interface_config(chip, iface);
    } else {
        // NV-DDR is tried first, and SDR is the fallback when that fails.
        ret = nand_choose_best_nvddr_timings(chip, iface, nullptr);
        if (ret)
            ret = nand_choose_best_sdr_timings(chip, iface, nullptr);
    }
    if (ret) {
        // The chooser may already have stored this record in the chip, so the pointer is dropped
        // before the memory is freed.
        if (chip->best_interface_config == iface)
            chip->best_interface_config = nullptr;
        kfree(iface);
        return ret;
    }
    // A hook may have settled on a record of its own; the allocated one is
    // then the chip's anyway so that one free releases it.
    if (chip->best_interface_config != iface) {
        // Copies the hook's choice into the heap record. If the hook stored none, the record is
        // used as the hook filled it.
        if (chip->best_interface_config)
            *iface = *chip->best_interface_config;
        chip->best_interface_config = iface;
    }
    return 0;
}

// Has to run after nand_set_ecc, since it looks at the read_page method chosen there. The result
// is stored in the controller, not in the chip.
void nand_check_cont_read(nand_chip* chip)
{
    nand_controller* ctrl = chip->controller;
    if (ctrl->supported_op.cont_read) {
        WARN_ONCE(true, "nand: continuous reads already claimed by the controller");
        return;
    }
    nand_ecc_ctrl& ecc = chip->ecc;
    if (ecc.engine_type == NAND_ECC_ENGINE_TYPE_ON_DIE || !nand_has_exec_op(chip))
        return;
    if (ecc.read_page != nand_read_page_hwecc && ecc.read_page != nand_read_page_syndrome &&
        ecc.read_page != nand_read_page_swecc)
        return;
    // The controller check comes last and reports support as 0, hence the negation. Chips with
    // read retries are left out.
    if (chip->parameters.supports_read_cache && !chip->read_retries && !rawnand_check_cont_read_support(chip))
        ctrl->supported_op.cont_read = true;
}

// Reads 64-bit pairs of offset and size, so four values make two regions. On failure the chip
// holds no array, and the caller has nothing to release.
int of_get_nand_secure_regions(nand_chip* chip)
{
    device_node* dn = nanddev_get_of_node(&chip->base);
    if (!dn || !of_property_present(dn, "secure-regions"))
        return 0;
    int nr_elem = of_property_count_elems_of_size(dn, "secure-regions", 8);
    if (nr_elem < 0)
        return nr_elem;
    if (!nr_elem)
        return 0;
    int nregions = nr_elem / 2;
    // The count is held in 8 bits: more regions than it holds is refused
    // rather than silently dropping the protection.
    if (nregions > 255)
        return -EINVAL;
    chip->nr_secure_regions = u8(nregions);
    if (!nregions)
        return 0;
    chip->secure_regions =
        static_cast<nand_secure_region*>(kcalloc(size_t(nregions), sizeof(nand_secure_region), GFP_KERNEL));
    if (!chip->secure_regions) {
        // Count and array have to agree, or a later walk over the regions would follow a null
        // pointer.
        chip->nr_secure_regions = 0;
        return -ENOMEM;
    }
    for (int i = 0; i < nregions; ++i) {
        of_property_read_u64_index(dn, "secure-regions", u32(2 * i), &chip->secure_regions[i].offset);
        of_property_read_u64_index(dn, "secure-regions", u32(2 * i + 1), &chip->secure_regions[i].size);
    }
    return 0;
}

// Completes a detected chip in an order where each step can use the ones before it: the maker's
// init, OOB layout, ECC, MTD hooks, timings, secure regions, bad-block table. A failure jumps to
// the label that undoes what is already done. ret is declared up here, and other locals sit in
// blocks of their own, because a goto may not skip an initialisation in the same scope.
int nand_scan_tail(nand_chip* chip)
{
    mtd_device* mtd = nand_to_mtd(chip);
    nanddev* nand = &chip->base;
    nand_ecc_ctrl& ecc = chip->ecc;
    int ret;

    // Without OOB markers, the table on flash is what keeps bad-block marks across a restart, so
    // the first option is refused without the second.
    if (WARN_ON((chip->bbt_options & BBT_OPT_NO_OOB_MARKER) && !(chip->bbt_options & BBT_OPT_ON_FLASH)))
        return -EINVAL;
    chip->data_buf = static_cast<u8*>(kmalloc(mtd->writesize + mtd->oobsize, GFP_KERNEL));
    if (!chip->data_buf)
        return -ENOMEM;

    nand_select_target(chip, 0);
    ret = nand_manufacturer_init(chip);
    nand_deselect_target(chip);
    if (ret)
        goto err_free_buf;

    // OOB bytes lie directly behind the page data in one buffer, at offset 2048 of 2112 for a 2048
    // + 64 page. oob_poi is therefore never freed on its own.
    chip->oob_poi = chip->data_buf + mtd->writesize;

    // A layout that is already set wins. An OOB size outside the list, such as 224, needs one from
    // the driver unless ECC is off.
    if (!mtd->ooblayout && !soft_hamming_or_bch(ecc)) {
        switch (mtd->oobsize) {
        case 8:
        case 16:
            mtd->ooblayout = nand_get_small_page_ooblayout();
            break;
        case 64:
        case 128:
            mtd->ooblayout = nand_get_large_page_hamming_ooblayout();
            break;
        default:
            if (ecc.engine_type == NAND_ECC_ENGINE_TYPE_NONE) {
                mtd->ooblayout = nand_get_large_page_ooblayout();
                break;
            }
            WARN(1, "No oob scheme defined for oobsize %d", int(mtd->oobsize));
            ret = -EINVAL;
            goto err_nand_manuf_cleanup;
        }
    }

    ret = nand_set_ecc(chip);
    if (ret)
        goto err_nand_manuf_cleanup;

    if (ecc.correct || ecc.calculate) {
        // Each buffer has room for a page's code bytes, because an ECC total above oobsize is
        // refused further down. If only one allocation succeeds, the error path frees it.
        ecc.calc_buf = static_cast<u8*>(kmalloc(mtd->oobsize, GFP_KERNEL));
        ecc.code_buf = static_cast<u8*>(kmalloc(mtd->oobsize, GFP_KERNEL));
        if (!ecc.calc_buf || !ecc.code_buf) {
            ret = -ENOMEM;
            goto err_nand_manuf_cleanup;
        }
    }
    // Has to follow nand_set_ecc, which fills the plain OOB methods that serve as raw ones here.
    if (!ecc.read_oob_raw)
        ecc.read_oob_raw = ecc.read_oob;
    if (!ecc.write_oob_raw)
        ecc.write_oob_raw = ecc.write_oob;

    mtd->ecc_strength = u32(ecc.strength);
    if (!nand->ecc.ctx.conf.strength)
        nand->ecc.ctx.conf.strength = u32(ecc.strength);
    mtd->ecc_step_size = u32(ecc.size);
    if (!nand->ecc.ctx.conf.step_size)
        nand->ecc.ctx.conf.step_size = u32(ecc.size);
    // For 2048-byte pages, 512-byte steps and 7 code bytes per step this gives 4 steps and a total
    // of 28. Values already set are kept, and a zero step size is not divided by.
    if (!ecc.steps && ecc.size)
        ecc.steps = int(mtd->writesize / u32(ecc.size));
    if (!nand->ecc.ctx.nsteps)
        nand->ecc.ctx.nsteps = u32(ecc.steps);
    if (u32(ecc.steps * ecc.size) != mtd->writesize)
        pr_warn("nand: ECC parameters may be invalid in reference to underlying NAND chip\n");
    if (!ecc.total) {
        ecc.total = ecc.steps * ecc.bytes;
        nand->ecc.ctx.total = u32(ecc.total);
    }
    if (ecc.total > int(mtd->oobsize)) {
        WARN(1, "Total number of ECC bytes exceeded oobsize");
        ret = -EINVAL;
        goto err_nand_manuf_cleanup;
    }
    {
        // No layout, or a negative count, gives 0 available bytes.
        int free = mtd->ooblayout ? mtd_ooblayout_count_freebytes(mtd) : 0;
        mtd->oobavail = free > 0 ? u32(free) : 0;
    }
    // Weak ECC only causes a warning; the scan goes on.
    if (!nand_ecc_is_strong_enough(nand))
        pr_warn("nand: WARNING: %s: the ECC used on your system (%db/%dB) is too weak compared to the one "
                "required by the NAND chip (%db/%dB)\n",
                mtd->name, ecc.strength, ecc.size, int(nand->ecc.requirements.strength),
                int(nand->ecc.requirements.step_size));

    // Single-level chips may write part of a page, cut at ECC step boundaries: 2 steps allow
    // halves, 4, 8 or 16 allow quarters. A 2048-byte page with 4 steps gets 512-byte subpages.
    if (!(chip->options & NAND_OPT_NO_SUBPAGE_PROG) && nand->memorg.bits_per_cell == 1) {
        switch (ecc.steps) {
        case 2: mtd->subpage_sft = 1; break;
        case 4:
        case 8:
        case 16: mtd->subpage_sft = 2; break;
        default: break;
        }
    }
    chip->subpagesize = mtd->writesize >> mtd->subpage_sft;
    // No page has number -1, so nothing counts as cached yet.
    chip->pagecache.page = -1;
    // A page_shift above 9 means pages larger than 512 bytes.
    if (ecc.engine_type == NAND_ECC_ENGINE_TYPE_SOFT && chip->page_shift > 9)
        chip->options |= NAND_OPT_SUBPAGE_READ;

    {
        u64 size = mtd->size;
        ret = nanddev_init(nand, &rawnand_ops, mtd->owner);
        if (ret)
            goto err_nand_manuf_cleanup;
        // The MTD size counts every die found.
        mtd->size = size;
    }
    // Cleared after nanddev_init, so flags in place by then, a writable one included, do not
    // remain.
    if (chip->options & NAND_OPT_READ_ONLY)
        mtd->flags = 0;
    mtd->_erase = nand_erase;
    mtd->_point = nullptr;
    mtd->_unpoint = nullptr;
    mtd->_panic_write = panic_nand_write;
    mtd->_read_oob = nand_read_oob;
    mtd->_write_oob = nand_write_oob;
    mtd->_sync = nand_sync;
    mtd->_lock = nand_lock;
    mtd->_unlock = nand_unlock;
    mtd->_suspend = nand_suspend;
    mtd->_resume = nand_resume;
    mtd->_reboot = nand_shutdown;
    mtd->_block_isreserved = nand_block_isreserved;
    mtd->_block_isbad = nand_block_isbad;
    mtd->_block_markbad = nand_block_markbad;
    mtd->_max_bad_blocks = nanddev_mtd_max_bad_blocks;
    mtd->writesize_shift = chip->page_shift;
    mtd->erasesize_shift = chip->phys_erase_shift;
    mtd->writesize_mask = mtd->writesize - 1;
    mtd->erasesize_mask = mtd->erasesize - 1;
    // Three quarters of the strength, rounded up: strength 8 gives 27 / 4 = 6, strength 1 gives 1.
    // A threshold already set stays.
    if (!mtd->bitflip_threshold)
        mtd->bitflip_threshold = (3 * (mtd->ecc_strength + 1)) / 4;

    ret = nand_choose_interface_config(chip);
    if (ret)
        goto err_nanddev_cleanup;
    // Each die found needs the timings applied, so ntargets must already hold the real count from
    // nand_count_dies.
    for (unsigned i = 0; i < nand->memorg.ntargets; ++i) {
        ret = nand_setup_interface(chip, int(i));
        if (ret)
            goto err_free_interface_config;
    }
    nand_check_cont_read(chip);

    // Read before the bad-block scan, so the region list is complete when that scan starts.
    ret = of_get_nand_secure_regions(chip);
    if (ret)
        goto err_free_interface_config;
    if (!(chip->options & NAND_OPT_NO_BBT_SCAN)) {
        ret = nand_create_bbt(chip);
        if (ret)
            goto err_free_secure_regions;
    }
    return 0;

err_free_secure_regions:
    // The labels run on into each other from here, newest step first, so nothing is released while
    // a later step still depends on it.
    nand_free_bbt_descrs(chip);
    kfree(chip->secure_regions);
    chip->secure_regions = nullptr;
    chip->nr_secure_regions = 0;
err_free_interface_config:
    kfree(chip->best_interface_config);
    chip->best_interface_config = nullptr;
err_nanddev_cleanup:
    nanddev_cleanup(nand);
err_nand_manuf_cleanup:
    nand_manufacturer_cleanup(chip);
    // Looks at the current engine and algorithm, so a chip that fell back from host ECC to Hamming
    // is cleaned up too.
    if (ecc.engine_type == NAND_ECC_ENGINE_TYPE_SOFT && ecc.algo == NAND_ECC_ALGO_HAMMING)
        rawnand_sw_hamming_cleanup(chip);
err_free_buf:
    // kfree accepts null, so buffers that were not allocated need no test. Clearing the pointers
    // prevents a second free.
    kfree(chip->data_buf);
    chip->data_buf = nullptr;
    chip->oob_poi = nullptr;
    kfree(ecc.code_buf);
    ecc.code_buf = nullptr;
    kfree(ecc.calc_buf);
    ecc.calc_buf = nullptr;
    return ret;
}

}  // namespace

// Identifies the chip, lets the controller attach, then finishes the setup. attach_chip sits
// between the two because it can use the detected geometry and settle ECC settings before
// nand_scan_tail relies on them.
int nand_scan_with_ids(nand_chip* chip, unsigned maxchips, const nand_id_entry* table)
{
    // At least one chip select is needed, since detection works on target 0.
    if (!maxchips)
        return -EINVAL;
    int ret = nand_scan_ident(chip, maxchips, table);
    // Nothing is released on this path, as nand_detect frees the model before it reports a
    // mismatch.
    if (ret)
        return ret;
    const nand_controller_ops* cops = chip->controller->ops;
    if (cops && cops->attach_chip) {
        ret = cops->attach_chip(chip);
        if (ret)
            goto cleanup_model;
    }
    ret = nand_scan_tail(chip);
    if (ret)
        goto detach_chip;
    return 0;

detach_chip:
    if (cops && cops->detach_chip)
        cops->detach_chip(chip);
cleanup_model:
    // Only a name borrowed from the model is dropped; one from the driver or the parent device
    // stays valid.
    if (nand_to_mtd(chip)->name == chip->parameters.model)
        nand_to_mtd(chip)->name = nullptr;
    free_model(chip);
    return ret;
}

}  // namespace orvek
