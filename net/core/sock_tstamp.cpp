// Receive time stamps: switching them on and off, the reference count of the
// network time-stamp service, the control messages a receive produces, the
// last-stamp query of the stamp ioctls, the error-queue read, and the
// SOL_SOCKET control messages of a send.
//
// sk_stamp is 64 bits on a 32-bit machine: it is written between two
// increments of sk_stamp_seq and read with a retry loop, so a reader never
// sees half of an update.
#include <orvek/atomic.h>
#include <orvek/capability.h>
#include <orvek/errno.h>
#include <orvek/errqueue.h>
#include <orvek/ethtool.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/printk.h>
#include <orvek/scm.h>
#include <orvek/slab.h>
#include <orvek/sock.h>
#include <orvek/string.h>
#include <orvek/tcp.h>
#include <orvek/timekeeping.h>
#include <orvek/uaccess.h>

namespace orvek {

constinit atomic_t netstamp_needed = {0};

namespace {

bool sk_stamps_family(const struct sock* sk) { return sk->sk_family != AF_UNSPEC && sk->sk_family != AF_UNIX; }

struct ts_pair32 {
    s32 sec;
    s32 frac;
};
struct ts_pair64 {
    s64 sec;
    s64 frac;
};

}  // namespace

void sock_write_timestamp(struct sock* sk, s64 kt)
{
    irq_save_guard g;
    write_seqcount_begin(&sk->sk_stamp_seq);
    sk->sk_stamp = kt;
    write_seqcount_end(&sk->sk_stamp_seq);
}

s64 sock_read_timestamp(struct sock* sk)
{
    unsigned int seq;
    s64 kt;
    do {
        seq = read_seqcount_begin(&sk->sk_stamp_seq);
        kt = sk->sk_stamp;
    } while (read_seqcount_retry(&sk->sk_stamp_seq, seq));
    return kt;
}

void sock_enable_timestamp(struct sock* sk, sock_flags flag)
{
    if (sock_flag(sk, flag))
        return;
    unsigned long previous = sk->sk_flags & ((1ul << SOCK_TIMESTAMP) | (1ul << SOCK_TIMESTAMPING_RX_SOFTWARE));
    sock_set_flag(sk, flag);
    if (!previous && sk_stamps_family(sk))
        net_enable_timestamp();
}

void sock_set_timestamp(struct sock* sk, int optname, bool valbool)
{
    if (!valbool) {
        sock_reset_flag(sk, SOCK_RCVTSTAMP);
        sock_reset_flag(sk, SOCK_RCVTSTAMPNS);
        return;
    }
    bool is_new = optname == SO_TIMESTAMP_NEW || optname == SO_TIMESTAMPNS_NEW;
    bool is_ns = optname == SO_TIMESTAMPNS_OLD || optname == SO_TIMESTAMPNS_NEW;
    sock_valbool_flag(sk, SOCK_TSTAMP_NEW, is_new);
    sock_valbool_flag(sk, SOCK_RCVTSTAMPNS, is_ns);
    sock_set_flag(sk, SOCK_RCVTSTAMP);
    sock_enable_timestamp(sk, SOCK_TIMESTAMP);
}

void sock_enable_timestamps(struct sock* sk)
{
    sock_owner_guard owner(sk);
    sock_set_timestamp(sk, SO_TIMESTAMPNS_OLD, true);
}

namespace {

// Binds the socket's hardware stamps to a PTP virtual clock of its bound
// device: 0, -EOPNOTSUPP without a bound device, -EINVAL when the device has
// no such clock.
int sock_timestamping_bind_phc(struct sock* sk, int phc_index)
{
    int bound = READ_ONCE(sk->sk_bound_dev_if);
    net_device* dev = bound ? dev_get_by_index(sock_net(sk), bound) : nullptr;
    if (!dev) {
        pr_err("sock: %s: sock not bind to device\n", "sock_timestamping_bind_phc");
        return -EOPNOTSUPP;
    }
    int* vclock_index = nullptr;
    int num = ethtool_get_phc_vclocks(dev, &vclock_index);
    dev_put(dev);
    bool match = false;
    for (int i = 0; i < num; i++)
        if (vclock_index[i] == phc_index) {
            match = true;
            break;
        }
    kfree(vclock_index);
    if (!match)
        return -EINVAL;
    WRITE_ONCE(sk->sk_bind_phc, phc_index);
    return 0;
}

}  // namespace

int sock_set_timestamping(struct sock* sk, int optname, u32 val, int phc_index)
{
    if (val & ~u32(SOF_TIMESTAMPING_MASK))
        return -EINVAL;
    if ((val & SOF_TIMESTAMPING_OPT_ID_TCP) && !(val & SOF_TIMESTAMPING_OPT_ID))
        return -EINVAL;
    if ((val & SOF_TIMESTAMPING_OPT_ID) && !(sk->sk_tsflags & SOF_TIMESTAMPING_OPT_ID)) {
        if (sk_is_tcp(sk)) {
            if (sk->sk_state == TCP_CLOSE || sk->sk_state == TCP_LISTEN)
                return -EINVAL;
            // A TCP key counts bytes: from what is queued or from what is
            // acknowledged.
            const tcp_sock* tp = tcp_sk(sk);
            atomic_set(&sk->sk_tskey, int((val & SOF_TIMESTAMPING_OPT_ID_TCP) ? READ_ONCE(tp->write_seq)
                                                                               : READ_ONCE(tp->snd_una)));
        } else {
            atomic_set(&sk->sk_tskey, 0);
        }
    }
    if ((val & SOF_TIMESTAMPING_OPT_STATS) && !(val & SOF_TIMESTAMPING_OPT_TSONLY))
        return -EINVAL;
    if (val & SOF_TIMESTAMPING_BIND_PHC) {
        int ret = sock_timestamping_bind_phc(sk, phc_index);
        if (ret)
            return ret;
    }
    WRITE_ONCE(sk->sk_tsflags, val);
    sock_valbool_flag(sk, SOCK_TSTAMP_NEW, optname == SO_TIMESTAMPING_NEW);
    if (val & SOF_TIMESTAMPING_RX_SOFTWARE) {
        sock_enable_timestamp(sk, SOCK_TIMESTAMPING_RX_SOFTWARE);
    } else if (sock_flag(sk, SOCK_TIMESTAMPING_RX_SOFTWARE)) {
        sock_reset_flag(sk, SOCK_TIMESTAMPING_RX_SOFTWARE);
        if (!sock_flag(sk, SOCK_TIMESTAMP) && sk_stamps_family(sk))
            net_disable_timestamp();
    }
    return 0;
}

void __sock_tx_timestamp(u32 tsflags, u8* tx_flags)
{
    u8 flags = *tx_flags;
    if (tsflags & SOF_TIMESTAMPING_TX_HARDWARE) {
        flags |= SKBTX_HW_TSTAMP;
        if (tsflags & SOF_TIMESTAMPING_BIND_PHC)
            flags |= SKBTX_HW_TSTAMP_USE_CYCLES;
    }
    if (tsflags & SOF_TIMESTAMPING_TX_SOFTWARE)
        flags |= SKBTX_SW_TSTAMP;
    if (tsflags & SOF_TIMESTAMPING_TX_SCHED)
        flags |= SKBTX_SCHED_TSTAMP;
    *tx_flags = flags;
}

void sock_tx_timestamp(const struct sock* sk, u32 tsflags, u8* tx_flags)
{
    // Most sends ask for neither.
    if (unlikely(tsflags))
        __sock_tx_timestamp(tsflags, tx_flags);
    if (unlikely(sock_flag(sk, SOCK_WIFI_STATUS)))
        *tx_flags |= SKBTX_WIFI_STATUS;
}

namespace {
// The index of the device whose NAPI context received the packet, or 0.
int napi_dev_index(const sk_buff* skb)
{
    rcu_read_guard rcu;
    net_device* dev = dev_get_by_napi_id(skb->napi_id);
    int index = dev ? dev->ifindex : 0;
    return index;
}
}  // namespace

void sock_put_cmsg_stamp(msghdr* m, const struct sock* sk, s64 ns)
{
    bool is_new = sock_flag(sk, SOCK_TSTAMP_NEW);
    bool is_ns = sock_flag(sk, SOCK_RCVTSTAMPNS);
    s64 sec = ns / 1000000000;
    s64 nsec = ns % 1000000000;
    s64 frac = is_ns ? nsec : nsec / 1000;
    if (is_new) {
        ts_pair64 v = {sec, frac};
        put_cmsg(m, SOL_SOCKET, is_ns ? SO_TIMESTAMPNS_NEW : SO_TIMESTAMP_NEW, sizeof(v), &v);
    } else {
        ts_pair32 v = {s32(sec), s32(frac)};
        put_cmsg(m, SOL_SOCKET, is_ns ? SO_TIMESTAMPNS_OLD : SO_TIMESTAMP_OLD, sizeof(v), &v);
    }
}

void __sock_recv_timestamp(msghdr* m, struct sock* sk, sk_buff* skb)
{
    bool need_software_tstamp = sock_flag(sk, SOCK_RCVTSTAMP);
    u32 tsflags = READ_ONCE(sk->sk_tsflags);
    bool made_up_tstamp = false;
    if (need_software_tstamp && skb->tstamp == 0) {
        skb->tstamp = ktime_get_real();
        made_up_tstamp = true;
    }

    if (need_software_tstamp)
        sock_put_cmsg_stamp(m, sk, skb->tstamp);

    scm_timestamping_internal tss = {};
    bool empty = true;
    if ((tsflags & SOF_TIMESTAMPING_SOFTWARE) && skb->tstamp) {
        tss.ts[0] = skb->tstamp;
        empty = false;
    }
    // A packet of the error queue with a real software stamp reports that
    // one only.
    bool from_errqueue = skb_is_err_queue(skb);
    if ((tsflags & SOF_TIMESTAMPING_RAW_HARDWARE) && !(skb->tstamp && !made_up_tstamp && from_errqueue)) {
        int if_index = 0;
        s64 hw = s64(skb_shinfo(skb)->hw_tstamp);
        // This kernel has no PTP clocks, so no device converts its stamps:
        // the stored one is used, and the receiving device gives its
        // index.
        if (skb_shinfo(skb)->tx_flags & SKBTX_HW_TSTAMP_NETDEV)
            if_index = napi_dev_index(skb);
        // No clock conversion exists for a bound clock: its stamps go.
        if (tsflags & SOF_TIMESTAMPING_BIND_PHC)
            hw = 0;
        if (hw) {
            tss.ts[2] = hw;
            empty = false;
            if ((tsflags & SOF_TIMESTAMPING_OPT_PKTINFO) && !from_errqueue && skb_mac_header_was_set(skb)) {
                if (!if_index)
                    if_index = napi_dev_index(skb);
                u32 info[4] = {u32(if_index), u32(skb->len + u32(skb->data - skb_mac_header(skb))), 0, 0};
                put_cmsg(m, SOL_SOCKET, SCM_TIMESTAMPING_PKTINFO, sizeof(info), info);
            }
        }
    }
    if (!empty) {
        if (sock_flag(sk, SOCK_TSTAMP_NEW))
            put_cmsg_scm_timestamping64(m, &tss);
        else
            put_cmsg_scm_timestamping(m, &tss);
        // A transmit report that carries the connection's statistics in
        // place of the packet hands them over beside its stamps. The
        // statistics are built as one linear record.
        if (from_errqueue && skb->len && SKB_EXT_ERR(skb)->opt_stats)
            put_cmsg(m, SOL_SOCKET, SCM_TIMESTAMPING_OPT_STATS, int(skb_headlen(skb)), skb->data);
    }
}

namespace {

// The stamp messages of one received packet when the socket asks for any,
// else only the record of its stamp for the stamp query.
void sock_recv_stamps(msghdr* m, struct sock* sk, sk_buff* skb)
{
    u32 tsflags = READ_ONCE(sk->sk_tsflags);
    if (sock_flag(sk, SOCK_RCVTSTAMP) || (tsflags & SOF_TIMESTAMPING_RX_SOFTWARE) ||
        (skb->tstamp && (tsflags & SOF_TIMESTAMPING_SOFTWARE)) ||
        (skb_shinfo(skb)->hw_tstamp && (tsflags & SOF_TIMESTAMPING_RAW_HARDWARE)))
        __sock_recv_timestamp(m, sk, skb);
    else
        sock_write_timestamp(sk, skb->tstamp);
}

}  // namespace

void __sock_recv_wifi_status(msghdr* m, struct sock* sk, sk_buff* skb)
{
    (void)sk;
    if (!skb->wifi_acked_valid)
        return;
    int ack = skb->wifi_acked;
    put_cmsg(m, SOL_SOCKET, SCM_WIFI_STATUS, sizeof(ack), &ack);
}

void __sock_recv_cmsgs(msghdr* m, struct sock* sk, sk_buff* skb)
{
    sock_recv_stamps(m, sk, skb);
    if (sock_flag(sk, SOCK_WIFI_STATUS) && skb->wifi_acked_valid)
        __sock_recv_wifi_status(m, sk, skb);
    if (sock_flag(sk, SOCK_RXQ_OVFL) && *sock_skb_dropcount(skb)) {
        u32 drops = *sock_skb_dropcount(skb);
        put_cmsg(m, SOL_SOCKET, SO_RXQ_OVFL, sizeof(drops), &drops);
    }
    if (sock_flag(sk, SOCK_RCVMARK)) {
        u32 mark = skb->mark;
        put_cmsg(m, SOL_SOCKET, SO_MARK, sizeof(mark), &mark);
    }
}

void sock_recv_cmsgs(msghdr* m, struct sock* sk, sk_buff* skb)
{
    u32 tsflags = READ_ONCE(sk->sk_tsflags);
    if (sock_flag(sk, SOCK_RXQ_OVFL) || sock_flag(sk, SOCK_RCVTSTAMP) || sock_flag(sk, SOCK_RCVMARK) ||
        (tsflags & (SOF_TIMESTAMPING_SOFTWARE | SOF_TIMESTAMPING_RAW_HARDWARE))) {
        __sock_recv_cmsgs(m, sk, skb);
    } else if (sock_flag(sk, SOCK_TIMESTAMP)) {
        sock_write_timestamp(sk, skb->tstamp);
    } else if (sock_read_timestamp(sk) == SK_STAMP_NONE) {
        // A later stamp query then reports the time of the query.
        sock_write_timestamp(sk, 0);
    }
}

int sock_gettstamp(socket* sock, void __user* userstamp, bool timeval, bool time32)
{
    struct sock* sk = sock->sk;
    if (!sock_flag(sk, SOCK_TIMESTAMP)) {
        sock_owner_guard owner(sk);
        sock_enable_timestamp(sk, SOCK_TIMESTAMP);
    }
    s64 kt = sock_read_timestamp(sk);
    s64 sec = kt / 1000000000;
    s64 nsec = kt % 1000000000;
    if (nsec < 0) {
        sec -= 1;
        nsec += 1000000000;
    }
    if (sec == -1)
        return -ENOENT;
    if (sec == 0) {
        kt = ktime_get_real();
        sock_write_timestamp(sk, kt);
        sec = kt / 1000000000;
        nsec = kt % 1000000000;
    }
    s64 frac = timeval ? nsec / 1000 : nsec;
    if (time32) {
        ts_pair32 v = {s32(sec), s32(frac)};
        return copy_to_user(userstamp, &v, sizeof(v)) ? -EFAULT : 0;
    }
    ts_pair64 v = {sec, frac};
    return copy_to_user(userstamp, &v, sizeof(v)) ? -EFAULT : 0;
}

int sock_recv_errqueue(struct sock* sk, msghdr* m, int len, int level, int type)
{
    sk_buff* skb = skb_dequeue(&sk->sk_error_queue);
    if (!skb)
        return -EAGAIN;
    int copied = int(skb->len);
    if (copied > len) {
        m->msg_flags |= MSG_TRUNC;
        copied = len;
    }
    // The buffer's data is linear for every error-queue entry this layer
    // makes; a copy through the iterator covers the general case.
    char* buf = static_cast<char*>(kmalloc(size_t(copied ? copied : 1), GFP_KERNEL));
    int err = buf ? skb_copy_bits(skb, 0, buf, copied) : -ENOMEM;
    if (!err && copy_to_iter(buf, size_t(copied), &m->msg_iter) != size_t(copied))
        err = -EFAULT;
    kfree(buf);
    if (err) {
        kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
        return err;
    }
    sock_recv_stamps(m, sk, skb);
    if (sock_flag(sk, SOCK_WIFI_STATUS))
        __sock_recv_wifi_status(m, sk, skb);
    put_cmsg(m, level, type, int(sizeof(sock_extended_err)), &SKB_EXT_ERR(skb)->ee);
    m->msg_flags |= MSG_ERRQUEUE;
    kfree_skb_reason(skb, SKB_CONSUMED);
    return copied;
}

int __sock_cmsg_send(struct sock* sk, cmsghdr* cmsg, sockcm_cookie* sockc)
{
    switch (cmsg->cmsg_type) {
    case SO_MARK:
        if (!ns_capable(sock_net(sk)->user_ns, CAP_NET_RAW) && !ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN))
            return -EPERM;
        if (cmsg->cmsg_len != CMSG_LEN(sizeof(u32)))
            return -EINVAL;
        memcpy(&sockc->mark, CMSG_DATA(cmsg), sizeof(u32));
        break;
    case SO_TIMESTAMPING_OLD:
    case SO_TIMESTAMPING_NEW: {
        if (cmsg->cmsg_len != CMSG_LEN(sizeof(u32)))
            return -EINVAL;
        u32 tsflags;
        memcpy(&tsflags, CMSG_DATA(cmsg), sizeof(tsflags));
        if (tsflags & ~u32(SOF_TIMESTAMPING_TX_RECORD_MASK))
            return -EINVAL;
        sockc->tsflags = (sockc->tsflags & ~u32(SOF_TIMESTAMPING_TX_RECORD_MASK)) | tsflags;
        break;
    }
    case SCM_TXTIME:
        if (!sock_flag(sk, SOCK_TXTIME))
            return -EINVAL;
        if (cmsg->cmsg_len != CMSG_LEN(sizeof(u64)))
            return -EINVAL;
        memcpy(&sockc->transmit_time, CMSG_DATA(cmsg), sizeof(u64));
        break;
    case SCM_RIGHTS:
    case SCM_CREDENTIALS:
        break;
    default:
        return -EINVAL;
    }
    return 0;
}

int sock_cmsg_send(struct sock* sk, msghdr* m, sockcm_cookie* sockc)
{
    for (cmsghdr* cmsg = CMSG_FIRSTHDR(m); cmsg; cmsg = CMSG_NXTHDR(m, cmsg)) {
        if (!CMSG_OK(m, cmsg))
            return -EINVAL;
        if (cmsg->cmsg_level != SOL_SOCKET)
            continue;
        int ret = __sock_cmsg_send(sk, cmsg, sockc);
        if (ret)
            return ret;
    }
    return 0;
}

}  // namespace orvek
