// Toshiba chips: geometry and ECC needs from the ID bytes, marker pages,
// timing hooks per model, and the BENAND chips that correct bits inside
// the chip and report them per ECC step.
#include <orvek/errno.h>

#include "internals.h"
#include "nand_makers.h"

namespace orvek {

namespace {

constexpr u8 TOSHIBA_NAND_CMD_ECC_STATUS_READ = 0x7a;
constexpr unsigned BENAND_MAX_STEPS = 8;

void toshiba_nand_decode_id(nand_chip* chip)
{
    const u8* id = chip->id.data;
    nand_decode_ext_id(chip);
    if (chip->id.len >= 6 && nand_is_slc(chip)) {
        if ((id[5] & 7) == 6 && !(id[4] & 0x80))
            nand_set_oobsize(chip, 32 * nand_to_mtd(chip)->writesize / 512);
        switch (id[5] & 7) {
        case 4: nand_set_ecc_requirement(chip, 1, 512); break;
        case 5: nand_set_ecc_requirement(chip, 4, 512); break;
        case 6: nand_set_ecc_requirement(chip, 8, 512); break;
        default:
            WARN(1, "Could not get ECC info");
            nand_set_ecc_requirement(chip, 0, 0);
            break;
        }
        return;
    }
    nand_set_ecc_requirement(chip, 0, 0);
}

int tc58teg5dclta00_choose_interface_config(nand_chip* chip, nand_interface_config* iface)
{
    return nand_choose_sdr_mode(chip, iface, 5);
}

int tc58nvg0s3e_choose_interface_config(nand_chip* chip, nand_interface_config* iface)
{
    return nand_choose_sdr_mode(chip, iface, 2);
}

int th58nvg2s3hbai4_choose_interface_config(nand_chip* chip, nand_interface_config* iface)
{
    onfi_fill_interface_config(chip, iface, NAND_SDR_IFACE, 4);
    nand_sdr_timings& t = iface->timings.sdr;
    t.tALS_min = 12000;
    t.tCHZ_max = 20000;
    t.tCLS_min = 12000;
    t.tCOH_min = 0;
    t.tDS_min = 12000;
    t.tRHOH_min = 25000;
    t.tRHW_min = 30000;
    t.tRHZ_max = 60000;
    t.tWHR_min = 60000;
    t.tPROG_max = 700000000ull;
    t.tBERS_max = 5000000000ull;
    return nand_choose_best_sdr_timings(chip, iface, &iface->timings.sdr);
}

int toshiba_nand_benand_eccstatus(nand_chip* chip)
{
    mtd_device* mtd = nand_to_mtd(chip);
    unsigned steps = unsigned(chip->ecc.steps);
    // The status array holds 8 steps; longer pages take the status byte.
    if (nand_has_exec_op(chip) && steps <= BENAND_MAX_STEPS &&
        nand_interface_is_sdr(chip->current_interface_config)) {
        u8 ecc_status[BENAND_MAX_STEPS];
        u32 tadl = u32((u64(chip->current_interface_config->timings.sdr.tADL_min) + 999) / 1000);
        nand_op_instr instrs[] = {
            nand_op_cmd(TOSHIBA_NAND_CMD_ECC_STATUS_READ, tadl),
            nand_op_data_in(steps, ecc_status, 0, true),
        };
        nand_operation op = nand_operation_of(chip, instrs, 2);
        if (!nand_exec_op(chip, &op)) {
            int max_bitflips = 0;
            for (unsigned i = 0; i < steps; ++i) {
                unsigned n = ecc_status[i] & 0x0f;
                if (n == 0x0f) {
                    mtd->ecc_stats.failed++;
                } else {
                    mtd->ecc_stats.corrected += n;
                    max_bitflips = max(max_bitflips, int(n));
                }
            }
            return max_bitflips;
        }
    }
    u8 status;
    int ret = nand_status_op(chip, &status);
    if (ret)
        return ret;
    if (status & NAND_STATUS_FAIL) {
        mtd->ecc_stats.failed++;
        return 0;
    }
    if (status & 0x08) {
        mtd->ecc_stats.corrected += mtd->bitflip_threshold;
        return int(mtd->bitflip_threshold);
    }
    return 0;
}

int toshiba_nand_read_page_benand(nand_chip* chip, u8* buf, int oob_required, int page)
{
    int ret = nand_read_page_raw(chip, buf, oob_required, page);
    if (ret)
        return ret;
    return toshiba_nand_benand_eccstatus(chip);
}

int toshiba_nand_read_subpage_benand(nand_chip* chip, u32 data_offs, u32 readlen, u8* bufpoi, int page)
{
    int ret = nand_read_page_op(chip, unsigned(page), data_offs, bufpoi + data_offs, readlen);
    if (ret)
        return ret;
    return toshiba_nand_benand_eccstatus(chip);
}

int toshiba_nand_init(nand_chip* chip)
{
    bool slc = nand_is_slc(chip);
    if (slc)
        chip->options |= NAND_OPT_BBM_PAGE0 | NAND_OPT_BBM_PAGE1;
    if (slc && chip->ecc.engine_type == NAND_ECC_ENGINE_TYPE_ON_DIE && (chip->id.data[4] & 0x80)) {
        chip->options |= NAND_OPT_SUBPAGE_READ;
        chip->ecc.size = 512;
        chip->ecc.strength = 8;
        chip->ecc.bytes = 0;
        chip->ecc.read_page = toshiba_nand_read_page_benand;
        chip->ecc.read_subpage = toshiba_nand_read_subpage_benand;
        chip->ecc.write_page = nand_write_page_raw;
        chip->ecc.read_page_raw = nand_read_page_raw_notsupp;
        chip->ecc.write_page_raw = nand_write_page_raw_notsupp;
        nand_to_mtd(chip)->ooblayout = nand_get_large_page_ooblayout();
    }
    const char* model = chip->parameters.model;
    if (!model)
        return 0;
    if (!strcmp(model, "TC58TEG5DCLTA00")) {
        chip->ops.choose_interface_config = tc58teg5dclta00_choose_interface_config;
        chip->options |= NAND_OPT_SCRAMBLE;
        nand_to_mtd(chip)->pairing = &dist3_pairing_scheme;
    } else if (!strncmp(model, "TC58NVG0S3E", 11)) {
        chip->ops.choose_interface_config = tc58nvg0s3e_choose_interface_config;
    } else if (!strncmp(model, "TH58NVG2S3HBAI4", 15) || !strncmp(model, "TH58NVG3S0HBAI4", 15)) {
        chip->ops.choose_interface_config = th58nvg2s3hbai4_choose_interface_config;
    }
    return 0;
}

}  // namespace

const nand_manufacturer_ops toshiba_nand_manuf_ops = {
    .detect = toshiba_nand_decode_id,
    .init = toshiba_nand_init,
};

}  // namespace orvek
