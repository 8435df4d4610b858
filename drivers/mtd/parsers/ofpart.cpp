// Partition tables from the device tree: "fixed-partitions" reads one child
// node per partition, "ofoldpart" the obsolete single-property binding.
#include <orvek/errno.h>
#include <orvek/init.h>
#include <orvek/mtd/partitions.h>
#include <orvek/of.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/string.h>

#include "ofpart.h"

namespace orvek {

namespace {

struct fixed_partitions_quirks {
    int (*post_parse)(mtd_device* mtd, mtd_partition* parts, int nr_parts);
};

}  // namespace

int bcm4908_partitions_post_parse(mtd_device*, mtd_partition*, int) { return -EOPNOTSUPP; }

int linksys_ns_partitions_post_parse(mtd_device*, mtd_partition*, int) { return -EOPNOTSUPP; }

namespace {

constexpr fixed_partitions_quirks bcm4908_partitions_quirks = {bcm4908_partitions_post_parse};
constexpr fixed_partitions_quirks linksys_ns_partitions_quirks = {linksys_ns_partitions_post_parse};

constexpr of_device_id parse_ofpart_match_table[] = {
    {"", "", "fixed-partitions", nullptr},
    {"", "", "brcm,bcm4908-partitions", &bcm4908_partitions_quirks},
    {"", "", "linksys,ns-partitions", &linksys_ns_partitions_quirks},
    {},
};

bool node_has_compatible(const device_node* pp) { return of_find_property(pp, "compatible", nullptr); }

// Fills one description from a partition node; false when its "reg" does
// not have the cells the parent's cell counts ask for.
bool ofpart_fill(mtd_device* master, device_node* mtd_node, device_node* pp, bool dedicated, mtd_partition* part)
{
    int len;
    const be32* reg = static_cast<const be32*>(of_get_property(pp, "reg", &len));
    int a_cells = of_n_addr_cells(pp);
    int s_cells = of_n_size_cells(pp);
    if (!dedicated && s_cells == 0) {
        pr_warn("%s: ofpart partition %pOF (%pOF) #size-cells is wrongly set to <0>, assuming <1> for parsing "
                "partitions.\n",
                master->name, pp, mtd_node);
        s_cells = 1;
    }
    if (len / 4 != a_cells + s_cells)
        return false;
    part->offset = of_read_number(reg, a_cells);
    part->size = of_read_number(reg + a_cells, s_cells);
    part->of_node = pp;
    const char* partname = static_cast<const char*>(of_get_property(pp, "label", &len));
    if (!partname)
        partname = static_cast<const char*>(of_get_property(pp, "name", &len));
    part->name = partname;
    if (of_get_property(pp, "read-only", &len))
        part->mask_flags |= MTD_WRITEABLE;
    if (of_get_property(pp, "lock", &len))
        part->mask_flags |= MTD_POWERUP_LOCK;
    if (of_property_read_bool(pp, "slc-mode"))
        part->add_flags |= MTD_SLC_ON_MLC_EMULATION;
    return true;
}

}  // namespace

int parse_fixed_partitions(mtd_device* master, const mtd_partition** pparts, void*)
{
    device_node* mtd_node = master->dev.of_node;
    if (!mtd_node)
        return 0;
    device_node* ofpart_node;
    bool dedicated = true;
    if (!mtd_is_partition(master)) {
        ofpart_node = of_get_child_by_name(mtd_node, "partitions");
        if (!ofpart_node) {
            // The obsolete form: partition nodes straight under the flash node.
            ofpart_node = mtd_node;
            dedicated = false;
        }
    } else {
        ofpart_node = mtd_node;
    }
    const of_device_id* of_id = of_match_node(parse_ofpart_match_table, ofpart_node);
    if (dedicated && !of_id)
        return 0;
    auto* quirks = of_id ? static_cast<const fixed_partitions_quirks*>(of_id->data) : nullptr;

    int nr_parts = 0;
    device_node* pp;
    for_each_child_of_node(ofpart_node, pp) {
        if (!dedicated && node_has_compatible(pp))
            continue;
        nr_parts++;
    }
    if (nr_parts == 0)
        return 0;
    auto* parts = static_cast<mtd_partition*>(kcalloc(size_t(nr_parts), sizeof(mtd_partition), GFP_KERNEL));
    if (!parts)
        return -ENOMEM;

    int i = 0;
    for_each_child_of_node(ofpart_node, pp) {
        if (!dedicated && node_has_compatible(pp))
            continue;
        if (!of_find_property(pp, "reg", nullptr)) {
            if (dedicated)
                goto ofpart_fail;
            nr_parts--;
            continue;
        }
        if (!ofpart_fill(master, mtd_node, pp, dedicated, &parts[i]))
            goto ofpart_fail;
        i++;
    }
    if (!nr_parts) {
        kfree(parts);
        return 0;
    }
    if (quirks && quirks->post_parse)
        (void)quirks->post_parse(master, parts, nr_parts);
    *pparts = parts;
    return nr_parts;

ofpart_fail:
    pr_err("%s: error parsing ofpart partition %pOF (%pOF)\n", master->name, pp, mtd_node);
    kfree(parts);
    return -EINVAL;
}

int parse_ofoldpart_partitions(mtd_device* master, const mtd_partition** pparts, void*)
{
    device_node* dp = master->dev.of_node;
    if (!dp)
        return 0;
    int plen;
    const be32* part = static_cast<const be32*>(of_get_property(dp, "partitions", &plen));
    if (!part)
        return 0;
    pr_warn("Device tree uses obsolete partition map binding: %pOF\n", dp);
    int nr_parts = plen / 8;
    auto* parts = static_cast<mtd_partition*>(kcalloc(size_t(nr_parts), sizeof(mtd_partition), GFP_KERNEL));
    if (!parts)
        return -ENOMEM;
    int names_len = 0;
    const char* names = static_cast<const char*>(of_get_property(dp, "partition-names", &names_len));
    for (int i = 0; i < nr_parts; i++) {
        u32 offset = be32_to_cpu(part[2 * i]);
        u32 size = be32_to_cpu(part[2 * i + 1]);
        parts[i].offset = offset;
        parts[i].size = size & ~u32(1);
        // Bit 0 of the size marks the partition read-only.
        if (size & 1)
            parts[i].mask_flags = MTD_WRITEABLE;
        if (names && names_len > 0) {
            size_t len = strnlen(names, size_t(names_len));
            parts[i].name = names;
            names += len + 1;
            names_len -= int(len) + 1;
        } else {
            parts[i].name = "unnamed";
        }
    }
    *pparts = parts;
    return nr_parts;
}

namespace {

mtd_part_parser ofpart_parser = {
    .name = "fixed-partitions",
    .of_match_table = parse_ofpart_match_table,
    .parse_fn = parse_fixed_partitions,
};

mtd_part_parser ofoldpart_parser = {
    .name = "ofoldpart",
    .parse_fn = parse_ofoldpart_partitions,
};

int ofpart_parser_init()
{
    __register_mtd_parser(&ofpart_parser, nullptr);
    __register_mtd_parser(&ofoldpart_parser, nullptr);
    return 0;
}

}  // namespace

device_initcall(ofpart_parser_init);

}  // namespace orvek
