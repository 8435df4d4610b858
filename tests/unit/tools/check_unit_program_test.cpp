// The check before a shared unit test program links
// (tools/check-unit-program): test directories whose objects keep to
// themselves pass; an entry in a kernel table, a constructor of its own
// priority, one name defined by two directories, one inline function at two
// places or one inline variable of two sizes fails, naming what.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

struct outcome {
    int status;
    std::string output;
};

// The check over members given as "name:object,object".
outcome check(const std::vector<std::string>& members)
{
    std::string command = "python3 '" + std::string(ORVEK_CHECK_UNIT_PROGRAM) + "' --nm '" + ORVEK_NM + "'";
    for (const std::string& m : members) {
        size_t colon = m.find(':');
        command += " --member " + m.substr(0, colon);
        size_t start = colon + 1;
        while (start < m.size()) {
            size_t comma = m.find(',', start);
            if (comma == std::string::npos)
                comma = m.size();
            command += " '" + std::string(ORVEK_UNIT_PROGRAM_OBJECTS) + "/" + m.substr(start, comma - start) + ".o'";
            start = comma + 1;
        }
    }
    outcome r{-1, {}};
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p)
        return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        r.output.append(buf, n);
    int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

struct check_case {
    const char* what;
    std::vector<std::string> members;
    int status;
    const char* named;  // in the output when the check fails
};

const check_case cases[] = {
    {"one inline function from one place", {"a:same_a", "b:same_b"}, 0, nullptr},
    {"one inline function at two places", {"a:clash_a", "b:clash_b"}, 1, "clashing_helper(int)"},
    {"two places within one directory only", {"a:clash_a,clash_b", "b:same_b"}, 0, nullptr},
    {"an entry in a kernel table", {"a:table", "b:same_b"}, 1, "orvek_initcall6"},
    {"a constructor of its own priority", {"a:priority", "b:same_b"}, 1, ".init_array.00101"},
    {"a function both define", {"a:strong_a", "b:strong_b"}, 1, "strong_twin()"},
    {"an inline variable of one size", {"a:var8_a", "b:var8_b"}, 0, nullptr},
    {"an inline variable of two sizes", {"a:var8_a", "b:var16"}, 1, "sized_buffer"},
};

TEST(CheckUnitProgram, PassesWhatKeepsToItsDirectoryAndNamesWhatWouldNot)
{
    for (const check_case& c : cases) {
        SCOPED_TRACE(c.what);
        outcome r = check(c.members);
        EXPECT_EQ(r.status, c.status) << r.output;
        if (c.named) {
            EXPECT_NE(r.output.find(c.named), std::string::npos) << r.output;
        }
    }
}

}  // namespace
