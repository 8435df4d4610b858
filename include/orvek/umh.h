// User-mode helpers: programs the kernel starts in user space.
//
// TODO(interim): the request record and the two calls the uevent code makes,
// until the user-mode helper exists; see kernel/umh_interim.cpp.
#pragma once

#include <orvek/compiler.h>
#include <orvek/gfp.h>

namespace orvek {

constexpr int UMH_NO_WAIT = 0;

struct subprocess_info {
    const char* path;
    char** argv;
    char** envp;
    int (*init)(subprocess_info* info, void* new_cred);
    void (*cleanup)(subprocess_info* info);
    void* data;
};

ORVEK_C_BEGIN
subprocess_info* call_usermodehelper_setup(const char* path, char** argv, char** envp, gfp_t gfp,
                                           int (*init)(subprocess_info* info, void* new_cred),
                                           void (*cleanup)(subprocess_info* info), void* data);
// Starts the request; with UMH_NO_WAIT it returns at once and the request
// belongs to the helper machinery from then on.
int call_usermodehelper_exec(subprocess_info* info, int wait);
// Called with each request before it is freed, when set (tests record the
// requests through it).
extern void (*usermodehelper_observer)(const subprocess_info* info);
ORVEK_C_END

}  // namespace orvek
