// The server-to-server copy slots of the NFS client modules.
#include <orvek/export.h>
#include <orvek/nfs_ssc.h>

namespace orvek {

// Holds one slot for each of two copy operation tables, exported so that other modules can reach
// them. Registering overwrites a slot unconditionally, and neither path takes a lock here.
constinit nfs_ssc_client_ops_tbl nfs_ssc_client_tbl = {nullptr, nullptr};

void nfs42_ssc_register(const nfs4_ssc_client_ops* ops) { nfs_ssc_client_tbl.ssc_nfs4_ops = ops; }

void nfs42_ssc_unregister(const nfs4_ssc_client_ops* ops)
{
    // Only the table now in the slot can clear it, so a late unregister leaves a newer
    // registration alone.
    if (nfs_ssc_client_tbl.ssc_nfs4_ops != ops)
        return;
    nfs_ssc_client_tbl.ssc_nfs4_ops = nullptr;
}

void nfs_ssc_register(const nfs_ssc_client_ops* ops) { nfs_ssc_client_tbl.ssc_nfs_ops = ops; }

void nfs_ssc_unregister(const nfs_ssc_client_ops* ops)
{
    if (nfs_ssc_client_tbl.ssc_nfs_ops != ops)
        return;
    nfs_ssc_client_tbl.ssc_nfs_ops = nullptr;
}

EXPORT_SYMBOL_GPL(nfs_ssc_client_tbl);
EXPORT_SYMBOL_GPL(nfs42_ssc_register);
EXPORT_SYMBOL_GPL(nfs42_ssc_unregister);
EXPORT_SYMBOL_GPL(nfs_ssc_register);
EXPORT_SYMBOL_GPL(nfs_ssc_unregister);

}  // namespace orvek
