// The /sys tree: a directory node per kobject (and per named attribute
// group), a file node per attribute, a link node per symbolic link.
//
// TODO(interim): a small tree of nodes reached by path stands in for kernfs
// and the mounted file system; reads and writes go straight to the object
// type's show and store operations.
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/kernel.h>
#include <orvek/kobject.h>
#include <orvek/list.h>
#include <orvek/mutex.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/sysfs.h>

namespace orvek {

// Keeps the /sys hierarchy as reference-counted nodes below one static root, all changed under a
// single tree lock. Objects reach their directory through dir_node; attributes, groups and links
// become child nodes through add_node and leave through remove_node. Reads and writes find the
// node by path, pin it together with its object, and call the show, store or binary read operation
// with the lock released. A node taken out of the tree loses its parent but stays in memory until
// its last reference goes, which is how links notice that their target is gone.
enum class kn_kind : u8 { dir, file, bin, link };

// One entry of the tree. Its links to other nodes and its count change under sysfs_tree_lock; the
// memory goes when refs reaches zero in node_put.
struct kernfs_node {
    // Owned by the node: a kstrdup copy, replaced on rename and freed with the node. Null for the
    // root.
    char* name;
    kernfs_node* parent;  // null once the node left the tree
    list_head sibling;
    list_head children;  // directories only
    kn_kind kind;
    bool ns_enabled;
    umode_t mode;
    // Directories directly below this one, kept up to date by link_into and unlink_from_parent.
    unsigned subdirs;
    // Links pointing here and reads or writes in progress hold a count as well.
    int refs;               // the tree's (while linked) and every sysfs_node_get
    kobject* kobj;          // the object the directory or file belongs to
    const attribute* attr;  // files only (a bin_attribute's for binary files)
    kernfs_node* target;    // links only, with a reference
    kuid_t uid;
    kgid_t gid;
};

namespace {

constexpr umode_t SYSFS_DIR_MODE = 0755;

// Set up statically, lists included, so objects can be added without any start-up call. The root
// has no parent and is never freed.
constinit kernfs_node sysfs_root = {.name = nullptr,
                                    .parent = nullptr,
                                    .sibling = LIST_HEAD_INIT(sysfs_root.sibling),
                                    .children = LIST_HEAD_INIT(sysfs_root.children),
                                    .kind = kn_kind::dir,
                                    .ns_enabled = false,
                                    .mode = SYSFS_DIR_MODE,
                                    .subdirs = 0,
                                    .refs = 1,
                                    .kobj = nullptr,
                                    .attr = nullptr,
                                    .target = nullptr,
                                    .uid = 0,
                                    .gid = 0};
// Functions in the unnamed namespaces expect the caller to hold this, except pin_file and
// unpin_file, which take it themselves. It is not recursive, so it must be released before
// anything that may call back into sysfs.
constinit mutex sysfs_tree_lock = {};

bool is_dir(const kernfs_node* n) { return n->kind == kn_kind::dir; }
// Looking at the node's own parent is enough, because remove_node clears the parent of everything
// below a removed directory too.
bool attached(const kernfs_node* n) { return n == &sysfs_root || n->parent; }

// Takes a length because a path component is not terminated. Comparing lengths first keeps "a"
// from matching "ab".
kernfs_node* find_child(kernfs_node* dir, const char* name, size_t len)
{
    kernfs_node* n;
    list_for_each_entry(n, &dir->children, sibling)
        if (strlen(n->name) == len && !strncmp(n->name, name, len))
            return n;
    return nullptr;
}

kernfs_node* find_child(kernfs_node* dir, const char* name) { return find_child(dir, name, strlen(name)); }

// Drops one reference and frees the node with the last one. Null and the static root are ignored.
void node_put(kernfs_node* n)
{
    if (!n || n == &sysfs_root || --n->refs > 0)
        return;
    // A link owns a reference on its target. Targets are directories, which have no target
    // themselves, so this goes one level deep.
    node_put(n->target);
    kfree(n->name);
    kfree(n);
}

// Leaves refs alone: a new node starts with the tree's reference, and a moved one keeps it.
void link_into(kernfs_node* parent, kernfs_node* n)
{
    n->parent = parent;
    list_add_tail(&n->sibling, &parent->children);
    if (is_dir(n))
        ++parent->subdirs;
}

void unlink_from_parent(kernfs_node* n)
{
    // Must come before the parent is cleared. The node needs to have a parent; remove_node and
    // sysfs_move_dir_ns check this first.
    if (is_dir(n))
        --n->parent->subdirs;
    list_del_init(&n->sibling);
    n->parent = nullptr;
}

// Checks the parent, the name and uniqueness before allocating, so a failure changes nothing in
// the tree. The node returned through out is borrowed: its single reference belongs to the tree.
int add_node(kernfs_node* parent, const char* name, kn_kind kind, umode_t mode, kobject* kobj, const attribute* attr,
             kernfs_node** out)
{
    // A directory that already left the tree may still be held by someone, and must not gain
    // children.
    if (!parent || !is_dir(parent) || !attached(parent))
        return -ENOENT;
    if (!name || !*name)
        return -EINVAL;
    if (find_child(parent, name))
        return -EEXIST;
    auto* n = static_cast<kernfs_node*>(kzalloc(sizeof(kernfs_node), GFP_KERNEL));
    char* copy = kstrdup(name, GFP_KERNEL);
    // Either allocation may have failed; kfree accepts null for the other.
    if (!n || !copy) {
        kfree(n);
        kfree(copy);
        return -ENOMEM;
    }
    *n = {.name = copy, .parent = nullptr, .sibling = {}, .children = {}, .kind = kind, .ns_enabled = false,
          .mode = mode, .subdirs = 0, .refs = 1, .kobj = kobj, .attr = attr, .target = nullptr,
          .uid = 0, .gid = 0};
    // Done for files and links too, since remove_node walks the list of children whatever the
    // kind.
    INIT_LIST_HEAD(&n->children);
    link_into(parent, n);
    if (out)
        *out = n;
    return 0;
}

// Takes the node and everything below it out of the tree.
void remove_node(kernfs_node* n)
{
    // Null and nodes already out of the tree are accepted, so callers can pass a search result
    // unchecked. The same test protects the root.
    if (!n || !n->parent)
        return;
    kernfs_node *c, *tmp;
    // The safe form is needed because each child is unlinked, and perhaps freed, inside the loop.
    list_for_each_entry_safe(c, tmp, &n->children, sibling)
        remove_node(c);
    unlink_from_parent(n);
    // Gives up the tree's reference. A node pinned by a read, or still the target of a link,
    // outlives this call.
    node_put(n);
}

// Matches the attribute's address and not its name, so a file made from another attribute of the
// same name is not found.
kernfs_node* find_file(kernfs_node* dir, const attribute* attr)
{
    kernfs_node* n;
    list_for_each_entry(n, &dir->children, sibling)
        if ((n->kind == kn_kind::file || n->kind == kn_kind::bin) && n->attr == attr)
            return n;
    return nullptr;
}

// The files of a group's attributes in dir; on failure those already made
// are removed again.
int add_group_files(kernfs_node* dir, kobject* kobj, const attribute_group* grp)
{
    for (attribute** a = grp->attrs; a && *a; ++a) {
        int err = add_node(dir, (*a)->name, kn_kind::file, (*a)->mode, kobj, *a, nullptr);
        if (err) {
            // The test reads the old value and then steps back. If the third attribute fails, the
            // second and then the first are removed; if the first fails, nothing is.
            while (a-- != grp->attrs)
                remove_node(find_file(dir, *a));
            return err;
        }
    }
    for (bin_attribute** b = grp->bin_attrs; b && *b; ++b) {
        int err = add_node(dir, (*b)->attr.name, kn_kind::bin, (*b)->attr.mode, kobj, &(*b)->attr, nullptr);
        if (err) {
            while (b-- != grp->bin_attrs)
                remove_node(find_file(dir, &(*b)->attr));
            // All text files were made by the time a binary one fails, so the whole list is taken
            // back.
            for (attribute** a = grp->attrs; a && *a; ++a)
                remove_node(find_file(dir, *a));
            return err;
        }
    }
    return 0;
}

kernfs_node* follow(kernfs_node* n)
{
    for (int depth = 0; n && n->kind == kn_kind::link; ++depth) {
        // A link whose target left the tree leads nowhere, though its node is still in memory. The
        // depth test lets nine hops through and refuses the tenth.
        if (depth > 8 || !n->target || !attached(n->target))
            return nullptr;
        n = n->target;
    }
    return n;
}

// The node at path ("/sys/kernel/warn_count"), links followed, or null.
kernfs_node* lookup(const char* path)
{
    constexpr char prefix[] = "/sys";
    // Index 4 is readable only because the four characters before it matched. "/sysx" is refused,
    // "/sys" and "/sys/" both mean the root.
    if (strncmp(path, prefix, sizeof prefix - 1) || (path[4] && path[4] != '/'))
        return nullptr;
    kernfs_node* n = &sysfs_root;
    const char* p = path + sizeof prefix - 1;
    while (*p) {
        while (*p == '/')
            ++p;
        if (!*p)
            break;
        size_t len = 0;
        while (p[len] && p[len] != '/')
            ++len;
        // A component below a file ends the walk: "/sys/file/x" gives null.
        if (!is_dir(n))
            return nullptr;
        // Links are followed at each component, the last one included. The result carries no
        // reference and holds only as long as the lock does.
        n = follow(find_child(n, p, len));
        if (!n)
            return nullptr;
        p += len;
    }
    return n;
}

const sysfs_ops* ops_of(const kernfs_node* n) { return n->kobj && n->kobj->ktype ? n->kobj->ktype->sysfs_ops : nullptr; }

// A null object stands for the root, while an object without a directory gives null, which callers
// must test.
kernfs_node* dir_of(kobject* kobj) { return kobj ? kobj->dir_node : &sysfs_root; }

// "/sys/a/b" of an attached node, into buf.
void node_path(const kernfs_node* n, char* buf, size_t size)
{
    if (!n || n == &sysfs_root) {
        scnprintf(buf, size, "/sys");
        return;
    }
    // Writes the parent's path first and then appends its own name, so the recursion builds
    // "/sys", "/sys/a", "/sys/a/b". A path too long for buf is cut short.
    node_path(n->parent, buf, size);
    size_t len = strlen(buf);
    scnprintf(buf + len, size - len, "/%s", n->name);
}

// The file node at path pinned with its object, for a read or a write run
// without the tree lock (a store may change the tree).
int pin_file(const char* path, umode_t need, kernfs_node** out)
{
    mutex_guard guard(&sysfs_tree_lock);
    kernfs_node* n = lookup(path);
    if (!n)
        return -ENOENT;
    if (is_dir(n))
        return -EISDIR;
    // Permission is tested before the operations: a wrong mode gives -EACCES, a missing show or
    // store -EIO.
    if (!(n->mode & need))
        return -EACCES;
    if (n->kind == kn_kind::bin) {
        // A binary node stores the address of the attr inside its bin_attribute, so container_of
        // leads back to it. Such files can be read here but not written.
        if (!(need & 0444) || !container_of(const_cast<attribute*>(n->attr), bin_attribute, attr)->read)
            return -EIO;
    } else if (const sysfs_ops* ops = ops_of(n); !ops || (need & 0444 ? !ops->show : !ops->store)) {
        return -EIO;
    }
    // Counted directly, since sysfs_node_get would take the lock that is already held.
    ++n->refs;
    kobject_get(n->kobj);
    *out = n;
    return 0;
}

void unpin_file(kernfs_node* n)
{
    // Read before the put, which may free the node.
    kobject* kobj = n->kobj;
    {
        mutex_guard guard(&sysfs_tree_lock);
        node_put(n);
    }
    // Comes after the lock is released: the last reference may run the object's release, which
    // could enter sysfs again and wait for the lock.
    kobject_put(kobj);
}

}  // namespace

// Hangs the directory below the parent object's, or below the root without a parent. The object
// must have its name by now. dir_node is written only on success, and the tag argument is not
// used.
int sysfs_create_dir_ns(kobject* kobj, const void*)
{
    if (!kobj)
        return -EINVAL;
    kernfs_node* parent = kobj->parent ? kobj->parent->dir_node : &sysfs_root;
    if (!parent)
        return -ENOENT;
    mutex_lock(&sysfs_tree_lock);
    int err = add_node(parent, kobj->name, kn_kind::dir, SYSFS_DIR_MODE, kobj, nullptr, &kobj->dir_node);
    mutex_unlock(&sysfs_tree_lock);
    if (err == -EEXIST)
        pr_warn("sysfs: cannot create duplicate filename '%s'\n", kobj->name);
    return err;
}

// Takes the whole subtree, group directories included. An object without a directory passes
// through, as remove_node accepts null.
void sysfs_remove_dir(kobject* kobj)
{
    mutex_lock(&sysfs_tree_lock);
    remove_node(kobj->dir_node);
    kobj->dir_node = nullptr;
    mutex_unlock(&sysfs_tree_lock);
}

int sysfs_rename_dir_ns(kobject* kobj, const char* new_name, const void*)
{
    kernfs_node* n = kobj ? kobj->dir_node : nullptr;
    if (!n || !n->parent)
        return -ENOENT;
    if (!new_name || !*new_name)
        return -EINVAL;
    mutex_guard guard(&sysfs_tree_lock);
    // Finding the node itself is no conflict, so renaming to the current name succeeds.
    if (kernfs_node* other = find_child(n->parent, new_name); other && other != n)
        return -EEXIST;
    // The copy is made before the old name is freed, so running out of memory leaves the directory
    // as it was.
    char* copy = kstrdup(new_name, GFP_KERNEL);
    if (!copy)
        return -ENOMEM;
    kfree(n->name);
    n->name = copy;
    return 0;
}

int sysfs_move_dir_ns(kobject* kobj, kobject* new_parent, const void*)
{
    kernfs_node* n = kobj ? kobj->dir_node : nullptr;
    kernfs_node* to = dir_of(new_parent);
    if (!n || !n->parent || !to || !attached(to))
        return -ENOENT;
    mutex_guard guard(&sysfs_tree_lock);
    // Refuses to move a directory into itself or below itself, which would cut a loop off from the
    // root. Moving a into /sys/a/b visits b, then a, and stops with -EINVAL.
    for (kernfs_node* a = to; a; a = a->parent)
        if (a == n)
            return -EINVAL;
    // Must precede the name test, which would find the node itself under its present parent and
    // report -EEXIST.
    if (to == n->parent)
        return 0;
    if (find_child(to, n->name))
        return -EEXIST;
    unlink_from_parent(n);
    link_into(to, n);
    return 0;
}

// Keeps the node's memory, not its place in the tree: it may be removed while the reference is
// held. Pair with sysfs_node_put.
void sysfs_node_get(kernfs_node* kn)
{
    if (!kn)
        return;
    mutex_guard guard(&sysfs_tree_lock);
    ++kn->refs;
}

void sysfs_node_put(kernfs_node* kn)
{
    if (!kn)
        return;
    mutex_guard guard(&sysfs_tree_lock);
    node_put(kn);
}

unsigned kernfs_subdir_count(const kernfs_node* kn) { return kn ? kn->subdirs : 0; }

// Accepts only an empty directory; anything else warns and leaves the mark unset.
void kernfs_enable_ns(kernfs_node* kn)
{
    if (WARN_ON(!kn || !is_dir(kn)) || WARN_ON(!list_empty(&kn->children)))
        return;
    kn->ns_enabled = true;
}

// A null kobj puts the link at the root. The target must have a directory at this time.
int sysfs_create_link(kobject* kobj, kobject* target, const char* name)
{
    kernfs_node* parent = dir_of(kobj);
    if (!parent || !target || !target->dir_node)
        return -ENOENT;
    mutex_lock(&sysfs_tree_lock);
    kernfs_node* n = nullptr;
    int err = add_node(parent, name, kn_kind::link, 0777, target, nullptr, &n);
    if (!err) {
        // Set after add_node but under the same lock, so no path walk meets a link without its
        // target. The reference keeps the target's memory valid for the later attached test.
        n->target = target->dir_node;
        ++n->target->refs;
    }
    mutex_unlock(&sysfs_tree_lock);
    if (err == -EEXIST)
        pr_warn("sysfs: cannot create duplicate filename '%s'\n", name);
    return err;
}

void sysfs_remove_link(kobject* kobj, const char* name)
{
    kernfs_node* parent = dir_of(kobj);
    if (!parent || !name)
        return;
    mutex_guard guard(&sysfs_tree_lock);
    kernfs_node* n = find_child(parent, name);
    // A file or directory of that name is left alone.
    if (n && n->kind == kn_kind::link)
        remove_node(n);
}

// No directory is namespace-filtered here, so the target's tag never
// matters.
void sysfs_delete_link(kobject* dir, kobject*, const char* name) { sysfs_remove_link(dir, name); }

int sysfs_rename_link_ns(kobject* dir, kobject* target, const char* old_name, const char* new_name, const void*)
{
    kernfs_node* parent = dir_of(dir);
    if (!parent || !new_name || !*new_name)
        return -EINVAL;
    mutex_guard guard(&sysfs_tree_lock);
    kernfs_node* n = find_child(parent, old_name);
    // With a null target any link of that name will do; otherwise it must point at the target's
    // present directory.
    if (!n || n->kind != kn_kind::link || (target && n->target != target->dir_node))
        return -ENOENT;
    if (find_child(parent, new_name))
        return -EEXIST;
    char* copy = kstrdup(new_name, GFP_KERNEL);
    if (!copy)
        return -ENOMEM;
    kfree(n->name);
    n->name = copy;
    return 0;
}

// The file remembers both the object and the attribute, which show and store receive later. The
// attribute is not copied and must outlive the file.
int sysfs_create_file_ns(kobject* kobj, const attribute* attr, const void*)
{
    if (!kobj || !kobj->dir_node || !attr)
        return -EINVAL;
    mutex_lock(&sysfs_tree_lock);
    int err = add_node(kobj->dir_node, attr->name, kn_kind::file, attr->mode, kobj, attr, nullptr);
    mutex_unlock(&sysfs_tree_lock);
    return err;
}

int sysfs_create_bin_file(kobject* kobj, const bin_attribute* attr)
{
    if (!kobj || !kobj->dir_node || !attr)
        return -EINVAL;
    mutex_guard guard(&sysfs_tree_lock);
    // Passes the address of the inner attr, which find_file compares and container_of needs on
    // reading.
    return add_node(kobj->dir_node, attr->attr.name, kn_kind::bin, attr->attr.mode, kobj, &attr->attr, nullptr);
}

void sysfs_remove_bin_file(kobject* kobj, const bin_attribute* attr)
{
    if (!kobj || !kobj->dir_node || !attr)
        return;
    mutex_guard guard(&sysfs_tree_lock);
    remove_node(find_file(kobj->dir_node, &attr->attr));
}

void sysfs_remove_file_ns(kobject* kobj, const attribute* attr, const void*)
{
    if (!kobj || !kobj->dir_node || !attr)
        return;
    mutex_lock(&sysfs_tree_lock);
    // A file that is not there is no error: the search gives null and remove_node returns.
    remove_node(find_file(kobj->dir_node, attr));
    mutex_unlock(&sysfs_tree_lock);
}

// Runs under one lock hold, so a half-made group cannot be seen by path. The files go into the
// object's directory, or into a new subdirectory if the group has a name.
int sysfs_create_group(kobject* kobj, const attribute_group* grp)
{
    if (!kobj || !kobj->dir_node)
        return -EINVAL;
    mutex_lock(&sysfs_tree_lock);
    kernfs_node* dir = kobj->dir_node;
    int err = 0;
    // add_node redirects dir to the new subdirectory; without a name it stays the object's
    // directory.
    if (grp->name)
        err = add_node(kobj->dir_node, grp->name, kn_kind::dir, SYSFS_DIR_MODE, kobj, nullptr, &dir);
    if (!err) {
        err = add_group_files(dir, kobj, grp);
        // add_group_files has already removed its files. The directory goes only if this call made
        // it.
        if (err && grp->name)
            remove_node(dir);
    }
    mutex_unlock(&sysfs_tree_lock);
    return err;
}

// A named group goes with its subdirectory and everything in it, also files added by
// sysfs_add_file_to_group. An unnamed one gives up just the files of its own attributes.
void sysfs_remove_group(kobject* kobj, const attribute_group* grp)
{
    if (!kobj || !kobj->dir_node)
        return;
    mutex_lock(&sysfs_tree_lock);
    if (grp->name) {
        kernfs_node* dir = find_child(kobj->dir_node, grp->name);
        if (dir && is_dir(dir))
            remove_node(dir);
    } else {
        for (attribute** a = grp->attrs; a && *a; ++a)
            remove_node(find_file(kobj->dir_node, *a));
        for (bin_attribute** b = grp->bin_attrs; b && *b; ++b)
            remove_node(find_file(kobj->dir_node, &(*b)->attr));
    }
    mutex_unlock(&sysfs_tree_lock);
}

int sysfs_create_groups(kobject* kobj, const attribute_group* const* groups)
{
    for (size_t i = 0; groups && groups[i]; ++i) {
        int err = sysfs_create_group(kobj, groups[i]);
        if (err) {
            // If groups[2] fails, groups[1] and groups[0] are removed in that order; the failing
            // one has undone itself.
            while (i--)
                sysfs_remove_group(kobj, groups[i]);
            return err;
        }
    }
    return 0;
}

void sysfs_remove_groups(kobject* kobj, const attribute_group* const* groups)
{
    for (size_t i = 0; groups && groups[i]; ++i)
        sysfs_remove_group(kobj, groups[i]);
}

// A null group name means the object's own directory. The subdirectory is not made on demand, so a
// missing one gives -ENOENT.
int sysfs_add_file_to_group(kobject* kobj, const attribute* attr, const char* group)
{
    if (!kobj || !kobj->dir_node)
        return -EINVAL;
    mutex_lock(&sysfs_tree_lock);
    kernfs_node* dir = group ? find_child(kobj->dir_node, group) : kobj->dir_node;
    int err = dir && is_dir(dir) ? add_node(dir, attr->name, kn_kind::file, attr->mode, kobj, attr, nullptr) : -ENOENT;
    mutex_unlock(&sysfs_tree_lock);
    return err;
}

// Expects the start of a buffer of SYSFS_BUF_SIZE bytes. Longer output is cut, and the return
// value counts only the characters stored.
int sysfs_emit(char* buf, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int len = vscnprintf(buf, SYSFS_BUF_SIZE, fmt, args);
    va_end(args);
    return len;
}

int sysfs_emit_at(char* buf, int at, const char* fmt, ...)
{
    // An offset outside the buffer writes nothing and returns 0, so a show function can keep
    // adding results to its offset. At the last byte there is room for the terminator alone, which
    // also gives 0.
    if (at < 0 || size_t(at) >= SYSFS_BUF_SIZE)
        return 0;
    va_list args;
    va_start(args, fmt);
    int len = vscnprintf(buf + at, SYSFS_BUF_SIZE - size_t(at), fmt, args);
    va_end(args);
    return len;
}

// Returns the number of bytes copied or a negative error. The operation runs without the tree
// lock, on a zeroed buffer of its own.
ssize_t sysfs_read_file(const char* path, char* buf, size_t size)
{
    kernfs_node* n;
    if (int err = pin_file(path, 0444, &n))
        return err;
    char* page = static_cast<char*>(kzalloc(SYSFS_BUF_SIZE, GFP_KERNEL));
    ssize_t len = -ENOMEM;
    if (page && n->kind == kn_kind::bin) {
        auto* battr = container_of(const_cast<attribute*>(n->attr), bin_attribute, attr);
        size_t count = min(size, SYSFS_BUF_SIZE - 1);
        // A size of zero sets no limit. For a request of 100 bytes, an attribute of size 16 is
        // asked for 16.
        if (battr->size)
            count = min(count, battr->size);
        len = count ? battr->read(nullptr, n->kobj, battr, page, 0, count) : 0;
    } else if (page) {
        // show always gets the whole buffer; the caller's size takes effect only in the copy
        // below.
        len = ops_of(n)->show(n->kobj, const_cast<attribute*>(n->attr), page);
    }
    // The data is in the private buffer, so the node and its object can go before the copy.
    unpin_file(n);
    if (len > 0) {
        len = min(len, ssize_t(SYSFS_BUF_SIZE - 1));
        len = min(len, ssize_t(size));
        memcpy(buf, page, size_t(len));
    }
    kfree(page);
    return len;
}

ssize_t sysfs_write_file(const char* path, const char* text, size_t count)
{
    kernfs_node* n;
    if (int err = pin_file(path, 0222, &n))
        return err;
    // The store sees at most a buffer's worth, always terminated.
    count = min(count, SYSFS_BUF_SIZE - 1);
    char* page = static_cast<char*>(kzalloc(SYSFS_BUF_SIZE, GFP_KERNEL));
    ssize_t ret = -ENOMEM;
    if (page) {
        memcpy(page, text, count);
        // Empty text returns 0 without calling the store. pin_file has already refused binary
        // files and made sure that a store exists.
        ret = count ? ops_of(n)->store(n->kobj, const_cast<attribute*>(n->attr), page, count) : 0;
    }
    unpin_file(n);
    kfree(page);
    return ret;
}

namespace {

void set_owner(kernfs_node* n, kuid_t uid, kgid_t gid)
{
    n->uid = uid;
    n->gid = gid;
}

// The directory and the files directly in it.
void dir_change_owner(kernfs_node* dir, kuid_t uid, kgid_t gid)
{
    set_owner(dir, uid, gid);
    kernfs_node* n;
    list_for_each_entry(n, &dir->children, sibling)
        if (n->kind == kn_kind::file || n->kind == kn_kind::bin)
            set_owner(n, uid, gid);
}

}  // namespace

// Named groups' subdirectories, links and child directories keep their owner; the groups are
// handled by sysfs_groups_change_owner.
int sysfs_change_owner(kobject* kobj, kuid_t uid, kgid_t gid)
{
    if (!kobj || !kobj->dir_node)
        return -EINVAL;
    mutex_lock(&sysfs_tree_lock);
    dir_change_owner(kobj->dir_node, uid, gid);
    mutex_unlock(&sysfs_tree_lock);
    return 0;
}

int sysfs_file_change_owner(kobject* kobj, const char* name, kuid_t uid, kgid_t gid)
{
    if (!kobj || !kobj->dir_node || !name)
        return -EINVAL;
    mutex_lock(&sysfs_tree_lock);
    kernfs_node* n = find_child(kobj->dir_node, name);
    int err = -ENOENT;
    // A link or directory of that name counts as not found.
    if (n && (n->kind == kn_kind::file || n->kind == kn_kind::bin)) {
        set_owner(n, uid, gid);
        err = 0;
    }
    mutex_unlock(&sysfs_tree_lock);
    return err;
}

// A null list succeeds. The first missing directory or file ends the work with -ENOENT, and what
// was changed before it stays changed.
int sysfs_groups_change_owner(kobject* kobj, const attribute_group* const* groups, kuid_t uid, kgid_t gid)
{
    if (!kobj || !kobj->dir_node)
        return -EINVAL;
    int err = 0;
    mutex_lock(&sysfs_tree_lock);
    for (; groups && *groups && !err; ++groups) {
        const attribute_group* grp = *groups;
        if (grp->name) {
            kernfs_node* dir = find_child(kobj->dir_node, grp->name);
            // The subdirectory and all files in it change, listed in the group or not.
            if (dir && is_dir(dir))
                dir_change_owner(dir, uid, gid);
            else
                err = -ENOENT;
            continue;
        }
        for (attribute** a = grp->attrs; a && *a && !err; ++a) {
            kernfs_node* n = find_file(kobj->dir_node, *a);
            if (n)
                set_owner(n, uid, gid);
            else
                err = -ENOENT;
        }
        for (bin_attribute** b = grp->bin_attrs; b && *b && !err; ++b) {
            kernfs_node* n = find_file(kobj->dir_node, &(*b)->attr);
            if (n)
                set_owner(n, uid, gid);
            else
                err = -ENOENT;
        }
    }
    mutex_unlock(&sysfs_tree_lock);
    return err;
}

// Changes the link's own owner, not its target's, and only if the link leads to targ's directory.
int sysfs_link_change_owner(kobject* kobj, kobject* targ, const char* name, kuid_t uid, kgid_t gid)
{
    if (!kobj || !kobj->dir_node || !targ || !targ->dir_node || !name)
        return -EINVAL;
    mutex_lock(&sysfs_tree_lock);
    kernfs_node* n = find_child(kobj->dir_node, name);
    int err = -ENOENT;
    if (n && n->kind == kn_kind::link && n->target == targ->dir_node) {
        set_owner(n, uid, gid);
        err = 0;
    }
    mutex_unlock(&sysfs_tree_lock);
    return err;
}

// Splits the path at its last slash, so links on the way are followed but a final one is not:
// "/sys/a/l" looks up "/sys/a" and then finds l in it. A trailing slash gives -ENOENT, and so does
// "/sys", which leaves an empty directory part.
int sysfs_path_owner(const char* path, kuid_t* uid, kgid_t* gid)
{
    const char* slash = strrchr(path, '/');
    if (!slash || !slash[1])
        return -ENOENT;
    char* dir_path = kstrndup(path, size_t(slash - path), GFP_KERNEL);
    if (!dir_path)
        return -ENOMEM;
    mutex_lock(&sysfs_tree_lock);
    kernfs_node* dir = lookup(dir_path);
    kernfs_node* n = dir && is_dir(dir) ? find_child(dir, slash + 1) : nullptr;
    if (n) {
        *uid = n->uid;
        *gid = n->gid;
    }
    mutex_unlock(&sysfs_tree_lock);
    kfree(dir_path);
    // After the unlock n is only compared with null; the node itself may be gone.
    return n ? 0 : -ENOENT;
}

// Reports the target's mode for a link, and 0 for a missing path.
umode_t sysfs_path_mode(const char* path)
{
    mutex_lock(&sysfs_tree_lock);
    kernfs_node* n = lookup(path);
    umode_t mode = n ? n->mode : 0;
    mutex_unlock(&sysfs_tree_lock);
    return mode;
}

// Names in a directory are unique, so each child gets one line. The lock is held throughout, which
// keeps last, a pointer into a node, valid between rounds.
ssize_t sysfs_list_dir(const char* path, char* buf, size_t size)
{
    mutex_guard guard(&sysfs_tree_lock);
    kernfs_node* dir = lookup(path);
    if (!dir)
        return -ENOENT;
    if (!is_dir(dir))
        return -ENOTDIR;
    // Sorted by name: repeatedly the smallest name greater than the last.
    size_t len = 0;
    const char* last = nullptr;
    char target[256];
    if (size)
        buf[0] = 0;
    for (;;) {
        kernfs_node *best = nullptr, *n;
        list_for_each_entry(n, &dir->children, sibling)
            if ((!last || strcmp(n->name, last) > 0) && (!best || strcmp(n->name, best->name) < 0))
                best = n;
        if (!best)
            break;
        last = best->name;
        if (best->kind == kn_kind::link) {
            // Tested before node_path, which treats a missing parent as the root and would give a
            // false path for a removed target.
            if (best->target && attached(best->target))
                node_path(best->target, target, sizeof target);
            else
                scnprintf(target, sizeof target, "(gone)");
        }
        // scnprintf returns what it stored, so len never reaches a nonzero size and the
        // subtraction cannot wrap; a full buffer just drops the rest.
        len += scnprintf(buf + len, size - len, "%s%s%s\n", best->name,
                         best->kind == kn_kind::dir ? "/" : best->kind == kn_kind::link ? "@" : "",
                         best->kind == kn_kind::link ? target : "");
    }
    return ssize_t(len);
}

}  // namespace orvek
