// The SPI-NOR core: identification of the chip (by name, by JEDEC ID or by
// its SFDP tables), the parameter record built from the part row, SFDP and
// the fix-ups in that order, the choice of commands both the chip and the
// controller can do, the address width, the chip's start-up state, the MTD
// hooks and the "spi-nor" driver on the SPI memory layer.
#include "core.h"

#include <orvek/delay.h>
#include <orvek/errno.h>
#include <orvek/gpio_consumer.h>
#include <orvek/init.h>
#include <orvek/export.h>
#include <orvek/module.h>
#include <orvek/of.h>
#include <orvek/platform_device.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/string.h>

namespace orvek {

// Stands in for a chip that matches no part row but answers the SFDP signature check. Sector size
// and count are zero, so spi_nor_init_default_params computes a size of 0, and parse_sfdp makes
// the tables supply the real geometry. The 256-byte page is a starting value.
const flash_info spi_nor_generic_flash = {
    .name = "spi-nor-generic",
    .id = {},
    .id_len = 0,
    .sector_size = 0,
    .n_sectors = 0,
    .page_size = 256,
    .n_banks = 1,
    .addr_nbytes = 0,
    .parse_sfdp = true,
    .flags = 0,
    .no_sfdp_flags = 0,
    .fixup_flags = 0,
    .mfr_flags = 0,
    .otp_org = {},
};

namespace {

// Pairs one capability bit with an index into params->reads or params->page_programs. The numbers
// must agree with the literal indexes used when those arrays are filled: for example READ_1_1_4
// maps to 7, and spi_nor_no_sfdp_init_params writes its settings to reads[7].
struct hwcaps_cmd {
    u32 hwcaps;
    int cmd;
};

constexpr hwcaps_cmd read2cmd[] = {
    {SNOR_HWCAPS_READ, 0},           {SNOR_HWCAPS_READ_FAST, 1},      {SNOR_HWCAPS_READ_1_1_1_DTR, 2},
    {SNOR_HWCAPS_READ_1_1_2, 3},     {SNOR_HWCAPS_READ_1_2_2, 4},     {SNOR_HWCAPS_READ_2_2_2, 5},
    {SNOR_HWCAPS_READ_1_2_2_DTR, 6}, {SNOR_HWCAPS_READ_1_1_4, 7},     {SNOR_HWCAPS_READ_1_4_4, 8},
    {SNOR_HWCAPS_READ_4_4_4, 9},     {SNOR_HWCAPS_READ_1_4_4_DTR, 10}, {SNOR_HWCAPS_READ_1_1_8, 11},
    {SNOR_HWCAPS_READ_1_8_8, 12},    {SNOR_HWCAPS_READ_8_8_8, 13},    {SNOR_HWCAPS_READ_1_8_8_DTR, 14},
    {SNOR_HWCAPS_READ_8_8_8_DTR, 15},
};

constexpr hwcaps_cmd pp2cmd[] = {
    {SNOR_HWCAPS_PP, 0},       {SNOR_HWCAPS_PP_1_1_4, 1}, {SNOR_HWCAPS_PP_1_4_4, 2},
    {SNOR_HWCAPS_PP_4_4_4, 3}, {SNOR_HWCAPS_PP_1_1_8, 4}, {SNOR_HWCAPS_PP_1_8_8, 5},
    {SNOR_HWCAPS_PP_8_8_8, 6}, {SNOR_HWCAPS_PP_8_8_8_DTR, 7},
};

// The comparison is for equality, not overlap, so callers pass a single bit. A mask with two bits
// set matches no row and gives -EINVAL, as does a read bit looked up in the program table;
// spi_nor_spimem_adjust_hwcaps relies on that to tell the two kinds apart.
int lookup_cmd(u32 hwcaps, const hwcaps_cmd* table, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (table[i].hwcaps == hwcaps)
            return table[i].cmd;
    return -EINVAL;
}

// ---- identification ------------------------------------------------------------

const flash_info* spi_nor_match_name(spi_nor* nor, const char* name)
{
    // An exact, case-sensitive match on the part name. The first hit also records the manufacturer
    // in nor, because the vendor fix-ups are later reached through nor->manufacturer.
    for (u32 i = 0; i < spi_nor_manufacturers_count; i++) {
        const spi_nor_manufacturer* m = spi_nor_manufacturers[i];
        for (u32 j = 0; j < m->nparts; j++) {
            if (!strcmp(name, m->parts[j].name)) {
                nor->manufacturer = m;
                return &m->parts[j];
            }
        }
    }
    return nullptr;
}

// Compares just the first id_len bytes of what the chip sent, so a 3-byte row matches a chip whose
// further ID bytes differ. The first hit in table order wins, which means a row with a long ID
// must come before a row whose shorter ID is its prefix.
const flash_info* spi_nor_match_id(spi_nor* nor, const u8* id)
{
    for (u32 i = 0; i < spi_nor_manufacturers_count; i++) {
        const spi_nor_manufacturer* m = spi_nor_manufacturers[i];
        for (u32 j = 0; j < m->nparts; j++) {
            const flash_info* part = &m->parts[j];
            // Rows without an ID are skipped; a memcmp over zero bytes would report them equal to
            // every chip.
            if (part->id_len && !memcmp(part->id, id, part->id_len)) {
                nor->manufacturer = m;
                return part;
            }
        }
    }
    return nullptr;
}

// Identifies the chip from its own answers. A null return comes with a nonzero *err on each path,
// and a non-null return leaves *err at 0; spi_nor_get_flash_info depends on this when it
// dereferences the result after testing just *err.
const flash_info* spi_nor_detect(spi_nor* nor, int* err)
{
    u8* id = nor->bouncebuf;
    *err = spi_nor_read_id(nor, 0, 0, id, nor->reg_proto);
    if (*err)
        return nullptr;
    // The ID is copied out because the bounce buffer is shared scratch space that later transfers
    // overwrite. The copy is device-managed and needs no explicit free.
    nor->id = static_cast<u8*>(devm_kmemdup(nor->dev, id, SPI_NOR_MAX_ID_LEN, GFP_KERNEL));
    if (!nor->id) {
        *err = -ENOMEM;
        return nullptr;
    }
    if (const flash_info* info = spi_nor_match_id(nor, id))
        return info;
    // Zero means the signature was found. This check comes after the ID lookup so that a chip with
    // its own row keeps that row's flags and fix-ups.
    if (!spi_nor_check_sfdp_signature(nor)) {
        // A chip known by its tables alone: no vendor's hooks apply, not
        // even those of a part the device tree named.
        nor->manufacturer = nullptr;
        return &spi_nor_generic_flash;
    }
    dev_err(nor->dev, "unrecognized JEDEC id bytes: %*ph\n", int(SPI_NOR_MAX_ID_LEN), nor->id);
    *err = -ENODEV;
    return nullptr;
}

// Settles which part row describes the chip. With no name, or a name that matches no row,
// detection decides alone. A named row without an ID is taken on trust and the chip is not asked;
// a named row with an ID is checked against the chip.
const flash_info* spi_nor_get_flash_info(spi_nor* nor, const char* name, int* err)
{
    *err = 0;
    const flash_info* info = name ? spi_nor_match_name(nor, name) : nullptr;
    if (!info)
        return spi_nor_detect(nor, err);
    if (info->id_len) {
        const spi_nor_manufacturer* named_mfr = nor->manufacturer;
        const flash_info* jinfo = spi_nor_detect(nor, err);
        if (*err)
            return nullptr;
        // Rows are compared by address, so this asks whether both lookups ended at the same table
        // entry. On a mismatch the chip's own answer wins with a warning, and nor->manufacturer
        // stays as detection left it.
        if (jinfo != info) {
            dev_warn(nor->dev, "found %s, expected %s\n", jinfo->name, info->name);
            return jinfo;
        }
        nor->manufacturer = named_mfr;
    }
    return info;
}

// ---- parameters ------------------------------------------------------------------

void spi_nor_manufacturer_init_params(spi_nor* nor)
{
    // Vendor hook first, part hook second, so a part can override what its vendor set for the
    // whole family.
    if (nor->manufacturer && nor->manufacturer->fixups && nor->manufacturer->fixups->default_init)
        nor->manufacturer->fixups->default_init(nor);
    if (nor->info->fixups && nor->info->fixups->default_init)
        nor->info->fixups->default_init(nor);
}

// Fills in, from the part row alone, what SFDP would otherwise supply: the faster read and program
// commands and the erase map. The literal array indexes follow read2cmd and pp2cmd, and each
// capability bit is set together with its settings, since command selection trusts the bit and
// then reads the slot.
void spi_nor_no_sfdp_init_params(spi_nor* nor)
{
    spi_nor_flash_parameter* params = nor->params;
    const flash_info* info = nor->info;
    u8 flags = info->no_sfdp_flags;
    if (flags & DUAL_READ) {
        params->hwcaps |= SNOR_HWCAPS_READ_1_1_2;
        spi_nor_set_read_settings(&params->reads[3], 0, 8, SPINOR_OP_READ_1_1_2, SNOR_PROTO_1_1_2);
    }
    if (flags & QUAD_READ) {
        params->hwcaps |= SNOR_HWCAPS_READ_1_1_4;
        spi_nor_set_read_settings(&params->reads[7], 0, 8, SPINOR_OP_READ_1_1_4, SNOR_PROTO_1_1_4);
    }
    if (flags & OCTAL_READ) {
        params->hwcaps |= SNOR_HWCAPS_READ_1_1_8;
        spi_nor_set_read_settings(&params->reads[11], 0, 8, SPINOR_OP_READ_1_1_8, SNOR_PROTO_1_1_8);
    }
    if (flags & OCTAL_DTR_READ) {
        params->hwcaps |= SNOR_HWCAPS_READ_8_8_8_DTR;
        spi_nor_set_read_settings(&params->reads[15], 0, 20, SPINOR_OP_READ_FAST, SNOR_PROTO_8_8_8_DTR);
    }
    if (flags & OCTAL_DTR_PP) {
        params->hwcaps |= SNOR_HWCAPS_PP_8_8_8_DTR;
        spi_nor_set_pp_settings(&params->page_programs[7], SPINOR_OP_PP, SNOR_PROTO_8_8_8_DTR);
    }
    spi_nor_erase_map* map = &params->erase_map;
    u8 mask;
    // Both sizes are offered for a part with 4 KiB erase: type 0 is 4096 bytes, type 1 the full
    // sector, and mask 0x3 declares both usable over the whole chip. Without the flag, type 0 is
    // the sector erase and the mask is 0x1.
    if (flags & SECT_4K) {
        spi_nor_set_erase_type(&map->erase_type[0], 4096, SPINOR_OP_BE_4K);
        spi_nor_set_erase_type(&map->erase_type[1], info->sector_size, SPINOR_OP_SE);
        mask = 0x3;
    } else {
        spi_nor_set_erase_type(&map->erase_type[0], info->sector_size, SPINOR_OP_SE);
        mask = 0x1;
    }
    spi_nor_init_uniform_erase_map(map, mask, params->size);
}

// Tries SFDP on top of parameters already built from the part row, and falls back to those when
// parsing fails. The parser may have changed part of the record before it gave up, so the whole
// record is put back.
void spi_nor_sfdp_init_params_deprecated(spi_nor* nor)
{
    spi_nor_flash_parameter saved;
    memcpy(&saved, nor->params, sizeof saved);
    if (spi_nor_parse_sfdp(nor)) {
        // The erase map can hold a pointer into itself (see spi_nor_init_uniform_erase_map).
        // Restoring to the address the snapshot was taken from keeps that pointer valid; using the
        // saved copy in place would not.
        memcpy(nor->params, &saved, sizeof saved);
        // This flag lives in nor->flags, outside the saved record, so it has to be cleared
        // separately.
        nor->flags &= ~SNOR_F_4B_OPCODES;
    }
}

// Lays down a baseline that later steps overwrite, so it must run before SFDP parsing and the
// fix-ups. Plain 1-1-1 read and page program are declared for every chip, which gives command
// selection something to fall back on.
void spi_nor_init_default_params(spi_nor* nor)
{
    spi_nor_flash_parameter* params = nor->params;
    const flash_info* info = nor->info;
    device_node* np = nor->dev->of_node;

    params->quad_enable = spi_nor_sr2_bit1_quad_enable;
    params->otp.org = &info->otp_org;
    nor->flags |= SNOR_F_HAS_16BIT_SR;
    params->writesize = 1;
    // The product is taken in 64 bits: 16384 sectors of 256 KiB make 4 GiB, which would wrap to 0
    // in 32 bits.
    params->size = u64(info->sector_size) * info->n_sectors;
    params->bank_size = params->size;
    params->page_size = info->page_size;
    if (!(info->flags & INFO_NO_FR)) {
        params->hwcaps |= SNOR_HWCAPS_READ_FAST;
        // With a device tree node, fast read has to be requested by the property; without a node
        // it stays on unless the part row forbids it. The settings for reads[1] are filled in
        // below according to the outcome.
        if (np && !of_property_read_bool(np, "m25p,fast-read"))
            params->hwcaps &= ~SNOR_HWCAPS_READ_FAST;
    }
    params->hwcaps |= SNOR_HWCAPS_READ;
    spi_nor_set_read_settings(&params->reads[0], 0, 0, SPINOR_OP_READ, SNOR_PROTO_1_1_1);
    if (params->hwcaps & SNOR_HWCAPS_READ_FAST)
        spi_nor_set_read_settings(&params->reads[1], 0, 8, SPINOR_OP_READ_FAST, SNOR_PROTO_1_1_1);
    params->hwcaps |= SNOR_HWCAPS_PP;
    spi_nor_set_pp_settings(&params->page_programs[0], SPINOR_OP_PP, SNOR_PROTO_1_1_1);
    if (info->flags & INFO_QUAD_PP) {
        params->hwcaps |= SNOR_HWCAPS_PP_1_1_4;
        spi_nor_set_pp_settings(&params->page_programs[1], SPINOR_OP_PP_1_1_4, SNOR_PROTO_1_1_4);
    }
}

// Applies what must have the last word over SFDP. The late_init hooks run first, and the defaults
// for set_4byte_addr_mode and locking_ops are filled in afterwards and just where they are still
// null, so a hook's choice survives. A hook's error ends the scan.
int spi_nor_late_init_params(spi_nor* nor)
{
    spi_nor_flash_parameter* params = nor->params;
    const flash_info* info = nor->info;
    device_node* np = nor->dev->of_node;

    if (nor->manufacturer && nor->manufacturer->fixups && nor->manufacturer->fixups->late_init) {
        int ret = nor->manufacturer->fixups->late_init(nor);
        if (ret)
            return ret;
    }
    if (info->fixups && info->fixups->late_init) {
        int ret = info->fixups->late_init(nor);
        if (ret)
            return ret;
    }
    if (!params->set_4byte_addr_mode)
        params->set_4byte_addr_mode = spi_nor_set_4byte_addr_mode_brwr;
    if (np && of_property_read_bool(np, "broken-flash-reset"))
        nor->flags |= SNOR_F_BROKEN_RESET;
    if (np && of_property_read_bool(np, "no-wp"))
        nor->flags |= SNOR_F_NO_WP;
    if (info->flags & INFO_SWP_IS_VOLATILE)
        nor->flags |= SNOR_F_SWP_IS_VOLATILE;
    if (info->flags & INFO_HAS_LOCK)
        nor->flags |= SNOR_F_HAS_LOCK;
    if (info->flags & INFO_HAS_TB) {
        nor->flags |= SNOR_F_HAS_SR_TB;
        // The bit-6 variants here and for BP3 are honoured just together with their parent flag,
        // since they say where a bit sits and mean nothing if the part lacks that bit.
        if (info->flags & INFO_TB_SR_BIT6)
            nor->flags |= SNOR_F_HAS_SR_TB_BIT6;
    }
    if (info->flags & INFO_4BIT_BP) {
        nor->flags |= SNOR_F_HAS_4BIT_BP;
        if (info->flags & INFO_BP3_SR_BIT6)
            nor->flags |= SNOR_F_HAS_SR_BP3_BIT6;
    }
    if (info->flags & INFO_NO_CHIP_ERASE)
        nor->flags |= SNOR_F_NO_OP_CHIP_ERASE;
    // Reading one bank while another is written needs at least two banks, and is not offered when
    // the chip sits behind controller_ops.
    if ((info->flags & INFO_RWW) && info->n_banks > 1 && !nor->controller_ops)
        nor->flags |= SNOR_F_RWW;
    if (info->fixup_flags & FIXUP_4B_OPCODES)
        nor->flags |= SNOR_F_4B_OPCODES;
    if (info->fixup_flags & FIXUP_IO_MODE_EN_VOLATILE)
        nor->flags |= SNOR_F_IO_MODE_EN_VOLATILE;
    // Placed after the flag translation above because SNOR_F_HAS_LOCK may have been set there.
    if ((nor->flags & SNOR_F_HAS_LOCK) && !params->locking_ops)
        spi_nor_init_default_locking_ops(nor);
    // The division waits until here because SFDP or a hook may have changed params->size since the
    // defaults were set. A 64 MiB chip with 4 banks gets a bank_size of 16 MiB.
    if (info->n_banks > 1)
        params->bank_size = params->size / info->n_banks;
    return 0;
}

// Builds the parameter record by one of three routes: SFDP as the sole source, where a parse
// failure is fatal; the part row alone; or the part row, then the default_init hooks, then SFDP as
// an optional improvement. The default_init hooks run on the third route alone, while late_init
// applies to all three.
int spi_nor_init_params(spi_nor* nor)
{
    nor->params = static_cast<spi_nor_flash_parameter*>(devm_kzalloc(nor->dev, sizeof *nor->params, GFP_KERNEL));
    if (!nor->params)
        return -ENOMEM;
    spi_nor_init_default_params(nor);
    const flash_info* info = nor->info;
    if (info->parse_sfdp) {
        int ret = spi_nor_parse_sfdp(nor);
        if (ret) {
            dev_err(nor->dev, "BFPT parsing failed. Please consider using SPI_NOR_SKIP_SFDP when declaring the flash\n");
            return ret;
        }
    } else if (info->no_sfdp_flags & SPI_NOR_SKIP_SFDP) {
        spi_nor_no_sfdp_init_params(nor);
    } else {
        spi_nor_no_sfdp_init_params(nor);
        spi_nor_manufacturer_init_params(nor);
        // SFDP is tried on this route just when the row claims a dual, quad or octal read; other
        // parts are not probed for tables.
        if (info->no_sfdp_flags & (DUAL_READ | QUAD_READ | OCTAL_READ | OCTAL_DTR_READ))
            spi_nor_sfdp_init_params_deprecated(nor);
    }
    return spi_nor_late_init_params(nor);
}

// ---- command selection -----------------------------------------------------------

int spi_nor_spimem_check_op(spi_nor* nor, spi_mem_op* op)
{
    // Asks for 4 address bytes first and tries 3 if the controller refuses. Three bytes reach 2^24
    // bytes, so the retry is limited to chips of up to and including 16 MiB. The op keeps
    // whichever length was tried last.
    op->addr.nbytes = 4;
    if (!spi_mem_supports_op(nor->spimem, op)) {
        if (nor->params->size > 16 * 1024 * 1024)
            return -EOPNOTSUPP;
        op->addr.nbytes = 3;
        if (!spi_mem_supports_op(nor->spimem, op))
            return -EOPNOTSUPP;
    }
    return 0;
}

// Builds a sample read for this command and asks the controller whether it could run it; nothing
// is sent to the chip. Returns 0 if supported, so callers treat nonzero as a reason to drop the
// capability.
int spi_nor_spimem_check_readop(spi_nor* nor, const spi_nor_read_command* read)
{
    spi_mem_op op = {};
    op.cmd = {1, 1, 0, read->opcode};
    op.addr = {3, 1, 0, 0};
    op.dummy = {1, 1, 0};
    op.data.buswidth = 1;
    op.data.dir = SPI_MEM_DATA_IN;
    // Two bytes, because one clock of an 8-line double-rate transfer already carries two; a single
    // byte would be half a cycle.
    op.data.nbytes = 2;
    op.data.buf.in = nullptr;
    spi_nor_spimem_setup_op(nor, &op, read->proto);
    op.dummy.nbytes = u8((read->num_mode_clocks + read->num_wait_states) * op.dummy.buswidth / 8);
    if (spi_nor_protocol_is_dtr(read->proto))
        op.dummy.nbytes *= 2;
    return spi_nor_spimem_check_op(nor, &op);
}

int spi_nor_spimem_check_pp(spi_nor* nor, const spi_nor_pp_command* pp)
{
    spi_mem_op op = {};
    op.cmd = {1, 1, 0, pp->opcode};
    op.addr = {3, 1, 0, 0};
    op.data.buswidth = 1;
    op.data.dir = SPI_MEM_DATA_OUT;
    op.data.nbytes = 2;
    op.data.buf.out = nullptr;
    spi_nor_spimem_setup_op(nor, &op, pp->proto);
    return spi_nor_spimem_check_op(nor, &op);
}

// Removes from the shared mask whatever the controller cannot do, testing one capability bit at a
// time. Modes that use several lines for the opcode too are dropped first, except the double-rate
// ones, which go as well if the chip cannot be reset reliably: it could be left in a mode the next
// boot cannot talk to.
void spi_nor_spimem_adjust_hwcaps(spi_nor* nor, u32* hwcaps)
{
    spi_nor_flash_parameter* params = nor->params;
    *hwcaps &= ~SNOR_HWCAPS_X_X_X;
    if (nor->flags & SNOR_F_BROKEN_RESET)
        *hwcaps &= ~SNOR_HWCAPS_X_X_X_DTR;
    for (unsigned cap = 0; cap < 32; cap++) {
        if (!(*hwcaps & (1u << cap)))
            continue;
        int rdidx = spi_nor_hwcaps_read2cmd(1u << cap);
        if (rdidx >= 0 && spi_nor_spimem_check_readop(nor, &params->reads[rdidx]))
            *hwcaps &= ~(1u << cap);
        // A bit that is not a program command has had its read check above and needs nothing more.
        int ppidx = spi_nor_hwcaps_pp2cmd(1u << cap);
        if (ppidx < 0)
            continue;
        if (spi_nor_spimem_check_pp(nor, &params->page_programs[ppidx]))
            *hwcaps &= ~(1u << cap);
    }
}

int spi_nor_select_read(spi_nor* nor, u32 shared)
{
    // Picks the highest set bit, so the numeric order of the capability bits is the order of
    // preference. With bits 1 and 4 set, clz gives 27 and best is 4. The "| 1u" keeps clz away
    // from zero, for which its result is undefined; the empty mask is then rejected on the next
    // line.
    int best = 31 - __builtin_clz((shared & SNOR_HWCAPS_READ_MASK) | 1u);
    if (!(shared & SNOR_HWCAPS_READ_MASK))
        return -EINVAL;
    int cmd = spi_nor_hwcaps_read2cmd(1u << best);
    if (cmd < 0)
        return -EINVAL;
    const spi_nor_read_command* read = &nor->params->reads[cmd];
    nor->read_opcode = read->opcode;
    nor->read_proto = read->proto;
    // Mode clocks and wait states are merged into one count of dummy clocks, which
    // spi_nor_create_read_dirmap later turns into bytes.
    nor->read_dummy = u8(read->num_mode_clocks + read->num_wait_states);
    return 0;
}

int spi_nor_select_pp(spi_nor* nor, u32 shared)
{
    // Tested before the clz below, so zero does not reach it. The highest bit wins here too.
    if (!(shared & SNOR_HWCAPS_PP_MASK))
        return -EINVAL;
    int best = 31 - __builtin_clz(shared & SNOR_HWCAPS_PP_MASK);
    int cmd = spi_nor_hwcaps_pp2cmd(1u << best);
    if (cmd < 0)
        return -EINVAL;
    const spi_nor_pp_command* pp = &nor->params->page_programs[cmd];
    nor->program_opcode = pp->opcode;
    nor->write_proto = pp->proto;
    return 0;
}

// Chooses one erase type for a chip that has the same types everywhere. An exact match on the
// wanted size ends the search; otherwise the highest-numbered usable type is taken. With 4 KiB as
// type 0 and 64 KiB as type 1 and 64 KiB wanted, type 1 is chosen. The generic row wants size 0,
// which matches nothing, so it gets the fallback.
const spi_nor_erase_type* spi_nor_select_uniform_erase(spi_nor_erase_map* map, u32 wanted)
{
    const spi_nor_erase_type* chosen = nullptr;
    u8 mask = map->uniform_erase_type & SNOR_ERASE_TYPE_MASK;
    for (int i = SNOR_ERASE_TYPE_MAX - 1; i >= 0; i--) {
        const spi_nor_erase_type* t = &map->erase_type[i];
        if (!(mask & (1u << i)) || !t->size)
            continue;
        if (t->size == wanted) {
            chosen = t;
            break;
        }
        if (!chosen)
            chosen = t;
    }
    if (!chosen)
        return nullptr;
    // Narrows the mask to the chosen type so that the map agrees with the erase opcode in use. In
    // the example above 0x3 becomes 0x2; bits outside the type mask are kept.
    map->uniform_erase_type &= ~SNOR_ERASE_TYPE_MASK;
    map->uniform_erase_type |= u8(1u << (chosen - map->erase_type));
    return chosen;
}

int spi_nor_select_erase(spi_nor* nor)
{
    spi_nor_erase_map* map = &nor->params->erase_map;
    mtd_device* mtd = &nor->mtd;
    if (spi_nor_has_uniform_erase(nor)) {
        const spi_nor_erase_type* erase = spi_nor_select_uniform_erase(map, nor->info->sector_size);
        if (!erase)
            return -EINVAL;
        nor->erase_opcode = erase->opcode;
        mtd->erasesize = erase->size;
        return 0;
    }
    // With a non-uniform layout no single opcode fits the chip, so just the erase size reported to
    // MTD is set, from the highest-numbered type that has a size. The opcodes stay with the types
    // in the map.
    for (int i = SNOR_ERASE_TYPE_MAX - 1; i >= 0; i--) {
        if (map->erase_type[i].size) {
            mtd->erasesize = map->erase_type[i].size;
            return 0;
        }
    }
    return -EINVAL;
}

// Intersects what the caller allows with what the chip offers, then settles read, program and
// erase in turn. The spi-mem path can question the controller about each command; controller_ops
// has no such query here, so the double-rate modes are simply dropped.
int spi_nor_default_setup(spi_nor* nor, u32 hwcaps)
{
    u32 shared = hwcaps & nor->params->hwcaps;
    if (nor->spimem)
        spi_nor_spimem_adjust_hwcaps(nor, &shared);
    else if (shared & SNOR_HWCAPS_X_X_X_DTR)
        shared &= ~SNOR_HWCAPS_X_X_X_DTR;
    int ret = spi_nor_select_read(nor, shared);
    if (ret)
        return ret;
    ret = spi_nor_select_pp(nor, shared);
    if (ret)
        return ret;
    return spi_nor_select_erase(nor);
}

// A setup hook replaces the default entirely, so it has to choose the opcodes, protocols, dummy
// clocks and erase size itself.
int spi_nor_setup(spi_nor* nor, u32 hwcaps)
{
    if (nor->params->setup)
        return nor->params->setup(nor, hwcaps);
    return spi_nor_default_setup(nor, hwcaps);
}

// Swaps the chosen opcodes for their counterparts that take a 4-byte address whatever mode the
// chip is in. It works on the selected opcodes and so must follow spi_nor_setup. On a non-uniform
// chip the erase opcodes are held per type in the map and are converted there as well.
void spi_nor_set_4byte_opcodes(spi_nor* nor)
{
    nor->read_opcode = spi_nor_convert_3to4_read(nor->read_opcode);
    nor->program_opcode = spi_nor_convert_3to4_program(nor->program_opcode);
    nor->erase_opcode = spi_nor_convert_3to4_erase(nor->erase_opcode);
    if (!spi_nor_has_uniform_erase(nor)) {
        spi_nor_erase_map* map = &nor->params->erase_map;
        for (spi_nor_erase_type& t : map->erase_type)
            t.opcode = spi_nor_convert_3to4_erase(t.opcode);
    }
}

// Decides the address length by precedence: the parameter record, then 4 for 8D-8D-8D reads, then
// the part row, then 3. It needs the read protocol from spi_nor_setup.
int spi_nor_set_addr_nbytes(spi_nor* nor)
{
    if (nor->params->addr_nbytes)
        nor->addr_nbytes = nor->params->addr_nbytes;
    else if (nor->read_proto == SNOR_PROTO_8_8_8_DTR)
        nor->addr_nbytes = 4;
    else if (nor->info->addr_nbytes)
        nor->addr_nbytes = nor->info->addr_nbytes;
    else
        nor->addr_nbytes = 3;
    // 0x1000000 is 16 MiB, the reach of a 3-byte address. A chip of exactly that size keeps 3
    // bytes; a larger one is raised to 4 even if 3 was set explicitly.
    if (nor->addr_nbytes == 3 && nor->params->size > 0x1000000)
        nor->addr_nbytes = 4;
    if (nor->addr_nbytes > 4) {
        dev_dbg(nor->dev, "The number of address bytes is too large: %u\n", nor->addr_nbytes);
        return -EINVAL;
    }
    // A chip with a 4-byte address instruction table is left out of the conversion.
    if (nor->addr_nbytes == 4 && (nor->flags & SNOR_F_4B_OPCODES) && !(nor->flags & SNOR_F_HAS_4BAIT))
        spi_nor_set_4byte_opcodes(nor);
    return 0;
}

// ---- start-up state ----------------------------------------------------------------

int spi_nor_set_octal_dtr(spi_nor* nor, bool enable)
{
    // Each of these early returns is a success: a chip that has no such mode, or does not use it
    // for both reads and writes, needs no switch. A chip whose mode setting is not volatile is
    // left alone, since the change would outlast a power cycle.
    if (!nor->params->set_octal_dtr)
        return 0;
    if (!(nor->read_proto == SNOR_PROTO_8_8_8_DTR && nor->write_proto == SNOR_PROTO_8_8_8_DTR))
        return 0;
    if (!(nor->flags & SNOR_F_IO_MODE_EN_VOLATILE))
        return 0;
    int ret = nor->params->set_octal_dtr(nor, enable);
    if (ret)
        return ret;
    // Register accesses must follow the chip into its new mode, so reg_proto changes just after
    // the switch has succeeded; on failure it still describes the old mode.
    nor->reg_proto = enable ? SNOR_PROTO_8_8_8_DTR : SNOR_PROTO_1_1_1;
    return 0;
}

int spi_nor_quad_enable(spi_nor* nor)
{
    if (!nor->params->quad_enable)
        return 0;
    // The enable hook is called just when reads or writes use four lines, which spares other
    // set-ups a needless register write.
    if (!(spi_nor_get_protocol_width(nor->read_proto) == 4 || spi_nor_get_protocol_width(nor->write_proto) == 4))
        return 0;
    return nor->params->quad_enable(nor);
}

// Shared by all chips this driver handles and not cleared again, so the reset warning appears once
// even though spi_nor_init runs again at each resume.
bool reset_hack_warned;

// ---- MTD hooks ---------------------------------------------------------------------

int spi_nor_suspend(mtd_device* mtd)
{
    // Leaving octal mode also puts reg_proto back to 1-1-1, so that the spi_nor_init call made on
    // resume starts from the plain protocol.
    spi_nor* nor = mtd_to_spi_nor(mtd);
    int ret = spi_nor_set_octal_dtr(nor, false);
    if (ret)
        dev_err(nor->dev, "suspend() failed\n");
    return ret;
}

void spi_nor_resume(mtd_device* mtd)
{
    spi_nor* nor = mtd_to_spi_nor(mtd);
    if (spi_nor_init(nor))
        dev_err(nor->dev, "resume() failed\n");
}

// Finds the module whose code carries out the transfers: the controller's parent driver on the
// spi-mem path, or the driver behind nor->dev with controller_ops. Get and put both use it, which
// keeps the reference counts paired on one module.
module* spi_nor_owner_module(spi_nor* nor)
{
    device* dev = nor->spimem ? nor->spimem->spi->controller->dev.parent : nor->dev;
    return dev && dev->driver ? dev->driver->owner : nullptr;
}

int spi_nor_get_device(mtd_device* mtd)
{
    spi_nor* nor = mtd_to_spi_nor(mtd);
    if (!try_module_get(spi_nor_owner_module(nor)))
        return -ENODEV;
    return 0;
}

void spi_nor_put_device(mtd_device* mtd)
{
    spi_nor* nor = mtd_to_spi_nor(mtd);
    module_put(spi_nor_owner_module(nor));
}

// Publishes the settled parameters to MTD. It runs last in the scan because it copies sizes and
// flags that the earlier steps may still change.
void spi_nor_set_mtd_info(spi_nor* nor)
{
    mtd_device* mtd = &nor->mtd;
    spi_nor_set_mtd_locking_ops(nor);
    spi_nor_set_mtd_otp_ops(nor);
    mtd->dev.parent = nor->dev;
    if (!mtd->name)
        mtd->name = dev_name(nor->dev);
    mtd->type = MTD_NORFLASH;
    mtd->flags = MTD_WRITEABLE | MTD_BIT_WRITEABLE;
    // With on-die ECC, programming further bits into data already written would spoil its check
    // code, so bit-wise writing is withdrawn. This is an assignment, so it has to come before
    // MTD_NO_ERASE is added.
    if (nor->flags & SNOR_F_ECC)
        mtd->flags = MTD_WRITEABLE;
    if (nor->info->flags & INFO_NO_ERASE)
        mtd->flags |= MTD_NO_ERASE;
    else
        mtd->_erase = spi_nor_erase;
    mtd->writesize = nor->params->writesize;
    mtd->writebufsize = nor->params->page_size;
    mtd->size = nor->params->size;
    mtd->_read = spi_nor_read;
    // A write hook already in place, such as one installed by a fix-up, is kept.
    if (!mtd->_write)
        mtd->_write = spi_nor_write;
    mtd->_suspend = spi_nor_suspend;
    mtd->_resume = spi_nor_resume;
    mtd->_get_device = spi_nor_get_device;
    mtd->_put_device = spi_nor_put_device;
}

// Requires a device and exactly one way to reach the chip, either spimem or a controller_ops with
// all four callbacks. The first message uses pr_err because nor->dev may itself be the null field.
int spi_nor_check(spi_nor* nor)
{
    if (!nor->dev || (!nor->spimem && !nor->controller_ops) ||
        (nor->controller_ops && (!nor->controller_ops->read || !nor->controller_ops->write ||
                                 !nor->controller_ops->read_reg || !nor->controller_ops->write_reg))) {
        pr_err("spi-nor: please fill all the necessary fields!\n");
        return -EINVAL;
    }
    if (nor->spimem && nor->controller_ops) {
        dev_err(nor->dev, "nor->spimem and nor->controller_ops are mutually exclusive, please set just one of them.\n");
        return -EINVAL;
    }
    return 0;
}

int spi_nor_hw_reset(spi_nor* nor)
{
    // The line is requested in its inactive state. The values 1 and 0 below are logical, assert
    // and release; the GPIO layer applies the polarity of the board.
    gpio_desc* reset = devm_gpiod_get_optional(nor->dev, "reset", GPIOD_OUT_LOW);
    if (IS_ERR(reset))
        return int(PTR_ERR(reset));
    // A null descriptor means the board has no reset line, which is not an error.
    if (!reset)
        return 0;
    usleep_range(1, 5);
    gpiod_set_value_cansleep(reset, 1);
    usleep_range(100, 150);
    gpiod_set_value_cansleep(reset, 0);
    // Gives the chip about a millisecond to come out of reset before the first command, which is
    // the ID read.
    usleep_range(1000, 1200);
    return 0;
}

}  // namespace

int spi_nor_hwcaps_read2cmd(u32 hwcaps) { return lookup_cmd(hwcaps, read2cmd, sizeof read2cmd / sizeof read2cmd[0]); }
int spi_nor_hwcaps_pp2cmd(u32 hwcaps) { return lookup_cmd(hwcaps, pp2cmd, sizeof pp2cmd / sizeof pp2cmd[0]); }

// Describes the chip as one region starting at offset 0. The low bits of the offset field carry
// flags: the erase types valid there and the mark of the last region. The regions pointer refers
// to a member of the same map, so a map copied elsewhere would still point at the original.
void spi_nor_init_uniform_erase_map(spi_nor_erase_map* map, u8 erase_mask, u64 flash_size)
{
    map->uniform_region.offset = (erase_mask & SNOR_ERASE_TYPE_MASK) | SNOR_LAST_REGION;
    map->uniform_region.size = flash_size;
    map->regions = &map->uniform_region;
    map->uniform_erase_type = erase_mask;
}

// Puts the chip into the state the chosen commands expect. It runs at the end of the scan and
// again on resume, so it relies just on settings already stored in nor. Octal mode comes first
// because it decides the protocol for the register accesses that follow.
int spi_nor_init(spi_nor* nor)
{
    int ret = spi_nor_set_octal_dtr(nor, true);
    if (ret) {
        dev_dbg(nor->dev, "octal mode not supported\n");
        return ret;
    }
    ret = spi_nor_quad_enable(nor);
    if (ret) {
        dev_dbg(nor->dev, "quad mode not supported\n");
        return ret;
    }
    // Protection that comes back at each power-up would block writes, so it is lifted here, on
    // resume as well as at probe.
    if ((nor->flags & SNOR_F_SWP_IS_VOLATILE) && (nor->flags & SNOR_F_HAS_LOCK))
        spi_nor_try_unlock_all(nor);
    // The chip's address mode is changed just when 4-byte addresses go out with ordinary opcodes.
    // Dedicated 4-byte opcodes and 8D-8D-8D reads do not depend on that mode.
    if (nor->addr_nbytes == 4 && nor->read_proto != SNOR_PROTO_8_8_8_DTR && !(nor->flags & SNOR_F_4B_OPCODES)) {
        if ((nor->flags & SNOR_F_BROKEN_RESET) && !reset_hack_warned) {
            reset_hack_warned = true;
            dev_warn(nor->dev, "enabling reset hack; may not recover from unexpected reboots\n");
        }
        return spi_nor_set_4byte_addr_mode(nor, true);
    }
    return 0;
}

// Takes a chip from unknown to ready for MTD registration. Each step uses results of the one
// before: identification needs the bounce buffer and a reset chip, the parameters need the part
// row, command choice needs the parameters, the address width needs the read protocol, and
// start-up needs all of them. The hwcaps pointer is dereferenced and must not be null.
int spi_nor_scan(spi_nor* nor, const char* name, const u32* hwcaps)
{
    int ret = spi_nor_check(nor);
    if (ret)
        return ret;
    nor->reg_proto = nor->read_proto = nor->write_proto = SNOR_PROTO_1_1_1;
    nor->bouncebuf_size = 4096;
    nor->bouncebuf = static_cast<u8*>(devm_kmalloc(nor->dev, nor->bouncebuf_size, GFP_KERNEL));
    if (!nor->bouncebuf)
        return -ENOMEM;
    ret = spi_nor_hw_reset(nor);
    if (ret)
        return ret;
    const flash_info* info = spi_nor_get_flash_info(nor, name, &ret);
    if (!info)
        return ret;
    nor->info = info;
    __mutex_init(&nor->lock, "&nor->lock", nullptr);
    ret = spi_nor_init_params(nor);
    if (ret)
        return ret;
    if (spi_nor_use_parallel_locking(nor))
        __init_waitqueue_head(&nor->rww.wait, "&nor->rww.wait", nullptr);
    ret = spi_nor_setup(nor, *hwcaps);
    if (ret)
        return ret;
    ret = spi_nor_set_addr_nbytes(nor);
    if (ret)
        return ret;
    ret = spi_nor_init(nor);
    if (ret)
        return ret;
    spi_nor_set_mtd_info(nor);
    dev_info(nor->dev, "%s (%lld Kbytes)\n", info->name, static_cast<long long>(nor->mtd.size >> 10));
    return 0;
}
EXPORT_SYMBOL(spi_nor_scan);

// Undoes the chip state that would confuse whoever uses it next, such as a boot loader that sends
// 3-byte addresses. Leaving 4-byte mode matters where no reliable reset will do it. A failure is
// logged and the soft reset is still attempted.
void spi_nor_restore(spi_nor* nor)
{
    if (nor->addr_nbytes == 4 && !(nor->flags & SNOR_F_4B_OPCODES) && (nor->flags & SNOR_F_BROKEN_RESET)) {
        int ret = spi_nor_set_4byte_addr_mode(nor, false);
        if (ret)
            dev_err(nor->dev, "Failed to exit 4-byte address mode, err = %d\n", ret);
    }
    if (nor->flags & SNOR_F_SOFT_RESET)
        spi_nor_soft_reset(nor);
}
EXPORT_SYMBOL_GPL(spi_nor_restore);

// ---- the driver ----------------------------------------------------------------------

namespace {

spi_nor* spi_nor_of_mem(spi_mem* spimem) { return static_cast<spi_nor*>(spi_mem_get_drvdata(spimem)); }

// Describes the whole chip as one readable window, using the read command already selected, so it
// must follow spi_nor_scan. The dummy count becomes bytes by the same rule as in
// spi_nor_spimem_check_readop.
int spi_nor_create_read_dirmap(spi_nor* nor)
{
    spi_mem_dirmap_info info = {};
    spi_mem_op* op = &info.op_tmpl;
    op->cmd = {1, 1, 0, nor->read_opcode};
    op->addr = {nor->addr_nbytes, 1, 0, 0};
    op->dummy = {nor->read_dummy, 1, 0};
    op->data.buswidth = 1;
    op->data.dir = SPI_MEM_DATA_IN;
    spi_nor_spimem_setup_op(nor, op, nor->read_proto);
    op->dummy.nbytes = u8(nor->read_dummy * op->dummy.buswidth / 8);
    if (spi_nor_protocol_is_dtr(nor->read_proto))
        op->dummy.nbytes *= 2;
    // Set explicitly because a mapping template has no data length yet: data.nbytes is still zero
    // from the initialiser.
    op->data.buswidth = spi_nor_get_protocol_data_nbits(nor->read_proto);
    info.offset = 0;
    info.length = nor->params->size;
    nor->dirmap.rdesc = devm_spi_mem_dirmap_create(nor->dev, nor->spimem, &info);
    return int(PTR_ERR_OR_ZERO(nor->dirmap.rdesc));
}

int spi_nor_create_write_dirmap(spi_nor* nor)
{
    spi_mem_dirmap_info info = {};
    spi_mem_op* op = &info.op_tmpl;
    op->cmd = {1, 1, 0, nor->program_opcode};
    op->addr = {nor->addr_nbytes, 1, 0, 0};
    op->data.buswidth = 1;
    op->data.dir = SPI_MEM_DATA_OUT;
    // In auto-address-increment programming the chip advances the address itself, so the second
    // and later writes carry none.
    if (nor->program_opcode == SPINOR_OP_AAI_WP && nor->sst_write_second)
        op->addr.nbytes = 0;
    spi_nor_spimem_setup_op(nor, op, nor->write_proto);
    op->data.buswidth = spi_nor_get_protocol_data_nbits(nor->write_proto);
    info.offset = 0;
    info.length = nor->params->size;
    nor->dirmap.wdesc = devm_spi_mem_dirmap_create(nor->dev, nor->spimem, &info);
    return int(PTR_ERR_OR_ZERO(nor->dirmap.wdesc));
}

int spi_nor_probe(spi_mem* spimem)
{
    spi_device* spi = spimem->spi;
    auto* data = static_cast<const flash_platform_data*>(dev_get_platdata(&spi->dev));
    auto* nor = static_cast<spi_nor*>(devm_kzalloc(&spi->dev, sizeof(spi_nor), GFP_KERNEL));
    if (!nor)
        return -ENOMEM;
    nor->spimem = spimem;
    nor->dev = &spi->dev;
    nor->mtd.dev.of_node = spi->dev.of_node;
    // The MTD name is settled by precedence: platform data, then the device tree label, then the
    // name from the SPI memory layer. The label is read first and platform data overwrites it
    // below.
    if (!nor->mtd.name && spi->dev.of_node) {
        const char* label = nullptr;
        if (!of_property_read_string(spi->dev.of_node, "label", &label))
            nor->mtd.name = label;
    }
    spi_mem_set_drvdata(spimem, nor);
    if (data && data->name)
        nor->mtd.name = data->name;
    if (!nor->mtd.name)
        nor->mtd.name = spi_mem_get_name(spimem);
    // Stays null for a device declared plainly as "spi-nor", which sends spi_nor_get_flash_info
    // straight to detection. Any other modalias is tried as a part name.
    const char* flash_name = nullptr;
    if (data && data->type)
        flash_name = data->type;
    else if (strcmp(spi->modalias, "spi-nor"))
        flash_name = spi->modalias;
    const u32 hwcaps = SNOR_HWCAPS_ALL;
    int ret = spi_nor_scan(nor, flash_name, &hwcaps);
    if (ret)
        return ret;
    spi_nor_debugfs_register(nor);
    // The scan allocates 4096 bytes before the page size is known. A chip with larger pages gets a
    // buffer that holds one full page; the contents need no copying, as the ID was duplicated
    // during detection.
    if (nor->params->page_size > 4096) {
        nor->bouncebuf_size = nor->params->page_size;
        devm_kfree(nor->dev, nor->bouncebuf);
        nor->bouncebuf = static_cast<u8*>(devm_kmalloc(nor->dev, nor->bouncebuf_size, GFP_KERNEL));
        if (!nor->bouncebuf)
            return -ENOMEM;
    }
    ret = spi_nor_create_read_dirmap(nor);
    if (ret)
        return ret;
    ret = spi_nor_create_write_dirmap(nor);
    if (ret)
        return ret;
    return mtd_device_parse_register(&nor->mtd, nullptr, nullptr, data ? data->parts : nullptr,
                                     data ? int(data->nr_parts) : 0);
}

int spi_nor_remove(spi_mem* spimem)
{
    // The chip is put back into its start-up state both here and at shutdown, since either may be
    // the last chance before other software takes over.
    spi_nor* nor = spi_nor_of_mem(spimem);
    spi_nor_restore(nor);
    return mtd_device_unregister(&nor->mtd);
}

void spi_nor_shutdown(spi_mem* spimem) { spi_nor_restore(spi_nor_of_mem(spimem)); }

// Apart from "spi-nor" itself, a name bound here reaches the scan as a part name through the
// modalias. The empty entry ends the table.
const spi_device_id spi_nor_dev_ids[] = {
    {"spi-nor", 0},          {"s25sl064a", 0},        {"w25x16", 0},           {"m25p10", 0},
    {"m25px64", 0},          {"at25df321a", 0},       {"at25df641", 0},        {"at26df081a", 0},
    {"mx25l4005a", 0},       {"mx25l1606e", 0},       {"mx25l6405d", 0},       {"mx25l12805d", 0},
    {"mx25l25635e", 0},      {"mx66l51235l", 0},      {"n25q064", 0},          {"n25q128a11", 0},
    {"n25q128a13", 0},       {"n25q512a", 0},         {"s25fl256s1", 0},       {"s25fl512s", 0},
    {"s25sl12801", 0},       {"s25fl008k", 0},        {"s25fl064k", 0},        {"sst25vf040b", 0},
    {"sst25vf016b", 0},      {"sst25vf032b", 0},      {"sst25wf040", 0},       {"m25p40", 0},
    {"m25p80", 0},           {"m25p16", 0},           {"m25p32", 0},           {"m25p64", 0},
    {"m25p128", 0},          {"w25x80", 0},           {"w25x32", 0},           {"w25q32", 0},
    {"w25q32dw", 0},         {"w25q80bl", 0},         {"w25q128", 0},          {"w25q256", 0},
    {"m25p05-nonjedec", 0},  {"m25p10-nonjedec", 0},  {"m25p20-nonjedec", 0},  {"m25p40-nonjedec", 0},
    {"m25p80-nonjedec", 0},  {"m25p16-nonjedec", 0},  {"m25p32-nonjedec", 0},  {"m25p64-nonjedec", 0},
    {"m25p128-nonjedec", 0}, {"mr25h128", 0},         {"mr25h256", 0},         {"mr25h10", 0},
    {"mr25h40", 0},          {"", 0},
};

const of_device_id spi_nor_of_table[] = {
    {"", "", "jedec,spi-nor", nullptr},
    {"", "", "", nullptr},
};

spi_mem_driver spi_nor_driver = {
    .spidrv = {.id_table = spi_nor_dev_ids,
               .driver = {.name = "spi-nor", .of_match_table = spi_nor_of_table, .dev_groups = spi_nor_sysfs_groups}},
    .probe = spi_nor_probe,
    .remove = spi_nor_remove,
    .shutdown = spi_nor_shutdown,
};

}  // namespace

int spi_nor_module_init() { return spi_mem_driver_register_with_owner(&spi_nor_driver, nullptr); }
device_initcall(spi_nor_module_init);

}  // namespace orvek
