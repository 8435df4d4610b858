// The qdisc and class request tests' fixture: a requester and a second
// socket in RTNLGRP_TC over the routing tests' fixture, a request builder
// with the 20-byte tcmsg header, and a decoder of qdisc and class messages
// (header at offset 16: family, pads, ifindex, handle, parent, info; then
// attributes).
#pragma once

#include <cstdarg>
#include <map>
#include <string>

#include "net/rtnl/rtnl_fixture.h"
#include "../tree_kind.h"

#include <orvek/pkt_sched.h>
#include <orvek/rtnetlink_abi.h>

namespace tctest {

using namespace rtnltest;

std::vector<std::string>& module_requests_seen();

// A decoded qdisc or class message.
struct tc_msg {
    u16 type = 0;
    u16 flags = 0;
    u32 seq = 0;
    u8 family = 0xff;
    s32 ifindex = 0;
    u32 handle = 0, parent = 0, info = 0;
    std::vector<attr_view> attrs;
    std::string kind() const
    {
        const attr_view* a = find_attr(attrs, 1);
        return a ? a->str() : "";
    }
    const attr_view* attr(u16 t) const { return find_attr(attrs, t); }
};

inline u32 le32_at(const std::vector<u8>& p, size_t off)
{
    u32 v;
    std::memcpy(&v, p.data() + off, 4);
    return v;
}

inline tc_msg decode(const nl_msg& m)
{
    tc_msg t;
    t.type = m.h.nlmsg_type;
    t.flags = m.h.nlmsg_flags;
    t.seq = m.h.nlmsg_seq;
    if (m.payload.size() < 20)
        return t;
    t.family = m.payload[0];
    t.ifindex = s32(le32_at(m.payload, 4));
    t.handle = le32_at(m.payload, 8);
    t.parent = le32_at(m.payload, 12);
    t.info = le32_at(m.payload, 16);
    t.attrs = nltest::attrs(m.payload.data() + 20, m.payload.size() - 20);
    return t;
}

// Only the qdisc and class messages of a batch.
inline std::vector<tc_msg> tc_msgs(const std::vector<nl_msg>& v)
{
    std::vector<tc_msg> out;
    for (auto& m : v)
        if (m.h.nlmsg_type >= 36 && m.h.nlmsg_type <= 42)
            out.push_back(decode(m));
    return out;
}

inline msg_builder tc_req(u16 type, u16 flags, int ifindex, u32 handle, u32 parent, const char* kind = nullptr,
                          u32 seq = 1)
{
    msg_builder m(type, flags, seq);
    u8 hdr[20] = {};
    std::memcpy(hdr + 4, &ifindex, 4);
    std::memcpy(hdr + 8, &handle, 4);
    std::memcpy(hdr + 12, &parent, 4);
    m.raw(hdr, 20);
    if (kind)
        m.str(1, kind);
    return m;
}

constexpr u16 REQ = NLM_F_REQUEST | NLM_F_ACK;
constexpr u16 CREATE = REQ | NLM_F_CREATE;
constexpr u32 ROOT = 0xFFFFFFFFu;
constexpr u32 H(u32 maj, u32 min = 0) { return (maj << 16) | min; }

class TcTest : public RtnlTest {
protected:
    int fd = -1;
    int mon = -1;
    net_device* dev = nullptr;
    void SetUp() override
    {
        RtnlTest::SetUp();
        module_requests_seen().clear();
        schedtest::tree_registered();
        fd = route_socket();
        mon = route_socket(1u << (RTNLGRP_TC - 1));
        dev = add_data_nic();
    }
    void TearDown() override
    {
        // The frames the drivers hold are completed before the devices go.
        for (net_device* d : nics)
            for (unsigned q = 0; q < d->num_tx_queues; q++)
                test_nic::complete_tx(d, q);
        test_nic::run_pending();
        RtnlTest::TearDown();
    }
    // A registered test NIC with a data path (so a plain device: its
    // default root is the default kind).
    net_device* add_data_nic(unsigned txqs = 1)
    {
        test_nic::options o;
        o.txqs = txqs;
        o.data = true;
        net_device* d = test_nic::alloc(o);
        EXPECT_NE(d, nullptr);
        EXPECT_EQ(register_netdev(d), 0);
        nics.push_back(d);
        test_nic::set_carrier(d, true);
        return d;
    }
    void up(net_device* d)
    {
        rtnl_lock();
        EXPECT_EQ(dev_open(d, nullptr), 0);
        rtnl_unlock();
    }
    // The acknowledgement of a request; the group's messages are kept.
    ack send_req(msg_builder m)
    {
        auto r = request(fd, m);
        last_replies = tc_msgs(r);
        for (auto& x : r)
            if (x.h.nlmsg_type == NLMSG_ERROR)
                return read_ack(x);
        return {};
    }
    std::vector<nl_msg> req(msg_builder m) { return request(fd, m); }
    std::vector<tc_msg> heard() { return tc_msgs(drain(mon)); }
    std::vector<tc_msg> last_replies;
};

}  // namespace tctest
