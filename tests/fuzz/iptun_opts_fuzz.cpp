// Tunnel attributes as a route's encapsulation carries them (the tunnel
// key: id, addresses, TTL, TOS, flags; and the GENEVE, VXLAN or ERSPAN
// options), built into an IP (first byte even) or IP6 (odd) tunnel state.
// What builds must fill into a buffer of its estimated size, and the filled
// attributes must build again into a state that compares equal (for several
// GENEVE options, which fill into one attribute, equal up to the last
// option) and fills into the same bytes; the registry's build, comparison
// and release take the same attributes. Nothing may be left allocated.
#include <cstdlib>
#include <vector>

#include <orvek/errno.h>
#include <orvek/ip_tunnels.h>
#include <orvek/lwtunnel.h>
#include <orvek/net_namespace.h>
#include <orvek/netlink.h>
#include <orvek/nlattr.h>
#include <orvek/rcupdate.h>
#include <orvek/skbuff.h>
#include <orvek/slab.h>

#include "fuzz_boot.h"

namespace orvek {
namespace {

struct fuzz_in {
    const uint8_t* data;
    size_t size;
};

[[noreturn]] void fail(const char* what, int a, int b)
{
    fprintf(stderr, "iptun_opts: %s (%d, %d)\n", what, a, b);
    abort();
}

// payload wrapped as the encapsulation attribute, in a block of exactly its
// size.
std::unique_ptr<u8[]> wrap(const u8* payload, size_t len, size_t* total)
{
    *total = 4 + len;
    std::unique_ptr<u8[]> b(new u8[*total]);
    u16 l = u16(*total), type = 22 | NLA_F_NESTED;
    memcpy(b.get(), &l, 2);
    memcpy(b.get() + 2, &type, 2);
    if (len)
        memcpy(b.get() + 4, payload, len);
    return b;
}

int build(bool ip, const u8* payload, size_t len, lwtunnel_state** out)
{
    size_t total;
    std::unique_ptr<u8[]> b = wrap(payload, len, &total);
    netlink_ext_ack extack = {};
    auto nla = reinterpret_cast<nlattr*>(b.get());
    *out = nullptr;
    int err = ip ? ip_tun_build_state(&init_net, nla, 2, nullptr, out, &extack)
                 : ip6_tun_build_state(&init_net, nla, 10, nullptr, out, &extack);
    if (err && *out)
        fail("a failed build gave a state", err, 0);
    if (!err && !*out)
        fail("a build gave no state", 0, 0);
    return err;
}

void drop(lwtunnel_state* s)
{
    if (s->encap_type == LWTUNNEL_ENCAP_IP)
        ip_tun_destroy_state(s);
    kfree(s);
}

std::vector<u8> fill(lwtunnel_state* s)
{
    bool ip = s->encap_type == LWTUNNEL_ENCAP_IP;
    int size = ip ? ip_tun_encap_nlsize(s) : ip6_tun_encap_nlsize(s);
    sk_buff* skb = alloc_skb(unsigned(size), GFP_KERNEL);
    if (!skb)
        fail("no buffer", size, 0);
    int err = ip ? ip_tun_fill_encap_info(skb, s) : ip6_tun_fill_encap_info(skb, s);
    if (err)
        fail("the fill does not fit its size", err, size);
    if (int(skb->len) > size)
        fail("the fill is larger than its size", int(skb->len), size);
    std::vector<u8> out(skb->data, skb->data + skb->len);
    kfree_skb(skb);
    return out;
}

// The offset and size of the last GENEVE option, and their count.
int geneve_options(const ip_tunnel_info* info, int* last_at, int* last_size)
{
    int count = 0, at = 0;
    *last_at = *last_size = 0;
    if (!tunnel_flags_have(info->key.tun_flags, TUNNEL_GENEVE_OPT))
        return 0;
    while (at < info->options_len) {
        auto opt = reinterpret_cast<const geneve_opt*>(static_cast<const u8*>(ip_tunnel_info_opts(info)) + at);
        *last_at = at;
        *last_size = int(sizeof(*opt) + geneve_opt_len(opt) * 4);
        at += *last_size;
        count++;
    }
    if (at != info->options_len)
        fail("GENEVE options overrun their length", at, info->options_len);
    return count;
}

void run(void* arg)
{
    auto in = static_cast<fuzz_in*>(arg);
    bool ip = (in->data[0] & 1) == 0;
    const u8* payload = in->data + 1;
    size_t len = in->size - 1;

    lwtunnel_state* a;
    if (build(ip, payload, len, &a) == 0) {
        const ip_tunnel_info* ia = lwt_tun_info(a);
        if (ia->options_len > IP_TUNNEL_OPTS_MAX)
            fail("options above the limit", ia->options_len, 0);
        if (ip_tun_cmp_encap(a, a))
            fail("a state differs from itself", 0, 0);
        std::vector<u8> f = fill(a);
        lwtunnel_state* b;
        int err = build(ip, f.data(), f.size(), &b);
        if (err)
            fail("the filled attributes do not build", err, int(f.size()));
        const ip_tunnel_info* ib = lwt_tun_info(b);
        int last_at, last_size;
        if (geneve_options(ia, &last_at, &last_size) > 1) {
            if (memcmp(&ia->key, &ib->key, sizeof ia->key) || ia->mode != ib->mode ||
                ib->options_len != last_size ||
                memcmp(static_cast<const u8*>(ip_tunnel_info_opts(ia)) + last_at, ip_tunnel_info_opts(ib),
                       size_t(last_size)))
                fail("several GENEVE options do not build again as the last", ib->options_len, last_size);
        } else {
            if (ip_tun_cmp_encap(a, b))
                fail("the state built again differs", ia->options_len, ib->options_len);
            if (fill(b) != f)
                fail("the state built again fills differently", 0, 0);
        }
        drop(b);
        drop(a);
    }

    // The same attributes through the registry, as a route request uses it.
    size_t total;
    std::unique_ptr<u8[]> w = wrap(payload, len, &total);
    netlink_ext_ack extack = {};
    lwtunnel_state* s = nullptr;
    u16 type = ip ? LWTUNNEL_ENCAP_IP : LWTUNNEL_ENCAP_IP6;
    if (lwtunnel_build_state(&init_net, type, reinterpret_cast<nlattr*>(w.get()), ip ? 2 : 10, nullptr, &s,
                             &extack) == 0) {
        lwtstate_get(s);
        if (lwtunnel_cmp_encap(s, s))
            fail("the registry's comparison differs", 0, 0);
        lwtstate_put(s);
    }
    fuzz::settle();
}

}  // namespace
}  // namespace orvek

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet_log();
    orvek::host_boot(ORVEK_HOST_DTB, orvek::BOOT_STAGE_INITCALLS);
    return 0;
}

int fuzz::test_one_input(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 4096)
        return -1;
    std::vector<uint8_t> copy(data, data + size);
    orvek::fuzz_in in{copy.data(), copy.size()};
    fuzz::run_in_kernel(orvek::run, &in);
    return 0;
}
