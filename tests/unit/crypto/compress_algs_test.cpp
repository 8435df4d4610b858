// The built-in compressors: "deflate", "zlib-deflate", "lzo", "lzo-rle"
// and "zstd", through the compression front end and, as synchronous
// compressors, through the request front end. Their streams decode with
// the reference implementations (Python's zlib, the zstd tool) and the
// references' streams with them; every failure is -EINVAL with the
// produced length untouched; zlib_inflate_blob decodes one raw stream.
#include "crypto_support.h"

#include <random>

#include <orvek/crypto/acompress.h>
#include <orvek/crypto/scatterwalk.h>
#include <orvek/lzo.h>
#include <orvek/scatterlist.h>
#include <orvek/slab.h>
#include <orvek/zlib.h>
#include <orvek/zstd.h>

#include "support/python_oracle.h"

namespace {

// Steer the vzalloc wrapper below. With both at 0 each call goes through. With passes 1 and
// failures 1 the first call goes through, the second returns null and the third goes through
// again. They are globals, so a test that sets them has to put them back to 0.
int vzalloc_passes;    // vzalloc calls to let through before refusing
int vzalloc_failures;  // vzalloc calls still to refuse

}  // namespace

// These names follow the linker's --wrap option: calls to the wrapped symbol land in __wrap_ and
// __real_ reaches the real function. The rest is the mangled form of orvek::vzalloc(unsigned
// long), so a change to its name, namespace or parameter type has to be carried into both.
extern "C" void* __real__ZN5orvek7vzallocEm(unsigned long size);
extern "C" void* __wrap__ZN5orvek7vzallocEm(unsigned long size)
{
    // Passes are used up first, which lets a test refuse a later allocation rather than the first.
    if (vzalloc_passes > 0) {
        --vzalloc_passes;
    } else if (vzalloc_failures > 0) {
        --vzalloc_failures;
        return nullptr;
    }
    return __real__ZN5orvek7vzallocEm(size);
}

namespace {

using namespace crypto_test;
using orvek::u8;
using bytes = std::vector<u8>;

std::vector<std::string> oracle(const std::vector<std::string>& requests)
{
    return testsupport::python_oracle(ORVEK_PYTHON3, ORVEK_COMPRESS_ORACLE, requests);
}
std::string hex(const bytes& b) { return testsupport::oracle_hex(b.data(), b.size()); }
bytes unhex(const std::string& s) { return testsupport::oracle_unhex(s); }

bytes random_bytes(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    bytes b(n);
    for (auto& c : b)
        c = u8(rng());
    return b;
}

bytes text(size_t n)
{
    static const char* const words[] = {"flash ", "erase ", "block ", "node ", "inode ", "page ", "leb ", "\n"};
    std::mt19937 rng(5);
    bytes b;
    // Both loops check the size, so the last word is cut where needed and the result has exactly n
    // bytes. The fixed seed makes a shorter text a prefix of a longer one.
    while (b.size() < n)
        for (const char* w = words[rng() % 8]; *w && b.size() < n; ++w)
            b.push_back(u8(*w));
    return b;
}

struct sample {
    const char* name;
    bytes data;
};

// Data-node sized inputs as the file system hands them over, and larger.
const std::vector<sample>& samples()
{
    // Built once and shared, so tests may call samples() repeatedly and match entries by index.
    // Tests that send several oracle requests per sample count on this order staying fixed.
    static const std::vector<sample> s = [] {
        bytes mixed = text(4096);
        // 1500 zero bytes in the middle of text give a long run between ordinary data, the case
        // the run-length form of LZO treats specially.
        std::fill(mixed.begin() + 1000, mixed.begin() + 2500, 0);
        return std::vector<sample>{
            {"one byte", {0x5a}},
            {"text node", text(4096)},
            {"zero node", bytes(4096, 0)},
            {"mixed node", mixed},
            {"random node", random_bytes(4096, 3)},
            {"text 100k", text(100000)},
        };
    }();
    return s;
}

// Runs one compress-kind call on heap copies of exactly the input's and the
// capacity's size. *dlen is set to the capacity first.
int run(orvek::crypto_tfm* tfm, bool compress, const bytes& in, size_t capacity, bytes* out, unsigned* dlen)
{
    // Sized to the byte, so that a memory checker can see an access past the end. An empty input
    // still gets one byte, leaving a pointer to real storage.
    std::unique_ptr<u8[]> src(new u8[in.size() ? in.size() : 1]);
    std::copy(in.begin(), in.end(), src.get());
    std::unique_ptr<u8[]> dst(new u8[capacity ? capacity : 1]);
    *dlen = unsigned(capacity);
    // dlen goes in as the capacity and comes out as the produced length. Tests compare it after a
    // failure too, so it is handed on as the call left it.
    int ret = compress ? orvek::crypto_comp_compress(tfm, src.get(), unsigned(in.size()), dst.get(), dlen)
                       : orvek::crypto_comp_decompress(tfm, src.get(), unsigned(in.size()), dst.get(), dlen);
    if (ret == 0 && out)
        out->assign(dst.get(), dst.get() + *dlen);
    return ret;
}

struct comp_tfm {
    orvek::crypto_tfm* tfm;
    // The pair 2 and 0xf limits the lookup to the compression kind. zlib-deflate, which exists
    // only in the synchronous form, is not found with it.
    explicit comp_tfm(const char* name) : tfm(orvek::crypto_alloc_base(name, 2, 0xf)) {}
    ~comp_tfm() { orvek::crypto_free_tfm(tfm); }
    bytes compress(const bytes& in)
    {
        bytes out;
        unsigned dlen;
        // Twice the input plus 1024 leaves room for data that grows when packed: one byte gets
        // 1026, a 4096-byte node 9216.
        EXPECT_EQ(run(tfm, true, in, in.size() * 2 + 1024, &out, &dlen), 0);
        return out;
    }
};

// A request-front-end transform over the synchronous form, with one request.
struct acomp_tfm {
    orvek::crypto_acomp* tfm;
    orvek::acomp_req* req = nullptr;
    explicit acomp_tfm(const char* name) : tfm(orvek::crypto_alloc_acomp(name, 0, 0))
    {
        // req stays null when either allocation fails, so tests check it before making a call.
        if (!orvek::IS_ERR(tfm))
            req = orvek::acomp_request_alloc(tfm);
    }
    ~acomp_tfm()
    {
        if (req)
            orvek::acomp_request_free(req);
        if (!orvek::IS_ERR(tfm))
            orvek::crypto_free_acomp(tfm);
    }
    // One call into a destination of `capacity` bytes; *out gets the
    // produced bytes on success.
    int call(bool compress, const bytes& in, unsigned capacity, bytes* out)
    {
        // The extra byte keeps a zero length from becoming a zero-sized allocation; the
        // scatterlists below cover only the real lengths.
        u8* src = static_cast<u8*>(orvek::kmalloc(in.size() + 1, orvek::GFP_KERNEL));
        u8* dst = static_cast<u8*>(orvek::kmalloc(capacity + 1, orvek::GFP_KERNEL));
        std::copy(in.begin(), in.end(), src);
        orvek::scatterlist s, d;
        orvek::sg_init_one(&s, src, unsigned(in.size()));
        orvek::sg_init_one(&d, dst, capacity);
        orvek::acomp_request_set_params(req, &s, &d, unsigned(in.size()), capacity);
        int ret = compress ? orvek::crypto_acomp_compress(req) : orvek::crypto_acomp_decompress(req);
        if (ret == 0 && out)
            out->assign(dst, dst + req->dlen);
        orvek::kfree(src);
        orvek::kfree(dst);
        return ret;
    }
};

// The first list feeds the parameterised suite, which needs both kinds under one name, so
// zlib-deflate appears only in the second.
const char* const comp_algs[] = {"deflate", "lzo", "lzo-rle", "zstd"};
const char* const scomp_algs[] = {"deflate", "zlib-deflate", "lzo", "lzo-rle", "zstd"};

TEST(CompressAlgs, TheFileSystemsTransformsAreFoundByName)
{
    struct row {
        const char* name;
        const char* driver;
    } rows[] = {{"lzo", "lzo-generic"}, {"deflate", "deflate-generic"}, {"zstd", "zstd-generic"},
                {"lzo-rle", "lzo-rle-generic"}, {"lzo-generic", "lzo-generic"}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        orvek::crypto_tfm* tfm = orvek::crypto_alloc_base(r.name, 2, 0xf);
        ASSERT_FALSE(orvek::IS_ERR(tfm)) << err_of(tfm);
        EXPECT_STREQ(tfm->alg->driver_name, r.driver);
        EXPECT_EQ(tfm->alg->block_size, 0u);
        EXPECT_EQ(tfm->alg->priority, 0);
        orvek::crypto_free_tfm(tfm);
        EXPECT_NE(proc_record(r.driver).find("type         : compression\n"), std::string::npos);
    }
    // There is no compression-kind zlib-deflate, only the synchronous one.
    EXPECT_EQ(err_of(orvek::crypto_alloc_base("zlib-deflate", 2, 0xf)), -ENOENT);
    for (const char* name : scomp_algs) {
        SCOPED_TRACE(name);
        acomp_tfm a(name);
        ASSERT_FALSE(orvek::IS_ERR(a.tfm)) << err_of(a.tfm);
        EXPECT_EQ(std::string(a.tfm->base.alg->driver_name), std::string(name) + "-scomp");
        EXPECT_NE(a.req, nullptr);
    }
}

class CompressAlg : public ::testing::TestWithParam<const char*> {};

TEST_P(CompressAlg, RoundTripsAndFailsWithEinvalLeavingTheLength)
{
    comp_tfm t(GetParam());
    ASSERT_FALSE(orvek::IS_ERR(t.tfm));
    for (const sample& s : samples()) {
        SCOPED_TRACE(s.name);
        const bytes packed = t.compress(s.data);
        ASSERT_FALSE(packed.empty());
        bytes out;
        unsigned dlen;
        ASSERT_EQ(run(t.tfm, false, packed, s.data.size(), &out, &dlen), 0);
        EXPECT_EQ(out, s.data);
        // Too little room to compress or to decompress into.
        for (size_t cap : {packed.size() - 1, packed.size() / 2, size_t(1)}) {
            // Compression with ample room took packed.size() bytes, so one byte less is already
            // too few. The length must still read as the capacity that went in.
            EXPECT_EQ(run(t.tfm, true, s.data, cap, nullptr, &dlen), -EINVAL) << cap;
            EXPECT_EQ(dlen, cap);
        }
        EXPECT_EQ(run(t.tfm, false, packed, s.data.size() - 1, nullptr, &dlen), -EINVAL);
        EXPECT_EQ(dlen, s.data.size() - 1);
        // Cut short, or damaged.
        for (size_t cut : {packed.size() - 1, packed.size() / 2, size_t(1)}) {
            EXPECT_EQ(run(t.tfm, false, bytes(packed.begin(), packed.begin() + cut), s.data.size(), nullptr, &dlen),
                      -EINVAL) << cut;
            EXPECT_EQ(dlen, s.data.size());
        }
        bytes bad = packed;
        for (size_t i = 0; i < bad.size(); ++i)
            bad[i] = u8(~bad[i]);
        EXPECT_EQ(run(t.tfm, false, bad, s.data.size(), nullptr, &dlen), -EINVAL);
        EXPECT_EQ(dlen, s.data.size());
    }
    // No input: no DEFLATE or LZO stream; an empty source holds no zstd
    // frame and decodes to nothing.
    unsigned dlen;
    const bool zstd = std::string(GetParam()) == "zstd";
    // The length tells the two outcomes apart: zstd succeeds and sets it to 0, the others fail and
    // leave the 100.
    EXPECT_EQ(run(t.tfm, false, {}, 100, nullptr, &dlen), zstd ? 0 : -EINVAL);
    EXPECT_EQ(dlen, zstd ? 0u : 100u);
}

TEST_P(CompressAlg, TheSynchronousFormThroughRequestsMatches)
{
    comp_tfm t(GetParam());
    acomp_tfm a(GetParam());
    ASSERT_FALSE(orvek::IS_ERR(a.tfm));
    ASSERT_NE(a.req, nullptr);
    for (const sample& s : samples()) {
        SCOPED_TRACE(s.name);
        bytes packed, out;
        ASSERT_EQ(a.call(true, s.data, unsigned(s.data.size() * 2 + 1024), &packed), 0);
        // Both front ends must give identical bytes, not just streams that decode to the same
        // data.
        EXPECT_EQ(packed, t.compress(s.data));
        ASSERT_EQ(a.call(false, packed, unsigned(s.data.size()), &out), 0);
        EXPECT_EQ(out, s.data);
        EXPECT_EQ(a.call(true, s.data, unsigned(packed.size() - 1), nullptr), -EINVAL);
        EXPECT_EQ(a.call(false, bytes(packed.begin(), packed.end() - 1), unsigned(s.data.size()), nullptr), -EINVAL);
    }
}

INSTANTIATE_TEST_SUITE_P(Algs, CompressAlg, ::testing::ValuesIn(comp_algs),
                         [](const auto& info) {
                             // GoogleTest allows only letters, digits and underscores in these
                             // names, so lzo-rle becomes lzo_rle.
                             std::string n = info.param;
                             std::replace(n.begin(), n.end(), '-', '_');
                             return n;
                         });

TEST(CompressAlgs, DeflateStreamsAreRawAndZlibDeflateStreamsWrapped)
{
    comp_tfm raw("deflate");
    acomp_tfm zlib("zlib-deflate");
    ASSERT_NE(zlib.req, nullptr);
    std::vector<std::string> requests;
    std::vector<bytes> wrapped;
    // Two requests per sample, raw then wrapped, so answer 2 * i is the raw one and 2 * i + 1 the
    // wrapped one. A negative window size means no zlib framing, and its magnitude is the base-2
    // logarithm: 11 is 2048 bytes.
    for (const sample& s : samples()) {
        requests.push_back("inflate -11 " + hex(raw.compress(s.data)));
        bytes z;
        EXPECT_EQ(zlib.call(true, s.data, unsigned(s.data.size() * 2 + 1024), &z), 0);
        wrapped.push_back(z);
        requests.push_back("inflate 15 " + hex(z));
    }
    const std::vector<std::string> answers = oracle(requests);
    for (size_t i = 0; i < samples().size(); ++i) {
        SCOPED_TRACE(samples()[i].name);
        EXPECT_EQ(answers[2 * i], hex(samples()[i].data));
        EXPECT_EQ(answers[2 * i + 1], hex(samples()[i].data));
        // A zlib header (deflate, 32 KiB window, its check bits) and an
        // Adler-32 trailer, which the raw form lacks.
        const bytes& z = wrapped[i];
        // Two header bytes and four trailer bytes are the least a wrapped stream can have, and the
        // checks below index both ends.
        ASSERT_GE(z.size(), 6u);
        EXPECT_EQ(z[0], 0x78);
        // The first two bytes, read as a big-endian number, must divide by 31: 0x789c is 30876, or
        // 31 * 996.
        EXPECT_EQ((z[0] << 8 | z[1]) % 31, 0);
        const bytes& d = samples()[i].data;
        // Adler-32 computed here by hand. For the single byte 0x5a, a becomes 1 + 90 = 91 and b 0
        // + 91 = 91, giving 0x005b005b. The trailer stores it most significant byte first.
        unsigned a = 1, b = 0;
        for (u8 c : d) {
            a = (a + c) % 65521;
            b = (b + a) % 65521;
        }
        const unsigned adler = b << 16 | a;
        EXPECT_EQ(unsigned(z[z.size() - 4]) << 24 | z[z.size() - 3] << 16 | z[z.size() - 2] << 8 | z[z.size() - 1],
                  adler);
    }
}

TEST(CompressAlgs, ReferenceDeflateStreamsDecode)
{
    comp_tfm raw("deflate");
    acomp_tfm zlib("zlib-deflate");
    ASSERT_NE(zlib.req, nullptr);
    std::vector<std::string> requests;
    for (const sample& s : samples()) {
        for (int level : {1, 6, 9}) {
            requests.push_back("deflate -11 " + std::to_string(level) + " " + hex(s.data));
            requests.push_back("deflate 15 " + std::to_string(level) + " " + hex(s.data));
        }
    }
    const std::vector<std::string> answers = oracle(requests);
    // Each sample has three levels of two streams, six answers, hence i / 6. At i = 8 that is
    // sample 1 at level 6, with the raw stream at 8 and the wrapped one at 9.
    for (size_t i = 0; i < answers.size(); i += 2) {
        const sample& s = samples()[i / 6];
        SCOPED_TRACE(std::string(s.name) + " " + std::to_string(i));
        // The raw streams end exactly at the end of the input.
        bytes out;
        unsigned dlen;
        EXPECT_EQ(run(raw.tfm, false, unhex(answers[i]), s.data.size(), &out, &dlen), 0);
        EXPECT_EQ(out, s.data);
        out.clear();
        EXPECT_EQ(zlib.call(false, unhex(answers[i + 1]), unsigned(s.data.size()), &out), 0);
        EXPECT_EQ(out, s.data);
        // Each form refuses the other's framing.
        EXPECT_EQ(run(raw.tfm, false, unhex(answers[i + 1]), s.data.size(), nullptr, &dlen), -EINVAL);
        EXPECT_EQ(zlib.call(false, unhex(answers[i]), unsigned(s.data.size()), nullptr), -EINVAL);
    }
}

// A raw stream whose last byte is a zero the decoder has not been given
// still ends: the decoder is fed one zero byte when it wants more after
// the whole input. A short input's fixed-code block ends in such a byte.
TEST(CompressAlgs, RawStreamShortOfAFinalZeroByteStillEnds)
{
    comp_tfm raw("deflate");
    const bytes data = text(100);
    const bytes packed = unhex(oracle({"deflate -11 6 " + hex(data)})[0]);
    // The rest of the test depends on this: dropping the last byte must drop a zero.
    ASSERT_EQ(packed.back(), 0);
    // The byte is fed only while output room remains.
    bytes out;
    unsigned dlen;
    EXPECT_EQ(run(raw.tfm, false, bytes(packed.begin(), packed.end() - 1), data.size() + 1, &out, &dlen), 0);
    EXPECT_EQ(out, data);
    // Same stream, but the 100 bytes of text fill the output, so nothing is fed and the stream
    // counts as cut short. The call above had room for 101.
    EXPECT_EQ(run(raw.tfm, false, bytes(packed.begin(), packed.end() - 1), data.size(), nullptr, &dlen), -EINVAL);
    // Further short is a stream cut short.
    EXPECT_EQ(run(raw.tfm, false, bytes(packed.begin(), packed.end() - 3), data.size(), nullptr, &dlen), -EINVAL);
    EXPECT_EQ(dlen, data.size());
}

TEST(CompressAlgs, ZstdFramesToAndFromTheTool)
{
    comp_tfm z("zstd");
    std::vector<std::string> requests;
    // Three requests per sample: the transform's own frame for the tool to decode at 3 * i, then
    // the tool's frames at levels 3 and 19, which j picks below.
    for (const sample& s : samples()) {
        requests.push_back("unzstd " + hex(z.compress(s.data)));
        requests.push_back("zstd 3 " + hex(s.data));
        requests.push_back("zstd 19 " + hex(s.data));
    }
    const std::vector<std::string> answers = oracle(requests);
    for (size_t i = 0; i < samples().size(); ++i) {
        const sample& s = samples()[i];
        SCOPED_TRACE(s.name);
        EXPECT_EQ(answers[3 * i], hex(s.data));
        for (size_t j : {1u, 2u}) {
            bytes out;
            unsigned dlen;
            EXPECT_EQ(run(z.tfm, false, unhex(answers[3 * i + j]), s.data.size(), &out, &dlen), 0);
            EXPECT_EQ(out, s.data);
        }
        // The frame records the pledged content size.
        const bytes frame = z.compress(s.data);
        orvek::zstd_frame_header fh{};
        // 0 means the header was read whole; another value is an error or the larger input size
        // wanted.
        ASSERT_EQ(orvek::zstd_get_frame_header(&fh, frame.data(), frame.size()), 0u);
        EXPECT_EQ(fh.frameContentSize, s.data.size());
    }
}

TEST(CompressAlgs, LzoStreamsAreTheLibrarys)
{
    comp_tfm lzo("lzo"), rle("lzo-rle");
    // The work memory size is in bytes and the elements have two, hence the halving.
    std::vector<std::uint16_t> wrkmem(orvek::LZO1X_1_MEM_COMPRESS / 2);
    for (const sample& s : samples()) {
        SCOPED_TRACE(s.name);
        for (int version : {0, 1}) {
            bytes expect(orvek::lzo1x_worst_compress(s.data.size()));
            size_t len = expect.size();
            // Version 0 is the plain format and 1 the run-length one. len goes in as the buffer
            // size and comes out as the stream length, to which the buffer is cut before
            // comparing.
            ASSERT_EQ(orvek::lzogeneric1x_1_compress(s.data.data(), s.data.size(), expect.data(), &len,
                                                     wrkmem.data(), version), 0);
            expect.resize(len);
            comp_tfm& t = version ? rle : lzo;
            comp_tfm& other = version ? lzo : rle;
            const bytes packed = t.compress(s.data);
            EXPECT_EQ(packed, expect);
            // One decoder for both formats.
            bytes out;
            unsigned dlen;
            EXPECT_EQ(run(other.tfm, false, packed, s.data.size(), &out, &dlen), 0);
            EXPECT_EQ(out, s.data);
        }
    }
}

TEST(CompressAlgs, InflateBlobDecodesOneRawStream)
{
    const bytes data = text(20000);
    const std::vector<std::string> answers =
        oracle({"deflate -15 9 " + hex(data), "gzip " + hex(data), "deflate 15 9 " + hex(data)});
    const bytes raw = unhex(answers[0]);
    bytes out(data.size());
    // Unlike with the transforms, success is the decoded length, 20000 here, and not 0.
    EXPECT_EQ(orvek::zlib_inflate_blob(out.data(), unsigned(out.size()), raw.data(), unsigned(raw.size())),
              int(data.size()));
    EXPECT_EQ(out, data);
    struct row {
        const char* what;
        bytes in;
        size_t room;
    } rows[] = {
        {"gzip member", unhex(answers[1]), data.size()},
        {"zlib stream", unhex(answers[2]), data.size()},
        {"cut short", bytes(raw.begin(), raw.end() - 10), data.size()},
        {"too little room", raw, data.size() - 1},
        {"no input", {}, data.size()},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(orvek::zlib_inflate_blob(out.data(), unsigned(r.room), r.in.data(), unsigned(r.in.size())),
                  -EINVAL);
    }
}

TEST(CompressAlgs, SetUpFailuresFreeWhatWasTaken)
{
    // deflate and zstd take two workspaces each; refusing either fails the
    // transform and the synchronous context with -ENOMEM, and the next try
    // works.
    for (const char* name : {"deflate", "zstd"}) {
        // 0 refuses the first workspace; 1 grants the first and refuses the second, so the error
        // path has something to free.
        for (int passes : {0, 1}) {
            SCOPED_TRACE(std::string(name) + " " + std::to_string(passes));
            vzalloc_passes = passes;
            vzalloc_failures = 1;
            EXPECT_EQ(err_of(orvek::crypto_alloc_base(name, 2, 0xf)), -ENOMEM);
            // A count of 0 shows that the refusal was really used; otherwise the error could have
            // another cause.
            EXPECT_EQ(vzalloc_failures, 0);
            orvek::crypto_acomp* a = orvek::crypto_alloc_acomp(name, 0, 0);
            // Allocating the transform succeeds with nothing refused. Workspaces are taken with
            // the request, so the refusal is set up again for that step.
            ASSERT_FALSE(orvek::IS_ERR(a));
            vzalloc_passes = passes;
            vzalloc_failures = 1;
            EXPECT_EQ(orvek::acomp_request_alloc(a), nullptr);
            EXPECT_EQ(vzalloc_failures, 0);
            // Reset even if the check above failed, so a leftover refusal cannot spoil the next
            // try.
            vzalloc_failures = 0;
            orvek::acomp_req* req = orvek::acomp_request_alloc(a);
            EXPECT_NE(req, nullptr);
            orvek::acomp_request_free(req);
            orvek::crypto_free_acomp(a);
            comp_tfm t(name);
            EXPECT_FALSE(orvek::IS_ERR(t.tfm));
        }
    }
    vzalloc_passes = vzalloc_failures = 0;
}

}  // namespace
