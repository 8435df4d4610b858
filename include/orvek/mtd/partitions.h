// Partition descriptions, the partition parser registry and the split of
// firmware-image partitions. A partition is a child mtd_device covering a
// range of its parent; offsets in descriptions are relative to the parent.
#pragma once

#include <orvek/list.h>
#include <orvek/mtd/mtd.h>

namespace orvek {

struct device_node;
struct of_device_id;

// Special `offset` values.
constexpr u64 MTDPART_OFS_APPEND = u64(-1);
constexpr u64 MTDPART_OFS_NXTBLK = u64(-2);
constexpr u64 MTDPART_OFS_RETAIN = u64(-3);
// `size` 0: up to the end of the parent.
constexpr u64 MTDPART_SIZ_FULL = 0;

struct mtd_partition {
    const char* name;
    const char* const* types;
    u64 size;
    u64 offset;
    u32 mask_flags;
    u32 add_flags;
    device_node* of_node;
};

enum mtd_parser_type : u32 {
    MTD_PARSER_TYPE_DEFAULT = 0,
    MTD_PARSER_TYPE_ROOTFS = 1,
    MTD_PARSER_TYPE_FIRMWARE = 2,
};

struct mtd_part_parser {
    list_head list;
    module* owner;
    const char* name;
    const of_device_id* of_match_table;
    int (*parse_fn)(mtd_device* mtd, const mtd_partition** pparts, void* data);
    void (*cleanup)(const mtd_partition* pparts, int nr_parts);
    u32 type;
};

int __register_mtd_parser(mtd_part_parser* parser, module* owner);
void deregister_mtd_parser(mtd_part_parser* parser);
mtd_part_parser* mtd_part_parser_get(const char* name);
void mtd_part_parser_cleanup_default(const mtd_partition* pparts, int nr_parts);

// Number of partitions registered (> 0), 0 when no parser found any, or the
// first parser error.
int parse_mtd_partitions(mtd_device* master, const char* const* types, void* data);
int add_mtd_partitions(mtd_device* parent, const mtd_partition* parts, int nbparts);
int del_mtd_partitions(mtd_device* mtd);
int mtd_add_partition(mtd_device* parent, const char* name, s64 offset, s64 length);
int mtd_del_partition(mtd_device* mtd, int partno);
u64 mtd_get_device_size(const mtd_device* mtd);
void release_mtd_partition(mtd_device* mtd);

// Helpers of the firmware-image split parsers. Kinds of root file system.
enum mtdsplit_part_type : int {
    MTDSPLIT_PART_TYPE_UNK = 0,
    MTDSPLIT_PART_TYPE_SQUASHFS = 1,
    MTDSPLIT_PART_TYPE_JFFS2 = 2,
    MTDSPLIT_PART_TYPE_UBI = 3,
};

int mtd_check_rootfs_magic(mtd_device* mtd, size_t offset, mtdsplit_part_type* type);
int mtd_find_rootfs_from(mtd_device* mtd, size_t from, size_t limit, size_t* ret_offset, mtdsplit_part_type* type);
int mtd_get_squashfs_len(mtd_device* mtd, size_t offset, size_t* squashfs_len);

}  // namespace orvek
