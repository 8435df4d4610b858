// Packet socket transmit: size limits with the 802.1Q allowance, address
// checks, datagram sockets building the link header, device-name sockets,
// queue choice when bypassing the queueing discipline, and the VIRTIO
// header on send. What leaves the NIC is read back by the protocol
// analyser.
#include "packet_support.h"

#include <random>

#include <orvek/pkt_sched.h>

#include "support/tshark.h"

namespace pkttest {
namespace {

class PacketTransmitTest : public PacketTest {};

bytes tagged(u16 tpid, size_t len)
{
    bytes f = eth(PEER_MAC, DEV_MAC, tpid, len - 14);
    f[14] = 0x00, f[15] = 0x05, f[16] = 0x08, f[17] = 0x00;  // VLAN 5, IPv4 behind
    return f;
}

TEST_F(PacketTransmitTest, raw_frame_sizes_against_the_mtu)
{
    int fd = psock(SOCK_RAW, 0);
    ASSERT_EQ(bind_to(fd, P_IP), 0);
    struct row {
        const char* name;
        bytes frame;
        long want;
    } rows[] = {
        {"1514 untagged", eth(PEER_MAC, DEV_MAC, P_IP, 1500), 1514},
        {"1515 untagged", eth(PEER_MAC, DEV_MAC, P_IP, 1501), -EMSGSIZE},
        {"1518 802.1Q", tagged(P_8021Q, 1518), 1518},
        {"1518 802.1ad", tagged(P_8021AD, 1518), -EMSGSIZE},
        {"1519 802.1Q", tagged(P_8021Q, 1519), -EMSGSIZE},
        {"10 bytes", bytes(10, 0xab), -EINVAL},
        {"14 bytes", eth(PEER_MAC, DEV_MAC, P_IP, 0), 14},
    };
    std::vector<bytes> sent;
    for (const row& r : rows) {
        EXPECT_EQ(send_to(fd, r.frame), r.want) << r.name;
        if (r.want > 0)
            sent.push_back(r.frame);
    }
    std::vector<bytes> got = take_wire();
    ASSERT_EQ(got.size(), sent.size()) << (got.empty() ? 0 : got[0].size());
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_EQ(got[i], sent[i]) << i << ": " << got[i].size() << " " << sent[i].size();
    // The analyser reads the sent frames as Ethernet with and without tag.
    std::vector<testsupport::frame_bytes> pcap(got.begin(), got.end());
    auto rows_read = testsupport::tshark_fields(testsupport::LINK_ETHERNET, pcap, {},
                                                {"eth.type", "vlan.id", "vlan.etype", "frame.len"});
    ASSERT_EQ(rows_read.size(), got.size());
    EXPECT_EQ(rows_read[0], (std::vector<std::string>{"0x0800", "", "", "1514"}));
    EXPECT_EQ(rows_read[1], (std::vector<std::string>{"0x8100", "5", "0x0800", "1518"}));
}

TEST_F(PacketTransmitTest, addresses_and_devices)
{
    int raw = psock(SOCK_RAW, 0);
    bytes f = eth(PEER_MAC, DEV_MAC, P_IP, 46);
    // Unbound and without address: no device.
    EXPECT_EQ(send_to(raw, f), -ENXIO);
    sockaddr_ll a = ll(dev->ifindex, P_IP);
    EXPECT_EQ(send_ll(raw, f, a, 19), -EINVAL);
    a.sll_halen = 9;
    EXPECT_EQ(send_ll(raw, f, a), -EINVAL);  // 12 + 9 is more than the 20 given
    a = ll(9999, P_IP);
    EXPECT_EQ(send_ll(raw, f, a), -ENXIO);
    set_up(false);
    EXPECT_EQ(send_ll(raw, f, ll(dev->ifindex, P_IP)), -ENETDOWN);
    set_up(true);
    EXPECT_EQ(send_ll(raw, bytes(), ll(dev->ifindex, P_IP)), -EINVAL);
    EXPECT_EQ(send_ll(raw, f, ll(dev->ifindex, P_IP)), long(f.size()));
    EXPECT_EQ(take_wire(), std::vector<bytes>{f});

    // A datagram socket gets the link header built for it.
    int dg = psock(SOCK_DGRAM, 0);
    bytes payload = dptest::payload_of(50, 3);
    EXPECT_EQ(send_ll(dg, payload, ll(dev->ifindex, P_IP, PEER_MAC), 16), -EINVAL);
    EXPECT_EQ(send_ll(dg, payload, ll(dev->ifindex, P_IP, PEER_MAC)), long(payload.size()));
    std::vector<bytes> got = take_wire();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], dptest::eth_frame(PEER_MAC, DEV_MAC, P_IP, payload));
    // Up to MTU bytes of payload.
    EXPECT_EQ(send_ll(dg, bytes(1501, 0), ll(dev->ifindex, P_IP, PEER_MAC)), -EMSGSIZE);
    EXPECT_EQ(send_ll(dg, bytes(1500, 0), ll(dev->ifindex, P_IP, PEER_MAC)), 1500);
    take_wire();
}

// A queueless device whose transmit queue is stopped cannot take a frame:
// the device core refuses it with an error, and the send returns that error
// rather than the frame's length.
TEST_F(PacketTransmitTest, an_error_of_the_device_core_is_the_sends)
{
    set_up(false);
    {
        dptest::rtnl lock;
        dev_shutdown(dev);
        dev->priv_flags |= IFF_NO_QUEUE;
        dev_init_scheduler(dev);
    }
    set_up(true);
    ASSERT_EQ(netdev_get_tx_queue(dev, 0)->qdisc->enqueue, nullptr);
    int raw = psock(SOCK_RAW, 0);
    bytes f = eth(PEER_MAC, DEV_MAC, P_IP, 46);
    netif_tx_stop_all_queues(dev);
    EXPECT_EQ(send_ll(raw, f, ll(dev->ifindex, P_IP)), -ENETDOWN);
    EXPECT_TRUE(take_wire().empty());
    netif_tx_wake_all_queues(dev);
    EXPECT_EQ(send_ll(raw, f, ll(dev->ifindex, P_IP)), long(f.size()));
    EXPECT_EQ(take_wire(), std::vector<bytes>{f});
}

TEST_F(PacketTransmitTest, device_name_sockets)
{
    int fd = psock(SOCK_PACKET);
    bytes f = eth(PEER_MAC, DEV_MAC, P_IP, 46);
    EXPECT_EQ(send_to(fd, f), -ENOTCONN);
    sockaddr_spkt sp{};
    sp.spkt_family = AF_PACKET;
    std::strcpy(reinterpret_cast<char*>(sp.spkt_device), dev->name);
    sp.spkt_protocol = htons_(P_IP);
    EXPECT_EQ(send_to(fd, f, &sp, 15), -EINVAL);
    EXPECT_EQ(send_to(fd, f, &sp, 16), long(f.size()));
    EXPECT_EQ(send_to(fd, f, &sp, 18), long(f.size()));
    sockaddr_spkt none = sp;
    std::strcpy(reinterpret_cast<char*>(none.spkt_device), "nosuch0");
    EXPECT_EQ(send_to(fd, f, &none, 18), -ENODEV);
    EXPECT_EQ(send_to(fd, bytes(1515, 0), &sp, 18), -EMSGSIZE);
    EXPECT_EQ(take_wire(), (std::vector<bytes>{f, f}));
}

u16 select_beyond(net_device*, sk_buff*, net_device*) { return 7; }

class PacketBypassTest : public PacketTest {
protected:
    net_device_ops ops{};
    test_nic::options nic_options() override
    {
        test_nic::options o = PacketTest::nic_options();
        o.txqs = 2;
        return o;
    }
};

TEST_F(PacketBypassTest, a_queue_beyond_the_count_falls_back_to_queue_zero_once_warned)
{
    ops = *dev->netdev_ops;
    ops.ndo_select_queue = select_beyond;
    dev->netdev_ops = &ops;
    int fd = psock(SOCK_RAW, 0);
    ASSERT_EQ(setopt_int(fd, PACKET_OPT_QDISC_BYPASS, 1), 0);
    EXPECT_EQ(getopt_int(fd, PACKET_OPT_QDISC_BYPASS), 1);
    bytes f = eth(PEER_MAC, DEV_MAC, P_IP, 46);
    socktest::console_capture log;
    EXPECT_EQ(send_ll(fd, f, ll(dev->ifindex, P_IP)), long(f.size()));
    EXPECT_EQ(send_ll(fd, f, ll(dev->ifindex, P_IP)), long(f.size()));
    test_nic::run_pending();
    EXPECT_EQ(wire().wire_queue, (std::vector<unsigned>{0, 0}));
    std::string warn = std::string("af_packet: ") + dev->name + " selects TX queue 7, but real number of TX queues is 2";
    size_t first = log.text().find(warn);
    EXPECT_NE(first, std::string::npos) << log.text();
    take_wire();
    dev->netdev_ops = &test_nic::data_ops;
}


u16 fold16(u32 sum)
{
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return u16(sum);
}

u32 sum16(const u8* p, size_t n, u32 sum = 0)
{
    for (size_t i = 0; i + 1 < n; i += 2)
        sum += u32(p[i] << 8 | p[i + 1]);
    if (n & 1)
        sum += u32(p[n - 1] << 8);
    return sum;
}

// An Ethernet/IPv4/transport frame with a valid IPv4 header and the
// pseudo-header sum in the transport checksum field, as a sender that asks
// for checksum help leaves it.
bytes ip_frame(u8 proto, size_t payload)
{
    size_t l4 = proto == 6 ? 20 : 8;
    bytes ip(20, 0);
    size_t tot = 20 + l4 + payload;
    ip[0] = 0x45, ip[2] = u8(tot >> 8), ip[3] = u8(tot), ip[8] = 64, ip[9] = proto;
    ip[12] = 10, ip[15] = 2, ip[16] = 10, ip[19] = 1;
    u16 ipsum = u16(~fold16(sum16(ip.data(), 20)));
    ip[10] = u8(ipsum >> 8), ip[11] = u8(ipsum);
    bytes t(l4, 0);
    t[0] = 0x0f, t[1] = 0xa0, t[2] = 0x13, t[3] = 0x88;
    if (proto == 6)
        t[12] = 0x50, t[13] = 0x10, t[14] = 0xff;
    else
        t[4] = u8((8 + payload) >> 8), t[5] = u8(8 + payload);
    u16 pseudo = fold16(sum16(ip.data() + 12, 8) + proto + u32(l4 + payload));
    size_t off = proto == 6 ? 16 : 6;
    t[off] = u8(pseudo >> 8), t[off + 1] = u8(pseudo);
    bytes body = ip;
    body.insert(body.end(), t.begin(), t.end());
    bytes p = dptest::payload_of(payload, 9);
    body.insert(body.end(), p.begin(), p.end());
    return dptest::eth_frame(PEER_MAC, DEV_MAC, P_IP, body);
}

bytes with_vnet(const virtio_net_hdr& h, const bytes& frame, unsigned hdr_len = 10)
{
    bytes out(hdr_len, 0);
    std::memcpy(out.data(), &h, 10);
    out.insert(out.end(), frame.begin(), frame.end());
    return out;
}

TEST_F(PacketTransmitTest, virtio_header_on_send)
{
    int fd = psock(SOCK_RAW, 0);
    EXPECT_EQ(setopt_int(fd, PACKET_OPT_VNET_HDR_SZ, 11), -EINVAL);
    ASSERT_EQ(setopt_int(fd, PACKET_OPT_VNET_HDR_SZ, 10), 0);
    int dg = psock(SOCK_DGRAM, 0);
    EXPECT_EQ(setopt_int(dg, PACKET_OPT_VNET_HDR, 1), -EINVAL);
    sockaddr_ll to = ll(dev->ifindex, P_IP);
    EXPECT_EQ(send_ll(fd, bytes(9, 0), to), -EINVAL);

    struct row {
        const char* name;
        u8 flags, gso_type;
        u16 gso_size, csum_start, csum_offset;
        u8 proto;
        size_t payload;
        long want;            // 0 sent, else the error
        u16 seg_size;         // unused
    } rows[] = {
        {"plain", 0, 0, 0, 0, 0, 17, 100, 0, 0},
        {"checksum help", 1, 0, 0, 34, 6, 17, 100, 0, 0},
        {"tcp larger than the payload", 1, VIRTIO_NET_HDR_GSO_TCPV4, 4000, 34, 16, 6, 2946, 0, 0},
        {"tcp checksum offset 6", 1, VIRTIO_NET_HDR_GSO_TCPV4, 1000, 34, 6, 6, 2946, -EINVAL, 0},
        {"udp gso without checksum help", 0, VIRTIO_NET_HDR_GSO_UDP_L4, 100, 0, 0, 17, 1000, -EINVAL, 0},
        {"udp gso checksum offset 16", 1, VIRTIO_NET_HDR_GSO_UDP_L4, 100, 34, 16, 17, 1000, -EINVAL, 0},
        {"udp gso 200 segments", 1, VIRTIO_NET_HDR_GSO_UDP_L4, 100, 34, 6, 17, 20000, -EINVAL, 0},
        {"gso_size 0", 1, VIRTIO_NET_HDR_GSO_TCPV4, 0, 34, 16, 6, 2946, -EINVAL, 0},
        {"unknown type", 1, 2, 100, 34, 16, 6, 2946, -EINVAL, 0},
        {"gso_size 0xffff", 1, VIRTIO_NET_HDR_GSO_TCPV4, 0xffff, 34, 16, 6, 2946, -EINVAL, 0},
    };
    std::vector<bytes> sent;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        virtio_net_hdr h{};
        h.flags = r.flags;
        h.gso_type = r.gso_type;
        h.gso_size = r.gso_size;
        h.csum_start = r.csum_start;
        h.csum_offset = r.csum_offset;
        bytes frame = ip_frame(r.proto, r.payload);
        long got = send_ll(fd, with_vnet(h, frame), to);
        if (r.want < 0) {
            EXPECT_EQ(got, r.want);
            continue;
        }
        EXPECT_EQ(got, long(10 + frame.size()));
        sent.push_back(frame);
    }
    std::vector<bytes> wire_frames = take_wire();
    ASSERT_EQ(wire_frames.size(), sent.size());
    std::vector<testsupport::frame_bytes> pcap(wire_frames.begin(), wire_frames.end());
    auto read = testsupport::tshark_fields(testsupport::LINK_ETHERNET, pcap,
                                           {"ip.check_checksum:TRUE", "tcp.check_checksum:TRUE", "udp.check_checksum:TRUE"},
                                           {"ip.checksum.status", "tcp.checksum.status", "udp.checksum.status", "frame.len"});
    ASSERT_EQ(read.size(), sent.size());
    // The plain frame carries the pseudo-header sum only (bad); the others
    // were finished in software for this NIC without checksum offload.
    EXPECT_EQ(read[0], (std::vector<std::string>{"1", "", "0", std::to_string(sent[0].size())}));
    EXPECT_EQ(read[1], (std::vector<std::string>{"1", "", "1", std::to_string(sent[1].size())}));
    EXPECT_EQ(read[2], (std::vector<std::string>{"1", "1", "", std::to_string(sent[2].size())}));
}

}  // namespace
}  // namespace pkttest

namespace pkttest {
namespace {

// Random VIRTIO headers in front of random frames: every send is either
// taken whole or refused with one of the send path's errors, and the
// sanitizers see no access outside the buffers.
TEST_F(PacketTransmitTest, random_virtio_headers_and_frames)
{
    std::mt19937 rng(77);
    int fd = psock(SOCK_RAW, 0);
    ASSERT_EQ(setopt_int(fd, PACKET_OPT_VNET_HDR_SZ, 12), 0);
    sockaddr_ll to = ll(dev->ifindex, P_IP);
    int sent = 0;
    for (int i = 0; i < 400; i++) {
        size_t len = rng() % 4000;
        bytes b(len);
        for (auto& x : b)
            x = uint8_t(rng());
        if (len >= 12 + 14 && rng() % 2) {
            // Mostly sane headers, so the deeper checks are reached.
            bytes f = ip_frame(rng() % 2 ? 6 : 17, len > 66 ? len - 66 : 0);
            virtio_net_hdr h{};
            h.flags = u8(rng() % 4);
            h.gso_type = u8(rng() % 2 ? rng() % 6 : rng());
            h.gso_size = u16(rng() % 2000);
            h.csum_start = u16(rng() % 2 ? 34 : rng() % 80);
            h.csum_offset = u16(rng() % 2 ? (rng() % 2 ? 6 : 16) : rng() % 40);
            h.hdr_len = u16(rng() % 100);
            b = with_vnet(h, f, 12);
        }
        long r = send_ll(fd, b, to);
        bool known = r == long(b.size()) || r == -EINVAL || r == -EMSGSIZE || r == -EFAULT || r == -ENOBUFS;
        EXPECT_TRUE(known) << i << ": " << r;
        if (r > 0)
            sent++;
        if (i % 50 == 0)
            take_wire();
    }
    EXPECT_GT(sent, 0);
    take_wire();
}

}  // namespace
}  // namespace pkttest
