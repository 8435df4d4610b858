// The bad-block table: two bits per erase block in memory, built once at
// the end of the scan from the factory markers or from a table stored on
// the flash itself (a main copy and a mirror, each found by its pattern and
// carrying a version byte), kept up to date on flash when a block goes bad,
// with the blocks holding the tables reserved.
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/kernel.h>
#include <orvek/mtd/rawnand.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/string.h>

#include "internals.h"

namespace orvek {

namespace {

// The mirror pattern is the main one reversed, so a search for one copy cannot match a block
// holding the other.
u8 bbt_pattern[] = {'B', 'b', 't', '0'};
u8 mirror_pattern[] = {'1', 't', 'b', 'B'};
// Erased flash reads as ones, so a good block shows 0xff at the marker position. The second byte
// is compared only on 16-bit chips, where the pattern length is two.
u8 marker_ff[] = {0xff, 0xff};

// The plain 2 is the number of bits stored per block, which the table code extracts with
// BBT_OPT_NRBITS_MASK.
constexpr u32 BBT_DEFAULT_OPTIONS =
    BBT_OPT_AT_END | BBT_OPT_PER_CHIP | BBT_OPT_VERSIONED | BBT_OPT_CREATE | BBT_OPT_WRITE | 2;

// These four are templates: nand_default_bbt_descrs copies them for each chip, because pages and
// version are filled in at run time. Here the pattern takes OOB bytes 8 to 11 and the version byte
// 12. A reserved_code of 0 means that reserved blocks are not recorded on flash.
const bbt_descr bbt_main_descr = {
    .options = BBT_DEFAULT_OPTIONS, .pages = {}, .pattern_offset = 8, .version_offset = 12, .version = {},
    .pattern_len = 4, .max_blocks = 4, .reserved_code = 0, .pattern = bbt_pattern};
const bbt_descr bbt_mirror_descr = {
    .options = BBT_DEFAULT_OPTIONS, .pages = {}, .pattern_offset = 8, .version_offset = 12, .version = {},
    .pattern_len = 4, .max_blocks = 4, .reserved_code = 0, .pattern = mirror_pattern};
// Without OOB the identification opens the data area: the pattern in bytes 0 to 3, the version in
// byte 4 and the table from byte 5. verify_bbt_descr insists on offset 0 and on the version
// directly after the pattern.
const bbt_descr bbt_main_no_oob_descr = {
    .options = BBT_DEFAULT_OPTIONS | BBT_OPT_NO_OOB, .pages = {}, .pattern_offset = 0, .version_offset = 4,
    .version = {}, .pattern_len = 4, .max_blocks = 4, .reserved_code = 0, .pattern = bbt_pattern};
const bbt_descr bbt_mirror_no_oob_descr = {
    .options = BBT_DEFAULT_OPTIONS | BBT_OPT_NO_OOB, .pages = {}, .pattern_offset = 0, .version_offset = 4,
    .version = {}, .pattern_len = 4, .max_blocks = 4, .reserved_code = 0, .pattern = mirror_pattern};

mtd_device* mtd_of(nand_chip* chip) { return nand_to_mtd(chip); }

u32 total_blocks(nand_chip* chip) { return u32(mtd_of(chip)->size >> chip->bbt_erase_shift); }
u32 target_blocks(nand_chip* chip) { return u32(nanddev_target_size(&chip->base) >> chip->bbt_erase_shift); }

// Blocks one table covers, and how many tables there are.
u32 covered_blocks(nand_chip* chip, const bbt_descr* td)
{
    // Either count is in erase blocks. It sizes the stored table and also bounds the search for a
    // place to keep it.
    return (td->options & BBT_OPT_PER_CHIP) ? target_blocks(chip) : total_blocks(chip);
}
int table_chips(nand_chip* chip, const bbt_descr* td)
{
    return (td->options & BBT_OPT_PER_CHIP) ? int(chip->base.memorg.ntargets) : 1;
}

// Four blocks share a byte, lowest block in the lowest bits: block 5 is in byte 1, bits 2 and 3.
u8 bbt_get(nand_chip* chip, u32 block) { return (chip->bbt[block >> 2] >> ((block & 3) * 2)) & 3; }

// The code is ORed in, so marking can only add bits and never returns a block to zero. Marking a
// block that already has a code merges the two, and starting afresh needs a newly zeroed table.
void bbt_mark(nand_chip* chip, u32 block, u8 v) { chip->bbt[block >> 2] |= u8(v << ((block & 3) * 2)); }

// Gives the first page of the block. With 128 KiB blocks and 2 KiB pages the shift is 17 - 11 = 6,
// so block 10 starts at page 640.
int page_of_block(nand_chip* chip, u32 block) { return int(block << (chip->bbt_erase_shift - chip->page_shift)); }
u32 block_of_page(nand_chip* chip, int page) { return u32(page) >> (chip->bbt_erase_shift - chip->page_shift); }

// Both codes mean that data arrived, with flips corrected or beyond correction. The scans still
// look at such data, since a damaged pattern or marker simply fails its comparison.
bool is_ecc_result(int ret) { return ret == -EUCLEAN || ret == -EBADMSG; }

// True when the table's own pattern starts inside the bytes used as bad-block marker. A valid
// table block would then look bad by its marker, so search_bbt must not filter on markers in that
// case.
bool pattern_in_markers(nand_chip* chip, const bbt_descr* td)
{
    const bbt_descr* bd = chip->badblock_pattern;
    return !(td->options & BBT_OPT_NO_OOB) && td->pattern_offset >= bd->pattern_offset &&
           td->pattern_offset < bd->pattern_offset + bd->pattern_len;
}

// The first page of a block (or len bytes of data): data then OOB of each
// page, or only data for a table kept in the data area.
int scan_read(nand_chip* chip, u8* buf, loff_t offs, size_t len, const bbt_descr* td)
{
    mtd_device* mtd = mtd_of(chip);
    // Data-area tables need only len bytes, without OOB. ECC results are dropped here and the
    // caller's pattern comparison decides.
    if (td->options & BBT_OPT_NO_OOB) {
        size_t retlen;
        int ret = mtd_read(mtd, offs, len, &retlen, buf);
        return is_ecc_result(ret) ? 0 : ret;
    }
    // Every page leaves its data followed by its OOB in the buffer, so buf must hold len plus one
    // oobsize per page. For a single page the OOB starts at writesize, which is where search_bbt
    // looks for the pattern.
    while (len) {
        mtd_oob_ops ops{};
        ops.mode = MTD_OPS_PLACE_OOB;
        ops.ooboffs = 0;
        ops.ooblen = mtd->oobsize;
        ops.len = min(len, size_t(mtd->writesize));
        ops.datbuf = buf;
        ops.oobbuf = buf + ops.len;
        int ret = mtd_read_oob(mtd, offs, &ops);
        if (ret && !is_ecc_result(ret))
            return ret;
        // The buffer advances past data and OOB, but the flash offset by data only, because OOB
        // takes up no address space.
        buf += mtd->oobsize + ops.len;
        offs += loff_t(ops.len);
        len -= ops.len;
    }
    return 0;
}

// 1 when the factory markers of the block at offs say bad.
int scan_block_fast(nand_chip* chip, const bbt_descr* bd, loff_t offs, u8* buf)
{
    mtd_device* mtd = mtd_of(chip);
    // nand_bbm_get_next_page yields the pages of a block that carry a marker and a negative value
    // after the last. One page that differs from the pattern is enough to call the block bad.
    for (int page = nand_bbm_get_next_page(chip, 0); page >= 0; page = nand_bbm_get_next_page(chip, page + 1)) {
        mtd_oob_ops ops{};
        ops.mode = MTD_OPS_PLACE_OOB;
        ops.ooblen = mtd->oobsize;
        ops.oobbuf = buf;
        int ret = mtd_read_oob(mtd, offs + loff_t(page) * mtd->writesize, &ops);
        // Only real read failures are returned, as negative values, so callers must tell them
        // apart from the 1 that means bad.
        if (ret && !is_ecc_result(ret))
            return ret;
        if (memcmp(buf + bd->pattern_offset, bd->pattern, size_t(bd->pattern_len)))
            return 1;
    }
    return 0;
}

// Builds the table of one chip (or all, chip -1) from the factory markers.
int create_bbt(nand_chip* chip, u8* buf, const bbt_descr* bd, int chipnr)
{
    mtd_device* mtd = mtd_of(chip);
    pr_info("nand_bbt: Scanning device for bad blocks\n");
    u32 first, end;
    if (chipnr == -1) {
        first = 0;
        end = total_blocks(chip);
    } else {
        // A bad target number is refused before the table is touched, since the block range is
        // computed from it.
        if (chipnr >= int(chip->base.memorg.ntargets)) {
            pr_warn("nand_bbt: create_bbt(): chipnr (%d) > available chips (%d)\n", chipnr + 1,
                    int(chip->base.memorg.ntargets));
            return -EINVAL;
        }
        // Block numbers run on across targets: with 1024 blocks per target, target 1 covers blocks
        // 1024 to 2047.
        first = u32(chipnr) * target_blocks(chip);
        end = first + target_blocks(chip);
    }
    for (u32 i = first; i < end; ++i) {
        // Factory markers are in the OOB, so a descriptor confined to the data area cannot drive
        // this scan. nand_create_badblock_pattern strips that option for this reason.
        BUG_ON(bd->options & BBT_OPT_NO_OOB);
        loff_t from = loff_t(i) << chip->bbt_erase_shift;
        int ret = scan_block_fast(chip, bd, from, buf);
        if (ret < 0)
            return ret;
        if (ret) {
            bbt_mark(chip, i, BBT_BLOCK_FACTORY_BAD);
            pr_warn("nand_bbt: Bad eraseblock %d at 0x%012llx\n", int(i), (unsigned long long)from);
            mtd->ecc_stats.badblocks++;
        }
    }
    return 0;
}

// Finds the table of a descriptor on every chip it covers.
void search_bbt(nand_chip* chip, u8* buf, bbt_descr* td)
{
    mtd_device* mtd = mtd_of(chip);
    int chips = table_chips(chip, td);
    u32 bbtblocks = covered_blocks(chip, td);
    bool at_end = td->options & BBT_OPT_AT_END;
    // The marker check keeps a stale table in a block since marked bad from being picked up. It is
    // left out when the pattern overlaps the marker, or when the chip's options say that markers
    // are not kept in the OOB or not kept at all.
    bool check_markers = !pattern_in_markers(chip, td) && !(chip->bbt_options & BBT_OPT_NO_OOB_MARKER) &&
                         !(chip->options & NAND_OPT_NO_BBM);
    // A data-area search reads just the pattern and version, 5 bytes with the default descriptors.
    // Otherwise one full page is read so that its OOB follows in the buffer.
    size_t scanlen = (td->options & BBT_OPT_NO_OOB)
                         ? size_t(td->pattern_len) + ((td->options & BBT_OPT_VERSIONED) ? 1 : 0)
                         : mtd->writesize;
    u32 chip_first = 0;
    for (int i = 0; i < chips; ++i) {
        // A page of -1 means no copy found, and check_create and get_bbt_block rely on it. Both
        // fields are reset before the search so that no earlier result survives.
        td->version[i] = 0;
        td->pages[i] = -1;
        for (int b = 0; b < td->max_blocks && u32(b) < bbtblocks; ++b) {
            // Candidates run from the edge inwards: with 1024 blocks, a table at the end and
            // max_blocks of 4, they are 1023, 1022, 1021 and 1020. get_bbt_block walks the same
            // order, so what it places is found here.
            u32 block = chip_first + (at_end ? bbtblocks - 1 - u32(b) : u32(b));
            loff_t offs = loff_t(block) << chip->bbt_erase_shift;
            // Only a definite bad marker skips the block. A negative read error falls through to
            // the pattern read, which then decides.
            if (check_markers && scan_block_fast(chip, chip->badblock_pattern, offs, buf) > 0)
                continue;
            if (scan_read(chip, buf, offs, scanlen, td))
                continue;
            const u8* area = (td->options & BBT_OPT_NO_OOB) ? buf : buf + mtd->writesize;
            if (memcmp(area + td->pattern_offset, td->pattern, size_t(td->pattern_len)))
                continue;
            td->pages[i] = page_of_block(chip, block);
            if (td->options & BBT_OPT_VERSIONED)
                td->version[i] = area[td->version_offset];
            break;
        }
        chip_first += bbtblocks;
    }
    for (int i = 0; i < chips; ++i) {
        if (td->pages[i] == -1)
            pr_warn("nand_bbt: Bad block table not found for chip %d\n", i);
        else
            pr_info("nand_bbt: Bad block table found at page %d, version 0x%02X\n", td->pages[i], td->version[i]);
    }
}

// Decodes a stored table of num blocks at page into memory from block offs.
int read_bbt(nand_chip* chip, u8* buf, int page, u32 num, const bbt_descr* td, u32 offs)
{
    mtd_device* mtd = mtd_of(chip);
    u32 bits = td->options & BBT_OPT_NRBITS_MASK;
    u8 msk = u8((1u << bits) - 1);
    // For 1024 blocks at 2 bits this is 256 bytes. The pattern and version are not included and
    // are skipped separately.
    size_t totlen = (size_t(num) * bits) >> 3;
    size_t marker_len = (td->options & BBT_OPT_NO_OOB)
                            ? size_t(td->pattern_len) + ((td->options & BBT_OPT_VERSIONED) ? 1 : 0)
                            : 0;
    loff_t from = loff_t(page) << chip->page_shift;
    u32 block = offs;
    int result = 0;
    while (totlen) {
        size_t len = min(totlen, size_t(mtd->erasesize));
        if (marker_len) {
            // The pattern and version come first in the data area.
            len = min(len, size_t(mtd->erasesize) - marker_len);
            from += loff_t(marker_len);
            marker_len = 0;
        }
        size_t retlen;
        int res = mtd_read(mtd, from, len, &retlen, buf);
        if (res < 0) {
            // An uncorrectable table is given up before this chunk is decoded, since its bits
            // could mark good blocks bad. check_create then drops the copy and tries the other
            // one.
            if (res == -EBADMSG) {
                pr_info("nand_bbt: ECC error in BBT at 0x%012llx\n", (unsigned long long)from);
                return res;
            }
            if (res != -EUCLEAN) {
                pr_info("nand_bbt: error reading BBT\n");
                return res;
            }
            pr_info("nand_bbt: corrected error in BBT at 0x%012llx\n", (unsigned long long)from);
            // The data is good but the cells are wearing, so decoding goes on and the code is
            // remembered for check_create, which then rewrites the copies.
            result = res;
        }
        for (size_t i = 0; i < len; ++i) {
            u8 dat = buf[i];
            // Entries are taken from the low bits up. At 2 bits the byte 0xfb holds 3, 2, 3, 3, so
            // only the second of its four blocks gets a mark.
            for (u32 j = 0; j < 8; j += bits, ++block) {
                u8 v = (dat >> j) & msk;
                if (v == msk)
                    continue;
                loff_t at = loff_t(block) << chip->bbt_erase_shift;
                // The reserved code has to be tested before the bad codes, or a reserved block
                // would be counted as bad.
                if (td->reserved_code && v == td->reserved_code) {
                    pr_info("nand_bbt: nand_read_bbt: reserved block at 0x%012llx\n", (unsigned long long)at);
                    bbt_mark(chip, block, BBT_BLOCK_RESERVED);
                    mtd->ecc_stats.bbtblocks++;
                    continue;
                }
                pr_info("nand_bbt: nand_read_bbt: bad block at 0x%012llx\n", (unsigned long long)at);
                // Zero, with all bits cleared, stands for factory bad. Any remaining code is taken
                // as worn, matching what write_bbt stores.
                bbt_mark(chip, block, v == 0 ? BBT_BLOCK_FACTORY_BAD : BBT_BLOCK_WORN);
                mtd->ecc_stats.badblocks++;
            }
        }
        totlen -= len;
        from += loff_t(len);
    }
    return result;
}

// Reads the copy of one chip (or of every chip, chip -1).
int read_abs_bbt(nand_chip* chip, u8* buf, const bbt_descr* td, int chipnr)
{
    // One table for the whole device uses slot 0 and ignores chipnr.
    if (!(td->options & BBT_OPT_PER_CHIP))
        return read_bbt(chip, buf, td->pages[0], total_blocks(chip), td, 0);
    int result = 0;
    u32 per = target_blocks(chip);
    for (int i = 0; i < int(chip->base.memorg.ntargets); ++i) {
        if (chipnr != -1 && chipnr != i)
            continue;
        int res = read_bbt(chip, buf, td->pages[i], per, td, u32(i) * per);
        // -EUCLEAN does not stop the loop, so the remaining targets are still read and the need
        // for a rewrite is reported at the end.
        if (res && res != -EUCLEAN)
            return res;
        if (res)
            result = res;
    }
    return result;
}

// Called when erasing or programming a table block fails. The block becomes worn in memory and
// gets its marker on flash, and clearing the recorded page makes the next get_bbt_block choose
// another block.
void mark_bbt_block_bad(nand_chip* chip, bbt_descr* td, int chipnr, u32 block)
{
    bbt_mark(chip, block, BBT_BLOCK_WORN);
    loff_t to = loff_t(block) << chip->bbt_erase_shift;
    nand_get_device(chip);
    // The marker is written directly rather than through an mtd call, so the device is taken and
    // the target selected here, and both are undone in reverse order.
    nand_select_target(chip, unsigned(u64(to) >> chip->chip_shift));
    int res = nand_markbad_bbm(chip, to);
    nand_deselect_target(chip);
    nand_release_device(chip);
    if (res)
        pr_warn("nand_bbt: error %d while marking block %d bad\n", res, int(block));
    td->pages[chipnr] = -1;
}

// A block for the descriptor's copy on this chip, or -ENOSPC.
int get_bbt_block(nand_chip* chip, const bbt_descr* td, const bbt_descr* md, int chipnr)
{
    // A known copy is rewritten in place, which also keeps fixed-page tables where they are.
    if (td->pages[chipnr] != -1)
        return int(block_of_page(chip, td->pages[chipnr]));
    u32 numblocks = covered_blocks(chip, td);
    u32 first = (td->options & BBT_OPT_PER_CHIP) ? u32(chipnr) * numblocks : 0;
    for (int i = 0; i < td->max_blocks && u32(i) < numblocks; ++i) {
        u32 block = first + ((td->options & BBT_OPT_AT_END) ? numblocks - 1 - u32(i) : u32(i));
        // Reserved blocks remain eligible, because mark_bbt_region reserves exactly these
        // candidates for the tables.
        u8 cur = bbt_get(chip, block);
        if (cur == BBT_BLOCK_WORN || cur == BBT_BLOCK_FACTORY_BAD)
            continue;
        // The other descriptor's copy must stay untouched, or writing one copy would erase the
        // only valid one left.
        if (md && md->pages[chipnr] == page_of_block(chip, block))
            continue;
        return int(block);
    }
    return -ENOSPC;
}

// Writes the descriptor's copy for one chip (or each chip, chipsel -1).
int write_bbt(nand_chip* chip, u8* buf, bbt_descr* td, bbt_descr* md, int chipsel)
{
    mtd_device* mtd = mtd_of(chip);
    u32 bits = td->options & BBT_OPT_NRBITS_MASK;
    u32 numblocks = covered_blocks(chip, td);
    int chipnr, nrchips;
    if (td->options & BBT_OPT_PER_CHIP) {
        chipnr = chipsel == -1 ? 0 : chipsel;
        nrchips = chipsel == -1 ? int(chip->base.memorg.ntargets) : chipsel + 1;
    } else {
        chipnr = 0;
        nrchips = 1;
    }
    // 0xff makes the mask for state 2 zero, so a reserved block keeps its all-ones entry and reads
    // back as good.
    u8 rcode = td->reserved_code ? u8(td->reserved_code) : 0xff;
    // msk[state] gives the bits to clear from an all-ones entry. At 2 bits, state 0 stays 3, state
    // 1 becomes 2 and state 3 becomes 0, which read_bbt decodes as good, worn and factory bad. sft
    // turns a block number into a byte index, and sftmsk limits the shift within the byte.
    u8 msk[4];
    u32 sft, sftmsk;
    switch (bits) {
    case 1: sft = 3; sftmsk = 0x07; msk[0] = 0x00; msk[1] = 0x01; msk[2] = u8(~rcode); msk[3] = 0x01; break;
    case 2: sft = 2; sftmsk = 0x06; msk[0] = 0x00; msk[1] = 0x01; msk[2] = u8(~rcode); msk[3] = 0x03; break;
    case 4: sft = 1; sftmsk = 0x04; msk[0] = 0x00; msk[1] = 0x0c; msk[2] = u8(~rcode); msk[3] = 0x0f; break;
    case 8: sft = 0; sftmsk = 0x00; msk[0] = 0x00; msk[1] = 0x0f; msk[2] = u8(~rcode); msk[3] = 0xff; break;
    default: return -EINVAL;
    }
    for (; chipnr < nrchips; ++chipnr) {
        for (;;) {
            int block = get_bbt_block(chip, td, md, chipnr);
            if (block < 0) {
                pr_err("nand_bbt: No space left to write bad block table\n");
                pr_warn("nand_bbt: error while writing bad block table %d\n", block);
                return block;
            }
            int page = page_of_block(chip, u32(block));
            loff_t to = loff_t(page) << chip->page_shift;
            size_t len, ooboffs;
            u8* table;
            size_t tablelen = (size_t(numblocks) * bits) >> 3;
            // The rest of the block is kept: its data and OOB are read in full before the erase,
            // and only the table bytes are reset to ones.
            if (td->options & BBT_OPT_KEEP_CONTENT) {
                len = mtd->erasesize;
                size_t retlen;
                int res = mtd_read(mtd, to, len, &retlen, buf);
                if (res < 0) {
                    // A full-length read with an error is an ECC problem and the content is still
                    // used. A short read would lose data in the coming erase, so it ends the
                    // write.
                    if (retlen != len) {
                        pr_info("nand_bbt: error reading block for writing the bad block table\n");
                        return res;
                    }
                    pr_warn("nand_bbt: ECC error while reading block for writing bad block table\n");
                }
                mtd_oob_ops ops{};
                ops.mode = MTD_OPS_PLACE_OOB;
                ops.ooblen = (len >> chip->page_shift) * mtd->oobsize;
                ops.oobbuf = buf + len;
                res = mtd_read_oob(mtd, to, &ops);
                if ((res < 0 && !is_ecc_result(res)) || ops.oobretlen != ops.ooblen) {
                    pr_warn("nand_bbt: error while writing bad block table %d\n", res < 0 ? res : -EIO);
                    return res < 0 ? res : -EIO;
                }
                ooboffs = len;
                table = buf;
                memset(table, 0xff, tablelen);
            } else if (td->options & BBT_OPT_NO_OOB) {
                // Pattern, version and table share the data area, rounded up to whole pages: 256
                // table bytes plus a head of 5 make 261, written as one 2048-byte page.
                size_t head = size_t(td->pattern_len) + ((td->options & BBT_OPT_VERSIONED) ? 1 : 0);
                len = ALIGN(tablelen + head, size_t(mtd->writesize));
                ooboffs = len;
                memset(buf, 0xff, len + (len >> chip->page_shift) * mtd->oobsize);
                memcpy(buf, td->pattern, size_t(td->pattern_len));
                table = buf + head;
            } else {
                len = ALIGN(tablelen, size_t(mtd->writesize));
                ooboffs = len;
                // The fill with ones makes every entry good to begin with and leaves the unused
                // OOB bytes, the bad-block marker among them, in the erased state.
                memset(buf, 0xff, len + (len >> chip->page_shift) * mtd->oobsize);
                memcpy(buf + ooboffs + td->pattern_offset, td->pattern, size_t(td->pattern_len));
                table = buf;
            }
            if (td->options & BBT_OPT_VERSIONED) {
                u8* area = (td->options & BBT_OPT_NO_OOB) ? buf : buf + ooboffs;
                // The version has to be set by the caller beforehand; this function writes
                // td->version unchanged.
                area[td->version_offset] = td->version[chipnr];
            }
            u32 first = (td->options & BBT_OPT_PER_CHIP) ? u32(chipnr) * numblocks : 0;
            for (u32 i = 0; i < numblocks; ++i) {
                // At 2 bits block 5 goes to byte 5 >> 2 = 1 with a shift of (5 << 1) & 6 = 2, the
                // same position bbt_get uses in memory.
                u32 sftcnt = (i << (3 - sft)) & sftmsk;
                u8 dat = bbt_get(chip, first + i);
                // Clearing bits works only because the area was filled with ones first.
                table[i >> sft] &= u8(~(msk[dat] << sftcnt));
            }
            erase_info einfo{};
            einfo.addr = u64(to);
            einfo.len = mtd->erasesize;
            einfo.fail_addr = MTD_FAIL_ADDR_UNKNOWN;
            int res = nand_erase_nand(chip, &einfo, 1);
            if (res < 0) {
                pr_warn("nand_bbt: error while erasing BBT block %d\n", res);
                mark_bbt_block_bad(chip, td, chipnr, u32(block));
                // The retry rebuilds the whole image, so the block just marked worn is already
                // recorded in the table that goes into the next candidate.
                continue;
            }
            mtd_oob_ops ops{};
            ops.mode = MTD_OPS_PLACE_OOB;
            ops.len = len;
            ops.datbuf = buf;
            if (!(td->options & BBT_OPT_NO_OOB)) {
                ops.ooblen = (len >> chip->page_shift) * mtd->oobsize;
                ops.oobbuf = buf + ooboffs;
            }
            res = mtd_write_oob(mtd, to, &ops);
            if (res < 0) {
                pr_warn("nand_bbt: error while writing BBT block %d\n", res);
                mark_bbt_block_bad(chip, td, chipnr, u32(block));
                continue;
            }
            pr_info("nand_bbt: Bad block table written to 0x%012llx, version 0x%02X\n", (unsigned long long)to,
                    td->version[chipnr]);
            // The page is recorded only after a successful write, so later updates reuse this
            // block and the other copy avoids it.
            td->pages[chipnr] = page;
            break;
        }
    }
    return 0;
}

// Newer by the signed difference of the version bytes, so that a wrapped
// 0x00 is newer than 0xff.
bool newer(u8 a, u8 b) { return s8(u8(a - b)) > 0; }

// Reads, creates and writes the tables as the found copies require.
int check_create(nand_chip* chip, u8* buf, bbt_descr* bd)
{
    bbt_descr* td = chip->bbt_td;
    bbt_descr* md = chip->bbt_md;
    int chips = table_chips(chip, td);
    for (int i = 0; i < chips; ++i) {
        int chipsel = (td->options & BBT_OPT_PER_CHIP) ? i : -1;
        for (;;) {
            bool writeops_td = false, writeops_md = false;
            bbt_descr* rd = nullptr;
            bbt_descr* rd2 = nullptr;
            bool create = false;
            if (md) {
                if (td->pages[i] == -1 && md->pages[i] == -1) {
                    create = true;
                    writeops_td = writeops_md = true;
                } else if (td->pages[i] == -1) {
                    rd = md;
                    writeops_td = true;
                } else if (md->pages[i] == -1) {
                    rd = td;
                    writeops_md = true;
                } else if (td->version[i] == md->version[i]) {
                    rd = td;
                    // Without versions neither copy is known to be newer, so both are read and
                    // their marks merged in memory.
                    if (!(td->options & BBT_OPT_VERSIONED))
                        rd2 = md;
                } else if (newer(td->version[i], md->version[i])) {
                    rd = td;
                    writeops_md = true;
                } else {
                    rd = md;
                    writeops_td = true;
                }
            } else if (td->pages[i] == -1) {
                create = true;
                writeops_td = true;
            } else {
                rd = td;
            }
            // Neither copy exists. Without BBT_OPT_CREATE the chip is left with no marks from
            // here. BBT_OPT_CREATE_EMPTY skips the marker scan and starts with every block good.
            if (create) {
                if (!(td->options & BBT_OPT_CREATE))
                    break;
                if (!(chip->bbt_options & BBT_OPT_CREATE_EMPTY))
                    (void)create_bbt(chip, buf, bd, chipsel);
                td->version[i] = 1;
                if (md)
                    md->version[i] = 1;
            }
            if (rd) {
                int res = read_abs_bbt(chip, buf, rd, chipsel);
                if (res == -EBADMSG) {
                    // The copy is treated as not found and the choice is made again. The other
                    // copy may take over, and once both are gone a new table is created. Each pass
                    // of this kind removes one copy, so the loop ends.
                    rd->pages[i] = -1;
                    rd->version[i] = 0;
                    continue;
                }
                // Corrected flips cause both copies to be rewritten, which refreshes the cells by
                // erasing and programming them.
                if (res == -EUCLEAN)
                    writeops_td = writeops_md = true;
                if (rd2) {
                    res = read_abs_bbt(chip, buf, rd2, chipsel);
                    if (res == -EBADMSG) {
                        rd2->pages[i] = -1;
                        rd2->version[i] = 0;
                        continue;
                    }
                    if (res == -EUCLEAN)
                        writeops_td = writeops_md = true;
                }
            }
            if (md) {
                // Both copies carry the version of the one kept, so that a
                // later rewrite moves both on together.
                u8 v = newer(md->version[i], td->version[i]) ? md->version[i] : td->version[i];
                td->version[i] = md->version[i] = v;
            }
            if (writeops_td && (td->options & BBT_OPT_WRITE)) {
                // The main copy is completed before the mirror is touched, so a failure in between
                // leaves the mirror's old content in place.
                int res = write_bbt(chip, buf, td, md, chipsel);
                if (res < 0)
                    return res;
            }
            if (md && writeops_md && (md->options & BBT_OPT_WRITE)) {
                int res = write_bbt(chip, buf, md, td, chipsel);
                if (res < 0)
                    return res;
            }
            break;
        }
    }
    return 0;
}

// Wrong descriptors are programming errors and stop the kernel through BUG_ON, before any table is
// read or written. A null descriptor, such as an absent mirror, is accepted.
void verify_bbt_descr(nand_chip* chip, const bbt_descr* bd)
{
    if (!bd)
        return;
    u32 bits = bd->options & BBT_OPT_NRBITS_MASK;
    BUG_ON((chip->bbt_options & BBT_OPT_NO_OOB) && !(chip->bbt_options & BBT_OPT_ON_FLASH));
    BUG_ON(!bits);
    if (bd->options & BBT_OPT_NO_OOB) {
        BUG_ON(!(chip->bbt_options & BBT_OPT_ON_FLASH));
        BUG_ON(!(chip->bbt_options & BBT_OPT_NO_OOB));
        BUG_ON(bd->pattern_offset != 0);
        if (bd->options & BBT_OPT_VERSIONED)
            BUG_ON(bd->version_offset != bd->pattern_len);
        BUG_ON(bd->options & BBT_OPT_KEEP_CONTENT);
    }
    // The table with its head must fit one erase block, because write_bbt erases and fills a
    // single block: 1024 blocks at 2 bits take 256 bytes, plus 5 for the head.
    u64 table_size = u64(covered_blocks(chip, bd) / 8) * bits;
    if (bd->options & BBT_OPT_NO_OOB)
        table_size += u64(bd->pattern_len) + 1;
    BUG_ON(table_size > nand_to_mtd(chip)->erasesize);
}

// Marks the blocks that hold (or may hold) tables reserved; rewrites the
// tables when that changes what a descriptor with a reserved code stores.
void mark_bbt_region(nand_chip* chip, bbt_descr* td)
{
    int chips = table_chips(chip, td);
    u32 numblocks = covered_blocks(chip, td);
    bool update = false;
    for (int i = 0; i < chips; ++i) {
        u32 first = (td->options & BBT_OPT_PER_CHIP) ? u32(i) * numblocks : 0;
        // A table at a fixed page, or one never written here, cannot move, so only the block that
        // holds it is reserved.
        if ((td->options & BBT_OPT_FIXED_PAGE) || !(td->options & BBT_OPT_WRITE)) {
            if (td->pages[i] == -1)
                continue;
            u32 block = block_of_page(chip, td->pages[i]);
            u8 old = bbt_get(chip, block);
            bbt_mark(chip, block, BBT_BLOCK_RESERVED);
            if (old != BBT_BLOCK_RESERVED && td->reserved_code)
                nand_update_bbt(chip, loff_t(block) << chip->bbt_erase_shift);
            continue;
        }
        // A writable table may move to any candidate after a failure, so all of them are reserved
        // and kept from ordinary use, not just the current one.
        for (int j = 0; j < td->max_blocks && u32(j) < numblocks; ++j) {
            u32 block = first + ((td->options & BBT_OPT_AT_END) ? numblocks - 1 - u32(j) : u32(j));
            u8 old = bbt_get(chip, block);
            bbt_mark(chip, block, BBT_BLOCK_RESERVED);
            if (old != BBT_BLOCK_RESERVED)
                update = true;
        }
        // Only a descriptor with a reserved code stores this state, so with the built-in ones the
        // marks stay in memory and nothing is written.
        if (update && td->reserved_code) {
            nand_update_bbt(chip, loff_t(first) << chip->bbt_erase_shift);
            update = false;
        }
    }
}

// The copy is shallow: pattern still points to the shared array. BBT_OPT_DYNAMIC tells
// nand_free_bbt_descrs that the structure itself is to be freed.
bbt_descr* dup_descr(const bbt_descr* d)
{
    auto* n = static_cast<bbt_descr*>(kmemdup(d, sizeof *d, GFP_KERNEL));
    if (n)
        n->options |= BBT_OPT_DYNAMIC;
    return n;
}

// A descriptor that is already set is kept. Otherwise one is built for the chip's marker position,
// with 0xff as the good value.
int nand_create_badblock_pattern(nand_chip* chip)
{
    if (chip->badblock_pattern)
        return 0;
    auto* bd = static_cast<bbt_descr*>(kzalloc(sizeof(bbt_descr), GFP_KERNEL));
    if (!bd)
        return -ENOMEM;
    bd->options = (chip->bbt_options & ~BBT_OPT_NO_OOB) | BBT_OPT_DYNAMIC;
    bd->pattern_offset = int(chip->badblockpos);
    bd->pattern_len = (chip->options & NAND_OPT_BUS16) ? 2 : 1;
    bd->pattern = marker_ff;
    chip->badblock_pattern = bd;
    return 0;
}

// The built-in descriptors: each chip gets its own copies, since the
// search records pages and versions in them.
int nand_default_bbt_descrs(nand_chip* chip)
{
    // Without a table on flash both pointers are cleared, which is what makes nand_create_bbt take
    // the memory-only path.
    if (!(chip->bbt_options & BBT_OPT_ON_FLASH)) {
        chip->bbt_td = chip->bbt_md = nullptr;
        return 0;
    }
    if (chip->bbt_td)
        return 0;
    bool no_oob = chip->bbt_options & BBT_OPT_NO_OOB;
    chip->bbt_td = dup_descr(no_oob ? &bbt_main_no_oob_descr : &bbt_main_descr);
    chip->bbt_md = dup_descr(no_oob ? &bbt_mirror_no_oob_descr : &bbt_mirror_descr);
    // Either both copies exist or neither does. kfree accepts the null one, and the cleared
    // pointers prevent a second free later.
    if (!chip->bbt_td || !chip->bbt_md) {
        kfree(chip->bbt_td);
        kfree(chip->bbt_md);
        chip->bbt_td = chip->bbt_md = nullptr;
        return -ENOMEM;
    }
    return 0;
}

void free_table(nand_chip* chip)
{
    kfree(chip->bbt);
    chip->bbt = nullptr;
}

}  // namespace

// Sets up the descriptors and a zeroed table, then fills it from the factory markers alone or from
// the copies on flash. The reservation comes last, since it needs the pages found or written by
// then. On failure the table is freed and chip->bbt is null, while the descriptors stay for
// nand_free_bbt_descrs.
int nand_create_bbt(nand_chip* chip)
{
    mtd_device* mtd = mtd_of(chip);
    int ret = nand_default_bbt_descrs(chip);
    if (ret)
        return ret;
    ret = nand_create_badblock_pattern(chip);
    if (ret)
        return ret;
    // Four blocks fit in a byte, hence the extra shift of 2: 1024 blocks need 256 bytes. A device
    // with fewer than four blocks still gets one.
    size_t len = max(size_t(mtd->size >> (chip->bbt_erase_shift + 2)), size_t(1));
    chip->bbt = static_cast<u8*>(kzalloc(len, GFP_KERNEL));
    if (!chip->bbt)
        return -ENOMEM;
    bbt_descr* td = chip->bbt_td;
    bbt_descr* md = chip->bbt_md;
    if (!td) {
        // The scan reads into data_buf, so a page cached there is no longer valid and must be
        // forgotten first.
        chip->pagecache.page = -1;
        ret = create_bbt(chip, chip->data_buf, chip->badblock_pattern, -1);
        if (ret) {
            pr_err("nand_bbt: can't scan flash and build the RAM-based BBT\n");
            free_table(chip);
        }
        return ret;
    }
    verify_bbt_descr(chip, td);
    verify_bbt_descr(chip, md);
    // Room for an erase block and the OOB of its pages, the largest image write_bbt builds.
    size_t buflen = mtd->erasesize + (mtd->erasesize >> chip->page_shift) * mtd->oobsize;
    u8* buf = static_cast<u8*>(kmalloc(buflen, GFP_KERNEL));
    if (!buf) {
        free_table(chip);
        return -ENOMEM;
    }
    // The position is given, so there is no search and only the version is fetched. On a read
    // error the version stays as it was.
    if (td->options & BBT_OPT_FIXED_PAGE) {
        bbt_descr* both[] = {td, md};
        for (bbt_descr* d : both) {
            if (!d || !(d->options & BBT_OPT_VERSIONED))
                continue;
            ret = scan_read(chip, buf, loff_t(d->pages[0]) << chip->page_shift, mtd->writesize, d);
            if (ret)
                continue;
            size_t at = size_t(d->version_offset) + ((d->options & BBT_OPT_NO_OOB) ? 0 : mtd->writesize);
            d->version[0] = buf[at];
            pr_info("nand_bbt: Bad block table at page %d, version 0x%02X\n", d->pages[0], d->version[0]);
        }
    } else {
        search_bbt(chip, buf, td);
        if (md)
            search_bbt(chip, buf, md);
    }
    ret = check_create(chip, buf, chip->badblock_pattern);
    if (ret) {
        kfree(buf);
        free_table(chip);
        return ret;
    }
    mark_bbt_region(chip, td);
    if (md)
        mark_bbt_region(chip, md);
    kfree(buf);
    return 0;
}

// Descriptors without BBT_OPT_DYNAMIC are not owned here and are left alone. Clearing the freed
// pointers makes a repeated call harmless.
void nand_free_bbt_descrs(nand_chip* chip)
{
    bbt_descr** descrs[] = {&chip->bbt_td, &chip->bbt_md, &chip->badblock_pattern};
    for (bbt_descr** d : descrs) {
        if (*d && ((*d)->options & BBT_OPT_DYNAMIC)) {
            kfree(*d);
            *d = nullptr;
        }
    }
}

// Writes the table covering offs back to flash, main copy first and then the mirror. It allocates
// its own buffer and returns -EINVAL when there is no table in memory or no descriptor for flash.
int nand_update_bbt(nand_chip* chip, loff_t offs)
{
    mtd_device* mtd = mtd_of(chip);
    bbt_descr* td = chip->bbt_td;
    bbt_descr* md = chip->bbt_md;
    if (!chip->bbt || !td)
        return -EINVAL;
    size_t buflen = mtd->erasesize + (mtd->erasesize >> chip->page_shift) * mtd->oobsize;
    u8* buf = static_cast<u8*>(kmalloc(buflen, GFP_KERNEL));
    if (!buf)
        return -ENOMEM;
    int chipnr = 0, chipsel = -1;
    if (td->options & BBT_OPT_PER_CHIP) {
        chipnr = int(u64(offs) >> chip->chip_shift);
        chipsel = chipnr;
    }
    // Both versions move on before either write. If only the main copy gets written, it is the
    // newer one at the next scan, and check_create rewrites the mirror from it. The byte wraps
    // from 0xff to 0x00, which newer() allows for.
    td->version[chipnr]++;
    if (md)
        md->version[chipnr]++;
    int res = 0;
    if (td->options & BBT_OPT_WRITE) {
        res = write_bbt(chip, buf, td, md, chipsel);
        if (res < 0)
            goto out;
    }
    if (md && (md->options & BBT_OPT_WRITE))
        res = write_bbt(chip, buf, md, td, chipsel);
out:
    kfree(buf);
    return res;
}

// Returns nonzero for a block to be avoided. Table blocks count as bad unless allowbbt is set,
// which keeps ordinary users off them, and in expert analysis mode every block is reported good.
int nand_isbad_bbt(nand_chip* chip, loff_t offs, int allowbbt)
{
    u32 block = u32(u64(offs) >> chip->bbt_erase_shift);
    u8 res = bbt_get(chip, block);
    if (mtd_check_expert_analysis_mode())
        return 0;
    switch (res) {
    case BBT_BLOCK_GOOD: return 0;
    case BBT_BLOCK_WORN: return 1;
    case BBT_BLOCK_RESERVED: return allowbbt ? 0 : 1;
    default: return 1;
    }
}

int nand_isreserved_bbt(nand_chip* chip, loff_t offs)
{
    u32 block = u32(u64(offs) >> chip->bbt_erase_shift);
    return bbt_get(chip, block) == BBT_BLOCK_RESERVED;
}

// The mark in memory comes first, because nand_update_bbt writes out what is in chip->bbt. Without
// a table on flash the mark lasts only as long as the table in memory.
int nand_markbad_bbt(nand_chip* chip, loff_t offs)
{
    u32 block = u32(u64(offs) >> chip->bbt_erase_shift);
    bbt_mark(chip, block, BBT_BLOCK_WORN);
    if (chip->bbt_options & BBT_OPT_ON_FLASH)
        return nand_update_bbt(chip, offs);
    return 0;
}

}  // namespace orvek
