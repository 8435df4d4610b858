// The BPF iterator target "tcp": a native program on an iterator link sees
// every TCP socket of the namespace through a "bpf_iter" file, a batch of
// referenced sockets per chain at a time: a chain of 20 listeners grows
// the batch from 16 to 30, a read stopped inside a chain resumes with the
// sockets not yet shown (a socket closed meanwhile is not shown again and
// none repeats), the program runs once more without a socket at the end,
// and no reference stays behind.
#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include <orvek/bpf.h>
#include <orvek/seq_file.h>

#include "kernel/bpf/iter_support.h"
#include "tcp4_support.h"

namespace tcp4test {
namespace {

std::vector<struct sock*> seen;
int ends;
bool write_byte;

unsigned record(const void* ctx, const bpf_insn*)
{
    // The target's context: (meta, socket, uid), one 8-byte slot each.
    auto* slots = static_cast<const orvek::bpf_ctx_slot<void*>*>(ctx);
    auto* meta = static_cast<bpf_iter_meta*>(slots[0].get());
    auto* sk = static_cast<struct sock*>(slots[1].get());
    if (!sk) {
        ends++;
        return 0;
    }
    seen.push_back(sk);
    if (write_byte)
        seq_write(meta->seq.get(), "t", 1);
    return 0;
}

class TcpIter : public Tcp4Test {
protected:
    void SetUp() override
    {
        Tcp4Test::SetUp();
        seen.clear();
        ends = 0;
        write_byte = false;
        bpf_prog* prog = iter_test::iter_prog("bpf_iter_tcp", record);
        ASSERT_NE(prog, nullptr);
        EXPECT_EQ(prog->aux->ctx_arg_info_size, 1u);
        link_fd = iter_test::iter_link(prog);
        ASSERT_GE(link_fd, 0);
        iter = iter_test::iter_fd(link_fd);
        ASSERT_GE(iter, 0);
    }
    void TearDown() override
    {
        iter_test::close_fd(iter);
        iter_test::close_fd(link_fd);
        for (socket* so : socks)
            sock_release(so);
        Tcp4Test::TearDown();
    }
    long read(size_t size = 4096) { return iter_test::iter_read(iter, UMEM + 0x1000, size); }
    // The batch capacity of the open file.
    u32 max_sk()
    {
        file* f = fget(unsigned(iter));
        auto* seq = static_cast<seq_file*>(f->private_data);
        fput(f);
        // After the walk state (its namespace, phase, bucket, offset, line,
        // last position): the shown, filled and capacity counts.
        u32 v[3];
        std::memcpy(v, static_cast<const char*>(seq->private_) + 32, sizeof(v));
        return v[2];
    }
    std::vector<socket*> socks;
    int link_fd = -1, iter = -1;
};

TEST_F(TcpIter, TwentyListenersOfOneChainGrowTheBatch)
{
    std::map<struct sock*, int> refs;
    for (int i = 0; i < 20; i++) {
        int err;
        socket* so = bound_tcp_socket(ip(127, 0, 0, 1), 6000, &err, true, true);
        ASSERT_NE(so, nullptr) << err;
        ASSERT_EQ(kernel_listen(so, 4), 0);
        socks.push_back(so);
        refs[so->sk] = refcount_read(&so->sk->sk_refcnt);
    }
    EXPECT_EQ(max_sk(), 16u);
    EXPECT_EQ(read(), 0) << "the program prints nothing";
    EXPECT_EQ(ends, 1);
    for (socket* so : socks)
        EXPECT_EQ(std::count(seen.begin(), seen.end(), so->sk), 1);
    EXPECT_EQ(max_sk(), 30u);
    for (auto& [sk, n] : refs)
        EXPECT_EQ(refcount_read(&sk->sk_refcnt), n);
}

TEST_F(TcpIter, AReadStoppedInsideAChainResumesWithTheUnshownSockets)
{
    for (int i = 0; i < 10; i++) {
        int err;
        socket* so = bound_tcp_socket(ip(127, 0, 0, 1), 6100, &err, true, true);
        ASSERT_NE(so, nullptr) << err;
        ASSERT_EQ(kernel_listen(so, 4), 0);
        socks.push_back(so);
    }
    write_byte = true;
    // Four bytes: four sockets shown, the rest of the batch put away.
    EXPECT_EQ(read(4), 4);
    ASSERT_EQ(seen.size(), 4u);
    std::set<struct sock*> shown(seen.begin(), seen.end());
    // One shown and one not yet shown close before the reading goes on.
    socket* closed_shown = nullptr;
    socket* closed_unshown = nullptr;
    for (socket* so : socks) {
        if (!closed_shown && shown.count(so->sk))
            closed_shown = so;
        else if (!closed_unshown && !shown.count(so->sk))
            closed_unshown = so;
    }
    ASSERT_NE(closed_shown, nullptr);
    ASSERT_NE(closed_unshown, nullptr);
    struct sock* gone = closed_unshown->sk;
    std::erase(socks, closed_shown);
    std::erase(socks, closed_unshown);
    sock_release(closed_shown);
    sock_release(closed_unshown);
    long n;
    while ((n = read(4096)) > 0) {
    }
    EXPECT_EQ(n, 0);
    EXPECT_EQ(ends, 1);
    std::set<struct sock*> unique(seen.begin(), seen.end());
    EXPECT_EQ(unique.size(), seen.size()) << "no socket shown twice";
    EXPECT_EQ(seen.size(), 9u);
    EXPECT_EQ(std::count(seen.begin() + 4, seen.end(), gone), 0);
    for (socket* so : socks)
        EXPECT_EQ(std::count(seen.begin(), seen.end(), so->sk), 1);
}

}  // namespace
}  // namespace tcp4test
