// The boot option "gpt" (given through its start-up handler, as the
// command line would): the GPT parser no longer needs a protective MBR and
// falls back on the alternate header at the end of the disk. The option
// stays set for the rest of the run, so these tests have a program of
// their own.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "lib/test_support.h"
#include "test_disk.h"

#include <orvek/blkdev.h>
#include <orvek/init.h>

extern "C" const orvek::obs_kernel_param __start_orvek_setup[], __stop_orvek_setup[];

namespace {

using namespace orvek;
using disk_test::test_disk;

void give_gpt_option()
{
    for (const obs_kernel_param* p = __start_orvek_setup; p < __stop_orvek_setup; ++p) {
        if (!std::strcmp(p->str, "gpt")) {
            char empty[] = "";
            EXPECT_EQ(p->setup_func(empty), 1);
            return;
        }
    }
    FAIL() << "no \"gpt\" option";
}

std::vector<u8> image(const char* name)
{
    return disk_test::read_file(std::string(ORVEK_DISK_IMAGES) + "/" + name + ".img");
}

disk_test::test_disk_options options_for(const std::vector<u8>& img)
{
    disk_test::test_disk_options o;
    o.nr_sectors = img.size() / 512;
    return o;
}

TEST(GptOption, AlternateHeaderAndNoProtectiveMbr)
{
    give_gpt_option();
    // The primary header destroyed: the alternate at the last LBA is used.
    std::vector<u8> img = image("gpt3gaps");
    std::memset(img.data() + 512, 0, 512);
    {
        test_disk d(options_for(img));
        d.load(img);
        libtest::log_capture log;
        ASSERT_EQ(d.add(), 0);
        EXPECT_EQ(d.parts(), std::vector<int>({1, 3, 5}));
        EXPECT_NE(log.text().find("Primary GPT is invalid, using alternate GPT."), std::string::npos) << log.text();
    }
    // No protective MBR at all: the table is still read.
    img = image("gpt1");
    std::memset(img.data(), 0, 512);
    test_disk d(options_for(img));
    d.load(img);
    ASSERT_EQ(d.add(), 0);
    EXPECT_EQ(d.parts(), std::vector<int>({1}));
}

}  // namespace
