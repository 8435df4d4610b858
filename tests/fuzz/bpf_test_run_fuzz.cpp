// BPF_PROG_TEST_RUN of a trivial program of each runner's type on fuzzed
// attributes, data and context: a 16-byte header picks the type, the
// program's verdict, the flags, the sizes and which buffers are given (or
// fault), then come the context bytes and the data. No run may crash or
// leak, an accepted run's reported sizes hold, and the loopback device's
// references are back where they were.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <orvek/arch/pgtable.h>
#include <orvek/bpf.h>
#include <orvek/bpf_jit.h>
#include <orvek/bpf_test_run.h>
#include <orvek/filter.h>
#include <orvek/host/platform.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/nsproxy.h>
#include <orvek/sched.h>
#include <orvek/uaccess.h>
#include <orvek/workqueue.h>

#include "fuzz_boot.h"

namespace orvek {
namespace {

constexpr unsigned long UBASE = 0x10000000;
constexpr unsigned long UPAGES = 8;
constexpr unsigned long U_ATTR = UBASE;
constexpr unsigned long U_DATA_IN = UBASE + 1 * 4096;  // 2 pages
constexpr unsigned long U_DATA_OUT = UBASE + 3 * 4096;  // 2 pages
constexpr unsigned long U_CTX_IN = UBASE + 5 * 4096;
constexpr unsigned long U_CTX_OUT = UBASE + 6 * 4096;
constexpr unsigned long U_FAULT = UBASE + 64 * 4096;
constexpr size_t HEADER = 16;

using runner_fn = int (*)(bpf_prog*, const union bpf_attr*, union bpf_attr*);

struct kind {
    u32 type;
    runner_fn run;
};

const kind KINDS[] = {
    {BPF_PROG_TYPE_SOCKET_FILTER, bpf_prog_test_run_skb},
    {BPF_PROG_TYPE_SCHED_CLS, bpf_prog_test_run_skb},
    {BPF_PROG_TYPE_SCHED_ACT, bpf_prog_test_run_skb},
    {BPF_PROG_TYPE_LWT_IN, bpf_prog_test_run_skb},
    {BPF_PROG_TYPE_LWT_OUT, bpf_prog_test_run_skb},
    {BPF_PROG_TYPE_LWT_XMIT, bpf_prog_test_run_skb},
    {BPF_PROG_TYPE_XDP, bpf_prog_test_run_xdp},
    {BPF_PROG_TYPE_FLOW_DISSECTOR, bpf_prog_test_run_flow_dissector},
    {BPF_PROG_TYPE_SK_LOOKUP, bpf_prog_test_run_sk_lookup},
    {BPF_PROG_TYPE_SYSCALL, bpf_prog_test_run_syscall},
    {BPF_PROG_TYPE_NETFILTER, bpf_prog_test_run_nf},
};

unsigned long page_dir;
u32 verdict;

// The trivial program: the verdict the input chose, whatever the context.
unsigned trivial(const void*, const bpf_insn*) { return verdict; }

struct fuzz_input {
    const u8* data;
    size_t size;
};

void setup(void*)
{
    page_dir = host_pgdir_alloc();
    if (host_user_map(page_dir, UBASE, UPAGES * 4096, _PAGE_USER | _PAGE_RW | _PAGE_DIRTY | _PAGE_ACCESSED))
        std::abort();
    // A repeated XDP run goes through the XDP dispatcher, which takes its
    // image (a whole 2 MiB program pack) on first use and keeps it for the
    // kernel's life. It is taken here, before the first memory count, so
    // that a later count falls only by what inputs leak.
    bpf_prog* prog = bpf_prog_alloc_native(BPF_PROG_TYPE_XDP, trivial);
    if (!prog)
        std::abort();
    bpf_prog_change_xdp(nullptr, prog);
    bpf_prog_change_xdp(prog, nullptr);
    if (!bpf_dispatcher_xdp.image)
        std::abort();
    bpf_prog_put(prog);
}

u16 get16(const u8* p) { return u16(p[0] | p[1] << 8); }

void put(unsigned long at, const void* p, size_t n)
{
    if (copy_to_user(reinterpret_cast<void __user*>(at), p, n))
        std::abort();
}

void run(void* arg)
{
    auto* in = static_cast<fuzz_input*>(arg);
    if (in->size < HEADER)
        return;
    const u8* h = in->data;
    unsigned long saved_dir = current->thread.page_dir;
    current->thread.page_dir = page_dir;

    const kind& k = KINDS[h[0] % (sizeof(KINDS) / sizeof(KINDS[0]))];
    verdict = h[1] % 8;
    u8 bits = h[3];
    u32 ctx_len = get16(h + 10) % 600;
    const u8* rest = in->data + HEADER;
    size_t left = in->size - HEADER;
    if (ctx_len > left)
        ctx_len = u32(left);
    const u8* ctx = rest;
    const u8* data = rest + ctx_len;
    u32 data_len = u32(left - ctx_len);
    if (data_len > 8192)
        data_len = 8192;

    bpf_attr a;
    std::memset(&a, 0, sizeof(a));
    auto& t = a.test;
    t.flags = (h[2] & 0x80) ? h[2] : h[2] & 0x7;  // mostly known bits
    t.cpu = bits & 0x1;
    t.repeat = get16(h + 4) % 300;
    t.batch_size = (bits & 0x80) ? get16(h + 6) % 300 : 0;
    if (data_len || (bits & 0x40)) {
        t.data_in = (bits & 0x20) ? U_FAULT : U_DATA_IN;
        t.data_size_in = data_len;
        put(U_DATA_IN, data, data_len);
        // Live XDP frames keep their packet at the standard head room after
        // the page's head, which leaves an IPv4 header 2 bytes off a 4-byte
        // boundary: fine on the board, while the host's sanitizer stops a
        // receive path reading it. Passed frames go to another station's
        // address and carry a local experimental EtherType, which the stack
        // drops before reading any header behind it.
        if (k.type == BPF_PROG_TYPE_XDP && (t.flags & 0x2) && data_len) {
            u8 first = u8((data[0] & ~0x01) | 0x02);  // unicast, never the loopback's zeros
            put(U_DATA_IN, &first, 1);
            static const u8 experimental[2] = {0x88, 0xb5};
            if (data_len >= 14)
                put(U_DATA_IN + 12, experimental, 2);
        }
    }
    if (bits & 0x2) {
        t.data_out = (bits & 0x8) ? U_FAULT : U_DATA_OUT;
        t.data_size_out = get16(h + 8) % 8193;
    }
    // A context would move the frame's start past the bytes made safe
    // above: live frames the stack receives come without one.
    const bool live_pass = k.type == BPF_PROG_TYPE_XDP && (t.flags & 0x2) && verdict == 2;
    if (ctx_len && !live_pass) {
        t.ctx_in = (bits & 0x10) ? U_FAULT : U_CTX_IN;
        t.ctx_size_in = ctx_len;
        put(U_CTX_IN, ctx, ctx_len);
    }
    if (bits & 0x4) {
        t.ctx_out = U_CTX_OUT;
        t.ctx_size_out = get16(h + 12) % 4097;
    }
    t.duration = h[14] & 1;
    // The system call refuses an output context without a size before any
    // runner sees it.
    if (!t.ctx_size_out)
        t.ctx_out = 0;

    bpf_prog* prog = bpf_prog_alloc_native(k.type, trivial);
    if (!prog)
        std::abort();
    if (k.type == BPF_PROG_TYPE_SYSCALL)
        prog->aux->max_ctx_offset = h[15] % 32;
    net_device* lo = current->nsproxy->net_ns->loopback_dev;
    int refs = netdev_refcnt_read(lo);
    put(U_ATTR, &a, sizeof(a));
    int ret = k.run(prog, &a, reinterpret_cast<bpf_attr*>(U_ATTR));
    bpf_prog_put(prog);

    if (ret == 0 && t.data_out && t.data_out != U_FAULT && k.type != BPF_PROG_TYPE_SYSCALL) {
        bpf_attr out;
        if (copy_from_user(&out, reinterpret_cast<const void __user*>(U_ATTR), sizeof(out)))
            std::abort();
        // Success means everything fitted.
        if (t.data_size_out && out.test.data_size_out > t.data_size_out) {
            std::fprintf(stderr, "bpf_test_run: %u bytes reported past a %u-byte buffer\n",
                         out.test.data_size_out, t.data_size_out);
            std::abort();
        }
    }
    for (int round = 0; round < 2; round++) {
        fuzz::settle();
        flush_workqueue(system_wq);
    }
    if (netdev_refcnt_read(lo) != refs) {
        std::fprintf(stderr, "bpf_test_run: loopback references %d, were %d\n", netdev_refcnt_read(lo), refs);
        std::abort();
    }
    current->thread.page_dir = saved_dir;
}

}  // namespace
}  // namespace orvek

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Every initcall runs: the loopback device, the IPv6 layer and the
    // packet caches are the board's.
    fuzz::quiet_log();
    orvek::host_boot(ORVEK_HOST_DTB, orvek::BOOT_STAGE_INITCALLS);
    fuzz::run_in_kernel(orvek::setup, nullptr);
    return 0;
}

int fuzz::test_one_input(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> copy(data, data + size);
    orvek::fuzz_input in{copy.data(), copy.size()};
    fuzz::run_in_kernel(orvek::run, &in);
    return 0;
}
