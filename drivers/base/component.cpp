// Aggregate devices built from components: the match lists, the bring-up of
// an aggregate once its last component is present, the binding of the
// components inside the aggregate's own bind, and the take-down when any of
// them goes away.
#include <orvek/bug.h>
#include <orvek/component.h>
#include <orvek/debugfs.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/init.h>
#include <orvek/mutex.h>
#include <orvek/seq_file.h>
#include <orvek/of.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/string_helpers.h>

#include "base.h"

namespace orvek {

namespace {
struct component;
}  // namespace

struct component_match_array {
    void* data;
    int (*compare)(device* dev, void* data);
    int (*compare_typed)(device* dev, int subcomponent, void* data);
    void (*release)(device* dev, void* data);
    struct component* component;
    bool duplicate;  // the component was already attached through an earlier entry
};

// A managed resource of the aggregate's parent.
struct component_match {
    size_t alloc;
    size_t num;
    component_match_array* compare;
};

namespace {

// All fields are guarded by component_mutex.
struct aggregate_device {
    list_head node;
    bool bound;
    const aggregate_ops* ops;
    device* parent;
    component_match* match;
};

struct component {
    list_head node;
    aggregate_device* adev;
    bool bound;
    const component_ops* ops;
    int subcomponent;
    device* dev;
};

constinit struct mutex component_mutex = {};
constinit list_head component_list = LIST_HEAD_INIT(component_list);
constinit list_head aggregate_devices = LIST_HEAD_INIT(aggregate_devices);

dentry* component_debugfs_dir;

int component_debug_init()
{
    component_debugfs_dir = debugfs_create_dir("device_component", nullptr);
    return 0;
}
core_initcall(component_debug_init);

int component_devices_open(inode* ino, file* f) { return single_open(f, component_devices_show, ino->i_private); }

const file_operations component_devices_fops = {
    .open = component_devices_open, .release = single_release, .llseek = seq_lseek, .read = seq_read};

// The file holds the parent device: the listing looks its aggregate up
// under the mutex, so a file read while the aggregate goes finds none.
void component_debugfs_add(aggregate_device* adev)
{
    debugfs_create_file(dev_name(adev->parent), 0444, component_debugfs_dir, adev->parent, &component_devices_fops);
}

// Removal waits for readers, which take the component mutex: never called
// with it held.
void component_debugfs_del(device* parent) { debugfs_lookup_and_remove(dev_name(parent), component_debugfs_dir); }

// ---- Match lists ----

void devm_component_match_release(device* parent, void* res)
{
    auto* match = static_cast<component_match*>(res);
    for (size_t i = 0; i < match->num; i++) {
        component_match_array* mc = &match->compare[i];
        if (mc->release)
            mc->release(parent, mc->data);
    }
    kfree(match->compare);
}

int component_match_realloc(component_match* match, size_t num)
{
    if (match->alloc == num)
        return 0;
    auto* entries = static_cast<component_match_array*>(kmalloc_array(num, sizeof(component_match_array), GFP_KERNEL));
    if (!entries)
        return -ENOMEM;
    if (match->compare) {
        memcpy(entries, match->compare, sizeof(component_match_array) * min(match->num, num));
        kfree(match->compare);
    }
    match->compare = entries;
    match->alloc = num;
    return 0;
}

void __component_match_add(device* parent, component_match** matchptr, void (*release)(device*, void*),
                           int (*compare)(device*, void*), int (*compare_typed)(device*, int, void*),
                           void* compare_data)
{
    component_match* match = *matchptr;
    if (IS_ERR(match))
        return;
    if (!match) {
        match = static_cast<component_match*>(
            devres_alloc(devm_component_match_release, sizeof(component_match), GFP_KERNEL));
        if (!match) {
            *matchptr = ERR_PTR<component_match>(-ENOMEM);
            return;
        }
        devres_add(parent, match);
        *matchptr = match;
    }
    if (match->num == match->alloc) {
        int ret = component_match_realloc(match, match->alloc + 16);
        if (ret) {
            *matchptr = ERR_PTR<component_match>(ret);
            return;
        }
    }
    match->compare[match->num] = {.data = compare_data, .compare = compare, .compare_typed = compare_typed,
                                  .release = release, .component = nullptr, .duplicate = false};
    match->num++;
}

// ---- Bring-up and take-down (component_mutex held) ----

aggregate_device* __aggregate_find(device* parent, const aggregate_ops* ops)
{
    aggregate_device* adev;
    list_for_each_entry(adev, &aggregate_devices, node) {
        if (adev->parent == parent && (!ops || adev->ops == ops))
            return adev;
    }
    return nullptr;
}

component* find_component(aggregate_device* adev, component_match_array* mc)
{
    component* c;
    list_for_each_entry(c, &component_list, node) {
        if (c->adev && c->adev != adev)
            continue;
        if (mc->compare && mc->compare(c->dev, mc->data))
            return c;
        if (mc->compare_typed && mc->compare_typed(c->dev, c->subcomponent, mc->data))
            return c;
    }
    return nullptr;
}

// Attaches a component to every entry that has none yet: false while one
// is still missing.
bool find_components(aggregate_device* adev)
{
    component_match* match = adev->match;
    for (size_t i = 0; i < match->num; i++) {
        component_match_array* mc = &match->compare[i];
        if (mc->component)
            continue;
        component* c = find_component(adev, mc);
        if (!c)
            return false;
        mc->duplicate = c->adev != nullptr;
        mc->component = c;
        c->adev = adev;
    }
    return true;
}

void remove_component(aggregate_device* adev, component* c)
{
    mutex_assert_held(&component_mutex);
    for (size_t i = 0; i < adev->match->num; i++) {
        if (adev->match->compare[i].component == c)
            adev->match->compare[i].component = nullptr;
    }
}

// 1 when the aggregate was bound now, 0 while it is incomplete (or the
// triggering component is not one of its), or its bind's negative error.
int try_to_bring_up_aggregate_device(aggregate_device* adev, component* trigger)
{
    mutex_assert_held(&component_mutex);
    if (!find_components(adev))
        return 0;
    if (trigger && trigger->adev != adev)
        return 0;
    if (!devres_open_group(adev->parent, adev, GFP_KERNEL))
        return -ENOMEM;
    int ret = adev->ops->bind(adev->parent);
    if (ret < 0) {
        devres_release_group(adev->parent, adev);
        if (ret != -EPROBE_DEFER)
            dev_info(adev->parent, "adev bind failed: %d\n", ret);
        return ret;
    }
    devres_close_group(adev->parent, adev);
    adev->bound = true;
    return 1;
}

int try_to_bring_up_masters(component* c)
{
    mutex_assert_held(&component_mutex);
    int ret = 0;
    aggregate_device* adev;
    list_for_each_entry(adev, &aggregate_devices, node) {
        if (adev->bound)
            continue;
        ret = try_to_bring_up_aggregate_device(adev, c);
        if (ret != 0)
            break;
    }
    return ret;
}

void take_down_aggregate_device(aggregate_device* adev)
{
    mutex_assert_held(&component_mutex);
    if (!adev->bound)
        return;
    adev->ops->unbind(adev->parent);
    devres_release_group(adev->parent, adev);
    adev->bound = false;
}

void free_aggregate_device(aggregate_device* adev)
{
    component_match* match = adev->match;
    list_del(&adev->node);
    if (match) {
        for (size_t i = 0; i < match->num; i++) {
            if (component* c = match->compare[i].component)
                c->adev = nullptr;
        }
    }
    kfree(adev);
}

int component_bind(component* c, aggregate_device* adev, void* data)
{
    // The parent's group collects what the component's bind allocates on
    // the parent; it is kept (its mark removed) once the bind succeeds.
    if (!devres_open_group(adev->parent, nullptr, GFP_KERNEL))
        return -ENOMEM;
    if (!devres_open_group(c->dev, c, GFP_KERNEL)) {
        devres_release_group(adev->parent, nullptr);
        return -ENOMEM;
    }
    int ret = c->ops->bind(c->dev, adev->parent, data);
    if (!ret) {
        c->bound = true;
        devres_close_group(c->dev, nullptr);
        devres_remove_group(adev->parent, nullptr);
        dev_info(adev->parent, "bound %s (ops %ps)\n", dev_name(c->dev), c->ops);
    } else {
        devres_release_group(c->dev, nullptr);
        devres_release_group(adev->parent, nullptr);
        if (ret != -EPROBE_DEFER)
            dev_err(adev->parent, "failed to bind %s (ops %ps): %d\n", dev_name(c->dev), c->ops, ret);
    }
    return ret;
}

void component_unbind(component* c, aggregate_device* adev, void* data)
{
    WARN_ON(!c->bound);
    if (c->ops && c->ops->unbind)
        c->ops->unbind(c->dev, adev->parent, data);
    c->bound = false;
    // Everything the component acquired while binding.
    devres_release_group(c->dev, c);
}

int __component_add(device* dev, const component_ops* ops, int subcomponent)
{
    auto* c = static_cast<component*>(kzalloc(sizeof(component), GFP_KERNEL));
    if (!c)
        return -ENOMEM;
    c->ops = ops;
    c->dev = dev;
    c->subcomponent = subcomponent;

    mutex_guard guard(&component_mutex);
    list_add_tail(&c->node, &component_list);
    int ret = try_to_bring_up_masters(c);
    if (ret < 0) {
        if (c->adev)
            remove_component(c->adev, c);
        list_del(&c->node);
        kfree(c);
    }
    return ret < 0 ? ret : 0;
}

}  // namespace

void component_match_add_release(device* parent, component_match** matchptr, void (*release)(device*, void*),
                                 int (*compare)(device*, void*), void* compare_data)
{
    __component_match_add(parent, matchptr, release, compare, nullptr, compare_data);
}

void component_match_add_typed(device* parent, component_match** matchptr,
                               int (*compare_typed)(device*, int, void*), void* compare_data)
{
    __component_match_add(parent, matchptr, nullptr, nullptr, compare_typed, compare_data);
}

int component_compare_dev(device* dev, void* data) { return dev == data; }

int component_compare_dev_name(device* dev, void* data)
{
    return sysfs_streq(dev_name(dev), static_cast<const char*>(data));
}

int component_compare_of(device* dev, void* data) { return device_match_of_node(dev, data); }

// Device-tree nodes carry no reference count in this system.
void component_release_of(device*, void*) {}

int component_master_add_with_match(device* parent, const aggregate_ops* ops, component_match* match)
{
    // A list whose making failed carries its error.
    if (IS_ERR_OR_NULL(match))
        return match ? int(PTR_ERR(match)) : -EINVAL;
    // The array is trimmed to the entries in use.
    int ret = component_match_realloc(match, match->num);
    if (ret)
        return ret;
    auto* adev = static_cast<aggregate_device*>(kzalloc(sizeof(aggregate_device), GFP_KERNEL));
    if (!adev)
        return -ENOMEM;
    adev->parent = parent;
    adev->ops = ops;
    adev->match = match;
    component_debugfs_add(adev);

    {
        mutex_guard guard(&component_mutex);
        list_add(&adev->node, &aggregate_devices);
        ret = try_to_bring_up_aggregate_device(adev, nullptr);
        if (ret < 0)
            free_aggregate_device(adev);
    }
    if (ret < 0)
        component_debugfs_del(parent);
    return ret < 0 ? ret : 0;
}

void component_master_del(device* parent, const aggregate_ops* ops)
{
    bool removed = false;
    {
        mutex_guard guard(&component_mutex);
        if (aggregate_device* adev = __aggregate_find(parent, ops)) {
            take_down_aggregate_device(adev);
            free_aggregate_device(adev);
            removed = true;
        }
    }
    if (removed)
        component_debugfs_del(parent);
}

int component_add(device* dev, const component_ops* ops) { return __component_add(dev, ops, 0); }

int component_add_typed(device* dev, const component_ops* ops, int subcomponent)
{
    if (WARN_ON(subcomponent == 0))
        return -EINVAL;
    return __component_add(dev, ops, subcomponent);
}

void component_del(device* dev, const component_ops* ops)
{
    component* found = nullptr;
    {
        mutex_guard guard(&component_mutex);
        component* c;
        list_for_each_entry(c, &component_list, node) {
            if (c->dev == dev && c->ops == ops) {
                list_del(&c->node);
                found = c;
                break;
            }
        }
        if (found && found->adev) {
            take_down_aggregate_device(found->adev);
            remove_component(found->adev, found);
        }
    }
    WARN_ON(!found);
    kfree(found);
}

int component_bind_all(device* parent, void* data)
{
    WARN_ON(!mutex_is_locked(&component_mutex));
    aggregate_device* adev = __aggregate_find(parent, nullptr);
    if (!adev)
        return -EINVAL;
    component_match* match = adev->match;
    size_t i;
    int ret = 0;
    for (i = 0; i < match->num; i++) {
        if (match->compare[i].duplicate)
            continue;
        ret = component_bind(match->compare[i].component, adev, data);
        if (ret)
            break;
    }
    if (ret) {
        for (; i > 0; i--) {
            if (!match->compare[i - 1].duplicate)
                component_unbind(match->compare[i - 1].component, adev, data);
        }
    }
    return ret;
}

void component_unbind_all(device* parent, void* data)
{
    WARN_ON(!mutex_is_locked(&component_mutex));
    aggregate_device* adev = __aggregate_find(parent, nullptr);
    if (!adev)
        return;
    component_match* match = adev->match;
    for (size_t i = match->num; i > 0; i--) {
        if (!match->compare[i - 1].duplicate)
            component_unbind(match->compare[i - 1].component, adev, data);
    }
}

int component_devices_show(seq_file* s, void*)
{
    mutex_guard guard(&component_mutex);
    aggregate_device* adev = __aggregate_find(static_cast<device*>(s->private_), nullptr);
    if (!adev)
        return -ENOENT;
    static constexpr char dashes[] = "-------------------------------------------------------------";
    static_assert(sizeof dashes == 62);
    seq_printf(s, "%-40s %20s\n", "aggregate_device name", "status");
    seq_printf(s, "%s\n", dashes);
    seq_printf(s, "%-40s %20s\n\n", dev_name(adev->parent), adev->bound ? "bound" : "not bound");
    seq_printf(s, "%-40s %20s\n", "device name", "status");
    seq_printf(s, "%s\n", dashes);
    for (size_t i = 0; i < adev->match->num; i++) {
        if (const component* c = adev->match->compare[i].component)
            seq_printf(s, "%-40s %20s\n", dev_name(c->dev), c->bound ? "bound" : "not bound");
        else
            seq_printf(s, "%-40s %20s\n", "(unknown)", "not registered");
    }
    return 0;
}

}  // namespace orvek
