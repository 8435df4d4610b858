// AF_INET6 sockets: the protocol switch, creation, bind, getname, the family ioctls, release and
// destruction.
//
// TODO(interim): not built yet; until it is, no AF_INET6 socket can be made: creation and the socket
// calls fail with -EAFNOSUPPORT.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/ipv6_sock.h>
#include <orvek/net.h>
#include <orvek/skbuff.h>

namespace orvek {

const proto_ops inet6_stream_sockops = {.family = AF_INET6};
const proto_ops inet6_dgram_sockops = {.family = AF_INET6};
const net_proto_family inet6_family_record = {.family = AF_INET6, .create = inet6_create};

int inet6_register_protosw(inet_protosw* p)
{
    return -EAFNOSUPPORT;
}

void inet6_unregister_protosw(inet_protosw* p) {}

int inet6_create(struct net* net, socket* sock, int protocol, int kern)
{
    return -EAFNOSUPPORT;
}

int inet6_bind(socket* sock, sockaddr* uaddr, int addr_len)
{
    return -EAFNOSUPPORT;
}

int __inet6_bind(struct sock* sk, sockaddr* uaddr, int addr_len, u32 flags)
{
    return -EAFNOSUPPORT;
}

int inet6_getname(socket* sock, sockaddr* uaddr, int peer)
{
    return -ENOTCONN;
}

int inet6_ioctl(socket* sock, unsigned int cmd, unsigned long arg)
{
    return -ENOIOCTLCMD;
}

int inet6_release(socket* sock)
{
    return -EINVAL;
}

void inet6_cleanup_sock(struct sock* sk) {}

void inet6_sock_destruct(struct sock* sk) {}

int inet6_sendmsg(socket* sock, msghdr* msg, size_t size)
{
    return -EAFNOSUPPORT;
}

int inet6_recvmsg(socket* sock, msghdr* msg, size_t size, int flags)
{
    return -EAFNOSUPPORT;
}

int inet6_sk_rebuild_header(struct sock* sk)
{
    return -EAFNOSUPPORT;
}

bool ipv6_opt_accepted(const struct sock* sk, const sk_buff* skb, const inet6_skb_parm* opt)
{
    return false;
}

}  // namespace orvek
