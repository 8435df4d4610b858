// Partition scans of mutated disk images: each input is the start of a
// disk (its size the input's, rounded up to whole sectors), added so that
// its table is scanned, checked and deleted again. The scan must read
// nothing past the disk, every partition it makes must lie inside the disk,
// and the disk's memory must come back once it is released (the flat-memory
// check of fuzz_support.h).
#include <cstdlib>
#include <cstring>
#include <vector>

#include <orvek/blkdev.h>
#include <orvek/host/platform.h>
#include <orvek/rcupdate.h>
#include <orvek/start.h>
#include <orvek/task_work.h>

#include "fuzz_boot.h"
#include "fuzz_support.h"
#include "test_disk.h"

namespace {

using namespace orvek;

constexpr size_t MAX_IMAGE = 1u << 20;

struct scan_input {
    const uint8_t* data;
    size_t size;
};

void scan(void* arg)
{
    auto* in = static_cast<scan_input*>(arg);
    disk_test::test_disk_options o;
    o.nr_sectors = (in->size + 511) / 512;
    {
        disk_test::test_disk d(o);
        std::vector<u8> image(in->data, in->data + in->size);
        d.load(image);
        if (d.add())
            std::abort();
        if (d.highest_sector_read() >= o.nr_sectors && d.bios())
            std::abort();
        for (int n : d.parts()) {
            block_device* p = d.part(n);
            if (p->bd_start_sect >= get_capacity(d.disk()) ||
                bdev_nr_sectors(p) > get_capacity(d.disk()) - p->bd_start_sect)
                std::abort();
        }
    }
    task_work_run();
    rcu_barrier();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet_log();
    orvek::host_boot(ORVEK_HOST_DTB, orvek::BOOT_STAGE_INITCALLS);
    return 0;
}

int fuzz::test_one_input(const uint8_t* data, size_t size)
{
    if (!size || size > MAX_IMAGE)
        return -1;
    scan_input in{data, size};
    fuzz::run_in_kernel(scan, &in);
    return 0;
}
