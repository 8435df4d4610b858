// The board's PCI host controllers: their records and PCI domains, the
// decoding of a controller node's "ranges" into its I/O and memory windows,
// the boot-time scan of every controller and the survey that claims the
// firmware's assignments and reserves the legacy regions, the hooks the PCI
// core calls per bus and per device, the legacy-interrupt mapping of each
// device, and the platform's rows of the fixup table.
//
// Everything here runs at boot or under the PCI core's rescan/remove lock,
// on the one CPU; the domain bitmap changes by atomic bit operations and
// the interrupt-mapping list under its mutex.
#include <orvek/arch/machdep.h>
#include <orvek/arch/pci-bridge.h>
#include <orvek/bitops.h>
#include <orvek/bug.h>
#include <orvek/device.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/find.h>
#include <orvek/init.h>
#include <orvek/io.h>
#include <orvek/irq.h>
#include <orvek/irqdomain.h>
#include <orvek/mutex.h>
#include <orvek/notifier.h>
#include <orvek/of.h>
#include <orvek/of_address.h>
#include <orvek/of_pci.h>
#include <orvek/printk.h>
#include <orvek/slab.h>

namespace orvek {

// Turns host controller records into scanned buses with claimed addresses. A record from
// pcibios_alloc_controller joins pci_controller_list and gets its windows from
// pci_process_bridge_OF_ranges; pcibios_init later walks that list, scans each root bus and then
// surveys the whole bus tree. So the windows must be filled before the scan, and the scan must be
// done before the survey. Resource flags carry the state between these phases: zero flags mean an
// absent window, IORESOURCE_UNSET an address still to be assigned, and a non-null parent a
// resource already claimed. Platform differences go through the controller's hooks and ppc_md,
// where a null pointer selects the default.
LIST_HEAD(pci_controller_list);
resource_size_t pci_dram_offset;
bool pci_renumber_buses;
unsigned int pci_bus_number_step = 1;

namespace {

// One bit per 16-bit domain number, so the bitmap takes 8 KiB. The mask 0xffff in get_phb_number
// must stay equal to MAX_PHBS - 1, or a requested number could index past the bitmap.
constexpr unsigned MAX_PHBS = 0x10000;
unsigned long pci_domain_bitmap[MAX_PHBS / BITS_PER_LONG];

// The interrupt numbers handed to PCI devices, one record each.
struct pci_intx_virq {
    // Devices that share an interrupt line share one record. The refcount is the number of devices
    // added with this virq, and the mapping is disposed of when it reaches zero. The virq is never
    // 0 here, because pci_read_irq_line records nothing without a mapping.
    int virq;
    int refcount;
    list_head list_node;
};
LIST_HEAD(intx_list);
DEFINE_MUTEX(intx_mutex);

// The domain a node asks for: its domain property, its 64-bit
// "ibm,opal-phbid", its alias id for "pci", or cell 1 of its "reg"; false
// when it has none. Any value counts, its top bit set included.
bool phb_number_candidate(device_node* dn, u32* candidate)
{
    // The sources are tried in a fixed order and the first one present wins, even if its number
    // later proves to be taken. The signed results use a negative value for "absent", so 0 is a
    // valid request.
    int phb_id = of_get_pci_domain_nr(dn);
    if (phb_id >= 0) {
        *candidate = u32(phb_id);
        return true;
    }
    u64 prop;
    if (!of_property_read_u64(dn, "ibm,opal-phbid", &prop)) {
        *candidate = u32(prop);
        return true;
    }
    int id = of_alias_get_id(dn, "pci");
    if (id >= 0) {
        *candidate = u32(id);
        return true;
    }
    return !of_property_read_u32_index(dn, "reg", 1, candidate);
}

// Only the low 16 bits of the request count: 0x12340005 asks for domain 5. Test and set is one
// step, so a number that is already in use falls through to the search instead of being shared. A
// node's domain can therefore depend on which controllers were registered before it.
int get_phb_number(device_node* dn)
{
    u32 candidate;
    if (phb_number_candidate(dn, &candidate)) {
        unsigned phb = candidate & 0xffff;
        if (!test_and_set_bit(phb, pci_domain_bitmap))
            return int(phb);
    }
    // The number asked for is taken, or none was: the first free one.
    unsigned long phb = _find_first_zero_bit(pci_domain_bitmap, MAX_PHBS);
    BUG_ON(phb >= MAX_PHBS);
    set_bit(phb, pci_domain_bitmap);
    return int(phb);
}

}  // namespace

pci_controller* pcibios_alloc_controller(device_node* dev)
{
    auto* phb = static_cast<pci_controller*>(kzalloc(sizeof(pci_controller), GFP_KERNEL));
    if (!phb)
        return nullptr;
    // The record starts zeroed, so its hooks are null and its windows have no flags until someone
    // fills them in. The domain number is taken here and given back by pcibios_free_controller,
    // which also unlinks the record.
    phb->global_number = get_phb_number(dev);
    list_add_tail(&phb->controller_link, &pci_controller_list);
    phb->dt_node = dev;
    // Remembers whether the slab allocator was up when the record was made;
    // pcibios_free_controller passes the record to kfree only in that case.
    phb->slab_allocated = slab_is_available();
    return phb;
}

void pcibios_free_controller(pci_controller* phb)
{
    if (unsigned(phb->global_number) < MAX_PHBS)
        clear_bit(unsigned(phb->global_number), pci_domain_bitmap);
    list_del(&phb->controller_link);
    if (phb->slab_allocated)
        kfree(phb);
}

// Release callback form of pcibios_free_controller: the bridge's release_data must hold the
// controller record, which is gone after this call.
void pcibios_free_controller_deferred(pci_host_bridge* bridge)
{
    auto* phb = static_cast<pci_controller*>(bridge->release_data);
    pcibios_free_controller(phb);
}

// Distance of this controller's port mapping from isa_io_base, the origin of the kernel's port
// numbers. It is 0 for the controller whose mapping became isa_io_base. A mapping below the base
// gives a wrapped unsigned value, which still comes out right when it is added to or subtracted
// from addresses of the same width.
resource_size_t pcibios_io_space_offset(pci_controller* hose)
{
    return resource_size_t(reinterpret_cast<unsigned long>(hose->io_virt_base) - isa_io_base);
}

// Moves the I/O window from bus port numbers to kernel port numbers. With isa_io_base at
// 0xf0000000 and this controller mapped at 0xf1000000, ports 0..0xffff become
// 0x1000000..0x100ffff. The offset is added in place, so a second call on the same controller
// would shift the window twice; pcibios_scan_phb makes the call once per scan.
void pcibios_setup_phb_io_space(pci_controller* hose)
{
    resource_size_t offset = pcibios_io_space_offset(hose);
    hose->io_resource.start += offset;
    hose->io_resource.end += offset;
}

int pci_domain_nr(const pci_bus* bus) { return pci_bus_to_host(bus)->global_number; }

// Returns the node with a reference taken, which the caller has to drop.
device_node* pcibios_get_phb_of_node(pci_bus* bus)
{
    pci_controller* hose = pci_bus_to_host(bus);
    return of_node_get(hose->dt_node);
}

// Tests the node itself and then its ancestors, so the node of a device deep below a bridge also
// leads to its controller. The result is null when no node on the way to the root belongs to a
// registered controller.
pci_controller* pci_find_hose_for_OF_device(device_node* node)
{
    while (node) {
        for (pci_controller& hose : list_entries<&pci_controller::controller_link>(&pci_controller_list)) {
            if (hose.dt_node == node)
                return &hose;
        }
        node = of_get_parent(node);
    }
    return nullptr;
}

void pci_process_bridge_OF_ranges(pci_controller* hose, device_node* dev, int primary)
{
    int memno = 0;
    pr_info("PCI host bridge %pOF %s ranges:\n", dev, primary ? "(primary)" : "");
    of_pci_range_parser parser;
    if (of_pci_range_parser_init(&parser, dev))
        return;
    of_pci_range range;
    // Ranges are taken in the order of the property. A "continue" inside the switch goes on to the
    // next range, so a skipped one leaves no resource behind and uses up no memory slot.
    while (of_pci_range_parser_one(&parser, &range)) {
        if (range.cpu_address == OF_BAD_ADDR || range.size == 0)
            continue;
        resource* res = nullptr;
        switch (range.flags & IORESOURCE_TYPE_BITS) {
        case IORESOURCE_IO:
            pr_info("  IO 0x%016llx..0x%016llx -> 0x%016llx\n", (unsigned long long)range.cpu_address,
                    (unsigned long long)(range.cpu_address + range.size - 1), (unsigned long long)range.bus_address);
            // A nonzero io_space_size doubles as the mark that an I/O window was already taken:
            // the first usable I/O range wins and later ones are only logged.
            if (hose->io_space_size) {
                pr_info(" \\--> Skipped (too many) !\n");
                continue;
            }
            // Port numbers are 32-bit offsets from the I/O base: more than
            // 16 MiB of them is never needed.
            if (range.size > 0x01000000)
                range.size = 0x01000000;
            hose->io_virt_base = ioremap(phys_addr_t(range.cpu_address), size_t(range.size));
            if (primary)
                isa_io_base = reinterpret_cast<unsigned long>(hose->io_virt_base);
            hose->io_space_size = u32(range.bus_address + range.size);
            hose->io_phys_base = u32(range.cpu_address - range.bus_address);
            res = &hose->io_resource;
            // The I/O resource is kept in bus port numbers rather than CPU addresses, so the
            // common code below must see the bus address here. pcibios_setup_phb_io_space adds the
            // kernel offset later.
            range.cpu_address = range.bus_address;
            break;
        case IORESOURCE_MEM:
            pr_info(" MEM 0x%016llx..0x%016llx -> 0x%016llx %s\n", (unsigned long long)range.cpu_address,
                    (unsigned long long)(range.cpu_address + range.size - 1), (unsigned long long)range.bus_address,
                    (range.flags & IORESOURCE_PREFETCH) ? "Prefetch" : "");
            if (memno >= 3) {
                pr_info(" \\--> Skipped (too many) !\n");
                continue;
            }
            // A memory window starting at bus address 0 reaches the low ISA addresses. The primary
            // controller's window always sets isa_mem_base; another controller's does so only
            // while it is still 0.
            if (range.bus_address == 0) {
                if (primary || isa_mem_base == 0)
                    isa_mem_base = phys_addr_t(range.cpu_address);
                hose->low_mem_phys = u32(range.cpu_address);
                hose->low_mem_size = u32(range.size);
            }
            // The offset is CPU address minus bus address: a range at CPU 0xc0000000 for bus
            // 0x80000000 gives 0x40000000. It has the same index as the resource, and both the
            // survey and the bridge checks rely on that pairing.
            hose->mem_offset[memno] = u32(range.cpu_address - range.bus_address);
            res = &hose->mem_resources[memno++];
            break;
        default:
            continue;
        }
        res->name = of_node_full_name(dev);
        res->flags = range.flags;
        res->start = resource_size_t(range.cpu_address);
        res->end = resource_size_t(range.cpu_address + range.size - 1);
        // The window starts outside any resource tree. pcibios_allocate_bus_resources skips a
        // window whose parent is set, so a stale link would keep it from being claimed.
        res->parent = res->child = res->sibling = nullptr;
    }
}

void pcibios_scan_phb(pci_controller* hose)
{
    device_node* node = hose->dt_node;
    // Must come before the I/O window is listed: the window is shifted into kernel port numbers
    // here, and the same offset is then handed over with it so that the core can translate back to
    // bus numbers.
    pcibios_setup_phb_io_space(hose);

    LIST_HEAD(resources);
    if (hose->io_resource.flags)
        pci_add_resource_offset(&resources, &hose->io_resource, pcibios_io_space_offset(hose));
    for (int i = 0; i < 3; i++) {
        resource* res = &hose->mem_resources[i];
        if (res->flags)
            pci_add_resource_offset(&resources, res, hose->mem_offset[i]);
    }
    hose->bus_numbers.start = resource_size_t(hose->first_bus);
    hose->bus_numbers.end = resource_size_t(hose->last_bus);
    hose->bus_numbers.flags = IORESOURCE_BUS;
    pci_add_resource(&resources, &hose->bus_numbers);

    pci_bus* bus = pci_create_root_bus(hose->parent_dev, hose->first_bus, hose->config_ops, hose, &resources);
    if (!bus) {
        pr_err("Failed to create bus for PCI domain %04x\n", hose->global_number);
        // The list entries were allocated by the pci_add_resource calls, and without a root bus
        // nobody else takes them over. root_bus stays unset, which pcibios_init tests before
        // adding devices.
        pci_free_resource_list(&resources);
        return;
    }
    hose->root_bus = bus;

    int mode = pci_probe_normal;
    if (node && hose->hooks.scan_mode)
        mode = hose->hooks.scan_mode(bus);
    if (mode == pci_probe_devtree) {
        of_scan_bus(node, bus);
    } else if (mode == pci_probe_normal) {
        // The bus range is opened up to 255 so that the scan can number every child bus it finds,
        // then cut back to the highest number in use. pcibios_init uses that last_bus to choose
        // the next controller's first bus.
        pci_bus_update_busn_res_end(bus, 255);
        hose->last_bus = int(pci_scan_child_bus(bus));
        pci_bus_update_busn_res_end(bus, hose->last_bus);
    }

    if (ppc_md.pcibios_fixup_phb)
        ppc_md.pcibios_fixup_phb(hose);

    if (!pci_has_flag(PCI_PROBE_ONLY)) {
        for (pci_bus& child : list_entries<&pci_bus::node>(&bus->children))
            pcie_bus_configure_settings(&child);
    }
}

// ---- Hooks of the PCI core -------------------------------------------------

int pcibios_root_bridge_prepare(pci_host_bridge* bridge)
{
    if (ppc_md.root_bridge_prepare)
        return ppc_md.root_bridge_prepare(bridge);
    return 0;
}

namespace {

// Whether a bridge window was left unprogrammed by firmware.
bool pcibios_uninitialized_bridge_resource(pci_bus* bus, resource* res)
{
    pci_controller* hose = pci_bus_to_host(bus);
    pci_dev* dev = bus->self;
    resource_size_t offset;
    pci_bus_region region;
    u16 command;

    if (res->flags & IORESOURCE_MEM) {
        pcibios_resource_to_bus(dev->bus, &region, res);
        // A nonzero bus address counts as programmed. Address 0 with memory decoding off is
        // plainly unset; with decoding on it is ambiguous, and the controller's windows decide.
        if (region.start != 0)
            return false;
        pci_read_config_word(dev, PCI_COMMAND, &command);
        if ((command & PCI_COMMAND_MEMORY) == 0)
            return true;
        // A window at PCI address 0 is real only where the controller
        // forwards PCI address 0.
        for (int i = 0; i < 3; i++) {
            // A window whose CPU start equals its offset starts at bus address 0, so a bridge
            // window at 0 can be genuine.
            if ((hose->mem_resources[i].flags & IORESOURCE_MEM) &&
                hose->mem_resources[i].start == hose->mem_offset[i])
                return false;
        }
        return true;
    }
    offset = pcibios_io_space_offset(hose);
    // The port number is taken back to the bus side before the comparison, since on a controller
    // with a nonzero offset an unprogrammed window does not start at 0 in kernel numbers.
    if ((res->start - offset) != 0)
        return false;
    pci_read_config_word(dev, PCI_COMMAND, &command);
    if (command & PCI_COMMAND_IO)
        return false;
    return true;
}

void pcibios_fixup_bridge(pci_bus* bus)
{
    pci_dev* dev = bus->self;
    resource* res;
    unsigned i = 0;
    pci_bus_for_each_resource(bus, res) {
        unsigned idx = i++;
        if (!res->flags)
            continue;
        // The bus behind a transparent bridge also lists windows of its parent bus. Those are not
        // this bridge's to change, and clearing them here would take them from the parent too.
        if (idx >= 3 && bus->self->transparent)
            continue;
        // The window is emptied but keeps its type flags. Its end becomes the highest address, so
        // it still passes the start > end test in pcibios_allocate_bus_resources and is cleared
        // there through IORESOURCE_UNSET.
        if (pci_has_flag(PCI_REASSIGN_ALL_RSRC)) {
            res->flags |= IORESOURCE_UNSET;
            res->start = 0;
            res->end = resource_size_t(-1);
            continue;
        }
        if (!pci_has_flag(PCI_PROBE_ONLY) && pcibios_uninitialized_bridge_resource(bus, res)) {
            res->flags = 0;
            pci_dbg(dev, "Bridge resource %u unassigned\n", idx);
        }
    }
}

}  // namespace

void pcibios_setup_bus_self(pci_bus* bus)
{
    // A root bus has no bridge device of its own, so there are no bridge windows to check.
    if (bus->self)
        pcibios_fixup_bridge(bus);
    if (ppc_md.pcibios_fixup_bus)
        ppc_md.pcibios_fixup_bus(bus);
    pci_controller* hose = pci_bus_to_host(bus);
    if (hose->hooks.bus_dma_setup)
        hose->hooks.bus_dma_setup(bus);
}

void pcibios_fixup_bus(pci_bus* bus)
{
    pci_read_bridge_bases(bus);
    pcibios_setup_bus_self(bus);
}

int pcibios_device_add(pci_dev*) { return 0; }
void pcibios_add_bus(pci_bus*) {}
void pcibios_remove_bus(pci_bus*) {}
int pcibios_set_pcie_reset_state(pci_dev*, int) { return -EINVAL; }

namespace {

// The device's interrupt: from the device tree, else from its interrupt
// line register, mapped in the default domain.
void pci_read_irq_line(pci_dev* dev)
{
    // Allocated before anything is mapped, so that a mapping is never created without a record to
    // count it. If the virq turns out to be listed already, the spare record is freed again.
    auto* vi = static_cast<pci_intx_virq*>(kzalloc(sizeof(pci_intx_virq), GFP_KERNEL));
    if (!vi)
        return;
    int mapped = of_irq_parse_and_map_pci(dev, 0, 0);
    unsigned virq = mapped > 0 ? unsigned(mapped) : 0;
    if (!virq) {
        // Without a map in the tree: the line register through the default
        // controller, level low as PCI interrupts are.
        u8 line, pin;
        // Pin 0 means that the device uses no legacy interrupt, and a line of 0 or 0xff is taken
        // as not routed.
        if (pci_read_config_byte(dev, PCI_INTERRUPT_PIN, &pin) || !pin)
            goto error_exit;
        if (pci_read_config_byte(dev, PCI_INTERRUPT_LINE, &line) || line == 0xff || line == 0)
            goto error_exit;
        virq = irq_create_mapping(nullptr, line);
        if (virq)
            irq_set_irq_type(virq, IRQ_TYPE_LEVEL_LOW);
        if (!virq)
            goto error_exit;
    }
    dev->irq = virq;
    {
        mutex_guard lock(&intx_mutex);
        for (pci_intx_virq& vitmp : list_entries<&pci_intx_virq::list_node>(&intx_list)) {
            // Two devices on virq 20 leave one record with refcount 2. Removing the first lowers
            // it to 1, and removing the second disposes of the mapping.
            if (vitmp.virq == int(virq)) {
                vitmp.refcount++;
                kfree(vi);
                return;
            }
        }
        vi->virq = int(virq);
        vi->refcount = 1;
        list_add_tail(&vi->list_node, &intx_list);
    }
    return;
error_exit:
    // The line register's raw value is no interrupt number: a device
    // without a mapped interrupt has none.
    dev->irq = 0;
    kfree(vi);
}

int ppc_pci_unmap_irq_line(notifier_block*, unsigned long action, void* data)
{
    if (action != BUS_EVENT_DEL_DEVICE)
        return NOTIFY_DONE;
    pci_dev* pdev = to_pci_dev(static_cast<device*>(data));
    mutex_guard lock(&intx_mutex);
    for (pci_intx_virq& vi : list_entries<&pci_intx_virq::list_node>(&intx_list)) {
        // A device without an interrupt has irq 0 and matches no record, so its removal changes
        // nothing. The loop must stop after a match, because the record may just have been freed.
        if (vi.virq == int(pdev->irq)) {
            if (--vi.refcount == 0) {
                list_del(&vi.list_node);
                irq_dispose_mapping(pdev->irq);
                kfree(&vi);
            }
            break;
        }
    }
    return NOTIFY_DONE;
}

notifier_block ppc_pci_unmap_irq_notifier = {.notifier_call = ppc_pci_unmap_irq_line, .priority = 0};

int ppc_pci_register_irq_notifier() { return bus_register_notifier(&pci_bus_type, &ppc_pci_unmap_irq_notifier); }
// Initcall levels set the order: controllers are discovered at core level, this notifier is
// registered at arch level, and pcibios_init adds devices at subsys level. No device added there
// can be removed without the notifier seeing it.
arch_initcall(ppc_pci_register_irq_notifier);

int discover_phbs()
{
    if (ppc_md.discover_phbs)
        ppc_md.discover_phbs();
    return 0;
}
core_initcall(discover_phbs);

}  // namespace

void pcibios_bus_add_device(pci_dev* dev)
{
    pci_controller* phb = pci_bus_to_host(dev->bus);
    dev->dev.dma_offset = u32(pci_dram_offset);
    if (phb->hooks.dev_dma_setup)
        phb->hooks.dev_dma_setup(dev);
    // The interrupt is mapped before the platform's fix-up runs, so pci_device_irq_fixup sees the
    // final dev->irq and can replace it.
    pci_read_irq_line(dev);
    if (ppc_md.pci_device_irq_fixup)
        ppc_md.pci_device_irq_fixup(dev);
    if (ppc_md.pcibios_bus_add_device)
        ppc_md.pcibios_bus_add_device(dev);
}

int pcibios_enable_device(pci_dev* dev, int mask)
{
    pci_controller* phb = pci_bus_to_host(dev->bus);
    // The hook returns true to allow the device; false fails the enable before any of its
    // resources are turned on.
    if (phb->hooks.enable_veto && !phb->hooks.enable_veto(dev))
        return -EINVAL;
    return pci_enable_resources(dev, mask);
}

void pcibios_disable_device(pci_dev* dev)
{
    pci_controller* phb = pci_bus_to_host(dev->bus);
    if (phb->hooks.dev_disable)
        phb->hooks.dev_disable(dev);
}

void pcibios_set_master(pci_dev*) {}

// The board takes no "pci=" sub-option of its own.
char* pcibios_setup(char* str) { return str; }

resource_size_t pcibios_window_alignment(pci_bus* bus, unsigned long type)
{
    pci_controller* phb = pci_bus_to_host(bus);
    if (phb->hooks.align_window)
        return phb->hooks.align_window(bus, type);
    // An alignment of 1 adds no constraint of the platform's own.
    return 1;
}

void pcibios_setup_bridge(pci_bus* bus, unsigned long type)
{
    pci_controller* hose = pci_bus_to_host(bus);
    if (hose->hooks.bridge_setup)
        hose->hooks.bridge_setup(bus, type);
}

void pcibios_reset_secondary_bus(pci_dev* dev)
{
    pci_controller* phb = pci_bus_to_host(dev->bus);
    if (phb->hooks.secondary_reset) {
        phb->hooks.secondary_reset(dev);
        return;
    }
    pci_reset_secondary_bus(dev);
}

resource_size_t pcibios_default_alignment()
{
    if (ppc_md.default_alignment)
        return ppc_md.default_alignment();
    return 0;
}

resource_size_t pcibios_align_resource(void* data, const resource* res, resource_size_t size, resource_size_t)
{
    auto* dev = static_cast<pci_dev*>(data);
    resource_size_t start = res->start;
    (void)size;
    // Only I/O is adjusted. A start of 0x1100 has bits of 0x300 set and moves up to 0x1400, while
    // 0x1000 and 0x1400 stay as they are. Memory resources keep their start.
    if (res->flags & IORESOURCE_IO) {
        if (pci_has_flag(PCI_CAN_SKIP_ISA_ALIGN) && !(dev->bus->bridge_ctl & PCI_BRIDGE_CTL_ISA))
            return start;
        // Keep clear of the ranges the ISA aliases of ports below 0x100
        // occupy in every 1 KB block.
        if (start & 0x300)
            start = (start + 0x3ff) & ~resource_size_t(0x3ff);
    }
    return start;
}

// ---- The boot-time survey ------------------------------------------------

namespace {

// Puts res into parent in place of the run of existing children it fully
// contains; 0, or -1 when a child overlaps it only partly or none lies in it.
int reparent_resources(resource* parent, resource* res)
{
    resource** pp;
    resource** firstpp = nullptr;
    resource* p;
    // Relies on the children being sorted by address and not overlapping: those below res are
    // passed over, and the first one above it ends the run. Nothing is changed before the whole
    // run has been checked, so a failure leaves the tree as it was.
    for (pp = &parent->child; (p = *pp) != nullptr; pp = &p->sibling) {
        if (p->end < res->start)
            continue;
        if (res->end < p->start)
            break;
        if (p->start < res->start || p->end > res->end)
            return -1;
        if (firstpp == nullptr)
            firstpp = pp;
    }
    if (firstpp == nullptr)
        return -1;
    res->parent = parent;
    // With children A 0x0-0xfff, B 0x1000-0x1fff and C 0x8000-0x8fff and res 0x0-0x3fff, firstpp
    // is the link to A and pp the link from B to C. Then res gets A as its child and C as its
    // sibling, takes A's place under the parent, and B's link is cut. Both old links must be read
    // before either is overwritten.
    res->child = *firstpp;
    res->sibling = *pp;
    *firstpp = res;
    *pp = nullptr;
    for (p = res->child; p != nullptr; p = p->sibling)
        p->parent = res;
    return 0;
}

}  // namespace

// Goes from the root downwards: a bus's windows are placed before its children's, because a child
// window looks for its parent among them.
void pcibios_allocate_bus_resources(pci_bus* bus)
{
    // Each window by its number: the four fixed slots (empty ones skipped),
    // then the listed windows from 4.
    for (unsigned idx = 0;; ++idx) {
        resource* res = pci_bus_resource_n(bus, idx);
        if (!res && idx >= 4)
            break;
        if (!res || !res->flags || res->start > res->end || res->parent)
            continue;
        resource* pr = nullptr;
        if (res->flags & IORESOURCE_UNSET)
            goto clear_resource;
        // Windows of a root bus go straight into the global port or memory tree; those of other
        // buses go into a window of the bus above.
        if (!bus->parent) {
            pr = (res->flags & IORESOURCE_IO) ? &ioport_resource : &iomem_resource;
        } else {
            pr = pci_find_parent_resource(bus->self, res);
            if (pr == res)
                continue;
        }
        if (pr && !(pr->flags & IORESOURCE_UNSET)) {
            if (request_resource(pr, res) == 0)
                continue;
            // The request fails when something already sits in the range. If those entries lie
            // wholly inside this window, they are moved beneath it instead of the window being
            // given up.
            if (reparent_resources(pr, res) == 0)
                continue;
        }
        if (bus->self && idx <= 3 && pci_claim_bridge_resource(bus->self, int(PCI_BRIDGE_RESOURCES + idx)) == 0)
            continue;
        pr_warn("PCI: Cannot allocate resource region %u of PCI bridge %d, will remap\n", idx, bus->number);
    clear_resource:
        res->start = 0;
        res->end = resource_size_t(-1);
        res->flags = 0;
    }
    for (pci_bus& b : list_entries<&pci_bus::node>(&bus->children))
        pcibios_allocate_bus_resources(&b);
}

namespace {

void alloc_resource(pci_dev* dev, int idx)
{
    resource* r = &dev->resource[idx];
    resource* pr = pci_find_parent_resource(dev, r);
    if (!pr || (pr->flags & IORESOURCE_UNSET) || request_resource(pr, r) < 0) {
        pr_warn("PCI: Cannot allocate resource region %d of device %s, will remap\n", idx, pci_name(dev));
        // The resource keeps its size but loses its address: 0x80001000..0x80001fff becomes
        // 0..0xfff. The end has to be lowered first, while start still holds the old base.
        // IORESOURCE_UNSET keeps the second pass away from it.
        r->end -= r->start;
        r->start = 0;
        r->flags |= IORESOURCE_UNSET;
    }
}

void pcibios_allocate_resources(int pass)
{
    pci_dev* dev = nullptr;
    while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev))) {
        u16 command;
        pci_read_config_word(dev, PCI_COMMAND, &command);
        for (int idx = 0; idx <= PCI_ROM_RESOURCE; idx++) {
            resource* r = &dev->resource[idx];
            if (r->parent || !r->flags || (r->flags & IORESOURCE_UNSET))
                continue;
            int disabled;
            if (r->flags & IORESOURCE_IO)
                disabled = !(command & PCI_COMMAND_IO);
            else
                disabled = !(command & PCI_COMMAND_MEMORY);
            // Pass 0 claims what the device is decoding now, and pass 1 what is switched off. When
            // two resources collide, the active one therefore keeps its address and the inactive
            // one is moved.
            if (pass == disabled)
                alloc_resource(dev, idx);
        }
        if (pass)
            continue;
        resource* r = &dev->resource[PCI_ROM_RESOURCE];
        if (r->flags) {
            // Firmware's ROM decoding is turned off: the ROM is mapped only
            // while someone reads it.
            u32 reg;
            pci_read_config_dword(dev, dev->rom_base_reg, &reg);
            if (reg & PCI_ROM_ADDRESS_ENABLE) {
                r->flags &= ~IORESOURCE_ROM_ENABLE;
                reg &= ~PCI_ROM_ADDRESS_ENABLE;
                pci_write_config_dword(dev, dev->rom_base_reg, reg);
            }
        }
    }
}

void pcibios_reserve_legacy_regions(pci_bus* bus)
{
    pci_controller* hose = pci_bus_to_host(bus);
    resource_size_t offset;
    resource* res;
    resource* pres;

    if (hose->io_resource.flags & IORESOURCE_IO) {
        offset = pcibios_io_space_offset(hose);
        res = static_cast<resource*>(kzalloc(sizeof(resource), GFP_KERNEL));
        BUG_ON(res == nullptr);
        res->name = "Legacy IO";
        res->flags = IORESOURCE_IO;
        res->start = offset;
        // The reservation covers the controller's first 4 KiB of ports, which keeps later
        // assignment from placing a BAR there. If it fails, only the record is freed and the
        // survey goes on.
        res->end = (offset + 0xfff) & 0xffffffffu;
        if (request_resource(&hose->io_resource, res)) {
            printk(KERN_DEBUG "PCI %04x:%02x Cannot reserve Legacy IO %pR\n", pci_domain_nr(bus), bus->number, res);
            kfree(res);
        }
    }

    pres = nullptr;
    int i;
    for (i = 0; i < 3; i++) {
        pres = &hose->mem_resources[i];
        offset = hose->mem_offset[i];
        if (!(pres->flags & IORESOURCE_MEM))
            continue;
        // Compared in bus addresses, since the VGA range is fixed on the PCI side. For a window at
        // CPU 0x80000000 with offset 0x80000000, the reserved range is 0x800a0000..0x800bffff. On
        // leaving the loop, pres and offset belong to the matching window.
        if (pres->start - offset <= 0xa0000 && pres->end - offset >= 0xbffff)
            break;
    }
    if (i >= 3)
        return;
    res = static_cast<resource*>(kzalloc(sizeof(resource), GFP_KERNEL));
    BUG_ON(res == nullptr);
    res->name = "Legacy VGA memory";
    res->flags = IORESOURCE_MEM;
    res->start = 0xa0000 + offset;
    res->end = 0xbffff + offset;
    if (request_resource(pres, res)) {
        printk(KERN_DEBUG "PCI %04x:%02x Cannot reserve VGA memory %pR\n", pci_domain_nr(bus), bus->number, res);
        kfree(res);
    }
}

}  // namespace

void pcibios_resource_survey()
{
    for (pci_bus& b : list_entries<&pci_bus::node>(&pci_root_buses))
        pcibios_allocate_bus_resources(&b);
    // When everything is to be reassigned, the firmware's addresses are not claimed;
    // pcibios_fixup_resources has already marked them unset.
    if (!pci_has_flag(PCI_REASSIGN_ALL_RSRC)) {
        pcibios_allocate_resources(0);
        pcibios_allocate_resources(1);
    }
    // Must come before the assignment below, which could otherwise hand out the legacy ranges to
    // devices.
    if (!pci_has_flag(PCI_PROBE_ONLY)) {
        for (pci_bus& b : list_entries<&pci_bus::node>(&pci_root_buses))
            pcibios_reserve_legacy_regions(&b);
    }
    if (!pci_has_flag(PCI_PROBE_ONLY)) {
        for (pci_bus& b : list_entries<&pci_bus::node>(&pci_root_buses))
            pci_assign_unassigned_root_bus_resources(&b);
    }
}

void pcibios_claim_one_bus(pci_bus* bus)
{
    for (pci_dev& dev : list_entries<&pci_dev::bus_list>(&bus->devices)) {
        for (int i = 0; i < DEVICE_COUNT_RESOURCE; i++) {
            resource* r = &dev.resource[i];
            // Skips what is already claimed, absent, or at address 0, which counts as unassigned.
            if (r->parent || !r->start || !r->flags)
                continue;
            if (pci_claim_resource(&dev, i) == 0)
                continue;
            pci_claim_bridge_resource(&dev, i);
        }
    }
    for (pci_bus& child : list_entries<&pci_bus::node>(&bus->children))
        pcibios_claim_one_bus(&child);
}

void pcibios_finish_adding_to_bus(pci_bus* bus)
{
    // Resources are claimed and assigned before pci_bus_add_devices, so drivers bind to devices
    // whose addresses are settled. The rescan/remove lock is taken here and held across the whole
    // sequence.
    pci_lock_rescan_remove();
    pcibios_allocate_bus_resources(bus);
    pcibios_claim_one_bus(bus);
    if (!pci_has_flag(PCI_PROBE_ONLY)) {
        if (bus->self)
            pci_assign_unassigned_bridge_resources(bus->self);
        else
            pci_assign_unassigned_bus_resources(bus);
    }
    pci_bus_add_devices(bus);
    pci_unlock_rescan_remove();
}

int pcibios_init()
{
    printk(KERN_INFO "PCI: Probing PCI hardware\n");
    if (pci_has_flag(PCI_REASSIGN_ALL_BUS))
        pci_renumber_buses = true;
    int next_busno = 0;
    for (pci_controller& hose : list_entries<&pci_controller::controller_link>(&pci_controller_list)) {
        if (pci_renumber_buses)
            hose.first_bus = next_busno;
        hose.last_bus = 0xff;
        pcibios_scan_phb(&hose);
        if (hose.root_bus)
            pci_bus_add_devices(hose.root_bus);
        // With renumbering, if the first controller's scan ends at bus 2 and the step is 1, the
        // next controller starts at bus 3. Without it, first_bus stays as the controller's record
        // gives it.
        if (pci_renumber_buses || hose.last_bus >= next_busno)
            next_busno = hose.last_bus + int(pci_bus_number_step);
    }
    pcibios_resource_survey();
    if (ppc_md.pci_fixup_after_scan)
        ppc_md.pci_fixup_after_scan();
    if (ppc_md.pci_after_init)
        ppc_md.pci_after_init();
    return 0;
}

namespace {

int pcibios_init_call() { return pcibios_init(); }
subsys_initcall(pcibios_init_call);

// ---- The platform's rows of the fixup table --------------------------------

void fixup_cpc710_pci64(pci_dev* dev)
{
    // The CPC710's 64-bit bridge exposes two BARs of its own registers,
    // which must not be assigned.
    for (int i = 0; i < 2; i++) {
        dev->resource[i].start = dev->resource[i].end = 0;
        dev->resource[i].flags = 0;
    }
}

void fixup_hide_host_resource_fsl(pci_dev* dev)
{
    int class_ = int(dev->class_ >> 8);
    u8 hdr_type;
    pci_read_config_byte(dev, PCI_HEADER_TYPE, &hdr_type);
    // All conditions must hold: one of two class codes, a normal header, a low interface nibble of
    // 0 and a place on the root bus. With the flags cleared, the survey treats the BARs as absent
    // and neither claims nor moves them.
    if ((class_ == int(PCI_CLASS_PROCESSOR_POWERPC) || class_ == int(PCI_CLASS_BRIDGE_OTHER)) &&
        (hdr_type & PCI_HEADER_TYPE_MASK) == PCI_HEADER_TYPE_NORMAL && (dev->class_ & 0xf) == 0 &&
        pci_is_root_bus(dev->bus)) {
        for (resource& r : dev->resource) {
            r.start = r.end = 0;
            r.flags = 0;
        }
    }
}

void pcibios_fixup_resources(pci_dev* dev)
{
    pci_controller* hose = pci_bus_to_host(dev->bus);
    if (!hose) {
        pr_err("No host bridge for PCI dev %s !\n", pci_name(dev));
        return;
    }
    if (dev->is_virtfn)
        return;
    for (resource& res : dev->resource) {
        if (!res.flags)
            continue;
        pci_bus_region reg;
        pcibios_resource_to_bus(dev->bus, &reg, &res);
        // A resource at bus address 0 was never assigned by firmware.
        if (pci_has_flag(PCI_REASSIGN_ALL_RSRC) || (reg.start == 0 && !pci_has_flag(PCI_PROBE_ONLY))) {
            res.end -= res.start;
            res.start = 0;
            res.flags |= IORESOURCE_UNSET;
        }
    }
    if (ppc_md.pcibios_fixup_resources)
        ppc_md.pcibios_fixup_resources(dev);
}

}  // namespace

DECLARE_PCI_FIXUP_HEADER(0x1014, 0x00fc, fixup_cpc710_pci64);
DECLARE_PCI_FIXUP_HEADER(0x1957, 0xffff, fixup_hide_host_resource_fsl);
DECLARE_PCI_FIXUP_HEADER(0x1057, 0xffff, fixup_hide_host_resource_fsl);
DECLARE_PCI_FIXUP_HEADER(0xffff, 0xffff, pcibios_fixup_resources);

EXPORT_SYMBOL(pci_dram_offset);
EXPORT_SYMBOL(pci_domain_nr);

}  // namespace orvek
