// The /proc entry tree: path resolution, the order of children, creation
// and registration, inode numbers, the generic lookup and listing of entry
// directories, attributes, and removal.
#include <orvek/bug.h>
#include <orvek/dcache.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/gfp.h>
#include <orvek/idr.h>
#include <orvek/kstat.h>
#include <orvek/libfs.h>
#include <orvek/namei.h>
#include <orvek/page_layout.h>
#include <orvek/seq_file.h>
#include <orvek/slab.h>
#include <orvek/stat.h>
#include <orvek/string.h>

#include "internal.h"

namespace orvek {

// Keeps the entries as a tree, each directory holding its children in a red-black tree, and
// answers VFS lookups and listings from it. Creators resolve the parent, build an entry with
// proc_create_entry, fill in its operations and pass it to proc_register, which reads those
// operations, so they must be set by then. A lookup takes a reference that the new inode keeps.
// Removal unlinks an entry, calls proc_entry_rundown and then drops the tree's reference; whoever
// drops the last one frees the entry and its inode number.
constinit kmem_cache* proc_dir_entry_cache = nullptr;

namespace {

// Dynamic inode numbers lie above every fixed one.
constexpr unsigned PROC_DYNAMIC_FIRST = 0xF0000000u;
// Added to PROC_DYNAMIC_FIRST this gives 0xFFFFFFFF, the largest 32-bit number, so the sum cannot
// wrap.
constexpr unsigned PROC_DYNAMIC_MAX_ID = 0x0FFFFFFFu;
DEFINE_IDA(proc_inum_ida);

// Names sort by length first, then bytewise: most mismatches are decided
// without comparing bytes.
int proc_match(const char* name, unsigned len, const proc_dir_entry* de)
{
    // Looking for "net" at an entry "self" gives -1 from 3 < 4 alone. Listings follow the same
    // order, so shorter names come first.
    if (len < de->namelen)
        return -1;
    if (len > de->namelen)
        return 1;
    // The lengths are equal here, so 0 means the same name.
    return memcmp(name, de->name, len);
}

// The child that sorts lowest under proc_match, or null for a directory without children.
proc_dir_entry* pde_subdir_first(proc_dir_entry* dir)
{
    rb_node* n = rb_first(&dir->children);
    return n ? container_of(n, proc_dir_entry, sibling_node) : nullptr;
}

proc_dir_entry* pde_subdir_next(proc_dir_entry* de)
{
    // pde_unlink clears the node, so a caller still holding a removed entry ends its walk here
    // instead of following stale tree links.
    if (RB_EMPTY_NODE(&de->sibling_node))
        return nullptr;
    rb_node* n = rb_next(&de->sibling_node);
    return n ? container_of(n, proc_dir_entry, sibling_node) : nullptr;
}

// Walks down while remembering the pointer through which it came, so the new node can be hung in
// the empty slot and the tree rebalanced. A name that is already there returns false and leaves
// the tree as it was.
bool pde_subdir_insert(proc_dir_entry* dir, proc_dir_entry* de)
{
    rb_node** link = &dir->children.rb_node;
    rb_node* parent = nullptr;
    while (*link) {
        proc_dir_entry* e = container_of(*link, proc_dir_entry, sibling_node);
        int cmp = proc_match(de->name, de->namelen, e);
        parent = *link;
        if (cmp < 0)
            link = &(*link)->left;
        else if (cmp > 0)
            link = &(*link)->right;
        else
            return false;
    }
    rb_link_node(&de->sibling_node, parent, link);
    rb_insert_color(&de->sibling_node, &dir->children);
    return true;
}

void pde_unlink(proc_dir_entry* dir, proc_dir_entry* de)
{
    rb_erase(&de->sibling_node, &dir->children);
    // The cleared node is the mark pde_subdir_next tests for.
    RB_CLEAR_NODE(&de->sibling_node);
    if (S_ISDIR(de->mode))
        dir->nlink--;
}

// Walks every component of name but the last from *ret (the root when
// null): the directory at *ret and the last component at *residual.
int xlate_proc_name(const char* name, proc_dir_entry** ret, const char** residual)
{
    proc_dir_entry* de = *ret ? *ret : &proc_root;
    const char* cp = name;
    // For "a/b/c" this finds a in the start directory, then b in a, and stops with cp at "c".
    // Components are passed by length, as they are not terminated inside name. A name without a
    // slash skips the loop and stays in the start directory.
    for (const char* next; (next = strchr(cp, '/')) != nullptr; cp = next + 1) {
        de = pde_subdir_find(de, cp, unsigned(next - cp));
        if (!de) {
            WARN(1, "name '%s'\n", name);
            return -ENOENT;
        }
    }
    *residual = cp;
    *ret = de;
    return 0;
}

}  // namespace

void pde_free(proc_dir_entry* de)
{
    // A link's data is the copy of the target made by proc_symlink; for other entries data belongs
    // to the registrant and is left alone.
    if (S_ISLNK(de->mode))
        kfree(de->data);
    // Short names lie inside the entry itself and go with it; longer ones were allocated
    // separately.
    if (de->name != de->short_name)
        kfree(de->name);
    kmem_cache_free(proc_dir_entry_cache, de);
}

namespace {

// A new, not yet visible entry below *parent (resolved in place).
proc_dir_entry* proc_create_entry(proc_dir_entry** parent, const char* name, umode_t mode, unsigned nlink)
{
    const char* fn;
    if (xlate_proc_name(name, parent, &fn) != 0)
        return nullptr;
    size_t qlen = strlen(fn);
    // namelen is a u8, so 255 is the longest length it can hold; 256 would be stored as 0. An
    // empty name results from a path that ends in a slash.
    if (qlen == 0 || qlen > 255) {
        WARN(1, "name len %u\n", unsigned(qlen));
        return nullptr;
    }
    if (qlen == 1 && fn[0] == '.') {
        WARN(1, "name '.'\n");
        return nullptr;
    }
    if (qlen == 2 && fn[0] == '.' && fn[1] == '.') {
        WARN(1, "name '..'\n");
        return nullptr;
    }
    // Numbers directly below /proc are the names of process directories, so "123" is refused there
    // but accepted in a subdirectory. name_to_int answers ~0u for anything that is not a number.
    if (*parent == &proc_root && name_to_int(fn, unsigned(qlen)) != ~0u) {
        WARN(1, "create '/proc/%s' by hand\n", fn);
        return nullptr;
    }
    // A directory without inode operations is one from proc_create_mount_point, whose inode shows
    // as empty, so a child could not be reached.
    if (S_ISDIR((*parent)->mode) && !(*parent)->inode_ops) {
        WARN(1, "attempt to add to permanently empty directory");
        return nullptr;
    }
    if (!proc_dir_entry_cache)
        return nullptr;  // procfs is not set up
    // Zeroed memory matters: in_use has to start at 0 for use_pde, and creators leave fields such
    // as flags, size and state_size unset when they do not need them.
    auto* ent = static_cast<proc_dir_entry*>(kmem_cache_zalloc(proc_dir_entry_cache, GFP_KERNEL));
    if (!ent)
        return nullptr;
    if (qlen <= PROC_SHORT_NAME_MAX) {
        ent->name = ent->short_name;
    } else {
        ent->name = static_cast<char*>(kmalloc(qlen + 1, GFP_KERNEL));
        if (!ent->name) {
            kmem_cache_free(proc_dir_entry_cache, ent);
            return nullptr;
        }
    }
    // The extra byte is the terminator, present because fn is the tail of the caller's string.
    memcpy(ent->name, fn, qlen + 1);
    ent->namelen = u8(qlen);
    ent->mode = mode;
    ent->nlink = nlink;
    ent->children = rb_root{};
    RB_CLEAR_NODE(&ent->sibling_node);
    // This first reference is the tree's own and is dropped by the removal functions.
    refcount_set(&ent->refcnt, 1);
    INIT_LIST_HEAD(&ent->openers);
    ent->uid = (*parent)->uid;
    ent->gid = (*parent)->gid;
    // Below a directory that forces a fresh lookup the children must do so too, so the setting is
    // passed down; the other entries get the ordinary dentry operations.
    ent->dentry_ops = (*parent)->dentry_ops == &proc_net_dentry_ops ? &proc_net_dentry_ops : &proc_misc_dentry_ops;
    return ent;
}

// Copies what the rest of procfs needs to know about the operations into the entry, where it can
// be tested without going through the table.
void pde_set_flags(proc_dir_entry* de)
{
    if (de->proc_ops->proc_flags & PROC_ENTRY_PERMANENT)
        de->flags |= PDE_PERMANENT;
    if (de->proc_ops->proc_read_iter)
        de->flags |= PDE_READ_ITER;
    if (de->proc_ops->proc_lseek)
        de->flags |= PDE_LSEEK;
}

}  // namespace

// Makes the entry visible: an inode number, the flags of its operations and
// its place among the parent's children. The entry is freed on failure.
proc_dir_entry* proc_register(proc_dir_entry* dir, proc_dir_entry* dp)
{
    unsigned ino;
    if (proc_alloc_inum(&ino)) {
        pde_free(dp);
        return nullptr;
    }
    dp->ino = ino;
    // Links carry no proc_ops and directories use dir_ops, so neither gets flags here.
    if (!S_ISDIR(dp->mode) && dp->proc_ops)
        pde_set_flags(dp);
    dp->parent = dir;
    if (!pde_subdir_insert(dir, dp)) {
        WARN(1, "proc_dir_entry '%s/%s' already registered\n", dir->name, dp->name);
        // pde_free does not give the number back, so that has to be done separately on this path.
        proc_free_inum(dp->ino);
        pde_free(dp);
        return nullptr;
    }
    // The ".." of a subdirectory counts as a link to its parent. Counting after the insertion
    // leaves the parent untouched on failure.
    if (S_ISDIR(dp->mode))
        dir->nlink++;
    return dp;
}

// The shared start of every regular-file creator.
proc_dir_entry* proc_create_reg(const char* name, umode_t mode, proc_dir_entry** parent, void* data)
{
    if ((mode & S_IFMT) == 0)
        mode = umode_t(mode | S_IFREG);
    // proc_cpuinfo_init passes mode 0, for example, and ends up with a regular file of mode 0444.
    if ((mode & 0xfff) == 0)
        mode = umode_t(mode | 0444);
    // A caller that passed another file type, such as S_IFDIR, is turned away.
    if (WARN_ON_ONCE(!S_ISREG(mode)))
        return nullptr;
    proc_dir_entry* p = proc_create_entry(parent, name, mode, 1);
    if (p) {
        p->inode_ops = &proc_file_inode_operations;
        p->data = data;
    }
    return p;
}

namespace {

int proc_seq_open(inode* ino, file* f)
{
    proc_dir_entry* de = PDE(ino);
    // A nonzero state_size asks for private iterator state per open file. proc_seq_release makes
    // the same test, and the two must agree or that state would not be freed.
    if (de->state_size)
        return seq_open_private(f, de->seq_ops, int(de->state_size));
    return seq_open(f, de->seq_ops);
}

int proc_seq_release(inode* ino, file* f)
{
    if (PDE(ino)->state_size)
        return seq_release_private(ino, f);
    return seq_release(ino, f);
}

// The entry's data becomes the seq_file's private pointer, which is where show finds it.
int proc_single_open(inode* ino, file* f)
{
    proc_dir_entry* de = PDE(ino);
    return single_open(f, de->show, de->data);
}

// No permanent flag: these entries can be removed, so calls into the registrant's iterator are
// counted.
constexpr proc_ops proc_seq_ops = {
    .proc_flags = 0,
    .proc_open = proc_seq_open,
    .proc_read_iter = seq_read_iter,
    .proc_lseek = seq_lseek,
    .proc_release = proc_seq_release,
};

constexpr proc_ops proc_single_ops = {
    .proc_flags = 0,
    .proc_open = proc_single_open,
    .proc_read_iter = seq_read_iter,
    .proc_lseek = seq_lseek,
    .proc_release = single_release,
};

// ---- Dentries of entries ----------------------------------------------------------

int proc_misc_d_revalidate(dentry* d, unsigned int flags)
{
    // Asks the path walk to repeat the check outside RCU mode.
    if (flags & LOOKUP_RCU)
        return -ECHILD;
    // in_use turns negative once proc_entry_rundown has added its bias, so the dentry of an entry
    // under removal is no longer valid.
    return atomic_read(&PDE(d_inode(d))->in_use) < 0 ? 0 : 1;
}

// While the entry lives, an unused dentry may stay cached; after removal has begun it is dropped
// with its last user.
int proc_misc_d_delete(const dentry* d) { return atomic_read(&PDE(d_inode(d))->in_use) < 0; }

// Never valid: every access looks the name up again.
int proc_net_d_revalidate(dentry*, unsigned int) { return 0; }

}  // namespace

const dentry_operations proc_misc_dentry_ops = {
    .d_revalidate = proc_misc_d_revalidate,
    .d_delete = proc_misc_d_delete,
};

// Dentries are also deleted on last use, since caching one that never revalidates gains nothing.
const dentry_operations proc_net_dentry_ops = {
    .d_revalidate = proc_net_d_revalidate,
    .d_delete = always_delete_dentry,
};

const inode_operations proc_file_inode_operations = {
    .setattr = proc_notify_change,
};

const inode_operations proc_dir_inode_operations = {
    .lookup = proc_lookup,
    .setattr = proc_notify_change,
    .getattr = proc_getattr,
};

const file_operations proc_dir_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = proc_readdir,
};

// ---- Inode numbers ----------------------------------------------------------------

int proc_alloc_inum(unsigned int* inum)
{
    // Ids run from 0, so the first number handed out is 0xF0000000.
    int i = ida_alloc_max(&proc_inum_ida, PROC_DYNAMIC_MAX_ID, GFP_KERNEL);
    if (i < 0)
        return i;
    *inum = PROC_DYNAMIC_FIRST + unsigned(i);
    return 0;
}

// Takes the number as proc_alloc_inum returned it and subtracts the base to get the id again.
void proc_free_inum(unsigned int inum) { ida_free(&proc_inum_ida, inum - PROC_DYNAMIC_FIRST); }

// ---- The tree ---------------------------------------------------------------------

proc_dir_entry* pde_subdir_find(proc_dir_entry* dir, const char* name, unsigned len)
{
    rb_node* node = dir->children.rb_node;
    while (node) {
        proc_dir_entry* de = container_of(node, proc_dir_entry, sibling_node);
        int cmp = proc_match(name, len, de);
        if (cmp < 0)
            node = node->left;
        else if (cmp > 0)
            node = node->right;
        else
            return de;
    }
    return nullptr;
}

// The inode number is released together with the last reference. Inodes hold one as well, so a
// number is not handed out again while an inode of the old entry still shows it.
void pde_put(proc_dir_entry* de)
{
    if (refcount_dec_and_test(&de->refcnt)) {
        proc_free_inum(de->ino);
        pde_free(de);
    }
}

// ---- Creators ---------------------------------------------------------------------

proc_dir_entry* proc_create_data(const char* name, umode_t mode, proc_dir_entry* parent, const proc_ops* ops,
                                 void* data)
{
    proc_dir_entry* p = proc_create_reg(name, mode, &parent, data);
    if (!p)
        return nullptr;
    // Must come before proc_register, which derives the entry's flags from this table.
    p->proc_ops = ops;
    return proc_register(parent, p);
}

proc_dir_entry* proc_create(const char* name, umode_t mode, proc_dir_entry* parent, const proc_ops* ops)
{
    return proc_create_data(name, mode, parent, ops, nullptr);
}

proc_dir_entry* proc_create_seq_private(const char* name, umode_t mode, proc_dir_entry* parent,
                                        const seq_operations* ops, unsigned int state_size, void* data)
{
    proc_dir_entry* p = proc_create_reg(name, mode, &parent, data);
    if (!p)
        return nullptr;
    p->proc_ops = &proc_seq_ops;
    p->seq_ops = ops;
    // Zero selects plain seq_open in proc_seq_open, any other value the variant with private
    // state.
    p->state_size = state_size;
    return proc_register(parent, p);
}

proc_dir_entry* proc_create_single_data(const char* name, umode_t mode, proc_dir_entry* parent,
                                        int (*show)(seq_file* m, void* v), void* data)
{
    proc_dir_entry* p = proc_create_reg(name, mode, &parent, data);
    if (!p)
        return nullptr;
    p->proc_ops = &proc_single_ops;
    p->show = show;
    return proc_register(parent, p);
}

proc_dir_entry* _proc_mkdir(const char* name, umode_t mode, proc_dir_entry* parent, void* data,
                            bool force_lookup)
{
    if (mode == 0)
        mode = 0555;
    // A directory starts with two links, its name in the parent and its own ".".
    proc_dir_entry* ent = proc_create_entry(&parent, name, umode_t(S_IFDIR | mode), 2);
    if (!ent)
        return nullptr;
    ent->data = data;
    ent->dir_ops = &proc_dir_operations;
    ent->inode_ops = &proc_dir_inode_operations;
    // Replaces the inherited dentry operations so that every access looks the name up again;
    // children created below take this over.
    if (force_lookup)
        ent->dentry_ops = &proc_net_dentry_ops;
    return proc_register(parent, ent);
}

proc_dir_entry* proc_mkdir_data(const char* name, umode_t mode, proc_dir_entry* parent, void* data)
{
    return _proc_mkdir(name, mode, parent, data, false);
}

proc_dir_entry* proc_mkdir_mode(const char* name, umode_t mode, proc_dir_entry* parent)
{
    return _proc_mkdir(name, mode, parent, nullptr, false);
}

proc_dir_entry* proc_mkdir(const char* name, proc_dir_entry* parent)
{
    return _proc_mkdir(name, 0555, parent, nullptr, false);
}

proc_dir_entry* proc_create_mount_point(const char* name)
{
    proc_dir_entry* parent = nullptr;
    proc_dir_entry* ent = proc_create_entry(&parent, name, umode_t(S_IFDIR | 0555), 2);
    if (!ent)
        return nullptr;
    // No operations: the inode becomes a permanently empty directory.
    ent->data = nullptr;
    ent->dir_ops = nullptr;
    ent->inode_ops = nullptr;
    return proc_register(parent, ent);
}

proc_dir_entry* proc_symlink(const char* name, proc_dir_entry* parent, const char* dest)
{
    proc_dir_entry* ent = proc_create_entry(&parent, name, umode_t(S_IFLNK | 0777), 1);
    if (!ent)
        return nullptr;
    // The target is copied, so dest need not outlive the call. The size excludes the terminator:
    // "self/net" gives 8.
    size_t len = strlen(dest);
    ent->data = kmalloc(len + 1, GFP_KERNEL);
    if (!ent->data) {
        // The entry is not registered yet and has no inode number, so pde_free is enough, and it
        // also frees a long name.
        pde_free(ent);
        return nullptr;
    }
    memcpy(ent->data, dest, len + 1);
    ent->size = loff_t(len);
    ent->inode_ops = &proc_link_inode_operations;
    return proc_register(parent, ent);
}

// proc_get_inode copies the size when it makes an inode, so inodes that already exist keep the old
// one. The same holds for the owner set by proc_set_user.
void proc_set_size(proc_dir_entry* de, loff_t size) { de->size = size; }

void proc_set_user(proc_dir_entry* de, kuid_t uid, kgid_t gid)
{
    de->uid = uid;
    de->gid = gid;
}

// i_private was filled from the entry's data when the inode was made.
void* pde_data(const inode* ino) { return ino->i_private; }

void* proc_get_parent_data(const inode* ino) { return PDE(ino)->parent->data; }

// ---- Directories ------------------------------------------------------------------

dentry* proc_lookup_de(inode* dir, dentry* d, proc_dir_entry* de)
{
    proc_dir_entry* e = pde_subdir_find(de, reinterpret_cast<const char*>(d->d_name.name), d->d_name.len);
    if (!e)
        return ERR_PTR<dentry>(-ENOENT);
    // This reference passes to the inode and is dropped when the inode is evicted. proc_get_inode
    // drops it itself on failure, which is why the error path has no pde_put.
    pde_get(e);
    inode* ino = proc_get_inode(dir->i_sb, e);
    if (!ino)
        return ERR_PTR<dentry>(-ENOMEM);
    d_set_d_op(d, e->dentry_ops);
    return d_splice_alias(ino, d);
}

dentry* proc_lookup(inode* dir, dentry* d, unsigned int)
{
    // On a mount limited to processes these entries do not exist; proc_readdir likewise lists none
    // of them.
    if (proc_sb_info(dir->i_sb)->pid_only)
        return ERR_PTR<dentry>(-ENOENT);
    return proc_lookup_de(dir, d, PDE(dir));
}

// Returns 0 when the caller's buffer filled up and 1 when the end of the directory was reached, so
// that a caller can tell whether to go on with entries of its own.
int proc_readdir_de(file* f, dir_context* ctx, proc_dir_entry* de)
{
    if (!proc_dir_emit_dots(f, ctx))
        return 0;
    proc_dir_entry* e = pde_subdir_first(de);
    // Positions 0 and 1 are the dot entries, so a listing resumed at position 5 skips three
    // children. The position is a count, not a name.
    for (loff_t i = ctx->pos - 2; i > 0 && e; i--)
        e = pde_subdir_next(e);
    while (e) {
        // The reference keeps the entry while the emit may sleep.
        pde_get(e);
        // The file type sits in the top four bits of the mode, and shifted down it is the
        // directory entry type: 0100000 gives 8 for a regular file, 040000 gives 4 for a
        // directory.
        if (!ctx->actor(ctx, e->name, e->namelen, ctx->pos, e->ino, unsigned(e->mode >> 12))) {
            pde_put(e);
            return 0;
        }
        ctx->pos++;
        // The successor has to be fetched before pde_put, which may free e.
        proc_dir_entry* next = pde_subdir_next(e);
        pde_put(e);
        e = next;
    }
    return 1;
}

int proc_readdir(file* f, dir_context* ctx)
{
    inode* ino = file_inode(f);
    if (proc_sb_info(ino->i_sb)->pid_only)
        return 1;
    return proc_readdir_de(f, ctx, PDE(ino));
}

int proc_getattr(mnt_idmap*, const path* p, kstat* stat, u32 request_mask, unsigned int)
{
    inode* ino = d_inode(p->dentry);
    proc_dir_entry* de = PDE(ino);
    // Subdirectories come and go after the inode was made, so its link count is refreshed from the
    // entry on each stat.
    if (de && de->nlink)
        set_nlink(ino, de->nlink);
    generic_fillattr(&nop_mnt_idmap, request_mask, ino, stat);
    return 0;
}

int proc_notify_change(mnt_idmap*, dentry* d, iattr* attr)
{
    inode* ino = d_inode(d);
    proc_dir_entry* de = PDE(ino);
    int error = setattr_prepare(&nop_mnt_idmap, d, attr);
    if (error)
        return error;
    setattr_copy(&nop_mnt_idmap, ino, attr);
    // New inodes of the entry see the change.
    de->uid = ino->i_uid;
    de->gid = ino->i_gid;
    de->mode = ino->i_mode;
    return 0;
}

ssize_t proc_simple_write(file* f, const char __user* ubuf, size_t count, loff_t*)
{
    proc_dir_entry* de = PDE(file_inode(f));
    if (!de->write)
        return -EACCES;
    // One byte is kept for the terminator, so with 4096-byte pages at most 4095 bytes are
    // accepted. A longer write is refused, not cut.
    if (count == 0 || count > PAGE_SIZE - 1)
        return -EINVAL;
    char* buf = memdup_user_nul(ubuf, count);
    if (IS_ERR(buf))
        return PTR_ERR(buf);
    int ret = de->write(f, buf, count);
    kfree(buf);
    // The handler returns 0 for success, which is reported as the whole count written; its errors
    // pass through.
    return ret == 0 ? ssize_t(count) : ret;
}

// ---- Removal ----------------------------------------------------------------------

void remove_proc_entry(const char* name, proc_dir_entry* parent)
{
    const char* fn = name;
    if (xlate_proc_name(name, &parent, &fn) != 0)
        return;
    proc_dir_entry* de = pde_subdir_find(parent, fn, unsigned(strlen(fn)));
    if (de && pde_is_permanent(de)) {
        WARN(1, "removing permanent /proc entry '%s'", de->name);
        // Clearing de leads into the exit below, so the permanent entry stays in the tree.
        de = nullptr;
    }
    if (!de) {
        WARN(1, "name '%s'\n", name);
        return;
    }
    // Unlinking comes first so that no new lookup finds the entry while proc_entry_rundown waits
    // for the running calls.
    pde_unlink(parent, de);
    proc_entry_rundown(de);
    if (!RB_EMPTY_ROOT(&de->children))
        WARN(1, "%s: removing non-empty directory '%s/%s', leaking at least '%s'\n", "remove_proc_entry",
             de->parent->name, de->name, pde_subdir_first(de)->name);
    pde_put(de);
}

int remove_proc_subtree(const char* name, proc_dir_entry* parent)
{
    const char* fn = name;
    if (xlate_proc_name(name, &parent, &fn) != 0)
        return -ENOENT;
    proc_dir_entry* root = pde_subdir_find(parent, fn, unsigned(strlen(fn)));
    if (!root)
        return -ENOENT;
    if (pde_is_permanent(root)) {
        WARN(1, "removing permanent /proc entry '%s/%s'", root->parent->name, root->name);
        return -EINVAL;
    }
    pde_unlink(parent, root);
    // Depth first without recursion: unlink down to a leaf, run it down,
    // then go back up to its parent.
    proc_dir_entry* de = root;
    // With a holding b and b holding c, this unlinks b and then c, finishes c, returns to b and
    // finishes it, then ends with a. Each finished child is already out of its parent's tree, so
    // pde_subdir_first moves on to the next one.
    for (;;) {
        proc_dir_entry* next = pde_subdir_first(de);
        if (next) {
            if (pde_is_permanent(next)) {
                WARN(1, "removing permanent /proc entry '%s/%s'", de->name, next->name);
                return -EINVAL;
            }
            pde_unlink(de, next);
            de = next;
            continue;
        }
        // The parent, and whether this is the root, are read before pde_put, which may free de.
        next = de->parent;
        const bool last = de == root;
        proc_entry_rundown(de);
        pde_put(de);
        if (last)
            return 0;
        de = next;
    }
}

// Accepts null. An entry's own name holds no slash, so the lookup takes place directly in its
// parent.
void proc_remove(proc_dir_entry* de)
{
    if (de)
        remove_proc_subtree(de->name, de->parent);
}

}  // namespace orvek
