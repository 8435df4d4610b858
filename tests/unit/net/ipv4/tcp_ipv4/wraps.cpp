// The tests' own drop call (records the reason, then frees), the IPv4
// layer's local output of a built datagram (copies it and frees it), and the suite's set-up of
// TCP's receive record, tables and control socket where start-up has not
// made them.
#include <orvek/inet_hashtables.h>
#include <orvek/ip.h>
#include <orvek/list_nulls.h>
#include <orvek/skbuff.h>
#include <orvek/slab.h>

#include <deque>

#include "tcp4_support.h"

namespace tcp4test {

// Test doubles for calls made by TCP's IPv4 code, together with the per-suite set-up. Under the
// linker's wrap convention a call to a stack function lands in its __wrap_ twin, which passes on
// to the __real_ one or answers by itself. What the doubles see goes into st() or into the static
// queues and lists further down, where a test reads it back. Drops and sent datagrams are kept
// only while st().recording is set; queued random values are used whenever there are some.
state& st()
{
    static state s;
    return s;
}

namespace {

const net_protocol test_tcp_protocol = {
    .handler = tcp_v4_rcv,
    .error_handler = tcp_v4_err,
};
bool own_protocol = false;

}  // namespace

void Tcp4Test::SetUpTestSuite()
{
    // Each piece is made only if it is absent, so a second suite in the same process reuses the
    // first one's tables.
    if (!tcp_hashinfo.ehash) {
        constexpr unsigned entries = 16;
        ASSERT_EQ(inet_hashinfo2_init_mod(&tcp_hashinfo), 0);
        tcp_hashinfo.ehash = static_cast<inet_ehash_bucket*>(kcalloc(entries, sizeof(inet_ehash_bucket), GFP_KERNEL));
        ASSERT_NE(tcp_hashinfo.ehash, nullptr);
        // A mask picks the bucket, so the count must be a power of two: 16 entries give mask 15.
        tcp_hashinfo.ehash_mask = entries - 1;
        // Every chain ends in its own bucket number, by which a lockless reader can tell that it
        // finished on another chain than it began.
        for (unsigned i = 0; i < entries; i++)
            INIT_HLIST_NULLS_HEAD(&tcp_hashinfo.ehash[i].chain, i);
    }
    if (!ipv4_tcp_ctl_sk)
        tcp_v4_init();
    // An occupied slot is left alone; own_protocol makes the teardown remove only a handler that
    // was added here.
    if (!inet_protos[IPPROTO_TCP]) {
        ASSERT_EQ(inet_add_protocol(&test_tcp_protocol, IPPROTO_TCP), 0);
        own_protocol = true;
    }
}

void Tcp4Test::TearDownTestSuite()
{
    if (own_protocol)
        inet_del_protocol(&test_tcp_protocol, IPPROTO_TCP);
    own_protocol = false;
}

}  // namespace tcp4test

using namespace orvek;

extern "C" void __real__ZN5orvek16kfree_skb_reasonEPNS_7sk_buffENS_15skb_drop_reasonE(sk_buff* skb,
                                                                                     skb_drop_reason reason);
extern "C" void __wrap__ZN5orvek16kfree_skb_reasonEPNS_7sk_buffENS_15skb_drop_reasonE(sk_buff* skb,
                                                                                     skb_drop_reason reason)
{
    // A null buffer or a normal consume is no drop and leaves no record, but the real call below
    // still gets it.
    if (skb && tcp4test::st().recording && reason != SKB_CONSUMED)
        tcp4test::st().drops.push_back(int(reason));
    __real__ZN5orvek16kfree_skb_reasonEPNS_7sk_buffENS_15skb_drop_reasonE(skb, reason);
}

extern "C" int __real__ZN5orvek12ip_local_outEPNS_3netEPNS_4sockEPNS_7sk_buffE(struct net* net, struct sock* sk,
                                                                            sk_buff* skb);
extern "C" int __wrap__ZN5orvek12ip_local_outEPNS_3netEPNS_4sockEPNS_7sk_buffE(struct net* net, struct sock* sk,
                                                                            sk_buff* skb)
{
    if (!tcp4test::st().recording)
        return __real__ZN5orvek12ip_local_outEPNS_3netEPNS_4sockEPNS_7sk_buffE(net, sk, skb);
    {
        // The copy starts at the network header: a buffer of 54 bytes with that header at 14 is
        // kept as 40 bytes.
        int off = skb_network_offset(skb);
        tcp4test::bytes d(skb->len - unsigned(off));
        EXPECT_EQ(skb_copy_bits(skb, off, d.data(), int(d.size())), 0);
        tcp4test::st().sent.push_back(std::move(d));
    }
    // Output takes over the buffer, so it must be released here; 0 tells the caller that the send
    // worked.
    consume_skb(skb);
    return 0;
}

// The random draws of the port searches: from the test's queues while
// they hold values (with the bounds they were drawn below), else from the
// pool.
namespace tcp4test {
std::deque<u32>& queued_u32_below()
{
    static std::deque<u32> q;
    return q;
}
std::vector<u32>& drawn_bounds()
{
    static std::vector<u32> v;
    return v;
}
std::vector<std::vector<u8>>& drawn_keys()
{
    static std::vector<std::vector<u8>> v;
    return v;
}
std::deque<u8>& queued_u8()
{
    static std::deque<u8> q;
    return q;
}
}  // namespace tcp4test

extern "C" u32 __real__ZN5orvek22__get_random_u32_belowEj(u32 ceil);
extern "C" u32 __wrap__ZN5orvek22__get_random_u32_belowEj(u32 ceil)
{
    auto& q = tcp4test::queued_u32_below();
    // A zero bound goes to the real function too, which keeps the modulo below from dividing by
    // zero and leaves the queue as it was.
    if (q.empty() || !ceil)
        return __real__ZN5orvek22__get_random_u32_belowEj(ceil);
    u32 v = q.front();
    q.pop_front();
    tcp4test::drawn_bounds().push_back(ceil);
    // The queued value is brought under the bound: 70 drawn below 64 gives 6.
    return v % ceil;
}

extern "C" u8 __real__ZN5orvek13get_random_u8Ev();
extern "C" u8 __wrap__ZN5orvek13get_random_u8Ev()
{
    auto& q = tcp4test::queued_u8();
    if (q.empty())
        return __real__ZN5orvek13get_random_u8Ev();
    u8 v = q.front();
    q.pop_front();
    return v;
}

extern "C" void __real__ZN5orvek16get_random_bytesEPvj(void* buf, size_t len);
extern "C" void __wrap__ZN5orvek16get_random_bytesEPvj(void* buf, size_t len)
{
    __real__ZN5orvek16get_random_bytesEPvj(buf, len);
    // Only 32-byte draws are kept, and they are copied after the real call has filled the buffer.
    if (len == 32) {
        const u8* b = static_cast<const u8*>(buf);
        tcp4test::drawn_keys().emplace_back(b, b + len);
    }
}
