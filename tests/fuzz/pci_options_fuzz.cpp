// The "pci=" boot option and the device-list entries of its text-valued
// sub-options, on the input's text: the option is parsed (its settings put
// back afterwards), and the same text is read as a list of entries matched
// against each function of a small fixed hierarchy (two bridges deep), the
// way the ACS-redirection and alignment lists are walked. The settings must
// stay in their ranges, a stored sub-option must point into the text, every
// entry's end must lie inside the text, and each step of the walk must
// move on.
#include <cstdlib>
#include <cstring>
#include <vector>

#include <orvek/errno.h>
#include <orvek/host/pci_model.h>
#include <orvek/pci.h>

#include "drivers/pci/pci.h"
#include "fuzz_boot.h"

namespace orvek {
namespace {

constexpr size_t MAX_TEXT = 4096;

struct fuzz_input {
    const char* text;
    size_t size;
};

// The hierarchy: 00:01.0 a bridge to bus 1, 01:00.0 a bridge to bus 2,
// 02:03.0 and 02:03.1 a multi-function device below both; 00:02.0 an
// endpoint on the root bus.
host_pci_segment seg0, seg1, seg2;
host_pci_function bridge0, bridge1, deep0, deep, flat;
pci_bus* root;

int cfg_read(pci_bus* bus, unsigned devfn, int where, int size, u32* val)
{
    return host_pci_cfg_read(&seg0, 0, bus->number, u8(devfn), unsigned(where), unsigned(size), val)
               ? 0
               : PCIBIOS_DEVICE_NOT_FOUND;
}

int cfg_write(pci_bus* bus, unsigned devfn, int where, int size, u32 val)
{
    return host_pci_cfg_write(&seg0, 0, bus->number, u8(devfn), unsigned(where), unsigned(size), val)
               ? 0
               : PCIBIOS_DEVICE_NOT_FOUND;
}

pci_config_ops ops = {nullptr, nullptr, nullptr, cfg_read, cfg_write};
resource busn = {0, 0xff, "fuzz busn", IORESOURCE_BUS, 0, nullptr, nullptr, nullptr};

void function(host_pci_function* f, u16 vendor, u16 device, u32 class_rev, u8 hdr)
{
    std::memset(f, 0, sizeof *f);
    std::memcpy(&f->cfg[0], &vendor, 2);
    std::memcpy(&f->cfg[2], &device, 2);
    std::memcpy(&f->cfg[8], &class_rev, 4);
    f->cfg[0x0e] = hdr;
    f->wmask[0x04] = 0x47;
    f->wmask[0x05] = 0x05;
    if (hdr == 1) {
        f->wmask[0x18] = f->wmask[0x19] = f->wmask[0x1a] = 0xff;
        f->cfg[0x0a] = 0x04;
        f->cfg[0x0b] = 0x06;
    }
}

void build(void*)
{
    function(&bridge0, 0x1b36, 0x0001, 0x06040000, 1);
    bridge0.secondary = &seg1;
    function(&bridge1, 0x1b36, 0x0001, 0x06040000, 1);
    bridge1.secondary = &seg2;
    function(&deep0, 0x8086, 0x100e, 0x02000000, 0x80);
    function(&deep, 0x8086, 0x100e, 0x02000000, 0x80);
    std::memcpy(&deep.cfg[0x2c], "\xf4\x1a\x00\x11", 4);
    function(&flat, 0x10ec, 0x8139, 0x02000000, 0);
    seg0.fn[PCI_DEVFN(1, 0)] = &bridge0;
    seg0.fn[PCI_DEVFN(2, 0)] = &flat;
    seg1.fn[PCI_DEVFN(0, 0)] = &bridge1;
    seg2.fn[PCI_DEVFN(3, 0)] = &deep0;
    seg2.fn[PCI_DEVFN(3, 1)] = &deep;
    LIST_HEAD(windows);
    pci_add_resource(&windows, &busn);
    root = pci_create_root_bus(nullptr, 0, &ops, nullptr, &windows);
    if (!root)
        std::abort();
    pci_scan_child_bus(root);
    pci_bus_add_devices(root);
    // The walk below needs every function of the hierarchy, numbered.
    unsigned found = 0;
    for (pci_dev* dev = nullptr; (dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev));)
        found++;
    pci_dev* d = pci_get_domain_bus_and_slot(0, 2, PCI_DEVFN(3, 1));
    if (found != 5 || !d)
        std::abort();
    pci_dev_put(d);
}

// The settings "pci=" changes, saved and put back around each input.
struct settings {
    int realloc_enable, bus_config, flags, domains;
    resource_size_t io, mmio, mmio_pref;
    unsigned long bus_size, cb_io, cb_mem;
    bool ats, ari, early_dump;
    const char *alignment, *acs;

    void save()
    {
        realloc_enable = realloc_mode;
        bus_config = mps_policy;
        flags = pci_flags;
        domains = pci_domains_supported;
        io = hotplug_io_size;
        mmio = hotplug_mem_size;
        mmio_pref = hotplug_prefmem_size;
        bus_size = hotplug_bus_reserve;
        cb_io = cardbus_io_size;
        cb_mem = cardbus_mem_size;
        ats = pcie_ats_disabled;
        ari = pcie_ari_disabled;
        early_dump = pci_early_dump;
        alignment = resource_alignment_param;
        acs = disable_acs_redir_param;
    }
    void restore() const
    {
        realloc_mode = realloc_enable;
        mps_policy = bus_config;
        pci_flags = flags;
        pci_domains_supported = domains;
        hotplug_io_size = io;
        hotplug_mem_size = mmio;
        hotplug_prefmem_size = mmio_pref;
        hotplug_bus_reserve = bus_size;
        cardbus_io_size = cb_io;
        cardbus_mem_size = cb_mem;
        pcie_ats_disabled = ats;
        pcie_ari_disabled = ari;
        pci_early_dump = early_dump;
        resource_alignment_param = alignment;
        disable_acs_redir_param = acs;
    }
};

bool inside(const char* p, const char* start, size_t size) { return p >= start && p <= start + size; }

void run(void* arg)
{
    auto* input = static_cast<fuzz_input*>(arg);

    // The option, split in place at its commas.
    std::vector<char> option(input->text, input->text + input->size);
    option.push_back(0);
    settings saved;
    saved.save();
    pci_setup(option.data());
    int rm = realloc_mode;
    if (rm != saved.realloc_enable && rm != 0 && rm != 2)
        std::abort();
    if (mps_policy < PCIE_BUS_TUNE_OFF || mps_policy > PCIE_BUS_PEER2PEER)
        std::abort();
    if (hotplug_bus_reserve > 0xff)
        std::abort();
    if ((pci_flags & ~PCI_SCAN_ALL_PCIE_DEVS) != (saved.flags & ~PCI_SCAN_ALL_PCIE_DEVS))
        std::abort();
    for (const char* p : {resource_alignment_param, disable_acs_redir_param}) {
        if (p != saved.alignment && p != saved.acs && !inside(p, option.data(), input->size))
            std::abort();  // a stored sub-option outside the text
    }
    saved.restore();

    // The text as a device list, against every function.
    std::vector<char> list(input->text, input->text + input->size);
    list.push_back(0);
    const char* text = list.data();
    for (pci_dev* dev = nullptr; (dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev));) {
        const char* p = text;
        while (*p) {
            const char* end = p;
            int ret = pci_dev_str_match(dev, p, &end);
            if (ret != 0 && ret != 1 && ret != -EINVAL && ret != -ENOMEM)
                std::abort();
            if (ret < 0)
                break;
            if (!inside(end, text, input->size) || end < p)
                std::abort();  // an entry ending outside the text
            if (ret == 1)
                break;
            if (*end != ';' && *end != ',')
                break;
            p = end + 1;
        }
    }
    fuzz::settle();
}

}  // namespace
}  // namespace orvek

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet_log();
    orvek::host_boot(ORVEK_HOST_DTB, orvek::BOOT_STAGE_INITCALLS);
    fuzz::run_in_kernel(orvek::build, nullptr);
    return 0;
}

int fuzz::test_one_input(const uint8_t* data, size_t size)
{
    if (size > orvek::MAX_TEXT)
        return -1;
    // The text ends at its first NUL, as a command line does.
    const char* text = reinterpret_cast<const char*>(data);
    size_t len = strnlen(text, size);
    orvek::fuzz_input in{text, len};
    fuzz::run_in_kernel(orvek::run, &in);
    return 0;
}
