// The BTF lookups of the test type tables: objects the tests registered
// answer from their records, others go to the kernel's lookups.
#include <cstring>
#include <map>
#include <set>

#include "btf_tables.h"

namespace pass_test {

namespace {

// Holds the address of each live table's obj, inserted by the constructor and erased by the
// destructor; the wraps below test membership here to choose between a table and the real lookup.
// Being a function-local static, the set is built on first use, whatever the order of static
// initialisation.
std::set<const orvek::btf*>& tables()
{
    static std::set<const orvek::btf*> t;
    return t;
}

int table_fd = -1;
btf_table* fd_table;

std::map<const orvek::btf*, int>& puts()
{
    static std::map<const orvek::btf*, int> p;
    return p;
}

}  // namespace

// Indexing inserts a zero for an object not yet put, so asking early is fine. Counts are keyed by
// address and stay when a table is destroyed.
int btf_puts(const orvek::btf* b) { return puts()[b]; }

void btf_table_fd(int fd, btf_table* table)
{
    table_fd = fd;
    fd_table = table;
}

btf_table::btf_table()
{
    // Takes index 0, so the first add returns id 1.
    records.push_back({0, 0, 0});  // void
    tables().insert(&obj);
}

btf_table::~btf_table()
{
    tables().erase(&obj);
    // Otherwise the descriptor would keep answering with a destroyed table.
    if (fd_table == this)
        btf_table_fd(-1, nullptr);
}

unsigned btf_table::str(const std::string& s)
{
    if (s.empty())
        return 0;
    // Searching with the terminator rules out prefixes, and the check before the match rules out
    // suffixes: with "\0int\0", "int" gives 1, while "nt" matches inside it at 2 and is appended
    // at 5.
    size_t at = strings.find(s + '\0');
    if (at != std::string::npos && (at == 0 || strings[at - 1] == '\0'))
        return unsigned(at);
    at = strings.size();
    strings += s;
    strings += '\0';
    return unsigned(at);
}

unsigned btf_table::add(unsigned kind, const std::string& name, unsigned vlen, unsigned size_or_type,
                        std::vector<unsigned> extra)
{
    std::vector<unsigned> r = {str(name), (kind << 24) | vlen, size_or_type};
    r.insert(r.end(), extra.begin(), extra.end());
    records.push_back(r);
    return unsigned(records.size() - 1);
}

void btf_table::load(const unsigned* recs, unsigned stride, const unsigned* words, unsigned n,
                     const unsigned char* strs, unsigned str_len)
{
    // Keeps the void record, drops the rest.
    records.resize(1);
    // Records sit stride words apart, but only words[i] of them are copied.
    for (unsigned i = 0; i < n; i++)
        records.emplace_back(recs + i * stride, recs + i * stride + words[i]);
    strings.assign(reinterpret_cast<const char*>(strs), str_len);
}

orvek::btf* btf_table::done()
{
    // Rebuilt from scratch, so done can run again; it must after a later add or load, since obj
    // holds raw pointers and sizes.
    by_id.clear();
    for (auto& r : records)
        by_id.push_back(reinterpret_cast<const orvek::btf_type*>(r.data()));
    obj.nr_types = unsigned(by_id.size());
    obj.types = by_id.data();
    obj.strings = strings.data();
    obj.hdr.str_len = unsigned(strings.size());
    return &obj;
}

}  // namespace pass_test

namespace btf_tables_wraps {

using orvek::btf;
using orvek::btf_type;
using orvek::u32;

// With the linker's --wrap, calls to the mangled symbol reach __wrap_ and __real_ names the
// original; extern "C" keeps these names from being mangled again.
extern "C" const btf_type* __real__ZN5orvek14btf_type_by_idEPKNS_3btfEj(const btf*, u32);
extern "C" const btf_type* __wrap__ZN5orvek14btf_type_by_idEPKNS_3btfEj(const btf* b, u32 id)
{
    if (!pass_test::tables().count(b))
        return __real__ZN5orvek14btf_type_by_idEPKNS_3btfEj(b, id);
    return id < b->nr_types ? b->types[id] : nullptr;
}

extern "C" void __real__ZN5orvek7btf_putEPNS_3btfE(btf*);
extern "C" void __wrap__ZN5orvek7btf_putEPNS_3btfE(btf* b)
{
    if (!pass_test::tables().count(b)) {
        __real__ZN5orvek7btf_putEPNS_3btfE(b);
        return;
    }
    // Only counted, not freed: obj is a member of its btf_table.
    pass_test::puts()[b]++;
}

extern "C" btf* __real__ZN5orvek13btf_get_by_fdEi(int);
extern "C" btf* __wrap__ZN5orvek13btf_get_by_fdEi(int fd)
{
    if (pass_test::fd_table && fd == pass_test::table_fd)
        return &pass_test::fd_table->obj;
    return __real__ZN5orvek13btf_get_by_fdEi(fd);
}

extern "C" const char* __real__ZN5orvek18btf_name_by_offsetEPKNS_3btfEj(const btf*, u32);
extern "C" const char* __wrap__ZN5orvek18btf_name_by_offsetEPKNS_3btfEj(const btf* b, u32 off)
{
    if (!pass_test::tables().count(b))
        return __real__ZN5orvek18btf_name_by_offsetEPKNS_3btfEj(b, off);
    return off < b->hdr.str_len ? b->strings + off : nullptr;
}

extern "C" const btf_type* __real__ZN5orvek23btf_type_skip_modifiersEPKNS_3btfEjPj(const btf*, u32, u32*);
extern "C" const btf_type* __wrap__ZN5orvek23btf_type_skip_modifiersEPKNS_3btfEjPj(const btf* b, u32 id,
                                                                                   u32* res_id)
{
    if (!pass_test::tables().count(b))
        return __real__ZN5orvek23btf_type_skip_modifiersEPKNS_3btfEjPj(b, id, res_id);
    // Typedef, volatile, const, restrict and type tags lead to the type.
    const btf_type* t = id < b->nr_types ? b->types[id] : nullptr;
    while (t) {
        u32 k = orvek::btf_kind(t);
        if (k != 8 && k != 9 && k != 10 && k != 11 && k != 18)
            break;
        id = t->type;
        t = id < b->nr_types ? b->types[id] : nullptr;
    }
    // Receives the last id followed, even when it is out of range and the result is null. For
    // const 3 -> typedef 2 -> int 1, it is 1.
    if (res_id)
        *res_id = id;
    return t;
}

}  // namespace btf_tables_wraps
