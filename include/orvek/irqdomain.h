// Interrupt domains: the translation from a controller's hardware interrupt
// numbers to virtual interrupt numbers, made on demand from device-tree
// interrupt specifiers or driver requests, and resolved on every interrupt.
// Every domain is its own root; a line has one level.
#pragma once

#include <orvek/compiler.h>
#include <orvek/irq.h>
#include <orvek/list.h>
#include <orvek/mutex.h>
#include <orvek/of.h>
#include <orvek/radix-tree.h>
#include <orvek/types.h>

namespace orvek {

struct device;
struct platform_device;
struct irq_desc;
struct irq_affinity_desc;

constexpr int IRQ_DOMAIN_IRQ_SPEC_PARAMS = 16;

// An interrupt specifier: the controller's node and its cells.
struct fwspec {
    fwnode_handle* fwnode;
    int param_count;
    u32 param[IRQ_DOMAIN_IRQ_SPEC_PARAMS];
};

// Bus tokens a domain can be found by.
constexpr int DOMAIN_BUS_ANY = 0;
constexpr int DOMAIN_BUS_WIRED = 1;
constexpr int DOMAIN_BUS_PLATFORM_MSI = 4;

// Domain flags: the name was allocated with the domain and is freed with it.
constexpr unsigned int DOMAIN_NAME_OWNED = 0x2;

struct irq_domain_ops {
    int (*match)(irq_domain* d, device_node* node, int bus_token);
    int (*select)(irq_domain* d, fwspec* fwsp, int bus_token);
    int (*map)(irq_domain* d, unsigned int virq, unsigned long hw);
    void (*unmap)(irq_domain* d, unsigned int virq);
    int (*xlate)(irq_domain* d, device_node* node, const u32* intspec, unsigned int intsize,
                 unsigned long* out_hwirq, unsigned int* out_type);
};

struct irq_domain {
    list_head link;  // in irq_domain_list, under irq_domain_list_lock
    const char* name;
    const irq_domain_ops* ops;
    void* host_data;
    unsigned int flags;
    unsigned int mapcount;  // under root->mutex
    // Taken as root->mutex: guards mapcount and the reverse maps' changes,
    // and makes creating and disposing of a mapping one step each.
    struct mutex mutex;
    irq_domain* root;  // always the domain itself
    fwnode_handle* fwnode;
    int bus_token;
    void* gc;
    device* dev;
    device* pm_dev;
    void (*exit)(irq_domain* d);
    unsigned long hwirq_max;
    unsigned int revmap_size;
    radix_tree revmap_tree;  // reverse map at and above revmap_size; under root->mutex
    irq_data* revmap[];           // linear reverse map: changed under root->mutex, RCU-published
};

// Kinds of controller firmware nodes made without a device-tree node.
constexpr int IRQCHIP_FWNODE_REAL = 0;
constexpr int IRQCHIP_FWNODE_NAMED = 1;
constexpr int IRQCHIP_FWNODE_NAMED_ID = 2;

struct irqchip_fwnode {
    fwnode_handle fwnode;
    unsigned int type;
    char* name;
    phys_addr_t* pa;
};

ORVEK_C_BEGIN
extern const irq_domain_ops irq_domain_simple_ops;
extern const fwnode_operations irqchip_fwnode_ops;

// Creation and removal; null (or 0 for mappings) reports failure.
irq_domain* __irq_domain_add(fwnode_handle* fwnode, unsigned int size, unsigned long hwirq_max,
                             unsigned int direct_max, const irq_domain_ops* ops, void* host_data);
irq_domain* irq_domain_create_simple(fwnode_handle* fwnode, unsigned int size, unsigned int first_irq,
                                     const irq_domain_ops* ops, void* host_data);
irq_domain* irq_domain_create_legacy(fwnode_handle* fwnode, unsigned int size, unsigned int first_irq,
                                     unsigned long first_hwirq, const irq_domain_ops* ops, void* host_data);
irq_domain* irq_domain_add_legacy(device_node* of_node, unsigned int size, unsigned int first_irq,
                                  unsigned long first_hwirq, const irq_domain_ops* ops, void* host_data);
void irq_domain_remove(irq_domain* domain);
void irq_domain_update_bus_token(irq_domain* domain, int bus_token);
fwnode_handle* __irq_domain_alloc_fwnode(unsigned int type, int id, const char* name, phys_addr_t* pa);
void irq_domain_free_fwnode(fwnode_handle* fwnode);
const char* irqchip_fwnode_get_name(const fwnode_handle* fwnode);
void irq_set_default_host(irq_domain* host);
irq_domain* irq_get_default_host();
irq_domain* irq_find_matching_fwspec(fwspec* fwsp, int bus_token);

// Mappings: a virq, or 0 on failure (the messages tell why).
unsigned int irq_create_fwspec_mapping(fwspec* fwsp);
unsigned int irq_create_of_mapping(of_phandle_args* irq_data);
unsigned int irq_create_mapping_affinity(irq_domain* domain, unsigned long hwirq,
                                         const irq_affinity_desc* affinity);
int irq_domain_associate(irq_domain* domain, unsigned int irq, unsigned long hwirq);
void irq_domain_associate_many(irq_domain* domain, unsigned int irq_base, unsigned long hwirq_base, int count);
void irq_dispose_mapping(unsigned int virq);
irq_desc* __irq_resolve_mapping(irq_domain* domain, unsigned long hwirq, unsigned int* irq);
irq_data* irq_domain_get_irq_data(irq_domain* domain, unsigned int virq);
void irq_domain_reset_irq_data(irq_data* irq_data);
void of_phandle_args_to_fwspec(device_node* np, const u32* args, unsigned int count, fwspec* fwsp);

// Translators for controllers' xlate and translate slots.
int irq_domain_xlate_onecell(irq_domain* d, device_node* ctrlr, const u32* intspec, unsigned int intsize,
                             unsigned long* out_hwirq, unsigned int* out_type);
int irq_domain_xlate_twocell(irq_domain* d, device_node* ctrlr, const u32* intspec, unsigned int intsize,
                             unsigned long* out_hwirq, unsigned int* out_type);
int irq_domain_xlate_onetwocell(irq_domain* d, device_node* ctrlr, const u32* intspec, unsigned int intsize,
                                unsigned long* out_hwirq, unsigned int* out_type);
int irq_domain_translate_onecell(irq_domain* d, fwspec* fwsp, unsigned long* out_hwirq, unsigned int* out_type);
int irq_domain_translate_twocell(irq_domain* d, fwspec* fwsp, unsigned long* out_hwirq, unsigned int* out_type);

// The probe routine of an interrupt controller's platform driver: the match
// data is the controller's init function (of_irq_init_cb_t), called with
// the node and its interrupt parent (null for a root controller). -EINVAL
// without match data, -EPROBE_DEFER while the parent has no domain yet.
int platform_irqchip_probe(platform_device* pdev);

ORVEK_C_END

inline irq_domain* irq_domain_add_linear(device_node* of_node, unsigned int size, const irq_domain_ops* ops,
                                         void* host_data)
{
    return __irq_domain_add(of_fwnode_handle(of_node), size, size, 0, ops, host_data);
}
inline irq_domain* irq_domain_create_linear(fwnode_handle* fwnode, unsigned int size,
                                            const irq_domain_ops* ops, void* host_data)
{
    return __irq_domain_add(fwnode, size, size, 0, ops, host_data);
}
inline irq_domain* irq_domain_add_tree(device_node* of_node, const irq_domain_ops* ops, void* host_data)
{
    return __irq_domain_add(of_fwnode_handle(of_node), 0, ~0ul, 0, ops, host_data);
}
inline irq_domain* irq_domain_create_tree(fwnode_handle* fwnode, const irq_domain_ops* ops, void* host_data)
{
    return __irq_domain_add(fwnode, 0, ~0ul, 0, ops, host_data);
}
inline unsigned int irq_create_mapping(irq_domain* domain, unsigned long hwirq)
{
    return irq_create_mapping_affinity(domain, hwirq, nullptr);
}
inline unsigned int irq_find_mapping(irq_domain* domain, unsigned long hwirq)
{
    unsigned int irq;
    return __irq_resolve_mapping(domain, hwirq, &irq) ? irq : 0;
}
inline irq_domain* irq_find_matching_fwnode(fwnode_handle* fwnode, int bus_token)
{
    fwspec fwsp = {};
    fwsp.fwnode = fwnode;
    return irq_find_matching_fwspec(&fwsp, bus_token);
}
inline irq_domain* irq_find_matching_host(device_node* node, int bus_token)
{
    return irq_find_matching_fwnode(of_fwnode_handle(node), bus_token);
}
inline irq_domain* irq_find_host(device_node* node)
{
    irq_domain* d = irq_find_matching_host(node, DOMAIN_BUS_WIRED);
    return d ? d : irq_find_matching_host(node, DOMAIN_BUS_ANY);
}
inline bool is_fwnode_irqchip(const fwnode_handle* fwnode) { return fwnode && fwnode->ops == &irqchip_fwnode_ops; }
inline fwnode_handle* irq_domain_alloc_named_fwnode(const char* name)
{
    return __irq_domain_alloc_fwnode(IRQCHIP_FWNODE_NAMED, 0, name, nullptr);
}

}  // namespace orvek
