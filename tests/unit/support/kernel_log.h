// The kernel log as a test reads it back: every record the log buffer
// still holds, oldest first, one text.
#pragma once

#include <string>

#include <orvek/kmsg_dump.h>

namespace test_support {

inline std::string kernel_log()
{
    orvek::kmsg_dump_iter iter{};
    orvek::kmsg_dump_rewind(&iter);
    std::string text;
    char line[512];
    size_t len = 0;
    while (orvek::kmsg_dump_get_line(&iter, false, line, sizeof line, &len))
        text.append(line, len);
    return text;
}

}  // namespace test_support
