// Regulator registration from a fuzzed flattened tree: the tree is
// unflattened as a detached tree and a regulator is registered for each of
// its first nodes (found through its parent's node by name, so that every
// constraint property, state node, coupled phandle and spread of the node is
// parsed and applied), then each node's supply properties are looked up and
// switched through a consumer on the node, and everything is unregistered
// again. Whatever the tree holds, each registration fails cleanly or
// succeeds, and afterwards no regulator, consumer map or handle is left and
// (checked by the harness) nothing leaks.
//
// Input: a flattened device tree blob; its extent is what its header says.
#include <cstdlib>
#include <cstring>
#include <vector>

#include <orvek/device.h>
#include <orvek/err.h>
#include <orvek/libfdt.h>
#include <orvek/of.h>
#include <orvek/of_fdt.h>
#include <orvek/regulator_consumer.h>
#include <orvek/regulator_driver.h>
#include <orvek/slab.h>

#include "fuzz_boot.h"
// The framework's private records (another directory's header has the same
// name on this target's search path).
#include "../../drivers/regulator/internal.h"

namespace orvek {
namespace {

struct fuzz_input {
    const u8* data;
    size_t size;
};

constexpr unsigned MAX_REGS = 16;

// A regulator whose selector and switch live in memory.
struct fuzz_reg {
    regulator_desc desc;
    regulator_ops ops;
    unsigned sel;
    bool on;
};

fuzz_reg* of(regulator_dev* rdev) { return static_cast<fuzz_reg*>(rdev_get_drvdata(rdev)); }
int get_sel(regulator_dev* rdev) { return int(of(rdev)->sel); }
int set_sel(regulator_dev* rdev, unsigned sel)
{
    of(rdev)->sel = sel;
    return 0;
}
int enable(regulator_dev* rdev)
{
    of(rdev)->on = true;
    return 0;
}
int disable(regulator_dev* rdev)
{
    of(rdev)->on = false;
    return 0;
}
int is_enabled(regulator_dev* rdev) { return of(rdev)->on; }
int set_mode(regulator_dev*, unsigned) { return 0; }
unsigned map_mode(unsigned mode) { return mode <= 8 && (mode & (mode - 1)) == 0 ? mode : 0; }

struct node_device {
    device dev{};
    explicit node_device(device_node* np, const char* name)
    {
        device_initialize(&dev);
        dev.release = [](device*) {};
        dev_set_name(&dev, "%s", name);
        if (np)
            device_set_node(&dev, of_fwnode_handle(np));
    }
    ~node_device()
    {
        devres_release_all(&dev);
        put_device(&dev);
    }
};

size_t count_regulators()
{
    size_t n = 0;
    class_for_each_device(&regulator_class, nullptr, &n, [](device*, void* d) {
        ++*static_cast<size_t*>(d);
        return 0;
    });
    return n;
}

// The supply names of a node's "-supply" properties.
std::vector<std::string> supplies_of(device_node* np)
{
    std::vector<std::string> names;
    for (property* pp = np->properties; pp && names.size() < 4; pp = pp->next) {
        std::string name = pp->name;
        if (name.size() > 7 && name.compare(name.size() - 7, 7, "-supply") == 0)
            names.push_back(name.substr(0, name.size() - 7));
    }
    return names;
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
    size_t before = count_regulators();
    size_t maps = list_count_nodes(&regulator_map_list);

    std::vector<device_node*> nodes;
    for (device_node* np = of_find_all_nodes(root); np && nodes.size() < MAX_REGS; np = of_find_all_nodes(np))
        if (np->parent)
            nodes.push_back(np);

    std::vector<fuzz_reg> regs(nodes.size());
    std::vector<regulator_dev*> rdevs;
    std::vector<std::unique_ptr<node_device>> parents;
    for (size_t i = 0; i < nodes.size(); ++i) {
        device_node* np = nodes[i];
        fuzz_reg* fr = &regs[i];
        *fr = fuzz_reg{};
        fr->desc.name = np->name;
        fr->desc.of_match = np->name;
        fr->desc.id = int(i);
        fr->desc.type = REGULATOR_VOLTAGE;
        fr->desc.n_voltages = 64;
        fr->desc.min_uV = 600000;
        fr->desc.uV_step = 50000;
        fr->desc.of_map_mode = map_mode;
        fr->desc.ops = &fr->ops;
        fr->ops.list_voltage = regulator_list_voltage_linear;
        fr->ops.get_voltage_sel = get_sel;
        fr->ops.set_voltage_sel = set_sel;
        fr->ops.enable = enable;
        fr->ops.disable = disable;
        fr->ops.is_enabled = is_enabled;
        fr->ops.set_mode = set_mode;
        parents.push_back(std::make_unique<node_device>(np->parent, "fuzz-pmic"));
        regulator_config config{};
        config.dev = &parents.back()->dev;
        config.driver_data = fr;
        regulator_dev* rdev = regulator_register(config.dev, &fr->desc, &config);
        if (!IS_ERR(rdev))
            rdevs.push_back(rdev);
        (void)of_get_regulator_init_data(config.dev, np, &fr->desc);
    }

    for (device_node* np : nodes) {
        node_device consumer(np, "fuzz-consumer");
        for (const std::string& supply : supplies_of(np)) {
            regulator* h = regulator_get(&consumer.dev, supply.c_str());
            if (IS_ERR(h))
                continue;
            if (regulator_enable(h) == 0) {
                (void)regulator_set_voltage(h, 900000, 1500000);
                (void)regulator_get_voltage(h);
                regulator_disable(h);
            }
            regulator_put(h);
        }
        regulator_bulk_data* bulk = nullptr;
        int n = of_regulator_bulk_get_all(&consumer.dev, np, &bulk);
        if (n > 0) {
            regulator_bulk_free(n, bulk);
            kfree(bulk);
        }
    }

    for (size_t i = rdevs.size(); i-- > 0;)
        regulator_unregister(rdevs[i]);
    parents.clear();
    fuzz::settle();
    if (count_regulators() != before || list_count_nodes(&regulator_map_list) != maps ||
        !list_empty(&regulator_ena_gpio_list))
        std::abort();
    kfree(mem);
}

}  // namespace
}  // namespace orvek

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Ramp-up, settling and off-on waits sleep: they need the tick.
    fuzz::boot_initcalls([](void*) {});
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
