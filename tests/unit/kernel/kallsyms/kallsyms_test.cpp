// The symbol table of this very program, made by the build as the board
// image's is, against the host nm's listing of the program: every code
// symbol under the name the generator stores for it (its listing, see
// test.cmake; the naming rule itself is checked against the demangler on the
// board image), lookups at random addresses, aliases, shared names, the
// symbol texts and the /proc/kallsyms lines as an open file shows them to
// its opener.
#include <gtest/gtest.h>

#include <orvek/capability.h>
#include <orvek/cred.h>
#include <orvek/fs.h>
#include <orvek/kallsyms.h>
#include <orvek/proc_fs.h>
#include <orvek/seq_file.h>
#include <orvek/sprintf.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <unistd.h>
#include <sstream>
#include <string>
#include <vector>

#include "lib/proc_registrations.h"
#include "shared_names.h"

// Link-time wrapper (see test.cmake) of orvek::cap_capable: the credentials
// hold CAP_SYSLOG when their effective set says so.
extern "C" int __wrap__ZN5orvek11cap_capableEPKNS_4credEPNS_14user_namespaceEij(const orvek::cred* c,
                                                                               orvek::user_namespace*, int cap,
                                                                               unsigned)
{
    return c && cap == orvek::CAP_SYSLOG && (c->cap_effective & orvek::cap_to_mask(orvek::CAP_SYSLOG)) ? 0 : -1;
}

namespace {

bool fail_open = false;

}  // namespace

// Link-time wrapper of orvek::__seq_open_private: the sequence-file state of
// an open, from the test's heap (a failure when the test asks for one).
extern "C" void* __wrap__ZN5orvek18__seq_open_privateEPNS_4fileEPKNS_14seq_operationsEi(
    orvek::file* f, const orvek::seq_operations* ops, int psize)
{
    if (fail_open)
        return nullptr;
    auto* m = new orvek::seq_file{};
    m->op = ops;
    m->file = f;
    m->private_ = ::operator new(size_t(psize));
    memset(m->private_, 0xa5, size_t(psize));  // not zeroed: the open must set up its iterator
    f->private_data = m;
    return m->private_;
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

// The table as the generator lists it: per symbol its address, type letter
// and stored name, in table order.
const std::vector<sym>& listing()
{
    static std::vector<sym> syms = [] {
        std::vector<sym> out;
        std::ifstream in(ORVEK_KALLSYMS_LISTING);
        EXPECT_TRUE(in) << ORVEK_KALLSYMS_LISTING;
        for (std::string line; std::getline(in, line);) {
            std::istringstream fields(line);
            sym s;
            fields >> std::hex >> s.addr >> s.type;
            fields.ignore(1);
            std::getline(fields, s.name);
            out.push_back(s);
        }
        return out;
    }();
    return syms;
}

// The host nm's code symbols of this program, from the kernel's base to the
// end of text, and the end of text as "D": address and type, by address.
std::vector<std::pair<unsigned long, char>> nm_code_symbols()
{
    std::vector<std::pair<unsigned long, char>> out;
    char self[4096] = {};
    EXPECT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    std::string cmd = std::string(ORVEK_HOST_NM) + " '" + self + "'";
    FILE* p = popen(cmd.c_str(), "r");
    EXPECT_NE(p, nullptr);
    char line[8192];
    unsigned long end = 0;
    while (p && fgets(line, sizeof line, p)) {
        char name[8192];
        unsigned long addr;
        char type;
        if (sscanf(line, "%lx %c %8191s", &addr, &type, name) != 3)
            continue;
        if (std::string(name) == "etext")
            end = addr;
        else if ((type == 'T' || type == 't' || type == 'W') && addr >= 0xc0000000ul)
            out.push_back({addr, type});
    }
    if (p)
        pclose(p);
    std::erase_if(out, [end](const auto& s) { return s.first >= end; });
    out.push_back({end, 'D'});
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
}

// The listing's end of text, found once: the random-address test asks for it
// at every address.
unsigned long text_end()
{
    static const unsigned long end = [] {
        for (const sym& s : listing())
            if (s.name == "etext")
                return s.addr;
        return 0ul;
    }();
    return end;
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

TEST(Kallsyms, TheTableHoldsEveryCodeSymbolAtItsAddress)
{
    const auto& syms = listing();
    std::vector<std::pair<unsigned long, char>> want = nm_code_symbols();
    ASSERT_GT(want.size(), 1000u);
    ASSERT_EQ(syms.size(), want.size());
    // Aliases are ordered by name in the table: compare each address's group.
    auto key = [](const auto& a, const auto& b) { return a.first != b.first ? a.first < b.first : a.second < b.second; };
    std::vector<std::pair<unsigned long, char>> got;
    for (const sym& s : syms)
        got.push_back({s.addr, s.type});
    std::sort(got.begin(), got.end(), key);
    std::sort(want.begin(), want.end(), key);
    for (size_t i = 0; i < want.size(); ++i)
        ASSERT_EQ(got[i], want[i]) << i;
}

TEST(Kallsyms, NamesAreTheFunctionsOwnNames)
{
    // No stored name is an encoding of the C++ ABI: the namespaced kernel
    // functions of this program are held under their own names.
    for (const sym& s : listing())
        ASSERT_FALSE(s.name.starts_with("_ZN5orvek")) << s.name << " at " << std::hex << s.addr;
    auto self = reinterpret_cast<unsigned long>(&orvek::kallsyms_lookup_name);
    EXPECT_EQ(orvek::kallsyms_lookup_name("kallsyms_lookup_name"), self);
    EXPECT_EQ(orvek::kallsyms_lookup_name("_ZN5orvek20kallsyms_lookup_nameEPKc"), 0u) << "the encoding is not stored";
    char name[orvek::KSYM_NAME_LEN];
    ASSERT_EQ(orvek::lookup_symbol_name(self, name), 0);
    EXPECT_STREQ(name, "kallsyms_lookup_name");
    char buf[orvek::KSYM_SYMBOL_LEN];
    orvek::snprintf(buf, sizeof buf, "%ps", reinterpret_cast<void*>(self));
    EXPECT_STREQ(buf, "kallsyms_lookup_name");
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
    // address, is returned; both are listed under the name.
    unsigned long one = kallsyms_test::shared_name_one(), two = kallsyms_test::shared_name_two();
    ASSERT_NE(one, two);
    EXPECT_EQ(orvek::kallsyms_lookup_name(kallsyms_test::shared_name()), std::min(one, two));
    char name[orvek::KSYM_NAME_LEN];
    ASSERT_EQ(orvek::lookup_symbol_name(std::max(one, two), name), 0);
    EXPECT_STREQ(name, kallsyms_test::shared_name());
    size_t listed = 0;
    for (const sym& s : listing())
        if (s.name == kallsyms_test::shared_name()) {
            EXPECT_EQ(s.type, 't') << "a file-local function";
            ++listed;
        }
    EXPECT_EQ(listed, 2u);
}

// A reader of /proc/kallsyms: the file opened with credentials c, read
// through its sequence operations from position from, at most max_lines
// lines.
struct proc_reader {
    orvek::file f{};
    orvek::seq_file* m = nullptr;

    explicit proc_reader(const orvek::cred* c)
    {
        const proc_registrations::entry* e = proc_registrations::find("kallsyms");
        EXPECT_TRUE(e && e->proc_ops && e->proc_ops->proc_open);
        f.f_cred = c;
        if (e && e->proc_ops && e->proc_ops->proc_open && e->proc_ops->proc_open(nullptr, &f) == 0)
            m = static_cast<orvek::seq_file*>(f.private_data);
        EXPECT_NE(m, nullptr);
    }
    ~proc_reader()
    {
        if (m) {
            ::operator delete(m->private_);
            delete m;
        }
    }

    std::vector<std::string> lines(loff_t from = 0, size_t max_lines = ~size_t(0))
    {
        std::vector<std::string> out;
        if (!m)
            return out;
        std::vector<char> buf(4096);
        m->buf = buf.data();
        m->size = buf.size();
        loff_t pos = from;
        void* v = m->op->start(m, &pos);
        while (v && out.size() < max_lines) {
            m->count = 0;
            EXPECT_EQ(m->op->show(m, v), 0);
            if (m->count)
                out.emplace_back(buf.data(), m->count);
            v = m->op->next(m, v, &pos);
        }
        m->op->stop(m, v);
        m->buf = nullptr;
        return out;
    }
};

orvek::cred reader_cred(bool syslog)
{
    orvek::cred c{};
    c.cap_effective = syslog ? orvek::cap_to_mask(orvek::CAP_SYSLOG) : 0;
    return c;
}

TEST(Kallsyms, ProcLinesAndWhoSeesAddresses)
{
    orvek::kallsyms_init();
    const auto& syms = listing();
    orvek::cred root = reader_cred(true), user = reader_cred(false);
    orvek::kptr_restrict = 0;
    std::vector<std::string> lines = proc_reader(&root).lines();
    ASSERT_EQ(lines.size(), syms.size());
    for (size_t i = 0; i < syms.size(); ++i) {
        char want[700];
        snprintf(want, sizeof want, "%08lx %c %s\n", syms[i].addr, syms[i].type, syms[i].name.c_str());
        ASSERT_EQ(lines[i], want) << i;
    }
    // From the middle, as after a seek: the same lines.
    std::vector<std::string> middle = proc_reader(&root).lines(loff_t(syms.size() / 2), 300);
    ASSERT_EQ(middle.size(), 300u);
    for (size_t i = 0; i < middle.size(); ++i)
        EXPECT_EQ(middle[i], lines[syms.size() / 2 + i]);

    std::vector<std::string> hidden = proc_reader(&user).lines(0, 5);
    ASSERT_EQ(hidden.size(), 5u);
    EXPECT_EQ(hidden[0].substr(0, 9), "00000000 ") << "an opener without CAP_SYSLOG";
    EXPECT_EQ(hidden[0].substr(9), lines[0].substr(9));
    orvek::kptr_restrict = 1;
    EXPECT_EQ(proc_reader(&root).lines(0, 1)[0], lines[0]) << "kptr_restrict 1 shows them to CAP_SYSLOG";
    orvek::kptr_restrict = 2;
    EXPECT_EQ(proc_reader(&root).lines(0, 1)[0].substr(0, 9), "00000000 ") << "never shown with kptr_restrict 2";
    orvek::kptr_restrict = 0;

    // The opener's credentials decide, once: a change of the setting after
    // the open does not reach the file.
    proc_reader opened(&root);
    orvek::kptr_restrict = 2;
    EXPECT_EQ(opened.lines(0, 1)[0], lines[0]);
    orvek::kptr_restrict = 0;
}

TEST(Kallsyms, AnOpenWithoutMemoryFails)
{
    orvek::kallsyms_init();
    const proc_registrations::entry* e = proc_registrations::find("kallsyms");
    ASSERT_TRUE(e && e->proc_ops);
    orvek::cred root = reader_cred(true);
    orvek::file f{};
    f.f_cred = &root;
    fail_open = true;
    EXPECT_EQ(e->proc_ops->proc_open(nullptr, &f), -ENOMEM);
    fail_open = false;
}

}  // namespace
