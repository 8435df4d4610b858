// Model of the SoC's Integrated Flash Controller registers that the
// controller core uses: the revision, the chip-select properties of the
// banks (as a boot loader leaves them), the address-decode error event with
// its attributes and enables, the NAND event status of the runtime block,
// and the two interrupt lines (common and NAND) on the MPIC model.
#pragma once

#include <orvek/types.h>

namespace orvek {

struct host_mpic;

struct host_ifc {
    phys_addr_t base;
    u32 revision;
    u32 runtime_offset;  // 0x1000 below version 2.0, 0x10000 from it
    u32 cspr[8];
    u32 evter_stat, evter_en, evter_intr_en, erattr0, eraddr;
    u32 nand_evter_stat;
    host_mpic* mpic;
    unsigned source, nand_source;  // nand_source 0: NAND events on the common line
    unsigned writes;  // register writes seen
};

// Registers the model at base with the given revision register. 0 or the
// bus's error.
int host_ifc_init(host_ifc* ifc, phys_addr_t base, u32 revision, host_mpic* mpic, unsigned source,
                  unsigned nand_source);
void host_ifc_release(host_ifc* ifc);
// A transaction no bank decodes (read or write, at addr).
void host_ifc_decode_error(host_ifc* ifc, bool read, u32 addr, u8 axi_id, u8 src_id);
// NAND events (bits of the NAND event status).
void host_ifc_nand_event(host_ifc* ifc, u32 bits);

}  // namespace orvek
