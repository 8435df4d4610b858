// The boot option "swiotlb_selftest" maps a buffer through the bounce pool
// once the initcalls run (boot with "swiotlb=force" so that there is one):
// the bus address must lie in the pool, the data must be copied in at map
// time and back at unmap time.
#include <orvek/device.h>
#include <orvek/dma_mapping.h>
#include <orvek/errno.h>
#include <orvek/init.h>
#include <orvek/mm.h>
#include <orvek/page_alloc.h>
#include <orvek/printk.h>
#include <orvek/string.h>
#include <orvek/swiotlb.h>

namespace orvek {

namespace {

bool swiotlb_selftest_requested;

__init int swiotlb_selftest_setup(char*)
{
    swiotlb_selftest_requested = true;
    return 1;
}
__setup("swiotlb_selftest", swiotlb_selftest_setup);

device selftest_dev;
u64 selftest_mask = 0xffffffff;

int swiotlb_selftest()
{
    device_initialize(&selftest_dev);
    dev_set_name(&selftest_dev, "swiotlb-selftest");
    selftest_dev.dma_mask = &selftest_mask;
    page* p = alloc_pages(GFP_KERNEL, 0);
    if (!p) {
        pr_err("swiotlb_selftest: failures: no page for the buffer\n");
        return -ENOMEM;
    }
    auto* buf = static_cast<unsigned char*>(page_address(p));
    for (unsigned i = 0; i < 512; ++i)
        buf[i] = static_cast<unsigned char>(i ^ 0x3c);
    dma_addr_t a = dma_map_page_attrs(&selftest_dev, p, 0, 512, DMADIR_BIDIRECTIONAL, 0);
    int failures = 0;
    if (a == DMA_ADDR_INVALID || !is_swiotlb_buffer(&selftest_dev, a)) {
        pr_err("swiotlb_selftest: failures: the buffer was not mapped through the pool (%pad)\n", &a);
        __free_pages(p, 0);
        return 0;
    }
    pr_info("swiotlb_selftest: mapped a buffer through the bounce pool at %pad\n", &a);
    auto* slot = static_cast<unsigned char*>(__va(phys_addr_t(a - selftest_dev.dma_offset)));
    if (memcmp(slot, buf, 512) != 0)
        failures++;
    for (unsigned i = 0; i < 512; ++i)
        slot[i] = static_cast<unsigned char>(~slot[i]);
    dma_unmap_page_attrs(&selftest_dev, a, 512, DMADIR_BIDIRECTIONAL, 0);
    for (unsigned i = 0; i < 512; ++i)
        if (buf[i] != static_cast<unsigned char>(~(i ^ 0x3c)))
            failures++;
    if (failures)
        pr_err("swiotlb_selftest: failures: %d bytes differ\n", failures);
    else
        pr_info("swiotlb_selftest: the data went through the slots both ways\n");
    __free_pages(p, 0);
    return 0;
}

int swiotlb_selftest_init()
{
    if (swiotlb_selftest_requested)
        swiotlb_selftest();
    return 0;
}

}  // namespace

late_initcall(swiotlb_selftest_init);

}  // namespace orvek
