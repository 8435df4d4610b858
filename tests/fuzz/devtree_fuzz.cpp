// The flattened device tree from the boot loader, as the kernel reads it:
// the early scans of the flat blob (root cells, /chosen, the machine's
// compatible list, address translation on the flat tree), the unflattening
// into the live tree with its aliases and console, then for every node the
// property readers, the address translation of its "reg" and "ranges" and
// the parse of its interrupts through interrupt parents and maps, its
// phandle lists and nexus maps, its DMA ranges and its cache chain.
//
// The blob's extent is what its header says (the boot loader hands the
// kernel a pointer only): an input shorter than its "totalsize" is not a
// blob the kernel can be given.
#include <orvek/dma_range_map.h>
#include <orvek/ioport.h>
#include <orvek/of.h>
#include <orvek/of_address.h>
#include <orvek/of_fdt.h>
#include <orvek/of_irq.h>
#include <orvek/slab.h>
#include <orvek/start.h>

#include <libfdt.h>

#include "fuzz_support.h"
#include "of_private.h"

namespace orvek {
namespace {

int flat_node(unsigned long node, const char* uname, int depth, void*)
{
    int len;
    if (of_get_flat_dt_prop(node, "reg", &len))
        (void)of_flat_dt_translate_address(node);
    (void)of_get_flat_dt_phandle(node);
    (void)of_flat_dt_is_compatible(node, "fsl,mpc8544-immr");
    return 0;
}

void flat_scans()
{
    early_init_dt_scan_root();
    static char cmdline[COMMAND_LINE_SIZE];
    cmdline[0] = '\0';
    early_init_dt_scan_chosen(cmdline);
    (void)of_flat_dt_get_machine_name();
    (void)fdt_boot_cpuid(of_flat_tree);
    of_scan_flat_dt(flat_node, nullptr);
}

void node_readers(device_node* np)
{
    const char* s;
    for (int i = 0; i < 4 && of_property_read_string_index(np, "compatible", i, &s) == 0; ++i) {
    }
    (void)of_property_count_strings(np, "compatible");
    (void)of_device_is_available(np);
    (void)of_n_addr_cells(np);
    (void)of_n_size_cells(np);
    u32 v;
    (void)of_property_read_u32(np, "#interrupt-cells", &v);

    for (int i = 0; i < 8; ++i) {
        resource r{};
        if (of_address_to_resource(np, i, &r))
            break;
    }
    u64 addr, size;
    (void)of_property_read_reg(np, 0, &addr, &size);

    of_pci_range_parser parser;
    of_pci_range range;
    if (of_range_parser_init(&parser, np) == 0)
        for (int i = 0; i < 16 && of_range_parser_one(&parser, &range); ++i) {
        }
    if (of_pci_dma_range_parser_init(&parser, np) == 0)
        for (int i = 0; i < 16 && of_range_parser_one(&parser, &range); ++i) {
        }

    for (int i = 0; i < 4; ++i) {
        of_phandle_args irq;
        if (of_irq_parse_one(np, i, &irq))
            break;
        of_node_put(irq.node);
    }
    device_node* parent = of_irq_find_parent(np);
    of_node_put(parent);

    // Phandle lists with their cell counts, and nexus maps.
    of_phandle_args args;
    (void)of_count_phandle_with_args(np, "clocks", "#clock-cells");
    for (int i = 0; i < 3 && of_parse_phandle_with_args(np, "clocks", "#clock-cells", i, &args) == 0; ++i)
        of_node_put(args.node);
    for (int i = 0; i < 2 && of_parse_phandle_with_args_map(np, "gpios", "gpio", i, &args) == 0; ++i)
        of_node_put(args.node);
    (void)of_alias_get_id(np, "serial");

    const dma_range_map* map = nullptr;
    if (of_dma_get_range(np, &map) == 0)
        kfree(map);
    (void)of_dma_is_coherent(np);
    device_node* cache = of_find_next_cache_node(np);
    of_node_put(cache);
}

// The boot tree's blocks, freed so that each input starts from nothing.
void drop_tree()
{
    list_head* pos = of_alias_list.next;
    while (pos != &of_alias_list) {
        list_head* next = pos->next;
        kfree(container_of(pos, of_alias_record, link));
        pos = next;
    }
    device_node* root = of_root;
    of_tree_reset();
    // The root is the first record of the tree's one block.
    kfree(root);
}

}  // namespace

int fuzz_input(const uint8_t* data, size_t size)
{
    if (size < sizeof(fdt_header) || size > (1u << 20))
        return -1;
    u32 total = fdt32_to_cpu(reinterpret_cast<const fdt_header*>(data)->totalsize);
    if (total < sizeof(fdt_header) || total > size)
        return -1;
    fuzz::quiet_log();
    std::unique_ptr<u8[]> blob(new u8[total]);
    memcpy(blob.get(), data, total);
    if (!early_init_dt_verify(blob.get(), 0))
        return 0;
    flat_scans();
    unflatten_device_tree();
    device_node* np;
    for_each_of_allnodes(np)
        node_readers(np);
    drop_tree();
    return 0;
}

}  // namespace orvek

int fuzz::test_one_input(const uint8_t* data, size_t size) { return orvek::fuzz_input(data, size); }
