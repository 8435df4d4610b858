// Reading real directories: the merged listing of overlay directories with
// its cache, the entry-type probe of a mount, the emptiness test of a
// directory to be removed, and the removal of whiteouts and of leftovers in
// the work and index directories.
#include <orvek/atomic.h>
#include <orvek/cred.h>
#include <orvek/dcache.h>
#include <orvek/dirent.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/fs.h>
#include <orvek/mnt_idmapping.h>
#include <orvek/mount.h>
#include <orvek/namei.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/libfs.h>
#include <orvek/list.h>
#include <orvek/rbtree.h>
#include <orvek/kernel.h>
#include <orvek/kstat.h>
#include <orvek/xattr.h>
#include <orvek/bitops.h>

#include "overlayfs.h"

namespace orvek {

namespace {

// The entry type a directory reports when it does not know it.
constexpr unsigned OVL_DT_UNKNOWN = 0;
// Entries of this type are queued by ovl_cache_entry_new() so that ovl_check_whiteouts() can look
// at them later.
constexpr unsigned OVL_DT_CHR = 2;

// Works from the length alone, so the name need not end in a zero byte. A name such as "..a" has
// length 3 and does not match.
bool ovl_is_dot(const char* name, int len)
{
    return (len == 1 && name[0] == '.') || (len == 2 && name[0] == '.' && name[1] == '.');
}

// Reads a real directory with the given callback until it ends; 0 or the
// read error.
int ovl_dir_iterate(const path* realpath, dir_context* ctx)
{
    file* f = dentry_open(realpath, O_RDONLY | O_DIRECTORY, current_cred());
    if (IS_ERR(f))
        return int(PTR_ERR(f));
    int err = 0;
    for (;;) {
        loff_t pos = ctx->pos;
        err = iterate_dir(f, ctx);
        // One call may deliver just part of the directory, so the loop goes on until a call leaves
        // ctx->pos where it was, which marks the end.
        if (err || ctx->pos == pos)
            break;
    }
    fput(f);
    return err;
}

// ctx has to stay the first member: the callback gets a dir_context pointer and casts it back to
// the whole struct. The same holds for the other context structs below.
struct ovl_dtype_probe {
    dir_context ctx;
    bool d_type_supported;
};

// Dot entries prove nothing, because a file system can report a type for them even when it stores
// none for other names. A single other entry with a known type is enough.
bool ovl_fill_dtype(dir_context* ctx, const char* name, int len, loff_t, u64, unsigned d_type)
{
    auto* p = reinterpret_cast<ovl_dtype_probe*>(ctx);
    if (!ovl_is_dot(name, len) && d_type != OVL_DT_UNKNOWN)
        p->d_type_supported = true;
    return true;
}

// The names of a real directory, in reading order.
struct ovl_plain_entry {
    ovl_plain_entry* next;
    int len;
    char name[];
};

// tail points at the link that the next entry is written to: at first &head, then the next field
// of the last entry. Appending thus needs no walk and keeps the reading order.
struct ovl_plain_list {
    dir_context ctx;
    ovl_plain_entry* head;
    ovl_plain_entry** tail;
    int err;
};

// Returning false just ends the current iterate_dir() call, so the failure is also kept in err for
// ovl_dir_read_plain() to find.
bool ovl_fill_plain(dir_context* ctx, const char* name, int len, loff_t, u64, unsigned)
{
    auto* l = reinterpret_cast<ovl_plain_list*>(ctx);
    auto* e = static_cast<ovl_plain_entry*>(kmalloc(sizeof(ovl_plain_entry) + size_t(len) + 1, GFP_KERNEL));
    if (!e) {
        l->err = -ENOMEM;
        return false;
    }
    e->next = nullptr;
    e->len = len;
    memcpy(e->name, name, size_t(len));
    e->name[len] = '\0';
    *l->tail = e;
    l->tail = &e->next;
    return true;
}

void ovl_plain_free(ovl_plain_entry* e)
{
    while (e) {
        ovl_plain_entry* next = e->next;
        kfree(e);
        e = next;
    }
}

// On success the caller owns the list and frees it with ovl_plain_free(); an empty list is null.
// On failure the partial list is freed here and *out is left untouched.
int ovl_dir_read_plain(const path* realpath, ovl_plain_entry** out)
{
    ovl_plain_list l = {};
    l.ctx.actor = ovl_fill_plain;
    l.tail = &l.head;
    int err = ovl_dir_iterate(realpath, &l.ctx);
    if (!err)
        err = l.err;
    if (err) {
        ovl_plain_free(l.head);
        return err;
    }
    *out = l.head;
    return 0;
}

// The names are collected before the directory is locked, because iterate_dir() takes the same
// inode lock. The removals then run over the private list, which they cannot disturb.
int ovl_workdir_cleanup_recurse(ovl_fs* ofs, const path* p, int level)
{
    ovl_plain_entry* list = nullptr;
    int err = ovl_dir_read_plain(p, &list);
    if (err)
        return err;
    const qstr* name = &p->dentry->d_name;
    // Matches a directory named "incompat" that sits directly in the one cleaned at level 0. An
    // empty one never gets this far, since vfs_rmdir() in ovl_workdir_cleanup() has already
    // removed it.
    bool incompat = level == 1 && name->len == 8 && !memcmp(name->name, "incompat", 8);
    inode* dir = p->dentry->d_inode;
    inode_lock(dir);
    for (ovl_plain_entry* e = list; e; e = e->next) {
        if (ovl_is_dot(e->name, e->len))
            continue;
        // A feature this system does not know left its mark: refuse.
        if (incompat) {
            ovl_err("overlay with incompat feature '%s' cannot be mounted", e->name);
            err = -EINVAL;
            break;
        }
        dentry* d = lookup_one(mnt_idmap_of(p->mnt), e->name, p->dentry, e->len);
        if (IS_ERR(d))
            continue;
        // A name may have gone between the reading and the lock; its dentry then has no inode,
        // there is nothing to remove, and err stays 0.
        if (d->d_inode)
            err = ovl_workdir_cleanup(ofs, dir, p->mnt, d, level + 1);
        dput(d);
        if (err)
            break;
    }
    inode_unlock(dir);
    ovl_plain_free(list);
    return err;
}

}  // namespace

// Returns 1, 0 or a negative error. A directory that holds nothing but its dot entries gives 0, so
// the answer means something just for a directory with at least one real entry in it.
int ovl_check_d_type_supported(const path* realpath)
{
    ovl_dtype_probe p = {};
    p.ctx.actor = ovl_fill_dtype;
    int err = ovl_dir_iterate(realpath, &p.ctx);
    if (err)
        return err;
    return p.d_type_supported;
}

// Called and left with dir locked. Depth is bounded by level: starting at 0, a directory that
// vfs_rmdir() refuses has its children handled at level 1 and their children at level 2, where the
// first test sends them straight to ovl_cleanup() with no further descent.
int ovl_workdir_cleanup(ovl_fs* ofs, inode* dir, vfsmount* mnt, dentry* d, int level)
{
    if (!d_is_dir(d) || level > 1)
        return ovl_cleanup(ofs, dir, d);
    // Most leftovers are empty directories.
    int err = vfs_rmdir(mnt_idmap_of(mnt), dir, d);
    if (err) {
        path p = {mnt, d};
        // The recursion locks d's own inode to remove its children. Dropping the parent's lock
        // first means that one level is locked at a time; it is taken again because the caller's
        // loop and ovl_cleanup() rely on it.
        inode_unlock(dir);
        err = ovl_workdir_cleanup_recurse(ofs, &p, level);
        inode_lock(dir);
        if (!err)
            err = ovl_cleanup(ofs, dir, d);
    }
    return err;
}

// Goes through a list of names read beforehand and stops at the first error left in err. An index
// that ovl_verify_index() accepts with 0 stays as it is.
int ovl_indexdir_cleanup(ovl_fs* ofs)
{
    dentry* indexdir = ofs->indexdir;
    inode* dir = indexdir->d_inode;
    path indexpath = {ovl_upper_mnt(ofs), indexdir};
    ovl_plain_entry* list = nullptr;
    int err = ovl_dir_read_plain(&indexpath, &list);
    if (err)
        goto out;
    inode_lock(dir);
    for (ovl_plain_entry* e = list; e; e = e->next) {
        if (ovl_is_dot(e->name, e->len))
            continue;
        dentry* index = lookup_one(mnt_idmap_of(indexpath.mnt), e->name, indexdir, e->len);
        // Unlike in the work directory, a failed lookup ends the cleanup and is returned.
        if (IS_ERR(index)) {
            err = int(PTR_ERR(index));
            break;
        }
        // Starting at level 1 lets the cleanup empty a temporary directory of its direct children,
        // but not of anything deeper.
        if (e->name[0] == '#') {
            // A temporary left by an interrupted copy-up.
            err = ovl_workdir_cleanup(ofs, dir, indexpath.mnt, index, 1);
        } else {
            err = ovl_verify_index(ofs, index);
            // For a stale or orphaned index, err is replaced by the result of the removal. A
            // successful removal therefore lets the loop go on, while a failed one ends it.
            if (err == -ESTALE) {
                err = ovl_cleanup(ofs, dir, index);
            } else if (err == -ENOENT) {
                // An orphan: with exports its handles must stay stale.
                if (ofs->config.nfs_export)
                    err = ovl_cleanup_and_whiteout(ofs, dir, index);
                else
                    err = ovl_cleanup(ofs, dir, index);
            }
            // Any other error keeps the index as it is and fails the mount.
        }
        dput(index);
        if (err)
            break;
    }
    inode_unlock(dir);
    ovl_plain_free(list);
out:
    if (err)
        ovl_err("failed index dir cleanup (%i)", err);
    return err;
}

// ---- merged directories ----

struct ovl_cache_entry {
    u32 len;
    u32 type;
    // The number as the real directory reported it; ovl_cache_update_ino() falls back to it, and
    // the impure cache compares against it.
    u64 real_ino;
    // The number to list. Zero means not computed yet, and ovl_iterate_merged() then fills it in
    // when it reaches the entry.
    u64 ino;
    list_head l_node;
    // Linked for names from layers above the lowest; entries first met in the lowest layer are on
    // the list alone.
    rb_node node;
    // Chains the character devices of the layer being read until ovl_check_whiteouts() has looked
    // at them.
    ovl_cache_entry* next_maybe_whiteout;
    bool is_upper;
    bool is_whiteout;
    char name[];
};

// The inode's accessor function is also called ovl_dir_cache, which hides the type name, so uses
// of the type have to be written with the struct keyword.
struct ovl_dir_cache {
    // Counts the open handles that use a merged cache; the inode's own pointer is not counted. An
    // impure cache leaves it at 0, as it belongs to the inode and not to handles.
    long refcount;
    // The inode's version when the cache was built. A different version on the inode means the
    // directory has changed and the cache is out of date.
    u64 version;
    list_head entries;
    rb_root root;
};

namespace {

// State shared by the reads of all layers of one directory. d is null when the impure cache is
// built, which turns off both the deferred numbers and the whiteout check.
struct ovl_readdir_state {
    dir_context ctx;
    dentry* d;
    bool is_lowest;
    rb_root* root;
    list_head* list;
    // A marker placed in the list while the lowest layer is read; names are inserted right before
    // it.
    list_head middle;
    ovl_cache_entry* first_maybe_whiteout;
    // Entries delivered by the current iterate_dir() call, duplicates included. Zero tells
    // ovl_dir_read() that the directory has ended.
    int count;
    int err;
    bool is_upper;
};

// One per open file. is_real selects between passing reads to realfile and listing from cache, and
// ovl_dir_reset() can turn it off later.
struct ovl_dir_handle {
    bool is_real;
    bool is_upper;
    struct ovl_dir_cache* cache;
    // The next entry to list. When it equals the list head itself, the listing is at its end.
    list_head* cursor;
    file* realfile;
    // Opened by ovl_dir_real_file() when the directory was opened on a lower layer and has since
    // gained an upper one.
    file* upperfile;
};

ovl_cache_entry* ovl_cache_entry_from_node(rb_node* n) { return container_of(n, ovl_cache_entry, node); }

// Byte-wise order; a name that is a prefix of another sorts first.
int ovl_cache_cmp(const char* a, u32 alen, const char* b, u32 blen)
{
    // For "ab" and "abc" the first two bytes are equal, so the lengths decide: 2 < 3 gives -1.
    // Lookup and insertion must share this order, or names in the tree would not be found.
    int cmp = memcmp(a, b, min(alen, blen));
    if (cmp)
        return cmp;
    return alen < blen ? -1 : alen > blen ? 1 : 0;
}

ovl_cache_entry* ovl_cache_entry_find(rb_root* root, const char* name, u32 len)
{
    rb_node* n = root->rb_node;
    while (n) {
        ovl_cache_entry* p = ovl_cache_entry_from_node(n);
        int cmp = ovl_cache_cmp(name, len, p->name, p->len);
        if (cmp > 0)
            n = n->right;
        else if (cmp < 0)
            n = n->left;
        else
            return p;
    }
    return nullptr;
}

// Inserts e unless the name is there; false for a duplicate.
bool ovl_cache_entry_insert(rb_root* root, ovl_cache_entry* e)
{
    rb_node** link = &root->rb_node;
    rb_node* parent = nullptr;
    while (*link) {
        parent = *link;
        ovl_cache_entry* p = ovl_cache_entry_from_node(parent);
        int cmp = ovl_cache_cmp(e->name, e->len, p->name, p->len);
        if (cmp > 0)
            link = &parent->right;
        else if (cmp < 0)
            link = &parent->left;
        else
            return false;
    }
    rb_link_node(&e->node, parent, link);
    rb_insert_color(&e->node, root);
    return true;
}

// Neither links the entry into the list nor puts it in the tree; the caller does both. Returns
// null when memory runs out.
ovl_cache_entry* ovl_cache_entry_new(ovl_readdir_state* rdd, const char* name, int len, u64 ino, unsigned d_type)
{
    auto* e = static_cast<ovl_cache_entry*>(kmalloc(sizeof(ovl_cache_entry) + size_t(len) + 1, GFP_KERNEL));
    if (!e)
        return nullptr;
    memcpy(e->name, name, size_t(len));
    e->name[len] = '\0';
    e->len = u32(len);
    e->type = d_type;
    e->real_ino = e->ino = ino;
    e->is_upper = rdd->is_upper;
    // Numbers that may differ from the real ones are computed when listed.
    if (rdd->d) {
        bool dot = len == 1 && name[0] == '.';
        bool dotdot = len == 2 && name[0] == '.' && name[1] == '.';
        // The parent may be merged or copied up, so ".." is deferred for each layer. In an upper
        // directory "." is deferred too, and when the directory is marked impure so are all its
        // names.
        if (dotdot ||
            (rdd->is_upper && (dot || test_bit(OVL_I_IMPURE, &OVL_I(d_inode(rdd->d))->flags))))
            e->ino = 0;
    }
    e->is_whiteout = false;
    e->next_maybe_whiteout = nullptr;
    RB_CLEAR_NODE(&e->node);
    INIT_LIST_HEAD(&e->l_node);
    // Whiteouts are character devices: only those are looked at.
    if (d_type == OVL_DT_CHR) {
        e->next_maybe_whiteout = rdd->first_maybe_whiteout;
        rdd->first_maybe_whiteout = e;
    }
    return e;
}

// Layers are read from the top down, so the first entry stored for a name wins and later ones are
// dropped. This is also how an upper whiteout hides a lower file: its entry holds the name.
bool ovl_fill_merge(dir_context* ctx, const char* name, int len, loff_t, u64 ino, unsigned d_type)
{
    auto* rdd = reinterpret_cast<ovl_readdir_state*>(ctx);
    rdd->count++;
    if (!rdd->is_lowest) {
        if (ovl_cache_entry_find(rdd->root, name, u32(len)))
            return true;
        ovl_cache_entry* e = ovl_cache_entry_new(rdd, name, len, ino, d_type);
        if (!e) {
            rdd->err = -ENOMEM;
            return false;
        }
        list_add_tail(&e->l_node, rdd->list);
        ovl_cache_entry_insert(rdd->root, e);
        return true;
    }
    // The lowest layer's names come first, in its order.
    ovl_cache_entry* e = ovl_cache_entry_find(rdd->root, name, u32(len));
    if (e) {
        // The entry keeps the type, number and whiteout state of the higher layer; just its place
        // in the order changes.
        list_move_tail(&e->l_node, &rdd->middle);
        return true;
    }
    e = ovl_cache_entry_new(rdd, name, len, ino, d_type);
    if (!e) {
        rdd->err = -ENOMEM;
        return false;
    }
    // No tree insertion is needed, because no layer is read after this one and a single directory
    // does not repeat a name.
    list_add_tail(&e->l_node, &rdd->middle);
    return true;
}

// Runs after the reading and not from the callback, because a lookup needs the directory's inode
// lock, which iterate_dir() holds while the callback runs.
int ovl_check_whiteouts(const path* p, ovl_readdir_state* rdd)
{
    dentry* dir = p->dentry;
    const cred* old_cred = ovl_override_creds(rdd->d->d_sb);
    // Waiting for the lock can be ended by a fatal signal; the error then fails the whole merge,
    // as unchecked entries could show whiteouts as files.
    int err = inode_lock_killable(dir->d_inode);
    if (err) {
        revert_creds(old_cred);
        return err;
    }
    while (rdd->first_maybe_whiteout) {
        ovl_cache_entry* e = rdd->first_maybe_whiteout;
        rdd->first_maybe_whiteout = e->next_maybe_whiteout;
        dentry* d = lookup_one(mnt_idmap_of(p->mnt), e->name, dir, int(e->len));
        // If the lookup fails, the entry keeps is_whiteout false and stays visible.
        if (!IS_ERR(d)) {
            e->is_whiteout = ovl_is_whiteout(d);
            dput(d);
        }
    }
    inode_unlock(dir->d_inode);
    revert_creds(old_cred);
    return 0;
}

int ovl_dir_read(const path* realpath, ovl_readdir_state* rdd)
{
    file* realfile = dentry_open(realpath, O_RDONLY | O_DIRECTORY | O_LARGEFILE, current_cred());
    if (IS_ERR(realfile))
        return int(PTR_ERR(realfile));
    // The chain belongs to one layer: its names are looked up in that layer's directory, so it
    // must start empty for each read.
    rdd->first_maybe_whiteout = nullptr;
    rdd->ctx.pos = 0;
    int err;
    do {
        rdd->count = 0;
        rdd->err = 0;
        err = iterate_dir(realfile, &rdd->ctx);
        // A callback that ran out of memory does not show in the result of iterate_dir(), so its
        // error is fetched from rdd.
        if (err >= 0)
            err = rdd->err;
    } while (!err && rdd->count);
    if (!err && rdd->first_maybe_whiteout && rdd->d)
        err = ovl_check_whiteouts(realpath, rdd);
    fput(realfile);
    return err;
}

// Leaves the list empty and usable. Tree nodes live inside the freed entries, so a tree over the
// same entries must not be used afterwards.
void ovl_cache_free_list(list_head* list)
{
    list_head* pos = list->next;
    while (pos != list) {
        list_head* next = pos->next;
        kfree(container_of(pos, ovl_cache_entry, l_node));
        pos = next;
    }
    INIT_LIST_HEAD(list);
}

// Fills a list the caller has initialised. On error the entries read so far remain in it and are
// the caller's to free.
int ovl_dir_read_merged(dentry* d, list_head* list, rb_root* root)
{
    path realpath;
    ovl_readdir_state rdd = {};
    rdd.ctx.actor = ovl_fill_merge;
    rdd.d = d;
    rdd.list = list;
    rdd.root = root;
    int err = 0;
    for (int idx = 0; idx != -1;) {
        // A next index of -1 says that realpath is the last layer. A directory with a single layer
        // therefore takes the lowest branch at once.
        int next = ovl_path_next(idx, d, &realpath);
        rdd.is_upper = ovl_dentry_upper(d) == realpath.dentry;
        if (next != -1) {
            err = ovl_dir_read(&realpath, &rdd);
            if (err)
                break;
        } else {
            // Names of the lowest layer take their place before the rest.
            INIT_LIST_HEAD(&rdd.middle);
            // With "b", "c" above and "a", "b" in the lowest layer, the list starts as marker, b,
            // c. Reading "a" gives a, marker, b, c, and reading "b" moves it to give a, b, marker,
            // c. A new upper name thus lands behind the lowest layer's names and does not shift
            // their positions.
            list_add(&rdd.middle, rdd.list);
            rdd.is_lowest = true;
            err = ovl_dir_read(&realpath, &rdd);
            // The marker lives on this function's stack and is not an entry, so it must leave the
            // list even when the read failed.
            list_del(&rdd.middle);
        }
        idx = next;
    }
    return err;
}

void ovl_cache_free(struct ovl_dir_cache* cache)
{
    ovl_cache_free_list(&cache->entries);
    kfree(cache);
}

void ovl_cache_put(ovl_dir_handle* od, inode* ino)
{
    struct ovl_dir_cache* cache = od->cache;
    WARN_ON(cache->refcount <= 0);
    cache->refcount--;
    if (!cache->refcount) {
        // The inode may already point to a newer cache, which must stay; its pointer is cleared
        // just when it is this one.
        if (ovl_dir_cache(ino) == cache)
            ovl_set_dir_cache(ino, nullptr);
        ovl_cache_free(cache);
    }
}

// Hands out one reference, to be given back through ovl_cache_put(). Open files share a cache as
// long as its version matches the inode's; otherwise a new one is built and the old one lives
// until its last handle lets go.
struct ovl_dir_cache* ovl_cache_get(dentry* d)
{
    inode* ino = d_inode(d);
    struct ovl_dir_cache* cache = ovl_dir_cache(ino);
    if (cache && cache->version == ovl_inode_version_get(ino)) {
        WARN_ON(!cache->refcount);
        cache->refcount++;
        return cache;
    }
    // Its open users still hold the old one.
    ovl_set_dir_cache(ino, nullptr);
    cache = static_cast<struct ovl_dir_cache*>(kzalloc(sizeof(struct ovl_dir_cache), GFP_KERNEL));
    if (!cache)
        return static_cast<struct ovl_dir_cache*>(ERR_PTR(-ENOMEM));
    cache->refcount = 1;
    INIT_LIST_HEAD(&cache->entries);
    cache->root = RB_ROOT;
    // The cache is attached to the inode after a complete merge, so a failure leaves the inode
    // without a cache and nobody sees a partial one.
    int res = ovl_dir_read_merged(d, &cache->entries, &cache->root);
    if (res) {
        ovl_cache_free(cache);
        return static_cast<struct ovl_dir_cache*>(ERR_PTR(res));
    }
    cache->version = ovl_inode_version_get(ino);
    ovl_set_dir_cache(ino, cache);
    return cache;
}

// Positions count list entries, hidden whiteouts included. With ".", "..", a whiteout and "b",
// position 3 is "b". A position past the end leaves the cursor on the list head.
void ovl_seek_cursor(ovl_dir_handle* od, loff_t pos)
{
    list_head* p;
    loff_t off = 0;
    for (p = od->cache->entries.next; p != &od->cache->entries; p = p->next) {
        if (off >= pos)
            break;
        off++;
    }
    od->cursor = p;
}

// Called at position 0, so that a listing under way keeps the cache its positions refer to, even
// if the directory changes meanwhile.
void ovl_dir_reset(file* f)
{
    auto* od = static_cast<ovl_dir_handle*>(f->private_data);
    struct ovl_dir_cache* cache = od->cache;
    dentry* d = f->f_path.dentry;
    inode* ino = d_inode(d);
    if (cache && ovl_inode_version_get(ino) != cache->version) {
        ovl_cache_put(od, ino);
        od->cache = nullptr;
        od->cursor = nullptr;
    }
    bool is_real = !test_bit(OVL_I_WHITEOUTS, &OVL_I(ino)->flags);
    // Copied up since the open: it may hold whiteouts now.
    if (od->is_real != is_real) {
        if (WARN_ON(is_real))
            return;
        od->is_real = false;
    }
}

// The number to list for an entry: what stat reports for it when the
// object was copied up with an origin; a name that went away is hidden.
int ovl_cache_update_ino(const path* p, ovl_cache_entry* e)
{
    dentry* dir = p->dentry;
    ovl_fs* ofs = OVL_FS(dir->d_sb);
    u64 ino = e->real_ino;
    int err = 0;
    // Without translation the real number is listed, and no lookup is made.
    if (ofs->xino_mode != 0)
        goto out;
    {
        dentry* thisd;
        if (ovl_is_dot(e->name, int(e->len))) {
            thisd = e->len == 1 ? dget(dir) : dget_parent(dir);
        } else {
            thisd = lookup_one_unlocked(mnt_idmap_of(p->mnt), e->name, dir, int(e->len));
            if (IS_ERR(thisd)) {
                err = int(PTR_ERR(thisd));
                ovl_warn_ratelimited("failed to look up (%s) for ino (%i)", e->name, err);
                e->is_whiteout = true;
                // A stale name is hidden, not an error of the listing.
                err = 0;
                goto out;
            }
        }
        if (!thisd->d_inode) {
            // Marking the entry as a whiteout makes ovl_iterate_merged() pass over it while its
            // place in the list, and so the positions after it, stay the same.
            e->is_whiteout = true;
        } else if (OVL_TYPE_ORIGIN(ovl_path_type(thisd))) {
            kstat stat;
            path statpath = {p->mnt, thisd};
            int serr = vfs_getattr(&statpath, &stat, STATX_INO, 0);
            if (serr) {
                // The entry exists: the listing fails rather than hide it.
                ovl_warn_ratelimited("failed to look up (%s) for ino (%i)", e->name, serr);
                err = serr;
            } else {
                WARN_ON_ONCE(dir->d_sb->s_dev != stat.dev);
                ino = stat.ino;
            }
        }
        dput(thisd);
    }
out:
    // A nonzero number stored here keeps ovl_iterate_merged() from computing it again on later
    // listings from the same cache.
    e->ino = ino;
    return err;
}

// Wraps the caller's context so that ovl_fill_real() can change numbers on the way through.
// parent_ino of 0 leaves ".." alone, and a null cache means that no name differs.
struct ovl_readdir_translate {
    dir_context ctx;
    dir_context* orig_ctx;
    struct ovl_dir_cache* cache;
    u64 parent_ino;
};

bool ovl_fill_real(dir_context* ctx, const char* name, int namelen, loff_t offset, u64 ino, unsigned d_type)
{
    auto* rdt = reinterpret_cast<ovl_readdir_translate*>(ctx);
    dir_context* orig = rdt->orig_ctx;
    if (rdt->parent_ino && namelen == 2 && name[0] == '.' && name[1] == '.') {
        ino = rdt->parent_ino;
    } else if (rdt->cache) {
        // The impure cache holds just the names whose number differs, so a name not found keeps
        // the number the real directory gave.
        ovl_cache_entry* e = ovl_cache_entry_find(&rdt->cache->root, name, u32(namelen));
        if (e && e->ino)
            ino = e->ino;
    }
    // The caller's callback may read the position from its own context, which iterate_dir() does
    // not advance here, so it is copied over before each call.
    orig->pos = ctx->pos;
    return orig->actor(orig, name, namelen, offset, ino, d_type);
}

bool ovl_is_impure_dir(file* f)
{
    auto* od = static_cast<ovl_dir_handle*>(f->private_data);
    inode* dir = file_inode(f);
    // Only an upper directory read directly can hold copied-up entries
    // whose numbers differ.
    return od->is_upper && test_bit(OVL_I_IMPURE, &OVL_I(dir)->flags);
}

// The impure cache: the entries of a real upper directory whose listed
// number differs from the real one.
struct ovl_dir_cache* ovl_cache_get_impure(const path* p)
{
    dentry* d = p->dentry;
    inode* ino = d_inode(d);
    ovl_fs* ofs = OVL_FS(d->d_sb);
    struct ovl_dir_cache* cache = ovl_dir_cache(ino);
    if (cache && cache->version == ovl_inode_version_get(ino))
        return cache;
    // An outdated impure cache is not counted by any handle, so it is freed at once, unlike an
    // outdated merged cache.
    ovl_dir_cache_free(ino);
    cache = static_cast<struct ovl_dir_cache*>(kzalloc(sizeof(struct ovl_dir_cache), GFP_KERNEL));
    if (!cache)
        return static_cast<struct ovl_dir_cache*>(ERR_PTR(-ENOMEM));
    INIT_LIST_HEAD(&cache->entries);
    cache->root = RB_ROOT;
    path upperpath;
    ovl_path_upper(d, &upperpath);
    ovl_readdir_state rdd = {};
    rdd.ctx.actor = ovl_fill_merge;
    rdd.list = &cache->entries;
    rdd.root = &cache->root;
    rdd.is_lowest = false;
    rdd.is_upper = true;
    // Plainly: every name in order, none put in the tree yet.
    rb_root scratch = RB_ROOT;
    // ovl_fill_merge() needs a tree to find duplicates in. A separate one keeps names that are
    // about to be freed out of the cache's own tree.
    rdd.root = &scratch;
    int err = ovl_dir_read(&upperpath, &rdd);
    // The scratch tree held every name; the cache keeps only the differing.
    cache->root = RB_ROOT;
    list_head* pos = cache->entries.next;
    while (!err && pos != &cache->entries) {
        list_head* next = pos->next;
        ovl_cache_entry* e = container_of(pos, ovl_cache_entry, l_node);
        RB_CLEAR_NODE(&e->node);
        if (ovl_is_dot(e->name, int(e->len))) {
            list_del(&e->l_node);
            kfree(e);
        } else {
            err = ovl_cache_update_ino(p, e);
            // An entry with real number 12 that lists as 12 is dropped; one that lists as 40 stays
            // and goes into the tree for ovl_fill_real() to find.
            if (!err && e->ino == e->real_ino) {
                list_del(&e->l_node);
                kfree(e);
            } else if (!err && !ovl_cache_entry_insert(&cache->root, e)) {
                err = -EIO;
            }
        }
        pos = next;
    }
    if (err) {
        // Entries not yet examined are still on the list, so this frees them together with the
        // kept ones.
        ovl_cache_free(cache);
        return static_cast<struct ovl_dir_cache*>(ERR_PTR(err));
    }
    if (list_empty(&cache->entries)) {
        // Nothing impure is left: the mark goes.
        if (!ovl_want_write(d)) {
            // The result of removing the attribute is ignored: the flag in memory is cleared even
            // if the mark stays on disk or write access is refused.
            vfs_removexattr(mnt_idmap_of(upperpath.mnt), upperpath.dentry, ovl_xattr_name(ofs, OVL_XATTR_IMPURE));
            ovl_drop_write(d);
        }
        clear_bit(OVL_I_IMPURE, &OVL_I(ino)->flags);
        kfree(cache);
        // Null is not an error here; it tells ovl_iterate_real() to list the real numbers.
        return nullptr;
    }
    cache->version = ovl_inode_version_get(ino);
    ovl_set_dir_cache(ino, cache);
    return cache;
}

// Reads the real directory through a wrapping context that replaces numbers. The number of ".." is
// taken from the parent when that is merged, since its real directory would report a different
// one.
int ovl_iterate_real(file* f, dir_context* ctx)
{
    auto* od = static_cast<ovl_dir_handle*>(f->private_data);
    dentry* d = f->f_path.dentry;
    dentry* parent = dget_parent(d);
    ovl_readdir_translate rdt = {};
    rdt.ctx.actor = ovl_fill_real;
    rdt.ctx.pos = ctx->pos;
    rdt.orig_ctx = ctx;
    int err = 0;
    if (OVL_TYPE_MERGE(ovl_path_type(parent))) {
        kstat stat;
        path statpath = {f->f_path.mnt, parent};
        err = vfs_getattr(&statpath, &stat, STATX_INO, 0);
        if (!err) {
            WARN_ON_ONCE(d->d_sb->s_dev != stat.dev);
            rdt.parent_ino = stat.ino;
        }
    }
    // Dropped before the error test, so that both ways out release the reference.
    dput(parent);
    if (err)
        return err;
    if (ovl_is_impure_dir(f)) {
        rdt.cache = ovl_cache_get_impure(&f->f_path);
        if (IS_ERR(rdt.cache))
            return int(PTR_ERR(rdt.cache));
    }
    err = iterate_dir(od->realfile, &rdt.ctx);
    // iterate_dir() advanced the wrapper's position, so it has to be handed back or the next read
    // would repeat entries.
    ctx->pos = rdt.ctx.pos;
    return err;
}

int ovl_iterate_merged(file* f, dir_context* ctx);

// Every real directory is read, and every name looked up, as the mounter.
int ovl_iterate(file* f, dir_context* ctx)
{
    auto* od = static_cast<ovl_dir_handle*>(f->private_data);
    dentry* d = f->f_path.dentry;
    const cred* old_cred = ovl_override_creds(d->d_sb);
    int err;
    if (!ctx->pos)
        ovl_dir_reset(f);
    // Numbers are translated only when all layers share a file system.
    if (!od->is_real)
        err = ovl_iterate_merged(f, ctx);
    else if (OVL_FS(d->d_sb)->xino_mode == 0 &&
             (ovl_is_impure_dir(f) || OVL_TYPE_MERGE(ovl_path_type(d->d_parent))))
        err = ovl_iterate_real(f, ctx);
    else
        err = iterate_dir(od->realfile, ctx);
    revert_creds(old_cred);
    return err;
}

// Lists from the handle's cache, fetching it on first use or after a reset. An error in computing
// a number ends the call with the cursor still on that entry.
int ovl_iterate_merged(file* f, dir_context* ctx)
{
    auto* od = static_cast<ovl_dir_handle*>(f->private_data);
    dentry* d = f->f_path.dentry;
    if (!od->cache) {
        struct ovl_dir_cache* cache = ovl_cache_get(d);
        if (IS_ERR(cache))
            return int(PTR_ERR(cache));
        od->cache = cache;
        // A seek made before the cache existed changed f_pos alone, so the new cursor has to be
        // moved to that position.
        ovl_seek_cursor(od, ctx->pos);
    }
    while (od->cursor != &od->cache->entries) {
        ovl_cache_entry* p = container_of(od->cursor, ovl_cache_entry, l_node);
        if (!p->is_whiteout && !p->ino) {
            int err = ovl_cache_update_ino(&f->f_path, p);
            if (err)
                return err;
        }
        // is_whiteout is tested again because ovl_cache_update_ino() may just have set it. When
        // the callback refuses an entry for lack of room, cursor and position stay put and the
        // next call offers it again.
        if (!p->is_whiteout && !ctx->actor(ctx, p->name, int(p->len), ctx->pos, p->ino, p->type))
            break;
        od->cursor = p->l_node.next;
        // Also counts hidden entries, to agree with ovl_seek_cursor().
        ctx->pos++;
    }
    return 0;
}

int shared_ovl_iterate(file* f, dir_context* ctx)
{
    // Reads, seeks and releases of the cache are serialised per directory.
    inode* ino = file_inode(f);
    mutex_guard g(&OVL_I(ino)->lock);
    return ovl_iterate(f, ctx);
}

// Real directories pass the seek on and copy the resulting position back. Merged ones accept
// SEEK_SET and SEEK_CUR with a result of 0 or more.
loff_t ovl_dir_seek(file* f, loff_t offset, int origin)
{
    auto* od = static_cast<ovl_dir_handle*>(f->private_data);
    inode* ino = file_inode(f);
    mutex_guard g(&OVL_I(ino)->lock);
    // Tests the position before the seek: a handle still at the start can take up a changed
    // directory here without losing its place.
    if (!f->f_pos)
        ovl_dir_reset(f);
    if (od->is_real) {
        loff_t res = vfs_llseek(od->realfile, offset, origin);
        f->f_pos = od->realfile->f_pos;
        return res;
    }
    switch (origin) {
    case SEEK_CUR:
        offset += f->f_pos;
        break;
    case SEEK_SET:
        break;
    default:
        return -EINVAL;
    }
    if (offset < 0)
        return -EINVAL;
    if (offset != f->f_pos) {
        f->f_pos = offset;
        if (od->cache)
            ovl_seek_cursor(od, offset);
    }
    return offset;
}

// A seek back to the start compares the cache with the directory's version,
// which only holders of the directory's inode lock may read.
loff_t ovl_dir_llseek(file* f, loff_t offset, int origin)
{
    inode* ino = file_inode(f);
    // The inode lock is taken first and the lock in OVL_I(ino) inside it; code that needs both has
    // to keep this order.
    inode_lock(ino);
    loff_t res = ovl_dir_seek(f, offset, origin);
    inode_unlock(ino);
    return res;
}

// Opens with the mounter's credentials, and puts the caller's back before returning, whether or
// not the open failed.
file* ovl_dir_open_realfile(const file* f, const path* realpath)
{
    const cred* old_cred = ovl_override_creds(file_inode(f)->i_sb);
    file* res = ovl_path_open(realpath, O_RDONLY | (int(f->f_flags) & O_LARGEFILE));
    revert_creds(old_cred);
    return res;
}

// The upper directory of an open directory, opened when first needed.
file* ovl_dir_real_file(const file* f, bool want_upper)
{
    auto* od = static_cast<ovl_dir_handle*>(f->private_data);
    dentry* d = f->f_path.dentry;
    // With no upper directory, a caller that insists on one gets null, which ovl_dir_fsync()
    // treats as nothing to sync.
    if (!ovl_dentry_upper(d))
        return want_upper ? nullptr : od->realfile;
    if (od->is_upper)
        return od->realfile;
    file* realfile = READ_ONCE(od->upperfile);
    if (!realfile) {
        path upperpath;
        ovl_path_upper(d, &upperpath);
        realfile = ovl_dir_open_realfile(f, &upperpath);
        if (IS_ERR(realfile))
            return realfile;
        // Two tasks may race here: the first file stored wins.
        file* stored = cmpxchg(&od->upperfile, static_cast<file*>(nullptr), realfile);
        // The loser closes its own file and uses the stored one, so the handle keeps a single
        // upper file, which ovl_dir_release() closes.
        if (stored) {
            fput(realfile);
            realfile = stored;
        }
    }
    return realfile;
}

int ovl_dir_fsync(file* f, loff_t start, loff_t end, int datasync)
{
    // Zero or a negative status ends the call here; a positive one means that the sync has to be
    // carried out.
    int err = ovl_sync_status(OVL_FS(file_inode(f)->i_sb));
    if (err <= 0)
        return err;
    file* realfile = ovl_dir_real_file(f, true);
    if (!realfile)
        return 0;
    if (IS_ERR(realfile))
        return int(PTR_ERR(realfile));
    return vfs_fsync_range(realfile, start, end, datasync);
}

int ovl_dir_release(inode* ino, file* f)
{
    auto* od = static_cast<ovl_dir_handle*>(f->private_data);
    if (od->cache) {
        // The reference count has no protection of its own; this lock keeps it in step with other
        // handles that get or put the same cache.
        mutex_guard g(&OVL_I(ino)->lock);
        ovl_cache_put(od, ino);
    }
    fput(od->realfile);
    if (od->upperfile)
        fput(od->upperfile);
    kfree(od);
    return 0;
}

// No cache is built at open; the first listing does that. private_data is set once nothing can
// fail any more, so a failed open leaves no handle behind.
int ovl_dir_open(inode* ino, file* f)
{
    auto* od = static_cast<ovl_dir_handle*>(kzalloc(sizeof(ovl_dir_handle), GFP_KERNEL));
    if (!od)
        return -ENOMEM;
    path realpath;
    int type = ovl_path_real(f->f_path.dentry, &realpath);
    file* realfile = ovl_dir_open_realfile(f, &realpath);
    if (IS_ERR(realfile)) {
        kfree(od);
        return int(PTR_ERR(realfile));
    }
    od->realfile = realfile;
    od->is_real = !test_bit(OVL_I_WHITEOUTS, &OVL_I(ino)->flags);
    // Fixed at open: it describes realfile, and stays false if the directory is copied up later.
    od->is_upper = OVL_TYPE_UPPER(type);
    f->private_data = od;
    return 0;
}

}  // namespace

const file_operations ovl_dir_operations = {
    .open = ovl_dir_open,
    .release = ovl_dir_release,
    .llseek = ovl_dir_llseek,
    .read = generic_read_dir,
    .iterate_shared = shared_ovl_iterate,
    .fsync = ovl_dir_fsync,
};

// Frees without looking at refcount, so no open handle may still hold the cache.
void ovl_dir_cache_free(inode* ino)
{
    struct ovl_dir_cache* cache = ovl_dir_cache(ino);
    if (cache) {
        ovl_cache_free(cache);
        ovl_set_dir_cache(ino, nullptr);
    }
}

// Returns 0 when nothing but dot entries and whiteouts is left. On success the list holds just the
// upper whiteouts, as ovl_cleanup_whiteouts() expects; on any error the remaining entries stay on
// it for the caller to free.
int ovl_check_empty_dir(dentry* d, list_head* list)
{
    rb_root root = RB_ROOT;
    const cred* old_cred = ovl_override_creds(d->d_sb);
    int err = ovl_dir_read_merged(d, list, &root);
    revert_creds(old_cred);
    if (err)
        return err;
    list_head* pos = list->next;
    while (pos != list) {
        list_head* next = pos->next;
        ovl_cache_entry* p = container_of(pos, ovl_cache_entry, l_node);
        // Upper whiteouts stay in the list to be removed.
        if (p->is_whiteout) {
            // Whiteouts from lower layers are dropped from the list, since there is nothing to
            // remove for them in the upper directory.
            if (p->is_upper) {
                pos = next;
                continue;
            }
        } else if (!ovl_is_dot(p->name, int(p->len))) {
            return -ENOTEMPTY;
        }
        list_del(&p->l_node);
        kfree(p);
        pos = next;
    }
    return 0;
}

// Removes what it can: a failed lookup is logged and skipped, and the result of ovl_cleanup() is
// not passed on. The entries stay on the list, to be freed with ovl_cache_free_entries().
void ovl_cleanup_whiteouts(ovl_fs* ofs, dentry* upper, list_head* list)
{
    inode_lock(upper->d_inode);
    for (list_head* pos = list->next; pos != list; pos = pos->next) {
        ovl_cache_entry* p = container_of(pos, ovl_cache_entry, l_node);
        if (WARN_ON(!p->is_whiteout || !p->is_upper))
            continue;
        dentry* d = lookup_one(mnt_idmap_of(ovl_upper_mnt(ofs)), p->name, upper, int(p->len));
        if (IS_ERR(d)) {
            ovl_err("lookup '%pd/%.*s' failed (%i)", upper, int(p->len), p->name, int(PTR_ERR(d)));
            continue;
        }
        // The whiteout may have gone since the list was read; without an inode there is nothing to
        // remove.
        if (d->d_inode)
            ovl_cleanup(ofs, upper->d_inode, d);
        dput(d);
    }
    inode_unlock(upper->d_inode);
}

void ovl_cache_free_entries(list_head* list) { ovl_cache_free_list(list); }

}  // namespace orvek
