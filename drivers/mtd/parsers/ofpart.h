// The device-tree partition parsers, for their registration and tests.
#pragma once

#include <orvek/mtd/partitions.h>

namespace orvek {

// "fixed-partitions": one child node per partition. The count, 0 (nothing
// for this parser) or -EINVAL / -ENOMEM.
int parse_fixed_partitions(mtd_device* master, const mtd_partition** pparts, void* data);
// "ofoldpart": the obsolete "partitions" property of the flash node.
int parse_ofoldpart_partitions(mtd_device* master, const mtd_partition** pparts, void* data);
// Board quirks after parsing; they do nothing here.
int bcm4908_partitions_post_parse(mtd_device* mtd, mtd_partition* parts, int nr_parts);
int linksys_ns_partitions_post_parse(mtd_device* mtd, mtd_partition* parts, int nr_parts);

}  // namespace orvek
