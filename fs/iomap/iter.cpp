// The loop driver of every iomap walk: ends the previous mapping, advances
// by what its step did and asks the owner for the next mapping.
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/fs_iomap.h>
#include <orvek/string.h>

namespace orvek {

namespace {

// 1 to map again, 0 when the request is done, or a negative error.
int iomap_iter_advance(struct iomap_iter* iter)
{
    bool stale = iter->iomap.flags & IOMAP_F_STALE;
    if (iter->iomap.length) {
        if (iter->processed < 0)
            return int(iter->processed);
        if (!iter->processed && !stale)
            return 0;
        if (WARN_ON_ONCE(u64(iter->processed) > iomap_length(iter)))
            return -EIO;
        iter->pos += iter->processed;
        iter->len -= u64(iter->processed);
        if (!iter->len)
            return 0;
    }
    iter->processed = 0;
    memset(&iter->iomap, 0, sizeof(iter->iomap));
    memset(&iter->srcmap, 0, sizeof(iter->srcmap));
    return 1;
}

// A mapping must contain the position it was asked for; the checks warn
// and let the walk go on, as the owner's mapping is all there is.
void iomap_iter_done(struct iomap_iter* iter)
{
    WARN_ON_ONCE(iter->iomap.offset > iter->pos);
    WARN_ON_ONCE(iter->iomap.length == 0);
    WARN_ON_ONCE(iter->iomap.offset + s64(iter->iomap.length) <= iter->pos);
    WARN_ON_ONCE(iter->iomap.flags & IOMAP_F_STALE);
}

}  // namespace

int iomap_iter(struct iomap_iter* iter, const iomap_ops* ops)
{
    if (iter->iomap.length && ops->iomap_end) {
        ssize_t written = iter->processed > 0 ? ssize_t(iter->processed) : 0;
        int ret = ops->iomap_end(iter->inode_, iter->pos, iomap_length(iter), written, iter->flags, &iter->iomap);
        if (ret < 0 && !iter->processed)
            return ret;
    }
    int ret = iomap_iter_advance(iter);
    if (ret <= 0)
        return ret;
    ret = ops->iomap_begin(iter->inode_, iter->pos, iter->len, iter->flags, &iter->iomap, &iter->srcmap);
    if (ret < 0)
        return ret;
    iomap_iter_done(iter);
    return 1;
}

EXPORT_SYMBOL(iomap_iter);

}  // namespace orvek
