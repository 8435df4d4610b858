// Finding a consumer's lines and requesting them: the firmware node (device
// tree or software node), then its secondary node, then the boards' lookup
// tables; the configuration of a requested line from its lookup flags and
// the consumer's request flags; arrays with their fast-path info; a chip's
// own lines, and the machine hogs.
//
// gpio_lookup_lock guards the table list, gpio_machine_hogs_mutex the hog
// list; both may sleep. Searches of the chip list take gpio_lock.
#include "gpiolib.h"

#include <orvek/bitmap.h>
#include <orvek/bitops.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fwnode.h>
#include <orvek/mutex.h>
#include <orvek/of.h>
#include <orvek/printk.h>
#include <orvek/property.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/swnode.h>

namespace orvek {

namespace {

DEFINE_MUTEX(gpio_lookup_lock);
LIST_HEAD(gpio_lookup_list);
DEFINE_MUTEX(gpio_machine_hogs_mutex);
LIST_HEAD(gpio_machine_hogs);

// The table serving dev (tables without a device serve look-ups without one).
gpio_lookup_table* gpiod_find_lookup_table(const device* dev)
{
    const char* dev_id = dev ? dev_name(dev) : nullptr;
    for (gpio_lookup_table& table_entry : list_entries<&gpio_lookup_table::list>(&gpio_lookup_list)) {
        gpio_lookup_table* table = &table_entry;
        if (table->dev_id && dev_id) {
            if (!strcmp(table->dev_id, dev_id))
                return table;
        } else if (dev_id == table->dev_id) {
            return table;
        }
    }
    return nullptr;
}

gpio_desc* gpiod_find(device* dev, const char* con_id, unsigned int idx, u32* flags)
{
    mutex_guard guard(&gpio_lookup_lock);
    gpio_lookup_table* table = gpiod_find_lookup_table(dev);
    if (!table)
        return ERR_PTR<gpio_desc>(-ENOENT);
    for (gpio_lookup_entry* p = table->table; p->key; p++) {
        if (p->idx != idx)
            continue;
        if (p->con_id && (!con_id || strcmp(p->con_id, con_id)))
            continue;
        if (p->chip_hwnum == GPIO_LOOKUP_BY_NAME) {
            gpio_desc* desc = gpio_name_to_desc(p->key);
            if (desc) {
                *flags = p->flags;
                return desc;
            }
            dev_warn(dev, "cannot find GPIO line %s, deferring\n", p->key);
            return ERR_PTR<gpio_desc>(-EPROBE_DEFER);
        }
        gpio_device* gdev = gpio_device_find_by_label(p->key);
        if (!gdev) {
            dev_warn(dev, "cannot find GPIO chip %s, deferring\n", p->key);
            return ERR_PTR<gpio_desc>(-EPROBE_DEFER);
        }
        gpio_desc* desc;
        if (gdev->ngpio <= p->chip_hwnum) {
            dev_err(dev, "requested GPIO %u (%u) is out of range [0..%u] for chip %s\n", idx, p->chip_hwnum,
                    gdev->ngpio - 1u, gdev->label);
            desc = ERR_PTR<gpio_desc>(-EINVAL);
        } else {
            desc = &gdev->descs[p->chip_hwnum];
            *flags = p->flags;
        }
        gpio_device_put(gdev);
        return desc;
    }
    return ERR_PTR<gpio_desc>(-ENOENT);
}

int platform_gpio_count(device* dev, const char* con_id)
{
    mutex_guard guard(&gpio_lookup_lock);
    gpio_lookup_table* table = gpiod_find_lookup_table(dev);
    if (!table)
        return -ENOENT;
    int count = 0;
    for (gpio_lookup_entry* p = table->table; p->key; p++) {
        if ((con_id && p->con_id && !strcmp(con_id, p->con_id)) || (!con_id && !p->con_id))
            count++;
    }
    return count ? count : -ENOENT;
}

gpio_desc* gpiod_fwnode_lookup(fwnode_handle* fwnode, const char* con_id, unsigned int idx, u32* flags)
{
    if (is_of_node(fwnode))
        return of_find_gpio(to_of_node(fwnode), con_id, idx, flags);
    if (is_software_node(fwnode))
        return swnode_find_gpio(fwnode, con_id, idx, flags);
    return ERR_PTR<gpio_desc>(-ENOENT);
}

gpio_desc* gpiod_find_by_fwnode(fwnode_handle* fwnode, const char* con_id, unsigned int idx, u32* flags)
{
    gpio_desc* desc = gpiod_fwnode_lookup(fwnode, con_id, idx, flags);
    if (gpiod_not_found(desc) && !IS_ERR_OR_NULL(fwnode))
        desc = gpiod_fwnode_lookup(fwnode->secondary, con_id, idx, flags);
    return desc;
}

gpio_desc* gpiod_find_and_request(device* consumer, fwnode_handle* fwnode, const char* con_id, unsigned int idx,
                                  gpiod_request_flags flags, const char* label, bool platform_lookup_allowed)
{
    u32 lookupflags = 0;
    gpio_desc* desc = gpiod_find_by_fwnode(fwnode, con_id, idx, &lookupflags);
    if (gpiod_not_found(desc) && platform_lookup_allowed)
        desc = gpiod_find(consumer, con_id, idx, &lookupflags);
    if (IS_ERR(desc))
        return desc;
    int ret = gpiod_request(desc, label);
    if (ret) {
        if (!(ret == -EBUSY && (flags & REQ_NONEXCLUSIVE)))
            return ERR_PTR<gpio_desc>(ret);
        // Shared on purpose: configured by its first user only.
        pr_info("nonexclusive access to GPIO for %s\n", con_id ? con_id : "?");
        return desc;
    }
    ret = gpiod_configure_flags(desc, con_id, lookupflags, flags);
    if (ret < 0) {
        gpiod_put(desc);
        return ERR_PTR<gpio_desc>(ret);
    }
    gpiod_line_state_notify(desc, GPIO_LINE_CHANGED_REQUESTED);
    return desc;
}

gpio_desc* optional(gpio_desc* desc) { return gpiod_not_found(desc) ? nullptr : desc; }

}  // namespace

// ---- Configuration ----

int gpiod_configure_flags(gpio_desc* desc, const char* con_id, u32 lflags, gpiod_request_flags dflags)
{
    if (lflags & LOOKUP_ACTIVE_LOW)
        desc_set(desc, DESC_ACTIVE_LOW);
    if (lflags & LOOKUP_OPEN_DRAIN) {
        desc_set(desc, DESC_OPEN_DRAIN);
    } else if (dflags & REQ_OPEN_DRAIN) {
        // The consumer knows its line is open drain although the
        // description does not say so.
        desc_set(desc, DESC_OPEN_DRAIN);
        gpiod_printk(KERN_WARNING, desc, "enforced open drain please flag it properly in DT/ACPI DSDT/board file\n");
    }
    if (lflags & LOOKUP_OPEN_SOURCE)
        desc_set(desc, DESC_OPEN_SOURCE);
    if (hweight32(lflags & (LOOKUP_PULL_UP | LOOKUP_PULL_DOWN | LOOKUP_PULL_DISABLE)) > 1) {
        gpiod_printk(KERN_ERR, desc,
                     "multiple pull-up, pull-down or pull-disable enabled, invalid configuration\n");
        return -EINVAL;
    }
    if (lflags & LOOKUP_PULL_UP)
        desc_set(desc, DESC_PULL_UP);
    else if (lflags & LOOKUP_PULL_DOWN)
        desc_set(desc, DESC_PULL_DOWN);
    else if (lflags & LOOKUP_PULL_DISABLE)
        desc_set(desc, DESC_BIAS_DISABLED);
    int ret = gpiod_set_transitory(desc, lflags & LOOKUP_TRANSITORY);
    if (ret < 0)
        return ret;
    if (!(dflags & REQ_DIR_SET))
        return 0;
    if (dflags & REQ_DIR_OUT)
        return gpiod_direction_output(desc, !!(dflags & REQ_DIR_HIGH));
    return gpiod_direction_input(desc);
}

// ---- Look-up ----

gpio_desc* gpiod_get_index(device* dev, const char* con_id, unsigned int idx, gpiod_request_flags flags)
{
    fwnode_handle* fwnode = dev ? __dev_fwnode(dev) : nullptr;
    const char* devname = dev ? dev_name(dev) : "?";
    const char* label = con_id ? con_id : devname;
    return gpiod_find_and_request(dev, fwnode, con_id, idx, flags, label, true);
}

gpio_desc* gpiod_get(device* dev, const char* con_id, gpiod_request_flags flags)
{
    return gpiod_get_index(dev, con_id, 0, flags);
}

gpio_desc* gpiod_get_optional(device* dev, const char* con_id, gpiod_request_flags flags)
{
    return gpiod_get_index_optional(dev, con_id, 0, flags);
}

gpio_desc* gpiod_get_index_optional(device* dev, const char* con_id, unsigned int idx, gpiod_request_flags flags)
{
    return optional(gpiod_get_index(dev, con_id, idx, flags));
}

gpio_desc* fwnode_gpiod_get_index(fwnode_handle* fwnode, const char* con_id, int index, gpiod_request_flags flags,
                                  const char* label)
{
    if (index < 0)
        return ERR_PTR<gpio_desc>(-EINVAL);
    return gpiod_find_and_request(nullptr, fwnode, con_id, unsigned(index), flags, label, false);
}

int gpiod_count(device* dev, const char* con_id)
{
    const fwnode_handle* fwnode = dev ? __dev_fwnode(dev) : nullptr;
    int count = -ENOENT;
    if (is_of_node(fwnode))
        count = of_gpio_get_count(dev, con_id);
    else if (is_software_node(fwnode))
        count = swnode_gpio_count(fwnode, con_id);
    if (count < 0)
        count = platform_gpio_count(dev, con_id);
    return count;
}

void gpiod_put(gpio_desc* desc) { gpiod_free(desc); }

void gpiod_put_array(gpio_desc_list* descs)
{
    if (IS_ERR_OR_NULL(descs))
        return;
    for (unsigned i = 0; i < descs->ndescs; i++)
        if (descs->desc[i])
            gpiod_put(descs->desc[i]);
    kfree(descs);
}

namespace {

// Adds the fast-path info when element 0 is line 0 of its chip; false when
// that allocation fails.
bool gpiod_array_add_info(gpio_desc_list** pdescs, unsigned count)
{
    gpio_desc_list* descs = *pdescs;
    gpio_desc* first = descs->desc[0];
    if (gpio_chip_hwgpio(first) != 0)
        return true;
    gpio_chip* gc = first->gdev->chip;
    unsigned words = unsigned(BITS_TO_LONGS(gc->ngpio > count ? gc->ngpio : count));
    size_t list_size = sizeof(gpio_desc_list) + count * sizeof(gpio_desc*);
    size_t info_size = sizeof(gpio_array_info) + 3 * words * sizeof(unsigned long);
    auto* grown = static_cast<gpio_desc_list*>(krealloc(descs, list_size + info_size, GFP_KERNEL));
    if (!grown)
        return false;
    *pdescs = descs = grown;
    auto* info = reinterpret_cast<gpio_array_info*>(reinterpret_cast<char*>(descs) + list_size);
    memset(info, 0, info_size);
    info->get_mask = info->bits;
    info->set_mask = info->get_mask + words;
    info->invert_mask = info->set_mask + words;
    info->desc = descs->desc;
    info->size = count;
    info->chip = gc;
    bitmap_set(info->get_mask, 0, count);
    bitmap_set(info->set_mask, 0, count);
    descs->info = info;

    for (unsigned i = 0; i < count && descs->info; i++) {
        gpio_desc* desc = descs->desc[i];
        if (desc->gdev->chip != gc) {
            __clear_bit(i, info->get_mask);
            __clear_bit(i, info->set_mask);
        } else if (gpio_chip_hwgpio(desc) != i) {
            // A line of the fast chip out of place: with every earlier
            // line on the fast path there is no fast path at all.
            if (bitmap_full(info->get_mask, i)) {
                descs->info = nullptr;
            } else {
                __clear_bit(i, info->get_mask);
                __clear_bit(i, info->set_mask);
            }
        } else {
            if (desc_test(desc, DESC_OPEN_DRAIN) || desc_test(desc, DESC_OPEN_SOURCE))
                __clear_bit(i, info->set_mask);
            if (desc_test(desc, DESC_ACTIVE_LOW))
                __set_bit(i, info->invert_mask);
        }
    }
    return true;
}

}  // namespace

gpio_desc_list* gpiod_get_array(device* dev, const char* con_id, gpiod_request_flags flags)
{
    int count = gpiod_count(dev, con_id);
    if (count < 0)
        return ERR_PTR<gpio_desc_list>(count);
    auto* descs = static_cast<gpio_desc_list*>(
        kzalloc(sizeof(gpio_desc_list) + unsigned(count) * sizeof(gpio_desc*), GFP_KERNEL));
    if (!descs)
        return ERR_PTR<gpio_desc_list>(-ENOMEM);
    for (unsigned i = 0; i < unsigned(count); i++) {
        gpio_desc* desc = gpiod_get_index(dev, con_id, i, flags);
        if (IS_ERR(desc)) {
            gpiod_put_array(descs);
            return ERR_PTR<gpio_desc_list>(int(PTR_ERR(desc)));
        }
        descs->desc[i] = desc;
        descs->ndescs = i + 1;
    }
    if (!gpiod_array_add_info(&descs, unsigned(count))) {
        gpiod_put_array(descs);
        return ERR_PTR<gpio_desc_list>(-ENOMEM);
    }
    return descs;
}

gpio_desc_list* gpiod_get_array_optional(device* dev, const char* con_id, gpiod_request_flags flags)
{
    gpio_desc_list* descs = gpiod_get_array(dev, con_id, flags);
    if (IS_ERR(descs) && PTR_ERR(descs) == -ENOENT)
        return nullptr;
    return descs;
}

// ---- Tables ----

void gpiod_add_lookup_table(gpio_lookup_table* table)
{
    mutex_guard guard(&gpio_lookup_lock);
    list_add_tail(&table->list, &gpio_lookup_list);
}

void gpiod_remove_lookup_table(gpio_lookup_table* table)
{
    if (!table)
        return;
    mutex_guard guard(&gpio_lookup_lock);
    list_del(&table->list);
}

// ---- Own lines and hogs ----

gpio_desc* gpiochip_request_own_desc(gpio_chip* gc, unsigned int hwnum, const char* label, u32 lflags,
                                     gpiod_request_flags dflags)
{
    gpio_desc* desc = gpiochip_get_desc(gc, hwnum);
    if (IS_ERR(desc)) {
        chip_printk(KERN_ERR, gc, "failed to get GPIO descriptor\n");
        return desc;
    }
    int ret = gpiod_request_commit(desc, label);
    if (ret < 0)
        return ERR_PTR<gpio_desc>(ret);
    ret = gpiod_configure_flags(desc, label, lflags, dflags);
    if (ret) {
        chip_printk(KERN_ERR, gc, "setup of own GPIO %s failed\n", label);
        gpiod_free_commit(desc);
        return ERR_PTR<gpio_desc>(ret);
    }
    return desc;
}

void gpiochip_free_own_desc(gpio_desc* desc)
{
    if (desc)
        gpiod_free_commit(desc);
}

int gpiod_hog(gpio_desc* desc, const char* name, u32 lflags, gpiod_request_flags dflags)
{
    gpio_chip* gc = gpiod_to_chip(desc);
    unsigned hwnum = gpio_chip_hwgpio(desc);
    gpio_desc* local = gpiochip_request_own_desc(gc, hwnum, name, lflags, dflags);
    if (IS_ERR(local)) {
        int ret = int(PTR_ERR(local));
        pr_err("requesting hog GPIO %s (chip %s, offset %d) failed, %d\n", name, gc->label, int(hwnum), ret);
        return ret;
    }
    desc_set(desc, DESC_HOGGED);
    return 0;
}

void gpiochip_free_hogs(gpio_chip* gc)
{
    gpio_device* gdev = gc->gpiodev;
    for (unsigned i = 0; i < gdev->ngpio; i++)
        if (desc_test(&gdev->descs[i], DESC_HOGGED))
            gpiochip_free_own_desc(&gdev->descs[i]);
}

namespace {

void gpiochip_machine_hog(gpio_chip* gc, gpio_machine_hog* hog)
{
    gpio_desc* desc = gpiochip_get_desc(gc, hog->chip_hwnum);
    if (IS_ERR(desc)) {
        chip_printk(KERN_ERR, gc, "%s: unable to get GPIO desc: %ld\n", "gpiochip_machine_hog", PTR_ERR(desc));
        return;
    }
    if (desc_test(desc, DESC_HOGGED))
        return;
    int rv = gpiod_hog(desc, hog->line_name, hog->lflags, hog->dflags);
    if (rv)
        gpiod_printk(KERN_ERR, desc, "%s: unable to hog GPIO line (%s:%u): %d\n", "gpiochip_machine_hog",
                     hog->chip_label, hog->chip_hwnum, rv);
}

}  // namespace

void machine_gpiochip_add(gpio_chip* gc)
{
    if (!gc->label)
        return;
    mutex_guard guard(&gpio_machine_hogs_mutex);
    for (gpio_machine_hog& hog : list_entries<&gpio_machine_hog::list>(&gpio_machine_hogs))
        if (!strcmp(gc->label, hog.chip_label))
            gpiochip_machine_hog(gc, &hog);
}

void gpiod_add_hogs(gpio_machine_hog* hogs)
{
    mutex_guard guard(&gpio_machine_hogs_mutex);
    for (gpio_machine_hog* hog = hogs; hog->chip_label; hog++) {
        list_add_tail(&hog->list, &gpio_machine_hogs);
        gpio_device* gdev = gpio_device_find_by_label(hog->chip_label);
        if (gdev) {
            gpio_chip* gc = gdev->chip;
            if (gc)
                gpiochip_machine_hog(gc, hog);
            gpio_device_put(gdev);
        }
    }
}

void gpiod_remove_hogs(gpio_machine_hog* hogs)
{
    mutex_guard guard(&gpio_machine_hogs_mutex);
    for (gpio_machine_hog* hog = hogs; hog->chip_label; hog++)
        list_del(&hog->list);
}

}  // namespace orvek
