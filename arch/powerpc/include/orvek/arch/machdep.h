// Board records: the running machine record `ppc_md` and one `machine_desc`
// per board, matched against the device tree's root at start-up.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct pci_bus;
struct pci_dev;
struct pci_host_bridge;
struct pci_controller;
struct seq_file;
struct rtc_time;
struct device;

struct machine_desc {
    const char* name;                          // 0
    const char* compatible;                    // 1
    void (*dma_set_mask)(device* dev, u64 dma_mask);  // 2
    int (*probe)();                            // 3
    void (*setup_arch)();                      // 4
    void (*show_cpuinfo)(seq_file* m);         // 5
    unsigned long (*cpu_clock_hz)(unsigned int cpu);  // 6
    void (*init_IRQ)();                        // 7
    unsigned int (*get_irq)();                 // 8
    void (*pci_fixup_after_scan)();            // 9
    void (*pci_device_irq_fixup)(pci_dev* dev);  // 10
    int (*root_bridge_prepare)(pci_host_bridge* bridge);  // 11
    void (*discover_phbs)();                   // 12
    void* unused13;                            // 13
    void (*restart)(char* cmd);                // 14
    void (*halt)();                            // 15
    void (*panic_notify)(char* str);           // 16
    long (*time_init)();                       // 17: the timezone offset in seconds
    int (*set_rtc_time)(rtc_time* tm);         // 18
    void (*get_rtc_time)(rtc_time* tm);        // 19
    s64 (*get_boot_time)();                    // 20: seconds since 1970
    void (*calibrate_decrementer)();           // 21
    void (*progress)(const char* s, unsigned short hex);  // 22
    void* unused23_29[7];                      // 23-29
    void* system_reset;                        // 30
    void* machine_check;                       // 31
    void* unused32_38[7];                      // 32-38
    void* phys_mem_access_prot;                // 39
    void (*power_save)();                      // 40
    void (*enable_pmcs)();                     // 41
    void* unused42_43[2];                      // 42-43
    void (*platform_init)();                   // 44
    void (*pci_after_init)();                  // 45
    int (*pci_config_exclude)(pci_controller* hose, unsigned char bus, unsigned char devfn);  // 46: non-zero hides it
    void (*pcibios_fixup_resources)(pci_dev* dev);  // 47
    void (*pcibios_fixup_bus)(pci_bus* bus);   // 48
    void (*pcibios_fixup_phb)(pci_controller* hose);  // 49
    void (*pcibios_bus_add_device)(pci_dev* dev);  // 50
    resource_size_t (*default_alignment)();    // 51
    void (*machine_shutdown)();                // 52
    bool (*get_random_seed)(unsigned long* v); // 53
};
static_assert(sizeof(machine_desc) == 54 * 4, "a board record is 54 words");

ORVEK_C_BEGIN
extern machine_desc ppc_md;
extern const machine_desc mach_br200_wp, mach_wsap3715i, mach_firebox_t10, mach_red_15w_rev1,
    mach_tl_wdr4900_v1;
// Chooses the first record of [first, last) whose compatible string the
// tree's root matches and whose probe, if any, accepts the board, and copies
// it into ppc_md; nullptr when none does.
const machine_desc* probe_machine_in(const machine_desc* first, const machine_desc* last);
extern const machine_desc* machine_id;
ORVEK_C_END

ORVEK_C_BEGIN
extern const machine_desc __start_orvek_machine_desc[], __stop_orvek_machine_desc[];
ORVEK_C_END

}  // namespace orvek

// Defines a board record in the section of board records, at its place in
// the probe order (the linker sorts the records by it).
#define define_machine(sym, order) \
    [[gnu::used, gnu::section("orvek_machine_desc." #order)]] extern const ::orvek::machine_desc sym
