// Asynchronous function calls: slow, independent steps of boot and driver
// code run on the unbound workqueue, each with a 64-bit cookie in scheduling
// order; waiting means waiting until no call with a smaller cookie is still
// pending, in one domain or in all registered domains.
#pragma once

#include <orvek/compiler.h>
#include <orvek/list.h>
#include <orvek/types.h>

namespace orvek {

using async_cookie_t = u64;
using async_func_t = void (*)(void* data, async_cookie_t cookie);

// The cookie that stands for every call.
constexpr async_cookie_t ASYNC_COOKIE_MAX = ~0ull;

// Entries in cookie order; a registered domain's entries are also on the
// global list that async_synchronize_full waits for.
struct async_domain {
    list_head pending;
    unsigned registered : 1;
};

#define ASYNC_DOMAIN(name) ::orvek::async_domain name = {{&(name).pending, &(name).pending}, 1}
#define ASYNC_DOMAIN_EXCLUSIVE(name) ::orvek::async_domain name = {{&(name).pending, &(name).pending}, 0}

ORVEK_C_BEGIN
extern async_domain async_dfl_domain;

// Schedules func(data, cookie); runs it at once in the caller when memory is
// short or too many calls are queued. node is the preferred memory node (-1:
// any). Returns the call's cookie.
async_cookie_t async_schedule_node_domain(async_func_t func, void* data, int node, async_domain* domain);
async_cookie_t async_schedule_node(async_func_t func, void* data, int node);
// Waits until no call of the domain (null: of every registered domain) with
// a cookie below `cookie` is pending or running. Must not be called by a
// call for a cookie at or above its own.
void async_synchronize_cookie_domain(async_cookie_t cookie, async_domain* domain);
void async_synchronize_cookie(async_cookie_t cookie);
void async_synchronize_full();
void async_synchronize_full_domain(async_domain* domain);
// True only in task context on a worker that runs an asynchronous call.
bool current_is_async();
ORVEK_C_END

inline async_cookie_t async_schedule(async_func_t func, void* data) { return async_schedule_node(func, data, -1); }

}  // namespace orvek
