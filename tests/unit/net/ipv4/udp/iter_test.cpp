// The "udp" iterator target: a native program walks the namespace's UDP
// sockets through the target's seq operations, slot by slot of the
// secondary table, each socket once with its slot and owner, then once more
// without a socket; a slot fuller than the first batch is shown whole, a
// walk stopped and restarted resumes by the count of sockets already shown,
// and no socket reference stays behind.
#include <map>
#include <vector>

#include <orvek/bpf.h>
#include <orvek/bpf_jit.h>
#include <orvek/cred.h>
#include <orvek/seq_file.h>

#include "udp_support.h"

namespace udptest {
namespace {

// What the program saw: one record per run.
struct seen {
    struct sock* sk;
    u32 uid;
    int bucket;
    u64 seq_num;
};
std::vector<seen> runs;
// The run after which the program asks the walk to stop (0: never).
size_t stop_after;

// The context the target hands its program.
struct udp_ctx {
    bpf_iter_meta* meta;
    udp_sock* udp_sk;
    u32 uid;
    int bucket;
};

unsigned record_run(const void* ctx, const bpf_insn*)
{
    auto* c = static_cast<const udp_ctx*>(ctx);
    runs.push_back({c->udp_sk ? &c->udp_sk->inet.sk : nullptr, c->uid, c->bucket, c->meta->seq_num});
    return stop_after && runs.size() == stop_after ? 1 : 0;
}

class Iter : public UdpTest {
protected:
    void SetUp() override
    {
        UdpTest::SetUp();
        runs.clear();
        stop_after = 0;
        reg = bpf_iter_find_target("udp");
        ASSERT_NE(reg, nullptr);
        prog = bpf_prog_alloc_native(0, record_run);
        ASSERT_NE(prog, nullptr);
        f.f_mode = FMODE_READ;
        f.f_cred = current_cred();
        mutex_init(&seq.lock);
        seq.op = reg->seq_info->seq_ops;
        seq.file = &f;
        seq.private_ = priv;
        ASSERT_EQ(reg->seq_info->init_seq_private(priv, nullptr), 0);
        bpf_iter_set_seq_prog(&seq, prog);
    }
    void TearDown() override
    {
        bpf_iter_set_seq_prog(&seq, nullptr);
        reg->seq_info->fini_seq_private(priv);
        bpf_prog_put(prog);
        UdpTest::TearDown();
    }

    // One session of the seq-file core from position pos: start, then show
    // and next while the program says go on; returns the position reached.
    loff_t session(loff_t pos)
    {
        const seq_operations* op = seq.op;
        seq.index = pos;
        void* v = op->start(&seq, &pos);
        while (v) {
            seq.index = pos;
            int r = op->show(&seq, v);
            v = op->next(&seq, v, &pos);
            if (r)
                break;
        }
        op->stop(&seq, v);
        return pos;
    }

    const bpf_iter_reg* reg = nullptr;
    bpf_prog* prog = nullptr;
    file f{};
    seq_file seq{};
    alignas(8) unsigned char priv[32] = {};
};

TEST_F(Iter, TheTargetIsRegisteredWithOneSocketArgumentAndA32BytePrivateArea)
{
    EXPECT_STREQ(reg->target, "udp");
    EXPECT_EQ(reg->ctx_arg_info_size, 1u);
    EXPECT_EQ(reg->seq_info->seq_priv_size, 32u);
}

TEST_F(Iter, EverySocketOnceWithItsSecondarySlotThenTheEnd)
{
    std::vector<int> fds;
    std::map<struct sock*, int> refs;
    for (int i = 0; i < 3; i++) {
        int fd = udp_socket();
        ASSERT_EQ(bind_in(fd, ip(127, 0, 0, 1), port(u16(7000 + i))), 0);
        fds.push_back(fd);
        refs[sk_of(fd)] = refcount_read(&sk_of(fd)->sk_refcnt);
    }
    // Twenty sockets sharing an address and port share a secondary slot:
    // more than the first batch of 16 holds.
    for (int i = 0; i < 20; i++) {
        int fd = udp_socket();
        ASSERT_EQ(setsockopt_int(fd, SOL_SOCKET, SO_REUSEADDR, 1), 0);
        ASSERT_EQ(bind_in(fd, ip(127, 0, 0, 1), port(7100)), 0);
        fds.push_back(fd);
        refs[sk_of(fd)] = refcount_read(&sk_of(fd)->sk_refcnt);
    }
    session(0);
    ASSERT_EQ(runs.size(), fds.size() + 1);
    EXPECT_EQ(runs.back().sk, nullptr);
    std::map<struct sock*, int> shown;
    struct udp_table* table = init_net.ipv4.udp_table;
    for (size_t i = 0; i + 1 < runs.size(); i++) {
        const seen& s = runs[i];
        shown[s.sk]++;
        EXPECT_EQ(s.seq_num, u64(i));
        EXPECT_EQ(s.uid, 0u);
        EXPECT_EQ(unsigned(s.bucket), udp_sk(s.sk)->udp_portaddr_hash & table->mask);
        if (i) {
            EXPECT_GE(s.bucket, runs[i - 1].bucket);  // slot order
        }
    }
    for (int fd : fds)
        EXPECT_EQ(shown[sk_of(fd)], 1) << fd;
    // The batch grew once, to one and a half times the full slot's count.
    u32 max_sk;
    std::memcpy(&max_sk, priv + 16, sizeof(max_sk));
    EXPECT_EQ(max_sk, 30u);
    for (auto& [sk, count] : refs)
        EXPECT_EQ(refcount_read(&sk->sk_refcnt), count);
}

TEST_F(Iter, AStoppedWalkResumesByTheCountAlreadyShown)
{
    std::vector<int> fds;
    for (int i = 0; i < 20; i++) {
        int fd = udp_socket();
        ASSERT_EQ(setsockopt_int(fd, SOL_SOCKET, SO_REUSEADDR, 1), 0);
        ASSERT_EQ(bind_in(fd, ip(127, 0, 0, 1), port(7200)), 0);
        fds.push_back(fd);
    }
    stop_after = 5;
    loff_t pos = session(0);
    ASSERT_EQ(runs.size(), 5u);
    // Two more join the slot between the sessions; the resume skips five
    // sockets of the slot, whichever they are now.
    for (int i = 0; i < 2; i++) {
        int fd = udp_socket();
        ASSERT_EQ(setsockopt_int(fd, SOL_SOCKET, SO_REUSEADDR, 1), 0);
        ASSERT_EQ(bind_in(fd, ip(127, 0, 0, 1), port(7200)), 0);
        fds.push_back(fd);
    }
    stop_after = 0;
    session(pos);
    // 22 in the slot, 5 skipped, then the end.
    ASSERT_EQ(runs.size(), 5u + 17u + 1u);
    EXPECT_EQ(runs.back().sk, nullptr);
    for (int fd : fds)
        EXPECT_EQ(refcount_read(&sk_of(fd)->sk_refcnt), refcount_read(&sk_of(fds[0])->sk_refcnt));
}

TEST_F(Iter, AnEmptyTableRunsTheProgramOnceWithoutASocket)
{
    session(0);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].sk, nullptr);
}

}  // namespace
}  // namespace udptest
