// The pool's credit steps, the batches, the bounded values, the interrupt
// pool's credit and the jitter source's refusal of a coarse counter.
#include "random_support.h"

#include <cstring>

#include <orvek/arch/atomic.h>
#include <orvek/sched.h>
#include <orvek/signal.h>
#include <orvek/utsname.h>

#include "lib/test_support.h"

namespace {

using namespace orvek;
using random_test::Generator;

// Counts the runs of on_ready for both notifier blocks of the readiness test. A global outlives a
// test, so the test sets it back to 0 before it registers anything.
int ready_calls;
int on_ready(notifier_block*, unsigned long, void*)
{
    ++ready_calls;
    return 0;
}

// The search resumes one character after the start of each match, so overlapping matches count
// too: "aa" occurs twice in "aaa".
size_t count_of(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST_F(Generator, ThreeHundredBitsAtOnceMakeItReadyInOneStep)
{
    libtest::log_capture log;
    notifier_block nb = {};
    nb.notifier_call = on_ready;
    ready_calls = 0;
    // Before readiness the block is only queued and 0 is returned. The block has to stay alive
    // until the credit below runs the callback.
    ASSERT_EQ(execute_with_initialized_rng(&nb), 0);
    EXPECT_EQ(ready_calls, 0);
    EXPECT_FALSE(rng_is_initialized());

    credit_init_bits(300);
    // The count stops at 256, so 300 bits leave 256. Going from 0 past both 128 and 256 in one
    // credit skips the early state, which is why the generation ends at 1.
    EXPECT_EQ(rng.input_pool.init_bits, 256u);
    EXPECT_EQ(rng.crng_init, CRNG_READY);
    EXPECT_EQ(rng.base_crng.generation, 1u) << "one reseed, no early key before it";
    EXPECT_TRUE(rng_is_initialized());
    EXPECT_EQ(ready_calls, 1);
    credit_init_bits(300);
    EXPECT_EQ(count_of(log.text(), "random: crng init done\n"), 1u) << log.text();
    EXPECT_EQ(rng.base_crng.generation, 1u) << "credit stops once ready";

    // Once ready, a caller runs at once.
    notifier_block late = {};
    late.notifier_call = on_ready;
    ASSERT_EQ(execute_with_initialized_rng(&late), 0);
    // Only the late block ran here, taking the count from 1 to 2. The first block is not called
    // again.
    EXPECT_EQ(ready_calls, 2);
    EXPECT_EQ(wait_for_random_bytes(), 0);
}

TEST_F(Generator, CrossingHalfTheBitsExtractsTheFirstKey)
{
    libtest::log_capture log;
    credit_init_bits(100);
    EXPECT_EQ(rng.input_pool.init_bits, 100u);
    EXPECT_EQ(rng.crng_init, CRNG_EMPTY);
    u8 zero[32] = {};
    EXPECT_EQ(std::memcmp(rng.base_crng.key, zero, 32), 0);
    // 100 bits lie below the half mark of 128; 40 more make 140, past 128 but short of 256. That
    // is enough for a first key, not for readiness.
    credit_init_bits(40);
    EXPECT_EQ(rng.input_pool.init_bits, 140u);
    EXPECT_EQ(rng.crng_init, CRNG_EARLY);
    EXPECT_NE(std::memcmp(rng.base_crng.key, zero, 32), 0);
    EXPECT_FALSE(rng_is_initialized());
    // The early key does not advance the generation; the first reseed does.
    EXPECT_EQ(rng.base_crng.generation, 0u);
    EXPECT_EQ(log.text().find("crng init done"), std::string::npos);
    credit_init_bits(0);
    EXPECT_EQ(rng.input_pool.init_bits, 140u);
}

TEST_F(Generator, BoundedValues)
{
    credit_init_bits(256);
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(__get_random_u32_below(1), 0u);
    // Each draw over the whole range has its top bit set half the time, so 64 draws without one
    // are practically impossible. If a ceiling of 0 yielded only small values, this would stay
    // false.
    bool high = false;
    for (int i = 0; i < 64; ++i)
        high |= __get_random_u32_below(0) >= 0x80000000u;
    EXPECT_TRUE(high) << "a ceiling of 0 gives the whole range";
    for (int i = 0; i < 500; ++i)
        ASSERT_LT(__get_random_u32_below(7), 7u);
}

TEST_F(Generator, BatchesRefillAfterAReseed)
{
    credit_init_bits(256);
    get_random_u32();
    // The 32-bit values come from batch 2 and the 64-bit ones from batch 3. The position counts
    // values handed out, not bytes.
    random_batch& b = rng.batches[2];
    EXPECT_EQ(b.position, 1u);
    EXPECT_EQ(b.generation, rng.base_crng.generation);
    get_random_u32();
    EXPECT_EQ(b.position, 2u);
    crng_reseed(nullptr);
    get_random_u32();
    EXPECT_EQ(b.position, 1u) << "values were left, but the key is new";
    EXPECT_EQ(b.generation, rng.base_crng.generation);
    // Used values are cleared from the batch.
    for (unsigned i = 0; i < 4; ++i)
        EXPECT_EQ(b.bytes[i], 0) << i;
    // A whole batch, then a refill.
    for (int i = 0; i < 23; ++i)
        get_random_u32();
    // One value was out after the reseed, and 23 more make 24, the whole batch of 96 bytes. The
    // next draw has to refill, which puts the position back to 1.
    EXPECT_EQ(b.position, 24u);
    get_random_u32();
    EXPECT_EQ(b.position, 1u);
    // Before readiness the values come straight from the generator.
    SetUp();
    get_random_u64();
    EXPECT_EQ(rng.batches[3].position, 0u);
}

TEST_F(Generator, InterruptCountsCreditAFractionClamped)
{
    // The expected bits are the low 16 bits of the count divided by 64, held between 1 and 64.
    // 70000 leaves 4464, or 69, clamped to 64; 10 gives 0, raised to 1; 65536 leaves 0, also
    // raised to 1. The top bit is a flag and adds nothing, so 640 beside it gives 10.
    struct {
        u32 count;
        unsigned bits;
    } cases[] = {{70000, 64}, {10, 1}, {0x80000000u | 640, 10}, {64 * 64, 64}, {65535, 64}, {65536, 1}};
    for (auto& c : cases) {
        // Credit accumulates in the pool, so each case starts from a fresh generator.
        SetUp();
        rng.fast_pool.count = c.count;
        mix_interrupt_randomness(nullptr);
        EXPECT_EQ(rng.input_pool.init_bits, c.bits) << c.count;
        EXPECT_EQ(rng.fast_pool.count, 0u);
    }
}

TEST_F(Generator, InterruptsBelowTheThresholdOnlyCount)
{
    // With the last mix set to now, its age cannot call for another one, and the 1023 arrivals are
    // judged by their count alone.
    rng.fast_pool.last = jiffies;
    u32 before[4];
    std::memcpy(before, rng.fast_pool.pool, sizeof before);
    for (int i = 0; i < 1023; ++i)
        add_interrupt_randomness(9);
    EXPECT_EQ(rng.fast_pool.count, 1023u);
    EXPECT_NE(std::memcmp(before, rng.fast_pool.pool, sizeof before), 0);
    EXPECT_EQ(rng.input_pool.init_bits, 0u);
    // A pending mix ends each arrival after its count.
    rng.fast_pool.count |= 0x80000000u;
    add_interrupt_randomness(9);
    EXPECT_EQ(rng.fast_pool.count, 0x80000000u | 1024);
    // This arrival brings the count to 1024, yet the timer stays unarmed because the top bit
    // already marks a mix as pending.
    EXPECT_FALSE(timer_pending(&rng.fast_pool.mix));
}

TEST_F(Generator, UntrustedBootLoaderSeedIsMixedWithoutCredit)
{
    trust_bootloader = false;
    blake2s_hash_state before = rng.input_pool.hash;
    u8 seed[64];
    for (int i = 0; i < 64; ++i)
        seed[i] = u8(i);
    add_bootloader_randomness(seed, sizeof seed);
    EXPECT_EQ(rng.input_pool.init_bits, 0u);
    EXPECT_NE(std::memcmp(&before, &rng.input_pool.hash, sizeof before), 0);
    trust_bootloader = true;
    // Trusted bytes are credited at eight bits each, so 16 bytes give 128. The 64 bytes before
    // left no credit behind.
    add_bootloader_randomness(seed, 16);
    EXPECT_EQ(rng.input_pool.init_bits, 128u);
}

// A counter that changes on `changes` of the 8191 reads after the first.
void script_counter(unsigned changes)
{
    // The first reading is 1000, the next `changes` readings each rise by one, and the rest repeat
    // the last value. With 1364 changes the counter stops at 2364.
    unsigned long long v = 1000;
    for (unsigned i = 0; i < 8192; ++i) {
        if (i && i <= changes)
            ++v;
        random_test::scripted_tb.push_back(v);
    }
}

TEST_F(Generator, JitterNeedsACounterThatMovesOftenEnough)
{
    // The loop itself ends at once: a signal is pending.
    orvek::fetch_or(&current->ti.flags, TIF_SIGPENDING);
    blake2s_hash_state before = rng.input_pool.hash;
    script_counter(1364);  // 7 samples per bit: too coarse
    try_to_generate_entropy();
    // The trial takes all 8192 readings before it decides, so the second script starts from an
    // empty queue.
    EXPECT_TRUE(random_test::scripted_tb.empty());
    EXPECT_EQ(std::memcmp(&before, &rng.input_pool.hash, sizeof before), 0) << "nothing happened";

    // One change more tips the rounding: 8192 / 1365 is just over 6 and rounds up to 7, while 8192
    // / 1366 is just under 6 and rounds up to 6.
    script_counter(1365);  // 6 samples per bit
    try_to_generate_entropy();
    EXPECT_NE(std::memcmp(&before, &rng.input_pool.hash, sizeof before), 0) << "the last value is mixed";
    EXPECT_EQ(rng.input_pool.hash.buflen, before.buflen + sizeof(unsigned long));
    // The flag belongs to the running task and would outlast this test, cutting short later
    // interruptible sleeps.
    orvek::fetch_andnot(&current->ti.flags, TIF_SIGPENDING);
}

TEST_F(Generator, InputEventsIgnoreAutorepeat)
{
    add_input_randomness(1, 30, 1);
    unsigned buffered = rng.input_pool.hash.buflen;
    EXPECT_EQ(buffered, 8u);
    add_input_randomness(1, 30, 1);
    EXPECT_EQ(rng.input_pool.hash.buflen, buffered);
    // A release carries a different value from the press before it, so it is mixed, while the
    // repeated press was dropped.
    add_input_randomness(1, 30, 0);
    EXPECT_EQ(rng.input_pool.hash.buflen, buffered + 8);
}

// Boot seeding asks the board's seed source for sixteen words: each one it
// gives is mixed, and the trusted credit of 512 bits loses 32 for each one
// it cannot give; then the system name and the command line are mixed.
TEST_F(Generator, BootSeedingMixesAndCreditsTheSeedSourcesWords)
{
    // With trust, the credit is 512 - 32 * (16 - given), capped at 256: four words give 512 - 384
    // = 128, and sixteen give 512, kept as 256. Without trust it is 0 however many words come.
    struct {
        unsigned given;
        bool trusted;
        unsigned bits;
        crng_state_t state;
    } cases[] = {
        {0, true, 0, CRNG_EMPTY},   {4, true, 128, CRNG_EARLY}, {16, true, 256, CRNG_READY},
        {16, false, 0, CRNG_EMPTY}, {5, false, 0, CRNG_EMPTY},
    };
    char command_line[] = "console=ttyS0,115200 root=/dev/mtdblock3";
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.given << " word(s), trusted " << c.trusted);
        SetUp();
        trust_cpu = c.trusted;
        host_random_seed = random_test::scripted_seed;
        // A copy of the fresh pool's hash is fed the same bytes in the order boot seeding mixes
        // them: words, system name, command line without its terminator. Another order would give
        // another digest.
        blake2s_hash_state want = rng.input_pool.hash;
        for (unsigned long w = 0; w < c.given; ++w) {
            random_test::seed_words.push_back(0xa5a50000ul | w);
            unsigned long word = 0xa5a50000ul | w;
            blake2s_update(&want, reinterpret_cast<const u8*>(&word), sizeof word);
        }
        blake2s_update(&want, reinterpret_cast<const u8*>(&init_uts_ns.name), sizeof init_uts_ns.name);
        blake2s_update(&want, reinterpret_cast<const u8*>(command_line), std::strlen(command_line));
        random_init_early(command_line);
        // A key extracted at 128 or 256 bits asks for its eight words again.
        EXPECT_EQ(random_test::seed_calls, c.state == CRNG_EMPTY ? 16u : 24u);
        EXPECT_TRUE(random_test::seed_words.empty());
        EXPECT_EQ(rng.input_pool.init_bits, c.bits);
        EXPECT_EQ(rng.crng_init, c.state);
        if (c.state == CRNG_EMPTY) {
            // Nothing extracted: the pool holds exactly what was mixed.
            u8 got_digest[BLAKE2S_HASH_SIZE], want_digest[BLAKE2S_HASH_SIZE];
            // Finalizing alters a hash state, so it is done on a copy and the generator's pool
            // stays as it was.
            blake2s_hash_state got = rng.input_pool.hash;
            blake2s_final(&got, got_digest);
            blake2s_final(&want, want_digest);
            EXPECT_EQ(std::memcmp(got_digest, want_digest, sizeof got_digest), 0);
        }
    }
}

}  // namespace
