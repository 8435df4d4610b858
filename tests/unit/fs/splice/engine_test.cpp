// The splice engine below the calls: page batches and single slots into a
// pipe, the reads into a pipe (by the page cache and by copying), draining
// into a file, the direct transfer with a short output and the end-of-input
// notice, and taking a page out of the page cache.
#include <orvek/swap.h>

#include "mm/readahead/countfs.h"
#include "splice_support.h"

namespace {

using namespace orvek;
using splicetest::pattern;
using Engine = splicetest::SpliceTest;

// ---- Page batches and single slots ------------------------------------------------------

int released_pages;
void count_release(splice_page_batch* spd, unsigned int i)
{
    put_page(spd->pages[i]);
    released_pages++;
}

struct batch {
    page* pages[SPLICE_BATCH_PAGES] = {};
    splice_partial partials[SPLICE_BATCH_PAGES] = {};
    splice_page_batch spd{};
    explicit batch(unsigned n)
    {
        spd = {pages, partials, n, SPLICE_BATCH_PAGES, &nosteal_pipe_buf_ops, count_release};
        for (unsigned i = 0; i < n; i++) {
            pages[i] = alloc_page(GFP_KERNEL);
            partials[i] = {i * 10, 100 + i, i};
        }
    }
};

TEST_F(Engine, SpliceToPipeFillsTheFreeSlotsAndReleasesTheRest)
{
    auto [r, w] = make_pipe();
    for (int i = 0; i < 13; i++)
        ASSERT_EQ(write_fd(w, std::string(4096, 'x')), 4096);
    pipe_info* p = pipe_of(w);
    released_pages = 0;
    batch five(5);
    pipe_lock(p);
    EXPECT_EQ(splice_to_pipe(p, &five.spd), 100 + 101 + 102) << "three slots were free";
    pipe_unlock(p);
    EXPECT_EQ(released_pages, 2);
    EXPECT_EQ(occupancy(w), 16u);
    for (u32 i = 0; i < 3; i++) {
        pipe_buf* buf = pipe_slot(p, p->tail + 13 + i);
        EXPECT_EQ(buf->page, five.pages[i]);
        EXPECT_EQ(buf->offset, i * 10);
        EXPECT_EQ(buf->len, 100 + i);
        EXPECT_EQ(buf->private_, i);
        EXPECT_EQ(buf->ops, &nosteal_pipe_buf_ops);
    }
    // Full: nothing goes in.
    batch one(1);
    pipe_lock(p);
    EXPECT_EQ(splice_to_pipe(p, &one.spd), -EAGAIN);
    pipe_unlock(p);
    EXPECT_EQ(released_pages, 3);

    // An empty batch does not look at the pipe.
    batch none(0);
    EXPECT_EQ(splice_to_pipe(nullptr, &none.spd), 0);

    // Without readers every page is released and the caller gets SIGPIPE.
    close(r);
    batch two(2);
    pipe_lock(p);
    EXPECT_EQ(splice_to_pipe(p, &two.spd), -EPIPE);
    pipe_unlock(p);
    EXPECT_EQ(released_pages, 5);
    EXPECT_TRUE(sigpipe_pending());
    clear_signals();
}

TEST_F(Engine, AddToPipeAndGrowingABatch)
{
    auto [r, w] = make_pipe();
    pipe_info* p = pipe_of(w);
    page* pg = alloc_page(GFP_KERNEL);
    get_page(pg);
    pipe_buf buf = {pg, 5, 7, &nosteal_pipe_buf_ops, 0, 0};
    EXPECT_EQ(add_to_pipe(p, &buf), 7);
    EXPECT_EQ(page_ref_count(pg), 2);
    for (int i = 0; i < 15; i++)
        ASSERT_EQ(write_fd(w, std::string(4096, 'x')), 4096);
    // Full: the slot is released.
    pipe_buf more = {pg, 0, 1, &nosteal_pipe_buf_ops, 0, 0};
    get_page(pg);
    EXPECT_EQ(add_to_pipe(p, &more), -EAGAIN);
    EXPECT_EQ(more.ops, nullptr);
    EXPECT_EQ(page_ref_count(pg), 2);
    put_page(pg);

    // Stack arrays serve a default pipe; a larger one gets heap arrays.
    page* pages[SPLICE_BATCH_PAGES];
    splice_partial partials[SPLICE_BATCH_PAGES];
    splice_page_batch spd = {pages, partials, 0, SPLICE_BATCH_PAGES, &nosteal_pipe_buf_ops, count_release};
    EXPECT_EQ(splice_grow_spd(p, &spd), 0);
    EXPECT_EQ(spd.pages, pages);
    splice_shrink_spd(&spd);
    auto [r2, w2] = make_pipe();
    ASSERT_EQ(call(sys_fcntl, unsigned(w2), F_SETPIPE_SZ, 64 * 4096), 64 * 4096);
    EXPECT_EQ(splice_grow_spd(pipe_of(w2), &spd), 0);
    EXPECT_EQ(spd.nr_pages_max, 64u);
    EXPECT_NE(spd.pages, pages);
    spd.pages[63] = nullptr;
    spd.partials[63] = {};
    splice_shrink_spd(&spd);
}

// ---- Reading into a pipe ------------------------------------------------------------------

TEST_F(Engine, VfsSpliceReadStopsAtThePipesRoom)
{
    const std::string src = pattern(100000, 1);
    const int in = make_file("/in", src);
    auto [r, w] = make_pipe();
    pipe_info* p = pipe_of(w);
    loff_t pos = 0;
    pipe_lock(p);
    EXPECT_EQ(vfs_splice_read(file_at(in), &pos, p, 100000, 0), 65536);
    EXPECT_EQ(vfs_splice_read(file_at(in), &pos, p, 10, 0), 0) << "no room";
    EXPECT_EQ(vfs_splice_read(file_at(w), &pos, p, 10, 0), -EBADF) << "the write end is not readable";
    pipe_unlock(p);
    EXPECT_EQ(pos, 65536);
    const int wronly = make_file("/wo", "x", O_WRONLY);
    pipe_lock(p);
    EXPECT_EQ(vfs_splice_read(file_at(wronly), &pos, p, 10, 0), -EBADF);
    pipe_unlock(p);
}

// Reads count bytes of the file f from *pos into the pipe p with the file
// opened for direct I/O, under the pipe's lock; the flag is taken off
// again afterwards. The read's result.
ssize_t splice_read_direct(file* f, loff_t* pos, pipe_info* p, size_t count)
{
    f->f_flags |= O_DIRECT;
    pipe_lock(p);
    ssize_t n = vfs_splice_read(f, pos, p, count, 0);
    pipe_unlock(p);
    f->f_flags &= ~O_DIRECT;
    return n;
}

TEST_F(Engine, DirectIoFilesAreReadByCopying)
{
    const std::string src = pattern(9000, 2);
    file* f = file_at(make_file("/in", src));
    auto [r, w] = make_pipe();
    pipe_info* p = pipe_of(w);
    loff_t pos = 3;
    EXPECT_EQ(splice_read_direct(f, &pos, p, 8500), 8500);
    EXPECT_EQ(pos, 8503);
    ASSERT_EQ(occupancy(w), 3u) << "full pages, then the rest";
    address_space* mapping = f->f_mapping;
    for (u32 i = 0; i < 3; i++) {
        pipe_buf* buf = pipe_slot(p, p->tail + i);
        EXPECT_EQ(buf->ops, &generic_pipe_buf_ops);
        EXPECT_EQ(buf->offset, 0u);
        EXPECT_EQ(buf->len, i < 2 ? 4096u : 8500u - 8192u);
        folio* fo = __filemap_get_folio(mapping, i, 0, gfp_t{});
        if (!IS_ERR(fo)) {
            EXPECT_NE(buf->page, folio_page(fo, 0)) << "a copy, not the cached page";
            folio_put(fo);
        }
    }
    std::string got;
    ASSERT_EQ(read_fd(r, 9000, &got), 8500);
    EXPECT_TRUE(got == src.substr(3, 8500));
}

// A reader releases each slot it empties by the slot's kind: a copied page
// of another kind, held by the pipe alone, is freed and never becomes the
// pipe's spare page; a page a write filled is kept as the spare page for
// the next write.
TEST_F(Engine, ReadingReleasesEachSlotByItsKind)
{
    const std::string src = pattern(4096, 3);
    file* f = file_at(make_file("/in", src));
    auto [r, w] = make_pipe();
    pipe_info* p = pipe_of(w);
    loff_t pos = 0;
    ASSERT_EQ(splice_read_direct(f, &pos, p, 4096), 4096);
    pipe_buf* buf = pipe_slot(p, p->tail);
    ASSERT_EQ(buf->ops, &generic_pipe_buf_ops);
    ASSERT_EQ(page_ref_count(buf->page), 1) << "the pipe's reference alone";
    ASSERT_EQ(p->spare_page, nullptr);
    std::string got;
    ASSERT_EQ(read_fd(r, 4096, &got), 4096);
    EXPECT_TRUE(got == src);
    EXPECT_EQ(p->spare_page, nullptr) << "a page of another kind is not kept";

    ASSERT_EQ(write_fd(w, src.substr(0, 100)), 100);
    page* written = pipe_slot(p, p->tail)->page;
    ASSERT_EQ(read_fd(r, 100, &got), 100);
    EXPECT_TRUE(got == src.substr(0, 100));
    EXPECT_EQ(p->spare_page, written) << "the written page is kept for the next write";
}

// ---- Draining a pipe ------------------------------------------------------------------------

TEST_F(Engine, FileWriteSkipsEmptySlotsAndStopsAtTheLength)
{
    auto [r, w] = make_pipe();
    pipe_info* p = pipe_of(w);
    ASSERT_EQ(write_fd(w, "abc"), 3);
    // An empty slot between two with data.
    page* pg = alloc_page(GFP_KERNEL);
    pipe_buf empty = {pg, 0, 0, &nosteal_pipe_buf_ops, 0, 0};
    pipe_lock(p);
    pipe_slot(p, p->tail)->flags &= ~PIPE_BUF_CAN_MERGE;
    ASSERT_EQ(add_to_pipe(p, &empty), 0);
    pipe_unlock(p);
    ASSERT_EQ(write_fd(w, "defgh"), 5);
    const int out = make_file("/out", "");
    loff_t pos = 2;
    EXPECT_EQ(iter_file_splice_write(p, file_at(out), &pos, 6, 0), 6);
    EXPECT_EQ(pos, 8);
    EXPECT_EQ(contents(out), std::string(2, '\0') + "abcdef");
    EXPECT_EQ(pending(r), 2);
    std::string rest;
    ASSERT_EQ(read_fd(r, 10, &rest), 2);
    EXPECT_EQ(rest, "gh");
}

// ---- The direct transfer ----------------------------------------------------------------

// An output whose splice_write takes at most `limit` bytes a call and which
// counts its end-of-splice notices.
size_t limit = ~size_t(0);
int eofs;
const file_operations* base_fops;
file_operations limited_fops;

ssize_t limited_splice_write(pipe_info* pipe, file* out, loff_t* ppos, size_t len, unsigned flags)
{
    return iter_file_splice_write(pipe, out, ppos, std::min(len, limit), flags);
}
void count_eof(file*) { eofs++; }

class Direct : public Engine {
protected:
    int in = -1, out = -1;
    void SetUp() override
    {
        Engine::SetUp();
        in = make_file("/in", pattern(3000, 5));
        out = make_file("/out", "");
        base_fops = file_at(out)->f_op;
        limited_fops = *base_fops;
        limited_fops.splice_write = limited_splice_write;
        limited_fops.splice_eof = count_eof;
        file_at(out)->f_op = &limited_fops;
        limit = ~size_t(0);
        eofs = 0;
    }
    void TearDown() override
    {
        file_at(out)->f_op = base_fops;
        Engine::TearDown();
    }
};

TEST_F(Direct, TheEndOfTheInputIsReportedOnceWithoutMore)
{
    loff_t ipos = 0, opos = 0;
    EXPECT_EQ(do_splice_direct(file_at(in), &ipos, file_at(out), &opos, 5000, 0), 3000);
    EXPECT_EQ(eofs, 1);
    EXPECT_EQ(ipos, 3000);
    EXPECT_EQ(opos, 3000);
    ipos = opos = 0;
    EXPECT_EQ(do_splice_direct(file_at(in), &ipos, file_at(out), &opos, 5000, SPLICE_F_MORE), 3000);
    EXPECT_EQ(eofs, 1) << "more follows: no notice";
    ipos = opos = 0;
    EXPECT_EQ(do_splice_direct(file_at(in), &ipos, file_at(out), &opos, 3000, 0), 3000);
    EXPECT_EQ(eofs, 1) << "the request was met before the end";
    ipos = 3000;
    EXPECT_EQ(do_splice_direct(file_at(in), &ipos, file_at(out), &opos, 10, 0), 0);
    EXPECT_EQ(eofs, 1) << "nothing was moved";
}

TEST_F(Direct, AShortOutputLeavesTheInputAfterTheAcceptedBytes)
{
    limit = 1000;
    loff_t ipos = 100, opos = 0;
    EXPECT_EQ(do_splice_direct(file_at(in), &ipos, file_at(out), &opos, 2500, 0), 1000);
    EXPECT_EQ(ipos, 1100);
    EXPECT_EQ(opos, 1000);
    EXPECT_TRUE(contents(out) == pattern(3000, 5).substr(100, 1000));
    pipe_info* priv = current->splice_pipe;
    ASSERT_NE(priv, nullptr);
    EXPECT_EQ(priv->head, 0u);
    EXPECT_EQ(priv->tail, 0u);
    for (u32 i = 0; i < priv->slot_count; i++)
        EXPECT_EQ(priv->slots[i].ops, nullptr) << "what the output left was released";
}

TEST_F(Direct, Refusals)
{
    loff_t ipos = 0, opos = 0;
    const int ro = make_file("/ro", "", O_RDONLY);
    EXPECT_EQ(do_splice_direct(file_at(in), &ipos, file_at(ro), &opos, 10, 0), -EBADF);
    const int app = make_file("/app", "", O_WRONLY | O_APPEND);
    EXPECT_EQ(do_splice_direct(file_at(in), &ipos, file_at(app), &opos, 10, 0), -EINVAL);
    opos = -1;
    EXPECT_EQ(do_splice_direct(file_at(in), &ipos, file_at(out), &opos, 10, 0), -EINVAL);
    opos = 0;
    // A stream input is never read this way.
    auto [r, w] = make_pipe();
    ASSERT_EQ(write_fd(w, "abc"), 3);
    EXPECT_EQ(do_splice_direct(file_at(r), &ipos, file_at(out), &opos, 3, 0), -EINVAL);
    EXPECT_EQ(pending(r), 3);
    // An output without splice_write.
    limited_fops.splice_write = nullptr;
    EXPECT_EQ(do_splice_direct(file_at(in), &ipos, file_at(out), &opos, 10, 0), -EINVAL);
    EXPECT_EQ(ipos, 0);
}

// ---- Taking pages out of the page cache ------------------------------------------------

class Steal : public countfs::File {
protected:
    pipe_buf slots[16] = {};
    pipe_info pipe{};
    Steal()
    {
        pipe.usage_limit = pipe.slot_count = 16;
        pipe.slots = slots;
        pipe.readers = 1;
    }
    void TearDown() override
    {
        for (u32 i = pipe.tail; i != pipe.head; i++)
            if (pipe_slot(&pipe, i)->ops)
                pipe_buf_release(&pipe, pipe_slot(&pipe, i));
        countfs::File::TearDown();
    }
};

TEST_F(Steal, APageCacheSlotCanBeStolen)
{
    set_size(3 * 4096);
    loff_t pos = 0;
    ASSERT_EQ(filemap_splice_read(filp, &pos, &pipe, 3 * 4096, 0), 3 * 4096);
    pipe_buf* buf = pipe_slot(&pipe, 1);
    ASSERT_EQ(buf->ops, &page_cache_pipe_buf_ops);
    EXPECT_EQ(pipe_buf_confirm(&pipe, buf), 0);
    // Nothing but the cache and the pipe may hold the page.
    lru_add_drain();
    const unsigned long before = mapping->nr_pages;
    folio* fo = page_folio(buf->page);
    ASSERT_TRUE(pipe_buf_try_steal(&pipe, buf));
    EXPECT_TRUE(buf->flags & PIPE_BUF_LRU);
    EXPECT_TRUE(folio_test_locked(fo)) << "left locked for the new owner";
    EXPECT_EQ(folio_mapping_raw(fo), nullptr);
    EXPECT_FALSE(cached(1));
    EXPECT_TRUE(cached(0));
    EXPECT_EQ(mapping->nr_pages, before - 1);
    EXPECT_EQ(page_ref_count(buf->page), 1) << "the pipe's reference alone";
    folio_unlock(fo);
    // Releasing the slot frees the page and clears the mark.
    get_page(buf->page);
    page* pg = buf->page;
    pipe_buf_release(&pipe, buf);
    EXPECT_FALSE(buf->flags & PIPE_BUF_LRU);
    EXPECT_EQ(page_ref_count(pg), 1);
    put_page(pg);

    // A page another user holds stays in the cache.
    pipe_buf* other = pipe_slot(&pipe, 2);
    get_page(other->page);
    EXPECT_FALSE(pipe_buf_try_steal(&pipe, other));
    EXPECT_FALSE(folio_test_locked(page_folio(other->page)));
    EXPECT_TRUE(cached(2));
    put_page(other->page);
}

TEST_F(Steal, ConfirmReportsTruncatedAndFailedPages)
{
    set_size(2 * 4096);
    loff_t pos = 0;
    ASSERT_EQ(filemap_splice_read(filp, &pos, &pipe, 2 * 4096, 0), 2 * 4096);
    // A page whose data went away: not up to date any more.
    pipe_buf* buf = pipe_slot(&pipe, 0);
    folio* fo = page_folio(buf->page);
    folio_lock(fo);
    folio_clear_flag(fo, PG_uptodate);
    folio_unlock(fo);
    EXPECT_EQ(pipe_buf_confirm(&pipe, buf), -EIO);
    // Removed from the file (truncated): no data to give.
    folio_lock(fo);
    address_space* saved = folio_mapping_raw(fo);
    fo->pg.mapping = nullptr;
    folio_unlock(fo);
    EXPECT_EQ(pipe_buf_confirm(&pipe, buf), -ENODATA);
    folio_lock(fo);
    fo->pg.mapping = saved;
    folio_set_flag(fo, PG_uptodate);
    folio_unlock(fo);
    EXPECT_EQ(pipe_buf_confirm(&pipe, buf), 0);
}

}  // namespace
