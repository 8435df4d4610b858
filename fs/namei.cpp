// Path-name lookup: kernel copies of names, the start of a walk, the
// component loop, single components through the cache or the file system,
// the switch from the lock-free mode to references, and the whole-name and
// parent walks with their retry policy.
//
// In RCU mode the walk takes no references: every value read from a dentry
// is confirmed by that dentry's d_seq, mounts by the mount-table count. When
// the walk cannot go on without references it legitimises what it holds
// (try_to_unlazy) or gives up with -ECHILD, and the caller repeats the walk
// in reference mode.
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/fdtable.h>
#include <orvek/fs_struct.h>
#include <orvek/mount.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/uaccess.h>
#include <orvek/wait.h>

#include "internal.h"
#include "mount.h"
#include "namei.h"

namespace orvek {

// ---- Names ------------------------------------------------------------------------

namespace {

filename* alloc_names_object() { return static_cast<filename*>(kmem_cache_alloc(names_cachep, GFP_KERNEL)); }
void free_names_object(void* p) { kmem_cache_free(names_cachep, p); }

}  // namespace

// Copies a user-space name into a names object, trying the space inside the record first and a
// second, larger copy only if that fails. The result is a record with one reference, to be
// released with putname, or an error pointer. The int behind empty is only ever set to 1, never
// cleared, so the caller has to initialise it.
filename* getname_flags(const char __user* filename_, int flags, int* empty)
{
    filename* result = alloc_names_object();
    if (unlikely(!result))
        return ERR_PTR<filename>(-ENOMEM);
    char* kname = result->iname;
    result->name = kname;
    long len = strncpy_from_user(kname, filename_, EMBEDDED_NAME_MAX);
    if (unlikely(len < 0)) {
        free_names_object(result);
        return ERR_PTR<filename>(int(len));
    }
    // The name did not fit inline: the whole object becomes its text, and a
    // small record points at it.
    if (unlikely(len == EMBEDDED_NAME_MAX)) {
        // The size stops just after the first byte of iname, so the small record still has an
        // iname address. putname compares name with that address to tell the two layouts apart.
        const size_t size = offsetof(filename, iname[1]);
        kname = reinterpret_cast<char*>(result);
        result = static_cast<filename*>(kzalloc(size, GFP_KERNEL));
        if (unlikely(!result)) {
            free_names_object(kname);
            return ERR_PTR<filename>(-ENOMEM);
        }
        result->name = kname;
        // The copy starts again from the user pointer, because the text now begins at the start of
        // the object and not at iname. User memory may have changed since the first copy, so every
        // length check is repeated.
        len = strncpy_from_user(kname, filename_, PATH_MAX);
        if (unlikely(len < 0)) {
            free_names_object(kname);
            kfree(result);
            return ERR_PTR<filename>(int(len));
        }
        // A length equal to the limit means that no terminator was found within it. The longest
        // accepted name is therefore PATH_MAX - 1 characters.
        if (unlikely(len == PATH_MAX)) {
            free_names_object(kname);
            kfree(result);
            return ERR_PTR<filename>(-ENAMETOOLONG);
        }
    }
    // The count has to be set before the empty-name check below, since putname warns and frees
    // nothing when it finds a count of zero.
    atomic_set(&result->refcnt, 1);
    if (unlikely(!len)) {
        if (empty)
            *empty = 1;
        if (!(flags & int(LOOKUP_EMPTY))) {
            putname(result);
            return ERR_PTR<filename>(-ENOENT);
        }
    }
    result->uptr = filename_;
    result->aname = nullptr;
    return result;
}

filename* getname(const char __user* name) { return getname_flags(name, 0, nullptr); }

filename* getname_uflags(const char __user* name, int uflags)
{
    int flags = (unsigned(uflags) & AT_EMPTY_PATH) ? int(LOOKUP_EMPTY) : 0;
    return getname_flags(name, flags, nullptr);
}

// Builds the same two layouts as getname_flags from a kernel string. Here len includes the
// terminator, so a len of exactly EMBEDDED_NAME_MAX still fits inline, while getname_flags moves
// to the large layout when its length without terminator reaches that value. An empty string is
// accepted.
filename* getname_kernel(const char* filename_)
{
    size_t len = strlen(filename_) + 1;
    filename* result = alloc_names_object();
    if (unlikely(!result))
        return ERR_PTR<filename>(-ENOMEM);
    if (len <= EMBEDDED_NAME_MAX) {
        result->name = result->iname;
    } else if (len <= PATH_MAX) {
        const size_t size = offsetof(filename, iname[1]);
        auto* tmp = static_cast<filename*>(kmalloc(size, GFP_KERNEL));
        if (unlikely(!tmp)) {
            free_names_object(result);
            return ERR_PTR<filename>(-ENOMEM);
        }
        tmp->name = reinterpret_cast<char*>(result);
        result = tmp;
    } else {
        free_names_object(result);
        return ERR_PTR<filename>(-ENAMETOOLONG);
    }
    memcpy(const_cast<char*>(result->name), filename_, len);
    result->uptr = nullptr;
    result->aname = nullptr;
    atomic_set(&result->refcnt, 1);
    return result;
}

// Drops one reference and frees the name with the last one. Error pointers are ignored, so callers
// can pass on the result of a failed getname without checking it.
void putname(filename* name)
{
    if (IS_ERR(name))
        return;
    if (WARN_ON_ONCE(!atomic_read(&name->refcnt)))
        return;
    if (!atomic_dec_and_test(&name->refcnt))
        return;
    // In the large layout the text is the names object and the record came from the general
    // allocator, so each goes back to its own allocator. In the inline layout there is one object.
    if (name->name != name->iname) {
        free_names_object(const_cast<char*>(name->name));
        kfree(name);
    } else {
        free_names_object(name);
    }
}

// ---- The walk's place in the task ----------------------------------------------------

void set_nameidata(nameidata* p, int dfd, filename* name, const path* root)
{
    nameidata* old = current->nameidata;
    p->link_stack = p->inline_links;
    p->depth = 0;
    p->start_fd = dfd;
    p->name = name;
    p->path.mnt = nullptr;
    p->path.dentry = nullptr;
    // A walk may start while another walk of the same task is in progress. The inner one continues
    // the outer one's link count, and restore_nameidata copies the total back, so nesting does not
    // restart the count.
    p->link_count = old ? old->link_count : 0;
    p->outer = old;
    current->nameidata = p;
    p->state = 0;
    p->root.mnt = nullptr;
    p->root.dentry = nullptr;
    if (unlikely(root)) {
        // The preset root is copied without taking a reference. legitimize_root and terminate_walk
        // leave it alone as well, so the caller must keep it alive for the whole walk.
        p->state = ND_ROOT_PRESET;
        p->root = *root;
    }
}

void restore_nameidata()
{
    nameidata* now = current->nameidata;
    nameidata* old = now->outer;
    current->nameidata = old;
    if (old)
        old->link_count = now->link_count;
    // The stack starts as the inline array; a different pointer here means a heap block took its
    // place, and this is where it is freed.
    if (now->link_stack != now->inline_links)
        kfree(now->link_stack);
}

// ---- Leaving RCU mode ---------------------------------------------------------------------

void leave_rcu(nameidata* nd)
{
    nd->flags &= ~LOOKUP_RCU;
    // The sequence numbers mean something only inside the read-side section that ends here. After
    // the unlock, a pointer without a reference must not be followed.
    nd->seq = nd->next_seq = 0;
    rcu_read_unlock();
}

// Runs the release call of each saved link, newest first, but leaves depth and the link paths to
// the caller. Clearing each call makes a second pass harmless, which matters because
// legitimize_links may run this before terminate_walk does.
void drop_links(nameidata* nd)
{
    unsigned i = nd->depth;
    while (i--) {
        saved_link* last = nd->link_stack + i;
        do_delayed_call(&last->done);
        clear_delayed_call(&last->done);
    }
}

// Ends a walk in either mode. In reference mode it puts the path, the link paths and a grabbed
// root; in RCU mode nothing was counted, so leaving the read-side section is enough. A caller that
// has taken over nd->path must null it first, or its references would be dropped here.
void terminate_walk(nameidata* nd)
{
    drop_links(nd);
    if (!(nd->flags & LOOKUP_RCU)) {
        path_put(&nd->path);
        for (unsigned i = 0; i < nd->depth; i++)
            path_put(&nd->link_stack[i].link);
        if (nd->state & ND_ROOT_GRABBED) {
            path_put(&nd->root);
            nd->state &= ~ND_ROOT_GRABBED;
        }
    } else {
        leave_rcu(nd);
    }
    nd->depth = 0;
    nd->path.mnt = nullptr;
    nd->path.dentry = nullptr;
}

namespace {

bool legitimize_path(nameidata* nd, path* p, unsigned seq) { return __legitimize_path(p, seq, nd->mount_seq); }

bool legitimize_links(nameidata* nd)
{
    // A cached-only walk does not go on in reference mode while links are held or not, so this
    // refuses before taking any reference. Depth zero then tells terminate_walk that there are no
    // link paths to put.
    if (unlikely(nd->flags & LOOKUP_CACHED)) {
        drop_links(nd);
        nd->depth = 0;
        return false;
    }
    for (unsigned i = 0; i < nd->depth; i++) {
        saved_link* last = nd->link_stack + i;
        if (unlikely(!legitimize_path(nd, &last->link, last->seq))) {
            drop_links(nd);
            // Entry i may hold a partial reference and the entries after it hold none. If the
            // second of three links fails, depth becomes 2, and terminate_walk puts entries 0 and
            // 1 only.
            nd->depth = i + 1;
            return false;
        }
    }
    return true;
}

bool legitimize_root(nameidata* nd)
{
    if (!nd->root.mnt || (nd->state & ND_ROOT_PRESET))
        return true;
    // The flag is set before the attempt because a failed one can still leave a reference behind,
    // and terminate_walk must then put whatever remains in nd->root.
    nd->state |= ND_ROOT_GRABBED;
    return legitimize_path(nd, &nd->root, nd->root_seq);
}

}  // namespace

// Turns a borrowed path into a counted one and confirms it against the sampled sequence numbers.
// On failure, the fields left non-null are exactly the ones whose references were taken, so a
// later path_put balances the counts.
bool __legitimize_path(path* p, unsigned seq, unsigned mseq)
{
    int res = __legitimize_mnt(p->mnt, mseq);
    if (unlikely(res)) {
        // A positive result leaves no mount reference to give back. With a negative one the
        // pointer stays, so that path_put releases the mount later.
        if (res > 0)
            p->mnt = nullptr;
        p->dentry = nullptr;
        return false;
    }
    if (unlikely(!lockref_get_not_dead(&p->dentry->d_lockref))) {
        p->dentry = nullptr;
        return false;
    }
    // The sequence is checked after the count is taken: from then on the dentry cannot go away,
    // and an unchanged number shows that the values read earlier still belonged to it.
    return !read_seqcount_retry(&p->dentry->d_seq, seq);
}

// Switches the walk to reference mode where it stands. Links, path and root are all confirmed
// before the read-side section ends. On failure the walk has left RCU mode too and cannot go on;
// the caller should return an error and let terminate_walk put what was taken.
bool try_to_unlazy(nameidata* nd)
{
    dentry* parent = nd->path.dentry;
    BUG_ON(!(nd->flags & LOOKUP_RCU));
    if (unlikely(!legitimize_links(nd)))
        goto out1;
    if (unlikely(!legitimize_path(nd, &nd->path, nd->seq)))
        goto out;
    if (unlikely(!legitimize_root(nd)))
        goto out;
    leave_rcu(nd);
    BUG_ON(nd->inode != parent->d_inode);
    return true;
out1:
    // When the links fail, nd->path has not been counted yet, so it is cleared to keep
    // terminate_walk from putting it.
    nd->path.mnt = nullptr;
    nd->path.dentry = nullptr;
out:
    leave_rcu(nd);
    return false;
}

// Like try_to_unlazy, but for the moment when a child has been found and not yet stepped into. On
// success both the current path and d are counted. On failure d carries no reference, and nd->path
// keeps only those that were obtained.
bool try_to_unlazy_next(nameidata* nd, dentry* d)
{
    BUG_ON(!(nd->flags & LOOKUP_RCU));
    int res;
    if (unlikely(!legitimize_links(nd)))
        goto out2;
    res = __legitimize_mnt(nd->path.mnt, nd->mount_seq);
    if (unlikely(res)) {
        if (res > 0)
            goto out2;
        goto out1;
    }
    if (unlikely(!lockref_get_not_dead(&nd->path.dentry->d_lockref)))
        goto out1;
    // The parent's count is not checked here: the dentry's own count is,
    // and it cannot have stayed unchanged across a move of the parent.
    if (unlikely(!lockref_get_not_dead(&d->d_lockref)))
        goto out;
    if (read_seqcount_retry(&d->d_seq, nd->next_seq))
        goto out_dput;
    if (unlikely(!legitimize_root(nd)))
        goto out_dput;
    leave_rcu(nd);
    return true;
out2:
    nd->path.mnt = nullptr;
out1:
    nd->path.dentry = nullptr;
out:
    leave_rcu(nd);
    return false;
out_dput:
    // The read-side section ends first because dput may sleep when it drops a last reference.
    leave_rcu(nd);
    dput(d);
    return false;
}

// ---- Revalidation and finishing --------------------------------------------------------

int d_revalidate(dentry* d, unsigned flags)
{
    if (unlikely(d->d_flags & DCACHE_OP_REVALIDATE))
        return d->d_op->d_revalidate(d, flags);
    return 1;
}

int complete_walk(nameidata* nd)
{
    dentry* d = nd->path.dentry;
    if (nd->flags & LOOKUP_RCU) {
        // Without a preset root or a scope the root was only borrowed; it
        // need not be legitimised.
        if (!(nd->state & ND_ROOT_PRESET) && !(nd->flags & LOOKUP_IS_SCOPED))
            nd->root.mnt = nullptr;
        // With this flag set, legitimize_links would refuse the switch, although all components
        // have been resolved and only the references are outstanding.
        nd->flags &= ~LOOKUP_CACHED;
        if (!try_to_unlazy(nd))
            return -ECHILD;
    }
    if (unlikely(nd->flags & LOOKUP_IS_SCOPED)) {
        // A concurrent rename or mount change can carry the walk out of its root, so the final
        // position is checked once it is held by references.
        if (!path_is_under(&nd->path, &nd->root))
            return -EXDEV;
    }
    if (likely(!(nd->state & ND_JUMPED)))
        return 0;
    if (likely(!(d->d_flags & DCACHE_OP_WEAK_REVALIDATE)))
        return 0;
    int status = d->d_op->d_weak_revalidate(d, nd->flags);
    if (status > 0)
        return 0;
    // Zero means the dentry is no longer valid. Reported as -ESTALE, it makes filename_lookup and
    // __filename_parentat repeat the walk with LOOKUP_REVAL.
    if (!status)
        status = -ESTALE;
    return status;
}

const char* path_init(nameidata* nd, unsigned flags)
{
    const char* s = nd->name->name;
    // A cached-only lookup is possible only in RCU mode. When the caller falls back to reference
    // mode after -ECHILD, it gets -EAGAIN instead of a walk that might block.
    if ((flags & (LOOKUP_RCU | LOOKUP_CACHED)) == LOOKUP_CACHED)
        return ERR_PTR<const char>(-EAGAIN);
    // An empty name has no components to walk, so the start point is taken with references at
    // once. The local flags are stored in nd->flags below, and terminate_walk relies on that copy
    // to know whether to unlock.
    if (!*s)
        flags &= ~LOOKUP_RCU;
    if (flags & LOOKUP_RCU)
        rcu_read_lock();
    else
        nd->seq = nd->next_seq = 0;
    nd->flags = flags;
    // Until an ordinary component is walked, the position counts as jumped to, so complete_walk
    // gives a name that ends at its start point the weak revalidation. link_path_walk clears the
    // bit for each normal component.
    nd->state |= ND_JUMPED;
    // Both counts are sampled before any path is read, so that a change made during the walk shows
    // up against them.
    nd->mount_seq = read_seqbegin(&mount_lock);
    nd->rename_seq = read_seqbegin(&rename_lock);

    if (nd->state & ND_ROOT_PRESET) {
        dentry* root = nd->root.dentry;
        inode* ino = root->d_inode;
        if (*s && unlikely(!d_can_lookup(root)))
            return ERR_PTR<const char>(-ENOTDIR);
        nd->path = nd->root;
        nd->inode = ino;
        if (flags & LOOKUP_RCU) {
            nd->seq = read_seqcount_begin(&nd->path.dentry->d_seq);
            nd->root_seq = nd->seq;
        } else {
            path_get(&nd->path);
        }
        return s;
    }

    nd->root.mnt = nullptr;
    if (*s == '/' && !(flags & LOOKUP_IN_ROOT)) {
        int error = nd_jump_root(nd);
        if (unlikely(error))
            return ERR_PTR<const char>(error);
        return s;
    }

    if (nd->start_fd == AT_FDCWD) {
        fs_struct* fs = current->fs;
        if (!fs)
            return ERR_PTR<const char>(-ENOENT);
        if (flags & LOOKUP_RCU) {
            unsigned seq;
            // The working directory may be replaced while it is copied. Path, inode and dentry
            // sequence are all read inside the loop, so a change of fs->seq discards the three
            // together.
            do {
                seq = read_seqcount_begin(&fs->seq);
                nd->path = fs->pwd;
                nd->inode = nd->path.dentry->d_inode;
                nd->seq = raw_seqcount_begin(&nd->path.dentry->d_seq);
            } while (read_seqcount_retry(&fs->seq, seq));
        } else {
            {
                // The lock keeps the directory from being replaced and released between the copy
                // and path_get.
                spin_guard guard(&fs->lock);
                nd->path = fs->pwd;
                path_get(&nd->path);
            }
            nd->inode = nd->path.dentry->d_inode;
        }
    } else {
        if (nd->start_fd < 0)
            return ERR_PTR<const char>(-EBADF);
        // A path-only descriptor is a starting point like any other. The
        // file is held only while its path is taken, without a reference
        // of its own where the table is not shared.
        struct fd start = fdget_raw(unsigned(nd->start_fd));
        file* f = fd_file(start);
        if (!f)
            return ERR_PTR<const char>(-EBADF);
        dentry* d = f->f_path.dentry;
        if (*s && unlikely(!d_can_lookup(d))) {
            fdput(start);
            return ERR_PTR<const char>(-ENOTDIR);
        }
        nd->path = f->f_path;
        if (flags & LOOKUP_RCU) {
            nd->inode = nd->path.dentry->d_inode;
            nd->seq = read_seqcount_begin(&nd->path.dentry->d_seq);
        } else {
            path_get(&nd->path);
            nd->inode = nd->path.dentry->d_inode;
        }
        fdput(start);
    }

    // A scoped walk is rooted at its start point.
    if (flags & LOOKUP_IS_SCOPED) {
        nd->root = nd->path;
        if (flags & LOOKUP_RCU) {
            nd->root_seq = nd->seq;
        } else {
            path_get(&nd->root);
            nd->state |= ND_ROOT_GRABBED;
        }
    }
    return s;
}

// ---- One component -------------------------------------------------------------------

dentry* lookup_fast(nameidata* nd)
{
    dentry* parent = nd->path.dentry;
    dentry* d;
    int status = 1;
    if (nd->flags & LOOKUP_RCU) {
        // The child's sequence number goes to next_seq, while nd->seq still belongs to the parent;
        // both are needed until the step is made.
        d = __d_lookup_rcu(parent, &nd->last, &nd->next_seq);
        if (unlikely(!d)) {
            // A miss in the lock-free search is not final, since a concurrent rename can hide an
            // entry. The walk takes references and returns null, which sends walk_component to
            // lookup_slow.
            if (!try_to_unlazy(nd))
                return ERR_PTR<dentry>(-ECHILD);
            return nullptr;
        }
        // The parent must not have changed while the child was found.
        if (read_seqcount_retry(&parent->d_seq, nd->seq))
            return ERR_PTR<dentry>(-ECHILD);
        status = d_revalidate(d, nd->flags);
        if (likely(status > 0))
            return d;
        if (!try_to_unlazy_next(nd, d))
            return ERR_PTR<dentry>(-ECHILD);
        // The file system could not decide without blocking. nd->flags no longer contains
        // LOOKUP_RCU, so the same question can now be answered properly.
        if (status == -ECHILD)
            status = d_revalidate(d, nd->flags);
    } else {
        d = __d_lookup(parent, &nd->last);
        if (unlikely(!d))
            return nullptr;
        status = d_revalidate(d, nd->flags);
    }
    if (unlikely(status <= 0)) {
        // A status of zero means the entry is stale: it is invalidated, and ERR_PTR of zero is a
        // null pointer, so the caller goes on to lookup_slow. A negative status reaches it as an
        // error.
        if (!status)
            d_invalidate(d);
        dput(d);
        return ERR_PTR<dentry>(status);
    }
    return d;
}

// Finds or creates the child with the directory's inode lock held by the caller. d_alloc_parallel
// returns either an existing dentry, which is revalidated, or a new one in the lookup state, which
// this task alone fills in while others looking for the same name wait.
dentry* __lookup_slow(const qstr* name, dentry* dir, unsigned flags)
{
    inode* ino = dir->d_inode;
    DECLARE_WAIT_QUEUE_HEAD(wq);
    if (unlikely(IS_DEADDIR(ino)))
        return ERR_PTR<dentry>(-ENOENT);
    dentry* d;
again:
    d = d_alloc_parallel(dir, name, &wq);
    if (IS_ERR(d))
        return d;
    if (unlikely(!d_in_lookup(d))) {
        int error = d_revalidate(d, flags);
        if (unlikely(error <= 0)) {
            if (!error) {
                d_invalidate(d);
                dput(d);
                goto again;
            }
            dput(d);
            d = ERR_PTR<dentry>(error);
        }
    } else {
        dentry* old = ino->i_op->lookup(ino, d, flags);
        // If the file system left the dentry in the lookup state, it is ended here, even after an
        // error; otherwise tasks waiting for this name would not be woken.
        if (d_in_lookup(d))
            __d_lookup_unhash_wake(d);
        // The file system may answer with another dentry or an error pointer. Either replaces the
        // new dentry, whose reference is dropped.
        if (unlikely(old)) {
            dput(d);
            d = old;
        }
    }
    return d;
}

namespace {

dentry* lookup_slow(const qstr* name, dentry* dir, unsigned flags)
{
    inode* ino = dir->d_inode;
    inode_lock_shared(ino);
    dentry* res = __lookup_slow(name, dir, flags);
    inode_unlock_shared(ino);
    return res;
}

// Takes one step along nd->last. It returns null when the step is complete, the text of a symbolic
// link that must be walked next, or an error pointer. Without WALK_MORE, the component is the last
// of its text, so the link that supplied the text is released.
const char* walk_component(nameidata* nd, int flags)
{
    if (unlikely(nd->last_kind != LAST_NORM)) {
        if (!(flags & WALK_MORE) && nd->depth)
            put_link(nd);
        return handle_dots(nd, nd->last_kind);
    }
    dentry* d = lookup_fast(nd);
    if (IS_ERR(d))
        return ERR_CAST<const char>(d);
    if (unlikely(!d)) {
        d = lookup_slow(&nd->last, nd->path.dentry, nd->flags);
        if (IS_ERR(d))
            return ERR_CAST<const char>(d);
    }
    // The link is put only after the lookup, because nd->last.name may point into its text.
    if (!(flags & WALK_MORE) && nd->depth)
        put_link(nd);
    return step_into(nd, flags, d);
}

int may_lookup(mnt_idmap* idmap, nameidata* nd)
{
    if (nd->flags & LOOKUP_RCU) {
        int err = inode_permission(idmap, nd->inode, MAY_EXEC | MAY_NOT_BLOCK);
        // Only -ECHILD, meaning that the check would have to block, leads to a second try with
        // references. Any other result is final, and a failed switch returns -ECHILD so that the
        // whole walk is repeated.
        if (err != -ECHILD || !try_to_unlazy(nd))
            return err;
    }
    return inode_permission(idmap, nd->inode, MAY_EXEC);
}


// The hash of one component, computed as its end is found; returns the
// hash-length value.
u64 hash_name(const void* salt, const char* name)
{
    // The parent's address is the starting value, so equal names in different directories hash
    // differently. The first character is consumed unchecked, so name must not be empty. For
    // "ab/c" the loop stops at the slash with length 2; from a salt of 0 the sum would go 17138,
    // then 205832.
    unsigned long hash = reinterpret_cast<unsigned long>(salt);
    unsigned long len = 0;
    unsigned char c = static_cast<unsigned char>(name[0]);
    do {
        len++;
        hash = (hash + (unsigned(c) << 4) + (c >> 4)) * 11;
        c = static_cast<unsigned char>(name[len]);
    } while (c && c != '/');
    return hashlen_create(u32(hash * 0x61C88647u), u32(len));
}

}  // namespace

// Walks all components but the last, which it leaves in nd->last for the caller. For "/usr//lib"
// it steps into usr, skips both slashes and returns with lib pending. An error pointer as name
// comes back as its error code, which lets path_lookupat feed results straight in.
int link_path_walk(const char* name, nameidata* nd)
{
    int depth = 0;
    nd->last_kind = LAST_ROOT;
    nd->flags |= LOOKUP_PARENT;
    if (IS_ERR(name))
        return int(PTR_ERR(name));
    while (*name == '/')
        name++;
    if (!*name) {
        nd->dir_mode = 0;
        return 0;
    }
    for (;;) {
        mnt_idmap* idmap = nd_idmap(nd);
        int err = may_lookup(idmap, nd);
        if (err)
            return err;
        u64 hash_len = hash_name(nd->path.dentry, name);
        int type = LAST_NORM;
        if (name[0] == '.') {
            switch (hashlen_len(hash_len)) {
            case 2:
                if (name[1] == '.') {
                    type = LAST_DOTDOT;
                    // Going up can end anywhere, including across a mount, so the position needs
                    // the weak check in complete_walk if no normal component follows.
                    nd->state |= ND_JUMPED;
                }
                break;
            case 1:
                type = LAST_DOT;
            }
        }
        if (likely(type == LAST_NORM)) {
            dentry* parent = nd->path.dentry;
            nd->state &= ~ND_JUMPED;
            // A file system with its own name comparison, such as one that ignores case, must
            // supply the matching hash. Its hook may change the text and length too, so both are
            // read back.
            if (unlikely(parent->d_flags & DCACHE_OP_HASH)) {
                qstr this_ = {hashlen_len(hash_len), hashlen_hash(hash_len),
                              reinterpret_cast<const unsigned char*>(name)};
                err = parent->d_op->d_hash(parent, &this_);
                if (err < 0)
                    return err;
                hash_len = hashlen_create(this_.hash, this_.len);
                name = reinterpret_cast<const char*>(this_.name);
            }
        }
        nd->last.len = hashlen_len(hash_len);
        nd->last.hash = hashlen_hash(hash_len);
        nd->last.name = reinterpret_cast<const unsigned char*>(name);
        nd->last_kind = type;

        name += hashlen_len(hash_len);
        const char* link;
        if (!*name)
            goto OK;
        do {
            name++;
        } while (unlikely(*name == '/'));
        if (unlikely(!*name)) {
        OK:
            // Depth counts the nested links whose remaining text is still to be walked. At zero
            // this is the last component of the name itself, and the owner and mode of its
            // directory are recorded before returning.
            if (!depth) {
                nd->dir_owner = i_uid_into_vfsuid(idmap, nd->inode);
                nd->dir_mode = nd->inode->i_mode;
                nd->flags &= ~LOOKUP_PARENT;
                return 0;
            }
            // The last component of a nested link.
            name = nd->link_stack[--depth].resume;
            link = walk_component(nd, 0);
        } else {
            link = walk_component(nd, WALK_MORE);
        }
        if (unlikely(link)) {
            if (IS_ERR(link))
                return int(PTR_ERR(link));
            // Keeps the place to resume. If a in "a/b" links to "x/y", "b" is saved and x is
            // walked; y ends the link text, so "b" is taken back and y is walked without
            // WALK_MORE.
            nd->link_stack[depth++].resume = name;
            name = link;
            continue;
        }
        if (unlikely(!d_can_lookup(nd->path.dentry))) {
            // In RCU mode the type may have been read from a changing dentry. -ENOTDIR is reported
            // only once the switch to references has confirmed it.
            if (nd->flags & LOOKUP_RCU) {
                if (!try_to_unlazy(nd))
                    return -ECHILD;
            }
            return -ENOTDIR;
        }
    }
}

namespace {

const char* lookup_last(nameidata* nd)
{
    // Text after the last component can only be slashes, as in "dir/". Such a name must lead to a
    // directory, and a trailing link is followed.
    if (nd->last_kind == LAST_NORM && nd->last.name[nd->last.len])
        nd->flags |= LOOKUP_FOLLOW | LOOKUP_DIRECTORY;
    return walk_component(nd, WALK_TRAILING);
}

int handle_lookup_down(nameidata* nd)
{
    // The same dentry serves as current position and as next step, so in reference mode it needs a
    // second count.
    if (!(nd->flags & LOOKUP_RCU))
        dget(nd->path.dentry);
    nd->next_seq = nd->seq;
    return int(PTR_ERR(step_into(nd, WALK_NOFOLLOW, nd->path.dentry)));
}

int path_parentat(nameidata* nd, unsigned flags, path* parent)
{
    const char* s = path_init(nd, flags);
    int err = link_path_walk(s, nd);
    if (!err)
        err = complete_walk(nd);
    if (!err) {
        *parent = nd->path;
        // The references now belong to the caller, so the path is cleared before terminate_walk
        // can put them.
        nd->path.mnt = nullptr;
        nd->path.dentry = nullptr;
    }
    terminate_walk(nd);
    return err;
}

}  // namespace

// One whole-name walk in the mode the flags give (LOOKUP_RCU or not).
int path_lookupat(nameidata* nd, unsigned flags, path* p)
{
    const char* s = path_init(nd, flags);
    int err;
    if (unlikely(flags & LOOKUP_DOWN) && !IS_ERR(s)) {
        err = handle_lookup_down(nd);
        if (unlikely(err < 0))
            s = ERR_PTR<const char>(err);
    }
    // Each round resolves everything up to the last component, and lookup_last then steps into it.
    // A trailing link gives new text for another round, null ends the loop with err at 0, and an
    // error pointer goes back into link_path_walk, which returns it as err.
    while (!(err = link_path_walk(s, nd)) && (s = lookup_last(nd)) != nullptr)
        ;
    if (!err && unlikely(nd->flags & LOOKUP_MOUNTPOINT)) {
        err = handle_lookup_down(nd);
        // Clearing the bit makes complete_walk skip the weak revalidation, so the file system of
        // the mount found here is not asked about it.
        nd->state &= ~ND_JUMPED;
    }
    if (!err)
        err = complete_walk(nd);
    if (!err && (nd->flags & LOOKUP_DIRECTORY))
        if (!d_can_lookup(nd->path.dentry))
            err = -ENOTDIR;
    if (!err) {
        *p = nd->path;
        nd->path.mnt = nullptr;
        nd->path.dentry = nullptr;
    }
    terminate_walk(nd);
    return err;
}

// ---- The walks -------------------------------------------------------------------------

int filename_lookup(int dfd, filename* name, unsigned flags, path* p, const path* root)
{
    if (IS_ERR(name))
        return int(PTR_ERR(name));
    nameidata nd;
    set_nameidata(&nd, dfd, name, root);
    // The cheap lock-free walk comes first, then one with references if it gave up, then one that
    // forces revalidation if something was stale. Each attempt starts from the beginning, and
    // path_init sets up the position again.
    int retval = path_lookupat(&nd, flags | LOOKUP_RCU, p);
    if (unlikely(retval == -ECHILD))
        retval = path_lookupat(&nd, flags, p);
    if (unlikely(retval == -ESTALE))
        retval = path_lookupat(&nd, flags | LOOKUP_REVAL, p);
    restore_nameidata();
    return retval;
}

int __filename_parentat(int dfd, filename* name, unsigned flags, path* parent, qstr* last, int* type,
                        const path* root)
{
    if (IS_ERR(name))
        return int(PTR_ERR(name));
    nameidata nd;
    set_nameidata(&nd, dfd, name, root);
    int retval = path_parentat(&nd, flags | LOOKUP_RCU, parent);
    if (unlikely(retval == -ECHILD))
        retval = path_parentat(&nd, flags, parent);
    if (unlikely(retval == -ESTALE))
        retval = path_parentat(&nd, flags | LOOKUP_REVAL, parent);
    // last normally points into the text of name, so the caller must not put name while it still
    // uses last.
    if (likely(!retval)) {
        *last = nd.last;
        *type = nd.last_kind;
    }
    restore_nameidata();
    return retval;
}

int kern_path(const char* name, unsigned flags, path* p)
{
    filename* fn = getname_kernel(name);
    int ret = filename_lookup(AT_FDCWD, fn, flags, p, nullptr);
    putname(fn);
    return ret;
}

int vfs_path_lookup(dentry* d, vfsmount* mnt, const char* name, unsigned flags, path* p)
{
    // With a preset root the walk starts at d and the descriptor argument plays no part. "/etc"
    // and "etc" lead to the same place, because the leading slash is simply skipped.
    path root = {mnt, d};
    filename* fn = getname_kernel(name);
    int ret = filename_lookup(AT_FDCWD, fn, flags, p, &root);
    putname(fn);
    return ret;
}

int user_path_at_empty(int dfd, const char __user* name, unsigned flags, path* p, int* empty)
{
    // The lookup flags are passed on so that LOOKUP_EMPTY also lets an empty name through the
    // copy. An error pointer needs no check here: filename_lookup returns its code and putname
    // ignores it.
    filename* fn = getname_flags(name, int(flags), empty);
    int ret = filename_lookup(dfd, fn, flags, p, nullptr);
    putname(fn);
    return ret;
}

int vfs_path_parent_lookup(filename* name, unsigned flags, path* parent, qstr* last, int* type, const path* root)
{
    return __filename_parentat(AT_FDCWD, name, flags, parent, last, type, root);
}

EXPORT_SYMBOL(getname_kernel);
EXPORT_SYMBOL(kern_path);
EXPORT_SYMBOL(putname);
EXPORT_SYMBOL(user_path_at_empty);
EXPORT_SYMBOL(vfs_path_lookup);
EXPORT_SYMBOL(vfs_path_parent_lookup);

}  // namespace orvek
