// A disk for the tests of the disk registry: a medium in memory served by a
// bio-based driver (every bio completes in its submitter), registered
// through the real allocation and add paths. It records the highest sector
// it was asked for, supports discard and write-zeroes when asked, and can
// be added with a device-tree node.
#pragma once

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include <orvek/bio.h>
#include <orvek/blkdev.h>

namespace disk_test {

struct test_disk_options {
    std::string name = "td0";
    orvek::u64 nr_sectors = 8192;  // 4 MiB
    unsigned logical_block_size = 512;
    int major = 0;  // 0: an extended device number
    int first_minor = 0;
    int minors = 0;
    int flags = 0;
    bool discard = false;
    bool write_zeroes = false;
};

class test_disk {
public:
    explicit test_disk(const test_disk_options& o = {});
    ~test_disk();
    test_disk(const test_disk&) = delete;
    test_disk& operator=(const test_disk&) = delete;

    // Copies an image to the start of the medium (the rest stays zero).
    void load(const std::vector<orvek::u8>& image);
    std::vector<orvek::u8>& bytes() { return medium_; }
    // Adds the disk (scanning its table): add_disk's result.
    int add(orvek::fwnode_handle* fwnode = nullptr);
    // Deletes it (del_gendisk) if it was added; the destructor puts it.
    void remove();

    orvek::gendisk* disk() { return disk_; }
    orvek::block_device* whole() { return disk_->part0; }
    orvek::dev_t devt() const { return disk_->part0->bd_dev; }
    // The partition with this number, or null.
    orvek::block_device* part(int n);
    // The partition numbers present, in order.
    std::vector<int> parts();

    orvek::u64 highest_sector_read() const { return highest_read_; }
    unsigned bios() const { return bios_; }

private:
    static void submit(orvek::bio* b);
    std::vector<orvek::u8> medium_;
    orvek::gendisk* disk_ = nullptr;
    bool added_ = false;
    orvek::u64 highest_read_ = 0;
    unsigned bios_ = 0;
};

// An MBR image of sectors sectors with up to four primary records.
struct mbr_record {
    orvek::u8 type;
    orvek::u32 start, size;
    orvek::u8 boot = 0;
};
std::vector<orvek::u8> mbr_image(size_t sectors, std::initializer_list<mbr_record> records = {});
// Sets record i of the table in the sector at byte offset base.
void put_record(std::vector<orvek::u8>& img, size_t base, int i, orvek::u8 boot, orvek::u8 type, orvek::u32 start,
                orvek::u32 size);
void put32(std::vector<orvek::u8>& b, size_t off, orvek::u32 v);

// Reads a whole file into memory.
std::vector<orvek::u8> read_file(const std::string& path);

}  // namespace disk_test
