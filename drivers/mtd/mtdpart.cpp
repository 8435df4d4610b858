// Partitions: child devices made from descriptions, the registry of
// partition parsers, the device-tree path that runs them, and the split of
// "rootfs" and "firmware" partitions by the firmware-image parsers.
//
// Locking: the master's partitions_lock guards every `partitions` list under
// that master; it is not held across add_mtd_device and is taken before
// mtd_table_mutex when both are needed. The parser list and the split flag
// change only during boot, without a lock.
#include <orvek/bug.h>
#include <orvek/device.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/kmod.h>
#include <orvek/math64.h>
#include <orvek/module.h>
#include <orvek/mtd/partitions.h>
#include <orvek/of.h>
#include <orvek/of_platform.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/sysfs.h>

#include "mtdcore.h"

namespace orvek {

LIST_HEAD(mtd_parsers);
bool mtd_rootfs_split_done;

namespace {

ssize_t offset_show(device* dev, device_attribute*, char* buf)
{
    return sysfs_emit(buf, "%lld\n", static_cast<long long>(dev_to_mtd(dev)->part.offset));
}

const device_attribute dev_attr_offset = {{"offset", 0444}, offset_show, nullptr};

void free_partition(mtd_device* mtd)
{
    kfree(mtd->name);
    kfree(mtd);
}

u64 mtd_parent_size(const mtd_device* parent) { return mtd_is_partition(parent) ? parent->part.size : parent->size; }

u32 mtd_mod64(u64 value, u32 divisor)
{
    u32 rem;
    div_u64_rem(value, divisor, &rem);
    return rem;
}

// Resolves the special offsets of a description against the current offset.
// False when the partition cannot be placed and is disabled.
bool mtd_place_partition(mtd_device* child, const mtd_partition* part, int partno, u64 cur_offset,
                         u64 parent_size, u32 wr_alignment)
{
    if (child->part.offset == MTDPART_OFS_APPEND)
        child->part.offset = cur_offset;
    if (child->part.offset == MTDPART_OFS_NXTBLK) {
        child->part.offset = cur_offset;
        u32 rem = mtd_mod64(cur_offset, wr_alignment);
        if (rem) {
            child->part.offset += wr_alignment - rem;
            pr_notice("Moving partition %d: 0x%012llx -> 0x%012llx\n", partno,
                      static_cast<unsigned long long>(cur_offset),
                      static_cast<unsigned long long>(child->part.offset));
        }
    }
    if (child->part.offset == MTDPART_OFS_RETAIN) {
        child->part.offset = cur_offset;
        if (parent_size - child->part.offset >= child->part.size) {
            child->part.size = parent_size - child->part.offset - part->size;
        } else {
            pr_err("mtd partition \"%s\" doesn't have enough space: %#llx < %#llx, disabled\n", part->name,
                   static_cast<unsigned long long>(parent_size - child->part.offset),
                   static_cast<unsigned long long>(child->part.size));
            // Disabled as the message says: registered over the bytes it
            // was to leave alone, it would open them to writes.
            return false;
        }
    }
    if (child->part.size == MTDPART_SIZ_FULL)
        child->part.size = parent_size - child->part.offset;
    return true;
}

// The erase size of a partition over several erase regions is the largest
// of the regions it touches.
void mtd_part_erasesize(mtd_device* child, mtd_device* parent, mtd_device* master)
{
    if (parent->numeraseregions > 1) {
        mtd_erase_region_info* regions = parent->eraseregions;
        int i, max = parent->numeraseregions;
        u64 end = child->part.offset + child->part.size;
        for (i = 0; i < max && regions[i].offset <= child->part.offset; i++)
            ;
        if (i > 0)
            i--;
        for (; i < max && regions[i].offset < end; i++)
            if (child->erasesize < regions[i].erasesize)
                child->erasesize = regions[i].erasesize;
        BUG_ON(child->erasesize == 0);
    } else {
        child->erasesize = master->erasesize;
        child->erasesize_minor = master->erasesize_minor;
    }
}

// A writeable partition must start and end on its erase (or write, without
// erase) boundaries, or on minor erase boundaries where the chip has them.
void mtd_part_check_alignment(mtd_device* child)
{
    u32 wr_alignment = child->erasesize, wr_alignment_minor = child->erasesize_minor;
    if (child->flags & MTD_NO_ERASE) {
        wr_alignment = mtd_get_master(child)->writesize;
        wr_alignment_minor = 0;
    }
    auto aligned = [&](u64 at) {
        u32 rem = mtd_mod64(at, wr_alignment);
        return !rem || (wr_alignment_minor && !mtd_mod64(rem, wr_alignment_minor));
    };
    u64 start = mtd_get_master_ofs(child, 0);
    if ((child->flags & MTD_WRITEABLE) && !aligned(start)) {
        child->flags &= ~MTD_WRITEABLE;
        pr_warn("mtd: partition \"%s\" doesn't start on an erase/write block boundary -- force read-only\n",
                child->name);
    }
    if ((child->flags & MTD_WRITEABLE) && !aligned(start + child->part.size)) {
        child->flags &= ~MTD_WRITEABLE;
        pr_warn("mtd: partition \"%s\" doesn't end on an erase/write block -- force read-only\n", child->name);
    }
}

void mtd_part_count_bad_blocks(mtd_device* child, mtd_device* master)
{
    if (!master->_block_isbad)
        return;
    for (u64 offs = 0; offs < child->part.size; offs += child->erasesize) {
        if (mtd_block_isreserved(child, loff_t(offs)))
            child->ecc_stats.bbtblocks++;
        else if (mtd_block_isbad(child, loff_t(offs)))
            child->ecc_stats.badblocks++;
    }
}

mtd_device* allocate_partition(mtd_device* parent, const mtd_partition* part, int partno, u64 cur_offset)
{
    mtd_device* master = mtd_get_master(parent);
    u32 wr_alignment = (parent->flags & MTD_NO_ERASE) ? master->writesize : master->erasesize;
    u64 parent_size = mtd_parent_size(parent);

    auto* child = static_cast<mtd_device*>(kzalloc(sizeof(mtd_device), GFP_KERNEL));
    char* name = kstrdup(part->name, GFP_KERNEL);
    if (!name || !child) {
        pr_err("memory allocation error while creating partitions for \"%s\"\n", parent->name);
        kfree(name);
        kfree(child);
        return ERR_PTR<mtd_device>(-ENOMEM);
    }
    child->type = parent->type;
    child->part.flags = child->flags = (parent->flags & ~part->mask_flags) | part->add_flags;
    child->part.size = part->size;
    child->writesize = parent->writesize;
    child->writebufsize = parent->writebufsize;
    child->oobsize = parent->oobsize;
    child->oobavail = parent->oobavail;
    child->subpage_sft = parent->subpage_sft;
    child->name = name;
    child->owner = parent->owner;
    child->dev.parent = mtd_is_partition(parent) ? &parent->dev : parent->dev.parent;
    child->dev.of_node = part->of_node;
    child->parent = parent;
    INIT_LIST_HEAD(&child->partitions);
    INIT_LIST_HEAD(&child->part.node);
    child->part.offset = part->offset;

    if (!mtd_place_partition(child, part, partno, cur_offset, parent_size, wr_alignment)) {
        child->part.offset = 0;
        child->part.size = 0;
        child->size = 0;
        child->erasesize = parent->erasesize;
        return child;
    }
    pr_notice("0x%012llx-0x%012llx : \"%s\"\n", static_cast<unsigned long long>(child->part.offset),
              static_cast<unsigned long long>(child->part.offset + child->part.size), child->name);

    if (child->part.offset >= parent_size) {
        child->part.offset = 0;
        child->part.size = 0;
        child->size = 0;
        child->erasesize = parent->erasesize;
        pr_err("mtd: partition \"%s\" is out of reach -- disabled\n", part->name);
        return child;
    }
    if (child->part.offset + child->part.size > parent->size) {
        child->part.size = parent_size - child->part.offset;
        pr_warn("mtd: partition \"%s\" extends beyond the end of device \"%s\" -- size truncated to %#llx\n",
                part->name, parent->name, static_cast<unsigned long long>(child->part.size));
    }
    mtd_part_erasesize(child, parent, master);
    mtd_part_check_alignment(child);
    child->size = child->part.size;
    child->ecc_step_size = parent->ecc_step_size;
    child->ecc_strength = parent->ecc_strength;
    child->bitflip_threshold = parent->bitflip_threshold;
    mtd_part_count_bad_blocks(child, master);
    return child;
}

void mtd_link_partition(mtd_device* parent, mtd_device* child)
{
    mutex_guard guard(&mtd_get_master(parent)->master.partitions_lock);
    list_add_tail(&child->part.node, &parent->partitions);
}

void mtd_unlink_partition(mtd_device* parent, mtd_device* child)
{
    mutex_guard guard(&mtd_get_master(parent)->master.partitions_lock);
    list_del_init(&child->part.node);
}

// Links and registers a new partition; on failure it is unlinked and freed.
int mtd_register_partition(mtd_device* parent, mtd_device* child)
{
    mtd_link_partition(parent, child);
    int ret = add_mtd_device(child);
    if (ret) {
        mtd_unlink_partition(parent, child);
        free_partition(child);
        return ret;
    }
    if (!mtd_rootfs_split_done)
        mtd_partition_split(parent, child);
    mtd_add_partition_attrs(child);
    return 0;
}

// Deletes the partitions below `mtd`, depth first; the master's
// partitions_lock held. The walk goes on after an error.
int __del_mtd_partitions(mtd_device* mtd)
{
    mutex_assert_held(&mtd_get_master(mtd)->master.partitions_lock);
    mtd_device *child, *next;
    int ret, err = 0;
    list_for_each_entry_safe(child, next, &mtd->partitions, part.node)
    {
        if (!list_empty(&child->partitions)) {
            ret = __del_mtd_partitions(child);
            if (ret)
                err = ret;
        }
        pr_info("Deleting %s MTD partition\n", child->name);
        list_del_init(&child->part.node);
        ret = del_mtd_device(child);
        if (ret < 0) {
            pr_err("Error when deleting partition \"%s\" (%d)\n", child->name, ret);
            err = ret;
        }
    }
    return err;
}

// Deletes one partition and everything below it, stopping at the first
// error; the master's partitions_lock held.
int __mtd_del_partition(mtd_device* mtd)
{
    mutex_assert_held(&mtd_get_master(mtd)->master.partitions_lock);
    mtd_device *child, *next;
    list_for_each_entry_safe(child, next, &mtd->partitions, part.node)
    {
        int err = __mtd_del_partition(child);
        if (err)
            return err;
    }
    device_remove_file(&mtd->dev, &dev_attr_offset);
    list_del_init(&mtd->part.node);
    return del_mtd_device(mtd);
}

void mtd_part_parser_put(const mtd_part_parser* p) { module_put(p->owner); }

void mtd_part_parser_cleanup(mtd_part_parser* parser, const mtd_partition* parts, int nr_parts)
{
    if (parser->cleanup)
        parser->cleanup(parts, nr_parts);
}

mtd_part_parser* mtd_part_get_compatible_parser(const char* compat)
{
    mtd_part_parser* p;
    list_for_each_entry(p, &mtd_parsers, list)
    {
        const of_device_id* matches = p->of_match_table;
        if (!matches)
            continue;
        for (; matches->compatible[0]; matches++) {
            if (!strcmp(matches->compatible, compat) && try_module_get(p->owner))
                return p;
        }
    }
    return nullptr;
}

int mtd_part_do_parse(mtd_part_parser* parser, mtd_device* master, const mtd_partition** pparts, void* data)
{
    int ret = parser->parse_fn(master, pparts, data);
    if (ret <= 0)
        return ret;
    pr_notice("%d %s partitions found on MTD device %s\n", ret, parser->name, master->name);
    return ret;
}

// Looks a parser up by name, asking once for a module that provides it.
mtd_part_parser* mtd_part_parser_get_or_load(const char* name)
{
    mtd_part_parser* parser = mtd_part_parser_get(name);
    if (!parser && !request_module("%s", name))
        parser = mtd_part_parser_get(name);
    return parser;
}

// The device-tree path: the parser named by the container's compatible
// strings, else "fixed-partitions". The parser that found partitions stays
// pinned and is returned through *parserp.
int mtd_part_of_parse(mtd_device* master, const mtd_partition** pparts, mtd_part_parser** parserp)
{
    device_node* np;
    device* pdev;
    if (mtd_is_partition(master)) {
        np = master->dev.of_node;
        pdev = &master->dev;
    } else {
        np = master->dev.of_node ? of_get_child_by_name(master->dev.of_node, "partitions") : nullptr;
        pdev = master->dev.parent;
    }
    device_node* child;
    if (np) {
        for_each_child_of_node(np, child)
            if (of_device_is_compatible(child, "nvmem-cells"))
                of_node_set_flag(child, OF_NODE_POPULATED);
    }
    int ret, err = 0;
    int len = 0;
    const char* compat = np ? static_cast<const char*>(of_get_property(np, "compatible", &len)) : nullptr;
    for (int pos = 0; compat && pos < len; pos += int(strlen(compat + pos)) + 1) {
        mtd_part_parser* parser = mtd_part_get_compatible_parser(compat + pos);
        if (!parser)
            continue;
        ret = mtd_part_do_parse(parser, master, pparts, nullptr);
        if (ret > 0) {
            of_platform_populate(np, nullptr, nullptr, pdev);
            *parserp = parser;
            return ret;
        }
        mtd_part_parser_put(parser);
        if (ret < 0 && !err)
            err = ret;
    }
    if (np)
        of_platform_populate(np, nullptr, nullptr, pdev);

    mtd_part_parser* parser = mtd_part_parser_get_or_load("fixed-partitions");
    if (!parser)
        return err;
    ret = mtd_part_do_parse(parser, master, pparts, nullptr);
    if (ret > 0) {
        *parserp = parser;
        return ret;
    }
    mtd_part_parser_put(parser);
    if (ret < 0 && !err)
        err = ret;
    return err;
}

const char* const default_mtd_part_types[] = {"cmdlinepart", "ofpart", nullptr};
const char* const default_subpartition_types[] = {"ofpart", nullptr};

// Runs the split parsers of one type on a partition; their results become
// siblings of it. A result that is empty or reaches past the partition
// would cover flash outside it (a length of 0 means "to the end of the
// parent" to mtd_add_partition), so it is dropped.
void run_parsers_by_type(mtd_device* part, u32 type)
{
    mtd_part_parser* p;
    const mtd_partition* parts = nullptr;
    int nr_parts = 0;
    mtd_part_parser* found = nullptr;
    list_for_each_entry(p, &mtd_parsers, list)
    {
        if (p->type != type || !try_module_get(p->owner))
            continue;
        nr_parts = p->parse_fn(part, &parts, nullptr);
        if (nr_parts > 0) {
            found = p;
            break;
        }
        module_put(p->owner);
    }
    if (!found)
        return;
    pr_notice("%d %s partitions found on MTD device %s\n", nr_parts, found->name, part->name);
    if (WARN_ON(!parts)) {
        module_put(found->owner);
        return;
    }
    for (int i = 0; i < nr_parts; i++) {
        if (!parts[i].size || parts[i].offset > part->part.size || parts[i].size > part->part.size - parts[i].offset)
            continue;
        u64 offset = parts[i].offset + part->part.offset;
        (void)mtd_add_partition(part->parent, parts[i].name, s64(offset), s64(parts[i].size));
    }
    kfree(parts);
    module_put(found->owner);
}

}  // namespace

void mtd_partition_split(mtd_device*, mtd_device* part)
{
    device_node* np = part->dev.of_node;
    if ((np && of_find_property(np, "orvek,rootfs", nullptr)) || !strcmp(part->name, "rootfs")) {
        run_parsers_by_type(part, MTD_PARSER_TYPE_ROOTFS);
        mtd_rootfs_split_done = true;
    }
    if (!strcmp(part->name, "firmware") && !(np && of_find_property(np, "compatible", nullptr)))
        run_parsers_by_type(part, MTD_PARSER_TYPE_FIRMWARE);
}

int mtd_add_partition_attrs(mtd_device* part)
{
    int ret = device_create_file(&part->dev, &dev_attr_offset);
    if (ret)
        pr_warn("mtd: failed to create partition attrs, err=%d\n", ret);
    return ret;
}

int mtd_add_partition(mtd_device* parent, const char* name, s64 offset, s64 length)
{
    s64 parent_size = s64(mtd_parent_size(parent));
    if (offset == s64(MTDPART_OFS_APPEND) || offset == s64(MTDPART_OFS_NXTBLK) || offset == s64(MTDPART_OFS_RETAIN))
        return -EINVAL;
    if (length == MTDPART_SIZ_FULL)
        length = parent_size - offset;
    if (length <= 0)
        return -EINVAL;
    mtd_partition part = {};
    part.name = name;
    part.size = u64(length);
    part.offset = u64(offset);
    mtd_device* child = allocate_partition(parent, &part, -1, u64(offset));
    if (IS_ERR(child))
        return int(PTR_ERR(child));
    return mtd_register_partition(parent, child);
}

int mtd_del_partition(mtd_device* mtd, int partno)
{
    mtd_device* master = mtd_get_master(mtd);
    mutex_guard guard(&master->master.partitions_lock);
    mtd_device* child;
    list_for_each_entry(child, &mtd->partitions, part.node)
    {
        if (child->index == partno)
            return __mtd_del_partition(child);
    }
    return -EINVAL;
}

int del_mtd_partitions(mtd_device* mtd)
{
    mtd_device* master = mtd_get_master(mtd);
    pr_info("Deleting MTD partitions on \"%s\":\n", mtd->name);
    mutex_guard guard(&master->master.partitions_lock);
    return __del_mtd_partitions(mtd);
}

int add_mtd_partitions(mtd_device* parent, const mtd_partition* parts, int nbparts)
{
    mtd_device* master = mtd_get_master(parent);
    u64 cur_offset = 0;
    pr_notice("Creating %d MTD partitions on \"%s\":\n", nbparts, parent->name);
    for (int i = 0; i < nbparts; i++) {
        mtd_device* child = allocate_partition(parent, parts + i, i, cur_offset);
        int ret = IS_ERR(child) ? int(PTR_ERR(child)) : mtd_register_partition(parent, child);
        if (ret) {
            (void)del_mtd_partitions(master);
            return ret;
        }
        (void)parse_mtd_partitions(child, parts[i].types, nullptr);
        cur_offset = child->part.offset + child->part.size;
    }
    return 0;
}

int __register_mtd_parser(mtd_part_parser* p, module* owner)
{
    p->owner = owner;
    if (!p->cleanup)
        p->cleanup = mtd_part_parser_cleanup_default;
    list_add(&p->list, &mtd_parsers);
    return 0;
}

void deregister_mtd_parser(mtd_part_parser* p) { list_del(&p->list); }

mtd_part_parser* mtd_part_parser_get(const char* name)
{
    mtd_part_parser* p;
    list_for_each_entry(p, &mtd_parsers, list)
    {
        if (!strcmp(p->name, name) && try_module_get(p->owner))
            return p;
    }
    return nullptr;
}

void mtd_part_parser_cleanup_default(const mtd_partition* pparts, int) { kfree(pparts); }

int parse_mtd_partitions(mtd_device* master, const char* const* types, void* data)
{
    if (!types)
        types = mtd_is_partition(master) ? default_subpartition_types : default_mtd_part_types;
    int ret, err = 0;
    for (; *types; types++) {
        const mtd_partition* parts = nullptr;
        mtd_part_parser* parser = nullptr;
        if (!strcmp(*types, "ofpart")) {
            ret = mtd_part_of_parse(master, &parts, &parser);
        } else {
            parser = mtd_part_parser_get_or_load(*types);
            if (!parser)
                continue;
            ret = mtd_part_do_parse(parser, master, &parts, data);
            if (ret <= 0) {
                mtd_part_parser_put(parser);
                parser = nullptr;
            }
        }
        if (ret > 0) {
            int add = add_mtd_partitions(master, parts, ret);
            mtd_part_parser_cleanup(parser, parts, ret);
            mtd_part_parser_put(parser);
            return add ? add : ret;
        }
        if (ret < 0 && !err)
            err = ret;
    }
    return err;
}

u64 mtd_get_device_size(const mtd_device* mtd)
{
    while (mtd->parent)
        mtd = mtd->parent;
    return mtd->size;
}

void release_mtd_partition(mtd_device* mtd)
{
    WARN_ON(!list_empty(&mtd->part.node));
    free_partition(mtd);
}

}  // namespace orvek
