// The decompressor registry and the mount's stream set-up. Every compressor
// id an image may name has a record, so that an unsupported one can be
// refused by name; only xz has operations in this build.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/mm.h>
#include <orvek/slab.h>

#include "squashfs.h"

namespace orvek {

namespace {

constexpr squashfs_decompressor squashfs_zlib_comp_ops = {nullptr, nullptr, nullptr, nullptr, ZLIB_COMPRESSION, "zlib", 0, 0};
constexpr squashfs_decompressor squashfs_lz4_comp_ops = {nullptr, nullptr, nullptr, nullptr, LZ4_COMPRESSION, "lz4", 0, 0};
constexpr squashfs_decompressor squashfs_lzo_comp_ops = {nullptr, nullptr, nullptr, nullptr, LZO_COMPRESSION, "lzo", 0, 0};
constexpr squashfs_decompressor squashfs_lzma_unsupported_comp_ops = {nullptr, nullptr, nullptr, nullptr,
                                                                      LZMA_COMPRESSION, "lzma", 0, 0};
constexpr squashfs_decompressor squashfs_zstd_comp_ops = {nullptr, nullptr, nullptr, nullptr, ZSTD_COMPRESSION, "zstd", 0, 0};
constexpr squashfs_decompressor squashfs_unknown_comp_ops = {nullptr, nullptr, nullptr, nullptr, 0, "unknown", 0, 0};

constexpr const squashfs_decompressor* decompressor[] = {
    &squashfs_zlib_comp_ops, &squashfs_lz4_comp_ops, &squashfs_lzo_comp_ops, &squashfs_xz_comp_ops,
    &squashfs_lzma_unsupported_comp_ops, &squashfs_zstd_comp_ops, &squashfs_unknown_comp_ops,
};

// The compressor options block at byte 96, read before any stream exists
// (so it must be stored uncompressed), or none without the flag.
void* get_comp_opts(superblock* sb, unsigned short flags)
{
    squashfs_sb_info* msblk = squashfs_sb(sb);
    void* buffer = nullptr;
    void* comp_opts;
    squashfs_page_actor* actor = nullptr;
    int length = 0;
    if (flags & (1u << SQUASHFS_COMP_OPTS)) {
        buffer = kmalloc(PAGE_SIZE, GFP_KERNEL);
        if (!buffer) {
            comp_opts = ERR_PTR<void>(-ENOMEM);
            goto out;
        }
        actor = squashfs_page_actor_init(&buffer, 1, 0);
        if (!actor) {
            comp_opts = ERR_PTR<void>(-ENOMEM);
            goto out;
        }
        length = squashfs_read_data(sb, SQUASHFS_SUPER_BLOCK_SIZE, 0, nullptr, actor);
        if (length < 0) {
            comp_opts = ERR_PTR<void>(length);
            goto out;
        }
    }
    comp_opts = msblk->decompressor->comp_opts ? msblk->decompressor->comp_opts(msblk, buffer, length) : nullptr;
out:
    kfree(actor);
    kfree(buffer);
    return comp_opts;
}

}  // namespace

const squashfs_decompressor* squashfs_lookup_decompressor(int id)
{
    int i;
    for (i = 0; decompressor[i]->id; i++)
        if (id == decompressor[i]->id)
            break;
    return decompressor[i];
}

void* squashfs_decompressor_setup(superblock* sb, unsigned short flags)
{
    squashfs_sb_info* msblk = squashfs_sb(sb);
    void* comp_opts = get_comp_opts(sb, flags);
    if (IS_ERR(comp_opts))
        return comp_opts;
    void* stream = msblk->thread_ops->create(msblk, comp_opts);
    if (IS_ERR(stream))
        kfree(comp_opts);
    return stream;
}

}  // namespace orvek
