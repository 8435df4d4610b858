// Mount records: allocation, the mount and mountpoint hashes, reference
// counts with deferred tear-down, write access, and the constructors that
// turn a configured file-system context into a mount.
//
// A mount attached to a namespace (or a long-term internal one) is kept
// alive by its tree, so a put there is one decrement. A detached mount is
// torn down when its count reaches zero: marked doomed under the mount
// hash, its children moved aside, and the rest (dentry, superblock) done
// later, as task work of the dropping task or as delayed work for kernel
// threads, outside every lock the caller may hold.
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/fs.h>
#include <orvek/fs_context.h>
#include <orvek/fs_pin.h>
#include <orvek/idr.h>
#include <orvek/init.h>
#include <orvek/kernfs.h>
#include <orvek/kobject.h>
#include <orvek/kstrtox.h>
#include <orvek/mm.h>
#include <orvek/panic.h>
#include <orvek/printk.h>
#include <orvek/rculist.h>
#include <orvek/sched.h>
#include <orvek/shmem_fs.h>
#include <orvek/slab.h>
#include <orvek/start.h>
#include <orvek/string.h>
#include <orvek/sysfs.h>
#include <orvek/task_work.h>
#include <orvek/user_namespace.h>
#include <orvek/workqueue.h>

#include "internal.h"
#include "mount.h"

namespace orvek {

// Lookups key a mount by its parent and the dentry it covers, and run without blocking: a reader
// samples the sequence of mount_lock, walks a chain under RCU, raises the count and then checks
// that the sequence stood still. Tear-down works with the same lock held, so such a reader notices
// it and tries again. A mount starts with one reference from vfs_create_mount; the last mntput
// leads to cleanup_mnt, and RCU delays the free while readers may still be on the record. mnt_init
// makes the cache and both tables, so it has to run before any mount is made.
DEFINE_SEQLOCK(mount_lock);
DECLARE_RWSEM(namespace_sem);
hlist_head* mount_hashtable;
hlist_head* mountpoint_hashtable;
unsigned m_hash_mask, m_hash_shift, mp_hash_mask, mp_hash_shift;

namespace {


constinit kmem_cache* mnt_cache;
constinit ida mnt_id_ida = {.xa = {.xa_lock = {}, .flags = IDA_INIT_FLAGS}};
// Mounts whose last put came from a kernel thread, or from a task that would take no more task
// work. They stay linked by mnt_llist until delayed_mntput runs.
constinit llist_head delayed_mntput_list = {};

void delayed_mntput(work_struct* work);
constinit delayed_work delayed_mntput_work = {};

}  // namespace

// Both pointers are reduced to cache-line numbers, as their low bits hardly differ between
// objects. The shift then folds high bits into those the mask keeps: with 512 buckets (shift 9,
// mask 511) a sum of 4611 gains 4611 >> 9 = 9 and lands in bucket 4620 & 511 = 12.
hlist_head* m_hash(vfsmount* mnt, dentry* d)
{
    unsigned long tmp = reinterpret_cast<unsigned long>(mnt) / L1_CACHE_BYTES;
    tmp += reinterpret_cast<unsigned long>(d) / L1_CACHE_BYTES;
    tmp = tmp + (tmp >> m_hash_shift);
    return &mount_hashtable[tmp & m_hash_mask];
}

// Keyed by the dentry alone, because one mountpoint record serves a dentry whichever parent mount
// it is reached through.
hlist_head* mp_hash(dentry* d)
{
    unsigned long tmp = reinterpret_cast<unsigned long>(d) / L1_CACHE_BYTES;
    tmp = tmp + (tmp >> mp_hash_shift);
    return &mountpoint_hashtable[tmp & mp_hash_mask];
}

// ---- Records ------------------------------------------------------------------------

mount* alloc_vfsmnt(const char* name)
{
    // Zeroed memory leaves mnt_ns_ null, so the new mount counts as detached until someone
    // attaches it.
    auto* mnt = static_cast<mount*>(kmem_cache_zalloc(mnt_cache, GFP_KERNEL));
    if (!mnt)
        return nullptr;
    int id = ida_alloc(&mnt_id_ida, GFP_KERNEL);
    if (id < 0) {
        kmem_cache_free(mnt_cache, mnt);
        return nullptr;
    }
    mnt->mnt_id = id;
    // A null name is allowed and leaves mnt_devname null. A failed copy gives back the id and the
    // record, so the caller gets a whole mount or nullptr.
    if (name) {
        mnt->mnt_devname = kstrdup_const(name, GFP_KERNEL);
        if (!mnt->mnt_devname) {
            ida_free(&mnt_id_ida, unsigned(id));
            kmem_cache_free(mnt_cache, mnt);
            return nullptr;
        }
    }
    // This one reference belongs to the caller. No lock is needed yet, since nothing else can
    // reach the record.
    mnt->mnt_count = 1;
    mnt->mnt_writers = 0;
    INIT_HLIST_NODE(&mnt->mnt_hash);
    INIT_LIST_HEAD(&mnt->mnt_child);
    INIT_LIST_HEAD(&mnt->mnt_mounts);
    INIT_LIST_HEAD(&mnt->mnt_list);
    INIT_LIST_HEAD(&mnt->mnt_expire);
    INIT_LIST_HEAD(&mnt->mnt_share);
    INIT_LIST_HEAD(&mnt->mnt_slave_list);
    INIT_LIST_HEAD(&mnt->mnt_slave);
    INIT_HLIST_NODE(&mnt->mnt_mp_list);
    INIT_LIST_HEAD(&mnt->mnt_umounting);
    INIT_LIST_HEAD(&mnt->mnt_instance);
    INIT_HLIST_HEAD(&mnt->mnt_stuck_children);
    INIT_HLIST_HEAD(&mnt->mnt_pins);
    // The no-op mapping stands for "not id-mapped", and can_idmap_mount compares against it.
    mnt->mnt.mnt_idmap = &nop_mnt_idmap;
    return mnt;
}

void mnt_free_id(mount* mnt) { ida_free(&mnt_id_ida, unsigned(mnt->mnt_id)); }

// The id is not given back here: cleanup_mnt does that itself before the grace period, and whoever
// drops a mount by another way needs mnt_free_id as well.
void free_vfsmnt(mount* mnt)
{
    mnt_idmap_put(mnt_idmap_of(&mnt->mnt));
    kfree_const(mnt->mnt_devname);
    kmem_cache_free(mnt_cache, mnt);
}

namespace {

void delayed_free_vfsmnt(rcu_head* head) { free_vfsmnt(container_of(head, mount, mnt_rcu)); }

}  // namespace

int mnt_get_count(mount* mnt) { return mnt->mnt_count; }

// For callers that already keep the mount alive by other means; a lookup under RCU has to use
// legitimize_mnt instead.
vfsmount* mntget(vfsmount* mnt)
{
    if (mnt)
        real_mount(mnt)->mnt_count++;
    return mnt;
}

bool __mnt_is_readonly(const vfsmount* mnt) { return (mnt->mnt_flags & MNT_READONLY) || sb_rdonly(mnt->mnt_sb); }

// Sends later puts down the counted path of mntput_no_expire. A put that read the old namespace
// may still be under way, so a grace period must pass before the final put.
void mnt_make_shortterm(vfsmount* mnt)
{
    if (mnt)
        real_mount(mnt)->mnt_ns_ = nullptr;
}

// ---- The mount hash -----------------------------------------------------------------

vfsmount* __lookup_mnt(vfsmount* mnt, dentry* d)
{
    // The result carries no reference. The caller holds the RCU read lock or mount_lock, and must
    // take a count before it lets go.
    hlist_head* head = m_hash(mnt, d);
    mount* p;
    hlist_for_each_entry_rcu(p, head, mnt_hash) {
        // Both halves have to match: the same dentry can be reached through several mounts, each
        // with something else mounted on it.
        if (&p->mnt_parent->mnt == mnt && p->mnt_mountpoint == d)
            return &p->mnt;
    }
    return nullptr;
}

bool mnt_is_sync_umount(vfsmount* mnt) { return mnt->mnt_flags & MNT_SYNC_UMOUNT; }

// Makes a counted reference of a mount found without locks, if the sequence is still seq. Returns
// 0 when the reference is held (or there was no mount), 1 to look again with nothing to drop, and
// -1 to look again after dropping the added count with mntput, outside the RCU section.
int __legitimize_mnt(vfsmount* bastard, unsigned seq)
{
    if (read_seqretry(&mount_lock, seq))
        return 1;
    if (!bastard)
        return 0;
    mount* mnt = real_mount(bastard);
    // The count goes up before the second check. If tear-down comes later it sees the raised
    // count; if it came first it moved the sequence, and the check fails.
    mnt->mnt_count++;
    if (likely(!read_seqretry(&mount_lock, seq)))
        return 0;
    // Unmount or tear-down already has charge of this mount, so the added count is just taken back
    // and no put is started from here.
    if (bastard->mnt_flags & (MNT_SYNC_UMOUNT | MNT_DOOMED)) {
        mnt->mnt_count--;
        return 1;
    }
    return -1;
}

bool legitimize_mnt(vfsmount* bastard, unsigned seq)
{
    int res = __legitimize_mnt(bastard, seq);
    if (likely(!res))
        return true;
    if (unlikely(res < 0)) {
        // The put may turn out to be the last and end in clean-up, so the read section is left for
        // it. Pointers the caller held only under RCU are stale afterwards, which is why the
        // answer is still false.
        rcu_read_unlock();
        mntput(bastard);
        rcu_read_lock();
    }
    return false;
}

// Returns the mount on this path with a reference held, or nullptr. A miss also counts only if the
// sequence stood still, since a change during the walk could hide a mount.
vfsmount* lookup_mnt(const path* p)
{
    rcu_read_lock();
    vfsmount* res;
    for (;;) {
        unsigned seq = read_seqbegin(&mount_lock);
        res = __lookup_mnt(p->mnt, p->dentry);
        int r = __legitimize_mnt(res, seq);
        if (!r)
            break;
        if (r < 0) {
            rcu_read_unlock();
            mntput(res);
            rcu_read_lock();
        }
    }
    rcu_read_unlock();
    return res;
}

bool path_is_mountpoint(const path* p)
{
    // The dentry flag only says that something is mounted here under some parent. When it is clear
    // the answer is no; when set, the hash decides for this parent.
    if (!d_mountpoint(p->dentry))
        return false;
    bool res;
    rcu_read_guard rcu;
    unsigned seq;
    do {
        seq = read_seqbegin(&mount_lock);
        vfsmount* m = __lookup_mnt(p->mnt, p->dentry);
        res = m && !(m->mnt_flags & MNT_SYNC_UMOUNT);
    } while (read_seqretry(&mount_lock, seq));
    return res;
}

// ---- Mountpoints -----------------------------------------------------------------------

mountpoint* lookup_mountpoint(dentry* d)
{
    // Call with mount_lock held, which guards the chain and m_count. A match comes back with its
    // count raised.
    mountpoint* mp;
    hlist_for_each_entry(mp, mp_hash(d), m_hash) {
        if (mp->m_dentry == d) {
            mp->m_count++;
            return mp;
        }
    }
    return nullptr;
}

// Returns the record of d with a reference, making one if needed. When callers race, d_set_mounted
// lets one win; the others get -EBUSY, loop, and find the winner's record.
mountpoint* get_mountpoint(dentry* d)
{
    mountpoint* mp;
    mountpoint* spare = nullptr;
    for (;;) {
        if (d_mountpoint(d)) {
            if (d_unlinked(d)) {
                mp = ERR_PTR<mountpoint>(-ENOENT);
                break;
            }
            read_seqlock_excl(&mount_lock);
            mp = lookup_mountpoint(d);
            read_sequnlock_excl(&mount_lock);
            if (mp)
                break;
        }
        // Allocated before mount_lock is taken, because GFP_KERNEL may sleep, and kept across
        // retries. If another caller's record is used in the end, the kfree below disposes of it.
        if (!spare)
            spare = static_cast<mountpoint*>(kmalloc(sizeof(mountpoint), GFP_KERNEL));
        if (!spare)
            return ERR_PTR<mountpoint>(-ENOMEM);
        int ret = d_set_mounted(d);
        if (ret == -EBUSY)
            continue;
        mp = ERR_PTR<mountpoint>(ret);
        if (ret)
            break;
        read_seqlock_excl(&mount_lock);
        // The record pins its dentry until __put_mountpoint hands that reference to dput_to_list.
        spare->m_dentry = dget(d);
        spare->m_count = 1;
        hlist_add_head(&spare->m_hash, mp_hash(d));
        INIT_HLIST_HEAD(&spare->m_list);
        read_sequnlock_excl(&mount_lock);
        mp = spare;
        spare = nullptr;
        break;
    }
    kfree(spare);
    return mp;
}

// Call with mount_lock held. The last put queues the dentry on list, since dropping it may sleep;
// the caller passes the list to shrink_dentry_list after unlocking.
void __put_mountpoint(mountpoint* mp, list_head* list)
{
    if (--mp->m_count)
        return;
    dentry* d = mp->m_dentry;
    BUG_ON(!hlist_empty(&mp->m_list));
    {
        spin_guard guard(&d->d_lockref.lock);
        d->d_flags &= ~DCACHE_MOUNTED;
    }
    dput_to_list(d, list);
    hlist_del(&mp->m_hash);
    kfree(mp);
}

// Takes a mount off its parent by making it its own parent, the form of a mount attached nowhere.
// The mountpoint reference it held passes to the caller, who must put it.
mountpoint* unhash_mnt(mount* mnt)
{
    mountpoint* mp;
    mnt->mnt_parent = mnt;
    mnt->mnt_mountpoint = mnt->mnt.mnt_root;
    list_del_init(&mnt->mnt_child);
    // The RCU form keeps the forward link, so a reader standing on this mount in __lookup_mnt can
    // still finish the chain.
    hlist_del_init_rcu(&mnt->mnt_hash);
    hlist_del_init(&mnt->mnt_mp_list);
    mp = mnt->mnt_mp;
    mnt->mnt_mp = nullptr;
    return mp;
}

// ---- Puts and clean-up -----------------------------------------------------------------

namespace {

// Last step for a mount whose count is zero, run with no lock held because dput and
// deactivate_super may sleep.
void cleanup_mnt(mount* mnt)
{
    WARN_ON(mnt->mnt_writers);
    if (unlikely(mnt->mnt_pins.first))
        mnt_pin_kill(mnt);
    hlist_node* p;
    hlist_node* n;
    // These are the children that mntput_no_expire moved aside. Each loses the reference its place
    // in the tree held, which may start the same tear-down for it.
    hlist_for_each_safe(p, n, &mnt->mnt_stuck_children) {
        mount* m = hlist_entry(p, mount, mnt_umount);
        hlist_del(&m->mnt_umount);
        mntput(&m->mnt);
    }
    if (mnt->mnt_fsnotify_marks)
        fsnotify_vfsmount_delete(&mnt->mnt);
    // The root dentry goes before the superblock it belongs to, as the next call may shut that
    // down.
    dput(mnt->mnt.mnt_root);
    deactivate_super(mnt->mnt.mnt_sb);
    ida_free(&mnt_id_ida, unsigned(mnt->mnt_id));
    call_rcu(&mnt->mnt_rcu, delayed_free_vfsmnt);
}

void __cleanup_mnt(rcu_head* head) { cleanup_mnt(container_of(head, mount, mnt_rcu)); }

void delayed_mntput(work_struct*)
{
    // Takes the whole list at once; a mount added from now on finds it empty and schedules the
    // work again.
    llist_node* node = llist_del_all(&delayed_mntput_list);
    while (node) {
        // The link is read first, since cleanup_mnt gives the record up to be freed.
        llist_node* next = llist_next(node);
        cleanup_mnt(container_of(node, mount, mnt_llist));
        node = next;
    }
}

}  // namespace

void mntput_no_expire(mount* mnt)
{
    // The read section covers both the namespace test and the short decrement. The synchronize_rcu
    // in kern_unmount waits for it, so such a put is finished before the final one counts.
    rcu_read_lock();
    if (likely(READ_ONCE(mnt->mnt_ns_))) {
        // Its tree holds a reference, so this was not the last.
        mnt->mnt_count--;
        rcu_read_unlock();
        return;
    }
    lock_mount_hash();
    mnt->mnt_count--;
    int count = mnt_get_count(mnt);
    if (count != 0) {
        WARN_ON(count < 0);
        rcu_read_unlock();
        unlock_mount_hash();
        return;
    }
    // A failed lookup can raise the count for a moment and bring it back to zero. Whoever set the
    // flag first owns the tear-down.
    if (unlikely(mnt->mnt.mnt_flags & MNT_DOOMED)) {
        rcu_read_unlock();
        unlock_mount_hash();
        return;
    }
    mnt->mnt.mnt_flags |= MNT_DOOMED;
    rcu_read_unlock();
    list_del(&mnt->mnt_instance);

    LIST_HEAD(list);
    if (unlikely(!list_empty(&mnt->mnt_mounts))) {
        mount *p, *tmp;
        // Children cannot be put under the mount hash lock, so they are unhooked and parked for
        // cleanup_mnt, while the dentries of their mountpoints gather in list.
        list_for_each_entry_safe(p, tmp, &mnt->mnt_mounts, mnt_child) {
            mountpoint* mp = unhash_mnt(p);
            __put_mountpoint(mp, &list);
            hlist_add_head(&p->mnt_umount, &mnt->mnt_stuck_children);
        }
    }
    unlock_mount_hash();
    shrink_dentry_list(&list);

    if (likely(!(mnt->mnt.mnt_flags & MNT_INTERNAL))) {
        task_struct* task = current;
        if (likely(!(task->flags & PF_KTHREAD))) {
            mnt->mnt_rcu.func = __cleanup_mnt;
            // A nonzero result means the task is too far into its exit to run more work, and the
            // mount goes to the delayed list.
            if (!task_work_add(task, &mnt->mnt_rcu, TWA_RESUME))
                return;
        }
        // llist_add tells whether the list was empty. Only that first entry schedules the work,
        // because one run takes them all.
        if (llist_add(&mnt->mnt_llist, &delayed_mntput_list))
            schedule_delayed_work(&delayed_mntput_work, 1);
        return;
    }
    cleanup_mnt(mnt);
}

void mntput(vfsmount* mnt)
{
    if (mnt) {
        mount* m = real_mount(mnt);
        // A put through here counts as use and clears the expiry mark; mntput_no_expire leaves it
        // alone.
        if (unlikely(m->mnt_expiry_mark))
            WRITE_ONCE(m->mnt_expiry_mark, 0);
        mntput_no_expire(m);
    }
}

void path_get(const path* p)
{
    mntget(p->mnt);
    dget(p->dentry);
}

void path_put(const path* p)
{
    // The dentry goes first, while the mount still keeps its superblock active.
    dput(p->dentry);
    mntput(p->mnt);
}

// ---- Write access --------------------------------------------------------------------

int __mnt_want_write(vfsmount* m)
{
    mount* mnt = real_mount(m);
    // The writer is counted before the flags are tested, so either mnt_hold_writers sees the count
    // or this code sees the hold. Testing first would leave a gap between the two.
    mnt->mnt_writers++;
    // A read-only switch in progress holds the writers; on one processor it
    // sets and clears the hold without yielding, so this never spins.
    while (READ_ONCE(mnt->mnt.mnt_flags) & MNT_WRITE_HOLD)
        barrier();
    // Tested after the hold has ended, because the switch to read-only may have succeeded
    // meanwhile.
    if (READ_ONCE(m->mnt_sb->s_readonly_remount) || __mnt_is_readonly(m)) {
        mnt->mnt_writers--;
        return -EROFS;
    }
    return 0;
}

void __mnt_drop_write(vfsmount* mnt) { real_mount(mnt)->mnt_writers--; }

int mnt_want_write(vfsmount* m)
{
    // Freeze protection comes first because it can wait for a thaw. Waiting with the writer
    // already counted would make read-only switches fail with -EBUSY all that time.
    sb_start_write(m->mnt_sb);
    int ret = __mnt_want_write(m);
    if (ret)
        sb_end_write(m->mnt_sb);
    return ret;
}

void mnt_drop_write(vfsmount* mnt)
{
    __mnt_drop_write(mnt);
    sb_end_write(mnt->mnt_sb);
}

int __mnt_want_write_file(file* f)
{
    // A file open for writing has its mount's writer count already, so only the read-only state is
    // tested. __mnt_drop_write_file makes the same distinction, which keeps the counts paired.
    if (f->f_mode & FMODE_WRITER)
        return __mnt_is_readonly(f->f_path.mnt) ? -EROFS : 0;
    return __mnt_want_write(f->f_path.mnt);
}

void __mnt_drop_write_file(file* f)
{
    if (!(f->f_mode & FMODE_WRITER))
        __mnt_drop_write(f->f_path.mnt);
}

// The freeze protection is that of the file system holding the file's data
// (for a backing file, not the one of the path it shows).
int mnt_want_write_file(file* f)
{
    superblock* sb = file_inode(f)->i_sb;
    sb_start_write(sb);
    int ret = __mnt_want_write_file(f);
    if (ret)
        sb_end_write(sb);
    return ret;
}

void mnt_drop_write_file(file* f)
{
    __mnt_drop_write_file(f);
    sb_end_write(file_inode(f)->i_sb);
}

int mnt_hold_writers(mount* mnt)
{
    // The hold is set before the count is read and stays set on -EBUSY too, so the caller must
    // clear it in either case.
    mnt->mnt.mnt_flags |= MNT_WRITE_HOLD;
    if (mnt->mnt_writers > 0)
        return -EBUSY;
    return 0;
}

// Any new read-only state must be in place before this, or a writer waiting on the hold would get
// through.
void mnt_unhold_writers(mount* mnt) { mnt->mnt.mnt_flags &= ~MNT_WRITE_HOLD; }

int sb_prepare_remount_readonly(superblock* sb)
{
    if (atomic_read(&sb->s_remove_count))
        return -EBUSY;
    int err = 0;
    lock_mount_hash();
    mount* mnt;
    list_for_each_entry(mnt, &sb->s_mounts, mnt_instance) {
        if (!(mnt->mnt.mnt_flags & MNT_READONLY)) {
            err = mnt_hold_writers(mnt);
            if (err)
                break;
        }
    }
    // Read again now that the writers are held, as a removal may have begun since the first test.
    if (!err && atomic_read(&sb->s_remove_count))
        err = -EBUSY;
    if (!err)
        sb->s_readonly_remount = 1;
    // Clears the holds of a failed pass as well. On success s_readonly_remount is set by now, so a
    // writer let go here gets -EROFS.
    list_for_each_entry(mnt, &sb->s_mounts, mnt_instance) {
        if (mnt->mnt.mnt_flags & MNT_WRITE_HOLD)
            mnt->mnt.mnt_flags &= ~MNT_WRITE_HOLD;
    }
    unlock_mount_hash();
    return err;
}

// ---- Creating mounts -------------------------------------------------------------------

vfsmount* vfs_create_mount(fs_context* fc)
{
    if (!fc->root)
        return ERR_PTR<vfsmount>(-EINVAL);
    mount* mnt = alloc_vfsmnt(fc->source ? fc->source : "none");
    if (!mnt)
        return ERR_PTR<vfsmount>(-ENOMEM);
    if (fc->sb_flags & SB_KERNMOUNT)
        mnt->mnt.mnt_flags = MNT_INTERNAL;
    // The mount takes its own references on the superblock and root, which cleanup_mnt returns, so
    // the context can go before the mount does.
    atomic_inc(&fc->root->d_sb->s_active);
    mnt->mnt.mnt_sb = fc->root->d_sb;
    mnt->mnt.mnt_root = dget(fc->root);
    mnt->mnt_mountpoint = mnt->mnt.mnt_root;
    mnt->mnt_parent = mnt;
    lock_mount_hash();
    list_add_tail(&mnt->mnt_instance, &mnt->mnt.mnt_sb->s_mounts);
    unlock_mount_hash();
    return &mnt->mnt;
}

vfsmount* fc_mount(fs_context* fc)
{
    int err = vfs_get_tree(fc);
    if (!err) {
        // vfs_get_tree succeeds with s_umount held for writing.
        up_write(&fc->root->d_sb->s_umount);
        return vfs_create_mount(fc);
    }
    return ERR_PTR<vfsmount>(err);
}

vfsmount* vfs_kern_mount(fs_type* type, int flags, const char* name, void* data)
{
    if (!type)
        return ERR_PTR<vfsmount>(-EINVAL);
    fs_context* fc = fs_context_for_mount(type, unsigned(flags));
    if (IS_ERR(fc))
        return ERR_CAST<vfsmount>(fc);
    int ret = 0;
    if (name)
        ret = vfs_parse_fs_string(fc, "source", name, strlen(name));
    if (!ret)
        ret = parse_monolithic_mount_data(fc, data);
    vfsmount* mnt = ret ? ERR_PTR<vfsmount>(ret) : fc_mount(fc);
    // Dropped on success and failure alike; a finished mount does not depend on the context.
    put_fs_context(fc);
    return mnt;
}

vfsmount* vfs_submount(const dentry* mountpoint, fs_type* type, const char* name, void* data)
{
    // Only superblocks of the initial namespace may grow submounts.
    if (mountpoint->d_sb->s_user_ns != &init_user_ns)
        return ERR_PTR<vfsmount>(-EPERM);
    return vfs_kern_mount(type, int(SB_SUBMOUNT), name, data);
}

vfsmount* kern_mount(fs_type* type)
{
    // SB_KERNMOUNT makes the mount MNT_INTERNAL, so its last put cleans up at once instead of
    // deferring.
    vfsmount* mnt = vfs_kern_mount(type, int(SB_KERNMOUNT), type->name, nullptr);
    if (!IS_ERR(mnt))
        real_mount(mnt)->mnt_ns_ = MNT_NS_INTERNAL;
    return mnt;
}

void kern_unmount(vfsmount* mnt)
{
    if (!IS_ERR_OR_NULL(mnt)) {
        mnt_make_shortterm(mnt);
        synchronize_rcu();
        mntput(mnt);
    }
}

void kern_unmount_array(vfsmount* mnt[], unsigned int num)
{
    // All mounts are switched first, so one grace period serves the whole array.
    for (unsigned i = 0; i < num; i++)
        mnt_make_shortterm(mnt[i]);
    synchronize_rcu();
    for (unsigned i = 0; i < num; i++)
        mntput(mnt[i]);
}

// ---- Start-up ----------------------------------------------------------------------------

namespace {

// Requested bucket counts of the two hashes; 0 sizes them from memory.
constinit unsigned long mhash_entries;
constinit unsigned long mphash_entries;

int set_mhash_entries(char* str)
{
    if (!str)
        return 0;
    // Base 0 takes the radix from the prefix: mhash_entries=0x200 asks for 512 buckets.
    mhash_entries = simple_strtoul(str, &str, 0);
    return 1;
}
__setup("mhash_entries=", set_mhash_entries);

int set_mphash_entries(char* str)
{
    if (!str)
        return 0;
    mphash_entries = simple_strtoul(str, &str, 0);
    return 1;
}
__setup("mphash_entries=", set_mphash_entries);

}  // namespace

kobject* fs_kobj;

void mnt_init()
{
    mnt_cache = kmem_cache_create("mnt_cache", sizeof(mount), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
    mount_hashtable = static_cast<hlist_head*>(alloc_large_system_hash(
        "Mount-cache", sizeof(hlist_head), mhash_entries, 19, HASH_ZERO, &m_hash_shift, &m_hash_mask, 0, 0));
    mountpoint_hashtable = static_cast<hlist_head*>(alloc_large_system_hash(
        "Mountpoint-cache", sizeof(hlist_head), mphash_entries, 19, HASH_ZERO, &mp_hash_shift, &mp_hash_mask, 0, 0));
    if (!mount_hashtable || !mountpoint_hashtable)
        panic("Failed to allocate mount hash table\n");
    // Needed before the first put that may be deferred to the work item.
    INIT_DELAYED_WORK(&delayed_mntput_work, delayed_mntput);
    kernfs_init();
    // Failures of sysfs and of the "fs" object only cost a warning, whereas missing hash tables
    // stop the start. The root mount comes last, as it needs the cache and the tables.
    if (int err = sysfs_init())
        pr_warn("%s: sysfs_init error: %d\n", "mnt_init", err);
    fs_kobj = kobject_create_and_add("fs", nullptr);
    if (!fs_kobj)
        pr_warn("%s: kobj create error\n", "mnt_init");
    shmem_init();
    init_rootfs();
    init_mount_tree();
}

EXPORT_SYMBOL(fc_mount);
EXPORT_SYMBOL(kern_mount);
EXPORT_SYMBOL(kern_unmount);
EXPORT_SYMBOL(kern_unmount_array);
EXPORT_SYMBOL(mnt_drop_write);
EXPORT_SYMBOL(mnt_drop_write_file);
EXPORT_SYMBOL(__mnt_is_readonly);
EXPORT_SYMBOL(mnt_want_write);
EXPORT_SYMBOL(mnt_want_write_file);
EXPORT_SYMBOL(mntget);
EXPORT_SYMBOL(mntput);
EXPORT_SYMBOL(path_get);
EXPORT_SYMBOL(path_is_mountpoint);
EXPORT_SYMBOL(path_put);
EXPORT_SYMBOL(vfs_create_mount);
EXPORT_SYMBOL(vfs_kern_mount);
EXPORT_SYMBOL(vfs_submount);

}  // namespace orvek
