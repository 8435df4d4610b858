// Registering algorithms and template instances: the limits and name
// clashes, the unwinding of a failed array, instances torn down by a
// stronger implementation of their inner algorithm and freed from the
// system workqueue, and the instance names.
#include "crypto_support.h"
#include "lib/test_support.h"

namespace {

using namespace crypto_test;
using orvek::crypto_alg;
using orvek::u32;

TEST(RegisterTest, TheLimitsOfARecord)
{
    struct row {
        const char* what;
        // Each edit is applied to a fresh, valid cipher record, so a refusal comes from the field
        // that the row changes. An alignment mask must be one less than a power of two: 7 is
        // binary 111 and passes, 5 is 101 and fails.
        std::function<void(crypto_alg&)> edit;
        int result;
    } rows[] = {
        {"plain", [](crypto_alg&) {}, 0},
        {"no name", [](crypto_alg& a) { a.name[0] = 0; }, -EINVAL},
        {"no driver name", [](crypto_alg& a) { a.driver_name[0] = 0; }, -EINVAL},
        {"alignment 7", [](crypto_alg& a) { a.align_mask = 7; }, 0},
        {"alignment mask 5", [](crypto_alg& a) { a.align_mask = 5; }, -EINVAL},
        {"bare cipher alignment 15", [](crypto_alg& a) { a.align_mask = 15; }, 0},
        {"bare cipher alignment 31", [](crypto_alg& a) { a.align_mask = 31; }, -EINVAL},
        {"bare cipher block 17", [](crypto_alg& a) { a.block_size = 17; }, -EINVAL},
        {"front end alignment 127, block 160",
         [](crypto_alg& a) {
             a.flags = orvek::ALG_KIND_AEAD;
             // With a front end the limits are wider than for a bare cipher: mask 127 and block
             // 160 pass here, while a bare cipher is refused at 31 and 17.
             a.type = &test_type;
             a.align_mask = 127;
             a.block_size = 160;
         },
         0},
        {"front end alignment 255",
         [](crypto_alg& a) {
             a.flags = orvek::ALG_KIND_AEAD;
             a.type = &test_type;
             // 255 has the right shape for a mask, so it is refused for its size.
             a.align_mask = 255;
         },
         -EINVAL},
        {"front end block 161",
         [](crypto_alg& a) {
             a.flags = orvek::ALG_KIND_AEAD;
             a.type = &test_type;
             a.block_size = 161;
         },
         -EINVAL},
        {"negative priority", [](crypto_alg& a) { a.priority = -1; }, -EINVAL},
    };
    for (const row& r : rows) {
        auto a = make_cipher("rg-limit", "rg-limit-a", 100);
        r.edit(a->alg);
        EXPECT_EQ(orvek::crypto_register_alg(&a->alg), r.result) << r.what;
        // A successful registration returns with the tested bit set and one reference, the
        // registration's own. Refused records are not unregistered, since that would raise a
        // warning.
        if (!r.result) {
            EXPECT_EQ(refs(&a->alg), 1u);
            EXPECT_TRUE(a->alg.flags & orvek::ALG_TESTED);
            orvek::crypto_unregister_alg(&a->alg);
        }
        // Holds for both outcomes: a refused record was never listed, and an accepted one has just
        // been removed.
        EXPECT_EQ(listed("rg-limit"), 0u) << r.what;
    }
}

// Implementations may share a name, but a driver name must differ from every other record's driver
// name and name, and a name from every other driver name.
TEST(RegisterTest, NameClashes)
{
    auto base = make_cipher("rg-name", "rg-name-a", 100);
    ASSERT_EQ(orvek::crypto_register_alg(&base->alg), 0);
    struct row {
        const char* name;
        const char* driver;
        int result;
    } rows[] = {
        {"rg-name", "rg-name-b", 0},                 // another implementation
        {"rg-other", "rg-name-a", -EEXIST},          // the same driver name
        {"rg-other", "rg-name", -EEXIST},            // a driver name that is another's name
        {"rg-name-a", "rg-other-b", -EEXIST},        // a name that is another's driver name
        {"rg-other", "rg-other-c", 0},
    };
    for (const row& r : rows) {
        auto a = make_cipher(r.name, r.driver, 100);
        EXPECT_EQ(orvek::crypto_register_alg(&a->alg), r.result) << r.name << " " << r.driver;
        // Accepted rows are removed at once, so each row is checked against the base record alone.
        if (!r.result)
            orvek::crypto_unregister_alg(&a->alg);
    }
    // The same record twice.
    EXPECT_EQ(orvek::crypto_register_alg(&base->alg), -EEXIST);
    // The refused second registration of the same record must not disturb the first listing.
    EXPECT_EQ(listed("rg-name"), 1u);
    orvek::crypto_unregister_alg(&base->alg);
    // A moribund record clashes with nothing.
    auto shot = make_cipher("rg-shot", "rg-shot-a", 100);
    ASSERT_EQ(orvek::crypto_register_alg(&shot->alg), 0);
    // Shooting marks the record as dying, which frees both of its names for the newcomer. It does
    // not replace unregistering, which still follows for both records.
    orvek::crypto_shoot_alg(&shot->alg);
    auto fresh = make_cipher("rg-shot", "rg-shot-a", 100);
    EXPECT_EQ(orvek::crypto_register_alg(&fresh->alg), 0);
    orvek::crypto_unregister_alg(&fresh->alg);
    orvek::crypto_unregister_alg(&shot->alg);
}

TEST(RegisterTest, AFailedArrayUnwindsLastFirst)
{
    auto taken = make_cipher("rg-arr-taken", "rg-arr-taken-a", 100);
    ASSERT_EQ(orvek::crypto_register_alg(&taken->alg), 0);
    std::vector<std::string> destroyed;
    // The destroy hook is a plain function pointer, so its lambda cannot capture. It reaches the
    // local vector through this static pointer.
    static std::vector<std::string>* log;
    log = &destroyed;
    crypto_alg algs[3] = {};
    // The third driver name is already taken, so registration fails at index 2 after indexes 0 and
    // 1 went in. Those are undone in the order 1, 0, and the third record's destroy hook is not
    // called.
    const char* drivers[3] = {"rg-arr-1", "rg-arr-2", "rg-arr-taken-a"};
    for (int i = 0; i < 3; ++i) {
        std::strcpy(algs[i].name, "rg-arr");
        std::strcpy(algs[i].driver_name, drivers[i]);
        algs[i].flags = orvek::ALG_KIND_COMPRESS;
        algs[i].priority = 100;
        algs[i].destroy = [](crypto_alg* a) { log->push_back(a->driver_name); };
    }
    EXPECT_EQ(orvek::crypto_register_algs(algs, 3), -EEXIST);
    EXPECT_EQ(destroyed, (std::vector<std::string>{"rg-arr-2", "rg-arr-1"}));
    EXPECT_EQ(listed("rg-arr"), 0u);
    orvek::crypto_unregister_alg(&taken->alg);
    destroyed.clear();
    // The unwound records can be registered again unchanged once the clash is gone.
    ASSERT_EQ(orvek::crypto_register_algs(algs, 3), 0);
    EXPECT_EQ(listed("rg-arr"), 3u);
    // Plain unregistering walks the array from first to last, the opposite of the unwinding order.
    orvek::crypto_unregister_algs(algs, 3);
    EXPECT_EQ(destroyed, (std::vector<std::string>{"rg-arr-1", "rg-arr-2", "rg-arr-taken-a"}));
}

TEST(RegisterTest, UnregisteringWhatIsNotRegisteredOnlyWarns)
{
    libtest::log_capture log;
    auto a = make_cipher("rg-never", "rg-never-a", 100);
    orvek::crypto_unregister_alg(&a->alg);
    EXPECT_NE(log.text().find("Algorithm rg-never-a is not registered"), std::string::npos);
}

TEST(RegisterTest, AnAlgorithmStillInUseIsUnlinkedButNotDestroyed)
{
    static int destroyed;
    // The counter is static because the hook cannot capture, so it is reset in case the test runs
    // more than once in a process.
    destroyed = 0;
    auto a = make_cipher("rg-busy", "rg-busy-a", 100);
    a->alg.destroy = [](crypto_alg*) { ++destroyed; };
    chain_messages().clear();
    ASSERT_EQ(orvek::crypto_register_alg(&a->alg), 0);
    // Registration is announced once it is finished.
    EXPECT_EQ(count_messages(orvek::ALG_MSG_LOADED, "rg-busy"), 1u);
    EXPECT_EQ(orvek::crypto_has_alg("rg-busy", CIPHER, KIND), 1);
    // The record is a bare cipher, so a search through a front end type does not match it. Both
    // queries return 1 or 0 and leave no reference to drop.
    EXPECT_EQ(orvek::crypto_type_has_alg("rg-busy", &test_type, 0, 0), 0);
    // The transform takes a second reference. Unregistering therefore finds the record busy, warns
    // and skips the destroy hook.
    orvek::crypto_tfm* tfm = orvek::crypto_alloc_cipher("rg-busy", 0, 0);
    ASSERT_FALSE(orvek::IS_ERR(tfm));
    {
        libtest::log_capture log;
        orvek::crypto_unregister_alg(&a->alg);
        // "cut here" is the marker line that opens a kernel warning.
        EXPECT_NE(log.text().find("cut here"), std::string::npos);
    }
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(listed("rg-busy"), 0u);
    EXPECT_EQ(orvek::crypto_has_alg("rg-busy", CIPHER, KIND), 0);
    // The transform goes on working and lets go of the dead record.
    orvek::crypto_free_tfm(tfm);
    EXPECT_EQ(refs(&a->alg), 1u);
}

// The gcm-like template: instances "rg-gcm(<cipher>)" on a cipher.
struct gcm_like {
    // The callback captures this, so the object must not be copied or moved while the template is
    // in use.
    test_template t{"rg-gcm", [this](orvek::rtattr** tb) { return create_cipher_instance(&t.tmpl, tb); }};
};

TEST(RegisterTest, AStrongerInnerAlgorithmTearsInstancesDown)
{
    gcm_like gcm;
    auto aes100 = make_cipher("rg-aes", "rg-aes-100", 100);
    ASSERT_EQ(orvek::crypto_register_alg(&aes100->alg), 0);
    // The reference taken here is held until well after the teardown below, which keeps the
    // instance and its spawn readable.
    crypto_alg* inst = lookup_test_kind("rg-gcm(rg-aes)");
    ASSERT_FALSE(orvek::IS_ERR(inst)) << orvek::PTR_ERR(inst);
    EXPECT_STREQ(inst->driver_name, "rg-gcm(rg-aes-100)");
    EXPECT_EQ(inst->priority, 100);
    EXPECT_TRUE(inst->flags & orvek::ALG_INSTANCE);
    // The instance is tied to its inner cipher by a spawn, which does not count as a reference.
    // Only the registration's own reference remains.
    EXPECT_EQ(refs(&aes100->alg), 1u);
    EXPECT_NE(proc_record("rg-gcm(rg-aes-100)").find("selftest     : passed\n"), std::string::npos);
    // The instance's transforms of its inner cipher.
    auto* ti = reinterpret_cast<test_instance*>(orvek::crypto_alg_instance(inst));
    orvek::crypto_tfm* inner = orvek::crypto_spawn_tfm(&ti->spawn[0], CIPHER, KIND);
    ASSERT_FALSE(orvek::IS_ERR(inner));
    EXPECT_EQ(inner->alg, &aes100->alg);
    orvek::crypto_free_tfm(inner);
    // A spawn refuses a kind that its algorithm does not have, and the failed attempt leaves no
    // reference behind.
    EXPECT_EQ(err_of(orvek::crypto_spawn_tfm(&ti->spawn[0], orvek::ALG_KIND_COMPRESS, KIND)), -EINVAL);
    EXPECT_EQ(refs(&aes100->alg), 1u);

    // A newcomer of priority 300 supersedes it: the instance goes (its
    // spawn is dead while a user still holds it), freed by the workqueue
    // once the last reference is dropped, and the next lookup builds it on
    // the newcomer.
    int freed = test_instances_freed;
    auto aes300 = make_cipher("rg-aes", "rg-aes-300", 300);
    ASSERT_EQ(orvek::crypto_register_alg(&aes300->alg), 0);
    // The teardown happens inside the registration call: the instance is off the list before any
    // queued work has run.
    EXPECT_EQ(proc_record("rg-gcm(rg-aes-100)"), "");
    EXPECT_TRUE(ti->spawn[0].dead);
    // A dead spawn answers -EAGAIN, which tells the caller to look the algorithm up again, whereas
    // a wrong kind gives -EINVAL.
    EXPECT_EQ(err_of(orvek::crypto_spawn_tfm(&ti->spawn[0], CIPHER, KIND)), -EAGAIN);
    wq_boot::run_queued_work();
    // Running the queue while the reference is still held shows that teardown alone does not free
    // the instance. The counter is shared between tests, so it is compared with a saved value.
    EXPECT_EQ(test_instances_freed, freed);
    orvek::crypto_mod_put(inst);
    wq_boot::run_queued_work();
    sleep_ticks(1);
    EXPECT_EQ(test_instances_freed, freed + 1);
    inst = lookup_test_kind("rg-gcm(rg-aes)");
    ASSERT_FALSE(orvek::IS_ERR(inst));
    EXPECT_STREQ(inst->driver_name, "rg-gcm(rg-aes-300)");
    // The pointer is kept after its reference is dropped. It stays valid because the instance
    // remains registered until aes300 is removed.
    crypto_alg* kept = inst;
    orvek::crypto_mod_put(inst);

    // A weaker newcomer leaves it alone.
    auto aes200 = make_cipher("rg-aes", "rg-aes-200", 200);
    ASSERT_EQ(orvek::crypto_register_alg(&aes200->alg), 0);
    inst = lookup_test_kind("rg-gcm(rg-aes)");
    ASSERT_FALSE(orvek::IS_ERR(inst));
    // Comparing pointers shows that the instance was not rebuilt, which an equal driver name would
    // not prove. Priority 200 is below the 300 it stands on.
    EXPECT_EQ(inst, kept);
    orvek::crypto_mod_put(inst);
    EXPECT_EQ(refs(kept), 1u);

    // Unregistering the inner algorithm takes the instance with it.
    freed = test_instances_freed;
    // Nobody holds the instance now, so unlike the first teardown this one leads to the free
    // without a further put.
    orvek::crypto_unregister_alg(&aes300->alg);
    wq_boot::run_queued_work();
    sleep_ticks(1);
    EXPECT_EQ(test_instances_freed, freed + 1);
    // aes200 could carry a new instance, but none is built until somebody looks the name up.
    EXPECT_EQ(listed("rg-gcm(rg-aes)"), 0u);
    for (auto* a : {aes100.get(), aes200.get()}) {
        EXPECT_EQ(refs(&a->alg), 1u);
        orvek::crypto_unregister_alg(&a->alg);
    }
}

TEST(RegisterTest, NestedInstancesGoWithTheirInnermostAlgorithm)
{
    gcm_like gcm;
    test_template outer("rg-outer", [&](orvek::rtattr** tb) { return create_named_instance(&outer.tmpl, tb, true); });
    auto aes = make_cipher("rg-nest", "rg-nest-a", 100);
    ASSERT_EQ(orvek::crypto_register_alg(&aes->alg), 0);
    crypto_alg* alg = lookup_test_kind("rg-outer(rg-gcm(rg-nest))");
    ASSERT_FALSE(orvek::IS_ERR(alg)) << orvek::PTR_ERR(alg);
    // One lookup of the outer name builds both layers, each template being called once.
    EXPECT_EQ(outer.calls, 1);
    EXPECT_EQ(gcm.t.calls, 1);
    orvek::crypto_mod_put(alg);
    EXPECT_EQ(listed("rg-gcm(rg-nest)"), 1u);
    int freed = test_instances_freed;
    orvek::crypto_unregister_alg(&aes->alg);
    wq_boot::run_queued_work();
    sleep_ticks(1);
    // The outer instance stands on the inner one, so removing the cipher brings down both, hence
    // two frees.
    EXPECT_EQ(test_instances_freed, freed + 2);
    EXPECT_EQ(listed("rg-outer(rg-gcm(rg-nest))"), 0u);
    EXPECT_EQ(listed("rg-gcm(rg-nest)"), 0u);
}

TEST(RegisterTest, InstanceNamesFitIn127Characters)
{
    struct row {
        size_t tmpl_len, inner_len;
        // The 2 stands for the parentheses. The last row is also 1 + 125 + 2 = 128, so the sum
        // decides and not the length of either part. The inner driver name is short, leaving the
        // full name as the one that overflows.
        int result;
    } rows[] = {
        {10, 115, 0},              // 10 + 115 + 2 = 127
        {10, 116, -ENAMETOOLONG},  // 128
        {1, 125, -ENAMETOOLONG},
    };
    for (const row& r : rows) {
        test_instance ti{};
        test_alg inner(std::string(r.inner_len, 'i').c_str(), "short", 0, CIPHER);
        std::string tmpl(r.tmpl_len, 't');
        EXPECT_EQ(orvek::crypto_inst_setname(&ti.inst, tmpl.c_str(), &inner.alg), r.result) << r.inner_len;
        if (!r.result) {
            EXPECT_EQ(std::string(ti.inst.alg.name), tmpl + "(" + std::string(r.inner_len, 'i') + ")");
            EXPECT_EQ(std::string(ti.inst.alg.driver_name), tmpl + "(short)");
        }
    }
    // The driver name counts as well.
    test_instance ti{};
    // The name "tmplate(x)" is only 10 characters, but the driver name needs 7 + 120 + 2 = 129, so
    // the call fails on that alone.
    test_alg inner("x", std::string(120, 'd').c_str(), 0, CIPHER);
    EXPECT_EQ(orvek::crypto_inst_setname(&ti.inst, "tmplate", &inner.alg), -ENAMETOOLONG);
}

TEST(RegisterTest, AttributeHelpers)
{
    // The helpers read the payload directly behind the attribute header, so both are laid out in
    // one struct. The lengths include the 4-byte header: 4 + 8 = 12 here and 4 + 128 = 132 for the
    // name.
    struct {
        orvek::rtattr attr;
        orvek::crypto_attr_type data;
    } type_attr = {{12, orvek::ATTR_TYPE}, {orvek::ALG_KIND_AEAD, KIND | orvek::ALG_ASYNC | orvek::ALG_NEED_FALLBACK}};
    struct {
        orvek::rtattr attr;
        orvek::crypto_attr_alg data;
    } name_attr = {{132, orvek::ATTR_ALG}, {}};
    // Fills the whole field without a terminator. The helper must still return a terminated
    // string, which is why the length expected below is 127 and not 128.
    std::memset(name_attr.data.name, 'n', sizeof name_attr.data.name);
    orvek::rtattr* tb[3] = {&type_attr.attr, &name_attr.attr, nullptr};
    u32 mask = 0;
    EXPECT_EQ(orvek::crypto_check_attr_type(tb, orvek::ALG_KIND_AEAD, &mask), 0);
    // The requester wants neither asynchronous nor fallback users.
    EXPECT_EQ(mask, orvek::ALG_ASYNC | orvek::ALG_NEED_FALLBACK);
    // A bit named in the requester's mask must agree with what the template offers. ASYNC is now
    // asked for in the type but not offered, so the check fails.
    type_attr.data.type |= orvek::ALG_ASYNC;
    EXPECT_EQ(orvek::crypto_check_attr_type(tb, orvek::ALG_KIND_AEAD, &mask), -EINVAL);
    // With the bit out of the mask the difference no longer matters, and ASYNC also drops out of
    // the mask handed on to the inner algorithm.
    type_attr.data.mask &= ~orvek::ALG_ASYNC;
    EXPECT_EQ(orvek::crypto_check_attr_type(tb, orvek::ALG_KIND_AEAD, &mask), 0);
    EXPECT_EQ(mask, orvek::ALG_NEED_FALLBACK);
    EXPECT_EQ(orvek::crypto_check_attr_type(tb, orvek::ALG_KIND_SKCIPHER, &mask), -EINVAL);
    const char* name = orvek::crypto_attr_alg_name(tb[1]);
    ASSERT_FALSE(orvek::IS_ERR(name));
    EXPECT_EQ(std::strlen(name), 127u);
    // An attribute of the wrong type gives -EINVAL and an absent one -ENOENT.
    EXPECT_EQ(err_of(orvek::crypto_attr_alg_name(tb[0])), -EINVAL);
    EXPECT_EQ(err_of(orvek::crypto_attr_alg_name(nullptr)), -ENOENT);
    // Shifting the array puts the name attribute, and then the null entry, into the slot where the
    // type attribute is expected.
    EXPECT_EQ(err_of(orvek::crypto_get_attr_type(tb + 1)), -EINVAL);
    EXPECT_EQ(err_of(orvek::crypto_get_attr_type(tb + 2)), -ENOENT);
    // A length of 8 covers the header and half of the payload. This comes last because it spoils
    // the attribute for the checks above.
    type_attr.attr.rta_len = 8;
    EXPECT_EQ(err_of(orvek::crypto_get_attr_type(tb)), -EINVAL);
    // A spawn given a failed name returns its error.
    test_instance ti{};
    EXPECT_EQ(orvek::crypto_grab_spawn(&ti.spawn[0], &ti.inst, orvek::ERR_PTR<const char>(-EINVAL), 0, 0), -EINVAL);
}

// Two records may carry the same template name, and a lookup then finds the later one. Uniqueness
// is enforced per record.
TEST(RegisterTest, TemplatesOfOneNameAndOneRecord)
{
    test_template first("rg-twice");
    test_template second("rg-twice");
    EXPECT_TRUE(second.registered);
    // The same record again is refused.
    EXPECT_EQ(orvek::crypto_register_template(&first.tmpl), -EEXIST);
    orvek::crypto_template* found = orvek::crypto_lookup_template("rg-twice");
    EXPECT_EQ(found, &second.tmpl);
    module_requests().clear();
    EXPECT_EQ(orvek::crypto_lookup_template("rg-none"), nullptr);
    // A template miss requests a single module and returns null, not an error pointer. Unlike an
    // algorithm miss, it asks for no "-all" module.
    EXPECT_EQ(module_requests(), std::vector<std::string>{"crypto-rg-none"});
}

TEST(RegisterTest, AnUnexpectedTestResultIsLogged)
{
    libtest::log_capture log;
    // No algorithm of this name is registered here, so the result has nothing to apply to and is
    // logged with its error code.
    orvek::crypto_alg_tested("rg-untested", -5);
    EXPECT_NE(log.text().find("alg: Unexpected test result for rg-untested: -5"), std::string::npos);
}

}  // namespace
