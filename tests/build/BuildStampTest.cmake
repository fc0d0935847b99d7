# The build date and time come from SOURCE_DATE_EPOCH, else from the commit,
# else from epoch 0; never from the time of the configure.
include(${STAMP_MODULE})

function(expect_stamp what source_dir expected)
  romvise_build_stamp(${source_dir} date time)
  if(NOT "${date} ${time}" STREQUAL "${expected}")
    message(FATAL_ERROR "${what}: stamp is '${date} ${time}', expected '${expected}'")
  endif()
endfunction()

file(REMOVE_RECURSE ${SCRATCH})
file(MAKE_DIRECTORY ${SCRATCH}/plain ${SCRATCH}/checkout)
# Keep git from finding the repository the build tree lies in.
set(ENV{GIT_CEILING_DIRECTORIES} ${SCRATCH})
unset(ENV{SOURCE_DATE_EPOCH})

expect_stamp("a tree without git metadata" ${SCRATCH}/plain "1970-01-01 00:00:00")

find_package(Git QUIET)
if(NOT GIT_FOUND)
  # Without git no checkout can be made; SOURCE_DATE_EPOCH is checked alone.
  set(ENV{SOURCE_DATE_EPOCH} 1700000000)
  expect_stamp("SOURCE_DATE_EPOCH" ${SCRATCH}/plain "2023-11-14 22:13:20")
  file(REMOVE_RECURSE ${SCRATCH})
  return()
endif()
set(ENV{GIT_COMMITTER_DATE} "@1234567890 +0500")
set(ENV{GIT_AUTHOR_DATE} "@1000000000 +0000")
foreach(step "init -q" "-c user.name=t -c user.email=t@t commit -q --allow-empty -m stamp")
  separate_arguments(arguments UNIX_COMMAND "${step}")
  execute_process(COMMAND ${GIT_EXECUTABLE} ${arguments} WORKING_DIRECTORY ${SCRATCH}/checkout
                  RESULT_VARIABLE result OUTPUT_QUIET)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "git ${step} failed")
  endif()
endforeach()
expect_stamp("a checkout" ${SCRATCH}/checkout "2009-02-13 23:31:30")

set(ENV{SOURCE_DATE_EPOCH} 1700000000)
expect_stamp("SOURCE_DATE_EPOCH in a checkout" ${SCRATCH}/checkout "2023-11-14 22:13:20")
if(NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "1700000000")
  message(FATAL_ERROR "the stamp changed the caller's SOURCE_DATE_EPOCH")
endif()
file(REMOVE_RECURSE ${SCRATCH})
