// Zerocopy receive: what is mapped, what must be copied (the skip hint), the
// copy buffer, and the mapping's rules.
#include <orvek/mman.h>
#include <orvek/page_alloc.h>

#include "support/user_space.h"
#include "tcp_fixture.h"

namespace tcptest {
namespace {

constexpr unsigned PAGE = 4096;
// The record's type; the call has the same name.
using zc_record = struct orvek::tcp_zerocopy_receive;

class TcpZerocopy : public TcpConnTest {
protected:
    static constexpr unsigned long ZC = UMEM + 0x2000;    // the request record
    static constexpr unsigned long CBUF = UMEM + 0x6000;  // the copy buffer
    // A received buffer of linear bytes followed by whole pages of bytes.
    sk_buff* receive_pages(unsigned linear, unsigned pages, char fill)
    {
        tcp_sock* tp = tcp_sk(sk);
        sk_buff* skb = alloc_skb(linear + 64, GFP_KERNEL);
        EXPECT_NE(skb, nullptr);
        std::memset(skb_put(skb, linear), fill, linear);
        for (unsigned i = 0; i < pages; ++i) {
            page* p = alloc_page(GFP_KERNEL);
            EXPECT_NE(p, nullptr);
            std::memset(page_address(p), fill + 1 + int(i), PAGE);
            skb_fill_page_desc(skb, int(i), p, 0, PAGE);
            skb->len += PAGE;
            skb->data_len += PAGE;
            skb->truesize += PAGE;
        }
        tcp_skb_cb* tcb = TCP_SKB_CB(skb);
        tcb->seq = tp->rcv_nxt;
        tcb->end_seq = tcb->seq + skb->len;
        tcb->tcp_flags = TCPHDR_ACK;
        skb_set_owner_r(skb, sk);
        __skb_queue_tail(&sk->sk_receive_queue, skb);
        tp->rcv_nxt = tcb->end_seq;
        return skb;
    }
    // The call with the record as given: the result, the record back.
    int zerocopy(zc_record* zc, int len = int(sizeof(zc_record)))
    {
        put(ZC, *zc);
        put<int>(OPTLEN, len);
        int r = int(call(sys_getsockopt, {unsigned(fd), unsigned(IPPROTO_TCP), unsigned(TCP_ZEROCOPY_RECEIVE), ZC,
                                          OPTLEN}));
        *zc = get<zc_record>(ZC);
        return r;
    }
};

TEST_F(TcpZerocopy, SmallQueueIsCopiedIntoTheCopyBuffer)
{
    receive(sk, std::string(3000, 'q'));
    zc_record zc = {};
    zc.copybuf_address = CBUF;
    zc.copybuf_len = 4096;
    ASSERT_EQ(zerocopy(&zc), 0);
    EXPECT_EQ(zc.length, 0u);
    EXPECT_EQ(zc.copybuf_len, 3000);
    EXPECT_EQ(get<u8>(CBUF), 'q');
    EXPECT_EQ(get<u8>(CBUF + 2999), 'q');
    EXPECT_EQ(zc.inq, 0u);
    EXPECT_EQ(tcp_sk(sk)->copied_seq, tcp_sk(sk)->rcv_nxt);
}

TEST_F(TcpZerocopy, SmallQueueWithoutACopyBufferIsLeftToRead)
{
    receive(sk, std::string(3000, 'q'));
    zc_record zc = {};
    zc.address = 0x40000000;
    zc.length = 8192;
    ASSERT_EQ(zerocopy(&zc), 0);
    EXPECT_EQ(zc.length, 0u);
    EXPECT_EQ(zc.recv_skip_hint, 3000u);
    EXPECT_EQ(zc.inq, 3000u);
    EXPECT_EQ(tcp_sk(sk)->copied_seq, 1000u);
}

TEST_F(TcpZerocopy, EndOfStreamFailsOnceTheQueueIsEmpty)
{
    receive(sk, "", true);
    tcp_sk(sk)->copied_seq = tcp_sk(sk)->rcv_nxt;
    zc_record zc = {};
    zc.address = 0x40000000;
    EXPECT_EQ(zerocopy(&zc), -EIO);
}

TEST_F(TcpZerocopy, RecordChecks)
{
    receive_pages(0, 2, 'a');
    zc_record zc = {};
    zc.address = 0x40000800;  // not page aligned
    EXPECT_EQ(zerocopy(&zc), -EINVAL);
    zc = {};
    zc.address = 0x40000000;  // no area of this socket there
    zc.length = 2 * PAGE;
    EXPECT_EQ(zerocopy(&zc), -EINVAL);
    sk->sk_state = TCP_LISTEN;
    zc = {};
    EXPECT_EQ(zerocopy(&zc), -ENOTCONN);
    sk->sk_state = TCP_ESTABLISHED;
}

TEST_F(TcpZerocopy, PagesAreMappedAndLinearBytesLeftForCopying)
{
    test_support::user_space space(UMEM, UMEM_SIZE);
    file* f = fget(unsigned(fd));
    ASSERT_NE(f, nullptr);
    // A writable mapping is refused.
    EXPECT_EQ(long(vm_mmap(f, 0, 4 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, 0)), -EPERM);
    unsigned long at = vm_mmap(f, 0, 4 * PAGE, PROT_READ, MAP_SHARED, 0);
    fput(f);
    ASSERT_LT(at, 0xfffff000ul) << long(at);

    // 100 linear bytes, then two pages: the linear part is never mapped.
    receive_pages(100, 2, 'a');
    zc_record zc = {};
    zc.address = at;
    zc.length = 4 * PAGE;
    ASSERT_EQ(zerocopy(&zc), 0);
    EXPECT_EQ(zc.length, 0u);
    EXPECT_EQ(zc.recv_skip_hint, 100u + 2 * PAGE);

    // Reading the 100 bytes by copying makes the pages mappable.
    std::string got;
    ASSERT_EQ(recv(fd, 100, 0, &got), 100);
    EXPECT_EQ(got, std::string(100, 'a'));
    zc = {};
    zc.address = at;
    zc.length = 4 * PAGE;
    ASSERT_EQ(zerocopy(&zc), 0);
    EXPECT_EQ(zc.length, 2 * PAGE);
    EXPECT_EQ(zc.recv_skip_hint, 0u);
    EXPECT_EQ(get<u8>(at), u8('b'));
    EXPECT_EQ(get<u8>(at + PAGE + 17), u8('c'));
    EXPECT_EQ(tcp_sk(sk)->copied_seq, tcp_sk(sk)->rcv_nxt);
    EXPECT_TRUE(skb_queue_empty(&sk->sk_receive_queue));
    ASSERT_EQ(vm_munmap(at, 4 * PAGE), 0);
}

TEST_F(TcpZerocopy, LeftoverBytesAreCopiedOnlyIntoRoom)
{
    test_support::user_space space(UMEM, UMEM_SIZE);
    file* f = fget(unsigned(fd));
    ASSERT_NE(f, nullptr);
    unsigned long at = vm_mmap(f, 0, 4 * PAGE, PROT_READ, MAP_SHARED, 0);
    fput(f);
    ASSERT_LT(at, 0xfffff000ul) << long(at);
    // One page; then a buffer of 500 linear bytes and a page.
    receive_pages(0, 1, 'a');
    receive_pages(500, 1, 'y');

    // A negative size is no room: nothing copied, nothing overwritten.
    put<u8>(CBUF, 0x55);
    zc_record zc = {};
    zc.address = at;
    zc.length = 4 * PAGE;
    zc.copybuf_address = CBUF;
    zc.copybuf_len = -1;
    ASSERT_EQ(zerocopy(&zc), 0);
    EXPECT_EQ(zc.length, PAGE);
    EXPECT_EQ(zc.copybuf_len, 0);
    EXPECT_EQ(get<u8>(CBUF), 0x55);
    EXPECT_EQ(zc.recv_skip_hint, 500u + PAGE);
    EXPECT_EQ(zc.inq, 500u + PAGE);

    // With room the bytes before the next page come in the same call.
    zc = {};
    zc.address = at;
    zc.length = 4 * PAGE;
    zc.copybuf_address = CBUF;
    zc.copybuf_len = 200;
    ASSERT_EQ(zerocopy(&zc), 0);
    EXPECT_EQ(zc.length, 0u);
    EXPECT_EQ(zc.copybuf_len, 200);
    EXPECT_EQ(get<u8>(CBUF + 199), 'y');
    EXPECT_EQ(zc.recv_skip_hint, 300u + PAGE);
    EXPECT_EQ(zc.inq, 300u + PAGE);
    ASSERT_EQ(vm_munmap(at, 4 * PAGE), 0);
}

TEST_F(TcpZerocopy, ShortRecordGetsOnlyWhatItCovers)
{
    receive(sk, std::string(3000, 'q'));
    zc_record zc = {};
    zc.address = 0x40000000;
    zc.inq = 0xdead;
    ASSERT_EQ(zerocopy(&zc, 20), 0);
    EXPECT_EQ(zc.recv_skip_hint, 3000u);
    EXPECT_EQ(zc.inq, 3000u);  // the record covers inq
    zc = {};
    zc.address = 0x40000000;
    zc.inq = 0xdead;
    ASSERT_EQ(zerocopy(&zc, 16), 0);
    EXPECT_EQ(zc.inq, 0xdeadu);  // and this one does not
}

TEST_F(TcpZerocopy, CopyBufferOverTheRecordAndItsLength)
{
    // The copy buffer may lie over the caller's own length word and record:
    // the length (reduced to 64 for a longer record) is written before the
    // bytes are copied, so the copied bytes stay over it, and the record is
    // written back after them.
    constexpr unsigned long AT = OPTLEN - 0x100;
    constexpr unsigned N = unsigned(ZC - AT) + 0x100;  // past the record's end
    std::string bytes(N, 0);
    for (unsigned i = 0; i < N; ++i)
        bytes[i] = char(i % 251);
    for (int len : {64, 72}) {
        receive(sk, bytes);
        put<u64>(ZC + sizeof(zc_record), 0);  // a longer record is zero past 64 bytes
        zc_record zc = {};
        zc.address = 0x40000000;
        zc.copybuf_address = AT;
        zc.copybuf_len = 8192;
        ASSERT_EQ(zerocopy(&zc, len), 0) << len;
        EXPECT_EQ(zc.length, 0u) << len;
        EXPECT_EQ(zc.copybuf_len, int(N)) << len;
        EXPECT_EQ(zc.inq, 0u) << len;
        for (unsigned long at : {OPTLEN, OPTLEN + 3, ZC - 1, ZC + sizeof(zc_record), AT + N - 1})
            EXPECT_EQ(get<u8>(at), u8((at - AT) % 251)) << len << " at +" << (at - AT);
    }
}

}  // namespace
}  // namespace tcptest
