// The second local function named "shared_local_fn".
#include "shared_names.h"

namespace {

[[gnu::noinline, gnu::used]] int shared_local_fn(int x) { return x + 2; }

}  // namespace

namespace kallsyms_test {

unsigned long shared_name_two() { return reinterpret_cast<unsigned long>(&shared_local_fn); }

}  // namespace kallsyms_test
