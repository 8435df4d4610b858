/*
 * Drives do_membarrier and its two helpers directly on the test's own task and checks return
 * values along with the state word kept in the mm and its copy in the run queue. Registrations
 * build up in the mm within one test, so the order of calls matters.
 */
#include <gtest/gtest.h>

#include <orvek/mm_types.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>

#include "sched.h"

namespace {

// The test's own task borrows an address space for the calls.
class Membarrier : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved = orvek::current->mm;
        orvek::current->mm = &mm;
        // The run queue outlives the fixture, so a value left by an earlier test would show up
        // here.
        orvek::this_rq()->membarrier_state = 0;
    }
    // mm dies with the fixture; current must not keep pointing at it.
    void TearDown() override { orvek::current->mm = saved; }
    orvek::mm_struct mm = {};
    orvek::mm_struct* saved = nullptr;
};

TEST_F(Membarrier, QueryGlobalAndBadCommands)
{
    // The mask of accepted commands: 1 + 2 + 4 + 8 + 16 + 32 + 64 + 512 = 639, hence 128 and 256
    // fail below.
    EXPECT_EQ(orvek::do_membarrier(0, 0, 0), 639);
    EXPECT_EQ(orvek::do_membarrier(1, 0, 0), 0);
    EXPECT_EQ(orvek::do_membarrier(2, 0, 0), 0);
    for (int cmd : {128, 256, 3, 1024, -1})
        EXPECT_EQ(orvek::do_membarrier(cmd, 0, 0), -EINVAL) << cmd;
    EXPECT_EQ(orvek::do_membarrier(0, 1, 0), -EINVAL);
}

TEST_F(Membarrier, PrivateExpeditedNeedsRegistration)
{
    EXPECT_EQ(orvek::do_membarrier(8, 0, 0), -1);
    EXPECT_EQ(orvek::do_membarrier(32, 0, 0), -1);
    EXPECT_EQ(orvek::do_membarrier(16, 0, 0), 0);
    EXPECT_EQ(orvek::atomic_read(&mm.membarrier_state), 0x3);
    EXPECT_EQ(orvek::this_rq()->membarrier_state, 0x2);
    EXPECT_EQ(orvek::do_membarrier(8, 0, 0), 0);
    // Registering twice succeeds.
    EXPECT_EQ(orvek::do_membarrier(16, 0, 0), 0);
    EXPECT_EQ(orvek::do_membarrier(64, 0, 0), 0);
    EXPECT_EQ(orvek::atomic_read(&mm.membarrier_state), 0x33);
    EXPECT_EQ(orvek::do_membarrier(32, 0, 0), 0);
}

TEST_F(Membarrier, GetRegistrationsAndExec)
{
    EXPECT_EQ(orvek::do_membarrier(512, 0, 0), 0);
    EXPECT_EQ(orvek::do_membarrier(16, 0, 0), 0);
    EXPECT_EQ(orvek::do_membarrier(4, 0, 0), 0);
    // The two registered commands or'ed: 16 + 4.
    EXPECT_EQ(orvek::do_membarrier(512, 0, 0), 20);
    orvek::membarrier_exec_mmap(&mm);
    EXPECT_EQ(orvek::atomic_read(&mm.membarrier_state), 0);
    EXPECT_EQ(orvek::this_rq()->membarrier_state, 0);
}

TEST_F(Membarrier, AdoptingAnAddressSpaceMirrorsItsState)
{
    orvek::atomic_set(&mm.membarrier_state, 0x5);
    orvek::membarrier_update_current_mm(&mm);
    EXPECT_EQ(orvek::this_rq()->membarrier_state, 0x5);
    // A null mm clears the copy.
    orvek::membarrier_update_current_mm(nullptr);
    EXPECT_EQ(orvek::this_rq()->membarrier_state, 0);
}

}  // namespace
