# Where the production build takes CUDA 13 from (CONES_CUDA_TOOLKIT):
#   pypi   (default) nvcc, headers and libraries from the PyPI packages that the
#          build requirements install (cuda-toolkit[nvcc,...] pinned in
#          pyproject.toml), found through the build's Python interpreter;
#   system a CUDA 13 toolkit installed on the machine (find_package).
# Either way the module finds cuBLAS and cuSOLVER at run time through the PyPI
# packages it depends on, by a RUNPATH relative to itself (CONES_CUDA_RUNPATH),
# and else through the dynamic loader's usual search.
set(CONES_CUDA_TOOLKIT "pypi" CACHE STRING "Where CUDA 13 comes from: pypi or system")
set_property(CACHE CONES_CUDA_TOOLKIT PROPERTY STRINGS pypi system)

# The PyPI packages of CUDA 13 install one toolkit-like tree, nvidia/cu13, into
# site-packages; the module sits at the top of site-packages.
set(CONES_CUDA_RUNPATH "$ORIGIN/nvidia/cu13/lib")

if(CONES_CUDA_TOOLKIT STREQUAL "pypi")
  execute_process(
    COMMAND "${Python_EXECUTABLE}" -c
      "import importlib.metadata as m; print(m.distribution('nvidia-cuda-nvcc').locate_file('nvidia/cu13'))"
    OUTPUT_VARIABLE cones_cu13 OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_VARIABLE cones_cu13_error RESULT_VARIABLE cones_cu13_status)
  if(NOT cones_cu13_status EQUAL 0 OR NOT EXISTS "${cones_cu13}/bin/nvcc")
    message(FATAL_ERROR
      "CONES_CUDA_TOOLKIT=pypi: the PyPI package nvidia-cuda-nvcc is not installed for "
      "${Python_EXECUTABLE} (build with pip, which installs the build requirements, or set "
      "CONES_CUDA_TOOLKIT=system to use a CUDA 13 toolkit on the machine).\n${cones_cu13_error}")
  endif()
  file(REAL_PATH "${cones_cu13}" cones_cu13)
  message(STATUS "CUDA 13 from PyPI packages: ${cones_cu13}")
  # The packages' tree has lib where nvcc's profile expects lib64, and it moves
  # with every isolated build environment. The build sees it through a view at a
  # fixed place in the build tree, shaped like an installed toolkit (nvcc takes
  # its root from the path it is called by), so the cache and the objects stay
  # valid from one build to the next.
  set(cones_view "${CMAKE_BINARY_DIR}/cuda-13-pypi")
  file(REMOVE_RECURSE "${cones_view}")
  file(MAKE_DIRECTORY "${cones_view}/bin")
  foreach(entry include lib nvvm)
    file(CREATE_LINK "${cones_cu13}/${entry}" "${cones_view}/${entry}" SYMBOLIC)
  endforeach()
  file(CREATE_LINK "${cones_cu13}/lib" "${cones_view}/lib64" SYMBOLIC)
  file(GLOB cones_tools "${cones_cu13}/bin/*")
  foreach(tool IN LISTS cones_tools)
    get_filename_component(name "${tool}" NAME)
    file(CREATE_LINK "${tool}" "${cones_view}/bin/${name}" SYMBOLIC)
  endforeach()
  set(CMAKE_CUDA_COMPILER "${cones_view}/bin/nvcc" CACHE FILEPATH "" FORCE)
  set(CUDAToolkit_ROOT "${cones_view}")
  # The packages ship the versioned shared objects only (libcublas.so.13, ...),
  # which find_library does not look for under their plain names.
  set(CUDA_CUDART "${cones_view}/lib/libcudart.so.13" CACHE FILEPATH "" FORCE)
  foreach(lib cublas:13 cublasLt:13 cusolver:12 cusparse:12 nvJitLink:13 cudart:13)
    string(REPLACE ":" ";" lib "${lib}")
    list(GET lib 0 name)
    list(GET lib 1 soversion)
    if(EXISTS "${cones_view}/lib/lib${name}.so.${soversion}")
      set(CUDA_${name}_LIBRARY "${cones_view}/lib/lib${name}.so.${soversion}" CACHE FILEPATH "" FORCE)
    endif()
  endforeach()
elseif(NOT CONES_CUDA_TOOLKIT STREQUAL "system")
  message(FATAL_ERROR "CONES_CUDA_TOOLKIT must be pypi or system, not '${CONES_CUDA_TOOLKIT}'")
endif()

find_package(CUDAToolkit 13 REQUIRED)
if(NOT CUDAToolkit_VERSION_MAJOR EQUAL 13)
  message(FATAL_ERROR "CUDA 13 is needed; found ${CUDAToolkit_VERSION} at ${CUDAToolkit_BIN_DIR}")
endif()
