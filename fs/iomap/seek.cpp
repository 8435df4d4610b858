// SEEK_HOLE and SEEK_DATA over iomap mappings. Unwritten extents hold data
// only where the page cache does.
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/fs.h>
#include <orvek/fs_iomap.h>
#include <orvek/pagemap.h>

namespace orvek {

namespace {

s64 iomap_seek_hole_iter(const struct iomap_iter* iter, s64* hole_pos)
{
    s64 length = s64(iomap_length(iter));
    switch (iter->iomap.type) {
    case IOMAP_UNWRITTEN:
        *hole_pos = mapping_seek_hole_data(iter->inode_->i_mapping, iter->pos, iter->pos + length, SEEK_HOLE);
        if (*hole_pos == iter->pos + length)
            return length;
        return 0;
    case IOMAP_HOLE:
        *hole_pos = iter->pos;
        return 0;
    default:
        return length;
    }
}

s64 iomap_seek_data_iter(const struct iomap_iter* iter, s64* data_pos)
{
    s64 length = s64(iomap_length(iter));
    switch (iter->iomap.type) {
    case IOMAP_HOLE:
        return length;
    case IOMAP_UNWRITTEN:
        *data_pos = mapping_seek_hole_data(iter->inode_->i_mapping, iter->pos, iter->pos + length, SEEK_DATA);
        if (*data_pos < 0)
            return length;
        return 0;
    default:
        *data_pos = iter->pos;
        return 0;
    }
}

}  // namespace

namespace {

// Walks [pos, i_size) with step until a step stops the walk: the position
// it found (*stopped set), the walk's error, or -ENXIO for a position
// outside the file.
s64 iomap_seek_walk(inode* ino, s64 pos, const iomap_ops* ops, s64 (*step)(const struct iomap_iter*, s64*),
                    bool* stopped)
{
    s64 size = ino->i_size;
    *stopped = false;
    if (pos < 0 || pos >= size)
        return -ENXIO;
    struct iomap_iter iter{};
    iter.inode_ = ino;
    iter.pos = pos;
    iter.len = u64(size - pos);
    iter.flags = IOMAP_REPORT;
    int ret;
    while ((ret = iomap_iter(&iter, ops)) > 0)
        iter.processed = step(&iter, &pos);
    if (ret < 0)
        return ret;
    *stopped = iter.len != 0;
    return pos;
}

}  // namespace

s64 iomap_seek_hole(inode* ino, s64 pos, const iomap_ops* ops)
{
    bool stopped;
    s64 ret = iomap_seek_walk(ino, pos, ops, iomap_seek_hole_iter, &stopped);
    if (ret < 0 || stopped)
        return ret;
    return ino->i_size;  // the implicit hole at the end of the file
}

s64 iomap_seek_data(inode* ino, s64 pos, const iomap_ops* ops)
{
    bool stopped;
    s64 ret = iomap_seek_walk(ino, pos, ops, iomap_seek_data_iter, &stopped);
    if (ret < 0 || stopped)
        return ret;
    return -ENXIO;
}

EXPORT_SYMBOL(iomap_seek_data);
EXPORT_SYMBOL(iomap_seek_hole);

}  // namespace orvek
