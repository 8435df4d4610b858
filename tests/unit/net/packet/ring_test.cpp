// Receive rings of versions 1 and 2: the request checks, the mapping size
// rules, frames written at their offsets with header and address, clipping
// with a queued copy, loss after overflow, and random geometries whose every
// write stays inside its frame. The ring is read where the user's mapping
// shows it: the blocks' pages.
#include <random>

#include "packet_support.h"
#include "support/user_space.h"

#include <orvek/delay.h>
#include <orvek/ethtool.h>
#include <orvek/ethtool_abi.h>
#include <orvek/jiffies.h>
#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/mman.h>
#include <orvek/pagemap.h>
#include <orvek/vmalloc.h>
#include <orvek/sched/mm.h>
#include <orvek/arch/mmu_context.h>

// While set, the page allocator has no block for a ring: the ring takes
// vmalloc memory instead.
bool refuse_block_pages = false;

extern "C" {
unsigned long __real__ZN5orvek16__get_free_pagesENS_5gfp_tEj(orvek::gfp_t gfp, unsigned order);
unsigned long __wrap__ZN5orvek16__get_free_pagesENS_5gfp_tEj(orvek::gfp_t gfp, unsigned order)
{
    if (refuse_block_pages && (gfp & orvek::__GFP_NORETRY))
        return 0;
    return __real__ZN5orvek16__get_free_pagesENS_5gfp_tEj(gfp, order);
}
}

namespace pkttest {
namespace {

class PacketRingTest : public PacketTest {
protected:
    long set_ring(int fd, unsigned bs, unsigned bn, unsigned fs, unsigned fn, unsigned len = 16,
                  int opt = PACKET_OPT_RX_RING)
    {
        ring_request_v3 r = {bs, bn, fs, fn, 0, 0, 0};
        return setopt(fd, opt, &r, len);
    }
    static const char* frame(int fd, unsigned i)
    {
        const packet_ring& rb = po_of(fd)->rx_ring;
        return static_cast<const char*>(packet_lookup_frame(&rb, i));
    }
    static frame_header_v2 hdr2(int fd, unsigned i)
    {
        frame_header_v2 h;
        std::memcpy(&h, frame(fd, i), sizeof(h));
        return h;
    }
    static sockaddr_ll sll_of(int fd, unsigned i)
    {
        sockaddr_ll a;
        std::memcpy(&a, frame(fd, i) + 32, sizeof(a));
        return a;
    }
    static void release(int fd, unsigned i)
    {
        u32 zero = 0;
        std::memcpy(const_cast<char*>(frame(fd, i)), &zero, 4);
    }
};

TEST_F(PacketRingTest, request_checks)
{
    int fd = psock(SOCK_RAW);
    ASSERT_EQ(setopt_int(fd, PACKET_OPT_VERSION, RING_V2), 0);
    struct row {
        const char* name;
        unsigned bs, bn, fs, fn;
        long want;
    } rows[] = {
        {"frame count 3", 4096, 2, 2048, 3, -EINVAL},
        {"frame size 2050", 4096, 2, 2050, 4, -EINVAL},
        {"block size 4097", 4097, 2, 2048, 4, -EINVAL},
        {"block size 0", 0, 2, 2048, 4, -EINVAL},
        {"frame below the header", 4096, 1, 48, 85, -EINVAL},
        {"frame larger than a block", 4096, 1, 8192, 0, -EINVAL},
        {"removal with a frame count", 0, 0, 0, 1, -EINVAL},
        {"nothing to remove", 0, 0, 0, 0, 0},
        {"good", 4096, 2, 2048, 4, 0},
        {"twice", 4096, 2, 2048, 4, -EBUSY},
    };
    for (const row& r : rows)
        EXPECT_EQ(set_ring(fd, r.bs, r.bn, r.fs, r.fn), r.want) << r.name;
    EXPECT_EQ(set_ring(fd, 4096, 2, 2048, 4, 15), -EINVAL);
    // While a ring exists the layout options are refused; the offset flag
    // is silently left.
    EXPECT_EQ(setopt_int(fd, PACKET_OPT_VERSION, RING_V1), -EBUSY);
    EXPECT_EQ(setopt_int(fd, PACKET_OPT_RESERVE, 8), -EBUSY);
    EXPECT_EQ(setopt_int(fd, PACKET_OPT_VNET_HDR, 1), -EBUSY);
    EXPECT_EQ(setopt_int(fd, PACKET_OPT_TX_HAS_OFF, 1), 0);
    EXPECT_EQ(getopt_int(fd, PACKET_OPT_TX_HAS_OFF), 0);
    // A mapped socket's ring cannot change.
    atomic_inc(&po_of(fd)->map_count);
    EXPECT_EQ(set_ring(fd, 0, 0, 0, 0), -EBUSY);
    atomic_dec(&po_of(fd)->map_count);
    EXPECT_EQ(set_ring(fd, 0, 0, 0, 0), 0);
    EXPECT_EQ(setopt_int(fd, PACKET_OPT_VERSION, RING_V1), 0);

    int v3 = psock(SOCK_RAW);
    ASSERT_EQ(setopt_int(v3, PACKET_OPT_VERSION, RING_V3), 0);
    EXPECT_EQ(set_ring(v3, 4096, 1, 2048, 2, 16), -EINVAL);  // the version-3 request is 28 bytes
    ring_request_v3 big_priv = {4096, 1, 2048, 2, 0, 4096, 0};
    EXPECT_EQ(setopt(v3, PACKET_OPT_RX_RING, &big_priv, sizeof(big_priv)), -EINVAL);
    // A version-3 block also holds its block header before any frame, on
    // the transmit ring as well: a frame filling the block leaves no room.
    ASSERT_EQ(setopt_int(v3, PACKET_OPT_RESERVE, 4000), 0);
    ring_request_v3 full = {4096, 1, 4096, 1, 0, 0, 0};
    EXPECT_EQ(setopt(v3, PACKET_OPT_TX_RING, &full, sizeof(full)), -EINVAL);
    EXPECT_EQ(setopt(v3, PACKET_OPT_RX_RING, &full, sizeof(full)), -EINVAL);
}

TEST_F(PacketRingTest, mapping_size_must_match_the_rings)
{
    int fd = psock(SOCK_RAW);
    ASSERT_EQ(set_ring(fd, 4096, 8, 2048, 16), 0);
    file* f = fget(unsigned(fd));
    ASSERT_NE(f, nullptr);
    socket* s = sock_from_file(f);
    vm_area_struct vma{};
    vma.vm_file = f;
    vma.vm_start = 0x30000000;
    vma.vm_end = vma.vm_start + 8 * 4096 - 4096;
    EXPECT_EQ(s->ops->mmap(f, s, &vma), -EINVAL);
    vma.vm_end = vma.vm_start + 8 * 4096;
    vma.vm_pgoff = 1;
    EXPECT_EQ(s->ops->mmap(f, s, &vma), -EINVAL);
    int none = psock(SOCK_RAW);
    file* g = fget(unsigned(none));
    vma.vm_pgoff = 0;
    EXPECT_EQ(s->ops->mmap(g, sock_from_file(g), &vma), -EINVAL);
    fput(g);
    fput(f);
}

TEST_F(PacketRingTest, frames_at_their_offsets_v2)
{
    auto frames = scapy_frames();
    const bytes& udp = frames.at("udp");
    for (int type : {SOCK_RAW, SOCK_DGRAM}) {
        SCOPED_TRACE(type);
        int fd = psock(type, 0);
        ASSERT_EQ(setopt_int(fd, PACKET_OPT_VERSION, RING_V2), 0);
        ASSERT_EQ(set_ring(fd, 4096, 2, 2048, 4), 0);
        ASSERT_EQ(bind_to(fd, P_ALL), 0);
        EXPECT_EQ(poll_mask(fd) & EPOLLIN, 0u);
        receive(udp);
        EXPECT_NE(poll_mask(fd) & EPOLLIN, 0u);
        frame_header_v2 h = hdr2(fd, 0);
        u16 mac = type == SOCK_RAW ? 66 : 80;
        EXPECT_EQ(h.mac_offset, mac);
        EXPECT_EQ(h.net_offset, 80);
        size_t want_len = type == SOCK_RAW ? udp.size() : udp.size() - 14;
        EXPECT_EQ(h.len, want_len);
        EXPECT_EQ(h.snaplen, want_len);
        EXPECT_EQ(h.status & (RING_STATUS_USER | RING_STATUS_LOSING | RING_STATUS_COPY), u32(RING_STATUS_USER));
        bytes data(frame(fd, 0) + mac, frame(fd, 0) + mac + want_len);
        EXPECT_EQ(data, bytes(udp.end() - long(want_len), udp.end()));
        sockaddr_ll a = sll_of(fd, 0);
        EXPECT_EQ(a.sll_family, AF_PACKET);
        EXPECT_EQ(a.sll_ifindex, dev->ifindex);
        EXPECT_EQ(a.sll_protocol, htons_(P_IP));
        EXPECT_EQ(a.sll_halen, 6);
        EXPECT_EQ(bytes(a.sll_addr, a.sll_addr + 6), PEER_MAC);
        // Nothing is queued for recvmsg.
        EXPECT_EQ(recv(fd, 2048).ret, -EAGAIN);
        EXPECT_EQ(hdr2(fd, 1).status, 0u);
        close(fd);
    }
}

TEST_F(PacketRingTest, vlan_tag_in_the_v2_header_and_v1_microseconds)
{
    auto frames = scapy_frames();
    int fd = psock(SOCK_RAW, 0);
    ASSERT_EQ(setopt_int(fd, PACKET_OPT_VERSION, RING_V2), 0);
    ASSERT_EQ(set_ring(fd, 4096, 1, 2048, 2), 0);
    ASSERT_EQ(bind_to(fd, P_ALL), 0);
    receive(frames.at("vlan"));
    frame_header_v2 h = hdr2(fd, 0);
    EXPECT_EQ(h.vlan_tag, 0x6005);
    EXPECT_EQ(h.vlan_proto, P_8021Q);
    EXPECT_TRUE(h.status & RING_STATUS_VLAN_VALID);
    EXPECT_TRUE(h.status & RING_STATUS_VLAN_TPID_VALID);

    int v1 = psock(SOCK_RAW, 0);
    ASSERT_EQ(set_ring(v1, 4096, 1, 2048, 2), 0);
    ASSERT_EQ(bind_to(v1, P_ALL), 0);
    receive(frames.at("udp"));
    frame_header_v1 h1;
    std::memcpy(&h1, frame(v1, 0), sizeof(h1));
    EXPECT_EQ(h1.mac_offset, 66);
    EXPECT_EQ(h1.net_offset, 80);
    EXPECT_LT(h1.microseconds, 1000000u);
    EXPECT_EQ(h1.status & RING_STATUS_USER, u32(RING_STATUS_USER));
}

TEST_F(PacketRingTest, clipped_frame_and_its_queued_copy)
{
    bytes big = eth(DEV_MAC, PEER_MAC, P_IP, 2000 - 14);
    for (int threshold : {0, 1}) {
        SCOPED_TRACE(threshold);
        int fd = psock(SOCK_RAW, 0);
        ASSERT_EQ(setopt_int(fd, PACKET_OPT_VERSION, RING_V2), 0);
        ASSERT_EQ(setopt_int(fd, PACKET_OPT_COPY_THRESHOLD, threshold), 0);
        ASSERT_EQ(set_ring(fd, 4096, 1, 2048, 2), 0);
        ASSERT_EQ(bind_to(fd, P_ALL), 0);
        receive(big);
        frame_header_v2 h = hdr2(fd, 0);
        EXPECT_EQ(h.len, 2000u);
        EXPECT_EQ(h.snaplen, 1982u);
        EXPECT_EQ(bool(h.status & RING_STATUS_COPY), threshold != 0);
        EXPECT_EQ(bytes(frame(fd, 0) + 66, frame(fd, 0) + 2048), bytes(big.begin(), big.begin() + 1982));
        received r = recv(fd, 4096);
        if (threshold)
            EXPECT_EQ(r.data, big);
        else
            EXPECT_EQ(r.ret, -EAGAIN);
        close(fd);
    }
}

TEST_F(PacketRingTest, overflow_marks_the_next_frame_losing)
{
    auto frames = scapy_frames();
    int fd = psock(SOCK_RAW, 0);
    ASSERT_EQ(setopt_int(fd, PACKET_OPT_VERSION, RING_V2), 0);
    ASSERT_EQ(set_ring(fd, 4096, 2, 2048, 4), 0);
    ASSERT_EQ(bind_to(fd, P_ALL), 0);
    for (int i = 0; i < 5; i++)
        receive(frames.at("udp"));
    for (unsigned i = 0; i < 4; i++)
        EXPECT_EQ(hdr2(fd, i).status & RING_STATUS_LOSING, 0u) << i;
    release(fd, 0);
    receive(frames.at("udp"));
    EXPECT_TRUE(hdr2(fd, 0).status & RING_STATUS_LOSING);
    std::string s;
    ASSERT_EQ(getopt(fd, PACKET_OPT_STATISTICS, 8, &s), 0);
    packet_stats st;
    std::memcpy(&st, s.data(), 8);
    EXPECT_EQ(st.tp_packets, 6u);
    EXPECT_EQ(st.tp_drops, 1u);
    // The read cleared the loss: the next frame is clean.
    release(fd, 1);
    receive(frames.at("udp"));
    EXPECT_EQ(hdr2(fd, 1).status & RING_STATUS_LOSING, 0u);
}

// A frame that starts part-way into one page of its block and ends in the
// next has both pages flushed before its status hands it over. The block
// here is vmalloc memory (the page allocator had no two-page block), whose
// pages are flushed one by one.
TEST_F(PacketRingTest, a_frame_across_a_page_boundary_has_every_page_flushed)
{
    int fd = psock(SOCK_RAW, 0);
    ASSERT_EQ(setopt_int(fd, PACKET_OPT_VERSION, RING_V2), 0);
    refuse_block_pages = true;
    long set = set_ring(fd, 8192, 1, 3072, 2);
    refuse_block_pages = false;
    ASSERT_EQ(set, 0);
    ASSERT_EQ(bind_to(fd, P_ALL), 0);
    const char* block = frame(fd, 0);
    ASSERT_TRUE(is_vmalloc_addr(block));
    page* pages[2] = {pgv_to_page(block), pgv_to_page(block + PAGE_SIZE)};
    ASSERT_NE(pages[0], pages[1]);
    receive(eth(DEV_MAC, PEER_MAC, P_IP, 100));
    // The second frame, at 3072, holds 66 + 2000 bytes: up to 5138.
    for (page* pg : pages)
        set_page_flag(pg, PG_dcache_clean);
    receive(eth(DEV_MAC, PEER_MAC, P_IP, 2000 - 14));
    frame_header_v2 h = hdr2(fd, 1);
    ASSERT_EQ(h.status & RING_STATUS_USER, u32(RING_STATUS_USER));
    EXPECT_EQ(h.snaplen, 2000u);
    EXPECT_FALSE(page_flag(pages[0], PG_dcache_clean)) << "the page of the frame's start";
    EXPECT_FALSE(page_flag(pages[1], PG_dcache_clean)) << "the page of the frame's end";
}

TEST_F(PacketRingTest, random_geometry_writes_stay_inside_their_frames)
{
    std::mt19937 rng(1234);
    for (int round = 0; round < 12; round++) {
        unsigned frame_size = 64 + 16 * unsigned(rng() % 250);
        unsigned reserve = unsigned(rng() % 80);
        bool vnet = rng() % 2;
        if (frame_size < 52 + reserve)
            frame_size = (52 + reserve + 15) & ~15u;
        unsigned block = 4096 * (1 + unsigned(rng() % 3));
        if (frame_size > block)
            continue;
        unsigned fpb = block / frame_size;
        int fd = psock(SOCK_RAW, 0);
        SCOPED_TRACE(std::to_string(frame_size) + " reserve " + std::to_string(reserve) + " vnet " +
                     std::to_string(vnet));
        ASSERT_EQ(setopt_int(fd, PACKET_OPT_VERSION, RING_V2), 0);
        ASSERT_EQ(setopt_int(fd, PACKET_OPT_RESERVE, int(reserve)), 0);
        ASSERT_EQ(setopt_int(fd, PACKET_OPT_VNET_HDR, vnet), 0);
        ASSERT_EQ(set_ring(fd, block, 2, frame_size, 2 * fpb), 0);
        ASSERT_EQ(bind_to(fd, P_ALL), 0);
        unsigned n = 2 * fpb;
        for (unsigned i = 0; i < n; i++)
            receive(eth(DEV_MAC, PEER_MAC, P_IP, 30 + rng() % 1500, uint8_t(1 + i)));
        const packet_ring& rb = po_of(fd)->rx_ring;
        for (unsigned i = 0; i < n; i++) {
            frame_header_v2 h = hdr2(fd, i);
            ASSERT_NE(h.status, 0u) << i;
            ASSERT_LE(h.mac_offset + h.snaplen, frame_size) << i;
            const char* f = frame(fd, i);
            for (unsigned b = h.mac_offset + h.snaplen; b < frame_size; b++)
                ASSERT_EQ(f[b], 0) << "frame " << i << " byte " << b;
            // Between the address and the data only the VIRTIO header.
            for (unsigned b = 52; b < unsigned(h.mac_offset) - (vnet ? 10 : 0); b++)
                ASSERT_EQ(f[b], 0) << "frame " << i << " byte " << b;
        }
        // The tail of each block beyond its last whole frame is untouched.
        for (unsigned blk = 0; blk < 2; blk++)
            for (unsigned b = fpb * frame_size; b < block; b++)
                ASSERT_EQ(rb.pg_vec->blocks[blk][b], 0) << blk << " " << b;
        close(fd);
    }
}

}  // namespace
}  // namespace pkttest

namespace pkttest {
namespace {

class PacketRingV3Test : public PacketRingTest {
protected:
    int v3_socket(unsigned blocks, unsigned tov_ms, unsigned priv = 0, int type = SOCK_RAW)
    {
        int fd = psock(type, 0);
        EXPECT_EQ(setopt_int(fd, PACKET_OPT_VERSION, RING_V3), 0);
        ring_request_v3 r = {4096, blocks, 2048, 2 * blocks, tov_ms, priv, 0};
        EXPECT_EQ(setopt(fd, PACKET_OPT_RX_RING, &r, sizeof(r)), 0);
        EXPECT_EQ(bind_to(fd, P_ALL), 0);
        return fd;
    }
    static char* block(int fd, unsigned i) { return po_of(fd)->rx_ring.pg_vec->blocks[i]; }
    static block_header bhdr(int fd, unsigned i)
    {
        block_header h;
        std::memcpy(&h, block(fd, i), sizeof(h));
        return h;
    }
    static frame_header_v3 pkt(const char* at)
    {
        frame_header_v3 h;
        std::memcpy(&h, at, sizeof(h));
        return h;
    }
};

TEST_F(PacketRingV3Test, block_retires_on_timeout_within_two_ticks)
{
    auto frames = scapy_frames();
    int fd = v3_socket(4, 1, 20);
    const bytes& udp = frames.at("udp");
    receive(udp);
    receive(frames.at("vlan"));
    EXPECT_EQ(bhdr(fd, 0).block_status, 0u);
    unsigned long start = jiffies;
    while (bhdr(fd, 0).block_status == 0 && jiffies - start < 10)
        msleep(1);
    // Two ticks of retire period at most, and the last sleep's own tick.
    EXPECT_LE(jiffies - start, 3ul);
    block_header b = bhdr(fd, 0);
    EXPECT_EQ(b.block_status, u32(RING_STATUS_USER | RING_STATUS_BLOCK_TIMEOUT));
    EXPECT_EQ(b.layout_version, 2u);
    EXPECT_EQ(b.private_offset, 48u);
    EXPECT_EQ(b.sequence, 1ull);
    EXPECT_EQ(b.packet_count, 2u);
    EXPECT_EQ(b.first_packet_offset, 48u + 24u);  // 20 private bytes rounded up to 8
    const char* p1 = block(fd, 0) + b.first_packet_offset;
    frame_header_v3 h1 = pkt(p1);
    EXPECT_EQ(h1.mac_offset, 82);
    EXPECT_EQ(h1.net_offset, 96);
    EXPECT_EQ(h1.len, udp.size());
    EXPECT_EQ(h1.snaplen, udp.size());
    EXPECT_EQ(h1.next_offset, (82u + unsigned(udp.size()) + 7) & ~7u);
    EXPECT_EQ(bytes(p1 + 82, p1 + 82 + udp.size()), udp);
    sockaddr_ll a;
    std::memcpy(&a, p1 + 48, sizeof(a));
    EXPECT_EQ(a.sll_ifindex, dev->ifindex);
    EXPECT_EQ(a.sll_protocol, htons_(P_IP));
    frame_header_v3 h2 = pkt(p1 + h1.next_offset);
    EXPECT_EQ(h2.next_offset, 0u);
    EXPECT_EQ(h2.vlan_tag, 0x6005u);
    EXPECT_EQ(h2.vlan_proto, P_8021Q);
    EXPECT_TRUE(h2.status & RING_STATUS_VLAN_VALID);
    EXPECT_EQ(b.used_len, 72u + h1.next_offset + ((82u + h2.snaplen + 7) & ~7u));
    EXPECT_EQ(b.last_time.seconds, h2.seconds);
    EXPECT_EQ(b.last_time.nanoseconds, h2.nanoseconds);
    // The next block is open with the next sequence number.
    receive(udp);
    EXPECT_EQ(bhdr(fd, 1).sequence, 2ull);
    EXPECT_NE(poll_mask(fd) & EPOLLIN, 0u);
}

TEST_F(PacketRingV3Test, a_packet_reaching_the_block_end_opens_the_next_block)
{
    int fd = v3_socket(2, 1000);
    // Each packet takes 82 + len rounded up to 8; the block's packets start
    // at 48. Two of 1984 bytes take 4048 + 2 * ... : fill to exactly 4096.
    unsigned first = 2000 - 82;            // takes 2000
    unsigned second = 4096 - 48 - 2000 - 82;  // would end exactly at 4096
    receive(eth(DEV_MAC, PEER_MAC, P_IP, first - 14));
    receive(eth(DEV_MAC, PEER_MAC, P_IP, second - 14));
    block_header b0 = bhdr(fd, 0);
    EXPECT_EQ(b0.block_status, u32(RING_STATUS_USER));
    EXPECT_EQ(b0.packet_count, 1u);
    EXPECT_EQ(bhdr(fd, 1).packet_count, 1u);
    EXPECT_EQ(bhdr(fd, 1).block_status, 0u);
    // One byte less fits in the open block.
    receive(eth(DEV_MAC, PEER_MAC, P_IP, 30));
    EXPECT_EQ(bhdr(fd, 1).packet_count, 2u);
}

TEST_F(PacketRingV3Test, frozen_queue_drops_until_the_user_returns_a_block)
{
    int fd = v3_socket(2, 1000);
    bytes big = eth(DEV_MAC, PEER_MAC, P_IP, 3000);
    // Each clipped packet fills a block.
    for (int i = 0; i < 4; i++)
        receive(big);
    EXPECT_TRUE(bhdr(fd, 0).block_status & RING_STATUS_USER);
    EXPECT_TRUE(bhdr(fd, 1).block_status & RING_STATUS_USER);
    std::string s;
    ASSERT_EQ(getopt(fd, PACKET_OPT_STATISTICS, 12, &s), 0);
    ASSERT_EQ(s.size(), 12u);
    packet_stats_v3 st;
    std::memcpy(&st, s.data(), 12);
    EXPECT_GE(st.tp_drops, 1u);
    EXPECT_GE(st.tp_freeze_q_cnt, 1u);
    // The user returns block 0: the queue thaws and the next packet goes
    // there with a new sequence number.
    u32 zero = 0;
    std::memcpy(block(fd, 0) + 8, &zero, 4);
    receive(eth(DEV_MAC, PEER_MAC, P_IP, 40));
    EXPECT_EQ(bhdr(fd, 0).packet_count, 1u);
    EXPECT_EQ(bhdr(fd, 0).sequence, 3ull);
}

TEST_F(PacketRingV3Test, retire_timeout_is_clamped_to_sixteen_bits)
{
    int fd = v3_socket(2, 65536);
    EXPECT_EQ(po_of(fd)->rx_ring.prb.retire_tov, 65535u);
    int dflt = v3_socket(2, 0);
    EXPECT_EQ(po_of(dflt)->rx_ring.prb.retire_tov, 8u);
    int exact = v3_socket(2, 1234);
    EXPECT_EQ(po_of(exact)->rx_ring.prb.retire_tov, 1234u);
    // The ring goes with the socket, its timer stopped.
    close(fd);
    close(dflt);
    close(exact);
    msleep(20);
}

// A ring asked for without a retire period gets one from the bound device's
// link speed: the time a block takes to fill, in whole milliseconds, plus
// one; 8 ms when unbound, below 1000 Mb/s or at an unknown speed.
u32 link_speed;
int report_speed(net_device*, ethtool_link_ksettings* ks)
{
    ks->base.speed = link_speed;
    return 0;
}

TEST_F(PacketRingV3Test, the_default_retire_period_follows_the_link_speed)
{
    static const ethtool_ops speed_ops = [] {
        ethtool_ops o{};
        o.get_link_ksettings = report_speed;
        return o;
    }();
    const ethtool_ops* saved = dev->ethtool_ops;
    dev->ethtool_ops = &speed_ops;
    struct row {
        u32 speed;
        bool bound;
        unsigned want;
    } rows[] = {
        {1000, false, 8}, {100, true, 8}, {SPEED_UNKNOWN, true, 8}, {1000, true, 3}, {2000, true, 2}, {10000, true, 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(r.speed) + (r.bound ? " bound" : " unbound"));
        link_speed = r.speed;
        int fd = psock(SOCK_RAW, 0);
        if (r.bound) {
            ASSERT_EQ(bind_to(fd, P_ALL), 0);
        }
        ASSERT_EQ(setopt_int(fd, PACKET_OPT_VERSION, RING_V3), 0);
        ring_request_v3 req = {262144, 1, 2048, 128, 0, 0, 0};  // 256 KiB blocks
        ASSERT_EQ(setopt(fd, PACKET_OPT_RX_RING, &req, sizeof(req)), 0);
        EXPECT_EQ(po_of(fd)->rx_ring.prb.retire_tov, r.want);
        close(fd);
    }
    dev->ethtool_ops = saved;
    msleep(20);
}

}  // namespace
}  // namespace pkttest

namespace pkttest {
namespace {

class PacketTxRingTest : public PacketRingTest {
protected:
    int tx_socket(int version = RING_V2, unsigned bs = 4096, unsigned bn = 2, unsigned fs = 2048)
    {
        int fd = psock(SOCK_RAW, 0);
        EXPECT_EQ(setopt_int(fd, PACKET_OPT_VERSION, version), 0);
        ring_request_v3 r = {bs, bn, fs, bn * (bs / fs), 0, 0, 0};
        EXPECT_EQ(setopt(fd, PACKET_OPT_TX_RING, &r, version == RING_V3 ? 28 : 16), 0);
        EXPECT_EQ(bind_to(fd, P_IP), 0);
        return fd;
    }
    static char* tx_frame(int fd, unsigned i)
    {
        return static_cast<char*>(packet_lookup_frame(&po_of(fd)->tx_ring, i));
    }
    // Puts a frame in slot i (data right behind the address slot) and asks
    // for it to be sent.
    static void request(int fd, unsigned i, const bytes& data, int version = RING_V2)
    {
        char* f = tx_frame(fd, i);
        unsigned hdr = version == RING_V3 ? 48 : 32;
        u32 len = u32(data.size());
        if (version == RING_V3) {
            std::memcpy(f + 16, &len, 4);
        } else {
            std::memcpy(f + 4, &len, 4);
        }
        std::memcpy(f + hdr, data.data(), data.size());
        u32 st = RING_STATUS_SEND_REQUEST;
        std::memcpy(f + (version == RING_V3 ? 20 : 0), &st, 4);
    }
    static u32 tx_status(int fd, unsigned i, int version = RING_V2)
    {
        u32 st;
        std::memcpy(&st, tx_frame(fd, i) + (version == RING_V3 ? 20 : 0), 4);
        return st;
    }
};

TEST_F(PacketTxRingTest, one_call_sends_every_requested_frame)
{
    int fd = tx_socket();
    bytes a = eth(PEER_MAC, DEV_MAC, P_IP, 100, 1), b = eth(PEER_MAC, DEV_MAC, P_IP, 1500, 2);
    request(fd, 0, a);
    request(fd, 1, b);
    EXPECT_EQ(send_to(fd, {}, nullptr, 0, MSG_DONTWAIT), long(a.size() + b.size()));
    test_nic::run_pending();
    // In flight until the driver completes them.
    EXPECT_EQ(tx_status(fd, 0), u32(RING_STATUS_SENDING));
    EXPECT_EQ(take_wire(), (std::vector<bytes>{a, b}));
    EXPECT_EQ(tx_status(fd, 0), u32(RING_STATUS_AVAILABLE));
    EXPECT_EQ(tx_status(fd, 1), u32(RING_STATUS_AVAILABLE));
    EXPECT_EQ(atomic_read(&po_of(fd)->tx_ring.pending), 0);
    // Nothing ready: a non-waiting send returns 0.
    EXPECT_EQ(send_to(fd, {}, nullptr, 0, MSG_DONTWAIT), 0);
    // The ring goes on at the next slot.
    request(fd, 2, a);
    EXPECT_EQ(send_to(fd, {}, nullptr, 0, MSG_DONTWAIT), long(a.size()));
    EXPECT_EQ(take_wire(), std::vector<bytes>{a});
}

// Poll reports a transmit ring writable while its current frame is free to
// fill, whatever the socket's send memory says.
TEST_F(PacketTxRingTest, poll_is_writable_while_the_current_frame_is_free)
{
    int fd = tx_socket();
    po_of(fd)->sk.sk_sndbuf = 0;  // the send memory alone never allows writing
    EXPECT_NE(poll_mask(fd) & EPOLLOUT, 0u);
    request(fd, 0, eth(PEER_MAC, DEV_MAC, P_IP, 100, 1));
    EXPECT_EQ(poll_mask(fd) & EPOLLOUT, 0u);
}

TEST_F(PacketTxRingTest, oversized_frame_wrong_format_or_skipped_in_loss_mode)
{
    int fd = tx_socket();
    bytes big = eth(PEER_MAC, DEV_MAC, P_IP, 1505);
    request(fd, 0, big);
    EXPECT_EQ(send_to(fd, {}, nullptr, 0, MSG_DONTWAIT), -EMSGSIZE);
    EXPECT_EQ(tx_status(fd, 0), u32(RING_STATUS_WRONG_FORMAT));
    EXPECT_EQ(po_of(fd)->tx_ring.head, 0u);

    int lossy = psock(SOCK_RAW, 0);
    ASSERT_EQ(setopt_int(lossy, PACKET_OPT_VERSION, RING_V2), 0);
    ASSERT_EQ(setopt_int(lossy, PACKET_OPT_LOSS, 1), 0);
    ring_request r = {4096, 1, 2048, 2};
    ASSERT_EQ(setopt(lossy, PACKET_OPT_TX_RING, &r, 16), 0);
    EXPECT_EQ(setopt_int(lossy, PACKET_OPT_LOSS, 0), -EBUSY);
    ASSERT_EQ(bind_to(lossy, P_IP), 0);
    bytes ok = eth(PEER_MAC, DEV_MAC, P_IP, 60);
    request(lossy, 0, big);
    request(lossy, 1, ok);
    EXPECT_EQ(send_to(lossy, {}, nullptr, 0, MSG_DONTWAIT), long(ok.size()));
    EXPECT_EQ(tx_status(lossy, 0), u32(RING_STATUS_AVAILABLE));
    EXPECT_EQ(take_wire(), std::vector<bytes>{ok});
}

TEST_F(PacketTxRingTest, version_three_frames_must_not_chain)
{
    int fd = tx_socket(RING_V3);
    bytes a = eth(PEER_MAC, DEV_MAC, P_IP, 60);
    request(fd, 0, a, RING_V3);
    u32 next = 64;
    std::memcpy(tx_frame(fd, 0), &next, 4);
    EXPECT_EQ(send_to(fd, {}, nullptr, 0, MSG_DONTWAIT), -EINVAL);
    EXPECT_EQ(tx_status(fd, 0, RING_V3), u32(RING_STATUS_WRONG_FORMAT));
    next = 0;
    std::memcpy(tx_frame(fd, 0), &next, 4);
    request(fd, 0, a, RING_V3);
    EXPECT_EQ(send_to(fd, {}, nullptr, 0, MSG_DONTWAIT), long(a.size()));
    EXPECT_EQ(take_wire(), std::vector<bytes>{a});
    // A version-3 transmit ring takes no block options.
    int bad = psock(SOCK_RAW, 0);
    ASSERT_EQ(setopt_int(bad, PACKET_OPT_VERSION, RING_V3), 0);
    ring_request_v3 r = {4096, 1, 2048, 2, 10, 0, 0};
    EXPECT_EQ(setopt(bad, PACKET_OPT_TX_RING, &r, sizeof(r)), -EINVAL);
}

TEST_F(PacketTxRingTest, waiting_for_frames_in_flight_times_out)
{
    int fd = tx_socket();
    bytes a = eth(PEER_MAC, DEV_MAC, P_IP, 60);
    request(fd, 0, a);
    EXPECT_EQ(send_to(fd, {}, nullptr, 0, MSG_DONTWAIT), long(a.size()));
    test_nic::run_pending();
    ASSERT_EQ(atomic_read(&po_of(fd)->tx_ring.pending), 1);
    // The driver holds the buffer: a waiting send gives up after its timeout.
    u32 tv[2] = {0, 50000};
    ASSERT_EQ(setopt(fd, SO_SNDTIMEO_OLD, tv, 8, SOL_SOCKET), 0);
    EXPECT_EQ(send_to(fd, {}), -ETIMEDOUT);
    take_wire();
    EXPECT_EQ(tx_status(fd, 0), u32(RING_STATUS_AVAILABLE));
}

TEST_F(PacketTxRingTest, a_frame_needing_more_than_seventeen_fragments_is_refused)
{
    int fd = psock(SOCK_RAW, 0);
    ASSERT_EQ(setopt_int(fd, PACKET_OPT_VERSION, RING_V2), 0);
    ASSERT_EQ(setopt_int(fd, PACKET_OPT_VNET_HDR, 1), 0);
    ring_request r = {20 * 4096, 1, 20 * 4096, 1};
    ASSERT_EQ(setopt(fd, PACKET_OPT_TX_RING, &r, 16), 0);
    ASSERT_EQ(bind_to(fd, P_IP), 0);
    bytes frame(10, 0);  // an empty VIRTIO header
    bytes body = eth(PEER_MAC, DEV_MAC, P_IP, 19 * 4096);
    frame.insert(frame.end(), body.begin(), body.end());
    request(fd, 0, frame);
    EXPECT_EQ(send_to(fd, {}, nullptr, 0, MSG_DONTWAIT), -EFAULT);
    EXPECT_EQ(tx_status(fd, 0), u32(RING_STATUS_WRONG_FORMAT));
    // Closing the socket with its ring is clean.
    close(fd);
}

}  // namespace
}  // namespace pkttest

namespace pkttest {
namespace {

// Random transmit-frame headers (length, offsets, version-3 chaining) with
// the offset flag on: each frame is sent or marked WRONG_FORMAT, and the
// frames around it are untouched.
TEST_F(PacketTxRingTest, random_frame_headers)
{
    std::mt19937 rng(99);
    for (int version : {RING_V1, RING_V2, RING_V3}) {
        int fd = psock(SOCK_RAW, 0);
        ASSERT_EQ(setopt_int(fd, PACKET_OPT_VERSION, version), 0);
        ASSERT_EQ(setopt_int(fd, PACKET_OPT_TX_HAS_OFF, 1), 0);
        ring_request_v3 r = {4096, 2, 2048, 4, 0, 0, 0};
        ASSERT_EQ(setopt(fd, PACKET_OPT_TX_RING, &r, version == RING_V3 ? 28 : 16), 0);
        ASSERT_EQ(bind_to(fd, P_IP), 0);
        for (int round = 0; round < 40; round++) {
            unsigned slot = po_of(fd)->tx_ring.head;
            char* f = tx_frame(fd, slot);
            for (unsigned i = 0; i < 2048; i++)
                f[i] = char(rng());
            u32 st = RING_STATUS_SEND_REQUEST;
            std::memcpy(f + (version == RING_V3 ? 20 : 0), &st, 4);
            if (version == RING_V3 && rng() % 2) {
                u32 z = 0;
                std::memcpy(f, &z, 4);
            }
            if (rng() % 2) {
                // A plausible length and offset.
                u32 len = 14 + rng() % 1500;
                u16 off = u16(32 + rng() % 64);
                std::memcpy(f + (version == RING_V3 ? 16 : 4), &len, 4);
                std::memcpy(f + (version == RING_V3 ? 24 : 12), &off, 2);
            }
            long res = send_to(fd, {}, nullptr, 0, MSG_DONTWAIT);
            u32 after = tx_status(fd, slot, version);
            if (res > 0)
                EXPECT_TRUE(after == RING_STATUS_SENDING || after == RING_STATUS_AVAILABLE) << after;
            else
                EXPECT_TRUE(res == 0 || ((res == -EINVAL || res == -EMSGSIZE) && after == RING_STATUS_WRONG_FORMAT))
                    << res << " " << after;
            // A refused frame keeps the head: the next round rewrites it.
            take_wire();
        }
        close(fd);
    }
}

}  // namespace
}  // namespace pkttest

namespace pkttest {
namespace {

using test_support::user_space;

// Both rings mapped into the task's address space: the receive ring's
// blocks first, then the transmit ring's; a frame received shows through
// the user's mapping.
TEST_F(PacketRingTest, rings_mapped_into_the_user_address_space)
{
    user_space space(UMEM, UMEM_SIZE);
    auto frames = scapy_frames();
    int fd = psock(SOCK_RAW, 0);
    ASSERT_EQ(setopt_int(fd, PACKET_OPT_VERSION, RING_V2), 0);
    ASSERT_EQ(set_ring(fd, 4096, 8, 2048, 16), 0);
    ASSERT_EQ(set_ring(fd, 4096, 4, 2048, 8, 16, PACKET_OPT_TX_RING), 0);
    ASSERT_EQ(bind_to(fd, P_ALL), 0);
    file* f = fget(unsigned(fd));
    ASSERT_NE(f, nullptr);
    unsigned long bad = vm_mmap(f, 0, 45056, PROT_READ | PROT_WRITE, MAP_SHARED, 0);
    EXPECT_EQ(long(bad), -EINVAL);
    unsigned long at = vm_mmap(f, 0, 49152, PROT_READ | PROT_WRITE, MAP_SHARED, 0);
    fput(f);
    ASSERT_LT(at, 0xfffff000ul) << long(at);
    EXPECT_EQ(atomic_read(&po_of(fd)->map_count), 1);
    // Mapped: the ring cannot change.
    EXPECT_EQ(set_ring(fd, 0, 0, 0, 0), -EBUSY);
    receive(frames.at("udp"));
    frame_header_v2 h = get<frame_header_v2>(at);
    EXPECT_EQ(h.status & RING_STATUS_USER, u32(RING_STATUS_USER));
    EXPECT_EQ(h.mac_offset, 66);
    std::string data = get_str(at + 66, frames.at("udp").size());
    EXPECT_EQ(bytes(data.begin(), data.end()), frames.at("udp"));
    // The transmit ring follows the receive ring's 8 blocks.
    const bytes& out = frames.at("udp");
    u32 len = u32(out.size()), req = RING_STATUS_SEND_REQUEST;
    put_bytes(at + 8 * 4096 + 4, &len, 4);
    put_bytes(at + 8 * 4096 + 32, out.data(), out.size());
    put_bytes(at + 8 * 4096, &req, 4);
    EXPECT_EQ(send_to(fd, {}, nullptr, 0, MSG_DONTWAIT), long(out.size()));
    EXPECT_EQ(take_wire(), std::vector<bytes>{out});
    EXPECT_EQ(get<u32>(at + 8 * 4096), u32(RING_STATUS_AVAILABLE));
    ASSERT_EQ(vm_munmap(at, 49152), 0);
    EXPECT_EQ(atomic_read(&po_of(fd)->map_count), 0);
    EXPECT_EQ(set_ring(fd, 0, 0, 0, 0), 0);
}

}  // namespace
}  // namespace pkttest
