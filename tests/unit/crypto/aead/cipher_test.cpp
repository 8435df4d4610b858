// The "aes" cipher, the "ctr" and "rfc3686" templates, "ghash" and
// "cbcmac": published vectors (FIPS 197, SP 800-38A, RFC 3686, the
// published GCM test cases' H and GHASH values), random requests of every length
// over random scatterlist splits against the oracle, and the error table.
#include "aead_support.h"
#include "lib/crypto/aes_vectors.h"

#include <orvek/crypto/aes.h>
#include <orvek/crypto/api.h>

namespace {

using namespace aead_test;
using orvek::crypto_skcipher;


TEST(AesGeneric, Fips197ExamplesInBothDirectionsAndInPlace)
{
    orvek::crypto_tfm* tfm = orvek::crypto_alloc_cipher("aes", 0, 0);
    ASSERT_FALSE(orvek::IS_ERR(tfm));
    EXPECT_STREQ(tfm->alg->driver_name, "aes-generic");
    EXPECT_EQ(tfm->alg->priority, 100);
    EXPECT_EQ(orvek::crypto_cipher_blocksize(tfm), 16u);
    const std::vector<u8> plain = unhex(crypto_test::fips197_plain);
    for (const crypto_test::fips197_case& c : crypto_test::fips197) {
        std::vector<u8> key = unhex(c.key);
        ASSERT_EQ(orvek::crypto_cipher_setkey(tfm, key.data(), unsigned(key.size())), 0);
        // The block sits one byte into out, so the cipher is also run on an address that need not
        // be aligned to a word, first as output and then as input.
        u8 out[17], back[16];
        orvek::crypto_cipher_encrypt_one(tfm, out + 1, plain.data());
        EXPECT_EQ(hex(out + 1, 16), c.cipher);
        orvek::crypto_cipher_decrypt_one(tfm, back, out + 1);
        EXPECT_EQ(hex(back, 16), hex(plain.data(), 16));
        // The plaintext is loaded again because the block is now both source and destination; the
        // cipher must not write over input bytes that it still has to read.
        std::memcpy(out + 1, plain.data(), 16);
        orvek::crypto_cipher_encrypt_one(tfm, out + 1, out + 1);
        EXPECT_EQ(hex(out + 1, 16), c.cipher) << "in place";
        orvek::crypto_cipher_decrypt_one(tfm, out + 1, out + 1);
        EXPECT_EQ(hex(out + 1, 16), hex(plain.data(), 16)) << "in place";
    }
    // 20 lies inside the range of 16 to 32 bytes but is no AES key size, so it gets past a range
    // check; 33 and 15 fall just outside the range.
    u8 key[33] = {};
    EXPECT_EQ(orvek::crypto_cipher_setkey(tfm, key, 20), -EINVAL) << "the cipher's own check";
    EXPECT_EQ(orvek::crypto_cipher_setkey(tfm, key, 33), -EINVAL) << "the front end's range";
    EXPECT_EQ(orvek::crypto_cipher_setkey(tfm, key, 15), -EINVAL);
    orvek::crypto_free_tfm(tfm);
}

TEST(AesGeneric, RoundTablesFollowTheSbox)
{
    EXPECT_EQ(orvek::crypto_ft_tab[0][0], 0xa56363c6u);
    EXPECT_EQ(orvek::crypto_it_tab[0][0], 0x50a7f451u);
    for (unsigned x = 0; x < 256; ++x)
        for (unsigned k = 1; k < 4; ++k) {
            // Tables 1 to 3 are table 0 turned left by 8 * k bits, so 0xa56363c6 reads 0x6363c6a5
            // in table 1. k starts at 1 because k = 0 would shift a 32-bit value by 32, which C++
            // leaves undefined.
            orvek::u32 t = orvek::crypto_ft_tab[0][x];
            ASSERT_EQ(orvek::crypto_ft_tab[k][x], (t << (8 * k)) | (t >> (32 - 8 * k)));
            t = orvek::crypto_it_tab[0][x];
            ASSERT_EQ(orvek::crypto_it_tab[k][x], (t << (8 * k)) | (t >> (32 - 8 * k)));
        }
}

TEST(AesGeneric, RandomKeysAndBlocksMatchTheReference)
{
    std::mt19937 rng(117);
    orvek::crypto_tfm* tfm = orvek::crypto_alloc_cipher("aes", 0, 0);
    ASSERT_FALSE(orvek::IS_ERR(tfm));
    std::vector<std::vector<u8>> keys, blocks;
    std::vector<std::string> req;
    for (int n = 0; n < 30; ++n) {
        keys.push_back(random_bytes(rng, 16 + 8 * (n % 3)));
        blocks.push_back(random_bytes(rng, 16));
        req.push_back("aes-enc " + hx(keys.back()) + " " + hx(blocks.back()));
        req.push_back("aes-dec " + hx(keys.back()) + " " + hx(blocks.back()));
    }
    std::vector<std::string> ans = oracle(req);
    for (size_t n = 0; n < keys.size(); ++n) {
        ASSERT_EQ(orvek::crypto_cipher_setkey(tfm, keys[n].data(), unsigned(keys[n].size())), 0);
        u8 out[16];
        orvek::crypto_cipher_encrypt_one(tfm, out, blocks[n].data());
        EXPECT_EQ(hex(out, 16), ans[2 * n]);
        // The random block itself is decrypted, not the ciphertext just made, so that an error
        // shared by both directions cannot cancel out.
        orvek::crypto_cipher_decrypt_one(tfm, out, blocks[n].data());
        EXPECT_EQ(hex(out, 16), ans[2 * n + 1]);
    }
    orvek::crypto_free_tfm(tfm);
}

// One counter-mode request; the output and the IV after it.
std::vector<u8> ctr_run(crypto_skcipher* tfm, const std::vector<u8>& key, std::vector<u8> iv,
                        const std::vector<u8>& data, bool in_place, std::mt19937& rng, std::vector<u8>* iv_after = nullptr)
{
    // iv is taken by value: the request moves the counter on in this copy, the caller's start
    // value stays good for another run, and iv_after hands out the moved one.
    EXPECT_EQ(orvek::crypto_skcipher_setkey(tfm, key.data(), unsigned(key.size())), 0);
    // Source and destination are split independently, so their piece boundaries need not line up.
    // dst is built even for a request in place, which keeps the draws from rng the same either
    // way.
    sg_buffer src(data, data.size(), rng, 1 + rng() % 5);
    sg_buffer dst({}, data.size(), rng, 1 + rng() % 5);
    EXPECT_EQ(run_skcipher(tfm, true, src.sg(), in_place ? src.sg() : dst.sg(), unsigned(data.size()), iv.data()), 0);
    if (iv_after)
        *iv_after = iv;
    return in_place ? src.bytes(0, data.size()) : dst.bytes(0, data.size());
}

TEST(Ctr, Sp800_38aCtrAes128AndTheNextCounterInTheIv)
{
    std::mt19937 rng(38);
    crypto_skcipher* tfm = orvek::crypto_alloc_skcipher("ctr(aes)", 0, 0);
    ASSERT_FALSE(orvek::IS_ERR(tfm)) << orvek::PTR_ERR(tfm);
    EXPECT_STREQ(tfm->base.alg->driver_name, "ctr(aes-generic)");
    EXPECT_EQ(tfm->base.alg->block_size, 1u);
    EXPECT_EQ(orvek::crypto_skcipher_ivsize(tfm), 16u);
    std::vector<u8> key = unhex("2b7e151628aed2a6abf7158809cf4f3c");
    std::vector<u8> iv = unhex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
    std::vector<u8> pt = unhex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                               "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    const char* ct = "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
                     "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee";
    for (bool in_place : {false, true}) {
        std::vector<u8> after;
        EXPECT_EQ(hx(ctr_run(tfm, key, iv, pt, in_place, rng, &after)), ct);
        // 64 bytes take four blocks, so the counter goes up by 4: feff + 4 = ff03 in the last two
        // bytes.
        EXPECT_EQ(hx(after), "f0f1f2f3f4f5f6f7f8f9fafbfcfdff03");
        // Decryption is the same operation.
        EXPECT_EQ(hx(ctr_run(tfm, key, iv, unhex(ct), in_place, rng)), hx(pt));
    }
    orvek::crypto_free_skcipher(tfm);
}

TEST(Ctr, TheCounterCarriesAcrossTheWholeBlockAndWraps)
{
    std::mt19937 rng(255);
    crypto_skcipher* tfm = orvek::crypto_alloc_skcipher("ctr(aes)", 0, 0);
    ASSERT_FALSE(orvek::IS_ERR(tfm));
    std::vector<u8> key = random_bytes(rng, 16);
    // The first value wraps to zero after one block, the second carries from the low 64 bits into
    // the high ones, and the third goes from fffffe through ffffff to 01000000. The first two
    // would come out wrong with a counter narrower than the block.
    for (const char* iv : {"ffffffffffffffffffffffffffffffff", "0000000000000000ffffffffffffffff",
                           "00000000000000000000000000fffffe"}) {
        std::vector<u8> data = random_bytes(rng, 50);
        std::vector<u8> after;
        std::vector<u8> got = ctr_run(tfm, key, unhex(iv), data, false, rng, &after);
        std::vector<std::string> ans = oracle({"ctr " + hx(key) + " " + iv + " " + hx(data)});
        EXPECT_EQ(hx(got), ans[0]) << iv;
        // 50 bytes are three full blocks and two bytes more, and the partial block uses up a
        // counter value too, so the expected IV is the start plus 4. The inner loop adds one at
        // byte 15 and moves towards byte 0 only while a byte turns to 0; for the third start the
        // result ends in 01000002.
        std::vector<u8> want = unhex(iv);
        for (int step = 0; step < 4; ++step)
            for (int i = 15; i >= 0 && ++want[size_t(i)] == 0; --i) {
            }
        EXPECT_EQ(hx(after), hx(want)) << iv;
    }
    orvek::crypto_free_skcipher(tfm);
}

TEST(Ctr, RandomRequestsOverRandomSplitsMatchTheReference)
{
    std::mt19937 rng(3686);
    crypto_skcipher* tfm = orvek::crypto_alloc_skcipher("ctr(aes)", 0, 0);
    ASSERT_FALSE(orvek::IS_ERR(tfm));
    struct job {
        std::vector<u8> key, iv, data;
        bool in_place;
    };
    std::vector<job> jobs;
    std::vector<std::string> req;
    for (int n = 0; n < 80; ++n) {
        job j{random_bytes(rng, 16 + 8 * (n % 3)), random_bytes(rng, 16),
              random_bytes(rng, n < 20 ? size_t(n) : rng() % 1001), bool(n % 2)};
        req.push_back("ctr " + hx(j.key) + " " + hx(j.iv) + " " + hx(j.data));
        jobs.push_back(std::move(j));
    }
    std::vector<std::string> ans = oracle(req);
    // hx writes an empty vector as "-", so a job without data is compared with that and not with
    // the oracle's answer.
    for (size_t n = 0; n < jobs.size(); ++n)
        EXPECT_EQ(hx(ctr_run(tfm, jobs[n].key, jobs[n].iv, jobs[n].data, jobs[n].in_place, rng)),
                  jobs[n].data.empty() ? "-" : ans[n])
            << n;
    orvek::crypto_free_skcipher(tfm);
}

// A test cipher with the given block: E(K, x) = x XOR the first bytes of K.
struct xor_cipher {
    // The constructor registers this record by address and the destructor takes the same one out,
    // so the object must outlive transforms built on it and must not be copied.
    orvek::crypto_alg alg{};
    static int setkey(orvek::crypto_tfm* tfm, const u8* key, unsigned keylen)
    {
        // keylen bytes go in without a check here; min_keysize and max_keysize of 16 match
        // ctx_size, so a key within those limits fills the context exactly.
        std::memcpy(orvek::crypto_tfm_ctx(tfm), key, keylen);
        return 0;
    }
    static void crypt(orvek::crypto_tfm* tfm, u8* dst, const u8* src)
    {
        auto* key = static_cast<const u8*>(orvek::crypto_tfm_ctx(tfm));
        // Only block_size bytes of the key are used, the first 8 of 16 for xor8. XOR undoes
        // itself, so one function serves as both encrypt and decrypt.
        for (unsigned i = 0; i < tfm->alg->block_size; ++i)
            dst[i] = u8(src[i] ^ key[i]);
    }
    xor_cipher(const char* name, unsigned block)
    {
        std::strcpy(alg.name, name);
        std::strcpy(alg.driver_name, (std::string(name) + "-generic").c_str());
        alg.flags = orvek::ALG_KIND_CIPHER;
        alg.block_size = block;
        alg.ctx_size = 16;
        alg.cipher = {.min_keysize = 16, .max_keysize = 16, .setkey = setkey, .encrypt = crypt, .decrypt = crypt};
        EXPECT_EQ(orvek::crypto_register_alg(&alg), 0);
    }
    ~xor_cipher() { orvek::crypto_unregister_alg(&alg); }
};

TEST(Ctr, AnEightByteBlockCipherCountsOverItsWholeBlock)
{
    std::mt19937 rng(8);
    xor_cipher xor8("xor8", 8);
    crypto_skcipher* tfm = orvek::crypto_alloc_skcipher("ctr(xor8)", 0, 0);
    ASSERT_FALSE(orvek::IS_ERR(tfm)) << orvek::PTR_ERR(tfm);
    EXPECT_EQ(orvek::crypto_skcipher_ivsize(tfm), 8u);
    EXPECT_EQ(orvek::crypto_skcipher_alg(tfm)->chunksize, 8u);
    std::vector<u8> key = random_bytes(rng, 16), data = random_bytes(rng, 29);
    // Starting at fe makes the carry fall inside the message: 29 bytes need four blocks, with
    // counters fe, ff, 100 and 101, and 102 is left in the IV.
    std::vector<u8> iv = unhex("00000000000000fe");
    std::vector<u8> after;
    std::vector<u8> got = ctr_run(tfm, key, iv, data, false, rng, &after);
    // Keystream block i is (counter + i) XOR key, the counter one 64-bit number.
    for (size_t i = 0; i < data.size(); ++i) {
        // The counter for block i / 8 is worked out afresh from the IV for each byte, so no state
        // is carried from one byte to the next. For i = 17 two steps give 0x100.
        std::vector<u8> counter = iv;
        for (size_t step = 0; step < i / 8; ++step)
            for (int b = 7; b >= 0 && ++counter[size_t(b)] == 0; --b) {
            }
        ASSERT_EQ(got[i], u8(data[i] ^ counter[i % 8] ^ key[i % 8])) << i;
    }
    EXPECT_EQ(hx(after), "0000000000000102");
    orvek::crypto_free_skcipher(tfm);
}

TEST(Ctr, CiphersWithBlocksBelowFourOrNotAMultipleOfFourAreRefused)
{
    // 2 is below four, 6 is above it but no multiple. The cipher goes out of scope at the end of
    // each pass, which frees its name for the next block size.
    for (unsigned block : {2u, 6u}) {
        xor_cipher odd("xorodd", block);
        EXPECT_EQ(orvek::PTR_ERR(orvek::crypto_alloc_skcipher("ctr(xorodd)", 0, 0)), -ENOENT) << block;
    }
    // cipher_null has a one-byte block: the instance is not built, and the
    // lookup finds nothing.
    crypto_skcipher* tfm = orvek::crypto_alloc_skcipher("ctr(cipher_null)", 0, 0);
    EXPECT_EQ(orvek::PTR_ERR(tfm), -ENOENT);
    EXPECT_FALSE(orvek::crypto_has_skcipher("ctr(cipher_null-generic)", 0, 0));
}

TEST(Rfc3686, PublishedVectorsAndRandomRequests)
{
    std::mt19937 rng(1);
    crypto_skcipher* tfm = orvek::crypto_alloc_skcipher("rfc3686(ctr(aes))", 0, 0);
    ASSERT_FALSE(orvek::IS_ERR(tfm)) << orvek::PTR_ERR(tfm);
    EXPECT_STREQ(tfm->base.alg->driver_name, "rfc3686(ctr(aes-generic))");
    EXPECT_EQ(orvek::crypto_skcipher_ivsize(tfm), 8u);
    // The limits are the AES key sizes plus four bytes of nonce: 16 + 4 and 32 + 4.
    EXPECT_EQ(orvek::crypto_skcipher_alg(tfm)->min_keysize, 20u);
    EXPECT_EQ(orvek::crypto_skcipher_alg(tfm)->max_keysize, 36u);
    struct vec {
        const char* key;
        const char* nonce;
        const char* iv;
        const char* pt;
        const char* ct;
    } vecs[] = {
        {"ae6852f8121067cc4bf7a5765577f39e", "00000030", "0000000000000000", "53696e676c6520626c6f636b206d7367",
         "e4095d4fb7a7b3792d6175a3261311b8"},
        {"7e24067817fae0d743d6ce1f32539163", "006cb6db", "c0543b59da48d90b",
         "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         "5104a106168a72d9790d41ee8edad388eb2e1efc46da57c8fce630df9141be28"},
    };
    for (const vec& v : vecs) {
        std::vector<u8> key = cat(unhex(v.key), unhex(v.nonce));
        EXPECT_EQ(hx(ctr_run(tfm, key, unhex(v.iv), unhex(v.pt), false, rng)), v.ct);
    }
    // The counter block is nonce | IV | 00 00 00 01.
    std::vector<std::string> req;
    std::vector<std::vector<u8>> keys, ivs, datas;
    for (int n = 0; n < 20; ++n) {
        keys.push_back(random_bytes(rng, 20 + 8 * (n % 3)));
        ivs.push_back(random_bytes(rng, 8));
        datas.push_back(random_bytes(rng, 1 + rng() % 300));
        // The oracle is asked for plain counter mode, so the template's work is done by hand here:
        // the last 4 bytes of the key are split off as the nonce, followed by the 8-byte IV and a
        // 4-byte counter that starts at 1, 16 bytes in all.
        std::vector<u8> block = cat(std::vector<u8>(keys.back().end() - 4, keys.back().end()), ivs.back());
        block.insert(block.end(), {0, 0, 0, 1});
        std::vector<u8> aes_key(keys.back().begin(), keys.back().end() - 4);
        req.push_back("ctr " + hx(aes_key) + " " + hx(block) + " " + hx(datas.back()));
    }
    std::vector<std::string> ans = oracle(req);
    for (size_t n = 0; n < keys.size(); ++n)
        EXPECT_EQ(hx(ctr_run(tfm, keys[n], ivs[n], datas[n], n % 2, rng)), ans[n]) << n;
    u8 short_key[3] = {};
    EXPECT_EQ(orvek::crypto_skcipher_setkey(tfm, short_key, 3), -EINVAL);
    orvek::crypto_free_skcipher(tfm);
}

// ---- GHASH ------------------------------------------------------------------

TEST(Ghash, ThePublishedGcmHashKeysAndGhashValues)
{
    orvek::crypto_shash* tfm = orvek::crypto_alloc_shash("ghash", 0, 0);
    ASSERT_FALSE(orvek::IS_ERR(tfm));
    EXPECT_STREQ(tfm->base.alg->driver_name, "ghash-generic");
    EXPECT_EQ(orvek::crypto_shash_digestsize(tfm), 16u);
    EXPECT_EQ(orvek::crypto_shash_descsize(tfm), 20u);
    // Test case 2: H = E(0, 0), C = E(0, J0 + 1), no associated data.
    std::vector<u8> h = unhex("66e94bd4ef8a2c3b884cfa59ca342b2e");
    ASSERT_EQ(orvek::crypto_shash_setkey(tfm, h.data(), 16), 0);
    // The second block is the length block of GCM: eight zero bytes for the associated data, then
    // 0x80 = 128, the number of bits in the one ciphertext block before it.
    std::vector<u8> in = unhex("0388dace60b6a392f328c2b971b2fe78" "00000000000000000000000000000080");
    EXPECT_EQ(hx(shash_digest(tfm, in)), "f38cbb1ad69223dcc3457ae5b6b0f885");
    orvek::crypto_free_shash(tfm);
}

TEST(Ghash, RandomKeysAndInputsFedInPiecesMatchTheReference)
{
    std::mt19937 rng(8);
    orvek::crypto_shash* tfm = orvek::crypto_alloc_shash("ghash", 0, 0);
    ASSERT_FALSE(orvek::IS_ERR(tfm));
    std::vector<std::vector<u8>> keys, datas;
    std::vector<std::string> req;
    for (int n = 0; n < 40; ++n) {
        keys.push_back(random_bytes(rng, 16));
        datas.push_back(random_bytes(rng, n < 34 ? size_t(n) : rng() % 600));
        req.push_back("ghash " + hx(keys.back()) + " " + hx(datas.back()));
    }
    std::vector<std::string> ans = oracle(req);
    orvek::shash_desc_on_stack d;
    d.desc.tfm = tfm;
    for (size_t n = 0; n < keys.size(); ++n) {
        ASSERT_EQ(orvek::crypto_shash_setkey(tfm, keys[n].data(), 16), 0);
        // init starts the state over, so one descriptor serves for all keys; it has to come after
        // setkey, since without a key it returns -ENOKEY.
        ASSERT_EQ(orvek::crypto_shash_init(&d.desc), 0);
        size_t at = 0;
        while (at < datas[n].size()) {
            // The draw includes 0, so empty updates are mixed in and must change nothing; at then
            // stays where it is and the loop draws again. An empty message goes straight to final.
            size_t len = std::uniform_int_distribution<size_t>(0, datas[n].size() - at)(rng);
            orvek::crypto_shash_update(&d.desc, datas[n].data() + at, unsigned(len));
            at += len;
        }
        u8 out[16];
        orvek::crypto_shash_final(&d.desc, out);
        EXPECT_EQ(hex(out, 16), ans[n]) << n;
    }
    orvek::crypto_free_shash(tfm);
}

TEST(Ghash, PartialBlocksPadWithZerosAndTheKeyRulesHold)
{
    std::mt19937 rng(5);
    orvek::crypto_shash* tfm = orvek::crypto_alloc_shash("ghash", 0, 0);
    ASSERT_FALSE(orvek::IS_ERR(tfm));
    orvek::shash_desc_on_stack d;
    d.desc.tfm = tfm;
    EXPECT_EQ(orvek::crypto_shash_init(&d.desc), -ENOKEY) << "no key yet";
    // key holds 17 bytes so that the length one too many still describes real memory; of 15, 16
    // and 17 only 16 is accepted.
    std::vector<u8> key = random_bytes(rng, 17);
    EXPECT_EQ(orvek::crypto_shash_setkey(tfm, key.data(), 15), -EINVAL);
    EXPECT_EQ(orvek::crypto_shash_setkey(tfm, key.data(), 17), -EINVAL);
    ASSERT_EQ(orvek::crypto_shash_setkey(tfm, key.data(), 16), 0);
    std::vector<u8> data = random_bytes(rng, 32);
    u8 one[16], two[16];
    orvek::crypto_shash_init(&d.desc);
    // Neither 5 nor 11 bytes fill a block, so the bytes of the first update must be carried over
    // for the second to complete.
    orvek::crypto_shash_update(&d.desc, data.data(), 5);
    orvek::crypto_shash_update(&d.desc, data.data() + 5, 11);
    orvek::crypto_shash_final(&d.desc, one);
    orvek::crypto_shash_tfm_digest(tfm, data.data(), 16, two);
    EXPECT_EQ(hex(one, 16), hex(two, 16)) << "5 + 11 bytes equal 16";
    // GHASH does not take in the message length by itself, so 20 bytes and the same 20 with 12
    // zeros behind them give one value. Telling them apart is left to the caller, which GCM does
    // with its length block.
    std::vector<u8> padded(data.begin(), data.begin() + 20);
    padded.resize(32, 0);
    orvek::crypto_shash_tfm_digest(tfm, data.data(), 20, one);
    orvek::crypto_shash_tfm_digest(tfm, padded.data(), 32, two);
    EXPECT_EQ(hex(one, 16), hex(two, 16)) << "20 bytes equal 20 and 12 zeros";
    // A second key replaces the table.
    std::vector<u8> key2 = random_bytes(rng, 16);
    ASSERT_EQ(orvek::crypto_shash_setkey(tfm, key2.data(), 16), 0);
    // The key is replaced on a transform already in use, and the oracle's answer for key2 shows
    // that nothing of the old table is left in the result.
    orvek::crypto_shash_tfm_digest(tfm, data.data(), 16, two);
    std::vector<std::string> ans = oracle({"ghash " + hx(key2) + " " + hex(data.data(), 16)});
    EXPECT_EQ(hex(two, 16), ans[0]);
    orvek::crypto_free_shash(tfm);
}

// ---- CBC-MAC -------------------------------------------------------------------

TEST(Cbcmac, EmptyOneBlockAndRandomMessagesMatchTheReference)
{
    std::mt19937 rng(3610);
    orvek::crypto_shash* tfm = orvek::crypto_alloc_shash("cbcmac(aes)", 0, 0);
    ASSERT_FALSE(orvek::IS_ERR(tfm)) << orvek::PTR_ERR(tfm);
    EXPECT_STREQ(tfm->base.alg->driver_name, "cbcmac(aes-generic)");
    EXPECT_EQ(orvek::crypto_shash_digestsize(tfm), 16u);
    EXPECT_EQ(tfm->base.alg->block_size, 1u);
    std::vector<u8> key = random_bytes(rng, 16);
    ASSERT_EQ(orvek::crypto_shash_setkey(tfm, key.data(), 16), 0);
    EXPECT_EQ(hx(shash_digest(tfm, {})), std::string(32, '0')) << "no data: the zero block";
    std::vector<u8> block = random_bytes(rng, 16);
    // This request takes the first answer, which is why the loop below reads ans[n + 1]. The chain
    // starts from the zero block, so a MAC over one block is a plain encryption of it.
    std::vector<std::string> req = {"aes-enc " + hx(key) + " " + hx(block)};
    std::vector<std::vector<u8>> keys, datas;
    for (int n = 0; n < 30; ++n) {
        keys.push_back(random_bytes(rng, 16 + 8 * (n % 3)));
        datas.push_back(random_bytes(rng, n < 20 ? size_t(n) * 3 : rng() % 500));
        req.push_back("cbcmac " + hx(keys.back()) + " " + hx(datas.back()));
    }
    std::vector<std::string> ans = oracle(req);
    // This has to run before the loop, which replaces the key.
    EXPECT_EQ(hx(shash_digest(tfm, block)), ans[0]) << "one block: E(K, block)";
    for (size_t n = 0; n < keys.size(); ++n) {
        ASSERT_EQ(orvek::crypto_shash_setkey(tfm, keys[n].data(), unsigned(keys[n].size())), 0);
        EXPECT_EQ(hx(shash_digest(tfm, datas[n])), ans[n + 1]) << n;
    }
    EXPECT_EQ(orvek::crypto_shash_setkey(tfm, key.data(), 20), -EINVAL);
    orvek::crypto_free_shash(tfm);
}

}  // namespace
