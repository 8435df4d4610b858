// The block translation layer over MTD devices (mtdblock and its kin).
#pragma once

namespace orvek {

// Adds the disks of the translation devices created since the last call;
// the registry calls it after a flash chip and its partitions registered.
void register_mtd_blktrans_devs();

}  // namespace orvek
