// Serial flash discoverable parameters: the header and parameter headers,
// the basic flash parameter table, the sector map, the 4-byte address
// instruction table, the xSPI profile and the register maps, read through
// the read-SFDP command and turned into the chip's parameter record. A raw
// copy of the tables (up to 4096 bytes) is kept for the "sfdp" file. Every
// table is read whole into a buffer of its own length and parsed from
// there, so a table shorter than what a parse needs fails alone.
#include "core.h"

#include <orvek/errno.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/sort.h>
#include <orvek/string.h>

namespace orvek {

namespace {

constexpr u32 SFDP_BFPT_ID = 0xff00;
constexpr u32 SFDP_SECTOR_MAP_ID = 0xff81;
constexpr u32 SFDP_4BAIT_ID = 0xff84;
constexpr u32 SFDP_PROFILE1_ID = 0xff05;
constexpr u32 SFDP_SCCR_MAP_ID = 0xff87;
constexpr u32 SFDP_SCCR_MAP_MC_ID = 0xff88;
// Lengths of the basic table in DWORDs. Parsing needs at least 9, stops early at exactly 9 or
// exactly 16, and ignores whatever a longer table holds past DWORD 20.
constexpr u32 BFPT_DWORD_MAX = 20;
constexpr u32 BFPT_DWORD_MAX_JESD216 = 9;
constexpr u32 BFPT_DWORD_MAX_JESD216B = 16;
constexpr size_t SFDP_MAX_CACHE = 4096;

// Overlays the first 16 bytes of the SFDP area: 8 bytes of global header, then the first parameter
// header. The further headers start right behind it, so sizeof this struct also serves as their
// address on the chip.
struct sfdp_header {
    u32 signature;  // little-endian on the chip
    u8 minor;
    u8 major;
    u8 nph;
    u8 unused;
    sfdp_parameter_header bfpt_header;
};
static_assert(sizeof(sfdp_header) == 16);

// DWORD numbers count from 1, as in the JEDEC tables, so bfpt(d, 1) is d[0]. Passing 0 would index
// before the array.
constexpr u32 bfpt(const u32* d, unsigned dword) { return d[dword - 1]; }

// Tells where the basic table describes one fast read mode: a support bit in one DWORD and a
// 16-bit settings half, starting at settings_shift, in another. DWORD numbers here count from 1
// and go through bfpt().
struct sfdp_bfpt_read {
    u32 hwcaps;
    u32 supported_dword, supported_bit;
    u32 settings_dword, settings_shift;
    u32 proto;
};

constexpr sfdp_bfpt_read sfdp_bfpt_reads[] = {
    {SNOR_HWCAPS_READ_1_1_2, 1, 1u << 16, 4, 0, SNOR_PROTO_1_1_2},
    {SNOR_HWCAPS_READ_1_2_2, 1, 1u << 20, 4, 16, SNOR_PROTO_1_2_2},
    {SNOR_HWCAPS_READ_2_2_2, 5, 1u << 0, 6, 16, SNOR_PROTO_2_2_2},
    {SNOR_HWCAPS_READ_1_1_4, 1, 1u << 22, 3, 16, SNOR_PROTO_1_1_4},
    {SNOR_HWCAPS_READ_1_4_4, 1, 1u << 21, 3, 0, SNOR_PROTO_1_4_4},
    {SNOR_HWCAPS_READ_4_4_4, 5, 1u << 4, 7, 16, SNOR_PROTO_4_4_4},
};

// Converts in place by assembling bytes, which gives the same result on little- and big-endian
// hosts. The bytes 01 02 00 00 become 0x201. It must run once per buffer, since on a big-endian
// host a second pass would swap the words back.
void le32_to_cpu_array(u32* d, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        const u8* b = reinterpret_cast<const u8*>(&d[i]);
        d[i] = u32(b[0]) | u32(b[1]) << 8 | u32(b[2]) << 16 | u32(b[3]) << 24;
    }
}

// The manufacturer's hook runs before the chip's own, so the chip has the last word on any field
// both change. An error from the first skips the second, and either error fails the whole basic
// table parse.
int spi_nor_post_bfpt_fixups(spi_nor* nor, const sfdp_parameter_header* header, const u32* dwords)
{
    if (nor->manufacturer && nor->manufacturer->fixups && nor->manufacturer->fixups->post_bfpt) {
        int ret = nor->manufacturer->fixups->post_bfpt(nor, header, dwords);
        if (ret)
            return ret;
    }
    if (nor->info->fixups && nor->info->fixups->post_bfpt)
        return nor->info->fixups->post_bfpt(nor, header, dwords);
    return 0;
}

void spi_nor_set_read_from_half(spi_nor_read_command* read, u16 half, u32 proto)
{
    // The low byte holds the clocks and the high byte the opcode. For 0xeb44, bits 5 to 7 give 2
    // mode clocks, bits 0 to 4 give 4 wait states, and the opcode is 0xeb.
    spi_nor_set_read_settings(read, u8((half >> 5) & 0x7), u8(half & 0x1f), u8(half >> 8), proto);
}

// Fills the parameters in table order and hands over to the fixup hooks at each successful exit,
// so a hook sees everything the table supplied and can override it. Errors return before the hooks
// run.
int spi_nor_parse_bfpt(spi_nor* nor, const sfdp_parameter_header* header)
{
    spi_nor_flash_parameter* params = nor->params;
    spi_nor_erase_map* map = &params->erase_map;
    if (header->length < BFPT_DWORD_MAX_JESD216)
        return -EINVAL;
    // Zeroed because a table may be shorter than the array: DWORDs the chip does not supply then
    // read as 0 instead of stack contents, and converting the full array below stays well defined.
    u32 d[BFPT_DWORD_MAX] = {};
    size_t len = (header->length < BFPT_DWORD_MAX ? header->length : BFPT_DWORD_MAX) * sizeof(u32);
    int ret = spi_nor_read_sfdp_dma_unsafe(nor, SFDP_PARAM_HEADER_PTP(header), len, d);
    if (ret)
        return ret;
    le32_to_cpu_array(d, BFPT_DWORD_MAX);

    // Codes 0 and 1 both start out with 3 address bytes, code 2 with 4. The reserved code 3 leaves
    // the earlier values in place.
    switch ((bfpt(d, 1) >> 17) & 0x3) {
    case 0:
    case 1:
        params->addr_nbytes = params->addr_mode_nbytes = 3;
        break;
    case 2:
        params->addr_nbytes = params->addr_mode_nbytes = 4;
        break;
    default:
        break;
    }

    // Density is in bits and comes in two forms. With bit 31 clear the field is the bit count
    // minus one: 0x0fffffff gives 2^28 bits, or 32 MiB. With bit 31 set the rest is an exponent:
    // 32 gives 2^32 bits, or 512 MiB.
    u32 density = bfpt(d, 2);
    u64 bits;
    if (density & (1u << 31)) {
        u32 v = density & ~(1u << 31);
        // A shift of 64 or more is undefined for a u64, so such an exponent is rejected before it
        // is used.
        if (v > 63)
            return -EINVAL;
        bits = u64(1) << v;
    } else {
        bits = u64(density) + 1;
    }
    params->size = bits >> 3;

    for (const sfdp_bfpt_read& r : sfdp_bfpt_reads) {
        int cmd = spi_nor_hwcaps_read2cmd(r.hwcaps);
        // The table overrides earlier knowledge in both directions: a clear support bit removes a
        // capability set before, and a set bit adds it. Settings are decoded just for supported
        // modes, so an unsupported mode keeps its old read command.
        if (!(bfpt(d, r.supported_dword) & r.supported_bit)) {
            params->hwcaps &= ~r.hwcaps;
            continue;
        }
        params->hwcaps |= r.hwcaps;
        u16 half = u16(bfpt(d, r.settings_dword) >> r.settings_shift);
        spi_nor_set_read_from_half(&params->reads[cmd], half, r.proto);
    }

    // Clears every erase type and region first. Absent types therefore keep size 0, which is how
    // the later code recognises them.
    memset(map, 0, sizeof *map);
    u8 erase_mask = 0;
    for (unsigned i = 0; i < SNOR_ERASE_TYPE_MAX; i++) {
        // Four 16-bit halves lie in DWORDs 8 and 9, low half first, so i = 2 reads the low half of
        // DWORD 9. In a half of 0xd810 the low byte is the exponent, 2^16 or 64 KiB, and the high
        // byte is the opcode 0xd8.
        u16 half = u16(bfpt(d, 8 + i / 2) >> ((i & 1) * 16));
        u32 shift = half & 0xff;
        // A size of 2^32 or more does not fit the erase record: the type is absent.
        if (!shift || shift >= 32)
            continue;
        spi_nor_set_erase_type(&map->erase_type[i], 1u << shift, u8(half >> 8));
        map->erase_type[i].idx = u8(i);
        erase_mask |= u8(1u << i);
    }
    // The mask passed here still uses table positions. It has to be stored before the sort,
    // because the rewrite after the sort translates what the regions hold.
    spi_nor_init_uniform_erase_map(map, erase_mask, params->size);
    // The erase choices look for the largest fitting type from the top of
    // the array down, so the types go in ascending size whatever order the
    // table lists them in; each keeps its table position in idx, through
    // which the region masks are then rewritten.
    sort(map->erase_type, SNOR_ERASE_TYPE_MAX, sizeof map->erase_type[0], spi_nor_map_cmp_erase_type, nullptr);
    spi_nor_regions_sort_erase_types(map);
    // Taken from the region after its mask was rewritten, so the bits match the sorted array and
    // not the table order.
    map->uniform_erase_type = u8(map->uniform_region.offset & SNOR_ERASE_TYPE_MASK);

    // A 9-DWORD table has no page size, quad enable or reset fields. Leaving here keeps the values
    // set before, where going on would overwrite them from zeroed DWORDs.
    if (header->length == BFPT_DWORD_MAX_JESD216)
        return spi_nor_post_bfpt_fixups(nor, header, d);

    // The field is an exponent: 8 gives 256-byte pages, 9 gives 512.
    params->page_size = 1u << ((bfpt(d, 11) >> 4) & 0xf);

    // Picks the routine that sets the quad enable bit, together with the flags that say how the
    // status registers may be accessed. Codes 1 and 4 also note that the configuration register
    // cannot be read back. Code 0 means no enabling step, and unknown codes leave the earlier
    // choice alone.
    switch ((bfpt(d, 15) >> 20) & 0x7) {
    case 0:
        params->quad_enable = nullptr;
        break;
    case 1:
    case 4:
        nor->flags |= SNOR_F_HAS_16BIT_SR | SNOR_F_NO_READ_CR;
        params->quad_enable = spi_nor_sr2_bit1_quad_enable;
        break;
    case 2:
        nor->flags &= ~SNOR_F_HAS_16BIT_SR;
        params->quad_enable = spi_nor_sr1_bit6_quad_enable;
        break;
    case 3:
        nor->flags &= ~SNOR_F_HAS_16BIT_SR;
        params->quad_enable = spi_nor_sr2_bit7_quad_enable;
        break;
    case 5:
        nor->flags |= SNOR_F_HAS_16BIT_SR;
        params->quad_enable = spi_nor_sr2_bit1_quad_enable;
        break;
    default:
        break;
    }

    // A method counts when both of its bits are set, one from the enter field and one from the
    // exit field. If several qualify, the bank register method wins, then the one with write
    // enable, then the plain one. If none does, the earlier setting stays.
    u32 d16 = bfpt(d, 16);
    if ((d16 & (1u << 27)) && (d16 & (1u << 17)))
        params->set_4byte_addr_mode = spi_nor_set_4byte_addr_mode_brwr;
    else if ((d16 & (1u << 25)) && (d16 & (1u << 15)))
        params->set_4byte_addr_mode = spi_nor_set_4byte_addr_mode_wren_en4b_ex4b;
    else if ((d16 & (1u << 24)) && (d16 & (1u << 14)))
        params->set_4byte_addr_mode = spi_nor_set_4byte_addr_mode_en4b_ex4b;
    if (d16 & (1u << 12))
        nor->flags |= SNOR_F_SOFT_RESET;

    if (header->length == BFPT_DWORD_MAX_JESD216B)
        return spi_nor_post_bfpt_fixups(nor, header, d);

    // Says how the second opcode byte is formed in 8D-8D-8D mode: a repeat of the first or its
    // inverse. Code 2 leaves the type unchanged, while code 3, a true 16-bit opcode, fails the
    // basic table and with it the SFDP parse.
    switch ((bfpt(d, 18) >> 29) & 0x3) {
    case 0:
        nor->cmd_ext_type = SPI_NOR_EXT_REPEAT;
        break;
    case 1:
        nor->cmd_ext_type = SPI_NOR_EXT_INVERT;
        break;
    case 2:
        break;
    default:
        dev_dbg(nor->dev, "16-bit opcodes not supported\n");
        return -EOPNOTSUPP;
    }
    return spi_nor_post_bfpt_fixups(nor, header, d);
}

// Reads a whole optional table (length DWORDs) into a new buffer in host order.
u32* spi_nor_read_table(spi_nor* nor, const sfdp_parameter_header* header, int* err)
{
    // The returned buffer belongs to the caller, who must kfree it. On failure the result is null,
    // *err holds the reason and nothing is left allocated. A zero-length table yields a valid
    // buffer with no usable words, so callers check the length before indexing.
    size_t len = size_t(header->length) * sizeof(u32);
    auto* d = static_cast<u32*>(kmalloc(len ? len : 1, GFP_KERNEL));
    if (!d) {
        *err = -ENOMEM;
        return nullptr;
    }
    *err = spi_nor_read_sfdp(nor, SFDP_PARAM_HEADER_PTP(header), len, d);
    if (*err) {
        kfree(d);
        return nullptr;
    }
    le32_to_cpu_array(d, header->length);
    return d;
}

// Decodes bits 22 and 23 of a detection command. Value 3 means the chip's current address mode, so
// it depends on addr_mode_nbytes having been set by the basic table parse. Value 0 sends no
// address.
u8 smpt_addr_nbytes(const spi_nor* nor, u32 settings)
{
    switch ((settings >> 22) & 0x3) {
    case 0:
        return 0;
    case 1:
        return 3;
    case 2:
        return 4;
    default:
        return nor->params->addr_mode_nbytes;
    }
}

u8 smpt_read_dummy(const spi_nor* nor, u32 settings)
{
    u8 dummy = u8((settings >> 16) & 0xf);
    // 0xf is a marker for variable latency and not a count. The dummy count in use then serves as
    // the starting guess, which the manufacturer's hook and after it the chip's hook may replace.
    if (dummy != 0xf)
        return dummy;
    dummy = nor->read_dummy;
    if (nor->manufacturer && nor->manufacturer->fixups && nor->manufacturer->fixups->smpt_read_dummy)
        nor->manufacturer->fixups->smpt_read_dummy(nor, &dummy);
    if (nor->info->fixups && nor->info->fixups->smpt_read_dummy)
        nor->info->fixups->smpt_read_dummy(nor, &dummy);
    return dummy;
}

void smpt_map_id_fixups(const spi_nor* nor, u8* map_id)
{
    if (nor->manufacturer && nor->manufacturer->fixups && nor->manufacturer->fixups->smpt_map_id)
        nor->manufacturer->fixups->smpt_map_id(nor, map_id);
    if (nor->info->fixups && nor->info->fixups->smpt_map_id)
        nor->info->fixups->smpt_map_id(nor, map_id);
}

// Finds the configuration map in use; null with *err set when there is none.
const u32* spi_nor_get_map_in_use(spi_nor* nor, const u32* smpt, u32 smpt_len, u32* region_count, int* err)
{
    // The detection reads go through the ordinary read path with borrowed settings. The old ones
    // are put back after the loop on success and on failure alike, or later reads would use the
    // wrong opcode, address width or dummy count.
    u8 addr_nbytes = nor->addr_nbytes, read_opcode = nor->read_opcode, read_dummy = nor->read_dummy;
    u8* buf = nor->bouncebuf;
    u8 map_id = 0;
    u32 i = 0;
    *err = 0;
    // Bit 1 marks a map descriptor and so ends the detection commands. Each command takes two
    // DWORDs, and testing i + 1 keeps the address word inside the table.
    while (i + 1 < smpt_len && !(smpt[i] & (1u << 1))) {
        nor->addr_nbytes = smpt_addr_nbytes(nor, smpt[i]);
        nor->read_dummy = smpt_read_dummy(nor, smpt[i]);
        nor->read_opcode = u8(smpt[i] >> 8);
        u32 addr = smpt[i + 1];
        *err = spi_nor_read_data(nor, addr, 1, buf) == 1 ? 0 : -EIO;
        if (*err)
            break;
        // Each read adds one bit to the id, the earliest ending up highest. Three reads whose
        // masked bits are set, clear, set give binary 101, or 5. A table without detection
        // commands leaves the id at 0.
        map_id = u8(map_id << 1 | ((buf[0] & u8(smpt[i] >> 24)) ? 1 : 0));
        i += 2;
    }
    nor->addr_nbytes = addr_nbytes;
    nor->read_opcode = read_opcode;
    nor->read_dummy = read_dummy;
    if (*err)
        return nullptr;
    smpt_map_id_fixups(nor, &map_id);
    // A descriptor is one header DWORD plus one per region, and the header stores the region count
    // minus one. A stored 2 therefore means 3 regions and a step of 4 DWORDs.
    for (; i < smpt_len; i += ((smpt[i] >> 16) & 0xff) + 2) {
        if (u8(smpt[i] >> 8) == map_id) {
            *region_count = ((smpt[i] >> 16) & 0xff) + 1;
            // The id matches but its regions would run past the end of the table, so it is refused
            // instead of read out of bounds.
            if (i + 1 + *region_count > smpt_len)
                break;
            return &smpt[i];
        }
        // Bit 0 marks the last descriptor. What follows it is not a map even if the table is
        // longer.
        if (smpt[i] & 1)
            break;
    }
    *err = -EINVAL;
    return nullptr;
}

// Replaces the single uniform region with one entry per region of the chosen map. It relies on the
// basic table having been parsed, since the erase types and the chip size come from there, and on
// region_count being at least 1, which the map lookup guarantees.
int spi_nor_init_non_uniform_erase_map(spi_nor* nor, const u32* map_header, u32 region_count)
{
    spi_nor_erase_map* map = &nor->params->erase_map;
    auto* region = static_cast<spi_nor_erase_region*>(
        devm_kzalloc(nor->dev, region_count * sizeof(spi_nor_erase_region), GFP_KERNEL));
    if (!region)
        return -ENOMEM;
    u8 uniform_mask = 0xff, all_mask = 0;
    u64 offset = 0;
    for (u32 i = 0; i < region_count; i++) {
        u32 rd = map_header[1 + i];
        u8 mask = u8(rd & 0xf);
        // The size field counts 256-byte units minus one, already in place above bit 7. A
        // descriptor of 0x0000ff01 means 0xff00 + 256 = 64 KiB, erasable by table type 0.
        u64 size = u64(rd & ~u32(0xff)) + 256;
        // Sizes are multiples of 256, so the low bits of each offset are free to carry the erase
        // mask and the region flags. Code that wants the address must strip them first.
        region[i].offset = offset | mask;
        region[i].size = size;
        for (unsigned t = 0; t < SNOR_ERASE_TYPE_MAX; t++) {
            // The masks here are still in SFDP order; the types have been sorted.
            for (const spi_nor_erase_type& et : map->erase_type) {
                // A region whose size is not a multiple of an erase size it lists is marked as
                // overlaid. The type is found by idx, because the array position no longer matches
                // the mask bit.
                if (et.size && et.idx == t && (mask & (1u << t)) && (size & et.size_mask)) {
                    region[i].offset |= SNOR_OVERLAID_REGION;
                }
            }
        }
        // The intersection gives the types usable across the whole chip, the union those usable
        // somewhere. An empty intersection is normal for mixed layouts, while an empty union means
        // nothing can be erased and is an error.
        uniform_mask &= mask;
        all_mask |= mask;
        offset += size;
    }
    // A map reaching past the chip would send erases beyond its end.
    if (offset > nor->params->size) {
        devm_kfree(nor->dev, region);
        return -EINVAL;
    }
    region[region_count - 1].offset |= SNOR_LAST_REGION;
    u8 save_uniform = map->uniform_erase_type;
    map->uniform_erase_type = spi_nor_sort_erase_mask(map, uniform_mask);
    // Installed before the check for missing erase types, so the caller can keep this layout even
    // when that check fails. From here on the array must not be freed.
    map->regions = region;
    if (!all_mask) {
        map->uniform_erase_type = save_uniform;
        return -EINVAL;
    }
    // Types that no region of this map uses are masked out before the region masks are translated
    // to sorted positions.
    for (spi_nor_erase_type& et : map->erase_type)
        if (et.size && !(all_mask & (1u << et.idx)))
            spi_nor_mask_erase_type(&et);
    spi_nor_regions_sort_erase_types(map);
    return 0;
}

int spi_nor_parse_smpt(spi_nor* nor, const sfdp_parameter_header* header)
{
    int ret;
    u32* smpt = spi_nor_read_table(nor, header, &ret);
    if (!smpt)
        return ret;
    u32 region_count = 0;
    const u32* map = spi_nor_get_map_in_use(nor, smpt, header->length, &region_count, &ret);
    if (map)
        ret = spi_nor_init_non_uniform_erase_map(nor, map, region_count);
    // Freed after the regions have been built, because map points into this buffer.
    kfree(smpt);
    return ret;
}

struct sfdp_4bait {
    u32 hwcaps;
    u32 supported_bit;
};

// Switches the chip to opcodes that take 4-byte addresses, if the table offers at least one read,
// one program and one erase. Nothing in the parameters changes until all three are known, so a
// table lacking one returns 0 and leaves 3-byte operation intact.
int spi_nor_parse_4bait(spi_nor* nor, const sfdp_parameter_header* header)
{
    static constexpr sfdp_4bait reads[] = {
        {SNOR_HWCAPS_READ, 1u << 0},          {SNOR_HWCAPS_READ_FAST, 1u << 1},
        {SNOR_HWCAPS_READ_1_1_2, 1u << 2},    {SNOR_HWCAPS_READ_1_2_2, 1u << 3},
        {SNOR_HWCAPS_READ_1_1_4, 1u << 4},    {SNOR_HWCAPS_READ_1_4_4, 1u << 5},
        {SNOR_HWCAPS_READ_1_1_1_DTR, 1u << 13}, {SNOR_HWCAPS_READ_1_2_2_DTR, 1u << 14},
        {SNOR_HWCAPS_READ_1_4_4_DTR, 1u << 15},
    };
    static constexpr sfdp_4bait programs[] = {
        {SNOR_HWCAPS_PP, 1u << 6}, {SNOR_HWCAPS_PP_1_1_4, 1u << 7}, {SNOR_HWCAPS_PP_1_4_4, 1u << 8}};
    spi_nor_flash_parameter* params = nor->params;
    spi_nor_erase_map* map = &params->erase_map;
    if (header->major != 1 || header->length < 2)
        return -EINVAL;
    u32 d[2];
    int ret = spi_nor_read_sfdp_dma_unsafe(nor, SFDP_PARAM_HEADER_PTP(header), sizeof d, d);
    if (ret)
        return ret;
    le32_to_cpu_array(d, 2);
    u32 discard = 0, read_hwcaps = 0, pp_hwcaps = 0;
    for (const sfdp_4bait& r : reads) {
        discard |= r.hwcaps;
        // A read counts if an earlier step also found it supported, since this table gives no
        // dummy or mode clocks for it. Programs need no such agreement, because their settings are
        // filled in below.
        if ((params->hwcaps & r.hwcaps) && (d[0] & r.supported_bit))
            read_hwcaps |= r.hwcaps;
    }
    for (const sfdp_4bait& p : programs) {
        discard |= p.hwcaps;
        if (d[0] & p.supported_bit)
            pp_hwcaps |= p.hwcaps;
    }
    u8 erase_mask = 0;
    for (unsigned i = 0; i < SNOR_ERASE_TYPE_MAX; i++)
        if (d[0] & (1u << (9 + i)))
            erase_mask |= u8(1u << i);
    // Bits 9 to 12 follow table order. After this call the mask follows the sorted array, which
    // the loop over erase types below indexes.
    erase_mask = spi_nor_sort_erase_mask(map, erase_mask);
    if (!read_hwcaps || !pp_hwcaps || !erase_mask)
        return 0;
    // Each mode listed in either array is first withdrawn, then the confirmed ones return. Modes
    // without a 4-byte form thus cannot be picked later.
    params->hwcaps &= ~discard;
    params->hwcaps |= read_hwcaps | pp_hwcaps;
    for (spi_nor_read_command& r : params->reads)
        r.opcode = spi_nor_convert_3to4_read(r.opcode);
    if (pp_hwcaps & SNOR_HWCAPS_PP) {
        spi_nor_set_pp_settings(&params->page_programs[0], 0x12, SNOR_PROTO_1_1_1);
        spi_nor_set_pp_settings(&params->page_programs[7], 0x12, SNOR_PROTO_8_8_8_DTR);
    }
    if (pp_hwcaps & SNOR_HWCAPS_PP_1_1_4)
        spi_nor_set_pp_settings(&params->page_programs[1], 0x34, SNOR_PROTO_1_1_4);
    if (pp_hwcaps & SNOR_HWCAPS_PP_1_4_4)
        spi_nor_set_pp_settings(&params->page_programs[2], 0x3e, SNOR_PROTO_1_4_4);
    for (unsigned i = 0; i < SNOR_ERASE_TYPE_MAX; i++) {
        spi_nor_erase_type* t = &map->erase_type[i];
        if (erase_mask & (1u << i))
            t->opcode = u8(d[1] >> (8 * t->idx));
        else
            spi_nor_mask_erase_type(t);
    }
    params->addr_nbytes = 4;
    nor->flags |= SNOR_F_4B_OPCODES | SNOR_F_HAS_4BAIT;
    return 0;
}

int spi_nor_parse_profile1(spi_nor* nor, const sfdp_parameter_header* header)
{
    if (header->length < 5)
        return -EINVAL;
    int ret;
    u32* d = spi_nor_read_table(nor, header, &ret);
    if (!d)
        return ret;
    spi_nor_flash_parameter* params = nor->params;
    u8 opcode = u8(d[0] >> 8);
    params->rdsr_dummy = (d[0] & (1u << 28)) ? 8 : 4;
    params->rdsr_addr_nbytes = (d[0] & (1u << 29)) ? 4 : 0;
    // Dummy cycles are listed for several clock rates. The first non-zero value in this order is
    // taken, so later fields act as fallbacks.
    u8 dummy = u8((d[3] >> 7) & 0x1f);
    if (!dummy)
        dummy = u8((d[4] >> 27) & 0x1f);
    if (!dummy)
        dummy = u8((d[4] >> 17) & 0x1f);
    if (!dummy)
        dummy = u8((d[4] >> 7) & 0x1f);
    // Rounds an odd count up to the next even one: 5 becomes 6 and 8 stays 8. In DTR mode two
    // bytes pass per cycle on eight lines, and an even count keeps whole 16-bit units.
    dummy = u8((dummy + 1) & ~1u);
    params->hwcaps |= SNOR_HWCAPS_READ_8_8_8_DTR;
    spi_nor_set_read_settings(&params->reads[15], 0, dummy, opcode, SNOR_PROTO_8_8_8_DTR);
    params->hwcaps |= SNOR_HWCAPS_PP_8_8_8_DTR;
    kfree(d);
    return 0;
}

int spi_nor_parse_sccr(spi_nor* nor, const sfdp_parameter_header* header)
{
    if (header->length < 22)
        return -EINVAL;
    int ret;
    u32* d = spi_nor_read_table(nor, header, &ret);
    if (!d)
        return ret;
    spi_nor_flash_parameter* params = nor->params;
    // Reuses an array that already exists and allocates one entry otherwise. It is device-managed,
    // so it is not freed here, while the table buffer is released on each path.
    if (!params->vreg_offset) {
        params->vreg_offset = static_cast<u32*>(devm_kmalloc(nor->dev, sizeof(u32), GFP_KERNEL));
        if (!params->vreg_offset) {
            kfree(d);
            return -ENOMEM;
        }
    }
    params->vreg_offset[0] = d[0];
    params->n_dice = 1;
    if (d[21] & (1u << 31))
        nor->flags |= SNOR_F_IO_MODE_EN_VOLATILE;
    kfree(d);
    return 0;
}

int spi_nor_parse_sccr_mc(spi_nor* nor, const sfdp_parameter_header* header)
{
    int ret;
    u32* d = spi_nor_read_table(nor, header, &ret);
    if (!d)
        return ret;
    spi_nor_flash_parameter* params = nor->params;
    // The first die is described by the single-chip map, and this table adds two DWORDs for every
    // further die. A length of 4 gives 3 dice, with v[1] taken from d[0] and v[2] from d[2].
    u32 dice = 1 + header->length / 2;
    auto* v = static_cast<u32*>(devm_krealloc(nor->dev, params->vreg_offset, dice * sizeof(u32), GFP_KERNEL));
    if (!v) {
        kfree(d);
        return -ENOMEM;
    }
    // Must be tested before vreg_offset is overwritten. With no earlier array the first entry
    // would hold whatever the allocator returned, so it is set to 0.
    if (!params->vreg_offset)
        v[0] = 0;
    params->vreg_offset = v;
    for (u32 i = 1; i < dice; i++)
        v[i] = d[2 * i - 2];
    params->n_dice = u8(dice);
    kfree(d);
    return 0;
}

int spi_nor_post_sfdp_fixups(spi_nor* nor)
{
    if (nor->manufacturer && nor->manufacturer->fixups && nor->manufacturer->fixups->post_sfdp) {
        int ret = nor->manufacturer->fixups->post_sfdp(nor);
        if (ret)
            return ret;
    }
    if (nor->info->fixups && nor->info->fixups->post_sfdp)
        return nor->info->fixups->post_sfdp(nor);
    return 0;
}

int spi_nor_cache_sfdp(spi_nor* nor, const sfdp_header* header, const sfdp_parameter_header* others)
{
    // The copy spans from address 0 to the end of the furthest table, which need not be the last
    // one listed. Capping it affects the raw copy alone, as the parsers read their tables from the
    // chip again.
    size_t size = SFDP_PARAM_HEADER_PTP(&header->bfpt_header) + header->bfpt_header.length * 4u;
    for (unsigned i = 0; i < header->nph; i++) {
        size_t end = SFDP_PARAM_HEADER_PTP(&others[i]) + others[i].length * 4u;
        if (end > size)
            size = end;
    }
    if (size > SFDP_MAX_CACHE)
        size = SFDP_MAX_CACHE;
    auto* s = static_cast<sfdp*>(devm_kzalloc(nor->dev, sizeof(sfdp), GFP_KERNEL));
    if (!s)
        return -ENOMEM;
    // Rounded up so that a size such as 49 bytes gets 13 DWORDs. The words stay in chip byte
    // order, and the zeroed allocation fills the unused tail.
    s->num_dwords = u32((size + 3) / 4);
    s->dwords = static_cast<u32*>(devm_kzalloc(nor->dev, s->num_dwords * sizeof(u32), GFP_KERNEL));
    if (!s->dwords) {
        devm_kfree(nor->dev, s);
        return -ENOMEM;
    }
    int ret = spi_nor_read_sfdp_dma_unsafe(nor, 0, size, s->dwords);
    if (ret) {
        devm_kfree(nor->dev, s->dwords);
        devm_kfree(nor->dev, s);
        return ret;
    }
    // Published once the read has succeeded. Earlier failures free both allocations, so nor->sfdp
    // never points to a partly read copy.
    nor->sfdp = s;
    return 0;
}

}  // namespace

int spi_nor_map_cmp_erase_type(const void* l, const void* r)
{
    u32 left = static_cast<const spi_nor_erase_type*>(l)->size;
    u32 right = static_cast<const spi_nor_erase_type*>(r)->size;
    // Sizes reach 2^31: a plain difference would overflow an int.
    return (left > right) - (left < right);
}

u8 spi_nor_sort_erase_mask(const spi_nor_erase_map* map, u8 erase_mask)
{
    u8 sorted = 0;
    // Moves each bit from table position to array position. If the table lists 64 KiB, 4 KiB and
    // two absent types, sorting puts 64 KiB at index 3, so mask 0x1 becomes 0x8. The size test
    // matters because absent types have idx 0 and would otherwise match bit 0.
    for (unsigned i = 0; i < SNOR_ERASE_TYPE_MAX; i++)
        if (map->erase_type[i].size && (erase_mask & (1u << map->erase_type[i].idx)))
            sorted |= u8(1u << i);
    return sorted;
}

void spi_nor_regions_sort_erase_types(spi_nor_erase_map* map)
{
    for (spi_nor_erase_region* r = map->regions; r; r = spi_nor_region_next(r)) {
        u8 mask = spi_nor_sort_erase_mask(map, u8(r->offset & SNOR_ERASE_TYPE_MASK));
        // Only the mask bits change, and the address and flags in offset stay. Run it once per set
        // of table-order masks: a second run would translate positions that are already
        // translated.
        r->offset = (r->offset & ~SNOR_ERASE_TYPE_MASK) | mask;
    }
}

int spi_nor_read_sfdp(spi_nor* nor, u32 addr, size_t len, void* buf)
{
    u8 addr_nbytes = nor->addr_nbytes, read_opcode = nor->read_opcode, read_dummy = nor->read_dummy;
    // Borrows the normal read path for the SFDP command, which takes 3 address bytes and 8 dummy
    // cycles whatever mode the chip is in. The caller's settings are restored on every exit.
    nor->read_opcode = SPINOR_OP_RDSFDP;
    nor->addr_nbytes = 3;
    nor->read_dummy = 8;
    auto* p = static_cast<u8*>(buf);
    int ret = 0;
    while (len) {
        ssize_t n = spi_nor_read_data(nor, addr, len, p);
        if (n < 0) {
            ret = int(n);
            break;
        }
        // Short reads are fine and the loop continues behind them. Zero bytes would make it spin
        // forever, and more than asked for would wrap len, so both count as I/O errors.
        if (n == 0 || size_t(n) > len) {
            ret = -EIO;
            break;
        }
        p += n;
        addr += u32(n);
        len -= size_t(n);
    }
    nor->read_opcode = read_opcode;
    nor->addr_nbytes = addr_nbytes;
    nor->read_dummy = read_dummy;
    return ret;
}

int spi_nor_read_sfdp_dma_unsafe(spi_nor* nor, u32 addr, size_t len, void* buf)
{
    // Goes through a heap buffer because callers pass stack memory, which a controller may be
    // unable to use for DMA. The contents of buf mean something only when 0 is returned.
    void* tmp = kmalloc(len ? len : 1, GFP_KERNEL);
    if (!tmp)
        return -ENOMEM;
    int ret = spi_nor_read_sfdp(nor, addr, len, tmp);
    memcpy(buf, tmp, len);
    kfree(tmp);
    return ret;
}

int spi_nor_check_sfdp_signature(spi_nor* nor)
{
    u8 sig[4];
    int ret = spi_nor_read_sfdp_dma_unsafe(nor, 0, sizeof sig, sig);
    if (ret)
        return ret;
    u32 v = u32(sig[0]) | u32(sig[1]) << 8 | u32(sig[2]) << 16 | u32(sig[3]) << 24;
    return v == SFDP_SIGNATURE ? 0 : -EINVAL;
}

// Order matters: the basic table comes first because the optional parsers build on its erase
// types, size and address mode, and the post-SFDP hooks come last so they can correct the combined
// result. A failure in the headers, the raw copy or the basic table ends the parse.
int spi_nor_parse_sfdp(spi_nor* nor)
{
    sfdp_header header;
    int ret = spi_nor_read_sfdp_dma_unsafe(nor, 0, sizeof header, &header);
    if (ret)
        return ret;
    const u8* sig = reinterpret_cast<const u8*>(&header.signature);
    u32 signature = u32(sig[0]) | u32(sig[1]) << 8 | u32(sig[2]) << 16 | u32(sig[3]) << 24;
    if (signature != SFDP_SIGNATURE || header.major != 1 || SFDP_PARAM_HEADER_ID(&header.bfpt_header) != SFDP_BFPT_ID ||
        header.bfpt_header.major != 1)
        return -EINVAL;

    sfdp_parameter_header* others = nullptr;
    if (header.nph) {
        size_t psize = header.nph * sizeof(sfdp_parameter_header);
        others = static_cast<sfdp_parameter_header*>(kmalloc(psize, GFP_KERNEL));
        if (!others)
            return -ENOMEM;
        ret = spi_nor_read_sfdp(nor, sizeof header, psize, others);
        if (ret) {
            kfree(others);
            return ret;
        }
    }
    ret = spi_nor_cache_sfdp(nor, &header, others);
    if (ret) {
        kfree(others);
        return ret;
    }
    const sfdp_parameter_header* bfpt_header = &header.bfpt_header;
    for (unsigned i = 0; i < header.nph; i++) {
        const sfdp_parameter_header* p = &others[i];
        // A chip may list several basic tables. The highest minor revision wins, and at equal
        // minor the longer one. On a full tie the earlier stays, starting with the mandatory first
        // header.
        if (SFDP_PARAM_HEADER_ID(p) == SFDP_BFPT_ID && p->major == 1 &&
            (p->minor > bfpt_header->minor || (p->minor == bfpt_header->minor && p->length > bfpt_header->length)))
            bfpt_header = p;
    }
    ret = spi_nor_parse_bfpt(nor, bfpt_header);
    if (ret) {
        kfree(others);
        return ret;
    }
    for (unsigned i = 0; i < header.nph; i++) {
        const sfdp_parameter_header* p = &others[i];
        u32 id = SFDP_PARAM_HEADER_ID(p);
        // Optional tables change nothing when they fail (but for a sector map
        // without erase types, whose regions stay).
        spi_nor_flash_parameter saved;
        // Taken anew for each table, so undoing one failure keeps what earlier tables contributed.
        // Pointers are copied as they are, and those into nor->params stay valid because the
        // record is restored at the same address.
        memcpy(&saved, nor->params, sizeof saved);
        u32 saved_flags = nor->flags;
        switch (id) {
        case SFDP_SECTOR_MAP_ID:
            ret = spi_nor_parse_smpt(nor, p);
            break;
        case SFDP_4BAIT_ID:
            ret = spi_nor_parse_4bait(nor, p);
            break;
        case SFDP_PROFILE1_ID:
            ret = spi_nor_parse_profile1(nor, p);
            break;
        case SFDP_SCCR_MAP_ID:
            ret = spi_nor_parse_sccr(nor, p);
            break;
        case SFDP_SCCR_MAP_MC_ID:
            ret = spi_nor_parse_sccr_mc(nor, p);
            break;
        default:
            ret = 0;
            break;
        }
        if (ret) {
            dev_warn(nor->dev, "Failed to parse optional parameter table: %04x\n", id);
            spi_nor_erase_region* regions = nor->params->erase_map.regions;
            memcpy(nor->params, &saved, sizeof saved);
            nor->flags = saved_flags;
            // The pointer differs from the saved one when the sector map parser got as far as
            // installing its regions. A failure before that point leaves the saved regions in use.
            if (id == SFDP_SECTOR_MAP_ID && regions != saved.erase_map.regions &&
                regions != &nor->params->erase_map.uniform_region)
                nor->params->erase_map.regions = regions;
            ret = 0;
        }
    }
    kfree(others);
    return spi_nor_post_sfdp_fixups(nor);
}

}  // namespace orvek
