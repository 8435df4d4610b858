// Compression of data-node payloads: the length limits per compressor, a
// failing compressor, invalid types, start-up failures that free what was
// made, and the data nodes of mkfs.ubifs images made with each compressor
// read back byte for byte against the tree they were made of.
#include <cstring>
#include <fstream>
#include <map>
#include <set>

#include <orvek/crypto/api.h>

#include "ubifs.h"
#include "ubifs_rig.h"
#include "support/read_rest.h"

// The crypto layer's compressor entry and transform creation, watched: a
// compression can be made to fail or to report a chosen length, and the
// creation of one algorithm's transform can be made to fail.
namespace ctest {
// Zero lets the call through. Any other value is returned in place of the real call, so the output
// buffer and its length stay untouched.
inline int compress_err = 0;
// -1 leaves the length alone. Zero or more replaces the length of a successful compression, while
// the bytes are still those of the real result, so such an output is not fit for decompressing.
inline int compress_len = -1;
// The algorithm's name in the crypto layer, not the UBIFS one: "deflate" makes the zlib compressor
// fail. Empty means that no creation fails.
inline std::string fail_alloc;
inline std::set<void*> live;  // transforms made and not yet freed
}  // namespace ctest

// The names follow the linker's --wrap convention: calls to the function land in __wrap_, and
// __real_ reaches the function itself. The mangled name encodes the parameter types, so a change
// of the signature has to be carried into both names.
extern "C" int __real__ZN5orvek20crypto_comp_compressEPNS_10crypto_tfmEPKhjPhPj(orvek::crypto_tfm* tfm, const orvek::u8* src, unsigned slen, orvek::u8* dst,
                                           unsigned* dlen);
extern "C" int __wrap__ZN5orvek20crypto_comp_compressEPNS_10crypto_tfmEPKhjPhPj(orvek::crypto_tfm* tfm, const orvek::u8* src, unsigned slen, orvek::u8* dst,
                                           unsigned* dlen)
{
    if (ctest::compress_err)
        return ctest::compress_err;
    int ret = __real__ZN5orvek20crypto_comp_compressEPNS_10crypto_tfmEPKhjPhPj(tfm, src, slen, dst, dlen);
    // Only a success gets the chosen length; a real error goes back to the caller with nothing
    // altered.
    if (ret == 0 && ctest::compress_len >= 0)
        *dlen = unsigned(ctest::compress_len);
    return ret;
}
extern "C" orvek::crypto_tfm* __real__ZN5orvek17crypto_alloc_baseEPKcjj(const char* name, orvek::u32 type, orvek::u32 mask);
extern "C" orvek::crypto_tfm* __wrap__ZN5orvek17crypto_alloc_baseEPKcjj(const char* name, orvek::u32 type, orvek::u32 mask)
{
    // The failure is an encoded error pointer, which callers find with IS_ERR, and nothing is
    // added to the live set.
    if (!ctest::fail_alloc.empty() && ctest::fail_alloc == name)
        return orvek::ERR_PTR<orvek::crypto_tfm>(-ENOMEM);
    orvek::crypto_tfm* tfm = __real__ZN5orvek17crypto_alloc_baseEPKcjj(name, type, mask);
    // An error pointer is no transform. Recorded here, it would never be erased, and the check
    // that a failed start-up leaves nothing behind could not pass.
    if (!orvek::IS_ERR(tfm))
        ctest::live.insert(tfm);
    return tfm;
}
extern "C" void __real__ZN5orvek18crypto_destroy_tfmEPvPNS_10crypto_tfmE(void* mem, orvek::crypto_tfm* tfm);
extern "C" void __wrap__ZN5orvek18crypto_destroy_tfmEPvPNS_10crypto_tfmE(void* mem, orvek::crypto_tfm* tfm)
{
    // Erased before the real call frees it, since the address may be handed out again afterwards.
    // A transform unknown to the set, made before the set was last cleared, is simply not found.
    ctest::live.erase(tfm);
    __real__ZN5orvek18crypto_destroy_tfmEPvPNS_10crypto_tfmE(mem, tfm);
}

namespace {

using namespace orvek;
using namespace ubifstest;

// Repeats a nine-letter pattern, so that even 128 bytes can shrink by the 64 that a result has to
// save. The contents depend on the length alone: index 8 is 'd' and index 9 starts over with 'a'.
std::vector<u8> compressible(size_t n)
{
    std::vector<u8> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = u8("abcabcabd"[i % 9]);
    return v;
}

// The hooks are globals that outlive a test, so they go back to pass-through after each one, also
// when an assertion ended it early. The live set is not reset here; the start-up test clears it
// before using it.
struct CompressTest : ::testing::Test {
    void TearDown() override
    {
        ctest::compress_err = 0;
        ctest::compress_len = -1;
        ctest::fail_alloc.clear();
    }
};

// Per compressor: below 128 bytes nothing is compressed; from 128 on a
// compressible block is, and decompresses to what it was.
TEST_F(CompressTest, ShortDataIsStoredAndLongerDataRoundTrips)
{
    for (int type : {UBIFS_COMPR_LZO, UBIFS_COMPR_ZLIB, UBIFS_COMPR_ZSTD}) {
        SCOPED_TRACE(type);
        ASSERT_NE(compr_table[type], nullptr);
        EXPECT_TRUE(ubifs_compr_present(nullptr, type));
        // 127 and 128 are the two sides of the lower length limit, 4096 is a full block.
        struct { int len; bool compressed; } cases[] = {{1, false}, {127, false}, {128, true}, {4096, true}};
        for (const auto& k : cases) {
            SCOPED_TRACE(k.len);
            auto in = compressible(size_t(k.len));
            // The fill byte does not occur in the input, so the comparison below can only succeed
            // on bytes that were really copied.
            std::vector<u8> out(size_t(k.len) + 64, 0xEE);
            // Both are read and written by the call: the length goes in as the room and comes back
            // as the size of the result, the type goes in as the one wanted and comes back as the
            // one used. They need fresh values for each case.
            int out_len = k.len, t = type;
            ubifs_compress(nullptr, in.data(), k.len, out.data(), &out_len, &t);
            if (!k.compressed) {
                EXPECT_EQ(t, UBIFS_COMPR_NONE);
                EXPECT_EQ(out_len, k.len);
                EXPECT_EQ(0, memcmp(out.data(), in.data(), size_t(k.len)));
                continue;
            }
            EXPECT_EQ(t, type);
            // The saving is at least 64 bytes: 128 may become 64 at most, 4096 may become 4032 at
            // most.
            EXPECT_LE(out_len, k.len - 64);
            std::vector<u8> back(4096, 0);
            // The room is a whole block whatever the case, so a returned length of 128 shows that
            // the decompressor reported the real size and did not just leave the value it was
            // given.
            int back_len = 4096;
            ASSERT_EQ(ubifs_decompress(nullptr, out.data(), out_len, back.data(), &back_len, t), 0);
            ASSERT_EQ(back_len, k.len);
            EXPECT_EQ(0, memcmp(back.data(), in.data(), size_t(k.len)));
        }
    }
    // Type 0 copies, both ways.
    auto in = compressible(300);
    // 300 bytes are well over the 128 limit, so here it is the type and not the length that keeps
    // the data as it is.
    std::vector<u8> out(300);
    int out_len = 300, t = UBIFS_COMPR_NONE;
    ubifs_compress(nullptr, in.data(), 300, out.data(), &out_len, &t);
    EXPECT_EQ(t, UBIFS_COMPR_NONE);
    EXPECT_EQ(out, in);
    std::vector<u8> back(300);
    int back_len = 300;
    ASSERT_EQ(ubifs_decompress(nullptr, out.data(), 300, back.data(), &back_len, UBIFS_COMPR_NONE), 0);
    EXPECT_EQ(back, in);
}

// A result must save 64 bytes: 4096 → 4033 is stored as it is, 4096 → 4032
// stays compressed.
TEST_F(CompressTest, SavingBelowSixtyFourBytesIsDropped)
{
    auto in = compressible(4096);
    for (int type : {UBIFS_COMPR_LZO, UBIFS_COMPR_ZLIB, UBIFS_COMPR_ZSTD}) {
        SCOPED_TRACE(type);
        for (int got : {4033, 4032}) {
            // The real compressor still runs; only the length it reports is replaced. That puts
            // the result exactly on either side of the limit, with savings of 63 and 64 bytes,
            // whatever the algorithm would have achieved.
            ctest::compress_len = got;
            std::vector<u8> out(4096, 0);
            int out_len = 4096, t = type;
            ubifs_compress(nullptr, in.data(), 4096, out.data(), &out_len, &t);
            if (got == 4033) {
                EXPECT_EQ(t, UBIFS_COMPR_NONE);
                EXPECT_EQ(out_len, 4096);
                // The whole block has to be the input again, with nothing of the compressor's
                // output left in it.
                EXPECT_EQ(out, in);
            } else {
                // The contents are not compared in this branch, because the length is made up and
                // does not match the compressed bytes.
                EXPECT_EQ(t, type);
                EXPECT_EQ(out_len, 4032);
            }
        }
    }
}

TEST_F(CompressTest, FailingCompressorStoresDataWithWarning)
{
    auto in = compressible(4096);
    // The caller gets no error from a failed compression. It learns of it only through the type
    // and length, which must describe plain data. -EIO is the -5 in the expected message.
    ctest::compress_err = -EIO;
    std::vector<u8> out(4096, 0);
    int out_len = 4096, t = UBIFS_COMPR_LZO;
    libtest::log_capture log;
    ubifs_compress(nullptr, in.data(), 4096, out.data(), &out_len, &t);
    EXPECT_EQ(t, UBIFS_COMPR_NONE);
    EXPECT_EQ(out_len, 4096);
    EXPECT_EQ(out, in);
    EXPECT_NE(log.text().find("UBIFS warning"), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("cannot compress 4096 bytes, compressor lzo, error -5, leave data uncompressed"),
              std::string::npos)
        << log.text();
}

TEST_F(CompressTest, DecompressRefusals)
{
    u8 buf[64] = {1, 2, 3, 4, 5};
    u8 out[4096];
    // Values just outside the valid range on both sides, 4 and -1, and the far 255. The message
    // has to print the type as a signed number for -1 to match.
    struct { int type; const char* msg; } cases[] = {
        {4, "invalid compression type 4"},
        {-1, "invalid compression type -1"},
        {255, "invalid compression type 255"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.type);
        libtest::log_capture log;
        int out_len = 4096;
        EXPECT_EQ(ubifs_decompress(nullptr, buf, 64, out, &out_len, k.type), -EINVAL);
        EXPECT_NE(log.text().find(k.msg), std::string::npos) << log.text();
        EXPECT_NE(log.text().find("UBIFS error"), std::string::npos);
    }
    // Garbage of each real type fails with the compressor's error, reported.
    for (int type : {UBIFS_COMPR_LZO, UBIFS_COMPR_ZLIB, UBIFS_COMPR_ZSTD}) {
        SCOPED_TRACE(type);
        u8 junk[64];
        memset(junk, 0xFF, sizeof(junk));
        libtest::log_capture log;
        int out_len = 4096;
        // The error code differs between the compressors, so the test demands only a negative one
        // and then looks for that same number in the message.
        int err = ubifs_decompress(nullptr, junk, 64, out, &out_len, type);
        EXPECT_LT(err, 0);
        std::string want = std::string("cannot decompress 64 bytes, compressor ") + ubifs_compr_name(nullptr, type) +
                           ", error " + std::to_string(err);
        EXPECT_NE(log.text().find(want), std::string::npos) << log.text();
    }
    // A compressed block that does not fit the room given is an error.
    auto in = compressible(4096);
    std::vector<u8> z(4096);
    int z_len = 4096, t = UBIFS_COMPR_ZLIB;
    ubifs_compress(nullptr, in.data(), 4096, z.data(), &z_len, &t);
    // If the block had been stored as it is, the call below would test the plain copy instead of
    // the zlib path.
    ASSERT_EQ(t, UBIFS_COMPR_ZLIB);
    // Only the stated room is small; the buffer behind it still has 4096 bytes. The refusal must
    // therefore come from the length passed in.
    int small = 1000;
    libtest::log_capture log;
    EXPECT_LT(ubifs_decompress(nullptr, z.data(), z_len, out, &small, t), 0);
}

// Start-up fails when one transform cannot be made: those made before it are
// freed again, in reverse, and the error is reported with the name.
TEST_F(CompressTest, StartUpFailureFreesEarlierTransforms)
{
    // Start-up has to begin with no compressors in place. The successful start-up at the end of
    // the test puts them back for the tests that run after it.
    ubifs_compressors_exit();
    // The first name is what the creation hook compares, the second what the message prints. They
    // differ only for zlib, whose algorithm is called "deflate".
    struct { const char* crypto; const char* name; } cases[] = {{"lzo", "lzo"}, {"zstd", "zstd"}, {"deflate", "zlib"}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.crypto);
        ctest::live.clear();
        ctest::fail_alloc = k.crypto;
        libtest::log_capture log;
        // A failed start-up must clean up after itself completely, as the next round calls it
        // again with no exit in between.
        EXPECT_EQ(ubifs_compressors_init(), -ENOMEM);
        EXPECT_TRUE(ctest::live.empty());
        EXPECT_NE(log.text().find(std::string("cannot initialize compressor ") + k.name + ", error -12"),
                  std::string::npos)
            << log.text();
        EXPECT_NE(log.text().find("UBIFS error (pid "), std::string::npos);
    }
    // The last case leaves "deflate" set, which would make this start-up fail too.
    ctest::fail_alloc.clear();
    ctest::live.clear();
    ASSERT_EQ(ubifs_compressors_init(), 0);
    // One transform each for LZO, zlib and zstd. The "none" entry has no transform, as its null
    // pointer below shows.
    EXPECT_EQ(ctest::live.size(), 3u);
    // The table is indexed by the type number found in data nodes, so an entry in the wrong slot
    // would decompress with the wrong algorithm.
    for (int type = 0; type < UBIFS_COMPR_TYPES_CNT; type++) {
        ASSERT_NE(compr_table[type], nullptr);
        EXPECT_EQ(compr_table[type]->type, type);
    }
    EXPECT_EQ(compr_table[UBIFS_COMPR_NONE]->tfm, nullptr);
    // Storing as it is counts as a present compressor; beyond the types none is.
    EXPECT_TRUE(ubifs_compr_present(nullptr, UBIFS_COMPR_NONE));
    EXPECT_FALSE(ubifs_compr_present(nullptr, UBIFS_COMPR_TYPES_CNT));
}

// ---- mkfs.ubifs images ---------------------------------------------------------

std::vector<u8> host_file(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return test_support::read_rest<std::vector<u8>>(f);
}

// Needs the hooks at their pass-through values, which CompressTest leaves behind after each of its
// tests.
class CompressImage : public UbifsTest {};

// Works in two passes. The scan collects directory entries, inodes and decompressed blocks by
// inode number; the walk then follows the names from the root and rebuilds each regular file.
// Sequence numbers are not compared, so this suits only images without superseded nodes.
TEST_F(CompressImage, DataNodesOfEveryCompressorMatchTheTree)
{
    // The types are those found in data nodes other than "none". Blocks stored as they are can
    // occur in any image and are not counted, which is why none_f3.img expects an empty set.
    struct { const char* image; std::set<int> types; } cases[] = {
        {"default.img", {UBIFS_COMPR_LZO}},
        {"none_f3.img", {}},
        {"lzo_f7_fixup.img", {UBIFS_COMPR_LZO}},
        {"zlib_f4.img", {UBIFS_COMPR_ZLIB}},
        {"zlib_f8_fixup.img", {UBIFS_COMPR_ZLIB}},
        {"zstd_f5.img", {UBIFS_COMPR_ZSTD}},
        {"favor_lzo.img", {UBIFS_COMPR_LZO, UBIFS_COMPR_ZLIB}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.image);
        start(k.image);
        {
            // The inner block ends the mount record before close() and the reset below, so it
            // never outlives the volume it was made from.
            mount_rec m(desc);
            ubifs_info& c = m.c;
            // Has to come before the scan, which takes the bounds of the main area from the
            // record.
            ASSERT_EQ(ubifs_read_superblock(&c), 0);
            std::map<unsigned long, std::vector<std::pair<unsigned long, std::string>>> children;
            std::map<unsigned long, long long> sizes;
            std::map<unsigned long, u32> modes;
            // Inode number, then block number, then the decompressed bytes. A block number that is
            // absent is a hole.
            std::map<unsigned long, std::map<u32, std::vector<u8>>> blocks;
            std::set<int> seen;
            for (int lnum = c.main_first; lnum < c.leb_cnt; lnum++) {
                // One buffer serves all LEBs, so whatever is kept is copied into the maps before
                // the next scan overwrites it.
                scan_leb* sleb = ubifs_scan(&c, lnum, 0, c.sbuf, 0);
                ASSERT_FALSE(IS_ERR(sleb)) << lnum;
                scan_node* snod;
                list_for_each_entry(snod, &sleb->nodes, list)
                {
                    if (snod->type == UBIFS_DENT_NODE) {
                        auto d = static_cast<const ubifs_dent_node*>(snod->node);
                        // The key of a directory entry holds the parent's inode number, the node's
                        // inum the child's. The name is taken by its stored length, not up to a
                        // terminator.
                        children[key_inum(&snod->key)].push_back(
                            {(unsigned long)le64_to_cpu(d->inum),
                             std::string(reinterpret_cast<const char*>(d->name), le16_to_cpu(d->nlen))});
                    } else if (snod->type == UBIFS_INO_NODE) {
                        auto i = static_cast<const ubifs_ino_node*>(snod->node);
                        sizes[key_inum(&snod->key)] = (long long)le64_to_cpu(i->size);
                        modes[key_inum(&snod->key)] = le32_to_cpu(i->mode);
                    } else if (snod->type == UBIFS_DATA_NODE) {
                        auto d = static_cast<const ubifs_data_node*>(snod->node);
                        int t = le16_to_cpu(d->compr_type);
                        if (t != UBIFS_COMPR_NONE)
                            seen.insert(t);
                        // What follows the fixed header is the compressed payload. Its length is
                        // not the node's size field, which gives the length after decompression.
                        int dlen = snod->len - UBIFS_DATA_NODE_SZ;
                        std::vector<u8> out(UBIFS_BLOCK_SIZE);
                        int out_len = UBIFS_BLOCK_SIZE;
                        ASSERT_EQ(ubifs_decompress(&c, d->data, dlen, out.data(), &out_len, t), 0) << lnum;
                        ASSERT_EQ(out_len, int(le32_to_cpu(d->size)));
                        out.resize(size_t(out_len));
                        blocks[key_inum(&snod->key)][key_block(&snod->key)] = out;
                    }
                }
                ubifs_scan_destroy(sleb);
            }
            EXPECT_EQ(seen, k.types);
            // Walk from the root: every regular file's blocks, holes read as
            // zeros, give the host file.
            int files = 0;
            // Inode 1 is the root directory, paired with the host directory the images were made
            // of.
            std::vector<std::pair<unsigned long, std::string>> todo = {{1, fixture("tree")}};
            while (!todo.empty()) {
                // Copied, not referenced: pop_back destroys the element, and the loop below pushes
                // further directories onto the same vector.
                auto [inum, path] = todo.back();
                todo.pop_back();
                for (const auto& [child, name] : children[inum]) {
                    std::string p = path + "/" + name;
                    if ((modes[child] & S_IFMT) == S_IFDIR) {
                        todo.push_back({child, p});
                        continue;
                    }
                    // Symbolic links, devices and the like have no file contents to compare.
                    if ((modes[child] & S_IFMT) != S_IFREG)
                        continue;
                    auto want = host_file(p);
                    ASSERT_EQ(sizes[child], (long long)want.size()) << p;
                    std::vector<u8> got(want.size(), 0);
                    for (const auto& [blk, bytes] : blocks[child]) {
                        // Keeps the copy inside the buffer: 100 bytes of block 2 end at 2 * 4096 +
                        // 100 = 8292, so the file must be at least that long.
                        ASSERT_LE(size_t(blk) * UBIFS_BLOCK_SIZE + bytes.size(), got.size()) << p;
                        memcpy(got.data() + size_t(blk) * UBIFS_BLOCK_SIZE, bytes.data(), bytes.size());
                    }
                    // Compared inside EXPECT_TRUE so that a mismatch prints the path and not two
                    // whole files.
                    EXPECT_TRUE(got == want) << p;
                    files++;
                }
            }
            // Without a lower bound, a scan that found no directory entries would compare nothing
            // and pass.
            EXPECT_GE(files, 43);
        }
        close();
        f.reset();
    }
}

}  // namespace
