// The compressor registry, rtime and lzma: payloads of mkfs.jffs2 images
// decode to the tree's bytes, lzma payloads decode with python3's raw LZMA1
// decoder, the fallback from lzma to rtime to plain data, the "none" mode,
// and the types no compressor handles.
#include <cstdio>
#include <random>

#include "compr.h"
#include "jffs2_support.h"

namespace {

using namespace jffs2_test;

// The compressors are those the file system's start-up registered at boot.
class Jffs2Compr : public ::testing::Test {
protected:
    jffs2_sb_info c{};
};

std::vector<u8> noise(size_t n, u32 seed)
{
    std::mt19937 rnd(seed);
    std::vector<u8> v(n);
    for (auto& b : v)
        b = u8(rnd());
    return v;
}

std::vector<u8> text_page(u32 seed)
{
    std::string s;
    for (u32 i = 0; s.size() < 4096; i++)
        s += "line " + std::to_string(i * seed) + " of a page of text in the log\n";
    return std::vector<u8>(s.begin(), s.begin() + 4096);
}

// One compression: type, payload and what it represents.
struct packed {
    u16 type;
    std::vector<u8> payload;
    u32 datalen;
    bool in_place;
};

packed compress(jffs2_sb_info* c, std::vector<u8>& in, u32 room)
{
    packed p{};
    in_task([&] {
        u8* out = nullptr;
        u32 dlen = u32(in.size()), clen = room;
        p.type = jffs2_compress(c, nullptr, in.data(), &out, &dlen, &clen);
        p.payload.assign(out, out + clen);
        p.datalen = dlen;
        p.in_place = out == in.data();
        jffs2_free_comprbuf(out, in.data());
    });
    return p;
}

int decompress(jffs2_sb_info* c, u16 type, std::vector<u8> payload, std::vector<u8>& out)
{
    int ret = 0;
    in_task([&] {
        ret = jffs2_decompress(c, nullptr, type, payload.data(), out.data(), u32(payload.size()), u32(out.size()));
    });
    return ret;
}

std::vector<u8> rtime_of(const std::vector<std::pair<u8, u8>>& pairs)
{
    std::vector<u8> v;
    for (auto [lit, rep] : pairs) {
        v.push_back(lit);
        v.push_back(rep);
    }
    return v;
}

TEST_F(Jffs2Compr, RtimeOfIdenticalBytesIsSixteenFullPairs)
{
    std::vector<u8> page(4096, 0x5a);
    // Room for rtime only: lzma's shortest output of a page is larger.
    std::vector<u8> want;
    for (int i = 0; i < 16; i++)
        want.insert(want.end(), {0x5a, 255});
    u8* out = nullptr;
    u32 dlen = 4096, clen = 4096;
    in_task([&] { EXPECT_EQ(jffs2_selected_compress(JFFS2_COMPR_RTIME, page.data(), &out, &dlen, &clen), 2); });
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(dlen, 4096u);
    EXPECT_EQ(std::vector<u8>(out, out + clen), want);
    kfree(out);
    std::vector<u8> back(4096);
    EXPECT_EQ(decompress(&c, JFFS2_COMPR_RTIME, want, back), 0);
    EXPECT_EQ(back, page);
}

TEST_F(Jffs2Compr, RtimeFailsWhereNothingIsGained)
{
    std::vector<u8> distinct(256);
    for (int i = 0; i < 256; i++)
        distinct[i] = u8(i);
    struct {
        std::vector<u8> in;
        u32 room;
    } cases[] = {
        {{7}, 64},
        {{7, 7}, 64},  // "7,1" is as long as the input
        {distinct, 1024},
        {std::vector<u8>(100, 1), 3},  // room of 3 bytes or less
        {{}, 64},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.in.size());
        u8* out = nullptr;
        u32 dlen = u32(k.in.size()), clen = k.room;
        in_task([&] { EXPECT_EQ(jffs2_selected_compress(JFFS2_COMPR_RTIME, k.in.data(), &out, &dlen, &clen), 0); });
        EXPECT_EQ(dlen, k.in.size());
        EXPECT_EQ(clen, k.room);
    }
}

TEST_F(Jffs2Compr, RtimeCutsItsInputToTheRoom)
{
    // Each pair covers 256 bytes; room for 4 pairs (out <= room - 2 goes on
    // while a pair fits).
    std::vector<u8> page(4096, 0);
    u8* out = nullptr;
    u32 dlen = 4096, clen = 9;
    in_task([&] { ASSERT_EQ(jffs2_selected_compress(JFFS2_COMPR_RTIME, page.data(), &out, &dlen, &clen), 2); });
    EXPECT_EQ(clen, 8u);
    EXPECT_EQ(dlen, 4u * 256);
    std::vector<u8> back(dlen);
    EXPECT_EQ(decompress(&c, JFFS2_COMPR_RTIME, std::vector<u8>(out, out + clen), back), 0);
    EXPECT_EQ(back, std::vector<u8>(dlen, 0));
    kfree(out);
}

TEST_F(Jffs2Compr, RtimeDecodingOfDamagedPayloads)
{
    struct {
        const char* what;
        std::vector<u8> payload;  // exactly as long as it is: reading past it is caught
        u32 dsize;
        int want;
    } cases[] = {
        {"overlapping repeat", rtime_of({{'a', 0}, {'b', 0}, {'a', 5}}), 8, 0},
        {"repeat past the end", rtime_of({{'a', 0}, {'a', 9}}), 8, 1},
        {"payload ends early", rtime_of({{'a', 0}, {'b', 0}}), 5, 1},
        {"odd byte at the end", {'a', 0, 'b'}, 3, 1},
        {"empty payload", {}, 1, 1},
        {"no output owed", {}, 0, 0},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.what);
        std::vector<u8>* p = new std::vector<u8>(k.payload);
        std::vector<u8> out(k.dsize);
        int ret = 0;
        in_task([&] {
            ret = jffs2_decompress(&c, nullptr, JFFS2_COMPR_RTIME, p->empty() ? nullptr : p->data(), out.data(),
                                   u32(p->size()), k.dsize);
        });
        EXPECT_EQ(ret, k.want);
        delete p;
    }
    // The overlapping copy repeats "ab" forward.
    std::vector<u8> out(8);
    ASSERT_EQ(decompress(&c, JFFS2_COMPR_RTIME, rtime_of({{'a', 0}, {'b', 0}, {'a', 5}}), out), 0);
    EXPECT_EQ(std::string(out.begin(), out.end()), "abababab");
}

// Every rtime payload of an image mkfs.jffs2 made without zlib decodes to
// the bytes of the tree's file at the node's offset.
TEST_F(Jffs2Compr, RtimePayloadsOfMkfsImagesDecodeToTheTree)
{
    image img = load_image("nor64_rtime");
    ASSERT_FALSE(img.bytes.empty());
    int rtime_nodes = 0;
    for (const node_line& n : img.nodes) {
        if (n.dirent || !n.dsize)
            continue;
        jffs2_raw_inode ri;
        std::memcpy(&ri, &img.bytes[n.ofs], sizeof(ri));
        const inode_line& in = img.inodes.at(n.owner);
        if (in.content.empty())
            continue;
        std::vector<u8> file = read_file(in.content);
        SCOPED_TRACE("ino " + std::to_string(n.owner) + " offset " + std::to_string(n.offset));
        std::vector<u8> payload(&img.bytes[n.ofs + sizeof(ri)], &img.bytes[n.ofs + sizeof(ri) + n.csize]);
        std::vector<u8> out(n.dsize);
        ASSERT_EQ(decompress(&c, u16(ri.compr | ri.usercompr << 8), payload, out), 0);
        ASSERT_LE(n.offset + n.dsize, file.size());
        EXPECT_TRUE(std::equal(out.begin(), out.end(), file.begin() + n.offset));
        rtime_nodes += ri.compr == JFFS2_COMPR_RTIME;
    }
    EXPECT_GT(rtime_nodes, 3);
}

// Pages of several kinds go through lzma; python3's raw LZMA1 decoder gives
// each page back, and so does the kernel's decoder.
TEST_F(Jffs2Compr, LzmaPayloadsDecodeWithTheRawLzma1Decoder)
{
    std::vector<std::vector<u8>> pages = {std::vector<u8>(4096, 0), text_page(1), text_page(7),
                                          std::vector<u8>(4096, 0xff)};
    // A binary-like page: short records with counters and padding.
    std::vector<u8> bin(4096);
    for (size_t i = 0; i < bin.size(); i++)
        bin[i] = i % 16 < 4 ? u8(i / 16) : i % 16 < 8 ? 0x3c : 0;
    pages.push_back(bin);
    // Mixed: half noise, half text; and a short tail page.
    std::vector<u8> mixed = noise(2048, 3);
    std::vector<u8> t = text_page(3);
    mixed.insert(mixed.end(), t.begin(), t.begin() + 2048);
    pages.push_back(mixed);
    pages.push_back(std::vector<u8>(t.begin(), t.begin() + 777));

    std::string path = testing::TempDir() + "jffs2_lzma_payloads.bin";
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    for (auto& page : pages) {
        packed p = compress(&c, page, u32(page.size()));
        ASSERT_EQ(p.type, JFFS2_COMPR_LZMA);
        EXPECT_EQ(p.datalen, page.size());
        EXPECT_LT(p.payload.size(), page.size());
        std::vector<u8> back(page.size());
        EXPECT_EQ(decompress(&c, JFFS2_COMPR_LZMA, p.payload, back), 0);
        EXPECT_EQ(back, page);
        u8 head[8];
        u32 cl = u32(p.payload.size()), dl = u32(page.size());
        for (int i = 0; i < 4; i++) {
            head[i] = u8(cl >> (24 - 8 * i));
            head[4 + i] = u8(dl >> (24 - 8 * i));
        }
        fwrite(head, 1, 8, f);
        fwrite(p.payload.data(), 1, p.payload.size(), f);
        fwrite(page.data(), 1, page.size(), f);
    }
    fclose(f);
    std::string cmd = std::string(ORVEK_PYTHON3) + " " + ORVEK_JFFS2_LZMA_CHECK + " " + path;
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[256] = {};
    std::string all;
    while (fgets(line, sizeof(line), p))
        all += line;
    EXPECT_EQ(pclose(p), 0);
    EXPECT_EQ(all, "ok " + std::to_string(pages.size()) + "\n");
    remove(path.c_str());
}

TEST_F(Jffs2Compr, LzmaRejectsDamagedStreams)
{
    std::vector<u8> page = text_page(5);
    packed p = compress(&c, page, 4096);
    ASSERT_EQ(p.type, JFFS2_COMPR_LZMA);
    std::vector<u8> out(4096);
    // Cut short: the decoder runs out of input before the page is complete.
    EXPECT_NE(decompress(&c, JFFS2_COMPR_LZMA, std::vector<u8>(p.payload.begin(), p.payload.begin() + 10), out), 0);
    // Asked for more than the stream holds.
    std::vector<u8> more(5000);
    EXPECT_NE(decompress(&c, JFFS2_COMPR_LZMA, p.payload, more), 0);
}

TEST_F(Jffs2Compr, FallbackFromLzmaToRtimeToPlain)
{
    // 64 equal bytes: rtime needs 2 bytes, lzma more than the 4 of room.
    std::vector<u8> run(64, 'z');
    packed p = compress(&c, run, 4);
    EXPECT_EQ(p.type, JFFS2_COMPR_RTIME);
    EXPECT_EQ(p.payload, (std::vector<u8>{'z', 63}));
    EXPECT_EQ(p.datalen, 64u);

    // Noise fits neither: stored plain, cut to the room.
    std::vector<u8> rnd = noise(4096, 9);
    p = compress(&c, rnd, 100);
    EXPECT_EQ(p.type, JFFS2_COMPR_NONE);
    EXPECT_TRUE(p.in_place);
    EXPECT_EQ(p.datalen, 100u);
    EXPECT_EQ(p.payload, std::vector<u8>(rnd.begin(), rnd.begin() + 100));

    // Room for all of it: still plain, as neither compressor gains.
    p = compress(&c, rnd, 4096);
    EXPECT_EQ(p.type, JFFS2_COMPR_NONE);
    EXPECT_EQ(p.datalen, 4096u);
    EXPECT_EQ(p.payload.size(), 4096u);
}

TEST_F(Jffs2Compr, NoneModeStoresEverythingPlain)
{
    c.mount_opts.override_compr = true;
    c.mount_opts.compr = JFFS2_COMPR_MODE_NONE;
    std::vector<u8> zeros(4096, 0);
    packed p = compress(&c, zeros, 1000);
    EXPECT_EQ(p.type, JFFS2_COMPR_NONE);
    EXPECT_TRUE(p.in_place);
    EXPECT_EQ(p.datalen, 1000u);
    EXPECT_EQ(p.payload.size(), 1000u);
}

TEST_F(Jffs2Compr, TypesWithoutACompressorGiveEio)
{
    console_capture cap;
    struct {
        u16 type;
        const char* message;
    } cases[] = {
        {3, "jffs2: compression type 0x03 not available"},  {4, "jffs2: compression type 0x04 not available"},
        {5, "jffs2: compression type 0x05 not available"},  {6, "jffs2: compression type 0x06 not available"},
        {7, "jffs2: compression type 0x07 not available"},  {9, "jffs2: compression type 0x09 not available"},
        {0xff, "jffs2: compression type 0xff not available"},
        // Above 6 the high byte counts: lzma with a user byte is unknown.
        {0x108, "jffs2: compression type 0x108 not available"},
        // Up to 6 it does not.
        {0x306, "jffs2: compression type 0x06 not available"},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.type);
        log_text.clear();
        std::vector<u8> out(16);
        EXPECT_EQ(decompress(&c, k.type, std::vector<u8>(8, 0), out), -EIO);
        EXPECT_EQ(cap.count(k.message), 1u) << log_text;
    }
    // The high byte is ignored for rtime, plain and zero fill.
    std::vector<u8> out(4);
    EXPECT_EQ(decompress(&c, 0x0102, rtime_of({{'q', 3}}), out), 0);
    EXPECT_EQ(std::string(out.begin(), out.end()), "qqqq");
    EXPECT_EQ(decompress(&c, 0x7701, {}, out), 0);
    EXPECT_EQ(out, std::vector<u8>(4, 0));
    EXPECT_EQ(decompress(&c, 0x0100, {1, 2, 3, 4}, out), 0);
    EXPECT_EQ(out, (std::vector<u8>{1, 2, 3, 4}));
}

// A default image compresses with zlib (type 6): it mounts, and its
// compressed nodes cannot be expanded.
TEST_F(Jffs2Compr, ZlibImageMountsButItsDataCannotBeRead)
{
    image img = load_image("nor128_zlib");
    auto chip = std::make_unique<flash_model::chip>(
        flash_model::nor((img.bytes.size() / 0x20000 + 2) * 0x20000, 0x20000));
    chip->load_image(img.bytes);
    console_capture cap;
    in_task([&] {
        mounted m(&chip->mtd, true);
        ASSERT_EQ(m.ret, 0);
        int zlib_nodes = 0;
        for (const node_line& n : img.nodes) {
            if (n.dirent || !n.dsize)
                continue;
            jffs2_raw_inode ri;
            std::memcpy(&ri, &img.bytes[n.ofs], sizeof(ri));
            if (ri.compr != 6)
                continue;
            zlib_nodes++;
            std::vector<u8> out(n.dsize);
            EXPECT_EQ(jffs2_decompress(&m.c, nullptr, ri.compr, &img.bytes[n.ofs + sizeof(ri)], out.data(), n.csize,
                                       n.dsize),
                      -EIO);
        }
        EXPECT_GT(zlib_nodes, 0);
        EXPECT_EQ(cap.count("jffs2: compression type 0x06 not available"), size_t(zlib_nodes));
    });
}

// Registration order by priority, the refusals, and a record in use.
jffs2_compressor* self_unregister;
int self_unregister_ret;
std::vector<std::string> calls;

int fail_a(const u8*, u8*, u32*, u32*)
{
    calls.push_back("a");
    return -1;
}
int fail_b(const u8*, u8*, u32*, u32*)
{
    calls.push_back("b");
    self_unregister_ret = jffs2_unregister_compressor(self_unregister);
    return -1;
}

TEST_F(Jffs2Compr, RegistryOrderAndUseCount)
{
    console_capture cap;
    jffs2_compressor nameless{};
    EXPECT_EQ(jffs2_register_compressor(&nameless), -1);
    EXPECT_EQ(cap.count("jffs2: NULL compressor name at registering JFFS2 compressor. Failed."), 1u);

    // "a" at lzma's priority goes after it; "b" between lzma and rtime.
    jffs2_compressor a{{}, JFFS2_LZMA_PRIORITY, "a", 0x40, fail_a, nullptr, 0};
    jffs2_compressor b{{}, 60, "b", 0x41, fail_b, nullptr, 0};
    ASSERT_EQ(jffs2_register_compressor(&b), 0);
    ASSERT_EQ(jffs2_register_compressor(&a), 0);
    self_unregister = &b;
    calls.clear();
    std::vector<u8> rnd = noise(512, 4);
    packed p = compress(&c, rnd, 64);
    EXPECT_EQ(p.type, JFFS2_COMPR_NONE);
    EXPECT_EQ(calls, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(self_unregister_ret, -1);
    EXPECT_EQ(cap.count("jffs2: Compressor module is in use. Unregister failed."), 1u);
    EXPECT_EQ(b.usecount, 0);

    // Only the asked-for id runs.
    calls.clear();
    u8* out = nullptr;
    u32 dlen = 512, clen = 64;
    in_task([&] { EXPECT_EQ(jffs2_selected_compress(0x40, rnd.data(), &out, &dlen, &clen), 0); });
    EXPECT_EQ(calls, (std::vector<std::string>{"a"}));
    EXPECT_EQ(jffs2_unregister_compressor(&a), 0);
    EXPECT_EQ(jffs2_unregister_compressor(&b), 0);
}

}  // namespace
