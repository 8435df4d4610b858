// UDP-Lite over IPv4: the UDP code with protocol 136, its own port table
// shared by every namespace, its own transport record and /proc file.
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/inet_sock.h>
#include <orvek/ip.h>
#include <orvek/net_namespace.h>
#include <orvek/printk.h>
#include <orvek/proc_fs.h>
#include <orvek/seq_file.h>
#include <orvek/sock.h>
#include <orvek/udp.h>

#include "udp_internal.h"

namespace orvek {

struct udp_table udplite_table;

int udplite_rcv(sk_buff* skb) { return __udp4_lib_rcv(skb, &udplite_table, IPPROTO_UDPLITE); }

int udplite_err(sk_buff* skb, u32 info) { return __udp4_lib_err(skb, info, &udplite_table); }

int udplite_sk_init(struct sock* sk)
{
    udp_init_sock(sk);
    pr_warn_once("UDPLite: UDP-Lite is deprecated and scheduled to be removed in 2025, "
                 "please contact the developers' mailing list if you still need it\n");
    return 0;
}

proto udplite_prot = {
    .close = udp_lib_close,
    .connect = ip4_datagram_connect,
    .disconnect = udp_disconnect,
    .ioctl = udp_ioctl,
    .init = udplite_sk_init,
    .destroy = udp_destroy_sock,
    .setsockopt = udp_setsockopt,
    .getsockopt = udp_getsockopt,
    .sendmsg = udp_sendmsg,
    .recvmsg = udp_recvmsg,
    .hash = udp_lib_hash,
    .unhash = udp_lib_unhash,
    .rehash = udp_v4_rehash,
    .get_port = udp_v4_get_port,
    .rx_queue_ready = udp_rx_queue_ready,
    .memory_allocated = &udp_memory_allocated,
    .per_cpu_fw_alloc = &udp_memory_per_cpu_fw_alloc,
    .sysctl_mem = sysctl_udp_mem,
    .sysctl_wmem_offset = u32(offsetof(net, ipv4.sysctl_udp_wmem_min)),
    .sysctl_rmem_offset = u32(offsetof(net, ipv4.sysctl_udp_rmem_min)),
    .max_header = 128,
    .obj_size = sizeof(udp_sock),
    .h = &udplite_table,
    .name = "UDP-Lite",
};

namespace {

const net_protocol udplite_protocol = {
    .handler = udplite_rcv,
    .error_handler = udplite_err,
    .flags = NET_PROTO_POLICY_EXEMPT,
};

inet_protosw udplite4_protosw = {
    .type = SOCK_DGRAM,
    .protocol = IPPROTO_UDPLITE,
    .prot = &udplite_prot,
    .ops = &inet_dgram_ops,
    .flags = INET_PROTOSW_PERMANENT,
};

udp_seq_afinfo udplite4_seq_afinfo = {.family = AF_INET, .udp_table = &udplite_table};

int udplite4_proc_init_net(net* net)
{
    if (!proc_create_net_data("udplite", 0444, net->proc_net, &udp_seq_ops, 8, &udplite4_seq_afinfo))
        return -ENOMEM;
    return 0;
}

void udplite4_proc_exit_net(net* net) { remove_proc_entry("udplite", net->proc_net); }

pernet_operations udplite4_net_ops = {
    .init = udplite4_proc_init_net,
    .exit = udplite4_proc_exit_net,
};

}  // namespace

void udplite4_register()
{
    udp_table_init(&udplite_table, "UDP-Lite");
    if (proto_register(&udplite_prot, 1))
        goto out_register_err;
    if (inet_add_protocol(&udplite_protocol, IPPROTO_UDPLITE) < 0)
        goto out_unregister_proto;
    inet_register_protosw(&udplite4_protosw);
    if (register_pernet_subsys(&udplite4_net_ops))
        pr_err("UDPLite: %s: Cannot register /proc!\n", "udplite4_register");
    return;

out_unregister_proto:
    proto_unregister(&udplite_prot);
out_register_err:
    pr_crit("UDPLite: %s: Cannot add UDP-Lite protocol\n", "udplite4_register");
}

EXPORT_SYMBOL(udplite_prot);
EXPORT_SYMBOL(udplite_table);

}  // namespace orvek
