// A function and its argument, called once something handed out (such as
// a link body) is no longer needed; no function: nothing to release.
#pragma once

namespace orvek {

// A function and its argument, called once a link body is no longer needed.
struct delayed_call {
    void (*fn)(void*);
    void* arg;
};
inline void do_delayed_call(delayed_call* call)
{
    if (call->fn)
        call->fn(call->arg);
}
inline void clear_delayed_call(delayed_call* call) { call->fn = nullptr; }
inline void set_delayed_call(delayed_call* call, void (*fn)(void*), void* arg)
{
    call->fn = fn;
    call->arg = arg;
}

}  // namespace orvek
