// A BTF object of a few type records and a string table, built by a test,
// that the wrapped type and name lookups answer for (the types are read
// in the order they were added, id 0 being void).
#pragma once

#include <string>
#include <vector>

#include <orvek/btf.h>

namespace pass_test {

struct btf_table {
    orvek::btf obj{};
    std::vector<std::vector<unsigned>> records;  // each a btf_type and its trailing words
    std::vector<const orvek::btf_type*> by_id;
    std::string strings{std::string(1, '\0')};

    btf_table();
    ~btf_table();
    // The offset of s in the string table, added when new.
    unsigned str(const std::string& s);
    // Adds a type record with its trailing words; its id.
    unsigned add(unsigned kind, const std::string& name, unsigned vlen, unsigned size_or_type,
                 std::vector<unsigned> extra = {});
    // Takes a whole type section (records of words[i] words each, in id
    // order from 1) and string table, as a compiler wrote them.
    void load(const unsigned* records, unsigned stride, const unsigned* words, unsigned n, const unsigned char* strs,
              unsigned str_len);
    // Call after the last add: publishes the records and strings.
    orvek::btf* done();
};

// The table the wrapped btf_get_by_fd answers for descriptor fd (none: no
// descriptor names a table).
void btf_table_fd(int fd, btf_table* table);

// How often the wrapped btf_put dropped the table object b.
int btf_puts(const orvek::btf* b);

}  // namespace pass_test
