// Random bytes as IPv6 packets into the MLD check the bridge's snooping
// uses. Nothing may read outside the packet, change its length or keep it.
//
// Input: a flags byte (bits 0-1: the device's checksum state, none,
// verified, complete with the sum of the data, or partial; bit 2: the bytes
// after the first 40 lie in a page), then the packet from its IPv6 header.
#include <cstdlib>
#include <cstring>
#include <vector>

#include <orvek/bottom_half.h>
#include <orvek/checksum.h>
#include <orvek/errno.h>
#include <orvek/mld.h>
#include <orvek/mm.h>
#include <orvek/page_alloc.h>
#include <orvek/skbuff.h>

#include "fuzz_boot.h"

namespace orvek {
namespace {

struct fuzz_input {
    const u8* p;
    size_t n;
};

void run(void* arg)
{
    auto* in = static_cast<fuzz_input*>(arg);
    u8 flags = in->p[0];
    const u8* b = in->p + 1;
    size_t len = in->n - 1;
    size_t lin = (flags & 4) && len > 40 ? 40 : len;
    sk_buff* skb = alloc_skb(unsigned(lin + 64), GFP_ATOMIC);
    if (!skb)
        return;
    skb_reserve(skb, 32);
    std::memcpy(skb_put(skb, unsigned(lin)), b, lin);
    if (lin < len) {
        page* pg = alloc_page(GFP_ATOMIC);
        if (!pg) {
            kfree_skb(skb);
            return;
        }
        std::memcpy(page_address(pg), b + lin, len - lin);
        skb_add_rx_frag(skb, 0, pg, 0, int(len - lin), PAGE_SIZE);
    }
    skb_reset_network_header(skb);
    switch (flags & 3) {
    case 1:
        skb->ip_summed = CHECKSUM_UNNECESSARY;
        break;
    case 2:
        skb->ip_summed = CHECKSUM_COMPLETE;
        skb->csum = skb_checksum(skb, 0, int(skb->len), 0);
        break;
    case 3:
        skb->ip_summed = CHECKSUM_PARTIAL;
        skb->csum_start = u16(skb_headroom(skb));
        skb->csum_offset = 0;
        break;
    default:
        break;
    }
    unsigned before = skb->len;
    local_bh_disable();
    int ret = ipv6_mc_check_mld(skb);
    local_bh_enable();
    if (skb->len != before || (ret != 0 && ret != -EINVAL && ret != -ENOMSG && ret != -ENODATA))
        std::abort();
    kfree_skb(skb);
}

}  // namespace
}  // namespace orvek

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::boot_initcalls(nullptr);
    return 0;
}

int fuzz::test_one_input(const uint8_t* data, size_t size)
{
    if (size < 2 || size > 1600)
        return -1;
    std::vector<uint8_t> copy(data, data + size);
    orvek::fuzz_input in{copy.data(), copy.size()};
    fuzz::run_in_kernel(orvek::run, &in);
    return 0;
}
