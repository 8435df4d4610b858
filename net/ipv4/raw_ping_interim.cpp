// TODO(interim): the raw socket record with what creation, binding,
// connecting and closing need; its table, send and receive paths come with
// raw sockets. A raw socket is in no table.
#include <orvek/errno.h>
#include <orvek/in6.h>
#include <orvek/inet_sock.h>
#include <orvek/net_namespace.h>
#include <orvek/route.h>
#include <orvek/udp.h>

#include "af_inet_internal.h"

namespace orvek {

namespace {

int raw_hash_interim(struct sock* sk) { return 0; }
void raw_unhash_interim(struct sock* sk) {}

int raw_bind_interim(struct sock* sk, sockaddr* uaddr, int addr_len)
{
    auto* addr = reinterpret_cast<sockaddr_in*>(uaddr);
    if (sk->sk_state != TCP_CLOSE || addr_len < int(sizeof(sockaddr_in)))
        return -EINVAL;
    unsigned int type = inet_addr_type(sock_net(sk), addr->sin_addr.s_addr);
    if (addr->sin_addr.s_addr != be32{} && type != RTN_LOCAL && type != RTN_MULTICAST && type != RTN_BROADCAST)
        return -EADDRNOTAVAIL;
    lock_sock(sk);
    sk->sk_rcv_saddr = inet_sk(sk)->inet_saddr = addr->sin_addr.s_addr;
    if (type == RTN_MULTICAST || type == RTN_BROADCAST)
        inet_sk(sk)->inet_saddr = be32{};
    inet_sk_dst_set(sk, nullptr);
    release_sock(sk);
    return 0;
}

int inet_sendmsg_interim(struct sock* sk, msghdr* msg, size_t len) { return -EOPNOTSUPP; }
int inet_recvmsg_interim(struct sock* sk, msghdr* msg, size_t len, int flags, int* addr_len) { return -EAGAIN; }

}  // namespace

proto raw_prot = {
    .close = udp_lib_close,
    .connect = ip4_datagram_connect,
    .disconnect = __udp_disconnect,
    .sendmsg = inet_sendmsg_interim,
    .recvmsg = inet_recvmsg_interim,
    .bind = raw_bind_interim,
    .release_cb = ip4_datagram_release_cb,
    .hash = raw_hash_interim,
    .unhash = raw_unhash_interim,
    .obj_size = sizeof(inet_sock),
    .name = "RAW",
};


}  // namespace orvek
