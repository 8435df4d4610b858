// The handshake upcall and its TLS requests: the test is the kernel user
// (with a connected datagram socket pair standing for its connection) and,
// through a generic-netlink socket in the "tlshd" group, the agent.
#include <orvek/genetlink.h>
#include <orvek/handshake.h>

#include "../netlink/nl_fixture.h"
#include "support/as_caller.h"

namespace hstest {
namespace {

using namespace nltest;

// One completion as handed to ta_done. In these tests status is 0 or a negative errno, and peerid
// is the first of the remote identities the agent reported.
struct done_call {
    int status;
    s32 peerid;
};
// Kept at file scope because record_done ignores its first argument. Completions of different
// sockets therefore land in one list, in the order they arrive.
std::vector<done_call> done_calls;
void record_done(void*, int status, s32 peerid) { done_calls.push_back({status, peerid}); }

class Hs : public NlTest {
protected:
    int agent = -1;
    std::vector<socket*> users;  // the kernel user's sockets (files held)
    std::vector<int> peers;

    void SetUp() override
    {
        NlTest::SetUp();
        // The list outlives a fixture object, so without this a test would count completions of
        // the one before.
        done_calls.clear();
        // Opening the socket joins no multicast group. A test that wants submissions to find an
        // agent calls listen_tlshd first.
        agent = nl_socket(NETLINK_GENERIC);
        ASSERT_GE(agent, 0);
        ASSERT_EQ(bind(agent, 0, 0), 0);
    }
    void TearDown() override
    {
        // Requests still pending hold their sockets.
        for (socket* s : users) {
            // The result is ignored because the request may have completed, been cancelled or
            // never been submitted. Cancelling comes before fput because the held file keeps s->sk
            // valid.
            tls_handshake_cancel(s->sk);
            fput(s->file);
        }
        users.clear();
        NlTest::TearDown();
    }
    // The 1 is the index of "tlshd" in the family's mcgrps array, as FamilyShape checks, added to
    // the number of the family's first group. Index 0 would join "none".
    void listen_tlshd() { ASSERT_EQ(setopt(agent, NETLINK_ADD_MEMBERSHIP, int(handshake_nl_family.mcgrp_offset + 1)), 0); }
    // A connected pair: the first is the kernel user's socket.
    socket* user_socket(int* peer_fd = nullptr)
    {
        int a, b;
        // EXPECT is used here because a function that returns a value cannot contain gtest's
        // ASSERT macros.
        EXPECT_EQ(pair(&a, &b), 0);
        int err;
        // sockfd_lookup takes a reference on the file. It is kept in users until TearDown, so the
        // socket stays valid whatever happens to its descriptors.
        socket* s = sockfd_lookup(a, &err);
        EXPECT_NE(s, nullptr);
        users.push_back(s);
        if (peer_fd)
            *peer_fd = b;
        return s;
    }
    tls_handshake_params params(socket* s)
    {
        // Fields not set below are zero, so a test that needs peer identities or a certificate
        // must fill them in itself.
        tls_handshake_params p{};
        p.ta_sock = s;
        p.ta_done = record_done;
        p.ta_timeout_ms = 0;
        return p;
    }
    msg_builder hs(u8 cmd)
    {
        // NLM_F_ACK makes the kernel answer with an NLMSG_ERROR message even on success, where it
        // carries 0. accept and done rely on that to read a result.
        msg_builder m(u16(handshake_nl_family.id), NLM_F_REQUEST | NLM_F_ACK, 3);
        // The four-byte generic netlink header: command, version 1, which FamilyShape checks, and
        // a zero reserved field. Attributes added by the caller follow it.
        genlmsghdr g{cmd, 1, 0};
        m.raw(&g, 4);
        return m;
    }
    std::vector<nl_msg> ask(msg_builder& m)
    {
        EXPECT_EQ(send(agent, m), int(m.b.size()));
        // This returns whatever is queued on the agent, which can include ready notifications from
        // earlier submissions as well as the answer to this message.
        return drain(agent);
    }
    // Accepts the next class-1 request: the reply's attributes, or empty
    // with the error in *err.
    std::vector<attr_view> accept(int* err = nullptr)
    {
        auto m = hs(HS_CMD_ACCEPT);
        m.u32a(HS_A_ACCEPT_HANDLER_CLASS, HANDSHAKE_HANDLER_CLASS_TLSHD);
        auto ans = ask(m);
        std::vector<attr_view> out;
        int e = 0;
        for (auto& x : ans) {
            // The acknowledgement and a real error share this type, so e becomes 0 or a negative
            // errno. Ready notifications match neither branch and are dropped. Attributes start
            // after the four-byte generic netlink header.
            if (x.h.nlmsg_type == NLMSG_ERROR)
                e = x.error();
            else if (x.payload[0] == HS_CMD_ACCEPT)
                out = attrs(x.payload.data() + 4, x.payload.size() - 4);
        }
        if (err)
            *err = e;
        return out;
    }
    // Reports a handshake's end for the socket behind fd. A null status leaves the attribute out,
    // and each entry of remote becomes an attribute of its own. The result is the acknowledged
    // error, or 1 if nothing came back, which cannot be confused with 0 or a negative errno.
    int done(int fd, const int* status, std::vector<u32> remote = {})
    {
        auto m = hs(HS_CMD_DONE);
        if (status)
            m.u32a(HS_A_DONE_STATUS, u32(*status));
        m.u32a(HS_A_DONE_SOCKFD, u32(fd));
        for (u32 r : remote)
            m.u32a(HS_A_DONE_REMOTE_AUTH, r);
        auto ans = ask(m);
        // The acknowledgement is the sole answer to a done. The count holds only if earlier ready
        // notifications have been drained, which a preceding accept does.
        EXPECT_EQ(ans.size(), 1u);
        return ans.empty() ? 1 : ans[0].error();
    }
};

TEST_F(Hs, FamilyShape)
{
    EXPECT_STREQ(handshake_nl_family.name, "handshake");
    EXPECT_EQ(handshake_nl_family.version, 1u);
    EXPECT_EQ(handshake_nl_family.n_mcgrps, 2);
    EXPECT_STREQ(handshake_nl_family.mcgrps[0].name, "none");
    EXPECT_STREQ(handshake_nl_family.mcgrps[1].name, "tlshd");
    // 128 MiB of RAM and 4096-byte pages: the limit is the minimum, 3.
    EXPECT_EQ(handshake_pernet(&init_net)->pending_max, 3);
}

// The test does not call listen_tlshd, so the ready notification has no listener and the
// submission ends with -ESRCH. Both the pending count and the hash entry must be undone: a
// leftover count would use up one of the three slots, and a leftover entry would make the socket
// look busy.
TEST_F(Hs, WithoutAnAgentSubmissionsFailAndLeaveNothing)
{
    socket* s = user_socket();
    tls_handshake_params p = params(s);
    EXPECT_EQ(tls_client_hello_anon(&p, GFP_KERNEL), -ESRCH);
    EXPECT_EQ(handshake_pernet(&init_net)->pending, 0);
    EXPECT_EQ(handshake_req_hash_lookup(s->sk), nullptr);
}

TEST_F(Hs, LimitDuplicatesAndDraining)
{
    listen_tlshd();
    socket* s[4];
    for (auto& x : s)
        x = user_socket();
    // Three submissions bring pending up to pending_max, so the fourth, on a fresh socket, gets
    // -EAGAIN.
    for (int i = 0; i < 3; i++) {
        tls_handshake_params p = params(s[i]);
        EXPECT_EQ(tls_client_hello_anon(&p, GFP_KERNEL), 0) << i;
    }
    tls_handshake_params p3 = params(s[3]);
    EXPECT_EQ(tls_client_hello_anon(&p3, GFP_KERNEL), -EAGAIN);
    // One ready notification per submission.
    auto ready = drain(agent);
    ASSERT_EQ(ready.size(), 3u);
    for (auto& r : ready) {
        EXPECT_EQ(r.payload[0], HS_CMD_READY);
        auto a = attrs(r.payload.data() + 4, r.payload.size() - 4);
        ASSERT_NE(find_attr(a, HS_A_ACCEPT_HANDLER_CLASS), nullptr);
        EXPECT_EQ(find_attr(a, HS_A_ACCEPT_HANDLER_CLASS)->u32v(), 1u);
    }
    // Cancelling takes pending from 3 to 2. Below the limit, the next refusal can be told apart as
    // -EBUSY for the duplicate socket rather than -EAGAIN.
    EXPECT_TRUE(tls_handshake_cancel(s[2]->sk));
    // A second request for a socket with one.
    tls_handshake_params p0 = params(s[0]);
    EXPECT_EQ(tls_client_hello_anon(&p0, GFP_KERNEL), -EBUSY);
    // A namespace being dismantled takes none.
    set_bit(HS_NET_DRAINING, &handshake_pernet(&init_net)->net_flags);
    EXPECT_EQ(tls_client_hello_anon(&p3, GFP_KERNEL), -EOPNOTSUPP);
    // init_net is shared with the other tests, so the bit must not stay set. The refused calls
    // used no slot, so the same parameters now succeed as the third pending request.
    clear_bit(HS_NET_DRAINING, &handshake_pernet(&init_net)->net_flags);
    EXPECT_EQ(tls_client_hello_anon(&p3, GFP_KERNEL), 0);
}

TEST_F(Hs, AcceptEdges)
{
    int err = 0;
    EXPECT_TRUE(accept(&err).empty());
    EXPECT_EQ(err, -EAGAIN);
    // Without this option the error message would carry no attributes, and the missing one could
    // not be named.
    ASSERT_EQ(setopt(agent, NETLINK_EXT_ACK, 1), 0);
    auto m = hs(HS_CMD_ACCEPT);
    auto ans = ask(m);
    ASSERT_EQ(ans.size(), 1u);
    EXPECT_EQ(ans[0].error(), -EINVAL);
    // The error payload is a four-byte error code, then a copy of the request, then the
    // attributes. The request here is a 16-byte netlink header and the 4-byte generic header, so
    // the attributes start at 4 + 20 = 24.
    auto at = attrs(ans[0].payload.data() + 4 + m.b.size(), ans[0].payload.size() - 4 - m.b.size());
    ASSERT_NE(find_attr(at, NLMSGERR_ATTR_MISS_TYPE), nullptr);
    EXPECT_EQ(find_attr(at, NLMSGERR_ATTR_MISS_TYPE)->u32v(), u32(HS_A_ACCEPT_HANDLER_CLASS));
    // The agent needs CAP_NET_ADMIN.
    {
        // The agent's socket was opened before the caller changed, so the refusal comes from the
        // capabilities held when sending, not from those held at opening.
        test_support::as_caller user(1000, 1000, 0);
        auto u = hs(HS_CMD_ACCEPT);
        u.u32a(HS_A_ACCEPT_HANDLER_CLASS, 1);
        EXPECT_EQ(ask(u)[0].error(), -EPERM);
    }
}

TEST_F(Hs, RepliesPerHello)
{
    listen_tlshd();
    struct row {
        const char* what;
        int (*hello)(const tls_handshake_params*, gfp_t);
        // Expected values on the wire: type 1 is a client hello and 2 a server hello, while mode 1
        // is anonymous, 2 is PSK and 3 is x509.
        u32 type, mode;
        unsigned ids;
        bool cert;
    } rows[] = {
        {"client anon", tls_client_hello_anon, 1, 1, 0, false},
        {"client x509", tls_client_hello_x509, 1, 3, 0, true},
        {"client psk", tls_client_hello_psk, 1, 2, 3, false},
        {"server x509", tls_server_hello_x509, 2, 3, 0, true},
        {"server psk", tls_server_hello_psk, 2, 2, 1, false},
    };
    for (const row& r : rows) {
        // Each row fills in the same certificate, key and three identities, whether or not its
        // hello uses them. The reply must hold just what belongs to its mode: an anonymous hello
        // reports neither, and the PSK server reports one identity although three were given.
        socket* s = user_socket();
        tls_handshake_params p = params(s);
        p.ta_peername = "peer.example";
        p.ta_timeout_ms = 1500;
        p.ta_my_cert = 101;
        p.ta_my_privkey = 102;
        p.ta_num_peerids = 3;
        p.ta_my_peerids[0] = 201;
        p.ta_my_peerids[1] = 202;
        p.ta_my_peerids[2] = 203;
        ASSERT_EQ(r.hello(&p, GFP_KERNEL), 0) << r.what;
        // Discards the ready notification, so that accept sees the answers to its own request.
        drain(agent);
        int err = 0;
        auto a = accept(&err);
        ASSERT_EQ(err, 0) << r.what;
        ASSERT_FALSE(a.empty()) << r.what;
        EXPECT_EQ(find_attr(a, HS_A_ACCEPT_MESSAGE_TYPE)->u32v(), r.type) << r.what;
        EXPECT_EQ(find_attr(a, HS_A_ACCEPT_AUTH_MODE)->u32v(), r.mode) << r.what;
        EXPECT_EQ(find_attr(a, HS_A_ACCEPT_TIMEOUT)->u32v(), 1500u) << r.what;
        EXPECT_EQ(find_attr(a, HS_A_ACCEPT_PEERNAME)->str(), "peer.example") << r.what;
        std::vector<u32> ids;
        for (auto& x : a)
            if (x.type == HS_A_ACCEPT_PEER_IDENTITY)
                ids.push_back(x.u32v());
        EXPECT_EQ(ids.size(), r.ids) << r.what;
        if (!ids.empty()) {
            EXPECT_EQ(ids[0], 201u) << r.what;
        }
        const attr_view* cert = find_attr(a, HS_A_ACCEPT_CERTIFICATE);
        ASSERT_EQ(cert != nullptr, r.cert) << r.what;
        if (cert) {
            // The certificate attribute is a nest, so its data is parsed again as a list of
            // attributes.
            auto in = attrs(cert->data.data(), cert->data.size());
            EXPECT_EQ(find_attr(in, HS_A_X509_CERT)->u32v(), 101u);
            EXPECT_EQ(find_attr(in, HS_A_X509_PRIVKEY)->u32v(), 102u);
        }
        // The descriptor is the socket's file, close-on-exec.
        int fd = int(find_attr(a, HS_A_ACCEPT_SOCKFD)->u32v());
        int e;
        socket* got = sockfd_lookup(fd, &e);
        ASSERT_NE(got, nullptr) << r.what;
        EXPECT_EQ(got, s) << r.what;
        EXPECT_TRUE(cloexec(fd));
        // Drops the reference taken by the lookup just above; the one held in users is separate.
        fput(got->file);
        int ok = 0;
        // The request is found through the descriptor, so done must come before the descriptor is
        // closed.
        EXPECT_EQ(done(fd, &ok), 0) << r.what;
        close_fd(unsigned(fd));
    }
    // The list is not cleared between rows, so five rows with one completion each give 5.
    EXPECT_EQ(done_calls.size(), 5u);
}

TEST_F(Hs, SuccessfulHandshakeThenOneCloseNotify)
{
    listen_tlshd();
    int peer;
    socket* s = user_socket(&peer);
    tls_handshake_params p = params(s);
    ASSERT_EQ(tls_client_hello_anon(&p, GFP_KERNEL), 0);
    int err;
    auto a = accept(&err);
    ASSERT_EQ(err, 0);
    int fd = int(find_attr(a, HS_A_ACCEPT_SOCKFD)->u32v());
    int ok = 0;
    // Three identities are reported, but the callback has room for one and receives the first,
    // 301.
    EXPECT_EQ(done(fd, &ok, {301, 302, 303}), 0);
    ASSERT_EQ(done_calls.size(), 1u);
    EXPECT_EQ(done_calls[0].status, 0);
    EXPECT_EQ(done_calls[0].peerid, 301);
    // The first close sends one alert; the peer sees its two bytes with
    // the record type set by the control message.
    int sends = socktest::ctl().send_calls;
    tls_handshake_close(s);
    EXPECT_EQ(socktest::ctl().send_calls, sends + 1);
    const std::string& c = socktest::ctl().last_control;
    // The control message has a 12-byte header of length, level and type, then one byte of data.
    // Its length field is therefore 13, and padding to four bytes gives 16.
    ASSERT_EQ(c.size(), 16u);
    u32 len;
    s32 level, type;
    std::memcpy(&len, c.data(), 4);
    std::memcpy(&level, c.data() + 4, 4);
    std::memcpy(&type, c.data() + 8, 4);
    EXPECT_EQ(len, 13u);
    EXPECT_EQ(level, SOL_TLS);
    EXPECT_EQ(type, TLS_SET_RECORD_TYPE);
    EXPECT_EQ(u8(c[12]), TLS_RECORD_TYPE_ALERT);
    EXPECT_TRUE(socktest::ctl().last_flags & MSG_DONTWAIT);
    char buf[8];
    put(BUF, 0);
    long n = __sys_recvfrom(peer, reinterpret_cast<void __user*>(BUF), 8, MSG_DONTWAIT, nullptr, nullptr);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(copy_from_user(buf, reinterpret_cast<const void __user*>(BUF), 2), 0u);
    EXPECT_EQ(buf[0], TLS_ALERT_LEVEL_WARNING);
    EXPECT_EQ(buf[1], TLS_ALERT_DESC_CLOSE_NOTIFY);
    // The alert has already gone out, so a repeated close must leave the send count where it was.
    tls_handshake_close(s);
    EXPECT_EQ(socktest::ctl().send_calls, sends + 1);
    // Cancelling after completion withdraws nothing.
    EXPECT_FALSE(tls_handshake_cancel(s->sk));
    close_fd(unsigned(fd));
}

TEST_F(Hs, FailuresReachTheUserNegated)
{
    listen_tlshd();
    struct row {
        const char* what;
        bool with_status;
        int status;
        int expect;
    } rows[] = {
        {"agent status 13", true, 13, -13},
        // Done without status: the failure arrives as -EIO.
        {"no status", false, 0, -EIO},
    };
    for (const row& r : rows) {
        // Each row expects exactly one completion, so the list starts empty for each.
        done_calls.clear();
        socket* s = user_socket();
        tls_handshake_params p = params(s);
        ASSERT_EQ(tls_client_hello_anon(&p, GFP_KERNEL), 0);
        int err;
        auto a = accept(&err);
        ASSERT_EQ(err, 0);
        int fd = int(find_attr(a, HS_A_ACCEPT_SOCKFD)->u32v());
        // The agent sends a positive errno such as 13 and the user receives -13. A null pointer
        // leaves the status out, which must not be taken for success.
        EXPECT_EQ(done(fd, r.with_status ? &r.status : nullptr), 0) << r.what;
        ASSERT_EQ(done_calls.size(), 1u) << r.what;
        EXPECT_EQ(done_calls[0].status, r.expect) << r.what;
        EXPECT_LT(done_calls[0].status, 0) << r.what;
        // A failed handshake never sends a close-notify.
        int sends = socktest::ctl().send_calls;
        tls_handshake_close(s);
        EXPECT_EQ(socktest::ctl().send_calls, sends) << r.what;
        // A second done finds the request but it completes only once.
        EXPECT_EQ(done(fd, &r.status), 0);
        EXPECT_EQ(done_calls.size(), 1u);
        close_fd(unsigned(fd));
    }
}

TEST_F(Hs, DoneForASocketWithoutRequest)
{
    socket* s = user_socket();
    (void)s;
    // user_socket returns the socket and not its descriptor. The pair's two descriptors are the
    // last in fds, so the second from the end is the user's side.
    int fd = fds[fds.size() - 2];
    int ok = 0;
    EXPECT_EQ(done(fd, &ok), -EBUSY);
    auto m = hs(HS_CMD_DONE);
    EXPECT_EQ(ask(m)[0].error(), -EINVAL);
    EXPECT_EQ(done(999, &ok), -EBADF);
}

TEST_F(Hs, CancelledRequestIsNotAccepted)
{
    listen_tlshd();
    socket* s = user_socket();
    tls_handshake_params p = params(s);
    ASSERT_EQ(tls_client_hello_anon(&p, GFP_KERNEL), 0);
    EXPECT_TRUE(tls_handshake_cancel(s->sk));
    EXPECT_FALSE(tls_handshake_cancel(s->sk));
    int err = 0;
    EXPECT_TRUE(accept(&err).empty());
    EXPECT_EQ(err, -EAGAIN);
    // Cancelling withdraws the request without calling ta_done, so the kernel user gets no
    // completion for it.
    EXPECT_TRUE(done_calls.empty());
}

TEST_F(Hs, PskIdentityCountIsChecked)
{
    socket* s = user_socket();
    tls_handshake_params p = params(s);
    // Both counts are out of range: 0 offers no identity and 6 is too many. No agent is listening,
    // so -EINVAL rather than -ESRCH also shows that the count is checked before the request is
    // announced.
    for (unsigned n : {0u, 6u}) {
        p.ta_num_peerids = n;
        EXPECT_EQ(tls_client_hello_psk(&p, GFP_KERNEL), -EINVAL) << n;
    }
}

TEST_F(Hs, RequestAllocationChecksTheKind)
{
    // Each step supplies one more field of the kind, so each refusal has a known cause: no kind,
    // no callbacks, no done, then a handler class of NONE. With everything set the allocation
    // succeeds.
    handshake_kind k{};
    EXPECT_EQ(handshake_req_alloc(nullptr, GFP_KERNEL), nullptr);
    k.handler_class = HANDSHAKE_HANDLER_CLASS_TLSHD;
    EXPECT_EQ(handshake_req_alloc(&k, GFP_KERNEL), nullptr);
    k.accept = [](handshake_request*, genl_info*, int) { return 0; };
    EXPECT_EQ(handshake_req_alloc(&k, GFP_KERNEL), nullptr);
    k.done = [](handshake_request*, unsigned, genl_info*) {};
    k.handler_class = HANDSHAKE_HANDLER_CLASS_NONE;
    EXPECT_EQ(handshake_req_alloc(&k, GFP_KERNEL), nullptr);
    k.handler_class = HANDSHAKE_HANDLER_CLASS_TLSHD;
    k.private_size = 8;
    handshake_request* req = handshake_req_alloc(&k, GFP_KERNEL);
    ASSERT_NE(req, nullptr);
    // The last of the 8 private bytes is read, which shows that the area is as long as asked for
    // and starts zeroed.
    EXPECT_EQ(static_cast<u8*>(handshake_req_private(req))[7], 0);
    EXPECT_TRUE(list_empty(&req->pending_link));
    // Without a socket the submission frees the request.
    EXPECT_EQ(handshake_req_submit(nullptr, req, GFP_KERNEL), -EINVAL);
}

TEST(TlsAlerts, RecordTypeAndAlertDecoding)
{
    // The buffer is read as a cmsghdr with 32-bit fields, hence the alignment. The 12-byte header
    // puts the record type at buf[12], and 12 + 1 gives the length of 13.
    alignas(4) u8 buf[16] = {};
    auto* c = reinterpret_cast<cmsghdr*>(buf);
    c->cmsg_len = 13;
    c->cmsg_level = SOL_TLS;
    c->cmsg_type = TLS_GET_RECORD_TYPE;
    buf[12] = TLS_RECORD_TYPE_ALERT;
    EXPECT_EQ(tls_get_record_type(nullptr, c), TLS_RECORD_TYPE_ALERT);
    // The type and the level must both match for the byte to be read. Changing either one gives 0,
    // though buf[12] still holds the alert type.
    c->cmsg_type = TLS_SET_RECORD_TYPE;
    EXPECT_EQ(tls_get_record_type(nullptr, c), 0);
    c->cmsg_type = TLS_GET_RECORD_TYPE;
    c->cmsg_level = 1;
    EXPECT_EQ(tls_get_record_type(nullptr, c), 0);
    // An alert record is two bytes, the level and then the description, so 2 and 40 must come out
    // in that order.
    u8 data[2] = {2, 40};
    kvec v = {data, 2};
    msghdr m{};
    iov_iter_kvec(&m.msg_iter, 0, &v, 1, 2);
    u8 level = 0, desc = 0;
    tls_alert_recv(nullptr, &m, &level, &desc);
    EXPECT_EQ(level, 2);
    EXPECT_EQ(desc, 40);
}

}  // namespace
}  // namespace hstest
