// The symbol table inside the board image, read in its own format and
// compared with the cross nm's listing of the same image: every code symbol
// in address order with its type letter and the name that traces print (made
// here from the cross tool's demangled listing), the markers, and the name
// index.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>
#include "support/read_rest.h"

namespace {

// Without the compiler's copy suffixes (".constprop.0", ".part.0.isra.0").
std::string without_clone_suffix(std::string d)
{
    for (bool again = true; again;) {
        again = false;
        size_t end = d.size();
        size_t dot = d.rfind('.');
        if (dot != std::string::npos && dot > 0 && dot + 1 < end &&
            d.find_first_not_of("0123456789", dot + 1) == std::string::npos) {
            end = dot;
            dot = d.rfind('.', end - 1);
        }
        if (dot == std::string::npos || dot == 0)
            break;
        std::string kind = d.substr(dot + 1, end - dot - 1);
        for (const char* k : {"constprop", "isra", "part", "cold", "lto_priv", "localalias", "specialized"})
            if (kind == k) {
                d.erase(dot);
                again = true;
            }
    }
    return d;
}

// Removes every innermost "(...)" and "<...>" group until none is left.
std::string without_groups(std::string d)
{
    for (bool again = true; again;) {
        again = false;
        size_t open = std::string::npos;
        for (size_t i = 0; i < d.size(); ++i) {
            if (d[i] == '(' || d[i] == '<') {
                open = i;
            } else if ((d[i] == ')' || d[i] == '>') && open != std::string::npos) {
                d.erase(open, i - open + 1);
                again = true;
                break;
            }
        }
    }
    return d;
}

void erase_all(std::string& d, const std::string& what)
{
    for (size_t c; (c = d.find(what)) != std::string::npos;)
        d.erase(c, what.size());
}

// The plain name of a symbol from its demangled text: the function's own
// name without namespaces, template arguments, parameters, ABI tags or the
// compiler's copy suffix; a lambda as "scope::{lambda#N}". A C name loses
// its copy suffix only. (Enough for the kernel's own code, which has no
// operators.)
std::string plain_from_demangled(std::string d)
{
    for (size_t c; (c = d.find(" [clone ")) != std::string::npos;)
        d.erase(c, d.find(']', c) - c + 1);
    if (d.find('(') == std::string::npos && d.find("::") == std::string::npos)
        return without_clone_suffix(d);
    for (size_t c; (c = d.find("[abi:")) != std::string::npos;)
        d.erase(c, d.find(']', c) - c + 1);
    // "{lambda(args)#N}" -> "{lambda#N}".
    for (size_t c = 0; (c = d.find("{lambda(", c)) != std::string::npos; ++c) {
        size_t i = c + 7, depth = 0;
        do {
            depth += d[i] == '(' ? 1 : d[i] == ')' ? size_t(-1) : 0;
            ++i;
        } while (depth && i < d.size());
        d.erase(c + 7, i - c - 7);
    }
    erase_all(d, "(anonymous namespace)::");
    d = without_groups(d);
    erase_all(d, " const");
    d = d.substr(d.rfind(' ') == std::string::npos ? 0 : d.rfind(' ') + 1);
    std::vector<std::string> parts;
    for (size_t start = 0;;) {
        size_t c = d.find("::", start);
        parts.push_back(d.substr(start, c == std::string::npos ? c : c - start));
        if (c == std::string::npos)
            break;
        start = c + 2;
    }
    // A closure's call operator and static invoker are the lambda itself.
    if (parts.size() > 1 && (parts.back() == "_FUN" || parts.back() == "operator"))
        parts.pop_back();
    if (parts.size() > 1 && parts.back().starts_with("{lambda#"))
        return parts[parts.size() - 2] + "::" + parts.back();
    return parts.back();
}

TEST(PlainNames, FromTheDemangledText)
{
    const struct {
        const char* demangled;
        const char* plain;
    } cases[] = {
        {"n_tty_ioctl", "n_tty_ioctl"},
        {"do_one.constprop.0", "do_one"},
        {"do_two.part.0.isra.0", "do_two"},
        {"__x86.get_pc_thunk.ax", "__x86.get_pc_thunk.ax"},
        {"orvek::(anonymous namespace)::ns_ioctl(orvek::file*, unsigned int, unsigned long)", "ns_ioctl"},
        {"orvek::m_next(orvek::seq_file*, void*, long long*) [clone .isra.0]", "m_next"},
        {"void* orvek::(anonymous namespace)::m_next<&orvek::(anonymous namespace)::gid_m_start>(orvek::seq_file*, "
         "void*, long long*)",
         "m_next"},
        {"orvek::init_worker_pool(orvek::worker_pool*)::{lambda(orvek::timer*)#1}::_FUN(orvek::timer*)",
         "init_worker_pool::{lambda#1}"},
        {"sys_fgetxattr::{lambda(orvek::file*)#1}::operator()(orvek::file*) const", "sys_fgetxattr::{lambda#1}"},
        {"unsigned long long orvek::ieee754::to_int<orvek::ieee754::binary64>(orvek::ieee754::binary64::word, int)",
         "to_int"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(plain_from_demangled(c.demangled), c.plain) << c.demangled;
}

uint16_t be16(const unsigned char* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t be32(const unsigned char* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

struct sym {
    uint32_t addr;
    char type;
    std::string name;
    bool operator==(const sym&) const = default;
};

class KestrumSymbols : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::ifstream in(ORVEK_KESTRUM_IMAGE, std::ios::binary);
        ASSERT_TRUE(in) << "the board image " << ORVEK_KESTRUM_IMAGE << " is missing: build it with `make ppc` first";
        data = test_support::read_rest<decltype(data)>(in);
        uint32_t shoff = be32(&data[32]);
        uint16_t shentsize = be16(&data[46]), shnum = be16(&data[48]);
        for (unsigned i = 0; i < shnum; ++i) {
            const unsigned char* sh = &data[shoff + i * shentsize];
            if (be32(sh + 4) == 2) {  // the symbol table
                const unsigned char* strsh = &data[shoff + be32(sh + 24) * shentsize];
                const char* strtab = reinterpret_cast<const char*>(&data[be32(strsh + 16)]);
                for (uint32_t s = 0; s + 16 <= be32(sh + 20); s += 16) {
                    const unsigned char* e = &data[be32(sh + 16) + s];
                    symbols[strtab + be32(e)] = be32(e + 4);
                }
            } else if (be32(sh + 4) != 8 && be32(sh + 12)) {  // loaded, with contents
                ranges.push_back({be32(sh + 12), be32(sh + 20), be32(sh + 16)});
            }
        }
    }
    // The image bytes at a kernel address.
    const unsigned char* at(uint32_t addr) const
    {
        for (const auto& r : ranges)
            if (addr >= r.addr && addr < r.addr + r.size)
                return &data[r.offset + (addr - r.addr)];
        ADD_FAILURE() << std::hex << addr << " is not in the image";
        static unsigned char zero[4];
        return zero;
    }
    const unsigned char* table(const char* name) const
    {
        auto it = symbols.find(name);
        EXPECT_NE(it, symbols.end()) << name;
        return it == symbols.end() ? at(0) : at(it->second);
    }

    // The lines of the cross nm's listing of the image, in symbol-table
    // order (flags "-p", and "-C" for demangled names).
    static std::vector<std::string> nm_lines(const char* flags)
    {
        std::string cmd = std::string(ORVEK_PPC_NM) + " " + flags + " '" + ORVEK_KESTRUM_IMAGE + "'";
        FILE* p = popen(cmd.c_str(), "r");
        EXPECT_NE(p, nullptr);
        std::vector<std::string> out;
        char line[8192];
        while (p && fgets(line, sizeof line, p)) {
            std::string l = line;
            if (!l.empty() && l.back() == '\n')
                l.pop_back();
            out.push_back(l);
        }
        if (p)
            pclose(p);
        return out;
    }

    // The cross nm's code symbols of the image, as the table must hold them:
    // under their plain names.
    std::vector<sym> listing() const
    {
        std::vector<std::string> raw = nm_lines("-p"), demangled = nm_lines("-p -C");
        EXPECT_EQ(raw.size(), demangled.size());
        std::vector<sym> out;
        uint32_t text_end = symbols.at("_etext"), init = symbols.at("_sinittext"), init_end = symbols.at("_einittext");
        for (size_t i = 0; i < raw.size() && i < demangled.size(); ++i) {
            char type;
            unsigned long addr;
            int name_at = 0;
            if (sscanf(raw[i].c_str(), "%lx %c %n", &addr, &type, &name_at) != 2 || !name_at)
                continue;
            bool text = (addr >= 0xc0000000ul && addr < text_end) || (addr >= init && addr < init_end);
            if ((type != 'T' && type != 't' && type != 'W') || !text)
                continue;
            std::string n = plain_from_demangled(demangled[i].substr(size_t(name_at)));
            if (n.size() < 512)
                out.push_back({uint32_t(addr), type, n});
        }
        out.push_back({text_end, 'D', "_etext"});
        std::sort(out.begin(), out.end(), [](const sym& a, const sym& b) {
            return a.addr != b.addr ? a.addr < b.addr : a.name < b.name;
        });
        return out;
    }

    // The code symbols that are a compiler's copy of a function (a name with
    // a copy suffix), by address and plain name.
    std::set<std::pair<uint32_t, std::string>> compiler_copies() const
    {
        std::set<std::pair<uint32_t, std::string>> out;
        std::vector<std::string> raw = nm_lines("-p"), demangled = nm_lines("-p -C");
        for (size_t i = 0; i < raw.size() && i < demangled.size(); ++i) {
            char type;
            unsigned long addr;
            int name_at = 0;
            if (sscanf(raw[i].c_str(), "%lx %c %n", &addr, &type, &name_at) != 2 || !name_at)
                continue;
            std::string name = raw[i].substr(size_t(name_at));
            if (without_clone_suffix(name) != name)
                out.insert({uint32_t(addr), plain_from_demangled(demangled[i].substr(size_t(name_at)))});
        }
        return out;
    }

    struct range {
        uint32_t addr, size, offset;
    };
    std::vector<unsigned char> data;
    std::map<std::string, uint32_t> symbols;
    std::vector<range> ranges;
};

TEST_F(KestrumSymbols, TableMatchesTheCrossNmListing)
{
    uint32_t num = be32(table("kallsyms_num_syms"));
    EXPECT_EQ(be32(table("kallsyms_relative_base")), 0xc0000000u);
    const unsigned char* offsets = table("kallsyms_offsets");
    const unsigned char* names = table("kallsyms_names");
    const unsigned char* markers = table("kallsyms_markers");
    std::vector<sym> decoded;
    uint32_t off = 0;
    for (uint32_t i = 0; i < num; ++i) {
        if (i % 256 == 0) {
            ASSERT_EQ(be32(markers + 4 * (i / 256)), off) << "marker " << i / 256;
        }
        uint32_t len = names[off], field = 1;
        if (len & 0x80) {
            len = (len & 0x7f) | uint32_t(names[off + 1]) << 7;
            field = 2;
        }
        decoded.push_back({0xc0000000u + be32(offsets + 4 * i), char(names[off + field]),
                           std::string(reinterpret_cast<const char*>(names + off + field + 1), len - 1)});
        off += field + len;
    }
    std::vector<sym> want = listing();
    ASSERT_GT(want.size(), 1000u);
    ASSERT_EQ(decoded.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i)
        ASSERT_EQ(decoded[i], want[i]) << i << " " << want[i].name;

    // The name index: every symbol once, by name, equal names by index but
    // the compiler's copies of a function after the other symbols of that
    // name, so that a lookup by name finds the function and not an outlined
    // part that may lie below it.
    std::set<std::pair<uint32_t, std::string>> copies = compiler_copies();
    ASSERT_FALSE(copies.empty());
    auto is_copy = [&](uint32_t i) { return copies.count({decoded[i].addr, decoded[i].name}) != 0; };
    const unsigned char* seqs = table("kallsyms_seqs_of_names");
    std::vector<uint32_t> order;
    for (uint32_t i = 0; i < num; ++i)
        order.push_back(uint32_t(seqs[3 * i]) << 16 | uint32_t(seqs[3 * i + 1]) << 8 | seqs[3 * i + 2]);
    unsigned copy_below_function = 0;
    for (size_t i = 1; i < order.size(); ++i) {
        const std::string& a = decoded[order[i - 1]].name;
        const std::string& b = decoded[order[i]].name;
        bool ca = is_copy(order[i - 1]), cb = is_copy(order[i]);
        ASSERT_TRUE(a < b || (a == b && (ca < cb || (ca == cb && order[i - 1] < order[i])))) << a << " / " << b;
        if (a == b && !ca && cb && order[i] < order[i - 1])
            ++copy_below_function;
    }
    // The image has such copies below their functions: the rule is tried.
    EXPECT_GT(copy_below_function, 0u);
    std::vector<uint32_t> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    for (uint32_t i = 0; i < num; ++i)
        ASSERT_EQ(sorted[i], i);
}

TEST_F(KestrumSymbols, TheImageStartsWithThreeAliasesAndStartComesFirst)
{
    std::vector<sym> want = listing();
    ASSERT_GE(want.size(), 3u);
    EXPECT_EQ(want[0], (sym{0xc0000000u, 'T', "_start"}));
    EXPECT_EQ(want[1].addr, 0xc0000000u);
    EXPECT_EQ(want[2].addr, 0xc0000000u);
    EXPECT_EQ(want[1].name, "_stext");
    EXPECT_EQ(want[2].name, "_text");
}

}  // namespace
