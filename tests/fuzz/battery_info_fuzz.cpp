// Battery information from fuzzed battery nodes: the tree is unflattened
// and stands in for the live tree while the input runs; a battery supply is
// registered on every node with "monitored-battery" (through its own node,
// and once more through its parent's firmware node), the record it gets is
// run through the curve helpers at a few points, and everything is
// unregistered. Whatever the tree holds, each registration fails cleanly or
// succeeds, everything is given back, and nothing leaks.
//
// Input: a flattened device tree blob; its extent is what its header says.
#include <cstring>
#include <vector>

#include <orvek/device.h>
#include <orvek/err.h>
#include <orvek/libfdt.h>
#include <orvek/of.h>
#include <orvek/of_fdt.h>
#include <orvek/power_supply.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>

#include "../../drivers/of/of_private.h"
#include "fuzz_boot.h"

namespace orvek {
namespace {

struct fuzz_input {
    const u8* data;
    size_t size;
};

constexpr size_t MAX_NODES = 64;
constexpr size_t MAX_SUPPLIES = 8;

constexpr power_supply_property props[] = {POWER_SUPPLY_PROP_STATUS, POWER_SUPPLY_PROP_TEMP};

int get_property(power_supply*, power_supply_property psp, power_supply_propval* val)
{
    val->intval = psp == POWER_SUPPLY_PROP_TEMP ? 250 : POWER_SUPPLY_STATUS_CHARGING;
    return 0;
}

// Every helper over what the record holds, at points in and around it.
void exercise(const power_supply_battery_info* info)
{
    if (!info)
        return;
    for (size_t i = 0; i < power_supply_battery_info_properties_size; i++) {
        power_supply_propval v{};
        power_supply_battery_info_get_prop(info, power_supply_battery_info_properties[i], &v);
    }
    for (int temp : {-40, 0, 25, 60, 2147483647}) {
        int len = 0;
        power_supply_battery_ocv_table* table = power_supply_find_ocv2cap_table(info, temp, &len);
        if (table)
            for (int ocv : {0, 3700000, 4200000, table[0].ocv, table[len - 1].ocv, -2147483647 - 1})
                power_supply_ocv2cap_simple(table, len, ocv);
        power_supply_batinfo_ocv2cap(info, 3700000, temp);
        if (info->resist_table)
            power_supply_temp2resist_simple(info->resist_table, info->resist_table_size, temp);
    }
    power_supply_vbat2ri(info, 3700000, false);
    power_supply_vbat2ri(info, 3700000, true);
    power_supply_battery_bti_in_range(info, 10000);
}

struct fuzz_supply {
    device* parent = nullptr;
    power_supply* psy = nullptr;
    char name[24];
};

void run(void* arg)
{
    auto* in = static_cast<fuzz_input*>(arg);
    device_node* root = nullptr;
    void* mem = of_fdt_unflatten_tree(reinterpret_cast<const unsigned long*>(in->data), nullptr, &root);
    if (!mem || !root) {
        kfree(mem);
        return;
    }
    device_node* live = of_root;
    of_root = root;
    memset(of_phandle_cache, 0, sizeof of_phandle_cache);

    std::vector<device_node*> nodes;
    for (device_node* np = root; np && nodes.size() < MAX_NODES; np = of_find_all_nodes(np))
        if (of_find_property(np, "monitored-battery", nullptr))
            nodes.push_back(np);

    power_supply_desc desc{};
    desc.type = POWER_SUPPLY_TYPE_BATTERY;
    desc.properties = props;
    desc.num_properties = ARRAY_SIZE(props);
    desc.get_property = get_property;
    std::vector<fuzz_supply> supplies(2 * nodes.size() < MAX_SUPPLIES ? 2 * nodes.size() : MAX_SUPPLIES);
    std::vector<power_supply_desc> descs(supplies.size(), desc);
    for (size_t i = 0; i < supplies.size(); i++) {
        fuzz_supply& s = supplies[i];
        snprintf(s.name, sizeof s.name, "fuzz-bat%zu", i);
        descs[i].name = s.name;
        s.parent = __root_device_register(s.name, nullptr);
        if (IS_ERR_OR_NULL(s.parent)) {
            s.parent = nullptr;
            continue;
        }
        device_node* np = nodes[i / 2];
        power_supply_config cfg{};
        if (i % 2 == 0)
            cfg.of_node = np;
        else
            s.parent->of_node = np;  // the parent's firmware node
        s.psy = power_supply_register_no_ws(s.parent, &descs[i], &cfg);
        if (IS_ERR(s.psy)) {
            s.psy = nullptr;
            continue;
        }
        exercise(s.psy->battery_info);
    }
    fuzz::settle();
    for (fuzz_supply& s : supplies) {
        if (s.psy)
            power_supply_unregister(s.psy);
        if (s.parent) {
            s.parent->of_node = nullptr;
            root_device_unregister(s.parent);
        }
    }
    fuzz::settle();
    of_root = live;
    memset(of_phandle_cache, 0, sizeof of_phandle_cache);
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
    std::vector<unsigned long> copy((fdt_totalsize(data) + sizeof(unsigned long) - 1) / sizeof(unsigned long));
    std::memcpy(copy.data(), data, fdt_totalsize(data));
    orvek::fuzz_input in{reinterpret_cast<const uint8_t*>(copy.data()), fdt_totalsize(data)};
    fuzz::run_in_kernel(orvek::run, &in);
    return 0;
}
