# Compares the functions the shared library exports with the functions the
# public header declares. Usage:
#   cmake -DLIB=<libtolve.so> -DHEADER=<tolve.h> -P check_exports.cmake
# Fails, listing the names, when a declared function is not exported or an
# exported function is not declared (an internal symbol leaking out).
if(NOT LIB OR NOT HEADER)
  message(FATAL_ERROR "usage: cmake -DLIB=<library> -DHEADER=<header> -P check_exports.cmake")
endif()

find_program(NM_TOOL NAMES nm)
if(NOT NM_TOOL)
  message(FATAL_ERROR "nm not found")
endif()

execute_process(COMMAND ${NM_TOOL} -D --defined-only ${LIB}
                OUTPUT_VARIABLE nm_out RESULT_VARIABLE nm_rc ERROR_VARIABLE nm_err)
if(NOT nm_rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}: ${nm_err}")
endif()

# Every defined dynamic symbol counts: functions ("T") must match the header,
# and anything else exported (weak template instantiations, data, type info)
# is a leak of internals.
set(exported "")
set(leaked "")
string(REPLACE "\n" ";" nm_lines "${nm_out}")
foreach(line IN LISTS nm_lines)
  if(line MATCHES "^[0-9a-fA-F]+ T ([A-Za-z_][A-Za-z0-9_]*)$")
    list(APPEND exported "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^[0-9a-fA-F]* *[A-Za-z] (.+)$")
    list(APPEND leaked "${CMAKE_MATCH_1}")
  endif()
endforeach()

# Declared functions: every "TOLVE_API <type> <name>(" in the header, where
# the declaration may wrap over several lines and the return type may be a
# pointer. Comments are removed first so commented-out text cannot count.
file(READ ${HEADER} header)
string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" " " header "${header}")
string(REGEX REPLACE "//[^\n]*" " " header "${header}")
# Preprocessor lines (the macro's own definition among them) declare nothing.
string(REGEX REPLACE "(^|\n)[ \t]*#[^\n]*" "\\1" header "${header}")
string(REPLACE "\n" " " header "${header}")
string(REGEX MATCHALL "TOLVE_API[^;(]*\\(" decls "${header}")
set(declared "")
foreach(decl IN LISTS decls)
  if(decl MATCHES "([A-Za-z_][A-Za-z0-9_]*)[ \t]*\\($")
    list(APPEND declared "${CMAKE_MATCH_1}")
  endif()
endforeach()

list(REMOVE_DUPLICATES exported)
list(REMOVE_DUPLICATES declared)
set(missing ${declared})
list(REMOVE_ITEM missing ${exported})
set(extra ${exported})
list(REMOVE_ITEM extra ${declared})

list(LENGTH declared n_declared)
list(LENGTH exported n_exported)
message(STATUS "declared ${n_declared} functions, exported ${n_exported}")
set(failed FALSE)
if(missing)
  list(SORT missing)
  string(REPLACE ";" " " missing_text "${missing}")
  message(SEND_ERROR "declared in the header but not exported: ${missing_text}")
  set(failed TRUE)
endif()
if(extra)
  list(SORT extra)
  string(REPLACE ";" " " extra_text "${extra}")
  message(SEND_ERROR "exported but not declared in the header: ${extra_text}")
  set(failed TRUE)
endif()
if(leaked)
  list(LENGTH leaked n_leaked)
  list(SUBLIST leaked 0 10 first_leaked)
  string(REPLACE ";" " " leaked_text "${first_leaked}")
  message(SEND_ERROR "${n_leaked} other symbols exported, among them: ${leaked_text}")
  set(failed TRUE)
endif()
if(failed)
  message(FATAL_ERROR "exported symbols do not match the header")
endif()
