# Copying a 1 GiB file with the copy engine against a bare copy_file_range loop, and a sparse 1 GiB
# file holding 16 MiB of data (time and allocated blocks of the copy).
add_executable(install-copy-benchmark ${CMAKE_CURRENT_LIST_DIR}/copy_bench.cpp)
target_link_libraries(install-copy-benchmark PRIVATE kitbox-install-core kitbox-bench-summary)
