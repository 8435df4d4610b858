// TODO(interim): the ping socket record with what creation, binding,
// connecting and closing need; its table, send and receive paths come with
// ping sockets. A ping socket keeps the port it is given without a table of
// its own, so an Echo Reply or an error about an Echo Request finds no ping
// socket.
#include <orvek/errno.h>
#include <orvek/in6.h>
#include <orvek/inet_sock.h>
#include <orvek/net_namespace.h>
#include <orvek/ping.h>
#include <orvek/route.h>
#include <orvek/seqlock.h>
#include <orvek/udp.h>

#include "af_inet_internal.h"

namespace orvek {

namespace {

int raw_hash_interim(struct sock* sk) { return 0; }
int inet_sendmsg_interim(struct sock* sk, msghdr* msg, size_t len) { return -EOPNOTSUPP; }
int inet_recvmsg_interim(struct sock* sk, msghdr* msg, size_t len, int flags, int* addr_len) { return -EAGAIN; }

// Ping sockets are for the groups of the namespace's ping_group_range.
int ping_init_sock_interim(struct sock* sk)
{
    net* net = sock_net(sk);
    unsigned int seq;
    kgid_t low, high;
    do {
        seq = read_seqbegin(&net->ipv4.ping_group_range_lock);
        low = net->ipv4.ping_group_range[0];
        high = net->ipv4.ping_group_range[1];
    } while (read_seqretry(&net->ipv4.ping_group_range_lock, seq));
    kgid_t gid = current_egid();
    if (low <= gid && gid <= high)
        return 0;
    return -EACCES;
}

int ping_get_port_interim(struct sock* sk, unsigned short port)
{
    sk->sk_num = port ? port : 1;
    return 0;
}

void ping_unhash_interim(struct sock* sk) { sk->sk_num = 0; }

}  // namespace

skb_drop_reason ping_rcv(sk_buff*) { return SKB_DROP_REASON_NO_SOCKET; }

void ping_err(sk_buff*, int, u32) {}

proto ping_prot = {
    .close = udp_lib_close,
    .connect = ip4_datagram_connect,
    .disconnect = __udp_disconnect,
    .init = ping_init_sock_interim,
    .sendmsg = inet_sendmsg_interim,
    .recvmsg = inet_recvmsg_interim,
    .hash = raw_hash_interim,
    .unhash = ping_unhash_interim,
    .get_port = ping_get_port_interim,
    .put_port = ping_unhash_interim,
    .obj_size = sizeof(inet_sock),
    .name = "PING",
};

}  // namespace orvek
