// Arbitrary bytes as IPv4 options: from user data through ip_options_get
// and back through ip_options_undo, or in the header of a received packet
// through the parse, the reply options and the reduction for fragments.
// The sanitizers and the memory check watch; a parsed record must keep its
// offsets inside the option bytes.
//
// Input: a mode byte (bit 0: user data, else a packet), then up to 40
// option bytes.
#include <cstdlib>
#include <cstring>
#include <vector>

#include <orvek/ip.h>
#include <orvek/ip_options.h>
#include <orvek/net_namespace.h>
#include <orvek/skbuff.h>
#include <orvek/slab.h>
#include <orvek/start.h>

#include "fuzz_boot.h"

namespace orvek {
namespace {

struct fuzz_input {
    const u8* p;
    size_t n;
};

void check_offsets(const ip_opts* opt)
{
    for (u8 off : {opt->srr_off, opt->rr_off, opt->ts_off, opt->ra_off, opt->cipso_off})
        if (off && (off < 20 || off >= 20 + opt->opt_len))
            std::abort();
}

void user_path(const u8* p, size_t n)
{
    ip_opts_rcu* opt = nullptr;
    std::vector<u8> copy(p, p + n);
    if (ip_options_get(&init_net, &opt, KERNEL_SOCKPTR(copy.data()), int(copy.size())) == 0) {
        check_offsets(&opt->opt);
        ip_options_undo(&opt->opt);
    }
    kfree(opt);
}

void packet_path(const u8* p, size_t n)
{
    size_t olen = (n + 3) & ~size_t(3);
    size_t len = 20 + olen + 8;
    sk_buff* skb = alloc_skb(unsigned(len) + 32, GFP_KERNEL);
    if (!skb)
        return;
    u8* h = static_cast<u8*>(skb_put(skb, unsigned(len)));
    std::memset(h, 0, len);
    auto* iph = reinterpret_cast<iphdr*>(h);
    iph->version_ihl = u8(0x40 | ((20 + olen) / 4));
    iph->tot_len = cpu_to_be16(u16(len));
    iph->ttl = 64;
    iph->protocol = 17;
    iph->saddr = cpu_to_be32(0x0a000002);
    iph->daddr = cpu_to_be32(0x0a000001);
    if (n)
        std::memcpy(h + 20, p, n);
    skb_reset_network_header(skb);
    skb->dev = init_net.loopback_dev;
    std::memset(skb->cb, 0, sizeof(skb->cb));
    IPCB(skb)->opt.opt_len = u8(olen);
    if (__ip_options_compile(&init_net, &IPCB(skb)->opt, skb, nullptr) == 0) {
        check_offsets(&IPCB(skb)->opt);
        ip_opts_buf reply;
        if (__ip_options_echo(&init_net, &reply.opt, skb, &IPCB(skb)->opt) == 0) {
            if (reply.opt.opt_len > IP_OPTS_MAX_BYTES)
                std::abort();
            ip_options_undo(&reply.opt);
        }
        ip_options_fragment(skb);
    }
    kfree_skb(skb);
}

void run(void* arg)
{
    auto* in = static_cast<fuzz_input*>(arg);
    if (in->n < 1)
        return;
    u8 mode = in->p[0];
    size_t n = in->n - 1 < IP_OPTS_MAX_BYTES ? in->n - 1 : IP_OPTS_MAX_BYTES;
    if (mode & 1)
        user_path(in->p + 1, n);
    else
        packet_path(in->p + 1, n);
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
    std::vector<uint8_t> copy(data, data + size);
    orvek::fuzz_input in{copy.data(), copy.size()};
    fuzz::run_in_kernel(orvek::run, &in);
    return 0;
}
