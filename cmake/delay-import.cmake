# Delay-load import libraries for the Windows system libraries that are not
# among Windows' KnownDLLs (bcrypt.dll, crypt32.dll, ...). A program imports
# such a library by name, and the loader looks for it first in the program's
# own folder before main runs: an installer that starts its helper from a
# temporary folder that others can write would load a library planted there
# under that name, with full rights. Through these import libraries the
# library is loaded at its first use instead, after the program has limited
# its library search to the system folder (platform/dll_search.hpp).
#
# kavrel_delay_import_library(<name> <out-var>): the path of
# lib<name>_delay.a, made at configure time from MinGW's import library
# lib<name>.a (its function exports; a library with data exports cannot be
# delay-loaded and is refused).
function(kavrel_delay_import_library name out)
  set(folder ${CMAKE_BINARY_DIR}/delay-import)
  set(library ${folder}/lib${name}_delay.a)
  find_library(KAVREL_IMPORT_LIBRARY_${name} NAMES lib${name}.a REQUIRED)
  set(source ${KAVREL_IMPORT_LIBRARY_${name}})
  set(stamp ${folder}/lib${name}_delay.relative)
  if(NOT EXISTS ${library} OR NOT EXISTS ${stamp} OR ${source} IS_NEWER_THAN ${library})
    find_program(KAVREL_DLLTOOL NAMES ${MINGW_TRIPLE}-dlltool x86_64-w64-mingw32-dlltool REQUIRED)
    find_program(KAVREL_NM NAMES ${MINGW_TRIPLE}-nm x86_64-w64-mingw32-nm REQUIRED)
    file(MAKE_DIRECTORY ${folder})
    execute_process(COMMAND ${KAVREL_NM} -g ${source} OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "Cannot read the symbols of ${source}")
    endif()
    string(REGEX MATCHALL "[0-9a-f]+ T [A-Za-z_][A-Za-z0-9_@]*" functions "${symbols}")
    string(REGEX MATCHALL "[0-9a-f]+ I __imp_[A-Za-z_][A-Za-z0-9_@]*" imports "${symbols}")
    list(LENGTH functions function_count)
    list(LENGTH imports import_count)
    if(function_count EQUAL 0 OR NOT function_count EQUAL import_count)
      message(FATAL_ERROR "${source} exports data or nothing: it cannot be delay-loaded")
    endif()
    set(def "LIBRARY ${name}.dll\nEXPORTS\n")
    foreach(line IN LISTS functions)
      string(REGEX REPLACE "^[0-9a-f]+ T " "" symbol "${line}")
      string(APPEND def "${symbol}\n")
    endforeach()
    file(WRITE ${folder}/${name}.def "${def}")
    # dlltool names its symbols after the output's path as given: a name
    # relative to the folder keeps the build folder out of every program
    # (the release is the same wherever it is built).
    execute_process(COMMAND ${KAVREL_DLLTOOL} --input-def ${name}.def --dllname ${name}.dll
                            --output-delaylib lib${name}_delay.a
                    WORKING_DIRECTORY ${folder}
                    RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "dlltool could not make ${library}")
    endif()
    file(WRITE ${stamp} "")
  endif()
  set(${out} ${library} PARENT_SCOPE)
endfunction()
