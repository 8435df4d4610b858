// Device-tree nodes as firmware nodes: the operations table every node's
// handle points at, and the supplier bindings that turn the properties
// naming other nodes into firmware-node links.
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/fwnode.h>
#include <orvek/kernel.h>
#include <orvek/of.h>
#include <orvek/of_address.h>
#include <orvek/of_device.h>
#include <orvek/of_graph.h>
#include <orvek/of_irq.h>
#include <orvek/string.h>

namespace orvek {

namespace {

// --- Operations ----------------------------------------------------------

fwnode_handle* of_fwnode_get(fwnode_handle* fwnode) { return to_of_node(fwnode) ? fwnode : nullptr; }

void of_fwnode_put(fwnode_handle*) {}

bool of_fwnode_device_is_available(const fwnode_handle* fwnode)
{
    return of_device_is_available(to_of_node(fwnode));
}

const void* of_fwnode_device_get_match_data(const fwnode_handle*, const device* dev)
{
    return of_device_get_match_data(dev);
}

bool of_fwnode_device_dma_supported(const fwnode_handle*) { return true; }

dev_dma_attr of_fwnode_device_get_dma_attr(const fwnode_handle* fwnode)
{
    return of_dma_is_coherent(to_of_node(fwnode)) ? DEV_DMA_COHERENT : DEV_DMA_NON_COHERENT;
}

bool of_fwnode_property_present(const fwnode_handle* fwnode, const char* propname)
{
    return of_property_present(to_of_node(fwnode), propname);
}

int of_fwnode_property_read_int_array(const fwnode_handle* fwnode, const char* propname, unsigned int elem_size,
                                      void* val, size_t nval)
{
    const device_node* node = to_of_node(fwnode);
    if (!val)
        return of_property_count_elems_of_size(node, propname, int(elem_size));
    switch (elem_size) {
    case sizeof(u8):
        return of_property_read_u8_array(node, propname, static_cast<u8*>(val), nval);
    case sizeof(u16):
        return of_property_read_u16_array(node, propname, static_cast<u16*>(val), nval);
    case sizeof(u32):
        return of_property_read_u32_array(node, propname, static_cast<u32*>(val), nval);
    case sizeof(u64):
        return of_property_read_u64_array(node, propname, static_cast<u64*>(val), nval);
    default:
        return -ENXIO;
    }
}

int of_fwnode_property_read_string_array(const fwnode_handle* fwnode, const char* propname, const char** val,
                                         size_t nval)
{
    const device_node* node = to_of_node(fwnode);
    return val ? of_property_read_string_array(node, propname, val, nval) : of_property_count_strings(node, propname);
}

const char* of_fwnode_get_name(const fwnode_handle* fwnode)
{
    const device_node* np = to_of_node(fwnode);
    if (!np)
        return nullptr;
    return np->parent ? of_node_full_basename(np) : "";
}

const char* of_fwnode_get_name_prefix(const fwnode_handle* fwnode)
{
    const device_node* np = to_of_node(fwnode);
    return np && np->parent ? "/" : "";
}

fwnode_handle* of_fwnode_get_parent(const fwnode_handle* fwnode)
{
    return of_fwnode_handle(of_get_parent(to_of_node(fwnode)));
}

fwnode_handle* of_fwnode_get_next_child_node(const fwnode_handle* fwnode, fwnode_handle* child)
{
    return of_fwnode_handle(of_get_next_available_child(to_of_node(fwnode), to_of_node(child)));
}

fwnode_handle* of_fwnode_get_named_child_node(const fwnode_handle* fwnode, const char* childname)
{
    device_node* child;
    for_each_available_child_of_node(to_of_node(fwnode), child) {
        if (of_node_name_eq(child, childname))
            return of_fwnode_handle(child);
    }
    return nullptr;
}

int of_fwnode_get_reference_args(const fwnode_handle* fwnode, const char* prop, const char* nargs_prop,
                                 unsigned int nargs, unsigned int index, fwnode_reference_args* args)
{
    of_phandle_args of_args;
    int ret = nargs_prop ? __of_parse_phandle_with_args(to_of_node(fwnode), prop, nargs_prop, -1, int(index), &of_args)
                         : __of_parse_phandle_with_args(to_of_node(fwnode), prop, nullptr, int(nargs), int(index),
                                                        &of_args);
    if (ret < 0)
        return ret;
    if (!args)
        return 0;
    args->fwnode = of_fwnode_handle(of_args.node);
    args->nargs = unsigned(of_args.args_count);
    for (int i = 0; i < NR_FWNODE_REFERENCE_ARGS; ++i)
        args->args[i] = i < of_args.args_count ? of_args.args[i] : 0;
    return 0;
}

fwnode_handle* of_fwnode_graph_get_next_endpoint(const fwnode_handle* fwnode, fwnode_handle* prev)
{
    return of_fwnode_handle(of_graph_get_next_endpoint(to_of_node(fwnode), to_of_node(prev)));
}

fwnode_handle* of_fwnode_graph_get_remote_endpoint(const fwnode_handle* fwnode)
{
    return of_fwnode_handle(of_graph_get_remote_endpoint(to_of_node(fwnode)));
}

fwnode_handle* of_fwnode_graph_get_port_parent(fwnode_handle* fwnode)
{
    device_node* np = of_get_parent(to_of_node(fwnode));
    if (np && of_node_name_eq(np, "ports"))
        np = of_get_parent(np);
    return of_fwnode_handle(np);
}

int of_fwnode_graph_parse_endpoint(const fwnode_handle* fwnode, fwnode_endpoint* endpoint)
{
    const device_node* node = to_of_node(fwnode);
    endpoint->local_fwnode = fwnode;
    of_property_read_u32(of_get_parent(node), "reg", &endpoint->port);
    of_property_read_u32(node, "reg", &endpoint->id);
    return 0;
}

void* of_fwnode_iomap(fwnode_handle* fwnode, int index) { return of_iomap(to_of_node(fwnode), index); }

int of_fwnode_irq_get(const fwnode_handle* fwnode, unsigned int index)
{
    return of_irq_get(to_of_node(fwnode), int(index));
}

int of_fwnode_add_links(fwnode_handle* fwnode);

}  // namespace

const fwnode_operations of_fwnode_ops = {
    .get = of_fwnode_get,
    .put = of_fwnode_put,
    .device_is_available = of_fwnode_device_is_available,
    .device_get_match_data = of_fwnode_device_get_match_data,
    .device_dma_supported = of_fwnode_device_dma_supported,
    .device_get_dma_attr = of_fwnode_device_get_dma_attr,
    .property_present = of_fwnode_property_present,
    .property_read_int_array = of_fwnode_property_read_int_array,
    .property_read_string_array = of_fwnode_property_read_string_array,
    .get_name = of_fwnode_get_name,
    .get_name_prefix = of_fwnode_get_name_prefix,
    .get_parent = of_fwnode_get_parent,
    .get_next_child_node = of_fwnode_get_next_child_node,
    .get_named_child_node = of_fwnode_get_named_child_node,
    .get_reference_args = of_fwnode_get_reference_args,
    .graph_get_next_endpoint = of_fwnode_graph_get_next_endpoint,
    .graph_get_remote_endpoint = of_fwnode_graph_get_remote_endpoint,
    .graph_get_port_parent = of_fwnode_graph_get_port_parent,
    .graph_parse_endpoint = of_fwnode_graph_parse_endpoint,
    .iomap = of_fwnode_iomap,
    .irq_get = of_fwnode_irq_get,
    .add_links = of_fwnode_add_links,
};

// --- Supplier bindings -----------------------------------------------------

namespace {

// How a binding recognises its property: by the whole name, by a suffix, or
// by one of two names.
enum class name_rule { exact, suffix, either };

// One binding, described compactly; the rows below are built from these.
struct binding_desc {
    name_rule rule;
    const char* name;
    const char* name2;  // the second name (either), or a suffix that is excluded (suffix)
    const char* cells;  // the supplier's argument-count property, or none
    int fallback;       // the count when the supplier lacks it (-1: none)
};

// A name no longer than the suffix does not match.
bool strcmp_suffix(const char* str, const char* suffix)
{
    size_t len = strlen(str);
    size_t suffix_len = strlen(suffix);
    return len > suffix_len && strcmp(str + len - suffix_len, suffix) == 0;
}

bool name_matches(const binding_desc& d, const char* prop_name)
{
    switch (d.rule) {
    case name_rule::exact:
        return strcmp(prop_name, d.name) == 0;
    case name_rule::either:
        return strcmp(prop_name, d.name) == 0 || strcmp(prop_name, d.name2) == 0;
    case name_rule::suffix:
        return strcmp_suffix(prop_name, d.name) && !(d.name2 && strcmp_suffix(prop_name, d.name2));
    }
    return false;
}

device_node* parse_entry(const device_node* np, const char* prop_name, int index, const binding_desc& d)
{
    if (!name_matches(d, prop_name))
        return nullptr;
    of_phandle_args sup_args;
    int count = d.cells ? d.fallback : 0;
    if (__of_parse_phandle_with_args(np, prop_name, d.cells, count, index, &sup_args))
        return nullptr;
    return sup_args.node;
}

constexpr binding_desc simple(const char* name, const char* cells = nullptr)
{
    return {name_rule::exact, name, nullptr, cells, 0};
}

constexpr binding_desc clocks = simple("clocks", "#clock-cells");
constexpr binding_desc interconnects = simple("interconnects", "#interconnect-cells");
constexpr binding_desc iommus = simple("iommus", "#iommu-cells");
constexpr binding_desc mboxes = simple("mboxes", "#mbox-cells");
constexpr binding_desc io_channels = simple("io-channels", "#io-channel-cells");
constexpr binding_desc interrupt_parent = simple("interrupt-parent");
constexpr binding_desc dmas = simple("dmas", "#dma-cells");
constexpr binding_desc power_domains = simple("power-domains", "#power-domain-cells");
constexpr binding_desc hwlocks = simple("hwlocks", "#hwlock-cells");
constexpr binding_desc extcon = simple("extcon");
constexpr binding_desc nvmem_cells = simple("nvmem-cells", "#nvmem-cell-cells");
constexpr binding_desc phys = simple("phys", "#phy-cells");
constexpr binding_desc wakeup_parent = simple("wakeup-parent");
constexpr binding_desc pinctrl0 = simple("pinctrl-0");
constexpr binding_desc pinctrl1 = simple("pinctrl-1");
constexpr binding_desc pinctrl2 = simple("pinctrl-2");
constexpr binding_desc pinctrl3 = simple("pinctrl-3");
constexpr binding_desc pinctrl4 = simple("pinctrl-4");
constexpr binding_desc pinctrl5 = simple("pinctrl-5");
constexpr binding_desc pinctrl6 = simple("pinctrl-6");
constexpr binding_desc pinctrl7 = simple("pinctrl-7");
constexpr binding_desc pinctrl8 = simple("pinctrl-8");
constexpr binding_desc pwms = simple("pwms", "#pwm-cells");
constexpr binding_desc resets = simple("resets", "#reset-cells");
constexpr binding_desc leds = simple("leds");
constexpr binding_desc backlight = simple("backlight");
constexpr binding_desc panel = simple("panel");
constexpr binding_desc gpio_compat = {name_rule::either, "gpio", "gpios", "#gpio-cells", -1};
constexpr binding_desc regulators = {name_rule::suffix, "-supply", nullptr, nullptr, 0};
constexpr binding_desc gpio = {name_rule::suffix, "-gpio", nullptr, "#gpio-cells", -1};
constexpr binding_desc gpios = {name_rule::suffix, "-gpios", ",nr-gpios", "#gpio-cells", -1};

template <const binding_desc& D>
device_node* parse_simple(device_node* np, const char* prop_name, int index)
{
    return parse_entry(np, prop_name, index, D);
}

device_node* parse_iommu_maps(device_node* np, const char* prop_name, int index)
{
    if (strcmp(prop_name, "iommu-map"))
        return nullptr;
    return of_parse_phandle(np, prop_name, index * 4 + 1);
}

device_node* parse_remote_endpoint(device_node* np, const char* prop_name, int index)
{
    // The link is between the devices that own the two endpoints.
    if (index > 0 || strcmp(prop_name, "remote-endpoint"))
        return nullptr;
    return of_graph_get_remote_port_parent(np);
}

device_node* parse_gpio_compat(device_node* np, const char* prop_name, int index)
{
    // A hog's GPIOs are all its own controller's, which is its parent.
    if (of_property_read_bool(np, "gpio-hog"))
        return nullptr;
    return parse_entry(np, prop_name, index, gpio_compat);
}

// Interrupt parents are linked through "interrupt-parent" only on this
// platform, whose interrupt controllers are set up by board code.
device_node* parse_interrupts(device_node*, const char*, int) { return nullptr; }

struct supplier_bindings {
    device_node* (*parse_prop)(device_node* np, const char* prop_name, int index);
    device_node* (*get_con_dev)(device_node* np);
    bool optional;
    u8 node_not_dev;
};

// The first row that yields a supplier for a property decides; the order is
// part of the contract.
constexpr supplier_bindings of_supplier_bindings[] = {
    {.parse_prop = parse_simple<clocks>},
    {.parse_prop = parse_simple<interconnects>},
    {.parse_prop = parse_simple<iommus>, .optional = true},
    {.parse_prop = parse_iommu_maps, .optional = true},
    {.parse_prop = parse_simple<mboxes>},
    {.parse_prop = parse_simple<io_channels>},
    {.parse_prop = parse_simple<interrupt_parent>},
    {.parse_prop = parse_simple<dmas>, .optional = true},
    {.parse_prop = parse_simple<power_domains>},
    {.parse_prop = parse_simple<hwlocks>},
    {.parse_prop = parse_simple<extcon>},
    {.parse_prop = parse_simple<nvmem_cells>},
    {.parse_prop = parse_simple<phys>},
    {.parse_prop = parse_simple<wakeup_parent>},
    {.parse_prop = parse_simple<pinctrl0>},
    {.parse_prop = parse_simple<pinctrl1>},
    {.parse_prop = parse_simple<pinctrl2>},
    {.parse_prop = parse_simple<pinctrl3>},
    {.parse_prop = parse_simple<pinctrl4>},
    {.parse_prop = parse_simple<pinctrl5>},
    {.parse_prop = parse_simple<pinctrl6>},
    {.parse_prop = parse_simple<pinctrl7>},
    {.parse_prop = parse_simple<pinctrl8>},
    {.parse_prop = parse_remote_endpoint, .get_con_dev = of_graph_get_port_parent},
    {.parse_prop = parse_simple<pwms>},
    {.parse_prop = parse_simple<resets>},
    {.parse_prop = parse_simple<leds>},
    {.parse_prop = parse_simple<backlight>},
    {.parse_prop = parse_simple<panel>},
    {.parse_prop = parse_gpio_compat},
    {.parse_prop = parse_interrupts},
    {.parse_prop = parse_simple<regulators>},
    {.parse_prop = parse_simple<gpio>},
    {.parse_prop = parse_simple<gpios>},
};
static_assert(ARRAY_SIZE(of_supplier_bindings) == 34);

// Links con to the supplier sup, unless sup or a bus above it is disabled:
// such a supplier never probes, so nothing should wait for it.
void of_link_to_supplier(device_node* con, device_node* sup)
{
    for (device_node* np = sup; np; np = of_get_parent(np)) {
        if (np->fwnode.dev)
            break;
        if (!of_device_is_available(np))
            return;
    }
    fwnode_link_add(of_fwnode_handle(con), of_fwnode_handle(sup));
}

void of_link_property(device_node* np, const char* prop_name)
{
    for (const supplier_bindings& s : of_supplier_bindings) {
        if (s.optional && !fw_devlink_is_strict())
            continue;
        bool matched = false;
        for (int i = 0;; ++i) {
            device_node* phandle = s.parse_prop(np, prop_name, i);
            if (!phandle)
                break;
            matched = true;
            device_node* con_dev_np = s.get_con_dev ? s.get_con_dev(np) : np;
            of_link_to_supplier(con_dev_np, phandle);
        }
        if (matched)
            return;
    }
}

int of_fwnode_add_links(fwnode_handle* fwnode)
{
    device_node* con_np = to_of_node(fwnode);
    if (!con_np)
        return -EINVAL;
    // Properties are never freed, so the list is walked without the tree
    // lock, which the bindings' own look-ups take.
    property* pp;
    for_each_property_of_node(con_np, pp)
        of_link_property(con_np, pp->name);
    return 0;
}

}  // namespace

EXPORT_SYMBOL(of_fwnode_ops);

}  // namespace orvek
