// Thermal zones from fuzzed "thermal-zones" trees: the tree is unflattened
// and stands in for the live tree while the input runs; cooling devices are
// registered on the nodes with "#cooling-cells" (half before the zones, half
// after, so both ways of meeting bind through the cooling maps), a sensor
// device on every node with "#thermal-sensor-cells" registers its zones for
// the first sensor indices, each zone is updated at a few temperatures, and
// everything is unregistered. Whatever the tree holds, each step fails
// cleanly or succeeds, everything is given back, and nothing leaks.
//
// Input: a flattened device tree blob; its extent is what its header says.
#include <cstring>
#include <vector>

#include <orvek/device.h>
#include <orvek/err.h>
#include <orvek/libfdt.h>
#include <orvek/of.h>
#include <orvek/of_fdt.h>
#include <orvek/slab.h>
#include <orvek/thermal.h>

#include "../../drivers/of/of_private.h"
#include "fuzz_boot.h"

namespace orvek {
namespace {

struct fuzz_input {
    const u8* data;
    size_t size;
};

constexpr size_t MAX_NODES = 64;
constexpr int MAX_SENSOR_IDS = 2;

struct fuzz_sensor {
    device dev{};
    int temp = 25000;
    thermal_zone_device_ops ops{};
};

struct fuzz_fan {
    unsigned long max = 3, cur = 0;
    thermal_cooling_device* cdev = nullptr;
};

int get_temp(thermal_zone_device* tz, int* t)
{
    *t = static_cast<fuzz_sensor*>(thermal_zone_device_priv(tz))->temp;
    return 0;
}
void critical(thermal_zone_device*) {}

fuzz_fan* fan_of(thermal_cooling_device* c) { return static_cast<fuzz_fan*>(c->devdata); }
const thermal_cooling_device_ops fan_ops = {
    [](thermal_cooling_device* c, unsigned long* s) {
        *s = fan_of(c)->max;
        return 0;
    },
    [](thermal_cooling_device* c, unsigned long* s) {
        *s = fan_of(c)->cur;
        return 0;
    },
    [](thermal_cooling_device* c, unsigned long s) {
        fan_of(c)->cur = s;
        return 0;
    },
};

void register_fans(const std::vector<device_node*>& nodes, std::vector<fuzz_fan>& fans, size_t from, size_t step)
{
    for (size_t i = from; i < nodes.size(); i += step) {
        if (!of_find_property(nodes[i], "#cooling-cells", nullptr))
            continue;
        fans[i].max = 1 + i % 5;
        fans[i].cdev = thermal_of_cooling_device_register(nodes[i], nodes[i]->name, &fans[i], &fan_ops);
    }
}

void run(void* arg)
{
    auto* in = static_cast<fuzz_input*>(arg);
    device_node* root = nullptr;
    void* mem = of_fdt_unflatten_tree(reinterpret_cast<const unsigned long*>(in->data), nullptr, &root);
    if (!mem || !root) {
        kfree(mem);
        return;
    }
    // The zones are found by name in the live tree: the fuzzed tree is it
    // for the length of the input, and the phandle cache holds none of the
    // other tree's nodes meanwhile.
    device_node* live = of_root;
    of_root = root;
    memset(of_phandle_cache, 0, sizeof of_phandle_cache);

    std::vector<device_node*> nodes;
    for (device_node* np = root; np && nodes.size() < MAX_NODES; np = of_find_all_nodes(np))
        nodes.push_back(np);
    std::vector<fuzz_fan> fans(nodes.size());
    std::vector<fuzz_sensor> sensors(nodes.size());

    register_fans(nodes, fans, 0, 2);
    std::vector<device*> devs;
    for (size_t i = 0; i < nodes.size(); i++) {
        if (!of_find_property(nodes[i], "#thermal-sensor-cells", nullptr))
            continue;
        fuzz_sensor& s = sensors[i];
        device_initialize(&s.dev);
        s.dev.release = [](device*) {};
        dev_set_name(&s.dev, "fuzz-sensor%zu", i);
        s.dev.of_node = nodes[i];
        s.ops.get_temp = get_temp;
        s.ops.critical = critical;
        devs.push_back(&s.dev);
        for (int id = 0; id < MAX_SENSOR_IDS; id++) {
            thermal_zone_device* tz = devm_thermal_of_zone_register(&s.dev, id, &s, &s.ops);
            if (IS_ERR(tz))
                continue;
            for (int t : {40000, 90000, 120000, 30000}) {
                s.temp = t;
                thermal_zone_device_update(tz, THERMAL_EVENT_UNSPECIFIED);
            }
        }
    }
    register_fans(nodes, fans, 1, 2);
    for (fuzz_fan& f : fans)
        if (!IS_ERR_OR_NULL(f.cdev))
            thermal_cooling_device_update(f.cdev);

    for (device* dev : devs) {
        devres_release_all(dev);
        put_device(dev);
    }
    for (fuzz_fan& f : fans)
        if (!IS_ERR_OR_NULL(f.cdev))
            thermal_cooling_device_unregister(f.cdev);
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
