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
constexpr u16 PCI_COMMAND_PARITY = 0x40;
constexpr u16 PCI_COMMAND_SERR = 0x100;
constexpr u16 PCI_COMMAND_INTX_DISABLE = 0x400;
constexpr int PCI_STATUS = 0x06;
constexpr u16 PCI_STATUS_CAP_LIST = 0x10;
constexpr int PCI_CLASS_REVISION = 0x08;
constexpr int PCI_CLASS_PROG = 0x09;
constexpr int PCI_CLASS_DEVICE = 0x0a;
constexpr int PCI_CACHE_LINE_SIZE = 0x0c;
constexpr int PCI_LATENCY_TIMER = 0x0d;
constexpr int PCI_HEADER_TYPE = 0x0e;
constexpr u8 PCI_HEADER_TYPE_MASK = 0x7f;
constexpr u8 PCI_HEADER_TYPE_MFD = 0x80;
constexpr u8 PCI_HEADER_TYPE_NORMAL = 0;
constexpr u8 PCI_HEADER_TYPE_BRIDGE = 1;
constexpr u8 PCI_HEADER_TYPE_CARDBUS = 2;
constexpr int PCI_BASE_ADDRESS_0 = 0x10;
constexpr int PCI_BASE_ADDRESS_1 = 0x14;
constexpr u32 PCI_BASE_ADDRESS_SPACE_IO = 0x01;
constexpr u32 PCI_BASE_ADDRESS_MEM_TYPE_MASK = 0x06;
constexpr u32 PCI_BASE_ADDRESS_MEM_TYPE_64 = 0x04;
constexpr u32 PCI_BASE_ADDRESS_MEM_PREFETCH = 0x08;
constexpr u32 PCI_BASE_ADDRESS_MEM_MASK = 0xfffffff0u;
constexpr u32 PCI_BASE_ADDRESS_IO_MASK = 0xfffffffcu;
constexpr int PCI_SUBSYSTEM_VENDOR_ID = 0x2c;
constexpr int PCI_SUBSYSTEM_ID = 0x2e;
constexpr int PCI_ROM_ADDRESS = 0x30;
constexpr u32 PCI_ROM_ADDRESS_ENABLE = 0x01;
constexpr u32 PCI_ROM_ADDRESS_MASK = 0xfffff800u;
constexpr int PCI_CAPABILITY_LIST = 0x34;
constexpr int PCI_INTERRUPT_LINE = 0x3c;
constexpr int PCI_INTERRUPT_PIN = 0x3d;

// PCI-to-PCI bridge header.
constexpr int PCI_PRIMARY_BUS = 0x18;
constexpr int PCI_SECONDARY_BUS = 0x19;
constexpr int PCI_SUBORDINATE_BUS = 0x1a;
constexpr int PCI_IO_BASE = 0x1c;
constexpr int PCI_IO_LIMIT = 0x1d;
constexpr u8 PCI_IO_RANGE_TYPE_MASK = 0x0f;
constexpr u8 PCI_IO_RANGE_TYPE_32 = 0x01;
constexpr int PCI_MEMORY_BASE = 0x20;
constexpr int PCI_MEMORY_LIMIT = 0x22;
constexpr int PCI_PREF_MEMORY_BASE = 0x24;
constexpr int PCI_PREF_MEMORY_LIMIT = 0x26;
constexpr u16 PCI_PREF_RANGE_TYPE_MASK = 0x0f;
constexpr u16 PCI_PREF_RANGE_TYPE_64 = 0x01;
constexpr int PCI_PREF_BASE_UPPER32 = 0x28;
constexpr int PCI_PREF_LIMIT_UPPER32 = 0x2c;
constexpr int PCI_IO_BASE_UPPER16 = 0x30;
constexpr int PCI_IO_LIMIT_UPPER16 = 0x32;
constexpr int PCI_ROM_ADDRESS1 = 0x38;
constexpr int PCI_BRIDGE_CONTROL = 0x3e;
constexpr u16 PCI_BRIDGE_CTL_SERR = 0x02;
constexpr u16 PCI_BRIDGE_CTL_ISA = 0x04;
constexpr u16 PCI_BRIDGE_CTL_MASTER_ABORT = 0x20;

// CardBus bridge header.
constexpr int PCI_CB_CAPABILITY_LIST = 0x14;
constexpr int PCI_CB_SUBSYSTEM_VENDOR_ID = 0x40;
constexpr int PCI_CB_SUBSYSTEM_ID = 0x42;
constexpr u8 CARDBUS_LATENCY_TIMER = 176;
constexpr unsigned CARDBUS_RESERVE_BUSNR = 3;

// Capability IDs.
constexpr int PCI_CAP_ID_PM = 0x01;
constexpr int PCI_CAP_ID_AGP = 0x02;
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
constexpr int PCI_X_STATUS = 4;
constexpr u32 PCI_X_STATUS_266MHZ = 0x40000000;
constexpr u32 PCI_X_STATUS_533MHZ = 0x80000000u;
constexpr int PCI_X_SSTATUS = 4;
constexpr int PCI_AGP_STATUS = 4;
constexpr int PCI_AGP_COMMAND = 8;

// Extended capabilities.
constexpr int PCI_CFG_SPACE_SIZE = 256;
constexpr int PCI_CFG_SPACE_EXP_SIZE = 4096;
constexpr int PCI_EXT_CAP_ID_VNDR = 0x0b;
constexpr int PCI_EXT_CAP_ID_ARI = 0x0e;
constexpr int PCI_EXT_CAP_ID_L1SS = 0x1e;
constexpr int PCI_EXT_CAP_ID_DVSEC = 0x23;
constexpr int PCI_ARI_CAP = 4;

// The PCI Express capability, by offset from its start.
constexpr int PCI_EXP_FLAGS = 0x02;
constexpr u16 PCI_EXP_FLAGS_VERS = 0x000f;
constexpr u16 PCI_EXP_FLAGS_TYPE = 0x00f0;
constexpr u16 PCI_EXP_FLAGS_SLOT = 0x0100;
constexpr int PCI_EXP_DEVCAP = 0x04;
constexpr u32 PCI_EXP_DEVCAP_PAYLOAD = 0x7;
constexpr u32 PCI_EXP_DEVCAP_EXT_TAG = 0x20;
constexpr int PCI_EXP_DEVCTL = 0x08;
constexpr u16 PCI_EXP_DEVCTL_RELAX_EN = 0x0010;
constexpr u16 PCI_EXP_DEVCTL_PAYLOAD = 0x00e0;
constexpr u16 PCI_EXP_DEVCTL_EXT_TAG = 0x0100;
constexpr u16 PCI_EXP_DEVCTL_READRQ = 0x7000;
constexpr int PCI_EXP_DEVSTA = 0x0a;
constexpr int PCI_EXP_LNKCAP = 0x0c;
constexpr u32 PCI_EXP_LNKCAP_SLS = 0x0000000f;
constexpr u32 PCI_EXP_LNKCAP_DLLLARC = 0x00100000;
constexpr int PCI_EXP_LNKCTL = 0x10;
constexpr u16 PCI_EXP_LNKCTL_RCB = 0x0008;
constexpr int PCI_EXP_LNKSTA = 0x12;
constexpr u16 PCI_EXP_LNKSTA_CLS = 0x000f;
constexpr int PCI_EXP_SLTCAP = 0x14;
constexpr u32 PCI_EXP_SLTCAP_HPC = 0x40;
constexpr int PCI_EXP_SLTCTL = 0x18;
constexpr int PCI_EXP_SLTSTA = 0x1a;
constexpr u16 PCI_EXP_SLTSTA_PDS = 0x0040;
constexpr int PCI_EXP_RTCTL = 0x1c;
constexpr u16 PCI_EXP_RTCTL_CRSSVE = 0x0010;
constexpr int PCI_EXP_RTCAP = 0x1e;
constexpr u16 PCI_EXP_RTCAP_CRSVIS = 0x0001;
constexpr int PCI_EXP_RTSTA = 0x20;
constexpr int PCI_EXP_DEVCAP2 = 0x24;
constexpr u32 PCI_EXP_DEVCAP2_ARI = 0x20;
constexpr u32 PCI_EXP_DEVCAP2_LTR = 0x800;
constexpr int PCI_EXP_DEVCTL2 = 0x28;
constexpr u16 PCI_EXP_DEVCTL2_ARI = 0x20;
constexpr u16 PCI_EXP_DEVCTL2_LTR_EN = 0x400;
constexpr int PCI_EXP_DEVSTA2 = 0x2a;
constexpr int PCI_EXP_LNKCAP2 = 0x2c;
constexpr int PCI_EXP_LNKCTL2 = 0x30;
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
constexpr u32 PCI_CLASS_STORAGE_IDE = 0x0101;
constexpr u32 PCI_CLASS_BRIDGE_HOST = 0x0600;
constexpr u32 PCI_CLASS_BRIDGE_PCI = 0x0604;
constexpr u32 PCI_CLASS_BRIDGE_CARDBUS = 0x0607;
constexpr u32 PCI_CLASS_BRIDGE_OTHER = 0x0680;
constexpr u32 PCI_CLASS_PROCESSOR_POWERPC = 0x0b20;

// Device and function numbers.
constexpr unsigned PCI_DEVFN(unsigned slot, unsigned func) { return ((slot & 0x1f) << 3) | (func & 0x07); }
constexpr unsigned PCI_SLOT(unsigned devfn) { return (devfn >> 3) & 0x1f; }
constexpr unsigned PCI_FUNC(unsigned devfn) { return devfn & 0x07; }

}  // namespace orvek
