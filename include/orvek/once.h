// Run-once guards: the code of a DO_ONCE site runs the first time the site
// is reached and never again; afterwards the site's static key is switched
// off so that later passes skip the guard altogether.
#pragma once

#include <orvek/compiler.h>
#include <orvek/jump_label.h>
#include <orvek/module.h>

namespace orvek {

struct module;

ORVEK_C_BEGIN
// True, with interrupts masked, when the caller is to run its one-time
// code and then call __do_once_done; false when it ran already.
bool __do_once_start(bool* done, unsigned long* flags);
void __do_once_done(bool* done, static_key* once_key, unsigned long* flags, module* mod);
// The same for one-time code that may sleep, serialised on one mutex.
bool __do_once_sleepable_start(bool* done);
void __do_once_sleepable_done(bool* done, static_key* once_key, module* mod);
ORVEK_C_END

}  // namespace orvek

// The module whose code holds the site (null for built-in code).
#define ORVEK_ONCE_MODULE THIS_MODULE

#define DO_ONCE(func, ...)                                                                         \
    ({                                                                                             \
        bool ___ret = false;                                                                       \
        static bool ___done = false;                                                               \
        static constinit ::orvek::static_key ___once_key = {{1}};                                  \
        if (::orvek::static_key_enabled(&___once_key)) {                                           \
            unsigned long ___flags;                                                                \
            ___ret = ::orvek::__do_once_start(&___done, &___flags);                                \
            if (unlikely(___ret)) {                                                                \
                func(__VA_ARGS__);                                                                 \
                ::orvek::__do_once_done(&___done, &___once_key, &___flags, ORVEK_ONCE_MODULE);     \
            }                                                                                      \
        }                                                                                          \
        ___ret;                                                                                    \
    })

#define DO_ONCE_SLEEPABLE(func, ...)                                                               \
    ({                                                                                             \
        bool ___ret = false;                                                                       \
        static bool ___done = false;                                                               \
        static constinit ::orvek::static_key ___once_key = {{1}};                                  \
        if (::orvek::static_key_enabled(&___once_key)) {                                           \
            ___ret = ::orvek::__do_once_sleepable_start(&___done);                                 \
            if (unlikely(___ret)) {                                                                \
                func(__VA_ARGS__);                                                                 \
                ::orvek::__do_once_sleepable_done(&___done, &___once_key, ORVEK_ONCE_MODULE);      \
            }                                                                                      \
        }                                                                                          \
        ___ret;                                                                                    \
    })
