// Test runs of flow-dissector, socket-lookup, syscall and netfilter
// programs: the context each hook builds from the request, and its
// refusals.
#include <gtest/gtest.h>

#include <orvek/bpf.h>
#include <orvek/bpf_jit.h>
#include <orvek/bpf_test_run.h>
#include <orvek/errno.h>
#include <orvek/filter.h>
#include <orvek/flow_dissector.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/netfilter.h>
#include <orvek/nsproxy.h>
#include <orvek/sched.h>
#include <orvek/skbuff.h>
#include <orvek/sock.h>

#include "test_run_env.h"
#include "test_run_frames.h"

namespace {

using namespace test_run;

// The JIT switch is global, so each test saves it on construction, runs with it off and puts it
// back in TearDown, which googletest calls even after a failed ASSERT.
struct CtxRun : ::testing::Test {
    int saved_jit = bpf_jit_enable;
    void SetUp() override { bpf_jit_enable = 0; }
    void TearDown() override { bpf_jit_enable = saved_jit; }
};

// ---- Flow dissector ----

bytes keys_ctx(u32 flags, size_t nonzero_at = 0)
{
    bytes b(sizeof(bpf_flow_keys), 0);
    std::memcpy(b.data() + offsetof(bpf_flow_keys, flags), &flags, 4);
    // Offset 0 means no stray byte, so byte 0 itself cannot be set through this helper.
    if (nonzero_at)
        b[nonzero_at] = 1;
    return b;
}

TEST_F(CtxRun, ClangFlowDissectorGivesTheScapyFrameKeys)
{
    long fd = load_corpus(BPF_PROG_TYPE_FLOW_DISSECTOR, "fd_ipv4");
    ASSERT_GE(fd, 0);
    fd_guard g(fd);
    request r;
    r.data_in = frame(test_run_frames::tcp4, sizeof(test_run_frames::tcp4));
    r.ctx_in = keys_ctx(0x4);
    r.ctx_out = true;
    r.ctx_size_out = sizeof(bpf_flow_keys);
    result res = run_fd(fd, r);
    ASSERT_EQ(res.ret, 0);
    EXPECT_EQ(res.retval, 0u);
    // For this program type the output data is the dissected keys, not the packet.
    ASSERT_EQ(res.data_size_out, sizeof(bpf_flow_keys));
    bpf_flow_keys k;
    std::memcpy(&k, res.data_out.data(), sizeof(k));
    // The network header follows the 14-byte Ethernet header, and the transport header follows 20
    // bytes of IPv4 header without options: 14 + 20 = 34.
    EXPECT_EQ(k.nhoff, 14);
    EXPECT_EQ(k.thoff, 34);
    EXPECT_EQ(k.n_proto, cpu_to_be16(0x0800));
    EXPECT_EQ(k.ip_proto, 6);
    EXPECT_EQ(k.ipv4_src, cpu_to_be32(0xc0a8010a));  // 192.168.1.10
    EXPECT_EQ(k.ipv4_dst, cpu_to_be32(0xc0a80114));
    EXPECT_EQ(k.sport, cpu_to_be16(40000));
    EXPECT_EQ(k.dport, cpu_to_be16(80));
    EXPECT_EQ(k.flags, 0x4u);
    EXPECT_EQ(u32(k.flow_label), 0x4u);  // the program copies the flags it was given
    // The context comes back as it was given.
    EXPECT_EQ(res.ctx_out, r.ctx_in);
}

TEST_F(CtxRun, FlowDissectorRulesAndOffsetClamping)
{
    u16 thoff_given = 0;
    native_prog p(BPF_PROG_TYPE_FLOW_DISSECTOR, [&](const void* ctx) {
        auto* c = static_cast<const bpf_flow_dissector*>(ctx);
        // Offsets beyond the header are brought back into it.
        c->flow_keys->nhoff = 2;
        // The frame is a bare 14-byte Ethernet header, so both ends of the allowed range meet at
        // 14: nhoff 2 is raised to it and thoff 60000 is cut down to it.
        c->flow_keys->thoff = 60000;
        thoff_given = u16(static_cast<const u8*>(c->data_end) - static_cast<const u8*>(c->data));
        // The verdict tells whether an skb was passed; the 0 expected below means that the program
        // ran on the plain bytes alone.
        return c->skb ? 1u : 0u;
    });
    request r;
    r.data_in = bytes(14, 0);
    result res = run_direct(bpf_prog_test_run_flow_dissector, p.prog, r);
    ASSERT_EQ(res.ret, 0);
    EXPECT_EQ(res.retval, 0u);
    bpf_flow_keys k;
    std::memcpy(&k, res.data_out.data(), sizeof(k));
    EXPECT_EQ(k.nhoff, 14);
    EXPECT_EQ(k.thoff, 14);
    EXPECT_EQ(thoff_given, 14);

    // 13 bytes is one short of an Ethernet header. In an input context only the flags may be
    // non-zero: byte 3 lies before them and byte 52 is the first one after them, and either is
    // refused, while flags of 7 alone are accepted.
    struct {
        const char* what;
        bytes data;
        bytes ctx;
        u32 flags, cpu, batch;
        long ret;
    } cases[] = {
        {"13 bytes", bytes(13, 0), {}, 0, 0, 0, -EINVAL},
        {"flags", bytes(14, 0), {}, 1, 0, 0, -EINVAL},
        {"cpu", bytes(14, 0), {}, 0, 1, 0, -EINVAL},
        {"batch", bytes(14, 0), {}, 0, 0, 1, -EINVAL},
        {"non-zero key byte", bytes(14, 0), keys_ctx(0, 3), 0, 0, 0, -EINVAL},
        {"non-zero flow label", bytes(14, 0), keys_ctx(0, 52), 0, 0, 0, -EINVAL},
        {"flags only", bytes(14, 0), keys_ctx(7), 0, 0, 0, 0},
    };
    for (auto& c : cases) {
        request q;
        q.data_in = c.data;
        q.ctx_in = c.ctx;
        q.flags = c.flags;
        q.cpu = c.cpu;
        q.batch_size = c.batch;
        EXPECT_EQ(run_direct(bpf_prog_test_run_flow_dissector, p.prog, q).ret, c.ret) << c.what;
    }
}

// ---- Socket lookup ----

bytes lookup_ctx(u32 family, u32 protocol, u32 local_port, u32 remote_port = 0x3930)
{
    sk_lookup_md md = {};
    md.family = family;
    md.protocol = protocol;
    // The local port stays a full 32-bit word in host order, so a caller can pass 65536 and see it
    // refused. The remote port is cut to 16 bits and handed on in network order as it stands, so
    // 0x1234 reaches the program as be16(0x1234).
    md.local_port = local_port;
    md.remote_port = u16(remote_port);
    md.remote_ip4 = u32(cpu_to_be32(0x0a000001));
    md.local_ip4 = u32(cpu_to_be32(0x0a000002));
    bytes b(sizeof(md));
    std::memcpy(b.data(), &md, sizeof(md));
    return b;
}

TEST_F(CtxRun, SocketLookupVerdicts)
{
    long fd = load_corpus(BPF_PROG_TYPE_SK_LOOKUP, "lookup_pass", BPF_SK_LOOKUP);
    ASSERT_GE(fd, 0);
    fd_guard g(fd);
    // Port 7 is the one this program drops; port 80 passes in both address families.
    struct {
        u32 family;
        u32 port;
        u32 verdict;
    } cases[] = {{AF_INET, 80, 1}, {AF_INET, 7, 0}, {AF_INET6, 80, 1}};
    for (auto& c : cases) {
        request r;
        // This hook refuses packet data, so the request must ask for none.
        r.data_out = false;
        r.ctx_in = lookup_ctx(c.family, 6, c.port);
        r.ctx_out = true;
        r.ctx_size_out = sizeof(sk_lookup_md);
        result res = run_fd(fd, r);
        ASSERT_EQ(res.ret, 0) << c.port;
        EXPECT_EQ(res.retval, c.verdict) << c.port;
        // The first 8 bytes of the returned context carry the cookie of the selected socket.
        // Starting from 1 makes sure that the 0, meaning no socket was selected, was really copied
        // out.
        u64 cookie = 1;
        std::memcpy(&cookie, res.ctx_out.data(), 8);
        EXPECT_EQ(cookie, 0u);
    }
}

TEST_F(CtxRun, SocketLookupRefusals)
{
    native_prog p(BPF_PROG_TYPE_SK_LOOKUP, [](const void*) { return 1u; });
    // The bytes changed by hand probe fields the caller may not fill. Byte 1 lies in the low word
    // of the 8-byte socket slot and is refused, while byte 5 lies in its upper word and is
    // ignored. Byte 64 begins the ingress index, and byte 71 is the end of the 72-byte structure.
    // Port 65536 would become 0 if cut to 16 bits, so it has to be refused by range.
    struct {
        const char* what;
        bytes ctx;
        bool data;
        u32 flags;
        long ret;
    } cases[] = {
        {"no context", {}, false, 0, -EINVAL},
        {"data given", lookup_ctx(AF_INET, 6, 80), true, 0, -EINVAL},
        {"flags", lookup_ctx(AF_INET, 6, 80), false, 1, -EINVAL},
        {"local port 65536", lookup_ctx(AF_INET, 6, 65536), false, 0, -ERANGE},
        {"family 3", lookup_ctx(3, 6, 80), false, 0, -EAFNOSUPPORT},
        {"socket pointer", [] { bytes b = lookup_ctx(AF_INET, 6, 80); b[1] = 1; return b; }(), false, 0, -EINVAL},
        {"upper word of the slot is not looked at",
         [] { bytes b = lookup_ctx(AF_INET, 6, 80); b[5] = 1; return b; }(), false, 0, 0},
        {"ingress index", [] { bytes b = lookup_ctx(AF_INET, 6, 80); b[64] = 1; return b; }(), false, 0, -EINVAL},
        {"last byte", [] { bytes b = lookup_ctx(AF_INET, 6, 80); b[71] = 1; return b; }(), false, 0, -EINVAL},
    };
    for (auto& c : cases) {
        request r;
        r.data_out = c.data;
        if (c.data)
            r.data_in = bytes(14, 0);
        r.ctx_in = c.ctx;
        r.flags = c.flags;
        EXPECT_EQ(run_direct(bpf_prog_test_run_sk_lookup, p.prog, r).ret, c.ret) << c.what;
    }
}

TEST_F(CtxRun, SocketLookupSelectionGivesTheCookie)
{
    // The protocol is static because the socket keeps pointing at it. It starts zeroed, so the
    // name stays terminated after strncpy.
    static proto test_proto = [] {
        proto pr = {};
        std::strncpy(pr.name, "lookup_test", sizeof(pr.name) - 1);
        pr.obj_size = sizeof(struct sock);
        return pr;
    }();
    struct sock* sk = sk_alloc(current->nsproxy->net_ns, AF_INET, GFP_KERNEL, &test_proto, 1);
    ASSERT_NE(sk, nullptr);
    sock_init_data(nullptr, sk);
    // A socket in a reuseport group is refused only when the program did not ask to skip the
    // group: reuseport with no_reuseport succeeds, and without it gives -EOPNOTSUPP.
    struct {
        bool reuseport;
        bool no_reuseport;
        long ret;
    } cases[] = {{false, false, 0}, {true, true, 0}, {true, false, -EOPNOTSUPP}};
    for (auto& c : cases) {
        sk->sk_reuseport = c.reuseport;
        u16 family = 0;
        be16 sport = be16(0);
        u16 dport = 0;
        native_prog p(BPF_PROG_TYPE_SK_LOOKUP, [&](const void* ctx) {
            auto* k = const_cast<bpf_sk_lookup_kern*>(static_cast<const bpf_sk_lookup_kern*>(ctx));
            family = k->family;
            sport = k->sport;
            dport = k->dport;
            // The native program writes the choice straight into the kernel's context, where a
            // loaded program would go through a helper. The const_cast is needed because native
            // programs receive a const pointer.
            k->selected_sk = sk;
            k->no_reuseport = c.no_reuseport;
            return 1u;
        });
        request r;
        r.data_out = false;
        r.ctx_in = lookup_ctx(AF_INET, 17, 5353, 0x1234);
        r.ctx_out = true;
        r.ctx_size_out = sizeof(sk_lookup_md);
        result res = run_direct(bpf_prog_test_run_sk_lookup, p.prog, r);
        EXPECT_EQ(res.ret, c.ret);
        EXPECT_EQ(family, AF_INET);
        EXPECT_EQ(sport, be16(0x1234));
        EXPECT_EQ(dport, 5353);
        if (!c.ret) {
            EXPECT_EQ(res.retval, 1u);
            u64 cookie = 0;
            std::memcpy(&cookie, res.ctx_out.data(), 8);
            // A socket keeps its cookie once it has one, so asking again here gives the same
            // number that the run reported.
            EXPECT_EQ(cookie, __sock_gen_cookie(sk));
            EXPECT_NE(cookie, 0u);
        }
    }
    // The socket is shared by all three cases and may be freed only after the last run that
    // selects it.
    sk_free(sk);
}

// ---- Syscall programs ----

TEST_F(CtxRun, SyscallProgramChangesAppearInCtxIn)
{
    native_prog p(BPF_PROG_TYPE_SYSCALL, [](const void* ctx) {
        auto* w = const_cast<u32*>(static_cast<const u32*>(ctx));
        w[0] += 1;
        // Word 3 is bytes 12 to 15, the end of the 16-byte context, so the check below shows that
        // the whole context is written back over the caller's input.
        w[3] = 0xabcdef;
        return 77u;
    });
    // A native program has not been through the verifier, so the extent of its context access is
    // set by hand. It makes 16 bytes the least the runner accepts, which is why the 12-byte row
    // below fails.
    p.prog->aux->max_ctx_offset = 16;
    request r;
    r.data_out = false;
    r.ctx_in = bytes(16, 0);
    r.ctx_in[0] = 41;
    result res = run_direct(bpf_prog_test_run_syscall, p.prog, r);
    ASSERT_EQ(res.ret, 0);
    EXPECT_EQ(res.retval, 77u);
    EXPECT_EQ(res.ctx_in_after[0], 42);
    u32 w3 = 0;
    std::memcpy(&w3, res.ctx_in_after.data() + 12, 4);
    EXPECT_EQ(w3, 0xabcdefu);

    // Each row spoils one thing in an otherwise acceptable request. Even a repeat of 1 is refused,
    // and so is a duration, which other runs use only to report a time.
    struct {
        const char* what;
        u32 repeat, duration, flags;
        size_t ctx;
        bool data, ctx_out;
        long ret;
    } cases[] = {
        {"repeat 1", 1, 0, 0, 16, false, false, -EINVAL},
        {"duration", 0, 1, 0, 16, false, false, -EINVAL},
        {"flags", 0, 0, 2, 16, false, false, -EINVAL},
        {"data", 0, 0, 0, 16, true, false, -EINVAL},
        {"ctx_out", 0, 0, 0, 16, false, true, -EINVAL},
        {"context below what the program reads", 0, 0, 0, 12, false, false, -EINVAL},
        {"context above 65535", 0, 0, 0, 65536, false, false, -EINVAL},
    };
    for (auto& c : cases) {
        request q;
        q.data_out = false;
        if (c.data)
            q.data_in = bytes(14, 0);
        q.repeat = c.repeat;
        q.duration = c.duration;
        q.flags = c.flags;
        q.ctx_out = c.ctx_out;
        q.ctx_size_out = c.ctx_out ? 16 : 0;
        if (c.ctx > 8192) {
            // Larger than the pages: only the size is looked at.
            place(q);
            // The attribute claims 65536 bytes at a valid address, one more than the limit,
            // without that many being placed there.
            bpf_attr a = make_attr(q, 0);
            a.test.ctx_in = U_CTX_IN;
            a.test.ctx_size_in = u32(c.ctx);
            put_user_bytes(U_ATTR, &a, sizeof(a));
            EXPECT_EQ(bpf_prog_test_run_syscall(p.prog, &a, reinterpret_cast<bpf_attr*>(U_ATTR)), c.ret) << c.what;
            continue;
        }
        q.ctx_in = bytes(c.ctx, 0);
        EXPECT_EQ(run_direct(bpf_prog_test_run_syscall, p.prog, q).ret, c.ret) << c.what;
    }
    // A fault on the context.
    request f;
    f.data_out = false;
    // The context has the 16 bytes the program needs, so the size check passes and the bad address
    // is what fails.
    f.ctx_in = bytes(16, 0);
    f.ctx_in_at = U_UNMAPPED;
    EXPECT_EQ(run_direct(bpf_prog_test_run_syscall, p.prog, f).ret, -EFAULT);
}

TEST_F(CtxRun, SyscallProgramWithoutContext)
{
    // The verdict tells the two cases apart: 2 means that the program was handed a null pointer,
    // not an empty buffer.
    native_prog p(BPF_PROG_TYPE_SYSCALL, [](const void* ctx) { return ctx ? 1u : 2u; });
    request r;
    r.data_out = false;
    result res = run_direct(bpf_prog_test_run_syscall, p.prog, r);
    ASSERT_EQ(res.ret, 0);
    EXPECT_EQ(res.retval, 2u);
}

// ---- Netfilter programs ----

struct nf_seen {
    void reset() { *this = nf_seen(); }
    // 0xff is no hook used in these tests, so a program that never ran cannot look like a match.
    u8 hook = 0xff, pf = 0;
    net_device* in = nullptr;
    net_device* out = nullptr;
    be16 protocol = be16(0);
    bool nh_at_data = false;
};

// The context a netfilter program is given.
struct nf_ctx {
    // The program casts its argument to this type unchecked, so the order of the two pointers must
    // match what the runner passes.
    const nf_hook_state* state;
    sk_buff* skb;
};

// The hook and the family are the first two bytes of the state. All the rest stays zero, which the
// runner demands: the cases below set one byte of the device pointer or of the continuation and
// get -EINVAL.
bytes nf_state(u8 hook, u8 pf)
{
    bytes b(sizeof(nf_hook_state), 0);
    b[0] = hook;
    b[1] = pf;
    return b;
}

TEST_F(CtxRun, NetfilterHookStates)
{
    nf_seen seen;
    native_prog p(BPF_PROG_TYPE_NETFILTER, [&](const void* ctx) {
        auto* c = static_cast<const nf_ctx*>(ctx);
        seen.hook = c->state->hook;
        seen.pf = c->state->pf;
        seen.in = c->state->in;
        seen.out = c->state->out;
        seen.protocol = c->skb->protocol;
        // The network header must be where the data starts, whether the frame came with an
        // Ethernet header or without one.
        seen.nh_at_data = skb_network_header(c->skb) == c->skb->data;
        return 1u;
    });
    net_device* lo = current->nsproxy->net_ns->loopback_dev;
    bytes v4 = frame(test_run_frames::udp4, sizeof(test_run_frames::udp4));
    bytes v6 = frame(test_run_frames::udp6, sizeof(test_run_frames::udp6));
    // At local out a packet has no link header yet, so the 14 Ethernet bytes are cut off.
    bytes bare_v4(v4.begin() + 14, v4.end());

    // No context: a bare IPv4 packet at local out, with no devices.
    {
        request r;
        r.data_out = false;
        r.data_in = bare_v4;
        result res = run_direct(bpf_prog_test_run_nf, p.prog, r);
        ASSERT_EQ(res.ret, 0);
        EXPECT_EQ(res.retval, 1u);
        EXPECT_EQ(seen.hook, NF_INET_LOCAL_OUT);
        EXPECT_EQ(seen.pf, NFPROTO_IPV4);
        EXPECT_EQ(seen.in, nullptr);
        EXPECT_EQ(seen.out, nullptr);
        EXPECT_EQ(seen.protocol, cpu_to_be16(0x0800));
        EXPECT_TRUE(seen.nh_at_data);
    }
    // The device flags follow the direction of the hook: in for pre-routing and local in, out for
    // post-routing and local out, both for forward. The short rows are one byte under the least
    // length: 14 + 40 = 54 for IPv6, 14 + 20 = 34 for IPv4, and 20 for the bare packet at local
    // out. A frame that is neither IPv4 nor IPv6 gives -EPROTO, while one that disagrees with the
    // given family gives -EINVAL.
    struct {
        const char* what;
        bytes data;
        bytes ctx;
        long ret;
        bool in, out;
        u16 protocol;
    } cases[] = {
        {"pre-routing IPv6", v6, nf_state(NF_INET_PRE_ROUTING, NFPROTO_IPV6), 0, true, false, 0x86DD},
        {"local in IPv4", v4, nf_state(NF_INET_LOCAL_IN, NFPROTO_IPV4), 0, true, false, 0x0800},
        {"forward IPv4", v4, nf_state(NF_INET_FORWARD, NFPROTO_IPV4), 0, true, true, 0x0800},
        {"post-routing IPv4", v4, nf_state(NF_INET_POST_ROUTING, NFPROTO_IPV4), 0, false, true, 0x0800},
        {"local out IPv6", bytes(v6.begin() + 14, v6.end()), nf_state(NF_INET_LOCAL_OUT, NFPROTO_IPV6), 0, false,
         true, 0x86DD},
        {"hook 7: no device", v4, nf_state(7, NFPROTO_IPV4), 0, false, false, 0x0800},
        {"IPv6 of 53 bytes", bytes(v6.begin(), v6.begin() + 53), nf_state(NF_INET_PRE_ROUTING, NFPROTO_IPV6),
         -EINVAL, false, false, 0},
        {"IPv6 frame with IPv4 family", v6, nf_state(NF_INET_PRE_ROUTING, NFPROTO_IPV4), -EINVAL, false, false, 0},
        {"IPv4 frame with IPv6 family", v4, nf_state(NF_INET_LOCAL_IN, NFPROTO_IPV6), -EINVAL, false, false, 0},
        {"ARP at local in", frame(test_run_frames::arp, sizeof(test_run_frames::arp)),
         nf_state(NF_INET_LOCAL_IN, NFPROTO_IPV4), -EPROTO, false, false, 0},
        {"33 bytes at local in", bytes(v4.begin(), v4.begin() + 33), nf_state(NF_INET_LOCAL_IN, NFPROTO_IPV4),
         -EINVAL, false, false, 0},
        {"family 7", v4, nf_state(NF_INET_LOCAL_IN, 7), -EINVAL, false, false, 0},
        {"a device pointer", v4, [] { bytes b = nf_state(NF_INET_LOCAL_IN, NFPROTO_IPV4); b[offsetof(nf_hook_state, in)] = 1; return b; }(),
         -EINVAL, false, false, 0},
        {"a continuation", v4, [] { bytes b = nf_state(NF_INET_LOCAL_IN, NFPROTO_IPV4); b[offsetof(nf_hook_state, okfn)] = 1; return b; }(),
         -EINVAL, false, false, 0},
        {"19 bytes", bytes(19, 0x45), {}, -EINVAL, false, false, 0},
    };
    for (auto& c : cases) {
        // Without the reset, values recorded by an earlier case could satisfy the checks of this
        // one.
        seen.reset();
        request r;
        r.data_out = false;
        r.data_in = c.data;
        r.ctx_in = c.ctx;
        result res = run_direct(bpf_prog_test_run_nf, p.prog, r);
        EXPECT_EQ(res.ret, c.ret) << c.what;
        if (c.ret)
            continue;
        EXPECT_EQ(seen.in, c.in ? lo : nullptr) << c.what;
        EXPECT_EQ(seen.out, c.out ? lo : nullptr) << c.what;
        EXPECT_EQ(seen.protocol, cpu_to_be16(c.protocol)) << c.what;
        // The hook is read back from the first context byte. The one row with an empty context is
        // a refused one, skipped above, so the index is in range.
        EXPECT_EQ(seen.hook, c.ctx[0]) << c.what;
        EXPECT_TRUE(seen.nh_at_data) << c.what;
    }
    request r;
    r.data_out = false;
    r.data_in = bare_v4;
    // This is the first accepted request again with only the cpu set, so the cpu alone causes the
    // refusal.
    r.cpu = 1;
    EXPECT_EQ(run_direct(bpf_prog_test_run_nf, p.prog, r).ret, -EINVAL);
}

}  // namespace
