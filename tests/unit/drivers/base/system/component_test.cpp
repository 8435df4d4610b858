// Aggregate devices: binding when the last component arrives, take-down and
// return of a component, duplicates, failed binds, and the listing.
#include <gtest/gtest.h>

#include <orvek/component.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/seq_file.h>

#include <string>
#include <vector>

#include "base.h"
#include "lib/test_support.h"
#include "system_support.h"

namespace {

using system_test::noop_release;

// Binds an aggregate device to its components and checks the exact order of callbacks and resource
// releases through this shared log. Adding the aggregate or its last missing component calls
// agg_bind, which calls component_bind_all, which in turn calls comp_bind for the matched
// components. Take-down runs the other way through agg_unbind. comp_bind_result decides what the
// component binds return, and the fixture resets both globals before a test body runs.
std::vector<std::string> events;
int comp_bind_result;

void record(const std::string& e) { events.push_back(e); }

void parent_resource_released(void*) { record("parent resource released"); }
// The data is the device's own name string, so the device must keep that name until the action has
// run.
void comp_resource_released(void* data) { record(std::string("resource of ") + static_cast<const char*>(data) + " released"); }

int comp_bind(orvek::device* comp, orvek::device* parent, void*)
{
    // The event is recorded before the result is returned, so a bind that fails still appears in
    // the log.
    record(std::string("bind ") + orvek::dev_name(comp));
    // What a component acquires while binding goes with its unbind.
    devm_add_action(comp, comp_resource_released, const_cast<char*>(orvek::dev_name(comp)));
    return comp_bind_result;
}

void comp_unbind(orvek::device* comp, orvek::device*, void*) { record(std::string("unbind ") + orvek::dev_name(comp)); }

const orvek::component_ops comp_ops = {.bind = comp_bind, .unbind = comp_unbind};

int agg_bind(orvek::device* parent)
{
    record("aggregate bind");
    // Registered before the components bind, so its release comes after theirs, both on take-down
    // and when component_bind_all fails.
    devm_add_action(parent, parent_resource_released, nullptr);
    // The result is passed on unchanged. That is how an error from comp_bind reaches the caller of
    // component_add.
    return orvek::component_bind_all(parent, nullptr);
}

void agg_unbind(orvek::device* parent)
{
    record("aggregate unbind");
    orvek::component_unbind_all(parent, nullptr);
}

const orvek::aggregate_ops agg_ops = {.bind = agg_bind, .unbind = agg_unbind};

// One line of the listing: a name left in 40 columns, a status right in 20.
std::string row(const std::string& name, const std::string& status)
{
    // A name over 40 characters or a status over 20 would wrap the unsigned subtraction. For "agg"
    // and "not bound" the padding is 37 and 11 spaces, which makes a line of 61 characters before
    // the newline.
    return name + std::string(40 - name.size(), ' ') + " " + std::string(20 - status.size(), ' ') + status + "\n";
}

// Keeps a device registered for as long as the object lives. The storage belongs to the object,
// hence the empty release. Components and aggregates on the device must be deleted before the
// destructor unregisters it.
struct named_device {
    orvek::device dev{};
    explicit named_device(const char* name)
    {
        orvek::device_initialize(&dev);
        dev.release = noop_release;
        EXPECT_EQ(orvek::dev_set_name(&dev, "%s", name), 0);
        EXPECT_EQ(orvek::device_add(&dev), 0);
    }
    ~named_device() { orvek::device_unregister(&dev); }
};

class Components : public ::testing::Test {
protected:
    void SetUp() override
    {
        events.clear();
        comp_bind_result = 0;
    }
    std::string listing()
    {
        char buf[4096];
        orvek::seq_file m{};
        m.buf = buf;
        m.size = sizeof buf;
        m.private_ = &parent.dev;
        // The show function is called directly on a hand-made seq_file whose private pointer is
        // the parent device. A negative result becomes text such as "error -2", so tests can
        // compare it like a listing.
        int n = orvek::component_devices_show(&m, nullptr);
        return n < 0 ? "error " + std::to_string(n) : std::string(buf, m.count);
    }
    // A match list naming the devices by name.
    orvek::component_match* match_of(std::initializer_list<const char*> names)
    {
        // Starts null and is passed by address, so the calls build up one list. The names must be
        // string literals or live as long, because the list is used after this function returns.
        orvek::component_match* match = nullptr;
        for (const char* n : names)
            orvek::component_match_add_release(&parent.dev, &match, nullptr, orvek::component_compare_dev_name,
                                               const_cast<char*>(n));
        EXPECT_FALSE(IS_ERR_OR_NULL(match));
        return match;
    }

    named_device parent{"agg"};
    named_device a{"comp-a"};
    named_device b{"comp-b"};
    libtest::log_capture log;
};

TEST_F(Components, AggregateBindsOnTheLastComponentAndFollowsItsComponents)
{
    ASSERT_EQ(orvek::component_master_add_with_match(&parent.dev, &agg_ops, match_of({"comp-a", "comp-b"})), 0);
    ASSERT_EQ(orvek::component_add(&a.dev, &comp_ops), 0);
    EXPECT_TRUE(events.empty()) << "one component is still missing";
    ASSERT_EQ(orvek::component_add(&b.dev, &comp_ops), 0);
    // Both binds happen inside the second component_add, since the match list became complete
    // there.
    EXPECT_EQ(events, (std::vector<std::string>{"aggregate bind", "bind comp-a", "bind comp-b"}));
    EXPECT_NE(log.text().find("agg: bound comp-a (ops "), std::string::npos) << log.text();

    events.clear();
    // Losing one component takes the whole aggregate down. Components unbind in reverse order,
    // with the resources of each released right after its unbind and the parent's released last.
    orvek::component_del(&a.dev, &comp_ops);
    EXPECT_EQ(events, (std::vector<std::string>{"aggregate unbind", "unbind comp-b", "resource of comp-b released",
                                                "unbind comp-a", "resource of comp-a released",
                                                "parent resource released"}));
    const std::string dashes(61, '-');
    // The entry for comp-a stays in the match list without a device and is shown as unknown, while
    // comp-b is still registered but no longer bound.
    EXPECT_EQ(listing(), row("aggregate_device name", "status") + dashes + "\n" + row("agg", "not bound") + "\n" +
                             row("device name", "status") + dashes + "\n" + row("(unknown)", "not registered") +
                             row("comp-b", "not bound"));

    events.clear();
    ASSERT_EQ(orvek::component_add(&a.dev, &comp_ops), 0);
    // comp-a was added last this time and still binds first, so the order follows the match list
    // and not the order of registration.
    EXPECT_EQ(events, (std::vector<std::string>{"aggregate bind", "bind comp-a", "bind comp-b"}));
    // The padding keeps this search exact: "bound" has 15 spaces before it in its column, so a
    // "not bound" line cannot match.
    EXPECT_NE(listing().find(row("agg", "bound")), std::string::npos);

    events.clear();
    orvek::component_master_del(&parent.dev, &agg_ops);
    EXPECT_EQ(events.front(), "aggregate unbind");
    // The parent no longer has an aggregate, so the listing fails. The components stay registered
    // and are deleted separately.
    EXPECT_EQ(listing(), "error -2");
    orvek::component_del(&a.dev, &comp_ops);
    orvek::component_del(&b.dev, &comp_ops);
}

TEST_F(Components, AllPresentBindsAtRegistration)
{
    ASSERT_EQ(orvek::component_add(&a.dev, &comp_ops), 0);
    ASSERT_EQ(orvek::component_master_add_with_match(&parent.dev, &agg_ops, match_of({"comp-a"})), 0);
    EXPECT_EQ(events, (std::vector<std::string>{"aggregate bind", "bind comp-a"}));
    orvek::component_master_del(&parent.dev, &agg_ops);
    orvek::component_del(&a.dev, &comp_ops);
}

TEST_F(Components, DuplicateEntryIsBoundOnce)
{
    ASSERT_EQ(orvek::component_add(&a.dev, &comp_ops), 0);
    orvek::component_match* match = nullptr;
    orvek::component_match_add_release(&parent.dev, &match, nullptr, orvek::component_compare_dev, &a.dev);
    // This second entry finds the same device by name, and the trailing newline does not prevent
    // the match. The aggregate needs both entries satisfied, yet comp-a binds and unbinds once.
    orvek::component_match_add_release(&parent.dev, &match, nullptr, orvek::component_compare_dev_name,
                                       const_cast<char*>("comp-a\n"));
    ASSERT_EQ(orvek::component_master_add_with_match(&parent.dev, &agg_ops, match), 0);
    EXPECT_EQ(events, (std::vector<std::string>{"aggregate bind", "bind comp-a"}));
    events.clear();
    orvek::component_master_del(&parent.dev, &agg_ops);
    EXPECT_EQ(events, (std::vector<std::string>{"aggregate unbind", "unbind comp-a", "resource of comp-a released",
                                                "parent resource released"}));
    orvek::component_del(&a.dev, &comp_ops);
}

TEST_F(Components, FailedComponentBindUndoesTheOthers)
{
    ASSERT_EQ(orvek::component_master_add_with_match(&parent.dev, &agg_ops, match_of({"comp-a", "comp-b"})), 0);
    ASSERT_EQ(orvek::component_add(&a.dev, &comp_ops), 0);
    comp_bind_result = -EIO;
    // comp-a binds with the same result: the first failure stops the round.
    EXPECT_EQ(orvek::component_add(&b.dev, &comp_ops), -EIO);
    EXPECT_NE(log.text().find("agg: failed to bind comp-a (ops "), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("agg: adev bind failed: -5\n"), std::string::npos) << log.text();
    // A component whose bind failed gets no unbind call, and neither does the aggregate. Their
    // resources are released all the same, and comp-b is not reached.
    EXPECT_EQ(events, (std::vector<std::string>{"aggregate bind", "bind comp-a", "resource of comp-a released",
                                                "parent resource released"}));

    // A deferral is quiet, and the aggregate stays registered.
    log.clear();
    events.clear();
    comp_bind_result = -orvek::EPROBE_DEFER;
    EXPECT_EQ(orvek::component_add(&b.dev, &comp_ops), -orvek::EPROBE_DEFER);
    // This search for absent text depends on the cleared log, because the -EIO round left messages
    // containing "failed".
    EXPECT_EQ(log.text().find("failed"), std::string::npos) << log.text();
    comp_bind_result = 0;
    // Neither comp-a nor the aggregate is added again. They survived both failed rounds, so a
    // successful bind result is enough to complete the aggregate.
    ASSERT_EQ(orvek::component_add(&b.dev, &comp_ops), 0);
    EXPECT_EQ(events.back(), "bind comp-b");
    orvek::component_master_del(&parent.dev, &agg_ops);
    orvek::component_del(&a.dev, &comp_ops);
    orvek::component_del(&b.dev, &comp_ops);
}

TEST_F(Components, Refusals)
{
    EXPECT_EQ(orvek::component_add_typed(&a.dev, &comp_ops, 0), -EINVAL) << "a typed component needs a tag";
    // A match list whose making failed carries its error.
    EXPECT_EQ(orvek::component_master_add_with_match(&parent.dev, &agg_ops, orvek::ERR_PTR<orvek::component_match>(-ENOMEM)),
              -ENOMEM);
    EXPECT_EQ(listing(), "error -2") << "nothing was registered";
}

}  // namespace
