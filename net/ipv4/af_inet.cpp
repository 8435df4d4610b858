// The AF_INET family: the protocol switch, socket creation and release,
// the family's socket calls (bind, connect, listen, accept, getname,
// shutdown, the send and receive glue with automatic binding, ioctls) and
// the header rebuild of connection sockets.
//
// Locking: the switch lists change under inetsw_lock with bottom halves
// disabled and are read under RCU. Each socket call takes the socket lock
// for its own work; stream connect drops it while it sleeps and re-reads
// the state afterwards.
#include <orvek/capability.h>
#include <orvek/datagram.h>
#include <orvek/dst.h>
#include <orvek/arch/barrier.h>
#include <orvek/arp.h>
#include <orvek/atomic.h>
#include <orvek/errno.h>
#include <orvek/igmp.h>
#include <orvek/fcntl.h>
#include <orvek/if.h>
#include <orvek/inet_connection_sock.h>
#include <orvek/inetdevice.h>
#include <orvek/inet_hashtables.h>
#include <orvek/inet_sock.h>
#include <orvek/ip_options.h>
#include <orvek/kmod.h>
#include <orvek/l3mdev.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/printk.h>
#include <orvek/rculist.h>
#include <orvek/route.h>
#include <orvek/route_abi.h>
#include <orvek/sched.h>
#include <orvek/signal.h>
#include <orvek/skbuff.h>
#include <orvek/slab.h>
#include <orvek/sock_reuseport.h>
#include <orvek/tcp.h>
#include <orvek/transp_v6.h>
#include <orvek/uaccess.h>
#include <orvek/udp.h>
#include <orvek/wait.h>

#include "af_inet_internal.h"

namespace orvek {

// Implements the IPv4 socket calls as a layer over each protocol's sk_prot operations. inetsw
// keeps one list of protocol entries per socket type; creation searches it, takes the operations
// from the match and allocates the sock. Later calls arrive through one of three proto_ops tables,
// check and update state, and hand the work to sk_prot. A non-zero sk_num marks a sock as bound,
// and sends and datagram connects bind automatically when it is zero. Connect, accept and shutdown
// keep two states in step: sock->state as the user sees it and sk_state as the protocol does.
list_head inetsw[INETSW_TYPES];
spinlock_t inetsw_lock;

// ---- The protocol switch ----

int inet_protosw_add(list_head* table, spinlock_t* lock, inet_protosw* p, const char* family_name)
{
    // The type indexes the table, so it is checked before a list head is formed from it.
    if (p->type >= INETSW_TYPES) {
        pr_err("%s: Ignoring attempt to register invalid socket type %d\n", family_name, p->type);
        return -EINVAL;
    }
    spin_bh_guard guard(lock);
    // Permanent entries lead their list; the new entry goes behind them, in
    // front of every older non-permanent one.
    list_head* last_perm = &table[p->type];
    // last_perm ends at the last permanent entry, or at the head when there is none. With
    // permanent A and B and an older module entry M, the list becomes A, B, new, M, and since the
    // look-up takes the first match, the new entry wins over M.
    for (list_head* lh = last_perm->next; lh != &table[p->type]; lh = lh->next) {
        inet_protosw* answer = list_entry(lh, inet_protosw, list);
        if (!(answer->flags & INET_PROTOSW_PERMANENT))
            break;
        // Only permanent entries get this far, so a second non-permanent entry for the same
        // protocol is accepted and hides the older one.
        if (p->protocol == answer->protocol) {
            pr_err("%s: Attempt to override permanent protocol %d\n", family_name, p->protocol);
            return -EPERM;
        }
        last_perm = lh;
    }
    list_add_rcu(&p->list, last_perm);
    return 0;
}

// Permanent entries stay registered: the attempt is logged and the list is left alone.
void inet_protosw_del(spinlock_t* lock, inet_protosw* p, const char* family_name)
{
    if (p->flags & INET_PROTOSW_PERMANENT) {
        pr_err("%s: Attempt to unregister permanent protocol %d\n", family_name, p->protocol);
        return;
    }
    {
        spin_bh_guard g(lock);
        list_del_rcu(&p->list);
    }
    // Waits for RCU readers that found p before it was unlinked. The wait can sleep, so the
    // spinlock has to be dropped first.
    synchronize_net();
}

// The result of the add is discarded, so a refused registration shows up only in the log.
void inet_register_protosw(inet_protosw* p) { inet_protosw_add(inetsw, &inetsw_lock, p, "IPv4"); }

void inet_unregister_protosw(inet_protosw* p) { inet_protosw_del(&inetsw_lock, p, "IPv4"); }

namespace {

void inet_sk_init(struct sock* sk, socket* sock, const inet_protosw* answer, int protocol)
{
    net* net = sock_net(sk);
    inet_sock* inet = inet_sk(sk);
    if (answer->flags & INET_PROTOSW_REUSE)
        sk->sk_reuse = 1;  // can reuse
    inet_assign_bit(INET_FLAGS_IS_ICSK, sk, answer->flags & INET_PROTOSW_ICSK);
    inet_clear_bit(INET_FLAGS_NODEFRAG, sk);
    // Raw sockets have no port, so sk_num holds the protocol number instead. Being non-zero, it
    // makes inet_family_create_sock hash the sock at creation. With IPPROTO_RAW the sender
    // supplies the IP header itself.
    if (sock->type == SOCK_RAW) {
        sk->sk_num = u16(protocol);
        if (protocol == IPPROTO_RAW)
            inet_set_bit(INET_FLAGS_HDRINCL, sk);
    }
    // The sysctl is phrased in the negative: with it off the sock starts at 1, path MTU discovery
    // on, and with it on at 0.
    inet->pmtudisc = READ_ONCE(net->ipv4.sysctl_ip_no_pmtu_disc) ? 0 : 1;
    atomic_set(&inet->inet_id, 0);
    sock_init_data(sock, sk);
    sk->sk_protocol = u16(protocol);
    sk->sk_destruct = inet_sock_destruct;
    sk->sk_backlog_rcv = sk->sk_prot->backlog_rcv;
    sk->sk_txrehash = READ_ONCE(net->sysctl_txrehash);
    // -1 means that no unicast TTL was set on this socket. Multicast starts at 1, which keeps
    // packets on the local network until the user raises it.
    inet->uc_ttl = -1;
    inet_set_bit(INET_FLAGS_MC_LOOP, sk);
    inet->mc_ttl = 1;
    inet_set_bit(INET_FLAGS_MC_ALL, sk);
    inet->mc_index = 0;
    inet->mc_list = nullptr;
    inet->rcv_tos = 0;
}

constexpr inet_family_create inet_create_family = {
    .protosw = inetsw,
    .family = AF_INET,
    .sk_init = inet_sk_init,
    .alloc_error = -ENOMEM,
};

}  // namespace

// Call inside an RCU read section. IPPROTO_IP is a wildcard on both sides: asking for it takes the
// first entry with a real protocol and writes that number back through protocol, while an entry
// registered with it accepts any other number unchanged. When both sides are IPPROTO_IP nothing
// names a protocol, so the walk goes on.
int inet_protosw_lookup(list_head* head, int* protocol, inet_protosw** found)
{
    // An empty list means that the socket type itself is unsupported; otherwise a miss concerns
    // the protocol alone.
    int err = list_empty(head) ? -ESOCKTNOSUPPORT : -EPROTONOSUPPORT;
    for (list_head* lh = rcu_dereference(head->next); lh != head; lh = rcu_dereference(lh->next)) {
        inet_protosw* answer = list_entry(lh, inet_protosw, list);
        if (*protocol == answer->protocol) {
            if (*protocol != IPPROTO_IP) {
                *found = answer;
                return 0;
            }
        } else if (*protocol == IPPROTO_IP) {
            *protocol = answer->protocol;
            *found = answer;
            return 0;
        } else if (answer->protocol == IPPROTO_IP) {
            *found = answer;
            return 0;
        }
    }
    return err;
}

int inet_family_create_sock(const inet_family_create* fam, net* net, socket* sock, int protocol, int kern)
{
    inet_protosw* answer = nullptr;
    int err;
    // Makes at most three look-ups: the first miss requests the module by protocol and type, the
    // second by protocol only, and the third result is final. Loading can sleep, so the read lock
    // is dropped first and the search then starts from the list head again.
    for (int try_loading = 0;; try_loading++) {
        rcu_read_lock();
        err = inet_protosw_lookup(&fam->protosw[sock->type], &protocol, &answer);
        if (err && try_loading < 2) {
            rcu_read_unlock();
            // Module loading may be absent; the look-up is repeated anyway.
            if (try_loading == 0)
                request_module("net-pf-%d-proto-%d-type-%d", fam->family, protocol, sock->type);
            else
                request_module("net-pf-%d-proto-%d", fam->family, protocol);
            continue;
        }
        break;
    }
    if (err) {
        rcu_read_unlock();
        return err;
    }
    // The capability is checked in the user namespace that owns the network namespace. Sockets
    // created by the kernel are exempt.
    if (sock->type == SOCK_RAW && !kern && !ns_capable(net->user_ns, CAP_NET_RAW)) {
        rcu_read_unlock();
        return -EPERM;
    }
    sock->ops = answer->ops;
    proto* answer_prot = answer->prot;
    WARN_ON(!answer_prot->slab);
    rcu_read_unlock();

    struct sock* sk = sk_alloc(net, fam->family, GFP_KERNEL, answer_prot, kern);
    if (!sk)
        return fam->alloc_error;
    fam->sk_init(sk, sock, answer, protocol);

    err = 0;
    if (sk->sk_num) {
        // Raw sockets are found by protocol from the start.
        inet_sk(sk)->inet_sport = cpu_to_be16(sk->sk_num);
        err = sk->sk_prot->hash(sk);
    }
    // The protocol's init runs only when hashing succeeded or was not needed.
    if (!err && sk->sk_prot->init)
        err = sk->sk_prot->init(sk);
    if (err) {
        sk_common_release(sk);
        // With the pointer cleared, a later inet_release on this socket finds no sock and returns
        // 0.
        sock->sk = nullptr;
    }
    return err;
}

int inet_create(net* net, socket* sock, int protocol, int kern)
{
    // Only numbers above the last valid protocol are refused here; a
    // negative one would wrap into a valid-looking 16-bit value below.
    if (protocol < 0 || protocol > IPPROTO_MAX_VALID)
        return -EINVAL;
    sock->state = SS_UNCONNECTED;
    return inet_family_create_sock(&inet_create_family, net, sock, protocol, kern);
}

int inet_release(socket* sock)
{
    struct sock* sk = sock->sk;
    if (!sk)
        return 0;
    ip_mc_drop_socket(sk);
    long timeout = 0;
    // A zero timeout makes close return without lingering. An exiting task gets it even with
    // SOCK_LINGER set, so process exit does not wait for unsent data.
    if (sock_flag(sk, SOCK_LINGER) && !(current->flags & PF_EXITING))
        timeout = long(sk->sk_lingertime);
    sk->sk_prot->close(sk, timeout);
    // Cleared after close, so a repeated release stops at the null check above.
    sock->sk = nullptr;
    return 0;
}

void inet_sock_destruct(struct sock* sk)
{
    inet_sock* inet = inet_sk(sk);
    skb_queue_purge_reason(&sk->sk_receive_queue, SKB_DROP_REASON_QUEUE_PURGE);
    skb_queue_purge_reason(&sk->sk_error_queue, SKB_DROP_REASON_QUEUE_PURGE);
    sk->sk_reserved_mem = 0;
    // Gives back forward-allocated memory once it amounts to a page or more; whatever remains is
    // caught by the warning further down.
    if (sk_has_account(sk) && sk->sk_forward_alloc >= int(SOCK_PAGE_SIZE))
        sk_mem_reclaim(sk);
    // A stream sock that is not closed, or a sock not marked dead, may still be in use. Both cases
    // return early, leaking the options and cached routes instead of freeing them under a user.
    if (sk->sk_type == SOCK_STREAM && sk->sk_state != TCP_CLOSE) {
        pr_err("IPv4: Attempt to release TCP socket in state %d %p\n", sk->sk_state, static_cast<void*>(sk));
        return;
    }
    if (!sock_flag(sk, SOCK_DEAD)) {
        pr_err("IPv4: Attempt to release alive inet socket %p\n", static_cast<void*>(sk));
        return;
    }
    // With the queues purged these counters should all be zero. A warning points to an accounting
    // leak, but the teardown continues.
    WARN_ON_ONCE(atomic_read(&sk->sk_backlog.rmem_alloc));
    WARN_ON_ONCE(refcount_read(&sk->sk_wmem_alloc));
    WARN_ON_ONCE(sk->sk_wmem_queued);
    WARN_ON_ONCE(sk->sk_forward_alloc);
    // A reader that found the options before the last reference went may
    // still be using them.
    if (ip_opts_rcu* opt = rcu_dereference_protected(inet->inet_opt, true))
        kfree_rcu(opt, rcu);
    // xchg empties each cache slot as it takes the pointer, so the reference is dropped once.
    dst_release(static_cast<dst_entry*>(xchg(&sk->sk_dst_cache, nullptr)));
    dst_release(static_cast<dst_entry*>(xchg(&sk->sk_rx_dst, nullptr)));
}

void inet_sk_set_state(struct sock* sk, int state) { sk->sk_state = u8(state); }

// The release store orders earlier writes before the new state, so a reader that loads it with
// acquire sees them too. inet_sk_set_state gives no such ordering.
void inet_sk_state_store(struct sock* sk, int newstate) { smp_store_release(&sk->sk_state, u8(newstate)); }

// ---- Binding ----

int inet_bind(socket* sock, sockaddr* uaddr, int addr_len)
{
    struct sock* sk = sock->sk;
    // A protocol with its own bind takes over completely, including the length check and the
    // locking.
    if (sk->sk_prot->bind)
        return sk->sk_prot->bind(sk, uaddr, addr_len);
    if (addr_len < int(sizeof(sockaddr_in)))
        return -EINVAL;
    return __inet_bind(sk, uaddr, addr_len, BIND_WITH_LOCK);
}

namespace {

// Local, multicast, broadcast and wildcard addresses pass by themselves. Any other address needs
// the nonlocal sysctl, or FREEBIND or TRANSPARENT on the socket.
bool inet_addr_valid_or_nonlocal(net* net, const struct sock* sk, be32 addr, unsigned int addr_type)
{
    return READ_ONCE(net->ipv4.sysctl_ip_nonlocal_bind) || inet_test_bit(INET_FLAGS_FREEBIND, sk) ||
           inet_test_bit(INET_FLAGS_TRANSPARENT, sk) || addr == be32{} || addr_type == RTN_LOCAL ||
           addr_type == RTN_MULTICAST || addr_type == RTN_BROADCAST;
}

// The limit itself is unprivileged: with it at 1024, port 1023 needs the capability and port 1024
// does not.
bool inet_port_requires_bind_service(const net* net, unsigned short port)
{
    return port < READ_ONCE(net->ipv4.sysctl_ip_prot_sock);
}

}  // namespace

// Without BIND_WITH_LOCK the caller must already hold the socket lock. The address and privilege
// checks come first and can return directly; after the lock is taken, every exit goes through out.
int __inet_bind(struct sock* sk, sockaddr* uaddr, int addr_len, u32 flags)
{
    auto* addr = reinterpret_cast<sockaddr_in*>(uaddr);
    inet_sock* inet = inet_sk(sk);
    net* net = sock_net(sk);

    if (addr->sin_family != AF_INET) {
        // An unspecified family is accepted for the wildcard address alone.
        if (addr->sin_family != AF_UNSPEC || addr->sin_addr.s_addr != be32{})
            return -EAFNOSUPPORT;
    }
    // A sock bound to a device in an L3 master domain has its address checked against that
    // domain's table. Zero means there is no such table, and the local one is used.
    u32 tb_id = l3mdev_fib_table_by_index(net, sk->sk_bound_dev_if);
    if (!tb_id)
        tb_id = RT_TABLE_LOCAL;
    unsigned int chk_addr_ret = inet_addr_type_table(net, addr->sin_addr.s_addr, tb_id);
    if (!inet_addr_valid_or_nonlocal(net, sk, addr->sin_addr.s_addr, chk_addr_ret))
        return -EADDRNOTAVAIL;

    unsigned short snum = be16_to_cpu(addr->sin_port);
    // Port 0 skips the privilege check, because the port is then picked by the protocol and not by
    // the user.
    if (!(flags & BIND_NO_CAP_NET_BIND_SERVICE) && snum && inet_port_requires_bind_service(net, snum) &&
        !ns_capable(net->user_ns, CAP_NET_BIND_SERVICE))
        return -EACCES;

    if (flags & BIND_WITH_LOCK)
        lock_sock(sk);
    int err = -EINVAL;
    // A sock can be bound once, and only while closed. Testing this under the lock keeps two
    // racing binds from both getting through.
    if (sk->sk_state != TCP_CLOSE || sk->sk_num)
        goto out;

    // Both addresses are in place before get_port runs, and are cleared again if it refuses the
    // port.
    sk->sk_rcv_saddr = inet->inet_saddr = addr->sin_addr.s_addr;
    if (chk_addr_ret == RTN_MULTICAST || chk_addr_ret == RTN_BROADCAST)
        inet->inet_saddr = be32{};  // the source is chosen per packet

    // Choosing a port is put off only when none was requested and the socket or the caller asks
    // for the delay; sk_num then stays 0. Port 8080 always goes to get_port, while port 0 with
    // BIND_ADDRESS_NO_PORT records the address alone.
    if (snum || !(inet_test_bit(INET_FLAGS_BIND_ADDRESS_NO_PORT, sk) || (flags & BIND_FORCE_ADDRESS_NO_PORT))) {
        err = sk->sk_prot->get_port(sk, snum);
        if (err) {
            inet->inet_saddr = sk->sk_rcv_saddr = be32{};
            goto out;
        }
        // The lock bits record what the user chose. A specific address with port 0 sets only the
        // address bit, the wildcard with port 80 only the port bit. inet_sk_rebuild_header leaves
        // a locked address alone.
        if (sk->sk_rcv_saddr != be32{})
            sk->sk_userlocks |= SOCK_BINDADDR_LOCK;
        if (snum)
            sk->sk_userlocks |= SOCK_BINDPORT_LOCK;
    } else if (sk->sk_rcv_saddr != be32{}) {
        sk->sk_userlocks |= SOCK_BINDADDR_LOCK;
    }
    inet->inet_sport = cpu_to_be16(sk->sk_num);
    sk->sk_daddr = be32{};
    sk->sk_dport = be16{};
    // A route cached earlier may have been selected for a different source address.
    sk_dst_reset(sk);
    err = 0;
out:
    if (flags & BIND_WITH_LOCK)
        release_sock(sk);
    return err;
}

int inet_autobind(struct sock* sk)
{
    sock_owner_guard g(sk);
    int err = 0;
    // Callers look at sk_num without the lock, so another thread may have bound the sock since.
    // The second test then finds a port and returns 0 without taking another.
    if (!sk->sk_num) {
        // Whatever the reason get_port gives, callers see -EAGAIN.
        if (sk->sk_prot->get_port(sk, 0))
            err = -EAGAIN;
        else
            inet_sk(sk)->inet_sport = cpu_to_be16(sk->sk_num);
    }
    return err;
}

// Protocols with no_autobind set are let through unbound and have to cope with a zero sk_num in
// their own send.
int inet_send_prepare(struct sock* sk)
{
    if (!READ_ONCE(sk->sk_num) && !sk->sk_prot->no_autobind && inet_autobind(sk))
        return -EAGAIN;
    return 0;
}

// ---- Connect ----

int inet_dgram_connect(socket* sock, sockaddr* uaddr, int addr_len, int flags)
{
    struct sock* sk = sock->sk;
    // Only the family field has to be present here, which is enough for AF_UNSPEC; the full length
    // goes on to the protocol's connect.
    if (addr_len < int(sizeof(uaddr->sa_family)))
        return -EINVAL;
    // AF_UNSPEC undoes an earlier connect, so no port is bound for it.
    if (uaddr->sa_family == AF_UNSPEC)
        return sk->sk_prot->disconnect(sk, flags);
    if (!READ_ONCE(sk->sk_num) && inet_autobind(sk))
        return -EAGAIN;
    return sk->sk_prot->connect(sk, uaddr, addr_len);
}

namespace {

// Sleeps while the handshake is in progress; the time left (0 when it ran out).
long inet_wait_for_connect(struct sock* sk, long timeo, int writebias)
{
    wait_entry wait;
    init_wait_entry(&wait, 0);
    // woken_wake_function and wait_woken work as a pair: a wake-up arriving between release_sock
    // and the sleep is remembered in the entry and not lost.
    wait.wake_fn = woken_wake_function;
    add_wait_queue(&sk->sk_wq->wait, &wait);
    // The bias is visible to the protocol during the whole wait and has to be taken off again on
    // the way out, which is why the loop leaves by break and not by return.
    sk->sk_write_pending += writebias;
    while ((1u << sk->sk_state) & (TCPF_SYN_SENT | TCPF_SYN_RECV)) {
        if (signal_pending(current))
            break;
        // The handshake can only advance while the lock is free, so it is dropped for the sleep
        // and taken back before sk_state is read again.
        release_sock(sk);
        timeo = wait_woken(&wait, unsigned(TASK_INTERRUPTIBLE), timeo);
        lock_sock(sk);
        if (signal_pending(current) || !timeo)
            break;
    }
    remove_wait_queue(&sk->sk_wq->wait, &wait);
    sk->sk_write_pending -= writebias;
    return timeo;
}

}  // namespace

// The caller holds the socket lock. A null uaddr skips the address checks. The switch picks the
// error that a non-blocking or timed-out call returns, and a completed handshake replaces it with
// 0 at the end.
int __inet_stream_connect(socket* sock, sockaddr* uaddr, int addr_len, int flags, int is_sendmsg)
{
    struct sock* sk = sock->sk;
    int err;
    if (uaddr) {
        if (addr_len < int(sizeof(uaddr->sa_family)))
            return -EINVAL;
        if (uaddr->sa_family == AF_UNSPEC) {
            // Counting the disconnect lets a connect sleeping on the same sock notice that its
            // attempt was ended.
            sk->sk_disconnects++;
            err = sk->sk_prot->disconnect(sk, flags);
            sock->state = err ? SS_DISCONNECTING : SS_UNCONNECTED;
            return err;
        }
    }

    switch (sock->state) {
    case SS_CONNECTED:
        return -EISCONN;
    case SS_CONNECTING:
        // A deferred connect already reported success to the user, so connecting again gets
        // -EISCONN, while the sendmsg path gets -EINPROGRESS and goes on.
        if (inet_test_bit(INET_FLAGS_DEFER_CONNECT, sk))
            err = is_sendmsg ? -EINPROGRESS : -EISCONN;
        else
            err = -EALREADY;
        break;
    case SS_UNCONNECTED:
        // The socket looks unconnected but the sock is already active, for example listening, so a
        // connect is refused.
        if (sk->sk_state != TCP_CLOSE)
            return -EISCONN;
        err = sk->sk_prot->connect(sk, uaddr, addr_len);
        if (err < 0)
            return err;
        sock->state = SS_CONNECTING;
        // A deferred connect returns success at once, leaving sock->state at SS_CONNECTING for a
        // later call to pick up.
        if (!err && inet_test_bit(INET_FLAGS_DEFER_CONNECT, sk))
            return 0;
        err = -EINPROGRESS;
        break;
    default:
        return -EINVAL;
    }

    // O_NONBLOCK gives a zero timeout: the first call returns -EINPROGRESS and a repeat during the
    // handshake -EALREADY. Once the handshake is over, the same repeat skips the wait and gets the
    // final result.
    long timeo = sock_sndtimeo(sk, flags & O_NONBLOCK);
    if ((1u << sk->sk_state) & (TCPF_SYN_SENT | TCPF_SYN_RECV)) {
        // A Fast Open connect with data counts as a pending writer, so
        // that the data is written as soon as the handshake allows.
        int writebias = sk_is_tcp(sk) && tcp_sk(sk)->fastopen_req && tcp_sk(sk)->fastopen_req->data ? 1 : 0;
        int disconnects = sk->sk_disconnects;
        if (!timeo)
            return err;
        long left = inet_wait_for_connect(sk, timeo, writebias);
        // Running out of time counts only if the handshake is still open; one that finished at the
        // last moment is treated as finished.
        if (!left && ((1u << sk->sk_state) & (TCPF_SYN_SENT | TCPF_SYN_RECV)))
            return err;
        // The original timeout is passed on, not the time left, so the choice of error depends on
        // how the wait was set up.
        if (signal_pending(current))
            return sock_intr_errno(timeo);
        // Another thread disconnected the sock during the sleep, so its present state may belong
        // to a different attempt.
        if (disconnects != sk->sk_disconnects)
            return -EPIPE;
    }

    if (sk->sk_state == TCP_CLOSE) {
        // Reset, timeout, ICMP error or a disconnect ended the handshake.
        int soft = xchg(&sk->sk_err, 0);
        // Taking sk_err with xchg reports it once: a stored ECONNREFUSED returns as -ECONNREFUSED
        // and the field is zero afterwards. With nothing stored the result is -ECONNABORTED.
        err = soft ? -soft : -ECONNABORTED;
        sock->state = SS_UNCONNECTED;
        sk->sk_disconnects++;
        // When the cleanup fails the socket stays in SS_DISCONNECTING, and the switch above then
        // answers further connects with -EINVAL.
        if (sk->sk_prot->disconnect(sk, flags))
            sock->state = SS_DISCONNECTING;
        return err;
    }
    // Any state past the handshake counts, including one where the peer has already closed its
    // side, since received data may still be waiting.
    sock->state = SS_CONNECTED;
    return 0;
}

int inet_stream_connect(socket* sock, sockaddr* uaddr, int addr_len, int flags)
{
    sock_owner_guard g(sock->sk);
    int err = __inet_stream_connect(sock, uaddr, addr_len, flags, 0);
    return err;
}

// ---- Listen and accept ----

int __inet_listen_sk(struct sock* sk, int backlog)
{
    // Listening again on a listener only updates the backlog; the steps below are for the move out
    // of TCP_CLOSE.
    u8 old_state = sk->sk_state;
    if (!((1u << old_state) & ((1u << TCP_CLOSE) | (1u << TCP_LISTEN))))
        return -EINVAL;
    WRITE_ONCE(sk->sk_max_ack_backlog, u32(backlog));
    if (old_state != TCP_LISTEN) {
        // With server Fast Open on for every listener, this one gets its
        // queue limit and the namespace its key.
        int tcp_fastopen = READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_fastopen);
        fastopen_queue* fastopenq = &inet_csk(sk)->accept_queue.fastopenq;
        // A queue limit that is already set is kept. Otherwise the smaller value applies: a
        // backlog of 128 with somaxconn 4096 gives 128.
        if ((tcp_fastopen & TFO_WO_SOCKOPT1) && (tcp_fastopen & TFO_SERVER_ENABLE) && !fastopenq->fastopen_max_qlen) {
            int somaxconn = READ_ONCE(sock_net(sk)->sysctl_somaxconn);
            fastopenq->fastopen_max_qlen = backlog < somaxconn ? backlog : somaxconn;
            tcp_fastopen_init_key_once(sock_net(sk));
        }
        int err = inet_csk_listen_start(sk);
        if (err)
            return err;
    }
    return 0;
}

int inet_listen(socket* sock, int backlog)
{
    struct sock* sk = sock->sk;
    sock_owner_guard g(sk);
    int err = -EINVAL;
    // Only an unconnected stream socket may listen; sk_state is then checked separately in
    // __inet_listen_sk.
    if (sock->state == SS_UNCONNECTED && sock->type == SOCK_STREAM)
        err = __inet_listen_sk(sk, backlog);
    return err;
}

// Expects newsk to be locked, as inet_accept does, and newsock to have no sock yet.
void __inet_accept(socket* sock, socket* newsock, struct sock* newsk)
{
    // The peer may close or reset while the connection waits in the accept queue, so the closing
    // states and even TCP_CLOSE are legitimate here.
    constexpr unsigned ok = (1u << TCP_ESTABLISHED) | (1u << TCP_SYN_RECV) | (1u << TCP_FIN_WAIT1) |
                            (1u << TCP_FIN_WAIT2) | (1u << TCP_CLOSE) | (1u << TCP_CLOSE_WAIT) | (1u << TCP_CLOSING);
    WARN_ON(!((1u << newsk->sk_state) & ok));
    // Zero-copy support is a flag of the socket, not of the sock, so it has to be carried over
    // from the listener.
    if (test_bit(SOCK_SUPPORT_ZC, &sock->flags))
        set_bit(SOCK_SUPPORT_ZC, &newsock->flags);
    WARN_ON(newsock->sk);
    sock_graft(newsk, newsock);
    newsock->state = SS_CONNECTED;
}

int inet_accept(socket* sock, socket* newsock, int flags, bool kern)
{
    int err = -EINVAL;
    // A null result means failure, with the reason left in err; -EINVAL stands if the protocol
    // sets none.
    struct sock* newsk = sock->sk->sk_prot->accept(sock->sk, flags, &err, kern);
    if (!newsk)
        return err;
    sock_owner_guard g(newsk);
    __inet_accept(sock, newsock, newsk);
    return 0;
}

// ---- Names and shutdown ----

int inet_getname(socket* sock, sockaddr* uaddr, int peer)
{
    struct sock* sk = sock->sk;
    inet_sock* inet = inet_sk(sk);
    auto* sin = reinterpret_cast<sockaddr_in*>(uaddr);
    lock_sock(sk);
    sin->sin_family = AF_INET;
    if (peer) {
        // Without a remote port there is no peer to name. With peer equal to 1 the closed and
        // SYN_SENT states are refused too, while another non-zero value still gets the stored
        // address in them.
        if (sk->sk_dport == be16{} ||
            (((1u << sk->sk_state) & ((1u << TCP_CLOSE) | TCPF_SYN_SENT)) && peer == 1)) {
            release_sock(sk);
            return -ENOTCONN;
        }
        sin->sin_port = sk->sk_dport;
        sin->sin_addr.s_addr = sk->sk_daddr;
    } else {
        // The bound address comes first; on a sock with a wildcard receive address the source
        // address is reported instead.
        be32 addr = sk->sk_rcv_saddr;
        if (addr == be32{})
            addr = inet->inet_saddr;
        sin->sin_port = inet->inet_sport;
        sin->sin_addr.s_addr = addr;
    }
    release_sock(sk);
    // The caller receives the whole structure, so stale bytes in the padding would be handed out
    // with it.
    for (u8& b : sin->pad)
        b = 0;
    return int(sizeof(*sin));
}

int inet_shutdown(socket* sock, int how)
{
    struct sock* sk = sock->sk;
    // 0, 1, 2 become the masks 1 (receive), 2 (send), 3 (both).
    if (how < SHUT_RD || how > SHUT_RDWR)
        return -EINVAL;
    how++;
    int err = 0;
    lock_sock(sk);
    // Settles an unfinished connect first: if the handshake is still open or has failed, the
    // socket is disconnecting; otherwise it was connected without anyone having updated
    // sock->state.
    if (sock->state == SS_CONNECTING) {
        if ((1u << sk->sk_state) & (TCPF_SYN_SENT | TCPF_SYN_RECV | (1u << TCP_CLOSE)))
            sock->state = SS_DISCONNECTING;
        else
            sock->state = SS_CONNECTED;
    }
    switch (sk->sk_state) {
    case TCP_LISTEN:
        // A listener has no send side, so shutting down just that does nothing. Shutting down
        // receive ends the listening through the disconnect below.
        if (!(how & RCV_SHUTDOWN))
            break;
        [[fallthrough]];
    case TCP_SYN_SENT:
        err = sk->sk_prot->disconnect(sk, O_NONBLOCK);
        sock->state = err ? SS_DISCONNECTING : SS_UNCONNECTED;
        break;
    // The caller gets -ENOTCONN, yet the shutdown bits are still recorded and the protocol is
    // still told.
    case TCP_CLOSE:
        err = -ENOTCONN;
        [[fallthrough]];
    default:
        // The bits accumulate: receive (1) followed by send (2) leaves 3, both directions.
        WRITE_ONCE(sk->sk_shutdown, u8(sk->sk_shutdown | how));
        if (sk->sk_prot->shutdown)
            sk->sk_prot->shutdown(sk, how);
        break;
    }
    // Runs on every path through the switch, so that sleepers look at the socket again.
    sk->sk_state_change(sk);
    release_sock(sk);
    return err;
}

// ---- Send and receive glue ----

int inet_sendmsg(socket* sock, msghdr* msg, size_t size)
{
    struct sock* sk = sock->sk;
    if (inet_send_prepare(sk))
        return -EAGAIN;
    return sk->sk_prot->sendmsg(sk, msg, size);
}

void inet_splice_eof(socket* sock)
{
    struct sock* sk = sock->sk;
    // There is no return value to carry an error, so a failed automatic bind just skips the call.
    if (inet_send_prepare(sk))
        return;
    if (sk->sk_prot->splice_eof)
        sk->sk_prot->splice_eof(sock);
}

int inet_recvmsg(socket* sock, msghdr* msg, size_t size, int flags)
{
    struct sock* sk = sock->sk;
    int addr_len = 0;
    int err = sk->sk_prot->recvmsg(sk, msg, size, flags, &addr_len);
    // The name length is updated only on success; on an error the caller's value stays untouched.
    if (err >= 0)
        msg->msg_namelen = addr_len;
    return err;
}

// Serves socks of both families, and the sock's own family picks the handler. Any other family
// gets -EINVAL.
int inet_recv_error(struct sock* sk, msghdr* msg, int len, int* addr_len)
{
    if (sk->sk_family == AF_INET)
        return ip_recv_error(sk, msg, len, addr_len);
    if (sk->sk_family == AF_INET6)
        return ipv6_recv_error(sk, msg, len, addr_len);
    return -EINVAL;
}

// ---- Ioctls ----

int inet_ioctl(socket* sock, unsigned int cmd, unsigned long arg)
{
    struct sock* sk = sock->sk;
    net* net = sock_net(sk);
    void __user* p = reinterpret_cast<void __user*>(arg);
    switch (cmd) {
    case SIOCADDRT:
    case SIOCDELRT: {
        // The route entry is copied in here, so ip_rt_ioctl works on a kernel copy, unlike
        // arp_ioctl, which gets the user pointer.
        rtentry rt;
        if (copy_from_user(&rt, p, sizeof(rt)))
            return -EFAULT;
        return ip_rt_ioctl(net, cmd, &rt);
    }
    case SIOCDARP:
    case SIOCGARP:
    case SIOCSARP:
        return arp_ioctl(net, cmd, p);
    case SIOCRTMSG:
        return -EINVAL;
    case SIOCGIFADDR:
    case SIOCGIFBRDADDR:
    case SIOCGIFNETMASK:
    case SIOCGIFDSTADDR:
    case SIOCGIFPFLAGS: {
        ifreq ifr;
        void __user* data;
        if (get_user_ifreq(&ifr, &data, p))
            return -EFAULT;
        int err = devinet_ioctl(net, cmd, &ifr);
        // These commands return data, so the request is copied back, but only after success. The
        // set commands below skip this step.
        if (!err && put_user_ifreq(&ifr, p))
            err = -EFAULT;
        return err;
    }
    case SIOCSIFADDR:
    case SIOCSIFBRDADDR:
    case SIOCSIFNETMASK:
    case SIOCSIFDSTADDR:
    case SIOCSIFPFLAGS:
    case SIOCSIFFLAGS: {
        ifreq ifr;
        void __user* data;
        if (get_user_ifreq(&ifr, &data, p))
            return -EFAULT;
        return devinet_ioctl(net, cmd, &ifr);
    }
    default:
        // -ENOIOCTLCMD tells the caller that neither the family nor the protocol knows the
        // command.
        if (!sk->sk_prot->ioctl)
            return -ENOIOCTLCMD;
        return sk_ioctl(sk, cmd, p);
    }
}

// ---- Header rebuild of connection sockets ----

void inet_sk_flow_init(struct sock* sk, ipv4_flow* fl4, be32 daddr)
{
    inet_sock* inet = inet_sk(sk);
    *fl4 = {};
    fl4->flowi4_oif = sk->sk_bound_dev_if;
    fl4->flowi4_mark = sk->sk_mark;
    fl4->flowi4_uid = sk->sk_uid;
    // RTO_ONLINK shares the TOS byte as a flag that restricts the route to directly attached
    // destinations.
    fl4->flowi4_tos = u8((inet->tos & IPTOS_RT_MASK) | (sock_flag(sk, SOCK_LOCALROUTE) ? RTO_ONLINK : 0));
    fl4->flowi4_scope = RT_SCOPE_UNIVERSE;
    fl4->flowi4_proto = u8(sk->sk_protocol);
    // Transparent and header-including sockets may send from an address this host does not own,
    // which the route look-up would otherwise refuse.
    if (inet_test_bit(INET_FLAGS_TRANSPARENT, sk) || inet_test_bit(INET_FLAGS_HDRINCL, sk))
        fl4->flowi4_flags |= FLOWI_FLAG_ANYSRC;
    // The destination is a parameter because with a source route it differs from sk_daddr.
    fl4->daddr = daddr;
    fl4->saddr = inet->inet_saddr;
    fl4->fl4_dport = sk->sk_dport;
    fl4->fl4_sport = inet->inet_sport;
}

namespace {

int inet_sk_reselect_saddr(struct sock* sk)
{
    inet_sock* inet = inet_sk(sk);
    be32 old_saddr = inet->inet_saddr;
    ipv4_flow fl4;
    inet_sk_flow_init(sk, &fl4, sk->sk_daddr);
    // An empty source makes the look-up choose one and write it into fl4.saddr.
    fl4.saddr = be32{};
    fl4.flowi4_scope = sock_flag(sk, SOCK_LOCALROUTE) ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
    fl4.flowi4_flags = inet_test_bit(INET_FLAGS_TRANSPARENT, sk) ? FLOWI_FLAG_ANYSRC : 0;
    fl4.flowi4_tos = u8(inet->tos & IPTOS_RT_MASK);
    rtable* rt = ip_route_output_key_hash(sock_net(sk), &fl4, nullptr);
    if (IS_ERR(rt))
        return int(PTR_ERR(rt));
    // The first route served only to find the source address. The second look-up repeats the query
    // with that address filled in, and its route is the one used.
    ip_rt_put(rt);
    be32 new_saddr = fl4.saddr;
    rt = ip_route_output_flow(sock_net(sk), &fl4, sk);
    if (IS_ERR(rt))
        return int(PTR_ERR(rt));
    // With the address unchanged the sock's identity stays the same, so it needs the new route but
    // no rehash.
    if (new_saddr == old_saddr) {
        sk_setup_caps(sk, &rt->dst);
        return 0;
    }
    // The connection's bind entry follows its source address.
    int err = inet_bhash2_update_saddr(sk, &new_saddr, AF_INET);
    if (err) {
        // The route has not been handed to the sock yet, so its reference is dropped here.
        ip_rt_put(rt);
        return err;
    }
    sk_setup_caps(sk, &rt->dst);
    if (READ_ONCE(sock_net(sk)->ipv4.sysctl_ip_dynaddr) > 1)
        pr_info("IPv4: %s(): shifting inet->saddr from %pI4 to %pI4\n", "inet_sk_reselect_saddr", &old_saddr,
                &new_saddr);
    // The source address is part of what the sock is looked up by, so it is taken out of the hash
    // and entered again.
    if (sk->sk_prot->unhash)
        sk->sk_prot->unhash(sk);
    return sk->sk_prot->hash ? sk->sk_prot->hash(sk) : 0;
}

}  // namespace

// Makes sure the sock has a usable route before it transmits: a valid cached one ends the work at
// once, otherwise a new look-up is made. Returns 0 or a negative error.
int inet_sk_rebuild_header(struct sock* sk)
{
    inet_sock* inet = inet_sk(sk);
    if (__sk_dst_check(sk, 0))
        return 0;
    // With a source route the first hop is where the packets go.
    be32 daddr = sk->sk_daddr;
    {
        rcu_read_guard g;
        ip_opts_rcu* inet_opt = rcu_dereference(inet->inet_opt);
        if (inet_opt && inet_opt->opt.srr_off)
            daddr = inet_opt->opt.first_hop;
    }
    ipv4_flow* fl4 = &inet->cork.fl;
    inet_sk_flow_init(sk, fl4, daddr);
    rtable* rt = ip_route_output_flow(sock_net(sk), fl4, sk);
    int err;
    if (!IS_ERR(rt)) {
        err = 0;
        sk->sk_gso_type = SKB_GSO_TCPV4;
        sk_setup_caps(sk, &rt->dst);
    } else {
        err = int(PTR_ERR(rt));
        // Without a route there is no device to rely on, so offload capabilities are cleared.
        sk->sk_route_caps = 0;
        // The source may change only if the sysctl allows it, the handshake has not got past
        // SYN_SENT and the user did not bind the address. An established peer knows the connection
        // by its old address, so changing it then would break it.
        if (READ_ONCE(sock_net(sk)->ipv4.sysctl_ip_dynaddr) && sk->sk_state == TCP_SYN_SENT &&
            !(sk->sk_userlocks & SOCK_BINDADDR_LOCK))
            err = inet_sk_reselect_saddr(sk);
    }
    // Recorded as a soft error, positive as sk_err_soft expects, and without ending the
    // connection. A successful reselection has reset err to 0 and skips this.
    if (err)
        WRITE_ONCE(sk->sk_err_soft, -err);
    return err;
}

// ---- The three operation tables ----

const proto_ops inet_stream_ops = {
    .family = AF_INET,
    .release = inet_release,
    .bind = inet_bind,
    .connect = inet_stream_connect,
    .socketpair = sock_no_socketpair,
    .accept = inet_accept,
    .getname = inet_getname,
    .poll = tcp_poll,
    .ioctl = inet_ioctl,
    .gettstamp = sock_gettstamp,
    .listen = inet_listen,
    .shutdown = inet_shutdown,
    .setsockopt = sock_common_setsockopt,
    .getsockopt = sock_common_getsockopt,
    .sendmsg = inet_sendmsg,
    .recvmsg = inet_recvmsg,
    .mmap = tcp_mmap,
    .splice_read = tcp_splice_read,
    .splice_eof = inet_splice_eof,
    .peek_len = tcp_peek_len,
    .read_sock = tcp_read_sock,
    .read_skb = tcp_read_skb,
    .sendmsg_locked = tcp_sendmsg_locked,
    .set_rcvlowat = tcp_set_rcvlowat,
};

// Datagram sockets have no connection queue, so listen and accept go to the sock_no_ stubs.
// Connect uses the datagram version, which does not wait for a handshake.
const proto_ops inet_dgram_ops = {
    .family = AF_INET,
    .release = inet_release,
    .bind = inet_bind,
    .connect = inet_dgram_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = inet_getname,
    .poll = udp_poll,
    .ioctl = inet_ioctl,
    .gettstamp = sock_gettstamp,
    .listen = sock_no_listen,
    .shutdown = inet_shutdown,
    .setsockopt = sock_common_setsockopt,
    .getsockopt = sock_common_getsockopt,
    .sendmsg = inet_sendmsg,
    .recvmsg = inet_recvmsg,
    .mmap = sock_no_mmap,
    .splice_eof = inet_splice_eof,
    .set_peek_off = sk_set_peek_off_op,
    .read_skb = udp_read_skb,
};

// Shares the datagram calls but polls with the generic datagram_poll, and provides neither a peek
// offset nor read_skb.
const proto_ops inet_sockraw_ops = {
    .family = AF_INET,
    .release = inet_release,
    .bind = inet_bind,
    .connect = inet_dgram_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = inet_getname,
    .poll = datagram_poll,
    .ioctl = inet_ioctl,
    .gettstamp = sock_gettstamp,
    .listen = sock_no_listen,
    .shutdown = inet_shutdown,
    .setsockopt = sock_common_setsockopt,
    .getsockopt = sock_common_getsockopt,
    .sendmsg = inet_sendmsg,
    .recvmsg = inet_recvmsg,
    .mmap = sock_no_mmap,
    .splice_eof = inet_splice_eof,
};

const net_proto_family inet_family_ops = {
    .family = AF_INET,
    .create = inet_create,
};

}  // namespace orvek
