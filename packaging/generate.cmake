# Runs the built quellar to write its manual page (gzipped, reproducibly) and
# its shell completions. Invoked after the quellar target is built:
#   cmake -DQUELLAR=<binary> -DOUT=<dir> -P generate.cmake
file(MAKE_DIRECTORY "${OUT}")
foreach(pair "help-man;quellar.1" "completion-script-bash;quellar.bash" "completion-script-zsh;_quellar")
  list(GET pair 0 flag)
  list(GET pair 1 name)
  execute_process(COMMAND "${QUELLAR}" "--${flag}"
    OUTPUT_FILE "${OUT}/${name}.tmp" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${QUELLAR} --${flag} failed: ${rc}")
  endif()
  file(SIZE "${OUT}/${name}.tmp" size)
  if(size EQUAL 0)
    message(FATAL_ERROR "${QUELLAR} --${flag} wrote nothing")
  endif()
  file(RENAME "${OUT}/${name}.tmp" "${OUT}/${name}")
endforeach()
foreach(page quellar.1 quellar-adjust.1 changelog)
  if(EXISTS "${OUT}/${page}")
    # -n: no name or time stamp in the header, so the output is reproducible.
    execute_process(COMMAND gzip -9n -c "${OUT}/${page}" OUTPUT_FILE "${OUT}/${page}.gz" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "gzip ${page} failed: ${rc}")
    endif()
  endif()
endforeach()
