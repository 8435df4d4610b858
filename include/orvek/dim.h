// Dynamic interrupt moderation: choosing, from measured rates, how long a
// device waits (and how many packets it gathers) before interrupting.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>
#include <orvek/workqueue.h>

namespace orvek {

constexpr unsigned DIM_NEVENTS = 64;  // events per measurement
constexpr unsigned NET_DIM_PARAMS_NUM_PROFILES = 5;
constexpr unsigned NET_DIM_DEF_PROFILE = 1;
constexpr unsigned RDMA_DIM_PARAMS_NUM_PROFILES = 9;

// Period modes: the moderation timer starts at the first event, or restarts
// with every completion.
enum dim_period_mode : u8 { DIM_PERIOD_FROM_EVENT = 0, DIM_PERIOD_FROM_COMPLETION = 1 };
enum dim_state : u8 { start_measure = 0, measuring = 1, apply_profile = 2 };
enum dim_tuning : u8 { parked_on_top = 0, parked_tired = 1, going_right = 2, going_left = 3 };

struct dim_moderation {
    u16 wait_usec;
    u16 wait_packets;
    u16 wait_completions;
    u8 period_mode;
};

// A sample of the driver's free-running counters.
struct dim_counters {
    s64 time_ns;
    u32 packets;
    u32 bytes;
    u16 events;
    u32 completions;
};

struct dim_rates {
    int packets_per_ms;
    int bytes_per_ms;
    int events_per_ms;
    int completions_per_ms;
    int completions_per_event_pct;
};

struct dim {
    u8 state;  // dim_state
    dim_rates prev_rates;
    dim_counters start;
    dim_counters current;  // rdma_dim's running counters
    work_struct work;      // queued when a new profile must be applied
    void* priv;
    u8 profile;
    u8 period_mode;
    u8 tuning;  // dim_tune_state
    u8 right_steps;
    u8 left_steps;
    u8 tiredness;
};

ORVEK_C_BEGIN
bool dim_on_top(dim* d);
void dim_turn(dim* d);
void dim_park_on_top(dim* d);
void dim_park_tired(dim* d);
bool dim_calc_stats(const dim_counters* start, const dim_counters* end, dim_rates* rates);
void net_dim(dim* d, dim_counters counters);
void rdma_dim(dim* d, u64 completions);
dim_moderation net_dim_get_rx_moderation(u8 cq_period_mode, int ix);
dim_moderation net_dim_get_def_rx_moderation(u8 cq_period_mode);
dim_moderation net_dim_get_tx_moderation(u8 cq_period_mode, int ix);
dim_moderation net_dim_get_def_tx_moderation(u8 cq_period_mode);
ORVEK_C_END

}  // namespace orvek
