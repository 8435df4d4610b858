// The entry point of a unit test program shared by several test directories
// (cmake/unit-tests.cmake). The program is started through a link named
// after one of its directories' tests (unit_net_ipv4, ...) and runs that
// directory's tests as the directory's own program would: first its static
// constructors alone (GoogleTest's registration of its tests, its test
// environments, its globals), which the link script keeps out of the
// program's start-up and gathers into one range per directory, then its own
// main or GoogleTest's. The other directories' code never runs.
//
// Where directories wrap kernel functions, the program's wrapper of each
// jumps through a slot (unit_wraps.S); before anything of the program's
// start-up runs, the slots of the functions the chosen directory wraps are
// pointed at its wrappers, and the others keep the functions themselves.
// Likewise a directory that asks for RAM beside the image has its amount
// put where the kernel library reads it before start-up maps RAM; the
// others keep the library's default.
#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>

namespace {

using init_fn = void (*)();

[[maybe_unused]] int orvek_unit_gtest_main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

}  // namespace

#define ORVEK_UNIT_MEMBER(name, entry) \
    int orvek_unit_main_##name(int, char**); \
    extern "C" init_fn orvek_unit_init_##name[];
#include "unit_members.h"
#undef ORVEK_UNIT_MEMBER
extern "C" init_fn orvek_unit_init_end[];

namespace {

struct member {
    const char* name;
    int (*entry)(int, char**);
    init_fn* init;
};

#define ORVEK_UNIT_MEMBER(name, entry) {#name, entry, orvek_unit_init_##name},
const member members[] = {
#include "unit_members.h"
    {nullptr, nullptr, orvek_unit_init_end},
};
#undef ORVEK_UNIT_MEMBER

const char* base_name(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// One wrapper of a member: the slot of the wrapped function it takes.
struct wrap_entry {
    int member;
    void** slot;
    void* wrapper;
};

}  // namespace

extern "C" const wrap_entry orvek_unit_wraps[];

namespace {

// One setting of a member: the kernel library's variable it sets, and the
// member's own value of it.
struct setting_entry {
    int member;
    unsigned long* variable;
    const unsigned long* value;
};

}  // namespace

extern "C" const setting_entry orvek_unit_settings[];

namespace {

// Runs from the pre-initialisation table, before the sanitizers' run-time
// may be ready and before any constructor: nothing here is instrumented or
// calls the C library.
[[gnu::no_sanitize("address", "undefined")]] void point_wraps(int argc, char** argv, char**)
{
    if (argc < 1 || !argv[0])
        return;
    const char* name = argv[0];
    for (const char* p = argv[0]; *p; ++p) {
        if (*p == '/')
            name = p + 1;
    }
    int index = 0;
    for (const member* m = members; m->name; ++m, ++index) {
        const char* a = name;
        const char* b = m->name;
        while (*a && *a == *b) {
            ++a;
            ++b;
        }
        if (*a || *b)
            continue;
        for (const wrap_entry* w = orvek_unit_wraps; w->member >= 0; ++w) {
            if (w->member == index)
                *w->slot = w->wrapper;
        }
        for (const setting_entry* s = orvek_unit_settings; s->member >= 0; ++s) {
            if (s->member == index)
                *s->variable = *s->value;
        }
        return;
    }
}

[[gnu::section(".preinit_array"), gnu::used]] void (*point_wraps_entry)(int, char**, char**) = point_wraps;

}  // namespace

int main(int argc, char** argv)
{
    const char* name = argc > 0 ? base_name(argv[0]) : "";
    for (const member* m = members; m->name; ++m) {
        if (std::strcmp(name, m->name) != 0)
            continue;
        for (init_fn* f = m->init; f != m[1].init; ++f) {
            if (*f)
                (*f)();
        }
        return m->entry(argc, argv);
    }
    std::fprintf(stderr, "%s: run as one of the tests it holds, by its link:", name);
    for (const member* m = members; m->name; ++m)
        std::fprintf(stderr, " %s", m->name);
    std::fprintf(stderr, "\n");
    return 2;
}
