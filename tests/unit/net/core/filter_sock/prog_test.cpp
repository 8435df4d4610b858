// Programs calling the socket helpers through the real verifier and the
// interpreter: a traffic-control program that looks up the listener its
// packet names and assigns it to the packet, hand-built programs the
// verifier refuses for a socket they do not release or a helper their type
// lacks, and a sock_ops program that sets options and callback flags.
#include <gtest/gtest.h>

#include <orvek/filter.h>
#include <orvek/inet_connection_sock.h>

#include "prog_support.h"
#include "sock_support.h"

namespace {

using namespace socktests;

bpf_insn st_dw(u8 dst, short off, int imm) { return insn(BPF_ST | BPF_MEM | BPF_DW, dst, 0, off, imm); }
bpf_insn st_w(u8 dst, short off, int imm) { return insn(BPF_ST | BPF_MEM | BPF_W, dst, 0, off, imm); }

// A zeroed 12-byte tuple at fp-16, then lookup(ctx, tuple, 12, -1, 0).
std::vector<bpf_insn> lookup_head(int helper)
{
    return {mov64_reg(6, 1), st_dw(10, -16, 0), st_w(10, -8, 0), mov64_reg(1, 6), mov64_reg(2, 10),
            add64(2, -16),   mov64(3, 12),      mov64(4, -1),    mov64(5, 0),     call_insn(helper)};
}

class Programs : public ::testing::Test {
protected:
    void SetUp() override { loopback_up(&init_net); }
    // Ports not used before in this run (closed connections linger).
    static u16 next_port()
    {
        static u16 p = 47000;
        return p += 10;
    }
};

TEST_F(Programs, ATrafficControlProgramAssignsTheListenerItsPacketNames)
{
    loaded prog(BPF_PROG_TYPE_SCHED_CLS, insns_of("tc_assign"));
    ASSERT_EQ(prog.err, 0) << prog.log;
    endpoint server = endpoint::v4(LO4, next_port()), peer = endpoint::v4(0x7f000003, 999);
    socket* l = listener(&init_net, server);
    ASSERT_NE(l, nullptr);
    u32 len;
    bpf_sock_tuple t = tuple_of(peer, server, &len);

    for (bool ingress : {true, false}) {
        ctx_skb pkt(init_net.loopback_dev, ingress);
        std::memcpy(pkt.skb->data, &t.ipv4, 12);
        auto* cb = reinterpret_cast<bpf_skb_data_end*>(pkt.skb->cb);
        cb->data_meta = pkt.skb->data;
        cb->data_end = pkt.skb->data + skb_headlen(pkt.skb);
        int refs = refcount_read(&l->sk->sk_refcnt);
        u32 r = prog.run(pkt.skb);
        if (ingress) {
            EXPECT_EQ(r, 0u);
            EXPECT_EQ(pkt.skb->mark, 0u);
            EXPECT_EQ(pkt.skb->sk, l->sk);
        } else {
            EXPECT_EQ(r, 2u);
            EXPECT_EQ(pkt.skb->mark, u32(-EOPNOTSUPP));
            EXPECT_EQ(pkt.skb->sk, nullptr);
        }
        EXPECT_EQ(refcount_read(&l->sk->sk_refcnt), refs);
    }
    // A tuple naming no socket.
    ctx_skb pkt(init_net.loopback_dev);
    t.ipv4.dport = 0x0101;
    std::memcpy(pkt.skb->data, &t.ipv4, 12);
    auto* cb = reinterpret_cast<bpf_skb_data_end*>(pkt.skb->cb);
    cb->data_end = pkt.skb->data + skb_headlen(pkt.skb);
    EXPECT_EQ(prog.run(pkt.skb), 2u);
    EXPECT_EQ(pkt.skb->mark, 0xeeu);
    sock_release(l);
}

TEST_F(Programs, TheVerifierHoldsProgramsToTheirReferencesAndSets)
{
    // Looked up and released: accepted.
    std::vector<bpf_insn> good = lookup_head(BPF_FUNC_sk_lookup_tcp);
    good.insert(good.end(), {jeq(0, 0, 2), mov64_reg(1, 0), call_insn(BPF_FUNC_sk_release), mov64(0, 0), exit_insn()});
    for (u32 type : {BPF_PROG_TYPE_SCHED_CLS, BPF_PROG_TYPE_XDP, BPF_PROG_TYPE_SK_SKB}) {
        loaded ok(type, good);
        EXPECT_EQ(ok.err, 0) << type;
    }
    // Looked up and kept: a leaked reference.
    std::vector<bpf_insn> leak = lookup_head(BPF_FUNC_sk_lookup_tcp);
    leak.insert(leak.end(), {mov64(0, 0), exit_insn()});
    loaded leaked(BPF_PROG_TYPE_SCHED_CLS, leak);
    EXPECT_EQ(leaked.err, -EINVAL);
    // Released without the null check.
    std::vector<bpf_insn> unchecked = lookup_head(BPF_FUNC_skc_lookup_tcp);
    unchecked.insert(unchecked.end(), {mov64_reg(1, 0), call_insn(BPF_FUNC_sk_release), mov64(0, 0), exit_insn()});
    loaded unch(BPF_PROG_TYPE_SCHED_CLS, unchecked);
    EXPECT_LT(unch.err, 0);
    // A type without the lookups: a socket filter.
    loaded filter(BPF_PROG_TYPE_SOCKET_FILTER, good);
    EXPECT_EQ(filter.err, -EINVAL);

    // A socket-lookup program may clear its selection with a null socket,
    // and run: the selection stays empty.
    loaded clear(BPF_PROG_TYPE_SK_LOOKUP,
                 {mov64(2, 0), mov64(3, 0), call_insn(BPF_FUNC_sk_assign), mov64(0, 1), exit_insn()}, BPF_SK_LOOKUP);
    ASSERT_EQ(clear.err, 0) << clear.log;
    bpf_sk_lookup_kern k{};
    k.family = AF_INET;
    k.protocol = IPPROTO_TCP;
    EXPECT_EQ(clear.run(&k), 1u);
    EXPECT_EQ(k.selected_sk, nullptr);

    // A sock_ops program searching the header options with a stack
    // buffer, the answer in its reply: without a packet in the context,
    // -EPERM.
    loaded search(BPF_PROG_TYPE_SOCK_OPS, {mov64_reg(6, 1), st_dw(10, -8, 0x0005), mov64_reg(2, 10), add64(2, -8),
                                           mov64(3, 8), mov64(4, 0), call_insn(BPF_FUNC_load_hdr_opt),
                                           insn(BPF_STX | BPF_MEM | BPF_W, 6, 0, 4), mov64(0, 1), exit_insn()});
    ASSERT_EQ(search.err, 0) << search.log;
    bpf_sock_ops_kern ops{};
    ops.op = 15;
    EXPECT_EQ(search.run(&ops), 1u);
    EXPECT_EQ(s32(ops.reply), -EPERM);
}

TEST_F(Programs, ASockOpsProgramTunesItsSocket)
{
    loaded prog(BPF_PROG_TYPE_SOCK_OPS, insns_of("ops_tune"));
    ASSERT_EQ(prog.err, 0) << prog.log;
    endpoint server = endpoint::v4(LO4, next_port());
    socket* l = listener(&init_net, server);
    ASSERT_NE(l, nullptr);
    socket* srv = nullptr;
    socket* c = connected(&init_net, endpoint::v4(LO4, u16(server.port + 1)), server, l, &srv);
    ASSERT_NE(srv, nullptr);
    bpf_sock_ops_kern ops{};
    ops.sk = srv->sk;
    ops.is_fullsock = 1;
    EXPECT_EQ(prog.run(&ops), 1u);
    EXPECT_EQ(ops.reply, 0x80u) << "setsockopt 0, the refused callback bit";
    EXPECT_EQ(inet_csk(srv->sk)->delack_max, 5u);
    EXPECT_EQ(tcp_sk(srv->sk)->bpf_sock_ops_cb_flags, 0x7f);
    sock_release(c);
    sock_release(srv);
    sock_release(l);
}

}  // namespace
