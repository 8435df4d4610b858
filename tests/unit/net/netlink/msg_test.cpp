// Netlink requests over the fixture protocol: the walk over a buffer's
// messages, acknowledgements and error messages with their extended-ack
// attributes, dumps step by step, and notifications.
#include "nl_fixture.h"

namespace nltest {
namespace {

// Sends hand-built requests from a user socket to the fixture's kernel socket and checks the
// answers. A request goes through netlink_rcv_skb to fixture_proto::rcv_msg, which records its
// type and runs the handler the test installed; drain() or recv() then collects the replies. For
// dumps the handler starts netlink_dump_start with script_dump and script_done, which follow the
// global ds. Base SetUp clears the handler and the seen types, so derived fixtures install theirs
// after it, and a dump test fills ds before it calls request().
class Msg : public NlTest {
protected:
    int fd = -1;
    void SetUp() override
    {
        // Must run first: it creates the kernel socket that serves FIXTURE_PROTO and clears the
        // handler and seen types left by an earlier test.
        NlTest::SetUp();
        fd = nl_socket(FIXTURE_PROTO);
        ASSERT_GE(fd, 0);
        // Port id 0 asks the kernel to choose one; tests that need the number read it back with
        // portid(fd).
        ASSERT_EQ(bind(fd, 0, 0), 0);
    }
};

// Three 16-byte messages travel in one 48-byte send. The second claims 12 bytes, less than a
// header, so the walk cannot tell where the next one starts: the third is neither handled nor
// acknowledged, though it is well formed. The send still reports all 48 bytes.
TEST_F(Msg, BufferWalkStopsAtAMalformedLength)
{
    msg_builder a(20, NLM_F_REQUEST | NLM_F_ACK, 1), b(21, NLM_F_REQUEST | NLM_F_ACK, 2),
        c(22, NLM_F_REQUEST | NLM_F_ACK, 3);
    // Set directly on the header, since fix() would restore the true length.
    b.hdr()->nlmsg_len = 12;
    std::vector<u8> all = a.b;
    all.insert(all.end(), b.b.begin(), b.b.end());
    all.insert(all.end(), c.b.begin(), c.b.end());
    ASSERT_EQ(send(fd, all.data(), all.size()), int(all.size()));
    EXPECT_EQ(fixture_proto::get().seen_types, std::vector<u16>{20});
    auto msgs = drain(fd);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].h.nlmsg_type, NLMSG_ERROR);
    EXPECT_EQ(msgs[0].h.nlmsg_seq, 1u);
    EXPECT_EQ(msgs[0].error(), 0);
}

TEST_F(Msg, ControlMessagesAndNonRequestsAreAckedOnlyWhenAsked)
{
    struct row {
        u16 type, flags;
        bool handled, answered;
    } rows[] = {
        {20, NLM_F_ACK, false, true},             // no request flag
        {20, 0, false, false},                    //
        {NLMSG_NOOP, NLM_F_REQUEST | NLM_F_ACK, false, true},
        {NLMSG_DONE, NLM_F_REQUEST, false, false},
        {20, NLM_F_REQUEST, true, false},         // success, no ack wanted
        {20, NLM_F_REQUEST | NLM_F_ACK, true, true},
    };
    for (const row& r : rows) {
        // The list grows with each handled message, so it is emptied to make the count below
        // belong to this row alone.
        fixture_proto::get().seen_types.clear();
        msg_builder m(r.type, r.flags, 9);
        ASSERT_EQ(send(fd, m), int(m.b.size()));
        EXPECT_EQ(fixture_proto::get().seen_types.size(), r.handled ? 1u : 0u) << r.type << " " << r.flags;
        auto msgs = drain(fd);
        ASSERT_EQ(msgs.size(), r.answered ? 1u : 0u) << r.type << " " << r.flags;
        if (r.answered) {
            EXPECT_EQ(msgs[0].error(), 0);
            // An acknowledgement is capped: the header only.
            EXPECT_EQ(msgs[0].h.nlmsg_len, 36u);
            EXPECT_EQ(msgs[0].h.nlmsg_flags, NLM_F_CAPPED);
            EXPECT_EQ(msgs[0].h.nlmsg_pid, portid(fd));
        }
    }
}

// The request has no NLM_F_ACK, yet an answer comes, because errors are reported regardless. It is
// 36 bytes long: a 16-byte header, 8 for the u32 attribute and 12 for the string. The full echo
// therefore gives a 40-byte payload, the capped one 20.
TEST_F(Msg, ErrorsEchoTheRequestUnlessCapped)
{
    fixture_proto::get().handler = [](sk_buff*, nlmsghdr*, netlink_ext_ack*) { return -EOPNOTSUPP; };
    msg_builder m(30, NLM_F_REQUEST, 5);
    m.u32a(1, 0xabcdef01).str(2, "payload");
    for (bool capped : {false, true}) {
        ASSERT_EQ(setopt(fd, NETLINK_CAP_ACK, capped), 0);
        ASSERT_EQ(send(fd, m), int(m.b.size()));
        auto msgs = drain(fd);
        ASSERT_EQ(msgs.size(), 1u);
        const nl_msg& e = msgs[0];
        EXPECT_EQ(e.error(), -EOPNOTSUPP);
        EXPECT_EQ(e.h.nlmsg_seq, 5u);
        nlmsghdr echoed;
        // The echoed header follows the 4-byte error code. Its nlmsg_len is still that of the
        // whole request even when only the header was copied, so a reader must look at
        // NLM_F_CAPPED to find where the echo ends.
        std::memcpy(&echoed, e.payload.data() + 4, 16);
        EXPECT_EQ(echoed.nlmsg_len, m.b.size());
        EXPECT_EQ(echoed.nlmsg_type, 30);
        if (capped) {
            EXPECT_EQ(e.h.nlmsg_flags, NLM_F_CAPPED);
            EXPECT_EQ(e.payload.size(), 20u);
        } else {
            EXPECT_EQ(e.h.nlmsg_flags, 0);
            ASSERT_EQ(e.payload.size(), 4 + m.b.size());
            EXPECT_EQ(std::memcmp(e.payload.data() + 4, m.b.data(), m.b.size()), 0);
        }
    }
}

TEST_F(Msg, ExtendedAckAttributes)
{
    // Indexed by attribute type. Only entry 2 is handed to the extended ack; its type and its
    // maximum of 10 should come back in the policy attribute.
    static const nla_policy pol[3] = {{}, {nla_kind_u32, 0, 0, {}}, {nla_kind_nul_string, 0, 10, {}}};
    struct row {
        int err;
        bool set_attr, set_missing;
        bool want_msg, want_offs, want_policy, want_miss;
    } rows[] = {
        {-EINVAL, true, true, true, true, true, true},
        // A success carries the message as a warning, never the offset.
        {0, true, true, true, false, false, false},
    };
    for (const row& r : rows) {
        // Static, so the handler can read the row without capturing it and the copy outlives the
        // loop body that installed it.
        static row cur;
        cur = r;
        fixture_proto::get().handler = [](sk_buff* skb, nlmsghdr* nlh, netlink_ext_ack* ext) {
            // The second attribute: 16 bytes of header plus 8 for the first one put it at offset
            // 24, the value expected in NLMSGERR_ATTR_OFFS.
            nlattr* a2 = reinterpret_cast<nlattr*>(reinterpret_cast<u8*>(nlh) + 16 + 8);
            nl_set_err_msg_attr_pol(ext, a2, &pol[2], "bad name");
            // No enclosing nest is given, which is why NLMSGERR_ATTR_MISS_NEST must be absent in
            // both rows.
            nl_set_err_attr_missing(ext, nullptr, 7);
            ext->cookie_len = 3;
            std::memcpy(ext->cookie, "abc", 3);
            (void)skb;
            return cur.err;
        };
        msg_builder m(31, NLM_F_REQUEST | NLM_F_ACK, 6);
        m.u32a(1, 5).str(2, "toolongname!");
        for (bool ext_on : {false, true}) {
            ASSERT_EQ(setopt(fd, NETLINK_EXT_ACK, ext_on), 0);
            ASSERT_EQ(send(fd, m), int(m.b.size()));
            auto msgs = drain(fd);
            ASSERT_EQ(msgs.size(), 1u);
            const nl_msg& e = msgs[0];
            EXPECT_EQ(e.error(), r.err);
            // Where the extended-ack attributes begin. The request is 44 bytes (16 + 8 + 20), so
            // after an error with its full echo they start at 4 + 44 = 48; after a success only
            // the header is echoed and they start at 20.
            size_t body = r.err ? 4 + m.b.size() : 20;
            auto at = attrs(e.payload.data() + body, e.payload.size() - body);
            if (!ext_on) {
                EXPECT_TRUE(at.empty());
                EXPECT_FALSE(e.h.nlmsg_flags & NLM_F_ACK_TLVS);
                continue;
            }
            EXPECT_TRUE(e.h.nlmsg_flags & NLM_F_ACK_TLVS);
            const attr_view* msg = find_attr(at, NLMSGERR_ATTR_MSG);
            // Has to be an assertion that stops the test, as the next line dereferences msg
            // without a check.
            ASSERT_EQ(msg != nullptr, r.want_msg);
            EXPECT_EQ(msg->str(), "bad name");
            const attr_view* cookie = find_attr(at, NLMSGERR_ATTR_COOKIE);
            ASSERT_NE(cookie, nullptr);
            EXPECT_EQ(std::string(cookie->data.begin(), cookie->data.end()), "abc");
            const attr_view* offs = find_attr(at, NLMSGERR_ATTR_OFFS);
            ASSERT_EQ(offs != nullptr, r.want_offs);
            if (offs) {
                EXPECT_EQ(offs->u32v(), 24u);
            }
            const attr_view* pol_attr = find_attr(at, NLMSGERR_ATTR_POLICY);
            ASSERT_EQ(pol_attr != nullptr, r.want_policy);
            if (pol_attr) {
                auto inner = attrs(pol_attr->data.data(), pol_attr->data.size());
                ASSERT_NE(find_attr(inner, NL_POLICY_TYPE_ATTR_TYPE), nullptr);
                EXPECT_EQ(find_attr(inner, NL_POLICY_TYPE_ATTR_TYPE)->u32v(), u32(NL_ATTR_TYPE_NUL_STRING));
                ASSERT_NE(find_attr(inner, NL_POLICY_TYPE_ATTR_MAX_LENGTH), nullptr);
                EXPECT_EQ(find_attr(inner, NL_POLICY_TYPE_ATTR_MAX_LENGTH)->u32v(), 10u);
            }
            const attr_view* miss = find_attr(at, NLMSGERR_ATTR_MISS_TYPE);
            ASSERT_EQ(miss != nullptr, r.want_miss);
            if (miss) {
                EXPECT_EQ(miss->u32v(), 7u);
            }
            EXPECT_EQ(find_attr(at, NLMSGERR_ATTR_MISS_NEST), nullptr);
        }
    }
}

// ---- Dumps ----

struct dump_script {
    // Times script_dump ran, the last call that only ends the dump included.
    int calls = 0;
    int done_calls = 0;
    int messages = 0;         // messages to produce in all
    size_t msg_payload = 100;
    int final_result = 0;     // returned when everything is out
    const char* final_msg = nullptr;
    // Zero means no change. Otherwise messages with an index from this value on are produced under
    // generation 2, earlier ones under 1.
    u32 seq_change_at = 0;    // a generation change before this message
    bool finish_with_data = false;  // the last call fills and ends at once
};
// Global because the dump callbacks are plain functions; Dump::SetUp resets it for each test.
dump_script ds;

// Produces numbered messages, with cb->args[0] as the index of the next one; it survives between
// calls, so each call resumes where the last stopped. A positive result means more may follow,
// while zero or an error ends the dump and becomes the value in the done message.
int script_dump(sk_buff* skb, netlink_callback* cb)
{
    ds.calls++;
    cb->seq = ds.seq_change_at && cb->args[0] >= long(ds.seq_change_at) ? 2 : 1;
    while (cb->args[0] < ds.messages) {
        nlmsghdr* nlh = nlmsg_put(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, 40, int(ds.msg_payload),
                                  NLM_F_MULTI);
        // The buffer is full. The index has not moved, so the same message is tried again in the
        // next buffer.
        if (!nlh)
            return int(skb->len);
        // Fills the payload with the low byte of the index, which lets a reader check order and
        // completeness.
        std::memset(nlmsg_data(nlh), int(cb->args[0]), ds.msg_payload);
        nl_dump_check_consistent(cb, nlh);
        cb->args[0]++;
        // Ends the part at the change, because cb->seq is chosen only on entry: the next call then
        // starts under the new generation.
        if (ds.seq_change_at && cb->args[0] == long(ds.seq_change_at))
            return int(skb->len);
    }
    // Normally a buffer with data is handed over first and the end comes from a further call with
    // an empty buffer. With finish_with_data the final result is returned although the buffer
    // holds messages.
    if (skb->len && !ds.finish_with_data)
        return int(skb->len);
    if (ds.final_msg)
        nl_set_err_msg(cb->extack, ds.final_msg);
    return ds.final_result;
}
int script_done(netlink_callback*)
{
    ds.done_calls++;
    return 0;
}

class Dump : public Msg {
protected:
    void SetUp() override
    {
        Msg::SetUp();
        // Each test starts from the defaults: no messages and a final result of 0.
        ds = dump_script{};
        fixture_proto::get().handler = [](sk_buff* skb, nlmsghdr* nlh, netlink_ext_ack* ext) {
            netlink_dump_request c{};
            c.dump = script_dump;
            c.done = script_done;
            c.extack = ext;
            return netlink_dump_start(fixture_proto::get().ksk, skb, nlh, &c);
        };
    }
    void request(u32 seq = 7)
    {
        msg_builder m(40, NLM_F_REQUEST | NLM_F_DUMP, seq);
        ASSERT_EQ(send(fd, m), int(m.b.size()));
    }
};

TEST_F(Dump, EmptyDumpIsOneDoneMessage)
{
    request();
    std::vector<u8> d;
    ASSERT_GT(recv(fd, &d), 0);
    auto msgs = split(d);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].h.nlmsg_type, NLMSG_DONE);
    EXPECT_EQ(msgs[0].h.nlmsg_flags, NLM_F_MULTI);
    EXPECT_EQ(msgs[0].h.nlmsg_seq, 7u);
    EXPECT_EQ(msgs[0].error(), 0);
    EXPECT_EQ(ds.calls, 1);
    EXPECT_EQ(ds.done_calls, 1);
    EXPECT_EQ(recv(fd, &d), -EAGAIN);
}

// The messages take 116 bytes each, 23200 in all, too much for the first buffer. The script never
// ends a dump in a call that added data here, so the done message comes in a part of its own,
// after at least two parts of data.
TEST_F(Dump, ManyPartsAcrossReadsThenDone)
{
    ds.messages = 200;
    request();
    std::vector<int> seen;
    int done = 0, parts = 0;
    std::vector<u8> d;
    while (recv(fd, &d) > 0) {
        parts++;
        for (auto& m : split(d)) {
            if (m.h.nlmsg_type == NLMSG_DONE) {
                done++;
                EXPECT_EQ(m.error(), 0);
                continue;
            }
            EXPECT_EQ(m.h.nlmsg_type, 40);
            EXPECT_TRUE(m.h.nlmsg_flags & NLM_F_MULTI);
            // One byte is enough to tell the messages apart, as 200 indexes stay below 256.
            seen.push_back(m.payload[0]);
        }
    }
    EXPECT_GT(parts, 2);
    EXPECT_EQ(done, 1);
    ASSERT_EQ(seen.size(), 200u);
    for (int i = 0; i < 200; i++)
        EXPECT_EQ(seen[size_t(i)], i & 0xff);
    EXPECT_EQ(ds.done_calls, 1);
}

TEST_F(Dump, SocketFilterSeesDumpBuffers)
{
    // A filter that keeps nothing: the dump's buffers, done message
    // included, never reach the queue.
    bpf_classic_insn prog[] = {{0x06, 0, 0, 0}};
    put_bytes(BUF + 2048, prog, sizeof(prog));
    bpf_fprog f = {1, 0, reinterpret_cast<bpf_classic_insn*>(BUF + 2048)};
    put(OPT, f);
    // Run by the interpreter.
    int saved_jit = bpf_jit_enable;
    bpf_jit_enable = 0;
    ASSERT_EQ(__sys_setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, reinterpret_cast<char __user*>(OPT), sizeof(f)), 0);
    bpf_jit_enable = saved_jit;
    request();
    std::vector<u8> d;
    EXPECT_EQ(recv(fd, &d), -EAGAIN);
    // The script ran and was finished with script_done although the reader got nothing: dropping
    // the buffer does not leave the dump open.
    EXPECT_EQ(ds.calls, 1);
    EXPECT_EQ(ds.done_calls, 1);
}

TEST_F(Dump, DoneThatDoesNotFitComesInTheNextStepWithoutACallback)
{
    // One message filling the buffer to less than 20 bytes of room.
    ds.messages = 1;
    // With its 16-byte header the message leaves 8 of NLMSG_GOODSIZE bytes, while a done message
    // needs 20: a header and the 4-byte result.
    ds.msg_payload = NLMSG_GOODSIZE - 16 - 8;
    ds.finish_with_data = true;
    request();
    std::vector<u8> d;
    ASSERT_GT(recv(fd, &d), 0);
    auto first = split(d);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].h.nlmsg_type, 40);
    int calls = ds.calls;
    ASSERT_GT(recv(fd, &d), 0);
    auto second = split(d);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].h.nlmsg_type, NLMSG_DONE);
    EXPECT_EQ(ds.calls, calls);
}

TEST_F(Dump, ErrorResultWithExtAckMessage)
{
    ds.final_result = -EMSGSIZE;
    ds.final_msg = "out of room";
    ASSERT_EQ(setopt(fd, NETLINK_EXT_ACK, 1), 0);
    request();
    std::vector<u8> d;
    ASSERT_GT(recv(fd, &d), 0);
    auto msgs = split(d);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].error(), -EMSGSIZE);
    EXPECT_EQ(msgs[0].h.nlmsg_flags, NLM_F_MULTI | NLM_F_ACK_TLVS);
    // A done message echoes no request, so its attributes follow the 4-byte result directly.
    auto at = attrs(msgs[0].payload.data() + 4, msgs[0].payload.size() - 4);
    ASSERT_NE(find_attr(at, NLMSGERR_ATTR_MSG), nullptr);
    EXPECT_EQ(find_attr(at, NLMSGERR_ATTR_MSG)->str(), "out of room");
}

// Messages 0 and 1 go out under generation 1, then the script stops the part. Message 2 is the
// first under generation 2 and differs from the one before, so it is marked; message 3 matches
// message 2 and is not. The fifth message is the done message.
TEST_F(Dump, InterruptedDumpIsMarked)
{
    ds.messages = 4;
    ds.seq_change_at = 2;
    request();
    std::vector<nl_msg> all = drain(fd);
    ASSERT_EQ(all.size(), 5u);
    EXPECT_FALSE(all[0].h.nlmsg_flags & NLM_F_DUMP_INTR);
    EXPECT_FALSE(all[1].h.nlmsg_flags & NLM_F_DUMP_INTR);
    EXPECT_TRUE(all[2].h.nlmsg_flags & NLM_F_DUMP_INTR);
    EXPECT_FALSE(all[3].h.nlmsg_flags & NLM_F_DUMP_INTR);
    EXPECT_EQ(all[4].h.nlmsg_type, NLMSG_DONE);
}

// The first dump cannot finish in one buffer, so it is still running when the second request
// arrives. The sequence numbers tell them apart: the error must carry 2, and the first dump still
// runs to its single done message.
TEST_F(Dump, SecondDumpWhileOneRunsIsBusy)
{
    ds.messages = 200;
    request(1);
    request(2);
    auto msgs = drain(fd);
    int errors = 0, done = 0;
    for (auto& m : msgs) {
        if (m.h.nlmsg_type == NLMSG_ERROR) {
            errors++;
            EXPECT_EQ(m.error(), -EBUSY);
            EXPECT_EQ(m.h.nlmsg_seq, 2u);
        }
        if (m.h.nlmsg_type == NLMSG_DONE)
            done++;
    }
    EXPECT_EQ(errors, 1);
    EXPECT_EQ(done, 1);
}

TEST_F(Dump, LargeReadsRaiseTheBufferSize)
{
    // At 116 bytes each these are 46400 bytes, so plenty is left for the second part. A part of
    // 32512 bytes holds at most 280 of them, 32480 bytes.
    ds.messages = 400;
    request();
    std::vector<u8> d;
    // The first part is the default size; reading with a large buffer
    // makes later parts up to 32512 bytes.
    ASSERT_GT(recv(fd, &d, BUFSZ), 0);
    EXPECT_LE(d.size(), size_t(NLMSG_GOODSIZE));
    ASSERT_GT(recv(fd, &d, BUFSZ), 0);
    EXPECT_GT(d.size(), size_t(NLMSG_GOODSIZE));
    EXPECT_LE(d.size(), 32512u);
}

TEST_F(Dump, ReleaseDuringADumpCallsDone)
{
    ds.messages = 400;
    request();
    EXPECT_EQ(ds.done_calls, 0);
    for (auto it = fds.begin(); it != fds.end(); ++it)
        if (*it == fd) {
            // The test closes this descriptor itself, so it comes off the list nl_socket put it
            // on. Erasing invalidates the iterator, hence the break right after.
            fds.erase(it);
            break;
        }
    close_fd(unsigned(fd));
    settle();
    EXPECT_EQ(ds.done_calls, 1);
}

// The rows cover group only, group and report, report only, and a group without members. The
// reporter has not joined group 3, so whatever it receives comes from the report; a notification
// that nobody hears still returns 0.
TEST_F(Msg, NotifyReachesTheGroupAndTheReporter)
{
    int listener = nl_socket(FIXTURE_PROTO);
    ASSERT_EQ(setopt(listener, NETLINK_ADD_MEMBERSHIP, 3), 0);
    struct row {
        unsigned group;
        int report;
        size_t at_listener, at_reporter;
    } rows[] = {{3, 0, 1, 0}, {3, 1, 1, 1}, {0, 1, 0, 1}, {4, 0, 0, 0}};
    for (const row& r : rows) {
        // Built anew for each row, because nlmsg_notify takes over the buffer it is given.
        sk_buff* skb = nlmsg_new(8, GFP_KERNEL);
        nlmsghdr* nlh = nlmsg_put(skb, 0, 0, 50, 8, 0);
        nlmsg_end(skb, nlh);
        EXPECT_EQ(nlmsg_notify(fixture_proto::get().ksk, skb, portid(fd), r.group, r.report, GFP_KERNEL), 0);
        EXPECT_EQ(drain(listener).size(), r.at_listener) << r.group << " " << r.report;
        EXPECT_EQ(drain(fd).size(), r.at_reporter) << r.group << " " << r.report;
    }
}

}  // namespace
}  // namespace nltest
