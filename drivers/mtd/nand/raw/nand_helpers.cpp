// Small shared helpers of the raw NAND layer: the MLC pairing of pages three
// apart, bit-field extraction, parameter-page text clean-up, and the choice
// of an ECC step size and strength from a controller's capabilities.
#include <orvek/ctype.h>
#include <orvek/errno.h>
#include <orvek/mtd/rawnand.h>
#include <orvek/printk.h>

namespace orvek {

// Page 0 and the odd pages form group 0, the other even pages group 1. Past the first pair and
// away from the block's end, the two pages of a pair lie three apart: page 3 gives (3 + 1) / 2 =
// pair 2 in group 0, and page 6 gives (6 + 1 - 3) / 2 = pair 2 in group 1. The page is not
// range-checked here, so the caller must keep it inside the block.
int nand_pairing_dist3_get_info(mtd_device* mtd, int page, mtd_pairing_info* info)
{
    int lastpage = int(mtd->erasesize / mtd->writesize) - 1;
    int dist = page == lastpage ? 2 : 3;
    if (!page || (page & 1)) {
        info->group = 0;
        info->pair = (page + 1) / 2;
    } else {
        info->group = 1;
        info->pair = (page + 1 - dist) / 2;
    }
    return 0;
}

int nand_pairing_dist3_get_wunit(mtd_device* mtd, const mtd_pairing_info* info)
{
    int lastpair = (int(mtd->erasesize / mtd->writesize) - 1) / 2;
    int page = info->pair * 2;
    int dist = 3;
    if (!info->group && !info->pair)
        return 0;
    if (info->pair == lastpair && info->group)
        dist = 2;
    // With the usual distance, group 0 lies one page below twice the pair number and group 1 two
    // pages above it: pair 2 gives 4 - 1 = page 3 or 4 + 2 = page 6.
    if (!info->group)
        page--;
    else if (info->pair)
        page += dist - 1;
    // A pair number can point past the block: with 8 pages per block, pair 5 of group 0 computes
    // page 9 and is refused.
    if (page >= int(mtd->erasesize / mtd->writesize))
        return -EINVAL;
    return page;
}

const mtd_pairing_scheme dist3_pairing_scheme = {
    .ngroups = 2,
    .get_info = nand_pairing_dist3_get_info,
    .get_wunit = nand_pairing_dist3_get_wunit,
};

// Takes the geometry from ID bytes 2 and 3 and stores it in both memorg and the mtd device, which
// have to agree. A fourth byte of 0x15 gives 1024 << 1 = 2048-byte pages, 65536 << 1 = 128 KiB
// blocks, 64 pages per block and 16 OOB bytes per 512, so 64 in all.
void nand_decode_ext_id(nand_chip* chip)
{
    nand_memory_organization& m = chip->base.memorg;
    mtd_device* mtd = nand_to_mtd(chip);
    u8 e = chip->id.data[3];
    m.bits_per_cell = ((chip->id.data[2] >> 2) & 3) + 1;
    m.pagesize = 1024u << (e & 3);
    u32 block = 65536u << ((e >> 4) & 3);
    m.pages_per_eraseblock = block / m.pagesize;
    m.oobsize = (8u << ((e >> 2) & 1)) * (m.pagesize / 512);
    mtd->writesize = m.pagesize;
    mtd->erasesize = block;
    mtd->oobsize = m.oobsize;
    if (e & 0x40)
        chip->options |= NAND_OPT_BUS16;
}

// Copies a run of bits between two buffers at arbitrary bit offsets, counting bits from the least
// significant end of each byte. The buffers must not be expected to advance together, as each side
// keeps its own offset.
void nand_extract_bits(u8* dst, unsigned dst_off, const u8* src, unsigned src_off, unsigned nbits)
{
    dst += dst_off / 8;
    dst_off %= 8;
    src += src_off / 8;
    src_off %= 8;
    while (nbits) {
        // A chunk ends at the nearest byte boundary of either side. Moving 8 bits from source bit
        // 0 to destination bit 6 takes a chunk of 2 bits, then one of 6.
        unsigned n = min(min(8 - dst_off, 8 - src_off), nbits);
        unsigned mask = (1u << n) - 1;
        // The masked merge that follows keeps the destination bits outside the chunk, so
        // neighbouring fields in the same byte survive.
        unsigned bits = (unsigned(*src) >> src_off) & mask;
        *dst = u8((*dst & ~(mask << dst_off)) | (bits << dst_off));
        dst_off += n;
        if (dst_off >= 8) {
            dst++;
            dst_off -= 8;
        }
        src_off += n;
        if (src_off >= 8) {
            src++;
            src_off -= 8;
        }
        nbits -= n;
    }
}

void sanitize_string(u8* s, size_t len)
{
    // A zero length must leave here, since len - 1 would wrap round and write far outside the
    // buffer.
    if (!len)
        return;
    s[len - 1] = 0;
    // Zero bytes before the last one also become '?', so the text runs to the end of the field and
    // is not cut at an embedded zero.
    for (size_t i = 0; i + 1 < len; ++i) {
        if (s[i] < 0x20 || s[i] > 0x7f)
            s[i] = '?';
    }
    size_t end = 0;
    while (end < len && s[end])
        ++end;
    // Strips the padding from the end only; "AB" followed by spaces becomes "AB", while leading
    // spaces stay.
    while (end && isspace(s[end - 1]))
        s[--end] = 0;
}

// ---- ECC choice ---------------------------------------------------------------

namespace {

// Passes a negative result on after one warning: the check of a preset gives up on it, while the
// two searches just skip that combination.
int nand_ecc_bytes_of(const nand_ecc_caps* caps, int step, int strength)
{
    int bytes = caps->calc_ecc_bytes(step, strength);
    if (bytes < 0)
        pr_warn_once("nand: ECC bytes calculation failed: step %d, strength %d\n", step, strength);
    return bytes;
}

// Accepts the preset step and strength only if the controller lists exactly that pair, and then
// fills in the one missing value, ecc.bytes.
int nand_check_ecc_caps(nand_chip* chip, const nand_ecc_caps* caps, int oobavail)
{
    mtd_device* mtd = nand_to_mtd(chip);
    int preset_step = chip->ecc.size;
    int preset_strength = chip->ecc.strength;
    for (int i = 0; i < caps->nstepinfos; ++i) {
        const nand_ecc_step_info* si = &caps->stepinfos[i];
        if (si->stepsize != preset_step)
            continue;
        for (int j = 0; j < si->nstrengths; ++j) {
            if (si->strengths[j] != preset_strength)
                continue;
            int bytes = nand_ecc_bytes_of(caps, preset_step, preset_strength);
            if (bytes < 0)
                return bytes;
            // The ECC bytes are per step, so 7 bytes at step 512 need 7 * 4 = 28 OOB bytes on a
            // 2048-byte page.
            if (bytes * int(mtd->writesize / unsigned(preset_step)) > oobavail) {
                pr_err("nand: ECC (step, strength) = (%d, %d) does not fit in OOB\n", preset_step, preset_strength);
                return -ENOSPC;
            }
            chip->ecc.bytes = bytes;
            return 0;
        }
    }
    pr_err("nand: ECC (step, strength) = (%d, %d) not supported on this controller\n", preset_step, preset_strength);
    return -ENOTSUPP;
}

// Looks for the cheapest setting, in OOB bytes, that corrects at least as many bits per page as
// the chip asks for. A demand of 4 bits per 512 bytes on a 2048-byte page means 4 * 4 = 16, which
// strength 8 at step 1024 also reaches with 2 * 8.
int nand_match_ecc_req(nand_chip* chip, const nand_ecc_caps* caps, int oobavail)
{
    mtd_device* mtd = nand_to_mtd(chip);
    const nand_ecc_props& req = chip->base.ecc.requirements;
    int req_step = int(req.step_size);
    int req_strength = int(req.strength);
    if (!req_step || !req_strength)
        return -ENOTSUPP;
    int req_corr = int(mtd->writesize) / req_step * req_strength;
    int best_step = 0, best_strength = 0, best_bytes = 0, best_ecc_bytes_total = 0x7fffffff;
    for (int i = 0; i < caps->nstepinfos; ++i) {
        const nand_ecc_step_info* si = &caps->stepinfos[i];
        int step = si->stepsize;
        for (int j = 0; j < si->nstrengths; ++j) {
            int strength = si->strengths[j];
            // A setting below the demand in both step and strength is dropped even if its page
            // total would suffice.
            if (step < req_step && strength < req_strength)
                continue;
            if (mtd->writesize % unsigned(step))
                continue;
            int nsteps = int(mtd->writesize) / step;
            int bytes = nand_ecc_bytes_of(caps, step, strength);
            if (bytes < 0)
                continue;
            int total = bytes * nsteps;
            if (total > oobavail)
                continue;
            if (strength * nsteps < req_corr)
                continue;
            // The strict comparison keeps the first candidate in table order when two cost the
            // same.
            if (total < best_ecc_bytes_total) {
                best_ecc_bytes_total = total;
                best_step = step;
                best_strength = strength;
                best_bytes = bytes;
            }
        }
    }
    if (best_ecc_bytes_total == 0x7fffffff)
        return -ENOTSUPP;
    chip->ecc.size = best_step;
    chip->ecc.strength = best_strength;
    chip->ecc.bytes = best_bytes;
    return 0;
}

// Picks the highest correction per page that fits the OOB area, without looking at the chip's
// demand. A preset step size restricts the search to that step.
int nand_maximize_ecc(nand_chip* chip, const nand_ecc_caps* caps, int oobavail)
{
    mtd_device* mtd = nand_to_mtd(chip);
    int best_corr = 0, best_step = 0, best_strength = 0, best_bytes = 0;
    for (int i = 0; i < caps->nstepinfos; ++i) {
        const nand_ecc_step_info* si = &caps->stepinfos[i];
        int step = si->stepsize;
        if (chip->ecc.size && step != chip->ecc.size)
            continue;
        if (mtd->writesize % unsigned(step))
            continue;
        int nsteps = int(mtd->writesize) / step;
        for (int j = 0; j < si->nstrengths; ++j) {
            int strength = si->strengths[j];
            int bytes = nand_ecc_bytes_of(caps, step, strength);
            if (bytes < 0)
                continue;
            if (bytes * nsteps > oobavail)
                continue;
            int corr = strength * nsteps;
            // On equal totals the larger step wins, because its bits can be spent anywhere in a
            // longer stretch: 8 per 1024 is preferred to 4 per 512.
            if (corr > best_corr || (corr == best_corr && step > best_step)) {
                best_corr = corr;
                best_step = step;
                best_strength = strength;
                best_bytes = bytes;
            }
        }
    }
    if (!best_corr)
        return -ENOTSUPP;
    chip->ecc.size = best_step;
    chip->ecc.strength = best_strength;
    chip->ecc.bytes = best_bytes;
    return 0;
}

}  // namespace

int nand_ecc_choose_conf(nand_chip* chip, const nand_ecc_caps* caps, int oobavail)
{
    mtd_device* mtd = nand_to_mtd(chip);
    if (oobavail < 0 || oobavail > int(mtd->oobsize)) {
        WARN_ON(true);
        return -EINVAL;
    }
    // A complete preset is final: if it fails the check, the error goes back to the caller and no
    // other setting is tried.
    if (chip->ecc.size && chip->ecc.strength)
        return nand_check_ecc_caps(chip, caps, oobavail);
    if (chip->base.ecc.user_conf.flags & NAND_ECC_MAXIMIZE_STRENGTH)
        return nand_maximize_ecc(chip, caps, oobavail);
    // Failure here covers both a chip that states no demand and a demand that cannot be met; the
    // search below then takes the strongest setting that fits, which may be weaker than the
    // demand.
    if (!nand_match_ecc_req(chip, caps, oobavail))
        return 0;
    return nand_maximize_ecc(chip, caps, oobavail);
}

}  // namespace orvek
