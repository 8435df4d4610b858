// Secure sequence numbers, timestamp offsets and ephemeral-port offsets.
//
// Each key is filled once, on its first use, under a run-once latch, so that
// concurrent first users agree on one key; afterwards it is only read. All
// hashes are SipHash-2-4; the 32-bit results are the low half of its result.
#include <orvek/secure_seq.h>

#include <cstddef>

#include <orvek/jiffies.h>
#include <orvek/net_namespace.h>
#include <orvek/once.h>
#include <orvek/random.h>
#include <orvek/siphash.h>
#include <orvek/string.h>
#include <orvek/timekeeping.h>

namespace orvek {

namespace {

constinit sip_key128 net_secret = {};
constinit sip_key128 ts_secret = {};

void net_secret_init() { DO_ONCE(get_random_bytes, &net_secret, sizeof(net_secret)); }
void ts_secret_init() { DO_ONCE(get_random_bytes, &ts_secret, sizeof(ts_secret)); }

u32 raw(be32 v) { return u32(v); }
u32 raw(be16 v) { return u32(v); }

// The sequence space advances once every 64 ns of real time and wraps about
// every 274 seconds.
u32 seq_scale(u32 seq) { return seq + u32(u64(ktime_get_with_offset(TK_OFFS_REAL)) >> 6); }

// Changes every 10 seconds at 100 ticks per second, reshuffling the port
// order for each destination.
u32 port_time_seed() { return u32(jiffies / 1000); }

}  // namespace

u32 secure_tcp_seq(be32 saddr, be32 daddr, be16 sport, be16 dport)
{
    net_secret_init();
    u32 hash = u32(siphash_3u32(raw(saddr), raw(daddr), raw(sport) << 16 | raw(dport), &net_secret));
    return seq_scale(hash);
}

u32 secure_tcpv6_seq(const be32* saddr, const be32* daddr, be16 sport, be16 dport)
{
    struct {
        be32 saddr[4];
        be32 daddr[4];
        be16 sport;
        be16 dport;
    } combined;
    static_assert(sizeof(combined) == 36);
    memcpy(combined.saddr, saddr, sizeof(combined.saddr));
    memcpy(combined.daddr, daddr, sizeof(combined.daddr));
    combined.sport = sport;
    combined.dport = dport;
    net_secret_init();
    return seq_scale(u32(__siphash_unaligned(&combined, sizeof(combined), &net_secret)));
}

u32 secure_tcp_ts_off(const net* net, be32 saddr, be32 daddr)
{
    if (READ_ONCE(net->ipv4.sysctl_tcp_timestamps) != 1)
        return 0;
    ts_secret_init();
    return u32(siphash_1u64(u64(raw(daddr)) << 32 | raw(saddr), &ts_secret));
}

u32 secure_tcpv6_ts_off(const net* net, const be32* saddr, const be32* daddr)
{
    if (READ_ONCE(net->ipv4.sysctl_tcp_timestamps) != 1)
        return 0;
    struct {
        be32 saddr[4];
        be32 daddr[4];
    } combined;
    static_assert(sizeof(combined) == 32);
    memcpy(combined.saddr, saddr, sizeof(combined.saddr));
    memcpy(combined.daddr, daddr, sizeof(combined.daddr));
    ts_secret_init();
    return u32(__siphash_unaligned(&combined, sizeof(combined), &ts_secret));
}

u64 secure_ipv4_port_ephemeral(be32 saddr, be32 daddr, be16 dport)
{
    net_secret_init();
    return siphash_2u64(u64(raw(daddr)) << 32 | raw(saddr), u64(port_time_seed()) << 32 | raw(dport), &net_secret);
}

u64 secure_ipv6_port_ephemeral(const be32* saddr, const be32* daddr, be16 dport)
{
    struct {
        be32 saddr[4];
        be32 daddr[4];
        u32 time_seed;
        be16 dport;
    } combined;
    constexpr size_t used = offsetof(decltype(combined), dport) + sizeof(be16);
    static_assert(used == 38);
    memcpy(combined.saddr, saddr, sizeof(combined.saddr));
    memcpy(combined.daddr, daddr, sizeof(combined.daddr));
    combined.time_seed = port_time_seed();
    combined.dport = dport;
    net_secret_init();
    return __siphash_unaligned(&combined, used, &net_secret);
}

}  // namespace orvek
