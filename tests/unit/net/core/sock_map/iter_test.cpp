// The "sockmap" iterator: attaching needs a socket map whose key covers
// what the program reads; a walk of an array shows every slot (empty ones
// without a socket) with its index, a walk of a hash every element with
// its key bytes, each then once more without key or socket.
#include <map>
#include <vector>

#include <orvek/bpf.h>
#include <orvek/bpf_jit.h>
#include <orvek/bpf_map_types.h>
#include <orvek/cred.h>
#include <orvek/errno.h>
#include <orvek/seq_file.h>

#include "kernel/bpf/iter_support.h"
#include "sockmap_support.h"

namespace sockmaptest {
namespace {

struct iter_ctx {
    orvek::bpf_ctx_slot<bpf_iter_meta*> meta;
    orvek::bpf_ctx_slot<bpf_map*> map;
    orvek::bpf_ctx_slot<void*> key;
    orvek::bpf_ctx_slot<struct sock*> sk;
};

struct seen {
    bool has_key;
    u32 key;
    struct sock* sk;
};
std::vector<seen> runs;

unsigned record_run(const void* ctx, const bpf_insn*)
{
    auto* c = static_cast<const iter_ctx*>(ctx);
    u32 k = 0;
    void* key = c->key.get();
    if (key)
        std::memcpy(&k, key, 4);
    runs.push_back({key != nullptr, k, c->sk.get()});
    return 0;
}

// Walks through real iterator links and "bpf_iter" files, with a program
// whose body records each run.
class SockmapIter : public SockmapTest {
protected:
    void SetUp() override
    {
        SockmapTest::SetUp();
        runs.clear();
        // Descriptor 0 names no map for an iterator: a map of no interest
        // takes it.
        ASSERT_GE(map_create(BPF_MAP_TYPE_ARRAY, 4, 8, 1), 0);
    }
    // A link of a new program reading up to max_access key bytes on
    // map_fd: its descriptor or the error.
    int link(u32 map_fd, u32 max_access = 4)
    {
        bpf_prog* prog = iter_test::iter_prog("bpf_iter_sockmap", record_run);
        EXPECT_NE(prog, nullptr);
        if (!prog)
            return -ENOENT;
        prog->aux->max_rdonly_access = max_access;
        bpf_iter_link_info li{};
        li.map.map_fd = map_fd;
        int fd = iter_test::iter_link(prog, &li, sizeof(li));
        if (fd < 0)
            bpf_prog_put(prog);
        return fd;
    }
    // One whole walk of the map through a file of a new link.
    void walk(int map_fd)
    {
        int l = link(u32(map_fd));
        ASSERT_GE(l, 0);
        int fd = iter_test::iter_fd(l);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(iter_test::iter_read(fd, BUF, 4096), 0);
        iter_test::close_fd(fd);
        iter_test::close_fd(l);
    }
};

TEST_F(SockmapIter, AttachingNeedsASocketMapWhoseKeyCoversTheReads)
{
    // Descriptor 0 names no map for an iterator, whatever it holds.
    int filler = map_create(BPF_MAP_TYPE_ARRAY, 4, 8, 2);
    int array = map_create(BPF_MAP_TYPE_ARRAY, 4, 8, 2);
    int map = map_create(BPF_MAP_TYPE_SOCKMAP, 4, 8, 2);
    ASSERT_GE(filler, 0);
    ASSERT_GT(array, 0);
    ASSERT_GT(map, 0);
    EXPECT_EQ(link(0), -EBADF);
    EXPECT_EQ(link(u32(array)), -EINVAL);
    EXPECT_EQ(link(u32(map), 8), -EACCES) << "reads past the 4-byte key";
    int l = link(u32(map), 4);
    ASSERT_GE(l, 0);
    iter_test::close_fd(l);
}

TEST_F(SockmapIter, AnArrayWalkShowsEverySlotThenTheEnd)
{
    int map = map_create(BPF_MAP_TYPE_SOCKMAP, 4, 8, 3);
    ASSERT_GE(map, 0);
    int l = tcp_listener(9501);
    ASSERT_EQ(update(map, 1, u64(l)), 0);
    walk(map);
    ASSERT_EQ(runs.size(), 4u);
    EXPECT_TRUE(runs[0].has_key);
    EXPECT_EQ(runs[0].key, 0u);
    EXPECT_EQ(runs[0].sk, nullptr) << "an empty slot";
    EXPECT_EQ(runs[1].key, 1u);
    EXPECT_EQ(runs[1].sk, sk_of(l));
    EXPECT_EQ(runs[2].key, 2u);
    EXPECT_FALSE(runs[3].has_key) << "the end";
    EXPECT_EQ(runs[3].sk, nullptr);
}

TEST_F(SockmapIter, AHashWalkShowsEveryElementWithItsKey)
{
    int map = map_create(BPF_MAP_TYPE_SOCKHASH, 4, 8, 8);
    ASSERT_GE(map, 0);
    int l = tcp_listener(9511);
    int s;
    int c = tcp_pair(l, 9511, &s);
    u32 keys[3] = {11, 22, 33};
    ASSERT_EQ(update(map, &keys[0], 4, u64(l)), 0);
    ASSERT_EQ(update(map, &keys[1], 4, u64(c)), 0);
    ASSERT_EQ(update(map, &keys[2], 4, u64(s)), 0);
    walk(map);
    ASSERT_EQ(runs.size(), 4u);
    std::map<u32, struct sock*> got;
    for (size_t i = 0; i < 3; i++) {
        EXPECT_TRUE(runs[i].has_key);
        got[runs[i].key] = runs[i].sk;
    }
    EXPECT_EQ(got[11], sk_of(l));
    EXPECT_EQ(got[22], sk_of(c));
    EXPECT_EQ(got[33], sk_of(s));
    EXPECT_FALSE(runs[3].has_key);
}

}  // namespace
}  // namespace sockmaptest
