# Tests of the copy engine, the regular-file copy and backup naming: the library modules called
# in-process (in child processes where output or identity matters), on real files.
add_library(kitbox-install-copy-test-support STATIC ${CMAKE_CURRENT_LIST_DIR}/copy_test_support.cpp)
target_link_libraries(kitbox-install-copy-test-support PUBLIC kitbox-install-core kitbox-testing)

function(kitbox_install_copy_test name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE kitbox-install-copy-test-support GTest::gtest_main)
  kitbox_discover_tests(${name})
endfunction()

kitbox_install_copy_test(kitbox-install-backup-test ${CMAKE_CURRENT_LIST_DIR}/backup_test.cpp)
kitbox_install_copy_test(kitbox-install-copy-regular-test
  ${CMAKE_CURRENT_LIST_DIR}/copy_regular_test.cpp)
kitbox_install_copy_test(kitbox-install-copy-engine-test ${CMAKE_CURRENT_LIST_DIR}/copy_test.cpp)
