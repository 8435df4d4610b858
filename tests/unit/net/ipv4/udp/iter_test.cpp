// The "udp" iterator target: a native program on an iterator link walks
// the namespace's UDP sockets through a "bpf_iter" file, slot by slot of
// the secondary table, each socket once with its slot and owner, then once
// more without a socket; a slot fuller than the first batch is shown whole,
// a read that stops inside a slot resumes by the count of sockets already
// shown, and no socket reference stays behind.
#include <map>
#include <vector>

#include <orvek/bpf.h>
#include <orvek/bpf_jit.h>
#include <orvek/bpf_verifier.h>
#include <orvek/cred.h>
#include <orvek/seq_file.h>

#include "kernel/bpf/iter_support.h"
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
// Whether the program writes a byte per socket.
bool write_byte;

// The context the target hands its program.
struct udp_ctx {
    orvek::bpf_ctx_slot<bpf_iter_meta*> meta;
    orvek::bpf_ctx_slot<udp_sock*> udp_sk;
    orvek::bpf_ctx_slot<u32> uid;
    orvek::bpf_ctx_slot<int> bucket;
};

unsigned record_run(const void* ctx, const bpf_insn*)
{
    auto* c = static_cast<const udp_ctx*>(ctx);
    udp_sock* up = c->udp_sk.get();
    bpf_iter_meta* meta = c->meta.get();
    runs.push_back({up ? &up->inet.sk : nullptr, c->uid.get(), c->bucket.get(), meta->seq_num});
    if (write_byte && up)
        seq_write(meta->seq.get(), "s", 1);
    return 0;
}

class Iter : public UdpTest {
protected:
    void SetUp() override
    {
        UdpTest::SetUp();
        runs.clear();
        write_byte = false;
        bpf_prog* prog = iter_test::iter_prog("bpf_iter_udp", record_run);
        ASSERT_NE(prog, nullptr);
        link_fd = iter_test::iter_link(prog);
        ASSERT_GE(link_fd, 0);
        iter = iter_test::iter_fd(link_fd);
        ASSERT_GE(iter, 0);
    }
    void TearDown() override
    {
        iter_test::close_fd(iter);
        iter_test::close_fd(link_fd);
        UdpTest::TearDown();
    }

    // One read of up to size bytes.
    long session(size_t size = 4096) { return iter_test::iter_read(iter, UMEM + 0x1000, size); }
    // The target's state of the open file.
    const unsigned char* priv()
    {
        file* f = fget(unsigned(iter));
        auto* seq = static_cast<seq_file*>(f->private_data);
        fput(f);
        return static_cast<const unsigned char*>(seq->private_);
    }

    int link_fd = -1, iter = -1;
};

TEST_F(Iter, TheTargetIsRegisteredWithOneSocketArgument)
{
    bpf_prog* prog = iter_test::iter_prog("bpf_iter_udp", record_run);
    ASSERT_NE(prog, nullptr);
    EXPECT_EQ(prog->aux->ctx_arg_info_size, 1u);
    // The argument is the socket slot, not the meta data before it, and
    // may be null.
    EXPECT_EQ(prog->aux->ctx_arg_info[0].offset, offsetof(udp_ctx, udp_sk));
    EXPECT_EQ(prog->aux->ctx_arg_info[0].reg_type, orvek::PTR_TO_BTF_ID | orvek::PTR_MAYBE_NULL);
    bpf_prog_put(prog);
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
    EXPECT_EQ(session(), 0);
    ASSERT_EQ(runs.size(), fds.size() + 1);
    EXPECT_EQ(runs.back().sk, nullptr);
    std::map<struct sock*, int> shown;
    struct udp_table* table = init_net.ipv4.udp_table;
    for (size_t i = 0; i + 1 < runs.size(); i++) {
        const seen& s = runs[i];
        shown[s.sk]++;
        // The start token does not count: sockets are numbered from 0.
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
    std::memcpy(&max_sk, priv() + 16, sizeof(max_sk));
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
    // A five-byte read ends after the fifth socket's byte.
    write_byte = true;
    EXPECT_EQ(session(5), 5);
    ASSERT_EQ(runs.size(), 5u);
    // Two more join the slot between the sessions; the resume skips five
    // sockets of the slot, whichever they are now.
    for (int i = 0; i < 2; i++) {
        int fd = udp_socket();
        ASSERT_EQ(setsockopt_int(fd, SOL_SOCKET, SO_REUSEADDR, 1), 0);
        ASSERT_EQ(bind_in(fd, ip(127, 0, 0, 1), port(7200)), 0);
        fds.push_back(fd);
    }
    EXPECT_EQ(session(), 17);
    EXPECT_EQ(session(), 0);
    // 22 in the slot, 5 skipped, then the end.
    ASSERT_EQ(runs.size(), 5u + 17u + 1u);
    EXPECT_EQ(runs.back().sk, nullptr);
    for (int fd : fds)
        EXPECT_EQ(refcount_read(&sk_of(fd)->sk_refcnt), refcount_read(&sk_of(fds[0])->sk_refcnt));
}

TEST_F(Iter, AnEmptyTableRunsTheProgramOnceWithoutASocket)
{
    EXPECT_EQ(session(), 0);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].sk, nullptr);
}

}  // namespace
}  // namespace udptest
