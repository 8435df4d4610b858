# The fixup tests add rows of their own to the kernel's fixup tables, which
# every directory of a shared program would see: a program of its own.
set(own_program TRUE)
