# Runs cmake/LayerCheck.cmake over the fixture tree (layers low -> mid ->
# high) and fails unless it refuses exactly the includes of mid/ that reach
# high/, in each form an include can take, and lets every other include pass.
#   cmake -DROOT=<repository> -P LayerCheckTest.cmake
cmake_minimum_required(VERSION 3.25)

set(fixture ${ROOT}/tests/layers/fixture)

# Runs the check on one folder of the fixture; sets `result` and `output`.
function(check folder allowed)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DFOLDER=${folder} -DDIR=${fixture}/src/${folder} -DROOT=${fixture} -DALLOWED=${allowed}
            -DKNOWN=low|mid|high -DORDER=low\ ->\ mid\ ->\ high -P ${ROOT}/cmake/LayerCheck.cmake
    RESULT_VARIABLE code
    OUTPUT_VARIABLE out
    ERROR_VARIABLE out)
  # CMake wraps the lines of its messages.
  string(REGEX REPLACE "[ \n]+" " " out "${out}")
  set(result ${code} PARENT_SCOPE)
  set(output "${out}" PARENT_SCOPE)
endfunction()

set(problems "")

# mid/: one refused include per form, at its line.
set(refused
    "src/mid/Quoted.cpp:1:"      # "high/x.hpp"
    "src/mid/Angled.cpp:6:"      # <high/x.hpp>, below lines with brackets and semicolons
    "src/mid/Relative.cpp:1:"    # "../high/x.hpp"
    "src/mid/Dotted.cpp:1:"      # "./../high/x.hpp"
    "src/mid/sub/Deeper.cpp:1:"  # "../../high/x.hpp" from a subfolder
    "src/mid/Missing.cpp:2:"     # a header of high/ that does not exist
    "src/mid/Plain.cpp:2:")      # a plain "x.hpp" that is a link into high/
check(mid "mid|low")
if(result EQUAL 0)
  string(APPEND problems "mid/ passed the check\n")
endif()
foreach(place IN LISTS refused)
  string(FIND "${output}" "${place} the layer mid includes from the layer high, which is above it" at)
  if(at EQUAL -1)
    string(APPEND problems "not refused: ${place}\n")
  endif()
endforeach()
string(REGEX MATCHALL "src/[A-Za-z/]+\\.[ch]pp:[0-9]+:" named "${output}")
list(LENGTH named count)
list(LENGTH refused expected)
if(NOT count EQUAL expected)
  string(APPEND problems "refused ${count} includes instead of ${expected}:\n${output}\n")
endif()

# high/ includes mid/ and low/; low/ includes nothing of the layers.
check(high "high|mid|low")
if(NOT result EQUAL 0)
  string(APPEND problems "high/ was refused:\n${output}\n")
endif()
check(low "low")
if(NOT result EQUAL 0)
  string(APPEND problems "low/ was refused:\n${output}\n")
endif()

if(problems)
  message(FATAL_ERROR "The layer check does not refuse what it should:\n${problems}")
endif()
message(STATUS "The layer check refuses every form of an upward include and nothing else")
