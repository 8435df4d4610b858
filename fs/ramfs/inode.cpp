// ramfs: inodes, the directory-entry creators, the "mode" option and the
// mount glue. Every entry exists only in the dentry cache: creation pins
// its dentry with an extra reference, and unmounting drops the pins
// (kill_litter_super), which frees every file.
#include <orvek/arch/atomic.h>
#include <orvek/dcache.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/fs.h>
#include <orvek/fs_context.h>
#include <orvek/fs_parser.h>
#include <orvek/init.h>
#include <orvek/libfs.h>
#include <orvek/namei.h>
#include <orvek/pagemap.h>
#include <orvek/ramfs.h>
#include <orvek/seq_file.h>
#include <orvek/slab.h>
#include <orvek/string.h>

#include "internal.h"

namespace orvek {

namespace {

// Builds a file system whose files have no storage behind the page cache. Mounting runs from
// ramfs_init_fs_context, which allocates the options, through ramfs_parse_param to
// ramfs_fill_super, which makes the root directory. All inodes come from ramfs_get_inode, which
// picks the operation tables by file type; the creators then tie the inode to a dentry and, except
// for temporary files, pin it.
constexpr umode_t RAMFS_DEFAULT_MODE = 0755;
// 2^32 - 1 pages of 4096 bytes.
constexpr loff_t RAMFS_MAX_FILE_SIZE = (loff_t(1) << 44) - 4096;

struct ramfs_mount_opts {
    umode_t mode;  // permission bits of the root directory
};

// Allocated by ramfs_init_fs_context and held first by the mount context; by the time of
// ramfs_fill_super the superblock points to it. Hence the two places that free it, ramfs_free_fc
// and ramfs_kill_sb.
struct ramfs_fs_info {
    ramfs_mount_opts mount_opts;
};

// Opt_mode is 0, so ramfs_parse_param must treat only negative results of fs_parse as errors.
enum { Opt_mode };

ramfs_fs_info* ramfs_info(const superblock* sb) { return static_cast<ramfs_fs_info*>(sb->s_fs_info); }

// Also does the work of ramfs_mkdir and ramfs_create, which add the type bits to mode. On failure
// the dentry and the directory are left unchanged.
int ramfs_mknod(mnt_idmap*, inode* dir, dentry* d, umode_t mode, dev_t dev)
{
    inode* ino = ramfs_get_inode(dir->i_sb, dir, mode, dev);
    if (!ino)
        return -ENOSPC;
    d_instantiate(d, ino);
    // The entry lives only in the dentry cache: pin it there.
    dget(d);
    dir->i_mtime = inode_set_ctime_current(dir);
    return 0;
}

int ramfs_mkdir(mnt_idmap* idmap, inode* dir, dentry* d, umode_t mode)
{
    int retval = ramfs_mknod(idmap, dir, d, umode_t(mode | S_IFDIR), 0);
    // The ".." of the new directory is a link to its parent.
    if (!retval)
        inc_nlink(dir);
    return retval;
}

int ramfs_create(mnt_idmap* idmap, inode* dir, dentry* d, umode_t mode, bool)
{
    return ramfs_mknod(idmap, dir, d, umode_t(mode | S_IFREG), 0);
}

int ramfs_symlink(mnt_idmap*, inode* dir, dentry* d, const char* symname)
{
    inode* ino = ramfs_get_inode(dir->i_sb, dir, umode_t(S_IFLNK | 0777), 0);
    if (!ino)
        return -ENOSPC;
    // The terminating null is stored too: "abc" gives a length of 4.
    const int len = int(strlen(symname)) + 1;
    int error = page_symlink(ino, symname, len);
    if (error) {
        // The inode is not yet tied to the dentry, so dropping this one reference is the whole
        // cleanup.
        iput(ino);
        return error;
    }
    d_instantiate(d, ino);
    dget(d);
    dir->i_mtime = inode_set_ctime_current(dir);
    return 0;
}

// Takes no extra dentry reference, so the file goes away with its last user. The directory gains
// no entry and its times stay.
int ramfs_tmpfile(mnt_idmap*, inode* dir, file* f, umode_t mode)
{
    inode* ino = ramfs_get_inode(dir->i_sb, dir, mode, 0);
    if (!ino)
        return -ENOSPC;
    d_tmpfile(f, ino);
    return finish_open(f, f->f_path.dentry, nullptr);
}

const inode_operations ramfs_dir_inode_operations = {
    .lookup = simple_lookup,
    .create = ramfs_create,
    .link = simple_link,
    .unlink = simple_unlink,
    .symlink = ramfs_symlink,
    .mkdir = ramfs_mkdir,
    .rmdir = simple_rmdir,
    .mknod = ramfs_mknod,
    .rename = simple_rename,
    .tmpfile = ramfs_tmpfile,
};

int ramfs_show_options(seq_file* m, dentry* root)
{
    ramfs_fs_info* fsi = ramfs_info(root->d_sb);
    // Only a mode that differs from the default is shown: 0700 prints ",mode=700", and 0755 prints
    // nothing.
    if (fsi->mount_opts.mode != RAMFS_DEFAULT_MODE)
        seq_printf(m, ",mode=%o", unsigned(fsi->mount_opts.mode));
    return 0;
}

const superblock_operations ramfs_ops = {
    .drop_inode = generic_delete_inode,
    .statfs = simple_statfs,
    .show_options = ramfs_show_options,
};

// The 8 is the number base for the value, so "mode=700" means octal 0700. The null entry ends the
// table.
const fs_parameter_spec ramfs_fs_parameters[] = {
    {"mode", fs_param_is_u32, Opt_mode, 0, reinterpret_cast<const void*>(uintptr_t(8))},
    {nullptr, nullptr, 0, 0, nullptr},
};

int ramfs_parse_param(fs_context* fc, fs_parameter* param)
{
    auto* fsi = static_cast<ramfs_fs_info*>(fc->s_fs_info);
    fs_parse_result result;
    int opt = fs_parse(fc, ramfs_fs_parameters, param, &result);
    // Not an option from the table: it may still be the mount source, which the generic helper
    // stores.
    if (opt == -ENOPARAM) {
        opt = vfs_parse_fs_param_source(fc, param);
        // Options ramfs does not have are ignored, so that a mount made for
        // another memory file system still works.
        if (opt == -ENOPARAM)
            return 0;
        return opt;
    }
    if (opt < 0)
        return opt;
    switch (opt) {
    // The mask drops file type bits, which would otherwise mix with the S_IFDIR added in
    // ramfs_fill_super: 0100755 becomes 0755. The set-id and sticky bits are kept.
    case Opt_mode: fsi->mount_opts.mode = umode_t(result.uint_32 & 07777); break;
    default: break;
    }
    return 0;
}

int ramfs_get_tree(fs_context* fc) { return get_tree_nodev(fc, ramfs_fill_super); }

void ramfs_free_fc(fs_context* fc) { kfree(fc->s_fs_info); }

const fs_context_operations ramfs_context_ops = {
    .free = ramfs_free_fc,
    .parse_param = ramfs_parse_param,
    .get_tree = ramfs_get_tree,
};

fs_type ramfs_fs_type = {
    .name = "ramfs",
    .fs_flags = FS_USERNS_MOUNT,
    .init_fs_context = ramfs_init_fs_context,
    .parameters = ramfs_fs_parameters,
    .kill_sb = ramfs_kill_sb,
};

int init_ramfs_fs_initcall() { return init_ramfs_fs(); }

}  // namespace

// mode must carry the file type, since it selects the tables below. dir is the parent, or null for
// the root, and dev matters only for special files. Returns null when no inode can be allocated.
inode* ramfs_get_inode(superblock* sb, const inode* dir, umode_t mode, dev_t dev)
{
    inode* ino = new_inode(sb);
    if (!ino)
        return nullptr;
    ino->i_ino = get_next_ino();
    inode_init_owner(&nop_mnt_idmap, ino, dir, mode);
    address_space* mapping = ino->i_mapping;
    mapping->ops = &ram_aops;
    mapping->gfp_mask = GFP_HIGHUSER;
    // Nothing is behind the cache, so its pages can never be reclaimed.
    fetch_or(&mapping->flags, 1ul << MAPPING_UNEVICTABLE);
    simple_inode_init_ts(ino);
    switch (mode & S_IFMT) {
    case S_IFREG:
        ino->i_op = &ramfs_file_inode_operations;
        ino->i_fop = &ramfs_file_operations;
        break;
    case S_IFDIR:
        ino->i_op = &ramfs_dir_inode_operations;
        ino->i_fop = &simple_dir_operations;
        // A directory starts with its own "." besides its name.
        inc_nlink(ino);
        break;
    case S_IFLNK:
        ino->i_op = &page_symlink_inode_operations;
        // A symlink target is read through a direct kernel address, so its page may not be in high
        // memory. This has to follow the GFP_HIGHUSER store above, which would undo it.
        inode_nohighmem(ino);
        break;
    // Devices, pipes and sockets.
    default: init_special_inode(ino, mode, dev); break;
    }
    return ino;
}

int ramfs_fill_super(superblock* sb, fs_context*)
{
    ramfs_fs_info* fsi = ramfs_info(sb);
    sb->s_maxbytes = RAMFS_MAX_FILE_SIZE;
    sb->s_blocksize = PAGE_SIZE;
    sb->s_blocksize_bits = PAGE_SHIFT;
    sb->s_magic = RAMFS_MAGIC;
    sb->s_op = &ramfs_ops;
    sb->s_time_gran = 1;
    // s_root must not be set from a failed inode, so the allocation is tested first. The root has
    // no parent to inherit from.
    inode* ino = ramfs_get_inode(sb, nullptr, umode_t(S_IFDIR | fsi->mount_opts.mode), 0);
    if (!ino)
        return -ENOMEM;
    // d_make_root takes over the inode even when it fails, so no iput is needed here.
    sb->s_root = d_make_root(ino);
    if (!sb->s_root)
        return -ENOMEM;
    return 0;
}

int ramfs_init_fs_context(fs_context* fc)
{
    auto* fsi = static_cast<ramfs_fs_info*>(kzalloc(sizeof(ramfs_fs_info), GFP_KERNEL));
    if (!fsi)
        return -ENOMEM;
    // Set before any option is parsed, so a mount without "mode" gets 0755.
    fsi->mount_opts.mode = RAMFS_DEFAULT_MODE;
    fc->s_fs_info = fsi;
    fc->ops = &ramfs_context_ops;
    return 0;
}

// Frees the options, then lets kill_litter_super drop the pins taken at creation. A plain teardown
// without that step would leave the pinned dentries in use.
void ramfs_kill_sb(superblock* sb)
{
    kfree(sb->s_fs_info);
    sb->s_fs_info = nullptr;
    kill_litter_super(sb);
}

int init_ramfs_fs() { return register_filesystem(&ramfs_fs_type); }

fs_initcall(init_ramfs_fs_initcall);

EXPORT_SYMBOL(ramfs_init_fs_context);

}  // namespace orvek
