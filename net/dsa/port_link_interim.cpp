// TODO(interim): shared ports get no link of their own and switches no user
// MII bus until port link management exists.
#include "dsa_priv.h"

namespace orvek {

int dsa_switch_setup_slave_mii_bus(dsa_switch*) { return 0; }

void dsa_switch_teardown_slave_mii_bus(dsa_switch*) {}

int dsa_shared_port_link_register_of(dsa_port*) { return 0; }

void dsa_shared_port_link_unregister_of(dsa_port*) {}

}  // namespace orvek
