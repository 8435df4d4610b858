// One table of damaged images (made from mksquashfs output at build time):
// each is refused at mount, or mounts and fails the one operation the
// damage reaches, with the error and the log line the reader gives for it.
#include <algorithm>
#include <fstream>
#include <memory>

#include <orvek/gfp.h>
#include <orvek/mm.h>
#include <orvek/mmzone.h>
#include <orvek/page_alloc.h>
#include <orvek/rcupdate.h>
#include <orvek/shrinker.h>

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

// The board's free memory once every grace period has ended and the caches
// have given back what they can.
unsigned long free_bytes()
{
    rcu_barrier();
    drop_slab();
    drain_local_pages(nullptr);
    return global_zone_page_state(NR_FREE_PAGES) * PAGE_SIZE;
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

// Failed mounts, failed lookups and failed reads give back what they took:
// after a first round, twenty more on the same disks leave the free memory
// where it was (within a new partial slab or two).
TEST(SquashfsMutations, FailuresGiveTheirMemoryBack)
{
    struct disk_case {
        const char* image;
        const char* op;
        const char* path;
    };
    const disk_case cases[] = {
        {"mut-no_ids", "mount", "/"},           {"mut-xz_dict_0", "mount", "/"},
        {"mut-directory_past_fragments", "mount", "/"}, {"mut-symlink_4097", "stat", "/links/one"},
        {"mut-fragment_index_beyond", "stat", "/files/f1"}, {"mut-file_start_wrapped", "read", "/files/sparse"},
        {"mut-header_count_256", "list", "/links"}, {"raw", "read", "/files/f1048577"},
    };
    std::vector<std::unique_ptr<mounted_image>> disks;
    for (const disk_case& c : cases)
        disks.push_back(std::make_unique<mounted_image>(c.image, 512, "sqm" + std::to_string(disks.size())));
    auto round = [&] {
        for (size_t i = 0; i < disks.size(); i++) {
            mounted_image& m = *disks[i];
            const disk_case& c = cases[i];
            if (m.mount())
                continue;
            kstat st{};
            if (std::string(c.op) == "stat")
                stat_of(m.at(c.path), &st);
            else if (std::string(c.op) == "read")
                read_all(m.at(c.path));
            else
                list_dir(m.at(c.path));
            m.unmount();
        }
    };
    round();
    unsigned long before = free_bytes();
    for (int n = 0; n < 20; n++)
        round();
    unsigned long after = free_bytes();
    EXPECT_LT(before - std::min(before, after), 64ul << 10) << before << " " << after;
}

}  // namespace
