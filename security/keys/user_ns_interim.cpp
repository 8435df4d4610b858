// TODO(interim): a user namespace's keyrings, until key retention exists:
// none is ever registered, so there is nothing to drop.
#include <orvek/key.h>

namespace orvek {

void key_free_user_ns(user_namespace*) {}

}  // namespace orvek
