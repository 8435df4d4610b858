// "rsa" and "pkcs1pad" against keys, ciphertexts and signatures made by the
// cryptography package and Python's integers (rsa_vectors.py): the raw
// primitive both ways, key parsing and the modulus sizes, the PKCS#1 v1.5
// encodings in both directions and their error table.
#include "crypto_support.h"

#include <cstdio>
#include <unistd.h>
#include <map>
#include <sstream>

#include <orvek/crypto/akcipher.h>
#include <orvek/crypto/rsa.h>
#include <orvek/slab.h>

namespace {

using namespace crypto_test;
using orvek::u8;
using bytes = std::vector<u8>;

// Turns hexadecimal text into bytes. A lone "-" means an empty string, which keeps empty fields
// visible in the whitespace-separated vector lines, and an odd digit count gets a leading 0, so
// "abc" gives 0a bc.
bytes unhex(const std::string& h)
{
    bytes out;
    if (h == "-")
        return out;
    std::string s = h.size() % 2 ? "0" + h : h;
    for (size_t i = 0; i < s.size(); i += 2)
        out.push_back(u8(std::stoul(s.substr(i, 2), nullptr, 16)));
    return out;
}

// Left-padded with zeros to n bytes (a number's hexadecimal digits).
bytes padded(const std::string& h, size_t n)
{
    bytes v = unhex(h);
    // Surplus leading zeros go only while the value is longer than n. With n = 2, "000a0b" becomes
    // 0a 0b; with n = 4, "0a0b" becomes 00 00 0a 0b. The value must fit in n bytes, or the
    // unsigned n - v.size() below would wrap.
    while (!v.empty() && v.front() == 0 && v.size() > n)
        v.erase(v.begin());
    bytes out(n - v.size(), 0);
    out.insert(out.end(), v.begin(), v.end());
    return out;
}

struct vectors {
    std::map<int, std::pair<bytes, bytes>> keys;  // bits: public, private DER
    struct raw_case {
        int bits;
        std::string m, c;
    };
    std::vector<raw_case> raw;
    struct eme_case {
        int bits;
        bytes msg, ct;
    };
    std::vector<eme_case> eme;
    struct sig_case {
        int bits;
        std::string hash;
        bytes digest, sig;
    };
    std::vector<sig_case> sig;
};

const vectors& load()
{
    // The static makes the script run once per process, on first use; later callers share the
    // parsed result. Checks inside are EXPECTs because ASSERT can't be used in a function that
    // returns a value.
    static const vectors v = [] {
        vectors r;
        std::string cmd = std::string(ORVEK_PYTHON3) + " " + ORVEK_RSA_VECTORS;
        FILE* p = popen(cmd.c_str(), "r");
        EXPECT_NE(p, nullptr);
        std::string text;
        char buf[4096];
        while (size_t n = fread(buf, 1, sizeof buf, p))
            text.append(buf, n);
        EXPECT_EQ(pclose(p), 0);
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            std::istringstream w(line);
            std::string kind, a, b, c;
            int bits;
            // Each line is a kind, a bit size and two fields; only "sig" has a third, read in its
            // own branch. The stream is per line, so a short line can't take words from the next.
            w >> kind >> bits >> a >> b;
            if (kind == "key")
                r.keys[bits] = {unhex(a), unhex(b)};
            else if (kind == "raw")
                r.raw.push_back({bits, a, b});
            else if (kind == "eme")
                r.eme.push_back({bits, unhex(a), unhex(b)});
            else if (kind == "sig" && (w >> c))
                r.sig.push_back({bits, a, unhex(b), unhex(c)});
        }
        EXPECT_EQ(r.keys.size(), 3u);
        return r;
    }();
    return v;
}

// The package's decryption of each (private key, ciphertext) pair.
std::vector<std::string> package_decrypts(const std::vector<std::pair<bytes, bytes>>& cases)
{
    // mkstemp writes the chosen name over the X characters, so this must be a writable array.
    char path[] = "/tmp/orvek-rsa-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    FILE* f = fdopen(fd, "w");
    auto hex = [](const bytes& b) {
        std::string s;
        char two[3];
        for (u8 c : b) {
            std::snprintf(two, sizeof two, "%02x", c);
            s += two;
        }
        return s;
    };
    for (const auto& [key, ct] : cases)
        std::fprintf(f, "%s %s\n", hex(key).c_str(), hex(ct).c_str());
    // Closing flushes the buffered pairs before the shell opens the file as the script's input; it
    // also closes fd, which fdopen took over.
    std::fclose(f);
    std::string cmd = std::string(ORVEK_PYTHON3) + " " + ORVEK_RSA_VECTORS + " decrypt < " + path;
    FILE* p = popen(cmd.c_str(), "r");
    std::vector<std::string> out;
    char line[8192];
    while (p && std::fgets(line, sizeof line, p)) {
        std::string l(line);
        if (!l.empty() && l.back() == '\n')
            l.pop_back();
        out.push_back(l);
    }
    if (p) {
        EXPECT_EQ(pclose(p), 0);
    }
    unlink(path);
    return out;
}

// One request on a transform, completed synchronously or waited for. The
// source is src followed by tail (the expected digest of a verification);
// the destination, unless null, has dst_len bytes of room.
struct outcome {
    int err;
    // The request's dst_len afterwards, which the operation may have changed: pkcs1pad stores the
    // actual or needed length there, raw rsa leaves it alone.
    unsigned dst_len;
    // The whole destination buffer, so bytes the operation did not write still hold the 0xa5 fill.
    bytes out;
};

enum class op { encrypt, decrypt, sign, verify };

outcome run(orvek::crypto_akcipher* tfm, op o, const bytes& src, unsigned dst_len, const bytes& tail = {},
            bool with_dst = true)
{
    size_t size = sizeof(orvek::akcipher_request) + orvek::crypto_akcipher_reqsize(tfm);
    auto* req = static_cast<orvek::akcipher_request*>(orvek::kzalloc(size, orvek::GFP_KERNEL));
    // Scatterlists take kernel memory.
    bytes in_bytes = src;
    in_bytes.insert(in_bytes.end(), tail.begin(), tail.end());
    // An empty source or destination still gets a one-byte buffer, so each scatterlist has a real
    // entry; the true lengths go to the request separately.
    size_t in_size = in_bytes.empty() ? 1 : in_bytes.size(), out_size = dst_len ? dst_len : 1;
    auto* in = static_cast<u8*>(orvek::kzalloc(in_size, orvek::GFP_KERNEL));
    auto* out = static_cast<u8*>(orvek::kmalloc(out_size, orvek::GFP_KERNEL));
    std::copy(in_bytes.begin(), in_bytes.end(), in);
    std::fill(out, out + out_size, 0xa5);
    orvek::scatterlist sin, sout;
    orvek::sg_init_one(&sin, in, unsigned(in_size));
    orvek::sg_init_one(&sout, out, unsigned(out_size));
    orvek::crypto_wait wait;
    orvek::crypto_init_wait(&wait);
    orvek::akcipher_request_set_tfm(req, tfm);
    orvek::akcipher_request_set_callback(req, orvek::TFM_REQ_MAY_SLEEP, orvek::crypto_req_done, &wait);
    // The source length covers src alone. For a verification dst_len is the digest's length, and
    // the digest is found right behind the signature in the same scatterlist.
    orvek::akcipher_request_set_crypt(req, &sin, with_dst ? &sout : nullptr, unsigned(src.size()), dst_len);
    int err = 0;
    switch (o) {
    case op::encrypt: err = orvek::crypto_akcipher_encrypt(req); break;
    case op::decrypt: err = orvek::crypto_akcipher_decrypt(req); break;
    case op::sign: err = orvek::crypto_akcipher_sign(req); break;
    case op::verify: err = orvek::crypto_akcipher_verify(req); break;
    }
    // Either code means that the result arrives through the callback. The wait has to end before
    // the frees below, since the operation may still use the request, the buffers, and the
    // scatterlists and wait object on this stack.
    if (err == -EINPROGRESS || err == -EBUSY) {
        orvek::wait_for_completion(&wait.completion);
        err = wait.err;
    }
    outcome r{err, req->dst_len, bytes(out, out + out_size)};
    orvek::kfree(req);
    orvek::kfree(in);
    orvek::kfree(out);
    return r;
}

struct tfm_ptr {
    orvek::crypto_akcipher* tfm;
    explicit tfm_ptr(const char* name) : tfm(orvek::crypto_alloc_akcipher(name, 0, 0)) {}
    // Frees the transform at scope end, also when an ASSERT leaves the test early. A failed
    // allocation is an error pointer and must not be freed.
    ~tfm_ptr()
    {
        if (!orvek::IS_ERR(tfm))
            orvek::crypto_free_akcipher(tfm);
    }
};

int set_pub(orvek::crypto_akcipher* tfm, const bytes& der)
{
    return orvek::crypto_akcipher_set_pub_key(tfm, der.data(), unsigned(der.size()));
}

int set_priv(orvek::crypto_akcipher* tfm, const bytes& der)
{
    return orvek::crypto_akcipher_set_priv_key(tfm, der.data(), unsigned(der.size()));
}

// DER helpers for hand-made keys.
bytes der_len(size_t n)
{
    // Short form below 128; from there on a byte 0x81 or 0x82 tells how many length bytes follow.
    // 100 gives 64, 200 gives 81 c8, 257 gives 82 01 01. Two length bytes limit the contents to
    // 65535.
    if (n < 0x80)
        return {u8(n)};
    if (n < 0x100)
        return {0x81, u8(n)};
    return {0x82, u8(n >> 8), u8(n)};
}

bytes der(u8 tag, const bytes& contents)
{
    bytes out{tag};
    bytes l = der_len(contents.size());
    out.insert(out.end(), l.begin(), l.end());
    out.insert(out.end(), contents.begin(), contents.end());
    return out;
}

bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The contents of the outer SEQUENCE of a DER blob.
bytes seq_contents(const bytes& blob)
{
    // Tag and first length byte. In the long form the low seven bits of that byte count the
    // further length bytes, so 82 01 01 makes the header 4 bytes.
    size_t hdr = 2;
    if (blob[1] & 0x80)
        hdr += blob[1] & 0x7f;
    return bytes(blob.begin() + long(hdr), blob.end());
}

TEST(Rsa, RegisteredAsGenericWithThePadTemplate)
{
    tfm_ptr t("rsa");
    ASSERT_FALSE(orvek::IS_ERR(t.tfm));
    EXPECT_STREQ(t.tfm->base.alg->driver_name, "rsa-generic");
    EXPECT_EQ(t.tfm->base.alg->priority, 100);
    EXPECT_EQ(orvek::crypto_akcipher_maxsize(t.tfm), 0u) << "no key yet";
    tfm_ptr p("pkcs1pad(rsa,sha256)");
    ASSERT_FALSE(orvek::IS_ERR(p.tfm));
    // The instance's driver name is built from the child's driver name, not from the name asked
    // for, and its priority equals the child's.
    EXPECT_STREQ(p.tfm->base.alg->driver_name, "pkcs1pad(rsa-generic,sha256)");
    EXPECT_EQ(p.tfm->base.alg->priority, 100);
    tfm_ptr q("pkcs1pad(rsa)");
    ASSERT_FALSE(orvek::IS_ERR(q.tfm));
    EXPECT_STREQ(q.tfm->base.alg->driver_name, "pkcs1pad(rsa-generic)");
}

TEST(Rsa, RawOperationsEqualPythonsIntegers)
{
    const vectors& v = load();
    tfm_ptr pub("rsa"), priv("rsa");
    for (const auto& [bits, key] : v.keys) {
        ASSERT_EQ(set_pub(pub.tfm, key.first), 0) << bits;
        ASSERT_EQ(set_priv(priv.tfm, key.second), 0) << bits;
        const unsigned k = unsigned(bits / 8);
        EXPECT_EQ(orvek::crypto_akcipher_maxsize(pub.tfm), k);
        for (const auto& c : v.raw) {
            if (c.bits != bits)
                continue;
            SCOPED_TRACE(c.m);
            outcome e = run(pub.tfm, op::encrypt, unhex(c.m), k);
            ASSERT_EQ(e.err, 0);
            EXPECT_EQ(e.out, padded(c.c, k));
            EXPECT_EQ(e.dst_len, k) << "dst_len is left as it is";
            outcome d = run(priv.tfm, op::decrypt, padded(c.c, k), k);
            ASSERT_EQ(d.err, 0);
            EXPECT_EQ(d.out, padded(c.m, k));
        }
    }
}

TEST(Rsa, ModulusSizesAndKeyShapes)
{
    // Returns len + 1 bytes, so len = 256 gives an INTEGER of 257. The final 0x01 makes the number
    // odd, as an RSA modulus must be.
    auto modulus = [](size_t len) {
        bytes n(len, 0x5b);
        n[0] = 0xc1;  // top bit set: DER puts a zero byte in front
        n.back() = 0x01;
        n.insert(n.begin(), 0);
        return n;
    };
    const bytes e = {0x01, 0x00, 0x01};
    struct row {
        size_t len;
        int want;
        // The maxsize expected afterwards. It is whole 32-bit limbs times 4: 1000 bits take 31.25,
        // rounded up to 32 limbs, 128 bytes.
        unsigned size;
    } rows[] = {
        {256, 0, 256},  // 2048 bits in 257 content bytes
        {255, 0, 256},  // 2040 bits count as 64 limbs
        {125, 0, 128},  // 1000 bits count as 32 limbs (1024 bits)
        {100, -EINVAL, 0},  // 800 bits: 25 limbs
        {64, 0, 64},
        {512, 0, 512},
        {516, -EINVAL, 0},
    };
    tfm_ptr t("rsa");
    for (const row& r : rows) {
        SCOPED_TRACE(r.len);
        bytes key = der(0x30, cat({der(0x02, modulus(r.len)), der(0x02, e)}));
        EXPECT_EQ(set_pub(t.tfm, key), r.want);
        // One transform serves all rows, so a rejected key must also clear the one before it: the
        // 100-byte row expects 0 although the 125-byte row had just set 128.
        EXPECT_EQ(orvek::crypto_akcipher_maxsize(t.tfm), r.size);
    }
    // e longer than n, an empty e, n missing.
    bytes n = modulus(64);
    EXPECT_EQ(set_pub(t.tfm, der(0x30, cat({der(0x02, n), der(0x02, bytes(66, 1))}))), -EINVAL);
    EXPECT_EQ(set_pub(t.tfm, der(0x30, cat({der(0x02, n), der(0x02, {})}))), -EINVAL);
    EXPECT_EQ(set_pub(t.tfm, der(0x30, cat({der(0x02, {}), der(0x02, e)}))), -EINVAL);
    // Here the second INTEGER is absent altogether, which is a parse error, unlike the present but
    // empty values above.
    EXPECT_EQ(set_pub(t.tfm, der(0x30, der(0x02, n))), -EBADMSG);
    // A failed set-key call leaves no key behind.
    outcome o = run(t.tfm, op::encrypt, {5}, 64);
    EXPECT_EQ(o.err, -EINVAL);

    // A private key with an otherPrimeInfos element after the coefficient.
    const bytes& priv = load().keys.at(1024).second;
    // The key's elements are taken out of their SEQUENCE, the extra element is appended, and a new
    // SEQUENCE header with the longer length is put round them. The unmodified key is accepted
    // next, so only the addition can cause the refusal.
    bytes extra = der(0x30, cat({seq_contents(priv), der(0x30, der(0x30, cat({der(0x02, {3}), der(0x02, {5}),
                                                                             der(0x02, {7})})))}));
    EXPECT_EQ(set_priv(t.tfm, extra), -EBADMSG);
    EXPECT_EQ(set_priv(t.tfm, priv), 0);
    // A public key replaces the private one: decryption then has no d.
    EXPECT_EQ(set_pub(t.tfm, load().keys.at(1024).first), 0);
    EXPECT_EQ(run(t.tfm, op::decrypt, {5}, 128).err, -EINVAL);
}

TEST(Rsa, InputRangeAndOutputLengths)
{
    const auto& key = load().keys.at(2048);
    tfm_ptr t("rsa");
    ASSERT_EQ(set_priv(t.tfm, key.second), 0);
    // The modulus from the public key's first INTEGER.
    bytes pubc = seq_contents(key.first);
    // The length byte after the tag is 0x82 for this key size, as n has 257 content bytes, so two
    // length bytes follow: 01 01 gives 1 << 8 | 1 = 257. The offset 4 below skips tag and length
    // in that form.
    size_t nlen = pubc[1] == 0x82 ? size_t(pubc[2]) << 8 | pubc[3] : pubc[1];
    bytes n(pubc.begin() + 4, pubc.begin() + 4 + long(nlen));
    EXPECT_EQ(run(t.tfm, op::encrypt, n, 256).err, -EINVAL) << "m = n";
    EXPECT_EQ(run(t.tfm, op::decrypt, n, 256).err, -EINVAL) << "c = n";
    outcome zero = run(t.tfm, op::encrypt, {0}, 256);
    ASSERT_EQ(zero.err, 0);
    // Zero to the power e is zero, but the whole buffer must have been written: untouched bytes
    // would read 0xa5.
    EXPECT_EQ(zero.out, bytes(256, 0));
    // dst_len is checked against the result's limbs, not the key size.
    bytes big(255, 0x77);
    big.insert(big.begin(), 0x10);  // below n, whose top byte is at least 0x80
    outcome o = run(t.tfm, op::encrypt, big, 255);
    outcome full = run(t.tfm, op::encrypt, big, 256);
    ASSERT_EQ(full.err, 0);
    // The check applies only if the top 32-bit limb is non-zero. Otherwise the result would take
    // at most 63 limbs, 252 bytes, and fit in 255.
    if (full.out[0] || full.out[1] || full.out[2] || full.out[3]) {
        EXPECT_EQ(o.err, -EOVERFLOW) << "c needs all 64 limbs";
    }
    outcome wide = run(t.tfm, op::encrypt, big, 300);
    ASSERT_EQ(wide.err, 0);
    // The number is right-aligned: 300 - 256 = 44 zero bytes come first, then the same 256 bytes
    // as before.
    EXPECT_EQ(bytes(wide.out.begin(), wide.out.begin() + 44), bytes(44, 0));
    EXPECT_EQ(bytes(wide.out.begin() + 44, wide.out.end()), full.out);
    tfm_ptr pubonly("rsa");
    ASSERT_EQ(set_pub(pubonly.tfm, key.first), 0);
    EXPECT_EQ(run(pubonly.tfm, op::decrypt, {9}, 256).err, -EINVAL);
}

// ---- pkcs1pad ----

TEST(Pkcs1pad, DecryptsThePackagesCiphertextsAndRoundTripsItsOwn)
{
    const vectors& v = load();
    tfm_ptr pad("pkcs1pad(rsa)"), raw("rsa");
    for (const auto& c : v.eme) {
        const auto& key = v.keys.at(c.bits);
        const unsigned k = unsigned(c.bits / 8);
        SCOPED_TRACE(std::to_string(c.bits) + " bytes " + std::to_string(c.msg.size()));
        ASSERT_EQ(set_priv(pad.tfm, key.second), 0);
        EXPECT_EQ(orvek::crypto_akcipher_maxsize(pad.tfm), k);
        outcome d = run(pad.tfm, op::decrypt, c.ct, k);
        ASSERT_EQ(d.err, 0);
        EXPECT_EQ(d.dst_len, c.msg.size());
        EXPECT_EQ(bytes(d.out.begin(), d.out.begin() + long(d.dst_len)), c.msg);

        // Our encryption: the raw block is 00 02, non-zero padding, 00, msg.
        outcome e = run(pad.tfm, op::encrypt, c.msg, k);
        // The padding is random, so our ciphertext can't be compared with the package's. The raw
        // transform undoes it to show the block inside instead.
        ASSERT_EQ(e.err, 0);
        EXPECT_EQ(e.dst_len, k);
        ASSERT_EQ(set_priv(raw.tfm, key.second), 0);
        outcome block = run(raw.tfm, op::decrypt, e.out, k);
        ASSERT_EQ(block.err, 0);
        EXPECT_EQ(block.out[0], 0);
        EXPECT_EQ(block.out[1], 2);
        // The 3 are the two leading bytes and the separator. For k = 256 and a 10-byte message
        // there are 243 padding bytes, the separator is at 245 and the message starts at 246.
        const size_t ps = k - 3 - c.msg.size();
        for (size_t i = 2; i < 2 + ps; ++i)
            ASSERT_NE(block.out[i], 0) << i;
        EXPECT_EQ(block.out[2 + ps], 0);
        EXPECT_EQ(bytes(block.out.begin() + long(3 + ps), block.out.end()), c.msg);
        outcome back = run(pad.tfm, op::decrypt, e.out, k);
        ASSERT_EQ(back.err, 0);
        EXPECT_EQ(bytes(back.out.begin(), back.out.begin() + long(back.dst_len)), c.msg);
    }
}

TEST(Pkcs1pad, ThePackageDecryptsOurCiphertexts)
{
    const vectors& v = load();
    tfm_ptr pad("pkcs1pad(rsa)");
    std::vector<std::pair<bytes, bytes>> cases;
    std::vector<bytes> msgs;
    for (const auto& c : v.eme) {
        const auto& key = v.keys.at(c.bits);
        const unsigned k = unsigned(c.bits / 8);
        ASSERT_EQ(set_pub(pad.tfm, key.first), 0);
        // Room beyond k: the ciphertext is still the first k bytes.
        outcome e = run(pad.tfm, op::encrypt, c.msg, k + 44);
        ASSERT_EQ(e.err, 0);
        EXPECT_EQ(e.dst_len, k);
        // The package needs the private key to decrypt, while our side had only the public one.
        // The pairs are collected so that one run of the script handles them together.
        cases.push_back({key.second, bytes(e.out.begin(), e.out.begin() + k)});
        msgs.push_back(c.msg);
    }
    std::vector<std::string> got = package_decrypts(cases);
    ASSERT_EQ(got.size(), msgs.size());
    for (size_t i = 0; i < msgs.size(); ++i)
        EXPECT_EQ(unhex(got[i]), msgs[i]) << i;
}

TEST(Pkcs1pad, SignaturesEqualThePackagesAndVerify)
{
    const vectors& v = load();
    for (const auto& c : v.sig) {
        const auto& key = v.keys.at(c.bits);
        const unsigned k = unsigned(c.bits / 8);
        SCOPED_TRACE(std::to_string(c.bits) + " " + c.hash);
        std::string name = c.hash == "-" ? "pkcs1pad(rsa)" : "pkcs1pad(rsa," + c.hash + ")";
        tfm_ptr t(name.c_str());
        ASSERT_FALSE(orvek::IS_ERR(t.tfm));
        ASSERT_EQ(set_priv(t.tfm, key.second), 0);
        outcome s = run(t.tfm, op::sign, c.digest, k);
        ASSERT_EQ(s.err, 0);
        // This padding is fixed, not random, so the signature bytes can be compared directly.
        EXPECT_EQ(s.out, c.sig);
        outcome wide = run(t.tfm, op::sign, c.digest, k + 9);
        ASSERT_EQ(wide.err, 0);
        EXPECT_EQ(wide.dst_len, k);
        EXPECT_EQ(bytes(wide.out.begin(), wide.out.begin() + k), c.sig) << "room beyond k";
        ASSERT_EQ(set_pub(t.tfm, key.first), 0);
        outcome ok = run(t.tfm, op::verify, c.sig, unsigned(c.digest.size()), c.digest, false);
        EXPECT_EQ(ok.err, 0);
        bytes wrong = c.digest;
        wrong.back() ^= 1;
        EXPECT_EQ(run(t.tfm, op::verify, c.sig, unsigned(c.digest.size()), wrong, false).err, -EKEYREJECTED);
        bytes bad_sig = c.sig;
        bad_sig[k / 2] ^= 0x10;
        int err = run(t.tfm, op::verify, bad_sig, unsigned(c.digest.size()), c.digest, false).err;
        // A changed signature gives an unpredictable number after the public operation, so which
        // check refuses it first isn't fixed.
        EXPECT_TRUE(err == -EBADMSG || err == -EINVAL || err == -EKEYREJECTED) << err;
    }
}

TEST(Pkcs1pad, EdgeTable)
{
    const vectors& v = load();
    const auto& key = v.keys.at(2048);
    tfm_ptr pad("pkcs1pad(rsa)"), sha("pkcs1pad(rsa,sha256)"), sha1("pkcs1pad(rsa,sha1)"), raw("rsa");
    // No key yet: every operation -EINVAL.
    EXPECT_EQ(run(pad.tfm, op::encrypt, {1}, 256).err, -EINVAL);
    EXPECT_EQ(run(pad.tfm, op::sign, {1}, 256).err, -EINVAL);
    ASSERT_EQ(set_priv(pad.tfm, key.second), 0);
    ASSERT_EQ(set_priv(sha.tfm, key.second), 0);
    ASSERT_EQ(set_priv(sha1.tfm, key.second), 0);
    ASSERT_EQ(set_priv(raw.tfm, key.second), 0);

    // The encoding needs 11 bytes: two leading ones, at least 8 of padding and a separator. That
    // leaves 256 - 11 = 245 for the message, and 246 is one too many.
    EXPECT_EQ(run(pad.tfm, op::encrypt, bytes(245, 7), 256).err, 0);
    EXPECT_EQ(run(pad.tfm, op::encrypt, bytes(246, 7), 256).err, -EOVERFLOW);
    outcome small = run(pad.tfm, op::encrypt, bytes(10, 7), 100);
    EXPECT_EQ(small.err, -EOVERFLOW);
    EXPECT_EQ(small.dst_len, 256u);
    // The SHA-256 DigestInfo prefix takes another 19 bytes, so the limit drops to 245 - 19 = 226.
    EXPECT_EQ(run(sha.tfm, op::sign, bytes(226, 3), 256).err, 0);
    EXPECT_EQ(run(sha.tfm, op::sign, bytes(227, 3), 256).err, -EOVERFLOW);
    EXPECT_EQ(run(pad.tfm, op::decrypt, bytes(255, 3), 256).err, -EINVAL) << "src_len != k";

    // Decryption of hand-made blocks (raw encryption of each).
    auto enc_block = [&](const bytes& block) { return run(raw.tfm, op::encrypt, block, 256).out; };
    // Builds first, type, padlen bytes of 0x42, a zero, then 0x33 up to 256. With padlen 8 the
    // message is 256 - 11 = 245 bytes.
    auto eme = [](unsigned padlen, u8 type, u8 first = 0) {
        bytes b{first, type};
        b.insert(b.end(), padlen, 0x42);
        b.push_back(0);
        b.resize(256, 0x33);
        return b;
    };
    EXPECT_EQ(run(pad.tfm, op::decrypt, enc_block(eme(8, 2)), 256).err, 0);
    EXPECT_EQ(run(pad.tfm, op::decrypt, enc_block(eme(7, 2)), 256).err, -EINVAL) << "7 padding bytes";
    EXPECT_EQ(run(pad.tfm, op::decrypt, enc_block(eme(8, 1)), 256).err, -EINVAL) << "type 1";
    EXPECT_EQ(run(pad.tfm, op::decrypt, enc_block(eme(8, 2, 1)), 256).err, -EINVAL) << "no leading zero";
    bytes no_sep(256, 0x42);
    no_sep[0] = 0;
    no_sep[1] = 2;
    EXPECT_EQ(run(pad.tfm, op::decrypt, enc_block(no_sep), 256).err, -EINVAL) << "no separator";
    outcome room = run(pad.tfm, op::decrypt, enc_block(eme(8, 2)), 100);
    EXPECT_EQ(room.err, -EOVERFLOW);
    // The length the message needs, 245, is reported rather than the 100 offered.
    EXPECT_EQ(room.dst_len, 256u - 11);

    // Verification: a SHA-256 DigestInfo block read by the bare instance,
    // then by the SHA-1 one.
    bytes digest(32, 0x5e);
    outcome s = run(sha.tfm, op::sign, digest, 256);
    ASSERT_EQ(s.err, 0);
    // From here pad holds only the public key; hand-made signature blocks still work because raw
    // keeps the private one.
    ASSERT_EQ(set_pub(pad.tfm, key.first), 0);
    outcome bare = run(pad.tfm, op::verify, s.out, 20, bytes(20, 0), false);
    EXPECT_EQ(bare.err, -EKEYREJECTED);
    // The bare instance doesn't know the DigestInfo prefix, so it counts it as signed data: 19 +
    // 32 = 51 bytes against the 20 expected, hence the refusal and the length it reports.
    EXPECT_EQ(bare.dst_len, 51u);
    EXPECT_EQ(run(sha1.tfm, op::verify, s.out, 20, bytes(20, 0x5e), false).err, -EBADMSG);
    EXPECT_EQ(run(sha.tfm, op::verify, s.out, 32, digest, true).err, -EINVAL) << "a destination";
    EXPECT_EQ(run(sha.tfm, op::verify, s.out, 0, {}, false).err, -EINVAL) << "dst_len 0";
    // A signature block with too few 0xff bytes, and one of type 2.
    auto emsa = [](unsigned ffs, u8 type) {
        bytes b{0, type};
        b.insert(b.end(), ffs, 0xff);
        b.push_back(0);
        b.resize(256, 0x21);
        return b;
    };
    // Signature blocks are made with the raw private operation.
    auto sig_block = [&](const bytes& block) { return run(raw.tfm, op::decrypt, block, 256).out; };
    EXPECT_EQ(run(pad.tfm, op::verify, sig_block(emsa(7, 1)), 4, bytes(4, 0x21), false).err, -EBADMSG);
    EXPECT_EQ(run(pad.tfm, op::verify, sig_block(emsa(8, 2)), 4, bytes(4, 0x21), false).err, -EBADMSG);
    bytes ends(256, 0xff);
    ends[0] = 0;
    ends[1] = 1;
    EXPECT_EQ(run(pad.tfm, op::verify, sig_block(ends), 4, bytes(4, 0xff), false).err, -EBADMSG) << "no separator";
    ends[255] = 0;
    EXPECT_EQ(run(pad.tfm, op::verify, sig_block(ends), 4, bytes(4, 0xff), false).err, -EBADMSG)
        << "a separator that ends the block";
    unsigned rest = unsigned(256 - 11);
    // Eight 0xff bytes are the accepted minimum, one more than in the refused block above, and all
    // 245 bytes after the separator must match.
    EXPECT_EQ(run(pad.tfm, op::verify, sig_block(emsa(8, 1)), rest, bytes(rest, 0x21), false).err, 0);
}

// Children that are not the built-in one: a name other than "rsa", and an
// "rsa" whose output is larger than the encodings handle.
int big_set_key(orvek::crypto_akcipher*, const void*, unsigned) { return 0; }
unsigned big_max(orvek::crypto_akcipher*) { return 4097; }

TEST(Pkcs1pad, InstancesAndChildren)
{
    tfm_ptr sha3("pkcs1pad(rsa,sha3-256)");
    EXPECT_EQ(orvek::PTR_ERR(sha3.tfm), -ENOENT) << "the lookup finds no instance";
    orvek::akcipher_alg other{}, big{};
    for (auto* a : {&other, &big}) {
        a->set_pub_key = big_set_key;
        a->max_size = big_max;
        // Below the built-in 100, so a lookup of "rsa" still picks rsa-generic while the second
        // "rsa" is registered; the test reaches that one by its driver name.
        a->base.priority = 50;
    }
    std::strcpy(other.base.name, "rsb");
    std::strcpy(other.base.driver_name, "rsb-test");
    std::strcpy(big.base.name, "rsa");
    std::strcpy(big.base.driver_name, "rsa-big-test");
    ASSERT_EQ(orvek::crypto_register_akcipher(&other), 0);
    ASSERT_EQ(orvek::crypto_register_akcipher(&big), 0);
    {
        // The inner scope frees the transforms before their child algorithms are unregistered.
        tfm_ptr wrong("pkcs1pad(rsb)");
        EXPECT_TRUE(orvek::IS_ERR(wrong.tfm));
        tfm_ptr t("pkcs1pad(rsa-big-test)");
        ASSERT_FALSE(orvek::IS_ERR(t.tfm));
        EXPECT_EQ(t.tfm->base.alg->priority, 50);
        // The instance can be created, and the child accepts any key, but setting one fails
        // because the child's maximum of 4097 is too large. No key size is recorded, so maxsize
        // stays 0 and encryption is refused.
        EXPECT_EQ(set_pub(t.tfm, {1}), -orvek::ENOTSUPP);
        EXPECT_EQ(orvek::crypto_akcipher_maxsize(t.tfm), 0u);
        EXPECT_EQ(run(t.tfm, op::encrypt, {1}, 8).err, -EINVAL);
    }
    orvek::crypto_unregister_akcipher(&big);
    orvek::crypto_unregister_akcipher(&other);
}

}  // namespace
