// The SoC helpers over one tree: the configuration base, the platform and
// baud-rate-generator clocks with their fall-backs, the console speed, and
// the board reset through the reset control register.
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/arch/fsl_soc.h>
#include <orvek/host/platform.h>
#include <orvek/of_fdt.h>
#include <orvek/reboot.h>

namespace {

struct rstcr_recorder {
    std::vector<std::pair<orvek::u32, orvek::u32>> writes;
};

rstcr_recorder guts;
const orvek::host_mmio_ops guts_ops = {
    .read = [](void*, orvek::u32, unsigned) { return orvek::u32(0); },
    .write = [](void* dev, orvek::u32 offset, unsigned, orvek::u32 value) {
        static_cast<rstcr_recorder*>(dev)->writes.push_back({offset, value});
    },
};

// The tree is loaded once: the helpers cache what they read.
class FslSoc : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::ifstream in(std::string(ORVEK_TEST_DTB_DIR) + "/soc.dtb", std::ios::binary);
        blob.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        ASSERT_TRUE(orvek::early_init_dt_verify(blob.data(), 0));
        orvek::unflatten_device_tree();
        ASSERT_EQ(orvek::host_mmio_register(0xf20f0000, 0x1000, &guts_ops, &guts), 0);
    }
    static void TearDownTestSuite() { orvek::host_mmio_unregister(0xf20f0000); }
    static inline std::vector<char> blob;
};

TEST_F(FslSoc, ConfigurationBaseFromTheSocRanges) { EXPECT_EQ(orvek::get_immrbase(), 0xf2000000u); }

TEST_F(FslSoc, PlatformClockFallsBackToTheBusFrequency)
{
    EXPECT_EQ(orvek::fsl_get_sys_freq(), 400000000u) << "clock-frequency 0 means unknown";
}

TEST_F(FslSoc, BaudRateOfTheFirstSerialNode) { EXPECT_EQ(orvek::get_baudrate(), 115200u); }

TEST_F(FslSoc, LegacyQeBrgClockIsHalfTheBusFrequency) { EXPECT_EQ(orvek::get_brgfreq(), 200000000u); }

TEST_F(FslSoc, ResetThroughTheFirstUtilitiesBlockWithTheRegister)
{
    EXPECT_EQ(orvek::setup_rstcr(), 0);
    ASSERT_NE(orvek::rstcr_reg, nullptr);
    guts.writes.clear();
    orvek::do_kernel_restart(nullptr);
    ASSERT_EQ(guts.writes.size(), 1u);
    EXPECT_EQ(guts.writes[0].first, 0xb0u);
    EXPECT_EQ(guts.writes[0].second, 0x2u);
}

}  // namespace
