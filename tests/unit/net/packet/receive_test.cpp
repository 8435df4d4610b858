// Packet socket receive over frames built by scapy: what raw and datagram
// sockets read, the 20-byte address, auxiliary data with VLAN tags, packet
// types and the type mask, truncation, and VIRTIO headers of segmentation
// buffers.
#include <orvek/dst_metadata.h>

#include "packet_support.h"

namespace pkttest {
namespace {

class PacketReceiveTest : public PacketTest {};

bytes without_tag(const bytes& f) // the frame as the device core untags it
{
    bytes out(f.begin(), f.begin() + 12);
    out.insert(out.end(), f.begin() + 16, f.end());
    return out;
}

TEST_F(PacketReceiveTest, frames_as_raw_and_datagram_sockets_read_them)
{
    auto frames = scapy_frames();
    struct row {
        const char* frame;
        int type;
        size_t skip;        // bytes of the untagged frame before the data read
        bool untagged;      // the core takes the outer tag off
        u16 sll_protocol;
        u8 pkttype;
        u16 aux_net;
        u16 vlan_tci;       // 0: no tag reported
        u16 vlan_tpid;
    } rows[] = {
        {"udp", SOCK_RAW, 0, false, P_IP, PACKET_HOST, 14, 0, 0},
        {"udp", SOCK_DGRAM, 14, false, P_IP, PACKET_HOST, 0, 0, 0},
        {"arp_broadcast", SOCK_RAW, 0, false, P_ARP, PACKET_BROADCAST, 14, 0, 0},
        {"other_host", SOCK_DGRAM, 14, false, P_IP, PACKET_OTHERHOST, 0, 0, 0},
        {"vlan", SOCK_RAW, 0, true, P_IP, PACKET_HOST, 14, 0x6005, P_8021Q},
        {"vlan", SOCK_DGRAM, 14, true, P_IP, PACKET_HOST, 0, 0x6005, P_8021Q},
        {"qinq", SOCK_RAW, 0, true, P_8021Q, PACKET_HOST, 14, 7, P_8021AD},
        // The datagram socket is told the protocol behind the inner tag.
        {"qinq", SOCK_DGRAM, 14, true, P_IP, PACKET_HOST, 0, 7, P_8021AD},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.frame) + (r.type == SOCK_RAW ? " raw" : " dgram"));
        int fd = psock(r.type, 0);
        ASSERT_EQ(bind_to(fd, P_ALL), 0);
        ASSERT_EQ(setopt_int(fd, PACKET_OPT_AUXDATA, 1), 0);
        const bytes& f = frames.at(r.frame);
        receive(f);
        received got = recv(fd, 2048);
        bytes seen = r.untagged ? without_tag(f) : f;
        bytes want(seen.begin() + long(r.skip), seen.end());
        ASSERT_EQ(got.ret, long(want.size()));
        EXPECT_EQ(got.data, want);
        EXPECT_EQ(got.namelen, 20);
        EXPECT_EQ(got.addr.sll_family, AF_PACKET);
        EXPECT_EQ(got.addr.sll_protocol, htons_(r.sll_protocol));
        EXPECT_EQ(got.addr.sll_ifindex, dev->ifindex);
        EXPECT_EQ(got.addr.sll_hatype, ARPHRD_ETHER);
        EXPECT_EQ(got.addr.sll_pkttype, r.pkttype);
        EXPECT_EQ(got.addr.sll_halen, 6);
        EXPECT_EQ(bytes(got.addr.sll_addr, got.addr.sll_addr + 6), PEER_MAC);
        EXPECT_EQ(got.addr.sll_addr[6], 0);
        EXPECT_EQ(got.addr.sll_addr[7], 0);
        ASSERT_TRUE(got.has_aux);
        u32 vlan_bits = RING_STATUS_VLAN_VALID | RING_STATUS_VLAN_TPID_VALID;
        EXPECT_EQ(got.aux.tp_status & ~u32(RING_STATUS_CSUM_VALID),
                  RING_STATUS_USER | (r.vlan_tci ? vlan_bits : 0));
        EXPECT_EQ(got.aux.tp_len, want.size());
        EXPECT_EQ(got.aux.tp_snaplen, want.size());
        EXPECT_EQ(got.aux.tp_mac, 0);
        EXPECT_EQ(got.aux.tp_net, r.aux_net);
        EXPECT_EQ(got.aux.tp_vlan_tci, r.vlan_tci);
        EXPECT_EQ(got.aux.tp_vlan_tpid, r.vlan_tpid);
        close(fd);
    }
}

TEST_F(PacketReceiveTest, truncation_and_address_buffer)
{
    auto frames = scapy_frames();
    const bytes& f = frames.at("udp");
    int fd = psock(SOCK_RAW, 0);
    ASSERT_EQ(bind_to(fd, P_ALL), 0);
    receive(f);
    receive(f);
    received a = recv(fd, 10, MSG_DONTWAIT, 0);
    EXPECT_EQ(a.ret, 10);
    EXPECT_TRUE(a.flags & MSG_TRUNC);
    EXPECT_EQ(a.data, bytes(f.begin(), f.begin() + 10));
    received b = recv(fd, 10, MSG_DONTWAIT | MSG_TRUNC, 0);
    EXPECT_EQ(b.ret, long(f.size()));
    EXPECT_TRUE(b.flags & MSG_TRUNC);
    // No auxiliary data unless asked for.
    EXPECT_FALSE(b.has_aux);
    EXPECT_EQ(recv(fd, 10, MSG_DONTWAIT | 0x100 /* MSG_WAITALL */).ret, -EINVAL);
}

TEST_F(PacketReceiveTest, packet_types_mask_and_outgoing_frames)
{
    auto frames = scapy_frames();
    int tap = psock(SOCK_RAW, 0);
    int quiet = psock(SOCK_RAW, 0);
    int masked = psock(SOCK_RAW, 0);
    int sender = psock(SOCK_RAW, 0);
    for (int fd : {tap, quiet, masked, sender})
        ASSERT_EQ(bind_to(fd, P_ALL), 0);
    ASSERT_EQ(setopt_int(quiet, PACKET_OPT_IGNORE_OUTGOING, 1), 0);
    EXPECT_EQ(setopt_int(quiet, PACKET_OPT_IGNORE_OUTGOING, 2), -EINVAL);
    EXPECT_EQ(getopt_int(quiet, PACKET_OPT_IGNORE_OUTGOING), 1);
    // Everything but other hosts' frames and outgoing ones; looped-back
    // frames can never be asked for.
    ASSERT_EQ(setopt_int(masked, PACKET_OPT_RECV_TYPE_MASK, ~((1 << PACKET_OTHERHOST) | (1 << PACKET_OUTGOING))), 0);
    EXPECT_EQ(u32(getopt_int(masked, PACKET_OPT_RECV_TYPE_MASK)), 0xFFFFFFDFu & ~0x18u);
    ASSERT_EQ(setopt_int(sender, PACKET_OPT_RECV_TYPE_MASK, -1), 0);
    EXPECT_EQ(u32(getopt_int(sender, PACKET_OPT_RECV_TYPE_MASK)), 0xFFFFFFDFu);

    bytes out = eth(PEER_MAC, DEV_MAC, P_IP, 46);
    ASSERT_EQ(send_ll(sender, out, ll(dev->ifindex, P_IP)), long(out.size()));
    EXPECT_EQ(take_wire(), std::vector<bytes>{out});
    received t = recv(tap, 2048);
    EXPECT_EQ(t.data, out);
    EXPECT_EQ(t.addr.sll_pkttype, PACKET_OUTGOING);
    // The sender never sees its own frames.
    EXPECT_EQ(recv(sender, 2048).ret, -EAGAIN);
    EXPECT_EQ(recv(quiet, 2048).ret, -EAGAIN);
    EXPECT_EQ(recv(masked, 2048).ret, -EAGAIN);

    receive(frames.at("other_host"));
    EXPECT_EQ(recv(tap, 2048).addr.sll_pkttype, PACKET_OTHERHOST);
    EXPECT_EQ(recv(quiet, 2048).addr.sll_pkttype, PACKET_OTHERHOST);
    EXPECT_EQ(recv(masked, 2048).ret, -EAGAIN);
    EXPECT_EQ(recv(sender, 2048).addr.sll_pkttype, PACKET_OTHERHOST);

    // A frame the host sent to itself and looped back.
    sk_buff* skb = dptest::rx_skb(dev, frames.at("udp"));
    skb->pkt_type = PACKET_LOOPBACK;
    local_bh_disable();
    netif_receive_skb(skb);
    local_bh_enable();
    for (int fd : {tap, quiet, masked, sender}) {
        received x = recv(fd, 2048);
        EXPECT_EQ(x.ret, -EAGAIN) << fd << " type " << int(x.addr.sll_pkttype);
    }
}

// A queued frame holds no route: a capture of routed frames must not keep
// their routes (and so their devices) alive while it waits to be read.
TEST_F(PacketReceiveTest, queued_frames_hold_no_route)
{
    auto frames = scapy_frames();
    int raw = psock(SOCK_RAW);
    int spkt = psock(SOCK_PACKET);
    metadata_dst* md = metadata_dst_alloc(0, METADATA_HW_PORT_MUX, GFP_KERNEL);
    ASSERT_NE(md, nullptr);
    sk_buff* skb = dptest::rx_skb(dev, frames.at("udp"));
    skb_dst_set(skb, &md->dst);
    local_bh_disable();
    netif_receive_skb(skb);
    local_bh_enable();
    for (int fd : {raw, spkt}) {
        sk_buff* q = skb_peek(&po_of(fd)->sk.sk_receive_queue);
        ASSERT_NE(q, nullptr) << fd;
        EXPECT_EQ(q->dst_ref, 0ul) << fd;
    }
}

// A device-name socket's sender address holds all 14 bytes of a device
// name that long.
TEST_F(PacketReceiveTest, device_name_of_fourteen_characters_in_the_sender_address)
{
    auto frames = scapy_frames();
    test_nic::options o;
    o.name = "fourteen-chars";
    net_device* longname = test_nic::alloc(o);
    ASSERT_EQ(register_netdev(longname), 0);
    {
        dptest::rtnl lock;
        ASSERT_EQ(dev_open(longname, nullptr), 0);
    }
    int spkt = psock(SOCK_PACKET);
    sk_buff* skb = dptest::rx_skb(longname, frames.at("udp"));
    local_bh_disable();
    netif_receive_skb(skb);
    local_bh_enable();
    received r = recv(spkt, 2048);
    EXPECT_GT(r.ret, 0);
    EXPECT_EQ(get_str(ADDR + 2, 14), "fourteen-chars");
    close(spkt);
    unregister_netdev(longname);
    free_netdev(longname);
    settle();
}

TEST_F(PacketReceiveTest, statistics_count_and_reset_on_read)
{
    auto frames = scapy_frames();
    int fd = psock(SOCK_RAW, 0);
    ASSERT_EQ(bind_to(fd, P_ALL), 0);
    // Room for a few frames only: the rest are dropped and counted.
    int small = 2048;
    ASSERT_EQ(setopt(fd, SO_RCVBUF, &small, 4, SOL_SOCKET), 0);
    int queued = 0;
    for (int i = 0; i < 20; i++)
        receive(frames.at("full"));
    while (recv(fd, 2048).ret > 0)
        queued++;
    EXPECT_GT(queued, 0);
    EXPECT_LT(queued, 20);
    std::string s;
    ASSERT_EQ(getopt(fd, PACKET_OPT_STATISTICS, 64, &s), 0);
    ASSERT_EQ(s.size(), sizeof(packet_stats));
    packet_stats st;
    std::memcpy(&st, s.data(), sizeof(st));
    EXPECT_EQ(st.tp_packets, 20u);
    EXPECT_EQ(st.tp_drops, u32(20 - queued));
    ASSERT_EQ(getopt(fd, PACKET_OPT_STATISTICS, 64, &s), 0);
    std::memcpy(&st, s.data(), sizeof(st));
    EXPECT_EQ(st.tp_packets, 0u);
    EXPECT_EQ(st.tp_drops, 0u);
}

TEST_F(PacketReceiveTest, virtio_header_of_segmentation_buffers)
{
    auto frames = scapy_frames();
    int fd = psock(SOCK_RAW, 0);
    ASSERT_EQ(bind_to(fd, P_ALL), 0);
    ASSERT_EQ(setopt_int(fd, PACKET_OPT_VNET_HDR, 1), 0);
    EXPECT_EQ(getopt_int(fd, PACKET_OPT_VNET_HDR_SZ), 10);
    struct row {
        u32 gso_type;
        u16 gso_size;
        bool partial;
        bool ok;
        u8 want_type;
        u8 want_flags;
    } rows[] = {
        {0, 0, false, true, 0, 0},
        {0, 0, true, true, 0, VIRTIO_NET_HDR_F_NEEDS_CSUM},
        {SKB_GSO_TCPV4, 1448, true, true, VIRTIO_NET_HDR_GSO_TCPV4, VIRTIO_NET_HDR_F_NEEDS_CSUM},
        {SKB_GSO_TCPV6 | SKB_GSO_TCP_ECN, 1200, true, true, VIRTIO_NET_HDR_GSO_TCPV6 | VIRTIO_NET_HDR_GSO_ECN,
         VIRTIO_NET_HDR_F_NEEDS_CSUM},
        {SKB_GSO_UDP_L4, 500, true, true, VIRTIO_NET_HDR_GSO_UDP_L4, VIRTIO_NET_HDR_F_NEEDS_CSUM},
        {SKB_GSO_SCTP, 500, false, false, 0, 0},
    };
    const bytes& f = frames.at("full");
    for (const row& r : rows) {
        SCOPED_TRACE(r.gso_type);
        sk_buff* skb = dptest::rx_skb(dev, f);
        if (r.gso_type) {
            skb_shinfo(skb)->gso_type = r.gso_type;
            skb_shinfo(skb)->gso_size = r.gso_size;
        }
        if (r.partial) {
            // The transport checksum at byte 6 of the UDP header.
            skb->ip_summed = CHECKSUM_PARTIAL;
            skb->csum_start = u16(skb_headroom(skb) + 20);
            skb->csum_offset = 6;
        }
        local_bh_disable();
        netif_receive_skb(skb);
        local_bh_enable();
        received got = recv(fd, 4096);
        if (!r.ok) {
            EXPECT_EQ(got.ret, -EINVAL);
            continue;
        }
        ASSERT_EQ(got.ret, long(10 + f.size()));
        virtio_net_hdr h;
        std::memcpy(&h, got.data.data(), 10);
        EXPECT_EQ(h.gso_type, r.want_type);
        EXPECT_EQ(h.flags, r.want_flags);
        EXPECT_EQ(h.gso_size, r.gso_type ? r.gso_size : 0);
        EXPECT_EQ(h.hdr_len, r.gso_type ? f.size() : 0u);
        // Relative to the data, which a raw socket sees from the link header.
        EXPECT_EQ(h.csum_start, r.partial ? 14 + 20 : 0);
        EXPECT_EQ(h.csum_offset, r.partial ? 6 : 0);
        EXPECT_EQ(bytes(got.data.begin() + 10, got.data.end()), f);
    }
    // A buffer shorter than the header is refused.
    receive(f);
    EXPECT_EQ(recv(fd, 4).ret, -EINVAL);
}

}  // namespace
}  // namespace pkttest
