// Hooks shared by NFS client and server modules: the slots through which a
// client offers its server-to-server copy operations to a server, and the
// translation of NFS protocol status codes into negative error numbers.
#pragma once

#include <orvek/compiler.h>

namespace orvek {

// The copy operations of a client module: opaque here, owned by it.
struct nfs4_ssc_client_ops;
struct nfs_ssc_client_ops;

// Both slots start empty. Plain pointer stores: modules register at load
// and unregister at unload.
struct nfs_ssc_client_ops_tbl {
    const nfs4_ssc_client_ops* ssc_nfs4_ops;
    const nfs_ssc_client_ops* ssc_nfs_ops;
};

ORVEK_C_BEGIN
extern nfs_ssc_client_ops_tbl nfs_ssc_client_tbl;
// Fills the version 4.2 slot, replacing any previous table.
void nfs42_ssc_register(const nfs4_ssc_client_ops* ops);
// Clears it only when it holds exactly ops.
void nfs42_ssc_unregister(const nfs4_ssc_client_ops* ops);
void nfs_ssc_register(const nfs_ssc_client_ops* ops);
void nfs_ssc_unregister(const nfs_ssc_client_ops* ops);

// The negative error number of an NFS status (0 for success, -EIO for a
// status the table does not know).
int nfs_stat_to_errno(int status);
ORVEK_C_END

}  // namespace orvek
