// Arbitrary VLAN attributes through the "vlan" link kind: in a fresh
// network namespace with an Ethernet device, a new link of kind "vlan" on
// it whose kind data are the first part of the input, then a change of
// that link with the second part, a link dump and the link's deletion.
// Every answer is a well-formed message, each request gets one
// acknowledgement, no VLAN state outlives the VLAN device, the RTNL is free
// afterwards and the board's memory stays flat.
//
// Input: a length byte, that many bytes of kind data for the new link,
// the rest the kind data of the change.
#include <cstdlib>
#include <cstring>
#include <vector>

#include <orvek/etherdevice.h>
#include <orvek/net.h>
#include <orvek/net_namespace.h>
#include <orvek/netlink.h>
#include <orvek/nlattr.h>
#include <orvek/rtnetlink.h>
#include <orvek/rtnetlink_abi.h>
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

void put_attr(std::vector<u8>& b, u16 type, const void* p, size_t n)
{
    u16 h[2] = {u16(4 + n), type};
    const u8* hb = reinterpret_cast<const u8*>(h);
    b.insert(b.end(), hb, hb + 4);
    const u8* c = static_cast<const u8*>(p);
    b.insert(b.end(), c, c + n);
    while (b.size() % 4)
        b.push_back(0);
}

// A link request with the kind "vlan" and the given kind data.
std::vector<u8> link_request(u16 type, u16 flags, int ifindex, int link, const u8* data, size_t n)
{
    std::vector<u8> b(16);
    ifinfomsg ifm{};
    ifm.ifi_index = ifindex;
    const u8* ib = reinterpret_cast<const u8*>(&ifm);
    b.insert(b.end(), ib, ib + sizeof ifm);
    if (!ifindex)
        put_attr(b, IFLA_IFNAME, "fz0", 4);
    if (link) {
        u32 l = u32(link);
        put_attr(b, IFLA_LINK, &l, 4);
    }
    std::vector<u8> info;
    put_attr(info, IFLA_INFO_KIND, "vlan", 5);
    if (data)
        put_attr(info, u16(IFLA_INFO_DATA | NLA_F_NESTED), data, n);
    put_attr(b, u16(IFLA_LINKINFO | NLA_F_NESTED), info.data(), info.size());
    nlmsghdr h{u32(b.size()), type, u16(NLM_F_REQUEST | NLM_F_ACK | flags), 1, 0};
    std::memcpy(b.data(), &h, 16);
    return b;
}

int real_open(net_device*) { return 0; }
int real_xmit(sk_buff* skb, net_device*)
{
    kfree_skb(skb);
    return NETDEV_TX_OK;
}
const net_device_ops real_ops = {.ndo_open = real_open, .ndo_start_xmit = real_xmit};

void run(void* arg)
{
    auto* input = static_cast<fuzz_input*>(arg);
    const u8* p = input->data;
    size_t n = input->size;
    size_t first = n ? std::min<size_t>(p[0], n - 1) : 0;
    const u8* create = n ? p + 1 : p;
    const u8* change = create + first;
    size_t change_len = n ? n - 1 - first : 0;
    if (first > 1000 || change_len > 1000)
        return;

    struct net* net = copy_net_ns(CLONE_NEWNET, &init_user_ns, &init_net);
    if (IS_ERR(net))
        std::abort();
    net_device* real = alloc_netdev_mqs(0, "fzreal", NET_NAME_USER, ether_setup, 1, 1);
    if (!real)
        std::abort();
    real->netdev_ops = &real_ops;
    real->priv_flags |= IFF_NO_QUEUE;
    const u8 addr[6] = {0x02, 0, 0, 0, 0, 0x01};
    eth_hw_addr_set(real, addr);
    dev_net_set(real, net);
    if (register_netdev(real))
        std::abort();

    socket* user;
    if (sock_create_kern(net, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &user))
        std::abort();
    netlink_sockaddr a = {AF_NETLINK, 0, 0, 0};
    if (kernel_bind(user, reinterpret_cast<sockaddr*>(&a), sizeof(a)))
        std::abort();
    int one = 1;
    user->ops->setsockopt(user, SOL_NETLINK, NETLINK_EXT_ACK, KERNEL_SOCKPTR(&one), sizeof(one));

    send_buf(user, link_request(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL, 0, real->ifindex, create, first));
    if (fuzz::read_back(user) != 1)
        std::abort();
    rtnl_lock();
    net_device* v = __dev_get_by_name(net, "fz0");
    int vindex = v ? v->ifindex : 0;
    rtnl_unlock();
    if (vindex) {
        send_buf(user, link_request(RTM_NEWLINK, 0, vindex, 0, change, change_len));
        if (fuzz::read_back(user) != 1)
            std::abort();
        std::vector<u8> dump(16 + sizeof(ifinfomsg), 0);
        nlmsghdr h{u32(dump.size()), RTM_GETLINK, u16(NLM_F_REQUEST | NLM_F_DUMP), 2, 0};
        std::memcpy(dump.data(), &h, 16);
        send_buf(user, dump);
        fuzz::read_back(user);
        std::vector<u8> del(16 + sizeof(ifinfomsg), 0);
        nlmsghdr dh{u32(del.size()), RTM_DELLINK, u16(NLM_F_REQUEST | NLM_F_ACK), 3, 0};
        std::memcpy(del.data(), &dh, 16);
        ifinfomsg ifm{};
        ifm.ifi_index = vindex;
        std::memcpy(del.data() + 16, &ifm, sizeof ifm);
        send_buf(user, del);
        if (fuzz::read_back(user) != 1)
            std::abort();
    }
    if (real->vlan_info)
        std::abort();  // a VID reference outlived the VLAN device

    sock_release(user);
    unregister_netdev(real);
    free_netdev(real);
    put_net(net);
    flush_workqueue(netns_workqueue);
    fuzz::settle();
    flush_workqueue(netns_workqueue);
    if (rtnl_is_locked())
        std::abort();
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
