// The stream model of this build: one decompressor stream per possible
// processor (one here). A decompression runs to its end without sleeping,
// so nothing else can use the stream meanwhile and no lock is taken.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/printk.h>
#include <orvek/slab.h>

#include "squashfs.h"

namespace orvek {

namespace {

struct squashfs_stream {
    void* stream;  // the processor's decompressor state
};

void* squashfs_decompressor_create(squashfs_sb_info* msblk, void* comp_opts)
{
    auto* slots = static_cast<squashfs_stream*>(kzalloc(sizeof(squashfs_stream), GFP_KERNEL));
    if (!slots)
        return ERR_PTR<void>(-ENOMEM);
    void* s = msblk->decompressor->init(msblk, comp_opts);
    if (IS_ERR(s)) {
        kfree(slots);
        return s;
    }
    slots->stream = s;
    kfree(comp_opts);
    return slots;
}

void squashfs_decompressor_destroy(squashfs_sb_info* msblk)
{
    auto* slots = static_cast<squashfs_stream*>(msblk->stream);
    if (!slots)
        return;
    msblk->decompressor->free(slots->stream);
    kfree(slots);
}

int squashfs_decompress(squashfs_sb_info* msblk, bio* b, int offset, int length, squashfs_page_actor* output)
{
    auto* slots = static_cast<squashfs_stream*>(msblk->stream);
    int res = msblk->decompressor->decompress(msblk, slots->stream, b, offset, length, output);
    if (res < 0)
        pr_err("SQUASHFS error: %s decompression failed, data probably corrupt\n", msblk->decompressor->name);
    return res;
}

int squashfs_max_decompressors() { return 1; }

}  // namespace

constexpr squashfs_stream_ops squashfs_decompressor_single = {
    .create = squashfs_decompressor_create,
    .destroy = squashfs_decompressor_destroy,
    .decompress = squashfs_decompress,
    .max_decompressors = squashfs_max_decompressors,
};

}  // namespace orvek
