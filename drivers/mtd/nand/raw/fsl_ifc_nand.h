// The IFC NAND driver's records: the state every IFC NAND chip shares (one
// command is in flight at a time, under the shared controller's lock) and
// the per-chip record around the NAND chip.
#pragma once

#include <orvek/fsl_ifc.h>
#include <orvek/mtd/rawnand.h>

namespace orvek {

struct platform_device;

// Shared by every IFC NAND chip; created by the first probe, freed when the
// last chip goes (creation, lookup, the count and release under the
// driver's mutex; the command fields under controller.lock).
struct ifc_nand_state {
    nand_controller controller;
    struct ifc_nand_chip* chips[8];
    u8 __iomem* buf;        // buffer slot of the current page, in the chip-select window
    unsigned page;          // page of the current command
    unsigned read_bytes;    // valid bytes in the slot for the readers
    unsigned column;        // column given with the last program set-up
    unsigned index;         // current byte in the slot
    unsigned oob;           // the current program targets the OOB area
    unsigned ecc_read;      // the next completed command is a page read to decode
    int users;              // probed chips
    unsigned max_bitflips;  // largest sector count of the last decoded read
};

// One chip on one chip select.
struct ifc_nand_chip {
    nand_chip chip;
    fsl_ifc_ctrl* ifc;
    device* dev;
    int bank;
    unsigned buf_mask;  // buffer slots minus one
    void __iomem* window;
    phys_addr_t start;  // the chip-select window's bus address
};

}  // namespace orvek
