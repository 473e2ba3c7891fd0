# zel_component(NAME DIR LIBS...): one static library built from every source of DIR.
function(zel_component name dir)
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
  if(NOT _srcs)
    # A component not written yet still links as an empty library.
    set(_srcs ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${_srcs} "// empty component\n")
  endif()
  add_library(${name} STATIC ${_srcs})
  target_link_libraries(${name} PUBLIC ${ARGN})
  target_include_directories(${name} PRIVATE ${dir})
  zel_lto_objects(${name})
  # Compiled a few sources at a time as one unit, as the tests are: the shared headers
  # (the platform layer, the standard library) are then read once per batch, which
  # keeps the four builds of the test command short on a two-core machine. The sources
  # of one library therefore keep distinct names for their file-local helpers and macros.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
endfunction()

# The link-time optimisation of a link: as many parallel jobs as ZEL_LTO_JOBS says
# (scripts/zel.sh passes its job count), or one per processor when it is empty. The
# job count is the link's alone: the objects are compiled with plain -flto, so that
# another job count relinks the optimised programs and compiles nothing. The optimised
# links also run one at a time (a Ninja job pool), so that they do not multiply the jobs.
if(ZEL_LTO_JOBS)
  set(ZEL_LTO_LINK_OPTION -flto=${ZEL_LTO_JOBS})
else()
  set(ZEL_LTO_LINK_OPTION -flto=auto)
endif()
set_property(GLOBAL APPEND PROPERTY JOB_POOLS zel_lto_link=1)

# zel_lto_objects(TARGET): its objects also carry the compiler's intermediate code,
# for the programs linked with zel_lto_program.
function(zel_lto_objects target)
  if(ZEL_LTO_ACTIVE)
    target_compile_options(${target} PRIVATE -flto -ffat-lto-objects)
  endif()
endfunction()

# zel_lto_program(TARGET): the program is optimised as a whole when it is linked.
function(zel_lto_program target)
  if(ZEL_LTO_ACTIVE)
    target_compile_options(${target} PRIVATE -flto)
    target_link_options(${target} PRIVATE ${ZEL_LTO_LINK_OPTION})
    set_property(TARGET ${target} PROPERTY JOB_POOL_LINK zel_lto_link)
  endif()
endfunction()

# zel_plain_program(TARGET): the program links the libraries' ordinary code (the
# linker would otherwise take their intermediate code and optimise the whole again).
function(zel_plain_program target)
  if(ZEL_LTO_ACTIVE)
    target_link_options(${target} PRIVATE -fno-lto)
  endif()
endfunction()

# zel_test_dir(NAME DIR LIBS...): one GoogleTest binary from every *_test.cpp of DIR,
# with the shared test main (tracked-memory and guard check after every test).
function(zel_test_dir name dir)
  file(GLOB _srcs CONFIGURE_DEPENDS ${dir}/*_test.cpp ${dir}/*_fixture.cpp)
  if(NOT _srcs)
    return()
  endif()
  add_executable(${name} ${_srcs})
  target_link_libraries(${name} PRIVATE zel_test_support ${ARGN} GTest::gtest GTest::gmock)
  target_include_directories(${name} PRIVATE ${dir})
  # The test sources themselves need no optimisation (the libraries under test keep
  # theirs), and are compiled a few at a time as one unit, so GoogleTest's headers and
  # templates are compiled once per batch: this keeps the three builds of the test
  # command short on a two-core machine.
  target_compile_options(${name} PRIVATE -O0)
  zel_plain_program(${name})
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  # A test whose name starts with RunAsChild is the child's side of a test of several
  # processes: its parent starts it (childProcess.h, with --gtest_filter) and checks
  # what it did. It is no test of its own, so it is not listed to CTest.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "-*.RunAsChild*" PROPERTIES TIMEOUT 300
                       LABELS ${name})
  set_property(GLOBAL APPEND PROPERTY ZEL_TEST_PROGRAMS ${name})
endfunction()
