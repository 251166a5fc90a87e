# Copies the debug information of a linked library into a tree laid out as
# under /usr/lib/debug: .build-id/<first two hex digits>/<rest>.debug, the
# path gdb, debuginfod clients and core-dump tools derive from the library's
# build ID. The tree is made afresh on every link, so an old build ID never
# lingers in it.
#   cmake -DOBJCOPY=... -DREADELF=... -DLIBRARY=<linked library> -DTREE=<dir> -P split_debug.cmake
foreach(var OBJCOPY READELF LIBRARY TREE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "split_debug.cmake needs -D${var}=...")
  endif()
endforeach()
execute_process(COMMAND "${READELF}" -n "${LIBRARY}" OUTPUT_VARIABLE notes RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT notes MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
  message(FATAL_ERROR "${LIBRARY} has no build ID (link it with -Wl,--build-id)")
endif()
set(dir "${TREE}/.build-id/${CMAKE_MATCH_1}")
set(file "${dir}/${CMAKE_MATCH_2}.debug")
file(REMOVE_RECURSE "${TREE}")
file(MAKE_DIRECTORY "${dir}")
execute_process(COMMAND "${OBJCOPY}" --only-keep-debug "${LIBRARY}" "${file}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "copying the debug information of ${LIBRARY} failed")
endif()
# The debug file is data, not a program.
file(CHMOD "${file}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
