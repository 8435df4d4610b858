// The "squashfs" file-system type: mount options, the checks an image must
// pass before it is used, the per-mount state (caches, decompressor stream,
// tables) and its teardown, statfs, remount and option display.
#include <orvek/blkdev.h>
#include <orvek/byteorder.h>
#include <orvek/dcache.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fs_context.h>
#include <orvek/fs_parser.h>
#include <orvek/init.h>
#include <orvek/kdev_t.h>
#include <orvek/mm.h>
#include <orvek/pagemap.h>
#include <orvek/printk.h>
#include <orvek/rcupdate.h>
#include <orvek/seq_file.h>
#include <orvek/slab.h>
#include <orvek/statfs.h>

#include "squashfs.h"

namespace orvek {

namespace {

// Registers a read-only block file system and turns a device into a mounted superblock. Option
// parsing fills a squashfs_mount_opts held by the fs_context; squashfs_fill_super copies what it
// needs into a zeroed squashfs_sb_info, checks the image's superblock, then builds the caches, the
// decompressor stream and the index tables before reading the root inode. That per-mount structure
// is shared through sb->s_fs_info, and squashfs_release_sb_info frees it both on unmount and after
// a failed mount. Inodes come from one slab cache, which must exist before the type is registered.
constinit kmem_cache* squashfs_inode_cachep = nullptr;

enum squashfs_param { Opt_errors, Opt_threads };

enum squashfs_errors { Opt_errors_continue, Opt_errors_panic };

const constant_table squashfs_param_errors[] = {
    {"continue", Opt_errors_continue},
    {"panic", Opt_errors_panic},
    {nullptr, 0},
};

const fs_parameter_spec squashfs_fs_parameters[] = {
    {"errors", fs_param_is_enum, Opt_errors, 0, squashfs_param_errors},
    {"threads", fs_param_is_string, Opt_threads, 0, nullptr},
    {nullptr, nullptr, 0, 0, nullptr},
};

// One mount attempt's options.
struct squashfs_mount_opts {
    // Opt_errors_continue is 0, so the zeroed allocation in squashfs_init_fs_context already
    // selects it when no errors= option is given.
    int errors;
    const squashfs_stream_ops* thread_ops;
    int thread_num;  // 0: the stream model's maximum
};

// The fields are assembled byte by byte or through the unaligned accessor, so neither host byte
// order nor the alignment of sblk matters. Bytes 04 00 give 4.
inline u16 sb16(const u8* sblk, unsigned off) { return u16(sblk[off] | sblk[off + 1] << 8); }
inline u32 sb32(const u8* sblk, unsigned off) { return get_unaligned_le32(sblk + off); }
inline u64 sb64(const u8* sblk, unsigned off) { return u64(sb32(sblk, off)) | u64(sb32(sblk, off + 4)) << 32; }

int squashfs_parse_param(fs_context* fc, fs_parameter* param)
{
    auto* opts = static_cast<squashfs_mount_opts*>(fc->fs_private);
    fs_parse_result result;
    int opt = fs_parse(fc, squashfs_fs_parameters, param, &result);
    if (opt < 0)
        return opt;
    switch (opt) {
    // fs_parse has already translated the word through squashfs_param_errors, so result holds 0
    // for "continue" and 1 for "panic".
    case Opt_errors: opts->errors = result.uint_32 ? Opt_errors_panic : Opt_errors_continue; break;
    default: return -EINVAL;  // "threads" has no other model to choose here
    }
    return 0;
}

// The version and compressor checks; -EINVAL with the reason reported.
int supported_squashfs_filesystem(fs_context* fc, unsigned short major, unsigned short minor, unsigned short id)
{
    if (major < SQUASHFS_MAJOR) {
        errorf(fc, "Major/Minor mismatch, older Squashfs %d.%d filesystems are unsupported", major, minor);
        return -EINVAL;
    }
    // Major is at least 4 here, so this refuses both 5.0 and 4.1, while 3.1 was already turned
    // away above; only 4.0 passes.
    if (major > SQUASHFS_MAJOR || minor > SQUASHFS_MINOR) {
        errorf(fc, "Major/Minor mismatch, trying to mount newer %d.%d filesystem", major, minor);
        errorf(fc, "Please update your kernel");
        return -EINVAL;
    }
    const squashfs_decompressor* decompressor = squashfs_lookup_decompressor(id);
    // The lookup is relied on to return an entry for unknown ids as well, because the flag and the
    // name are read without a null test.
    if (!decompressor->supported) {
        errorf(fc, "Filesystem uses \"%s\" compression. This is not supported", decompressor->name);
        return -EINVAL;
    }
    return 0;
}

// The partial-block page cache of a 4096-byte device: the address space of
// a private inode.
int squashfs_make_cache_mapping(superblock* sb, squashfs_sb_info* msblk)
{
    inode* cache = new_inode(sb);
    if (!cache)
        return -ENOMEM;
    set_nlink(cache, 1);
    // Takes s_maxbytes, so squashfs_fill_super has to set that limit before it calls here.
    cache->i_size = sb->s_maxbytes;
    // Without __GFP_FS, allocating a page for this cache cannot make memory reclaim call back into
    // file-system code while a read is under way.
    cache->i_mapping->gfp_mask = cache->i_mapping->gfp_mask & ~__GFP_FS;
    msblk->cache_inode = cache;
    msblk->cache_mapping = cache->i_mapping;
    return 0;
}

// Everything a mount set up, given back in the reverse order.
void squashfs_release_sb_info(superblock* sb)
{
    // Also runs on a half-built mount: the structure was allocated zeroed and failed steps reset
    // their error pointers to null, so each field is either null or owned here.
    squashfs_sb_info* msblk = squashfs_sb(sb);
    if (!msblk)
        return;
    squashfs_cache_delete(msblk->block_cache);
    squashfs_cache_delete(msblk->fragment_cache);
    squashfs_cache_delete(msblk->read_page);
    if (msblk->cache_inode)
        iput(msblk->cache_inode);
    // The stream is destroyed through the ops table stored in msblk, so this must come before
    // msblk itself is freed.
    if (msblk->thread_ops)
        msblk->thread_ops->destroy(msblk);
    kfree(msblk->inode_lookup_table);
    kfree(msblk->fragment_index);
    kfree(msblk->id_table);
    kfree(msblk->xattr_id_table);
    kfree(msblk->meta_index);
    kfree(msblk);
    // Clearing the pointer makes a second call return at the null test above instead of freeing
    // everything twice.
    sb->s_fs_info = nullptr;
}

void squashfs_put_super(superblock* sb) { squashfs_release_sb_info(sb); }

int squashfs_statfs(dentry* d, kstatfs* buf)
{
    squashfs_sb_info* msblk = squashfs_sb(d->d_sb);
    buf->f_type = SQUASHFS_MAGIC;
    buf->f_bsize = s32(msblk->block_size);
    // Rounds the image size up to whole blocks. With 128 KiB blocks (block_log 17) and 300000
    // bytes used, 299999 >> 17 is 2, plus 1 gives 3.
    buf->f_blocks = ((u64(msblk->bytes_used) - 1) >> msblk->block_log) + 1;
    // The image is read-only, so no block and, below, no inode is ever reported as free.
    buf->f_bfree = buf->f_bavail = 0;
    buf->f_files = msblk->inodes;
    buf->f_ffree = 0;
    buf->f_namelen = SQUASHFS_NAME_LEN;
    buf->f_fsid.val[0] = s32(new_encode_dev(d->d_sb->s_bdev->bd_dev));
    buf->f_fsid.val[1] = 0;
    return 0;
}

int squashfs_show_options(seq_file* s, dentry* root)
{
    // The leading comma is needed because the text is appended to options already printed for the
    // mount.
    seq_puts(s, squashfs_sb(root->d_sb)->panic_on_errors ? ",errors=panic" : ",errors=continue");
    return 0;
}

inode* squashfs_alloc_inode(superblock* sb)
{
    auto* ei = static_cast<squashfs_inode_info*>(kmem_cache_alloc_lru(squashfs_inode_cachep, &sb->s_inode_lru, GFP_KERNEL));
    // The VFS only sees the embedded vfs_inode. The null test comes first because taking the
    // member's address from a null ei would not reliably give null.
    return ei ? &ei->vfs_inode : nullptr;
}

// The slab must get back the enclosing squashfs_inode_info it handed out, not the address of the
// inode inside it.
void squashfs_free_inode(inode* ino) { kmem_cache_free(squashfs_inode_cachep, squashfs_i(ino)); }

const superblock_operations squashfs_super_ops = {
    .alloc_inode = squashfs_alloc_inode,
    .free_inode = squashfs_free_inode,
    .put_super = squashfs_put_super,
    .statfs = squashfs_statfs,
    .show_options = squashfs_show_options,
};

int squashfs_get_tree(fs_context* fc) { return get_tree_bdev(fc, squashfs_fill_super); }

int squashfs_reconfigure(fs_context* fc)
{
    superblock* sb = fc->root->d_sb;
    // A remount gets a fresh, zeroed option set, so leaving out errors= returns a mount that had
    // errors=panic to continue.
    auto* opts = static_cast<squashfs_mount_opts*>(fc->fs_private);
    sync_filesystem(sb);
    // Forces the flag back on, so a remount asking for write access still ends up read-only.
    fc->sb_flags |= SB_RDONLY;
    squashfs_sb(sb)->panic_on_errors = opts->errors == Opt_errors_panic;
    return 0;
}

void squashfs_free_fs_context(fs_context* fc) { kfree(fc->fs_private); }

const fs_context_operations squashfs_context_ops = {
    .free = squashfs_free_fs_context,
    .parse_param = squashfs_parse_param,
    .get_tree = squashfs_get_tree,
    .reconfigure = squashfs_reconfigure,
};

int squashfs_init_fs_context(fs_context* fc)
{
    // The options belong to the context from here on; squashfs_free_fs_context frees them whether
    // or not a mount results, so squashfs_fill_super must not keep a pointer to them.
    auto* opts = static_cast<squashfs_mount_opts*>(kzalloc(sizeof(squashfs_mount_opts), GFP_KERNEL));
    if (!opts)
        return -ENOMEM;
    opts->thread_ops = &squashfs_decompressor_single;
    opts->thread_num = 0;
    fc->fs_private = opts;
    fc->ops = &squashfs_context_ops;
    return 0;
}

// The slab constructor runs when an object is first created, not on every allocation, so an inode
// must be freed with these fields back in their initial state.
void init_once(void* obj) { inode_init_once(&static_cast<squashfs_inode_info*>(obj)->vfs_inode); }

int init_squashfs_fs_initcall() { return init_squashfs_fs(); }

}  // namespace

fs_type squashfs_fs_type = {
    .name = "squashfs",
    .fs_flags = FS_REQUIRES_DEV | FS_ALLOW_IDMAP,
    .init_fs_context = squashfs_init_fs_context,
    .parameters = squashfs_fs_parameters,
    .kill_sb = kill_block_super,
};

int squashfs_fill_super(superblock* sb, fs_context* fc)
{
    auto* opts = static_cast<squashfs_mount_opts*>(fc->fs_private);
    squashfs_sb_info* msblk;
    u8* sblk = nullptr;
    int err;
    u64 lookup_table_start, xattr_id_table_start, next_table;
    u64 root_inode;
    unsigned short flags;

    // Step by step as the checks of the image require; every failure goes
    // to failed_mount, sanity failures through insanity first.
    int devblksize = sb_min_blocksize(sb, SQUASHFS_DEVBLK_SIZE);
    if (!devblksize) {
        errorf(fc, "squashfs: unable to set blocksize");
        return -EINVAL;
    }
    sb->s_fs_info = kzalloc(sizeof(squashfs_sb_info), GFP_KERNEL);
    if (!sb->s_fs_info) {
        pr_err("squashfs: SQUASHFS error: Failed to allocate squashfs_sb_info\n");
        // Returns directly, since nothing has been allocated yet; from here on failures have to
        // pass through failed_mount.
        return -ENOMEM;
    }
    msblk = squashfs_sb(sb);
    msblk->thread_ops = opts->thread_ops;
    msblk->panic_on_errors = opts->errors == Opt_errors_panic;
    msblk->devblksize = devblksize;
    // The block size is a power of two, so counting trailing zeros gives its logarithm: 1024 gives
    // 10, 4096 gives 12.
    msblk->devblksize_log2 = __builtin_ctz(unsigned(devblksize));
    mutex_init(&msblk->meta_index_mutex);

    // The superblock itself is read with the image size set to its own.
    msblk->bytes_used = SQUASHFS_SUPER_BLOCK_SIZE;
    sblk = static_cast<u8*>(squashfs_read_table(sb, 0, SQUASHFS_SUPER_BLOCK_SIZE));
    if (IS_ERR(sblk)) {
        errorf(fc, "unable to read squashfs_super_block");
        err = int(PTR_ERR(sblk));
        // failed_mount passes sblk to kfree, which must not be given an error pointer.
        sblk = nullptr;
        goto failed_mount;
    }
    sb->s_magic = sb32(sblk, sqsb::magic);
    if (sb->s_magic != SQUASHFS_MAGIC) {
        // SB_SILENT is set when the kernel probes several file systems in turn, where a wrong
        // magic number is expected and not worth a message.
        if (!(fc->sb_flags & SB_SILENT))
            errorf(fc, "Can't find a SQUASHFS superblock on %pg", sb->s_bdev);
        err = -EINVAL;
        goto failed_mount;
    }
    // Also sets the number of entries in the read_page cache below, so it has to be settled before
    // that cache is created.
    msblk->max_thread_num = opts->thread_num ? opts->thread_num : msblk->thread_ops->max_decompressors();

    err = supported_squashfs_filesystem(fc, sb16(sblk, sqsb::major), sb16(sblk, sqsb::minor),
                                        sb16(sblk, sqsb::compression));
    if (err)
        goto failed_mount;
    msblk->decompressor = squashfs_lookup_decompressor(sb16(sblk, sqsb::compression));

    // Preset for the plain gotos that follow; the image checks down to the cache allocations rely
    // on it.
    err = -EINVAL;
    msblk->bytes_used = (long long)sb64(sblk, sqsb::bytes_used);
    // The sign test comes first because the cast to u64 would turn a negative size into a huge
    // one. Sectors are 512 bytes, hence the shift by 9.
    if (msblk->bytes_used < 0 || u64(msblk->bytes_used) > bdev_nr_sectors(sb->s_bdev) << 9)
        goto failed_mount;

    msblk->block_size = sb32(sblk, sqsb::block_size);
    if (msblk->block_size > SQUASHFS_FILE_MAX_SIZE)
        goto insanity;
    if (msblk->block_size < PAGE_SIZE) {
        errorf(fc, "Page size > filesystem block size (%d).  This is currently not supported!", int(PAGE_SIZE));
        goto failed_mount;
    }
    msblk->block_log = sb16(sblk, sqsb::block_log);
    // Bounding the logarithm at 20 also keeps the shift in the next check within the width of an
    // unsigned int.
    if (msblk->block_log > SQUASHFS_FILE_MAX_LOG)
        goto failed_mount;
    // The image stores the block size twice and both must agree: 131072 needs a block_log of 17,
    // and 16 would be refused.
    if (msblk->block_size != 1u << msblk->block_log)
        goto insanity;
    root_inode = sb64(sblk, sqsb::root_inode);
    if (squashfs_inode_offset(root_inode) > unsigned(SQUASHFS_METADATA_SIZE))
        goto insanity;

    msblk->inode_table = sb64(sblk, sqsb::inode_table_start);
    msblk->directory_table = sb64(sblk, sqsb::directory_table_start);
    msblk->inodes = sb32(sblk, sqsb::inodes);
    msblk->fragments = sb32(sblk, sqsb::fragments);
    msblk->ids = sb16(sblk, sqsb::no_ids);
    flags = sb16(sblk, sqsb::flags);

    // Limits files to what a 32-bit page index can reach; with 4 KiB pages that is 2^44 - 4096
    // bytes.
    sb->s_maxbytes = loff_t(u64(0xffffffffu) << PAGE_SHIFT);
    sb->s_time_min = 0;
    // Timestamps are limited to the range of an unsigned 32-bit count of seconds.
    sb->s_time_max = 0xffffffffll;
    sb->s_flags |= SB_RDONLY;
    // Must be set before the first new_inode below, so that inodes are allocated as
    // squashfs_inode_info from this file's slab cache.
    sb->s_op = &squashfs_super_ops;

    err = -ENOMEM;
    msblk->block_cache = squashfs_cache_init("metadata", SQUASHFS_CACHED_BLKS, SQUASHFS_METADATA_SIZE);
    if (!msblk->block_cache)
        goto failed_mount;
    msblk->read_page = squashfs_cache_init("data", msblk->max_thread_num, int(msblk->block_size));
    if (!msblk->read_page) {
        errorf(fc, "Failed to allocate read_page block");
        goto failed_mount;
    }
    // Only a device whose blocks are as large as a page gets this extra cache; otherwise
    // cache_inode and cache_mapping stay null.
    if (msblk->devblksize == PAGE_SIZE) {
        err = squashfs_make_cache_mapping(sb, msblk);
        if (err)
            goto failed_mount;
    }

    msblk->stream = squashfs_decompressor_setup(sb, flags);
    if (IS_ERR(msblk->stream)) {
        err = int(PTR_ERR(msblk->stream));
        msblk->stream = nullptr;
        goto insanity;
    }

    xattr_id_table_start = sb64(sblk, sqsb::xattr_id_table_start);
    // next_table is the upper bound for the next structure to be checked. The tables are taken
    // from the end of the image towards its start, and each one read lowers the bound for the one
    // before it.
    if (xattr_id_table_start == SQUASHFS_INVALID_BLK) {
        next_table = u64(msblk->bytes_used);
    } else {
        // Extended attributes are not supported: the mount goes on without
        // them, the structures before them ending at their table.
        auto* hdr = static_cast<u8*>(squashfs_read_table(sb, xattr_id_table_start, SQUASHFS_XATTR_ID_TABLE_SIZE));
        if (!IS_ERR(hdr)) {
            msblk->xattr_table = sb64(hdr, 0);
            msblk->xattr_ids = sb32(hdr, 8);
            kfree(hdr);
            pr_err("squashfs: SQUASHFS error: Xattrs in filesystem, these will be ignored\n");
        }
        errorf(fc, "unable to read xattr id index table");
        if (IS_ERR(hdr)) {
            err = int(PTR_ERR(hdr));
            goto failed_mount;
        }
        next_table = msblk->xattr_table;
    }

    msblk->id_table = squashfs_read_id_index_table(sb, sb64(sblk, sqsb::id_table_start), next_table, u16(msblk->ids));
    if (IS_ERR(msblk->id_table)) {
        errorf(fc, "unable to read id index table");
        err = int(PTR_ERR(msblk->id_table));
        // Reset so that the teardown does not hand an error pointer to kfree; the lookup and
        // fragment tables below do the same.
        msblk->id_table = nullptr;
        goto failed_mount;
    }
    // The first index entry is the address of the table's first metadata block, so whatever
    // precedes the table must end there.
    next_table = msblk->id_table[0];

    lookup_table_start = sb64(sblk, sqsb::lookup_table_start);
    if (lookup_table_start != SQUASHFS_INVALID_BLK) {
        msblk->inode_lookup_table = squashfs_read_inode_lookup_table(sb, lookup_table_start, next_table, msblk->inodes);
        if (IS_ERR(msblk->inode_lookup_table)) {
            errorf(fc, "unable to read inode lookup table");
            err = int(PTR_ERR(msblk->inode_lookup_table));
            msblk->inode_lookup_table = nullptr;
            goto failed_mount;
        }
        next_table = msblk->inode_lookup_table[0];
        // Export operations are offered only when the image has a lookup table to find inodes by
        // number.
        sb->s_export_op = &squashfs_export_ops;
    }

    // With no fragments, the cache and the index stay null and next_table keeps the bound left by
    // the previous table.
    if (msblk->fragments) {
        msblk->fragment_cache = squashfs_cache_init("fragment", SQUASHFS_CACHED_FRAGMENTS, int(msblk->block_size));
        if (!msblk->fragment_cache) {
            err = -ENOMEM;
            goto failed_mount;
        }
        msblk->fragment_index =
            squashfs_read_fragment_index_table(sb, sb64(sblk, sqsb::fragment_table_start), next_table, msblk->fragments);
        if (IS_ERR(msblk->fragment_index)) {
            errorf(fc, "unable to read fragment index table");
            err = int(PTR_ERR(msblk->fragment_index));
            msblk->fragment_index = nullptr;
            goto failed_mount;
        }
        next_table = msblk->fragment_index[0];
    }

    // The directory table may end up empty, its start equal to next_table, but the inode table
    // must lie strictly below the directory table.
    if (msblk->directory_table > next_table || msblk->inode_table >= msblk->directory_table) {
        err = -EINVAL;
        goto insanity;
    }

    {
        // Declared in a block of its own because C++ forbids the earlier gotos from jumping over
        // an initialised variable into its scope.
        inode* root = new_inode(sb);
        if (!root) {
            err = -ENOMEM;
            goto failed_mount;
        }
        err = squashfs_read_inode(root, root_inode);
        if (err) {
            make_bad_inode(root);
            iput(root);
            goto failed_mount;
        }
        // new_inode does not enter the inode in the hash, so this is done by hand once
        // squashfs_read_inode has filled it in.
        insert_inode_hash(root);
        sb->s_root = d_make_root(root);
        if (!sb->s_root) {
            pr_err("squashfs: SQUASHFS error: Root inode create failed\n");
            err = -ENOMEM;
            goto failed_mount;
        }
    }
    kfree(sblk);
    return 0;

// Falls through into failed_mount after the message, so both kinds of failure share one teardown.
insanity:
    errorf(fc, "squashfs image failed sanity check");
    if (err >= 0)
        err = -EINVAL;
failed_mount:
    // Needed here because put_super is not called for a superblock that never got a root.
    squashfs_release_sb_info(sb);
    kfree(sblk);
    return err;
}

int init_squashfs_fs()
{
    squashfs_inode_cachep = kmem_cache_create("squashfs_inode_cache", sizeof(squashfs_inode_info), 0,
                                              SLAB_HWCACHE_ALIGN | SLAB_RECLAIM_ACCOUNT | SLAB_ACCOUNT, init_once);
    if (!squashfs_inode_cachep)
        return -ENOMEM;
    int err = register_filesystem(&squashfs_fs_type);
    if (err) {
        // Inodes are freed after an RCU grace period, so pending callbacks must finish before the
        // cache they return objects to is destroyed.
        rcu_barrier();
        kmem_cache_destroy(squashfs_inode_cachep);
        squashfs_inode_cachep = nullptr;
        return err;
    }
    pr_info("squashfs: version 4.0 (2009/01/31)\n");
    return 0;
}

device_initcall(init_squashfs_fs_initcall);

}  // namespace orvek
