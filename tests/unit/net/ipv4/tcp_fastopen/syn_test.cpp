// The server's answer to each kind of SYN (built by scapy, with the cookie
// the script computed for the listener's key): which get a child at once,
// which only a cookie, what the SYN-ACK acknowledges and carries, and what
// the child has read when it comes out of accept.
#include <map>

#include <orvek/fcntl.h>

#include "fastopen_fixture.h"
#include "support/hex_frames.h"

namespace fotest {
namespace {

const bytes& frame(const std::string& name)
{
    static const std::map<std::string, bytes> m = testsupport::load_hex_frames(ORVEK_FASTOPEN_SYNS);
    auto it = m.find(name);
    EXPECT_NE(it, m.end()) << name;
    static const bytes none;
    return it == m.end() ? none : it->second;
}

const u8 KEY[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

struct syn_case {
    const char* name;
    int fastopen;     // the server namespace's tcp_fastopen
    u32 acked;        // beyond the SYN's sequence number
    bool cookie;      // the SYN-ACK carries the listener's cookie
    bool child;       // accept has a child at once
    const char* read; // what the child has read
    bool answered = true;  // a SYN-ACK comes back
};

TEST_F(FastOpenTest, EachKindOfSynGetsItsAnswer)
{
    const int ON = TFO_CLIENT_ENABLE | TFO_SERVER_ENABLE;
    const syn_case cases[] = {
        {"plain", ON, 1, false, false, ""},
        {"request", ON, 1, true, false, ""},
        {"request_data", ON, 1, true, false, ""},
        {"good_data", ON, 1 + 5, false, true, "hello"},
        // A listener drops a SYN that also carries FIN, cookie or not.
        {"good_data_fin", ON, 0, false, false, "", false},
        {"good_exp", ON, 1 + 3, false, true, "exp"},
        {"bad_data", ON, 1, true, false, ""},
        {"nocookie_data", ON, 1, false, false, ""},
        // A server that takes data without cookies still leaves a SYN
        // with neither alone.
        {"nocookie_data", ON | TFO_SERVER_COOKIE_NOT_REQD, 1 + 7, false, true, "no-need"},
        {"plain", ON | TFO_SERVER_COOKIE_NOT_REQD, 1, false, false, ""},
        // Without the server bit nothing is Fast Open.
        {"good_data", TFO_CLIENT_ENABLE, 1, false, false, ""},
    };
    ASSERT_EQ(tcp_fastopen_reset_cipher(server_net, nullptr, KEY, nullptr), 0);
    // The server's segments to the client are only watched: the client
    // host never sent these SYNs.
    drop = [](bool from_client, const segment& s) { return !from_client && s.ok; };
    for (const syn_case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " with tcp_fastopen " + std::to_string(c.fastopen));
        server_net->ipv4.sysctl_tcp_fastopen = c.fastopen;
        socket* lsn = listener(4);
        ASSERT_NE(lsn, nullptr);
        const bytes& f = frame(c.name);
        const segment syn = decode(f, true);
        ASSERT_TRUE(syn.ok);
        size_t mark = wire_log.size();
        ASSERT_TRUE(test_nic::receive(server_dev, 0, f));
        test_nic::run_pending();
        pump();
        const segment* synack = nullptr;
        std::vector<segment> segs = segments(mark);
        for (const segment& s : segs)
            if (!s.from_client && s.dport == syn.sport && (s.flags & TCPHDR_SYN))
                synack = &s;
        if (!c.answered) {
            EXPECT_EQ(synack, nullptr);
        } else {
            ASSERT_NE(synack, nullptr);
            EXPECT_EQ(synack->ack, syn.seq + c.acked);
        }
        if (c.cookie) {
            EXPECT_EQ(synack->cookie_len, 8);
            EXPECT_EQ(synack->cookie, frame("cookie"));
            EXPECT_FALSE(synack->exp);
        } else if (synack) {
            EXPECT_EQ(synack->cookie_len, -1);
        }
        socket* child = accept(lsn);
        EXPECT_EQ(child != nullptr, c.child);
        if (child) {
            EXPECT_EQ(child->sk->sk_state, TCP_SYN_RECV);
            EXPECT_EQ(recv_all(child), c.read);
            EXPECT_EQ(tcp_sk(child->sk)->bytes_received, std::strlen(c.read));
        }
        EXPECT_EQ(fastopenq(lsn).fastopen_qlen, c.child ? 1 : 0);
        // The listener goes, and its requests and children with it: the
        // child at once, with a reset.
        if (child)
            sock_no_linger(child->sk);
        for (socket* s : {child, lsn}) {
            if (s) {
                socks.erase(std::find(socks.begin(), socks.end(), s));
                sock_release(s);
            }
        }
        pump();
    }
}

}  // namespace
}  // namespace fotest
