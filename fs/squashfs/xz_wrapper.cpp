// The xz decompressor: XZ Embedded in preallocated mode, sized by the
// image's dictionary, fed the bio's segments and writing page by page into
// the actor. A block whose output does not fit the actor makes the decoder
// fail, so it reads as corrupt.
#include <orvek/bitops.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/mm.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/xz.h>

#include "squashfs.h"
#include "squashfs_bio.h"

namespace orvek {

namespace {

struct squashfs_xz {
    xz_dec* state;
    xz_buf buf;
};

struct comp_opts {
    int dict_size;
};

void* squashfs_xz_init(squashfs_sb_info* msblk, void* buff)
{
    auto* opts = static_cast<comp_opts*>(buff);
    auto* stream = static_cast<squashfs_xz*>(kzalloc(sizeof(squashfs_xz), GFP_KERNEL));
    if (!stream)
        goto failed;
    // Metadata blocks are compressed with a dictionary of their own size
    // (8192 bytes) even when the image's data dictionary is smaller, as
    // mksquashfs does for 4 KiB blocks: the decoder must allow both.
    stream->state = xz_dec_init(XZ_PREALLOC, u32(max(opts->dict_size, SQUASHFS_METADATA_SIZE)));
    if (!stream->state) {
        kfree(stream);
        goto failed;
    }
    return stream;
failed:
    pr_err("SQUASHFS error: Failed to initialise xz decompressor\n");
    return ERR_PTR<void>(-ENOMEM);
}

void squashfs_xz_free(void* strm)
{
    auto* stream = static_cast<squashfs_xz*>(strm);
    if (stream) {
        xz_dec_end(stream->state);
        kfree(stream);
    }
}

int squashfs_xz_uncompress(squashfs_sb_info*, void* strm, bio* b, int offset, int length, squashfs_page_actor* output)
{
    auto* stream = static_cast<squashfs_xz*>(strm);
    int total = 0;
    int error = 0;
    unsigned segment = 0;
    xz_dec_reset(stream->state);
    stream->buf.in_pos = 0;
    stream->buf.in_size = 0;
    stream->buf.out_pos = 0;
    stream->buf.out_size = PAGE_SIZE;
    void* out = squashfs_first_page(output);
    if (IS_ERR(out)) {
        error = int(PTR_ERR(out));
        goto finish;
    }
    stream->buf.out = static_cast<u8*>(out);
    for (;;) {
        if (stream->buf.in_pos == stream->buf.in_size) {
            const u8* data;
            unsigned len;
            if (!squashfs_bio_segment(b, segment++, &data, &len)) {
                // The stream's end is missing.
                error = -EIO;
                break;
            }
            int avail = min(length, int(len) - offset);
            length -= avail;
            stream->buf.in = data + offset;
            stream->buf.in_size = size_t(avail);
            stream->buf.in_pos = 0;
            offset = 0;
        }
        if (stream->buf.out_pos == stream->buf.out_size) {
            void* next = squashfs_next_page(output);
            if (next) {
                if (IS_ERR(next)) {
                    error = int(PTR_ERR(next));
                    break;
                }
                stream->buf.out = static_cast<u8*>(next);
                stream->buf.out_pos = 0;
                total += int(PAGE_SIZE);
            }
        }
        xz_ret xz_err = xz_dec_run(stream->state, &stream->buf);
        if (xz_err == XZ_STREAM_END)
            break;
        if (xz_err != XZ_OK) {
            error = -EIO;
            break;
        }
    }
finish:
    squashfs_finish_page(output);
    return error ? error : total + int(stream->buf.out_pos);
}

}  // namespace

void* squashfs_xz_comp_opts(squashfs_sb_info* msblk, void* buff, int len)
{
    auto* opts = static_cast<comp_opts*>(kmalloc(sizeof(comp_opts), GFP_KERNEL));
    if (!opts)
        return ERR_PTR<void>(-ENOMEM);
    if (buff) {
        if (len < 8) {
            kfree(opts);
            return ERR_PTR<void>(-EIO);
        }
        opts->dict_size = int(get_unaligned_le32(buff));
        // 2^n or 2^n + 2^(n+1): after the lowest set bit at most one more.
        int n = opts->dict_size > 0 ? __builtin_ctz(unsigned(opts->dict_size)) : 0;
        if (opts->dict_size <= 0 ||
            (opts->dict_size != (1 << n) && unsigned(opts->dict_size) != (1u << n) + (1u << (n + 1)))) {
            kfree(opts);
            return ERR_PTR<void>(-EIO);
        }
    } else {
        opts->dict_size = max(int(msblk->block_size), SQUASHFS_METADATA_SIZE);
    }
    return opts;
}

constexpr squashfs_decompressor squashfs_xz_comp_ops = {
    .init = squashfs_xz_init,
    .comp_opts = squashfs_xz_comp_opts,
    .free = squashfs_xz_free,
    .decompress = squashfs_xz_uncompress,
    .id = XZ_COMPRESSION,
    .name = "xz",
    .alloc_buffer = 1,
    .supported = 1,
};

}  // namespace orvek
