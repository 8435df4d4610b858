// debugfs files.
//
// TODO(interim): simple-attribute files in a small tree of nodes reached by
// path, until debugfs itself exists.
#include <orvek/debugfs.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/kernel.h>
#include <orvek/kstrtox.h>
#include <orvek/list.h>
#include <orvek/mutex.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>

namespace orvek {

namespace {

// Keeps a flat list of nodes that know their parents only through d_parent, and finds a file by
// rebuilding each node's path and comparing it with the one asked for. Creation appends a node;
// reads and writes look one up and hand its data to the get or set callback. debugfs_lock guards
// the list and stays held across that callback, so a callback must not create, read or write a
// file through these functions.
struct debugfs_node {
    dentry d;  // first, so that the entry handed out leads back to the node
    list_head sibling;
    umode_t mode;
    void* data;
    const debugfs_simple_attr* fops;
};

LIST_HEAD(debugfs_files);
constinit mutex debugfs_lock = {};

debugfs_node* node_of(const dentry* d) { return container_of(const_cast<dentry*>(d), debugfs_node, d); }

// The path of a node below the root, written into buf.
size_t node_path(const debugfs_node* n, char* buf, size_t size)
{
    // A top-level node is its own parent, which ends the recursion. For "b" below "a", the inner
    // call writes "a" and returns 1, then "/b" is appended, giving "a/b".
    size_t len = 0;
    if (n->d.d_parent != &n->d)
        len = node_path(node_of(n->d.d_parent), buf, size);
    return len + size_t(scnprintf(buf + len, size - len, "%s%s", len ? "/" : "",
                                  reinterpret_cast<const char*>(n->d.d_name.name)));
}

// Call with debugfs_lock held. Leading slashes are skipped, and of nodes with equal paths the
// oldest is found, because new ones join at the tail.
debugfs_node* lookup(const char* path)
{
    while (*path == '/')
        ++path;
    char name[256];
    debugfs_node* n;
    list_for_each_entry(n, &debugfs_files, sibling) {
        node_path(n, name, sizeof name);
        if (!strcmp(name, path))
            return n;
    }
    return nullptr;
}

}  // namespace

dentry* debugfs_create_file_unsafe(const char* name, umode_t mode, dentry* parent, void* data,
                                   const debugfs_simple_attr* fops)
{
    auto* n = static_cast<debugfs_node*>(kzalloc(sizeof(debugfs_node), GFP_KERNEL));
    char* copy = kstrdup(name, GFP_KERNEL);
    if (!n || !copy) {
        kfree(n);
        kfree(copy);
        return ERR_PTR<dentry>(-ENOMEM);
    }
    // A node without a parent points to itself, the mark node_path stops at.
    n->d.d_parent = parent ?: &n->d;
    n->d.d_name = {.len = u32(strlen(copy)), .hash = 0, .name = reinterpret_cast<const unsigned char*>(copy)};
    n->mode = mode;
    n->data = data;
    n->fops = fops;
    mutex_lock(&debugfs_lock);
    list_add_tail(&n->sibling, &debugfs_files);
    mutex_unlock(&debugfs_lock);
    return &n->d;
}

ssize_t debugfs_read_file(const char* path, char* buf, size_t size)
{
    mutex_lock(&debugfs_lock);
    debugfs_node* n = lookup(path);
    ssize_t ret;
    u64 val;
    // val is set and printed only when get returns 0; otherwise its error is the result.
    if (!n)
        ret = -ENOENT;
    else if (!(n->mode & 0444) || !n->fops || !n->fops->get)
        ret = -EACCES;
    else if ((ret = n->fops->get(n->data, &val)) == 0)
        ret = scnprintf(buf, size, n->fops->fmt, static_cast<unsigned long long>(val));
    mutex_unlock(&debugfs_lock);
    return ret;
}

ssize_t debugfs_write_file(const char* path, const char* text, size_t count)
{
    char num[24];
    // Keeps at most 23 bytes so that the terminator fits. Base 0 below lets the prefix pick the
    // base: "0x10" is 16.
    size_t len = min(count, sizeof num - 1);
    memcpy(num, text, len);
    num[len] = '\0';
    mutex_lock(&debugfs_lock);
    debugfs_node* n = lookup(path);
    ssize_t ret;
    unsigned long long val;
    if (!n)
        ret = -ENOENT;
    else if (!(n->mode & 0222) || !n->fops || !n->fops->set)
        ret = -EACCES;
    else if ((ret = kstrtoull(num, 0, &val)) == 0)
        ret = n->fops->set(n->data, val) ?: ssize_t(count);
    mutex_unlock(&debugfs_lock);
    return ret;
}

}  // namespace orvek
