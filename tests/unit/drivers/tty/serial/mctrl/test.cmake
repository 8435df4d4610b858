# A GPIO provider of the tests' own stands behind the GPIO consumer calls:
# the wrappers hand out the lines a test describes, with their values and
# interrupts.
set(extra_libs
  "-Wl,--wrap=_ZN5orvek29devm_gpiod_get_index_optionalEPNS_6deviceEPKcjNS_11gpiod_flagsE"
  "-Wl,--wrap=_ZN5orvek14devm_gpiod_putEPNS_6deviceEPNS_9gpio_descE"
  "-Wl,--wrap=_ZN5orvek15gpiod_get_valueEPKNS_9gpio_descE"
  "-Wl,--wrap=_ZN5orvek21gpiod_set_array_valueEjPPNS_9gpio_descEPNS_10gpio_arrayEPm"
  "-Wl,--wrap=_ZN5orvek12gpiod_to_irqEPKNS_9gpio_descE")
# The 8250 engine's MCR and modem-status paths are checked with the lines.
list(APPEND private_dirs drivers/tty/serial/8250)
