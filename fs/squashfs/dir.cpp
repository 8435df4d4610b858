// Directory listings and name lookup. A listing is a run of headers (the
// inode block and base number of up to 256 entries) each followed by its
// entries, sorted by name; "." and ".." are not stored, which is why the
// listing's positions start at 3. Extended directories carry an index of
// header positions with the first name after each, which lets both a
// resumed listing and a lookup start at the right metadata block.
#include <orvek/byteorder.h>
#include <orvek/dcache.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/libfs.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/string.h>

#include "squashfs.h"

namespace orvek {

namespace {

// Directory-entry types reported for the basic inode types 0 to 7.
constexpr unsigned char squashfs_filetype_table[] = {0, 4, 8, 10, 6, 2, 1, 12};

struct dir_header {
    u32 count;  // entries minus one, as stored
    u32 start_block;
    u32 inode_number;
};

struct dir_entry {
    u16 offset;
    s16 inode_number;
    u16 type;
    u16 size;  // name length minus one, as stored
    char name[SQUASHFS_NAME_LEN + 1];
};

int read_dir_header(superblock* sb, dir_header* h, u64* block, int* offset)
{
    u8 raw[SQUASHFS_DIR_HEADER_SIZE];
    int err = squashfs_read_metadata(sb, raw, block, offset, sizeof raw);
    if (err < 0)
        return err;
    h->count = get_unaligned_le32(raw);
    h->start_block = get_unaligned_le32(raw + 4);
    h->inode_number = get_unaligned_le32(raw + 8);
    return 0;
}

// Reads one entry with its name; -EIO for a name longer than 256 bytes.
int read_dir_entry(superblock* sb, dir_entry* e, u64* block, int* offset)
{
    u8 raw[SQUASHFS_DIR_ENTRY_SIZE];
    int err = squashfs_read_metadata(sb, raw, block, offset, sizeof raw);
    if (err < 0)
        return err;
    e->offset = u16(raw[0] | raw[1] << 8);
    e->inode_number = s16(u16(raw[2] | raw[3] << 8));
    e->type = u16(raw[4] | raw[5] << 8);
    e->size = u16(raw[6] | raw[7] << 8);
    if (e->size + 1 > SQUASHFS_NAME_LEN)
        return -EIO;
    err = squashfs_read_metadata(sb, e->name, block, offset, e->size + 1);
    if (err < 0)
        return err;
    e->name[e->size + 1] = '\0';
    return 0;
}

// One directory index entry at the index position: its listing position,
// block and name size; false on a read error or an overlong name.
bool read_dir_index(superblock* sb, u64* block, int* offset, u32* index, u32* start_block, u32* size)
{
    u8 raw[SQUASHFS_DIR_INDEX_SIZE];
    if (squashfs_read_metadata(sb, raw, block, offset, sizeof raw) < 0)
        return false;
    *index = get_unaligned_le32(raw);
    *start_block = get_unaligned_le32(raw + 4);
    *size = get_unaligned_le32(raw + 8);
    return *size < SQUASHFS_NAME_LEN;
}

// Where a listing resumed at f_pos starts: the last indexed header at or
// before it. Returns the listing position reached (3 at the least).
int get_dir_index_using_offset(superblock* sb, u64* next_block, int* next_offset, u64 index_start,
                               int index_offset, int i_count, u64 f_pos)
{
    squashfs_sb_info* msblk = squashfs_sb(sb);
    int length = 0;
    if (f_pos > 3 && i_count) {
        f_pos -= 3;
        for (int i = 0; i < i_count; i++) {
            u32 index, start_block, size;
            if (!read_dir_index(sb, &index_start, &index_offset, &index, &start_block, &size))
                break;
            if (index > f_pos)
                break;
            if (squashfs_read_metadata(sb, nullptr, &index_start, &index_offset, int(size) + 1) < 0)
                break;
            length = int(index);
            *next_block = start_block + msblk->directory_table;
        }
    }
    *next_offset = (length + *next_offset) % SQUASHFS_METADATA_SIZE;
    return length + 3;
}

// Unsigned byte order of two NUL-terminated names.
int squashfs_name_cmp(const char* a, const char* b)
{
    auto* x = reinterpret_cast<const unsigned char*>(a);
    auto* y = reinterpret_cast<const unsigned char*>(b);
    while (*x && *x == *y)
        x++, y++;
    return int(*x) - int(*y);
}

// Where a lookup of name starts: the last indexed header whose first name
// does not sort after it.
int get_dir_index_using_name(superblock* sb, u64* next_block, int* next_offset, u64 index_start, int index_offset,
                             int i_count, const char* name, int len)
{
    squashfs_sb_info* msblk = squashfs_sb(sb);
    int length = 0;
    constexpr size_t bytes = SQUASHFS_DIR_INDEX_SIZE + 2 * SQUASHFS_NAME_LEN + 2;
    auto* buf = static_cast<char*>(kmalloc(bytes, GFP_KERNEL));
    if (!buf) {
        pr_err("SQUASHFS error: Failed to allocate squashfs_dir_index\n");
        goto out;
    }
    {
        char* index_name = buf + SQUASHFS_DIR_INDEX_SIZE;
        char* str = index_name + SQUASHFS_NAME_LEN + 1;
        memcpy(str, name, size_t(len));
        str[len] = '\0';
        for (int i = 0; i < i_count; i++) {
            u32 index, start_block, size;
            if (!read_dir_index(sb, &index_start, &index_offset, &index, &start_block, &size))
                break;
            if (squashfs_read_metadata(sb, index_name, &index_start, &index_offset, int(size) + 1) < 0)
                break;
            index_name[size + 1] = '\0';
            if (squashfs_name_cmp(index_name, str) > 0)
                break;
            length = int(index);
            *next_block = start_block + msblk->directory_table;
        }
    }
    kfree(buf);
out:
    *next_offset = (length + *next_offset) % SQUASHFS_METADATA_SIZE;
    return length + 3;
}

}  // namespace

int squashfs_readdir(file* f, dir_context* ctx)
{
    inode* ino = file_inode(f);
    superblock* sb = ino->i_sb;
    squashfs_sb_info* msblk = squashfs_sb(sb);
    squashfs_inode_info* si = squashfs_i(ino);
    u64 block = si->start + msblk->directory_table;
    int offset = si->offset;
    int length;
    dir_header dirh;
    auto* dire = static_cast<dir_entry*>(kmalloc(sizeof(dir_entry), GFP_KERNEL));
    if (!dire) {
        pr_err("SQUASHFS error: Failed to allocate squashfs_dir_entry\n");
        return 0;
    }
    // "." and ".." take the positions 0 to 2.
    while (ctx->pos < 3) {
        const char* name = ctx->pos == 0 ? "." : "..";
        int size = ctx->pos == 0 ? 1 : 2;
        u64 i_ino = ctx->pos == 0 ? ino->i_ino : u64(unsigned(si->parent));
        if (!ctx->actor(ctx, name, size, ctx->pos, i_ino, squashfs_filetype_table[1]))
            goto finish;
        ctx->pos += size;
    }
    length = get_dir_index_using_offset(sb, &block, &offset, si->dir_idx_start, si->dir_idx_offset, si->dir_idx_cnt,
                                        u64(ctx->pos));
    while (length < ino->i_size) {
        if (read_dir_header(sb, &dirh, &block, &offset) < 0)
            goto failed_read;
        length += SQUASHFS_DIR_HEADER_SIZE;
        // Count is entries minus one: at most 256 entries a header.
        if (dirh.count >= SQUASHFS_DIR_COUNT)
            goto failed_read;
        for (u32 n = dirh.count + 1; n; n--) {
            if (read_dir_entry(sb, dire, &block, &offset) < 0)
                goto failed_read;
            length += int(SQUASHFS_DIR_ENTRY_SIZE) + dire->size + 1;
            if (ctx->pos >= length)
                continue;
            if (dire->type > SQUASHFS_MAX_DIR_TYPE)
                goto failed_read;
            u64 inode_number = u32(dirh.inode_number + u32(s32(dire->inode_number)));
            if (!ctx->actor(ctx, dire->name, dire->size + 1, ctx->pos, inode_number,
                            squashfs_filetype_table[dire->type]))
                goto finish;
            ctx->pos = length;
        }
    }
finish:
    kfree(dire);
    return 0;
failed_read:
    pr_err("SQUASHFS error: Unable to read directory block [%llx:%x]\n", (unsigned long long)block, unsigned(offset));
    kfree(dire);
    return 0;
}

dentry* squashfs_lookup(inode* dir, dentry* d, unsigned int)
{
    const char* name = reinterpret_cast<const char*>(d->d_name.name);
    int len = int(d->d_name.len);
    inode* ino = nullptr;
    superblock* sb = dir->i_sb;
    squashfs_sb_info* msblk = squashfs_sb(sb);
    squashfs_inode_info* si = squashfs_i(dir);
    u64 block = si->start + msblk->directory_table;
    int offset = si->offset;
    int err, length;
    dir_header dirh;
    auto* dire = static_cast<dir_entry*>(kmalloc(sizeof(dir_entry), GFP_KERNEL));
    if (!dire) {
        pr_err("SQUASHFS error: Failed to allocate squashfs_dir_entry\n");
        return ERR_PTR<dentry>(-ENOMEM);
    }
    if (len > SQUASHFS_NAME_LEN) {
        err = -ENAMETOOLONG;
        goto failed;
    }
    length = get_dir_index_using_name(sb, &block, &offset, si->dir_idx_start, si->dir_idx_offset, si->dir_idx_cnt,
                                      name, len);
    while (length < dir->i_size) {
        err = read_dir_header(sb, &dirh, &block, &offset);
        if (err < 0)
            goto read_failure;
        length += SQUASHFS_DIR_HEADER_SIZE;
        if (dirh.count >= SQUASHFS_DIR_COUNT) {
            err = -EIO;
            goto read_failure;
        }
        for (u32 n = dirh.count + 1; n; n--) {
            err = read_dir_entry(sb, dire, &block, &offset);
            if (err < 0)
                goto read_failure;
            length += int(SQUASHFS_DIR_ENTRY_SIZE) + dire->size + 1;
            // Entries are sorted: one that sorts after the name ends the search.
            if (u8(name[0]) < u8(dire->name[0]))
                goto exit_lookup;
            if (len == dire->size + 1 && !memcmp(name, dire->name, size_t(len))) {
                u64 ino_ref = squashfs_mkinode(dirh.start_block, dire->offset);
                unsigned ino_num = dirh.inode_number + u32(s32(dire->inode_number));
                ino = squashfs_iget(sb, ino_ref, ino_num);
                goto exit_lookup;
            }
        }
    }
exit_lookup:
    kfree(dire);
    return d_splice_alias(ino, d);
read_failure:
    pr_err("SQUASHFS error: Unable to read directory block [%llx:%x]\n",
           (unsigned long long)(si->start + msblk->directory_table), unsigned(si->offset));
failed:
    kfree(dire);
    return ERR_PTR<dentry>(err);
}

const file_operations squashfs_dir_ops = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = squashfs_readdir,
};

const inode_operations squashfs_dir_inode_ops = {
    .lookup = squashfs_lookup,
};

}  // namespace orvek
