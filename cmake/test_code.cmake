# Test code (the tests, their fakes and helpers) is built for debugging, -Og with the build's full debug
# information, in about half the time -O2 takes: the code under test keeps the build's own optimisation in
# its libraries. Benchmarks keep the build's flags.
function(tessel_test_code)
  foreach(target ${ARGN})
    target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo>:-Og>)
  endforeach()
endfunction()
