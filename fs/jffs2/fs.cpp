// JFFS2 inodes in the VFS: the records that embed VFS inodes, reading an
// inode from its nodes, creating one, writing attribute changes as metadata
// nodes (hole nodes when a file grows, a deletion-class node when it is cut to
// nothing), eviction, and the collector's way to the inode owning a node.
#include <orvek/cred.h>
#include <orvek/errno.h>
#include <orvek/err.h>
#include <orvek/fs_struct.h>
#include <orvek/kdev_t.h>
#include <orvek/pagemap.h>
#include <orvek/posix_acl.h>
#include <orvek/sched.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/timekeeping.h>
#include <orvek/user_namespace.h>

#include "jffs2_vfs.h"

namespace orvek {

// Ties each in-memory VFS inode to a jffs2_inode_info that embeds it, and keeps the two in step
// with the nodes on flash. jffs2_iget builds an inode from its latest node, while jffs2_new_inode
// prepares a fresh one together with the raw inode its caller goes on to use. Attribute changes
// pass through jffs2_do_setattr, which writes a node first and updates memory only once that has
// succeeded. f->sem guards the JFFS2 side of an inode, and flash space is reserved before it is
// taken.
kmem_cache* jffs2_inode_cachep;

// Node times are unsigned 32-bit seconds, so values outside that range stick to the nearest end:
// -5 becomes 0 and 4294967296 becomes 4294967295.
u32 jffs2_clamp_time(time64_t t)
{
    if (t < 0)
        return 0;
    if (t > time64_t(0xffffffffu))
        return 0xffffffffu;
    return u32(t);
}

u32 jffs2_now() { return jffs2_clamp_time(ktime_get_real_seconds()); }

// Returns the number of bytes used, which becomes the node's data length and later tells
// decode_dev which form to read. Major 8, minor 1 fits the short form as 0x0801 in two bytes.
int jffs2_encode_dev(jffs2_device_node* jdev, dev_t rdev)
{
    unsigned major = MAJOR(rdev), minor = MINOR(rdev);
    if (major < 256 && minor < 256) {
        jdev->old_id = cpu_to_je16(u16((major << 8) | minor));
        return sizeof(jdev->old_id);
    }
    // The low eight bits of the minor stay at the bottom, the major follows from bit 8, and the
    // rest of the minor goes above bit 20. Major 8, minor 300 (0x12c) gives 0x10082c.
    jdev->new_id = cpu_to_je32((minor & 0xff) | (major << 8) | ((minor & 0xfff00) << 12));
    return sizeof(jdev->new_id);
}

namespace {

dev_t decode_dev(const jffs2_device_node& jdev, u32 size)
{
    if (size == sizeof(jdev.old_id)) {
        u16 v = je16_to_cpu(jdev.old_id);
        return MKDEV(v >> 8, v & 0xff);
    }
    // Undoes the long form: 0x10082c yields major 8 from the middle bits, and minor 0x2c plus
    // 0x100, which is 300.
    u32 v = je32_to_cpu(jdev.new_id);
    return MKDEV((v & 0xfff00) >> 8, (v & 0xff) | ((v >> 12) & 0xfff00));
}

// The owner IDs of a node as the VFS keeps them, and back.
u16 uid_of(kuid_t uid) { return u16(from_kuid(&init_user_ns, uid)); }
u16 gid_of(kgid_t gid) { return u16(from_kgid(&init_user_ns, gid)); }

timespec64 secs(u32 s) { return timespec64{time64_t(s), 0}; }

}  // namespace

// Sets up what persists while the object is reused. target starts out null here, and
// jffs2_free_inode restores that before giving the object back.
void jffs2_i_init_once(void* obj)
{
    auto* f = static_cast<jffs2_inode_info*>(obj);
    mutex_init(&f->sem);
    f->target = nullptr;
    inode_init_once(&f->vfs_inode);
}

inode* jffs2_alloc_inode(superblock* sb)
{
    auto* f = static_cast<jffs2_inode_info*>(kmem_cache_alloc_lru(jffs2_inode_cachep, &sb->s_inode_lru, GFP_KERNEL));
    return f ? &f->vfs_inode : nullptr;
}

// i_link of a symlink points straight at f->target, so the string may be freed only here, together
// with the inode. Freeing the record frees the VFS inode embedded in it.
void jffs2_free_inode(inode* ino)
{
    jffs2_inode_info* f = JFFS2_INODE_INFO(ino);
    kfree(f->target);
    f->target = nullptr;
    kmem_cache_free(jffs2_inode_cachep, f);
}

namespace {

// Reads the nodes of a new in-memory inode and fills it from the latest
// one; the caller holds the inode's f->sem.
int jffs2_iget_fill(superblock* sb, jffs2_sb_info* c, jffs2_inode_info* f, inode* inode)
{
    mutex_assert_held(&f->sem);
    alignas(4) u8 buf[sizeof(jffs2_raw_inode)];
    auto* latest = reinterpret_cast<jffs2_raw_inode*>(buf);
    int ret = jffs2_do_read_inode(c, f, u32(inode->i_ino), latest);
    if (ret)
        return ret;

    inode->i_mode = umode_t(je32_to_cpu(latest->mode) & 0xffff);
    inode->i_uid = make_kuid(sb->s_user_ns, je16_to_cpu(latest->uid));
    inode->i_gid = make_kgid(sb->s_user_ns, je16_to_cpu(latest->gid));
    inode->i_size = je32_to_cpu(latest->isize);
    inode->i_atime = secs(je32_to_cpu(latest->atime));
    inode->i_mtime = secs(je32_to_cpu(latest->mtime));
    inode->i_ctime = secs(je32_to_cpu(latest->ctime));
    set_nlink(inode, f->inocache->pino_nlink);
    // Rounds up to units of 512 bytes: a size of 1000 gives 2.
    inode->i_blocks = u64(inode->i_size + 511) >> 9;

    switch (inode->i_mode & S_IFMT) {
    case S_IFLNK:
        inode->i_op = &jffs2_symlink_inode_operations;
        inode->i_link = reinterpret_cast<char*>(f->target);
        break;
    case S_IFDIR: {
        // Replaces the count taken from pino_nlink above: a directory starts at 2 and gains one
        // for each subdirectory entry. Entries with inode number 0 are skipped, as they name no
        // inode. A root with three subdirectories ends at 2 + 3 + 1 = 6.
        set_nlink(inode, 2);
        for (jffs2_full_dirent* fd = f->dents; fd; fd = fd->next)
            if (fd->type == JFFS2_DT_DIR && fd->ino)
                inc_nlink(inode);
        // The root has no entry in a parent to count.
        if (inode->i_ino == 1)
            inc_nlink(inode);
        inode->i_op = &jffs2_dir_inode_operations;
        inode->i_fop = &jffs2_dir_operations;
        break;
    }
    case S_IFREG:
        inode->i_op = &jffs2_file_inode_operations;
        inode->i_fop = &jffs2_file_operations;
        inode->i_mapping->ops = &jffs2_file_address_operations;
        inode->i_mapping->nr_pages = 0;
        break;
    case S_IFBLK:
    case S_IFCHR: {
        // The device number is the data of the metadata node, in one of the two sizes
        // jffs2_encode_dev produces. Checking the size first also keeps the read within jdev.
        if (!f->metadata || (f->metadata->size != 2 && f->metadata->size != 4)) {
            pr_notice("jffs2: Device node has strange size %d\n", f->metadata ? int(f->metadata->size) : 0);
            return -EIO;
        }
        jffs2_device_node jdev{};
        u32 size = f->metadata->size;
        ret = jffs2_read_dnode(c, f, f->metadata, reinterpret_cast<u8*>(&jdev), 0, int(size));
        if (ret < 0) {
            pr_notice("jffs2: Read device numbers for inode %lu failed\n", inode->i_ino);
            return ret;
        }
        inode->i_op = &jffs2_file_inode_operations;
        init_special_inode(inode, inode->i_mode, decode_dev(jdev, size));
        break;
    }
    case S_IFSOCK:
    case S_IFIFO:
        inode->i_op = &jffs2_file_inode_operations;
        init_special_inode(inode, inode->i_mode, 0);
        break;
    default:
        pr_warn("jffs2: %s(): Bogus i_mode %o for ino %lu\n", "jffs2_iget", unsigned(inode->i_mode), inode->i_ino);
    }
    return 0;
}

}  // namespace

// Returns a referenced inode or an ERR_PTR, not null. An inode already in memory is returned as it
// is; only a new one is read from flash.
inode* jffs2_iget(superblock* sb, unsigned long ino)
{
    inode* inode = iget_locked(sb, ino);
    if (!inode)
        return ERR_PTR<struct inode>(-ENOMEM);
    if (!(inode->i_state & I_NEW))
        return inode;

    jffs2_inode_info* f = JFFS2_INODE_INFO(inode);
    jffs2_sb_info* c = JFFS2_SB_INFO(sb);
    // Must come before the nodes are read, so that nothing from an earlier use of the record is
    // mistaken for this inode's state.
    jffs2_init_inode_info(f);
    int ret;
    {
        mutex_guard guard(&f->sem);
        ret = jffs2_iget_fill(sb, c, f, inode);
    }
    if (ret) {
        // Marks the inode bad, wakes those waiting for it and drops the reference, so nobody is
        // left sleeping on a half-read inode.
        iget_failed(inode);
        return ERR_PTR<struct inode>(ret);
    }
    unlock_new_inode(inode);
    return inode;
}

// On success the inode comes back with f->sem held and still locked as new, so the caller has to
// release both. ri is cleared and refilled here, so nothing placed in it beforehand survives. On
// failure the mutex is released and the inode dropped.
inode* jffs2_new_inode(inode* dir_i, umode_t mode, jffs2_raw_inode* ri)
{
    superblock* sb = dir_i->i_sb;
    jffs2_sb_info* c = JFFS2_SB_INFO(sb);
    inode* inode = new_inode(sb);
    if (!inode)
        return ERR_PTR<struct inode>(-ENOMEM);
    jffs2_inode_info* f = JFFS2_INODE_INFO(inode);
    jffs2_init_inode_info(f);
    mutex_lock(&f->sem);

    memset(ri, 0, sizeof(*ri));
    ri->uid = cpu_to_je16(uid_of(current_fsuid()));
    // In a set-group-ID directory, new entries take the directory's group, and subdirectories
    // inherit the bit so that the rule continues downwards.
    if (dir_i->i_mode & S_ISGID) {
        ri->gid = cpu_to_je16(gid_of(dir_i->i_gid));
        if (S_ISDIR(mode))
            mode |= S_ISGID;
    } else {
        ri->gid = cpu_to_je16(gid_of(current_fsgid()));
    }

    // Runs before jffs2_do_new_inode because it may change mode, which that call records in ri.
    int ret = jffs2_init_acl_pre(dir_i, inode, &mode);
    if (!ret)
        ret = jffs2_do_new_inode(c, f, mode, ri);
    if (ret) {
        mutex_unlock(&f->sem);
        make_bad_inode(inode);
        iput(inode);
        return ERR_PTR<struct inode>(ret);
    }
    set_nlink(inode, 1);
    // The number was assigned by jffs2_do_new_inode; until here the VFS inode does not carry it,
    // so it cannot be hashed earlier.
    inode->i_ino = je32_to_cpu(ri->ino);
    inode->i_mode = umode_t(je32_to_cpu(ri->mode) & 0xffff);
    inode->i_gid = make_kgid(&init_user_ns, je16_to_cpu(ri->gid));
    inode->i_uid = make_kuid(&init_user_ns, je16_to_cpu(ri->uid));
    inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
    u32 now = jffs2_clamp_time(inode->i_mtime.tv_sec);
    ri->atime = ri->mtime = ri->ctime = cpu_to_je32(now);
    inode->i_blocks = 0;
    inode->i_size = 0;

    // Fails if an inode with this number is already hashed.
    if (insert_inode_locked(inode) < 0) {
        mutex_unlock(&f->sem);
        make_bad_inode(inode);
        iput(inode);
        return ERR_PTR<struct inode>(-EINVAL);
    }
    return inode;
}

// Writes the complete set of attributes as a new node, taking from the inode whatever ia_valid
// does not mention. Must be entered without f->sem and without a reservation, since it takes both.
int jffs2_do_setattr(inode* inode, iattr* iattr)
{
    jffs2_inode_info* f = JFFS2_INODE_INFO(inode);
    jffs2_sb_info* c = JFFS2_SB_INFO(inode->i_sb);
    jffs2_device_node dev{};
    u8* mdata = nullptr;
    u32 mdatalen = 0;
    bool mdata_owned = false;
    unsigned ivalid = iattr->ia_valid;

    // The new node replaces the old metadata node, so data kept there has to be written again: the
    // device number or the symlink's target. For other types mdatalen stays 0.
    if (S_ISBLK(inode->i_mode) || S_ISCHR(inode->i_mode)) {
        mdatalen = u32(jffs2_encode_dev(&dev, inode->i_rdev));
        mdata = reinterpret_cast<u8*>(&dev);
    } else if (S_ISLNK(inode->i_mode)) {
        // This guard ends before space is reserved, because the reservation must not be waited for
        // with f->sem held.
        mutex_guard guard(&f->sem);
        mdatalen = f->metadata ? f->metadata->size : 0;
        // Asking for at least one byte means that null can only stand for lack of memory.
        mdata = static_cast<u8*>(kmalloc(mdatalen ? mdatalen : 1, GFP_USER));
        if (!mdata)
            return -ENOMEM;
        mdata_owned = true;
        if (mdatalen) {
            int ret = jffs2_read_dnode(c, f, f->metadata, mdata, 0, int(mdatalen));
            if (ret) {
                kfree(mdata);
                return ret;
            }
        }
    }

    jffs2_raw_inode* ri = jffs2_alloc_raw_inode();
    if (!ri) {
        if (mdata_owned)
            kfree(mdata);
        return -ENOMEM;
    }
    u32 alloclen;
    int ret = jffs2_reserve_space(c, sizeof(*ri) + mdatalen, &alloclen, ALLOC_NORMAL, JFFS2_SUMMARY_INODE_SIZE);
    if (ret) {
        jffs2_free_raw_inode(ri);
        if (mdata_owned)
            kfree(mdata);
        return ret;
    }
    bool shrink;
    {
        mutex_guard guard(&f->sem);
        memset(ri, 0, sizeof(*ri));
        jffs2_fill_node_header(ri, JFFS2_NODETYPE_INODE, sizeof(*ri) + mdatalen);
        ri->ino = cpu_to_je32(u32(inode->i_ino));
        // A higher version makes this node win over the older ones when the inode is read back.
        ri->version = cpu_to_je32(++f->highest_version);
        ri->uid = cpu_to_je16(ivalid & ATTR_UID ? uid_of(vfsuid_into_kuid(iattr->ia_vfsuid)) : uid_of(inode->i_uid));
        ri->gid = cpu_to_je16(ivalid & ATTR_GID ? gid_of(vfsgid_into_kgid(iattr->ia_vfsgid)) : gid_of(inode->i_gid));
        ri->mode = cpu_to_je32(ivalid & ATTR_MODE ? iattr->ia_mode : inode->i_mode);
        u32 isize = u32(ivalid & ATTR_SIZE ? iattr->ia_size : inode->i_size);
        ri->isize = cpu_to_je32(isize);
        ri->atime = cpu_to_je32(jffs2_clamp_time((ivalid & ATTR_ATIME ? iattr->ia_atime : inode->i_atime).tv_sec));
        ri->mtime = cpu_to_je32(jffs2_clamp_time((ivalid & ATTR_MTIME ? iattr->ia_mtime : inode->i_mtime).tv_sec));
        ri->ctime = cpu_to_je32(jffs2_clamp_time((ivalid & ATTR_CTIME ? iattr->ia_ctime : inode->i_ctime).tv_sec));
        ri->offset = cpu_to_je32(0);
        ri->csize = ri->dsize = cpu_to_je32(mdatalen);
        ri->compr = JFFS2_COMPR_NONE;
        if ((ivalid & ATTR_SIZE) && inode->i_size < iattr->ia_size) {
            // The new part reads as zeros: a hole node covers it.
            ri->compr = JFFS2_COMPR_ZERO;
            // Growing from 100 to 4196 bytes gives offset 100 and dsize 4096, with csize still 0
            // as no data is stored.
            ri->dsize = cpu_to_je32(u32(iattr->ia_size - inode->i_size));
            ri->offset = cpu_to_je32(u32(inode->i_size));
        }
        // Covers all but the last eight bytes, which hold the two checksums, so data_crc can be
        // filled in afterwards.
        ri->node_crc = cpu_to_je32(crc32_le(0, reinterpret_cast<const u8*>(ri), sizeof(*ri) - 8));
        ri->data_crc = cpu_to_je32(mdatalen ? crc32_le(0, mdata, mdatalen) : 0);

        // Cutting a file to nothing obsoletes every data node, so the node may
        // use the deletion reserve.
        int alloc_mode = (ivalid & ATTR_SIZE) && !iattr->ia_size ? ALLOC_DELETION : ALLOC_NORMAL;
        jffs2_full_dnode* new_metadata = jffs2_write_dnode(c, f, ri, mdata, mdatalen, alloc_mode);
        if (mdata_owned)
            kfree(mdata);
        // Nothing in memory has changed yet except highest_version, and a skipped version number
        // does no harm.
        if (IS_ERR(new_metadata)) {
            jffs2_complete_reservation(c);
            jffs2_free_raw_inode(ri);
            return int(PTR_ERR(new_metadata));
        }

        // Copied from the node, not from iattr, so memory holds what a later read would give:
        // clamped, whole seconds and 16-bit owner IDs.
        inode->i_atime = secs(je32_to_cpu(ri->atime));
        inode->i_ctime = secs(je32_to_cpu(ri->ctime));
        inode->i_mtime = secs(je32_to_cpu(ri->mtime));
        inode->i_mode = umode_t(je32_to_cpu(ri->mode) & 0xffff);
        inode->i_uid = make_kuid(&init_user_ns, je16_to_cpu(ri->uid));
        inode->i_gid = make_kgid(&init_user_ns, je16_to_cpu(ri->gid));

        jffs2_full_dnode* old_metadata = f->metadata;
        // Compared while i_size still has its old value. Setting the size to what it already is
        // counts as neither shrinking nor growing.
        shrink = (ivalid & ATTR_SIZE) && inode->i_size > iattr->ia_size;
        if (shrink)
            jffs2_truncate_fragtree(c, &f->fragtree, u32(iattr->ia_size));

        // When growing, the node is a hole and belongs among the file's data, so it goes into the
        // fragment tree and the inode has no separate metadata node. Otherwise the node becomes
        // the new metadata.
        if ((ivalid & ATTR_SIZE) && inode->i_size < iattr->ia_size) {
            jffs2_add_full_dnode_to_inode(c, f, new_metadata);
            inode->i_size = iattr->ia_size;
            inode->i_blocks = u64(inode->i_size + 511) >> 9;
            f->metadata = nullptr;
        } else {
            f->metadata = new_metadata;
        }
        // The old node is given up only after its replacement is on flash, so one valid copy of
        // the attributes exists throughout.
        if (old_metadata) {
            jffs2_mark_node_obsolete(c, old_metadata->raw);
            jffs2_free_full_dnode(old_metadata);
        }
        jffs2_free_raw_inode(ri);
    }
    jffs2_complete_reservation(c);

    // Has to wait until f->sem and the reservation are released. Dropping pages waits for page
    // locks, and jffs2_read_folio takes f->sem with its page already locked, so holding it here
    // could deadlock.
    if (shrink) {
        truncate_setsize(inode, iattr->ia_size);
        inode->i_blocks = u64(inode->i_size + 511) >> 9;
    }
    return 0;
}

int jffs2_setattr(mnt_idmap* idmap, dentry* dentry, iattr* iattr)
{
    inode* inode = d_inode(dentry);
    int rc = setattr_prepare(idmap, dentry, iattr);
    if (rc)
        return rc;
    rc = jffs2_do_setattr(inode, iattr);
    // The access ACL repeats the permission bits, so it is brought into line once the new mode has
    // been written.
    if (!rc && (iattr->ia_valid & ATTR_MODE))
        rc = posix_acl_chmod(idmap, dentry, inode->i_mode);
    return rc;
}

void jffs2_dirty_inode(inode* inode, int flags)
{
    // Other flags, such as a plain timestamp update, cause no node to be written.
    if (!(unsigned(flags) & I_DIRTY_DATASYNC))
        return;
    iattr iattr{};
    // ATTR_SIZE is left out, so jffs2_do_setattr neither grows nor cuts the file and just records
    // the current attributes.
    iattr.ia_valid = ATTR_MODE | ATTR_UID | ATTR_GID | ATTR_ATIME | ATTR_MTIME | ATTR_CTIME;
    iattr.ia_mode = inode->i_mode;
    iattr.ia_vfsuid = vfsuid_t{inode->i_uid};
    iattr.ia_vfsgid = vfsgid_t{inode->i_gid};
    iattr.ia_atime = inode->i_atime;
    iattr.ia_mtime = inode->i_mtime;
    iattr.ia_ctime = inode->i_ctime;
    jffs2_do_setattr(inode, &iattr);
}

void jffs2_evict_inode(inode* inode)
{
    jffs2_sb_info* c = JFFS2_SB_INFO(inode->i_sb);
    jffs2_inode_info* f = JFFS2_INODE_INFO(inode);
    // Cached pages go first, as clear_inode expects an empty mapping. The JFFS2 state is torn down
    // last, when nothing in the VFS part needs it.
    truncate_inode_pages_final(&inode->i_data);
    clear_inode(inode);
    jffs2_do_clear_inode(c, f);
}

// Returns the record with a reference that jffs2_gc_release_inode must drop, an ERR_PTR on
// failure, or null when there is nothing to work on now and the collector should move on.
jffs2_inode_info* jffs2_gc_fetch_inode(jffs2_sb_info* c, int inum, int unlinked)
{
    inode* inode;
    if (unlinked) {
        // Never read an unlinked inode back from the flash: either it is in
        // memory, or its nodes are about to become obsolete.
        inode = ilookup(c->os_sb, unsigned(inum));
        if (!inode) {
            // Wait once for the state to move on (the eviction under way
            // ends it); the collector comes back later.
            wait_entry wait;
            {
                spin_guard guard(&c->inocache_lock);
                jffs2_inode_cache* ic = jffs2_get_ino_cache(c, u32(inum));
                if (!ic || ic->state == INO_STATE_CHECKEDABSENT)
                    return nullptr;
                init_wait_entry(&wait, 0);
                // Queued while inocache_lock is still held, so a state change after the test finds
                // the waiter and schedule() does not miss the wake-up.
                prepare_to_wait(&c->inocache_wq, &wait, TASK_UNINTERRUPTIBLE);
            }
            schedule();
            // wait lives on this stack frame, so it must be off the queue before the function
            // returns.
            finish_wait(&c->inocache_wq, &wait);
            return nullptr;
        }
    } else {
        inode = jffs2_iget(c->os_sb, unsigned(inum));
        if (IS_ERR(inode))
            return ERR_CAST<jffs2_inode_info>(inode);
    }
    // An inode found in memory may have been marked bad earlier; its reference is dropped here
    // because the caller gets an error and will not release it.
    if (is_bad_inode(inode)) {
        pr_notice("jffs2: Eep. read_inode() failed for ino #%u. unlinked %d\n", u32(inum), unlinked);
        iput(inode);
        return ERR_PTR<jffs2_inode_info>(-EIO);
    }
    return JFFS2_INODE_INFO(inode);
}

void jffs2_gc_release_inode(jffs2_sb_info*, jffs2_inode_info* f) { iput(jffs2_vfs_inode(f)); }

}  // namespace orvek
