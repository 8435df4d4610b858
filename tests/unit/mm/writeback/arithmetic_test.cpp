// The dirty-limit arithmetic against a separate model of its formulas: the
// domain limits, the position ratio, the pause bounds and the rate-limit
// step give the model's integers on random inputs.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/backing-dev.h>
#include <orvek/writeback.h>

#include "writeback_internal.h"

namespace {

using orvek::dirty_ctl;

// Collects the numbers left on the line after the case name. Reading ends at the end of the line
// or at the first token that is not a number, so a damaged line gives a short vector, which the
// size checks of the caller report.
std::vector<unsigned long long> fields(std::stringstream& ss)
{
    std::vector<unsigned long long> v;
    unsigned long long x;
    while (ss >> x)
        v.push_back(x);
    return v;
}

unsigned long ul(unsigned long long v) { return static_cast<unsigned long>(v); }

// Owns one device that is allocated but not registered. Its wb serves as scratch state for the
// formulas, and the global dirty limit is put back afterwards because control() overwrites it.
class DirtyArithmetic : public ::testing::Test {
protected:
    orvek::backing_dev_info* bdi = nullptr;
    unsigned long saved_dirty_limit = 0;

    void SetUp() override
    {
        bdi = orvek::bdi_alloc(-1);
        ASSERT_NE(bdi, nullptr);
        saved_dirty_limit = orvek::global_wb_domain.dirty_limit;
    }
    void TearDown() override
    {
        orvek::global_wb_domain.dirty_limit = saved_dirty_limit;
        orvek::bdi_put(bdi);
    }

    // Builds the input shared by the "pos" and "step" cases from their first seven fields. Callers
    // set the remaining wb fields themselves before they run a formula.
    dirty_ctl control(const std::vector<unsigned long long>& v, bool strict)
    {
        // thresh bg_thresh dirty dirty_limit wb_dirty wb_thresh wb_bg_thresh
        dirty_ctl dtc = {};
        dtc.wb = &bdi->wb;
        dtc.wb_completions = &bdi->wb.completions;
        dtc.thresh = ul(v[0]);
        dtc.bg_thresh = ul(v[1]);
        dtc.dirty = ul(v[2]);
        // This field goes to the global domain and not into dtc, so it outlives the returned
        // structure.
        orvek::global_wb_domain.dirty_limit = ul(v[3]);
        dtc.wb_dirty = ul(v[4]);
        dtc.wb_thresh = ul(v[5]);
        dtc.wb_bg_thresh = ul(v[6]);
        // Both branches are needed: one device serves all lines of the case file, and a strict
        // case would otherwise leave its bit set for the next line.
        if (strict)
            bdi->capabilities |= orvek::BDI_CAP_STRICTLIMIT;
        else
            bdi->capabilities &= ~orvek::BDI_CAP_STRICTLIMIT;
        return dtc;
    }
};

TEST_F(DirtyArithmetic, AgreesWithTheModelOnRandomInputs)
{
    std::ifstream in(ORVEK_DIRTY_CASES);
    ASSERT_TRUE(in.good());
    std::string line;
    int mismatches = 0;
    while (std::getline(in, line) && mismatches < 20) {
        std::stringstream ss(line);
        std::string kind;
        ss >> kind;
        std::vector<unsigned long long> v = fields(ss);
        if (kind == "limits") {
            ASSERT_EQ(v.size(), 9u) << line;
            unsigned long thresh = 0, bg = 0;
            // Fields 0 to 6 are the inputs in argument order, 7 and 8 the expected limits.
            orvek::dirty_limits_of(ul(v[0]), int(v[1]), ul(v[2]), int(v[3]), ul(v[4]), v[5] != 0, ul(v[6]),
                                   &thresh, &bg);
            if (thresh != v[7] || bg != v[8]) {
                ++mismatches;
                ADD_FAILURE() << line << ": got " << thresh << " " << bg;
            }
        } else if (kind == "pos") {
            ASSERT_EQ(v.size(), 10u) << line;
            dirty_ctl dtc = control(v, v[8] != 0);
            bdi->wb.avg_write_bandwidth = ul(v[7]);
            orvek::wb_position_ratio(&dtc);
            if (dtc.pos_ratio != v[9]) {
                ++mismatches;
                ADD_FAILURE() << line << ": got " << dtc.pos_ratio;
            }
        } else if (kind == "pause") {
            ASSERT_EQ(v.size(), 10u) << line;
            bdi->wb.avg_write_bandwidth = ul(v[0]);
            unsigned long max_pause = orvek::wb_max_pause(&bdi->wb, ul(v[1]));
            // If the call stored nothing, the -1 would show up as 4294967295 in the unsigned
            // comparison below.
            int nr_dirtied_pause = -1;
            // The computed max_pause is an input here, so a wrong upper bound can also show as a
            // wrong min_pause.
            long min_pause = orvek::wb_min_pause(&bdi->wb, long(max_pause), ul(v[2]), ul(v[3]), &nr_dirtied_pause);
            unsigned long poll = orvek::dirty_poll_interval(ul(v[4]), ul(v[5]));
            // The cast to signed lets a negative expected pause, which the stream reads as a
            // wrapped unsigned number, compare as negative.
            if (max_pause != v[6] || min_pause != static_cast<long long>(v[7]) ||
                static_cast<unsigned>(nr_dirtied_pause) != v[8] || poll != v[9]) {
                ++mismatches;
                ADD_FAILURE() << line << ": got " << max_pause << " " << min_pause << " " << nr_dirtied_pause << " "
                              << poll;
            }
        } else if (kind == "step") {
            ASSERT_EQ(v.size(), 17u) << line;
            dirty_ctl dtc = control(v, v[7] != 0);
            bdi->wb.avg_write_bandwidth = ul(v[8]);
            // The call rewrites both rate limits, so they are loaded afresh for each case.
            bdi->wb.dirty_ratelimit = ul(v[9]);
            bdi->wb.balanced_dirty_ratelimit = ul(v[10]);
            // The position ratio comes from the case, not from wb_position_ratio(), so an error
            // there cannot hide or cause one here.
            dtc.pos_ratio = ul(v[11]);
            bdi->wb.dirtied_stamp = ul(v[12]);
            orvek::wb_update_dirty_ratelimit(&dtc, ul(v[13]), ul(v[14]));
            if (bdi->wb.dirty_ratelimit != v[15] || bdi->wb.balanced_dirty_ratelimit != v[16]) {
                ++mismatches;
                ADD_FAILURE() << line << ": got " << bdi->wb.dirty_ratelimit << " "
                              << bdi->wb.balanced_dirty_ratelimit;
            }
        } else {
            FAIL() << "unknown case " << line;
        }
    }
    // End of file is reached when the lines run out; leaving the loop at 20 mismatches with lines
    // still to read fails here.
    EXPECT_TRUE(in.eof()) << "stopped after too many mismatches";
}

// The cases of the formulas worth naming on their own.
TEST_F(DirtyArithmetic, BackgroundAtOrAboveDirtyBecomesHalf)
{
    unsigned long thresh = 0, bg = 0;
    // 10 % of a page is 409 bytes: 409 * 100000 / 4096.
    orvek::dirty_limits_of(100000, 10, 0, 10, 0, false, 0, &thresh, &bg);
    EXPECT_EQ(thresh, 9985u);
    EXPECT_EQ(bg, 9985u / 2);
    // 30 % alone would give 29980 pages, above the threshold of 9985, and becomes 4992.
    orvek::dirty_limits_of(100000, 10, 0, 30, 0, false, 0, &thresh, &bg);
    EXPECT_EQ(bg, 9985u / 2);
}

TEST_F(DirtyArithmetic, RealTimeWritersGetMoreBeforeTheClamp)
{
    unsigned long thresh = 0, bg = 0;
    // 9985 + 2496 + 3200 and 4980 + 1245 + 3200.
    orvek::dirty_limits_of(100000, 10, 0, 5, 0, true, 102400, &thresh, &bg);
    EXPECT_EQ(thresh, 15681u);
    EXPECT_EQ(bg, 9425u);
    // Equal ratios: both are raised, then the clamp halves.
    orvek::dirty_limits_of(100000, 10, 0, 10, 0, true, 102400, &thresh, &bg);
    // The order shows in the number: halving first and raising afterwards would give 4992 + 1248 +
    // 3200 = 9440, not 7840.
    EXPECT_EQ(bg, 15681u / 2);
}

TEST_F(DirtyArithmetic, BytesTakePrecedenceAndRoundUpWithoutOverflow)
{
    unsigned long thresh = 0, bg = 0;
    // 8193 bytes are two pages and one byte, hence 3; the 10 % ratio would have given 9985.
    orvek::dirty_limits_of(100000, 10, 8193, 10, 4096, false, 0, &thresh, &bg);
    EXPECT_EQ(thresh, 3u);
    EXPECT_EQ(bg, 1u);
    // Adding 4095 before the division would wrap in 32 bits and give 0 pages. The result also
    // exceeds the 100000 dirtyable pages passed in: a byte limit is not capped by them.
    orvek::dirty_limits_of(100000, 10, 0xffffffffu, 10, 0, false, 0, &thresh, &bg);
    EXPECT_EQ(thresh, 0x100000u);
}

TEST_F(DirtyArithmetic, PositionRatioIsOneAtTheSetPointAndZeroAtTheLimit)
{
    // A span of 1001 above the set point (the divisor is made odd).
    EXPECT_EQ(orvek::pos_ratio_polynom(1001, 1001, 2002), 1024);
    EXPECT_EQ(orvek::pos_ratio_polynom(1001, 2002, 2002), 0);
    EXPECT_EQ(orvek::pos_ratio_polynom(1001, 0, 2002), 2048);
    EXPECT_LT(orvek::pos_ratio_polynom(1001, 1500, 2002), 1024);
    EXPECT_GT(orvek::pos_ratio_polynom(1001, 500, 2002), 1024);
    // A set point right under the limit: the cube would leave 64 bits.
    EXPECT_EQ(orvek::pos_ratio_polynom(0x7fffffff, 0, 0x80000000), 2048);
    // The opposite extreme, far above a limit of 2, is held at 0 and does not turn negative.
    EXPECT_EQ(orvek::pos_ratio_polynom(1, 0x7fffffff, 2), 0);
}

}  // namespace
