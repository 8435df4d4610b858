// TODO(interim): no user-mode program can be started yet: a request is
// shown to the observer, then cleaned up and freed as if the helper had run.
#include <orvek/errno.h>
#include <orvek/slab.h>
#include <orvek/umh.h>

namespace orvek {

void (*usermodehelper_observer)(const subprocess_info* info);

subprocess_info* call_usermodehelper_setup(const char* path, char** argv, char** envp, gfp_t gfp,
                                           int (*init)(subprocess_info*, void*), void (*cleanup)(subprocess_info*),
                                           void* data)
{
    auto* info = static_cast<subprocess_info*>(kzalloc(sizeof(subprocess_info), gfp));
    if (!info)
        return nullptr;
    *info = {.path = path, .argv = argv, .envp = envp, .init = init, .cleanup = cleanup, .data = data};
    return info;
}

int call_usermodehelper_exec(subprocess_info* info, int)
{
    if (!info)
        return -EINVAL;
    if (usermodehelper_observer)
        usermodehelper_observer(info);
    if (info->cleanup)
        info->cleanup(info);
    kfree(info);
    return 0;
}

}  // namespace orvek
