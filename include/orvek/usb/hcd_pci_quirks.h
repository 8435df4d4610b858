// PCI USB host controllers taken from the boot firmware, and the chipset
// workarounds USB host drivers call: AMD southbridge identification with its
// PLL, prefetch and wake-up quirks, the AMD Promontory port check, the
// ASMedia flow-control write and the Intel xHCI port switch-over.
//
// The early handoff is a final-pass PCI fix-up of every serial-bus USB
// function (class 0x0c03): UHCI, OHCI, EHCI and xHCI controllers are left
// stopped, reset, with their legacy SMIs and interrupts off.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct pci_dev;

// Checks a UHCI controller's legacy support and command state and resets it
// when firmware left it running or with SMIs on: 1 when reset, else 0.
int uhci_check_and_reset_hc(pci_dev* pdev, unsigned long base);
void uhci_reset_hc(pci_dev* pdev, unsigned long base);

// AMD chipsets: whether the isochronous PLL quirk applies (identifying the
// chipset on the first call; each call takes one use of the record, which
// usb_amd_dev_put gives back), and the switching of the PLL around
// isochronous transfers (counted: the first disable and the last enable act).
ORVEK_C_BEGIN
bool usb_amd_quirk_pll_check();
void usb_amd_quirk_pll_disable();
void usb_amd_quirk_pll_enable();
bool usb_amd_hang_symptom_quirk();
bool usb_amd_prefetch_quirk();
bool usb_hcd_amd_remote_wakeup_quirk(pci_dev* pdev);
void usb_amd_dev_put();
void sb800_prefetch(pci_dev* pdev, int on);

// True when `port` of an AMD Promontory xHCI controller is disabled.
bool usb_amd_pt_check_port(pci_dev* pdev, int port);

// The ASMedia xHCI flow-control setting.
void usb_asmedia_modifyflowcontrol(pci_dev* pdev);

// Intel xHCI controllers: route the ports shared with the EHCI controller
// to the xHCI one (enable) or back (disable).
void usb_enable_intel_xhci_ports(pci_dev* xhci_pdev);
void usb_disable_xhci_ports(pci_dev* xhci_pdev);
ORVEK_C_END

}  // namespace orvek
