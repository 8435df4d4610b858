// Reading real directories of the upper layer: the entry-type probe of a
// mount and the removal of leftovers in the work directory.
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

#include "overlayfs.h"

namespace orvek {

namespace {

// The entry type a directory reports when it does not know it.
constexpr unsigned OVL_DT_UNKNOWN = 0;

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
        if (err || ctx->pos == pos)
            break;
    }
    fput(f);
    return err;
}

struct ovl_dtype_probe {
    dir_context ctx;
    bool d_type_supported;
};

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

struct ovl_plain_list {
    dir_context ctx;
    ovl_plain_entry* head;
    ovl_plain_entry** tail;
    int err;
};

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

int ovl_workdir_cleanup_recurse(ovl_fs* ofs, const path* p, int level)
{
    ovl_plain_entry* list = nullptr;
    int err = ovl_dir_read_plain(p, &list);
    if (err)
        return err;
    const qstr* name = &p->dentry->d_name;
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

int ovl_check_d_type_supported(const path* realpath)
{
    ovl_dtype_probe p = {};
    p.ctx.actor = ovl_fill_dtype;
    int err = ovl_dir_iterate(realpath, &p.ctx);
    if (err)
        return err;
    return p.d_type_supported;
}

int ovl_workdir_cleanup(ovl_fs* ofs, inode* dir, vfsmount* mnt, dentry* d, int level)
{
    if (!d_is_dir(d) || level > 1)
        return ovl_cleanup(ofs, dir, d);
    // Most leftovers are empty directories.
    int err = vfs_rmdir(mnt_idmap_of(mnt), dir, d);
    if (err) {
        path p = {mnt, d};
        inode_unlock(dir);
        err = ovl_workdir_cleanup_recurse(ofs, &p, level);
        inode_lock(dir);
        if (!err)
            err = ovl_cleanup(ofs, dir, d);
    }
    return err;
}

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
        if (IS_ERR(index)) {
            err = int(PTR_ERR(index));
            break;
        }
        if (e->name[0] == '#') {
            // A temporary left by an interrupted copy-up.
            err = ovl_workdir_cleanup(ofs, dir, indexpath.mnt, index, 1);
        } else {
            err = ovl_verify_index(ofs, index);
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

}  // namespace orvek
