// The SOL_SOCKET options: setting them on the sock under its lock, reading
// them back, and the in-kernel setters. Time values are kept in ticks (100
// per second); the largest positive long is the infinite timeout.
#include <orvek/capability.h>
#include <orvek/cred.h>
#include <orvek/dst.h>
#include <orvek/errno.h>
#include <orvek/filter.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/pid.h>
#include <orvek/printk.h>
#include <orvek/random.h>
#include <orvek/ratelimit.h>
#include <orvek/sock.h>
#include <orvek/sock_reuseport.h>
#include <orvek/sockopt_table.h>
#include <orvek/string.h>
#include <orvek/uaccess.h>
#include <orvek/user_namespace.h>

namespace orvek {

namespace {

// One tick is 10 ms, or 10000 microseconds, which is the divisor used when time values are rounded
// to ticks.
constexpr int TICKS_PER_SEC = 100;
constexpr long TIMEOUT_MAX_SECS = MAX_SCHEDULE_TIMEOUT_TICKS / TICKS_PER_SEC;  // 21474836
constexpr int BPF_MAXINSNS_EXTENSIONS = 64;

struct old_timeval32 {
    s32 tv_sec;
    s32 tv_usec;
};
struct sock_timeval {
    s64 tv_sec;
    s64 tv_usec;
};
struct linger_rec {
    s32 l_onoff;
    s32 l_linger;
};
struct so_timestamping {
    s32 flags;
    s32 bind_phc;
};
struct sock_txtime {
    s32 clockid;
    u32 flags;
};
struct ucred_rec {
    s32 pid;
    u32 uid;
    u32 gid;
};
static_assert(sizeof(old_timeval32) == 8 && sizeof(sock_timeval) == 16 && sizeof(ucred_rec) == 12);

int sock_set_timeout(long* timeo_p, sockptr_t optval, int optlen, bool old_timeval)
{
    sock_timeval tv;
    int err = sock_copy_user_timeval(&tv, optval, optlen, old_timeval);
    if (err)
        return err;
    // Errors return before *timeo_p is written, so a refused call keeps the old time-out. Negative
    // seconds are no error: they store 0, which means not waiting at all, and are logged at most
    // ten times in total.
    if (tv.tv_usec < 0 || tv.tv_usec >= 1000000)
        return -EDOM;
    if (tv.tv_sec < 0) {
        static int warned;
        *timeo_p = 0;
        if (warned < 10 && net_ratelimit()) {
            warned++;
            pr_info("sock: %s: `%s' (pid %d) tries to set negative timeout\n", "sock_set_timeout", current->comm,
                    current->pid);
        }
        return 0;
    }
    // Zero seconds and microseconds mean waiting for ever, as do times near the limit. Fractions
    // round up so that a short time-out does not become 0: 1 s and 15000 us give 100 + 2 = 102
    // ticks. The longest finite input, 21474834 s and 999999 us, gives 2147483500 and stays below
    // the infinite value.
    long val = MAX_SCHEDULE_TIMEOUT_TICKS;
    if ((tv.tv_sec || tv.tv_usec) && tv.tv_sec < TIMEOUT_MAX_SECS - 1)
        val = long(tv.tv_sec * TICKS_PER_SEC + (tv.tv_usec + 9999) / 10000);
    WRITE_ONCE(*timeo_p, val);
    return 0;
}

void __sock_set_mark(struct sock* sk, u32 val)
{
    // The mark can steer routing, so a changed one drops the cached route; setting the same mark
    // again keeps it.
    if (val != sk->sk_mark) {
        WRITE_ONCE(sk->sk_mark, val);
        sk_dst_reset(sk);
    }
}

void __sock_set_rcvbuf(struct sock* sk, int val)
{
    // Half of the largest int, so that doubling cannot overflow.
    val = val < 0x3fffffff ? val : 0x3fffffff;
    sk->sk_userlocks |= SOCK_RCVBUF_LOCK;
    // The doubled value is what SO_RCVBUF reads back: asking for 100000 stores 200000. A request
    // of 0 ends at SOCK_MIN_RCVBUF.
    int v = val * 2;
    WRITE_ONCE(sk->sk_rcvbuf, v > int(SOCK_MIN_RCVBUF) ? v : int(SOCK_MIN_RCVBUF));
}

void __sock_set_sndbuf(struct sock* sk, int val)
{
    val = val < 0x3fffffff ? val : 0x3fffffff;
    // This bit makes sk_stream_moderate_sndbuf leave the size alone when memory is short.
    sk->sk_userlocks |= SOCK_SNDBUF_LOCK;
    int v = val * 2;
    WRITE_ONCE(sk->sk_sndbuf, v > int(SOCK_MIN_SNDBUF) ? v : int(SOCK_MIN_SNDBUF));
    // Waiting writers notice the larger buffer.
    sk->sk_write_space(sk);
}

int sock_bindtoindex_locked(struct sock* sk, int ifindex)
{
    // The first binding needs no capability; changing or removing an existing one needs
    // CAP_NET_RAW. The caller holds the socket lock.
    if (sk->sk_bound_dev_if && !sockopt_ns_capable(sock_net(sk)->user_ns, CAP_NET_RAW))
        return -EPERM;
    if (ifindex < 0)
        return -EINVAL;
    WRITE_ONCE(sk->sk_bound_dev_if, ifindex);
    // A protocol may file its socks by device, so it gets the chance to move this one. The cached
    // route may lead through the old device and is dropped as well.
    if (sk->sk_prot->rehash)
        sk->sk_prot->rehash(sk);
    sk_dst_reset(sk);
    return 0;
}

int sock_setbindtodevice(struct sock* sk, sockptr_t optval, int optlen)
{
    constexpr int IFNAMSIZ = 16;
    if (optlen < 0)
        return -EINVAL;
    char devname[IFNAMSIZ] = {};
    // Longer names are cut to 15 bytes, and the zeroed array supplies the terminator. An empty
    // name leaves index 0, which removes the binding.
    if (optlen > IFNAMSIZ - 1)
        optlen = IFNAMSIZ - 1;
    if (copy_from_sockptr(devname, optval, size_t(optlen)))
        return -EFAULT;
    int index = 0;
    if (devname[0] != '\0') {
        // The RCU section ends before the socket lock is taken, because taking that lock can
        // sleep. Only the index leaves the section, not the device pointer.
        rcu_read_guard guard;
        net_device* dev = dev_get_by_name_rcu(sock_net(sk), devname);
        if (!dev)
            return -ENODEV;
        index = dev->ifindex;
    }
    sockopt_lock_sock(sk);
    int ret = sock_bindtoindex_locked(sk, index);
    sockopt_release_sock(sk);
    return ret;
}

void sock_assign_flag_bit(unsigned nr, unsigned long* flags, int on)
{
    if (on)
        set_bit(nr, flags);
    else
        clear_bit(nr, flags);
}

bool sk_is_inet(const struct sock* sk) { return sk->sk_family == AF_INET || sk->sk_family == AF_INET6; }

}  // namespace

int sock_copy_user_timeval(void* out, sockptr_t optval, int optlen, bool old_timeval)
{
    // The caller's out must be a sock_timeval. The old layout is widened into it, so
    // sock_set_timeout handles one form; a buffer longer than the record is accepted, a shorter
    // one is not.
    sock_timeval* tv = static_cast<sock_timeval*>(out);
    if (old_timeval) {
        old_timeval32 tv32;
        if (optlen < int(sizeof(tv32)))
            return -EINVAL;
        if (copy_from_sockptr(&tv32, optval, sizeof(tv32)))
            return -EFAULT;
        tv->tv_sec = tv32.tv_sec;
        tv->tv_usec = tv32.tv_usec;
        return 0;
    }
    if (optlen < int(sizeof(*tv)))
        return -EINVAL;
    if (copy_from_sockptr(tv, optval, sizeof(*tv)))
        return -EFAULT;
    return 0;
}

int sock_get_timeout(long timeo, void* optval, bool old_timeval)
{
    // The infinite time-out reads as zero, matching what sock_set_timeout accepts for it.
    // Otherwise 102 ticks give 1 s and 20000 us. The result is the number of bytes written, 8 or
    // 16, and optval is kernel memory.
    sock_timeval tv = {0, 0};
    if (timeo != MAX_SCHEDULE_TIMEOUT_TICKS) {
        tv.tv_sec = timeo / TICKS_PER_SEC;
        tv.tv_usec = (timeo % TICKS_PER_SEC) * (1000000 / TICKS_PER_SEC);
    }
    if (old_timeval) {
        old_timeval32 tv32 = {s32(tv.tv_sec), s32(tv.tv_usec)};
        memcpy(optval, &tv32, sizeof(tv32));
        return int(sizeof(tv32));
    }
    memcpy(optval, &tv, sizeof(tv));
    return int(sizeof(tv));
}

// Pass false for lock_sk when the sock is already owned by the caller, since a second lock_sock
// would wait for the caller itself.
int sock_bindtoindex(struct sock* sk, int ifindex, bool lock_sk)
{
    if (lock_sk)
        lock_sock(sk);
    int ret = sock_bindtoindex_locked(sk, ifindex);
    if (lock_sk)
        release_sock(sk);
    return ret;
}

// ---- The option table ----
//
// Each SOL_SOCKET option is a slot of one kind's table: a setter that runs
// under the socket lock with the option's integer already read, and a getter
// that fills the value record. A null setter or getter is an option that
// cannot be set or read (-ENOPROTOOPT, as for an unknown one).

namespace {

// Built by sk_setsockopt once the lock is held. Options that carry a longer record than one int
// copy it again from optval; for the others val is enough, and valbool is 1 for any nonzero val,
// negative ones included.
struct sk_set_args {
    struct sock* sk;
    socket* sock;  // null for a sock without a socket
    int optname;
    sockptr_t optval;
    unsigned int optlen;
    int val;  // the option's first int
    int valbool;
};

// A getter either fills v and, where the value is not an int, sets lv, or it writes to the
// caller's memory itself. Its return code tells sk_getsockopt which of the two happened and what
// remains to be copied.
struct sk_get_args {
    struct sock* sk;
    socket* sock;
    int optname;
    sockptr_t optval;
    sockptr_t optlen;
    int len;  // the caller's buffer length; a getter may lower it
    int lv;   // the length of the value in v
    union {
        int val;
        u64 val64;
        unsigned long ulval;
        linger_rec ling;
        old_timeval32 tm32;
        sock_timeval tm;
        sock_txtime txtime;
        so_timestamping timestamping;
        char raw[16];
    } v;
};

// What a getter leaves to sk_getsockopt (a negative value is the call's
// error).
enum : int {
    SK_GET_VALUE = 0,  // copy v, lv bytes at most, and the length
    SK_GET_LEN = 1,    // the getter copied the value itself: the length alone
    SK_GET_DONE = 2,   // the getter wrote value and length: the call succeeds
};

struct sk_opt {
    int optname;
    int (*set)(const sk_set_args& a);
    int (*get)(sk_get_args& a);
};

int sk_get_int(sk_get_args& a, int val)
{
    a.v.val = val;
    return SK_GET_VALUE;
}

// ---- Flags of the sock and its socket ----

template <sock_flags F>
int sk_set_flag(const sk_set_args& a)
{
    sock_valbool_flag(a.sk, F, a.valbool);
    return 0;
}

template <sock_flags F>
int sk_get_flag(sk_get_args& a)
{
    return sk_get_int(a, sock_flag(a.sk, F));
}

// The SOCK_PASS* bits live in the socket, which a sock may lack.
template <unsigned Bit>
int sk_set_socket_bit(const sk_set_args& a)
{
    // Without a socket the call succeeds and changes nothing, and sk_get_socket_bit then reads 0.
    if (a.sock)
        sock_assign_flag_bit(Bit, &a.sock->flags, a.valbool);
    return 0;
}

template <unsigned Bit>
int sk_get_socket_bit(sk_get_args& a)
{
    return sk_get_int(a, a.sock && test_bit(Bit, &a.sock->flags));
}

int so_debug_set(const sk_set_args& a)
{
    // Only switching debugging on needs the capability; anyone may switch it off.
    if (a.val && !sockopt_capable(CAP_NET_ADMIN))
        return -EACCES;
    sock_valbool_flag(a.sk, SOCK_DBG, a.valbool);
    return 0;
}

int so_reuseaddr_set(const sk_set_args& a)
{
    a.sk->sk_reuse = a.valbool ? 1 : 0;
    return 0;
}
int so_reuseaddr_get(sk_get_args& a) { return sk_get_int(a, a.sk->sk_reuse); }

int so_reuseport_set(const sk_set_args& a)
{
    // Only turning it on is limited to the inet families; clearing it succeeds for any sock.
    if (a.valbool && !sk_is_inet(a.sk))
        return -EOPNOTSUPP;
    a.sk->sk_reuseport = u8(a.valbool);
    return 0;
}
int so_reuseport_get(sk_get_args& a) { return sk_get_int(a, a.sk->sk_reuseport); }

int so_dontroute_set(const sk_set_args& a)
{
    sock_valbool_flag(a.sk, SOCK_LOCALROUTE, a.valbool);
    // The cached route was chosen under the old setting, so the next send has to look it up again.
    sk_dst_reset(a.sk);
    return 0;
}

int so_keepalive_set(const sk_set_args& a)
{
    // The protocol's hook runs before the flag changes, so it can still compare the new value with
    // the old setting.
    if (a.sk->sk_prot->keepalive)
        a.sk->sk_prot->keepalive(a.sk, a.valbool);
    sock_valbool_flag(a.sk, SOCK_KEEPOPEN, a.valbool);
    return 0;
}

int so_no_check_set(const sk_set_args& a)
{
    a.sk->sk_no_check_tx = u8(a.valbool);
    return 0;
}
int so_no_check_get(sk_get_args& a) { return sk_get_int(a, a.sk->sk_no_check_tx); }

// Accepted and ignored; reads as 0.
int so_bsdcompat_set(const sk_set_args&) { return 0; }
// Leaves v untouched; it reads as 0 because sk_getsockopt clears the record before calling a
// getter.
int so_bsdcompat_get(sk_get_args&) { return SK_GET_VALUE; }

int so_lock_filter_set(const sk_set_args& a)
{
    // The lock goes one way: once it is set, clearing it fails, while setting it again succeeds.
    if (sock_flag(a.sk, SOCK_FILTER_LOCKED) && !a.valbool)
        return -EPERM;
    sock_valbool_flag(a.sk, SOCK_FILTER_LOCKED, a.valbool);
    return 0;
}

// Zerocopy sends exist for TCP, UDP and RDS.
int so_zerocopy_set(const sk_set_args& a)
{
    if (sk_is_inet(a.sk)) {
        if (!sk_is_tcp(a.sk) && !sk_is_udp(a.sk))
            return -EOPNOTSUPP;
    } else if (a.sk->sk_family != AF_RDS) {
        return -EOPNOTSUPP;
    }
    // Stricter than the plain flags, which take any nonzero value as on.
    if (a.val < 0 || a.val > 1)
        return -EINVAL;
    sock_valbool_flag(a.sk, SOCK_ZEROCOPY, a.valbool);
    return 0;
}

constinit const sk_opt sk_flag_opts[] = {
    {.optname = SO_DEBUG, .set = so_debug_set, .get = sk_get_flag<SOCK_DBG>},
    {.optname = SO_REUSEADDR, .set = so_reuseaddr_set, .get = so_reuseaddr_get},
    {.optname = SO_REUSEPORT, .set = so_reuseport_set, .get = so_reuseport_get},
    {.optname = SO_DONTROUTE, .set = so_dontroute_set, .get = sk_get_flag<SOCK_LOCALROUTE>},
    {.optname = SO_BROADCAST, .set = sk_set_flag<SOCK_BROADCAST>, .get = sk_get_flag<SOCK_BROADCAST>},
    {.optname = SO_KEEPALIVE, .set = so_keepalive_set, .get = sk_get_flag<SOCK_KEEPOPEN>},
    {.optname = SO_OOBINLINE, .set = sk_set_flag<SOCK_URGINLINE>, .get = sk_get_flag<SOCK_URGINLINE>},
    {.optname = SO_NO_CHECK, .set = so_no_check_set, .get = so_no_check_get},
    {.optname = SO_BSDCOMPAT, .set = so_bsdcompat_set, .get = so_bsdcompat_get},
    {.optname = SO_PASSCRED, .set = sk_set_socket_bit<SOCK_PASSCRED>, .get = sk_get_socket_bit<SOCK_PASSCRED>},
    {.optname = SO_PASSPIDFD, .set = sk_set_socket_bit<SOCK_PASSPIDFD>, .get = sk_get_socket_bit<SOCK_PASSPIDFD>},
    {.optname = SO_PASSSEC, .set = sk_set_socket_bit<SOCK_PASSSEC>, .get = sk_get_socket_bit<SOCK_PASSSEC>},
    {.optname = SO_RCVMARK, .set = sk_set_flag<SOCK_RCVMARK>, .get = sk_get_flag<SOCK_RCVMARK>},
    {.optname = SO_RXQ_OVFL, .set = sk_set_flag<SOCK_RXQ_OVFL>, .get = sk_get_flag<SOCK_RXQ_OVFL>},
    {.optname = SO_WIFI_STATUS, .set = sk_set_flag<SOCK_WIFI_STATUS>, .get = sk_get_flag<SOCK_WIFI_STATUS>},
    {.optname = SO_NOFCS, .set = sk_set_flag<SOCK_NOFCS>, .get = sk_get_flag<SOCK_NOFCS>},
    {.optname = SO_LOCK_FILTER, .set = so_lock_filter_set, .get = sk_get_flag<SOCK_FILTER_LOCKED>},
    {.optname = SO_SELECT_ERR_QUEUE,
     .set = sk_set_flag<SOCK_SELECT_ERR_QUEUE>,
     .get = sk_get_flag<SOCK_SELECT_ERR_QUEUE>},
    {.optname = SO_ZEROCOPY, .set = so_zerocopy_set, .get = sk_get_flag<SOCK_ZEROCOPY>},
};

// ---- Buffers, marks and queue limits ----

int so_sndbuf_set(const sk_set_args& a)
{
    // The comparison is unsigned, so a negative request counts as huge and gets the maximum. With
    // wmem_max at 212992, both -1 and 1000000 are cut to 212992, and __sock_set_sndbuf then stores
    // 425984.
    unsigned v = unsigned(a.val) < unsigned(READ_ONCE(net_core.wmem_max)) ? unsigned(a.val)
                                                                           : unsigned(net_core.wmem_max);
    __sock_set_sndbuf(a.sk, int(v));
    return 0;
}
int so_sndbuf_get(sk_get_args& a) { return sk_get_int(a, READ_ONCE(a.sk->sk_sndbuf)); }

int so_sndbufforce_set(const sk_set_args& a)
{
    // The privileged form ignores wmem_max. A negative value becomes 0 here and so ends at the
    // minimum size, unlike in so_sndbuf_set, where it ends at the maximum.
    if (!sockopt_capable(CAP_NET_ADMIN))
        return -EPERM;
    __sock_set_sndbuf(a.sk, a.val < 0 ? 0 : a.val);
    return 0;
}

int so_rcvbuf_set(const sk_set_args& a)
{
    unsigned v = unsigned(a.val) < unsigned(READ_ONCE(net_core.rmem_max)) ? unsigned(a.val)
                                                                           : unsigned(net_core.rmem_max);
    __sock_set_rcvbuf(a.sk, int(v));
    return 0;
}
int so_rcvbuf_get(sk_get_args& a) { return sk_get_int(a, READ_ONCE(a.sk->sk_rcvbuf)); }

int so_rcvbufforce_set(const sk_set_args& a)
{
    if (!sockopt_capable(CAP_NET_ADMIN))
        return -EPERM;
    __sock_set_rcvbuf(a.sk, a.val < 0 ? 0 : a.val);
    return 0;
}

// A negative low-water mark is the largest; the protocol may keep its own.
int so_rcvlowat_set(const sk_set_args& a)
{
    const int val = a.val < 0 ? 0x7fffffff : a.val;
    int (*set_rcvlowat)(struct sock*, int) = a.sock && a.sock->ops ? a.sock->ops->set_rcvlowat : nullptr;
    if (set_rcvlowat)
        return set_rcvlowat(a.sk, val);
    // A mark of 0 is stored as 1, so that a reader waits for at least one byte.
    WRITE_ONCE(a.sk->sk_rcvlowat, val ? val : 1);
    return 0;
}
int so_rcvlowat_get(sk_get_args& a) { return sk_get_int(a, READ_ONCE(a.sk->sk_rcvlowat)); }

// A fixed value: the table entry has no setter, so trying to change it gives -ENOPROTOOPT.
int so_sndlowat_get(sk_get_args& a) { return sk_get_int(a, 1); }

// Priorities 0 to 6 are anyone's; the others need CAP_NET_RAW or
// CAP_NET_ADMIN in the sock's namespace.
int so_priority_set(const sk_set_args& a)
{
    // Negative values fall outside the free range too, so they need one of the capabilities before
    // being stored as a large unsigned priority.
    if ((a.val >= 0 && a.val <= 6) || sockopt_ns_capable(sock_net(a.sk)->user_ns, CAP_NET_RAW) ||
        sockopt_ns_capable(sock_net(a.sk)->user_ns, CAP_NET_ADMIN)) {
        WRITE_ONCE(a.sk->sk_priority, u32(a.val));
        return 0;
    }
    return -EPERM;
}
int so_priority_get(sk_get_args& a) { return sk_get_int(a, int(READ_ONCE(a.sk->sk_priority))); }

int so_mark_set(const sk_set_args& a)
{
    if (!sockopt_ns_capable(sock_net(a.sk)->user_ns, CAP_NET_RAW) &&
        !sockopt_ns_capable(sock_net(a.sk)->user_ns, CAP_NET_ADMIN))
        return -EPERM;
    __sock_set_mark(a.sk, u32(a.val));
    return 0;
}
int so_mark_get(sk_get_args& a) { return sk_get_int(a, int(READ_ONCE(a.sk->sk_mark))); }

int so_peek_off_set(const sk_set_args& a)
{
    int (*set_peek_off)(struct sock*, int) = a.sock && a.sock->ops ? a.sock->ops->set_peek_off : nullptr;
    return set_peek_off ? set_peek_off(a.sk, a.val) : -EOPNOTSUPP;
}
int so_peek_off_get(sk_get_args& a)
{
    // Reading depends on the same hook as setting, so a socket type without peek offsets reports
    // -EOPNOTSUPP both ways instead of a meaningless number.
    if (!a.sock || !a.sock->ops || !a.sock->ops->set_peek_off)
        return -EOPNOTSUPP;
    return sk_get_int(a, READ_ONCE(a.sk->sk_peek_off));
}

int so_buf_lock_set(const sk_set_args& a)
{
    if (a.val & ~(SOCK_SNDBUF_LOCK | SOCK_RCVBUF_LOCK))
        return -EINVAL;
    // Both bits are replaced together, so passing SOCK_SNDBUF_LOCK alone also clears the receive
    // bit. Clearing the send bit lets sk_stream_moderate_sndbuf shrink the buffer again.
    a.sk->sk_userlocks = u8((a.sk->sk_userlocks & ~(SOCK_SNDBUF_LOCK | SOCK_RCVBUF_LOCK)) |
                            (a.val & (SOCK_SNDBUF_LOCK | SOCK_RCVBUF_LOCK)));
    return 0;
}
int so_buf_lock_get(sk_get_args& a) { return sk_get_int(a, a.sk->sk_userlocks & (SOCK_SNDBUF_LOCK | SOCK_RCVBUF_LOCK)); }

int so_reserve_mem_set(const sk_set_args& a)
{
    if (a.val < 0)
        return -EINVAL;
    // Reservations are not supported in this build; only releasing whole
    // pages of an existing one.
    if (unsigned(a.val) >= a.sk->sk_reserved_mem)
        return -EOPNOTSUPP;
    // Rounds down, so the reservation can stay above the requested value: with 4096-byte pages,
    // going from 10000 to 3000 releases one page and leaves 5904.
    u32 pages = (a.sk->sk_reserved_mem - unsigned(a.val)) / SOCK_PAGE_SIZE;
    u32 release = pages * SOCK_PAGE_SIZE;
    if (WARN_ON_ONCE(release > a.sk->sk_reserved_mem))
        release = a.sk->sk_reserved_mem;
    WRITE_ONCE(a.sk->sk_reserved_mem, a.sk->sk_reserved_mem - release);
    // A smaller reservation means that sk_mem_reclaim holds back less of the forward allocation,
    // so the freed pages can return to the pool now.
    sk_mem_reclaim(a.sk);
    return 0;
}
int so_reserve_mem_get(sk_get_args& a) { return sk_get_int(a, int(READ_ONCE(a.sk->sk_reserved_mem))); }

int so_meminfo_get(sk_get_args& a)
{
    u32 meminfo[SK_MEMINFO_VARS];
    sk_get_meminfo(a.sk, meminfo);
    // A short buffer gets just the leading bytes of the array, and the length reported through
    // SK_GET_LEN is the number copied.
    if (a.len > int(sizeof(meminfo)))
        a.len = sizeof(meminfo);
    if (copy_to_sockptr(a.optval, meminfo, size_t(a.len)))
        return -EFAULT;
    return SK_GET_LEN;
}

constinit const sk_opt sk_buffer_opts[] = {
    {.optname = SO_SNDBUF, .set = so_sndbuf_set, .get = so_sndbuf_get},
    {.optname = SO_RCVBUF, .set = so_rcvbuf_set, .get = so_rcvbuf_get},
    {.optname = SO_SNDBUFFORCE, .set = so_sndbufforce_set},
    {.optname = SO_RCVBUFFORCE, .set = so_rcvbufforce_set},
    {.optname = SO_RCVLOWAT, .set = so_rcvlowat_set, .get = so_rcvlowat_get},
    {.optname = SO_SNDLOWAT, .get = so_sndlowat_get},
    {.optname = SO_PRIORITY, .set = so_priority_set, .get = so_priority_get},
    {.optname = SO_MARK, .set = so_mark_set, .get = so_mark_get},
    {.optname = SO_PEEK_OFF, .set = so_peek_off_set, .get = so_peek_off_get},
    {.optname = SO_BUF_LOCK, .set = so_buf_lock_set, .get = so_buf_lock_get},
    {.optname = SO_RESERVE_MEM, .set = so_reserve_mem_set, .get = so_reserve_mem_get},
    {.optname = SO_MEMINFO, .get = so_meminfo_get},
};

// ---- Times: linger, time-outs, time stamps, transmit times ----

int so_linger_set(const sk_set_args& a)
{
    linger_rec ling;
    if (a.optlen < sizeof(ling))
        return -EINVAL;
    if (copy_from_sockptr(&ling, a.optval, sizeof(ling)))
        return -EFAULT;
    // Switching off leaves sk_lingertime as it was, so the getter still shows the earlier time
    // next to l_onoff 0.
    if (!ling.l_onoff) {
        sock_reset_flag(a.sk, SOCK_LINGER);
        return 0;
    }
    // The unsigned comparison sends negative times to the infinite value as well. Below the limit
    // 5 s become 500 ticks, and the largest product, 2147483500, still fits.
    if (unsigned(ling.l_linger) >= unsigned(TIMEOUT_MAX_SECS))
        WRITE_ONCE(a.sk->sk_lingertime, static_cast<unsigned long>(MAX_SCHEDULE_TIMEOUT_TICKS));
    else
        WRITE_ONCE(a.sk->sk_lingertime, static_cast<unsigned long>(ling.l_linger) * TICKS_PER_SEC);
    sock_set_flag(a.sk, SOCK_LINGER);
    return 0;
}
int so_linger_get(sk_get_args& a)
{
    a.lv = sizeof(a.v.ling);
    a.v.ling.l_onoff = sock_flag(a.sk, SOCK_LINGER);
    // An infinite linger time reads back as 21474836 seconds, which stores the infinite value
    // again when it is passed to the setter.
    a.v.ling.l_linger = s32(READ_ONCE(a.sk->sk_lingertime) / TICKS_PER_SEC);
    return SK_GET_VALUE;
}

int so_rcvtimeo_set(const sk_set_args& a)
{
    // The option number picks only the layout of the record. Both forms write the same field, so a
    // time-out set in one layout can be read in the other.
    return sock_set_timeout(&a.sk->sk_rcvtimeo, a.optval, int(a.optlen), a.optname == SO_RCVTIMEO_OLD);
}
int so_rcvtimeo_get(sk_get_args& a)
{
    // Writes 8 or 16 bytes straight into the union, whose largest members are 16 bytes long; lv
    // then limits the copy to the layout asked for.
    a.lv = sock_get_timeout(READ_ONCE(a.sk->sk_rcvtimeo), &a.v, a.optname == SO_RCVTIMEO_OLD);
    return SK_GET_VALUE;
}

int so_sndtimeo_set(const sk_set_args& a)
{
    return sock_set_timeout(&a.sk->sk_sndtimeo, a.optval, int(a.optlen), a.optname == SO_SNDTIMEO_OLD);
}
int so_sndtimeo_get(sk_get_args& a)
{
    a.lv = sock_get_timeout(READ_ONCE(a.sk->sk_sndtimeo), &a.v, a.optname == SO_SNDTIMEO_OLD);
    return SK_GET_VALUE;
}

int so_timestamp_set(const sk_set_args& a)
{
    sock_set_timestamp(a.sk, a.optname, a.valbool);
    return 0;
}
// Each of the four reads as on only in the form (microseconds or
// nanoseconds, old or new layout) it was set in.
int so_timestamp_old_get(sk_get_args& a)
{
    return sk_get_int(a, sock_flag(a.sk, SOCK_RCVTSTAMP) && !sock_flag(a.sk, SOCK_TSTAMP_NEW) &&
                             !sock_flag(a.sk, SOCK_RCVTSTAMPNS));
}
int so_timestampns_old_get(sk_get_args& a)
{
    return sk_get_int(a, sock_flag(a.sk, SOCK_RCVTSTAMPNS) && !sock_flag(a.sk, SOCK_TSTAMP_NEW));
}
int so_timestamp_new_get(sk_get_args& a)
{
    return sk_get_int(a, sock_flag(a.sk, SOCK_RCVTSTAMP) && sock_flag(a.sk, SOCK_TSTAMP_NEW));
}
int so_timestampns_new_get(sk_get_args& a)
{
    return sk_get_int(a, sock_flag(a.sk, SOCK_RCVTSTAMPNS) && sock_flag(a.sk, SOCK_TSTAMP_NEW));
}

// The flags alone as an int, or the flags with the PHC index as a record.
int so_timestamping_set(const sk_set_args& a)
{
    so_timestamping timestamping = {a.val, 0};
    // Only a length of exactly 8 reads the record. With any other length the int already read
    // serves as the flags and bind_phc stays 0.
    if (a.optlen == sizeof(timestamping) && copy_from_sockptr(&timestamping, a.optval, sizeof(timestamping)))
        return -EFAULT;
    return sock_set_timestamping(a.sk, a.optname, u32(timestamping.flags), timestamping.bind_phc);
}
int so_timestamping_get(sk_get_args& a)
{
    a.lv = sizeof(a.v.timestamping);
    // Asking in the new form on a sock without SOCK_TSTAMP_NEW reads zeros, because v was cleared
    // beforehand. The flags come first in the record, so a caller with a 4-byte buffer gets them
    // alone.
    if (a.optname == SO_TIMESTAMPING_OLD || sock_flag(a.sk, SOCK_TSTAMP_NEW)) {
        a.v.timestamping.flags = s32(READ_ONCE(a.sk->sk_tsflags));
        a.v.timestamping.bind_phc = READ_ONCE(a.sk->sk_bind_phc);
    }
    return SK_GET_VALUE;
}

// Without CAP_NET_ADMIN only the monotonic clock.
int so_txtime_set(const sk_set_args& a)
{
    sock_txtime sk_txtime;
    if (a.optlen != sizeof(sk_txtime))
        return -EINVAL;
    if (copy_from_sockptr(&sk_txtime, a.optval, sizeof(sk_txtime)))
        return -EFAULT;
    // All checks come before the first write, so a refused call keeps the earlier clock and modes.
    // Unknown flags give -EINVAL even to a caller who would also fail the capability test.
    if (sk_txtime.flags & ~u32(SOF_TXTIME_FLAGS_MASK))
        return -EINVAL;
    constexpr int CLOCK_MONOTONIC_ID = 1;
    if (sk_txtime.clockid != CLOCK_MONOTONIC_ID && !sockopt_ns_capable(sock_net(a.sk)->user_ns, CAP_NET_ADMIN))
        return -EPERM;
    sock_valbool_flag(a.sk, SOCK_TXTIME, 1);
    a.sk->sk_clockid = u8(sk_txtime.clockid);
    a.sk->sk_txtime_deadline_mode = !!(sk_txtime.flags & SOF_TXTIME_DEADLINE_MODE);
    a.sk->sk_txtime_report_errors = !!(sk_txtime.flags & SOF_TXTIME_REPORT_ERRORS);
    return 0;
}
int so_txtime_get(sk_get_args& a)
{
    a.lv = sizeof(a.v.txtime);
    a.v.txtime.clockid = a.sk->sk_clockid;
    a.v.txtime.flags = (a.sk->sk_txtime_deadline_mode ? SOF_TXTIME_DEADLINE_MODE : 0) |
                       (a.sk->sk_txtime_report_errors ? SOF_TXTIME_REPORT_ERRORS : 0);
    return SK_GET_VALUE;
}

constinit const sk_opt sk_time_opts[] = {
    {.optname = SO_LINGER, .set = so_linger_set, .get = so_linger_get},
    {.optname = SO_RCVTIMEO_OLD, .set = so_rcvtimeo_set, .get = so_rcvtimeo_get},
    {.optname = SO_RCVTIMEO_NEW, .set = so_rcvtimeo_set, .get = so_rcvtimeo_get},
    {.optname = SO_SNDTIMEO_OLD, .set = so_sndtimeo_set, .get = so_sndtimeo_get},
    {.optname = SO_SNDTIMEO_NEW, .set = so_sndtimeo_set, .get = so_sndtimeo_get},
    {.optname = SO_TIMESTAMP_OLD, .set = so_timestamp_set, .get = so_timestamp_old_get},
    {.optname = SO_TIMESTAMPNS_OLD, .set = so_timestamp_set, .get = so_timestampns_old_get},
    {.optname = SO_TIMESTAMP_NEW, .set = so_timestamp_set, .get = so_timestamp_new_get},
    {.optname = SO_TIMESTAMPNS_NEW, .set = so_timestamp_set, .get = so_timestampns_new_get},
    {.optname = SO_TIMESTAMPING_OLD, .set = so_timestamping_set, .get = so_timestamping_get},
    {.optname = SO_TIMESTAMPING_NEW, .set = so_timestamping_set, .get = so_timestamping_get},
    {.optname = SO_TXTIME, .set = so_txtime_set, .get = so_txtime_get},
};

// ---- Filters ----

// Attaching a classic filter to a TCP sock needs CAP_NET_ADMIN; reading
// (the same number) counts instructions, not bytes.
int so_attach_filter_set(const sk_set_args& a)
{
    if (sk_is_tcp(a.sk) && !sockopt_ns_capable(sock_net(a.sk)->user_ns, CAP_NET_ADMIN))
        return -EPERM;
    bpf_fprog fprog;
    int ret = copy_bpf_fprog_from_user(&fprog, a.optval, int(a.optlen));
    return ret ? ret : sk_attach_filter(&fprog, a.sk);
}
int so_get_filter_get(sk_get_args& a)
{
    // The number returned by sk_get_filter becomes the reported length, which SK_GET_LEN makes
    // sk_getsockopt write out; a negative one is passed on as the error.
    a.len = sk_get_filter(a.sk, a.optval, unsigned(a.len));
    return a.len < 0 ? a.len : SK_GET_LEN;
}

// An eBPF program by descriptor, for the sock or for its reuseport group.
int so_attach_bpf_set(const sk_set_args& a)
{
    // The length must match exactly here, unlike for the int options, where a longer buffer is
    // accepted.
    if (a.optlen != sizeof(u32))
        return -EINVAL;
    u32 ufd;
    if (copy_from_sockptr(&ufd, a.optval, sizeof(ufd)))
        return -EFAULT;
    return a.optname == SO_ATTACH_BPF ? sk_attach_bpf(ufd, a.sk) : sk_reuseport_attach_bpf(ufd, a.sk);
}

int so_attach_reuseport_cbpf_set(const sk_set_args& a)
{
    bpf_fprog fprog;
    int ret = copy_bpf_fprog_from_user(&fprog, a.optval, int(a.optlen));
    return ret ? ret : sk_reuseport_attach_filter(&fprog, a.sk);
}

int so_detach_reuseport_bpf_set(const sk_set_args& a) { return reuseport_detach_prog(a.sk); }
int so_detach_filter_set(const sk_set_args& a) { return sk_detach_filter(a.sk); }
int so_bpf_extensions_get(sk_get_args& a) { return sk_get_int(a, BPF_MAXINSNS_EXTENSIONS); }

constinit const sk_opt sk_filter_opts[] = {
    {.optname = SO_ATTACH_FILTER, .set = so_attach_filter_set, .get = so_get_filter_get},
    {.optname = SO_ATTACH_BPF, .set = so_attach_bpf_set},
    {.optname = SO_ATTACH_REUSEPORT_EBPF, .set = so_attach_bpf_set},
    {.optname = SO_ATTACH_REUSEPORT_CBPF, .set = so_attach_reuseport_cbpf_set},
    {.optname = SO_DETACH_REUSEPORT_BPF, .set = so_detach_reuseport_bpf_set},
    {.optname = SO_DETACH_FILTER, .set = so_detach_filter_set},
    {.optname = SO_BPF_EXTENSIONS, .get = so_bpf_extensions_get},
};

// ---- Routing, devices, busy polling and pacing ----

int so_bindtoindex_set(const sk_set_args& a) { return sock_bindtoindex_locked(a.sk, a.val); }
int so_bindtoindex_get(sk_get_args& a) { return sk_get_int(a, READ_ONCE(a.sk->sk_bound_dev_if)); }

// Setting takes the device name before the socket lock (sk_setsockopt).
int so_bindtodevice_get(sk_get_args& a)
{
    // Without a binding the call succeeds with length 0 and copies no name.
    if (!a.sk->sk_bound_dev_if) {
        a.len = 0;
        return SK_GET_LEN;
    }
    // Room for the longest name is demanded whatever the real one is. The reported length counts
    // the terminator, so "eth0" gives 5.
    if (a.len < 16)
        return -EINVAL;
    char devname[16];
    int ret = netdev_get_name(sock_net(a.sk), devname, a.sk->sk_bound_dev_if);
    if (ret)
        return ret;
    a.len = int(strlen(devname)) + 1;
    if (copy_to_sockptr(a.optval, devname, size_t(a.len)))
        return -EFAULT;
    return SK_GET_LEN;
}

int so_busy_poll_set(const sk_set_args& a)
{
    if (a.val < 0)
        return -EINVAL;
    WRITE_ONCE(a.sk->sk_ll_usec, u32(a.val));
    return 0;
}
int so_busy_poll_get(sk_get_args& a) { return sk_get_int(a, int(READ_ONCE(a.sk->sk_ll_usec))); }

int so_prefer_busy_poll_set(const sk_set_args& a)
{
    // Turning the preference off is open to anyone; turning it on is not.
    if (a.valbool && !sockopt_capable(CAP_NET_ADMIN))
        return -EPERM;
    WRITE_ONCE(a.sk->sk_prefer_busy_poll, u8(a.valbool));
    return 0;
}
int so_prefer_busy_poll_get(sk_get_args& a) { return sk_get_int(a, READ_ONCE(a.sk->sk_prefer_busy_poll)); }

// Raising the budget needs CAP_NET_ADMIN.
int so_busy_poll_budget_set(const sk_set_args& a)
{
    // The capability is tested before the range, so asking for 70000 gives -EPERM without it and
    // -EINVAL with it. A negative value is no raise and goes straight to -EINVAL.
    if (a.val > int(READ_ONCE(a.sk->sk_busy_poll_budget)) && !sockopt_capable(CAP_NET_ADMIN))
        return -EPERM;
    if (a.val < 0 || a.val > 65535)
        return -EINVAL;
    WRITE_ONCE(a.sk->sk_busy_poll_budget, u16(a.val));
    return 0;
}

// ~0 is no limit; any other value turns pacing on.
int so_max_pacing_rate_set(const sk_set_args& a)
{
    unsigned long ulval = unsigned(a.val) == ~0u ? ~0ul : unsigned(a.val);
    if (ulval != ~0ul && a.sk->sk_pacing_status == 0)
        a.sk->sk_pacing_status = 1;
    WRITE_ONCE(a.sk->sk_max_pacing_rate, ulval);
    // A lower limit acts at once on the current rate: 5000000 drops to a new limit of 1000000. A
    // higher limit does not raise the rate here, and setting ~0 later leaves sk_pacing_status as
    // it is.
    if (a.sk->sk_pacing_rate > ulval)
        a.sk->sk_pacing_rate = ulval;
    return 0;
}
int so_max_pacing_rate_get(sk_get_args& a)
{
    a.v.ulval = READ_ONCE(a.sk->sk_max_pacing_rate);
    return SK_GET_VALUE;
}

int so_incoming_cpu_set(const sk_set_args& a)
{
    reuseport_update_incoming_cpu(a.sk, a.val);
    return 0;
}
int so_incoming_cpu_get(sk_get_args& a) { return sk_get_int(a, READ_ONCE(a.sk->sk_incoming_cpu)); }

int so_incoming_napi_id_get(sk_get_args& a)
{
    return sk_get_int(a, READ_ONCE(a.sk->sk_napi_id) >= 2 ? int(a.sk->sk_napi_id) : 0);
}

// Advice 1 (the path seems bad): a new transmit hash where rehashing is on,
// and the cached route is told; its family may drop it.
int so_cnx_advice_set(const sk_set_args& a)
{
    // A sock whose hash is 0 has none and gets none here. For the same reason a random 0 is drawn
    // again: skb_set_owner_w copies the hash to a buffer only when it is nonzero.
    if (a.val == 1 && a.sk->sk_txhash && a.sk->sk_txrehash == 1) {
        u32 h;
        do
            h = get_random_u32();
        while (!h);
        WRITE_ONCE(a.sk->sk_txhash, h);
    }
    // Advice other than 1 is accepted without any effect.
    if (a.val == 1) {
        auto* dst = static_cast<dst_entry*>(READ_ONCE(a.sk->sk_dst_cache));
        if (dst && dst->family_ops && dst->family_ops->negative_advice)
            dst->family_ops->negative_advice(a.sk, dst);
    }
    return 0;
}

// -1 takes the namespace's default.
int so_txrehash_set(const sk_set_args& a)
{
    if (a.val < -1 || a.val > 1)
        return -EINVAL;
    int val = a.val;
    // As a u8, -1 is 255. The namespace's default is read now and stored, so later changes of that
    // default do not reach this sock.
    if (u8(val) == 255)
        val = READ_ONCE(sock_net(a.sk)->sysctl_txrehash);
    WRITE_ONCE(a.sk->sk_txrehash, u8(val));
    return 0;
}
int so_txrehash_get(sk_get_args& a) { return sk_get_int(a, READ_ONCE(a.sk->sk_txrehash)); }

constinit const sk_opt sk_route_opts[] = {
    {.optname = SO_BINDTODEVICE, .get = so_bindtodevice_get},
    {.optname = SO_BINDTOIFINDEX, .set = so_bindtoindex_set, .get = so_bindtoindex_get},
    {.optname = SO_BUSY_POLL, .set = so_busy_poll_set, .get = so_busy_poll_get},
    {.optname = SO_PREFER_BUSY_POLL, .set = so_prefer_busy_poll_set, .get = so_prefer_busy_poll_get},
    {.optname = SO_BUSY_POLL_BUDGET, .set = so_busy_poll_budget_set},
    {.optname = SO_MAX_PACING_RATE, .set = so_max_pacing_rate_set, .get = so_max_pacing_rate_get},
    {.optname = SO_INCOMING_CPU, .set = so_incoming_cpu_set, .get = so_incoming_cpu_get},
    {.optname = SO_INCOMING_NAPI_ID, .get = so_incoming_napi_id_get},
    {.optname = SO_CNX_ADVICE, .set = so_cnx_advice_set},
    {.optname = SO_TXREHASH, .set = so_txrehash_set, .get = so_txrehash_get},
};

// ---- The sock's identity and its peer (read only) ----

int so_type_get(sk_get_args& a) { return sk_get_int(a, a.sk->sk_type); }
int so_protocol_get(sk_get_args& a) { return sk_get_int(a, a.sk->sk_protocol); }
int so_domain_get(sk_get_args& a) { return sk_get_int(a, a.sk->sk_family); }
int so_acceptconn_get(sk_get_args& a) { return sk_get_int(a, a.sk->sk_state == TCP_LISTEN); }

// The pending error, else the soft error; reading clears it.
int so_error_get(sk_get_args& a)
{
    // sock_error yields a negative code and the user gets the positive one, so -111 is reported as
    // 111. The soft error is consulted only when there is no hard one, and the exchange reads and
    // clears it in one step.
    a.v.val = -sock_error(a.sk);
    if (a.v.val == 0)
        a.v.val = arch_xchg(&a.sk->sk_err_soft, 0);
    return SK_GET_VALUE;
}

int so_cookie_get(sk_get_args& a)
{
    a.lv = sizeof(u64);
    // A longer buffer is fine here, but a shorter one is refused rather than given part of the
    // cookie. The namespace cookie below wants exactly 8 bytes.
    if (a.len < a.lv)
        return -EINVAL;
    a.v.val64 = sock_gen_cookie(a.sk);
    return SK_GET_VALUE;
}

int so_netns_cookie_get(sk_get_args& a)
{
    a.lv = sizeof(u64);
    if (a.len != a.lv)
        return -EINVAL;
    a.v.val64 = sock_net(a.sk)->net_cookie;
    return SK_GET_VALUE;
}

int so_peercred_get(sk_get_args& a)
{
    // These defaults are what a sock without a recorded peer reports. Otherwise the ids are
    // translated for the calling task, so readers in different namespaces can see different
    // numbers for the same peer.
    ucred_rec peercred = {0, ~0u, ~0u};
    local_bh_disable();
    if (a.sk->sk_peer_pid)
        peercred.pid = pid_vnr(a.sk->sk_peer_pid);
    if (a.sk->sk_peer_cred) {
        peercred.uid = from_kuid_munged(current_user_ns(), a.sk->sk_peer_cred->euid);
        peercred.gid = from_kgid_munged(current_user_ns(), a.sk->sk_peer_cred->egid);
    }
    // Bottom halves come back on before the copy to the user, which may fault and sleep; the local
    // record is complete by then.
    local_bh_enable();
    if (a.len > int(sizeof(peercred)))
        a.len = sizeof(peercred);
    if (copy_to_sockptr(a.optval, &peercred, size_t(a.len)))
        return -EFAULT;
    return SK_GET_LEN;
}

// A pidfd of the peer; the descriptor is installed only once both copies
// succeeded.
int so_peerpidfd_get(sk_get_args& a)
{
    if (a.len > int(sizeof(int)))
        a.len = sizeof(int);
    local_bh_disable();
    // The reference keeps the pid alive once bottom halves are on again. It is dropped straight
    // after pidfd_prepare, whether that succeeded or not.
    struct pid* peer_pid = a.sk->sk_peer_pid ? get_pid(a.sk->sk_peer_pid) : nullptr;
    local_bh_enable();
    if (!peer_pid)
        return -ENODATA;
    file* pidfd_file;
    int pidfd = pidfd_prepare(peer_pid, 0, &pidfd_file);
    put_pid(peer_pid);
    if (pidfd < 0)
        return pidfd;
    if (copy_to_sockptr(a.optval, &pidfd, size_t(a.len)) || copy_to_sockptr(a.optlen, &a.len, sizeof(int))) {
        // The reserved number and the file are still separate at this stage, so each has to be
        // given back. After fd_install other threads could already use the descriptor and this
        // undo would come too late.
        put_unused_fd(unsigned(pidfd));
        fput(pidfd_file);
        return -EFAULT;
    }
    fd_install(unsigned(pidfd), pidfd_file);
    return SK_GET_DONE;
}

int groups_to_user(sockptr_t dst, const group_list* src)
{
    user_namespace* user_ns = current_user_ns();
    for (int i = 0; i < src->count; i++) {
        u32 gid = from_kgid_munged(user_ns, src->gids[i]);
        if (copy_to_sockptr_offset(dst, size_t(i) * sizeof(gid), &gid, sizeof(gid)))
            return -EFAULT;
    }
    return 0;
}

// The peer's supplementary groups; a buffer too small gets -ERANGE with the
// length it needs.
int so_peergroups_get(sk_get_args& a)
{
    local_bh_disable();
    // The copies to the user may sleep and so run with bottom halves on. This reference keeps the
    // group list alive until they are done, and put_cred below is reached on both branches.
    const cred* peer = a.sk->sk_peer_cred ? get_cred(a.sk->sk_peer_cred) : nullptr;
    local_bh_enable();
    if (!peer)
        return -ENODATA;
    int n = peer->groups->count;
    int ret;
    // With 5 groups and a 12-byte buffer no group is copied, the length becomes 20 and the result
    // is -ERANGE, so the caller can retry with the right size.
    if (a.len < int(sizeof(u32)) * n) {
        a.len = int(sizeof(u32)) * n;
        ret = -ERANGE;
    } else {
        a.len = int(sizeof(u32)) * n;
        ret = groups_to_user(a.optval, peer->groups);
    }
    put_cred(peer);
    // -ERANGE has to go on to the length copy below, since the needed size is its whole point; a
    // failed copy of the groups ends here.
    if (ret && ret != -ERANGE)
        return ret;
    if (copy_to_sockptr(a.optlen, &a.len, sizeof(int)))
        return -EFAULT;
    return ret ? ret : SK_GET_DONE;
}

int so_peername_get(sk_get_args& a)
{
    sockaddr_storage address;
    if (!a.sock || !a.sock->ops || !a.sock->ops->getname)
        return -ENOTCONN;
    int alen = a.sock->ops->getname(a.sock, reinterpret_cast<sockaddr*>(&address), 1);
    if (alen < 0)
        return -ENOTCONN;
    // A buffer longer than the address is refused, because the local storage past alen was not
    // filled in. A shorter one gets the address cut to its length.
    if (alen < a.len)
        return -EINVAL;
    if (copy_to_sockptr(a.optval, &address, size_t(a.len)))
        return -EFAULT;
    return SK_GET_LEN;
}

constinit const sk_opt sk_ident_opts[] = {
    {.optname = SO_TYPE, .get = so_type_get},
    {.optname = SO_PROTOCOL, .get = so_protocol_get},
    {.optname = SO_DOMAIN, .get = so_domain_get},
    {.optname = SO_ERROR, .get = so_error_get},
    {.optname = SO_ACCEPTCONN, .get = so_acceptconn_get},
    {.optname = SO_COOKIE, .get = so_cookie_get},
    {.optname = SO_NETNS_COOKIE, .get = so_netns_cookie_get},
    {.optname = SO_PEERCRED, .get = so_peercred_get},
    {.optname = SO_PEERPIDFD, .get = so_peerpidfd_get},
    {.optname = SO_PEERGROUPS, .get = so_peergroups_get},
    {.optname = SO_PEERNAME, .get = so_peername_get},
};

// An option is known to sk_setsockopt and sk_getsockopt only through these tables, so a new one
// has to be added to one of the arrays listed here.
constinit const sockopt_kind<sk_opt> sk_opt_kinds[] = {
    sockopt_kind_of(sk_flag_opts),
    sockopt_kind_of(sk_buffer_opts),
    sockopt_kind_of(sk_time_opts),
    sockopt_kind_of(sk_filter_opts),
    sockopt_kind_of(sk_route_opts),
    sockopt_kind_of(sk_ident_opts),
};

}  // namespace

int sk_setsockopt(struct sock* sk, int level, int optname, sockptr_t optval, unsigned int optlen)
{
    // Handled apart from the tables because a device name may be shorter than an int, and because
    // the lookup by name is done before the socket lock is taken.
    if (optname == SO_BINDTODEVICE)
        return sock_setbindtodevice(sk, optval, int(optlen));
    // Each remaining option must bring at least 4 bytes, even one that ignores its value, such as
    // SO_DETACH_FILTER. An unknown option with a shorter buffer therefore gets -EINVAL, not
    // -ENOPROTOOPT.
    if (int(optlen) < int(sizeof(int)))
        return -EINVAL;
    int val;
    if (copy_from_sockptr(&val, optval, sizeof(val)))
        return -EFAULT;
    const sk_opt* opt = sockopt_find(sk_opt_kinds, optname);
    sockopt_lock_sock(sk);
    const sk_set_args a = {.sk = sk,
                           .sock = sk->sk_socket,
                           .optname = optname,
                           .optval = optval,
                           .optlen = optlen,
                           .val = val,
                           .valbool = val ? 1 : 0};
    // Setters return their result instead of unlocking, so the release below covers success,
    // failure and unknown options alike. They must not take the socket lock themselves, which is
    // why sock_bindtoindex_locked is used for the index form.
    int ret = opt && opt->set ? opt->set(a) : -ENOPROTOOPT;
    sockopt_release_sock(sk);
    return ret;
}

int sock_setsockopt(socket* sock, int level, int optname, sockptr_t optval, unsigned int optlen)
{
    return sk_setsockopt(sock->sk, level, optname, optval, optlen);
}

int sk_getsockopt(struct sock* sk, int level, int optname, sockptr_t optval, sockptr_t optlen)
{
    // No socket lock is taken on this path, so a value may already have changed when the caller
    // sees it.
    sk_get_args a;
    a.sk = sk;
    a.sock = sk->sk_socket;
    a.optname = optname;
    a.optval = optval;
    a.optlen = optlen;
    a.lv = sizeof(int);
    if (copy_from_sockptr(&a.len, optlen, sizeof(int)))
        return -EFAULT;
    if (a.len < 0)
        return -EINVAL;
    // Without this, getters that fill only part of the record, or none of it, would hand old stack
    // contents to the user.
    memset(&a.v, 0, sizeof(a.v));
    const sk_opt* opt = sockopt_find(sk_opt_kinds, optname);
    if (!opt || !opt->get)
        return -ENOPROTOOPT;
    const int ret = opt->get(a);
    if (ret < 0)
        return ret;
    if (ret == SK_GET_DONE)
        return 0;
    if (ret == SK_GET_VALUE) {
        // For an int option a length of 100 copies 4 bytes and reports 4, while a length of 2
        // copies the first two bytes and reports 2. Short buffers are no error here; getters that
        // mind check the length themselves.
        if (a.len > a.lv)
            a.len = a.lv;
        if (copy_to_sockptr(optval, &a.v, size_t(a.len)))
            return -EFAULT;
    }
    if (copy_to_sockptr(optlen, &a.len, sizeof(int)))
        return -EFAULT;
    return 0;
}

// ---- In-kernel setters --------------------------------------------------------------

void sock_set_reuseaddr(struct sock* sk)
{
    sock_owner_guard owner(sk);
    sk->sk_reuse = 1;
}

void sock_set_reuseport(struct sock* sk)
{
    sock_owner_guard owner(sk);
    sk->sk_reuseport = 1;
}

void sock_no_linger(struct sock* sk)
{
    sock_owner_guard owner(sk);
    // Lingering is switched on with no time to linger; for TCP this makes a close reset the
    // connection instead of waiting for unsent data.
    WRITE_ONCE(sk->sk_lingertime, 0ul);
    sock_set_flag(sk, SOCK_LINGER);
}

void sock_set_priority(struct sock* sk, u32 priority)
{
    sock_owner_guard owner(sk);
    WRITE_ONCE(sk->sk_priority, priority);
}

void sock_set_sndtimeo(struct sock* sk, s64 secs)
{
    sock_owner_guard owner(sk);
    // As with the user option, 0 means waiting for ever, and so does anything from 21474835
    // seconds up; 5 seconds become 500 ticks.
    if (secs && secs < TIMEOUT_MAX_SECS - 1)
        WRITE_ONCE(sk->sk_sndtimeo, long(secs * TICKS_PER_SEC));
    else
        WRITE_ONCE(sk->sk_sndtimeo, MAX_SCHEDULE_TIMEOUT_TICKS);
}

void sock_set_keepalive(struct sock* sk)
{
    sock_owner_guard owner(sk);
    if (sk->sk_prot->keepalive)
        sk->sk_prot->keepalive(sk, true);
    sock_valbool_flag(sk, SOCK_KEEPOPEN, true);
}

void sock_set_rcvbuf(struct sock* sk, int val)
{
    sock_owner_guard owner(sk);
    // Kernel callers are not held to rmem_max, as with SO_RCVBUFFORCE; a negative size becomes 0
    // and ends at the minimum.
    __sock_set_rcvbuf(sk, val < 0 ? 0 : val);
}

void sock_set_mark(struct sock* sk, u32 val)
{
    sock_owner_guard owner(sk);
    // No capability is checked here, unlike in so_mark_set, so a caller acting for a user has to
    // check it first.
    __sock_set_mark(sk, val);
}

int sockopt_copy_out(char __user* optval, int __user* optlen, const void* val, int size)
{
    int len;
    if (get_user(len, optlen))
        return -EFAULT;
    if (len < 0)
        return -EINVAL;
    // With a 4-byte value and a user length of 16, the length becomes 4; with a length of 2, two
    // bytes are copied. The length is written before the value, so if the last copy faults the
    // caller's length has already changed.
    if (len > size)
        len = size;
    if (put_user(len, optlen))
        return -EFAULT;
    if (copy_to_user(optval, val, unsigned(len)))
        return -EFAULT;
    return 0;
}

}  // namespace orvek
