// The /sys tree: a directory node per kobject (and per named attribute
// group), a file node per attribute.
//
// TODO(interim): a small tree of nodes reached by path stands in for kernfs
// and the mounted file system; reads and writes go straight to the object
// type's show and store operations.
#include <orvek/errno.h>
#include <orvek/kernel.h>
#include <orvek/kobject.h>
#include <orvek/list.h>
#include <orvek/mutex.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/sysfs.h>

namespace orvek {

struct kernfs_node {
    char* name;
    kernfs_node* parent;
    list_head sibling;
    list_head children;  // directories only
    bool dir;
    umode_t mode;
    kobject* kobj;          // the object the directory or file belongs to
    const attribute* attr;  // files only
};

namespace {

constexpr umode_t SYSFS_DIR_MODE = 0755;

constinit kernfs_node sysfs_root = {.name = nullptr,
                                    .parent = nullptr,
                                    .sibling = LIST_HEAD_INIT(sysfs_root.sibling),
                                    .children = LIST_HEAD_INIT(sysfs_root.children),
                                    .dir = true,
                                    .mode = SYSFS_DIR_MODE,
                                    .kobj = nullptr,
                                    .attr = nullptr};
constinit mutex sysfs_tree_lock = {};

kernfs_node* find_child(kernfs_node* dir, const char* name, size_t len)
{
    kernfs_node* n;
    list_for_each_entry(n, &dir->children, sibling)
        if (strlen(n->name) == len && !strncmp(n->name, name, len))
            return n;
    return nullptr;
}

kernfs_node* find_child(kernfs_node* dir, const char* name) { return find_child(dir, name, strlen(name)); }

int add_node(kernfs_node* parent, const char* name, bool dir, umode_t mode, kobject* kobj, const attribute* attr,
             kernfs_node** out)
{
    if (!parent || !parent->dir)
        return -ENOENT;
    if (!name || !*name)
        return -EINVAL;
    if (find_child(parent, name))
        return -EEXIST;
    auto* n = static_cast<kernfs_node*>(kzalloc(sizeof(kernfs_node), GFP_KERNEL));
    char* copy = kstrdup(name, GFP_KERNEL);
    if (!n || !copy) {
        kfree(n);
        kfree(copy);
        return -ENOMEM;
    }
    *n = {.name = copy, .parent = parent, .sibling = {}, .children = {}, .dir = dir, .mode = mode, .kobj = kobj,
          .attr = attr};
    INIT_LIST_HEAD(&n->children);
    list_add_tail(&n->sibling, &parent->children);
    if (out)
        *out = n;
    return 0;
}

void remove_node(kernfs_node* n)
{
    if (!n)
        return;
    kernfs_node *c, *tmp;
    list_for_each_entry_safe(c, tmp, &n->children, sibling)
        remove_node(c);
    list_del(&n->sibling);
    kfree(n->name);
    kfree(n);
}

kernfs_node* find_file(kernfs_node* dir, const attribute* attr)
{
    kernfs_node* n;
    list_for_each_entry(n, &dir->children, sibling)
        if (!n->dir && n->attr == attr)
            return n;
    return nullptr;
}

// The files of a group's attributes in dir; on failure those already made
// are removed again.
int add_group_files(kernfs_node* dir, kobject* kobj, const attribute_group* grp)
{
    for (attribute** a = grp->attrs; a && *a; ++a) {
        int err = add_node(dir, (*a)->name, false, (*a)->mode, kobj, *a, nullptr);
        if (err) {
            while (a-- != grp->attrs)
                remove_node(find_file(dir, *a));
            return err;
        }
    }
    return 0;
}

// The node at path ("/sys/kernel/warn_count"), or null.
kernfs_node* lookup(const char* path)
{
    constexpr char prefix[] = "/sys";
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
        if (!n->dir)
            return nullptr;
        n = find_child(n, p, len);
        if (!n)
            return nullptr;
        p += len;
    }
    return n;
}

const sysfs_ops* ops_of(const kernfs_node* n) { return n->kobj && n->kobj->ktype ? n->kobj->ktype->sysfs_ops : nullptr; }

}  // namespace

int sysfs_create_dir_ns(kobject* kobj, const void*)
{
    kernfs_node* parent = kobj->parent ? kobj->parent->sd : &sysfs_root;
    mutex_lock(&sysfs_tree_lock);
    int err = add_node(parent, kobj->name, true, SYSFS_DIR_MODE, kobj, nullptr, &kobj->sd);
    mutex_unlock(&sysfs_tree_lock);
    return err;
}

void sysfs_remove_dir(kobject* kobj)
{
    mutex_lock(&sysfs_tree_lock);
    remove_node(kobj->sd);
    kobj->sd = nullptr;
    mutex_unlock(&sysfs_tree_lock);
}

int sysfs_create_file_ns(kobject* kobj, const attribute* attr, const void*)
{
    if (!kobj || !kobj->sd || !attr)
        return -EINVAL;
    mutex_lock(&sysfs_tree_lock);
    int err = add_node(kobj->sd, attr->name, false, attr->mode, kobj, attr, nullptr);
    mutex_unlock(&sysfs_tree_lock);
    return err;
}

void sysfs_remove_file_ns(kobject* kobj, const attribute* attr, const void*)
{
    if (!kobj->sd)
        return;
    mutex_lock(&sysfs_tree_lock);
    remove_node(find_file(kobj->sd, attr));
    mutex_unlock(&sysfs_tree_lock);
}

int sysfs_create_group(kobject* kobj, const attribute_group* grp)
{
    if (!kobj || !kobj->sd)
        return -EINVAL;
    mutex_lock(&sysfs_tree_lock);
    kernfs_node* dir = kobj->sd;
    int err = 0;
    if (grp->name)
        err = add_node(kobj->sd, grp->name, true, SYSFS_DIR_MODE, kobj, nullptr, &dir);
    if (!err) {
        err = add_group_files(dir, kobj, grp);
        if (err && grp->name)
            remove_node(dir);
    }
    mutex_unlock(&sysfs_tree_lock);
    return err;
}

void sysfs_remove_group(kobject* kobj, const attribute_group* grp)
{
    if (!kobj->sd)
        return;
    mutex_lock(&sysfs_tree_lock);
    if (grp->name) {
        kernfs_node* dir = find_child(kobj->sd, grp->name);
        if (dir && dir->dir)
            remove_node(dir);
    } else {
        for (attribute** a = grp->attrs; a && *a; ++a)
            remove_node(find_file(kobj->sd, *a));
    }
    mutex_unlock(&sysfs_tree_lock);
}

int sysfs_add_file_to_group(kobject* kobj, const attribute* attr, const char* group)
{
    if (!kobj || !kobj->sd)
        return -EINVAL;
    mutex_lock(&sysfs_tree_lock);
    kernfs_node* dir = group ? find_child(kobj->sd, group) : kobj->sd;
    int err = dir && dir->dir ? add_node(dir, attr->name, false, attr->mode, kobj, attr, nullptr) : -ENOENT;
    mutex_unlock(&sysfs_tree_lock);
    return err;
}

int sysfs_emit(char* buf, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int len = vscnprintf(buf, SYSFS_BUF_SIZE, fmt, args);
    va_end(args);
    return len;
}

ssize_t sysfs_read_file(const char* path, char* buf, size_t size)
{
    char* page = static_cast<char*>(kzalloc(SYSFS_BUF_SIZE, GFP_KERNEL));
    if (!page)
        return -ENOMEM;
    mutex_lock(&sysfs_tree_lock);
    kernfs_node* n = lookup(path);
    ssize_t len;
    if (!n)
        len = -ENOENT;
    else if (n->dir)
        len = -EISDIR;
    else if (!(n->mode & 0444))
        len = -EACCES;
    else if (const sysfs_ops* ops = ops_of(n); !ops || !ops->show)
        len = -EIO;
    else
        len = ops->show(n->kobj, const_cast<attribute*>(n->attr), page);
    mutex_unlock(&sysfs_tree_lock);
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
    // The store sees at most a buffer's worth, always terminated.
    count = min(count, SYSFS_BUF_SIZE - 1);
    char* page = static_cast<char*>(kzalloc(SYSFS_BUF_SIZE, GFP_KERNEL));
    if (!page)
        return -ENOMEM;
    memcpy(page, text, count);
    mutex_lock(&sysfs_tree_lock);
    kernfs_node* n = lookup(path);
    ssize_t ret;
    if (!n)
        ret = -ENOENT;
    else if (n->dir)
        ret = -EISDIR;
    else if (!(n->mode & 0222))
        ret = -EACCES;
    else if (const sysfs_ops* ops = ops_of(n); !ops || !ops->store)
        ret = -EIO;
    else
        ret = count ? ops->store(n->kobj, const_cast<attribute*>(n->attr), page, count) : 0;
    mutex_unlock(&sysfs_tree_lock);
    kfree(page);
    return ret;
}

umode_t sysfs_path_mode(const char* path)
{
    mutex_lock(&sysfs_tree_lock);
    kernfs_node* n = lookup(path);
    umode_t mode = n ? n->mode : 0;
    mutex_unlock(&sysfs_tree_lock);
    return mode;
}

}  // namespace orvek
