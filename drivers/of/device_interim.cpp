// TODO(interim): devices carry no bound driver yet, so no match table can
// be consulted; the platform-device code answers this once drivers bind.
// Matching a given table needs only the node.
#include <orvek/device.h>
#include <orvek/of.h>
#include <orvek/of_device.h>

namespace orvek {

const void* of_device_get_match_data(const device*) { return nullptr; }

const of_device_id* of_match_device(const of_device_id* matches, const device* dev)
{
    if (!matches || !dev->of_node)
        return nullptr;
    return of_match_node(matches, dev->of_node);
}

}  // namespace orvek
