// A root port and the endpoint behind it whose PM, PCI Express and L1 PM
// Substates capability values are the input's, through enumeration (link
// records, common clock, L1.2 timing, latency checks) and then a sequence
// of driver calls, policy writes, attribute stores, power changes and
// resets the rest of the input chooses. After enumeration and after every
// step the link must keep the ASPM model's rules (drivers/pci/aspm_model.h
// of the host tests): enabled is the policy's within capable minus
// disabled, and both Link Control registers hold exactly that. Removing the
// root bus must give everything back.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <orvek/arch/time.h>
#include <orvek/host/pci_model.h>
#include <orvek/jiffies.h>
#include <orvek/pci.h>
#include <orvek/timer.h>

#include "drivers/pci/aspm_model.h"
#include "fuzz_boot.h"

namespace orvek {
namespace {

// Per function, little-endian: PMC (2), flags (1: bit 0 a PM capability,
// bit 1 No_Soft_Reset, bit 2 an L1 PM Substates capability), Device
// Capabilities (4), Link Capabilities (4), Link Control (2), Link Status
// (2), L1SS Capabilities (4), L1SS Control 1 (4); the port's values first.
// The bytes after both drive the steps.
constexpr size_t FUNCTION_VALUES = 23;
constexpr size_t HEADER = 2 * FUNCTION_VALUES;
constexpr size_t MAX_STEPS = 64;

struct fuzz_input {
    const u8* data;
    size_t size;
};

struct values {
    u16 pmc;
    u8 flags;
    u32 devcap, lnkcap;
    u16 lnkctl, lnksta;
    u32 l1ss_cap, l1ss_ctl1;
};

u32 le(const u8* p, unsigned n)
{
    u32 v = 0;
    for (unsigned i = 0; i < n; i++)
        v |= u32(p[i]) << (8 * i);
    return v;
}

values read_values(const u8* p)
{
    values v;
    v.pmc = u16(le(p, 2));
    v.flags = p[2];
    v.devcap = le(p + 3, 4);
    v.lnkcap = le(p + 7, 4);
    v.lnkctl = u16(le(p + 11, 2));
    v.lnksta = u16(le(p + 13, 2));
    v.l1ss_cap = le(p + 15, 4);
    v.l1ss_ctl1 = le(p + 19, 4);
    return v;
}

// The host bridge's record as the host platform reads it: the domain first.
struct ctx_t {
    int domain = 0;
    host_pci_segment* root = nullptr;
};

int cfg_read(pci_bus* bus, unsigned devfn, int where, int size, u32* val)
{
    auto* c = static_cast<ctx_t*>(bus->sysdata);
    return host_pci_cfg_read(c->root, 0, bus->number, u8(devfn), unsigned(where), unsigned(size), val)
               ? 0
               : PCIBIOS_DEVICE_NOT_FOUND;
}

int cfg_write(pci_bus* bus, unsigned devfn, int where, int size, u32 val)
{
    auto* c = static_cast<ctx_t*>(bus->sysdata);
    return host_pci_cfg_write(c->root, 0, bus->number, u8(devfn), unsigned(where), unsigned(size), val)
               ? 0
               : PCIBIOS_DEVICE_NOT_FOUND;
}

pci_config_ops ops = {nullptr, nullptr, nullptr, cfg_read, cfg_write};
resource busn = {0, 0xff, "fuzz busn", IORESOURCE_BUS, 0, nullptr, nullptr, nullptr};
resource mem = {0x80000000, 0x8fffffff, "fuzz mem", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};

host_pci_segment seg0, seg1;
host_pci_function port, endpoint;

// The input's capability values on a function whose header is built.
void apply(host_pci_function* f, int type, const values& v)
{
    f->ext_cfg = true;
    if (v.flags & 1)
        host_pci_add_pm_cap(f, v.pmc, v.flags & 2);
    host_pci_add_pcie_cap(f, type, v.devcap, false, 0);
    host_pci_put(f, f->pcie_cap + PCI_EXP_LNKCAP, 4, v.lnkcap);
    host_pci_put(f, f->pcie_cap + PCI_EXP_LNKCTL, 2, v.lnkctl & 0x0fff);
    host_pci_put(f, f->pcie_cap + PCI_EXP_LNKSTA, 2, v.lnksta);
    // Enable Clock PM is hard-wired to 0 without Clock PM.
    if (!(v.lnkcap & PCI_EXP_LNKCAP_CLKPM)) {
        f->cfg[f->pcie_cap + PCI_EXP_LNKCTL + 1] &= u8(~0x01);
        f->wmask[f->pcie_cap + PCI_EXP_LNKCTL + 1] &= u8(~0x01);
    }
    if (v.flags & 4) {
        u8 body[12] = {u8(v.l1ss_cap), u8(v.l1ss_cap >> 8), u8(v.l1ss_cap >> 16), u8(v.l1ss_cap >> 24),
                       u8(v.l1ss_ctl1), u8(v.l1ss_ctl1 >> 8), u8(v.l1ss_ctl1 >> 16), u8(v.l1ss_ctl1 >> 24)};
        u16 off = host_pci_add_ext_cap(f, PCI_EXT_CAP_ID_L1SS, 1, body, sizeof body);
        std::memset(&f->wmask[off + 8], 0xff, 8);
    }
    if (f->pm_cap)
        host_pci_snapshot_reset_state(f);
}

// Whether the PCI-PM substates may still be those of a time an end was out
// of D0: until a policy write, driver call, attribute store or return to D0
// configures the link with both ends in D0 (a reset, or a write of the
// policy in force, configures nothing).
bool kept_pcipm;

void check(const aspm_link* link, const char* when, size_t step)
{
    if (const char* broken = pci_test::aspm_model_violation(link, &port, &endpoint, kept_pcipm)) {
        std::fprintf(stderr, "%s %zu: %s (policy %d; support %#x enabled %#x capable %#x default %#x disable %#x)\n",
                     when, step, broken, aspm_policy, unsigned(link->aspm_support), unsigned(link->aspm_enabled),
                     unsigned(link->aspm_capable), unsigned(link->aspm_default), unsigned(link->aspm_disable));
        std::abort();
    }
}

const char* const policies[] = {"default", "performance", "powersave", "powersupersave", "sleepy"};
const int states[] = {PCI_D1, PCI_D2, PCI_D3hot, PCI_D3cold};

void step(pci_dev* epd, u8 op, u8 arg)
{
    switch (op % 6) {
    case 0: {
        // Writing the policy in force configures nothing.
        int before = aspm_policy;
        pcie_aspm_set_policy(policies[arg % 5], nullptr);
        if (aspm_policy == before)
            return;
        break;
    }
    case 1:
        pci_disable_link_state(epd, arg & 0x7f);
        break;
    case 2:
        pci_enable_link_state(epd, arg & 0x7f);
        break;
    case 3: {
        // The "link" group's attributes: clkpm, l0s_aspm, l1_aspm and the
        // four substates.
        auto* a = container_of(aspm_ctrl_attr_group.attrs[arg % 7], device_attribute, attr);
        const char* v = (arg & 0x80) ? "1" : "n";
        a->store(&epd->dev, a, v, 1);
        if (arg % 7 == 0)
            return;  // Clock PM alone: the ASPM states are not configured
        break;
    }
    case 4:
        // A function that stays in D0 (no usable PM capability) is not
        // brought back, and nothing is configured.
        pci_set_power_state(epd, states[arg % 4]);
        if (epd->current_state == PCI_D0)
            return;
        pci_set_power_state(epd, PCI_D0);
        break;
    default:
        pci_reset_function(epd);
        return;
    }
    if (epd->current_state == PCI_D0 && epd->bus->self->current_state == PCI_D0)
        kept_pcipm = false;
}

void run(void* arg)
{
    auto* input = static_cast<fuzz_input*>(arg);
    seg0 = {};
    seg1 = {};
    host_pci_function_init(&port, 0x1b36, 0x000c, 0x06040000, 1);
    port.secondary = &seg1;
    host_pci_set_bridge_windows(&port, HOST_PCI_WIN_32, HOST_PCI_WIN_NONE);
    values up = read_values(input->data), down = read_values(input->data + FUNCTION_VALUES);
    // Whatever the firmware left on: L0s per direction and L1 on both ends
    // or on none, where both ends support them (a link both ends cannot
    // use is not one the firmware configures).
    u32 common = up.lnkcap & down.lnkcap;
    u16 l1 = (common & 0x800) ? u16(up.lnkctl & down.lnkctl & PCI_EXP_LNKCTL_ASPM_L1) : 0;
    u16 l0s = (common & 0x400) ? PCI_EXP_LNKCTL_ASPM_L0S : 0;
    up.lnkctl = u16((up.lnkctl & ~PCI_EXP_LNKCTL_ASPMC) | (up.lnkctl & l0s) | l1);
    down.lnkctl = u16((down.lnkctl & ~PCI_EXP_LNKCTL_ASPMC) | (down.lnkctl & l0s) | l1);
    apply(&port, PCI_EXP_TYPE_ROOT_PORT, up);
    host_pci_function_init(&endpoint, 0x1af4, 0x1050, 0x02000000, 0);
    endpoint.secondary = nullptr;
    apply(&endpoint, PCI_EXP_TYPE_ENDPOINT, down);
    seg0.fn[PCI_DEVFN(1, 0)] = &port;
    seg1.fn[PCI_DEVFN(0, 0)] = &endpoint;

    ctx_t c;
    c.root = &seg0;
    LIST_HEAD(windows);
    busn.parent = busn.sibling = busn.child = nullptr;
    mem.parent = mem.sibling = mem.child = nullptr;
    pci_add_resource(&windows, &busn);
    pci_add_resource(&windows, &mem);
    pci_bus* root = pci_create_root_bus(nullptr, 0, &ops, &c, &windows);
    if (!root)
        std::abort();
    pci_scan_child_bus(root);
    pci_assign_unassigned_root_bus_resources(root);
    pci_bus_add_devices(root);
    pci_dev* rpd = pci_get_slot(root, PCI_DEVFN(1, 0));
    pci_dev* epd = pci_get_domain_bus_and_slot(0, 1, 0);
    if (!rpd || !epd)
        std::abort();  // both functions answer and are found
    kept_pcipm = true;
    if (aspm_link* link = rpd->link_state) {
        check(link, "after enumeration", 0);
        size_t n = 0;
        for (size_t off = HEADER; off + 2 <= input->size && n < MAX_STEPS; off += 2, n++) {
            step(epd, input->data[off], input->data[off + 1]);
            check(link, "after step", n);
        }
    }
    pcie_aspm_set_policy("default", nullptr);
    pci_dev_put(rpd);
    pci_dev_put(epd);
    pci_host_bridge* bridge = to_pci_host_bridge(root->bridge);
    pci_stop_root_bus(root);
    pci_remove_root_bus(root);
    pci_free_host_bridge(bridge);
    if (!no_pci_devices())
        std::abort();  // a device outlived its bus
    fuzz::settle();
}

}  // namespace
}  // namespace orvek

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet_log();
    orvek::host_boot(ORVEK_HOST_DTB, orvek::BOOT_STAGE_INITCALLS);
    return 0;
}

int fuzz::test_one_input(const uint8_t* data, size_t size)
{
    if (size < orvek::HEADER)
        return -1;
    std::vector<uint8_t> copy(data, data + size);
    orvek::fuzz_input in{copy.data(), copy.size()};
    fuzz::run_in_kernel(orvek::run, &in);
    return 0;
}
