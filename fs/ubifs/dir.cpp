// UBIFS directory operations: name look-up, creation of files, directories,
// symbolic links, special files and unnamed temporary files, hard links,
// unlink, rmdir, rename (plain, no-replace, with a whiteout, exchange),
// listing with name-hash positions, attributes, and new inodes. Each change
// is budgeted first, made to the in-memory inodes under their ui_mutex, and
// written by one journal call; a failed journal call is undone in memory.
#include <orvek/capability.h>
#include <orvek/dcache.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/kdev_t.h>
#include <orvek/kstat.h>
#include <orvek/libfs.h>
#include <orvek/mnt_idmapping.h>
#include <orvek/namei.h>
#include <orvek/sched.h>
#include <orvek/slab.h>
#include <orvek/stacktrace.h>
#include <orvek/string.h>
#include <orvek/wait.h>

#include "debug.h"
#include "flash.h"
#include "journal.h"
#include "lpt.h"
#include "tnc.h"
#include "ubifs.h"
#include "ubifs_info.h"

namespace orvek {

namespace {

// Attribute bits of the statx record this file system reports.
constexpr u64 ATTR_COMPRESSED = 0x04;
constexpr u64 ATTR_IMMUTABLE = 0x10;
constexpr u64 ATTR_APPEND = 0x20;
constexpr u64 ATTR_ENCRYPTED = 0x800;

// Inode numbers from here on draw a warning before INUM_WATERMARK refuses them.
constexpr unsigned long long INUM_WARN_WATERMARK = 0xFFF00000ull;

// The directory-entry type for each entry type on flash.
constexpr unsigned char dtype_of_itype[UBIFS_ITYPES_CNT] = {8, 4, 10, 6, 2, 1, 12};

// Where readdir stands: ".", "..", then name hashes; 2 is the end.
constexpr loff_t POS_END = 2;

int check_synced_size(ubifs_info* c, inode* ino) { return dbg_check_synced_i_size(c, ino); }

bool is_encrypted(const inode* ino) { return ino->i_flags & S_ENCRYPTED; }

// The bytes one entry adds to its directory's i_size: header, name and a terminating zero, rounded
// up to 8. With a 56-byte header, a 3-character name gives 56 + 3 + 1 = 60, hence 64. Creation
// adds this value and removal subtracts it, so both sides must derive it from the same name
// length.
int dent_size(const qstr* nm) { return ubifs_align(UBIFS_DENT_NODE_SZ + int(nm->len) + 1, 8); }

// Builds the index key of a name from the parent's inode number and the name's hash. Different
// names can hash alike, so the key alone doesn't identify an entry; look-ups pass the name along
// with it. The assertion keeps the hash within the bits the key has for it.
void dent_key_of(ubifs_info* c, ubifs_key* key, unsigned long dir_inum, const qstr* nm)
{
    u32 hash = c->key_hash(reinterpret_cast<const char*>(nm->name), int(nm->len));
    ubifs_assert(c, !(hash & ~UBIFS_S_KEY_HASH_MASK));
    dent_key_init_hash(key, dir_inum, hash);
}

// Takes both ui_mutexes, a first. Callers pass the parent as a and the child as b, and the two
// must differ, since a mutex can't be taken twice by the same task. Keep the parent-before-child
// order in new callers, or two tasks could each wait for the other.
void lock_2_inodes(inode* a, inode* b)
{
    mutex_lock(&ubifs_inode_of(a)->ui_mutex);
    mutex_lock(&ubifs_inode_of(b)->ui_mutex);
}

void unlock_2_inodes(inode* a, inode* b)
{
    mutex_unlock(&ubifs_inode_of(b)->ui_mutex);
    mutex_unlock(&ubifs_inode_of(a)->ui_mutex);
}

// The rename variant: a and b are the old and new parent and may be the same inode, which is then
// locked once. cc and d, the replaced inode and the whiteout, may be null. unlock_4_inodes must
// get the same four arguments so that it repeats the same choices.
void lock_4_inodes(inode* a, inode* b, inode* cc, inode* d)
{
    mutex_lock(&ubifs_inode_of(a)->ui_mutex);
    if (b != a)
        mutex_lock(&ubifs_inode_of(b)->ui_mutex);
    if (cc)
        mutex_lock(&ubifs_inode_of(cc)->ui_mutex);
    if (d)
        mutex_lock(&ubifs_inode_of(d)->ui_mutex);
}

void unlock_4_inodes(inode* a, inode* b, inode* cc, inode* d)
{
    if (d)
        mutex_unlock(&ubifs_inode_of(d)->ui_mutex);
    if (cc)
        mutex_unlock(&ubifs_inode_of(cc)->ui_mutex);
    if (b != a)
        mutex_unlock(&ubifs_inode_of(b)->ui_mutex);
    mutex_unlock(&ubifs_inode_of(a)->ui_mutex);
}

// The 4-byte record of a device number that special inodes carry inline.
void encode_dev(void* to, dev_t rdev)
{
    // The bytes are stored lowest first whatever the CPU's byte order. Device 8:1 encodes as 0x801
    // and is stored as 01 08 00 00.
    u32 v = new_encode_dev(rdev);
    auto p = static_cast<u8*>(to);
    p[0] = u8(v);
    p[1] = u8(v >> 8);
    p[2] = u8(v >> 16);
    p[3] = u8(v >> 24);
}

// Gives a new inode the next inode number and creation sequence number;
// -EINVAL when the numbers have run out.
int assign_inum(ubifs_info* c, inode* ino)
{
    // One lock covers both counters, so concurrent creations get distinct inode numbers and
    // sequence numbers. The limit is tested before the increment: a refused call leaves both
    // counters as they were.
    spin_guard lock(&c->cnt_lock);
    if (c->highest_inum >= INUM_WARN_WATERMARK) {
        if (c->highest_inum >= INUM_WATERMARK)
            return -EINVAL;
        ubifs_warn(c, "running out of inode numbers (current %lu, max %u)", (unsigned long)c->highest_inum,
                   unsigned(INUM_WATERMARK));
    }
    ino->i_ino = (unsigned long)++c->highest_inum;
    // The creation sequence number: every node of this inode on flash comes
    // after it.
    ubifs_inode_of(ino)->creat_sqnum = ++c->max_sqnum;
    return 0;
}

}  // namespace

// Allocates an in-memory inode and sets it up by its type; nothing is written here. The result is
// an error pointer on failure, never null. The caller owns the one reference, and has yet to set
// inline data, hash the inode and write it through the journal.
inode* ubifs_new_inode(ubifs_info* c, inode* dir, umode_t mode, bool is_xattr)
{
    inode* ino = new_inode(c->vfs_sb);
    if (!ino)
        return ERR_PTR<inode>(-ENOMEM);
    ubifs_inode* ui = ubifs_inode_of(ino);

    // Only UBIFS decides when its inodes' times change and when they are
    // dirty: the VFS never updates them on writes.
    ino->i_flags |= S_NOCMTIME;
    inode_init_owner(&nop_mnt_idmap, ino, dir, mode);
    ino->i_mtime = ino->i_atime = ino->i_ctime = current_time(ino);

    // From here on a failure has an allocated inode to dispose of: it is marked bad before iput,
    // so that dropping the last reference doesn't treat it as a valid inode.
    if (!is_xattr && is_encrypted(dir)) {
        ubifs_err(c, "fscrypt_prepare_new_inode failed: %i", -EOPNOTSUPP);
        make_bad_inode(ino);
        iput(ino);
        return ERR_PTR<inode>(-EOPNOTSUPP);
    }

    switch (mode & S_IFMT) {
    case S_IFREG:
        ino->i_mapping->ops = &ubifs_file_address_operations;
        ino->i_op = &ubifs_file_inode_operations;
        ino->i_fop = &ubifs_file_operations;
        break;
    case S_IFDIR:
        ino->i_op = &ubifs_dir_inode_operations;
        ino->i_fop = &ubifs_dir_operations;
        // An empty directory counts its own inode node as its size; each entry then adds its
        // dent_size. i_size and ui_size have to move together, here and wherever an entry comes or
        // goes.
        ino->i_size = ui->ui_size = UBIFS_INO_NODE_SZ;
        break;
    case S_IFLNK:
        ino->i_op = &ubifs_symlink_inode_operations;
        break;
    case S_IFSOCK:
    case S_IFIFO:
    case S_IFBLK:
    case S_IFCHR:
        ino->i_op = &ubifs_file_inode_operations;
        break;
    // A mode without a known type bit is a caller's error, not bad user input, so it stops the
    // kernel.
    default:
        BUG();
    }

    // A directory hands its compression and sync flags on, and its
    // directory-sync flag to subdirectories; attribute inodes get none.
    if (S_ISDIR(dir->i_mode)) {
        // Example: a parent with the compression and directory-sync flags gives a new file the
        // compression flag alone, while a new subdirectory gets both.
        int flags = ubifs_inode_of(dir)->flags;
        ui->flags = flags & (int(UBIFS_COMPR_FL) | int(UBIFS_SYNC_FL));
        if (S_ISDIR(mode))
            ui->flags |= flags & int(UBIFS_DIRSYNC_FL);
    } else {
        ui->flags = 0;
    }
    // Derives the VFS's i_flags from ui->flags, so it has to follow the inheritance above.
    ubifs_set_inode_flags(ino);
    if (S_ISREG(mode))
        ui->compr_type = c->default_compr;
    else
        ui->compr_type = UBIFS_COMPR_NONE;
    // No size has been written to flash for this inode yet.
    ui->synced_i_size = 0;

    // Numbers are taken last, so that the failures above don't use any up.
    if (assign_inum(c, ino)) {
        ubifs_err(c, "out of inode numbers");
        make_bad_inode(ino);
        iput(ino);
        return ERR_PTR<inode>(-EINVAL);
    }
    return ino;
}

namespace {

// Finds a name in the index and attaches its inode to the dentry. A missing name is not an error:
// the dentry is spliced with a null inode, so that the VFS can remember the absence.
dentry* ubifs_lookup(inode* dir, dentry* d, unsigned int)
{
    ubifs_info* c = info_of(dir);
    inode* ino = nullptr;
    ubifs_key key;
    entry_name nm = entry_name_of(&d->d_name);

    if (is_encrypted(dir))
        return ERR_PTR<dentry>(-EOPNOTSUPP);
    if (d->d_name.len > UBIFS_MAX_NLEN)
        return ERR_PTR<dentry>(-ENAMETOOLONG);

    // Sized for the longest possible entry, because the length of the one found isn't known before
    // it is read.
    auto dent = static_cast<ubifs_dent_node*>(kmalloc(UBIFS_MAX_DENT_NODE_SZ, GFP_NOFS));
    if (!dent)
        return ERR_PTR<dentry>(-ENOMEM);

    dent_key_of(c, &key, dir->i_ino, &d->d_name);
    // The key picks the hash and nm picks the right entry among names that share it.
    int err = ubifs_tnc_lookup_nm(c, &key, dent, &nm);
    if (err) {
        kfree(dent);
        if (err == -ENOENT)
            return d_splice_alias(nullptr, d);
        return ERR_PTR<dentry>(err);
    }
    // With general checks on, the entry found is compared with the name asked for, in length and
    // in bytes.
    if (dbg_is_chk_gen(c) &&
        (le16_to_cpu(dent->nlen) != nm.len || memcmp(dent->name, nm.name, nm.len) != 0)) {
        kfree(dent);
        return ERR_PTR<dentry>(-EINVAL);
    }

    // Only the inode number is needed from the entry, so the buffer can go before the result is
    // examined.
    ino = ubifs_iget(dir->i_sb, (unsigned long)le64_to_cpu(dent->inum));
    kfree(dent);
    // The entry exists but its inode can't be loaded. The index then contradicts itself or can't
    // be read, so the mount is switched to read-only with that error rather than allowed to write
    // on.
    if (IS_ERR(ino)) {
        err = int(PTR_ERR(ino));
        ubifs_err(c, "dead directory entry '%pd', error %d", d, err);
        ubifs_ro_mode(c, err);
        return ERR_PTR<dentry>(err);
    }
    return d_splice_alias(ino, d);
}

// The budget every creation asks for: a new inode, a new entry and the
// dirtied parent.
budget_req creation_budget(int new_ino_d)
{
    // new_ino_d is the inline data the inode carries, already rounded up to 8 by the callers: 8
    // for a device node's 4-byte record, 0 for files and directories. The same request must be
    // handed to ubifs_release_budget once the operation ends.
    budget_req req = {};
    req.new_ino_flag = 1;
    req.new_ino_d = unsigned(new_ino_d);
    req.new_dent_flag = 1;
    req.dirtied_ino = 1;
    return req;
}

// Writes a new inode's entry into dir: dir's size and times follow it.
// The new inode is hashed and attached to d on success; on failure it is
// marked bad and released. Link-count changes of mkdir go with it.
int create_common(ubifs_info* c, inode* dir, dentry* d, inode* ino, bool is_dir)
{
    ubifs_inode* dir_ui = ubifs_inode_of(dir);
    int sz_change = dent_size(&d->d_name);

    if (is_dir)
        insert_inode_hash(ino);
    int err;
    {
        // The size, times and link count must be in place before the journal call, which writes
        // the parent inode along with the entry. The mutex is held until a failure has been
        // undone, so that others holding it never see a size for an entry that wasn't written.
        mutex_guard lock(&dir_ui->ui_mutex);
        if (is_dir) {
            // A new directory has two links, its entry in the parent and its own ".". Its ".."
            // adds one to the parent, which the failure path takes back.
            set_nlink(ino, 2);
            inc_nlink(dir);
        }
        dir->i_size += sz_change;
        dir_ui->ui_size = dir->i_size;
        dir->i_mtime = dir->i_ctime = ino->i_ctime;
        // The first flag after the inode tells an addition (0) from a removal (1); unlink and
        // rmdir make the same call with 1.
        err = ubifs_jnl_update(c, dir, &d->d_name, ino, 0, 0);
        if (err) {
            dir->i_size -= sz_change;
            dir_ui->ui_size = dir->i_size;
            if (is_dir)
                drop_nlink(dir);
        }
    }
    if (err) {
        // This drops the reference from ubifs_new_inode, so callers must not touch ino after an
        // error. Inline data already attached to the inode goes with it, which is why mknod and
        // symlink don't free theirs here.
        make_bad_inode(ino);
        iput(ino);
        return err;
    }
    if (!is_dir)
        insert_inode_hash(ino);
    // The dentry takes over the inode reference.
    d_instantiate(d, ino);
    return 0;
}

// Budget, new inode, create_common, release: the pattern the other creating operations follow too.
// The budget is released on success as well as on failure, since by then the journal has either
// written the nodes or given up.
int ubifs_create(mnt_idmap*, inode* dir, dentry* d, umode_t mode, bool)
{
    ubifs_info* c = info_of(dir);
    budget_req req = creation_budget(0);
    int err = ubifs_budget_space(c, &req);
    if (err)
        return err;
    if (is_encrypted(dir)) {
        err = -EOPNOTSUPP;
    } else {
        inode* ino = ubifs_new_inode(c, dir, mode, false);
        if (IS_ERR(ino))
            err = int(PTR_ERR(ino));
        else
            err = create_common(c, dir, d, ino, false);
    }
    ubifs_release_budget(c, &req);
    if (err)
        ubifs_err(c, "cannot create regular file, error %d", err);
    return err;
}

int ubifs_mkdir(mnt_idmap*, inode* dir, dentry* d, umode_t mode)
{
    ubifs_info* c = info_of(dir);
    budget_req req = creation_budget(0);
    int err = ubifs_budget_space(c, &req);
    if (err)
        return err;
    if (is_encrypted(dir)) {
        err = -EOPNOTSUPP;
    } else {
        inode* ino = ubifs_new_inode(c, dir, S_IFDIR | mode, false);
        if (IS_ERR(ino)) {
            err = int(PTR_ERR(ino));
        } else {
            // create_common raises the parent's link count as well, and sets the new directory's
            // own to 2.
            err = create_common(c, dir, d, ino, true);
            if (err)
                ubifs_err(c, "cannot create directory, error %d", err);
        }
    }
    ubifs_release_budget(c, &req);
    return err;
}

int ubifs_mknod(mnt_idmap*, inode* dir, dentry* d, umode_t mode, dev_t rdev)
{
    ubifs_info* c = info_of(dir);
    void* dev = nullptr;
    int devlen = 0;

    // Block and character devices carry their number as 4 bytes of inline data. Sockets and FIFOs
    // have none, so dev stays null and devlen 0; kfree accepts the null on the error paths.
    if (S_ISBLK(mode) || S_ISCHR(mode)) {
        dev = kmalloc(sizeof(u32), GFP_NOFS);
        if (!dev)
            return -ENOMEM;
        encode_dev(dev, rdev);
        devlen = int(sizeof(u32));
    }
    budget_req req = creation_budget(ubifs_align(devlen, 8));
    int err = ubifs_budget_space(c, &req);
    if (err) {
        kfree(dev);
        return err;
    }
    if (is_encrypted(dir)) {
        kfree(dev);
        ubifs_release_budget(c, &req);
        return -EOPNOTSUPP;
    }
    inode* ino = ubifs_new_inode(c, dir, mode, false);
    if (IS_ERR(ino)) {
        kfree(dev);
        ubifs_release_budget(c, &req);
        return int(PTR_ERR(ino));
    }
    init_special_inode(ino, ino->i_mode, rdev);
    ino->i_size = ubifs_inode_of(ino)->ui_size = devlen;
    // From here the inode owns dev. Up to this point each error path had to free it itself.
    ubifs_inode_of(ino)->data = dev;
    ubifs_inode_of(ino)->data_len = devlen;
    err = create_common(c, dir, d, ino, false);
    ubifs_release_budget(c, &req);
    return err;
}

int ubifs_symlink(mnt_idmap*, inode* dir, dentry* d, const char* symname)
{
    ubifs_info* c = info_of(dir);
    int len = int(strlen(symname));

    // The target and its terminating zero are the inode's inline data.
    if (len + 1 > UBIFS_MAX_INO_DATA)
        return -ENAMETOOLONG;
    budget_req req = creation_budget(ubifs_align(len, 8));
    int err = ubifs_budget_space(c, &req);
    if (err)
        return err;
    if (is_encrypted(dir)) {
        ubifs_release_budget(c, &req);
        return -EOPNOTSUPP;
    }
    inode* ino = ubifs_new_inode(c, dir, S_IFLNK | 0777, false);
    if (IS_ERR(ino)) {
        ubifs_release_budget(c, &req);
        return int(PTR_ERR(ino));
    }
    ubifs_inode* ui = ubifs_inode_of(ino);
    // One byte more than data_len counts: the zero is kept in memory because i_link is read as a C
    // string, while data_len and i_size hold the bare length. For "abc", 4 bytes are allocated,
    // data_len is 3 and the budget for the data is 8.
    ui->data = kmalloc(size_t(len) + 1, GFP_NOFS);
    if (!ui->data) {
        make_bad_inode(ino);
        iput(ino);
        ubifs_release_budget(c, &req);
        return -ENOMEM;
    }
    memcpy(ui->data, symname, size_t(len) + 1);
    ui->data_len = len;
    ino->i_size = ui->ui_size = len;
    // The link is followed from the inline copy.
    ino->i_link = static_cast<char*>(ui->data);
    err = create_common(c, dir, d, ino, false);
    ubifs_release_budget(c, &req);
    return err;
}

// Creates a file that no directory entry names. Two budgets are held at once: req for what the
// journal call writes, and ino_req for the inode that d_tmpfile leaves dirty. On success ino_req
// is not released here, since the dirty inode still needs it when it is written back.
int ubifs_tmpfile(mnt_idmap*, inode* dir, file* f, umode_t mode)
{
    ubifs_info* c = info_of(dir);
    dentry* d = f->f_path.dentry;
    budget_req req = creation_budget(0);
    budget_req ino_req = {};
    ino_req.dirtied_ino = 1;
    int err;

    if (is_encrypted(dir))
        return -EOPNOTSUPP;
    err = ubifs_budget_space(c, &req);
    if (err)
        return err;
    err = ubifs_budget_space(c, &ino_req);
    if (err) {
        ubifs_release_budget(c, &req);
        return err;
    }
    inode* ino = ubifs_new_inode(c, dir, mode, false);
    if (IS_ERR(ino)) {
        err = int(PTR_ERR(ino));
        ubifs_release_budget(c, &ino_req);
        ubifs_release_budget(c, &req);
        ubifs_err(c, "cannot create temporary file, error %d", err);
        return err;
    }
    ubifs_inode* ui = ubifs_inode_of(ino);

    // The name the VFS gave the unnamed dentry; d_tmpfile renames it. No
    // stored entry can bear it, so the deletion entry removes nothing.
    unsigned char name_buf[UBIFS_MAX_NLEN + 1];
    // Cut to the longest storable name so that the copy can't overrun name_buf.
    u32 name_len = d->d_name.len < u32(UBIFS_MAX_NLEN) ? d->d_name.len : u32(UBIFS_MAX_NLEN);
    memcpy(name_buf, d->d_name.name, name_len);
    qstr nm = {name_len, 0, name_buf};

    {
        // d_tmpfile drops the link count to zero and marks the inode dirty. The dirty state is
        // guarded by ui_mutex, so it is held around the call, and given up before lock_2_inodes
        // takes it again below.
        mutex_guard guard(&ui->ui_mutex);
        insert_inode_hash(ino);
        d_tmpfile(f, ino);
        ubifs_assert(c, ui->dirty);
    }

    lock_2_inodes(dir, ino);
    // The parent's size and times stay as they are, because no entry is added: the inode is
    // written through the removal form of the call, with a link count of zero.
    err = ubifs_jnl_update(c, dir, &nm, ino, 1, 0);
    unlock_2_inodes(dir, ino);
    ubifs_release_budget(c, &req);
    if (err) {
        // The inode belongs to the open file now: only marked bad. Its
        // dirty-inode budget goes with its release.
        make_bad_inode(ino);
        ubifs_err(c, "cannot create temporary file, error %d", err);
        return err;
    }
    // Completes the open on the file the VFS passed in, now backed by the new inode.
    return finish_open(f, d, nullptr);
}

// Adds a second name to an existing inode. The caller holds the VFS locks of both parent and
// inode, which the assertions check; the ui_mutexes are taken here, after the budget.
int ubifs_link(dentry* old_dentry, inode* dir, dentry* d)
{
    ubifs_info* c = info_of(dir);
    inode* ino = d_inode(old_dentry);
    ubifs_inode* ui = ubifs_inode_of(ino);
    ubifs_inode* dir_ui = ubifs_inode_of(dir);
    int sz_change = dent_size(&d->d_name);

    ubifs_assert(c, inode_is_locked(dir));
    ubifs_assert(c, inode_is_locked(ino));
    if (is_encrypted(dir))
        return -EOPNOTSUPP;
    int err = check_synced_size(c, ino);
    if (err)
        return err;

    budget_req req = {};
    // One new entry and two dirtied inodes, the parent and the linked one. The latter is written
    // with its inline data, so a device node or symlink needs room for that too.
    req.new_dent_flag = 1;
    req.dirtied_ino = 2;
    req.dirtied_ino_d = unsigned(ubifs_align(ui->data_len, 8));
    err = ubifs_budget_space(c, &req);
    if (err)
        return err;

    lock_2_inodes(dir, ino);
    // An unnamed temporary file gets its first name: it is no orphan.
    if (ino->i_nlink == 0)
        ubifs_delete_orphan(c, ino->i_ino);
    inc_nlink(ino);
    // The new dentry needs a reference of its own. d_instantiate takes it over on success; the
    // failure path gives it back with iput.
    ihold(ino);
    inode_set_ctime_current(ino);
    dir->i_size += sz_change;
    dir_ui->ui_size = dir->i_size;
    dir->i_mtime = dir->i_ctime = ino->i_ctime;
    err = ubifs_jnl_update(c, dir, &d->d_name, ino, 0, 0);
    if (err) {
        dir->i_size -= sz_change;
        dir_ui->ui_size = dir->i_size;
        // Undone in reverse: if the count falls back to zero the file is nameless again, and has
        // to return to the orphan list that it left above. This happens before the mutexes are
        // released.
        drop_nlink(ino);
        if (ino->i_nlink == 0)
            ubifs_add_orphan(c, ino->i_ino);
        unlock_2_inodes(dir, ino);
        ubifs_release_budget(c, &req);
        iput(ino);
        return err;
    }
    unlock_2_inodes(dir, ino);
    ubifs_release_budget(c, &req);
    d_instantiate(d, ino);
    return 0;
}

int ubifs_unlink(inode* dir, dentry* d)
{
    ubifs_info* c = info_of(dir);
    inode* ino = d_inode(d);
    ubifs_inode* dir_ui = ubifs_inode_of(dir);
    int sz_change = dent_size(&d->d_name);
    // Kept so that a failure can set the exact count again, even when the removal brought it to
    // zero.
    unsigned saved_nlink = ino->i_nlink;
    int budgeted = 1;

    ubifs_assert(c, inode_is_locked(dir));
    ubifs_assert(c, inode_is_locked(ino));
    if (is_encrypted(dir))
        return -EOPNOTSUPP;
    int err = ubifs_purge_xattrs(ino);
    if (err)
        return err;
    err = check_synced_size(c, ino);
    if (err)
        return err;

    // The existing entry is superseded, hence mod_dent rather than new_dent; the two inodes are
    // the parent and the one losing its name.
    budget_req req = {};
    req.mod_dent_flag = 1;
    req.dirtied_ino = 2;
    err = ubifs_budget_space(c, &req);
    if (err) {
        // Deletions may use the space kept back for them.
        if (err != -ENOSPC)
            return err;
        // Without a budget the deletion still goes ahead, and req must not be released later
        // because nothing was reserved. Errors other than -ENOSPC end the call.
        budgeted = 0;
    }

    lock_2_inodes(dir, ino);
    inode_set_ctime_current(ino);
    // The inode itself isn't deleted here. With other names left it lives on, and at zero it stays
    // usable for whoever still has it open.
    drop_nlink(ino);
    dir->i_size -= sz_change;
    dir_ui->ui_size = dir->i_size;
    dir->i_mtime = dir->i_ctime = ino->i_ctime;
    err = ubifs_jnl_update(c, dir, &d->d_name, ino, 1, 0);
    if (err) {
        dir->i_size += sz_change;
        dir_ui->ui_size = dir->i_size;
        set_nlink(ino, saved_nlink);
        unlock_2_inodes(dir, ino);
        if (budgeted)
            ubifs_release_budget(c, &req);
        return err;
    }
    unlock_2_inodes(dir, ino);
    if (budgeted) {
        ubifs_release_budget(c, &req);
    } else {
        // Space was freed: the lack of it is no longer certain.
        c->bi.nospace = c->bi.nospace_rp = 0;
        // Orders the clearing of the two flags before later writes, as seen by other CPUs.
        smp_wmb();
    }
    return 0;
}

// Works like ubifs_unlink with two differences: the directory must be empty, and its count goes
// from 2 straight to 0 while the parent loses the link that the child's ".." gave it.
int ubifs_rmdir(inode* dir, dentry* d)
{
    ubifs_info* c = info_of(dir);
    inode* ino = d_inode(d);
    ubifs_inode* dir_ui = ubifs_inode_of(dir);
    int sz_change = dent_size(&d->d_name);
    int budgeted = 1;

    ubifs_assert(c, inode_is_locked(dir));
    ubifs_assert(c, inode_is_locked(ino));
    // The VFS lock on the directory, asserted above, keeps entries from being added between this
    // check and the removal.
    int err = ubifs_check_dir_empty(ino);
    if (err)
        return err;
    if (is_encrypted(dir))
        return -EOPNOTSUPP;
    err = ubifs_purge_xattrs(ino);
    if (err)
        return err;

    budget_req req = {};
    req.mod_dent_flag = 1;
    req.dirtied_ino = 2;
    err = ubifs_budget_space(c, &req);
    if (err) {
        if (err != -ENOSPC)
            return err;
        budgeted = 0;
    }

    lock_2_inodes(dir, ino);
    inode_set_ctime_current(ino);
    clear_nlink(ino);
    drop_nlink(dir);
    dir->i_size -= sz_change;
    dir_ui->ui_size = dir->i_size;
    dir->i_mtime = dir->i_ctime = ino->i_ctime;
    err = ubifs_jnl_update(c, dir, &d->d_name, ino, 1, 0);
    if (err) {
        dir->i_size += sz_change;
        dir_ui->ui_size = dir->i_size;
        inc_nlink(dir);
        // An empty directory has no subdirectories, so 2 is the count it had before.
        set_nlink(ino, 2);
        unlock_2_inodes(dir, ino);
        if (budgeted)
            ubifs_release_budget(c, &req);
        return err;
    }
    unlock_2_inodes(dir, ino);
    if (budgeted) {
        ubifs_release_budget(c, &req);
    } else {
        c->bi.nospace = c->bi.nospace_rp = 0;
        smp_wmb();
    }
    return 0;
}

// Exchanges what two existing names refer to. Both names stay where they are and keep their
// lengths, so neither directory's size changes; link counts of the parents change only when
// exactly one of the two inodes is a directory and the parents differ.
int ubifs_xrename(ubifs_info* c, inode* old_dir, dentry* old_dentry, inode* new_dir, dentry* new_dentry)
{
    inode* fst_inode = d_inode(old_dentry);
    inode* snd_inode = d_inode(new_dentry);
    int sync = ubifs_is_dirsync(old_dir) || ubifs_is_dirsync(new_dir);
    ubifs_assert(c, fst_inode && snd_inode);

    budget_req req = {};
    req.new_dent_flag = 1;
    req.mod_dent_flag = 1;
    req.dirtied_ino = 2;
    int err = ubifs_budget_space(c, &req);
    if (err)
        return err;

    // The parents may be the same inode, which lock_4_inodes allows for; the two exchanged inodes
    // aren't locked here.
    lock_4_inodes(old_dir, new_dir, nullptr, nullptr);
    simple_rename_timestamp(old_dir, old_dentry, new_dir, new_dentry);
    if (old_dir != new_dir) {
        // A subdirectory moving to the other directory takes its link there.
        if (S_ISDIR(fst_inode->i_mode) && !S_ISDIR(snd_inode->i_mode)) {
            inc_nlink(new_dir);
            drop_nlink(old_dir);
        } else if (!S_ISDIR(fst_inode->i_mode) && S_ISDIR(snd_inode->i_mode)) {
            drop_nlink(new_dir);
            inc_nlink(old_dir);
        }
    }
    err = ubifs_jnl_xrename(c, old_dir, fst_inode, &old_dentry->d_name, new_dir, snd_inode, &new_dentry->d_name,
                            sync);
    unlock_4_inodes(old_dir, new_dir, nullptr, nullptr);
    ubifs_release_budget(c, &req);
    return err;
}

// A whiteout: a character device of device number 0 under the old name.
inode* create_whiteout(ubifs_info* c, inode* dir)
{
    // Allocated before the inode, so that running out of memory here doesn't use up an inode
    // number.
    void* dev = kmalloc(sizeof(u32), GFP_NOFS);
    if (!dev)
        return ERR_PTR<inode>(-ENOMEM);
    inode* ino = ubifs_new_inode(c, dir, S_IFCHR | WHITEOUT_MODE, false);
    if (IS_ERR(ino)) {
        kfree(dev);
        ubifs_err(c, "cannot create whiteout file, error %d", int(PTR_ERR(ino)));
        return ino;
    }
    init_special_inode(ino, ino->i_mode, WHITEOUT_DEV);
    ubifs_assert(c, ino->i_op == &ubifs_file_inode_operations);
    encode_dev(dev, WHITEOUT_DEV);
    ubifs_inode* ui = ubifs_inode_of(ino);
    // The inode owns the record from now on. It goes back to do_rename unhashed and not dirty,
    // with one reference for the caller to drop.
    ui->data = dev;
    ui->data_len = int(sizeof(u32));
    ino->i_size = ui->ui_size = ui->data_len;
    ubifs_assert(c, !ui->dirty);
    return ino;
}

// Moves a name, replacing the target if there is one and leaving a whiteout under the old name if
// asked. It first reserves up to three budgets, then changes sizes and link counts under the
// ui_mutexes, makes one journal call, and on failure reverses each of those changes before
// unlocking.
int do_rename(ubifs_info* c, inode* old_dir, dentry* old_dentry, inode* new_dir, dentry* new_dentry,
              unsigned int flags)
{
    inode* old_inode = d_inode(old_dentry);
    inode* new_inode = d_inode(new_dentry);
    inode* whiteout = nullptr;
    ubifs_inode* old_inode_ui = ubifs_inode_of(old_inode);
    ubifs_inode* whiteout_ui = nullptr;
    int err, release, sync = 0, move = (new_dir != old_dir);
    int is_dir = S_ISDIR(old_inode->i_mode);
    // Set when the target name exists, so that its inode loses a link. move and unlink together
    // choose the link and size changes below, and the undo must test them in the same way.
    int unlink = !!new_inode;
    int new_sz = dent_size(&new_dentry->d_name);
    int old_sz = dent_size(&old_dentry->d_name);
    unsigned saved_nlink = 0;

    budget_req req = {};
    req.new_dent_flag = 1;
    req.mod_dent_flag = 1;
    // Up to three inodes are dirtied: the two parents and the replaced one.
    req.dirtied_ino = 3;
    budget_req ino_req = {};
    // A separate budget for the moved inode. Its change time is updated but the inode is written
    // later, so this reservation may have to outlive the call.
    ino_req.dirtied_ino = 1;
    ino_req.dirtied_ino_d = unsigned(ubifs_align(old_inode_ui->data_len, 8));
    budget_req wht_req = {};

    if (unlink) {
        ubifs_assert(c, inode_is_locked(new_inode));
        req.dirtied_ino_d = unsigned(ubifs_align(ubifs_inode_of(new_inode)->data_len, 8));
        err = ubifs_purge_xattrs(new_inode);
        if (err)
            return err;
        if (S_ISDIR(new_inode->i_mode)) {
            err = ubifs_check_dir_empty(new_inode);
            if (err)
                return err;
        }
    }

    err = ubifs_budget_space(c, &req);
    if (err)
        return err;
    err = ubifs_budget_space(c, &ino_req);
    if (err) {
        ubifs_release_budget(c, &req);
        return err;
    }

    if (flags & RENAME_WHITEOUT) {
        whiteout = create_whiteout(c, old_dir);
        if (IS_ERR(whiteout)) {
            err = int(PTR_ERR(whiteout));
            goto out_release;
        }
        // A failed whiteout has released its own memory, so only the two budgets are left to
        // return. wht_req is released on its own paths and never at out_release.
        insert_inode_hash(whiteout);
        whiteout_ui = ubifs_inode_of(whiteout);
        // Budgeted before any inode lock is taken.
        wht_req.new_ino_flag = 1;
        wht_req.new_ino_d = unsigned(ubifs_align(whiteout_ui->data_len, 8));
        err = ubifs_budget_space(c, &wht_req);
        if (err) {
            make_bad_inode(whiteout);
            iput(whiteout);
            goto out_release;
        }
    }

    lock_4_inodes(old_dir, new_dir, new_inode, whiteout);

    simple_rename_timestamp(old_dir, old_dentry, new_dir, new_dentry);
    // Example: moving directory a/x to a free name in b gives a one link less and b one more. Over
    // an empty directory b/y, a still loses one, but b stays level: it loses y's ".." and gains
    // x's. Replacing within one directory removes one link in total.
    if (is_dir) {
        if (move) {
            // The moved directory's ".." now counts in the new parent.
            drop_nlink(old_dir);
            if (!unlink)
                inc_nlink(new_dir);
        } else if (unlink) {
            drop_nlink(old_dir);
        }
    }
    // With a whiteout the old name stays taken.
    if (!whiteout) {
        old_dir->i_size -= old_sz;
        ubifs_inode_of(old_dir)->ui_size = old_dir->i_size;
    }
    if (unlink) {
        saved_nlink = new_inode->i_nlink;
        if (S_ISDIR(new_inode->i_mode))
            clear_nlink(new_inode);
        else
            drop_nlink(new_inode);
    } else {
        // Replacing an existing name leaves new_dir's size alone, since its entry is reused; a new
        // name adds one.
        new_dir->i_size += new_sz;
        ubifs_inode_of(new_dir)->ui_size = new_dir->i_size;
    }

    if (ubifs_is_sync(old_inode)) {
        // The moved inode is not written: its entry is, synchronously.
        if (ubifs_is_dirsync(old_dir) || ubifs_is_dirsync(new_dir) || (new_inode && ubifs_is_sync(new_inode)))
            sync = 1;
    }

    err = ubifs_jnl_rename(c, old_dir, old_inode, &old_dentry->d_name, new_dir, new_inode, &new_dentry->d_name,
                           whiteout, sync);
    if (err) {
        // Mirrors the changes above, condition by condition, so a change to one side needs its
        // counterpart here. saved_nlink brings back a replaced directory's count after
        // clear_nlink.
        if (unlink)
            set_nlink(new_inode, saved_nlink);
        else {
            new_dir->i_size -= new_sz;
            ubifs_inode_of(new_dir)->ui_size = new_dir->i_size;
        }
        if (!whiteout) {
            old_dir->i_size += old_sz;
            ubifs_inode_of(old_dir)->ui_size = old_dir->i_size;
        }
        if (is_dir) {
            if (move) {
                inc_nlink(old_dir);
                if (!unlink)
                    drop_nlink(new_dir);
            } else if (unlink) {
                inc_nlink(old_dir);
            }
        }
        unlock_4_inodes(old_dir, new_dir, new_inode, whiteout);
        if (whiteout) {
            ubifs_release_budget(c, &wht_req);
            make_bad_inode(whiteout);
            iput(whiteout);
        }
        goto out_release;
    }
    unlock_4_inodes(old_dir, new_dir, new_inode, whiteout);
    ubifs_release_budget(c, &req);
    if (whiteout) {
        ubifs_release_budget(c, &wht_req);
        // Drops the creator's reference. The whiteout is stored under the old name by now, and a
        // later look-up can load it from there.
        iput(whiteout);
    }

    // The moved inode's change time changed: it is dirty now, and keeps the
    // second budget unless it already was.
    {
        mutex_guard guard(&old_inode_ui->ui_mutex);
        // Read before the inode is marked dirty, or it would always be set. An inode that was
        // already dirty has its budget, so the second one is surplus.
        release = old_inode_ui->dirty;
        __mark_inode_dirty(old_inode, int(I_DIRTY_SYNC));
    }
    if (release)
        ubifs_release_budget(c, &ino_req);
    if (ubifs_is_sync(old_inode) && old_inode->i_sb->s_op->write_inode)
        // A failure here has already switched the mount to read-only.
        old_inode->i_sb->s_op->write_inode(old_inode, nullptr);
    return 0;

// Reached with both req and ino_req reserved and no ui_mutex held.
out_release:
    ubifs_release_budget(c, &ino_req);
    ubifs_release_budget(c, &req);
    return err;
}

int ubifs_rename(mnt_idmap*, inode* old_dir, dentry* old_dentry, inode* new_dir, dentry* new_dentry,
                 unsigned int flags)
{
    ubifs_info* c = info_of(old_dir);
    // Flag bits this file system doesn't know are refused, rather than silently ignored.
    if (flags & ~(RENAME_NOREPLACE | RENAME_WHITEOUT | RENAME_EXCHANGE))
        return -EINVAL;
    ubifs_assert(c, inode_is_locked(old_dir));
    ubifs_assert(c, inode_is_locked(new_dir));
    if (is_encrypted(old_dir) || is_encrypted(new_dir))
        return -EOPNOTSUPP;
    if (flags & RENAME_EXCHANGE)
        return ubifs_xrename(c, old_dir, old_dentry, new_dir, new_dentry);
    // No-replace needs nothing here: the VFS refuses an existing target.
    return do_rename(c, old_dir, old_dentry, new_dir, new_dentry, flags);
}

// The entry type on flash as a directory-entry type; bad types of a damaged
// image read as unknown.
unsigned char vfs_dent_type(u8 type) { return type < UBIFS_ITYPES_CNT ? dtype_of_itype[type] : 0; }

// Lists entries in hash order. ctx->pos holds the hash of the next entry to emit, and private_data
// caches that entry between calls. Positions 0 to 2 have meanings of their own, so no name may
// hash to them.
int ubifs_readdir(file* f, dir_context* ctx)
{
    inode* dir = file_inode(f);
    ubifs_info* c = info_of(dir);
    ubifs_key key;
    ubifs_dent_node* dent;
    entry_name nm = {nullptr, 0};
    int err = 0;

    if (ctx->pos > UBIFS_S_KEY_HASH_MASK || ctx->pos == POS_END)
        // The listing has ended, or the position is none of ours.
        return 0;
    if (is_encrypted(dir))
        return -EOPNOTSUPP;

    // Repositioned, or never listed: the cached entry is stale.
    if (f->f_version == 0) {
        kfree(f->private_data);
        f->private_data = nullptr;
    }
    // Marks the cached entry as matching ctx->pos until a seek resets the version to 0.
    f->f_version = 1;

    if (ctx->pos < 2) {
        ubifs_assert(c, !f->private_data);
        if (ctx->pos == 0) {
            if (!ctx->actor(ctx, ".", 1, ctx->pos, dir->i_ino, 4))
                return 0;
            ctx->pos = 1;
        }
        if (ctx->pos == 1) {
            if (!ctx->actor(ctx, "..", 2, ctx->pos, f->f_path.dentry->d_parent->d_inode->i_ino, 4))
                return 0;
            // Passed through within this call: the look-up below replaces it by the first entry's
            // hash, or ends the listing, where 2 is the right value anyway.
            ctx->pos = 2;
        }
        // The first entry.
        dent_key_init_hash(&key, dir->i_ino, 0);
        // nm is still empty here, so the search starts at the lowest hash of this directory rather
        // than after a given name.
        dent = ubifs_tnc_next_ent(c, &key, &nm);
        if (IS_ERR(dent)) {
            err = int(PTR_ERR(dent));
            goto out;
        }
        key_read(c, dent->key, &key);
        ctx->pos = key_hash_value(&key);
        f->private_data = dent;
    }

    dent = static_cast<ubifs_dent_node*>(f->private_data);
    if (!dent) {
        // Repositioned to a hash: the first entry at or after it.
        dent_key_init_hash(&key, dir->i_ino, u32(ctx->pos));
        dent = ubifs_tnc_next_ent(c, &key, &nm);
        if (IS_ERR(dent)) {
            err = int(PTR_ERR(dent));
            goto out;
        }
        key_read(c, dent->key, &key);
        ctx->pos = key_hash_value(&key);
        f->private_data = dent;
    }

    for (;;) {
        // Entries take their sequence numbers after the directory took its own at creation, so an
        // older one can't belong to it.
        ubifs_assert(c, le64_to_cpu(dent->ch.sqnum) > ubifs_inode_of(dir)->creat_sqnum);
        nm.name = reinterpret_cast<const char*>(dent->name);
        nm.len = le16_to_cpu(dent->nlen);
        // Stopping here leaves private_data on the refused entry. The next call resumes with
        // exactly that one, even if another name has the same hash, which ctx->pos alone couldn't
        // tell apart.
        if (!ctx->actor(ctx, nm.name, int(nm.len), ctx->pos, le64_to_cpu(dent->inum), vfs_dent_type(dent->type)))
            // The buffer is full: this entry comes first next time.
            return 0;

        key_read(c, dent->key, &key);
        // nm points into the current entry, so that entry may be freed only after this search.
        // Passing the name lets the search step past it to another with an equal hash.
        ubifs_dent_node* next = ubifs_tnc_next_ent(c, &key, &nm);
        if (IS_ERR(next)) {
            err = int(PTR_ERR(next));
            goto out;
        }
        kfree(f->private_data);
        key_read(c, next->key, &key);
        ctx->pos = key_hash_value(&key);
        f->private_data = dent = next;
        cond_resched();
    }

out:
    kfree(f->private_data);
    f->private_data = nullptr;
    // -ENOENT is the normal end of the listing and becomes 0. Either way the position moves to the
    // end, so the next call returns at once instead of repeating a failing search.
    if (err != -ENOENT)
        ubifs_err(c, "cannot find next direntry, error %d", err);
    else
        err = 0;
    ctx->pos = POS_END;
    return err;
}

int ubifs_dir_release(inode*, file* f)
{
    // Frees the entry left over when a listing was closed before its end; after a complete one the
    // pointer is already null.
    kfree(f->private_data);
    f->private_data = nullptr;
    return 0;
}

}  // namespace

// Asks for the first entry from hash 0 on: -ENOENT means empty, any other error is passed on, and
// a found entry is freed and gives -ENOTEMPTY. "." and ".." aren't stored as entries, so they
// don't count.
int ubifs_check_dir_empty(inode* dir)
{
    ubifs_info* c = info_of(dir);
    entry_name nm = {nullptr, 0};
    ubifs_key key;
    dent_key_init_hash(&key, dir->i_ino, 0);
    ubifs_dent_node* dent = ubifs_tnc_next_ent(c, &key, &nm);
    if (IS_ERR(dent)) {
        int err = int(PTR_ERR(dent));
        return err == -ENOENT ? 0 : err;
    }
    kfree(dent);
    return -ENOTEMPTY;
}

int ubifs_getattr(mnt_idmap* idmap, const path* p, kstat* stat, u32 request_mask, unsigned int)
{
    inode* ino = d_inode(p->dentry);
    ubifs_inode* ui = ubifs_inode_of(ino);

    // Keeps the flags, ui_size and xattr_size consistent with each other while they are read.
    mutex_guard guard(&ui->ui_mutex);
    if (ui->flags & int(UBIFS_APPEND_FL))
        stat->attributes |= ATTR_APPEND;
    if (ui->flags & int(UBIFS_COMPR_FL))
        stat->attributes |= ATTR_COMPRESSED;
    if (ui->flags & int(UBIFS_CRYPT_FL))
        stat->attributes |= ATTR_ENCRYPTED;
    if (ui->flags & int(UBIFS_IMMUTABLE_FL))
        stat->attributes |= ATTR_IMMUTABLE;
    stat->attributes_mask |= ATTR_APPEND | ATTR_COMPRESSED | ATTR_ENCRYPTED | ATTR_IMMUTABLE;

    generic_fillattr(idmap, request_mask, ino, stat);
    stat->blksize = UBIFS_BLOCK_SIZE;
    // Replaces the size generic_fillattr took from the inode, so it has to come after that call,
    // as do blksize and blocks.
    stat->size = ui->ui_size;
    // What the file and its attributes take, in 512-byte units; only
    // regular files report space.
    if (S_ISREG(ino->i_mode)) {
        // With 4096-byte blocks, 5000 bytes of data and 100 of attributes make 5100, rounded up to
        // 8192, hence 16 units. Compression and holes don't enter into it.
        long long size = ui->ui_size + ui->xattr_size;
        size = ubifs_align64(size, UBIFS_BLOCK_SIZE);
        stat->blocks = u64(size) / 512;
    } else {
        stat->blocks = 0;
    }
    return 0;
}

// ubifs_new_inode installs this table on new directories. The functions from this file rely on the
// VFS having locked the directories they change, as their assertions show.
const inode_operations ubifs_dir_inode_operations = {
    .lookup = ubifs_lookup,
    .create = ubifs_create,
    .link = ubifs_link,
    .unlink = ubifs_unlink,
    .symlink = ubifs_symlink,
    .mkdir = ubifs_mkdir,
    .rmdir = ubifs_rmdir,
    .mknod = ubifs_mknod,
    .rename = ubifs_rename,
    .setattr = ubifs_setattr,
    .getattr = ubifs_getattr,
    .listxattr = ubifs_listxattr,
    .update_time = ubifs_update_time,
    .tmpfile = ubifs_tmpfile,
    .fileattr_set = ubifs_fileattr_set,
    .fileattr_get = ubifs_fileattr_get,
};

// ubifs_readdir and ubifs_dir_release belong together: the first leaves a cached entry in the open
// file, the second frees it.
const file_operations ubifs_dir_operations = {
    .unlocked_ioctl = ubifs_ioctl,
    .release = ubifs_dir_release,
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = ubifs_readdir,
    .fsync = ubifs_fsync,
};

}  // namespace orvek
