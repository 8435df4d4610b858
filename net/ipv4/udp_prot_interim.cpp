// TODO(interim): the UDP transport record with what binding, connecting and
// closing need; UDP's socket set-up, send and receive paths and options
// come with the rest of UDP. Until then a send answers -EOPNOTSUPP and a
// receive finds nothing (-EAGAIN).
#include <orvek/errno.h>
#include <orvek/inet_sock.h>
#include <orvek/udp.h>

namespace orvek {

namespace {

int udp_sendmsg_interim(struct sock* sk, msghdr* msg, size_t len) { return -EOPNOTSUPP; }

int udp_recvmsg_interim(struct sock* sk, msghdr* msg, size_t len, int flags, int* addr_len) { return -EAGAIN; }

}  // namespace

proto udp_prot = {
    .close = udp_lib_close,
    .connect = ip4_datagram_connect,
    .disconnect = udp_disconnect,
    .sendmsg = udp_sendmsg_interim,
    .recvmsg = udp_recvmsg_interim,
    .release_cb = ip4_datagram_release_cb,
    .hash = udp_lib_hash,
    .unhash = udp_lib_unhash,
    .rehash = udp_v4_rehash,
    .get_port = udp_v4_get_port,
    .put_port = udp_lib_unhash,
    .max_header = 128,
    .obj_size = sizeof(udp_sock),
    .h = &udp_table,
    .name = "UDP",
};

}  // namespace orvek
