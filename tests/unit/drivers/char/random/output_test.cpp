// get_random_bytes from a known start against model.py: before readiness
// (every request extracts a key while there is none, and erases it), and
// after (the CPU's key is taken from the base key, refreshed by a reseed).
#include "random_support.h"

#include "lib/test_support.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace orvek;
using libtest::hex;
using random_test::Generator;

std::vector<std::string> model(const std::string& scenario)
{
    char path[] = "/tmp/orvek-random-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    close(fd);
    std::ofstream(path) << scenario;
    std::string cmd = std::string(ORVEK_PYTHON3) + " " + ORVEK_RANDOM_MODEL + " " + path;
    FILE* p = popen(cmd.c_str(), "r");
    std::string text;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p))
        text.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << text;
    unlink(path);
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    return lines;
}

// The cycle counter as the generator will read it during the run (the
// timebase does not move while nothing advances it).
unsigned long steady_cycles()
{
    unsigned long a = random_get_entropy(), b = random_get_entropy();
    EXPECT_EQ(a, b);
    return a;
}

std::string get(size_t n)
{
    std::vector<u8> out(n);
    get_random_bytes(out.data(), n);
    return hex(out.data(), n);
}

TEST_F(Generator, OutputBeforeReadinessMatchesTheModel)
{
    trust_bootloader = false;
    const u8 seed[] = {0x4f, 0x72, 0x76, 0x65, 0x6b, 0x00, 0xff, 0x10, 0x20};
    unsigned long cycles = steady_cycles();
    add_bootloader_randomness(seed, sizeof seed);
    std::vector<std::string> got = {get(1), get(32), get(33), get(200), get(0)};
    std::vector<std::string> want = model("cycles " + std::to_string(cycles) + "\ntrust 0\nseed " +
                                          hex(seed, sizeof seed) + "\nget 1\nget 32\nget 33\nget 200\nget 0\n");
    EXPECT_EQ(got, want);
    EXPECT_EQ(rng.crng_init, CRNG_EMPTY);
}

TEST_F(Generator, OutputAfterReadinessAndAReseedMatchesTheModel)
{
    u8 seed[32];
    for (int i = 0; i < 32; ++i)
        seed[i] = u8(0xa0 + i);
    unsigned long cycles = steady_cycles();
    add_bootloader_randomness(seed, sizeof seed);
    ASSERT_TRUE(rng_is_initialized());
    std::vector<std::string> got = {get(16), get(64), get(100)};
    crng_reseed(nullptr);
    got.push_back(get(40));
    got.push_back(get(8));
    std::vector<std::string> want = model("cycles " + std::to_string(cycles) + "\nseed " + hex(seed, sizeof seed) +
                                          "\nget 16\nget 64\nget 100\nreseed\nget 40\nget 8\n");
    EXPECT_EQ(got, want);
    EXPECT_EQ(rng.base_crng.generation, 2u);
}

// The board's seed source fills the extraction blocks while it has words:
// the first reseed takes eight of them, the next the four left and then the
// cycle counter.
TEST_F(Generator, ExtractionTakesTheSeedSourcesWordsFirst)
{
    std::string arch;
    for (unsigned long w = 0; w < 12; ++w) {
        random_test::seed_words.push_back(0x5eed0000ul + w);
        arch += " " + std::to_string(0x5eed0000ul + w);
    }
    host_random_seed = random_test::scripted_seed;
    u8 seed[32];
    for (int i = 0; i < 32; ++i)
        seed[i] = u8(0x40 + i);
    unsigned long cycles = steady_cycles();
    add_bootloader_randomness(seed, sizeof seed);
    ASSERT_TRUE(rng_is_initialized());
    std::vector<std::string> got = {get(16)};
    crng_reseed(nullptr);
    got.push_back(get(24));
    EXPECT_TRUE(random_test::seed_words.empty());
    EXPECT_EQ(random_test::seed_calls, 16u) << "asked once for each word, the last four answered with nothing";
    std::vector<std::string> want = model("cycles " + std::to_string(cycles) + "\narch" + arch + "\nseed " +
                                          hex(seed, sizeof seed) + "\nget 16\nreseed\nget 24\n");
    EXPECT_EQ(got, want);
}

}  // namespace
