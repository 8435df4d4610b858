// Advanced Error Reporting: never available in this system, which has no
// error-reporting service.
#include "../pci.h"

#include <orvek/errno.h>

namespace orvek {

bool pci_aer_available() { return false; }

// There is no error-reporting service to start.
int pcie_aer_init() { return -ENXIO; }

// "pci=noaer" has nothing to turn off.
void pci_no_aer() {}

}  // namespace orvek
