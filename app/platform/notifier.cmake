# Desktop notifications, and their tests against a notification service of their own on a
# private session bus.
set(notifier_dir ${CMAKE_CURRENT_LIST_DIR})
add_library(vyr_scan_notifier STATIC ${notifier_dir}/notifier.cpp ${notifier_dir}/notifier.hpp
                                     ${notifier_dir}/recording_notifier.hpp)
target_include_directories(vyr_scan_notifier PUBLIC ${notifier_dir}/..)
target_link_libraries(vyr_scan_notifier PUBLIC Qt6::DBus)

add_executable(vyr_notifier_tests ${notifier_dir}/notifier_test.cpp)
set_target_properties(vyr_notifier_tests PROPERTIES AUTOMOC ON)
target_link_libraries(vyr_notifier_tests PRIVATE vyr_scan_notifier Qt6::Test GTest::gtest)
add_test(NAME Notifier.fake_service
         COMMAND ${CMAKE_SOURCE_DIR}/testing/keyring-session --no-keyring $<TARGET_FILE:vyr_notifier_tests>
                 --gtest_filter=NotifierService.*:NotifierMarkup.*:NotifierFake.*)
add_test(NAME Notifier.no_bus
         COMMAND ${CMAKE_SOURCE_DIR}/testing/keyring-session --no-bus $<TARGET_FILE:vyr_notifier_tests>
                 --gtest_filter=NotifierNoBus.*)
