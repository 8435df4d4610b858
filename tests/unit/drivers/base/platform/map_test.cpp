// The device-number map: which owner a lookup asks, in which order, and how
// a registration spreads over the chains.
#include <gtest/gtest.h>

#include <orvek/errno.h>
#include <orvek/kdev_t.h>
#include <orvek/kobj_map.h>
#include <orvek/kobject.h>
#include <orvek/mutex.h>

#include <functional>
#include <vector>

namespace {

using orvek::MKDEV;

DEFINE_MUTEX(map_lock);
orvek::kobject objects[8];

// An owner whose get answers with its object (or null) and records calls.
struct owner {
    orvek::kobject* answer;
    std::vector<orvek::dev_t> asked;
    std::function<void()> on_get;
};

orvek::kobject* owner_get(orvek::dev_t dev, int*, void* data)
{
    auto* o = static_cast<owner*>(data);
    if (!o)
        return nullptr;  // the map's default entry
    o->asked.push_back(dev);
    if (o->on_get)
        o->on_get();
    return o->answer;
}

int refuse_lock(orvek::dev_t, void*) { return -EBUSY; }

class KobjMap : public ::testing::Test {
protected:
    void SetUp() override
    {
        map = orvek::kobj_map_init(owner_get, &map_lock);
        ASSERT_NE(map, nullptr);
    }
    int add(orvek::dev_t dev, unsigned long range, owner* o, orvek::kobj_lock_t l = nullptr)
    {
        return orvek::kobj_map(map, dev, range, nullptr, owner_get, l, o);
    }
    orvek::kobject* lookup(orvek::dev_t dev, int* index = nullptr)
    {
        int scratch;
        return orvek::kobj_lookup(map, dev, index ? index : &scratch);
    }

    struct orvek::kobj_map* map = nullptr;
};

TEST_F(KobjMap, ARangeOverMajors254And255IsFoundThroughChain0)
{
    owner o{&objects[0], {}, {}};
    ASSERT_EQ(add(MKDEV(254, 0), MKDEV(2, 0), &o), 0);
    int index = -1;
    EXPECT_EQ(lookup(MKDEV(255, 7), &index), &objects[0]);
    EXPECT_EQ(index, int(MKDEV(1, 7)));
    EXPECT_EQ(lookup(MKDEV(254, 0)), &objects[0]);
    orvek::kobj_unmap(map, MKDEV(254, 0), MKDEV(2, 0));
    o.asked.clear();
    EXPECT_EQ(lookup(MKDEV(255, 7)), nullptr);
    EXPECT_TRUE(o.asked.empty());
}

TEST_F(KobjMap, ARangeOverMoreThan255MajorsAnswersEverywhereAndUnmapsWhole)
{
    owner o{&objects[1], {}, {}};
    ASSERT_EQ(add(MKDEV(1, 0), MKDEV(300, 0), &o), 0);
    for (unsigned major : {1u, 200u, 255u, 256u, 300u})
        EXPECT_EQ(lookup(MKDEV(major, 3)), &objects[1]) << major;
    EXPECT_EQ(lookup(MKDEV(301, 0)), nullptr);
    orvek::kobj_unmap(map, MKDEV(1, 0), MKDEV(300, 0));
    for (unsigned major : {1u, 255u, 300u})
        EXPECT_EQ(lookup(MKDEV(major, 3)), nullptr) << major;
}

TEST_F(KobjMap, TheNewestOfEqualRangesIsAskedFirst)
{
    owner older{&objects[2], {}, {}}, newer{&objects[3], {}, {}};
    ASSERT_EQ(add(MKDEV(7, 0), 16, &older), 0);
    ASSERT_EQ(add(MKDEV(7, 0), 16, &newer), 0);
    EXPECT_EQ(lookup(MKDEV(7, 4)), &objects[3]);
    EXPECT_TRUE(older.asked.empty());
    // Unmapping takes the first match of the chain: the newer one.
    orvek::kobj_unmap(map, MKDEV(7, 0), 16);
    EXPECT_EQ(lookup(MKDEV(7, 4)), &objects[2]);
}

TEST_F(KobjMap, ANarrowRangeOwnerIsTheOnlyOneAskedUnlessANarrowerOneAppears)
{
    owner wide{&objects[4], {}, {}}, narrow{nullptr, {}, {}}, narrower{&objects[5], {}, {}};
    ASSERT_EQ(add(MKDEV(10, 0), 100, &wide), 0);
    ASSERT_EQ(add(MKDEV(10, 10), 10, &narrow), 0);
    EXPECT_EQ(lookup(MKDEV(10, 15)), nullptr);
    EXPECT_EQ(narrow.asked, std::vector<orvek::dev_t>{MKDEV(10, 15)});
    EXPECT_TRUE(wide.asked.empty());
    EXPECT_EQ(lookup(MKDEV(10, 50)), &objects[4]) << "outside the narrow range the wide owner answers";
    wide.asked.clear();

    // The narrow owner's get registers a still narrower range (as a module
    // it loaded would); the lookup then asks that one.
    narrow.asked.clear();
    bool registered = false;
    narrow.on_get = [&] {
        if (!registered) {
            EXPECT_EQ(add(MKDEV(10, 15), 1, &narrower), 0);
        }
        registered = true;
    };
    int index = -1;
    EXPECT_EQ(lookup(MKDEV(10, 15), &index), &objects[5]);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(narrow.asked.size(), 1u);
    EXPECT_TRUE(wide.asked.empty());
}

TEST_F(KobjMap, ARefusingLockSkipsItsRangeAndEndsTheLookup)
{
    owner wide{&objects[6], {}, {}}, locked{&objects[7], {}, {}};
    ASSERT_EQ(add(MKDEV(20, 0), 100, &wide), 0);
    ASSERT_EQ(add(MKDEV(20, 0), 10, &locked, refuse_lock), 0);
    EXPECT_EQ(lookup(MKDEV(20, 5)), nullptr);
    EXPECT_TRUE(locked.asked.empty());
    EXPECT_TRUE(wide.asked.empty());
    EXPECT_EQ(lookup(MKDEV(20, 50)), &objects[6]);
}

orvek::kobject* default_get(orvek::dev_t dev, int*, void*) { return dev ? &objects[0] : &objects[1]; }

TEST(KobjMapDefault, TheDefaultEntryCoversEveryNumberButZero)
{
    struct orvek::kobj_map* m = orvek::kobj_map_init(default_get, &map_lock);
    ASSERT_NE(m, nullptr);
    int index = -1;
    EXPECT_EQ(orvek::kobj_lookup(m, MKDEV(0, 1), &index), &objects[0]);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(orvek::kobj_lookup(m, MKDEV(4095, 0xFFFFF), &index), &objects[0]);
    EXPECT_EQ(orvek::kobj_lookup(m, 0, &index), nullptr);
}

TEST_F(KobjMap, AnEmptyRangeAtMinorZeroRegistersNothing)
{
    owner o{&objects[2], {}, {}};
    EXPECT_EQ(add(MKDEV(30, 0), 0, &o), 0);
    EXPECT_EQ(add(0, 0, &o), 0);
    EXPECT_EQ(lookup(MKDEV(30, 0)), nullptr);
    EXPECT_TRUE(o.asked.empty());
    orvek::kobj_unmap(map, MKDEV(31, 0), 4);  // never registered: no change
}

}  // namespace
