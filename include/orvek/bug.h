// Reports of internal inconsistencies: a warning prints its report and
// execution goes on; a BUG stops the current task.
//
// TODO(interim): reports are plain calls until the trap-based BUG/WARN records
// of the library exist; the report texts are already the system's.
#pragma once

#include <orvek/compiler.h>
#include <orvek/printk.h>

namespace orvek {

ORVEK_C_BEGIN
void warn_slowpath_fmt(const char* file, int line, unsigned taint, const char* fmt, ...) __printf(4, 5) __cold;
[[noreturn]] void bug_report(const char* file, int line) __cold;
[[noreturn]] void panic(const char* fmt, ...) __printf(1, 2) __cold;
ORVEK_C_END

}  // namespace orvek

#define WARN(cond, fmt, ...)                                                               \
    ({                                                                                     \
        bool __warn_cond = !!(cond);                                                       \
        if (unlikely(__warn_cond))                                                         \
            ::orvek::warn_slowpath_fmt(__FILE__, __LINE__, 9, fmt, ##__VA_ARGS__);          \
        unlikely(__warn_cond);                                                             \
    })
#define WARN_ON(cond)                                                                      \
    ({                                                                                     \
        bool __warn_cond = !!(cond);                                                       \
        if (unlikely(__warn_cond))                                                         \
            ::orvek::warn_slowpath_fmt(__FILE__, __LINE__, 9, nullptr);                    \
        unlikely(__warn_cond);                                                             \
    })
#define WARN_ONCE(cond, fmt, ...)                                                          \
    ({                                                                                     \
        static bool __warned;                                                              \
        bool __warn_cond = !!(cond);                                                       \
        if (unlikely(__warn_cond) && !__warned) {                                          \
            __warned = true;                                                               \
            ::orvek::warn_slowpath_fmt(__FILE__, __LINE__, 9, fmt, ##__VA_ARGS__);          \
        }                                                                                  \
        unlikely(__warn_cond);                                                             \
    })
#define WARN_ON_ONCE(cond)                                                                 \
    ({                                                                                     \
        static bool __warned;                                                              \
        bool __warn_cond = !!(cond);                                                       \
        if (unlikely(__warn_cond) && !__warned) {                                          \
            __warned = true;                                                               \
            ::orvek::warn_slowpath_fmt(__FILE__, __LINE__, 9, nullptr);                    \
        }                                                                                  \
        unlikely(__warn_cond);                                                             \
    })
#define BUG() ::orvek::bug_report(__FILE__, __LINE__)
#define BUG_ON(cond)                       \
    do {                                   \
        if (unlikely(cond))                \
            BUG();                         \
    } while (0)
