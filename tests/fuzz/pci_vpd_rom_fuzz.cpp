// A function's VPD EEPROM and expansion ROM from the input: a 16-bit
// little-endian EEPROM length (cut to 32 KiB), that many EEPROM bytes, and
// the ROM window's bytes (64 KiB, the rest erased). The VPD length walk and
// a read of the whole data run through the capability, the identifier and
// keyword searches and the checksum run over that copy and over the raw
// EEPROM bytes in a buffer of exactly their size, and the ROM is mapped and
// walked: every ROM read must fall inside the window (the device bus stops
// at any access outside its model), a mapped ROM's length must lie inside
// the window, and the decoder must be off again after unmapping. The model
// completes every VPD access at once and no tick runs, so a wait for the
// completion flag that sleeps (an access the model took for another
// command) stops the target.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <orvek/err.h>
#include <orvek/host/pci_model.h>
#include <orvek/host/platform.h>
#include <orvek/pci.h>
#include <orvek/slab.h>

#include "fuzz_boot.h"

namespace orvek {
namespace {

constexpr u32 ROM_WINDOW = 64 * 1024;
constexpr unsigned VPD_SPACE = 32768;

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

// The ROM's bytes in memory order, as the board's accessors expect them.
std::vector<u8> rom_bytes;

u32 rom_read(void*, u32 offset, unsigned size)
{
    u32 v = 0;
    for (unsigned i = 0; i < size; i++)
        v = v << 8 | rom_bytes[offset + i];
    return v;
}
void rom_write(void*, u32, unsigned, u32) { std::abort(); }
const host_mmio_ops rom_ops = {rom_read, rom_write};

const char* const keywords[] = {"PN", "SN", "EC", "MN", "RV", "V0", "YA"};

// The searches on a buffer of exactly len bytes; what they return must lie
// inside it.
void search(const u8* data, unsigned len)
{
    std::unique_ptr<u8[]> buf(new u8[len ? len : 1]);
    std::memcpy(buf.get(), data, len);
    unsigned size = 0;
    int at = pci_vpd_find_id_string(buf.get(), len, &size);
    if (at >= 0 && (unsigned(at) > len || size > len - unsigned(at)))
        std::abort();
    for (const char* kw : keywords) {
        at = pci_vpd_find_ro_info_keyword(buf.get(), len, kw, &size);
        if (at >= 0 && (unsigned(at) > len || size > len - unsigned(at)))
            std::abort();
    }
    pci_vpd_check_csum(buf.get(), len);
}

void run(void* arg)
{
    auto* input = static_cast<fuzz_input*>(arg);
    unsigned vpd_len = unsigned(input->data[0]) | unsigned(input->data[1]) << 8;
    if (vpd_len > VPD_SPACE)
        vpd_len = VPD_SPACE;
    if (vpd_len > input->size - 2)
        vpd_len = unsigned(input->size - 2);
    const u8* vpd = input->data + 2;
    std::vector<u8> eeprom(vpd, vpd + vpd_len);
    eeprom.resize(VPD_SPACE, 0xff);
    size_t rom_len = input->size - 2 - vpd_len;
    if (rom_len > ROM_WINDOW)
        rom_len = ROM_WINDOW;
    rom_bytes.assign(vpd + vpd_len, vpd + vpd_len + rom_len);
    rom_bytes.resize(ROM_WINDOW, 0xff);

    search(vpd, vpd_len);

    auto seg = std::make_unique<host_pci_segment>();
    *seg = {};
    auto f = std::make_unique<host_pci_function>();
    f->secondary = nullptr;
    host_pci_function_init(f.get(), 0x1af4, 0x1000, 0x02000001, 0);
    host_pci_set_bar(f.get(), 0, 4096, 0);
    host_pci_set_rom(f.get(), ROM_WINDOW);
    host_pci_add_vpd_cap(f.get(), eeprom.data(), VPD_SPACE);
    seg->fn[0x10] = f.get();

    ctx_t c;
    c.root = seg.get();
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
    pci_dev* d = pci_get_slot(root, 0x10);
    if (!d)
        std::abort();

    unsigned size = 0;
    void* copy = pci_vpd_alloc(d, &size);
    if (!IS_ERR(copy)) {
        if (size > VPD_SPACE)
            std::abort();
        search(static_cast<const u8*>(copy), size);
        kfree(copy);
    }

    resource* rom = &d->resource[PCI_ROM_RESOURCE];
    if (!rom->parent)
        pci_assign_resource(d, PCI_ROM_RESOURCE);
    if (rom->parent && host_mmio_register(phys_addr_t(rom->start), ROM_WINDOW, &rom_ops, nullptr) == 0) {
        size_t len = 0;
        void __iomem* p = pci_map_rom(d, &len);
        if (p) {
            if (!len || len > ROM_WINDOW)
                std::abort();
            pci_unmap_rom(d, p);
        }
        if (host_pci_get(f.get(), 0x30, 4) & 1)
            std::abort();  // the decoder was left on
        host_mmio_unregister(phys_addr_t(rom->start));
    }

    pci_dev_put(d);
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
    if (size < 2)
        return -1;
    std::vector<uint8_t> copy(data, data + size);
    orvek::fuzz_input in{copy.data(), copy.size()};
    fuzz::run_in_kernel(orvek::run, &in);
    return 0;
}
