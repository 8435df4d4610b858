# The namespace tests wait for the cleanup workqueue of net/core.
list(APPEND private_dirs net/core)
