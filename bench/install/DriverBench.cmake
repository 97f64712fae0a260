# Installing 10,000 and 100,000 small files with -t into one directory, new and replacing, and
# -C over 10,000 identical files, against a bare loop of open, write, fchmod and close (and a bare
# one-step replacing loop for replacing); with the system calls per file that strace counts.
add_executable(install-many-files-benchmark ${CMAKE_CURRENT_LIST_DIR}/many_files_bench.cpp)
target_link_libraries(install-many-files-benchmark PRIVATE kitbox::defaults kitbox-bench-summary)
target_compile_definitions(install-many-files-benchmark PRIVATE
  INSTALL_PROGRAM="$<TARGET_FILE:kitbox-install>")
add_dependencies(install-many-files-benchmark kitbox-install)
