// The state of one partition-table scan, shared by the scan and the table
// parsers.
#pragma once

#include <orvek/blkdev.h>
#include <orvek/pagemap.h>

namespace orvek {

constexpr int ADDPART_FLAG_NONE = 0;
constexpr int ADDPART_FLAG_RAID = 1;
constexpr int ADDPART_FLAG_WHOLEDISK = 2;
constexpr int ADDPART_FLAG_READONLY = 4;

// The partition type of the protective MBR entry that covers a GPT disk: the
// MBR parser leaves such a disk to the GPT one, which looks for it.
constexpr u8 EFI_PMBR_OSTYPE_EFI_GPT = 0xee;

struct parsed_partitions {
    gendisk* disk;
    char name[DISK_NAME_LEN];  // prefix of partition names in the report
    struct slot {
        u64 from;
        u64 size;  // sectors; 0 = no partition
        int flags;
        bool has_info;
        partition_meta_info info;
    }* parts;
    int next;
    int limit;
    bool access_beyond_eod;
    char* pp_buf;  // the report line, one page
};

// A sector of the disk read through its page cache; the page is held in
// the handle until put_dev_sector.
struct sector_handle {
    folio* v;
};

// The 512 bytes of sector n, or null (beyond the end: access_beyond_eod).
void* read_part_sector(parsed_partitions* state, u64 n, sector_handle* p);
inline void put_dev_sector(sector_handle p)
{
    if (p.v)
        folio_put(p.v);
}

// Appends to the report line, truncated to its page.
void pp_append(parsed_partitions* state, const char* fmt, ...) __printf(2, 3);

// Records partition n (when n < limit) and names it in the report.
void put_partition(parsed_partitions* state, int n, u64 from, u64 size);

// The table parsers, tried in this order: 1 recognised, 0 not this
// parser's, -1 unreadable or invalid.
int of_partition(parsed_partitions* state);
int efi_partition(parsed_partitions* state);
int msdos_partition(parsed_partitions* state);

}  // namespace orvek
