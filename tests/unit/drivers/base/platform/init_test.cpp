// After the driver model's start-up: the top of /sys and the buses the
// later registrations rely on.
#include <gtest/gtest.h>

#include <orvek/sysfs.h>

#include <string>

namespace {

std::string list(const std::string& path)
{
    static char buf[16384];
    ssize_t n = orvek::sysfs_list_dir(path.c_str(), buf, sizeof buf);
    return n < 0 ? "error " + std::to_string(n) : std::string(buf, size_t(n));
}

TEST(DriverInit, TheTopOfSysAndTheBusesArePresent)
{
    struct {
        const char* dir;
        const char* entries[4];
    } cases[] = {
        {"/sys", {"devices/", "dev/", "bus/", "class/"}},
        {"/sys", {"firmware/", nullptr}},
        {"/sys/devices", {"platform/", "system/", nullptr}},
        {"/sys/bus", {"platform/", "auxiliary/", "cpu/", "container/"}},
        {"/sys/firmware", {"devicetree/", nullptr}},
    };
    for (auto& c : cases) {
        std::string got = "\n" + list(c.dir);
        for (const char* e : c.entries) {
            if (!e)
                continue;
            EXPECT_NE(got.find(std::string("\n") + e + "\n"), std::string::npos) << c.dir << ": " << e << "\n" << got;
        }
    }
}

}  // namespace
