// The journal: every change reaches the flash as one node group written
// through a journal head, between a reservation (commit_sem shared, the
// head's I/O mutex) and the tree update. A reservation that finds no room
// runs garbage collection, and commits when that asks for it. The
// operations build their node groups here: entries, inodes, data blocks,
// renames, truncations and extended-attribute changes.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/mutex.h>
#include <orvek/random.h>
#include <orvek/rwsem.h>
#include <orvek/slab.h>
#include <orvek/stacktrace.h>
#include <orvek/string.h>
#include <orvek/uidgid.h>
#include <orvek/user_namespace.h>

#include "debug.h"
#include "flash.h"
#include "journal.h"
#include "lpt.h"
#include "tnc.h"
#include "ubifs.h"
#include "ubifs_info.h"

namespace orvek {

namespace {

// The most commits one reservation runs before it gives up.
constexpr int MAX_COMMIT_RETRIES = 128;
// Past this many commits a reservation warns.
constexpr int COMMIT_RETRIES_WARN = 32;

// Finds a LEB for the head and makes it the head's bud; 0 with the head's
// I/O mutex held, or an error with it released.
int reserve_space(ubifs_info* c, int jhead, int len)
{
    // The LEB number in wbuf->lnum, the buffer's position and its fill level are read and changed
    // under io_mutex, so a search that drops the mutex has to look at them again afterwards.
    ubifs_wbuf* wbuf = &c->jheads[jhead].wbuf;
    // squeeze is 1 for the base head and 0 for the others, and is handed to the free-space search
    // unchanged.
    int err = 0, err1, retries = 0, avail, lnum, offs, squeeze = jhead == BASEHD;

again:
    mutex_lock(&wbuf->io_mutex);
    // The error state is tested with the mutex held and again on every retry, because another
    // writer may have turned the mount read-only while this one waited.
    if (c->ro_error) {
        err = -EROFS;
        goto out_unlock;
    }
    // The next write lands at offs + used, so the rest of the LEB is what remains. With a LEB of
    // 131072 bytes, offs 126976 and used 512, 3584 bytes are left: a group of 3584 fits and one of
    // 3592 does not. A head with lnum -1 has no LEB yet, and the figure means nothing for it.
    avail = c->leb_size - wbuf->offs - wbuf->used;
    if (wbuf->lnum != -1 && avail >= len)
        return 0;

    // On success offs is where the free part of the found LEB begins, which need not be 0. A
    // negative result is an error code, and only -ENOSPC leads on to garbage collection.
    lnum = ubifs_find_free_space(c, len, &offs, squeeze);
    if (lnum >= 0)
        goto out;
    err = lnum;
    if (err != -ENOSPC)
        goto out_unlock;

    // Garbage collection takes the head's mutex itself.
    mutex_unlock(&wbuf->io_mutex);
    lnum = ubifs_garbage_collect(c, 0);
    if (lnum < 0) {
        err = lnum;
        if (err != -ENOSPC)
            return err;
        // The first two -ENOSPC results start the search over and the third is returned, so the
        // LEB search runs three times at most. The mutex is already released here, which is why
        // these exits do not go through out_unlock.
        if (retries++ < 2)
            goto again;
        return err;
    }
    mutex_lock(&wbuf->io_mutex);
    // Another writer may have made room meanwhile.
    avail = c->leb_size - wbuf->offs - wbuf->used;
    if (wbuf->lnum != -1 && avail >= len) {
        // The head can take the group after all, so the LEB that garbage collection handed over is
        // not needed. Its taken flag is cleared to give it back; otherwise it would stay out of
        // use. The mutex stays held for the caller.
        err = ubifs_change_one_lp(c, lnum, LPROPS_NC, LPROPS_NC, 0, LPROPS_TAKEN, 0);
        if (err)
            goto out_unlock;
        return 0;
    }
    // A LEB that comes from garbage collection is used from its start, unlike one from the search,
    // which may be partly filled.
    offs = 0;

out:
    // The old LEB is complete on flash before the new bud is logged.
    err = ubifs_wbuf_sync_nolock(wbuf);
    if (err)
        goto out_return;
    // If the log cannot take the new bud, the LEB is not part of the journal and goes back through
    // out_return. The -EAGAIN case travels up to make_reservation(), which answers it with a
    // commit.
    err = ubifs_add_bud_to_log(c, jhead, lnum, offs);
    if (err)
        goto out_return;
    // The LEB is in the log as a bud by now, so a failed seek must not clear its taken flag: this
    // exit goes to out_unlock and not to out_return.
    err = ubifs_wbuf_seek_nolock(wbuf, lnum, offs);
    if (err)
        goto out_unlock;
    return 0;

out_unlock:
    mutex_unlock(&wbuf->io_mutex);
    return err;

out_return:
    err1 = ubifs_change_one_lp(c, lnum, LPROPS_NC, LPROPS_NC, 0, LPROPS_TAKEN, 0);
    // -EAGAIN would make make_reservation() commit and try again, which would hide that the LEB
    // could not be given back. So a failure of the give-back replaces -EAGAIN, while any other
    // error is kept as the first cause.
    if (err1 && err == -EAGAIN)
        err = err1;
    mutex_unlock(&wbuf->io_mutex);
    return err;
}

}  // namespace

// Gets room for len bytes in a head. On 0 the caller holds commit_sem shared and the head's
// io_mutex, and must give them back with release_head() and finish_reservation(). On an error
// neither is held. In between it loops: try the head, and if that asks for a commit, drop the
// semaphore, commit and start again. It may sleep for long, so the caller must not hold
// commit_sem.
int make_reservation(ubifs_info* c, int jhead, int len)
{
    int err, cmt_retries = 0, nospc_retries = 0;
again:
    // The semaphore is taken before the head's mutex and is given back after it. Code that takes
    // both has to keep this order, or two writers and a commit can block one another.
    down_read(&c->commit_sem);
    ubifs_assert(c, !c->ro_media && !c->ro_mount);
    err = reserve_space(c, jhead, len);
    if (!err)
        return 0;
    // The shared hold has to go before the commit and before the exclusive guard further down;
    // waiting for the write side while holding the read side would never end.
    up_read(&c->commit_sem);

    if (err == -ENOSPC) {
        // A commit may turn dirty index LEBs and freeable LEBs into free
        // ones: twice, then the lack of space is final.
        if (nospc_retries++ < 2)
            err = -EAGAIN;
    }
    if (err != -EAGAIN)
        goto out;
    // cmt_retries counts the commits already run by this call. Reaching the limit turns -EAGAIN
    // into -ENOSPC, so that this exit hands out a final error and not a request to retry.
    if (cmt_retries > MAX_COMMIT_RETRIES) {
        ubifs_err(c, "stuck in space allocation");
        err = -ENOSPC;
        goto out;
    } else if (cmt_retries > COMMIT_RETRIES_WARN) {
        ubifs_warn(c, "too many space allocation re-tries (%d)", cmt_retries);
    }
    err = ubifs_run_commit(c);
    // A failed commit is returned as it is, with no lock held and without the reservation message
    // below.
    if (err)
        return err;
    cmt_retries += 1;
    goto again;

out:
    ubifs_err(c, "cannot reserve %d bytes in jhead %d, error %d", len, jhead, err);
    if (err == -ENOSPC) {
        // What the space accounting says, for the report.
        rwsem_write_guard guard(&c->commit_sem);
        dump_stack();
        ubifs_dump_budg(c, &c->bi);
        ubifs_dump_lprops(c);
        dbg_check_lprops(c);
    }
    return err;
}

void release_head(ubifs_info* c, int jhead) { mutex_unlock(&c->jheads[jhead].wbuf.io_mutex); }

void finish_reservation(ubifs_info* c) { up_read(&c->commit_sem); }

// Appends len bytes at the head. The caller must hold the head through make_reservation() for at
// least len bytes, since the room is not checked again here. The garbage collection head is
// refused. With sync set, the write buffer is also flushed, so a return of 0 means that the group
// has left memory.
int write_head(ubifs_info* c, int jhead, void* buf, int len, int* lnum, int* offs, int sync)
{
    ubifs_wbuf* wbuf = &c->jheads[jhead].wbuf;
    ubifs_assert(c, jhead != GCHD);
    *lnum = wbuf->lnum;
    *offs = wbuf->offs + wbuf->used;
    // The position had to be read before this write, because the write moves offs and used
    // forward. The io_mutex held by the caller keeps other writers from moving them between the
    // two steps.
    int err = ubifs_wbuf_write_nolock(wbuf, buf, len);
    if (err)
        return err;
    if (sync)
        err = ubifs_wbuf_sync_nolock(wbuf);
    return err;
}


// True when the inode or its whole file system is synchronous. An inode without a superblock is
// judged by its own flag alone.
bool ubifs_is_sync(const inode* ino)
{
    return (ino->i_flags & S_SYNC) || (ino->i_sb && (ino->i_sb->s_flags & SB_SYNCHRONOUS));
}

// Wider than ubifs_is_sync(): whatever is synchronous there is so here too, and the directory-only
// flags of the inode and the mount are added. Changes to entries and attributes use this one.
bool ubifs_is_dirsync(const inode* ino)
{
    return ubifs_is_sync(ino) || (ino->i_flags & S_DIRSYNC) || (ino->i_sb && (ino->i_sb->s_flags & SB_DIRSYNC));
}

namespace {

// The entry type stored for an inode's mode.
int get_dent_type(ubifs_info* c, umode_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFREG:
        return UBIFS_ITYPE_REG;
    case S_IFDIR:
        return UBIFS_ITYPE_DIR;
    case S_IFLNK:
        return UBIFS_ITYPE_LNK;
    case S_IFBLK:
        return UBIFS_ITYPE_BLK;
    case S_IFCHR:
        return UBIFS_ITYPE_CHR;
    case S_IFIFO:
        return UBIFS_ITYPE_FIFO;
    case S_IFSOCK:
        return UBIFS_ITYPE_SOCK;
    default:
        // A mode outside the seven file types means that the in-memory inode is damaged. It stops
        // the kernel here, before a wrong type is written to flash.
        ubifs_err(c, "bad inode mode %#o", unsigned(mode));
        BUG();
    }
    return 0;
}

u32 name_hash(ubifs_info* c, const qstr* nm)
{
    // The hash has to fit the key's hash field, hence the check against the mask. Different names
    // may share a hash, so the tree calls for entries also get the name itself and tell such names
    // apart by it.
    u32 hash = c->key_hash(reinterpret_cast<const char*>(nm->name), int(nm->len));
    ubifs_assert(c, !(hash & ~UBIFS_S_KEY_HASH_MASK));
    return hash;
}

// inum is the directory that holds the entry, not the inode the name points to. That one is stored
// inside the node by pack_dent().
void dent_key_init(ubifs_info* c, ubifs_key* key, unsigned long inum, const qstr* nm)
{
    dent_key_init_hash(key, inum, name_hash(c, nm));
}

// The same scheme for attributes: inum is the host inode that carries the attribute, and nm is the
// attribute's name.
void xent_key_init(ubifs_info* c, ubifs_key* key, unsigned long inum, const qstr* nm)
{
    xent_key_init_hash(key, inum, name_hash(c, nm));
}

// Builds an entry node (directory or attribute entry) of a name pointing
// at inum with type; the caller prepares it as a group member.
void pack_dent(ubifs_info* c, ubifs_dent_node* dent, int node_type, const ubifs_key* key, unsigned long inum,
               int type, const qstr* nm)
{
    // Only the fields are filled in; the gap up to the next 8-byte boundary is left alone. The
    // callers therefore allocate their groups zeroed, which keeps stale memory off the flash. An
    // inum of 0 makes this a deletion entry.
    dent->ch.node_type = u8(node_type);
    key_write(c, key, dent->key);
    dent->inum = cpu_to_le64(inum);
    dent->padding1 = 0;
    dent->type = u8(type);
    // The stored length leaves out the closing zero, while the node's size includes it. A name of
    // 5 bytes gets nlen 5 and takes 6 bytes, which is why callers compute UBIFS_DENT_NODE_SZ +
    // length + 1.
    dent->nlen = cpu_to_le16(u16(nm->len));
    memcpy(dent->name, nm->name, nm->len);
    dent->name[nm->len] = 0;
    dent->cookie = cpu_to_le32(c->double_hash ? get_random_u32() : 0);
}

// Builds the inode node of an inode as a group member; the node carries
// the inline data unless the inode has no links left.
void pack_inode(ubifs_info* c, ubifs_ino_node* ino, const inode* inode, int last)
{
    const ubifs_inode* ui = ubifs_inode_of(inode);
    // A link count of 0 decides on its own that the data is left out. Callers must size the node
    // by the same rule, or the nodes packed behind it end up at the wrong offset.
    int data_len = 0, last_reference = !inode->i_nlink;
    ubifs_key key;

    ino->ch.node_type = UBIFS_INO_NODE;
    ino_key_init(&key, inode->i_ino);
    key_write(c, &key, ino->key);
    // The simple key fills only the first UBIFS_SK_LEN bytes of the field. The rest is cleared
    // because ubifs_jnl_write_inode() passes a buffer from kmalloc(), which is not zeroed.
    memset(ino->key + UBIFS_SK_LEN, 0, UBIFS_MAX_KEY_LEN - UBIFS_SK_LEN);
    ino->creat_sqnum = cpu_to_le64(ui->creat_sqnum);
    // The size comes from ui_size, not from the VFS size. Once the node is in the tree, the
    // callers copy ui_size to synced_i_size to record what the flash now knows.
    ino->size = cpu_to_le64(u64(ui->ui_size));
    ino->nlink = cpu_to_le32(inode->i_nlink);
    ino->atime_sec = cpu_to_le64(u64(inode->i_atime.tv_sec));
    ino->atime_nsec = cpu_to_le32(u32(inode->i_atime.tv_nsec));
    ino->ctime_sec = cpu_to_le64(u64(inode->i_ctime.tv_sec));
    ino->ctime_nsec = cpu_to_le32(u32(inode->i_ctime.tv_nsec));
    ino->mtime_sec = cpu_to_le64(u64(inode->i_mtime.tv_sec));
    ino->mtime_nsec = cpu_to_le32(u32(inode->i_mtime.tv_nsec));
    ino->uid = cpu_to_le32(from_kuid(&init_user_ns, inode->i_uid));
    ino->gid = cpu_to_le32(from_kgid(&init_user_ns, inode->i_gid));
    ino->mode = cpu_to_le32(inode->i_mode);
    ino->flags = cpu_to_le32(u32(ui->flags));
    ino->data_len = cpu_to_le32(u32(ui->data_len));
    ino->xattr_cnt = cpu_to_le32(ui->xattr_cnt);
    ino->xattr_size = cpu_to_le32(ui->xattr_size);
    ino->xattr_names = cpu_to_le32(ui->xattr_names);
    ino->compr_type = cpu_to_le16(u16(ui->compr_type));
    memset(ino->padding1, 0, sizeof(ino->padding1));
    memset(ino->padding2, 0, sizeof(ino->padding2));
    if (!last_reference) {
        // Inodes without inline data have no buffer for it.
        if (ui->data_len)
            memcpy(ino->data, ui->data, size_t(ui->data_len));
        data_len = ui->data_len;
    }
    // The header length is exact and the padding is outside it. A node of 165 bytes is recorded as
    // 165, and the 3 bytes up to 168 are zeroed.
    int len = UBIFS_INO_NODE_SZ + data_len;
    // The alignment gap behind the node goes to flash too.
    memset(ino->data + data_len, 0, size_t(ubifs_align(len, 8) - len));
    ubifs_prep_grp_node(c, ino, len, last);
}

// A written inode no longer holds a dirty-inode budget.
void mark_inode_clean(ubifs_info* c, ubifs_inode* ui)
{
    // The budget is given back only if the inode was dirty, and the flag is cleared after that, so
    // a second call does not release it twice. The operations here call this after commit(), when
    // the tree already points at the new node. data_len must still be the one the budget was taken
    // for.
    if (ui->dirty)
        ubifs_release_dirty_inode_budget(c, ui->data_len);
    ui->dirty = 0;
}

// Notes in the head's write buffer that it holds something of this inode. It is needed only when
// the group was not written synchronously, and it must run before release_head(), because the call
// expects the buffer's lock to be held.
void add_ino(ubifs_info* c, int jhead, unsigned long inum)
{
    ubifs_wbuf_add_ino_nolock(&c->jheads[jhead].wbuf, inum);
}

// Points the inode's key in the tree at a freshly written node. len is the exact node length
// without padding, while callers step to the next node by the aligned length.
int ino_key_add(ubifs_info* c, unsigned long inum, int lnum, int offs, int len)
{
    ubifs_key key;
    ino_key_init(&key, inum);
    return ubifs_tnc_add(c, &key, lnum, offs, len);
}

// A reservation of room in a journal head for one node group. reserve()
// takes commit_sem shared and the head's I/O mutex (make_reservation); the
// group goes out with write(), the head is given back with release_head()
// once it is written, and commit() ends the reservation when the tree knows
// the new nodes. A reservation that ends without commit() gives back what
// it still holds, the head first. fail() is the way out after a write was
// attempted: the journal and the tree may disagree, so the mount turns
// read-only (the head given back first) before the reservation ends.
class jnl_reservation {
public:
    // Nothing is locked by the constructor, so an object whose reserve() was not called or failed
    // has nothing to give back.
    jnl_reservation(ubifs_info* c, int jhead) : c_(c), jhead_(jhead) {}
    ~jnl_reservation()
    {
        if (head_held_)
            ::orvek::release_head(c_, jhead_);
        if (reserved_)
            finish_reservation(c_);
    }
    jnl_reservation(const jnl_reservation&) = delete;
    jnl_reservation& operator=(const jnl_reservation&) = delete;

    // 0 holding both, or an error holding neither.
    [[nodiscard]] int reserve(int len)
    {
        int err = make_reservation(c_, jhead_, len);
        // Both flags change together because make_reservation() returns with both locks or with
        // neither.
        reserved_ = head_held_ = !err;
        return err;
    }
    // Writes the group at the head: its position in *lnum and *offs.
    int write(void* buf, int len, int* lnum, int* offs, int sync)
    {
        return write_head(c_, jhead_, buf, len, lnum, offs, sync);
    }
    // Lets other writers use the head while this one updates the tree. The shared commit_sem stays
    // held, so a commit cannot take place between the write and the tree update. Clearing the flag
    // keeps the destructor and fail() from unlocking a second time.
    void release_head()
    {
        ::orvek::release_head(c_, jhead_);
        head_held_ = false;
    }
    // Ends only the hold on commit_sem. The operations here call release_head() earlier, right
    // after the write, so that nothing is left for the destructor.
    void commit()
    {
        finish_reservation(c_);
        reserved_ = false;
    }
    // Turns the mount read-only for err; returns err.
    int fail(int err)
    {
        if (head_held_)
            release_head();
        // commit_sem is still held here and is dropped by the destructor when the caller returns.
        // By then the mount is read-only, so the half-changed tree is not committed in between.
        ubifs_ro_mode(c_, err);
        return err;
    }

private:
    ubifs_info* c_;
    int jhead_;
    bool reserved_ = false;
    bool head_held_ = false;
};

}  // namespace

// Writes a changed name with its two inodes as one group: the entry, the inode it names, then the
// directory or, with xent set, the host. For a deletion the entry carries inum 0 and the name
// leaves the tree; otherwise the name is added or redirected. The caller holds the directory's
// ui_mutex, so sizes taken here stay valid until the nodes are packed. An error before the write
// leaves the mount usable; from the write on, it turns read-only.
int ubifs_jnl_update(ubifs_info* c, const struct inode* dir, const qstr* nm, const struct inode* inode, int deletion,
                     int xent)
{
    int err, dlen, ilen, len, lnum, ino_offs, dent_offs, orphan_added = 0;
    int aligned_dlen, aligned_ilen, sync = ubifs_is_dirsync(dir);
    // An inode without links counts only when a name is being deleted. In that case it also goes
    // onto the orphan list, below.
    int last_reference = !!(deletion && inode->i_nlink == 0);
    ubifs_inode* ui = ubifs_inode_of(inode);
    ubifs_inode* host_ui = ubifs_inode_of(dir);
    ubifs_key dent_key;
    entry_name enm = entry_name_of(nm);

    ubifs_assert(c, mutex_is_locked(&host_ui->ui_mutex));

    dlen = UBIFS_DENT_NODE_SZ + int(nm->len) + 1;
    ilen = UBIFS_INO_NODE_SZ;
    // The last reference of an inode needs no data: it is deleted anyway.
    if (!last_reference) {
        ilen += ui->data_len;
        sync |= ubifs_is_sync(inode);
    }
    // Nodes inside a group start on 8-byte boundaries, but the last one is not padded in len. An
    // entry of 62 bytes takes 64, and the inode's node follows at offset 64. The tree still gets
    // the exact lengths, dlen and ilen.
    aligned_dlen = ubifs_align(dlen, 8);
    aligned_ilen = ubifs_align(ilen, 8);
    len = aligned_dlen + aligned_ilen + UBIFS_INO_NODE_SZ + host_ui->data_len;

    auto dent = static_cast<ubifs_dent_node*>(kzalloc(size_t(len), GFP_NOFS));
    if (!dent)
        return -ENOMEM;

    jnl_reservation res(c, BASEHD);
    err = res.reserve(len);
    if (err) {
        kfree(dent);
        return err;
    }
    // The mount goes read-only first. The orphan is taken off the list afterwards, since its
    // deletion did not go through.
    auto fail = [&](int e) {
        res.fail(e);
        if (orphan_added)
            ubifs_delete_orphan(c, inode->i_ino);
        return e;
    };

    if (xent)
        xent_key_init(c, &dent_key, dir->i_ino, nm);
    else
        dent_key_init(c, &dent_key, dir->i_ino, nm);
    pack_dent(c, dent, xent ? UBIFS_XENT_NODE : UBIFS_DENT_NODE, &dent_key, deletion ? 0 : inode->i_ino,
              get_dent_type(c, inode->i_mode), nm);
    ubifs_prep_grp_node(c, dent, dlen, 0);

    {
        auto ino = reinterpret_cast<ubifs_ino_node*>(reinterpret_cast<u8*>(dent) + aligned_dlen);
        pack_inode(c, ino, inode, 0);
        ino = reinterpret_cast<ubifs_ino_node*>(reinterpret_cast<u8*>(ino) + aligned_ilen);
        // Only the directory's node carries the mark of the group's end. At replay, a group
        // without its last node is dropped as a whole, so the name and the inodes cannot come
        // apart after a power cut.
        pack_inode(c, ino, dir, 1);
    }

    // This happens under the reservation, so cmt_no cannot move on between the read here and the
    // tree update. ubifs_jnl_delete_inode() later compares the stored number to see whether a
    // commit has run since. If the orphan cannot be added, nothing has been written yet, so the
    // plain return gives back both locks and leaves the mount writable.
    if (last_reference) {
        err = ubifs_add_orphan(c, inode->i_ino);
        if (err) {
            kfree(dent);
            return err;
        }
        orphan_added = 1;
        ui->deletion_cmt_no = c->cmt_no;
    }

    err = res.write(dent, len, &lnum, &dent_offs, sync);
    if (err) {
        kfree(dent);
        return fail(err);
    }
    if (!sync) {
        // Both inodes have nodes in the write buffer now. With sync set the buffer has already
        // been flushed and there is nothing to note.
        add_ino(c, BASEHD, inode->i_ino);
        add_ino(c, BASEHD, dir->i_ino);
    }
    res.release_head();
    kfree(dent);

    if (deletion) {
        // The name goes along with the key, so that another entry with the same hash is not
        // removed in its place.
        err = ubifs_tnc_remove_nm(c, &dent_key, &enm);
        if (err)
            return fail(err);
        // The deletion entry exists for replay only and no key points to it. Its bytes count as
        // dirty at once, so that the space can be reclaimed later.
        err = ubifs_add_dirt(c, lnum, dlen);
    } else {
        err = ubifs_tnc_add_nm(c, &dent_key, lnum, dent_offs, dlen, &enm);
    }
    if (err)
        return fail(err);

    // The inode's key stays even for its last reference: the orphan list
    // deletes the inode later.
    ino_offs = dent_offs + aligned_dlen;
    err = ino_key_add(c, inode->i_ino, lnum, ino_offs, ilen);
    if (err)
        return fail(err);
    // The offsets follow the order in which the group was packed: entry, inode, directory. A
    // change to the layout above has to be repeated here.
    ino_offs += aligned_ilen;
    err = ino_key_add(c, dir->i_ino, lnum, ino_offs, UBIFS_INO_NODE_SZ + host_ui->data_len);
    if (err)
        return fail(err);

    res.commit();
    ui->synced_i_size = ui->ui_size;
    if (xent)
        host_ui->synced_i_size = host_ui->ui_size;
    mark_inode_clean(c, ui);
    mark_inode_clean(c, host_ui);
    return 0;
}

// Writes one block of a file, len bytes of it, as a single data node through the data head and
// points key at it. It is not a group, and the inode itself is not written. The source buffer is
// compressed into the node's own buffer and is not changed.
int ubifs_jnl_write_data(ubifs_info* c, const inode* inode, const ubifs_key* key, const void* buf, int len)
{
    int err, lnum, offs, compr_type, out_len, dlen, allocated = 1;
    ubifs_inode* ui = ubifs_inode_of(inode);
    // The compressor gets twice a block of room for its output, yet the result that is written may
    // not exceed one block, which is asserted after the call.
    constexpr int data_buf_sz = UBIFS_DATA_NODE_SZ + 2 * UBIFS_BLOCK_SIZE;

    ubifs_assert(c, len >= 0 && len <= UBIFS_BLOCK_SIZE);
    if (ui->flags & UBIFS_CRYPT_FL) {
        ubifs_assert(c, !(ui->flags & UBIFS_CRYPT_FL));
        return -EOPNOTSUPP;
    }

    // GFP_NOFS keeps memory reclaim from calling back into the file system during writeback. The
    // warning is switched off because a failure here has a fallback.
    auto data = static_cast<ubifs_data_node*>(kmalloc(data_buf_sz, GFP_NOFS | __GFP_NOWARN));
    if (!data) {
        // Writeback must go on under memory pressure: the spare buffer.
        allocated = 0;
        // There is one spare buffer for the whole file system. Its mutex stays locked until the
        // node has been written and indexed, so writers without memory go one at a time.
        mutex_lock(&c->write_reserve_mutex);
        data = static_cast<ubifs_data_node*>(c->write_reserve_buf);
        if (!data) {
            mutex_unlock(&c->write_reserve_mutex);
            return -ENOMEM;
        }
    }

    data->ch.node_type = UBIFS_DATA_NODE;
    key_write(c, key, data->key);
    memset(data->key + UBIFS_SK_LEN, 0, UBIFS_MAX_KEY_LEN - UBIFS_SK_LEN);
    data->size = cpu_to_le32(u32(len));
    compr_type = (ui->flags & UBIFS_COMPR_FL) ? int(ui->compr_type) : int(UBIFS_COMPR_NONE);
    out_len = data_buf_sz - UBIFS_DATA_NODE_SZ;
    // out_len goes in as the room available and comes back as the size used. compr_type is passed
    // by pointer too and is stored only afterwards, so the node names the method that really
    // applies to its data.
    ubifs_compress(c, buf, len, data->data, &out_len, &compr_type);
    ubifs_assert(c, out_len <= UBIFS_BLOCK_SIZE);
    data->compr_type = cpu_to_le16(u16(compr_type));
    data->compr_size = cpu_to_le16(0);

    dlen = UBIFS_DATA_NODE_SZ + out_len;
    {
        // The inner block ends the reservation before the buffer is freed or its mutex released.
        // An error from reserve() skips fail(), because nothing has been written and the mount can
        // stay writable.
        jnl_reservation res(c, DATAHD);
        err = res.reserve(dlen);
        if (!err) {
            ubifs_prepare_node(c, data, dlen, 0);
            err = res.write(data, dlen, &lnum, &offs, 0);
            if (!err) {
                add_ino(c, DATAHD, key_inum(key));
                res.release_head();
                err = ubifs_tnc_add(c, key, lnum, offs, dlen);
            }
            if (err)
                res.fail(err);
            else
                res.commit();
        }
    }

    if (allocated)
        kfree(data);
    else
        mutex_unlock(&c->write_reserve_mutex);
    return err;
}

// Writes an inode's node in one of two forms. With links left, it is the full node with its data,
// and the inode's key is pointed at it. Without links, it is a bare deletion node preceded by one
// for each extended attribute; the inode is then removed from the tree and from the orphan list,
// and the whole group becomes dirty space.
int ubifs_jnl_write_inode(ubifs_info* c, const inode* inode)
{
    int err, lnum, offs, sync = 0, write_len, ilen = UBIFS_INO_NODE_SZ;
    ubifs_inode* ui = ubifs_inode_of(inode);
    int last_reference = !inode->i_nlink;
    unsigned kill_xattrs = 0;

    // The last reference of an inode with attributes deletes them too, in
    // the same group, before the inode's own node.
    if (!last_reference) {
        ilen += ui->data_len;
        sync = ubifs_is_sync(inode);
    } else if (ui->xattr_cnt) {
        kill_xattrs = ui->xattr_cnt;
    }
    write_len = ubifs_align(ilen, 8);
    // The count is compared with the limit before it is multiplied, so a damaged count cannot
    // overflow write_len. With 3 attributes the buffer holds three bare inode nodes and then the
    // inode's own.
    if (kill_xattrs <= unsigned(ubifs_xattr_max_cnt(c)))
        write_len += UBIFS_INO_NODE_SZ * int(kill_xattrs);
    else
        write_len += UBIFS_INO_NODE_SZ;  // refused below, after the reservation

    auto buf = static_cast<u8*>(kmalloc(size_t(write_len), GFP_NOFS));
    if (!buf)
        return -ENOMEM;
    jnl_reservation res(c, BASEHD);
    err = res.reserve(write_len);
    if (err) {
        kfree(buf);
        return err;
    }
    // Frees buf as well, so the error exits after the reservation must not free it themselves.
    auto fail = [&](int e) {
        res.fail(e);
        kfree(buf);
        return e;
    };

    {
        u8* p = buf;
        if (kill_xattrs) {
            int max_xattrs = ubifs_xattr_max_cnt(c);
            ubifs_assert(c, max_xattrs < c->max_orphans);
            if (kill_xattrs > unsigned(max_xattrs)) {
                ubifs_err(c, "Cannot delete inode, it has too much xattrs!");
                return fail(-EPERM);
            }
            ubifs_key key;
            ubifs_dent_node* pxent = nullptr;
            entry_name nm = {nullptr, 0};
            unsigned packed = 0;
            // Hash 0 and an empty name put the starting point ahead of the host's attribute
            // entries. The walk then moves from entry to entry by key and name.
            xent_key_init_hash(&key, inode->i_ino, 0);
            for (;;) {
                // nm.name points into the entry found in the previous round, so that entry has to
                // stay allocated during this call. It is freed only after the next one has been
                // fetched, which is why pxent lags one step behind.
                ubifs_dent_node* xent = ubifs_tnc_next_ent(c, &key, &nm);
                if (IS_ERR(xent)) {
                    err = int(PTR_ERR(xent));
                    kfree(pxent);
                    // -ENOENT is the normal end of the walk. The last entry was freed just above,
                    // so nothing is left over after the loop.
                    if (err == -ENOENT)
                        break;
                    return fail(err);
                }
                kfree(pxent);
                pxent = xent;
                nm.name = reinterpret_cast<const char*>(xent->name);
                nm.len = le16_to_cpu(xent->nlen);
                if (packed >= kill_xattrs) {
                    // More entries than the host counts: the group has no
                    // room for them.
                    ubifs_err(c, "dead directory entry '%s', error %d", nm.name, -EUCLEAN);
                    kfree(pxent);
                    return fail(-EUCLEAN);
                }
                struct inode* xino = ubifs_iget(c->vfs_sb, (unsigned long)le64_to_cpu(xent->inum));
                if (IS_ERR(xino)) {
                    err = int(PTR_ERR(xino));
                    ubifs_err(c, "dead directory entry '%s', error %d", nm.name, err);
                    kfree(pxent);
                    return fail(err);
                }
                ubifs_assert(c, ubifs_inode_of(xino)->xattr);
                // With the link count at 0, pack_inode() leaves out the attribute's value and the
                // node has exactly the UBIFS_INO_NODE_SZ bytes that were reserved for it. With the
                // count still set, a long value would run past its place.
                clear_nlink(xino);
                pack_inode(c, reinterpret_cast<ubifs_ino_node*>(p), xino, 0);
                p += UBIFS_INO_NODE_SZ;
                packed++;
                iput(xino);
                key_read(c, xent->key, &key);
            }
            // Fewer entries than counted: the group ends where they do.
            write_len = int(p - buf) + ubifs_align(ilen, 8);
        }
        // The host's own node closes the group, so the attributes and the inode are deleted
        // together or not at all.
        pack_inode(c, reinterpret_cast<ubifs_ino_node*>(p), inode, 1);
        write_len = int(p - buf) + ilen;
    }

    err = res.write(buf, write_len, &lnum, &offs, sync);
    if (err)
        return fail(err);
    if (!sync)
        add_ino(c, BASEHD, inode->i_ino);
    res.release_head();

    if (last_reference) {
        // The orphan entry is removed only after the tree removal has worked. The group's nodes
        // describe a deletion and no key refers to them, so their full length is added as dirt.
        err = ubifs_tnc_remove_ino(c, inode->i_ino);
        if (err)
            return fail(err);
        ubifs_delete_orphan(c, inode->i_ino);
        err = ubifs_add_dirt(c, lnum, write_len);
    } else {
        err = ino_key_add(c, inode->i_ino, lnum, offs, ilen);
    }
    if (err)
        return fail(err);

    res.commit();
    // Unlike the operations that call mark_inode_clean(), this function leaves ui->dirty and its
    // budget as they are.
    ui->synced_i_size = ui->ui_size;
    kfree(buf);
    return 0;
}

// Picks the cheaper way to delete an inode that has no links left. If its last reference was
// written in the current commit period, removing it from the tree will do; otherwise a deletion
// inode goes to the journal. With deletion_cmt_no 7 and cmt_no still 7 nothing is written, while
// with cmt_no 8 the node is.
int ubifs_jnl_delete_inode(ubifs_info* c, const inode* inode)
{
    ubifs_inode* ui = ubifs_inode_of(inode);
    ubifs_assert(c, inode->i_nlink == 0);

    // Attributes force the long way, because their inodes need deletion nodes of their own. The
    // commit number is read here without the lock, only as a shortcut: the answer that counts is
    // taken under commit_sem below.
    if (ui->xattr_cnt || ui->deletion_cmt_no != c->cmt_no)
        // A commit has happened since the last reference was written: the
        // index on flash knows the inode, so a deletion inode is written.
        return ubifs_jnl_write_inode(c, inode);

    {
        // The guard covers this block only. It must be gone before the last call, which takes
        // commit_sem itself.
        rwsem_read_guard lock(&c->commit_sem);
        // Unless a commit ran while we waited, the index on flash does not
        // know the inode and removing it from the tree is enough.
        if (ui->deletion_cmt_no == c->cmt_no) {
            int err = ubifs_tnc_remove_ino(c, inode->i_ino);
            if (err)
                ubifs_ro_mode(c, err);
            else
                ubifs_delete_orphan(c, inode->i_ino);
            return err;
        }
    }
    return ubifs_jnl_write_inode(c, inode);
}

// Exchanges two names in one group: the second name's entry pointing at the first inode, the first
// name's entry pointing at the second inode, then one or two directory nodes. The two exchanged
// inodes are not written, since only the names change. The caller holds ui_mutex of both
// directories.
int ubifs_jnl_xrename(ubifs_info* c, const inode* fst_dir, const inode* fst_inode, const qstr* fst_nm,
                      const inode* snd_dir, const inode* snd_inode, const qstr* snd_nm, int sync)
{
    int err, dlen1, dlen2, lnum, offs, len, plen = UBIFS_INO_NODE_SZ;
    int aligned_dlen1, aligned_dlen2, twoparents = (fst_dir != snd_dir);
    ubifs_key key;
    entry_name enm1 = entry_name_of(fst_nm), enm2 = entry_name_of(snd_nm);

    ubifs_assert(c, ubifs_inode_of(fst_dir)->data_len == 0);
    ubifs_assert(c, ubifs_inode_of(snd_dir)->data_len == 0);
    ubifs_assert(c, mutex_is_locked(&ubifs_inode_of(fst_dir)->ui_mutex));
    ubifs_assert(c, mutex_is_locked(&ubifs_inode_of(snd_dir)->ui_mutex));

    // The lengths are crossed on purpose: the first entry is stored under the second name and the
    // other way round. With names of 3 and 10 bytes, dlen1 counts 11 bytes for its name and dlen2
    // counts 4.
    dlen1 = UBIFS_DENT_NODE_SZ + int(snd_nm->len) + 1;
    dlen2 = UBIFS_DENT_NODE_SZ + int(fst_nm->len) + 1;
    aligned_dlen1 = ubifs_align(dlen1, 8);
    aligned_dlen2 = ubifs_align(dlen2, 8);
    len = aligned_dlen1 + aligned_dlen2 + ubifs_align(plen, 8);
    // Within a single directory one inode node covers both changes. A second node is added only
    // for a second parent.
    if (twoparents)
        len += plen;

    auto dent1 = static_cast<ubifs_dent_node*>(kzalloc(size_t(len), GFP_NOFS));
    if (!dent1)
        return -ENOMEM;
    jnl_reservation res(c, BASEHD);
    err = res.reserve(len);
    if (err) {
        kfree(dent1);
        return err;
    }

    {
        u8* p = reinterpret_cast<u8*>(dent1);
        // The second name now names the first inode.
        dent_key_init(c, &key, snd_dir->i_ino, snd_nm);
        pack_dent(c, dent1, UBIFS_DENT_NODE, &key, fst_inode->i_ino, get_dent_type(c, fst_inode->i_mode), snd_nm);
        ubifs_prep_grp_node(c, dent1, dlen1, 0);
        p += aligned_dlen1;
        auto dent2 = reinterpret_cast<ubifs_dent_node*>(p);
        dent_key_init(c, &key, fst_dir->i_ino, fst_nm);
        pack_dent(c, dent2, UBIFS_DENT_NODE, &key, snd_inode->i_ino, get_dent_type(c, snd_inode->i_mode), fst_nm);
        ubifs_prep_grp_node(c, dent2, dlen2, 0);
        p += aligned_dlen2;
        // The end mark goes to this node when there is one parent, and to the second directory's
        // node when there are two.
        pack_inode(c, reinterpret_cast<ubifs_ino_node*>(p), fst_dir, !twoparents);
        if (twoparents) {
            p += ubifs_align(plen, 8);
            pack_inode(c, reinterpret_cast<ubifs_ino_node*>(p), snd_dir, 1);
        }
    }

    err = res.write(dent1, len, &lnum, &offs, sync);
    if (err) {
        kfree(dent1);
        return res.fail(err);
    }
    if (!sync) {
        add_ino(c, BASEHD, fst_dir->i_ino);
        add_ino(c, BASEHD, snd_dir->i_ino);
    }
    res.release_head();
    kfree(dent1);

    // key was reused while packing and now holds the first name's key, so it is built again. The
    // tree updates then follow the order of the nodes, each with the name that belongs to it.
    dent_key_init(c, &key, snd_dir->i_ino, snd_nm);
    err = ubifs_tnc_add_nm(c, &key, lnum, offs, dlen1, &enm2);
    if (err)
        return res.fail(err);
    offs += aligned_dlen1;
    dent_key_init(c, &key, fst_dir->i_ino, fst_nm);
    err = ubifs_tnc_add_nm(c, &key, lnum, offs, dlen2, &enm1);
    if (err)
        return res.fail(err);
    offs += aligned_dlen2;
    err = ino_key_add(c, fst_dir->i_ino, lnum, offs, plen);
    if (err)
        return res.fail(err);
    if (twoparents) {
        offs += ubifs_align(plen, 8);
        err = ino_key_add(c, snd_dir->i_ino, lnum, offs, plen);
        if (err)
            return res.fail(err);
    }

    res.commit();
    mark_inode_clean(c, ubifs_inode_of(fst_dir));
    if (twoparents)
        mark_inode_clean(c, ubifs_inode_of(snd_dir));
    return 0;
}

// Renames in one group. The order is: entry for the new name, entry for the old name, the replaced
// inode if there is one, the whiteout if there is one, the old directory, and the new directory on
// a move. The moved inode is not written. The tree updates at the end walk the same order, so the
// packing, the length sum and the offsets must be changed together.
int ubifs_jnl_rename(ubifs_info* c, const inode* old_dir, const inode* old_inode, const qstr* old_nm,
                     const inode* new_dir, const inode* new_inode, const qstr* new_nm, const inode* whiteout,
                     int sync)
{
    int err, dlen1, dlen2, ilen = 0, wlen = 0, lnum, offs, len, orphan_added = 0;
    int aligned_dlen1, aligned_dlen2, plen = UBIFS_INO_NODE_SZ;
    // The replaced inode has lost its last name. It gets a node without data here and an orphan
    // entry below, and it is deleted later.
    int last_reference = !!(new_inode && new_inode->i_nlink == 0);
    int move = (old_dir != new_dir);
    ubifs_inode* new_ui = new_inode ? ubifs_inode_of(new_inode) : nullptr;
    ubifs_key key;
    entry_name old_enm = entry_name_of(old_nm), new_enm = entry_name_of(new_nm);

    ubifs_assert(c, ubifs_inode_of(old_dir)->data_len == 0);
    ubifs_assert(c, ubifs_inode_of(new_dir)->data_len == 0);
    ubifs_assert(c, mutex_is_locked(&ubifs_inode_of(old_dir)->ui_mutex));
    ubifs_assert(c, mutex_is_locked(&ubifs_inode_of(new_dir)->ui_mutex));

    dlen1 = UBIFS_DENT_NODE_SZ + int(new_nm->len) + 1;
    dlen2 = UBIFS_DENT_NODE_SZ + int(old_nm->len) + 1;
    if (new_inode) {
        ubifs_assert(c, mutex_is_locked(&new_ui->ui_mutex));
        ilen = UBIFS_INO_NODE_SZ;
        if (!last_reference)
            ilen += new_ui->data_len;
    }
    if (whiteout) {
        ubifs_inode* wui = ubifs_inode_of(whiteout);
        ubifs_assert(c, mutex_is_locked(&wui->ui_mutex));
        ubifs_assert(c, whiteout->i_nlink == 1);
        // The whiteout must hold no dirty-inode budget, because the clean-up at the end does not
        // call mark_inode_clean() for it.
        ubifs_assert(c, !wui->dirty);
        wlen = UBIFS_INO_NODE_SZ + wui->data_len;
    }
    aligned_dlen1 = ubifs_align(dlen1, 8);
    aligned_dlen2 = ubifs_align(dlen2, 8);
    // A node that is absent has length 0, which aligns to 0 and adds nothing, so one sum covers
    // every combination. On a move the old directory's node is padded and the new one's is last.
    len = aligned_dlen1 + aligned_dlen2 + ubifs_align(ilen, 8) + ubifs_align(wlen, 8) + ubifs_align(plen, 8);
    if (move)
        len += plen;

    auto dent = static_cast<ubifs_dent_node*>(kzalloc(size_t(len), GFP_NOFS));
    if (!dent)
        return -ENOMEM;
    jnl_reservation res(c, BASEHD);
    err = res.reserve(len);
    if (err) {
        kfree(dent);
        return err;
    }
    // The orphan entry may be removed only if it was added, hence the flag. The group's buffer is
    // freed by the callers, before or at the failed write.
    auto fail = [&](int e) {
        res.fail(e);
        if (orphan_added)
            ubifs_delete_orphan(c, new_inode->i_ino);
        return e;
    };

    {
        u8* p = reinterpret_cast<u8*>(dent);
        dent_key_init(c, &key, new_dir->i_ino, new_nm);
        pack_dent(c, dent, UBIFS_DENT_NODE, &key, old_inode->i_ino, get_dent_type(c, old_inode->i_mode), new_nm);
        ubifs_prep_grp_node(c, dent, dlen1, 0);
        p += aligned_dlen1;

        // The old name: the whiteout, or a deletion entry.
        auto dent2 = reinterpret_cast<ubifs_dent_node*>(p);
        dent_key_init(c, &key, old_dir->i_ino, old_nm);
        if (whiteout)
            pack_dent(c, dent2, UBIFS_DENT_NODE, &key, whiteout->i_ino, get_dent_type(c, whiteout->i_mode), old_nm);
        else
            pack_dent(c, dent2, UBIFS_DENT_NODE, &key, 0, 0, old_nm);
        ubifs_prep_grp_node(c, dent2, dlen2, 0);
        p += aligned_dlen2;

        if (new_inode) {
            pack_inode(c, reinterpret_cast<ubifs_ino_node*>(p), new_inode, 0);
            p += ubifs_align(ilen, 8);
        }
        if (whiteout) {
            pack_inode(c, reinterpret_cast<ubifs_ino_node*>(p), whiteout, 0);
            p += ubifs_align(wlen, 8);
        }
        // Without a move there is one directory and its node ends the group. With a move it is a
        // middle node and new_dir's is the last.
        pack_inode(c, reinterpret_cast<ubifs_ino_node*>(p), old_dir, !move);
        if (move) {
            p += ubifs_align(plen, 8);
            pack_inode(c, reinterpret_cast<ubifs_ino_node*>(p), new_dir, 1);
        }
    }

    if (last_reference) {
        // If this fails, no byte has gone to the journal, so the reservation simply ends and the
        // mount stays writable. cmt_no is stable here because commit_sem is held.
        err = ubifs_add_orphan(c, new_inode->i_ino);
        if (err) {
            kfree(dent);
            return err;
        }
        orphan_added = 1;
        new_ui->deletion_cmt_no = c->cmt_no;
    }

    err = res.write(dent, len, &lnum, &offs, sync);
    if (err) {
        kfree(dent);
        return fail(err);
    }
    if (!sync) {
        add_ino(c, BASEHD, new_dir->i_ino);
        add_ino(c, BASEHD, old_dir->i_ino);
        if (new_inode)
            add_ino(c, BASEHD, new_inode->i_ino);
        if (whiteout)
            add_ino(c, BASEHD, whiteout->i_ino);
    }
    res.release_head();
    kfree(dent);

    dent_key_init(c, &key, new_dir->i_ino, new_nm);
    err = ubifs_tnc_add_nm(c, &key, lnum, offs, dlen1, &new_enm);
    if (err)
        return fail(err);
    offs += aligned_dlen1;
    dent_key_init(c, &key, old_dir->i_ino, old_nm);
    if (whiteout) {
        err = ubifs_tnc_add_nm(c, &key, lnum, offs, dlen2, &old_enm);
    } else {
        // Without a whiteout the second node is a deletion entry that no key will point to, so it
        // is counted as dirt and the old name is taken out of the tree.
        err = ubifs_add_dirt(c, lnum, dlen2);
        if (!err)
            err = ubifs_tnc_remove_nm(c, &key, &old_enm);
    }
    if (err)
        return fail(err);
    offs += aligned_dlen2;
    if (new_inode) {
        // The tree is given the exact ilen, while offs moves on by the aligned length. If either
        // were used for the other, the nodes behind it would be looked up at the wrong place.
        err = ino_key_add(c, new_inode->i_ino, lnum, offs, ilen);
        if (err)
            return fail(err);
        offs += ubifs_align(ilen, 8);
    }
    if (whiteout) {
        err = ino_key_add(c, whiteout->i_ino, lnum, offs, wlen);
        if (err)
            return fail(err);
        offs += ubifs_align(wlen, 8);
    }
    err = ino_key_add(c, old_dir->i_ino, lnum, offs, plen);
    if (err)
        return fail(err);
    if (move) {
        offs += ubifs_align(plen, 8);
        err = ino_key_add(c, new_dir->i_ino, lnum, offs, plen);
        if (err)
            return fail(err);
    }

    res.commit();
    if (new_inode) {
        mark_inode_clean(c, new_ui);
        new_ui->synced_i_size = new_ui->ui_size;
    }
    mark_inode_clean(c, ubifs_inode_of(old_dir));
    if (move)
        mark_inode_clean(c, ubifs_inode_of(new_dir));
    return 0;
}

namespace {

// Cuts a data node down to its first *new_len bytes of data, compressing
// them again when the node is compressed; *new_len becomes the node's
// length.
int truncate_data_node(ubifs_info* c, const inode* inode, unsigned block, ubifs_data_node* dn, int* new_len,
                       int dn_size)
{
    // dn_size is the block's uncompressed size, which must already be checked, because it sizes
    // the work buffer. On entry *new_len counts data bytes and must be below dn_size; on success
    // it is the length of the whole node, and on an error it is unchanged. dn needs room for two
    // blocks of data, as the compressor writes into it.
    int err = 0, dlen, compr_type, out_len, old_dlen;
    if (ubifs_inode_of(inode)->flags & UBIFS_CRYPT_FL) {
        ubifs_assert(c, !(ubifs_inode_of(inode)->flags & UBIFS_CRYPT_FL));
        return -EOPNOTSUPP;
    }
    auto buf = static_cast<u8*>(kmalloc(size_t(dn_size) * 2, GFP_NOFS));
    if (!buf)
        return -ENOMEM;
    // What is left of the node's length without its header is the stored size of the data, which
    // is smaller than dn_size for a compressed block.
    dlen = int(le32_to_cpu(dn->ch.len)) - UBIFS_DATA_NODE_SZ;
    compr_type = le16_to_cpu(dn->compr_type);
    if (compr_type == UBIFS_COMPR_NONE) {
        // Plain data stays where it is and only the recorded length shrinks. Cutting to 1000 bytes
        // gives a node of UBIFS_DATA_NODE_SZ + 1000.
        out_len = *new_len;
    } else {
        old_dlen = dn_size * 2;
        err = ubifs_decompress(c, dn->data, dlen, buf, &old_dlen, compr_type);
        if (err)
            goto out;
        out_len = 2 * UBIFS_BLOCK_SIZE;
        // The block was unpacked into buf, so its compressed form in dn can be overwritten. The
        // method may come back changed and is stored again below.
        ubifs_compress(c, buf, *new_len, dn->data, &out_len, &compr_type);
    }
    (void)block;
    ubifs_assert(c, out_len <= UBIFS_BLOCK_SIZE);
    dn->compr_type = cpu_to_le16(u16(compr_type));
    dn->size = cpu_to_le32(u32(*new_len));
    dn->compr_size = cpu_to_le16(0);
    *new_len = UBIFS_DATA_NODE_SZ + out_len;
out:
    kfree(buf);
    return err;
}

}  // namespace

// Shrinks a regular file from old_size to new_size. The group holds the inode, a truncation node
// for replay and, if the new end falls inside a stored block, that block cut short. Afterwards the
// tree drops the blocks past the new end. The caller holds ui_mutex and has already set the new
// size in the inode, as pack_inode() reads it from there.
int ubifs_jnl_truncate(ubifs_info* c, const inode* inode, long long old_size, long long new_size)
{
    int err, dlen = 0, len, lnum, offs, bit, sync = ubifs_is_sync(inode);
    // Large enough for the worst case, a cut block before its final length is known. The data part
    // doubles as the buffer for reading the old block.
    constexpr int sz = UBIFS_TRUN_NODE_SZ + UBIFS_INO_NODE_SZ + UBIFS_DATA_NODE_SZ + 2 * UBIFS_BLOCK_SIZE;
    ubifs_inode* ui = ubifs_inode_of(inode);
    unsigned long inum = inode->i_ino;
    ubifs_key key, to_key;

    ubifs_assert(c, S_ISREG(inode->i_mode));
    ubifs_assert(c, inode->i_nlink > 0);
    ubifs_assert(c, ui->data_len == 0);
    ubifs_assert(c, mutex_is_locked(&ui->ui_mutex));

    auto ino = static_cast<ubifs_ino_node*>(kzalloc(sz, GFP_NOFS));
    if (!ino)
        return -ENOMEM;
    auto trun = reinterpret_cast<ubifs_trun_node*>(reinterpret_cast<u8*>(ino) + UBIFS_INO_NODE_SZ);
    auto dn = reinterpret_cast<ubifs_data_node*>(reinterpret_cast<u8*>(trun) + UBIFS_TRUN_NODE_SZ);

    trun->ch.node_type = UBIFS_TRUN_NODE;
    trun->inum = cpu_to_le32(u32(inum));
    trun->old_size = cpu_to_le64(u64(old_size));
    trun->new_size = cpu_to_le64(u64(new_size));

    if (new_size & (UBIFS_BLOCK_SIZE - 1)) {
        // The block holding the new end may keep data past it: rewrite it.
        unsigned block = unsigned(new_size >> UBIFS_BLOCK_SHIFT);
        // With 4096-byte blocks and a new size of 5000, the end lies in block 1 and 904 bytes of
        // it remain. A size of 8192 ends on a boundary and does not come here.
        dlen = int(new_size & (UBIFS_BLOCK_SIZE - 1));
        data_key_init(&key, inum, block);
        // The lookup and the cutting are done before the reservation, so an error in them returns
        // without turning the mount read-only.
        err = ubifs_tnc_lookup(c, &key, dn);
        if (err == -ENOENT) {
            dlen = 0;  // a hole
        } else if (err) {
            kfree(ino);
            return err;
        } else {
            int dn_size = int(le32_to_cpu(dn->size));
            // The size comes from flash and decides how much memory is allocated and unpacked, so
            // it is checked before use.
            if (dn_size <= 0 || dn_size > UBIFS_BLOCK_SIZE) {
                ubifs_err(c, "bad data node (block %u, inode %lu)", block, inum);
                ubifs_dump_node(c, dn, UBIFS_DATA_NODE_SZ + 2 * UBIFS_BLOCK_SIZE);
                kfree(ino);
                return -EUCLEAN;
            }
            if (dn_size <= dlen) {
                dlen = 0;  // nothing past the new end
            } else {
                // dlen changes its meaning here: it goes in as the number of data bytes to keep
                // and comes back as the node's length. From then on it is either 0 for no data
                // node or that length.
                err = truncate_data_node(c, inode, block, dn, &dlen, dn_size);
                if (err) {
                    kfree(ino);
                    return err;
                }
            }
        }
    }

    len = UBIFS_TRUN_NODE_SZ + UBIFS_INO_NODE_SZ;
    if (dlen)
        len += dlen;
    jnl_reservation res(c, BASEHD);
    err = res.reserve(len);
    if (err) {
        kfree(ino);
        return err;
    }
    auto fail = [&](int e) {
        res.fail(e);
        kfree(ino);
        return e;
    };

    pack_inode(c, ino, inode, 0);
    // The truncation node closes the group when no data node follows; otherwise the data node
    // does.
    ubifs_prep_grp_node(c, trun, UBIFS_TRUN_NODE_SZ, dlen ? 0 : 1);
    if (dlen)
        ubifs_prep_grp_node(c, dn, dlen, 1);

    err = res.write(ino, len, &lnum, &offs, sync);
    if (err)
        return fail(err);
    if (!sync)
        add_ino(c, BASEHD, inum);
    res.release_head();

    if (dlen) {
        data_key_init(&key, inum, unsigned(new_size >> UBIFS_BLOCK_SHIFT));
        // The inode is at the start of the group and the truncation node behind it, so the data
        // node begins after both.
        err = ubifs_tnc_add(c, &key, lnum, offs + UBIFS_INO_NODE_SZ + UBIFS_TRUN_NODE_SZ, dlen);
        if (err)
            return fail(err);
    }
    err = ino_key_add(c, inum, lnum, offs, UBIFS_INO_NODE_SZ);
    if (err)
        return fail(err);
    // Only replay reads the truncation node. No key leads to it, so its space is dirty from the
    // start.
    err = ubifs_add_dirt(c, lnum, UBIFS_TRUN_NODE_SZ);
    if (err)
        return fail(err);

    // The first block to go is new_size rounded up: 5000 gives (5000 + 4095) >> 12 = 2, so the cut
    // block 1 stays.
    bit = int((new_size + UBIFS_BLOCK_SIZE - 1) >> UBIFS_BLOCK_SHIFT);
    data_key_init(&key, inum, unsigned(bit));
    // The last block to go is the one that holds the old last byte. An old size of 10000 gives 2,
    // since it ends inside block 2, while 8192 ends exactly on a boundary and gives 2 - 1 = 1.
    bit = int(old_size >> UBIFS_BLOCK_SHIFT) - ((old_size & (UBIFS_BLOCK_SIZE - 1)) ? 0 : 1);
    data_key_init(&to_key, inum, unsigned(bit));
    err = ubifs_tnc_remove_range(c, &key, &to_key);
    if (err)
        return fail(err);

    res.commit();
    ui->synced_i_size = ui->ui_size;
    mark_inode_clean(c, ui);
    kfree(ino);
    return 0;
}

// Deletes an attribute in one group: a deletion entry for its name, the attribute inode without
// data, and the host inode. The tree then loses the name and everything stored under the attribute
// inode, and the host's key moves to its new node. The caller has already dropped the attribute's
// link count to 0 and holds the host's ui_mutex.
int ubifs_jnl_delete_xattr(ubifs_info* c, const struct inode* host, const struct inode* inode, const qstr* nm)
{
    int err, xlen, hlen, len, lnum, xent_offs, aligned_xlen, sync = ubifs_is_dirsync(host);
    ubifs_inode* host_ui = ubifs_inode_of(host);
    ubifs_key xent_key, key1, key2;
    entry_name enm = entry_name_of(nm);

    ubifs_assert(c, inode->i_nlink == 0);
    ubifs_assert(c, mutex_is_locked(&host_ui->ui_mutex));

    xlen = UBIFS_DENT_NODE_SZ + int(nm->len) + 1;
    aligned_xlen = ubifs_align(xlen, 8);
    hlen = host_ui->data_len + UBIFS_INO_NODE_SZ;
    len = aligned_xlen + UBIFS_INO_NODE_SZ + ubifs_align(hlen, 8);

    auto xent = static_cast<ubifs_dent_node*>(kzalloc(size_t(len), GFP_NOFS));
    if (!xent)
        return -ENOMEM;
    jnl_reservation res(c, BASEHD);
    err = res.reserve(len);
    if (err) {
        kfree(xent);
        return err;
    }

    xent_key_init(c, &xent_key, host->i_ino, nm);
    pack_dent(c, xent, UBIFS_XENT_NODE, &xent_key, 0, get_dent_type(c, inode->i_mode), nm);
    ubifs_prep_grp_node(c, xent, xlen, 0);
    {
        auto ino = reinterpret_cast<ubifs_ino_node*>(reinterpret_cast<u8*>(xent) + aligned_xlen);
        // The link count of 0 makes this a bare node, so the host's node follows exactly
        // UBIFS_INO_NODE_SZ further on, whatever the length of the attribute's value.
        pack_inode(c, ino, inode, 0);
        ino = reinterpret_cast<ubifs_ino_node*>(reinterpret_cast<u8*>(ino) + UBIFS_INO_NODE_SZ);
        pack_inode(c, ino, host, 1);
    }

    err = res.write(xent, len, &lnum, &xent_offs, sync);
    if (!sync && !err)
        add_ino(c, BASEHD, host->i_ino);
    // The head and the buffer are given back on success and on failure alike, before the result is
    // looked at. fail() then finds the head released and only turns the mount read-only.
    res.release_head();
    kfree(xent);
    if (err)
        return res.fail(err);

    err = ubifs_tnc_remove_nm(c, &xent_key, &enm);
    if (err)
        return res.fail(err);
    // The deletion entry has no key of its own, so its length is counted as dirty. The attribute
    // inode's node gets the same treatment further down.
    err = ubifs_add_dirt(c, lnum, xlen);
    if (err)
        return res.fail(err);

    // Everything the attribute inode had goes: its node and data.
    ino_key_init(&key1, inode->i_ino);
    // The first word of a key is the inode number, and a second word of all ones is the highest
    // possible. For inode 70 the range runs from its inode key to {70, 0xFFFFFFFF} and stops short
    // of inode 71.
    key2.u32_[0] = u32(inode->i_ino);
    key2.u32_[1] = 0xFFFFFFFF;
    err = ubifs_tnc_remove_range(c, &key1, &key2);
    if (err)
        return res.fail(err);
    err = ubifs_add_dirt(c, lnum, UBIFS_INO_NODE_SZ);
    if (err)
        return res.fail(err);
    err = ino_key_add(c, host->i_ino, lnum, xent_offs + aligned_xlen + UBIFS_INO_NODE_SZ, hlen);
    if (err)
        return res.fail(err);

    res.commit();
    host_ui->synced_i_size = host_ui->ui_size;
    mark_inode_clean(c, host_ui);
    return 0;
}

// Writes a changed attribute value: the host's node and the attribute inode's node with its new
// data, as one group, so that the host's counters and the value match after a power cut. The name
// stays the same, so no entry is written. The caller holds the host's ui_mutex.
int ubifs_jnl_change_xattr(ubifs_info* c, const struct inode* inode, const struct inode* host)
{
    int err, len1, len2, aligned_len, aligned_len1, lnum, offs, sync = ubifs_is_dirsync(host);
    ubifs_inode* host_ui = ubifs_inode_of(host);
    ubifs_inode* ui = ubifs_inode_of(inode);

    // With a link left, pack_inode() includes the value, which len2 counts on.
    ubifs_assert(c, inode->i_nlink > 0);
    ubifs_assert(c, mutex_is_locked(&host_ui->ui_mutex));

    len1 = UBIFS_INO_NODE_SZ + host_ui->data_len;
    len2 = UBIFS_INO_NODE_SZ + ui->data_len;
    aligned_len1 = ubifs_align(len1, 8);
    aligned_len = aligned_len1 + ubifs_align(len2, 8);

    auto ino = static_cast<ubifs_ino_node*>(kzalloc(size_t(aligned_len), GFP_NOFS));
    if (!ino)
        return -ENOMEM;
    jnl_reservation res(c, BASEHD);
    err = res.reserve(aligned_len);
    if (err) {
        kfree(ino);
        return err;
    }

    pack_inode(c, ino, host, 0);
    pack_inode(c, reinterpret_cast<ubifs_ino_node*>(reinterpret_cast<u8*>(ino) + aligned_len1), inode, 1);

    err = res.write(ino, aligned_len, &lnum, &offs, sync);
    if (!sync && !err) {
        add_ino(c, BASEHD, host->i_ino);
        add_ino(c, BASEHD, inode->i_ino);
    }
    res.release_head();
    kfree(ino);
    if (err)
        return res.fail(err);

    err = ino_key_add(c, host->i_ino, lnum, offs, len1);
    if (err)
        return res.fail(err);
    // The attribute's node starts at the host's aligned length, but the tree gets len2 without
    // padding.
    err = ino_key_add(c, inode->i_ino, lnum, offs + aligned_len1, len2);
    if (err)
        return res.fail(err);

    res.commit();
    host_ui->synced_i_size = host_ui->ui_size;
    // Only the host's dirty state and budget are settled here; those of the attribute inode are
    // left untouched.
    mark_inode_clean(c, host_ui);
    return 0;
}

}  // namespace orvek
