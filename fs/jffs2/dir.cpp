// JFFS2 directories: lookup and listing from the in-memory entry list, and
// every operation that adds, removes or moves a name, each written as an
// inode node and directory-entry nodes. Rename covers the no-replace,
// exchange and whiteout modes.
#include <orvek/errno.h>
#include <orvek/err.h>
#include <orvek/kdev_t.h>
#include <orvek/libfs.h>
#include <orvek/slab.h>
#include <orvek/string.h>

#include "jffs2_vfs.h"

namespace orvek {

namespace {

// Serves names from each directory's in-memory entry list, guarded by its sem, and records changes
// as nodes on flash. Regular files are made by jffs2_do_create; directories, symlinks and special
// files share make_named_inode, which writes the inode before its name, so an interrupted creation
// leaves only an unlinked inode for the next mount to remove. Rename likewise writes the new name
// before it gives up the old one. Besides i_nlink, the inode cache's pino_nlink must be kept
// right: it is a link count for files but the parent's number for directories.
u32 node_crc(const jffs2_raw_inode* ri) { return crc32_le(0, reinterpret_cast<const u8*>(ri), RI_SIZE - 8); }

void set_dir_times(inode* dir_i, u32 t)
{
    // Flash times are whole seconds, so the nanoseconds are zero.
    dir_i->i_mtime = dir_i->i_ctime = timespec64{time64_t(t), 0};
}

dentry* jffs2_lookup(inode* dir_i, dentry* target, unsigned int)
{
    if (target->d_name.len > u32(JFFS2_MAX_NAME_LEN))
        return ERR_PTR<dentry>(-ENAMETOOLONG);
    jffs2_inode_info* dir_f = JFFS2_INODE_INFO(dir_i);
    // The entries carry the unsalted hash of their names; the dentry's may
    // be salted by its parent.
    u32 nhash = full_name_hash(nullptr, reinterpret_cast<const char*>(target->d_name.name), target->d_name.len);
    // Stays 0 when no entry matches, which leads to a negative dentry.
    u32 ino = 0;
    {
        mutex_guard guard(&dir_f->sem);
        // Entries are ordered by hash; of equal names the newest counts.
        jffs2_full_dirent* fd = nullptr;
        for (jffs2_full_dirent* fd_list = dir_f->dents; fd_list && fd_list->nhash <= nhash;
             fd_list = fd_list->next) {
            // Different names can share a hash, so the walk goes on through all equal ones. The
            // length is compared first, which keeps memcmp within both names.
            if (fd_list->nhash == nhash && (!fd || fd_list->version > fd->version) &&
                strlen(fd_list->name) == target->d_name.len &&
                !memcmp(fd_list->name, target->d_name.name, target->d_name.len))
                fd = fd_list;
        }
        // The newest entry may be a deletion with ino 0, and then the name counts as absent even
        // if an older entry has a number.
        if (fd)
            ino = fd->ino;
    }
    inode* inode = nullptr;
    if (ino) {
        inode = jffs2_iget(dir_i->i_sb, ino);
        if (IS_ERR(inode))
            pr_warn("jffs2: iget() failed for ino #%u\n", ino);
    }
    // Takes all three outcomes: an inode is bound, null gives a negative dentry, and an error
    // pointer is passed back.
    return d_splice_alias(inode, target);
}

// Position 0 is ".", 1 is ".." and the list starts at 2. With entries A, B (deleted) and C at 2, 3
// and 4, a call resuming at 4 skips the first two and delivers C.
int jffs2_readdir(file* file, dir_context* ctx)
{
    inode* inode = file_inode(file);
    jffs2_inode_info* f = JFFS2_INODE_INFO(inode);
    if (ctx->pos == 0) {
        // A false return means the caller's buffer is full. The position is left alone, so the
        // next call offers the same entry again.
        if (!ctx->actor(ctx, ".", 1, ctx->pos, inode->i_ino, JFFS2_DT_DIR))
            return 0;
        ctx->pos = 1;
    }
    if (ctx->pos == 1) {
        dentry* parent = file->f_path.dentry->d_parent;
        if (!ctx->actor(ctx, "..", 2, ctx->pos, parent->d_inode->i_ino, JFFS2_DT_DIR))
            return 0;
        ctx->pos = 2;
    }
    mutex_guard guard(&f->sem);
    // Counted up before each comparison, so the first entry gets position 2.
    loff_t curofs = 1;
    for (jffs2_full_dirent* fd = f->dents; fd; fd = fd->next) {
        curofs++;
        if (curofs < ctx->pos)
            continue;
        // A name deleted since the directory was read keeps its position.
        if (!fd->ino) {
            ctx->pos++;
            continue;
        }
        if (!ctx->actor(ctx, fd->name, int(strlen(fd->name)), ctx->pos, fd->ino, fd->type))
            break;
        ctx->pos++;
    }
    return 0;
}

int jffs2_create(mnt_idmap*, inode* dir_i, dentry* dentry, umode_t mode, bool)
{
    jffs2_sb_info* c = JFFS2_SB_INFO(dir_i->i_sb);
    jffs2_inode_info* dir_f = JFFS2_INODE_INFO(dir_i);
    jffs2_raw_inode* ri = jffs2_alloc_raw_inode();
    if (!ri)
        return -ENOMEM;
    inode* inode = jffs2_new_inode(dir_i, mode, ri);
    if (IS_ERR(inode)) {
        jffs2_free_raw_inode(ri);
        return int(PTR_ERR(inode));
    }
    inode->i_op = &jffs2_file_inode_operations;
    inode->i_fop = &jffs2_file_operations;
    inode->i_mapping->ops = &jffs2_file_address_operations;
    inode->i_mapping->nr_pages = 0;
    jffs2_inode_info* f = JFFS2_INODE_INFO(inode);
    // jffs2_new_inode returns with f->sem held. It is released before jffs2_do_create, whereas
    // make_named_inode keeps it while writing the node itself.
    mutex_unlock(&f->sem);

    int ret = jffs2_do_create(c, dir_f, f, ri, &dentry->d_name);
    if (ret) {
        jffs2_free_raw_inode(ri);
        iget_failed(inode);
        return ret;
    }
    // The directory gets the very time written for the new inode, so this must precede freeing ri.
    set_dir_times(dir_i, je32_to_cpu(ri->ctime));
    jffs2_free_raw_inode(ri);
    d_instantiate_new(dentry, inode);
    return 0;
}

// What a new inode's first node carries beyond the head, and how the inode
// is set up: the shared steps of mkdir, symlink and mknod.
struct new_node {
    // Includes the file type bits, which decide how the node is filled in.
    umode_t mode;
    // Borrowed for the duration of the call; null when len is 0.
    const u8* payload;
    u32 len;
    // The type stored with the name in the directory entry.
    u8 type;
};

// Writes the inode node and the name of a new inode in `dir_i`; on success
// the inode is returned unlocked, not yet bound; on failure it is released.
inode* make_named_inode(inode* dir_i, const qstr* name, const new_node& n, void (*setup)(inode*, const new_node&))
{
    jffs2_sb_info* c = JFFS2_SB_INFO(dir_i->i_sb);
    jffs2_inode_info* dir_f = JFFS2_INODE_INFO(dir_i);
    jffs2_raw_inode* ri = jffs2_alloc_raw_inode();
    if (!ri)
        return ERR_PTR<inode>(-ENOMEM);
    u32 alloclen;
    // The inode node and the name get separate reservations. Each path that leaves after a
    // successful one must complete it.
    int ret = jffs2_reserve_space(c, RI_SIZE + n.len, &alloclen, ALLOC_NORMAL, JFFS2_SUMMARY_INODE_SIZE);
    if (ret) {
        jffs2_free_raw_inode(ri);
        return ERR_PTR<inode>(ret);
    }
    // Returns with f->sem held, which lasts until the node is attached as f->metadata.
    inode* inode = jffs2_new_inode(dir_i, n.mode, ri);
    if (IS_ERR(inode)) {
        jffs2_free_raw_inode(ri);
        jffs2_complete_reservation(c);
        return inode;
    }
    jffs2_inode_info* f = JFFS2_INODE_INFO(inode);
    setup(inode, n);
    // A directory's link field names its parent.
    if (S_ISDIR(n.mode))
        f->inocache->pino_nlink = u32(dir_i->i_ino);
    ri->totlen = cpu_to_je32(RI_SIZE + n.len);
    // The order matters: the header checksum covers totlen, and node_crc, which covers the head up
    // to its last 8 bytes, comes after every field in that range is set.
    ri->hdr_crc = cpu_to_je32(crc32_le(0, reinterpret_cast<const u8*>(ri), sizeof(jffs2_node_header) - 4));
    ri->dsize = ri->csize = cpu_to_je32(n.len);
    // Only a symlink's payload counts as file size. A device node has a dsize of 2 or 4 but an
    // isize of 0.
    ri->isize = cpu_to_je32(S_ISLNK(n.mode) ? n.len : 0);
    ri->compr = JFFS2_COMPR_NONE;
    ri->data_crc = cpu_to_je32(n.len ? crc32_le(0, n.payload, n.len) : 0);
    ri->node_crc = cpu_to_je32(node_crc(ri));
    jffs2_full_dnode* fn = jffs2_write_dnode(c, f, ri, n.payload, n.len, ALLOC_NORMAL);
    jffs2_free_raw_inode(ri);
    if (IS_ERR(fn)) {
        mutex_unlock(&f->sem);
        jffs2_complete_reservation(c);
        ret = int(PTR_ERR(fn));
        goto fail;
    }
    if (S_ISLNK(n.mode)) {
        // The target has no terminator on flash, so one is added in memory: "abc" takes 4 bytes.
        // i_link then points at this copy.
        f->target = static_cast<u8*>(kmalloc(n.len + 1, GFP_KERNEL));
        if (!f->target) {
            pr_warn("jffs2: Can't allocate %d bytes of memory\n", int(n.len + 1));
            mutex_unlock(&f->sem);
            jffs2_complete_reservation(c);
            // The node is already on flash, so it has to be made obsolete and not merely
            // forgotten.
            jffs2_mark_node_obsolete(c, fn->raw);
            jffs2_free_full_dnode(fn);
            ret = -ENOMEM;
            goto fail;
        }
        memcpy(f->target, n.payload, n.len);
        f->target[n.len] = 0;
        inode->i_link = reinterpret_cast<char*>(f->target);
    }
    f->metadata = fn;
    mutex_unlock(&f->sem);
    jffs2_complete_reservation(c);

    // Runs after the lock and the reservation are released. The inode has no name yet, so on
    // failure there is no directory entry to undo.
    ret = jffs2_init_acl_post(inode);
    if (ret)
        goto fail;

    ret = jffs2_reserve_space(c, RD_SIZE + name->len, &alloclen, ALLOC_NORMAL, JFFS2_SUMMARY_DIRENT_SIZE(name->len));
    if (ret)
        goto fail;
    {
        jffs2_raw_dirent* rd = jffs2_alloc_raw_dirent();
        if (!rd) {
            jffs2_complete_reservation(c);
            ret = -ENOMEM;
            goto fail;
        }
        {
            // Covers taking the version number, writing the entry and adding it to the list, so
            // concurrent changes to the directory can't share a version or get out of step with
            // it.
            mutex_guard guard(&dir_f->sem);
            jffs2_fill_node_header(rd, JFFS2_NODETYPE_DIRENT, RD_SIZE + name->len);
            rd->pino = cpu_to_je32(u32(dir_i->i_ino));
            // Lookup prefers the highest version among equal names, so this entry overrides an
            // older one or a deletion.
            rd->version = cpu_to_je32(++dir_f->highest_version);
            rd->ino = cpu_to_je32(u32(inode->i_ino));
            u32 now = jffs2_now();
            rd->mctime = cpu_to_je32(now);
            rd->nsize = u8(name->len);
            rd->type = n.type;
            rd->unused[0] = rd->unused[1] = 0;
            // The last 8 bytes, the two checksums, are left out; the name has its own.
            rd->node_crc = cpu_to_je32(crc32_le(0, reinterpret_cast<const u8*>(rd), RD_SIZE - 8));
            rd->name_crc = cpu_to_je32(crc32_le(0, name->name, name->len));
            jffs2_full_dirent* fd = jffs2_write_dirent(c, dir_f, rd, name->name, name->len, ALLOC_NORMAL);
            jffs2_free_raw_dirent(rd);
            if (IS_ERR(fd)) {
                jffs2_complete_reservation(c);
                ret = int(PTR_ERR(fd));
                goto fail;  // leaving the scope drops dir_f->sem
            }
            set_dir_times(dir_i, now);
            // The new directory's ".." is a link to its parent.
            if (S_ISDIR(n.mode))
                inc_nlink(dir_i);
            jffs2_add_fd_to_list(c, fd, &dir_f->dents);
        }
        jffs2_complete_reservation(c);
    }
    return inode;

fail:
    // Each path here has already released f->sem and its reservation; this unlocks and drops the
    // inode.
    iget_failed(inode);
    return ERR_PTR<struct inode>(ret);
}

void setup_dir(inode* inode, const new_node&)
{
    // One link for the name in the parent and one for ".".
    set_nlink(inode, 2);
    inode->i_op = &jffs2_dir_inode_operations;
    inode->i_fop = &jffs2_dir_operations;
}

void setup_symlink(inode* inode, const new_node& n)
{
    inode->i_op = &jffs2_symlink_inode_operations;
    inode->i_size = n.len;
}

void setup_special(inode* inode, const new_node& n)
{
    inode->i_op = &jffs2_file_inode_operations;
    // Fifos and sockets have no payload and keep device number 0.
    dev_t rdev = 0;
    if (S_ISBLK(n.mode) || S_ISCHR(n.mode)) {
        const auto* jdev = reinterpret_cast<const jffs2_device_node*>(n.payload);
        // The payload length tells the two formats apart. In the short one the high byte is the
        // major: 0x0801 is major 8, minor 1.
        if (n.len == 2) {
            u16 v = je16_to_cpu(jdev->old_id);
            rdev = MKDEV(v >> 8, v & 0xff);
        } else {
            u32 v = je32_to_cpu(jdev->new_id);
            // The major is in bits 8 to 19 and the minor is split around it. For 0x00110305 the
            // major is 0x103 and the minor 0x05 plus 0x100, that is 259 and 261.
            rdev = MKDEV((v & 0xfff00) >> 8, (v & 0xff) | ((v >> 12) & 0xfff00));
        }
    }
    init_special_inode(inode, inode->i_mode, rdev);
}

int jffs2_mkdir(mnt_idmap*, inode* dir_i, dentry* dentry, umode_t mode)
{
    // The type bit is added here because make_named_inode and the node depend on it.
    new_node n{umode_t(mode | S_IFDIR), nullptr, 0, JFFS2_DT_DIR};
    inode* inode = make_named_inode(dir_i, &dentry->d_name, n, setup_dir);
    if (IS_ERR(inode))
        return int(PTR_ERR(inode));
    d_instantiate_new(dentry, inode);
    return 0;
}

int jffs2_symlink(mnt_idmap*, inode* dir_i, dentry* dentry, const char* target)
{
    size_t targetlen = strlen(target);
    // The terminator isn't counted, and a target of exactly the maximum length is accepted.
    if (targetlen > size_t(JFFS2_MAX_NAME_LEN))
        return -ENAMETOOLONG;
    new_node n{umode_t(S_IFLNK | 0777), reinterpret_cast<const u8*>(target), u32(targetlen), JFFS2_DT_LNK};
    inode* inode = make_named_inode(dir_i, &dentry->d_name, n, setup_symlink);
    if (IS_ERR(inode))
        return int(PTR_ERR(inode));
    d_instantiate_new(dentry, inode);
    return 0;
}

// A new special inode named in `dir_i`, unlocked and not yet bound.
inode* make_special(inode* dir_i, const qstr* name, umode_t mode, dev_t rdev)
{
    jffs2_device_node dev{};
    u32 devlen = 0;
    if (S_ISBLK(mode) || S_ISCHR(mode))
        devlen = u32(jffs2_encode_dev(&dev, rdev));
    // dev lives on this stack frame, which outlasts the write. The shift turns the mode's type
    // bits into the entry type: S_IFCHR, 0x2000, becomes 2.
    new_node n{mode, reinterpret_cast<const u8*>(&dev), devlen, u8((mode & S_IFMT) >> 12)};
    return make_named_inode(dir_i, name, n, setup_special);
}

int jffs2_mknod(mnt_idmap*, inode* dir_i, dentry* dentry, umode_t mode, dev_t rdev)
{
    inode* inode = make_special(dir_i, &dentry->d_name, mode, rdev);
    if (IS_ERR(inode))
        return int(PTR_ERR(inode));
    d_instantiate_new(dentry, inode);
    return 0;
}

int jffs2_link(dentry* old_dentry, inode* dir_i, dentry* dentry)
{
    jffs2_sb_info* c = JFFS2_SB_INFO(old_dentry->d_sb);
    inode* inode = d_inode(old_dentry);
    jffs2_inode_info* f = JFFS2_INODE_INFO(inode);
    jffs2_inode_info* dir_f = JFFS2_INODE_INFO(dir_i);
    if (!f->inocache)
        return -EIO;
    // A directory's pino_nlink names its parent, so it can't be counted up like a file's.
    if (S_ISDIR(inode->i_mode))
        return -EPERM;
    u32 now = jffs2_now();
    int ret = jffs2_do_link(c, dir_f, f->inocache->ino, jffs2_dirent_type(inode->i_mode),
                            reinterpret_cast<const char*>(dentry->d_name.name), int(dentry->d_name.len), now);
    // The counts change only once the name is on flash.
    if (!ret) {
        {
            mutex_guard guard(&f->sem);
            f->inocache->pino_nlink++;
            set_nlink(inode, f->inocache->pino_nlink);
        }
        set_dir_times(dir_i, now);
        // The new dentry needs a reference of its own to the inode.
        ihold(inode);
        d_instantiate(dentry, inode);
    }
    return ret;
}

int jffs2_unlink(inode* dir_i, dentry* dentry)
{
    jffs2_sb_info* c = JFFS2_SB_INFO(dir_i->i_sb);
    jffs2_inode_info* dir_f = JFFS2_INODE_INFO(dir_i);
    inode* victim = d_inode(dentry);
    jffs2_inode_info* dead_f = JFFS2_INODE_INFO(victim);
    u32 now = jffs2_now();
    int ret = jffs2_do_unlink(c, dir_f, reinterpret_cast<const char*>(dentry->d_name.name), int(dentry->d_name.len),
                              dead_f, now);
    // Copied whether or not the unlink succeeded, so i_nlink follows the count in the inode cache.
    if (dead_f->inocache)
        set_nlink(victim, dead_f->inocache->pino_nlink);
    if (!ret)
        set_dir_times(dir_i, now);
    return ret;
}

// Deleted names stay in the list with ino 0, so an empty directory may still have entries. Takes
// f->sem, so the caller must not hold it.
bool has_live_entries(jffs2_inode_info* f)
{
    mutex_guard guard(&f->sem);
    for (jffs2_full_dirent* fd = f->dents; fd; fd = fd->next)
        if (fd->ino)
            return true;
    return false;
}

int jffs2_rmdir(inode* dir_i, dentry* dentry)
{
    jffs2_sb_info* c = JFFS2_SB_INFO(dir_i->i_sb);
    jffs2_inode_info* dir_f = JFFS2_INODE_INFO(dir_i);
    inode* victim = d_inode(dentry);
    jffs2_inode_info* f = JFFS2_INODE_INFO(victim);
    if (has_live_entries(f))
        return -ENOTEMPTY;
    u32 now = jffs2_now();
    int ret = jffs2_do_unlink(c, dir_f, reinterpret_cast<const char*>(dentry->d_name.name), int(dentry->d_name.len), f,
                              now);
    if (!ret) {
        set_dir_times(dir_i, now);
        // Both the name and "." go, and the parent loses the ".." link: a parent with this one
        // subdirectory falls from 3 to 2.
        clear_nlink(victim);
        drop_nlink(dir_i);
    }
    return ret;
}

int jffs2_rename(mnt_idmap*, inode* old_dir_i, dentry* old_dentry, inode* new_dir_i, dentry* new_dentry,
                 unsigned int flags)
{
    jffs2_sb_info* c = JFFS2_SB_INFO(old_dir_i->i_sb);
    if (flags & ~(RENAME_NOREPLACE | RENAME_EXCHANGE | RENAME_WHITEOUT))
        return -EINVAL;
    bool exchange = flags & RENAME_EXCHANGE;
    inode* moved = d_inode(old_dentry);
    inode* victim = d_inode(new_dentry);
    u8 type = jffs2_dirent_type(moved->i_mode);

    // An exchange keeps the victim under the other name, so its contents don't matter there.
    if (!exchange && victim && S_ISDIR(victim->i_mode) && has_live_entries(JFFS2_INODE_INFO(victim)))
        return -ENOTEMPTY;

    u32 now = jffs2_now();
    // The new name goes first, so an interruption leaves the inode with two names, not with none.
    int ret = jffs2_do_link(c, JFFS2_INODE_INFO(new_dir_i), u32(moved->i_ino), type,
                            reinterpret_cast<const char*>(new_dentry->d_name.name), int(new_dentry->d_name.len), now);
    if (ret)
        return ret;

    // The directory of the two changes parents; counted once its new name
    // is on flash, so that a failure above changes nothing.
    if (exchange && old_dir_i != new_dir_i && victim && S_ISDIR(moved->i_mode) != S_ISDIR(victim->i_mode)) {
        // Two directories or two files would cancel out. If a directory moves out of old_dir_i in
        // return for a file, the new parent gains a ".." link and the old one loses it.
        if (S_ISDIR(moved->i_mode)) {
            inc_nlink(new_dir_i);
            drop_nlink(old_dir_i);
        } else {
            drop_nlink(new_dir_i);
            inc_nlink(old_dir_i);
        }
    }

    if (!exchange) {
        if (victim) {
            if (S_ISDIR(victim->i_mode))
                clear_nlink(victim);
            else
                drop_nlink(victim);
            jffs2_inode_info* vf = JFFS2_INODE_INFO(victim);
            // The inode cache has to follow as well. A file loses one from its count; a
            // directory's parent field is set to 0 only when jffs2_drop_dir_name returns false.
            if (vf->inocache) {
                mutex_guard guard(&vf->sem);
                if (!S_ISDIR(victim->i_mode))
                    vf->inocache->pino_nlink--;
                else if (!jffs2_drop_dir_name(c, vf->inocache, u32(new_dir_i->i_ino)))
                    vf->inocache->pino_nlink = 0;
            }
        } else if (S_ISDIR(moved->i_mode)) {
            // Only without a victim: when a directory is replaced, its ".." link goes as the moved
            // one's arrives, and the count stays.
            inc_nlink(new_dir_i);
        }
    }

    const char* old_name = reinterpret_cast<const char*>(old_dentry->d_name.name);
    int old_len = int(old_dentry->d_name.len);
    if (flags & RENAME_WHITEOUT) {
        // The whiteout is a new entry under the old name with a higher version, so it hides the
        // old entry and no unlink is needed.
        inode* wh = make_special(old_dir_i, &old_dentry->d_name, S_IFCHR | WHITEOUT_MODE, WHITEOUT_DEV);
        if (IS_ERR(wh)) {
            ret = int(PTR_ERR(wh));
        } else {
            // No dentry is bound to the whiteout here, so the inode is unlocked and its reference
            // dropped at once.
            unlock_new_inode(wh);
            iput(wh);
        }
    } else if (exchange) {
        // Writing the victim under the old name supersedes the entry there, which completes the
        // swap without an unlink.
        ret = jffs2_do_link(c, JFFS2_INODE_INFO(old_dir_i), u32(victim->i_ino), jffs2_dirent_type(victim->i_mode),
                            old_name, old_len, now);
    } else {
        // Null is passed for the dead inode because the moved one lives on under its new name, and
        // its link count must not fall.
        ret = jffs2_do_unlink(c, JFFS2_INODE_INFO(old_dir_i), old_name, old_len, nullptr, now);
    }

    if (ret) {
        // The new name is written and the old one stays: the inode has one
        // more link than before. A directory's further name is put on record,
        // as the mount does for one found under two names, so that removing
        // either name leaves it to the other.
        jffs2_inode_info* f = JFFS2_INODE_INFO(moved);
        {
            mutex_guard guard(&f->sem);
            inc_nlink(moved);
            if (f->inocache && !S_ISDIR(moved->i_mode))
                f->inocache->pino_nlink++;
        }
        if (S_ISDIR(moved->i_mode) && jffs2_add_dir_alias(c, u32(moved->i_ino), u32(new_dir_i->i_ino)))
            pr_warn("jffs2: %s(): cannot record the second name of directory ino #%lu\n", "jffs2_rename",
                    moved->i_ino);
        pr_notice("jffs2: %s(): Link succeeded, unlink failed (err %d). You now have a hard link\n", "jffs2_rename",
                  ret);
        // The flash now has the new name, but the cached dentry still shows the earlier state;
        // dropping it makes the next lookup read the list.
        d_invalidate(new_dentry);
        set_dir_times(new_dir_i, now);
        return ret;
    }

    // Pairs with the increment for the new parent. A move within one directory adds and takes one,
    // leaving the count unchanged; an exchange was settled above.
    if (S_ISDIR(moved->i_mode) && !exchange)
        drop_nlink(old_dir_i);
    set_dir_times(old_dir_i, now);
    set_dir_times(new_dir_i, now);
    return 0;
}

}  // namespace

// No command is supported, and -ENOTTY is the usual answer to an unknown one.
long jffs2_ioctl(file*, unsigned int, unsigned long) { return -ENOTTY; }

const inode_operations jffs2_dir_inode_operations = {
    .lookup = jffs2_lookup,
    .get_inode_acl = jffs2_get_acl,
    .create = jffs2_create,
    .link = jffs2_link,
    .unlink = jffs2_unlink,
    .symlink = jffs2_symlink,
    .mkdir = jffs2_mkdir,
    .rmdir = jffs2_rmdir,
    .mknod = jffs2_mknod,
    .rename = jffs2_rename,
    .setattr = jffs2_setattr,
    .listxattr = jffs2_listxattr,
    .set_acl = jffs2_set_acl,
};

// iterate_shared lets several readers list a directory at once, which is why jffs2_readdir takes
// f->sem itself.
const file_operations jffs2_dir_operations = {
    .unlocked_ioctl = jffs2_ioctl,
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = jffs2_readdir,
    .fsync = jffs2_fsync,
};

}  // namespace orvek
