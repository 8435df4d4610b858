// The kernel's writes and reads in all their forms against lwIP over an
// impaired wire: random-sized writes, each copied, sent with MSG_ZEROCOPY
// from the user's pages (its completion read back from the error queue),
// or spliced in as pages (MSG_SPLICE_PAGES, as splice into a socket
// hands them over); reads that copy, peek first, or splice into a pipe.
// What arrives equals what was sent both ways, every zerocopy send
// completes exactly once, and the analyser finds no fault.
#include "tcp_wire.h"

#include <map>

#include <orvek/errqueue.h>
#include <orvek/errqueue_abi.h>
#include <orvek/ip_sockopt_abi.h>
#include <orvek/mm.h>
#include <orvek/pipe_fs_i.h>
#include <orvek/scm.h>
#include <orvek/uaccess.h>

#include "support/user_space.h"

namespace tcpwire {
namespace {

const impairment_case ZC_WIRES[] = {
    {"Clean", imp(0, 0, 0, 100000)},
    {"Loss", imp(0.03, 0, 0, 1000000)},
    {"Reorder", imp(0, 0.1, 0, 1000000)},
    {"Duplicate", imp(0, 0, 0.1, 1000000)},
    {"Delay", imp(0, 0, 0, 20000000)},
};

// Where the bytes of the zerocopy writes live: the test task's user memory.
constexpr unsigned long UMEM = 0x20000000;

enum write_kind { W_COPY, W_ZEROCOPY, W_SPLICE, W_KINDS };
enum read_kind { R_COPY, R_PEEK, R_SPLICE, R_KINDS };

class ZerocopySplice : public TcpWire, public ::testing::WithParamInterface<impairment_case> {
protected:
    u32 rng = 12345;
    u32 next()
    {
        rng ^= rng << 13, rng ^= rng >> 17, rng ^= rng << 5;
        return rng;
    }

    // A MSG_ZEROCOPY write of n bytes at offset off of the user's copy.
    static long send_zerocopy(ktcp& k, size_t off, size_t n)
    {
        msghdr m{};
        m.msg_flags = MSG_DONTWAIT | MSG_NOSIGNAL | MSG_ZEROCOPY;
        EXPECT_EQ(import_ubuf(ITER_SOURCE, reinterpret_cast<void __user*>(UMEM + off), n, &m.msg_iter), 0);
        return sock_sendmsg(k.s, &m);
    }

    // n bytes handed over as pages of their own (at an odd offset in the
    // first), as splice into a socket hands a pipe's pages over. The
    // socket takes its own references.
    static long send_spliced(ktcp& k, const u8* p, size_t n)
    {
        std::vector<bvec> bv;
        std::vector<page*> pages;
        size_t done = 0;
        unsigned off = 100;
        while (done < n) {
            page* pg = alloc_page(GFP_KERNEL);
            EXPECT_NE(pg, nullptr);
            if (!pg)
                break;
            size_t len = std::min(n - done, size_t(PAGE_SIZE - off));
            std::memcpy(static_cast<u8*>(page_address(pg)) + off, p + done, len);
            bv.push_back({pg, unsigned(len), off});
            pages.push_back(pg);
            done += len;
            off = 0;
        }
        msghdr m{};
        m.msg_flags = MSG_DONTWAIT | MSG_NOSIGNAL | MSG_SPLICE_PAGES;
        iov_iter_bvec(&m.msg_iter, ITER_SOURCE, bv.data(), bv.size(), done);
        long r = sock_sendmsg(k.s, &m);
        for (page* pg : pages)
            put_page(pg);
        return r;
    }

    // Splices what waits into a pipe and empties the pipe into *out.
    static long splice_read(ktcp& k, pipe_info* pipe, bytes* out)
    {
        loff_t pos = 0;
        pipe_lock(pipe);
        long r = tcp_splice_read(k.s, &pos, pipe, 65536, 0);
        while (pipe->tail != pipe->head) {
            pipe_buf* b = pipe_slot(pipe, pipe->tail);
            EXPECT_EQ(pipe_buf_confirm(pipe, b), 0);
            const u8* at = static_cast<const u8*>(page_address(b->page)) + b->offset;
            out->insert(out->end(), at, at + b->len);
            pipe_buf_release(pipe, b);
            pipe->tail++;
        }
        pipe_unlock(pipe);
        return r;
    }

    // The zerocopy completions waiting on the error queue, read as a user
    // reads them (MSG_ERRQUEUE, one IP_RECVERR message each): each
    // covered id counted in *done, the ids of copied sends in *copied.
    static void read_completions(ktcp& k, std::map<u32, unsigned>* done, unsigned* copied, unsigned* bad)
    {
        for (;;) {
            u8 data[16];
            alignas(8) u8 control[128];
            msghdr m{};
            m.msg_control = control;
            m.msg_controllen = sizeof control;
            kvec v = {data, sizeof data};
            int r = kernel_recvmsg(k.s, &m, &v, 1, sizeof data, MSG_ERRQUEUE | MSG_DONTWAIT);
            if (r == -EAGAIN)
                return;
            EXPECT_EQ(r, 0);
            if (r < 0)
                return;
            const cmsghdr* h = reinterpret_cast<const cmsghdr*>(control);
            ASSERT_GE(sizeof control - m.msg_controllen, sizeof(cmsghdr) + sizeof(sock_extended_err));
            EXPECT_EQ(h->cmsg_level, int(IPPROTO_IP));
            EXPECT_EQ(h->cmsg_type, int(IP_RECVERR));
            sock_extended_err ee;
            std::memcpy(&ee, control + sizeof(cmsghdr), sizeof ee);
            if (ee.ext_origin != SO_EE_ORIGIN_ZEROCOPY || ee.ext_errno != 0 || ee.ext_info > ee.ext_data) {
                ++*bad;
                continue;
            }
            for (u32 id = ee.ext_info; id != ee.ext_data + 1; id++)
                (*done)[id]++;
            if (ee.ext_code == SO_EE_CODE_ZEROCOPY_COPIED)
                *copied += ee.ext_data - ee.ext_info + 1;
        }
    }
};

TEST_P(ZerocopySplice, EveryFormOfWriteAndReadCarriesTheBytesBothWays)
{
    impair_both(GetParam().imp);
    conn x(this, lw());
    ASSERT_TRUE(connect_to_lwip(x, host->peer));
    ktcp& k = *x.k;
    ASSERT_EQ(k.setint(SOL_SOCKET, SO_ZEROCOPY, 1), 0);
    // Reads never wait: a splice with nothing queued returns -EAGAIN.
    k.sk()->sk_rcvtimeo = 0;

    const bytes out = pattern(wire_bytes(240 * 1024), 91);
    const bytes in = pattern(wire_bytes(240 * 1024), 92);
    test_support::user_space space(UMEM, PAGE_ALIGN(out.size()));
    ASSERT_EQ(copy_to_user(reinterpret_cast<void __user*>(UMEM), out.data(), out.size()), 0u);
    pipe_info* pipe = alloc_pipe_info();
    ASSERT_NE(pipe, nullptr);
    pipe->readers = pipe->writers = 1;

    size_t k_sent = 0, l_sent = 0;
    bytes k_in, l_in;
    size_t written[W_KINDS] = {}, read[R_KINDS] = {};
    u32 zc_sends = 0;
    std::map<u32, unsigned> zc_done;
    unsigned zc_copied = 0, zc_bad = 0, peek_mismatch = 0;
    int err = 0;

    auto step = [&] {
        // The kernel writes random-sized pieces, each in a form of its own,
        // until its send buffer is full.
        while (k_sent < out.size()) {
            size_t n = std::min(out.size() - k_sent, size_t(1 + next() % 9000));
            int kind = int(next() % W_KINDS);
            long r = kind == W_COPY       ? k.send(out.data() + k_sent, n)
                     : kind == W_ZEROCOPY ? send_zerocopy(k, k_sent, n)
                                          : send_spliced(k, out.data() + k_sent, n);
            if (r > 0) {
                k_sent += size_t(r);
                written[kind] += size_t(r);
                if (kind == W_ZEROCOPY)
                    zc_sends++;
            } else if (r != -EAGAIN && r != -ENOBUFS) {
                err = int(r);
            }
            if (r < long(n))
                break;
        }
        if (l_sent < in.size()) {
            long r = lw().tcp_write(x.l, in.data() + l_sent, in.size() - l_sent);
            if (r > 0)
                l_sent += size_t(r);
        }
        // The kernel reads in a form drawn for each read.
        for (;;) {
            int kind = int(next() % R_KINDS);
            long r;
            size_t before = k_in.size();
            if (kind == R_COPY) {
                r = k.recv(&k_in, 1 + next() % 20000);
            } else if (kind == R_PEEK) {
                bytes peeked;
                r = k.recv(&peeked, 1 + next() % 20000, MSG_PEEK);
                if (r > 0) {
                    // The read after a peek takes the bytes it showed.
                    r = k.recv(&k_in, peeked.size());
                    if (!std::equal(peeked.begin(), peeked.end(), k_in.begin() + long(before), k_in.end()))
                        peek_mismatch++;
                }
            } else {
                r = splice_read(k, pipe, &k_in);
            }
            if (r > 0)
                read[kind] += k_in.size() - before;
            if (r <= 0) {
                if (r < 0 && r != -EAGAIN)
                    err = int(r);
                break;
            }
        }
        u8 buf[16384];
        long r;
        while ((r = lw().tcp_read(x.l, buf, sizeof buf)) > 0)
            l_in.insert(l_in.end(), buf, buf + r);
        read_completions(k, &zc_done, &zc_copied, &zc_bad);
    };
    bool ok = run_until(
        [&] {
            step();
            return l_in.size() == out.size() && k_in.size() == in.size() && x.ls().acked == in.size() &&
                   tcp_sk(k.sk())->snd_una == tcp_sk(k.sk())->write_seq && zc_done.size() == zc_sends;
        },
        120000);
    EXPECT_TRUE(ok) << "to lwIP " << l_in.size() << " of " << out.size() << ", to the kernel " << k_in.size()
                    << " of " << in.size() << ", completions " << zc_done.size() << " of " << zc_sends;
    EXPECT_EQ(err, 0);
    EXPECT_TRUE(l_in == out) << "to lwIP: first difference at " << first_difference(l_in, out);
    EXPECT_TRUE(k_in == in) << "to the kernel: first difference at " << first_difference(k_in, in);
    EXPECT_EQ(peek_mismatch, 0u);
    // Every form carried some of the bytes.
    for (size_t w : written)
        EXPECT_GT(w, 0u);
    for (size_t r : read)
        EXPECT_GT(r, 0u);
    // Each zerocopy send completed once, with the ids 0 .. sends - 1.
    EXPECT_EQ(zc_bad, 0u);
    ASSERT_EQ(zc_done.size(), zc_sends);
    if (zc_sends) {
        EXPECT_EQ(zc_done.begin()->first, 0u);
        EXPECT_EQ(zc_done.rbegin()->first, zc_sends - 1);
    }
    for (const auto& [id, times] : zc_done)
        EXPECT_EQ(times, 1u) << "zerocopy send " << id;
    // A controller that gathers pages sends the user's own: those
    // completions say nothing was copied.
    if (k.sk()->sk_route_caps & NETIF_F_SG) {
        EXPECT_LT(zc_copied, zc_done.size());
    }
    free_pipe_info(pipe);
    expect_clean_capture();
}

INSTANTIATE_TEST_SUITE_P(Wires, ZerocopySplice, ::testing::ValuesIn(ZC_WIRES),
                         [](const ::testing::TestParamInfo<impairment_case>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace tcpwire
