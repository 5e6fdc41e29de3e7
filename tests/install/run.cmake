# Installs the build tree into a staging directory and checks the installed copy: every file
# lies under the prefix, the C++ examples of the docs find the CMake package, build, link and
# print what the docs show, and the Python packages import from the prefix.
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -DGENERATOR=... -DCXX=...
#         [-DPYTHON=...] -P tests/install/run.cmake
cmake_minimum_required(VERSION 3.20)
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

# The C++ examples of README.md and docs/*.md: each ```cpp block is a whole program and the
# ```text block right after it is what the program prints.
set(examples ${WORK_DIR}/examples)
file(GLOB docs ${SOURCE_DIR}/README.md ${SOURCE_DIR}/docs/*.md)
set(count 0)
foreach(doc ${docs})
  file(READ ${doc} text)
  while(TRUE)
    string(FIND "${text}" "\n```cpp\n" at)
    if(at EQUAL -1)
      break()
    endif()
    math(EXPR at "${at} + 8")
    string(SUBSTRING "${text}" ${at} -1 text)
    string(FIND "${text}" "\n```\n```text\n" end)
    if(end EQUAL -1)
      message(FATAL_ERROR "${doc}: a C++ example without the ```text block of its output")
    endif()
    math(EXPR past "${end} + 1")
    string(SUBSTRING "${text}" 0 ${past} program)
    math(EXPR past "${end} + 13")
    string(SUBSTRING "${text}" ${past} -1 text)
    string(FIND "${text}" "```" end)
    string(SUBSTRING "${text}" 0 ${end} printed)
    math(EXPR count "${count} + 1")
    file(WRITE ${examples}/example${count}.cpp "${program}")
    set(printed${count} "${printed}")
    set(doc${count} "${doc}")
  endwhile()
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "no C++ example found in README.md or docs/")
endif()

run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/install -B ${WORK_DIR}/consumer -G ${GENERATOR}
    -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_PREFIX_PATH=${prefix} -DEXAMPLES_DIR=${examples})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/consumer)
foreach(n RANGE 1 ${count})
  run(${WORK_DIR}/consumer/example${n})
  if(NOT out STREQUAL printed${n})
    message(FATAL_ERROR "a C++ example of ${doc${n}} printed:\n${out}\ninstead of:\n${printed${n}}")
  endif()
endforeach()

if(PYTHON)
  file(GLOB site LIST_DIRECTORIES true ${prefix}/lib*/python*/*-packages)
  run(${CMAKE_COMMAND} -E env PYTHONPATH=${site} ${PYTHON} -c
      "import expression\nprint(expression.Expression().solve('X + 1', {'X': [1]}), expression.__file__)")
  if(NOT out MATCHES "^\\[2\\] ${site}/expression/__init__.py")
    message(FATAL_ERROR "the installed Python package answered: ${out}")
  endif()
endif()
