# Recorded captures replayed to the same bytes. The host's sweep tool (HOST) renders
# a small sweep of the sample, records it (frames and previews as PPM) and writes the
# raw panorama and thumbnail; its replay of the recording must give the run's bytes.
# With TOOL (a tool of another build, run through EMULATOR, a comma-separated
# command) that tool's replay must give the same bytes too. A second capture passes
# a face pasted on the sample (PASTE) when the face photograph is there.
# Called with HOST, PASTE, SAMPLE, DATA, DIR and optionally TOOL, EMULATOR; each
# capture's folder is removed when its bytes agree. The face photograph comes from
# the test data (PLN_TEST_DATA, else DATA).
if(DEFINED ENV{PLN_TEST_DATA} AND NOT "$ENV{PLN_TEST_DATA}" STREQUAL "")
  set(DATA $ENV{PLN_TEST_DATA})
endif()
set(FACE ${DATA}/faces/astronaut.png)
file(REMOVE_RECURSE ${DIR})
file(MAKE_DIRECTORY ${DIR})
string(REPLACE "," ";" emulator "${EMULATOR}")
set(sweep --sweep 90 --speed 45 --bar-height 60 --raw -q)

function(run name)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${name}: exit ${rc}\n${out}\n${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

# Fails unless the two files hold the same bytes; names the first byte that differs.
function(same_bytes what a b)
  file(SIZE ${a} na)
  file(SIZE ${b} nb)
  file(SHA256 ${a} ha)
  file(SHA256 ${b} hb)
  if(NOT na EQUAL nb)
    message(FATAL_ERROR "${what}: ${na} bytes in ${a}, ${nb} in ${b}")
  endif()
  if(NOT ha STREQUAL hb)
    # The first differing 4 KiB block, then the byte in it.
    set(at 0)
    while(at LESS na)
      file(READ ${a} ba OFFSET ${at} LIMIT 4096 HEX)
      file(READ ${b} bb OFFSET ${at} LIMIT 4096 HEX)
      if(NOT ba STREQUAL bb)
        break()
      endif()
      math(EXPR at "${at} + 4096")
    endwhile()
    string(LENGTH "${ba}" len)
    set(i 0)
    while(i LESS len)
      string(SUBSTRING "${ba}" ${i} 2 ca)
      string(SUBSTRING "${bb}" ${i} 2 cb)
      if(NOT ca STREQUAL cb)
        break()
      endif()
      math(EXPR i "${i} + 2")
    endwhile()
    math(EXPR byte "${at} + ${i} / 2")
    message(FATAL_ERROR "${what}: ${a} and ${b} differ first at byte ${byte} (0x${ca} 0x${cb})")
  endif()
endfunction()

function(capture name world)
  set(d ${DIR}/${name})
  file(MAKE_DIRECTORY ${d})
  run(${name}-recorded ${HOST} ${world} ${sweep} --frame 640x360 --preview 320x180
    --record ${d}/rec --record-format ppm -o ${d}/run.raw --thumbnail ${d}/run_thumbnail.raw)
  if(NOT out MATCHES "panorama: .*raw")
    message(FATAL_ERROR "${name}: the recorded run wrote no panorama\n${out}")
  endif()
  run(${name}-replayed ${HOST} --replay ${d}/rec ${sweep}
    -o ${d}/host.raw --thumbnail ${d}/host_thumbnail.raw)
  same_bytes("${name}: the host's replay and its recorded run" ${d}/run.raw ${d}/host.raw)
  same_bytes("${name}: the host's replay and its recorded run, thumbnail"
    ${d}/run_thumbnail.raw ${d}/host_thumbnail.raw)
  if(TOOL)
    run(${name}-other ${emulator} ${TOOL} --replay ${d}/rec ${sweep}
      -o ${d}/other.raw --thumbnail ${d}/other_thumbnail.raw)
    same_bytes("${name}: the panorama here and on the host" ${d}/host.raw ${d}/other.raw)
    same_bytes("${name}: the thumbnail here and on the host"
      ${d}/host_thumbnail.raw ${d}/other_thumbnail.raw)
  endif()
  message(STATUS "${name}: the same bytes")
  file(REMOVE_RECURSE ${d})
endfunction()

capture(street ${SAMPLE})
if(EXISTS ${FACE})
  # The head and shoulders of the photograph, 14 degrees wide in the sweep's middle.
  run(face-world ${PASTE} ${SAMPLE} ${FACE} ${DIR}/face_world.ppm 172 70 283 330 45 14)
  capture(face ${DIR}/face_world.ppm)
  file(REMOVE ${DIR}/face_world.ppm)
else()
  message(STATUS "face photograph ${FACE} absent: the face capture is skipped")
endif()
