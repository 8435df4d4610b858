// Lookup of a device's supply (device tree, consumer maps, names, aliases,
// the dummy), the get types, handle release, supply resolution, and the bulk,
// device-tree and managed forms.
#include "reg_support.h"

namespace {

using namespace reg_test;

// Two regulators on the fixture's rail nodes.
struct two_rails : ::testing::Test {
    // The model is declared before the regulators built on it, and members are destroyed in
    // reverse order, so both regulators go before the registers they use.
    pmic_model pmic;
    test_device parent{"pmic-rails"};
    test_reg a{pmic, 0, "rail-a"};
    test_reg b{pmic, 1, "rail-b"};
    void SetUp() override
    {
        // The node has to be in the config before add(), which is when registration can tie the
        // regulator to it. A failed assertion in SetUp keeps the test body from running.
        a.config.of_node = node("/regulator-tests/rail-a");
        b.config.of_node = node("/regulator-tests/rail-b");
        ASSERT_EQ(a.add(parent), 0);
        ASSERT_EQ(b.add(parent), 0);
    }
};

using RegulatorLookup = two_rails;

TEST_F(RegulatorLookup, DeviceTreeBeatsTheConsumerMap)
{
    // A map sends "vcc" of consumer-a to rail-b; the node's property wins.
    regulator_consumer_supply map[] = {{"consumer-a", "vcc"}};
    // Rails 0 and 1 belong to the fixture, so an extra regulator takes rail 2. The map array is
    // declared first and so outlives the regulator that points to it.
    test_reg mapped(pmic, 2, "mapped");
    mapped.init.consumer_supplies = map;
    mapped.init.num_consumer_supplies = 1;
    ASSERT_EQ(mapped.add(parent), 0);
    {
        // The inner scope ends this device before another one with the same name is made. The two
        // lookups then differ in one thing, the node.
        test_device dev("consumer-a", node("/regulator-tests/consumer-a"));
        regulator* h = regulator_get(dev, "vcc");
        ASSERT_FALSE(IS_ERR(h));
        EXPECT_EQ(h->rdev, a.rdev);
        // The handle name joins the device name and the supply name with a dash: "consumer-a" and
        // "vcc" give "consumer-a-vcc".
        EXPECT_STREQ(h->supply_name, "consumer-a-vcc");
        EXPECT_EQ(a.rdev->open_count, 1u);
        EXPECT_EQ(list_first_entry(&a.rdev->consumer_list, regulator, list), h);
        regulator_put(h);
        EXPECT_EQ(a.rdev->open_count, 0u);
        EXPECT_TRUE(list_empty(&a.rdev->consumer_list));
    }
    // Without a node, the map decides.
    test_device plain("consumer-a");
    regulator* h = regulator_get(plain, "vcc");
    ASSERT_FALSE(IS_ERR(h));
    EXPECT_EQ(h->rdev, mapped.rdev);
    regulator_put(h);
}

TEST_F(RegulatorLookup, ChildrenAreSearchedDepthFirstInOrder)
{
    test_device dev("consumer-child", node("/regulator-tests/consumer-child"));
    regulator* h = regulator_get(dev, "vdd");
    ASSERT_FALSE(IS_ERR(h));
    EXPECT_EQ(h->rdev, b.rdev);  // sub/leaf comes before other
    regulator_put(h);
}

TEST_F(RegulatorLookup, DescribedButUnregisteredDefers)
{
    // The node names a rail that no regulator has been registered for. Even the optional get
    // answers "try again later" here, because -ENODEV would tell the driver that the supply does
    // not exist.
    test_device dev("consumer-missing", node("/regulator-tests/consumer-missing"));
    EXPECT_EQ(err_of(regulator_get(dev, "vcc")), -EPROBE_DEFER);
    EXPECT_EQ(err_of(regulator_get_optional(dev, "vcc")), -EPROBE_DEFER);
}

TEST_F(RegulatorLookup, NoProviderUnderFullConstraintsGivesTheDummy)
{
    test_device dev("lonely");
    // A want of 0 stands for a usable handle. A null message means that the log must not mention
    // the dummy at all.
    struct {
        regulator* (*get)(device*, const char*);
        int want;
        const char* message;
    } cases[] = {
        {regulator_get, 0, "supply vnone not found, using dummy regulator\n"},
        {regulator_get_optional, -ENODEV, nullptr},
        {regulator_get_exclusive, -ENODEV, "dummy supplies not allowed for exclusive requests\n"},
    };
    for (auto& tc : cases) {
        // The capture is made anew in each round, so the text of one case cannot satisfy the next.
        console_capture cap;
        regulator* h = tc.get(dev, "vnone");
        EXPECT_EQ(err_of(h), tc.want);
        if (tc.message)
            EXPECT_TRUE(cap.has(tc.message)) << log_text;
        else
            EXPECT_FALSE(cap.has("dummy"));
        if (!tc.want) {
            EXPECT_EQ(h->rdev, dummy_regulator_rdev);
            // The dummy is always on and nobody may switch it.
            EXPECT_TRUE(h->always_on);
            EXPECT_EQ(regulator_is_enabled(h), 1);
            regulator_put(h);
        }
    }
}

TEST_F(RegulatorLookup, WithoutFullConstraintsThereIsNoDummy)
{
    // Constraints are full when the board has a tree: take it away.
    device_node* root = of_root;
    // The saved root goes back before the last lookup. That one change turns the same get of
    // "loop" from -EINVAL into a working handle.
    of_root = nullptr;
    test_device dev("no-tree");
    {
        console_capture cap;
        EXPECT_EQ(err_of(regulator_get(dev, "vnone")), -ENODEV);
        EXPECT_TRUE(cap.has("incomplete constraints, dummy supplies not allowed\n"));
    }
    // A supply that names itself cannot be resolved.
    test_reg loop(pmic, 2, "loop");
    loop.desc.supply_name = "loop";
    {
        console_capture cap;
        // A supply that cannot be resolved does not fail the registration. The error reaches the
        // consumer at the get below.
        ASSERT_EQ(loop.add(parent), 0);
        EXPECT_TRUE(cap.has("Supply for loop (loop) resolved to itself\n"));
    }
    EXPECT_EQ(err_of(regulator_get(dev, "loop")), -EINVAL);
    of_root = root;
    // With full constraints it is fed by the dummy.
    regulator* h = regulator_get(dev, "loop");
    ASSERT_FALSE(IS_ERR(h));
    ASSERT_NE(loop.rdev->supply, nullptr);
    EXPECT_EQ(loop.rdev->supply->rdev, dummy_regulator_rdev);
    regulator_put(h);
}

TEST_F(RegulatorLookup, NamesThatDoNotFitAreRefused)
{
    // With a node, the supply name has to fit into a property name, and 60 characters are too many
    // for that.
    std::string long_name(60, 'v');
    test_device with_node("consumer-a", node("/regulator-tests/consumer-a"));
    EXPECT_EQ(err_of(regulator_get(with_node, long_name.c_str())), -EINVAL);
    // Without a node the lookup goes on by name, but no handle name fits.
    test_reg longreg(pmic, 2, "");
    // The descriptor holds a bare pointer into the string, so the string is set first and must not
    // change while the regulator is registered.
    longreg.name = long_name;
    longreg.desc.name = longreg.name.c_str();
    ASSERT_EQ(longreg.add(parent), 0);
    test_device plain("consumer-long");
    // The handle name would be "consumer-long", a dash and the 60 characters, 74 in total. The 60
    // characters alone still fit, as the get without a device shows.
    EXPECT_EQ(err_of(regulator_get(plain, long_name.c_str())), -ENOMEM);
    // The regulator had been found before the handle name failed, so the failed get must leave no
    // open count behind.
    EXPECT_EQ(longreg.rdev->open_count, 0u);
    // Without a device the supply name itself is the handle's.
    regulator* h = regulator_get(nullptr, long_name.c_str());
    ASSERT_FALSE(IS_ERR(h));
    EXPECT_EQ(h->supply_name, long_name);
    regulator_put(h);
    EXPECT_EQ(err_of(regulator_get(plain, nullptr)), -EINVAL);
    // The name "rail-a" exists, so the refusal comes from the get type 3, which is out of range.
    EXPECT_EQ(err_of(_regulator_get(plain, "rail-a", 3)), -EINVAL);
}

TEST_F(RegulatorLookup, AliasesRedirectTheLookup)
{
    test_device board("alias-board"), cpu("alias-cpu");
    regulator_consumer_supply map[] = {{"alias-board", "vin"}};
    test_reg mapped(pmic, 2, "mapped");
    mapped.init.consumer_supplies = map;
    mapped.init.num_consumer_supplies = 1;
    ASSERT_EQ(mapped.add(parent), 0);
    // The pair alias-cpu/vdd is replaced by alias-board/vin, and that pair matches the consumer
    // map. The map has no entry for alias-cpu itself.
    ASSERT_EQ(devm_regulator_register_supply_alias(cpu, "vdd", board, "vin"), 0);
    regulator* h = regulator_get(cpu, "vdd");
    ASSERT_FALSE(IS_ERR(h));
    EXPECT_EQ(h->rdev, mapped.rdev);
    regulator_put(h);
    // The alias list is global, so an entry left here would be seen by later tests.
    devres_release_all(&cpu.dev);
    EXPECT_TRUE(list_empty(&regulator_supply_alias_list));
}

TEST_F(RegulatorLookup, ExclusiveHandlesAreAloneAndTakeOverTheState)
{
    test_device dev("excl");
    // The enable register of a rail is at 2 * rail + 1, hence index 1 for rail 0. It is set before
    // the get because the exclusive handle takes over the state it finds.
    pmic.regs[1] = 1;  // rail-a left on by the boot loader
    regulator* x = regulator_get_exclusive(dev, "rail-a");
    ASSERT_FALSE(IS_ERR(x));
    // The handle starts with one enable already counted. That is why the disable below is balanced
    // although this test never called enable.
    EXPECT_EQ(x->enable_count, 1u);
    EXPECT_EQ(a.rdev->use_count, 1u);
    EXPECT_EQ(a.rdev->exclusive, 1);
    // While an exclusive handle is open, both an exclusive and a normal get fail with -EPERM. The
    // reverse case, an exclusive get while a normal handle is open, fails with -EBUSY below.
    EXPECT_EQ(err_of(regulator_get_exclusive(dev, "rail-a")), -EPERM);
    EXPECT_EQ(err_of(regulator_get(dev, "rail-a")), -EPERM);
    ASSERT_EQ(regulator_disable(x), 0);
    EXPECT_FALSE(a.hw_on());
    regulator_put(x);
    EXPECT_EQ(a.rdev->exclusive, 0);

    regulator* n = regulator_get(dev, "rail-b");
    ASSERT_FALSE(IS_ERR(n));
    EXPECT_EQ(err_of(regulator_get_exclusive(dev, "rail-b")), -EBUSY);
    regulator_put(n);
}

TEST_F(RegulatorLookup, ReleasingAnEnabledHandleWarnsAndReleases)
{
    test_device dev("careless");
    regulator* h = regulator_get(dev, "rail-a");
    ASSERT_EQ(regulator_enable(h), 0);
    {
        console_capture cap;
        regulator_put(h);
        EXPECT_EQ(cap.warnings(), 1u);
    }
    EXPECT_EQ(a.rdev->open_count, 0u);
    // Its enable stays counted: the regulator stays on.
    EXPECT_TRUE(a.hw_on());
    // The handle that owned this enable is gone and nobody can disable it any more, so the test
    // clears the count by hand.
    a.rdev->use_count = 0;
    // Null and error pointers must be accepted and do nothing, so callers can release whatever a
    // get returned.
    regulator_put(nullptr);
    regulator_put(ERR_PTR<regulator>(-ENODEV));
}

TEST_F(RegulatorLookup, SupplyRegisteredLaterIsResolvedWhenItComes)
{
    // Until "late-vin" exists, lookups by name fall to the dummy under full
    // constraints; a device-tree reference waits instead.
    test_device board("late-board", node("/regulator-tests/consumer-missing"));
    test_reg rail(pmic, 2, "late-rail");
    rail.desc.supply_name = "vcc";
    // The supply "vcc" is looked up through the board's node, which refers to a rail not yet
    // registered. Registration still succeeds and leaves the supply open.
    ASSERT_EQ(rail.add(board), 0);
    EXPECT_EQ(rail.rdev->supply, nullptr);
    test_device dev("late-consumer");
    // The rail itself is registered, but its supply is not resolved, so the consumer has to wait
    // too.
    EXPECT_EQ(err_of(regulator_get(dev, "late-rail")), -EPROBE_DEFER);

    test_reg vin(pmic, 3, "late-vin");
    vin.config.of_node = node("/regulator-tests/rail-missing");
    // Registering the node that was waited for also completes the earlier rail. The one open count
    // on vin is the rail's own supply handle.
    ASSERT_EQ(vin.add(board), 0);
    ASSERT_NE(rail.rdev->supply, nullptr);
    EXPECT_EQ(rail.rdev->supply->rdev, vin.rdev);
    EXPECT_EQ(vin.rdev->open_count, 1u);
    // Switching the rail switches its new supply first.
    regulator* h = regulator_get(dev, "late-rail");
    ASSERT_FALSE(IS_ERR(h));
    ASSERT_EQ(regulator_enable(h), 0);
    EXPECT_TRUE(vin.hw_on());
    ASSERT_EQ(regulator_disable(h), 0);
    EXPECT_FALSE(vin.hw_on());
    regulator_put(h);
    // Locals are destroyed in reverse order, which would take vin away before the rail it feeds.
    // Unregistering the rail first drops its handle on vin.
    rail.unregister();
    EXPECT_EQ(vin.rdev->open_count, 0u);
}

TEST_F(RegulatorLookup, DeviceTreeBulkGetTakesEverySupplyProperty)
{
    test_device dev("consumer-bulk", node("/regulator-tests/consumer-bulk"));
    regulator_bulk_data* bulk = nullptr;
    // The return value is the number of supplies found, and the array is allocated for the caller.
    ASSERT_EQ(of_regulator_bulk_get_all(dev, dev.dev.of_node, &bulk), 2);
    EXPECT_STREQ(bulk[0].supply, "vdd-core");
    EXPECT_EQ(bulk[0].consumer->rdev, a.rdev);
    EXPECT_STREQ(bulk[1].supply, "vio");
    EXPECT_EQ(bulk[1].consumer->rdev, b.rdev);
    // This releases the handles and clears the consumer pointers but leaves the array itself,
    // which is why kfree follows.
    regulator_bulk_free(2, bulk);
    EXPECT_EQ(bulk[0].consumer, nullptr);
    kfree(bulk);

    test_device missing("consumer-bulk-missing", node("/regulator-tests/consumer-bulk-missing"));
    // The pointer still holds the freed array's address at this point, so the null check below
    // proves that a failing call resets it.
    EXPECT_EQ(of_regulator_bulk_get_all(missing, missing.dev.of_node, &bulk), -EPROBE_DEFER);
    EXPECT_EQ(bulk, nullptr);
    EXPECT_EQ(a.rdev->open_count, 0u);

    test_device none("consumer-none", node("/regulator-tests/rail-a"));
    // A node without supply properties is no error: the count is 0 and no array is handed out.
    EXPECT_EQ(of_regulator_bulk_get_all(none, none.dev.of_node, &bulk), 0);
    EXPECT_EQ(bulk, nullptr);
}

TEST_F(RegulatorLookup, BulkGetIsAllOrNothingAndSetsInitialLoads)
{
    // It is static because a lambda without captures, as needed for a plain function pointer,
    // cannot reach an ordinary local.
    static int loads_seen;
    a.ops.set_load = [](regulator_dev*, int uA) {
        loads_seen = uA;
        return 0;
    };
    // Load changes must be permitted by the constraints, or the load would not be passed on to the
    // driver.
    a.rdev->constraints->valid_ops_mask |= REGULATOR_CHANGE_DRMS;
    test_device dev("bulk-user", node("/regulator-tests/consumer-missing"));
    regulator_bulk_data bulk[] = {{"rail-a", 0, nullptr, 0}, {"rail-b", 0, nullptr, 0}, {"vcc", 0, nullptr, 0}};
    {
        console_capture cap;
        // The first two supplies can be had and the third defers, so both handles already taken
        // must be given back. A deferral is expected during probing and is not logged as a
        // failure.
        EXPECT_EQ(regulator_bulk_get(dev, 3, bulk), -EPROBE_DEFER);
        EXPECT_FALSE(cap.has("Failed to get supply 'vcc'"));
    }
    for (auto& e : bulk)
        EXPECT_EQ(e.consumer, nullptr);
    EXPECT_EQ(a.rdev->open_count + b.rdev->open_count, 0u);

    bulk[0].init_load_uA = 5000;
    ASSERT_EQ(devm_regulator_bulk_get(dev, 2, bulk), 0);
    // The load is stored in the handle at the get and reaches the driver with the first enable.
    EXPECT_EQ(bulk[0].consumer->uA_load, 5000);
    EXPECT_EQ(loads_seen, 0);  // not enabled yet: nothing asked of the driver
    ASSERT_EQ(regulator_bulk_enable(2, bulk), 0);
    EXPECT_EQ(loads_seen, 5000);
    EXPECT_TRUE(a.hw_on() && b.hw_on());
    ASSERT_EQ(regulator_bulk_disable(2, bulk), 0);
    devres_release_all(&dev.dev);
    EXPECT_EQ(a.rdev->open_count + b.rdev->open_count, 0u);
}

TEST_F(RegulatorLookup, ManagedGetEnableDisablesAtRelease)
{
    test_device dev("managed");
    ASSERT_EQ(devm_regulator_get_enable(dev, "rail-a"), 0);
    const char* ids[] = {"rail-a", "rail-b"};
    ASSERT_EQ(devm_regulator_bulk_get_enable(dev, 2, ids), 0);
    EXPECT_TRUE(a.hw_on() && b.hw_on());
    // Two handles are open on rail-a: one from the single get and one from the bulk get.
    EXPECT_EQ(a.rdev->open_count, 2u);
    EXPECT_EQ(devm_regulator_get_enable_read_voltage(dev, "rail-b"), 600000);
    EXPECT_EQ(devm_regulator_get_enable_optional(dev, "nothing"), -ENODEV);
    devres_release_all(&dev.dev);
    EXPECT_FALSE(a.hw_on() || b.hw_on());
    EXPECT_EQ(a.rdev->open_count + b.rdev->open_count, 0u);

    // A managed handle released early leaves nothing to release later.
    regulator* h = devm_regulator_get(dev, "rail-a");
    ASSERT_FALSE(IS_ERR(h));
    devm_regulator_put(h);
    EXPECT_EQ(a.rdev->open_count, 0u);
    // If the early put had left its managed entry behind, this would release the same handle
    // twice.
    devres_release_all(&dev.dev);
}

TEST(RegulatorCountVoltages, SwitchesCountTheirSupplys)
{
    pmic_model pmic;
    test_device parent("pmic-count");
    test_reg sw(pmic, 0, "switch", vkind::none);
    ASSERT_EQ(sw.add(parent), 0);
    EXPECT_TRUE(sw.rdev->is_switch);
    test_device dev("count-user");
    regulator* h = regulator_get(dev, "switch");
    ASSERT_FALSE(IS_ERR(h));
    // A switch has no voltages of its own and asks its supply for them. Without a supply there is
    // nothing to count.
    EXPECT_EQ(regulator_count_voltages(h), -EINVAL);
    regulator_put(h);
    // The rail is used again by fed-switch below, so the first switch must be gone by then.
    sw.unregister();

    test_reg vin(pmic, 1, "count-vin");
    vin.c().min_uV = 600000;
    vin.c().max_uV = 1000000;
    ASSERT_EQ(vin.add(parent), 0);
    test_reg fed(pmic, 0, "fed-switch", vkind::none);
    fed.desc.supply_name = "count-vin";
    fed.c().min_uV = 600000;
    fed.c().max_uV = 700000;
    ASSERT_EQ(fed.add(parent), 0);
    h = regulator_get(dev, "fed-switch");
    ASSERT_FALSE(IS_ERR(h));
    // The count of 80 comes from vin's voltage list. The switch's narrower constraints do not
    // reduce it; they show up when single selectors are listed.
    EXPECT_EQ(regulator_count_voltages(h), 80);
    // Selector 4 is 600000 + 4 * 12500 = 650000 uV. Selector 12 would be 750000 uV, which vin
    // allows but the switch's limit of 700000 uV does not.
    EXPECT_EQ(regulator_list_voltage(h, 4), 650000);
    // Outside the switch's own constraints: unusable.
    EXPECT_EQ(regulator_list_voltage(h, 12), 0);
    regulator_put(h);
}

}  // namespace

namespace {

using namespace reg_test;

TEST(RegulatorManaged, AliasesAndNotifiersGoWithTheBinding)
{
    pmic_model pmic;
    test_device parent("pmic-managed");
    test_reg r(pmic, 0, "managed-rail");
    ASSERT_EQ(r.add(parent), 0);
    test_device board("managed-board"), cpu("managed-cpu");
    const char* ids[] = {"va", "vb", "vc"};
    const char* alias_ids[] = {"managed-rail", "managed-rail", "managed-rail"};
    // This entry is there to collide with the third alias of the bulk call, after the first two
    // have been added.
    ASSERT_EQ(regulator_register_supply_alias(&cpu.dev, "vc", &board.dev, "x"), 0);
    {
        console_capture cap;
        EXPECT_EQ(devm_regulator_bulk_register_supply_alias(cpu, ids, board, alias_ids, 3), -EEXIST);
        EXPECT_TRUE(cap.has("Failed to create supply alias vc,managed-cpu -> managed-rail,managed-board\n"));
    }
    // One entry means that "va" and "vb" were taken back when "vc" failed. The remaining one was
    // registered without management and is removed by hand.
    EXPECT_EQ(list_count_nodes(&regulator_supply_alias_list), 1u);
    regulator_unregister_supply_alias(&cpu.dev, "vc");
    ASSERT_EQ(devm_regulator_bulk_register_supply_alias(cpu, ids, board, alias_ids, 3), 0);
    regulator* h = regulator_get(cpu, "vb");
    ASSERT_FALSE(IS_ERR(h));
    EXPECT_EQ(h->rdev, r.rdev);

    event_log log;
    ASSERT_EQ(devm_regulator_register_notifier(h, &log.nb), 0);
    ASSERT_EQ(regulator_enable(h), 0);
    EXPECT_EQ(log.events, std::vector<unsigned long>{REGULATOR_EVENT_ENABLE});
    // The disable that follows must not be logged, so the event count stays at 1.
    devm_regulator_unregister_notifier(h, &log.nb);
    ASSERT_EQ(regulator_disable(h), 0);
    EXPECT_EQ(log.events.size(), 1u);
    // The binding ends: the entry goes with it (the handle outlives it).
    ASSERT_EQ(devm_regulator_register_notifier(h, &log.nb), 0);
    devres_release_all(&cpu.dev);
    // The handle came from the unmanaged get, so releasing the device's resources did not put it.
    regulator_put(h);
    EXPECT_TRUE(list_empty(&regulator_supply_alias_list));
    EXPECT_EQ(r.rdev->notifier.head, nullptr);
}

TEST(RegulatorManaged, ManagedRegistrationEndsWithTheBinding)
{
    pmic_model pmic;
    test_device parent("pmic-devm");
    test_reg r(pmic, 0, "devm-rail");
    // The test registers directly instead of through add(), so it fills in the device itself.
    r.config.dev = &parent.dev;
    // Other regulators, such as the dummy, may be registered already, so the test compares against
    // a starting count.
    size_t before = regulator_count();
    regulator_dev* rdev = devm_regulator_register(parent, &r.desc, &r.config);
    ASSERT_FALSE(IS_ERR(rdev));
    EXPECT_EQ(regulator_count(), before + 1);
    devres_release_all(&parent.dev);
    EXPECT_EQ(regulator_count(), before);
    // The descriptor is spoiled after the release, when no registered regulator refers to it any
    // more.
    r.desc.name = nullptr;
    EXPECT_EQ(err_of(devm_regulator_register(parent, &r.desc, &r.config)), -EINVAL);
}

}  // namespace
