// TODO(interim): the maple tree's node cache is set up by the maple tree code;
// until it is merged start-up calls this empty step.
#include <orvek/start_services.h>

namespace orvek {

[[gnu::weak]] void maple_tree_init() {}

}  // namespace orvek
