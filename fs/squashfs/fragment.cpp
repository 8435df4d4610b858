// The fragment table: entries of 16 bytes naming the block that holds the
// tails of small files. Its index table (read at mount) gives the metadata
// block of every 512 entries.
#include <orvek/byteorder.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/slab.h>

#include "squashfs.h"

namespace orvek {

int squashfs_frag_lookup(superblock* sb, unsigned int fragment, u64* fragment_block)
{
    squashfs_sb_info* msblk = squashfs_sb(sb);
    if (fragment >= msblk->fragments)
        return -EIO;
    int block = int(squashfs_fragment_index(fragment));
    int offset = int(squashfs_fragment_index_offset(fragment));
    u64 start = msblk->fragment_index[block];
    u8 entry[SQUASHFS_FRAGMENT_ENTRY_SIZE];
    int size = squashfs_read_metadata(sb, entry, &start, &offset, sizeof entry);
    if (size < 0)
        return size;
    *fragment_block = u64(get_unaligned_le32(entry)) | u64(get_unaligned_le32(entry + 4)) << 32;
    u32 word = get_unaligned_le32(entry + 8);
    if (squashfs_block_size_invalid(word))
        return -EIO;
    return int(word);
}

u64* squashfs_read_fragment_index_table(superblock* sb, u64 fragment_table_start, u64 next_table,
                                        unsigned int fragments)
{
    u64 length = squashfs_index_bytes(u64(fragments) * SQUASHFS_FRAGMENT_ENTRY_SIZE);
    // The index must end at or before the next table (no wrap past it).
    if (fragment_table_start > next_table || length > next_table - fragment_table_start)
        return ERR_PTR<u64>(-EINVAL);
    auto* table = static_cast<u64*>(squashfs_read_table(sb, fragment_table_start, int(length)));
    if (IS_ERR(table))
        return table;
    for (unsigned i = 0; i < length / sizeof(u64); i++)
        table[i] = le64_to_cpu(le64(table[i]));
    if (table[0] >= fragment_table_start) {
        kfree(table);
        return ERR_PTR<u64>(-EINVAL);
    }
    return table;
}

}  // namespace orvek
