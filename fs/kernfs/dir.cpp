// The kernfs node tree: numbering, sibling order, linking, the plain and
// active references, removal with draining, self-removal, hiding, renaming
// and path formatting.
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/idr.h>
#include <orvek/kernel.h>
#include <orvek/printk.h>
#include <orvek/radix-tree.h>
#include <orvek/sched.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/stat.h>
#include <orvek/string.h>
#include <orvek/timekeeping.h>

#include "kernfs-internal.h"

namespace orvek {

// Keeps each hierarchy as red-black trees of siblings, one per directory, with two counts on a
// node: count keeps its memory, active tracks its users. kernfs_new_node makes a node,
// kernfs_add_one links it and kernfs_activate opens it for use. Removal deactivates a whole
// subtree first, then drains and unlinks it from the leaves up. Changes to the tree are made under
// the root's kernfs_rwsem, which kernfs_drain gives up while it waits. Renaming switches parent
// and name under kernfs_rename_lock too, so the path code can rely on that lock alone.
constinit spinlock_t kernfs_rename_lock = {};

namespace {

// Guards the node-number IDRs of every root.
constinit spinlock_t kernfs_idr_lock = {};

// The root pointer is read from a directory, so a node with a parent goes through the parent. Only
// a node without one is asked for its own.
kernfs_root* kernfs_root_of_dir(const kernfs_node* kn) { return kn->parent ? kn->parent->dir.root : kn->dir.root; }

// Sibling order: hash, then tag, then name.
int kernfs_name_compare(unsigned int hash, const char* name, const void* ns, const kernfs_node* kn)
{
    if (hash < kn->hash)
        return -1;
    if (hash > kn->hash)
        return 1;
    // Tags are compared by address alone; the order means nothing beyond being the same for
    // insertion and lookup.
    if (uintptr_t(ns) < uintptr_t(kn->ns))
        return -1;
    if (uintptr_t(ns) > uintptr_t(kn->ns))
        return 1;
    return strcmp(name, kn->name);
}

// The caller holds kernfs_rwsem for writing and has set hash, name, ns and parent, as the position
// follows from them. Returns -EEXIST only if all of hash, tag and name match, so one name may
// occur under several tags.
int kernfs_link_sibling(kernfs_node* kn)
{
    kernfs_node* parent = kn->parent;
    rb_node** link = &parent->dir.children.rb_node;
    rb_node* at = nullptr;
    while (*link) {
        at = *link;
        int cmp = kernfs_name_compare(kn->hash, kn->name, kn->ns, kernfs_sibling_of(at));
        if (cmp < 0)
            link = &at->left;
        else if (cmp > 0)
            link = &at->right;
        else
            return -EEXIST;
    }
    rb_link_node(&kn->sibling_link, at, link);
    rb_insert_color(&kn->sibling_link, &parent->dir.children);

    kernfs_root* root = kernfs_root_of(kn);
    // The subdirectory count and the revision change together under this lock, here and in
    // kernfs_unlink_sibling.
    rwsem_write_guard guard(&root->kernfs_iattr_rwsem);
    if (kernfs_type(kn) == KERNFS_DIR)
        parent->dir.subdir_count++;
    parent->dir.revision++;
    return 0;
}

// False when kn was not linked.
bool kernfs_unlink_sibling(kernfs_node* kn)
{
    if (RB_EMPTY_NODE(&kn->sibling_link))
        return false;
    kernfs_node* parent = kn->parent;
    kernfs_root* root = kernfs_root_of(kn);
    {
        rwsem_write_guard guard(&root->kernfs_iattr_rwsem);
        if (kernfs_type(kn) == KERNFS_DIR)
            parent->dir.subdir_count--;
        parent->dir.revision++;
    }
    rb_erase(&kn->sibling_link, &parent->dir.children);
    // Erasing alone does not mark the node. This makes RB_EMPTY_NODE true, which is how a second
    // unlink or removal sees that the work is done.
    RB_CLEAR_NODE(&kn->sibling_link);
    return true;
}

// Runs a grace period after kernfs_put dropped the last reference, so an RCU reader still holding
// the pointer can finish. The name may be a constant that kstrdup_const did not copy, hence
// kfree_const.
void kernfs_free_rcu(rcu_head* head)
{
    kernfs_node* kn = container_of(head, kernfs_node, rcu);
    kfree_const(kn->name);
    if (kn->attr_record) {
        simple_xattrs_free(&kn->attr_record->xattrs, nullptr);
        kmem_cache_free(kernfs_iattrs_cache, kn->attr_record);
    }
    kmem_cache_free(kernfs_node_cache, kn);
}

void kernfs_free_root_rcu(rcu_head* head) { kfree(container_of(head, kernfs_root, rcu)); }

kernfs_node* __kernfs_new_node(kernfs_root* root, kernfs_node* parent, const char* name, umode_t mode, kuid_t uid,
                               kgid_t gid, unsigned flags)
{
    const char* dup = kstrdup_const(name, GFP_KERNEL);
    if (!dup)
        return nullptr;
    auto* kn = static_cast<kernfs_node*>(kmem_cache_zalloc(kernfs_node_cache, GFP_KERNEL));
    if (!kn) {
        kfree_const(dup);
        return nullptr;
    }

    // The allocation below runs under a spinlock and may not sleep, so memory is set aside here,
    // where sleeping is allowed.
    idr_preload(GFP_KERNEL);
    int number;
    {
        spin_guard guard(&kernfs_idr_lock);
        // Numbers start at 1, and the end value 0 means no upper limit of our own. Cyclic
        // allocation moves on past freed numbers instead of reusing them at once.
        number = idr_alloc_cyclic(&root->node_numbers, kn, 1, 0, GFP_ATOMIC);
        // The allocator wrapped round: numbers are reused from here on, so
        // the generation tells old ids from new ones.
        if (number >= 0 && u32(number) < root->last_number)
            root->generation++;
        root->last_number = u32(number);
    }
    idr_preload_end();
    if (number < 0) {
        kmem_cache_free(kernfs_node_cache, kn);
        kfree_const(dup);
        return nullptr;
    }
    kn->id = u64(root->generation) << 32 | u32(number);

    atomic_set(&kn->count, 1);
    // A new node starts deactivated: kernfs_get_active refuses it until kernfs_activate_one takes
    // the bias away.
    atomic_set(&kn->active, KERNFS_DEACTIVATION_BIAS);
    RB_CLEAR_NODE(&kn->sibling_link);
    kn->name = dup;
    kn->mode = mode;
    kn->flags = u16(flags);
    if (kernfs_type(kn) == KERNFS_DIR && !parent)
        kn->dir.root = root;

    if (uid != GLOBAL_ROOT_UID || gid != GLOBAL_ROOT_GID) {
        iattr ia = {};
        ia.ia_valid = ATTR_UID | ATTR_GID;
        ia.ia_vfsuid = vfsuid_t{uid};
        ia.ia_vfsgid = vfsgid_t{gid};
        if (__kernfs_setattr(kn, &ia)) {
            {
                spin_guard guard(&kernfs_idr_lock);
                idr_remove(&root->node_numbers, u32(kn->id));
            }
            if (kn->attr_record)
                kmem_cache_free(kernfs_iattrs_cache, kn->attr_record);
            kmem_cache_free(kernfs_node_cache, kn);
            kfree_const(dup);
            return nullptr;
        }
    }
    return kn;
}

// The number of levels from ancestor down to kn.
size_t kernfs_depth(const kernfs_node* ancestor, const kernfs_node* kn)
{
    size_t depth = 0;
    for (; kn != ancestor; kn = kn->parent)
        depth++;
    return depth;
}

// Brings both nodes to the same depth, then climbs in step until they meet. For /a/b and /a/c/d
// the depths are 2 and 3, so d first steps up to c, and then b and c both step to a. Nodes of
// different roots give null. The parent links must not change meanwhile; kernfs_path_from_node
// holds kernfs_rename_lock for that.
const kernfs_node* kernfs_common_ancestor(const kernfs_node* a, const kernfs_node* b)
{
    if (kernfs_root_of(a) != kernfs_root_of(b))
        return nullptr;
    size_t da = kernfs_depth(kernfs_root_of(a)->kn, a);
    size_t db = kernfs_depth(kernfs_root_of(b)->kn, b);
    for (; da > db; da--)
        a = a->parent;
    for (; db > da; db--)
        b = b->parent;
    while (a != b) {
        a = a->parent;
        b = b->parent;
    }
    return a;
}

void kernfs_activate_one(kernfs_node* kn)
{
    // Set even if the node is hidden and stays inactive, so that kernfs_show knows later that it
    // may be activated.
    kn->flags |= KERNFS_ACTIVATED;
    if (kernfs_active(kn) || (kn->flags & (KERNFS_HIDDEN | KERNFS_REMOVING)))
        return;
    WARN_ON_ONCE(kn->parent && RB_EMPTY_NODE(&kn->sibling_link));
    WARN_ON_ONCE(atomic_read(&kn->active) != KERNFS_DEACTIVATION_BIAS);
    // The count stood at exactly the bias, so this leaves 0, meaning active with no users.
    atomic_sub(KERNFS_DEACTIVATION_BIAS, &kn->active);
}

// The caller holds kernfs_rwsem for writing, but the lock is released and retaken inside
// kernfs_drain. Whatever the caller learned about the tree beforehand may be out of date on
// return.
void __kernfs_remove(kernfs_node* kn)
{
    if (!kn)
        return;
    // A linked node's parent still links it; an unlinked one with a parent
    // is removed already.
    if (kn->parent && RB_EMPTY_NODE(&kn->sibling_link))
        return;

    // From here on no new active reference can be had anywhere below kn.
    for (kernfs_node* pos = nullptr; (pos = kernfs_next_descendant_post(pos, kn));) {
        pos->flags |= KERNFS_REMOVING;
        // Adding the bias only to active nodes keeps it from being added twice, for instance to a
        // hidden node that already carries it.
        if (kernfs_active(pos))
            atomic_add(KERNFS_DEACTIVATION_BIAS, &pos->active);
    }

    // Children first, each only once its users have left.
    kernfs_node* pos;
    do {
        // The search starts again from kn on each pass because the tree may have changed while
        // kernfs_drain had the lock released.
        pos = kernfs_leftmost_descendant(kn);
        // Keeps pos in memory while the lock is released, when another remover could drop the
        // tree's reference.
        kernfs_get(pos);
        kernfs_drain(pos);
        kernfs_node* parent = pos->parent;
        // If two removals overlap, only the one that really unlinks the node drops the tree's
        // reference; the other gets false here and drops just its own. A root node has no parent
        // to be unlinked from.
        if (!parent || kernfs_unlink_sibling(pos)) {
            if (parent) {
                kernfs_root* root = kernfs_root_of(pos);
                rwsem_write_guard guard(&root->kernfs_iattr_rwsem);
                kernfs_touch_dir_locked(parent);
            }
            kernfs_put(pos);  // the tree's reference
        }
        kernfs_put(pos);
    } while (pos != kn);
}

}  // namespace

// Folds the tag and the name into 31 bits, then moves results off the reserved positions: 0
// becomes 2, 1 becomes 3, and a value at the end marker becomes one less. Different names may
// share a hash, which is why kernfs_name_compare goes on to tag and name.
unsigned int kernfs_name_hash(const char* name, const void* ns)
{
    u32 hash = u32(uintptr_t(ns));
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(name); *c; c++)
        hash = (hash + (u32(*c) << 4) + (u32(*c) >> 4)) * 11;
    hash *= 0x61C88647u;
    hash &= 0x7fffffffu;
    // 0 and 1 are "." and "..", 0x7fffffff the end of a listing.
    if (hash < 2)
        hash += 2;
    if (hash >= KERNFS_POS_END)
        hash = KERNFS_POS_END - 1;
    return hash;
}

kernfs_root* kernfs_root_of(const kernfs_node* kn) { return kernfs_root_of_dir(kn); }

// Follows first children down. A non-directory or an empty directory is its own answer.
kernfs_node* kernfs_leftmost_descendant(kernfs_node* pos)
{
    for (;;) {
        if (kernfs_type(pos) != KERNFS_DIR)
            return pos;
        rb_node* first = rb_first(&pos->dir.children);
        if (!first)
            return pos;
        pos = kernfs_sibling_of(first);
    }
}

// Visits children before their parent and root last. If a holds b and c, in that order, and b
// holds d, the walk gives d, b, c, a and then null. Start with a null pos and keep the tree locked
// throughout.
kernfs_node* kernfs_next_descendant_post(kernfs_node* pos, kernfs_node* root)
{
    if (!pos)
        return kernfs_leftmost_descendant(root);
    if (pos == root)
        return nullptr;
    if (rb_node* next = rb_next(&pos->sibling_link))
        return kernfs_leftmost_descendant(kernfs_sibling_of(next));
    return pos->parent;
}

// Does nothing for a directory without an attribute record. The callers hold kernfs_iattr_rwsem
// for writing.
void kernfs_touch_dir_locked(kernfs_node* parent)
{
    if (kernfs_iattrs* attrs = parent->attr_record) {
        ktime_get_real_ts64(&attrs->ia_ctime);
        attrs->ia_mtime = attrs->ia_ctime;
    }
}

void kernfs_get(kernfs_node* kn)
{
    if (!kn)
        return;
    // A count of zero means the node is already being released, so a new reference may only be
    // taken while another one is known to exist.
    WARN_ON(!atomic_read(&kn->count));
    atomic_inc(&kn->count);
}

// A node holds a reference on its parent from kernfs_new_node on, so freeing one may release the
// next above. The loop climbs instead of recursing, which keeps stack use flat in deep trees.
void kernfs_put(kernfs_node* kn)
{
    if (!kn || !atomic_dec_and_test(&kn->count))
        return;
    kernfs_root* root = kernfs_root_of(kn);
    for (;;) {
        // Read before call_rcu, after which kn may no longer be touched.
        kernfs_node* parent = kn->parent;
        WARN_ONCE(atomic_read(&kn->active) != KERNFS_DEACTIVATION_BIAS,
                  "kernfs_put: %s/%s: released with incorrect active_ref %d\n", parent ? parent->name : "",
                  kn->name, atomic_read(&kn->active));
        if (kernfs_type(kn) == KERNFS_LINK)
            kernfs_put(kn->symlink.target);
        {
            spin_guard guard(&kernfs_idr_lock);
            idr_remove(&root->node_numbers, u32(kn->id));
        }
        call_rcu(&kn->rcu, kernfs_free_rcu);
        if (!parent) {
            // A root node: the hierarchy goes with it.
            idr_destroy(&root->node_numbers);
            call_rcu(&root->rcu, kernfs_free_root_rcu);
            return;
        }
        kn = parent;
        if (!atomic_dec_and_test(&kn->count))
            return;
    }
}

kernfs_node* kernfs_get_parent(kernfs_node* kn)
{
    // kernfs_rename_ns switches the parent under this lock and drops the old one afterwards.
    // Without it the parent could be freed between reading the pointer and taking the reference.
    spin_irqsave_guard guard(&kernfs_rename_lock);
    kernfs_node* parent = kn->parent;
    kernfs_get(parent);
    return parent;
}

kernfs_node* kernfs_get_active(kernfs_node* kn)
{
    if (!kn)
        return nullptr;
    // Never raise a negative count: a deactivated node must reach exactly
    // the bias when its last user leaves.
    for (int v = atomic_read(&kn->active); v >= 0;) {
        int seen = atomic_cmpxchg(&kn->active, v, v + 1);
        if (seen == v)
            return kn;
        v = seen;
    }
    return nullptr;
}

// With three users active is 3, and deactivation makes it the bias plus 3. Each put takes one off,
// and the last one lands exactly on the bias and wakes those waiting in kernfs_drain or
// kernfs_remove_self.
void kernfs_put_active(kernfs_node* kn)
{
    if (!kn)
        return;
    if (atomic_dec_return(&kn->active) != KERNFS_DEACTIVATION_BIAS)
        return;
    wake_up_all(&kernfs_root_of(kn)->deactivate_waitq);
}

// Lets a user of the node step aside so that a removal does not wait for the very caller that
// started it. It must be paired with kernfs_unbreak_active_protection.
void kernfs_break_active_protection(kernfs_node* kn) { kernfs_put_active(kn); }

// Unlike kernfs_get_active this also raises a negative count. It only gives back what the break
// took, so that the caller's later kernfs_put_active balances.
void kernfs_unbreak_active_protection(kernfs_node* kn) { atomic_inc(&kn->active); }

// Call with kernfs_rwsem held for writing and kn already deactivated, or new users could keep
// arriving and the wait might not end.
void kernfs_drain(kernfs_node* kn)
{
    kernfs_root* root = kernfs_root_of(kn);
    WARN_ON_ONCE(kernfs_active(kn));
    if (atomic_read(&kn->active) == KERNFS_DEACTIVATION_BIAS && !kernfs_should_drain_open_files(kn))
        return;
    // Users may need this lock before they can let go, as kernfs_remove_self does, so waiting with
    // it held could deadlock.
    up_write(&root->kernfs_rwsem);
    wait_event(root->deactivate_waitq, atomic_read(&kn->active) == KERNFS_DEACTIVATION_BIAS);
    if (kernfs_should_drain_open_files(kn))
        kernfs_drain_open_files(kn);
    down_write(&root->kernfs_rwsem);
}

// Takes kernfs_rwsem itself, so the caller must not hold it. Children come before their parent, so
// a directory opens only after what lies below it has been handled.
void kernfs_activate(kernfs_node* kn)
{
    kernfs_root* root = kernfs_root_of(kn);
    rwsem_write_guard guard(&root->kernfs_rwsem);
    for (kernfs_node* pos = nullptr; (pos = kernfs_next_descendant_post(pos, kn));)
        kernfs_activate_one(pos);
}

void kernfs_show(kernfs_node* kn, bool show)
{
    if (WARN_ON_ONCE(kernfs_type(kn) == KERNFS_DIR))
        return;
    kernfs_root* root = kernfs_root_of(kn);
    rwsem_write_guard guard(&root->kernfs_rwsem);
    if (show) {
        kn->flags &= u16(~KERNFS_HIDDEN);
        // A node that was never activated only loses the hidden mark here and waits for
        // kernfs_activate.
        if (kn->flags & KERNFS_ACTIVATED)
            kernfs_activate_one(kn);
    } else {
        kn->flags |= KERNFS_HIDDEN;
        // Hiding leaves the node linked and its name taken; it only stops new users and waits for
        // the present ones.
        if (kernfs_active(kn))
            atomic_add(KERNFS_DEACTIVATION_BIAS, &kn->active);
        kernfs_drain(kn);
    }
}

kernfs_root* kernfs_create_root(const kernfs_dir_hooks* dir_hooks, unsigned int flags, void* priv)
{
    auto* root = static_cast<kernfs_root*>(kzalloc(sizeof(kernfs_root), GFP_KERNEL));
    if (!root)
        return ERR_PTR<kernfs_root>(-ENOMEM);
    idr_init(&root->node_numbers);
    INIT_LIST_HEAD(&root->super_blocks);
    __init_rwsem(&root->kernfs_rwsem, "&root->kernfs_rwsem", nullptr);
    __init_rwsem(&root->kernfs_iattr_rwsem, "&root->kernfs_iattr_rwsem", nullptr);
    __init_rwsem(&root->kernfs_supers_rwsem, "&root->kernfs_supers_rwsem", nullptr);
    __init_waitqueue_head(&root->deactivate_waitq, "&root->deactivate_waitq", nullptr);
    root->flags = flags;
    root->dir_hooks = dir_hooks;
    // Generation 0 serves as a wildcard in kernfs_find_and_get_node_by_id, so real ones begin at
    // 1.
    root->generation = 1;

    kernfs_node* kn = __kernfs_new_node(root, nullptr, "", S_IFDIR | 0555, GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, KERNFS_DIR);
    if (!kn) {
        idr_destroy(&root->node_numbers);
        kfree(root);
        return ERR_PTR<kernfs_root>(-ENOMEM);
    }
    kn->priv = priv;
    kn->dir.root = root;
    root->kn = kn;
    // With this flag the creator has to call kernfs_activate once the tree is filled in.
    if (!(flags & KERNFS_ROOT_START_INACTIVE))
        kernfs_activate(kn);
    return root;
}

void kernfs_destroy_root(kernfs_root* root)
{
    kernfs_node* kn = root->kn;
    // Removal drops the reference from creation. This extra one keeps the root alive until
    // kernfs_remove has released the lock that lives inside it.
    kernfs_get(kn);
    kernfs_remove(kn);
    kernfs_put(kn);
}

kernfs_node* kernfs_root_to_node(kernfs_root* root) { return root->kn; }

kernfs_node* kernfs_new_node(kernfs_node* parent, const char* name, umode_t mode, kuid_t uid, kgid_t gid,
                             unsigned flags)
{
    // A set-group-id directory hands its group (and, to directories, the
    // bit itself) down to what is made in it.
    if (parent->mode & S_ISGID) {
        if (parent->attr_record)
            gid = parent->attr_record->ia_gid;
        if ((flags & KERNFS_TYPE_MASK) == KERNFS_DIR)
            mode |= S_ISGID;
    }
    kernfs_node* kn = __kernfs_new_node(kernfs_root_of(parent), parent, name, mode, uid, gid, flags);
    if (kn) {
        // Balanced by kernfs_put when the child is freed. The new node's own first reference
        // becomes the tree's once kernfs_add_one succeeds; if that fails, the creator must drop
        // it.
        kernfs_get(parent);
        kn->parent = parent;
    }
    return kn;
}

int kernfs_add_one(kernfs_node* kn)
{
    kernfs_node* parent = kn->parent;
    kernfs_root* root = kernfs_root_of(parent);
    {
        rwsem_write_guard lock(&root->kernfs_rwsem);
        // A tag must be given exactly when the parent uses tags; a missing one and a surplus one
        // are both refused.
        bool has_ns = kernfs_ns_enabled(parent);
        if (WARN(has_ns != !!kn->ns, "kernfs: ns %s in '%s' for '%s'\n", has_ns ? "required" : "invalid",
                 parent->name, kn->name))
            return -EINVAL;
        if (kernfs_type(parent) != KERNFS_DIR)
            return -EINVAL;
        if (parent->flags & (KERNFS_REMOVING | KERNFS_EMPTY_DIR))
            return -ENOENT;
        kn->hash = kernfs_name_hash(kn->name, kn->ns);
        if (int ret = kernfs_link_sibling(kn))
            return ret;
        rwsem_write_guard iattr_lock(&root->kernfs_iattr_rwsem);
        kernfs_touch_dir_locked(parent);
    }
    // Done after the lock is released, since kernfs_activate takes it again.
    if (!(root->flags & KERNFS_ROOT_START_INACTIVE))
        kernfs_activate(kn);
    return 0;
}

kernfs_node* kernfs_create_dir_ns(kernfs_node* parent, const char* name, umode_t mode, kuid_t uid, kgid_t gid,
                                  void* priv, const void* ns)
{
    kernfs_node* kn = kernfs_new_node(parent, name, mode | S_IFDIR, uid, gid, KERNFS_DIR);
    if (!kn)
        return ERR_PTR<kernfs_node>(-ENOMEM);
    // Children find their root through this field of their parent, so it is set before the
    // directory is linked.
    kn->dir.root = parent->dir.root;
    kn->ns = ns;
    kn->priv = priv;
    int rc = kernfs_add_one(kn);
    if (!rc)
        return kn;
    kernfs_put(kn);
    return ERR_PTR<kernfs_node>(rc);
}

kernfs_node* kernfs_create_empty_dir(kernfs_node* parent, const char* name)
{
    kernfs_node* kn = kernfs_new_node(parent, name, S_IFDIR | 0555, GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, KERNFS_DIR);
    if (!kn)
        return ERR_PTR<kernfs_node>(-ENOMEM);
    // Set before linking, so there is no moment at which kernfs_add_one would accept a child here.
    kn->flags |= KERNFS_EMPTY_DIR;
    kn->dir.root = parent->dir.root;
    int rc = kernfs_add_one(kn);
    if (!rc)
        return kn;
    kernfs_put(kn);
    return ERR_PTR<kernfs_node>(rc);
}

// The caller holds kernfs_rwsem, and the result carries no reference: it is good only while the
// lock is held or until the caller takes one.
kernfs_node* kernfs_find_ns(kernfs_node* parent, const char* name, const void* ns)
{
    bool has_ns = kernfs_ns_enabled(parent);
    if (has_ns != !!ns) {
        WARN(1, "kernfs: ns %s in '%s' for '%s'\n", has_ns ? "required" : "invalid", parent->name, name);
        return nullptr;
    }
    unsigned int hash = kernfs_name_hash(name, ns);
    rb_node* at = parent->dir.children.rb_node;
    while (at) {
        kernfs_node* kn = kernfs_sibling_of(at);
        int cmp = kernfs_name_compare(hash, name, ns, kn);
        if (cmp < 0)
            at = at->left;
        else if (cmp > 0)
            at = at->right;
        else
            return kn;
    }
    return nullptr;
}

kernfs_node* kernfs_find_and_get_ns(kernfs_node* parent, const char* name, const void* ns)
{
    kernfs_root* root = kernfs_root_of(parent);
    rwsem_read_guard guard(&root->kernfs_rwsem);
    kernfs_node* kn = kernfs_find_ns(parent, name, ns);
    // Taken before the read lock is released, so no removal can free the node in between. For a
    // failed lookup kernfs_get ignores the null.
    kernfs_get(kn);
    return kn;
}

kernfs_node* kernfs_find_and_get_node_by_id(kernfs_root* root, u64 id)
{
    // The low half is the number and the high half the generation: 0x200000005 asks for number 5
    // of generation 2.
    u32 number = u32(id);
    u32 generation = u32(id >> 32);
    spin_guard guard(&kernfs_idr_lock);
    auto* kn = static_cast<kernfs_node*>(idr_find(&root->node_numbers, number));
    if (!kn)
        return nullptr;
    // Generation 0 matches any: file handles of the 32-bit kind carry none.
    if (generation && kernfs_gen(kn) != generation)
        return nullptr;
    if (!kernfs_active(kn))
        return nullptr;
    // A node whose last reference is gone stays in the IDR until kernfs_put takes this spinlock,
    // and such a node must not be revived.
    if (!atomic_inc_not_zero(&kn->count))
        return nullptr;
    return kn;
}

void kernfs_remove(kernfs_node* kn)
{
    if (!kn)
        return;
    kernfs_root* root = kernfs_root_of(kn);
    rwsem_write_guard guard(&root->kernfs_rwsem);
    __kernfs_remove(kn);
}

int kernfs_remove_by_name_ns(kernfs_node* parent, const char* name, const void* ns)
{
    if (!parent) {
        WARN(1, "kernfs: can not remove '%s', no directory\n", name);
        return -ENOENT;
    }
    kernfs_root* root = kernfs_root_of(parent);
    rwsem_write_guard guard(&root->kernfs_rwsem);
    kernfs_node* kn = kernfs_find_ns(parent, name, ns);
    if (kn) {
        // Keeps kn valid through the drain, during which the lock is released.
        kernfs_get(kn);
        __kernfs_remove(kn);
        kernfs_put(kn);
    }
    return kn ? 0 : -ENOENT;
}

// For a caller that itself holds an active reference on kn. Of several callers at once, one
// removes the node and gets true, while the others wait for it and get false.
bool kernfs_remove_self(kernfs_node* kn)
{
    kernfs_root* root = kernfs_root_of(kn);
    bool removed;
    down_write(&root->kernfs_rwsem);
    // With callers A and B active is 2. A's break leaves 1, deactivation makes it bias plus 1, and
    // A waits. B's break reaches the bias and lets A go on.
    kernfs_break_active_protection(kn);
    if (!(kn->flags & KERNFS_SELF_REMOVING)) {
        kn->flags |= KERNFS_SELF_REMOVING;
        __kernfs_remove(kn);
        kn->flags |= KERNFS_SELF_REMOVED;
        removed = true;
    } else {
        // Another caller removes it: wait until that removal has finished
        // and every other user, the winner included, has let go.
        wait_entry wait;
        init_wait_entry(&wait, 0);
        for (;;) {
            prepare_to_wait(&root->deactivate_waitq, &wait, TASK_UNINTERRUPTIBLE);
            if ((kn->flags & KERNFS_SELF_REMOVED) && atomic_read(&kn->active) == KERNFS_DEACTIVATION_BIAS)
                break;
            up_write(&root->kernfs_rwsem);
            schedule();
            down_write(&root->kernfs_rwsem);
        }
        finish_wait(&root->deactivate_waitq, &wait);
        WARN_ON_ONCE(!RB_EMPTY_NODE(&kn->sibling_link));
        removed = false;
    }
    // Done before the lock is released. Otherwise a waiting caller could find the count at the
    // bias while the winner is still running and return too early.
    kernfs_unbreak_active_protection(kn);
    up_write(&root->kernfs_rwsem);
    return removed;
}

int kernfs_rename_ns(kernfs_node* kn, kernfs_node* new_parent, const char* new_name, const void* new_ns)
{
    if (!kn->parent)
        return -EINVAL;
    kernfs_root* root = kernfs_root_of(kn);
    int error;
    down_write(&root->kernfs_rwsem);
    {
        error = -ENOENT;
        if (!kernfs_active(kn) || !kernfs_active(new_parent) || (new_parent->flags & KERNFS_EMPTY_DIR))
            goto out;
        error = 0;
        if (kn->parent == new_parent && kn->ns == new_ns && !strcmp(kn->name, new_name))
            goto out;
        error = -EEXIST;
        if (kernfs_find_ns(new_parent, new_name, new_ns))
            goto out;
        const char* dup = nullptr;
        if (strcmp(kn->name, new_name)) {
            error = -ENOMEM;
            // Allocated before anything is unlinked, so running out of memory leaves the tree as
            // it was.
            dup = kstrdup_const(new_name, GFP_KERNEL);
            if (!dup)
                goto out;
        }
        error = 0;

        // Unlinked while the old hash, tag and name still hold, as the sibling order depends on
        // them; changing them in place would break later searches.
        kernfs_unlink_sibling(kn);
        kernfs_get(new_parent);
        kernfs_node* old_parent;
        const char* old_name = nullptr;
        {
            // Parent, tag and name change as one step for readers that hold only this lock.
            spin_irqsave_guard guard(&kernfs_rename_lock);
            old_parent = kn->parent;
            kn->parent = new_parent;
            kn->ns = new_ns;
            if (dup) {
                old_name = kn->name;
                kn->name = dup;
            }
        }
        kn->hash = kernfs_name_hash(kn->name, kn->ns);
        // Cannot fail: the name was looked up above under the same lock.
        (void)kernfs_link_sibling(kn);
        // Only now, with nothing pointing at it through kn, is the reference on the old parent
        // given up.
        kernfs_put(old_parent);
        kfree_const(old_name);
    }
out:
    up_write(&root->kernfs_rwsem);
    return error;
}

// Writes the way from one node to another and returns its length. From /a/b to /a/c/d the common
// ancestor is a, one level up and two down, which gives "/../c/d" and 7. A null from means the
// root.
int kernfs_path_from_node(kernfs_node* to, kernfs_node* from, char* buf, size_t buflen)
{
    spin_irqsave_guard guard(&kernfs_rename_lock);
    if (!to)
        return int(strscpy(buf, "(null)", buflen));
    if (!from)
        from = kernfs_root_of(to)->kn;
    if (from == to)
        return int(strscpy(buf, "/", buflen));
    const kernfs_node* common = kernfs_common_ancestor(from, to);
    if (WARN_ON(!common))
        return -EINVAL;

    size_t depth_from = kernfs_depth(common, from);
    size_t depth_to = kernfs_depth(common, to);
    if (!buflen)
        return -E2BIG;
    buf[0] = '\0';
    size_t len = 0;
    for (size_t i = 0; i < depth_from; i++) {
        ssize_t copied = strscpy(buf + len, "/..", buflen - len);
        if (copied < 0)
            return int(copied);
        len += size_t(copied);
    }
    // The names below the common ancestor, outermost first. A path that does
    // not fit is an error, not a shorter path that names something else.
    for (size_t i = depth_to; i-- > 0;) {
        const kernfs_node* kn = to;
        for (size_t j = 0; j < i; j++)
            kn = kn->parent;
        size_t need = 1 + strlen(kn->name);
        // Room for the final null counts too: a path of 7 characters needs a buffer of 8.
        if (len + need >= buflen) {
            scnprintf(buf + len, buflen - len, "/%s", kn->name);
            return -E2BIG;
        }
        len += size_t(scnprintf(buf + len, buflen - len, "/%s", kn->name));
    }
    return int(len);
}

EXPORT_SYMBOL_GPL(kernfs_find_and_get_ns);
EXPORT_SYMBOL_GPL(kernfs_get);
EXPORT_SYMBOL_GPL(kernfs_path_from_node);
EXPORT_SYMBOL_GPL(kernfs_put);

}  // namespace orvek
