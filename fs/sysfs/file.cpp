// sysfs attribute files. A text attribute is read through the kobject type's
// show and written through its store; the kernfs operations of the file are
// chosen by which of the two the type has. Binary attributes carry their own
// read, write and mmap, limited by the file's size.
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/fs.h>
#include <orvek/kernel.h>
#include <orvek/kernfs.h>
#include <orvek/kobject.h>
#include <orvek/page_layout.h>
#include <orvek/printk.h>
#include <orvek/rbtree.h>
#include <orvek/rwsem.h>
#include <orvek/seq_file.h>
#include <orvek/sprintf.h>
#include <orvek/stat.h>
#include <orvek/string.h>
#include <orvek/sysfs.h>

#include "sysfs.h"

#include <cstdarg>

namespace orvek {

namespace {

// The kobject of a file is its directory's priv: the kobject's own
// directory or a group subdirectory of it.
kobject* file_kobj(kernfs_node* kn) { return static_cast<kobject*>(kn->parent->priv); }

// A kobject without a ktype gives null. The text handlers use the result unchecked, because
// sysfs_add_file_mode_ns refuses to make a file when the kobject has no operations.
const sysfs_ops* file_ops(kernfs_node* kn)
{
    kobject* kobj = file_kobj(kn);
    return kobj->ktype ? kobj->ktype->sysfs_ops : nullptr;
}

// A node's priv is the attribute passed in at creation: a plain attribute for text files, a
// bin_attribute for binary ones. Nothing in the node is checked here, so each handler must use the
// cast that matches the kernfs_ops table it sits in.
attribute* file_attr(kernfs_node* kn) { return static_cast<attribute*>(kn->priv); }
bin_attribute* file_bin_attr(kernfs_node* kn) { return static_cast<bin_attribute*>(kn->priv); }

// A show that filled the whole buffer is cut by one byte, so that the text
// always has room for its terminator.
ssize_t checked_count(ssize_t count, ssize_t (*show)(kobject*, attribute*, char*))
{
    // Both callers return negative counts before this point, so only the upper bound is tested. A
    // count of exactly SYSFS_BUF_SIZE, or anything above it, becomes SYSFS_BUF_SIZE - 1.
    if (count >= ssize_t(SYSFS_BUF_SIZE)) {
        printk("fill_read_buffer: %pS returned bad count\n", reinterpret_cast<void*>(show));
        count = SYSFS_BUF_SIZE - 1;
    }
    return count;
}

int sysfs_kf_seq_show(seq_file* sf, void*)
{
    auto* of = static_cast<kernfs_open_file*>(sf->private_);
    const sysfs_ops* ops = file_ops(of->kn);
    if (WARN_ON_ONCE(!ops->show))
        return -EINVAL;
    // The show fills a whole page: a smaller rest of the buffer is an
    // overflow, after which the caller retries with a larger buffer.
    if (sf->size - sf->count < SYSFS_BUF_SIZE) {
        sf->count = sf->size;
        return 0;
    }
    char* buf = sf->buf + sf->count;
    // Cleared first, so that bytes a show counts but never wrote reach the reader as zeros and not
    // as old buffer contents.
    memset(buf, 0, SYSFS_BUF_SIZE);
    ssize_t count = ops->show(file_kobj(of->kn), file_attr(of->kn), buf);
    if (count < 0)
        return int(count);
    sf->count += size_t(checked_count(count, ops->show));
    return 0;
}

// Read path of preallocated files. Each call runs show again and cuts the requested part out of
// the fresh text, so two reads at different offsets may see different values.
ssize_t sysfs_kf_read(kernfs_open_file* of, char* buf, size_t count, loff_t pos)
{
    const sysfs_ops* ops = file_ops(of->kn);
    // The show may write up to SYSFS_BUF_SIZE bytes whatever count says, so it is only run on the
    // file's own preallocated buffer.
    if (WARN_ON_ONCE(buf != of->prealloc_buffer))
        return 0;
    ssize_t len = ops->show(file_kobj(of->kn), file_attr(of->kn), buf);
    if (len < 0)
        return len;
    len = checked_count(len, ops->show);
    // The show always writes from the start of the buffer, so the text before pos is dropped by
    // sliding the rest down. With 10 bytes of text and pos 4, 6 bytes move to the front; a count
    // of 3 then returns 3. The regions can overlap, hence memmove.
    if (pos) {
        if (len <= pos)
            return 0;
        len -= ssize_t(pos);
        memmove(buf, buf + pos, size_t(len));
    }
    return min(ssize_t(count), len);
}

// The offset is ignored: each write hands its bytes to store as a complete value, and never
// continues an earlier one. An empty write succeeds without reaching store.
ssize_t sysfs_kf_write(kernfs_open_file* of, char* buf, size_t count, loff_t)
{
    if (!count)
        return 0;
    const sysfs_ops* ops = file_ops(of->kn);
    return ops->store(file_kobj(of->kn), file_attr(of->kn), buf, count);
}

// The size limit of a binary file: its inode's size while open through the
// VFS, the node's own size otherwise.
loff_t bin_limit(kernfs_open_file* of) { return of->file ? file_inode(of->file)->i_size : of->kn->attr.size; }

ssize_t sysfs_kf_bin_read(kernfs_open_file* of, char* buf, size_t count, loff_t pos)
{
    bin_attribute* battr = file_bin_attr(of->kn);
    loff_t size = bin_limit(of);
    if (!count)
        return 0;
    // A size of 0 means no limit, and the attribute's own read then has to find the end. Otherwise
    // the request is cut at the size: with size 100, pos 90 and count 20, 10 bytes are asked for,
    // and pos 100 reads as end of file.
    if (size) {
        if (pos >= size)
            return 0;
        if (loff_t(pos + count) > size)
            count = size_t(size - pos);
    }
    // Reached by files that have mmap but no read, since the mmap table always carries the read
    // handler.
    if (!battr->read)
        return -EIO;
    return battr->read(of->file, file_kobj(of->kn), battr, buf, pos, count);
}

ssize_t sysfs_kf_bin_write(kernfs_open_file* of, char* buf, size_t count, loff_t pos)
{
    bin_attribute* battr = file_bin_attr(of->kn);
    loff_t size = bin_limit(of);
    // Unlike the read, the limit is tested before the empty count, so even an empty write at or
    // past the end gives -EFBIG. With size 100, pos 90 and count 20, only 10 bytes are passed on,
    // and the caller sees a short write.
    if (size) {
        if (size <= pos)
            return -EFBIG;
        count = size_t(min(loff_t(count), size - pos));
    }
    if (!count)
        return 0;
    if (!battr->write)
        return -EIO;
    return battr->write(of->file, file_kobj(of->kn), battr, buf, pos, count);
}

// Calls mmap without a test: bin_ops picks the table holding this handler only when the attribute
// has one.
int sysfs_kf_bin_mmap(kernfs_open_file* of, vm_area_struct* vma)
{
    bin_attribute* battr = file_bin_attr(of->kn);
    return battr->mmap(of->file, file_kobj(of->kn), battr, vma);
}

// Lets the attribute replace the open file's page-cache mapping with one of its own. Only the mmap
// table has this open step, so f_mapping has no effect on an attribute without mmap.
int sysfs_kf_bin_open(kernfs_open_file* of)
{
    bin_attribute* battr = file_bin_attr(of->kn);
    if (battr->f_mapping)
        of->file->f_mapping = battr->f_mapping();
    return 0;
}

const kernfs_ops sysfs_file_kfops_empty = {};

const kernfs_ops sysfs_file_kfops_ro = {.seq_show = sysfs_kf_seq_show};

const kernfs_ops sysfs_file_kfops_wo = {.write = sysfs_kf_write};

const kernfs_ops sysfs_file_kfops_rw = {.seq_show = sysfs_kf_seq_show, .write = sysfs_kf_write};

// The prealloc tables read through sysfs_kf_read and not seq_show, as that handler needs the
// preallocated buffer.
const kernfs_ops sysfs_prealloc_kfops_ro = {.read = sysfs_kf_read, .prealloc = true};

const kernfs_ops sysfs_prealloc_kfops_wo = {.prealloc = true, .write = sysfs_kf_write};

const kernfs_ops sysfs_prealloc_kfops_rw = {.read = sysfs_kf_read, .prealloc = true, .write = sysfs_kf_write};

const kernfs_ops sysfs_bin_kfops_ro = {.read = sysfs_kf_bin_read};

const kernfs_ops sysfs_bin_kfops_wo = {.write = sysfs_kf_bin_write};

const kernfs_ops sysfs_bin_kfops_rw = {.read = sysfs_kf_bin_read, .write = sysfs_kf_bin_write};

const kernfs_ops sysfs_bin_kfops_mmap = {
    .open = sysfs_kf_bin_open,
    .read = sysfs_kf_bin_read,
    .write = sysfs_kf_bin_write,
    .mmap = sysfs_kf_bin_mmap,
};

// Takes the mode with its flag bits still on it, because SYSFS_PREALLOC is outside the permission
// bits that the caller masks off for the node.
const kernfs_ops* text_ops(umode_t mode, const sysfs_ops* ops)
{
    bool prealloc = mode & SYSFS_PREALLOC;
    if (ops->show && ops->store)
        return prealloc ? &sysfs_prealloc_kfops_rw : &sysfs_file_kfops_rw;
    if (ops->show)
        return prealloc ? &sysfs_prealloc_kfops_ro : &sysfs_file_kfops_ro;
    if (ops->store)
        return prealloc ? &sysfs_prealloc_kfops_wo : &sysfs_file_kfops_wo;
    return &sysfs_file_kfops_empty;
}

// mmap is tested first, because its table also carries read and write; those two handlers answer
// -EIO for an operation the attribute lacks.
const kernfs_ops* bin_ops(const bin_attribute* battr)
{
    if (battr->mmap)
        return &sysfs_bin_kfops_mmap;
    if (battr->read && battr->write)
        return &sysfs_bin_kfops_rw;
    if (battr->read)
        return &sysfs_bin_kfops_ro;
    if (battr->write)
        return &sysfs_bin_kfops_wo;
    return &sysfs_file_kfops_empty;
}

// Turns the result of a node creation into 0 or an errno. A duplicate name is also logged with the
// parent's path and a stack trace.
int finish_create(kernfs_node* parent, kernfs_node* kn, const char* name)
{
    if (!IS_ERR(kn))
        return 0;
    if (PTR_ERR(kn) == -EEXIST)
        sysfs_warn_dup(parent, name);
    return int(PTR_ERR(kn));
}

// Only the two owner bits are set in ia_valid, so the mode and the other attributes in the zeroed
// struct are not applied.
int internal_change_owner(kernfs_node* kn, kuid_t uid, kgid_t gid)
{
    iattr newattrs = {};
    newattrs.ia_valid = ATTR_UID | ATTR_GID;
    newattrs.ia_vfsuid = vfsuid_t{uid};
    newattrs.ia_vfsgid = vfsgid_t{gid};
    return kernfs_setattr(kn, &newattrs);
}

}  // namespace

// The parent may be the kobject's directory or a group directory, as both carry the kobject in
// priv. The attribute itself becomes the node's priv and is not copied here, so it must outlive
// the file.
int sysfs_add_file_mode_ns(kernfs_node* parent, const attribute* attr, umode_t mode, kuid_t uid, kgid_t gid,
                           const void* ns)
{
    kobject* kobj = static_cast<kobject*>(parent->priv);
    const sysfs_ops* ops = kobj->ktype ? kobj->ktype->sysfs_ops : nullptr;
    if (WARN(!ops, KERN_ERR "missing sysfs attribute operations for kobject: %s\n", kobject_name(kobj)))
        return -EINVAL;
    kernfs_node* kn = __kernfs_create_file(parent, attr->name, mode & 0777, uid, gid, SYSFS_BUF_SIZE,
                                           text_ops(mode, ops), const_cast<attribute*>(attr), ns, nullptr);
    return finish_create(parent, kn, attr->name);
}

// The attribute's size becomes the node's size, which the read and write handlers later use as
// their limit. No sysfs_ops are needed, since the callbacks come from the attribute.
int sysfs_add_bin_file_mode_ns(kernfs_node* parent, const bin_attribute* battr, umode_t mode, kuid_t uid,
                               kgid_t gid, const void* ns)
{
    kernfs_node* kn = __kernfs_create_file(parent, battr->attr.name, mode & 0777, uid, gid, loff_t(battr->size),
                                           bin_ops(battr), const_cast<bin_attribute*>(battr), ns, nullptr);
    return finish_create(parent, kn, battr->attr.name);
}

int sysfs_create_file_ns(kobject* kobj, const attribute* attr, const void* ns)
{
    if (WARN_ON(!kobj || !kobj->dir_node || !attr))
        return -EINVAL;
    kuid_t uid;
    kgid_t gid;
    kobject_get_ownership(kobj, &uid, &gid);
    return sysfs_add_file_mode_ns(kobj->dir_node, attr, attr->mode, uid, gid, ns);
}

// Takes a null-terminated array and makes all of its files or none. If the third of three fails,
// the loop leaves i at 3, and the cleanup removes attrs[1] and then attrs[0].
int sysfs_create_files(kobject* kobj, const attribute* const* attrs)
{
    int err = 0;
    size_t i;
    for (i = 0; attrs[i] && !err; ++i)
        err = sysfs_create_file_ns(kobj, attrs[i], nullptr);
    if (err) {
        // attrs[i - 1] failed; the ones before it were made.
        for (--i; i-- > 0;)
            sysfs_remove_file_ns(kobj, attrs[i], nullptr);
    }
    return err;
}

int sysfs_add_file_to_group(kobject* kobj, const attribute* attr, const char* group)
{
    kernfs_node* parent = sysfs_group_dir(kobj, group);
    if (!parent)
        return -ENOENT;
    kuid_t uid;
    kgid_t gid;
    kobject_get_ownership(kobj, &uid, &gid);
    int err = sysfs_add_file_mode_ns(parent, attr, attr->mode, uid, gid, nullptr);
    // The group lookup returned a reference, which has to last until the file is made under that
    // directory.
    kernfs_put(parent);
    return err;
}

int sysfs_chmod_file(kobject* kobj, const attribute* attr, umode_t mode)
{
    kernfs_node* kn = kernfs_find_and_get_ns(kobj->dir_node, attr->name, nullptr);
    if (!kn)
        return -ENOENT;
    iattr newattrs = {};
    newattrs.ia_valid = ATTR_MODE;
    // Replaces the permission and set-id bits and keeps the file type: 0100644 changed to 0600
    // gives 0100600.
    newattrs.ia_mode = umode_t((mode & 07777) | (kn->mode & ~umode_t(07777)));
    int rc = kernfs_setattr(kn, &newattrs);
    kernfs_put(kn);
    return rc;
}

void sysfs_remove_file_ns(kobject* kobj, const attribute* attr, const void* ns)
{
    kernfs_remove_by_name_ns(kobj->dir_node, attr->name, ns);
}

void sysfs_remove_files(kobject* kobj, const attribute* const* attrs)
{
    for (; *attrs; ++attrs)
        sysfs_remove_file_ns(kobj, *attrs, nullptr);
}

void sysfs_remove_file_from_group(kobject* kobj, const attribute* attr, const char* group)
{
    kernfs_node* parent = sysfs_group_dir(kobj, group);
    if (!parent)
        return;
    kernfs_remove_by_name_ns(parent, attr->name, nullptr);
    kernfs_put(parent);
}

bool sysfs_remove_file_self(kobject* kobj, const attribute* attr)
{
    kernfs_node* kn = kernfs_find_and_get_ns(kobj->dir_node, attr->name, nullptr);
    if (WARN_ON_ONCE(!kn))
        return false;
    // The reference from the lookup keeps the node valid through its own removal, until the put
    // below.
    bool ret = kernfs_remove_self(kn);
    kernfs_put(kn);
    return ret;
}

int sysfs_create_bin_file(kobject* kobj, const bin_attribute* attr)
{
    if (WARN_ON(!kobj || !kobj->dir_node || !attr))
        return -EINVAL;
    kuid_t uid;
    kgid_t gid;
    kobject_get_ownership(kobj, &uid, &gid);
    return sysfs_add_bin_file_mode_ns(kobj->dir_node, attr, attr->attr.mode, uid, gid, nullptr);
}

void sysfs_remove_bin_file(kobject* kobj, const bin_attribute* attr)
{
    kernfs_remove_by_name_ns(kobj->dir_node, attr->attr.name, nullptr);
}

// With both names the node is dir/attr under the kobject; without dir it is the attribute directly
// in the kobject's directory, and without attr the directory itself. A name that isn't found means
// no notification.
void sysfs_notify(kobject* kobj, const char* dir, const char* attr)
{
    kernfs_node* kn = kobj->dir_node;
    if (kn && dir) {
        kn = kernfs_find_and_get_ns(kn, dir, nullptr);
    } else {
        kernfs_get(kn);
    }
    // One reference is held at each step: the child is looked up while its parent is still held,
    // then the parent's is dropped.
    if (kn && attr) {
        kernfs_node* tmp = kernfs_find_and_get_ns(kn, attr, nullptr);
        kernfs_put(kn);
        kn = tmp;
    }
    if (kn) {
        kernfs_notify(kn);
        kernfs_put(kn);
    }
}

// On success the caller holds a reference on both the kobject and the node, and must give them
// back through sysfs_unbreak_active_protection. On null nothing is held and that call must not
// follow.
kernfs_node* sysfs_break_active_protection(kobject* kobj, const attribute* attr)
{
    kobject_get(kobj);
    kernfs_node* kn = kernfs_find_and_get_ns(kobj->dir_node, attr->name, nullptr);
    if (kn)
        kernfs_break_active_protection(kn);
    else
        kobject_put(kobj);
    return kn;
}

void sysfs_unbreak_active_protection(kernfs_node* kn)
{
    // The kobject is read from the node first, because the node may be gone after its put. Its own
    // reference goes last.
    kobject* kobj = static_cast<kobject*>(kn->parent->priv);
    kernfs_unbreak_active_protection(kn);
    kernfs_put(kn);
    kobject_put(kobj);
}

int sysfs_file_change_owner(kobject* kobj, const char* name, kuid_t uid, kgid_t gid)
{
    if (!name || !kobject_in_sysfs(kobj))
        return -EINVAL;
    kernfs_node* kn = kernfs_find_and_get_ns(kobj->dir_node, name, nullptr);
    if (!kn)
        return -ENOENT;
    int error = internal_change_owner(kn, uid, gid);
    kernfs_put(kn);
    return error;
}

int sysfs_change_owner(kobject* kobj, kuid_t uid, kgid_t gid)
{
    if (!kobject_in_sysfs(kobj))
        return -EINVAL;
    kernfs_node* dir = kobj->dir_node;
    // The directory goes first, then its files, then the default groups. The first error stops the
    // sequence, and nodes changed by then keep their new owner.
    int error = internal_change_owner(dir, uid, gid);
    if (error)
        return error;
    // The attribute files directly in the directory go with it; links keep
    // their owner.
    kernfs_root* root = kernfs_root_of(dir);
    {
        rwsem_read_guard guard(&root->kernfs_rwsem);
        for (rb_node* rb = rb_first(&dir->dir.children); rb && !error; rb = rb_next(rb)) {
            kernfs_node* kn = rb_entry(rb, kernfs_node, sibling_link);
            if (kernfs_type(kn) == KERNFS_FILE)
                error = internal_change_owner(kn, uid, gid);
        }
    }
    if (error)
        return error;
    if (kobj->ktype && kobj->ktype->default_groups)
        error = sysfs_groups_change_owner(kobj, kobj->ktype->default_groups, uid, gid);
    return error;
}

int sysfs_link_change_owner(kobject* kobj, kobject* targ, const char* name, kuid_t uid, kgid_t gid)
{
    if (!name || !kobject_in_sysfs(kobj) || !kobject_in_sysfs(targ))
        return -EINVAL;
    // The link is looked up under the namespace tag of the target's directory, not of the one that
    // holds it.
    kernfs_node* kn = kernfs_find_and_get_ns(kobj->dir_node, name, targ->dir_node->ns);
    if (!kn)
        return -ENOENT;
    int error = -EINVAL;
    // A file of the same name, or a link to another kobject, is left alone and gives -EINVAL.
    if (kernfs_type(kn) == KERNFS_LINK && kn->symlink.target->priv == targ)
        error = internal_change_owner(kn, uid, gid);
    kernfs_put(kn);
    return error;
}

// For use in a show: buf must be the start of the buffer, which is tested by its alignment to
// SYSFS_BUF_SIZE. The result counts the characters stored without the terminator, so it is at most
// SYSFS_BUF_SIZE - 1 and passes checked_count uncut.
int sysfs_emit(char* buf, const char* fmt, ...)
{
    if (WARN(!buf || (reinterpret_cast<unsigned long>(buf) & (SYSFS_BUF_SIZE - 1)), "invalid sysfs_emit: buf:%p\n",
             static_cast<void*>(buf)))
        return 0;
    va_list args;
    va_start(args, fmt);
    int len = vscnprintf(buf, SYSFS_BUF_SIZE, fmt, args);
    va_end(args);
    return len;
}

// Takes the start of the buffer plus an offset, and returns only the characters added, so a show
// sums the results: 4 from sysfs_emit, then 3 from a call with at 4, makes 7. When the buffer is
// full, further calls add nothing and return 0, so the sum stays below SYSFS_BUF_SIZE.
int sysfs_emit_at(char* buf, int at, const char* fmt, ...)
{
    if (WARN(!buf || (reinterpret_cast<unsigned long>(buf) & (SYSFS_BUF_SIZE - 1)) || at < 0 ||
                 size_t(at) >= SYSFS_BUF_SIZE,
             "invalid sysfs_emit_at: buf:%p at:%d\n", static_cast<void*>(buf), at))
        return 0;
    va_list args;
    va_start(args, fmt);
    int len = vscnprintf(buf + at, SYSFS_BUF_SIZE - size_t(at), fmt, args);
    va_end(args);
    return len;
}

EXPORT_SYMBOL_GPL(sysfs_add_file_to_group);
EXPORT_SYMBOL_GPL(sysfs_break_active_protection);
EXPORT_SYMBOL_GPL(sysfs_change_owner);
EXPORT_SYMBOL_GPL(sysfs_chmod_file);
EXPORT_SYMBOL_GPL(sysfs_create_bin_file);
EXPORT_SYMBOL_GPL(sysfs_create_file_ns);
EXPORT_SYMBOL_GPL(sysfs_create_files);
EXPORT_SYMBOL_GPL(sysfs_emit);
EXPORT_SYMBOL_GPL(sysfs_emit_at);
EXPORT_SYMBOL_GPL(sysfs_file_change_owner);
EXPORT_SYMBOL_GPL(sysfs_link_change_owner);
EXPORT_SYMBOL_GPL(sysfs_notify);
EXPORT_SYMBOL_GPL(sysfs_remove_bin_file);
EXPORT_SYMBOL_GPL(sysfs_remove_file_from_group);
EXPORT_SYMBOL_GPL(sysfs_remove_file_ns);
EXPORT_SYMBOL_GPL(sysfs_remove_file_self);
EXPORT_SYMBOL_GPL(sysfs_remove_files);
EXPORT_SYMBOL_GPL(sysfs_unbreak_active_protection);

}  // namespace orvek
