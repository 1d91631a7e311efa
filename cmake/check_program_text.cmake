# Checks that a program file linked with platform/webview/program_text.ld holds what the script promises:
# a section .text.webview on a 64 KiB boundary that holds every function the web-view libraries define in
# their namespace, platform::webview (their own code, not copies of inline or template functions), and no
# function outside that namespace. The script matches archive names and a fragment of mangled names, so a
# renamed library or namespace would leave the section empty without a word from the linker.
#
# cmake -DPROGRAM=<file> -DLIBRARIES=<libtessel_webview.a>,<libtessel_webview_common.a> -DOBJDUMP=<objdump>
#   -DNM=<nm> -P check_program_text.cmake
# On failure the program file is removed, so the next build links it again instead of taking it as done.
cmake_minimum_required(VERSION 3.25)
foreach(var PROGRAM LIBRARIES OBJDUMP NM)
  if(NOT ${var})
    message(FATAL_ERROR "check_program_text: ${var} not given")
  endif()
endforeach()
get_filename_component(name ${PROGRAM} NAME)
set(section .text.webview)
# Mangled names of the namespace's functions: a nested name, perhaps const/volatile/ref-qualified.
set(in_namespace "_ZN[rVKRO]*8platform7webview")

function(fail text)
  file(REMOVE ${PROGRAM})
  message(FATAL_ERROR "${name}: ${text}\n(platform/webview/program_text.ld no longer moves the web-view "
    "libraries' code: see whether a library's file name or its namespace changed)")
endfunction()

function(run out)
  execute_process(COMMAND ${ARGN} OUTPUT_FILE ${out} RESULT_VARIABLE result ERROR_VARIABLE error)
  if(NOT result EQUAL 0)
    fail("${ARGN} failed: ${error}")
  endif()
endfunction()

set(work ${PROGRAM}.text-check)
file(MAKE_DIRECTORY ${work})

# The section and where it starts.
run(${work}/headers ${OBJDUMP} -h -w ${PROGRAM})
file(STRINGS ${work}/headers header REGEX " ${section} ")
if(NOT header)
  fail("no section ${section}")
endif()
string(REGEX MATCH " ${section} +[0-9a-f]+ +([0-9a-f]+)" _ "${header}")
math(EXPR misaligned "0x${CMAKE_MATCH_1} % 0x10000")
if(NOT misaligned EQUAL 0)
  fail("${section} starts at 0x${CMAKE_MATCH_1}, not on a 64 KiB boundary")
endif()

# The libraries' own functions in their namespace: defined there, neither weak nor common copies.
string(REPLACE "," ";" libraries "${LIBRARIES}")
run(${work}/library ${NM} --defined-only ${libraries})
file(STRINGS ${work}/library own REGEX "^[0-9a-f]+ [Tt] ${in_namespace}")
list(TRANSFORM own REPLACE "^[0-9a-f]+ [Tt] " "")
list(REMOVE_DUPLICATES own)
if(NOT own)
  fail("the libraries ${LIBRARIES} define no function in platform::webview")
endif()

# The program's functions in the section, and its functions of the namespace, each with its section.
run(${work}/symbols ${OBJDUMP} -t -w ${PROGRAM})
set(function_line "^[0-9a-f]+ ......F ([^ \t]+)\t[0-9a-f]+ +(\\.hidden +)?([^ ]+)$")
file(STRINGS ${work}/symbols in_section REGEX "F ${section}\t")
file(STRINGS ${work}/symbols of_namespace REGEX "F [^ \t]+\t[0-9a-f]+ +(\\.hidden +)?${in_namespace}")
set(inside 0)
set(strangers "")
foreach(line IN LISTS in_section)
  if(line MATCHES "${function_line}")
    set(symbol ${CMAKE_MATCH_3})
    if(NOT symbol MATCHES "8platform7webview")
      list(APPEND strangers ${symbol})
    endif()
  endif()
endforeach()
set(stayed "")
foreach(line IN LISTS of_namespace)
  if(line MATCHES "${function_line}")
    set(symbol ${CMAKE_MATCH_3})
    if(CMAKE_MATCH_1 STREQUAL section)
      math(EXPR inside "${inside} + 1")
    elseif(symbol IN_LIST own)
      list(APPEND stayed "${symbol} (in ${CMAKE_MATCH_1})")
    endif()
  endif()
endforeach()
file(REMOVE_RECURSE ${work})

# Fails naming how many symbols a list holds and the first ten of them.
function(fail_listing symbols text)
  list(LENGTH symbols count)
  list(SUBLIST symbols 0 10 shown)
  list(JOIN shown "\n  " shown)
  fail("${count} ${text}, e.g.\n  ${shown}")
endfunction()

if(stayed)
  fail_listing("${stayed}" "of the web-view libraries' functions are outside ${section}")
endif()
if(strangers)
  fail_listing("${strangers}" "functions outside platform::webview are in ${section}")
endif()
if(inside EQUAL 0)
  fail("${section} holds none of the web-view libraries' functions")
endif()
