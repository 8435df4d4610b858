// Partition scans of disks whose tables were written by sgdisk, sfdisk and
// fdisk, against what `sfdisk --json` reads from the same images; and the
// same images damaged in the ways the parsers must survive.
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/test_support.h"
#include "lib/workqueue_boot.h"
#include "partitions/check.h"
#include "test_disk.h"

#include <orvek/blkdev.h>
#include <orvek/slab.h>
#include <orvek/vmalloc.h>

namespace disk_test {
namespace {

using namespace orvek;

// One "part" line of cases.txt. Start and size are compared with the block device's values, while
// the flags are compared with the parser's slots.
struct expected_part {
    int n;
    u64 start, size;
    int flags;
    std::string uuid;     // "-": none
    std::string volname;  // decoded; empty when none
};

struct tool_case {
    std::string name;
    unsigned lbs = 512;
    std::string report;
    std::vector<expected_part> parts;
};

// Turns each %XX into one byte, so "a%20b" becomes "a b". The report needs this because
// load_cases() reads it with >>, which stops at white space.
std::string unescape(const std::string& s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '%' && i + 2 < s.size() + 1) {
            out += char(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Decodes pairs of hex digits, so "6162" gives "ab"; an odd last digit is dropped. A lone "-"
// stands for no name, since >> cannot read an empty field.
std::string unhex(const std::string& s)
{
    if (s == "-")
        return "";
    std::string out;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        out += char(std::stoi(s.substr(i, 2), nullptr, 16));
    return out;
}

// The parse depends on line order: "report" and "part" lines belong to the latest "case" line, so
// one must come before them. Lines with another first word, blank ones included, are skipped. If
// the file cannot be opened the list is empty, which the caller's count check catches.
std::vector<tool_case> load_cases()
{
    std::ifstream f(std::string(ORVEK_DISK_IMAGES) + "/cases.txt");
    std::vector<tool_case> cases;
    std::string line;
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::string kw;
        in >> kw;
        if (kw == "case") {
            cases.emplace_back();
            in >> cases.back().name >> cases.back().lbs;
        } else if (kw == "report") {
            std::string r;
            in >> r;
            cases.back().report = unescape(r);
        } else if (kw == "part") {
            expected_part p;
            std::string vol;
            in >> p.n >> p.start >> p.size >> p.flags >> p.uuid >> vol;
            p.volname = unhex(vol);
            cases.back().parts.push_back(p);
        }
    }
    return cases;
}

std::vector<u8> image_of(const std::string& name)
{
    return read_file(std::string(ORVEK_DISK_IMAGES) + "/" + name + ".img");
}

// Runs the parsers over an added disk as a scan does, without adding
// partitions: the slots of the first parser that knew the table.
struct scan_result {
    int result = 0;  // of the last parser run
    // Copies keyed by partition number, so they outlive the parser's own array; slots of size zero
    // are left out.
    std::map<int, parsed_partitions::slot> slots;
    std::string report;
    bool beyond_eod = false;
};

// Tries the parsers in turn and stops at the first positive result; zero or a negative value moves
// on to the next. GPT is tried before MBR because a GPT disk carries a protective MBR as well.
// Slots and report are copied out before their buffers are freed.
scan_result run_parsers(gendisk* disk)
{
    parsed_partitions state{};
    state.disk = disk;
    state.limit = DISK_MAX_PARTS;
    state.parts = static_cast<parsed_partitions::slot*>(vzalloc(sizeof(parsed_partitions::slot) * DISK_MAX_PARTS));
    state.pp_buf = static_cast<char*>(kzalloc(4096, GFP_KERNEL));
    std::snprintf(state.name, sizeof state.name, "p");
    scan_result r;
    for (auto parser : {of_partition, efi_partition, msdos_partition}) {
        // Drops whatever an earlier parser left in the slots, so those returned belong to the last
        // one run. The report buffer is not cleared and gathers the text of all parsers run.
        std::memset(state.parts, 0, sizeof(parsed_partitions::slot) * DISK_MAX_PARTS);
        r.result = parser(&state);
        if (r.result > 0)
            break;
    }
    // Starts at 1 because partition numbers do.
    for (int i = 1; i < DISK_MAX_PARTS; i++)
        if (state.parts[i].size)
            r.slots[i] = state.parts[i];
    r.report = state.pp_buf;
    r.beyond_eod = state.access_beyond_eod;
    vfree(state.parts);
    kfree(state.pp_buf);
    return r;
}

// Capacity is counted in 512-byte sectors whatever the logical block size: a 4 MiB image gives
// 8192 sectors with 4096-byte blocks too.
test_disk_options options_for(const std::vector<u8>& image, unsigned lbs)
{
    test_disk_options o;
    o.nr_sectors = image.size() / 512;
    o.logical_block_size = lbs;
    return o;
}

TEST(PartitionScan, FindsWhatTheToolsWrote)
{
    std::vector<tool_case> cases = load_cases();
    // Keeps a missing or shortened cases.txt from passing with nothing tested.
    ASSERT_GE(cases.size(), 9u);
    for (const tool_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<u8> image = image_of(c.name);
        ASSERT_FALSE(image.empty());
        // A failed ASSERT in here returns from the lambda alone, so the loop still goes on to the
        // next case.
        wq_boot::run_in_kernel([&] {
            test_disk d(options_for(image, c.lbs));
            d.load(image);
            libtest::log_capture log;
            ASSERT_EQ(d.add(), 0);
            EXPECT_NE(log.text().find(c.report), std::string::npos) << log.text();
            std::vector<int> want;
            for (const expected_part& p : c.parts)
                want.push_back(p.n);
            EXPECT_EQ(d.parts(), want);
            for (const expected_part& p : c.parts) {
                block_device* part = d.part(p.n);
                // A missing partition has already failed the comparison of numbers above; skipping
                // it avoids a null dereference.
                if (!part)
                    continue;
                SCOPED_TRACE(p.n);
                EXPECT_EQ(part->bd_start_sect, p.start);
                EXPECT_EQ(bdev_nr_sectors(part), p.size);
                if (p.uuid == "-") {
                    // The extended container carries no information.
                    continue;
                }
                ASSERT_NE(part->bd_meta_info, nullptr);
                EXPECT_EQ(std::string(part->bd_meta_info->uuid), p.uuid);
                EXPECT_EQ(std::string(part->bd_meta_info->volname), p.volname);
            }
            // Nothing was read past the medium.
            EXPECT_LT(d.highest_sector_read(), image.size() / 512);
            // Parses the added disk once more to get at the flags in the slots. It comes after the
            // check of the highest sector read, so that check covers the real scan alone. Looking
            // up an absent slot in the map inserts an empty one, so a missing partition does not
            // crash the loop.
            scan_result r = run_parsers(d.disk());
            for (const expected_part& p : c.parts)
                EXPECT_EQ(r.slots[p.n].flags, p.flags) << "p" << p.n;
        });
    }
}

// ---- GPT damage ----------------------------------------------------------------

u32 crc32_ref(const u8* p, size_t n)
{
    // Bitwise CRC-32 as GPT uses it: start from all ones, shift right, invert at the end. 0u -
    // (crc & 1) is all ones when the low bit is set and zero otherwise, so it selects the
    // polynomial without a branch. The nine bytes "123456789" give 0xCBF43926.
    u32 crc = ~0u;
    for (size_t i = 0; i < n; i++) {
        crc ^= p[i];
        for (int k = 0; k < 8; k++)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

// Little-endian, the reverse of put32(). Each byte is widened to u32 before its shift, so a top
// byte of 0x80 or more does not overflow a signed int.
u32 get32(const std::vector<u8>& b, size_t off) { return u32(b[off]) | u32(b[off + 1]) << 8 | u32(b[off + 2]) << 16 | u32(b[off + 3]) << 24; }
u64 get64(const std::vector<u8>& b, size_t off) { return u64(get32(b, off)) | u64(get32(b, off + 4)) << 32; }
void put64(std::vector<u8>& b, size_t off, u64 v)
{
    put32(b, off, u32(v));
    put32(b, off + 4, u32(v >> 32));
}

// The primary header at LBA 1 of a 512-byte-sector image and its entries.
constexpr size_t HDR = 512;
// Recomputes the CRC of the entry array that the header at byte offset hdr describes: start LBA at
// +72, count at +80, entry size at +84, CRC at +88. The result lies inside the header, so
// fix_header_crc() has to run afterwards. An array reaching past the image keeps its old CRC.
void fix_entries_crc(std::vector<u8>& img, size_t hdr)
{
    u64 lba = get64(img, hdr + 72);
    u32 count = get32(img, hdr + 80), esize = get32(img, hdr + 84);
    size_t bytes = size_t(count) * esize;
    if (lba * 512 + bytes <= img.size())
        put32(img, hdr + 88, crc32_ref(img.data() + lba * 512, bytes));
}
// The header's CRC is defined with its own field taken as zero, so that field is cleared before
// hashing. The length is capped at 512 so that a damaged header size, such as 513, does not pull
// in bytes of the next block.
void fix_header_crc(std::vector<u8>& img, size_t hdr)
{
    u32 hsize = get32(img, hdr + 12);
    put32(img, hdr + 16, 0);
    put32(img, hdr + 16, crc32_ref(img.data() + hdr, std::min<size_t>(hsize, 512)));
}

// The function is a plain pointer, so the lambdas in the table cannot capture and must work from
// the image alone.
struct gpt_damage {
    const char* what;
    void (*apply)(std::vector<u8>& img);
    std::vector<int> parts;  // what the scan still finds
};

// The undamaged image holds partitions 1, 3 and 5. Its entries begin at LBA 2 and take 128 bytes
// each, with the first LBA at +32, the last at +40 and the name at +56. Where a header field is
// changed, its CRC is redone so that the field is refused for its own value and not for a stale
// checksum.
const gpt_damage gpt_damages[] = {
    {"header CRC", [](std::vector<u8>& img) { img[HDR + 16] ^= 1; }, {}},
    {"header size 91",
     [](std::vector<u8>& img) {
         // The GPT header is at least 92 bytes long, so 91 is the largest size that is too small.
         put32(img, HDR + 12, 91);
         fix_header_crc(img, HDR);
     },
     {}},
    {"header size above the block",
     [](std::vector<u8>& img) {
         // One byte more than the 512-byte logical block that holds the header.
         put32(img, HDR + 12, 513);
         fix_header_crc(img, HDR);
     },
     {}},
    {"entry size 256",
     [](std::vector<u8>& img) {
         put32(img, HDR + 84, 256);
         fix_header_crc(img, HDR);
     },
     {}},
    {"entry count 2^25+1",
     [](std::vector<u8>& img) {
         // With 128-byte entries the array would take (2^25 + 1) * 128 = 2^32 + 128 bytes, which a
         // 32-bit product would wrap to a harmless-looking 128.
         put32(img, HDR + 80, (1u << 25) + 1);
         fix_header_crc(img, HDR);
     },
     {}},
    {"entry array past the end",
     [](std::vector<u8>& img) {
         // Four sectors before the end leave 2048 bytes, room for just 16 entries of 128 bytes.
         put64(img, HDR + 72, img.size() / 512 - 4);
         fix_header_crc(img, HDR);
     },
     {}},
    {"entry array CRC", [](std::vector<u8>& img) { img[2 * 512 + 56] ^= 0x20; }, {}},
    {"header names another LBA",
     [](std::vector<u8>& img) {
         // Offset 24 is the LBA the header claims for itself; this one is read from LBA 1.
         put64(img, HDR + 24, 2);
         fix_header_crc(img, HDR);
     },
     {}},
    {"protective MBR missing",
     [](std::vector<u8>& img) {
         // Clears the 0x55 0xAA signature and leaves the GPT itself intact.
         img[510] = 0;
         img[511] = 0;
     },
     {}},
    // An entry whose last LBA is below its first must not become a
    // partition of a size near 2^64.
    {"entry ending before it starts",
     [](std::vector<u8>& img) {
         // Computed as last - first + 1, the size would be -9, or 2^64 - 9 unsigned. The entry CRC
         // is redone first because the header CRC covers it. Just this entry is dropped; 3 and 5
         // stay.
         u64 first = get64(img, 2 * 512 + 32);
         put64(img, 2 * 512 + 40, first - 10);
         fix_entries_crc(img, HDR);
         fix_header_crc(img, HDR);
     },
     {3, 5}},
    {"entry past the last LBA",
     [](std::vector<u8>& img) {
         // Index 2 in the array is partition 3, so its last LBA is at 1024 + 256 + 40 = 1320.
         put64(img, 2 * 512 + 128 * 2 + 40, img.size() / 512 + 100);
         fix_entries_crc(img, HDR);
         fix_header_crc(img, HDR);
     },
     {1, 5}},
};

TEST(PartitionScan, DamagedGptTables)
{
    std::vector<u8> good = image_of("gpt3gaps");
    for (const gpt_damage& dmg : gpt_damages) {
        SCOPED_TRACE(dmg.what);
        // A fresh copy each time, so damage does not add up from one row to the next.
        std::vector<u8> img = good;
        dmg.apply(img);
        wq_boot::run_in_kernel([&] {
            test_disk d(options_for(img, 512));
            d.load(img);
            ASSERT_EQ(d.add(), 0);
            EXPECT_EQ(d.parts(), dmg.parts);
            // Whatever survives the damage must still lie within the disk.
            for (int n : d.parts()) {
                block_device* p = d.part(n);
                EXPECT_LE(p->bd_start_sect + bdev_nr_sectors(p), get_capacity(d.disk()));
            }
        });
    }
}

TEST(PartitionScan, AlternateHeaderAloneIsNotUsedWithoutTheOption)
{
    // sgdisk writes both headers; with the primary gone the table is
    // ignored (the protective MBR also keeps the MBR parser out).
    std::vector<u8> img = image_of("gpt1");
    // Clears LBA 1 alone; the entry array and the alternate header at the end stay as written.
    std::fill(img.begin() + 512, img.begin() + 1024, 0);
    wq_boot::run_in_kernel([&] {
        test_disk d(options_for(img, 512));
        d.load(img);
        ASSERT_EQ(d.add(), 0);
        EXPECT_TRUE(d.parts().empty());
    });
}

TEST(PartitionScan, DifferingAlternateHeaderIsReported)
{
    std::vector<u8> img = image_of("gpt1");
    // Offset 32 of the primary header gives the LBA of the alternate one.
    size_t alt = size_t(get64(img, HDR + 32)) * 512;
    put64(img, alt + 48, get64(img, alt + 48) - 1);  // its last usable LBA
    // With its CRC redone the alternate is valid by itself and differs from the primary in that
    // one field.
    fix_header_crc(img, alt);
    wq_boot::run_in_kernel([&] {
        test_disk d(options_for(img, 512));
        d.load(img);
        libtest::log_capture log;
        ASSERT_EQ(d.add(), 0);
        // The mismatch is logged, but the primary header is still used.
        EXPECT_EQ(d.parts(), std::vector<int>({1}));
        EXPECT_NE(log.text().find("GPT:last_usable_lbas don't match."), std::string::npos) << log.text();
        EXPECT_NE(log.text().find("GPT: Use GNU Parted to correct GPT errors."), std::string::npos);
    });
}

TEST(PartitionScan, GptNamesKeepTheLowSevenBits)
{
    // 0x00E9 loses its top bit and becomes 0x69, 'i'; 0x0007 is not printable and becomes '!'; 'A'
    // passes unchanged.
    struct {
        u16 unit;
        char want;
    } table[] = {{0x00E9, 'i'}, {0x0007, '!'}, {0x0041, 'A'}};
    std::vector<u8> img = image_of("gpt1");
    size_t name = 2 * 512 + 56;
    for (size_t i = 0; i < 3; i++) {
        img[name + 2 * i] = u8(table[i].unit);
        img[name + 2 * i + 1] = u8(table[i].unit >> 8);
    }
    // A zero 16-bit unit after the three characters ends the name.
    img[name + 6] = img[name + 7] = 0;
    fix_entries_crc(img, HDR);
    fix_header_crc(img, HDR);
    size_t alt = size_t(get64(img, HDR + 32)) * 512;
    // The alternate's array is elsewhere; keep it consistent too.
    u64 alt_lba = get64(img, alt + 72);
    // Copies all 128 entries of 128 bytes, 16384 bytes or 32 sectors.
    std::copy(img.begin() + 1024, img.begin() + 1024 + 128 * 128, img.begin() + long(alt_lba * 512));
    fix_entries_crc(img, alt);
    fix_header_crc(img, alt);
    wq_boot::run_in_kernel([&] {
        test_disk d(options_for(img, 512));
        d.load(img);
        ASSERT_EQ(d.add(), 0);
        ASSERT_NE(d.part(1), nullptr);
        EXPECT_EQ(std::string(d.part(1)->bd_meta_info->volname), "i!A");
    });
}

// ---- MBR damage and edge cases --------------------------------------------

TEST(PartitionScan, MbrBootIndicators)
{
    wq_boot::run_in_kernel([&] {
        // A bad indicator in any record rejects the table.
        std::vector<u8> img = mbr_image(4096);
        // The first record is valid, so it is the 0x01 in the second that rejects the whole table.
        put_record(img, 0, 0, 0x80, 0x83, 64, 64);
        put_record(img, 0, 1, 0x01, 0x83, 128, 64);
        test_disk d(options_for(img, 512));
        d.load(img);
        ASSERT_EQ(d.add(), 0);
        EXPECT_TRUE(d.parts().empty());

        // In the first record of a FAT boot sector: a whole-disk file
        // system, recognised with no partitions.
        std::vector<u8> fat = mbr_image(4096);
        // This byte is the first record's boot indicator, and 0x29 is not a valid one. The
        // reserved sectors, FAT count and media byte set below make the sector pass as a FAT boot
        // sector instead.
        fat[446] = 0x29;
        fat[14] = 1;   // reserved sectors
        fat[16] = 2;   // FATs
        fat[21] = 0xF8;
        test_disk_options fo = options_for(fat, 512);
        // The first disk is still registered until the lambda ends, so this one needs another
        // name.
        fo.name = "td1";
        test_disk f(fo);
        f.load(fat);
        scan_result r;
        ASSERT_EQ(f.add(), 0);
        r = run_parsers(f.disk());
        // A positive result without slots means the sector was recognised and has no partitions.
        EXPECT_EQ(r.result, 1);
        EXPECT_TRUE(r.slots.empty());
        EXPECT_TRUE(f.parts().empty());
    });
}

TEST(PartitionScan, EbrLoops)
{
    wq_boot::run_in_kernel([&] {
        // A chain that links to itself with no data partition: the walk
        // gives up after 100 empty EBRs.
        std::vector<u8> img = mbr_image(8192);
        put_record(img, 0, 0, 0, 0x05, 2048, 4096);
        // The link's start is relative to the container, so 0 points back to the EBR at sector
        // 2048 itself.
        put_record(img, 2048 * 512, 1, 0, 0x05, 0, 4096);
        img[2048 * 512 + 510] = 0x55;
        img[2048 * 512 + 511] = 0xAA;
        test_disk d(options_for(img, 512));
        d.load(img);
        ASSERT_EQ(d.add(), 0);
        EXPECT_EQ(d.parts(), std::vector<int>({1}));

        // The same loop with a data partition in it ends at the limit.
        put_record(img, 2048 * 512, 0, 0, 0x83, 1, 8);
        test_disk_options eo = options_for(img, 512);
        eo.name = "td1";
        test_disk e(eo);
        e.load(img);
        ASSERT_EQ(e.add(), 0);
        std::vector<int> parts = e.parts();
        ASSERT_FALSE(parts.empty());
        EXPECT_EQ(parts.back(), DISK_MAX_PARTS - 1);
        // Logical partitions are numbered from 5. Each lap adds the same sectors 2049 to 2056
        // under the next number until the slots run out, which makes DISK_MAX_PARTS - 5 of them
        // plus the container.
        EXPECT_EQ(parts.size(), size_t(1 + DISK_MAX_PARTS - 5));
    });
}

TEST(PartitionScan, PartitionsBeyondTheEnd)
{
    wq_boot::run_in_kernel([&] {
        std::vector<u8> img = mbr_image(4096);
        put_record(img, 0, 0, 0, 0x83, 64, 64);
        put_record(img, 0, 1, 0, 0x83, 5000, 64);   // starts past the end
        put_record(img, 0, 2, 0, 0x83, 4000, 500);  // reaches past it
        // A start near 2^32 with a size that would wrap a 32-bit sum.
        put_record(img, 0, 3, 0, 0x83, 0xfffffff0u, 0x20);
        test_disk d(options_for(img, 512));
        d.load(img);
        libtest::log_capture log;
        ASSERT_EQ(d.add(), 0);
        // Partitions 2 and 4 start past the end and are dropped; 3 starts inside and is cut short.
        // In 32 bits the end of 4 would be 0xfffffff0 + 0x20 = 0x10, which looks in range.
        EXPECT_EQ(d.parts(), std::vector<int>({1, 3}));
        EXPECT_NE(log.text().find("td0: p2 start 5000 is beyond EOD, truncated"), std::string::npos) << log.text();
        EXPECT_NE(log.text().find("td0: p3 size 500 extends beyond EOD, truncated"), std::string::npos);
        ASSERT_NE(d.part(3), nullptr);
        // What is left of the disk from sector 4000: 4096 - 4000 = 96.
        EXPECT_EQ(bdev_nr_sectors(d.part(3)), 96u);
    });
}

// A host-managed zoned disk keeps no partitions: its table is ignored and
// a partition cannot be added to it by hand.
TEST(PartitionScan, HostManagedZonedDisksTakeNoPartitions)
{
    std::vector<u8> img = image_of("ext3");
    wq_boot::run_in_kernel([&] {
        test_disk d(options_for(img, 512));
        d.load(img);
        // Must be set before add(), whose scan decides by it whether to read the table.
        d.disk()->queue->limits.zoned = BLK_ZONED_HM;
        libtest::log_capture log;
        ASSERT_EQ(d.add(), 0);
        EXPECT_TRUE(d.parts().empty());
        EXPECT_NE(log.text().find("td0: ignoring partition table on host managed zoned block device"),
                  std::string::npos)
            << log.text();
        EXPECT_EQ(bdev_add_partition(d.disk(), 1, 64, 64), -ENXIO);
        EXPECT_NE(log.text().find("td0: partitions not supported on host managed zoned block device"),
                  std::string::npos);
    });
}

TEST(PartitionScan, DiskNameEndingInADigit)
{
    std::vector<u8> img = image_of("ext3");
    wq_boot::run_in_kernel([&] {
        test_disk_options o = options_for(img, 512);
        o.name = "mtdblock0";
        test_disk d(o);
        d.load(img);
        libtest::log_capture log;
        ASSERT_EQ(d.add(), 0);
        // The logical partitions are listed in angle brackets after their container, 2. The log
        // gives "p5" after the disk's name whether or not that name ends in a digit.
        EXPECT_NE(log.text().find(" mtdblock0: p1 p2 < p5 p6 p7 >\n"), std::string::npos) << log.text();
        ASSERT_NE(d.part(5), nullptr);
        // A "p" keeps the disk's digit apart from the partition number; "mtdblock05" would be
        // ambiguous.
        EXPECT_STREQ(dev_name(&d.part(5)->bd_device), "mtdblock0p5");
    });
}

}  // namespace
}  // namespace disk_test
