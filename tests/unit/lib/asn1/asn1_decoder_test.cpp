// The BER decoder under the two PKCS#1 key grammars and small grammars of
// its own: the elements each action receives, the tag and length forms,
// indefinite lengths, repetition, choices and sub-grammars, the limits of
// its stacks and data, and malformed DER. Keys of every modulus size the
// RSA code accepts come from the cryptography package.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <orvek/asn1_decoder.h>

#include "lib/test_support.h"

namespace {

using bytes = std::vector<unsigned char>;

bytes unhex(const std::string& s)
{
    bytes out;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        out.push_back((unsigned char)std::stoul(s.substr(i, 2), nullptr, 16));
    return out;
}

// What one action call received.
struct call {
    int action;
    size_t hdrlen;
    unsigned char tag;
    std::string value;  // hex
};

struct recorder {
    std::vector<call> calls;
    int fail_action = -1;  // this action returns -22
};

template <int N>
int record(void* ctx, size_t hdrlen, unsigned char tag, const void* value, size_t vlen)
{
    auto* r = static_cast<recorder*>(ctx);
    r->calls.push_back({N, hdrlen, tag, libtest::hex(value, vlen)});
    return r->fail_action == N ? -22 : 0;
}

constexpr orvek::asn1_action actions[] = {record<0>, record<1>, record<2>, record<3>,
                                          record<4>, record<5>, record<6>, record<7>};

// The PKCS#1 grammars: RSAPublicKey (action 1 n, 0 e) and RSAPrivateKey
// (version unacted; 4 n, 3 e, 0 d, 5 p, 6 q, 1 dp, 2 dq, 7 qinv).
constexpr unsigned char public_machine[] = {0x00, 0x30, 0x02, 0x02, 0x01, 0x02, 0x02, 0x00, 0x20, 0x1d};
constexpr unsigned char private_machine[] = {0x00, 0x30, 0x00, 0x02, 0x02, 0x02, 0x04, 0x02, 0x02, 0x03,
                                             0x02, 0x02, 0x00, 0x02, 0x02, 0x05, 0x02, 0x02, 0x06, 0x02,
                                             0x02, 0x01, 0x02, 0x02, 0x02, 0x02, 0x02, 0x07, 0x20, 0x1d};
constexpr orvek::asn1_grammar public_grammar = {public_machine, sizeof public_machine, actions};
constexpr orvek::asn1_grammar private_grammar = {private_machine, sizeof private_machine, actions};

int decode(const orvek::asn1_grammar& g, recorder& r, const bytes& data)
{
    return orvek::asn1_ber_decoder(&g, &r, data.data(), data.size());
}

int decode(const orvek::asn1_grammar& g, const bytes& data)
{
    recorder r;
    return decode(g, r, data);
}

TEST(Asn1Decoder, PublicKeyElementsReachTheirActions)
{
    recorder r;
    EXPECT_EQ(decode(public_grammar, r, unhex("3006020105020103")), 0);
    ASSERT_EQ(r.calls.size(), 2u);
    EXPECT_EQ(r.calls[0].action, 1);
    EXPECT_EQ(r.calls[0].hdrlen, 2u);
    EXPECT_EQ(r.calls[0].tag, 0x02);
    EXPECT_EQ(r.calls[0].value, "05");
    EXPECT_EQ(r.calls[1].action, 0);
    EXPECT_EQ(r.calls[1].value, "03");
}

TEST(Asn1Decoder, TagAndLengthFormsTable)
{
    struct row {
        const char* data;
        int want;
        const char* why;
    } rows[] = {
        {"1006020105020103", 0, "the constructed bit is not compared when the grammar's tag has it"},
        {"3006220105020103", -74, "an INTEGER sent as constructed"},
        {"308106020105020103", 0, "a long-form SEQUENCE length"},
        {"30820006020105020103", 0, "two length octets"},
        {"30830000060201050201 03", -74, "three length octets"},
        {"3009020105020103020101", -74, "trailing bytes inside the SEQUENCE"},
        {"3006020105020103ffff", 0, "trailing bytes after it are ignored"},
        {"3006020105020203", -74, "an INTEGER running past the SEQUENCE"},
        {"3007020105020103", -74, "a SEQUENCE running past the data"},
        {"3f06020105020103", -74, "a long-form tag"},
        {"300702810105020103", 0, "a long-form INTEGER length"},
        {"3006028005020103", -74, "an indefinite length on primitive data"},
        {"30800201050201030000", 0, "an indefinite-length SEQUENCE"},
        {"30800201050201030001", -74, "a malformed end-of-contents"},
        {"3080020105020103", -74, "a missing end-of-contents"},
        {"308002010502010302", -74, "more elements where the end-of-contents belongs"},
        {"30", -74, "a lone tag"},
        {"", -74, "no data"},
        {"3003020105", -74, "a missing INTEGER"},
    };
    for (const auto& r : rows) {
        std::string d = r.data;
        d.erase(std::remove(d.begin(), d.end(), ' '), d.end());
        EXPECT_EQ(decode(public_grammar, unhex(d)), r.want) << r.why;
    }
}

TEST(Asn1Decoder, EndActionGetsTheWholeConstructedContents)
{
    // SEQUENCE { INTEGER, INTEGER } with an action on the SEQUENCE's end.
    static constexpr unsigned char m[] = {0x00, 0x30, 0x02, 0x02, 0x01, 0x02, 0x02, 0x00, 0x24, 0x02, 0x1d};
    const orvek::asn1_grammar g = {m, sizeof m, actions};
    for (const char* data : {"308106020105020103", "30800201050201030000"}) {
        recorder r;
        ASSERT_EQ(decode(g, r, unhex(data)), 0) << data;
        ASSERT_EQ(r.calls.size(), 3u);
        EXPECT_EQ(r.calls[0].hdrlen, 2u) << "the INTEGERs' own header";
        EXPECT_EQ(r.calls[2].action, 2);
        EXPECT_EQ(r.calls[2].tag, 0);
        EXPECT_EQ(r.calls[2].value, "020105020103");
        EXPECT_EQ(r.calls[2].hdrlen, std::string(data).substr(2, 2) == "81" ? 3u : 2u);
    }
}

TEST(Asn1Decoder, ActionErrorsEndTheDecoding)
{
    recorder r;
    r.fail_action = 1;
    EXPECT_EQ(decode(public_grammar, r, unhex("3006020105020103")), -22);
    EXPECT_EQ(r.calls.size(), 1u) << "nothing after the failing action";
}

TEST(Asn1Decoder, OversizeDataIsRefusedBeforeAnyRead)
{
    recorder r;
    EXPECT_EQ(orvek::asn1_ber_decoder(&public_grammar, &r, nullptr, 65536), -90);
    bytes big(65535, 0);
    big[0] = 0x30;
    big[1] = 0x82;
    big[2] = 0xff;
    big[3] = 0xfb;
    EXPECT_EQ(decode(public_grammar, big), -74) << "65535 bytes are read";
}

// A grammar entering `depth` nested SEQUENCEs around one INTEGER.
bytes nested_machine(int depth)
{
    bytes m;
    for (int i = 0; i < depth; ++i)
        m.insert(m.end(), {0x00, 0x30});
    m.insert(m.end(), {0x02, 0x02, 0x00});
    for (int i = 0; i < depth; ++i)
        m.push_back(0x20);
    m.push_back(0x1d);
    return m;
}

bytes nested_data(int depth)
{
    bytes d = {0x02, 0x01, 0x07};
    for (int i = 0; i < depth; ++i) {
        d.insert(d.begin(), {0x30, (unsigned char)d.size()});
    }
    return d;
}

TEST(Asn1Decoder, TenNestedElementsFitAndTheEleventhFails)
{
    for (int depth : {10, 11}) {
        bytes m = nested_machine(depth);
        orvek::asn1_grammar g = {m.data(), m.size(), actions};
        recorder r;
        EXPECT_EQ(decode(g, r, nested_data(depth)), depth == 10 ? 0 : -74) << depth << " levels";
        EXPECT_EQ(r.calls.size(), depth == 10 ? 1u : 0u);
    }
}

TEST(Asn1Decoder, SequenceOfRepeatsUntilTheEnd)
{
    // SEQUENCE OF INTEGER, definite and indefinite, with an action per
    // element and one at the end.
    static constexpr unsigned char m[] = {0x00, 0x30, 0x02, 0x02, 0x00, 0x26, 0x02, 0x01, 0x1d};
    const orvek::asn1_grammar g = {m, sizeof m, actions};
    for (const char* data : {"3009020101020102020103", "3080020101020102020103 0000"}) {
        std::string d = data;
        d.erase(std::remove(d.begin(), d.end(), ' '), d.end());
        recorder r;
        ASSERT_EQ(decode(g, r, unhex(d)), 0) << d;
        ASSERT_EQ(r.calls.size(), 4u);
        EXPECT_EQ(r.calls[0].value + r.calls[1].value + r.calls[2].value, "010203");
        EXPECT_EQ(r.calls[3].action, 1);
        EXPECT_EQ(r.calls[3].value, "020101020102020103");
    }
}

TEST(Asn1Decoder, ChoicesOptionalElementsAndSubGrammars)
{
    // SEQUENCE {
    //   [0] INTEGER OPTIONAL (action 3),
    //   CHOICE { INTEGER (action 0), OCTET STRING (action 1) },
    //   sub-grammar SEQUENCE { BOOLEAN (action 4) } OPTIONAL, then action 5
    //   if it matched,
    //   any element (action 2)
    // }
    static constexpr unsigned char m[] = {
        0x03, 0x80, 0x03,        // 0: optional [0] with action 3
        0x03, 0x02, 0x00,        // 3: choice INTEGER (tried whatever matched before)
        0x13, 0x04, 0x01,        // 6: or else OCTET STRING
        0x1c,                    // 9: fail unless one matched
        0x05, 0x30, 0x14,        // 10: optional SEQUENCE, sub-grammar at 20
        0x1f, 0x05,              // 13: action 5 when it matched
        0x0a, 0x02,              // 15: any tag, action 2
        0x20, 0x1d,              // 17: end, complete
        0x00,                    // 19: (padding, never run)
        0x02, 0x01, 0x04, 0x20, 0x28,  // 20: BOOLEAN with action 4; end; return
    };
    // Wrapped in an outer SEQUENCE.
    bytes machine = {0x00, 0x30};
    for (unsigned char c : m)
        machine.push_back(c);
    // The outer prefix moves the sub-grammar by 2.
    machine[2 + 12] = 20 + 2;
    orvek::asn1_grammar g = {machine.data(), machine.size(), actions};
    struct row {
        const char* data;
        int ret;
        const char* actions;  // the actions called, in order
    } rows[] = {
        {"3006020107 0c0141", 0, "02"},
        {"300a800109 04020708 0c0141", 0, "312"},
        {"300b020107 30030101ff 0c0141", 0, "0452"},
        {"3006050100 0c0141", -74, ""},  // no alternative matched
        {"3008 020107 3003010100", -74, "045"},  // the sub-grammar took the last element
    };
    for (const auto& r : rows) {
        std::string d = r.data;
        d.erase(std::remove(d.begin(), d.end(), ' '), d.end());
        recorder rec;
        EXPECT_EQ(decode(g, rec, unhex(d)), r.ret) << d;
        std::string got;
        for (const auto& c : rec.calls)
            got += char('0' + c.action);
        EXPECT_EQ(got, r.actions) << d;
    }
}

TEST(Asn1Decoder, AnyTagMatchMeasuresAnIndefiniteDatum)
{
    // SEQUENCE { ANY (action 0), INTEGER (action 1) } where the ANY is an
    // indefinite-length constructed element holding a nested one.
    static constexpr unsigned char m[] = {0x00, 0x30, 0x0a, 0x00, 0x02, 0x02, 0x01, 0x20, 0x1d};
    const orvek::asn1_grammar g = {m, sizeof m, actions};
    recorder r;
    ASSERT_EQ(decode(g, r, unhex("3080a0800401413080000000000201050000")), 0);
    ASSERT_EQ(r.calls.size(), 2u);
    EXPECT_EQ(r.calls[0].tag, 0xa0);
    EXPECT_EQ(r.calls[0].value, "040141308000000000") << "up to the end of its closing pair";
    EXPECT_EQ(r.calls[1].value, "05");
    struct row {
        const char* data;
        const char* why;
    } bad[] = {
        {"3080a080048000000000020105 0000", "a primitive with an indefinite length inside"},
        {"3080a0800001000002010500 00", "a zero tag with a non-zero second byte"},
        {"3080a08004014130800000", "the data ends inside it"},
        {"3080a080048300000100", "three length octets are read, running past the data"},
    };
    for (const auto& b : bad) {
        std::string d = b.data;
        d.erase(std::remove(d.begin(), d.end(), ' '), d.end());
        EXPECT_EQ(decode(g, unhex(d)), -74) << b.why;
    }
}

TEST(Asn1Decoder, MalformedGrammarsAreRefused)
{
    libtest::log_capture log;
    static constexpr unsigned char reserved[] = {0x06, 0x30, 0x00};
    const orvek::asn1_grammar g1 = {reserved, sizeof reserved, actions};
    EXPECT_EQ(decode(g1, unhex("3000")), -74);
    EXPECT_NE(log.text().find("ASN.1 decoder error: Found reserved opcode (6) pc=0"), std::string::npos);
    static constexpr unsigned char overrun[] = {0x02, 0x02};  // action operand missing
    const orvek::asn1_grammar g2 = {overrun, sizeof overrun, actions};
    EXPECT_EQ(decode(g2, unhex("020101")), -74);
    static constexpr unsigned char no_end[] = {0x00, 0x30, 0x1d};
    const orvek::asn1_grammar g3 = {no_end, sizeof no_end, actions};
    log.clear();
    EXPECT_EQ(decode(g3, unhex("3000")), -74);
    EXPECT_NE(log.text().find("ASN.1 decoder error: Stacks not empty at completion (0, 1)"), std::string::npos);
    static constexpr unsigned char stray_return[] = {0x28};
    const orvek::asn1_grammar g4 = {stray_return, sizeof stray_return, actions};
    EXPECT_EQ(decode(g4, unhex("3000")), -74);
    static constexpr unsigned char stray_end[] = {0x20, 0x1d};
    const orvek::asn1_grammar g5 = {stray_end, sizeof stray_end, actions};
    EXPECT_EQ(decode(g5, unhex("3000")), -74);
    static constexpr unsigned char runs_off[] = {0x00, 0x30, 0x20};
    const orvek::asn1_grammar g6 = {runs_off, sizeof runs_off, actions};
    EXPECT_EQ(decode(g6, unhex("3000")), -74);
}

// ---- PKCS#1 keys made by the cryptography package ----

struct key_fixture {
    int bits;
    bytes pub, priv;
    std::vector<std::string> numbers;  // n e d p q dp dq qinv
};

std::vector<key_fixture> make_keys()
{
    std::string cmd = std::string(ORVEK_PYTHON3) + " " + ORVEK_RSA_KEYS + " 512 1024 1536 2048 3072 4096";
    FILE* p = popen(cmd.c_str(), "r");
    EXPECT_NE(p, nullptr);
    std::string text;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p))
        text.append(buf, n);
    EXPECT_EQ(pclose(p), 0);
    std::vector<key_fixture> keys;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::istringstream w(line);
        key_fixture k;
        std::string pub, priv;
        w >> k.bits >> pub >> priv;
        k.pub = unhex(pub);
        k.priv = unhex(priv);
        for (std::string v; w >> v;)
            k.numbers.push_back(v);
        keys.push_back(k);
    }
    EXPECT_EQ(keys.size(), 6u);
    return keys;
}

const std::vector<key_fixture>& keys()
{
    static const std::vector<key_fixture> k = make_keys();
    return k;
}

// An INTEGER's contents as the number's hexadecimal digits.
std::string integer_hex(const std::string& contents)
{
    size_t i = 0;
    while (i + 2 < contents.size() && contents.compare(i, 2, "00") == 0)
        i += 2;
    std::string s = contents.substr(i);
    if (s.size() > 1 && s[0] == '0')
        s.erase(0, 1);
    return s;
}

TEST(Asn1Pkcs1, KeysOfEverySizeParseToThePackagesNumbers)
{
    for (const auto& k : keys()) {
        SCOPED_TRACE(std::to_string(k.bits) + "-bit key");
        recorder pub;
        ASSERT_EQ(decode(public_grammar, pub, k.pub), 0);
        ASSERT_EQ(pub.calls.size(), 2u);
        EXPECT_EQ(integer_hex(pub.calls[0].value), k.numbers[0]);
        EXPECT_EQ(integer_hex(pub.calls[1].value), k.numbers[1]);
        EXPECT_EQ(pub.calls[0].hdrlen, k.bits >= 2048 ? 4u : k.bits >= 1024 ? 3u : 2u);

        recorder priv;
        ASSERT_EQ(decode(private_grammar, priv, k.priv), 0);
        ASSERT_EQ(priv.calls.size(), 8u);
        // Action numbers to the fixture's order n e d p q dp dq qinv.
        const int order[] = {4, 3, 0, 5, 6, 1, 2, 7};
        for (int i = 0; i < 8; ++i) {
            EXPECT_EQ(priv.calls[i].action, order[i]);
            EXPECT_EQ(integer_hex(priv.calls[i].value), k.numbers[i]) << "element " << i;
        }
    }
}

TEST(Asn1Pkcs1, MalformedKeysAreRefused)
{
    ASSERT_EQ(keys().size(), 6u);
    const key_fixture& k = keys()[3];  // 2048 bits
    // The outer SEQUENCE of the 2048-bit keys has two length octets.
    ASSERT_EQ(k.priv[1], 0x82);
    // otherPrimeInfos: version 1 and a SEQUENCE after the coefficient.
    bytes multi = k.priv;
    multi[6] = 0x01;
    const bytes other = {0x30, 0x0b, 0x30, 0x09, 0x02, 0x01, 0x07, 0x02, 0x01, 0x05, 0x02, 0x01, 0x03};
    multi.insert(multi.end(), other.begin(), other.end());
    size_t outer = (size_t(multi[2]) << 8 | multi[3]) + other.size();
    multi[2] = (unsigned char)(outer >> 8);
    multi[3] = (unsigned char)outer;
    EXPECT_EQ(decode(private_grammar, multi), -74);

    // The same key with the outer length in three octets.
    bytes three = k.priv;
    three[1] = 0x83;
    three.insert(three.begin() + 2, 0x00);
    EXPECT_EQ(decode(private_grammar, three), -74);

    // Trailing bytes inside the SEQUENCE of the public key.
    bytes trailing = k.pub;
    trailing.insert(trailing.end(), {0x05, 0x00});
    size_t plen = (size_t(trailing[2]) << 8 | trailing[3]) + 2;
    trailing[2] = (unsigned char)(plen >> 8);
    trailing[3] = (unsigned char)plen;
    EXPECT_EQ(decode(public_grammar, trailing), -74);

    // A long-form tag for the modulus, and a truncated key.
    bytes long_tag = k.pub;
    long_tag[4] = 0x1f;
    EXPECT_EQ(decode(public_grammar, long_tag), -74);
    bytes cut(k.priv.begin(), k.priv.end() - 1);
    EXPECT_EQ(decode(private_grammar, cut), -74);
    // A public key is no private key, nor the reverse.
    EXPECT_EQ(decode(private_grammar, k.pub), -74);
    EXPECT_EQ(decode(public_grammar, k.priv), -74);
}

}  // namespace
