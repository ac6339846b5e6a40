# Merges the raw profiles the test run left in PROFILES and writes, into OUT, the summary of
# SOURCES (summary.txt, also printed) and the annotated sources with every region and branch count
# (html/), for reading the branches that no test reached. OBJECTS: the instrumented executables,
# and SOURCES: the folders reported, each separated by "|".
file(GLOB profiles "${PROFILES}/*.profraw")
if(NOT profiles)
  message(FATAL_ERROR "no profiles in ${PROFILES}: run the test suite of the coverage preset first")
endif()
file(MAKE_DIRECTORY "${OUT}")
execute_process(COMMAND "${PROFDATA}" merge -sparse ${profiles} -o "${OUT}/coverage.profdata"
  COMMAND_ERROR_IS_FATAL ANY)
file(REMOVE ${profiles})  # the next run's report counts only the next run

string(REPLACE "|" ";" OBJECTS "${OBJECTS}")
string(REPLACE "|" ";" SOURCES "${SOURCES}")
set(objects "")
list(GET OBJECTS 0 first)
list(REMOVE_AT OBJECTS 0)
foreach(object IN LISTS OBJECTS)
  list(APPEND objects "-object=${object}")
endforeach()

execute_process(
  COMMAND "${COV}" report "${first}" ${objects} "-instr-profile=${OUT}/coverage.profdata"
    ${SOURCES}
  OUTPUT_FILE "${OUT}/summary.txt"
  COMMAND_ERROR_IS_FATAL ANY)
execute_process(
  COMMAND "${COV}" show "${first}" ${objects} "-instr-profile=${OUT}/coverage.profdata"
    -format=html -show-branches=count -show-line-counts-or-regions
    "-output-dir=${OUT}/html" ${SOURCES}
  COMMAND_ERROR_IS_FATAL ANY)
file(READ "${OUT}/summary.txt" summary)
message("${summary}\nAnnotated sources: ${OUT}/html/index.html")
