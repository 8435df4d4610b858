// TODO(interim): the key-retention start-up before that code exists.
#include <orvek/start_services.h>

namespace orvek {

[[gnu::weak]] void key_init() {}

}  // namespace orvek
