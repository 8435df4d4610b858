// The "pci" boot option: a comma-separated list of sub-options that change
// enumeration, window sizing, realloc and PCIe settings. Its two text-valued
// sub-options point into the command line until memory can be allocated,
// when they become heap copies.
#include "pci.h"

#include <orvek/cmdline.h>
#include <orvek/export.h>
#include <orvek/init.h>
#include <orvek/kstrtox.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/string.h>

namespace orvek {

// Stays 1 unless the nodomains sub-option clears it through pci_no_domains.
int pci_domains_supported = 1;
bool pcie_ats_disabled;
bool pcie_ari_disabled;
const char* resource_alignment_param;
const char* disable_acs_redir_param;
arch_set_vga_state_t arch_set_vga_state;

namespace {

// Used when hpbussize asks for more than 0xff buses.
constexpr unsigned long DEFAULT_HOTPLUG_BUS_SIZE = 1;

void pci_realloc_get_opt(const char* str)
{
    // Both tests compare prefixes, so "offline" counts as off. A value that matches neither leaves
    // realloc_mode as it was.
    if (!strncmp(str, "off", 3))
        realloc_mode = 0;
    else if (!strncmp(str, "on", 2))
        realloc_mode = 2;
}

void pci_no_domains() { pci_domains_supported = 0; }

// Sub-options that take the whole piece (=) or compare a prefix of it.
bool is(const char* str, const char* word) { return !strcmp(str, word); }
bool starts(const char* str, const char* word) { return !strncmp(str, word, strlen(word)); }

void pci_setup_one(char* str)
{
    // The first match wins, so a longer word must come before its own prefix: "realloc=" is tested
    // ahead of "realloc", which would otherwise take "realloc=off" and turn reallocation on.
    if (is(str, "nomsi")) {
        // There is no MSI support to turn off.
    } else if (starts(str, "noats")) {
        pr_info("PCIe: ATS is disabled\n");
        pcie_ats_disabled = true;
    } else if (is(str, "noaer")) {
        pci_no_aer();
    } else if (is(str, "earlydump")) {
        pci_early_dump = true;
    } else if (starts(str, "realloc=")) {
        // The number added to str in each value branch is the length of the literal just matched,
        // here 8 for "realloc=". Change the two together.
        pci_realloc_get_opt(str + 8);
    } else if (starts(str, "realloc")) {
        pci_realloc_get_opt("on");
    } else if (is(str, "nodomains")) {
        pci_no_domains();
    } else if (starts(str, "noari")) {
        pcie_ari_disabled = true;
    } else if (starts(str, "cbiosize=")) {
        // memparse accepts size suffixes, so "cbiosize=4K" gives 4096.
        cardbus_io_size = static_cast<unsigned long>(memparse(str + 9, nullptr));
    } else if (starts(str, "cbmemsize=")) {
        cardbus_mem_size = static_cast<unsigned long>(memparse(str + 10, nullptr));
    } else if (starts(str, "resource_alignment=")) {
        resource_alignment_param = str + 19;
    } else if (starts(str, "ecrc=")) {
        // The ECRC policy is the firmware's here.
    } else if (starts(str, "hpiosize=")) {
        hotplug_io_size = resource_size_t(memparse(str + 9, nullptr));
    } else if (starts(str, "hpmmiosize=")) {
        hotplug_mem_size = resource_size_t(memparse(str + 11, nullptr));
    } else if (starts(str, "hpmmioprefsize=")) {
        hotplug_prefmem_size = resource_size_t(memparse(str + 15, nullptr));
    } else if (starts(str, "hpmemsize=")) {
        // Sets both windows, and later pieces override earlier ones: "hpmemsize=4M,hpmmiosize=2M"
        // ends with 2M for hotplug_mem_size and 4M for hotplug_prefmem_size.
        hotplug_mem_size = resource_size_t(memparse(str + 10, nullptr));
        hotplug_prefmem_size = hotplug_mem_size;
    } else if (starts(str, "hpbussize=")) {
        // Base 0 lets the prefix choose the radix, so "0x10" is 16. A value of 0x100 exceeds the
        // 8-bit bus number range and falls back to 1, while 0 is kept.
        hotplug_bus_reserve = simple_strtoul(str + 10, nullptr, 0);
        if (hotplug_bus_reserve > 0xff)
            hotplug_bus_reserve = DEFAULT_HOTPLUG_BUS_SIZE;
    } else if (starts(str, "pcie_bus_tune_off")) {
        mps_policy = PCIE_BUS_TUNE_OFF;
    } else if (starts(str, "pcie_bus_safe")) {
        mps_policy = PCIE_BUS_SAFE;
    } else if (starts(str, "pcie_bus_perf")) {
        mps_policy = PCIE_BUS_PERFORMANCE;
    } else if (starts(str, "pcie_bus_peer2peer")) {
        mps_policy = PCIE_BUS_PEER2PEER;
    } else if (starts(str, "pcie_scan_all")) {
        pci_add_flags(PCI_SCAN_ALL_PCIE_DEVS);
    } else if (starts(str, "disable_acs_redir=")) {
        disable_acs_redir_param = str + 18;
    } else {
        // An unknown piece is reported and dropped; pci_setup goes on with the next one.
        pr_err("PCI: Unknown option `%s'\n", str);
    }
}

// The text-valued settings outlive the command line as heap copies.
int pci_realloc_setup_params()
{
    resource_alignment_param = kstrdup(resource_alignment_param, GFP_KERNEL);
    disable_acs_redir_param = kstrdup(disable_acs_redir_param, GFP_KERNEL);
    return 0;
}
// Initcalls run after early parameters are parsed, so both pointers have their final values by the
// time they are copied.
pure_initcall(pci_realloc_setup_params);

}  // namespace

int pci_setup(char* str)
{
    // Splits the list in place by writing a terminator over each comma, so the buffer must be
    // writable and no value can contain a comma. For "noaer,,nodomains" the passes see "noaer", an
    // empty piece that is skipped, and "nodomains", after which k is null and the loop ends.
    while (str) {
        char* k = strchr(str, ',');
        if (k)
            *k++ = 0;
        if (*str) {
            // The architecture hook sees each piece first. A null or empty result means nothing is
            // left to handle here; otherwise the returned string is what pci_setup_one parses.
            char* piece = pcibios_setup(str);
            if (piece && *piece)
                pci_setup_one(piece);
        }
        str = k;
    }
    return 0;
}
early_param("pci", pci_setup);

bool pci_ats_disabled() { return pcie_ats_disabled; }

void pci_register_set_vga_state(arch_set_vga_state_t func) { arch_set_vga_state = func; }

EXPORT_SYMBOL_GPL(pci_ats_disabled);

}  // namespace orvek
