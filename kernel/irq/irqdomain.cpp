// Interrupt domains: creation and removal, the global list and the default
// domain, association of hardware numbers with virtual ones through the
// linear or tree reverse map, mapping on demand from interrupt specifiers,
// disposal, and the standard specifier translators.
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/gfp.h>
#include <orvek/init.h>
#include <orvek/kernel.h>
#include <orvek/of_device.h>
#include <orvek/of_irq.h>
#include <orvek/platform_device.h>
#include <orvek/printk.h>
#include <orvek/property.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/swnode.h>

#include "internals.h"
#include <orvek/irqdomain.h>

namespace orvek {

namespace {

// Translates a controller's hardware interrupt numbers into the system-wide virtual ones. A domain
// is created for a firmware node, put on a global list and found again through that node when a
// device's interrupt specifier has to be mapped. Mapping allocates a descriptor, lets the domain's
// map hook set it up and then enters it in the reverse map, which interrupt entry reads under RCU.
// Disposal undoes these steps. The list lock guards the list of domains, while the root domain's
// mutex serialises changes to mappings.
constinit list_head irq_domain_list = {&irq_domain_list, &irq_domain_list};
constinit mutex irq_domain_list_lock = {};
constinit irq_domain* irq_default_domain = nullptr;
constinit int unknown_domains = 0;

bool is_of_fwnode(const fwnode_handle* fwnode) { return is_of_node(fwnode); }

// Valid only for a node embedded in an irqchip_fwnode; for other nodes the container_of result
// would point at unrelated memory.
const char* irqchip_name_of(const fwnode_handle* fwnode)
{
    return container_of(const_cast<fwnode_handle*>(fwnode), irqchip_fwnode, fwnode)->name;
}

// Picks the domain's name by the kind of node. DOMAIN_NAME_OWNED records whether the string
// belongs to the domain, which decides if irq_domain_free frees it.
int irq_domain_set_name(irq_domain* domain, fwnode_handle* fwnode)
{
    if (is_fwnode_irqchip(fwnode)) {
        auto* fwid = container_of(fwnode, irqchip_fwnode, fwnode);
        if (fwid->type == IRQCHIP_FWNODE_NAMED || fwid->type == IRQCHIP_FWNODE_NAMED_ID) {
            domain->name = kasprintf(GFP_KERNEL, "%s", fwid->name);
            if (!domain->name)
                return -ENOMEM;
            domain->flags |= DOMAIN_NAME_OWNED;
        } else {
            // Borrowed, not copied: the node has to outlive the domain, or the name dangles.
            domain->name = fwid->name;
        }
        return 0;
    }
    if (is_of_fwnode(fwnode) || is_software_node(fwnode)) {
        char* name = kasprintf(GFP_KERNEL, "%pfw", fwnode);
        if (!name)
            return -ENOMEM;
        // Turns a node path into a single name without slashes: "/soc/intc" becomes ":soc:intc".
        for (char* c = name; *c; ++c)
            if (*c == '/')
                *c = ':';
        domain->name = name;
        domain->flags |= DOMAIN_NAME_OWNED;
        return 0;
    }
    // A missing node is fine and gets a numbered name quietly. A node of an unknown kind is
    // reported, then named the same way.
    if (fwnode)
        pr_err("irq: Invalid fwnode type for irqdomain\n");
    domain->name = kasprintf(GFP_KERNEL, "unknown-%d", ++unknown_domains);
    if (!domain->name)
        return -ENOMEM;
    domain->flags |= DOMAIN_NAME_OWNED;
    return 0;
}

// Final teardown, after the domain has left the list. The node is still written to here, so it
// must not have been freed earlier.
void irq_domain_free(irq_domain* domain)
{
    if (domain->fwnode) {
        domain->fwnode->flags &= ~FWNODE_INITIALIZED;
        fwnode_handle_put(domain->fwnode);
    }
    if (domain->flags & DOMAIN_NAME_OWNED)
        kfree(domain->name);
    kfree(domain);
}

// Builds a domain with size linear reverse-map slots placed right behind the structure; size 0
// sends every number to the tree. It becomes visible only at the end, once fully set up. Returns
// null on failure.
irq_domain* irq_domain_instantiate(fwnode_handle* fwnode, unsigned int size, unsigned long hwirq_max,
                                   unsigned int direct_max, const irq_domain_ops* ops, void* host_data)
{
    if (WARN_ON(direct_max))
        return nullptr;
    size_t bytes = sizeof(irq_domain) + size_t(size) * sizeof(irq_data*);
    // Rejects a size whose byte count would wrap, before that count is used for the allocation.
    if (size > (~size_t(0) - sizeof(irq_domain)) / sizeof(irq_data*))
        return nullptr;
    auto* domain = static_cast<irq_domain*>(kzalloc(bytes, GFP_KERNEL));
    if (!domain)
        return nullptr;
    if (irq_domain_set_name(domain, fwnode)) {
        kfree(domain);
        return nullptr;
    }
    // The domain holds the node for its lifetime; irq_domain_free drops it.
    domain->fwnode = fwnode_handle_get(fwnode);
    if (fwnode)
        fwnode->flags |= FWNODE_INITIALIZED;
    INIT_RADIX_TREE(&domain->revmap_tree, GFP_KERNEL);
    domain->ops = ops;
    domain->host_data = host_data;
    domain->hwirq_max = hwirq_max;
    domain->revmap_size = size;
    __mutex_init(&domain->mutex, "&domain->mutex", nullptr);
    // A new domain is its own root, so its own mutex guards its mappings.
    domain->root = domain;
    mutex_guard guard(&irq_domain_list_lock);
    list_add(&domain->link, &irq_domain_list);
    return domain;
}

// Small numbers go into the array and the rest into the tree. With revmap_size 16, hwirq 5 uses
// slot 5 and hwirq 40 the tree. Lookup and clearing must split at the same point. The caller holds
// the root mutex.
void irq_domain_set_mapping(irq_domain* domain, unsigned long hwirq, irq_data* data)
{
    // Pairs with rcu_dereference in __irq_resolve_mapping: a reader that sees the pointer also
    // sees the data written before it.
    if (hwirq < domain->revmap_size)
        rcu_assign_pointer(domain->revmap[hwirq], data);
    else if (radix_tree_insert(&domain->revmap_tree, hwirq, data))
        WARN(1, "irq: no memory for the reverse map of hwirq 0x%lx\n", hwirq);
}

void irq_domain_clear_mapping(irq_domain* domain, unsigned long hwirq)
{
    if (hwirq < domain->revmap_size)
        rcu_assign_pointer(domain->revmap[hwirq], static_cast<irq_data*>(nullptr));
    else
        radix_tree_delete(&domain->revmap_tree, hwirq);
}

// Binds an allocated virq to a hardware number; the caller holds the root mutex. Returns 0 or a
// negative error, and a failed map hook leaves the line unassociated, as it was.
int irq_domain_associate_locked(irq_domain* domain, unsigned int virq, unsigned long hwirq)
{
    irq_data* data = irq_get_irq_data(virq);
    // hwirq_max is exclusive: with 32, the last valid number is 31.
    if (WARN(hwirq >= domain->hwirq_max, "error: hwirq 0x%x is too large for %s\n", unsigned(hwirq),
             domain->name))
        return -EINVAL;
    if (WARN(!data, "error: virq%i is not allocated", int(virq)))
        return -EINVAL;
    // A virq belongs to at most one domain at a time and must be disposed of before it is bound
    // again.
    if (WARN(data->domain, "error: virq%i is already associated", int(virq)))
        return -EINVAL;
    // Set before the map hook runs, so that the hook can already read them from the line's data.
    data->hwirq = hwirq;
    data->domain = domain;
    if (domain->ops->map) {
        int ret = domain->ops->map(domain, virq, hwirq);
        if (ret) {
            // -EPERM is a refusal that gets no message; other errors are logged. Both are undone
            // and returned.
            if (ret != -EPERM)
                pr_info("irq: %s didn't like hwirq-0x%lx to VIRQ%i mapping (rc=%d)\n", domain->name, hwirq,
                        int(virq), ret);
            data->domain = nullptr;
            data->hwirq = 0;
            return ret;
        }
    }
    ++domain->mapcount;
    // Entered only after the hook succeeded, so an arriving interrupt cannot be resolved to a line
    // that is half set up.
    irq_domain_set_mapping(domain, hwirq, data);
    // Lifts the ban set by alloc_desc; from here on drivers may request the line.
    irq_clear_status_flags(virq, IRQ_NOREQUEST);
    return 0;
}

int irq_domain_alloc_descs(unsigned long hwirq)
{
    // Tries to keep the virtual number near the hardware one. With nr_irqs 64, hwirq 20 starts the
    // search at 20, hwirq 100 at 36, and hwirq 128 gives 0, which is raised to 1 because virq 0
    // means failure.
    unsigned int hint = unsigned(hwirq % unsigned(nr_irqs));
    if (!hint)
        hint = 1;
    int virq = irq_alloc_descs(-1, hint, 1, 0);
    // Nothing free from the hint upward: search once more from 1, unless that was already the
    // start.
    if (virq <= 0 && hint > 1)
        virq = irq_alloc_descs(-1, 1, 1, 0);
    return virq;
}

// Allocates and binds a new virq, returning 0 on failure. It does not look for an existing
// mapping, so the caller must do that first under the same root mutex.
unsigned int irq_create_mapping_locked(irq_domain* domain, unsigned long hwirq)
{
    int virq = irq_domain_alloc_descs(hwirq);
    if (virq <= 0)
        return 0;
    if (irq_domain_associate_locked(domain, unsigned(virq), hwirq)) {
        // The descriptor was allocated just above and has no other user, so it is given back here.
        irq_free_desc(unsigned(virq));
        return 0;
    }
    return unsigned(virq);
}

// A controller's own node stands alone: no parent, no path before its name.
const char* irqchip_fwnode_get_name_prefix(const fwnode_handle*) { return ""; }

}  // namespace

const fwnode_operations irqchip_fwnode_ops = {.get_name = irqchip_fwnode_get_name,
                                              .get_name_prefix = irqchip_fwnode_get_name_prefix};

const char* irqchip_fwnode_get_name(const fwnode_handle* fwnode) { return irqchip_name_of(fwnode); }

// Makes a node for a controller that has no firmware node. The name is "gic", "gic-1" or one built
// from the address, depending on type. Returns null on failure; irq_domain_free_fwnode frees the
// result.
fwnode_handle* __irq_domain_alloc_fwnode(unsigned int type, int id, const char* name, phys_addr_t* pa)
{
    auto* fwid = static_cast<irqchip_fwnode*>(kzalloc(sizeof(irqchip_fwnode), GFP_KERNEL));
    char* n;
    if (type == IRQCHIP_FWNODE_NAMED)
        n = kasprintf(GFP_KERNEL, "%s", name);
    else if (type == IRQCHIP_FWNODE_NAMED_ID)
        n = kasprintf(GFP_KERNEL, "%s-%d", name, id);
    else
        n = kasprintf(GFP_KERNEL, "irqchip@%pa", pa);
    // Both allocations are checked together, since kfree accepts null for the one that failed.
    if (!fwid || !n) {
        kfree(n);
        kfree(fwid);
        return nullptr;
    }
    fwid->type = type;
    fwid->name = n;
    // Stores the pointer itself, not the address it points to.
    fwid->pa = pa;
    fwid->fwnode.ops = &irqchip_fwnode_ops;
    return &fwid->fwnode;
}

// To be called only after a domain using the node is gone, as irq_domain_free still writes to the
// node and the domain may borrow its name.
void irq_domain_free_fwnode(fwnode_handle* fwnode)
{
    if (WARN_ON(!is_fwnode_irqchip(fwnode)))
        return;
    auto* fwid = container_of(fwnode, irqchip_fwnode, fwnode);
    kfree(fwid->name);
    kfree(fwid);
}

irq_domain* __irq_domain_add(fwnode_handle* fwnode, unsigned int size, unsigned long hwirq_max,
                             unsigned int direct_max, const irq_domain_ops* ops, void* host_data)
{
    return irq_domain_instantiate(fwnode, size, hwirq_max, direct_max, ops, host_data);
}

// Hardware numbers run from 0 to size - 1. With first_irq 0 nothing is bound and mappings are made
// on demand; with first_irq 32 and size 8, virqs 32 to 39 are bound at once to hwirqs 0 to 7.
irq_domain* irq_domain_create_simple(fwnode_handle* fwnode, unsigned int size, unsigned int first_irq,
                                     const irq_domain_ops* ops, void* host_data)
{
    irq_domain* domain = __irq_domain_add(fwnode, size, size, 0, ops, host_data);
    if (!domain)
        return nullptr;
    if (first_irq > 0) {
        // A failure is taken to mean that the descriptors exist already, so binding goes ahead;
        // numbers without one are reported during association.
        if (irq_alloc_descs(int(first_irq), first_irq, size, 0) < 0)
            pr_info("irq: Cannot allocate irq_descs @ IRQ%d, assuming pre-allocated\n", int(first_irq));
        irq_domain_associate_many(domain, first_irq, 0, int(size));
    }
    return domain;
}

// Binds a fixed block whose descriptors must exist already. With first_hwirq 16 and size 8 the
// reverse map gets 24 slots, so hwirqs 16 to 23 are all found in the array and the first 16 slots
// stay empty.
irq_domain* irq_domain_create_legacy(fwnode_handle* fwnode, unsigned int size, unsigned int first_irq,
                                     unsigned long first_hwirq, const irq_domain_ops* ops, void* host_data)
{
    irq_domain* domain = __irq_domain_add(fwnode, unsigned(first_hwirq) + size, first_hwirq + size, 0, ops,
                                          host_data);
    if (domain)
        irq_domain_associate_many(domain, first_irq, first_hwirq, int(size));
    return domain;
}

irq_domain* irq_domain_add_legacy(device_node* of_node, unsigned int size, unsigned int first_irq,
                                  unsigned long first_hwirq, const irq_domain_ops* ops, void* host_data)
{
    return irq_domain_create_legacy(of_fwnode_handle(of_node), size, first_irq, first_hwirq, ops, host_data);
}

// Mappings have to be disposed of first: their lines would keep pointing at freed memory. Only
// leftovers in the tree raise the warning; entries in the linear part are not checked.
void irq_domain_remove(irq_domain* domain)
{
    // The exit hook runs while the domain is still whole and on the list.
    if (domain->exit)
        domain->exit(domain);
    {
        mutex_guard guard(&irq_domain_list_lock);
        WARN_ON(!radix_tree_empty(&domain->revmap_tree));
        list_del(&domain->link);
        // Keeps lookups that fall back to the default domain from reaching freed memory.
        if (irq_default_domain == domain)
            irq_default_domain = nullptr;
    }
    irq_domain_free(domain);
}

// Changes the token that tells apart domains sharing one node, and adds it to the name: "intc"
// with token 2 becomes "intc-2". A later change appends again, as in "intc-2-3".
void irq_domain_update_bus_token(irq_domain* domain, int bus_token)
{
    if (domain->bus_token == bus_token)
        return;
    mutex_guard guard(&irq_domain_list_lock);
    domain->bus_token = bus_token;
    char* name = kasprintf(GFP_KERNEL, "%s-%d", domain->name, bus_token);
    // Without memory the new token still holds; just the name stays as it was.
    if (!name)
        return;
    // Freed only now, because the new name was formatted from the old one.
    if (domain->flags & DOMAIN_NAME_OWNED)
        kfree(domain->name);
    domain->name = name;
    domain->flags |= DOMAIN_NAME_OWNED;
}

void irq_set_default_host(irq_domain* domain) { irq_default_domain = domain; }
irq_domain* irq_get_default_host() { return irq_default_domain; }

// Finds a domain for a specifier, or null. A select hook decides if there are parameters to judge,
// then a match hook, and otherwise the node is compared. New domains join at the head, so the
// latest of several matches wins. No reference is taken on the result.
irq_domain* irq_find_matching_fwspec(fwspec* fwsp, int bus_token)
{
    fwnode_handle* fwnode = fwsp->fwnode;
    mutex_guard guard(&irq_domain_list_lock);
    irq_domain* h;
    list_for_each_entry(h, &irq_domain_list, link) {
        bool rc;
        if (h->ops->select && fwsp->param_count)
            rc = h->ops->select(h, fwsp, bus_token);
        else if (h->ops->match)
            rc = h->ops->match(h, is_of_fwnode(fwnode) ? to_of_node(fwnode) : nullptr, bus_token);
        else
            rc = fwnode && h->fwnode == fwnode && (bus_token == DOMAIN_BUS_ANY || h->bus_token == bus_token);
        if (rc)
            return h;
    }
    return nullptr;
}

int irq_domain_associate(irq_domain* domain, unsigned int virq, unsigned long hwirq)
{
    mutex_guard guard(&domain->root->mutex);
    return irq_domain_associate_locked(domain, virq, hwirq);
}

// Binds count pairs one by one, taking the mutex for each. Results are not collected: a pair that
// fails does not stop those after it.
void irq_domain_associate_many(irq_domain* domain, unsigned int irq_base, unsigned long hwirq_base, int count)
{
    for (int i = 0; i < count; ++i)
        irq_domain_associate(domain, irq_base + unsigned(i), hwirq_base + unsigned(i));
}

// Finds the line for a hardware number; used at interrupt entry, so it takes no mutex. A null
// domain means the default one. irq, if given, is written only on success.
irq_desc* __irq_resolve_mapping(irq_domain* domain, unsigned long hwirq, unsigned int* irq)
{
    if (!domain)
        domain = irq_default_domain;
    if (!domain)
        return nullptr;
    rcu_read_guard guard;
    irq_data* data;
    if (hwirq < domain->revmap_size)
        data = rcu_dereference(domain->revmap[hwirq]);
    else
        data = static_cast<irq_data*>(radix_tree_lookup(&domain->revmap_tree, hwirq));
    if (!data)
        return nullptr;
    if (irq)
        *irq = data->irq;
    return irq_data_to_desc(data);
}

// The domain test matters: the virq may exist but belong to another domain, which also yields
// null.
irq_data* irq_domain_get_irq_data(irq_domain* domain, unsigned int virq)
{
    irq_data* data = irq_get_irq_data(virq);
    return data && data->domain == domain ? data : nullptr;
}

// Resets the chip side of the data but leaves data->domain alone. The chip becomes the
// placeholder, not null, as in a new descriptor.
void irq_domain_reset_irq_data(irq_data* data)
{
    data->hwirq = 0;
    data->chip = &placeholder_chip;
    data->chip_data = nullptr;
}

unsigned int irq_create_mapping_affinity(irq_domain* domain, unsigned long hwirq, const irq_affinity_desc*)
{
    if (!domain)
        domain = irq_default_domain;
    if (!domain) {
        WARN(1, "%s(, %lx) called with NULL domain\n", "irq_create_mapping_affinity", hwirq);
        return 0;
    }
    // Covers both the lookup and the creation; otherwise two callers could each give the same
    // hardware number a line of its own.
    mutex_guard guard(&domain->root->mutex);
    unsigned int virq;
    if (__irq_resolve_mapping(domain, hwirq, &virq))
        return virq;
    return irq_create_mapping_locked(domain, hwirq);
}

// Packs device tree cells into a specifier; copying stops at the size of the param array.
void of_phandle_args_to_fwspec(device_node* np, const u32* args, unsigned int count, fwspec* fwsp)
{
    fwsp->fwnode = of_fwnode_handle(np);
    fwsp->param_count = int(count);
    for (unsigned int i = 0; i < count && i < IRQ_DOMAIN_IRQ_SPEC_PARAMS; ++i)
        fwsp->param[i] = args[i];
}

// Maps an interrupt specifier to a virq and returns 0 on failure. A number mapped before gets the
// same virq back if the trigger types agree, so several devices can share a line.
unsigned int irq_create_fwspec_mapping(fwspec* fwsp)
{
    irq_domain* domain;
    if (fwsp->fwnode) {
        // A domain marked as wired is preferred, because one node can have several domains; only
        // without one is any other accepted.
        domain = irq_find_matching_fwspec(fwsp, DOMAIN_BUS_WIRED);
        if (!domain)
            domain = irq_find_matching_fwspec(fwsp, DOMAIN_BUS_ANY);
    } else {
        domain = irq_default_domain;
    }
    if (!domain) {
        pr_warn("irq: no irq domain found for %s !\n",
                is_of_fwnode(fwsp->fwnode) ? of_node_full_name(to_of_node(fwsp->fwnode)) : "<no-node>");
        return 0;
    }
    unsigned long hwirq;
    unsigned int type = IRQ_TYPE_NONE;
    // The domain's hook splits the cells into number and trigger type. Without a hook the first
    // cell is the number and no type is requested.
    if (domain->ops->xlate) {
        if (domain->ops->xlate(domain, is_of_fwnode(fwsp->fwnode) ? to_of_node(fwsp->fwnode) : nullptr,
                               fwsp->param, unsigned(fwsp->param_count), &hwirq, &type))
            return 0;
    } else {
        hwirq = fwsp->param[0];
    }
    if (WARN_ON(type & ~IRQ_TYPE_SENSE_MASK))
        type &= IRQ_TYPE_SENSE_MASK;

    mutex_guard guard(&domain->root->mutex);
    unsigned int virq;
    if (__irq_resolve_mapping(domain, hwirq, &virq)) {
        irq_data* data = irq_get_irq_data(virq);
        // No wish, or the same wish, fits the existing mapping.
        if (type == IRQ_TYPE_NONE || type == irqd_get_trigger_type(data))
            return virq;
        // The earlier user left the type open, so the first one to name a type sets it.
        if (irqd_get_trigger_type(data) == IRQ_TYPE_NONE) {
            data->common->state = (data->common->state & ~IRQ_TYPE_SENSE_MASK) | type | IRQ_DATA_TRIGGER_SET;
            return virq;
        }
        // Two users want different triggers, say edge and level, on one line. The existing setting
        // stays and the later user is turned down.
        pr_warn("irq: type mismatch, failed to map hwirq-%lu for %s!\n", hwirq, domain->name);
        return 0;
    }
    virq = irq_create_mapping_locked(domain, hwirq);
    if (!virq)
        return 0;
    irq_data* data = irq_get_irq_data(virq);
    if (WARN_ON(!data))
        return 0;
    // Replaces the sense bits alone; the other state bits, such as disabled and masked, are kept.
    data->common->state = (data->common->state & ~IRQ_TYPE_SENSE_MASK) | type | IRQ_DATA_TRIGGER_SET;
    return virq;
}

unsigned int irq_create_of_mapping(of_phandle_args* irq_data)
{
    fwspec fwsp;
    of_phandle_args_to_fwspec(irq_data->node, irq_data->args, unsigned(irq_data->args_count), &fwsp);
    return irq_create_fwspec_mapping(&fwsp);
}

// Undoes a mapping and frees its descriptor; virq 0 and unknown numbers are ignored. Its users
// should have freed the line beforehand.
void irq_dispose_mapping(unsigned int virq)
{
    irq_data* data = virq ? irq_get_irq_data(virq) : nullptr;
    if (!data)
        return;
    irq_domain* domain = data->domain;
    if (WARN_ON(!domain))
        return;
    if (irq_domain_get_irq_data(domain, virq) == data) {
        mutex_guard guard(&domain->root->mutex);
        // The order matters: first no new requests, then no flow handler, then a wait for handlers
        // still running. Only after that can the unmap hook take away what they might use.
        irq_set_status_flags(virq, IRQ_NOREQUEST);
        irq_set_chip_and_handler(virq, nullptr, nullptr);
        synchronize_irq(virq);
        // The reverse map is cleared at the number the line was mapped for,
        // which an unmap hook may already have reset.
        unsigned long hwirq = data->hwirq;
        if (domain->ops->unmap)
            domain->ops->unmap(domain, virq);
        data->domain = nullptr;
        data->hwirq = 0;
        --domain->mapcount;
        irq_domain_clear_mapping(domain, hwirq);
    } else {
        WARN(1, "virq%i doesn't exist; cannot disassociate\n", int(virq));
    }
    irq_free_desc(virq);
}

// ---- Translators ----------------------------------------------------------------

int irq_domain_xlate_onecell(irq_domain*, device_node*, const u32* intspec, unsigned int intsize,
                             unsigned long* out_hwirq, unsigned int* out_type)
{
    if (WARN_ON(intsize < 1))
        return -EINVAL;
    *out_hwirq = intspec[0];
    *out_type = IRQ_TYPE_NONE;
    return 0;
}

// The first cell is the number and the second the trigger type, so cells 5 and 4 give hwirq 5 and
// type 4. Bits outside the sense mask are dropped.
int irq_domain_xlate_twocell(irq_domain*, device_node*, const u32* intspec, unsigned int intsize,
                             unsigned long* out_hwirq, unsigned int* out_type)
{
    if (WARN_ON(intsize < 2))
        return -EINVAL;
    *out_hwirq = intspec[0];
    *out_type = intspec[1] & IRQ_TYPE_SENSE_MASK;
    return 0;
}

// Takes either form. A single cell yields IRQ_TYPE_NONE, which irq_create_fwspec_mapping accepts
// alongside any existing trigger.
int irq_domain_xlate_onetwocell(irq_domain*, device_node*, const u32* intspec, unsigned int intsize,
                                unsigned long* out_hwirq, unsigned int* out_type)
{
    if (WARN_ON(intsize < 1))
        return -EINVAL;
    *out_hwirq = intspec[0];
    *out_type = intsize > 1 ? intspec[1] & IRQ_TYPE_SENSE_MASK : IRQ_TYPE_NONE;
    return 0;
}

// The same decoding for callers that hold a whole specifier; the node is not needed, so null is
// passed.
int irq_domain_translate_onecell(irq_domain* d, fwspec* fwsp, unsigned long* out_hwirq, unsigned int* out_type)
{
    return irq_domain_xlate_onecell(d, nullptr, fwsp->param, unsigned(fwsp->param_count), out_hwirq, out_type);
}

int irq_domain_translate_twocell(irq_domain* d, fwspec* fwsp, unsigned long* out_hwirq, unsigned int* out_type)
{
    return irq_domain_xlate_twocell(d, nullptr, fwsp->param, unsigned(fwsp->param_count), out_hwirq, out_type);
}

const irq_domain_ops irq_domain_simple_ops = {.xlate = irq_domain_xlate_onetwocell};

// Starts an interrupt controller described in the device tree. The match data of the device's
// entry is the init function itself, hence the cast; an entry without one is refused.
int platform_irqchip_probe(platform_device* pdev)
{
    device_node* np = pdev->dev.of_node;
    auto init = reinterpret_cast<of_irq_init_cb_t>(const_cast<void*>(of_device_get_match_data(&pdev->dev)));
    if (!init)
        return -EINVAL;
    device_node* parent = of_irq_find_parent(np);
    // A controller that names itself as parent is the root of the tree, so it has nothing to wait
    // for and its init function gets null.
    if (parent == np)
        parent = nullptr;
    // The parent's controller comes first: try again once it has a domain.
    if (parent && !irq_find_matching_host(parent, DOMAIN_BUS_ANY))
        return -EPROBE_DEFER;
    return init(np, parent);
}

EXPORT_SYMBOL(irq_domain_simple_ops);

}  // namespace orvek
