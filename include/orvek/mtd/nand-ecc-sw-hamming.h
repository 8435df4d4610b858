// Software Hamming ECC: 3 code bytes per 256- or 512-byte step that correct
// any single flipped bit of the step (data or code) and detect two.
#pragma once

#include <orvek/mtd/nand.h>

namespace orvek {

struct nand_ecc_sw_hamming_conf {
    nand_ecc_req_tweak_ctx req_ctx;
    u32 code_size;
    u8* calc_buf;
    u8* code_buf;
    u32 sm_order;
};

// Writes the 3 code bytes of one step; a step size of 256 selects the
// 256-byte code, anything else the 512-byte one.
int ecc_sw_hamming_calculate(const u8* buf, u32 step_size, u8* code, bool sm_order);
// 0 (clean), 1 (one bit corrected, or the stored code was hit) or -EBADMSG.
int ecc_sw_hamming_correct(u8* buf, const u8* read_ecc, const u8* calc_ecc, u32 step_size, bool sm_order);
int nand_ecc_sw_hamming_calculate(nanddev* nand, const u8* buf, u8* code);
int nand_ecc_sw_hamming_correct(nanddev* nand, u8* buf, u8* read_ecc, u8* calc_ecc);
int nand_ecc_sw_hamming_init_ctx(nanddev* nand);
void nand_ecc_sw_hamming_cleanup_ctx(nanddev* nand);
int nand_ecc_sw_hamming_prepare_io_req(nanddev* nand, nand_page_io_req* req);
int nand_ecc_sw_hamming_finish_io_req(nanddev* nand, nand_page_io_req* req);
nand_ecc_engine* nand_ecc_sw_hamming_get_engine();

}  // namespace orvek
