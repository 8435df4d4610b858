// Shared pieces of the template tests: hex, buffers in kernel memory laid
// out as scatterlists split at random points, and synchronous runs of
// requests.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <orvek/crypto/aead.h>
#include <orvek/crypto/ahash.h>
#include <orvek/crypto/skcipher.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/scatterlist.h>
#include <orvek/slab.h>

#include "lib/crypto/oracle.h"

namespace aead_test {

using orvek::u8;
using crypto_test::hex;
using crypto_test::oracle;

inline std::vector<u8> unhex(const std::string& s)
{
    std::vector<u8> out;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        out.push_back(u8(std::stoul(s.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::string hx(const std::vector<u8>& v) { return v.empty() ? std::string("-") : hex(v.data(), v.size()); }

inline std::vector<u8> random_bytes(std::mt19937& rng, size_t n)
{
    std::vector<u8> v(n);
    for (auto& c : v)
        c = u8(rng());
    return v;
}

// A buffer in the kernel's memory seen through a scatterlist cut at up to
// pieces - 1 random points (none when pieces is 1).
class sg_buffer {
public:
    sg_buffer(const std::vector<u8>& data, size_t room, std::mt19937& rng, unsigned pieces = 1)
        : size_(std::max(room, data.size()))
    {
        mem_ = static_cast<u8*>(orvek::kzalloc(size_ ? size_ : 1, orvek::GFP_KERNEL));
        if (!data.empty())
            std::memcpy(mem_, data.data(), data.size());
        std::vector<size_t> cuts;
        for (unsigned i = 1; i < pieces && size_ > 1; ++i)
            cuts.push_back(std::uniform_int_distribution<size_t>(1, size_ - 1)(rng));
        std::sort(cuts.begin(), cuts.end());
        cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
        cuts.push_back(size_);
        sg_.resize(cuts.size());
        orvek::sg_init_table(sg_.data(), unsigned(sg_.size()));
        size_t at = 0;
        for (size_t i = 0; i < cuts.size(); ++i) {
            orvek::sg_set_buf(&sg_[i], mem_ + at, unsigned(cuts[i] - at));
            at = cuts[i];
        }
    }
    ~sg_buffer() { orvek::kfree(mem_); }
    sg_buffer(const sg_buffer&) = delete;
    sg_buffer& operator=(const sg_buffer&) = delete;

    orvek::scatterlist* sg() { return sg_.data(); }
    u8* data() { return mem_; }
    std::vector<u8> bytes(size_t from, size_t n) const { return std::vector<u8>(mem_ + from, mem_ + from + n); }

private:
    size_t size_;
    u8* mem_;
    std::vector<orvek::scatterlist> sg_;
};

// Runs an AEAD request to its end; the request's result.
inline int run_aead(orvek::crypto_aead* tfm, bool enc, orvek::scatterlist* src, orvek::scatterlist* dst,
                    unsigned assoclen, unsigned cryptlen, u8* iv)
{
    orvek::aead_request* req = orvek::aead_request_alloc(tfm, orvek::GFP_KERNEL);
    orvek::crypto_wait wait;
    orvek::crypto_init_wait(&wait);
    orvek::aead_request_set_callback(req, orvek::TFM_REQ_MAY_SLEEP, orvek::crypto_req_done, &wait);
    orvek::aead_request_set_crypt(req, src, dst, cryptlen, iv);
    orvek::aead_request_set_ad(req, assoclen);
    int err = enc ? orvek::crypto_aead_encrypt(req) : orvek::crypto_aead_decrypt(req);
    if (err == -EINPROGRESS || err == -EBUSY) {
        orvek::wait_for_completion(&wait.completion);
        err = wait.err;
    }
    orvek::aead_request_free(req);
    return err;
}

inline int run_skcipher(orvek::crypto_skcipher* tfm, bool enc, orvek::scatterlist* src, orvek::scatterlist* dst,
                        unsigned len, u8* iv)
{
    orvek::skcipher_request* req = orvek::skcipher_request_alloc(tfm, orvek::GFP_KERNEL);
    orvek::skcipher_request_set_callback(req, 0, nullptr, nullptr);
    orvek::skcipher_request_set_crypt(req, src, dst, len, iv);
    int err = enc ? orvek::crypto_skcipher_encrypt(req) : orvek::crypto_skcipher_decrypt(req);
    orvek::skcipher_request_free(req);
    return err;
}

// A digest of a flat buffer through a synchronous hash.
inline std::vector<u8> shash_digest(orvek::crypto_shash* tfm, const std::vector<u8>& data, int* errp = nullptr)
{
    std::vector<u8> out(orvek::crypto_shash_digestsize(tfm));
    static const u8 none = 0;  // a valid address for no data
    int err = orvek::crypto_shash_tfm_digest(tfm, data.empty() ? &none : data.data(), unsigned(data.size()),
                                             out.data());
    if (errp)
        *errp = err;
    return out;
}

inline std::vector<u8> cat(std::vector<u8> a, const std::vector<u8>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace aead_test

namespace aead_test {

// One AEAD case: the key given to setkey, the request IV, associated data
// and plaintext, the tag size, and the oracle's ciphertext and tag.
struct aead_case {
    std::vector<u8> key, iv, assoc, pt;
    unsigned authsize;
    bool in_place;
    std::string expect;  // hex of ciphertext | tag
    // Trailing associated bytes outside the tag (the IPsec forms' copy of
    // the IV, which enters through the nonce instead).
    size_t assoc_unauthenticated = 0;
};

// What decryption leaves in the destination's payload after a refused
// tag: the plaintext (GCM, CCM), nothing written (authenc), or the bytes
// of the tag check, which the template documents no further (authencesn
// out of place builds the hashed sequence there).
enum class on_bad_tag { plaintext_left, untouched, scratch };

// Encrypts the case over random splits and checks the ciphertext and tag,
// decrypts it back, and checks that one flipped bit in the associated
// data, the ciphertext or the tag is refused with -EBADMSG. The associated
// data of the destination is not compared (the templates need not copy it).
inline void check_aead_case(orvek::crypto_aead* tfm, const aead_case& c, std::mt19937& rng, on_bad_tag bad,
                            const std::string& what)
{
    SCOPED_TRACE(what);
    ASSERT_EQ(orvek::crypto_aead_setkey(tfm, c.key.data(), unsigned(c.key.size())), 0);
    ASSERT_EQ(orvek::crypto_aead_setauthsize(tfm, c.authsize), 0);
    size_t alen = c.assoc.size(), plen = c.pt.size(), total = alen + plen + c.authsize;
    std::vector<u8> iv = c.iv;
    sg_buffer src(cat(c.assoc, c.pt), total, rng, 1 + rng() % 6);
    sg_buffer dst({}, total, rng, 1 + rng() % 6);
    sg_buffer& out = c.in_place ? src : dst;
    ASSERT_EQ(run_aead(tfm, true, src.sg(), out.sg(), unsigned(alen), unsigned(plen), iv.data()), 0);
    std::vector<u8> sealed = out.bytes(alen, plen + c.authsize);
    ASSERT_EQ(hx(sealed), c.expect.empty() ? "-" : c.expect);
    // Decryption of associated data | ciphertext | tag.
    std::vector<u8> msg = cat(c.assoc, sealed);
    for (int flip = -1; flip < 3; ++flip) {
        std::vector<u8> in = msg;
        size_t bit = 0;
        size_t checked = alen - c.assoc_unauthenticated;
        if (flip == 0 && checked)
            bit = rng() % (checked * 8);
        else if (flip == 1 && plen)
            bit = alen * 8 + rng() % (plen * 8);
        else if (flip == 2 && c.authsize)
            bit = (alen + plen) * 8 + rng() % (c.authsize * 8);
        else if (flip >= 0)
            continue;
        if (flip >= 0)
            in[bit / 8] ^= u8(1u << (bit % 8));
        iv = c.iv;
        sg_buffer dsrc(in, in.size(), rng, 1 + rng() % 6);
        std::vector<u8> marker(total, 0xa5);
        sg_buffer ddst(marker, total, rng, 1 + rng() % 6);
        sg_buffer& dout = c.in_place ? dsrc : ddst;
        int err = run_aead(tfm, false, dsrc.sg(), dout.sg(), unsigned(alen), unsigned(plen + c.authsize), iv.data());
        if (flip < 0) {
            ASSERT_EQ(err, 0);
            EXPECT_EQ(hx(dout.bytes(alen, plen)), hx(c.pt));
            continue;
        }
        EXPECT_EQ(err, -EBADMSG) << "flipped bit " << bit;
        if (bad == on_bad_tag::untouched) {
            std::vector<u8> before = c.in_place ? std::vector<u8>(in.begin() + long(alen), in.begin() + long(alen + plen))
                                                : std::vector<u8>(plen, 0xa5);
            EXPECT_EQ(hx(dout.bytes(alen, plen)), hx(before)) << "nothing decrypted";
        } else if (bad == on_bad_tag::plaintext_left && flip == 2) {
            EXPECT_EQ(hx(dout.bytes(alen, plen)), hx(c.pt)) << "the plaintext is left in the destination";
        }
    }
}

// Random requests of an IPsec form (an 8- or 12-byte header, then the IV,
// as associated data; a salt of saltlen bytes at the end of the key),
// against the oracle's plain form (request kind "gcm" or "ccm") with the
// nonce salt | IV and the header as associated data.
inline void check_ipsec_cases(orvek::crypto_aead* tfm, const char* kind, unsigned saltlen, int count,
                              std::mt19937& rng)
{
    const unsigned tags[] = {8, 12, 16};
    std::vector<aead_case> cases;
    std::vector<std::string> req;
    for (int n = 0; n < count; ++n) {
        std::vector<u8> key = random_bytes(rng, 16 + saltlen + 8 * unsigned(n % 3));
        std::vector<u8> iv = random_bytes(rng, 8);
        aead_case c{key, iv, cat(random_bytes(rng, n % 2 ? 8 : 12), iv), random_bytes(rng, rng() % 1001),
                    tags[n % 3], n % 4 < 2, "", 8};
        std::vector<u8> nonce = cat(std::vector<u8>(key.end() - saltlen, key.end()), iv);
        std::vector<u8> cipher_key(key.begin(), key.end() - saltlen);
        std::vector<u8> header(c.assoc.begin(), c.assoc.end() - 8);
        req.push_back(std::string(kind) + " " + hx(cipher_key) + " " + hx(nonce) + " " + hx(header) + " " + hx(c.pt) +
                      " " + std::to_string(c.authsize));
        cases.push_back(std::move(c));
    }
    std::vector<std::string> ans = oracle(req);
    for (size_t n = 0; n < cases.size(); ++n) {
        cases[n].expect = ans[n];
        check_aead_case(tfm, cases[n], rng, on_bad_tag::plaintext_left, "case " + std::to_string(n));
    }
}

// A copy of the "aes-generic" record under other names, for a test to
// register (and unregister before it goes out of scope).
inline orvek::crypto_alg aes_record_copy(const char* name, const char* driver, int priority)
{
    orvek::crypto_tfm* generic = orvek::crypto_alloc_cipher("aes-generic", 0, 0);
    EXPECT_FALSE(orvek::IS_ERR(generic));
    orvek::crypto_alg alg = *generic->alg;
    orvek::crypto_free_tfm(generic);
    alg.list = {};
    alg.users = {};
    alg.flags = orvek::ALG_KIND_CIPHER;
    alg.priority = priority;
    std::strcpy(alg.name, name);
    std::strcpy(alg.driver_name, driver);
    return alg;
}

// Allocates an AEAD transform by name; a failure fails the test and gives null.
inline orvek::crypto_aead* alloc(const char* name)
{
    orvek::crypto_aead* tfm = orvek::crypto_alloc_aead(name, 0, 0);
    EXPECT_FALSE(orvek::IS_ERR(tfm)) << name << " " << orvek::PTR_ERR(tfm);
    return orvek::IS_ERR(tfm) ? nullptr : tfm;
}

}  // namespace aead_test
