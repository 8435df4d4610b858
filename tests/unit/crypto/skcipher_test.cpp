// The symmetric cipher front end and its walk against a flat model. The
// test cipher XORs each byte with a keystream byte that depends on the key
// and the byte's absolute position in the message (the IV carries the
// starting position and comes back advanced), so a skipped, repeated or
// misplaced byte of any walk step shows in the destination.
#include "crypto_support.h"

#include <random>

#include <orvek/crypto/null.h>
#include <orvek/crypto/skcipher.h>
#include <orvek/mm.h>
#include <orvek/page_alloc.h>

namespace {

using namespace crypto_test;
using orvek::scatterlist;
using orvek::u32;
using orvek::u8;

// Requests are pushed through a toy cipher whose output can be worked out from a byte's position,
// and the result is compared with plain vectors. The cipher and the tests talk through globals: a
// test sets use_phys and leave_on_slow before the request, and pos_crypt() logs each walk step for
// the test to read afterwards, so the log has to be cleared before each request that is checked.
// Objects are taken down in reverse: request, transform, then the registered algorithm. The later
// tests cover key handling, registration limits, the null cipher and an instance built by a
// template.
constexpr unsigned IVSIZE = 16;

// The product pos * 7 repeats every 256 positions, so the shifted terms are there to tell such
// positions apart. With key 0x5c, position 0 gives 0x5c and position 256 gives 0x5c + 13 = 0x69.
// As the byte is XORed in, one routine serves both directions.
u8 keystream(u8 key, u32 pos) { return u8(key + pos * 7 + (pos >> 8) * 13 + (pos >> 16)); }

// One turn of the walk as the cipher saw it. A kind of 0 means that none of the three bits was
// set, so the data was used where it lies.
struct step {
    unsigned nbytes;
    u32 kind;  // the walk's SLOW, COPY and DIFF bits
};
std::vector<step> steps;
unsigned misaligned_steps;
int leave_on_slow;  // bytes a misbehaving cipher leaves in a slow step
bool use_phys;      // walk with pages and deferred write-back

// Copies the bytes out because the caller's IV may start at any address. The byte order is the
// machine's own, the same as where the position is stored.
u32 load_pos(const u8* iv)
{
    u32 p;
    std::memcpy(&p, iv, 4);
    return p;
}

// Handles the whole blocks of each step and reports the rest to the walk. The position passes from
// step to step through walk.iv alone, so a walk that lost or failed to return the IV would shift
// the keystream.
int pos_crypt(orvek::skcipher_request* req)
{
    orvek::crypto_skcipher* tfm = orvek::crypto_skcipher_reqtfm(req);
    u8 key = *static_cast<u8*>(orvek::crypto_skcipher_ctx(tfm));
    unsigned bs = orvek::crypto_skcipher_blocksize(tfm);
    unsigned mask = orvek::crypto_skcipher_alignmask(tfm);
    orvek::skcipher_walk walk;
    // If the walk offers no bytes, as for an empty request, the loop is skipped and this value is
    // the answer.
    int err = use_phys ? orvek::skcipher_walk_async(&walk, req) : orvek::skcipher_walk_virt(&walk, req, false);
    while (walk.nbytes) {
        u8* src = walk.src.virt.addr;
        u8* dst = walk.dst.virt.addr;
        // This kind of walk hands out a page and an offset instead of a mapped address, so the
        // address is worked out here.
        if (use_phys) {
            src = static_cast<u8*>(orvek::page_address(walk.src.phys.pg)) + walk.src.phys.offset;
            dst = static_cast<u8*>(orvek::page_address(walk.dst.phys.pg)) + walk.dst.phys.offset;
        }
        // ORing the addresses lets one test cover all three: a low bit set in any of them survives
        // the mask. The walk is expected to supply aligned copies, so the count should stay at 0.
        if ((uintptr_t(src) | uintptr_t(dst) | uintptr_t(walk.iv)) & mask)
            ++misaligned_steps;
        // Other walk flags are dropped, since the tests compare this value for equality.
        u32 kind = walk.flags & (orvek::SKCIPHER_WALK_SLOW | orvek::SKCIPHER_WALK_COPY | orvek::SKCIPHER_WALK_DIFF);
        steps.push_back({walk.nbytes, kind});
        // With 16-byte blocks a step of 20 bytes gives n = 16 and leaves 4; with a block size of 1
        // nothing is left.
        unsigned n = walk.nbytes / bs * bs;
        u32 pos = load_pos(walk.iv);
        for (unsigned i = 0; i < n; ++i)
            dst[i] = src[i] ^ keystream(key, pos + i);
        pos += n;
        std::memcpy(walk.iv, &pos, 4);
        int left = int(walk.nbytes - n);
        // The whole block has been processed by now; claiming leftover bytes anyway imitates a
        // faulty cipher, which the walk must answer with -EINVAL.
        if ((kind & orvek::SKCIPHER_WALK_SLOW) && leave_on_slow)
            left = leave_on_slow;
        // Ends this step and sets up the next one; walk.nbytes becomes 0 when there is none, which
        // ends the loop.
        err = orvek::skcipher_walk_done(&walk, left);
    }
    // Bounced data reaches the destination here rather than in the loop, so this call is needed
    // before the result can be read. It is made after an error too, and is given that error.
    if (use_phys)
        orvek::skcipher_walk_complete(&walk, err);
    return err;
}

// Reading key[0] relies on min_keysize being 1, so that an empty key is turned away before this
// point. The value 0xff gives the tests a key of valid length which the cipher itself refuses.
int pos_setkey(orvek::crypto_skcipher* tfm, const u8* key, unsigned keylen)
{
    if (key[0] == 0xff)
        return -EINVAL;  // a weak key
    *static_cast<u8*>(orvek::crypto_skcipher_ctx(tfm)) = key[0];
    return 0;
}

// The registered algorithm is a member, so this object has to stay alive until it has been
// unregistered.
struct pos_cipher {
    // Zeroed, which leaves chunksize at 0 for registration to fill in; KeysAndRegistration checks
    // the value it gets.
    orvek::skcipher_alg alg{};
    pos_cipher(const char* name, unsigned bs, unsigned stride, unsigned align_mask)
    {
        alg.setkey = pos_setkey;
        alg.encrypt = pos_crypt;
        alg.decrypt = pos_crypt;
        alg.min_keysize = 1;
        alg.max_keysize = 8;
        alg.ivsize = IVSIZE;
        alg.walksize = stride;
        alg.base.block_size = bs;
        alg.base.align_mask = align_mask;
        alg.base.ctx_size = 8;
        alg.base.priority = 100;
        std::snprintf(alg.base.name, sizeof alg.base.name, "%s", name);
        std::snprintf(alg.base.driver_name, sizeof alg.base.driver_name, "%s-pos", name);
    }
};

constexpr unsigned WALK_ORDER = 4;
constexpr unsigned WALK_PAGES = 1u << WALK_ORDER;
constexpr unsigned WALK_SPAN = WALK_PAGES * orvek::PAGE_SIZE;

// Owns its pages in the same way for the walk tests, with a page flag that is set before a request
// and looked up per byte afterwards.
struct walk_region {
    u8* base;
    walk_region() : base(reinterpret_cast<u8*>(orvek::__get_free_pages(orvek::GFP_KERNEL, WALK_ORDER))) {}
    ~walk_region() { orvek::free_pages(reinterpret_cast<unsigned long>(base), WALK_ORDER); }
    orvek::page* page_of(unsigned off) const { return orvek::virt_to_page(base) + off / orvek::PAGE_SIZE; }
    void mark_clean() const
    {
        for (unsigned i = 0; i < WALK_PAGES; ++i)
            orvek::set_page_flag(page_of(i * orvek::PAGE_SIZE), orvek::PG_dcache_clean);
    }
    // Takes a region offset, not a page number; bytes of the same page give the same answer.
    bool written(unsigned off) const { return !orvek::page_flag(page_of(off), orvek::PG_dcache_clean); }
};

// A list over a region from spans (offset, length), split into chained
// chunks of at most chunk entries.
struct sg_list {
    std::vector<std::vector<scatterlist>> chunks;
    scatterlist* head = nullptr;
    sg_list(const walk_region& r, const std::vector<std::pair<unsigned, unsigned>>& spans, unsigned chunk)
    {
        size_t i = 0;
        while (i < spans.size()) {
            size_t n = std::min<size_t>(chunk, spans.size() - i);
            bool last = i + n == spans.size();
            // Room for a link in each chunk but the last; five spans with a chunk limit of 2 give
            // tables of 3, 3 and 1 entries.
            chunks.emplace_back(n + (last ? 0 : 1));
            auto& c = chunks.back();
            orvek::sg_init_table(c.data(), unsigned(c.size()));
            for (size_t j = 0; j < n; ++j)
                orvek::sg_set_buf(&c[j], r.base + spans[i + j].first, spans[i + j].second);
            i += n;
        }
        for (size_t k = 0; k + 1 < chunks.size(); ++k)
            orvek::sg_chain(chunks[k].data(), unsigned(chunks[k].size()), chunks[k + 1].data());
        // Needs at least one span, because the head is the first entry of the first chunk.
        head = chunks[0].data();
    }
};

// Random spans: 1 to 5000 bytes, each starting 0 to 15 bytes before a page
// end or at a random misalignment, in order and not overlapping.
std::vector<std::pair<unsigned, unsigned>> random_spans(std::mt19937& rng, unsigned* total)
{
    std::vector<std::pair<unsigned, unsigned>> spans;
    unsigned cursor = 0;
    *total = 0;
    unsigned n = 1 + rng() % 6;
    for (unsigned i = 0; i < n; ++i) {
        unsigned start;
        if (rng() % 2) {
            // From cursor 5000 the page ends at 8192 and the start falls in 8177 to 8192, so a
            // 16-byte block often straddles the boundary. From cursor 8190 a start of 8180 would
            // overlap the previous span, so 8192 is used instead.
            unsigned page_end = (cursor / orvek::PAGE_SIZE + 1) * orvek::PAGE_SIZE;
            start = page_end - rng() % 16;
            if (start < cursor)
                start = page_end;
        } else {
            start = cursor + rng() % 40;
        }
        unsigned len = 1 + rng() % 5000;
        if (start + len > WALK_SPAN)
            break;
        spans.push_back({start, len});
        cursor = start + len;
        *total += len;
    }
    if (spans.empty()) {
        spans.push_back({4090, 30});
        *total = 30;
    }
    return spans;
}

// Registers the cipher, allocates a transform and sets its key for the length of a scope. The key
// byte 0x5c is the one the tests pass to keystream() when they work out what to expect.
struct tfm_holder {
    pos_cipher cipher;
    orvek::crypto_skcipher* tfm = nullptr;
    tfm_holder(unsigned bs, unsigned stride, unsigned mask) : cipher("walk-pos", bs, stride, mask)
    {
        EXPECT_EQ(orvek::crypto_register_skcipher(&cipher.alg), 0);
        tfm = orvek::crypto_alloc_skcipher("walk-pos", 0, 0);
        EXPECT_FALSE(orvek::IS_ERR(tfm));
        const u8 key = 0x5c;
        EXPECT_EQ(orvek::crypto_skcipher_setkey(tfm, &key, 1), 0);
    }
    // The transform uses the algorithm, so it is freed before the algorithm is unregistered.
    ~tfm_holder()
    {
        orvek::crypto_free_skcipher(tfm);
        orvek::crypto_unregister_skcipher(&cipher.alg);
    }
};

// The block size, walk size and alignment mask of the test cipher, and whether the walk runs on
// pages.
struct walk_params {
    unsigned bs, stride, mask;
    bool phys;
};

class WalkModel : public ::testing::TestWithParam<walk_params> {};

TEST_P(WalkModel, DestinationEqualsTheFlatModel)
{
    const walk_params p = GetParam();
    tfm_holder h(p.bs, p.stride, p.mask);
    walk_region src_r, dst_r;
    // Seeded from the parameters, so one layout can be run alone and repeat the same iterations.
    std::mt19937 rng(p.bs * 1000 + p.stride * 10 + p.mask + (p.phys ? 7 : 0));
    use_phys = p.phys;
    orvek::skcipher_request* req = orvek::skcipher_request_alloc(h.tfm, orvek::GFP_KERNEL);
    orvek::skcipher_request_set_callback(req, orvek::TFM_REQ_MAY_SLEEP, nullptr, nullptr);
    // The IV starts at any of 16 offsets; the furthest, 15, ends at byte 31 of 32. With a nonzero
    // mask the walk then has to work on an aligned copy and bring the result back.
    alignas(16) u8 ivbuf[IVSIZE + 16];
    for (int iter = 0; iter < 120; ++iter) {
        bool in_place = rng() % 2;
        unsigned total_src = 0, total_dst = 0;
        auto src_spans = random_spans(rng, &total_src);
        // In place, the destination is described by the same spans, so the offsets computed below
        // fit either case.
        auto dst_spans = in_place ? src_spans : random_spans(rng, &total_dst);
        if (in_place)
            total_dst = total_src;
        unsigned cryptlen = std::min(total_src, total_dst);
        // Rounded down to whole blocks, since a trailing part of a block makes the request fail. A
        // total below one block becomes 0 and is skipped; the empty request has its own test.
        if (p.bs > 1)
            cryptlen = cryptlen / p.bs * p.bs;
        if (!cryptlen)
            continue;
        for (unsigned i = 0; i < WALK_SPAN; ++i) {
            src_r.base[i] = u8(rng());
            dst_r.base[i] = u8(rng());
        }
        const walk_region& dr = in_place ? src_r : dst_r;
        // The model: the flat source bytes, and the destination region as
        // it must end up.
        std::vector<u8> flat;
        // Collected before the request runs, because an in-place request overwrites its source.
        for (auto [off, len] : src_spans)
            flat.insert(flat.end(), src_r.base + off, src_r.base + off + len);
        // Starts as a copy of the whole region, with just cryptlen bytes changed below, so writes
        // into gaps or past the end are caught by the comparison.
        std::vector<u8> want(dr.base, dr.base + WALK_SPAN);
        u32 start = rng() % 100000;
        // Maps a position in the message to its region offset: spans {100, 2} and {200, 3} give
        // 100, 101, 200, 201, 202.
        std::vector<unsigned> dst_offsets;
        for (auto [off, len] : dst_spans)
            for (unsigned i = 0; i < len; ++i)
                dst_offsets.push_back(off + i);
        for (unsigned i = 0; i < cryptlen; ++i)
            want[dst_offsets[i]] = flat[i] ^ keystream(0x5c, start + i);

        sg_list src(src_r, src_spans, 1 + rng() % 3);
        sg_list dst(dr, dst_spans, 1 + rng() % 3);
        u8* iv = ivbuf + rng() % 16;
        // Just the first four bytes hold the position. The filler behind them shows whether the
        // rest of the IV is returned as it was.
        std::memset(iv, 0xa5, IVSIZE);
        std::memcpy(iv, &start, 4);
        dr.mark_clean();
        misaligned_steps = 0;
        steps.clear();
        orvek::skcipher_request_set_crypt(req, src.head, in_place ? src.head : dst.head, cryptlen, iv);
        ASSERT_EQ(orvek::crypto_skcipher_encrypt(req), 0) << iter;
        ASSERT_EQ(std::memcmp(dr.base, want.data(), WALK_SPAN), 0) << "iteration " << iter;
        // The advanced position must arrive in the caller's buffer, even where the walk used a
        // copy of the IV.
        EXPECT_EQ(load_pos(iv), start + cryptlen);
        EXPECT_EQ(iv[4], 0xa5);
        EXPECT_EQ(misaligned_steps, 0u);
        for (const step& s : steps)
            EXPECT_LE(s.nbytes, std::max(p.stride, unsigned(orvek::PAGE_SIZE)));
        // Looks for destination pages that were written but not marked; one report per iteration
        // is enough, hence the break.
        for (unsigned i = 0; i < cryptlen; ++i)
            if (!dr.written(dst_offsets[i])) {
                ADD_FAILURE() << "page of destination byte " << i << " not marked, iteration " << iter;
                break;
            }
    }
    orvek::skcipher_request_free(req);
    // The flag is global and pos_crypt() reads it in later tests too, so it goes back to the
    // default.
    use_phys = false;
}

// Eight layouts run on mapped addresses, and the first six of them are repeated on pages. They
// pair block sizes of 1 and 16 with equal or larger walk sizes and with masks from 0 to 15.
INSTANTIATE_TEST_SUITE_P(Layouts, WalkModel,
                         ::testing::Values(walk_params{1, 1, 0, false}, walk_params{1, 16, 3, false},
                                           walk_params{1, 64, 15, false}, walk_params{16, 16, 0, false},
                                           walk_params{16, 16, 3, false}, walk_params{16, 64, 15, false},
                                           walk_params{16, 64, 0, false}, walk_params{1, 16, 15, false},
                                           walk_params{1, 1, 0, true}, walk_params{1, 16, 3, true},
                                           walk_params{1, 64, 15, true}, walk_params{16, 16, 0, true},
                                           walk_params{16, 16, 3, true}, walk_params{16, 64, 15, true}));

TEST(Walk, TheStepsOfTheNamedCases)
{
    walk_region r;
    struct {
        const char* what;
        unsigned bs, stride, mask;
        std::vector<std::pair<unsigned, unsigned>> spans;
        unsigned cryptlen;
        int leave;
        int result;
        // Expected length and kind of each step. For {4090, 32} just 6 bytes remain before the
        // page end at 4096, so the first block is gathered in a slow step; the other 16 bytes
        // begin at 4106 and need no help. For {65, 40} the mask 3 finds 65 & 3 = 1, so the data is
        // copied.
        std::vector<std::pair<unsigned, u32>> steps;
    } cases[] = {
        {"20 bytes, one fast step", 1, 16, 0, {{64, 20}}, 20, 0, 0, {{20, 0}}},
        {"10 + 6 is one slow block", 16, 16, 0, {{64, 10}, {200, 6}}, 16, 0, 0,
         {{16, orvek::SKCIPHER_WALK_SLOW}}},
        {"a short last block", 16, 16, 0, {{64, 20}}, 20, 0, -EINVAL, {{20, 0}}},
        {"bytes left in a slow step", 16, 16, 0, {{64, 10}, {200, 6}}, 16, 4, -EINVAL,
         {{16, orvek::SKCIPHER_WALK_SLOW}}},
        {"misaligned data is copied", 1, 16, 3, {{65, 40}}, 40, 0, 0, {{40, orvek::SKCIPHER_WALK_COPY}}},
        {"a block across a page", 16, 16, 0, {{4090, 32}}, 32, 0, 0,
         {{16, orvek::SKCIPHER_WALK_SLOW}, {16, 0}}},
    };
    // Both kinds of walk must cut the data into the same steps.
    for (bool phys : {false, true})
    for (const auto& c : cases) {
        use_phys = phys;
        tfm_holder h(c.bs, c.stride, c.mask);
        // Refilled for each case, because the requests run in place and change it.
        for (unsigned i = 0; i < 8192; ++i)
            r.base[i] = u8(i * 5);
        sg_list sg(r, c.spans, 4);
        std::vector<u8> flat;
        for (auto [off, len] : c.spans)
            flat.insert(flat.end(), r.base + off, r.base + off + len);
        alignas(16) u8 iv[IVSIZE] = {};
        orvek::skcipher_request* req = orvek::skcipher_request_alloc(h.tfm, orvek::GFP_KERNEL);
        orvek::skcipher_request_set_callback(req, 0, nullptr, nullptr);
        orvek::skcipher_request_set_crypt(req, sg.head, sg.head, c.cryptlen, iv);
        steps.clear();
        leave_on_slow = c.leave;
        EXPECT_EQ(orvek::crypto_skcipher_encrypt(req), c.result) << c.what << (phys ? " (pages)" : "");
        leave_on_slow = 0;
        // Stops here on a different count, as the loop below indexes both lists.
        ASSERT_EQ(steps.size(), c.steps.size()) << c.what;
        for (size_t i = 0; i < steps.size(); ++i) {
            EXPECT_EQ(steps[i].nbytes, c.steps[i].first) << c.what;
            EXPECT_EQ(steps[i].kind, c.steps[i].second) << c.what;
        }
        // The bytes are compared for successful requests alone; a failed one may have stopped
        // halfway.
        if (!c.result) {
            // The whole block came back, each byte in its place.
            std::vector<u8> got;
            for (auto [off, len] : c.spans)
                got.insert(got.end(), r.base + off, r.base + off + len);
            for (unsigned i = 0; i < c.cryptlen; ++i)
                EXPECT_EQ(got[i], flat[i] ^ keystream(0x5c, i)) << c.what << " byte " << i;
            EXPECT_EQ(load_pos(iv), c.cryptlen);
        }
        orvek::skcipher_request_free(req);
        use_phys = false;
    }
}

TEST(Walk, AnEmptyRequestLeavesTheIv)
{
    tfm_holder h(16, 16, 15);
    walk_region r;
    scatterlist sg;
    // The list does hold 16 bytes, so the absence of steps comes from the zero length given to the
    // request.
    orvek::sg_init_one(&sg, r.base, 16);
    u8 ivbuf[IVSIZE + 1];
    std::memset(ivbuf, 0x3c, sizeof ivbuf);
    orvek::skcipher_request* req = orvek::skcipher_request_alloc(h.tfm, orvek::GFP_KERNEL);
    orvek::skcipher_request_set_callback(req, 0, nullptr, nullptr);
    // The IV is bytes 1 to 16 of the buffer, which leaves byte 0 as a guard. No step runs, so the
    // position must not advance either.
    orvek::skcipher_request_set_crypt(req, &sg, &sg, 0, ivbuf + 1);
    steps.clear();
    EXPECT_EQ(orvek::crypto_skcipher_encrypt(req), 0);
    EXPECT_TRUE(steps.empty());
    for (u8 b : ivbuf)
        EXPECT_EQ(b, 0x3c);
    orvek::skcipher_request_free(req);
}

TEST(Skcipher, KeysAndRegistration)
{
    // The mask of 3 is what makes keys + 1 a misaligned key further down.
    pos_cipher c("key-pos", 1, 1, 3);
    ASSERT_EQ(orvek::crypto_register_skcipher(&c.alg), 0);
    EXPECT_EQ(c.alg.chunksize, 1u);
    EXPECT_EQ(c.alg.walksize, 1u);
    orvek::crypto_skcipher* tfm = orvek::crypto_alloc_skcipher("key-pos", 0, 0);
    ASSERT_FALSE(orvek::IS_ERR(tfm));
    walk_region r;
    scatterlist sg;
    orvek::sg_init_one(&sg, r.base, 8);
    alignas(8) u8 iv[IVSIZE] = {};
    orvek::skcipher_request* req = orvek::skcipher_request_alloc(tfm, orvek::GFP_KERNEL);
    orvek::skcipher_request_set_callback(req, 0, nullptr, nullptr);
    orvek::skcipher_request_set_crypt(req, &sg, &sg, 8, iv);
    // A transform without a key refuses both directions before the cipher is called.
    EXPECT_EQ(orvek::crypto_skcipher_encrypt(req), -ENOKEY);
    EXPECT_EQ(orvek::crypto_skcipher_decrypt(req), -ENOKEY);
    // One array serves several cases: keys is aligned, keys + 1 is misaligned and starts with 7,
    // and keys + 9 starts with the 0xff that pos_setkey() refuses.
    alignas(8) u8 keys[10] = {0, 7, 7, 7, 7, 7, 7, 7, 7, 0xff};
    EXPECT_EQ(orvek::crypto_skcipher_setkey(tfm, keys, 0), -EINVAL);  // too short
    EXPECT_EQ(orvek::crypto_skcipher_setkey(tfm, keys, 9), -EINVAL);  // too long
    EXPECT_EQ(orvek::crypto_skcipher_setkey(tfm, keys + 9, 1), -EINVAL);  // refused by the cipher
    EXPECT_EQ(orvek::crypto_skcipher_encrypt(req), -ENOKEY);
    EXPECT_EQ(orvek::crypto_skcipher_setkey(tfm, keys + 1, 1), 0);  // misaligned: through a copy
    // pos_setkey() stores the first key byte in the context, so a 7 here shows that the right
    // bytes came through the copy.
    EXPECT_EQ(*static_cast<u8*>(orvek::crypto_skcipher_ctx(tfm)), 7);
    EXPECT_EQ(orvek::crypto_skcipher_encrypt(req), 0);
    EXPECT_EQ(orvek::crypto_skcipher_setkey(tfm, keys + 9, 1), -EINVAL);
    // A refused key also takes away the one set before: the transform needs a new key and does not
    // fall back to 7.
    EXPECT_EQ(orvek::crypto_skcipher_encrypt(req), -ENOKEY);
    // No room to copy a misaligned key: the old key is given up too.
    ASSERT_EQ(orvek::crypto_skcipher_setkey(tfm, keys, 1), 0);
    // Switched on for this one call and off right after, so that later allocations succeed.
    kmalloc_fails = true;
    EXPECT_EQ(orvek::crypto_skcipher_setkey(tfm, keys + 1, 1), -ENOMEM);
    kmalloc_fails = false;
    EXPECT_EQ(orvek::crypto_skcipher_encrypt(req), -ENOKEY);
    orvek::skcipher_request_free(req);
    orvek::crypto_free_skcipher(tfm);
    EXPECT_NE(proc_record("key-pos-pos").find("type         : skcipher\n"
                                              "async        : no\n"
                                              "blocksize    : 1\n"
                                              "min keysize  : 1\n"
                                              "max keysize  : 8\n"
                                              "ivsize       : 16\n"
                                              "chunksize    : 1\n"
                                              "walksize     : 1\n"),
              std::string::npos)
        << proc_record("key-pos-pos");
    orvek::crypto_unregister_skcipher(&c.alg);

    struct {
        const char* what;
        std::function<void(orvek::skcipher_alg*)> change;
        int want;
    } limits[] = {
        {"ivsize 512", [](orvek::skcipher_alg* a) { a->ivsize = 512; }, 0},
        {"ivsize 513", [](orvek::skcipher_alg* a) { a->ivsize = 513; }, -EINVAL},
        {"chunksize 513", [](orvek::skcipher_alg* a) { a->chunksize = 513; }, -EINVAL},
        {"walksize 513", [](orvek::skcipher_alg* a) { a->walksize = 513; }, -EINVAL},
    };
    for (const auto& l : limits) {
        pos_cipher lc("limit-pos", 1, 1, 0);
        l.change(&lc.alg);
        int err = orvek::crypto_register_skcipher(&lc.alg);
        EXPECT_EQ(err, l.want) << l.what;
        // The algorithm lives in this iteration's local object, so one that was accepted has to be
        // unregistered before the object goes away.
        if (!err)
            orvek::crypto_unregister_skcipher(&lc.alg);
    }
}

// Runs when a transform is set up and asks for more request space than a synchronous allocation
// accepts.
int big_reqsize_init(orvek::crypto_skcipher* tfm)
{
    tfm->reqsize = 385;
    return 0;
}

TEST(Skcipher, SyncAllocationLimits)
{
    pos_cipher big("sync-pos", 1, 1, 0);
    big.alg.init = big_reqsize_init;
    ASSERT_EQ(orvek::crypto_register_skcipher(&big.alg), 0);
    EXPECT_EQ(err_of(orvek::crypto_alloc_sync_skcipher("sync-pos", 0, 0)), -EINVAL);
    // The count is back to 1, so the refused allocation gave up its reference and the algorithm
    // can be unregistered.
    EXPECT_EQ(refs(&big.alg.base), 1u);
    orvek::crypto_unregister_skcipher(&big.alg);
    pos_cipher async("async-pos", 1, 1, 0);
    async.alg.base.flags = orvek::ALG_ASYNC;
    ASSERT_EQ(orvek::crypto_register_skcipher(&async.alg), 0);
    // The synchronous lookup does not match an algorithm flagged ALG_ASYNC, while the ordinary
    // allocation below finds it under the same name.
    EXPECT_EQ(err_of(orvek::crypto_alloc_sync_skcipher("async-pos", 0, 0)), -ENOENT);
    orvek::crypto_skcipher* tfm = orvek::crypto_alloc_skcipher("async-pos", 0, 0);
    EXPECT_FALSE(orvek::IS_ERR(tfm));
    orvek::crypto_free_skcipher(tfm);
    orvek::crypto_unregister_skcipher(&async.alg);
}

TEST(NullTest, TheNullSymmetricCipher)
{
    orvek::crypto_sync_skcipher* tfm = orvek::crypto_alloc_sync_skcipher("ecb(cipher_null)", 0, 0);
    ASSERT_FALSE(orvek::IS_ERR(tfm));
    orvek::crypto_skcipher* base = orvek::crypto_sync_skcipher_base(tfm);
    EXPECT_STREQ(base->base.alg->driver_name, "ecb-cipher_null");
    const u8 key = 1;
    // The null cipher takes a key of length zero and nothing longer.
    EXPECT_EQ(orvek::crypto_sync_skcipher_setkey(tfm, &key, 1), -EINVAL);
    EXPECT_EQ(orvek::crypto_sync_skcipher_setkey(tfm, nullptr, 0), 0);
    walk_region a, b;
    for (unsigned i = 0; i < 9000; ++i) {
        a.base[i] = u8(i * 3);
        b.base[i] = 0;
    }
    orvek::skcipher_request* req = orvek::skcipher_request_alloc(base, orvek::GFP_KERNEL);
    orvek::skcipher_request_set_callback(req, 0, nullptr, nullptr);
    // Out of place: the source lands in the destination.
    scatterlist s, d;
    // Offsets 3 and 5 make the page boundaries fall at different message positions in source and
    // destination, so no long run can end on both at once.
    orvek::sg_init_one(&s, a.base + 3, 9000 - 3);
    orvek::sg_init_one(&d, b.base + 5, 9000 - 5);
    orvek::skcipher_request_set_crypt(req, &s, &d, 8000, nullptr);
    EXPECT_EQ(orvek::crypto_skcipher_encrypt(req), 0);
    EXPECT_EQ(std::memcmp(b.base + 5, a.base + 3, 8000), 0);
    // The first byte past the 8000 copied. Its source counterpart, a.base[8003], holds 201, so
    // copying one byte too many would show.
    EXPECT_EQ(b.base[8005], 0);
    // In place: nothing changes.
    a.mark_clean();
    orvek::skcipher_request_set_crypt(req, &s, &s, 8000, nullptr);
    EXPECT_EQ(orvek::crypto_skcipher_decrypt(req), 0);
    for (unsigned i = 3; i < 8003; ++i)
        ASSERT_EQ(a.base[i], u8(i * 3));
    orvek::skcipher_request_free(req);
    orvek::crypto_free_sync_skcipher(tfm);
}

// Users share one transform, which holds a single reference on its algorithm however many users
// there are. The algorithm's count therefore moves with the first get and the last put.
TEST(NullTest, TheSharedNullTransform)
{
    orvek::crypto_sync_skcipher* one = orvek::crypto_get_default_null_skcipher();
    ASSERT_FALSE(orvek::IS_ERR(one));
    orvek::crypto_sync_skcipher* two = orvek::crypto_get_default_null_skcipher();
    EXPECT_EQ(one, two);
    // Kept in a local because the transform must not be read after its last put, while the counts
    // are still checked then.
    orvek::crypto_alg* alg = one->base.base.alg;
    unsigned held = refs(alg);
    orvek::crypto_put_default_null_skcipher();
    EXPECT_EQ(refs(alg), held);  // still shared
    orvek::crypto_put_default_null_skcipher();
    EXPECT_EQ(refs(alg), held - 1);  // freed with its last user
    orvek::crypto_sync_skcipher* three = orvek::crypto_get_default_null_skcipher();
    ASSERT_FALSE(orvek::IS_ERR(three));
    EXPECT_EQ(refs(alg), held);
    orvek::crypto_put_default_null_skcipher();
}

}  // namespace

namespace {

// Electronic-codebook over the inner single-block cipher of a simple
// instance.
int simple_ecb(orvek::skcipher_request* req)
{
    orvek::crypto_skcipher* tfm = orvek::crypto_skcipher_reqtfm(req);
    // The single-block transform inside the instance; it was keyed when the outer transform's key
    // was set.
    orvek::crypto_tfm* cipher = orvek::skcipher_cipher_simple(tfm);
    orvek::skcipher_walk walk;
    int err = orvek::skcipher_walk_virt(&walk, req, false);
    while (walk.nbytes) {
        unsigned n = walk.nbytes / 16 * 16;
        for (unsigned i = 0; i < n; i += 16)
            orvek::crypto_cipher_encrypt_one(cipher, walk.dst.virt.addr + i, walk.src.virt.addr + i);
        // Bytes short of a block go back to the walk, as in pos_crypt().
        err = orvek::skcipher_walk_done(&walk, int(walk.nbytes - n));
    }
    return err;
}

TEST(Skcipher, ASimpleInstanceOverASingleBlockCipher)
{
    auto cipher = make_cipher("simple-inner", "simple-inner-x", 150, 3);
    ASSERT_EQ(orvek::crypto_register_alg(&cipher->alg), 0);
    test_template t("simplex", [&t](orvek::rtattr** tb) {
        // Builds an instance around the cipher named in the parameters and takes over its
        // properties; the modes still have to be filled in before registration.
        orvek::skcipher_instance* inst = orvek::skcipher_alloc_instance_simple(&t.tmpl, tb);
        if (orvek::IS_ERR(inst))
            return int(orvek::PTR_ERR(inst));
        inst->alg.encrypt = simple_ecb;
        inst->alg.decrypt = simple_ecb;
        // Once registered, the instance is no longer this function's to free. On failure it still
        // is, hence the call to its free hook.
        int err = orvek::skcipher_register_instance(&t.tmpl, inst);
        if (err)
            inst->free(inst);
        return err;
    });
    // Asking for this name runs the template above, which creates the instance on demand.
    orvek::crypto_skcipher* tfm = orvek::crypto_alloc_skcipher("simplex(simple-inner)", 0, 0);
    ASSERT_FALSE(orvek::IS_ERR(tfm)) << err_of(tfm);
    orvek::skcipher_alg* alg = orvek::crypto_skcipher_alg(tfm);
    // The name asked for used the inner cipher's general name, while the driver name is built from
    // its driver name. The priority and the mask are the inner cipher's too.
    EXPECT_STREQ(alg->base.driver_name, "simplex(simple-inner-x)");
    EXPECT_EQ(alg->base.priority, 150);
    EXPECT_EQ(alg->base.align_mask, 3u);
    EXPECT_EQ(alg->ivsize, 16u);
    EXPECT_EQ(alg->min_keysize, 16u);
    EXPECT_EQ(alg->max_keysize, 32u);
    alignas(4) u8 key[32];
    for (unsigned i = 0; i < 32; ++i)
        key[i] = u8(0x40 + i);
    EXPECT_EQ(orvek::crypto_skcipher_setkey(tfm, key, 8), -EINVAL);
    ASSERT_EQ(orvek::crypto_skcipher_setkey(tfm, key, 16), 0);
    walk_region r;
    // Fills 64 bytes though 48 are encrypted, so the check on byte 48 can tell an overrun.
    // Starting at 4090 puts 6 bytes of the first block before the page end.
    for (unsigned i = 0; i < 64; ++i)
        r.base[4090 + i] = u8(i);
    scatterlist sg;
    orvek::sg_init_one(&sg, r.base + 4090, 48);
    alignas(4) u8 iv[16] = {};
    orvek::skcipher_request* req = orvek::skcipher_request_alloc(tfm, orvek::GFP_KERNEL);
    orvek::skcipher_request_set_callback(req, 0, nullptr, nullptr);
    orvek::skcipher_request_set_crypt(req, &sg, &sg, 48, iv);
    ASSERT_EQ(orvek::crypto_skcipher_encrypt(req), 0);
    // The inner cipher XORs a block with the key, and every block is treated alike. Byte 17 is
    // byte 1 of the second block: 0x11 ^ 0x41 = 0x50.
    for (unsigned i = 0; i < 48; ++i)
        ASSERT_EQ(r.base[4090 + i], u8(i ^ key[i % 16])) << i;
    EXPECT_EQ(r.base[4090 + 48], 48);
    orvek::skcipher_request_free(req);
    orvek::crypto_free_skcipher(tfm);
    // Removing the inner cipher takes the instance with it.
    orvek::crypto_unregister_alg(&cipher->alg);
    EXPECT_EQ(listed("simplex(simple-inner)"), 0u);
}

}  // namespace
