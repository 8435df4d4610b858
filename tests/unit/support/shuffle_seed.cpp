// A case that fails in a shuffled or repeated run says how to run that
// order again: the seed of the shuffle, the repetition it failed in, and how
// to run the case alone. GoogleTest's brief output, which the registered
// tests use, leaves the seed out.
#include <cstdio>

#include <gtest/gtest.h>

namespace {

class name_the_seed : public ::testing::EmptyTestEventListener {
    int iteration = 0;
    // The seed the program was given (or chose): each later repetition
    // shuffles with a seed made from the one before, so the first is what
    // runs the same order again.
    int first_seed = 0;

    void OnTestIterationStart(const ::testing::UnitTest& test, int i) override
    {
        iteration = i;
        if (i == 0)
            first_seed = test.random_seed();
    }

    void OnTestEnd(const ::testing::TestInfo& info) override
    {
        const bool shuffled = GTEST_FLAG_GET(shuffle);
        const int repeat = GTEST_FLAG_GET(repeat);
        if (!info.result()->Failed() || (!shuffled && repeat == 1))
            return;
        std::printf("[ order    ] %s.%s failed in run %d of --gtest_repeat=%d", info.test_suite_name(), info.name(),
                    iteration + 1, repeat);
        if (shuffled)
            std::printf(" --gtest_shuffle --gtest_random_seed=%d", first_seed);
        std::printf("; alone: --gtest_filter=%s.%s\n", info.test_suite_name(), info.name());
        std::fflush(stdout);
    }
};

const bool seed_report_registered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new name_the_seed);
    return true;
}();

}  // namespace
