// The filter and chain request tests' fixture: the test classifier kinds
// registered, an fq_codel root 1: on an open test NIC, request builders
// with the tc header's info (priority and protocol), and a decoder of
// filter and chain messages.
#pragma once

#include "cls_kind.h"
#include "tc_fixture.h"
#include "../sched_support.h"
#include "sch_fq_codel.h"

#include <orvek/byteorder.h>
#include <orvek/pkt_cls.h>
#include <orvek/tcx.h>

namespace tctest {

using orvek::tcf_block;
using orvek::tcf_chain;
using orvek::tcf_proto;

inline const u16 ETH_IP = u16(orvek::cpu_to_be16(0x0800));
inline const u16 ETH_V6 = u16(orvek::cpu_to_be16(0x86DD));
inline const u16 ETH_ALL = u16(orvek::cpu_to_be16(0x0003));
inline const u16 ETH_VLAN = u16(orvek::cpu_to_be16(0x8100));
inline u32 info(u32 prio, u16 proto) { return (prio << 16) | proto; }

inline msg_builder freq(u16 type, u16 flags, int ifindex, u32 handle, u32 parent, u32 tcinfo, const char* kind,
                        u32 seq = 1)
{
    msg_builder m(type, flags, seq);
    u8 hdr[20] = {};
    std::memcpy(hdr + 4, &ifindex, 4);
    std::memcpy(hdr + 8, &handle, 4);
    std::memcpy(hdr + 12, &parent, 4);
    std::memcpy(hdr + 16, &tcinfo, 4);
    m.raw(hdr, 20);
    if (kind)
        m.str(1, kind);
    return m;
}

// Filter (44-46) and chain (100-102) messages of a batch.
inline std::vector<tc_msg> filters_of(const std::vector<nl_msg>& v)
{
    std::vector<tc_msg> out;
    for (auto& m : v)
        if ((m.h.nlmsg_type >= 44 && m.h.nlmsg_type <= 46) || (m.h.nlmsg_type >= 100 && m.h.nlmsg_type <= 102))
            out.push_back(decode(m));
    return out;
}

// A u32 inside a message's TCA_OPTIONS (~0u when absent).
inline u32 opt_u32(const tc_msg& t, u16 type)
{
    const attr_view* o = t.attr(orvek::TCA_OPTIONS);
    if (!o)
        return ~0u;
    auto in = nltest::attrs(o->data.data(), o->data.size());
    const attr_view* a = find_attr(in, type);
    return a ? a->u32v() : ~0u;
}

// A clsact-style attachment: a shared block whose chain-0 head is
// published through a mini-qdisc pair to the device's tc hook.
struct clsact_side {
    orvek::tcx_hook hook{};
    // The tc entry a device points at: the active generation of the hook's
    // (empty) program array, which leads back to the hook.
    void* entry()
    {
        hook.control.entry_a.control = &hook.control;
        return &hook.control.entry_a;
    }
    orvek::mini_qdisc_pair pair{};
    tcf_block* block = nullptr;
    tcf_block_ext_info ei{};
    static void head_change(tcf_proto* tp, void* priv)
    {
        orvek::mini_qdisc_pair_swap(static_cast<orvek::mini_qdisc_pair*>(priv), tp);
    }
    int bind(orvek::Qdisc* q, u32 binder, u32 index, orvek::netlink_ext_ack* extack = nullptr)
    {
        orvek::mini_qdisc_pair_init(&pair, q, &hook.mini_qdisc);
        ei = {binder, head_change, &pair, index};
        schedtest::rtnl l;
        int err = tcf_block_get_ext(&block, q, &ei, extack);
        if (!err)
            orvek::mini_qdisc_pair_block_init(&pair, block);
        return err;
    }
    void unbind(orvek::Qdisc* q)
    {
        schedtest::rtnl l;
        tcf_block_put_ext(block, q, &ei);
    }
};

class ClsNl : public TcTest {
protected:
    void SetUp() override
    {
        TcTest::SetUp();
        ASSERT_TRUE(clstest::registered());
        clstest::kind().flags = 0;
        up(dev);
        ASSERT_EQ(send_req(tc_req(RTM_NEWQDISC, CREATE, dev->ifindex, H(1), ROOT, "fq_codel")).error, 0);
        heard_tc();
    }
    int ix() const { return dev->ifindex; }
    orvek::Qdisc* root() { return dev->qdisc; }
    tcf_block* block() { return static_cast<orvek::fq_codel_data*>(orvek::qdisc_priv(root()))->block; }
    tcf_proto* fq_filter_list()
    {
        return static_cast<orvek::fq_codel_data*>(orvek::qdisc_priv(root()))->filter_list;
    }
    tcf_chain* chain(u32 index, tcf_block* b = nullptr)
    {
        b = b ? b : block();
        tcf_chain* c;
        list_for_each_entry(c, &b->chain_list, list) if (c->index == index) return c;
        return nullptr;
    }
    tcf_proto* chain0_head()
    {
        tcf_chain* c = chain(0);
        return c ? c->filter_chain : nullptr;
    }
    size_t instances(u32 index = 0)
    {
        tcf_chain* c = chain(index);
        size_t n = 0;
        for (tcf_proto* tp = c ? c->filter_chain : nullptr; tp; tp = tp->next)
            n++;
        return n;
    }
    ack add(u32 prio, u16 proto, const char* kind, std::initializer_list<std::pair<u16, u32>> o, u32 handle = 0,
            u32 chain_index = 0, u16 flags = CREATE)
    {
        msg_builder m = freq(RTM_NEWTFILTER, flags, ix(), handle, H(1), info(prio, proto), kind);
        if (chain_index)
            m.u32a(orvek::TCA_CHAIN, chain_index);
        auto bytes = clstest::opts(o);
        m.attr(orvek::TCA_OPTIONS, bytes.data(), bytes.size());
        return send_req(m);
    }
    std::vector<tc_msg> heard_tc() { return filters_of(drain(mon)); }
};

}  // namespace tctest
