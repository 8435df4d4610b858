# The tmpfs checks read the instance's inode-space budget (mm/shmem_internal.h).
list(APPEND private_dirs mm)
