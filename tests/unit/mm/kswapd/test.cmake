list(APPEND private_dirs fs)
