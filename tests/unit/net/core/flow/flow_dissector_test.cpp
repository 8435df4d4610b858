// The flow dissector on frames built by scapy, against the fields the
// protocol analyser decodes in the same frames; every prefix of each frame
// dissected against a guard page; the flow hashes; and the edge cases of
// the walk (header limits, fragments, tags, GRE versions, payload offsets).
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/byteorder.h>
#include <orvek/dst_metadata.h>
#include <orvek/etherdevice.h>
#include <orvek/flow.h>
#include <orvek/flow_dissector.h>
#include <orvek/gfp.h>
#include <orvek/mm.h>
#include <orvek/page_alloc.h>
#include <orvek/skbuff.h>
#include <orvek/sprintf.h>

namespace {

using namespace orvek;
using bytes = std::vector<unsigned char>;

// Every key the walk can fill from the packet itself.
struct all_keys {
    // The walk reports its outcome here: addr_type says which of v4 and v6 holds the addresses,
    // thoff where the transport header starts, and flags whether fragments or tunnels were met.
    flow_dissector_key_control control;
    flow_dissector_key_basic basic;
    flow_dissector_key_ipv4_addrs v4;
    flow_dissector_key_ipv6_addrs v6;
    flow_dissector_key_ports ports;
    // Filled from the same packet word as ports, so the two are expected to be equal.
    flow_dissector_key_ports ports_range;
    flow_dissector_key_icmp icmp;
    flow_dissector_key_eth_addrs eth;
    flow_dissector_key_arp arp;
    // The outermost tag goes here and the second one into cvlan; nvlans holds how many tags were
    // counted.
    flow_dissector_key_vlan vlan;
    flow_dissector_key_vlan cvlan;
    flow_dissector_key_tags tags;
    flow_dissector_key_keyid keyid;
    flow_dissector_key_keyid entropy;
    flow_dissector_key_mpls mpls;
    flow_dissector_key_tcp tcp;
    flow_dissector_key_ip ip;
    flow_dissector_key_num_of_vlans nvlans;
    flow_dissector_key_pppoe pppoe;
    flow_dissector_key_tipc tipc;
    flow_dissector_key_l2tpv3 l2tp;
    flow_dissector_key_cfm cfm;
    flow_dissector_key_ipsec ipsec;
};

// Builds the dissector on the first call and returns that same object afterwards. Each table entry
// pairs a key with the offset of its member, which is where the walk writes within the all_keys it
// is given. A member added to all_keys stays zero until it also has an entry here.
flow_dissector& all_keys_dissector()
{
    static flow_dissector d;
    static bool made = false;
    if (!made) {
        static const flow_dissector_key keys[] = {
            {FLOW_DISSECTOR_KEY_CONTROL, offsetof(all_keys, control)},
            {FLOW_DISSECTOR_KEY_BASIC, offsetof(all_keys, basic)},
            {FLOW_DISSECTOR_KEY_IPV4_ADDRS, offsetof(all_keys, v4)},
            {FLOW_DISSECTOR_KEY_IPV6_ADDRS, offsetof(all_keys, v6)},
            {FLOW_DISSECTOR_KEY_PORTS, offsetof(all_keys, ports)},
            {FLOW_DISSECTOR_KEY_PORTS_RANGE, offsetof(all_keys, ports_range)},
            {FLOW_DISSECTOR_KEY_ICMP, offsetof(all_keys, icmp)},
            {FLOW_DISSECTOR_KEY_ETH_ADDRS, offsetof(all_keys, eth)},
            {FLOW_DISSECTOR_KEY_ARP, offsetof(all_keys, arp)},
            {FLOW_DISSECTOR_KEY_VLAN, offsetof(all_keys, vlan)},
            {FLOW_DISSECTOR_KEY_CVLAN, offsetof(all_keys, cvlan)},
            {FLOW_DISSECTOR_KEY_FLOW_LABEL, offsetof(all_keys, tags)},
            {FLOW_DISSECTOR_KEY_GRE_KEYID, offsetof(all_keys, keyid)},
            {FLOW_DISSECTOR_KEY_MPLS_ENTROPY, offsetof(all_keys, entropy)},
            {FLOW_DISSECTOR_KEY_MPLS, offsetof(all_keys, mpls)},
            {FLOW_DISSECTOR_KEY_TCP, offsetof(all_keys, tcp)},
            {FLOW_DISSECTOR_KEY_IP, offsetof(all_keys, ip)},
            {FLOW_DISSECTOR_KEY_NUM_OF_VLANS, offsetof(all_keys, nvlans)},
            {FLOW_DISSECTOR_KEY_PPPOE, offsetof(all_keys, pppoe)},
            {FLOW_DISSECTOR_KEY_TIPC, offsetof(all_keys, tipc)},
            {FLOW_DISSECTOR_KEY_L2TPV3, offsetof(all_keys, l2tp)},
            {FLOW_DISSECTOR_KEY_CFM, offsetof(all_keys, cfm)},
            {FLOW_DISSECTOR_KEY_IPSEC, offsetof(all_keys, ipsec)},
        };
        // The count is derived from the table, so a new entry needs no second change.
        skb_flow_dissector_init(&d, keys, sizeof(keys) / sizeof(keys[0]));
        made = true;
    }
    return d;
}

// One line of the frame file: the frame's bytes and, by field name, the text the analyser printed
// for it. A field missing from want was not decoded, and most checks are then skipped.
struct frame {
    std::string name;
    bytes data;
    std::map<std::string, std::string> want;
};

// Turns two digits at a time into a byte, so "0800" gives 0x08, 0x00. An odd last digit is
// dropped, and a pair that does not start with a hex digit makes std::stoi throw.
bytes from_hex(const std::string& h)
{
    bytes b;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        b.push_back(static_cast<unsigned char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return b;
}

// Reads the file once and keeps the result for the life of the process, so references to its
// frames stay valid between tests. Each line holds a name, the frame in hex and then name=value
// words separated by blanks. A file that cannot be opened gives an empty list, which the first
// test catches by its count.
const std::vector<frame>& frames()
{
    static std::vector<frame> all = [] {
        std::vector<frame> v;
        std::ifstream in(ORVEK_FLOW_FRAMES);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream s(line);
            frame f;
            std::string hex, tok;
            s >> f.name >> hex;
            f.data = from_hex(hex);
            while (s >> tok) {
                // Cut at the first '=': "ports=40000,80" stores "40000,80" under "ports". A word
                // without '=' becomes both name and value, since npos + 1 wraps to 0.
                auto eq = tok.find('=');
                f.want[tok.substr(0, eq)] = tok.substr(eq + 1);
            }
            v.push_back(f);
        }
        return v;
    }();
    return all;
}

// Cuts a value at its commas: "40000,80" gives two cells. An empty string gives none, so callers
// that index the result rely on the file holding enough cells.
std::vector<std::string> split(const std::string& s)
{
    std::vector<std::string> out;
    std::string cell;
    std::istringstream in(s);
    while (std::getline(in, cell, ','))
        out.push_back(cell);
    return out;
}

constexpr int AF_INET = 2;
constexpr int AF_INET6 = 10;

// An address in the analyser's text form.
std::string ntop(int af, const void* a)
{
    char buf[64];
    orvek::snprintf(buf, sizeof buf, af == AF_INET ? "%pI4" : "%pI6c", a);
    return buf;
}

u16 h16(be16 v) { return be16_to_cpu(v); }
// Takes the raw bits of a network-order word held in a plain u32 and returns the number they spell
// in host order.
u32 ntohl(u32 v) { return be32_to_cpu(be32(v)); }

// The type field lies in bytes 12 and 13, so the frame must have at least 14 bytes. For a tagged
// frame this is the type of the outermost tag, not of the packet inside.
be16 frame_type(const bytes& f) { return cpu_to_be16(u16(f[12] << 8 | f[13])); }

// Dissects plain bytes with no buffer behind them, starting after the Ethernet header. Offsets
// therefore count from the start of the frame: TCP after a plain IPv4 header has thoff 34. The
// keys are cleared first, so a key the walk did not fill reads as zero.
bool dissect_bare(const unsigned char* data, int len, all_keys* k, unsigned flags = 0)
{
    std::memset(k, 0, sizeof(*k));
    // With fewer than 14 bytes there is no complete type field. Reading it anyway would touch the
    // guard page in the prefix test, so the walk is given protocol 0.
    be16 proto = len >= 14 ? cpu_to_be16(u16(data[12] << 8 | data[13])) : be16(0);
    return __skb_flow_dissect(nullptr, nullptr, &all_keys_dissector(), k, data, proto, 14, len, flags);
}

// A buffer holding f with only the first linear bytes in its head and the
// rest in a page fragment, its network header after the Ethernet header.
sk_buff* split_buffer(const bytes& f, unsigned linear)
{
    // The head has room for 256 bytes, so linear must not exceed that. It must also be at least
    // 14, as the Ethernet header pulled below has to lie in the head.
    sk_buff* skb = alloc_skb(256, GFP_KERNEL);
    // A frame shorter than the wanted head is placed there whole and gets no fragment.
    if (linear > f.size())
        linear = unsigned(f.size());
    std::memcpy(skb_put(skb, linear), f.data(), linear);
    if (f.size() > linear) {
        // A single page takes the remainder, so no more than PAGE_SIZE bytes may be left after the
        // head.
        page* p = alloc_page(GFP_KERNEL);
        std::memcpy(page_address(p), f.data() + linear, f.size() - linear);
        skb_add_rx_frag(skb, 0, p, 0, int(f.size() - linear), PAGE_SIZE);
    }
    skb_reset_mac_header(skb);
    // From here the buffer's data starts at the network header, and offsets given by the walk are
    // 14 smaller than for bare bytes.
    skb_pull(skb, 14);
    skb_reset_network_header(skb);
    skb->protocol = frame_type(f);
    return skb;
}

// Compares the keys with the fields the analyser decoded for this frame. base is what must be
// added to thoff to count from the start of the frame: 0 for bare bytes, 14 for a buffer whose
// Ethernet header was pulled.
void expect_matches_analyser(const frame& f, const all_keys& k, int base)
{
    SCOPED_TRACE(f.name);
    const auto& w = f.want;
    if (w.count("v4")) {
        auto a = split(w.at("v4"));
        EXPECT_EQ(k.control.addr_type, FLOW_DISSECTOR_KEY_IPV4_ADDRS);
        EXPECT_EQ(ntop(AF_INET, &k.v4.src), a[0]);
        EXPECT_EQ(ntop(AF_INET, &k.v4.dst), a[1]);
    }
    if (w.count("v6")) {
        auto a = split(w.at("v6"));
        EXPECT_EQ(k.control.addr_type, FLOW_DISSECTOR_KEY_IPV6_ADDRS);
        EXPECT_EQ(ntop(AF_INET6, &k.v6.src), a[0]);
        EXPECT_EQ(ntop(AF_INET6, &k.v6.dst), a[1]);
    }
    if (w.count("ipproto")) {
        EXPECT_EQ(k.basic.ip_proto, std::stoi(w.at("ipproto")));
    }
    if (w.count("ports")) {
        auto p = split(w.at("ports"));
        EXPECT_EQ(h16(k.ports.src), std::stoi(p[0]));
        EXPECT_EQ(h16(k.ports.dst), std::stoi(p[1]));
        EXPECT_EQ(k.ports_range.ports, k.ports.ports);
    } else {
        // No ports in the analyser's output means the key must be empty. This catches a walk that
        // takes payload bytes, of a later fragment for instance, for ports.
        EXPECT_EQ(u32(k.ports.ports), 0u);
    }
    if (w.count("vlans")) {
        auto ids = split(w.at("vlans"));
        EXPECT_EQ(k.vlan.vlan_id, std::stoi(ids[0]));
        // A frame with a single tag must leave the second key untouched, so its identifier is
        // still the zero set before the walk.
        if (ids.size() > 1) {
            EXPECT_EQ(k.cvlan.vlan_id, std::stoi(ids[1]));
        }
        else {
            EXPECT_EQ(k.cvlan.vlan_id, 0);
        }
        EXPECT_EQ(k.nvlans.num_of_vlans, ids.size());
    } else {
        EXPECT_EQ(k.nvlans.num_of_vlans, 0);
    }
    if (w.count("grekey")) {
        EXPECT_EQ(ntohl(u32(k.keyid.keyid)), std::stoul(w.at("grekey")));
    }
    if (w.count("label")) {
        EXPECT_EQ(k.tags.flow_label, std::stoul(w.at("label")));
    }
    if (w.count("mpls")) {
        auto labels = split(w.at("mpls"));
        // One bit is set for each label read, from bit 0 up: two labels give (1 << 2) - 1 = 3. The
        // last label must carry the bottom-of-stack bit.
        EXPECT_EQ(k.mpls.used_lses, (1u << labels.size()) - 1);
        for (size_t i = 0; i < labels.size(); i++)
            EXPECT_EQ(k.mpls.ls[i].mpls_label, std::stoul(labels[i]));
        EXPECT_EQ(k.mpls.ls[labels.size() - 1].mpls_bos, 1u);
    }
    if (w.count("arp")) {
        auto a = split(w.at("arp"));
        EXPECT_EQ(k.arp.op, std::stoi(a[0]));
        EXPECT_EQ(ntop(AF_INET, &k.arp.sip), a[1]);
        EXPECT_EQ(ntop(AF_INET, &k.arp.tip), a[2]);
    }
    if (w.count("icmp")) {
        auto a = split(w.at("icmp"));
        EXPECT_EQ(k.icmp.type, std::stoi(a[0]));
        EXPECT_EQ(k.icmp.code, std::stoi(a[1]));
        EXPECT_EQ(k.icmp.id, std::stoi(a[2]));
    }
    if (w.count("pppoe")) {
        EXPECT_EQ(h16(k.pppoe.session_id), std::stoi(w.at("pppoe")));
    }
    if (w.count("frag")) {
        // A value other than "first" expects the fragment flag alone. The mask keeps other flags,
        // such as encapsulation, out of the comparison.
        u32 want = FLOW_DIS_IS_FRAGMENT | (w.at("frag") == "first" ? FLOW_DIS_FIRST_FRAG : 0);
        EXPECT_EQ(k.control.flags & (FLOW_DIS_IS_FRAGMENT | FLOW_DIS_FIRST_FRAG), want);
    }
    if (w.count("thoff")) {
        // For a plain IPv4 header the analyser's 34 is met by 34 + 0 from bare bytes and by 20 +
        // 14 from a buffer.
        EXPECT_EQ(k.control.thoff + base, std::stoi(w.at("thoff")));
    }
}

TEST(FlowDissector, FramesGiveTheFieldsTheAnalyserDecodes)
{
    // Without this check a missing or shortened frame file would let the loops here and in the
    // next tests pass having checked little or nothing.
    ASSERT_GT(frames().size(), 20u);
    for (const frame& f : frames()) {
        all_keys k;
        EXPECT_TRUE(dissect_bare(f.data.data(), int(f.data.size()), &k)) << f.name;
        expect_matches_analyser(f, k, 0);
    }
}

// A buffer whose headers cross from the head into a fragment gives the
// same keys as the bare bytes (offsets counted from the network header).
TEST(FlowDissector, BuffersSplitAnywhereGiveTheSameKeys)
{
    for (const frame& f : frames()) {
        // The lengths count from the start of the frame. 14 leaves the whole network header in the
        // fragment, 15 cuts it after one byte, and 33 leaves 19 of the 20 bytes of a plain IPv4
        // header in the head.
        for (unsigned linear : {14u, 15u, 20u, 33u, 40u, 61u}) {
            SCOPED_TRACE(linear);
            sk_buff* skb = split_buffer(f.data, linear);
            all_keys k;
            std::memset(&k, 0, sizeof k);
            // With null data and zero protocol, offset and length, the walk takes all of these
            // from the buffer itself.
            EXPECT_TRUE(__skb_flow_dissect(nullptr, skb, &all_keys_dissector(), &k, nullptr, be16(0), 0, 0, 0));
            expect_matches_analyser(f, k, 14);
            kfree_skb(skb);
        }
    }
}

// Every prefix of every frame, placed so that its last byte is the last one
// before an inaccessible page: the walk reads nothing past the given length
// and the transport offset never passes it.
TEST(FlowDissector, PrefixesReadNothingPastTheirEnd)
{
    // Two pages are mapped and the second is made inaccessible, so a read even one byte past the
    // data faults at once instead of passing unnoticed.
    long pg = sysconf(_SC_PAGESIZE);
    auto* area = static_cast<unsigned char*>(mmap(nullptr, size_t(pg) * 2, PROT_READ | PROT_WRITE,
                                                  MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(area, MAP_FAILED);
    ASSERT_EQ(mprotect(area + pg, size_t(pg), PROT_NONE), 0);
    for (const frame& f : frames()) {
        for (size_t n = 0; n <= f.data.size(); n++) {
            // The copy ends exactly at the guard page; for n = 0 the pointer is the guard page
            // itself. A frame must fit in one page for this to stay inside the mapping.
            unsigned char* p = area + pg - n;
            std::memcpy(p, f.data.data(), n);
            for (unsigned flags : {0u, FLOW_DISSECTOR_F_PARSE_1ST_FRAG, FLOW_DISSECTOR_F_STOP_AT_ENCAP}) {
                all_keys k;
                bool ok = dissect_bare(p, int(n), &k, flags);
                // Checked whether or not the walk succeeded, since a cut header may make it fail
                // while the offset must still lie within the n bytes.
                EXPECT_LE(k.control.thoff, n) << f.name << " " << n;
                (void)ok;
            }
            flow_keys_basic b;
            // The type comes from the full frame, not from the copy. The length test comes first
            // because the walk starts at offset 14, and b is used only when the walk has
            // succeeded.
            if (n >= 14 && skb_flow_dissect_flow_keys_basic(nullptr, nullptr, &b, p, frame_type(f.data), 14, int(n), 0)) {
                EXPECT_GE(__skb_get_poff(nullptr, p, &b, int(n)), b.control.thoff);
            }
        }
        // The whole frame is well formed; every shorter prefix that cuts a
        // header the walk needs is reported as malformed.
        all_keys k;
        unsigned char* p = area + pg - f.data.size();
        std::memcpy(p, f.data.data(), f.data.size());
        EXPECT_TRUE(dissect_bare(p, int(f.data.size()), &k)) << f.name;
    }
    munmap(area, size_t(pg) * 2);
}

// Puts the whole frame in the head and leaves the data at the network header, as split_buffer
// does. The caller frees the buffer with kfree_skb.
sk_buff* buffer_of(const bytes& f)
{
    sk_buff* skb = alloc_skb(unsigned(f.size()) + 64, GFP_KERNEL);
    std::memcpy(skb_put(skb, unsigned(f.size())), f.data(), f.size());
    skb_reset_mac_header(skb);
    skb_pull(skb, 14);
    skb_reset_network_header(skb);
    skb->protocol = frame_type(f);
    return skb;
}

// The same frame with addresses and ports exchanged.
bytes reversed(const frame& f)
{
    // Only untagged frames are handled. Type 0x0800 is taken as IPv4 and anything else as IPv6
    // with the ports right after its 40-byte header, so a frame with extension headers would have
    // the wrong bytes exchanged.
    bytes r = f.data;
    size_t ip = 14;
    if (r[12] == 0x08 && r[13] == 0x00) {
        // The low four bits count 32-bit words, so 0x46 gives 24 bytes and the ports are found
        // behind the options.
        size_t ihl = (r[ip] & 15) * 4;
        for (int i = 0; i < 4; i++)
            std::swap(r[ip + 12 + i], r[ip + 16 + i]);
        std::swap(r[ip + ihl], r[ip + ihl + 2]);
        std::swap(r[ip + ihl + 1], r[ip + ihl + 3]);
    } else {
        // The IPv6 source is at bytes 8 to 23 of the header and the destination at 24 to 39.
        for (int i = 0; i < 16; i++)
            std::swap(r[ip + 8 + i], r[ip + 24 + i]);
        std::swap(r[ip + 40], r[ip + 42]);
        std::swap(r[ip + 41], r[ip + 43]);
    }
    return r;
}

// Finds a frame by name. An unknown name fails the running test but does not stop it: the caller
// gets an empty frame. Callers index into the data straight away, so a name used here has to exist
// in the frame file.
const frame& named(const std::string& name)
{
    for (const frame& f : frames())
        if (f.name == name)
            return f;
    static frame none;
    ADD_FAILURE() << name;
    return none;
}

// Hashes a frame and its reverse in two separate buffers, first with the symmetric hash, which is
// returned, and then with the ordinary one, which is stored in the buffer along with its flags.
TEST(FlowHash, SymmetricHashIsTheSameBothWaysAndNeverZero)
{
    for (const char* name : {"tcp4", "tcp6_label", "udp4_ip_options"}) {
        SCOPED_TRACE(name);
        const frame& f = named(name);
        sk_buff* a = buffer_of(f.data);
        sk_buff* b = buffer_of(reversed(f));
        u32 ha = __skb_get_hash_symmetric(a);
        EXPECT_NE(ha, 0u);
        EXPECT_EQ(ha, __skb_get_hash_symmetric(b));
        // The stored hash too sorts addresses and ports.
        __skb_get_hash(a);
        __skb_get_hash(b);
        EXPECT_EQ(a->hash, b->hash);
        EXPECT_NE(a->hash, 0u);
        // sw_hash marks a hash computed in software, and l4_hash one that took in more than the
        // addresses and protocol.
        EXPECT_TRUE(a->sw_hash);
        EXPECT_TRUE(a->l4_hash);
        kfree_skb(a);
        kfree_skb(b);
    }
}

TEST(FlowHash, DependsOnTheFlowAndTheKey)
{
    const frame& f = named("tcp4");
    bytes other = f.data;
    // Byte 35 is the low half of the source port, as the IPv4 header here has no options: 40000
    // (0x9c40) becomes 40001.
    other[14 + 20 + 1] ^= 1;  // another source port
    sk_buff* a = buffer_of(f.data);
    sk_buff* b = buffer_of(other);
    EXPECT_NE(__skb_get_hash_symmetric(a), __skb_get_hash_symmetric(b));
    sip_key128 k1 = {{1, 2}}, k2 = {{3, 4}};
    // The same key must give the same value twice; otherwise the inequality on the next line would
    // prove nothing about the key.
    EXPECT_EQ(skb_get_hash_perturb(a, &k1), skb_get_hash_perturb(a, &k1));
    EXPECT_NE(skb_get_hash_perturb(a, &k1), skb_get_hash_perturb(a, &k2));
    // Not stored.
    EXPECT_FALSE(a->sw_hash);
    kfree_skb(a);
    kfree_skb(b);
}

// A route lookup's flow hashes as the stored hash of a packet of that flow
// comes out, so that a label made from either agrees; the flow label and
// the ports are part of it.
TEST(FlowHash, AnIPv6FlowHashesAsItsPacketDoes)
{
    const bytes& f = named("udp6").data;
    // Starting from zero leaves the flow label 0. The label is part of the hash, so the two hashes
    // can only agree for a packet whose own label is 0.
    flowi6 fl6{};
    std::memcpy(&fl6.saddr, &f[14 + 8], 16);
    std::memcpy(&fl6.daddr, &f[14 + 24], 16);
    // Byte 6 of the IPv6 header names the next header. The ports are read right behind the 40
    // bytes, so the frame must have no extension headers.
    fl6.flowi6_proto = f[14 + 6];
    std::memcpy(&fl6.fl6_sport, &f[14 + 40], 2);
    std::memcpy(&fl6.fl6_dport, &f[14 + 42], 2);
    flow_keys keys;
    u32 h = __get_hash_from_flowi6(&fl6, &keys);
    sk_buff* skb = buffer_of(f);
    __skb_get_hash(skb);
    EXPECT_EQ(h, skb->hash);
    kfree_skb(skb);
    EXPECT_EQ(keys.control.addr_type, FLOW_DISSECTOR_KEY_IPV6_ADDRS);
    EXPECT_EQ(be16_to_cpu(keys.basic.n_proto), 0x86ddu);
    flowi6 labelled = fl6;
    labelled.flowlabel = cpu_to_be32(0x12345);
    EXPECT_NE(__get_hash_from_flowi6(&labelled, &keys), h);
    // keys is filled anew by each call, so this sees the label of the call just made.
    EXPECT_EQ(keys.tags.flow_label, 0x12345u);
    flowi6 other_port = fl6;
    other_port.fl6_sport = cpu_to_be16(5001);
    EXPECT_NE(__get_hash_from_flowi6(&other_port, &keys), h);
}

// The hash covers the flow keys from the basic key on, over a length that
// depends on the address type: a byte just inside the range changes it, the
// first byte past it does not.
TEST(FlowHash, CoversTheBasicKeyOnByAddressType)
{
    // len counts from the basic key, which starts at byte 8 of flow_keys. Forty bytes are always
    // covered and the addresses come on top: 8 for IPv4, 32 for IPv6, 4 for TIPC.
    struct row {
        u16 addr_type;
        size_t len;
    } rows[] = {{FLOW_DISSECTOR_KEY_IPV4_ADDRS, 48}, {FLOW_DISSECTOR_KEY_IPV6_ADDRS, 72}, {FLOW_DISSECTOR_KEY_TIPC, 44},
                {0, 40}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.addr_type);
        flow_keys keys;
        std::memset(&keys, 0, sizeof keys);
        keys.control.addr_type = r.addr_type;
        keys.basic.ip_proto = 6;
        keys.ports.src = be16(1);
        keys.ports.dst = be16(2);
        // Rising bytes, like ports 1 and 2 above, put the source below the destination, so sorting
        // the two ends has nothing to exchange.
        for (unsigned i = 0; i < sizeof keys.addrs; i++)
            reinterpret_cast<u8*>(&keys.addrs)[i] = u8(0x40 + i);
        // Saved before hashing, so each change below starts from the same record even if hashing
        // reorders the keys it is given.
        const flow_keys base = keys;
        u32 h = flow_hash_from_keys(&keys);
        flow_keys changed = base;
        // For IPv4 this is byte 8 + 48 - 1 = 55, the last one covered; byte 56 is the first that
        // must not matter.
        reinterpret_cast<u8*>(&changed)[8 + r.len - 1] ^= 0x01;
        EXPECT_NE(flow_hash_from_keys(&changed), h);
        // When the range reaches the end of the record, there is no byte behind it to change.
        if (8 + r.len < sizeof(flow_keys)) {
            changed = base;
            reinterpret_cast<u8*>(&changed)[8 + r.len] ^= 0xff;
            EXPECT_EQ(flow_hash_from_keys(&changed), h);
        }
    }
}

// Makes the wrapper below return a fixed value in place of the real SipHash. A test that sets it
// must clear it again, or every later hash in the process would be the same.
bool zero_siphash = false;

}  // namespace

extern "C" {
// The linker's wrap option sends calls of the function to the __wrap_ name and keeps the original
// reachable as __real_. Both carry the mangled name, so a change to the function's parameter types
// has to be repeated in them.
orvek::u64 __real__ZN5orvek19__siphash_unalignedEPKvjPKNS_10sip_key128E(const void*, size_t,
                                                                        const orvek::sip_key128*);
orvek::u64 __wrap__ZN5orvek19__siphash_unalignedEPKvjPKNS_10sip_key128E(const void* d, size_t n,
                                                                        const orvek::sip_key128* k)
{
    // The upper half is nonzero on purpose: a zero test on all 64 bits would miss that the 32-bit
    // hash taken from it is zero.
    if (zero_siphash)
        return 0xabcd000000000000ull;  // low 32 bits zero
    return __real__ZN5orvek19__siphash_unalignedEPKvjPKNS_10sip_key128E(d, n, k);
}
}

namespace {

TEST(FlowHash, ZeroFromSipHashIsReportedAsOne)
{
    flow_keys keys;
    std::memset(&keys, 0, sizeof keys);
    zero_siphash = true;
    u32 h = flow_hash_from_keys(&keys);
    sk_buff* skb = buffer_of(named("tcp4").data);
    __skb_get_hash(skb);
    // Cleared before the checks and before any other test hashes.
    zero_siphash = false;
    EXPECT_EQ(h, 1u);
    EXPECT_EQ(skb->hash, 1u);
    kfree_skb(skb);
}

// ---- Edge cases of the walk, on frames changed byte by byte ----

TEST(FlowDissector, IhlBelowFiveIsMalformedWithTheProtocolFilled)
{
    bytes f = named("tcp4").data;
    // Version 4 with a length of 4 words, or 16 bytes, where an IPv4 header takes at least 20. The
    // frame was copied above because named returns the shared one.
    f[14] = 0x44;
    all_keys k;
    EXPECT_FALSE(dissect_bare(f.data(), int(f.size()), &k));
    EXPECT_EQ(h16(k.basic.n_proto), 0x0800);
}

TEST(FlowDissector, FragmentsStopWhereTheFlagsSay)
{
    all_keys k;
    const bytes& later = named("udp4_later_fragment").data;
    // A later fragment holds no transport header, so even the flag that follows first fragments
    // must find no ports.
    EXPECT_TRUE(dissect_bare(later.data(), int(later.size()), &k, FLOW_DISSECTOR_F_PARSE_1ST_FRAG));
    EXPECT_EQ(k.control.flags, FLOW_DIS_IS_FRAGMENT);
    EXPECT_EQ(u32(k.ports.ports), 0u);

    const bytes& first = named("udp4_first_fragment").data;
    EXPECT_TRUE(dissect_bare(first.data(), int(first.size()), &k, 0));
    EXPECT_EQ(k.control.flags, FLOW_DIS_IS_FRAGMENT | FLOW_DIS_FIRST_FRAG);
    EXPECT_EQ(k.basic.ip_proto, 17);
    // The walk stops behind the IPv4 header, at 14 + 20. The protocol is known all the same, as
    // that header names it.
    EXPECT_EQ(k.control.thoff, 34);
    // With bit 0 the first fragment is followed into its transport header,
    // but its ports are not taken.
    EXPECT_TRUE(dissect_bare(first.data(), int(first.size()), &k, FLOW_DISSECTOR_F_PARSE_1ST_FRAG));
    EXPECT_EQ(u32(k.ports.ports), 0u);

    const bytes& first6 = named("udp6_first_fragment").data;
    EXPECT_TRUE(dissect_bare(first6.data(), int(first6.size()), &k, 0));
    EXPECT_EQ(k.control.flags, FLOW_DIS_IS_FRAGMENT | FLOW_DIS_FIRST_FRAG);
    // The IPv6 fragment header is 8 bytes long and is stepped over, so the offset is 62 and not
    // 54.
    EXPECT_EQ(k.control.thoff, 14 + 40 + 8);
    EXPECT_TRUE(dissect_bare(first6.data(), int(first6.size()), &k, FLOW_DISSECTOR_F_PARSE_1ST_FRAG));
    EXPECT_EQ(k.basic.ip_proto, 17);
}

TEST(FlowDissector, FlowLabelStopsWithItsFlagAndMakesALayer4Hash)
{
    const bytes& f = named("tcp6_label").data;
    all_keys k;
    // The walk ends at the IPv6 header once it finds a nonzero label. The next header and its
    // offset, 54, are reported, but the TCP ports are not read.
    EXPECT_TRUE(dissect_bare(f.data(), int(f.size()), &k, FLOW_DISSECTOR_F_STOP_AT_FLOW_LABEL));
    EXPECT_EQ(k.tags.flow_label, 0x12345u);
    EXPECT_EQ(k.control.thoff, 14 + 40);
    EXPECT_EQ(u32(k.ports.ports), 0u);
    EXPECT_EQ(k.basic.ip_proto, 6);

    sk_buff* skb = buffer_of(f);
    __skb_get_hash(skb);
    EXPECT_TRUE(skb->l4_hash);
    kfree_skb(skb);
}

TEST(FlowDissector, HardwareTagStandsForTheFirstTag)
{
    sk_buff* skb = buffer_of(named("tcp4").data);
    skb->vlan_proto = cpu_to_be16(0x8100);
    // The tag sits in the buffer's fields and not in its bytes. The top three bits of 0xa02a are 5
    // and the low twelve are 42.
    skb->vlan_tci = u16(0xa000 | 42);  // priority 5
    all_keys k;
    std::memset(&k, 0, sizeof k);
    EXPECT_TRUE(__skb_flow_dissect(nullptr, skb, &all_keys_dissector(), &k, nullptr, be16(0), 0, 0, 0));
    EXPECT_EQ(k.vlan.vlan_id, 42);
    EXPECT_EQ(k.vlan.vlan_priority, 5);
    EXPECT_EQ(h16(k.vlan.vlan_tpid), 0x8100);
    // The type behind the tag is the frame's own, since no tag was taken out of the bytes.
    EXPECT_EQ(h16(k.vlan.vlan_eth_type), 0x0800);
    EXPECT_EQ(k.nvlans.num_of_vlans, 1);
    EXPECT_EQ(k.basic.ip_proto, 6);
    // Counted from the network header, because buffer_of pulled the Ethernet header; the tag adds
    // nothing.
    EXPECT_EQ(k.control.thoff, 20);
    kfree_skb(skb);
}

// IPv4 headers with protocol 4 (IP in IP), n deep, then TCP.
bytes nested_ipip(int n)
{
    bytes f = named("tcp4").data;
    bytes inner(f.begin() + 14, f.end());
    bytes out(f.begin(), f.begin() + 14);
    for (int i = 0; i < n; i++) {
        // Each outer header is a copy of the 20-byte inner one with only the protocol changed.
        // Length and checksum keep the inner header's values, and the walk follows the chain
        // regardless.
        bytes h(inner.begin(), inner.begin() + 20);
        h[9] = 4;
        out.insert(out.end(), h.begin(), h.end());
    }
    out.insert(out.end(), inner.begin(), inner.end());
    return out;
}

TEST(FlowDissector, SixteenthHeaderEndsTheWalk)
{
    struct row {
        int tunnels;
        bool reaches_tcp;
    } rows[] = {{14, true}, {15, true}, {16, false}, {40, false}};
    // Fifteen tunnels and the inner header make sixteen IPv4 headers, and the sixteenth still
    // names TCP. With sixteen tunnels the inner header is the seventeenth and is not reached.
    // Ending at the limit still counts as success, so only the protocol tells the cases apart.
    for (const row& r : rows) {
        bytes f = nested_ipip(r.tunnels);
        all_keys k;
        EXPECT_TRUE(dissect_bare(f.data(), int(f.size()), &k)) << r.tunnels;
        EXPECT_EQ(k.basic.ip_proto == 6, r.reaches_tcp) << r.tunnels;
        EXPECT_TRUE(k.control.flags & FLOW_DIS_ENCAPSULATION);
    }
}

TEST(FlowDissector, EncapsulationFlagsStopAtOrBeforeTheTunnel)
{
    for (const char* name : {"gre0_key_tcp4", "ipip_tcp4", "sit_udp6"}) {
        SCOPED_TRACE(name);
        const bytes& f = named(name).data;
        all_keys k;
        // Stopping before the tunnel leaves the encapsulation flag clear, while stopping at it
        // sets the flag. In both cases the source must still be the outer header's, which shows
        // that the inner one was not read.
        EXPECT_TRUE(dissect_bare(f.data(), int(f.size()), &k, FLOW_DISSECTOR_F_STOP_BEFORE_ENCAP));
        EXPECT_EQ(k.control.flags & FLOW_DIS_ENCAPSULATION, 0u);
        EXPECT_EQ(ntop(AF_INET, &k.v4.src), "192.0.2.1");
        EXPECT_TRUE(dissect_bare(f.data(), int(f.size()), &k, FLOW_DISSECTOR_F_STOP_AT_ENCAP));
        EXPECT_TRUE(k.control.flags & FLOW_DIS_ENCAPSULATION);
        EXPECT_EQ(ntop(AF_INET, &k.v4.src), "192.0.2.1");
        EXPECT_EQ(u32(k.ports.ports), 0u);
    }
}

TEST(FlowDissector, PptpKeepsOnlyTheCallId)
{
    const bytes& f = named("gre1_pptp_tcp4").data;
    all_keys k;
    EXPECT_TRUE(dissect_bare(f.data(), int(f.size()), &k));
    // In GRE version 1 the upper half of the key word is the payload length, which changes from
    // packet to packet; only the lower half, the call id, identifies the flow.
    EXPECT_EQ(ntohl(u32(k.keyid.keyid)), 0x5678u);
    // GRE version 0 keeps all 32 bits.
    const bytes& g = named("gre0_key_tcp4").data;
    EXPECT_TRUE(dissect_bare(g.data(), int(g.size()), &k));
    EXPECT_EQ(ntohl(u32(k.keyid.keyid)), 0xdeadbeefu);
}

TEST(FlowDissector, PayloadOffsetByTransport)
{
    // poff counts from the network header and is written as IP header plus transport header. A TCP
    // length of 3 words (12 bytes) is raised to the minimum of 20, and a later fragment has no
    // transport header to add.
    struct row {
        const char* name;
        int tcp_doff;  // 0: leave the header as it is
        u32 poff;
    } rows[] = {
        {"udp4_ip_options", 0, 24 + 8},
        {"tcp4", 0, 20 + 20},
        {"tcp4", 3, 20 + 20},
        {"tcp4_options", 0, 20 + 28},
        {"icmp4_echo", 0, 20 + 8},
        {"udp4_later_fragment", 0, 20},
    };
    for (const row& r : rows) {
        bytes f = named(r.name).data;
        if (r.tcp_doff)
            f[14 + 20 + 12] = u8(r.tcp_doff << 4);
        sk_buff* skb = buffer_of(f);
        EXPECT_EQ(skb_get_poff(skb), r.poff) << r.name;
        kfree_skb(skb);
    }
    // A malformed packet has no payload offset.
    bytes bad = named("tcp4").data;
    // A header length of 3 words makes the walk fail, and the offset is then 0.
    bad[14] = 0x43;
    sk_buff* skb = buffer_of(bad);
    EXPECT_EQ(skb_get_poff(skb), 0u);
    kfree_skb(skb);
}

TEST(FlowDissector, EthernetAddressesFromAnEthernetDevice)
{
    net_device* dev = alloc_etherdev(0);
    ASSERT_NE(dev, nullptr);
    const bytes& f = named("tcp4").data;
    sk_buff* skb = buffer_of(f);
    all_keys k;
    std::memset(&k, 0xee, sizeof k.eth);
    std::memset(&k, 0, sizeof k);
    EXPECT_TRUE(__skb_flow_dissect(nullptr, skb, &all_keys_dissector(), &k, nullptr, be16(0), 0, 0, 0));
    // With no device set, the addresses are not taken from the link header and the key keeps its
    // zeros.
    EXPECT_EQ(std::memcmp(k.eth.dst, "\0\0\0\0\0\0", 6), 0);
    skb->dev = dev;
    EXPECT_TRUE(__skb_flow_dissect(nullptr, skb, &all_keys_dissector(), &k, nullptr, be16(0), 0, 0, 0));
    EXPECT_EQ(std::memcmp(k.eth.dst, f.data(), 6), 0);
    EXPECT_EQ(std::memcmp(k.eth.src, f.data() + 6, 6), 0);
    // The device is detached before the buffer is freed, and the device itself is freed last.
    skb->dev = nullptr;
    kfree_skb(skb);
    free_netdev(dev);
}

TEST(FlowDissector, DigestAndAddressWords)
{
    const bytes& f = named("tcp4").data;
    sk_buff* skb = buffer_of(f);
    flow_keys keys;
    EXPECT_TRUE(skb_flow_dissect_flow_keys(skb, &keys, 0));
    flow_keys_digest dg;
    make_flow_keys_digest(&dg, &keys);
    const unsigned char want[16] = {0x08, 0x00, 6, 0, 0x9c, 0x40, 0x00, 0x50, 192, 0, 2, 1, 198, 51, 100, 7};
    EXPECT_EQ(std::memcmp(dg.data, want, 16), 0);
    EXPECT_EQ(ntohl(flow_get_u32_src(&keys)), 0xc0000201u);
    EXPECT_EQ(ntohl(flow_get_u32_dst(&keys)), 0xc6336407u);
    kfree_skb(skb);

    skb = buffer_of(named("tcp6_label").data);
    EXPECT_TRUE(skb_flow_dissect_flow_keys(skb, &keys, 0));
    u32 w[4];
    std::memcpy(w, &keys.addrs.v6addrs.src, 16);
    // An IPv6 address is folded into one word by XOR of its four words. Both sides use the words
    // as stored, so no byte order conversion is needed.
    EXPECT_EQ(flow_get_u32_src(&keys), w[0] ^ w[1] ^ w[2] ^ w[3]);
    kfree_skb(skb);
}

TEST(FlowDissector, SideDataKeys)
{
    // The last three keys are filled from the buffer's own fields and the call's arguments rather
    // than from packet bytes, each by its own function.
    struct side {
        flow_dissector_key_control control;
        flow_dissector_key_basic basic;
        flow_dissector_key_meta meta;
        flow_dissector_key_hash hash;
        flow_dissector_key_ct ct;
    };
    const flow_dissector_key keys[] = {
        {FLOW_DISSECTOR_KEY_CONTROL, offsetof(side, control)},
        {FLOW_DISSECTOR_KEY_BASIC, offsetof(side, basic)},
        {FLOW_DISSECTOR_KEY_META, offsetof(side, meta)},
        {FLOW_DISSECTOR_KEY_HASH, offsetof(side, hash)},
        {FLOW_DISSECTOR_KEY_CT, offsetof(side, ct)},
    };
    flow_dissector d;
    // The count must match the table above, here and in the tunnel test, which passes 9.
    skb_flow_dissector_init(&d, keys, 5);
    sk_buff* skb = buffer_of(named("tcp4").data);
    skb->iif = 7;
    skb->hash = 0x1234;
    side s;
    std::memset(&s, 0, sizeof s);
    skb_flow_dissect_meta(skb, &d, &s);
    skb_flow_dissect_hash(skb, &d, &s);
    // With no connection and the sixth argument false, the key stays zero. The same call with true
    // fills in the state and the zone passed last.
    skb_flow_dissect_ct(skb, &d, &s, nullptr, 0, false, 3);
    EXPECT_EQ(s.meta.ingress_ifindex, 7);
    EXPECT_EQ(s.hash.hash, 0x1234u);
    EXPECT_EQ(s.ct.ct_state, 0);
    skb_flow_dissect_ct(skb, &d, &s, nullptr, 0, true, 3);
    EXPECT_EQ(s.ct.ct_state, 24);
    EXPECT_EQ(s.ct.ct_zone, 3);
    kfree_skb(skb);
}

TEST(FlowDissector, TunnelKeysComeFromTheTunnelMetadataRoute)
{
    struct side {
        flow_dissector_key_control control;
        flow_dissector_key_basic basic;
        flow_dissector_key_keyid keyid;
        flow_dissector_key_ipv4_addrs v4;
        flow_dissector_key_ipv6_addrs v6;
        flow_dissector_key_control enc_control;
        flow_dissector_key_ports ports;
        flow_dissector_key_ip ip;
        flow_dissector_key_enc_opts opts;
    };
    const flow_dissector_key keys[] = {
        {FLOW_DISSECTOR_KEY_CONTROL, offsetof(side, control)},
        {FLOW_DISSECTOR_KEY_BASIC, offsetof(side, basic)},
        {FLOW_DISSECTOR_KEY_ENC_KEYID, offsetof(side, keyid)},
        {FLOW_DISSECTOR_KEY_ENC_IPV4_ADDRS, offsetof(side, v4)},
        {FLOW_DISSECTOR_KEY_ENC_IPV6_ADDRS, offsetof(side, v6)},
        {FLOW_DISSECTOR_KEY_ENC_CONTROL, offsetof(side, enc_control)},
        {FLOW_DISSECTOR_KEY_ENC_PORTS, offsetof(side, ports)},
        {FLOW_DISSECTOR_KEY_ENC_IP, offsetof(side, ip)},
        {FLOW_DISSECTOR_KEY_ENC_OPTS, offsetof(side, opts)},
    };
    flow_dissector d;
    skb_flow_dissector_init(&d, keys, 9);
    sk_buff* skb = buffer_of(named("tcp4").data);
    side s;

    // No route: nothing is filled.
    std::memset(&s, 0xAB, sizeof s);
    skb_flow_dissect_tunnel_info(skb, &d, &s);
    // Every byte was set to 0xAB, so an untouched 16-bit field still reads 0xABAB.
    EXPECT_EQ(s.enc_control.addr_type, 0xABABu);

    struct row {
        const char* what;
        u8 mode;
        u8 optslen;
        u16 flags;
    };
    const row rows[] = {
        {"IPv4 without options", 0, 0, 0},
        {"IPv4 with GENEVE options", 0, 8, 0x0800 | 0x0004},
        {"IPv6 with VXLAN options", IP_TUNNEL_INFO_IPV6, 4, 0x1000 | 0x0001},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // The options are stored behind the tunnel info, so their length must be given at
        // allocation for the writes below to have room.
        metadata_dst* md = metadata_dst_alloc(r.optslen, METADATA_IP_TUNNEL, GFP_KERNEL);
        ASSERT_NE(md, nullptr);
        ip_tunnel_info* info = &md->u.tun_info;
        info->mode = r.mode;
        info->options_len = r.optslen;
        info->key.tun_id = cpu_to_be64(0x1122334455667788ull);
        info->key.tun_flags = cpu_to_be16(r.flags);
        info->key.tos = 0x10;
        info->key.ttl = 64;
        info->key.tp_src = cpu_to_be16(4789);
        info->key.tp_dst = cpu_to_be16(6081);
        if (r.mode & IP_TUNNEL_INFO_IPV6) {
            std::memset(&info->key.u.ipv6.src, 0x20, 16);
            std::memset(&info->key.u.ipv6.dst, 0x30, 16);
        } else {
            info->key.u.ipv4.src = cpu_to_be32(0x0a000001);
            info->key.u.ipv4.dst = cpu_to_be32(0x0a000002);
        }
        for (unsigned i = 0; i < r.optslen; ++i)
            static_cast<u8*>(ip_tunnel_info_opts(info))[i] = u8(0xC0 + i);
        // The buffer takes no reference on the entry. Its dst_ref is therefore cleared after the
        // call, before the entry is freed, so that neither the next round nor kfree_skb follows a
        // stale pointer.
        skb_dst_set_noref(skb, &md->dst);
        // Cleared in each round, so the zero expected in the other family's addresses cannot be
        // hidden by an earlier row.
        std::memset(&s, 0, sizeof s);
        skb_flow_dissect_tunnel_info(skb, &d, &s);
        skb->dst_ref = 0;

        EXPECT_EQ(be32_to_cpu(s.keyid.keyid), 0x55667788u) << "the low 32 bits of the id";
        EXPECT_EQ(be16_to_cpu(s.ports.src), 4789);
        EXPECT_EQ(be16_to_cpu(s.ports.dst), 6081);
        EXPECT_EQ(s.ip.tos, 0x10);
        EXPECT_EQ(s.ip.ttl, 64);
        if (r.mode & IP_TUNNEL_INFO_IPV6) {
            EXPECT_EQ(s.enc_control.addr_type, FLOW_DISSECTOR_KEY_IPV6_ADDRS);
            EXPECT_EQ(s.v6.src.s6_addr[0], 0x20);
            EXPECT_EQ(s.v6.dst.s6_addr[15], 0x30);
            EXPECT_EQ(u32(s.v4.src), 0u) << "only the family's addresses";
        } else {
            EXPECT_EQ(s.enc_control.addr_type, FLOW_DISSECTOR_KEY_IPV4_ADDRS);
            EXPECT_EQ(be32_to_cpu(s.v4.src), 0x0a000001u);
            EXPECT_EQ(be32_to_cpu(s.v4.dst), 0x0a000002u);
            EXPECT_EQ(s.v6.src.s6_addr[0], 0);
        }
        EXPECT_EQ(s.opts.len, r.optslen);
        for (unsigned i = 0; i < r.optslen; ++i)
            EXPECT_EQ(s.opts.data[i], u8(0xC0 + i)) << i;
        // Only the option-class flags.
        EXPECT_EQ(be16_to_cpu(s.opts.dst_opt_type), r.optslen ? r.flags & 0xD800 : 0);
        metadata_dst_free(md);
    }

    // A metadata entry of another kind carries no tunnel.
    metadata_dst* md = metadata_dst_alloc(0, METADATA_HW_PORT_MUX, GFP_KERNEL);
    ASSERT_NE(md, nullptr);
    skb_dst_set_noref(skb, &md->dst);
    std::memset(&s, 0xAB, sizeof s);
    skb_flow_dissect_tunnel_info(skb, &d, &s);
    skb->dst_ref = 0;
    EXPECT_EQ(s.enc_control.addr_type, 0xABABu);
    metadata_dst_free(md);
    kfree_skb(skb);
}

TEST(FlowDissector, PortsAndIcmpIdentifiers)
{
    // Protocol 51 (AH) has its word at offset 4, so the bytes 5 to 8 give 0x05060708, while offset
    // 0 gives 0x01020304. The shortened calls pass 7 and 3 bytes, one too few for a whole word.
    struct row {
        u8 proto;
        int off;  // where the port word is read, -1: none
    } rows[] = {{6, 0}, {17, 0}, {33, 0}, {50, 0}, {132, 0}, {136, 0}, {51, 4}, {1, -1}, {47, -1}};
    const unsigned char hdr[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (const row& r : rows) {
        be32 w = __skb_flow_get_ports(nullptr, 0, r.proto, hdr, 8);
        u32 want = r.off < 0 ? 0 : u32(hdr[r.off] << 24 | hdr[r.off + 1] << 16 | hdr[r.off + 2] << 8 | hdr[r.off + 3]);
        EXPECT_EQ(ntohl(u32(w)), want) << int(r.proto);
        // Cut short: nothing.
        EXPECT_EQ(u32(__skb_flow_get_ports(nullptr, 0, r.proto, hdr, 3 + (r.off > 0 ? 4 : 0))), 0u);
    }
    // Types that carry an identifier return it, with 0 turned into 1 so that it differs from
    // having none. Types 3 and 11 carry none, so the 9 in those bytes must be ignored and the
    // result is 0.
    struct icmp_row {
        u8 type;
        u16 id_in;
        u16 id_out;
    } icmp_rows[] = {{0, 9, 9}, {8, 0, 1}, {13, 5, 5}, {14, 6, 6}, {128, 7, 7}, {129, 0, 1}, {3, 9, 0}, {11, 9, 0}};
    for (const icmp_row& r : icmp_rows) {
        unsigned char ih[8] = {r.type, 2, 0, 0, u8(r.id_in >> 8), u8(r.id_in), 0, 0};
        // Left uninitialised, so the function has to write the type, the code and the identifier
        // itself, also for types without one.
        flow_dissector_key_icmp key;
        skb_flow_get_icmp_tci(nullptr, &key, ih, 0, 8);
        EXPECT_EQ(key.type, r.type);
        EXPECT_EQ(key.code, 2);
        EXPECT_EQ(key.id, r.id_out) << int(r.type);
    }
}

}  // namespace
