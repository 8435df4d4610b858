// ICMPv6 ping sockets.
//
// TODO(interim): not built yet; until it is, no ping socket is registered and sends are refused
// (-EAFNOSUPPORT).
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/skbuff.h>
#include <orvek/transp_v6.h>

namespace orvek {

proto pingv6_prot = {};

int ping_v6_pre_connect(struct sock* sk, sockaddr* uaddr, int addr_len)
{
    return -EAFNOSUPPORT;
}

int ping_v6_sendmsg(struct sock* sk, msghdr* msg, size_t len)
{
    return -EAFNOSUPPORT;
}

void* ping_v6_seq_start(seq_file* seq, loff_t* pos)
{
    return nullptr;
}

int ping_v6_seq_show(seq_file* seq, void* v)
{
    return -EAFNOSUPPORT;
}

int ping_v6_proc_init_net(struct net* net)
{
    return -EAFNOSUPPORT;
}

void ping_v6_proc_exit_net(struct net* net) {}

int pingv6_init()
{
    return -EAFNOSUPPORT;
}

void pingv6_exit() {}

}  // namespace orvek
