// The socket system calls: each looks its socket up from the descriptor and
// forwards to the socket's operations or to the SOL_SOCKET code; the user
// message header's conversion; the batched send and receive calls; and the
// multiplexed socketcall entry. Every path gives back what it took:
// descriptors, files, sockets, vector arrays and control buffers.
#include <orvek/errno.h>
#include <orvek/err.h>
#include <orvek/fcntl.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/module.h>
#include <orvek/net.h>
#include <orvek/net_namespace.h>
#include <orvek/nsproxy.h>
#include <orvek/printk.h>
#include <orvek/sched/core.h>
#include <orvek/slab.h>
#include <orvek/sock.h>
#include <orvek/string.h>
#include <orvek/syscalls.h>
#include <orvek/time.h>
#include <orvek/timekeeping.h>
#include <orvek/uaccess.h>
#include <orvek/uio.h>

namespace orvek {

namespace {

// A socket found by descriptor, with the file reference to give back.
struct sock_lookup {
    // Borrowed through the file the descriptor names, so the pointer must not be used once
    // sock_lookup_put has run.
    socket* sock;
    // Set by sockfd_lookup_light. Zero means the lookup took no extra reference, and dropping one
    // then would unbalance the file's count.
    int fput_needed;
};

// Every successful sockfd_lookup_light in the callers below is paired with one call of this. A
// failed lookup returns before it, as there is no socket to reach the file through.
void sock_lookup_put(const sock_lookup& l)
{
    if (l.fput_needed)
        fput(l.sock->file);
}

// Flags a user send may not carry.
unsigned int strip_internal_flags(unsigned int flags) { return flags & ~unsigned(MSG_INTERNAL_SENDMSG_FLAGS); }

}  // namespace

// Copies a caller's address into a full-size kernel buffer and returns 0 or a negative error.
// Bytes past ulen are left as they were, so the protocol must go by the length passed beside the
// address.
int move_addr_to_kernel(void __user* uaddr, int ulen, sockaddr_storage* kaddr)
{
    // The unsigned comparison rejects negative lengths too: -1 becomes 4294967295, which is larger
    // than any address buffer.
    if (unsigned(ulen) > sizeof(sockaddr_storage))
        return -EINVAL;
    // An empty address succeeds without touching uaddr, so a null pointer is accepted here. kaddr
    // is then not written at all.
    if (ulen == 0)
        return 0;
    if (copy_from_user(kaddr, uaddr, size_t(ulen)))
        return -EFAULT;
    return 0;
}

// ulen is read as the room the caller has and written back as the address's real length. With klen
// 16 and a caller's length of 8, 8 bytes are copied and 16 is stored.
int move_addr_to_user(sockaddr_storage* kaddr, int klen, void __user* uaddr, int __user* ulen)
{
    // klen comes from kernel code, not from the caller, so a value out of range means a broken
    // protocol and would read beyond kaddr.
    BUG_ON(unsigned(klen) > sizeof(sockaddr_storage));
    int len;
    if (get_user(len, ulen))
        return -EFAULT;
    if (len > klen)
        len = klen;
    // Capping comes first, so only a negative length from the caller can still fail here. It must
    // be refused before the cast to size_t would turn it into a huge count.
    if (len < 0)
        return -EINVAL;
    if (len && copy_to_user(uaddr, kaddr, size_t(len)))
        return -EFAULT;
    // The full length, so that the caller sees the address was cut.
    return put_user(klen, ulen) ? -EFAULT : 0;
}

// ---- socket, socketpair ---------------------------------------------------------

namespace {

// Splits the type argument: bits outside SOCK_TYPE_MASK go to *flags, and only close-on-exec and
// non-blocking are accepted there. The caller still has to mask type itself before using it.
int sock_flags_check(int type, int* flags)
{
    *flags = type & ~int(SOCK_TYPE_MASK);
    if (*flags & ~(SOCK_CLOEXEC | SOCK_NONBLOCK))
        return -EINVAL;
    return 0;
}

// Takes over the socket whatever the outcome: it ends up owned by the installed file or is
// released. Callers must not touch sock after a failure.
int sock_map_fd(socket* sock, int flags)
{
    int fd = get_unused_fd_flags(unsigned(flags & O_CLOEXEC));
    if (fd < 0) {
        // No file owns the socket yet, so it has to be released directly.
        sock_release(sock);
        return fd;
    }
    file* newfile = sock_alloc_file(sock, flags, nullptr);
    if (!IS_ERR(newfile)) {
        // Installing comes last because from here other threads can use the descriptor, and it can
        // no longer simply be taken back.
        fd_install(unsigned(fd), newfile);
        return fd;
    }
    // Only the reserved number is returned here. A failed sock_alloc_file has already disposed of
    // the socket, so releasing it again would be a double release.
    put_unused_fd(unsigned(fd));
    return int(PTR_ERR(newfile));
}

}  // namespace

int __sys_socket(int family, int type, int protocol)
{
    int flags;
    int err = sock_flags_check(type, &flags);
    if (err)
        return err;
    socket* sock;
    // The protocol may be replaced before creation. The hook is given the type with its flag bits
    // still in it, while __sock_create gets the masked one.
    protocol = update_socket_protocol(family, type, protocol);
    err = __sock_create(current_net(), family, type & int(SOCK_TYPE_MASK), protocol, &sock, 0);
    if (err < 0)
        return err;
    // The SOCK_ flag bits are used directly as O_ bits, which relies on both sets having the same
    // values.
    return sock_map_fd(sock, flags & (O_CLOEXEC | O_NONBLOCK));
}

// Reserves both numbers, reports them to the caller, creates and joins the sockets, wraps them in
// files and installs them last. Each failure undoes just what exists by then, and the shared exit
// gives back both numbers.
int __sys_socketpair(int family, int type, int protocol, int __user* usockvec)
{
    int flags;
    int err = sock_flags_check(type, &flags);
    if (err)
        return err;
    type &= int(SOCK_TYPE_MASK);

    int fd1 = get_unused_fd_flags(unsigned(flags & O_CLOEXEC));
    if (fd1 < 0)
        return fd1;
    int fd2 = get_unused_fd_flags(unsigned(flags & O_CLOEXEC));
    if (fd2 < 0) {
        put_unused_fd(unsigned(fd1));
        return fd2;
    }
    socket *sock1 = nullptr, *sock2 = nullptr;
    file *newfile1, *newfile2;
    // The numbers are written out before any socket exists, so a bad pointer costs only two
    // reservations. After a later failure the caller's array may hold numbers that were never
    // installed.
    err = put_user(fd1, &usockvec[0]) ? -EFAULT : 0;
    if (!err)
        err = put_user(fd2, &usockvec[1]) ? -EFAULT : 0;
    if (err)
        goto out;
    err = sock_create(family, type, protocol, &sock1);
    if (err < 0)
        goto out;
    err = sock_create(family, type, protocol, &sock2);
    if (err < 0) {
        sock_release(sock1);
        goto out;
    }
    // The pair operation is optional. A family without it gets -EOPNOTSUPP, and both sockets are
    // released, as no file owns them yet.
    err = sock1->ops->socketpair ? sock1->ops->socketpair(sock1, sock2) : -EOPNOTSUPP;
    if (err < 0) {
        sock_release(sock2);
        sock_release(sock1);
        goto out;
    }
    newfile1 = sock_alloc_file(sock1, flags, nullptr);
    if (IS_ERR(newfile1)) {
        err = int(PTR_ERR(newfile1));
        // Only sock2 is released: the failed sock_alloc_file has already disposed of sock1.
        sock_release(sock2);
        goto out;
    }
    newfile2 = sock_alloc_file(sock2, flags, nullptr);
    if (IS_ERR(newfile2)) {
        err = int(PTR_ERR(newfile2));
        // newfile1 owns sock1 by now, so dropping the file releases that socket, and sock2 went
        // with its own failed allocation.
        fput(newfile1);
        goto out;
    }
    fd_install(unsigned(fd1), newfile1);
    fd_install(unsigned(fd2), newfile2);
    return 0;
// Reached only while both numbers are reserved and neither is installed.
out:
    put_unused_fd(unsigned(fd2));
    put_unused_fd(unsigned(fd1));
    return err;
}

// ---- bind, connect, listen, accept, names, shutdown -----------------------------

int __sys_bind(int fd, sockaddr __user* umyaddr, int addrlen)
{
    int err, fput_needed = 0;
    socket* sock = sockfd_lookup_light(fd, &err, &fput_needed);
    if (!sock)
        return err;
    sockaddr_storage address;
    // The copy is made after the lookup, so a bad descriptor is reported ahead of a bad address. A
    // failed copy skips the bind but still passes through the put below.
    err = move_addr_to_kernel(umyaddr, addrlen, &address);
    if (!err)
        err = sock->ops->bind(sock, reinterpret_cast<sockaddr*>(&address), addrlen);
    sock_lookup_put({sock, fput_needed});
    return err;
}

// Uses the file itself rather than the socket lookup. The address is copied before the socket
// check, so a descriptor that is no socket gives -EFAULT or -EINVAL if its address is bad too, and
// -ENOTSOCK otherwise.
int __sys_connect(int fd, sockaddr __user* uservaddr, int addrlen)
{
    struct fd f = fdget(unsigned(fd));
    if (fd_empty(f))
        return -EBADF;
    sockaddr_storage address;
    int err = move_addr_to_kernel(uservaddr, addrlen, &address);
    if (!err) {
        socket* sock = sock_from_file(fd_file(f));
        if (!sock)
            err = -ENOTSOCK;
        else
            err = sock->ops->connect(sock, reinterpret_cast<sockaddr*>(&address), addrlen,
                                     int(fd_file(f)->f_flags));
    }
    fdput(f);
    return err;
}

int __sys_listen(int fd, int backlog)
{
    int err, fput_needed = 0;
    socket* sock = sockfd_lookup_light(fd, &err, &fput_needed);
    if (!sock)
        return err;
    // The limit belongs to the socket's network namespace. It is read once, so the test and the
    // assignment below see the same value even if it is changed meanwhile.
    int somaxconn = READ_ONCE(sock_net(sock->sk)->sysctl_somaxconn);
    // Compared as unsigned, so a negative backlog counts as very large. With a limit of 4096, -1
    // becomes 4096 while 5 stays 5.
    if (unsigned(backlog) > unsigned(somaxconn))
        backlog = somaxconn;
    err = sock->ops->listen ? sock->ops->listen(sock, backlog) : -EOPNOTSUPP;
    sock_lookup_put({sock, fput_needed});
    return err;
}

namespace {

// Returns a file that is ready but not installed, or an error pointer. The caller owns the
// reserved descriptor and must install the file or give the number back.
file* do_accept(file* f, sockaddr __user* upeer_sockaddr, int __user* upeer_addrlen, int flags)
{
    socket* sock = sock_from_file(f);
    if (!sock)
        return ERR_PTR<file>(-ENOTSOCK);
    socket* newsock = sock_alloc();
    if (!newsock)
        return ERR_PTR<file>(-ENFILE);
    newsock->type = sock->type;
    newsock->ops = sock->ops;
    // The new socket holds the operations' module until it is released.
    __module_get(newsock->ops->owner);

    // The file is made before a connection is taken, so running out of files does not lose one.
    // From here newfile owns newsock, and a single fput cleans up both.
    file* newfile = sock_alloc_file(newsock, flags, sock->sk->sk_prot_creator->name);
    if (IS_ERR(newfile))
        return newfile;
    // Whether to wait is decided by the listening file's own flags. The flags argument applies
    // only to the new file.
    int err = sock->ops->accept(sock, newsock, int(f->f_flags), false);
    if (err < 0)
        goto out_fd;
    if (upeer_sockaddr) {
        sockaddr_storage address;
        // On success getname returns the address length, which is why a negative value is the
        // failure case.
        int len = newsock->ops->getname(newsock, reinterpret_cast<sockaddr*>(&address), 1);
        if (len < 0) {
            err = -ECONNABORTED;
            goto out_fd;
        }
        // A failure to hand over the peer's address also ends in out_fd, which drops the
        // connection just accepted.
        err = move_addr_to_user(&address, len, upeer_sockaddr, upeer_addrlen);
        if (err < 0)
            goto out_fd;
    }
    return newfile;
out_fd:
    fput(newfile);
    return ERR_PTR<file>(err);
}

}  // namespace

// The descriptor is checked before the flags, so a bad descriptor gives -EBADF even when the flags
// are invalid too.
int __sys_accept4(int fd, sockaddr __user* upeer_sockaddr, int __user* upeer_addrlen, int flags)
{
    struct fd f = fdget(unsigned(fd));
    if (fd_empty(f))
        return -EBADF;
    int ret;
    if (flags & ~(SOCK_CLOEXEC | SOCK_NONBLOCK)) {
        ret = -EINVAL;
    } else {
        // The number is reserved before accepting, so a full descriptor table fails with no
        // connection taken from the queue.
        int newfd = get_unused_fd_flags(unsigned(flags & O_CLOEXEC));
        if (newfd < 0) {
            ret = newfd;
        } else {
            file* newfile = do_accept(fd_file(f), upeer_sockaddr, upeer_addrlen, flags & O_NONBLOCK);
            if (IS_ERR(newfile)) {
                put_unused_fd(unsigned(newfd));
                ret = int(PTR_ERR(newfile));
            } else {
                fd_install(unsigned(newfd), newfile);
                ret = newfd;
            }
        }
    }
    fdput(f);
    return ret;
}

namespace {

// Serves both name calls. The peer argument goes straight to the protocol's getname: 0 asks for
// the local address and 1 for the remote one.
int do_getname(int fd, sockaddr __user* usockaddr, int __user* usockaddr_len, int peer)
{
    int err, fput_needed = 0;
    socket* sock = sockfd_lookup_light(fd, &err, &fput_needed);
    if (!sock)
        return err;
    sockaddr_storage address;
    // err does double duty: a result of 0 or more is the address length, handed on as klen, and
    // then becomes 0 or the copy's error.
    err = sock->ops->getname(sock, reinterpret_cast<sockaddr*>(&address), peer);
    if (err >= 0)
        err = move_addr_to_user(&address, err, usockaddr, usockaddr_len);
    sock_lookup_put({sock, fput_needed});
    return err;
}

}  // namespace

int __sys_getsockname(int fd, sockaddr __user* usockaddr, int __user* usockaddr_len)
{
    return do_getname(fd, usockaddr, usockaddr_len, 0);
}

int __sys_getpeername(int fd, sockaddr __user* usockaddr, int __user* usockaddr_len)
{
    return do_getname(fd, usockaddr, usockaddr_len, 1);
}

int __sys_shutdown(int fd, int how)
{
    int err, fput_needed = 0;
    socket* sock = sockfd_lookup_light(fd, &err, &fput_needed);
    if (!sock)
        return err;
    err = sock->ops->shutdown(sock, how);
    sock_lookup_put({sock, fput_needed});
    return err;
}

// ---- sendto, recvfrom ------------------------------------------------------------

int __sys_sendto(int fd, void __user* buff, size_t len, unsigned int flags, sockaddr __user* addr, int addr_len)
{
    msghdr m;
    clear_record(&m);
    // The buffer is described before the lookup, so a failure here can return with no reference to
    // drop.
    int err = import_ubuf(int(ITER_SOURCE), buff, len, &m.msg_iter);
    if (err)
        return err;
    int fput_needed = 0;
    socket* sock = sockfd_lookup_light(fd, &err, &fput_needed);
    if (!sock)
        return err;
    sockaddr_storage address;
    // A null addr leaves msg_name and msg_namelen cleared, and addr_len is then ignored.
    if (addr) {
        err = move_addr_to_kernel(addr, addr_len, &address);
        if (err < 0)
            goto out_put;
        m.msg_name = &address;
        m.msg_namelen = addr_len;
    }
    flags = strip_internal_flags(flags);
    // A non-blocking file turns every send into one with MSG_DONTWAIT. This is looked up on each
    // call, so a later change of the file's flags takes effect.
    if (sock->file->f_flags & O_NONBLOCK)
        flags |= MSG_DONTWAIT;
    m.msg_flags = flags;
    err = sock_sendmsg(sock, &m);
out_put:
    sock_lookup_put({sock, fput_needed});
    return err;
}

int __sys_recvfrom(int fd, void __user* ubuf, size_t size, unsigned int flags, sockaddr __user* addr,
                   int __user* addr_len)
{
    sockaddr_storage address;
    msghdr m;
    clear_record(&m);
    // The kernel buffer is offered only when the caller wants the address. Otherwise msg_name
    // stays null from the clearing above.
    if (addr)
        m.msg_name = &address;
    int err = import_ubuf(int(ITER_DEST), ubuf, size, &m.msg_iter);
    if (err)
        return err;
    int fput_needed = 0;
    socket* sock = sockfd_lookup_light(fd, &err, &fput_needed);
    if (!sock)
        return err;
    if (sock->file->f_flags & O_NONBLOCK)
        flags |= MSG_DONTWAIT;
    err = sock_recvmsg(sock, &m, int(flags));
    // The byte count in err is kept unless the address copy fails. In that case the caller gets
    // the error although the data has been received.
    if (err >= 0 && addr) {
        int err2 = move_addr_to_user(&address, m.msg_namelen, addr, addr_len);
        if (err2 < 0)
            err = err2;
    }
    sock_lookup_put({sock, fput_needed});
    return err;
}

// ---- Options --------------------------------------------------------------------

int do_sock_setsockopt(socket* sock, bool compat, int level, int optname, sockptr_t optval, int optlen)
{
    (void)compat;
    // Checked here because both routes below take the length as unsigned, where -1 would look like
    // 4294967295 bytes.
    if (optlen < 0)
        return -EINVAL;
    // A socket marked SOCK_CUSTOM_SOCKOPT handles even SOL_SOCKET options itself, so those fall
    // through to its own operation. The get side below has no such exception.
    if (level == SOL_SOCKET && !test_bit(SOCK_CUSTOM_SOCKOPT, &sock->flags))
        return sock_setsockopt(sock, level, optname, optval, unsigned(optlen));
    if (!sock->ops->setsockopt)
        return -EOPNOTSUPP;
    return sock->ops->setsockopt(sock, level, optname, optval, unsigned(optlen));
}

int do_sock_getsockopt(socket* sock, bool compat, int level, int optname, sockptr_t optval, sockptr_t optlen)
{
    (void)compat;
    if (level == SOL_SOCKET)
        return sk_getsockopt(sock->sk, level, optname, optval, optlen);
    if (!sock->ops->getsockopt)
        return -EOPNOTSUPP;
    // The protocol operation takes plain user pointers. A kernel pointer passed off as one would
    // be misread, so such callers are refused with a single warning.
    if (optval.is_kernel || optlen.is_kernel) {
        pr_warn_once("Invalid argument type\n");
        return -EOPNOTSUPP;
    }
    return sock->ops->getsockopt(sock, level, optname, static_cast<char __user*>(optval.user),
                                 static_cast<int __user*>(optlen.user));
}

int __sys_setsockopt(int fd, int level, int optname, char __user* optval, int optlen)
{
    int err, fput_needed = 0;
    socket* sock = sockfd_lookup_light(fd, &err, &fput_needed);
    if (!sock)
        return err;
    err = do_sock_setsockopt(sock, false, level, optname, USER_SOCKPTR(optval), optlen);
    sock_lookup_put({sock, fput_needed});
    return err;
}

int __sys_getsockopt(int fd, int level, int optname, char __user* optval, int __user* optlen)
{
    int err, fput_needed = 0;
    socket* sock = sockfd_lookup_light(fd, &err, &fput_needed);
    if (!sock)
        return err;
    err = do_sock_getsockopt(sock, false, level, optname, USER_SOCKPTR(optval), USER_SOCKPTR(optlen));
    sock_lookup_put({sock, fput_needed});
    return err;
}

// ---- Message headers ----------------------------------------------------------------

int __copy_msghdr(msghdr* kmsg, const user_msghdr* msg, sockaddr __user** save_addr)
{
    // Converts a header that is already in kernel memory. save_addr picks the mode: null is a
    // send, with the address copied into the buffer msg_name points to; non-null is a receive,
    // with only the caller's address pointer handed back.
    kmsg->msg_control_is_user = true;
    kmsg->msg_get_inq = false;
    kmsg->msg_control_user = reinterpret_cast<void __user*>(static_cast<unsigned long>(msg->msg_control));
    kmsg->msg_controllen = msg->msg_controllen;
    kmsg->msg_flags = unsigned(msg->msg_flags);
    kmsg->msg_namelen = msg->msg_namelen;
    void __user* uaddr = reinterpret_cast<void __user*>(static_cast<unsigned long>(msg->msg_name));
    // A null name makes the length meaningless, so it is zeroed first, and a negative length
    // beside a null name is not an error.
    if (!uaddr)
        kmsg->msg_namelen = 0;
    if (kmsg->msg_namelen < 0)
        return -EINVAL;
    // Too long a name is shortened, not refused, so the send copy below cannot hit the length
    // error in move_addr_to_kernel.
    if (kmsg->msg_namelen > int(sizeof(sockaddr_storage)))
        kmsg->msg_namelen = sizeof(sockaddr_storage);
    if (save_addr)
        *save_addr = static_cast<sockaddr __user*>(uaddr);
    if (uaddr && kmsg->msg_namelen) {
        if (!save_addr) {
            int err = move_addr_to_kernel(uaddr, kmsg->msg_namelen, static_cast<sockaddr_storage*>(kmsg->msg_name));
            if (err < 0)
                return err;
        }
    } else {
        // Clearing the pointer tells the protocol that no address was given, even though the
        // caller of this function had set msg_name to a buffer.
        kmsg->msg_name = nullptr;
        kmsg->msg_namelen = 0;
    }
    if (msg->msg_iovlen > UIO_MAXIOV)
        return -EMSGSIZE;
    kmsg->msg_iocb = nullptr;
    kmsg->msg_ubuf = nullptr;
    return 0;
}

// Fetches the header once into a local copy and works from that, so changes the caller makes
// meanwhile cannot slip in between check and use. On success the iterator in kmsg is ready as
// well.
int copy_msghdr_from_user(msghdr* kmsg, user_msghdr __user* umsg, sockaddr __user** save_addr, iovec** iov)
{
    user_msghdr msg;
    if (copy_from_user(&msg, umsg, sizeof(msg)))
        return -EFAULT;
    int err = __copy_msghdr(kmsg, &msg, save_addr);
    if (err)
        return err;
    // The data direction follows save_addr as in __copy_msghdr: set means the caller's buffers are
    // filled, null means they are read.
    ssize_t r = import_iovec(save_addr ? int(ITER_DEST) : int(ITER_SOURCE),
                             reinterpret_cast<const iovec __user*>(static_cast<unsigned long>(msg.msg_iov)),
                             msg.msg_iovlen, UIO_FASTIOV, iov, &kmsg->msg_iter);
    // The import returns a total byte count, which is reduced to 0 so that callers see just
    // success or an error.
    return r < 0 ? int(r) : 0;
}

namespace {

struct used_address {
    sockaddr_storage name;
    unsigned int name_len;
};

int ____sys_sendmsg(socket* sock, msghdr* msg_sys, unsigned int flags, used_address* used_address,
                    unsigned int allowed_msghdr_flags)
{
    // Small control data stays on the stack and longer data goes to memory charged to the socket.
    // The alignment lets control headers be read in place.
    alignas(8) unsigned char ctl[SOCK_SEND_CTL_STACK];
    unsigned char* ctl_buf = ctl;
    size_t ctl_len;
    int err = -ENOBUFS;
    // The length is later cast to int for the allocation and the free, so anything above the
    // largest int is refused. err still holds -ENOBUFS here, as it does when the allocation fails.
    if (msg_sys->msg_controllen > 0x7fffffff)
        goto out;
    // Only permitted bits of the header's own flags count. __sys_sendmsg permits none and
    // __sys_sendmmsg permits MSG_EOR, so a header carrying MSG_EOR and MSG_DONTWAIT adds just
    // MSG_EOR.
    flags |= msg_sys->msg_flags & allowed_msghdr_flags;
    ctl_len = msg_sys->msg_controllen;
    if (ctl_len) {
        if (ctl_len > sizeof(ctl)) {
            ctl_buf = static_cast<unsigned char*>(sock_kmalloc(sock->sk, int(ctl_len), GFP_KERNEL));
            if (!ctl_buf)
                goto out;
        }
        err = -EFAULT;
        if (copy_from_user(ctl_buf, msg_sys->msg_control_user, ctl_len))
            goto out_freectl;
        // The pointer and the flag must change together: the protocol now reads a kernel copy and
        // must not treat it as a user address.
        msg_sys->msg_control = ctl_buf;
        msg_sys->msg_control_is_user = false;
    }
    // Stripping comes after the merge, so it covers bits from the header as well as from the
    // call's argument.
    flags = strip_internal_flags(flags);
    msg_sys->msg_flags = flags;
    if (sock->file->f_flags & O_NONBLOCK)
        msg_sys->msg_flags |= MSG_DONTWAIT;
    err = sock_sendmsg(sock, msg_sys);
    if (used_address && err >= 0) {
        used_address->name_len = unsigned(msg_sys->msg_namelen);
        if (msg_sys->msg_name)
            memcpy(&used_address->name, msg_sys->msg_name, size_t(msg_sys->msg_namelen));
    }
out_freectl:
    // The pointer itself records which buffer was used. The size given back must equal the size
    // allocated, so ctl_len must not change in between.
    if (ctl_buf != ctl)
        sock_kfree_s(sock->sk, ctl_buf, int(ctl_len));
out:
    return err;
}

int ___sys_sendmsg(socket* sock, user_msghdr __user* msg, msghdr* msg_sys, unsigned int flags,
                   used_address* used_address, unsigned int allowed_msghdr_flags)
{
    sockaddr_storage address;
    iovec iovstack[UIO_FASTIOV], *iov = iovstack;
    // Set before the header copy, because __copy_msghdr stores the address through msg_name. The
    // buffer dies with this frame while msg_sys lives on in the caller, so msg_name must not be
    // followed afterwards.
    msg_sys->msg_name = &address;
    int err = copy_msghdr_from_user(msg_sys, msg, nullptr, &iov);
    if (err < 0)
        return err;
    err = ____sys_sendmsg(sock, msg_sys, flags, used_address, allowed_msghdr_flags);
    // This needs import_iovec to have replaced iov with null or an allocated array, since it
    // starts out pointing at the stack. An import that fails must leave nothing to free, as that
    // path returns above.
    kfree(iov);
    return err;
}

int ____sys_recvmsg(socket* sock, msghdr* msg_sys, user_msghdr __user* msg, sockaddr __user* uaddr,
                    unsigned int flags, int nosec)
{
    (void)nosec;
    sockaddr_storage addr;
    // Overwrites what the header conversion left, which may be null. The protocol fills in the
    // length; if it reports no address the length stays 0, and the caller is told 0.
    msg_sys->msg_name = &addr;
    msg_sys->msg_namelen = 0;
    msg_sys->msg_flags = flags & unsigned(MSG_CMSG_CLOEXEC);
    // Remembers where the control area starts. The receive moves msg_control forward as it writes,
    // so the difference below is the space used: a start of 0x1000 and an end of 0x1018 give 24.
    unsigned long cmsg_ptr = reinterpret_cast<unsigned long>(msg_sys->msg_control);
    if (sock->file->f_flags & O_NONBLOCK)
        flags |= MSG_DONTWAIT;
    int err = sock_recvmsg(sock, msg_sys, int(flags));
    if (err < 0)
        return err;
    // Saved because err is reused for the copies below, and the byte count is what the call must
    // return.
    int len = err;
    if (uaddr) {
        // The address of the header's length field serves as ulen, so the room is read afresh from
        // the caller and then replaced by the full length.
        err = move_addr_to_user(&addr, msg_sys->msg_namelen, uaddr,
                                user_field<int>(msg, offsetof(user_msghdr, msg_namelen)));
        if (err < 0)
            return err;
    }
    // The caller's record may lie anywhere: its fields are reached by
    // address, never through a member access.
    if (put_user(s32(msg_sys->msg_flags), user_field<s32>(msg, offsetof(user_msghdr, msg_flags))))
        return -EFAULT;
    u32 ctl = u32(reinterpret_cast<unsigned long>(msg_sys->msg_control) - cmsg_ptr);
    if (put_user(ctl, user_field<u32>(msg, offsetof(user_msghdr, msg_controllen))))
        return -EFAULT;
    return len;
}

int ___sys_recvmsg(socket* sock, user_msghdr __user* msg, msghdr* msg_sys, unsigned int flags, int nosec)
{
    iovec iovstack[UIO_FASTIOV], *iov = iovstack;
    sockaddr __user* uaddr;
    // Passing &uaddr selects the receive mode of the header conversion. uaddr is set only once the
    // name length has been accepted, and the error return keeps it from being used before that.
    int err = copy_msghdr_from_user(msg_sys, msg, &uaddr, &iov);
    if (err < 0)
        return err;
    err = ____sys_recvmsg(sock, msg_sys, msg, uaddr, flags, nosec);
    kfree(iov);
    return err;
}

}  // namespace

long __sys_sendmsg(int fd, user_msghdr __user* msg, unsigned int flags)
{
    int err, fput_needed = 0;
    socket* sock = sockfd_lookup_light(fd, &err, &fput_needed);
    if (!sock)
        return err;
    msghdr msg_sys;
    clear_record(&msg_sys);
    err = ___sys_sendmsg(sock, msg, &msg_sys, flags, nullptr, 0);
    sock_lookup_put({sock, fput_needed});
    return err;
}

long __sys_recvmsg(int fd, user_msghdr __user* msg, unsigned int flags)
{
    int err, fput_needed = 0;
    socket* sock = sockfd_lookup_light(fd, &err, &fput_needed);
    if (!sock)
        return err;
    msghdr msg_sys;
    clear_record(&msg_sys);
    err = ___sys_recvmsg(sock, msg, &msg_sys, flags, 0);
    sock_lookup_put({sock, fput_needed});
    return err;
}

// Sends up to vlen messages on one lookup. Once at least one has gone out the result is the count,
// and a later error is not reported; with none sent, the error itself is returned.
int __sys_sendmmsg(int fd, mmsghdr __user* mmsg, unsigned int vlen, unsigned int flags)
{
    int err, fput_needed = 0;
    if (vlen > UIO_MAXIOV)
        vlen = UIO_MAXIOV;
    socket* sock = sockfd_lookup_light(fd, &err, &fput_needed);
    if (!sock)
        return err;
    used_address used{};
    used.name_len = ~0u;
    unsigned int datagrams = 0;
    err = 0;
    flags |= MSG_BATCH;
    for (mmsghdr __user* entry = mmsg; datagrams < vlen; entry = user_elem(entry, 1)) {
        // MSG_BATCH says that more messages follow, so it is dropped for the last one. With vlen
        // 3, messages 0 and 1 carry it and message 2 does not. A vlen of 0 never enters the loop,
        // so the subtraction cannot wrap.
        if (datagrams == vlen - 1)
            flags &= ~unsigned(MSG_BATCH);
        msghdr msg_sys;
        clear_record(&msg_sys);
        err = ___sys_sendmsg(sock, user_field<user_msghdr>(entry, offsetof(mmsghdr, msg_hdr)), &msg_sys, flags, &used, MSG_EOR);
        if (err < 0)
            break;
        if (put_user(u32(err), user_field<u32>(entry, offsetof(mmsghdr, msg_len)))) {
            err = -EFAULT;
            break;
        }
        ++datagrams;
        // Data left over means the message was only partly sent. It still counts, with its real
        // length stored, but sending the next one would leave a gap in the data.
        if (msg_data_left(&msg_sys))
            break;
        cond_resched();
    }
    sock_lookup_put({sock, fput_needed});
    if (datagrams != 0)
        return int(datagrams);
    return err;
}

namespace {

// Receives up to vlen messages on one lookup. When timeout is given it is updated in place with
// the time left after each message.
int do_recvmmsg(int fd, mmsghdr __user* mmsg, unsigned int vlen, unsigned int flags, timespec64* timeout)
{
    timespec64 end_time;
    if (timeout) {
        if (!timespec64_valid(timeout))
            return -EINVAL;
        timespec64 now;
        ktime_get_ts64(&now);
        // The relative timeout becomes a fixed end time before anything is received, so time spent
        // in earlier receives is counted. The addition is the overflow-checked one, so a huge
        // timeout does not wrap into the past.
        end_time = timespec64_add_safe(now, *timeout);
    }
    int err, fput_needed = 0;
    socket* sock = sockfd_lookup_light(fd, &err, &fput_needed);
    if (!sock)
        return err;
    if (!(flags & MSG_ERRQUEUE)) {
        // Reports and clears an error already pending on the socket, including one a previous
        // partial batch stored at the end of this function. With MSG_ERRQUEUE the pending error is
        // left alone.
        err = sock_error(sock->sk);
        if (err) {
            sock_lookup_put({sock, fput_needed});
            return err;
        }
    }
    unsigned int datagrams = 0;
    err = 0;
    for (mmsghdr __user* entry = mmsg; datagrams < vlen; entry = user_elem(entry, 1)) {
        msghdr msg_sys;
        clear_record(&msg_sys);
        // MSG_WAITFORONE matters only to this loop and is removed before the flags reach the
        // socket.
        err = ___sys_recvmsg(sock, user_field<user_msghdr>(entry, offsetof(mmsghdr, msg_hdr)), &msg_sys, flags & ~unsigned(MSG_WAITFORONE), datagrams);
        if (err < 0)
            break;
        if (put_user(u32(err), user_field<u32>(entry, offsetof(mmsghdr, msg_len)))) {
            err = -EFAULT;
            break;
        }
        ++datagrams;
        // From the second message on the call no longer waits. With vlen 4 and two messages
        // queued, the third receive gives -EAGAIN and the call returns 2.
        if (flags & MSG_WAITFORONE)
            flags |= MSG_DONTWAIT;
        if (timeout) {
            timespec64 now;
            ktime_get_ts64(&now);
            // Time is checked only after a message has arrived, not during the wait. With an end
            // at 10.0 s and now at 7.5 s, 2.5 s is stored; at 10.2 s the negative rest becomes 0
            // and the batch ends with this message counted.
            s64 left = timespec64_to_ns(&end_time) - timespec64_to_ns(&now);
            if (left < 0)
                left = 0;
            *timeout = ns_to_timespec64(left);
            if (!left)
                break;
        }
        // Out-of-band data ends the batch at once, so the caller can deal with it before anything
        // that follows.
        if (msg_sys.msg_flags & MSG_OOB)
            break;
        cond_resched();
    }
    // A batch that ended without an error (full, time used up, out-of-band
    // data) leaves the last datagram's byte count in err: only a negative
    // err stopped it.
    if (err >= 0 || datagrams == 0) {
        sock_lookup_put({sock, fput_needed});
        return err >= 0 ? int(datagrams) : err;
    }
    // A partial batch reports its count; the error waits for the next call.
    if (err != -EAGAIN)
        WRITE_ONCE(sock->sk->sk_err, -err);
    sock_lookup_put({sock, fput_needed});
    return int(datagrams);
}

}  // namespace

// Takes the timeout in either of two layouts and works with one internal form. If both pointers
// were set, the 64-bit one would supply the value and both would be written back.
int __sys_recvmmsg(int fd, mmsghdr __user* mmsg, unsigned int vlen, unsigned int flags, void __user* timeout64,
                   void __user* timeout32)
{
    timespec64 timeout;
    if (timeout64) {
        if (get_timespec64(&timeout, static_cast<const user_timespec64 __user*>(timeout64)))
            return -EFAULT;
    } else if (timeout32) {
        if (get_old_timespec32(&timeout, static_cast<const old_timespec32 __user*>(timeout32)))
            return -EFAULT;
    } else {
        return do_recvmmsg(fd, mmsg, vlen, flags, nullptr);
    }
    int datagrams = do_recvmmsg(fd, mmsg, vlen, flags, &timeout);
    // With nothing received or an error, the caller's timeout is left as it was.
    if (datagrams <= 0)
        return datagrams;
    // Stores the remaining time in the layout it came in. If that fails, -EFAULT replaces the
    // count.
    if (timeout64 && put_timespec64(&timeout, static_cast<user_timespec64 __user*>(timeout64)))
        return -EFAULT;
    if (timeout32 && put_old_timespec32(&timeout, static_cast<old_timespec32 __user*>(timeout32)))
        return -EFAULT;
    return datagrams;
}

// ---- The system-call handlers ------------------------------------------------------

namespace {

// The templates and helpers here turn raw argument registers into typed values. Pointers are only
// cast, so checking them is left to the user-copy routines further down.
template <typename T>
T* uarg(pt_regs* regs, int n)
{
    return reinterpret_cast<T*>(syscall_arg(regs, n));
}
// Keeps the low 32 bits, so a register holding 0xffffffff arrives as -1.
int iarg(pt_regs* regs, int n) { return int(syscall_arg(regs, n)); }
unsigned uarg_u(pt_regs* regs, int n) { return unsigned(syscall_arg(regs, n)); }

}  // namespace

long sys_socket(pt_regs* r) { return __sys_socket(iarg(r, 0), iarg(r, 1), iarg(r, 2)); }
long sys_bind(pt_regs* r) { return __sys_bind(iarg(r, 0), uarg<sockaddr __user>(r, 1), iarg(r, 2)); }
long sys_connect(pt_regs* r) { return __sys_connect(iarg(r, 0), uarg<sockaddr __user>(r, 1), iarg(r, 2)); }
long sys_listen(pt_regs* r) { return __sys_listen(iarg(r, 0), iarg(r, 1)); }
// Plain accept is accept4 with no flags, so the new descriptor gets neither close-on-exec nor
// non-blocking from this call.
long sys_accept(pt_regs* r)
{
    return __sys_accept4(iarg(r, 0), uarg<sockaddr __user>(r, 1), uarg<int __user>(r, 2), 0);
}
long sys_accept4(pt_regs* r)
{
    return __sys_accept4(iarg(r, 0), uarg<sockaddr __user>(r, 1), uarg<int __user>(r, 2), iarg(r, 3));
}
long sys_getsockname(pt_regs* r)
{
    return __sys_getsockname(iarg(r, 0), uarg<sockaddr __user>(r, 1), uarg<int __user>(r, 2));
}
long sys_getpeername(pt_regs* r)
{
    return __sys_getpeername(iarg(r, 0), uarg<sockaddr __user>(r, 1), uarg<int __user>(r, 2));
}
long sys_socketpair(pt_regs* r) { return __sys_socketpair(iarg(r, 0), iarg(r, 1), iarg(r, 2), uarg<int __user>(r, 3)); }
// send is sendto without an address, which leaves the destination to the socket's own connection.
long sys_send(pt_regs* r)
{
    return __sys_sendto(iarg(r, 0), uarg<void __user>(r, 1), size_t(syscall_arg(r, 2)), uarg_u(r, 3), nullptr, 0);
}
long sys_sendto(pt_regs* r)
{
    return __sys_sendto(iarg(r, 0), uarg<void __user>(r, 1), size_t(syscall_arg(r, 2)), uarg_u(r, 3),
                        uarg<sockaddr __user>(r, 4), iarg(r, 5));
}
long sys_recv(pt_regs* r)
{
    return __sys_recvfrom(iarg(r, 0), uarg<void __user>(r, 1), size_t(syscall_arg(r, 2)), uarg_u(r, 3), nullptr,
                          nullptr);
}
long sys_recvfrom(pt_regs* r)
{
    return __sys_recvfrom(iarg(r, 0), uarg<void __user>(r, 1), size_t(syscall_arg(r, 2)), uarg_u(r, 3),
                          uarg<sockaddr __user>(r, 4), uarg<int __user>(r, 5));
}
long sys_shutdown(pt_regs* r) { return __sys_shutdown(iarg(r, 0), iarg(r, 1)); }
long sys_setsockopt(pt_regs* r)
{
    return __sys_setsockopt(iarg(r, 0), iarg(r, 1), iarg(r, 2), uarg<char __user>(r, 3), iarg(r, 4));
}
long sys_getsockopt(pt_regs* r)
{
    return __sys_getsockopt(iarg(r, 0), iarg(r, 1), iarg(r, 2), uarg<char __user>(r, 3), uarg<int __user>(r, 4));
}
long sys_sendmsg(pt_regs* r) { return __sys_sendmsg(iarg(r, 0), uarg<user_msghdr __user>(r, 1), uarg_u(r, 2)); }
long sys_recvmsg(pt_regs* r) { return __sys_recvmsg(iarg(r, 0), uarg<user_msghdr __user>(r, 1), uarg_u(r, 2)); }
long sys_sendmmsg(pt_regs* r)
{
    return __sys_sendmmsg(iarg(r, 0), uarg<mmsghdr __user>(r, 1), uarg_u(r, 2), uarg_u(r, 3));
}
long sys_recvmmsg(pt_regs* r)
{
    return __sys_recvmmsg(iarg(r, 0), uarg<mmsghdr __user>(r, 1), uarg_u(r, 2), uarg_u(r, 3),
                          uarg<void __user>(r, 4), nullptr);
}
// Differs from sys_recvmmsg only in which timeout slot is filled, and that slot decides the layout
// read and written back.
long sys_recvmmsg_time32(pt_regs* r)
{
    return __sys_recvmmsg(iarg(r, 0), uarg<mmsghdr __user>(r, 1), uarg_u(r, 2), uarg_u(r, 3), nullptr,
                          uarg<void __user>(r, 4));
}

// socketcall: the bytes of arguments each call reads, 4 per argument.
long sys_socketcall(pt_regs* r)
{
    static constexpr unsigned char nargs[21] = {0, 12, 12, 12, 8, 12, 12, 12, 16, 16, 16,
                                                24, 24, 8, 20, 20, 12, 12, 16, 20, 16};
    int call = iarg(r, 0);
    // This check must come before nargs is indexed. It also keeps out entry 0, which belongs to no
    // call.
    if (call < 1 || call > SYS_SENDMMSG)
        return -EINVAL;
    // Six slots of 4 bytes match the largest table entry, 24, so the copy cannot overrun. Slots
    // the call does not read stay zero.
    u32 a[6] = {};
    if (copy_from_user(a, uarg<void __user>(r, 1), nargs[call]))
        return -EFAULT;
    // Widened as unsigned, so an address such as 0x80000000 is not sign-extended into a different
    // one. The s helper below does the opposite job and gives signed values, as descriptors and
    // lengths need.
    auto p = [&](int i) { return reinterpret_cast<void __user*>(static_cast<unsigned long>(a[i])); };
    auto s = [&](int i) { return int(a[i]); };
    switch (call) {
    case SYS_SOCKET:
        return __sys_socket(s(0), s(1), s(2));
    case SYS_BIND:
        return __sys_bind(s(0), static_cast<sockaddr __user*>(p(1)), s(2));
    case SYS_CONNECT:
        return __sys_connect(s(0), static_cast<sockaddr __user*>(p(1)), s(2));
    case SYS_LISTEN:
        return __sys_listen(s(0), s(1));
    case SYS_ACCEPT:
        return __sys_accept4(s(0), static_cast<sockaddr __user*>(p(1)), static_cast<int __user*>(p(2)), 0);
    case SYS_GETSOCKNAME:
        return __sys_getsockname(s(0), static_cast<sockaddr __user*>(p(1)), static_cast<int __user*>(p(2)));
    case SYS_GETPEERNAME:
        return __sys_getpeername(s(0), static_cast<sockaddr __user*>(p(1)), static_cast<int __user*>(p(2)));
    case SYS_SOCKETPAIR:
        return __sys_socketpair(s(0), s(1), s(2), static_cast<int __user*>(p(3)));
    case SYS_SEND:
        // The length is taken from a directly, not through s, so sizes of 2 GiB and above stay
        // positive when widened to size_t.
        return __sys_sendto(s(0), p(1), a[2], a[3], nullptr, 0);
    case SYS_SENDTO:
        return __sys_sendto(s(0), p(1), a[2], a[3], static_cast<sockaddr __user*>(p(4)), s(5));
    case SYS_RECV:
        return __sys_recvfrom(s(0), p(1), a[2], a[3], nullptr, nullptr);
    case SYS_RECVFROM:
        return __sys_recvfrom(s(0), p(1), a[2], a[3], static_cast<sockaddr __user*>(p(4)),
                              static_cast<int __user*>(p(5)));
    case SYS_SHUTDOWN:
        return __sys_shutdown(s(0), s(1));
    case SYS_SETSOCKOPT:
        return __sys_setsockopt(s(0), s(1), s(2), static_cast<char __user*>(p(3)), s(4));
    case SYS_GETSOCKOPT:
        return __sys_getsockopt(s(0), s(1), s(2), static_cast<char __user*>(p(3)), static_cast<int __user*>(p(4)));
    case SYS_SENDMSG:
        return __sys_sendmsg(s(0), static_cast<user_msghdr __user*>(p(1)), a[2]);
    case SYS_SENDMMSG:
        return __sys_sendmmsg(s(0), static_cast<mmsghdr __user*>(p(1)), a[2], a[3]);
    case SYS_RECVMSG:
        return __sys_recvmsg(s(0), static_cast<user_msghdr __user*>(p(1)), a[2]);
    case SYS_RECVMMSG:
        // The timeout goes in the last parameter, so it is read and written back in the 32-bit
        // layout.
        return __sys_recvmmsg(s(0), static_cast<mmsghdr __user*>(p(1)), a[2], a[3], nullptr, p(4));
    case SYS_ACCEPT4:
        return __sys_accept4(s(0), static_cast<sockaddr __user*>(p(1)), static_cast<int __user*>(p(2)), s(3));
    default:
        return -EINVAL;
    }
}

}  // namespace orvek
