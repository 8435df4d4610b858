// TODO(interim): no block translation layer yet, so no translation device
// is ever created and there is no disk to add.
#include <orvek/mtd/blktrans.h>

namespace orvek {

void register_mtd_blktrans_devs() {}

}  // namespace orvek
