# The layers of src/ and the folders each may include from. An include of
# the form "folder/file.h" is checked; anything else is left alone. A layer's
# tests (*_test.cpp) may also include the tests' support, tests/support/.
#
# To add a layer: a line here, and its library in CMakeLists.txt.
if(CMAKE_SCRIPT_MODE_FILE)
  cmake_minimum_required(VERSION 3.20)
endif()
set(layer_io "io")
set(layer_stage "stage")
set(layer_dialogues "dialogues;io;stage")
set(layer_app "app;dialogues;io;stage")
set(layers io stage dialogues app)

# Stops with an error that names every include in `source_dir` that points
# up the layers, or into a folder that is no layer.
function(check_layers source_dir)
  set(wrong "")
  foreach(layer IN LISTS layers)
    file(GLOB files "${source_dir}/${layer}/*.h" "${source_dir}/${layer}/*.cpp")
    foreach(file IN LISTS files)
      file(STRINGS "${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"/]+/")
      set(allowed ${layer_${layer}})
      if(file MATCHES "_test\\.cpp$")
        list(APPEND allowed tests)
      endif()
      foreach(line IN LISTS includes)
        string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"/]+)/.*" "\\1" folder "${line}")
        if(NOT folder IN_LIST allowed)
          file(RELATIVE_PATH shown "${source_dir}" "${file}")
          string(APPEND wrong "\n  ${shown}: ${line} (${layer} may include only: ${layer_${layer}})")
        endif()
      endforeach()
    endforeach()
  endforeach()
  if(wrong)
    message(FATAL_ERROR "includes against the direction of the layers:${wrong}")
  endif()
endfunction()

# Run as a script: cmake -DSOURCE_DIR=<folder> -P check_layers.cmake
if(CMAKE_SCRIPT_MODE_FILE AND SOURCE_DIR)
  check_layers("${SOURCE_DIR}")
endif()
