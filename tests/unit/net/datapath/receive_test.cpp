// The receive core's table (receive_table.h) on the test NIC, and the
// forwarding paths through stacked devices.
#include "datapath_support.h"
#include "receive_table.h"

using test_nic_kinds = ::testing::Types<dptest::test_nic_kind>;
INSTANTIATE_TYPED_TEST_SUITE_P(test_nic, receive_table, test_nic_kinds);

namespace {

using namespace orvek;
using namespace dptest;

// ---- Forwarding paths through stacked devices ----

// Eight stacked devices: each with the operation records its index and
// hands the walk to the next one, unless its behaviour says otherwise.
enum path_step { NEXT, END_HERE, FAIL, SAME, PLAIN };
net_device path_devs[8];
path_step path_steps[8];

int fill_path(net_device_path_ctx* ctx, net_device_path* path)
{
    int i = int(ctx->dev - path_devs);
    path->type = 100 + i;
    path->dev = ctx->dev;
    switch (path_steps[i]) {
    case NEXT:
        ctx->dev = &path_devs[i + 1];
        return i;
    case END_HERE:
        ctx->dev = nullptr;
        return 7;
    case FAIL:
        return -95;
    default:
        return 0;  // SAME: leaves the walk where it is
    }
}
const net_device_ops path_ops = {.ndo_fill_forward_path = fill_path};
const net_device_ops plain_ops = {};

TEST(forward_path, records_each_stacked_device_then_the_ethernet_one)
{
    struct row {
        std::vector<path_step> steps;  // devices 0.. in order
        int ret;
        std::vector<int> types;  // of the records, when the walk succeeds
    };
    const row rows[] = {
        {{PLAIN}, 0, {DEV_PATH_ETHERNET}},
        {{NEXT, NEXT, PLAIN}, 1, {100, 101, DEV_PATH_ETHERNET}},
        {{NEXT, NEXT, NEXT, NEXT, PLAIN}, 3, {100, 101, 102, 103, DEV_PATH_ETHERNET}},
        // Five stacked devices leave no room for the Ethernet record; six
        // ask for a sixth record.
        {{NEXT, NEXT, NEXT, NEXT, NEXT, PLAIN}, -1, {}},
        {{NEXT, NEXT, NEXT, NEXT, NEXT, NEXT, PLAIN}, -1, {}},
        // A device that ends the path adds no Ethernet record.
        {{NEXT, END_HERE}, 7, {100, 101}},
        {{NEXT, FAIL}, -1, {}},
    };
    const u8 daddr[6] = {0x02, 0, 0, 0, 0, 9};
    for (const row& r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.ret) + " over " + std::to_string(r.steps.size()));
        for (size_t i = 0; i < r.steps.size(); i++) {
            path_steps[i] = r.steps[i];
            path_devs[i].netdev_ops = r.steps[i] == PLAIN ? &plain_ops : &path_ops;
        }
        net_device_path_stack stack;
        std::memset(&stack, 0xa5, sizeof(stack));
        EXPECT_EQ(dev_fill_forward_path(&path_devs[0], daddr, &stack), r.ret);
        if (r.ret < 0)
            continue;
        ASSERT_EQ(stack.num_paths, int(r.types.size()));
        for (int k = 0; k < stack.num_paths; k++) {
            EXPECT_EQ(stack.path[k].type, r.types[size_t(k)]) << k;
            EXPECT_EQ(stack.path[k].dev, &path_devs[k]) << k;
            // Records start cleared for the device to fill.
            for (u8 b : stack.path[k].data)
                EXPECT_EQ(b, 0);
        }
    }
}

TEST(forward_path, a_device_that_keeps_the_walk_on_itself_fails_with_a_warning)
{
    libtest::log_capture log;
    path_steps[0] = NEXT;
    path_steps[1] = SAME;
    path_devs[0].netdev_ops = &path_ops;
    path_devs[1].netdev_ops = &path_ops;
    net_device_path_stack stack{};
    const u8 daddr[6] = {};
    EXPECT_EQ(dev_fill_forward_path(&path_devs[0], daddr, &stack), -1);
    EXPECT_NE(log.text().find("WARNING"), std::string::npos) << log.text();
}

}  // namespace
