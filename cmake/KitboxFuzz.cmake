# Fuzz targets. With KITBOX_FUZZ (clang only) the tree is instrumented for libFuzzer and each
# target becomes a fuzzer in build-fuzz/fuzz/ (run by `make fuzz`). In every other build each
# target is linked with a small replay driver and registered as a test that feeds it the seed
# corpus and every kept reproducer, so that a fixed finding stays fixed.
option(KITBOX_FUZZ "instrument for libFuzzer and build the fuzz targets" OFF)
if(KITBOX_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KITBOX_FUZZ needs clang (e.g. CXX=clang++-14 CC=clang-14)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  add_compile_definitions(KITBOX_SANITIZED=1 KITBOX_FUZZING=1)
  # Asio looks for coroutines in <experimental/coroutine> under clang, which the installed C++
  # library does not have; clang 14 has the standard ones.
  add_compile_definitions(ASIO_HAS_CO_AWAIT=1 ASIO_HAS_STD_COROUTINE=1)
  add_custom_target(fuzz-targets)
endif()

# kitbox_fuzz_target(name source... LIBS lib...): the seeds live in tests/fuzz/<name>/corpus,
# reproducers in tests/fuzz/<name>/regressions.
function(kitbox_fuzz_target name)
  cmake_parse_arguments(FT "" "" "LIBS" ${ARGN})
  set(data ${CMAKE_SOURCE_DIR}/tests/fuzz/${name})
  if(KITBOX_FUZZ)
    add_executable(fuzz-${name} ${FT_UNPARSED_ARGUMENTS})
    target_link_options(fuzz-${name} PRIVATE -fsanitize=fuzzer)
    set_target_properties(fuzz-${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
    add_dependencies(fuzz-targets fuzz-${name})
  else()
    add_executable(fuzz-${name} ${FT_UNPARSED_ARGUMENTS} ${CMAKE_SOURCE_DIR}/tests/fuzz/replay.cpp)
    add_test(NAME fuzz-replay.${name} COMMAND fuzz-${name} ${data}/corpus ${data}/regressions)
  endif()
  target_link_libraries(fuzz-${name} PRIVATE ${FT_LIBS})
endfunction()
