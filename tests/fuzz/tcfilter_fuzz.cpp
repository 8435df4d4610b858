// Arbitrary filter and chain requests (RTM_NEWTFILTER, RTM_DELTFILTER,
// RTM_GETTFILTER and RTM_NEWCHAIN, RTM_DELCHAIN, RTM_GETCHAIN, dumps
// included) with the test classifier kinds registered, on the fq_codel root
// of a device and on a shared block bound to it. Every answer is a
// well-formed message, a request gets at most one acknowledgement, and once
// every chain is flushed and its explicit reference dropped the references
// balance: no chain is left, each block holds only its attachment, nothing
// is left being destroyed, no filter needs the software path, and the
// board's memory stays flat.
//
// Input: a byte picking the message type of the first request (0: as the
// input says; every other request that is not a filter or chain request
// becomes one), a byte picking their device (0: as the input says, 1: the
// device, 2: the shared block by index), then the requests.
#include <cstdlib>
#include <cstring>
#include <vector>

#include <orvek/etherdevice.h>
#include <orvek/net.h>
#include <orvek/net_namespace.h>
#include <orvek/netlink.h>
#include <orvek/pkt_cls.h>
#include <orvek/pkt_sched.h>
#include <orvek/rtnetlink.h>
#include <orvek/rtnetlink_abi.h>
#include <orvek/sock.h>

#include "../../net/sched/sch_fq_codel.h"
#include "../unit/net/sched/netlink/cls_kind.h"
#include "fuzz_boot.h"
#include "netlink_fuzz.h"

namespace orvek {
namespace {

constexpr u32 SHARED = 7;

socket* user;
net_device* dev;
tcf_block* shared;
tcf_proto* shared_head;
tcf_block_ext_info shared_ei = {0, tcf_chain_head_change_dflt, &shared_head, SHARED};

int fz_open(net_device*) { return 0; }
int fz_xmit(sk_buff* skb, net_device*)
{
    kfree_skb(skb);
    return NETDEV_TX_OK;
}
const net_device_ops fz_ops = {.ndo_open = fz_open, .ndo_start_xmit = fz_xmit};

void setup(void*)
{
    if (!clstest::registered())
        std::abort();
    dev = alloc_netdev_mqs(0, "fztc", NET_NAME_USER, ether_setup, 1, 1);
    if (!dev)
        std::abort();
    dev->netdev_ops = &fz_ops;
    const u8 addr[6] = {0x02, 0, 0, 0, 0, 0x07};
    eth_hw_addr_set(dev, addr);
    if (register_netdev(dev))
        std::abort();
    rtnl_lock();
    if (dev_open(dev, nullptr) || !dev->qdisc || dev->qdisc->ops != &fq_codel_qdisc_ops ||
        tcf_block_get_ext(&shared, dev->qdisc, &shared_ei, nullptr))
        std::abort();
    rtnl_unlock();
    if (sock_create_kern(&init_net, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &user))
        std::abort();
    netlink_sockaddr a = {AF_NETLINK, 0, 0, 0};
    if (kernel_bind(user, reinterpret_cast<sockaddr*>(&a), sizeof(a)))
        std::abort();
    int one = 1;
    user->ops->setsockopt(user, SOL_NETLINK, NETLINK_EXT_ACK, KERNEL_SOCKPTR(&one), sizeof(one));
}

// Flushes every chain of a block and drops the explicit references; then
// only the attachment may hold the block.
void empty_and_check(tcf_block* block)
{
    for (tcf_chain* c = tcf_get_next_chain(block, nullptr); c; c = tcf_get_next_chain(block, c)) {
        __tcf_chain_put(c, false, true);
        tcf_chain_flush(c, true);
    }
    if (!list_empty(&block->chain_list))
        std::abort();  // a chain outlived its references
    if (refcount_read(&block->refcnt) != 1)
        std::abort();  // a request kept the block
    for (auto& bucket : block->proto_destroy_ht)
        if (bucket.first)
            std::abort();  // an instance still being destroyed
    if (atomic_read(&block->sw_user_count))
        std::abort();
}

struct fuzz_input {
    const u8* data;
    size_t size;
};

void run(void* arg)
{
    auto* input = static_cast<fuzz_input*>(arg);
    if (input->size < 2)
        return;
    std::vector<u8> buf(input->data + 2, input->data + input->size);
    // Every request is a filter or chain request (so no input takes the
    // device or its root away), of the type byte 0 picks for the first;
    // byte 1 may point them all at the device or the shared block.
    const u16 types[] = {RTM_NEWTFILTER, RTM_DELTFILTER, RTM_GETTFILTER, RTM_NEWCHAIN, RTM_DELCHAIN, RTM_GETCHAIN};
    const u8 pick = input->data[0] % 7;
    const u8 where = input->data[1] % 3;
    size_t at = 0;
    for (bool first = true; at + 16 <= buf.size(); first = false) {
        nlmsghdr h;
        std::memcpy(&h, buf.data() + at, 16);
        u16 type = h.nlmsg_type;
        bool ours = false;
        for (u16 t : types)
            ours |= t == type;
        if (first && pick)
            type = types[pick - 1];
        else if (!ours)
            type = types[type % 6];
        std::memcpy(buf.data() + at + 4, &type, 2);
        if (where && h.nlmsg_len >= 36 && h.nlmsg_len <= buf.size() - at) {
            int ifindex = where == 1 ? dev->ifindex : -1;
            std::memcpy(buf.data() + at + 20, &ifindex, 4);
            if (where == 2)
                std::memcpy(buf.data() + at + 28, &SHARED, 4);
        }
        if (h.nlmsg_len < 16 || h.nlmsg_len > buf.size() - at)
            break;
        at += (h.nlmsg_len + 3) & ~3u;
    }
    unsigned requests = fuzz::count_requests(buf.data(), buf.size());
    kvec v = {buf.data(), buf.size()};
    msghdr m{};
    netlink_sockaddr to = {AF_NETLINK, 0, 0, 0};
    m.msg_name = &to;
    m.msg_namelen = sizeof(to);
    kernel_sendmsg(user, &m, &v, 1, buf.size());
    unsigned acks = fuzz::read_back(user);
    if (acks > requests)
        std::abort();  // more acknowledgements than requests
    rtnl_lock();
    auto* priv = static_cast<fq_codel_data*>(qdisc_priv(dev->qdisc));
    empty_and_check(priv->block);
    if (priv->filter_list)
        std::abort();  // the owner still sees a head
    empty_and_check(shared);
    if (shared_head)
        std::abort();
    rtnl_unlock();
    fuzz::settle();
}

}  // namespace
}  // namespace orvek

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::boot_initcalls(orvek::setup);
    return 0;
}

int fuzz::test_one_input(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> copy(data, data + size);
    orvek::fuzz_input in{copy.data(), copy.size()};
    fuzz::run_in_kernel(orvek::run, &in);
    return 0;
}
