// Device-tree MDIO bus registration from a fuzzed flattened tree: the tree
// is unflattened as a detached tree and its "mdio" child (or the root) is
// registered as the node of a bus with gigabit PHY models at addresses 1 and
// 5, so that children by address, by identifier, by Clause-45 probe, in
// packages and without addresses (the scan) are all reached. Whatever the
// tree holds, registration returns an error or a bus that unregisters
// cleanly, and nothing leaks.
//
// Input: a flattened device tree blob; its extent is what its header says.
#include <cstring>
#include <vector>

#include <orvek/errno.h>
#include <orvek/host/phy_model.h>
#include <orvek/libfdt.h>
#include <orvek/mdio.h>
#include <orvek/of.h>
#include <orvek/of_fdt.h>
#include <orvek/of_mdio.h>
#include <orvek/phy.h>
#include <orvek/slab.h>
#include <orvek/string.h>

#include "fuzz_boot.h"

namespace orvek {
namespace {

struct fuzz_input {
    const u8* data;
    size_t size;
};

host_phy models[2];
host_mdio_bus hb;

void run(void* arg)
{
    auto* in = static_cast<fuzz_input*>(arg);
    device_node* root = nullptr;
    void* mem = of_fdt_unflatten_tree(reinterpret_cast<const unsigned long*>(in->data), nullptr, &root);
    if (!mem || !root) {
        kfree(mem);
        return;
    }
    device_node* np = of_get_child_by_name(root, "mdio");
    if (!np)
        np = of_node_get(root);

    hb = {};
    host_phy_init(&models[0], 0x01410cc2);
    host_phy_init(&models[1], 0x004dd072);
    models[1].c45 = true;
    hb.c45 = true;
    hb.phy[1] = &models[0];
    hb.phy[5] = &models[1];
    mii_bus* bus = mdiobus_alloc();
    if (bus) {
        bus->name = "fuzz";
        strscpy(bus->id, "fuzzofmdio", sizeof bus->id);
        host_mdio_bus_setup(bus, &hb);
        if (of_mdiobus_register(bus, np) == 0) {
            for (int a = 0; a < PHY_MAX_ADDR; a++) {
                phy_device* phy = mdiobus_get_phy(bus, a);
                if (phy && phy->mdio.addr != a)
                    __builtin_trap();
            }
            mdiobus_unregister(bus);
        }
        mdiobus_free(bus);
    }
    host_phy_stop(&models[0]);
    host_phy_stop(&models[1]);
    of_node_put(np);
    fuzz::settle();
    kfree(mem);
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
    if (size < sizeof(fdt_header) || size > 65536)
        return -1;
    if (fdt_check_header(data) != 0 || fdt_totalsize(data) > size)
        return -1;
    // An aligned copy of exactly the blob's extent.
    std::vector<unsigned long> copy((fdt_totalsize(data) + sizeof(unsigned long) - 1) / sizeof(unsigned long));
    std::memcpy(copy.data(), data, fdt_totalsize(data));
    orvek::fuzz_input in{reinterpret_cast<const uint8_t*>(copy.data()), fdt_totalsize(data)};
    fuzz::run_in_kernel(orvek::run, &in);
    return 0;
}
