// Packet socket options of level 263. Flag options change with atomic bit
// operations; options that shape the ring layout take the socket lock.
#include <orvek/bottom_half.h>
#include <orvek/errno.h>
#include <orvek/sockptr.h>
#include <orvek/string.h>
#include <orvek/uaccess.h>

#include "af_packet_internal.h"

namespace orvek {

namespace {

constexpr int PKT_OPT_MAX = 25;

int copy_int(int* val, sockptr_t optval, unsigned optlen, bool exact)
{
    if (exact ? optlen != sizeof(int) : optlen < sizeof(int))
        return -EINVAL;
    return copy_from_sockptr(val, optval, sizeof(int)) ? -EFAULT : 0;
}

int packet_set_membership(struct sock* sk, int optname, sockptr_t optval, unsigned optlen)
{
    if (optlen < 16)
        return -EINVAL;
    packet_mreq mreq = {};
    unsigned len = optlen < sizeof(mreq) ? optlen : unsigned(sizeof(mreq));
    if (copy_from_sockptr(&mreq, optval, len))
        return -EFAULT;
    if (len < unsigned(mreq.mr_alen) + offsetof(packet_mreq, mr_address))
        return -EINVAL;
    if (optname == PACKET_OPT_ADD_MEMBERSHIP)
        return packet_mc_add(sk, &mreq);
    return packet_mc_drop(sk, &mreq);
}

// A flag option set under the socket lock, refused while a ring exists.
int packet_set_locked_flag(struct sock* sk, unsigned bit, sockptr_t optval, unsigned optlen)
{
    int val;
    if (int err = copy_int(&val, optval, optlen, true))
        return err;
    packet_socket* po = pkt_sk(sk);
    sock_owner_guard owner(sk);
    if (packet_has_ring(po))
        return -EBUSY;
    packet_flag_set(po, bit, val != 0);
    return 0;
}

int packet_set_vnet(socket* sock, int optname, sockptr_t optval, unsigned optlen)
{
    struct sock* sk = sock->sk;
    packet_socket* po = pkt_sk(sk);
    if (sock->type != SOCK_RAW)
        return -EINVAL;
    int val;
    if (int err = copy_int(&val, optval, optlen, false))
        return err;
    int hdr_len;
    if (optname == PACKET_OPT_VNET_HDR)
        hdr_len = val ? int(sizeof(virtio_net_hdr)) : 0;
    else if (val == 0 || val == int(sizeof(virtio_net_hdr)) || val == int(sizeof(virtio_net_hdr_mrg_rxbuf)))
        hdr_len = val;
    else
        return -EINVAL;
    sock_owner_guard owner(sk);
    if (packet_has_ring(po))
        return -EBUSY;
    WRITE_ONCE(po->vnet_hdr_len, u8(hdr_len));
    return 0;
}

int packet_set_fanout(struct sock* sk, sockptr_t optval, unsigned optlen)
{
    if (optlen != 4 && optlen != 8)
        return -EINVAL;
    fanout_request args = {0, 0};
    if (copy_from_sockptr(&args, optval, optlen))
        return -EFAULT;
    // The first word holds the id low and type-and-flags high, whatever
    // the byte order.
    u16 id = u16(args.type_flags_id & 0xffff);
    u16 type_flags = u16(args.type_flags_id >> 16);
    return fanout_add(sk, id, type_flags, args.max_members);
}

}  // namespace

int packet_setsockopt(socket* sock, int level, int optname, sockptr_t optval, unsigned int optlen)
{
    struct sock* sk = sock->sk;
    packet_socket* po = pkt_sk(sk);
    if (level != SOL_PACKET)
        return -ENOPROTOOPT;
    int val, err;
    switch (optname) {
    case PACKET_OPT_ADD_MEMBERSHIP:
    case PACKET_OPT_DROP_MEMBERSHIP:
        return packet_set_membership(sk, optname, optval, optlen);
    case PACKET_OPT_RX_RING:
    case PACKET_OPT_TX_RING: {
        ring_request_any req = {};
        unsigned len = po->ring_version == RING_V3 ? sizeof(ring_request_v3) : sizeof(ring_request);
        if (optlen < len)
            return -EINVAL;
        if (copy_from_sockptr(&req, optval, len))
            return -EINVAL;
        sock_owner_guard owner(sk);
        return packet_set_ring(sk, &req, false, optname == PACKET_OPT_TX_RING);
    }
    case PACKET_OPT_COPY_THRESHOLD:
        if ((err = copy_int(&val, optval, optlen, true)))
            return err;
        WRITE_ONCE(po->copy_threshold, val);
        return 0;
    case PACKET_OPT_AUXDATA:
    case PACKET_OPT_ORIGDEV:
        if ((err = copy_int(&val, optval, optlen, false)))
            return err;
        packet_flag_set(po, optname == PACKET_OPT_AUXDATA ? PKT_FLAG_AUXDATA : PKT_FLAG_ORIGDEV, val != 0);
        return 0;
    case PACKET_OPT_VERSION:
        if ((err = copy_int(&val, optval, optlen, true)))
            return err;
        if (val != RING_V1 && val != RING_V2 && val != RING_V3)
            return -EINVAL;
    {
        sock_owner_guard owner(sk);
        if (packet_has_ring(po))
            return -EBUSY;
        po->ring_version = val;
        return 0;
    }
    case PACKET_OPT_RESERVE:
        if ((err = copy_int(&val, optval, optlen, true)))
            return err;
        if (val < 0)
            return -EINVAL;
    {
        sock_owner_guard owner(sk);
        if (packet_has_ring(po))
            return -EBUSY;
        po->ring_reserve = unsigned(val);
        return 0;
    }
    case PACKET_OPT_LOSS:
        return packet_set_locked_flag(sk, PKT_FLAG_TP_LOSS, optval, optlen);
    case PACKET_OPT_VNET_HDR:
    case PACKET_OPT_VNET_HDR_SZ:
        return packet_set_vnet(sock, optname, optval, optlen);
    case PACKET_OPT_TIMESTAMP:
        if ((err = copy_int(&val, optval, optlen, true)))
            return err;
        WRITE_ONCE(po->ring_tstamp_flags, unsigned(val));
        return 0;
    case PACKET_OPT_FANOUT:
        return packet_set_fanout(sk, optval, optlen);
    case PACKET_OPT_FANOUT_DATA:
        if (!po->fanout_group)
            return -EINVAL;
        return fanout_set_data(po, optval, optlen);
    case PACKET_OPT_IGNORE_OUTGOING:
        if ((err = copy_int(&val, optval, optlen, true)))
            return err;
        if (val < 0 || val > 1)
            return -EINVAL;
        WRITE_ONCE(po->rx_hook.ignore_outgoing, val != 0);
        return 0;
    case PACKET_OPT_TX_HAS_OFF:
        if ((err = copy_int(&val, optval, optlen, true)))
            return err;
    {
        sock_owner_guard owner(sk);
        if (!packet_has_ring(po))
            packet_flag_set(po, PKT_FLAG_TX_HAS_OFF, val != 0);
        return 0;
    }
    case PACKET_OPT_QDISC_BYPASS:
        if ((err = copy_int(&val, optval, optlen, true)))
            return err;
        packet_flag_set(po, PKT_FLAG_QDISC_BYPASS, val != 0);
        return 0;
    case PACKET_OPT_RECV_TYPE_MASK:
        if ((err = copy_int(&val, optval, optlen, true)))
            return err;
        // Looped-back frames are never accepted.
        WRITE_ONCE(po->recv_type_mask, u32(val) & ~(1u << PACKET_LOOPBACK));
        return 0;
    default:
        return -ENOPROTOOPT;
    }
}

int packet_getsockopt(socket* sock, int level, int optname, char __user* optval, int __user* optlen)
{
    struct sock* sk = sock->sk;
    packet_socket* po = pkt_sk(sk);
    if (level != SOL_PACKET)
        return -ENOPROTOOPT;
    int len;
    if (get_user(len, optlen))
        return -EFAULT;
    if (len < 0)
        return -EINVAL;
    int val = 0;
    const void* data = &val;
    unsigned size = sizeof(int);
    packet_stats_v3 st = {};
    packet_rollover_stats rstats = {};
    switch (optname) {
    case PACKET_OPT_STATISTICS: {
        packet_rx_stats rx;
        {
            spin_bh_guard g(&sk->sk_receive_queue.lock);
            rx = po->rx_stats;
            po->rx_stats = {};
        }
        u32 drops = u32(atomic_xchg(&po->drop_count, 0));
        st.tp_packets = rx.packets + drops;
        st.tp_drops = drops;
        st.tp_freeze_q_cnt = rx.freezes;
        data = &st;
        size = po->ring_version == RING_V3 ? sizeof(packet_stats_v3) : sizeof(packet_stats);
        break;
    }
    case PACKET_OPT_AUXDATA:
        val = packet_flag(po, PKT_FLAG_AUXDATA);
        break;
    case PACKET_OPT_ORIGDEV:
        val = packet_flag(po, PKT_FLAG_ORIGDEV);
        break;
    case PACKET_OPT_VNET_HDR:
        val = po->vnet_hdr_len != 0;
        break;
    case PACKET_OPT_VNET_HDR_SZ:
        val = po->vnet_hdr_len;
        break;
    case PACKET_OPT_VERSION:
        val = po->ring_version;
        break;
    case PACKET_OPT_HDRLEN:
        if (len < int(sizeof(int)))
            return -EINVAL;
        if (copy_from_user(&val, optval, sizeof(int)))
            return -EFAULT;
        switch (val) {
        case RING_V1:
            val = int(sizeof(frame_header_v1));
            break;
        case RING_V2:
            val = int(sizeof(frame_header_v2));
            break;
        case RING_V3:
            val = int(sizeof(frame_header_v3));
            break;
        default:
            return -EINVAL;
        }
        break;
    case PACKET_OPT_RESERVE:
        val = int(po->ring_reserve);
        break;
    case PACKET_OPT_LOSS:
        val = packet_flag(po, PKT_FLAG_TP_LOSS);
        break;
    case PACKET_OPT_TIMESTAMP:
        val = int(po->ring_tstamp_flags);
        break;
    case PACKET_OPT_FANOUT:
        if (packet_fanout* f = po->fanout_group)
            val = int(u32(f->group_id) | u32(f->group_mode) << 16 | u32(f->group_flags) << 24);
        break;
    case PACKET_OPT_IGNORE_OUTGOING:
        val = READ_ONCE(po->rx_hook.ignore_outgoing);
        break;
    case PACKET_OPT_ROLLOVER_STATS:
        if (!po->rollover_state)
            return -EINVAL;
        rstats.tp_all = u32(atomic_read(&po->rollover_state->rolled));
        rstats.tp_huge = u32(atomic_read(&po->rollover_state->rolled_huge));
        rstats.tp_failed = u32(atomic_read(&po->rollover_state->roll_failed));
        data = &rstats;
        size = sizeof(rstats);
        break;
    case PACKET_OPT_TX_HAS_OFF:
        val = packet_flag(po, PKT_FLAG_TX_HAS_OFF);
        break;
    case PACKET_OPT_QDISC_BYPASS:
        val = packet_flag(po, PKT_FLAG_QDISC_BYPASS);
        break;
    case PACKET_OPT_RECV_TYPE_MASK:
        val = int(READ_ONCE(po->recv_type_mask));
        break;
    default:
        return -ENOPROTOOPT;
    }
    static_assert(PKT_OPT_MAX == PACKET_OPT_RECV_TYPE_MASK);
    if (unsigned(len) > size)
        len = int(size);
    if (put_user(len, optlen))
        return -EFAULT;
    if (copy_to_user(optval, data, unsigned(len)))
        return -EFAULT;
    return 0;
}

}  // namespace orvek
