// TODO(interim): the module loader's entry point of start-up, as the least it
// does before that code exists: nothing. The loader's own definition replaces
// this file.
#include <orvek/module.h>

namespace orvek {

void flush_module_init_free_work() {}

}  // namespace orvek
