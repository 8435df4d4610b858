// The raw NAND glue of the software ECC engines: the chip's ECC hooks
// forward to the software Hamming engine; software BCH exists only as entry
// points that refuse, as this system has no BCH code.
#include <orvek/errno.h>
#include <orvek/mtd/nand-ecc-sw-hamming.h>
#include <orvek/mtd/rawnand.h>

namespace orvek {

int rawnand_sw_hamming_init(nand_chip* chip)
{
    nanddev* base = &chip->base;
    base->ecc.user_conf.engine_type = NAND_ECC_ENGINE_TYPE_SOFT;
    base->ecc.user_conf.algo = NAND_ECC_ALGO_HAMMING;
    base->ecc.user_conf.strength = u32(chip->ecc.strength);
    base->ecc.user_conf.step_size = u32(chip->ecc.size);
    int ret = nand_ecc_sw_hamming_init_ctx(base);
    if (ret)
        return ret;
    auto* engine_conf = static_cast<nand_ecc_sw_hamming_conf*>(base->ecc.ctx.priv);
    if (chip->ecc.options & NAND_ECC_SOFT_HAMMING_SM_ORDER)
        engine_conf->sm_order = 1;
    chip->ecc.size = int(base->ecc.ctx.conf.step_size);
    chip->ecc.strength = int(base->ecc.ctx.conf.strength);
    chip->ecc.total = int(base->ecc.ctx.total);
    chip->ecc.steps = int(base->ecc.ctx.nsteps);
    chip->ecc.bytes = chip->ecc.total / chip->ecc.steps;
    return 0;
}

int rawnand_sw_hamming_calculate(nand_chip* chip, const u8* buf, u8* code)
{
    return nand_ecc_sw_hamming_calculate(&chip->base, buf, code);
}

int rawnand_sw_hamming_correct(nand_chip* chip, u8* buf, u8* read_ecc, u8* calc_ecc)
{
    return nand_ecc_sw_hamming_correct(&chip->base, buf, read_ecc, calc_ecc);
}

void rawnand_sw_hamming_cleanup(nand_chip* chip)
{
    nand_ecc_sw_hamming_cleanup_ctx(&chip->base);
}

int rawnand_sw_bch_init(nand_chip* chip)
{
    nanddev* base = &chip->base;
    base->ecc.user_conf.engine_type = NAND_ECC_ENGINE_TYPE_SOFT;
    base->ecc.user_conf.algo = NAND_ECC_ALGO_BCH;
    base->ecc.user_conf.step_size = u32(chip->ecc.size);
    base->ecc.user_conf.strength = u32(chip->ecc.strength);
    return -ENOTSUPP;
}

int rawnand_sw_bch_correct(nand_chip*, u8*, u8*, u8*) { return -ENOTSUPP; }

void rawnand_sw_bch_cleanup(nand_chip*) {}

}  // namespace orvek
