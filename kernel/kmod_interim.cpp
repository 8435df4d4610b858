// TODO(interim): no module loader exists, so no alias can be loaded.
#include <orvek/errno.h>
#include <orvek/kmod.h>

namespace orvek {

int request_module(const char*, ...) { return -ENOENT; }

}  // namespace orvek
