// TODO(interim): no file is an nsfs namespace file until nsfs exists.
#include <orvek/ns_common.h>

namespace orvek {

ns_common* nsfs_file_ns(const file*) { return nullptr; }

}  // namespace orvek
