// Loading BTF: the header and sections, the record checks of every kind with
// their log lines, resolution and the prototype checks, on clang's type
// sections and on small hand-built blobs; then the objects, their ids,
// descriptors, information record and lookups.
#include <orvek/btf.h>
#include <orvek/bpf.h>
#include <orvek/bpf_jit.h>
#include <orvek/errno.h>
#include <orvek/rcupdate.h>
#include <orvek/vmalloc.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../bpf_support.h"
#include "../btf_kestrum.h"
#include "btf_corpus.h"
#include "btf_priv.h"

// What the checks wrote to the log, for this file's tests and the field
// tests (fields_test.cpp).
namespace btf_log_capture {

// The string is a function-local static, so it is built on the first call and shared by all
// callers in the test program. Text piles up until somebody clears it; load() does so before it
// calls the loader.
std::string& vlog()
{
    static std::string log;
    return log;
}

}  // namespace btf_log_capture

using btf_log_capture::vlog;

// The log's writer, caught for the tests (see test.cmake).
extern "C" void __wrap__ZN5orvek17bpf_verifier_vlogEPNS_16bpf_verifier_logEPKcPc(orvek::bpf_verifier_log*,
                                                                                const char* fmt, va_list args)
{
    // One call can add at most 2047 bytes; vsnprintf cuts longer text and still ends it with a
    // NUL. The log argument is ignored, so this writer stores nothing in the caller's log buffer,
    // and tests must read vlog() instead.
    char buf[2048];
    vsnprintf(buf, sizeof(buf), fmt, args);
    vlog() += buf;
}

namespace {

using namespace bpf_test;
using orvek::s32;
using orvek::u32;
using orvek::u8;

// Packs a record's second word: vlen in the low 16 bits, the kind from bit 24, kind_flag in bit
// 31. For example info(BTF_KIND_STRUCT, 3, true) is 0x84000003. A vlen above 0xffff would spill
// into the bits between the two fields.
constexpr u32 info(u32 kind, u32 vlen = 0, bool kflag = false) { return (kflag ? 1u << 31 : 0) | kind << 24 | vlen; }

// A blob in the host's byte order: type words and a string section.
struct builder {
    std::vector<u32> types;
    // The section starts with a NUL, so offset 0 is the empty name that anonymous records use. In
    // a fresh builder the first real string lands at offset 1.
    std::string strs = std::string(1, '\0');

    // Appends the string with its NUL and returns its offset: "int" in a fresh builder gets 1, the
    // string after it gets 5. Equal strings are not merged, so a second call with the same text
    // returns a new offset.
    u32 str(const char* s)
    {
        if (!*s)
            return 0;
        u32 off = u32(strs.size());
        strs += s;
        strs += '\0';
        return off;
    }
    // Appends raw words without looking at them, which lets a case write a record that is too
    // short or malformed. The words in the braces are evaluated left to right, so str() calls
    // inside them hand out offsets in reading order.
    builder& w(std::initializer_list<u32> words)
    {
        types.insert(types.end(), words);
        return *this;
    }
    // Lays out the header, then the types, then the strings with no gap. Section offsets count
    // from the end of the header, so type_off is 0 and str_off equals type_len.
    std::vector<u8> blob() const
    {
        orvek::btf_header h{};
        h.magic = orvek::BTF_MAGIC;
        h.version = 1;
        h.hdr_len = sizeof(h);
        h.type_off = 0;
        h.type_len = u32(types.size() * 4);
        h.str_off = h.type_len;
        h.str_len = u32(strs.size());
        std::vector<u8> out(sizeof(h) + h.type_len + h.str_len);
        std::memcpy(out.data(), &h, sizeof(h));
        std::memcpy(out.data() + sizeof(h), types.data(), h.type_len);
        std::memcpy(out.data() + sizeof(h) + h.type_len, strs.data(), strs.size());
        return out;
    }
};

// Overwrites one 32-bit header field at a byte offset of the blob: 4 is hdr_len, 8 type_off, 12
// type_len, 16 str_off and 20 str_len. The caller must keep field_off + 4 inside the blob.
void set_hdr(std::vector<u8>& blob, size_t field_off, u32 v) { std::memcpy(blob.data() + field_off, &v, 4); }

struct load_result {
    // A new descriptor when the load succeeds, which the test has to close, or a negative error.
    int ret;
    std::string log;
    u32 true_size;
};

// Hands the loader an attribute in the test's own memory, marked as a kernel pointer, so data is
// an address of this process too. Level 0 passes neither a log buffer nor a log size.
load_result load(const void* data, u32 size, u32 level = 1, u32 log_size = 1 << 16)
{
    // Shared by successive loads. A caller that gives its own log_size must keep it within these
    // 65536 bytes, which is also the default.
    static std::vector<char> logbuf(1 << 16);
    orvek::bpf_attr a{};
    a.btf_load.btf = reinterpret_cast<uintptr_t>(data);
    a.btf_load.btf_size = size;
    a.btf_load.btf_log_buf = level ? reinterpret_cast<uintptr_t>(logbuf.data()) : 0;
    a.btf_load.btf_log_size = level ? log_size : 0;
    a.btf_load.btf_log_level = level;
    // Without this the log of an earlier load would stand in front, and the checks on how a log
    // starts would look at the wrong text.
    vlog().clear();
    int ret = orvek::btf_new_fd(&a, orvek::KERNEL_BPFPTR(&a), sizeof(a));
    return {ret, vlog(), a.btf_load.btf_log_true_size};
}

load_result load(const std::vector<u8>& b, u32 level = 1) { return load(b.data(), u32(b.size()), level); }

// ASSERT_EQ needs a function returning void, and a failure here leaves just this helper; the
// calling test goes on.
void close_fd(int fd) { ASSERT_EQ(orvek::host_syscall(6, unsigned(fd)), 0); }

// The object behind a descriptor, with the descriptor's reference only.
orvek::btf* object(int fd)
{
    orvek::btf* b = orvek::btf_get_by_fd(fd);
    EXPECT_FALSE(orvek::IS_ERR(b));
    // The reference from the lookup is dropped at once, so the returned pointer is borrowed. It
    // may be used as long as a descriptor or another holder keeps the object, and not after the
    // last close.
    orvek::btf_put(b);
    return b;
}

// The last line of the log (without its end).
std::string last_line(const std::string& log)
{
    // Strips one final newline and returns what follows the last newline left: "a\nb\n" gives "b".
    // A log without any newline comes back whole.
    std::string s = log;
    if (!s.empty() && s.back() == '\n')
        s.pop_back();
    size_t nl = s.rfind('\n');
    return nl == std::string::npos ? s : s.substr(nl + 1);
}

// ---- The clang corpus -------------------------------------------------------------------------

TEST(BtfCorpus, LoadsAndMatchesDwarf)
{
    load_result r = load(corpus_el, sizeof(corpus_el));
    ASSERT_GE(r.ret, 0) << r.log;
    // rfind() with position 0 can match at the very start and nowhere else, so this tests how the
    // log begins without scanning the rest.
    EXPECT_EQ(r.log.rfind("magic: 0xeb9f\nversion: 1\nflags: 0x0\nhdr_len: 24\n", 0), 0u) << r.log;
    orvek::btf* b = object(r.ret);

    for (const auto& t : corpus_el_dwarf) {
        SCOPED_TRACE(t.name);
        s32 id = -1;
        // DWARF has one enumeration kind where BTF has two, so a name missing under ENUM is looked
        // up again under ENUM64. Kind 0 in the table marks a base type, which may be an INT or a
        // FLOAT.
        if (t.kind == orvek::BTF_KIND_ENUM) {
            id = orvek::btf_find_by_name_kind(b, t.name, orvek::BTF_KIND_ENUM);
            if (id < 0)
                id = orvek::btf_find_by_name_kind(b, t.name, orvek::BTF_KIND_ENUM64);
        } else if (t.kind) {
            id = orvek::btf_find_by_name_kind(b, t.name, u8(t.kind));
        } else {
            id = orvek::btf_find_by_name_kind(b, t.name, orvek::BTF_KIND_INT);
            if (id < 0)
                id = orvek::btf_find_by_name_kind(b, t.name, orvek::BTF_KIND_FLOAT);
            // Base types only appear where a BTF record refers to them, and
            // the array index type is 8 bytes in DWARF but a 4-byte INT here.
            if (id < 0 || !strcmp(t.name, "__ARRAY_SIZE_TYPE__"))
                continue;
        }
        // Id 0 is void and a failed lookup is negative, so a found record has an id above 0.
        ASSERT_GT(id, 0);
        u32 tid = u32(id), size = 0;
        // tid goes in as the record's id and may come back as the id of the type that gives the
        // size, so a typedef in the table is measured through its target.
        ASSERT_NE(orvek::btf_type_id_size(b, &tid, &size), nullptr);
        EXPECT_EQ(size, t.size);
    }
    for (const auto& m : corpus_el_members) {
        SCOPED_TRACE(std::string(m.owner) + "." + m.name);
        s32 id = orvek::btf_find_by_name_kind(b, m.owner, orvek::BTF_KIND_STRUCT);
        if (id < 0)
            id = orvek::btf_find_by_name_kind(b, m.owner, orvek::BTF_KIND_UNION);
        ASSERT_GT(id, 0);
        const orvek::btf_type* t = orvek::btf_type_by_id(b, u32(id));
        const orvek::btf_member* mem = orvek::btf_type_member(t);
        bool found = false;
        for (u32 i = 0; i < orvek::btf_vlen(t); i++) {
            if (!strcmp(orvek::btf_name_by_offset(b, mem[i].name_off), m.name)) {
                // The accessor gets the owner as well as the member, because the owner's kind_flag
                // decides how the offset word is read: with the flag set its top 8 bits hold a
                // bit-field width.
                EXPECT_EQ(orvek::btf_member_bit_offset(t, &mem[i]), m.bits_offset);
                found = true;
            }
        }
        EXPECT_TRUE(found);
    }
    // Every named record is found by its name and kind, at its own id or an
    // earlier one of the same name and kind.
    for (u32 i = 1; i < orvek::btf_nr_types(b); i++) {
        const orvek::btf_type* t = orvek::btf_type_by_id(b, i);
        if (!t->name_off)
            continue;
        const char* name = orvek::btf_name_by_offset(b, t->name_off);
        s32 id = orvek::btf_find_by_name_kind(b, name, u8(orvek::btf_kind(t)));
        ASSERT_GT(id, 0) << name;
        // The lookup returns the first match, so a second record with the same name and kind is
        // found at the lower id. Equality would fail on such duplicates.
        EXPECT_LE(u32(id), i);
        EXPECT_STREQ(orvek::btf_name_by_offset(b, orvek::btf_type_by_id(b, u32(id))->name_off), name);
    }
    // The arrays' sizes: nested.matrix is int[2][3], 24 bytes.
    s32 nested = orvek::btf_find_by_name_kind(b, "nested", orvek::BTF_KIND_STRUCT);
    const orvek::btf_type* nt = orvek::btf_type_by_id(b, u32(nested));
    // Steps to the last member, which relies on matrix being declared last in nested and on the
    // struct having at least one member.
    const orvek::btf_member* last = orvek::btf_type_member(nt) + orvek::btf_vlen(nt) - 1;
    u32 size = 0;
    const orvek::btf_type* outer =
        orvek::btf_resolve_size(b, orvek::btf_type_by_id(b, last->type), &size);
    ASSERT_FALSE(orvek::IS_ERR(outer));
    EXPECT_EQ(size, 24u);
    // btf_resolve_size() returns the array itself and not its element, while the size covers both
    // dimensions: 2 * 3 * 4 = 24.
    EXPECT_EQ(outer, orvek::btf_type_by_id(b, last->type));
    EXPECT_EQ(orvek::btf_find_by_name_kind(b, "no_such_type", orvek::BTF_KIND_STRUCT), -ENOENT);
    close_fd(r.ret);
}

TEST(BtfCorpus, OtherByteOrderIsInvalidMagicAfterTheHeader)
{
    // The other order's header length is far past the blob.
    load_result r = load(corpus_eb, sizeof(corpus_eb));
    // 24 read in the wrong order is 0x18000000, or 402653184. The header length is compared with
    // the blob size before the magic is looked at, so the log names the header and not the magic.
    EXPECT_EQ(r.ret, -EINVAL);
    EXPECT_EQ(r.log, "btf_header not found");
    // With the header length in this order, the magic is what is refused,
    // after the header dump.
    std::vector<u8> b(corpus_eb, corpus_eb + sizeof(corpus_eb));
    // Just this field is put right. Version and flags are single bytes and read the same in both
    // orders, while the magic still reads as 0x9feb.
    set_hdr(b, 4, 24);
    r = load(b);
    EXPECT_EQ(r.ret, -EINVAL);
    EXPECT_EQ(r.log.rfind("magic: 0x9feb\nversion: 1\nflags: 0x0\nhdr_len: 24\n", 0), 0u) << r.log;
    EXPECT_NE(r.log.find("btf_total_size: " + std::to_string(sizeof(corpus_eb)) + "\nInvalid magic"), std::string::npos)
        << r.log;
}

TEST(BtfCorpus, PatchedWordsAreRefused)
{
    // The first record is clang's INT "int"; patch one word of it at a time.
    std::vector<u8> base(corpus_el, corpus_el + sizeof(corpus_el));
    struct patch {
        u32 word;  // word index in the type section
        u32 value;
        const char* line;
    };
    // Reads word w of the first record; the type section starts right after the 24-byte header.
    auto rec1 = [&](u32 w) {
        u32 v;
        std::memcpy(&v, base.data() + 24 + 4 * w, 4);
        return v;
    };
    // The patches below build on this word and their log lines name an INT, so a corpus whose
    // first record is something else must stop the test here.
    ASSERT_EQ(rec1(1), info(orvek::BTF_KIND_INT)) << "clang's first record";
    // Word 0 is the name offset, word 1 the info word and word 3 the INT's data. Bit 16 belongs to
    // neither vlen nor kind, so 0x01000000 becomes 0x01010000 in the log. Kind 20 is one past
    // ENUM64. Bit 28 lies above the encoding and turns 0x01000020 into 0x11000020.
    const patch patches[] = {
        {1, rec1(1) | 1u << 16, "[1] Invalid btf_info:1010000"},
        {1, 20u << 24, "[1] Invalid kind:20"},
        {0, 0x1000000, "[1] Invalid name_offset:16777216"},
        {1, info(orvek::BTF_KIND_INT, 1), "[1] INT int size=4 bits_offset=0 nr_bits=32 encoding=SIGNED vlen != 0"},
        {3, rec1(3) | 1u << 28, "[1] INT int Invalid int_data:11000020"},
    };
    for (const patch& p : patches) {
        // Starts again from the unpatched bytes, so that one refusal cannot hide the next.
        std::vector<u8> blob = base;
        std::memcpy(blob.data() + 24 + 4 * p.word, &p.value, 4);
        load_result r = load(blob);
        EXPECT_EQ(r.ret, -EINVAL) << p.line;
        EXPECT_EQ(last_line(r.log), p.line);
    }
}

TEST(BtfCorpus, MutatedWordsNeverBreakTheLoader)
{
    // Single words of the type section replaced by values that matter to
    // the checks (kinds, flags, ids near the ends, sizes); every load either
    // fails cleanly or gives an object whose queries stay inside it (ASan
    // watches the reads).
    const u32 words[] = {0, 1, 2, 3, 4, 8, 12, 16, 24, 32, 33, 0xffff, 0x10000, 0xfffff, 0x100000, 0xffffff,
                         0x1000000, 0x7fffffff, 0x80000000, 0xffffffff, info(orvek::BTF_KIND_PTR),
                         info(orvek::BTF_KIND_STRUCT, 3, true), info(orvek::BTF_KIND_ENUM64, 1),
                         info(orvek::BTF_KIND_DATASEC, 2), info(orvek::BTF_KIND_TYPEDEF),
                         info(orvek::BTF_KIND_FUNC_PROTO, 2), info(orvek::BTF_KIND_DECL_TAG)};
    // Counts whole words of everything behind the header, the string section included, so a patch
    // can also hit names. The division rounds down, which keeps the last 4-byte write inside the
    // blob.
    const u32 type_words = (sizeof(corpus_el) - 24) / 4;
    // The fixed seed makes the run repeatable: a failing round fails again with the same words.
    u32 seed = 12345, accepted = 0;
    auto next = [&] {
        seed = seed * 1103515245 + 12345;
        // The low bits of such a generator repeat after very few steps, and the callers take small
        // remainders, so the lowest 8 bits are dropped.
        return seed >> 8;
    };
    for (int round = 0; round < 3000; round++) {
        std::vector<u8> blob(corpus_el, corpus_el + sizeof(corpus_el));
        // Replaces one or two words per round; two together can reach states that a single change
        // cannot, and they may fall on the same word.
        for (int n = 1 + next() % 2; n > 0; n--) {
            u32 at = 24 + 4 * (next() % type_words);
            u32 v = words[next() % std::size(words)];
            std::memcpy(blob.data() + at, &v, 4);
        }
        // Even rounds load without a log and odd rounds with one, so the checks run both with and
        // without their log output.
        load_result r = load(blob, round % 2);
        if (r.ret < 0)
            continue;
        accepted++;
        orvek::btf* b = object(r.ret);
        for (u32 id = 0; id < orvek::btf_nr_types(b); id++) {
            const orvek::btf_type* t = orvek::btf_type_by_id(b, id);
            ASSERT_NE(t, nullptr);
            u32 tid = id, size = 0;
            // The result is ignored on purpose: kinds without a size, such as FUNC, give null
            // here. What counts is that the call reads nothing outside the object.
            orvek::btf_type_id_size(b, &tid, &size);
            // Void is left out of this call, though the queries around it do take id 0.
            if (id)
                orvek::btf_resolve_size(b, t, &size);
            const orvek::btf_type* rt;
            orvek::__get_type_size(b, id, &rt);
            orvek::btf_type_skip_modifiers(b, id, nullptr);
            orvek::btf_type_resolve_func_ptr(b, id, nullptr);
            if (t->name_off) {
                // Whatever was accepted must still be found by name and kind, even after a patch
                // changed the record's kind or its name offset. The id may be that of an earlier
                // record with the same name and kind, so just its sign is checked.
                EXPECT_GT(orvek::btf_find_by_name_kind(b, orvek::btf_name_by_offset(b, t->name_off),
                                                       u8(orvek::btf_kind(t))),
                          0);
            }
        }
        close_fd(r.ret);
    }
    // If every mutated blob were refused, the queries above would not have run at all and the test
    // would prove nothing.
    EXPECT_GT(accepted, 0u);
}

// ---- Header and sections --------------------------------------------------------------------

std::vector<u8> int_blob()
{
    // The blob is 45 bytes: the header at 0 to 23, one 16-byte INT record at 24 to 39 and the 5
    // string bytes at 40 to 44. The header cases below patch it by these positions, so a change
    // here moves them.
    builder b;
    u32 n = b.str("int");
    b.w({n, info(orvek::BTF_KIND_INT), 4, 32 | orvek::BTF_INT_SIGNED << 24});
    return b.blob();
}


TEST(BtfHeader, Refusals)
{
    // One malformed blob, the error expected for it and the text its log must end with. Lines of
    // the header dump may stand before that text.
    struct hcase {
        const char* what;
        std::vector<u8> blob;
        int err;
        const char* line;
    };
    std::vector<hcase> cases;
    {
        auto b = int_blob();
        // hdr_len occupies bytes 4 to 7, so 7 bytes cut it by one.
        b.resize(7);
        cases.push_back({"7 bytes", b, -EINVAL, "hdr_len not found"});
    }
    {
        auto b = int_blob();
        // Claims a header of 46 bytes in a blob of 45.
        set_hdr(b, 4, u32(b.size() + 1));
        cases.push_back({"hdr_len past the blob", b, -EINVAL, "btf_header not found"});
    }
    {
        // The fields after hdr_len are type_off, type_len, str_off and str_len. The header itself
        // is valid, but the blob ends with it.
        orvek::btf_header h{orvek::BTF_MAGIC, 1, 0, 24, 0, 0, 0, 0};
        std::vector<u8> b(24);
        std::memcpy(b.data(), &h, 24);
        cases.push_back({"no data", b, -EINVAL, "No data"});
    }
    {
        auto b = int_blob();
        // Byte 2 of the header is the version and byte 3, changed in the next case, the flags.
        b[2] = 2;
        cases.push_back({"version", b, -orvek::ENOTSUPP, "Unsupported version"});
    }
    {
        auto b = int_blob();
        b[3] = 1;
        cases.push_back({"flags", b, -orvek::ENOTSUPP, "Unsupported flags"});
    }
    {
        // A gap between the sections: types 16 bytes at 0, strings from 20.
        auto b = int_blob();
        // Both sections stay inside the blob and do not overlap; the 4 bytes between them are the
        // sole defect.
        b.insert(b.begin() + 24 + 16, 4, 0);
        set_hdr(b, 16, 20);
        cases.push_back({"gap", b, -EINVAL, "Unsupported section found"});
    }
    {
        // The strings first, the types after them.
        builder bl;
        u32 n = bl.str("int");
        bl.w({n, info(orvek::BTF_KIND_INT), 4, 32});
        std::vector<u8> b(24);
        // The strings take bytes 0 to 4 and the types 5 to 20. type_off is unaligned as well, but
        // the expected line shows that the place of the strings is checked first.
        orvek::btf_header h{orvek::BTF_MAGIC, 1, 0, 24, u32(bl.strs.size()), 16, 0, u32(bl.strs.size())};
        std::memcpy(b.data(), &h, 24);
        b.insert(b.end(), bl.strs.begin(), bl.strs.end());
        const u8* tw = reinterpret_cast<const u8*>(bl.types.data());
        b.insert(b.end(), tw, tw + 16);
        cases.push_back({"strings first", b, -EINVAL, "String section is not at the end"});
    }
    {
        auto b = int_blob();
        // The types now claim bytes 0 to 16 while the strings start at 16, so they share one byte.
        set_hdr(b, 12, 17);  // type_len overlaps the strings
        cases.push_back({"overlap", b, -EINVAL, "Section overlap found"});
    }
    {
        auto b = int_blob();
        // str_off 16 plus str_len 45 makes 61, but 21 bytes follow the header.
        set_hdr(b, 20, u32(b.size()));  // str_len far too long
        cases.push_back({"too long", b, -EINVAL, "Total section length too long"});
    }
    {
        auto b = int_blob();
        // Here the offset 45 alone is already past those 21 bytes, which gives a different message
        // from a length that is too long.
        set_hdr(b, 16, u32(b.size()));
        cases.push_back({"offset", b, -EINVAL, "Invalid section offset"});
    }
    {
        auto b = int_blob();
        // Byte 40 must be NUL, because name offset 0 stands for the empty name.
        b[24 + 16] = 'x';  // the first string byte
        cases.push_back({"strings start", b, -EINVAL, "Invalid string section"});
    }
    {
        auto b = int_blob();
        // The last byte must be NUL, or reading the last name would run past the section.
        b.back() = 'x';
        cases.push_back({"strings end", b, -EINVAL, "Invalid string section"});
    }
    {
        // An empty type section after the strings, at an unaligned offset.
        std::vector<u8> b(24);
        // The empty type section sits at offset 3, the end of the data, so the strings still end
        // where the blob does and the string check passes. That leaves the alignment of type_off
        // to be refused.
        orvek::btf_header h{orvek::BTF_MAGIC, 1, 0, 24, 3, 0, 0, 3};
        std::memcpy(b.data(), &h, 24);
        b.insert(b.end(), {0, 'a', 0});
        cases.push_back({"unaligned", b, -EINVAL, "Unaligned type_off"});
    }
    {
        std::vector<u8> b(24);
        // An empty type section at an aligned offset and one string byte pass the section checks,
        // so the load gets as far as finding that there are no types.
        orvek::btf_header h{orvek::BTF_MAGIC, 1, 0, 24, 0, 0, 0, 1};
        std::memcpy(b.data(), &h, 24);
        b.push_back(0);
        cases.push_back({"no types", b, -EINVAL, "No type found"});
    }
    {
        auto b = int_blob();
        std::vector<u8> h28(b.begin(), b.begin() + 24);
        // A header longer than the known 24 bytes is refused because one of the extra bytes is not
        // zero. The next test shows the same length accepted with zero bytes.
        h28.insert(h28.end(), {0, 0, 0, 1});
        set_hdr(h28, 4, 28);
        h28.insert(h28.end(), b.begin() + 24, b.end());
        cases.push_back({"long header", h28, -E2BIG, "Unsupported btf_header"});
    }
    for (const hcase& c : cases) {
        SCOPED_TRACE(c.what);
        load_result r = load(c.blob);
        EXPECT_EQ(r.ret, c.err);
        // Compares the end of the log with the expected text. The min() keeps the start position
        // in range when the log is shorter than the text; the comparison then fails instead of
        // substr() throwing.
        EXPECT_EQ(r.log.substr(r.log.size() - std::min(r.log.size(), strlen(c.line))), c.line) << r.log;
    }
}

TEST(BtfHeader, LongZeroHeaderAndOneNulStrings)
{
    auto b = int_blob();
    std::vector<u8> h28(b.begin(), b.begin() + 24);
    h28.insert(h28.end(), 4, 0);
    set_hdr(h28, 4, 28);
    h28.insert(h28.end(), b.begin() + 24, b.end());
    load_result r = load(h28);
    ASSERT_GE(r.ret, 0) << r.log;
    close_fd(r.ret);

    builder one;  // anonymous records only: the string section is one NUL
    // A nameless pointer to void takes three words and needs no string, so the section is the
    // single NUL the builder starts with.
    one.w({0, info(orvek::BTF_KIND_PTR), 0});
    r = load(one.blob());
    ASSERT_GE(r.ret, 0) << r.log;
    close_fd(r.ret);
}

TEST(BtfHeader, SizeLimit)
{
    // Refused before anything is copied or logged.
    auto blob = int_blob();
    // The size is one byte over 16 MiB, while 45 bytes lie behind the pointer. Copying before the
    // size check would read far past the vector.
    load_result r = load(blob.data(), 16 * 1024 * 1024 + 1);
    EXPECT_EQ(r.ret, -E2BIG);
    EXPECT_EQ(r.log, "");
}

// ---- Records and resolution -------------------------------------------------------------------

struct rcase {
    // One small blob and its outcome. Unlike the header cases, the last log line is compared as a
    // whole, so line has to hold the complete text with its leading tab, if any.
    const char* what;
    builder b;
    int err;             // 0: accepted
    const char* line;    // the last log line
};

// An INT's data word: the bit count in the low byte, the bit offset from bit 16 and the encoding
// from bit 24. This one is 0x01000020, 32 signed bits at offset 0.
constexpr u32 INT32 = 32 | orvek::BTF_INT_SIGNED << 24;

// Takes id 1 for the int, so the first record a case adds is [2]. Ids follow the order of the w()
// calls, and the type ids written in the cases depend on that.
builder with_int()
{
    builder b;
    b.w({b.str("int"), info(orvek::BTF_KIND_INT), 4, INT32});  // [1]
    return b;
}

std::vector<rcase> record_cases()
{
    using namespace orvek;
    std::vector<rcase> v;
    auto add = [&](const char* what, builder b, int err, const char* line) { v.push_back({what, b, err, line}); };
    {
        builder b = with_int();
        // 33 bits do not fit the 32 of a 4-byte INT.
        b.w({0, info(BTF_KIND_INT), 4, 33});
        add("int bits past size", b, -EINVAL, "[2] INT (anon) size=4 bits_offset=0 nr_bits=33 encoding=(none) nr_bits exceeds type_size");
    }
    {
        builder b;
        // Offset and width count together: bits 29 to 128 end one bit past the 128 that 16 bytes
        // hold.
        b.w({0, info(BTF_KIND_INT), 16, 100 | 29 << 16});
        add("int bits past 128", b, -EINVAL, "[1] INT (anon) size=16 bits_offset=29 nr_bits=100 encoding=(none) nr_bits exceeds 128");
    }
    {
        builder b;
        // Encoding 3 sets the SIGNED and CHAR bits together, a combination that is refused.
        b.w({0, info(BTF_KIND_INT), 4, 32 | 3u << 24});
        add("int encoding", b, -orvek::ENOTSUPP, "[1] INT (anon) size=4 bits_offset=0 nr_bits=32 encoding=UNKN Unsupported encoding");
    }
    {
        builder b;
        b.w({0, info(BTF_KIND_INT), 4, 32 | 1u << 28});
        add("int data", b, -EINVAL, "[1] INT (anon) Invalid int_data:10000020");
    }
    {
        builder b;
        // Bits 8 to 15 of the data word belong to no field. They are ignored, in contrast to bit
        // 28 in the case before.
        b.w({0, info(BTF_KIND_INT), 4, 32 | 0xab00});
        add("int data unused bits", b, 0, "[1] INT (anon) size=4 bits_offset=0 nr_bits=32 encoding=(none)");
    }
    {
        builder b;
        // The record stops after its three common words. An INT needs a fourth, so the check of
        // the bytes left must come before that word is read.
        b.w({0, info(BTF_KIND_INT), 4});
        add("int short", b, -EINVAL, "[1] INT (anon) meta_left:0 meta_needed:4");
    }
    {
        builder b = with_int();
        b.w({b.str("p"), info(BTF_KIND_PTR), 1});
        add("named ptr", b, -EINVAL, "[2] PTR p type_id=1 Invalid name");
    }
    {
        builder b = with_int();
        b.w({0, info(BTF_KIND_TYPEDEF), 1});
        add("anon typedef", b, -EINVAL, "[2] TYPEDEF (anon) type_id=1 Invalid name");
    }
    {
        builder b = with_int();
        b.w({0, info(BTF_KIND_CONST, 0, true), 1});
        add("const kflag", b, -EINVAL, "[2] CONST (anon) type_id=1 Invalid btf_info kind_flag");
    }
    {
        builder b = with_int();
        // 0x100000 is one above the largest type id, 0xfffff, so it is refused as a number, before
        // it is known which records exist.
        b.w({0, info(BTF_KIND_CONST), 0x100000});
        add("const type", b, -EINVAL, "[2] CONST (anon) type_id=1048576 Invalid type_id");
    }
    {
        builder b = with_int();
        // The words after info are the size, which must be 0, then the element type, the index
        // type and the element count.
        b.w({0, info(BTF_KIND_ARRAY), 0, 1, 0, 4});
        add("array index 0", b, -EINVAL, "[2] ARRAY (anon) type_id=1 index_type_id=0 nr_elems=4 Invalid index");
    }
    {
        builder b = with_int();
        b.w({0, info(BTF_KIND_ARRAY), 4, 1, 1, 4});
        add("array size", b, -EINVAL, "[2] ARRAY (anon) type_id=1 index_type_id=1 nr_elems=4 size != 0");
    }
    {
        builder b = with_int();
        b.w({b.str("9s"), info(BTF_KIND_STRUCT), 4});
        add("struct name digit", b, -EINVAL, "[2] STRUCT 9s size=4 vlen=0 Invalid name");
    }
    {
        builder b = with_int();
        b.w({b.str("s-t"), info(BTF_KIND_STRUCT), 4});
        add("struct name hyphen", b, -EINVAL, "[2] STRUCT s-t size=4 vlen=0 Invalid name");
    }
    {
        builder b = with_int();
        // a sits at bit 32 and b at bit 0; a struct's members may not step back.
        b.w({b.str("s"), info(BTF_KIND_STRUCT, 2), 8, b.str("a"), 1, 32, b.str("b"), 1, 0});
        add("struct offsets go back", b, -EINVAL, "\tb type_id=1 bits_offset=0 Invalid member bits_offset");
    }
    {
        builder b = with_int();
        b.w({b.str("u"), info(BTF_KIND_UNION, 1), 4, b.str("a"), 1, 8});
        add("union offset", b, -EINVAL, "\ta type_id=1 bits_offset=8 Invalid member bits_offset");
    }
    {
        builder b = with_int();
        // Bit 40 lies behind the 32 bits of the struct. Its type is not needed to see that, so the
        // member is refused on its offset.
        b.w({b.str("s"), info(BTF_KIND_STRUCT, 1), 4, b.str("a"), 1, 40});
        add("member past struct", b, -EINVAL, "\ta type_id=1 bits_offset=40 Member bits_offset exceeds its struct size");
    }
    {
        builder b = with_int();
        // With kind_flag set the log also prints a bitfield_size, taken from the top 8 bits of the
        // offset word.
        b.w({b.str("s"), info(BTF_KIND_STRUCT, 1, true), 4, 0x5000000, 1, 0});
        add("member name offset", b, -EINVAL, "\t(invalid-name-offset) type_id=1 bitfield_size=0 bits_offset=0 Invalid member name_offset:83886080");
    }
    {
        builder b = with_int();
        b.w({b.str("s"), info(BTF_KIND_STRUCT, 1), 4, b.str("a"), 0, 0});
        add("member type 0", b, -EINVAL, "\ta type_id=0 bits_offset=0 Invalid type_id");
    }
    {
        builder b;
        b.w({b.str("e"), info(BTF_KIND_ENUM, 1), 3, b.str("A"), 1});
        add("enum size", b, -EINVAL, "[1] ENUM e size=3 vlen=1 Unexpected size");
    }
    {
        builder b;
        b.w({b.str("e"), info(BTF_KIND_ENUM, 1), 4, 0, 1});
        add("enum value unnamed", b, -EINVAL, "[1] ENUM e size=4 vlen=1 Invalid name");
    }
    {
        builder b;
        b.w({b.str("e"), info(BTF_KIND_ENUM, 1), 4, 0x1000000, 1});
        add("enum value name offset", b, -EINVAL, "\tInvalid name_offset:16777216");
    }
    {
        builder b;
        // kind_flag makes the values signed, so the word 0xfffffff9 is logged as -7.
        b.w({b.str("e"), info(BTF_KIND_ENUM, 1, true), 4, b.str("NEG"), u32(-7)});
        add("signed enum", b, 0, "\tNEG val=-7");
    }
    {
        builder b;
        // An ENUM64 value is stored as its low word, then its high word: 2 * 4294967296 + 1 =
        // 8589934593.
        b.w({b.str("e"), info(BTF_KIND_ENUM64, 1), 8, b.str("BIG"), 1, 2});
        add("enum64", b, 0, "\tBIG val=8589934593");
    }
    {
        builder b;
        b.w({b.str("f"), info(BTF_KIND_FWD), 1});
        add("fwd type", b, -EINVAL, "[1] FWD f struct type != 0");
    }
    {
        builder b = with_int();
        b.w({0, info(BTF_KIND_FUNC_PROTO, 1), 1, 0, 1});
        // A FUNC has no entries of its own and carries its linkage in the vlen bits; 2 is not
        // accepted there.
        b.w({b.str("f"), info(BTF_KIND_FUNC, 2), 2});
        add("func linkage", b, -EINVAL, "[3] FUNC f type_id=2 Invalid func linkage");
    }
    {
        builder b = with_int();
        b.w({b.str("v"), info(BTF_KIND_VAR), 1, 2});
        add("var linkage", b, -EINVAL, "[2] VAR v type_id=1 linkage=2 Linkage not supported");
    }
    {
        builder b = with_int();
        b.w({b.str("v"), info(BTF_KIND_VAR), 1, 1});
        b.w({b.str(".data"), info(BTF_KIND_DATASEC, 1), 0, 2, 0, 4});
        add("datasec size 0", b, -EINVAL, "[3] DATASEC .data size=0 vlen=1 size == 0");
    }
    {
        builder b = with_int();
        b.w({b.str("v"), info(BTF_KIND_VAR), 1, 1});
        // Section entries are a type, an offset and a size. The first covers bytes 0 to 3 and the
        // second starts at 2, inside it.
        b.w({b.str(".data"), info(BTF_KIND_DATASEC, 2), 8, 2, 0, 4, 2, 2, 4});
        add("datasec overlap", b, -EINVAL, "\t type_id=2 offset=2 size=4 Invalid offset");
    }
    {
        builder b = with_int();
        b.w({b.str("v"), info(BTF_KIND_VAR), 1, 1});
        b.w({b.str(".data"), info(BTF_KIND_DATASEC, 1), 8, 2, 6, 4});
        add("datasec end", b, -EINVAL, "\t type_id=2 offset=6 size=4 Invalid offset+size");
    }
    {
        // The end of the entry is past the section, not the 32-bit sum.
        builder b = with_int();
        b.w({b.str("v"), info(BTF_KIND_VAR), 1, 1});
        // 0xe0000000 + 0x30000000 is 0x110000000. Cut to 32 bits it would be 0x10000000, which
        // looks as if it ended inside the section of 0xf0000000 bytes.
        b.w({b.str(".data"), info(BTF_KIND_DATASEC, 1), 0xf0000000, 2, 0xe0000000, 0x30000000});
        add("datasec end past 4G", b, -EINVAL, "\t type_id=2 offset=3758096384 size=805306368 Invalid offset+size");
    }
    {
        // A section listed before its variable: the entry is checked once
        // the variable is resolved, and its 1 byte is too small for the int.
        builder b;
        b.w({b.str(".data"), info(BTF_KIND_DATASEC, 1), 4, 2, 0, 1});  // [1]
        b.w({b.str("v"), info(BTF_KIND_VAR), 3, 1});                   // [2]
        b.w({b.str("int"), info(BTF_KIND_INT), 4, 32});                // [3]
        add("datasec entry before its variable", b, -EINVAL, "\t type_id=2 offset=0 size=1 Invalid size");
    }
    {
        builder b;
        b.w({0, info(BTF_KIND_FLOAT), 3});
        add("float size", b, -EINVAL, "[1] FLOAT (anon) size=3 Invalid type_size");
    }
    {
        builder b = with_int();
        b.w({0, info(BTF_KIND_DECL_TAG), 1, 0});
        add("decl tag empty", b, -EINVAL, "[2] DECL_TAG (anon) type=1 component_idx=0 Invalid value");
    }
    {
        builder b = with_int();
        // Index -1 means the tag belongs to the type as a whole, so -2 is the first negative value
        // that is refused.
        b.w({b.str("t"), info(BTF_KIND_DECL_TAG), 1, u32(-2)});
        add("decl tag idx", b, -EINVAL, "[2] DECL_TAG t type=1 component_idx=-2 Invalid component_idx");
    }
    // Resolution.
    {
        // From here on mostly links between records are tested. They are followed after the
        // records have been read and logged once, so a refusal logs the offending record again as
        // the last line, whatever its id; an accepted blob ends with its last record.
        builder b;
        b.w({0, info(BTF_KIND_PTR), 1});
        add("ptr to itself", b, -EEXIST, "[1] PTR (anon) type_id=1 Loop detected");
    }
    {
        builder b = with_int();
        // The struct [2] holds a pointer [3] back to itself. This is no loop, because a pointer's
        // size does not depend on its struct, unlike the pointer above that leads to nothing but
        // itself.
        b.w({b.str("s"), info(BTF_KIND_STRUCT, 1), 8, b.str("next"), 3, 0});
        b.w({0, info(BTF_KIND_PTR), 2});
        add("struct with pointer to itself", b, 0, "[3] PTR (anon) type_id=2");
    }
    {
        builder b;
        b.w({b.str("t"), info(BTF_KIND_TYPEDEF), 0});
        b.w({0, info(BTF_KIND_CONST), 0});
        add("typedef and const of void", b, 0, "[2] CONST (anon) type_id=0");
    }
    {
        builder b;
        b.w({0, info(BTF_KIND_PTR), 2});
        b.w({0, info(BTF_KIND_CONST), 0});
        add("pointer to const void", b, 0, "[2] CONST (anon) type_id=0");
    }
    {
        builder b;
        b.w({0, info(BTF_KIND_PTR), 2});
        b.w({b.str("fn_t"), info(BTF_KIND_TYPEDEF), 3});
        b.w({0, info(BTF_KIND_FUNC_PROTO), 0});
        add("pointer to a prototype typedef", b, 0, "[3] FUNC_PROTO (anon) return=0 args=(void)");
    }
    {
        builder b;
        // A forward declaration has no size, so a variable of that type cannot be placed.
        b.w({b.str("s"), info(BTF_KIND_FWD), 0});
        b.w({b.str("v"), info(BTF_KIND_VAR), 1, 0});
        add("var of a forward", b, -EINVAL, "[2] VAR v type_id=1 linkage=0 Invalid type_id");
    }
    {
        builder b;
        b.w({b.str("v"), info(BTF_KIND_VAR), 0, 0});
        add("var of void", b, -EINVAL, "[1] VAR v type_id=0 linkage=0 Invalid type_id");
    }
    {
        builder b = with_int();
        // The INT has 3 bits in a 1-byte type. Array elements must fill their bytes, so it cannot
        // be one.
        b.w({0, info(BTF_KIND_INT), 1, 3});
        b.w({0, info(BTF_KIND_ARRAY), 0, 2, 1, 4});
        add("array of 3-bit int", b, -EINVAL, "[3] ARRAY (anon) type_id=2 index_type_id=1 nr_elems=4 Invalid array of int");
    }
    {
        builder b = with_int();
        b.w({b.str("e"), info(BTF_KIND_ENUM), 4});
        b.w({0, info(BTF_KIND_ARRAY), 0, 1, 2, 4});
        add("array index enum", b, -EINVAL, "[3] ARRAY (anon) type_id=1 index_type_id=2 nr_elems=4 Invalid index");
    }
    {
        builder b = with_int();
        b.w({b.str("big"), info(BTF_KIND_STRUCT), 65536});
        // 65536 elements of 65536 bytes make 2^32, one more than a u32 holds.
        b.w({0, info(BTF_KIND_ARRAY), 0, 2, 1, 65536});
        add("array overflow", b, -EINVAL, "[3] ARRAY (anon) type_id=2 index_type_id=1 nr_elems=65536 Array size overflows U32_MAX");
    }
    {
        builder b = with_int();
        b.w({b.str("e"), info(BTF_KIND_ENUM), 4});
        // The 4-byte enum starts at byte 2 and ends at 6, past the 5 bytes of the struct. Its
        // offset alone is inside, so this shows up once the member's type is known.
        b.w({b.str("s"), info(BTF_KIND_STRUCT, 1), 5, b.str("m"), 2, 16});
        add("enum past struct", b, -EINVAL, "\tm type_id=2 bits_offset=16 Member exceeds struct_size");
    }
    {
        builder b = with_int();
        // A bitfield_size of 0 under kind_flag marks an ordinary member, which has to start on a
        // byte; bit 3 does not.
        b.w({b.str("s"), info(BTF_KIND_STRUCT, 1, true), 4, b.str("m"), 1, 3});
        add("zero-width bitfield unaligned", b, -EINVAL, "\tm type_id=1 bitfield_size=0 bits_offset=3 Invalid member offset");
    }
    {
        // An 8-byte enum in the last 4 bytes of a bit-field struct counts
        // its whole size.
        builder b;
        b.w({b.str("e"), info(BTF_KIND_ENUM64), 8});
        b.w({b.str("s"), info(BTF_KIND_STRUCT, 1, true), 8, b.str("m"), 1, 32});
        add("8-byte enum in 4 bytes", b, -EINVAL, "\tm type_id=1 bitfield_size=0 bits_offset=32 Member exceeds struct_size");
    }
    {
        builder b = with_int();
        // Void is accepted as the last parameter, where it stands for variable arguments. In the
        // middle it is refused, and the log counts parameters from 1.
        b.w({0, info(BTF_KIND_FUNC_PROTO, 3), 1, b.str("a"), 1, b.str("b"), 0, b.str("c"), 1});
        add("void middle parameter", b, -EINVAL, "[2] FUNC_PROTO (anon) return=1 args=(1 a, 0 b, 1 c) Invalid arg#2");
    }
    {
        builder b = with_int();
        // The prototype alone passes with a nameless parameter; the refusal is logged for the FUNC
        // that uses it, since a function's parameters need names.
        b.w({0, info(BTF_KIND_FUNC_PROTO, 2), 1, b.str("a"), 1, 0, 1});
        b.w({b.str("f"), info(BTF_KIND_FUNC, 1), 2});
        add("unnamed typed parameter", b, -EINVAL, "[3] FUNC f type_id=2 Invalid arg#2");
    }
    {
        builder b = with_int();
        // A last parameter with neither name nor type is the variable-argument mark, so it is
        // exempt from that rule.
        b.w({0, info(BTF_KIND_FUNC_PROTO, 2), 1, b.str("a"), 1, 0, 0});
        b.w({b.str("f"), info(BTF_KIND_FUNC, 1), 2});
        add("vararg", b, 0, "[3] FUNC f type_id=2");
    }
    {
        builder b = with_int();
        b.w({b.str("s"), info(BTF_KIND_STRUCT, 2), 8, b.str("a"), 1, 0, b.str("b"), 1, 32});
        // The struct has members 0 and 1, so index 2 is the first one past them.
        b.w({b.str("t"), info(BTF_KIND_DECL_TAG), 2, 2});
        add("decl tag past members", b, -EINVAL, "[3] DECL_TAG t type=2 component_idx=2 Invalid component_idx");
    }
    {
        builder b = with_int();
        b.w({b.str(".data"), info(BTF_KIND_DATASEC, 1), 4, 1, 0, 4});
        add("datasec of int", b, -EINVAL, "\t type_id=1 offset=0 size=4 Not a VAR kind member");
    }
    {
        builder b = with_int();
        b.w({b.str("v"), info(BTF_KIND_VAR), 1, 1});
        b.w({b.str(".data"), info(BTF_KIND_DATASEC, 1), 4, 2, 0, 2});
        add("datasec entry small", b, -EINVAL, "\t type_id=2 offset=0 size=2 Invalid size");
    }
    return v;
}

TEST(BtfRecords, ChecksAndResolution)
{
    for (const rcase& c : record_cases()) {
        SCOPED_TRACE(c.what);
        load_result r = load(c.b.blob());
        if (c.err)
            EXPECT_EQ(r.ret, c.err == -EEXIST ? -EEXIST : c.err);
        else
            EXPECT_GE(r.ret, 0);
        // For refused and accepted blobs alike, so a case also fails when the right error comes
        // from the wrong check.
        EXPECT_EQ(last_line(r.log), c.line) << r.log;
        if (r.ret >= 0)
            close_fd(r.ret);
    }
}

TEST(BtfRecords, NameLengthLimit)
{
    for (u32 len : {512u, 513u}) {
        builder b;
        // The limit is 512 characters without the NUL. The dot, underscore and digit show what is
        // allowed behind the first character; the record cases refuse a leading digit and a
        // hyphen.
        std::string name(len, 'a');
        name[1] = '.';
        name[2] = '_';
        name[3] = '9';
        b.w({b.str(name.c_str()), info(orvek::BTF_KIND_STRUCT), 0});
        load_result r = load(b.blob());
        if (len == 512) {
            EXPECT_GE(r.ret, 0) << r.log;
            close_fd(r.ret);
        } else {
            EXPECT_EQ(r.ret, -EINVAL);
            EXPECT_NE(r.log.find("Invalid name"), std::string::npos);
        }
    }
}

TEST(BtfRecords, TypeCountLimit)
{
    // The type table holds 0xfffff entries with void: the records take ids
    // 1 to 0xffffe, one more is refused. The blobs are built in kernel
    // memory (host allocations this large may lie where the kernel copy
    // does not reach) and loaded without a log (a line per record would not
    // fit).
    for (u32 n : {u32(orvek::BTF_MAX_TYPE) - 1, u32(orvek::BTF_MAX_TYPE)}) {
        orvek::btf_header h{};
        h.magic = orvek::BTF_MAGIC;
        h.version = 1;
        h.hdr_len = sizeof(h);
        // A PTR record is three words, 12 bytes. 0xfffff of them take about 12.6 million bytes,
        // still under the 16 MiB size limit, so the -E2BIG below comes from the count and not from
        // the size.
        h.type_len = n * 12;
        h.str_off = h.type_len;
        h.str_len = 1;
        size_t size = sizeof(h) + h.type_len + h.str_len;
        auto* blob = static_cast<u8*>(orvek::kvmalloc(size, orvek::GFP_KERNEL));
        ASSERT_NE(blob, nullptr);
        std::memcpy(blob, &h, sizeof(h));
        auto* words = reinterpret_cast<u32*>(blob + sizeof(h));
        for (u32 i = 0; i < n; i++) {
            words[3 * i] = 0;
            words[3 * i + 1] = info(orvek::BTF_KIND_PTR);
            words[3 * i + 2] = 0;
        }
        blob[size - 1] = 0;
        load_result r = load(blob, u32(size), 0);
        orvek::kvfree(blob);
        if (n < orvek::BTF_MAX_TYPE) {
            ASSERT_GE(r.ret, 0);
            // The count includes void, hence one more than the records in the blob.
            EXPECT_EQ(orvek::btf_nr_types(object(r.ret)), n + 1);
            close_fd(r.ret);
            // Waits for the RCU callbacks queued so far, so that cleanup deferred by the close has
            // run before the next large blob is built.
            orvek::rcu_barrier();
        } else {
            EXPECT_EQ(r.ret, -E2BIG);
        }
    }
}

TEST(BtfRecords, ResolvingDepth)
{
    // n TYPEDEFs, each naming the next, the last naming an INT.
    for (u32 n : {32u, 33u}) {
        builder b;
        // One string serves all the typedefs, since several records may have the same name and
        // kind.
        u32 name = b.str("t");
        for (u32 i = 1; i <= n; i++)
            b.w({name, info(orvek::BTF_KIND_TYPEDEF), i + 1});
        b.w({b.str("int"), info(orvek::BTF_KIND_INT), 4, INT32});
        load_result r = load(b.blob());
        // With 32 typedefs the chain has 33 records and is accepted, so the INT at its end takes
        // no place in the depth. One more typedef is too many, and the log names [1], where the
        // walk began.
        if (n == 32) {
            EXPECT_GE(r.ret, 0) << r.log;
            close_fd(r.ret);
        } else {
            EXPECT_EQ(r.ret, -E2BIG);
            EXPECT_EQ(last_line(r.log), "[1] TYPEDEF t type_id=2 Exceeded max resolving depth:32");
        }
    }
}

TEST(BtfRecords, ResolvedIdsAndSizes)
{
    using namespace orvek;
    builder b = with_int();                                // [1] int
    b.w({0, info(BTF_KIND_ARRAY), 0, 1, 1, 3});            // [2] int[3]
    b.w({0, info(BTF_KIND_ARRAY), 0, 2, 1, 2});            // [3] int[2][3]
    b.w({b.str("a_t"), info(BTF_KIND_TYPEDEF), 3});        // [4]
    b.w({b.str("f"), info(BTF_KIND_FUNC), 6});             // [5]
    b.w({0, info(BTF_KIND_FUNC_PROTO), 0});                // [6]
    b.w({0, info(BTF_KIND_ARRAY), 0, 1, 1, 0});            // [7] int[0]
    load_result r = load(b.blob());
    ASSERT_GE(r.ret, 0) << r.log;
    btf* o = object(r.ret);
    u32 id = 4, size = 0;
    // Follows the typedef [4] to the array [3], writes that id back and gives 2 * 3 * 4 = 24
    // bytes.
    EXPECT_EQ(btf_type_id_size(o, &id, &size), btf_type_by_id(o, 3));
    EXPECT_EQ(id, 3u);
    EXPECT_EQ(size, 24u);
    id = 5;
    // A FUNC has no size, and null says so.
    EXPECT_EQ(btf_type_id_size(o, &id, &size), nullptr);
    const btf_type* outer = btf_resolve_size(o, btf_type_by_id(o, 3), &size);
    EXPECT_EQ(outer, btf_type_by_id(o, 3));
    EXPECT_EQ(size, 24u);
    // The element of int[2][3] is the int the last array holds.
    u32 elem_id = 99, nelems = 0;
    const btf_type* elem = nullptr;
    ASSERT_EQ(__btf_resolve_size(o, btf_type_by_id(o, 3), &size, &elem, &elem_id, &nelems, nullptr),
              btf_type_by_id(o, 3));
    EXPECT_EQ(elem_id, 1u);
    // The counts of nested arrays multiply, 2 * 3, and the element is the innermost type.
    EXPECT_EQ(nelems, 6u);
    EXPECT_EQ(elem, btf_type_by_id(o, 1));
    ASSERT_EQ(__btf_resolve_size(o, btf_type_by_id(o, 1), &size, &elem, &elem_id, &nelems, nullptr),
              btf_type_by_id(o, 1));
    EXPECT_EQ(elem_id, 0u) << "no array crossed";
    id = 7;
    // int[0] has size 0 and is still a valid answer, so callers must test the returned pointer and
    // not the size.
    ASSERT_NE(btf_type_id_size(o, &id, &size), nullptr);
    EXPECT_EQ(size, 0u);
    const btf_type* rt = nullptr;
    EXPECT_EQ(__get_type_size(o, 1, &rt), 4);
    EXPECT_EQ(__get_type_size(o, 0, &rt), 0);
    EXPECT_TRUE(btf_type_is_void(rt));
    EXPECT_STREQ(__btf_name_by_offset(o, 0), "(anon)");
    // An offset past the strings gives a fixed text instead of null, so the result can be printed
    // without a check.
    EXPECT_STREQ(__btf_name_by_offset(o, 1 << 20), "(invalid-name-offset)");
    // The ids run from 0 to 7; the first one past them gives null.
    EXPECT_EQ(btf_type_by_id(o, 8), nullptr);
    EXPECT_STREQ(btf_type_str(btf_type_by_id(o, 6)), "FUNC_PROTO");
    close_fd(r.ret);
}

// ---- Objects, ids and the information record --------------------------------------------------

TEST(BtfObjects, IdsDescriptorsAndPuts)
{
    auto blob = int_blob();
    // Loading the same bytes twice makes two objects with ids of their own; equal blobs are not
    // shared.
    load_result a = load(blob, 0), b = load(blob, 0);
    ASSERT_GE(a.ret, 0);
    ASSERT_GE(b.ret, 0);
    u32 ida = orvek::btf_obj_id(object(a.ret)), idb = orvek::btf_obj_id(object(b.ret));
    EXPECT_NE(ida, 0u);
    EXPECT_NE(ida, idb);
    EXPECT_EQ(fdinfo(a.ret), "btf_id:\t" + std::to_string(ida) + "\n");

    // The id walk of bpf() finds both.
    orvek::bpf_attr g{};
    // The walk returns the lowest id above start_id, so starting one below the smaller id must
    // find that id itself. The second step expects the larger one, which assumes no other object
    // has an id between them.
    g.get_id.start_id = std::min(ida, idb) - 1;
    ASSERT_EQ(bpf(orvek::BPF_BTF_GET_NEXT_ID, g), 0);
    orvek::bpf_attr back;
    get_bytes(UBASE, &back, sizeof(back));
    EXPECT_EQ(back.get_id.next_id, std::min(ida, idb));
    g.get_id.start_id = std::min(ida, idb);
    ASSERT_EQ(bpf(orvek::BPF_BTF_GET_NEXT_ID, g), 0);
    get_bytes(UBASE, &back, sizeof(back));
    EXPECT_EQ(back.get_id.next_id, std::max(ida, idb));

    // A descriptor opened by id keeps the object after the first one goes.
    int again = orvek::btf_get_fd_by_id(ida);
    ASSERT_GE(again, 0);
    orvek::btf* first = object(a.ret);
    EXPECT_EQ(object(again), first);
    close_fd(a.ret);
    // Lets deferred frees happen now. If the second descriptor held no reference of its own, the
    // object would be gone before the checks that follow.
    orvek::rcu_barrier();
    EXPECT_EQ(object(again), first);
    EXPECT_EQ(orvek::btf_obj_id(first), ida);
    close_fd(again);
    orvek::rcu_barrier();
    // With the last descriptor closed, the id no longer leads to an object. An id that was not
    // handed out gives the same error.
    EXPECT_EQ(orvek::btf_get_fd_by_id(ida), -ENOENT);
    EXPECT_EQ(orvek::btf_get_fd_by_id(0x7ffffff0), -ENOENT);

    // A closed descriptor number is -EBADF; the open descriptor of a map, made next, is -EINVAL.
    // This call must come before the map is created, which could be given the freed number.
    EXPECT_EQ(orvek::PTR_ERR(orvek::btf_get_by_fd(again)), -EBADF);
    orvek::bpf_attr m{};
    m.map_create.map_type = orvek::BPF_MAP_TYPE_ARRAY;
    m.map_create.key_size = 4;
    m.map_create.value_size = 4;
    m.map_create.max_entries = 1;
    long mfd = bpf(orvek::BPF_MAP_CREATE, m);
    ASSERT_GE(mfd, 0);
    EXPECT_EQ(orvek::PTR_ERR(orvek::btf_get_by_fd(int(mfd))), -EINVAL);
    close_fd(int(mfd));
    close_fd(b.ret);
}

TEST(BtfObjects, InformationRecord)
{
    auto blob = int_blob();
    load_result r = load(blob, 0);
    ASSERT_GE(r.ret, 0);
    orvek::btf* o = object(r.ret);

    // Separate areas of user memory for the record, the blob and the name; the attribute itself
    // goes to UBASE.
    constexpr unsigned long UINFO = UBASE + 0x1000, UBLOB = UBASE + 0x1100, UNAME = UBASE + 0x1200;
    // Writes the record and the attribute to user memory, asks for the information, then reads
    // both back. The length the kernel reports is returned through len_back, separate from the
    // length passed in.
    auto query = [&](u32 info_len, const orvek::bpf_btf_info& in, orvek::bpf_btf_info* out, u32* len_back) {
        put_bytes(UINFO, &in, sizeof(in));
        orvek::bpf_attr a{};
        a.info.bpf_fd = u32(r.ret);
        a.info.info_len = info_len;
        a.info.info = UINFO;
        put_bytes(UBASE, &a, sizeof(a));
        int ret = orvek::btf_get_info_by_fd(o, &a, reinterpret_cast<orvek::bpf_attr*>(UBASE));
        get_bytes(UINFO, out, sizeof(*out));
        orvek::bpf_attr back;
        get_bytes(UBASE, &back, sizeof(back));
        *len_back = back.info.info_len;
        return ret;
    };
    // The fill value 0xaa lets the test tell bytes the call wrote from those it left alone.
    std::vector<u8> zeros(256, 0xaa);
    put_bytes(UBLOB, zeros.data(), zeros.size());

    orvek::bpf_btf_info in{}, out{};
    u32 len = 0;
    in.btf = UBLOB;
    in.btf_size = 8;
    in.id = 0x55;
    // 8 bytes: only the blob address, no blob bytes.
    EXPECT_EQ(query(8, in, &out, &len), 0);
    EXPECT_EQ(len, 8u);
    // With 8 bytes given, the kernel sees the btf address and not the btf_size behind it. No blob
    // bytes are copied, and the id, which also lies past the 8 bytes, keeps its old value.
    EXPECT_EQ(out.id, 0x55u);  // not written back
    std::vector<u8> got(16);
    get_bytes(UBLOB, got.data(), got.size());
    EXPECT_EQ(got[0], 0xaa);

    // A prefix of the blob, the full size reported.
    EXPECT_EQ(query(32, in, &out, &len), 0);
    EXPECT_EQ(len, 32u);
    // btf_size works in both directions: the caller's 8 limits the copy and the full 45 comes
    // back. A caller can thus learn the size it needs and ask again.
    EXPECT_EQ(out.btf_size, blob.size());
    EXPECT_EQ(out.id, orvek::btf_obj_id(o));
    get_bytes(UBLOB, got.data(), got.size());
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + 8, blob.begin()));
    // The byte right behind the requested prefix is untouched.
    EXPECT_EQ(got[8], 0xaa);

    // The same record through bpf().
    {
        orvek::bpf_btf_info zero{};
        put_bytes(UINFO, &zero, sizeof(zero));
        orvek::bpf_attr a{};
        a.info.bpf_fd = u32(r.ret);
        a.info.info_len = sizeof(zero);
        a.info.info = UINFO;
        ASSERT_EQ(bpf(orvek::BPF_OBJ_GET_INFO_BY_FD, a), 0);
        orvek::bpf_btf_info via{};
        get_bytes(UINFO, &via, sizeof(via));
        EXPECT_EQ(via.id, orvek::btf_obj_id(o));
        EXPECT_EQ(via.btf_size, blob.size());
        EXPECT_EQ(via.kernel_btf, 0u);
        // Bytes the caller gives past the record must be zero.
        u8 tail[8] = {0, 0, 0, 1, 0, 0, 0, 0};
        // The successful call above filled the record, so it is cleared first. Otherwise the
        // btf_size left in it would ask for blob bytes at address 0.
        put_bytes(UINFO, &zero, sizeof(zero));
        put_bytes(UINFO + sizeof(zero), tail, sizeof(tail));
        a.info.info_len = sizeof(zero) + sizeof(tail);
        EXPECT_EQ(bpf(orvek::BPF_OBJ_GET_INFO_BY_FD, a), -E2BIG);
        // The same longer length is accepted once the extra bytes are zero, so it is their content
        // that was refused.
        tail[3] = 0;
        put_bytes(UINFO, &zero, sizeof(zero));
        put_bytes(UINFO + sizeof(zero), tail, sizeof(tail));
        EXPECT_EQ(bpf(orvek::BPF_OBJ_GET_INFO_BY_FD, a), 0);
    }

    in.name = UNAME;
    in.name_len = 0;
    // A name address with a length of 0 is refused; the two have to be given together.
    EXPECT_EQ(query(32, in, &out, &len), -EINVAL);
    in.name_len = 8;
    // A nonzero byte makes the terminator visible: this object has no name, so the call stores an
    // empty string and reports length 0.
    u8 mark = 0x77;
    put_bytes(UNAME, &mark, 1);
    EXPECT_EQ(query(32, in, &out, &len), 0);
    EXPECT_EQ(out.name_len, 0u);
    u8 name0 = 1;
    get_bytes(UNAME, &name0, 1);
    EXPECT_EQ(name0, 0);
    close_fd(r.ret);
}

TEST(BtfObjects, KernelBtfForTests)
{
    EXPECT_EQ(orvek::bpf_get_btf_kestrum(), nullptr);
    {
        // The guard installs the corpus as the kernel's BTF for this block. Once it goes out of
        // scope the pointer is null again, which the last check relies on, as do later tests that
        // expect no kernel BTF.
        kestrum_guard k(corpus_el, sizeof(corpus_el));
        ASSERT_TRUE(k.ok());
        EXPECT_EQ(orvek::bpf_get_btf_kestrum(), k.get());
        EXPECT_GT(orvek::btf_find_by_name_kind(orvek::bpf_get_btf_kestrum(), "node", orvek::BTF_KIND_STRUCT), 0);
    }
    EXPECT_EQ(orvek::bpf_get_btf_kestrum(), nullptr);
}

TEST(BtfObjects, UserLoadThroughBpf)
{
    auto blob = int_blob();
    constexpr unsigned long UBLOB = UBASE + 0x1000;
    put_bytes(UBLOB, blob.data(), blob.size());
    orvek::bpf_attr a{};
    // Now the address is one in user memory, so the load runs through bpf() and the user copy
    // instead of the kernel pointer that load() passes.
    a.btf_load.btf = UBLOB;
    a.btf_load.btf_size = u32(blob.size());
    long fd = bpf(orvek::BPF_BTF_LOAD, a);
    ASSERT_GE(fd, 0);
    close_fd(int(fd));
    // A fault while copying the blob.
    a.btf_load.btf = UEND - 8;
    // 8 bytes are left before the end of user memory, so the copy of 45 bytes runs over it.
    EXPECT_EQ(bpf(orvek::BPF_BTF_LOAD, a), -EFAULT);
}

// A trampoline without a target program is keyed by the id of the BTF
// object its type comes from, so one type id of two objects gets two.
TEST(BtfObjects, TheTrampolineKeyHoldsTheObjectsId)
{
    auto blob = int_blob();
    constexpr unsigned long UBLOB = UBASE + 0x1000;
    put_bytes(UBLOB, blob.data(), blob.size());
    orvek::bpf_attr a{};
    a.btf_load.btf = UBLOB;
    a.btf_load.btf_size = u32(blob.size());
    long fd = bpf(orvek::BPF_BTF_LOAD, a);
    ASSERT_GE(fd, 0);
    // This reference is kept through the checks and dropped by btf_put() below; closing the
    // descriptor releases the descriptor's own.
    orvek::btf* b = orvek::btf_get_by_fd(int(fd));
    ASSERT_FALSE(orvek::IS_ERR(b));
    u32 id = orvek::btf_obj_id(b);
    EXPECT_NE(id, 0u);
    // The object's id fills the high 32 bits and the type id the low ones: object 3 with type 7
    // gives 0x300000007. Without an object the high half is 0 and the key is just the type id.
    EXPECT_EQ(orvek::bpf_trampoline_compute_key(nullptr, b, 7), (orvek::u64(id) << 32) | 7);
    EXPECT_EQ(orvek::bpf_trampoline_compute_key(nullptr, nullptr, 7), 7u);
    orvek::btf_put(b);
    close_fd(int(fd));
}

}  // namespace
