// TODO(interim): the PCIe host bridge claims the bus errors of its own
// windows; until the bridge's code exists it has no windows, so none is
// claimed and every bus error is reported as a machine check.
#include <orvek/arch/fsl_pci.h>

namespace orvek {

int fsl_pci_mcheck_exception(pt_regs*) { return 0; }

}  // namespace orvek
