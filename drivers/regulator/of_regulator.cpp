// A regulator's device-tree node: its constraints as properties, its
// suspend-state children, the matching of many regulator nodes at once, and
// the "regulator-coupled-with" links between coupled regulators.
#include <orvek/device.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/of.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>

#include "internal.h"

namespace orvek {

// Turns a regulator's device-tree node into the init data that registration works from, and checks
// coupled regulators' links from both ends. regulator_of_get_init_data finds the one node for a
// driver's descriptor, while of_regulator_match pairs a parent's children with a table; both pass
// each node to of_get_regulator_init_data, which allocates zeroed init data and has
// of_get_regulation_constraints fill it. Init data and spread array belong to the device, while
// node references are counted and handed to the caller or the table. of_check_coupling_data runs
// later, during registration, and needs the spreads parsed here.
static const char* const regulator_states[] = {
    nullptr, nullptr, "regulator-state-standby", "regulator-state-mem", "regulator-state-disk",
};

// The limits of one group: any of its three properties turns detection on.
static int of_get_regulation_constraints_limits(device_node* np, const char* pattern, notification_limit* limits)
{
    // The two arrays run in step: levels[i] fills the %s of the caller's pattern and slots[i]
    // takes the value. With "regulator-oc-%s-microamp" and i = 0 the property read is
    // "regulator-oc-protection-microamp", and its value goes to limits->prot.
    static const char* const levels[] = {"protection", "error", "warn"};
    int* slots[] = {&limits->prot, &limits->err, &limits->warn};
    bool found = false;
    for (int i = 0; i < 3; ++i) {
        char prop[255];
        snprintf(prop, sizeof(prop), pattern, levels[i]);
        u32 pval;
        // An absent property leaves its slot as it was and does not count as found.
        if (of_property_read_u32(np, prop, &pval))
            continue;
        // Set whatever the value, so a node whose only limit property is 0 still reports detection
        // as on to the caller.
        found = true;
        // 0 turns detection off, 1 on without a threshold.
        if (pval == 0)
            *slots[i] = REGULATOR_NOTIF_LIMIT_DISABLE;
        else if (pval == 1)
            *slots[i] = REGULATOR_NOTIF_LIMIT_ENABLE;
        else
            *slots[i] = int(pval);
    }
    return found;
}

// Translates one mode property through the driver's of_map_mode. *mode is written only after a
// valid translation, so an absent property, an unknown value or a descriptor without the callback
// leaves it alone.
static void of_map_mode_property(device_node* np, const char* prop, const regulator_desc* desc, unsigned* mode)
{
    u32 pval;
    if (of_property_read_u32(np, prop, &pval))
        return;
    if (desc && desc->of_map_mode) {
        unsigned m = desc->of_map_mode(pval);
        if (m == REGULATOR_MODE_INVALID)
            pr_err("%pOFn: invalid mode %u\n", np, pval);
        else
            *mode = m;
    } else {
        pr_warn("%pOFn: mapping for mode %d not defined\n", np, int(pval));
    }
}

// Expects zeroed constraints inside *init_data: many fields are written only when their property
// is present, and the tests between the reads take zero to mean absent. The one error returned is
// -ENOMEM, for the spread array; modes that cannot be mapped are logged and skipped.
static int of_get_regulation_constraints(device* dev, device_node* np, regulator_init_data** init_data,
                                         const regulator_desc* desc)
{
    regulation_constraints* constraints = &(*init_data)->constraints;
    u32 pval;
    const char* name;

    // Only the pointer is stored, so the string has to outlive the constraints.
    if (!of_property_read_string(np, "regulator-name", &name))
        constraints->name = name;
    if (!of_property_read_u32(np, "regulator-min-microvolt", &pval))
        constraints->min_uV = int(pval);
    if (!of_property_read_u32(np, "regulator-max-microvolt", &pval))
        constraints->max_uV = int(pval);
    // A range means the voltage may be changed; limits mean apply them.
    if (constraints->min_uV != constraints->max_uV)
        constraints->valid_ops_mask |= REGULATOR_CHANGE_VOLTAGE;
    // Limits of 1800000 and 1800000 give apply_uV without the right to change the voltage; 1700000
    // and 1900000 give both; a lone minimum of 1700000 gives only the right, since the maximum is
    // still 0.
    if (constraints->min_uV && constraints->max_uV)
        constraints->apply_uV = true;
    if (!of_property_read_u32(np, "regulator-microvolt-offset", &pval))
        constraints->uV_offset = int(pval);
    if (!of_property_read_u32(np, "regulator-min-microamp", &pval))
        constraints->min_uA = int(pval);
    if (!of_property_read_u32(np, "regulator-max-microamp", &pval))
        constraints->max_uA = int(pval);
    if (!of_property_read_u32(np, "regulator-input-current-limit-microamp", &pval))
        constraints->ilim_uA = int(pval);
    // Currents follow the range rule of the voltages but have no apply flag. Equal limits, or no
    // limits at all, leave the right off.
    if (constraints->min_uA != constraints->max_uA)
        constraints->valid_ops_mask |= REGULATOR_CHANGE_CURRENT;

    constraints->boot_on = of_property_read_bool(np, "regulator-boot-on");
    constraints->always_on = of_property_read_bool(np, "regulator-always-on");
    // regulator_late_cleanup asks for this right before it switches an unused regulator off.
    if (!constraints->always_on)
        constraints->valid_ops_mask |= REGULATOR_CHANGE_STATUS;
    constraints->pull_down = of_property_read_bool(np, "regulator-pull-down");
    if (of_property_read_bool(np, "regulator-allow-bypass"))
        constraints->valid_ops_mask |= REGULATOR_CHANGE_BYPASS;
    if (of_property_read_bool(np, "regulator-allow-set-load"))
        constraints->valid_ops_mask |= REGULATOR_CHANGE_DRMS;

    // An explicit 0 differs from a missing property: it sets ramp_disable, while a missing one
    // leaves both fields untouched.
    if (!of_property_read_u32(np, "regulator-ramp-delay", &pval)) {
        if (pval)
            constraints->ramp_delay = pval;
        else
            constraints->ramp_disable = true;
    }
    if (!of_property_read_u32(np, "regulator-settling-time-us", &pval))
        constraints->settling_time = pval;
    if (!of_property_read_u32(np, "regulator-settling-time-up-us", &pval))
        constraints->settling_time_up = pval;
    // The general settling time wins over the directional ones, so both must have been read by
    // now. With a general time of 100 and an up time of 50, the up time goes back to 0; an up time
    // on its own is kept. The down time below follows the same rule.
    if (constraints->settling_time_up && constraints->settling_time) {
        pr_warn("%pOFn: ambiguous configuration for settling time, ignoring 'regulator-settling-time-up-us'\n", np);
        constraints->settling_time_up = 0;
    }
    if (!of_property_read_u32(np, "regulator-settling-time-down-us", &pval))
        constraints->settling_time_down = pval;
    if (constraints->settling_time_down && constraints->settling_time) {
        pr_warn("%pOFn: ambiguous configuration for settling time, ignoring 'regulator-settling-time-down-us'\n",
                np);
        constraints->settling_time_down = 0;
    }
    if (!of_property_read_u32(np, "regulator-enable-ramp-delay", &pval))
        constraints->enable_time = pval;
    constraints->soft_start = of_property_read_bool(np, "regulator-soft-start");
    // A missing property keeps the field's zero, an explicit 0 asks for discharge to be disabled,
    // and any other value asks for it to be enabled.
    if (!of_property_read_u32(np, "regulator-active-discharge", &pval))
        constraints->active_discharge = pval ? REGULATOR_ACTIVE_DISCHARGE_ENABLE : REGULATOR_ACTIVE_DISCHARGE_DISABLE;

    of_map_mode_property(np, "regulator-initial-mode", desc, &constraints->initial_mode);

    // A negative count is an error or a missing property; like an empty list, it leaves the mode
    // masks alone.
    int len = of_property_count_u32_elems(np, "regulator-allowed-modes");
    if (len > 0) {
        if (desc && desc->of_map_mode) {
            for (int i = 0; i < len; ++i) {
                int ret = of_property_read_u32_index(np, "regulator-allowed-modes", u32(i), &pval);
                if (ret) {
                    pr_err("%pOFn: couldn't read allowed modes index %d, ret=%d\n", np, i, ret);
                    // Modes gathered before the failed read stay in the mask.
                    break;
                }
                unsigned mode = desc->of_map_mode(pval);
                if (mode == REGULATOR_MODE_INVALID)
                    pr_err("%pOFn: invalid regulator-allowed-modes element %u\n", np, pval);
                else
                    constraints->valid_modes_mask |= mode;
            }
            // One valid element is enough to allow mode changes. A list holding nothing but
            // invalid values leaves the right off.
            if (constraints->valid_modes_mask)
                constraints->valid_ops_mask |= REGULATOR_CHANGE_MODE;
        } else {
            pr_warn("%pOFn: mode mapping not defined\n", np);
        }
    }

    if (!of_property_read_u32(np, "regulator-system-load", &pval))
        constraints->system_load = int(pval);

    int n_phandles = of_count_phandle_with_args(np, "regulator-coupled-with", nullptr);
    // Errors become 0 here, so a negative count never reaches the size_t conversion in the
    // allocation.
    n_phandles = n_phandles > 0 ? n_phandles : 0;
    if (n_phandles) {
        // Entry i is the spread towards the i-th phandle. regulator_register copies the
        // constraints with kmemdup, so the copy shares this array, which belongs to dev and must
        // not be freed with the copy.
        constraints->max_spread = static_cast<u32*>(devm_kzalloc(dev, sizeof(u32) * size_t(n_phandles), GFP_KERNEL));
        if (!constraints->max_spread)
            return -ENOMEM;
        // If this read fails the zeros stay, and of_check_coupling_data then refuses them as
        // spreads.
        of_property_read_u32_array(np, "regulator-coupled-max-spread", constraints->max_spread, size_t(n_phandles));
    }

    if (!of_property_read_u32(np, "regulator-max-step-microvolt", &pval))
        constraints->max_uV_step = int(pval);

    constraints->over_current_protection = of_property_read_bool(np, "regulator-over-current-protection");
    constraints->over_current_detection =
        of_get_regulation_constraints_limits(np, "regulator-oc-%s-microamp", &constraints->over_curr_limits);
    constraints->over_voltage_detection =
        of_get_regulation_constraints_limits(np, "regulator-ov-%s-microvolt", &constraints->over_voltage_limits);
    constraints->over_temp_detection =
        of_get_regulation_constraints_limits(np, "regulator-temp-%s-kelvin", &constraints->temp_limits);
    constraints->under_voltage_detection =
        of_get_regulation_constraints_limits(np, "regulator-uv-%s-microvolt", &constraints->under_voltage_limits);

    // The state number also indexes regulator_states, so that table must keep the order of the
    // PM_SUSPEND constants. Its two leading nulls fill the slots below standby, which this loop
    // does not visit.
    for (int i = PM_SUSPEND_STANDBY; i <= PM_SUSPEND_DISK; ++i) {
        regulator_state* suspend_state;
        switch (i) {
        case PM_SUSPEND_MEM:
            suspend_state = &constraints->state_mem;
            break;
        case PM_SUSPEND_DISK:
            suspend_state = &constraints->state_disk;
            break;
        default:
            suspend_state = &constraints->state_standby;
            break;
        }
        device_node* suspend_np = of_get_child_by_name(np, regulator_states[i]);
        if (!suspend_np)
            continue;
        // The mere presence of the mem child selects the initial state, even if the child holds no
        // properties.
        if (i == PM_SUSPEND_MEM)
            constraints->initial_state = PM_SUSPEND_MEM;
        // Messages name the regulator's node.
        u32 mode_val;
        // The same mapping as in of_map_mode_property, which would name the child in its messages
        // because it reports the node it reads from.
        if (!of_property_read_u32(suspend_np, "regulator-mode", &mode_val)) {
            if (desc && desc->of_map_mode) {
                unsigned mode = desc->of_map_mode(mode_val);
                if (mode == REGULATOR_MODE_INVALID)
                    pr_err("%pOFn: invalid mode %u\n", np, mode_val);
                else
                    suspend_state->mode = mode;
            } else {
                pr_warn("%pOFn: mapping for mode %d not defined\n", np, int(mode_val));
            }
        }
        // If a child carries both properties, "on" wins; with neither, the field is left as it
        // was.
        if (of_property_read_bool(suspend_np, "regulator-on-in-suspend"))
            suspend_state->enabled = ENABLE_IN_SUSPEND;
        else if (of_property_read_bool(suspend_np, "regulator-off-in-suspend"))
            suspend_state->enabled = DISABLE_IN_SUSPEND;
        if (!of_property_read_u32(suspend_np, "regulator-suspend-min-microvolt", &pval))
            suspend_state->min_uV = int(pval);
        if (!of_property_read_u32(suspend_np, "regulator-suspend-max-microvolt", &pval))
            suspend_state->max_uV = int(pval);
        // The fallback needs the minimum read above. A minimum of 900000 with no explicit voltage
        // gives uV = 900000; with neither property it is 0.
        if (!of_property_read_u32(suspend_np, "regulator-suspend-microvolt", &pval))
            suspend_state->uV = int(pval);
        else
            suspend_state->uV = suspend_state->min_uV;
        if (of_property_read_bool(suspend_np, "regulator-changeable-in-suspend"))
            suspend_state->changeable = true;
        // Gives back the reference from of_get_child_by_name. Nothing between the two leaves the
        // round early, so each child found is released.
        of_node_put(suspend_np);
    }
    return 0;
}

// The result belongs to dev and is not freed by the caller. nullptr stands for no node, no memory
// or a failed parse alike.
regulator_init_data* of_get_regulator_init_data(device* dev, device_node* node, const regulator_desc* desc)
{
    if (!node)
        return nullptr;
    auto* init_data = static_cast<regulator_init_data*>(devm_kzalloc(dev, sizeof(regulator_init_data), GFP_KERNEL));
    if (!init_data)
        return nullptr;
    if (of_get_regulation_constraints(dev, node, &init_data, desc))
        return nullptr;
    return init_data;
}

// The name a child is matched by.
static const char* regulator_node_name(device_node* child, bool full_name)
{
    const char* name;
    // This property takes precedence, so a node that has it is not matched by its own name.
    if (!of_property_read_string(child, "regulator-compatible", &name))
        return name;
    return full_name ? of_node_full_name(child) : child->name;
}

// Device-managed record of a match table. It points at the caller's array rather than a copy, so
// the array must live as long as dev's managed resources.
struct devm_of_regulator_matches {
    struct of_regulator_match* matches;
    unsigned num_matches;
};

// Runs when dev's managed resources are released. Entries that matched nothing hold nullptr, which
// of_node_put ignores.
static void devm_of_regulator_put_matches(device*, void* res)
{
    auto* devm_matches = static_cast<devm_of_regulator_matches*>(res);
    for (unsigned i = 0; i < devm_matches->num_matches; ++i)
        of_node_put(devm_matches->matches[i].of_node);
}

// Returns how many entries found a node, which may be 0 or fewer than num_matches; an unmatched
// entry is not an error. The table remains in use after the return, through the devres record.
int of_regulator_match(device* dev, device_node* node, struct of_regulator_match* matches, unsigned num_matches)
{
    if (!dev || !node)
        return -EINVAL;
    auto* devm_matches = static_cast<devm_of_regulator_matches*>(
        devres_alloc(devm_of_regulator_put_matches, sizeof(devm_of_regulator_matches), GFP_KERNEL));
    if (!devm_matches)
        return -ENOMEM;
    devm_matches->matches = matches;
    devm_matches->num_matches = num_matches;
    devres_add(dev, devm_matches);

    // of_node doubles as the "taken" mark below and is put on release, so a stale pointer would
    // both block its entry and be released wrongly.
    for (unsigned i = 0; i < num_matches; ++i) {
        matches[i].init_data = nullptr;
        matches[i].of_node = nullptr;
    }
    unsigned count = 0;
    device_node* child;
    // Unlike regulator_of_get_init_node, this walk also takes children that are not available.
    for_each_child_of_node(node, child) {
        const char* name = regulator_node_name(child, false);
        for (unsigned i = 0; i < num_matches; ++i) {
            struct of_regulator_match* match = &matches[i];
            // A second child of the same name goes to a later entry with that name, or is passed
            // over if there is none.
            if (match->of_node)
                continue;
            if (strcmp(match->name, name) != 0)
                continue;
            match->init_data = of_get_regulator_init_data(dev, child, match->desc);
            if (!match->init_data) {
                dev_err(dev, "failed to parse DT for regulator %pOFn\n", child);
                // Leaving the walk early keeps its reference on child, which must be dropped by
                // hand.
                of_node_put(child);
                for (unsigned k = 0; k < num_matches; ++k) {
                    matches[k].init_data = nullptr;
                    matches[k].of_node = nullptr;
                }
                return -EINVAL;
            }
            // The walk drops its own reference when it moves on, so the table takes another, given
            // back by devm_of_regulator_put_matches.
            match->of_node = of_node_get(child);
            count++;
            break;
        }
    }
    return int(count);
}

// Returns the node with a reference the caller must drop. Without regulators_node, the device's
// own node is tried first and then its available children.
static device_node* regulator_of_get_init_node(device* dev, const regulator_desc* desc)
{
    if (!dev->of_node || !desc->of_match)
        return nullptr;
    device_node* search;
    if (desc->regulators_node) {
        search = of_get_child_by_name(dev->of_node, desc->regulators_node);
        if (!search)
            return nullptr;
    } else {
        // Taken so that search is held in both branches and the puts below fit either.
        search = of_node_get(dev->of_node);
        if (strcmp(desc->of_match, search->name) == 0)
            return search;
    }
    device_node* child;
    for_each_available_child_of_node(search, child) {
        if (strcmp(desc->of_match, regulator_node_name(child, desc->of_match_full_name)) == 0) {
            of_node_put(search);
            // The reference the walk holds on child passes to the caller.
            return child;
        }
    }
    of_node_put(search);
    return nullptr;
}

// On success *node receives the child along with its reference; otherwise *node is left untouched.
// nullptr makes regulator_register fall back on config->init_data, while the -EPROBE_DEFER pointer
// makes it give up.
const regulator_init_data* regulator_of_get_init_data(device* dev, const regulator_desc* desc,
                                                      regulator_config* config, device_node** node)
{
    if (!config->dev)
        return nullptr;
    device_node* child = regulator_of_get_init_node(config->dev, desc);
    if (!child)
        return nullptr;
    regulator_init_data* init_data = of_get_regulator_init_data(dev, child, desc);
    if (!init_data) {
        dev_err(dev, "failed to parse DT for regulator %pOFn\n", child);
        of_node_put(child);
        return nullptr;
    }
    if (desc->of_parse_cb) {
        int ret = desc->of_parse_cb(child, desc, config);
        if (ret) {
            of_node_put(child);
            if (ret == -EPROBE_DEFER)
                return ERR_PTR<regulator_init_data>(-EPROBE_DEFER);
            dev_err(dev, "driver callback failed to parse DT for regulator %pOFn\n", child);
            return nullptr;
        }
    }
    *node = child;
    return init_data;
}

// Counts the partners without the regulator itself; no node, no property or a read error all give
// 0.
int of_get_n_coupled(regulator_dev* rdev)
{
    device_node* node = rdev->dev.of_node;
    if (!node)
        return 0;
    int n_phandles = of_count_phandle_with_args(node, "regulator-coupled-with", nullptr);
    return n_phandles > 0 ? n_phandles : 0;
}

// Whether node's coupled list holds the node sought.
static bool of_coupling_find_node(device_node* src, device_node* to_find, int* index)
{
    // A negative count skips the loop, so an unreadable list counts as not holding the node.
    int n_phandles = of_count_phandle_with_args(src, "regulator-coupled-with", nullptr);
    for (int i = 0; i < n_phandles; ++i) {
        device_node* tmp = of_parse_phandle(src, "regulator-coupled-with", i);
        if (!tmp)
            break;
        bool found = tmp == to_find;
        of_node_put(tmp);
        if (found) {
            *index = i;
            return true;
        }
    }
    return false;
}

// Requires each partner to list as many partners as this node, to link back and to state the same
// spread. If A lists B with 100000, B must list A with 100000 too. The first mismatch ends the
// check, and a regulator without partners passes.
bool of_check_coupling_data(regulator_dev* rdev)
{
    device_node* node = rdev->dev.of_node;
    int n_phandles = of_get_n_coupled(rdev);
    bool ret = true;

    for (int i = 0; i < n_phandles; ++i) {
        int max_spread = int(rdev->constraints->max_spread[i]);
        if (max_spread <= 0) {
            dev_err(&rdev->dev, "max_spread value invalid\n");
            // No partner node is held yet, so there is nothing to release at clean.
            return false;
        }
        // A partner that is not there is a mismatch too, and said so.
        device_node* c_node = of_parse_phandle(node, "regulator-coupled-with", i);
        if (!c_node) {
            dev_err(&rdev->dev, "number of coupled reg phandles mismatch\n");
            return false;
        }
        // Equal counts mean that in a group of A, B and C each one has to list the other two.
        int c_n_phandles = of_count_phandle_with_args(c_node, "regulator-coupled-with", nullptr);
        if (c_n_phandles != n_phandles) {
            dev_err(&rdev->dev, "number of coupled reg phandles mismatch\n");
            ret = false;
            goto clean;
        }
        {
            int index;
            if (!of_coupling_find_node(c_node, node, &index)) {
                dev_err(&rdev->dev, "missing 2-way linking for coupled regulators\n");
                ret = false;
                goto clean;
            }
            // Read at the place this node has in the partner's list, not at i, since the two lists
            // may be in different orders.
            u32 c_max_spread;
            if (of_property_read_u32_index(c_node, "regulator-coupled-max-spread", u32(index), &c_max_spread)) {
                ret = false;
                goto clean;
            }
            if (int(c_max_spread) != max_spread) {
                dev_err(&rdev->dev, "coupled regulators max_spread mismatch\n");
                ret = false;
                goto clean;
            }
        }
    clean:
        // Success and failure both pass here, so the partner's node is released before the loop
        // goes on or stops.
        of_node_put(c_node);
        if (!ret)
            break;
    }
    return ret;
}

}  // namespace orvek
