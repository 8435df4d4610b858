// tmpfs instances: the mount parameters, the super block with its page and
// inode-space limits, reconfiguration, the option line and statfs, file
// handles, the accounting of pages and inode space against the limits, and
// the start-up that registers the type and makes the internal mount.
#include <orvek/capability.h>
#include <orvek/cmdline.h>
#include <orvek/cred.h>
#include <orvek/ctype.h>
#include <orvek/dcache.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/exportfs.h>
#include <orvek/fs.h>
#include <orvek/fs_context.h>
#include <orvek/fs_parser.h>
#include <orvek/irqflags.h>
#include <orvek/mm.h>
#include <orvek/mmzone.h>
#include <orvek/mount.h>
#include <orvek/percpu.h>
#include <orvek/printk.h>
#include <orvek/sched.h>
#include <orvek/security.h>
#include <orvek/seq_file.h>
#include <orvek/shmem_fs.h>
#include <orvek/slab.h>
#include <orvek/statfs.h>
#include <orvek/string.h>
#include <orvek/user_namespace.h>
#include <orvek/uuid.h>

#include "shmem_internal.h"

namespace orvek {

namespace {

// Set by shmem_init and released again if start-up fails; shmem_inode_cache hands it out. The
// cache has to exist before the internal mount is made.
kmem_cache* shmem_inode_cachep;
// Null until shmem_init has run, then either the internal mount or an error pointer, so a user of
// shmem_internal_mount must test it with IS_ERR.
vfsmount* shm_mnt;

// Half of RAM in pages: with 262144 pages of 4 KiB (1 GiB) the limit is 131072 pages, 512 MiB.
// shmem_show_options calls this again to decide whether the size is worth printing.
unsigned long shmem_default_max_blocks() { return totalram_pages() / 2; }

// The build has no high memory, so every RAM page is low memory.
unsigned long shmem_default_max_inodes()
{
    unsigned long nr_pages = totalram_pages();
    unsigned long half = nr_pages / 2;
    return half < SHMEM_MAX_INODES ? half : SHMEM_MAX_INODES;
}

enum shmem_param {
    Opt_gid,
    Opt_huge,
    Opt_mode,
    Opt_mpol,
    Opt_nr_blocks,
    Opt_nr_inodes,
    Opt_size,
    Opt_uid,
    Opt_inode32,
    Opt_inode64,
    Opt_noswap,
};

constexpr int SHMEM_HUGE_NEVER = 0;

// All four words parse, so an unsupported choice such as "always" is refused by shmem_parse_one as
// an unsupported parameter and not by the parser as an unknown word.
const constant_table shmem_param_enums_huge[] = {
    {"never", 0}, {"always", 1}, {"within_size", 2}, {"advise", 3}, {nullptr, 0},
};

}  // namespace

// Each row ties an option name to a case in shmem_parse_one, and the row with the null name ends
// the table. Options that are refused, such as mpol and inode64, are still listed so that the
// switch can answer with a message of its own.
const fs_parameter_spec shmem_fs_parameters[] = {
    {"gid", fs_param_is_u32, Opt_gid, 0, nullptr},
    {"huge", fs_param_is_enum, Opt_huge, 0, shmem_param_enums_huge},
    {"mode", fs_param_is_u32, Opt_mode, 0, reinterpret_cast<const void*>(uintptr_t(8))},
    {"mpol", fs_param_is_string, Opt_mpol, 0, nullptr},
    {"nr_blocks", fs_param_is_string, Opt_nr_blocks, 0, nullptr},
    {"nr_inodes", fs_param_is_string, Opt_nr_inodes, 0, nullptr},
    {"size", fs_param_is_string, Opt_size, 0, nullptr},
    {"uid", fs_param_is_u32, Opt_uid, 0, nullptr},
    {"inode32", nullptr, Opt_inode32, 0, nullptr},
    {"inode64", nullptr, Opt_inode64, 0, nullptr},
    {"noswap", nullptr, Opt_noswap, 0, nullptr},
    {nullptr, nullptr, 0, 0, nullptr},
};

// ---- Inode-space and block accounting ------------------------------------------

int shmem_reserve_inode(superblock* sb, unsigned long* inop)
{
    shmem_sb* sbinfo = SHMEM_SB(sb);
    // Ordinary mounts are charged for inode space and take numbers one at a time under stat_lock.
    // The internal mount is not charged at all. A null inop means the caller wants the charge but
    // no number.
    if (!(sb->s_flags & SB_KERNMOUNT)) {
        spin_guard g(&sbinfo->stat_lock);
        if (sbinfo->max_inodes) {
            if (sbinfo->free_ispace < BOGO_INODE_SIZE)
                return -ENOSPC;
            sbinfo->free_ispace -= BOGO_INODE_SIZE;
        }
        if (inop) {
            unsigned long ino = sbinfo->next_ino++;
            // Number 0 is never handed out. next_ino starts at 0 in a zeroed shmem_sb, so the
            // first number given is 1, and the same test skips 0 again should the counter wrap.
            if (unlikely(ino == 0))
                ino = sbinfo->next_ino++;
            *inop = ino;
        }
    } else if (inop) {
        // The internal mount hands out numbers from per-CPU batches.
        unsigned long* next_ino = this_cpu_ptr(sbinfo->ino_batch);
        unsigned long ino = *next_ino;
        // A multiple of the batch size means that the batch is used up or was never filled. With a
        // batch of B, the counter starts at 0, takes the range 0 to B-1 and skips 0; after B-1 it
        // holds B, which triggers the next refill. next_ino must therefore move in whole batches
        // only.
        if (unlikely(ino % SHMEM_INO_BATCH == 0)) {
            spin_guard g(&sbinfo->stat_lock);
            ino = sbinfo->next_ino;
            sbinfo->next_ino += SHMEM_INO_BATCH;
            if (unlikely(ino == 0))
                ino++;
        }
        *inop = ino;
        *next_ino = ino + 1;
    }
    return 0;
}

void shmem_free_inode(superblock* sb, size_t freed_ispace)
{
    shmem_sb* sbinfo = SHMEM_SB(sb);
    // Returns what shmem_reserve_inode took, plus freed_ispace for other space charged to the same
    // pool. Without an inode limit nothing was taken, so free_ispace must stay untouched.
    if (sbinfo->max_inodes) {
        spin_guard g(&sbinfo->stat_lock);
        sbinfo->free_ispace += BOGO_INODE_SIZE + freed_ispace;
    }
}

// Charges pages in two stages, first against the system's memory commitment (VM_NORESERVE inodes
// only), then against the mount's limit. Either refusal gives -ENOSPC and leaves no charge behind;
// the inode's byte count grows only after both succeed.
int shmem_inode_acct_block(inode* ino, long pages)
{
    shmem_inode* info = SHMEM_I(ino);
    shmem_sb* sbinfo = SHMEM_SB(ino->i_sb);
    if (info->flags & VM_NORESERVE) {
        if (__vm_enough_memory(current->mm, pages, cap_vm_enough_memory(current->mm, pages)) != 0)
            return -ENOSPC;
    }
    if (sbinfo->max_blocks) {
        // The comparison and the addition run with interrupts off, so an interrupt on this CPU
        // cannot change used_blocks between them. A request that lands exactly on the limit fits.
        unsigned long flags = local_irq_save();
        bool fits = sbinfo->used_blocks + u64(pages) <= sbinfo->max_blocks;
        if (fits)
            sbinfo->used_blocks += u64(pages);
        local_irq_restore(flags);
        if (!fits) {
            // The memory commitment was charged above, before the mount's limit was known to be
            // exceeded, so it has to be undone here.
            if (info->flags & VM_NORESERVE)
                vm_unacct_memory(pages);
            return -ENOSPC;
        }
    }
    inode_add_bytes(ino, loff_t(pages) * PAGE_SIZE);
    return 0;
}

// Mirror of shmem_inode_acct_block, to be called with pages that were charged there. used_blocks
// is counted only while a limit is set, which is why shmem_reconfigure refuses to add a limit to
// an unlimited mount.
void shmem_inode_unacct_blocks(inode* ino, long pages)
{
    shmem_inode* info = SHMEM_I(ino);
    shmem_sb* sbinfo = SHMEM_SB(ino->i_sb);
    inode_sub_bytes(ino, loff_t(pages) * PAGE_SIZE);
    if (sbinfo->max_blocks) {
        unsigned long flags = local_irq_save();
        sbinfo->used_blocks -= u64(pages);
        local_irq_restore(flags);
    }
    if (info->flags & VM_NORESERVE)
        vm_unacct_memory(pages);
}

unsigned long shmem_swapped_pages(inode* ino)
{
    shmem_inode* info = SHMEM_I(ino);
    spin_guard g(&info->lock);
    return info->swapped;
}

// Applies changes to the inode's counts, then works out how many charged pages are neither in the
// page cache nor in swap, and uncharges them. With alloced 10, swapped 2 and 5 pages in the cache,
// 3 were freed and alloced drops to 7.
void shmem_recalc_inode(inode* ino, long alloced, long swapped)
{
    shmem_inode* info = SHMEM_I(ino);
    long freed;
    {
        spin_guard g(&info->lock);
        info->alloced += alloced;
        info->swapped += swapped;
        freed = long(info->alloced) - long(info->swapped) - long(READ_ONCE(ino->i_mapping->nr_pages));
        // Pages just counted as swapped may still be in nr_pages and would be subtracted twice.
        // With alloced 10, 10 cached pages and swapped going from 0 to 1, the sum is -1; adding
        // the 1 back gives 0, so nothing is uncharged.
        if (swapped > 0)
            freed += swapped;
        // Lowered under the same lock that covered the sum, so that a second caller does not find
        // the same pages freed and uncharge them again.
        if (freed > 0)
            info->alloced -= freed;
    }
    // Runs after the guard's block has ended, so info->lock is not held while the mount's counts
    // and the memory commitment change.
    if (freed > 0)
        shmem_inode_unacct_blocks(ino, freed);
}

// ---- Mount parameters ------------------------------------------------------------

namespace {

// Checks one option and stores it in the context; the super block is not touched until
// shmem_fill_super or shmem_reconfigure. The seen bits separate an option given as 0, which means
// no limit, from one that was not given.
int shmem_parse_one(fs_context* fc, fs_parameter* param)
{
    auto* ctx = static_cast<shmem_mount_opts*>(fc->fs_private);
    fs_parse_result result;
    int opt = fs_parse(fc, shmem_fs_parameters, param, &result);
    if (opt < 0)
        return opt;

    switch (opt) {
    case Opt_size: {
        char* rest;
        unsigned long long size = memparse(param->string, &rest);
        // With size=50% and 262144 RAM pages, 50 × 4096 × 262144 / 100 is 536870912 bytes, or
        // 131072 pages. The division comes last so that small percentages keep their precision.
        // Text after the percent sign still fails the test below.
        if (*rest == '%') {
            // size × 4096 × RAM pages / 100, refusing a product past 64 bits.
            unsigned long long bytes;
            if (__builtin_mul_overflow(size, static_cast<unsigned long long>(PAGE_SIZE), &bytes) ||
                __builtin_mul_overflow(bytes, static_cast<unsigned long long>(totalram_pages()), &bytes))
                goto bad_value;
            size = bytes / 100;
            rest++;
        }
        if (*rest)
            goto bad_value;
        // Rounds up, so 4097 bytes become 2 pages. The remainder is added as 0 or 1 because adding
        // PAGE_SIZE - 1 to size first could overflow.
        unsigned long long pages = size / PAGE_SIZE + (size % PAGE_SIZE != 0);
        // The limit is kept in an unsigned long: a larger count would wrap.
        if (pages > 0xffffffffull)
            goto bad_value;
        ctx->blocks = pages;
        ctx->seen |= SHMEM_SEEN_BLOCKS;
        break;
    }
    case Opt_nr_blocks: {
        char* rest;
        ctx->blocks = memparse(param->string, &rest);
        if (*rest || ctx->blocks > 2147483647ull)
            goto bad_value;
        ctx->seen |= SHMEM_SEEN_BLOCKS;
        break;
    }
    case Opt_nr_inodes: {
        char* rest;
        ctx->inodes = memparse(param->string, &rest);
        if (*rest || ctx->inodes > SHMEM_MAX_INODES)
            goto bad_value;
        ctx->seen |= SHMEM_SEEN_INODES;
        break;
    }
    case Opt_mode: ctx->mode = umode_t(result.uint_32 & 07777); break;
    case Opt_uid: {
        // The id is read in the caller's user namespace but must also have a mapping in the
        // namespace that owns the mount, or the file system would belong to an id that cannot be
        // expressed there. The gid case follows the same rule.
        kuid_t kuid = make_kuid(current_user_ns(), result.uint_32);
        if (!uid_valid(kuid) || from_kuid(fc->user_ns, kuid) == u32(-1))
            goto bad_value;
        ctx->uid = kuid;
        break;
    }
    case Opt_gid: {
        kgid_t kgid = make_kgid(current_user_ns(), result.uint_32);
        if (!gid_valid(kgid) || from_kgid(fc->user_ns, kgid) == u32(-1))
            goto bad_value;
        ctx->gid = kgid;
        break;
    }
    case Opt_huge:
        ctx->huge = int(result.uint_32);
        if (ctx->huge != SHMEM_HUGE_NEVER)
            goto unsupported_parameter;
        ctx->seen |= SHMEM_SEEN_HUGE;
        break;
    case Opt_mpol: goto unsupported_parameter;
    case Opt_inode32:
        ctx->full_inums = false;
        ctx->seen |= SHMEM_SEEN_INUMS;
        break;
    case Opt_inode64: return invalfc(fc, "Cannot use inode64 with <64bit inums in kernel\n");
    case Opt_noswap:
        // Pages of a noswap mount cannot be moved out of RAM under memory pressure, so the option
        // needs both the initial user namespace and CAP_SYS_ADMIN.
        if (fc->user_ns != &init_user_ns || !capable(CAP_SYS_ADMIN))
            return invalfc(fc, "Turning off swap in unprivileged tmpfs mounts unsupported");
        ctx->noswap = true;
        break;
    }
    return 0;

unsupported_parameter:
    return invalfc(fc, "Unsupported parameter '%s'", param->key);
bad_value:
    return invalfc(fc, "Bad value for '%s'", param->key);
}

// Cuts the option string in place and passes each piece to vfs_parse_fs_string; the first error
// ends the parsing, and null data counts as no options. In "size=1M,mpol=bind:0,2,mode=700" the
// comma before the 2 is kept, so the pieces are "size=1M", "mpol=bind:0,2" and "mode=700".
int shmem_parse_options(fs_context* fc, void* data)
{
    char* options = static_cast<char*>(data);
    while (options != nullptr) {
        char* this_char = options;
        // A comma followed by a digit belongs to a list value.
        for (;;) {
            options = strchr(options, ',');
            if (options == nullptr)
                break;
            options++;
            if (!isdigit(static_cast<unsigned char>(*options))) {
                options[-1] = '\0';
                break;
            }
        }
        // Empty pieces, as from a doubled or trailing comma, are skipped. A word without '=' is
        // passed on with a null value, whereas "size=" gives an empty string.
        if (*this_char) {
            char* value = strchr(this_char, '=');
            size_t len = 0;
            if (value) {
                *value++ = '\0';
                len = strlen(value);
            }
            int err = vfs_parse_fs_string(fc, this_char, value, len);
            if (err < 0)
                return err;
        }
    }
    return 0;
}

// Makes all its checks before the first change, under one hold of stat_lock, so a refused remount
// leaves the instance as it was. Only options that were given take effect.
int shmem_reconfigure(fs_context* fc)
{
    auto* ctx = static_cast<shmem_mount_opts*>(fc->fs_private);
    shmem_sb* sbinfo = SHMEM_SB(fc->root->d_sb);
    const char* err;
    {
        spin_guard g(&sbinfo->stat_lock);
        // Space in use is derived, not stored. With 100 inodes allowed and space for 60 free, 40
        // are in use; a new limit of 50 passes the check and leaves space for 10.
        unsigned long used_isp = sbinfo->max_inodes * BOGO_INODE_SIZE - sbinfo->free_ispace;
        // A limit of 0 skips these checks because it lifts the limit. It cannot be set again
        // later: usage is not counted without a limit, so there would be nothing to compare a new
        // one with.
        if ((ctx->seen & SHMEM_SEEN_BLOCKS) && ctx->blocks) {
            if (!sbinfo->max_blocks) {
                err = "Cannot retroactively limit size";
                goto out;
            }
            if (sbinfo->used_blocks > ctx->blocks) {
                err = "Too small a size for current use";
                goto out;
            }
        }
        if ((ctx->seen & SHMEM_SEEN_INODES) && ctx->inodes) {
            if (!sbinfo->max_inodes) {
                err = "Cannot retroactively limit inodes";
                goto out;
            }
            if (ctx->inodes * BOGO_INODE_SIZE < used_isp) {
                err = "Too few inodes for current use";
                goto out;
            }
        }
        if (ctx->noswap && !sbinfo->noswap) {
            err = "Cannot disable swap on remount";
            goto out;
        }

        if (ctx->seen & SHMEM_SEEN_HUGE)
            sbinfo->huge = u8(ctx->huge);
        if (ctx->seen & SHMEM_SEEN_INUMS)
            sbinfo->full_inums = ctx->full_inums;
        if (ctx->seen & SHMEM_SEEN_BLOCKS)
            sbinfo->max_blocks = static_cast<unsigned long>(ctx->blocks);
        if (ctx->seen & SHMEM_SEEN_INODES) {
            sbinfo->max_inodes = static_cast<unsigned long>(ctx->inodes);
            sbinfo->free_ispace = static_cast<unsigned long>(ctx->inodes * BOGO_INODE_SIZE - used_isp);
        }
        // The policy's ownership moves to the super block; clearing the context's pointer leaves a
        // single holder.
        if (ctx->mpol) {
            sbinfo->mpol = ctx->mpol;
            ctx->mpol = nullptr;
        }
        if (ctx->noswap)
            sbinfo->noswap = true;
        return 0;
    }
// The jump leaves the guard's block and so releases stat_lock before the message is written.
out:
    return invalfc(fc, "%s", err);
}

}  // namespace

// ---- Option line, statfs, teardown -------------------------------------------------

namespace {

// Prints only what differs from the defaults, and the defaults are computed anew from RAM size. An
// unlimited mount therefore shows size=0k and nr_inodes=0, while an explicit size equal to the
// default is left out.
int shmem_show_options(seq_file* seq, dentry* root)
{
    shmem_sb* sbinfo = SHMEM_SB(root->d_sb);
    if (sbinfo->max_blocks != shmem_default_max_blocks())
        // In 64 bits: 2^30 pages or more would wrap a 32-bit count of KiB.
        seq_printf(seq, ",size=%lluk", static_cast<unsigned long long>(sbinfo->max_blocks) << (PAGE_SHIFT - 10));
    if (sbinfo->max_inodes != shmem_default_max_inodes())
        seq_printf(seq, ",nr_inodes=%lu", sbinfo->max_inodes);
    if (sbinfo->mode != 01777)
        seq_printf(seq, ",mode=%03ho", static_cast<unsigned short>(sbinfo->mode));
    if (sbinfo->uid != GLOBAL_ROOT_UID)
        seq_printf(seq, ",uid=%u", from_kuid_munged(&init_user_ns, sbinfo->uid));
    if (sbinfo->gid != GLOBAL_ROOT_GID)
        seq_printf(seq, ",gid=%u", from_kgid_munged(&init_user_ns, sbinfo->gid));
    if (sbinfo->full_inums)
        seq_printf(seq, ",inode%d", 64);
    if (sbinfo->noswap)
        seq_printf(seq, ",noswap");
    return 0;
}

int shmem_statfs(dentry* d, kstatfs* buf)
{
    superblock* sb = d->d_sb;
    shmem_sb* sbinfo = SHMEM_SB(sb);
    buf->f_type = u32(TMPFS_MAGIC);
    buf->f_bsize = s32(PAGE_SIZE);
    buf->f_namelen = 255;
    // Without a limit the matching counts are not written, and buf keeps what the caller put
    // there.
    if (sbinfo->max_blocks) {
        buf->f_blocks = sbinfo->max_blocks;
        buf->f_bavail = buf->f_bfree = sbinfo->max_blocks - sbinfo->used_blocks;
    }
    if (sbinfo->max_inodes) {
        buf->f_files = sbinfo->max_inodes;
        // Rounds down: space left for two and a half inodes is reported as 2.
        buf->f_ffree = sbinfo->free_ispace / BOGO_INODE_SIZE;
    }
    const u8* u = sb->s_uuid;
    // Folds the 16 bytes of the UUID into the 8 of f_fsid: four big-endian words, the first
    // combined with the third and the second with the fourth. The id thus stays the same for the
    // life of the super block.
    u32 w[4];
    for (int i = 0; i < 4; i++)
        w[i] = (u32(u[4 * i]) << 24) | (u32(u[4 * i + 1]) << 16) | (u32(u[4 * i + 2]) << 8) | u32(u[4 * i + 3]);
    buf->f_fsid.val[0] = s32(w[0] ^ w[2]);
    buf->f_fsid.val[1] = s32(w[1] ^ w[3]);
    return 0;
}

// Also the clean-up for failures in shmem_fill_super. ino_batch is null on ordinary mounts, which
// kfree accepts.
void shmem_put_super(superblock* sb)
{
    shmem_sb* sbinfo = SHMEM_SB(sb);
    kfree(sbinfo->ino_batch);
    kfree(sbinfo);
    sb->s_fs_info = nullptr;
}

}  // namespace

// generic_delete_inode drops an inode with its last reference instead of caching it, as there is
// no disk to read it back from.
const superblock_operations shmem_ops = {
    .alloc_inode = shmem_alloc_inode,
    .destroy_inode = shmem_destroy_inode,
    .free_inode = shmem_free_in_core_inode,
    .drop_inode = generic_delete_inode,
    .evict_inode = shmem_evict_inode,
    .put_super = shmem_put_super,
    .statfs = shmem_statfs,
    .show_options = shmem_show_options,
};

// ---- File handles ----------------------------------------------------------------------

namespace {

// A handle is three words: generation, low half and high half of the inode number. Comparing the
// generation keeps an old handle from matching a newer inode that received the same number.
int shmem_match(inode* ino, void* vfh)
{
    const u32* fh = static_cast<const u32*>(vfh);
    u64 inum = (u64(fh[2]) << 32) | fh[1];
    return ino->i_ino == inum && fh[0] == ino->i_generation;
}

int shmem_encode_fh(inode* ino, u32* fh, int* len, inode*)
{
    // Reports the needed length so that the caller can retry with a larger buffer.
    if (*len < 3) {
        *len = 3;
        return FILEID_INVALID;
    }
    if (inode_unhashed(ino)) {
        // Hashed once, under a lock of its own, so that file handles can
        // find the inode again.
        static spinlock_t lock;
        spin_guard g(&lock);
        // Two callers may both have seen the inode unhashed; the second finds it hashed here and
        // must not insert it twice. The key, number plus generation, has to equal the one
        // shmem_fh_to_dentry rebuilds from the handle.
        if (inode_unhashed(ino))
            __insert_inode_hash(ino, ino->i_ino + ino->i_generation);
    }
    fh[0] = ino->i_generation;
    fh[1] = u32(ino->i_ino);
    fh[2] = u32(u64(ino->i_ino) >> 32);
    *len = 3;
    return FILEID_INO32_GEN;
}

dentry* shmem_fh_to_dentry(superblock* sb, fid* fid, int fh_len, int)
{
    if (fh_len < 3)
        return nullptr;
    u32* fh = fid->raw;
    u64 inum = (u64(fh[2]) << 32) | fh[1];
    inode* ino = ilookup5(sb, static_cast<unsigned long>(fh[0] + inum), shmem_match, fh);
    dentry* d = nullptr;
    if (ino) {
        // The search for a usable alias comes first, and any alias is the fallback, for instance
        // one already unhashed. The dentry carries its own reference, so the one ilookup5 took on
        // the inode is dropped. Null means that nothing matched.
        d = d_find_alias(ino);
        if (!d)
            d = d_find_any_alias(ino);
        iput(ino);
    }
    return d;
}

dentry* shmem_get_parent(dentry*) { return ERR_PTR<dentry>(-ESTALE); }

}  // namespace

const export_ops shmem_export_ops = {
    .encode_fh = shmem_encode_fh,
    .fh_to_dentry = shmem_fh_to_dentry,
    .get_parent = shmem_get_parent,
};

// ---- Fill, get_tree, the context ------------------------------------------------------

namespace {

// Turns the parsed options into a live super block. The order matters: limits, number batch and
// operations must be in place before the root inode is created, since that already relies on them.
int shmem_fill_super(superblock* sb, fs_context* fc)
{
    auto* ctx = static_cast<shmem_mount_opts*>(fc->fs_private);
    auto* sbinfo = static_cast<shmem_sb*>(kzalloc(sizeof(shmem_sb), GFP_KERNEL));
    if (!sbinfo)
        return -ENOMEM;
    spin_lock_init(&sbinfo->stat_lock);
    spin_lock_init(&sbinfo->shrinklist_lock);
    INIT_LIST_HEAD(&sbinfo->shrinklist);
    sb->s_fs_info = sbinfo;

    // Defaults are filled in for ordinary mounts only. The internal mount keeps the zeros of its
    // fresh context, so it has no limits, and SB_NOUSER keeps it from being mounted by users.
    if (!(sb->s_flags & SB_KERNMOUNT)) {
        if (!(ctx->seen & SHMEM_SEEN_BLOCKS))
            ctx->blocks = shmem_default_max_blocks();
        if (!(ctx->seen & SHMEM_SEEN_INODES))
            ctx->inodes = shmem_default_max_inodes();
        if (!(ctx->seen & SHMEM_SEEN_INUMS))
            ctx->full_inums = false;
        sbinfo->noswap = ctx->noswap;
    } else {
        sb->s_flags |= SB_NOUSER;
    }
    sb->s_flags |= SB_NOSEC | SB_I_VERSION;
    sb->s_export_op = &shmem_export_ops;

    sbinfo->max_blocks = static_cast<unsigned long>(ctx->blocks);
    sbinfo->max_inodes = static_cast<unsigned long>(ctx->inodes);
    sbinfo->free_ispace = static_cast<unsigned long>(ctx->inodes * BOGO_INODE_SIZE);
    if (sb->s_flags & SB_KERNMOUNT) {
        // Zeroed on purpose: 0 is a multiple of the batch size, so the first number requested
        // triggers a refill in shmem_reserve_inode.
        sbinfo->ino_batch = static_cast<unsigned long*>(kzalloc(sizeof(unsigned long), GFP_KERNEL));
        if (!sbinfo->ino_batch) {
            shmem_put_super(sb);
            return -ENOMEM;
        }
    }
    sbinfo->uid = ctx->uid;
    sbinfo->gid = ctx->gid;
    sbinfo->full_inums = ctx->full_inums;
    sbinfo->mode = ctx->mode;
    sbinfo->huge = u8(ctx->huge);
    sbinfo->mpol = ctx->mpol;
    ctx->mpol = nullptr;
    sbinfo->used_blocks = 0;

    sb->s_maxbytes = MAX_LFS_FILESIZE;
    sb->s_blocksize = PAGE_SIZE;
    sb->s_blocksize_bits = PAGE_SHIFT;
    sb->s_magic = TMPFS_MAGIC;
    sb->s_op = &shmem_ops;
    sb->s_time_gran = 1;
    sb->s_xattr = shmem_xattr_handlers;
    sb->s_flags |= SB_POSIXACL;
    uuid_t uuid;
    uuid_gen(&uuid);
    memcpy(sb->s_uuid, uuid.b, sizeof(sb->s_uuid));

    inode* root = __shmem_get_inode(&nop_mnt_idmap, sb, nullptr, S_IFDIR | sbinfo->mode, 0, VM_NORESERVE);
    if (IS_ERR(root)) {
        shmem_put_super(sb);
        return int(PTR_ERR(root));
    }
    // Overrides the owner chosen at creation with the one from the uid and gid options.
    root->i_uid = sbinfo->uid;
    root->i_gid = sbinfo->gid;
    sb->s_root = d_make_root(root);
    // d_make_root drops the inode itself when it fails, so only the super block's own data is left
    // to free.
    if (!sb->s_root) {
        shmem_put_super(sb);
        return -ENOMEM;
    }
    return 0;
}

// get_tree_nodev sets up a new super block for each mount, so instances share neither files nor
// limits.
int shmem_get_tree(fs_context* fc) { return get_tree_nodev(fc, shmem_fill_super); }

void shmem_free_fc(fs_context* fc)
{
    auto* ctx = static_cast<shmem_mount_opts*>(fc->fs_private);
    if (ctx)
        kfree(ctx);
}

const fs_context_operations shmem_fs_context_ops = {
    .free = shmem_free_fc,
    .parse_param = shmem_parse_one,
    .parse_monolithic = shmem_parse_options,
    .get_tree = shmem_get_tree,
    .reconfigure = shmem_reconfigure,
};

}  // namespace

// Starts from a zeroed context, in which no option counts as seen. The root directory defaults to
// a world-writable one with the sticky bit, owned by whoever creates the mount.
int shmem_init_fs_context(fs_context* fc)
{
    auto* ctx = static_cast<shmem_mount_opts*>(kzalloc(sizeof(shmem_mount_opts), GFP_KERNEL));
    if (!ctx)
        return -ENOMEM;
    ctx->mode = 01777;
    ctx->uid = current_fsuid();
    ctx->gid = current_fsgid();
    fc->fs_private = ctx;
    fc->ops = &shmem_fs_context_ops;
    return 0;
}

// FS_USERNS_MOUNT lets user namespaces mount the type, which is why noswap has a privilege check
// of its own. kill_litter_super drops the references that keep dentries of a purely in-memory tree
// alive.
fs_type shmem_fs_type = {
    .name = "tmpfs",
    .fs_flags = FS_USERNS_MOUNT | FS_ALLOW_IDMAP,
    .init_fs_context = shmem_init_fs_context,
    .parameters = shmem_fs_parameters,
    .kill_sb = kill_litter_super,
};

vfsmount* shmem_internal_mount() { return shm_mnt; }

// The steps build on each other: the internal mount needs the registered type, and its root inode
// needs the cache. On failure the labels below undo them in reverse, falling through from out1 to
// out2.
void shmem_init()
{
    shmem_inode_cachep =
        kmem_cache_create("shmem_inode_cache", sizeof(shmem_inode), 0, SLAB_PANIC | SLAB_ACCOUNT, shmem_init_inode);
    int error = register_filesystem(&shmem_fs_type);
    if (error) {
        pr_err("Could not register tmpfs\n");
        goto out2;
    }
    shm_mnt = kern_mount(&shmem_fs_type);
    if (IS_ERR(shm_mnt)) {
        error = int(PTR_ERR(shm_mnt));
        pr_err("Could not kern_mount tmpfs\n");
        goto out1;
    }
    return;

out1:
    unregister_filesystem(&shmem_fs_type);
out2:
    kmem_cache_destroy(shmem_inode_cachep);
    shmem_inode_cachep = nullptr;
    // Leaves the error in place of the mount, so later users see why it is absent.
    shm_mnt = ERR_PTR<vfsmount>(error);
}

kmem_cache* shmem_inode_cache() { return shmem_inode_cachep; }

}  // namespace orvek
