// The option tables of a socket level: the options kept as several tables,
// one per kind, each slot naming its option number, and the lookup of an
// option's slot across them.
#pragma once

#include <orvek/types.h>

namespace orvek {

template <typename Opt>
struct sockopt_kind {
    const Opt* opts;
    size_t count;
};

template <typename Opt, size_t N>
constexpr sockopt_kind<Opt> sockopt_kind_of(const Opt (&opts)[N])
{
    return {opts, N};
}

// The slot of optname in the kinds' tables (a slot's optname member), or
// null when no table has it.
template <typename Opt, size_t K>
const Opt* sockopt_find(const sockopt_kind<Opt> (&kinds)[K], int optname)
{
    for (const sockopt_kind<Opt>& kind : kinds)
        for (size_t i = 0; i < kind.count; i++)
            if (kind.opts[i].optname == optname)
                return &kind.opts[i];
    return nullptr;
}

}  // namespace orvek
