// Device-tree interrupts: finding a node's interrupt parent, walking
// interrupt maps up to the controller that receives a line, mapping it
// through that controller's domain, and starting controllers parents first.
#define pr_fmt(fmt) "OF: " fmt

#include <orvek/bitops.h>
#include <orvek/bug.h>
#include <orvek/byteorder.h>
#include <orvek/errno.h>
#include <orvek/irq.h>
#include <orvek/irqdomain.h>
#include <orvek/kernel.h>
#include <orvek/list.h>
#include <orvek/of.h>
#include <orvek/of_irq.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/string.h>

#include "of_private.h"

namespace orvek {

namespace {

// The device address handed to the map walk holds at most this many cells.
constexpr int OF_IRQ_ADDR_CELLS = 3;

bool read_cells(const device_node* np, const char* name, u32* out) { return !of_property_read_u32(np, name, out); }

}  // namespace

device_node* of_irq_find_parent(device_node* child)
{
    if (!child)
        return nullptr;
    // "interrupt-parent" phandles may form a cycle that never reaches a
    // node with "#interrupt-cells".
    unsigned int steps = of_tree_nodes;
    device_node* p = child;
    do {
        if (!steps--)
            return nullptr;
        u32 parent;
        if (!read_cells(p, "interrupt-parent", &parent))
            p = of_get_parent(p);
        else
            p = of_find_node_by_phandle(parent);
    } while (p && !of_property_present(p, "#interrupt-cells"));
    return p;
}

const be32* of_irq_parse_imap_parent(const be32* imap, int len, of_phandle_args* out_irq)
{
    if (len < 1)
        return nullptr;
    device_node* np = of_find_node_by_phandle(be32_to_cpu(*imap));
    imap++;
    len--;
    if (!np)
        return nullptr;
    u32 intsize;
    if (!read_cells(np, "#interrupt-cells", &intsize))
        return nullptr;
    u32 addrsize = 0;
    read_cells(np, "#address-cells", &addrsize);
    if (WARN_ON(intsize > u32(MAX_PHANDLE_ARGS) || addrsize > u32(MAX_PHANDLE_ARGS) ||
                addrsize + intsize > u32(MAX_PHANDLE_ARGS)))
        return nullptr;
    if (u32(len) < addrsize + intsize)
        return nullptr;
    out_irq->node = np;
    out_irq->args_count = int(intsize);
    for (u32 i = 0; i < intsize; i++)
        out_irq->args[i] = be32_to_cpu(imap[addrsize + i]);
    return imap + addrsize + intsize;
}

int of_irq_parse_raw(const be32* addr, of_phandle_args* out_irq)
{
    // Controllers whose own drivers read their interrupt map.
    static const char* const of_irq_imap_abusers[] = {
        "CBEA,platform-spider-pic", "sti,platform-spider-pic", "realtek,rtl-intc", "fsl,ls1021a-extirq",
        "fsl,ls1043a-extirq",       "fsl,ls1088a-extirq",      "renesas,rza1-irqc", "pasemi,rootbus",
        nullptr,
    };

    device_node* ipar = out_irq->node;
    u32 intsize = 1;
    // The first node up the interrupt tree that says how many cells its
    // specifiers have.
    for (; ipar; ipar = of_irq_find_parent(ipar)) {
        if (read_cells(ipar, "#interrupt-cells", &intsize))
            break;
    }
    if (!ipar)
        return -EINVAL;
    if (out_irq->args_count < 0 || u32(out_irq->args_count) != intsize)
        return -EINVAL;

    u32 addrsize = 2;
    for (device_node* tnode = ipar; tnode; tnode = of_get_parent(tnode)) {
        if (read_cells(tnode, "#address-cells", &addrsize))
            break;
    }
    if (WARN_ON(addrsize > u32(MAX_PHANDLE_ARGS) || addrsize + intsize > u32(MAX_PHANDLE_ARGS)))
        return -EFAULT;

    // The key matched against each map: the unit address, then the
    // specifier. Address cells beyond those handed in read as 0.
    u32 match_array[MAX_PHANDLE_ARGS] = {};
    for (u32 i = 0; addr && i < addrsize && i < u32(OF_IRQ_ADDR_CELLS); i++)
        match_array[i] = be32_to_cpu(addr[i]);
    for (u32 i = 0; i < intsize; i++)
        match_array[addrsize + i] = out_irq->args[i];

    // Each level moves to another node; maps can point back at one another.
    unsigned int steps = of_tree_nodes;
    while (ipar) {
        if (!steps--)
            return -EINVAL;
        bool intc = of_property_present(ipar, "interrupt-controller");
        int imaplen = 0;
        const auto* imap = static_cast<const be32*>(of_get_property(ipar, "interrupt-map", &imaplen));
        if (intc && (!imap || of_device_compatible_match(ipar, of_irq_imap_abusers)))
            return 0;
        // A map cannot be matched without the unit address it keys on.
        if (addrsize && !addr)
            return -EINVAL;
        if (!imap) {
            ipar = of_irq_find_parent(ipar);
            out_irq->node = ipar;
            continue;
        }

        imaplen = imaplen > 0 ? imaplen / 4 : 0;
        u32 mask[MAX_PHANDLE_ARGS];
        for (u32& m : mask)
            m = ~0u;
        int masklen = 0;
        const auto* imask = static_cast<const be32*>(of_get_property(ipar, "interrupt-map-mask", &masklen));
        for (int i = 0; imask && i < masklen / 4 && i < MAX_PHANDLE_ARGS; i++)
            mask[i] = be32_to_cpu(imask[i]);

        const u32 keysize = addrsize + intsize;
        const be32* parent_part = nullptr;
        bool match = false;
        while (u32(imaplen) > keysize + 1) {
            match = true;
            for (u32 i = 0; i < keysize; i++)
                match &= !((match_array[i] ^ be32_to_cpu(imap[i])) & mask[i]);
            imap += keysize;
            imaplen -= int(keysize);
            parent_part = imap + 1;
            const be32* next = of_irq_parse_imap_parent(imap, imaplen, out_irq);
            if (!next)
                return -EINVAL;
            match &= of_device_is_available(out_irq->node);
            imaplen -= int(next - imap);
            imap = next;
            if (match)
                break;
        }
        if (!match)
            return -EINVAL;

        // The entry's parent part is the key at the next level.
        device_node* newpar = out_irq->node;
        intsize = u32(out_irq->args_count);
        addrsize = u32(imap - parent_part) - intsize;
        if (ipar == newpar)
            return 0;
        for (u32 i = 0; i < addrsize + intsize; i++)
            match_array[i] = be32_to_cpu(parent_part[i]);
        ipar = newpar;
    }
    return -ENOENT;
}

int of_irq_parse_one(device_node* device, int index, of_phandle_args* out_irq)
{
    if (!device || index < 0)
        return -EINVAL;
    // The unit address that interrupt maps key on.
    be32 addr_buf[OF_IRQ_ADDR_CELLS] = {};
    int len = 0;
    const void* addr = of_get_property(device, "reg", &len);
    if (addr && len > 0)
        memcpy(addr_buf, addr, min(size_t(len), sizeof addr_buf));

    if (!__of_parse_phandle_with_args(device, "interrupts-extended", "#interrupt-cells", 0, index, out_irq))
        return of_irq_parse_raw(addr_buf, out_irq);

    device_node* p = of_irq_find_parent(device);
    if (!p)
        return -EINVAL;
    u32 intsize;
    if (!read_cells(p, "#interrupt-cells", &intsize) || intsize > u32(MAX_PHANDLE_ARGS))
        return -EINVAL;
    out_irq->node = p;
    out_irq->args_count = int(intsize);
    for (u32 i = 0; i < intsize; i++) {
        u64 cell = u64(index) * intsize + i;
        if (cell > 0xffffffffull)
            return -EOVERFLOW;
        int res = of_property_read_u32_index(device, "interrupts", u32(cell), out_irq->args + i);
        if (res)
            return res;
    }
    return of_irq_parse_raw(addr_buf, out_irq);
}

unsigned int irq_of_parse_and_map(device_node* dev, int index)
{
    of_phandle_args oirq;
    if (of_irq_parse_one(dev, index, &oirq))
        return 0;
    return irq_create_of_mapping(&oirq);
}

int of_irq_get(device_node* dev, int index)
{
    of_phandle_args oirq;
    int rc = of_irq_parse_one(dev, index, &oirq);
    if (rc)
        return rc;
    // The controller's driver has not set up its domain yet: try later.
    if (!irq_find_host(oirq.node))
        return -EPROBE_DEFER;
    return int(irq_create_of_mapping(&oirq));
}

int of_irq_get_byname(device_node* dev, const char* name)
{
    if (!name)
        return -EINVAL;
    int index = of_property_match_string(dev, "interrupt-names", name);
    if (index < 0)
        return index;
    return of_irq_get(dev, index);
}

int of_irq_to_resource(device_node* dev, int index, resource* r)
{
    int irq = of_irq_get(dev, index);
    if (irq < 0)
        return irq;
    if (r && irq) {
        const char* name = nullptr;
        memset(r, 0, sizeof *r);
        of_property_read_string_index(dev, "interrupt-names", index, &name);
        r->start = r->end = resource_size_t(irq);
        irq_data* d = irq_get_irq_data(unsigned(irq));
        r->flags = IORESOURCE_IRQ | (d ? irqd_get_trigger_type(d) : 0);
        r->name = name ? name : dev ? of_node_full_basename(dev) : "<no-node>";
    }
    return irq;
}

int of_irq_to_resource_table(device_node* dev, resource* res, int nr_irqs)
{
    int i;
    for (i = 0; i < nr_irqs; i++, res++) {
        if (of_irq_to_resource(dev, i, res) <= 0)
            break;
    }
    return i;
}

irq_domain* of_msi_get_domain(device*, const device_node* np, int token)
{
    of_phandle_args args;
    for (int index = 0; !__of_parse_phandle_with_args(np, "msi-parent", "#msi-cells", 0, index, &args); index++) {
        irq_domain* d = irq_find_matching_host(args.node, token);
        if (d)
            return d;
    }
    return nullptr;
}

void of_msi_configure(device* dev, const device_node* np)
{
    // Devices hold no MSI domain here; the look-up has no lasting effect.
    of_msi_get_domain(dev, np, DOMAIN_BUS_PLATFORM_MSI);
}

namespace {

struct of_intc_desc {
    list_head list;
    of_irq_init_cb_t irq_init_cb;
    device_node* dev;
    device_node* interrupt_parent;
};

}  // namespace

void of_irq_init(const of_device_id* matches)
{
    LIST_HEAD(intc_desc_list);
    LIST_HEAD(intc_parent_list);
    of_intc_desc *desc, *temp_desc;
    const of_device_id* match;
    device_node* np = nullptr;

    while ((np = of_find_matching_node_and_match(np, matches, &match))) {
        if (!of_property_present(np, "interrupt-controller") || !of_device_is_available(np))
            continue;
        if (WARN(!match->data, "of_irq_init: no init function for %s\n", match->compatible))
            continue;
        desc = static_cast<of_intc_desc*>(kzalloc(sizeof *desc, GFP_KERNEL));
        if (!desc)
            goto err;
        desc->irq_init_cb = reinterpret_cast<of_irq_init_cb_t>(const_cast<void*>(match->data));
        desc->dev = np;
        desc->interrupt_parent = of_parse_phandle(np, "interrupts-extended", 0);
        if (!desc->interrupt_parent)
            desc->interrupt_parent = of_irq_find_parent(np);
        if (desc->interrupt_parent == np)
            desc->interrupt_parent = nullptr;
        list_add_tail(&desc->list, &intc_desc_list);
    }

    // Root controllers first, then the children of each controller started,
    // in the order their parents were started.
    {
        device_node* parent = nullptr;
        while (!list_empty(&intc_desc_list)) {
            list_for_each_entry_safe(desc, temp_desc, &intc_desc_list, list) {
                if (desc->interrupt_parent != parent)
                    continue;
                list_del(&desc->list);
                of_node_set_flag(desc->dev, OF_NODE_POPULATED);
                int ret = desc->irq_init_cb(desc->dev, desc->interrupt_parent);
                if (ret) {
                    pr_err("%s: Failed to init %pOF (%p), parent %p\n", "of_irq_init", desc->dev, desc->dev,
                           desc->interrupt_parent);
                    of_node_clear_flag(desc->dev, OF_NODE_POPULATED);
                    kfree(desc);
                    continue;
                }
                list_add_tail(&desc->list, &intc_parent_list);
            }
            desc = list_first_entry_or_null(&intc_parent_list, of_intc_desc, list);
            if (!desc) {
                pr_err("of_irq_init: children remain, but no parents\n");
                break;
            }
            list_del(&desc->list);
            parent = desc->dev;
            kfree(desc);
        }
    }

    list_for_each_entry_safe(desc, temp_desc, &intc_parent_list, list) {
        list_del(&desc->list);
        kfree(desc);
    }
err:
    list_for_each_entry_safe(desc, temp_desc, &intc_desc_list, list) {
        list_del(&desc->list);
        kfree(desc);
    }
}

}  // namespace orvek
