// Shared by the formatting tests: the engine's text for one format.
#pragma once

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <orvek/sprintf.h>

// Formats into a 512-byte buffer and checks that the result counts exactly
// the stored text.
template <typename... A>
std::string k(const char* fmt, A... args)
{
    char buf[512];
    int n = orvek::snprintf(buf, sizeof buf, fmt, args...);
    EXPECT_EQ(size_t(n), strlen(buf)) << fmt;
    return buf;
}
