// TODO(interim): the key-retention start-up before that code exists. The
// key code's own definition replaces this file.
#include <orvek/key.h>

namespace orvek {

void key_init() {}

}  // namespace orvek
