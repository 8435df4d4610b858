// LLC on the test NIC: scapy-made 802.3 frames with LLC, SNAP and BPDU
// headers reach exactly the receivers their SAP, SNAP identifier or group
// address name; UI frames sent by 802.2 and SNAP clients are dissected by
// the protocol analyser; the SAP and STP registries.
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/tshark.h"
#include "test_nic.h"

#include <orvek/byteorder.h>
#include <orvek/datalink.h>
#include <orvek/errno.h>
#include <orvek/etherdevice.h>
#include <orvek/llc.h>
#include <orvek/netdevice.h>
#include <orvek/rtnetlink.h>
#include <orvek/skbuff.h>
#include <orvek/stp.h>

using namespace orvek;

namespace {

std::map<std::string, std::vector<uint8_t>> load_frames()
{
    std::map<std::string, std::vector<uint8_t>> frames;
    std::ifstream in(ORVEK_LLC_FRAMES);
    std::string name, hex;
    while (in >> name >> hex) {
        std::vector<uint8_t>& bytes = frames[name];
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return frames;
}

const unsigned char dev_mac[6] = {0x02, 0, 0, 0, 0, 0x01};

struct delivery {
    std::string receiver;
    unsigned len;
    bool operator==(const delivery&) const = default;
};
std::vector<delivery> deliveries;

void stp_rcv(const stp_proto* p, sk_buff* skb, net_device*)
{
    deliveries.push_back({static_cast<const char*>(p->data), skb->len});
    kfree_skb(skb);
}

int client_rcv(const char* name, sk_buff* skb)
{
    deliveries.push_back({name, skb->len});
    kfree_skb(skb);
    return 0;
}
int snap_client_rcv(sk_buff* skb, net_device*, packet_type* pt, net_device*)
{
    EXPECT_EQ(be16_to_cpu(pt->type), 0x0005);
    return client_rcv("snap 00:00:00:80:f3", skb);
}
int p8022_client_rcv(sk_buff* skb, net_device*, packet_type*, net_device*) { return client_rcv("802.2 sap e0", skb); }

// A registered, running test NIC with a data path and the Ethernet header
// operations.
struct llc_nic {
    net_device* dev;
    llc_nic()
    {
        test_nic::options o;
        o.data = true;
        dev = test_nic::alloc(o);
        dev->header_ops = &eth_header_ops;
        std::memcpy(dev->broadcast, "\xff\xff\xff\xff\xff\xff", 6);
        rtnl_lock();
        eth_hw_addr_set(dev, dev_mac);
        EXPECT_EQ(register_netdevice(dev), 0);
        EXPECT_EQ(dev_open(dev, nullptr), 0);
        rtnl_unlock();
        test_nic::set_carrier(dev, true);
    }
    ~llc_nic()
    {
        unregister_netdev(dev);
        free_netdev(dev);
    }
};

// Whether SAP 0x42 is open: the bridge, built in, holds it from start-up.
bool bspan_open()
{
    llc_sap* sap = llc_sap_find(LLC_SAP_BSPAN);
    if (sap)
        llc_sap_put(sap);
    return sap != nullptr;
}

TEST(llc_rcv, frames_reach_exactly_the_receivers_named)
{
    const bool open_before = bspan_open();
    auto frames = load_frames();
    ASSERT_EQ(frames.size(), 12u);
    stp_proto generic{{0, 0, 0, 0, 0, 0}, stp_rcv, const_cast<char*>("stp")};
    stp_proto garp21{{0x01, 0x80, 0xc2, 0x00, 0x00, 0x21}, stp_rcv, const_cast<char*>("garp 21")};
    ASSERT_EQ(stp_proto_register(&generic), 0);
    ASSERT_EQ(stp_proto_register(&garp21), 0);
    const unsigned char snap_id[5] = {0x00, 0x00, 0x00, 0x80, 0xf3};
    datalink_proto* snap = register_snap_client(snap_id, snap_client_rcv);
    ASSERT_NE(snap, nullptr);
    datalink_proto* p8022 = register_8022_client(0xe0, p8022_client_rcv);
    ASSERT_NE(p8022, nullptr);
    llc_nic nic;

    const struct {
        const char* frame;
        std::vector<delivery> want;
    } cases[] = {
        {"bpdu", {{"stp", 35}}},
        {"garp_21", {{"garp 21", 32}}},
        {"garp_21_other_group", {}},  // the slot's group differs in more than its last byte
        {"garp_25", {}},              // no GARP receiver there, and never the generic one
        {"bpdu_other_control", {}},
        {"snap_known", {{"snap 00:00:00:80:f3", 28}}},
        {"snap_unknown", {}},
        {"sap_e0_ui", {{"802.2 sap e0", 40}}},
        {"sap_e0_iformat", {{"802.2 sap e0", 39}}},  // two control bytes
        {"sap_0", {}},                                // no station handler
        {"short_length", {}},                         // the 802.3 length is shorter than the LLC header
        {"other_host", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frame);
        deliveries.clear();
        ASSERT_TRUE(test_nic::receive(nic.dev, 0, frames.at(c.frame)));
        test_nic::run_pending();
        EXPECT_EQ(deliveries, c.want);
    }

    unregister_8022_client(p8022);
    unregister_snap_client(snap);
    stp_proto_unregister(&garp21);
    stp_proto_unregister(&generic);
    // With the receivers gone the same frames are dropped.
    deliveries.clear();
    for (const char* f : {"bpdu", "snap_known", "sap_e0_ui"})
        ASSERT_TRUE(test_nic::receive(nic.dev, 0, frames.at(f)));
    test_nic::run_pending();
    EXPECT_TRUE(deliveries.empty());
    // SAP 0x42 closed with its last receiver: it is open again only if
    // another user (the bridge) held it before.
    EXPECT_EQ(bspan_open(), open_before);
}

TEST(llc_sap, a_second_open_fails_and_the_first_stays)
{
    llc_sap* a = llc_sap_open(0x7c, p8022_client_rcv);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->state, LLC_SAP_STATE_ACTIVE);
    EXPECT_EQ(a->sk_laddr_hash[5].first, (5ul << 1) | 1);
    EXPECT_EQ(llc_sap_open(0x7c, snap_client_rcv), nullptr);
    llc_sap* found = llc_sap_find(0x7c);
    EXPECT_EQ(found, a);
    EXPECT_EQ(found->rcv_func, p8022_client_rcv);
    llc_sap_put(found);
    llc_sap_put(a);
    EXPECT_EQ(llc_sap_find(0x7c), nullptr);
    // SNAP's SAP is open from start-up.
    llc_sap* s = llc_sap_find(LLC_SAP_SNAP);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->rcv_func, snap_rcv);
    llc_sap_put(s);
    // A SNAP identifier is registered once.
    const unsigned char id[5] = {1, 2, 3, 4, 5};
    datalink_proto* first = register_snap_client(id, snap_client_rcv);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(register_snap_client(id, snap_client_rcv), nullptr);
    EXPECT_EQ(find_snap_client(id), first);
    unregister_snap_client(first);
}

TEST(stp_proto_register, a_group_outside_the_garp_range_is_refused)
{
    stp_proto bad{{0x01, 0x80, 0xc2, 0x00, 0x00, 0x10}, stp_rcv, nullptr};
    const bool open_before = bspan_open();
    EXPECT_EQ(stp_proto_register(&bad), -EINVAL);
    EXPECT_EQ(bspan_open(), open_before) << "the refusal opened nothing";
}

TEST(llc_mac_hdr_init, only_ethernet_and_loopback_devices)
{
    net_device* dev = test_nic::alloc();
    dev->header_ops = &eth_header_ops;
    sk_buff* skb = alloc_skb(128, GFP_KERNEL);
    skb_reserve(skb, 64);
    skb_put(skb, 10);
    skb->dev = dev;
    const unsigned char da[6] = {0x02, 0, 0, 0, 0, 0x55};
    dev->type = 24;  // not Ethernet
    EXPECT_EQ(llc_mac_hdr_init(skb, dev_mac, da), -EINVAL);
    EXPECT_EQ(skb->len, 10u);
    for (u16 type : {ARPHRD_ETHER, ARPHRD_LOOPBACK}) {
        dev->type = type;
        EXPECT_EQ(llc_mac_hdr_init(skb, dev_mac, da), 0);
    }
    kfree_skb(skb);
    free_netdev(dev);
}

TEST(llc_ui, frames_sent_by_clients_dissect_cleanly)
{
    llc_nic nic;
    datalink_proto* p8022 = register_8022_client(0xe0, p8022_client_rcv);
    ASSERT_NE(p8022, nullptr);
    // An identifier no dissector claims, so the payload stays data.
    const unsigned char snap_id[5] = {0xab, 0xcd, 0xef, 0x12, 0x34};
    datalink_proto* snap = register_snap_client(snap_id, snap_client_rcv);
    ASSERT_NE(snap, nullptr);
    const unsigned char dest[6] = {0x02, 0, 0, 0, 0, 0x99};
    auto payload = [&](unsigned len) {
        sk_buff* skb = alloc_skb(len + 64, GFP_KERNEL);
        skb_reserve(skb, 32);
        std::memset(skb_put(skb, len), 0x61, len);
        skb->dev = nic.dev;
        return skb;
    };
    test_nic::data(nic.dev).wire.clear();
    EXPECT_EQ(p8022->request(p8022, payload(46), dest), 0);
    test_nic::complete_tx(nic.dev, 0);
    EXPECT_EQ(snap->request(snap, payload(40), dest), 0);
    test_nic::complete_tx(nic.dev, 0);
    test_nic::run_pending();
    const auto& wire = test_nic::data(nic.dev).wire;
    ASSERT_EQ(wire.size(), 2u);
    std::vector<testsupport::frame_bytes> frames(wire.begin(), wire.end());
    auto rows = testsupport::tshark_fields(
        testsupport::LINK_ETHERNET, frames, {},
        {"eth.dst", "eth.src", "eth.len", "llc.dsap", "llc.ssap", "llc.control", "llc.oui", "llc.pid", "_ws.malformed"});
    ASSERT_EQ(rows.size(), 2u);
    // The type field carries the 802.3 length: LLC header and payload.
    EXPECT_EQ(rows[0], (std::vector<std::string>{"02:00:00:00:00:99", "02:00:00:00:00:01", "49", "0xe0", "0xe0",
                                                 "0x0003", "", "", ""}));
    EXPECT_EQ(rows[1], (std::vector<std::string>{"02:00:00:00:00:99", "02:00:00:00:00:01", "48", "0xaa", "0xaa",
                                                 "0x0003", "11259375", "0x1234", ""}));
    unregister_snap_client(snap);
    unregister_8022_client(p8022);
}

}  // namespace
