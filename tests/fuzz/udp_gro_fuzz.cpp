// Frames through UDP receive coalescing on a NAPI context, then every
// coalesced buffer through UDP segmentation. Flows of UDP datagrams (one
// source address, a source port per flow) arrive interleaved with raw IPv4
// packets of the input's own making; whatever the lengths, layouts,
// checksums and device features, each flow's datagrams must come out of
// the segmenter exactly as they went in (as a multiset: a datagram that
// is not merged may pass an aggregate still held), every segment with good
// IPv4 and UDP checksums. The sanitizers and the memory check watch the
// rest.
//
// Input: a settings byte (bit 0: rx-udp-gro-forwarding, bit 1:
// rx-gro-list, bit 2: segment with scatter-gather, bits 3-4: the flows'
// destination port - one no socket has, that of a socket with UDP_GRO on,
// that of a plain socket, or one of the three by flow), then records of a
// control byte (bits 0-1: layout - linear, one page fragment, three page
// fragments; bits 2-4: flow; bit 5: a raw IPv4 packet of the record's bytes
// instead; bit 6: flush the held frames after this record; bit 7: the
// datagram carries no checksum), a length byte, then that many bytes.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include <orvek/bottom_half.h>
#include <orvek/etherdevice.h>
#include <orvek/gro.h>
#include <orvek/inet.h>
#include <orvek/net.h>
#include <orvek/netdevice.h>
#include <orvek/page_alloc.h>
#include <orvek/socket_abi.h>
#include <orvek/sockptr.h>
#include <orvek/start.h>
#include <orvek/udp.h>

#include "fuzz_boot.h"
#include "fuzz_netdev.h"
#include "fuzz_support.h"

namespace orvek {
namespace {

using bytes = std::vector<u8>;

constexpr u8 FLOW_SRC[4] = {10, 1, 1, 1}, RAW_SRC[4] = {10, 9, 9, 9}, DST[4] = {10, 1, 1, 2};
// Destination ports: DPORT has no socket, DPORT + 1 a socket with UDP_GRO
// on, DPORT + 2 a plain one.
constexpr unsigned FLOW_PORT0 = 7000, DPORT = 9000;

using fuzz_input = fuzz::input_cursor;

net_device* dev;
napi_struct napi;
socket* socks[2];
packet_type tap;
netdev_features_t seg_features;
std::map<unsigned, std::vector<bytes>> got;

unsigned fold(unsigned long s)
{
    while (s >> 16)
        s = (s & 0xFFFF) + (s >> 16);
    return unsigned(s);
}
unsigned long sum16(const u8* p, size_t n, unsigned long s = 0)
{
    for (size_t i = 0; i < n; i += 2)
        s += unsigned(p[i] << 8 | (i + 1 < n ? p[i + 1] : 0));
    return s;
}
unsigned get16(const u8* p) { return unsigned(p[0] << 8 | p[1]); }
void put16(u8* p, unsigned v)
{
    p[0] = u8(v >> 8);
    p[1] = u8(v);
}

// The flow of a packet from the flow source, or -1.
int flow_of(const u8* ip, size_t len)
{
    if (len < 28 || ip[0] != 0x45 || ip[9] != 17 || std::memcmp(ip + 12, FLOW_SRC, 4))
        return -1;
    return int(get16(ip + 20)) - int(FLOW_PORT0);
}

// A segment leaving the segmenter: its checksums, then its payload for the
// flow's record.
void check_segment(sk_buff* s, bool flow)
{
    if (s->ip_summed == CHECKSUM_PARTIAL && skb_checksum_help(s))
        std::abort();
    int off = skb_network_offset(s);
    bytes b(s->len - unsigned(off));
    if (skb_copy_bits(s, off, b.data(), int(b.size())))
        std::abort();
    if (!flow)
        return;
    if (b.size() < 28 || fold(sum16(b.data(), 20)) != 0xffff || get16(&b[2]) != b.size() ||
        get16(&b[24]) != b.size() - 20) {
        std::fprintf(stderr, "udp_gro: segment of %u bytes with a bad IPv4 or UDP header\n", unsigned(b.size()));
        std::abort();
    }
    unsigned ulen = unsigned(b.size() - 20);
    if (get16(&b[26]) && fold(sum16(&b[20], ulen, sum16(&b[12], 8) + 17 + ulen)) != 0xffff) {
        std::fprintf(stderr, "udp_gro: segment of %u bytes with a bad UDP checksum\n", unsigned(b.size()));
        std::abort();
    }
    got[unsigned(flow_of(b.data(), b.size()))].emplace_back(b.begin() + 28, b.end());
}

sk_buff* new_skb(const u8* hdr, unsigned hlen, const sk_buff* from, unsigned len)
{
    sk_buff* n = alloc_skb(hlen + len + 64, GFP_ATOMIC);
    if (!n)
        std::abort();
    skb_reserve(n, 32);
    if (hlen)
        std::memcpy(skb_put(n, hlen), hdr, hlen);
    if (len && skb_copy_bits(from, 0, skb_put(n, len), int(len)))
        std::abort();
    n->protocol = cpu_to_be16(ETH_P_IP);
    skb_reset_mac_header(n);
    skb_reset_network_header(n);
    skb_set_transport_header(n, 20);
    return n;
}

// A private copy of a coalesced buffer, chained packets kept as a chain,
// set up as the transmit path hands it to segmentation.
sk_buff* copy_for_segmentation(sk_buff* skb)
{
    unsigned members = 0;
    for (sk_buff* m = skb_shinfo(skb)->frag_list; m; m = m->next)
        members += m->len;
    bool chain = skb_shinfo(skb)->gso_type & SKB_GSO_FRAGLIST;
    unsigned own = chain ? skb->len - members : skb->len;
    sk_buff* head = new_skb(nullptr, 0, skb, own);
    skb_shinfo(head)->gso_size = skb_shinfo(skb)->gso_size;
    skb_shinfo(head)->gso_segs = skb_shinfo(skb)->gso_segs;
    skb_shinfo(head)->gso_type = skb_shinfo(skb)->gso_type;
    head->ip_summed = skb->ip_summed;
    head->csum_start = u16(skb_transport_header(head) - head->head);
    head->csum_offset = 6;
    if (!chain)
        return head;
    sk_buff** tail = &skb_shinfo(head)->frag_list;
    for (sk_buff* m = skb_shinfo(skb)->frag_list; m; m = m->next) {
        unsigned hlen = unsigned(m->data - skb_network_header(m));
        sk_buff* n = new_skb(skb_network_header(m), hlen, m, m->len);
        skb_pull(n, hlen);
        head->len += n->len;
        head->data_len += n->len;
        head->truesize += n->truesize;
        *tail = n;
        tail = &n->next;
    }
    return head;
}

int tap_rcv(sk_buff* skb, net_device*, packet_type*, net_device*)
{
    u8 hdr[28] = {};
    bool parsed = skb->len >= 28 && !skb_copy_bits(skb, 0, hdr, 28);
    bool flow = parsed && flow_of(hdr, 28) >= 0;
    if (skb_is_gso(skb) && parsed) {
        sk_buff* copy = copy_for_segmentation(skb);
        sk_buff* segs = __skb_gso_segment(copy, seg_features, true);
        if (IS_ERR(segs)) {
            if (flow) {
                std::fprintf(stderr, "udp_gro: an aggregate of %u bytes could not be segmented: %d\n", skb->len,
                             int(PTR_ERR(segs)));
                std::abort();
            }
        } else if (!segs) {
            if (flow)
                std::abort();  // no features given here segment in hardware
        } else {
            for (sk_buff* s = segs; s; s = s->next)
                check_segment(s, flow);
            kfree_skb_list(segs);
        }
        kfree_skb(copy);
    } else if (flow) {
        bytes b(skb->len);
        if (skb_copy_bits(skb, 0, b.data(), int(b.size())))
            std::abort();
        got[unsigned(flow_of(b.data(), b.size()))].emplace_back(b.begin() + 28, b.end());
    }
    kfree_skb(skb);
    return 0;
}

int fuzz_poll(napi_struct*, int) { return 0; }
const net_device_ops fuzz_ops = {};

void fuzz_setup(net_device* d)
{
    d->netdev_ops = &fuzz_ops;
    d->type = 1;
    d->addr_len = 6;
    d->hard_header_len = 14;
    d->mtu = 1500;
}

void setup(void*)
{
    dev = alloc_netdev_mqs(0, "ugro%d", NET_NAME_ENUM, fuzz_setup, 1, 1);
    if (!dev || register_netdev(dev))
        std::abort();
    netif_napi_add_weight(dev, &napi, fuzz_poll, 64);
    napi_enable(&napi);
    tap.type = cpu_to_be16(ETH_P_ALL);
    tap.dev = dev;
    tap.func = tap_rcv;
    dev_add_pack(&tap);
    for (int i = 0; i < 2; i++) {
        if (sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, IPPROTO_UDP, &socks[i]))
            std::abort();
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = cpu_to_be16(u16(DPORT + 1 + i));
        if (kernel_bind(socks[i], reinterpret_cast<sockaddr*>(&a), sizeof(a)))
            std::abort();
    }
    int on = 1;
    if (do_sock_setsockopt(socks[0], false, SOL_UDP, UDP_GRO, KERNEL_SOCKPTR(&on), sizeof(on)))
        std::abort();
}

// Nothing should reach the sockets (the frames are for another host); any
// that does is read, so that its memory is returned.
void drain(socket* s)
{
    char buf[64];
    for (;;) {
        msghdr m{};
        kvec v = {buf, sizeof(buf)};
        if (kernel_recvmsg(s, &m, &v, 1, sizeof(buf), MSG_DONTWAIT) == -EAGAIN)
            break;
    }
}

// The frame to another host's address, so that IPv4 receive drops it
// after the tap has seen it.
void give(const bytes& ip, unsigned layout, u32 hash)
{
    bytes frame = {0x02, 0, 0, 0, 0, 2, 0x02, 0, 0, 0, 0, 1, 0x08, 0x00};
    frame.insert(frame.end(), ip.begin(), ip.end());
    unsigned len = unsigned(frame.size());
    sk_buff* skb = fuzz::layout_skb(&napi, frame.data(), len, layout);
    if (!skb)
        return;
    skb_set_hash(skb, hash, true);
    skb->protocol = eth_type_trans(skb, dev);
    napi_gro_receive(&napi, skb);
}

bytes flow_datagram(unsigned flow, unsigned dport, const bytes& payload, bool zero_check)
{
    unsigned ulen = 8 + unsigned(payload.size());
    bytes d(20 + ulen);
    d[0] = 0x45;
    put16(&d[2], 20 + ulen);
    put16(&d[6], 0x4000);
    d[8] = 64;
    d[9] = 17;
    std::memcpy(&d[12], FLOW_SRC, 4);
    std::memcpy(&d[16], DST, 4);
    put16(&d[10], ~fold(sum16(d.data(), 20)) & 0xffff);
    put16(&d[20], FLOW_PORT0 + flow);
    put16(&d[22], dport);
    put16(&d[24], ulen);
    std::copy(payload.begin(), payload.end(), d.begin() + 28);
    if (!zero_check) {
        unsigned c = ~fold(sum16(&d[20], ulen, sum16(&d[12], 8) + 17 + ulen)) & 0xffff;
        put16(&d[26], c ? c : 0xffff);
    }
    return d;
}

void flush()
{
    napi_gro_flush(&napi, false);
    gro_normal_list(&napi);
}

void run(void* arg)
{
    auto* in = static_cast<fuzz_input*>(arg);
    u8 settings = 0;
    if (!in->take(&settings, 1))
        return;
    dev->features = NETIF_F_GRO | NETIF_F_SG | ((settings & 1) ? NETIF_F_GRO_UDP_FWD : 0) |
                    ((settings & 2) ? NETIF_F_GRO_FRAGLIST : 0);
    seg_features = (settings & 4) ? NETIF_F_SG : 0;
    unsigned port_choice = (settings >> 3) & 3;
    std::map<unsigned, std::vector<bytes>> sent;
    got.clear();
    if (!napi_schedule_prep(&napi))
        std::abort();
    local_bh_disable();
    u8 ctl, len;
    while (in->take(&ctl, 1) && in->take(&len, 1)) {
        bytes b(len);
        if (!in->take(b.data(), len))
            break;
        if (ctl & 0x20) {
            // Raw packets come from their own source and never carry IP in
            // IP, so they never join a flow.
            if (b.size() >= 20) {
                std::memcpy(&b[12], RAW_SRC, 4);
                if (b[9] == 4)
                    b[9] = 17;
            }
            give(b, ctl & 3, ctl * 0x9e3779b1u);
        } else {
            unsigned flow = (ctl >> 2) & 7;
            sent[flow].push_back(b);
            unsigned dport = DPORT + (port_choice == 3 ? flow % 3 : port_choice);
            give(flow_datagram(flow, dport, b, ctl & 0x80), ctl & 3, flow / 2);
        }
        if (ctl & 0x40)
            flush();
    }
    flush();
    napi_complete_done(&napi, 1);
    local_bh_enable();
    for (socket* s : socks)
        drain(s);
    for (auto& [flow, payloads] : sent) {
        std::vector<bytes>& have = got[flow];
        std::sort(payloads.begin(), payloads.end());
        std::sort(have.begin(), have.end());
        if (have != payloads) {
            std::fprintf(stderr, "udp_gro: flow %u sent %u datagrams, %u came out (or other bytes)\n", flow,
                         unsigned(payloads.size()), unsigned(have.size()));
            std::abort();
        }
    }
    fuzz::settle();
}

}  // namespace
}  // namespace orvek

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::boot_initcalls(orvek::setup);
    return 0;
}

int fuzz::test_one_input(const uint8_t* data, size_t size)
{
    if (size > 65536)
        return -1;
    std::vector<uint8_t> copy(data, data + size);
    orvek::fuzz_input in{copy.data(), copy.size()};
    fuzz::run_in_kernel(orvek::run, &in);
    return 0;
}
