// The libFuzzer entry points of a fuzz program shared by several fuzz
// targets (cmake/fuzz-programs.cmake). The program is started through a
// link named after one of its targets (build/fuzz/tests/fuzz/genl_fuzz,
// ...) and runs that target as the target's own program would: before
// anything else of the fuzzing, libFuzzer calls LLVMFuzzerInitialize, which
// picks the target by the name the program was started by, runs its static
// constructors alone (the link script keeps every target's out of the
// program's start-up and gathers them into one range per target), then its
// own LLVMFuzzerInitialize if it has one; every input then goes to that
// target's LLVMFuzzerTestOneInput. The other targets' code never runs.
//
// This file's own code is left out of the coverage instrumentation, so that
// the features libFuzzer counts are those of the kernel and the target.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using init_fn = void (*)();
using one_fn = int (*)(const uint8_t*, size_t);
using initialize_fn = int (*)(int*, char***);

}  // namespace

// A target's entry points, under the names its sources were given; a
// target without an LLVMFuzzerInitialize leaves its name undefined.
#define ORVEK_FUZZ_MEMBER(name)                                            \
    extern "C" int orvek_fuzz_one_##name(const uint8_t*, size_t);          \
    extern "C" [[gnu::weak]] int orvek_fuzz_initialize_##name(int*, char***); \
    extern "C" init_fn orvek_fuzz_init_##name[];
#include "fuzz_members.h"
#undef ORVEK_FUZZ_MEMBER
extern "C" init_fn orvek_fuzz_init_end[];

namespace {

struct member {
    const char* name;  // the link's name
    one_fn one;
    initialize_fn initialize;
    init_fn* init;  // its constructors, up to the next member's
};

#define ORVEK_FUZZ_MEMBER(name) {#name "_fuzz", orvek_fuzz_one_##name, orvek_fuzz_initialize_##name, orvek_fuzz_init_##name},
const member members[] = {
#include "fuzz_members.h"
    {nullptr, nullptr, nullptr, orvek_fuzz_init_end},
};
#undef ORVEK_FUZZ_MEMBER

const member* chosen;

// The end of the table of the members' constructors (see the link script
// of cmake/fuzz-programs.cmake): its section name gives it the type of a
// constructor table; it lies outside the program's start-up table, so the
// C library never calls it, and the loop below skips it.
[[gnu::section(".init_array.orvek_fuzz_end"), gnu::used]] init_fn table_end = nullptr;

[[clang::no_sanitize("coverage")]] const char* base_name(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

}  // namespace

extern "C" [[clang::no_sanitize("coverage")]] int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    const char* name = *argc > 0 && (*argv)[0] ? base_name((*argv)[0]) : "";
    for (const member* m = members; m->name; ++m) {
        if (std::strcmp(name, m->name) != 0)
            continue;
        chosen = m;
        for (init_fn* f = m->init; f != m[1].init; ++f) {
            if (*f)
                (*f)();
        }
        return m->initialize ? m->initialize(argc, argv) : 0;
    }
    std::fprintf(stderr, "%s: run as one of the fuzz targets it holds, by its link:", name);
    for (const member* m = members; m->name; ++m)
        std::fprintf(stderr, " %s", m->name);
    std::fprintf(stderr, "\n");
    std::exit(2);
}

extern "C" [[clang::no_sanitize("coverage")]] int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return chosen->one(data, size);
}
