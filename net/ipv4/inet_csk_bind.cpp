// Port binding of connection socks: the bind buckets by port (bhash) and by
// port and bound address (bhash2), the conflict rules of address and port
// reuse, the choice of a free port for bind() to port 0 and for listen(),
// the release of a port, its hand-over to an accepted child, and the move
// of a sock between address buckets when connect() picks its source.
//
// Every bucket change runs with bottom halves disabled; the order is the
// bhash bucket, then the bhash2 bucket (their locks are empty on this
// single-CPU build). A bucket with no owner (and, for bhash2, no TIME_WAIT
// minisocket) is freed at once.
#include <orvek/bottom_half.h>
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/inet_hashtables.h>
#include <orvek/inet_sock.h>
#include <orvek/ipv6_sock.h>
#include <orvek/l3mdev.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/random.h>
#include <orvek/rcupdate.h>
#include <orvek/slab.h>
#include <orvek/sock_reuseport.h>
#include <orvek/string.h>
#include <orvek/tcp.h>
#include <orvek/udp.h>
#include <orvek/udp6.h>
#include <orvek/wait.h>

#include "tcp_internal.h"

namespace orvek {

namespace {

// These two values grade fastreuseport, where 0 means no fast path. ANY admits a matching sock at
// whatever address it binds, while STRICT also compares its address with the one recorded in the
// bucket.
constexpr u8 SK_CAN_REUSE = 1;
constexpr s8 FASTREUSEPORT_ANY = 1, FASTREUSEPORT_STRICT = 2;

bool v6_is_any(const u8* a)
{
    static constexpr u8 zero[16] = {};
    return !memcmp(a, zero, 16);
}

bool v6_is_v4mapped(const u8* a)
{
    static constexpr u8 prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return !memcmp(a, prefix, sizeof(prefix));
}

be32 v6_mapped_v4(const u8* a)
{
    be32 v;
    memcpy(&v, a + 12, sizeof(v));
    return v;
}

bool v6_is_v4mapped_any(const u8* a) { return v6_is_v4mapped(a) && v6_mapped_v4(a) == be32{}; }

// The bhash node sits in sock_common, the bhash2 node in the full sock, and a TIME_WAIT minisocket
// has a bhash2 node of its own type. Each list must therefore be walked with its own accessor,
// since the wrong one would compute a wrong owner address.
struct sock* bind_owner(hlist_node* n) { return reinterpret_cast<struct sock*>(owner_of<&sock_common::sk_bind_node>(n)); }
struct sock* bind2_owner(hlist_node* n) { return owner_of<&sock::sk_bind2_node>(n); }
struct sock* bind2_tw(hlist_node* n) { return tw_to_sk(owner_of<&inet_timewait_sock::tw_bind2_node>(n)); }

inet_bind_bucket* bucket_of(hlist_node* n) { return owner_of<&inet_bind_bucket::node>(n); }
inet_bind2_bucket* bucket2_of(hlist_node* n) { return owner_of<&inet_bind2_bucket::node>(n); }

u32 bind2_addr_hash(const net* net, unsigned short family, const u8* v6, be32 v4, unsigned short port)
{
    if (family == AF_INET6)
        return ipv6_portaddr_hash(net, reinterpret_cast<const in6_addr*>(v6), port);
    return ipv4_portaddr_hash(net, v4, port);
}

// Gives the bhash2 chain where wildcard binds of this port hash, using the wildcard of sk's own
// family rather than the address sk is bound to. Other buckets can share the chain, so callers
// still have to match each one.
hlist_head* inet_bhash2_addr_any_hashbucket(const inet_hashinfo* h, const struct sock* sk, const net* net, int port)
{
    static constexpr u8 any[16] = {};
    u32 hash = bind2_addr_hash(net, sk->sk_family, any, be32{}, u16(port));
    return &h->bhash2[hash & (h->bhash_size - 1)];
}

// A bind to a particular address: such socks are checked through the
// address's own bhash2 bucket and the wildcard one.
bool inet_use_bhash2_on_bind(const struct sock* sk)
{
    if (sk->sk_family == AF_INET6) {
        if (v6_is_any(sk->sk_v6_rcv_saddr))
            return false;
        if (v6_is_v4mapped(sk->sk_v6_rcv_saddr))
            return v6_mapped_v4(sk->sk_v6_rcv_saddr) != be32{};
        return true;
    }
    return sk->sk_rcv_saddr != be32{};
}

bool inet_bind2_bucket_addr_match(const inet_bind2_bucket* tb2, const struct sock* sk)
{
    if (sk->sk_family != tb2->addr_family) {
        if (sk->sk_family == AF_INET)
            return v6_is_v4mapped(tb2->bucket_addr.s6_addr) && v6_mapped_v4(tb2->bucket_addr.s6_addr) == sk->sk_rcv_saddr;
        be32 tb_v4;
        memcpy(&tb_v4, tb2->bucket_addr.s6_addr, sizeof(tb_v4));
        return v6_is_v4mapped(sk->sk_v6_rcv_saddr) && v6_mapped_v4(sk->sk_v6_rcv_saddr) == tb_v4;
    }
    if (sk->sk_family == AF_INET6)
        return !memcmp(tb2->bucket_addr.s6_addr, sk->sk_v6_rcv_saddr, 16);
    be32 tb_v4;
    memcpy(&tb_v4, tb2->bucket_addr.s6_addr, sizeof(tb_v4));
    return tb_v4 == sk->sk_rcv_saddr;
}

bool inet_bind2_bucket_match(const inet_bind2_bucket* tb, const net* net, unsigned short port, int l3mdev,
                             const struct sock* sk)
{
    return net_eq(tb->net, net) && tb->port == port && tb->l3mdev == l3mdev && inet_bind2_bucket_addr_match(tb, sk);
}

// Whether the bucket's address is a wildcard that covers sk's address.
bool inet_bind2_bucket_match_addr_any(const inet_bind2_bucket* tb, const net* net, unsigned short port, int l3mdev,
                                      const struct sock* sk)
{
    // The port, namespace and l3mdev must still be equal; only the address comparison is loosened.
    if (!net_eq(tb->net, net) || tb->port != port || tb->l3mdev != l3mdev)
        return false;
    const u8* addr = tb->bucket_addr.s6_addr;
    if (sk->sk_family != tb->addr_family) {
        if (sk->sk_family == AF_INET)
            return v6_is_any(addr) || v6_is_v4mapped_any(addr);
        be32 v4;
        memcpy(&v4, addr, sizeof(v4));
        return v6_is_v4mapped(sk->sk_v6_rcv_saddr) && v4 == be32{};
    }
    if (sk->sk_family == AF_INET6)
        return v6_is_any(addr);
    be32 v4;
    memcpy(&v4, addr, sizeof(v4));
    return v4 == be32{};
}

// Links the new bucket into its chain with no owner yet. The caller must add one or destroy the
// bucket. sk supplies the family and address, so its bound address has to be final before this
// runs.
void inet_bind2_bucket_init(inet_bind2_bucket* tb, net* net, hlist_head* head, unsigned short port, int l3mdev,
                            const struct sock* sk)
{
    tb->net = net;
    tb->l3mdev = l3mdev;
    tb->port = port;
    tb->addr_family = sk->sk_family;
    // Clearing all 16 bytes first leaves the twelve bytes after an IPv4 address zero instead of
    // holding stale slab contents.
    memset(&tb->bucket_addr, 0, sizeof(tb->bucket_addr));
    if (sk->sk_family == AF_INET6)
        memcpy(tb->bucket_addr.s6_addr, sk->sk_v6_rcv_saddr, 16);
    else
        memcpy(tb->bucket_addr.s6_addr, &sk->sk_rcv_saddr, sizeof(sk->sk_rcv_saddr));
    INIT_HLIST_HEAD(&tb->owners);
    INIT_HLIST_HEAD(&tb->deathrow);
    hlist_add_head(&tb->node, head);
}

// Whether sk and sk2 may not share a port. relax lets two socks with
// SO_REUSEADDR share it (the port search's second pass and explicit
// binds); reuseport_ok lets a SO_REUSEPORT pair of one user share it.
bool inet_bind_conflict(const struct sock* sk, struct sock* sk2, kuid_t sk_uid, bool relax, bool reuseport_cb_ok,
                        bool reuseport_ok)
{
    // A sock can be checked against a port it already owns, as when it starts to listen, and must
    // not collide with itself.
    if (sk == sk2)
        return false;
    int bound_dev_if2 = READ_ONCE(sk2->sk_bound_dev_if);
    // Only two different nonzero interfaces keep socks apart. An unbound sock (0) can meet a sock
    // on any interface, so the test goes on.
    if (sk->sk_bound_dev_if && bound_dev_if2 && sk->sk_bound_dev_if != bound_dev_if2)
        return false;
    // The state test comes first so that sock_i_uid() is not called on a TIME_WAIT minisocket,
    // which is not a full sock. Such an entry counts as having the same owner.
    auto same_owner = [&] { return sk2->sk_state == TCP_TIME_WAIT || sk_uid == sock_i_uid(sk2); };
    // With SO_REUSEADDR on both sides and sk2 not listening, relax decides: false is a conflict,
    // true lets them share. The exception is a SO_REUSEPORT pair of one user while reuseport_ok is
    // false, which conflicts even when relaxed; this keeps the port search from handing out a port
    // such a sock already holds.
    if (sk->sk_reuse && sk2->sk_reuse && sk2->sk_state != TCP_LISTEN)
        return !relax || (!reuseport_ok && sk->sk_reuseport && sk2->sk_reuseport && reuseport_cb_ok && same_owner());
    // Without mutual SO_REUSEADDR, or when sk2 listens, SO_REUSEPORT is the one way left to share,
    // and every condition must hold: reuseport_ok, the option on both socks, a usable group state
    // and the same owner.
    return !(reuseport_ok && sk->sk_reuseport && sk2->sk_reuseport && reuseport_cb_ok && same_owner());
}

bool __inet_bhash2_conflict(const struct sock* sk, struct sock* sk2, kuid_t sk_uid, bool relax, bool reuseport_cb_ok,
                            bool reuseport_ok)
{
    // An IPv6-only owner receives no IPv4 traffic, so it cannot collide with an IPv4 or
    // IPv4-mapped bind whatever the reuse options say.
    if (sk2->sk_ipv6only && (sk->sk_family == AF_INET || v6_is_v4mapped(sk->sk_v6_rcv_saddr)))
        return false;
    return inet_bind_conflict(sk, sk2, sk_uid, relax, reuseport_cb_ok, reuseport_ok);
}

bool inet_bhash2_conflict(const struct sock* sk, const inet_bind2_bucket* tb2, kuid_t sk_uid, bool relax,
                          bool reuseport_cb_ok, bool reuseport_ok)
{
    // Addresses are not compared here, because the caller has already picked a bucket whose
    // address equals or covers sk's. Live owners and TIME_WAIT minisockets are on separate lists,
    // and both keep the port in use.
    for (hlist_node* n = tb2->owners.first; n; n = n->next)
        if (__inet_bhash2_conflict(sk, bind2_owner(n), sk_uid, relax, reuseport_cb_ok, reuseport_ok))
            return true;
    for (hlist_node* n = tb2->deathrow.first; n; n = n->next)
        if (__inet_bhash2_conflict(sk, bind2_tw(n), sk_uid, relax, reuseport_cb_ok, reuseport_ok))
            return true;
    return false;
}

// A group with closed members lets a sock rebind the port its group holds.
bool reuseport_cb_ok(const struct sock* sk)
{
    // The group can only be dereferenced inside the RCU section, so the result is reduced to a
    // bool before the guard ends. A sock without a group also passes.
    rcu_read_guard g;
    const sock_reuseport* reuse = rcu_dereference(sk->sk_reuseport_cb);
    return !reuse || READ_ONCE(reuse->nr_closed);
}

bool inet_csk_bind_conflict(const struct sock* sk, const inet_bind_bucket* tb, const inet_bind2_bucket* tb2,
                            bool relax, bool reuseport_ok)
{
    // The owner and group state of sk are the same for each comparison, so they are read once
    // before the walk.
    kuid_t uid = sock_i_uid(const_cast<struct sock*>(sk));
    bool cb_ok = reuseport_cb_ok(sk);
    if (!inet_use_bhash2_on_bind(sk)) {
        // A wildcard bind collides with any owner of the port.
        for (hlist_node* n = tb->owners.first; n; n = n->next) {
            struct sock* sk2 = bind_owner(n);
            if (inet_bind_conflict(sk, sk2, uid, relax, cb_ok, reuseport_ok) && inet_rcv_saddr_equal(sk, sk2, true))
                return true;
        }
        return false;
    }
    // A null tb2 means that nobody is bound to this exact address and port, so there is no
    // conflict here. Wildcard owners are in another bucket, and callers must have run
    // inet_bhash2_addr_any_conflict() for them first.
    return tb2 && inet_bhash2_conflict(sk, tb2, uid, relax, cb_ok, reuseport_ok);
}

// A bind to an address also collides with the wildcard binds of the port.
bool inet_bhash2_addr_any_conflict(const struct sock* sk, int port, int l3mdev, bool relax, bool reuseport_ok)
{
    kuid_t uid = sock_i_uid(const_cast<struct sock*>(sk));
    const net* net = sock_net(sk);
    bool cb_ok = reuseport_cb_ok(sk);
    hlist_head* head2 = inet_bhash2_addr_any_hashbucket(tcp_get_hashinfo(sk), sk, net, port);
    for (hlist_node* n = head2->first; n; n = n->next) {
        inet_bind2_bucket* tb2 = bucket2_of(n);
        if (inet_bind2_bucket_match_addr_any(tb2, net, u16(port), l3mdev, sk) &&
            inet_bhash2_conflict(sk, tb2, uid, relax, cb_ok, reuseport_ok))
            return true;
    }
    return false;
}

// Bound addresses compared with wildcard matching on the first side only.
bool ipv4_saddr_equal_fast(be32 fast_saddr, be32 saddr, bool sk2_ipv6only)
{
    if (sk2_ipv6only)
        return false;
    return fast_saddr == saddr || fast_saddr == be32{};
}

bool ipv6_saddr_equal_fast(const inet_bind_bucket* tb, const struct sock* sk)
{
    const u8* fast = tb->fast_v6_rcv_saddr.s6_addr;
    const u8* addr = sk->sk_v6_rcv_saddr;
    bool sk_v4 = sk->sk_family != AF_INET6 || v6_is_v4mapped(addr);
    if (v6_is_v4mapped(fast) && sk_v4) {
        if (sk->sk_ipv6only)
            return false;
        return tb->fast_rcv_saddr == sk->sk_rcv_saddr || tb->fast_rcv_saddr == be32{};
    }
    // A recorded :: covers any new address, unless it was IPv6-only and the new sock is IPv4 or
    // mapped.
    if (v6_is_any(fast) && !(tb->fast_ipv6_only && sk_v4))
        return true;
    return sk->sk_family == AF_INET6 && !memcmp(fast, addr, 16);
}

// The reuse-port fast path: a bucket whose owners all have SO_REUSEPORT and
// the same user admits another such sock without the conflict walk.
bool sk_reuseport_match(const inet_bind_bucket* tb, struct sock* sk)
{
    // A sock that already belongs to a reuse-port group takes the slow path, where
    // reuseport_cb_ok() looks at the state of that group.
    if (tb->fastreuseport <= 0 || !sk->sk_reuseport || READ_ONCE(sk->sk_reuseport_cb))
        return false;
    if (tb->fast_uid != sock_i_uid(sk))
        return false;
    // ANY is set only when the first owner joins and survives only while each later one passes
    // this function. All owners then share user and option, so the address does not matter.
    if (tb->fastreuseport == FASTREUSEPORT_ANY)
        return true;
    if (tb->fast_sk_family == AF_INET6)
        return ipv6_saddr_equal_fast(tb, sk);
    return ipv4_saddr_equal_fast(tb->fast_rcv_saddr, sk->sk_rcv_saddr, sk->sk_ipv6only);
}

// Records the sock that later candidates are compared with. The values are copies, so they stay
// usable after that sock has left the bucket.
void copy_fast_fields(inet_bind_bucket* tb, struct sock* sk)
{
    tb->fast_uid = sock_i_uid(sk);
    tb->fast_rcv_saddr = sk->sk_rcv_saddr;
    tb->fast_ipv6_only = sk->sk_ipv6only;
    tb->fast_sk_family = sk->sk_family;
    memcpy(tb->fast_v6_rcv_saddr.s6_addr, sk->sk_v6_rcv_saddr, 16);
}

void inet_csk_update_fastreuse(inet_bind_bucket* tb, struct sock* sk)
{
    // Must run before sk is hashed when it is a new owner, because an empty owner list is what
    // marks it as the first. A listening sock counts as not reusable, so starting to listen ends
    // the bucket's SO_REUSEADDR shortcut.
    bool reuse = sk->sk_reuse && sk->sk_state != TCP_LISTEN;
    if (hlist_empty(&tb->owners)) {
        tb->fastreuse = reuse;
        if (sk->sk_reuseport) {
            tb->fastreuseport = FASTREUSEPORT_ANY;
            copy_fast_fields(tb, sk);
        } else {
            tb->fastreuseport = 0;
        }
        return;
    }
    // The flag is only ever lowered here: one owner that cannot share is enough to send later
    // binds through the conflict walk.
    if (!reuse)
        tb->fastreuse = 0;
    if (sk->sk_reuseport) {
        // This sock joins without a conflict: later socks like it may take
        // the fast path, once their bound address is checked too.
        if (!sk_reuseport_match(tb, sk)) {
            tb->fastreuseport = FASTREUSEPORT_STRICT;
            copy_fast_fields(tb, sk);
        }
    } else {
        // An owner without the option rules out the shortcut until another SO_REUSEPORT sock
        // passes the walk and records its own address.
        tb->fastreuseport = 0;
    }
}

// What the open-port search found: the port with its buckets (either may
// be null when it does not exist yet).
struct open_port {
    int port;
    inet_bind_bucket* tb;
    inet_bind2_bucket* tb2;
};

// One pass over [low, high) by twos from low + offset; bottom halves are
// disabled around each port's bucket work and, on success, stay disabled
// for the caller.
bool inet_csk_scan_ports(const struct sock* sk, int low, int high, u32 remaining, u32 offset, int l3mdev, bool relax,
                         open_port* found)
{
    inet_hashinfo* hinfo = tcp_get_hashinfo(sk);
    const net* net = sock_net(sk);
    int port = low + int(offset);
    for (u32 i = 0; i < remaining; i += 2, port += 2) {
        // Wraps around without changing parity, because remaining is even whenever it exceeds 1.
        // With low 10, high 20 and offset 7 the ports tried are 17, 19, 11, 13 and 15.
        if (unlikely(port >= high))
            port -= int(remaining);
        if (inet_is_local_reserved_port(net, u16(port)))
            continue;
        local_bh_disable();
        // The wildcard buckets are tested only for a bind to a particular address; a wildcard bind
        // is compared with all owners through bhash below. reuseport_ok is false, so an automatic
        // choice does not join a port merely because SO_REUSEPORT would allow it.
        if (!inet_use_bhash2_on_bind(sk) || !inet_bhash2_addr_any_conflict(sk, port, l3mdev, relax, false)) {
            inet_bind2_bucket* tb2 =
                inet_bind2_bucket_find(inet_bhash2_head(hinfo, sk, net, u16(port)), net, u16(port), l3mdev, sk);
            inet_bind_bucket* tb = inet_bind_bucket_lookup(inet_bhash_head(hinfo, net, u16(port)), net, u16(port), l3mdev);
            // No bhash bucket means that the port has no owner in this namespace and l3mdev, so it
            // is free without a walk.
            if (!tb || !inet_csk_bind_conflict(sk, tb, tb2, relax, false)) {
                *found = {port, tb, tb2};
                // Returns with bottom halves still disabled so that the port cannot be taken, nor
                // the found buckets freed, before the caller binds to it.
                return true;
            }
        }
        // Bottom halves are enabled again between ports, so a long search neither holds up softirq
        // work nor reschedules with them off.
        local_bh_enable();
        cond_resched();
    }
    return false;
}

// The free-port search of a bind to port 0: ports of the parity opposite
// to low's first (connect() starts from low's), a sock with SO_REUSEADDR
// the lower half of the range before the upper, and with ip_autobind_reuse
// a last pass that lets SO_REUSEADDR socks share.
bool inet_csk_find_open_port(const struct sock* sk, open_port* found)
{
    const net* net = sock_net(sk);
    int l3mdev = inet_sk_bound_l3mdev(sk);
    bool relax = false;
    for (;;) {
        // Set again for each outer round, so the relaxed round also goes through the lower half
        // and then the upper.
        int attempt_half = sk->sk_reuse == SK_CAN_REUSE ? 1 : 0;
        for (;;) {
            int low, high;
            // Read again for each half because the previous pass has narrowed low and high. The
            // upper bound is inclusive, and the increment makes it exclusive.
            inet_sk_get_local_port_range(sk, &low, &high);
            high++;
            if (high - low < 4)
                attempt_half = 0;
            if (attempt_half) {
                // The half width is rounded to an even number, so both halves start with low's
                // parity. For 32768 to 60999 high is 61000, the width 28232, and half becomes
                // 32768 + 14116 = 46884.
                int half = low + (((high - low) >> 2) << 1);
                if (attempt_half == 1)
                    high = half;
                else
                    low = half;
            }
            // An empty range becomes 0 and is skipped below, which keeps a negative width from
            // turning into a huge unsigned count.
            u32 remaining = high > low ? u32(high - low) : 0;
            if (remaining > 1)
                remaining &= ~1u;
            if (remaining) {
                // Since remaining is even, setting the low bit cannot push the offset past the
                // end. For a single port the offset becomes 1, reaches high, and wraps back to
                // low.
                u32 offset = get_random_u32_below(remaining) | 1u;
                if (inet_csk_scan_ports(sk, low, high, remaining, offset, l3mdev, relax, found))
                    return true;
                // The decrement turns the odd offset even, so the second scan visits the ports of
                // low's own parity.
                offset--;
                if (!(offset & 1) && inet_csk_scan_ports(sk, low, high, remaining, offset, l3mdev, relax, found))
                    return true;
            }
            if (attempt_half != 1)
                break;
            attempt_half = 2;
        }
        // Gives up if sharing is not allowed by the sysctl or was already tried, which limits the
        // outer loop to two rounds.
        if (!READ_ONCE(net->ipv4.sysctl_ip_autobind_reuse) || relax)
            return false;
        relax = true;
    }
}

// Binds sk to port through its buckets (the missing ones created): 0 or
// -EADDRINUSE. Bottom halves are disabled by the caller.
int inet_csk_take_port(struct sock* sk, int port, int l3mdev, inet_bind_bucket* tb, inet_bind2_bucket* tb2,
                       bool check)
{
    // With check false the caller must have tested the conflicts in the same stretch of disabled
    // bottom halves. tb and tb2 are then its findings, and a null one is created here. A failed
    // allocation is also reported as -EADDRINUSE.
    inet_hashinfo* hinfo = tcp_get_hashinfo(sk);
    net* net = sock_net(sk);
    bool tb_created = false, tb2_created = false;
    bool reuse = sk->sk_reuse && sk->sk_state != TCP_LISTEN;
    if (!tb) {
        tb = inet_bind_bucket_create(hinfo->bind_bucket_cache, net, inet_bhash_head(hinfo, net, u16(port)), u16(port),
                                     l3mdev);
        if (!tb)
            return -EADDRINUSE;
        tb_created = true;
    }
    bool check_conflict = check;
    if (check) {
        // Three shortcuts skip the walk: forced reuse, a bucket whose owners all allow
        // SO_REUSEADDR joined by a sock that does too, and a SO_REUSEPORT match. An empty bucket
        // has no owners to vouch for its flags, so it does not qualify.
        if (!hlist_empty(&tb->owners) &&
            (sk->sk_reuse == SK_FORCE_REUSE || (tb->fastreuse > 0 && reuse) || sk_reuseport_match(tb, sk)))
            check_conflict = false;
        // An explicit bind is judged by the most permissive rules, with relax and reuseport_ok
        // both true, unlike the search for a free port.
        if (check_conflict && inet_use_bhash2_on_bind(sk) &&
            inet_bhash2_addr_any_conflict(sk, port, l3mdev, true, true))
            goto fail;
        // Looked up even when the walk is skipped, because sk must join the bucket of its exact
        // address either way.
        tb2 = inet_bind2_bucket_find(inet_bhash2_head(hinfo, sk, net, u16(port)), net, u16(port), l3mdev, sk);
    }
    if (!tb2) {
        tb2 = inet_bind2_bucket_create(hinfo->bind2_bucket_cache, net, inet_bhash2_head(hinfo, sk, net, u16(port)),
                                       u16(port), l3mdev, sk);
        if (!tb2)
            goto fail;
        tb2_created = true;
    }
    if (check_conflict && inet_csk_bind_conflict(sk, tb, tb2, true, true))
        goto fail;
    // The flags are updated before hashing, so the first owner still finds the list empty.
    inet_csk_update_fastreuse(tb, sk);
    // A sock that already holds the port, as when it starts to listen, is only checked again.
    // Hashing it a second time would corrupt the owner lists. The warnings below confirm that the
    // buckets found are the ones it is linked to.
    if (!inet_csk(sk)->bind_bucket)
        inet_bind_hash(sk, tb, tb2, u16(port));
    WARN_ON(inet_csk(sk)->bind_bucket != tb);
    WARN_ON(inet_csk(sk)->bind2_bucket != tb2);
    return 0;
fail:
    // Only buckets made by this call are undone. They have no owner yet, so the destroy calls
    // really free them; left alone, they would stay in the chains with nobody to release them.
    if (tb2_created)
        inet_bind2_bucket_destroy(hinfo->bind2_bucket_cache, tb2);
    if (tb_created)
        inet_bind_bucket_destroy(hinfo->bind_bucket_cache, tb);
    return -EADDRINUSE;
}

// The address change of step 1 (no buckets involved).
void inet_update_saddr(struct sock* sk, const void* saddr, int family)
{
    if (family == AF_INET) {
        be32 v4;
        memcpy(&v4, saddr, sizeof(v4));
        inet_sk(sk)->inet_saddr = sk->sk_rcv_saddr = v4;
    } else {
        memcpy(sk->sk_v6_rcv_saddr, saddr, 16);
    }
}

int __inet_bhash2_update_saddr(struct sock* sk, void* saddr, int family, bool reset)
{
    inet_hashinfo* hinfo = tcp_get_hashinfo(sk);
    net* net = sock_net(sk);
    inet_bind2_bucket* tb2 = inet_csk(sk)->bind2_bucket;
    // A sock without a port is in no bucket, so its address can simply be changed.
    if (!tb2) {
        if (reset)
            inet_reset_saddr(sk);
        else
            inet_update_saddr(sk, saddr, family);
        return 0;
    }
    // Allocated before anything is unlinked, so that a failure during an update leaves the address
    // and buckets as they were. Whether a bucket for the new address exists is not known yet, so
    // the memory may turn out to be unneeded.
    auto* new_tb2 = static_cast<inet_bind2_bucket*>(kmem_cache_alloc(hinfo->bind2_bucket_cache, GFP_ATOMIC));
    if (!new_tb2) {
        if (reset) {
            // The address must not stay out of step with the buckets:
            // give up the port altogether.
            inet_put_port(sk);
            inet_reset_saddr(sk);
        }
        return -ENOMEM;
    }
    local_bh_disable();
    // The order matters. The sock leaves the old bucket first, then its address changes, and only
    // then is the new chain computed, because inet_bhash2_head() and the match read the address
    // from the sock. The old bucket goes away if this was its last user.
    hlist_del_init(&sk->sk_bind2_node);
    inet_csk(sk)->bind2_bucket = nullptr;
    inet_bind2_bucket_destroy(hinfo->bind2_bucket_cache, tb2);
    if (reset)
        inet_reset_saddr(sk);
    else
        inet_update_saddr(sk, saddr, family);
    // Port and bhash bucket stay the same throughout; only the membership by address moves.
    unsigned short port = sk->sk_num;
    int l3mdev = inet_sk_bound_l3mdev(sk);
    hlist_head* head2 = inet_bhash2_head(hinfo, sk, net, port);
    tb2 = inet_bind2_bucket_find(head2, net, port, l3mdev, sk);
    if (!tb2) {
        inet_bind2_bucket_init(new_tb2, net, head2, port, l3mdev, sk);
        tb2 = new_tb2;
        // Ownership has passed to the hash chain; clearing the pointer keeps the cleanup below
        // from freeing a bucket in use.
        new_tb2 = nullptr;
    }
    hlist_add_head(&sk->sk_bind2_node, &tb2->owners);
    inet_csk(sk)->bind2_bucket = tb2;
    local_bh_enable();
    if (new_tb2)
        kmem_cache_free(hinfo->bind2_bucket_cache, new_tb2);
    return 0;
}

}  // namespace

hlist_head* inet_bhash_head(const inet_hashinfo* h, const net* net, unsigned short port)
{
    // The mask works as a modulo only for a power-of-two size. With 1024 chains, port 8080 and a
    // hash_mix of 5 the index is 8085 & 1023 = 917.
    return &h->bhash[(port + net->hash_mix) & (h->bhash_size - 1)];
}

// The chain follows from the address sk has now. Changing that address while the sock is hashed,
// without moving it, would make later lookups search a different chain from the one its bucket is
// on.
hlist_head* inet_bhash2_head(const inet_hashinfo* h, const struct sock* sk, const net* net, unsigned short port)
{
    u32 hash = bind2_addr_hash(net, sk->sk_family, sk->sk_v6_rcv_saddr, sk->sk_rcv_saddr, port);
    return &h->bhash2[hash & (h->bhash_size - 1)];
}

inet_bind_bucket* inet_bind_bucket_lookup(hlist_head* head, const net* net, unsigned short port, int l3mdev)
{
    for (hlist_node* n = head->first; n; n = n->next)
        if (inet_bind_bucket_match(bucket_of(n), net, port, l3mdev))
            return bucket_of(n);
    return nullptr;
}

// The result is part of the bucket key, so equal ports under different l3mdev masters get separate
// buckets and are not checked against each other. It is 0 for an unbound sock, for a device that
// no longer exists, and when the sysctl lets listeners accept across domains.
int inet_sk_bound_l3mdev(const struct sock* sk)
{
    net* net = sock_net(sk);
    if (READ_ONCE(net->ipv4.sysctl_tcp_l3mdev_accept) || !sk->sk_bound_dev_if)
        return 0;
    rcu_read_guard g;
    net_device* dev = dev_get_by_index_rcu(net, sk->sk_bound_dev_if);
    return dev ? l3mdev_master_ifindex_rcu(dev) : 0;
}

// ---- Buckets ----

inet_bind_bucket* inet_bind_bucket_create(kmem_cache* cachep, net* net, hlist_head* head, unsigned short snum,
                                          int l3mdev)
{
    auto* tb = static_cast<inet_bind_bucket*>(kmem_cache_alloc(cachep, GFP_ATOMIC));
    if (!tb)
        return nullptr;
    memset(tb, 0, sizeof(*tb));
    tb->net = net;
    tb->l3mdev = l3mdev;
    tb->port = snum;
    tb->fastreuse = 0;
    tb->fastreuseport = 0;
    INIT_HLIST_HEAD(&tb->owners);
    // The bucket can be found as soon as it is linked, although it has no owner. The caller keeps
    // bottom halves disabled until it has added one or destroyed the bucket.
    hlist_add_head(&tb->node, head);
    return tb;
}

// Does nothing while an owner remains, so callers can call it after each removal without checking
// whether theirs was the last.
void inet_bind_bucket_destroy(kmem_cache* cachep, inet_bind_bucket* tb)
{
    if (!hlist_empty(&tb->owners))
        return;
    hlist_del(&tb->node);
    kmem_cache_free(cachep, tb);
}

bool inet_bind_bucket_match(const inet_bind_bucket* tb, const net* net, unsigned short port, int l3mdev)
{
    return net_eq(tb->net, net) && tb->port == port && tb->l3mdev == l3mdev;
}

inet_bind2_bucket* inet_bind2_bucket_create(kmem_cache* cachep, net* net, hlist_head* head, unsigned short port,
                                            int l3mdev, const struct sock* sk)
{
    auto* tb = static_cast<inet_bind2_bucket*>(kmem_cache_alloc(cachep, GFP_ATOMIC));
    if (tb)
        inet_bind2_bucket_init(tb, net, head, port, l3mdev, sk);
    return tb;
}

// Minisockets on deathrow keep the bucket alive after the last live owner leaves, so that later
// binds still find them in the conflict walk.
void inet_bind2_bucket_destroy(kmem_cache* cachep, inet_bind2_bucket* tb)
{
    if (!hlist_empty(&tb->owners) || !hlist_empty(&tb->deathrow))
        return;
    hlist_del(&tb->node);
    kmem_cache_free(cachep, tb);
}

inet_bind2_bucket* inet_bind2_bucket_find(const hlist_head* head, const net* net, unsigned short port, int l3mdev,
                                          const struct sock* sk)
{
    for (hlist_node* n = head->first; n; n = n->next)
        if (inet_bind2_bucket_match(bucket2_of(n), net, port, l3mdev, sk))
            return bucket2_of(n);
    return nullptr;
}

// Joins sk to both buckets and records them, which is how inet_put_port() finds them later without
// a lookup. The sock must not be hashed already, and no conflict is tested here.
void inet_bind_hash(struct sock* sk, inet_bind_bucket* tb, inet_bind2_bucket* tb2, unsigned short port)
{
    sk->sk_num = port;
    hlist_add_head(&sk->sk_bind_node, &tb->owners);
    inet_csk(sk)->bind_bucket = tb;
    hlist_add_head(&sk->sk_bind2_node, &tb2->owners);
    inet_csk(sk)->bind2_bucket = tb2;
}

// ---- Taking and releasing a port ----

int inet_csk_get_port(struct sock* sk, unsigned short snum)
{
    // Port 0 asks for a search; any other value is bound as given after a conflict check. In both
    // cases the check and the hashing happen without enabling bottom halves in between, so no
    // softirq can take the port midway.
    int l3mdev = inet_sk_bound_l3mdev(sk);
    int ret;
    if (!snum) {
        open_port found;
        // A failed search returns with bottom halves enabled, so there is nothing to undo. After
        // success they are still disabled, and the enable below completes the pair.
        if (!inet_csk_find_open_port(sk, &found))
            return -EADDRINUSE;
        // The search tested the conflicts; only missing buckets remain.
        ret = inet_csk_take_port(sk, found.port, l3mdev, found.tb, found.tb2, false);
        local_bh_enable();
        return ret;
    }
    inet_hashinfo* hinfo = tcp_get_hashinfo(sk);
    net* net = sock_net(sk);
    local_bh_disable();
    inet_bind_bucket* tb = inet_bind_bucket_lookup(inet_bhash_head(hinfo, net, snum), net, snum, l3mdev);
    ret = inet_csk_take_port(sk, snum, l3mdev, tb, nullptr, true);
    local_bh_enable();
    return ret;
}

// Calling this twice is harmless, since the recorded buckets are cleared and a second call finds
// nothing to do. Each sock is unlinked before the destroy call, which would otherwise still see it
// as an owner and keep the bucket.
void inet_put_port(struct sock* sk)
{
    inet_hashinfo* hinfo = tcp_get_hashinfo(sk);
    local_bh_disable();
    inet_bind_bucket* tb = inet_csk(sk)->bind_bucket;
    if (tb) {
        hlist_del_init(&sk->sk_bind_node);
        inet_csk(sk)->bind_bucket = nullptr;
        sk->sk_num = 0;
        inet_bind_bucket_destroy(hinfo->bind_bucket_cache, tb);
    }
    inet_bind2_bucket* tb2 = inet_csk(sk)->bind2_bucket;
    if (tb2) {
        hlist_del_init(&sk->sk_bind2_node);
        inet_csk(sk)->bind2_bucket = nullptr;
        inet_bind2_bucket_destroy(hinfo->bind2_bucket_cache, tb2);
    }
    local_bh_enable();
}

int __inet_inherit_port(const struct sock* sk, struct sock* child)
{
    inet_hashinfo* table = tcp_get_hashinfo(sk);
    // The port comes from the child, not the listener, and the two can differ. No conflict is
    // tested, because the child is meant to share the port with its listener.
    unsigned short port = child->sk_num;
    net* net = sock_net(sk);
    inet_bind_bucket* tb = inet_csk(sk)->bind_bucket;
    inet_bind2_bucket* tb2 = inet_csk(sk)->bind2_bucket;
    // The listener has given up its port already, so there is no bucket to share.
    if (unlikely(!tb || !tb2))
        return -ENOENT;
    bool created = false;
    bool update_fastreuse = false;
    bool find_tb2 = false;
    int l3mdev = 0;
    local_bh_disable();
    if (tb->port != port) {
        // A transparent proxy sent the connection to another listener
        // port: the child needs that port's buckets, not the listener's.
        l3mdev = inet_sk_bound_l3mdev(sk);
        hlist_head* head = inet_bhash_head(table, net, port);
        tb = inet_bind_bucket_lookup(head, net, port, l3mdev);
        if (!tb) {
            tb = inet_bind_bucket_create(table->bind_bucket_cache, net, head, port, l3mdev);
            if (!tb) {
                local_bh_enable();
                return -ENOMEM;
            }
            created = true;
        }
        // The child enters a bucket the listener does not belong to, so that bucket's reuse flags
        // must take the new owner into account.
        update_fastreuse = true;
        find_tb2 = true;
    } else if (!inet_bind2_bucket_addr_match(tb2, child)) {
        l3mdev = inet_sk_bound_l3mdev(sk);
        find_tb2 = true;
    }
    if (find_tb2) {
        hlist_head* head2 = inet_bhash2_head(table, child, net, port);
        tb2 = inet_bind2_bucket_find(head2, net, port, l3mdev, child);
        if (!tb2) {
            tb2 = inet_bind2_bucket_create(table->bind2_bucket_cache, net, head2, port, l3mdev, child);
            if (!tb2) {
                // A bhash bucket made a moment ago has no owner and would otherwise be left
                // behind; one that existed before is not touched.
                if (created)
                    inet_bind_bucket_destroy(table->bind_bucket_cache, tb);
                local_bh_enable();
                return -ENOMEM;
            }
        }
    }
    if (update_fastreuse)
        inet_csk_update_fastreuse(tb, child);
    inet_bind_hash(child, tb, tb2, port);
    local_bh_enable();
    return 0;
}

// On -ENOMEM the sock keeps its old address and port, so the caller can fail without repairing
// anything.
int inet_bhash2_update_saddr(struct sock* sk, void* saddr, int family)
{
    return __inet_bhash2_update_saddr(sk, saddr, family, false);
}

int inet_bhash2_reset_saddr(struct sock* sk)
{
    // An address the user bound explicitly is kept. Otherwise the address is reset and the sock
    // moves to the matching bucket. If no memory is left for that, it loses its port as well and
    // -ENOMEM is returned.
    if (sk->sk_userlocks & SOCK_BINDADDR_LOCK)
        return 0;
    return __inet_bhash2_update_saddr(sk, nullptr, 0, true);
}

}  // namespace orvek
