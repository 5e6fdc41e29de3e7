# Installs the build tree into a staging directory and checks the installed copy: every file
# lies under the prefix, a C++ program finds the CMake package, builds, links and runs, and the
# Python packages import from the prefix.
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -DGENERATOR=... -DCXX=...
#         [-DPYTHON=...] -P tests/install/run.cmake
set(stage ${WORK_DIR}/stage)
set(prefix_name opt/expression)
set(prefix ${stage}/${prefix_name})
file(REMOVE_RECURSE ${WORK_DIR})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

# DESTDIR shows any file written outside the prefix as a path beside it.
run(${CMAKE_COMMAND} -E env DESTDIR=${stage}
    ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix /${prefix_name})
file(GLOB_RECURSE installed RELATIVE ${stage} ${stage}/*)
foreach(f ${installed})
  if(NOT f MATCHES "^${prefix_name}/")
    message(FATAL_ERROR "installed outside the prefix: /${f}")
  endif()
endforeach()

run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/install -B ${WORK_DIR}/consumer -G ${GENERATOR}
    -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_PREFIX_PATH=${prefix})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/consumer)
run(${WORK_DIR}/consumer/consumer)
if(NOT out STREQUAL "3 5 7 | KeyError: Variable not found: 'd'\n")
  message(FATAL_ERROR "the installed library answered: ${out}")
endif()

if(PYTHON)
  file(GLOB site LIST_DIRECTORIES true ${prefix}/lib*/python*/*-packages)
  run(${CMAKE_COMMAND} -E env PYTHONPATH=${site} ${PYTHON} -c
      "import expression\nprint(expression.Expression().solve('X + 1', {'X': [1]}), expression.__file__)")
  if(NOT out MATCHES "^\\[2\\] ${site}/expression/__init__.py")
    message(FATAL_ERROR "the installed Python package answered: ${out}")
  endif()
endif()
