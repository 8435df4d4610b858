// The raw LZMA encoder and decoder: the flash file system's settings, a
// stream made by the xz tool, bad properties, too little room, truncated or
// damaged input, and the allocator callbacks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include <orvek/lzma.h>

#include "fixtures.h"

namespace {

using deps_test::bytes;
using deps_test::fixture;
using deps_test::prefix;

// The library hands its callbacks the base pointer, which can be cast back because the object
// passed in is a counting_alloc. live is the number of blocks handed out and not yet released, so
// 0 at the end means that nothing leaked.
struct counting_alloc : orvek::ISzAlloc {
    counting_alloc() : orvek::ISzAlloc{alloc, release} {}
    static void* alloc(orvek::ISzAllocPtr p, size_t size)
    {
        // An empty request gets null and is not counted, as there is no block to give back.
        if (!size)
            return nullptr;
        auto* self = const_cast<counting_alloc*>(static_cast<const counting_alloc*>(p));
        self->live++;
        return std::malloc(size);
    }
    // Each call counts down, even for a null block, so the balance only holds if the library
    // releases just what it was given.
    static void release(orvek::ISzAllocPtr p, void* block)
    {
        auto* self = const_cast<counting_alloc*>(static_cast<const counting_alloc*>(p));
        self->live--;
        std::free(block);
    }
    int live = 0;
};

// The flash file system's encoder: level 9, 8 KiB dictionary, lc = lp = pb
// = 0, 273 fast bytes.
struct encoder {
    // The allocator is used while enc is being initialised, so a must stay declared before enc.
    // GoogleTest's ASSERT macros cannot be used in a constructor, so the results are kept in set
    // and written for the tests to check.
    encoder() : enc(orvek::LzmaEnc_Create(&a))
    {
        orvek::CLzmaEncProps props;
        orvek::LzmaEncProps_Init(&props);
        props.level = 9;
        props.dictSize = 8192;
        props.lc = props.lp = props.pb = 0;
        props.fb = 273;
        set = orvek::LzmaEnc_SetProps(enc, &props);
        // The length goes in as the room available, 8, and comes back as the number of bytes
        // written, 5 for LZMA properties.
        orvek::SizeT n = sizeof(props_bytes);
        written = orvek::LzmaEnc_WriteProperties(enc, props_bytes, &n);
        props_len = n;
    }
    // The match finder lies inside the encoder block, so its tables must be released before the
    // block itself. The final count catches anything left behind.
    ~encoder()
    {
        orvek::MatchFinder_Free(&static_cast<orvek::CLzmaEnc*>(enc)->matchFinderBase, &a);
        a.Free(&a, enc);
        EXPECT_EQ(a.live, 0);
    }
    // room is the most the packed data may take. The output is then cut to the length reported and
    // shrunk, so that a decoder reading past its end leaves the heap block. The 0 argument asks
    // for no end marker.
    orvek::SRes encode(const bytes& in, bytes& out, size_t room)
    {
        out.assign(room, 0);
        orvek::SizeT n = room;
        orvek::SRes r = orvek::LzmaEnc_MemEncode(enc, out.data(), &n, in.data(), in.size(), 0, nullptr, &a, &a);
        out.resize(n);
        out.shrink_to_fit();
        return r;
    }
    counting_alloc a;
    orvek::CLzmaEncHandle enc;
    orvek::SRes set, written;
    std::uint8_t props_bytes[8];
    size_t props_len;
};

// out is cut to the bytes really produced, and read is the number of input bytes consumed.
struct decoded {
    orvek::SRes res;
    orvek::ELzmaStatus status;
    bytes out;
    size_t read;
};

// Both lengths go into LzmaDecode as limits and come back as the amounts used. Each call has its
// own allocator, so a leak on an error path also fails the test that caused it.
decoded decode(const bytes& in, size_t out_size, const std::uint8_t* props,
               orvek::ELzmaFinishMode mode = orvek::LZMA_FINISH_ANY, unsigned props_len = 5)
{
    counting_alloc a;
    decoded d{};
    d.out.assign(out_size, 0);
    orvek::SizeT out_len = out_size, in_len = in.size();
    d.res = orvek::LzmaDecode(d.out.data(), &out_len, in.data(), &in_len, props, props_len, mode, &d.status, &a);
    d.out.resize(out_len);
    d.read = in_len;
    EXPECT_EQ(a.live, 0);
    return d;
}

TEST(Lzma, FlashSettingsRoundTripPageByPage)
{
    const bytes data = fixture("data.bin");
    encoder e;
    ASSERT_NE(e.enc, nullptr);
    ASSERT_EQ(e.set, orvek::SZ_OK);
    ASSERT_EQ(e.written, orvek::SZ_OK);
    ASSERT_EQ(e.props_len, 5u);
    // The first byte is (pb * 5 + lp) * 9 + lc, which is 0 here; the other four are the dictionary
    // size in little-endian order, 8192 = 0x2000, hence 00 20 00 00.
    const std::uint8_t expect_props[5] = {0x00, 0x00, 0x20, 0x00, 0x00};
    EXPECT_EQ(0, std::memcmp(e.props_bytes, expect_props, 5));

    size_t packed_total = 0;
    for (size_t at = 0; at < data.size(); at += 4096) {
        SCOPED_TRACE(at);
        // The last page may be shorter than 4096 bytes.
        bytes page(data.begin() + long(at), data.begin() + long(std::min(data.size(), at + 4096)));
        bytes packed;
        orvek::SRes r = e.encode(page, packed, page.size());
        if (r != orvek::SZ_OK) {
            // Incompressible pages do not fit the room they would replace.
            EXPECT_EQ(r, orvek::SZ_ERROR_OUTPUT_EOF);
            // Only pages that start in the last 8192 bytes of the fixture may fail to shrink; a
            // failure any earlier is an error.
            EXPECT_GE(at, data.size() - 8192);
            continue;
        }
        packed_total += packed.size();
        decoded d = decode(packed, page.size(), e.props_bytes);
        ASSERT_EQ(d.res, orvek::SZ_OK);
        // Without an end marker the decoder may only be able to say that the stream might be
        // finished, so the test rules out just the unfinished status.
        EXPECT_NE(d.status, orvek::LZMA_STATUS_NOT_FINISHED);
        EXPECT_EQ(d.out, page);
        EXPECT_EQ(d.read, packed.size());
    }
    EXPECT_LT(packed_total, data.size() / 2);
}

TEST(Lzma, StreamMadeByXzWithEndMarker)
{
    const bytes data = fixture("data.bin");
    const bytes packed = fixture("data.lzma1");
    ASSERT_FALSE(packed.empty());
    const std::uint8_t props[5] = {0x00, 0x00, 0x20, 0x00, 0x00};  // lc=lp=pb=0, 8 KiB
    // LZMA_FINISH_END demands that the stream ends where the output does, so the end marker is
    // consumed too and read covers the whole input.
    decoded d = decode(packed, data.size(), props, orvek::LZMA_FINISH_END);
    ASSERT_EQ(d.res, orvek::SZ_OK);
    EXPECT_EQ(d.out, data);
    EXPECT_EQ(d.read, packed.size());

    // A shorter output than the stream holds: the stream goes on.
    d = decode(packed, 1000, props);
    EXPECT_EQ(d.res, orvek::SZ_OK);
    EXPECT_EQ(d.status, orvek::LZMA_STATUS_NOT_FINISHED);
    EXPECT_EQ(0, std::memcmp(d.out.data(), data.data(), 1000));
    // The same short output is now an error, because the stream does not end after 1000 bytes.
    EXPECT_NE(decode(packed, 1000, props, orvek::LZMA_FINISH_END).res, orvek::SZ_OK);
}

TEST(Lzma, TruncatedAndDamagedInput)
{
    const bytes data = fixture("data.bin");
    const bytes packed = fixture("data.lzma1");
    const std::uint8_t props[5] = {0x00, 0x00, 0x20, 0x00, 0x00};
    // The range decoder needs 5 bytes to start: 0 and 3 fall short, and 5 is just enough to begin.
    // The last two cuts stop in mid-stream and one byte before the end.
    for (size_t cut : {size_t(0), size_t(3), size_t(5), packed.size() / 2, packed.size() - 1}) {
        SCOPED_TRACE(cut);
        decoded d = decode(prefix(packed, cut), data.size(), props);
        // Never a finished stream: an error, or (all output there but the
        // end marker cut off) a stream that goes on.
        EXPECT_TRUE(d.res != orvek::SZ_OK || d.status == orvek::LZMA_STATUS_NOT_FINISHED) << d.res;
        EXPECT_LE(d.read, cut);
    }
    bytes bad = packed;
    bad[bad.size() / 3] ^= 0x10;
    decoded d = decode(bad, data.size(), props);
    // Raw LZMA carries no checksum, so a flipped bit may still decode without an error. What must
    // not happen is success together with the right data.
    EXPECT_FALSE(d.res == orvek::SZ_OK && d.out == data);
}

TEST(Lzma, BadProperties)
{
    const bytes packed = fixture("data.lzma1");
    // The largest valid first byte is (4 * 5 + 4) * 9 + 8 = 224, so 225 is the first value out of
    // range.
    const std::uint8_t too_big[5] = {225, 0, 0x20, 0, 0};
    EXPECT_EQ(decode(packed, 100, too_big).res, orvek::SZ_ERROR_UNSUPPORTED);
    const std::uint8_t ok[5] = {0, 0, 0x20, 0, 0};
    EXPECT_EQ(decode(packed, 100, ok, orvek::LZMA_FINISH_ANY, 4).res, orvek::SZ_ERROR_UNSUPPORTED);

    encoder e;
    orvek::CLzmaEncProps props;
    orvek::LzmaEncProps_Init(&props);
    props.lc = 3;
    props.lp = 2;  // more than 4 literal bits in all
    EXPECT_EQ(orvek::LzmaEnc_SetProps(e.enc, &props), orvek::SZ_ERROR_PARAM);
    // Starting again from the defaults removes the bad lc and lp, so the next refusal can only
    // come from fb, whose limit is 273.
    orvek::LzmaEncProps_Init(&props);
    props.fb = 300;
    EXPECT_EQ(orvek::LzmaEnc_SetProps(e.enc, &props), orvek::SZ_ERROR_PARAM);
    props.fb = 273;
    props.level = 10;
    EXPECT_EQ(orvek::LzmaEnc_SetProps(e.enc, &props), orvek::SZ_ERROR_PARAM);
    // The properties take five bytes, so room for four must be refused.
    orvek::SizeT small = 4;
    std::uint8_t buf[5];
    EXPECT_EQ(orvek::LzmaEnc_WriteProperties(e.enc, buf, &small), orvek::SZ_ERROR_PARAM);
    // The earlier, valid properties are still in force.
    orvek::SizeT n = sizeof(buf);
    ASSERT_EQ(orvek::LzmaEnc_WriteProperties(e.enc, buf, &n), orvek::SZ_OK);
    EXPECT_EQ(0, std::memcmp(buf, e.props_bytes, 5));
}

TEST(Lzma, EndMarkerOnRequest)
{
    // Packed as one stream, 20000 bytes span more than two 8 KiB dictionaries, unlike the single
    // pages of the round trip.
    const bytes data = prefix(fixture("data.bin"), 20000);
    encoder e;
    bytes plain, marked;
    ASSERT_EQ(e.encode(data, plain, data.size()), orvek::SZ_OK);
    marked.assign(data.size(), 0);
    orvek::SizeT n = marked.size();
    // Called directly because encode() has the end marker switched off; the 1 here switches it on.
    ASSERT_EQ(orvek::LzmaEnc_MemEncode(e.enc, marked.data(), &n, data.data(), data.size(), 1, nullptr, &e.a, &e.a),
              orvek::SZ_OK);
    marked.resize(n);
    EXPECT_GT(marked.size(), plain.size());
    // Strict finishing accepts both forms: the plain stream ends exactly at the known output size,
    // the other with its marker.
    for (const bytes* s : {&plain, &marked}) {
        decoded d = decode(*s, data.size(), e.props_bytes, orvek::LZMA_FINISH_END);
        ASSERT_EQ(d.res, orvek::SZ_OK);
        EXPECT_EQ(d.out, data);
    }
}

TEST(Lzma, CreateFailsWhenMemoryIsShort)
{
    // Every allocation fails, and the release callback does nothing because no block was ever
    // handed out.
    orvek::ISzAlloc none{[](orvek::ISzAllocPtr, size_t) -> void* { return nullptr; },
                         [](orvek::ISzAllocPtr, void*) {}};
    EXPECT_EQ(orvek::LzmaEnc_Create(&none), nullptr);
    const bytes packed = fixture("data.lzma1");
    const std::uint8_t props[5] = {0, 0, 0x20, 0, 0};
    bytes out(100);
    orvek::SizeT out_len = out.size(), in_len = packed.size();
    orvek::ELzmaStatus status;
    // decode() brings its own working allocator, so the library is called directly. The properties
    // are valid, which leaves the decoder's own table as the thing that cannot be had.
    EXPECT_EQ(orvek::LzmaDecode(out.data(), &out_len, packed.data(), &in_len, props, 5, orvek::LZMA_FINISH_ANY,
                                &status, &none),
              orvek::SZ_ERROR_MEM);
}

}  // namespace
