// State of the QUICC Engine library shared by its files (and inspected by
// its tests).
#pragma once

#include <orvek/bitmap.h>
#include <orvek/fsl_qe.h>
#include <orvek/genalloc.h>
#include <orvek/io.h>
#include <orvek/list.h>
#include <orvek/of.h>

namespace orvek {

// Pool addresses are MURAM offsets plus this, so that offset 0 is a valid,
// non-null pool address; alignments up to it stay valid for offsets.
constexpr unsigned long GENPOOL_OFFSET = 0x8000;

struct muram_block {
    list_head head;
    s32 start;
    s32 size;
};

struct muram_state {
    gen_pool* pool;
    phys_addr_t phys;      // 0: not initialised
    u8 __iomem* virt;
    list_head blocks;      // newest first
};
extern muram_state muram;

// The QE core's state for the whole run.
struct qe_core_state {
    u8 __iomem* immr;     // the QE space, mapped by the first reset
    phys_addr_t base;     // all ones until looked up
    unsigned int brg_clk;
    bool brg_clk_found;
    s32 sdma_offset;      // -1 until the first reset
    u8 snums[QE_NUM_OF_SNUM];
    DECLARE_BITMAP(snum_state, QE_NUM_OF_SNUM);
    unsigned int num_snums;
};
extern qe_core_state qe_core;

// The QE node: compatible with "fsl,qe", else of device type "qe".
device_node* qe_find_node();

// Read-modify-write of a 32-bit big-endian register.
inline void qe_clrsetbits32(u32 __iomem* reg, u32 clear, u32 set) { out_be32(reg, (in_be32(reg) & ~clear) | set); }

}  // namespace orvek

namespace orvek {

// What microcode the QE runs: uploaded by qe_upload_firmware, or read once
// from the device tree's record of what the boot loader loaded.
struct qe_firmware_state {
    qe_firmware_info info;
    bool uploaded;
    bool dt_consulted;
};
extern qe_firmware_state qe_fw;

}  // namespace orvek
