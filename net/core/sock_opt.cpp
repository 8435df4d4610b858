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
#include <orvek/string.h>
#include <orvek/uaccess.h>
#include <orvek/user_namespace.h>

namespace orvek {

namespace {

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
    long val = MAX_SCHEDULE_TIMEOUT_TICKS;
    if ((tv.tv_sec || tv.tv_usec) && tv.tv_sec < TIMEOUT_MAX_SECS - 1)
        val = long(tv.tv_sec * TICKS_PER_SEC + (tv.tv_usec + 9999) / 10000);
    WRITE_ONCE(*timeo_p, val);
    return 0;
}

void __sock_set_mark(struct sock* sk, u32 val)
{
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
    int v = val * 2;
    WRITE_ONCE(sk->sk_rcvbuf, v > int(SOCK_MIN_RCVBUF) ? v : int(SOCK_MIN_RCVBUF));
}

void __sock_set_sndbuf(struct sock* sk, int val)
{
    val = val < 0x3fffffff ? val : 0x3fffffff;
    sk->sk_userlocks |= SOCK_SNDBUF_LOCK;
    int v = val * 2;
    WRITE_ONCE(sk->sk_sndbuf, v > int(SOCK_MIN_SNDBUF) ? v : int(SOCK_MIN_SNDBUF));
    // Waiting writers notice the larger buffer.
    sk->sk_write_space(sk);
}

int sock_bindtoindex_locked(struct sock* sk, int ifindex)
{
    if (sk->sk_bound_dev_if && !sockopt_ns_capable(sock_net(sk)->user_ns, CAP_NET_RAW))
        return -EPERM;
    if (ifindex < 0)
        return -EINVAL;
    WRITE_ONCE(sk->sk_bound_dev_if, ifindex);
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
    if (optlen > IFNAMSIZ - 1)
        optlen = IFNAMSIZ - 1;
    if (copy_from_sockptr(devname, optval, size_t(optlen)))
        return -EFAULT;
    int index = 0;
    if (devname[0] != '\0') {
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

int sk_setsockopt_locked(struct sock* sk, int optname, sockptr_t optval, unsigned int optlen, int val);

}  // namespace

int sock_copy_user_timeval(void* out, sockptr_t optval, int optlen, bool old_timeval)
{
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

int sock_bindtoindex(struct sock* sk, int ifindex, bool lock_sk)
{
    if (lock_sk)
        lock_sock(sk);
    int ret = sock_bindtoindex_locked(sk, ifindex);
    if (lock_sk)
        release_sock(sk);
    return ret;
}

int sk_setsockopt(struct sock* sk, int level, int optname, sockptr_t optval, unsigned int optlen)
{
    if (optname == SO_BINDTODEVICE)
        return sock_setbindtodevice(sk, optval, int(optlen));
    if (int(optlen) < int(sizeof(int)))
        return -EINVAL;
    int val;
    if (copy_from_sockptr(&val, optval, sizeof(val)))
        return -EFAULT;
    sockopt_lock_sock(sk);
    int ret = sk_setsockopt_locked(sk, optname, optval, optlen, val);
    sockopt_release_sock(sk);
    return ret;
}

namespace {

int sk_setsockopt_locked(struct sock* sk, int optname, sockptr_t optval, unsigned int optlen, int val)
{
    socket* sock = sk->sk_socket;
    int valbool = val ? 1 : 0;
    int ret = 0;
    switch (optname) {
    case SO_DEBUG:
        if (val && !sockopt_capable(CAP_NET_ADMIN))
            ret = -EACCES;
        else
            sock_valbool_flag(sk, SOCK_DBG, valbool);
        break;
    case SO_REUSEADDR:
        sk->sk_reuse = valbool ? 1 : 0;
        break;
    case SO_REUSEPORT:
        if (valbool && !sk_is_inet(sk))
            ret = -EOPNOTSUPP;
        else
            sk->sk_reuseport = u8(valbool);
        break;
    case SO_DONTROUTE:
        sock_valbool_flag(sk, SOCK_LOCALROUTE, valbool);
        sk_dst_reset(sk);
        break;
    case SO_BROADCAST:
        sock_valbool_flag(sk, SOCK_BROADCAST, valbool);
        break;
    case SO_SNDBUF: {
        unsigned v = unsigned(val) < unsigned(READ_ONCE(net_core.wmem_max)) ? unsigned(val)
                                                                             : unsigned(net_core.wmem_max);
        __sock_set_sndbuf(sk, int(v));
        break;
    }
    case SO_SNDBUFFORCE:
        if (!sockopt_capable(CAP_NET_ADMIN)) {
            ret = -EPERM;
            break;
        }
        __sock_set_sndbuf(sk, val < 0 ? 0 : val);
        break;
    case SO_RCVBUF: {
        unsigned v = unsigned(val) < unsigned(READ_ONCE(net_core.rmem_max)) ? unsigned(val)
                                                                             : unsigned(net_core.rmem_max);
        __sock_set_rcvbuf(sk, int(v));
        break;
    }
    case SO_RCVBUFFORCE:
        if (!sockopt_capable(CAP_NET_ADMIN)) {
            ret = -EPERM;
            break;
        }
        __sock_set_rcvbuf(sk, val < 0 ? 0 : val);
        break;
    case SO_KEEPALIVE:
        if (sk->sk_prot->keepalive)
            sk->sk_prot->keepalive(sk, valbool);
        sock_valbool_flag(sk, SOCK_KEEPOPEN, valbool);
        break;
    case SO_OOBINLINE:
        sock_valbool_flag(sk, SOCK_URGINLINE, valbool);
        break;
    case SO_NO_CHECK:
        sk->sk_no_check_tx = u8(valbool);
        break;
    case SO_PRIORITY:
        if ((val >= 0 && val <= 6) || sockopt_ns_capable(sock_net(sk)->user_ns, CAP_NET_RAW) ||
            sockopt_ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN))
            WRITE_ONCE(sk->sk_priority, u32(val));
        else
            ret = -EPERM;
        break;
    case SO_LINGER: {
        linger_rec ling;
        if (optlen < sizeof(ling)) {
            ret = -EINVAL;
            break;
        }
        if (copy_from_sockptr(&ling, optval, sizeof(ling))) {
            ret = -EFAULT;
            break;
        }
        if (!ling.l_onoff) {
            sock_reset_flag(sk, SOCK_LINGER);
        } else {
            if (unsigned(ling.l_linger) >= unsigned(TIMEOUT_MAX_SECS))
                WRITE_ONCE(sk->sk_lingertime, static_cast<unsigned long>(MAX_SCHEDULE_TIMEOUT_TICKS));
            else
                WRITE_ONCE(sk->sk_lingertime, static_cast<unsigned long>(ling.l_linger) * TICKS_PER_SEC);
            sock_set_flag(sk, SOCK_LINGER);
        }
        break;
    }
    case SO_BSDCOMPAT:
        break;
    case SO_PASSCRED:
        if (sock)
            sock_assign_flag_bit(SOCK_PASSCRED, &sock->flags, valbool);
        break;
    case SO_PASSPIDFD:
        if (sock)
            sock_assign_flag_bit(SOCK_PASSPIDFD, &sock->flags, valbool);
        break;
    case SO_PASSSEC:
        if (sock)
            sock_assign_flag_bit(SOCK_PASSSEC, &sock->flags, valbool);
        break;
    case SO_TIMESTAMP_OLD:
    case SO_TIMESTAMP_NEW:
    case SO_TIMESTAMPNS_OLD:
    case SO_TIMESTAMPNS_NEW:
        sock_set_timestamp(sk, optname, valbool);
        break;
    case SO_TIMESTAMPING_NEW:
    case SO_TIMESTAMPING_OLD: {
        so_timestamping timestamping = {val, 0};
        if (optlen == sizeof(timestamping)) {
            if (copy_from_sockptr(&timestamping, optval, sizeof(timestamping))) {
                ret = -EFAULT;
                break;
            }
        }
        ret = sock_set_timestamping(sk, optname, u32(timestamping.flags), timestamping.bind_phc);
        break;
    }
    case SO_RCVLOWAT: {
        if (val < 0)
            val = 0x7fffffff;
        int (*set_rcvlowat)(struct sock*, int) = sock && sock->ops ? sock->ops->set_rcvlowat : nullptr;
        if (set_rcvlowat)
            ret = set_rcvlowat(sk, val);
        else
            WRITE_ONCE(sk->sk_rcvlowat, val ? val : 1);
        break;
    }
    case SO_RCVTIMEO_OLD:
    case SO_RCVTIMEO_NEW:
        ret = sock_set_timeout(&sk->sk_rcvtimeo, optval, int(optlen), optname == SO_RCVTIMEO_OLD);
        break;
    case SO_SNDTIMEO_OLD:
    case SO_SNDTIMEO_NEW:
        ret = sock_set_timeout(&sk->sk_sndtimeo, optval, int(optlen), optname == SO_SNDTIMEO_OLD);
        break;
    case SO_ATTACH_FILTER: {
        if (sk_is_tcp(sk) && !sockopt_ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN)) {
            ret = -EPERM;
            break;
        }
        bpf_fprog fprog;
        ret = copy_bpf_fprog_from_user(&fprog, optval, int(optlen));
        if (!ret)
            ret = sk_attach_filter(&fprog, sk);
        break;
    }
    case SO_ATTACH_BPF:
    case SO_ATTACH_REUSEPORT_EBPF:
        if (optlen != sizeof(u32)) {
            ret = -EINVAL;
            break;
        }
        {
            u32 ufd;
            if (copy_from_sockptr(&ufd, optval, sizeof(ufd)))
                ret = -EFAULT;
            else if (optname == SO_ATTACH_BPF)
                ret = sk_attach_bpf(ufd, sk);
            else
                ret = sk_reuseport_attach_bpf(ufd, sk);
        }
        break;
    case SO_ATTACH_REUSEPORT_CBPF: {
        bpf_fprog fprog;
        ret = copy_bpf_fprog_from_user(&fprog, optval, int(optlen));
        if (!ret)
            ret = sk_reuseport_attach_filter(&fprog, sk);
        break;
    }
    case SO_DETACH_REUSEPORT_BPF:
        ret = reuseport_detach_prog(sk);
        break;
    case SO_DETACH_FILTER:
        ret = sk_detach_filter(sk);
        break;
    case SO_LOCK_FILTER:
        if (sock_flag(sk, SOCK_FILTER_LOCKED) && !valbool)
            ret = -EPERM;
        else
            sock_valbool_flag(sk, SOCK_FILTER_LOCKED, valbool);
        break;
    case SO_MARK:
        if (!sockopt_ns_capable(sock_net(sk)->user_ns, CAP_NET_RAW) &&
            !sockopt_ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN)) {
            ret = -EPERM;
            break;
        }
        __sock_set_mark(sk, u32(val));
        break;
    case SO_RCVMARK:
        sock_valbool_flag(sk, SOCK_RCVMARK, valbool);
        break;
    case SO_RXQ_OVFL:
        sock_valbool_flag(sk, SOCK_RXQ_OVFL, valbool);
        break;
    case SO_WIFI_STATUS:
        sock_valbool_flag(sk, SOCK_WIFI_STATUS, valbool);
        break;
    case SO_PEEK_OFF: {
        int (*set_peek_off)(struct sock*, int) = sock && sock->ops ? sock->ops->set_peek_off : nullptr;
        if (set_peek_off)
            ret = set_peek_off(sk, val);
        else
            ret = -EOPNOTSUPP;
        break;
    }
    case SO_NOFCS:
        sock_valbool_flag(sk, SOCK_NOFCS, valbool);
        break;
    case SO_SELECT_ERR_QUEUE:
        sock_valbool_flag(sk, SOCK_SELECT_ERR_QUEUE, valbool);
        break;
    case SO_BUSY_POLL:
        if (val < 0)
            ret = -EINVAL;
        else
            WRITE_ONCE(sk->sk_ll_usec, u32(val));
        break;
    case SO_PREFER_BUSY_POLL:
        if (valbool && !sockopt_capable(CAP_NET_ADMIN))
            ret = -EPERM;
        else
            WRITE_ONCE(sk->sk_prefer_busy_poll, u8(valbool));
        break;
    case SO_BUSY_POLL_BUDGET:
        if (val > int(READ_ONCE(sk->sk_busy_poll_budget)) && !sockopt_capable(CAP_NET_ADMIN)) {
            ret = -EPERM;
        } else if (val < 0 || val > 65535) {
            ret = -EINVAL;
        } else {
            WRITE_ONCE(sk->sk_busy_poll_budget, u16(val));
        }
        break;
    case SO_MAX_PACING_RATE: {
        unsigned long ulval = unsigned(val) == ~0u ? ~0ul : unsigned(val);
        if (ulval != ~0ul && sk->sk_pacing_status == 0)
            sk->sk_pacing_status = 1;
        WRITE_ONCE(sk->sk_max_pacing_rate, ulval);
        if (sk->sk_pacing_rate > ulval)
            sk->sk_pacing_rate = ulval;
        break;
    }
    case SO_INCOMING_CPU:
        reuseport_update_incoming_cpu(sk, val);
        break;
    case SO_CNX_ADVICE:
        if (val == 1 && sk->sk_txhash && sk->sk_txrehash == 1) {
            u32 h;
            do
                h = get_random_u32();
            while (!h);
            WRITE_ONCE(sk->sk_txhash, h);
        }
        // The cached route is told it seems bad; its family may drop it.
        if (val == 1) {
            auto* dst = static_cast<dst_entry*>(READ_ONCE(sk->sk_dst_cache));
            if (dst && dst->family_ops && dst->family_ops->negative_advice)
                dst->family_ops->negative_advice(sk, dst);
        }
        break;
    case SO_ZEROCOPY:
        if (sk_is_inet(sk)) {
            if (!sk_is_tcp(sk) && !sk_is_udp(sk)) {
                ret = -EOPNOTSUPP;
                break;
            }
        } else if (sk->sk_family != AF_RDS) {
            ret = -EOPNOTSUPP;
            break;
        }
        if (val < 0 || val > 1)
            ret = -EINVAL;
        else
            sock_valbool_flag(sk, SOCK_ZEROCOPY, valbool);
        break;
    case SO_TXTIME: {
        sock_txtime sk_txtime;
        if (optlen != sizeof(sk_txtime)) {
            ret = -EINVAL;
            break;
        }
        if (copy_from_sockptr(&sk_txtime, optval, sizeof(sk_txtime))) {
            ret = -EFAULT;
            break;
        }
        if (sk_txtime.flags & ~u32(SOF_TXTIME_FLAGS_MASK)) {
            ret = -EINVAL;
            break;
        }
        constexpr int CLOCK_MONOTONIC_ID = 1;
        if (sk_txtime.clockid != CLOCK_MONOTONIC_ID &&
            !sockopt_ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN)) {
            ret = -EPERM;
            break;
        }
        sock_valbool_flag(sk, SOCK_TXTIME, 1);
        sk->sk_clockid = u8(sk_txtime.clockid);
        sk->sk_txtime_deadline_mode = !!(sk_txtime.flags & SOF_TXTIME_DEADLINE_MODE);
        sk->sk_txtime_report_errors = !!(sk_txtime.flags & SOF_TXTIME_REPORT_ERRORS);
        break;
    }
    case SO_BINDTOIFINDEX:
        ret = sock_bindtoindex_locked(sk, val);
        break;
    case SO_BUF_LOCK:
        if (val & ~(SOCK_SNDBUF_LOCK | SOCK_RCVBUF_LOCK))
            ret = -EINVAL;
        else
            sk->sk_userlocks = u8((sk->sk_userlocks & ~(SOCK_SNDBUF_LOCK | SOCK_RCVBUF_LOCK)) |
                                  (val & (SOCK_SNDBUF_LOCK | SOCK_RCVBUF_LOCK)));
        break;
    case SO_RESERVE_MEM: {
        if (val < 0) {
            ret = -EINVAL;
            break;
        }
        // Reservations are not supported in this build; only releasing
        // whole pages of an existing one.
        if (unsigned(val) >= sk->sk_reserved_mem) {
            ret = -EOPNOTSUPP;
            break;
        }
        u32 pages = (sk->sk_reserved_mem - unsigned(val)) / SOCK_PAGE_SIZE;
        u32 release = pages * SOCK_PAGE_SIZE;
        if (WARN_ON_ONCE(release > sk->sk_reserved_mem))
            release = sk->sk_reserved_mem;
        WRITE_ONCE(sk->sk_reserved_mem, sk->sk_reserved_mem - release);
        sk_mem_reclaim(sk);
        break;
    }
    case SO_TXREHASH:
        if (val < -1 || val > 1) {
            ret = -EINVAL;
            break;
        }
        if (u8(val) == 255)
            val = READ_ONCE(sock_net(sk)->sysctl_txrehash);
        WRITE_ONCE(sk->sk_txrehash, u8(val));
        break;
    default:
        ret = -ENOPROTOOPT;
        break;
    }
    return ret;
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

}  // namespace

int sock_setsockopt(socket* sock, int level, int optname, sockptr_t optval, unsigned int optlen)
{
    return sk_setsockopt(sock->sk, level, optname, optval, optlen);
}

int sk_getsockopt(struct sock* sk, int level, int optname, sockptr_t optval, sockptr_t optlen)
{
    socket* sock = sk->sk_socket;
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
    int lv = sizeof(int);
    int len;
    if (copy_from_sockptr(&len, optlen, sizeof(int)))
        return -EFAULT;
    if (len < 0)
        return -EINVAL;
    memset(&v, 0, sizeof(v));

    switch (optname) {
    case SO_DEBUG:
        v.val = sock_flag(sk, SOCK_DBG);
        break;
    case SO_DONTROUTE:
        v.val = sock_flag(sk, SOCK_LOCALROUTE);
        break;
    case SO_BROADCAST:
        v.val = sock_flag(sk, SOCK_BROADCAST);
        break;
    case SO_SNDBUF:
        v.val = READ_ONCE(sk->sk_sndbuf);
        break;
    case SO_RCVBUF:
        v.val = READ_ONCE(sk->sk_rcvbuf);
        break;
    case SO_REUSEADDR:
        v.val = sk->sk_reuse;
        break;
    case SO_REUSEPORT:
        v.val = sk->sk_reuseport;
        break;
    case SO_KEEPALIVE:
        v.val = sock_flag(sk, SOCK_KEEPOPEN);
        break;
    case SO_TYPE:
        v.val = sk->sk_type;
        break;
    case SO_PROTOCOL:
        v.val = sk->sk_protocol;
        break;
    case SO_DOMAIN:
        v.val = sk->sk_family;
        break;
    case SO_ERROR:
        v.val = -sock_error(sk);
        if (v.val == 0)
            v.val = arch_xchg(&sk->sk_err_soft, 0);
        break;
    case SO_OOBINLINE:
        v.val = sock_flag(sk, SOCK_URGINLINE);
        break;
    case SO_NO_CHECK:
        v.val = sk->sk_no_check_tx;
        break;
    case SO_PRIORITY:
        v.val = int(READ_ONCE(sk->sk_priority));
        break;
    case SO_LINGER:
        lv = sizeof(v.ling);
        v.ling.l_onoff = sock_flag(sk, SOCK_LINGER);
        v.ling.l_linger = s32(READ_ONCE(sk->sk_lingertime) / TICKS_PER_SEC);
        break;
    case SO_BSDCOMPAT:
        break;
    case SO_TIMESTAMP_OLD:
        v.val = sock_flag(sk, SOCK_RCVTSTAMP) && !sock_flag(sk, SOCK_TSTAMP_NEW) && !sock_flag(sk, SOCK_RCVTSTAMPNS);
        break;
    case SO_TIMESTAMPNS_OLD:
        v.val = sock_flag(sk, SOCK_RCVTSTAMPNS) && !sock_flag(sk, SOCK_TSTAMP_NEW);
        break;
    case SO_TIMESTAMP_NEW:
        v.val = sock_flag(sk, SOCK_RCVTSTAMP) && sock_flag(sk, SOCK_TSTAMP_NEW);
        break;
    case SO_TIMESTAMPNS_NEW:
        v.val = sock_flag(sk, SOCK_RCVTSTAMPNS) && sock_flag(sk, SOCK_TSTAMP_NEW);
        break;
    case SO_TIMESTAMPING_OLD:
    case SO_TIMESTAMPING_NEW:
        lv = sizeof(v.timestamping);
        if (optname == SO_TIMESTAMPING_OLD || sock_flag(sk, SOCK_TSTAMP_NEW)) {
            v.timestamping.flags = s32(READ_ONCE(sk->sk_tsflags));
            v.timestamping.bind_phc = READ_ONCE(sk->sk_bind_phc);
        }
        break;
    case SO_RCVTIMEO_OLD:
    case SO_RCVTIMEO_NEW:
        lv = sock_get_timeout(READ_ONCE(sk->sk_rcvtimeo), &v, optname == SO_RCVTIMEO_OLD);
        break;
    case SO_SNDTIMEO_OLD:
    case SO_SNDTIMEO_NEW:
        lv = sock_get_timeout(READ_ONCE(sk->sk_sndtimeo), &v, optname == SO_SNDTIMEO_OLD);
        break;
    case SO_RCVLOWAT:
        v.val = READ_ONCE(sk->sk_rcvlowat);
        break;
    case SO_SNDLOWAT:
        v.val = 1;
        break;
    case SO_PASSCRED:
        v.val = sock && test_bit(SOCK_PASSCRED, &sock->flags);
        break;
    case SO_PASSPIDFD:
        v.val = sock && test_bit(SOCK_PASSPIDFD, &sock->flags);
        break;
    case SO_PASSSEC:
        v.val = sock && test_bit(SOCK_PASSSEC, &sock->flags);
        break;
    case SO_PEERCRED: {
        ucred_rec peercred = {0, ~0u, ~0u};
        local_bh_disable();
        if (sk->sk_peer_pid)
            peercred.pid = pid_vnr(sk->sk_peer_pid);
        if (sk->sk_peer_cred) {
            peercred.uid = from_kuid_munged(current_user_ns(), sk->sk_peer_cred->euid);
            peercred.gid = from_kgid_munged(current_user_ns(), sk->sk_peer_cred->egid);
        }
        local_bh_enable();
        if (len > int(sizeof(peercred)))
            len = sizeof(peercred);
        if (copy_to_sockptr(optval, &peercred, size_t(len)))
            return -EFAULT;
        goto lenout;
    }
    case SO_PEERPIDFD: {
        if (len > int(sizeof(int)))
            len = sizeof(int);
        local_bh_disable();
        struct pid* peer_pid = sk->sk_peer_pid ? get_pid(sk->sk_peer_pid) : nullptr;
        local_bh_enable();
        if (!peer_pid)
            return -ENODATA;
        file* pidfd_file;
        int pidfd = pidfd_prepare(peer_pid, 0, &pidfd_file);
        put_pid(peer_pid);
        if (pidfd < 0)
            return pidfd;
        // The descriptor is installed only once both copies succeeded.
        if (copy_to_sockptr(optval, &pidfd, size_t(len)) || copy_to_sockptr(optlen, &len, sizeof(int))) {
            put_unused_fd(unsigned(pidfd));
            fput(pidfd_file);
            return -EFAULT;
        }
        fd_install(unsigned(pidfd), pidfd_file);
        return 0;
    }
    case SO_PEERGROUPS: {
        local_bh_disable();
        const cred* peer = sk->sk_peer_cred ? get_cred(sk->sk_peer_cred) : nullptr;
        local_bh_enable();
        if (!peer)
            return -ENODATA;
        int n = peer->groups->count;
        int ret;
        if (len < int(sizeof(u32)) * n) {
            len = int(sizeof(u32)) * n;
            ret = -ERANGE;
        } else {
            len = int(sizeof(u32)) * n;
            ret = groups_to_user(optval, peer->groups);
        }
        put_cred(peer);
        if (ret && ret != -ERANGE)
            return ret;
        if (copy_to_sockptr(optlen, &len, sizeof(int)))
            return -EFAULT;
        return ret;
    }
    case SO_PEERNAME: {
        sockaddr_storage address;
        if (!sock || !sock->ops || !sock->ops->getname)
            return -ENOTCONN;
        int alen = sock->ops->getname(sock, reinterpret_cast<sockaddr*>(&address), 1);
        if (alen < 0)
            return -ENOTCONN;
        if (alen < len)
            return -EINVAL;
        if (copy_to_sockptr(optval, &address, size_t(len)))
            return -EFAULT;
        goto lenout;
    }
    case SO_ACCEPTCONN:
        v.val = sk->sk_state == TCP_LISTEN;
        break;
    case SO_MARK:
        v.val = int(READ_ONCE(sk->sk_mark));
        break;
    case SO_RCVMARK:
        v.val = sock_flag(sk, SOCK_RCVMARK);
        break;
    case SO_RXQ_OVFL:
        v.val = sock_flag(sk, SOCK_RXQ_OVFL);
        break;
    case SO_WIFI_STATUS:
        v.val = sock_flag(sk, SOCK_WIFI_STATUS);
        break;
    case SO_PEEK_OFF:
        if (!sock || !sock->ops || !sock->ops->set_peek_off)
            return -EOPNOTSUPP;
        v.val = READ_ONCE(sk->sk_peek_off);
        break;
    case SO_NOFCS:
        v.val = sock_flag(sk, SOCK_NOFCS);
        break;
    case SO_BINDTODEVICE:
        if (!sk->sk_bound_dev_if) {
            len = 0;
            goto lenout;
        }
        if (len < 16)
            return -EINVAL;
        {
            char devname[16];
            int ret = netdev_get_name(sock_net(sk), devname, sk->sk_bound_dev_if);
            if (ret)
                return ret;
            len = int(strlen(devname)) + 1;
            if (copy_to_sockptr(optval, devname, size_t(len)))
                return -EFAULT;
        }
        goto lenout;
    case SO_GET_FILTER:
        // The length counts instructions, not bytes.
        len = sk_get_filter(sk, optval, unsigned(len));
        if (len < 0)
            return len;
        goto lenout;
    case SO_LOCK_FILTER:
        v.val = sock_flag(sk, SOCK_FILTER_LOCKED);
        break;
    case SO_BPF_EXTENSIONS:
        v.val = BPF_MAXINSNS_EXTENSIONS;
        break;
    case SO_SELECT_ERR_QUEUE:
        v.val = sock_flag(sk, SOCK_SELECT_ERR_QUEUE);
        break;
    case SO_BUSY_POLL:
        v.val = int(READ_ONCE(sk->sk_ll_usec));
        break;
    case SO_PREFER_BUSY_POLL:
        v.val = READ_ONCE(sk->sk_prefer_busy_poll);
        break;
    case SO_MAX_PACING_RATE:
        v.ulval = READ_ONCE(sk->sk_max_pacing_rate);
        break;
    case SO_INCOMING_CPU:
        v.val = READ_ONCE(sk->sk_incoming_cpu);
        break;
    case SO_MEMINFO: {
        u32 meminfo[SK_MEMINFO_VARS];
        sk_get_meminfo(sk, meminfo);
        if (len > int(sizeof(meminfo)))
            len = sizeof(meminfo);
        if (copy_to_sockptr(optval, meminfo, size_t(len)))
            return -EFAULT;
        goto lenout;
    }
    case SO_INCOMING_NAPI_ID:
        v.val = READ_ONCE(sk->sk_napi_id) >= 2 ? int(sk->sk_napi_id) : 0;
        break;
    case SO_COOKIE:
        lv = sizeof(u64);
        if (len < lv)
            return -EINVAL;
        v.val64 = sock_gen_cookie(sk);
        break;
    case SO_ZEROCOPY:
        v.val = sock_flag(sk, SOCK_ZEROCOPY);
        break;
    case SO_TXTIME:
        lv = sizeof(v.txtime);
        v.txtime.clockid = sk->sk_clockid;
        v.txtime.flags = (sk->sk_txtime_deadline_mode ? SOF_TXTIME_DEADLINE_MODE : 0) |
                         (sk->sk_txtime_report_errors ? SOF_TXTIME_REPORT_ERRORS : 0);
        break;
    case SO_BINDTOIFINDEX:
        v.val = READ_ONCE(sk->sk_bound_dev_if);
        break;
    case SO_NETNS_COOKIE:
        lv = sizeof(u64);
        if (len != lv)
            return -EINVAL;
        v.val64 = sock_net(sk)->net_cookie;
        break;
    case SO_BUF_LOCK:
        v.val = sk->sk_userlocks & (SOCK_SNDBUF_LOCK | SOCK_RCVBUF_LOCK);
        break;
    case SO_RESERVE_MEM:
        v.val = int(READ_ONCE(sk->sk_reserved_mem));
        break;
    case SO_TXREHASH:
        v.val = READ_ONCE(sk->sk_txrehash);
        break;
    default:
        return -ENOPROTOOPT;
    }

    if (len > lv)
        len = lv;
    if (copy_to_sockptr(optval, &v, size_t(len)))
        return -EFAULT;
lenout:
    if (copy_to_sockptr(optlen, &len, sizeof(int)))
        return -EFAULT;
    return 0;
}

// ---- In-kernel setters --------------------------------------------------------------

void sock_set_reuseaddr(struct sock* sk)
{
    lock_sock(sk);
    sk->sk_reuse = 1;
    release_sock(sk);
}

void sock_set_reuseport(struct sock* sk)
{
    lock_sock(sk);
    sk->sk_reuseport = 1;
    release_sock(sk);
}

void sock_no_linger(struct sock* sk)
{
    lock_sock(sk);
    WRITE_ONCE(sk->sk_lingertime, 0ul);
    sock_set_flag(sk, SOCK_LINGER);
    release_sock(sk);
}

void sock_set_priority(struct sock* sk, u32 priority)
{
    lock_sock(sk);
    WRITE_ONCE(sk->sk_priority, priority);
    release_sock(sk);
}

void sock_set_sndtimeo(struct sock* sk, s64 secs)
{
    lock_sock(sk);
    if (secs && secs < TIMEOUT_MAX_SECS - 1)
        WRITE_ONCE(sk->sk_sndtimeo, long(secs * TICKS_PER_SEC));
    else
        WRITE_ONCE(sk->sk_sndtimeo, MAX_SCHEDULE_TIMEOUT_TICKS);
    release_sock(sk);
}

void sock_set_keepalive(struct sock* sk)
{
    lock_sock(sk);
    if (sk->sk_prot->keepalive)
        sk->sk_prot->keepalive(sk, true);
    sock_valbool_flag(sk, SOCK_KEEPOPEN, true);
    release_sock(sk);
}

void sock_set_rcvbuf(struct sock* sk, int val)
{
    lock_sock(sk);
    __sock_set_rcvbuf(sk, val < 0 ? 0 : val);
    release_sock(sk);
}

void sock_set_mark(struct sock* sk, u32 val)
{
    lock_sock(sk);
    __sock_set_mark(sk, val);
    release_sock(sk);
}

int sockopt_copy_out(char __user* optval, int __user* optlen, const void* val, int size)
{
    int len;
    if (get_user(len, optlen))
        return -EFAULT;
    if (len < 0)
        return -EINVAL;
    if (len > size)
        len = size;
    if (put_user(len, optlen))
        return -EFAULT;
    if (copy_to_user(optval, val, unsigned(len)))
        return -EFAULT;
    return 0;
}

}  // namespace orvek
