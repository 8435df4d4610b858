list(APPEND private_dirs fs)
list(APPEND extra_libs orvek_test_blockdev_model)
