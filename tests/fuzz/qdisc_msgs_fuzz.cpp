// Sequences of qdisc and class requests over a routing-netlink socket on a
// 4-queue device with every built-in kind and a small classful kind; after
// each request every transmit queue has an instance and the root's
// references match what holds it; at the end the root is deleted back to
// the default. Then extended-match trees from the input into validation,
// a run over a packet and destruction.
//
// Input: records of [type][flags][handle major][handle minor][parent]
// [kind][attribute length][attributes...]; a record whose type byte has
// bit 7 set is an ematch tree instead: its attribute bytes are the tree's
// nest.
#include <cstdlib>
#include <cstring>
#include <vector>

#include <orvek/bottom_half.h>
#include <orvek/etherdevice.h>
#include <orvek/net.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/netlink.h>
#include <orvek/nlattr.h>
#include <orvek/pkt_cls.h>
#include <orvek/pkt_sched.h>
#include <orvek/rtnetlink.h>
#include <orvek/skbuff.h>
#include <orvek/socket_abi.h>
#include <orvek/tc_ematch.h>
#include <orvek/uio.h>

#include "fuzz_boot.h"
#include "../unit/net/sched/tree_kind.h"

namespace orvek {
namespace {

struct fuzz_input {
    const u8* p;
    size_t n;
};

net_device* dev;
socket* nl;

int drop_xmit(sk_buff* skb, net_device*)
{
    kfree_skb(skb);
    return NETDEV_TX_OK;
}

const net_device_ops fuzz_ops = {
    .ndo_start_xmit = drop_xmit,
};

tcf_em_ops bit_kind = [] {
    tcf_em_ops k{};
    k.kind = 100;
    k.match = [](sk_buff*, tcf_em_entry* em, tcf_pkt_info*) { return int(em->data & 1); };
    return k;
}();

void setup(void*)
{
    dev = alloc_etherdev_mqs(0, 4, 1);
    if (!dev)
        std::abort();
    dev->netdev_ops = &fuzz_ops;
    rtnl_lock();
    if (register_netdevice(dev) || dev_open(dev, nullptr))
        std::abort();
    rtnl_unlock();
    if (register_qdisc(&schedtest::tree_kind()) || tcf_em_register(&bit_kind))
        std::abort();
    if (sock_create_kern(&init_net, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &nl))
        std::abort();
}

const char* const KINDS[] = {"pfifo_fast", "pfifo", "bfifo",     "pfifo_head_drop", "mq",
                             "noqueue",    "blackhole", "fq_codel", "tree",         "noop"};
const u16 TYPES[] = {RTM_NEWQDISC, RTM_DELQDISC, RTM_GETQDISC, RTM_NEWTCLASS, RTM_DELTCLASS, RTM_GETTCLASS};

void drain()
{
    static u8 buf[8192];
    for (;;) {
        kvec v = {buf, sizeof(buf)};
        msghdr m{};
        if (kernel_recvmsg(nl, &m, &v, 1, sizeof(buf), MSG_DONTWAIT) <= 0)
            return;
    }
}

void send_request(const std::vector<u8>& msg)
{
    netlink_sockaddr to{};
    to.nl_family = AF_NETLINK;
    msghdr m{};
    m.msg_name = &to;
    m.msg_namelen = sizeof(to);
    kvec v = {const_cast<u8*>(msg.data()), msg.size()};
    kernel_sendmsg(nl, &m, &v, 1, msg.size());
    drain();
}

// Every queue has an instance; a shared root is held by each queue that
// has it and by the root pointer.
void check_tree()
{
    rtnl_lock();
    Qdisc* root = dev->qdisc;
    if (!root)
        std::abort();
    unsigned holders = 0;
    for (unsigned i = 0; i < dev->num_tx_queues; i++) {
        Qdisc* q = netdev_get_tx_queue(dev, i)->qdisc_sleeping;
        if (!q)
            std::abort();
        holders += q == root;
    }
    if (!(root->flags & QF_BUILTIN) && !root->ops->attach && refcount_read(&root->refcnt) != holders + 1)
        std::abort();
    rtnl_unlock();
}

u32 handle_of(u8 maj, u8 min) { return (u32(maj & 7) << 16) | (maj & 8 ? 0x80000000u : 0) | (min & 7); }

void run_em_tree(const u8* attr, size_t len)
{
    std::vector<u8> nest(4 + len);
    u16 l = u16(nest.size()), t = 1;
    std::memcpy(nest.data(), &l, 2);
    std::memcpy(nest.data() + 2, &t, 2);
    if (len)
        std::memcpy(nest.data() + 4, attr, len);
    tcf_em_tree tree;
    // The tree belongs to a filter instance of a block in the initial
    // namespace, whose namespace its matches look up.
    static tcf_block block{};
    static tcf_chain chain{};
    static tcf_proto tp{};
    block.net = &init_net;
    chain.block = &block;
    tp.chain = &chain;
    rtnl_lock();
    int err = tcf_em_tree_validate(&tp, reinterpret_cast<nlattr*>(nest.data()), &tree);
    rtnl_unlock();
    if (err)
        return;
    sk_buff* skb = alloc_skb(64, GFP_KERNEL);
    if (skb) {
        tcf_pkt_info info{};
        __tcf_em_tree_match(skb, &tree, &info);
        if (sk_buff* msg = alloc_skb(4096, GFP_KERNEL)) {
            tcf_em_tree_dump(msg, &tree, 1);
            kfree_skb(msg);
        }
        kfree_skb(skb);
    }
    tcf_em_tree_destroy(&tree);
}

void run(void* arg)
{
    auto* in = static_cast<fuzz_input*>(arg);
    size_t at = 0;
    while (at + 7 <= in->n) {
        const u8* r = in->p + at;
        size_t alen = std::min<size_t>(r[6], in->n - at - 7);
        at += 7 + alen;
        if (r[0] & 0x80) {
            run_em_tree(r + 7, alen);
            continue;
        }
        u16 type = TYPES[r[0] % 6];
        u16 flags = NLM_F_REQUEST | NLM_F_ACK;
        flags |= (r[1] & 1 ? NLM_F_CREATE : 0) | (r[1] & 2 ? NLM_F_REPLACE : 0) | (r[1] & 4 ? NLM_F_EXCL : 0) |
                 (r[1] & 8 ? NLM_F_ECHO : 0);
        if ((r[1] & 0x10) && (type == RTM_GETQDISC || type == RTM_GETTCLASS))
            flags |= NLM_F_DUMP;
        u32 parent;
        switch (r[4] & 3) {
        case 0: parent = 0; break;
        case 1: parent = TC_H_ROOT; break;
        case 2: parent = TC_H_INGRESS; break;
        default: parent = handle_of(r[4] >> 2, r[4] >> 5); break;
        }
        std::vector<u8> msg(16 + 20);
        tcmsg t{};
        t.tcm_ifindex = dev->ifindex;
        t.tcm_handle = handle_of(r[2], r[3]);
        t.tcm_parent = parent;
        std::memcpy(msg.data() + 16, &t, sizeof(t));
        if (r[5] < 2 * (sizeof(KINDS) / sizeof(KINDS[0]))) {
            const char* k = KINDS[r[5] % (sizeof(KINDS) / sizeof(KINDS[0]))];
            u16 kl = u16(4 + std::strlen(k) + 1), kt = TCA_KIND;
            size_t off = msg.size();
            msg.resize(off + ((kl + 3u) & ~3u));
            std::memcpy(msg.data() + off, &kl, 2);
            std::memcpy(msg.data() + off + 2, &kt, 2);
            std::memcpy(msg.data() + off + 4, k, kl - 4);
        }
        msg.insert(msg.end(), r + 7, r + 7 + alen);
        nlmsghdr h{u32(msg.size()), type, flags, 1, 0};
        std::memcpy(msg.data(), &h, sizeof(h));
        send_request(msg);
        check_tree();
    }
    // Back to the default: the root and whatever hangs below it go.
    rtnl_lock();
    u32 root = dev->qdisc ? dev->qdisc->handle : 0;
    rtnl_unlock();
    if (root) {
        std::vector<u8> msg(36);
        tcmsg t{};
        t.tcm_ifindex = dev->ifindex;
        t.tcm_handle = root;
        t.tcm_parent = TC_H_ROOT;
        std::memcpy(msg.data() + 16, &t, sizeof(t));
        nlmsghdr h{36, RTM_DELQDISC, NLM_F_REQUEST | NLM_F_ACK, 1, 0};
        std::memcpy(msg.data(), &h, sizeof(h));
        send_request(msg);
    }
    rtnl_lock();
    if (!dev->qdisc || dev->qdisc->handle != 0)
        std::abort();
    rtnl_unlock();
    check_tree();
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
    if (size < 7 || size > 4096)
        return -1;
    std::vector<uint8_t> copy(data, data + size);
    orvek::fuzz_input in{copy.data(), copy.size()};
    fuzz::run_in_kernel(orvek::run, &in);
    return 0;
}
