// The UDP transport record and the operations of UDP sockets not covered
// by receive, reading and sending: set-up, the pre-connect check,
// destruction, the forced abort, and the UDP-level socket options (shared
// with UDP-Lite, whose record is in udplite.cpp).
//
// Options that change flags use atomic bit operations and need no socket
// lock; UDP_CORK takes the lock only to push the pending datagram.
#include <orvek/atomic.h>
#include <orvek/bpf.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/inet_sock.h>
#include <orvek/ip_options.h>
#include <orvek/net.h>
#include <orvek/net_namespace.h>
#include <orvek/sock.h>
#include <orvek/socket_abi.h>
#include <orvek/uaccess.h>
#include <orvek/ipv6_stubs.h>
#include <orvek/udp.h>
#include <orvek/xfrm.h>

#include "udp_internal.h"

namespace orvek {

atomic_t udp_memory_allocated;
long sysctl_udp_mem[3];

// The per-processor forward-allocation reserve (one processor).
int udp_memory_per_cpu_fw_alloc;

namespace {

// Enables the encapsulation switch once for the socket.
// An IPv6 socket turns the IPv6 switch on too (its destruction turns both
// off again).
void udp_tunnel_encap_enable(struct sock* sk)
{
    if (test_and_set_bit(UDP_FLAGS_ENCAP_ENABLED, &udp_sk(sk)->udp_flags))
        return;
    if (sk->sk_family == AF_INET6 && ipv6_stub->udpv6_encap_enable)
        ipv6_stub->udpv6_encap_enable();
    udp_encap_enable();
}

}  // namespace

int udp_init_sock(struct sock* sk)
{
    udp_sock* up = udp_sk(sk);
    skb_queue_head_init(&up->reader_queue);
    up->forward_threshold = sk->sk_rcvbuf >> 2;
    if (sk->sk_socket) {
        set_bit(SOCK_CUSTOM_SOCKOPT, &sk->sk_socket->flags);
        set_bit(SOCK_SUPPORT_ZC, &sk->sk_socket->flags);
    }
    sk->sk_destruct = udp_destruct_sock;
    return 0;
}

int udp_pre_connect(struct sock* sk, sockaddr* uaddr, int addr_len)
{
    if (addr_len < int(sizeof(sockaddr_in)))
        return -EINVAL;
    return 0;
}

void udp_destroy_sock(struct sock* sk)
{
    bool slow = __lock_sock_fast(sk);
    // A concurrent abort now leaves the socket alone.
    sock_set_flag(sk, SOCK_DEAD);
    udp_flush_pending_frames(sk);
    if (slow)
        release_sock(sk);
    else
        local_bh_enable();
    if (static_key_enabled(&udp_encap_needed_key)) {
        udp_encap_destroy_hook(sk);
        if (udp_test_bit(UDP_FLAGS_ENCAP_ENABLED, sk))
            udp_encap_disable();
    }
}

void udp_encap_destroy_hook(struct sock* sk)
{
    udp_sock* up = udp_sk(sk);
    if (!up->encap_type)
        return;
    void (*encap_destroy)(struct sock*) = READ_ONCE(up->encap_destroy);
    if (encap_destroy)
        encap_destroy(sk);
}

int udp_abort(struct sock* sk, int err)
{
    // A BPF program that aborts a socket holds it already.
    bool locked_by_caller = has_current_bpf_ctx();
    if (!locked_by_caller)
        lock_sock(sk);
    if (!sock_flag(sk, SOCK_DEAD)) {
        WRITE_ONCE(sk->sk_err, err);
        sk_error_report(sk);
        __udp_disconnect(sk, 0);
    }
    if (!locked_by_caller)
        release_sock(sk);
    return 0;
}

int udp_lib_setsockopt(struct sock* sk, int level, int optname, sockptr_t optval, unsigned int optlen,
                       int (*push_pending_frames)(struct sock*))
{
    udp_sock* up = udp_sk(sk);
    bool is_udplite = udp_is_lite(sk);
    if (level == SOL_SOCKET) {
        int err = sk_setsockopt(sk, level, optname, optval, optlen);
        if (optname == SO_RCVBUF || optname == SO_RCVBUFFORCE) {
            sockopt_lock_sock(sk);
            WRITE_ONCE(up->forward_threshold, sk->sk_rcvbuf >> 2);
            sockopt_release_sock(sk);
        }
        return err;
    }
    if (optlen < sizeof(int))
        return -EINVAL;
    int val;
    if (copy_from_sockptr(&val, optval, sizeof(val)))
        return -EFAULT;
    if (optname > UDP_GRO)
        return -ENOPROTOOPT;
    bool valbool = val != 0;
    switch (optname) {
    case UDP_CORK:
        if (val != 0) {
            udp_set_bit(UDP_FLAGS_CORKFLAG, sk);
        } else {
            udp_clear_bit(UDP_FLAGS_CORKFLAG, sk);
            sock_owner_guard g(sk);
            push_pending_frames(sk);
        }
        return 0;
    case UDP_ENCAP:
        switch (val) {
        case 0:
        case UDP_ENCAP_ESPINUDP:
        case UDP_ENCAP_ESPINUDP_NON_IKE:
            // An IPv6 socket takes the IPv6 receiver, which passes the
            // IPv4 datagrams of a dual-stack socket on to the IPv4 one.
            if (sk->sk_family == AF_INET6)
                WRITE_ONCE(up->encap_rcv, ipv6_stub->xfrm6_udp_encap_rcv);
            else
                WRITE_ONCE(up->encap_rcv, xfrm4_udp_encap_rcv);
            [[fallthrough]];
        case UDP_ENCAP_L2TPINUDP:
            WRITE_ONCE(up->encap_type, u8(val));
            udp_tunnel_encap_enable(sk);
            return 0;
        default:
            return -ENOPROTOOPT;
        }
    case UDP_NO_CHECK6_TX:
        if (valbool)
            udp_set_bit(UDP_FLAGS_NO_CHECK6_TX, sk);
        else
            udp_clear_bit(UDP_FLAGS_NO_CHECK6_TX, sk);
        return 0;
    case UDP_NO_CHECK6_RX:
        if (valbool)
            udp_set_bit(UDP_FLAGS_NO_CHECK6_RX, sk);
        else
            udp_clear_bit(UDP_FLAGS_NO_CHECK6_RX, sk);
        return 0;
    case UDP_SEGMENT:
        if (unsigned(val) > 0xFFFF)
            return -EINVAL;
        WRITE_ONCE(up->gso_size, u16(val));
        return 0;
    case UDP_GRO:
        if (valbool) {
            udp_tunnel_encap_enable(sk);
            udp_set_bit(UDP_FLAGS_GRO_ENABLED, sk);
            udp_set_bit(UDP_FLAGS_ACCEPT_L4, sk);
        } else {
            udp_clear_bit(UDP_FLAGS_GRO_ENABLED, sk);
            udp_clear_bit(UDP_FLAGS_ACCEPT_L4, sk);
        }
        return 0;
    case UDPLITE_SEND_CSCOV:
    case UDPLITE_RECV_CSCOV: {
        if (!is_udplite)
            return -ENOPROTOOPT;
        // 0 stays 0 (full coverage).
        if (val != 0 && val < 8)
            val = 8;
        else if (val > 0xFFFF)
            val = 0xFFFF;
        if (optname == UDPLITE_SEND_CSCOV) {
            WRITE_ONCE(up->pcslen, u16(val));
            udp_set_bit(UDP_FLAGS_UDPLITE_SEND_CC, sk);
        } else {
            WRITE_ONCE(up->pcrlen, u16(val));
            udp_set_bit(UDP_FLAGS_UDPLITE_RECV_CC, sk);
        }
        return 0;
    }
    default:
        return -ENOPROTOOPT;
    }
}

int udp_lib_getsockopt(struct sock* sk, int level, int optname, char __user* optval, int __user* optlen)
{
    udp_sock* up = udp_sk(sk);
    int len;
    if (copy_from_user(&len, optlen, sizeof(len)))
        return -EFAULT;
    if (len < 0)
        return -EINVAL;
    int val;
    switch (optname) {
    case UDP_CORK:
        val = udp_test_bit(UDP_FLAGS_CORKFLAG, sk);
        break;
    case UDP_ENCAP:
        val = READ_ONCE(up->encap_type);
        break;
    case UDP_NO_CHECK6_TX:
        val = udp_test_bit(UDP_FLAGS_NO_CHECK6_TX, sk);
        break;
    case UDP_NO_CHECK6_RX:
        val = udp_test_bit(UDP_FLAGS_NO_CHECK6_RX, sk);
        break;
    case UDP_SEGMENT:
        val = READ_ONCE(up->gso_size);
        break;
    case UDP_GRO:
        val = udp_test_bit(UDP_FLAGS_GRO_ENABLED, sk);
        break;
    case UDPLITE_SEND_CSCOV:
        val = READ_ONCE(up->pcslen);
        break;
    case UDPLITE_RECV_CSCOV:
        val = READ_ONCE(up->pcrlen);
        break;
    default:
        return -ENOPROTOOPT;
    }
    if (unsigned(len) > sizeof(int))
        len = int(sizeof(int));
    if (copy_to_user(optlen, &len, sizeof(len)))
        return -EFAULT;
    if (copy_to_user(optval, &val, unsigned(len)))
        return -EFAULT;
    return 0;
}

int udp_setsockopt(struct sock* sk, int level, int optname, sockptr_t optval, unsigned int optlen)
{
    return udp_family_setsockopt<udp_push_pending_frames, ip_setsockopt>(sk, level, optname, optval, optlen);
}

int udp_getsockopt(struct sock* sk, int level, int optname, char __user* optval, int __user* optlen)
{
    return udp_family_getsockopt<ip_getsockopt>(sk, level, optname, optval, optlen);
}

proto udp_prot = {
    .close = udp_lib_close,
    .pre_connect = udp_pre_connect,
    .connect = ip4_datagram_connect,
    .disconnect = udp_disconnect,
    .ioctl = udp_ioctl,
    .init = udp_init_sock,
    .destroy = udp_destroy_sock,
    .setsockopt = udp_setsockopt,
    .getsockopt = udp_getsockopt,
    .sendmsg = udp_sendmsg,
    .recvmsg = udp_recvmsg,
    .splice_eof = udp_splice_eof,
    .release_cb = ip4_datagram_release_cb,
    .hash = udp_lib_hash,
    .unhash = udp_lib_unhash,
    .rehash = udp_v4_rehash,
    .get_port = udp_v4_get_port,
    .put_port = udp_lib_unhash,
    .psock_update_sk_prot = udp_bpf_update_proto,
    .rx_queue_ready = udp_rx_queue_ready,
    .memory_allocated = &udp_memory_allocated,
    .per_cpu_fw_alloc = &udp_memory_per_cpu_fw_alloc,
    .sysctl_mem = sysctl_udp_mem,
    .sysctl_wmem_offset = u32(offsetof(net, ipv4.sysctl_udp_wmem_min)),
    .sysctl_rmem_offset = u32(offsetof(net, ipv4.sysctl_udp_rmem_min)),
    .max_header = 128,
    .obj_size = sizeof(udp_sock),
    .name = "UDP",
    .diag_destroy = udp_abort,
};

EXPORT_SYMBOL(sysctl_udp_mem);
EXPORT_SYMBOL(udp_lib_getsockopt);
EXPORT_SYMBOL(udp_lib_setsockopt);
EXPORT_SYMBOL(udp_memory_allocated);
EXPORT_SYMBOL(udp_prot);

}  // namespace orvek
