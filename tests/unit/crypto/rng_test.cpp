// The random number generator front end and the shared default generator,
// with a test "stdrng".
#include "crypto_support.h"

#include <orvek/crypto/rng.h>
#include <orvek/random.h>

namespace {

using namespace crypto_test;
using orvek::u8;

// Shared by each test_rng: test_seed records its last call here and returns result, so a test can
// make seeding fail. Assigning {} clears the record and the forced error together.
struct seed_log {
    int seeds = 0;
    unsigned last_len = 0;
    bool null_seed = false;
    int result = 0;
} seeds;

int test_seed(orvek::crypto_rng*, const u8* seed, unsigned slen)
{
    seeds.seeds++;
    seeds.last_len = slen;
    seeds.null_seed = !seed;
    return seeds.result;
}

int test_generate(orvek::crypto_rng*, const u8*, unsigned, u8* dst, unsigned dlen)
{
    // A fixed pattern, so output from this generator is recognisable: byte 3 is 3.
    for (unsigned i = 0; i < dlen; ++i)
        dst[i] = u8(i);
    return 0;
}

struct test_rng {
    orvek::rng_alg alg{};
    explicit test_rng(const char* driver, unsigned seedsize = 48)
    {
        alg.generate = test_generate;
        alg.seed = test_seed;
        alg.seedsize = seedsize;
        // Instances share this algorithm name; only the driver name tells them apart.
        std::strcpy(alg.base.name, "stdrng");
        std::strcpy(alg.base.driver_name, driver);
        alg.base.priority = 100;
    }
};

TEST(RngTest, TheDefaultGeneratorIsSharedAndKeptWhileUsed)
{
    // Fresh seeds wait for the system's pool: a boot loader's seed fills it.
    u8 boot_seed[64];
    for (unsigned i = 0; i < sizeof boot_seed; ++i)
        boot_seed[i] = u8(i * 37 + 11);
    orvek::add_bootloader_randomness(boot_seed, sizeof boot_seed);
    ASSERT_TRUE(orvek::rng_is_initialized());
    test_rng rng("rn-stdrng");
    ASSERT_EQ(orvek::crypto_register_rng(&rng.alg), 0);
    // The record left set_ent null; registration fills it in.
    EXPECT_NE(rng.alg.set_ent, nullptr);
    seeds = {};
    EXPECT_EQ(orvek::crypto_get_default_rng(), 0);
    ASSERT_NE(orvek::crypto_default_rng, nullptr);
    orvek::crypto_rng* first = orvek::crypto_default_rng;
    // Seeded once, with fresh bytes of its seed size.
    EXPECT_EQ(seeds.seeds, 1);
    EXPECT_EQ(seeds.last_len, 48u);
    EXPECT_FALSE(seeds.null_seed);
    // A second get takes another use of the same transform and doesn't seed again. Two gets now
    // need two puts.
    EXPECT_EQ(orvek::crypto_get_default_rng(), 0);
    EXPECT_EQ(orvek::crypto_default_rng, first);
    EXPECT_EQ(seeds.seeds, 1);
    u8 out[4];
    EXPECT_EQ(orvek::crypto_rng_get_bytes(first, out, 4), 0);
    EXPECT_EQ(out[3], 3);
    EXPECT_NE(proc_record("rn-stdrng").find("type         : rng\nseedsize     : 48\n"), std::string::npos);
    // Deletion is refused while uses remain: two here, one after the first put. With none left the
    // default still exists until a deletion succeeds, and the algorithm's count then falls back to
    // 1.
    EXPECT_EQ(orvek::crypto_del_default_rng(), -EBUSY);
    orvek::crypto_put_default_rng();
    EXPECT_EQ(orvek::crypto_del_default_rng(), -EBUSY);
    orvek::crypto_put_default_rng();
    EXPECT_EQ(orvek::crypto_del_default_rng(), 0);
    EXPECT_EQ(orvek::crypto_default_rng, nullptr);
    EXPECT_EQ(refs(&rng.alg.base), 1u);

    // A seeding failure keeps no default.
    seeds.result = -EIO;
    EXPECT_EQ(orvek::crypto_get_default_rng(), -EIO);
    EXPECT_EQ(orvek::crypto_default_rng, nullptr);
    // The transform allocated for the failed attempt has been released, so it no longer holds the
    // algorithm.
    EXPECT_EQ(refs(&rng.alg.base), 1u);
    seeds.result = 0;

    // A reset without a seed or a length allocates nothing.
    orvek::crypto_rng* tfm = orvek::crypto_alloc_rng("rn-stdrng", 0, 0);
    ASSERT_FALSE(orvek::IS_ERR(tfm));
    seeds = {};
    EXPECT_EQ(orvek::crypto_rng_reset(tfm, nullptr, 0), 0);
    EXPECT_TRUE(seeds.null_seed);
    EXPECT_EQ(seeds.last_len, 0u);
    const u8 given[3] = {1, 2, 3};
    // Three bytes are accepted although seedsize is 48, so the reset doesn't hold the caller to
    // that size.
    EXPECT_EQ(orvek::crypto_rng_reset(tfm, given, 3), 0);
    EXPECT_FALSE(seeds.null_seed);
    orvek::crypto_free_rng(tfm);
    orvek::crypto_unregister_rng(&rng.alg);
}

TEST(RngTest, WithoutAGeneratorThereIsNoDefault)
{
    // Earlier requests are cleared because the comparison below is exact: a missing "stdrng" asks
    // for the module by name and then for its "-all" form, in that order.
    module_requests().clear();
    EXPECT_EQ(orvek::crypto_get_default_rng(), -ENOENT);
    EXPECT_EQ(orvek::crypto_default_rng, nullptr);
    EXPECT_EQ(module_requests(), (std::vector<std::string>{"crypto-stdrng", "crypto-stdrng-all"}));
    EXPECT_EQ(orvek::crypto_del_default_rng(), 0);
}

TEST(RngTest, SeedSizesAndArrays)
{
    test_rng big("rn-big", 513);
    EXPECT_EQ(orvek::crypto_register_rng(&big.alg), -EINVAL);
    test_rng ok[2] = {test_rng("rn-a", 512), test_rng("rn-big")};
    // The array holds copies, and these are what gets registered. The refused record, whose 513 is
    // one over the accepted 512, comes last, so the two good entries before it must not stay
    // listed after the failure.
    orvek::rng_alg algs[3] = {ok[0].alg, ok[1].alg, big.alg};
    EXPECT_EQ(orvek::crypto_register_rngs(algs, 3), -EINVAL);
    EXPECT_EQ(listed("stdrng"), 0u);
    ASSERT_EQ(orvek::crypto_register_rngs(algs, 2), 0);
    EXPECT_EQ(listed("stdrng"), 2u);
    orvek::crypto_unregister_rngs(algs, 2);
    EXPECT_EQ(listed("stdrng"), 0u);
}

}  // namespace
