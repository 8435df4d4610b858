// The "physmap-flash" platform driver: flash windows from device-tree nodes
// (or board data), probed with the chip drivers and registered with their
// partitions, several windows of one device concatenated into one MTD device.
#include <orvek/bitops.h>
#include <orvek/bug.h>
#include <orvek/device.h>
#include <orvek/err.h>
#include <orvek/gpio_consumer.h>
#include <orvek/init.h>
#include <orvek/ioport.h>
#include <orvek/irqflags.h>
#include <orvek/mtd/map.h>
#include <orvek/mtd/mtd.h>
#include <orvek/mtd/partitions.h>
#include <orvek/of.h>
#include <orvek/of_device.h>
#include <orvek/platform_device.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/string.h>

#include <orvek/mtd/physmap.h>

namespace orvek {

namespace {

struct physmap_info {
    unsigned int nmaps;
    mtd_device** mtds;
    mtd_device* cmtd;
    map_info* maps;
    int vpp_refcnt;  // guarded by disabling interrupts
    const char* probe_type;
    const char* const* part_types;
    unsigned int nparts;
    const mtd_partition* parts;
    gpio_desc_list* gpios;
    unsigned int gpio_values;
    unsigned int win_order;
};

const char* const rom_probe_types[] = {"cfi_probe", "jedec_probe", "qinfo_probe", "map_rom"};
const char* const of_default_part_probes[] = {"cmdlinepart", "RedBoot", "ofpart", "ofoldpart", nullptr};
const char* const part_probe_types[] = {"cmdlinepart", "RedBoot", "afs", nullptr};

const of_device_id of_flash_match[] = {
    {"", "", "cfi-flash", "cfi_probe"},
    {"", "", "jedec-flash", "jedec_probe"},
    {"", "", "mtd-ram", "map_ram"},
    {"", "", "mtd-rom", "map_rom"},
    {"", "rom", "direct-mapped", nullptr},
    {"", "", "", nullptr},
};

int physmap_flash_remove(platform_device* dev)
{
    auto* info = static_cast<physmap_info*>(platform_get_drvdata(dev));
    auto* pdata = static_cast<physmap_platform_data*>(dev_get_platdata(&dev->dev));
    if (info->cmtd) {
        int err = mtd_device_unregister(info->cmtd);
        WARN_ON(err);
        if (info->cmtd != info->mtds[0])
            mtd_concat_destroy(info->cmtd);
        info->cmtd = nullptr;
    }
    for (unsigned i = 0; i < info->nmaps; ++i)
        if (info->mtds[i])
            map_destroy(info->mtds[i]);
    if (pdata && pdata->exit)
        pdata->exit(dev);
    return 0;
}

void physmap_set_vpp(map_info* map, int state)
{
    auto* pdev = reinterpret_cast<platform_device*>(map->priv_1);
    auto* pdata = static_cast<physmap_platform_data*>(dev_get_platdata(&pdev->dev));
    if (!pdata->set_vpp)
        return;
    auto* info = static_cast<physmap_info*>(platform_get_drvdata(pdev));
    irq_save_guard guard;
    if (state) {
        if (++info->vpp_refcnt == 1)
            pdata->set_vpp(pdev, 1);
    } else {
        if (--info->vpp_refcnt == 0)
            pdata->set_vpp(pdev, 0);
    }
}

const char* of_select_probe_type(platform_device* dev)
{
    device_node* dp = dev->dev.of_node;
    const of_device_id* match = of_match_device(of_flash_match, &dev->dev);
    if (!match)
        return nullptr;
    const char* probe_type = static_cast<const char*>(match->data);
    if (probe_type)
        return probe_type;
    dev_warn(&dev->dev, "Device tree uses obsolete \"direct-mapped\" flash binding\n");
    if (of_property_read_string(dp, "probe-type", &probe_type))
        return nullptr;
    if (!strcmp(probe_type, "CFI"))
        return "cfi_probe";
    if (!strcmp(probe_type, "JEDEC"))
        return "jedec_probe";
    if (!strcmp(probe_type, "ROM"))
        return "map_rom";
    dev_warn(&dev->dev, "obsolete_probe: don't know probe type '%s', mapping as rom\n", probe_type);
    return "map_rom";
}

int of_get_part_probes(platform_device* dev, physmap_info* info)
{
    device_node* dp = dev->dev.of_node;
    int count = of_property_count_strings(dp, "orvek,part-probe");
    if (count < 0) {
        info->part_types = of_default_part_probes;
        return 0;
    }
    auto** res = static_cast<const char**>(devm_kzalloc(&dev->dev, (size_t(count) + 1) * sizeof(char*), GFP_KERNEL));
    if (!res)
        return -ENOMEM;
    if (of_property_read_string_array(dp, "orvek,part-probe", res, size_t(count)) != count)
        return -ENOMEM;
    info->part_types = res;
    return 0;
}

int physmap_flash_of_init(platform_device* dev, physmap_info* info)
{
    device_node* dp = dev->dev.of_node;
    const char* mtd_name = nullptr;
    u32 bankwidth, swap = 0;
    info->probe_type = of_select_probe_type(dev);
    int err = of_get_part_probes(dev, info);
    if (err)
        return err;
    of_property_read_string(dp, "orvek,mtd-name", &mtd_name);
    bool map_indirect = of_property_read_bool(dp, "no-unaligned-direct-access");
    err = of_property_read_u32(dp, "bank-width", &bankwidth);
    if (err) {
        dev_err(&dev->dev, "Can't get bank width from device tree\n");
        return err;
    }
    if (of_property_read_bool(dp, "big-endian"))
        swap = CFI_BIG_ENDIAN;
    else if (of_property_read_bool(dp, "little-endian"))
        swap = CFI_LITTLE_ENDIAN;
    for (unsigned i = 0; i < info->nmaps; ++i) {
        info->maps[i].name = mtd_name;
        info->maps[i].swap = int(swap);
        info->maps[i].bankwidth = int(bankwidth);
        info->maps[i].device_node = dp;
        if (map_indirect)
            info->maps[i].phys = NO_XIP;
    }
    return 0;
}

int physmap_flash_pdata_init(platform_device* dev, physmap_info* info)
{
    auto* pdata = static_cast<physmap_platform_data*>(dev_get_platdata(&dev->dev));
    info->probe_type = pdata->probe_type;
    info->part_types = pdata->part_probe_types ? pdata->part_probe_types : part_probe_types;
    info->parts = pdata->parts;
    info->nparts = pdata->nr_parts;
    if (pdata->init) {
        int err = pdata->init(dev);
        if (err)
            return err;
    }
    for (unsigned i = 0; i < info->nmaps; ++i) {
        info->maps[i].bankwidth = int(pdata->width);
        info->maps[i].pfow_base = pdata->pfow_base;
        info->maps[i].set_vpp = physmap_set_vpp;
    }
    return 0;
}

int physmap_flash_probe(platform_device* dev)
{
    if (!dev->dev.of_node && !dev_get_platdata(&dev->dev))
        return -EINVAL;
    auto* info = static_cast<physmap_info*>(devm_kzalloc(&dev->dev, sizeof(physmap_info), GFP_KERNEL));
    if (!info)
        return -ENOMEM;
    while (platform_get_resource(dev, IORESOURCE_MEM, info->nmaps))
        info->nmaps++;
    if (!info->nmaps)
        return -ENODEV;
    info->maps = static_cast<map_info*>(devm_kzalloc(&dev->dev, info->nmaps * sizeof(map_info), GFP_KERNEL));
    if (!info->maps)
        return -ENOMEM;
    info->mtds = static_cast<mtd_device**>(devm_kzalloc(&dev->dev, info->nmaps * sizeof(mtd_device*), GFP_KERNEL));
    if (!info->mtds)
        return -ENOMEM;
    platform_set_drvdata(dev, info);

    info->gpios = devm_gpiod_get_array_optional(&dev->dev, "addr", GPIOD_OUT_LOW);
    if (IS_ERR(info->gpios))
        return int(PTR_ERR(info->gpios));
    if (info->gpios && info->nmaps > 1) {
        dev_err(&dev->dev, "addr-gpios only supported for nmaps == 1\n");
        return -EINVAL;
    }

    int err = dev->dev.of_node ? physmap_flash_of_init(dev, info) : physmap_flash_pdata_init(dev, info);
    if (err)
        return err;

    for (unsigned i = 0; i < info->nmaps; ++i) {
        resource* res = nullptr;
        void* virt = devm_platform_get_and_ioremap_resource(dev, i, &res);
        if (IS_ERR(virt)) {
            err = int(PTR_ERR(virt));
            goto err_out;
        }
        dev_notice(&dev->dev, "physmap platform flash device: %pR\n", res);
        map_info* map = &info->maps[i];
        map->virt = static_cast<void __iomem*>(virt);
        if (!map->name)
            map->name = dev_name(&dev->dev);
        if (!map->phys)
            map->phys = u32(res->start);
        info->win_order = unsigned(fls(u32(resource_size(res))) - 1);
        map->size = 1UL << (info->win_order + (info->gpios ? info->gpios->ndescs : 0));
        map->priv_1 = reinterpret_cast<unsigned long>(dev);
        if (info->gpios) {
            // Windows extended by address GPIOs are not supported.
            err = -ENOTSUPP;
            goto err_out;
        }
        if (!map->read)
            simple_map_init(map);
        if (info->probe_type) {
            info->mtds[i] = do_map_probe(info->probe_type, map);
        } else {
            for (const char* type : rom_probe_types) {
                info->mtds[i] = do_map_probe(type, map);
                if (info->mtds[i])
                    break;
            }
        }
        if (!info->mtds[i]) {
            dev_err(&dev->dev, "map_probe failed\n");
            err = -ENXIO;
            goto err_out;
        }
        info->mtds[i]->dev.parent = &dev->dev;
    }

    if (info->nmaps == 1) {
        info->cmtd = info->mtds[0];
    } else {
        info->cmtd = mtd_concat_create(info->mtds, int(info->nmaps), dev_name(&dev->dev));
        if (!info->cmtd) {
            err = -ENXIO;
            goto err_out;
        }
    }
    info->cmtd->dev.of_node = dev->dev.of_node;
    if (!info->cmtd->name)
        of_property_read_string(dev->dev.of_node, "label", &info->cmtd->name);
    err = mtd_device_parse_register(info->cmtd, info->part_types, nullptr, info->parts, int(info->nparts));
    if (err)
        goto err_out;
    return 0;

err_out:
    physmap_flash_remove(dev);
    return err;
}

platform_driver physmap_flash_driver = {
    .probe = physmap_flash_probe,
    .remove = physmap_flash_remove,
    .driver = {.name = "physmap-flash", .of_match_table = of_flash_match},
};

// At the late level: this directory sorts before the MTD core and mtdblock,
// whose device-level start-up must have run when the first window registers.
int physmap_init() { return platform_driver_register(&physmap_flash_driver); }

}  // namespace

late_initcall(physmap_init);

}  // namespace orvek
