// Platform devices from device-tree nodes: allocation with the node's "reg"
// resources, naming from the translated address, the populate walks over bus
// nodes, removal, and the start-up steps that publish the firmware displays
// and hold the sync-state callbacks until the late level.
#include <orvek/bitops.h>
#include <orvek/bug.h>
#include <orvek/device.h>
#include <orvek/device_link.h>
#include <orvek/dma_mapping.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/init.h>
#include <orvek/of.h>
#include <orvek/of_address.h>
#include <orvek/of_device.h>
#include <orvek/of_irq.h>
#include <orvek/of_platform.h>
#include <orvek/platform_device.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>

namespace orvek {

// Turns device-tree nodes into registered platform devices and takes them away again. The populate
// and probe walks hand nodes to of_platform_bus_create, which makes a device through
// of_platform_device_create_pdata and descends into nodes that match a bus table such as the one
// below. Two node flags carry state between calls: OF_NODE_POPULATED marks a node claimed for a
// device, OF_NODE_POPULATED_BUS one whose children were walked. Removal depends on both flags and
// clears them, so that a node can be populated again.
const of_device_id of_default_bus_match_table[] = {
    {.name = "", .type = "", .compatible = "simple-bus"},
    {.name = "", .type = "", .compatible = "simple-mfd"},
    {.name = "", .type = "", .compatible = "isa"},
    {},
};

namespace {

// Nodes that describe operating points, not devices.
const of_device_id of_skipped_node_table[] = {
    {.name = "", .type = "", .compatible = "operating-points-v2"},
    {},
};

// Yields the part after the last slash: "/soc/serial@4500" gives "serial@4500". A node without a
// name gives an empty string, so the result is never null.
const char* node_basename(const device_node* np)
{
    const char* name = np->node_name ? np->node_name : "";
    const char* slash = strrchr(name, '/');
    return slash ? slash + 1 : name;
}

}  // namespace

platform_device* of_find_device_by_node(device_node* np)
{
    device* dev = bus_find_device(&platform_bus_type, nullptr, np, device_match_of_node);
    return dev ? to_platform_device(dev) : nullptr;
}

// ---- naming and allocation ----

void of_device_make_bus_id(device* dev)
{
    device_node* node = dev->of_node;
    // Climbs towards the root until a level has an address that translates, putting each level in
    // front of the name built so far. A node "led" without "reg" below a gpio node at 0xe0000100
    // is first "led", then "e0000100.gpio:led". The root has no parent and adds nothing.
    while (node->parent) {
        const char* current = dev_name(dev);
        const void* reg = of_get_property(node, "reg", nullptr);
        u64 addr = reg ? of_translate_address(node, reg) : OF_BAD_ADDR;
        if (addr != OF_BAD_ADDR) {
            u32 mask;
            unsigned long long a = addr;
            if (!of_property_read_u32(node, "mask", &mask)) {
                // The lowest set bit of the mask goes into the name: 0x10 gives 4. Zero is handled
                // apart because __builtin_ctz(0) is undefined; its 32 can't come from any other
                // mask.
                unsigned bit = mask ? unsigned(__builtin_ctz(mask)) : 32;
                if (current)
                    dev_set_name(dev, "%llx.%x.%pOFn:%s", a, bit, node, current);
                else
                    dev_set_name(dev, "%llx.%x.%pOFn", a, bit, node);
            } else if (current) {
                dev_set_name(dev, "%llx.%pOFn:%s", a, node, current);
            } else {
                dev_set_name(dev, "%llx.%pOFn", a, node);
            }
            return;
        }
        if (current)
            dev_set_name(dev, "%s:%s", node_basename(node), current);
        else
            dev_set_name(dev, "%s", node_basename(node));
        node = node->parent;
    }
}

// Returns a device that is filled in but not yet added; null means an allocation failed.
platform_device* of_device_alloc(device_node* np, const char* bus_id, device* parent)
{
    platform_device* dev = platform_device_alloc("", PLATFORM_ID_NONE);
    if (!dev)
        return nullptr;
    int num_reg = 0;
    resource temp;
    // The first pass only counts: with two "reg" entries, indices 0 and 1 succeed, 2 fails and
    // num_reg is 2. The second pass repeats the same calls into the array, so a failure there is
    // unexpected and warns.
    while (!of_address_to_resource(np, num_reg, &temp))
        num_reg++;
    if (num_reg) {
        auto* res = static_cast<resource*>(kcalloc(size_t(num_reg), sizeof(resource), GFP_KERNEL));
        if (!res) {
            platform_device_put(dev);
            return nullptr;
        }
        dev->num_resources = u32(num_reg);
        dev->resource = res;
        for (int i = 0; i < num_reg; i++, res++)
            WARN_ON(of_address_to_resource(np, i, res));
    }
    // The node has to be set before naming, since of_device_make_bus_id reads dev->of_node.
    device_set_node(&dev->dev, of_fwnode_handle(np));
    dev->dev.parent = parent ? parent : &platform_bus;
    if (bus_id)
        dev_set_name(&dev->dev, "%s", bus_id);
    else
        of_device_make_bus_id(&dev->dev);
    return dev;
}

int of_device_add(platform_device* ofdev)
{
    BUG_ON(!ofdev->dev.of_node);
    // Replaces the empty name given to platform_device_alloc with the device's own, by pointer, so
    // the device must be named before this call.
    ofdev->name = dev_name(&ofdev->dev);
    ofdev->id = PLATFORM_ID_NONE;
    return device_add(&ofdev->dev);
}

int of_device_register(platform_device* pdev)
{
    device_initialize(&pdev->dev);
    return of_device_add(pdev);
}

void of_device_unregister(platform_device* ofdev) { device_unregister(&ofdev->dev); }

namespace {

// Drops a device made here. Its platform data came from the caller's
// lookup table, not from platform_device_add_data, and is not freed with it.
void of_platform_device_drop(platform_device* dev)
{
    // Has to come before the put, which may drop the last reference and run the release.
    dev->dev.platform_data = nullptr;
    platform_device_put(dev);
}

}  // namespace

// Null stands for a node that is unavailable, already claimed or failed to get a device; the
// caller can't tell which.
platform_device* of_platform_device_create_pdata(device_node* np, const char* bus_id, void* platform_data,
                                                 device* parent)
{
    // Availability is tested first so that a disabled node is not marked. The test-and-set then
    // claims the node, and a second call for it gets null until the flag is cleared.
    if (!of_device_is_available(np) || of_node_test_and_set_flag(np, OF_NODE_POPULATED))
        return nullptr;
    platform_device* dev = of_device_alloc(np, bus_id, parent);
    if (dev) {
        dev->dev.coherent_dma_mask = DMA_BIT_MASK(32);
        // Without a mask of its own the device uses one for both kinds of DMA: dma_mask points at
        // coherent_dma_mask, so a change to the latter changes both.
        if (!dev->dev.dma_mask)
            dev->dev.dma_mask = &dev->dev.coherent_dma_mask;
        dev->dev.bus = &platform_bus_type;
        dev->dev.platform_data = platform_data;
        of_msi_configure(&dev->dev, dev->dev.of_node);
        if (!of_device_add(dev))
            return dev;
        of_platform_device_drop(dev);
    }
    // Reached when allocating or adding failed: giving up the claim lets a later call try again.
    of_node_clear_flag(np, OF_NODE_POPULATED);
    return nullptr;
}

platform_device* of_platform_device_create(device_node* np, const char* bus_id, device* parent)
{
    return of_platform_device_create_pdata(np, bus_id, nullptr, parent);
}

// ---- populating ----

namespace {

const of_dev_auxdata* of_dev_lookup(const of_dev_auxdata* lookup, device_node* np)
{
    if (!lookup)
        return nullptr;
    resource res;
    bool has_reg = !of_address_to_resource(np, 0, &res);
    for (const of_dev_auxdata* a = lookup; a->compatible; a++) {
        if (!of_device_is_compatible(np, a->compatible))
            continue;
        // Only a node with an address is compared by address; a node without one takes the first
        // compatible entry. The fallback loop below therefore matters only when an address matched
        // no entry.
        if (has_reg && res.start != a->phys_addr)
            continue;
        return a;
    }
    // A compatible entry without address and name applies to every node.
    for (const of_dev_auxdata* a = lookup; a->compatible; a++) {
        if (of_device_is_compatible(np, a->compatible) && !a->phys_addr && !a->name)
            return a;
    }
    return nullptr;
}

}  // namespace

// Every return is 0 or the result of a nested call, so a node whose device can't be made is passed
// over and does not stop the walk.
int of_platform_bus_create(device_node* bus, const of_device_id* matches, const of_dev_auxdata* lookup,
                           device* parent, bool strict)
{
    if (strict && !of_get_property(bus, "compatible", nullptr))
        return 0;
    if (of_match_node(of_skipped_node_table, bus))
        return 0;
    if (of_node_check_flag(bus, OF_NODE_POPULATED_BUS))
        return 0;
    const char* bus_id = nullptr;
    void* platform_data = nullptr;
    if (const of_dev_auxdata* auxdata = of_dev_lookup(lookup, bus)) {
        bus_id = auxdata->name;
        platform_data = auxdata->platform_data;
    }
    // This system has no bus for ARM PrimeCell devices.
    if (of_device_is_compatible(bus, "arm,primecell"))
        return 0;
    platform_device* dev = of_platform_device_create_pdata(bus, bus_id, platform_data, parent);
    // Children are visited only below a node that got its device in this call and matches the bus
    // table; the new device becomes their parent.
    if (!dev || !of_match_node(matches, bus))
        return 0;
    int rc = 0;
    device_node* child;
    for_each_child_of_node(bus, child) {
        rc = of_platform_bus_create(child, matches, lookup, &dev->dev, strict);
        if (rc)
            break;
    }
    // of_platform_device_destroy descends only where this flag is set.
    of_node_set_flag(bus, OF_NODE_POPULATED_BUS);
    return rc;
}

int of_platform_bus_probe(device_node* root, const of_device_id* matches, device* parent)
{
    root = root ? root : of_find_node_by_path("/");
    if (!root)
        return -EINVAL;
    // A root that is itself a bus gets its own device; otherwise only its direct children that
    // match are considered. The walk is not strict, so nodes below need no "compatible".
    if (of_match_node(matches, root))
        return of_platform_bus_create(root, matches, nullptr, parent, false);
    int rc = 0;
    device_node* child;
    for_each_child_of_node(root, child) {
        if (!of_match_node(matches, child))
            continue;
        rc = of_platform_bus_create(child, matches, nullptr, parent, false);
        if (rc)
            break;
    }
    return rc;
}

int of_platform_populate(device_node* root, const of_device_id* matches, const of_dev_auxdata* lookup,
                         device* parent)
{
    root = root ? root : of_find_node_by_path("/");
    if (!root)
        return -EINVAL;
    // Held over the whole walk so that no supplier is synced while consumers later in the tree
    // still have no device. The -EINVAL return comes before the pause, which keeps pause and
    // resume paired.
    device_links_supplier_sync_state_pause();
    int rc = 0;
    device_node* child;
    for_each_child_of_node(root, child) {
        rc = of_platform_bus_create(child, matches, lookup, parent, true);
        if (rc)
            break;
    }
    device_links_supplier_sync_state_resume();
    // of_platform_depopulate does nothing for a parent whose node lacks this flag.
    of_node_set_flag(root, OF_NODE_POPULATED_BUS);
    return rc;
}

int of_platform_default_populate(device_node* root, const of_dev_auxdata* lookup, device* parent)
{
    return of_platform_populate(root, of_default_bus_match_table, lookup, parent);
}

// ---- removal ----

int of_platform_device_destroy(device* dev, void*)
{
    // The iteration over children also meets devices that don't come from the tree; they are left
    // alone. Returning 0 keeps the iteration going.
    if (!dev->of_node || !of_node_check_flag(dev->of_node, OF_NODE_POPULATED))
        return 0;
    // Children go first, while their parent device still exists.
    if (of_node_check_flag(dev->of_node, OF_NODE_POPULATED_BUS))
        device_for_each_child(dev, nullptr, of_platform_device_destroy);
    of_node_clear_flag(dev->of_node, OF_NODE_POPULATED);
    of_node_clear_flag(dev->of_node, OF_NODE_POPULATED_BUS);
    // A device on another bus only loses its node flags here.
    if (dev->bus == &platform_bus_type) {
        platform_device* pdev = to_platform_device(dev);
        platform_device_del(pdev);
        of_platform_device_drop(pdev);
    }
    return 0;
}

void of_platform_depopulate(device* parent)
{
    if (parent->of_node && of_node_check_flag(parent->of_node, OF_NODE_POPULATED_BUS)) {
        device_for_each_child_reverse(parent, nullptr, of_platform_device_destroy);
        of_node_clear_flag(parent->of_node, OF_NODE_POPULATED_BUS);
    }
}

namespace {

void devm_of_platform_populate_release(device*, void* res)
{
    of_platform_depopulate(*static_cast<device**>(res));
}

int devm_of_platform_match(device*, void* res, void* data)
{
    auto** ptr = static_cast<device**>(res);
    if (!ptr) {
        WARN_ON(!ptr);
        return 0;
    }
    return *ptr == data;
}

}  // namespace

int devm_of_platform_populate(device* dev)
{
    if (!dev)
        return -EINVAL;
    // The record is allocated before any child exists, so running out of memory needs no undoing.
    // It is attached to the device only once populating succeeded; from then on the children go
    // when the device's managed resources are released.
    auto** ptr = static_cast<device**>(devres_alloc(devm_of_platform_populate_release, sizeof(device*), GFP_KERNEL));
    if (!ptr)
        return -ENOMEM;
    int ret = of_platform_populate(dev->of_node, nullptr, nullptr, dev);
    if (ret) {
        devres_free(ptr);
        return ret;
    }
    *ptr = dev;
    devres_add(dev, ptr);
    return 0;
}

void devm_of_platform_depopulate(device* dev)
{
    // Runs the release at once, and warns when no record is found, as after a second call.
    int ret = devres_release(dev, devm_of_platform_populate_release, devm_of_platform_match, dev);
    WARN_ON(ret);
}

// ---- start-up ----

int of_platform_default_populate_init()
{
    // Suppliers wait for their consumers until the late level.
    device_links_supplier_sync_state_pause();
    // This and the later error returns leave the pause in force; of_platform_sync_state_init lifts
    // it at the late level.
    if (!of_root)
        return -ENODEV;
    if (of_get_property(of_chosen, "orvek,bootx-noscreen", nullptr)) {
        platform_device* dev = platform_device_alloc("bootx-noscreen", 0);
        if (WARN_ON(!dev))
            return -ENOMEM;
        int ret = platform_device_add(dev);
        if (WARN_ON(ret)) {
            platform_device_put(dev);
            return ret;
        }
    }
    // The boot display is "of-display"; every other opened display is
    // numbered after it.
    device_node* boot_display = nullptr;
    device_node* node;
    for_each_node_by_type(node, "display") {
        if (!of_get_property(node, "orvek,opened", nullptr) || !of_get_property(node, "orvek,boot-display", nullptr))
            continue;
        platform_device* dev = of_platform_device_create(node, "of-display", nullptr);
        if (WARN_ON(!dev))
            return -ENOMEM;
        boot_display = node;
        break;
    }
    // With a boot display the others start at "of-display.1", without one at "of-display.0".
    int display_number = boot_display ? 1 : 0;
    for_each_node_by_type(node, "display") {
        if (!of_get_property(node, "orvek,opened", nullptr) || node == boot_display)
            continue;
        char buf[14];
        int len = snprintf(buf, sizeof buf, "of-display.%d", display_number++);
        // The prefix takes 11 characters and the terminator one, which leaves two digits: number
        // 99 gives length 13 and fits, 100 gives 14 and is skipped instead of being registered
        // under a cut-off name.
        if (len < int(sizeof buf))
            of_platform_device_create(node, buf, nullptr);
    }
    return 0;
}
arch_initcall(of_platform_default_populate_init);

int of_platform_sync_state_init()
{
    device_links_supplier_sync_state_resume();
    return 0;
}
late_initcall(of_platform_sync_state_init);

}  // namespace orvek
