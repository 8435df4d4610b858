// AF_UNIX socket records and their life: creation, release and destruction,
// the protocol and operation tables, names and queue lengths, ioctls, the
// credentials and files every message buffer carries, and the family's
// registration with its per-namespace tables.
#include <orvek/capability.h>
#include <orvek/cred.h>
#include <orvek/datagram.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/init.h>
#include <orvek/net_namespace.h>
#include <orvek/pid.h>
#include <orvek/printk.h>
#include <orvek/resource.h>
#include <orvek/sched.h>
#include <orvek/sched/signal.h>
#include <orvek/signal.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/termios.h>
#include <orvek/uaccess.h>

#include "af_unix_internal.h"

namespace orvek {

// Gives AF_UNIX sockets their beginning and end, and gives message buffers the sender's
// credentials and files. A new socket passes from unix_create, which picks the operation table, to
// unix_create1, which counts it, fills its record and enters it in the namespace's table of
// unbound sockets. unix_release_sock cuts a socket off from its peer, path and queue, while its
// name and its place in unix_sock_count last until unix_sock_destructor runs. Files enter a buffer
// through unix_scm_to_skb and leave it through unix_detach_fds, or through unix_wfree when it is
// freed. af_unix_init must run before the rest, because it registers the protocols, the family and
// the per-namespace data.
constinit atomic_t unix_sock_count = {0};

namespace {

// Filled in through unix_net_ops.id when the namespace operations are registered; unix_pernet
// depends on it.
unsigned int unix_net_id;

// Empty because unix_release_sock does the teardown; unix_release still calls close through
// sk_prot, so a replaced protocol table gets its turn first.
void unix_close(struct sock*, long) {}
void unix_unhash(struct sock*) {}
bool unix_bpf_bypass_getsockopt(int level, int optname) { return level == SOL_SOCKET && optname == SO_PEERPIDFD; }

// Unread bytes of a socket that dies: the peer gets ECONNRESET.
bool unix_has_unread(struct sock* sk, int embrion)
{
    // An embryo is a connection still waiting in a listener's queue. Nobody accepted it, so its
    // peer gets the reset even if it sent nothing.
    if (embrion)
        return true;
    sk_buff* skb = skb_peek(&sk->sk_receive_queue);
    if (!skb)
        return false;
    // A fully read buffer can still be at the head, so its presence alone proves nothing. A lone
    // buffer with 0 bytes left gives false; the same buffer with another behind it gives true,
    // whatever the second one holds.
    return unix_skb_len(skb) || !skb_queue_is_last(&sk->sk_receive_queue, skb);
}

void unix_sock_destructor(struct sock* sk)
{
    unix_sock* u = unix_sk(sk);
    skb_queue_purge(&sk->sk_receive_queue);
    if (!sock_flag(sk, SOCK_DEAD)) {
        pr_info("unix: Attempt to release alive unix socket: %p\n", sk);
        return;
    }
    // The name is kept until here, so unix_getname can still copy it from a released peer as long
    // as it holds a reference.
    if (u->addr)
        unix_release_addr(u->addr);
    // Takes back the increment made in unix_create1; the line below does the same for the in-use
    // count.
    atomic_dec(&unix_sock_count);
    sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
}

}  // namespace

unix_net* unix_pernet(const net* n) { return static_cast<unix_net*>(net_generic(n, unix_net_id)); }

constinit proto unix_dgram_proto = [] {
    proto p{};
    p.close = unix_close;
    p.bpf_bypass_getsockopt = unix_bpf_bypass_getsockopt;
    p.psock_update_sk_prot = unix_dgram_bpf_update_proto;
    p.obj_size = sizeof(unix_sock);
    // The rest of the name is zero from the value initialization, which terminates the string.
    p.name[0] = 'U', p.name[1] = 'N', p.name[2] = 'I', p.name[3] = 'X';
    return p;
}();

constinit proto unix_stream_proto = [] {
    proto p{};
    p.close = unix_close;
    p.bpf_bypass_getsockopt = unix_bpf_bypass_getsockopt;
    p.unhash = unix_unhash;
    p.psock_update_sk_prot = unix_stream_bpf_update_proto;
    p.obj_size = sizeof(unix_sock);
    const char name[] = "UNIX-STREAM";
    // sizeof counts the terminating zero, so 12 bytes are copied for the 11 letters.
    for (unsigned i = 0; i < sizeof(name); i++)
        p.name[i] = name[i];
    return p;
}();

// ---- Creation and release ------------------------------------------------------------

struct sock* unix_create1(net* n, socket* sock, int kern, int type)
{
    // The count is raised before it is compared, so two creators at once cannot both take the last
    // place. With get_max_files() at 1000, the 2000th socket passes and the 2001st gets -ENFILE.
    // The failure paths below must lower the count again.
    if (unsigned(atomic_inc_return(&unix_sock_count)) > 2 * get_max_files()) {
        atomic_dec(&unix_sock_count);
        return static_cast<struct sock*>(ERR_PTR(-ENFILE));
    }
    // SOCK_SEQPACKET also takes the datagram protocol here, although its operation table connects
    // and accepts as streams do.
    proto* prot = type == SOCK_STREAM ? &unix_stream_proto : &unix_dgram_proto;
    struct sock* sk = sk_alloc(n, AF_UNIX, GFP_KERNEL, prot, kern);
    if (!sk) {
        atomic_dec(&unix_sock_count);
        return static_cast<struct sock*>(ERR_PTR(-ENOMEM));
    }
    sock_init_data(sock, sk);
    sk->sk_type = u16(type);
    sk->sk_allocation = GFP_KERNEL_ACCOUNT;
    sk->sk_write_space = unix_write_space;
    // The namespace's setting is read once, at creation; unix_net_init starts it at 10.
    sk->sk_max_ack_backlog = u32(unix_pernet(n)->max_dgram_qlen);
    // Once this is set, the counts are given back by the destructor and no longer by this
    // function.
    sk->sk_destruct = unix_sock_destructor;
    unix_sock* u = unix_sk(sk);
    u->addr = nullptr;
    u->listener = nullptr;
    u->gc_vertex = nullptr;
    u->fs_path = {};
    u->peer = nullptr;
    u->oob_buffer = nullptr;
    mutex_init(&u->iolock);
    mutex_init(&u->bindlock);
    init_waitqueue_head(&u->peer_wq.wait);
    u->peer_wq.fasync_list = nullptr;
    u->peer_wq.flags = 0;
    init_waitqueue_func_entry(&u->peer_wake, unix_dgram_peer_wake_relay);
    u->peer_wake.task = nullptr;
    atomic_set(&u->scm_fds, 0);
    u->scm_unix_fds = 0;
    // Comes after the fields are set, since the table makes the socket reachable by others.
    unix_insert_unbound_socket(n, sk);
    sock_prot_inuse_add(n, prot, 1);
    return sk;
}

namespace {

int unix_create(net* n, socket* sock, int protocol, int kern)
{
    if (protocol && protocol != AF_UNIX)
        return -EPROTONOSUPPORT;
    sock->state = SS_UNCONNECTED;
    switch (sock->type) {
    case SOCK_STREAM:
        sock->ops = &unix_stream_ops;
        break;
    case SOCK_RAW:
        // A raw socket becomes a datagram one for good: the changed type is what unix_create1
        // receives below.
        sock->type = SOCK_DGRAM;
        [[fallthrough]];
    case SOCK_DGRAM:
        sock->ops = &unix_dgram_ops;
        break;
    case SOCK_SEQPACKET:
        sock->ops = &unix_seqpacket_ops;
        break;
    default:
        return -ESOCKTNOSUPPORT;
    }
    struct sock* sk = unix_create1(n, sock, kern, sock->type);
    return IS_ERR(sk) ? int(PTR_ERR(sk)) : 0;
}

}  // namespace

// Tears the socket down in a fixed order: out of the table, marked dead and closed, parted from
// its peer, its queue emptied, then its path and reference dropped. embrion is nonzero for a
// connection that a closing listener never accepted. The memory goes only with the last reference,
// so others holding one may still look at the socket.
void unix_release_sock(struct sock* sk, int embrion)
{
    unix_sock* u = unix_sk(sk);
    unix_remove_socket(sock_net(sk), sk);

    sock_orphan(sk);
    WRITE_ONCE(sk->sk_shutdown, SHUTDOWN_MASK);
    // The path moves to a local, so the field is already empty while the reference is dropped
    // further down.
    path p = u->fs_path;
    u->fs_path = {};
    // Saved before it is overwritten, because the loop below must know whether this was a
    // listener.
    u8 state = sk->sk_state;
    sk->sk_state = TCP_CLOSE;
    // Must be asked before the queue is emptied below, or the peer would never see ECONNRESET.
    bool unread = unix_has_unread(sk, embrion);
    struct sock* skpair = unix_peer(sk);
    u->peer = nullptr;
    u->oob_buffer = nullptr;

    wake_up_interruptible_all(&u->peer_wq.wait);

    if (skpair) {
        // Connected types tell the peer that both directions are over; a datagram peer can go on
        // with other senders and is not shut down.
        if (sk->sk_type == SOCK_STREAM || sk->sk_type == SOCK_SEQPACKET) {
            WRITE_ONCE(skpair->sk_shutdown, SHUTDOWN_MASK);
            // The error is stored before the state change wakes the peer, so the woken task finds
            // it.
            if (unread)
                WRITE_ONCE(skpair->sk_err, ECONNRESET);
            skpair->sk_state_change(skpair);
            sk_wake_async(skpair, SOCK_WAKE_WAITD, POLL_HUP_BAND);
        }
        unix_dgram_peer_wake_disconnect(sk, skpair);
        // Drops the reference that the peer pointer held; the pointer itself was cleared above.
        sock_put(skpair);
    }

    while (sk_buff* skb = skb_dequeue(&sk->sk_receive_queue)) {
        // In a listener's queue each buffer stands for a pending connection, and skb->sk is its
        // embryo socket. It is released while the buffer still exists.
        if (state == TCP_LISTEN)
            unix_release_sock(skb->sk, 1);
        UNIXCB(skb)->cb_consumed = skb->len;
        kfree_skb(skb);
    }
    if (p.dentry)
        path_put(&p);
    // The destructor runs from here if this was the last reference.
    sock_put(sk);
    // The release may have freed the last reference to a cycle.
    if (READ_ONCE(unix_inflight_total))
        unix_gc();
}

// A socket without a record returns 0, so a second call does nothing: sock->sk is cleared at the
// end.
int unix_release(socket* sock)
{
    struct sock* sk = sock->sk;
    if (!sk)
        return 0;
    sk->sk_prot->close(sk, 0);
    unix_release_sock(sk, 0);
    sock->sk = nullptr;
    return 0;
}

// The caller must drop the returned reference with sock_put; null means no peer.
struct sock* unix_peer_get(struct sock* s)
{
    struct sock* peer = unix_peer(s);
    if (peer)
        sock_hold(peer);
    return peer;
}

// ---- Names and queue lengths -------------------------------------------------------------

int unix_getname(socket* sock, sockaddr* uaddr, int peer)
{
    struct sock* sk = sock->sk;
    if (peer) {
        sk = unix_peer_get(sk);
        if (!sk)
            return -ENOTCONN;
    } else {
        // Held here too, so that the single sock_put at the end balances both branches.
        sock_hold(sk);
    }
    // The acquire load ensures that a name record seen here is seen with its length and bytes
    // filled in.
    unix_name_rec* addr = smp_load_acquire(&unix_sk(sk)->addr);
    int len;
    if (!addr) {
        uaddr->sa_family = AF_UNIX;
        // An unnamed socket reports only the family field, with no path bytes.
        len = int(offsetof(sockaddr_un, sun_path));
    } else {
        len = addr->len;
        memcpy(uaddr, addr->name, size_t(len));
    }
    sock_put(sk);
    return len;
}

// An unnamed sender leaves msg_name and msg_namelen as they were, and so does a receiver that
// passed no buffer.
void unix_copy_addr(msghdr* msg, struct sock* sk)
{
    unix_name_rec* addr = smp_load_acquire(&unix_sk(sk)->addr);
    if (addr && msg->msg_name) {
        msg->msg_namelen = addr->len;
        memcpy(msg->msg_name, addr->name, size_t(addr->len));
    }
}

int unix_set_peek_off(struct sock* sk, int val)
{
    unix_sock* u = unix_sk(sk);
    // A signal during the wait gives -EINTR with the offset unchanged.
    if (mutex_lock_interruptible(&u->iolock))
        return -EINTR;
    WRITE_ONCE(sk->sk_peek_off, val);
    mutex_unlock(&u->iolock);
    return 0;
}

long unix_inq_len(struct sock* sk)
{
    // A listener queues connections, not data, so there is no byte count to give.
    if (READ_ONCE(sk->sk_state) == TCP_LISTEN)
        return -EINVAL;
    spin_irqsave_guard g(&sk->sk_receive_queue.lock);
    long amount = 0;
    // Streams and seqpackets add up the unread bytes of the whole queue, datagrams report the
    // first message only. Buffers with 70 and 50 unread bytes give 120 on a stream; datagrams of
    // 100 and 50 bytes give 100.
    if (sk->sk_type == SOCK_STREAM || sk->sk_type == SOCK_SEQPACKET) {
        for (sk_buff* skb = sk->sk_receive_queue.next; skb != skb_queue_as_skb(&sk->sk_receive_queue);
             skb = skb->next)
            amount += unix_skb_len(skb);
    } else if (sk_buff* skb = skb_peek(&sk->sk_receive_queue)) {
        amount = skb->len;
    }
    return amount;
}

// This is the memory charged for buffers not yet freed, so it includes their overhead and exceeds
// the payload.
long unix_outq_len(struct sock* sk) { return sk_wmem_alloc_get(sk); }

namespace {

int unix_open_file(struct sock* sk)
{
    if (!ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN))
        return -EPERM;
    unix_sock* u = unix_sk(sk);
    // A socket with a name but no file behind it also ends here, since only fs_path leads to
    // something to open.
    if (!smp_load_acquire(&u->addr) || !u->fs_path.dentry)
        return -ENOENT;
    path p = u->fs_path;
    // The copy needs its own reference for the time of the open; each way out below drops it.
    path_get(&p);
    int fd = get_unused_fd_flags(O_CLOEXEC);
    if (fd < 0) {
        path_put(&p);
        return fd;
    }
    // O_PATH gives a handle on the file's place in the filesystem and does not connect to the
    // socket.
    file* f = dentry_open(&p, O_PATH, current_cred());
    path_put(&p);
    if (IS_ERR(f)) {
        put_unused_fd(unsigned(fd));
        return int(PTR_ERR(f));
    }
    // Comes last because other threads can use the descriptor from here on, and it can no longer
    // be taken back with put_unused_fd.
    fd_install(unsigned(fd), f);
    return fd;
}

}  // namespace

int unix_ioctl(socket* sock, unsigned int cmd, unsigned long arg)
{
    struct sock* sk = sock->sk;
    int __user* uarg = reinterpret_cast<int __user*>(arg);
    long amount;
    switch (cmd) {
    case TIOCOUTQ:  // SIOCOUTQ
        amount = unix_outq_len(sk);
        return put_user(int(amount), uarg) ? -EFAULT : 0;
    case FIONREAD:  // SIOCINQ
        amount = unix_inq_len(sk);
        // Passes on the -EINVAL of a listening socket instead of storing it as a length.
        if (amount < 0)
            return int(amount);
        return put_user(int(amount), uarg) ? -EFAULT : 0;
    case SIOCUNIXFILE:
        return unix_open_file(sk);
    case SIOCATMARK: {
        if (sk->sk_type != SOCK_STREAM)
            return -EOPNOTSUPP;
        sk_buff* skb = skb_peek(&sk->sk_receive_queue);
        int answ = skb && skb == READ_ONCE(unix_sk(sk)->oob_buffer);
        return put_user(answ, uarg) ? -EFAULT : 0;
    }
    default:
        return -ENOIOCTLCMD;
    }
}

// ---- Credentials and files of message buffers --------------------------------------------

namespace {

// Files in flight through AF_UNIX sockets by their sending user.
bool too_many_unix_fds(task_struct* p)
{
    // The count covers all of the user's processes, while the limit is that of p alone. With a
    // limit of 1024, a count of 1024 still passes; 1025 is refused unless the caller has one of
    // the two capabilities.
    user_struct* user = current_cred()->user;
    if (unlikely(READ_ONCE(user->unix_files_in_flight) > p->signal->rlimits[RLIMIT_NOFILE_INDEX][0]))
        return !capable(CAP_SYS_RESOURCE) && !capable(CAP_SYS_ADMIN);
    return false;
}

}  // namespace

// Gives the buffer its own hold on the sender's pid and, if send_fds is set, its own copy of the
// file list. On an error the caller still has to free the buffer, and unix_wfree then releases
// whatever was attached so far.
int unix_scm_to_skb(scm_cookie* scm, sk_buff* skb, bool send_fds)
{
    unix_cb* cb = UNIXCB(skb);
    cb->cb_pid = get_pid(scm->pid_ref);
    cb->cb_uid = scm->creds.uid;
    cb->cb_gid = scm->creds.gid;
    // Cleared before anything can fail, so the destructor never meets a stale pointer.
    cb->cb_files = nullptr;
    cb->cb_consumed = 0;
    // Replaces the plain write-memory destructor; unix_wfree therefore ends by calling sock_wfree
    // itself.
    skb->destructor = unix_wfree;
    if (scm->file_list && send_fds) {
        if (too_many_unix_fds(current))
            return -ETOOMANYREFS;
        cb->cb_files = scm_fp_dup(scm->file_list);
        if (!cb->cb_files)
            return -ENOMEM;
        if (unix_prepare_fpl(cb->cb_files))
            return -ENOMEM;
    }
    return 0;
}

void unix_wfree(sk_buff* skb)
{
    unix_cb* cb = UNIXCB(skb);
    scm_cookie scm = {};
    scm.pid_ref = cb->cb_pid;
    scm.file_list = cb->cb_files;
    cb->cb_pid = nullptr;
    cb->cb_files = nullptr;
    // Runs before __scm_destroy, which gives up the list that this call still needs.
    if (scm.file_list)
        unix_destroy_fpl(scm.file_list);
    put_pid(scm.pid_ref);
    scm.pid_ref = nullptr;
    if (scm.file_list)
        __scm_destroy(&scm);
    // Last, because it returns the buffer's charge to the sending socket and may drop that
    // socket's final hold.
    sock_wfree(skb);
}

void maybe_add_creds(sk_buff* skb, const socket* sock, const struct sock* other)
{
    if (UNIXCB(skb)->cb_pid)
        return;
    // A receiver without a socket, such as a connection not yet accepted, cannot say whether it
    // wants credentials, so they are attached in case it does.
    if (unix_passcred(sock) || !other->sk_socket || unix_passcred(other->sk_socket)) {
        // Takes a reference on the pid, which unix_wfree puts back.
        UNIXCB(skb)->cb_pid = get_task_pid(current, PIDTYPE_TGID);
        UNIXCB(skb)->cb_uid = current_uid();
        UNIXCB(skb)->cb_gid = current_gid();
    }
}

void unix_account_fds(struct sock* other, sk_buff* skb)
{
    if (UNIXCB(skb)->cb_files) {
        // Counted on the receiving socket; unix_detach_fds subtracts the same number when uncount
        // is set.
        atomic_add(UNIXCB(skb)->cb_files->nr_files, &unix_sk(other)->scm_fds);
        unix_add_edges(UNIXCB(skb)->cb_files, unix_sk(other));
    }
}

void unix_detach_fds(struct sock* sk, scm_cookie* scm, sk_buff* skb, bool uncount)
{
    scm_file_list* fp = UNIXCB(skb)->cb_files;
    if (!fp)
        return;
    if (uncount)
        atomic_sub(fp->nr_files, &unix_sk(sk)->scm_fds);
    unix_destroy_fpl(fp);
    // The list is moved, not copied: the cookie owns it now, and clearing the buffer's pointer
    // keeps unix_wfree from releasing it a second time.
    scm->file_list = fp;
    UNIXCB(skb)->cb_files = nullptr;
}

int unix_peek_fds(scm_cookie* scm, sk_buff* skb)
{
    if (!UNIXCB(skb)->cb_files)
        return 0;
    // Peeking copies the list, so the buffer keeps its files for the real read.
    scm->file_list = scm_fp_dup(UNIXCB(skb)->cb_files);
    unix_peek_fpl(UNIXCB(skb)->cb_files);
    return scm->file_list ? 0 : -ENOMEM;
}

bool unix_skb_scm_eq(const sk_buff* skb, const scm_cookie* scm)
{
    const unix_cb* cb = UNIXCB(skb);
    // Pids are compared by pointer, so a buffer without credentials matches only a cookie whose
    // pid is null as well.
    return cb->cb_pid == scm->pid_ref && cb->cb_uid == scm->creds.uid && cb->cb_gid == scm->creds.gid;
}

// ---- Tables and registration -------------------------------------------------------------

const proto_ops unix_stream_ops = {
    .family = AF_UNIX,
    .release = unix_release,
    .bind = unix_bind,
    .connect = unix_stream_connect,
    .socketpair = unix_socketpair,
    .accept = unix_accept,
    .getname = unix_getname,
    .poll = unix_poll,
    .ioctl = unix_ioctl,
    .listen = unix_listen,
    .shutdown = unix_shutdown,
    .show_fdinfo = unix_show_fdinfo,
    .sendmsg = unix_stream_sendmsg,
    .recvmsg = unix_stream_recvmsg,
    .mmap = sock_no_mmap,
    .splice_read = unix_stream_splice_read,
    .set_peek_off = unix_set_peek_off,
    .read_skb = unix_stream_read_skb,
};

const proto_ops unix_dgram_ops = {
    .family = AF_UNIX,
    .release = unix_release,
    .bind = unix_bind,
    .connect = unix_dgram_connect,
    .socketpair = unix_socketpair,
    .accept = sock_no_accept,
    .getname = unix_getname,
    .poll = unix_dgram_poll,
    .ioctl = unix_ioctl,
    .listen = sock_no_listen,
    .shutdown = unix_shutdown,
    .show_fdinfo = unix_show_fdinfo,
    .sendmsg = unix_dgram_sendmsg,
    .recvmsg = unix_dgram_recvmsg,
    .mmap = sock_no_mmap,
    .set_peek_off = unix_set_peek_off,
    .read_skb = unix_read_skb,
};

// Connects, listens and accepts with the stream functions but polls with the datagram one; sending
// and receiving have functions of their own.
const proto_ops unix_seqpacket_ops = {
    .family = AF_UNIX,
    .release = unix_release,
    .bind = unix_bind,
    .connect = unix_stream_connect,
    .socketpair = unix_socketpair,
    .accept = unix_accept,
    .getname = unix_getname,
    .poll = unix_dgram_poll,
    .ioctl = unix_ioctl,
    .listen = unix_listen,
    .shutdown = unix_shutdown,
    .show_fdinfo = unix_show_fdinfo,
    .sendmsg = unix_seqpacket_sendmsg,
    .recvmsg = unix_seqpacket_recvmsg,
    .mmap = sock_no_mmap,
    .set_peek_off = unix_set_peek_off,
};

namespace {

const net_proto_family unix_family_ops = {
    .family = AF_UNIX,
    .create = unix_create,
};

int unix_net_init(net* n)
{
    unix_net* un = unix_pernet(n);
    // Set before the sysctl is registered, so that the setting has its value once it can be read.
    un->max_dgram_qlen = 10;
    int err = unix_sysctl_register(n);
    if (err)
        return err;
    unix_table_init(&un->table);
    err = unix_proc_init(n);
    // Only the sysctl needs undoing, as it is the one registration made before this step.
    if (err)
        unix_sysctl_unregister(n);
    return err;
}

void unix_net_exit(net* n)
{
    unix_sysctl_unregister(n);
    unix_proc_exit(n);
}

// With id and size given, the namespace core allocates a unix_net for each namespace before
// calling init, which is why unix_net_init can fetch it at once.
pernet_operations unix_net_ops = {
    .list = {},
    .init = unix_net_init,
    .exit = unix_net_exit,
    .id = &unix_net_id,
    .size = sizeof(unix_net),
};

}  // namespace

// Each failure undoes the earlier registrations in reverse order, so a failed start leaves neither
// protocol nor family behind.
int af_unix_init()
{
    int rc = proto_register(&unix_dgram_proto, 1);
    if (rc) {
        pr_crit("unix: %s: Cannot create unix_sock SLAB cache!\n", "af_unix_init");
        return rc;
    }
    rc = proto_register(&unix_stream_proto, 1);
    if (rc) {
        pr_crit("unix: %s: Cannot create unix_sock SLAB cache!\n", "af_unix_init");
        proto_unregister(&unix_dgram_proto);
        return rc;
    }
    sock_register(&unix_family_ops);
    // Also runs unix_net_init for the namespaces that already exist, so its error can come from
    // there.
    rc = register_pernet_subsys(&unix_net_ops);
    if (rc) {
        sock_unregister(AF_UNIX);
        proto_unregister(&unix_stream_proto);
        proto_unregister(&unix_dgram_proto);
        return rc;
    }
    unix_bpf_iter_register();
    unix_bpf_build_proto();
    return 0;
}

fs_initcall(af_unix_init);

}  // namespace orvek
