// The regulator's device-tree node: its init data and its coupling links.
#include <orvek/of.h>

#include "internal.h"

namespace orvek {

// TODO(interim): constraints are not read from the device tree yet; a
// regulator takes its config's init data and node.
const regulator_init_data* regulator_of_get_init_data(device*, const regulator_desc*, regulator_config*, device_node**)
{
    return nullptr;
}

int of_get_n_coupled(regulator_dev* rdev)
{
    device_node* node = rdev->dev.of_node;
    if (!node)
        return 0;
    int n_phandles = of_count_phandle_with_args(node, "regulator-coupled-with", nullptr);
    return n_phandles > 0 ? n_phandles : 0;
}

// TODO(interim): the coupled nodes' spreads and back-links are not checked
// yet; every coupling passes.
bool of_check_coupling_data(regulator_dev*) { return true; }

}  // namespace orvek
