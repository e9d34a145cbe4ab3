# Makes one installed document: a manual page from its scdoc source, or any
# text, compressed with gzip -9n (no name or time stamp, so the same source
# gives the same bytes). Run with cmake -P.
#
#   INPUT    the source: a configured .scd file, or any text
#   OUTPUT   the .gz file to write; replaced only once complete
#   SCDOC    the scdoc program, for a manual page; unset for plain text
#   GZIP     the gzip program
cmake_minimum_required(VERSION 3.25)

foreach(var INPUT OUTPUT GZIP)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "${var} is required")
    endif()
endforeach()

set(text "${OUTPUT}.text")
if(DEFINED SCDOC)
    execute_process(COMMAND "${SCDOC}" INPUT_FILE "${INPUT}" OUTPUT_VARIABLE roff
        ERROR_VARIABLE problem RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "scdoc failed on ${INPUT} (${status}): ${problem}")
    endif()
    # Commands, file names and column names are copied from the page as they
    # are: none may be split with a hyphen at the end of a line.
    string(REGEX REPLACE "(\n\\.TH [^\n]*\n)" "\\1.nh\n" roff "${roff}")
    file(WRITE "${text}" "${roff}")
else()
    file(COPY_FILE "${INPUT}" "${text}")
endif()

execute_process(COMMAND "${GZIP}" -9n -c "${text}" OUTPUT_FILE "${OUTPUT}.partial"
    RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    file(REMOVE "${OUTPUT}.partial")
    message(FATAL_ERROR "gzip failed on ${text} (${status})")
endif()
file(RENAME "${OUTPUT}.partial" "${OUTPUT}")
