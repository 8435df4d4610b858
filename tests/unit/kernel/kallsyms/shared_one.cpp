// The first local function named "shared_local_fn".
#include "shared_names.h"

namespace {

[[gnu::noinline, gnu::used]] int shared_local_fn(int x) { return x + 1; }

}  // namespace

namespace kallsyms_test {

const char* shared_name() { return "shared_local_fn"; }
unsigned long shared_name_one() { return reinterpret_cast<unsigned long>(&shared_local_fn); }

}  // namespace kallsyms_test
