// Windowed running minimum or maximum: the best three samples of a sliding
// time window, updated in constant time per sample.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct minmax_sample {
    u32 t;
    u32 v;
};

struct minmax {
    minmax_sample s[3];
};

inline u32 minmax_get(const minmax* m) { return m->s[0].v; }
inline u32 minmax_reset(minmax* m, u32 t, u32 meas)
{
    minmax_sample val = {t, meas};
    m->s[2] = m->s[1] = m->s[0] = val;
    return m->s[0].v;
}

ORVEK_C_BEGIN
u32 minmax_subwin_update(minmax* m, u32 win, const minmax_sample* val);
u32 minmax_running_max(minmax* m, u32 win, u32 t, u32 meas);
u32 minmax_running_min(minmax* m, u32 win, u32 t, u32 meas);
ORVEK_C_END

}  // namespace orvek
