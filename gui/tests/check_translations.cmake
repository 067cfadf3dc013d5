# Runs lupdate over the window's sources into copies of its .ts files and fails on any
# caption without a translation (new or unfinished) or any translation no caption uses.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
file(GLOB ts_files ${TS_DIR}/*.ts)
set(failed "")
foreach(ts ${ts_files})
  get_filename_component(name ${ts} NAME)
  file(COPY ${ts} DESTINATION ${WORK})
  execute_process(
    COMMAND ${LUPDATE} ${SOURCES} -I ${INCLUDE} -tr-function-alias tr+=Caption -locations none -ts ${WORK}/${name}
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "lupdate failed on ${name}: ${err}")
  endif()
  file(READ ${WORK}/${name} text)
  string(REGEX MATCHALL "<source>[^<]*</source>\n *<translation type=\"(unfinished|vanished|obsolete)\"" missing "${text}")
  if(missing)
    list(JOIN missing "\n" shown)
    string(APPEND failed "${name}:\n${shown}\n")
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "captions without a translation, or translations no caption uses "
                      "(run the tamblin_gui_lupdate target, then translate):\n${failed}")
endif()
message(STATUS "every caption is translated in ${TS_DIR}")
