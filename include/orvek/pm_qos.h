// Quality-of-service constraints: many requested values, one published
// aggregate (the smallest or the largest request), with listeners told when
// the aggregate changes; and the frequency constraints built on them.
#pragma once

#include <orvek/compiler.h>
#include <orvek/err.h>
#include <orvek/notifier.h>
#include <orvek/plist.h>
#include <orvek/types.h>

namespace orvek {

enum pm_qos_type : int {
    PM_QOS_UNITIALIZED = 0,
    PM_QOS_MAX = 1,  // the smallest request wins
    PM_QOS_MIN = 2,  // the largest request wins
};

enum pm_qos_req_action : int {
    PM_QOS_ADD_REQ = 0,
    PM_QOS_UPDATE_REQ = 1,
    PM_QOS_REMOVE_REQ = 2,
};

// A value of -1 in a request stands for the constraint's default.
constexpr s32 PM_QOS_DEFAULT_VALUE = -1;

struct pm_qos_constraints {
    plist_head list;  // the requests, ordered by value
    s32 target_value;  // the current aggregate
    s32 default_value;
    s32 no_constraint_value;  // the aggregate without requests
    pm_qos_type type;
    blocking_notifier_head* notifiers;  // or null
};
static_assert(sizeof(pm_qos_constraints) == 28);

constexpr s32 FREQ_QOS_MIN_DEFAULT_VALUE = 0;
constexpr s32 FREQ_QOS_MAX_DEFAULT_VALUE = 0x7fffffff;

enum freq_qos_req_type : int {
    FREQ_QOS_MIN = 1,
    FREQ_QOS_MAX = 2,
};

struct freq_constraints {
    pm_qos_constraints min_freq;
    blocking_notifier_head min_freq_notifiers;
    pm_qos_constraints max_freq;
    blocking_notifier_head max_freq_notifiers;
};

struct freq_qos_request {
    int type;  // freq_qos_req_type, 0 while inactive
    plist_node pnode;
    freq_constraints* qos;  // null or an error pointer while inactive
};
static_assert(sizeof(freq_qos_request) == 28);

ORVEK_C_BEGIN
// 1 when the aggregate changed (the notifiers then ran with it), else 0.
// Process context: the notifiers may sleep.
int pm_qos_update_target(pm_qos_constraints* c, plist_node* node, int action, int value);
s32 pm_qos_read_value(pm_qos_constraints* c);

void freq_constraints_init(freq_constraints* qos);
s32 freq_qos_read_value(freq_constraints* qos, int type);
int freq_qos_add_request(freq_constraints* qos, freq_qos_request* req, int type, s32 value);
int freq_qos_update_request(freq_qos_request* req, s32 new_value);
int freq_qos_remove_request(freq_qos_request* req);
int freq_qos_add_notifier(freq_constraints* qos, int type, notifier_block* notifier);
int freq_qos_remove_notifier(freq_constraints* qos, int type, notifier_block* notifier);
ORVEK_C_END

// Active while it points at its constraints; null or an error pointer is
// inactive.
inline bool freq_qos_request_active(const freq_qos_request* req) { return !IS_ERR_OR_NULL(req->qos); }

}  // namespace orvek
