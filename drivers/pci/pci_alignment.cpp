// The "resource_alignment" setting: device-list entries, each with an
// optional "order@" prefix, whose matching devices get their memory BARs
// aligned (and, for a plain order, sized) to 2^order so that they are
// reassigned. The text comes from "pci=resource_alignment=" and the PCI bus
// type's "resource_alignment" attribute.
#include "pci.h"

#include <orvek/init.h>
#include <orvek/page_layout.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/spinlock.h>
#include <orvek/string.h>
#include <orvek/sysfs.h>

namespace orvek {

namespace {

// Held while the setting's text is read and while its pointer is swapped, so the text a reader is
// parsing can't be freed under it.
constinit spinlock_t resource_alignment_lock = {};

// Parses a decimal order at p and the "@" after it; false without one.
bool parse_order(const char* p, int* order, const char** end)
{
    const char* q = p;
    // A sign is accepted so that "-3@" still counts as an order: the caller then rejects the
    // negative value and falls back to 12, instead of handing "-3@" to the device matcher.
    if (*q == '-' || *q == '+')
        q++;
    if (*q < '0' || *q > '9')
        return false;
    long v = 0;
    while (*q >= '0' && *q <= '9') {
        // Further digits are skipped, not added, so v stays at or below 9999999: it can't
        // overflow, yet remains far above the 63 the caller accepts.
        if (v < 1000000)
            v = v * 10 + (*q - '0');
        q++;
    }
    // Without the "@" the digits belong to the device entry itself. Neither output has been
    // written yet, so the caller goes on from its own p with the default order.
    if (*q != '@')
        return false;
    *order = int(*p == '-' ? -v : v);
    *end = q + 1;
    return true;
}

// The alignment the setting asks for dev, and whether the resources are to
// be sized to it as well.
resource_size_t pci_specified_resource_alignment(pci_dev* dev, bool* resize)
{
    // The platform's default is the result when no entry matches or the text can't be parsed.
    resource_size_t align = pcibios_default_alignment();
    spin_lock(&resource_alignment_lock);
    const char* p = resource_alignment_param;
    if (!p || !*p)
        goto out;
    if (pci_has_flag(PCI_PROBE_ONLY)) {
        // 0 makes pci_reassigndev_resource_alignment return before it touches the device, so the
        // platform default is dropped here too.
        align = 0;
        pr_info_once("PCI: Ignoring requested alignments (PCI_PROBE_ONLY)\n");
        goto out;
    }
    while (*p) {
        int order = 12;
        int parsed;
        const char* rest;
        if (parse_order(p, &parsed, &rest)) {
            order = parsed;
            if (order < 0 || order > 63) {
                pr_err("PCI: Invalid requested alignment (order %d)\n", order);
                order = 12;
            }
            p = rest;
        }
        int ret = pci_dev_str_match(dev, p, &p);
        // The first matching entry wins. "20@" gives 0x100000, no prefix gives 0x1000, and orders
        // 32 to 63 give 0, which leaves the device alone. resize stays false just for the platform
        // default.
        if (ret == 1) {
            *resize = true;
            // Resource addresses are 32 bits wide here.
            align = order >= 32 ? 0 : resource_size_t(1) << order;
            break;
        }
        if (ret < 0) {
            pr_err("PCI: Can't parse resource_alignment parameter: %s\n", p);
            break;
        }
        if (*p != ';' && *p != ',')
            break;
        p++;
    }
out:
    spin_unlock(&resource_alignment_lock);
    return align;
}

// With resize, a 0x100-byte BAR asked for 0x1000 becomes 0 to 0xfff and is aligned through its
// size. Without it, the BAR keeps its size as 0x1000 to 0x10ff, and STARTALIGN makes the start
// carry the alignment.
void pci_request_resource_alignment(pci_dev* dev, int bar, resource_size_t align, bool resize)
{
    resource* r = &dev->resource[bar];
    const char* r_name = pci_resource_name(dev, unsigned(bar));
    if (!(r->flags & IORESOURCE_MEM))
        return;
    if (r->flags & IORESOURCE_PCI_FIXED) {
        pci_info(dev, "%s %pR: ignoring requested alignment %#llx\n", r_name, r, static_cast<unsigned long long>(align));
        return;
    }
    resource_size_t size = resource_size(r);
    // A BAR is naturally aligned to its size, so one at least this large already meets the
    // request.
    if (size >= align)
        return;
    pci_info(dev, "%s %pR: requesting alignment to %#llx\n", r_name, r, static_cast<unsigned long long>(align));
    if (resize) {
        r->start = 0;
        r->end = align - 1;
    } else {
        r->flags &= ~IORESOURCE_SIZEALIGN;
        r->flags |= IORESOURCE_STARTALIGN;
        r->start = align;
        r->end = r->start + size - 1;
    }
    r->flags |= IORESOURCE_UNSET;
}

ssize_t resource_alignment_show(const bus_type*, char* buf)
{
    ssize_t count = 0;
    spin_guard guard(&resource_alignment_lock);
    if (resource_alignment_param)
        count = sysfs_emit(buf, "%s\n", resource_alignment_param);
    return count;
}

ssize_t resource_alignment_store(const bus_type*, const char* buf, size_t count)
{
    // Leaves room for the newline and the terminating null that the show function adds within one
    // page.
    if (count > PAGE_SIZE - 2)
        return -EINVAL;
    const char* nl = static_cast<const char*>(memchr(buf, '\n', count));
    size_t len = nl ? size_t(nl - buf) : count;
    char* param = kstrndup(buf, len, GFP_KERNEL);
    if (!param)
        return -ENOMEM;
    const char* old;
    {
        spin_guard guard(&resource_alignment_lock);
        // The swap happens under the lock and the old text is freed after it, when no reader
        // holding the lock can still have the old pointer.
        old = resource_alignment_param;
        if (*param) {
            resource_alignment_param = param;
        } else {
            kfree(param);
            resource_alignment_param = nullptr;
        }
    }
    kfree(old);
    return ssize_t(count);
}

}  // namespace

const bus_attribute bus_attr_resource_alignment = {
    {"resource_alignment", 0644}, resource_alignment_show, resource_alignment_store};

namespace {

int pci_resource_alignment_sysfs_init()
{
    return bus_create_file(&pci_bus_type, &bus_attr_resource_alignment);
}
// Runs after the postcore_initcall that registers pci_bus_type, which the file is added to.
late_initcall(pci_resource_alignment_sysfs_init);

}  // namespace

void pci_reassigndev_resource_alignment(pci_dev* dev)
{
    if (dev->is_virtfn)
        return;
    bool resize = false;
    resource_size_t align = pci_specified_resource_alignment(dev, &resize);
    if (!align)
        return;
    if (dev->hdr_type == PCI_HEADER_TYPE_NORMAL && (dev->class_ >> 8) == PCI_CLASS_BRIDGE_HOST) {
        pci_warn(dev, "Can't reassign resources to host bridge\n");
        return;
    }
    // Memory decoding goes off before the resources change, so the device stops answering at
    // addresses it is about to lose.
    u16 command;
    pci_read_config_word(dev, PCI_COMMAND, &command);
    command &= u16(~PCI_COMMAND_MEMORY);
    pci_write_config_word(dev, PCI_COMMAND, command);
    for (int i = 0; i <= PCI_ROM_RESOURCE; i++)
        pci_request_resource_alignment(dev, i, align, resize);
    if (dev->hdr_type == PCI_HEADER_TYPE_BRIDGE) {
        for (int i = PCI_BRIDGE_RESOURCES; i < DEVICE_COUNT_RESOURCE; i++) {
            resource* r = &dev->resource[i];
            if (!(r->flags & IORESOURCE_MEM))
                continue;
            r->flags |= IORESOURCE_UNSET;
            // The end is computed before the start is cleared, as the size depends on both:
            // 0xe0000000 to 0xe00fffff becomes 0 to 0xfffff. The windows must be assigned again
            // because the BARs behind them may move or grow.
            r->end = resource_size(r) - 1;
            r->start = 0;
        }
        pci_disable_bridge_window(dev);
    }
}

}  // namespace orvek
