// PCI models of the simulated board: configuration spaces of functions and
// bridges built from tables, the hierarchy they form, and the Freescale
// PCI/PCIe host controller in front of it.
//
// A function's space is its register bytes with, per bit, whether software
// may write it (`wmask`) and whether a one written clears it (`w1c`):
// read-only IDs, BARs that keep only the bits above their size, status bits
// cleared by writing ones. A bridge routes a type-1 cycle to the bus behind
// it when the bus number lies in [secondary, subordinate] as programmed in
// its bus registers, so a hierarchy answers only as it is numbered. A
// function may answer its vendor ID with retry status (0x0001) until a
// virtual time.
#pragma once

#include <orvek/host/platform.h>
#include <orvek/types.h>

namespace orvek {

constexpr unsigned HOST_PCI_CFG_SIZE = 4096;

struct host_pci_segment;

struct host_pci_function {
    u8 cfg[HOST_PCI_CFG_SIZE];
    u8 wmask[HOST_PCI_CFG_SIZE];
    u8 w1c[HOST_PCI_CFG_SIZE];
    bool ext_cfg;                // answers beyond the first 256 bytes
    u64 crs_until;               // timebase before which offset 0 reads 0xffff0001
    u64 absent_until;            // timebase before which nothing answers
    u8 pm_cap;                   // the PM capability, 0: none
    u8 pcie_cap;                 // the PCI Express capability, 0: none
    bool has_reset_cfg;          // reset_cfg holds a snapshot
    u32 reset_cfg[64];           // the header as it reads after an internal reset
    u64 reset_ready_ticks;       // how long nothing answers after a reset
    unsigned resets;             // resets it went through
    u8 link_trains_to;           // a downstream port's link: the fastest speed code it
                                 // trains at when retrained, 0: Link Status as set
    unsigned retrains;           // Retrain Link writes
    host_pci_segment* secondary;  // the bus behind a bridge
    u8 next_cap;                 // where the next standard capability goes
    u16 next_ext_cap;            // where the next extended capability goes, 0: none yet
    unsigned reads, writes;      // configuration accesses made to it
    u16 write_trace[64];         // offsets of the first writes while tracing
    unsigned traced;             // writes recorded in write_trace
    bool tracing;
    // A VPD capability's EEPROM: a write of the address register starts a
    // read of the word there (flag clear) into the data register or a write
    // of the data register to it (flag set), done at once unless vpd_stuck;
    // bytes past vpd_size read 0xff. vpd_trace records each access's
    // address word.
    u8 vpd_cap;
    u8* vpd_rom;
    unsigned vpd_size;
    bool vpd_stuck;
    u16 vpd_trace[16];
    unsigned vpd_accesses;
    // A Resizable BAR capability: writing an entry's size code resizes the
    // BAR it names (its address bits below the new size read 0).
    u16 rebar_cap;
    // A device model behind the registers: called before each read (to
    // bring the bytes up to date, e.g. firmware that lets go of a semaphore
    // after a time) and after each write, with the access's offset and size.
    void (*cfg_hook)(host_pci_function* f, unsigned where, unsigned size, bool write);
    void* hook_ctx;
};

// One bus: its functions by devfn (null: nothing answers).
struct host_pci_segment {
    host_pci_function* fn[256];
};

// BAR kinds of host_pci_set_bar.
constexpr u32 HOST_PCI_BAR_IO = 0x1;
constexpr u32 HOST_PCI_BAR_MEM64 = 0x4;
constexpr u32 HOST_PCI_BAR_PREFETCH = 0x8;

// A header of type hdr_type (bit 7: multi-function) with the IDs, class and
// revision (class_rev: class << 8 | revision) and the writable registers of
// that header type; everything else reads 0.
void host_pci_function_init(host_pci_function* f, u16 vendor, u16 device, u32 class_rev, u8 hdr_type);
// BAR `bar` of `size` bytes (a power of two; 0: unimplemented) of the kind
// given by the flags; a 64-bit BAR uses bar + 1 too.
void host_pci_set_bar(host_pci_function* f, int bar, u64 size, u32 flags);
// The expansion ROM BAR (at 0x30, or 0x38 of a bridge) of `size` bytes.
void host_pci_set_rom(host_pci_function* f, u32 size);
// Appends a standard capability with `len` bytes of body after its two
// header bytes; the offset it was placed at.
u8 host_pci_add_cap(host_pci_function* f, u8 id, const u8* body, unsigned len);
// Appends an extended capability (version `ver`); its offset.
u16 host_pci_add_ext_cap(host_pci_function* f, u16 id, u8 ver, const u8* body, unsigned len);
// A PCI Express capability of the port type, version 2, with the device
// capabilities (MPSS in bits 0..2) and, for downstream ports, a slot.
// A VPD capability over the EEPROM of `size` bytes at rom (kept by the
// caller).
u8 host_pci_add_vpd_cap(host_pci_function* f, u8* rom, unsigned size);
// A Resizable BAR capability of n entries, each a capability word (sizes
// in bits 4..23) and a control word (BAR index, size code; the entry count
// is filled in); the BARs take the sizes the codes give.
u16 host_pci_add_rebar_cap(host_pci_function* f, const u32* entries, unsigned n);
u8 host_pci_add_pcie_cap(host_pci_function* f, int type, u32 devcap, bool slot, u32 sltcap);

// A Power Management capability with the capabilities word `pmc` (D1, D2
// and PME support bits) and No_Soft_Reset as given. The state field takes
// only the states pmc offers; leaving D3hot for D0 without No_Soft_Reset
// resets the function: its header (BARs, Command, Interrupt Line, bridge
// registers) reads as when the model was built.
u8 host_pci_add_pm_cap(host_pci_function* f, u16 pmc, bool no_soft_reset);
// Records the header as it is now as the one an internal reset restores.
void host_pci_snapshot_reset_state(host_pci_function* f);
// Resets: a Function Level Reset (Initiate FLR written to Device Control),
// and a bridge's Secondary Bus Reset, which resets every function below it.
// A reset function reads its header as snapshot (when one was taken) and
// answers nothing for reset_ready_ticks.
void host_pci_reset_function(host_pci_function* f);

// The windows a bridge implements: I/O none, 16- or 32-bit; prefetchable
// none, 32- or 64-bit (the memory window always exists). Windows start
// disabled (base above limit), as firmware leaves an unused bridge.
constexpr int HOST_PCI_WIN_NONE = 0;
constexpr int HOST_PCI_WIN_16 = 16;
constexpr int HOST_PCI_WIN_32 = 32;
constexpr int HOST_PCI_WIN_64 = 64;
void host_pci_set_bridge_windows(host_pci_function* f, int io, int pref);
// An ARI capability naming the next function; an ACS capability with the
// capability bits given (control writable where the capability offers it);
// an Enhanced Allocation capability of the given dwords (entries with their
// headers; num_entries in the capability's count field).
u16 host_pci_add_ari_cap(host_pci_function* f, u8 next_fn);
u16 host_pci_add_acs_cap(host_pci_function* f, u16 cap_bits);
u8 host_pci_add_ea_cap(host_pci_function* f, unsigned num_entries, const u32* dwords, unsigned ndwords);

// Where a memory or I/O cycle at a bus address goes, from the root segment:
// through each bridge whose window holds it (a subtractive-decode bridge
// takes what nothing else on its bus decodes) to the BAR (0..5, 6 the ROM)
// that decodes it, as if decoding were on everywhere. `hits` counts the
// BARs and windows on the last bus reached that claimed it: 1 in a sound
// layout, more when two decode the same address.
struct host_pci_decode {
    host_pci_function* fn;  // null: nothing decodes it
    int bar;
    unsigned hits;
};
host_pci_decode host_pci_decode_cycle(host_pci_segment* root, u64 addr, bool io);

// Raw register access (no masks), for tests that set up state.
u32 host_pci_get(const host_pci_function* f, unsigned where, unsigned size);
void host_pci_put(host_pci_function* f, unsigned where, unsigned size, u32 val);

// One configuration cycle from the root segment, whose bus number is
// root_bus: false when nothing answers (a master abort).
bool host_pci_cfg_read(host_pci_segment* root, u8 root_bus, u8 bus, u8 devfn, unsigned where, unsigned size,
                       u32* val);
bool host_pci_cfg_write(host_pci_segment* root, u8 root_bus, u8 bus, u8 devfn, unsigned where, unsigned size,
                        u32 val);

// ---- The Freescale host controller -----------------------------------------
//
// The register block at `base` ("fsl,mpc8540-pci" or "fsl,mpc8548-pcie"):
// the configuration address (0x000, big-endian) and data (0x004, the
// configuration bytes little-endian) pair, the block revision (0xbf8), the
// PCIe link state (0xf14, L0 when `link_up`), outbound windows 0-4 at 0xc00
// and inbound windows 0-3 at 0xd80. The root function (the controller's own
// header) is devfn 0 of bus 0; a PCI controller's devices sit beside it on
// bus 0, a PCIe controller's behind it (its header is a bridge's). While a
// PCIe link is down only the root function answers.
constexpr u32 HOST_FSL_PCI_SIZE = 0x1000;

struct host_fsl_pci {
    phys_addr_t base;
    bool pcie;
    bool link_up;
    u32 block_rev;
    u32 cfg_addr;           // the address register
    unsigned addr_writes;   // address words written
    u32 pow[5][5];          // per outbound window: translation, extended, base, -, attributes
    u32 piw[4][5];          // per inbound window: translation, -, base, extended base, attributes
    host_pci_function root;
    host_pci_segment bus0;
    host_pci_segment below;  // a PCIe root complex's secondary bus
};

// Resets the model (root function included) and puts it on the bus at base.
int host_fsl_pci_init(host_fsl_pci* m, phys_addr_t base, bool pcie);
void host_fsl_pci_remove(host_fsl_pci* m);
// The segment devices are attached to: bus 0 (PCI) or the root's secondary.
host_pci_segment* host_fsl_pci_devices(host_fsl_pci* m);

}  // namespace orvek
