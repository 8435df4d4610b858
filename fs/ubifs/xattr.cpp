// UBIFS extended attributes. Each attribute is a hidden inode whose inline
// data is the value, named from its host by an attribute entry (the host's
// inode number, the entry key type and a hash of the full name). Creating,
// changing and removing an attribute are each one journal operation that
// writes the entry, the attribute inode and the host together; the host
// counts its attributes, their names' lengths and the space they take.
#include <orvek/capability.h>
#include <orvek/dcache.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/xattr.h>

#include "flash.h"
#include "journal.h"
#include "lpt.h"
#include "tnc.h"
#include "ubifs.h"
#include "ubifs_info.h"

namespace orvek {

namespace {

// What an attribute entry of a name of n bytes, and a value of s bytes,
// count in the host's xattr_size.
int entry_bytes(int n) { return ubifs_align(UBIFS_DENT_NODE_SZ + n + 1, 8); }
// Both sums round up to a multiple of 8, so values of nearly equal length can count the same. What
// was added with this pair must be taken off with it too, or the host's xattr_size drifts.
int value_bytes(int s) { return ubifs_align(UBIFS_INO_NODE_SZ + s + 1, 8); }

// The name a handler is given is stored in full; only its total counts.
constexpr u32 MAX_XATTR_NAMES = 65536;

// Attribute inodes are reached through their host only.
const address_space_operations empty_aops = {};
const inode_operations empty_iops = {};
const file_operations empty_fops = {};

// The key holds the host's inode number and a hash, so two names of one host can share a key.
// Callers therefore pass the full name to ubifs_tnc_lookup_nm as well.
void xent_key_of(ubifs_info* c, ubifs_key* key, unsigned long host_inum, const qstr* nm)
{
    u32 hash = c->key_hash(reinterpret_cast<const char*>(nm->name), int(nm->len));
    // A hash with bits outside the mask would spill out of the key's hash field.
    ubifs_assert(c, !(hash & ~UBIFS_S_KEY_HASH_MASK));
    xent_key_init_hash(key, host_inum, hash);
}

// The attribute inode an entry names; an inode that is no attribute is a
// damaged entry.
inode* iget_xattr(ubifs_info* c, unsigned long inum)
{
    // On success the caller owns one inode reference and must iput it; on an error return none is
    // held.
    inode* ino = ubifs_iget(c->vfs_sb, inum);
    if (IS_ERR(ino)) {
        ubifs_err(c, "dead extended attribute entry, error %d", int(PTR_ERR(ino)));
        return ino;
    }
    if (ubifs_inode_of(ino)->xattr)
        return ino;
    ubifs_err(c, "corrupt extended attribute entry");
    iput(ino);
    return ERR_PTR<inode>(-EINVAL);
}

// Adds an attribute the caller has just looked up and not found, with the host's xattr_sem held
// for writing. The limits come first, then the budget, the inode and the journal write; a failure
// undoes what the earlier steps did.
int create_xattr(ubifs_info* c, inode* host, const qstr* nm, const void* value, int size)
{
    ubifs_inode* host_ui = ubifs_inode_of(host);
    int max_xattrs = ubifs_xattr_max_cnt(c);
    int err;

    // A count equal to the maximum is legal but takes no more; ubifs_purge_xattrs acts just on
    // counts above it.
    if (host_ui->xattr_cnt >= unsigned(max_xattrs)) {
        ubifs_err(c, "inode %lu already has too many xattrs (%d), cannot create more", host->i_ino,
                  int(host_ui->xattr_cnt));
        return -ENOSPC;
    }
    // The names must fit one listing buffer.
    u32 names_len = host_ui->xattr_names + host_ui->xattr_cnt + nm->len + 1;
    // The sum allows a zero byte after each name. With 2 names of 10 bytes in total, adding one of
    // 5 gives 10 + 2 + 5 + 1 = 18, which is 15 name bytes and 3 zeros.
    if (names_len > MAX_XATTR_NAMES) {
        ubifs_err(c, "cannot add one more xattr name to inode %lu, total names length would become %d, max. is %d",
                  host->i_ino, int(names_len), int(MAX_XATTR_NAMES));
        return -ENOSPC;
    }

    // Space is reserved before anything changes: a new inode with its value, a new entry, and the
    // host's inode rewritten along with its own inline data.
    budget_req req = {};
    req.new_ino_flag = 1;
    req.new_ino_d = unsigned(ubifs_align(size, 8));
    req.new_dent_flag = 1;
    req.dirtied_ino = 1;
    req.dirtied_ino_d = unsigned(ubifs_align(host_ui->data_len, 8));
    err = ubifs_budget_space(c, &req);
    if (err)
        return err;

    inode* ino = ubifs_new_inode(c, host, S_IFREG | 0777, true);
    if (IS_ERR(ino)) {
        err = int(PTR_ERR(ino));
        goto out_budg;
    }
    {
        ubifs_inode* ui = ubifs_inode_of(ino);
        ino->i_mapping->ops = &empty_aops;
        ino->i_op = &empty_iops;
        ino->i_fop = &empty_fops;
        ino->i_flags |= S_SYNC | S_NOATIME | S_NOCMTIME;
        ui->xattr = 1;
        ui->flags |= int(UBIFS_XATTR_FL);
        // The extra byte holds an ending zero that data_len does not count, and it gives an empty
        // value a real buffer too. GFP_NOFS keeps the allocation from re-entering the file system
        // while xattr_sem is held.
        ui->data = kmalloc(size_t(size) + 1, GFP_NOFS);
        if (!ui->data) {
            err = -ENOMEM;
            goto out_free;
        }
        memcpy(ui->data, value, size_t(size));
        static_cast<char*>(ui->data)[size] = 0;
        ino->i_size = ui->ui_size = size;
        ui->data_len = size;

        // The mutex is held from the first counter change to the end of the journal write, so the
        // host inode that is written carries totals matching the new entry. The counters must
        // change before the journal call for the same reason.
        mutex_guard lock(&host_ui->ui_mutex);
        inode_set_ctime_current(host);
        host_ui->xattr_cnt += 1;
        host_ui->xattr_size += unsigned(entry_bytes(int(nm->len)) + value_bytes(size));
        host_ui->xattr_names += nm->len;
        // The encryption context marks its host.
        int was_crypt = host_ui->flags & int(UBIFS_CRYPT_FL);
        if (nm->len == 1 && nm->name[0] == 'c')
            host_ui->flags |= int(UBIFS_CRYPT_FL);

        // A failure here is rolled back with the same sums that were added above, still under
        // ui_mutex.
        err = ubifs_jnl_update(c, host, nm, ino, 0, 1);
        if (err) {
            host_ui->xattr_cnt -= 1;
            host_ui->xattr_size -= unsigned(entry_bytes(int(nm->len)) + value_bytes(size));
            host_ui->xattr_names -= nm->len;
            // A host that was marked before this call keeps its mark; the flag is cleared just
            // when this call set it.
            if (!was_crypt)
                host_ui->flags &= ~int(UBIFS_CRYPT_FL);
            // Jumping out of the block runs the guard's destructor, so ui_mutex is released before
            // the inode is put.
            goto out_free;
        }
        // Runs after the journal write has succeeded, so a mark that was rolled back is not passed
        // on to the host's inode flags.
        ubifs_set_inode_flags(host);
    }
    ubifs_release_budget(c, &req);
    // The inode becomes findable by number once its entry is in the journal. A failed creation
    // leaves nothing in the inode hash.
    insert_inode_hash(ino);
    iput(ino);
    return 0;

// The half-made inode is marked bad before its last reference goes, so it is not handled as a live
// attribute. Its value buffer, if there is one, stays with the inode and is not freed here.
out_free:
    make_bad_inode(ino);
    iput(ino);
out_budg:
    ubifs_release_budget(c, &req);
    return err;
}

// Swaps in a new value and rewrites the attribute inode and the host; the entry stays as it is
// because name and inode number do not change. The caller holds xattr_sem for writing, which keeps
// ubifs_xattr_get from copying out of the buffer being freed.
int change_xattr(ubifs_info* c, inode* host, inode* ino, const void* value, int size)
{
    ubifs_inode* host_ui = ubifs_inode_of(host);
    ubifs_inode* ui = ubifs_inode_of(ino);
    int err, old_size;

    ubifs_assert(c, ui->data_len == ino->i_size);
    budget_req req = {};
    // Two inodes are rewritten. The data part covers the new value's length, not the old one's,
    // since the new value is what gets written.
    req.dirtied_ino = 2;
    req.dirtied_ino_d = unsigned(ubifs_align(size, 8) + ubifs_align(host_ui->data_len, 8));
    err = ubifs_budget_space(c, &req);
    if (err)
        return err;

    // The new buffer is allocated and filled before the old one is freed, so running out of memory
    // leaves the old value in place.
    void* buf = kmalloc(size_t(size) + 1, GFP_NOFS);
    if (!buf) {
        ubifs_release_budget(c, &req);
        return -ENOMEM;
    }
    memcpy(buf, value, size_t(size));
    static_cast<char*>(buf)[size] = 0;
    // The old length must be saved before data_len is overwritten; the host's sum and its rollback
    // both need it.
    old_size = ui->data_len;
    kfree(ui->data);
    ui->data = buf;
    ino->i_size = ui->ui_size = size;
    ui->data_len = size;

    {
        mutex_guard lock(&host_ui->ui_mutex);
        inode_set_ctime_current(host);
        // The name part of the sum is unchanged, so just the value part is exchanged.
        host_ui->xattr_size -= unsigned(value_bytes(old_size));
        host_ui->xattr_size += unsigned(value_bytes(size));
        err = ubifs_jnl_change_xattr(c, ino, host);
        if (err) {
            host_ui->xattr_size -= unsigned(value_bytes(size));
            host_ui->xattr_size += unsigned(value_bytes(old_size));
        }
    }
    // The old value is already freed and cannot be put back, so after a failed journal write the
    // inode is marked bad and its cached value is no longer relied on.
    if (err)
        make_bad_inode(ino);
    ubifs_release_budget(c, &req);
    return err;
}

// Deletes one attribute whose inode has no links left.
int remove_xattr(ubifs_info* c, inode* host, inode* ino, const qstr* nm)
{
    // Both callers hold xattr_sem for writing and have cleared the link count; on an error they
    // set it back to 1 themselves.
    ubifs_inode* host_ui = ubifs_inode_of(host);
    ubifs_inode* ui = ubifs_inode_of(ino);

    ubifs_assert(c, ui->data_len == ino->i_size);
    // The budget covers the attribute inode, the host with its inline data, and the change to the
    // entry.
    budget_req req = {};
    req.dirtied_ino = 2;
    req.mod_dent_flag = 1;
    req.dirtied_ino_d = unsigned(ubifs_align(host_ui->data_len, 8));
    int err = ubifs_budget_space(c, &req);
    if (err)
        return err;

    {
        mutex_guard lock(&host_ui->ui_mutex);
        inode_set_ctime_current(host);
        // The counters drop before the journal call because the host inode it writes must no
        // longer count this attribute. A failure adds the same amounts back under the same mutex.
        host_ui->xattr_cnt -= 1;
        host_ui->xattr_size -= unsigned(entry_bytes(int(nm->len)) + value_bytes(ui->data_len));
        host_ui->xattr_names -= nm->len;
        err = ubifs_jnl_delete_xattr(c, host, ino, nm);
        if (err) {
            host_ui->xattr_cnt += 1;
            host_ui->xattr_size += unsigned(entry_bytes(int(nm->len)) + value_bytes(ui->data_len));
            host_ui->xattr_names += nm->len;
        }
    }
    ubifs_release_budget(c, &req);
    if (err)
        make_bad_inode(ino);
    return err;
}

// Removes an attribute by its full name, with the host's inode lock held by the caller. The lookup
// finds the entry, the entry gives the inode, and remove_xattr deletes both.
int ubifs_xattr_remove(inode* host, const char* name)
{
    ubifs_info* c = info_of(host);
    ubifs_inode* host_ui = ubifs_inode_of(host);
    size_t len = strlen(name);
    qstr nm = {u32(len), 0, reinterpret_cast<const unsigned char*>(name)};
    entry_name enm = {name, u32(len)};
    ubifs_key key;
    int err;

    ubifs_assert(c, inode_is_locked(host));
    if (len > UBIFS_MAX_NLEN)
        return -ENAMETOOLONG;
    auto xent = static_cast<ubifs_dent_node*>(kmalloc(UBIFS_MAX_XENT_NODE_SZ, GFP_NOFS));
    if (!xent)
        return -ENOMEM;

    // Held from the lookup to the end of the removal, so the entry found cannot be changed by
    // another caller in between.
    down_write(&host_ui->xattr_sem);
    xent_key_of(c, &key, host->i_ino, &nm);
    err = ubifs_tnc_lookup_nm(c, &key, xent, &enm);
    if (err) {
        // An absent name is -ENOENT to the tree but -ENODATA to users of attributes. Other lookup
        // errors pass through unchanged.
        if (err == -ENOENT)
            err = -ENODATA;
        goto out;
    }
    {
        inode* ino = iget_xattr(c, (unsigned long)le64_to_cpu(xent->inum));
        if (IS_ERR(ino)) {
            err = int(PTR_ERR(ino));
            goto out;
        }
        ubifs_assert(c, ino->i_nlink == 1);
        // The link count goes to zero before the journal write, so the inode is recorded as
        // deleted and the iput below can discard it. If the removal fails the link is restored
        // first, or that iput would drop an attribute that still has its entry.
        clear_nlink(ino);
        err = remove_xattr(c, host, ino, &nm);
        if (err)
            set_nlink(ino, 1);
        iput(ino);
    }
out:
    up_write(&host_ui->xattr_sem);
    kfree(xent);
    return err;
}

// Hidden from listings: the encryption context, and trusted names from
// callers without the administrator's capability.
bool xattr_visible(const char* name, int len)
{
    // The name comes with a length and need not end in a zero, so the tests use the length and not
    // strcmp.
    if (len == 1 && name[0] == 'c')
        return false;
    // The length test comes first so that memcmp does not read past a short name, and the
    // capability is asked about just for trusted names.
    if (size_t(len) >= XATTR_TRUSTED_PREFIX_LEN && !memcmp(name, XATTR_TRUSTED_PREFIX, XATTR_TRUSTED_PREFIX_LEN) &&
        !capable(CAP_SYS_ADMIN))
        return false;
    return true;
}

// The handler receives the name with its prefix cut off. xattr_full_name steps back to the full
// name, which is the form stored and hashed here.
int xattr_get(const xattr_handler* handler, dentry*, inode* ino, const char* name, void* buffer, size_t size)
{
    return int(ubifs_xattr_get(ino, xattr_full_name(handler, name), buffer, size));
}

int xattr_set(const xattr_handler* handler, mnt_idmap*, dentry*, inode* ino, const char* name, const void* value,
              size_t size, int flags)
{
    name = xattr_full_name(handler, name);
    // A null value means removal. An empty value arrives as a non-null pointer with size 0,
    // because __vfs_setxattr supplies one, and is stored as an attribute.
    if (value)
        return ubifs_xattr_set(ino, name, value, size, flags, true);
    return ubifs_xattr_remove(ino, name);
}

// The three handlers differ just in prefix and share both functions, since the full name is
// recovered and stored in each case.
const xattr_handler ubifs_user_xattr_handler = {
    .prefix = XATTR_USER_PREFIX,
    .flags = 0,
    .get = xattr_get,
    .set = xattr_set,
};

const xattr_handler ubifs_trusted_xattr_handler = {
    .prefix = XATTR_TRUSTED_PREFIX,
    .flags = 0,
    .get = xattr_get,
    .set = xattr_set,
};

const xattr_handler ubifs_security_xattr_handler = {
    .prefix = XATTR_SECURITY_PREFIX,
    .flags = 0,
    .get = xattr_get,
    .set = xattr_set,
};

}  // namespace

// xattr_resolve_name walks this table up to the null pointer and takes the first handler that
// matches.
const xattr_handler* const ubifs_xattr_handlers[] = {
    &ubifs_user_xattr_handler,
    &ubifs_trusted_xattr_handler,
    &ubifs_security_xattr_handler,
    nullptr,
};

// The lookup decides between creating and changing. For an absent name XATTR_REPLACE gives
// -ENODATA; for a present one XATTR_CREATE gives -EEXIST; with neither flag the value is stored in
// both cases. Callers that do not hold the host's inode lock pass check_lock as false.
int ubifs_xattr_set(inode* host, const char* name, const void* value, size_t size, int flags, bool check_lock)
{
    ubifs_info* c = info_of(host);
    ubifs_inode* host_ui = ubifs_inode_of(host);
    size_t len = strlen(name);
    qstr nm = {u32(len), 0, reinterpret_cast<const unsigned char*>(name)};
    entry_name enm = {name, u32(len)};
    ubifs_key key;
    int err;

    if (check_lock)
        ubifs_assert(c, inode_is_locked(host));
    // The value must fit an inode's inline data. This bound also makes the later narrowing of size
    // to int lossless.
    if (size > UBIFS_MAX_INO_DATA)
        return -ERANGE;
    if (len > UBIFS_MAX_NLEN)
        return -ENAMETOOLONG;

    auto xent = static_cast<ubifs_dent_node*>(kmalloc(UBIFS_MAX_XENT_NODE_SZ, GFP_NOFS));
    if (!xent)
        return -ENOMEM;

    down_write(&host_ui->xattr_sem);
    xent_key_of(c, &key, host->i_ino, &nm);
    err = ubifs_tnc_lookup_nm(c, &key, xent, &enm);
    if (err) {
        // Just -ENOENT shows that the name is absent. After another error it might still exist,
        // and creating it could make a duplicate.
        if (err != -ENOENT)
            goto out;
        if (flags & XATTR_REPLACE)
            err = -ENODATA;
        else
            err = create_xattr(c, host, &nm, value, int(size));
        goto out;
    }
    if (flags & XATTR_CREATE) {
        err = -EEXIST;
        goto out;
    }
    {
        inode* ino = iget_xattr(c, (unsigned long)le64_to_cpu(xent->inum));
        if (IS_ERR(ino)) {
            err = int(PTR_ERR(ino));
            goto out;
        }
        err = change_xattr(c, host, ino, value, int(size));
        iput(ino);
    }
out:
    up_write(&host_ui->xattr_sem);
    kfree(xent);
    return err;
}

// Returns the value's length, which is 0 for an empty attribute; a null buffer asks for the length
// alone. Readers share xattr_sem, so the value cannot be replaced during the copy.
ssize_t ubifs_xattr_get(inode* host, const char* name, void* buf, size_t size)
{
    ubifs_info* c = info_of(host);
    ubifs_inode* host_ui = ubifs_inode_of(host);
    size_t len = strlen(name);
    qstr nm = {u32(len), 0, reinterpret_cast<const unsigned char*>(name)};
    entry_name enm = {name, u32(len)};
    ubifs_key key;
    ssize_t err;

    if (len > UBIFS_MAX_NLEN)
        return -ENAMETOOLONG;
    auto xent = static_cast<ubifs_dent_node*>(kmalloc(UBIFS_MAX_XENT_NODE_SZ, GFP_NOFS));
    if (!xent)
        return -ENOMEM;

    down_read(&host_ui->xattr_sem);
    xent_key_of(c, &key, host->i_ino, &nm);
    err = ubifs_tnc_lookup_nm(c, &key, xent, &enm);
    if (err) {
        if (err == -ENOENT)
            err = -ENODATA;
        goto out_unlock;
    }
    {
        inode* ino = iget_xattr(c, (unsigned long)le64_to_cpu(xent->inum));
        if (IS_ERR(ino)) {
            err = PTR_ERR(ino);
            goto out_unlock;
        }
        ubifs_inode* ui = ubifs_inode_of(ino);
        ubifs_assert(c, ino->i_size == ui->data_len);
        // The comparison is strict because the host's sum also counts the entry and the inode
        // header.
        ubifs_assert(c, ubifs_inode_of(host)->xattr_size > unsigned(ui->data_len));
        if (buf) {
            // Nothing is copied in part: a 10-byte value and a buffer of 8 give -ERANGE.
            if (size_t(ui->data_len) > size) {
                err = -ERANGE;
                iput(ino);
                goto out_unlock;
            }
            memcpy(buf, ui->data, size_t(ui->data_len));
        }
        err = ui->data_len;
        iput(ino);
    }
out_unlock:
    up_read(&host_ui->xattr_sem);
    kfree(xent);
    return err;
}

ssize_t ubifs_listxattr(dentry* d, char* buffer, size_t size)
{
    inode* host = d_inode(d);
    ubifs_info* c = info_of(host);
    ubifs_inode* host_ui = ubifs_inode_of(host);
    ubifs_dent_node* pxent = nullptr;
    entry_name nm = {nullptr, 0};
    ubifs_key key;
    size_t written = 0;
    int err;

    {
        rwsem_read_guard lock(&host_ui->xattr_sem);
        // Room for the names and one ending zero for each. Names of 6 and 7 bytes need 6 + 7 + 2 =
        // 15.
        size_t len = size_t(host_ui->xattr_names) + host_ui->xattr_cnt;
        if (!buffer) {
            // The size needed, hidden names included.
            return ssize_t(len);
        }
        // The test uses the full total, so a buffer that would hold just the visible names is
        // refused as well.
        if (len > size)
            return -ERANGE;

        // Hash 0 and a null name place the search before the host's first entry.
        xent_key_init_hash(&key, host->i_ino, 0);
        for (;;) {
            // The search continues from nm, which after the first round points into the entry read
            // before. That entry must stay allocated until this call returns.
            ubifs_dent_node* xent = ubifs_tnc_next_ent(c, &key, &nm);
            if (IS_ERR(xent)) {
                err = int(PTR_ERR(xent));
                break;
            }
            nm.name = reinterpret_cast<const char*>(xent->name);
            nm.len = le16_to_cpu(xent->nlen);
            if (xattr_visible(nm.name, int(nm.len))) {
                // The host's totals may undercount a damaged image's entries:
                // nothing goes past the caller's buffer.
                if (written + nm.len + 1 > size) {
                    kfree(xent);
                    kfree(pxent);
                    return -ERANGE;
                }
                memcpy(buffer + written, nm.name, nm.len);
                buffer[written + nm.len] = 0;
                written += nm.len + 1;
            }
            // The older entry can go now that nm points into the new one. Freeing the new one here
            // would leave the next search reading freed memory.
            kfree(pxent);
            pxent = xent;
            key_read(c, xent->key, &key);
        }
        kfree(pxent);
    }
    // -ENOENT is the normal end of the walk, and the loop is left just by an error, so err is set
    // here.
    if (err != -ENOENT) {
        ubifs_err(c, "cannot find next direntry, error %d", err);
        return err;
    }
    ubifs_assert(c, written <= size);
    return ssize_t(written);
}

// Does nothing unless the host is over the limit; then it removes every attribute, not just the
// excess. Each removal is its own journal operation, so an error part way leaves the earlier ones
// deleted.
int ubifs_purge_xattrs(inode* host)
{
    ubifs_info* c = info_of(host);
    ubifs_inode* host_ui = ubifs_inode_of(host);
    ubifs_dent_node* pxent = nullptr;
    entry_name nm = {nullptr, 0};
    ubifs_key key;
    int err;

    if (host_ui->xattr_cnt <= unsigned(ubifs_xattr_max_cnt(c)))
        return 0;
    ubifs_warn(c, "inode %lu has too many xattrs, doing a non-atomic deletion", host->i_ino);

    {
        rwsem_write_guard lock(&host_ui->xattr_sem);
        xent_key_init_hash(&key, host->i_ino, 0);
        for (;;) {
            ubifs_dent_node* xent = ubifs_tnc_next_ent(c, &key, &nm);
            if (IS_ERR(xent)) {
                err = int(PTR_ERR(xent));
                break;
            }
            nm.name = reinterpret_cast<const char*>(xent->name);
            nm.len = le16_to_cpu(xent->nlen);
            inode* xino = ubifs_iget(c->vfs_sb, (unsigned long)le64_to_cpu(xent->inum));
            if (IS_ERR(xino)) {
                err = int(PTR_ERR(xino));
                ubifs_err(c, "dead directory entry '%s', error %d", nm.name, err);
                // An entry whose inode cannot be read stops the purge and turns the file system
                // read-only.
                ubifs_ro_mode(c, err);
                kfree(pxent);
                kfree(xent);
                return err;
            }
            ubifs_assert(c, ubifs_inode_of(xino)->xattr);
            clear_nlink(xino);
            qstr q = {nm.len, 0, xent->name};
            err = remove_xattr(c, host, xino, &q);
            if (err) {
                set_nlink(xino, 1);
                iput(xino);
                ubifs_err(c, "cannot remove xattr, error %d", err);
                kfree(pxent);
                kfree(xent);
                return err;
            }
            iput(xino);
            kfree(pxent);
            // The entry is deleted from the tree, but this copy still supplies the key and name
            // from which the next search goes on.
            pxent = xent;
            key_read(c, xent->key, &key);
        }
        kfree(pxent);
    }
    if (err != -ENOENT) {
        ubifs_err(c, "cannot find next direntry, error %d", err);
        return err;
    }
    return 0;
}

void ubifs_evict_xattr_inode(ubifs_info* c, unsigned long xattr_inum)
{
    // Without a superblock there is no inode cache to search.
    if (!c->vfs_sb)
        return;
    // ilookup returns an inode just if it is cached and does not read one in. With the links
    // cleared, the iput discards it instead of keeping it for an attribute that is gone.
    inode* ino = ilookup(c->vfs_sb, xattr_inum);
    if (ino) {
        clear_nlink(ino);
        iput(ino);
    }
}

int ubifs_init_security(inode*, inode*, const qstr*) { return 0; }

}  // namespace orvek
