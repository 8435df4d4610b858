// The inode cache: allocating and initialising inodes, inode numbers of
// pseudo file systems, references and link counts, ownership of new inodes,
// special files, the two-inode locks, the slab cache and the counters.
#include <orvek/arch/atomic.h>
#include <orvek/bug.h>
#include <orvek/capability.h>
#include <orvek/cred.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/init.h>
#include <orvek/pipe_fs_i.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/sysctl.h>
#include <orvek/user_namespace.h>

#include "internal.h"

namespace orvek {

// An inode is set up in two stages: inode_init_once prepares a slab object's lists and mapping
// when the slab creates it, and inode_init_always fills the per-use fields each time alloc_inode
// hands one out. new_inode_pseudo then clears its state, and new_inode also puts it on the
// superblock's list. i_count counts references in memory and i_nlink the names of the file. The
// link helpers adjust the superblock's s_remove_count whenever i_nlink reaches or leaves 0.
// icache_counters holds the running totals, which are copied into inodes_stat when a sysctl is
// accessed.
constinit inode_counters icache_counters = {};
constinit inodes_stat_t inodes_stat = {};
unsigned int last_ino;

namespace {

kmem_cache* inode_cachep;

// With this table in place, bmap can test for one operation without first testing for a table.
const address_space_operations empty_aops = {};

int no_open(inode*, file*) { return -ENXIO; }

}  // namespace

const inode_operations empty_iops = {};
// The default until a file system sets its own operations: opening fails with -ENXIO.
const file_operations no_open_fops = {.open = no_open};

// ---- One-time and per-use set-up ------------------------------------------------

void address_space_init_once(address_space* mapping)
{
    memset(mapping, 0, sizeof(*mapping));
    xa_init_flags(&mapping->folios, XA_FLAGS_LOCK_IRQ | XA_FLAGS_ACCOUNT);
    init_rwsem(&mapping->i_mmap_rwsem);
    INIT_LIST_HEAD(&mapping->private_list);
    spin_lock_init(&mapping->private_lock);
    mapping->mmap_tree = RB_ROOT_CACHED;
}

// As the slab constructor this runs when an object is created, not at each allocation. An inode
// must therefore be freed with its lists empty again, because the next user gets them as they are.
void inode_init_once(inode* ino)
{
    // The clearing has to come first: an empty list head points to itself, so zeroes alone would
    // not do.
    memset(ino, 0, sizeof(*ino));
    INIT_HLIST_NODE(&ino->i_hash);
    INIT_LIST_HEAD(&ino->i_devices);
    INIT_LIST_HEAD(&ino->i_io_list);
    INIT_LIST_HEAD(&ino->i_wb_list);
    INIT_LIST_HEAD(&ino->i_lru);
    INIT_LIST_HEAD(&ino->i_sb_list);
    address_space_init_once(&ino->i_data);
}

namespace {

void init_once(void* obj) { inode_init_once(static_cast<inode*>(obj)); }

}  // namespace

// Leaves alone what the constructor set up, and i_state as well, which new_inode_pseudo clears.
int inode_init_always(superblock* sb, inode* ino)
{
    address_space* const mapping = &ino->i_data;

    ino->i_sb = sb;
    ino->i_blkbits = sb->s_blocksize_bits;
    ino->i_flags = 0;
    ino->i_sequence = 0;
    atomic_set(&ino->i_count, 1);
    ino->i_op = &empty_iops;
    ino->i_fop = &no_open_fops;
    ino->i_ino = 0;
    ino->i_nlink = 1;
    ino->i_opflags = 0;
    if (sb->s_xattr)
        ino->i_opflags |= IOP_XATTR;
    // Root of the superblock's user namespace, until the file system says
    // otherwise (a superblock made without the allocator has none: root).
    user_namespace* ns = sb->s_user_ns;
    // If the namespace maps its user 0 to 100000, the inode belongs to 100000 outside it.
    ino->i_uid = ns ? make_kuid(ns, 0) : GLOBAL_ROOT_UID;
    ino->i_gid = ns ? make_kgid(ns, 0) : GLOBAL_ROOT_GID;
    atomic_set(&ino->i_writecount, 0);
    ino->i_size = 0;
    ino->i_write_hint = 0;
    ino->i_blocks = 0;
    ino->i_bytes = 0;
    ino->i_generation = 0;
    ino->i_pipe = nullptr;
    ino->i_rdev = 0;
    ino->dirtied_when = 0;
    spin_lock_init(&ino->i_lock);
    init_rwsem(&ino->i_rwsem);
    atomic_set(&ino->i_dio_count, 0);

    mapping->ops = &empty_aops;
    mapping->host = ino;
    mapping->flags = 0;
    if (sb->s_iflags & SB_I_STABLE_WRITES)
        mapping->flags |= 1ul << MAPPING_STABLE_WRITES;
    mapping->wb_err = 0;
    atomic_set(&mapping->writable_mmaps, 0);
    mapping->gfp_mask = GFP_HIGHUSER_MOVABLE;
    mapping->private_data = nullptr;
    mapping->writeback_cursor = 0;
    init_rwsem(&mapping->invalidate_lock);
    ino->i_private = nullptr;
    // Code that goes through i_mapping reaches the inode's own pages until someone points it at
    // another mapping.
    ino->i_mapping = mapping;
    INIT_HLIST_HEAD(&ino->i_dentry);
    // This marker differs from null, which would say that the inode is known to have no ACL.
    ino->i_acl = ino->i_default_acl = ACL_NOT_CACHED();
    ino->i_fsnotify_mask = 0;
    ino->i_flctx = nullptr;
    inode_counter_add(&inode_counters::nr_inodes, 1);
    return 0;
}

inode* alloc_inode(superblock* sb)
{
    const superblock_operations* ops = sb_ops(sb);
    inode* ino;
    // A file system's own allocator usually embeds the inode in a larger object, so such an inode
    // must go back through that file system's operations and not to inode_cachep.
    if (ops->alloc_inode)
        ino = ops->alloc_inode(sb);
    else
        ino = static_cast<inode*>(kmem_cache_alloc_lru(inode_cachep, &sb->s_inode_lru, GFP_KERNEL));
    if (!ino)
        return nullptr;
    if (unlikely(inode_init_always(sb, ino))) {
        // destroy_inode without free_inode has released the object altogether, so it must not be
        // touched afterwards. With both, free_inode still has the memory to free.
        if (ops->destroy_inode) {
            ops->destroy_inode(ino);
            if (!ops->free_inode)
                return nullptr;
        }
        ino->free_inode = ops->free_inode;
        if (ino->free_inode)
            ino->free_inode(ino);
        else
            free_inode_nonrcu(ino);
        return nullptr;
    }
    return ino;
}

void free_inode_nonrcu(inode* ino) { kmem_cache_free(inode_cachep, ino); }

void inode_sb_list_add(inode* ino)
{
    spin_guard g(&ino->i_sb->s_inode_list_lock);
    list_add(&ino->i_sb_list, &ino->i_sb->s_inodes);
}

void inode_sb_list_del(inode* ino)
{
    // An inode from new_inode_pseudo was never listed, so the lock is spared. list_del_init leaves
    // the entry empty, which makes a second call harmless.
    if (!list_empty(&ino->i_sb_list)) {
        spin_guard g(&ino->i_sb->s_inode_list_lock);
        list_del_init(&ino->i_sb_list);
    }
}

inode* new_inode_pseudo(superblock* sb)
{
    inode* ino = alloc_inode(sb);
    if (ino) {
        spin_guard g(&ino->i_lock);
        // A reused object still carries the state of its last user. A leftover I_FREEING would
        // make igrab refuse the new inode.
        ino->i_state = 0;
    }
    return ino;
}

inode* new_inode(superblock* sb)
{
    inode* ino = new_inode_pseudo(sb);
    // Being listed is what lets a walk over the superblock's inodes find this one.
    if (ino)
        inode_sb_list_add(ino);
    return ino;
}

// Numbers of pseudo files come from a plain counter that skips 0 on wrap.
unsigned int get_next_ino()
{
    // With interrupts off, the increment and the test for 0 are one step on this processor. After
    // 4294967295 the first increment gives 0 and the second gives 1, so numbers can repeat after a
    // wrap.
    unsigned long flags = local_irq_save();
    unsigned int res = ++last_ino;
    if (unlikely(!res))
        res = ++last_ino;
    local_irq_restore(flags);
    return res;
}

// The new inode's owner is the caller as seen by the file system through the
// mount's id mapping.
void inode_init_owner(mnt_idmap* idmap, inode* ino, const inode* dir, umode_t mode)
{
    user_namespace* fs_userns = i_user_ns(ino);
    ino->i_uid = from_vfsuid(idmap, fs_userns, vfsuid_t{current_fsuid()});
    // In a set-group-ID directory of group 50, a new file gets group 50 whatever the caller's
    // group is.
    if (dir && (dir->i_mode & S_ISGID)) {
        ino->i_gid = dir->i_gid;
        // A directory passes the bit on to its new subdirectories.
        if (S_ISDIR(mode))
            mode |= S_ISGID;
    } else {
        ino->i_gid = from_vfsgid(idmap, fs_userns, vfsgid_t{current_fsgid()});
    }
    ino->i_mode = mode;
}

bool inode_owner_or_capable(mnt_idmap* idmap, const inode* ino)
{
    vfsuid_t vfsuid = i_uid_into_vfsuid(idmap, ino);
    if (vfsuid_eq_kuid(vfsuid, current_fsuid()))
        return true;
    // Ownership is what is at stake: the group need not mean anything in
    // the namespace whose privilege is used, the owner must.
    user_namespace* ns = current_user_ns();
    return vfsuid_valid(vfsuid) && kuid_has_mapping(ns, vfsuid_into_kuid(vfsuid)) && ns_capable(ns, CAP_FOWNER);
}

void init_special_inode(inode* ino, umode_t mode, dev_t rdev)
{
    ino->i_mode = mode;
    // Only the two device kinds store rdev. For a FIFO or a socket i_rdev keeps the 0 from
    // inode_init_always.
    if (S_ISCHR(mode)) {
        ino->i_fop = &def_chr_fops;
        ino->i_rdev = rdev;
    } else if (S_ISBLK(mode)) {
        ino->i_fop = &def_blk_fops;
        ino->i_rdev = rdev;
    } else if (S_ISFIFO(mode)) {
        ino->i_fop = &pipe_fops;
    } else if (S_ISSOCK(mode)) {
        // Opening a socket inode fails with the default operations.
    } else {
        printk(KERN_DEBUG "init_special_inode: bogus i_mode (%o) for inode %s:%lu\n", unsigned(mode),
               ino->i_sb->s_id, ino->i_ino);
    }
}

// GFP_USER keeps the folios out of high memory, so the kernel can address their contents without
// mapping them first.
void inode_nohighmem(inode* ino) { ino->i_mapping->gfp_mask = GFP_USER; }

void inode_set_flags(inode* ino, unsigned int flags, unsigned int mask)
{
    WARN_ON_ONCE(flags & ~mask);
    unsigned int old = READ_ONCE(ino->i_flags);
    // A failed exchange loads the current value into old, so the next round starts from it and no
    // concurrent change is lost. With old 1011, mask 0011 and flags 0001 in binary, the result is
    // 1001.
    while (!try_cmpxchg(&ino->i_flags, &old, (old & ~mask) | flags)) {
    }
}

int inode_needs_sync(inode* ino)
{
    if ((ino->i_sb->s_flags & SB_SYNCHRONOUS) || (ino->i_flags & S_SYNC))
        return 1;
    if (S_ISDIR(ino->i_mode) && ((ino->i_sb->s_flags & SB_DIRSYNC) || (ino->i_flags & S_DIRSYNC)))
        return 1;
    return 0;
}

// block is input and output: it comes in as a block of the file and goes out as a block of the
// device. Without the operation it stays as it was.
int bmap(inode* ino, u64* block)
{
    if (!ino->i_mapping->ops->bmap)
        return -EINVAL;
    *block = ino->i_mapping->ops->bmap(ino->i_mapping, *block);
    return 0;
}

// As a file system's answer at the last put, 1 means that the inode is to be deleted and not kept
// in the cache.
int generic_delete_inode(inode*) { return 1; }

// ---- References and links -----------------------------------------------------

void __iget(inode* ino) { atomic_inc(&ino->i_count); }

// The caller must already hold a reference. Going from 1 to 2 is quiet, while going from 0 to 1
// warns, since such an inode may be on its way out.
void ihold(inode* ino) { WARN_ON(atomic_inc_return(&ino->i_count) < 2); }

inode* igrab(inode* ino)
{
    spin_guard g(&ino->i_lock);
    // i_lock joins this test to the increment, so that freeing cannot begin between the two.
    if (ino->i_state & (I_FREEING | I_WILL_FREE))
        return nullptr;
    __iget(ino);
    return ino;
}

void clear_nlink(inode* ino)
{
    // Clearing a count that is already 0 must not raise s_remove_count a second time.
    if (ino->i_nlink) {
        ino->i_nlink = 0;
        atomic_inc(&ino->i_sb->s_remove_count);
    }
}

void set_nlink(inode* ino, unsigned int nlink)
{
    if (!nlink) {
        clear_nlink(ino);
        return;
    }
    // Going from 0 to 2 takes the inode out of s_remove_count again. Going from 1 to 2 leaves that
    // count alone.
    if (ino->i_nlink == 0)
        atomic_dec(&ino->i_sb->s_remove_count);
    ino->i_nlink = nlink;
}

void inc_nlink(inode* ino)
{
    if (unlikely(ino->i_nlink == 0)) {
        // I_LINKABLE marks an inode created without a name that may be given one later. Any other
        // inode at 0 is being removed and should not gain a link.
        WARN_ON(!(ino->i_state & I_LINKABLE));
        atomic_dec(&ino->i_sb->s_remove_count);
    }
    ino->i_nlink++;
}

// At 0 the count stays 0: a wrapped count could be written back.
void drop_nlink(inode* ino)
{
    if (WARN_ON(ino->i_nlink == 0))
        return;
    ino->i_nlink--;
    if (!ino->i_nlink)
        atomic_inc(&ino->i_sb->s_remove_count);
}

// ---- Two-inode locks ----------------------------------------------------------

void lock_two_inodes(inode* a, inode* b, unsigned, unsigned)
{
    if (a && b) {
        // Two of a kind in address order; otherwise the directory first, as
        // the other may be its child.
        if (S_ISDIR(a->i_mode) == S_ISDIR(b->i_mode)) {
            // With a at 0x2000 and b at 0x1000 the two are swapped. Without a fixed order, two
            // tasks naming the same pair the other way round could each hold one lock and wait for
            // the other.
            if (a > b) {
                inode* t = a;
                a = b;
                b = t;
            }
        } else if (!S_ISDIR(a->i_mode)) {
            inode* t = a;
            a = b;
            b = t;
        }
    }
    // Either inode may be null. The same inode given twice is locked once, as a second attempt
    // would wait for itself.
    if (a)
        inode_lock(a);
    if (b && b != a)
        inode_lock(b);
}

void lock_two_nondirectories(inode* a, inode* b)
{
    if (a)
        WARN_ON_ONCE(S_ISDIR(a->i_mode));
    if (b)
        WARN_ON_ONCE(S_ISDIR(b->i_mode));
    lock_two_inodes(a, b, 0, 0);
}

void unlock_two_nondirectories(inode* a, inode* b)
{
    if (a) {
        WARN_ON_ONCE(S_ISDIR(a->i_mode));
        inode_unlock(a);
    }
    // The same test as when locking, so an inode given twice is unlocked once.
    if (b && b != a) {
        WARN_ON_ONCE(S_ISDIR(b->i_mode));
        inode_unlock(b);
    }
}

// ---- Counters and boot ----------------------------------------------------------

long get_nr_dirty_inodes()
{
    // An estimate: every inode in use counts as dirty, so 100 inodes with 30 unused give 70. The
    // counters are read without a lock, so negative values are taken as 0.
    long nr = icache_counters.nr_inodes > 0 ? icache_counters.nr_inodes : 0;
    long unused = icache_counters.nr_unused > 0 ? icache_counters.nr_unused : 0;
    long dirty = nr - unused;
    return dirty > 0 ? dirty : 0;
}

int proc_nr_inodes(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    // Refreshed at each access, because the handler below prints from inodes_stat, where the
    // table's data points.
    inodes_stat.nr_inodes = icache_counters.nr_inodes > 0 ? icache_counters.nr_inodes : 0;
    inodes_stat.nr_unused = icache_counters.nr_unused > 0 ? icache_counters.nr_unused : 0;
    return proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
}

namespace {

// Both entries start at the same structure: inode-nr shows its first two longs and inode-state all
// seven. The order of its fields is thus visible to user space.
ctl_table inodes_sysctls[] = {
    {.procname = "inode-nr", .data = &inodes_stat, .maxlen = 2 * sizeof(long), .mode = 0444,
     .proc_handler = proc_nr_inodes},
    {.procname = "inode-state", .data = &inodes_stat, .maxlen = 7 * sizeof(long), .mode = 0444,
     .proc_handler = proc_nr_inodes},
};

int inode_sysctls_initcall()
{
    init_fs_inode_sysctls();
    return 0;
}

}  // namespace

void init_fs_inode_sysctls() { register_sysctl_init("fs", inodes_sysctls, "inodes_sysctls"); }
fs_initcall(inode_sysctls_initcall);

void inode_init()
{
    // SLAB_PANIC stops the boot if the cache cannot be made, so the result needs no test.
    inode_cachep = kmem_cache_create("inode_cache", sizeof(inode), 0,
                                     SLAB_RECLAIM_ACCOUNT | SLAB_PANIC | CACHE_MEM_SPREAD | SLAB_ACCOUNT, init_once);
    inode_hash_init_late();
}

EXPORT_SYMBOL(address_space_init_once);
EXPORT_SYMBOL(bmap);
EXPORT_SYMBOL(clear_nlink);
EXPORT_SYMBOL(drop_nlink);
EXPORT_SYMBOL(free_inode_nonrcu);
EXPORT_SYMBOL(generic_delete_inode);
EXPORT_SYMBOL(get_next_ino);
EXPORT_SYMBOL(igrab);
EXPORT_SYMBOL(ihold);
EXPORT_SYMBOL(inc_nlink);
EXPORT_SYMBOL(init_special_inode);
EXPORT_SYMBOL(inode_init_always);
EXPORT_SYMBOL(inode_init_once);
EXPORT_SYMBOL(inode_init_owner);
EXPORT_SYMBOL(inode_needs_sync);
EXPORT_SYMBOL(inode_nohighmem);
EXPORT_SYMBOL(inode_owner_or_capable);
EXPORT_SYMBOL(inode_sb_list_add);
EXPORT_SYMBOL(inode_set_flags);
EXPORT_SYMBOL(lock_two_nondirectories);
EXPORT_SYMBOL(new_inode);
EXPORT_SYMBOL(set_nlink);
EXPORT_SYMBOL(unlock_two_nondirectories);

}  // namespace orvek
