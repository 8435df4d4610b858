// The routing-netlink tests' fixture: NETLINK_ROUTE sockets over the
// netlink tests' simulated user memory, readers for acknowledgements and
// their extended messages, a switch of the calling task's network
// namespace, and a tap that copies every routing-netlink message into a
// capture for the protocol analyser.
#pragma once

#include <orvek/cred.h>
#include <orvek/netlink_tap.h>
#include <orvek/pkt_sched.h>
#include <orvek/nsproxy.h>
#include <orvek/rtnetlink.h>
#include <orvek/sched/task.h>
#include <orvek/socket_abi.h>

#include "../netlink/nl_fixture.h"
#include "../testnic/test_nic.h"
#include "support/as_caller.h"
#include "support/tshark.h"

namespace rtnltest {

using namespace orvek;
using namespace nltest;

// The bridge family's number in a message's family byte.
inline constexpr u8 BRIDGE = 7;

// A request with a link header (or a one-byte family header) in front.
inline msg_builder link_req(u16 type, u16 flags, int ifindex = 0, u32 seq = 1)
{
    msg_builder m(type, flags, seq);
    ifinfomsg ifm{};
    ifm.ifi_index = ifindex;
    m.raw(&ifm, sizeof(ifm));
    return m;
}
inline msg_builder gen_req(u16 type, u16 flags, u8 family = 0, u32 seq = 1)
{
    msg_builder m(type, flags, seq);
    rtgenmsg g{family};
    m.raw(&g, 1);
    return m;
}

// The error of an acknowledgement and its extended message ("" without).
struct ack {
    int error = 1;  // 1: the message was no acknowledgement
    std::string msg;
};
inline ack read_ack(const nl_msg& m)
{
    ack a;
    // A dump ends with its error in the done message, the extended
    // message right behind it.
    if (m.h.nlmsg_type == NLMSG_DONE && m.payload.size() >= 4) {
        a.error = m.error();
        auto v = attrs(m.payload.data() + 4, m.payload.size() - 4);
        if (auto* t = find_attr(v, NLMSGERR_ATTR_MSG))
            a.msg = t->str();
        return a;
    }
    if (m.h.nlmsg_type != NLMSG_ERROR)
        return a;
    a.error = m.error();
    // With capped acknowledgements only the request's header follows.
    size_t off = 4 + 16;
    if (!(m.h.nlmsg_flags & NLM_F_CAPPED)) {
        u32 len;
        std::memcpy(&len, m.payload.data() + 4, 4);
        off = 4 + ((len + 3) & ~3u);
    }
    if (off < m.payload.size()) {
        auto v = attrs(m.payload.data() + off, m.payload.size() - off);
        if (auto* t = find_attr(v, NLMSGERR_ATTR_MSG))
            a.msg = t->str();
    }
    return a;
}

// The attributes of a link message after its header.
inline std::vector<attr_view> link_attrs(const nl_msg& m)
{
    return attrs(m.payload.data() + sizeof(ifinfomsg), m.payload.size() - sizeof(ifinfomsg));
}
inline ifinfomsg link_hdr(const nl_msg& m)
{
    ifinfomsg h;
    std::memcpy(&h, m.payload.data(), sizeof(h));
    return h;
}
// The attributes of a namespace-id message after its 4-byte family header.
inline std::vector<attr_view> nsid_attrs(const nl_msg& m)
{
    return attrs(m.payload.data() + 4, m.payload.size() - 4);
}
inline int nsid_of(const nl_msg& m)
{
    auto v = nsid_attrs(m);
    const attr_view* a = find_attr(v, NETNSA_NSID);
    return a ? int(a->u32v()) : -100;
}

// Runs the calling task in another network namespace for the object's
// lifetime: sockets made meanwhile belong to it, and process-id lookups of
// the task find it.
struct in_netns {
    struct net* saved;
    explicit in_netns(struct net* n) : saved(current->nsproxy->net_ns) { current->nsproxy->net_ns = n; }
    ~in_netns() { current->nsproxy->net_ns = saved; }
};

// Every routing-netlink message copied by the taps, as capture frames.
struct route_capture {
    static std::vector<std::vector<u8>>& frames()
    {
        static std::vector<std::vector<u8>> f;
        return f;
    }
    static int xmit(sk_buff* skb, net_device*)
    {
        if (be16_to_cpu(skb->protocol) == NETLINK_ROUTE) {
            // The capture header: packet type, link type, no address,
            // then the netlink protocol, big-endian.
            std::vector<u8> f(16, 0);
            f[1] = u8(skb->pkt_type);
            f[2] = u8(ARPHRD_NETLINK >> 8);
            f[3] = u8(ARPHRD_NETLINK);
            f.insert(f.end(), skb->data, skb->data + skb->len);
            frames().push_back(f);
        }
        consume_skb(skb);
        return NETDEV_TX_OK;
    }
};

class RtnlTest : public NlTest {
protected:
    net_device* mon = nullptr;
    Qdisc queueless{};  // no enqueue hook: straight to the driver
    netlink_tap tap{};
    std::vector<net_device*> nics;

    void SetUp() override
    {
        NlTest::SetUp();
        route_capture::frames().clear();
        static const net_device_ops mon_ops = [] {
            net_device_ops o{};
            o.ndo_start_xmit = route_capture::xmit;
            return o;
        }();
        mon = alloc_netdev_mqs(0, "nlmon%d", 0, [](net_device* d) {
            d->type = ARPHRD_NETLINK;
            d->netdev_ops = &mon_ops;
            d->priv_flags |= IFF_NO_QUEUE;
        }, 1, 1);
        ASSERT_NE(mon, nullptr);
        // The monitor stays out of the device lists (the link dumps the
        // tests read), so it is given what registration and opening would
        // give a queueless device: its transmit queue without a discipline,
        // and the up flag the transmit path asks for.
        queueless.ops = &noqueue_qdisc_ops;
        queueless.flags = QF_BUILTIN;
        queueless.owner = -1;
        netdev_get_tx_queue(mon, 0)->qdisc = &queueless;
        mon->flags |= IFF_UP;
        tap.dev = mon;
        ASSERT_EQ(netlink_add_tap(&tap), 0);
    }
    void TearDown() override
    {
        // Every routing-netlink message of the test, read back by the
        // protocol analyser: none malformed.
        auto& frames = route_capture::frames();
        auto rows = testsupport::tshark_fields(253, frames, {}, {"_ws.malformed", "netlink.hdr_len"});
        EXPECT_EQ(rows.size(), frames.size()) << "the analyser ran over every frame";
        for (size_t i = 0; i < rows.size(); i++)
            EXPECT_EQ(rows[i][0], "") << "malformed frame " << i;
        for (net_device* d : nics)
            unregister_netdev(d);
        for (net_device* d : nics)
            free_netdev(d);
        nics.clear();
        netlink_remove_tap(&tap);
        free_netdev(mon);
        NlTest::TearDown();
    }
    // A registered test NIC in the current namespace.
    net_device* add_nic(const char* name = "tnic%d")
    {
        test_nic::options o;
        o.name = name;
        net_device* d = test_nic::alloc(o);
        EXPECT_NE(d, nullptr);
        dev_net_set(d, current->nsproxy->net_ns);
        EXPECT_EQ(register_netdev(d), 0);
        nics.push_back(d);
        return d;
    }
    // A routing-netlink socket with extended, capped acknowledgements.
    int route_socket(u32 groups = 0)
    {
        int fd = nl_socket(NETLINK_ROUTE);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(bind(fd, 0, groups), 0);
        EXPECT_EQ(setopt(fd, NETLINK_EXT_ACK, 1), 0);
        EXPECT_EQ(setopt(fd, NETLINK_CAP_ACK, 1), 0);
        return fd;
    }
    // Sends a request and returns every answer.
    std::vector<nl_msg> request(int fd, msg_builder& m)
    {
        EXPECT_EQ(send(fd, m), int(m.b.size()));
        return drain(fd);
    }
    // The acknowledgement of a request that answers only with one.
    ack ask(int fd, msg_builder& m)
    {
        auto r = request(fd, m);
        for (auto& x : r)
            if (x.h.nlmsg_type == NLMSG_ERROR || x.h.nlmsg_type == NLMSG_DONE)
                return read_ack(x);
        return {};
    }
};

}  // namespace rtnltest
