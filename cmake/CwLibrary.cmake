# One static library per source folder; the folder's sources are picked up by
# glob so adding a file needs no edit here. A folder with no sources yet is an
# interface library so that the libraries above it still link.
function(cw_folder_library name)
  cmake_parse_arguments(ARG "" "" "DEPENDS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_DEPENDS} Threads::Threads)
    # A sanitizer build compiles a folder a few files at a time, which
    # parses the standard headers once per batch instead of once per file.
    if(CW_ASAN OR CW_TSAN)
      set_target_properties(${name} PROPERTIES UNITY_BUILD ON)
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPENDS} Threads::Threads)
  endif()
endfunction()

# The test programs' own code is not what the sanitizers are there for: in a
# sanitizer build it is compiled without optimisation, which halves its build
# time and leaves the tests' run time as it was (they wait on sockets and
# threads, not on CPU). The libraries under test keep their optimisation.
function(cw_test_build_settings target)
  if(CW_ASAN OR CW_TSAN)
    target_compile_options(${target} PRIVATE -O0)
  endif()
endfunction()

# One GoogleTest program per test folder, linked with the library under test.
# THREADS labels its tests "threads" so that the ThreadSanitizer run takes them.
function(cw_folder_tests name)
  cmake_parse_arguments(ARG "THREADS" "" "DEPENDS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  cw_test_build_settings(${name})
  # A folder's tests compile a few files at a time: each file alone would
  # parse GoogleTest and the folder's headers again and emit its templates
  # again, which is most of the suite's build time.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${ARG_DEPENDS} GTest::gtest GTest::gmock GTest::gtest_main)
  set(labels unit)
  if(ARG_THREADS)
    set(labels threads)
    # The ThreadSanitizer run builds only these programs.
    add_dependencies(cw_thread_tests ${name})
  endif()
  # A few processes per program, each running its share of the cases (the
  # framework's sharding): a process per case spent most of a sanitizer
  # run's time starting and ending processes. To run one case:
  # bin/<program> --gtest_filter=Suite.Case
  set(shards 3)
  math(EXPR last "${shards} - 1")
  foreach(index RANGE ${last})
    add_test(NAME ${name}.${index} COMMAND ${name})
    set_tests_properties(${name}.${index} PROPERTIES LABELS ${labels} TIMEOUT 300
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${index}")
  endforeach()
endfunction()
