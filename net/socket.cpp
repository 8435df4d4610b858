// The socket layer's file side: the family registry, socket creation and
// release, the "sockfs" pseudo file system whose inodes carry the sockets,
// socket files and their operations, the socket ioctl dispatcher with the
// bridge and VLAN hooks, descriptor lookups, the calls kernel code makes on
// sockets, and the start-up of the layer.
//
// Locking: net_families is read without a lock; writers replace one slot at
// a time and wait for a grace period after a removal. The bridge and VLAN
// hooks are called under their own mutexes and read again under them.
#include <orvek/busy_poll.h>
#include <orvek/capability.h>
#include <orvek/cred.h>
#include <orvek/d_path.h>
#include <orvek/dcache.h>
#include <orvek/errno.h>
#include <orvek/err.h>
#include <orvek/fasync.h>
#include <orvek/fcntl.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/fs_context.h>
#include <orvek/if.h>
#include <orvek/inet_sock.h>
#include <orvek/ipv6_sock.h>
#include <orvek/init.h>
#include <orvek/ip.h>
#include <orvek/kmod.h>
#include <orvek/libfs.h>
#include <orvek/module.h>
#include <orvek/mount.h>
#include <orvek/mutex.h>
#include <orvek/net.h>
#include <orvek/netfilter.h>
#include <orvek/net_namespace.h>
#include <orvek/net_sysctl.h>
#include <orvek/netdevice.h>
#include <orvek/nsproxy.h>
#include <orvek/poll.h>
#include <orvek/printk.h>
#include <orvek/ptp_classify.h>
#include <orvek/rcupdate.h>
#include <orvek/slab.h>
#include <orvek/sock.h>
#include <orvek/splice.h>
#include <orvek/string.h>
#include <orvek/sysctl.h>
#include <orvek/uaccess.h>
#include <orvek/xattr.h>

#include "core/sock_internal.h"

namespace orvek {

// Binds each socket to an inode of a kernel-mounted pseudo file system, so that both live and die
// as one object. Creation takes such an inode, finds the family in net_families and lets its
// create call fill in the socket's ops and sk; sock_alloc_file may then wrap the result in a file.
// From there the file operations reach the socket through private_data and pass the work to
// sock->ops. Release, with or without a file, ends in __sock_release, which also drops the module
// reference taken at creation. No socket can be allocated before sock_init has made the inode
// cache and the mount.
constexpr unsigned long SOCKFS_MAGIC = 0x534F434B;

// Indexed by family number, so the position of an entry is its meaning; the register and
// unregister messages read it.
const char* const pf_family_names[NPROTO] = {
    "PF_UNSPEC",    "PF_UNIX/PF_LOCAL", "PF_INET",     "PF_AX25",     "PF_IPX",       "PF_APPLETALK",
    "PF_NETROM",    "PF_BRIDGE",        "PF_ATMPVC",   "PF_X25",      "PF_INET6",     "PF_ROSE",
    "PF_DECnet",    "PF_NETBEUI",       "PF_SECURITY", "PF_KEY",      "PF_NETLINK/PF_ROUTE", "PF_PACKET",
    "PF_ASH",       "PF_ECONET",        "PF_ATMSVC",   "PF_RDS",      "PF_SNA",       "PF_IRDA",
    "PF_PPPOX",     "PF_WANPIPE",       "PF_LLC",      "PF_IB",       "PF_MPLS",      "PF_CAN",
    "PF_TIPC",      "PF_BLUETOOTH",     "PF_IUCV",     "PF_RXRPC",    "PF_ISDN",      "PF_PHONET",
    "PF_IEEE802154", "PF_CAIF",         "PF_ALG",      "PF_NFC",      "PF_VSOCK",     "PF_KCM",
    "PF_QIPCRTR",   "PF_SMC",           "PF_XDP",      "PF_MCTP",
};

namespace {

// Indexed by family number; a null slot is a family that is not registered.
constinit const net_proto_family* net_families[NPROTO];

// A socket lives right in front of its inode; both come from one object.
struct socket_alloc {
    // Must stay the first member: SOCK_INODE casts a socket pointer straight to socket_alloc.
    struct socket socket;
    struct inode vfs_inode;
};

kmem_cache* sock_inode_cachep;
// Null until sock_init has mounted sockfs; sock_alloc and sock_alloc_file use it without a test.
vfsmount* sock_mnt;

}  // namespace

// Valid only for inodes that came from sock_alloc_inode, since it steps back from the inode to the
// object around it.
socket* SOCKET_I(inode* ino) { return &owner_of<&socket_alloc::vfs_inode>(ino)->socket; }
inode* SOCK_INODE(socket* sock) { return &reinterpret_cast<socket_alloc*>(sock)->vfs_inode; }

// ---- Family registry ------------------------------------------------------------

int sock_register(const net_proto_family* ops)
{
    // Checked first, because the family number indexes both the registry and the name table.
    if (ops->family < 0 || ops->family >= int(NPROTO)) {
        pr_crit("protocol %d >= NPROTO(%d)\n", ops->family, int(NPROTO));
        return -ENOBUFS;
    }
    int err;
    if (READ_ONCE(net_families[ops->family])) {
        err = -EEXIST;
    } else {
        // Published with ordering, so a reader that finds the pointer also sees the contents of
        // the record behind it.
        rcu_assign_pointer(net_families[ops->family], ops);
        err = 0;
    }
    // Only a registration that took the slot is announced.
    if (!err)
        pr_info("NET: Registered %s protocol family\n", pf_family_names[ops->family]);
    return err;
}

void sock_unregister(int family)
{
    BUG_ON(family < 0 || family >= int(NPROTO));
    WRITE_ONCE(net_families[family], nullptr);
    // __sock_create reads the slot and takes its module reference in one read section. After this
    // wait each creator either holds that reference or will find the slot empty, so the caller may
    // let the record go.
    synchronize_rcu();
    pr_info("NET: Unregistered %s protocol family\n", pf_family_names[family]);
}

// Accepts any number, out of range included. The answer is a snapshot: the family may come or go
// right after.
bool sock_is_registered(int family)
{
    return family >= 0 && family < int(NPROTO) && READ_ONCE(net_families[family]) != nullptr;
}

// ---- sockfs ---------------------------------------------------------------------

namespace {

// Sets up the socket half by hand on each allocation, since the slab constructor prepares only the
// inode and a reused object keeps old values. The type is left to the creators, __sock_create and
// sock_create_lite.
inode* sock_alloc_inode(superblock*)
{
    auto* ei = static_cast<socket_alloc*>(kmem_cache_alloc(sock_inode_cachep, GFP_KERNEL));
    if (!ei)
        return nullptr;
    socket_wq* wq = &ei->socket.wq;
    init_waitqueue_head(&wq->wait);
    wq->fasync_list = nullptr;
    wq->flags = 0;
    ei->socket.state = SS_UNCONNECTED;
    ei->socket.flags = 0;
    ei->socket.ops = nullptr;
    ei->socket.sk = nullptr;
    ei->socket.file = nullptr;
    return &ei->vfs_inode;
}

// Frees the whole object, so pointers to the socket die together with the inode.
void sock_free_inode(inode* ino) { kmem_cache_free(sock_inode_cachep, owner_of<&socket_alloc::vfs_inode>(ino)); }

void sock_init_once(void* obj) { inode_init_once(&static_cast<socket_alloc*>(obj)->vfs_inode); }

// Builds the name on demand from the inode number that sock_alloc assigned: inode 4711 reads as
// "socket:[4711]".
char* sockfs_dname(dentry* d, char* buffer, int buflen)
{
    return dynamic_dname(buffer, buflen, "socket:[%lu]", d_inode(d)->i_ino);
}

const dentry_operations sockfs_dentry_operations = {
    .d_dname = sockfs_dname,
};

const superblock_operations sockfs_ops = {
    .alloc_inode = sock_alloc_inode,
    .free_inode = sock_free_inode,
    .statfs = simple_statfs,
};

// Used both as the handler's name and as the list that sockfs_listxattr returns, so the two cannot
// disagree.
constexpr char SOCKPROTONAME[] = "system.sockprotoname";

// The value is the dentry's name, which sock_alloc_file chose. A null value asks for the size
// only; a name of "TCP" gives 4, the final zero byte counted. A buffer that is too small gets
// -ERANGE and no partial copy.
int sockfs_xattr_get(const xattr_handler*, dentry* d, inode*, const char*, void* value, size_t size)
{
    const char* proto_name = reinterpret_cast<const char*>(d->d_name.name);
    size_t proto_size = strlen(proto_name) + 1;
    if (value) {
        if (proto_size > size)
            return -ERANGE;
        memcpy(value, proto_name, proto_size);
    }
    return int(proto_size);
}

const xattr_handler sockfs_xattr_handler = {
    .name = SOCKPROTONAME,
    .flags = 0,
    .get = sockfs_xattr_get,
};

int sockfs_security_xattr_set(const xattr_handler*, mnt_idmap*, dentry*, inode*, const char*, const void*, size_t,
                              int)
{
    // Security labels of sockets cannot be changed through the file.
    return -EAGAIN;
}

const xattr_handler sockfs_security_xattr_handler = {
    .prefix = "security.",
    .flags = 0,
    .set = sockfs_security_xattr_set,
};

// Searched up to the null entry, so that must stay last.
const xattr_handler* const sockfs_xattr_handlers[] = {
    &sockfs_xattr_handler,
    &sockfs_security_xattr_handler,
    nullptr,
};

int sockfs_init_fs_context(fs_context* fc)
{
    pseudo_fs_context* ctx = init_pseudo(fc, SOCKFS_MAGIC);
    if (!ctx)
        return -ENOMEM;
    ctx->ops = &sockfs_ops;
    ctx->dops = &sockfs_dentry_operations;
    ctx->xattr = sockfs_xattr_handlers;
    return 0;
}

constinit fs_type sock_fs_type = {
    .name = "sockfs",
    .fs_flags = 0,
    .init_fs_context = sockfs_init_fs_context,
    .kill_sb = kill_anon_super,
    .fs_supers = {},
};

// Returns 21, the attribute name with its final zero byte. A null buffer asks for that size; a
// shorter one gets -ERANGE.
ssize_t sockfs_listxattr(dentry*, char* buffer, size_t size)
{
    constexpr size_t len = sizeof(SOCKPROTONAME);
    if (buffer) {
        if (size < len)
            return -ERANGE;
        memcpy(buffer, SOCKPROTONAME, len);
    }
    return ssize_t(len);
}

// Changes the inode and then carries a new owner over to the sock, which keeps its own copy of the
// uid.
int sockfs_setattr(mnt_idmap* idmap, dentry* d, iattr* iattr)
{
    int err = simple_setattr(idmap, d, iattr);
    if (!err && (iattr->ia_valid & ATTR_UID)) {
        socket* sock = SOCKET_I(d_inode(d));
        // The sock is gone once __sock_release has run. That function clears the pointer under the
        // inode lock, which the VFS also holds around setattr, so the sock cannot vanish between
        // this test and the write.
        if (sock->sk)
            WRITE_ONCE(sock->sk->sk_uid, d_inode(d)->i_uid);
        else
            err = -ENOENT;
    }
    return err;
}

const inode_operations sockfs_inode_ops = {
    .setattr = sockfs_setattr,
    .listxattr = sockfs_listxattr,
};

}  // namespace

// Returns a bare socket: no ops, no sk, no file, and a type still to be set. The caller owns its
// inode and gives it back through sock_release, until a file takes it over.
socket* sock_alloc()
{
    inode* ino = new_inode_pseudo(sock_mnt->mnt_sb);
    if (!ino)
        return nullptr;
    socket* sock = SOCKET_I(ino);
    ino->i_ino = get_next_ino();
    ino->i_mode = S_IFSOCK | 0777;
    // The creating task's file system ids become the owner, as for a newly made file.
    ino->i_uid = current_fsuid();
    ino->i_gid = current_fsgid();
    ino->i_op = &sockfs_inode_ops;
    return sock;
}

// Tears down the protocol side, then gives up the inode if no file owns it. ino is passed when a
// file is closed and is null otherwise; it serves only for locking.
void __sock_release(socket* sock, inode* ino)
{
    const proto_ops* ops = READ_ONCE(sock->ops);
    if (ops) {
        // Kept aside because sock->ops is cleared before the reference is dropped. That drop comes
        // last, since ops->release is code of that very module.
        module* owner = ops->owner;
        if (ino)
            inode_lock(ino);
        ops->release(sock);
        sock->sk = nullptr;
        if (ino)
            inode_unlock(ino);
        sock->ops = nullptr;
        module_put(owner);
    }
    if (sock->wq.fasync_list)
        pr_err("%s: fasync list not empty!\n", "__sock_release");
    // Without a file the socket itself holds the inode reference, and dropping it may free the
    // socket, so nothing may touch it afterwards. With a file, the file's dentry holds the inode
    // and lets it go later.
    if (!sock->file) {
        iput(SOCK_INODE(sock));
        return;
    }
    sock->file = nullptr;
}

// For sockets released by kernel code rather than by closing a file, so there is no inode to lock
// against.
void sock_release(socket* sock) { __sock_release(sock, nullptr); }

int update_socket_protocol(int, int, int protocol) { return protocol; }

// On success *res is a socket holding one reference on the module of its ops; on failure *res is
// left alone. kern is handed on to the family, 1 for kernel sockets and 0 for those of a task.
int __sock_create(net* net, int family, int type, int protocol, socket** res, int kern)
{
    if (family < 0 || family >= int(NPROTO))
        return -EAFNOSUPPORT;
    if (type < 0 || type >= int(SOCK_MAX))
        return -EINVAL;
    // The old way to ask for a packet socket is turned into AF_PACKET before the family is looked
    // up; the message is printed once.
    if (family == AF_INET && type == SOCK_PACKET) {
        static bool warned;
        if (!warned) {
            warned = true;
            pr_info("%s uses obsolete (PF_INET,SOCK_PACKET)\n", current->comm);
        }
        family = AF_PACKET;
    }

    socket* sock = sock_alloc();
    if (!sock) {
        if (net_ratelimit())
            pr_warn("socket: no more sockets\n");
        return -ENFILE;
    }
    sock->type = u16(type);

    // Loading a module can sleep, so it happens outside the read section. Its result is ignored,
    // because the lookup below decides whether the family is there.
    if (!READ_ONCE(net_families[family]))
        request_module("net-pf-%d", family);

    // Already set for the jump out of the lookup, where either an empty slot or a module on its
    // way out means the family is unsupported.
    int err = -EAFNOSUPPORT;
    const net_proto_family* pf;
    {
        rcu_read_guard rcu;
        pf = rcu_dereference(net_families[family]);
        // The module reference must be taken inside the read section, as it keeps the record
        // usable after the section ends. The jump leaves the guard's scope, which ends the section
        // before the socket is released.
        if (!pf || !try_module_get(pf->owner))
            goto out_release;
    }

    err = pf->create(net, sock, protocol, kern);
    if (err < 0) {
        // The family's create may have set these before failing.
        sock->sk = nullptr;
        // With ops null, __sock_release skips ops->release and the module put, neither of which is
        // due for a socket that was never completed.
        sock->ops = nullptr;
        module_put(pf->owner);
        goto out_release;
    }
    // This reference lasts as long as the socket and is dropped in __sock_release. It is separate
    // from the one on pf->owner, which covers only the create call.
    if (!try_module_get(sock->ops->owner)) {
        // Cleared so that __sock_release does not drop a reference that was not obtained.
        sock->ops = nullptr;
        module_put(pf->owner);
        err = -EAFNOSUPPORT;
        goto out_release;
    }
    module_put(pf->owner);
    *res = sock;
    return 0;

out_release:
    sock_release(sock);
    return err;
}

// Creates the socket in the network namespace of the calling task.
int sock_create(int family, int type, int protocol, socket** res)
{
    return __sock_create(current->nsproxy->net_ns, family, type, protocol, res, 0);
}

int sock_create_kern(net* net, int family, int type, int protocol, socket** res)
{
    return __sock_create(net, family, type, protocol, res, 1);
}

// Allocates a socket without asking any family: only the type is used. ops stays null, so the
// caller must set it and take the module reference itself, as kernel_accept does. Unlike
// __sock_create it clears *res on failure.
int sock_create_lite(int, int type, int, socket** res)
{
    socket* sock = sock_alloc();
    if (!sock) {
        *res = nullptr;
        return -ENOMEM;
    }
    sock->type = u16(type);
    *res = sock;
    return 0;
}

// ---- File operations -------------------------------------------------------------

namespace {

// Receives through a copy of the caller's iterator and writes the copy back, so the caller sees
// how far the receive advanced.
ssize_t sock_read_iter(kiocb* iocb, iov_iter* to)
{
    file* f = iocb->ki_filp;
    socket* sock = static_cast<socket*>(f->private_data);
    msghdr m;
    clear_record(&m);
    m.msg_iter = *to;
    m.msg_iocb = iocb;
    // Either the file's own mode or this single request can ask not to wait.
    if ((f->f_flags & O_NONBLOCK) || (iocb->ki_flags & IOCB_NOWAIT))
        m.msg_flags = MSG_DONTWAIT;
    // A socket has no position, so a read at any offset but 0 is refused.
    if (iocb->ki_pos != 0)
        return -ESPIPE;
    // An empty read ends here without reaching the protocol, so it cannot use up a queued message.
    if (!iov_iter_count(to))
        return 0;
    ssize_t res = sock_recvmsg(sock, &m, int(m.msg_flags));
    *to = m.msg_iter;
    return res;
}

// The sending twin of sock_read_iter, with one difference for empty requests: a write of 0 bytes
// is still passed to the protocol.
ssize_t sock_write_iter(kiocb* iocb, iov_iter* from)
{
    file* f = iocb->ki_filp;
    socket* sock = static_cast<socket*>(f->private_data);
    msghdr m;
    clear_record(&m);
    m.msg_iter = *from;
    m.msg_iocb = iocb;
    if (iocb->ki_pos != 0)
        return -ESPIPE;
    if ((f->f_flags & O_NONBLOCK) || (iocb->ki_flags & IOCB_NOWAIT))
        m.msg_flags = MSG_DONTWAIT;
    // Each write on such a socket is a record of its own, so its end is marked.
    if (sock->type == SOCK_SEQPACKET)
        m.msg_flags |= MSG_EOR;
    // The message has no address, so the socket's own send is called here
    // at once: sock_sendmsg would only pass it through.
    ssize_t res = sock->ops->sendmsg(sock, &m, msg_data_left(&m));
    // The result is returned as final, so a protocol must not answer that it will complete the
    // request later.
    BUG_ON(res == -EIOCBQUEUED);
    *from = m.msg_iter;
    return res;
}

__poll_t sock_poll(file* f, poll_table* wait)
{
    socket* sock = static_cast<socket*>(f->private_data);
    // Read once, so the test and the call use the same table even if a release clears the pointer
    // meanwhile.
    const proto_ops* ops = READ_ONCE(sock->ops);
    if (!ops || !ops->poll)
        return 0;
    __poll_t busy_flag = 0;
    if (sock->sk && sk_can_busy_loop(sock->sk)) {
        // A caller that may busy-poll gets one pass over the socket's
        // receive queue; every caller learns that this file can.
        if (poll_requested_events(wait) & POLL_BUSY_LOOP)
            sk_busy_loop(sock->sk, 1);
        busy_flag = POLL_BUSY_LOOP;
    }
    return ops->poll(f, sock, wait) | busy_flag;
}

int sock_mmap(file* f, vm_area_struct* vma)
{
    socket* sock = static_cast<socket*>(f->private_data);
    if (!sock->ops->mmap)
        return -ENODEV;
    return sock->ops->mmap(f, sock, vma);
}

// Passes the inode, so the teardown runs under its lock. sock->file is still set at this point,
// which makes __sock_release leave the inode to the file.
int sock_close(inode* ino, file* f)
{
    __sock_release(SOCKET_I(ino), ino);
    (void)f;
    return 0;
}

int sock_fasync(int fd, file* f, int on)
{
    socket* sock = static_cast<socket*>(f->private_data);
    struct sock* sk = sock->sk;
    if (!sk)
        return -EINVAL;
    // The owner lock keeps the list and the flag changing together.
    sock_owner_guard owner(sk);
    fasync_helper(fd, f, on, &sock->wq.fasync_list);
    // The flag mirrors whether the list has entries, so removing one listener leaves it set while
    // others remain.
    if (!sock->wq.fasync_list)
        sock_reset_flag(sk, SOCK_FASYNC);
    else
        sock_set_flag(sk, SOCK_FASYNC);
    return 0;
}

ssize_t sock_splice_read(file* f, loff_t* ppos, pipe_info* pipe, size_t len, unsigned int flags)
{
    socket* sock = static_cast<socket*>(f->private_data);
    const proto_ops* ops = READ_ONCE(sock->ops);
    // A protocol without its own splice gets the generic one, which copies the data through the
    // ordinary read path.
    if (!ops || !ops->splice_read)
        return copy_splice_read(f, ppos, pipe, len, flags);
    return ops->splice_read(sock, ppos, pipe, len, flags);
}

void sock_splice_eof(file* f)
{
    socket* sock = static_cast<socket*>(f->private_data);
    const proto_ops* ops = READ_ONCE(sock->ops);
    if (ops && ops->splice_eof)
        ops->splice_eof(sock);
}

void sock_show_fdinfo(seq_file* m, file* f)
{
    socket* sock = static_cast<socket*>(f->private_data);
    if (sock->ops && sock->ops->show_fdinfo)
        sock->ops->show_fdinfo(m, sock);
}

int sock_uring_cmd(io_uring_cmd*, unsigned int) { return -EOPNOTSUPP; }

// Declared ahead because the table below needs it, while the definition stands with the other
// ioctl code.
long sock_ioctl(file* f, unsigned int cmd, unsigned long arg);

// The address of this table is also what marks a file as a socket: sock_from_file compares f_op
// with it. A second table for sockets would not be recognised there.
const file_operations socket_file_ops = {
    .poll = sock_poll,
    .unlocked_ioctl = sock_ioctl,
    .release = sock_close,
    .show_fdinfo = sock_show_fdinfo,
    .mmap = sock_mmap,
    .mmap_supported_flags = 0,
    .read_iter = sock_read_iter,
    .write_iter = sock_write_iter,
    .fasync = sock_fasync,
    .splice_read = sock_splice_read,
    .splice_write = splice_to_socket,
    .splice_eof = sock_splice_eof,
    .uring_cmd = sock_uring_cmd,
};

}  // namespace

// Takes over the socket in both outcomes: on success the new file owns it, on failure it has been
// released, so the caller must not release it again. Of flags only O_NONBLOCK is used. Without a
// dname the protocol's name is taken, or an empty one when there is no sock.
file* sock_alloc_file(socket* sock, int flags, const char* dname)
{
    if (!dname)
        dname = sock->sk ? sock->sk->sk_prot_creator->name : "";
    file* f = alloc_file_pseudo(SOCK_INODE(sock), sock_mnt, dname, O_RDWR | (flags & O_NONBLOCK), &socket_file_ops);
    if (IS_ERR(f)) {
        sock_release(sock);
        return f;
    }
    // Announces that requests which must not wait are honoured; sock_read_iter and sock_write_iter
    // turn them into MSG_DONTWAIT.
    f->f_mode |= FMODE_NOWAIT;
    // From here on __sock_release leaves the inode to the file.
    sock->file = f;
    f->private_data = sock;
    stream_open(SOCK_INODE(sock), f);
    return f;
}

// Returns null for a file that is not a socket and takes no reference; the socket is valid as long
// as the caller holds the file.
socket* sock_from_file(file* f)
{
    if (f->f_op == &socket_file_ops)
        return static_cast<socket*>(f->private_data);
    return nullptr;
}

// On success the caller holds a reference on the file and ends its use with fput on sock->file.
// *err is written only on failure.
socket* sockfd_lookup(int fd, int* err)
{
    file* f = fget(unsigned(fd));
    if (!f) {
        *err = -EBADF;
        return nullptr;
    }
    socket* sock = sock_from_file(f);
    if (!sock) {
        *err = -ENOTSOCK;
        fput(f);
    }
    return sock;
}

// Avoids the reference count where fdget can. The caller must call fput only if *fput_needed is
// nonzero. *err holds -EBADF even on success, so the returned pointer, not *err, tells the
// outcome.
socket* sockfd_lookup_light(int fd, int* err, int* fput_needed)
{
    struct fd f = fdget(unsigned(fd));
    *err = -EBADF;
    if (fd_empty(f))
        return nullptr;
    socket* sock = sock_from_file(fd_file(f));
    if (sock) {
        *fput_needed = int(f.word & FDPUT_FPUT);
        return sock;
    }
    *err = -ENOTSOCK;
    fdput(f);
    return nullptr;
}

void __receive_sock(file*)
{
    // No per-group accounting in this build: a passed socket keeps its
    // owner data.
}

// Sends with a private copy of the address, so that whatever the protocol path does to it stays
// hidden from the caller, and puts the caller's name and length back afterwards.
int sock_sendmsg(socket* sock, msghdr* m)
{
    sockaddr_storage address;
    void* save_addr = m->msg_name;
    int save_len = m->msg_namelen;
    if (m->msg_name) {
        // Copies at most the size of the local buffer, and nothing for a zero or negative length.
        int len = save_len < int(sizeof(address)) ? save_len : int(sizeof(address));
        if (len > 0)
            memcpy(&address, m->msg_name, size_t(len));
        m->msg_name = &address;
    }
    int ret = sock->ops->sendmsg(sock, m, msg_data_left(m));
    BUG_ON(ret == -EIOCBQUEUED);
    // Without this the message would keep pointing into this function's stack after the return.
    m->msg_name = save_addr;
    m->msg_namelen = save_len;
    return ret;
}

int sock_recvmsg(socket* sock, msghdr* m, int flags)
{
    return sock->ops->recvmsg(sock, m, msg_data_left(m), flags);
}

// ---- Ioctls ---------------------------------------------------------------------

namespace {

// Held during the hook call as well as while the hook is set, so once brioctl_set returns no call
// into the old hook is still running. The VLAN pair below works the same way.
DEFINE_MUTEX(br_ioctl_mutex);
int (*br_ioctl_hook)(net* net, unsigned int cmd, void __user* uarg);
DEFINE_MUTEX(vlan_ioctl_mutex);
int (*vlan_ioctl_hook)(net* net, void __user* arg);

// A device ioctl: the request read, handed to the device core, and copied
// back when that succeeds and asks for it.
int sock_do_ioctl_dev(net* net, unsigned int cmd, unsigned long arg)
{
    ifreq ifr;
    void __user* data;
    void __user* argp = reinterpret_cast<void __user*>(arg);
    if (get_user_ifreq(&ifr, &data, argp))
        return -EFAULT;
    bool need_copyout = false;
    int err = dev_ioctl(net, cmd, &ifr, data, &need_copyout);
    // A failed copy back is reported although the device request has already taken effect.
    if (!err && need_copyout && put_user_ifreq(&ifr, argp))
        return -EFAULT;
    return err;
}

// Asks the protocol first; -ENOIOCTLCMD is its way to say the command is not its own.
long sock_do_ioctl(net* net, socket* sock, unsigned int cmd, unsigned long arg)
{
    int err = sock->ops->ioctl ? sock->ops->ioctl(sock, cmd, arg) : -ENOIOCTLCMD;
    if (err != -ENOIOCTLCMD)
        return err;
    // The second-lowest byte decides: command 0x8913 goes on to the device core, while 0x5413 ends
    // with -ENOTTY.
    if (((cmd >> 8) & 0xff) == 0x89)
        return sock_do_ioctl_dev(net, cmd, arg);
    return -ENOTTY;
}

long sock_ioctl(file* f, unsigned int cmd, unsigned long arg)
{
    socket* sock = static_cast<socket*>(f->private_data);
    struct sock* sk = sock->sk;
    net* net = sock_net(sk);
    void __user* argp = reinterpret_cast<void __user*>(arg);
    int pid, err;

    // This range goes straight to the device core, without asking the protocol.
    if (cmd >= SIOCDEVPRIVATE && cmd <= SIOCDEVPRIVATE_LAST)
        return sock_do_ioctl_dev(net, cmd, arg);
    switch (cmd) {
    case FIOSETOWN:
    case SIOCSPGRP:
        if (get_user(pid, static_cast<int __user*>(argp)))
            return -EFAULT;
        return f_setown(f, pid, 1);
    case FIOGETOWN:
    case SIOCGPGRP:
        return put_user(f_getown(f), static_cast<int __user*>(argp)) ? -EFAULT : 0;
    case SIOCGIFBR:
    case SIOCSIFBR:
    case SIOCBRADDBR:
    case SIOCBRDELBR:
    // Adding and removing ports names the bridge in an interface request
    // that the bridge reads itself.
    case SIOCBRADDIF:
    case SIOCBRDELIF:
        return br_ioctl_call(net, cmd, argp);
    case SIOCGIFVLAN:
    case SIOCSIFVLAN:
        // This unlocked look only decides whether loading is worth a try. The hook is read again
        // under the mutex, as the load may have failed, and then the answer is -ENOPKG.
        if (!vlan_ioctl_hook)
            request_module("8021q");
        {
            mutex_guard g(&vlan_ioctl_mutex);
            err = vlan_ioctl_hook ? vlan_ioctl_hook(net, argp) : -ENOPKG;
        }
        return err;
    case SIOCGSKNS:
        // The capability counts in the user namespace that owns this network namespace, so an
        // administrator of a container passes for its own.
        if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
            return -EPERM;
        return open_related_ns(&net->ns, get_net_ns);
    case SIOCGSTAMP_OLD:
    case SIOCGSTAMPNS_OLD:
        if (!sock->ops->gettstamp)
            return -ENOIOCTLCMD;
        // The third argument tells the plain stamp command from its NS variant, the fourth the
        // _OLD pair from the _NEW one.
        return sock->ops->gettstamp(sock, argp, cmd == SIOCGSTAMP_OLD, true);
    case SIOCGSTAMP_NEW:
    case SIOCGSTAMPNS_NEW:
        if (!sock->ops->gettstamp)
            return -ENOIOCTLCMD;
        return sock->ops->gettstamp(sock, argp, cmd == SIOCGSTAMP_NEW, false);
    case SIOCGIFCONF:
        return dev_ifconf(net, static_cast<ifconf __user*>(argp));
    default:
        return sock_do_ioctl(net, sock, cmd, arg);
    }
}

}  // namespace

// Installs the bridge's handler, or removes it when hook is null. It waits for a call in progress,
// so the handler's code may go away after a removal.
void brioctl_set(int (*hook)(net* net, unsigned int cmd, void __user* uarg))
{
    mutex_guard g(&br_ioctl_mutex);
    br_ioctl_hook = hook;
}

void vlan_ioctl_set(int (*hook)(net* net, void __user* arg))
{
    mutex_guard g(&vlan_ioctl_mutex);
    vlan_ioctl_hook = hook;
}

int br_ioctl_call(net* net, unsigned int cmd, void __user* uarg)
{
    // Loaded before the mutex is taken: the module installs its handler through brioctl_set, which
    // needs the same mutex and would otherwise block for good.
    if (!br_ioctl_hook)
        request_module("bridge");
    mutex_guard g(&br_ioctl_mutex);
    return br_ioctl_hook ? br_ioctl_hook(net, cmd, uarg) : -ENOPKG;
}

// ifrdata may be null when the caller has no use for it. The pointer handed out still refers to
// user memory and is not followed here.
int get_user_ifreq(ifreq* ifr, void __user** ifrdata, void __user* arg)
{
    if (copy_from_user(ifr, arg, sizeof(*ifr)))
        return -EFAULT;
    if (ifrdata)
        *ifrdata = ifr->ifr_data;
    return 0;
}

int put_user_ifreq(ifreq* ifr, void __user* arg)
{
    return copy_to_user(arg, ifr, sizeof(*ifr)) ? -EFAULT : 0;
}

// ---- In-kernel calls --------------------------------------------------------------

int kernel_bind(socket* sock, sockaddr* addr, int addrlen)
{
    // The protocol works on a copy, so the caller's address stays unchanged. addrlen must fit in a
    // sockaddr_storage; kernel_connect has the same rule.
    sockaddr_storage address;
    memcpy(&address, addr, size_t(addrlen));
    return sock->ops->bind(sock, reinterpret_cast<sockaddr*>(&address), addrlen);
}

int kernel_connect(socket* sock, sockaddr* addr, int addrlen, int flags)
{
    sockaddr_storage address;
    memcpy(&address, addr, size_t(addrlen));
    return sock->ops->connect(sock, reinterpret_cast<sockaddr*>(&address), addrlen, flags);
}

int kernel_listen(socket* sock, int backlog) { return sock->ops->listen(sock, backlog); }

// Builds the new socket by hand, without a call to the family's create. On success *newsock
// belongs to the caller; after a failed accept it is null.
int kernel_accept(socket* sock, socket** newsock, int flags)
{
    struct sock* sk = sock->sk;
    int err = sock_create_lite(sk->sk_family, sk->sk_type, sk->sk_protocol, newsock);
    if (err < 0)
        return err;
    err = sock->ops->accept(sock, *newsock, flags, true);
    if (err < 0) {
        // ops has not been set here, so this only gives the inode back.
        sock_release(*newsock);
        *newsock = nullptr;
        return err;
    }
    (*newsock)->ops = sock->ops;
    // sock_create_lite takes no module reference, yet __sock_release will drop one. It can be
    // taken without a test, because the listening socket already holds the same module.
    __module_get((*newsock)->ops->owner);
    return err;
}

// The last argument picks the end of the connection: 0 the local address, 1 the peer's in the
// function below.
int kernel_getsockname(socket* sock, sockaddr* addr) { return sock->ops->getname(sock, addr, 0); }

int kernel_getpeername(socket* sock, sockaddr* addr) { return sock->ops->getname(sock, addr, 1); }

int kernel_sock_shutdown(socket* sock, int how) { return sock->ops->shutdown(sock, how); }

// Points the message at kernel buffers described by vec; any iterator already in m is replaced.
int kernel_sendmsg(socket* sock, msghdr* m, kvec* vec, size_t num, size_t size)
{
    iov_iter_kvec(&m->msg_iter, ITER_SOURCE, vec, num, size);
    return sock_sendmsg(sock, m);
}

// Starts from the sock and reaches its socket through sk_socket, which must be set. It bypasses
// sock_sendmsg, so an address in m is passed on without a copy.
int kernel_sendmsg_locked(struct sock* sk, msghdr* m, kvec* vec, size_t num, size_t size)
{
    socket* sock = sk->sk_socket;
    if (!sock->ops->sendmsg_locked)
        return sock_no_sendmsg_locked(sk, m, size);
    iov_iter_kvec(&m->msg_iter, ITER_SOURCE, vec, num, size);
    return sock->ops->sendmsg_locked(sk, m, msg_data_left(m));
}

int kernel_recvmsg(socket* sock, msghdr* m, kvec* vec, size_t num, size_t size, int flags)
{
    // Control data will land in kernel memory, so it must not be treated as a user address.
    m->msg_control_is_user = false;
    iov_iter_kvec(&m->msg_iter, ITER_DEST, vec, num, size);
    return sock_recvmsg(sock, m, flags);
}

// Gives the bytes of IP header, options included, that the socket's packets carry; a null sock or
// another family gives 0. An IPv4 socket with 12 bytes of options yields 32.
u32 kernel_sock_ip_overhead(struct sock* sk)
{
    if (!sk)
        return 0;
    switch (sk->sk_family) {
    case AF_INET: {
        // The options can be replaced at any time, so the pointer and the length behind it are
        // read in one read section.
        rcu_read_guard guard;
        const ip_opts_rcu* opt = rcu_dereference(inet_sk(sk)->inet_opt);
        return 20 + (opt ? opt->opt.opt_len : 0);
    }
    case AF_INET6: {
        // Time-wait and new-SYN-received socks have no IPv6 part to read.
        if (!sk_fullsock(sk))
            return 40;
        rcu_read_guard guard;
        const ipv6_txoptions* opt = rcu_dereference(inet6_sk_part(sk)->sticky_opts);
        return 40 + (opt ? u32(opt->opt_flen) + opt->opt_nflen : 0);
    }
    default:
        return 0;
    }
}

// Gives the protocol a kernel integer to work on and copies it to the user only when the call
// returns 0. Any other result, positive ones too, is returned as it is, with nothing copied.
int sk_ioctl(struct sock* sk, unsigned int cmd, void __user* arg)
{
    int karg = 0;
    int ret;
    // These two commands also take an integer from the user, where the others start from 0.
    if (sk->sk_family == AF_PHONET && (cmd == 0x89E0 || cmd == 0x89E1)) {
        if (get_user(karg, static_cast<int __user*>(arg)))
            return -EFAULT;
        ret = sk->sk_prot->ioctl(sk, int(cmd), &karg);
        if (ret <= 0)
            return ret;
        karg = 0;
    }
    ret = sk->sk_prot->ioctl(sk, int(cmd), &karg);
    if (ret)
        return ret;
    return put_user(karg, static_cast<int __user*>(arg)) ? -EFAULT : 0;
}

// For commands whose argument is both read and written. karg is the caller's buffer and must hold
// size bytes; the same number is copied in before the call and out after it, the latter only when
// the protocol returns 0.
int sock_ioctl_inout(struct sock* sk, unsigned int cmd, void __user* arg, void* karg, size_t size)
{
    if (WARN_ON_ONCE(size > 0x7fffffff))
        return -EFAULT;
    if (copy_from_user(karg, arg, size))
        return -EFAULT;
    int ret = sk->sk_prot->ioctl(sk, int(cmd), static_cast<int*>(karg));
    if (ret)
        return ret;
    if (copy_to_user(arg, karg, size))
        return -EFAULT;
    return 0;
}

// ---- Start-up ---------------------------------------------------------------------

int sock_init()
{
    int err = net_sysctl_init();
    if (err)
        return err;
    // Test platforms that set the caches up themselves have done so already.
    if (!skbuff_cache)
        skb_init();
    // Needs no null check, as SLAB_PANIC stops the system on failure. It comes before the mount
    // because sock_alloc_inode takes each sockfs inode from this cache.
    sock_inode_cachep = kmem_cache_create("sock_inode_cache", sizeof(socket_alloc), 0,
                                          SLAB_HWCACHE_ALIGN | SLAB_RECLAIM_ACCOUNT | SLAB_PANIC, sock_init_once);
    err = register_filesystem(&sock_fs_type);
    if (err)
        return err;
    sock_mnt = kern_mount(&sock_fs_type);
    if (IS_ERR(sock_mnt)) {
        err = int(PTR_ERR(sock_mnt));
        // Leaves null rather than an error pointer behind, and the registration is undone, so a
        // failed mount leaves no half-made sockfs.
        sock_mnt = nullptr;
        unregister_filesystem(&sock_fs_type);
        return err;
    }
    err = netfilter_init();
    if (err)
        return err;
    ptp_classifier_init();
    return 0;
}
core_initcall(sock_init);

namespace {

int net_inuse_init() { return sock_inuse_init_net(); }
core_initcall(net_inuse_init);

}  // namespace

}  // namespace orvek
