// The block caches under concurrent readers on a RAM disk whose requests
// complete a while after submission (or when the test lets them go): one
// read of a block shared by everyone asking for it meanwhile, callers
// sleeping while every entry is in use, failed reads kept for the next
// user; and the page-cache side: the block-list index with all its slots
// taken, a block whose neighbouring page someone else holds locked, and
// the data-cache state of the pages reads fill.
#include <atomic>

#include <orvek/delay.h>
#include <orvek/fs_context.h>
#include <orvek/kthread.h>
#include <orvek/mount.h>
#include <orvek/slab.h>
#include <orvek/task_work.h>

#include "lib/test_support.h"
#include "ram_mount.h"
#include "sqfs_support.h"
#include "squashfs.h"
#include "support/run_in_task.h"

namespace {

using namespace orvek;
using namespace sqfs_test;

// An image on a RAM disk, handed to squashfs_fill_super directly.
struct ram_image {
    blockdev_model::ram_disk disk;
    vfsmount* mnt = nullptr;
    superblock* sb = nullptr;

    explicit ram_image(const std::string& image, unsigned logical_block_size = 512)
        : disk(options(image_bytes(image).size(), logical_block_size))
    {
        auto bytes = image_bytes(image);
        std::copy(bytes.begin(), bytes.end(), disk.bytes().begin());
        mnt = mount_ram(&disk);
        EXPECT_FALSE(IS_ERR(mnt)) << PTR_ERR(mnt);
        if (!IS_ERR(mnt))
            sb = mnt->mnt_sb;
    }
    ~ram_image()
    {
        disk.release();
        disk.drain();
        if (sb)
            unmount_ram(mnt);
    }
    static blockdev_model::ram_disk_options options(size_t bytes, unsigned lbs)
    {
        blockdev_model::ram_disk_options o;
        o.nr_sectors = ((bytes + 8191) / 4096) * 8;
        o.logical_block_size = lbs;
        o.block_size = lbs > 1024 ? lbs : 1024;
        return o;
    }
    squashfs_sb_info* msblk() { return squashfs_sb(sb); }
    // The positions of the first n metadata blocks of the inode table.
    std::vector<std::uint64_t> metadata_blocks(int n)
    {
        std::vector<std::uint64_t> out;
        u64 pos = msblk()->inode_table;
        for (int i = 0; i < n; i++) {
            out.push_back(pos);
            squashfs_cache_entry* e = squashfs_cache_get(sb, msblk()->block_cache, pos, 0);
            EXPECT_EQ(e->error, 0);
            pos = e->next_index;
            squashfs_cache_put(e);
        }
        return out;
    }
};

// Sleeps in small steps until cond holds or a second of virtual time passed.
template <typename Cond>
bool wait_until(Cond cond)
{
    for (int i = 0; i < 1000 && !cond(); i++)
        msleep(1);
    return cond();
}

// ---- The caches ------------------------------------------------------------------------

// Two readers of one uncached block: the first reads it, the second sleeps
// on the pending entry and then shares it; the block is read once.
TEST(SquashfsCache, TwoReadersShareOneRead)
{
    ram_image r("raw");
    ASSERT_NE(r.sb, nullptr);
    // A block no mount step has read: the fifth of the inode table.
    auto blocks = r.metadata_blocks(5);
    u64 pos = blocks[4];
    // Forget it by reading eight others.
    auto others = r.metadata_blocks(13);
    for (int i = 5; i < 13; i++) {
        squashfs_cache_entry* e = squashfs_cache_get(r.sb, r.msblk()->block_cache, others[size_t(i)], 0);
        squashfs_cache_put(e);
    }
    r.disk.clear_record();
    r.disk.hold();
    std::atomic<squashfs_cache_entry*> got[2] = {nullptr, nullptr};
    std::atomic<int> done{0};
    task_struct* t[2];
    for (int i = 0; i < 2; i++) {
        t[i] = test_support::spawn_kthread(
            [&, i] {
                got[i] = squashfs_cache_get(r.sb, r.msblk()->block_cache, pos, 0);
                done++;
            },
            "sqfs-reader", true);
        ASSERT_NE(t[i], nullptr);
    }
    ASSERT_TRUE(wait_until([&] { return r.disk.in_flight() == 1; }));
    msleep(5);
    EXPECT_EQ(done.load(), 0) << "both wait for the read";
    r.disk.release();
    ASSERT_TRUE(wait_until([&] { return done.load() == 2; }));
    EXPECT_EQ(got[0].load(), got[1].load());
    EXPECT_EQ(got[0].load()->refcount, 2);
    EXPECT_EQ(got[0].load()->error, 0);
    EXPECT_EQ(got[0].load()->length, 8192);
    // The length word and the block: two reads, however many readers.
    EXPECT_EQ(r.disk.reads(), 2u);
    squashfs_cache_put(got[0]);
    squashfs_cache_put(got[1]);
    for (task_struct* k : t)
        kthread_stop(k);
}

// Nine tasks each holding a different metadata block: the cache has eight
// entries, so the ninth sleeps until one of the others puts its entry.
TEST(SquashfsCache, NinthHolderWaitsForAFreeEntry)
{
    ram_image r("raw");
    ASSERT_NE(r.sb, nullptr);
    auto blocks = r.metadata_blocks(9);
    std::atomic<int> holding{0};
    std::atomic<bool> release_one{false}, release_all{false};
    std::atomic<bool> ninth_done{false};
    std::vector<task_struct*> tasks;
    for (int i = 0; i < 8; i++) {
        tasks.push_back(test_support::spawn_kthread(
            [&, i] {
                squashfs_cache_entry* e = squashfs_cache_get(r.sb, r.msblk()->block_cache, blocks[size_t(i)], 0);
                EXPECT_EQ(e->error, 0);
                holding++;
                while (!(i == 0 ? release_one.load() : release_all.load()))
                    msleep(1);
                squashfs_cache_put(e);
            },
            "sqfs-holder", true));
    }
    ASSERT_TRUE(wait_until([&] { return holding.load() == 8; }));
    EXPECT_EQ(r.msblk()->block_cache->unused, 0);
    tasks.push_back(test_support::spawn_kthread(
        [&] {
            squashfs_cache_entry* e = squashfs_cache_get(r.sb, r.msblk()->block_cache, blocks[8], 0);
            EXPECT_EQ(e->error, 0);
            ninth_done = true;
            squashfs_cache_put(e);
        },
        "sqfs-ninth", true));
    msleep(20);
    EXPECT_FALSE(ninth_done.load());
    EXPECT_EQ(r.msblk()->block_cache->num_waiters, 1);
    release_one = true;
    EXPECT_TRUE(wait_until([&] { return ninth_done.load(); }));
    release_all = true;
    for (task_struct* k : tasks)
        kthread_stop(k);
    EXPECT_EQ(r.msblk()->block_cache->unused, 8);
}

// A failed read stays with its entry: the next user of the same position
// gets the same error without a new read, until the entry is evicted.
TEST(SquashfsCache, FailedReadSeenByTheNextUser)
{
    ram_image r("raw");
    ASSERT_NE(r.sb, nullptr);
    // The inode and directory tables: about 20 blocks; the walk leaves the
    // last eight cached.
    auto blocks = r.metadata_blocks(20);
    u64 pos = blocks[5];
    r.disk.inject_error(pos >> 9, 1, blockdev_model::ERR_READ);
    libtest::log_capture log;
    squashfs_cache_entry* e = squashfs_cache_get(r.sb, r.msblk()->block_cache, pos, 0);
    EXPECT_EQ(e->error, -5);
    squashfs_cache_put(e);
    EXPECT_NE(log.text().find("SQUASHFS error: Unable to read metadata cache entry"), std::string::npos);
    r.disk.clear_errors();
    unsigned reads = r.disk.reads();
    e = squashfs_cache_get(r.sb, r.msblk()->block_cache, pos, 0);
    EXPECT_EQ(e->error, -5) << "kept while cached";
    EXPECT_EQ(r.disk.reads(), reads);
    squashfs_cache_put(e);
    // Eight other uncached blocks evict it; then the block reads.
    for (int i : {0, 1, 2, 3, 4, 6, 7, 8})
        squashfs_cache_put(squashfs_cache_get(r.sb, r.msblk()->block_cache, blocks[size_t(i)], 0));
    e = squashfs_cache_get(r.sb, r.msblk()->block_cache, pos, 0);
    EXPECT_EQ(e->error, 0);
    EXPECT_EQ(e->length, 8192);
    squashfs_cache_put(e);
}

// Metadata read at every block of the tables, from an offset inside the
// block, gives the bytes stored there (the blocks start at ever different
// offsets within the device's pages).
TEST(SquashfsCache, MetadataReadsAtAnyOffset)
{
    for (unsigned lbs : {512u, 4096u}) {
        ram_image r("raw", lbs);
        ASSERT_NE(r.sb, nullptr);
        auto blocks = r.metadata_blocks(20);
        std::vector<u8> bytes = r.disk.bytes();
        for (u64 b : blocks) {
            u8 buf[64];
            u64 block = b;
            int offset = 100;
            ASSERT_EQ(squashfs_read_metadata(r.sb, buf, &block, &offset, 64), 64);
            EXPECT_EQ(std::memcmp(buf, &bytes[size_t(b) + 2 + 100], 64), 0);
        }
    }
}

// On a 4096-byte device the device page a block shares with the one before
// it is kept from that block's read: the next block's read asks the disk
// only for the pages it does not share; on a 512-byte device every read
// goes to the disk.
TEST(SquashfsCache, PartialBlockPagesAreReadOnce)
{
    for (unsigned lbs : {4096u, 512u}) {
        SCOPED_TRACE(lbs);
        ram_image r("raw", lbs);
        ASSERT_NE(r.sb, nullptr);
        auto blocks = r.metadata_blocks(20);
        // Two neighbours that no mount step nor the walk left cached.
        for (int i = 0; i < 8; i++)
            squashfs_cache_put(squashfs_cache_get(r.sb, r.msblk()->block_cache, blocks[size_t(i) + 10], 0));
        squashfs_cache_put(squashfs_cache_get(r.sb, r.msblk()->block_cache, blocks[2], 0));
        // The block's first byte lies in the device page it shares.
        u64 first = blocks[3];
        r.disk.clear_record();
        squashfs_cache_entry* e = squashfs_cache_get(r.sb, r.msblk()->block_cache, blocks[3], 0);
        EXPECT_EQ(e->error, 0);
        EXPECT_EQ(e->length, 8192);
        squashfs_cache_put(e);
        bool shared_read = false;
        for (const auto& b : r.disk.bios())
            shared_read |= b.sector * 512 <= first && first < b.sector * 512 + b.size;
        EXPECT_EQ(shared_read, lbs == 512u);
        EXPECT_EQ(r.msblk()->cache_mapping != nullptr, lbs == 4096u);
    }
}

// ---- The page-cache side ---------------------------------------------------------------

// Block 5000 of a file of 4 KiB blocks, read first: one index slot with
// entries for index units 1 and 2 (blocks 2048 and 4096), after which the
// last 904 size words are read. With all eight slots locked by others the
// read still works, without the cache.
TEST(SquashfsFile, BlockListIndex)
{
    mounted_image m("xz4k");
    ASSERT_EQ(m.mount(), 0);
    std::string whole = read_all(m.at("/huge/huge"));
    m.unmount();
    ASSERT_EQ(m.mount(), 0);
    {
        file* f = filp_open(m.at("/huge/huge").c_str(), O_RDONLY, 0);
        ASSERT_FALSE(IS_ERR(f));
        f->f_ra.max_pages = 0;  // single pages: read_folio
        std::string got;
        ASSERT_EQ(read_at(f, loff_t(5000) * 4096, 4096, &got), 4096);
        EXPECT_EQ(got, whole.substr(size_t(5000) * 4096, 4096));
        squashfs_sb_info* msblk = squashfs_sb(m.sb());
        ASSERT_NE(msblk->meta_index, nullptr);
        int slots = 0;
        for (int i = 0; i < SQUASHFS_META_SLOTS; i++) {
            squashfs_meta_index& s = msblk->meta_index[i];
            if (s.inode_number != file_inode(f)->i_ino)
                continue;
            slots++;
            EXPECT_EQ(s.offset, 1u);
            EXPECT_EQ(s.entries, 2u);
            EXPECT_EQ(s.skip, 1u);
            EXPECT_EQ(s.locked, 0u);
            EXPECT_LT(s.meta_entry[0].data_block, s.meta_entry[1].data_block);
        }
        EXPECT_EQ(slots, 1);
        // Every slot locked by someone else.
        for (int i = 0; i < SQUASHFS_META_SLOTS; i++)
            msblk->meta_index[i].locked = 1;
        for (loff_t block : {6000, 4096, 5001}) {
            ASSERT_EQ(read_at(f, block * 4096, 4096, &got), 4096);
            EXPECT_EQ(got, whole.substr(size_t(block) * 4096, 4096)) << block;
        }
        for (int i = 0; i < SQUASHFS_META_SLOTS; i++)
            msblk->meta_index[i].locked = 0;
        disk_test::close_file(f);
    }
}

// A page of a block whose neighbouring page is locked by someone else: the
// block is decompressed whole, the locked page's part into the scratch
// page, and the neighbour is read on its own later.
TEST(SquashfsFile, LockedNeighbourGoesToTheScratchPage)
{
    mounted_image m("xz128k");
    ASSERT_EQ(m.mount(), 0);
    std::string whole = read_all(m.at("/files/f131073"));
    m.unmount();
    ASSERT_EQ(m.mount(), 0);
    path p;
    ASSERT_EQ(kern_path(m.at("/files/f131073").c_str(), 0, &p), 0);
    address_space* mapping = p.dentry->d_inode->i_mapping;
    folio* held = __filemap_get_folio(mapping, 1, GET_LOCK | GET_CREATE, mapping_gfp_mask(mapping));
    ASSERT_FALSE(IS_ERR_OR_NULL(held));
    page* pg = read_cache_page(mapping, 0, nullptr, nullptr);
    ASSERT_FALSE(IS_ERR(pg));
    EXPECT_EQ(std::memcmp(page_address(pg), whole.data(), 4096), 0);
    put_page(pg);
    // The other pages of the block came with it; the held one did not.
    folio* third = __filemap_get_folio(mapping, 2, 0, GFP_KERNEL);
    ASSERT_FALSE(IS_ERR_OR_NULL(third));
    EXPECT_TRUE(folio_test_uptodate(third));
    folio_put(third);
    EXPECT_FALSE(folio_test_uptodate(held));
    folio_unlock(held);
    folio_put(held);
    pg = read_cache_page(mapping, 1, nullptr, nullptr);
    ASSERT_FALSE(IS_ERR(pg));
    EXPECT_EQ(std::memcmp(page_address(pg), whole.data() + 4096, 4096), 0);
    put_page(pg);
    path_put(&p);
}

}  // namespace

namespace {

// A page in the cache that nobody filled, its data cache marked clean: a
// fill through the kernel's mapping must clear the mark, so that the page
// is cleaned from the data cache before anyone executes it.
void plant_clean_page(address_space* mapping, unsigned long index, bool keep_locked = false)
{
    folio* f = __filemap_get_folio(mapping, index, GET_LOCK | GET_CREATE, mapping_gfp_mask(mapping));
    ASSERT_FALSE(IS_ERR_OR_NULL(f));
    ASSERT_FALSE(folio_test_uptodate(f));
    folio_set_flag(f, PG_dcache_clean);
    if (keep_locked)
        return;  // locked and referenced, as readahead inserts its folios
    folio_unlock(f);
    folio_put(f);
}

struct page_state {
    bool present, uptodate, dcache_clean;
};

page_state state_of(address_space* mapping, unsigned long index)
{
    folio* f = __filemap_get_folio(mapping, index, 0, GFP_KERNEL);
    if (IS_ERR_OR_NULL(f))
        return {false, false, false};
    page_state s = {true, folio_test_uptodate(f), folio_test_flag(f, PG_dcache_clean)};
    folio_put(f);
    return s;
}

address_space* mapping_of(mounted_image& m, const char* name, path* p)
{
    EXPECT_EQ(kern_path(m.at(name).c_str(), 0, p), 0);
    return p->dentry->d_inode->i_mapping;
}

// Single-page reads of a whole block, of a fragment tail and of a symbolic
// link leave every page they filled to be cleaned from the data cache.
TEST(SquashfsFile, PagesFilledByReadsAreLeftForTheDataCacheToClean)
{
    mounted_image m("xz128k");
    ASSERT_EQ(m.mount(), 0);
    path p;
    address_space* mapping = mapping_of(m, "/files/f131073", &p);
    // Block 0 fills pages 0-31; the last byte lies in the fragment.
    for (unsigned long i = 0; i <= 32; i++)
        plant_clean_page(mapping, i);
    for (unsigned long i : {0ul, 32ul}) {
        page* pg = read_cache_page(mapping, i, nullptr, nullptr);
        ASSERT_FALSE(IS_ERR(pg)) << i;
        put_page(pg);
    }
    for (unsigned long i = 0; i <= 32; i++) {
        page_state s = state_of(mapping, i);
        EXPECT_TRUE(s.uptodate) << i;
        EXPECT_FALSE(s.dcache_clean) << i;
    }
    path_put(&p);

    mapping = mapping_of(m, "/links/long", &p);
    plant_clean_page(mapping, 0);
    page* pg = read_cache_page(mapping, 0, nullptr, nullptr);
    ASSERT_FALSE(IS_ERR(pg));
    EXPECT_EQ(std::string(static_cast<const char*>(page_address(pg)), 4096), std::string(4096, 't'));
    put_page(pg);
    EXPECT_FALSE(state_of(mapping, 0).dcache_clean);
    path_put(&p);
}

// Read-ahead of a data block and of a fragment tail (blocks of one page).
TEST(SquashfsFile, PagesFilledByReadAheadAreLeftForTheDataCacheToClean)
{
    mounted_image m("xz4k");
    ASSERT_EQ(m.mount(), 0);
    path p;
    address_space* mapping = mapping_of(m, "/tree/files/f4097", &p);
    for (unsigned long i = 0; i < 2; i++)
        plant_clean_page(mapping, i, true);
    readahead_control rac = readahead_request(nullptr, mapping, nullptr, 0);
    rac.nr_pages = 2;
    read_pages(&rac);
    for (unsigned long i = 0; i < 2; i++) {
        page_state s = state_of(mapping, i);
        EXPECT_TRUE(s.uptodate) << i;
        EXPECT_FALSE(s.dcache_clean) << i;
    }
    path_put(&p);
}

// A block that cannot be decompressed: the target page is zeroed and
// errored, its neighbours errored, and all of them were written to.
TEST(SquashfsFile, PagesOfAFailedBlockReadAreLeftForTheDataCacheToClean)
{
    mounted_image m("xz128k");
    ASSERT_EQ(m.mount(), 0);
    path p;
    address_space* mapping = mapping_of(m, "/files/f131073", &p);
    // The file's first data block loses its stream header.
    u64 start = squashfs_i(p.dentry->d_inode)->start;
    std::fill_n(m.medium().begin() + long(start), 16, u8(0xff));
    for (unsigned long i = 0; i < 32; i++)
        plant_clean_page(mapping, i);
    page* pg = read_cache_page(mapping, 0, nullptr, nullptr);
    EXPECT_TRUE(IS_ERR(pg));
    for (unsigned long i = 0; i < 32; i++) {
        page_state s = state_of(mapping, i);
        EXPECT_TRUE(s.present) << i;
        EXPECT_FALSE(s.uptodate) << i;
        EXPECT_FALSE(s.dcache_clean) << i;
    }
    path_put(&p);
}

}  // namespace
