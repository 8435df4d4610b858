// kvmalloc: kmalloc first; the virtually contiguous fall-back only above one
// page and only for requests that may sleep.
#include <gtest/gtest.h>

#include <orvek/gfp.h>
#include <orvek/slab.h>
#include <orvek/vmalloc.h>

namespace orvek {
// The label ties this declaration to the __real_ symbol that the linker's --wrap option provides;
// C++ mangling would otherwise change the name.
void* __real__ZN5orvek14__kmalloc_nodeEjNS_5gfp_tEi(size_t, gfp_t, int)
    __asm__("__real__ZN5orvek14__kmalloc_nodeEjNS_5gfp_tEi");
}

namespace {

bool kmalloc_fails;
int vmalloc_calls;
// Only its address matters: a result equal to it came from the fall-back.
alignas(8) char vmalloc_block[8];

}  // namespace

// Calls to __kmalloc_node land here and go on to the real one unless a test asks for failure.
extern "C" void* __wrap__ZN5orvek14__kmalloc_nodeEjNS_5gfp_tEi(size_t size, orvek::gfp_t gfp, int node)
{
    if (kmalloc_fails)
        return nullptr;
    return orvek::__real__ZN5orvek14__kmalloc_nodeEjNS_5gfp_tEi(size, gfp, node);
}

extern "C" void* __wrap__ZN5orvek18vmalloc_node_flagsEmNS_5gfp_tEi(unsigned long, orvek::gfp_t, int)
{
    ++vmalloc_calls;
    return vmalloc_block;
}

namespace {

// Failure is the default within a test. TearDown switches it off again so that allocations outside
// these tests succeed.
struct Kvmalloc : ::testing::Test {
    void SetUp() override
    {
        kmalloc_fails = true;
        vmalloc_calls = 0;
    }
    void TearDown() override { kmalloc_fails = false; }
};

TEST_F(Kvmalloc, OnePageNeverFallsBack)
{
    EXPECT_EQ(orvek::kvmalloc_node(4096, orvek::GFP_KERNEL, 0), nullptr);
    EXPECT_EQ(vmalloc_calls, 0);
}

TEST_F(Kvmalloc, MoreThanAPageFallsBackWhenItMaySleep)
{
    EXPECT_EQ(orvek::kvmalloc_node(4097, orvek::GFP_KERNEL, 0), vmalloc_block);
    EXPECT_EQ(vmalloc_calls, 1);
    // 8192 is large enough, but an atomic request may not sleep, so the count stays at 1.
    EXPECT_EQ(orvek::kvmalloc_node(8192, orvek::GFP_ATOMIC, 0), nullptr);
    EXPECT_EQ(vmalloc_calls, 1);
}

TEST_F(Kvmalloc, KmallocIsTriedFirst)
{
    kmalloc_fails = false;
    void* p = orvek::kvmalloc_node(4097, orvek::GFP_KERNEL, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_NE(p, vmalloc_block);
    EXPECT_EQ(vmalloc_calls, 0);
    orvek::kfree(p);
}

}  // namespace
