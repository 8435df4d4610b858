// TODO(interim): the architecture steps of start-up that the host test
// platform does not provide: interrupt controller, time, delay loop, text
// patching, init memory. The board defines all of them but the last hook.
#include <orvek/start_services.h>

namespace orvek {

[[gnu::weak]] void trap_init() {}
[[gnu::weak]] void init_IRQ() {}
[[gnu::weak]] void time_init() {}
[[gnu::weak]] void calibrate_delay() {}
[[gnu::weak]] void poking_init() {}
// Without a page allocator init memory stays where it is.
[[gnu::weak]] void free_initmem() {}
[[gnu::weak]] void mark_rodata_ro() {}
[[gnu::weak]] void arch_post_acpi_subsys_init() {}

}  // namespace orvek
