// TODO(interim): the key-retention start-up before that code exists.
#include <orvek/key.h>

namespace orvek {

[[gnu::weak]] void key_init() {}

}  // namespace orvek
