// TODO(interim): the slot operations of page-cache pages without stealing:
// taking a page out of the page cache comes with the splice engine, and
// until then try_steal is absent (a page-cache slot is never stolen).
#include <orvek/errno.h>
#include <orvek/mm.h>
#include <orvek/pagemap.h>
#include <orvek/pipe_fs_i.h>

namespace orvek {

namespace {

// The data is valid once the folio is up to date; a folio that left its file
// meanwhile (truncated) has no data to give.
int page_cache_pipe_buf_confirm(pipe_info*, pipe_buf* buf)
{
    folio* fo = page_folio(buf->page);
    if (folio_test_uptodate(fo))
        return 0;
    folio_lock(fo);
    int err = 0;
    if (!folio_mapping_raw(fo))
        err = -ENODATA;
    else if (!folio_test_uptodate(fo))
        err = -EIO;
    folio_unlock(fo);
    return err;
}

void page_cache_pipe_buf_release(pipe_info*, pipe_buf* buf)
{
    put_page(buf->page);
    buf->flags &= ~PIPE_BUF_LRU;
}

}  // namespace

const pipe_buf_ops page_cache_pipe_buf_ops = {
    .confirm = page_cache_pipe_buf_confirm,
    .release = page_cache_pipe_buf_release,
    .try_steal = nullptr,
    .get = generic_pipe_buf_get,
};

}  // namespace orvek
