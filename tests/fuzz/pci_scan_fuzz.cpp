// The PCI bus scan over functions whose configuration answers are the
// input: each record places one function (its bus, devfn, the first 256
// bytes of its space and which of their bits are writable), so headers, BAR
// read-backs, bus numbers and capability lists are the input's; bridges
// route to the buses behind them by the numbers the scan programs. The scan
// must end, every bus range must nest inside its parent's without
// overlapping its siblings', and removing the root bus must give everything
// back.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <orvek/arch/time.h>
#include <orvek/host/pci_model.h>
#include <orvek/jiffies.h>
#include <orvek/timer.h>
#include <orvek/pci.h>

#include "fuzz_boot.h"

namespace orvek {
namespace {

// Record layout: segment index, devfn, then 256 bytes of space and 256
// bytes of write mask (shorter tails are zero).
constexpr size_t RECORD = 2 + 256 + 256;
constexpr unsigned MAX_FUNCTIONS = 32;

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

void check_nesting(pci_bus* b)
{
    std::vector<const pci_bus*> kids;
    for (pci_bus& c : list_entries<&pci_bus::node>(&b->children)) {
        // A range left outside the tree (a conflict) is reported, not used.
        if (c.busn_res.parent) {
            if (c.busn_res.start < b->busn_res.start || c.busn_res.end > b->busn_res.end)
                std::abort();  // a child range outside its parent's
            for (const pci_bus* o : kids) {
                if (o->busn_res.parent && !(c.busn_res.start > o->busn_res.end || c.busn_res.end < o->busn_res.start))
                    std::abort();  // overlapping siblings
            }
            kids.push_back(&c);
        }
        check_nesting(&c);
    }
}

void run(void* arg)
{
    auto* input = static_cast<fuzz_input*>(arg);
    std::vector<std::unique_ptr<host_pci_segment>> segs;
    std::vector<std::unique_ptr<host_pci_function>> fns;
    segs.push_back(std::make_unique<host_pci_segment>());
    *segs.back() = {};
    for (size_t off = 0; off + 3 <= input->size && fns.size() < MAX_FUNCTIONS; off += RECORD) {
        const u8* r = input->data + off;
        size_t len = input->size - off < RECORD ? input->size - off : RECORD;
        host_pci_segment* seg = segs[r[0] % segs.size()].get();
        auto f = std::make_unique<host_pci_function>();
        std::memset(f.get(), 0, sizeof *f);
        size_t body = len - 2;
        std::memcpy(f->cfg, r + 2, body < 256 ? body : 256);
        if (body > 256)
            std::memcpy(f->wmask, r + 2 + 256, body - 256);
        u8 type = f->cfg[0x0e] & 0x7f;
        if (type == 1 || type == 2) {
            segs.push_back(std::make_unique<host_pci_segment>());
            *segs.back() = {};
            f->secondary = segs.back().get();
        }
        seg->fn[r[1]] = f.get();
        fns.push_back(std::move(f));
    }

    ctx_t c;
    c.root = segs[0].get();
    LIST_HEAD(windows);
    busn.parent = busn.sibling = busn.child = nullptr;
    mem.parent = mem.sibling = mem.child = nullptr;
    pci_add_resource(&windows, &busn);
    pci_add_resource(&windows, &mem);
    pci_bus* root = pci_create_root_bus(nullptr, 0, &ops, &c, &windows);
    if (!root)
        std::abort();
    pci_scan_child_bus(root);
    pci_bus_add_devices(root);
    check_nesting(root);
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
    if (size < 3)
        return -1;
    std::vector<uint8_t> copy(data, data + size);
    orvek::fuzz_input in{copy.data(), copy.size()};
    fuzz::run_in_kernel(orvek::run, &in);
    return 0;
}
