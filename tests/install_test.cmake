# Installs the build into a fresh PREFIX, then runs every installed program from there:
# each answers --version with its name and the project's VERSION, and cedd describes the
# samples as the regression file says, in a working directory of its own.
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD}" --prefix "${PREFIX}"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(status)
  message(FATAL_ERROR "cmake --install failed (${status}):\n${out}")
endif()

foreach(expected bin/cedd share/doc/cedd/README.md)
  if(NOT EXISTS "${PREFIX}/${expected}")
    message(FATAL_ERROR "not installed: ${PREFIX}/${expected}")
  endif()
endforeach()

file(GLOB programs "${PREFIX}/bin/*")
foreach(program IN LISTS programs)
  get_filename_component(name "${program}" NAME)
  execute_process(COMMAND "${program}" --version INPUT_FILE /dev/null
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0 OR NOT out STREQUAL "${name} ${VERSION}\n")
    message(FATAL_ERROR "${name} --version: status ${status}, output '${out}', errors '${err}'")
  endif()
endforeach()

set(work "${PREFIX}/work")
file(MAKE_DIRECTORY "${work}")
execute_process(COMMAND "${PREFIX}/bin/cedd" "${SAMPLES}" WORKING_DIRECTORY "${work}" INPUT_FILE /dev/null
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "installed cedd on the samples: status ${status}\n${out}${err}")
endif()
file(READ "${work}/ReviDIZI.txt" written)
file(READ "${REGRESSION}" lines)
string(FIND "${written}" "\n\n\ntime=" end)
string(SUBSTRING "${written}" 0 ${end} written)
if(NOT written STREQUAL lines)
  message(FATAL_ERROR "installed cedd wrote other descriptors than the regression file:\n${written}")
endif()
file(REMOVE_RECURSE "${PREFIX}")
