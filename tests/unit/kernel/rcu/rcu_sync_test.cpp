// rcu_sync: writers that share grace periods with each other.
#include <string>

#include <orvek/rcu_sync.h>

#include "rcu_support.h"

namespace {

using rcu_test::RcuTest;

// ---- rcu_sync ---------------------------------------------------------------------

class RcuSyncTest : public RcuTest {
protected:
    void SetUp() override
    {
        // The base fixture registers the soft interrupt and starts RCU first, because entering and
        // leaving rs depends on grace periods.
        RcuTest::SetUp();
        orvek::rcu_sync_init(&rs);
    }
    void TearDown() override
    {
        orvek::rcu_sync_dtor(&rs);
        EXPECT_TRUE(orvek::rcu_sync_is_idle(&rs));
        RcuTest::TearDown();
    }
    orvek::rcu_sync rs;
};

TEST_F(RcuSyncTest, NestedWritersShareOneGracePeriodEachWay)
{
    unsigned long before = orvek::get_state_synchronize_rcu();
    orvek::rcu_sync_enter(&rs);
    EXPECT_EQ(rs.gp_state, orvek::SYNC_PASSED);
    // The cookie grows by 2 for each grace period, so a start value of 2 must read 4 here. The
    // nested enter below adds nothing.
    EXPECT_EQ(orvek::get_state_synchronize_rcu(), before + 2) << "one synchronous grace period";
    orvek::rcu_sync_enter(&rs);
    EXPECT_EQ(orvek::get_state_synchronize_rcu(), before + 2);
    orvek::rcu_sync_exit(&rs);
    EXPECT_EQ(rs.gp_state, orvek::SYNC_PASSED);
    orvek::rcu_sync_exit(&rs);
    // Only the last exit queues the callback. The state stays at SYNC_EXIT until a grace period
    // runs it.
    EXPECT_EQ(rs.gp_state, orvek::SYNC_EXIT);
    grace_period();
    EXPECT_EQ(rs.gp_state, orvek::SYNC_IDLE);
}

TEST_F(RcuSyncTest, EnterBeforeTheExitCallbackDoesNotWait)
{
    orvek::rcu_sync_enter(&rs);
    orvek::rcu_sync_exit(&rs);
    unsigned long before = orvek::get_state_synchronize_rcu();
    orvek::rcu_sync_enter(&rs);
    EXPECT_EQ(orvek::get_state_synchronize_rcu(), before) << "no grace period waited for";
    EXPECT_EQ(rs.gp_state, orvek::SYNC_EXIT);
    grace_period();
    // The callback of the earlier exit finds a writer inside again, so it goes to SYNC_PASSED
    // instead of SYNC_IDLE.
    EXPECT_EQ(rs.gp_state, orvek::SYNC_PASSED);
    orvek::rcu_sync_exit(&rs);
    grace_period();
}

TEST_F(RcuSyncTest, ExitEnterExitReplaysTheCallbackOnce)
{
    orvek::rcu_sync_enter(&rs);
    orvek::rcu_sync_exit(&rs);
    orvek::rcu_sync_enter(&rs);
    orvek::rcu_sync_exit(&rs);
    // The record rs.cb is still queued from the first exit and cannot be queued twice. The second
    // exit therefore only notes a replay, and the callback queues itself again, which takes a
    // second grace period.
    EXPECT_EQ(rs.gp_state, orvek::SYNC_REPLAY);
    grace_period();
    EXPECT_EQ(rs.gp_state, orvek::SYNC_EXIT);
    grace_period();
    EXPECT_EQ(rs.gp_state, orvek::SYNC_IDLE);
}

TEST_F(RcuSyncTest, SecondWriterWaitsWhileTheFirstIsEntering)
{
    // The first writer's grace period is a real one here: the second writer
    // arrives while the state is still "entering".
    rs.gp_state = orvek::SYNC_ENTER;
    // Stands for the first writer, which never calls rcu_sync_enter here.
    rs.gp_count = 1;
    bool entered = false;
    spawn([&] {
        orvek::rcu_sync_enter(&rs);
        entered = true;
        orvek::rcu_sync_exit(&rs);
    });
    run_until_idle();
    EXPECT_FALSE(entered);
    orvek::rcu_sync_func(&rs.cb);  // the first writer's grace period ends
    run_until_idle();
    EXPECT_TRUE(entered);
    // Balances the count set by hand above. The thread's own exit removed only its own entry, and
    // TearDown expects the idle state.
    orvek::rcu_sync_exit(&rs);
    grace_period();
}

}  // namespace
