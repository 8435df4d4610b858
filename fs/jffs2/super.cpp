// The "jffs2" file-system type: start-up (banner, caches, compressors,
// registration), the mount options "compr" and "rp_size", filling a super
// block for an MTD device, and the super-block, remount and export
// operations.
#include <orvek/errno.h>
#include <orvek/err.h>
#include <orvek/exportfs.h>
#include <orvek/fs_context.h>
#include <orvek/fs_parser.h>
#include <orvek/init.h>
#include <orvek/libfs.h>
#include <orvek/mtd/mtd.h>
#include <orvek/page_layout.h>
#include <orvek/seq_file.h>
#include <orvek/slab.h>
#include <orvek/statfs.h>
#include <orvek/string.h>
#include <orvek/vmalloc.h>
#include <orvek/workqueue.h>

#include "compr.h"
#include "jffs2_vfs.h"

namespace orvek {

namespace {

// Keys that tie the rows of jffs2_fs_parameters to the cases in jffs2_parse_param.
enum { Opt_override_compr, Opt_rp_size };

// Ends with a null name. "none" is the only value "compr" accepts, which is why jffs2_show_options
// can print it as a constant.
const constant_table jffs2_param_compr[] = {
    {"none", int(JFFS2_COMPR_MODE_NONE)},
    {nullptr, 0},
};

const fs_parameter_spec jffs2_fs_parameters[] = {
    {"compr", fs_param_is_enum, Opt_override_compr, 0, jffs2_param_compr},
    {"rp_size", fs_param_is_u32, Opt_rp_size, 0, nullptr},
    {nullptr, nullptr, 0, 0, nullptr},
};

// ---- super-block operations ---------------------------------------------------

void jffs2_put_super(superblock* sb)
{
    // The buffered data is written first, while the mount's structures still exist. The structure
    // c itself stays until jffs2_kill_sb frees it.
    jffs2_sb_info* c = JFFS2_SB_INFO(sb);
    {
        mutex_guard guard(&c->alloc_sem);
        jffs2_flush_wbuf_pad(c);
    }
    jffs2_release_mount(c);
    jffs2_flash_cleanup(c);
    kvfree(c->inocache_list);
    c->inocache_list = nullptr;
    mtd_sync(c->mtd);
}

int jffs2_sync_fs(superblock* sb, int)
{
    jffs2_sb_info* c = JFFS2_SB_INFO(sb);
    // A delayed flush of the write buffer (only media with one have it)
    // gives way to the flush made here.
    if (c->wbuf)
        cancel_delayed_work_sync(&c->wbuf_dwork);
    // Taken only after the cancel above, which waits for a flush already running and so is made
    // without the lock held.
    mutex_guard guard(&c->alloc_sem);
    jffs2_flush_wbuf_pad(c);
    return 0;
}

int jffs2_statfs(dentry* dentry, kstatfs* buf)
{
    superblock* sb = dentry->d_sb;
    jffs2_sb_info* c = JFFS2_SB_INFO(sb);
    buf->f_type = JFFS2_SUPER_MAGIC;
    buf->f_bsize = 1 << PAGE_SHIFT;
    buf->f_blocks = c->flash_size >> PAGE_SHIFT;
    // There is no fixed number of inodes to report.
    buf->f_files = 0;
    buf->f_ffree = 0;
    buf->f_namelen = JFFS2_MAX_NAME_LEN;
    buf->f_fsid.val[0] = int(JFFS2_SUPER_MAGIC);
    buf->f_fsid.val[1] = c->mtd->index;
    u64 avail;
    {
        // Keeps the two counters consistent with each other while they are added.
        spin_guard guard(&c->erase_completion_lock);
        // Dirty space counts as available because garbage collection can win it back. With 1 MiB
        // dirty, 2 MiB free and a reserve of five 64 KiB blocks, 3072 - 320 = 2752 KiB remain, or
        // 688 pages of 4 KiB. The 64-bit sum cannot overflow.
        avail = u64(c->dirty_size) + c->free_size;
        u64 reserved = u64(c->sector_size) * c->resv_blocks_write;
        // A medium fuller than the write reserve has no room, never less.
        avail = avail > reserved ? avail - reserved : 0;
    }
    buf->f_bavail = buf->f_bfree = avail >> PAGE_SHIFT;
    return 0;
}

// Lists only options that were given at mount or remount. rp_size is held in bytes and printed in
// KiB, the unit in which it is parsed.
int jffs2_show_options(seq_file* s, dentry* root)
{
    jffs2_sb_info* c = JFFS2_SB_INFO(root->d_sb);
    if (c->mount_opts.override_compr)
        seq_printf(s, ",compr=%s", "none");
    if (c->mount_opts.set_rp_size)
        seq_printf(s, ",rp_size=%u", c->rp_size / 1024);
    return 0;
}

const superblock_operations jffs2_super_operations = {
    .alloc_inode = jffs2_alloc_inode,
    .free_inode = jffs2_free_inode,
    .dirty_inode = jffs2_dirty_inode,
    .evict_inode = jffs2_evict_inode,
    .put_super = jffs2_put_super,
    .sync_fs = jffs2_sync_fs,
    .statfs = jffs2_statfs,
    .show_options = jffs2_show_options,
};

// ---- export operations ----------------------------------------------------------

inode* jffs2_nfs_get_inode(superblock* sb, u64 ino, u32)
{
    // The generation number is not kept: inode numbers are not reused
    // within a mount.
    return jffs2_iget(sb, static_cast<unsigned long>(ino));
}

dentry* jffs2_fh_to_dentry(superblock* sb, fid* fid, int fh_len, int fh_type)
{
    return generic_fh_to_dentry(sb, fid, fh_len, fh_type, jffs2_nfs_get_inode);
}

dentry* jffs2_fh_to_parent(superblock* sb, fid* fid, int fh_len, int fh_type)
{
    return generic_fh_to_parent(sb, fid, fh_len, fh_type, jffs2_nfs_get_inode);
}

dentry* jffs2_get_parent(dentry* child)
{
    inode* dir = d_inode(child);
    // For a directory pino_nlink holds the parent's inode number, which is how it is used below,
    // so only a directory may get here.
    BUG_ON(!S_ISDIR(dir->i_mode));
    jffs2_inode_info* f = JFFS2_INODE_INFO(dir);
    u32 pino = f->inocache->pino_nlink;
    pr_debug("[JFFS2 DBG] (%d) %s: Parent of directory ino #%u is #%u\n", jffs2_current_pid(), "jffs2_get_parent",
             f->inocache->ino, pino);
    // d_obtain_alias passes an error pointer from jffs2_iget on to the caller, so no separate test
    // is needed.
    return d_obtain_alias(jffs2_iget(child->d_sb, pino));
}

const export_ops jffs2_export_ops = {
    .fh_to_dentry = jffs2_fh_to_dentry,
    .fh_to_parent = jffs2_fh_to_parent,
    .get_parent = jffs2_get_parent,
};

// ---- filling a super block --------------------------------------------------------

int jffs2_do_fill_super(superblock* sb, fs_context* fc)
{
    jffs2_sb_info* c = JFFS2_SB_INFO(sb);
    if (c->mtd->type == MTD_MLCNANDFLASH)
        return -EINVAL;

    c->flash_size = u32(c->mtd->size);
    c->sector_size = c->mtd->erasesize;
    u32 blocks = c->flash_size / c->sector_size;
    // Only whole erase blocks are used. A device of 1000000 bytes with 65536-byte blocks gives 15
    // blocks, so the size drops to 983040 bytes, reported as 960 KiB.
    if (c->flash_size % c->sector_size) {
        c->flash_size = blocks * c->sector_size;
        infof(fc, "Flash size not aligned to erasesize, reducing to %dKiB", int(c->flash_size / 1024));
    }
    // Tested after the rounding, so only whole blocks count: with 64 KiB blocks the least is 320
    // KiB.
    if (c->flash_size < 5 * c->sector_size) {
        errorf(fc, "Too few erase blocks (%d)", int(c->flash_size / c->sector_size));
        return -EINVAL;
    }

    c->cleanmarker_size = sizeof(jffs2_node_header);
    int ret = jffs2_flash_setup(c);
    if (ret)
        return ret;

    // Depends on the flash size, so it follows the rounding above.
    c->inocache_hashsize = jffs2_inocache_hashsize(c->flash_size);
    c->inocache_list =
        static_cast<jffs2_inode_cache**>(kvzalloc(sizeof(jffs2_inode_cache*) * size_t(c->inocache_hashsize),
                                                  GFP_KERNEL));
    if (!c->inocache_list) {
        ret = -ENOMEM;
        goto out_wbuf;
    }

    jffs2_init_xattr_subsystem(c);
    ret = jffs2_do_mount_fs(c);
    if (ret)
        goto out_inohash;

    {
        inode* root_i = jffs2_iget(sb, 1);
        if (IS_ERR(root_i)) {
            ret = int(PTR_ERR(root_i));
            goto out_root;
        }
        // d_make_root takes over the inode reference and drops it on failure, so the error path
        // does not release root_i.
        sb->s_root = d_make_root(root_i);
        if (!sb->s_root) {
            ret = -ENOMEM;
            goto out_root;
        }
    }

    sb->s_maxbytes = 0xFFFFFFFF;
    sb->s_blocksize = PAGE_SIZE;
    sb->s_blocksize_bits = PAGE_SHIFT;
    sb->s_magic = JFFS2_SUPER_MAGIC;
    // Times are limited to what an unsigned 32-bit count of seconds can hold.
    sb->s_time_min = 0;
    sb->s_time_max = 0xFFFFFFFFll;
    // Started last: no step after it can fail, so the error path below never has to stop the
    // thread.
    if (!sb_rdonly(sb))
        jffs2_start_garbage_collect_thread(c);
    return 0;

// The labels fall through and undo the steps in reverse order, each one entered at the last step
// that succeeded. c is not freed here; jffs2_kill_sb does that.
out_root:
    jffs2_release_mount(c);
out_inohash:
    kvfree(c->inocache_list);
    c->inocache_list = nullptr;
out_wbuf:
    jffs2_flash_cleanup(c);
    return ret;
}

int jffs2_fill_super(superblock* sb, fs_context* fc)
{
    jffs2_sb_info* c = JFFS2_SB_INFO(sb);
    c->mtd = sb->s_mtd;
    c->os_sb = sb;

    // rp_size is a 32-bit byte count and can never exceed a device of 4 GiB or more, so only
    // smaller devices are compared.
    if (c->mtd->size < (u64(1) << 32) && c->rp_size > c->mtd->size) {
        errorf(fc, "jffs2: Too large reserve pool specified, max is %llu KB",
               static_cast<unsigned long long>(c->mtd->size / 1024));
        return -EINVAL;
    }

    jffs2_init_sb_info(c);
    c->read_only = sb_rdonly(sb);
    sb->s_op = &jffs2_super_operations;
    sb->s_export_op = &jffs2_export_ops;
    // Reading a file then does not change its access time, which would cost a write to flash.
    sb->s_flags |= SB_NOATIME;
    sb->s_xattr = jffs2_xattr_handlers;
    sb->s_flags |= SB_POSIXACL;
    return jffs2_do_fill_super(sb, fc);
}

// ---- mount contexts --------------------------------------------------------------

int jffs2_parse_param(fs_context* fc, fs_parameter* param)
{
    fs_parse_result result;
    // At mount this structure goes on to serve the super block; at remount it only carries the
    // options that jffs2_reconfigure copies.
    auto* c = static_cast<jffs2_sb_info*>(fc->s_fs_info);
    int opt = fs_parse(fc, jffs2_fs_parameters, param, &result);
    if (opt < 0)
        return opt;
    switch (opt) {
    case Opt_override_compr:
        c->mount_opts.compr = result.uint_32;
        c->mount_opts.override_compr = true;
        break;
    case Opt_rp_size:
        // The option is given in KiB but kept as a 32-bit byte count. The largest value allowed is
        // 4194303, which becomes 4294966272 bytes.
        if (result.uint_32 > UINT_MAX / 1024)
            return invalf(fc, "jffs2: rp_size unrepresentable");
        c->rp_size = result.uint_32 * 1024;
        c->mount_opts.set_rp_size = true;
        break;
    default:
        return -EINVAL;
    }
    return 0;
}

int jffs2_do_remount_fs(superblock* sb, fs_context* fc)
{
    jffs2_sb_info* c = JFFS2_SB_INFO(sb);
    // A medium that must not be written stays read-only: the remount asks
    // for the new state, which is what is refused.
    if (jffs2_is_readonly(c) && !(fc->sb_flags & SB_RDONLY))
        return -EROFS;
    // A mount that becomes read-only, or stays writable, has its collector
    // stopped and its buffer written first.
    if (!sb_rdonly(sb)) {
        jffs2_stop_garbage_collect_thread(c);
        mutex_guard guard(&c->alloc_sem);
        jffs2_flush_wbuf_pad(c);
    }
    // The timed flush of the write buffer follows the new state: it is armed
    // only while the mount is writable.
    c->read_only = (fc->sb_flags & SB_RDONLY) != 0;
    // The collector was stopped above even if the mount stays writable, so it is started again
    // here, after read_only has its new value.
    if (!(fc->sb_flags & SB_RDONLY))
        jffs2_start_garbage_collect_thread(c);
    fc->sb_flags |= SB_NOATIME;
    return 0;
}

int jffs2_reconfigure(fs_context* fc)
{
    superblock* sb = fc->root->d_sb;
    auto* opts = static_cast<jffs2_sb_info*>(fc->s_fs_info);
    jffs2_sb_info* c = JFFS2_SB_INFO(sb);
    // Has to come before alloc_sem is taken, because jffs2_sync_fs takes that lock itself.
    sync_filesystem(sb);
    {
        mutex_guard guard(&c->alloc_sem);
        // Only options named in this remount are copied; the others keep their present values.
        if (opts->mount_opts.override_compr) {
            c->mount_opts.compr = opts->mount_opts.compr;
            c->mount_opts.override_compr = true;
        }
        if (opts->mount_opts.set_rp_size) {
            c->rp_size = opts->rp_size;
            c->mount_opts.set_rp_size = true;
        }
    }
    return jffs2_do_remount_fs(sb, fc);
}

int jffs2_get_tree(fs_context* fc) { return get_tree_mtd(fc, jffs2_fill_super); }

void jffs2_free_fc(fs_context* fc) { kfree(fc->s_fs_info); }

const fs_context_operations jffs2_context_ops = {
    .free = jffs2_free_fc,
    .parse_param = jffs2_parse_param,
    .get_tree = jffs2_get_tree,
    .reconfigure = jffs2_reconfigure,
};

int jffs2_init_fs_context(fs_context* fc)
{
    // Zeroed, so neither option counts as given until jffs2_parse_param sets its flag.
    auto* ctx = static_cast<jffs2_sb_info*>(kzalloc(sizeof(jffs2_sb_info), GFP_KERNEL));
    if (!ctx)
        return -ENOMEM;
    fc->s_fs_info = ctx;
    fc->ops = &jffs2_context_ops;
    return 0;
}

void jffs2_kill_sb(superblock* sb)
{
    jffs2_sb_info* c = JFFS2_SB_INFO(sb);
    // The collector works on the structures that the shutdown takes apart, so it is stopped first.
    // A read-only mount has none running.
    if (c && !sb_rdonly(sb))
        jffs2_stop_garbage_collect_thread(c);
    kill_mtd_super(sb);
    // Freed last, since jffs2_put_super still needs c while the super block is shut down.
    kfree(c);
}

}  // namespace

// The write-buffer set-up the kind of flash needs, and its undoing.
int jffs2_flash_setup(jffs2_sb_info* c)
{
    // The kinds are tried in turn and the first match decides. Flash that matches none, such as
    // bit-writable NOR, needs no set-up and gives 0.
    if (mtd_type_is_nand(c->mtd))
        return jffs2_nand_flash_setup(c);
    if (c->mtd->type == MTD_DATAFLASH)
        return jffs2_dataflash_setup(c);
    if (c->mtd->type == MTD_NORFLASH && !(c->mtd->flags & MTD_BIT_WRITEABLE))
        return jffs2_nor_wbuf_flash_setup(c);
    if (c->mtd->type == MTD_UBIVOLUME)
        return jffs2_ubivol_setup(c);
    return 0;
}

void jffs2_flash_cleanup(jffs2_sb_info* c)
{
    // The tests and their order must match jffs2_flash_setup, so that each medium is undone by the
    // counterpart of its own set-up.
    if (mtd_type_is_nand(c->mtd))
        jffs2_nand_flash_cleanup(c);
    else if (c->mtd->type == MTD_DATAFLASH)
        jffs2_dataflash_cleanup(c);
    else if (c->mtd->type == MTD_NORFLASH && !(c->mtd->flags & MTD_BIT_WRITEABLE))
        jffs2_nor_wbuf_flash_cleanup(c);
    else if (c->mtd->type == MTD_UBIVOLUME)
        jffs2_ubivol_cleanup(c);
}

fs_type jffs2_fs_type = {
    .name = "jffs2",
    .fs_flags = 0,
    .init_fs_context = jffs2_init_fs_context,
    .parameters = jffs2_fs_parameters,
    .kill_sb = jffs2_kill_sb,
};

int jffs2_inocache_hashsize(u32 flash_size)
{
    // 100 MiB gives 200, which the mask lowers to 192, a multiple of 64. 32 MiB gives 64, which is
    // raised to 128, and from 512 MiB on the result is 1024.
    int size = int(flash_size / 1024 / 1024) * 2;  // MiB of flash, twice
    size &= ~0x3f;
    if (size < 128)
        size = 128;
    if (size > 1024)
        size = 1024;
    return size;
}

int init_jffs2_fs()
{
    pr_info("jffs2: version 2.2 (NAND) (SUMMARY) (LZMA) (RTIME) (CMODE_PRIORITY)\n");
    jffs2_inode_cachep = kmem_cache_create("jffs2_i", sizeof(jffs2_inode_info), 0, SLAB_RECLAIM_ACCOUNT,
                                           jffs2_i_init_once);
    if (!jffs2_inode_cachep) {
        pr_err("jffs2: error: Failed to initialise inode cache\n");
        return -ENOMEM;
    }
    int ret = jffs2_compressors_init();
    if (ret) {
        pr_err("jffs2: error: Failed to initialise compressors\n");
        goto out;
    }
    ret = jffs2_create_slab_caches();
    if (ret) {
        pr_err("jffs2: error: Failed to initialise slab caches\n");
        goto out_compressors;
    }
    // Registered last, because a mount may arrive at once and needs the caches and compressors in
    // place.
    ret = register_filesystem(&jffs2_fs_type);
    if (ret) {
        pr_err("jffs2: error: Failed to register filesystem\n");
        goto out_slab;
    }
    return 0;

// Undoes the completed steps in reverse order, falling through from the point of failure.
out_slab:
    jffs2_destroy_slab_caches();
out_compressors:
    jffs2_compressors_exit();
out:
    kmem_cache_destroy(jffs2_inode_cachep);
    jffs2_inode_cachep = nullptr;
    return ret;
}

namespace {
int init_jffs2_fs_initcall() { return init_jffs2_fs(); }
}  // namespace

fs_initcall(init_jffs2_fs_initcall);

}  // namespace orvek
