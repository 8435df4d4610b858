// QCA8K port LEDs.
#include "qca8k.h"

namespace orvek {

// TODO(interim): the port LEDs are not registered until the LED class and
// its netdev trigger exist; set-up leaves the LED registers as they are.
int qca8k_setup_led_ctrl(qca8k_ctx*) { return 0; }

}  // namespace orvek
