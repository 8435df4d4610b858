// TODO(interim): the module list the fault paths print, as the least it is
// before the module loader exists: no modules. The loader's own definition
// replaces this file.
#include <orvek/traps.h>

namespace orvek {

void print_modules() {}

}  // namespace orvek
