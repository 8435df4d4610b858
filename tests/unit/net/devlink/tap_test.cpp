// The family's requests, replies, dumps and errors copied to a netlink tap
// and read back by the protocol analyser: no frame is malformed.
#include <orvek/devlink.h>
#include <orvek/etherdevice.h>
#include <orvek/genetlink.h>
#include <orvek/netdevice.h>
#include <orvek/netlink_tap.h>
#include <orvek/rcupdate.h>
#include <orvek/rtnetlink.h>
#include <orvek/workqueue.h>

#include <memory>

#include "../netlink/nl_fixture.h"
#include "support/tshark.h"
#include "test_driver.h"

namespace dltest {
namespace {

using namespace nltest;

// Passed to the analyser as the link type of each frame; it must agree with the 16-byte header
// that mon_xmit puts in front of the message.
constexpr uint32_t LINK_NETLINK = 253;
// Filled by mon_xmit in transmit order and cleared when the test starts, so row i of the
// analyser's output belongs to frames[i].
std::vector<testsupport::frame_bytes> frames;

// Takes ownership of the skb: the bytes are copied out before consume_skb releases it, and
// returning 0 reports the packet as sent.
int mon_xmit(sk_buff* skb, net_device*)
{
    // The capture header: packet type, link type, no address, protocol.
    testsupport::frame_bytes f(16, 0);
    f[1] = u8(skb->pkt_type);
    f[2] = u8(ARPHRD_NETLINK >> 8);
    f[3] = u8(ARPHRD_NETLINK);
    // Converted to host order and then split high byte first, so the header holds the protocol in
    // big-endian order on any host.
    u16 proto = be16_to_cpu(skb->protocol);
    f[14] = u8(proto >> 8);
    f[15] = u8(proto);
    f.insert(f.end(), skb->data, skb->data + skb->len);
    frames.push_back(f);
    consume_skb(skb);
    return 0;
}

const net_device_ops mon_ops = [] {
    net_device_ops o{};
    o.ndo_start_xmit = mon_xmit;
    return o;
}();

void mon_setup(net_device* dev)
{
    dev->type = ARPHRD_NETLINK;
    dev->netdev_ops = &mon_ops;
    // Without a queueing discipline, packets go to mon_xmit directly instead of waiting in a
    // queue.
    dev->priv_flags |= IFF_NO_QUEUE;
}

class Tap : public NlTest {};

TEST_F(Tap, FamilyTrafficIsWellFormed)
{
    frames.clear();
    net_device* mon = alloc_netdev_mqs(0, "nlmon%d", 0, mon_setup, 1, 1);
    ASSERT_NE(mon, nullptr);
    ASSERT_EQ(register_netdev(mon), 0);
    rtnl_lock();
    ASSERT_EQ(dev_open(mon, nullptr), 0);
    rtnl_unlock();
    netlink_tap tap{};
    tap.dev = mon;
    // The monitor device is registered and open by now, and the tap goes in before the first
    // request, so the family lookup is captured too.
    ASSERT_EQ(netlink_add_tap(&tap), 0);

    test_dev d("sw0");
    devlink* dl = devlink_alloc(&full_ops, sizeof(model), &d.dev);
    ASSERT_NE(dl, nullptr);
    new (devlink_priv(dl)) model();
    ASSERT_EQ(devlink_register(dl), 0);
    devlink_port port{};
    devlink_port_attrs a{};
    a.flavour = DEVLINK_PORT_FLAVOUR_PHYSICAL;
    a.phys.port_number = 1;
    devlink_port_attrs_set(&port, &a);
    ASSERT_EQ(devlink_port_register_with_ops(dl, &port, 1, nullptr), 0);

    int s = nl_socket(NETLINK_GENERIC);
    ASSERT_EQ(bind(s, 0, 0), 0);
    ASSERT_EQ(setopt(s, NETLINK_EXT_ACK, 1), 0);
    // The family lookup first, so that the analyser knows the family.
    msg_builder look(GENL_ID_CTRL, NLM_F_REQUEST | NLM_F_ACK, 1);
    genlmsghdr ch{CTRL_CMD_GETFAMILY, 1, 0};
    look.raw(&ch, 4).str(CTRL_ATTR_FAMILY_NAME, "devlink");
    ASSERT_EQ(send(s, look), int(look.b.size()));
    drain(s);
    // Sends one request addressed to testbus/sw0 and drains its answers before the next one goes
    // out. A null extra becomes an empty std::function and is skipped.
    auto ask = [&](u8 cmd, u16 flags, std::function<void(msg_builder&)> extra) {
        msg_builder m(u16(devlink_nl_family.id), flags, 2);
        genlmsghdr g{cmd, 1, 0};
        m.raw(&g, 4);
        m.str(DEVLINK_ATTR_BUS_NAME, "testbus");
        m.str(DEVLINK_ATTR_DEV_NAME, "sw0");
        if (extra)
            extra(m);
        EXPECT_EQ(send(s, m), int(m.b.size()));
        drain(s);
    };
    ask(DEVLINK_CMD_GET, NLM_F_REQUEST | NLM_F_ACK, nullptr);
    ask(DEVLINK_CMD_GET, NLM_F_REQUEST | NLM_F_DUMP, nullptr);
    ask(DEVLINK_CMD_PORT_GET, NLM_F_REQUEST | NLM_F_DUMP, nullptr);
    // Only port index 1 is registered, so index 9 puts an error reply into the capture.
    ask(DEVLINK_CMD_PORT_GET, NLM_F_REQUEST | NLM_F_ACK, [](msg_builder& m) { m.u32a(DEVLINK_ATTR_PORT_INDEX, 9); });
    ask(DEVLINK_CMD_RELOAD, NLM_F_REQUEST | NLM_F_ACK, [](msg_builder& m) {
        u8 act = 1;
        m.attr(DEVLINK_ATTR_RELOAD_ACTION, &act, 1);
    });
    ask(DEVLINK_CMD_RELOAD, NLM_F_REQUEST | NLM_F_ACK, [](msg_builder& m) {
        nla_bitfield32 b{3, 3};
        m.attr(DEVLINK_ATTR_RELOAD_LIMITS, &b, 8);
    });
    ask(DEVLINK_CMD_ESWITCH_GET, NLM_F_REQUEST | NLM_F_ACK, nullptr);

    // The tap comes off before the teardown, so frames no longer grows when it is analysed.
    netlink_remove_tap(&tap);
    devlink_port_unregister(&port);
    devlink_unregister(dl);
    // The model was built by placement new in the devlink private area, so its destructor must run
    // before devlink_free releases that memory.
    model_of(dl)->~model();
    devlink_free(dl);
    unregister_netdev(mon);
    free_netdev(mon);
    rcu_barrier();
    flush_workqueue(system_wq);

    // The lookup and the seven asks are eight requests, so 14 frames cannot be reached unless
    // replies were captured as well.
    ASSERT_GE(frames.size(), 14u);
    auto rows = testsupport::tshark_fields(LINK_NETLINK, frames, {}, {"frame.protocols", "_ws.malformed"});
    ASSERT_EQ(rows.size(), frames.size()) << "the analyser ran over every frame";
    for (size_t i = 0; i < rows.size(); i++) {
        EXPECT_NE(rows[i][0].find("netlink"), std::string::npos) << i << " " << rows[i][0];
        EXPECT_EQ(rows[i][1], "") << "malformed frame " << i << " " << rows[i][0];
    }
}

}  // namespace
}  // namespace dltest
