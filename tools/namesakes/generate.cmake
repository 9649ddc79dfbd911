# Turns the plug-in's export map into namesakes (see namesakes.h):
#   cmake -DMAP=src/exports.map -DLIBRARY=libSybQuenda.so -DNM=nm
#         -DOUT_C=namesakes_gen.c -DOUT_LIST=namesakes.dynlist -P generate.cmake
# The names come from the map; whether each is a function or a variable, and
# a variable's size, come from the built library's dynamic symbol table, so a
# namesake is the same kind of object as what it stands for. Names the
# library does not define are left out, and so is `main`.
foreach(v MAP LIBRARY NM OUT_C OUT_LIST)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "namesakes: ${v} is not set")
  endif()
endforeach()

file(READ "${MAP}" map)
string(FIND "${map}" "global:" from)
string(FIND "${map}" "local:" to)
if(from LESS 0 OR to LESS from)
  message(FATAL_ERROR "namesakes: ${MAP} has no global: ... local: section")
endif()
math(EXPR from "${from} + 7")
math(EXPR len "${to} - ${from}")
string(SUBSTRING "${map}" ${from} ${len} section)
string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*" names "${section}")
list(REMOVE_DUPLICATES names)

execute_process(COMMAND "${NM}" -D --defined-only -S "${LIBRARY}"
                OUTPUT_VARIABLE symbols RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "namesakes: ${NM} ${LIBRARY} failed: ${err}")
endif()
string(REPLACE "\n" ";" lines "${symbols}")
foreach(line IN LISTS lines)
  # "ADDRESS [SIZE] TYPE NAME[@VERSION]"
  if(line MATCHES "^[0-9a-f]+ ([0-9a-f]+ )?([A-Za-z]) ([A-Za-z_][A-Za-z0-9_]*)")
    set(kind_${CMAKE_MATCH_3} "${CMAKE_MATCH_2}")
    string(STRIP "${CMAKE_MATCH_1}" size_hex)
    set(size_${CMAKE_MATCH_3} "${size_hex}")
  endif()
endforeach()

set(defs "")
set(table "")
set(dynlist "{\n")
set(index 0)
set(calls 0)
foreach(name IN LISTS names)
  if(name STREQUAL "main" OR NOT DEFINED kind_${name})
    continue()
  endif()
  string(APPEND dynlist "  ${name};\n")
  if(kind_${name} MATCHES "^[TtWwi]$")
    string(APPEND defs "long ${name}(void) { sq_namesake_ran(${index}); return 0; }\n")
    string(APPEND table "    {\"${name}\", 1, ${calls}, NULL, 0},\n")
    math(EXPR calls "${calls} + 1")
  else()
    set(size 16)
    if(NOT size_${name} STREQUAL "")
      math(EXPR size "0x${size_${name}}")
    endif()
    # Whole canary rows, never smaller than the library's object, so a
    # plug-in writing the object whole damages only the namesake.
    math(EXPR rows "(${size} + 15) / 16")
    if(rows LESS 1)
      set(rows 1)
    endif()
    math(EXPR size "${rows} * 16")
    string(REPEAT "SQ_NAMESAKE_CANARY16, " ${rows} fill)
    string(APPEND defs "__attribute__((aligned(16))) unsigned char ${name}[${size}] = {${fill}};\n")
    string(APPEND table "    {\"${name}\", 0, 0, ${name}, sizeof ${name}},\n")
  endif()
  math(EXPR index "${index} + 1")
endforeach()
string(APPEND dynlist "};\n")
if(index EQUAL 0)
  message(FATAL_ERROR "namesakes: no name of ${MAP} is defined by ${LIBRARY}")
endif()
if(calls EQUAL 0)
  set(calls 1)
endif()

file(WRITE "${OUT_C}.tmp"
"/* Generated from ${MAP} by tools/namesakes/generate.cmake; do not edit. */
#include \"namesakes.h\"

/* Arguments are ignored and the result is 0: the call itself is the finding. */
${defs}
volatile unsigned long sq_namesake_calls[${calls}];

const struct sq_namesake sq_namesakes[] = {
${table}};
const size_t sq_namesake_count = ${index};
")
file(WRITE "${OUT_LIST}.tmp" "${dynlist}")
# Unchanged outputs keep their time stamps, so a relinked library whose names
# did not change rebuilds nothing.
file(COPY_FILE "${OUT_C}.tmp" "${OUT_C}" ONLY_IF_DIFFERENT)
file(COPY_FILE "${OUT_LIST}.tmp" "${OUT_LIST}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT_C}.tmp" "${OUT_LIST}.tmp")
