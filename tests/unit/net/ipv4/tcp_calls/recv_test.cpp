// The TCP receive path: recv with peeking, waiting, urgent data and the
// end of the stream; the in-kernel readers; the low-water mark; and when a
// read makes an ACK go out; control messages of a read.
#include <vector>

#include "tcp_fixture.h"

namespace tcptest {
namespace {

class TcpRecv : public TcpConnTest {};

TEST_F(TcpRecv, PeekingTwiceSeesTheSameBytesAndLeavesTheFin)
{
    receive(sk, "abc");
    receive(sk, "def", true);
    std::string got;
    EXPECT_EQ(recv(fd, 100, MSG_PEEK, &got), 6);
    EXPECT_EQ(got, "abcdef");
    EXPECT_EQ(recv(fd, 100, MSG_PEEK, &got), 6);
    EXPECT_EQ(got, "abcdef");
    EXPECT_EQ(tcp_sk(sk)->copied_seq, 1000u);
    EXPECT_EQ(recv(fd, 4, 0, &got), 4);
    EXPECT_EQ(got, "abcd");
    EXPECT_EQ(recv(fd, 100, 0, &got), 2);
    EXPECT_EQ(got, "ef");
    // All data read after the FIN: the hint keeps the reader coming, and
    // the next read sees the end.
    EXPECT_EQ(tcp_inq_hint(sk), 1);
    EXPECT_EQ(recv(fd, 100, 0, &got), 0);
    EXPECT_TRUE(skb_queue_empty(&sk->sk_receive_queue));
}

TEST_F(TcpRecv, WaitAllReturnsWhatCameBeforeTheFin)
{
    receive(sk, std::string(60, 'x'), true);
    std::string got;
    EXPECT_EQ(recv(fd, 100, MSG_WAITALL, &got), 60);
    EXPECT_EQ(got, std::string(60, 'x'));
}

TEST_F(TcpRecv, NonBlockingReadOfAnEmptyQueue)
{
    EXPECT_EQ(recv(fd, 10, MSG_DONTWAIT), -EAGAIN);
    sk->sk_err = ECONNRESET;
    EXPECT_EQ(recv(fd, 10, MSG_DONTWAIT), -ECONNRESET);
    EXPECT_EQ(sk->sk_err, 0);
    sk->sk_state = TCP_CLOSE;
    EXPECT_EQ(recv(fd, 10, MSG_DONTWAIT), -ENOTCONN);
    sk->sk_state = TCP_LISTEN;
    EXPECT_EQ(recv(fd, 10, MSG_DONTWAIT), -ENOTCONN);
}

TEST_F(TcpRecv, AZeroLengthReadReturnsAtOnceAndLeavesTheFin)
{
    EXPECT_EQ(recv(fd, 0, MSG_DONTWAIT), 0);
    receive(sk, "", true);
    EXPECT_EQ(recv(fd, 0, 0), 0);
    EXPECT_FALSE(skb_queue_empty(&sk->sk_receive_queue));
    EXPECT_EQ(recv(fd, 10, 0), 0);  // the end of the stream
}

TEST_F(TcpRecv, UrgentByteIsReadOutOfBandOnly)
{
    u32 start = tcp_sk(sk)->rcv_nxt;
    receive(sk, "ab!cd");
    mark_urgent(sk, start + 2, '!');
    std::string got;
    // A normal read stops before the mark ...
    EXPECT_EQ(recv(fd, 100, 0, &got), 2);
    EXPECT_EQ(got, "ab");
    // ... the byte comes out of band ...
    EXPECT_EQ(recv(fd, 100, MSG_OOB | MSG_PEEK, &got), 1);
    EXPECT_EQ(got, "!");
    EXPECT_EQ(recv(fd, 100, MSG_OOB, &got), 1);
    EXPECT_EQ(got, "!");
    EXPECT_EQ(recv(fd, 100, MSG_OOB), -EINVAL);  // already read
    // ... and the next normal read skips it.
    EXPECT_EQ(recv(fd, 100, 0, &got), 2);
    EXPECT_EQ(got, "cd");
    EXPECT_EQ(tcp_sk(sk)->urg_data, 0);
}

TEST_F(TcpRecv, OutOfBandReadsOfNothing)
{
    EXPECT_EQ(recv(fd, 1, MSG_OOB), -EINVAL);  // no urgent data
    tcp_sk(sk)->urg_data = TCP_URG_NOTYET;
    EXPECT_EQ(recv(fd, 1, MSG_OOB), -EAGAIN);  // pointer seen, byte not yet
    sk->sk_shutdown |= RCV_SHUTDOWN;
    EXPECT_EQ(recv(fd, 1, MSG_OOB), 0);
    sock_set_flag(sk, SOCK_URGINLINE);
    EXPECT_EQ(recv(fd, 1, MSG_OOB), -EINVAL);
    sock_reset_flag(sk, SOCK_URGINLINE);
    tcp_sk(sk)->urg_data = 0;
}

TEST_F(TcpRecv, RepairModeReadsOnlyByPeeking)
{
    tcp_sk(sk)->repair = 1;
    tcp_sk(sk)->repair_queue = TCP_RECV_QUEUE;
    receive(sk, "queued");
    EXPECT_EQ(recv(fd, 100, 0), -EPERM);
    std::string got;
    EXPECT_EQ(recv(fd, 100, MSG_PEEK, &got), 6);
    EXPECT_EQ(got, "queued");
    tcp_sk(sk)->repair_queue = TCP_NO_QUEUE;
    EXPECT_EQ(recv(fd, 100, MSG_PEEK), -EINVAL);
    tcp_sk(sk)->repair = 0;
}

// An actor that takes at most its count of bytes.
struct collected {
    std::string bytes;
};
int collect_actor(read_descriptor_t* desc, sk_buff* skb, unsigned int offset, size_t len)
{
    auto* c = static_cast<collected*>(desc->arg.data);
    size_t n = len < desc->count ? len : desc->count;
    std::string part(n, '\0');
    EXPECT_EQ(skb_copy_bits(skb, int(offset), part.data(), int(n)), 0);
    c->bytes += part;
    desc->count -= n;
    return int(n);
}

TEST_F(TcpRecv, ReadSockHandsBytesToTheActorUpToTheFin)
{
    receive(sk, "first");
    receive(sk, "second", true);
    collected c;
    read_descriptor_t desc = {};
    desc.arg.data = &c;
    desc.count = 7;
    EXPECT_EQ(tcp_read_sock(sk, &desc, collect_actor), 7);
    EXPECT_EQ(c.bytes, "firstse");
    desc.count = 100;
    EXPECT_EQ(tcp_read_sock(sk, &desc, collect_actor), 4);
    EXPECT_EQ(c.bytes, "firstsecond");
    // The FIN was passed and its buffer eaten.
    EXPECT_EQ(tcp_sk(sk)->copied_seq, tcp_sk(sk)->rcv_nxt);
    EXPECT_TRUE(skb_queue_empty(&sk->sk_receive_queue));
    sk->sk_state = TCP_LISTEN;
    EXPECT_EQ(tcp_read_sock(sk, &desc, collect_actor), -ENOTCONN);
}

TEST_F(TcpRecv, ReadDoneConsumesWhatAWholeBufferReaderUsed)
{
    receive(sk, "0123456789");
    receive(sk, "abc");
    tcp_read_done(sk, 12);
    EXPECT_EQ(tcp_sk(sk)->copied_seq, 1012u);
    EXPECT_EQ(skb_queue_len(&sk->sk_receive_queue), 1u);
    std::string got;
    EXPECT_EQ(recv(fd, 100, 0, &got), 1);
    EXPECT_EQ(got, "c");
}

TEST_F(TcpRecv, LowWaterMarkIsCappedAndNeverZero)
{
    int half_max = sock_net(sk)->ipv4.sysctl_tcp_rmem[2] >> 1;
    ASSERT_EQ(tcp_set_rcvlowat(sk, 0), 0);
    EXPECT_EQ(sk->sk_rcvlowat, 1);
    ASSERT_EQ(tcp_set_rcvlowat(sk, half_max + 1000), 0);
    EXPECT_EQ(sk->sk_rcvlowat, half_max);
    // The buffer grows to hold what the mark asks for (a ratio of 1/2).
    EXPECT_GE(sk->sk_rcvbuf, 2 * half_max);
    // With the buffer fixed by the user the cap is half of it.
    sk->sk_userlocks |= SOCK_RCVBUF_LOCK;
    sk->sk_rcvbuf = 10000;
    ASSERT_EQ(tcp_set_rcvlowat(sk, 8000), 0);
    EXPECT_EQ(sk->sk_rcvlowat, 5000);
    EXPECT_EQ(sk->sk_rcvbuf, 10000);
    sk->sk_userlocks &= u8(~SOCK_RCVBUF_LOCK);
}

TEST_F(TcpRecv, DrainingAnInteractiveQueueDoesNotForceAnAck)
{
    inet_connection_sock* icsk = inet_csk(sk);
    tcp_sock* tp = tcp_sk(sk);
    // One small pushed segment, an ACK scheduled, a window far from closing.
    tp->window_clamp = 65535;
    receive(sk, "ping");
    tp->rcv_wup = tp->rcv_nxt;
    icsk->ack.pending = ICSK_ACK_SCHED | ICSK_ACK_PUSHED;
    inet_csk_enter_pingpong_mode(sk);
    std::string got;
    ASSERT_EQ(recv(fd, 100, 0, &got), 4);
    EXPECT_EQ(engine().acks, 0);

    // The same read on a bulk connection acknowledges at once.
    inet_csk_exit_pingpong_mode(sk);
    receive(sk, "bulk");
    tp->rcv_wup = tp->rcv_nxt;
    icsk->ack.pending = ICSK_ACK_SCHED | ICSK_ACK_PUSHED;
    ASSERT_EQ(recv(fd, 100, 0, &got), 4);
    EXPECT_EQ(engine().acks, 1);

    // More than one segment since the last window update: an ACK, whatever
    // the mode.
    inet_csk_enter_pingpong_mode(sk);
    receive(sk, std::string(600, 'y'));
    icsk->ack.pending = ICSK_ACK_SCHED;
    ASSERT_EQ(recv(fd, 1000, 0, &got), 600);
    EXPECT_EQ(engine().acks, 2);
    icsk->ack.pending = 0;
}

// A reader's control messages: the stamp of the buffer a read starts in,
// in each of the stamp forms a socket may ask for, and the bytes left
// after the read. Each case reads 4 of 10 queued bytes through recvmsg.
struct cmsg_case {
    const char* name;
    int level, option, value;
    int type;                 // the message's type (its level follows the option's)
    unsigned word;            // the size of the payload's words: 4 or 8
    std::vector<long long> words;  // the payload
};

constexpr s64 STAMP_NS = 5 * 1000000000ll + 123456789;
constexpr int STAMPING = SOF_TIMESTAMPING_SOFTWARE | SOF_TIMESTAMPING_RX_SOFTWARE;

const cmsg_case CMSG_CASES[] = {
    {"TimestampOld", SOL_SOCKET, SO_TIMESTAMP_OLD, 1, SO_TIMESTAMP_OLD, 4, {5, 123456}},
    {"TimestampNsOld", SOL_SOCKET, SO_TIMESTAMPNS_OLD, 1, SO_TIMESTAMPNS_OLD, 4, {5, 123456789}},
    {"TimestampNew", SOL_SOCKET, SO_TIMESTAMP_NEW, 1, SO_TIMESTAMP_NEW, 8, {5, 123456}},
    {"TimestampNsNew", SOL_SOCKET, SO_TIMESTAMPNS_NEW, 1, SO_TIMESTAMPNS_NEW, 8, {5, 123456789}},
    {"TimestampingOld", SOL_SOCKET, SO_TIMESTAMPING_OLD, STAMPING, SO_TIMESTAMPING_OLD, 4, {5, 123456789, 0, 0, 0, 0}},
    {"TimestampingNew", SOL_SOCKET, SO_TIMESTAMPING_NEW, STAMPING, SO_TIMESTAMPING_NEW, 8, {5, 123456789, 0, 0, 0, 0}},
    {"Inq", IPPROTO_TCP, TCP_INQ, 1, TCP_CM_INQ, 4, {6}},
};

class TcpRecvCmsg : public TcpConnTest, public ::testing::WithParamInterface<cmsg_case> {
protected:
    static constexpr unsigned long MSG = UMEM + 0x8000, IOV = MSG + 64, CTL = MSG + 128;
    // recvmsg of at most len bytes into RBUF with room for control
    // messages: the result; the control bytes in *control.
    long recvmsg(size_t len, std::vector<u8>* control)
    {
        put<u32>(IOV, u32(RBUF));
        put<u32>(IOV + 4, u32(len));
        user_msghdr m{};
        m.msg_iov = u32(IOV);
        m.msg_iovlen = 1;
        m.msg_control = u32(CTL);
        m.msg_controllen = 256;
        put(MSG, m);
        long r = call(sys_recvmsg, {unsigned(fd), MSG, unsigned(MSG_DONTWAIT)});
        user_msghdr out = get<user_msghdr>(MSG);
        control->resize(out.msg_controllen);
        for (size_t i = 0; i < control->size(); i++)
            (*control)[i] = get<u8>(CTL + i);
        return r;
    }
};

TEST_P(TcpRecvCmsg, TheReadCarriesItsControlMessage)
{
    const cmsg_case& c = GetParam();
    ASSERT_EQ(set_int(fd, c.option, c.value, c.level), 0);
    sk_buff* skb = receive(sk, "0123456789");
    skb->tstamp = STAMP_NS;
    TCP_SKB_CB(skb)->has_rxtstamp = 1;
    std::vector<u8> control;
    ASSERT_EQ(recvmsg(4, &control), 4);
    ASSERT_EQ(control.size(), CMSG_SPACE(c.word * c.words.size()));
    cmsghdr h;
    std::memcpy(&h, control.data(), sizeof h);
    EXPECT_EQ(h.cmsg_len, CMSG_LEN(c.word * c.words.size()));
    EXPECT_EQ(h.cmsg_level, c.level);
    EXPECT_EQ(h.cmsg_type, c.type);
    const u8* data = control.data() + CMSG_LEN(0);
    for (size_t i = 0; i < c.words.size(); i++) {
        long long w;
        if (c.word == 4) {
            s32 v;
            std::memcpy(&v, data + 4 * i, 4);
            w = v;
        } else {
            std::memcpy(&w, data + 8 * i, 8);
        }
        EXPECT_EQ(w, c.words[i]) << "word " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, TcpRecvCmsg, ::testing::ValuesIn(CMSG_CASES),
                         [](const ::testing::TestParamInfo<cmsg_case>& p) { return std::string(p.param.name); });

TEST_F(TcpRecvCmsg, NoStampWithoutOneOnTheBuffer)
{
    ASSERT_EQ(set_int(fd, SO_TIMESTAMP_OLD, 1, SOL_SOCKET), 0);
    receive(sk, "0123456789");
    std::vector<u8> control;
    ASSERT_EQ(recvmsg(4, &control), 4);
    EXPECT_TRUE(control.empty());
}

// An actor that keeps the whole buffers it is handed.
std::vector<std::string>* skb_actor_log;
int skb_actor(struct sock*, sk_buff* skb)
{
    std::string part(skb->len, '\0');
    EXPECT_EQ(skb_copy_bits(skb, 0, part.data(), int(skb->len)), 0);
    skb_actor_log->push_back(part);
    int n = int(skb->len);
    kfree_skb(skb);
    return n;
}
int refusing_actor(struct sock*, sk_buff* skb)
{
    kfree_skb(skb);
    return -ENOMEM;
}

TEST_F(TcpRecv, ReadSkbHandsWholeBuffersOverUpToTheFin)
{
    receive(sk, "first");
    receive(sk, "second", true);
    receive(sk, "after");
    std::vector<std::string> log;
    skb_actor_log = &log;
    EXPECT_EQ(tcp_read_skb(sk, skb_actor), 11);
    EXPECT_EQ(log, (std::vector<std::string>{"first", "second"}));
    // What follows the FIN stays queued; the buffers handed over were
    // uncharged from the socket.
    EXPECT_EQ(skb_queue_len(&sk->sk_receive_queue), 1u);
    EXPECT_EQ(sk_rmem_alloc_get(sk), int(skb_peek(&sk->sk_receive_queue)->truesize));
    // An actor that fails at once gives its error.
    EXPECT_EQ(tcp_read_skb(sk, refusing_actor), -ENOMEM);
    EXPECT_TRUE(skb_queue_empty(&sk->sk_receive_queue));
    sk->sk_state = TCP_LISTEN;
    EXPECT_EQ(tcp_read_skb(sk, skb_actor), -ENOTCONN);
    sk->sk_state = TCP_ESTABLISHED;
}

}  // namespace
}  // namespace tcptest
