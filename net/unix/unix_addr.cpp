// AF_UNIX names: the address forms, the name record, the namespace table
// (buckets 0-255 unnamed and file-system names, 256-511 abstract names) and
// the global file-system table, bind, automatic binding and the lookup of
// the socket behind an address.
#include <orvek/checksum.h>
#include <orvek/dcache.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/fs_struct.h>
#include <orvek/mnt_idmapping.h>
#include <orvek/mount.h>
#include <orvek/namei.h>
#include <orvek/net_namespace.h>
#include <orvek/random.h>
#include <orvek/sched.h>
#include <orvek/slab.h>
#include <orvek/stat.h>
#include <orvek/string.h>
#include <orvek/sprintf.h>

#include "af_unix_internal.h"

namespace orvek {

namespace {

// Sockets with a file-system name, by inode number, in every namespace.
constinit hlist_head bsd_socket_buckets[UNIX_HASH_MOD + 1] = {};

constexpr int SUN_PATH_OFFSET = int(offsetof(sockaddr_un, sun_path));

unsigned unix_unbound_hash(const struct sock* sk)
{
    unsigned long h = reinterpret_cast<unsigned long>(sk);
    h ^= h >> 16;
    h ^= h >> 8;
    h ^= sk->sk_type;
    return unsigned(h & UNIX_HASH_MOD);
}

unsigned unix_bsd_hash(const inode* i) { return unsigned(i->i_ino & UNIX_HASH_MOD); }

unsigned unix_abstract_hash(const sockaddr_un* sunaddr, int addr_len, int type)
{
    unsigned h = csum_fold(csum_partial(sunaddr, addr_len, 0));
    h ^= h >> 8;
    h ^= unsigned(type);
    return UNIX_HASH_MOD + 1 + (h & UNIX_HASH_MOD);
}

hlist_head* bucket(net* n, unsigned hash) { return &unix_pernet(n)->table.buckets[hash]; }

void __unix_set_addr_hash(net* n, struct sock* sk, unix_name_rec* addr, unsigned hash)
{
    hlist_del_init(&sk->sk_node);
    smp_store_release(&unix_sk(sk)->addr, addr);
    sk->sk_hash = hash;
    hlist_add_head(&sk->sk_node, bucket(n, hash));
}

struct sock* __unix_find_socket_byname(net* n, const sockaddr_un* sunname, int len, unsigned hash)
{
    for (hlist_node* pos = bucket(n, hash)->first; pos; pos = pos->next) {
        struct sock* s = sk_of_node(pos);
        unix_name_rec* a = unix_sk(s)->addr;
        if (a && a->len == len && !memcmp(a->name, sunname, size_t(len)))
            return s;
    }
    return nullptr;
}

// Terminates the path at offset addr_len and returns the stored length:
// 2 + the path's length + 1.
int unix_mkname_bsd(sockaddr_un* sunaddr, int addr_len)
{
    reinterpret_cast<char*>(sunaddr)[addr_len] = 0;
    return int(strlen(sunaddr->sun_path)) + SUN_PATH_OFFSET + 1;
}

struct sock* unix_find_bsd(sockaddr_un* sunaddr, int addr_len, int type)
{
    unix_mkname_bsd(sunaddr, addr_len);
    path p;
    int err = kern_path(sunaddr->sun_path, LOOKUP_FOLLOW, &p);
    if (err)
        return static_cast<struct sock*>(ERR_PTR(err));
    inode* ino = d_backing_inode(p.dentry);
    err = inode_permission(mnt_idmap_of(p.mnt), ino, MAY_WRITE);
    struct sock* found = nullptr;
    if (!err) {
        err = -ECONNREFUSED;
        if (S_ISSOCK(ino->i_mode)) {
            for (hlist_node* pos = bsd_socket_buckets[unix_bsd_hash(ino)].first; pos; pos = pos->next) {
                struct sock* s = owner_of<&sock::sk_bind2_node>(pos);
                if (d_backing_inode(unix_sk(s)->fs_path.dentry) == ino) {
                    found = s;
                    break;
                }
            }
            if (found && found->sk_type != type) {
                err = -EPROTOTYPE;
                found = nullptr;
            } else if (found) {
                sock_hold(found);
                touch_atime(&unix_sk(found)->fs_path);
            }
        }
    }
    path_put(&p);
    return found ? found : static_cast<struct sock*>(ERR_PTR(err));
}

struct sock* unix_find_abstract(net* n, const sockaddr_un* sunaddr, int addr_len, int type)
{
    struct sock* sk = __unix_find_socket_byname(n, sunaddr, addr_len, unix_abstract_hash(sunaddr, addr_len, type));
    if (!sk)
        return static_cast<struct sock*>(ERR_PTR(-ECONNREFUSED));
    sock_hold(sk);
    return sk;
}

}  // namespace

void unix_table_init(unix_table* t)
{
    for (hlist_head& h : t->buckets)
        h.first = nullptr;
}

void unix_insert_unbound_socket(net* n, struct sock* sk)
{
    sk->sk_hash = unix_unbound_hash(sk);
    sock_hold(sk);
    hlist_add_head(&sk->sk_node, bucket(n, sk->sk_hash));
}

void unix_remove_socket(net*, struct sock* sk)
{
    if (!hlist_unhashed(&sk->sk_node)) {
        hlist_del_init(&sk->sk_node);
        __sock_put(sk);
    }
    if (!hlist_unhashed(&sk->sk_bind2_node))
        hlist_del_init(&sk->sk_bind2_node);
}

unix_name_rec* unix_create_addr(const sockaddr_un* sunaddr, int addr_len)
{
    auto* addr = static_cast<unix_name_rec*>(kmalloc(sizeof(unix_name_rec) + size_t(addr_len), GFP_KERNEL));
    if (!addr)
        return nullptr;
    refcount_set(&addr->refcnt, 1);
    addr->len = addr_len;
    memcpy(addr->name, sunaddr, size_t(addr_len));
    return addr;
}

void unix_release_addr(unix_name_rec* addr)
{
    if (refcount_dec_and_test(&addr->refcnt))
        kfree(addr);
}

int unix_validate_addr(const sockaddr_un* sunaddr, int addr_len)
{
    if (addr_len <= SUN_PATH_OFFSET || addr_len > int(sizeof(sockaddr_un)))
        return -EINVAL;
    if (sunaddr->sun_family != AF_UNIX)
        return -EINVAL;
    return 0;
}

namespace {

// With the socket's bind lock held: gives an unnamed socket the first free
// five-digit abstract name after a random start.
int unix_autobind_locked(struct sock* sk)
{
    unix_sock* u = unix_sk(sk);
    net* n = sock_net(sk);
    mutex_assert_held(&u->bindlock);
    if (u->addr)
        return 0;
    auto* addr = static_cast<unix_name_rec*>(
        kzalloc(sizeof(unix_name_rec) + size_t(SUN_PATH_OFFSET) + 16, GFP_KERNEL));
    if (!addr)
        return -ENOMEM;
    refcount_set(&addr->refcnt, 1);
    addr->len = SUN_PATH_OFFSET + 6;
    addr->name->sun_family = AF_UNIX;
    u32 ordernum = get_random_u32();
    u32 lastnum = ordernum & 0xfffff;
    for (;;) {
        ordernum = (ordernum + 1) & 0xfffff;
        char digits[8];
        snprintf(digits, sizeof(digits), "%05x", ordernum);
        memcpy(addr->name->sun_path + 1, digits, 5);
        unsigned hash = unix_abstract_hash(addr->name, addr->len, sk->sk_type);
        if (!__unix_find_socket_byname(n, addr->name, addr->len, hash)) {
            __unix_set_addr_hash(n, sk, addr, hash);
            break;
        }
        cond_resched();
        if (ordernum == lastnum) {
            unix_release_addr(addr);
            return -ENOSPC;
        }
    }
    return 0;
}

}  // namespace

int unix_autobind(struct sock* sk)
{
    unix_sock* u = unix_sk(sk);
    int err = mutex_lock_interruptible(&u->bindlock);
    if (err)
        return err;
    err = unix_autobind_locked(sk);
    mutex_unlock(&u->bindlock);
    return err;
}

int unix_maybe_autobind(socket* sock)
{
    // A socket that passes credentials is named before it sends, so that
    // its receivers learn where they came from.
    if (unix_passcred(sock) && !smp_load_acquire(&unix_sk(sock->sk)->addr))
        return unix_autobind(sock->sk);
    return 0;
}

namespace {

int unix_bind_bsd(struct sock* sk, sockaddr_un* sunaddr, int addr_len)
{
    umode_t mode = umode_t(S_IFSOCK | (SOCK_INODE(sk->sk_socket)->i_mode & ~umode_t(current_umask())));
    unix_sock* u = unix_sk(sk);
    net* n = sock_net(sk);
    addr_len = unix_mkname_bsd(sunaddr, addr_len);
    unix_name_rec* addr = unix_create_addr(sunaddr, addr_len);
    if (!addr)
        return -ENOMEM;
    path parent;
    dentry* d = kern_path_create(AT_FDCWD, addr->name->sun_path, &parent, 0);
    if (IS_ERR(d)) {
        int err = int(PTR_ERR(d));
        unix_release_addr(addr);
        return err == -EEXIST ? -EADDRINUSE : err;
    }
    mnt_idmap* idmap = mnt_idmap_of(parent.mnt);
    int err = vfs_mknod(idmap, d_inode(parent.dentry), d, mode, 0);
    if (err)
        goto out_path;
    err = mutex_lock_interruptible(&u->bindlock);
    if (err)
        goto out_unlink;
    if (u->addr) {
        err = -EINVAL;
    } else {
        unsigned hash = unix_bsd_hash(d_backing_inode(d));
        u->fs_path.mnt = mntget(parent.mnt);
        u->fs_path.dentry = dget(d);
        __unix_set_addr_hash(n, sk, addr, hash);
        hlist_add_head(&sk->sk_bind2_node, &bsd_socket_buckets[hash]);
    }
    mutex_unlock(&u->bindlock);
    if (err)
        goto out_unlink;
    done_path_create(&parent, d);
    return 0;

out_unlink:
    // The file made for a bind that failed is removed again.
    vfs_unlink(idmap, d_inode(parent.dentry), d, nullptr);
out_path:
    done_path_create(&parent, d);
    unix_release_addr(addr);
    return err == -EEXIST ? -EADDRINUSE : err;
}

int unix_bind_abstract(struct sock* sk, sockaddr_un* sunaddr, int addr_len)
{
    unix_sock* u = unix_sk(sk);
    net* n = sock_net(sk);
    unix_name_rec* addr = unix_create_addr(sunaddr, addr_len);
    if (!addr)
        return -ENOMEM;
    int err = mutex_lock_interruptible(&u->bindlock);
    if (err) {
        unix_release_addr(addr);
        return err;
    }
    if (u->addr) {
        err = -EINVAL;
    } else {
        unsigned hash = unix_abstract_hash(addr->name, addr->len, sk->sk_type);
        if (__unix_find_socket_byname(n, addr->name, addr->len, hash))
            err = -EADDRINUSE;
        else
            __unix_set_addr_hash(n, sk, addr, hash);
    }
    mutex_unlock(&u->bindlock);
    if (err)
        unix_release_addr(addr);
    return err;
}

}  // namespace

int unix_bind(socket* sock, sockaddr* uaddr, int addr_len)
{
    auto* sunaddr = reinterpret_cast<sockaddr_un*>(uaddr);
    struct sock* sk = sock->sk;
    if (addr_len == SUN_PATH_OFFSET && sunaddr->sun_family == AF_UNIX)
        return unix_autobind(sk);
    int err = unix_validate_addr(sunaddr, addr_len);
    if (err)
        return err;
    if (sunaddr->sun_path[0])
        return unix_bind_bsd(sk, sunaddr, addr_len);
    return unix_bind_abstract(sk, sunaddr, addr_len);
}

struct sock* unix_find_other(net* n, sockaddr_un* sunaddr, int addr_len, int type)
{
    if (sunaddr->sun_path[0])
        return unix_find_bsd(sunaddr, addr_len, type);
    return unix_find_abstract(n, sunaddr, addr_len, type);
}

}  // namespace orvek
