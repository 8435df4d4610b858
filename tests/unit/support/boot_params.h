// Parameters of the built-in code applied as the command line applies
// them, for tests that change a parameter and set it back.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include <orvek/moduleparam.h>

namespace test_support {

// Applies "name=value ..." to every built-in parameter; a line the parser
// stops at fails the test.
inline void apply_boot_params(const char* text)
{
    std::string line = text;
    char* err = orvek::parse_args("Booting kernel", line.data(), orvek::__start___param,
                                  unsigned(orvek::__stop___param - orvek::__start___param), -1, -1, nullptr, nullptr);
    EXPECT_EQ(err, nullptr) << text;
}

}  // namespace test_support
