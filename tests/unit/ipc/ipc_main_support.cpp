// The wrapped last put of a user namespace.
#include "kernel/ns/ns_support.h"

namespace ns_test {

std::vector<orvek::user_namespace*>& queued_user_ns_frees()
{
    static std::vector<orvek::user_namespace*> q;
    return q;
}

void drain_user_ns_frees()
{
    auto& q = queued_user_ns_frees();
    while (!q.empty()) {
        orvek::user_namespace* ns = q.front();
        // Taken off before its work runs, so a last put made during that work can append here and
        // the loop still reaches it.
        q.erase(q.begin());
        ns->free_work.func(&ns->free_work);
    }
}

}  // namespace ns_test

extern "C" void __wrap__ZN5orvek13__put_user_nsEPNS_14user_namespaceE(orvek::user_namespace* ns)
{
    // Only queues the namespace; its free_work runs later, in drain_user_ns_frees().
    ns_test::queued_user_ns_frees().push_back(ns);
}
