// One table of damaged images (made from mksquashfs output at build time):
// each is refused at mount, or mounts and fails the one operation the
// damage reaches, with the error and the log line the reader gives for it.
#include <fstream>

#include "lib/test_support.h"
#include "sqfs_support.h"

namespace {

using namespace orvek;
using namespace sqfs_test;

struct mutation {
    std::string name, op, path;
    int result;
    std::string message;
};

std::vector<mutation> mutations()
{
    std::ifstream in(std::string(ORVEK_SQUASHFS_IMAGES) + "/mutations.txt");
    std::vector<mutation> out;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        mutation m;
        std::string result;
        std::getline(f, m.name, '\t');
        std::getline(f, m.op, '\t');
        std::getline(f, m.path, '\t');
        std::getline(f, result, '\t');
        std::getline(f, m.message);
        m.result = std::stoi(result);
        out.push_back(m);
    }
    return out;
}

TEST(SquashfsMutations, EachGivesItsErrorAndMessage)
{
    auto table = mutations();
    ASSERT_GT(table.size(), 40u);
    for (const mutation& c : table) {
        SCOPED_TRACE(c.name);
        mounted_image m("mut-" + c.name);
        libtest::log_capture log;
        if (c.op == "mount") {
            EXPECT_EQ(m.mount(), c.result);
        } else {
            ASSERT_EQ(m.mount(), 0) << log.text();
            if (c.op == "stat") {
                kstat st{};
                EXPECT_EQ(stat_of(m.at(c.path), &st), c.result);
            } else if (c.op == "read") {
                EXPECT_EQ(read_all(m.at(c.path)), "<" + std::to_string(c.result) + ">");
            } else if (c.op == "list") {
                EXPECT_EQ(list_dir(m.at(c.path)).size(), size_t(c.result));
            } else {
                ADD_FAILURE() << "unknown operation " << c.op;
            }
        }
        if (c.message == "-")
            EXPECT_EQ(log.text().find("quashfs"), std::string::npos) << log.text();
        else
            EXPECT_NE(log.text().find(c.message), std::string::npos) << log.text();
    }
}

}  // namespace
