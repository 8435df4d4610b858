// Value printing: random bytes of every type of the clang corpus shown with
// the map printer's flags and with none, against the fixture's own printer
// (gen_show.py) reading the same blob. Each value sits in a heap block of
// exactly its size, so the address sanitizer catches any read past it.
// Then the bit-field rule in both byte orders.
#include <orvek/btf.h>
#include <orvek/bpf.h>
#include <orvek/err.h>
#include <orvek/seq_file.h>
#include <orvek/sprintf.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../bpf_support.h"
#include "btf_corpus.h"
#include "btf_priv.h"
#include "btf_show_cases.h"

namespace show_test {
namespace {

using namespace orvek;

struct loaded {
    struct btf* btf = nullptr;
    loaded(const void* blob, u32 size)
    {
        bpf_attr a{};
        a.btf_load.btf = reinterpret_cast<std::uintptr_t>(blob);
        a.btf_load.btf_size = size;
        int fd = btf_new_fd(&a, KERNEL_BPFPTR(&a), sizeof(a));
        if (fd < 0)
            return;
        btf = btf_get_by_fd(fd);
        host_syscall(6, unsigned(fd));
        if (IS_ERR(btf))
            btf = nullptr;
    }
    ~loaded()
    {
        if (btf)
            btf_put(btf);
    }
};

// The fixture writes a pointer as \x01HEX\x02; the printer hashes it.
std::string with_pointers(const char* want)
{
    std::string out;
    for (const char* p = want; *p; p++) {
        if (*p != '\1') {
            out += *p;
            continue;
        }
        char* end;
        unsigned long v = strtoul(p + 1, &end, 16);
        char buf[32];
        orvek::snprintf(buf, sizeof(buf), "%p", reinterpret_cast<void*>(v));
        out += buf;
        p = end;  // at the \x02
    }
    return out;
}

struct seq_out {
    seq_file sf{};
    std::unique_ptr<char[]> buf{new char[1 << 16]};
    seq_out()
    {
        sf.buf = buf.get();
        sf.size = 1 << 16;
    }
    std::string text() const { return std::string(sf.buf, sf.count); }
};

TEST(BtfShow, CorpusValuesMatchTheModel)
{
    loaded l(corpus_el, sizeof(corpus_el));
    ASSERT_NE(l.btf, nullptr);
    ASSERT_GT(sizeof(show_cases) / sizeof(show_cases[0]), 100u);
    for (const show_case& c : show_cases) {
        std::unique_ptr<u8[]> value(new u8[c.size]);
        std::memcpy(value.get(), c.data, c.size);
        seq_out a;
        btf_type_seq_show(l.btf, c.type_id, value.get(), &a.sf);
        EXPECT_EQ(a.text(), with_pointers(c.flags27)) << "type " << c.type_id;
        seq_out b;
        EXPECT_EQ(btf_type_seq_show_flags(l.btf, c.type_id, value.get(), &b.sf, 0), c.status0);
        EXPECT_EQ(b.text(), with_pointers(c.flags0)) << "type " << c.type_id;
    }
}

// int; struct pair {int a, b}; int[3]; char; char[4]; union u {int i};
// struct outer {struct pair p; union u q; int z}; a 1-byte enum e1 {A = 0,
// B = 2}; a 128-bit unsigned int.
std::vector<u8> edge_blob()
{
    std::string strs(1, '\0');
    auto str = [&](const char* s) {
        u32 off = u32(strs.size());
        strs += s;
        strs += '\0';
        return off;
    };
    auto info = [](u32 kind, u32 vlen) { return (kind << 24) | vlen; };
    std::vector<u32> w = {
        str("int"), info(BTF_KIND_INT, 0), 4, (1u << 24) | 32,
        str("pair"), info(BTF_KIND_STRUCT, 2), 8, str("a"), 1, 0, str("b"), 1, 32,
        0, info(BTF_KIND_ARRAY, 0), 0, 1, 1, 3,
        str("char"), info(BTF_KIND_INT, 0), 1, (1u << 24) | 8,
        0, info(BTF_KIND_ARRAY, 0), 0, 4, 1, 4,
        str("u"), info(BTF_KIND_UNION, 1), 4, str("i"), 1, 0,
        str("outer"), info(BTF_KIND_STRUCT, 3), 16, str("p"), 2, 0, str("q"), 6, 64, str("z"), 1, 96,
        str("e1"), info(BTF_KIND_ENUM, 2), 1, str("A"), 0, str("B"), 2,
        str("u128"), info(BTF_KIND_INT, 0), 16, 128,
    };
    btf_header h{};
    h.magic = BTF_MAGIC;
    h.version = 1;
    h.hdr_len = sizeof(h);
    h.type_len = u32(w.size() * 4);
    h.str_off = h.type_len;
    h.str_len = u32(strs.size());
    std::vector<u8> out(sizeof(h) + h.type_len + h.str_len);
    std::memcpy(out.data(), &h, sizeof(h));
    std::memcpy(out.data() + sizeof(h), w.data(), h.type_len);
    std::memcpy(out.data() + sizeof(h) + h.type_len, strs.data(), strs.size());
    return out;
}

std::string show(struct btf* b, u32 id, std::vector<u8> bytes, u64 flags = 27)
{
    std::unique_ptr<u8[]> value(new u8[bytes.size()]);
    std::memcpy(value.get(), bytes.data(), bytes.size());
    seq_out o;
    if (flags == 27)
        btf_type_seq_show(b, id, value.get(), &o.sf);
    else
        btf_type_seq_show_flags(b, id, value.get(), &o.sf, flags);
    return o.text();
}

std::vector<u8> words(std::initializer_list<u32> w)
{
    std::vector<u8> out(w.size() * 4);
    std::memcpy(out.data(), std::data(w), out.size());
    return out;
}

TEST(BtfShow, Edges)
{
    std::vector<u8> b = edge_blob();
    loaded l(b.data(), u32(b.size()));
    ASSERT_NE(l.btf, nullptr);
    EXPECT_EQ(show(l.btf, 2, words({1, 2})), "{1,2,}");
    EXPECT_EQ(show(l.btf, 3, words({1, 2, 3})), "[1,2,3,]");
    EXPECT_EQ(show(l.btf, 5, {'a', 'b', 0, 'c'}), "['a','b',]");
    // In compact mode a union below the top level is followed by "|".
    EXPECT_EQ(show(l.btf, 7, words({0, 0, 5, 0})), "{{0,0,},{5,}|0,}");
    // Without the zero flag a nested all-zero struct is left out entirely;
    // at the top level an all-zero struct keeps its braces.
    EXPECT_EQ(show(l.btf, 7, words({0, 0, 5, 0}), 0), "(struct outer){\n .q = (union u){\n  .i = (int)5,\n },\n}\n");
    EXPECT_EQ(show(l.btf, 7, words({0, 0, 0, 0}), 0), "(struct outer){\n}\n");
    EXPECT_EQ(show(l.btf, 7, words({0, 0, 0, 0}), 1), "(struct outer){}");
    // An enum is read at its own size; a match prints its name even at 0.
    EXPECT_EQ(show(l.btf, 8, {2}), "B");
    EXPECT_EQ(show(l.btf, 8, {0}), "A");
    EXPECT_EQ(show(l.btf, 8, {7}, 0), "(enum e1)7\n");
    // A 128-bit value: one number while the upper half is 0.
    std::vector<u8> v128(16, 0);
    v128[__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 15 : 0] = 5;
    EXPECT_EQ(show(l.btf, 9, v128), "0x5");
    v128[__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 7 : 8] = 1;
    EXPECT_EQ(show(l.btf, 9, v128), "0x10000000000000005");
}

TEST(BtfShow, BitfieldRuleInBothByteOrders)
{
    u64 hi, lo;
    // Four bits starting 6 bits in: the last two bits of byte 0 and the
    // first two of byte 1.
    const u8 two[2] = {0x03, 0xc0};
    btf_bitfield_value(two, 6, 4, true, &hi, &lo);
    EXPECT_EQ(hi, 0u);
    EXPECT_EQ(lo, 0xfu);
    const u8 le[2] = {0xc0, 0x03};
    btf_bitfield_value(le, 6, 4, false, &hi, &lo);
    EXPECT_EQ(lo, 0xfu);
    const u8 mixed[2] = {0x02, 0x80};  // big-endian bits 6-9: 1, 0, 1, 0
    btf_bitfield_value(mixed, 6, 4, true, &hi, &lo);
    EXPECT_EQ(lo, 0xau);
    // A 33-bit field and a 100-bit one.
    const u8 wide[16] = {0xff, 0xff, 0xff, 0xff, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    btf_bitfield_value(wide, 0, 33, true, &hi, &lo);
    EXPECT_EQ(lo, 0x1ffffffffull);
    btf_bitfield_value(wide, 0, 33, false, &hi, &lo);
    EXPECT_EQ(lo, 0xffffffffull);
    const u8 big[13] = {0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
    btf_bitfield_value(big, 0, 100, true, &hi, &lo);
    EXPECT_EQ(hi, 1ull << 35);
    EXPECT_EQ(lo, 1u);
    btf_bitfield_value(big, 0, 100, false, &hi, &lo);
    EXPECT_EQ(hi, 0u);  // byte 12's bit 4 is bit 100 of the number, past the field
    EXPECT_EQ(lo, 0x80u);
}

}  // namespace
}  // namespace show_test
