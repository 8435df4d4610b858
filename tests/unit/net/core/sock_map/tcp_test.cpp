// TCP sockets in socket maps over loopback: skb verdict programs passing,
// dropping and redirecting received data to another socket's receive side
// or out through it; message programs passing, dropping, corking, limiting
// a verdict to some bytes, redirecting and reshaping what a socket sends.
#include <orvek/bpf_abi.h>
#include <orvek/errno.h>

#include "sockmap_support.h"

namespace sockmaptest {
namespace {

constexpr unsigned SIOCINQ_CMD = 0x4004667F;

class TcpSockmap : public SockmapTest {
protected:
    int map = -1;
    int l = -1;
    int c1 = -1, s1 = -1, c2 = -1, s2 = -1;
    unsigned p = 0;

    // Two connections over loopback, and a socket array of 2.
    void pairs(unsigned at, u32 type = BPF_MAP_TYPE_SOCKMAP, u32 key_size = 4)
    {
        p = at;
        map = map_create(type, key_size, 8, 4);
        ASSERT_GE(map, 0);
        l = tcp_listener(p);
        c1 = tcp_pair(l, p, &s1);
        c2 = tcp_pair(l, p, &s2);
    }
    int attach_prog(const char* name, u32 ptype, u32 atype)
    {
        int fd = load(name, ptype, atype, map);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(attach(fd, map, atype), 0);
        return fd;
    }
    int inq(int fd)
    {
        int r = int(call(sys_ioctl, {unsigned(fd), SIOCINQ_CMD, OPT}));
        EXPECT_EQ(r, 0);
        return get<int>(OPT);
    }
};

TEST_F(TcpSockmap, SkbVerdictRedirectsReceivedDataToAnotherSocketsReceiveSide)
{
    pairs(9201);
    attach_prog("skb_to_ingress", BPF_PROG_TYPE_SK_SKB, BPF_SK_SKB_VERDICT);
    ASSERT_EQ(update(map, 0, u64(s1)), 0);
    ASSERT_EQ(update(map, 1, u64(s2)), 0);
    EXPECT_EQ(send(c1, text("hello, other side")), 17);
    drain();
    bytes got;
    EXPECT_EQ(recv(s1, 100, &got), -EAGAIN) << "nothing stays with the receiver";
    EXPECT_EQ(inq(s2), 17) << "the ingress list is counted";
    EXPECT_EQ(recv(s2, 100, &got), 17);
    EXPECT_EQ(str(got), "hello, other side");
    // More data keeps its order.
    EXPECT_EQ(send(c1, text("one ")), 4);
    EXPECT_EQ(send(c1, text("two")), 3);
    drain();
    EXPECT_EQ(str(recv_all(s2)), "one two");
}

TEST_F(TcpSockmap, SkbVerdictRedirectsReceivedDataOutThroughAnotherSocket)
{
    pairs(9211);
    attach_prog("skb_to_egress", BPF_PROG_TYPE_SK_SKB, BPF_SK_SKB_STREAM_VERDICT);
    ASSERT_EQ(update(map, 0, u64(s1)), 0);
    ASSERT_EQ(update(map, 1, u64(s2)), 0);
    EXPECT_EQ(send(c1, text("forwarded")), 9);
    drain();
    EXPECT_EQ(str(recv_all(c2)), "forwarded") << "sent by s2 to its peer";
    bytes got;
    EXPECT_EQ(recv(s1, 100, &got), -EAGAIN);
}

TEST_F(TcpSockmap, SkbVerdictPassAndDrop)
{
    pairs(9221);
    int pass = attach_prog("skb_pass", BPF_PROG_TYPE_SK_SKB, BPF_SK_SKB_VERDICT);
    ASSERT_EQ(update(map, 0, u64(s1)), 0);
    EXPECT_EQ(send(c1, text("kept")), 4);
    drain();
    EXPECT_EQ(inq(s1), 4);
    bytes got;
    EXPECT_EQ(recv(s1, 2, &got, MSG_DONTWAIT | MSG_PEEK), 2);
    EXPECT_EQ(str(got), "ke");
    EXPECT_EQ(inq(s1), 4) << "a peek takes nothing";
    EXPECT_EQ(call(sys_recvfrom, {unsigned(s1), HOLE, 4, MSG_DONTWAIT, 0, 0}), -EFAULT)
        << "a faulting buffer with nothing copied";
    EXPECT_EQ(str(recv_all(s1)), "kept");
    // The peer's FIN comes through the program too: the data, then the end,
    // passed once by the cursor.
    u32 copied_before = tcp_sk(sk_of(s1))->copied_seq;
    EXPECT_EQ(send(c1, text("last")), 4);
    EXPECT_EQ(shutdown_fd(c1, 1), 0);
    drain();
    EXPECT_EQ(str(recv_all(s1)), "last");
    EXPECT_EQ(recv(s1, 10, &got), 0) << "the end of the stream";
    EXPECT_EQ(tcp_sk(sk_of(s1))->copied_seq, copied_before + 5) << "4 bytes and the FIN";
    EXPECT_EQ(recv(s1, 10, &got), 0);
    EXPECT_EQ(tcp_sk(sk_of(s1))->copied_seq, copied_before + 5);
    // A verdict of drop: the data is gone and counted.
    ASSERT_EQ(remove(map, 0u), 0);
    ASSERT_EQ(detach(pass, map, BPF_SK_SKB_VERDICT), 0);
    attach_prog("skb_drop", BPF_PROG_TYPE_SK_SKB, BPF_SK_SKB_VERDICT);
    int drops = atomic_read(&sk_of(s2)->sk_drops);
    ASSERT_EQ(update(map, 1, u64(s2)), 0);
    EXPECT_EQ(send(c2, text("gone")), 4);
    drain();
    EXPECT_EQ(recv(s2, 100, &got), -EAGAIN);
    EXPECT_EQ(atomic_read(&sk_of(s2)->sk_drops), drops + 1);
}

TEST_F(TcpSockmap, ARedirectWithUnknownFlagsOrToAGoneSocketDrops)
{
    pairs(9231);
    attach_prog("skb_bad_flags", BPF_PROG_TYPE_SK_SKB, BPF_SK_SKB_VERDICT);
    ASSERT_EQ(update(map, 0, u64(s1)), 0);
    ASSERT_EQ(update(map, 1, u64(s2)), 0);
    EXPECT_EQ(send(c1, text("x")), 1);
    drain();
    bytes got;
    EXPECT_EQ(recv(s1, 10, &got), -EAGAIN);
    EXPECT_EQ(recv(s2, 10, &got), -EAGAIN);
    // A listening target is no target either.
    int m2 = map_create(BPF_MAP_TYPE_SOCKMAP, 4, 8, 2);
    ASSERT_GE(m2, 0);
    int prog = load("skb_to_ingress", BPF_PROG_TYPE_SK_SKB, BPF_SK_SKB_VERDICT, m2);
    ASSERT_EQ(attach(prog, m2, BPF_SK_SKB_VERDICT), 0);
    ASSERT_EQ(remove(map, 1u), 0);
    ASSERT_EQ(remove(map, 0u), 0);
    drain();
    ASSERT_EQ(update(m2, 0, u64(s2)), 0);
    ASSERT_EQ(update(m2, 1, u64(l)), 0);
    EXPECT_EQ(send(c2, text("y")), 1);
    drain();
    EXPECT_EQ(recv(s2, 10, &got), -EAGAIN) << "dropped";
}

TEST_F(TcpSockmap, MessageVerdictPassAndDrop)
{
    pairs(9241);
    int pass = attach_prog("msg_pass", BPF_PROG_TYPE_SK_MSG, BPF_SK_MSG_VERDICT);
    ASSERT_EQ(update(map, 0, u64(c1)), 0);
    EXPECT_EQ(send(c1, text("through")), 7);
    drain();
    EXPECT_EQ(str(recv_all(s1)), "through");
    ASSERT_EQ(remove(map, 0u), 0);
    ASSERT_EQ(detach(pass, map, BPF_SK_MSG_VERDICT), 0);
    attach_prog("msg_drop", BPF_PROG_TYPE_SK_MSG, BPF_SK_MSG_VERDICT);
    ASSERT_EQ(update(map, 0, u64(c1)), 0);
    EXPECT_EQ(send(c1, text("refused")), -EACCES);
    drain();
    bytes got;
    EXPECT_EQ(recv(s1, 100, &got), -EAGAIN) << "nothing was sent";
}

TEST_F(TcpSockmap, CorkedBytesWaitForTheProgramsAmount)
{
    pairs(9251);
    attach_prog("msg_cork100", BPF_PROG_TYPE_SK_MSG, BPF_SK_MSG_VERDICT);
    ASSERT_EQ(update(map, 0, u64(c1)), 0);
    bytes sixty(60, 'a'), more(60, 'b');
    EXPECT_EQ(send(c1, sixty), 60) << "taken, not sent";
    drain();
    bytes got;
    EXPECT_EQ(recv(s1, 200, &got), -EAGAIN);
    EXPECT_EQ(send(c1, more), 60);
    drain();
    bytes all = recv_all(s1, 200);
    ASSERT_EQ(all.size(), 120u) << "the program ran once on 120 bytes";
    EXPECT_EQ(bytes(all.begin(), all.begin() + 60), sixty);
    EXPECT_EQ(bytes(all.begin() + 60, all.end()), more);
}

TEST_F(TcpSockmap, ApplyBytesLimitsEachVerdict)
{
    pairs(9261);
    attach_prog("msg_apply4", BPF_PROG_TYPE_SK_MSG, BPF_SK_MSG_VERDICT);
    ASSERT_EQ(update(map, 0, u64(c1)), 0);
    // "abcd" passes; the next verdict starts at 'x' and drops the rest; the
    // bytes sent before the drop are still reported.
    EXPECT_EQ(send(c1, text("abcdxyz")), 4);
    // The drop covers 4 bytes: "xyz" and the next send's first byte; the
    // rest of that send gets a verdict of its own and passes. The first 4
    // bytes went out as part of a longer piece (more to come) and leave
    // with the last.
    EXPECT_EQ(send(c1, text("efgh")), 3);
    drain();
    EXPECT_EQ(str(recv_all(s1)), "abcdfgh");
    // The pass verdict on "fgh" covers one byte more, whatever it is.
    EXPECT_EQ(send(c1, text("x")), 1);
    drain();
    EXPECT_EQ(str(recv_all(s1)), "x");
    // Then the program runs again: a drop of a whole send fails it.
    EXPECT_EQ(send(c1, text("xy")), -EACCES);
}

TEST_F(TcpSockmap, MessageRedirectToAnotherSocketsReceiveSide)
{
    pairs(9271);
    attach_prog("msg_to_ingress", BPF_PROG_TYPE_SK_MSG, BPF_SK_MSG_VERDICT);
    ASSERT_EQ(update(map, 0, u64(c1)), 0);
    ASSERT_EQ(update(map, 1, u64(c2)), 0);
    EXPECT_EQ(send(c1, text("to c2 itself")), 12);
    drain();
    bytes got;
    EXPECT_EQ(recv(s1, 100, &got), -EAGAIN) << "nothing went on the wire";
    EXPECT_EQ(inq(c2), 12);
    EXPECT_EQ(str(recv_all(c2)), "to c2 itself");
    // The target leaves the map and closes: the redirect has no psock.
    close(c2);
    drain();
    EXPECT_LT(send(c1, text("lost")), 0);
}

TEST_F(TcpSockmap, MessageRedirectThroughAHashKey)
{
    pairs(9281, BPF_MAP_TYPE_SOCKHASH, 4);
    attach_prog("msg_to_hash_egress", BPF_PROG_TYPE_SK_MSG, BPF_SK_MSG_VERDICT);
    u32 k1 = 1, k7 = 7;
    ASSERT_EQ(update(map, &k1, 4, u64(c1)), 0);
    ASSERT_EQ(update(map, &k7, 4, u64(s2)), 0);
    EXPECT_EQ(send(c1, text("via key 7")), 9);
    drain();
    EXPECT_EQ(str(recv_all(c2)), "via key 7") << "sent by s2";
    bytes got;
    EXPECT_EQ(recv(s1, 100, &got), -EAGAIN);
}

TEST_F(TcpSockmap, MessageProgramsReshapeWhatIsSent)
{
    pairs(9291);
    attach_prog("msg_reshape", BPF_PROG_TYPE_SK_MSG, BPF_SK_MSG_VERDICT);
    ASSERT_EQ(update(map, 0, u64(c1)), 0);
    EXPECT_GT(send(c1, text("abcdef")), 0);
    drain();
    EXPECT_EQ(str(recv_all(s1)), "<>adef");
}

TEST_F(TcpSockmap, ClosingAMappedSocketRemovesItsEntryAndAChildIsPlainTcp)
{
    pairs(9301);
    ASSERT_EQ(update(map, 0, u64(l)), 0);
    ASSERT_EQ(update(map, 1, u64(s1)), 0);
    int s3;
    int c3 = tcp_pair(l, 9301, &s3);
    EXPECT_EQ(sk_of(s3)->sk_prot, &tcp_prot) << "children do not inherit the map";
    EXPECT_EQ(send(c3, text("plain")), 5);
    drain();
    EXPECT_EQ(str(recv_all(s3)), "plain");
    close(s1);
    drain();
    EXPECT_EQ(lookup(map, 1u, nullptr), -ENOENT);
    close(l);
    drain();
    EXPECT_EQ(lookup(map, 0u, nullptr), -ENOENT);
}

}  // namespace
}  // namespace sockmaptest
