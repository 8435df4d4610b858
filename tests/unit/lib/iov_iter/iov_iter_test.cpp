// The data-movement cursor against a flat-buffer model, for every kind of
// memory behind it.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/checksum.h>
#include <orvek/crypto/ahash.h>
#include <orvek/scatterlist.h>
#include <orvek/mm.h>
#include <orvek/slab.h>
#include <orvek/uio.h>
#include <orvek/xarray.h>

#include "../container_support.h"
#include "../page_memory.h"
#include "../test_support.h"
#include "../user_memory.h"

namespace {

using libtest::user_ptr;

// Start of the user memory the tests map. Tests build addresses as page offsets from it, so it has
// to be page-aligned.
constexpr unsigned long UBASE = 0x20000000;
// Segment lengths of the small vector set, empty ones included.
const std::vector<size_t> LENGTHS = {3, 0, 5, 1, 7, 0};
// The sum of LENGTHS, 3 + 0 + 5 + 1 + 7 + 0. Cursors are built with it as their byte count, so
// both must change together.
constexpr size_t TOTAL = 16;

// Bytes step by 7 from the seed: 'a' gives 97, 104, 111. As 7 is odd, 256 bytes in a row are all
// different, so data shifted by a few bytes does not compare equal. Longer strings repeat every
// 256 bytes.
std::string pattern(size_t n, char seed)
{
    std::string s(n, '\0');
    for (size_t k = 0; k < n; ++k)
        s[k] = char(seed + k * 7);
    return s;
}

// Two physically contiguous pages of the linear mapping.
char* contiguous_pages()
{
    return static_cast<char*>(orvek::page_address(libtest::consecutive_pages(2)[0]));
}

enum class kind { kvec, bvec, iovec, ubuf, xarray };

// One cursor over the vector set, with the flat view of its memory.
class backing {
public:
    // Builds the segments for one kind, points the cursor at them and records where the bytes lie.
    // The cursor keeps pointers into this object's own arrays, so a backing must stay where it was
    // built; copying one would leave the copy's cursor on the original.
    backing(kind k, unsigned direction) : kind_(k)
    {
        switch (k) {
        case kind::kvec:
            // Growing the vector would move the strings, and a short string may keep its bytes
            // inside the object, so pointers stored earlier would dangle.
            bufs_.reserve(LENGTHS.size());  // the segments point into them
            for (size_t len : LENGTHS) {
                bufs_.emplace_back(len, '\0');
                kv_.push_back({bufs_.back().data(), len});
            }
            for (size_t s = 0; s < LENGTHS.size(); ++s)
                places_.push_back(kv_[s].iov_base);
            orvek::iov_iter_kvec(&it, direction, kv_.data(), kv_.size(), TOTAL);
            break;
        case kind::bvec: {
            // Segments that run across a page boundary and start deep in it.
            char* run = contiguous_pages();
            // The first 3 bytes start 2 before the page boundary, so the last one falls on the
            // second page. Then the offset drops by 3000 and the rest follow in the first page,
            // one byte apart: PAGE_SIZE - 3002 for the empty one, PAGE_SIZE - 3001 for the 5
            // bytes, and so on.
            size_t at = orvek::PAGE_SIZE - 2;
            for (size_t len : LENGTHS) {
                bv_.push_back({orvek::virt_to_page(run), unsigned(len), unsigned(at)});
                places_.push_back(run + at);
                at = at + len > orvek::PAGE_SIZE ? at - 3000 : at + len + 1;
            }
            orvek::iov_iter_bvec(&it, direction, bv_.data(), bv_.size(), TOTAL);
            break;
        }
        case kind::iovec:
        case kind::ubuf: {
            unsigned long at = UBASE + orvek::PAGE_SIZE - 2;  // the first segment crosses a page
            for (size_t len : LENGTHS) {
                iov_.push_back({user_ptr(at), len});
                // A gap of 9 bytes separates the segments. The second starts at UBASE + PAGE_SIZE
                // + 10 and the last byte used is at UBASE + PAGE_SIZE + 49, inside the two pages
                // the fixture maps.
                at += len + 9;
            }
            if (k == kind::iovec) {
                orvek::iov_iter_init(&it, direction, iov_.data(), iov_.size(), TOTAL);
            } else {
                // A single buffer has one segment, so the list made above is replaced.
                // for_each_range then visits the same 16 bytes that the cursor covers.
                iov_.assign(1, {user_ptr(UBASE + 100), TOTAL});
                EXPECT_EQ(orvek::import_ubuf(int(direction), user_ptr(UBASE + 100), TOTAL, &it), 0);
            }
            break;
        }
        case kind::xarray: {
            orvek::xa_init(&xa_);
            for (unsigned long idx : {5ul, 6ul}) {
                char* p = static_cast<char*>(orvek::host_alloc_page());
                EXPECT_EQ(orvek::xa_store(&xa_, idx, orvek::virt_to_page(p), orvek::GFP_KERNEL), nullptr);
                xpages_.push_back(p);
            }
            // 16 bytes from 6 bytes before the end of page 5.
            orvek::iov_iter_xarray(&it, direction, &xa_, 6 * orvek::PAGE_SIZE - 6, TOTAL);
            break;
        }
        }
    }
    // Only the xarray case sets up xa_, so only then is it destroyed.
    ~backing()
    {
        if (kind_ == kind::xarray)
            orvek::xa_destroy(&xa_);
    }
    bool user() const { return kind_ == kind::iovec || kind_ == kind::ubuf; }

    // The bytes of the memory behind the cursor, in stream order.
    std::string read() const
    {
        // Goes by the recorded ranges and not by the cursor, so the result does not depend on how
        // far the cursor has moved or on the iterator calls under test.
        std::string s;
        for_each_range([&](unsigned long addr, size_t len) {
            std::string part(len, '\0');
            if (user())
                EXPECT_EQ(orvek::copy_from_user(part.data(), user_ptr(addr), len), 0u);
            else
                std::memcpy(part.data(), reinterpret_cast<void*>(addr), len);
            s += part;
        });
        return s;
    }
    // Needs at least TOTAL bytes in s. The cursor does not move, so a source can be filled after
    // it has been built.
    void write(const std::string& s)
    {
        size_t off = 0;
        for_each_range([&](unsigned long addr, size_t len) {
            if (user())
                EXPECT_EQ(orvek::copy_to_user(user_ptr(addr), s.data() + off, len), 0u);
            else
                std::memcpy(reinterpret_cast<void*>(addr), s.data() + off, len);
            off += len;
        });
    }

    orvek::iov_iter it{};

private:
    void for_each_range(const std::function<void(unsigned long, size_t)>& fn) const
    {
        switch (kind_) {
        case kind::iovec:
        case kind::ubuf:
            for (const auto& v : iov_)
                fn(reinterpret_cast<unsigned long>(v.iov_base), v.iov_len);
            break;
        case kind::xarray:
            // The stream starts 6 bytes before the end of page 5, so 6 bytes come from there and
            // the other 10 from the start of page 6.
            fn(reinterpret_cast<unsigned long>(xpages_[0] + orvek::PAGE_SIZE - 6), 6);
            fn(reinterpret_cast<unsigned long>(xpages_[1]), TOTAL - 6);
            break;
        default:
            for (size_t s = 0; s < LENGTHS.size(); ++s)
                fn(reinterpret_cast<unsigned long>(places_[s]), LENGTHS[s]);
        }
    }
    kind kind_;
    std::vector<std::string> bufs_;
    std::vector<orvek::kvec> kv_;
    std::vector<orvek::bvec> bv_;
    std::vector<orvek::iovec> iov_;
    // Filled for kvec and bvec only, one address for each entry of LENGTHS, empty ones included.
    std::vector<void*> places_;
    // Kept in index order: the first is the page at index 5, the second the page at index 6.
    std::vector<char*> xpages_;
    orvek::xarray xa_{};
};

// Two user pages at UBASE hold the segments of the user kinds; the kernel kinds leave them unused.
class Cursor : public libtest::user_space, public ::testing::WithParamInterface<kind> {
protected:
    void SetUp() override
    {
        user_space::SetUp();
        map(UBASE, 2 * orvek::PAGE_SIZE);
    }
};

// Each split gets a fresh backing because a cursor is used up by its copies. Split 0 and split
// TOTAL make one of the two copies empty.
TEST_P(Cursor, CopyToIterSplitAtEveryOffset)
{
    const std::string src = pattern(TOTAL + 4, 'a');
    for (size_t split = 0; split <= TOTAL; ++split) {
        backing b(GetParam(), orvek::ITER_DEST);
        b.write(std::string(TOTAL, '.'));
        EXPECT_EQ(orvek::copy_to_iter(src.data(), split, &b.it), split);
        EXPECT_EQ(orvek::iov_iter_count(&b.it), TOTAL - split);
        // Asks for more than is left: split 5 leaves 11 bytes and 11 is the result. The limit also
        // keeps the read inside src, whose 20 bytes are fewer than offset 5 plus the 20 asked for.
        EXPECT_EQ(orvek::copy_to_iter(src.data() + split, TOTAL + 4, &b.it), TOTAL - split);
        EXPECT_EQ(orvek::iov_iter_count(&b.it), 0u);
        EXPECT_EQ(b.read(), src.substr(0, TOTAL)) << "split " << split;
        EXPECT_EQ(orvek::copy_to_iter(src.data(), 1, &b.it), 0u);  // nothing left
    }
}

TEST_P(Cursor, CopyFromIterSplitAtEveryOffset)
{
    const std::string data = pattern(TOTAL, 'A');
    for (size_t split = 0; split <= TOTAL; ++split) {
        backing b(GetParam(), orvek::ITER_SOURCE);
        b.write(data);
        std::string got(TOTAL, '?');
        EXPECT_EQ(orvek::copy_from_iter(got.data(), split, &b.it), split);
        // TOTAL is asked for, but only TOTAL - split bytes remain, which is exactly the room left
        // in got.
        EXPECT_EQ(orvek::copy_from_iter(got.data() + split, TOTAL, &b.it), TOTAL - split);
        EXPECT_EQ(got, data) << "split " << split;
    }
}

TEST_P(Cursor, ZeroFromEveryOffset)
{
    for (size_t skip = 0; skip <= TOTAL; ++skip) {
        backing b(GetParam(), orvek::ITER_DEST);
        b.write(std::string(TOTAL, 'x'));
        orvek::iov_iter_advance(&b.it, skip);
        // 100 is more than the cursor holds, so the zeroes stop at its end; the x bytes before
        // skip must survive. With skip at 16 nothing is zeroed.
        EXPECT_EQ(orvek::iov_iter_zero(100, &b.it), TOTAL - skip);
        EXPECT_EQ(b.read(), std::string(skip, 'x') + std::string(TOTAL - skip, '\0'));
    }
}

// Tries each pair with r no larger than a, since a revert can only take back what was advanced.
// For a 9 and r 5 the cursor stands at 4 with 12 bytes left, and the copy yields data from offset
// 4.
TEST_P(Cursor, AdvanceAndRevertRoundTrip)
{
    const std::string data = pattern(TOTAL, '0');
    for (size_t a = 0; a <= TOTAL; ++a) {
        for (size_t r = 0; r <= a; ++r) {
            backing b(GetParam(), orvek::ITER_SOURCE);
            b.write(data);
            orvek::iov_iter_advance(&b.it, a);
            orvek::iov_iter_revert(&b.it, r);
            EXPECT_EQ(orvek::iov_iter_count(&b.it), TOTAL - a + r);
            std::string got(TOTAL, '?');
            size_t n = orvek::copy_from_iter(got.data(), TOTAL, &b.it);
            EXPECT_EQ(got.substr(0, n), data.substr(a - r)) << "advance " << a << " revert " << r;
        }
    }
}

// An xarray cursor cannot be restored: the call warns and leaves it where
// the copy left it.
TEST_P(Cursor, RestoreAFromASavedMark)
{
    const bool restorable = GetParam() != kind::xarray;
    const std::string data = pattern(TOTAL, 'k');
    libtest::log_capture log;
    for (size_t a = 0; a <= TOTAL; ++a) {
        backing b(GetParam(), orvek::ITER_SOURCE);
        b.write(data);
        orvek::iov_iter_advance(&b.it, a);
        orvek::iov_iter_mark mark;
        // The mark is taken after the advance, so a restore has to come back to offset a and not
        // to the start of the stream.
        orvek::iov_iter_save_state(&b.it, &mark);
        orvek::iov_iter saved = b.it;
        char sink[TOTAL];
        (void)orvek::copy_from_iter(sink, TOTAL, &b.it);
        orvek::iov_iter copied = b.it;
        orvek::iov_iter_restore(&b.it, &mark);
        // Compares the whole cursor, not just its count: it must equal the state at the mark, or
        // for an xarray the state after the copy.
        EXPECT_EQ(std::memcmp(&b.it, restorable ? &saved : &copied, sizeof saved), 0) << "advance " << a;
    }
    EXPECT_EQ(log.text().find("WARNING:") != std::string::npos, !restorable) << log.text();
}

// ITER_SOURCE marks memory that data is read from, so copying into it is refused, and likewise the
// other way round. The counts show that a refusal does not advance the cursor.
TEST_P(Cursor, WrongDirectionMovesNothing)
{
    backing b(GetParam(), orvek::ITER_SOURCE);
    char buf[TOTAL] = {};
    EXPECT_EQ(orvek::copy_to_iter(buf, TOTAL, &b.it), 0u);
    EXPECT_EQ(orvek::iov_iter_count(&b.it), TOTAL);
    backing d(GetParam(), orvek::ITER_DEST);
    EXPECT_EQ(orvek::copy_from_iter(buf, TOTAL, &d.it), 0u);
    EXPECT_EQ(orvek::iov_iter_count(&d.it), TOTAL);
}

TEST_P(Cursor, WrongDirectionPageCopiesMoveNothing)
{
    orvek::page* pg = orvek::alloc_page(orvek::GFP_KERNEL);
    ASSERT_NE(pg, nullptr);
    std::memset(orvek::page_address(pg), 'k', orvek::PAGE_SIZE);
    backing b(GetParam(), orvek::ITER_SOURCE);
    EXPECT_EQ(orvek::copy_page_to_iter(pg, 10, TOTAL, &b.it), 0u);
    EXPECT_EQ(orvek::iov_iter_count(&b.it), TOTAL);
    backing d(GetParam(), orvek::ITER_DEST);
    EXPECT_EQ(orvek::copy_page_from_iter(pg, 10, TOTAL, &d.it), 0u);
    EXPECT_EQ(orvek::iov_iter_count(&d.it), TOTAL);
    EXPECT_EQ(std::string(static_cast<char*>(orvek::page_address(pg)), orvek::PAGE_SIZE),
              std::string(orvek::PAGE_SIZE, 'k'));
    orvek::__free_pages(pg, 0);
}

TEST_P(Cursor, ChecksumsMatchTheFlatStreamAtEverySplit)
{
    const std::string data = pattern(TOTAL, 'c');
    // Partial sums can differ in their 32 bits and still stand for the same checksum, so both
    // sides are folded to 16 bits before they are compared.
    const orvek::u16 whole = orvek::csum_fold16(orvek::csum_partial(data.data(), int(TOTAL), 0));
    for (size_t split = 0; split <= TOTAL; ++split) {
        backing src(GetParam(), orvek::ITER_SOURCE);
        src.write(data);
        std::string got(TOTAL, '?');
        orvek::u32 sum = 0;
        // The second part starts at stream offset split: its sum is shifted.
        EXPECT_EQ(orvek::csum_and_copy_from_iter(got.data(), split, &sum, &src.it), split);
        orvek::u32 rest = 0;
        EXPECT_EQ(orvek::csum_and_copy_from_iter(got.data() + split, TOTAL, &rest, &src.it), TOTAL - split);
        EXPECT_EQ(got, data);
        // csum_block_add needs the offset because an odd split swaps the byte positions in a
        // 16-bit word: with split 3 the second part begins at the odd byte 3, though it was summed
        // as if at 0.
        EXPECT_EQ(orvek::csum_fold16(orvek::csum_block_add(sum, rest, split)), whole) << "split " << split;

        backing dst(GetParam(), orvek::ITER_DEST);
        // Carries the sum and the stream offset from one call to the next, so the two parts need
        // no joining by hand as they do above.
        orvek::csum_progress progress = {0, 0};
        EXPECT_EQ(orvek::csum_and_copy_to_iter(data.data(), split, &progress, &dst.it), split);
        EXPECT_EQ(orvek::csum_and_copy_to_iter(data.data() + split, TOTAL - split, &progress, &dst.it),
                  TOTAL - split);
        EXPECT_EQ(progress.offset, TOTAL);
        EXPECT_EQ(orvek::csum_fold16(progress.sum), whole) << "split " << split;
        EXPECT_EQ(dst.read(), data);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, Cursor,
                         ::testing::Values(kind::kvec, kind::bvec, kind::iovec, kind::ubuf, kind::xarray));

// Maps nothing by itself: each test maps just the pages it wants, and the holes between or after
// them are part of the test.
class UserCursor : public libtest::user_space {};

TEST_F(UserCursor, AUserBufferWithAMissingPageCopiesUpToTheHole)
{
    map(UBASE, 2 * orvek::PAGE_SIZE);  // the third page is missing
    orvek::iov_iter it;
    // Building the cursor succeeds in spite of the hole: the address range is checked here, and
    // the missing page is met only by the copy.
    ASSERT_EQ(orvek::import_ubuf(orvek::ITER_DEST, user_ptr(UBASE), 3 * orvek::PAGE_SIZE, &it), 0);
    std::string src = pattern(3 * orvek::PAGE_SIZE, 'q');
    EXPECT_EQ(orvek::copy_to_iter(src.data(), src.size(), &it), 2 * orvek::PAGE_SIZE);
    EXPECT_EQ(it.seg_offset, 2 * orvek::PAGE_SIZE);
    EXPECT_EQ(orvek::iov_iter_count(&it), orvek::PAGE_SIZE);
    EXPECT_EQ(get(UBASE, 2 * orvek::PAGE_SIZE), src.substr(0, 2 * orvek::PAGE_SIZE));
}

// The one-page copies of a user buffer whose range was checked when it was
// built copy without a second range check; the same cursor without the
// mark takes the general walk, which checks the range again. Both must
// give the same result, the same cursor and the same bytes, on mapped
// memory and at a hole, after advancing and reverting.
TEST_F(UserCursor, OnePageCopiesOfACheckedBufferMatchTheWalk)
{
    map(UBASE, orvek::PAGE_SIZE);  // the page after it is missing
    orvek::page* pg = orvek::alloc_page(orvek::GFP_KERNEL);
    ASSERT_NE(pg, nullptr);
    const std::string page_bytes = pattern(orvek::PAGE_SIZE, 'k');
    std::memcpy(orvek::page_address(pg), page_bytes.data(), orvek::PAGE_SIZE);
    // One copy between the page and a user buffer. The cursor is advanced and then reverted first,
    // so the copy starts advance - revert bytes into the buffer.
    struct one_case {
        unsigned direction;
        size_t buffer_at;  // from UBASE
        size_t buffer_len;
        size_t advance, revert;
        size_t page_offset, bytes;
    };
    // In the hole cases only the bytes before the page end can move: a buffer at PAGE_SIZE - 20
    // gives 20, and one at PAGE_SIZE - 30 advanced by 5 gives 25. Advance 10 and revert 4 leave 58
    // of 64 bytes.
    const one_case cases[] = {
        {orvek::ITER_DEST, 0, 64, 0, 0, 100, 64},                       // all of it
        {orvek::ITER_DEST, 16, 64, 10, 4, 0, 100},                      // more asked than it holds
        {orvek::ITER_DEST, orvek::PAGE_SIZE - 20, 64, 0, 0, 8, 64},     // stops at the hole
        {orvek::ITER_DEST, 0, 64, 64, 0, 0, 10},                        // nothing left
        {orvek::ITER_SOURCE, 0, 200, 0, 0, 3000, 200},                  // all of it
        {orvek::ITER_SOURCE, 100, 200, 50, 50, 10, 300},                // more asked than it holds
        {orvek::ITER_SOURCE, orvek::PAGE_SIZE - 30, 64, 5, 0, 0, 64},   // stops at the hole
    };
    for (const one_case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "direction " << c.direction << " at " << c.buffer_at << " offset "
                                          << c.page_offset << " bytes " << c.bytes);
        std::string results[2], pages[2], users[2];
        size_t done[2], seg_offset[2], count[2];
        for (int walk = 0; walk < 2; ++walk) {
            // Both memories are reset for each pass. Otherwise the second pass could match on
            // bytes that the first one left behind.
            put(UBASE, pattern(orvek::PAGE_SIZE, 'u'));
            std::memcpy(orvek::page_address(pg), page_bytes.data(), orvek::PAGE_SIZE);
            orvek::iov_iter it;
            ASSERT_EQ(orvek::import_ubuf(int(c.direction), user_ptr(UBASE + c.buffer_at), c.buffer_len, &it), 0);
            orvek::iov_iter_advance(&it, c.advance);
            orvek::iov_iter_revert(&it, c.revert);
            // Pass 0 takes the short path only if the mark survived the advance and the revert;
            // without it the two passes would be the same and their agreement would prove nothing.
            EXPECT_TRUE(it.user_memory & orvek::USER_RANGE_CHECKED);
            if (walk)
                it.user_memory &= orvek::u8(~orvek::USER_RANGE_CHECKED);
            done[walk] = c.direction == orvek::ITER_DEST ? orvek::copy_page_to_iter(pg, c.page_offset, c.bytes, &it)
                                                         : orvek::copy_page_from_iter(pg, c.page_offset, c.bytes, &it);
            seg_offset[walk] = it.seg_offset;
            count[walk] = orvek::iov_iter_count(&it);
            pages[walk].assign(static_cast<const char*>(orvek::page_address(pg)), orvek::PAGE_SIZE);
            users[walk] = get(UBASE, orvek::PAGE_SIZE);
        }
        EXPECT_EQ(done[0], done[1]);
        EXPECT_EQ(seg_offset[0], seg_offset[1]);
        EXPECT_EQ(count[0], count[1]);
        EXPECT_EQ(pages[0], pages[1]);
        EXPECT_EQ(users[0], users[1]);
    }
    // The expected figures of two of the cases, beside the agreement.
    std::memcpy(orvek::page_address(pg), page_bytes.data(), orvek::PAGE_SIZE);
    orvek::iov_iter it;
    ASSERT_EQ(orvek::import_ubuf(orvek::ITER_DEST, user_ptr(UBASE + orvek::PAGE_SIZE - 20), 64, &it), 0);
    EXPECT_EQ(orvek::copy_page_to_iter(pg, 8, 64, &it), 20u);
    EXPECT_EQ(get(UBASE + orvek::PAGE_SIZE - 20, 20), page_bytes.substr(8, 20));
    ASSERT_EQ(orvek::import_ubuf(orvek::ITER_SOURCE, user_ptr(UBASE + 100), 200, &it), 0);
    EXPECT_EQ(orvek::copy_page_from_iter(pg, 10, 300, &it), 200u);
    EXPECT_EQ(orvek::iov_iter_count(&it), 0u);
    orvek::__free_pages(pg, 0);
}

// The checked range reaches up to the end of user space and no further: a
// buffer ending there is built and copied in full, one byte more is
// refused when the cursor is built.
TEST_F(UserCursor, ACheckedBufferEndsAtTheEndOfUserSpace)
{
    constexpr unsigned long TOP_PAGE = orvek::USER_ADDR_LIMIT - orvek::PAGE_SIZE;
    map(TOP_PAGE, orvek::PAGE_SIZE);
    orvek::page* pg = orvek::alloc_page(orvek::GFP_KERNEL);
    ASSERT_NE(pg, nullptr);
    std::memset(orvek::page_address(pg), 't', orvek::PAGE_SIZE);
    orvek::iov_iter it;
    // The start is 0x100 below the limit, so 0x101 bytes would take in one byte past it.
    EXPECT_EQ(orvek::import_ubuf(orvek::ITER_DEST, user_ptr(orvek::USER_ADDR_LIMIT - 0x100), 0x101, &it), -EFAULT);
    ASSERT_EQ(orvek::import_ubuf(orvek::ITER_DEST, user_ptr(orvek::USER_ADDR_LIMIT - 0x100), 0x100, &it), 0);
    EXPECT_EQ(orvek::copy_page_to_iter(pg, 0, 0x200, &it), 0x100u);
    EXPECT_EQ(get(orvek::USER_ADDR_LIMIT - 0x100, 0x100), std::string(0x100, 't'));
    EXPECT_EQ(orvek::import_ubuf(orvek::ITER_SOURCE, user_ptr(orvek::USER_ADDR_LIMIT - 0x100), 0x101, &it), -EFAULT);
    ASSERT_EQ(orvek::import_ubuf(orvek::ITER_SOURCE, user_ptr(orvek::USER_ADDR_LIMIT - 0x100), 0x100, &it), 0);
    put(orvek::USER_ADDR_LIMIT - 0x100, std::string(0x100, 'w'));
    EXPECT_EQ(orvek::copy_page_from_iter(pg, 0x10, 0x200, &it), 0x100u);
    EXPECT_EQ(std::string(static_cast<const char*>(orvek::page_address(pg)) + 0x10, 0x100), std::string(0x100, 'w'));
    orvek::__free_pages(pg, 0);
}

TEST_F(UserCursor, AVectorWhoseMiddlePageIsUnmappedStopsWithTheExactResidue)
{
    map(UBASE, orvek::PAGE_SIZE);
    map(UBASE + 2 * orvek::PAGE_SIZE, orvek::PAGE_SIZE);
    // 100 bytes before the hole, then a segment across it, then one after it.
    orvek::iovec v[3] = {{user_ptr(UBASE + 100), 100},
                         {user_ptr(UBASE + orvek::PAGE_SIZE - 50), 2 * orvek::PAGE_SIZE},
                         {user_ptr(UBASE + 2 * orvek::PAGE_SIZE + 10), 10}};
    size_t total = 100 + 2 * orvek::PAGE_SIZE + 10;
    orvek::iov_iter it;
    orvek::iov_iter_init(&it, orvek::ITER_SOURCE, v, 3, total);
    put(UBASE + 100, std::string(100, 'a'));
    put(UBASE + orvek::PAGE_SIZE - 50, std::string(50, 'b'));
    std::string got(total, '?');
    // 100 bytes of v[0] and the 50 of v[1] that lie before the hole. v[2] is mapped but not
    // reached: the copy stops at the hole and does not skip it.
    EXPECT_EQ(orvek::copy_from_iter(got.data(), total, &it), 150u);
    EXPECT_EQ(got.substr(0, 150), std::string(100, 'a') + std::string(50, 'b'));
    EXPECT_EQ(got.substr(150), std::string(total - 150, '?'));  // the cursor copy does not zero-fill
    // The cursor stays on the segment that failed, 50 bytes in, with that segment and the one
    // after it still to go.
    EXPECT_EQ(it.__iov, &v[1]);
    EXPECT_EQ(it.nr_segments, 2u);
    EXPECT_EQ(it.seg_offset, 50u);
    EXPECT_EQ(orvek::iov_iter_count(&it), total - 150);
}

TEST_F(UserCursor, ASegmentFailingTheRangeCheckStopsTheCopyAtItsStart)
{
    map(UBASE, orvek::PAGE_SIZE);
    // The second segment would run from 0xbffffffc to 0xc0000003. iov_iter_init does not report
    // it; the copy does, by stopping.
    orvek::iovec v[2] = {{user_ptr(UBASE), 8}, {user_ptr(0xbffffffc), 8}};
    orvek::iov_iter it;
    orvek::iov_iter_init(&it, orvek::ITER_DEST, v, 2, 16);
    char src[16] = {};
    EXPECT_EQ(orvek::copy_to_iter(src, 16, &it), 8u);
    EXPECT_EQ(it.__iov, &v[1]);
    // Not even the four bytes below 0xc0000000 are copied: the check takes the segment as a whole.
    EXPECT_EQ(it.seg_offset, 0u);
}

TEST_F(UserCursor, ImportingVectors)
{
    map(UBASE, orvek::PAGE_SIZE);
    struct raw {
        orvek::u32 base, len;
    };
    auto put_vec = [&](const std::vector<raw>& v) {
        put(UBASE, std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(raw)));
    };
    orvek::iovec fast[orvek::UIO_FASTIOV];
    // Goes in as the array to use and comes back as what the caller has to free, null if there is
    // nothing. Since the calls overwrite it, it is set to fast again before the next import_iovec.
    orvek::iovec* iov = fast;
    orvek::iov_iter it;
    const auto* uvec = user_ptr<const orvek::iovec>(UBASE);

    // One segment: a single-buffer cursor, no array handed back.
    put_vec({{0x30000000, 40}});
    EXPECT_EQ(orvek::import_iovec(orvek::ITER_DEST, uvec, 1, orvek::UIO_FASTIOV, &iov, &it), 40);
    EXPECT_TRUE(orvek::iter_is_ubuf(&it));
    EXPECT_EQ(iov, nullptr);

    // Lengths past the largest transfer are cut; later segments become empty.
    put_vec({{0x30000000, 0x40000000}, {0x70000000, 0x40000000}, {0x10000000, 5}});
    iov = fast;
    EXPECT_EQ(orvek::import_iovec(orvek::ITER_DEST, uvec, 3, orvek::UIO_FASTIOV, &iov, &it),
              ssize_t(orvek::MAX_RW_COUNT));
    EXPECT_EQ(iov, nullptr);  // the fast array served
    // The first segment keeps its 0x40000000 bytes and the second gets what remains of
    // MAX_RW_COUNT. The third is cut to 0 but still counts as a segment.
    EXPECT_EQ(fast[1].iov_len, orvek::MAX_RW_COUNT - 0x40000000);
    EXPECT_EQ(fast[2].iov_len, 0u);
    EXPECT_EQ(it.nr_segments, 3u);

    // More than the fast array: an allocated array for the caller.
    std::vector<raw> many(12, raw{0x30000000, 1});
    put_vec(many);
    iov = fast;
    EXPECT_EQ(orvek::import_iovec(orvek::ITER_SOURCE, uvec, 12, orvek::UIO_FASTIOV, &iov, &it), 12);
    ASSERT_NE(iov, nullptr);
    EXPECT_NE(iov, fast);
    orvek::kfree(iov);

    // Errors.
    iov = fast;
    EXPECT_EQ(orvek::import_iovec(orvek::ITER_DEST, uvec, 1025, orvek::UIO_FASTIOV, &iov, &it), -EINVAL);
    EXPECT_EQ(iov, nullptr);
    // As a signed 32-bit length 0x80000000 is negative, and the import is refused with -EINVAL,
    // not cut like the long ones above.
    put_vec({{0x30000000, 1}, {0x30000000, 0x80000000u}});
    iov = fast;
    EXPECT_EQ(orvek::import_iovec(orvek::ITER_DEST, uvec, 2, orvek::UIO_FASTIOV, &iov, &it), -EINVAL);
    put_vec({{0x30000000, 1}, {0xbffffff0, 0x20}});  // reaches kernel space
    iov = fast;
    EXPECT_EQ(orvek::import_iovec(orvek::ITER_DEST, uvec, 2, orvek::UIO_FASTIOV, &iov, &it), -EFAULT);
    EXPECT_EQ(iov, nullptr);
    iov = fast;  // the vector itself runs off the mapped page
    // The first 8-byte entry fits at the end of the page and the second lies on the unmapped one.
    EXPECT_EQ(orvek::import_iovec(orvek::ITER_DEST, user_ptr<const orvek::iovec>(UBASE + orvek::PAGE_SIZE - 8), 2,
                                  orvek::UIO_FASTIOV, &iov, &it),
              -EFAULT);
    EXPECT_EQ(orvek::import_ubuf(orvek::ITER_DEST, user_ptr(0xbffffff0), 0x11, &it), -EFAULT);
}

TEST(CursorKinds, DiscardCountsOnly)
{
    orvek::iov_iter it;
    orvek::iov_iter_discard(&it, orvek::ITER_DEST, 10);
    char src[20] = {};
    EXPECT_EQ(orvek::copy_to_iter(src, 20, &it), 10u);
    EXPECT_EQ(orvek::iov_iter_count(&it), 0u);
    orvek::iov_iter_revert(&it, 4);
    EXPECT_EQ(orvek::iov_iter_count(&it), 4u);
    EXPECT_DEATH(orvek::iov_iter_discard(&it, orvek::ITER_SOURCE, 1), "");
    // Summing into a sink counts every byte even past its count.
    orvek::csum_progress progress = {0, 1};
    EXPECT_EQ(orvek::csum_and_copy_to_iter(src, 20, &progress, &it), 20u);
    // The 20 bytes summed did not come off the count; only the progress offset moved, from 1 to
    // 21.
    EXPECT_EQ(orvek::iov_iter_count(&it), 4u);
    EXPECT_EQ(progress.offset, 21u);
}

// Each operation's direction check warns on its own, once: a copy the
// wrong way in one place does not silence the report of another.
TEST(CursorKinds, EachWrongDirectionCopyWarnsOnce)
{
    // Warnings given earlier in this process would otherwise count as spent and be missing from
    // the log.
    orvek::generic_bug_clear_once();
    libtest::log_capture log;
    static char seg[8];
    orvek::kvec v = {seg, sizeof seg};
    char k[8] = {};
    for (int round = 0; round < 2; ++round) {
        orvek::iov_iter src, dst;
        orvek::iov_iter_kvec(&src, orvek::ITER_SOURCE, &v, 1, sizeof seg);
        orvek::iov_iter_kvec(&dst, orvek::ITER_DEST, &v, 1, sizeof seg);
        EXPECT_EQ(orvek::_copy_to_iter(k, sizeof k, &src), 0u);
        EXPECT_EQ(orvek::_copy_from_iter(k, sizeof k, &dst), 0u);
    }
    size_t warnings = 0;
    for (size_t at = log.text().find("WARNING:"); at != std::string::npos; at = log.text().find("WARNING:", at + 1))
        ++warnings;
    // Two directions over two rounds make four refused copies but two warnings: the second round
    // is silent.
    EXPECT_EQ(warnings, 2u) << log.text();
}

TEST(CursorKinds, SegmentCountsAndDuplicates)
{
    char a[4], b[6];
    orvek::kvec v[2] = {{a, 4}, {b, 6}};
    orvek::iov_iter it;
    orvek::iov_iter_kvec(&it, orvek::ITER_DEST, v, 2, 10);
    EXPECT_EQ(orvek::iov_iter_single_seg_count(&it), 4u);
    orvek::iov_iter_advance(&it, 4);  // exactly the end of the first segment
    // The cursor moves on to the next segment at offset 0; it does not stay at offset 4 of the
    // finished one.
    EXPECT_EQ(it.kvecs, &v[1]);
    EXPECT_EQ(it.seg_offset, 0u);
    EXPECT_EQ(orvek::iov_iter_single_seg_count(&it), 6u);
    orvek::iov_iter copy;
    // The duplicate gets its own segment array, which the caller frees, but the segments still
    // point at the same bytes, here b.
    const void* dup = orvek::dup_iter(&copy, &it, orvek::GFP_KERNEL);
    ASSERT_NE(dup, nullptr);
    EXPECT_EQ(copy.kvecs->iov_base, b);
    orvek::kfree(dup);
}

TEST(CursorPages, PageCopiesCheckTheRange)
{
    orvek::page* single = orvek::alloc_page(orvek::GFP_KERNEL);
    orvek::page* p = orvek::alloc_pages(orvek::GFP_KERNEL | orvek::__GFP_COMP, 1);
    ASSERT_NE(single, nullptr);
    ASSERT_NE(p, nullptr);
    std::string out(300, '\0');
    orvek::kvec v{out.data(), out.size()};
    orvek::iov_iter it;
    orvek::iov_iter_kvec(&it, orvek::ITER_DEST, &v, 1, out.size());
    // 4000 + 200 goes past the end of a page. The whole copy is refused, not shortened to what
    // fits.
    EXPECT_EQ(orvek::copy_page_to_iter(single, 4000, 200, &it), 0u);  // past a single page
    std::memset(orvek::page_address(p), 'p', 2 * orvek::PAGE_SIZE);
    EXPECT_EQ(orvek::copy_page_to_iter(p, 4000, 200, &it), 200u);  // within the compound page
    EXPECT_EQ(out.substr(0, 200), std::string(200, 'p'));
    EXPECT_EQ(orvek::copy_page_to_iter(p, 3000, 2000, &it), 100u);      // as much as the cursor holds
    EXPECT_EQ(orvek::copy_page_to_iter(p + 1, 3000, 2000, &it), 0u);  // the tail's place counts
    orvek::__free_pages(p, 1);
    orvek::__free_pages(single, 0);
}

TEST(CursorKinds, HashAndCopyHashesExactlyTheBytesCopied)
{
    static char source[64] = "hash me, all of me";
    static std::string hashed;
    // An asynchronous hash transform whose update records its source.
    orvek::crypto_ahash tfm{};
    tfm.update = [](orvek::ahash_request* req) {
        hashed.assign(static_cast<char*>(orvek::sg_virt(req->src)), req->nbytes);
        return 0;
    };
    orvek::ahash_request req{};
    orvek::ahash_request_set_tfm(&req, &tfm);
    // Any value but null, so that the check below proves the call cleared it.
    req.result = reinterpret_cast<orvek::u8*>(1);
    std::string out(10, '\0');
    orvek::kvec v{out.data(), out.size()};
    orvek::iov_iter it;
    orvek::iov_iter_kvec(&it, orvek::ITER_DEST, &v, 1, out.size());
    // 18 bytes are offered and 10 fit. The hash must be given those 10, or it would cover data
    // that was never delivered.
    EXPECT_EQ(orvek::hash_and_copy_to_iter(source, 18, &req, &it), 10u);
    EXPECT_EQ(hashed, "hash me, a");
    EXPECT_EQ(req.nbytes, 10u);
    EXPECT_EQ(req.result, nullptr);
    EXPECT_EQ(orvek::hash_and_copy_to_iter(source, 0x80000000u, &req, &it), 0u);  // refused whole
    EXPECT_EQ(req.nbytes, 0u);
}

TEST(CursorKinds, RestoringOrDuplicatingOtherKinds)
{
    orvek::iov_iter it, copy;
    orvek::iov_iter_discard(&it, orvek::ITER_DEST, 10);
    // A discard cursor has no segment array to duplicate, so null is returned here without a
    // failure: copy is still filled in, as its count shows.
    EXPECT_EQ(orvek::dup_iter(&copy, &it, orvek::GFP_KERNEL), nullptr);
    EXPECT_EQ(copy.count, 10u);
    orvek::iov_iter_mark mark = {0, 3, 0};
    orvek::iov_iter_restore(&it, &mark);  // warned and left alone
    EXPECT_EQ(orvek::iov_iter_count(&it), 10u);
}

}  // namespace
