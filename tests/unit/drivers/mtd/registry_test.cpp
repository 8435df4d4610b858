// The registry: device numbers (aliases, lowest free), registering twice,
// users told in their order, references of partitions, lookups, the root
// choice, /proc/mtd and the class attributes.
#include <orvek/err.h>
#include <orvek/kdev_t.h>
#include <orvek/of.h>

#include "lib/sysfs_text.h"
#include "lib/test_support.h"
#include "mtd_support.h"

namespace {

using namespace mtdtest;
using orvek::device_node;

// A missing node is recorded as a failure but still returned as null, so the calling test carries
// on.
device_node* node(const char* path)
{
    device_node* np = orvek::of_find_node_by_path(path);
    EXPECT_NE(np, nullptr) << path;
    return np;
}

class MtdRegistry : public Registry {};

TEST_F(MtdRegistry, AnAliasGivesItsNumberAndASecondClaimFails)
{
    ram_flash* plain = chip();
    ASSERT_EQ(register_chip(plain), 0);
    EXPECT_EQ(plain->mtd.index, 0);
    ram_flash* aliased = chip({}, "aliased");
    // The alias for this node in the test device tree asks for number 5, which is why the chip
    // does not take the lowest free one.
    aliased->mtd.dev.of_node = node("/flash-tests/chip@0");
    ASSERT_EQ(register_chip(aliased), 0);
    EXPECT_EQ(aliased->mtd.index, 5) << "even with 1-4 free";
    ram_flash* again = chip({}, "again");
    again->mtd.dev.of_node = node("/flash-tests/chip@0");
    // The same node asks for number 5 again while "aliased" still holds it. An alias does not fall
    // back to another number, so registration fails.
    EXPECT_EQ(register_chip(again), -ENOSPC);
    chips.pop_back();
    ram_flash* next = chip({}, "next");
    ASSERT_EQ(register_chip(next), 0);
    EXPECT_EQ(next->mtd.index, 1) << "lowest free number";
}

TEST_F(MtdRegistry, RegisteringTwiceFailsWithEexist)
{
    ram_flash* f = chip();
    ASSERT_EQ(orvek::add_mtd_device(&f->mtd), 0);
    // Tried twice, so that the first refusal is shown to leave the registered device as it was.
    EXPECT_EQ(orvek::add_mtd_device(&f->mtd), -EEXIST);
    EXPECT_EQ(orvek::add_mtd_device(&f->mtd), -EEXIST);
    EXPECT_EQ(registered().size(), 1u);
    ASSERT_EQ(orvek::del_mtd_device(&f->mtd), 0);
    EXPECT_EQ(orvek::del_mtd_device(&f->mtd), -ENODEV);
    // Its driver-model record was cleared: it can be registered again.
    ASSERT_EQ(register_chip(f), 0);
}

TEST_F(MtdRegistry, BadHookSetsAreRefused)
{
    ram_flash* f = chip();
    // A NOR chip already has _read, so adding _read_oob gives it both kinds of read hook, which
    // registration refuses.
    f->mtd._read_oob = mtdtest::ram_flash::read_oob;
    EXPECT_EQ(orvek::add_mtd_device(&f->mtd), -EINVAL);
    ram_flash* g = chip();
    g->mtd._erase = nullptr;
    EXPECT_EQ(orvek::add_mtd_device(&g->mtd), -EINVAL);
    // The same device without an erase hook is accepted once its flags say that it is not erased.
    g->mtd.flags |= orvek::MTD_NO_ERASE;
    EXPECT_EQ(orvek::add_mtd_device(&g->mtd), 0) << "a device used without erase needs none";
    EXPECT_TRUE(registered().size() == 1);
}

// Shared by the four callbacks below, which append the user, + or - and the device name. Tests
// clear it before each step whose calls they want to see alone.
std::vector<std::string> events;
void user_a_add(mtd_device* m) { events.push_back(std::string("a+") + m->name); }
void user_a_remove(mtd_device* m) { events.push_back(std::string("a-") + m->name); }
void user_b_add(mtd_device* m) { events.push_back(std::string("b+") + m->name); }
void user_b_remove(mtd_device* m) { events.push_back(std::string("b-") + m->name); }

TEST_F(MtdRegistry, UsersSeeDevicesInNumberOrderAndNewestUserFirst)
{
    for (const char* n : {"zero", "one", "two"})
        ASSERT_EQ(register_chip(chip({}, n)), 0);
    orvek::mtd_user a = {user_a_add, user_a_remove, {}};
    orvek::mtd_user b = {user_b_add, user_b_remove, {}};
    events.clear();
    // A new user is told at once about the devices that already exist, in number order.
    orvek::register_mtd_user(&a);
    EXPECT_EQ(events, (std::vector<std::string>{"a+zero", "a+one", "a+two"}));
    orvek::register_mtd_user(&b);
    // Drops the calls made while "b" was being registered, so that only those for "three" are
    // compared.
    events.clear();
    ram_flash* f = chip({}, "three");
    ASSERT_EQ(register_chip(f), 0);
    EXPECT_EQ(events, (std::vector<std::string>{"b+three", "a+three"}));
    events.clear();
    ASSERT_EQ(orvek::mtd_device_unregister(&f->mtd), 0);
    chips.pop_back();
    EXPECT_EQ(events, (std::vector<std::string>{"b-three", "a-three"}));
    events.clear();
    // Unregistering a user calls its remove hook for each device still present, although the
    // devices themselves stay.
    EXPECT_EQ(orvek::unregister_mtd_user(&a), 0);
    EXPECT_EQ(events, (std::vector<std::string>{"a-zero", "a-one", "a-two"}));
    EXPECT_EQ(orvek::unregister_mtd_user(&b), 0);
}

TEST_F(MtdRegistry, APartitionLivesUntilItsLastReferenceGoes)
{
    ram_flash* f = chip();
    const orvek::mtd_partition parts[] = {{"first", nullptr, 0x40000, 0, 0, 0, nullptr},
                                          {"second", nullptr, 0, orvek::MTDPART_OFS_APPEND, 0, 0, nullptr}};
    ASSERT_EQ(register_chip(f, parts, 2), 0);
    mtd_device* second = orvek::get_mtd_device_nm("second");
    ASSERT_FALSE(orvek::IS_ERR(second));
    // One reference comes from the registration itself and one from get_mtd_device_nm above.
    EXPECT_EQ(orvek::refcount_read(&second->refcnt), 2u);
    EXPECT_EQ(orvek::refcount_read(&f->mtd.refcnt), 0u) << "the master is not counted";
    mtd_device* by_number = orvek::get_mtd_device(nullptr, second->index);
    ASSERT_EQ(by_number, second);
    EXPECT_EQ(orvek::refcount_read(&second->refcnt), 3u);
    orvek::put_mtd_device(by_number);
    // When both a device and a number are given they must agree. The master has no number here, so
    // entry 0 is "first".
    EXPECT_EQ(orvek::PTR_ERR(orvek::get_mtd_device(second, 0)), -ENODEV) << "entry 0 is another device";
    // With -1 the number is not checked. The lookup takes another reference, which the next line
    // gives back, leaving the count at 2.
    EXPECT_EQ(orvek::get_mtd_device(second, -1), second);
    orvek::put_mtd_device(second);

    // Drops the registration's reference of both partitions. "first" goes at once, while "second"
    // stays until the put below drops the last one.
    ASSERT_EQ(orvek::del_mtd_partitions(&f->mtd), 0);
    EXPECT_TRUE(registered().size() == 1) << "held by its reference: still numbered";
    EXPECT_EQ(orvek::refcount_read(&second->refcnt), 1u);
    orvek::put_mtd_device(second);
    EXPECT_TRUE(registered().empty());
    EXPECT_EQ(orvek::PTR_ERR(orvek::get_mtd_device_nm("second")), -ENODEV);
}

TEST_F(MtdRegistry, LookupsByNodeDeferWhenNothingMatches)
{
    // -EPROBE_DEFER, unlike -ENODEV from the lookup by name, tells a driver to try again later
    // because the device may still appear.
    EXPECT_EQ(orvek::PTR_ERR(orvek::of_get_mtd_device_by_node(node("/flash-tests/chip@1"))), -orvek::EPROBE_DEFER);
    ram_flash* f = chip();
    f->mtd.dev.of_node = node("/flash-tests/chip@2");
    ASSERT_EQ(register_chip(f), 0);
    mtd_device* m = orvek::of_get_mtd_device_by_node(node("/flash-tests/chip@2"));
    EXPECT_EQ(m, &f->mtd);
    orvek::put_mtd_device(m);
    // Searches from the given number upwards: from 0 it finds this chip, from 1 there is nothing
    // left.
    EXPECT_EQ(orvek::__mtd_next_device(0), &f->mtd);
    EXPECT_EQ(orvek::__mtd_next_device(1), nullptr);
}

TEST_F(MtdRegistry, PartitionNodesAreFoundByNameOrLabel)
{
    ram_flash* f = chip();
    f->mtd.dev.of_node = node("/flash-tests/chip@2");
    const orvek::mtd_partition parts[] = {{"firmware", nullptr, 0x40000, 0, 0, 0, nullptr},
                                          {"other", nullptr, 0x40000, orvek::MTDPART_OFS_APPEND, 0, 0, nullptr},
                                          {"fw", nullptr, 0, orvek::MTDPART_OFS_APPEND, 0, 0, nullptr}};
    ASSERT_EQ(register_chip(f, parts, 3), 0);
    EXPECT_EQ(find("firmware")->dev.of_node, node("/flash-tests/chip@2/partitions/partition-firmware"));
    // A label takes precedence over the node name. partition-other is labelled fw, so it belongs
    // to the partition "fw" and "other" gets no node.
    EXPECT_EQ(find("other")->dev.of_node, nullptr) << "its label says fw";
    EXPECT_EQ(find("fw")->dev.of_node, node("/flash-tests/chip@2/partitions/partition-other"));
}

TEST_F(MtdRegistry, TheMarkedPartitionIsTheRootAndANamedOneDoesNotOverride)
{
    ram_flash* marked = chip({}, "marked");
    marked->mtd.dev.of_node = node("/flash-tests/chip@1");
    libtest::log_capture log;
    // No partitions are passed in; "main" comes from the chip's device tree node, which also marks
    // it as the root.
    ASSERT_EQ(register_chip(marked), 0);
    mtd_device* main = find("main");
    ASSERT_NE(main, nullptr) << "from the chip's fixed-partitions node";
    EXPECT_EQ(orvek::root_dev_number, orvek::MKDEV(31, unsigned(main->index)));
    EXPECT_NE(log.text().find("mtd: setting mtd" + std::to_string(main->index) + " (main) as root device"),
              std::string::npos);
    ram_flash* named = chip({}, "rootfs");
    ASSERT_EQ(register_chip(named), 0);
    // A device called "rootfs" is a candidate by name alone, and it does not displace the marked
    // one already chosen.
    EXPECT_EQ(orvek::root_dev_number, orvek::MKDEV(31, unsigned(main->index)));
}

TEST_F(MtdRegistry, ANamedRootIsReplacedByALaterMarkedOne)
{
    ram_flash* named = chip({}, "rootfs");
    ASSERT_EQ(register_chip(named), 0);
    EXPECT_EQ(orvek::root_dev_number, orvek::MKDEV(31, unsigned(named->mtd.index)));
    ram_flash* marked = chip({}, "marked");
    marked->mtd.dev.of_node = node("/flash-tests/chip@1");
    // The same two devices in the opposite order: the mark wins over the name whichever is
    // registered first.
    ASSERT_EQ(register_chip(marked), 0);
    EXPECT_EQ(orvek::root_dev_number, orvek::MKDEV(31, unsigned(find("main")->index)));
}

TEST_F(MtdRegistry, ProcMtdShowsSizeEraseSizeAndQuotedName)
{
    flash_geometry g;
    g.size = 16 << 20;
    ASSERT_EQ(register_chip(chip(g, "firmware")), 0);
    // Size and erase size are hexadecimal with eight digits and no prefix: 16 MiB is 0x01000000.
    EXPECT_EQ(proc_mtd(), "dev:    size   erasesize  name\nmtd0: 01000000 00010000 \"firmware\"\n");
}

TEST_F(MtdRegistry, ClassAttributesInTheirFormats)
{
    flash_geometry g;
    g.size = 16 * 0x20000;
    g.erasesize = 0x20000;
    g.writesize = 2048;
    g.oobsize = 64;
    g.nand = true;
    g.ecc_strength = 4;
    ram_flash* f = chip(g, "nandchip");
    // The subpage size is the page size shifted right by this: 2048 >> 2 = 512, as the table
    // expects.
    f->mtd.subpage_sft = 2;
    ASSERT_EQ(register_chip(f), 0);
    const std::string dir = "/sys/class/mtd/mtd0/";
    const std::pair<const char*, const char*> want[] = {
        {"type", "nand\n"},         {"flags", "0x400\n"},         {"size", "2097152\n"},
        {"erasesize", "131072\n"},  {"erasesize_minor", "0\n"},    {"writesize", "2048\n"},
        {"subpagesize", "512\n"},   {"oobsize", "64\n"},           {"oobavail", "14\n"},
        {"numeraseregions", "0\n"}, {"name", "nandchip\n"},        {"ecc_strength", "4\n"},
        {"ecc_step_size", "512\n"}, {"corrected_bits", "0\n"},     {"ecc_failures", "0\n"},
        {"bad_blocks", "0\n"},      {"bbt_blocks", "0\n"},         {"bitflip_threshold", "4\n"},
    };
    for (auto [name, value] : want) {
        EXPECT_EQ(sysfs_text::read(dir + name), value) << name;
    }
    // A successful write returns the number of bytes taken, 4 for "0x10", and the prefix makes the
    // value hexadecimal, so it is stored as 16.
    EXPECT_EQ(sysfs_text::write(dir + "bitflip_threshold", "0x10"), 4);
    EXPECT_EQ(f->mtd.bitflip_threshold, 16u);
    // Text that is not a number gives a negative result and leaves the earlier value in place.
    EXPECT_LT(sysfs_text::write(dir + "bitflip_threshold", "abc"), 0);
    EXPECT_EQ(f->mtd.bitflip_threshold, 16u);
    EXPECT_TRUE(sysfs_text::exists("/sys/class/mtd/mtd0ro"));
    EXPECT_EQ(sysfs_text::read("/sys/class/mtd/mtd0/dev"), "90:0\n");
    // The read-only node is a second character device with the next minor number after the
    // writeable one.
    EXPECT_EQ(sysfs_text::read("/sys/class/mtd/mtd0ro/dev"), "90:1\n");
}

TEST_F(MtdRegistry, PartitionsShowTheirOffset)
{
    ram_flash* f = chip();
    const orvek::mtd_partition parts[] = {{"a", nullptr, 0x40000, 0, 0, 0, nullptr},
                                          {"b", nullptr, 0, orvek::MTDPART_OFS_APPEND, 0, 0, nullptr}};
    ASSERT_EQ(register_chip(f, parts, 2), 0);
    // The master takes no number when it has partitions, so "b" is mtd1. The offset is shown in
    // decimal: 0x40000 is 262144.
    EXPECT_EQ(sysfs_text::read("/sys/class/mtd/mtd1/offset"), "262144\n");
    EXPECT_EQ(sysfs_text::read("/sys/class/mtd/mtd1/type"), "nor\n");
}

}  // namespace

namespace {

using namespace mtdtest;

// Pages pair up two by two: group 0 is the even page of each pair.
int pair_wunit(mtd_device*, const orvek::mtd_pairing_info* info) { return 2 * info->pair + info->group; }
// Two groups to a pair, with no hook for the reverse mapping. Group 0 of pair 3 is page 6 and
// group 1 is page 7.
const orvek::mtd_pairing_scheme two_groups = {2, nullptr, pair_wunit};

TEST_F(MtdRegistry, AnEmulatedSlcPartitionUsesTheFirstPageOfEachPair)
{
    flash_geometry g;
    g.size = 8 * 0x20000;
    g.erasesize = 0x20000;
    g.writesize = 2048;
    g.oobsize = 64;
    g.nand = true;
    g.ecc_strength = 4;
    ram_flash* f = chip(g, "mlc");
    f->mtd.type = orvek::MTD_MLCNANDFLASH;
    f->mtd.pairing = &two_groups;
    const orvek::mtd_partition parts[] = {
        {"slc", nullptr, 0x80000, 0, 0, orvek::MTD_SLC_ON_MLC_EMULATION, nullptr},
        {"plain", nullptr, 0, orvek::MTDPART_OFS_APPEND, 0, 0, nullptr}};
    ASSERT_EQ(register_chip(f, parts, 2), 0);
    mtd_device* slc = find("slc");
    ASSERT_NE(slc, nullptr);
    EXPECT_EQ(slc->erasesize, 0x10000u) << "half the pages of a block";
    // The description gives the size on the chip, 0x80000 or four blocks. Half the pages of each
    // are used, so the partition offers 0x40000.
    EXPECT_EQ(slc->size, 0x40000u);
    // Emulated page 1 is master page 2; page 32 starts the next block.
    f->data[2 * 2048] = 0x21;
    // An emulated block has 32 pages and a real one 64, so emulated page 32 is the first page of
    // the real block at 0x20000.
    f->data[0x20000] = 0x32;
    u8 buf[2048];
    size_t retlen;
    ASSERT_EQ(orvek::mtd_read(slc, 2048, 2048, &retlen, buf), 0);
    EXPECT_EQ(buf[0], 0x21);
    ASSERT_EQ(orvek::mtd_read(slc, 32 * 2048, 2048, &retlen, buf), 0);
    EXPECT_EQ(buf[0], 0x32);
    std::memset(buf, 0, sizeof buf);
    // Emulated page 3 is group 0 of pair 3, so the zeros land in page 6 of the chip.
    ASSERT_EQ(orvek::mtd_write(slc, 3 * 2048, 2048, &retlen, buf), 0);
    EXPECT_EQ(f->data[6 * 2048], 0);
    EXPECT_EQ(f->data[7 * 2048], 0xff) << "the paired page is left alone";
    // Address 0x10000 is emulated block 1. Address and length both double on the way to the chip.
    orvek::erase_info ei = {0x10000, 0x10000, 0};
    ASSERT_EQ(orvek::mtd_erase(slc, &ei), 0);
    EXPECT_EQ(f->erase_calls.back().addr, 0x20000u) << "one emulated block is one master block";
    EXPECT_EQ(f->erase_calls.back().len, 0x20000u);

    // This chip keeps the plain NAND type and has no pairing scheme, so the emulation flag is
    // refused and registration fails.
    ram_flash* plain_nand = chip(g, "plainnand");
    const orvek::mtd_partition bad_parts[] = {
        {"slc2", nullptr, 0, 0, 0, orvek::MTD_SLC_ON_MLC_EMULATION, nullptr}};
    EXPECT_EQ(register_chip(plain_nand, bad_parts, 1), -EINVAL) << "only on an MLC chip with a pairing scheme";
    chips.pop_back();
}

}  // namespace
