// The generator's tests: each starts from the generator as built (no key,
// no credit, the boot loader trusted), with the cycle counter and the board's
// seed source scriptable.
#pragma once

#include <gtest/gtest.h>

#include <deque>

#include <orvek/host/platform.h>
#include <orvek/random.h>

#include "random_internal.h"

namespace random_test {

// Values the timebase read returns next; empty: the real timebase.
inline std::deque<unsigned long long> scripted_tb;

// The board's seed source as a test scripts it: each call gives the next
// word, or nothing once they are used up; every call is counted.
inline std::deque<unsigned long> seed_words;
inline unsigned seed_calls;
inline bool scripted_seed(unsigned long* v)
{
    ++seed_calls;
    if (seed_words.empty())
        return false;
    *v = seed_words.front();
    seed_words.pop_front();
    return true;
}

class Generator : public ::testing::Test {
protected:
    void SetUp() override
    {
        static const orvek::random_state built = orvek::rng;
        orvek::rng = built;
        orvek::trust_bootloader = true;
        orvek::trust_cpu = true;
        orvek::rng_ready_chain.head = nullptr;
        scripted_tb.clear();
        seed_words.clear();
        seed_calls = 0;
        orvek::host_random_seed = nullptr;
    }
    void TearDown() override
    {
        scripted_tb.clear();
        orvek::host_random_seed = nullptr;
    }
};

}  // namespace random_test
