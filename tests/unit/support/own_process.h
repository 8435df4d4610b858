// A test case that needs a process of its own: one whose behaviour under
// test is a step a process takes once (a boot in the test program, the
// first call of something that remembers it was called), so that it cannot
// run after itself or after a case that took the step already.
//
//     TEST(BringUp, StopsAtTheRequestedStage)
//     {
//         if (test_support::ran_in_own_process())
//             return;
//         ...the body, run in a fresh copy of the program...
//     }
//
// The first call in the program's own process runs the case in a fresh copy
// of the program (this case alone, once, in order) and reports its failure
// there as a failure here; in that copy the call returns false and the body
// runs. The case so passes alone, twice and in any order.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace test_support {

inline constexpr const char* OWN_PROCESS_ENV = "ORVEK_TEST_OWN_PROCESS";

// True in the fresh copy of the program that runs the current case alone: a
// fixture whose set-up is itself what the case may do once only sets up
// there (its case calls ran_in_own_process first thing).
inline bool in_own_process()
{
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const char* running = std::getenv(OWN_PROCESS_ENV);
    return info && running && std::string(info->test_suite_name()) + "." + info->name() == running;
}

// True when the case has run in a process of its own (the caller returns at
// once); false in that process, where the body is to run.
inline bool ran_in_own_process()
{
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    if (in_own_process())
        return false;

    // posix_spawn rather than fork: the body of a case may run on a kernel
    // stack of the simulated board, where fork's child set-up cannot.
    std::string filter = "--gtest_filter=" + name;
    // The copy is started under this process's own name: a program that
    // holds several test directories picks the one it runs by that name.
    std::string self = "/proc/self/exe";
    if (std::FILE* f = std::fopen("/proc/self/cmdline", "rb")) {
        std::string first;
        for (int c; (c = std::fgetc(f)) != EOF && c != 0;)
            first += char(c);
        std::fclose(f);
        if (!first.empty())
            self = first;
    }
    const char* argv[] = {self.c_str(), filter.c_str(), "--gtest_repeat=1", "--gtest_shuffle=0",
                          "--gtest_brief=1", nullptr};
    // The copy knows the case it runs, and reports on the terminal only.
    std::string marker = std::string(OWN_PROCESS_ENV) + "=" + name;
    std::vector<char*> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "GTEST_OUTPUT=", 13) && std::strncmp(*e, OWN_PROCESS_ENV, std::strlen(OWN_PROCESS_ENV)))
            env.push_back(*e);
    env.push_back(marker.data());
    env.push_back(nullptr);
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid;
    int err = posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, const_cast<char* const*>(argv), env.data());
    if (err) {
        ADD_FAILURE() << "cannot start a process for " << name << ": " << std::strerror(err);
        return true;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status))
        ADD_FAILURE() << name << " in its own process ended by signal " << WTERMSIG(status);
    else if (WEXITSTATUS(status) != 0)
        ADD_FAILURE() << name << " failed in its own process (exit status " << WEXITSTATUS(status) << ")";
    return true;
}

}  // namespace test_support
