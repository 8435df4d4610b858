// The file-attribute record that the attribute ioctls exchange with file
// systems: the flags view (FS_*_FL) and the extended view (FS_XFLAG_*).
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct fileattr {
    u32 flags;
    u32 fsx_xflags;
    u32 fsx_extsize;
    u32 fsx_nextents;
    u32 fsx_projid;
    u32 fsx_cowextsize;
    bool flags_valid : 1;
    bool fsx_valid : 1;
};

// The extended flags that have a counterpart among the plain flags.
constexpr u32 FS_XFLAG_COMMON = 0x82F8;
constexpr u32 FS_XFLAG_SYNC = 0x20;

ORVEK_C_BEGIN
// TODO(interim): declared here for the stand-in of fs/fileattr_interim.cpp.
void fileattr_fill_flags(fileattr* fa, u32 flags);
ORVEK_C_END

}  // namespace orvek
