# Regenerates the built-in resources' data beside the build and fails when
# the committed content/builtin_data.cpp differs from it.
execute_process(COMMAND ${PYTHON} ${SCRIPT} --output ${OUT} RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "pack_resources.py failed: ${result}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUT} ${COMMITTED} RESULT_VARIABLE differs)
if(NOT differs EQUAL 0)
  message(FATAL_ERROR "content/builtin_data.cpp differs from what content/resources/pack_resources.py writes; run the script and commit its output")
endif()
