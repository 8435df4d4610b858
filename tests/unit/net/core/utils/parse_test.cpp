// Address text parsing: a corpus of IPv4 and IPv6 texts (the edge cases,
// generated near-misses of valid addresses, embedded IPv4 tails) against
// python3's ipaddress module, the readings where the parsers knowingly
// differ from it, and scopes by device name or number.
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/addr_text_forms.h"
#include "support/python_oracle.h"
#include "test_nic.h"

#include <orvek/byteorder.h>
#include <orvek/errno.h>
#include <orvek/in6.h>
#include <orvek/inet.h>
#include <orvek/net.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/rtnetlink.h>

using namespace orvek;

namespace {

// The defaulted comparison covers verdict and bytes together. A refused text has an empty byte
// list on both sides, so two refusals compare equal whatever the parser left in its buffer.
struct parsed {
    bool ok;
    std::vector<unsigned char> bytes;
    bool operator==(const parsed&) const = default;
};

// The whole text, nothing after it (delimiter: the terminating zero).
parsed part_parse(int family, const std::string& text)
{
    // The buffer is filled with 0xee first, so that an address byte the parser failed to write
    // would show up as a mismatch instead of passing for a zero.
    u8 out[16];
    std::memset(out, 0xee, sizeof out);
    int r = family == 4 ? in4_pton(text.c_str(), -1, out, 0, nullptr) : in6_pton(text.c_str(), -1, out, 0, nullptr);
    if (!r)
        return {false, {}};
    return {true, std::vector<unsigned char>(out, out + (family == 4 ? 4 : 16))};
}

// Sends one request line per text, the family followed by the text in hexadecimal. The encoding is
// needed because mutated texts can hold spaces and newlines, which would break a line-based
// exchange. Answers are matched to texts by position alone.
std::vector<parsed> oracle(const std::vector<std::pair<int, std::string>>& texts)
{
    std::vector<std::string> req;
    for (const auto& [fam, t] : texts)
        req.push_back(std::to_string(fam) + " " + testsupport::oracle_hex(t.data(), t.size()));
    std::vector<parsed> out;
    for (const std::string& line : testsupport::python_oracle(ORVEK_PYTHON3, ORVEK_PARSE_REF, req)) {
        // The answer's hexadecimal address starts after the three characters of "ok "; an answer
        // without that prefix counts as a refusal.
        if (line.rfind("ok ", 0) == 0)
            out.push_back({true, testsupport::oracle_unhex(line.substr(3))});
        else
            out.push_back({false, {}});
    }
    return out;
}

std::string random_v4(std::mt19937& rng)
{
    std::string s;
    for (int i = 0; i < 4; i++)
        s += (i ? "." : "") + std::to_string(rng() % 256);
    return s;
}

// Builds an IPv6 text from random groups, with a dotted IPv4 tail in about a quarter of the cases.
// The tail stands for two groups, so six are generated before it instead of eight. Half of the
// texts on average get a "::" over a random run of groups.
std::string random_v6(std::mt19937& rng)
{
    static const char hex[] = "0123456789abcdefABCDEF";
    int words = 8;
    bool tail = rng() % 4 == 0;
    if (tail)
        words = 6;
    std::vector<std::string> g;
    for (int i = 0; i < words; i++) {
        std::string w;
        int n = 1 + int(rng() % 4);
        for (int k = 0; k < n; k++)
            w += hex[rng() % 22];
        // Extra zero groups make plain "0" words common, which four random digits would seldom
        // produce.
        if (rng() % 3 == 0)
            w = "0";
        g.push_back(w);
    }
    std::string s;
    int dc_at = rng() % 2 ? int(rng() % unsigned(words)) : -1;
    // The run covers at least one group and ends at the last one at the latest. With 8 words and
    // dc_at 5, it is 1 to 3 groups long.
    int dc_len = dc_at >= 0 ? 1 + int(rng() % unsigned(words - dc_at)) : 0;
    for (int i = 0; i < words; i++) {
        // The groups under the "::" are dropped, whatever their value. With dc_at 2 and dc_len 3,
        // i moves from 2 to 4 here and the loop goes on with group 5.
        if (i == dc_at) {
            s += "::";
            i += dc_len - 1;
            continue;
        }
        // No separator is added at the start or right after a "::", since a third colon would make
        // the text invalid.
        if (!s.empty() && s.back() != ':')
            s += ":";
        s += g[size_t(i)];
    }
    if (tail) {
        if (!s.empty() && s.back() != ':')
            s += ":";
        s += random_v4(rng);
    }
    return s;
}

// Applies one or two random edits: delete, insert, overwrite or double a character. The result may
// still be a valid address, for instance when a character is overwritten by itself, so the verdict
// has to come from the oracle.
std::string mutate(std::mt19937& rng, std::string s)
{
    static const char chars[] = "0123456789abcdefgx:.% \n";
    int edits = 1 + int(rng() % 2);
    for (int e = 0; e < edits; e++) {
        // The position may be one past the last character, where an insertion appends. The other
        // edits need an existing character and do nothing there.
        size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
        switch (rng() % 4) {
        case 0:
            if (pos < s.size())
                s.erase(pos, 1);
            break;
        case 1:
            // The array's size counts the terminating zero, which is left out of the draw because
            // it would end the text early for the parsers that read up to it.
            s.insert(pos, 1, chars[rng() % (sizeof chars - 1)]);
            break;
        case 2:
            if (pos < s.size())
                s[pos] = chars[rng() % (sizeof chars - 1)];
            break;
        default:
            if (pos < s.size())
                s.insert(pos, 1, s[pos]);
            break;
        }
    }
    return s;
}

TEST(address_text, corpus_agrees_with_python_save_the_listed_differences)
{
    std::vector<std::pair<int, std::string>> corpus = {
        {4, "1.2.3.4"}, {4, "1.2.3.256"}, {4, "1..2.3"}, {4, "1.2.3"}, {4, "1.2.3.4.5"},
        {4, "001.002.003.004"}, {4, "0.0.0.0"}, {4, "255.255.255.255"}, {4, ""}, {4, "1.2.3.4."},
        {4, ".1.2.3"}, {4, "1.2.3.a"}, {4, "1.2.3.0x1"}, {4, "1.2.3.-1"},
        {6, "::"}, {6, "::ffff:1.2.3.4"}, {6, "1:2:3:4:5:6:7:8"}, {6, "1::2::3"}, {6, "12345::"},
        {6, "::1"}, {6, "1::"}, {6, ":::"}, {6, ":1:2:3:4:5:6:7"}, {6, "1:2:3:4:5:6:7:"}, {6, ""},
        {6, "1:2:3:4:5:6:7:8:9"}, {6, "1:2:3:4:5:6:7"}, {6, "fe80::1"}, {6, "FFFF::abcd"},
        {6, "1:2:3:4:5:6:1.2.3.4"}, {6, "1:2:3:4:5:1.2.3.4"}, {6, "::1.2.3"}, {6, "::1.2.3.400"},
        {6, "00000::"}, {6, "1::2:3:4:5:6:7:8"}, {6, "::1:2:3:4:5:6:7:8"}, {6, "::1.2.3.4:5"},
        {6, "1:2"}, {6, "g::"}, {6, "::01.2.3.4"},
    };
    // The fixed seed keeps the 1800 generated texts the same from run to run, so that a reported
    // mismatch can be reproduced.
    std::mt19937 rng(20261229);
    for (int i = 0; i < 600; i++) {
        corpus.push_back({4, mutate(rng, random_v4(rng))});
        corpus.push_back({6, random_v6(rng)});
        corpus.push_back({6, mutate(rng, random_v6(rng))});
    }
    std::vector<std::pair<int, std::string>> rewritten;
    for (const auto& [fam, t] : corpus)
        rewritten.push_back({fam, testsupport::reference_form(fam, t)});
    // Python gets the rewritten texts while the parsers below get the originals; the two lists
    // must keep the same order and length, because results are paired by index.
    std::vector<parsed> want = oracle(rewritten);
    ASSERT_EQ(want.size(), corpus.size());
    int accepted = 0, differ = 0;
    for (size_t i = 0; i < corpus.size(); i++) {
        const auto& [fam, text] = corpus[i];
        SCOPED_TRACE("IPv" + std::to_string(fam) + " \"" + text + "\" read as \"" + rewritten[i].second + "\"");
        // A rewritten text that the original did not parse the same way
        // would hide a fault: the rewriting applies only where the text
        // has the listed form, and the reading must agree with it.
        parsed got = part_parse(fam, text);
        EXPECT_EQ(got, want[i]);
        accepted += got.ok;
        // Counts the texts for which the rewriting made a difference, so the check at the end can
        // tell that those forms really occurred.
        differ += text != rewritten[i].second;
    }
    // The corpus holds both verdicts and the listed forms.
    EXPECT_GT(accepted, 300);
    // Together with the lower bound this requires more than 300 texts of each verdict; a generator
    // that drifted to all valid or all invalid texts would fail here.
    EXPECT_LT(accepted, int(corpus.size()) - 300);
    EXPECT_GT(differ, 5);
}

TEST(address_text, the_edge_cases_read_as_listed)
{
    u8 b[16];
    EXPECT_EQ(in4_pton("1.2.3.4", -1, b, -1, nullptr), 1);
    EXPECT_EQ(std::vector<u8>(b, b + 4), (std::vector<u8>{1, 2, 3, 4}));
    // Leading zeros do not switch to octal: each group is read as decimal.
    EXPECT_EQ(in4_pton("001.002.003.004", -1, b, -1, nullptr), 1);
    EXPECT_EQ(std::vector<u8>(b, b + 4), (std::vector<u8>{1, 2, 3, 4}));
    // A failure leaves the output as it was.
    std::memset(b, 0x5a, 4);
    EXPECT_EQ(in4_pton("1.2.3.256", -1, b, -1, nullptr), 0);
    EXPECT_EQ(std::vector<u8>(b, b + 4), (std::vector<u8>(4, 0x5a)));

    EXPECT_EQ(in6_pton("::ffff:1.2.3.4", -1, b, -1, nullptr), 1);
    EXPECT_EQ(std::vector<u8>(b, b + 16),
              (std::vector<u8>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4}));
    // A group may have at most four hexadecimal digits, so the fifth makes the text invalid.
    EXPECT_EQ(in6_pton("12345::", -1, b, -1, nullptr), 0);
}

TEST(address_text, length_delimiter_and_end_pointer)
{
    u8 b[16];
    const char* end = nullptr;
    // Past the given length the text reads as ended.
    EXPECT_EQ(in4_pton("10.0.0.1999", 8, b, -1, &end), 1);
    EXPECT_EQ(std::vector<u8>(b, b + 4), (std::vector<u8>{10, 0, 0, 1}));
    // The caller's delimiter ends the text; the end points at it.
    const char* text = "192.168.1.2:80";
    EXPECT_EQ(in4_pton(text, -1, b, ':', &end), 1);
    EXPECT_EQ(end, text + 11);
    text = "10.1.2.3/24";
    EXPECT_EQ(in4_pton(text, -1, b, '/', &end), 1);
    EXPECT_EQ(end, text + 8);
    // With delimiter -1 any character the address cannot hold ends it;
    // with another delimiter it fails.
    EXPECT_EQ(in4_pton("10.1.2.3 rest", -1, b, -1, &end), 1);
    EXPECT_EQ(in4_pton("10.1.2.3 rest", -1, b, '\n', &end), 0);
    text = "fe80::1%eth0";
    EXPECT_EQ(in6_pton(text, -1, b, '%', &end), 1);
    EXPECT_EQ(end, text + 7);
    EXPECT_EQ(in6_pton("fe80::1 x", -1, b, -1, &end), 1);
    // A hexadecimal letter is no IPv4 digit, whatever the delimiter.
    EXPECT_EQ(in4_pton("10.1.2.a", -1, b, -1, &end), 0);
}

TEST(address_text, in_aton_reads_four_groups_unchecked)
{
    EXPECT_EQ(be32_to_cpu(in_aton("192.168.7.9")), 0xc0a80709u);
    // Groups that are absent read as zero, and the newline ends the text: 10 and 1 fill the two
    // upper bytes.
    EXPECT_EQ(be32_to_cpu(in_aton("10.1\n")), 0x0a010000u);
    // 260 is 0x104. The function reports no error, and the address ends in 0x04 with the third
    // group still 3.
    EXPECT_EQ(be32_to_cpu(in_aton("1.2.3.260")), 0x01020304u);
}

// Keeps a test device registered for the length of a scope, also when a failed assertion leaves
// the test early. The device has to be unregistered before it is freed.
struct scoped_nic {
    net_device* dev;
    explicit scoped_nic(const char* name)
    {
        test_nic::options o;
        o.name = name;
        dev = test_nic::alloc(o);
        // A constructor cannot use the ASSERT macros, which return from the function, so a failed
        // registration is recorded and execution goes on.
        EXPECT_EQ(register_netdev(dev), 0);
    }
    ~scoped_nic()
    {
        unregister_netdev(dev);
        free_netdev(dev);
    }
};

TEST(inet_pton_with_scope, fills_socket_addresses_by_family)
{
    scoped_nic named("scope%d");
    scoped_nic numeric("7");
    // The device named "7" must not also have index 7. Otherwise the row with scope "%7" could not
    // tell a lookup by name from a reading as a number.
    ASSERT_NE(named.dev->ifindex, 7);
    ASSERT_NE(numeric.dev->ifindex, 7);
    // Each row is one call and the socket address it should fill in. Device indexes are handed out
    // at registration, so rows that need one hold a negative marker that is resolved in the loop.
    const struct {
        u16 af;
        const char* text;
        const char* port;
        int result;
        u16 family;
        u16 port_num;
        int scope;  // -1: the named device's index, -2: the device "7"'s
    } cases[] = {
        {AF_INET, "10.1.2.3", "8080", 0, AF_INET, 8080, 0},
        {AF_INET, "10.1.2.3\n", nullptr, 0, AF_INET, 0, 0},
        {AF_INET, "10.1.2.3", "0x10", 0, AF_INET, 16, 0},
        {AF_INET, "10.1.2.3", "65536", -EINVAL, 0, 0, 0},
        {AF_INET, "10.1.2.3", "http", -EINVAL, 0, 0, 0},
        {AF_INET, "fe80::1", nullptr, -EINVAL, 0, 0, 0},
        {AF_INET, "0000010.0000001.002.3", nullptr, -EINVAL, 0, 0, 0},  // over 16 characters
        {AF_INET6, "10.1.2.3", nullptr, -EINVAL, 0, 0, 0},
        {AF_INET6, "fe80::1%2", "22", 0, AF_INET6, 22, 2},
        {AF_INET6, "fe80::1%scope0", nullptr, 0, AF_INET6, 0, -1},
        {AF_INET6, "fe80::1%7", nullptr, 0, AF_INET6, 0, -2},
        {AF_INET6, "fe80::1%0x20", nullptr, 0, AF_INET6, 0, 32},
        {AF_INET6, "fe80::1%nosuchdevice", nullptr, -EINVAL, 0, 0, 0},
        {AF_INET6, "fe80::1%0123456789abcdef", nullptr, -EINVAL, 0, 0, 0},
        {AF_INET6, "2001:db8::1%2", nullptr, 0, AF_INET6, 0, 0},  // not link-local: no scope
        {AF_INET6, "2001:db8::1::", nullptr, -EINVAL, 0, 0, 0},
        {AF_UNSPEC, "10.1.2.3", nullptr, 0, AF_INET, 0, 0},
        {AF_UNSPEC, "fe80::1%2", nullptr, 0, AF_INET6, 0, 2},
        {AF_UNSPEC, "10.1.2", nullptr, -EINVAL, 0, 0, 0},
        {7, "10.1.2.3", nullptr, -EINVAL, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        sockaddr_storage ss;
        std::memset(&ss, 0, sizeof ss);
        ASSERT_EQ(inet_pton_with_scope(&init_net, c.af, c.text, c.port, &ss), c.result);
        // After a refusal the contents of the socket address are not checked, so the zeros in the
        // refused rows carry no meaning.
        if (c.result)
            continue;
        // For AF_UNSPEC rows this shows which family the text was recognised as.
        EXPECT_EQ(ss.ss_family, c.family);
        if (c.family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
            EXPECT_EQ(be16_to_cpu(in->sin_port), c.port_num);
            EXPECT_EQ(be32_to_cpu(in->sin_addr.s_addr), 0x0a010203u);
        } else {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
            EXPECT_EQ(be16_to_cpu(in6->sin6_port), c.port_num);
            u32 want = c.scope == -1 ? u32(named.dev->ifindex) : c.scope == -2 ? u32(numeric.dev->ifindex) : u32(c.scope);
            EXPECT_EQ(in6->sin6_scope_id, want);
            EXPECT_EQ(in6->sin6_addr.s6_addr[15], 1);
        }
    }
}

TEST(inet_addr_is_any, zero_addresses_of_both_families)
{
    sockaddr_storage ss{};
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    EXPECT_TRUE(inet_addr_is_any(reinterpret_cast<sockaddr*>(&ss)));
    in->sin_addr.s_addr = cpu_to_be32(1);
    EXPECT_FALSE(inet_addr_is_any(reinterpret_cast<sockaddr*>(&ss)));
    // The storage is cleared so that the IPv4 address set above does not remain among the bytes
    // read as IPv6.
    ss = {};
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    EXPECT_TRUE(inet_addr_is_any(reinterpret_cast<sockaddr*>(&ss)));
    in6->sin6_addr.s6_addr[15] = 1;
    EXPECT_FALSE(inet_addr_is_any(reinterpret_cast<sockaddr*>(&ss)));
    ss.ss_family = 1;
    EXPECT_FALSE(inet_addr_is_any(reinterpret_cast<sockaddr*>(&ss)));
}

}  // namespace
