# The SRCU tests drive grace periods through real workers and read the
# workqueue internals.
list(APPEND private_dirs kernel)
