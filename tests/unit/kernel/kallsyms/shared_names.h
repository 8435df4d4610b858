// Two local functions with one name, in two files of this program.
#pragma once

namespace kallsyms_test {

// The shared name, and the address of each of the two functions.
const char* shared_name();
unsigned long shared_name_one();
unsigned long shared_name_two();

}  // namespace kallsyms_test
