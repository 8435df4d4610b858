// The verifier's print, caught for the tests.
#include <cstdarg>
#include <cstdio>

#include "pass_env.h"

namespace pass_test {

std::string& verifier_log()
{
    static std::string log;
    return log;
}

}  // namespace pass_test

extern "C" void __wrap__ZN5orvek7verboseEPvPKcz(void* private_data, const char* fmt, ...)
{
    auto* env = static_cast<orvek::bpf_verifier_env*>(private_data);
    if (env && !env->log.level)
        return;
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    pass_test::verifier_log() += buf;
}

// The entry's own messages (its statistics) reach the log directly, not
// through the wrapped print: they are caught where they are written.
extern "C" void __wrap__ZN5orvek17bpf_verifier_vlogEPNS_16bpf_verifier_logEPKcPc(orvek::bpf_verifier_log*,
                                                                                const char* fmt, va_list args)
{
    char buf[1024];
    vsnprintf(buf, sizeof(buf), fmt, args);
    pass_test::verifier_log() += buf;
}

// The BTF checks' messages (prototypes, struct walks, typed contexts) go
// through bpf_log, which is caught the same way when a level is set.
extern "C" void __wrap__ZN5orvek7bpf_logEPNS_16bpf_verifier_logEPKcz(orvek::bpf_verifier_log* log, const char* fmt,
                                                                     ...)
{
    if (!log || !log->level)
        return;
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    pass_test::verifier_log() += buf;
}
