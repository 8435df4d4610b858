// The early USB handoff over a controller whose registers come from the
// input: byte 0 picks the interface (UHCI, OHCI, EHCI, xHCI), bytes 1-4 the
// vendor and device IDs (little-endian), the next 192 bytes are the
// function's device-specific configuration registers (0x40-0xff, plain
// read-write storage), and the rest is BAR 0's 8 KiB register image (for
// UHCI, its first 32 bytes are the I/O ports), the remainder zero. Writes
// land in the image, so a controller's firmware never changes a bit by
// itself and every wait runs to its bound. The device bus stops the target
// at any access outside the BAR or the ports; the handoff must end.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <orvek/host/pci_model.h>
#include <orvek/host/platform.h>
#include <orvek/pci.h>

#include "fuzz_boot.h"
#include "fuzz_support.h"

namespace orvek {
namespace {

constexpr u32 BAR_SIZE = 8192;
constexpr unsigned CFG_BYTES = 0x100 - 0x40;
constexpr u32 classes[] = {0x0c030000, 0x0c031000, 0x0c032000, 0x0c033000};

struct fuzz_input {
    const u8* data;
    size_t size;
};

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
resource io = {0x1000, 0xffff, "fuzz io", IORESOURCE_IO, 0, nullptr, nullptr, nullptr};

// The register image in bus byte order (little-endian registers), as the
// board's accessors see it through the device bus.
std::vector<u8> image;
unsigned long port_base;

u32 bar_read(void*, u32 offset, unsigned size)
{
    if (offset + size > BAR_SIZE)
        std::abort();
    u32 v = 0;
    for (unsigned i = 0; i < size; i++)
        v = v << 8 | image[offset + i];
    return v;
}

void bar_write(void*, u32 offset, unsigned size, u32 v)
{
    if (offset + size > BAR_SIZE)
        std::abort();
    for (unsigned i = 0; i < size; i++)
        image[offset + size - 1 - i] = u8(v >> (8 * i));
}

const host_mmio_ops bar_ops = {bar_read, bar_write};

bool port_read(unsigned long port, u8* val)
{
    if (port < port_base || port >= port_base + 32)
        std::abort();
    *val = image[port - port_base];
    return true;
}

bool port_write(unsigned long port, u8 val)
{
    if (port < port_base || port >= port_base + 32)
        std::abort();
    image[port - port_base] = val;
    return true;
}

const host_port_ops port_ops = {port_read, port_write};

void run(void* arg)
{
    auto* in = static_cast<fuzz_input*>(arg);
    // The handoff's waits sleep: the board's tick wakes them.
    unsigned iface = in->data[0] & 3;
    u16 vendor = u16(in->data[1] | in->data[2] << 8);
    u16 device = u16(in->data[3] | in->data[4] << 8);
    const u8* cfg = in->data + 5;
    size_t cfg_len = std::min<size_t>(in->size - 5, CFG_BYTES);
    image.assign(cfg + cfg_len, cfg + cfg_len + std::min<size_t>(in->size - 5 - cfg_len, BAR_SIZE));
    image.resize(BAR_SIZE, 0);

    auto seg = std::make_unique<host_pci_segment>();
    *seg = {};
    auto f = std::make_unique<host_pci_function>();
    f->secondary = nullptr;
    host_pci_function_init(f.get(), vendor, device, classes[iface], 0);
    if (iface == 0)
        host_pci_set_bar(f.get(), 4, 32, HOST_PCI_BAR_IO);
    else
        host_pci_set_bar(f.get(), 0, BAR_SIZE, 0);
    std::memcpy(f->cfg + 0x40, cfg, cfg_len);
    std::memset(f->wmask + 0x40, 0xff, CFG_BYTES);
    seg->fn[0x10] = f.get();

    ctx_t c;
    c.root = seg.get();
    LIST_HEAD(windows);
    busn.parent = busn.sibling = busn.child = nullptr;
    mem.parent = mem.sibling = mem.child = nullptr;
    io.parent = io.sibling = io.child = nullptr;
    pci_add_resource(&windows, &busn);
    pci_add_resource(&windows, &mem);
    pci_add_resource(&windows, &io);
    pci_bus* root = pci_create_root_bus(nullptr, 0, &ops, &c, &windows);
    if (!root)
        std::abort();
    pci_scan_child_bus(root);
    pci_assign_unassigned_root_bus_resources(root);
    // IDs that read as no function (0, all ones) leave nothing to hand off.
    pci_dev* d = pci_get_slot(root, 0x10);
    phys_addr_t bar = 0;
    const host_port_ops* saved_ports = host_port_space;
    if (!d) {
    } else if (iface == 0) {
        port_base = static_cast<unsigned long>(pci_resource_start(d, 4));
        host_port_space = &port_ops;
    } else if (d->resource[0].parent) {
        bar = phys_addr_t(pci_resource_start(d, 0));
        if (host_mmio_register(bar, BAR_SIZE, &bar_ops, nullptr))
            std::abort();
    }
    pci_dev_put(d);

    // The final pass runs the handoff.
    pci_bus_add_devices(root);

    if (bar)
        host_mmio_unregister(bar);
    host_port_space = saved_ports;
    pci_host_bridge* bridge = to_pci_host_bridge(root->bridge);
    pci_stop_root_bus(root);
    pci_remove_root_bus(root);
    pci_free_host_bridge(bridge);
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
    if (size < 5)
        return -1;
    std::vector<uint8_t> copy(data, data + size);
    orvek::fuzz_input in{copy.data(), copy.size()};
    fuzz::run_in_kernel(orvek::run, &in);
    return 0;
}
