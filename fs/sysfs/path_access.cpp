// Access to sysfs by path, without a mount, for the kernel's own tests: a
// read or write goes through the file's kernfs operations as an open file
// would, with the checks the hierarchy makes at open.
#include <orvek/errno.h>
#include <orvek/kernel.h>
#include <orvek/kernfs.h>
#include <orvek/kobject.h>
#include <orvek/page_alloc.h>
#include <orvek/page_layout.h>
#include <orvek/rbtree.h>
#include <orvek/rwsem.h>
#include <orvek/seq_file.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/stat.h>
#include <orvek/string.h>
#include <orvek/sysfs.h>

#include "sysfs.h"

namespace orvek {

namespace {

// Resolves a "/sys/..." path to a kernfs node by walking the tree component by component, then
// reads, writes or describes that node. The walk hands one reference from node to node, and its
// caller must put the one it ends with. Reads and writes also take an active reference through
// get_attr_file and return both with put_file, and they pass data through a zeroed page of their
// own. Mode, owner and listing queries need only the plain reference, with a lock of the root
// where shared fields are read.
constexpr int MAX_LINK_DEPTH = 8;

// A tagged directory is looked up with the initial namespace's tag.
kernfs_node* find_child(kernfs_node* dir, const char* name)
{
    const void* ns = kernfs_ns_enabled(dir) ? kobj_ns_initial(KOBJ_NS_TYPE_NET) : nullptr;
    return kernfs_find_and_get_ns(dir, name, ns);
}

// kernfs drives the active count negative when it takes a node down, so a node can still be
// referenced and yet count as gone here.
bool node_active(kernfs_node* kn) { return atomic_read(&kn->active) >= 0; }

// Replaces a link by the node it points to (references moved along); null
// when the target is gone.
kernfs_node* follow(kernfs_node* kn)
{
    // Takes over the caller's reference in every outcome, so the caller must not put kn again,
    // even on null.
    for (int depth = 0; kn && kernfs_type(kn) == KERNFS_LINK; ++depth) {
        kernfs_node* target = kn->symlink.target;
        // The target is pinned before the link is put, because the link's own hold on it may be
        // what keeps it alive.
        kernfs_get(target);
        kernfs_put(kn);
        kn = target;
        // Hops are numbered from 0, so eight succeed and the ninth gives null. This ends a chain
        // of links that loops.
        if (depth >= MAX_LINK_DEPTH || !node_active(kn)) {
            kernfs_put(kn);
            return nullptr;
        }
    }
    return kn;
}

// The node at path ("/sys/kernel/warn_count") with a reference, or null.
// Links on the way are followed; a final one only with follow_last.
kernfs_node* lookup(const char* path, bool follow_last)
{
    constexpr char prefix[] = "/sys";
    constexpr size_t prefix_len = sizeof prefix - 1;
    // The character after the prefix must end the path or be a slash: "/sys" and "/sys/kernel"
    // pass, "/sysfoo" does not.
    if (strncmp(path, prefix, prefix_len) || (path[prefix_len] && path[prefix_len] != '/'))
        return nullptr;
    kernfs_node* kn = sysfs_root_node();
    if (!kn)
        return nullptr;
    kernfs_get(kn);
    const char* p = path + prefix_len;
    char name[256];
    for (;;) {
        while (*p == '/')
            ++p;
        if (!*p)
            break;
        size_t len = 0;
        while (p[len] && p[len] != '/')
            ++len;
        // A component may have up to 255 characters, which leaves room for the terminator. A node
        // that is not a directory cannot have a further component below it.
        if (len >= sizeof name || kernfs_type(kn) != KERNFS_DIR) {
            kernfs_put(kn);
            return nullptr;
        }
        memcpy(name, p, len);
        name[len] = 0;
        p += len;
        kernfs_node* child = find_child(kn, name);
        // The child has its own reference from the lookup, so the parent's can be dropped before
        // the result is tested.
        kernfs_put(kn);
        if (!child)
            return nullptr;
        // Slashes are skipped before asking whether this was the last component, so a trailing
        // slash does not make a final link count as one on the way.
        while (*p == '/')
            ++p;
        kn = *p || follow_last ? follow(child) : child;
        if (!kn)
            return nullptr;
    }
    return kn;
}

// The file at path with an active reference, after the checks of an open
// for reading (want 0444) or writing (0222).
int get_attr_file(const char* path, umode_t want, kernfs_node** out)
{
    kernfs_node* kn = lookup(path, true);
    if (!kn)
        return -ENOENT;
    int err = 0;
    // The type is tested first because attr.ops has meaning only for a file; links were already
    // followed by lookup.
    if (kernfs_type(kn) == KERNFS_DIR) {
        err = -EISDIR;
    } else {
        const kernfs_ops* ops = kn->attr.ops;
        bool can = want & 0444 ? ops->seq_show || ops->read : ops->write != nullptr;
        // Any one of the wanted bits is enough: a mode of 0200 allows a write and refuses a read.
        // The operation must exist as well.
        if (!(kn->mode & want) || !can)
            err = -EACCES;
        else if (!kernfs_get_active(kn))
            err = -ENODEV;
    }
    if (err) {
        kernfs_put(kn);
        return err;
    }
    *out = kn;
    return 0;
}

// Releases in reverse order: the active reference, which holds off removal, goes before the one
// that keeps the node's memory.
void put_file(kernfs_node* kn)
{
    kernfs_put_active(kn);
    kernfs_put(kn);
}

}  // namespace

// Returns the number of bytes copied, which may be less than the file's content if size is small,
// or a negative error. The result is not terminated by this function.
ssize_t sysfs_read_file(const char* path, char* buf, size_t size)
{
    kernfs_node* kn;
    if (int err = get_attr_file(path, 0444, &kn))
        return err;
    auto* page = reinterpret_cast<char*>(get_zeroed_page(GFP_KERNEL));
    ssize_t len = -ENOMEM;
    if (page) {
        const kernfs_ops* ops = kn->attr.ops;
        kernfs_open_file of = {};
        of.kn = kn;
        // seq_show has precedence over read. It is given a whole page whatever size the caller
        // asked for, and count then tells how much it produced.
        if (ops->seq_show) {
            seq_file sf = {};
            sf.buf = page;
            sf.size = PAGE_SIZE;
            sf.private_ = &of;
            of.seq_file = &sf;
            int ret = ops->seq_show(&sf, nullptr);
            len = ret ? ret : ssize_t(sf.count);
        } else {
            // The operation finds the same page as its preallocated buffer and as its buffer
            // argument.
            if (ops->prealloc)
                of.prealloc_buffer = page;
            len = ops->read(&of, page, min(size, size_t(PAGE_SIZE)), 0);
        }
    }
    // The content now lies in the private page, so the file is let go before the copy. An error or
    // an empty result skips the copy.
    put_file(kn);
    if (len > 0) {
        len = min(len, ssize_t(size));
        memcpy(buf, page, size_t(len));
    }
    if (page)
        free_page(reinterpret_cast<unsigned long>(page));
    return len;
}

// Returns what the file's write operation returns. Longer text is cut: with 4096-byte pages, 5000
// bytes become 4095, and the last byte of the zeroed page stays as terminator.
ssize_t sysfs_write_file(const char* path, const char* text, size_t count)
{
    kernfs_node* kn;
    if (int err = get_attr_file(path, 0222, &kn))
        return err;
    // The store sees at most a page less its terminator.
    count = min(count, size_t(PAGE_SIZE) - 1);
    auto* page = reinterpret_cast<char*>(get_zeroed_page(GFP_KERNEL));
    ssize_t ret = -ENOMEM;
    if (page) {
        memcpy(page, text, count);
        kernfs_open_file of = {};
        of.kn = kn;
        if (kn->attr.ops->prealloc)
            of.prealloc_buffer = page;
        ret = kn->attr.ops->write(&of, page, count, 0);
        free_page(reinterpret_cast<unsigned long>(page));
    }
    put_file(kn);
    return ret;
}

// Follows a final link, and gives 0 for a missing path, which looks the same as a node with no
// permission bits. The mask drops the file type.
umode_t sysfs_path_mode(const char* path)
{
    kernfs_node* kn = lookup(path, true);
    if (!kn)
        return 0;
    umode_t mode = kn->mode & 07777;
    kernfs_put(kn);
    return mode;
}

// A final link is not followed, so the answer is the link's own owner.
int sysfs_path_owner(const char* path, kuid_t* uid, kgid_t* gid)
{
    kernfs_node* kn = lookup(path, false);
    if (!kn)
        return -ENOENT;
    kernfs_root* root = kernfs_root_of(kn);
    {
        // The record exists only once attributes were set on the node; until then the owner is
        // root. The lock keeps both ids from one state.
        rwsem_read_guard guard(&root->kernfs_iattr_rwsem);
        *uid = kn->attr_record ? kn->attr_record->ia_uid : GLOBAL_ROOT_UID;
        *gid = kn->attr_record ? kn->attr_record->ia_gid : GLOBAL_ROOT_GID;
    }
    kernfs_put(kn);
    return 0;
}

// Writes one line per child: "name", "name/" for a directory, or "name@/sys/path" for a link.
// Returns the length without the terminator.
ssize_t sysfs_list_dir(const char* path, char* buf, size_t size)
{
    kernfs_node* dir = lookup(path, true);
    if (!dir)
        return -ENOENT;
    if (kernfs_type(dir) != KERNFS_DIR) {
        kernfs_put(dir);
        return -ENOTDIR;
    }
    kernfs_root* root = kernfs_root_of(dir);
    // Allocated before the lock is taken. A full page for link targets is too much for the stack.
    auto* target = static_cast<char*>(kmalloc(PAGE_SIZE, GFP_KERNEL));
    if (!target) {
        kernfs_put(dir);
        return -ENOMEM;
    }
    size_t len = 0;
    if (size)
        buf[0] = 0;
    {
        rwsem_read_guard guard(&root->kernfs_rwsem);
        // Sorted by name: repeatedly the smallest name greater than the last.
        const char* last = nullptr;
        // The tree is ordered by name hash, so each round scans all children. The lock, held over
        // all rounds, keeps last pointing at a live name. As the next name must be strictly
        // greater, equal names under different tags appear once.
        for (;;) {
            kernfs_node* best = nullptr;
            for (rb_node* rb = rb_first(&dir->dir.children); rb; rb = rb_next(rb)) {
                kernfs_node* kn = rb_entry(rb, kernfs_node, sibling_link);
                if ((!last || strcmp(kn->name, last) > 0) && (!best || strcmp(kn->name, best->name) < 0))
                    best = kn;
            }
            if (!best)
                break;
            last = best->name;
            const char* mark = "";
            target[0] = 0;
            if (kernfs_type(best) == KERNFS_DIR) {
                mark = "/";
            } else if (kernfs_type(best) == KERNFS_LINK) {
                mark = "@";
                kernfs_node* t = best->symlink.target;
                size_t n = scnprintf(target, PAGE_SIZE, "/sys");
                // A target that is gone or whose path cannot be built overwrites the "/sys"
                // already written.
                if (!node_active(t) || kernfs_path_from_node(t, nullptr, target + n, PAGE_SIZE - n) < 0)
                    scnprintf(target, PAGE_SIZE, "(gone)");
            }
            // scnprintf counts only what it stored, so len stays below a nonzero size. Once the
            // buffer is full, further lines add nothing.
            len += size_t(scnprintf(buf + len, size - len, "%s%s%s\n", best->name, mark, target));
        }
    }
    kfree(target);
    kernfs_put(dir);
    return ssize_t(len);
}

}  // namespace orvek
