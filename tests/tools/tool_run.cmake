# Runs the sweep tool: a rendered sweep recorded as a capture, then that capture
# replayed. Either run writes a panorama and exits 0, or says why not, exits 1 and
# writes none; then a small default sweep whose thumbnail must follow the
# panorama's order. Called with TOOL, PROBE, SAMPLE and DIR.
file(REMOVE_RECURSE ${DIR})
file(MAKE_DIRECTORY ${DIR})

function(check_run name rc out err pano)
  if(rc EQUAL 0)
    if(NOT EXISTS ${pano})
      message(FATAL_ERROR "${name}: exit 0 without ${pano}")
    endif()
  elseif(rc EQUAL 1)
    if(EXISTS ${pano})
      message(FATAL_ERROR "${name}: failed yet wrote ${pano}")
    endif()
    if(NOT err MATCHES "no panorama written: the finish returned")
      message(FATAL_ERROR "${name}: no reason given:\n${err}")
    endif()
  else()
    message(FATAL_ERROR "${name}: exit ${rc}\n${out}\n${err}")
  endif()
  if(NOT out MATCHES "finish command returned")
    message(FATAL_ERROR "${name}: the finish's code is not reported:\n${out}")
  endif()
endfunction()

execute_process(COMMAND ${TOOL} ${SAMPLE} --sweep 30 --speed 60 --frame 640x360
  --preview 320x180 --bar-height 60 --record ${DIR}/rec -o ${DIR}/rendered.jpg
  --truth ${DIR}/truth.png -q
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
check_run(rendered "${rc}" "${out}" "${err}" ${DIR}/rendered.jpg)
if(NOT EXISTS ${DIR}/truth.png OR NOT EXISTS ${DIR}/rec/frames.txt OR NOT EXISTS ${DIR}/rec/gyro.txt)
  message(FATAL_ERROR "rendered: ground truth or recording missing\n${out}\n${err}")
endif()
string(REGEX MATCH "sweep: ([0-9]+) frames, ([0-9]+) gyroscope" m1 "${out}")
set(frames ${CMAKE_MATCH_1})
set(samples ${CMAKE_MATCH_2})
string(REGEX MATCH "recorded capture: [^ ]+ \\(([0-9]+) frames\\)" m2 "${out}")
if(NOT frames OR NOT CMAKE_MATCH_1 EQUAL frames)
  message(FATAL_ERROR "rendered: ${frames} frames rendered, ${CMAKE_MATCH_1} recorded\n${out}")
endif()

execute_process(COMMAND ${TOOL} --replay ${DIR}/rec --preview 320x180 --bar-height 60
  -o ${DIR}/replayed.jpg -q
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
check_run(replayed "${rc}" "${out}" "${err}" ${DIR}/replayed.jpg)
if(NOT out MATCHES "sweep: ${frames} frames, ${samples} gyroscope samples")
  message(FATAL_ERROR "replayed: not the recorded ${frames} frames and ${samples} samples\n${out}")
endif()

# The default sweep at small frames: the thumbnail shows the scene the right way
# round, its columns in the panorama's order rather than turned.
execute_process(COMMAND ${TOOL} ${SAMPLE} --frame 320x180 --preview 320x180 --bar-height 60
  -o ${DIR}/small.jpg --thumbnail ${DIR}/small_thumbnail.png -q
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT EXISTS ${DIR}/small_thumbnail.png)
  message(FATAL_ERROR "small sweep: exit ${rc}\n${out}\n${err}")
endif()
execute_process(COMMAND ${PROBE} ${DIR}/small_thumbnail.png ${DIR}/small.jpg
  OUTPUT_VARIABLE probe RESULT_VARIABLE prc)
if(NOT prc EQUAL 0 OR NOT probe MATCHES "as-is (-?[0-9]+) turned (-?[0-9]+)"
   OR CMAKE_MATCH_1 LESS 700 OR NOT CMAKE_MATCH_2 LESS 300)
  message(FATAL_ERROR "small sweep: the thumbnail is not in the panorama's order: ${probe}")
endif()

# No working block: the library's heap serves the same small sweep.
execute_process(COMMAND ${TOOL} ${SAMPLE} --frame 320x180 --preview 320x180 --bar-height 60
  --work-mb 0 -o ${DIR}/heap.jpg --thumbnail ${DIR}/heap_thumbnail.png -q
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT EXISTS ${DIR}/heap.jpg)
  message(FATAL_ERROR "sweep without a working block: exit ${rc}\n${out}\n${err}")
endif()

# Bad input: a usage error, not a library run.
execute_process(COMMAND ${TOOL} ${DIR}/missing.jpg RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT rc EQUAL 2 OR NOT err MATCHES "cannot open")
  message(FATAL_ERROR "missing input: exit ${rc}: ${err}")
endif()
execute_process(COMMAND ${TOOL} ${SAMPLE} --frame-format 0x999 RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
if(NOT rc EQUAL 2)
  message(FATAL_ERROR "unserved format accepted: exit ${rc}")
endif()
