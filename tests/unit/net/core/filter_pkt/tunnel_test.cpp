// The tunnel metadata helpers: keys set through the shared per-processor
// metadata route and read back in every record size, keys and options of a
// metadata route made the way a collect-metadata tunnel device makes one,
// the refusals with their zeroed buffers; event output's argument checks
// and the packet copy it hands to the runtime.
#include <gtest/gtest.h>

#include <random>

#include <orvek/af_unix.h>
#include <orvek/byteorder.h>
#include <orvek/dst_metadata.h>
#include <orvek/ip_tunnels.h>
#include <orvek/skbuff.h>
#include <orvek/net_namespace.h>
#include <orvek/xdp.h>
#include <orvek/xfrm.h>

#include <orvek/bpf_protos.h>

#include "filter_pkt.h"
#include "pkt_support.h"
#include "skb_support.h"

namespace tunnel_test {
namespace {

using namespace pkt_test;
using bytes = std::vector<unsigned char>;

// Each test runs helpers by program type and number through call(), or calls a kernel function
// directly, then checks the return code and the memory written. small_skb supplies most of the
// packets and key_rec is the layout that tunnel keys travel in. A key goes in through set-key, is
// inspected in the packet's ip_tunnel_info, and comes back through get-key with the two addresses
// swapped. Output buffers are mostly prefilled with 0xee, so that zeroing, short writes and
// overruns all show. Order matters for options, which are accepted only after a set-key has
// attached the shared route.
constexpr u32 XDP = BPF_PROG_TYPE_XDP;
constexpr u32 LWT_XMIT = BPF_PROG_TYPE_LWT_XMIT;

u64 ctx(void* p) { return ptr_arg(p); }

// The program's record, as a program lays it out.
struct key_rec {
    // Holds the low 32 bits of the 64-bit tunnel id, in host byte order.
    u32 tunnel_id;
    // An IPv4 address uses only the first word and is in host order, while an IPv6 address fills
    // all four words in wire order.
    u32 remote_ip[4];
    u8 tos;
    u8 ttl;
    // Must be 0 in the IPv6 set below. A get leaves it 0 unless flag 0x10 asks for the tunnel
    // flags here.
    u16 ext;
    u32 label;
    // Starts at offset 28, so of the sizes read back below only the full 44 bytes reach it.
    u32 local_ip[4];
};
// 4 + 16 + 1 + 1 + 2 + 4 + 16 = 44, so there is no padding, and the short sizes used below can be
// taken as plain prefixes of the record.
static_assert(sizeof(key_rec) == 44);

// Returns a 60-byte packet that the caller must free. It has no route attached, which the refusal
// tests depend on. The bytes are plain 0x11 filler; only the header offsets and the protocol field
// make it look like IPv4 over Ethernet.
sk_buff* small_skb()
{
    sk_buff* skb = alloc_skb(128, GFP_KERNEL);
    skb_reserve(skb, 32);
    std::memset(skb_put(skb, 60), 0x11, 60);
    skb_reset_mac_header(skb);
    // The offset counts from the current data pointer, which is still at the MAC header, so 14
    // skips the Ethernet header.
    skb_set_network_header(skb, 14);
    skb->protocol = cpu_to_be16(0x0800);
    return skb;
}

bool all_zero(const void* p, size_t n)
{
    const auto* b = static_cast<const unsigned char*>(p);
    return std::all_of(b, b + n, [](unsigned char c) { return c == 0; });
}

TEST(TunnelKey, SetThroughTheSharedRouteAndReadBackInEverySize)
{
    sk_buff* skb = small_skb();
    key_rec k{};
    k.tunnel_id = 0xabcdef01;
    k.remote_ip[0] = 0x0a000001;  // 10.0.0.1
    k.local_ip[0] = 0xc0a80102;   // 192.168.1.2
    k.tos = 0x10;
    k.ttl = 33;
    // The set flags are 0x10 (no key) and 0x4 (do not fragment). The same 0x10 means something
    // else on a get, where it asks for the tunnel flags in ext.
    ASSERT_EQ(call(TC, BPF_FUNC_skb_set_tunnel_key, ctx(skb), ptr_arg(&k), sizeof k, 0x14), 0);
    const ip_tunnel_info* info = skb_tunnel_info(skb);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(skb_metadata_dst(skb), bpf_skb_tunnel_md_dst) << "the shared route is attached";
    EXPECT_EQ(be16_to_cpu(info->key.tun_flags), 0x2101) << "no key, do not fragment";
    EXPECT_EQ(info->mode, IP_TUNNEL_INFO_TX);
    EXPECT_EQ(be64_to_cpu(info->key.tun_id), 0xabcdef01ull);
    EXPECT_EQ(info->key.u.ipv4.dst, cpu_to_be32(0x0a000001));
    EXPECT_EQ(info->key.u.ipv4.src, cpu_to_be32(0xc0a80102));
    EXPECT_EQ(info->key.flow_flags, 1);
    // Read back: the full record with the flags, then the short layouts.
    // A get reads a received packet's view: remote is the outer source,
    // which a set for sending gives as its local address.
    key_rec r;
    // The prefill makes a field the helper leaves unwritten show up as 0xee instead of passing as
    // a zero.
    std::memset(&r, 0xee, sizeof r);
    ASSERT_EQ(call(TC, BPF_FUNC_skb_get_tunnel_key, ctx(skb), ptr_arg(&r), sizeof r, 0x10), 0);
    EXPECT_EQ(r.tunnel_id, k.tunnel_id);
    EXPECT_EQ(r.remote_ip[0], k.local_ip[0]);
    EXPECT_EQ(r.local_ip[0], k.remote_ip[0]);
    // An IPv4 get writes one address word and must clear the other three, 12 bytes, so that no old
    // contents stay in the program's record.
    EXPECT_TRUE(all_zero(&r.remote_ip[1], 12));
    EXPECT_EQ(r.tos, 0x10);
    EXPECT_EQ(r.ttl, 33);
    EXPECT_EQ(r.ext, 0x2101);
    EXPECT_EQ(r.label, 0u);
    // Each size ends at a field boundary: 8 holds the id and one address word, 22 goes up to ttl,
    // 24 adds ext and 28 adds label.
    for (u32 size : {8u, 22u, 24u, 28u}) {
        SCOPED_TRACE(size);
        unsigned char buf[48];
        std::memset(buf, 0xee, sizeof buf);
        ASSERT_EQ(call(TC, BPF_FUNC_skb_get_tunnel_key, ctx(skb), ptr_arg(buf), size, 0), 0);
        key_rec full{};
        // Copying the prefix into a zeroed record lets the fields be read by name. ttl sits at
        // offset 21, so it is looked at only from size 22 on.
        std::memcpy(&full, buf, size);
        EXPECT_EQ(full.tunnel_id, k.tunnel_id);
        EXPECT_EQ(full.remote_ip[0], k.local_ip[0]);
        EXPECT_EQ(buf[size], 0xee) << "nothing past the size is written";
        if (size >= 22) {
            EXPECT_EQ(full.ttl, 33);
        }
    }
    // Flags 0x2 clears the checksum bit, 0x8 adds sequence numbers.
    ASSERT_EQ(call(TC, BPF_FUNC_skb_set_tunnel_key, ctx(skb), ptr_arg(&k), 8, 0x2 | 0x8), 0);
    // Compared with the first set, the key bit 0x4 is back because 0x10 was not given, the
    // do-not-fragment bit 0x100 is gone and the checksum bit 0x1 is cleared. The flags are
    // therefore built afresh by each set and not merged with the previous ones.
    EXPECT_EQ(be16_to_cpu(skb_tunnel_info(skb)->key.tun_flags), 0x2004 | 0x8);
    EXPECT_EQ(skb_tunnel_info(skb)->key.ttl, 0) << "a short record is zero-extended";
    kfree_skb(skb);
}

// Goes through the refusals first, while the packet has no route, so that a null route afterwards
// proves that none of them attached anything. The accepted set and the reads follow on the same
// packet.
TEST(TunnelKey, Ipv6KeysAndTheirRefusals)
{
    sk_buff* skb = small_skb();
    key_rec k{};
    k.tunnel_id = 7;
    // IPv6 addresses are in wire order, unlike IPv4 ones.
    k.remote_ip[0] = u32(cpu_to_be32(0xfd000000));
    k.remote_ip[3] = u32(cpu_to_be32(1));
    k.local_ip[0] = u32(cpu_to_be32(0xfd000000));
    k.local_ip[3] = u32(cpu_to_be32(2));
    // The top 12 bits are set on purpose: 0xfff12345 & 0xfffff leaves 0x12345, the value expected
    // in the route and in the read-back.
    k.label = 0xfff12345;
    // A label needs the IPv6 flag; the reserved field must be 0.
    EXPECT_EQ(call(TC, BPF_FUNC_skb_set_tunnel_key, ctx(skb), ptr_arg(&k), sizeof k, 0), -EINVAL);
    k.ext = 1;
    EXPECT_EQ(call(TC, BPF_FUNC_skb_set_tunnel_key, ctx(skb), ptr_arg(&k), sizeof k, 1), -EINVAL);
    k.ext = 0;
    EXPECT_EQ(call(TC, BPF_FUNC_skb_set_tunnel_key, ctx(skb), ptr_arg(&k), sizeof k, 0x20), -EINVAL);
    // 40 lies between the accepted sizes 28 and 44 and would cut the local address short, so it is
    // refused and not rounded.
    EXPECT_EQ(call(TC, BPF_FUNC_skb_set_tunnel_key, ctx(skb), ptr_arg(&k), 40, 1), -EINVAL);
    EXPECT_EQ(skb_dst(skb), nullptr) << "a refused set attaches nothing";
    ASSERT_EQ(call(TC, BPF_FUNC_skb_set_tunnel_key, ctx(skb), ptr_arg(&k), sizeof k, 1), 0);
    const ip_tunnel_info* info = skb_tunnel_info(skb);
    EXPECT_EQ(info->mode, IP_TUNNEL_INFO_TX | IP_TUNNEL_INFO_IPV6);
    EXPECT_EQ(be32_to_cpu(info->key.label), 0x12345u) << "the label is cut to 20 bits";
    // Bytes 0 and 15 are the two ends of the address, so a swap within words or of the word order
    // would show here.
    EXPECT_EQ(info->key.u.ipv6.dst.s6_addr[0], 0xfd);
    EXPECT_EQ(info->key.u.ipv6.dst.s6_addr[15], 1);
    EXPECT_EQ(info->key.u.ipv6.src.s6_addr[15], 2);
    key_rec r{};
    ASSERT_EQ(call(TC, BPF_FUNC_skb_get_tunnel_key, ctx(skb), ptr_arg(&r), sizeof r, 1), 0);
    // The swap seen with IPv4 holds here too: the address set as local, ending in 2, is read as
    // remote.
    EXPECT_EQ(r.remote_ip[3], u32(cpu_to_be32(2))) << "the outer source";
    EXPECT_EQ(r.local_ip[3], u32(cpu_to_be32(1)));
    EXPECT_EQ(std::memcmp(r.local_ip, &info->key.u.ipv6.dst, 16), 0) << "copied byte for byte";
    EXPECT_EQ(r.label, 0x12345u);
    // Size 8 cannot hold an IPv6 address; the family must match the flag.
    unsigned char buf[44];
    std::memset(buf, 0xee, sizeof buf);
    EXPECT_EQ(call(TC, BPF_FUNC_skb_get_tunnel_key, ctx(skb), ptr_arg(buf), 8, 1), -EINVAL);
    EXPECT_TRUE(all_zero(buf, 8));
    std::memset(buf, 0xee, sizeof buf);
    // The size is fine for either family. The error is -EPROTO because the route holds IPv6
    // addresses and flags 0 asks for IPv4, and the buffer is still zeroed.
    EXPECT_EQ(call(TC, BPF_FUNC_skb_get_tunnel_key, ctx(skb), ptr_arg(buf), 44, 0), -EPROTO);
    EXPECT_TRUE(all_zero(buf, 44));
    kfree_skb(skb);

    // Without tunnel metadata: -EINVAL and a zeroed buffer.
    skb = small_skb();
    std::memset(buf, 0xee, sizeof buf);
    EXPECT_EQ(call(TC, BPF_FUNC_skb_get_tunnel_key, ctx(skb), ptr_arg(buf), 44, 0), -EINVAL);
    EXPECT_TRUE(all_zero(buf, 44));
    kfree_skb(skb);
}

// A received packet's metadata route as a collect-metadata tunnel device
// attaches it: IPv4 outer addresses and GENEVE options.
TEST(TunnelKey, AReceivedMetadataRouteReadsBack)
{
    // Room for 8 option bytes is allocated with the route, and the test fills only 4 of them.
    metadata_dst* md = metadata_dst_alloc(8, METADATA_IP_TUNNEL, GFP_KERNEL);
    ASSERT_NE(md, nullptr);
    ip_tunnel_info* info = &md->u.tun_info;
    info->key.tun_id = cpu_to_be64(0x1122334455ull);
    info->key.u.ipv4.src = cpu_to_be32(0x0a010101);
    info->key.u.ipv4.dst = cpu_to_be32(0x0a020202);
    // The GENEVE bit is what makes the options visible to get-opt. The length alone does not, as
    // the end of this test shows.
    info->key.tun_flags = cpu_to_be16(0x4 | TUNNEL_GENEVE_OPT);
    info->key.ttl = 9;
    info->options_len = 4;
    const unsigned char opt[4] = {1, 2, 3, 4};
    std::memcpy(ip_tunnel_info_opts(info), opt, 4);
    sk_buff* skb = small_skb();
    // The packet takes over the reference from the allocation, so kfree_skb at the end also
    // releases the route and the test must not release it itself.
    skb_dst_set(skb, &md->dst);
    key_rec r{};
    ASSERT_EQ(call(TC, BPF_FUNC_skb_get_tunnel_key, ctx(skb), ptr_arg(&r), sizeof r, 0), 0);
    EXPECT_EQ(r.tunnel_id, 0x22334455u) << "the low 32 bits of the id";
    EXPECT_EQ(r.remote_ip[0], 0x0a010101u) << "remote is the outer source";
    EXPECT_EQ(r.local_ip[0], 0x0a020202u);
    EXPECT_EQ(r.ttl, 9);
    EXPECT_EQ(r.ext, 0) << "flags only with 0x10";
    unsigned char buf[8];
    std::memset(buf, 0xee, sizeof buf);
    // The return value is the option length, 4, not the buffer size, and the unused tail of the
    // buffer is cleared.
    EXPECT_EQ(call(TC, BPF_FUNC_skb_get_tunnel_opt, ctx(skb), ptr_arg(buf), 8), 4);
    EXPECT_EQ(std::memcmp(buf, opt, 4), 0);
    EXPECT_TRUE(all_zero(buf + 4, 4));
    std::memset(buf, 0xee, sizeof buf);
    // A buffer of 3 cannot hold the 4 option bytes. Nothing is truncated: the call fails and
    // zeroes what it was given.
    EXPECT_EQ(call(TC, BPF_FUNC_skb_get_tunnel_opt, ctx(skb), ptr_arg(buf), 3), -ENOMEM);
    EXPECT_TRUE(all_zero(buf, 3));
    // set-opt writes only into the shared route.
    EXPECT_EQ(call(TC, BPF_FUNC_skb_set_tunnel_opt, ctx(skb), ptr_arg(opt), 4), -EINVAL);
    // info still points into the route attached to the packet, so this changes what the next call
    // sees. options_len stays 4, yet without an option bit the answer is -ENOENT.
    info->key.tun_flags = cpu_to_be16(0x4);
    EXPECT_EQ(call(TC, BPF_FUNC_skb_get_tunnel_opt, ctx(skb), ptr_arg(buf), 8), -ENOENT);
    EXPECT_TRUE(all_zero(buf, 8));
    kfree_skb(skb);
}

TEST(TunnelOpt, SetAfterSetKeyOnly)
{
    sk_buff* skb = small_skb();
    // Larger than the longest length passed below, 256. The first 252 bytes are 1 to 252, none of
    // them zero, so copied bytes cannot be mistaken for a cleared tail.
    unsigned char opt[260];
    for (unsigned i = 0; i < sizeof opt; i++)
        opt[i] = u8(i + 1);
    EXPECT_EQ(call(LWT_XMIT, BPF_FUNC_skb_set_tunnel_opt, ctx(skb), ptr_arg(opt), 8), -EINVAL)
        << "before any set-key";
    unsigned char buf[8];
    EXPECT_EQ(call(LWT_XMIT, BPF_FUNC_skb_get_tunnel_opt, ctx(skb), ptr_arg(buf), 8), -ENOENT);
    key_rec k{};
    k.tunnel_id = 5;
    ASSERT_EQ(call(LWT_XMIT, BPF_FUNC_skb_set_tunnel_key, ctx(skb), ptr_arg(&k), sizeof k, 0), 0);
    // Option lengths must be a multiple of 4, so 6 is -EINVAL. 256 passes that rule but is too
    // long and gives -ENOMEM, while 252 is accepted.
    EXPECT_EQ(call(LWT_XMIT, BPF_FUNC_skb_set_tunnel_opt, ctx(skb), ptr_arg(opt), 6), -EINVAL);
    EXPECT_EQ(call(LWT_XMIT, BPF_FUNC_skb_set_tunnel_opt, ctx(skb), ptr_arg(opt), 256), -ENOMEM);
    ASSERT_EQ(call(LWT_XMIT, BPF_FUNC_skb_set_tunnel_opt, ctx(skb), ptr_arg(opt), 252), 0);
    const ip_tunnel_info* info = skb_tunnel_info(skb);
    EXPECT_EQ(info->options_len, 252);
    // Comparing with the whole mask requires all of its bits to be set, unlike the received route
    // above, which carries a single option type.
    EXPECT_EQ(be16_to_cpu(info->key.tun_flags) & TUNNEL_OPTIONS_PRESENT, TUNNEL_OPTIONS_PRESENT);
    unsigned char back[256];
    // The buffer is 4 bytes longer than the options, which lets the test check the cleared tail as
    // well as the length returned.
    EXPECT_EQ(call(LWT_XMIT, BPF_FUNC_skb_get_tunnel_opt, ctx(skb), ptr_arg(back), 256), 252);
    EXPECT_EQ(std::memcmp(back, opt, 252), 0);
    EXPECT_TRUE(all_zero(back + 252, 4));
    // A new set-key clears the options.
    ASSERT_EQ(call(LWT_XMIT, BPF_FUNC_skb_set_tunnel_key, ctx(skb), ptr_arg(&k), sizeof k, 0), 0);
    EXPECT_EQ(skb_tunnel_info(skb)->options_len, 0);
    kfree_skb(skb);
}

// ---- Transform states ------------------------------------------------------------------------------

TEST(XfrmState, TheStatesOfTheSecurityPath)
{
    struct rec {
        u32 reqid;
        u32 spi;
        u16 family;
        u16 ext;
        u32 remote[4];
    };
    // 4 + 4 + 2 + 2 + 16 = 28 bytes without padding. The helper takes this size only; 24 is
    // refused below.
    static_assert(sizeof(rec) == 28);
    sk_buff* skb = small_skb();
    rec r;
    std::memset(&r, 0xee, sizeof r);
    EXPECT_EQ(call(TC, BPF_FUNC_skb_get_xfrm_state, ctx(skb), 0, ptr_arg(&r), sizeof r, 0), -EINVAL)
        << "not received through a state";
    EXPECT_TRUE(all_zero(&r, sizeof r));
    xfrm_state* x4 = xfrm_state_alloc(&init_net);
    x4->props.reqid = 77;
    x4->id.spi = cpu_to_be32(0x1234);
    x4->props.family = AF_INET;
    x4->props.saddr.a4 = cpu_to_be32(0x0a000009);
    xfrm_state* x6 = xfrm_state_alloc(&init_net);
    x6->props.reqid = 78;
    x6->props.family = AF_INET6;
    x6->props.saddr.in6.s6_addr[0] = 0xfd;
    x6->props.saddr.in6.s6_addr[15] = 9;
    // Gives the packet a security path of its own. Each state is stored at the current depth,
    // which is then raised, so depth is the number of valid indexes.
    sec_path* sp = secpath_set(skb);
    ASSERT_NE(sp, nullptr);
    sp->states[sp->depth++] = x4;
    // One decryption: index 1 is beyond it.
    std::memset(&r, 0xee, sizeof r);
    EXPECT_EQ(call(TC, BPF_FUNC_skb_get_xfrm_state, ctx(skb), 1, ptr_arg(&r), sizeof r, 0), -EINVAL);
    EXPECT_TRUE(all_zero(&r, sizeof r));
    // No flags are defined for this helper, so a nonzero value is refused even for an index that
    // exists.
    EXPECT_EQ(call(TC, BPF_FUNC_skb_get_xfrm_state, ctx(skb), 0, ptr_arg(&r), sizeof r, 1), -EINVAL);
    EXPECT_EQ(call(TC, BPF_FUNC_skb_get_xfrm_state, ctx(skb), 0, ptr_arg(&r), 24, 0), -EINVAL);
    std::memset(&r, 0xee, sizeof r);
    ASSERT_EQ(call(TC, BPF_FUNC_skb_get_xfrm_state, ctx(skb), 0, ptr_arg(&r), sizeof r, 0), 0);
    EXPECT_EQ(r.reqid, 77u);
    // The SPI and the IPv4 address are handed over in wire order, unlike the tunnel key's IPv4
    // addresses, which are converted to host order.
    EXPECT_EQ(r.spi, u32(cpu_to_be32(0x1234)));
    EXPECT_EQ(r.family, AF_INET);
    EXPECT_EQ(r.ext, 0);
    EXPECT_EQ(r.remote[0], u32(cpu_to_be32(0x0a000009)));
    EXPECT_TRUE(all_zero(&r.remote[1], 12));
    sp->states[sp->depth++] = x6;
    // Index 1 was refused a moment ago and works now only because depth has become 2.
    ASSERT_EQ(call(TC, BPF_FUNC_skb_get_xfrm_state, ctx(skb), 1, ptr_arg(&r), sizeof r, 0), 0);
    EXPECT_EQ(r.reqid, 78u);
    EXPECT_EQ(r.family, AF_INET6);
    EXPECT_EQ(std::memcmp(r.remote, x6->props.saddr.in6.s6_addr, 16), 0);
    // The path drops its references with the packet; the states were
    // never in the table.
    x4->walk.state = XFRM_STATE_DEAD;
    // Both states have to be marked before the packet is freed, since their last references go
    // with it.
    x6->walk.state = XFRM_STATE_DEAD;
    kfree_skb(skb);
}

// ---- Kernel functions ------------------------------------------------------------------------------

TEST(NetKfuncs, PacketDynptrsAndTheirRegistration)
{
    sk_buff* skb = small_skb();
    bpf_dynptr_kern d;
    std::memset(&d, 0xee, sizeof d);
    // Flags must be 0. On refusal the dynptr is overwritten, so the 0xee filler must not survive
    // as a pointer or a size.
    EXPECT_EQ(bpf_dynptr_from_skb(skb, 1, &d), -EINVAL);
    EXPECT_EQ(d.data, nullptr) << "a refused dynptr is null";
    EXPECT_EQ(__bpf_dynptr_size(&d), 0u);
    ASSERT_EQ(bpf_dynptr_from_skb(skb, 0, &d), 0);
    // data holds the sk_buff itself and not the address of its bytes.
    EXPECT_EQ(d.data, skb);
    EXPECT_EQ(__bpf_dynptr_size(&d), skb->len);
    // The size word also carries the type and the read-only bit. The shift binds before the mask,
    // so this picks out the three type bits, while __bpf_dynptr_size leaves them out.
    EXPECT_EQ(d.size >> DYNPTR_TYPE_SHIFT & 7, u32(BPF_DYNPTR_TYPE_SKB));
    EXPECT_EQ(d.size & DYNPTR_RDONLY_BIT, 0u);
    ASSERT_EQ(bpf_dynptr_from_skb_rdonly(skb, 0, &d), 0);
    EXPECT_NE(d.size & DYNPTR_RDONLY_BIT, 0u);
    EXPECT_EQ(bpf_dynptr_from_skb_rdonly(skb, 2, &d), -EINVAL);
    kfree_skb(skb);

    alignas(8) static unsigned char page_buf[4096];
    xdp_rxq_info rxq{};
    xdp_buff xdp{};
    xdp.data_hard_start = page_buf;
    xdp.data = xdp.data_meta = page_buf + 256;
    xdp.data_end = page_buf + 300;
    xdp.frame_sz = 4096;
    xdp.rxq = &rxq;
    ASSERT_EQ(bpf_dynptr_from_xdp(&xdp, 0, &d), 0);
    // 300 - 256 = 44 bytes between data and data_end; the headroom is not counted.
    EXPECT_EQ(__bpf_dynptr_size(&d), 44u);
    EXPECT_EQ(d.size >> DYNPTR_TYPE_SHIFT & 7, u32(BPF_DYNPTR_TYPE_XDP));
    EXPECT_EQ(bpf_dynptr_from_xdp(&xdp, 1, &d), -EINVAL);
    EXPECT_EQ(d.data, nullptr);
    // The sets are empty in this image: registering them again succeeds.
    EXPECT_EQ(bpf_kfunc_init(), 0);
}

TEST(NetKfuncs, SunPathOfALocalAddress)
{
    struct sock local{}, inet{};
    local.sk_family = AF_UNIX;
    inet.sk_family = AF_INET;
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    // The length starts at 4, a value none of the calls below produces, so an update is easy to
    // tell from an untouched field.
    bpf_sock_addr_kern sa{&local, reinterpret_cast<sockaddr*>(&un), 4};
    // One byte longer than the largest accepted path, so the array also covers the refused size
    // UNIX_PATH_MAX + 1.
    const u8 path[UNIX_PATH_MAX + 1] = "/run/orvek.sock";
    EXPECT_EQ(bpf_sock_addr_set_sun_path(&sa, path, 15), 0);
    EXPECT_EQ(std::string(un.sun_path, 15), "/run/orvek.sock");
    // The address length is the 2-byte family plus the path: 2 + 15 = 17, and 2 + 108 = 110 for a
    // path that fills sun_path with no terminator.
    EXPECT_EQ(sa.uaddrlen, 17u);
    EXPECT_EQ(bpf_sock_addr_set_sun_path(&sa, path, UNIX_PATH_MAX), 0);
    EXPECT_EQ(sa.uaddrlen, 110u);
    // Nothing changes on a refusal.
    for (u32 size : {0u, UNIX_PATH_MAX + 1})
        EXPECT_EQ(bpf_sock_addr_set_sun_path(&sa, path, size), -EINVAL) << size;
    // Only the socket's family differs now. The length of 3 would be accepted for the AF_UNIX
    // socket, so the refusal comes from the family.
    sa.sk = &inet;
    EXPECT_EQ(bpf_sock_addr_set_sun_path(&sa, path, 3), -EINVAL);
    EXPECT_EQ(sa.uaddrlen, 110u);
}

// ---- Event output -------------------------------------------------------------------------------------

TEST(EventOutput, ArgumentChecksBeforeTheRuntime)
{
    sk_buff* skb = small_skb();
    const u64 len = u64(skb->len);
    // The flags word has the index in its low 32 bits and the number of packet bytes to append
    // from bit 32 up. Bit 52 lies above that length field and is refused.
    EXPECT_EQ(call(TC, BPF_FUNC_perf_event_output, ctx(skb), 0, 1ull << 52, 0, 0), -EINVAL);
    // Asks for 61 bytes of a 60-byte packet, one too many, hence -EFAULT. Exactly 60 passes this
    // check.
    EXPECT_EQ(call(TC, BPF_FUNC_perf_event_output, ctx(skb), 0, (len + 1) << 32, 0, 0), -EFAULT);
    // This build has no perf events: the runtime's answer comes back.
    EXPECT_EQ(call(TC, BPF_FUNC_perf_event_output, ctx(skb), 0, len << 32 | 0xffffffffu, 0, 0), -ENOTSUPP);
    EXPECT_EQ(call(BPF_PROG_TYPE_SOCKET_FILTER, BPF_FUNC_perf_event_output, ctx(skb), 0, 1ull << 52, 0, 0),
              -EINVAL);
    kfree_skb(skb);

    alignas(8) static unsigned char page_buf[4096];
    xdp_rxq_info rxq{};
    xdp_buff xdp{};
    xdp.data_hard_start = page_buf;
    xdp.data = xdp.data_meta = page_buf + 256;
    xdp.data_end = page_buf + 356;
    xdp.frame_sz = 4096;
    xdp.rxq = &rxq;
    EXPECT_EQ(call(XDP, BPF_FUNC_perf_event_output, ctx(&xdp), 0, 1ull << 52, 0, 0), -EINVAL);
    EXPECT_EQ(call(XDP, BPF_FUNC_perf_event_output, ctx(&xdp), 0, 101ull << 32, 0, 0), -EFAULT);
    // data_end - data is 100, so 101 fails and 100 gets through. -ENOTSUPP here means that the
    // argument checks were passed.
    EXPECT_EQ(call(XDP, BPF_FUNC_perf_event_output, ctx(&xdp), 0, 100ull << 32, 0, 0), -ENOTSUPP);
}

TEST(EventOutput, ThePacketCopyReadsEveryShape)
{
    // The fixed seed makes a failing round repeat on the next run.
    std::mt19937 rng(25);
    for (int round = 0; round < 100; round++) {
        bytes model(1 + rng() % 5000);
        for (auto& c : model)
            c = u8(rng());
        sk_buff* skb = skbtest::build_split(model, rng);
        unsigned long off = rng() % model.size();
        // The + 1 lets the range end exactly at the packet's end and also lets it be empty. With
        // size 10 and off 7, n is 0 to 3.
        unsigned long n = rng() % (model.size() - off + 1);
        // The extra byte is a guard that shows a write beyond n.
        bytes out(n + 1, 0xee);
        // The return value is the number of bytes not copied, so 0 means success.
        ASSERT_EQ(bpf_skb_copy(out.data(), skb, off, n), 0ul);
        ASSERT_EQ(std::memcmp(out.data(), model.data() + off, n), 0);
        EXPECT_EQ(out[n], 0xee);
        // Past the end the copy fails with its length.
        EXPECT_EQ(bpf_skb_copy(out.data(), skb, model.size() - 1, 2), 2ul);
        kfree_skb(skb);
    }
}

}  // namespace
}  // namespace tunnel_test
