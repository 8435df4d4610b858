// TODO(interim): dirtying is never throttled until write-back accounting
// exists.
#include <orvek/writeback.h>

namespace orvek {

void balance_dirty_pages_ratelimited(address_space*) {}

}  // namespace orvek
