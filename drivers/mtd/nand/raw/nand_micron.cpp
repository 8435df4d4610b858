// Micron chips: read-retry through a feature, marker pages, and ECC inside
// the chip (on-die), optional or always on, with the 4-bit kind counting
// its corrected bits by comparing against a raw re-read.
#include <orvek/bitops.h>
#include <orvek/errno.h>
#include <orvek/printk.h>
#include <orvek/slab.h>

#include "internals.h"
#include "nand_makers.h"

namespace orvek {

namespace {

// Sets up Micron chips and, when the on-die engine is selected, runs their page reads and writes
// through the chip's own correction. Init allocates a per-chip record, probes the chip by
// switching ECC on and off and reading the ID after each switch, then installs the page hooks and
// a spare-area layout. Each page access switches ECC on, transfers, and requests it off again,
// with the current setting cached in the record to avoid needless commands. After a read, the
// 8-bit kind takes its bitflip count from the status byte, while the 4-bit kind needs a second
// read into rawbuf.
constexpr int ONFI_FEATURE_ADDR_READ_RETRY = 0x89;
constexpr int ONFI_FEATURE_ON_DIE_ECC = 0x90;
constexpr u8 ONFI_FEATURE_ON_DIE_ECC_EN = 0x08;
constexpr u8 NAND_ECC_STATUS_WRITE_RECOMMENDED = 0x08;
constexpr u8 NAND_ECC_STATUS_8BIT_MASK = 0x19;

// Mandatory means the ID still shows ECC active after it was switched off.
enum { MICRON_ON_DIE_UNSUPPORTED, MICRON_ON_DIE_SUPPORTED, MICRON_ON_DIE_MANDATORY };

// Allocated zeroed by init, hung on the chip's manufacturer pointer and freed by cleanup.
struct micron_mfr_data {
    // ECC cannot be switched off; the setup helper then sends nothing.
    bool forced;
    // Last setting the chip accepted, not merely the last one requested.
    bool enabled;
    // Holds one page plus its spare area for the uncorrected re-read. Allocated only for strength
    // 4, otherwise null.
    u8* rawbuf;
};

micron_mfr_data* micron_of(nand_chip* chip) { return static_cast<micron_mfr_data*>(chip->manufacturer.priv); }

int micron_nand_setup_read_retry(nand_chip* chip, int retry_mode)
{
    u8 feature[ONFI_SUBFEATURE_PARAM_LEN] = {u8(retry_mode)};
    return nand_set_features(chip, ONFI_FEATURE_ADDR_READ_RETRY, feature);
}

// Returns 0 without a command when the chip is forced on or already in the wanted state, so
// callers may switch freely. The cached state changes only on success, so a failed switch is sent
// again next time.
int micron_nand_on_die_ecc_setup(nand_chip* chip, bool enable)
{
    micron_mfr_data* m = micron_of(chip);
    if (m->forced || m->enabled == enable)
        return 0;
    u8 feature[ONFI_SUBFEATURE_PARAM_LEN] = {enable ? ONFI_FEATURE_ON_DIE_ECC_EN : u8(0)};
    int ret = nand_set_features(chip, ONFI_FEATURE_ON_DIE_ECC, feature);
    if (!ret)
        m->enabled = enable;
    return ret;
}

// Four sections of 16 spare bytes, each with its ECC in the upper half: section 1 covers bytes 24
// to 31. The error past the last section tells the MTD core to stop asking.
int micron_nand_on_die_4_ooblayout_ecc(mtd_device* mtd, int section, mtd_oob_region* r)
{
    if (section >= 4)
        return -ERANGE;
    r->offset = u32(section) * 16 + 8;
    r->length = 8;
    return 0;
}

// Skips the first two bytes of each 16-byte section, so section 1 offers bytes 18 to 23, right
// below its ECC bytes. In section 0 the skipped bytes hold the bad-block marker.
int micron_nand_on_die_4_ooblayout_free(mtd_device* mtd, int section, mtd_oob_region* r)
{
    if (section >= 4)
        return -ERANGE;
    r->offset = u32(section) * 16 + 2;
    r->length = 6;
    return 0;
}

// All ECC bytes sit in one run at the end of the spare area: with 128 spare bytes and a total of
// 64, they start at 64.
int micron_nand_on_die_8_ooblayout_ecc(mtd_device* mtd, int section, mtd_oob_region* r)
{
    nand_chip* chip = mtd_to_nand(mtd);
    if (section)
        return -ERANGE;
    r->length = u32(chip->ecc.total);
    r->offset = mtd->oobsize - r->length;
    return 0;
}

// Covers what lies between the two marker bytes and the ECC run; in the same example, 62 bytes
// from offset 2. Both callbacks must agree on ecc.total or the regions would overlap.
int micron_nand_on_die_8_ooblayout_free(mtd_device* mtd, int section, mtd_oob_region* r)
{
    nand_chip* chip = mtd_to_nand(mtd);
    if (section)
        return -ERANGE;
    r->offset = 2;
    r->length = mtd->oobsize - 2 - u32(chip->ecc.total);
    return 0;
}

const mtd_ooblayout_ops micron_nand_on_die_4_ooblayout_ops = {
    .ecc = micron_nand_on_die_4_ooblayout_ecc,
    .free = micron_nand_on_die_4_ooblayout_free,
};
const mtd_ooblayout_ops micron_nand_on_die_8_ooblayout_ops = {
    .ecc = micron_nand_on_die_8_ooblayout_ecc,
    .free = micron_nand_on_die_8_ooblayout_free,
};

// XOR leaves a 1 for each bit that differs: 0xF0 against 0xF1 counts as 1.
unsigned bits_differing(const u8* a, const u8* b, unsigned n)
{
    unsigned d = 0;
    for (unsigned i = 0; i < n; ++i)
        d += unsigned(__builtin_popcount(unsigned(a[i] ^ b[i])));
    return d;
}

// Moves data of len bytes into buf, with a plain data-in when the
// controller takes one, else with a column change to col.
int micron_read_data(nand_chip* chip, bool use_datain, unsigned col, void* buf, unsigned len)
{
    // The column is not used on this path. Data continues from where the last transfer stopped, so
    // the caller must already have read everything before col.
    if (use_datain)
        return nand_read_data_op(chip, buf, len, false, false);
    return nand_change_read_column_op(chip, col, buf, len, false);
}

// Returns the highest bitflip count of any ECC step, or a negative error. An uncorrectable page
// returns 0 and shows up only in the failed counter.
int micron_nand_on_die_ecc_status_4(nand_chip* chip, u8 status, u8* buf, int page, bool oob_required,
                                    bool use_datain)
{
    mtd_device* mtd = nand_to_mtd(chip);
    micron_mfr_data* m = micron_of(chip);
    if (!(status & NAND_ECC_STATUS_WRITE_RECOMMENDED)) {
        if (status & NAND_STATUS_FAIL)
            mtd->ecc_stats.failed++;
        return 0;
    }
    // Corrected, by an unknown number of bits: compare with a raw read.
    if (!oob_required) {
        // The comparison below needs the corrected spare bytes even if the caller did not ask for
        // them, and they must be fetched before the re-read replaces the page held in the chip.
        int ret = micron_read_data(chip, use_datain, mtd->writesize, chip->oob_poi, mtd->oobsize);
        if (ret)
            return ret;
    }
    // With correction off, the same page comes back with its flipped bits, so each difference from
    // buf is one corrected bit. The caller's own switch-off then finds nothing left to do.
    micron_nand_on_die_ecc_setup(chip, false);
    int ret = nand_read_page_op(chip, unsigned(page), 0, m->rawbuf, mtd->writesize + mtd->oobsize);
    if (ret)
        return ret;
    int max_bitflips = 0;
    unsigned size = unsigned(chip->ecc.size);
    for (int step = 0; step < chip->ecc.steps; ++step) {
        unsigned offs = unsigned(step) * size;
        unsigned n = bits_differing(buf + offs, m->rawbuf + offs, size);
        // Step 1 compares spare bytes 20 to 31: four free bytes and the eight ECC bytes after
        // them. A step whose range would pass the end of the spare area is counted on its data
        // alone.
        unsigned oob_start = unsigned(step) * 16 + 4;
        unsigned oob_len = 4 + unsigned(chip->ecc.bytes);
        if (oob_start + oob_len <= mtd->oobsize)
            n += bits_differing(chip->oob_poi + oob_start, m->rawbuf + mtd->writesize + oob_start, oob_len);
        // More differences than the chip can correct means the two reads do not belong together,
        // so no count is reported.
        if (WARN_ON(n > unsigned(chip->ecc.strength)))
            return -EINVAL;
        mtd->ecc_stats.corrected += n;
        // The statistics get the sum, the caller the worst step: flips of 1, 0, 3 and 2 add 6 to
        // corrected and return 3.
        max_bitflips = max(max_bitflips, int(n));
    }
    return max_bitflips;
}

// Needs no second read, since the status bits select the count: 0x18 adds 8 and returns 8. With
// none of the bits set, nothing is counted.
int micron_nand_on_die_ecc_status_8(nand_chip* chip, u8 status)
{
    mtd_device* mtd = nand_to_mtd(chip);
    // The failure bit alone decides an uncorrectable page, whatever else
    // the status shows.
    if (status & NAND_STATUS_FAIL) {
        mtd->ecc_stats.failed++;
        return 0;
    }
    switch (status & NAND_ECC_STATUS_8BIT_MASK) {
    case 0x10: mtd->ecc_stats.corrected += 3; return 3;
    case 0x08: mtd->ecc_stats.corrected += 6; return 6;
    case 0x18: mtd->ecc_stats.corrected += 8; return 8;
    default: return 0;
    }
}

// Order matters: the page is loaded without moving data, the status is read, and only then is the
// data fetched, because the status read leaves the chip answering with status bytes.
int micron_nand_read_page_on_die_ecc(nand_chip* chip, u8* buf, int oob_required, int page)
{
    mtd_device* mtd = nand_to_mtd(chip);
    int ret = micron_nand_on_die_ecc_setup(chip, true);
    if (ret)
        return ret;
    u8 status = 0;
    int max_bitflips = 0;
    bool use_datain = false;
    // A null buffer of length 0 starts the array read only; the data follows below.
    ret = nand_read_page_op(chip, unsigned(page), 0, nullptr, 0);
    if (!ret)
        ret = nand_status_op(chip, &status);
    if (!ret) {
        if (!nand_has_exec_op(chip)) {
            use_datain = true;
        } else {
            nand_op_instr instrs[] = {nand_op_data_in(mtd->writesize, buf, 0)};
            nand_operation op = nand_operation_of(chip, instrs, 1);
            // The final true asks the controller only whether it could run a plain data-in;
            // nothing is transferred. If it cannot, column changes are used instead, which also
            // end status mode.
            use_datain = !chip->controller->ops->exec_op(chip, &op, true);
        }
        bool exited = true;
        if (use_datain) {
            ret = nand_exit_status_op(chip);
            // Still in status mode: nothing moved, so the status byte says
            // nothing about data either.
            exited = !ret;
            if (!ret) {
                ret = nand_read_data_op(chip, buf, mtd->writesize, false, false);
                if (!ret && oob_required)
                    ret = nand_read_data_op(chip, chip->oob_poi, mtd->oobsize, false, false);
            }
        } else {
            ret = nand_change_read_column_op(chip, 0, buf, mtd->writesize, false);
            if (!ret && oob_required)
                ret = nand_change_read_column_op(chip, mtd->writesize, chip->oob_poi, mtd->oobsize, false);
        }
        if (!exited)
            ;
        else if (chip->ecc.strength == 4)
            max_bitflips = micron_nand_on_die_ecc_status_4(chip, status, buf, page, oob_required, use_datain);
        else
            max_bitflips = micron_nand_on_die_ecc_status_8(chip, status);
    }
    // Reached by failed reads as well, so ECC does not stay on for later raw accesses.
    micron_nand_on_die_ecc_setup(chip, false);
    return ret ? ret : max_bitflips;
}

// The raw write helper suffices because the chip, with ECC on, computes and stores the parity
// itself. The write's result is returned, not that of the switch-off.
int micron_nand_write_page_on_die_ecc(nand_chip* chip, const u8* buf, int oob_required, int page)
{
    int ret = micron_nand_on_die_ecc_setup(chip, true);
    if (ret)
        return ret;
    ret = nand_write_page_raw(chip, buf, oob_required, page);
    micron_nand_on_die_ecc_setup(chip, false);
    return ret;
}

// Cheap checks come first, so chips that cannot qualify never see the feature command. The rest is
// a trial: ECC must show in the ID once switched on, and whether it still shows after switching
// off separates mandatory from optional.
int micron_supports_on_die_ecc(nand_chip* chip)
{
    const nand_ecc_props& req = chip->base.ecc.requirements;
    if (!chip->parameters.onfi || !nand_is_slc(chip))
        return MICRON_ON_DIE_UNSUPPORTED;
    if (req.strength != 4 && req.strength != 8)
        return MICRON_ON_DIE_UNSUPPORTED;
    // Exactly five ID bytes are required, with the low two bits of the last equal to 2: 0x82
    // passes, 0x81 does not.
    if (chip->id.len != 5 || (chip->id.data[4] & 3) != 2)
        return MICRON_ON_DIE_UNSUPPORTED;
    u8 id[5];
    if (micron_nand_on_die_ecc_setup(chip, true))
        return MICRON_ON_DIE_UNSUPPORTED;
    int ret = nand_readid_op(chip, 0, id, sizeof id);
    if (ret) {
        // Not left on: the chip is used with the host's correction then.
        micron_nand_on_die_ecc_setup(chip, false);
        return MICRON_ON_DIE_UNSUPPORTED;
    }
    if (micron_nand_on_die_ecc_setup(chip, false))
        return MICRON_ON_DIE_UNSUPPORTED;
    if (!(id[4] & 0x80))
        return MICRON_ON_DIE_UNSUPPORTED;
    if (nand_readid_op(chip, 0, id, sizeof id))
        return MICRON_ON_DIE_UNSUPPORTED;
    return (id[4] & 0x80) ? MICRON_ON_DIE_MANDATORY : MICRON_ON_DIE_SUPPORTED;
}

// Also the error path of init. The null check and the final reset make a second call harmless, and
// rawbuf may still be null, which kfree accepts.
void micron_nand_cleanup(nand_chip* chip)
{
    micron_mfr_data* m = micron_of(chip);
    if (!m)
        return;
    kfree(m->rawbuf);
    kfree(m);
    chip->manufacturer.priv = nullptr;
}

int micron_nand_init(nand_chip* chip)
{
    mtd_device* mtd = nand_to_mtd(chip);
    auto* m = static_cast<micron_mfr_data*>(kzalloc(sizeof(micron_mfr_data), GFP_KERNEL));
    if (!m)
        return -ENOMEM;
    // Must be set before the probe, whose setup helper looks up the record through this pointer.
    chip->manufacturer.priv = m;
    if (chip->parameters.onfi) {
        chip->read_retries = chip->parameters.onfi->vendor[14];
        chip->ops.setup_read_retry = micron_nand_setup_read_retry;
    }
    if (chip->parameters.supports_set_get_features) {
        add_feature(chip, ONFI_FEATURE_ADDR_READ_RETRY);
        add_feature(chip, ONFI_FEATURE_ON_DIE_ECC);
    }
    chip->options |= NAND_OPT_BBM_PAGE0;
    if (mtd->writesize == 2048)
        chip->options |= NAND_OPT_BBM_PAGE1;
    int ondie = micron_supports_on_die_ecc(chip);
    int ret = 0;
    // Correction that cannot be turned off would clash with any other engine, so such a chip is
    // refused.
    if (ondie == MICRON_ON_DIE_MANDATORY && chip->ecc.engine_type != NAND_ECC_ENGINE_TYPE_ON_DIE) {
        pr_err("nand: On-die ECC forcefully enabled, not supported\n");
        ret = -EINVAL;
        goto err_free;
    }
    if (chip->ecc.engine_type == NAND_ECC_ENGINE_TYPE_ON_DIE) {
        if (ondie == MICRON_ON_DIE_UNSUPPORTED) {
            pr_err("nand: On-die ECC selected but not supported\n");
            ret = -EINVAL;
            goto err_free;
        }
        if (ondie == MICRON_ON_DIE_MANDATORY) {
            // Set only after the probe; set earlier, it would have stopped the probe's own
            // switching commands.
            m->forced = true;
            m->enabled = true;
        }
        u32 strength = chip->base.ecc.requirements.strength;
        if (strength == 4) {
            m->rawbuf = static_cast<u8*>(kmalloc(mtd->writesize + mtd->oobsize, GFP_KERNEL));
            if (!m->rawbuf) {
                ret = -ENOMEM;
                goto err_free;
            }
            mtd->ooblayout = &micron_nand_on_die_4_ooblayout_ops;
        } else {
            mtd->ooblayout = &micron_nand_on_die_8_ooblayout_ops;
        }
        // Strength 4 gives 8 ECC bytes per 512-byte step, matching the 8-byte sections of its
        // layout; strength 8 gives 16.
        chip->ecc.bytes = int(strength) * 2;
        chip->ecc.size = 512;
        chip->ecc.strength = int(strength);
        chip->ecc.algo = NAND_ECC_ALGO_BCH;
        chip->ecc.read_page = micron_nand_read_page_on_die_ecc;
        chip->ecc.write_page = micron_nand_write_page_on_die_ecc;
        if (ondie == MICRON_ON_DIE_MANDATORY) {
            // Raw access needs ECC off, which this chip does not allow, so both raw hooks report
            // it as unsupported.
            chip->ecc.read_page_raw = nand_read_page_raw_notsupp;
            chip->ecc.write_page_raw = nand_write_page_raw_notsupp;
        } else {
            // A raw hook the controller driver has already supplied is kept.
            if (!chip->ecc.read_page_raw)
                chip->ecc.read_page_raw = nand_read_page_raw;
            if (!chip->ecc.write_page_raw)
                chip->ecc.write_page_raw = nand_write_page_raw;
        }
    }
    return 0;

err_free:
    micron_nand_cleanup(chip);
    return ret;
}

// Patches the page in place, and only if both revision bytes are zero; any other revision is left
// as reported.
void micron_fixup_onfi_param_page(nand_chip*, void* page)
{
    u8* p = static_cast<u8*>(page);
    // A revision field of 0 stands for ONFI 1.0.
    if (!p[4] && !p[5])
        p[4] = 0x02;
}

}  // namespace

const nand_manufacturer_ops micron_nand_manuf_ops = {
    .init = micron_nand_init,
    .cleanup = micron_nand_cleanup,
    .fixup_onfi_param_page = micron_fixup_onfi_param_page,
};

}  // namespace orvek
