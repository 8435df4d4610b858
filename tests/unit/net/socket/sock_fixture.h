// The socket tests' fixture: a small datagram family ("TDGRAM", family 27)
// registered once, whose sockets deliver each send to their socketpair peer
// through the receive queue, with knobs that script its answers; and a test
// base with simulated user memory (a missing page right after it) and the
// socket calls made straight on their handlers.
#pragma once

#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/arch/pgtable.h>
#include <orvek/arch/ptrace.h>
#include <orvek/arch/tlbflush.h>
#include <orvek/console.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/host/platform.h>
#include <orvek/net.h>
#include <orvek/net_namespace.h>
#include <orvek/nsproxy.h>
#include <orvek/rcupdate.h>
#include <orvek/sched.h>
#include <orvek/scm.h>
#include <orvek/skbuff.h>
#include <orvek/slab.h>
#include <orvek/sock.h>
#include <orvek/task_work.h>
#include <orvek/uaccess.h>

namespace socktest {

using namespace orvek;

// Gives socket tests a small protocol family and a base class to drive it. A send allocates a
// buffer charged to the sender, copies the message in, drops that charge and queues the buffer on
// the peer; a receive takes it off that queue and copies it out. Tests steer and watch both ends
// through the one control object behind ctl(), which SetUp replaces before each test. SetUp also
// registers the family if needed and maps fresh user pages. Descriptors opened through socket_fd
// and pair are remembered in fds, and TearDown closes them while the mapping is still in place.
inline std::vector<std::string>& module_requests()
{
    static std::vector<std::string> v;
    return v;
}

// Signals sent through send_sig, in order.
inline std::vector<int>& signals_sent()
{
    static std::vector<int> v;
    return v;
}

// Console output captured as text while in scope.
inline std::string log_text;
// Appends by length, so the text need not end in a zero byte.
inline void log_capture(console*, const char* text, unsigned len) { log_text.append(text, len); }
// Registers the address of its own member, so the object must stay where it was built until its
// destructor runs. Captures share log_text, and starting a second one empties what the first
// collected.
struct console_capture {
    console con = {"capture", log_capture, CON_ENABLED, 0, nullptr};
    console_capture()
    {
        // Registering before clearing discards whatever reaches the new console during
        // registration itself.
        register_console(&con);
        log_text.clear();
    }
    ~console_capture() { unregister_console(&con); }
    const std::string& text() const { return log_text; }
};

constexpr int TDGRAM_FAMILY = 27;

// The sock must stay the first member: tdgram_sk turns a sock pointer into this type by a plain
// cast. peer is a borrowed pointer, null when unconnected, and addr holds addrlen meaningful
// bytes, none before a bind.
struct tdgram_sock {
    struct sock sk;
    tdgram_sock* peer;
    sockaddr_storage addr;
    int addrlen;
};
inline tdgram_sock* tdgram_sk(struct sock* sk) { return reinterpret_cast<tdgram_sock*>(sk); }

// What the family saw and what it is told to answer.
struct tdgram_control {
    // Each receive call pops one entry before looking at the queue, and an empty deque means
    // normal receives. With {0, -EINTR} the first call delivers and the second returns -EINTR,
    // leaving its datagram queued.
    std::deque<int> recv_results;  // 0: receive normally; else this error
    // Popped only after a buffer was dequeued, so a scripted error or an empty queue does not use
    // up an entry.
    std::deque<unsigned> recv_out_flags;  // message flags each receive adds, in turn
    // The default is the largest size_t, which leaves a send uncut. A smaller value makes sends
    // partial.
    size_t send_limit = ~size_t(0);  // bytes one send takes at most
    int accept_error = 0;
    bool getname_fails = false;
    int create_error = 0;
    // Seen by the last send.
    int send_calls = 0;
    int last_namelen = 0;
    std::string last_name;
    unsigned last_flags = 0;
    int omem_during_send = 0;
    size_t last_controllen = 0;
    std::string last_control;
    // Backlog processing and lock releases.
    std::vector<std::string> backlog_seen;
    int release_cb_calls = 0;
    // Runs inside the release callback, after release_cb_calls was raised, so the hook sees a
    // count that includes its own call.
    std::function<void(struct sock*)> on_release_cb;
    int destroyed = 0;
};

inline tdgram_control& ctl()
{
    static tdgram_control c;
    return c;
}

// The protocol's memory pool.
inline atomic_t tdgram_memory_allocated;
// Drift in pages not yet folded into tdgram_memory_allocated; the pool's true usage is the sum of
// the two.
inline int tdgram_fw_alloc;
inline s64 tdgram_sockets_allocated;
inline unsigned long tdgram_memory_pressure;
// Limits in pages: up to the first a charge passes, above the second the pool is under pressure,
// and above the third it is full. Some tests depend on these numbers.
inline long tdgram_sysctl_mem[3] = {1000, 2000, 3000};
inline int tdgram_sysctl_rmem[3] = {4096, 65536, 180224};
inline int tdgram_sysctl_wmem[3] = {4096, 65536, 180224};

inline void tdgram_release_cb(struct sock* sk)
{
    ctl().release_cb_calls++;
    if (ctl().on_release_cb)
        ctl().on_release_cb(sk);
}

inline void tdgram_destroy(struct sock* sk)
{
    skb_queue_purge(&sk->sk_receive_queue);
    skb_queue_purge(&sk->sk_error_queue);
    ctl().destroyed++;
}

// Takes ownership of the buffer, so the payload is copied into the record before the buffer is
// freed.
inline int tdgram_backlog_rcv(struct sock* sk, sk_buff* skb)
{
    ctl().backlog_seen.emplace_back(reinterpret_cast<const char*>(skb->data), skb->len);
    kfree_skb(skb);
    (void)sk;
    return 0;
}

// Built by a lambda because name is an array that has to be filled by copying. Hooks not set here
// stay null, enter_memory_pressure among them, until a test installs one.
inline proto tdgram_proto = [] {
    proto p{};
    p.release_cb = tdgram_release_cb;
    p.destroy = tdgram_destroy;
    p.memory_allocated = &tdgram_memory_allocated;
    p.per_cpu_fw_alloc = &tdgram_fw_alloc;
    p.sockets_allocated = &tdgram_sockets_allocated;
    p.memory_pressure = &tdgram_memory_pressure;
    p.sysctl_mem = tdgram_sysctl_mem;
    p.sysctl_wmem = tdgram_sysctl_wmem;
    p.sysctl_rmem = tdgram_sysctl_rmem;
    // Makes each allocation large enough for the whole tdgram_sock; tdgram_init_sock writes peer
    // and addrlen, which lie beyond the embedded sock.
    p.obj_size = sizeof(tdgram_sock);
    std::strcpy(p.name, "TDGRAM");
    return p;
}();

// Declared ahead because the operations table needs their addresses, while the bodies come after
// the test base.
int tdgram_release(socket* sock);
int tdgram_bind(socket* sock, sockaddr* addr, int len);
int tdgram_socketpair(socket* a, socket* b);
int tdgram_accept(socket* sock, socket* newsock, int flags, bool kern);
int tdgram_getname(socket* sock, sockaddr* addr, int peer);
__poll_t tdgram_poll(file* f, socket* sock, poll_table* wait);
int tdgram_sendmsg(socket* sock, msghdr* m, size_t len);
int tdgram_recvmsg(socket* sock, msghdr* m, size_t len, int flags);
int tdgram_listen(socket* sock, int backlog);
int tdgram_shutdown(socket* sock, int how);

inline const proto_ops tdgram_ops = {
    .family = TDGRAM_FAMILY,
    .owner = nullptr,
    .release = tdgram_release,
    .bind = tdgram_bind,
    .connect = sock_no_connect,
    .socketpair = tdgram_socketpair,
    .accept = tdgram_accept,
    .getname = tdgram_getname,
    .poll = tdgram_poll,
    .ioctl = nullptr,
    .gettstamp = sock_gettstamp,
    .listen = tdgram_listen,
    .shutdown = tdgram_shutdown,
    .setsockopt = nullptr,
    .getsockopt = nullptr,
    .show_fdinfo = nullptr,
    .sendmsg = tdgram_sendmsg,
    .recvmsg = tdgram_recvmsg,
    .mmap = nullptr,
    .splice_read = nullptr,
    .splice_eof = nullptr,
    .set_peek_off = sk_set_peek_off_op,
    .peek_len = nullptr,
    .read_sock = nullptr,
    .read_skb = nullptr,
    .sendmsg_locked = nullptr,
    .set_rcvlowat = nullptr,
};

// Shared by create and accept. The socket gets its operations only once the sock exists, so a
// failed allocation leaves it untouched. Clearing addrlen is enough to mark the sock unbound.
inline int tdgram_init_sock(net* net, socket* sock, int protocol, int kern)
{
    struct sock* sk = sk_alloc(net, TDGRAM_FAMILY, GFP_KERNEL, &tdgram_proto, kern);
    if (!sk)
        return -ENOBUFS;
    sock->ops = &tdgram_ops;
    sock_init_data(sock, sk);
    sk->sk_protocol = u16(protocol);
    sk->sk_backlog_rcv = tdgram_backlog_rcv;
    tdgram_sk(sk)->peer = nullptr;
    tdgram_sk(sk)->addrlen = 0;
    return 0;
}

inline int tdgram_create(net* net, socket* sock, int protocol, int kern)
{
    if (ctl().create_error) {
        // A failing create may leave half-set fields behind.
        sock->ops = &tdgram_ops;
        return ctl().create_error;
    }
    // Checked after the scripted error, so create_error wins even for a type the family does not
    // support.
    if (sock->type != SOCK_DGRAM && sock->type != SOCK_SEQPACKET)
        return -ESOCKTNOSUPPORT;
    return tdgram_init_sock(net, sock, protocol, kern);
}

inline const net_proto_family tdgram_family = {
    .family = TDGRAM_FAMILY,
    .create = tdgram_create,
    .owner = nullptr,
};

// Registers the family and its protocol once per executable.
inline void tdgram_register()
{
    static bool done = false;
    if (done)
        return;
    // A failed ASSERT returns from this function at once, which leaves done false, so a later test
    // tries again.
    ASSERT_EQ(proto_register(&tdgram_proto, 1), 0);
    ASSERT_EQ(sock_register(&tdgram_family), 0);
    done = true;
}

// ---- The test base ----------------------------------------------------------------

class SockTest : public ::testing::Test {
protected:
    static constexpr unsigned long UMEM = 0x20000000;
    static constexpr unsigned long UMEM_PAGES = 20;
    static constexpr unsigned long UMEM_SIZE = UMEM_PAGES * 4096;
    // UMEM is 20 pages, 0x14000 bytes, so this is 0x20014000. A buffer that starts just below it
    // and runs past it makes the user copy fault partway.
    static constexpr unsigned long HOLE = UMEM + UMEM_SIZE;  // nothing mapped here

    unsigned long pgdir = 0;
    std::vector<int> fds;

    void SetUp() override
    {
        tdgram_register();
        // Replacing the whole object also drops on_release_cb, which could otherwise refer to
        // locals of a finished test.
        ctl() = tdgram_control{};
        module_requests().clear();
        pgdir = host_pgdir_alloc();
        current->thread.page_dir = pgdir;
        ASSERT_EQ(host_user_map(pgdir, UMEM, UMEM_SIZE, _PAGE_USER | _PAGE_RW | _PAGE_DIRTY | _PAGE_ACCESSED), 0);
        // Every test maps the same addresses under a new page directory, so cached translations
        // from the previous one must go.
        local_flush_tlb_all();
    }
    void TearDown() override
    {
        for (int fd : fds)
            close_fd(unsigned(fd));
        fds.clear();
        settle();
        current->thread.page_dir = 0;
        local_flush_tlb_all();
    }
    static void settle()
    {
        // Closing may leave the last file put to task work, so that runs first; the wait for an
        // RCU grace period comes after it.
        task_work_run();
        synchronize_rcu();
    }
    static net* netns() { return current->nsproxy->net_ns; }
    static bool cloexec(int fd)
    {
        return test_bit(unsigned(fd), files_fdtable(current->files)->close_on_exec);
    }

    // ---- Calls ----
    static long call(long (*fn)(pt_regs*), std::initializer_list<unsigned long> args)
    {
        pt_regs r{};
        // Arguments go into consecutive registers from gpr[3], and the rest stay zero. For pair,
        // gpr[3] is 27 and gpr[6] is the address of the result array.
        int i = 3;
        for (unsigned long a : args)
            r.gpr[i++] = a;
        return fn(&r);
    }
    int socket_fd(int type = SOCK_DGRAM, int protocol = 0)
    {
        // The casts to unsigned are needed because a braced list of unsigned long rejects a
        // narrowing int; they also zero-extend the value.
        int fd = int(call(sys_socket, {unsigned(TDGRAM_FAMILY), unsigned(type), unsigned(protocol)}));
        if (fd >= 0)
            fds.push_back(fd);
        return fd;
    }
    // A connected pair; returns 0 or the error.
    int pair(int* a, int* b, int type = SOCK_DGRAM)
    {
        // The last 8 bytes of user memory, exactly two ints, so writing beyond them would hit the
        // hole. Anything a test stored there is overwritten.
        unsigned long sv = UMEM + UMEM_SIZE - 8;
        long r = call(sys_socketpair, {unsigned(TDGRAM_FAMILY), unsigned(type), 0, sv});
        if (r)
            return int(r);
        *a = get<int>(sv);
        *b = get<int>(sv + 4);
        fds.push_back(*a);
        fds.push_back(*b);
        return 0;
    }
    void close(int fd)
    {
        for (auto it = fds.begin(); it != fds.end(); ++it)
            if (*it == fd) {
                // Forgotten here so that TearDown does not close the number again, when it may
                // belong to a newer file.
                fds.erase(it);
                break;
            }
        close_fd(unsigned(fd));
        settle();
    }
    // Returns a borrowed pointer: the file reference from the lookup is dropped before returning,
    // so the sock is good only while something else, such as the open descriptor, keeps it.
    static struct sock* sk_of(int fd)
    {
        int err;
        socket* s = sockfd_lookup(fd, &err);
        if (!s)
            return nullptr;
        struct sock* sk = s->sk;
        fput(s->file);
        return sk;
    }

    // ---- User memory ----
    static void put_bytes(unsigned long at, const void* p, size_t n)
    {
        // The copy returns the number of bytes it could not transfer, so zero means complete
        // success.
        ASSERT_EQ(copy_to_user(reinterpret_cast<void __user*>(at), p, n), 0u);
    }
    template <typename T>
    static void put(unsigned long at, const T& v)
    {
        put_bytes(at, &v, sizeof(v));
    }
    template <typename T>
    static T get(unsigned long at)
    {
        T v{};
        EXPECT_EQ(copy_from_user(&v, reinterpret_cast<const void __user*>(at), sizeof(v)), 0u);
        return v;
    }
    static std::string get_str(unsigned long at, size_t n)
    {
        std::string s(n, '\0');
        EXPECT_EQ(copy_from_user(s.data(), reinterpret_cast<const void __user*>(at), n), 0u);
        return s;
    }
};

// ---- The family's operations ------------------------------------------------------

inline int tdgram_release(socket* sock)
{
    struct sock* sk = sock->sk;
    if (!sk)
        return 0;
    tdgram_sock* t = tdgram_sk(sk);
    if (t->peer) {
        // Both directions are cut, or the surviving end would queue its next send on a sock that
        // is gone. Afterwards its sends succeed and are discarded.
        t->peer->peer = nullptr;
        t->peer = nullptr;
    }
    sk_common_release(sk);
    return 0;
}

inline int tdgram_bind(socket* sock, sockaddr* addr, int len)
{
    tdgram_sock* t = tdgram_sk(sock->sk);
    std::memcpy(&t->addr, addr, size_t(len));
    t->addrlen = len;
    return 0;
}

inline int tdgram_socketpair(socket* a, socket* b)
{
    tdgram_sk(a->sk)->peer = tdgram_sk(b->sk);
    tdgram_sk(b->sk)->peer = tdgram_sk(a->sk);
    return 0;
}

// Waits for no connection: each successful call makes a new sock without a peer or an address. A
// scripted error is returned before anything is allocated.
inline int tdgram_accept(socket* sock, socket* newsock, int, bool kern)
{
    if (ctl().accept_error)
        return ctl().accept_error;
    int err = tdgram_init_sock(sock_net(sock->sk), newsock, 0, kern);
    if (err)
        return err;
    // The accepted socket starts with the listener's operations.
    newsock->ops = sock->ops;
    return 0;
}

inline int tdgram_getname(socket* sock, sockaddr* addr, int peer)
{
    if (ctl().getname_fails)
        return -ENOTCONN;
    tdgram_sock* t = tdgram_sk(sock->sk);
    if (peer) {
        if (!t->peer)
            return -ENOTCONN;
        // From here the same copy serves both ends. An unbound end yields length 0, which is
        // success, not an error.
        t = t->peer;
    }
    std::memcpy(addr, &t->addr, size_t(t->addrlen));
    return t->addrlen;
}

inline __poll_t tdgram_poll(file*, socket* sock, poll_table*)
{
    // Looks only at the receive queue and does not register on the poll table, so it reports the
    // state of the moment.
    return skb_queue_empty(&sock->sk->sk_receive_queue) ? 0u : 1u;
}

// Hands back the backlog it was given, which lets a test read the value that reached the handler.
inline int tdgram_listen(socket*, int backlog) { return backlog; }
inline int tdgram_shutdown(socket* sock, int how)
{
    // Adding one turns 0, 1 and 2 into the masks 1 (receive), 2 (send) and 3 (both); OR keeps a
    // side that was shut earlier.
    sock->sk->sk_shutdown |= u8(how + 1);
    return 0;
}

inline int tdgram_sendmsg(socket* sock, msghdr* m, size_t len)
{
    struct sock* sk = sock->sk;
    tdgram_control& c = ctl();
    c.send_calls++;
    c.last_namelen = m->msg_namelen;
    // Copied by length, because the message's buffers belong to the caller and may contain zero
    // bytes.
    c.last_name = m->msg_name ? std::string(static_cast<char*>(m->msg_name), size_t(m->msg_namelen)) : "";
    c.last_flags = m->msg_flags;
    c.omem_during_send = atomic_read(&sk->sk_omem_alloc);
    c.last_controllen = m->msg_controllen;
    // Control data is copied only when it lies in kernel memory; a user pointer must not be
    // dereferenced directly.
    c.last_control = m->msg_controllen && !m->msg_control_is_user
                         ? std::string(static_cast<char*>(m->msg_control), m->msg_controllen)
                         : "";
    // With len 10 and send_limit 4, four bytes are queued and 4 is returned, a partial send.
    size_t n = len < c.send_limit ? len : c.send_limit;
    int err;
    sk_buff* skb = sock_alloc_send_pskb(sk, n, 0, m->msg_flags & MSG_DONTWAIT, &err, 0);
    if (!skb)
        return err;
    void* to = skb_put(skb, unsigned(n));
    if (copy_from_iter(to, n, &m->msg_iter) != n) {
        kfree_skb(skb);
        return -EFAULT;
    }
    tdgram_sock* peer = tdgram_sk(sk)->peer;
    if (!peer) {
        kfree_skb(skb);
        return int(n);
    }
    // Ends the sender's write charge before the receiver is charged; otherwise unread data would
    // keep filling the sender's buffer.
    skb_orphan(skb);
    // A refused buffer still belongs to this function, which must free it.
    err = sock_queue_rcv_skb(&peer->sk, skb);
    if (err) {
        kfree_skb(skb);
        return err;
    }
    return int(n);
}

inline int tdgram_recvmsg(socket* sock, msghdr* m, size_t len, int flags)
{
    struct sock* sk = sock->sk;
    tdgram_control& c = ctl();
    if (!c.recv_results.empty()) {
        int r = c.recv_results.front();
        c.recv_results.pop_front();
        if (r)
            return r;
    }
    sk_buff* skb = skb_dequeue(&sk->sk_receive_queue);
    if (!skb)
        return -EAGAIN;
    // Receiving a 10-byte datagram into 4 bytes returns 4 and sets MSG_TRUNC. The other 6 bytes
    // are lost when the buffer is freed.
    size_t n = skb->len < len ? skb->len : len;
    if (n < skb->len)
        m->msg_flags |= MSG_TRUNC;
    if (!c.recv_out_flags.empty()) {
        m->msg_flags |= c.recv_out_flags.front();
        c.recv_out_flags.pop_front();
    }
    // The buffer has already left the queue, so a failed copy loses the datagram.
    if (copy_to_iter(skb->data, n, &m->msg_iter) != n) {
        kfree_skb(skb);
        return -EFAULT;
    }
    tdgram_sock* peer = tdgram_sk(sk)->peer;
    // The source is whatever the peer is bound to now, not when it sent. Once the peer has closed,
    // the name is left untouched.
    if (m->msg_name && peer) {
        std::memcpy(m->msg_name, &peer->addr, size_t(peer->addrlen));
        m->msg_namelen = peer->addrlen;
    }
    // Must come before the free, since it reads the buffer.
    sock_recv_cmsgs(m, sk, skb);
    kfree_skb(skb);
    (void)flags;
    return int(n);
}

}  // namespace socktest
