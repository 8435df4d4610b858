// The synchronous and asynchronous hash front ends, the hash walk and the
// adapter between them, with test hashes whose digest depends on every
// byte's absolute position in the message and which log each call they get
// (operation, address, length), so that a lost, repeated or misplaced chunk
// shows in the digest and in the log.
#include "crypto_support.h"

#include <random>

#include <orvek/crypto/ahash.h>
#include <orvek/mm.h>
#include <orvek/page_alloc.h>
#include <orvek/scatterlist.h>

namespace {

using namespace crypto_test;
using orvek::u32;
using orvek::u8;

// Four 32-bit words fill the digest exactly. pos_emit copies this many bytes out of a four-word
// array, so a larger value would read past it.
constexpr unsigned DIGEST = 16;

// Running state: bytes seen, a position-weighted sum and a position-keyed
// mix, plus the key's first byte for keyed variants.
struct pos_state {
    // Counts across calls, so it is also the zero-based position of the next byte. That is why a
    // message absorbed in pieces gives the same state as the same message absorbed whole.
    u32 pos;
    u32 sum;
    u32 mix;
    // Carried untouched through absorbing and emitted as the last digest word, so a wrong or
    // missing key shows without disturbing the other three words.
    u32 key;
};

// Bytes {5, 7} give a sum of 5*1 + 7*2 = 19, while {7, 5} give 7*1 + 5*2 = 17, so a swap shows. A
// length of zero leaves the state as it is and reads no data.
void pos_absorb(pos_state* s, const u8* data, unsigned len)
{
    for (unsigned i = 0; i < len; ++i, ++s->pos) {
        // The weight is position plus one; with the bare position the first byte of a message
        // would add nothing to the sum.
        s->sum += u32(data[i]) * (s->pos + 1);
        // The shift stays at 23 or less, so a byte ends at bit 30 at the highest and none of its
        // bits fall off the 32-bit word. Adding the position makes zero bytes count too.
        s->mix = (s->mix ^ (u32(data[i]) << (s->pos % 24))) * 0x01000193u + s->pos;
    }
}

// Reads the state without changing it, so a state that was exported or imported can be emitted
// more than once. The memcpy lets the output sit at any address.
void pos_emit(const pos_state* s, u8* out)
{
    u32 words[4] = {s->pos, s->sum, s->mix, s->key};
    std::memcpy(out, words, DIGEST);
}

// The digest of a flat message, as the model.
std::vector<u8> model_digest(const u8* data, unsigned len, u32 key = 0)
{
    // The key goes straight into the state, as the init operations do, and appears just in the
    // last word. With length zero and no key the digest is sixteen zero bytes.
    pos_state s{0, 0, 0, key};
    pos_absorb(&s, data, len);
    std::vector<u8> out(DIGEST);
    pos_emit(&s, out.data());
    return out;
}

struct call {
    char op;  // i(nit) u(pdate) f(inal) F(inup) d(igest)
    // The input for an update, finup or digest, the output buffer for a final, and null for an
    // init. Tests compare it to tell the caller's own buffer from a copy.
    const u8* addr;
    // Input bytes handed over in this call; zero for init and final, which take none.
    unsigned len;
};
// Shared by every synchronous test hash in the process and never emptied by the hash itself. A
// test clears it right before the step it examines, otherwise entries from setup or from an
// earlier step would be counted.
std::vector<call> calls;

// Per-transform context of the synchronous hash. It outlives a single message, while pos_state
// belongs to one descriptor and takes its copy of the key at init or digest.
struct pos_key {
    u32 key;
};

// ---- The synchronous test hash ------------------------------------------------

pos_state* sstate(orvek::shash_desc* desc) { return static_cast<pos_state*>(orvek::shash_desc_ctx(desc)); }

// Starts a message by copying the key out of the transform, so a key set later affects the next
// message and not one already running.
int s_init(orvek::shash_desc* desc)
{
    calls.push_back({'i', nullptr, 0});
    *sstate(desc) = {0, 0, 0, static_cast<pos_key*>(orvek::crypto_shash_ctx(desc->tfm))->key};
    return 0;
}
int s_update(orvek::shash_desc* desc, const u8* data, unsigned len)
{
    calls.push_back({'u', data, len});
    pos_absorb(sstate(desc), data, len);
    return 0;
}
// Logs the address it was told to write to, which for a misaligned caller buffer need not be the
// caller's.
int s_final(orvek::shash_desc* desc, u8* out)
{
    calls.push_back({'f', out, 0});
    pos_emit(sstate(desc), out);
    return 0;
}
// Does the work itself and does not go through s_update and s_final, so the log gets one 'F' entry
// and a test can tell this path from an update followed by a final.
int s_finup(orvek::shash_desc* desc, const u8* data, unsigned len, u8* out)
{
    calls.push_back({'F', data, len});
    pos_absorb(sstate(desc), data, len);
    pos_emit(sstate(desc), out);
    return 0;
}
// Restarts the state from the transform's key, so no init is needed before it, and logs a single
// 'd'. Seeing 'i' first in the log therefore means the digest was built from the separate steps.
int s_digest(orvek::shash_desc* desc, const u8* data, unsigned len, u8* out)
{
    calls.push_back({'d', data, len});
    *sstate(desc) = {0, 0, 0, static_cast<pos_key*>(orvek::crypto_shash_ctx(desc->tfm))->key};
    pos_absorb(sstate(desc), data, len);
    pos_emit(sstate(desc), out);
    return 0;
}
// Keys of one byte or more; the first byte keys the digest.
int s_setkey(orvek::crypto_shash* tfm, const u8* key, unsigned keylen)
{
    // An empty key is turned away before key[0] is read, and the context keeps its former key
    // byte. The key tests use this as their way to make setkey fail.
    if (!keylen)
        return -EINVAL;
    static_cast<pos_key*>(orvek::crypto_shash_ctx(tfm))->key = key[0];
    return 0;
}

// A clone carries the key over.
int s_clone(orvek::crypto_shash* nhash, orvek::crypto_shash* hash)
{
    *static_cast<pos_key*>(orvek::crypto_shash_ctx(nhash)) = *static_cast<pos_key*>(orvek::crypto_shash_ctx(hash));
    return 0;
}

// Holds the algorithm record that registration is given by address, so the object has to stay in
// place until the record is unregistered. Tests unregister before it leaves scope.
struct shash_rec {
    orvek::shash_alg alg{};
    shash_rec(const char* name, unsigned align_mask, bool keyed, u32 flags = 0, bool own_ops = true)
    {
        alg.init = s_init;
        alg.update = s_update;
        alg.final = s_final;
        // With own_ops false both pointers stay null, and registration has to supply its defaults,
        // built on init, update and final.
        if (own_ops) {
            alg.finup = s_finup;
            alg.digest = s_digest;
        }
        // Having a setkey is what makes the algorithm count as keyed. The clone hook comes with
        // it; the test for refused clones takes that hook away again.
        if (keyed) {
            alg.setkey = s_setkey;
            alg.clone_tfm = s_clone;
        }
        // Exactly the running state and nothing more. The exported state is expected to have this
        // size too.
        alg.descsize = sizeof(pos_state);
        alg.halg.digestsize = DIGEST;
        // With one-byte blocks any split of the message is allowed, so the chunk sizes in the log
        // come from the front end and not from block handling.
        alg.halg.base.block_size = 1;
        alg.halg.base.ctx_size = sizeof(pos_key);
        alg.halg.base.align_mask = align_mask;
        alg.halg.base.priority = 100;
        alg.halg.base.flags = flags;
        std::snprintf(alg.halg.base.name, sizeof alg.halg.base.name, "%s", name);
        // The driver name differs from the algorithm name: "default-shash" is looked up by that
        // name but listed as "default-shash-rec".
        std::snprintf(alg.halg.base.driver_name, sizeof alg.halg.base.driver_name, "%s-rec", name);
    }
};

// ---- The asynchronous test hash ----------------------------------------------
// Alignment mask 3; no finup of its own (the front end's default serves it).

std::vector<u8*> results_seen;

// The state sits in the request's own context, so two requests on one transform run independent
// messages.
pos_state* astate(orvek::ahash_request* req) { return static_cast<pos_state*>(orvek::ahash_request_ctx(req)); }

int a_init(orvek::ahash_request* req)
{
    *astate(req) = {0, 0, 0, 0};
    return 0;
}
// Absorbs the request's data chunk by chunk as the walk maps it. Each call to
// crypto_hash_walk_done reports the chunk just finished, with 0 for success, and yields the length
// of the next one.
int a_update(orvek::ahash_request* req)
{
    orvek::crypto_hash_walk walk;
    int n;
    for (n = orvek::crypto_hash_walk_first(req, &walk); n > 0; n = orvek::crypto_hash_walk_done(&walk, 0))
        pos_absorb(astate(req), reinterpret_cast<u8*>(walk.data), unsigned(n));
    // The loop ends with n at zero after the last chunk or negative on an error, so n serves
    // directly as the return code.
    return n;
}
// Records the result pointer before writing through it, so a test can see whether the front end
// passed on the caller's buffer or put an aligned one in its place.
int a_final(orvek::ahash_request* req)
{
    results_seen.push_back(req->result);
    pos_emit(astate(req), req->result);
    return 0;
}
// Built from the other operations, so it too leaves exactly one entry in results_seen.
int a_digest(orvek::ahash_request* req)
{
    a_init(req);
    a_update(req);
    return a_final(req);
}
// A plain byte copy of the state; the caller's buffer needs sizeof(pos_state) bytes, which is what
// statesize announces.
int a_export(orvek::ahash_request* req, void* out)
{
    std::memcpy(out, astate(req), sizeof(pos_state));
    return 0;
}
int a_import(orvek::ahash_request* req, const void* in)
{
    std::memcpy(astate(req), in, sizeof(pos_state));
    return 0;
}
// Accepts any key and ignores it. It is there to make the algorithm count as keyed, which the
// clone test needs.
int a_setkey(orvek::crypto_ahash*, const u8*, unsigned) { return 0; }

// The asynchronous counterpart of shash_rec, with the same rule that the object must outlive its
// registration. A test may replace single operations in alg before registering.
struct ahash_rec {
    orvek::ahash_alg alg{};
    ahash_rec(const char* name, bool keyed = false)
    {
        alg.init = a_init;
        alg.update = a_update;
        alg.final = a_final;
        alg.digest = a_digest;
        alg.export_ = a_export;
        alg.import_ = a_import;
        if (keyed)
            alg.setkey = a_setkey;
        // Space reserved behind each request for the running state; astate points into it.
        alg.reqsize = sizeof(pos_state);
        alg.halg.digestsize = DIGEST;
        alg.halg.statesize = sizeof(pos_state);
        alg.halg.base.block_size = 1;
        // Results must sit on a 4-byte boundary to reach the algorithm directly; other addresses
        // go through a sub-request.
        alg.halg.base.align_mask = 3;
        alg.halg.base.priority = 100;
        std::snprintf(alg.halg.base.name, sizeof alg.halg.base.name, "%s", name);
        std::snprintf(alg.halg.base.driver_name, sizeof alg.halg.base.driver_name, "%s-arec", name);
    }
};

// ---- Memory ------------------------------------------------------------------

constexpr unsigned ORDER = 2;
// Four pages, 16384 bytes when a page is 4096. The expected chunk lengths below are worked out for
// that page size, and the furthest byte a test touches is just under offset 9000.
constexpr unsigned SPAN = orvek::PAGE_SIZE << ORDER;

// Contiguous pages of the board's memory, filled with a pattern.
struct pages {
    // Starts on a page boundary, so an offset from it is also the offset within the pages and
    // tells where a page ends. The struct owns the pages; a copy of it would free them twice.
    u8* base;
    pages() : base(reinterpret_cast<u8*>(orvek::__get_free_pages(orvek::GFP_KERNEL, ORDER)))
    {
        // The step of 7 is odd, so 256 consecutive bytes are all different before the pattern
        // repeats, and data taken from a slightly wrong offset changes the digest.
        for (unsigned i = 0; i < SPAN; ++i)
            base[i] = u8(i * 7 + 3);
    }
    // The order has to match the one used for the allocation.
    ~pages() { orvek::free_pages(reinterpret_cast<unsigned long>(base), ORDER); }
};

// A request on an asynchronous transform, freed with the test.
struct request {
    orvek::ahash_request* req;
    explicit request(orvek::crypto_ahash* tfm) : req(orvek::ahash_request_alloc(tfm, orvek::GFP_KERNEL))
    {
        // No completion callback: most tests here use hashes that finish before the call returns.
        // The test with a hash that finishes later installs its own callback afterwards.
        orvek::ahash_request_set_callback(req, 0, nullptr, nullptr);
    }
    ~request() { orvek::ahash_request_free(req); }
};

// The chunk lengths a hash walk yields.
std::vector<int> walk_chunks(orvek::ahash_request* req, std::vector<const u8*>* addrs = nullptr)
{
    std::vector<int> out;
    orvek::crypto_hash_walk walk;
    // Reports success for every chunk, so the walk runs to the end of the request. A negative
    // length would also end the loop and show up as a missing chunk in the caller's comparison.
    for (int n = orvek::crypto_hash_walk_first(req, &walk); n > 0; n = orvek::crypto_hash_walk_done(&walk, 0)) {
        out.push_back(n);
        if (addrs)
            addrs->push_back(reinterpret_cast<u8*>(walk.data));
    }
    return out;
}

// A chunk ends at the first of four limits: the page end, the next alignment boundary when it
// starts off one, the end of the entry, or the end of the request. For 5000 bytes at offset 1 with
// mask 3, that is 3 bytes to offset 4, 4092 to the page end, and the remaining 905.
TEST(HashWalk, ChunksFollowPagesAndAlignment)
{
    pages mem;
    struct {
        unsigned align_mask;
        std::vector<std::pair<unsigned, unsigned>> entries;  // offset in the pages, length
        // Bytes the request covers, which may be fewer than the entries hold. With entries of 3
        // and 50 bytes and 20 requested, the chunks are 1 up to the page end, 2 after it, 3 up to
        // the boundary at offset 12, and the last 14.
        unsigned nbytes;
        std::vector<int> chunks;
    } cases[] = {
        {0, {{4094, 10}}, 10, {2, 8}},
        {3, {{1, 5000}}, 5000, {3, 4092, 905}},
        {3, {{4, 100}}, 100, {100}},
        {0, {{4000, 100}}, 100, {96, 4}},
        {0, {{100, 8192}}, 8192, {3996, 4096, 100}},
        // Two entries; the request ends inside the second.
        {3, {{4095, 3}, {9, 50}}, 20, {1, 2, 3, 14}},
        // An empty request yields nothing.
        {0, {{0, 10}}, 0, {}},
    };
    // The alignment mask belongs to the algorithm, so each case registers its own under the same
    // name and has to unregister it before the next case starts.
    for (const auto& c : cases) {
        shash_rec rec("walk-hash", c.align_mask, false);
        ASSERT_EQ(orvek::crypto_register_shash(&rec.alg), 0);
        // Asking for an asynchronous transform of a synchronous hash brings in the adapter, which
        // is what gives the request its walk.
        orvek::crypto_ahash* tfm = orvek::crypto_alloc_ahash("walk-hash", 0, 0);
        ASSERT_FALSE(orvek::IS_ERR(tfm));
        std::vector<orvek::scatterlist> sg(c.entries.size());
        orvek::sg_init_table(sg.data(), unsigned(sg.size()));
        for (size_t i = 0; i < sg.size(); ++i)
            orvek::sg_set_buf(&sg[i], mem.base + c.entries[i].first, c.entries[i].second);
        request r(tfm);
        // The result may be null here because this step walks the data and writes no digest.
        orvek::ahash_request_set_crypt(r.req, sg.data(), nullptr, c.nbytes);
        std::vector<const u8*> addrs;
        EXPECT_EQ(walk_chunks(r.req, &addrs), c.chunks) << c.entries[0].first;
        // The first chunk starts at the entry's first byte.
        if (!addrs.empty()) {
            EXPECT_EQ(addrs[0], mem.base + c.entries[0].first);
        }
        // The adapter's digest through the walk equals the model.
        std::vector<u8> flat;
        // Builds the flat message the walk should have covered, taking from each entry no more
        // than the request still wants: for the 20-byte case 3 bytes of the first entry and 17 of
        // the second.
        unsigned left = c.nbytes;
        for (const auto& e : c.entries) {
            unsigned n = std::min(left, e.second);
            flat.insert(flat.end(), mem.base + e.first, mem.base + e.first + n);
            left -= n;
        }
        alignas(8) u8 out[DIGEST];
        // The same request is set up again, now with a result buffer, so the digest starts from
        // the first byte and not from where the earlier walk ended.
        orvek::ahash_request_set_crypt(r.req, sg.data(), out, c.nbytes);
        EXPECT_EQ(orvek::crypto_ahash_digest(r.req), 0);
        EXPECT_EQ(std::vector<u8>(out, out + DIGEST), model_digest(flat.data(), unsigned(flat.size())));
        orvek::crypto_free_ahash(tfm);
        orvek::crypto_unregister_shash(&rec.alg);
    }
}

TEST(HashWalk, AnErrorStopsTheWalk)
{
    pages mem;
    shash_rec rec("walk-err", 0, false);
    ASSERT_EQ(orvek::crypto_register_shash(&rec.alg), 0);
    orvek::crypto_ahash* tfm = orvek::crypto_alloc_ahash("walk-err", 0, 0);
    ASSERT_FALSE(orvek::IS_ERR(tfm));
    orvek::scatterlist sg;
    orvek::sg_init_one(&sg, mem.base + 4000, 5000);
    request r(tfm);
    orvek::ahash_request_set_crypt(r.req, &sg, nullptr, 5000);
    orvek::crypto_hash_walk walk;
    // 4096 - 4000 = 96 bytes up to the page end, so 4904 bytes are still to come when the error is
    // reported.
    EXPECT_EQ(orvek::crypto_hash_walk_first(r.req, &walk), 96);
    // The walk hands back the error it was given instead of the next chunk's length. An operation
    // that loops while the length is positive therefore stops and returns that error.
    EXPECT_EQ(orvek::crypto_hash_walk_done(&walk, -EIO), -EIO);
    orvek::crypto_free_ahash(tfm);
    orvek::crypto_unregister_shash(&rec.alg);
}

TEST(Adapter, DigestInOneCallWithinAPageElseThroughTheWalk)
{
    pages mem;
    shash_rec rec("adapt-hash", 0, false);
    ASSERT_EQ(orvek::crypto_register_shash(&rec.alg), 0);
    orvek::crypto_ahash* tfm = orvek::crypto_alloc_ahash("adapt-hash", 0, 0);
    ASSERT_FALSE(orvek::IS_ERR(tfm));
    // The adapter keeps a synchronous descriptor and its state inside the request, so the request
    // needs room for both.
    EXPECT_EQ(orvek::crypto_ahash_reqsize(tfm), sizeof(orvek::shash_desc) + sizeof(pos_state));
    request r(tfm);
    alignas(8) u8 out[DIGEST];
    orvek::scatterlist sg;

    // Bytes 3000 to 3099 lie within one page, so the adapter can pass them to the hash's own
    // digest at the caller's address, without a copy.
    orvek::sg_init_one(&sg, mem.base + 3000, 100);
    orvek::ahash_request_set_crypt(r.req, &sg, out, 100);
    calls.clear();
    EXPECT_EQ(orvek::crypto_ahash_digest(r.req), 0);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].op, 'd');
    EXPECT_EQ(calls[0].addr, mem.base + 3000);
    EXPECT_EQ(calls[0].len, 100u);
    EXPECT_EQ(std::vector<u8>(out, out + DIGEST), model_digest(mem.base + 3000, 100));

    // Bytes 4000 to 4099 cross the boundary at 4096 and split into 96 and 4. The last chunk goes
    // to finup, which is why the log has three calls and no separate final.
    orvek::sg_init_one(&sg, mem.base + 4000, 100);
    orvek::ahash_request_set_crypt(r.req, &sg, out, 100);
    calls.clear();
    EXPECT_EQ(orvek::crypto_ahash_digest(r.req), 0);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].op, 'i');
    EXPECT_EQ(calls[1].op, 'u');
    EXPECT_EQ(calls[1].len, 96u);
    EXPECT_EQ(calls[2].op, 'F');
    EXPECT_EQ(calls[2].addr, mem.base + 4096);
    EXPECT_EQ(calls[2].len, 4u);
    EXPECT_EQ(std::vector<u8>(out, out + DIGEST), model_digest(mem.base + 4000, 100));

    // Incremental: init, update over two pieces, final; and export into a
    // second request that finishes the message.
    orvek::ahash_request_set_crypt(r.req, &sg, out, 60);
    EXPECT_EQ(orvek::crypto_ahash_init(r.req), 0);
    // Absorbs the first 60 of the 100 bytes, all of them before the page boundary.
    EXPECT_EQ(orvek::crypto_ahash_update(r.req), 0);
    u8 state[sizeof(pos_state)];
    EXPECT_EQ(orvek::crypto_ahash_statesize(tfm), sizeof(pos_state));
    EXPECT_EQ(orvek::crypto_ahash_export(r.req, state), 0);
    // The state lives in the request and not in the transform, so a second request on the same
    // transform can take the message over. It gets no init; the import alone sets it up.
    request r2(tfm);
    EXPECT_EQ(orvek::crypto_ahash_import(r2.req, state), 0);
    orvek::scatterlist rest;
    // The 40 bytes that follow the first 60. They cross a page again, 36 and 4, so the finup has
    // to walk as well.
    orvek::sg_init_one(&rest, mem.base + 4060, 40);
    orvek::ahash_request_set_crypt(r2.req, &rest, out, 40);
    EXPECT_EQ(orvek::crypto_ahash_finup(r2.req), 0);
    EXPECT_EQ(std::vector<u8>(out, out + DIGEST), model_digest(mem.base + 4000, 100));
    // An empty finup is the final alone.
    orvek::ahash_request_set_crypt(r2.req, &rest, out, 0);
    // Takes the second request back to the 60-byte state, since the finup before it has absorbed
    // the rest of the message.
    EXPECT_EQ(orvek::crypto_ahash_import(r2.req, state), 0);
    calls.clear();
    EXPECT_EQ(orvek::crypto_ahash_finup(r2.req), 0);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].op, 'f');
    // The data entry is still attached with its 40 bytes, but the request length is zero, so the
    // digest covers the first 60 alone.
    EXPECT_EQ(std::vector<u8>(out, out + DIGEST), model_digest(mem.base + 4000, 60));

    orvek::crypto_free_ahash(tfm);
    orvek::crypto_unregister_shash(&rec.alg);
}

TEST(Ahash, MisalignedResultsGoThroughASubRequest)
{
    pages mem;
    ahash_rec rec("bounce-hash");
    ASSERT_EQ(orvek::crypto_register_ahash(&rec.alg), 0);
    orvek::crypto_ahash* tfm = orvek::crypto_alloc_ahash("bounce-hash", 0, 0);
    ASSERT_FALSE(orvek::IS_ERR(tfm));
    request r(tfm);
    orvek::scatterlist sg;
    orvek::sg_init_one(&sg, mem.base + 4000, 300);
    // Room for the largest offset tried: 4 + 16 = 20 of the 24 bytes. The array itself is 8-byte
    // aligned, so the offset alone decides whether the result is aligned.
    alignas(8) u8 buf[DIGEST + 8];
    std::vector<u8> want = model_digest(mem.base + 4000, 300);
    for (unsigned off : {0u, 1u, 2u, 3u, 4u}) {
        // A filler that differs from the digest, so a result left in the sub-request's buffer and
        // not copied back would fail the comparison below.
        std::memset(buf, 0xee, sizeof buf);
        results_seen.clear();
        orvek::ahash_request_set_crypt(r.req, &sg, buf + off, 300);
        EXPECT_EQ(orvek::crypto_ahash_digest(r.req), 0);
        ASSERT_EQ(results_seen.size(), 1u);
        // Offsets 1 to 3 miss the 4-byte boundary and must be replaced; 0 and 4 meet it and must
        // reach the algorithm as they are.
        if (off % 4)
            EXPECT_NE(results_seen[0], buf + off);
        else
            EXPECT_EQ(results_seen[0], buf + off);
        EXPECT_EQ(uintptr_t(results_seen[0]) % 4, 0u);
        EXPECT_EQ(std::vector<u8>(buf + off, buf + off + DIGEST), want) << off;
        // After a digest that finished at once, no sub-request may still be attached to the
        // caller's request.
        EXPECT_EQ(r.req->priv, nullptr);
        // Final carries the running state into the sub-request.
        orvek::ahash_request_set_crypt(r.req, &sg, buf + off, 300);
        EXPECT_EQ(orvek::crypto_ahash_init(r.req), 0);
        EXPECT_EQ(orvek::crypto_ahash_update(r.req), 0);
        // Filled again because the buffer already holds the right digest from the step above;
        // without this a final that wrote nothing would pass.
        std::memset(buf, 0xee, sizeof buf);
        EXPECT_EQ(orvek::crypto_ahash_final(r.req), 0);
        EXPECT_EQ(std::vector<u8>(buf + off, buf + off + DIGEST), want) << off;
        // The default finup: the update and the final on a sub-request.
        orvek::sg_init_one(&sg, mem.base + 4000, 100);
        orvek::ahash_request_set_crypt(r.req, &sg, buf + off, 100);
        EXPECT_EQ(orvek::crypto_ahash_init(r.req), 0);
        EXPECT_EQ(orvek::crypto_ahash_update(r.req), 0);
        // The remaining 200 of the 300 bytes, so the finup has to continue from the running state
        // of the first 100 to reach the same digest.
        orvek::sg_init_one(&sg, mem.base + 4100, 200);
        orvek::ahash_request_set_crypt(r.req, &sg, buf + off, 200);
        std::memset(buf, 0xee, sizeof buf);
        // This hash sets no finup, so the call runs the front end's version.
        EXPECT_EQ(orvek::crypto_ahash_finup(r.req), 0);
        EXPECT_EQ(std::vector<u8>(buf + off, buf + off + DIGEST), want) << off;
        // Restores the full 300-byte entry, which the next offset's digest expects.
        orvek::sg_init_one(&sg, mem.base + 4000, 300);
    }
    orvek::crypto_free_ahash(tfm);
    orvek::crypto_unregister_ahash(&rec.alg);
}

TEST(Shash, BounceUpdateAndFinalMatchTheAlignedDigest)
{
    pages mem;
    shash_rec rec("bounce-shash", 3, false);
    ASSERT_EQ(orvek::crypto_register_shash(&rec.alg), 0);
    orvek::crypto_shash* tfm = orvek::crypto_alloc_shash("bounce-shash", 0, 0);
    ASSERT_FALSE(orvek::IS_ERR(tfm));
    orvek::shash_desc_on_stack d;
    // The descriptor brings its own room for the state but has to be pointed at its transform
    // before any operation.
    d.desc.tfm = tfm;
    const u8* data = mem.base + 1;  // 1 byte past a boundary
    ASSERT_EQ(orvek::crypto_shash_init(&d.desc), 0);
    calls.clear();
    // With mask 3 and data at offset 1, the front end copies 4 - 1 = 3 bytes to an aligned buffer
    // and passes the other 47 from the caller's memory, by then on a boundary. Two calls, and the
    // digest must not show the split.
    EXPECT_EQ(orvek::crypto_shash_update(&d.desc, data, 50), 0);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].len, 3u);
    EXPECT_TRUE(calls[0].addr < mem.base || calls[0].addr >= mem.base + SPAN);  // the stack copy
    EXPECT_EQ(uintptr_t(calls[0].addr) % 4, 0u);
    EXPECT_EQ(calls[1].addr, data + 3);
    EXPECT_EQ(calls[1].len, 47u);
    // One spare byte, so that out + 1 is misaligned and the final has to go through an aligned
    // buffer as well.
    alignas(8) u8 out[DIGEST + 1];
    EXPECT_EQ(orvek::crypto_shash_final(&d.desc, out + 1), 0);
    EXPECT_EQ(std::vector<u8>(out + 1, out + 1 + DIGEST), model_digest(data, 50));
    // Short data: the head is the whole message.
    ASSERT_EQ(orvek::crypto_shash_init(&d.desc), 0);
    // Two bytes are fewer than the three needed to reach the boundary, so the head must be cut to
    // the message length and no aligned part follows.
    EXPECT_EQ(orvek::crypto_shash_finup(&d.desc, data, 2, out + 1), 0);
    EXPECT_EQ(std::vector<u8>(out + 1, out + 1 + DIGEST), model_digest(data, 2));
    // A misaligned digest through the default digest; aligned ones reach
    // the algorithm's own.
    calls.clear();
    // The output is aligned here and the data is not; that alone is enough to keep the call away
    // from the hash's own digest, so the log opens with an init.
    EXPECT_EQ(orvek::crypto_shash_digest(&d.desc, data, 50, out), 0);
    EXPECT_EQ(calls[0].op, 'i');
    EXPECT_EQ(std::vector<u8>(out, out + DIGEST), model_digest(data, 50));
    calls.clear();
    // Takes no descriptor from the caller. Data and output are both aligned, so the single 'd'
    // shows the hash's own digest being used.
    EXPECT_EQ(orvek::crypto_shash_tfm_digest(tfm, mem.base, 50, out), 0);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].op, 'd');
    EXPECT_EQ(std::vector<u8>(out, out + DIGEST), model_digest(mem.base, 50));
    orvek::crypto_free_shash(tfm);
    orvek::crypto_unregister_shash(&rec.alg);
}

TEST(Shash, DefaultsFilledAtRegistration)
{
    // The last argument leaves finup and digest unset, so everything below that uses them runs on
    // what registration filled in.
    shash_rec rec("default-shash", 0, false, 0, false);
    ASSERT_EQ(orvek::crypto_register_shash(&rec.alg), 0);
    // The record names no state size, so registration derives it from the descriptor size, 16
    // bytes.
    EXPECT_EQ(rec.alg.halg.statesize, sizeof(pos_state));
    EXPECT_EQ(rec.alg.halg.base.flags & orvek::ALG_KIND_MASK, orvek::ALG_KIND_SHASH);
    EXPECT_NE(rec.alg.finup, nullptr);
    EXPECT_NE(rec.alg.digest, nullptr);
    EXPECT_FALSE(orvek::crypto_hash_alg_has_setkey(&rec.alg.halg));
    orvek::crypto_shash* tfm = orvek::crypto_alloc_shash("default-shash", 0, 0);
    ASSERT_FALSE(orvek::IS_ERR(tfm));
    // With no setkey in the record, setting a key is reported as unsupported, not as a bad key.
    EXPECT_EQ(orvek::crypto_shash_setkey(tfm, reinterpret_cast<const u8*>("k"), 1), -ENOSYS);
    orvek::shash_desc_on_stack d;
    d.desc.tfm = tfm;
    const u8 msg[] = "position matters";
    ASSERT_EQ(orvek::crypto_shash_init(&d.desc), 0);
    // The first 8 of the text's 16 characters. The literal's terminating zero byte is not hashed
    // in any of the calls.
    ASSERT_EQ(orvek::crypto_shash_update(&d.desc, msg, 8), 0);
    // The exported state is the descriptor's bytes exactly.
    u8 state[sizeof(pos_state)];
    EXPECT_EQ(orvek::crypto_shash_export(&d.desc, state), 0);
    // A byte comparison is exact here because the state is four 32-bit words with no padding
    // between them.
    EXPECT_EQ(std::memcmp(state, orvek::shash_desc_ctx(&d.desc), sizeof state), 0);
    orvek::shash_desc_on_stack d2;
    d2.desc.tfm = tfm;
    // The second descriptor is never initialised; the import has to supply the whole state,
    // including the position, or the last 8 bytes would be weighted wrongly.
    EXPECT_EQ(orvek::crypto_shash_import(&d2.desc, state), 0);
    u8 out[DIGEST];
    EXPECT_EQ(orvek::crypto_shash_finup(&d2.desc, msg + 8, 8, out), 0);
    EXPECT_EQ(std::vector<u8>(out, out + DIGEST), model_digest(msg, 16));
    EXPECT_EQ(orvek::crypto_shash_tfm_digest(tfm, msg, 16, out), 0);
    EXPECT_EQ(std::vector<u8>(out, out + DIGEST), model_digest(msg, 16));
    // Listed as a synchronous hash.
    EXPECT_NE(proc_record("default-shash-rec").find("type         : shash\n"
                                                   "blocksize    : 1\n"
                                                   "digestsize   : 16\n"),
              std::string::npos)
        << proc_record("default-shash-rec");
    orvek::crypto_free_shash(tfm);
    orvek::crypto_unregister_shash(&rec.alg);
}

TEST(Registration, LimitsOfBothKinds)
{
    struct {
        const char* what;
        // Applied to a record that registers successfully as it is, which the "plain" case
        // confirms, so a refusal can be put down to this one change.
        std::function<void(orvek::shash_alg*)> change;
        // The limits are tested in pairs around the edge: 368 is accepted and 369 refused, and
        // likewise alignment masks 63 and 127 and digest sizes 64 and 65.
        int want;
    } shash_cases[] = {
        {"plain", [](orvek::shash_alg*) {}, 0},
        {"descsize 368", [](orvek::shash_alg* a) { a->descsize = 368; }, 0},
        {"descsize 369", [](orvek::shash_alg* a) { a->descsize = 369; }, -EINVAL},
        {"align 63", [](orvek::shash_alg* a) { a->halg.base.align_mask = 63; }, 0},
        {"align 127", [](orvek::shash_alg* a) { a->halg.base.align_mask = 127; }, -EINVAL},
        {"digest 64", [](orvek::shash_alg* a) { a->halg.digestsize = 64; }, 0},
        {"digest 65", [](orvek::shash_alg* a) { a->halg.digestsize = 65; }, -EINVAL},
        {"export alone", [](orvek::shash_alg* a) { a->export_ = [](orvek::shash_desc*, void*) { return 0; }; },
         -EINVAL},
        {"import alone",
         [](orvek::shash_alg* a) { a->import_ = [](orvek::shash_desc*, const void*) { return 0; }; }, -EINVAL},
    };
    for (const auto& c : shash_cases) {
        shash_rec rec("limit-shash", 0, false);
        c.change(&rec.alg);
        int err = orvek::crypto_register_shash(&rec.alg);
        EXPECT_EQ(err, c.want) << c.what;
        // A refused record was not registered, so it must not be unregistered. An accepted one has
        // to go before rec is destroyed at the end of the iteration.
        if (!err)
            orvek::crypto_unregister_shash(&rec.alg);
    }
    struct {
        const char* what;
        std::function<void(orvek::ahash_alg*)> change;
        // A state size of reqsize + 1 is refused, but the case with reqsize zero is accepted
        // although its state size is still 16, so that comparison applies just when a request size
        // is given.
        int want;
    } ahash_cases[] = {
        {"plain", [](orvek::ahash_alg*) {}, 0},
        {"statesize 0", [](orvek::ahash_alg* a) { a->halg.statesize = 0; }, -EINVAL},
        {"statesize over reqsize", [](orvek::ahash_alg* a) { a->halg.statesize = a->reqsize + 1; }, -EINVAL},
        {"no reqsize", [](orvek::ahash_alg* a) { a->reqsize = 0; }, 0},
        {"digest 65", [](orvek::ahash_alg* a) { a->halg.digestsize = 65; }, -EINVAL},
    };
    for (const auto& c : ahash_cases) {
        ahash_rec rec("limit-ahash");
        c.change(&rec.alg);
        int err = orvek::crypto_register_ahash(&rec.alg);
        EXPECT_EQ(err, c.want) << c.what;
        if (!err) {
            // Registration sets the kind bits itself; the test record leaves its flags at zero.
            EXPECT_EQ(rec.alg.halg.base.flags & orvek::ALG_KIND_MASK, orvek::ALG_KIND_AHASH);
            orvek::crypto_unregister_ahash(&rec.alg);
        }
    }
    // Arrays unwind what they registered when one record fails.
    shash_rec arr[2] = {shash_rec("arr-a", 0, false), shash_rec("arr-b", 0, false)};
    // The array call needs the records side by side, so the algorithms are copied out of their
    // holders. These copies are what gets registered.
    orvek::shash_alg algs[2] = {arr[0].alg, arr[1].alg};
    algs[1].descsize = 1000;
    // The first record is valid and goes in before the second is refused for its descriptor size.
    // It must be taken out again, so there is nothing for the test to unregister.
    EXPECT_EQ(orvek::crypto_register_shashes(algs, 2), -EINVAL);
    EXPECT_EQ(listed("arr-a"), 0u);
    // An asynchronous lookup finds a synchronous hash; a synchronous one
    // does not find an asynchronous hash.
    ahash_rec only_async("only-async");
    ASSERT_EQ(orvek::crypto_register_ahash(&only_async.alg), 0);
    EXPECT_EQ(orvek::crypto_has_ahash("only-async", 0, 0), 1);
    EXPECT_EQ(orvek::crypto_has_shash("only-async", 0, 0), 0);
    // A synchronous hash found through the asynchronous lookup, the opposite direction to the line
    // above.
    EXPECT_EQ(orvek::crypto_has_ahash("digest_null", 0, 0), 1);
    EXPECT_NE(proc_record("only-async-arec").find("type         : ahash\n"
                                                  "async        : no\n"
                                                  "blocksize    : 1\n"
                                                  "digestsize   : 16\n"),
              std::string::npos);
    orvek::crypto_unregister_ahash(&only_async.alg);
}

// Key state through both interfaces: which operations a transform allows
// before a key, after a failed key and after a good one.
TEST(HashKeys, NeedKeyRules)
{
    pages mem;
    struct {
        const char* what;
        bool keyed;
        u32 flags;
        int before;        // digest before any key
        int after_failed;  // digest after a failed setkey
    } cases[] = {
        {"keyed", true, 0, -ENOKEY, -ENOKEY},
        {"optional key", true, orvek::ALG_OPTIONAL_KEY, 0, 0},
        {"unkeyed", false, 0, 0, 0},
    };
    // The first two bytes differ, 0x42 and 1, so the digest shows whether the key was read from
    // good or from good + 1.
    const u8 good[] = {0x42, 1, 2, 3, 4, 5, 6, 7, 8};
    for (const auto& c : cases) {
        // Mask 7 asks for 8-byte alignment, so a key one byte past such a boundary needs an
        // aligned copy.
        shash_rec rec("key-hash", 7, c.keyed, c.flags);
        ASSERT_EQ(orvek::crypto_register_shash(&rec.alg), 0);
        orvek::crypto_shash* s = orvek::crypto_alloc_shash("key-hash", 0, 0);
        // A second transform of the same algorithm with key state of its own. Below, the two hold
        // different keys and their digests show it.
        orvek::crypto_ahash* a = orvek::crypto_alloc_ahash("key-hash", 0, 0);
        ASSERT_FALSE(orvek::IS_ERR(s));
        ASSERT_FALSE(orvek::IS_ERR(a));
        orvek::shash_desc_on_stack d;
        d.desc.tfm = s;
        request r(a);
        orvek::scatterlist sg;
        orvek::sg_init_one(&sg, mem.base, 40);
        alignas(8) u8 out[DIGEST];
        orvek::ahash_request_set_crypt(r.req, &sg, out, 40);
        // All zero and matching no real message. The import is there to show that it asks for a
        // key just as init and digest do.
        u8 state[sizeof(pos_state)] = {};

        EXPECT_EQ(orvek::crypto_shash_digest(&d.desc, mem.base, 40, out), c.before) << c.what;
        EXPECT_EQ(orvek::crypto_shash_init(&d.desc), c.before) << c.what;
        EXPECT_EQ(orvek::crypto_shash_import(&d.desc, state), c.before) << c.what;
        EXPECT_EQ(orvek::crypto_ahash_digest(r.req), c.before) << c.what;
        EXPECT_EQ(orvek::crypto_ahash_init(r.req), c.before) << c.what;

        // The keyed hash refuses the empty key itself; without a setkey the front end answers
        // before any key is looked at.
        int want_fail = c.keyed ? -EINVAL : -ENOSYS;
        EXPECT_EQ(orvek::crypto_shash_setkey(s, good, 0), want_fail) << c.what;
        EXPECT_EQ(orvek::crypto_ahash_setkey(a, good, 0), want_fail) << c.what;
        // A failed setkey must not count as a key: the strictly keyed hash still answers -ENOKEY,
        // while optional and unkeyed ones go on working.
        EXPECT_EQ(orvek::crypto_shash_tfm_digest(s, mem.base, 40, out), c.after_failed) << c.what;
        EXPECT_EQ(orvek::crypto_ahash_digest(r.req), c.after_failed) << c.what;
        if (c.keyed) {
            // A misaligned key reaches the algorithm through an aligned copy.
            EXPECT_EQ(orvek::crypto_shash_setkey(s, good + 1, 1), 0);
            EXPECT_EQ(orvek::crypto_shash_tfm_digest(s, mem.base, 40, out), 0);
            // The key byte is 1, read through the aligned copy; a copy taken from the wrong place
            // would put another value into the last digest word.
            EXPECT_EQ(std::vector<u8>(out, out + DIGEST), model_digest(mem.base, 40, 1));
            EXPECT_EQ(orvek::crypto_ahash_setkey(a, good, 1), 0);
            EXPECT_EQ(orvek::crypto_ahash_digest(r.req), 0);
            EXPECT_EQ(std::vector<u8>(out, out + DIGEST), model_digest(mem.base, 40, 0x42));
            // A failed key after a good one: the key is needed again
            // unless it is optional.
            EXPECT_EQ(orvek::crypto_ahash_setkey(a, good, 0), -EINVAL);
            // The digest worked just before, so -ENOKEY here shows that the failed setkey withdrew
            // the earlier key's standing.
            EXPECT_EQ(orvek::crypto_ahash_digest(r.req), c.after_failed) << c.what;
            // So does a misaligned key without room for its copy.
            alignas(8) const u8 keys[2] = {0x42, 0x42};
            // Puts a good key in place first, so that a later need for a key can come from the
            // failure below and not from the one above.
            ASSERT_EQ(orvek::crypto_ahash_setkey(a, keys, 1), 0);
            // Switched on for the single call that has to copy its key, and off again at once,
            // since later allocations in the test must succeed.
            kmalloc_fails = true;
            EXPECT_EQ(orvek::crypto_ahash_setkey(a, keys + 1, 1), -ENOMEM);
            kmalloc_fails = false;
            EXPECT_EQ(orvek::crypto_ahash_digest(r.req), c.after_failed) << c.what;
        }
        orvek::crypto_free_ahash(a);
        orvek::crypto_free_shash(s);
        orvek::crypto_unregister_shash(&rec.alg);
    }
}

// A hash without a key has nothing per transform to protect, so its clone may be the same object
// with one more reference. A keyed one must give a separate transform or refuse.
TEST(HashClone, KeylessSharesKeyedCopies)
{
    pages mem;
    shash_rec unkeyed("clone-plain", 0, false);
    shash_rec keyed("clone-keyed", 0, true);
    ahash_rec akeyed("clone-akeyed", true);
    ASSERT_EQ(orvek::crypto_register_shash(&unkeyed.alg), 0);
    ASSERT_EQ(orvek::crypto_register_shash(&keyed.alg), 0);
    ASSERT_EQ(orvek::crypto_register_ahash(&akeyed.alg), 0);

    orvek::crypto_ahash* a = orvek::crypto_alloc_ahash("clone-plain", 0, 0);
    ASSERT_FALSE(orvek::IS_ERR(a));
    EXPECT_EQ(orvek::crypto_clone_ahash(a), a);
    EXPECT_EQ(orvek::refcount_read(&a->base.refcount), 2u);
    // Freed twice on purpose: the original and the clone are one transform holding two references.
    orvek::crypto_free_ahash(a);
    orvek::crypto_free_ahash(a);
    orvek::crypto_shash* s = orvek::crypto_alloc_shash("clone-plain", 0, 0);
    ASSERT_FALSE(orvek::IS_ERR(s));
    EXPECT_EQ(orvek::crypto_clone_shash(s), s);
    orvek::crypto_free_shash(s);
    orvek::crypto_free_shash(s);
    // A single reference left, so the shared clones gave back everything they took on the
    // algorithm.
    EXPECT_EQ(refs(&unkeyed.alg.halg.base), 1u);

    // A keyed synchronous hash behind the adapter: the clone keeps the key
    // and has a transform of its own.
    a = orvek::crypto_alloc_ahash("clone-keyed", 0, 0);
    ASSERT_FALSE(orvek::IS_ERR(a));
    const u8 key = 9;
    ASSERT_EQ(orvek::crypto_ahash_setkey(a, &key, 1), 0);
    orvek::crypto_ahash* b = orvek::crypto_clone_ahash(a);
    ASSERT_FALSE(orvek::IS_ERR(b));
    EXPECT_NE(b, a);
    // The original goes first, so the digest below works only if the clone has its own copy of the
    // key.
    orvek::crypto_free_ahash(a);
    {
        // The request is confined to this block so that it is freed before its transform.
        request r(b);
        orvek::scatterlist sg;
        orvek::sg_init_one(&sg, mem.base + 10, 30);
        alignas(8) u8 out[DIGEST];
        orvek::ahash_request_set_crypt(r.req, &sg, out, 30);
        EXPECT_EQ(orvek::crypto_ahash_digest(r.req), 0);
        EXPECT_EQ(std::vector<u8>(out, out + DIGEST), model_digest(mem.base + 10, 30, 9));
    }
    orvek::crypto_free_ahash(b);

    // A keyed hash with a constructor but no clone hook cannot be cloned.
    shash_rec ctor("clone-ctor", 0, true);
    ctor.alg.clone_tfm = nullptr;
    // A constructor may set up things in the context that a plain copy would not duplicate, so
    // without a clone hook the front end has to refuse.
    ctor.alg.init_tfm = [](orvek::crypto_shash*) { return 0; };
    ASSERT_EQ(orvek::crypto_register_shash(&ctor.alg), 0);
    s = orvek::crypto_alloc_shash("clone-ctor", 0, 0);
    ASSERT_FALSE(orvek::IS_ERR(s));
    EXPECT_EQ(err_of(orvek::crypto_clone_shash(s)), -ENOSYS);
    orvek::crypto_free_shash(s);
    orvek::crypto_unregister_shash(&ctor.alg);

    // A keyed asynchronous hash without a clone hook cannot be cloned.
    a = orvek::crypto_alloc_ahash("clone-akeyed", 0, 0);
    ASSERT_FALSE(orvek::IS_ERR(a));
    EXPECT_EQ(err_of(orvek::crypto_clone_ahash(a)), -ENOSYS);
    orvek::crypto_free_ahash(a);
    // Back to one reference: the refused clone must not have kept one on the algorithm.
    EXPECT_EQ(refs(&akeyed.alg.halg.base), 1u);
    EXPECT_EQ(refs(&keyed.alg.halg.base), 1u);

    orvek::crypto_unregister_ahash(&akeyed.alg);
    orvek::crypto_unregister_shash(&keyed.alg);
    orvek::crypto_unregister_shash(&unkeyed.alg);
}

// Every keyed hash the image carries: a clone digests as the original does,
// with the original's key, or the clone is refused with -ENOSYS. Never a
// clone that reports success and digests without the key.
struct keyed_image_hash {
    const char* name;
    // Passed to setkey as it stands. Zero is a real case: the null digest accepts an empty key and
    // counts as keyed afterwards.
    unsigned keylen;
    bool clones;  // false: refused with -ENOSYS
};
// Adding a keyed synchronous hash to the image means adding a row here, or the check at the end of
// the clone test fails. The third column records which of the two permitted outcomes is expected.
const keyed_image_hash keyed_image_hashes[] = {
    {"ghash", 16, false},        // the key's table lives in the context
    {"digest_null", 0, true},    // no key state at all
    {"cbcmac(aes)", 16, false},  // a constructor sets up the cipher
};

// Sized from the transform, since these hashes have different digest sizes; for the null digest
// the vector is empty.
std::vector<u8> shash_digest(orvek::crypto_shash* tfm, const u8* data, unsigned len)
{
    std::vector<u8> out(orvek::crypto_shash_digestsize(tfm));
    EXPECT_EQ(orvek::crypto_shash_tfm_digest(tfm, data, len, out.data()), 0);
    return out;
}

std::vector<u8> ahash_digest(orvek::crypto_ahash* tfm, u8* data, unsigned len)
{
    request r(tfm);
    orvek::scatterlist sg;
    orvek::sg_init_one(&sg, data, len);
    // At least one byte, so the request gets a real result address even when the digest is empty.
    // The resize at the end drops the extra byte, so the vector compares equal to the one from
    // shash_digest.
    std::vector<u8> out(std::max(1u, orvek::crypto_ahash_digestsize(tfm)));
    orvek::ahash_request_set_crypt(r.req, &sg, out.data(), len);
    EXPECT_EQ(orvek::crypto_ahash_digest(r.req), 0);
    out.resize(orvek::crypto_ahash_digestsize(tfm));
    return out;
}

TEST(HashClone, EveryKeyedHashOfTheImageClonesWithItsKeyOrNotAtAll)
{
    pages mem;
    u8 key[32];
    for (unsigned i = 0; i < sizeof key; ++i)
        key[i] = u8(0xa5 ^ (i * 29));
    u8* msg = mem.base + 100;
    // Not a multiple of 16, so block-based hashes end on a partial block. The message lies within
    // one page.
    constexpr unsigned LEN = 77;
    for (const keyed_image_hash& h : keyed_image_hashes) {
        SCOPED_TRACE(h.name);
        orvek::crypto_shash* s = orvek::crypto_alloc_shash(h.name, 0, 0);
        ASSERT_FALSE(orvek::IS_ERR(s)) << err_of(s);
        ASSERT_EQ(orvek::crypto_shash_setkey(s, key, h.keylen), 0);
        // The reference for all digests below: the clone's, the adapter's and the adapter clone's.
        std::vector<u8> want = shash_digest(s, msg, LEN);
        orvek::crypto_shash* c = orvek::crypto_clone_shash(s);
        if (!h.clones) {
            EXPECT_EQ(err_of(c), -ENOSYS);
        } else {
            ASSERT_FALSE(orvek::IS_ERR(c)) << err_of(c);
            EXPECT_EQ(shash_digest(c, msg, LEN), want);
        }
        // From here the clone has to stand alone; the digest is taken again to catch one that
        // still relied on the original's memory.
        orvek::crypto_free_shash(s);
        if (h.clones) {
            // The clone owns what it digests with.
            EXPECT_EQ(shash_digest(c, msg, LEN), want);
            orvek::crypto_free_shash(c);
        }

        // The same through the asynchronous adapter.
        orvek::crypto_ahash* a = orvek::crypto_alloc_ahash(h.name, 0, 0);
        ASSERT_FALSE(orvek::IS_ERR(a)) << err_of(a);
        ASSERT_EQ(orvek::crypto_ahash_setkey(a, key, h.keylen), 0);
        EXPECT_EQ(ahash_digest(a, msg, LEN), want);
        orvek::crypto_ahash* b = orvek::crypto_clone_ahash(a);
        if (!h.clones) {
            EXPECT_EQ(err_of(b), -ENOSYS);
        } else {
            ASSERT_FALSE(orvek::IS_ERR(b)) << err_of(b);
            // The null digest keeps no key state but does have a setkey, so its clone through the
            // adapter is a new transform and not a shared one.
            EXPECT_NE(b, a);
        }
        orvek::crypto_free_ahash(a);
        if (h.clones) {
            EXPECT_EQ(ahash_digest(b, msg, LEN), want);
            orvek::crypto_free_ahash(b);
        }
    }

    // The table holds every keyed synchronous hash registered.
    orvek::crypto_alg_read_guard guard;
    // Walks the live list of registered algorithms under the read guard. A keyed hash that someone
    // adds without deciding how it clones is caught here.
    for (orvek::crypto_alg& alg : orvek::list_entries<&orvek::crypto_alg::list>(&orvek::crypto_alg_list)) {
        // One comparison does three checks: the kind must be synchronous hash, and neither the
        // larval nor the dead flag may be set. It has to come before the conversion below, which
        // holds just for algorithms of that kind.
        if ((alg.flags & (orvek::ALG_KIND_MASK | orvek::ALG_LARVAL | orvek::ALG_DEAD)) != orvek::ALG_KIND_SHASH)
            continue;
        if (!orvek::crypto_shash_alg_has_setkey(orvek::__crypto_shash_alg(&alg)))
            continue;
        bool listed = false;
        // Matched by algorithm name, not driver name, so several drivers of one algorithm share a
        // row.
        for (const keyed_image_hash& h : keyed_image_hashes)
            listed |= std::strcmp(h.name, alg.name) == 0;
        EXPECT_TRUE(listed) << alg.name << " (" << alg.driver_name << ") is keyed and not in the table";
    }
}

TEST(NullTest, TheNullDigest)
{
    orvek::crypto_shash* s = orvek::crypto_alloc_shash("digest_null", 0, 0);
    ASSERT_FALSE(orvek::IS_ERR(s));
    EXPECT_STREQ(s->base.alg->driver_name, "digest_null-generic");
    EXPECT_EQ(orvek::crypto_shash_digestsize(s), 0u);
    EXPECT_EQ(orvek::crypto_shash_statesize(s), 0u);
    // It wants a key before digesting, and takes any.
    u8 out = 0x77;
    EXPECT_EQ(orvek::crypto_shash_tfm_digest(s, reinterpret_cast<const u8*>("abc"), 3, &out), -ENOKEY);
    EXPECT_EQ(orvek::crypto_shash_setkey(s, reinterpret_cast<const u8*>("key"), 3), 0);
    EXPECT_EQ(orvek::crypto_shash_tfm_digest(s, reinterpret_cast<const u8*>("abc"), 3, &out), 0);
    // The digest is zero bytes long, so the filler value must survive a successful call.
    EXPECT_EQ(out, 0x77);
    orvek::crypto_free_shash(s);
    EXPECT_NE(proc_record("digest_null-generic").find("type         : shash\n"
                                                      "blocksize    : 1\n"
                                                      "digestsize   : 0\n"),
              std::string::npos);
}

}  // namespace

namespace {

// An asynchronous hash whose digest and update finish later: the test
// completes the parked request.
orvek::ahash_request* parked;

// The work is done and the result written before the request is parked; just the report of
// completion is held back. The test decides when that arrives.
int later_digest(orvek::ahash_request* req)
{
    a_digest(req);
    parked = req;
    return -EINPROGRESS;
}
// The data is absorbed at once, so when the test completes the request the state is ready for a
// final.
int later_update(orvek::ahash_request* req)
{
    a_update(req);
    parked = req;
    return -EINPROGRESS;
}

// Error codes in the order the caller's callback received them, which shows both how often it was
// told and with what.
std::vector<int> completions;
void record_completion(void*, int err) { completions.push_back(err); }

TEST(Ahash, SubRequestsCompleteAsynchronously)
{
    pages mem;
    ahash_rec rec("later-hash");
    // The replacements go in before registration, so the front end sees them from the start. Init
    // and final stay the immediate versions.
    rec.alg.digest = later_digest;
    rec.alg.update = later_update;
    rec.alg.halg.base.flags = orvek::ALG_ASYNC;
    ASSERT_EQ(orvek::crypto_register_ahash(&rec.alg), 0);
    orvek::crypto_ahash* tfm = orvek::crypto_alloc_ahash("later-hash", 0, 0);
    ASSERT_FALSE(orvek::IS_ERR(tfm));
    request r(tfm);
    // Replaces the empty callback that request installed; without it there would be nothing to
    // record the completions.
    orvek::ahash_request_set_callback(r.req, orvek::TFM_REQ_MAY_SLEEP, record_completion, nullptr);
    orvek::scatterlist sg;
    orvek::sg_init_one(&sg, mem.base + 4000, 300);
    alignas(8) u8 buf[DIGEST + 8];
    std::vector<u8> want = model_digest(mem.base + 4000, 300);

    // A misaligned digest: the sub-request is parked, and its completion
    // delivers the digest to the caller's address.
    std::memset(buf, 0xee, sizeof buf);
    orvek::ahash_request_set_crypt(r.req, &sg, buf + 1, 300);
    completions.clear();
    parked = nullptr;
    EXPECT_EQ(orvek::crypto_ahash_digest(r.req), -EINPROGRESS);
    ASSERT_NE(parked, nullptr);
    // The parked request must be the front end's sub-request, because the result at buf + 1 misses
    // the 4-byte boundary.
    EXPECT_NE(parked, r.req);
    EXPECT_EQ(r.req->priv, parked);
    // The caller hears of it, but the sub-request has to stay attached; releasing it now would
    // leave the real completion below with a freed request.
    parked->base.complete(parked->base.data, -EINPROGRESS);  // a notification only
    EXPECT_EQ(r.req->priv, parked);
    // The real completion: the digest is copied to buf + 1, the sub-request detached and the
    // caller told.
    parked->base.complete(parked->base.data, 0);
    EXPECT_EQ(completions, (std::vector<int>{-EINPROGRESS, 0}));
    EXPECT_EQ(r.req->priv, nullptr);
    EXPECT_EQ(std::vector<u8>(buf + 1, buf + 1 + DIGEST), want);

    // The default finup: the update finishes later, then the final runs
    // and the caller is told once.
    orvek::sg_init_one(&sg, mem.base + 4000, 100);
    orvek::ahash_request_set_crypt(r.req, &sg, buf, 100);
    ASSERT_EQ(orvek::crypto_ahash_init(r.req), 0);
    parked = nullptr;
    ASSERT_EQ(orvek::crypto_ahash_update(r.req), -EINPROGRESS);
    // A plain update needs no result buffer, so it runs on the caller's own request and completes
    // to the caller's callback directly.
    ASSERT_EQ(parked, r.req);
    parked->base.complete(parked->base.data, 0);
    orvek::sg_init_one(&sg, mem.base + 4100, 200);
    orvek::ahash_request_set_crypt(r.req, &sg, buf, 200);
    // Drops the entry that the completed update just made, so the count below covers the finup
    // alone.
    completions.clear();
    parked = nullptr;
    std::memset(buf, 0xee, sizeof buf);
    EXPECT_EQ(orvek::crypto_ahash_finup(r.req), -EINPROGRESS);
    ASSERT_NE(parked, nullptr);
    // Completing the update makes the front end run the final, which this hash finishes at once.
    parked->base.complete(parked->base.data, 0);
    // A single entry: the end of the inner update must not reach the caller as a completion of its
    // own.
    EXPECT_EQ(completions, (std::vector<int>{0}));
    EXPECT_EQ(r.req->priv, nullptr);
    EXPECT_EQ(std::vector<u8>(buf, buf + DIGEST), want);
    orvek::crypto_free_ahash(tfm);
    orvek::crypto_unregister_ahash(&rec.alg);
}

}  // namespace
