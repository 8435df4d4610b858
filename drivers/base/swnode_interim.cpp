// TODO(interim): software nodes do not exist yet, so a device being added
// or removed has none to tell.
#include "base.h"

namespace orvek {

void software_node_notify(device*) {}
void software_node_notify_remove(device*) {}

}  // namespace orvek
