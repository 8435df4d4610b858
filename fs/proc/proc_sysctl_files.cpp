// /proc/sys: the sysctl tree as a procfs directory. Every operation holds a
// use reference on the header of the inode it works on, so unregistration
// waits for it and refuses it afterwards (-ENOENT). Values move through a
// kernel buffer handed to the entry's handler.
#include <orvek/cred.h>
#include <orvek/dcache.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/kstat.h>
#include <orvek/libfs.h>
#include <orvek/mnt_idmapping.h>
#include <orvek/namei.h>
#include <orvek/poll.h>
#include <orvek/proc_fs.h>
#include <orvek/rculist.h>
#include <orvek/stat.h>
#include <orvek/string.h>
#include <orvek/sysctl.h>
#include <orvek/uio.h>
#include <orvek/vmalloc.h>
#include <orvek/wait.h>
#include <orvek/splice.h>

#include "internal.h"
#include "proc_sysctl.h"

namespace orvek {

namespace {

// Readable and writable; error and hang-up; in, normal data, error, urgent.
constexpr __poll_t SYSCTL_POLL_DEFAULT = EPOLLIN | EPOLLRDNORM | EPOLLOUT | EPOLLWRNORM;
constexpr __poll_t SYSCTL_POLL_GONE = EPOLLERR | EPOLLHUP;
constexpr __poll_t SYSCTL_POLL_CHANGED = EPOLLIN | EPOLLRDNORM | EPOLLERR | EPOLLPRI;
static_assert(SYSCTL_POLL_DEFAULT == 0x145 && SYSCTL_POLL_GONE == 0x18 && SYSCTL_POLL_CHANGED == 0x4B);

// A transfer of this size or more is refused before the handler runs.
constexpr size_t SYSCTL_MAX_TRANSFER = 0x800000;

extern const inode_operations proc_sys_inode_operations;
extern const inode_operations proc_sys_dir_operations;
extern const file_operations proc_sys_file_operations;
extern const file_operations proc_sys_dir_file_operations;
extern const dentry_operations proc_sys_dentry_operations;

// The header of an inode; the /proc/sys directory itself stands for the
// default set's root directory.
ctl_table_header* grab_header(inode* ino)
{
    ctl_table_header* head = PROC_I(ino)->sysctl;
    if (!head)
        head = &sysctl_table_root.default_set.dir.header;
    return sysctl_head_grab(head);
}

inode* proc_sys_make_inode(superblock* sb, ctl_table_header* head, ctl_table* table)
{
    inode* ino = new_inode(sb);
    if (!ino)
        return ERR_PTR<inode>(-ENOMEM);
    ino->i_ino = get_next_ino();
    proc_inode* ei = PROC_I(ino);

    bool unregistering;
    {
        spin_guard lock(&sysctl_lock);
        unregistering = head->unregistering != nullptr;
        if (likely(!unregistering)) {
            ei->sysctl = head;
            ei->sysctl_entry = table;
            hlist_add_head_rcu(&ei->sibling_inodes, &head->inodes);
            head->count++;
        }
    }
    if (unlikely(unregistering)) {
        iput(ino);
        return ERR_PTR<inode>(-ENOENT);
    }

    simple_inode_init_ts(ino);
    ino->i_mode = table->mode;
    if (!S_ISDIR(table->mode)) {
        ino->i_mode |= S_IFREG;
        ino->i_op = &proc_sys_inode_operations;
        ino->i_fop = &proc_sys_file_operations;
    } else {
        ino->i_op = &proc_sys_dir_operations;
        ino->i_fop = &proc_sys_dir_file_operations;
        if (sysctl_is_perm_empty_ctl_header(head))
            make_empty_dir_inode(ino);
    }
    ino->i_uid = GLOBAL_ROOT_UID;
    ino->i_gid = GLOBAL_ROOT_GID;
    ctl_table_root* root = head->root;
    if (root->set_ownership)
        root->set_ownership(head, &ino->i_uid, &ino->i_gid);
    return ino;
}

dentry* proc_sys_lookup(inode* dir, dentry* d, unsigned int)
{
    ctl_table_header* head = grab_header(dir);
    if (IS_ERR(head))
        return ERR_CAST<dentry>(head);
    ctl_dir* cdir = sysctl_dir_of(head);
    ctl_table_header* h = nullptr;
    dentry* err = ERR_PTR<dentry>(-ENOENT);

    ctl_table* p = sysctl_lookup_entry(&h, cdir, reinterpret_cast<const char*>(d->d_name.name), d->d_name.len);
    if (p) {
        int ret = S_ISLNK(p->mode) ? sysctl_follow_link(&h, &p) : 0;
        if (ret) {
            err = ERR_PTR<dentry>(ret);
        } else {
            d_set_d_op(d, &proc_sys_dentry_operations);
            inode* ino = proc_sys_make_inode(dir->i_sb, h ? h : head, p);
            err = IS_ERR(ino) ? ERR_CAST<dentry>(ino) : d_splice_alias(ino, d);
        }
    }
    if (h)
        sysctl_head_finish(h);
    sysctl_head_finish(head);
    return err;
}

ssize_t proc_sys_call_handler(kiocb* iocb, iov_iter* iter, int write)
{
    inode* ino = file_inode(iocb->ki_filp);
    ctl_table_header* head = grab_header(ino);
    if (IS_ERR(head))
        return PTR_ERR(head);
    ctl_table* table = PROC_I(ino)->sysctl_entry;
    size_t count = iov_iter_count(iter);
    ssize_t error;
    char* kbuf = nullptr;

    // A refusal here is reported as a lack of privilege, not of access.
    error = -EPERM;
    if (sysctl_perm(head, table, write ? MAY_WRITE : MAY_READ))
        goto out;
    error = -EINVAL;
    if (!table->proc_handler)
        goto out;
    error = -ENOMEM;
    if (count >= SYSCTL_MAX_TRANSFER)
        goto out;
    kbuf = static_cast<char*>(kvzalloc(count + 1, GFP_KERNEL));
    if (!kbuf)
        goto out;

    if (write) {
        size_t copied = copy_from_iter(kbuf, count, iter);
        if (copied != count) {
            iov_iter_revert(iter, copied);
            error = -EFAULT;
            goto out_free;
        }
        kbuf[count] = '\0';
    }

    error = table->proc_handler(table, write, kbuf, &count, &iocb->ki_pos);
    if (error)
        goto out_free;

    error = -EFAULT;
    if (!write && copy_to_iter(kbuf, count, iter) < count)
        goto out_free;
    error = ssize_t(count);
out_free:
    kvfree(kbuf);
out:
    sysctl_head_finish(head);
    return error;
}

ssize_t proc_sys_read(kiocb* iocb, iov_iter* iter) { return proc_sys_call_handler(iocb, iter, 0); }
ssize_t proc_sys_write(kiocb* iocb, iov_iter* iter) { return proc_sys_call_handler(iocb, iter, 1); }

int proc_sys_open(inode* ino, file* filp)
{
    ctl_table_header* head = grab_header(ino);
    if (IS_ERR(head))
        return int(PTR_ERR(head));
    ctl_table* table = PROC_I(ino)->sysctl_entry;
    if (table->poll)
        filp->private_data = reinterpret_cast<void*>(uintptr_t(unsigned(atomic_read(&table->poll->event))));
    sysctl_head_finish(head);
    return 0;
}

__poll_t proc_sys_poll(file* filp, poll_table* wait)
{
    inode* ino = file_inode(filp);
    ctl_table_header* head = grab_header(ino);
    if (IS_ERR(head))
        return SYSCTL_POLL_GONE;
    ctl_table* table = PROC_I(ino)->sysctl_entry;
    __poll_t ret = SYSCTL_POLL_DEFAULT;
    if (table->proc_handler && table->poll) {
        auto seen = unsigned(uintptr_t(filp->private_data));
        poll_wait(filp, &table->poll->wait, wait);
        auto now = unsigned(atomic_read(&table->poll->event));
        if (seen != now) {
            filp->private_data = reinterpret_cast<void*>(uintptr_t(now));
            ret = SYSCTL_POLL_CHANGED;
        }
    }
    sysctl_head_finish(head);
    return ret;
}

// Emits one regular or directory entry through the dentry cache, so that a
// listed entry has a cached dentry and inode for later lookups.
bool proc_sys_fill_cache(file* f, dir_context* ctx, ctl_table_header* head, ctl_table* table)
{
    dentry* dir = f->f_path.dentry;
    qstr qname = QSTR_INIT(table->procname, strlen(table->procname));
    qname.hash = full_name_hash(dir, table->procname, qname.len);

    dentry* child = d_lookup(dir, &qname);
    if (!child) {
        DECLARE_WAIT_QUEUE_HEAD(wq);
        child = d_alloc_parallel(dir, &qname, &wq);
        if (IS_ERR(child))
            return false;
        if (d_in_lookup(child)) {
            d_set_d_op(child, &proc_sys_dentry_operations);
            inode* ino = proc_sys_make_inode(dir->d_sb, head, table);
            if (IS_ERR(ino)) {
                __d_lookup_unhash_wake(child);
                dput(child);
                return false;
            }
            dentry* res = d_splice_alias(ino, child);
            if (d_in_lookup(child))
                __d_lookup_unhash_wake(child);
            if (unlikely(res)) {
                dput(child);
                if (IS_ERR(res))
                    return false;
                child = res;
            }
        }
    }
    inode* ino = d_inode(child);
    if (!ino) {
        // A negative dentry left by an earlier failed lookup: nothing to show.
        dput(child);
        return true;
    }
    u64 ino_nr = ino->i_ino;
    unsigned type = unsigned(ino->i_mode >> 12);
    dput(child);
    return ctx->actor(ctx, table->procname, int(qname.len), ctx->pos, ino_nr, type);
}

bool proc_sys_link_fill_cache(file* f, dir_context* ctx, ctl_table_header* head, ctl_table* table,
                              bool* stop)
{
    head = sysctl_head_grab(head);
    if (IS_ERR(head)) {
        *stop = true;
        return false;
    }
    bool ret = true;  // a link that cannot be followed counts as emitted
    if (!sysctl_follow_link(&head, &table))
        ret = proc_sys_fill_cache(f, ctx, head, table);
    sysctl_head_finish(head);
    return ret;
}

int proc_sys_readdir(file* f, dir_context* ctx)
{
    ctl_table_header* head = grab_header(file_inode(f));
    if (IS_ERR(head))
        return int(PTR_ERR(head));
    ctl_dir* cdir = sysctl_dir_of(head);
    if (proc_dir_emit_dots(f, ctx)) {
        loff_t pos = 2;
        ctl_table_header* h = nullptr;
        ctl_table* entry = nullptr;
        for (sysctl_first_entry(cdir, &h, &entry); h; sysctl_next_entry(&h, &entry)) {
            if (pos++ < ctx->pos)
                continue;
            bool stop = false;
            bool emitted = S_ISLNK(entry->mode) ? proc_sys_link_fill_cache(f, ctx, h, entry, &stop)
                                                : proc_sys_fill_cache(f, ctx, h, entry);
            if (!emitted) {
                sysctl_head_finish(h);
                break;
            }
            ctx->pos = pos;
        }
    }
    sysctl_head_finish(head);
    return 0;
}

int proc_sys_permission(mnt_idmap*, inode* ino, int mask)
{
    // Sysctl files are never executable, whoever asks.
    if ((mask & MAY_EXEC) && S_ISREG(ino->i_mode))
        return -EACCES;
    ctl_table_header* head = grab_header(ino);
    if (IS_ERR(head))
        return int(PTR_ERR(head));
    ctl_table* table = PROC_I(ino)->sysctl_entry;
    int error;
    if (!table)  // the /proc/sys directory itself
        error = (mask & MAY_WRITE) ? -EACCES : 0;
    else
        error = sysctl_perm(head, table, mask & ~MAY_NOT_BLOCK);
    sysctl_head_finish(head);
    return error;
}

int proc_sys_setattr(mnt_idmap*, dentry* d, iattr* attr)
{
    inode* ino = d_inode(d);
    if (attr->ia_valid & (ATTR_MODE | ATTR_UID | ATTR_GID))
        return -EPERM;
    int error = setattr_prepare(&nop_mnt_idmap, d, attr);
    if (error)
        return error;
    setattr_copy(&nop_mnt_idmap, ino, attr);
    return 0;
}

int proc_sys_getattr(mnt_idmap*, const path* p, kstat* stat, u32 request_mask, unsigned int)
{
    inode* ino = d_inode(p->dentry);
    ctl_table_header* head = grab_header(ino);
    if (IS_ERR(head))
        return int(PTR_ERR(head));
    ctl_table* table = PROC_I(ino)->sysctl_entry;
    generic_fillattr(&nop_mnt_idmap, request_mask, ino, stat);
    if (table)
        stat->mode = umode_t((stat->mode & S_IFMT) | table->mode);
    sysctl_head_finish(head);
    return 0;
}

ctl_table_header* dentry_header(const dentry* d)
{
    inode* ino = d_inode_rcu(d);
    return ino ? READ_ONCE(PROC_I(ino)->sysctl) : nullptr;
}

int proc_sys_revalidate(dentry* d, unsigned int flags)
{
    if (flags & LOOKUP_RCU)
        return -ECHILD;
    ctl_table_header* head = dentry_header(d);
    return head && !head->unregistering;
}

int proc_sys_delete(const dentry* d)
{
    ctl_table_header* head = dentry_header(d);
    return head && head->unregistering;
}

int sysctl_is_seen(ctl_table_header* p)
{
    ctl_table_set* set = p->set;
    spin_guard g(&sysctl_lock);
    if (p->unregistering)
        return 0;
    return set->is_seen ? set->is_seen(set) : 1;
}

// Namespaced tables may share a name in one directory: a cached dentry
// matches only for a task that sees its set.
int proc_sys_compare(const dentry* d, unsigned int len, const char* str, const qstr* name)
{
    if (name->len != len || memcmp(name->name, str, len))
        return 1;
    if (d_in_lookup(d))
        return 0;
    ctl_table_header* head = dentry_header(d);
    if (!head)
        return 1;
    return !sysctl_is_seen(head);
}

constinit const file_operations proc_sys_file_operations = {
    .poll = proc_sys_poll,
    .open = proc_sys_open,
    .llseek = default_llseek,
    .read_iter = proc_sys_read,
    .write_iter = proc_sys_write,
    .splice_read = copy_splice_read,
    .splice_write = iter_file_splice_write,
};

constinit const file_operations proc_sys_dir_file_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = proc_sys_readdir,
};

constinit const inode_operations proc_sys_inode_operations = {
    .permission = proc_sys_permission,
    .setattr = proc_sys_setattr,
    .getattr = proc_sys_getattr,
};

constinit const inode_operations proc_sys_dir_operations = {
    .lookup = proc_sys_lookup,
    .permission = proc_sys_permission,
    .setattr = proc_sys_setattr,
    .getattr = proc_sys_getattr,
};

constinit const dentry_operations proc_sys_dentry_operations = {
    .d_revalidate = proc_sys_revalidate,
    .d_compare = proc_sys_compare,
    .d_delete = proc_sys_delete,
};

}  // namespace

ctl_table* sysctl_lookup_entry(ctl_table_header** phead, ctl_dir* dir, const char* name, size_t namelen)
{
    spin_guard g(&sysctl_lock);
    ctl_table_header* head;
    ctl_table* entry = sysctl_find_entry(&head, dir, name, namelen);
    if (entry && sysctl_use_table(head)) {
        *phead = head;
        return entry;
    }
    return nullptr;
}

namespace {

ctl_node* first_usable_entry(rb_node* node)
{
    for (; node; node = rb_next(node)) {
        ctl_node* cn = container_of(node, ctl_node, node);
        if (sysctl_use_table(cn->header))
            return cn;
    }
    return nullptr;
}

void set_entry(ctl_node* cn, ctl_table_header** phead, ctl_table** pentry)
{
    *phead = cn ? cn->header : nullptr;
    *pentry = cn ? sysctl_node_entry(cn) : nullptr;
}

}  // namespace

void sysctl_first_entry(ctl_dir* dir, ctl_table_header** phead, ctl_table** pentry)
{
    spin_lock(&sysctl_lock);
    ctl_node* cn = first_usable_entry(rb_first(&dir->root));
    spin_unlock(&sysctl_lock);
    set_entry(cn, phead, pentry);
}

void sysctl_next_entry(ctl_table_header** phead, ctl_table** pentry)
{
    ctl_table_header* head = *phead;
    ctl_node* cn = &head->node[*pentry - head->ctl_table];
    {
        spin_guard guard(&sysctl_lock);
        sysctl_unuse_table(head);
        cn = first_usable_entry(rb_next(&cn->node));
    }
    set_entry(cn, phead, pentry);
}

int sysctl_follow_link(ctl_table_header** phead, ctl_table** pentry)
{
    spin_guard g(&sysctl_lock);
    auto* root = static_cast<ctl_table_root*>((*pentry)->data);
    ctl_table_set* set = sysctl_lookup_header_set(root);
    ctl_dir* dir = sysctl_xlate_dir(set, (*phead)->parent);
    if (IS_ERR(dir))
        return int(PTR_ERR(dir));
    const char* procname = (*pentry)->procname;
    ctl_table_header* head = nullptr;
    ctl_table* entry = sysctl_find_entry(&head, dir, procname, strlen(procname));
    if (!entry || !sysctl_use_table(head))
        return -ENOENT;
    sysctl_unuse_table(*phead);
    *phead = head;
    *pentry = entry;
    return 0;
}

namespace {

int test_perm(int mode, int op)
{
    if (current_euid() == GLOBAL_ROOT_UID)
        mode >>= 6;
    else if (in_egroup_p(GLOBAL_ROOT_GID))
        mode >>= 3;
    if ((op & ~mode & (MAY_READ | MAY_WRITE | MAY_EXEC)) == 0)
        return 0;
    return -EACCES;
}

}  // namespace

int sysctl_perm(ctl_table_header* head, ctl_table* table, int op)
{
    ctl_table_root* root = head->root;
    int mode = root->permissions ? root->permissions(head, table) : table->mode;
    return test_perm(mode, op);
}

void proc_sys_poll_notify(ctl_table_poll* poll)
{
    if (!poll)
        return;
    atomic_inc(&poll->event);
    wake_up_interruptible(&poll->wait);
}

void proc_sys_evict_inode(inode* ino, ctl_table_header* head)
{
    spin_guard guard(&sysctl_lock);
    hlist_del_init_rcu(&PROC_I(ino)->sibling_inodes);
    if (!--head->count)
        kfree_rcu(head, rcu);
}

int proc_sys_init()
{
    proc_dir_entry* proc_sys_root = proc_mkdir("sys", nullptr);
    if (proc_sys_root) {
        proc_sys_root->inode_ops = &proc_sys_dir_operations;
        proc_sys_root->dir_ops = &proc_sys_dir_file_operations;
        proc_sys_root->nlink = 0;
    }
    return sysctl_init_bases();
}

}  // namespace orvek
