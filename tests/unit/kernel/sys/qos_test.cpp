// PM QoS: the aggregate of a constraint follows a sorted multiset of its
// requests under random changes, and listeners hear of every change of the
// aggregate and of nothing else.
#include <random>
#include <set>

#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/pm_qos.h>

#include "sys_support.h"

namespace {

struct listener {
    orvek::notifier_block nb;
    int calls = 0;
    long last = -1;
};

int heard(orvek::notifier_block* nb, unsigned long value, void*)
{
    auto* l = reinterpret_cast<listener*>(nb);
    ++l->calls;
    l->last = long(value);
    return orvek::NOTIFY_OK;
}

TEST(FreqQos, AggregatesFollowAModelUnderRandomChanges)
{
    orvek::freq_constraints qos;
    orvek::freq_constraints_init(&qos);
    listener min_l{{heard, nullptr, 0}}, max_l{{heard, nullptr, 0}};
    ASSERT_EQ(orvek::freq_qos_add_notifier(&qos, orvek::FREQ_QOS_MIN, &min_l.nb), 0);
    ASSERT_EQ(orvek::freq_qos_add_notifier(&qos, orvek::FREQ_QOS_MAX, &max_l.nb), 0);

    constexpr int N = 12;
    orvek::freq_qos_request reqs[N] = {};
    std::multiset<int> model[3];  // by type: the minimum takes the largest, the maximum the smallest
    int value_of[N] = {};
    auto aggregate = [&](int type) {
        if (model[type].empty())
            return type == orvek::FREQ_QOS_MIN ? 0 : 0x7fffffff;
        return type == orvek::FREQ_QOS_MIN ? *model[type].rbegin() : *model[type].begin();
    };
    std::mt19937 rng(11);
    for (int step = 0; step < 3000; ++step) {
        int i = int(rng() % N);
        int type = 1 + i % 2;
        listener& l = type == orvek::FREQ_QOS_MIN ? min_l : max_l;
        int before = aggregate(type), calls = l.calls;
        int value = int(rng() % 8) * 100;
        // -1 stands for the constraint's default.
        int stored = value == 700 ? (type == orvek::FREQ_QOS_MIN ? 0 : 0x7fffffff) : value;
        int req_value = value == 700 ? -1 : value;
        int result;
        if (!orvek::freq_qos_request_active(&reqs[i])) {
            result = orvek::freq_qos_add_request(&qos, &reqs[i], type, req_value);
            model[type].insert(stored);
            value_of[i] = stored;
        } else if (rng() % 3 == 0) {
            result = orvek::freq_qos_remove_request(&reqs[i]);
            model[type].erase(model[type].find(value_of[i]));
        } else {
            result = orvek::freq_qos_update_request(&reqs[i], req_value);
            // A value equal to the request's own does nothing at all.
            if (req_value == value_of[i]) {
                ASSERT_EQ(result, 0);
                ASSERT_EQ(l.calls, calls);
                continue;
            }
            model[type].erase(model[type].find(value_of[i]));
            model[type].insert(stored);
            value_of[i] = stored;
        }
        int after = aggregate(type);
        ASSERT_EQ(orvek::freq_qos_read_value(&qos, type), after) << "step " << step;
        ASSERT_EQ(result, after != before ? 1 : 0) << "step " << step;
        ASSERT_EQ(l.calls, calls + (after != before ? 1 : 0)) << "step " << step;
        if (after != before) {
            ASSERT_EQ(l.last, after);
        }
    }
    for (auto& r : reqs)
        if (orvek::freq_qos_request_active(&r))
            orvek::freq_qos_remove_request(&r);
    EXPECT_EQ(orvek::freq_qos_read_value(&qos, orvek::FREQ_QOS_MIN), 0);
    EXPECT_EQ(orvek::freq_qos_read_value(&qos, orvek::FREQ_QOS_MAX), 0x7fffffff);
    EXPECT_EQ(orvek::freq_qos_remove_notifier(&qos, orvek::FREQ_QOS_MIN, &min_l.nb), 0);
    EXPECT_EQ(orvek::freq_qos_remove_notifier(&qos, orvek::FREQ_QOS_MAX, &max_l.nb), 0);
}

TEST(FreqQos, SmallestMaximumWinsAndMisuseIsRefused)
{
    orvek::freq_constraints qos;
    orvek::freq_constraints_init(&qos);
    orvek::freq_qos_request a = {}, b = {};
    EXPECT_EQ(orvek::freq_qos_add_request(&qos, &a, orvek::FREQ_QOS_MAX, 800), 1);
    EXPECT_EQ(orvek::freq_qos_add_request(&qos, &b, orvek::FREQ_QOS_MAX, 600), 1);
    EXPECT_EQ(orvek::freq_qos_read_value(&qos, orvek::FREQ_QOS_MAX), 600);
    EXPECT_EQ(orvek::freq_qos_update_request(&b, 600), 0);
    EXPECT_EQ(orvek::freq_qos_remove_request(&b), 1);
    EXPECT_EQ(orvek::freq_qos_read_value(&qos, orvek::FREQ_QOS_MAX), 800);
    EXPECT_FALSE(orvek::freq_qos_request_active(&b));

    // Misuse: each of these warns or is refused.
    EXPECT_EQ(orvek::freq_qos_add_request(&qos, &a, orvek::FREQ_QOS_MAX, 100), -EINVAL) << "active twice";
    EXPECT_EQ(orvek::freq_qos_update_request(&b, 5), -EINVAL) << "inactive";
    EXPECT_EQ(orvek::freq_qos_remove_request(&b), -EINVAL);
    EXPECT_EQ(orvek::freq_qos_add_request(&qos, &b, orvek::FREQ_QOS_MAX, -2), -EINVAL);
    EXPECT_EQ(orvek::freq_qos_add_request(&qos, &b, 3, 10), -EINVAL);
    EXPECT_FALSE(orvek::freq_qos_request_active(&b)) << "inactive again after a refused type";
    EXPECT_EQ(orvek::freq_qos_add_request(nullptr, &b, orvek::FREQ_QOS_MAX, 1), -EINVAL);
    EXPECT_EQ(orvek::freq_qos_read_value(nullptr, orvek::FREQ_QOS_MAX), 0x7fffffff);
    EXPECT_EQ(orvek::freq_qos_read_value(nullptr, orvek::FREQ_QOS_MIN), 0);
    EXPECT_EQ(orvek::freq_qos_remove_request(&a), 1);

    // A request whose constraints pointer holds an error is inactive: it
    // can be added, and updating or removing it is refused.
    orvek::freq_qos_request e = {};
    e.type = orvek::FREQ_QOS_MAX;
    e.qos = orvek::ERR_PTR<orvek::freq_constraints>(-ENODEV);
    EXPECT_FALSE(orvek::freq_qos_request_active(&e));
    EXPECT_EQ(orvek::freq_qos_update_request(&e, 5), -EINVAL);
    EXPECT_EQ(orvek::freq_qos_remove_request(&e), -EINVAL);
    EXPECT_EQ(orvek::freq_qos_add_request(&qos, &e, orvek::FREQ_QOS_MAX, 100), 1);
    EXPECT_EQ(orvek::freq_qos_read_value(&qos, orvek::FREQ_QOS_MAX), 100);
    EXPECT_EQ(orvek::freq_qos_remove_request(&e), 1);
}

TEST(PmQos, UnknownTypeWarnsAndGivesMinusOne)
{
    orvek::pm_qos_constraints c = {};
    orvek::plist_head_init(&c.list);
    c.type = orvek::PM_QOS_UNITIALIZED;
    c.no_constraint_value = 5;
    c.target_value = 5;
    orvek::plist_node n;
    EXPECT_EQ(orvek::pm_qos_update_target(&c, &n, orvek::PM_QOS_ADD_REQ, 9), 1);
    EXPECT_EQ(c.target_value, -1);
    EXPECT_EQ(orvek::pm_qos_update_target(&c, &n, orvek::PM_QOS_REMOVE_REQ, 0), 1);
    EXPECT_EQ(c.target_value, 5);
}

}  // namespace
