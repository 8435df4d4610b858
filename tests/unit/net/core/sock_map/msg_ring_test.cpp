// sk_msg rings: the ring arithmetic, and the pull, push and pop helpers on
// random rings (random element sizes and offsets, wrapping starts, shared
// elements) checked against a flat copy of the bytes.
#include <cstdlib>
#include <random>

#include <gtest/gtest.h>

#include <orvek/bpf.h>
#include <orvek/errno.h>
#include <orvek/filter.h>
#include <orvek/mm.h>
#include <orvek/page_alloc.h>
#include <orvek/skmsg.h>

namespace sockmaptest {
namespace {

using namespace orvek;
using bytes = std::vector<u8>;

long call(const bpf_func_proto& p, sk_msg* msg, u64 a, u64 b, u64 c = 0)
{
    u64 r = p.func(u64(reinterpret_cast<unsigned long>(msg)), a, b, c, 0);
    return static_cast<long>(static_cast<s64>(r));
}

// The bytes of the elements in use, in ring order.
bytes flat(const sk_msg* msg)
{
    bytes out;
    for (u32 i = msg->sg.start; i != msg->sg.end; i = sk_msg_iter_next(i)) {
        const scatterlist* sge = sk_msg_elem(msg, i);
        const u8* p = static_cast<const u8*>(sg_virt(sge));
        out.insert(out.end(), p, p + sge->length);
    }
    return out;
}

void check_shape(const sk_msg* msg)
{
    u32 sum = 0;
    for (u32 i = msg->sg.start; i != msg->sg.end; i = sk_msg_iter_next(i))
        sum += sk_msg_elem(msg, i)->length;
    EXPECT_EQ(sum, msg->sg.size);
    EXPECT_LE(sk_msg_elem_used(msg), MAX_MSG_FRAGS);
    if (msg->sg.size) {
        u32 last = sk_msg_iter_prev(msg->sg.end);
        EXPECT_EQ(msg->sg.curr, last) << "curr rests on the last element";
        EXPECT_EQ(msg->sg.copybreak, sk_msg_elem(msg, last)->length);
    }
}

// A ring of n elements from slot first, each on a page of its own with
// random bytes, length and offset; some marked shared.
void build(sk_msg* msg, std::mt19937& rng, u32 first, u32 n, bytes* model)
{
    sk_msg_init(msg);
    msg->sg.start = msg->sg.end = msg->sg.curr = first;
    model->clear();
    for (u32 k = 0; k < n; k++) {
        page* pg = alloc_page(GFP_KERNEL);
        ASSERT_NE(pg, nullptr);
        u32 off = rng() % 64, len = 1 + rng() % 200;
        u8* p = static_cast<u8*>(page_address(pg)) + off;
        for (u32 b = 0; b < len; b++) {
            p[b] = u8(rng());
            model->push_back(p[b]);
        }
        scatterlist* sge = sk_msg_elem(msg, msg->sg.end);
        sg_set_page(sge, pg, len, off);
        sg_unmark_end(sge);
        if (rng() % 4 == 0)
            __set_bit(int(msg->sg.end), &msg->sg.copy);
        msg->sg.size += len;
        sk_msg_iter_var_next(msg->sg.end);
    }
    msg->sg.curr = sk_msg_iter_prev(msg->sg.end);
    msg->sg.copybreak = sk_msg_elem(msg, msg->sg.curr)->length;
    sk_msg_compute_data_pointers(msg);
}

TEST(MsgRing, IndexesWrapAndCountAcrossTheEnd)
{
    EXPECT_EQ(sk_msg_iter_next(17), 0u);
    EXPECT_EQ(sk_msg_iter_prev(0), 17u);
    sk_msg m;
    sk_msg_init(&m);
    EXPECT_TRUE(sg_is_last(&m.sg.data[17])) << "a fresh message marks element 17";
    m.sg.start = 16;
    m.sg.end = 1;
    EXPECT_EQ(sk_msg_elem_used(&m), 3u);
    m.sg.start = 1;
    m.sg.end = 0;
    EXPECT_EQ(sk_msg_elem_used(&m), 17u);
    EXPECT_TRUE(sk_msg_full(&m));
}

TEST(MsgRing, PullPushAndPopAgainstAFlatModel)
{
    std::mt19937 rng(20270102);
    for (int round = 0; round < 300; round++) {
        SCOPED_TRACE(round);
        sk_msg msg;
        bytes model;
        u32 n = 1 + rng() % MAX_MSG_FRAGS;
        build(&msg, rng, rng() % NR_MSG_FRAG_IDS, n, &model);
        for (int op = 0; op < 12 && !model.empty(); op++) {
            u32 size = u32(model.size());
            u32 start = rng() % (size + 4);
            u32 len = rng() % 40;
            bool reshaped = false;  // a push or pop that went through
            switch (rng() % 3) {
            case 0: {  // pull
                u32 end = start + len;
                long r = call(bpf_msg_pull_data_proto, &msg, start, end);
                if (end <= start || start >= size || end > size) {
                    EXPECT_EQ(r, -EINVAL) << "pull " << start << ".." << end << " of " << size;
                    break;
                }
                ASSERT_EQ(r, 0) << "pull " << start << ".." << end;
                ASSERT_EQ(static_cast<u8*>(msg.data_end) - static_cast<u8*>(msg.data), long(len));
                EXPECT_EQ(bytes(static_cast<u8*>(msg.data), static_cast<u8*>(msg.data_end)),
                          bytes(model.begin() + start, model.begin() + end));
                break;
            }
            case 1: {  // push
                if (start > size) {
                    EXPECT_EQ(call(bpf_msg_push_data_proto, &msg, start, len ? len : 1), -EINVAL);
                    break;
                }
                long r = call(bpf_msg_push_data_proto, &msg, start, len);
                ASSERT_EQ(r, 0) << "push " << len << " at " << start;
                bytes now = flat(&msg);
                ASSERT_EQ(now.size(), model.size() + len);
                EXPECT_EQ(bytes(now.begin(), now.begin() + start), bytes(model.begin(), model.begin() + start));
                EXPECT_EQ(bytes(now.begin() + start + len, now.end()), bytes(model.begin() + start, model.end()));
                model = now;  // the new bytes are whatever the block held
                reshaped = len != 0;
                break;
            }
            default: {  // pop
                long r = call(bpf_msg_pop_data_proto, &msg, start, len);
                if (len && (start >= size || u64(start) + len > size)) {
                    EXPECT_EQ(r, -EINVAL) << "pop " << len << " at " << start << " of " << size;
                    break;
                }
                ASSERT_EQ(r, 0) << "pop " << len << " at " << start;
                if (len)
                    model.erase(model.begin() + start, model.begin() + start + len);
                reshaped = len != 0;
                break;
            }
            }
            ASSERT_EQ(flat(&msg), model);
            check_shape(&msg);
            // After a push or a pop (a pull shows the pulled range instead)
            // a program sees directly the first element's bytes.
            if (reshaped && !test_bit(int(msg.sg.start), &msg.sg.copy) && msg.sg.size && msg.data) {
                // What a program sees directly starts inside the first element.
                const scatterlist* first = sk_msg_elem(&msg, msg.sg.start);
                u8* base = static_cast<u8*>(sg_virt(first));
                EXPECT_GE(static_cast<u8*>(msg.data), base);
                EXPECT_LE(static_cast<u8*>(msg.data_end), base + first->length);
            }
        }
        EXPECT_EQ(sk_msg_free_nocharge(nullptr, &msg), int(model.size()));
        EXPECT_EQ(msg.sg.size, 0u);
    }
}

TEST(MsgRing, HelpersRefuseFlagsAndTakeZeroLengths)
{
    std::mt19937 rng(7);
    sk_msg msg;
    bytes model;
    build(&msg, rng, 0, 3, &model);
    EXPECT_EQ(call(bpf_msg_pull_data_proto, &msg, 0, 1, 1), -EINVAL);
    EXPECT_EQ(call(bpf_msg_push_data_proto, &msg, 0, 1, 1), -EINVAL);
    EXPECT_EQ(call(bpf_msg_pop_data_proto, &msg, 0, 1, 1), -EINVAL);
    EXPECT_EQ(call(bpf_msg_push_data_proto, &msg, 0, 0), 0);
    EXPECT_EQ(call(bpf_msg_pop_data_proto, &msg, 0, 0), 0);
    EXPECT_EQ(flat(&msg), model);
    // A full ring still takes pushed bytes (into a copied element).
    sk_msg full;
    bytes fmodel;
    build(&full, rng, 5, MAX_MSG_FRAGS, &fmodel);
    u32 mid = sk_msg_elem(&full, 5)->length / 2 + 1;
    ASSERT_EQ(call(bpf_msg_push_data_proto, &full, mid, 9), 0);
    EXPECT_EQ(flat(&full).size(), fmodel.size() + 9);
    EXPECT_LE(sk_msg_elem_used(&full), MAX_MSG_FRAGS);
    ASSERT_EQ(call(bpf_msg_pop_data_proto, &full, 1, 2), 0) << "a split with no room copies";
    EXPECT_LE(sk_msg_elem_used(&full), MAX_MSG_FRAGS);
    sk_msg_free_nocharge(nullptr, &full);
    sk_msg_free_nocharge(nullptr, &msg);
    // apply and cork set the sender's limits.
    sk_msg m;
    sk_msg_init(&m);
    EXPECT_EQ(call(bpf_msg_apply_bytes_proto, &m, 33, 0), 0);
    EXPECT_EQ(call(bpf_msg_cork_bytes_proto, &m, 44, 0), 0);
    EXPECT_EQ(m.apply_bytes, 33u);
    EXPECT_EQ(m.cork_bytes, 44u);
}

// A clone into a ring whose end wrapped to slot 0 joins a piece only to the
// element just before the end (slot 17), never to an older one that happens
// to end where the piece starts.
TEST(MsgRing, CloneJoinsOnlyTheLastElementAcrossTheWrap)
{
    static proto prot{};
    static sock sk{};
    sk.sk_prot = &prot;
    page* p = alloc_page(GFP_KERNEL);
    page* q = alloc_page(GFP_KERNEL);
    ASSERT_NE(p, nullptr);
    ASSERT_NE(q, nullptr);
    u8* pb = static_cast<u8*>(page_address(p));
    u8* qb = static_cast<u8*>(page_address(q));
    for (u32 b = 0; b < 64; b++) {
        pb[b] = u8(b);
        qb[b] = u8(0x80 + b);
    }
    // dst: one element at slot 16 with bytes 0..9 of page p.
    sk_msg dst;
    sk_msg_init(&dst);
    dst.sg.start = dst.sg.end = dst.sg.curr = 16;
    sk_msg_page_add(&dst, p, 10, 0);
    // src: bytes 0..7 of page q, then bytes 10..19 of page p.
    sk_msg src;
    sk_msg_init(&src);
    sk_msg_page_add(&src, q, 8, 0);
    sk_msg_page_add(&src, p, 10, 10);
    ASSERT_EQ(sk_msg_clone(&sk, &dst, &src, 0, 18), 0);
    bytes want(pb, pb + 10);
    want.insert(want.end(), qb, qb + 8);
    want.insert(want.end(), pb + 10, pb + 20);
    EXPECT_EQ(flat(&dst), want);
    EXPECT_EQ(dst.sg.size, 28u);
    EXPECT_EQ(sk_msg_elem_used(&dst), 3u);
    sk_msg_free_nocharge(&sk, &dst);
    sk_msg_free_nocharge(&sk, &src);
    put_page(p);
    put_page(q);
}

}  // namespace
}  // namespace sockmaptest
