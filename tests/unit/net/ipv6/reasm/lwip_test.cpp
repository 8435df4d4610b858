// Datagrams that an independent stack (lwIP) fragments for the IPv6 minimum
// MTU, put on a wire that loses, reorders and duplicates fragments: each
// datagram arrives once with its bytes, or its queue expires, as a model of
// the queues says, and the time exceeded comes only when the first fragment
// of the expiring queue had arrived.
#include <algorithm>
#include <random>
#include <set>

#include "reasm_support.h"
#include "support/lwip/lwip_peer.h"

namespace reasmtest {
namespace {

void collect(void* ctx, const void* frame, size_t len)
{
    auto* frames = static_cast<std::vector<bytes>*>(ctx);
    const u8* p = static_cast<const u8*>(frame);
    frames->emplace_back(p, p + len);
}

// The fragments (IPv6 packets) among the frames the peer sent.
std::vector<bytes> fragments_of(const std::vector<bytes>& frames)
{
    std::vector<bytes> out;
    for (const bytes& f : frames)
        if (f.size() > 14 + 48 && f[12] == 0x86 && f[13] == 0xdd && f[14 + 6] == NEXTHDR_FRAGMENT)
            out.emplace_back(f.begin() + 14, f.end());
    return out;
}

unsigned frag_offset(const bytes& f) { return ((f[42] << 8) | f[43]) & ~7u; }

class LwipFragments : public Reasm {};

TEST_F(LwipFragments, LossReorderingAndDuplicationAsModelled)
{
    std::vector<bytes> frames;
    const unsigned char peer_mac[6] = {2, 0, 0, 0, 0, 0x46};
    lwpeer* peer = lwpeer_new(peer_mac, "10.0.6.2", "255.255.255.0", nullptr, 1280, collect, &frames);
    ASSERT_NE(peer, nullptr);
    ASSERT_EQ(lwpeer_ip6_enable(peer, 0), 0);
    for (int i = 0; i < 40; i++)
        lwpeer_advance(100);
    std::mt19937 rng(61);
    int delivered_total = 0, expired_total = 0;
    for (int round = 0; round < 40; round++) {
        SCOPED_TRACE(round);
        size_t len = 1300 + rng() % 8000;
        bytes data(len);
        for (size_t j = 0; j < len; j++)
            data[j] = u8(rng());
        frames.clear();
        ASSERT_EQ(lwpeer_udp_send(peer, 4000, "ff02::1", 5000, data.data(), len), 0);
        std::vector<bytes> frags = fragments_of(frames);
        ASSERT_GE(frags.size(), 2u);
        std::set<unsigned> offsets;
        for (const bytes& f : frags) {
            EXPECT_LE(f.size(), 1280u);
            offsets.insert(frag_offset(f));
        }
        // The wire: each fragment lost (1 in 12), sent once, or twice; then
        // shuffled.
        std::vector<bytes> wire;
        for (const bytes& f : frags) {
            unsigned r = rng() % 12;
            if (r == 0)
                continue;
            wire.push_back(f);
            if (r < 3)
                wire.push_back(f);
        }
        std::shuffle(wire.begin(), wire.end(), rng);
        // The model: the offsets the current queue holds; complete when all
        // are in, after which a late copy starts a new queue.
        std::set<unsigned> held;
        int want_delivered = 0;
        icmps.clear();
        for (const bytes& f : wire) {
            unsigned off = frag_offset(f);
            bool dup = held.count(off) != 0;
            held.insert(off);
            sk_buff* out = nullptr;
            int r = rcv(f, nullptr, &out);
            if (held == offsets) {
                EXPECT_EQ(r, 1);
                want_delivered++;
                held.clear();
                ASSERT_NE(out, nullptr);
                bytes got = packet_bytes(out);
                ASSERT_EQ(got.size(), 40 + 8 + len);
                EXPECT_EQ(got[6], 17);
                EXPECT_EQ(bytes(got.begin() + 48, got.end()), data);
            } else {
                EXPECT_EQ(r, dup ? -EINVAL : -EINPROGRESS);
            }
        }
        EXPECT_EQ(int(delivered.size()), want_delivered);
        EXPECT_LE(want_delivered, 1);
        delivered_total += want_delivered;
        bool expires = !held.empty();
        expired_total += expires;
        msleep(70000);
        EXPECT_EQ(queue_count(), 0u);
        // Time exceeded only for an expiring queue that had the first fragment.
        size_t want_icmp = expires && held.count(0) ? 1 : 0;
        ASSERT_EQ(icmps.size(), want_icmp);
        if (want_icmp) {
            EXPECT_EQ(icmps[0].type, ICMPV6_TIME_EXCEED);
            EXPECT_EQ(icmps[0].code, ICMPV6_EXC_FRAGTIME);
        }
        for (sk_buff* s : delivered)
            kfree_skb(s);
        delivered.clear();
        EXPECT_EQ(fqdir_frag_mem(dir), 0);
    }
    // The seed gives both outcomes.
    EXPECT_GT(delivered_total, 0);
    EXPECT_GT(expired_total, 0);
    lwpeer_free(peer);
}

}  // namespace
}  // namespace reasmtest
