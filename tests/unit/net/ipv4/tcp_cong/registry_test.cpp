// The congestion-control registry and a socket's algorithm: required hooks,
// duplicates, lookup3 keys against an independent oracle, the available,
// allowed and default lists, the privilege rules of a socket's choice, the
// ECN rule, a route's algorithm for a passive open's child; Reno and the
// window-growth helpers.
#include <cstring>
#include <string>

#include "cong_fixture.h"
#include "support/as_caller.h"

#include <orvek/capability_abi.h>
#include <orvek/cred.h>
#include <orvek/dst.h>
#include <orvek/errno.h>
#include <orvek/inet_ecn.h>
#include <orvek/inet_sock.h>

namespace congtest {
namespace {

using test_support::as_caller;

// Holds the key expected for a name on each byte order; host_key picks the one that the running
// machine must produce.
struct oracle_key {
    const char* name;
    u32 big_endian;
    u32 little_endian;
};
// The rows come from the file that the build names in ORVEK_CA_KEYS. Each must give name,
// big-endian key and little-endian key in the order of the fields, because the initialisation goes
// by position.
const oracle_key oracle_keys[] = {
#include ORVEK_CA_KEYS
};

u32 host_key(const oracle_key& k)
{
    return __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? k.big_endian : k.little_endian;
}

u32 test_ssthresh(struct sock*) { return 2; }
void test_cong_avoid(struct sock*, u32, u32) {}
void test_cong_control(struct sock*, const rate_sample*) {}
// Returns the current window, so an undo through this hook changes nothing.
u32 test_undo(struct sock* sk) { return tcp_snd_cwnd(tcp_sk(sk)); }

// Neither this counter nor the state below is reset by the fixture; a test that reads the counter
// must zero it first.
int state_calls;
u8 state_seen_before;
// Ignores the new state it is passed and records the one still stored in the socket. That tells a
// caller whether the hook ran before or after the store.
void test_set_state(struct sock* sk, u8) { state_seen_before = inet_csk(sk)->ca_state, state_calls++; }

// Builds a record that registration accepts. It is returned by value, but the registry and the
// sockets keep its address, so the caller's copy must stay in place until it is unregistered.
tcp_congestion_ops make_ops(const char* name, u32 flags = 0)
{
    tcp_congestion_ops ops = {};
    ops.ssthresh = test_ssthresh;
    ops.cong_avoid = test_cong_avoid;
    ops.undo_cwnd = test_undo;
    ops.set_state = test_set_state;
    ops.flags = flags;
    // The record starts zeroed and the copy stops one byte short, so the name stays terminated
    // even when it is cut.
    std::strncpy(ops.name, name, TCP_CA_NAME_MAX - 1);
    return ops;
}

std::string available()
{
    char buf[256];
    tcp_get_available_congestion_control(buf, sizeof(buf));
    return buf;
}

std::string allowed()
{
    char buf[256];
    tcp_get_allowed_congestion_control(buf, sizeof(buf));
    return buf;
}

// Copies the text into a writable array, so callers can pass literals and c_str(). strncpy leaves
// no terminator for 255 characters or more, hence the explicit zero at the end.
int set_allowed(const char* text)
{
    char buf[256];
    std::strncpy(buf, text, sizeof(buf) - 1);
    buf[sizeof(buf) - 1] = 0;
    return tcp_set_allowed_congestion_control(buf);
}

// Puts the allowed list back after each case. It does not restore the default algorithm, so a case
// that depends on the default sets it itself.
class CongRegistry : public CongTest {
protected:
    void SetUp() override
    {
        CongTest::SetUp();
        saved_allowed_ = allowed();
    }
    void TearDown() override
    {
        CongTest::TearDown();
        // Replacing the list also takes back the openness that a case gave by setting a default.
        // One unknown name would refuse the whole list, so the saved names must still be
        // registered here.
        EXPECT_EQ(set_allowed(saved_allowed_.c_str()), 0);
    }
    std::string saved_allowed_;
};

// Late in start-up CUBIC becomes the default, which opens it to all beside
// Reno.
TEST_F(CongRegistry, BootRegistersRenoThenCubicAndMakesCubicTheOpenDefault)
{
    // The comparison is of the exact text, so it also fixes the order: names are listed as they
    // were registered.
    EXPECT_EQ(available(), "reno cubic");
    EXPECT_EQ(allowed(), "reno cubic");
    EXPECT_EQ(tcp_reno.flags, TCP_CONG_NON_RESTRICTED);
}

TEST_F(CongRegistry, RecordsWithoutTheRequiredHooksAreRefused)
{
    struct hole_case {
        const char* what;
        // Turns a complete record into the one under test. The lambdas capture nothing, which lets
        // them convert to this plain function pointer.
        void (*punch)(tcp_congestion_ops*);
        int result;
    };
    // The last two rows belong together: without cong_avoid a record is refused, unless
    // cong_control stands in for it.
    const hole_case cases[] = {
        {"no ssthresh", [](tcp_congestion_ops* o) { o->ssthresh = nullptr; }, -EINVAL},
        {"no undo_cwnd", [](tcp_congestion_ops* o) { o->undo_cwnd = nullptr; }, -EINVAL},
        {"no growth hook", [](tcp_congestion_ops* o) { o->cong_avoid = nullptr; }, -EINVAL},
        {"cong_control alone",
         [](tcp_congestion_ops* o) {
             o->cong_avoid = nullptr;
             o->cong_control = test_cong_control;
         },
         0},
    };
    for (const auto& c : cases) {
        // A fresh record for each row, so one row's hole does not carry over to the next. An
        // accepted one must be unregistered before the iteration ends, as the registry would
        // otherwise point at a dead local.
        tcp_congestion_ops ops = make_ops("t_hole");
        c.punch(&ops);
        EXPECT_EQ(tcp_register_congestion_control(&ops), c.result) << c.what;
        EXPECT_EQ(available(), c.result ? "reno cubic" : "reno cubic t_hole") << c.what;
        if (c.result == 0)
            tcp_unregister_congestion_control(&ops);
    }
    EXPECT_EQ(available(), "reno cubic");
}

TEST_F(CongRegistry, ADuplicateNameIsRefusedAndTheListKeepsOneCopy)
{
    tcp_congestion_ops a = make_ops("t_a");
    // A separate record with the same name: the refusal goes by name, not by address.
    tcp_congestion_ops again = make_ops("t_a");
    ASSERT_EQ(tcp_register_congestion_control(&a), 0);
    EXPECT_EQ(tcp_register_congestion_control(&again), -EEXIST);
    tcp_congestion_ops reno_twin = make_ops("reno");
    EXPECT_EQ(tcp_register_congestion_control(&reno_twin), -EEXIST);
    EXPECT_EQ(available(), "reno cubic t_a");
    tcp_unregister_congestion_control(&a);
    EXPECT_EQ(available(), "reno cubic");
    bool ecn;
    // Once unregistered, the name has no key. ecn is only an output here and is not read.
    EXPECT_EQ(tcp_ca_get_key_by_name(&init_net, "t_a", &ecn), TCP_CA_UNSPEC);
}

TEST_F(CongRegistry, KeysAreLookup3OfTheWholeNameSeededWithItsLength)
{
    std::vector<tcp_congestion_ops> mine;
    // The registry holds pointers to the elements, so the vector must not reallocate while it
    // grows. At most one record per oracle row is added, which this capacity covers.
    mine.reserve(std::size(oracle_keys));
    for (const auto& k : oracle_keys) {
        bool ecn;
        // A name that is already registered yields a non-zero key and is skipped, since
        // registering it again would give -EEXIST. The records added for names starting with f
        // need ECN, which the second loop checks.
        if (!tcp_ca_get_key_by_name(&init_net, k.name, &ecn)) {
            mine.push_back(make_ops(k.name, k.name[0] == 'f' ? TCP_CONG_NEEDS_ECN : 0));
            ASSERT_EQ(tcp_register_congestion_control(&mine.back()), 0) << k.name;
        }
    }
    for (const auto& k : oracle_keys) {
        // Starts true so that a lookup which failed to write it would show up on the names that
        // need no ECN.
        bool ecn = true;
        EXPECT_EQ(tcp_ca_get_key_by_name(&init_net, k.name, &ecn), host_key(k)) << k.name;
        EXPECT_EQ(ecn, k.name[0] == 'f') << k.name;
        tcp_congestion_ops* ca = tcp_ca_find_key(host_key(k));
        ASSERT_NE(ca, nullptr) << k.name;
        EXPECT_STREQ(ca->name, k.name);
        char name[TCP_CA_NAME_MAX] = {};
        // On success the call returns the caller's own buffer, and for an unknown key null.
        EXPECT_EQ(tcp_ca_get_name_by_key(host_key(k), name), name);
        EXPECT_STREQ(name, k.name);
    }
    EXPECT_EQ(tcp_ca_find_key(0x12345678u), nullptr);
    char name[TCP_CA_NAME_MAX];
    EXPECT_EQ(tcp_ca_get_name_by_key(0x12345678u, name), nullptr);
    // Must run before the vector is destroyed, because the registry still points into it.
    for (auto& ops : mine)
        tcp_unregister_congestion_control(&ops);
}

TEST_F(CongRegistry, AllowedListIsReplacedWholeOrNotAtAll)
{
    tcp_congestion_ops a = make_ops("t_a");
    ASSERT_EQ(tcp_register_congestion_control(&a), 0);
    ASSERT_EQ(set_allowed("reno"), 0);
    // One unknown name: nothing changes.
    EXPECT_EQ(set_allowed("t_a vegas"), -ENOENT);
    // t_a was valid and came first, yet it was not opened: the names are all looked up before a
    // flag changes.
    EXPECT_EQ(allowed(), "reno");
    EXPECT_EQ(set_allowed("cubic t_a"), 0);
    EXPECT_EQ(allowed(), "cubic t_a");
    // The allowed list has no storage of its own. It is the set of records carrying this flag, so
    // leaving reno out of the new list clears the flag on it.
    EXPECT_EQ(tcp_reno.flags & TCP_CONG_NON_RESTRICTED, 0u);
    // The scan stops at the first empty word.
    EXPECT_EQ(set_allowed("reno  t_a"), 0);
    // The two spaces make an empty word after reno. The call still succeeds, but t_a behind it is
    // not reached.
    EXPECT_EQ(allowed(), "reno");
    EXPECT_EQ(set_allowed("reno"), 0);
    tcp_unregister_congestion_control(&a);
}

TEST_F(CongRegistry, SettingTheDefaultOpensItToEveryUser)
{
    tcp_congestion_ops a = make_ops("t_a");
    ASSERT_EQ(tcp_register_congestion_control(&a), 0);
    ASSERT_EQ(set_allowed("reno"), 0);
    EXPECT_EQ(tcp_set_default_congestion_control(&init_net, "vegas"), -ENOENT);
    ASSERT_EQ(tcp_set_default_congestion_control(&init_net, "t_a"), 0);
    char name[TCP_CA_NAME_MAX];
    tcp_get_default_congestion_control(&init_net, name);
    EXPECT_STREQ(name, "t_a");
    // The list was just set to reno alone, so t_a can only have been opened by becoming the
    // default.
    EXPECT_EQ(allowed(), "reno t_a");
    // A new socket takes the default.
    struct sock* sk = new_sock();
    EXPECT_EQ(inet_csk(sk)->ca_ops, &a);
    // The record is a local, so the socket and the default must both let go of it before it is
    // unregistered. Cleanup runs while ca_ops still names t_a; pointing the socket at Reno
    // afterwards leaves it a record that outlives the case.
    tcp_cleanup_congestion_control(sk);
    inet_csk(sk)->ca_ops = &tcp_reno;
    ASSERT_EQ(tcp_set_default_congestion_control(&init_net, "reno"), 0);
    tcp_unregister_congestion_control(&a);
}

// The last argument of tcp_set_congestion_control says whether the caller counts as an
// administrator. The block with as_caller lowers the thread's own credentials as well.
TEST_F(CongRegistry, ASocketsChoiceFollowsThePrivilegeAndRouteRules)
{
    // Reno the default (an earlier case may have left another), and the only
    // algorithm a user may choose.
    ASSERT_EQ(tcp_set_default_congestion_control(&init_net, "reno"), 0);
    ASSERT_EQ(set_allowed("reno"), 0);
    struct sock* sk = new_sock();
    inet_connection_sock* icsk = inet_csk(sk);
    EXPECT_EQ(icsk->ca_ops, &tcp_reno);
    // An unknown name: an administrator's lookup asks for its module, a
    // user's asks for nothing.
    EXPECT_EQ(tcp_set_congestion_control(sk, "vegas", true, true), -ENOENT);
    EXPECT_EQ(module_requests(), std::vector<std::string>{"tcp_vegas"});
    // Emptied so that the later check sees only what the unprivileged lookup asked for.
    module_requests().clear();
    {
        // Until the closing brace the thread runs as user and group 1000 with an empty capability
        // set.
        as_caller user(make_kuid(&init_user_ns, 1000), make_kgid(&init_user_ns, 1000), 0);
        EXPECT_EQ(tcp_set_congestion_control(sk, "vegas", true, false), -ENOENT);
        // A restricted algorithm needs the administrator.
        EXPECT_EQ(tcp_set_congestion_control(sk, "cubic", true, false), -EPERM);
    }
    EXPECT_TRUE(module_requests().empty());
    EXPECT_EQ(icsk->ca_ops, &tcp_reno);
    ASSERT_EQ(tcp_set_congestion_control(sk, "cubic", true, true), 0);
    EXPECT_STREQ(icsk->ca_ops->name, "cubic");
    EXPECT_TRUE(icsk->ca_setsockopt);
    // The current algorithm's name is taken even though it is restricted.
    EXPECT_EQ(tcp_set_congestion_control(sk, "cubic", false, false), 0);
    // A route that fixes the algorithm refuses every change.
    icsk->ca_dst_locked = 1;
    // Reno is open to users and the caller is an administrator here, so the lock alone causes the
    // refusal.
    EXPECT_EQ(tcp_set_congestion_control(sk, "reno", false, true), -EPERM);
    icsk->ca_dst_locked = 0;
    EXPECT_EQ(tcp_set_congestion_control(sk, "reno", false, false), 0);
    EXPECT_EQ(icsk->ca_ops, &tcp_reno);
}

// The child of a passive open takes the algorithm its route names, fixed
// against later changes when the route locks the metric; without one (or
// with a key nobody registered) it keeps what the listener's user chose, or
// takes the default.
TEST_F(CongRegistry, ARoutesAlgorithmMetricChoosesAndMayFixAChildsAlgorithm)
{
    char saved_default[TCP_CA_NAME_MAX];
    tcp_get_default_congestion_control(&init_net, saved_default);
    ASSERT_EQ(tcp_set_default_congestion_control(&init_net, "reno"), 0);
    bool ecn = false;
    const u32 cubic_key = tcp_ca_get_key_by_name(&init_net, "cubic", &ecn);
    ASSERT_NE(cubic_key, TCP_CA_UNSPEC);
    // One row gives the route's metric, the choice inherited from the listener, and the algorithm
    // and lock the child must end with.
    struct child_case {
        const char* what;
        u32 key;
        bool locked, user_chose_cubic;
        const char* want;
        bool want_locked;
    };
    // In the last row the route locks the metric but its key finds no algorithm, so the child
    // stays unlocked: the lock counts only together with an algorithm that was found.
    const child_case cases[] = {
        {"the route's, locked", cubic_key, true, false, "cubic", true},
        {"the route's, not locked", cubic_key, false, false, "cubic", false},
        {"no metric: the listener user's choice", TCP_CA_UNSPEC, false, true, "cubic", false},
        {"no metric: the default", TCP_CA_UNSPEC, false, false, "reno", false},
        {"a key nobody registered: the default", 0x12345678, true, false, "reno", false},
    };
    for (const auto& c : cases) {
        metrics_block m = {};
        // Metrics are numbered from one and stored from index zero, hence the minus one. The lock
        // word is a bit mask by metric number, so the shift below takes RTAX_CC_ALGO without it.
        m.metrics[RTAX_CC_ALGO - 1] = c.key;
        if (c.locked)
            m.metrics[RTAX_LOCK - 1] = 1u << RTAX_CC_ALGO;
        dst_entry route = {};
        // The word carries the block's address and a flag in its low bits, which the block's
        // alignment leaves free. It points at a local, so the route is valid only within this
        // iteration.
        route.metrics_word = reinterpret_cast<unsigned long>(&m) | metrics_read_only;
        struct sock* child = new_sock();
        inet_connection_sock* icsk = inet_csk(child);
        // What the clone of the listener carried.
        if (c.user_chose_cubic) {
            ASSERT_EQ(tcp_set_congestion_control(child, "cubic", false, true), 0) << c.what;
            icsk->ca_setsockopt = 1;
        }
        tcp_ca_openreq_child(child, &route);
        EXPECT_STREQ(icsk->ca_ops->name, c.want) << c.what;
        EXPECT_EQ(bool(icsk->ca_dst_locked), c.want_locked) << c.what;
        EXPECT_EQ(icsk->ca_state, TCP_CA_Open) << c.what;
        // A fixed algorithm refuses every change, the administrator's too.
        const int change = tcp_set_congestion_control(child, "reno", false, true);
        // Rows that already ended on reno succeed too, since choosing the current algorithm is
        // accepted.
        EXPECT_EQ(change, c.want_locked ? -EPERM : 0) << c.what;
    }
    EXPECT_EQ(tcp_set_default_congestion_control(&init_net, saved_default), 0);
}

TEST_F(CongRegistry, ARecordThatNeedsEcnMarksTheSocketsTraffic)
{
    // The second flag has nothing to do with ECN: it lets the unprivileged choice below succeed.
    tcp_congestion_ops ecn = make_ops("t_ecn", TCP_CONG_NEEDS_ECN | TCP_CONG_NON_RESTRICTED);
    ASSERT_EQ(tcp_register_congestion_control(&ecn), 0);
    struct sock* sk = new_sock();
    inet_sk(sk)->tos = 0x10;
    ASSERT_EQ(tcp_set_congestion_control(sk, "t_ecn", false, false), 0);
    // ECN takes the two low bits of the byte: 0x10 becomes 0x12, and the move to Reno brings it
    // back to 0x10 with the upper bits untouched.
    EXPECT_EQ(inet_sk(sk)->tos, 0x10 | INET_ECN_ECT_0);
    ASSERT_EQ(tcp_set_congestion_control(sk, "reno", false, false), 0);
    EXPECT_EQ(inet_sk(sk)->tos, 0x10);
    tcp_unregister_congestion_control(&ecn);
}

TEST_F(CongRegistry, StateChangesAreShownToTheAlgorithmFirst)
{
    tcp_congestion_ops a = make_ops("t_a", TCP_CONG_NON_RESTRICTED);
    ASSERT_EQ(tcp_register_congestion_control(&a), 0);
    struct sock* sk = new_sock();
    ASSERT_EQ(tcp_set_congestion_control(sk, "t_a", false, false), 0);
    // Zeroed after the algorithm is chosen, so only the calls made by tcp_set_ca_state count.
    state_calls = 0;
    tcp_set_ca_state(sk, TCP_CA_Recovery);
    EXPECT_EQ(state_calls, 1);
    // The hook still read Open although the socket holds Recovery afterwards, so it ran before the
    // store.
    EXPECT_EQ(state_seen_before, TCP_CA_Open);
    EXPECT_EQ(inet_csk(sk)->ca_state, TCP_CA_Recovery);
    tcp_set_ca_state(sk, TCP_CA_Open);
    // The socket has to leave the local record before that is unregistered.
    ASSERT_EQ(tcp_set_congestion_control(sk, "reno", false, false), 0);
    tcp_unregister_congestion_control(&a);
}

// ---- Reno and the helpers ----

TEST_F(CongTest, RenoGrowsBySlowStartThenOneSegmentPerWindow)
{
    // cnt is the credit of acknowledged segments carried towards the next step in avoidance.
    // max_packets_out matters only in the rows that are not window-limited.
    struct growth_case {
        const char* what;
        u32 cwnd, ssthresh, cnt, acked;
        bool cwnd_limited;
        u32 max_packets_out;
        u32 want_cwnd, want_cnt;
    };
    // Row one: 2 of 5 acked segments lift 10 to the threshold 12, and the other 3 become credit.
    // Row four: a credit of 9 at window 4 is two full windows, so 4 grows to 6 and 1 remains. In
    // the last two rows slow start needs a window below twice max_packets_out: 10 is not below 8,
    // but is below 12.
    const growth_case cases[] = {
        {"slow start to the threshold, 3 left", 10, 12, 0, 5, true, 0, 12, 3},
        {"slow start inside the threshold", 10, 100, 0, 5, true, 0, 15, 0},
        {"avoidance, a window completes", 20, 10, 19, 1, true, 0, 21, 0},
        {"avoidance, several windows at once", 4, 2, 0, 9, true, 0, 6, 1},
        {"not window-limited: no growth", 10, 100, 0, 5, false, 4, 10, 0},
        {"slow start, half the window out counts as limited", 10, 100, 0, 5, false, 6, 15, 0},
    };
    struct sock* sk = new_sock();
    tcp_sock* tp = tcp_sk(sk);
    for (const auto& c : cases) {
        tcp_snd_cwnd_set(tp, c.cwnd);
        tp->snd_ssthresh = c.ssthresh;
        tp->snd_cwnd_cnt = c.cnt;
        // The largest value, so the clamp plays no part in the table's rows.
        tp->snd_cwnd_clamp = ~0u;
        tp->is_cwnd_limited = c.cwnd_limited;
        tp->max_packets_out = c.max_packets_out;
        tcp_reno_cong_avoid(sk, 0, c.acked);
        EXPECT_EQ(tcp_snd_cwnd(tp), c.want_cwnd) << c.what;
        EXPECT_EQ(tp->snd_cwnd_cnt, c.want_cnt) << c.what;
    }
    // The clamp holds in both phases; what is left over is counted against
    // the threshold, not the clamp.
    tcp_snd_cwnd_set(tp, 10);
    tp->snd_ssthresh = 100;
    tp->snd_cwnd_clamp = 12;
    tp->is_cwnd_limited = true;
    // 10 + 5 is 15, below the threshold of 100, so all 5 segments are used up and 0 is returned.
    // Only then does the clamp cut 15 to 12.
    EXPECT_EQ(tcp_slow_start(tp, 5), 0u);
    EXPECT_EQ(tcp_snd_cwnd(tp), 12u);
    tp->snd_cwnd_cnt = 0;
    // With a step of one segment, 5 acked would add 5 to the window; the clamp keeps it at 12.
    tcp_cong_avoid_ai(tp, 1, 5);
    EXPECT_EQ(tcp_snd_cwnd(tp), 12u);
}

TEST_F(CongTest, RenoHalvesOnLossAndUndoesToThePriorWindow)
{
    struct sock* sk = new_sock();
    tcp_sock* tp = tcp_sk(sk);
    // Half the window, rounded down, but at least 2: 21 gives 10, while 3 and 1 would give 1 and 0
    // and are raised to 2.
    const u32 cases[][2] = {{20, 10}, {21, 10}, {3, 2}, {2, 2}, {1, 2}};
    for (const auto& c : cases) {
        tcp_snd_cwnd_set(tp, c[0]);
        EXPECT_EQ(tcp_reno_ssthresh(sk), c[1]) << c[0];
    }
    tcp_snd_cwnd_set(tp, 5);
    tp->prior_cwnd = 16;
    // Undo takes the larger of the current and prior windows: 16 over 5 here, and 5 over 4 below,
    // so it does not shrink the window.
    EXPECT_EQ(tcp_reno_undo_cwnd(sk), 16u);
    tp->prior_cwnd = 4;
    EXPECT_EQ(tcp_reno_undo_cwnd(sk), 5u);
}

}  // namespace
}  // namespace congtest
