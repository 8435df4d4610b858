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

#include <gtest/gtest.h>

#include "../bpf_support.h"
#include "btf_corpus.h"
#include "btf_priv.h"
#include "btf_show_cases.h"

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
