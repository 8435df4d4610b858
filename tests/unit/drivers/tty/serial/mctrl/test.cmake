# The 8250 engine's MCR and modem-status paths are checked with the lines.
list(APPEND private_dirs drivers/tty/serial/8250)
