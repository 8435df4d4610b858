// Software Hamming ECC over 256- or 512-byte steps, and the generic ECC
// engine built on it.
//
// The code of a step: for every address bit k of the byte index, the parity
// of the XOR of the bytes whose index has bit k clear (even line parity
// rp(2k)) and set (odd, rp(2k+1)); and six column parities of the XOR of all
// bytes. Parities are inverted (1 for an even number of ones) so that an
// erased step, all 0xff, has the code ff ff ff.
#include <orvek/errno.h>
#include <orvek/mtd/nand-ecc-sw-hamming.h>
#include <orvek/mtd/nand.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/string.h>

namespace orvek {

namespace {

// 1 when v has an even number of one bits.
u8 hamming_inv_parity(u32 v) { return u8(~__builtin_parity(v) & 1); }

}  // namespace

// Folds the step into per-address-bit XOR accumulators one word at a time, then reduces each to a
// parity bit. The result is three bytes; sm_order only swaps the first two, so
// nand_ecc_sw_hamming_correct must be given the same order that was used here.
int ecc_sw_hamming_calculate(const u8* buf, u32 step_size, u8* code, bool sm_order)
{
    const unsigned n = step_size == 256 ? 256 : 512;
    const unsigned addr_bits = n == 256 ? 8 : 9;
    // Word-wise: each 32-bit word covers bytes 4w..4w+3; the two low address
    // bits are resolved inside the word at the end.
    u32 lo[9] = {}, hi[9] = {};
    u32 all = 0;
    const unsigned nwords = n / 4;
    for (unsigned w = 0; w < nwords; ++w) {
        u32 word;
        memcpy(&word, buf + 4 * w, 4);
        all ^= word;
        for (unsigned k = 2; k < addr_bits; ++k) {
            // The byte index of a word's first byte is w * 4, so address bits 2 and up are the
            // same for all four bytes and the whole word can go to one side.
            if ((w << 2) & (1u << k))
                hi[k] ^= word;
            else
                lo[k] ^= word;
        }
    }
    // Bytes of a word in memory order, whatever the host byte order.
    u8 byte_of[4];
    memcpy(byte_of, &all, 4);
    // One byte holding the XOR of all bytes in the step; the column parities are taken from it.
    u8 x = u8(byte_of[0] ^ byte_of[1] ^ byte_of[2] ^ byte_of[3]);
    u32 rp[18] = {};
    for (unsigned k = 2; k < addr_bits; ++k) {
        u8 l[4], h[4];
        memcpy(l, &lo[k], 4);
        memcpy(h, &hi[k], 4);
        rp[2 * k] = hamming_inv_parity(u8(l[0] ^ l[1] ^ l[2] ^ l[3]));
        rp[2 * k + 1] = hamming_inv_parity(u8(h[0] ^ h[1] ^ h[2] ^ h[3]));
    }
    // Address bits 0 and 1 select the byte inside each word.
    rp[0] = hamming_inv_parity(u8(byte_of[0] ^ byte_of[2]));
    rp[1] = hamming_inv_parity(u8(byte_of[1] ^ byte_of[3]));
    rp[2] = hamming_inv_parity(u8(byte_of[0] ^ byte_of[1]));
    rp[3] = hamming_inv_parity(u8(byte_of[2] ^ byte_of[3]));
    u8 lo_byte = 0, hi_byte = 0;
    for (unsigned j = 0; j < 8; ++j) {
        lo_byte |= u8(rp[j] << j);
        hi_byte |= u8(rp[8 + j] << j);
    }
    // Each pair splits the bit number by one of its bits: bits 7 and 6 by half-byte, 5 and 4 by
    // pairs, 3 and 2 by odd and even bits.
    u8 col = u8(hamming_inv_parity(x & 0xf0) << 7 | hamming_inv_parity(x & 0x0f) << 6 |
                hamming_inv_parity(x & 0xcc) << 5 | hamming_inv_parity(x & 0x33) << 4 |
                hamming_inv_parity(x & 0xaa) << 3 | hamming_inv_parity(x & 0x55) << 2);
    // A 256-byte step has no ninth address bit, so the two low bits are fixed at one, matching the
    // erased pattern; a 512-byte step keeps the parities for address bit 8 there.
    col |= n == 256 ? 0x03 : u8(rp[17] << 1 | rp[16]);
    code[0] = sm_order ? lo_byte : hi_byte;
    code[1] = sm_order ? hi_byte : lo_byte;
    code[2] = col;
    return 0;
}

// XORs the stored and computed codes and reads the error position from the difference. Returns 0
// for no difference, 1 for a single flipped bit in data or code, and -EBADMSG otherwise; buf
// changes only when a data bit is repaired.
int ecc_sw_hamming_correct(u8* buf, const u8* read_ecc, const u8* calc_ecc, u32 step_size, bool sm_order)
{
    const unsigned eccsize_mult = step_size >> 8;
    u8 b0 = u8(read_ecc[0] ^ calc_ecc[0]);
    u8 b1 = u8(read_ecc[1] ^ calc_ecc[1]);
    u8 d0 = sm_order ? b0 : b1;  // LO
    u8 d1 = sm_order ? b1 : b0;  // HI
    u8 d2 = u8(read_ecc[2] ^ calc_ecc[2]);
    if ((d0 | d1 | d2) == 0)
        return 0;
    // One flipped data bit changes exactly one parity of each even/odd pair, so every pair in the
    // difference must be 01 or 10. Two flipped data bits leave each pair at 00 or 11, which fails
    // this test.
    auto pairs_ok = [](u8 d, u8 mask) { return ((d ^ (d >> 1)) & mask) == mask; };
    if (pairs_ok(d0, 0x55) && pairs_ok(d1, 0x55) &&
        ((eccsize_mult == 1 && pairs_ok(d2, 0x54)) || (eccsize_mult == 2 && pairs_ok(d2, 0x55)))) {
        // The odd bit of each pair is the address bit itself. For bit 3 of byte 5 in a 256-byte
        // step, d0 is 0x66, d1 is 0x55 and d2 is 0x68; the odd bits of d0 and d1 give byte 5, and
        // bits 3, 5 and 7 of d2 give bit 3.
        unsigned byte_addr = 0;
        for (unsigned i = 0; i < 4; ++i) {
            byte_addr |= unsigned((d0 >> (2 * i + 1)) & 1) << i;
            byte_addr |= unsigned((d1 >> (2 * i + 1)) & 1) << (4 + i);
        }
        if (eccsize_mult == 2)
            byte_addr |= unsigned((d2 >> 1) & 1) << 8;
        unsigned bit_addr = unsigned((d2 >> 3) & 1) | unsigned((d2 >> 5) & 1) << 1 | unsigned((d2 >> 7) & 1) << 2;
        buf[byte_addr] ^= u8(1u << bit_addr);
        return 1;
    }
    // A single differing bit means that the stored code itself was hit; the data is intact and
    // stays as it is, but the flip still counts as corrected.
    if (__builtin_popcount(d0) + __builtin_popcount(d1) + __builtin_popcount(d2) == 1)
        return 1;
    pr_err("%s: uncorrectable ECC error\n", "ecc_sw_hamming_correct");
    return -EBADMSG;
}

namespace {

nand_ecc_sw_hamming_conf* hamming_conf(nanddev* nand)
{
    return static_cast<nand_ecc_sw_hamming_conf*>(nand->ecc.ctx.priv);
}

}  // namespace

// Works without an engine context too; the byte order is then the default one with sm_order false.
int nand_ecc_sw_hamming_calculate(nanddev* nand, const u8* buf, u8* code)
{
    nand_ecc_sw_hamming_conf* conf = hamming_conf(nand);
    return ecc_sw_hamming_calculate(buf, nand->ecc.ctx.conf.step_size, code, conf && conf->sm_order);
}

int nand_ecc_sw_hamming_correct(nanddev* nand, u8* buf, u8* read_ecc, u8* calc_ecc)
{
    nand_ecc_sw_hamming_conf* conf = hamming_conf(nand);
    return ecc_sw_hamming_correct(buf, read_ecc, calc_ecc, nand->ecc.ctx.conf.step_size, conf && conf->sm_order);
}

// Chooses an OOB layout if none is set, fixes the ECC parameters and allocates the engine state.
// The private pointer is stored only once everything has succeeded, so a failure leaves no pointer
// to freed memory behind.
int nand_ecc_sw_hamming_init_ctx(nanddev* nand)
{
    mtd_device* mtd = nanddev_to_mtd(nand);
    // A layout already set is kept, and the OOB size is then not checked.
    if (!mtd->ooblayout) {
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
            return -ENOTSUPP;
        }
    }
    nand_ecc_props& conf = nand->ecc.ctx.conf;
    conf.engine_type = NAND_ECC_ENGINE_TYPE_SOFT;
    conf.algo = NAND_ECC_ALGO_HAMMING;
    conf.strength = 1;
    u32 user_step = nand->ecc.user_conf.step_size;
    // Any requested step other than 256 or 512 falls back to 256, as the code covers just these
    // two sizes.
    conf.step_size = (user_step == 256 || user_step == 512) ? user_step : 256;

    auto* engine_conf = static_cast<nand_ecc_sw_hamming_conf*>(kzalloc(sizeof(nand_ecc_sw_hamming_conf), GFP_KERNEL));
    if (!engine_conf)
        return -ENOMEM;
    int ret = nand_ecc_init_req_tweaking(&engine_conf->req_ctx, nand);
    if (ret) {
        kfree(engine_conf);
        return ret;
    }
    engine_conf->code_size = 3;
    // Both buffers hold the code bytes of a whole page, and that total has to fit in the OOB size.
    engine_conf->calc_buf = static_cast<u8*>(kzalloc(mtd->oobsize, GFP_KERNEL));
    engine_conf->code_buf = static_cast<u8*>(kzalloc(mtd->oobsize, GFP_KERNEL));
    if (!engine_conf->calc_buf || !engine_conf->code_buf) {
        // kfree accepts a null pointer, so it does not matter which of the two allocations failed.
        kfree(engine_conf->calc_buf);
        kfree(engine_conf->code_buf);
        nand_ecc_cleanup_req_tweaking(&engine_conf->req_ctx);
        kfree(engine_conf);
        return -ENOMEM;
    }
    nand->ecc.ctx.priv = engine_conf;
    // A 2048-byte page with 256-byte steps has 8 steps and 24 code bytes.
    nand->ecc.ctx.nsteps = mtd->writesize / conf.step_size;
    nand->ecc.ctx.total = nand->ecc.ctx.nsteps * engine_conf->code_size;
    return 0;
}

void nand_ecc_sw_hamming_cleanup_ctx(nanddev* nand)
{
    nand_ecc_sw_hamming_conf* conf = hamming_conf(nand);
    // Nothing to release when initialisation never completed or cleanup has already run.
    if (!conf)
        return;
    nand_ecc_cleanup_req_tweaking(&conf->req_ctx);
    kfree(conf->calc_buf);
    kfree(conf->code_buf);
    kfree(conf);
    nand->ecc.ctx.priv = nullptr;
}

// Pairs with nand_ecc_sw_hamming_finish_io_req: the request adjusted here is restored there, so
// both skip the same requests, raw ones and those without data.
int nand_ecc_sw_hamming_prepare_io_req(nanddev* nand, nand_page_io_req* req)
{
    nand_ecc_sw_hamming_conf* conf = hamming_conf(nand);
    if (req->mode == MTD_OPS_RAW || !req->datalen)
        return 0;
    nand_ecc_tweak_req(&conf->req_ctx, req);
    // A read needs no codes yet; they are computed once the page data has arrived.
    if (req->type == NAND_PAGE_READ)
        return 0;
    u32 step = nand->ecc.ctx.conf.step_size;
    // The data pointer is taken after the request was adjusted, since that step may change the
    // request's buffers.
    const u8* data = static_cast<const u8*>(req->databuf);
    for (u32 i = 0; i < nand->ecc.ctx.nsteps; ++i)
        nand_ecc_sw_hamming_calculate(nand, data + i * step, conf->calc_buf + i * conf->code_size);
    return mtd_ooblayout_set_eccbytes(nanddev_to_mtd(nand), conf->calc_buf, static_cast<u8*>(req->oobbuf), 0,
                                      int(nand->ecc.ctx.total));
}

int nand_ecc_sw_hamming_finish_io_req(nanddev* nand, nand_page_io_req* req)
{
    nand_ecc_sw_hamming_conf* conf = hamming_conf(nand);
    mtd_device* mtd = nanddev_to_mtd(nand);
    if (req->mode == MTD_OPS_RAW || !req->datalen)
        return 0;
    if (req->type == NAND_PAGE_WRITE) {
        nand_ecc_restore_req(&conf->req_ctx, req);
        return 0;
    }
    // The stored codes go to code_buf and the recomputed ones to calc_buf; the correction compares
    // the two step by step.
    int ret = mtd_ooblayout_get_eccbytes(mtd, conf->code_buf, static_cast<u8*>(req->oobbuf), 0,
                                         int(nand->ecc.ctx.total));
    if (ret)
        return ret;
    u32 step = nand->ecc.ctx.conf.step_size;
    u8* data = static_cast<u8*>(req->databuf);
    for (u32 i = 0; i < nand->ecc.ctx.nsteps; ++i)
        nand_ecc_sw_hamming_calculate(nand, data + i * step, conf->calc_buf + i * conf->code_size);
    unsigned max_bitflips = 0;
    for (u32 i = 0; i < nand->ecc.ctx.nsteps; ++i) {
        int stat = nand_ecc_sw_hamming_correct(nand, data + i * step, conf->code_buf + i * conf->code_size,
                                               conf->calc_buf + i * conf->code_size);
        if (stat < 0) {
            // An uncorrectable step is only counted in the statistics and the remaining steps are
            // still processed. The return value does not show it, so a caller has to watch
            // ecc_stats.failed.
            mtd->ecc_stats.failed++;
        } else {
            mtd->ecc_stats.corrected += unsigned(stat);
            // The result is the worst single step, not the sum: flips in three different steps add
            // 3 to the corrected count but return 1.
            if (unsigned(stat) > max_bitflips)
                max_bitflips = unsigned(stat);
        }
    }
    // Restoring comes last because the corrections above work on the buffers of the adjusted
    // request.
    nand_ecc_restore_req(&conf->req_ctx, req);
    return int(max_bitflips);
}

namespace {

constexpr nand_ecc_engine_ops sw_hamming_engine_ops = {
    .init_ctx = nand_ecc_sw_hamming_init_ctx,
    .cleanup_ctx = nand_ecc_sw_hamming_cleanup_ctx,
    .prepare_io_req = nand_ecc_sw_hamming_prepare_io_req,
    .finish_io_req = nand_ecc_sw_hamming_finish_io_req,
};

constinit nand_ecc_engine sw_hamming_engine = {.node = {}, .ops = &sw_hamming_engine_ops};

}  // namespace

nand_ecc_engine* nand_ecc_sw_hamming_get_engine() { return &sw_hamming_engine; }

}  // namespace orvek
