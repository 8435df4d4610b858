// PM QoS: aggregating constraint requests, and the frequency constraints
// (a minimum and a maximum) that drivers add requests to.
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/irqflags.h>
#include <orvek/mutex.h>
#include <orvek/pm_qos.h>

namespace orvek {

namespace {

// Combines the requests of many users into one effective value. Each constraint keeps its requests
// in a list sorted by value; a minimum takes the last and largest, a maximum the first and
// smallest, so floors of 800 and 1200 give 1200 and caps of 2000 and 1800 give 1800. The frequency
// functions check their arguments and go through freq_qos_apply to pm_qos_update_target, which
// changes the list, stores the result for lock-free readers and calls the notifiers if it moved.
// freq_constraints_init must run before any request or notifier is added.
s32 pm_qos_get_value(pm_qos_constraints* c)
{
    if (plist_head_empty(&c->list))
        return c->no_constraint_value;
    switch (c->type) {
    case PM_QOS_MIN:
        return plist_last(&c->list)->priority;
    case PM_QOS_MAX:
        return plist_first(&c->list)->priority;
    default:
        WARN(1, "Unknown PM QoS type in %s\n", __func__);
        return PM_QOS_DEFAULT_VALUE;
    }
}

// Picks the list by the type stored in the request, so qos and type must be set beforehand.
// Returns 1 if the effective value changed, 0 if not, and -EINVAL for an unknown type.
int freq_qos_apply(freq_qos_request* req, int action, s32 value)
{
    switch (req->type) {
    case FREQ_QOS_MIN:
        return pm_qos_update_target(&req->qos->min_freq, &req->pnode, action, value);
    case FREQ_QOS_MAX:
        return pm_qos_update_target(&req->qos->max_freq, &req->pnode, action, value);
    default:
        return -EINVAL;
    }
}

}  // namespace

// Needs no lock: it reads the stored result, not the list.
s32 pm_qos_read_value(pm_qos_constraints* c) { return READ_ONCE(c->target_value); }

int pm_qos_update_target(pm_qos_constraints* c, plist_node* node, int action, int value)
{
    // One lock for every constraint: interrupts off on this single CPU.
    unsigned long flags = local_irq_save();
    // Taken before the list changes, to tell afterwards whether the effective value moved.
    s32 prev_value = pm_qos_get_value(c);
    // PM_QOS_DEFAULT_VALUE is a marker, not a value to sort by; the constraint's own default takes
    // its place.
    s32 new_value = value == PM_QOS_DEFAULT_VALUE ? c->default_value : value;
    switch (action) {
    case PM_QOS_REMOVE_REQ:
        plist_del(node, &c->list);
        break;
    case PM_QOS_UPDATE_REQ:
        // Take the node out and put it back with its new value.
        plist_del(node, &c->list);
        [[fallthrough]];
    case PM_QOS_ADD_REQ:
        // The list is sorted at insertion, so a value changed in place would leave the node in the
        // wrong position and make the first or last entry wrong.
        plist_node_init(node, new_value);
        plist_add(node, &c->list);
        break;
    default:
        break;
    }
    s32 curr_value = pm_qos_get_value(c);
    WRITE_ONCE(c->target_value, curr_value);
    local_irq_restore(flags);

    // Notifiers are called with interrupts back on, since a blocking chain may sleep. Removing a
    // floor of 800 while one of 1200 remains changes nothing, so nobody is called and the result
    // is 0.
    if (prev_value == curr_value)
        return 0;
    if (c->notifiers)
        blocking_notifier_call_chain(c->notifiers, static_cast<unsigned long>(curr_value), nullptr);
    return 1;
}

// Target, default and empty-list value all start equal, so reading before the first request
// already gives the unconstrained limit. The notifier pointers set here are what the add and
// remove functions use.
void freq_constraints_init(freq_constraints* qos)
{
    pm_qos_constraints* c = &qos->min_freq;
    plist_head_init(&c->list);
    c->target_value = FREQ_QOS_MIN_DEFAULT_VALUE;
    c->default_value = FREQ_QOS_MIN_DEFAULT_VALUE;
    c->no_constraint_value = FREQ_QOS_MIN_DEFAULT_VALUE;
    c->type = PM_QOS_MIN;
    c->notifiers = &qos->min_freq_notifiers;
    init_rwsem(&qos->min_freq_notifiers.rwsem);
    qos->min_freq_notifiers.head = nullptr;

    c = &qos->max_freq;
    plist_head_init(&c->list);
    c->target_value = FREQ_QOS_MAX_DEFAULT_VALUE;
    c->default_value = FREQ_QOS_MAX_DEFAULT_VALUE;
    c->no_constraint_value = FREQ_QOS_MAX_DEFAULT_VALUE;
    c->type = PM_QOS_MAX;
    c->notifiers = &qos->max_freq_notifiers;
    init_rwsem(&qos->max_freq_notifiers.rwsem);
    qos->max_freq_notifiers.head = nullptr;
}

// A null or error qos counts as having no constraints and gives the default for the type.
s32 freq_qos_read_value(freq_constraints* qos, int type)
{
    switch (type) {
    case FREQ_QOS_MIN:
        return IS_ERR_OR_NULL(qos) ? FREQ_QOS_MIN_DEFAULT_VALUE : pm_qos_read_value(&qos->min_freq);
    case FREQ_QOS_MAX:
        return IS_ERR_OR_NULL(qos) ? FREQ_QOS_MAX_DEFAULT_VALUE : pm_qos_read_value(&qos->max_freq);
    default:
        WARN_ON_ONCE(1);
        return 0;
    }
}

int freq_qos_add_request(freq_constraints* qos, freq_qos_request* req, int type, s32 value)
{
    // PM_QOS_DEFAULT_VALUE itself passes and stands for the default; anything below it is refused.
    if (IS_ERR_OR_NULL(qos) || !req || value < PM_QOS_DEFAULT_VALUE)
        return -EINVAL;
    // A request has one list node, so adding it a second time would corrupt the list it is already
    // on.
    if (WARN(freq_qos_request_active(req), "%s() called for active request\n", __func__))
        return -EINVAL;
    req->qos = qos;
    req->type = type;
    int ret = freq_qos_apply(req, PM_QOS_ADD_REQ, value);
    // An unknown type put the node on no list, so the request is reset and can be used again.
    if (ret < 0) {
        req->qos = nullptr;
        req->type = 0;
    }
    return ret;
}

int freq_qos_update_request(freq_qos_request* req, s32 new_value)
{
    if (!req || new_value < PM_QOS_DEFAULT_VALUE)
        return -EINVAL;
    if (WARN(!freq_qos_request_active(req), "%s() called for unknown object\n", __func__))
        return -EINVAL;
    // Saves the list work for an unchanged value. PM_QOS_DEFAULT_VALUE differs from a stored
    // default and goes on, to be translated in pm_qos_update_target.
    if (req->pnode.priority == new_value)
        return 0;
    return freq_qos_apply(req, PM_QOS_UPDATE_REQ, new_value);
}

int freq_qos_remove_request(freq_qos_request* req)
{
    if (!req)
        return -EINVAL;
    if (WARN(!freq_qos_request_active(req), "%s() called for unknown object\n", __func__))
        return -EINVAL;
    // The value is not used for a removal. qos and type are cleared only afterwards, because
    // freq_qos_apply needs them to find the list.
    int ret = freq_qos_apply(req, PM_QOS_REMOVE_REQ, PM_QOS_DEFAULT_VALUE);
    req->qos = nullptr;
    req->type = 0;
    return ret;
}

// The callback gets the new effective value as its action argument. Registering does not call it,
// so the present value has to be read separately.
int freq_qos_add_notifier(freq_constraints* qos, int type, notifier_block* notifier)
{
    if (IS_ERR_OR_NULL(qos) || !notifier)
        return -EINVAL;
    switch (type) {
    case FREQ_QOS_MIN:
        return blocking_notifier_chain_register(qos->min_freq.notifiers, notifier);
    case FREQ_QOS_MAX:
        return blocking_notifier_chain_register(qos->max_freq.notifiers, notifier);
    default:
        WARN_ON(1);
        return -EINVAL;
    }
}

// The type must be the one used for adding, as the two limits have separate chains.
int freq_qos_remove_notifier(freq_constraints* qos, int type, notifier_block* notifier)
{
    if (IS_ERR_OR_NULL(qos) || !notifier)
        return -EINVAL;
    switch (type) {
    case FREQ_QOS_MIN:
        return blocking_notifier_chain_unregister(qos->min_freq.notifiers, notifier);
    case FREQ_QOS_MAX:
        return blocking_notifier_chain_unregister(qos->max_freq.notifiers, notifier);
    default:
        WARN_ON(1);
        return -EINVAL;
    }
}

EXPORT_SYMBOL(freq_qos_add_notifier);
EXPORT_SYMBOL(freq_qos_add_request);
EXPORT_SYMBOL(freq_qos_read_value);
EXPORT_SYMBOL(freq_qos_remove_notifier);
EXPORT_SYMBOL(freq_qos_remove_request);
EXPORT_SYMBOL(freq_qos_update_request);
EXPORT_SYMBOL(pm_qos_update_target);

}  // namespace orvek
