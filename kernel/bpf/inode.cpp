// The BPF file system ("bpf", magic 0xCAFE4A11): directories, symbolic
// links and files that pin programs, maps and links, the mount option
// "mode", the map dump of pinned map files, opening pins by path, the
// links a preload provider pins at mount, and the sysfs mount point
// /sys/fs/bpf.
//
// Every entry lives only in the dentry cache: creation pins its dentry, and
// unmounting drops the pins (kill_litter_super). An object file's inode
// holds one reference to its object (a map also a user reference) from
// creation until the inode is freed; renames and hard links share it.
// Directory changes take the directories' i_rwsem as the generic name
// operations do; the preload step is serialised by bpf_preload_lock.
#include <orvek/bpf.h>
#include <orvek/dcache.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/fs.h>
#include <orvek/fs_context.h>
#include <orvek/fs_parser.h>
#include <orvek/fs_struct.h>
#include <orvek/init.h>
#include <orvek/kmod.h>
#include <orvek/libfs.h>
#include <orvek/module.h>
#include <orvek/mount.h>
#include <orvek/mutex.h>
#include <orvek/namei.h>
#include <orvek/printk.h>
#include <orvek/rcupdate.h>
#include <orvek/seq_file.h>
#include <orvek/slab.h>
#include <orvek/stat.h>
#include <orvek/string.h>
#include <orvek/sysfs.h>

namespace orvek {

const bpf_preload_ops* bpf_preload_provider;

namespace {

constexpr unsigned long BPF_FS_MAGIC = 0xCAFE4A11;
constexpr umode_t BPF_MODE_BITS = 07777;  // permissions, set-id and sticky bits
constexpr umode_t BPF_DEFAULT_MODE = 0777;

enum class bpf_type { prog, map, link };

// The tables only tell the kinds of object files apart.
const inode_operations bpf_prog_iops = {};
const inode_operations bpf_map_iops = {};
const inode_operations bpf_link_iops = {};
extern const inode_operations bpf_dir_iops;

int bpf_inode_type(const inode* ino, bpf_type* type)
{
    if (ino->i_op == &bpf_prog_iops)
        *type = bpf_type::prog;
    else if (ino->i_op == &bpf_map_iops)
        *type = bpf_type::map;
    else if (ino->i_op == &bpf_link_iops)
        *type = bpf_type::link;
    else
        return -EACCES;
    return 0;
}

void* bpf_any_get(void* raw, bpf_type type)
{
    switch (type) {
    case bpf_type::prog: bpf_prog_inc(static_cast<bpf_prog*>(raw)); break;
    case bpf_type::map: bpf_map_inc_with_uref(static_cast<bpf_map*>(raw)); break;
    case bpf_type::link: bpf_link_inc(static_cast<bpf_link*>(raw)); break;
    }
    return raw;
}

void bpf_any_put(void* raw, bpf_type type)
{
    switch (type) {
    case bpf_type::prog: bpf_prog_put(static_cast<bpf_prog*>(raw)); break;
    case bpf_type::map: bpf_map_put_with_uref(static_cast<bpf_map*>(raw)); break;
    case bpf_type::link: bpf_link_put(static_cast<bpf_link*>(raw)); break;
    }
}

// The object behind a descriptor with a reference: a map, else a program,
// else a link; the link lookup's error when it is none of them.
void* bpf_fd_probe_obj(u32 ufd, bpf_type* type)
{
    bpf_map* map = bpf_map_get_with_uref(ufd);
    if (!IS_ERR(map)) {
        *type = bpf_type::map;
        return map;
    }
    bpf_prog* prog = bpf_prog_get(ufd);
    if (!IS_ERR(prog)) {
        *type = bpf_type::prog;
        return prog;
    }
    bpf_link* link = bpf_link_get_from_fd(ufd);
    if (!IS_ERR(link)) {
        *type = bpf_type::link;
        return link;
    }
    return ERR_CAST<void>(link);
}

// ---- Inodes -------------------------------------------------------------------------------------------

inode* bpf_get_inode(superblock* sb, const inode* dir, umode_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFDIR:
    case S_IFREG:
    case S_IFLNK: break;
    default: return ERR_PTR<inode>(-EINVAL);
    }
    inode* ino = new_inode(sb);
    if (!ino)
        return ERR_PTR<inode>(-ENOSPC);
    ino->i_ino = get_next_ino();
    simple_inode_init_ts(ino);
    inode_init_owner(&nop_mnt_idmap, ino, dir, mode);
    return ino;
}

// The entry lives only in the dentry cache: pin it there.
void bpf_dentry_finalize(dentry* d, inode* ino, inode* dir)
{
    d_instantiate(d, ino);
    dget(d);
    dir->i_mtime = inode_set_ctime_current(dir);
}

int bpf_mkdir(mnt_idmap*, inode* dir, dentry* d, umode_t mode)
{
    inode* ino = bpf_get_inode(dir->i_sb, dir, umode_t(mode | S_IFDIR));
    if (IS_ERR(ino))
        return int(PTR_ERR(ino));
    ino->i_op = &bpf_dir_iops;
    ino->i_fop = &simple_dir_operations;
    inc_nlink(ino);
    inc_nlink(dir);
    bpf_dentry_finalize(d, ino, dir);
    return 0;
}

int bpf_symlink(mnt_idmap*, inode* dir, dentry* d, const char* target)
{
    char* link = kstrdup(target, GFP_USER | __GFP_NOWARN);
    if (!link)
        return -ENOMEM;
    inode* ino = bpf_get_inode(dir->i_sb, dir, umode_t(S_IFLNK | 0777));
    if (IS_ERR(ino)) {
        kfree(link);
        return int(PTR_ERR(ino));
    }
    ino->i_op = &simple_symlink_inode_operations;
    ino->i_link = link;
    bpf_dentry_finalize(d, ino, dir);
    return 0;
}

dentry* bpf_lookup(inode* dir, dentry* d, unsigned int flags)
{
    // Names with dots are kept for the file system's own files; a directory
    // with all mode bits clear (the root while preloading) takes them.
    if (memchr(d->d_name.name, '.', d->d_name.len) && (dir->i_mode & BPF_MODE_BITS))
        return ERR_PTR<dentry>(-EPERM);
    return simple_lookup(dir, d, flags);
}

const inode_operations bpf_dir_iops = {
    .lookup = bpf_lookup,
    .link = simple_link,
    .unlink = simple_unlink,
    .symlink = bpf_symlink,
    .mkdir = bpf_mkdir,
    .rmdir = simple_rmdir,
    .rename = simple_rename,
};

// ---- Object files -------------------------------------------------------------------------------------

// Program files, non-iterator link files and map files that cannot print.
int bpffs_obj_open(inode*, file*) { return -EIO; }

const file_operations bpffs_obj_fops = {
    .open = bpffs_obj_open,
};

// The dump state of one open map file: the current key, and whether the
// walk has ended.
struct map_iter {
    bool done;
    alignas(u64) unsigned char key[];
};

bpf_map* seq_file_to_map(seq_file* m) { return static_cast<bpf_map*>(file_inode(m->file)->i_private); }

map_iter* map_iter_of(seq_file* m) { return static_cast<map_iter*>(m->private_); }

void* map_seq_start(seq_file* m, loff_t* pos)
{
    map_iter* iter = map_iter_of(m);
    if (iter->done)
        return nullptr;
    return *pos ? static_cast<void*>(iter->key) : SEQ_START_TOKEN;
}

void* map_seq_next(seq_file* m, void* v, loff_t* pos)
{
    bpf_map* map = seq_file_to_map(m);
    map_iter* iter = map_iter_of(m);
    ++*pos;
    void* prev_key = v == SEQ_START_TOKEN ? nullptr : iter->key;
    rcu_read_lock();
    int err = map->ops->map_get_next_key(map, prev_key, iter->key);
    rcu_read_unlock();
    if (err) {
        iter->done = true;
        return nullptr;
    }
    return iter->key;
}

void map_seq_stop(seq_file*, void*) {}

int map_seq_show(seq_file* m, void* v)
{
    if (v == SEQ_START_TOKEN) {
        seq_puts(m, "# WARNING!! The output is for debug purpose only\n");
        seq_puts(m, "# WARNING!! The output format will change\n");
        return 0;
    }
    bpf_map* map = seq_file_to_map(m);
    map->ops->map_seq_show_elem(map, v, m);
    return 0;
}

const seq_operations bpffs_map_seq_ops = {
    .start = map_seq_start,
    .stop = map_seq_stop,
    .next = map_seq_next,
    .show = map_seq_show,
};

int bpffs_map_open(inode* ino, file* f)
{
    auto* map = static_cast<bpf_map*>(ino->i_private);
    auto* iter = static_cast<map_iter*>(kzalloc(sizeof(map_iter) + map->key_size, GFP_KERNEL | __GFP_NOWARN));
    if (!iter)
        return -ENOMEM;
    int err = seq_open(f, &bpffs_map_seq_ops);
    if (err) {
        kfree(iter);
        return err;
    }
    static_cast<seq_file*>(f->private_data)->private_ = iter;
    return 0;
}

int bpffs_map_release(inode* ino, file* f)
{
    kfree(static_cast<seq_file*>(f->private_data)->private_);
    return seq_release(ino, f);
}

const file_operations bpffs_map_fops = {
    .open = bpffs_map_open,
    .release = bpffs_map_release,
    .read = seq_read,
};

// A map prints its elements when it has a value type and its type prints.
bool bpf_map_support_seq_show(const bpf_map* map)
{
    return (map->btf_value_type_id || map->btf_kernel_value_type_id) && map->ops->map_seq_show_elem;
}

int bpf_mkobj_ops(dentry* d, umode_t mode, void* raw, const inode_operations* iops, const file_operations* fops)
{
    inode* dir = d->d_parent->d_inode;
    inode* ino = bpf_get_inode(dir->i_sb, dir, mode);
    if (IS_ERR(ino))
        return int(PTR_ERR(ino));
    ino->i_op = iops;
    ino->i_fop = fops;
    ino->i_private = raw;
    bpf_dentry_finalize(d, ino, dir);
    return 0;
}

int bpf_mkprog(dentry* d, umode_t mode, void* arg) { return bpf_mkobj_ops(d, mode, arg, &bpf_prog_iops, &bpffs_obj_fops); }

int bpf_mkmap(dentry* d, umode_t mode, void* arg)
{
    const file_operations* fops =
        bpf_map_support_seq_show(static_cast<bpf_map*>(arg)) ? &bpffs_map_fops : &bpffs_obj_fops;
    return bpf_mkobj_ops(d, mode, arg, &bpf_map_iops, fops);
}

int bpf_mklink(dentry* d, umode_t mode, void* arg)
{
    const file_operations* fops = bpf_link_is_iter(static_cast<bpf_link*>(arg)) ? &bpf_iter_fops : &bpffs_obj_fops;
    return bpf_mkobj_ops(d, mode, arg, &bpf_link_iops, fops);
}

// ---- Pinning and opening pins ---------------------------------------------------------------------

int bpf_obj_do_pin(int path_fd, const char __user* pathname, void* raw, bpf_type type)
{
    path p;
    dentry* d = user_path_create(path_fd, pathname, &p, 0);
    if (IS_ERR(d))
        return int(PTR_ERR(d));
    int ret = -EPERM;
    if (d_inode(p.dentry)->i_op == &bpf_dir_iops) {
        const umode_t mode = umode_t(S_IFREG | (0600 & ~umode_t(current_umask())));
        switch (type) {
        case bpf_type::prog: ret = vfs_mkobj(d, mode, bpf_mkprog, raw); break;
        case bpf_type::map: ret = vfs_mkobj(d, mode, bpf_mkmap, raw); break;
        case bpf_type::link: ret = vfs_mkobj(d, mode, bpf_mklink, raw); break;
        }
    }
    done_path_create(&p, d);
    return ret;
}

// The access an open mode asks of the inode.
int bpf_acc_mode(int f_flags)
{
    switch (f_flags & O_ACCMODE) {
    case O_RDONLY: return MAY_READ;
    case O_WRONLY: return MAY_WRITE;
    default: return MAY_READ | MAY_WRITE;
    }
}

// The pinned object at the path with a new reference, and its kind.
void* bpf_obj_do_get(int path_fd, const char __user* pathname, bpf_type* type, int f_flags)
{
    path p;
    int ret = user_path_at_empty(path_fd, pathname, LOOKUP_FOLLOW, &p, nullptr);
    if (ret)
        return ERR_PTR<void>(ret);
    inode* ino = d_backing_inode(p.dentry);
    ret = inode_permission(&nop_mnt_idmap, ino, bpf_acc_mode(f_flags));
    if (!ret)
        ret = bpf_inode_type(ino, type);
    void* raw = ERR_PTR<void>(ret);
    if (!ret) {
        raw = bpf_any_get(ino->i_private, *type);
        touch_atime(&p);
    }
    path_put(&p);
    return raw;
}

bpf_prog* get_prog_inode(inode* ino, u32 type)
{
    int ret = inode_permission(&nop_mnt_idmap, ino, MAY_READ);
    if (ret)
        return ERR_PTR<bpf_prog>(ret);
    if (ino->i_op == &bpf_map_iops || ino->i_op == &bpf_link_iops)
        return ERR_PTR<bpf_prog>(-EINVAL);
    if (ino->i_op != &bpf_prog_iops)
        return ERR_PTR<bpf_prog>(-EACCES);
    auto* prog = static_cast<bpf_prog*>(ino->i_private);
    if (!bpf_prog_get_ok(prog, &type, false))
        return ERR_PTR<bpf_prog>(-EINVAL);
    bpf_prog_inc(prog);
    return prog;
}

// ---- Preload ------------------------------------------------------------------------------------------

DEFINE_MUTEX(bpf_preload_lock);

// The provider with a reference on its module, asking for it by module
// name when none is registered; false when there is none to use.
bool bpf_preload_mod_get()
{
    if (!bpf_preload_provider) {
        request_module("bpf_preload");
        if (!bpf_preload_provider)
            return false;
    }
    if (!try_module_get(bpf_preload_provider->owner)) {
        pr_err("bpf_preload module get failed.\n");
        return false;
    }
    return true;
}

int bpf_iter_link_pin_kernel(dentry* parent, const char* name, bpf_link* link)
{
    inode_lock(d_inode(parent));
    dentry* d = lookup_one_len(name, parent, int(strlen(name)));
    int ret = int(PTR_ERR_OR_ZERO(d));
    if (!ret) {
        ret = bpf_mkobj_ops(d, umode_t(S_IFREG | 0400), link, &bpf_link_iops, &bpf_iter_fops);
        dput(d);
    }
    inode_unlock(d_inode(parent));
    return ret;
}

// Pins the provider's iterator links in a new root. Nothing here fails
// the mount.
void populate_bpffs(dentry* parent)
{
    bpf_preload_info objs[BPF_PRELOAD_LINKS] = {};
    mutex_guard guard(&bpf_preload_lock);
    if (!bpf_preload_mod_get())
        return;
    const bpf_preload_ops* provider = bpf_preload_provider;
    if (!provider->preload(objs)) {
        for (bpf_preload_info& obj : objs) {
            if (!obj.link)
                break;
            bpf_link_inc(obj.link);
            if (bpf_iter_link_pin_kernel(parent, obj.link_name, obj.link)) {
                bpf_link_put(obj.link);
                break;
            }
        }
    }
    module_put(provider->owner);
}

// ---- Super block and mounting ---------------------------------------------------------------------

struct bpf_mount_opts {
    umode_t mode;
};

void bpf_free_inode(inode* ino)
{
    if (S_ISLNK(ino->i_mode))
        kfree(ino->i_link);
    bpf_type type = bpf_type::map;  // set with the object
    if (!bpf_inode_type(ino, &type))
        bpf_any_put(ino->i_private, type);
    free_inode_nonrcu(ino);
}

int bpf_show_options(seq_file* m, dentry* root)
{
    const umode_t mode = umode_t(d_inode(root)->i_mode & BPF_MODE_BITS & ~S_ISVTX);
    if (mode != BPF_DEFAULT_MODE)
        seq_printf(m, ",mode=%o", unsigned(mode));
    return 0;
}

const superblock_operations bpf_super_ops = {
    .free_inode = bpf_free_inode,
    .drop_inode = generic_delete_inode,
    .statfs = simple_statfs,
    .show_options = bpf_show_options,
};

enum { OPT_MODE };

const fs_parameter_spec bpf_fs_parameters[] = {
    {"mode", fs_param_is_u32, OPT_MODE, 0, reinterpret_cast<const void*>(uintptr_t(8))},  // octal
    {nullptr, nullptr, 0, 0, nullptr},
};

int bpf_parse_param(fs_context* fc, fs_parameter* param)
{
    auto* opts = static_cast<bpf_mount_opts*>(fc->fs_private);
    fs_parse_result result;
    int opt = fs_parse(fc, bpf_fs_parameters, param, &result);
    if (opt == -ENOPARAM) {
        // Options of other file systems are ignored; "source" is taken as
        // every file system takes it.
        opt = vfs_parse_fs_param_source(fc, param);
        return opt == -ENOPARAM ? 0 : opt;
    }
    if (opt < 0)
        return opt;
    if (opt == OPT_MODE)
        opts->mode = umode_t(result.uint_32 & BPF_MODE_BITS);
    return 0;
}

int bpf_fill_super(superblock* sb, fs_context* fc)
{
    static const tree_descr bpf_rfiles[] = {{""}};
    auto* opts = static_cast<bpf_mount_opts*>(fc->fs_private);
    int ret = simple_fill_super(sb, BPF_FS_MAGIC, bpf_rfiles);
    if (ret)
        return ret;
    sb->s_op = &bpf_super_ops;
    inode* root = sb->s_root->d_inode;
    root->i_op = &bpf_dir_iops;
    // Clear while the preloaded files, whose names have dots, are made.
    root->i_mode &= umode_t(~BPF_MODE_BITS);
    populate_bpffs(sb->s_root);
    root->i_mode |= umode_t(S_ISVTX | opts->mode);
    return 0;
}

int bpf_get_tree(fs_context* fc) { return get_tree_nodev(fc, bpf_fill_super); }

void bpf_free_fc(fs_context* fc) { kfree(fc->fs_private); }

const fs_context_operations bpf_context_ops = {
    .free = bpf_free_fc,
    .parse_param = bpf_parse_param,
    .get_tree = bpf_get_tree,
};

int bpf_init_fs_context(fs_context* fc)
{
    auto* opts = static_cast<bpf_mount_opts*>(kzalloc(sizeof(bpf_mount_opts), GFP_KERNEL));
    if (!opts)
        return -ENOMEM;
    opts->mode = BPF_DEFAULT_MODE;
    fc->fs_private = opts;
    fc->ops = &bpf_context_ops;
    return 0;
}

fs_type bpf_fs_type = {
    .name = "bpf",
    .init_fs_context = bpf_init_fs_context,
    .parameters = bpf_fs_parameters,
    .kill_sb = kill_litter_super,
};

int bpf_init()
{
    int ret = sysfs_create_mount_point(fs_kobj, "bpf");
    if (ret)
        return ret;
    ret = register_filesystem(&bpf_fs_type);
    if (ret)
        sysfs_remove_mount_point(fs_kobj, "bpf");
    return ret;
}

fs_initcall(bpf_init);

}  // namespace

int bpf_obj_pin_user(u32 ufd, int path_fd, const char __user* pathname)
{
    bpf_type type = bpf_type::map;  // set with the object
    void* raw = bpf_fd_probe_obj(ufd, &type);
    if (IS_ERR(raw))
        return int(PTR_ERR(raw));
    int ret = bpf_obj_do_pin(path_fd, pathname, raw, type);
    if (ret)
        bpf_any_put(raw, type);
    return ret;
}

int bpf_obj_get_user(int path_fd, const char __user* pathname, int flags)
{
    int f_flags = bpf_get_file_flag(flags);
    if (f_flags < 0)
        return f_flags;
    bpf_type type = bpf_type::map;  // set with the object
    void* raw = bpf_obj_do_get(path_fd, pathname, &type, f_flags);
    if (IS_ERR(raw))
        return int(PTR_ERR(raw));
    int ret = -EINVAL;
    switch (type) {
    case bpf_type::prog: ret = bpf_prog_new_fd(static_cast<bpf_prog*>(raw)); break;
    case bpf_type::map: ret = bpf_map_new_fd(static_cast<bpf_map*>(raw), f_flags); break;
    case bpf_type::link:
        // A link descriptor is always read-write.
        if (f_flags == O_RDWR)
            ret = bpf_link_new_fd(static_cast<bpf_link*>(raw));
        break;
    }
    if (ret < 0)
        bpf_any_put(raw, type);
    return ret;
}

bpf_prog* bpf_prog_get_type_path(const char* name, u32 type)
{
    path p;
    int ret = kern_path(name, LOOKUP_FOLLOW, &p);
    if (ret)
        return ERR_PTR<bpf_prog>(ret);
    bpf_prog* prog = get_prog_inode(d_backing_inode(p.dentry), type);
    if (!IS_ERR(prog))
        touch_atime(&p);
    path_put(&p);
    return prog;
}

}  // namespace orvek
