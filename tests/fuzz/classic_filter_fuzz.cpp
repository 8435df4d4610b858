// Classic filters from the input through the checker, the conversion and
// the interpreter, against the reference classic machine of the unit tests:
// an accepted program must answer on the packet what the reference answers,
// and the measuring conversion of any program must not fail unsafely.
//
// Input: byte 0 gives the instruction count (1 to 64), then the
// instructions (code u16, jt, jf, k u32, little-endian), then one byte of
// network-header offset, one of flags (bit 0: link-layer header at 0,
// bit 1: a VLAN tag, bit 2: a device) and the packet bytes (at most 256).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <orvek/bpf_jit.h>
#include <orvek/filter.h>
#include <orvek/netdevice.h>
#include <orvek/skbuff.h>
#include <orvek/slab.h>
#include <orvek/start.h>

#include "fuzz_boot.h"
#include "fuzz_support.h"
#include "net/core/filter/classic_ref.h"

namespace orvek {
namespace {

struct fuzz_input {
    const u8* data;
    size_t size;
};

net_device* fuzz_dev;

[[noreturn]] void fail(const char* what, u32 got, u32 want)
{
    fprintf(stderr, "classic_filter: %s (got %u, want %u)\n", what, got, want);
    abort();
}

void run(void* arg)
{
    auto* in = static_cast<fuzz_input*>(arg);
    if (in->size < 1)
        return;
    size_t n = size_t(in->data[0] % 64) + 1;
    if (in->size < 1 + n * 8 + 2)
        return;
    std::vector<bpf_classic_insn> prog(n);
    const u8* p = in->data + 1;
    for (size_t i = 0; i < n; i++, p += 8) {
        prog[i].code = u16(p[0] | p[1] << 8);
        prog[i].jt = p[2];
        prog[i].jf = p[3];
        prog[i].k = u32(p[4]) | u32(p[5]) << 8 | u32(p[6]) << 16 | u32(p[7]) << 24;
    }
    classic_ref::packet pkt;
    pkt.net_off = p[0] % 32;
    u8 flags = p[1];
    p += 2;
    size_t left = in->size - size_t(p - in->data);
    pkt.data.assign(p, p + (left > 256 ? 256 : left));
    pkt.mac_off = (flags & 1) ? 0 : -1;
    if (flags & 2) {
        pkt.vlan_tci = 0x1234;
        pkt.vlan_proto = 0x8100;
    }
    pkt.ifindex = (flags & 4) ? fuzz_dev->ifindex : 0;
    pkt.hatype = fuzz_dev->type;
    pkt.protocol = 0x0800;
    pkt.pkt_type = 2;
    pkt.mark = 0x55aa;
    pkt.hash = 0x1357;

    // Measuring never needs the checker.
    int len = 0;
    bool seen = false;
    bpf_convert_filter(prog.data(), int(n), nullptr, &len, &seen);

    bpf_fprog f = {u16(n), 0, prog.data()};
    bpf_prog* fp = nullptr;
    if (bpf_prog_create(&fp, &f))
        return;
    auto want = classic_ref::run(prog, pkt);
    if (want) {
        sk_buff* skb = alloc_skb(64 + unsigned(pkt.data.size()), GFP_KERNEL);
        if (skb) {
            skb_reserve(skb, 64);
            if (!pkt.data.empty())
                memcpy(skb_put(skb, unsigned(pkt.data.size())), pkt.data.data(), pkt.data.size());
            skb_set_network_header(skb, pkt.net_off);
            if (pkt.mac_off >= 0)
                skb_reset_mac_header(skb);
            else
                skb->mac_header = 0xffff;
            skb->protocol = be16(cpu_to_be16(pkt.protocol));
            skb->pkt_type = pkt.pkt_type;
            skb->dev = pkt.ifindex ? fuzz_dev : nullptr;
            skb->mark = pkt.mark;
            skb->hash = pkt.hash;
            skb->vlan_tci = pkt.vlan_tci;
            skb->vlan_proto = be16(cpu_to_be16(pkt.vlan_proto));
            u32 got = bpf_prog_run(fp, skb);
            kfree_skb(skb);
            if (got != *want)
                fail("the converted program answers otherwise", got, *want);
        }
    }
    bpf_prog_destroy(fp);
}

}  // namespace
}  // namespace orvek

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::boot_initcalls([](void*) {
        // The host has no JIT: converted programs are interpreted.
        orvek::bpf_jit_enable = 0;
        orvek::fuzz_dev = static_cast<orvek::net_device*>(orvek::kzalloc(sizeof(orvek::net_device), orvek::GFP_KERNEL));
        orvek::fuzz_dev->ifindex = 3;
        orvek::fuzz_dev->type = 1;
    });
    return 0;
}

int fuzz::test_one_input(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> copy(data, data + size);
    orvek::fuzz_input in{copy.data(), copy.size()};
    fuzz::run_in_kernel(orvek::run, &in);
    return 0;
}
