// Multi-page bio I/O: reads build one bio across the consecutive folios of a
// request while their blocks continue on disk, and writeback does the same
// for the dirty folios of one pass. A folio that does not fit the simple
// model (buffers already attached, blocks out of order on disk, data after
// a hole, a mapping the file system filled itself) ends the bio built so far
// and goes through the buffer-head path one block at a time.
#include <orvek/export.h>
#include <orvek/mpage.h>

#include <orvek/bio.h>
#include <orvek/blkdev.h>
#include <orvek/bug.h>
#include <orvek/buffer_head.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/highmem.h>
#include <orvek/kernel.h>
#include <orvek/pagemap.h>
#include <orvek/writeback.h>

namespace orvek {

namespace {

// Blocks of a page at the smallest block size (512 bytes).
constexpr unsigned MAX_BLOCKS_PER_PAGE = PAGE_SIZE / 512;

// The read state carried across the folios of one request.
struct mpage_readpage_args {
    bio* bio_;
    folio* folio_;
    unsigned nr_pages;  // pages left in the request from this folio on
    bool is_readahead;
    u64 last_block_in_bio;
    buffer_head map_bh;  // the last get_block result, reused while it covers the next folios
    u64 first_logical_block;  // file block at which map_bh's mapping starts
    get_block_t* get_block;
};

// The write state across the folios of one writeback pass.
struct mpage_data {
    bio* bio_;
    u64 last_block_in_bio;
    get_block_t* get_block;
};

// Calls fn for every folio whose memory a bio's segments cover. A segment
// may run over several physically adjacent pages, each its own folio here.
template <typename Fn>
void for_each_bio_folio(bio* b, Fn fn)
{
    for (unsigned k = 0; k < b->vcnt; k++) {
        const bvec& v = b->io_vec[k];
        if (!v.bv_len)
            continue;
        unsigned first = v.bv_offset / PAGE_SIZE;
        unsigned last = (v.bv_offset + v.bv_len - 1) / PAGE_SIZE;
        for (unsigned p = first; p <= last; p++)
            fn(reinterpret_cast<folio*>(v.bv_page + p));
    }
}

void mpage_read_end_io(bio* b)
{
    int err = blk_status_to_errno(b->status);
    for_each_bio_folio(b, [err](folio* f) {
        if (err)
            folio_set_flag(f, PG_error);
        else
            folio_set_flag(f, PG_uptodate);
        folio_unlock(f);
    });
    bio_put(b);
}

void mpage_write_end_io(bio* b)
{
    int err = blk_status_to_errno(b->status);
    for_each_bio_folio(b, [err](folio* f) {
        if (err) {
            folio_set_flag(f, PG_error);
            if (address_space* mapping = folio_mapping_raw(f))
                mapping_set_error(mapping, err);
        }
        folio_end_writeback(f);
    });
    bio_put(b);
}

// Submits a bio with its completion, trimmed at the device end; the pending
// pointer of the caller becomes null.
bio* mpage_bio_submit(bio* b, bio_end_io_t end_io)
{
    b->end_io = end_io;
    guard_bio_eod(b);
    submit_bio(b);
    return nullptr;
}
bio* mpage_bio_submit_read(bio* b) { return mpage_bio_submit(b, mpage_read_end_io); }
bio* mpage_bio_submit_write(bio* b) { return mpage_bio_submit(b, mpage_write_end_io); }

// A get_block result the file system filled itself becomes the state of
// the folio's buffer for that block, so that the buffer-head read skips it.
// A page that is one block needs no buffers: it is just up to date.
void map_buffer_to_folio(folio* f, const buffer_head* bh, unsigned page_block)
{
    inode* ino = folio_mapping_raw(f)->host;
    buffer_head* head = folio_buffers(f);
    if (!head) {
        if (ino->i_blkbits == PAGE_SHIFT && buffer_uptodate(bh)) {
            folio_set_flag(f, PG_uptodate);
            return;
        }
        folio_create_empty_buffers(f, 1ul << ino->i_blkbits, 0);
        head = folio_buffers(f);
    }
    buffer_head* page_bh = head;
    unsigned block = 0;
    do {
        if (block == page_block) {
            page_bh->b_state = bh->b_state;
            page_bh->b_bdev = bh->b_bdev;
            page_bh->b_blocknr = bh->b_blocknr;
            break;
        }
        page_bh = page_bh->b_this_page;
        block++;
    } while (page_bh != head);
}

// Fills the folio's block array from a mapping, starting skip blocks into
// it, until the folio or the mapping runs out; a mapping used up is marked
// unmapped so that the next folio asks get_block again.
void take_mapped_blocks(buffer_head* map_bh, unsigned blkbits, u64 skip, u64* blocks, unsigned* page_block,
                        unsigned blocks_per_page, u64* block_in_file)
{
    const u64 nblocks = map_bh->b_size >> blkbits;
    for (u64 rel = skip;; rel++) {
        if (rel == nblocks) {
            clear_buffer_mapped(map_bh);
            return;
        }
        if (*page_block == blocks_per_page)
            return;
        blocks[(*page_block)++] = map_bh->b_blocknr + rel;
        (*block_in_file)++;
    }
}

// Reads one locked folio into the pending bio, or hands it to the
// buffer-head path; returns the bio still pending (or null).
bio* do_mpage_readpage(mpage_readpage_args* args)
{
    folio* f = args->folio_;
    address_space* mapping = folio_mapping_raw(f);
    inode* ino = mapping->host;
    const unsigned blkbits = ino->i_blkbits;
    const unsigned blocks_per_page = PAGE_SIZE >> blkbits;
    const unsigned blocksize = 1u << blkbits;
    buffer_head* map_bh = &args->map_bh;
    u64 blocks[MAX_BLOCKS_PER_PAGE];
    unsigned page_block = 0;
    unsigned first_hole = blocks_per_page;
    block_device* bdev = nullptr;
    bool fully_mapped = true;
    blk_opf_t opf = REQ_OP_READ;
    gfp_t gfp = mapping_gfp_mask(mapping) & GFP_KERNEL;
    u64 block_in_file, last_block, last_block_in_file;

    if (args->is_readahead) {
        opf |= OPF_RAHEAD;
        gfp |= __GFP_NORETRY | __GFP_NOWARN;
    }
    if (folio_buffers(f))
        goto confused;

    block_in_file = u64(folio_index(f)) << (PAGE_SHIFT - blkbits);
    last_block = block_in_file + u64(args->nr_pages) * blocks_per_page;
    last_block_in_file = (u64(ino->i_size) + blocksize - 1) >> blkbits;
    if (last_block > last_block_in_file)
        last_block = last_block_in_file;

    // The previous folio's mapping may still cover the start of this one.
    if (buffer_mapped(map_bh) && block_in_file > args->first_logical_block &&
        block_in_file < args->first_logical_block + (map_bh->b_size >> blkbits)) {
        u64 map_offset = block_in_file - args->first_logical_block;
        take_mapped_blocks(map_bh, blkbits, map_offset, blocks, &page_block, blocks_per_page, &block_in_file);
        bdev = map_bh->b_bdev;
    }

    map_bh->b_folio = f;
    while (page_block < blocks_per_page) {
        map_bh->b_state = 0;
        map_bh->b_size = 0;
        if (block_in_file < last_block) {
            map_bh->b_size = u32((last_block - block_in_file) << blkbits);
            if (args->get_block(ino, block_in_file, map_bh, 0))
                goto confused;
            args->first_logical_block = block_in_file;
        }
        if (!buffer_mapped(map_bh)) {
            fully_mapped = false;
            if (first_hole == blocks_per_page)
                first_hole = page_block;
            page_block++;
            block_in_file++;
            continue;
        }
        // The file system filled the block itself: the buffer-head read
        // takes the folio from here.
        if (buffer_uptodate(map_bh)) {
            map_buffer_to_folio(f, map_bh, page_block);
            goto confused;
        }
        if (first_hole != blocks_per_page)
            goto confused;  // data after a hole
        if (page_block && blocks[page_block - 1] != map_bh->b_blocknr - 1)
            goto confused;  // not contiguous on disk
        take_mapped_blocks(map_bh, blkbits, 0, blocks, &page_block, blocks_per_page, &block_in_file);
        bdev = map_bh->b_bdev;
    }

    if (first_hole != blocks_per_page) {
        zero_user_segments(folio_page(f, 0), first_hole << blkbits, PAGE_SIZE, 0, 0);
        if (first_hole == 0) {
            // Nothing of the page is on disk: no I/O at all.
            folio_set_flag(f, PG_uptodate);
            folio_unlock(f);
            return args->bio_;
        }
    } else if (fully_mapped) {
        folio_set_flag(f, PG_mappedtodisk);
    }

    if (args->bio_ && args->last_block_in_bio != blocks[0] - 1)
        args->bio_ = mpage_bio_submit_read(args->bio_);

    for (;;) {
        if (!args->bio_) {
            args->bio_ = bio_alloc_bioset(bdev, u16(min(args->nr_pages, BIO_MAX_VECS)), opf, gfp, &fs_bio_set);
            if (!args->bio_)
                goto confused;
            args->bio_->iter.sector = blocks[0] << (blkbits - 9);
        }
        if (bio_add_folio(args->bio_, f, size_t(first_hole) << blkbits, 0))
            break;
        args->bio_ = mpage_bio_submit_read(args->bio_);
    }

    {
        u64 relative_block = block_in_file - args->first_logical_block;
        u64 nblocks = map_bh->b_size >> blkbits;
        // A boundary mapping used up exactly means the file system must read
        // metadata before the next block can be mapped: do not hold the bio.
        if ((buffer_boundary(map_bh) && relative_block == nblocks) || first_hole != blocks_per_page)
            args->bio_ = mpage_bio_submit_read(args->bio_);
        else
            args->last_block_in_bio = blocks[blocks_per_page - 1];
    }
    return args->bio_;

confused:
    if (args->bio_)
        args->bio_ = mpage_bio_submit_read(args->bio_);
    if (!folio_test_uptodate(f))
        block_read_full_folio(f, args->get_block);
    else
        folio_unlock(f);
    return args->bio_;
}

// Marks the buffers before the first unmapped one clean once their data is
// in a bio, and lets go of the buffers of an up-to-date folio when there are
// too many buffer records.
void clean_buffers(folio* f, unsigned first_unmapped)
{
    buffer_head* head = folio_buffers(f);
    if (!head)
        return;
    buffer_head* bh = head;
    unsigned counter = 0;
    do {
        if (counter++ == first_unmapped)
            break;
        clear_buffer_dirty(bh);
        bh = bh->b_this_page;
    } while (bh != head);
    if (buffer_heads_over_limit && folio_test_uptodate(f))
        try_to_free_buffers(f);
}

// write_cache_pages callback: adds a locked dirty folio to the pending
// write bio, or writes it through the buffer-head path.
int __mpage_writepage(folio* f, writeback_control* wbc, void* data)
{
    auto* mpd = static_cast<mpage_data*>(data);
    bio* b = mpd->bio_;
    address_space* mapping = folio_mapping_raw(f);
    inode* ino = mapping->host;
    const unsigned blkbits = ino->i_blkbits;
    const unsigned blocks_per_page = PAGE_SIZE >> blkbits;
    const loff_t i_size = ino->i_size;
    const loff_t pos = loff_t(folio_index(f)) << PAGE_SHIFT;
    u64 blocks[MAX_BLOCKS_PER_PAGE];
    unsigned page_block = 0;
    unsigned first_unmapped = blocks_per_page;
    block_device* bdev = nullptr;
    bool boundary = false;
    bool has_boundary_block = false;
    u64 boundary_block = 0;
    block_device* boundary_bdev = nullptr;
    int ret = 0;

    if (buffer_head* head = folio_buffers(f)) {
        buffer_head* bh = head;
        do {
            BUG_ON(buffer_locked(bh));
            if (!buffer_mapped(bh)) {
                // A dirty unmapped buffer needs get_block: the buffer path.
                if (buffer_dirty(bh))
                    goto confused;
                if (first_unmapped == blocks_per_page)
                    first_unmapped = page_block;
                continue;
            }
            if (first_unmapped != blocks_per_page)
                goto confused;  // mapped after unmapped
            if (!buffer_dirty(bh) || !buffer_uptodate(bh))
                goto confused;
            if (page_block && bh->b_blocknr != blocks[page_block - 1] + 1)
                goto confused;
            blocks[page_block++] = bh->b_blocknr;
            boundary = buffer_boundary(bh);
            if (boundary) {
                has_boundary_block = true;
                boundary_block = bh->b_blocknr;
                boundary_bdev = bh->b_bdev;
            }
            bdev = bh->b_bdev;
        } while ((bh = bh->b_this_page) != head);
        if (!first_unmapped)
            goto confused;  // no mapped buffer at all
    } else {
        BUG_ON(!folio_test_uptodate(f));
        u64 block_in_file = u64(folio_index(f)) << (PAGE_SHIFT - blkbits);
        // A folio wholly beyond the end of the file gets no blocks
        // allocated: truncation will discard it.
        if (i_size > 0 && block_in_file < (u64(i_size) + (1u << blkbits) - 1) >> blkbits) {
            u64 last_block = u64(i_size - 1) >> blkbits;
            buffer_head map_bh{};
            map_bh.b_folio = f;
            while (page_block < blocks_per_page) {
                map_bh.b_state = 0;
                map_bh.b_size = 1u << blkbits;
                if (mpd->get_block(ino, block_in_file, &map_bh, 1))
                    goto confused;
                if (!buffer_mapped(&map_bh))
                    goto confused;
                if (buffer_new(&map_bh))
                    clean_bdev_aliases(map_bh.b_bdev, map_bh.b_blocknr, 1);
                if (buffer_boundary(&map_bh)) {
                    has_boundary_block = true;
                    boundary_block = map_bh.b_blocknr;
                    boundary_bdev = map_bh.b_bdev;
                }
                if (page_block && map_bh.b_blocknr != blocks[page_block - 1] + 1)
                    goto confused;
                blocks[page_block++] = map_bh.b_blocknr;
                boundary = buffer_boundary(&map_bh);
                bdev = map_bh.b_bdev;
                if (block_in_file == last_block)
                    break;
                block_in_file++;
            }
            BUG_ON(page_block == 0);
            first_unmapped = page_block;
        }
    }

    // A folio at or past the end of the file: truncation will discard it.
    if (pos >= i_size)
        goto confused;
    if (pos + loff_t(PAGE_SIZE) > i_size)
        zero_user_segments(folio_page(f, 0), unsigned(i_size - pos), PAGE_SIZE, 0, 0);

    if (b && mpd->last_block_in_bio != blocks[0] - 1)
        b = mpage_bio_submit_write(b);
    for (;;) {
        if (!b) {
            b = bio_alloc_bioset(bdev, BIO_MAX_VECS, REQ_OP_WRITE | wbc_to_write_flags(wbc), GFP_NOFS, &fs_bio_set);
            b->iter.sector = blocks[0] << (blkbits - 9);
        }
        if (bio_add_folio(b, f, size_t(first_unmapped) << blkbits, 0))
            break;
        b = mpage_bio_submit_write(b);
    }

    clean_buffers(f, first_unmapped);
    BUG_ON(folio_test_writeback(f));
    __folio_start_writeback(f, false);
    folio_unlock(f);
    if (boundary || first_unmapped != blocks_per_page) {
        b = mpage_bio_submit_write(b);
        if (has_boundary_block)
            write_boundary_block(boundary_bdev, boundary_block, 1u << blkbits);
    } else {
        mpd->last_block_in_bio = blocks[blocks_per_page - 1];
    }
    mpd->bio_ = b;
    return 0;

confused:
    if (b)
        b = mpage_bio_submit_write(b);
    ret = block_write_full_page(folio_page(f, 0), mpd->get_block, wbc);
    if (ret)
        mapping_set_error(mapping, ret);
    mpd->bio_ = b;
    return ret;
}

}  // namespace

void mpage_readahead(readahead_control* rac, get_block_t* get_block)
{
    mpage_readpage_args args{};
    args.is_readahead = true;
    args.get_block = get_block;
    while (folio* f = readahead_folio(rac)) {
        args.folio_ = f;
        args.nr_pages = readahead_count(rac);
        args.bio_ = do_mpage_readpage(&args);
    }
    if (args.bio_)
        mpage_bio_submit_read(args.bio_);
}

int mpage_read_folio(folio* f, get_block_t* get_block)
{
    mpage_readpage_args args{};
    args.folio_ = f;
    args.nr_pages = 1;
    args.get_block = get_block;
    args.bio_ = do_mpage_readpage(&args);
    if (args.bio_)
        mpage_bio_submit_read(args.bio_);
    return 0;
}

int mpage_writepages(address_space* mapping, writeback_control* wbc, get_block_t* get_block)
{
    mpage_data mpd{nullptr, 0, get_block};
    blk_plug plug;
    blk_start_plug(&plug);
    int ret = write_cache_pages(mapping, wbc, __mpage_writepage, &mpd);
    if (mpd.bio_)
        mpage_bio_submit_write(mpd.bio_);
    blk_finish_plug(&plug);
    return ret;
}

EXPORT_SYMBOL(mpage_read_folio);
EXPORT_SYMBOL(mpage_writepages);

}  // namespace orvek
