# What scripts/sim runs to hand a person's commands to a running simulated scanner: it reads sheets
# with the program's own image reader.
add_executable(vyr_sim_send ${CMAKE_CURRENT_LIST_DIR}/send.cpp)
target_link_libraries(vyr_sim_send PRIVATE vyr_sane_sim vyr_core_pages fmt::fmt)
