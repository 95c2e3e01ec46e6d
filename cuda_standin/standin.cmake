# Defines the static library cuda_standin: the CPU stand-in for the CUDA
# runtime, cuBLAS and cuSOLVER. Expects CMAKE_CXX_STANDARD and OpenMP.
find_package(Boost 1.67 REQUIRED COMPONENTS context)
find_package(LAPACK REQUIRED)
add_library(cuda_standin STATIC
  ${CMAKE_CURRENT_LIST_DIR}/src/runtime.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/streams.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/kernels.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/libraries.cpp)
target_include_directories(cuda_standin PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_compile_options(cuda_standin PRIVATE -Wall -Wextra -ffp-contract=off)
target_link_libraries(cuda_standin PUBLIC Boost::context ${LAPACK_LIBRARIES} OpenMP::OpenMP_CXX)
set_target_properties(cuda_standin PROPERTIES CXX_VISIBILITY_PRESET hidden POSITION_INDEPENDENT_CODE ON)

# Compiles the given .cu files as C++ against the stand-in.
function(cuda_standin_sources)
  set_source_files_properties(${ARGN} PROPERTIES LANGUAGE CXX COMPILE_OPTIONS "-xc++")
endfunction()
