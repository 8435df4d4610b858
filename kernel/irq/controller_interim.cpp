// TODO(interim): the least of the interrupt core that an interrupt controller
// driver needs until the core's own descriptors, flow handlers, domains and
// handler registration exist: a fixed descriptor table, linear domains, the
// fast-EOI and level flows, one handler per line. Every definition is weak,
// so the real core replaces it.
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/interrupt.h>
#include <orvek/irq.h>
#include <orvek/irqdesc.h>
#include <orvek/irqdomain.h>
#include <orvek/slab.h>
#include <orvek/string.h>

namespace orvek {

namespace {

// Maps a controller's hardware interrupt numbers to descriptors in a fixed table and runs the one
// handler attached to each line. irq_create_of_mapping picks a domain, translates the firmware
// specifier and has a free descriptor entered in the domain's revmap. Once chip and flow handler
// are set, request_threaded_irq attaches an action and opens the line. When an interrupt arrives,
// generic_handle_domain_irq finds the descriptor through the revmap and calls its flow handler. A
// handler runs only while depth is 0.
constinit irq_desc interim_descs[NR_IRQS];
constinit bool interim_desc_used[NR_IRQS];
constinit irq_action interim_actions[NR_IRQS];
constinit irq_domain* interim_default_domain;
constexpr unsigned int INTERIM_MAX_DOMAINS = 8;
constinit irq_domain* interim_domains[INTERIM_MAX_DOMAINS];

// The domain serving a controller node, newest first: one whose match
// operation takes the node, or whose firmware node is the node's; else the
// default domain.
irq_domain* interim_find_domain(device_node* np)
{
    // New domains enter at the top slot, so walking down from 7 to 0 meets the newest first. Slots
    // not yet filled are null.
    for (unsigned int i = INTERIM_MAX_DOMAINS; i-- > 0;) {
        irq_domain* d = interim_domains[i];
        if (!d)
            continue;
        // A match operation decides alone; the firmware nodes are compared only when the domain
        // has none.
        if (d->ops->match ? d->ops->match(d, np, DOMAIN_BUS_ANY) : d->fwnode == of_fwnode_handle(np))
            return d;
    }
    return interim_default_domain;
}

// Remembers a new domain as the newest, forgetting the oldest when full.
void interim_remember_domain(irq_domain* d)
{
    // Slots 1 to 7 move down to 0 to 6, so a ninth domain pushes out the first. A forgotten domain
    // still works through its pointer, but is no longer found by node.
    memmove(&interim_domains[0], &interim_domains[1], sizeof interim_domains - sizeof interim_domains[0]);
    interim_domains[INTERIM_MAX_DOMAINS - 1] = d;
}

irq_desc* interim_alloc_desc()
{
    // Starts at 1 because the mapping functions return 0 for failure.
    for (unsigned int irq = 1; irq < unsigned(NR_IRQS); ++irq) {
        if (interim_desc_used[irq])
            continue;
        interim_desc_used[irq] = true;
        irq_desc* desc = &interim_descs[irq];
        // A descriptor may have been used before, so old handlers, settings and counts are wiped
        // before the fields are set up.
        memset(static_cast<void*>(desc), 0, sizeof *desc);
        desc->irq_data.irq = irq;
        desc->irq_data.common = &desc->common;
        desc->irq_data.chip = &placeholder_chip;
        // Depth 1 and both state bits keep the line closed until it is requested or given a
        // chained handler.
        desc->depth = 1;
        desc->common.state = IRQ_DATA_DISABLED | IRQ_DATA_MASKED;
        // nr_irqs stays one above the highest number handed out: irq 5 raises it to 6. Freeing a
        // descriptor does not lower it.
        if (int(irq) >= nr_irqs)
            nr_irqs = int(irq) + 1;
        return desc;
    }
    return nullptr;
}

void interim_free_desc(irq_desc* desc) { interim_desc_used[desc->irq_data.irq] = false; }

void interim_mask(irq_desc* desc)
{
    if (desc->irq_data.chip->mask)
        desc->irq_data.chip->mask(&desc->irq_data);
    // The bit is set even when the chip has no mask hook, so here it records the request and not
    // proof of a hardware mask.
    desc->common.state |= IRQ_DATA_MASKED;
}

void interim_unmask(irq_desc* desc)
{
    if (desc->irq_data.chip->unmask)
        desc->irq_data.chip->unmask(&desc->irq_data);
    desc->common.state &= ~IRQ_DATA_MASKED;
}

bool interim_can_run(const irq_desc* desc) { return desc->action && !desc->depth; }

}  // namespace

ORVEK_C_BEGIN
[[gnu::weak]] int nr_irqs = 1;
ORVEK_C_END

[[gnu::weak]] extern const irq_chip placeholder_chip = {.name = "none", .flags = CHIP_SKIP_SET_WAKE};

[[gnu::weak]] irq_desc* irq_to_desc(unsigned int irq)
{
    // The range test comes first because it guards the array access. Numbers in range but not
    // allocated also give null.
    return irq < unsigned(NR_IRQS) && interim_desc_used[irq] ? &interim_descs[irq] : nullptr;
}

[[gnu::weak]] irq_data* irq_get_irq_data(unsigned int irq)
{
    irq_desc* desc = irq_to_desc(irq);
    return desc ? &desc->irq_data : nullptr;
}

[[gnu::weak]] int irq_set_chip(unsigned int irq, const irq_chip* chip)
{
    irq_desc* desc = irq_to_desc(irq);
    if (!desc)
        return -EINVAL;
    desc->irq_data.chip = chip ? chip : &placeholder_chip;
    return 0;
}

[[gnu::weak]] int irq_set_chip_data(unsigned int irq, void* data)
{
    irq_desc* desc = irq_to_desc(irq);
    if (!desc)
        return -EINVAL;
    desc->irq_data.chip_data = data;
    return 0;
}

[[gnu::weak]] int irq_set_handler_data(unsigned int irq, void* data)
{
    irq_desc* desc = irq_to_desc(irq);
    if (!desc)
        return -EINVAL;
    desc->common.handler_data = data;
    return 0;
}

[[gnu::weak]] void __irq_set_handler(unsigned int irq, irq_flow_handler_t handle, int is_chained, const char* name)
{
    irq_desc* desc = irq_to_desc(irq);
    if (!desc)
        return;
    desc->handle_irq = handle;
    desc->name = name;
    // No request follows for a chained line, so it is opened here, and IRQ_NOREQUEST makes
    // request_threaded_irq refuse it. The flow handler is stored first, as an interrupt may come
    // as soon as the line is unmasked.
    if (is_chained && handle) {
        desc->settings |= IRQ_NOREQUEST;
        desc->depth = 0;
        interim_unmask(desc);
    }
}

[[gnu::weak]] void irq_set_chip_and_handler_name(unsigned int irq, const irq_chip* chip, irq_flow_handler_t handle,
                                                 const char* name)
{
    irq_set_chip(irq, chip);
    __irq_set_handler(irq, handle, 0, name);
}

[[gnu::weak]] int irq_set_irq_type(unsigned int irq, unsigned int type)
{
    irq_desc* desc = irq_to_desc(irq);
    if (!desc)
        return -EINVAL;
    const irq_chip* chip = desc->irq_data.chip;
    if (!chip->set_type)
        return 0;
    int ret = chip->set_type(&desc->irq_data, type & IRQ_TYPE_SENSE_MASK);
    // Only these two results store the type here; other non-negative results leave the state alone
    // and still return 0.
    if (ret == IRQ_SET_MASK_OK || ret == IRQ_SET_MASK_OK_DONE) {
        desc->common.state &= ~IRQ_TYPE_SENSE_MASK;
        desc->common.state |= (type & IRQ_TYPE_SENSE_MASK) | IRQ_DATA_TRIGGER_SET;
    }
    return ret < 0 ? ret : 0;
}

[[gnu::weak]] void handle_fasteoi_irq(irq_desc* desc)
{
    const irq_chip* chip = desc->irq_data.chip;
    ++desc->tot_count;
    // An interrupt on a disabled or handler-less line masks it, so that it does not keep firing.
    // The end of interrupt below is sent either way.
    if (!interim_can_run(desc)) {
        interim_mask(desc);
    } else {
        irq_action* a = desc->action;
        a->handler(int(desc->irq_data.irq), a->dev_id);
    }
    if (chip->eoi)
        chip->eoi(&desc->irq_data);
}

[[gnu::weak]] void handle_level_irq(irq_desc* desc)
{
    // Masked until the handler has served the device, because an asserted level line would fire
    // again at once. With no handler to run it stays masked.
    interim_mask(desc);
    ++desc->tot_count;
    if (!interim_can_run(desc))
        return;
    irq_action* a = desc->action;
    a->handler(int(desc->irq_data.irq), a->dev_id);
    interim_unmask(desc);
}

[[gnu::weak]] int generic_handle_irq(unsigned int irq)
{
    irq_desc* desc = irq_to_desc(irq);
    if (!desc)
        return -EINVAL;
    if (desc->handle_irq)
        desc->handle_irq(desc);
    return 0;
}

[[gnu::weak]] int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn,
                                       unsigned long flags, const char* name, void* dev)
{
    irq_desc* desc = irq_to_desc(irq);
    // Rejects unmapped numbers, lines owned by a chained handler and requests without a handler.
    if (!desc || (desc->settings & IRQ_NOREQUEST) || !handler)
        return -EINVAL;
    if (thread_fn)
        return -ENOSYS;
    // One handler per line: a second request fails even if it asks for sharing.
    if (desc->action)
        return -EBUSY;
    // Each irq has its own static slot, so free_irq has nothing to release.
    irq_action* a = &interim_actions[irq];
    *a = {};
    a->handler = handler;
    a->dev_id = dev;
    a->irq = irq;
    a->flags = unsigned(flags);
    a->name = name;
    // The trigger is set while the line is still closed, so the change cannot reach a
    // half-installed handler.
    if (flags & IRQ_REQ_TRIGGER_MASK)
        irq_set_irq_type(irq, unsigned(flags & IRQ_REQ_TRIGGER_MASK));
    desc->action = a;
    desc->depth = 0;
    desc->common.state &= ~IRQ_DATA_DISABLED;
    // Unmasking comes last, since an interrupt may arrive at once and must find the action set and
    // depth 0.
    interim_unmask(desc);
    return 0;
}

[[gnu::weak]] const void* free_irq(unsigned int irq, void* dev_id)
{
    irq_desc* desc = irq_to_desc(irq);
    // dev_id must be the one given at request time; otherwise the line is left alone and null is
    // returned.
    if (!desc || !desc->action || desc->action->dev_id != dev_id) {
        WARN(1, "Trying to free already-free IRQ %u\n", irq);
        return nullptr;
    }
    const char* name = desc->action->name;
    desc->action = nullptr;
    desc->depth = 1;
    desc->common.state |= IRQ_DATA_DISABLED;
    interim_mask(desc);
    // Returns the name pointer passed to request_threaded_irq, so the caller can release that
    // string if it owns it.
    return name;
}

[[gnu::weak]] irq_domain* __irq_domain_add(fwnode_handle* fwnode, unsigned int size, unsigned long hwirq_max,
                                           unsigned int, const irq_domain_ops* ops, void* host_data)
{
    // The revmap lives directly behind the structure in the same allocation: size 32 adds room for
    // 32 pointers. They start zeroed, and null means that the number is not mapped.
    auto* d = static_cast<irq_domain*>(kzalloc(sizeof(irq_domain) + size * sizeof(irq_data*), GFP_KERNEL));
    if (!d)
        return nullptr;
    d->name = "interim";
    d->ops = ops;
    d->host_data = host_data;
    d->root = d;
    d->fwnode = fwnode;
    d->hwirq_max = hwirq_max;
    d->revmap_size = size;
    interim_remember_domain(d);
    return d;
}

[[gnu::weak]] void irq_set_default_host(irq_domain* host) { interim_default_domain = host; }
[[gnu::weak]] irq_domain* irq_get_default_host() { return interim_default_domain; }

// Looks up an existing mapping and never creates one. A null domain means the default one, and irq
// may be null when the number is not wanted; it is written only on success.
[[gnu::weak]] irq_desc* __irq_resolve_mapping(irq_domain* domain, unsigned long hwirq, unsigned int* irq)
{
    if (!domain)
        domain = interim_default_domain;
    if (!domain || hwirq >= domain->revmap_size || !domain->revmap[hwirq])
        return nullptr;
    irq_data* data = domain->revmap[hwirq];
    if (irq)
        *irq = data->irq;
    return irq_data_to_desc(data);
}

[[gnu::weak]] unsigned int irq_create_mapping_affinity(irq_domain* domain, unsigned long hwirq,
                                                       const irq_affinity_desc*)
{
    if (!domain)
        domain = interim_default_domain;
    if (!domain || hwirq >= domain->revmap_size)
        return 0;
    unsigned int virq;
    // Asking again for the same hardware number returns the irq it already has, so one input never
    // gets two descriptors.
    if (__irq_resolve_mapping(domain, hwirq, &virq))
        return virq;
    irq_desc* desc = interim_alloc_desc();
    if (!desc)
        return 0;
    virq = desc->irq_data.irq;
    desc->irq_data.hwirq = hwirq;
    desc->irq_data.domain = domain;
    // The map operation runs before the revmap entry exists, so on failure only the descriptor has
    // to be given back.
    if (domain->ops->map && domain->ops->map(domain, virq, hwirq)) {
        interim_free_desc(desc);
        return 0;
    }
    domain->revmap[hwirq] = &desc->irq_data;
    ++domain->mapcount;
    return virq;
}

[[gnu::weak]] unsigned int irq_create_of_mapping(of_phandle_args* spec)
{
    irq_domain* domain = interim_find_domain(spec->np);
    if (!domain)
        return 0;
    unsigned long hwirq = 0;
    unsigned int type = IRQ_TYPE_NONE;
    if (domain->ops->xlate) {
        if (domain->ops->xlate(domain, spec->np, spec->args, unsigned(spec->args_count), &hwirq, &type))
            return 0;
    } else if (spec->args_count > 0) {
        // Without a translate operation the first cell is the hardware number: args of 7 give
        // hwirq 7 and no trigger type. With no cells it stays 0.
        hwirq = spec->args[0];
    }
    unsigned int virq = irq_create_mapping(domain, hwirq);
    // A specifier without a type leaves the line's current trigger alone.
    if (virq && type != IRQ_TYPE_NONE)
        irq_set_irq_type(virq, type);
    return virq;
}

[[gnu::weak]] void irq_dispose_mapping(unsigned int virq)
{
    irq_desc* desc = irq_to_desc(virq);
    if (!desc)
        return;
    irq_domain* domain = desc->irq_data.domain;
    if (domain) {
        // unmap runs while the revmap entry and descriptor are still intact. The descriptor is
        // freed last, as its number can be handed out again from then on.
        if (domain->ops->unmap)
            domain->ops->unmap(domain, virq);
        if (desc->irq_data.hwirq < domain->revmap_size)
            domain->revmap[desc->irq_data.hwirq] = nullptr;
        --domain->mapcount;
    }
    interim_free_desc(desc);
}

[[gnu::weak]] int generic_handle_domain_irq(irq_domain* domain, unsigned long hwirq)
{
    irq_desc* desc = __irq_resolve_mapping(domain, hwirq, nullptr);
    // An unmapped number gives -EINVAL, while a mapped line without a flow handler is ignored and
    // returns 0.
    if (!desc)
        return -EINVAL;
    if (desc->handle_irq)
        desc->handle_irq(desc);
    return 0;
}

}  // namespace orvek
