# The test makes the generic clock's platform device at the arch initcall
# level, before the driver's single binding: a program of its own.
set(own_program TRUE)
