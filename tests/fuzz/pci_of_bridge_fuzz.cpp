// Host-bridge nodes whose "ranges", "dma-ranges", "bus-range" and
// "interrupt-map" are the input's: the bridge's windows and DMA ranges set
// up from the node as a controller driver does (and released again), and
// the INTx of each function of a fixed hierarchy (one on the root bus, one
// behind a bridge, one behind two, no bridge with a node) routed through
// the map and the swizzle, and unmapped. The board boots with the PCI
// device-tree tests' tree; the fuzzed values stand in for the nodes' own
// for one input each.
//
// Input: four values, each a byte giving its length in 32-bit cells (up
// to 63) followed by those cells; a short input leaves the rest empty.
#include <cstdlib>
#include <cstring>

#include <orvek/device.h>
#include <orvek/host/pci_model.h>
#include <orvek/host/platform.h>
#include <orvek/irqdomain.h>
#include <orvek/of.h>
#include <orvek/of_fdt.h>
#include <orvek/of_pci.h>
#include <orvek/pci.h>
#include <orvek/start.h>

#include "fuzz_boot.h"

namespace orvek {
namespace {

struct fuzz_input {
    const u8* data;
    size_t size;
};

// The hierarchy below /pci-map: 00:02.0 an endpoint, 00:01.0 a bridge to
// bus 1 with 01:03.0 an endpoint and 01:00.0 a bridge to bus 2 with 02:05.0.
host_pci_segment seg0, seg1, seg2;
host_pci_function bridge0, bridge1, ep0, ep1, ep2;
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

void function(host_pci_function* f, u32 class_rev, u8 hdr, u8 pin)
{
    std::memset(f, 0, sizeof *f);
    const u16 vendor = 0x1b36, device = 0x0001;
    std::memcpy(&f->cfg[0], &vendor, 2);
    std::memcpy(&f->cfg[2], &device, 2);
    std::memcpy(&f->cfg[8], &class_rev, 4);
    f->cfg[0x0e] = hdr;
    f->cfg[0x3d] = pin;
    f->wmask[0x04] = 0x47;
    f->wmask[0x05] = 0x05;
    if (hdr == 1)
        f->wmask[0x18] = f->wmask[0x19] = f->wmask[0x1a] = 0xff;
}

device_node* host_np;  // /pci-host
device_node* map_np;   // /pci-map

void build(void*)
{
    // The simulated board's start-up leaves the live tree out.
    if (!early_init_dt_verify(const_cast<void*>(host_dtb()), 0))
        std::abort();
    unflatten_device_tree();
    host_np = of_find_node_by_path("/pci-host");
    map_np = of_find_node_by_path("/pci-map");
    if (!host_np || !map_np || !of_find_property(map_np, "interrupt-map", nullptr))
        std::abort();
    function(&bridge0, 0x06040000, 1, 0);
    bridge0.secondary = &seg1;
    function(&bridge1, 0x06040000, 1, 0);
    bridge1.secondary = &seg2;
    function(&ep0, 0x02000000, 0, 1);
    function(&ep1, 0x02000000, 0, 2);
    function(&ep2, 0x02000000, 0, 4);
    seg0.fn[PCI_DEVFN(1, 0)] = &bridge0;
    seg0.fn[PCI_DEVFN(2, 0)] = &ep0;
    seg1.fn[PCI_DEVFN(0, 0)] = &bridge1;
    seg1.fn[PCI_DEVFN(3, 0)] = &ep1;
    seg2.fn[PCI_DEVFN(5, 0)] = &ep2;
    LIST_HEAD(windows);
    pci_add_resource(&windows, &busn);
    root = pci_create_root_bus(nullptr, 0, &ops, nullptr, &windows);
    if (!root)
        std::abort();
    device_set_node(&root->dev, of_fwnode_handle(map_np));
    pci_scan_child_bus(root);
    pci_bus_add_devices(root);
    // The map's interrupt controller, and every function routed through
    // the node's own map.
    device_node* intc = of_find_node_by_path("/test-intc");
    if (!intc || !irq_domain_add_linear(intc, 64, &irq_domain_simple_ops, nullptr))
        std::abort();
    unsigned routed = 0;
    for (pci_dev* dev = nullptr; (dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev));) {
        int virq = dev->pin ? of_irq_parse_and_map_pci(dev, 0, 0) : 0;
        if (virq > 0) {
            routed++;
            irq_dispose_mapping(unsigned(virq));
        }
    }
    if (routed != 3)
        std::abort();
}

// A property whose value is the input's for one run, then its own again.
struct swapped {
    property* prop = nullptr;
    const void* value = nullptr;
    int length = 0;
    property added = {};

    void set(device_node* np, const char* name, const u8* v, int len)
    {
        prop = of_find_property(np, name, nullptr);
        if (!prop) {
            // Absent from the node: a stand-in joins it for the run.
            added.name = name;
            added.value = v;
            added.length = len;
            if (of_add_property(np, &added))
                std::abort();
            return;
        }
        value = prop->value;
        length = prop->length;
        prop->value = v;
        prop->length = len;
    }
    void put_back(device_node* np)
    {
        if (prop) {
            prop->value = value;
            prop->length = length;
        } else if (added.name) {
            of_remove_property(np, &added);
        }
    }
};

struct host_device {
    device dev = {};
    static void release(device*) {}
    explicit host_device(device_node* np)
    {
        device_initialize(&dev);
        dev.release = release;
        dev_set_name(&dev, "fuzz-pci-host");
        dev.of_node = np;
    }
    ~host_device()
    {
        devres_release_all(&dev);
        put_device(&dev);
    }
};

void run(void* arg)
{
    auto* input = static_cast<fuzz_input*>(arg);
    // The four values, each in a buffer of its own (exact size, so that a
    // read past its end is caught).
    u8* values[4] = {};
    int lengths[4] = {};
    size_t off = 0;
    for (int i = 0; i < 4; i++) {
        size_t cells = off < input->size ? input->data[off++] & 0x3f : 0;
        size_t len = cells * 4;
        if (len > input->size - off)
            len = (input->size - off) & ~size_t(3);
        values[i] = static_cast<u8*>(std::malloc(len ? len : 1));
        std::memcpy(values[i], input->data + off, len);
        lengths[i] = int(len);
        off += len;
    }

    swapped ranges, dma_ranges, bus_range, imap;
    ranges.set(host_np, "ranges", values[0], lengths[0]);
    dma_ranges.set(host_np, "dma-ranges", values[1], lengths[1]);
    bus_range.set(host_np, "bus-range", values[2], lengths[2]);
    {
        host_device host(host_np);
        pci_host_bridge* bridge = pci_alloc_host_bridge(0);
        if (!bridge)
            std::abort();
        devm_of_pci_bridge_init(&host.dev, bridge);
        // The bus range is the node's as given; an address window is
        // never one that ends before it starts.
        for (resource_entry& win : list_entries<&resource_entry::node>(&bridge->windows)) {
            if (resource_type(win.res) != IORESOURCE_BUS && win.res->end < win.res->start)
                std::abort();
        }
        pci_free_host_bridge(bridge);
    }
    bus_range.put_back(host_np);
    dma_ranges.put_back(host_np);
    ranges.put_back(host_np);

    imap.set(map_np, "interrupt-map", values[3], lengths[3]);
    for (pci_dev* dev = nullptr; (dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev));) {
        if (!dev->pin)
            continue;
        int virq = of_irq_parse_and_map_pci(dev, 0, 0);
        if (virq > 0)
            irq_dispose_mapping(unsigned(virq));
    }
    imap.put_back(map_np);
    for (u8* v : values)
        std::free(v);
    fuzz::settle();
}

}  // namespace
}  // namespace orvek

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet_log();
    orvek::host_boot(ORVEK_FUZZ_PCI_OF_DTB, orvek::BOOT_STAGE_INITCALLS);
    fuzz::run_in_kernel(orvek::build, nullptr);
    return 0;
}

int fuzz::test_one_input(const uint8_t* data, size_t size)
{
    orvek::fuzz_input in{data, size};
    fuzz::run_in_kernel(orvek::run, &in);
    return 0;
}
