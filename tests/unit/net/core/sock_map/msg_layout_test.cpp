// Where pushed bytes land in a message ring that has one free slot, and
// what popping bytes gives back to the sending socket's memory.
#include <cstring>
#include <memory>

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

atomic_t test_memory_allocated;
int test_fw_alloc;
long test_sysctl_mem[3] = {1000, 2000, 3000};

TEST(MsgLayout, PopGivesFreedSocketMemoryBack)
{
    proto prot{};
    prot.memory_allocated = &test_memory_allocated;
    prot.per_cpu_fw_alloc = &test_fw_alloc;
    prot.sysctl_mem = test_sysctl_mem;
    auto sk = std::make_unique<struct sock>();
    sk->sk_prot = &prot;
    // The message's bytes are charged against a forward allocation of
    // two pages, which leaves a page and more free after the pop.
    constexpr int TWO_PAGES = 2 * 4096;
    sk->sk_forward_alloc = TWO_PAGES - 300;
    sk_msg msg;
    build(&msg, 3, 100);
    msg.sk = sk.get();
    ASSERT_EQ(call(bpf_msg_pop_data_proto, &msg, 0, 200), 0);
    EXPECT_EQ(msg.sg.size, 100u);
    EXPECT_LT(sk->sk_forward_alloc, 4096) << "whole free pages go back to the protocol";
    EXPECT_GE(sk->sk_forward_alloc, 0);
    msg.sk = nullptr;
    sk_msg_free_nocharge(nullptr, &msg);
}

}  // namespace
}  // namespace msglayouttest
