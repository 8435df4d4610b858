// Parsing of command lines and option lists: words with quoted values,
// integers and ranges, sizes with binary suffixes, comma-separated options,
// argument vectors. All work on caller text; several cut it in place.
#pragma once

#include <orvek/compiler.h>
#include <orvek/gfp.h>
#include <orvek/types.h>

namespace orvek {

ORVEK_C_BEGIN
// 0: no number; 1: a number that ends the list; 2: a number and ","
// (skipped); 3: a number and "-" (left in place).
int get_option(char** str, int* pint);
// Numbers and ranges into ints[1..nints-1], their count into ints[0]; with
// nints 0 only counts. Returns where parsing stopped.
char* get_options(const char* str, int nints, int* ints);
// A size with an optional K, M, G, T, P or E suffix (powers of 1024).
unsigned long long memparse(const char* ptr, char** retptr);
// Cuts the next "name[=value]" word out of args; returns the rest.
char* next_arg(char* args, char** param, char** val);
bool parse_option_str(const char* str, const char* option);

// The words of str in one new allocation, ended by NULL; NULL if memory is
// short. Freed with argv_free.
char** argv_split(gfp_t gfp, const char* str, int* argcp);
void argv_free(char** argv);
ORVEK_C_END

}  // namespace orvek
