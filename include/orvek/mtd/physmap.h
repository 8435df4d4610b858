// Board data of a flash window device that has no device-tree node.
#pragma once

#include <orvek/mtd/partitions.h>
#include <orvek/types.h>

namespace orvek {

struct platform_device;

struct physmap_platform_data {
    unsigned int width;
    int (*init)(platform_device* pdev);
    void (*exit)(platform_device* pdev);
    void (*set_vpp)(platform_device* pdev, int on);
    unsigned int nr_parts;
    unsigned int pfow_base;
    const char* probe_type;
    const mtd_partition* parts;
    const char* const* part_probe_types;
};

}  // namespace orvek
