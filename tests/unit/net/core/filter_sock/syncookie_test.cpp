// SYN cookies from BPF: cookies made for a listener are accepted by TCP's
// own cookie check when the peer's ACK arrives (the connection is then
// accepted), the raw forms' MSS choice and their checks, and every refusal
// of the listener forms.
#include <gtest/gtest.h>

#include <orvek/ip.h>
#include <orvek/ipv6.h>
#include <orvek/tcp6.h>

#include "sock_support.h"

namespace {

using namespace socktests;

// The MSS option of a SYN.
bytes mss_option(u16 mss) { return {2, 4, u8(mss >> 8), u8(mss)}; }

const iphdr* ip4(const bytes& seg) { return reinterpret_cast<const iphdr*>(seg.data()); }
// Assumes an IPv4 header without options, so TCP starts at byte 20. The IPv6 variant below uses
// the fixed 40-byte header and expects no extension headers.
const tcphdr* th4(const bytes& seg) { return reinterpret_cast<const tcphdr*>(seg.data() + 20); }
const tcphdr* th6(const bytes& seg) { return reinterpret_cast<const tcphdr*>(seg.data() + 40); }

// The syncookie setting belongs to init_net and so is shared with other tests: it is saved before
// it is changed and put back in TearDown, which runs even when an ASSERT ends a case early.
class SynCookie : public ::testing::Test {
protected:
    u8 saved_syncookies = 1;
    void SetUp() override
    {
        loopback_up(&init_net);
        saved_syncookies = init_net.ipv4.sysctl_tcp_syncookies;
        // Cookies always, not only when the SYN queue overflows.
        init_net.ipv4.sysctl_tcp_syncookies = 2;
    }
    void TearDown() override { init_net.ipv4.sysctl_tcp_syncookies = saved_syncookies; }
    static u16 next_port()
    {
        // Kept across cases, so two cases never listen on the same port: the first call gives
        // 45010, the next 45020. The step of 10 leaves p + 1 free for a second listener in the
        // same case.
        static u16 p = 45000;
        return p += 10;
    }
    static u64 gen(struct sock* sk, const bytes& seg, u32 iph_len, u32 th_len)
    {
        // The TCP pointer is fixed at byte 20 and does not follow iph_len, so a wrong length
        // reaches the helper as a wrong length only, with the pointer still on the real header.
        return call(bpf_tcp_gen_syncookie_proto, p2u(sk), p2u(seg.data()), iph_len, p2u(seg.data() + 20), th_len);
    }
    // The TCP header of an IPv4 segment, whatever length the IP header is
    // given with.
    static u64 check(struct sock* sk, const bytes& seg, u32 iph_len, u32 th_len)
    {
        return call(bpf_tcp_check_syncookie_proto, p2u(sk), p2u(seg.data()), iph_len, p2u(seg.data() + 20), th_len);
    }
};

TEST_F(SynCookie, ACookieFromBpfOpensTheConnectionThroughTcpsOwnCheck)
{
    u16 p = next_port();
    socket* l = listener(&init_net, endpoint::v4(LO4, p));
    ASSERT_NE(l, nullptr);
    const u32 isn = 77777;
    bytes syn = tcp4_segment(SILENT_PEER, LO4, 5555, p, isn, 0, TCPHDR_SYN, mss_option(1460));
    // 24 is the 20-byte TCP header plus the 4 bytes of the MSS option. It has to equal the
    // segment's data offset, otherwise the helper answers -EINVAL.
    u64 r = gen(l->sk, syn, 20, 24);
    // The result is one 64-bit value: a negative errno on refusal, otherwise the MSS in bits 32 to
    // 47 above the 32-bit cookie. Read as signed, success is therefore positive.
    ASSERT_GT(s64(r), 0) << err_of(r);
    u16 mss = u16(r >> 32);
    u32 cookie = u32(r);
    EXPECT_EQ(mss, 1460);

    // The peer's ACK: the helper's check and TCP's agree.
    bytes ack = tcp4_segment(SILENT_PEER, LO4, 5555, p, isn + 1, cookie + 1, TCPHDR_ACK);
    EXPECT_EQ(check(l->sk, ack, 20, 20), 0u);
    EXPECT_EQ(call(bpf_tcp_raw_check_syncookie_ipv4_proto, p2u(ack.data()), p2u(ack.data() + 20)), 0u);
    // An acknowledgement one too high stands for the cookie value cookie + 1, which was never
    // issued. The listener form and the raw form report this with different errors.
    bytes wrong = tcp4_segment(SILENT_PEER, LO4, 5555, p, isn + 1, cookie + 2, TCPHDR_ACK);
    EXPECT_EQ(err_of(check(l->sk, wrong, 20, 20)), -ENOENT);
    EXPECT_EQ(err_of(call(bpf_tcp_raw_check_syncookie_ipv4_proto, p2u(wrong.data()), p2u(wrong.data() + 20))),
              -EACCES);

    drop_to_silent_peer = true;
    receive_on_loopback(&init_net, ack);
    // Cleared before the assertion below, which could leave the case with the flag still set.
    drop_to_silent_peer = false;
    socket* child = nullptr;
    // The SYN was only handed to the helper and never received by the listener, so a child can
    // come from the cookie alone. O_NONBLOCK makes a missing child an error here instead of an
    // endless wait.
    ASSERT_EQ(kernel_accept(l, &child, O_NONBLOCK), 0) << "TCP took the cookie";
    EXPECT_EQ(child->sk->sk_state, TCP_ESTABLISHED);
    sock_release(child);
    sock_release(l);
    wq_boot::run_queued_work();
}

TEST_F(SynCookie, TheListenerFormsRefusals)
{
    u16 p = next_port();
    socket* l = listener(&init_net, endpoint::v4(LO4, p));
    socket* l6only = new_socket(&init_net, AF_INET6, SOCK_STREAM, IPPROTO_TCP);
    // The same port number as the TCP listener does not clash, because UDP and TCP ports are
    // separate.
    socket* u = bound(&init_net, endpoint::v4(LO4, p), SOCK_DGRAM, IPPROTO_UDP);
    socket* idle = new_socket(&init_net, AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_TRUE(l && l6only && u && idle);
    // Set before the bind, so that the socket claims its port for IPv6 only.
    l6only->sk->sk_ipv6only = 1;
    {
        endpoint e = endpoint::v6("::", u16(p + 1));
        sockaddr_storage ss;
        int len = e.to_sockaddr(&ss);
        ASSERT_EQ(kernel_bind(l6only, reinterpret_cast<sockaddr*>(&ss), len), 0);
        ASSERT_EQ(kernel_listen(l6only, 4), 0);
    }
    bytes syn = tcp4_segment(SILENT_PEER, LO4, 5556, p, 1, 0, TCPHDR_SYN);
    bytes synack = tcp4_segment(SILENT_PEER, LO4, 5556, p, 1, 1, TCPHDR_SYN | TCPHDR_ACK);
    bytes ack = tcp4_segment(SILENT_PEER, LO4, 5556, p, 2, 1, TCPHDR_ACK);
    bytes bad_version = syn;
    // The high four bits are the version, now 5. The low four stay 5, a header of five 32-bit
    // words or 20 bytes, so only the version is wrong.
    bad_version[0] = 0x55;
    u8 a6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    bytes syn6 = tcp6_segment(a6, a6, 5557, p, 1, 0, TCPHDR_SYN);

    struct row {
        const char* what;
        struct sock* sk;
        const bytes* seg;
        u32 iph_len, th_len;
        long want;
    };
    const row gen_rows[] = {
        {"no socket", nullptr, &syn, 20, 20, -EINVAL},
        {"a short TCP header", l->sk, &syn, 20, 16, -EINVAL},
        {"a length other than the data offset's", l->sk, &syn, 20, 24, -EINVAL},
        {"a UDP socket", u->sk, &syn, 20, 20, -EINVAL},
        {"a socket not listening", idle->sk, &syn, 20, 20, -EINVAL},
        {"a SYN+ACK", l->sk, &synack, 20, 20, -EINVAL},
        {"a short IP header", l->sk, &syn, 16, 20, -EINVAL},
        {"IP version 5", l->sk, &bad_version, 20, 20, -EPROTONOSUPPORT},
        {"IPv4 to an IPv6-only listener", l6only->sk, &syn, 20, 20, -EINVAL},
        {"IPv6 to an IPv4 listener", l->sk, &syn6, 40, 20, -EINVAL},
    };
    for (const row& r : gen_rows) {
        // Taken from the segment and not from the row's iph_len, so the row with a 16-byte IP
        // header still points at the real TCP header.
        u32 off = r.seg == &syn6 ? 40 : 20;
        u64 v = call(bpf_tcp_gen_syncookie_proto, p2u(r.sk), p2u(r.seg->data()), r.iph_len, p2u(r.seg->data() + off),
                     r.th_len);
        EXPECT_EQ(err_of(v), r.want) << r.what;
    }
    const row check_rows[] = {
        {"no socket", nullptr, &ack, 20, 20, -EINVAL},
        {"a short TCP header", l->sk, &ack, 20, 19, -EINVAL},
        {"a socket not listening", idle->sk, &ack, 20, 20, -EINVAL},
        {"a SYN", l->sk, &syn, 20, 20, -ENOENT},
        {"a short IP header", l->sk, &ack, 19, 20, -EINVAL},
    };
    for (const row& r : check_rows)
        EXPECT_EQ(err_of(check(r.sk, *r.seg, r.iph_len, r.th_len)), r.want) << r.what;

    // Without a recent SYN-queue overflow no cookie can be valid.
    EXPECT_EQ(err_of(check(l->sk, ack, 20, 20)), -ENOENT);

    // With cookies off: the generator says there are none, the checker
    // that the listener cannot have made one.
    init_net.ipv4.sysctl_tcp_syncookies = 0;
    EXPECT_EQ(err_of(gen(l->sk, syn, 20, 20)), -ENOENT);
    // The same ACK gave -ENOENT while cookies were on, so the changed error comes from the setting
    // alone.
    EXPECT_EQ(err_of(check(l->sk, ack, 20, 20)), -EINVAL);
    // Cookies on overflow only, with room in the queue: TCP gives no MSS.
    init_net.ipv4.sysctl_tcp_syncookies = 1;
    EXPECT_EQ(err_of(gen(l->sk, syn, 20, 20)), -ENOENT);

    sock_release(idle);
    sock_release(u);
    sock_release(l6only);
    sock_release(l);
}

TEST_F(SynCookie, TheRawFormsChooseTheMssTheCookieEncodes)
{
    u8 s6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    u8 d6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3};
    struct row {
        const char* what;
        bool v6;
        // An int, so that -1 lies outside the 16-bit range an option can carry.
        int mss_opt;  // -1: none
        u16 want_mss;
    };
    // A cookie has room for only a few MSS values, and the largest one not above the offer is
    // taken: 1400 becomes 1300, 1430 over IPv6 becomes 1420, and 9000 becomes 1460. Without an
    // option TCP's defaults apply; 1220 is the IPv6 minimum MTU of 1280 less 40 and 20 bytes of
    // headers.
    const row rows[] = {
        {"IPv4 without an MSS option", false, -1, 536},
        {"IPv4 at 1460", false, 1460, 1460},
        {"IPv4 at 1400, lowered to what a cookie encodes", false, 1400, 1300},
        {"IPv4 at 9000, not clamped before encoding", false, 9000, 1460},
        {"IPv6 without an MSS option", true, -1, 1220},
        {"IPv6 at 1440", true, 1440, 1440},
        {"IPv6 at 1430", true, 1430, 1420},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        bytes opts = r.mss_opt < 0 ? bytes{} : mss_option(u16(r.mss_opt));
        u32 thl = u32(20 + opts.size());
        bytes syn = r.v6 ? tcp6_segment(s6, d6, 6000, 80, 4242, 0, TCPHDR_SYN, opts)
                         : tcp4_segment(0x0a000001, 0x0a000002, 6000, 80, 4242, 0, TCPHDR_SYN, opts);
        u32 iphl = r.v6 ? 40 : 20;
        // The raw forms take only the two headers and no socket, so this case needs no listener.
        const bpf_func_proto& g = r.v6 ? bpf_tcp_raw_gen_syncookie_ipv6_proto : bpf_tcp_raw_gen_syncookie_ipv4_proto;
        u64 v = call(g, p2u(syn.data()), p2u(syn.data() + iphl), thl);
        ASSERT_GT(s64(v), 0) << err_of(v);
        EXPECT_EQ(u16(v >> 32), r.want_mss);
        // The bits above the MSS stay zero, which keeps a good result from being read as a
        // negative errno.
        EXPECT_EQ(v >> 48, 0u);
        u32 cookie = u32(v);
        bytes ack = r.v6 ? tcp6_segment(s6, d6, 6000, 80, 4243, cookie + 1, TCPHDR_ACK)
                         : tcp4_segment(0x0a000001, 0x0a000002, 6000, 80, 4243, cookie + 1, TCPHDR_ACK);
        // TCP's own check gives back the encoded MSS.
        if (r.v6) {
            // TCP's function takes the cookie itself, not the acknowledgement number, and returns
            // the MSS. The raw helper reads the cookie from the ACK and reports only whether it
            // holds.
            EXPECT_EQ(__cookie_v6_check(reinterpret_cast<const ipv6hdr*>(ack.data()), th6(ack), cookie), r.want_mss);
            EXPECT_EQ(call(bpf_tcp_raw_check_syncookie_ipv6_proto, p2u(ack.data()), p2u(ack.data() + 40)), 0u);
        } else {
            EXPECT_EQ(__cookie_v4_check(ip4(ack), th4(ack), cookie), r.want_mss);
            EXPECT_EQ(call(bpf_tcp_raw_check_syncookie_ipv4_proto, p2u(ack.data()), p2u(ack.data() + 20)), 0u);
        }
        // A header length other than the data offset's.
        EXPECT_EQ(err_of(call(g, p2u(syn.data()), p2u(syn.data() + iphl), thl + 4)), -EINVAL);
        // 16 is below the 20-byte minimum of a TCP header, whereas thl + 4 above is long enough
        // and fails only by disagreeing with the data offset.
        EXPECT_EQ(err_of(call(g, p2u(syn.data()), p2u(syn.data() + iphl), 16)), -EINVAL);
    }
    // Another peer's ACK carries no valid cookie of this flow.
    bytes syn = tcp4_segment(0x0a000001, 0x0a000002, 6000, 80, 1, 0, TCPHDR_SYN);
    u32 cookie = u32(call(bpf_tcp_raw_gen_syncookie_ipv4_proto, p2u(syn.data()), p2u(syn.data() + 20), 20));
    // Ports, sequence and acknowledgement all fit the flow; only the source address differs, so
    // the refusal shows that the cookie is bound to it.
    bytes other = tcp4_segment(0x0a000009, 0x0a000002, 6000, 80, 2, cookie + 1, TCPHDR_ACK);
    EXPECT_EQ(err_of(call(bpf_tcp_raw_check_syncookie_ipv4_proto, p2u(other.data()), p2u(other.data() + 20))),
              -EACCES);
    // The IPv4 flow's cookie is presented here on an IPv6 flow for which none was made.
    bytes other6 = tcp6_segment(s6, s6, 6000, 80, 2, cookie + 1, TCPHDR_ACK);
    EXPECT_EQ(err_of(call(bpf_tcp_raw_check_syncookie_ipv6_proto, p2u(other6.data()), p2u(other6.data() + 40))),
              -EACCES);
}

}  // namespace
