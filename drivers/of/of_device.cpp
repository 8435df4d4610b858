// What the driver model learns about a device from its device-tree node:
// the driver-table match, the module alias and uevent keys, and the DMA
// masks, limit and regions from the "dma-ranges" that apply to it.
#include "of_private.h"

#include <orvek/device.h>
#include <orvek/dma_range_map.h>
#include <orvek/errno.h>
#include <orvek/kmod.h>
#include <orvek/kobject.h>
#include <orvek/mutex.h>
#include <orvek/of.h>
#include <orvek/of_address.h>
#include <orvek/of_device.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>

namespace orvek {

namespace {

// The node serves this device alone (not reused from another device).
bool own_node(const device* dev) { return dev && dev->of_node && !dev->of_node_shared; }

const char* device_type_of(const device_node* np)
{
    const char* type;
    return of_property_read_string(np, "device_type", &type) ? nullptr : type;
}

// Calls fn for each string of the node's "compatible".
template <typename Fn>
void for_each_compatible(const device_node* np, Fn fn)
{
    property* prop = of_find_property(np, "compatible", nullptr);
    for (const char* s = of_prop_next_string(prop, nullptr); s; s = of_prop_next_string(prop, s))
        fn(s);
}

}  // namespace

const of_device_id* of_match_device(const of_device_id* matches, const device* dev)
{
    if (!matches || !own_node(dev))
        return nullptr;
    return of_match_node(matches, dev->of_node);
}

const void* of_device_get_match_data(const device* dev)
{
    if (!dev->driver)
        return nullptr;
    const of_device_id* match = of_match_device(dev->driver->of_match_table, dev);
    return match ? match->data : nullptr;
}

ssize_t of_modalias(const device_node* np, char* str, ssize_t len)
{
    if ((len > 0 && !str) || len < 0)
        return -EINVAL;
    // The name and type are always counted in full; what does not fit is cut.
    ssize_t csize = snprintf(str, size_t(len), "of:N%pOFn%c%s", np, 'T', device_type_of(np));
    ssize_t tsize = csize;
    if (csize >= len)
        csize = len > 0 ? len - 1 : 0;
    len -= csize;
    str += csize;
    for_each_compatible(np, [&](const char* compat) {
        ssize_t need = ssize_t(strlen(compat)) + 1;
        tsize += need;
        if (need >= len)
            return;
        ssize_t n = snprintf(str, size_t(len), "C%s", compat);
        for (char* c = str; (c = strchr(c, ' '));)
            *c++ = '_';
        len -= n;
        str += n;
    });
    return tsize;
}

ssize_t of_device_modalias(device* dev, char* str, ssize_t len)
{
    if (!own_node(dev))
        return -ENODEV;
    // Room for the line feed and the terminating zero.
    ssize_t sl = of_modalias(dev->of_node, str, len - 2);
    if (sl < 0)
        return sl;
    if (sl > len - 2)
        return -ENOMEM;
    str[sl++] = '\n';
    str[sl] = 0;
    return sl;
}

int of_device_uevent_modalias(const device* dev, kobj_uevent_env* env)
{
    if (!own_node(dev))
        return -ENODEV;
    if (add_uevent_var(env, "MODALIAS="))
        return -ENOMEM;
    // The alias continues the key just added, over its terminating zero.
    ssize_t room = ssize_t(sizeof env->buf) - env->buf_used;
    ssize_t sl = of_modalias(dev->of_node, &env->buf[env->buf_used - 1], room);
    if (sl < 0)
        return int(sl);
    if (sl >= room)
        return -ENOMEM;
    env->buf_used += int(sl);
    return 0;
}

void of_device_uevent(const device* dev, kobj_uevent_env* env)
{
    if (!dev || !dev->of_node)
        return;
    device_node* np = dev->of_node;
    add_uevent_var(env, "OF_NAME=%pOFn", np);
    add_uevent_var(env, "OF_FULLNAME=%pOF", np);
    if (const char* type = device_type_of(np))
        add_uevent_var(env, "OF_TYPE=%s", type);
    int seen = 0;
    for_each_compatible(np, [&](const char* compat) { add_uevent_var(env, "OF_COMPATIBLE_%d=%s", seen++, compat); });
    add_uevent_var(env, "OF_COMPATIBLE_N=%d", seen);
    seen = 0;
    mutex_guard guard(&of_tree_mutex);
    of_alias_record* app;
    list_for_each_entry(app, &of_alias_list, link) {
        if (app->node == np)
            add_uevent_var(env, "OF_ALIAS_%d=%s", seen++, app->alias);
    }
}

int of_request_module(const device_node* np)
{
    if (!np)
        return -ENODEV;
    ssize_t size = of_modalias(np, nullptr, 0);
    if (size < 0)
        return int(size);
    auto* str = static_cast<char*>(kmalloc(size_t(size) + 1, GFP_KERNEL));
    if (!str)
        return -ENOMEM;
    of_modalias(np, str, size + 1);
    str[size] = 0;
    int ret = request_module("%s", str);
    kfree(str);
    return ret;
}

int of_dma_configure_id(device* dev, device_node* np, bool force, const u32*)
{
    device_node* bus_np = np == dev->of_node ? __of_get_dma_parent(np) : np;
    const dma_range_map* map = nullptr;
    int ret = bus_np ? of_dma_get_range(bus_np, &map) : -ENODEV;
    u64 dma_start = 0, size = 0;
    if (ret < 0) {
        // Without "dma-ranges" a forced set-up takes the defaults.
        if (!force)
            return ret == -ENODEV ? 0 : ret;
    } else {
        u64 dma_end = 0;
        dma_start = ~0ull;
        for (const dma_range_map* r = map; r->size; r++) {
            if (r->dma_start < dma_start)
                dma_start = r->dma_start;
            if (r->dma_start + r->size > dma_end)
                dma_end = r->dma_start + r->size;
        }
        size = dma_end - dma_start;
        // An odd size is a mask given as a size.
        if (size & 1) {
            dev_warn(dev, "Invalid size 0x%llx for dma-range(s)\n", static_cast<unsigned long long>(size));
            size = size + 1;
        }
        if (!size) {
            dev_err(dev, "Adjusted size 0x%llx invalid\n", static_cast<unsigned long long>(size));
            kfree(const_cast<dma_range_map*>(map));
            return -EINVAL;
        }
    }
    if (!dev->dma_mask) {
        dev_warn(dev, "DMA mask not set\n");
        dev->dma_mask = &dev->coherent_dma_mask;
    }
    if (!size && dev->coherent_dma_mask)
        size = dev->coherent_dma_mask + 1 ? dev->coherent_dma_mask + 1 : dev->coherent_dma_mask;
    else if (!size)
        size = 1ull << 32;
    u64 end = dma_start + size - 1;
    unsigned top = 63 - unsigned(__builtin_clzll(end | 1));
    u64 mask = top == 63 ? ~0ull : (1ull << (top + 1)) - 1;
    dev->coherent_dma_mask &= mask;
    *dev->dma_mask &= mask;
    if (map) {
        dev->bus_limit = end;
        kfree(const_cast<dma_range_map*>(dev->dma_range_map));
        dev->dma_range_map = map;
    }
    return 0;
}

}  // namespace orvek
