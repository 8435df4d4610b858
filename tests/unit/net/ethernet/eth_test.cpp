// Ethernet header handling: classification of frames built by scapy, the
// header operations, MAC address changes and the Ethernet defaults.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/byteorder.h>
#include <orvek/etherdevice.h>
#include <orvek/rtnetlink.h>
#include <orvek/skbuff.h>
#include <orvek/swnode.h>

using namespace orvek;

namespace {

// Reads pairs of a name and a hex string separated by white space. A file that cannot be opened
// yields an empty map, which the caller's count check catches. A name occurring twice would have
// its bytes appended to the same frame.
std::map<std::string, std::vector<unsigned char>> load_frames()
{
    std::map<std::string, std::vector<unsigned char>> frames;
    std::ifstream in(ORVEK_ETH_FRAMES);
    std::string name, hex;
    while (in >> name >> hex) {
        std::vector<unsigned char>& bytes = frames[name];
        // Takes two digits per byte; the bound i + 1 keeps substr on whole pairs, so a trailing
        // odd digit is dropped.
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            bytes.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return frames;
}

// The first byte has the locally administered bit set and the multicast bit clear, so this is a
// valid station address.
const unsigned char dev_mac[6] = {0x02, 0, 0, 0, 0, 0x01};

// An Ethernet device with the test address, not registered.
struct eth_dev {
    net_device* dev = alloc_etherdev(0);
    eth_dev()
    {
        // Changing a device address needs the RTNL. As the constructor takes it, an eth_dev has to
        // be created before a test locks the RTNL itself.
        rtnl_lock();
        eth_hw_addr_set(dev, dev_mac);
        rtnl_unlock();
    }
    ~eth_dev() { free_netdev(dev); }
};

sk_buff* frame_skb(const std::vector<unsigned char>& bytes)
{
    sk_buff* skb = alloc_skb(unsigned(bytes.size()) + 64, GFP_KERNEL);
    // Of the 64 spare bytes, 32 become headroom and 32 remain behind the frame.
    skb_reserve(skb, 32);
    std::memcpy(skb_put(skb, unsigned(bytes.size())), bytes.data(), bytes.size());
    return skb;
}

TEST(eth_type_trans, classifies_frames_by_destination_and_type)
{
    auto frames = load_frames();
    // One frame for each row below; a frame added to the data file needs a row as well.
    ASSERT_EQ(frames.size(), 7u);
    const struct {
        const char* name;
        u16 protocol;
        u8 pkt_type;
    } cases[] = {
        {"ipv4_to_dev", 0x0800, PACKET_HOST},
        {"arp_broadcast", 0x0806, PACKET_BROADCAST},
        {"ipv4_multicast", 0x0800, PACKET_MULTICAST},
        {"ipv4_other_host", 0x0800, PACKET_OTHERHOST},
        {"llc_snap", ETH_P_802_2, PACKET_HOST},
        {"raw_8023", ETH_P_802_3, PACKET_HOST},
        {"type_0600", 0x0600, PACKET_HOST},
    };
    eth_dev e;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<unsigned char>& bytes = frames.at(c.name);
        sk_buff* skb = frame_skb(bytes);
        // A frame for the device's own address keeps this value; the broadcast, multicast and
        // other-host rows show it being overwritten.
        skb->pkt_type = PACKET_HOST;
        // Saved because the call moves data past the 14-byte header, while the MAC header has to
        // stay at the old start.
        unsigned char* start = skb->data;
        be16 proto = eth_type_trans(skb, e.dev);
        EXPECT_EQ(be16_to_cpu(proto), c.protocol);
        EXPECT_EQ(skb->pkt_type, c.pkt_type);
        EXPECT_EQ(skb->dev, e.dev);
        EXPECT_EQ(skb_mac_header(skb), start);
        EXPECT_EQ(skb->len, bytes.size() - ETH_HLEN);
        kfree_skb(skb);
    }
}

TEST(eth_type_trans, leaves_a_short_frame_unpulled)
{
    eth_dev e;
    // Ten bytes are fewer than the 14 of an Ethernet header, so there is no whole header to pull
    // and the length must stay 10.
    std::vector<unsigned char> tiny = {0x02, 0, 0, 0, 0, 0x01, 0x02, 0, 0, 0};
    sk_buff* skb = frame_skb(tiny);
    eth_type_trans(skb, e.dev);
    EXPECT_EQ(skb->len, tiny.size());
    kfree_skb(skb);
}

TEST(ether_addr_equal, compares_all_six_bytes_at_any_alignment)
{
    // Each byte of the second address changed in turn (a low and a high bit),
    // and the pair placed at every offset within a word.
    const unsigned char mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    // The second address starts at 9 at the latest and ends before byte 15, so 16 bytes hold each
    // placement.
    unsigned char buf[16];
    for (size_t off = 0; off < 4; ++off) {
        std::memcpy(buf, mac, 6);
        std::memcpy(buf + 6 + off, mac, 6);
        EXPECT_TRUE(ether_addr_equal(buf, buf + 6 + off)) << off;
        for (size_t i = 0; i < 6; ++i)
            for (unsigned char bit : {0x01, 0x80}) {
                buf[6 + off + i] ^= bit;
                EXPECT_FALSE(ether_addr_equal(buf, buf + 6 + off)) << off << " " << i << " " << int(bit);
                EXPECT_FALSE(ether_addr_equal(buf + 6 + off, buf)) << off << " " << i << " " << int(bit);
                // Flipping the same bit again restores the address, so each round differs from the
                // first address in one bit only.
                buf[6 + off + i] ^= bit;
            }
    }
}

TEST(eth_header, builds_the_header_or_reports_it_incomplete)
{
    eth_dev e;
    const unsigned char peer[6] = {0x02, 0, 0, 0, 0, 0x99};
    const struct {
        const char* what;
        unsigned short type;
        bool with_dest;
        unsigned int flags;
        int result;
        u16 wire_type;
    } cases[] = {
        {"IPv4 with a destination", 0x0800, true, 0, 14, 0x0800},
        {"802.3 carries the length", ETH_P_802_3, true, 0, 14, 100},
        {"802.2 carries the length", ETH_P_802_2, true, 0, 14, 100},
        {"no destination on an ordinary device", 0x0800, false, 0, -14, 0x0800},
        {"no destination without ARP", 0x0800, false, IFF_NOARP, 14, 0x0800},
        {"no destination on loopback", 0x0800, false, IFF_LOOPBACK, 14, 0x0800},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Assigned as a whole, so that IFF_NOARP or IFF_LOOPBACK from an earlier row does not
        // carry over.
        e.dev->flags = IFF_BROADCAST | IFF_MULTICAST | c.flags;
        sk_buff* skb = alloc_skb(128, GFP_KERNEL);
        skb_reserve(skb, 64);
        // The length 100 is only an argument, as the buffer has no payload. It reaches the wire
        // just for the 802.3 and 802.2 types; for others the type itself is written. A null source
        // stands for the device's own address.
        EXPECT_EQ(eth_header(skb, e.dev, c.type, c.with_dest ? peer : nullptr, nullptr, 100), c.result);
        const ethhdr* h = reinterpret_cast<const ethhdr*>(skb->data);
        // Holds for the -14 row too: the header space is pushed and the source and type are filled
        // in, and the negative length only says that the destination is still missing.
        EXPECT_EQ(skb->len, 14u);
        EXPECT_EQ(std::memcmp(h->h_source, dev_mac, 6), 0);
        EXPECT_EQ(be16_to_cpu(h->h_proto), c.wire_type);
        if (c.with_dest) {
            EXPECT_EQ(std::memcmp(h->h_dest, peer, 6), 0);
        } else if (c.result == 14) {
            EXPECT_TRUE(is_zero_ether_addr(h->h_dest));
        }
        // The parsers below read at the MAC header, which has to be set to the start of the new
        // header first.
        skb_reset_mac_header(skb);
        unsigned char src[6];
        EXPECT_EQ(eth_header_parse(skb, src), 6);
        EXPECT_EQ(std::memcmp(src, dev_mac, 6), 0);
        // The protocol is returned in network byte order, hence the conversion of the expected
        // value.
        EXPECT_EQ(eth_header_parse_protocol(skb), u16(cpu_to_be16(c.wire_type)));
        kfree_skb(skb);
    }
}

// The socket address of a MAC change: family, then the bytes.
struct mac_sockaddr {
    // eth_mac_addr takes an untyped pointer, so this layout is a contract: two bytes of family,
    // then the address in the first 6 of the 14 data bytes.
    u16 family;
    unsigned char data[14];
};

TEST(eth_mac_addr, checks_running_and_validity_before_setting)
{
    eth_dev e;
    const struct {
        unsigned char mac[6];
        bool running;
        bool live;
        int err;
    } cases[] = {
        {{0x02, 1, 2, 3, 4, 5}, false, false, 0},
        {{0x02, 1, 2, 3, 4, 6}, true, true, 0},
        {{0x02, 1, 2, 3, 4, 7}, true, false, -EBUSY},
        {{0, 0, 0, 0, 0, 0}, true, false, -EBUSY},  // busy before the address is looked at
        {{0, 0, 0, 0, 0, 0}, false, false, -EADDRNOTAVAIL},
        {{0x01, 0, 0, 0, 0, 0}, false, false, -EADDRNOTAVAIL},
    };
    // Taken after e is built and released before it is destroyed; the address changes in the loop
    // need it held.
    rtnl_lock();
    for (const auto& c : cases) {
        mac_sockaddr sa = {ARPHRD_ETHER, {}};
        std::memcpy(sa.data, c.mac, 6);
        unsigned char before[6];
        // The device is shared by the rows, so each starts from the last accepted address. The
        // third row, refused with -EBUSY, must leave the 02:01:02:03:04:06 set by the second.
        std::memcpy(before, e.dev->dev_addr, 6);
        if (c.running)
            set_bit(LINK_STATE_START, &e.dev->state);
        if (c.live)
            e.dev->priv_flags |= IFF_LIVE_ADDR_CHANGE;
        EXPECT_EQ(eth_mac_addr(e.dev, &sa), c.err);
        EXPECT_EQ(std::memcmp(e.dev->dev_addr, c.err ? before : c.mac, 6), 0);
        // Both marks are cleared whether or not the row set them, so the next row starts with a
        // stopped device.
        clear_bit(LINK_STATE_START, &e.dev->state);
        e.dev->priv_flags &= ~IFF_LIVE_ADDR_CHANGE;
    }
    rtnl_unlock();
}

TEST(eth_validate_addr, accepts_only_unicast_nonzero_addresses)
{
    eth_dev e;
    EXPECT_EQ(eth_validate_addr(e.dev), 0);
    const unsigned char zero[6] = {};
    // The lowest bit of the first byte marks a group address, and 0x33 has it set.
    const unsigned char multi[6] = {0x33, 0x33, 0, 0, 0, 1};
    rtnl_lock();
    // The setter does not check the address, which lets the test install one that validation then
    // refuses.
    eth_hw_addr_set(e.dev, zero);
    EXPECT_EQ(eth_validate_addr(e.dev), -EADDRNOTAVAIL);
    eth_hw_addr_set(e.dev, multi);
    EXPECT_EQ(eth_validate_addr(e.dev), -EADDRNOTAVAIL);
    rtnl_unlock();
}

TEST(ether_setup, gives_the_ethernet_defaults)
{
    // 16 bytes of private data, 4 transmit queues and 2 receive queues; the two counts differ so
    // that a mix-up would show.
    net_device* dev = alloc_etherdev_mqs(16, 4, 2);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->header_ops, &eth_header_ops);
    EXPECT_EQ(dev->type, 1);
    EXPECT_EQ(dev->hard_header_len, 14);
    EXPECT_EQ(dev->min_header_len, 14);
    EXPECT_EQ(dev->mtu, 1500u);
    EXPECT_EQ(dev->min_mtu, 68u);
    EXPECT_EQ(dev->max_mtu, 1500u);
    EXPECT_EQ(dev->addr_len, 6);
    EXPECT_EQ(dev->tx_queue_len, 1000u);
    EXPECT_FALSE(dev->priv_flags & IFF_NO_QUEUE);
    // IFF_BROADCAST (0x2) and IFF_MULTICAST (0x1000), with no other flag set.
    EXPECT_EQ(dev->flags, 0x1002u);
    EXPECT_TRUE(dev->priv_flags & IFF_TX_SKB_SHARING);
    EXPECT_TRUE(is_broadcast_ether_addr(dev->broadcast));
    // Still a template: the number is filled in when a device is registered, and this one never
    // is.
    EXPECT_STREQ(dev->name, "eth%d");
    EXPECT_EQ(dev->name_assign_type, NET_NAME_ENUM);
    EXPECT_EQ(dev->num_tx_queues, 4u);
    EXPECT_EQ(dev->num_rx_queues, 2u);
    free_netdev(dev);
}

TEST(sysfs_format_mac, writes_colon_separated_lower_case_hex)
{
    alignas(4096) static char page[4096];  // a sysfs page
    const unsigned char mac[6] = {0x02, 0xAB, 0, 0x10, 0xff, 0x01};
    // 12 digits, 5 colons and the newline make 18; the terminating zero is not counted.
    EXPECT_EQ(sysfs_format_mac(page, mac, 6), 18);
    EXPECT_STREQ(page, "02:ab:00:10:ff:01\n");
}

TEST(fwnode_get_mac_address, takes_the_first_valid_property_in_order)
{
    static const u8 invalid[6] = {0x01, 0, 0, 0, 0, 0};
    static const u8 local[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    static const u8 other[6] = {0x02, 0x66, 0, 0, 0, 0};
    // The first entry has the multicast bit set and is passed over, the second is valid and ends
    // the search, so the third is never returned. The empty entry terminates the list.
    const property_entry props[] = {
        {.name = "mac-address", .length = 6, .is_inline = false, .type = DEV_PROP_U8, .pointer = invalid},
        {.name = "local-mac-address", .length = 6, .is_inline = false, .type = DEV_PROP_U8, .pointer = local},
        {.name = "address", .length = 6, .is_inline = false, .type = DEV_PROP_U8, .pointer = other},
        {},
    };
    fwnode_handle* node = fwnode_create_software_node(props, nullptr);
    ASSERT_FALSE(IS_ERR_OR_NULL(node));
    char mac[6] = {};
    EXPECT_EQ(fwnode_get_mac_address(node, mac), 0);
    EXPECT_EQ(std::memcmp(mac, local, 6), 0);
    fwnode_remove_software_node(node);

    const property_entry none[] = {
        {.name = "mac-address", .length = 6, .is_inline = false, .type = DEV_PROP_U8, .pointer = invalid},
        {},
    };
    node = fwnode_create_software_node(none, nullptr);
    ASSERT_FALSE(IS_ERR_OR_NULL(node));
    // An invalid address counts as absent: with no other property to try, the result is -ENOENT.
    EXPECT_EQ(fwnode_get_mac_address(node, mac), -ENOENT);
    fwnode_remove_software_node(node);
}

}  // namespace

namespace {

TEST(device_get_ethdev_address, takes_the_firmware_node_address_or_reports_none)
{
    static const u8 mac[6] = {0x02, 0x42, 0, 0, 0, 7};
    const property_entry props[] = {
        {.name = "address", .length = 6, .is_inline = false, .type = DEV_PROP_U8, .pointer = mac},
        {},
    };
    fwnode_handle* node = fwnode_create_software_node(props, nullptr);
    ASSERT_FALSE(IS_ERR_OR_NULL(node));
    static device parent;
    // The object is static and would keep its state when the test is repeated in one process, so
    // it is cleared before being initialised.
    parent = device{};
    device_initialize(&parent);
    parent.release = [](device*) {};  // static: nothing to free
    device_set_node(&parent, node);
    eth_dev e;
    rtnl_lock();
    // Looks the address up and also installs it in the network device, which is why the RTNL is
    // held.
    EXPECT_EQ(device_get_ethdev_address(&parent, e.dev), 0);
    EXPECT_EQ(std::memcmp(e.dev->dev_addr, mac, 6), 0);
    // Detaches the node for the look-up below, and also so that the parent no longer points to it
    // when it is removed at the end.
    device_set_node(&parent, nullptr);
    char out[6];
    // No node and no memory cell: the cell look-up's answer.
    EXPECT_EQ(device_get_mac_address(&parent, out), -ENOENT);
    rtnl_unlock();
    // Gives back the reference from device_initialize, which runs the empty release function.
    put_device(&parent);
    fwnode_remove_software_node(node);
}

}  // namespace
