// The entry point of a unit test program shared by several test directories
// (cmake/unit-tests.cmake). The program is started through a link named
// after one of its directories' tests (unit_net_ipv4, ...) and runs that
// directory's tests as the directory's own program would: first its static
// constructors alone (GoogleTest's registration of its tests, its test
// environments, its globals), which the link script keeps out of the
// program's start-up and gathers into one range per directory, then its own
// main or GoogleTest's. The other directories' code never runs.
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
