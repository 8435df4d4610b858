// The generator's tests: each starts from the generator as built (no key,
// no credit, the boot loader trusted), with the cycle counter scriptable.
#pragma once

#include <gtest/gtest.h>

#include <deque>

#include <orvek/random.h>

#include "random_internal.h"

namespace random_test {

// Values the timebase read returns next; empty: the real timebase.
inline std::deque<unsigned long long> scripted_tb;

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
    }
    void TearDown() override { scripted_tb.clear(); }
};

}  // namespace random_test
