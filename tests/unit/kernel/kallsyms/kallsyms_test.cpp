// The symbol table of this very program, made by the build as the board
// image's is, against the host nm's listing of the program: every code
// symbol, lookups at random addresses, aliases, shared names, the symbol
// texts and the /proc/kallsyms lines.
#include <gtest/gtest.h>

#include <orvek/cred.h>
#include <orvek/kallsyms.h>
#include <orvek/proc_fs.h>
#include <orvek/seq_file.h>
#include <orvek/sprintf.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <unistd.h>
#include <string>
#include <vector>

#include "lib/proc_registrations.h"
#include "shared_names.h"

namespace {

bool privileged = true;

}  // namespace

// Link-time wrapper (see test.cmake) of orvek::cap_capable: the reader holds
// CAP_SYSLOG when the test says so.
extern "C" int __wrap__ZN5orvek11cap_capableEPKNS_4credEPNS_14user_namespaceEij(const orvek::cred*,
                                                                               orvek::user_namespace*, int,
                                                                               unsigned)
{
    return privileged ? 0 : -1;
}

// Three names for one function.
extern "C" [[gnu::noinline, gnu::used]] int ksym_alias_c() noexcept { return 3; }
extern "C" int ksym_alias_a() noexcept __attribute__((alias("ksym_alias_c")));
extern "C" int ksym_alias_b() noexcept __attribute__((alias("ksym_alias_c")));

namespace {

struct sym {
    unsigned long addr;
    char type;
    std::string name;
};

// The listing the table must match: code symbols from the kernel's base to
// the end of text, names below 512 bytes, and the end of text as "D"; by
// address, then by name.
const std::vector<sym>& listing()
{
    static std::vector<sym> syms = [] {
        std::vector<sym> out;
        char self[4096] = {};
        EXPECT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
        std::string cmd = std::string(ORVEK_HOST_NM) + " '" + self + "'";
        FILE* p = popen(cmd.c_str(), "r");
        EXPECT_NE(p, nullptr);
        char line[4096];
        while (p && fgets(line, sizeof line, p)) {
            char name[4096];
            unsigned long addr;
            char type;
            if (sscanf(line, "%lx %c %4095s", &addr, &type, name) != 3)
                continue;
            std::string n = name;
            if (n == "etext") {
                out.push_back({addr, 'D', n});
                continue;
            }
            if ((type != 'T' && type != 't' && type != 'W') || addr < 0xc0000000ul || n.size() > 511)
                continue;
            out.push_back({addr, type, n});
        }
        if (p)
            pclose(p);
        // Only the text: from the base to its end.
        unsigned long end = 0;
        for (const sym& s : out)
            if (s.name == "etext")
                end = s.addr;
        std::erase_if(out, [end](const sym& s) { return s.name != "etext" && s.addr >= end; });
        std::stable_sort(out.begin(), out.end(), [](const sym& a, const sym& b) {
            return a.addr != b.addr ? a.addr < b.addr : a.name < b.name;
        });
        return out;
    }();
    return syms;
}

unsigned long text_end()
{
    for (const sym& s : listing())
        if (s.name == "etext")
            return s.addr;
    return 0;
}

// The symbol text nm's listing gives an address inside the text.
std::string expected_text(unsigned long addr)
{
    const auto& syms = listing();
    size_t i = size_t(std::upper_bound(syms.begin(), syms.end(), addr,
                                       [](unsigned long a, const sym& s) { return a < s.addr; }) -
                      syms.begin());
    EXPECT_GT(i, 0u);
    size_t first = i - 1;
    while (first > 0 && syms[first - 1].addr == syms[first].addr)
        --first;
    unsigned long end = text_end();
    for (size_t k = first + 1; k < syms.size(); ++k)
        if (syms[k].addr > syms[first].addr) {
            end = syms[k].addr;
            break;
        }
    char buf[700];
    snprintf(buf, sizeof buf, "%s+0x%lx/0x%lx", syms[first].name.c_str(), addr - syms[first].addr,
             end - syms[first].addr);
    return buf;
}

std::string sprint(int (*fn)(char*, unsigned long), unsigned long addr)
{
    char buf[orvek::KSYM_SYMBOL_LEN];
    int len = fn(buf, addr);
    EXPECT_EQ(size_t(len), strlen(buf));
    return buf;
}

TEST(Kallsyms, EveryCodeSymbolIsFoundByNameAndAddress)
{
    const auto& syms = listing();
    ASSERT_GT(syms.size(), 1000u);
    std::map<std::string, unsigned long> first_of_name;
    for (const sym& s : syms)
        first_of_name.emplace(s.name, s.addr);
    size_t checked = 0;
    for (size_t i = 0; i < syms.size(); ++i) {
        const sym& s = syms[i];
        EXPECT_EQ(orvek::kallsyms_lookup_name(s.name.c_str()), first_of_name[s.name]) << s.name;
        if (s.name == "etext" || (i > 0 && syms[i - 1].addr == s.addr))
            continue;
        char name[orvek::KSYM_NAME_LEN];
        ASSERT_EQ(orvek::lookup_symbol_name(s.addr, name), 0) << s.name;
        EXPECT_EQ(name, s.name);
        ++checked;
    }
    EXPECT_GT(checked, 1000u);
}

TEST(Kallsyms, RandomAddressesGiveTheSymbolAroundThem)
{
    const auto& syms = listing();
    unsigned long lo = syms.front().addr, hi = text_end();
    ASSERT_GT(hi, lo);
    std::mt19937 rng(4711);
    for (int i = 0; i < 20000; ++i) {
        unsigned long addr = lo + rng() % (hi - lo);
        ASSERT_EQ(sprint(orvek::sprint_symbol, addr), expected_text(addr)) << std::hex << addr;
    }
    // The last function ends at the end of text.
    unsigned long last = hi - 1;
    EXPECT_EQ(sprint(orvek::sprint_symbol, last), expected_text(last));
}

TEST(Kallsyms, SymbolTexts)
{
    auto addr = reinterpret_cast<unsigned long>(&ksym_alias_c);
    EXPECT_EQ(sprint(orvek::sprint_symbol, addr), expected_text(addr));
    EXPECT_EQ(sprint(orvek::sprint_symbol, addr).substr(0, 15), "ksym_alias_a+0x") << "aliases report the first";
    EXPECT_EQ(sprint(orvek::sprint_symbol_no_offset, addr + 1), "ksym_alias_a");
    EXPECT_EQ(sprint(orvek::sprint_backtrace, addr + 1), expected_text(addr).replace(
        expected_text(addr).find("+0x0/"), 5, "+0x1/"))
        << "a return address just after the start names the same function";
    EXPECT_EQ(sprint(orvek::sprint_symbol, 0x1234), "0x1234") << "not kernel code";
    EXPECT_EQ(sprint(orvek::sprint_symbol_no_offset, 0x1234), "0x1234");
    char buf[orvek::KSYM_SYMBOL_LEN];
    orvek::snprintf(buf, sizeof buf, "%pS %ps", reinterpret_cast<void*>(addr + 4), reinterpret_cast<void*>(addr));
    EXPECT_EQ(std::string(buf), expected_text(addr + 4) + " ksym_alias_a");
}

TEST(Kallsyms, NameLookups)
{
    EXPECT_EQ(orvek::kallsyms_lookup_name(""), 0u);
    EXPECT_EQ(orvek::kallsyms_lookup_name("no_such_symbol_anywhere"), 0u);
    EXPECT_EQ(orvek::kallsyms_lookup_name("ksym_alias_b"), reinterpret_cast<unsigned long>(&ksym_alias_c));
    // Two local functions of one name: the lower index, which is the lower
    // address, is returned.
    unsigned long one = kallsyms_test::shared_name_one(), two = kallsyms_test::shared_name_two();
    ASSERT_NE(one, two);
    EXPECT_EQ(orvek::kallsyms_lookup_name(kallsyms_test::shared_name()), std::min(one, two));
}

std::vector<std::string> proc_lines(loff_t from = 0, size_t max_lines = ~size_t(0))
{
    const proc_registrations::entry* e = proc_registrations::find("kallsyms");
    EXPECT_NE(e, nullptr);
    if (!e)
        return {};
    auto iter = std::make_unique<orvek::kallsym_iter>();
    orvek::kallsyms_iter_init(iter.get(), nullptr);
    std::vector<char> buf(4096);
    orvek::seq_file m = {.buf = buf.data(), .size = buf.size(), .count = 0, .index = 0, .op = e->ops,
                         .private_ = iter.get()};
    std::vector<std::string> lines;
    loff_t pos = from;
    void* v = e->ops->start(&m, &pos);
    while (v && lines.size() < max_lines) {
        m.count = 0;
        EXPECT_EQ(e->ops->show(&m, v), 0);
        if (m.count)
            lines.emplace_back(buf.data(), m.count);
        v = e->ops->next(&m, v, &pos);
    }
    e->ops->stop(&m, v);
    return lines;
}

TEST(Kallsyms, ProcLinesAndWhoSeesAddresses)
{
    orvek::kallsyms_init();
    const auto& syms = listing();
    privileged = true;
    orvek::kptr_restrict = 0;
    std::vector<std::string> lines = proc_lines();
    ASSERT_EQ(lines.size(), syms.size());
    for (size_t i = 0; i < syms.size(); ++i) {
        char want[700];
        snprintf(want, sizeof want, "%08lx %c %s\n", syms[i].addr, syms[i].type, syms[i].name.c_str());
        ASSERT_EQ(lines[i], want) << i;
    }
    // From the middle, as after a seek: the same lines.
    std::vector<std::string> middle = proc_lines(loff_t(syms.size() / 2), 300);
    ASSERT_EQ(middle.size(), 300u);
    for (size_t i = 0; i < middle.size(); ++i)
        EXPECT_EQ(middle[i], lines[syms.size() / 2 + i]);

    privileged = false;
    std::vector<std::string> hidden = proc_lines(0, 5);
    ASSERT_EQ(hidden.size(), 5u);
    EXPECT_EQ(hidden[0].substr(0, 9), "00000000 ");
    EXPECT_EQ(hidden[0].substr(9), lines[0].substr(9));
    privileged = true;
    orvek::kptr_restrict = 2;
    EXPECT_EQ(proc_lines(0, 1)[0].substr(0, 9), "00000000 ") << "never shown with kptr_restrict 2";
    orvek::kptr_restrict = 0;
}

}  // namespace
