// Advanced Error Reporting: never available in this system, which has no
// error-reporting service.
#include "../pci.h"

namespace orvek {

bool pci_aer_available() { return false; }

// "pci=noaer" has nothing to turn off.
void pci_no_aer() {}

}  // namespace orvek
