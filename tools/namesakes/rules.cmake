# The namesakes object library: one generator run, linked by every host
# program that must catch a plug-in binding to the host's objects (sybhost
# and the interposition test). Link `sq_namesakes` and export the names:
# -rdynamic, or the linker option in SQ_NAMESAKES_DYNAMIC_LIST_FLAG to
# export only them.
set(SQ_NAMESAKES_DIR ${PROJECT_BINARY_DIR}/namesakes)
set(SQ_NAMESAKES_C ${SQ_NAMESAKES_DIR}/namesakes_gen.c)
set(SQ_NAMESAKES_LIST ${SQ_NAMESAKES_DIR}/namesakes.dynlist)
file(MAKE_DIRECTORY ${SQ_NAMESAKES_DIR})
add_custom_command(
  OUTPUT ${SQ_NAMESAKES_C} ${SQ_NAMESAKES_LIST}
  COMMAND ${CMAKE_COMMAND} -DMAP=${PROJECT_SOURCE_DIR}/src/exports.map -DLIBRARY=$<TARGET_FILE:SybQuenda>
          -DNM=${CMAKE_NM} -DOUT_C=${SQ_NAMESAKES_C} -DOUT_LIST=${SQ_NAMESAKES_LIST}
          -P ${CMAKE_CURRENT_LIST_DIR}/generate.cmake
  DEPENDS SybQuenda ${PROJECT_SOURCE_DIR}/src/exports.map ${CMAKE_CURRENT_LIST_DIR}/generate.cmake
  COMMENT "Generating the namesakes of the plug-in's exported names"
  VERBATIM)
# Built only for the programs that link it: a build without the plug-in (the
# fuzz targets) must not need the plug-in to generate it.
add_library(sq_namesakes OBJECT EXCLUDE_FROM_ALL ${SQ_NAMESAKES_C} ${CMAKE_CURRENT_LIST_DIR}/namesakes.c)
target_include_directories(sq_namesakes PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_compile_options(sq_namesakes PRIVATE ${SQ_WARNINGS})
set(SQ_NAMESAKES_DYNAMIC_LIST_FLAG "LINKER:--dynamic-list=${SQ_NAMESAKES_LIST}")
