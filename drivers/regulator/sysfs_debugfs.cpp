// The regulators' sysfs attributes (shown by what each regulator's
// operations can answer) and their debugfs entries: the supply map, the
// summary tree, and counters per regulator and per handle.
#include <orvek/debugfs.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/libfs.h>
#include <orvek/seq_file.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/sysfs.h>

#include "internal.h"

namespace orvek {

// Exposes regulator state to user space as read-only text, through sysfs attributes on each device
// and through debugfs files. Each sysfs show function reads one value, and a visibility callback
// hides the attributes that a regulator's operations cannot supply, which is why several show
// functions call an operation without checking it. In debugfs, the summary locks every regulator,
// then walks from those without a supply down to the regulators they feed. The debugfs root has to
// be set up before a regulator's directory can be made, and that directory before those of its
// handles.
const char* regulator_opmode_to_str(int mode)
{
    switch (mode) {
    case REGULATOR_MODE_FAST:
        return "fast";
    case REGULATOR_MODE_NORMAL:
        return "normal";
    case REGULATOR_MODE_IDLE:
        return "idle";
    case REGULATOR_MODE_STANDBY:
        return "standby";
    }
    return "unknown";
}

// ---- sysfs -----------------------------------------------------------------

static regulator_dev* attr_rdev(device* dev) { return dev_to_rdev(dev); }

static ssize_t name_show(device* dev, device_attribute*, char* buf)
{
    return sysfs_emit(buf, "%s\n", rdev_get_name(attr_rdev(dev)));
}

static ssize_t num_users_show(device* dev, device_attribute*, char* buf)
{
    // Shows the number of enabled handles, not the number of enable calls.
    return sysfs_emit(buf, "%d\n", int(attr_rdev(dev)->use_count));
}

static ssize_t type_show(device* dev, device_attribute*, char* buf)
{
    switch (attr_rdev(dev)->desc->type) {
    case REGULATOR_VOLTAGE:
        return sysfs_emit(buf, "voltage\n");
    case REGULATOR_CURRENT:
        return sysfs_emit(buf, "current\n");
    }
    return sysfs_emit(buf, "unknown\n");
}

static ssize_t microvolts_show(device* dev, device_attribute*, char* buf)
{
    regulator_dev* rdev = attr_rdev(dev);
    // The voltage is read with the regulator locked, and a negative result becomes the error of
    // the read instead of being printed.
    regulator_lock(rdev);
    int uV = regulator_get_voltage_rdev(rdev);
    regulator_unlock(rdev);
    if (uV < 0)
        return uV;
    return sysfs_emit(buf, "%d\n", uV);
}

static ssize_t microamps_show(device* dev, device_attribute*, char* buf)
{
    regulator_dev* rdev = attr_rdev(dev);
    regulator_lock(rdev);
    // Called without a check because the attribute is hidden when the operation is missing; the
    // same holds for the mode, status and bypass reads.
    int uA = rdev->desc->ops->get_current_limit(rdev);
    regulator_unlock(rdev);
    return sysfs_emit(buf, "%d\n", uA);
}

static ssize_t opmode_show(device* dev, device_attribute*, char* buf)
{
    regulator_dev* rdev = attr_rdev(dev);
    return sysfs_emit(buf, "%s\n", regulator_opmode_to_str(int(rdev->desc->ops->get_mode(rdev))));
}

static ssize_t state_show(device* dev, device_attribute*, char* buf)
{
    regulator_dev* rdev = attr_rdev(dev);
    regulator_lock(rdev);
    // With an enable GPIO this is the regulator's own request, and a regulator that cannot tell
    // counts as enabled. Negative results print as "unknown" and do not fail the read.
    int ret = _regulator_is_enabled(rdev);
    regulator_unlock(rdev);
    if (ret > 0)
        return sysfs_emit(buf, "enabled\n");
    if (ret == 0)
        return sysfs_emit(buf, "disabled\n");
    return sysfs_emit(buf, "unknown\n");
}

static ssize_t status_show(device* dev, device_attribute*, char* buf)
{
    // Indexed by the status value, so the order must follow the status constants, with "undefined"
    // last.
    static const char* const names[] = {"off", "on", "error", "fast", "normal", "idle", "standby", "bypass",
                                        "undefined"};
    regulator_dev* rdev = attr_rdev(dev);
    int status = rdev->desc->ops->get_status(rdev);
    if (status < 0)
        return status;
    // Keeps a driver value beyond the last constant from indexing past the table.
    if (status > REGULATOR_STATUS_UNDEFINED)
        return -ERANGE;
    return sysfs_emit(buf, "%s\n", names[status]);
}

static ssize_t bypass_show(device* dev, device_attribute*, char* buf)
{
    regulator_dev* rdev = attr_rdev(dev);
    bool bypass;
    const char* report;
    // A failed query leaves bypass unset, so it is read only after success.
    if (rdev->desc->ops->get_bypass(rdev, &bypass) != 0)
        report = "unknown";
    else
        report = bypass ? "enabled" : "disabled";
    return sysfs_emit(buf, "%s\n", report);
}

static ssize_t requested_microamps_show(device* dev, device_attribute*, char* buf)
{
    regulator_dev* rdev = attr_rdev(dev);
    int uA = 0;
    regulator_lock(rdev);
    regulator* reg;
    // Sums the handles the way drms_uA_update does, but without the system load from the
    // constraints, so the figure can be lower than what the driver is told.
    list_for_each_entry(reg, &rdev->consumer_list, list)
        if (reg->enable_count)
            uA += reg->uA_load;
    regulator_unlock(rdev);
    return sysfs_emit(buf, "%d\n", uA);
}

// Shared body of the four limit attributes; the member pointer selects which constraint to print.
// A regulator without constraints gives a sentence where readers otherwise find a number.
static ssize_t constraint_show(device* dev, char* buf, int regulation_constraints::*field)
{
    regulator_dev* rdev = attr_rdev(dev);
    if (!rdev->constraints)
        return sysfs_emit(buf, "constraint not defined\n");
    return sysfs_emit(buf, "%d\n", rdev->constraints->*field);
}

static ssize_t min_microvolts_show(device* dev, device_attribute*, char* buf)
{
    return constraint_show(dev, buf, &regulation_constraints::min_uV);
}
static ssize_t max_microvolts_show(device* dev, device_attribute*, char* buf)
{
    return constraint_show(dev, buf, &regulation_constraints::max_uV);
}
static ssize_t min_microamps_show(device* dev, device_attribute*, char* buf)
{
    return constraint_show(dev, buf, &regulation_constraints::min_uA);
}
static ssize_t max_microamps_show(device* dev, device_attribute*, char* buf)
{
    return constraint_show(dev, buf, &regulation_constraints::max_uA);
}

static ssize_t error_flag_show(device* dev, char* buf, unsigned flag)
{
    regulator_dev* rdev = attr_rdev(dev);
    regulator handle{};  // the flags are the regulator's, whoever asks
    // Only the regulator pointer is filled in, because regulator_get_error_flags uses nothing else
    // from the handle. The handle is never put on the consumer list, so it affects no counts.
    handle.rdev = rdev;
    unsigned flags = 0;
    int ret = regulator_get_error_flags(&handle, &flags);
    if (ret)
        return ret;
    // Any overlap with the bit prints 1. Each read queries the regulator afresh, so two flag files
    // read one after the other may describe different moments.
    return sysfs_emit(buf, "%d\n", (flags & flag) ? 1 : 0);
}

// Makes one show function and one attribute per flag. The file gets the macro's first argument as
// its name, so renaming an argument changes what user space sees.
#define REGULATOR_ERROR_ATTR(name, bit)                                                     \
    static ssize_t name##_show(device* dev, device_attribute*, char* buf)                   \
    {                                                                                       \
        return error_flag_show(dev, buf, bit);                                              \
    }                                                                                       \
    static device_attribute dev_attr_##name = {{#name, 0444}, name##_show, nullptr};
REGULATOR_ERROR_ATTR(under_voltage, REGULATOR_ERROR_UNDER_VOLTAGE)
REGULATOR_ERROR_ATTR(over_current, REGULATOR_ERROR_OVER_CURRENT)
REGULATOR_ERROR_ATTR(regulation_out, REGULATOR_ERROR_REGULATION_OUT)
REGULATOR_ERROR_ATTR(fail, REGULATOR_ERROR_FAIL)
REGULATOR_ERROR_ATTR(over_temp, REGULATOR_ERROR_OVER_TEMP)
REGULATOR_ERROR_ATTR(under_voltage_warn, REGULATOR_ERROR_UNDER_VOLTAGE_WARN)
REGULATOR_ERROR_ATTR(over_current_warn, REGULATOR_ERROR_OVER_CURRENT_WARN)
REGULATOR_ERROR_ATTR(over_voltage_warn, REGULATOR_ERROR_OVER_VOLTAGE_WARN)
REGULATOR_ERROR_ATTR(over_temp_warn, REGULATOR_ERROR_OVER_TEMP_WARN)

static regulator_state* attr_state(device* dev, int state)
{
    // Resolves the state on every read, so the attributes hold no pointer into the constraints.
    return regulator_get_suspend_state(attr_rdev(dev), state);
}

// Disabling in suspend prints as "disabled", like doing nothing.
static ssize_t suspend_state_show(device* dev, char* buf, int state)
{
    regulator_state* rstate = attr_state(dev, state);
    // A missing state becomes -1, which matches none of the known settings and prints as
    // "unknown".
    int enabled = rstate ? rstate->enabled : -1;
    if (enabled == ENABLE_IN_SUSPEND)
        return sysfs_emit(buf, "enabled\n");
    if (enabled == DO_NOTHING_IN_SUSPEND || enabled == DISABLE_IN_SUSPEND)
        return sysfs_emit(buf, "disabled\n");
    return sysfs_emit(buf, "unknown\n");
}

// For each suspend state this makes three files: state, microvolts and mode. The argument standby,
// for example, yields suspend_standby_state, suspend_standby_microvolts and suspend_standby_mode.
// They show the stored settings and do not ask the hardware.
#define REGULATOR_SUSPEND_ATTRS(name, state)                                                               \
    static ssize_t suspend_##name##_state_show(device* dev, device_attribute*, char* buf)                  \
    {                                                                                                      \
        return suspend_state_show(dev, buf, state);                                                        \
    }                                                                                                      \
    static ssize_t suspend_##name##_microvolts_show(device* dev, device_attribute*, char* buf)             \
    {                                                                                                      \
        return sysfs_emit(buf, "%d\n", attr_state(dev, state)->uV);                                        \
    }                                                                                                      \
    static ssize_t suspend_##name##_mode_show(device* dev, device_attribute*, char* buf)                   \
    {                                                                                                      \
        return sysfs_emit(buf, "%s\n", regulator_opmode_to_str(int(attr_state(dev, state)->mode)));       \
    }                                                                                                      \
    static device_attribute dev_attr_suspend_##name##_state = {                                            \
        {"suspend_" #name "_state", 0444}, suspend_##name##_state_show, nullptr};                          \
    static device_attribute dev_attr_suspend_##name##_microvolts = {                                       \
        {"suspend_" #name "_microvolts", 0444}, suspend_##name##_microvolts_show, nullptr};                \
    static device_attribute dev_attr_suspend_##name##_mode = {                                             \
        {"suspend_" #name "_mode", 0444}, suspend_##name##_mode_show, nullptr};
REGULATOR_SUSPEND_ATTRS(standby, PM_SUSPEND_STANDBY)
REGULATOR_SUSPEND_ATTRS(mem, PM_SUSPEND_MEM)
REGULATOR_SUSPEND_ATTRS(disk, PM_SUSPEND_DISK)

#define REGULATOR_RO_ATTR(name) static device_attribute dev_attr_##name = {{#name, 0444}, name##_show, nullptr};
REGULATOR_RO_ATTR(name)
REGULATOR_RO_ATTR(num_users)
REGULATOR_RO_ATTR(type)
REGULATOR_RO_ATTR(microvolts)
REGULATOR_RO_ATTR(microamps)
REGULATOR_RO_ATTR(opmode)
REGULATOR_RO_ATTR(state)
REGULATOR_RO_ATTR(status)
REGULATOR_RO_ATTR(bypass)
REGULATOR_RO_ATTR(requested_microamps)
REGULATOR_RO_ATTR(min_microvolts)
REGULATOR_RO_ATTR(max_microvolts)
REGULATOR_RO_ATTR(min_microamps)
REGULATOR_RO_ATTR(max_microamps)

static attribute* regulator_dev_attrs[] = {
    &dev_attr_name.attr,
    &dev_attr_num_users.attr,
    &dev_attr_type.attr,
    &dev_attr_microvolts.attr,
    &dev_attr_microamps.attr,
    &dev_attr_opmode.attr,
    &dev_attr_state.attr,
    &dev_attr_status.attr,
    &dev_attr_bypass.attr,
    &dev_attr_requested_microamps.attr,
    &dev_attr_min_microvolts.attr,
    &dev_attr_max_microvolts.attr,
    &dev_attr_min_microamps.attr,
    &dev_attr_max_microamps.attr,
    &dev_attr_under_voltage.attr,
    &dev_attr_over_current.attr,
    &dev_attr_regulation_out.attr,
    &dev_attr_fail.attr,
    &dev_attr_over_temp.attr,
    &dev_attr_under_voltage_warn.attr,
    &dev_attr_over_current_warn.attr,
    &dev_attr_over_voltage_warn.attr,
    &dev_attr_over_temp_warn.attr,
    &dev_attr_suspend_standby_state.attr,
    &dev_attr_suspend_mem_state.attr,
    &dev_attr_suspend_disk_state.attr,
    &dev_attr_suspend_standby_microvolts.attr,
    &dev_attr_suspend_mem_microvolts.attr,
    &dev_attr_suspend_disk_microvolts.attr,
    &dev_attr_suspend_standby_mode.attr,
    &dev_attr_suspend_mem_mode.attr,
    &dev_attr_suspend_disk_mode.attr,
    nullptr,
};

// An attribute exists only where the regulator's operations can answer it.
static umode_t regulator_attr_is_visible(kobject* kobj, attribute* attr, int)
{
    // Runs for each attribute in the table and returns its file mode, or 0 to leave the file out.
    // An attribute added to the table without a test here falls through to the end and is always
    // shown, so one whose show function needs an operation must get its own test.
    regulator_dev* rdev = dev_to_rdev(kobj_to_dev(kobj));
    const regulator_ops* ops = rdev->desc->ops;
    umode_t mode = attr->mode;

    // These rely on no driver operation, so every regulator has them.
    if (attr == &dev_attr_name.attr || attr == &dev_attr_num_users.attr || attr == &dev_attr_type.attr ||
        attr == &dev_attr_requested_microamps.attr || attr == &dev_attr_suspend_standby_state.attr ||
        attr == &dev_attr_suspend_mem_state.attr || attr == &dev_attr_suspend_disk_state.attr)
        return mode;

    if (attr == &dev_attr_microvolts.attr) {
        // A voltage counts as readable if any source works now: a direct read, a selector read,
        // the first entry of the voltage list, or a single fixed voltage. The operations are
        // really called, so a driver that returns an error at this point can lose the file.
        if ((ops->get_voltage && ops->get_voltage(rdev) >= 0) ||
            (ops->get_voltage_sel && ops->get_voltage_sel(rdev) >= 0) ||
            (ops->list_voltage && ops->list_voltage(rdev, 0) >= 0) ||
            (rdev->desc->fixed_uV && rdev->desc->n_voltages == 1))
            return mode;
        return 0;
    }
    if (attr == &dev_attr_microamps.attr)
        return ops->get_current_limit ? mode : 0;
    if (attr == &dev_attr_opmode.attr)
        return ops->get_mode ? mode : 0;
    // Matches what _regulator_is_enabled can really answer. Without a GPIO or the operation it
    // would just report "on", so the file is left out.
    if (attr == &dev_attr_state.attr)
        return (rdev->ena_pin || ops->is_enabled) ? mode : 0;
    if (attr == &dev_attr_status.attr)
        return ops->get_status ? mode : 0;
    if (attr == &dev_attr_bypass.attr)
        return ops->get_bypass ? mode : 0;
    // Limits are shown only where the voltage can be set, either directly or by selector.
    if (attr == &dev_attr_min_microvolts.attr || attr == &dev_attr_max_microvolts.attr)
        return (ops->set_voltage || ops->set_voltage_sel) ? mode : 0;
    if (attr == &dev_attr_min_microamps.attr || attr == &dev_attr_max_microamps.attr)
        return ops->set_current_limit ? mode : 0;
    if (attr == &dev_attr_under_voltage.attr || attr == &dev_attr_over_current.attr ||
        attr == &dev_attr_regulation_out.attr || attr == &dev_attr_fail.attr || attr == &dev_attr_over_temp.attr ||
        attr == &dev_attr_under_voltage_warn.attr || attr == &dev_attr_over_current_warn.attr ||
        attr == &dev_attr_over_voltage_warn.attr || attr == &dev_attr_over_temp_warn.attr)
        return ops->get_error_flags ? mode : 0;
    // The stored values matter only if the driver can apply them in suspend, so the files depend
    // on the suspend operations.
    if (attr == &dev_attr_suspend_standby_microvolts.attr || attr == &dev_attr_suspend_mem_microvolts.attr ||
        attr == &dev_attr_suspend_disk_microvolts.attr)
        return ops->set_suspend_voltage ? mode : 0;
    if (attr == &dev_attr_suspend_standby_mode.attr || attr == &dev_attr_suspend_mem_mode.attr ||
        attr == &dev_attr_suspend_disk_mode.attr)
        return ops->set_suspend_mode ? mode : 0;
    return mode;
}

static const attribute_group regulator_dev_group = {
    .is_visible = regulator_attr_is_visible,
    .attrs = regulator_dev_attrs,
};

// The null entry ends the list of groups, as the null at the end of the attribute table ends that
// one.
const attribute_group* regulator_dev_groups[] = {&regulator_dev_group, nullptr};

// ---- debugfs ---------------------------------------------------------------

static int constraint_flags_show(seq_file* s, void*)
{
    // The handle was given as the file's private data; single_open passes it on through the
    // seq_file.
    auto* reg = static_cast<regulator*>(s->private_);
    regulation_constraints* c = reg->rdev->constraints;
    // Without constraints the file is empty and the read still succeeds.
    if (!c)
        return 0;
    seq_printf(s,
               "always_on: %u\nboot_on: %u\napply_uV: %u\nramp_disable: %u\nsoft_start: %u\npull_down: %u\n"
               "over_current_protection: %u\n",
               c->always_on, c->boot_on, c->apply_uV, c->ramp_disable, c->soft_start, c->pull_down,
               c->over_current_protection);
    return 0;
}

static int constraint_flags_open(inode* ino, file* f) { return single_open(f, constraint_flags_show, ino->i_private); }

static const file_operations constraint_flags_fops = {
    .open = constraint_flags_open, .release = single_release, .llseek = seq_lseek, .read = seq_read};

void rdev_init_debugfs(regulator_dev* rdev)
{
    device* parent = rdev->dev.parent;
    const char* rname = rdev_get_name(rdev);
    char name[255];
    // Regulators without a board name are told apart by their device.
    if (parent && rname == rdev->desc->name) {
        snprintf(name, sizeof(name), "%s-%s", dev_name(parent), rname);
        rname = name;
    }
    // Without a root, the regulator works on with no debugfs entries.
    if (IS_ERR_OR_NULL(debugfs_root))
        return;
    rdev->debugfs = debugfs_create_dir(rname, debugfs_root);
    if (IS_ERR_OR_NULL(rdev->debugfs))
        return;
    // The files refer to the live counters, so each read shows the current value, and the
    // directory must be gone before rdev is freed.
    debugfs_create_u32("use_count", 0444, rdev->debugfs, &rdev->use_count);
    debugfs_create_u32("open_count", 0444, rdev->debugfs, &rdev->open_count);
    debugfs_create_u32("bypass_count", 0444, rdev->debugfs, &rdev->bypass_count);
}

void regulator_consumer_init_debugfs(regulator* reg)
{
    // A handle's directory sits inside its regulator's, so without that one there is nowhere to
    // put it.
    if (IS_ERR_OR_NULL(reg->rdev->debugfs))
        return;
    reg->debugfs = debugfs_create_dir(reg->supply_name, reg->rdev->debugfs);
    if (IS_ERR_OR_NULL(reg->debugfs))
        return;
    // The fields are signed but shown through an unsigned file, so a negative value would appear
    // as a very large number.
    debugfs_create_u32("uA_load", 0444, reg->debugfs, reinterpret_cast<u32*>(&reg->uA_load));
    debugfs_create_u32("min_uV", 0444, reg->debugfs, reinterpret_cast<u32*>(&reg->voltage[PM_SUSPEND_ON].min_uV));
    debugfs_create_u32("max_uV", 0444, reg->debugfs, reinterpret_cast<u32*>(&reg->voltage[PM_SUSPEND_ON].max_uV));
    debugfs_create_file("constraint_flags", 0444, reg->debugfs, reg, &constraint_flags_fops);
}

static int supply_map_show(seq_file* sf, void*)
{
    // Held while printing, since the lines use names owned by the list nodes, which
    // unset_regulator_supplies frees under the same mutex.
    mutex_guard guard(&regulator_list_mutex);
    regulator_map* map;
    list_for_each_entry(map, &regulator_map_list, list)
        seq_printf(sf, "%s -> %s.%s\n", rdev_get_name(map->regulator), map->dev_name, map->supply);
    return 0;
}

static int supply_map_open(inode* ino, file* f) { return single_open(f, supply_map_show, ino->i_private); }

static const file_operations supply_map_fops = {
    .open = supply_map_open, .release = single_release, .llseek = seq_lseek, .read = seq_read};

// Passes the lock context and the two contention pointers through the single data argument of the
// device walk. Both are pointers to the variables in regulator_summary_lock, so the callbacks can
// change them for the next round.
struct summary_lock_data {
    ww_acquire_context* ww_ctx;
    regulator_dev** new_contended_rdev;
    regulator_dev** old_contended_rdev;
};

// Locks one regulator during the walk over all of them. A non-zero result ends the walk, and on
// -EDEADLK the regulator that could not be taken is noted for the retry.
static int regulator_summary_lock_one(device* dev, void* data)
{
    regulator_dev* rdev = dev_to_rdev(dev);
    auto* lock_data = static_cast<summary_lock_data*>(data);
    // The regulator contended in the previous round is already held by the slow path, so it is not
    // locked again. Clearing the pointer marks it as an ordinary member of the locked set.
    if (rdev != *lock_data->old_contended_rdev) {
        int ret = regulator_lock_nested(rdev, lock_data->ww_ctx);
        if (ret == -EDEADLK)
            *lock_data->new_contended_rdev = rdev;
        else
            WARN_ON_ONCE(ret);
        return ret;
    }
    *lock_data->old_contended_rdev = nullptr;
    return 0;
}

static int regulator_summary_unlock_one(device* dev, void* data)
{
    regulator_dev* rdev = dev_to_rdev(dev);
    auto* lock_data = static_cast<summary_lock_data*>(data);
    // Data is null for the final unlock of everything. During a rollback it names the regulator
    // where locking stopped; those after it in the walk were not reached and must not be unlocked.
    if (lock_data) {
        if (rdev == *lock_data->new_contended_rdev)
            return -EDEADLK;  // the walk stops at the one not taken
    }
    regulator_unlock(rdev);
    return 0;
}

static int regulator_summary_lock_all(ww_acquire_context* ww_ctx, regulator_dev** new_contended_rdev,
                                      regulator_dev** old_contended_rdev)
{
    summary_lock_data lock_data = {ww_ctx, new_contended_rdev, old_contended_rdev};
    // The rollback repeats the same walk and relies on the same device order. The list mutex held
    // by the caller is meant to keep that set from changing between the two.
    int ret = class_for_each_device(&regulator_class, nullptr, &lock_data, regulator_summary_lock_one);
    if (ret)
        class_for_each_device(&regulator_class, nullptr, &lock_data, regulator_summary_unlock_one);
    return ret;
}

// Locks every regulator for one consistent picture. Other paths take several regulator locks in
// their own order, so this uses wait/wound locking: on a conflict it drops everything, waits for
// the contended lock and starts over.
static void regulator_summary_lock(ww_acquire_context* ww_ctx)
{
    regulator_dev* new_contended_rdev = nullptr;
    regulator_dev* old_contended_rdev = nullptr;
    int err;
    mutex_lock(&regulator_list_mutex);
    ww_acquire_init(ww_ctx, &regulator_ww_class);
    do {
        if (new_contended_rdev) {
            // Waiting is allowed here because the rollback has released all other locks of this
            // context. Taking the contended one first guarantees progress on the next round.
            ww_mutex_lock_slow(&new_contended_rdev->mutex, ww_ctx);
            // The slow path takes the mutex directly and not through the regulator lock helper, so
            // the ownership record is filled in separately; regulator_unlock later relies on it.
            regulator_lock_note_owner(new_contended_rdev);
            old_contended_rdev = new_contended_rdev;
            new_contended_rdev = nullptr;
        }
        err = regulator_summary_lock_all(ww_ctx, &new_contended_rdev, &old_contended_rdev);
        // Still set only if the new walk failed before reaching that regulator, so the rollback
        // did not release it. After a complete walk it is null.
        if (old_contended_rdev)
            regulator_unlock(old_contended_rdev);
    } while (err == -EDEADLK);
    // Declares that no more locks will be taken in this context.
    ww_acquire_done(ww_ctx);
}

static void regulator_summary_unlock(ww_acquire_context* ww_ctx)
{
    // Releases in the reverse of the nesting: the regulators, then the context that covered them,
    // then the list mutex.
    class_for_each_device(&regulator_class, nullptr, nullptr, regulator_summary_unlock_one);
    ww_acquire_fini(ww_ctx);
    mutex_unlock(&regulator_list_mutex);
}

static void regulator_summary_show_subtree(seq_file* s, regulator_dev* rdev, int level);

// Carries the parent and its depth through the device walk, as the callback gets only one pointer.
struct summary_data {
    seq_file* s;
    regulator_dev* parent;
    int level;
};

static int regulator_summary_show_children(device* dev, void* data)
{
    regulator_dev* rdev = dev_to_rdev(dev);
    auto* summary = static_cast<summary_data*>(data);
    // Children are found by looking at every regulator and keeping those whose supply handle
    // belongs to the parent. This scan of the whole class is repeated for each regulator printed.
    if (rdev->supply && rdev->supply->rdev == summary->parent)
        regulator_summary_show_subtree(summary->s, rdev, summary->level + 1);
    return 0;
}

// Prints one regulator, its direct consumers and then, by recursion, the regulators it feeds. All
// regulators must be locked by the caller, since it reads counts, voltages and consumer lists
// along the way.
static void regulator_summary_show_subtree(seq_file* s, regulator_dev* rdev, int level)
{
    regulation_constraints* c = rdev->constraints;
    const regulator_ops* ops = rdev->desc->ops;

    // Indent and name width add up to 31 columns: 1 + 30 at level 0, 7 + 24 at level 2, so the
    // numbers stay aligned however deep the entry is. Without get_mode the mode is 0, which prints
    // as "unknown".
    seq_printf(s, "%*s%-*s %3d %4d %6d %7s ", level * 3 + 1, "", 30 - level * 3, rdev_get_name(rdev),
               int(rdev->use_count), int(rdev->open_count), int(rdev->bypass_count),
               regulator_opmode_to_str(ops->get_mode ? int(ops->get_mode(rdev)) : 0));
    // Microvolts are cut down to whole millivolts, so 3300000 shows as 3300mV. A small negative
    // error code such as -22 divides to 0 and shows as 0mV.
    seq_printf(s, "%5dmV ", regulator_get_voltage_rdev(rdev) / 1000);
    seq_printf(s, "%5dmA ", (ops->get_current_limit ? ops->get_current_limit(rdev) : 0) / 1000);
    // The last two columns hold the constraint limits, in volts or amps by type, and stay blank
    // without constraints.
    if (c) {
        switch (rdev->desc->type) {
        case REGULATOR_VOLTAGE:
            seq_printf(s, "%5dmV %5dmV ", c->min_uV / 1000, c->max_uV / 1000);
            break;
        case REGULATOR_CURRENT:
            seq_printf(s, "%5dmA %5dmA ", c->min_uA / 1000, c->max_uA / 1000);
            break;
        }
    }
    seq_puts(s, "\n");

    regulator* consumer;
    list_for_each_entry(consumer, &rdev->consumer_list, list) {
        // Regulators fed by this one show up as subtrees instead.
        if (consumer->dev && consumer->dev->cls == &regulator_class)
            continue;
        // Indented three columns deeper than the regulator, with the name width reduced to match:
        // 4 + 27 is again 31.
        seq_printf(s, "%*s%-*s ", level * 3 + 4, "", 27 - level * 3,
                   consumer->supply_name ? consumer->supply_name
                   : consumer->dev        ? dev_name(consumer->dev)
                                          : "deviceless");
        switch (rdev->desc->type) {
        case REGULATOR_VOLTAGE:
            // The wide field skips the columns that only regulators fill, which puts the load
            // under the current heading. A star marks a load requested by a handle that is not
            // enabled, which therefore does not count in the sum.
            seq_printf(s, "%3d %33dmA%c%5dmV %5dmV", int(consumer->enable_count), consumer->uA_load / 1000,
                       consumer->uA_load && !consumer->enable_count ? '*' : ' ',
                       consumer->voltage[PM_SUSPEND_ON].min_uV / 1000,
                       consumer->voltage[PM_SUSPEND_ON].max_uV / 1000);
            break;
        // Handles of a current regulator get only their name, as the figures above are about
        // voltage requests.
        case REGULATOR_CURRENT:
            break;
        }
        seq_puts(s, "\n");
    }

    summary_data summary = {s, rdev, level};
    class_for_each_device(&regulator_class, nullptr, &summary, regulator_summary_show_children);
}

static int regulator_summary_show_roots(device* dev, void* data)
{
    regulator_dev* rdev = dev_to_rdev(dev);
    // The tree starts at regulators with no supply handle; every other one is printed under its
    // parent.
    if (!rdev->supply)
        regulator_summary_show_subtree(static_cast<seq_file*>(data), rdev, 0);
    return 0;
}

static int regulator_summary_show(seq_file* s, void*)
{
    ww_acquire_context ww_ctx;
    seq_puts(s, " regulator                      use open bypass  opmode voltage current     min     max\n");
    seq_puts(s, "---------------------------------------------------------------------------------------\n");
    // Held across the whole tree, so the counts and links shown belong together; other regulator
    // operations wait until the printing is done.
    regulator_summary_lock(&ww_ctx);
    class_for_each_device(&regulator_class, nullptr, s, regulator_summary_show_roots);
    regulator_summary_unlock(&ww_ctx);
    return 0;
}

static int regulator_summary_open(inode* ino, file* f) { return single_open(f, regulator_summary_show, ino->i_private); }

static const file_operations regulator_summary_fops = {
    .open = regulator_summary_open, .release = single_release, .llseek = seq_lseek, .read = seq_read};

// Creates the common directory and its two global files. The root pointer is set only on success,
// and rdev_init_debugfs tests it before adding a regulator's directory.
void regulator_debugfs_setup()
{
    dentry* root = debugfs_create_dir("regulator", nullptr);
    if (IS_ERR_OR_NULL(root))
        return;
    debugfs_root = root;
    debugfs_create_file("supply_map", 0444, root, nullptr, &supply_map_fops);
    debugfs_create_file("regulator_summary", 0444, root, nullptr, &regulator_summary_fops);
}

}  // namespace orvek
