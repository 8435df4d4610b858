// TODO(interim): the bus "auxiliary" without devices, drivers or matching,
// until the auxiliary bus's own code exists.
#include "base.h"

#include <orvek/bug.h>

namespace orvek {

namespace {

const bus_type auxiliary_bus_stand_in = {.name = "auxiliary"};

}  // namespace

void auxiliary_bus_init() { WARN_ON(bus_register(&auxiliary_bus_stand_in)); }

}  // namespace orvek
