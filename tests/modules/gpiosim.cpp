// The test module gpiosim: a simulated GPIO chip for the board's GPIO test.
// Its platform driver binds the node "orvek,gpio-sim" of the test tree and
// registers a chip on it: the line count, names, reserved ranges and hogs
// come from the node. Every line keeps a level and a direction; the chip
// has no debounce or other pin configuration, and an interrupt domain of
// the GPIO library's own whose edges come from level changes on input
// lines.
//
// Level changes are asked for through the misc device /dev/gpiosim: a
// write holds triples "LINE LEVEL DELAY_US" (decimal, separated by white
// space), each delay counted from the write and not smaller than the
// previous one. An hrtimer applies each change at its time and, when the
// line is an input whose interrupt is unmasked and whose trigger matches
// the edge, runs the line's interrupt from the timer's hard interrupt.
// A read gives "pending N" with the changes still to come.
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/gpio_driver.h>
#include <orvek/hrtimer.h>
#include <orvek/irq.h>
#include <orvek/irqdesc.h>
#include <orvek/libfs.h>
#include <orvek/miscdevice.h>
#include <orvek/module.h>
#include <orvek/of.h>
#include <orvek/platform_device.h>
#include <orvek/printk.h>
#include <orvek/sprintf.h>
#include <orvek/timekeeping.h>
#include <orvek/uaccess.h>

namespace orvek {

namespace {

constexpr unsigned SIM_MAX_LINES = 128;
constexpr unsigned SIM_MAX_STEPS = 32;

struct sim_step {
    ktime_t at;  // monotonic
    u16 line;
    u8 level;
};

struct gpiosim {
    gpio_chip gc;
    u8 level[SIM_MAX_LINES];
    bool out[SIM_MAX_LINES];
    bool unmasked[SIM_MAX_LINES];
    u8 trigger[SIM_MAX_LINES];  // IRQ_TYPE_EDGE_* of the line's interrupt
    sim_step steps[SIM_MAX_STEPS];
    unsigned head;   // the next step
    unsigned count;  // steps queued, head included
    hrtimer timer;
    bool registered;
};

gpiosim sim;

int sim_get_direction(gpio_chip*, unsigned l) { return sim.out[l] ? 0 : 1; }
int sim_direction_input(gpio_chip*, unsigned l)
{
    sim.out[l] = false;
    return 0;
}
int sim_direction_output(gpio_chip*, unsigned l, int v)
{
    sim.level[l] = v ? 1 : 0;
    sim.out[l] = true;
    return 0;
}
int sim_get(gpio_chip*, unsigned l) { return sim.level[l]; }
void sim_set(gpio_chip*, unsigned l, int v) { sim.level[l] = v ? 1 : 0; }
int sim_set_config(gpio_chip*, unsigned, unsigned long) { return -ENOTSUPP; }

void sim_irq_mask(irq_data* d)
{
    unsigned l = unsigned(irqd_to_hwirq(d));
    sim.unmasked[l] = false;
    gpiochip_disable_irq(&sim.gc, l);
}

void sim_irq_unmask(irq_data* d)
{
    unsigned l = unsigned(irqd_to_hwirq(d));
    gpiochip_enable_irq(&sim.gc, l);
    sim.unmasked[l] = true;
}

int sim_irq_set_type(irq_data* d, unsigned type)
{
    type &= IRQ_TYPE_SENSE_MASK;
    if (type & ~IRQ_TYPE_EDGE_BOTH)
        return -EINVAL;  // edges only
    sim.trigger[irqd_to_hwirq(d)] = u8(type);
    return 0;
}

int sim_irq_reqres(irq_data* d) { return gpiochip_reqres_irq(&sim.gc, unsigned(irqd_to_hwirq(d))); }
void sim_irq_relres(irq_data* d) { gpiochip_relres_irq(&sim.gc, unsigned(irqd_to_hwirq(d))); }

irq_chip sim_irq_chip = {
    .name = "gpiosim",
    .mask = sim_irq_mask,
    .unmask = sim_irq_unmask,
    .set_type = sim_irq_set_type,
    .request_resources = sim_irq_reqres,
    .release_resources = sim_irq_relres,
    .flags = CHIP_IMMUTABLE,
};

// Applies one change: an input line's edge runs its interrupt when it is
// unmasked and its trigger asks for that edge.
void sim_apply(const sim_step& s)
{
    unsigned l = s.line;
    if (sim.out[l] || sim.level[l] == s.level)
        return;
    sim.level[l] = s.level;
    unsigned edge = s.level ? IRQ_TYPE_EDGE_RISING : IRQ_TYPE_EDGE_FALLING;
    if (sim.unmasked[l] && (sim.trigger[l] & edge))
        generic_handle_domain_irq(sim.gc.irq.domain, l);
}

hrtimer_restart sim_timer_fn(hrtimer* t)
{
    ktime_t now = ktime_get();
    while (sim.count && sim.steps[sim.head].at <= now) {
        sim_apply(sim.steps[sim.head]);
        sim.head++;
        sim.count--;
    }
    if (!sim.count) {
        sim.head = 0;
        return HRTIMER_NORESTART;
    }
    hrtimer_set_expires(t, sim.steps[sim.head].at);
    return HRTIMER_RESTART;
}

// Reads the next decimal number of text[*pos..n): false at the end or on
// anything else than digits and white space.
bool next_number(const char* text, size_t n, size_t* pos, u64* value)
{
    size_t i = *pos;
    while (i < n && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n'))
        i++;
    if (i == n || text[i] < '0' || text[i] > '9')
        return false;
    u64 v = 0;
    while (i < n && text[i] >= '0' && text[i] <= '9') {
        v = v * 10 + u64(text[i] - '0');
        if (v > 0xffffffffULL)
            return false;
        i++;
    }
    *pos = i;
    *value = v;
    return true;
}

bool only_space(const char* text, size_t n, size_t pos)
{
    for (; pos < n; pos++)
        if (text[pos] != ' ' && text[pos] != '\t' && text[pos] != '\n')
            return false;
    return true;
}

ssize_t sim_write(file*, const char __user* buf, size_t count, loff_t*)
{
    char text[512];
    if (count >= sizeof text)
        return -EINVAL;
    if (copy_from_user(text, buf, count))
        return -EFAULT;
    if (!sim.registered)
        return -ENODEV;
    // Parse everything before queueing anything.
    sim_step steps[SIM_MAX_STEPS];
    unsigned n = 0;
    size_t pos = 0;
    ktime_t now = ktime_get();
    u64 last = 0;
    while (!only_space(text, count, pos)) {
        u64 line, level, delay;
        if (n == SIM_MAX_STEPS || !next_number(text, count, &pos, &line) || !next_number(text, count, &pos, &level) ||
            !next_number(text, count, &pos, &delay))
            return -EINVAL;
        if (line >= sim.gc.ngpio || level > 1 || delay < last)
            return -EINVAL;
        last = delay;
        steps[n++] = {now + ktime_t(delay * 1000), u16(line), u8(level)};
    }
    if (!n)
        return -EINVAL;
    hrtimer_cancel(&sim.timer);
    if (sim.count + n > SIM_MAX_STEPS - sim.head) {
        // Move what is left to the front.
        for (unsigned i = 0; i < sim.count; i++)
            sim.steps[i] = sim.steps[sim.head + i];
        sim.head = 0;
    }
    if (sim.count + n > SIM_MAX_STEPS) {
        if (sim.count)
            hrtimer_start_range_ns(&sim.timer, sim.steps[sim.head].at, 0, HRTIMER_MODE_ABS_HARD);
        return -EBUSY;
    }
    // Changes asked earlier come first at equal times: the queue stays
    // ordered by time.
    for (unsigned i = 0; i < n; i++) {
        unsigned at = sim.head + sim.count;
        while (at > sim.head && sim.steps[at - 1].at > steps[i].at) {
            sim.steps[at] = sim.steps[at - 1];
            at--;
        }
        sim.steps[at] = steps[i];
        sim.count++;
    }
    hrtimer_start_range_ns(&sim.timer, sim.steps[sim.head].at, 0, HRTIMER_MODE_ABS_HARD);
    return ssize_t(count);
}

ssize_t sim_read(file*, char __user* buf, size_t count, loff_t* pos)
{
    char text[32];
    int n = scnprintf(text, sizeof text, "pending %u\n", sim.count);
    return simple_read_from_buffer(buf, count, pos, text, size_t(n));
}

const file_operations sim_fops = {.owner = THIS_MODULE, .read = sim_read, .write = sim_write};

misc_device sim_misc = {.minor = MISC_AUTO_MINOR, .name = "gpiosim", .fops = &sim_fops};

int sim_probe(platform_device* pdev)
{
    if (sim.registered)
        return -EBUSY;
    gpio_chip* gc = &sim.gc;
    gc->label = "gpiosim";
    gc->parent = &pdev->dev;
    gc->owner = THIS_MODULE;
    gc->base = -1;
    gc->ngpio = 0;  // the node's "ngpios"
    gc->get_direction = sim_get_direction;
    gc->direction_input = sim_direction_input;
    gc->direction_output = sim_direction_output;
    gc->get = sim_get;
    gc->set = sim_set;
    gc->set_config = sim_set_config;
    gc->irq.chip = &sim_irq_chip;
    gc->irq.handler = handle_simple_irq;
    gc->irq.default_type = IRQ_TYPE_NONE;
    int ret = gpiochip_add_data(gc, &sim);
    if (ret)
        return ret;
    if (gc->ngpio > SIM_MAX_LINES) {
        pr_err("gpiosim: at most %u lines\n", SIM_MAX_LINES);
        gpiochip_remove(gc);
        return -EINVAL;
    }
    sim.registered = true;
    pr_info("gpiosim: %u lines from %d\n", unsigned(gc->ngpio), gc->base);
    return 0;
}

int sim_remove(platform_device*)
{
    hrtimer_cancel(&sim.timer);
    sim.count = 0;
    sim.head = 0;
    sim.registered = false;
    gpiochip_remove(&sim.gc);
    return 0;
}

const of_device_id sim_ids[] = {
    {"", "", "orvek,gpio-sim", nullptr},
    {"", "", "", nullptr},
};

platform_driver sim_driver = {
    .probe = sim_probe,
    .remove = sim_remove,
    .remove_void = nullptr,
    .shutdown = nullptr,
    .suspend = nullptr,
    .resume = nullptr,
    .driver = {.name = "gpiosim", .of_match_table = sim_ids},
    .id_table = nullptr,
    .no_probe_deferral = false,
};

int gpiosim_init()
{
    hrtimer_init(&sim.timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS_HARD);
    sim.timer.callback = sim_timer_fn;
    int ret = misc_register(&sim_misc);
    if (ret)
        return ret;
    ret = __platform_driver_register(&sim_driver, THIS_MODULE);
    if (ret)
        misc_deregister(&sim_misc);
    return ret;
}

void gpiosim_exit()
{
    platform_driver_unregister(&sim_driver);
    misc_deregister(&sim_misc);
    hrtimer_cancel(&sim.timer);
}

}  // namespace

module_init(gpiosim_init)
module_exit(gpiosim_exit)

}  // namespace orvek
