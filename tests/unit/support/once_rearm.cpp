// Every test case of every unit-test program starts with the once-only
// messages and warnings re-armed, as writing "clear_warn_once" does: a case
// that expects a warning sees it whether or not an earlier case, or an
// earlier repetition of itself, has fired that site already.
#include <cstring>

#include <gtest/gtest.h>

#include <orvek/bug.h>
#include <orvek/printk.h>

namespace {

class rearm_once : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override
    {
        orvek::generic_bug_clear_once();
        bool* start = __start_data_once;
        bool* stop = __stop_data_once;
        if (start && stop > start)
            std::memset(start, 0, size_t(stop - start));
    }
};

const bool registered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new rearm_once);
    return true;
}();

}  // namespace
