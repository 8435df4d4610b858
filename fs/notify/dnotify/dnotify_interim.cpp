// TODO(interim): directory notification answers as when it is switched off
// ("dir-notify-enable" 0), until it exists.
#include <orvek/dnotify.h>
#include <orvek/errno.h>

namespace orvek {

int fcntl_dirnotify(int, file*, unsigned int) { return -EINVAL; }

}  // namespace orvek
