// The FIB notifier chain: a listener registering while a family keeps
// changing is replayed at most five times, then refused; a replay error
// leaves it unregistered; a family registers once per namespace; listener
// results come back as errors.
#include <gtest/gtest.h>

#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fib_notifier.h>
#include <orvek/net_namespace.h>
#include <orvek/notifier.h>

using namespace orvek;

namespace {

struct fake_family {
    unsigned int seq = 0;
    bool change_during_replay = false;
    int replay_error = 0;
    int replays = 0;
};
fake_family fam;
// A family number no subsystem of this system registers (IPv4 is 2).
constexpr int FAKE_FAMILY = 7;

unsigned int fake_seq_read(struct net*) { return fam.seq; }

int fake_dump(struct net*, notifier_block* nb, netlink_ext_ack*)
{
    fam.replays++;
    if (fam.replay_error)
        return fam.replay_error;
    fib_notifier_info info{.family = FAKE_FAMILY, .extack = nullptr};
    int err = call_fib_notifier(nb, FIB_EVENT_ENTRY_REPLACE, &info);
    if (fam.change_during_replay)
        fam.seq++;  // a route changed while the listener was being replayed
    return err;
}

const fib_notifier_ops fake_tmpl = {
    .family = FAKE_FAMILY,
    .list = {},
    .fib_seq_read = fake_seq_read,
    .fib_dump = fake_dump,
    .owner = nullptr,
    .rcu = {},
};

struct listener {
    notifier_block nb{};
    int events = 0;
    int cleanups = 0;
    int answer = NOTIFY_DONE;
};
listener* as_listener(notifier_block* nb) { return reinterpret_cast<listener*>(nb); }
// Counts the fake family's events only: the replay also brings the other
// families' rules and routes (the IPv4 default rules).
int listener_call(notifier_block* nb, unsigned long, void* ptr)
{
    if (static_cast<fib_notifier_info*>(ptr)->family == FAKE_FAMILY)
        as_listener(nb)->events++;
    return as_listener(nb)->answer;
}
void listener_cleanup(notifier_block* nb) { as_listener(nb)->cleanups++; }

class FibNotifier : public ::testing::Test {
protected:
    fib_notifier_ops* ops = nullptr;
    void SetUp() override
    {
        fam = {};
        ops = fib_notifier_ops_register(&fake_tmpl, &init_net);
        ASSERT_FALSE(IS_ERR(ops));
    }
    void TearDown() override { fib_notifier_ops_unregister(ops); }
};

TEST_F(FibNotifier, ConsistentReplayRegistersAtOnce)
{
    listener l;
    l.nb.notifier_call = listener_call;
    EXPECT_EQ(register_fib_notifier(&init_net, &l.nb, listener_cleanup, nullptr), 0);
    EXPECT_EQ(fam.replays, 1);
    EXPECT_EQ(l.events, 1);
    fib_notifier_info info{.family = FAKE_FAMILY, .extack = nullptr};
    EXPECT_EQ(call_fib_notifiers(&init_net, FIB_EVENT_ENTRY_DEL, &info), 0);
    EXPECT_EQ(l.events, 2);
    // A listener that stops the chain with an error is heard as that error.
    l.answer = notifier_from_errno(-EINVAL);
    EXPECT_EQ(call_fib_notifiers(&init_net, FIB_EVENT_ENTRY_DEL, &info), -EINVAL);
    EXPECT_EQ(unregister_fib_notifier(&init_net, &l.nb), 0);
    EXPECT_EQ(call_fib_notifiers(&init_net, FIB_EVENT_ENTRY_DEL, &info), 0);
    EXPECT_EQ(l.cleanups, 0);
}

TEST_F(FibNotifier, ChangesDuringEveryReplayEndInEbusyAfterFive)
{
    listener l;
    l.nb.notifier_call = listener_call;
    fam.change_during_replay = true;
    EXPECT_EQ(register_fib_notifier(&init_net, &l.nb, listener_cleanup, nullptr), -EBUSY);
    EXPECT_EQ(fam.replays, 5);
    EXPECT_EQ(l.cleanups, 5);
    // Not registered: later changes do not reach it.
    int seen = l.events;
    fib_notifier_info info{.family = FAKE_FAMILY, .extack = nullptr};
    call_fib_notifiers(&init_net, FIB_EVENT_ENTRY_DEL, &info);
    EXPECT_EQ(l.events, seen);
}

TEST_F(FibNotifier, ReplayErrorLeavesTheListenerUnregistered)
{
    listener l;
    l.nb.notifier_call = listener_call;
    fam.replay_error = -ENOSPC;
    EXPECT_EQ(register_fib_notifier(&init_net, &l.nb, listener_cleanup, nullptr), -ENOSPC);
    EXPECT_EQ(fam.replays, 1);
    fib_notifier_info info{.family = FAKE_FAMILY, .extack = nullptr};
    call_fib_notifiers(&init_net, FIB_EVENT_ENTRY_DEL, &info);
    EXPECT_EQ(l.events, 0);
}

TEST_F(FibNotifier, OneRecordPerFamilyAndNamespace)
{
    fib_notifier_ops* again = fib_notifier_ops_register(&fake_tmpl, &init_net);
    EXPECT_EQ(PTR_ERR(again), -EEXIST);
}

}  // namespace
