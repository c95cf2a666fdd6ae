# The scripts a person runs first, as they run them.
add_test(NAME scripts.sim COMMAND ${CMAKE_CURRENT_LIST_DIR}/sim.sh)
set_tests_properties(scripts.sim PROPERTIES TIMEOUT 60 ENVIRONMENT "VYR_BINARY_DIR=${CMAKE_BINARY_DIR}")
# Needs root, as apt does for its locks; skipped otherwise.
add_test(NAME scripts.setup_lock_wait COMMAND ${CMAKE_CURRENT_LIST_DIR}/setup_lock.sh)
set_tests_properties(scripts.setup_lock_wait PROPERTIES TIMEOUT 60 SKIP_RETURN_CODE 77)
add_test(NAME scripts.install_remove COMMAND ${CMAKE_CURRENT_LIST_DIR}/install.sh)
set_tests_properties(scripts.install_remove PROPERTIES TIMEOUT 60)
