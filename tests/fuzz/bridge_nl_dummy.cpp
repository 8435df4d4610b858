// The dummy link kind of the bridge netlink target's ports: the module's
// source compiled in as a module whose record is defined here, loaded at
// start-up without devices of its own, as the loader would load it.
#define ORVEK_MODULE 1
#include "dummy.cpp"

namespace orvek {
extern "C" {
module __this_module = {.state = 0, .list = {}, .name = "dummy", .init = init_module, .exit = cleanup_module};
}

int bridge_nl_load_dummy()
{
    numdummies = 0;
    return init_module();
}
}  // namespace orvek
