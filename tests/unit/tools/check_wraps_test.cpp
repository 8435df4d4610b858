// The link check of a host test's --wrap= options (tools/check-wraps): a
// wrapped name that a linked library defines passes; one that no longer
// resolves, as after a change of the wrapped function's parameters, fails
// and removes the program so that the next build links it again.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/wait.h>

namespace {

namespace fs = std::filesystem;

struct outcome {
    int status;
    std::string output;
};

outcome run(const std::string& command)
{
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

class CheckWraps : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = fs::temp_directory_path() / ("check-wraps-" + std::to_string(getpid()));
        fs::create_directories(dir_);
        // The "program" is a copy of a library that defines twin(); the
        // check reads only its symbols.
        program_ = dir_ / "program";
        fs::copy_file(fs::path(ORVEK_TWIN_LIBS) / "strong" / "liborvek_kernel.a", program_,
                      fs::copy_options::overwrite_existing);
    }
    void TearDown() override { fs::remove_all(dir_); }

    outcome check(const std::string& names)
    {
        return run("python3 '" + std::string(ORVEK_CHECK_WRAPS) + "' '" + ORVEK_NM + "' '" + program_.string() +
                   "' -- " + names);
    }

    fs::path dir_, program_;
};

TEST_F(CheckWraps, AWrappedNameThatResolvesPasses)
{
    outcome r = check("twin");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(fs::exists(program_));
}

TEST_F(CheckWraps, AWrappedNameThatNoLongerResolvesFailsTheLink)
{
    outcome r = check("twin _ZN5orvek4twinEl");
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("--wrap=_ZN5orvek4twinEl names no function the test links"), std::string::npos)
        << r.output;
    EXPECT_EQ(r.output.find("--wrap=twin "), std::string::npos) << r.output;
    EXPECT_FALSE(fs::exists(program_)) << "the program is removed so that the next build links it again";
}

}  // namespace
