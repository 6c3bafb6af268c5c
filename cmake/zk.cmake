# Helpers shared by every deliverable.
#
# All bundles land under ${ZK_BUNDLE_DIR}/<Name>.bundle/Contents/ with
#   Info.plist   (optional, copied from INFO_PLIST)
#   Resources/   (RESOURCES files copied in)
#   Linux/<Name>.so
set(ZK_BUNDLE_DIR ${CMAKE_BINARY_DIR}/bundles CACHE INTERNAL "")

# Flags for code linked into a module or plug-in: nothing escapes but the
# exports the version script names.
function(zk_hidden_flags target)
  set_target_properties(${target} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    C_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
endfunction()

# zk_add_bundle(<target> NAME <BundleName> SOURCES ... EXPORTS sym... [INFO_PLIST file]
#               [RESOURCES files...] [LIBS libs...] [DIR <output parent dir>]
#               [EXTENSION <folder ending, "bundle" by default>])
# A folder ending other than ".bundle" needs an Info.plist "Executable" key.
function(zk_add_bundle target)
  cmake_parse_arguments(B "" "NAME;INFO_PLIST;DIR;EXTENSION" "SOURCES;EXPORTS;RESOURCES;LIBS" ${ARGN})
  if(NOT B_EXTENSION)
    set(B_EXTENSION bundle)
  endif()
  if(NOT B_NAME)
    set(B_NAME ${target})
  endif()
  if(NOT B_DIR)
    set(B_DIR ${ZK_BUNDLE_DIR})
  endif()
  set(contents ${B_DIR}/${B_NAME}.${B_EXTENSION}/Contents)
  add_library(${target} MODULE ${B_SOURCES})
  zk_hidden_flags(${target})
  set(vs ${CMAKE_CURRENT_BINARY_DIR}/${target}.exports.map)
  set(body "{\n  global:\n")
  foreach(sym IN LISTS B_EXPORTS)
    string(APPEND body "    ${sym};\n")
  endforeach()
  string(APPEND body "  local: *;\n};\n")
  file(WRITE ${vs} "${body}")
  target_link_options(${target} PRIVATE -Wl,--version-script=${vs} -Wl,--no-undefined)
  set_target_properties(${target} PROPERTIES
    PREFIX "" OUTPUT_NAME ${B_NAME} SUFFIX ".so"
    LIBRARY_OUTPUT_DIRECTORY ${contents}/Linux
    LINK_DEPENDS ${vs})
  if(B_LIBS)
    target_link_libraries(${target} PRIVATE ${B_LIBS})
  endif()
  file(MAKE_DIRECTORY ${contents}/Resources)
  if(B_INFO_PLIST)
    configure_file(${B_INFO_PLIST} ${contents}/Info.plist COPYONLY)
  endif()
  foreach(res IN LISTS B_RESOURCES)
    get_filename_component(rn ${res} NAME)
    configure_file(${res} ${contents}/Resources/${rn} COPYONLY)
  endforeach()
  set_property(TARGET ${target} PROPERTY ZK_BUNDLE_PATH ${B_DIR}/${B_NAME}.${B_EXTENSION})
endfunction()

# zk_add_gtest(<target> SOURCES ... LIBS ...): one CTest entry (and one process) per test.
function(zk_add_gtest target)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;DEPENDS" ${ARGN})
  if(NOT ZK_BUILD_TESTS)
    return()
  endif()
  add_executable(${target} ${T_SOURCES})
  target_link_libraries(${target} PRIVATE GTest::gtest GTest::gtest_main GTest::gmock ${T_LIBS})
  if(T_DEPENDS)
    add_dependencies(${target} ${T_DEPENDS})
  endif()
  target_compile_definitions(${target} PRIVATE
    ZK_BUNDLE_DIR="${ZK_BUNDLE_DIR}" ZK_SOURCE_DIR="${CMAKE_SOURCE_DIR}" ZK_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES TIMEOUT 120)
endfunction()

# Adds every immediate sub-folder of the current folder that has a CMakeLists.txt.
macro(zk_add_all_subdirs)
  file(GLOB _zk_children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _zk_children)
  foreach(_zk_child IN LISTS _zk_children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${_zk_child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_zk_child}/CMakeLists.txt)
      add_subdirectory(${_zk_child})
    endif()
  endforeach()
endmacro()

# zk_add_fuzzer(<name> SOURCES ... LIBS ...): a libFuzzer target, built only with
# -DZK_FUZZ=ON (clang). scripts/fuzz.sh runs every one for a bounded time with the
# text seeds in fuzz/corpus/<name>/ and, where a fuzz_seeds_<prefix> program
# exists, the seeds it writes at fuzz time.
set(ZK_FUZZ_DIR ${CMAKE_BINARY_DIR}/fuzzers CACHE INTERNAL "")
function(zk_add_fuzzer name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT ZK_FUZZ)
    return()
  endif()
  add_executable(fuzz_${name} ${F_SOURCES})
  target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(fuzz_${name} PRIVATE ${F_LIBS})
  set_target_properties(fuzz_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${ZK_FUZZ_DIR})
endfunction()

# zk_add_benchmark(<name> SOURCES ... LIBS ...): a Google Benchmark program,
# linked with the shared bench support (bench/support: heap counting, runs of
# the scan tool).
function(zk_add_benchmark name)
  cmake_parse_arguments(BM "" "" "SOURCES;LIBS;DEPENDS" ${ARGN})
  if(NOT ZK_BUILD_BENCH)
    return()
  endif()
  find_package(benchmark REQUIRED)
  add_executable(${name} ${BM_SOURCES})
  target_link_libraries(${name} PRIVATE benchmark::benchmark zkbench_support ${BM_LIBS})
  if(BM_DEPENDS)
    add_dependencies(${name} ${BM_DEPENDS})
  endif()
  target_compile_definitions(${name} PRIVATE
    ZK_BUNDLE_DIR="${ZK_BUNDLE_DIR}" ZK_SOURCE_DIR="${CMAKE_SOURCE_DIR}" ZK_BINARY_DIR="${CMAKE_BINARY_DIR}")
endfunction()
