# The sweep tool against the stand-in exports: the images and commands it sends,
# and what it writes from the library's answers. Called with TOOL, PROBE, SAMPLE and DIR.
file(REMOVE_RECURSE ${DIR})
file(MAKE_DIRECTORY ${DIR})
set(args ${SAMPLE} --sweep 20 --speed 60 --frame 320x180 --preview 160x90)

function(run mode)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env PLN_STUB_MODE=${mode} ${TOOL} ${args} ${ARGN}
    -o ${DIR}/${mode}/panorama.jpg --thumbnail ${DIR}/${mode}/thumbnail.png
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(rc ${rc} PARENT_SCOPE)
  set(out "${out}" PARENT_SCOPE)
  set(err "${err}" PARENT_SCOPE)
endfunction()

# A result: panorama and thumbnail written, every frame well formed, every sample
# pushed from the sensor thread, stop before finish.
file(MAKE_DIRECTORY ${DIR}/ok ${DIR}/fail ${DIR}/refuse)
run(ok)
if(NOT rc EQUAL 0 OR NOT EXISTS ${DIR}/ok/panorama.jpg OR NOT EXISTS ${DIR}/ok/thumbnail.png)
  message(FATAL_ERROR "ok: exit ${rc}\n${out}\n${err}")
endif()
if(NOT out MATCHES "panorama: [^\n]*\\(128x64\\)")
  message(FATAL_ERROR "ok: not the library's result\n${out}")
endif()
string(REGEX MATCH "sweep: ([0-9]+) frames, ([0-9]+) gyroscope" m "${out}")
set(frames ${CMAKE_MATCH_1})
set(samples ${CMAKE_MATCH_2})
if(NOT err MATCHES "stub: frames ${frames} bad 0 pushes ${samples} wrong 0 stop-first 1")
  message(FATAL_ERROR "ok: ${frames} frames and ${samples} samples expected\n${err}")
endif()
if(NOT err MATCHES "moving too fast")
  message(FATAL_ERROR "ok: the hint is not shown\n${err}")
endif()

# The thumbnail comes mirrored (its left half empty) and is written the right way
# round: the covered part on the left, once, however often the library was called
# after its last recomposition.
execute_process(COMMAND ${PROBE} ${DIR}/ok/thumbnail.png OUTPUT_VARIABLE probe RESULT_VARIABLE prc)
if(NOT prc EQUAL 0 OR NOT probe MATCHES "left ([0-9]+) right ([0-9]+)"
   OR NOT CMAKE_MATCH_1 GREATER 40 OR NOT CMAKE_MATCH_2 EQUAL 0)
  message(FATAL_ERROR "ok: the thumbnail is not written the right way round: ${probe}")
endif()

# The finish fails: its code is reported, no panorama, the thumbnail still written.
run(fail)
if(NOT rc EQUAL 1 OR EXISTS ${DIR}/fail/panorama.jpg OR NOT EXISTS ${DIR}/fail/thumbnail.png)
  message(FATAL_ERROR "fail: exit ${rc}\n${out}\n${err}")
endif()
if(NOT out MATCHES "finish command returned 2" OR NOT err MATCHES "no panorama written")
  message(FATAL_ERROR "fail: the finish's code is not reported\n${out}\n${err}")
endif()

# Every call refused: nothing written, the reason given.
run(refuse)
if(NOT rc EQUAL 1 OR EXISTS ${DIR}/refuse/panorama.jpg OR EXISTS ${DIR}/refuse/thumbnail.png)
  message(FATAL_ERROR "refuse: exit ${rc}\n${out}\n${err}")
endif()
if(NOT err MATCHES "refused the first preview frame with code 2")
  message(FATAL_ERROR "refuse: no reason given\n${err}")
endif()

# The capture mode: previews alone go to PLN_Process, and a frame of the planned
# size comes through PLN_Capture each time the library asks, and only then.
run(ok --mode 4)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "capture mode: exit ${rc}\n${out}\n${err}")
endif()
string(REGEX MATCH "stub: captures ([0-9]+) of ([0-9]+) asked bad ([0-9]+)" m "${err}")
if(NOT m OR CMAKE_MATCH_1 EQUAL 0 OR NOT CMAKE_MATCH_1 EQUAL CMAKE_MATCH_2
   OR NOT CMAKE_MATCH_3 EQUAL 0)
  message(FATAL_ERROR "capture mode: frames not captured as asked\n${err}")
endif()
set(captured ${CMAKE_MATCH_1})
if(NOT err MATCHES "stub: frames [0-9]+ bad 0 " OR NOT out MATCHES "frames captured: ${captured}\n")
  message(FATAL_ERROR "capture mode: a full frame went to PLN_Process, or the count is not shown\n${out}\n${err}")
endif()
