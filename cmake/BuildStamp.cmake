# romvise_build_stamp(<source-dir> <date-var> <time-var>)
# The build date ("%Y-%m-%d") and time ("%H:%M:%S", UTC) the version display
# shows. They come from SOURCE_DATE_EPOCH when it is set (as reproducible
# package builds set it), else from the commit time of the checkout's HEAD, else
# (a source tree without git metadata) from the fixed epoch 0, shown as
# 1970-01-01 00:00:00. So the stamp names what was built, not when: re-running a
# configure leaves it unchanged, and two builds of one commit are alike.
function(romvise_build_stamp source_dir date_var time_var)
  set(epoch "$ENV{SOURCE_DATE_EPOCH}")
  if(NOT epoch MATCHES "^[0-9]+$")
    set(epoch 0)
    find_package(Git QUIET)
    if(GIT_FOUND)
      execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
                      WORKING_DIRECTORY ${source_dir} OUTPUT_VARIABLE commit_time
                      RESULT_VARIABLE commit_result OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      if(commit_result EQUAL 0 AND commit_time MATCHES "^[0-9]+$")
        set(epoch "${commit_time}")
      endif()
    endif()
  endif()
  # string(TIMESTAMP) formats SOURCE_DATE_EPOCH when it is set rather than the
  # time of day; it is set for the two calls only.
  set(outer_epoch "$ENV{SOURCE_DATE_EPOCH}")
  set(outer_epoch_defined FALSE)
  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(outer_epoch_defined TRUE)
  endif()
  set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
  string(TIMESTAMP stamp_date "%Y-%m-%d" UTC)
  string(TIMESTAMP stamp_time "%H:%M:%S" UTC)
  if(outer_epoch_defined)
    set(ENV{SOURCE_DATE_EPOCH} "${outer_epoch}")
  else()
    unset(ENV{SOURCE_DATE_EPOCH})
  endif()
  set(${date_var} "${stamp_date}" PARENT_SCOPE)
  set(${time_var} "${stamp_time}" PARENT_SCOPE)
endfunction()
