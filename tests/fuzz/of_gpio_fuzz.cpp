// GPIO registration and lookup from a fuzzed flattened tree: the tree is
// unflattened as a detached tree, a chip is registered on each node that is
// a "gpio-controller" (its line count from "ngpios", then its line names,
// reserved ranges and hogs from the tree), and every node's "-gpios",
// "-gpio" and "gpios" properties are looked up through a consumer device on
// the node (single lines, arrays, counts, numbers, the node look-up and the
// chip-select and legacy names), every line found is driven and read, and
// "gpio-export" nodes are probed. Whatever the tree holds, each step fails
// cleanly or succeeds, everything is given back, and nothing leaks.
//
// Input: a flattened device tree blob; its extent is what its header says.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <orvek/device.h>
#include <orvek/err.h>
#include <orvek/gpio.h>
#include <orvek/gpio_consumer.h>
#include <orvek/gpio_driver.h>
#include <orvek/libfdt.h>
#include <orvek/of.h>
#include <orvek/of_fdt.h>
#include <orvek/of_gpio.h>
#include <orvek/of_platform.h>
#include <orvek/platform_device.h>
#include <orvek/slab.h>
#include <orvek/string.h>

#include "fuzz_boot.h"

namespace orvek {
namespace {

struct fuzz_input {
    const u8* data;
    size_t size;
};

constexpr unsigned MAX_CHIPS = 8;
constexpr unsigned MAX_LINES = 64;

// A chip of plain lines: levels kept, directions kept.
struct fuzz_chip {
    gpio_chip gc;
    u8 level[MAX_LINES];
    bool out[MAX_LINES];
};

fuzz_chip* of(gpio_chip* gc) { return static_cast<fuzz_chip*>(gpiochip_get_data(gc)); }
int get_direction(gpio_chip* gc, unsigned l) { return of(gc)->out[l] ? 0 : 1; }
int direction_input(gpio_chip* gc, unsigned l)
{
    of(gc)->out[l] = false;
    return 0;
}
int direction_output(gpio_chip* gc, unsigned l, int v)
{
    of(gc)->out[l] = true;
    of(gc)->level[l] = u8(v);
    return 0;
}
int get(gpio_chip* gc, unsigned l) { return of(gc)->level[l]; }
void set(gpio_chip* gc, unsigned l, int v) { of(gc)->level[l] = u8(v); }

struct consumer_dev {
    device dev{};
    explicit consumer_dev(device_node* np)
    {
        device_initialize(&dev);
        dev.release = [](device*) {};
        dev_set_name(&dev, "fuzz-consumer");
        device_set_node(&dev, of_fwnode_handle(np));
    }
    ~consumer_dev()
    {
        devres_release_all(&dev);
        put_device(&dev);
    }
};

// The function names a node's properties give: "x" for "x-gpios" and
// "x-gpio", null for "gpios" and "gpio".
std::vector<std::string> functions_of(device_node* np, bool* plain)
{
    std::vector<std::string> names;
    *plain = false;
    for (property* pp = np->properties; pp; pp = pp->next) {
        std::string name = pp->name;
        if (name == "gpios" || name == "gpio") {
            *plain = true;
            continue;
        }
        for (const char* suffix : {"-gpios", "-gpio"}) {
            size_t n = strlen(suffix);
            if (name.size() > n && name.compare(name.size() - n, n, suffix) == 0 && names.size() < 6)
                names.push_back(name.substr(0, name.size() - n));
        }
    }
    names.push_back("reset");  // legacy names
    names.push_back("sck");
    names.push_back("cs");
    return names;
}

void exercise(gpio_desc* d)
{
    if (IS_ERR_OR_NULL(d))
        return;
    (void)gpiod_get_value_cansleep(d);
    gpiod_set_value_cansleep(d, 1);
    (void)gpiod_direction_output(d, 0);
    (void)gpiod_direction_input(d);
    (void)gpiod_get_direction(d);
}

void lookups(device_node* np)
{
    consumer_dev c(np);
    bool plain;
    std::vector<std::string> names = functions_of(np, &plain);
    std::vector<const char*> con_ids;
    for (const std::string& n : names)
        con_ids.push_back(n.c_str());
    if (plain)
        con_ids.push_back(nullptr);
    for (const char* con : con_ids) {
        int count = gpiod_count(&c.dev, con);
        for (int i = 0; i < 3; i++) {
            gpio_desc* d = gpiod_get_index(&c.dev, con, unsigned(i), GPIOD_ASIS);
            exercise(d);
            gpio_desc* again = gpiod_get_index(&c.dev, con, unsigned(i), GPIOD_IN | REQ_NONEXCLUSIVE);
            if (!IS_ERR(d))
                gpiod_put(d);
            else if (!IS_ERR(again))
                gpiod_put(again);
        }
        gpio_desc* m = devm_gpiod_get_optional(&c.dev, con, GPIOD_OUT_HIGH);
        exercise(m);
        gpio_desc_list* arr = gpiod_get_array(&c.dev, con, GPIOD_IN);
        if (!IS_ERR_OR_NULL(arr)) {
            unsigned long bits[MAX_LINES / BITS_PER_LONG + 1] = {};
            if (arr->ndescs <= MAX_LINES) {
                (void)gpiod_get_array_value_cansleep(arr->ndescs, arr->desc, arr->info, bits);
                (void)gpiod_set_array_value_cansleep(arr->ndescs, arr->desc, arr->info, bits);
            }
            gpiod_put_array(arr);
        }
        gpio_desc* f = fwnode_gpiod_get_index(of_fwnode_handle(np), con, 0, GPIOD_IN, "fuzz");
        if (!IS_ERR(f))
            gpiod_put(f);
        (void)count;
    }
    (void)of_get_named_gpio(np, "gpios", 0);
    (void)of_get_named_gpio(np, "cs-gpios", 1);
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
    std::unique_ptr<fuzz_chip[]> chips(new fuzz_chip[MAX_CHIPS]);
    bool added[MAX_CHIPS] = {};
    unsigned nchips = 0;
    std::vector<device_node*> nodes;
    for (device_node* np = root; np; np = of_find_all_nodes(np)) {
        nodes.push_back(np);
        if (nodes.size() > 64)
            break;
    }
    for (device_node* np : nodes) {
        if (nchips == MAX_CHIPS || !of_property_read_bool(np, "gpio-controller"))
            continue;
        fuzz_chip* fc = &chips[nchips];
        *fc = fuzz_chip{};
        gpio_chip* gc = &fc->gc;
        gc->label = np->name;
        gc->fwnode = of_fwnode_handle(np);
        gc->base = -1;
        u32 ngpios = 0;
        if (of_property_read_u32(np, "ngpios", &ngpios) || ngpios > MAX_LINES)
            gc->ngpio = 16;
        gc->get_direction = get_direction;
        gc->direction_input = direction_input;
        gc->direction_output = direction_output;
        gc->get = get;
        gc->set = set;
        added[nchips] = gpiochip_add_data(gc, fc) == 0;
        nchips++;
    }
    for (device_node* np : nodes)
        lookups(np);
    for (device_node* np : nodes) {
        if (!of_device_is_compatible(np, "gpio-export"))
            continue;
        platform_device* pdev = of_platform_device_create(np, nullptr, nullptr);
        if (pdev)
            of_platform_device_destroy(&pdev->dev, nullptr);
    }
    for (unsigned i = nchips; i-- > 0;)
        if (added[i])
            gpiochip_remove(&chips[i].gc);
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
    std::vector<unsigned long> copy((fdt_totalsize(data) + sizeof(unsigned long) - 1) / sizeof(unsigned long));
    std::memcpy(copy.data(), data, fdt_totalsize(data));
    orvek::fuzz_input in{reinterpret_cast<const uint8_t*>(copy.data()), fdt_totalsize(data)};
    fuzz::run_in_kernel(orvek::run, &in);
    return 0;
}
