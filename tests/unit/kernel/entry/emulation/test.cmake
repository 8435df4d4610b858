# The tests define the kernel's alignment fix-up and instruction emulation
# (weak defaults of the host platform) to watch the trap dispatch call them:
# in a shared program they would replace the defaults for every directory.
set(own_program TRUE)
