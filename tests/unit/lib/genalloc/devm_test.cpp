// Pools owned by devices: creation under a name, look-up by name and through
// a device-tree phandle, and destruction with the device.
#include <cerrno>
#include <fstream>
#include <iterator>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/device.h>
#include <orvek/err.h>
#include <orvek/genalloc.h>
#include <orvek/of.h>
#include <orvek/of_fdt.h>
#include <orvek/platform_device.h>

#include "lib/test_support.h"

namespace {

// Each device has its own set of names, and the missing name counts as one of them, so a device
// can own a single unnamed pool.
TEST(DevmGenPool, NamesAreUniquePerDevice)
{
    orvek::device dev{};
    libtest::init_device(&dev, "sram");
    orvek::device other{};
    libtest::init_device(&other, "other");
    EXPECT_EQ(orvek::gen_pool_get(&dev, nullptr), nullptr);
    orvek::gen_pool* unnamed = orvek::devm_gen_pool_create(&dev, 5, -1, nullptr);
    ASSERT_FALSE(orvek::IS_ERR_OR_NULL(unnamed));
    EXPECT_EQ(unnamed->name, nullptr);
    char name[] = "ring";
    orvek::gen_pool* ring = orvek::devm_gen_pool_create(&dev, 3, -1, name);
    ASSERT_FALSE(orvek::IS_ERR_OR_NULL(ring));
    name[0] = 'x';
    EXPECT_STREQ(ring->name, "ring") << "the pool keeps its own copy";
    // A name already taken gives an error pointer, not null, so callers have to test for both, as
    // the IS_ERR_OR_NULL checks here do.
    EXPECT_EQ(orvek::devm_gen_pool_create(&dev, 3, -1, "ring"), orvek::ERR_PTR<orvek::gen_pool>(-EINVAL));
    EXPECT_EQ(orvek::devm_gen_pool_create(&dev, 3, -1, nullptr), orvek::ERR_PTR<orvek::gen_pool>(-EINVAL));
    EXPECT_EQ(orvek::gen_pool_get(&dev, nullptr), unnamed);
    EXPECT_EQ(orvek::gen_pool_get(&dev, "ring"), ring);
    // A mere prefix of an existing name must not match.
    EXPECT_EQ(orvek::gen_pool_get(&dev, "rin"), nullptr);
    EXPECT_EQ(orvek::gen_pool_get(&other, "ring"), nullptr);
    orvek::gen_pool* again = orvek::devm_gen_pool_create(&other, 3, -1, "ring");
    ASSERT_FALSE(orvek::IS_ERR_OR_NULL(again));

    // The pools are destroyed with their devices (the leak checker sees it).
    static unsigned char mem[256];
    // The memory is static, so it outlives the pool that hands it out.
    ASSERT_EQ(orvek::gen_pool_add(ring, reinterpret_cast<unsigned long>(mem), sizeof mem, -1), 0);
    unsigned long a = orvek::gen_pool_alloc(ring, 16);
    ASSERT_NE(a, 0u);
    // The block goes back before the device is released, because destroying a pool that still has
    // units allocated is fatal.
    orvek::gen_pool_free(ring, a, 16);
    orvek::devres_release_all(&dev);
    orvek::devres_release_all(&other);
    // The device itself still exists, but releasing its resources also removed the record by which
    // its pools are found.
    EXPECT_EQ(orvek::gen_pool_get(&dev, nullptr), nullptr);
}

// Brings up a device tree with two platform devices that can own pools. The tree and the devices
// stay for the whole run, while the pools belong to a single test.
class OfGenPool : public ::testing::Test {
protected:
    // The tree, the driver core and the devices come up once, as at boot,
    // however often the framework sets the suite up.
    static void SetUpTestSuite()
    {
        static bool booted;
        if (booted)
            return;
        // The flag is set before the work starts, so a boot that fails halfway is not tried a
        // second time on a partly built state.
        booted = true;
        std::ifstream in(ORVEK_POOLS_DTB, std::ios::binary);
        ASSERT_TRUE(in) << ORVEK_POOLS_DTB;
        blob.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        // The order matters: the blob is checked before it is unflattened, nodes can be looked up
        // only after that, and the devices get their nodes before they are registered, so that a
        // pool can be found from its node.
        ASSERT_TRUE(orvek::early_init_dt_verify(blob.data(), 0));
        orvek::unflatten_device_tree();
        orvek::driver_init();
        sram.dev.of_node = orvek::of_find_node_by_path("/sram@fff00000");
        muram.dev.of_node = orvek::of_find_node_by_path("/muram@ffe80000");
        ASSERT_NE(sram.dev.of_node, nullptr);
        ASSERT_NE(muram.dev.of_node, nullptr);
        ASSERT_EQ(orvek::platform_device_register(&sram), 0);
        ASSERT_EQ(orvek::platform_device_register(&muram), 0);
    }
    // Releasing the managed resources destroys the pools but leaves the devices registered.
    // Without this a later test could not create a pool under the same name, as the duplicate
    // would be refused.
    void TearDown() override
    {
        orvek::devres_release_all(&sram.dev);
        orvek::devres_release_all(&muram.dev);
    }
    static orvek::device_node* consumer() { return orvek::of_find_node_by_path("/consumer"); }

    // These are static members because the set-up runs only once and every later test uses the
    // same tree and devices.
    static inline std::vector<char> blob;
    static inline orvek::platform_device sram{.name = "sram", .id = 0};
    static inline orvek::platform_device muram{.name = "muram", .id = 0};
};

TEST_F(OfGenPool, PhandlesNameTheDevicePoolOrTheParentsNamedPool)
{
    // No memory is added to any of the pools, since the test compares only which pool a phandle
    // leads to.
    orvek::gen_pool* qe = orvek::devm_gen_pool_create(&muram.dev, 0, -1, nullptr);
    orvek::gen_pool* ring = orvek::devm_gen_pool_create(&sram.dev, 0, -1, "ring");
    // This pool carries the full path of a child node as its name. A phandle to that child finds
    // it through the device of the parent node.
    orvek::gen_pool* scratch = orvek::devm_gen_pool_create(&sram.dev, 0, -1, "/sram@fff00000/pool@800");
    // The unnamed pool of the same device makes sure that entries 1 and 2 are matched by name and
    // do not just get whatever pool the parent has.
    orvek::gen_pool* sram_own = orvek::devm_gen_pool_create(&sram.dev, 0, -1, nullptr);
    for (orvek::gen_pool* p : {qe, ring, scratch, sram_own})
        ASSERT_FALSE(orvek::IS_ERR_OR_NULL(p));
    orvek::device_node* np = consumer();
    ASSERT_NE(np, nullptr);
    EXPECT_EQ(orvek::of_gen_pool_get(np, "pools", 0), qe) << "the node's own device";
    EXPECT_EQ(orvek::of_gen_pool_get(np, "pools", 1), ring) << "by label";
    EXPECT_EQ(orvek::of_gen_pool_get(np, "pools", 2), scratch) << "by full name";
    EXPECT_EQ(orvek::of_gen_pool_get(np, "pools", 3), nullptr) << "no device for the node or its parent";
    EXPECT_EQ(orvek::of_gen_pool_get(np, "pools", 4), nullptr) << "an empty phandle";
    EXPECT_EQ(orvek::of_gen_pool_get(np, "pools", 5), nullptr) << "past the list";
    EXPECT_EQ(orvek::of_gen_pool_get(np, "missing", 0), nullptr);
}

TEST_F(OfGenPool, PhandleListsWithArgumentCells)
{
    orvek::device_node* np = consumer();
    orvek::of_phandle_args args{};
    // Entry 2 can be reached only by stepping over the earlier entries, whose length depends on
    // the cells property of their targets. The two cells that follow its phandle come back as
    // arguments.
    ASSERT_EQ(orvek::__of_parse_phandle_with_args(np, "clocks", "#clock-cells", 0, 2, &args), 0);
    EXPECT_EQ(args.node, orvek::of_find_node_by_path("/clock"));
    ASSERT_EQ(args.args_count, 2);
    EXPECT_EQ(args.args[0], 9u);
    EXPECT_EQ(args.args[1], 10u);
    EXPECT_EQ(orvek::__of_parse_phandle_with_args(np, "clocks", "#clock-cells", 0, 1, &args), -ENOENT) << "empty";
    // An index past the end gives the same -ENOENT as an empty entry, so a caller cannot tell the
    // two apart.
    EXPECT_EQ(orvek::__of_parse_phandle_with_args(np, "clocks", "#clock-cells", 0, 3, &args), -ENOENT);
    // Without a property name the given count of 7 cells is taken for the entry, more than the
    // list holds.
    EXPECT_EQ(orvek::__of_parse_phandle_with_args(np, "clocks", nullptr, 7, 0, &args), -EINVAL)
        << "fewer cells than the entry needs";
    // A count of -1 means that there is no fallback, so a target without the property is an error
    // here.
    EXPECT_EQ(orvek::__of_parse_phandle_with_args(np, "pools", "#clock-cells", -1, 0, &args), -EINVAL)
        << "the target lacks the cells property, and there is no fallback";
}

}  // namespace
