// Where pushed bytes land in a message ring that has one free slot.
#include <cstring>

#include <gtest/gtest.h>

#include <orvek/bpf.h>
#include <orvek/filter.h>
#include <orvek/mm.h>
#include <orvek/page_alloc.h>
#include <orvek/skmsg.h>
#include <orvek/sock.h>

namespace msglayouttest {
namespace {

using namespace orvek;

long call(const bpf_func_proto& p, sk_msg* msg, u64 a, u64 b)
{
    u64 r = p.func(u64(reinterpret_cast<unsigned long>(msg)), a, b, 0, 0);
    return static_cast<long>(static_cast<s64>(r));
}

// A ring of n elements of len bytes each, element k filled with k + 1.
void build(sk_msg* msg, u32 n, u32 len)
{
    sk_msg_init(msg);
    for (u32 k = 0; k < n; k++) {
        page* pg = alloc_page(GFP_KERNEL);
        ASSERT_NE(pg, nullptr);
        std::memset(page_address(pg), int(k + 1), len);
        scatterlist* sge = sk_msg_elem(msg, msg->sg.end);
        sg_set_page(sge, pg, len, 0);
        sg_unmark_end(sge);
        msg->sg.size += len;
        sk_msg_iter_var_next(msg->sg.end);
    }
    sk_msg_compute_data_pointers(msg);
}

TEST(MsgLayout, APushAtTheEndOfARingWithOneFreeSlotTakesThatSlot)
{
    sk_msg msg;
    build(&msg, MAX_MSG_FRAGS - 1, 10);
    u32 last = sk_msg_iter_prev(msg.sg.end);
    page* last_page = sg_page(sk_msg_elem(&msg, last));
    ASSERT_EQ(call(bpf_msg_push_data_proto, &msg, msg.sg.size, 5), 0);
    EXPECT_EQ(sk_msg_elem_used(&msg), MAX_MSG_FRAGS) << "the new bytes are an element of their own";
    EXPECT_EQ(sg_page(sk_msg_elem(&msg, last)), last_page) << "the last element is not copied";
    EXPECT_EQ(sk_msg_elem(&msg, last)->length, 10u);
    EXPECT_EQ(sk_msg_elem(&msg, sk_msg_iter_next(last))->length, 5u);
    EXPECT_EQ(msg.sg.size, (MAX_MSG_FRAGS - 1) * 10 + 5);
    sk_msg_free_nocharge(nullptr, &msg);
}

}  // namespace
}  // namespace msglayouttest
