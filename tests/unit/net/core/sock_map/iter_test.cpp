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

#include "sockmap_support.h"

namespace sockmaptest {
namespace {

struct iter_ctx {
    bpf_iter_meta* meta;
    bpf_map* map;
    void* key;
    struct sock* sk;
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
    if (c->key)
        std::memcpy(&k, c->key, 4);
    runs.push_back({c->key != nullptr, k, c->sk});
    return 0;
}

class SockmapIter : public SockmapTest {
protected:
    void SetUp() override
    {
        SockmapTest::SetUp();
        runs.clear();
        reg = bpf_iter_find_target("sockmap");
        ASSERT_NE(reg, nullptr);
        prog = bpf_prog_alloc_native(0, record_run);
        ASSERT_NE(prog, nullptr);
    }
    void TearDown() override
    {
        bpf_prog_put(prog);
        SockmapTest::TearDown();
    }
    // One whole walk of the map through its iterator operations.
    void walk(bpf_map* map)
    {
        const bpf_iter_seq_info* si = map->ops->iter_seq_info;
        ASSERT_NE(si, nullptr);
        file f{};
        f.f_mode = FMODE_READ;
        f.f_cred = current_cred();
        seq_file seq{};
        mutex_init(&seq.lock);
        seq.op = si->seq_ops;
        seq.file = &f;
        alignas(8) unsigned char priv[64] = {};
        ASSERT_LE(si->seq_priv_size, sizeof(priv));
        seq.private_ = priv;
        bpf_iter_aux_info aux{};
        aux.map = map;
        ASSERT_EQ(si->init_seq_private(priv, &aux), 0);
        bpf_iter_set_seq_prog(&seq, prog);
        loff_t pos = 0;
        void* v = seq.op->start(&seq, &pos);
        while (v) {
            seq.index = pos;
            seq.op->show(&seq, v);
            v = seq.op->next(&seq, v, &pos);
        }
        seq.op->stop(&seq, v);
        bpf_iter_set_seq_prog(&seq, nullptr);
        si->fini_seq_private(priv);
    }
    long attach_target(u32 map_fd, bpf_iter_aux_info* aux)
    {
        bpf_iter_link_info li{};
        li.map.map_fd = map_fd;
        return reg->attach_target(prog, &li, aux);
    }
    const bpf_iter_reg* reg = nullptr;
    bpf_prog* prog = nullptr;
};

TEST_F(SockmapIter, AttachingNeedsASocketMapWhoseKeyCoversTheReads)
{
    EXPECT_EQ(reg->ctx_arg_info_size, 2u);
    // Descriptor 0 names no map for an iterator, whatever it holds.
    int filler = map_create(BPF_MAP_TYPE_ARRAY, 4, 8, 2);
    int array = map_create(BPF_MAP_TYPE_ARRAY, 4, 8, 2);
    int map = map_create(BPF_MAP_TYPE_SOCKMAP, 4, 8, 2);
    ASSERT_GE(filler, 0);
    ASSERT_GT(array, 0);
    ASSERT_GT(map, 0);
    bpf_iter_aux_info aux{};
    EXPECT_EQ(attach_target(0, &aux), -EBADF);
    EXPECT_EQ(attach_target(u32(array), &aux), -EINVAL);
    prog->aux->max_rdonly_access = 8;
    EXPECT_EQ(attach_target(u32(map), &aux), -EACCES) << "reads past the 4-byte key";
    prog->aux->max_rdonly_access = 4;
    ASSERT_EQ(attach_target(u32(map), &aux), 0);
    EXPECT_EQ(aux.map, bpf_map_get(u32(map)));
    bpf_map_put(aux.map);
    reg->detach_target(&aux);
}

TEST_F(SockmapIter, AnArrayWalkShowsEverySlotThenTheEnd)
{
    int map = map_create(BPF_MAP_TYPE_SOCKMAP, 4, 8, 3);
    ASSERT_GE(map, 0);
    int l = tcp_listener(9501);
    ASSERT_EQ(update(map, 1, u64(l)), 0);
    bpf_map* m = bpf_map_get(u32(map));
    ASSERT_FALSE(IS_ERR(m));
    walk(m);
    bpf_map_put(m);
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
    bpf_map* m = bpf_map_get(u32(map));
    ASSERT_FALSE(IS_ERR(m));
    walk(m);
    bpf_map_put(m);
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
