// TODO(interim): filling a file-attribute record from its flags view, until
// the attribute ioctls exist.
#include <orvek/fileattr.h>

namespace orvek {

void fileattr_fill_flags(fileattr* fa, u32 flags)
{
    // Plain flag -> extended flag.
    static const struct {
        u32 fl, xflag;
    } map[] = {
        {0x8, 0x20}, {0x10, 0x8}, {0x20, 0x10}, {0x40, 0x80}, {0x80, 0x40}, {0x2000000, 0x8000}, {0x20000000, 0x200},
    };
    *fa = {};
    fa->flags_valid = true;
    fa->flags = flags;
    for (const auto& m : map)
        if (flags & m.fl)
            fa->fsx_xflags |= m.xflag;
}

}  // namespace orvek
