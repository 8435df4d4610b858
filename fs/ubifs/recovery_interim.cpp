// The least of recovery that replay calls, standing in until recovery
// exists: damaged LEBs are not repaired and sizes are not fixed up.
#include <orvek/err.h>

#include "ubifs.h"

namespace orvek {

// TODO(interim): a damaged log LEB is not cut back; replay fails with the
// scan's error as it does when recovery is not needed.
ubifs_scan_leb* ubifs_recover_log_leb(ubifs_info* c, int lnum, int offs, void* sbuf)
{
    return ubifs_scan(c, lnum, offs, sbuf, 0);
}

// TODO(interim): a head's last bud is scanned as any other bud; damage at
// its end fails the scan.
ubifs_scan_leb* ubifs_recover_leb(ubifs_info* c, int lnum, int offs, void* sbuf, int)
{
    return ubifs_scan(c, lnum, offs, sbuf, 0);
}

// TODO(interim): sizes seen during replay are not recorded.
int ubifs_recover_size_accum(ubifs_info*, ubifs_key*, int, long long) { return 0; }

}  // namespace orvek
