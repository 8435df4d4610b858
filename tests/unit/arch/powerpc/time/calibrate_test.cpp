// The boot-time calibration of the timebase and processor frequencies from
// the first CPU node, with the board defaults and warnings when absent.
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/of_fdt.h>

#include "lib/test_support.h"

namespace orvek {
// Both results are process-wide globals, so the value one test leaves is still there when the next
// begins.
extern unsigned long ppc_tb_freq;
extern unsigned long ppc_proc_freq;
int get_freq(const char* name, int cells, unsigned long* val);
void generic_calibrate_decr();
}  // namespace orvek

namespace {

class Calibrate : public ::testing::Test {
protected:
    void load(const char* tree)
    {
        std::ifstream in(std::string(ORVEK_TEST_DTB_DIR) + "/" + tree + ".dtb", std::ios::binary);
        blob.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        // unflatten_device_tree takes no argument and works on the blob accepted here, so this
        // check has to come first.
        ASSERT_TRUE(orvek::early_init_dt_verify(blob.data(), 0)) << tree;
        orvek::unflatten_device_tree();
    }
    std::vector<char> blob;
    libtest::log_capture log;
};

TEST_F(Calibrate, FrequenciesFromTheCpuNode)
{
    load("cpu-freqs");
    orvek::generic_calibrate_decr();
    EXPECT_EQ(orvek::ppc_tb_freq, 400000000ul);
    // The same node gives clock-frequency as 800 MHz (read below), so 1 GHz shows that the
    // extended property wins over the plain one.
    EXPECT_EQ(orvek::ppc_proc_freq, 1000000000ul) << "the extended property's last cell comes first";
    EXPECT_EQ(log.text().find("WARNING"), std::string::npos) << log.text();
    unsigned long v = 7;
    EXPECT_EQ(orvek::get_freq("clock-frequency", 1, &v), 1);
    EXPECT_EQ(v, 800000000ul);
    // A failed lookup returns 0 and must leave v alone: it still holds 800000000 after both the
    // missing property and the one that is too short.
    EXPECT_EQ(orvek::get_freq("ibm,extended-timebase-frequency", 2, &v), 0);
    EXPECT_EQ(orvek::get_freq("timebase-frequency", 2, &v), 0) << "shorter than the cells asked for";
    EXPECT_EQ(v, 800000000ul);
}

TEST_F(Calibrate, WithoutPropertiesTheDefaultsAndWarnings)
{
    load("cpu-nofreqs");
    // The 1s replace whatever an earlier calibration stored. The 1 GHz default equals the result
    // of the other test, so a leftover value would otherwise pass here.
    orvek::ppc_tb_freq = 1;
    orvek::ppc_proc_freq = 1;
    orvek::generic_calibrate_decr();
    EXPECT_EQ(orvek::ppc_tb_freq, 125000000ul);
    EXPECT_EQ(orvek::ppc_proc_freq, 1000000000ul);
    EXPECT_NE(log.text().find("WARNING: Estimating decrementer frequency (not found)"), std::string::npos)
        << log.text();
    EXPECT_NE(log.text().find("WARNING: Estimating processor frequency (not found)"), std::string::npos)
        << log.text();
}

}  // namespace
