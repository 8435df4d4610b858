// UBIFS LEB scanning and the master-node choice on fuzzed LEBs: UBI runs on
// a CFI NOR chip model of 32 eraseblocks of 64 KiB loaded with a ubinize
// image of one dynamic volume whose LEBs are all mapped;
// UBIFS's per-mount record uses a minimal I/O unit of 8 bytes. The input is
// cut into three LEB-sized parts (shorter inputs leave the rest erased): the
// first is scanned as a main-area LEB, the other two become the two master
// LEBs, from which the current master node is chosen and checked. Nothing
// may crash or leak.
#include "ubifs_fuzz_rig.h"

namespace orvek {
namespace {

void one(void* arg)
{
    auto* in = static_cast<input*>(arg);
    attach_once();
    put_part(in, 0, 10);
    put_part(in, 1, 1);
    put_part(in, 2, 2);
    ubifs_info c{};
    ubifs_stats_info stats{};
    init_info(&c, &stats);
    c.sbuf = vmalloc(size_t(c.leb_size));
    if (!c.sbuf)
        std::abort();
    ubifs_scan_leb* sleb = ubifs_scan(&c, 10, 0, c.sbuf, 0);
    if (!IS_ERR(sleb)) {
        ubifs_scan_node* snod;
        int count = 0;
        list_for_each_entry(snod, &sleb->nodes, list) {
            // Every node found lies inside the LEB and passed its check.
            if (snod->offs < 0 || snod->offs + snod->len > c.leb_size || (snod->offs & 7))
                std::abort();
            if (ubifs_check_node(&c, snod->node, c.leb_size - snod->offs, 10, snod->offs, 1, 1))
                std::abort();
            count++;
        }
        if (count != sleb->nodes_cnt || sleb->endpt % c.min_io_size)
            std::abort();
        ubifs_scan_destroy(sleb);
    }
    (void)ubifs_read_master(&c);
    kfree(c.mst_node);
    vfree(c.sbuf);
    fuzz::settle();
}

}  // namespace
}  // namespace orvek

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet_log();
    orvek::host_boot(ORVEK_HOST_DTB, orvek::BOOT_STAGE_INITCALLS);
    orvek::host_run_in_kernel(orvek::setup, nullptr);
    return 0;
}

int fuzz::test_one_input(const uint8_t* data, size_t size)
{
    orvek::input in{data, size};
    fuzz::run_in_kernel(orvek::one, &in);
    return 0;
}
