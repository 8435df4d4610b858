// Tag protocols: the registry's look-ups with their module-alias requests,
// and the "qca" tagger both ways: frames sent on user devices are read back
// by an independent decoder, frames from the switch arrive on the conduit's
// receive ring and reach the user device of their source port (or the
// switch driver's handlers) through the device core and the receive hook.
#include <cstdarg>
#include <cstdio>
#include <random>

#include "dsa_rig.h"
#include "support/python_oracle.h"

#include <orvek/checksum.h>
#include <orvek/dst_metadata.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/flow_dissector.h>
#include <orvek/module.h>
#include <orvek/tag_qca.h>

using namespace orvek;
using namespace dsatest;

// The module loader's requests, in order (master_test.cpp reads them too).
std::vector<std::string> module_requests;

// The symbol is the mangled name of orvek::request_module behind the prefix that the linker's wrap
// option looks for, so calls to that function land here. extern "C" keeps the name from being
// mangled a second time.
extern "C" int __wrap__ZN5orvek14request_moduleEPKcz(const char* fmt, ...)
{
    char name[64];
    va_list args;
    va_start(args, fmt);
    // Names longer than 63 characters are cut, with the terminating null kept.
    vsnprintf(name, sizeof(name), fmt, args);
    va_end(args);
    module_requests.push_back(name);
    // No request succeeds, so a look-up can find just the taggers that are already registered.
    return -ENOENT;
}

namespace {

bytes random_frame(std::mt19937& rng, size_t len)
{
    bytes f(len);
    for (auto& b : f)
        b = u8(rng());
    // The low bit of the first address byte marks multicast, so it is cleared; len must be at
    // least 1 for this write.
    f[0] &= 0xfe;  // unicast
    return f;
}

}  // namespace

// ---- Registry -----------------------------------------------------------------------------------

TEST(DsaTagRegistry, LookupsAskForTheAliasThenFindTheBuiltInTagger)
{
    // A null name selects the look-up by id. "qc" is there to show that a mere prefix of a
    // registered name does not match.
    struct {
        const char* name;
        int id;
        const char* alias;
        bool found;
    } const cases[] = {
        {"qca", -1, "dsa_tag:qca", true},
        {"nope", -1, "dsa_tag:nope", false},
        {"qc", -1, "dsa_tag:qc", false},
        {nullptr, 10, "dsa_tag:id-10", true},
        {nullptr, 3, "dsa_tag:id-3", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.alias);
        module_requests.clear();
        const dsa_device_ops* ops = c.name ? dsa_tag_driver_get_by_name(c.name) : dsa_tag_driver_get_by_id(c.id);
        // Comparing the whole vector also proves that exactly one request is made, even when the
        // tagger is built in and found.
        EXPECT_EQ(module_requests, std::vector<std::string>{c.alias});
        if (!c.found) {
            // Failure comes back as an error encoded in the pointer, so a null test would not
            // catch it.
            EXPECT_EQ(PTR_ERR(ops), -ENOPROTOOPT);
            continue;
        }
        ASSERT_FALSE(IS_ERR(ops));
        EXPECT_STREQ(dsa_tag_protocol_to_str(ops), "qca");
        EXPECT_EQ(ops->proto, DSA_TAG_PROTO_QCA);
        EXPECT_EQ(ops->needed_headroom, 2u);
        EXPECT_EQ(ops->needed_tailroom, 0u);
        EXPECT_EQ(dsa_tag_protocol_overhead(ops), 2u);
        EXPECT_TRUE(ops->promisc_on_master);
        EXPECT_EQ(ops->flow_dissect, nullptr);
        dsa_tag_driver_put(ops);
    }
}

TEST(DsaTagRegistry, ATaggerOfAModuleTakesItsReferenceAndIsGoneWhileTheModuleGoes)
{
    // The callbacks can stay null because this tagger is just looked up and not used on a frame.
    // The objects are static so that they outlive their time in the registry.
    static const dsa_device_ops ops = {.xmit = nullptr, .rcv = nullptr, .flow_dissect = nullptr,
                                       .connect = nullptr, .disconnect = nullptr, .needed_headroom = 4,
                                       .needed_tailroom = 4, .name = "test4", .proto = dsa_tag_protocol(99),
                                       .promisc_on_master = false};
    static dsa_tag_driver drv = {.ops = &ops, .list = {}, .owner = nullptr};
    static module mod{};
    mod.state = MODSTATE_LIVE;
    // The count starts at 1, goes to 2 when the look-up takes its reference and returns to 1 when
    // the tagger is put back.
    atomic_set(&mod.refcnt, 1);
    dsa_tag_driver* drivers[] = {&drv};
    dsa_tag_drivers_register(drivers, 1, &mod);
    EXPECT_EQ(drv.owner, &mod);

    const dsa_device_ops* got = dsa_tag_driver_get_by_id(99);
    ASSERT_EQ(got, &ops);
    EXPECT_EQ(atomic_read(&mod.refcnt), 2);
    dsa_tag_driver_put(got);
    EXPECT_EQ(atomic_read(&mod.refcnt), 1);

    // The driver is still registered here, but no reference can be taken on a module that is
    // going, so the look-up reports it as not found.
    mod.state = MODSTATE_GOING;
    EXPECT_EQ(PTR_ERR(dsa_tag_driver_get_by_name("test4")), -ENOPROTOOPT);
    // The module is made live again so that the next failed look-up can be due to the
    // unregistering alone.
    mod.state = MODSTATE_LIVE;

    dsa_tag_drivers_unregister(drivers, 1);
    EXPECT_EQ(PTR_ERR(dsa_tag_driver_get_by_name("test4")), -ENOPROTOOPT);
}

// ---- Transmit -----------------------------------------------------------------------------------

TEST(DsaTagQca, TransmitPutsTheHeaderForThePortAfterTheAddresses)
{
    rig r;
    // The fixed seed makes the same ports, lengths and bytes come up in each run.
    std::mt19937 rng(195);
    std::vector<std::string> wire;
    std::vector<std::pair<unsigned, bytes>> sent;
    for (int n = 0; n < 200; n++) {
        unsigned port = 1 + rng() % 5;
        // Lengths run from 14, a bare Ethernet header, to 1513.
        bytes f = random_frame(rng, 14 + rng() % 1500);
        sk_buff* skb = alloc_skb(f.size() + 64, GFP_KERNEL);
        skb_reserve(skb, 32);
        std::memcpy(skb_put(skb, unsigned(f.size())), f.data(), f.size());
        skb->dev = r.user[port];
        // The tagger's xmit is called directly rather than through the device, so the tagged
        // buffer comes back here to be read and freed.
        sk_buff* out = dsa_slave_priv_of(r.user[port])->xmit(skb, r.user[port]);
        // The 32 bytes of head room are enough for the two-byte header, so the same buffer must
        // come back.
        ASSERT_EQ(out, skb);
        ASSERT_EQ(out->len, f.size() + 2);
        char hex[3];
        std::string line;
        for (unsigned i = 0; i < out->len; i++) {
            snprintf(hex, sizeof(hex), "%02x", out->data[i]);
            line += hex;
        }
        wire.push_back(line);
        sent.push_back({port, f});
        kfree_skb(out);
    }
    // All frames go to the decoder in one call, and its answers are matched to the sent frames by
    // position.
    auto decoded = testsupport::python_oracle(ORVEK_PYTHON3, ORVEK_DSA_FIXTURES "/qca_decode.py", wire);
    ASSERT_EQ(decoded.size(), sent.size());
    for (size_t i = 0; i < sent.size(); i++) {
        unsigned version, priority, control, from_cpu, mask;
        // The longest frame, 1513 bytes, takes 3026 hex digits, so it fits within the 4095 that
        // sscanf may store.
        char inner[4096];
        ASSERT_EQ(sscanf(decoded[i].c_str(), "%u %u %u %u %u %4095s", &version, &priority, &control, &from_cpu,
                         &mask, inner),
                  6);
        EXPECT_EQ(version, 2u);
        EXPECT_EQ(priority, 0u);
        EXPECT_EQ(control, 0u);
        EXPECT_EQ(from_cpu, 1u);
        // The header addresses ports with one bit each, so port 3 is read back as the mask 8.
        EXPECT_EQ(mask, 1u << sent[i].first);
        bytes back(std::strlen(inner) / 2);
        for (size_t k = 0; k < back.size(); k++)
            back[k] = u8(std::stoi(std::string(inner + 2 * k, 2), nullptr, 16));
        EXPECT_EQ(back, sent[i].second);
    }
}

TEST(DsaTagQca, PortThreeIsAddressedAs0x8088)
{
    rig r;
    bytes f(60, 0xab);
    sk_buff* skb = alloc_skb(128, GFP_KERNEL);
    skb_reserve(skb, 16);
    std::memcpy(skb_put(skb, 60), f.data(), 60);
    skb = dsa_slave_priv_of(r.user[3])->xmit(skb, r.user[3]);
    // Version 2 in the top two bits gives 0x8000, the from-CPU bit 0x80 and the mask for port 3
    // 0x08, together 0x8088, stored high byte first right after the 12 address bytes.
    EXPECT_EQ(skb->data[12], 0x80);
    EXPECT_EQ(skb->data[13], 0x88);
    kfree_skb(skb);
}

// ---- Receive ------------------------------------------------------------------------------------

namespace {

// What the switch driver's handlers were given.
std::vector<std::pair<dsa_switch*, bytes>> acks, mibs;
// Both handlers copy the bytes, so the records stay valid whatever becomes of the buffer.
void ack_handler(dsa_switch* ds, sk_buff* skb) { acks.push_back({ds, bytes(skb->data, skb->data + skb->len)}); }
void mib_handler(dsa_switch* ds, sk_buff* skb) { mibs.push_back({ds, bytes(skb->data, skb->data + skb->len)}); }

// Where a received frame of that header goes: a user port's index, or -1
// (dropped), -2 (register acknowledgement), -3 (MIB frame).
int expected_destination(unsigned version, unsigned type, unsigned port)
{
    // The version is tested first: an acknowledgement type under version 0 is dropped and does not
    // reach the driver.
    if (version != 2)
        return -1;
    // Types 2 and 1 are decided before the port is looked at, so an acknowledgement that names
    // port 7 still goes to the handler. Other type values, 5 for example, count as ordinary
    // frames.
    if (type == 2)
        return -2;
    if (type == 1)
        return -3;
    if (port == CPU_PORT || port == UNUSED_PORT || port >= NUM_PORTS)
        return -1;
    return int(port);
}

}  // namespace

TEST(DsaTagQca, ReceivedFramesReachTheirSourcePortOrTheDriverOrAreDropped)
{
    rig r;
    // connect has to come first: it provides the tagger data, with both handlers null, into which
    // the driver's functions are then filled.
    ASSERT_EQ(r.dst.tag_ops->connect(&r.ds), 0);
    auto* handlers = static_cast<qca_tag_handlers*>(r.ds.tagger_data);
    ASSERT_NE(handlers, nullptr);
    EXPECT_EQ(handlers->rw_reg_ack_handler, nullptr);
    EXPECT_EQ(handlers->mib_autocast_handler, nullptr);
    handlers->rw_reg_ack_handler = ack_handler;
    handlers->mib_autocast_handler = mib_handler;
    acks.clear();
    mibs.clear();

    std::mt19937 rng(4);
    const test_nic::layout layouts[] = {test_nic::layout::linear, test_nic::layout::frag0, test_nic::layout::frags};
    for (int n = 0; n < 400; n++) {
        // The ranges cover each value that the 2-bit version, 5-bit type and 3-bit port fields can
        // hold.
        unsigned version = rng() % 4, type = rng() % 32, port = rng() % 8;
        bytes untagged = random_frame(rng, 60 + rng() % 1400);
        // A local experimental EtherType: the frames stop at the tap.
        untagged[12] = 0x88;
        untagged[13] = 0xb5;
        // The fields sit at bit 14 (version), bit 6 (type) and bit 0 (port). Version 2, type 2,
        // port 1 with the rest zero is 0x8000 + 0x80 + 1 = 0x8081. The two random 3-bit fields
        // must have no influence on where the frame goes.
        u16 hdr = u16(version << 14 | (rng() % 8) << 11 | type << 6 | (rng() % 8) << 3 | port);
        bytes wire = tagged(untagged, hdr);
        SCOPED_TRACE("version " + std::to_string(version) + " type " + std::to_string(type) + " port " +
                     std::to_string(port));
        // The handler records grow over the whole loop, so each round checks the increase and not
        // the total.
        size_t acks_before = acks.size(), mibs_before = mibs.size();
        rx_log.clear();
        // The buffer layout changes with each frame, so the header must also be found and removed
        // when the data is not all in the linear part.
        r.receive(wire, layouts[n % 3]);
        int dest = expected_destination(version, type, port);
        if (dest >= 0) {
            ASSERT_EQ(rx_log.size(), 1u);
            EXPECT_EQ(rx_log[0].dev, r.user[dest]);
            // The log must hold the frame without its two header bytes and with the addresses
            // intact.
            EXPECT_EQ(rx_log[0].frame, untagged);
        } else {
            EXPECT_TRUE(rx_log.empty());
        }
        EXPECT_EQ(acks.size() - acks_before, dest == -2 ? 1u : 0u);
        EXPECT_EQ(mibs.size() - mibs_before, dest == -3 ? 1u : 0u);
        if (dest == -2) {
            EXPECT_EQ(acks.back().first, &r.ds);
        }
    }
    // disconnect must drop the tagger data and clear the pointer, which the next line checks.
    r.dst.tag_ops->disconnect(&r.ds);
    EXPECT_EQ(r.ds.tagger_data, nullptr);
}

TEST(DsaTagQca, AcknowledgementBeforeTheDriverConnectedIsDroppedSilently)
{
    rig r;
    bytes untagged(60, 0);
    untagged[12] = 0x08;
    // The header names port 1, which has a user device, so a driver frame mistaken for ordinary
    // traffic would show up in the log.
    for (unsigned type : {1u, 2u}) {
        rx_log.clear();
        r.receive(tagged(untagged, rx_header(2, type, 1)));
        EXPECT_TRUE(rx_log.empty());
    }
    // Once connected with no handlers filled, too.
    ASSERT_EQ(r.dst.tag_ops->connect(&r.ds), 0);
    r.receive(tagged(untagged, rx_header(2, 2, 1)));
    EXPECT_TRUE(rx_log.empty());
    r.dst.tag_ops->disconnect(&r.ds);
}

TEST(DsaTagQca, ReceivedFrameIsCountedOnTheUserDevice)
{
    rig r;
    bytes untagged(100, 0x5a);
    // The frame is addressed to the user device itself, as ordinary unicast traffic for it would
    // be.
    std::memcpy(untagged.data(), r.user[2]->dev_addr, 6);
    untagged[12] = 0x88;
    untagged[13] = 0xb5;
    r.receive(tagged(untagged, rx_header(2, 0, 2)));
    ASSERT_EQ(rx_log.size(), 1u);
    rtnl_link_stats64 s{};
    dev_get_tstats64(r.user[2], &s);
    EXPECT_EQ(s.rx_packets, 1u);
    // The count is the whole untagged frame: its 14-byte Ethernet header is included, the two tag
    // bytes are not.
    EXPECT_EQ(s.rx_bytes, 100u);
}

// The hook is called directly here, with buffers the conduit's ring does
// not make: a clone whose data another holder still sees, and a frame
// with a complete checksum over its data.
TEST(DsaSwitchRcv, ASharedFrameIsCopiedAndACompleteChecksumStaysRight)
{
    rig r;
    std::mt19937 rng(9);
    bytes untagged = random_frame(rng, 300);
    untagged[12] = 0x88;
    untagged[13] = 0xb6;
    bytes wire = tagged(untagged, rx_header(2, 0, 4));

    for (bool clone : {false, true}) {
        SCOPED_TRACE(clone ? "clone" : "own");
        sk_buff* skb = alloc_skb(unsigned(wire.size()) + 64, GFP_KERNEL);
        skb_reserve(skb, 32);
        std::memcpy(skb_put(skb, unsigned(wire.size())), wire.data(), wire.size());
        skb->dev = r.conduit;
        skb->protocol = eth_type_trans(skb, r.conduit);
        // On a conduit eth_type_trans reports this protocol instead of reading the EtherType
        // position, which holds the tag.
        EXPECT_EQ(skb->protocol, cpu_to_be16(ETH_P_XDSA));
        skb->ip_summed = CHECKSUM_COMPLETE;
        // The 14 bytes already pulled are the addresses and the tag, so this sum begins at the
        // real EtherType. Once the tag is removed those two bytes belong to the Ethernet header,
        // and the receive path has to subtract them.
        skb->csum = csum_partial(skb->data, int(skb->len), 0);
        // A clone shares the data bytes with skb. Closing the two-byte gap moves the addresses,
        // which would change the other holder's frame unless the data is copied first.
        sk_buff* other = clone ? skb_clone(skb, GFP_KERNEL) : nullptr;
        rx_log.clear();
        local_bh_disable();
        // The hook takes over skb, so the test frees just the clone.
        dsa_switch_rcv(skb, r.conduit, nullptr, r.conduit);
        local_bh_enable();
        // Pending receive work has to run before the log is read.
        test_nic::run_pending();
        ASSERT_EQ(rx_log.size(), 1u);
        EXPECT_EQ(rx_log[0].dev, r.user[4]);
        EXPECT_EQ(rx_log[0].frame, untagged);
        EXPECT_TRUE(rx_log[0].csum_complete);
        EXPECT_TRUE(rx_log[0].csum_right);
        if (other) {
            // The other holder's view is untouched.
            EXPECT_EQ(bytes(other->data - ETH_HLEN, other->data + other->len), wire);
            kfree_skb(other);
        }
    }
}

TEST(DsaSwitchRcv, AConduitWithoutItsCpuPortDropsTheFrame)
{
    rig r;
    bytes untagged(60, 1);
    untagged[12] = 0x08;
    sk_buff* skb = alloc_skb(128, GFP_KERNEL);
    skb_reserve(skb, 32);
    bytes wire = tagged(untagged, rx_header(2, 0, 1));
    std::memcpy(skb_put(skb, unsigned(wire.size())), wire.data(), wire.size());
    // The hook expects data to point behind the Ethernet header, as eth_type_trans would leave it.
    skb_pull(skb, ETH_HLEN);
    void* saved = r.conduit->dsa_ptr;
    r.conduit->dsa_ptr = nullptr;
    EXPECT_FALSE(netdev_uses_dsa(r.conduit));
    rx_log.clear();
    dsa_switch_rcv(skb, r.conduit, nullptr, r.conduit);
    // The pointer is put back before the checks, so the rig is whole again when it is torn down.
    r.conduit->dsa_ptr = saved;
    EXPECT_TRUE(netdev_uses_dsa(r.conduit));
    EXPECT_TRUE(rx_log.empty());
}

// A conduit that names the source port beside the frame (port-multiplexer
// metadata) instead of in a tag: the frame reaches that user port of
// switch 0 as it is; a port without a user device drops it.
TEST(DsaSwitchRcv, PortMetadataNamesTheSourcePortInsteadOfATag)
{
    rig r;
    bytes untagged(60, 7);
    std::memcpy(untagged.data(), r.user[3]->dev_addr, 6);
    untagged[12] = 0x88;
    untagged[13] = 0xb5;
    for (unsigned port : {3u, UNUSED_PORT}) {
        SCOPED_TRACE(port);
        sk_buff* skb = alloc_skb(128, GFP_KERNEL);
        skb_reserve(skb, 32);
        std::memcpy(skb_put(skb, unsigned(untagged.size())), untagged.data(), untagged.size());
        skb->dev = r.conduit;
        // The MAC header position is taken from the current data pointer, so it must be recorded
        // before the pull moves that pointer.
        skb_reset_mac_header(skb);
        skb_pull(skb, ETH_HLEN);
        metadata_dst* md = metadata_dst_alloc(0, METADATA_HW_PORT_MUX, GFP_KERNEL);
        ASSERT_NE(md, nullptr);
        md->u.port_info.port_id = port;
        // The buffer now holds the metadata's reference, so the test does not release md itself.
        skb_dst_set(skb, &md->dst);
        rx_log.clear();
        local_bh_disable();
        dsa_switch_rcv(skb, r.conduit, nullptr, r.conduit);
        local_bh_enable();
        test_nic::run_pending();
        if (port == UNUSED_PORT) {
            EXPECT_TRUE(rx_log.empty());
            continue;
        }
        ASSERT_EQ(rx_log.size(), 1u);
        EXPECT_EQ(rx_log[0].dev, r.user[3]);
        // No bytes may be stripped here: without a tag, taking two bytes out would damage the
        // frame.
        EXPECT_EQ(rx_log[0].frame, untagged);
    }
}

// ---- Flow dissection of conduit frames ----------------------------------------------------------

// A frame on the conduit still carries its tag when it is hashed: the
// dissector finds the IPv4 addresses and UDP ports behind the QCA header.
TEST(DsaFlowDissect, ConduitFrameIsParsedBehindTheTag)
{
    rig r;
    bytes untagged = {2, 0, 0, 0, 0, 9, 2, 0, 0, 0, 0, 8, 0x08, 0x00,
                      // IPv4: 20 bytes, UDP, 192.0.2.1 -> 198.51.100.7
                      0x45, 0, 0, 28, 0, 1, 0, 0, 64, 17, 0, 0, 192, 0, 2, 1, 198, 51, 100, 7,
                      // UDP 1234 -> 5678
                      0x04, 0xd2, 0x16, 0x2e, 0, 8, 0, 0};
    // Zeros pad the 42 bytes of headers to 60, the shortest Ethernet frame without its check
    // sequence.
    untagged.resize(60);
    bytes wire = tagged(untagged, rx_header(2, 0, 1));
    sk_buff* skb = alloc_skb(128, GFP_KERNEL);
    skb_reserve(skb, 32);
    std::memcpy(skb_put(skb, unsigned(wire.size())), wire.data(), wire.size());
    skb->protocol = eth_type_trans(skb, r.conduit);
    // Data now starts at the real EtherType, so the network header is set two bytes before the
    // IPv4 header. The dissector has to read 0x0800 there and step over it, or it would take 0x08
    // for the first IPv4 byte instead of 0x45.
    skb_reset_network_header(skb);
    ASSERT_EQ(skb->protocol, cpu_to_be16(ETH_P_XDSA));
    flow_keys keys;
    ASSERT_TRUE(skb_flow_dissect_flow_keys(skb, &keys, 0));
    // The protocol reported must be the inner one and not the ETH_P_XDSA that the buffer carries.
    EXPECT_EQ(keys.basic.n_proto, cpu_to_be16(0x0800));
    EXPECT_EQ(keys.basic.ip_proto, 17);
    EXPECT_EQ(be16_to_cpu(keys.ports.src), 1234);
    EXPECT_EQ(be16_to_cpu(keys.ports.dst), 5678);
    kfree_skb(skb);
}
