// Loadable modules.
//
// TODO(interim): the fields of a module record that the BUG and exception
// tables use, until the module loader owns the record.
#pragma once

#include <orvek/compiler.h>
#include <orvek/list.h>
#include <orvek/types.h>

namespace orvek {

struct bug_table_entry;
struct ex_table_entry;
struct module;

struct module_region {
    void* base;
    unsigned int size;
};

struct module {
    const char* name;
    list_head bug_list;  // in the list of loaded modules searched for BUG records
    bug_table_entry* bug_table;
    unsigned int num_bugs;
    const ex_table_entry* extable;
    unsigned int num_exentries;
    module_region init_text;
    module_region init_data;
    module_region init_rodata;
};

}  // namespace orvek
