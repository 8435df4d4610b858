// Entries of the device-list options ("resource_alignment=",
// "disable_acs_redir="): a device named by its IDs ("pci:vvvv:dddd[:ssss:
// ssss]", 0 matching anything) or by its path from the root
// ("[domain:]bus:slot.fn" followed by "/slot.fn" for each bridge on the
// way down).
#include "pci.h"

#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>

namespace orvek {

namespace {

int pci_dev_str_match_path(const pci_dev* dev, const char* path, const char** endptr)
{
    const char* semi = strchr(path, ';');
    *endptr = semi ? semi : path + strlen(path);
    char* wpath = kmemdup_nul(path, size_t(*endptr - path), GFP_ATOMIC);
    if (!wpath)
        return -ENOMEM;

    int ret;
    unsigned int seg, bus, slot, func;
    char end;
    // From the end of the path: the device, then each bridge above it.
    for (char* p; (p = strrchr(wpath, '/'));) {
        if (sscanf(p, "/%x.%x%c", &slot, &func, &end) != 2) {
            ret = -EINVAL;
            goto out;
        }
        if (dev->devfn != PCI_DEVFN(slot, func)) {
            ret = 0;
            goto out;
        }
        dev = pci_upstream_bridge(const_cast<pci_dev*>(dev));
        if (!dev) {
            ret = 0;
            goto out;
        }
        *p = 0;
    }
    // The first component names the topmost device.
    if (sscanf(wpath, "%x:%x:%x.%x%c", &seg, &bus, &slot, &func, &end) != 4) {
        seg = 0;
        if (sscanf(wpath, "%x:%x.%x%c", &bus, &slot, &func, &end) != 3) {
            ret = -EINVAL;
            goto out;
        }
    }
    ret = seg == unsigned(pci_domain_nr(dev->bus)) && bus == dev->bus->number && dev->devfn == PCI_DEVFN(slot, func);
out:
    kfree(wpath);
    return ret;
}

}  // namespace

int pci_dev_str_match(const pci_dev* dev, const char* p, const char** endptr)
{
    if (!strncmp(p, "pci:", 4)) {
        p += 4;
        unsigned short vendor, device, subsystem_vendor, subsystem_device;
        int count;
        if (sscanf(p, "%hx:%hx:%hx:%hx%n", &vendor, &device, &subsystem_vendor, &subsystem_device, &count) != 4) {
            if (sscanf(p, "%hx:%hx%n", &vendor, &device, &count) != 2)
                return -EINVAL;
            subsystem_vendor = 0;
            subsystem_device = 0;
        }
        p += count;
        *endptr = p;
        return (!vendor || vendor == dev->vendor) && (!device || device == dev->device) &&
               (!subsystem_vendor || subsystem_vendor == dev->subsystem_vendor) &&
               (!subsystem_device || subsystem_device == dev->subsystem_device);
    }
    return pci_dev_str_match_path(dev, p, endptr);
}

}  // namespace orvek
