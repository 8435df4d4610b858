// Path text: the name of a location relative to the task's root or to a
// given root, the path of a dentry inside its file system, synthetic names
// of objects never looked up by name, and the getcwd system call.

#include <orvek/arch/ptrace.h>
#include <orvek/d_path.h>
#include <orvek/dcache.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/fs.h>
#include <orvek/fs_struct.h>
#include <orvek/path.h>
#include <orvek/rcupdate.h>
#include <orvek/sched.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/uaccess.h>

#include <cstdarg>

#include "mount.h"

namespace orvek {

namespace {

// Text grows from the end of the caller's area toward its start; len is
// the room left, -1 once anything failed to fit.
struct prepend_buffer {
    char* buf;
    int len;
};

prepend_buffer make_buffer(char* buf, int len) { return {buf + len, len}; }

char* extract_string(prepend_buffer* p)
{
    if (p->len >= 0)
        return p->buf;
    return ERR_PTR<char>(-ENAMETOOLONG);
}

bool prepend_char(prepend_buffer* p, char c)
{
    if (p->len > 0) {
        p->len--;
        *--p->buf = c;
        return true;
    }
    p->len = -1;
    return false;
}

// Names are read without the rename lock; the caller's RCU read section
// keeps a name that a racing rename replaces from being freed, and the
// rename sequence check discards the text such a race produced.
bool prepend_copy(char* dst, const char* src, int len)
{
    memcpy(dst, src, static_cast<size_t>(len));
    return true;
}

bool prepend(prepend_buffer* p, const char* str, int namelen)
{
    if (p->len < 0)
        return false;
    if (p->len < namelen) {
        // Keep what fits: the end of the text at the start of the area.
        str += namelen - p->len;
        p->buf -= p->len;
        prepend_copy(p->buf, str, p->len);
        p->len = -1;
        return false;
    }
    p->buf -= namelen;
    p->len -= namelen;
    return prepend_copy(p->buf, str, namelen);
}

bool prepend_name(prepend_buffer* p, const qstr* name)
{
    u32 dlen = READ_ONCE(name->len);
    const char* dname = reinterpret_cast<const char*>(READ_ONCE(name->name));
    if (!prepend(p, dname, static_cast<int>(dlen)))
        return false;
    return prepend_char(p, '/');
}

// 0: the root was reached; 1: the top of the global tree was reached
// without meeting it; 2: the top of a mount outside any namespace; 3: a
// disconnected dentry.
int __prepend_path(const dentry* d, const mount* mnt, const path* root, prepend_buffer* p)
{
    while (d != root->dentry || (mnt ? &mnt->mnt : nullptr) != root->mnt) {
        const dentry* parent = READ_ONCE(d->d_parent);
        if (mnt && d == mnt->mnt.mnt_root) {
            const mount* m = READ_ONCE(mnt->mnt_parent);
            if (mnt != m) {
                d = READ_ONCE(mnt->mnt_mountpoint);
                mnt = m;
                continue;
            }
            // The top of a namespace's tree, or of a mount that no
            // namespace (or only an anonymous one) holds.
            mnt_ns* ns = READ_ONCE(mnt->mnt_ns_);
            return (ns && ns != MNT_NS_INTERNAL && !is_anon_ns(ns)) ? 1 : 2;
        }
        if (d == parent)
            return mnt ? 3 : 1;
        if (!prepend_name(p, &d->d_name))
            break;
        d = parent;
    }
    return 0;
}

int prepend_path(const path* pth, const path* root, prepend_buffer* p)
{
    prepend_buffer b;
    int seq = 0;
    int m_seq = 0;
    int error;

    rcu_read_lock();
restart_mnt:
    read_seqbegin_or_lock(&mount_lock, &m_seq);
    seq = 0;
restart:
    b = *p;
    read_seqbegin_or_lock(&rename_lock, &seq);
    error = __prepend_path(pth->dentry, pth->mnt ? real_mount(pth->mnt) : nullptr, root, &b);
    if (need_seqretry(&rename_lock, seq)) {
        seq = 1;
        goto restart;
    }
    done_seqretry(&rename_lock, seq);
    if (need_seqretry(&mount_lock, m_seq)) {
        m_seq = 1;
        goto restart_mnt;
    }
    done_seqretry(&mount_lock, m_seq);
    rcu_read_unlock();

    if (error == 3)
        b = *p;
    if (b.len == p->len)
        prepend_char(&b, '/');
    *p = b;
    return error;
}

char* __dentry_path(const dentry* d, prepend_buffer* p)
{
    prepend_buffer b;
    int seq = 0;

    rcu_read_lock();
restart:
    b = *p;
    read_seqbegin_or_lock(&rename_lock, &seq);
    for (const dentry* cur = d; !IS_ROOT(cur);) {
        const dentry* parent = cur->d_parent;
        if (!prepend_name(&b, &cur->d_name))
            break;
        cur = parent;
    }
    if (need_seqretry(&rename_lock, seq)) {
        seq = 1;
        goto restart;
    }
    done_seqretry(&rename_lock, seq);
    rcu_read_unlock();
    if (b.len == p->len)
        prepend_char(&b, '/');
    return extract_string(&b);
}

}  // namespace

char* __d_path(const path* p, const path* root, char* buf, int buflen)
{
    prepend_buffer b = make_buffer(buf, buflen);
    prepend_char(&b, '\0');
    if (prepend_path(p, root, &b) > 0)
        return nullptr;
    return extract_string(&b);
}

char* d_path(const path* p, char* buf, int buflen)
{
    const dentry* d = p->dentry;
    if (d->d_op && d->d_op->d_dname && (!IS_ROOT(d) || !p->mnt || d != p->mnt->mnt_root))
        return d->d_op->d_dname(const_cast<dentry*>(d), buf, buflen);

    path root{};
    if (fs_struct* fs = current->fs)
        get_fs_root(fs, &root);

    prepend_buffer b = make_buffer(buf, buflen);
    if (d_unlinked(d))
        prepend(&b, " (deleted)", 11);
    else
        prepend_char(&b, '\0');
    prepend_path(p, &root, &b);
    if (root.dentry)
        path_put(&root);
    return extract_string(&b);
}

char* dynamic_dname(char* buffer, int buflen, const char* fmt, ...)
{
    va_list args;
    char temp[64];
    va_start(args, fmt);
    int sz = vsnprintf(temp, sizeof(temp), fmt, args) + 1;
    va_end(args);
    if (sz > static_cast<int>(sizeof(temp)) || sz > buflen)
        return ERR_PTR<char>(-ENAMETOOLONG);
    buffer += buflen - sz;
    return static_cast<char*>(memcpy(buffer, temp, static_cast<size_t>(sz)));
}

char* simple_dname(dentry* d, char* buffer, int buflen)
{
    prepend_buffer b = make_buffer(buffer, buflen);
    // The name may change under us; this is only the rough form.
    prepend(&b, " (deleted)", 11);
    prepend_name(&b, &d->d_name);
    return extract_string(&b);
}

char* dentry_path_raw(const dentry* d, char* buf, int buflen)
{
    prepend_buffer b = make_buffer(buf, buflen);
    prepend_char(&b, '\0');
    return __dentry_path(d, &b);
}

char* dentry_path(const dentry* d, char* buf, int buflen)
{
    prepend_buffer b = make_buffer(buf, buflen);
    if (d_unlinked(d)) {
        if (!prepend(&b, "//deleted", 10))
            return ERR_PTR<char>(-ENAMETOOLONG);
    } else {
        prepend_char(&b, '\0');
    }
    return __dentry_path(d, &b);
}

// The names_cache object getcwd builds its text in.
constexpr int CWD_BUF_SIZE = 4096;

long do_getcwd(char __user* buf, unsigned long size)
{
    fs_struct* fs = current->fs;
    if (!fs)
        return -ENOENT;
    char* page = static_cast<char*>(kmem_cache_alloc(names_cachep, GFP_KERNEL));
    if (!page)
        return -ENOMEM;

    path root, pwd;
    get_fs_root_and_pwd(fs, &root, &pwd);
    long error = -ENOENT;
    if (!d_unlinked(pwd.dentry)) {
        prepend_buffer b = make_buffer(page, CWD_BUF_SIZE);
        prepend_char(&b, '\0');
        if (prepend_path(&pwd, &root, &b) > 0)
            prepend(&b, "(unreachable)", 13);
        unsigned long len = static_cast<unsigned long>(CWD_BUF_SIZE - b.len);
        if (len > static_cast<unsigned long>(CWD_BUF_SIZE))
            error = -ENAMETOOLONG;
        else if (len > size)
            error = -ERANGE;
        else if (copy_to_user(buf, b.buf, len))
            error = -EFAULT;
        else
            error = static_cast<long>(len);
    }
    path_put(&pwd);
    path_put(&root);
    kmem_cache_free(names_cachep, page);
    return error;
}

long sys_getcwd(pt_regs* regs)
{
    return do_getcwd(reinterpret_cast<char __user*>(syscall_arg(regs, 0)), syscall_arg(regs, 1));
}

EXPORT_SYMBOL(d_path);
EXPORT_SYMBOL(dentry_path_raw);
EXPORT_SYMBOL(dynamic_dname);

}  // namespace orvek
