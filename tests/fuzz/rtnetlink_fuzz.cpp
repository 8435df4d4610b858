// Arbitrary buffers of routing-netlink requests, sent with CAP_NET_ADMIN
// from a socket in a fresh network namespace (with its loopback device when
// the board has one), followed by a link dump, a namespace-id dump, a
// statistics dump, a neighbour dump, a neighbour-table dump, a rule dump,
// an IPv4 address dump, an IPv4 configuration dump, an IPv4 route dump,
// the IPv6 address, multicast, anycast, configuration and link dumps, a
// nexthop dump, a nexthop bucket dump, an IPv6 address-label dump, and an
// IPv6 route dump and one of the cached exceptions;
// the namespace is torn down after every input. When the first request's
// port id (a field the kernel does not read in a request) has its low bit
// set, the socket asks for strict checking, so that the requests and the
// dumps after them take the strict paths. Every
// answer is a well-formed message, a request gets at most one
// acknowledgement, the RTNL is free afterwards, and the board's memory
// stays flat.
#include <cstdlib>
#include <cstring>
#include <vector>

#include <orvek/addrconf_abi.h>
#include <orvek/cred.h>
#include <orvek/if_addr_abi.h>
#include <orvek/ip_fib.h>
#include <orvek/net.h>
#include <orvek/net_namespace.h>
#include <orvek/netlink.h>
#include <orvek/nexthop.h>
#include <orvek/rtnetlink.h>
#include <orvek/sock.h>
#include <orvek/user_namespace.h>
#include <orvek/workqueue.h>

#include "../../net/core/net_namespace_internal.h"
#include "fuzz_boot.h"
#include "netlink_fuzz.h"

namespace orvek {
namespace {

struct fuzz_input {
    const u8* data;
    size_t size;
};

void send_buf(socket* user, const std::vector<u8>& buf)
{
    kvec v = {const_cast<u8*>(buf.data()), buf.size()};
    msghdr m{};
    netlink_sockaddr to = {AF_NETLINK, 0, 0, 0};
    m.msg_name = &to;
    m.msg_namelen = sizeof(to);
    kernel_sendmsg(user, &m, &v, 1, buf.size());
}

std::vector<u8> dump_request(u16 type, size_t hdrlen)
{
    std::vector<u8> b(16 + hdrlen, 0);
    nlmsghdr h{u32(b.size()), type, u16(NLM_F_REQUEST | NLM_F_DUMP), 1, 0};
    std::memcpy(b.data(), &h, 16);
    if (type == RTM_GETSTATS)
        b[16 + 8] = 1;  // the 64-bit link counters
    return b;
}

void run(void* arg)
{
    // A device's unregistration may wait for references that a later
    // notifier pass or grace period lets go (it sleeps between passes): the
    // board's tick, running since the boot, keeps time going for it.
    auto* input = static_cast<fuzz_input*>(arg);
    std::vector<u8> buf(input->data, input->data + input->size);
    struct net* net = copy_net_ns(CLONE_NEWNET, &init_user_ns, &init_net);
    if (IS_ERR(net))
        std::abort();
    socket* user;
    if (sock_create_kern(net, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &user))
        std::abort();
    netlink_sockaddr a = {AF_NETLINK, 0, 0, 0};
    if (kernel_bind(user, reinterpret_cast<sockaddr*>(&a), sizeof(a)))
        std::abort();
    int one = 1;
    user->ops->setsockopt(user, SOL_NETLINK, NETLINK_EXT_ACK, KERNEL_SOCKPTR(&one), sizeof(one));
    if (buf.size() >= 16) {
        nlmsghdr first;
        std::memcpy(&first, buf.data(), 16);
        if (first.nlmsg_pid & 1)
            user->ops->setsockopt(user, SOL_NETLINK, NETLINK_GET_STRICT_CHK, KERNEL_SOCKPTR(&one), sizeof(one));
    }

    unsigned requests = fuzz::count_requests(buf.data(), buf.size());
    send_buf(user, buf);
    if (fuzz::read_back(user) > requests)
        std::abort();  // more acknowledgements than requests
    send_buf(user, dump_request(RTM_GETLINK, sizeof(ifinfomsg)));
    send_buf(user, dump_request(RTM_GETNSID, 4));
    send_buf(user, dump_request(RTM_GETSTATS, sizeof(if_stats_msg)));
    send_buf(user, dump_request(RTM_GETNEIGH, sizeof(neigh_msghdr)));
    send_buf(user, dump_request(RTM_GETNEIGHTBL, sizeof(neightbl_msghdr)));
    send_buf(user, dump_request(RTM_GETRULE, sizeof(fib_rule_msghdr)));
    std::vector<u8> addr = dump_request(RTM_GETADDR, sizeof(ifaddrmsg));
    addr[16] = AF_INET;
    send_buf(user, addr);
    std::vector<u8> conf = dump_request(RTM_GETNETCONF, 4);
    conf[16] = AF_INET;
    send_buf(user, conf);
    std::vector<u8> routes = dump_request(RTM_GETROUTE, 12);
    routes[16] = AF_INET;
    send_buf(user, routes);
    for (u16 type : {u16(RTM_GETADDR), u16(RTM_GETMULTICAST), u16(RTM_GETANYCAST)}) {
        std::vector<u8> addr6 = dump_request(type, sizeof(ifaddrmsg));
        addr6[16] = AF_INET6;
        send_buf(user, addr6);
    }
    std::vector<u8> conf6 = dump_request(RTM_GETNETCONF, 4);
    conf6[16] = AF_INET6;
    send_buf(user, conf6);
    std::vector<u8> link6 = dump_request(RTM_GETLINK, sizeof(ifinfomsg));
    link6[16] = AF_INET6;
    send_buf(user, link6);
    send_buf(user, dump_request(RTM_GETNEXTHOP, sizeof(nhmsg)));
    send_buf(user, dump_request(RTM_GETNEXTHOPBUCKET, sizeof(nhmsg)));
    std::vector<u8> labels = dump_request(RTM_GETADDRLABEL, sizeof(ifaddrlblmsg));
    labels[16] = AF_INET6;
    send_buf(user, labels);
    std::vector<u8> routes6 = dump_request(RTM_GETROUTE, 12);
    routes6[16] = AF_INET6;
    send_buf(user, routes6);
    u32 cloned = RTM_F_CLONED;  // then the cached exceptions
    std::memcpy(&routes6[16 + 8], &cloned, 4);
    send_buf(user, routes6);
    fuzz::read_back(user);

    sock_release(user);
    put_net(net);
    // Twice: the second run frees what the first left for it.
    flush_workqueue(netns_workqueue);
    fuzz::settle();
    flush_workqueue(netns_workqueue);
    if (rtnl_is_locked())
        std::abort();  // a request left the RTNL held
}

}  // namespace
}  // namespace orvek

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet_log();
    orvek::host_boot(ORVEK_HOST_DTB, orvek::BOOT_STAGE_INITCALLS);
    return 0;
}

int fuzz::test_one_input(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> copy(data, data + size);
    orvek::fuzz_input in{copy.data(), copy.size()};
    fuzz::run_in_kernel(orvek::run, &in);
    return 0;
}
