// The test module ulptest: an upper-layer protocol named "ulptest" that
// takes over nothing and only reports its attach and detach, for the TCP_ULP
// boot test (tests/user/ulp_check.c). It has no clone, so a listener cannot
// take it; its init also tries a second record of the same name, which the
// registry must refuse, and reports the result.
#include <orvek/module.h>
#include <orvek/printk.h>
#include <orvek/tcp.h>

namespace orvek {

namespace {

int ulptest_attach(struct sock*)
{
    pr_info("ulptest: attached\n");
    return 0;
}

void ulptest_release(struct sock*) { pr_info("ulptest: released\n"); }

// The protocol's record; the second, of the same name, lacks release.
constexpr tcp_ulp_ops ulptest_record(void (*release)(struct sock*))
{
    return {.list = {},
            .init = ulptest_attach,
            .update = nullptr,
            .release = release,
            .get_info = nullptr,
            .get_info_size = nullptr,
            .clone = nullptr,
            .name = "ulptest",
            .owner = THIS_MODULE};
}

constinit tcp_ulp_ops ulptest_ops = ulptest_record(ulptest_release);
constinit tcp_ulp_ops ulptest_twin = ulptest_record(nullptr);

int ulptest_init()
{
    int err = tcp_register_ulp(&ulptest_ops);
    if (err)
        return err;
    int twin = tcp_register_ulp(&ulptest_twin);
    pr_info("ulptest: registered, a second \"ulptest\" gives %d\n", twin);
    if (twin == 0)
        tcp_unregister_ulp(&ulptest_twin);
    return 0;
}

void ulptest_exit()
{
    tcp_unregister_ulp(&ulptest_ops);
    pr_info("ulptest: unregistered\n");
}

}  // namespace

module_init(ulptest_init)
module_exit(ulptest_exit)

}  // namespace orvek
