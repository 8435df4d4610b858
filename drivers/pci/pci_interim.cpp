// TODO(interim): the steps of a device's life that the VPD and
// resizable-BAR code owns, as the least enumeration and resets need of them
// until that code exists: no VPD is set up, and no resizable BAR is resized
// back.
// See <orvek/pci.h>.
#include "pci.h"

namespace orvek {

void pci_vpd_init(pci_dev*) {}
void pci_restore_rebar_state(pci_dev*) {}

}  // namespace orvek
