// The Freescale DDR controller's error reporting, shared with the
// Freescale EDAC start-up that registers its driver.
#pragma once

#include <orvek/edac.h>
#include <orvek/platform_device.h>

namespace orvek {

// The driver's part of the controller record.
struct fsl_mc_pdata {
    const char* name;
    int edac_idx;
    void* mc_vbase;
    int irq;
    bool little_endian;
};

int fsl_mc_err_probe(platform_device* op);
int fsl_mc_err_remove(platform_device* op);
// Reads, decodes, reports and clears the controller's latched error (the
// interrupt handler's and the poll's work).
void fsl_mc_check(mem_ctl_info* mci);
// The ECC byte of a 64-bit word by the controller's check table.
u8 fsl_ddr_calculate_ecc(u32 high, u32 low);

}  // namespace orvek
