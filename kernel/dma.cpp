// The legacy DMA channel registry. A reservation and a release are single
// atomic exchanges on the channel's lock word, so two concurrent requests
// for one channel give it to exactly one of them.
#include <orvek/atomic.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/init.h>
#include <orvek/isa_dma.h>
#include <orvek/printk.h>
#include <orvek/proc_fs.h>
#include <orvek/seq_file.h>

namespace orvek {

namespace {

struct dma_chan_slot {
    atomic_t lock;  // 0 free, 1 reserved
    const char* device_id;
};

constinit dma_chan_slot dma_chan[MAX_DMA_CHANNELS] = {};

}  // namespace

int request_dma(unsigned int dmanr, const char* device_id)
{
    if (dmanr >= MAX_DMA_CHANNELS)
        return -EINVAL;
    if (atomic_xchg(&dma_chan[dmanr].lock, 1) != 0)
        return -EBUSY;
    dma_chan[dmanr].device_id = device_id;
    return 0;
}

void free_dma(unsigned int dmanr)
{
    if (dmanr >= MAX_DMA_CHANNELS) {
        pr_warn("Trying to free DMA%d\n", int(dmanr));
        return;
    }
    if (atomic_xchg(&dma_chan[dmanr].lock, 0) == 0)
        pr_warn("Trying to free free DMA%d\n", int(dmanr));
}

namespace {

// One show over the whole table.
void* dma_start(seq_file*, loff_t* pos) { return *pos == 0 ? dma_chan : nullptr; }
void* dma_next(seq_file*, void*, loff_t* pos)
{
    ++*pos;
    return nullptr;
}
void dma_stop(seq_file*, void*) {}

int proc_dma_show(seq_file* m, void*)
{
    for (unsigned i = 0; i < MAX_DMA_CHANNELS; ++i)
        if (atomic_read(&dma_chan[i].lock))
            seq_printf(m, "%2d: %s\n", int(i), dma_chan[i].device_id);
    return 0;
}

constexpr seq_operations proc_dma_ops = {.start = dma_start, .stop = dma_stop, .next = dma_next, .show = proc_dma_show};

}  // namespace

int proc_dma_init()
{
    proc_create_seq_private("dma", 0444, nullptr, &proc_dma_ops, 0, nullptr);
    return 0;
}
device_initcall(proc_dma_init);

EXPORT_SYMBOL(free_dma);
EXPORT_SYMBOL(request_dma);

}  // namespace orvek
