// The mount-time build: the block array, the scan, link counts and parent
// pointers from the directory entries found, removal of inodes nothing links
// to, and the space-reservation thresholds.
#include <orvek/errno.h>
#include <orvek/sched.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/vmalloc.h>

#include "nodelist.h"

namespace orvek {

namespace {

// Brings a superblock from bare flash geometry to a mounted state, and takes it down again.
// jffs2_do_mount_fs makes the block array and empty lists, then jffs2_build_filesystem scans the
// flash and walks the inode cache table several times: it counts links, drops inodes without any,
// and turns the count of directories into their parent's number. The field pino_nlink holds first
// the count and then the parent, so the passes can't be reordered. The entries found by the scan
// (scan_dents) are used up on the way, and a failed build frees what is left of them.
template <typename F>
void for_each_inode(jffs2_sb_info* c, F f)
{
    for (int i = 0; i < c->inocache_hashsize; i++) {
        jffs2_inode_cache* ic = c->inocache_list[i];
        while (ic) {
            // Read before the call, so the walk doesn't need ic once f has had it.
            jffs2_inode_cache* next = ic->next;
            f(ic);
            ic = next;
        }
    }
}

// Obsoletes the inode's nodes and takes back the link each of its entries gave in pass 1. A child
// that drops to zero is not removed here but queued on dead_fds for the caller's loop, which keeps
// deep trees from recursing.
void jffs2_build_remove_unlinked_inode(jffs2_sb_info* c, jffs2_inode_cache* ic, jffs2_full_dirent** dead_fds)
{
    node_ref* raw = ic->nodes;
    // The node chain ends in a pointer back to the inode cache itself, not in null.
    while (raw != reinterpret_cast<node_ref*>(ic)) {
        jffs2_mark_node_obsolete(c, raw);
        raw = raw->next_in_ino;
    }
    jffs2_full_dirent* fd = ic->scan_dents;
    ic->scan_dents = nullptr;
    while (fd) {
        jffs2_full_dirent* next = fd->next;
        // Number 0 marks a deletion, or a target pass 1 couldn't find. Neither was counted, so
        // there is no link to take back.
        if (!fd->ino) {
            jffs2_free_full_dirent(fd);
        } else {
            jffs2_inode_cache* child = jffs2_get_ino_cache(c, fd->ino);
            if (!child) {
                jffs2_free_full_dirent(fd);
            } else {
                child->pino_nlink--;
                if (!child->pino_nlink) {
                    // The entry itself serves as the queue element, since its ino names the child
                    // to remove.
                    fd->next = *dead_fds;
                    *dead_fds = fd;
                } else {
                    jffs2_free_full_dirent(fd);
                }
            }
        }
        fd = next;
    }
}

void jffs2_calc_trigger_levels(jffs2_sb_info* c)
{
    c->resv_blocks_deletion = 2;
    // Two percent of the flash plus 100 bytes per block, rounded up to whole blocks. With 16 MiB
    // in 256 blocks of 64 KiB: 335544 + 25600 + 65535 = 426679, which is 6 blocks, so
    // resv_blocks_write is 8 and the collection trigger 9.
    u32 size = c->flash_size / 50 + c->nr_blocks * 100 + c->sector_size - 1;
    c->resv_blocks_write = u8(c->resv_blocks_deletion + size / c->sector_size);
    c->resv_blocks_gctrigger = u8(c->resv_blocks_write + 1);
    c->resv_blocks_gcmerge = 3;
    c->resv_blocks_gcbad = 0;
    c->vdirty_blocks_gctrigger = c->resv_blocks_gctrigger;
    c->nospc_dirty_size = c->sector_size + c->flash_size / 100;
}

void free_scan_dents(jffs2_sb_info* c)
{
    for_each_inode(c, [](jffs2_inode_cache* ic) {
        jffs2_free_full_dirent_list(ic->scan_dents);
        // Cleared so that nobody later follows the freed list.
        ic->scan_dents = nullptr;
    });
}

int jffs2_build_filesystem(jffs2_sb_info* c)
{
    c->flags |= JFFS2_SB_FLAG_SCANNING;
    int ret = jffs2_scan_medium(c);
    // Cleared before the result is looked at, so a failed scan doesn't leave the flag set.
    c->flags &= ~JFFS2_SB_FLAG_SCANNING;
    if (ret)
        goto exit;

    // The unlock covers the whole device and comes before the erase, because locked flash refuses
    // erasing. Its result is ignored.
    if (c->flags & JFFS2_SB_FLAG_END_MARKER) {
        printk("%s(): unlocking the mtd device... ", "jffs2_build_filesystem");
        (void)mtd_unlock(c->mtd, 0, c->mtd->size);
        printk("done.\n");
        printk("%s(): erasing all blocks after the end marker... ", "jffs2_build_filesystem");
        jffs2_erase_pending_blocks(c, -1);
        printk("done.\n");
    }

    c->flags |= JFFS2_SB_FLAG_BUILDING;
    {
        bool dir_hardlinks = false;
        // Pass 1: count the links of every inode.
        for_each_inode(c, [&](jffs2_inode_cache* ic) {
            for (jffs2_full_dirent* fd = ic->scan_dents; fd; fd = fd->next) {
                if (!fd->ino)
                    continue;
                jffs2_inode_cache* child = jffs2_get_ino_cache(c, fd->ino);
                if (!child) {
                    jffs2_mark_node_obsolete(c, fd->raw);
                    // A name whose inode doesn't exist becomes a deletion, which the later passes
                    // skip.
                    fd->ino = 0;
                    continue;
                }
                child->pino_nlink++;
                if (fd->type == JFFS2_DT_DIR) {
                    child->flags |= INO_FLAGS_IS_DIR;
                    if (child->pino_nlink > 1)
                        dir_hardlinks = true;
                }
            }
            cond_resched();
        });

        // Pass 2: remove what nothing links to, then what that leaves unlinked.
        jffs2_full_dirent* dead_fds = nullptr;
        for_each_inode(c, [&](jffs2_inode_cache* ic) {
            // A child emptied by this walk may still lie ahead in the table and be handled here as
            // well as from dead_fds. The second visit finds scan_dents null, so no link is taken
            // back twice.
            if (ic->pino_nlink)
                return;
            jffs2_build_remove_unlinked_inode(c, ic, &dead_fds);
            cond_resched();
        });
        while (dead_fds) {
            jffs2_full_dirent* fd = dead_fds;
            // Popped before the call, which pushes onto the same list. If unlinked directory A
            // holds B and B holds file C, A queues B, and C is queued when B is handled.
            dead_fds = fd->next;
            jffs2_inode_cache* ic = jffs2_get_ino_cache(c, fd->ino);
            if (ic)
                jffs2_build_remove_unlinked_inode(c, ic, &dead_fds);
            jffs2_free_full_dirent(fd);
        }

        // Counts of directories are reset so that nonzero can mean "parent already found" in the
        // final pass. Otherwise a count of 2 would read as parent inode 2.
        if (dir_hardlinks) {
            for_each_inode(c, [](jffs2_inode_cache* ic) {
                if (ic->flags & INO_FLAGS_IS_DIR)
                    ic->pino_nlink = 0;
            });
        }

        // Final pass: a directory's link field names its parent.
        bool bad = false;
        for_each_inode(c, [&](jffs2_inode_cache* ic) {
            while (ic->scan_dents) {
                jffs2_full_dirent* fd = ic->scan_dents;
                ic->scan_dents = fd->next;
                if (fd->type == JFFS2_DT_DIR && fd->ino) {
                    jffs2_inode_cache* child = jffs2_get_ino_cache(c, fd->ino);
                    if (child) {
                        // Pass 1 flagged the target of every directory entry it resolved, so a
                        // missing flag means the tables are inconsistent.
                        if (!(child->flags & INO_FLAGS_IS_DIR)) {
                            bad = true;
                        } else {
                            // An earlier entry already set a parent: that one goes on record as an
                            // alias and this directory becomes the parent. The first error is kept
                            // while the walk goes on, so the entries still get freed.
                            if (dir_hardlinks && child->pino_nlink) {
                                pr_err("jffs2: error: (%d) %s: child dir \"%s\" (ino #%u) of dir ino #%u is also hard "
                                       "linked from dir ino #%u\n",
                                       jffs2_current_pid(), "jffs2_build_filesystem", fd->name, fd->ino, ic->ino,
                                       child->pino_nlink);
                                // The other name is kept, so that removing
                                // either leaves the directory to the other.
                                if (!ret)
                                    ret = jffs2_add_dir_alias(c, child->ino, child->pino_nlink);
                            }
                            child->pino_nlink = ic->ino;
                        }
                    }
                }
                jffs2_free_full_dirent(fd);
            }
            cond_resched();
        });
        BUG_ON(bad);
        if (ret)
            goto exit;
    }

    ret = jffs2_build_xattr_subsystem(c);
    if (ret)
        goto exit;
    c->flags &= ~JFFS2_SB_FLAG_BUILDING;
    jffs2_rotate_lists(c);
    return 0;

// Reached from a failed scan, alias record or attribute build, so the entry lists may be full,
// partly used or empty.
exit:
    free_scan_dents(c);
    jffs2_clear_xattr_subsystem(c);
    return ret;
}

}  // namespace

void jffs2_init_sb_info(jffs2_sb_info* c)
{
    mutex_init(&c->alloc_sem);
    mutex_init(&c->erase_free_sem);
    spin_lock_init(&c->erase_completion_lock);
    spin_lock_init(&c->inocache_lock);
    init_waitqueue_head(&c->erase_wait);
    init_waitqueue_head(&c->inocache_wq);
    jffs2_init_xattr_subsystem(c);
}

// Needs flash_size and a nonzero sector_size. On failure c->blocks is null again, and a build
// error of whatever kind is reported as -EIO.
int jffs2_do_mount_fs(jffs2_sb_info* c)
{
    c->free_size = c->flash_size;
    c->nr_blocks = c->flash_size / c->sector_size;
    size_t size = sizeof(jffs2_eraseblock) * c->nr_blocks;
    // Above 128 KiB the array comes from vzalloc, which needs no physically contiguous run; kvfree
    // takes either kind. Both return zeroed memory, so only nonzero fields and list heads are set
    // below.
    if (size > 128 * 1024)
        c->blocks = static_cast<jffs2_eraseblock*>(vzalloc(size));
    else
        c->blocks = static_cast<jffs2_eraseblock*>(kzalloc(size, GFP_KERNEL));
    if (!c->blocks)
        return -ENOMEM;
    for (u32 i = 0; i < c->nr_blocks; i++) {
        INIT_LIST_HEAD(&c->blocks[i].list);
        c->blocks[i].offset = i * c->sector_size;
        c->blocks[i].free_size = c->sector_size;
    }
    list_head* lists[] = {&c->clean_list,         &c->very_dirty_list,     &c->dirty_list,
                          &c->erasable_list,      &c->erasable_pending_wbuf_list, &c->erasing_list,
                          &c->erase_checking_list, &c->erase_pending_list, &c->erase_complete_list,
                          &c->free_list,          &c->bad_list,            &c->bad_used_list};
    for (list_head* l : lists)
        INIT_LIST_HEAD(l);
    c->highest_ino = 1;
    c->summary = nullptr;

    int ret = jffs2_sum_init(c);
    if (ret)
        goto out_free;

    if (jffs2_build_filesystem(c)) {
        jffs2_free_ino_caches(c);
        jffs2_free_raw_node_refs(c);
        ret = -EIO;
        goto out_sum_exit;
    }
    jffs2_calc_trigger_levels(c);
    return 0;

// The labels undo the steps in reverse; a failed jffs2_sum_init skips its own exit.
out_sum_exit:
    jffs2_sum_exit(c);
out_free:
    kvfree(c->blocks);
    c->blocks = nullptr;
    return ret;
}

void jffs2_release_mount(jffs2_sb_info* c)
{
    // The inodes drop their attribute references first; what is left of
    // the datums and dead references goes after.
    jffs2_free_ino_caches(c);
    jffs2_clear_xattr_subsystem(c);
    jffs2_free_raw_node_refs(c);
    jffs2_sum_exit(c);
    kvfree(c->blocks);
    c->blocks = nullptr;
}

}  // namespace orvek
