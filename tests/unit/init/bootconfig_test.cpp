// The configuration trailer at the initrd's end: data, size, checksum and
// "#BOOTCONFIG\n", with up to three bytes of padding after it.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../lib/test_support.h"

#include "internal.h"

#include <orvek/start.h>

namespace {

void put_le32(std::vector<unsigned char>& v, unsigned x)
{
    for (int i = 0; i < 4; i++)
        v.push_back((unsigned char)(x >> (8 * i)));
}

// initrd payload, trailer data, then size, checksum, magic and padding.
std::vector<unsigned char> image(const std::string& data, unsigned size, int csum_delta, int pad)
{
    std::vector<unsigned char> v(100, 0xab);
    unsigned sum = 0;
    for (unsigned char c : data) {
        v.push_back(c);
        sum += c;
    }
    put_le32(v, size);
    put_le32(v, sum + unsigned(csum_delta));
    for (char c : std::string("#BOOTCONFIG\n"))
        v.push_back((unsigned char)c);
    v.insert(v.end(), size_t(pad), 0);
    return v;
}

unsigned long strip(std::vector<unsigned char>& v)
{
    orvek::initrd_start = reinterpret_cast<unsigned long>(v.data());
    orvek::initrd_end = orvek::initrd_start + v.size();
    orvek::strip_bootconfig_trailer();
    unsigned long len = orvek::initrd_end - orvek::initrd_start;
    orvek::initrd_start = orvek::initrd_end = 0;
    return len;
}

TEST(BootconfigTrailer, GoodChecksumCutsTheDataAtEveryPadding)
{
    for (int pad = 0; pad < 4; pad++) {
        auto v = image("key = value\n", 12, 0, pad);
        EXPECT_EQ(strip(v), 100u) << pad;
    }
    // Four bytes of padding are past the positions looked at.
    auto v = image("key = value\n", 12, 0, 4);
    EXPECT_EQ(strip(v), v.size());
}

TEST(BootconfigTrailer, BadChecksumOrSizeKeepsTheWholeInitrd)
{
    libtest::log_capture log;
    auto v = image("key = value\n", 12, 1, 0);
    EXPECT_EQ(strip(v), v.size());
    EXPECT_NE(log.text().find("bootconfig checksum failed"), std::string::npos);

    auto w = image("x", 5000, 0, 0);
    EXPECT_EQ(strip(w), w.size());
    EXPECT_NE(log.text().find("bootconfig size 5000 is greater than initrd size"), std::string::npos);

    std::vector<unsigned char> none(64, 0);
    EXPECT_EQ(strip(none), 64u);
}

}  // namespace
