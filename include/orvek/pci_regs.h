// The PCI configuration-space layout: header registers, capability IDs and
// the PCI Express capability's registers, as byte offsets and bit values.
#pragma once

#include <orvek/types.h>

namespace orvek {

// Common header.
constexpr int PCI_VENDOR_ID = 0x00;
constexpr int PCI_DEVICE_ID = 0x02;
constexpr int PCI_COMMAND = 0x04;
constexpr u16 PCI_COMMAND_IO = 0x1;
constexpr u16 PCI_COMMAND_MEMORY = 0x2;
constexpr u16 PCI_COMMAND_MASTER = 0x4;
constexpr u16 PCI_COMMAND_INVALIDATE = 0x10;
constexpr u16 PCI_COMMAND_PARITY = 0x40;
constexpr u16 PCI_COMMAND_SERR = 0x100;
constexpr u16 PCI_COMMAND_INTX_DISABLE = 0x400;
constexpr int PCI_STATUS = 0x06;
constexpr u16 PCI_STATUS_IMM_READY = 0x01;
constexpr u16 PCI_STATUS_INTERRUPT = 0x08;
constexpr u16 PCI_STATUS_CAP_LIST = 0x10;
// Bits 8 and 11 to 15. They clear when written with 1, so writing a status value back as read also
// wipes the errors it showed.
constexpr u16 PCI_STATUS_ERROR_BITS = 0xf900;
constexpr int PCI_CLASS_REVISION = 0x08;
constexpr int PCI_CLASS_PROG = 0x09;
// The dword at 0x08 holds the revision in its low byte and the class above it: 0x06040001 shifted
// right by 16 gives 0x0604, PCI_CLASS_BRIDGE_PCI.
constexpr int PCI_CLASS_DEVICE = 0x0a;
constexpr int PCI_CACHE_LINE_SIZE = 0x0c;
constexpr int PCI_LATENCY_TIMER = 0x0d;
constexpr int PCI_HEADER_TYPE = 0x0e;
// Strip the multi-function bit before comparing with a header type: 0x81 & 0x7f is 1, a bridge
// with several functions.
constexpr u8 PCI_HEADER_TYPE_MASK = 0x7f;
constexpr u8 PCI_HEADER_TYPE_MFD = 0x80;
constexpr u8 PCI_HEADER_TYPE_NORMAL = 0;
constexpr u8 PCI_HEADER_TYPE_BRIDGE = 1;
constexpr u8 PCI_HEADER_TYPE_CARDBUS = 2;
constexpr int PCI_BASE_ADDRESS_0 = 0x10;
constexpr int PCI_BASE_ADDRESS_1 = 0x14;
constexpr u32 PCI_BASE_ADDRESS_SPACE_IO = 0x01;
// Meaningful only when bit 0 is clear, as I/O BARs have no type field. A 64-bit BAR also uses the
// next BAR register for its upper half, so a walk over the BARs must skip that one.
constexpr u32 PCI_BASE_ADDRESS_MEM_TYPE_MASK = 0x06;
constexpr u32 PCI_BASE_ADDRESS_MEM_TYPE_64 = 0x04;
constexpr u32 PCI_BASE_ADDRESS_MEM_PREFETCH = 0x08;
// Sizing writes all ones and reads back: 0xfff00008 masks to 0xfff00000, whose lowest set bit
// gives 1 MB. The flag bits must go first or they would pass for size bits.
constexpr u32 PCI_BASE_ADDRESS_MEM_MASK = 0xfffffff0u;
constexpr u32 PCI_BASE_ADDRESS_IO_MASK = 0xfffffffcu;
constexpr int PCI_SUBSYSTEM_VENDOR_ID = 0x2c;
constexpr int PCI_SUBSYSTEM_ID = 0x2e;
constexpr int PCI_ROM_ADDRESS = 0x30;
// The enable bit shares the register with the address, and the ROM responds only while
// PCI_COMMAND_MEMORY is set too.
constexpr u32 PCI_ROM_ADDRESS_ENABLE = 0x01;
constexpr u32 PCI_ROM_ADDRESS_MASK = 0xfffff800u;
// Valid only when PCI_STATUS_CAP_LIST is set. The low two bits of the pointer are reserved and
// must be masked off.
constexpr int PCI_CAPABILITY_LIST = 0x34;
constexpr int PCI_INTERRUPT_LINE = 0x3c;
constexpr int PCI_INTERRUPT_PIN = 0x3d;

// PCI-to-PCI bridge header.
constexpr int PCI_PRIMARY_BUS = 0x18;
constexpr int PCI_SECONDARY_BUS = 0x19;
constexpr int PCI_SUBORDINATE_BUS = 0x1a;
constexpr int PCI_IO_BASE = 0x1c;
constexpr int PCI_IO_LIMIT = 0x1d;
// The low four bits give the window type and the high four are address bits 12 to 15, so the type
// must be masked off before the address is built.
constexpr u8 PCI_IO_RANGE_TYPE_MASK = 0x0f;
constexpr u8 PCI_IO_RANGE_TYPE_32 = 0x01;
constexpr int PCI_MEMORY_BASE = 0x20;
// Base and limit hold address bits 20 to 31, and the limit is inclusive: 0xe000 and 0xe010 cover
// 0xe0000000 to 0xe01fffff. A base above the limit closes the window.
constexpr int PCI_MEMORY_LIMIT = 0x22;
constexpr int PCI_PREF_MEMORY_BASE = 0x24;
constexpr int PCI_PREF_MEMORY_LIMIT = 0x26;
constexpr u16 PCI_PREF_RANGE_TYPE_MASK = 0x0f;
constexpr u16 PCI_PREF_RANGE_TYPE_64 = 0x01;
constexpr int PCI_PREF_BASE_UPPER32 = 0x28;
constexpr int PCI_PREF_LIMIT_UPPER32 = 0x2c;
constexpr int PCI_IO_BASE_UPPER16 = 0x30;
constexpr int PCI_IO_LIMIT_UPPER16 = 0x32;
// Bridges keep the ROM register here because 0x30 holds the upper I/O window bits, so the header
// type must be known before either offset is used.
constexpr int PCI_ROM_ADDRESS1 = 0x38;
constexpr int PCI_BRIDGE_CONTROL = 0x3e;
constexpr u16 PCI_BRIDGE_CTL_SERR = 0x02;
constexpr u16 PCI_BRIDGE_CTL_ISA = 0x04;
constexpr u16 PCI_BRIDGE_CTL_VGA = 0x08;
constexpr u16 PCI_BRIDGE_CTL_MASTER_ABORT = 0x20;
// The secondary bus stays in reset for as long as this bit is set; software has to hold it, clear
// it and then wait for the devices below.
constexpr u16 PCI_BRIDGE_CTL_BUS_RESET = 0x40;
constexpr unsigned long PCI_IO_RANGE_MASK = 0xf0;
// Keeps two more address bits than PCI_IO_RANGE_MASK, for windows in 1 KB rather than 4 KB steps:
// a base byte of 0x24 means 0x2400 with this mask and 0x2000 with the other.
constexpr unsigned long PCI_IO_1K_RANGE_MASK = 0xfc;

// CardBus bridge header.
constexpr int PCI_CB_CAPABILITY_LIST = 0x14;
constexpr int PCI_CB_MEMORY_BASE_0 = 0x1c;
constexpr int PCI_CB_MEMORY_LIMIT_0 = 0x20;
constexpr int PCI_CB_MEMORY_BASE_1 = 0x24;
constexpr int PCI_CB_MEMORY_LIMIT_1 = 0x28;
constexpr int PCI_CB_IO_BASE_0 = 0x2c;
constexpr int PCI_CB_IO_LIMIT_0 = 0x30;
// This is the offset of PCI_CAPABILITY_LIST in the other header types, hence the separate list
// pointer for CardBus.
constexpr int PCI_CB_IO_BASE_1 = 0x34;
constexpr int PCI_CB_IO_LIMIT_1 = 0x38;
constexpr int PCI_CB_BRIDGE_CONTROL = 0x3e;
constexpr u16 PCI_CB_BRIDGE_CTL_PREFETCH_MEM0 = 0x100;
constexpr u16 PCI_CB_BRIDGE_CTL_PREFETCH_MEM1 = 0x200;
constexpr int PCI_CB_SUBSYSTEM_VENDOR_ID = 0x40;
constexpr int PCI_CB_SUBSYSTEM_ID = 0x42;
constexpr u8 CARDBUS_LATENCY_TIMER = 176;
constexpr unsigned CARDBUS_RESERVE_BUSNR = 3;

// Capability IDs.
constexpr int PCI_CAP_ID_PM = 0x01;
constexpr int PCI_CAP_ID_AGP = 0x02;
constexpr int PCI_CAP_ID_VPD = 0x03;
constexpr int PCI_CAP_ID_MSI = 0x05;
constexpr int PCI_CAP_ID_PCIX = 0x07;
constexpr int PCI_CAP_ID_HT = 0x08;
constexpr int PCI_CAP_ID_SSVID = 0x0d;
constexpr int PCI_CAP_ID_AGP3 = 0x0e;
constexpr int PCI_CAP_ID_EXP = 0x10;
constexpr int PCI_CAP_ID_MSIX = 0x11;
constexpr int PCI_CAP_ID_EA = 0x14;
constexpr int PCI_SSVID_VENDOR_ID = 4;
constexpr int PCI_SSVID_DEVICE_ID = 6;
constexpr int PCI_X_CMD = 2;
// The field is a code, with 512 << code bytes: 0x0008 >> 2 is 2, or 2,048 bytes.
constexpr u16 PCI_X_CMD_MAX_READ = 0x000c;
constexpr int PCI_X_STATUS = 4;
constexpr u32 PCI_X_STATUS_MAX_READ = 0x00600000;
constexpr u32 PCI_X_STATUS_266MHZ = 0x40000000;
constexpr u32 PCI_X_STATUS_533MHZ = 0x80000000u;
constexpr int PCI_X_SSTATUS = 4;
constexpr int PCI_AGP_STATUS = 4;
constexpr int PCI_AGP_COMMAND = 8;

// Extended capabilities.
constexpr int PCI_CFG_SPACE_SIZE = 256;
constexpr int PCI_CFG_SPACE_EXP_SIZE = 4096;
// Extended IDs are a separate number space, found on the list that starts at offset 256: 0x01 here
// is not PCI_CAP_ID_PM.
constexpr int PCI_EXT_CAP_ID_ERR = 0x01;
constexpr int PCI_EXT_CAP_ID_VC = 0x02;
constexpr int PCI_EXT_CAP_ID_DSN = 0x03;
constexpr int PCI_EXT_CAP_ID_RCEC = 0x07;
constexpr int PCI_EXT_CAP_ID_MFVC = 0x08;
constexpr int PCI_EXT_CAP_ID_VC9 = 0x09;
constexpr int PCI_EXT_CAP_ID_VNDR = 0x0b;
constexpr int PCI_EXT_CAP_ID_ACS = 0x0d;
constexpr int PCI_EXT_CAP_ID_REBAR = 0x15;
constexpr int PCI_EXT_CAP_ID_LTR = 0x18;
constexpr int PCI_EXT_CAP_ID_DPC = 0x1d;
constexpr int PCI_EXT_CAP_ID_ARI = 0x0e;
constexpr int PCI_EXT_CAP_ID_L1SS = 0x1e;
constexpr int PCI_EXT_CAP_ID_DVSEC = 0x23;
// Resizable BAR entries, 8 bytes each after the header: the sizes offered
// (bit 4 + n: 2^(n + 20) bytes), then the control word (BAR index, the
// entry count in the first entry, the current size code).
constexpr int PCI_REBAR_CAP = 4;
constexpr u32 PCI_REBAR_CAP_SIZES = 0x00fffff0u;
constexpr int PCI_REBAR_CTRL = 8;
constexpr u32 PCI_REBAR_CTRL_BAR_IDX = 0x00000007u;
constexpr u32 PCI_REBAR_CTRL_NBAR_MASK = 0x000000e0u;
constexpr int PCI_REBAR_CTRL_NBAR_SHIFT = 5;
// The same code n as in the size bits: 0x800 >> 8 is 8, so 2^28 bytes or 256 MB. Memory decoding
// must be off while the size changes.
constexpr u32 PCI_REBAR_CTRL_BAR_SIZE = 0x00001f00u;
constexpr int PCI_REBAR_CTRL_BAR_SHIFT = 8;
// VPD: the byte address with its completion flag, and the data word.
constexpr int PCI_VPD_ADDR = 2;
// For a read, write the address with the flag clear and wait until it is set. For a write, store
// the data first, then the address with the flag set, and wait until it clears.
constexpr u16 PCI_VPD_ADDR_F = 0x8000;
constexpr int PCI_VPD_DATA = 4;
constexpr int PCI_ARI_CAP = 4;
constexpr int PCI_DVSEC_HEADER1 = 4;
constexpr int PCI_DVSEC_HEADER2 = 8;
// ACS control (16 bits at capability + 6) and its redirect bits.
constexpr int PCI_ACS_CAP = 4;
constexpr int PCI_ACS_CTRL = 6;
// These bits have the same positions in the capability and control registers, so the capability
// value can mask what is enabled.
constexpr u16 PCI_ACS_SV = 0x01;
constexpr u16 PCI_ACS_TB = 0x02;
constexpr u16 PCI_ACS_RR = 0x04;
constexpr u16 PCI_ACS_CR = 0x08;
constexpr u16 PCI_ACS_UF = 0x10;
constexpr u16 PCI_ACS_EC = 0x20;
// HyperTransport capability kinds (byte 3).
constexpr int HT_CAPTYPE_SLAVE = 0x00;
constexpr int HT_CAPTYPE_HOST = 0x20;
// MSI and MSI-X message control (capability + 2).
constexpr int PCI_MSI_FLAGS = 2;
constexpr u16 PCI_MSI_FLAGS_ENABLE = 0x0001;
// When set, the message address takes two dwords and the data register moves from capability + 8
// to + 12.
constexpr u16 PCI_MSI_FLAGS_64BIT = 0x0080;
constexpr int PCI_MSIX_FLAGS = 2;
// Masks every vector without changing the per-vector mask bits.
constexpr u16 PCI_MSIX_FLAGS_MASKALL = 0x4000;
constexpr u16 PCI_MSIX_FLAGS_ENABLE = 0x8000;
// Enhanced Allocation.
constexpr int PCI_EA_NUM_ENT = 2;
constexpr u8 PCI_EA_NUM_ENT_MASK = 0x3f;
constexpr int PCI_EA_FIRST_ENT = 4;
// Counts the dwords after the entry's first one, so the next entry is (ES + 1) * 4 bytes on: ES 3
// gives 16.
constexpr u32 PCI_EA_ES = 0x00000007;
constexpr u32 PCI_EA_BEI = 0x000000f0;
constexpr u32 PCI_EA_PP = 0x0000ff00;
constexpr u32 PCI_EA_SP = 0x00ff0000;
constexpr u32 PCI_EA_ENABLE = 0x80000000u;
constexpr u32 PCI_EA_IS_64 = 0x00000002;
// Removes the two flag bits of a base or maximum-offset dword. The low two bits of the offset
// count as ones, as it names the last byte.
constexpr u32 PCI_EA_FIELD_MASK = 0xfffffffcu;
constexpr u8 PCI_EA_BEI_BAR5 = 5;
constexpr u8 PCI_EA_BEI_ROM = 8;
constexpr u8 PCI_EA_P_MEM = 0x00;
constexpr u8 PCI_EA_P_MEM_PREFETCH = 0x01;
constexpr u8 PCI_EA_P_IO = 0x02;
constexpr u8 PCI_EA_P_VF_MEM_PREFETCH = 0x03;
constexpr u8 PCI_EA_P_VF_MEM = 0x04;
constexpr u8 PCI_EA_P_BRIDGE_IO = 0x07;
constexpr u8 PCI_EA_P_MEM_RESERVED = 0xfd;

// The PCI Express capability, by offset from its start.
constexpr int PCI_EXP_FLAGS = 0x02;
constexpr u16 PCI_EXP_FLAGS_VERS = 0x000f;
constexpr u16 PCI_EXP_FLAGS_TYPE = 0x00f0;
constexpr u16 PCI_EXP_FLAGS_SLOT = 0x0100;
constexpr int PCI_EXP_DEVCAP = 0x04;
constexpr u32 PCI_EXP_DEVCAP_PAYLOAD = 0x7;
constexpr u32 PCI_EXP_DEVCAP_EXT_TAG = 0x20;
constexpr u32 PCI_EXP_DEVCAP_L0S = 0x1c0;
constexpr u32 PCI_EXP_DEVCAP_L1 = 0xe00;
constexpr u32 PCI_EXP_DEVCAP_RBER = 0x8000;
constexpr u32 PCI_EXP_DEVCAP_FLR = 0x10000000;
constexpr int PCI_EXP_DEVCTL = 0x08;
constexpr u16 PCI_EXP_DEVCTL_RELAX_EN = 0x0010;
// Codes mean 128 << code bytes: 0x0040 >> 5 is 2, or 512 bytes. The read request field below uses
// the same scale.
constexpr u16 PCI_EXP_DEVCTL_PAYLOAD = 0x00e0;
constexpr u16 PCI_EXP_DEVCTL_EXT_TAG = 0x0100;
constexpr u16 PCI_EXP_DEVCTL_NOSNOOP_EN = 0x0800;
constexpr u16 PCI_EXP_DEVCTL_READRQ = 0x7000;
// One bit with two meanings: on a PCIe-to-PCI bridge it enables configuration retry, on an
// endpoint it starts a function-level reset.
constexpr u16 PCI_EXP_DEVCTL_BCR_FLR = 0x8000;
constexpr int PCI_EXP_DEVSTA = 0x0a;
constexpr u16 PCI_EXP_DEVSTA_TRPND = 0x0020;
constexpr int PCI_EXP_LNKCAP = 0x0c;
constexpr u32 PCI_EXP_LNKCAP_SLS = 0x0000000f;
constexpr u32 PCI_EXP_LNKCAP_SLS_2_5GB = 0x00000001;
constexpr u32 PCI_EXP_LNKCAP_MLW = 0x000003f0;
// Shifted right by 10, this matches the PCI_EXP_LNKCTL_ASPMC encoding: bit 0 for L0s, bit 1 for
// L1.
constexpr u32 PCI_EXP_LNKCAP_ASPMS = 0x00000c00;
constexpr u32 PCI_EXP_LNKCAP_L0SEL = 0x00007000;
constexpr u32 PCI_EXP_LNKCAP_L1EL = 0x00038000;
constexpr u32 PCI_EXP_LNKCAP_CLKPM = 0x00040000;
constexpr u32 PCI_EXP_LNKCAP_DLLLARC = 0x00100000;
constexpr u32 PCI_EXP_LNKCAP_LBNC = 0x00200000;
constexpr int PCI_EXP_LNKCTL = 0x10;
constexpr u16 PCI_EXP_LNKCTL_ASPMC = 0x0003;
constexpr u16 PCI_EXP_LNKCTL_ASPM_L0S = 0x0001;
constexpr u16 PCI_EXP_LNKCTL_ASPM_L1 = 0x0002;
constexpr u16 PCI_EXP_LNKCTL_RCB = 0x0008;
constexpr u16 PCI_EXP_LNKCTL_RL = 0x0020;
constexpr u16 PCI_EXP_LNKCTL_CCC = 0x0040;
constexpr u16 PCI_EXP_LNKCTL_CLKREQ_EN = 0x0100;
constexpr int PCI_EXP_LNKSTA = 0x12;
constexpr u16 PCI_EXP_LNKSTA_CLS = 0x000f;
constexpr u16 PCI_EXP_LNKSTA_NLW = 0x03f0;
constexpr u16 PCI_EXP_LNKSTA_LT = 0x0800;
constexpr u16 PCI_EXP_LNKSTA_SLC = 0x1000;
constexpr u16 PCI_EXP_LNKSTA_DLLLA = 0x2000;
constexpr u16 PCI_EXP_LNKSTA_LBMS = 0x4000;
constexpr int PCI_EXP_SLTCAP = 0x14;
constexpr u32 PCI_EXP_SLTCAP_HPC = 0x40;
constexpr int PCI_EXP_SLTCTL = 0x18;
constexpr int PCI_EXP_SLTSTA = 0x1a;
constexpr u16 PCI_EXP_SLTSTA_PDS = 0x0040;
constexpr int PCI_EXP_RTCTL = 0x1c;
// May be set only if PCI_EXP_RTCAP_CRSVIS is. A vendor ID read then returns 0x0001 while the
// device below is not ready.
constexpr u16 PCI_EXP_RTCTL_CRSSVE = 0x0010;
constexpr int PCI_EXP_RTCAP = 0x1e;
constexpr u16 PCI_EXP_RTCAP_CRSVIS = 0x0001;
constexpr int PCI_EXP_RTSTA = 0x20;
// Version 1 capabilities need not have the registers from here on, so check PCI_EXP_FLAGS_VERS
// first.
constexpr int PCI_EXP_DEVCAP2 = 0x24;
constexpr u32 PCI_EXP_DEVCAP2_ARI = 0x20;
constexpr u32 PCI_EXP_DEVCAP2_ATOMIC_ROUTE = 0x40;
constexpr u32 PCI_EXP_DEVCAP2_ATOMIC_COMP32 = 0x80;
constexpr u32 PCI_EXP_DEVCAP2_ATOMIC_COMP64 = 0x100;
constexpr u32 PCI_EXP_DEVCAP2_ATOMIC_COMP128 = 0x200;
constexpr u32 PCI_EXP_DEVCAP2_LTR = 0x800;
constexpr int PCI_EXP_DEVCTL2 = 0x28;
constexpr u16 PCI_EXP_DEVCTL2_ARI = 0x20;
constexpr u16 PCI_EXP_DEVCTL2_ATOMIC_REQ = 0x40;
constexpr u16 PCI_EXP_DEVCTL2_ATOMIC_EGRESS_BLOCK = 0x80;
constexpr u16 PCI_EXP_DEVCTL2_LTR_EN = 0x400;
constexpr int PCI_EXP_DEVSTA2 = 0x2a;
constexpr int PCI_EXP_LNKCAP2 = 0x2c;
constexpr int PCI_EXP_LNKCTL2 = 0x30;
constexpr u16 PCI_EXP_LNKCTL2_TLS = 0x000f;
constexpr u16 PCI_EXP_LNKCTL2_TLS_2_5GT = 0x0001;
constexpr int PCI_EXP_LNKSTA2 = 0x32;

// PCIe port types (bits 4..7 of the capabilities register).
constexpr int PCI_EXP_TYPE_ENDPOINT = 0x0;
constexpr int PCI_EXP_TYPE_LEG_END = 0x1;
constexpr int PCI_EXP_TYPE_ROOT_PORT = 0x4;
constexpr int PCI_EXP_TYPE_UPSTREAM = 0x5;
constexpr int PCI_EXP_TYPE_DOWNSTREAM = 0x6;
constexpr int PCI_EXP_TYPE_PCI_BRIDGE = 0x7;
constexpr int PCI_EXP_TYPE_PCIE_BRIDGE = 0x8;
constexpr int PCI_EXP_TYPE_RC_END = 0x9;
constexpr int PCI_EXP_TYPE_RC_EC = 0xa;

// Class codes (the upper 16 bits of the 24-bit class).
constexpr u32 PCI_CLASS_NOT_DEFINED = 0x0000;
constexpr u32 PCI_CLASS_SYSTEM_PIC = 0x0800;
constexpr u32 PCI_CLASS_STORAGE_IDE = 0x0101;
constexpr u32 PCI_CLASS_BRIDGE_HOST = 0x0600;
constexpr u32 PCI_CLASS_BRIDGE_PCI = 0x0604;
constexpr u32 PCI_CLASS_BRIDGE_CARDBUS = 0x0607;
constexpr u32 PCI_CLASS_BRIDGE_OTHER = 0x0680;
constexpr u32 PCI_CLASS_PROCESSOR_POWERPC = 0x0b20;

// Device and function numbers.
constexpr unsigned PCI_DEVFN(unsigned slot, unsigned func) { return ((slot & 0x1f) << 3) | (func & 0x07); }
// Undoes PCI_DEVFN: slot 3, function 1 packs to 0x19, and 0x19 >> 3 is 3 again. With ARI all eight
// bits are the function number and this split does not apply.
constexpr unsigned PCI_SLOT(unsigned devfn) { return (devfn >> 3) & 0x1f; }
constexpr unsigned PCI_FUNC(unsigned devfn) { return devfn & 0x07; }

// Power Management capability.
constexpr int PCI_PM_PMC = 2;
constexpr u16 PCI_PM_CAP_VER_MASK = 0x0007;
constexpr u16 PCI_PM_CAP_D1 = 0x0200;
constexpr u16 PCI_PM_CAP_D2 = 0x0400;
// After the shift, bits 0 to 4 stand for D0, D1, D2, D3hot and D3cold: 0xc800 gives 0x19, so PME
// from D0 and both D3 states.
constexpr u16 PCI_PM_CAP_PME_MASK = 0xf800;
constexpr int PCI_PM_CAP_PME_SHIFT = 11;
constexpr int PCI_PM_CTRL = 4;
constexpr u16 PCI_PM_CTRL_STATE_MASK = 0x0003;
// When clear, going from D3hot to D0 may reset the function, so its configuration has to be
// restored.
constexpr u16 PCI_PM_CTRL_NO_SOFT_RESET = 0x0008;
constexpr u16 PCI_PM_CTRL_PME_ENABLE = 0x0100;
// Cleared by writing 1, so a read-modify-write of the power state also clears a pending event
// unless this bit is masked out.
constexpr u16 PCI_PM_CTRL_PME_STATUS = 0x8000;
constexpr int PCI_PM_SIZEOF = 8;

// PCI Express Slot Control 2; Latency Tolerance Reporting.
constexpr int PCI_EXP_SLTCTL2 = 0x38;
constexpr int PCI_LTR_MAX_SNOOP_LAT = 0x4;

}  // namespace orvek
