// Program arrays: the shared empty array, lengths and id copies that skip
// the placeholder, and updates that count real entries only.
#include <orvek/bpf_jit.h>
#include <orvek/errno.h>
#include <orvek/rcupdate.h>

#include "bpf_support.h"

namespace bpf_prog_array_tests {
namespace {

using namespace bpf_test;
using orvek::u32;

// The programs carry ids 100 to 103, so an id read back names its slot: 101 is progs[1].
struct Array : ::testing::Test {
    orvek::bpf_prog_aux aux[4] = {};
    orvek::bpf_prog progs[4] = {};
    void SetUp() override
    {
        for (int i = 0; i < 4; i++) {
            progs[i].aux = &aux[i];
            aux[i].id = u32(100 + i);
        }
    }
    orvek::bpf_prog_array* make(int n)
    {
        // With n of 0 this would hand back the shared empty array, so callers that delete or
        // update pass at least 1.
        orvek::bpf_prog_array* a = orvek::bpf_prog_array_alloc(u32(n), orvek::GFP_KERNEL);
        for (int i = 0; i < n; i++)
            a->items[i].prog = &progs[i];
        return a;
    }
    std::vector<u32> ids(u32 cnt, long* ret)
    {
        // One element more than asked for, prefilled with 0xffffffff: a copy that writes past cnt,
        // or leaves a slot untouched, shows in the result.
        std::vector<u32> out(cnt + 1, 0xffffffff);
        put_bytes(UBASE, out.data(), out.size() * 4);
        *ret = orvek::bpf_prog_array_copy_to_user(
            a_, reinterpret_cast<u32*>(UBASE), cnt);
        get_bytes(UBASE, out.data(), out.size() * 4);
        return out;
    }
    orvek::bpf_prog_array* a_ = nullptr;
};

TEST_F(Array, TheEmptyArrayIsSharedAndNeverFreed)
{
    orvek::bpf_prog_array* e1 = orvek::bpf_prog_array_alloc(0, orvek::GFP_KERNEL);
    orvek::bpf_prog_array* e2 = orvek::bpf_prog_array_alloc(0, orvek::GFP_KERNEL);
    EXPECT_EQ(e1, e2);
    EXPECT_EQ(orvek::bpf_prog_array_length(e1), 0);
    EXPECT_EQ(e1->items[0].prog, nullptr);
    // Neither free may release anything. The barrier lets a wrongly queued callback run before the
    // array is asked for again.
    orvek::bpf_prog_array_free(e1);
    orvek::bpf_prog_array_free(nullptr);
    orvek::rcu_barrier();
    EXPECT_EQ(orvek::bpf_prog_array_alloc(0, orvek::GFP_KERNEL), e1);
    EXPECT_EQ(orvek::bpf_prog_array_update_at(e1, 0, &progs[0]), -ENOENT);
}

TEST_F(Array, DeletingTheMiddleEntryThenUpdatingIndexOneReplacesTheThird)
{
    a_ = make(3);
    ASSERT_EQ(orvek::bpf_prog_array_delete_safe_at(a_, 1), 0);
    EXPECT_EQ(orvek::bpf_prog_array_length(a_), 2);
    // The placeholder answers 1 without looking at its input.
    EXPECT_EQ(a_->items[1].prog->bpf_func(nullptr, nullptr), 1u);
    // The slots now hold progs[0], the placeholder and progs[2]. Index 1 counts real entries, so
    // it lands in slot 2 and leaves the placeholder in place.
    ASSERT_EQ(orvek::bpf_prog_array_update_at(a_, 1, &progs[3]), 0);
    EXPECT_EQ(a_->items[2].prog, &progs[3]);
    EXPECT_EQ(a_->items[0].prog, &progs[0]);
    EXPECT_EQ(orvek::bpf_prog_array_update_at(a_, 2, &progs[3]), -ENOENT);
    EXPECT_EQ(orvek::bpf_prog_array_update_at(a_, -1, &progs[3]), -EINVAL);
    orvek::bpf_prog_array_free(a_);
    orvek::rcu_barrier();
}

TEST_F(Array, IdCopiesSkipThePlaceholderAndReportWhatDidNotFit)
{
    a_ = make(2);
    ASSERT_EQ(orvek::bpf_prog_array_delete_safe_at(a_, 0), 0);
    long ret;
    auto out = ids(1, &ret);
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(out[0], 101u);
    EXPECT_EQ(out[1], 0xffffffffu);
    orvek::bpf_prog_array_free(a_);

    a_ = make(2);
    // Two ids meet room for one: the first is still copied, and the error tells of the other.
    out = ids(1, &ret);
    EXPECT_EQ(ret, -ENOSPC);
    EXPECT_EQ(out[0], 100u);
    // With room to spare the copy writes a zero after the last id, replacing the 0xffffffff put
    // there beforehand.
    out = ids(3, &ret);
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(out[0], 100u);
    EXPECT_EQ(out[1], 101u);
    EXPECT_EQ(out[2], 0u);
    EXPECT_EQ(orvek::bpf_prog_array_copy_to_user(a_, reinterpret_cast<u32*>(0x1000), 2), -EFAULT);
    orvek::bpf_prog_array_free(a_);
    orvek::rcu_barrier();
}

}  // namespace
}  // namespace bpf_prog_array_tests
