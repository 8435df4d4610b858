// The id table: uid and gid fields of inodes are indexes into it. Its index
// table (read at mount) gives the metadata block of every 2048 ids.
#include <orvek/byteorder.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/slab.h>

#include "squashfs.h"
#include "squashfs_table.h"

namespace orvek {

int squashfs_get_id(superblock* sb, unsigned int index, unsigned int* id)
{
    squashfs_sb_info* msblk = squashfs_sb(sb);
    if (index >= msblk->ids)
        return -EINVAL;
    int block = int(squashfs_id_index(index));
    int offset = int(squashfs_id_index_offset(index));
    u64 start = msblk->id_table[block];
    le32 disk_id;
    int err = squashfs_read_metadata(sb, &disk_id, &start, &offset, sizeof disk_id);
    if (err < 0)
        return err;
    *id = le32_to_cpu(disk_id);
    return 0;
}

u64* squashfs_read_id_index_table(superblock* sb, u64 id_table_start, u64 next_table, unsigned short no_ids)
{
    if (no_ids == 0)
        return ERR_PTR<u64>(-EINVAL);
    return squashfs_read_index_table(sb, id_table_start, next_table, squashfs_index_bytes(u64(no_ids) * 4));
}

// Shared by the id and inode lookup tables: the index must fill exactly
// [table_start, next_table), and its entries must ascend by at most one
// stored metadata block (8192 bytes plus its length word) each.
u64* squashfs_read_index_table(superblock* sb, u64 table_start, u64 next_table, u64 length)
{
    if (next_table <= table_start || length != next_table - table_start)
        return ERR_PTR<u64>(-EINVAL);
    auto* table = static_cast<u64*>(squashfs_read_table(sb, table_start, int(length)));
    if (IS_ERR(table))
        return table;
    unsigned n = unsigned(length / sizeof(u64));
    for (unsigned i = 0; i < n; i++) {
        u64 start = le64_to_cpu(le64(table[i]));
        u64 end = i + 1 < n ? le64_to_cpu(le64(table[i + 1])) : table_start;
        if (start >= end || end - start > SQUASHFS_METADATA_SIZE + 2) {
            kfree(table);
            return ERR_PTR<u64>(-EINVAL);
        }
        table[i] = start;
    }
    return table;
}

}  // namespace orvek
