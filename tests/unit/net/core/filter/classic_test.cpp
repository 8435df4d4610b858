// Classic filters: the checker's edge list, the converted lengths, the
// converted programs against the reference machine on random programs and
// packets, the ancillary loads, negative offsets, loads beyond the linear
// head, the netlink-attribute helpers and the rewrite of eBPF packet loads.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include <orvek/bpf_jit.h>
#include <orvek/err.h>
#include <orvek/gfp.h>
#include <orvek/filter.h>
#include <orvek/netdevice.h>
#include <orvek/page_alloc.h>
#include <orvek/skbuff.h>
#include <orvek/slab.h>
#include <orvek/rcupdate.h>
#include <orvek/workqueue.h>

#include "classic_ref.h"

namespace {

using namespace orvek;
using insns = std::vector<bpf_classic_insn>;

// C spells out both branch offsets of a conditional jump. S leaves them at zero for the other
// codes. The codes stay raw numbers, as in the reference machine's switch: 0x06 returns k, 0x16
// returns A, 0x15 jumps on A == k.
bpf_classic_insn C(u16 code, u8 jt, u8 jf, u32 k) { return {code, jt, jf, k}; }
bpf_classic_insn S(u16 code, u32 k) { return {code, 0, 0, k}; }

class ClassicFilter : public ::testing::Test {
protected:
    // bpf_jit_enable is global, so the value found here goes back in TearDown and tests outside
    // this fixture keep their setting.
    int saved_jit = 0;
    void SetUp() override
    {
        // The host has no JIT: converted programs run in the interpreter.
        saved_jit = bpf_jit_enable;
        bpf_jit_enable = 0;
    }
    void TearDown() override { bpf_jit_enable = saved_jit; }

    // bpf_prog_create's answer for a program.
    static int create(const insns& p, bpf_prog** out)
    {
        // The length field has 16 bits, enough for the 4097-instruction program that probes the
        // upper limit. The cast is there because bpf_fprog holds a non-const pointer.
        bpf_fprog f = {u16(p.size()), 0, const_cast<bpf_classic_insn*>(p.data())};
        return bpf_prog_create(out, &f);
    }
    // Gives just the verdict. A program that was accepted is destroyed at once, and after an error
    // there is nothing to destroy.
    static int check(const insns& p)
    {
        bpf_prog* fp = nullptr;
        int err = create(p, &fp);
        if (!err)
            bpf_prog_destroy(fp);
        return err;
    }
    // A packet of the reference machine as a linear (or, with head < size,
    // paged) buffer with the same fields.
    static sk_buff* make_skb(const classic_ref::packet& p, net_device* dev, unsigned head = ~0u)
    {
        unsigned len = unsigned(p.data.size());
        // The smaller of head and len goes into the linear part. With head 16, a 40-byte packet
        // gets 16 linear bytes and 24 in the page, while a 10-byte packet stays linear. The
        // default of ~0u never splits.
        unsigned hlen = head < len ? head : len;
        sk_buff* skb = alloc_skb(64 + hlen, GFP_KERNEL);
        if (!skb)
            return nullptr;
        skb_reserve(skb, 64);
        skb_put(skb, hlen);
        if (len > hlen) {
            page* pg = alloc_page(GFP_KERNEL);
            EXPECT_NE(pg, nullptr);
            skb_fill_page_desc(skb, 0, pg, 0, len - hlen);
            // The fragment's bytes have to be counted in len and data_len before skb_store_bits
            // runs, because that copy covers the whole packet and crosses from the linear part
            // into the page.
            skb->len += len - hlen;
            skb->data_len += len - hlen;
            skb->truesize += PAGE_SIZE;
        }
        // Random packets may be empty, and then there is nothing to copy.
        if (len) {
            EXPECT_EQ(skb_store_bits(skb, 0, p.data.data(), int(len)), 0);
        }
        skb_set_network_header(skb, p.net_off);
        if (p.mac_off >= 0)
            skb_set_mac_header(skb, p.mac_off);
        else
            skb->mac_header = 0xffff;
        // The reference packet keeps protocol numbers in host order and the buffer keeps them in
        // network order, here and for vlan_proto below.
        skb->protocol = be16(cpu_to_be16(p.protocol));
        skb->pkt_type = p.pkt_type & 7;
        // An ifindex of 0 means no device in the reference machine too, so both sides end the
        // program early on the interface index and device type loads.
        skb->dev = p.ifindex ? dev : nullptr;
        skb->mark = p.mark;
        skb->queue_mapping = p.queue;
        skb->hash = p.hash;
        skb->vlan_tci = p.vlan_tci;
        skb->vlan_proto = be16(cpu_to_be16(p.vlan_proto));
        return skb;
    }
};

TEST_F(ClassicFilter, the_checker_takes_exactly_what_the_instruction_set_allows)
{
    // Ancillary loads are offsets counted up from this base, and those the checker does not know
    // are refused. A direct load at -1 falls in that range and fails, while the indirect load with
    // the same k passes, since its address is known only once X is added at run time.
    const u32 AD = u32(SKF_AD_OFF);
    // Two rules behind the rows. A jump lands on pc + 1 + offset, so in a program of two
    // instructions an always-jump at 0 with k = 1 would land on 2, past the end, but with three
    // instructions it is fine. A scratch load needs a store on each path to it: in the one-branch
    // row a true comparison stores slot 1, a false one skips the store, and the load is refused.
    struct row {
        const char* what;
        insns prog;
        int err;
    } rows[] = {
        {"return k alone", {S(0x06, 0)}, 0},
        {"return A alone", {S(0x16, 0)}, 0},
        {"last is not a return", {S(0x06, 0), S(0x00, 1)}, -EINVAL},
        {"unknown code", {S(0x0e, 0), S(0x06, 0)}, -EINVAL},
        {"context load code 21", {S(0x21, 0), S(0x06, 0)}, -EINVAL},
        {"division by constant 0", {S(0x34, 0), S(0x16, 0)}, -EINVAL},
        {"remainder by constant 0", {S(0x94, 0), S(0x16, 0)}, -EINVAL},
        {"division by constant 1", {S(0x34, 1), S(0x16, 0)}, 0},
        {"shift by 31", {S(0x64, 31), S(0x74, 31), S(0x16, 0)}, 0},
        {"shift by 32", {S(0x64, 32), S(0x16, 0)}, -EINVAL},
        {"right shift by 32", {S(0x74, 32), S(0x16, 0)}, -EINVAL},
        {"scratch slot 16", {S(0x02, 16), S(0x16, 0)}, -EINVAL},
        {"scratch slot 15", {S(0x02, 15), S(0x60, 15), S(0x16, 0)}, 0},
        {"load before store", {S(0x60, 3), S(0x16, 0)}, -EINVAL},
        {"X load before store", {S(0x02, 2), S(0x61, 3), S(0x16, 0)}, -EINVAL},
        {"store on one branch only",
         {C(0x15, 0, 1, 7), S(0x02, 1), S(0x60, 1), S(0x16, 0)}, -EINVAL},
        {"store on both branches",
         {C(0x15, 0, 2, 7), S(0x02, 1), S(0x05, 1), S(0x03, 1), S(0x60, 1), S(0x16, 0)}, 0},
        {"always-jump to one past the end", {S(0x05, 1), S(0x06, 0)}, -EINVAL},
        {"always-jump to the last", {S(0x05, 0), S(0x06, 0)}, 0},
        {"always-jump k = len - pc - 2", {S(0x05, 1), S(0x06, 1), S(0x06, 0)}, 0},
        {"backward always-jump", {S(0x06, 0), S(0x05, 0xffffffffu), S(0x06, 0)}, -EINVAL},
        {"conditional true target past the end", {C(0x15, 1, 0, 0), S(0x06, 0)}, -EINVAL},
        {"conditional false target past the end", {C(0x15, 0, 1, 0), S(0x06, 0)}, -EINVAL},
        {"conditional to the last", {C(0x45, 0, 0, 1), S(0x06, 0)}, 0},
        {"ancillary protocol", {S(0x28, AD), S(0x16, 0)}, 0},
        {"ancillary VLAN protocol", {S(0x28, AD + 60), S(0x16, 0)}, 0},
        {"ancillary -4096 + 2", {S(0x28, AD + 2), S(0x16, 0)}, -EINVAL},
        {"ancillary -4096 + 64", {S(0x20, AD + 64), S(0x16, 0)}, -EINVAL},
        {"offset -1", {S(0x30, 0xffffffffu), S(0x16, 0)}, -EINVAL},
        {"offset -4097 (network header)", {S(0x30, AD - 1), S(0x16, 0)}, 0},
        {"network header offset", {S(0x30, u32(SKF_NET_OFF)), S(0x16, 0)}, 0},
        {"indirect negative offset", {S(0x50, 0xffffffffu), S(0x16, 0)}, 0},
    };
    for (const row& r : rows)
        EXPECT_EQ(check(r.prog), r.err) << r.what;

    // 4095 additions and a return make 4096 instructions, the longest program accepted. One more
    // addition in front gives 4097, which is refused for its length alone.
    insns big(4096, S(0x04, 1));
    big.back() = S(0x16, 0);
    EXPECT_EQ(check(big), 0);
    big.insert(big.begin(), S(0x04, 1));
    EXPECT_EQ(check(big), -EINVAL);
    // A length of zero is refused although the pointer is good, and below a null pointer is
    // refused although the length is good.
    bpf_fprog empty = {0, 0, big.data()};
    bpf_prog* fp = nullptr;
    EXPECT_EQ(bpf_prog_create(&fp, &empty), -EINVAL);
    bpf_fprog none = {1, 0, nullptr};
    EXPECT_EQ(bpf_prog_create(&fp, &none), -EINVAL);
    // big now holds 4097 instructions, so skipping the first one gives back the 4096 that passed
    // above.
    EXPECT_TRUE(bpf_check_classic(big.data() + 1, 4096));
    EXPECT_FALSE(bpf_check_classic(big.data(), 4097));
}

TEST_F(ClassicFilter, converted_lengths_follow_the_expansions)
{
    // With no output buffer bpf_convert_filter only measures. The second value reports whether the
    // program has packet loads, which decides between the prologue of 3 instructions and the one
    // of 7.
    auto length = [](insns p) {
        int len = 0;
        bool seen = false;
        EXPECT_EQ(bpf_convert_filter(p.data(), int(p.size()), nullptr, &len, &seen), 0);
        return std::pair(len, seen);
    };
    // Three instructions of prologue and one for the return of A. A return of k takes two, as the
    // sums for the jump programs below show.
    EXPECT_EQ(length({S(0x16, 0)}), std::pair(4, false));
    // Prologue with the packet registers, fast path of 4, slow path of 8,
    // exit.
    EXPECT_EQ(length({S(0x30, 0), S(0x16, 0)}), std::pair(20, true));
    // A half-word adds the byte-order conversion; an offset above 32767
    // the address computation and a non-zero offset the subtraction.
    EXPECT_EQ(length({S(0x28, 4), S(0x16, 0)}), std::pair(7 + 6 + 8 + 1, true));
    // Against the half-word at offset 4, which has 6 in its fast path, the address computation for
    // 40000 adds two: 4 + 1 for byte order + 1 for the subtraction + 2 = 8.
    EXPECT_EQ(length({S(0x20, 40000), S(0x16, 0)}), std::pair(7 + 8 + 8 + 1, true));
    // Indirect: the slow path only.
    EXPECT_EQ(length({S(0x50, 0), S(0x16, 0)}), std::pair(7 + 8 + 1, true));
    // A non-zero k has to be added to X first, which costs one instruction more than the case
    // above.
    EXPECT_EQ(length({S(0x50, 2), S(0x16, 0)}), std::pair(7 + 9 + 1, true));
    // Ancillary loads are no packet loads.
    EXPECT_EQ(length({S(0x28, u32(SKF_AD_OFF)), S(0x16, 0)}), std::pair(3 + 2 + 1, false));
    // Division by X cannot be vetted beforehand as division by a constant is. The test for a zero
    // X is therefore part of the converted code and of these five instructions.
    EXPECT_EQ(length({S(0x3c, 0), S(0x16, 0)}), std::pair(3 + 5 + 1, false));
    // Neither branch falls through, since both offsets are 1, so the jump needs one instruction
    // for the true side and one for the false side.
    EXPECT_EQ(length({C(0x45, 1, 1, 1), S(0x06, 1), S(0x06, 0)}), std::pair(3 + 2 + 2 + 2, false));
    // Here the true side falls through, yet two instructions are still expected: k has its top bit
    // set, and eBPF sign-extends a 32-bit immediate in a 64-bit comparison.
    EXPECT_EQ(length({C(0x15, 0, 1, 0x80000000u), S(0x06, 1), S(0x06, 0)}), std::pair(3 + 2 + 2 + 2, false));
    insns none;
    int len = 0;
    bool seen = false;
    EXPECT_EQ(bpf_convert_filter(none.data(), 0, nullptr, &len, &seen), -EINVAL);
    // Unchecked programs: slots beyond the 16 words and codes without a
    // mapping are refused.
    for (insns bad : {insns{S(0x02, 16), S(0x16, 0)}, insns{S(0x61, 0x40000003), S(0x16, 0)},
                      insns{S(0x0e, 0), S(0x16, 0)}, insns{S(0x05, 0xffffffffu), S(0x16, 0)}})
        EXPECT_EQ(bpf_convert_filter(bad.data(), int(bad.size()), nullptr, &len, &seen), -EINVAL);
}

// Random programs of the accepted codes, mostly valid, with forward jumps
// and scratch use.
insns random_program(std::mt19937& rng)
{
    // These are the codes the reference machine has a case for. A code added here needs a case
    // there as well, or each run that reaches it ends without an answer and is skipped.
    static const u16 codes[] = {0x00, 0x20, 0x28, 0x30, 0x40, 0x48, 0x50, 0x60, 0x80, 0x01, 0x61, 0x81, 0xb1,
                                0x02, 0x03, 0x04, 0x14, 0x24, 0x34, 0x44, 0x54, 0x64, 0x74, 0x84, 0x94,
                                0xa4, 0x0c, 0x1c, 0x2c, 0x3c, 0x4c, 0x5c, 0x6c, 0x7c, 0x9c, 0xac, 0x05,
                                0x15, 0x1d, 0x25, 0x2d, 0x35, 0x3d, 0x45, 0x4d, 0x06, 0x16, 0x07, 0x87};
    // Between 2 and 41 instructions. The loop fills all but the last, which is kept for a return
    // because the checker insists on one.
    size_t len = 2 + rng() % 40;
    insns p;
    for (size_t pc = 0; pc + 1 < len; pc++) {
        u16 code = codes[rng() % (sizeof(codes) / sizeof(codes[0]))];
        // The number of instructions after this one, at least 1, so the modulo by it below is
        // defined. Offsets drawn below left stay inside the program: with len 10 and pc 7, left is
        // 2 and a jump lands on 8 or on the final 9.
        u32 left = u32(len - pc - 1);
        bpf_classic_insn f = {code, 0, 0, 0};
        switch (code) {
        case 0x20: case 0x28: case 0x30:
            switch (rng() % 6) {
            // Multiples of 4 from 0 to 60 reach the ancillary loads. Offsets 12, 16, 52 and 56
            // have no case in the reference machine, so a run that reaches one of them is not
            // compared.
            case 0: f.k = u32(SKF_AD_OFF) + 4 * (rng() % 16); break;
            case 1: f.k = u32(SKF_NET_OFF) + rng() % 40; break;
            case 2: f.k = u32(SKF_LL_OFF) + rng() % 40; break;
            // 30000 to 35999 lies on both sides of 32767, where the converted fast path changes
            // shape. No random packet is that long, so both machines must end with 0.
            case 3: f.k = 30000 + rng() % 6000; break;
            default: f.k = rng() % 80; break;
            }
            break;
        case 0x40: case 0x48: case 0x50: case 0xb1: f.k = rng() % 70; break;
        // With only four slots in use, a load has a fair chance of following a store to the same
        // slot. Spread over all 16, most such programs would be refused.
        case 0x60: case 0x61: case 0x02: case 0x03: f.k = rng() % 4; break;
        // A constant divisor of zero would get the program refused, so the draw runs from 1 to 9.
        // Constant shifts stay below 32 for the same reason.
        case 0x34: case 0x94: f.k = 1 + rng() % 9; break;
        case 0x64: case 0x74: f.k = rng() % 32; break;
        case 0x05: f.k = rng() % left; break;
        case 0x15: case 0x1d: case 0x25: case 0x2d: case 0x35: case 0x3d: case 0x45: case 0x4d:
            f.jt = u8(rng() % left);
            f.jf = u8(rng() % left);
            // Two times in three k is small enough to meet the values packets hold. Otherwise it
            // is any 32-bit number, which brings in immediates with the top bit set.
            f.k = rng() % 3 ? rng() % 300 : u32(rng());
            break;
        case 0x01: case 0x00: f.k = rng() % 4 ? rng() % 64 : u32(rng()); break;
        default: f.k = rng() % 4 ? rng() % 256 : u32(rng()); break;
        }
        p.push_back(f);
    }
    p.push_back(rng() % 2 ? S(0x16, 0) : S(0x06, rng() % 1000));
    return p;
}

// Leaves hatype unset, because the caller has to put the same value into the device.
classic_ref::packet random_packet(std::mt19937& rng)
{
    classic_ref::packet p;
    // From 0 to 89 bytes, so loads fall both inside and outside, and a network header offset of up
    // to 19 may itself lie beyond a short packet.
    p.data.resize(rng() % 90);
    for (auto& b : p.data)
        b = uint8_t(rng() % 4 ? rng() % 16 : rng());
    p.net_off = int(rng() % 20);
    p.mac_off = rng() % 3 ? 0 : -1;
    p.protocol = u16(rng());
    p.pkt_type = u8(rng() % 8);
    p.ifindex = rng() % 2 ? 1 : 0;
    p.mark = u32(rng());
    p.queue = u16(rng());
    p.hash = u32(rng());
    // The tag's two fields are set together or both left zero. Presence follows vlan_proto, so a
    // random vlan_tci of 0 still counts as a tag.
    if (rng() % 2) {
        p.vlan_tci = u16(rng());
        p.vlan_proto = 0x8100;
    }
    return p;
}

TEST_F(ClassicFilter, converted_programs_answer_as_the_reference_machine)
{
    // A bare zeroed structure that is never registered. The filters read only its ifindex and
    // type.
    net_device* dev = static_cast<net_device*>(kzalloc(sizeof(net_device), GFP_KERNEL));
    ASSERT_NE(dev, nullptr);
    // The generator's output is fixed by the C++ standard, so a failure named by program and
    // packet number comes back on the next run. Packets are drawn only for accepted programs, so a
    // change in what the checker accepts shifts everything drawn afterwards.
    std::mt19937 rng(20270101);
    int accepted = 0, runs = 0;
    for (int n = 0; n < 3000; n++) {
        insns prog = random_program(rng);
        bpf_prog* fp = nullptr;
        if (create(prog, &fp))
            continue;
        accepted++;
        for (int m = 0; m < 8; m++) {
            classic_ref::packet p = random_packet(rng);
            dev->ifindex = p.ifindex;
            // One draw goes to both sides. It comes before the reference run, so the sequence does
            // not depend on whether that run has an answer.
            dev->type = p.hatype = u16(rng());
            auto want = classic_ref::run(prog, p);
            // The reference machine met a load it does not model, so there is nothing to compare.
            if (!want)
                continue;
            // Linear, and with the bytes from 16 on in a page fragment.
            for (unsigned head : {~0u, 16u}) {
                sk_buff* skb = make_skb(p, dev, head);
                ASSERT_NE(skb, nullptr);
                u32 got = bpf_prog_run(fp, skb);
                kfree_skb(skb);
                runs++;
                ASSERT_EQ(got, *want) << "program " << n << " packet " << m << " head " << head;
            }
        }
        bpf_prog_destroy(fp);
        // Programs are freed from the work queue after a grace period.
        if (n % 100 == 99) {
            // The order matters: the callbacks that run after the grace period queue the work, so
            // the queue is flushed only once they have finished. Doing this every 100 programs
            // keeps the memory waiting to be freed small.
            rcu_barrier();
            flush_workqueue(system_wq);
        }
    }
    rcu_barrier();
    flush_workqueue(system_wq);
    kfree(dev);
    // The generator must give the comparison enough to chew on.
    EXPECT_GT(accepted, 500);
    EXPECT_GT(runs, 5000);
}

TEST_F(ClassicFilter, ancillary_loads_read_the_packet_fields)
{
    net_device* dev = static_cast<net_device*>(kzalloc(sizeof(net_device), GFP_KERNEL));
    ASSERT_NE(dev, nullptr);
    dev->ifindex = 17;
    dev->type = 772;
    classic_ref::packet p;
    p.data.assign(40, 0x11);
    p.protocol = 0x86dd;
    p.pkt_type = 3;
    p.ifindex = 17;
    p.mark = 0xdeadbeef;
    p.queue = 5;
    p.hash = 0x12345678;
    p.vlan_tci = 0x6005;
    p.vlan_proto = 0x88a8;
    struct row {
        u32 n;
        u32 want;
    } rows[] = {
        {SKF_AD_PROTOCOL, 0x86dd}, {SKF_AD_PKTTYPE, 3},        {SKF_AD_IFINDEX, 17},
        {SKF_AD_MARK, 0xdeadbeef}, {SKF_AD_QUEUE, 5},          {SKF_AD_HATYPE, 772},
        {SKF_AD_RXHASH, 0x12345678}, {SKF_AD_CPU, 0},          {SKF_AD_VLAN_TAG, 0x6005},
        {SKF_AD_VLAN_TAG_PRESENT, 1}, {SKF_AD_VLAN_TPID, 0x88a8},
    };
    sk_buff* skb = make_skb(p, dev);
    ASSERT_NE(skb, nullptr);
    for (const row& r : rows) {
        bpf_prog* fp = nullptr;
        // X = 9 first, so that a load that ignores A and X shows it.
        ASSERT_EQ(create({S(0x01, 9), S(0x00, 77), S(0x28, u32(SKF_AD_OFF) + r.n), S(0x16, 0)}, &fp), 0);
        // A was 77 and X was 9 before the load, and neither is among the expected values, so a
        // load that did nothing cannot pass.
        EXPECT_EQ(bpf_prog_run(fp, skb), r.want) << r.n;
        bpf_prog_destroy(fp);
    }
    // A ^= X.
    bpf_prog* fp = nullptr;
    ASSERT_EQ(create({S(0x01, 0xff), S(0x00, 0x0f), S(0x20, u32(SKF_AD_OFF) + SKF_AD_ALU_XOR_X), S(0x16, 0)}, &fp), 0);
    EXPECT_EQ(bpf_prog_run(fp, skb), 0xf0u);
    bpf_prog_destroy(fp);
    // Without a device, the interface index and device type loads end the
    // program with A.
    skb->dev = nullptr;
    // The program goes on to return 1, so an answer of 77 proves that it stopped at the load with
    // A untouched.
    for (u32 n : {u32(SKF_AD_IFINDEX), u32(SKF_AD_HATYPE)}) {
        ASSERT_EQ(create({S(0x00, 77), S(0x28, u32(SKF_AD_OFF) + n), S(0x06, 1)}, &fp), 0);
        EXPECT_EQ(bpf_prog_run(fp, skb), 77u);
        bpf_prog_destroy(fp);
    }
    // No tag: not present.
    skb->vlan_all = 0;
    // A starts at 77, so the 0 must come from the load itself.
    ASSERT_EQ(create({S(0x00, 77), S(0x30, u32(SKF_AD_OFF) + SKF_AD_VLAN_TAG_PRESENT), S(0x16, 0)}, &fp), 0);
    EXPECT_EQ(bpf_prog_run(fp, skb), 0u);
    bpf_prog_destroy(fp);
    // A random number: two runs of a program that returns it are seldom
    // both the same small value.
    ASSERT_EQ(create({S(0x20, u32(SKF_AD_OFF) + SKF_AD_RANDOM), S(0x16, 0)}, &fp), 0);
    u32 a = bpf_prog_run(fp, skb), b = bpf_prog_run(fp, skb), c = bpf_prog_run(fp, skb);
    EXPECT_FALSE(a == b && b == c);
    bpf_prog_destroy(fp);
    kfree_skb(skb);
    kfree(dev);
}

TEST_F(ClassicFilter, negative_offsets_address_the_network_and_link_layer_headers)
{
    classic_ref::packet p;
    // The byte at offset i holds i + 1, so each expected value below tells which offsets were
    // read.
    for (int i = 0; i < 60; i++)
        p.data.push_back(uint8_t(i + 1));
    p.net_off = 14;
    p.mac_off = 0;
    sk_buff* skb = make_skb(p, nullptr);
    ASSERT_NE(skb, nullptr);
    // A datagram socket's view: the data starts at the network header.
    skb_pull(skb, 14);
    auto run = [&](const insns& prog) {
        bpf_prog* fp = nullptr;
        EXPECT_EQ(create(prog, &fp), 0);
        // ~0u stands for a program that could not be created. None of the expectations below
        // equals it.
        u32 r = fp ? bpf_prog_run(fp, skb) : ~0u;
        if (fp)
            bpf_prog_destroy(fp);
        return r;
    };
    // The network header stays at byte 14 of the original packet after the pull, and that byte
    // holds 15. Two further on are the bytes 0x11 and 0x12.
    EXPECT_EQ(run({S(0x30, u32(SKF_NET_OFF)), S(0x16, 0)}), 15u);
    EXPECT_EQ(run({S(0x28, u32(SKF_NET_OFF) + 2), S(0x16, 0)}), 0x1112u);
    // The link-layer header lies before the data.
    EXPECT_EQ(run({S(0x20, u32(SKF_LL_OFF)), S(0x16, 0)}), 0x01020304u);
    // The same range reached through X: the sum wraps to a negative offset at run time and reads
    // link-layer bytes 12 and 13.
    EXPECT_EQ(run({S(0x01, u32(SKF_LL_OFF) + 12), S(0x48, 0), S(0x16, 0)}), 0x0d0eu);
    // Past the end, below the link-layer range, or with no link-layer
    // header recorded: the program ends with 0.
    EXPECT_EQ(run({S(0x30, u32(SKF_NET_OFF) + 46), S(0x06, 5)}), 0u);
    // These programs return 5 if they get past the load, so 0 shows that the load ended them. In
    // the case above, 14 + 46 = 60 is the first offset after the 60 bytes.
    EXPECT_EQ(run({S(0x30, u32(SKF_LL_OFF) - 1), S(0x06, 5)}), 0u);
    skb->mac_header = 0xffff;
    EXPECT_EQ(run({S(0x30, u32(SKF_LL_OFF)), S(0x06, 5)}), 0u);
    // Only link-layer offsets depend on the recorded header. Network offsets go on working without
    // it.
    EXPECT_EQ(run({S(0x30, u32(SKF_NET_OFF)), S(0x06, 5)}), 5u);
    kfree_skb(skb);
}

TEST_F(ClassicFilter, division_by_a_zero_x_ends_with_0)
{
    classic_ref::packet p;
    p.data.assign(8, 0);
    sk_buff* skb = make_skb(p, nullptr);
    ASSERT_NE(skb, nullptr);
    for (u16 op : {u16(0x3c), u16(0x9c)}) {
        bpf_prog* fp = nullptr;
        // A result of 9 would mean that the program ran on past the division. With X = 7 the
        // results are 100 / 7 = 14 and 100 % 7 = 2.
        ASSERT_EQ(create({S(0x00, 100), S(0x01, 0), S(op, 0), S(0x06, 9)}, &fp), 0);
        EXPECT_EQ(bpf_prog_run(fp, skb), 0u);
        bpf_prog_destroy(fp);
        ASSERT_EQ(create({S(0x00, 100), S(0x01, 7), S(op, 0), S(0x16, 0)}, &fp), 0);
        EXPECT_EQ(bpf_prog_run(fp, skb), op == 0x3c ? 14u : 2u);
        bpf_prog_destroy(fp);
    }
    kfree_skb(skb);
}

// A netlink attribute stream: type 1 (4 bytes of payload), type 2 nesting
// type 5, type 3.
std::vector<uint8_t> nl_stream()
{
    std::vector<uint8_t> s;
    // The length counts the 4-byte attribute header and is written low byte first, like the type.
    auto attr = [&](u16 len, u16 type) {
        s.insert(s.end(), {uint8_t(len), uint8_t(len >> 8), uint8_t(type), uint8_t(type >> 8)});
    };
    s.assign(4, 0xee);  // a header before the attributes
    attr(8, 1);
    s.insert(s.end(), 4, 0xaa);
    // 12 is this attribute's own header plus the 8 bytes of the nested one. The attributes thus
    // start at 4, 12, 16 (nested) and 24, and the stream is 28 bytes long.
    attr(12, 2);
    attr(8, 5);
    s.insert(s.end(), 4, 0xbb);
    attr(4, 3);
    return s;
}

TEST_F(ClassicFilter, netlink_attribute_loads_find_offsets)
{
    classic_ref::packet p;
    p.data = nl_stream();
    sk_buff* skb = make_skb(p, nullptr);
    ASSERT_NE(skb, nullptr);
    // The helpers take their arguments as 64-bit registers, in the way eBPF code calls them: the
    // buffer, A, X and two unused ones.
    u64 ctx = u64(reinterpret_cast<::uintptr_t>(skb));
    // The answer is the offset of the attribute's header from the start of the data, and 0 means
    // not found.
    EXPECT_EQ(bpf_skb_get_nlattr(ctx, 4, 1, 0, 0), 4u);
    EXPECT_EQ(bpf_skb_get_nlattr(ctx, 4, 2, 0, 0), 12u);
    EXPECT_EQ(bpf_skb_get_nlattr(ctx, 4, 3, 0, 0), 24u);
    EXPECT_EQ(bpf_skb_get_nlattr(ctx, 4, 9, 0, 0), 0u);
    // 28 - 4 = 24 is the last offset where an attribute header still fits.
    EXPECT_EQ(bpf_skb_get_nlattr(ctx, 25, 3, 0, 0), 0u);  // a > length - 4
    // For the nested search A points at the enclosing attribute, and the search starts behind its
    // header, at 16. Type 1 exists in the stream but not inside this attribute, so the next search
    // finds nothing.
    EXPECT_EQ(bpf_skb_get_nlattr_nest(ctx, 12, 5, 0, 0), 16u);
    EXPECT_EQ(bpf_skb_get_nlattr_nest(ctx, 12, 1, 0, 0), 0u);
    // An attribute longer than what is left of the packet.
    skb->data[12] = 200;
    // Only 28 - 12 = 16 bytes remain from that attribute on, and 200 does not fit in them.
    EXPECT_EQ(bpf_skb_get_nlattr_nest(ctx, 12, 5, 0, 0), 0u);
    // An attribute shorter than its header has no payload to search.
    for (u8 len : {0, 1, 3}) {
        skb->data[12] = len;
        EXPECT_EQ(bpf_skb_get_nlattr_nest(ctx, 12, 5, 0, 0), 0u) << int(len);
    }
    // The true length goes back in, since the converted programs below search the same buffer.
    skb->data[12] = 12;
    // Through a converted program: A is the start, X the type.
    bpf_prog* fp = nullptr;
    ASSERT_EQ(create({S(0x00, 12), S(0x01, 5), S(0x20, u32(SKF_AD_OFF) + SKF_AD_NLATTR_NEST), S(0x16, 0)}, &fp), 0);
    EXPECT_EQ(bpf_prog_run(fp, skb), 16u);
    bpf_prog_destroy(fp);
    ASSERT_EQ(create({S(0x00, 4), S(0x01, 3), S(0x20, u32(SKF_AD_OFF) + SKF_AD_NLATTR), S(0x16, 0)}, &fp), 0);
    EXPECT_EQ(bpf_prog_run(fp, skb), 24u);
    bpf_prog_destroy(fp);
    kfree_skb(skb);
}

bpf_insn E(u8 code, u8 dst, u8 src, s16 off, s32 imm)
{
    // Register numbers have 4-bit fields in an eBPF instruction, hence the masks.
    bpf_insn i{};
    i.code = code;
    i.dst_reg = dst & 0xf;
    i.src_reg = src & 0xf;
    i.off = off;
    i.imm = imm;
    return i;
}

TEST_F(ClassicFilter, ebpf_packet_loads_become_helper_calls)
{
    classic_ref::packet p;
    for (int i = 0; i < 40; i++)
        p.data.push_back(uint8_t(0x80 + i));
    p.net_off = 4;
    // Only 10 of the 40 bytes are linear. The half-word at 9 takes one byte from each part, 0x89
    // and 0x8a, and the loads further on lie wholly in the page.
    sk_buff* skb = make_skb(p, nullptr, 10);
    ASSERT_NE(skb, nullptr);
    // x is what the source register holds before the load, and count is the number of instructions
    // the load expands to. The indirect word with x = 10 and imm = 2 reads offset 12 and needs a
    // seventh instruction for adding the 2, while the indirect byte with imm = 0 needs six.
    struct row {
        bpf_insn load;
        u64 x;
        u32 want;
        int count;
    } rows[] = {
        {E(BPF_LD | BPF_ABS | BPF_B, 0, 0, 0, 3), 0, 0x83, 6},
        {E(BPF_LD | BPF_ABS | BPF_H, 0, 0, 0, 9), 0, 0x898a, 6},
        {E(BPF_LD | BPF_ABS | BPF_W, 0, 0, 0, 20), 0, 0x94959697, 6},
        {E(BPF_LD | BPF_IND | BPF_W, 0, 7, 0, 2), 10, 0x8c8d8e8f, 7},
        {E(BPF_LD | BPF_IND | BPF_B, 0, 3, 0, 0), 39, 0xa7, 6},
        {E(BPF_LD | BPF_ABS | BPF_B, 0, 0, 0, SKF_NET_OFF + 1), 0, 0x85, 6},
        // Past the end: the program ends with 0.
        {E(BPF_LD | BPF_ABS | BPF_H, 0, 0, 0, 39), 0, 0, 6},
    };
    for (const row& r : rows) {
        std::vector<bpf_insn> prog;
        // eBPF packet loads expect the buffer in register 6, while a program receives it in
        // register 1.
        prog.push_back(E(BPF_ALU64 | BPF_MOV | BPF_X, BPF_REG_6, BPF_REG_1, 0, 0));
        prog.push_back(E(BPF_ALU64 | BPF_MOV | BPF_K, r.load.src_reg, 0, 0, s32(r.x)));
        bpf_insn buf[16];
        int n = bpf_gen_ld_abs(&r.load, buf);
        EXPECT_EQ(n, r.count);
        prog.insert(prog.end(), buf, buf + n);
        // Marks that the load did not end the program.
        prog.push_back(E(BPF_ALU64 | BPF_ADD | BPF_K, BPF_REG_0, 0, 0, 0));
        prog.push_back(E(BPF_JMP | BPF_EXIT, 0, 0, 0, 0));
        bpf_prog* fp = bpf_prog_alloc(unsigned(bpf_prog_size(u32(prog.size()))), gfp_t{});
        ASSERT_NE(fp, nullptr);
        fp->len = u32(prog.size());
        std::memcpy(fp->insnsi, prog.data(), prog.size() * sizeof(bpf_insn));
        // Starts at a non-zero value so that the check for 0 also proves that err was written.
        int err = 1;
        fp = bpf_prog_select_runtime(fp, &err);
        ASSERT_EQ(err, 0);
        EXPECT_EQ(bpf_prog_run(fp, skb), r.want) << r.load.imm;
        bpf_prog_free(fp);
    }
    kfree_skb(skb);
}

TEST_F(ClassicFilter, a_failed_preparation_frees_the_program)
{
    // A program the checker refuses, and one the callback refuses, both
    // come back as errors with nothing left behind (the sanitizer's leak
    // check sees the rest).
    bpf_fprog f;
    insns bad = {S(0x06, 0), S(0x00, 0)};
    f = {u16(bad.size()), 0, bad.data()};
    bpf_prog* fp = nullptr;
    EXPECT_EQ(bpf_prog_create(&fp, &f), -EINVAL);
    // The caller's pointer is left alone on failure.
    EXPECT_EQ(fp, nullptr);
    insns good = {S(0x06, 0)};
    bpf_prog* prog = bpf_prog_alloc(unsigned(bpf_prog_size(1)), gfp_t{});
    ASSERT_NE(prog, nullptr);
    prog->len = 1;
    // bpf_prepare_filter expects the classic instructions in the program itself and converts them
    // from there.
    std::memcpy(prog->insns, good.data(), sizeof(bpf_classic_insn));
    // The program is valid, so the error can only come from the callback. On failure
    // bpf_prepare_filter has already freed prog, which must not be touched or freed again here.
    bpf_prog* r = bpf_prepare_filter(prog, [](bpf_classic_insn*, unsigned int flen) { return flen == 1 ? -E2BIG : 0; });
    ASSERT_TRUE(IS_ERR(r));
    EXPECT_EQ(PTR_ERR(r), -E2BIG);
}

}  // namespace
