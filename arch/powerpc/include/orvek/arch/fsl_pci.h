// The Freescale PCI/PCIe host bridge's hook into the e500 machine-check
// handler.
#pragma once

#include <orvek/compiler.h>

namespace orvek {

struct pt_regs;

ORVEK_C_BEGIN
// A machine check with a read-data bus error: 1 when it was a load from the
// bridge's PCI memory space that was completed in software, else 0 (the
// handler reports the machine check).
int fsl_pci_mcheck_exception(pt_regs* regs);
ORVEK_C_END

}  // namespace orvek
