// Changing the state of a live superblock: freezing it level by level so
// that nothing modifies it, thawing it, applying a reconfiguration (with the
// switches between read-only and read-write), retiring a block-device
// superblock, and the two emergency actions of the system-request key.
//
// A freeze moves s_writers.frozen from 0 through the write, page-fault and
// internal levels to complete, taking the matching writer semaphore for
// writing at each step, so every writer of that level has left and no new
// one enters. While the level is between 1 and 3 a freeze or thaw is in
// progress and every other freezer waits for it to settle. Each holder of a
// complete freeze owns one active reference; the last thaw drops it.
#include <orvek/arch/barrier.h>
#include <orvek/backing-dev.h>
#include <orvek/blkdev.h>
#include <orvek/bug.h>
#include <orvek/dcache.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/fs.h>
#include <orvek/fs_context.h>
#include <orvek/fs_pin.h>
#include <orvek/mount.h>
#include <orvek/percpu-rwsem.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/wait.h>
#include <orvek/workqueue.h>

#include "internal.h"

namespace orvek {

namespace {

unsigned short frozen_level(superblock* sb) { return smp_load_acquire(&sb->s_writers.frozen); }

void set_frozen(superblock* sb, unsigned short level)
{
    smp_store_release(&sb->s_writers.frozen, level);
    wake_up_var(&sb->s_writers.frozen);
}

// Sleeps until the freeze level differs from old; 0, or the error of a
// fatal signal.
long wait_frozen_changes_killable(superblock* sb, unsigned short old)
{
    void* var = &sb->s_writers.frozen;
    waitqueue_head* wq = __var_waitqueue(var);
    bit_wait_entry e;
    init_wait_var_entry(&e, var, 0);
    long ret = 0;
    for (;;) {
        long intr = prepare_to_wait_event(wq, &e.entry, int(TASK_KILLABLE));
        if (frozen_level(sb) != old)
            break;
        if (intr) {
            ret = intr;
            break;
        }
        schedule();
    }
    finish_wait(wq, &e.entry);
    return ret;
}

// Called with s_umount held for writing, which it drops while it sleeps:
// waits until no freeze or thaw is half done. 0, or a fatal signal's error
// with s_umount held again.
long wait_for_partially_frozen(superblock* sb)
{
    long ret = 0;
    do {
        unsigned short old = frozen_level(sb);
        up_write(&sb->s_umount);
        ret = wait_frozen_changes_killable(sb, old);
        down_write(&sb->s_umount);
    } while (!ret && sb->s_writers.frozen != SB_UNFROZEN && sb->s_writers.frozen != SB_FREEZE_COMPLETE);
    return ret;
}

percpu_rwsem* level_sem(superblock* sb, int level) { return &sb->s_writers.rw_sem[level - 1]; }

// Releases the writer semaphores from level down to 1.
void release_levels(superblock* sb, int level)
{
    for (int l = level; l >= SB_FREEZE_WRITE; --l)
        percpu_up_write(level_sem(sb, l));
}

}  // namespace

int freeze_super(superblock* sb, int who)
{
    atomic_inc(&sb->s_active);
    if (!super_lock(sb, true))
        WARN(1, "Dying superblock while freezing!");

    for (;;) {
        if (sb->s_writers.frozen == SB_FREEZE_COMPLETE) {
            if (sb->s_writers.freeze_holders & who) {
                deactivate_locked_super(sb);
                return -EBUSY;
            }
            WARN_ON(!sb->s_writers.freeze_holders);
            // The reference taken above now belongs to this holder.
            sb->s_writers.freeze_holders |= static_cast<unsigned short>(who);
            super_unlock(sb, true);
            return 0;
        }
        if (sb->s_writers.frozen == SB_UNFROZEN)
            break;
        long err = wait_for_partially_frozen(sb);
        if (err) {
            deactivate_locked_super(sb);
            return int(err);
        }
    }

    if (sb_rdonly(sb)) {
        // Nothing can modify it: frozen at once.
        sb->s_writers.freeze_holders |= static_cast<unsigned short>(who);
        set_frozen(sb, SB_FREEZE_COMPLETE);
        super_unlock(sb, true);
        return 0;
    }

    // Writers take their level before s_umount: wait for them without it.
    set_frozen(sb, SB_FREEZE_WRITE);
    super_unlock(sb, true);
    percpu_down_write(level_sem(sb, SB_FREEZE_WRITE));
    if (!super_lock(sb, true))
        WARN(1, "Dying superblock while freezing!");

    set_frozen(sb, SB_FREEZE_PAGEFAULT);
    percpu_down_write(level_sem(sb, SB_FREEZE_PAGEFAULT));

    int ret = sync_filesystem(sb);
    if (ret) {
        set_frozen(sb, SB_UNFROZEN);
        release_levels(sb, SB_FREEZE_PAGEFAULT);
        deactivate_locked_super(sb);
        return ret;
    }

    set_frozen(sb, SB_FREEZE_FS);
    percpu_down_write(level_sem(sb, SB_FREEZE_FS));

    if (sb->s_op->freeze_fs) {
        ret = sb->s_op->freeze_fs(sb);
        if (ret) {
            pr_err("VFS:Filesystem freeze failed\n");
            set_frozen(sb, SB_UNFROZEN);
            release_levels(sb, SB_FREEZE_FS);
            deactivate_locked_super(sb);
            return ret;
        }
    }

    sb->s_writers.freeze_holders |= static_cast<unsigned short>(who);
    set_frozen(sb, SB_FREEZE_COMPLETE);
    super_unlock(sb, true);
    return 0;
}

int thaw_super_locked(superblock* sb, int who)
{
    if (sb->s_writers.frozen != SB_FREEZE_COMPLETE || !(sb->s_writers.freeze_holders & who)) {
        up_write(&sb->s_umount);
        return -EINVAL;
    }
    if (sb->s_writers.freeze_holders & ~who) {
        // Another holder keeps it frozen; drop this holder's reference.
        sb->s_writers.freeze_holders &= static_cast<unsigned short>(~who);
        deactivate_locked_super(sb);
        return 0;
    }
    if (sb_rdonly(sb)) {
        sb->s_writers.freeze_holders &= static_cast<unsigned short>(~who);
        set_frozen(sb, SB_UNFROZEN);
        deactivate_locked_super(sb);
        return 0;
    }
    if (sb->s_op->unfreeze_fs) {
        int err = sb->s_op->unfreeze_fs(sb);
        if (err) {
            pr_err("VFS:Filesystem thaw failed\n");
            up_write(&sb->s_umount);
            return err;
        }
    }
    sb->s_writers.freeze_holders &= static_cast<unsigned short>(~who);
    set_frozen(sb, SB_UNFROZEN);
    release_levels(sb, SB_FREEZE_FS);
    deactivate_locked_super(sb);
    return 0;
}

int thaw_super(superblock* sb, int who)
{
    if (!super_lock(sb, true))
        WARN(1, "Dying superblock while thawing!");
    return thaw_super_locked(sb, who);
}

// ---- Reconfiguration ---------------------------------------------------------------

int reconfigure_super(fs_context* fc)
{
    superblock* sb = fc->root->d_sb;
    bool force = fc->sb_flags & SB_FORCE;
    bool remount_ro = false, remount_rw = false;

    if (fc->sb_flags_mask & ~MS_RMT_MASK)
        return -EINVAL;
    if (sb->s_writers.frozen != SB_UNFROZEN)
        return -EBUSY;
    if (fc->sb_flags_mask & SB_RDONLY) {
        if (!(fc->sb_flags & SB_RDONLY) && sb->s_bdev && bdev_read_only(sb->s_bdev))
            return -EACCES;
        remount_rw = !(fc->sb_flags & SB_RDONLY) && sb_rdonly(sb);
        remount_ro = (fc->sb_flags & SB_RDONLY) && !sb_rdonly(sb);
    }

    if (remount_ro && !hlist_empty(&sb->s_pins)) {
        // The pins let go of the superblock with s_umount released; then
        // the switch is looked at again.
        up_write(&sb->s_umount);
        group_pin_kill(&sb->s_pins);
        down_write(&sb->s_umount);
        if (!sb->s_root)
            return 0;
        if (sb->s_writers.frozen != SB_UNFROZEN)
            return -EBUSY;
        remount_ro = !sb_rdonly(sb);
    }

    shrink_dcache_sb(sb);

    if (remount_ro) {
        if (force) {
            smp_store_release(&sb->s_readonly_remount, 1);
        } else {
            int ret = sb_prepare_remount_readonly(sb);
            if (ret)
                return ret;
        }
    } else if (remount_rw) {
        // Write-access requests see the switch in progress and keep
        // refusing until the flags below are in place.
        smp_store_release(&sb->s_readonly_remount, 1);
    }

    if (fc->ops && fc->ops->reconfigure) {
        int ret = fc->ops->reconfigure(fc);
        if (ret) {
            if (!force) {
                smp_store_release(&sb->s_readonly_remount, 0);
                return ret;
            }
            WARN(1, "forced remount of a %s fs returned %i\n", sb->s_type->name, ret);
        }
    }

    smp_store_release(&sb->s_flags, (sb->s_flags & ~fc->sb_flags_mask) | (fc->sb_flags & fc->sb_flags_mask));
    smp_store_release(&sb->s_readonly_remount, 0);
    // Nothing writes the device now: what it has cached may go.
    if (remount_ro && sb->s_bdev)
        invalidate_bdev(sb->s_bdev);
    return 0;
}

// ---- Retiring ------------------------------------------------------------------------

void retire_super(superblock* sb)
{
    WARN_ON(!sb->s_bdev);
    rwsem_write_guard guard(&sb->s_umount);
    if (sb->s_iflags & SB_I_PERSB_BDI) {
        bdi_unregister(sb->s_bdi);
        sb->s_iflags &= ~SB_I_PERSB_BDI;
    }
    sb->s_iflags |= SB_I_RETIRED;
}

// ---- Emergency actions ----------------------------------------------------------------

namespace {

bool sb_dying(superblock* sb) { return smp_load_acquire(&sb->s_flags) & SB_DYING; }

// Calls f on every superblock not dying, in creation order, holding a
// passive reference of it; sb_lock is never held across f.
void walk_supers(void (*f)(superblock*))
{
    superblock* prev = nullptr;
    spin_lock(&sb_lock);
    superblock* sb;
    list_for_each_entry(sb, &super_blocks, s_list) {
        if (sb_dying(sb))
            continue;
        sb->s_count++;
        spin_unlock(&sb_lock);
        f(sb);
        // The walk keeps its place by sb; only then may prev go.
        if (prev)
            put_super(prev);
        prev = sb;
        spin_lock(&sb_lock);
    }
    spin_unlock(&sb_lock);
    if (prev)
        put_super(prev);
}

void remount_one_readonly(superblock* sb)
{
    if (super_lock(sb, true) && sb->s_root && sb->s_bdev && !sb_rdonly(sb)) {
        fs_context* fc = fs_context_for_reconfigure(sb->s_root, unsigned(SB_RDONLY | SB_FORCE), unsigned(SB_RDONLY));
        if (!IS_ERR(fc)) {
            if (parse_monolithic_mount_data(fc, nullptr) == 0)
                (void)reconfigure_super(fc);
            put_fs_context(fc);
        }
    }
    super_unlock(sb, true);
}

void do_emergency_remount(work_struct* work)
{
    walk_supers(remount_one_readonly);
    kfree(work);
    printk(KERN_DEFAULT "Emergency Remount complete\n");
}

void thaw_one(superblock* sb)
{
    bool active = false;
    if (super_lock(sb, true))
        active = atomic_inc_not_zero(&sb->s_active);
    super_unlock(sb, true);
    if (!active)
        return;
    // Device-level freezes first, each of which thaws the superblock
    // through the block layer; the active reference keeps it meanwhile.
    while (sb->s_bdev && !thaw_bdev(sb->s_bdev))
        pr_warn("Emergency Thaw on %pg\n", sb->s_bdev);
    if (super_lock(sb, true))
        (void)thaw_super_locked(sb, FREEZE_HOLDER_USERSPACE);
    else
        super_unlock(sb, true);
    deactivate_super(sb);
}

void do_thaw_all(work_struct* work)
{
    walk_supers(thaw_one);
    kfree(work);
    pr_warn("Emergency Thaw complete\n");
}

void queue_emergency(void (*fn)(work_struct*))
{
    auto* work = static_cast<work_struct*>(kmalloc(sizeof(work_struct), GFP_ATOMIC));
    if (!work)
        return;
    INIT_WORK(work, fn);
    schedule_work(work);
}

}  // namespace

void emergency_remount() { queue_emergency(do_emergency_remount); }

void emergency_thaw_all() { queue_emergency(do_thaw_all); }

EXPORT_SYMBOL(freeze_super);
EXPORT_SYMBOL(retire_super);
EXPORT_SYMBOL(thaw_super);

}  // namespace orvek
