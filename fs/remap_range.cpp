// Sharing ranges between files: the checks around a file system's
// remap_file_range slot for a clone (FICLONE, FICLONERANGE) and for a
// dedupe (FIDEDUPERANGE), and the preparation the file systems that share
// storage call before they do: alignment, limits, write-back and the
// comparison of the two ranges.
#include <orvek/bug.h>
#include <orvek/capability.h>
#include <orvek/cred.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/kernel.h>
#include <orvek/mm.h>
#include <orvek/mount.h>
#include <orvek/pagemap.h>
#include <orvek/sched.h>
#include <orvek/signal.h>
#include <orvek/string.h>

#include "internal.h"
#include "read_write.h"

namespace orvek {

namespace {

// A range must not start or end below zero or past the largest position.
int remap_verify_area(loff_t pos, loff_t len)
{
    if (pos < 0 || len < 0)
        return -EINVAL;
    if (len > 0 && pos > OFFSET_MAX - len)
        return -EINVAL;
    return 0;
}

// The alignment, limit and overlap checks of the preparation; *req_count
// may come back shorter (whole blocks, the input's end, the output's limit),
// which only a caller that allows shortening accepts.
int generic_remap_checks(file* file_in, loff_t pos_in, file* file_out, loff_t pos_out, loff_t* req_count,
                         unsigned remap_flags)
{
    inode* inode_in = file_inode(file_in);
    inode* inode_out = file_inode(file_out);
    const u64 bs = inode_out->i_sb->s_blocksize;
    loff_t count = *req_count;

    if (!IS_ALIGNED(u64(pos_in), bs) || !IS_ALIGNED(u64(pos_out), bs))
        return -EINVAL;
    if (u64(pos_in) + u64(count) < u64(pos_in) || u64(pos_out) + u64(count) < u64(pos_out))
        return -EINVAL;

    const loff_t size_in = READ_ONCE(inode_in->i_size);
    const loff_t size_out = READ_ONCE(inode_out->i_size);
    // Dedupe shares only bytes both files have.
    if ((remap_flags & REMAP_FILE_DEDUP) && (pos_in >= size_in || count > size_in - pos_in ||
                                            pos_out >= size_out || count > size_out - pos_out))
        return -EINVAL;
    if (pos_in >= size_in)
        return -EINVAL;
    count = min(count, size_in - pos_in);

    int ret = generic_write_check_limits(file_out, pos_out, &count);
    if (ret)
        return ret;

    // A range up to the input's end may take its partial last block; any
    // other range is whole blocks.
    loff_t bcount;
    if (pos_in + count == size_in && (!(remap_flags & REMAP_FILE_DEDUP) || pos_out + count == size_out)) {
        bcount = loff_t(ALIGN_DOWN(u64(size_in) + bs - 1, bs)) - pos_in;
    } else {
        count = loff_t(ALIGN_DOWN(u64(count), bs));
        bcount = count;
    }
    if (inode_in == inode_out && pos_out + bcount > pos_in && pos_out < pos_in + bcount)
        return -EINVAL;
    if (*req_count != count && !(remap_flags & REMAP_FILE_CAN_SHORTEN))
        return -EINVAL;
    *req_count = count;
    return 0;
}

// The page-cache folio holding pos, read if needed: referenced, or an error
// pointer.
folio* remap_get_folio(file* f, loff_t pos)
{
    return read_cache_folio(file_inode(f)->i_mapping, static_cast<unsigned long>(pos >> PAGE_SHIFT), nullptr, f);
}

// Locks the two folios in the order of their index (one lock when they are
// the same), so that two comparisons of the same files cannot deadlock.
void remap_lock_two(folio* a, folio* b)
{
    folio* first = folio_index(a) <= folio_index(b) ? a : b;
    folio* second = first == a ? b : a;
    folio_lock(first);
    if (second != first)
        folio_lock(second);
}
void remap_unlock_two(folio* a, folio* b)
{
    folio_unlock(a);
    if (a != b)
        folio_unlock(b);
}

// Compares len bytes of the two files in steps that end at the nearer page
// boundary: 0 with *is_same, or a read error, or -EINTR on a fatal signal.
int remap_compare(file* src, loff_t srcoff, file* dst, loff_t dstoff, loff_t len, bool* is_same)
{
    address_space* src_mapping = file_inode(src)->i_mapping;
    address_space* dst_mapping = file_inode(dst)->i_mapping;
    bool same = true;
    while (len) {
        if (fatal_signal_pending(current))
            return -EINTR;
        const loff_t src_in_page = srcoff & loff_t(PAGE_SIZE - 1);
        const loff_t dst_in_page = dstoff & loff_t(PAGE_SIZE - 1);
        const loff_t step = min(min(loff_t(PAGE_SIZE) - src_in_page, loff_t(PAGE_SIZE) - dst_in_page), len);

        folio* src_folio = remap_get_folio(src, srcoff);
        if (IS_ERR(src_folio))
            return int(PTR_ERR(src_folio));
        folio* dst_folio = remap_get_folio(dst, dstoff);
        if (IS_ERR(dst_folio)) {
            folio_put(src_folio);
            return int(PTR_ERR(dst_folio));
        }
        remap_lock_two(src_folio, dst_folio);
        // A folio truncated or invalidated since the read counts as a
        // difference: nothing may be shared on its old contents.
        if (!folio_test_uptodate(src_folio) || !folio_test_uptodate(dst_folio) ||
            folio_mapping_raw(src_folio) != src_mapping || folio_mapping_raw(dst_folio) != dst_mapping) {
            same = false;
        } else {
            const char* a = static_cast<const char*>(page_address(folio_page(src_folio, 0))) + src_in_page;
            const char* b = static_cast<const char*>(page_address(folio_page(dst_folio, 0))) + dst_in_page;
            same = memcmp(a, b, size_t(step)) == 0;
        }
        remap_unlock_two(src_folio, dst_folio);
        folio_put(dst_folio);
        folio_put(src_folio);
        if (!same)
            break;
        srcoff += step;
        dstoff += step;
        len -= step;
    }
    *is_same = same;
    return 0;
}

// Cuts a length that is not whole blocks and ends inside the output to
// whole blocks, if the caller allows it.
int generic_remap_check_len(inode* inode_in, inode* inode_out, loff_t pos_out, loff_t* len, unsigned remap_flags)
{
    const u64 blkmask = inode_in->i_sb->s_blocksize - 1;
    loff_t new_len = *len;
    if ((u64(*len) & blkmask) == 0)
        return 0;
    if (pos_out + *len < READ_ONCE(inode_out->i_size))
        new_len = loff_t(u64(new_len) & ~blkmask);
    if (new_len == *len)
        return 0;
    if (remap_flags & REMAP_FILE_CAN_SHORTEN) {
        *len = new_len;
        return 0;
    }
    return (remap_flags & REMAP_FILE_DEDUP) ? -EBADE : -EINVAL;
}

// Whether the caller may share storage into dst: an administrator, a
// writer, the owner, or someone allowed to write it.
bool allow_file_dedupe(file* dst)
{
    mnt_idmap* idmap = mnt_idmap_of(dst->f_path.mnt);
    inode* ino = file_inode(dst);
    if (capable(CAP_SYS_ADMIN))
        return true;
    if (dst->f_mode & FMODE_WRITE)
        return true;
    if (vfsuid_eq_kuid(i_uid_into_vfsuid(idmap, ino), current_fsuid()))
        return true;
    return inode_permission(idmap, ino, MAY_WRITE) == 0;
}

}  // namespace

int __generic_remap_file_range_prep(file* file_in, loff_t pos_in, file* file_out, loff_t pos_out, loff_t* len,
                                    unsigned remap_flags, const iomap_ops*)
{
    inode* inode_in = file_inode(file_in);
    inode* inode_out = file_inode(file_out);
    const bool same_inode = inode_in == inode_out;

    if (IS_IMMUTABLE(inode_out))
        return -EPERM;
    if (IS_SWAPFILE(inode_in) || IS_SWAPFILE(inode_out))
        return -ETXTBSY;
    if (S_ISDIR(inode_in->i_mode) || S_ISDIR(inode_out->i_mode))
        return -EISDIR;
    if (!S_ISREG(inode_in->i_mode) || !S_ISREG(inode_out->i_mode))
        return -EINVAL;

    // Length 0 asks for the rest of the input.
    if (*len == 0) {
        const loff_t isize = READ_ONCE(inode_in->i_size);
        if ((remap_flags & REMAP_FILE_DEDUP) || pos_in == isize)
            return 0;
        if (pos_in > isize)
            return -EINVAL;
        *len = isize - pos_in;
        if (*len == 0)
            return 0;
    }

    int ret = generic_remap_checks(file_in, pos_in, file_out, pos_out, len, remap_flags);
    if (ret || *len == 0)
        return ret;

    inode_dio_wait(inode_in);
    if (!same_inode)
        inode_dio_wait(inode_out);
    ret = filemap_write_and_wait_range(inode_in->i_mapping, pos_in, pos_in + *len - 1);
    if (ret)
        return ret;
    ret = filemap_write_and_wait_range(inode_out->i_mapping, pos_out, pos_out + *len - 1);
    if (ret)
        return ret;

    if (remap_flags & REMAP_FILE_DEDUP) {
        bool is_same = false;
        ret = remap_compare(file_in, pos_in, file_out, pos_out, *len, &is_same);
        if (ret)
            return ret;
        if (!is_same)
            return -EBADE;
    }

    ret = generic_remap_check_len(inode_in, inode_out, pos_out, len, remap_flags);
    if (ret || *len == 0)
        return ret;

    // A clone changes the output's data: privileges go, times move.
    if (!(remap_flags & REMAP_FILE_DEDUP))
        ret = file_modified(file_out);
    return ret;
}

int generic_remap_file_range_prep(file* file_in, loff_t pos_in, file* file_out, loff_t pos_out, loff_t* len,
                                  unsigned remap_flags)
{
    return __generic_remap_file_range_prep(file_in, pos_in, file_out, pos_out, len, remap_flags, nullptr);
}

loff_t do_clone_file_range(file* file_in, loff_t pos_in, file* file_out, loff_t pos_out, loff_t len,
                           unsigned remap_flags)
{
    WARN_ON_ONCE(remap_flags & REMAP_FILE_DEDUP);
    inode* inode_in = file_inode(file_in);
    inode* inode_out = file_inode(file_out);
    if (inode_in->i_sb != inode_out->i_sb)
        return -EXDEV;
    int ret = generic_file_rw_checks(file_in, file_out);
    if (ret)
        return ret;
    if (!file_in->f_op->remap_file_range)
        return -EOPNOTSUPP;
    ret = remap_verify_area(pos_in, len);
    if (ret)
        return ret;
    ret = remap_verify_area(pos_out, len);
    if (ret)
        return ret;
    const loff_t cloned = file_in->f_op->remap_file_range(file_in, pos_in, file_out, pos_out, len, remap_flags);
    if (cloned < 0)
        return cloned;
    fsnotify_file(file_in, FS_ACCESS);
    fsnotify_file(file_out, FS_MODIFY);
    return cloned;
}

loff_t vfs_clone_file_range(file* file_in, loff_t pos_in, file* file_out, loff_t pos_out, loff_t len,
                            unsigned remap_flags)
{
    inode* inode_out = file_inode(file_out);
    const bool regular = S_ISREG(inode_out->i_mode);
    if (regular)
        sb_start_write(inode_out->i_sb);
    const loff_t ret = do_clone_file_range(file_in, pos_in, file_out, pos_out, len, remap_flags);
    if (regular)
        sb_end_write(inode_out->i_sb);
    return ret;
}

loff_t vfs_dedupe_file_range_one(file* src_file, loff_t src_pos, file* dst_file, loff_t dst_pos, loff_t len,
                                 unsigned remap_flags)
{
    WARN_ON_ONCE(remap_flags & ~(REMAP_FILE_DEDUP | REMAP_FILE_CAN_SHORTEN));
    int err = mnt_want_write_file(dst_file);
    if (err)
        return err;
    loff_t ret = remap_verify_area(src_pos, len);
    if (!ret)
        ret = remap_verify_area(dst_pos, len);
    if (ret)
        goto out;
    ret = -EPERM;
    if (!allow_file_dedupe(dst_file))
        goto out;
    ret = -EXDEV;
    if (file_inode(src_file)->i_sb != file_inode(dst_file)->i_sb)
        goto out;
    ret = -EISDIR;
    if (S_ISDIR(file_inode(dst_file)->i_mode))
        goto out;
    ret = -EINVAL;
    if (!dst_file->f_op->remap_file_range)
        goto out;
    ret = 0;
    if (len == 0)
        goto out;
    ret = dst_file->f_op->remap_file_range(src_file, src_pos, dst_file, dst_pos, len,
                                           remap_flags | REMAP_FILE_DEDUP);
out:
    mnt_drop_write_file(dst_file);
    return ret;
}

int vfs_dedupe_file_range(file* f, file_dedupe_range* same)
{
    inode* src = file_inode(f);
    const u16 count = same->dest_count;
    const loff_t off = loff_t(same->src_offset);
    loff_t len = loff_t(same->src_length);

    if (!(f->f_mode & FMODE_READ))
        return -EINVAL;
    if (same->reserved1 || same->reserved2)
        return -EINVAL;
    if (S_ISDIR(src->i_mode))
        return -EISDIR;
    if (!S_ISREG(src->i_mode))
        return -EINVAL;
    if (!f->f_op->remap_file_range)
        return -EOPNOTSUPP;
    int ret = remap_verify_area(off, len);
    if (ret)
        return ret;
    if (off + len > READ_ONCE(src->i_size))
        return -EINVAL;
    len = min(len, DEDUPE_MAX_LEN);

    for (u16 i = 0; i < count; i++) {
        same->info[i].bytes_deduped = 0;
        same->info[i].status = FILE_DEDUPE_RANGE_SAME;
    }
    for (u16 i = 0; i < count; i++) {
        file_dedupe_range_info* info = &same->info[i];
        // The descriptor is a 64-bit field: one past the int range names no
        // descriptor, rather than the one its low half would.
        struct fd dst = info->dest_fd == s64(int(info->dest_fd)) ? fdget(unsigned(info->dest_fd)) : fd{};
        if (fd_empty(dst)) {
            info->status = -EBADF;
        } else {
            if (info->reserved) {
                info->status = -EINVAL;
            } else {
                const loff_t deduped = vfs_dedupe_file_range_one(f, off, fd_file(dst), loff_t(info->dest_offset),
                                                                 len, REMAP_FILE_CAN_SHORTEN);
                if (deduped == -EBADE)
                    info->status = FILE_DEDUPE_RANGE_DIFFERS;
                else if (deduped < 0)
                    info->status = s32(deduped);
                else
                    info->bytes_deduped = u64(len);
            }
            fdput(dst);
        }
        if (fatal_signal_pending(current))
            break;
    }
    return 0;
}

EXPORT_SYMBOL(generic_remap_file_range_prep);

}  // namespace orvek
