// Managed I/O mappings and the managed table of PCI BAR mappings.
#include <orvek/bug.h>
#include <orvek/device.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/io.h>
#include <orvek/iomap.h>
#include <orvek/of_address.h>
#include <orvek/pci.h>

namespace orvek {

namespace {

// The record holds one pointer, the mapped address, hence the double indirection. The three
// releases below have nothing to undo, so their records just disappear.
void devm_ioremap_release(device*, void* res) { iounmap(*static_cast<void**>(res)); }
void devm_ioport_map_release(device*, void*) {}
void devm_arch_phys_ac_add_release(device*, void*) {}
void devm_arch_io_free_memtype_wc_release(device*, void*) {}

// Picks out one record among those sharing a release function, by comparing the stored address
// with the one the caller passes.
int devm_addr_match(device*, void* res, void* match_data) { return *static_cast<void**>(res) == match_data; }

// The record is allocated before mapping, so that a successful mapping can always be registered
// and never has to be undone for lack of memory. Null means that either step failed.
template <typename Map>
void* devm_map(device* dev, dr_release_t release, const char* name, Map map)
{
    auto* ptr = static_cast<void**>(__devres_alloc_node(release, sizeof(void*), GFP_KERNEL, -1, name));
    if (!ptr)
        return nullptr;
    void* addr = map();
    if (addr) {
        *ptr = addr;
        devres_add(dev, ptr);
    } else {
        // The record was never added to the device, so it is freed directly and its release
        // function does not run.
        devres_free(ptr);
    }
    return addr;
}

// Keeps arg in a managed record and does nothing else with it. The result is 0 or -ENOMEM.
template <typename T>
int devm_record_only(device* dev, dr_release_t release, const char* name, T arg)
{
    auto* rec = static_cast<T*>(__devres_alloc_node(release, sizeof(T), GFP_KERNEL, -1, name));
    if (!rec)
        return -ENOMEM;
    *rec = arg;
    devres_add(dev, rec);
    return 0;
}

}  // namespace

void* devm_ioremap(device* dev, resource_size_t offset, resource_size_t size)
{
    return devm_map(dev, devm_ioremap_release, "devm_ioremap_release", [=] { return ioremap(offset, size); });
}

// An uncached mapping is the plain mapping on this machine.
void* devm_ioremap_uc(device* dev, resource_size_t offset, resource_size_t size)
{
    return devm_ioremap(dev, offset, size);
}

void* devm_ioremap_wc(device* dev, resource_size_t offset, resource_size_t size)
{
    return devm_map(dev, devm_ioremap_release, "devm_ioremap_release", [=] { return ioremap_wc(offset, size); });
}

void devm_iounmap(device* dev, void* addr)
{
    // devres_destroy drops the record without calling its release function, so the unmapping below
    // is still needed and happens only once. The warning means that addr had no record on this
    // device.
    WARN_ON(devres_destroy(dev, devm_ioremap_release, devm_addr_match, addr));
    iounmap(addr);
}

void* devm_ioport_map(device* dev, unsigned long port, unsigned int nr)
{
    return devm_map(dev, devm_ioport_map_release, "devm_ioport_map_release", [=] { return ioport_map(port, nr); });
}

void devm_ioport_unmap(device* dev, void* addr)
{
    WARN_ON(devres_destroy(dev, devm_ioport_map_release, devm_addr_match, addr));
}

// This machine has no write-combining registers to program: the calls are
// only recorded.
int devm_arch_phys_wc_add(device* dev, unsigned long base, unsigned long)
{
    return devm_record_only(dev, devm_arch_phys_ac_add_release, "devm_arch_phys_ac_add_release", base);
}

int devm_arch_io_reserve_memtype_wc(device* dev, resource_size_t start, resource_size_t)
{
    return devm_record_only(dev, devm_arch_io_free_memtype_wc_release, "devm_arch_io_free_memtype_wc_release",
                            start);
}

// Checks, claims and maps a memory resource. Failures come back as error pointers, not null, so
// callers must test with IS_ERR: -EINVAL for a bad resource, -EBUSY for a claimed region, -ENOMEM
// for the rest.
void* devm_ioremap_resource(device* dev, const resource* res)
{
    BUG_ON(!dev);
    if (!res || resource_type(res) != IORESOURCE_MEM) {
        dev_err(dev, "invalid resource %pR\n", res);
        return ERR_PTR(-EINVAL);
    }
    resource_size_t size = resource_size(res);
    // The name is managed memory, because it has to outlive this call along with the region that
    // carries it.
    char* pretty_name = res->name ? devm_kasprintf(dev, GFP_KERNEL, "%s %s", dev_name(dev), res->name)
                                  : devm_kasprintf(dev, GFP_KERNEL, "%s", dev_name(dev));
    if (!pretty_name) {
        dev_err(dev, "can't generate pretty name for resource %pR\n", res);
        return ERR_PTR(-ENOMEM);
    }
    if (!__devm_request_region(dev, &iomem_resource, res->start, size, pretty_name)) {
        dev_err(dev, "can't request region for resource %pR\n", res);
        return ERR_PTR(-EBUSY);
    }
    // This machine cannot make a non-posted mapping.
    void* dest = (res->flags & IORESOURCE_MEM_NONPOSTED) ? nullptr : devm_ioremap(dev, res->start, size);
    // A non-posted request and a failed mapping both end here, and both give -ENOMEM.
    if (!dest) {
        dev_err(dev, "ioremap failed for resource %pR\n", res);
        // The region was claimed above and would otherwise stay claimed until the device lets go
        // of its managed resources.
        __devm_release_region(dev, &iomem_resource, res->start, size);
        return ERR_PTR(-ENOMEM);
    }
    return dest;
}

void* devm_of_iomap(device* dev, device_node* node, int index, resource_size_t* size)
{
    resource res;
    if (of_address_to_resource(node, index, &res))
        return ERR_PTR(-EINVAL);
    // The size is written before the mapping is tried, so it is set even when the mapping then
    // fails.
    if (size)
        *size = resource_size(&res);
    return devm_ioremap_resource(dev, &res);
}

namespace {

// One slot per standard BAR, indexed by BAR number; null marks a BAR that is not mapped.
struct pcim_iomap_devres {
    void* table[PCI_STD_NUM_BARS];
};

// Unmaps whatever is still in the table when the device's managed resources are released. Slots
// cleared by pcim_iounmap are skipped, which avoids unmapping them twice.
void pcim_iomap_release(device* gendev, void* res)
{
    pci_dev* dev = to_pci_dev(gendev);
    auto* dr = static_cast<pcim_iomap_devres*>(res);
    for (void* addr : dr->table)
        if (addr)
            pci_iounmap(dev, addr);
}

}  // namespace

// Finds the device's single table or creates it on first use, so even a plain lookup may allocate
// and may return null.
void** pcim_iomap_table(pci_dev* pdev)
{
    auto* dr = static_cast<pcim_iomap_devres*>(devres_find(&pdev->dev, pcim_iomap_release, nullptr, nullptr));
    if (dr)
        return dr->table;
    void* new_dr = __devres_alloc_node(pcim_iomap_release, sizeof(pcim_iomap_devres), GFP_KERNEL, -1,
                                       "pcim_iomap_release");
    if (!new_dr)
        return nullptr;
    // devres_get searches again and adds the new table only if there is still none; otherwise it
    // frees new_dr and returns the existing one. new_dr must not be used after this.
    dr = static_cast<pcim_iomap_devres*>(devres_get(&pdev->dev, new_dr, nullptr, nullptr));
    return dr->table;
}

void* pcim_iomap(pci_dev* pdev, int bar, unsigned long maxlen)
{
    BUG_ON(bar >= PCI_STD_NUM_BARS);
    void** tbl = pcim_iomap_table(pdev);
    if (!tbl || tbl[bar])  // a BAR is mapped once
        return nullptr;
    // A failed mapping stores null, so the slot stays free for another attempt.
    tbl[bar] = pci_iomap(pdev, bar, maxlen);
    return tbl[bar];
}

void pcim_iounmap(pci_dev* pdev, void* addr)
{
    pci_iounmap(pdev, addr);
    void** iomap = pcim_iomap_table(pdev);
    if (!iomap)
        return;
    // The slot is cleared so that the release function does not unmap the address again. An
    // address found in no slot ends in the warning.
    for (int i = 0; i < PCI_STD_NUM_BARS; i++) {
        if (iomap[i] == addr) {
            iomap[i] = nullptr;
            return;
        }
    }
    WARN_ON(1);
}

// Claims and maps each BAR in mask, or none of them: a failure undoes the earlier ones. Bits at or
// above PCI_STD_NUM_BARS must be clear, since pcim_iomap stops on such a BAR.
int pcim_iomap_regions(pci_dev* pdev, int mask, const char* name)
{
    void** iomap = pcim_iomap_table(pdev);
    if (!iomap)
        return -ENOMEM;
    int i, rc;
    for (i = 0; i < DEVICE_COUNT_RESOURCE; i++) {
        if (!(mask & (1 << i)))
            continue;
        // rc is set ahead of each step, so the jump carries the right error code.
        rc = -EINVAL;
        if (!pci_resource_len(pdev, i))
            goto err_inval;
        rc = pci_request_region(pdev, i, name);
        if (rc)
            goto err_inval;
        rc = -ENOMEM;
        if (!pcim_iomap(pdev, i, 0))
            goto err_region;
    }
    return 0;

err_region:
    // BAR i was claimed but not mapped, so only its region is given back before the common undo.
    pci_release_region(pdev, i);
err_inval:
    // Walks back over the BARs already finished. With mask 0x5 and a failure at BAR 2, i = 1 is
    // skipped and BAR 0 is unmapped and released.
    while (--i >= 0) {
        if (!(mask & (1 << i)))
            continue;
        pcim_iounmap(pdev, iomap[i]);
        pci_release_region(pdev, i);
    }
    return rc;
}

int pcim_iomap_regions_request_all(pci_dev* pdev, int mask, const char* name)
{
    // The BARs in mask are left out because pcim_iomap_regions claims them itself, and a second
    // claim would fail. With six BARs, mask 0x05 gives 0x3f & ~0x05 = 0x3a.
    int request_mask = ((1 << PCI_STD_NUM_BARS) - 1) & ~mask;
    int rc = pci_request_selected_regions(pdev, request_mask, name);
    if (rc)
        return rc;
    rc = pcim_iomap_regions(pdev, mask, name);
    // pcim_iomap_regions has already undone its own part, so only the regions claimed here remain.
    if (rc)
        pci_release_selected_regions(pdev, request_mask);
    return rc;
}

// Undoes pcim_iomap_regions; mask should name only BARs that are currently mapped. Regions claimed
// for other BARs by pcim_iomap_regions_request_all stay claimed.
void pcim_iounmap_regions(pci_dev* pdev, int mask)
{
    void** iomap = pcim_iomap_table(pdev);
    if (!iomap)
        return;
    for (int i = 0; i < PCI_STD_NUM_BARS; i++) {
        if (!(mask & (1 << i)))
            continue;
        pcim_iounmap(pdev, iomap[i]);
        pci_release_region(pdev, i);
    }
}

}  // namespace orvek
