# Fuzz targets. With KITBOX_FUZZ (clang only) kitbox::fuzz instruments the targets that link it for
# libFuzzer and each fuzz target becomes a fuzzer in build-fuzz/fuzz/ (run by `make fuzz`). In
# every other build kitbox::fuzz is empty, and each target is linked with a small replay driver and
# registered as a test that feeds it the seed corpus and every kept reproducer, so that a fixed
# finding stays fixed.
option(KITBOX_FUZZ "instrument for libFuzzer and build the fuzz targets" OFF)
add_library(kitbox-fuzz INTERFACE)
if(KITBOX_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KITBOX_FUZZ needs clang (e.g. CXX=clang++ CC=clang)")
  endif()
  if(NOT BUILD_TESTING)
    message(FATAL_ERROR "KITBOX_FUZZ needs BUILD_TESTING: the fuzz targets live with the tests")
  endif()
  target_compile_options(kitbox-fuzz INTERFACE -fsanitize=fuzzer-no-link,address,undefined
                         -fno-omit-frame-pointer)
  target_link_options(kitbox-fuzz INTERFACE -fsanitize=address,undefined)
  # Asio looks for coroutines in <experimental/coroutine> under clang, which the installed C++
  # library does not have; clang 14 has the standard ones.
  target_compile_definitions(kitbox-fuzz INTERFACE KITBOX_SANITIZED=1 KITBOX_FUZZING=1
                             ASIO_HAS_CO_AWAIT=1 ASIO_HAS_STD_COROUTINE=1)
  add_custom_target(fuzz-targets)
endif()
add_library(kitbox::fuzz ALIAS kitbox-fuzz)

# kitbox_fuzz_target(name COMPONENT component source... LIBS lib...): the seeds live in
# tests/fuzz/<name>/corpus, reproducers in tests/fuzz/<name>/regressions; the replay test is
# <component>.fuzz.<Name> (quote-utf8: QuoteUtf8), labelled with the component and fuzz.
function(kitbox_fuzz_target name)
  cmake_parse_arguments(FT "" "COMPONENT" "LIBS" ${ARGN})
  set(data ${CMAKE_SOURCE_DIR}/tests/fuzz/${name})
  add_executable(fuzz-${name} ${FT_UNPARSED_ARGUMENTS})
  target_link_libraries(fuzz-${name} PRIVATE kitbox::defaults ${FT_LIBS})
  if(KITBOX_FUZZ)
    target_link_options(fuzz-${name} PRIVATE -fsanitize=fuzzer)
    set_target_properties(fuzz-${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
    add_dependencies(fuzz-targets fuzz-${name})
  else()
    target_link_libraries(fuzz-${name} PRIVATE kitbox-fuzz-replay)
    string(REPLACE "-" ";" words ${name})
    set(test_name "")
    foreach(word IN LISTS words)
      string(SUBSTRING ${word} 0 1 first)
      string(SUBSTRING ${word} 1 -1 rest)
      string(TOUPPER ${first} first)
      string(APPEND test_name ${first}${rest})
    endforeach()
    add_test(NAME ${FT_COMPONENT}.fuzz.${test_name} COMMAND fuzz-${name} ${data}/corpus ${data}/regressions)
    set_tests_properties(${FT_COMPONENT}.fuzz.${test_name} PROPERTIES LABELS ${FT_COMPONENT})
  endif()
endfunction()
