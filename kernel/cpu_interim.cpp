// TODO(interim): CPU hot-plug states on a build with one CPU that never goes
// offline: registration records the callbacks of fixed states and runs the
// start-up callback when asked; no tear-down ever runs.
#include <orvek/cpuhotplug.h>
#include <orvek/errno.h>

namespace orvek {

namespace {

constexpr int CPUHP_STATES = 64;

struct cpuhp_step {
    const char* name;
    cpuhp_callback_t startup;
    cpuhp_callback_t teardown;
};

constinit cpuhp_step cpuhp_steps[CPUHP_STATES] = {};

}  // namespace

int __cpuhp_setup_state(int state, const char* name, bool invoke, cpuhp_callback_t startup,
                        cpuhp_callback_t teardown, bool)
{
    if (state < 0 || state >= CPUHP_STATES || !name)
        return -EINVAL;
    cpuhp_steps[state] = {name, startup, teardown};
    if (invoke && startup)
        return startup(0);
    return 0;
}

}  // namespace orvek
