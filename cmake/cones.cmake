# Definitions shared by the module's build, the C++ tests and benchmarks: the
# language and build settings, the host flags and the host cone code as a
# static library that sees no nanobind header.
set(CMAKE_CXX_STANDARD 17)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE Release)
endif()
find_package(OpenMP REQUIRED COMPONENTS CXX)

set(CONES_DIR ${CMAKE_CURRENT_LIST_DIR}/../cones/cpp)

# Host code keeps IEEE semantics: no -ffast-math, no -fno-math-errno, and no
# contraction of a*b + c into fma, so every operation rounds as written.
set(CONES_HOST_FLAGS -Wall -Wextra -ffp-contract=off)

# The host cone algebra (subsystem 2) and what the sparse fill needs of it;
# the binding layer and the device units link it.
add_library(cones_host STATIC
  ${CONES_DIR}/vector_ops.cpp
  ${CONES_DIR}/zero.cpp
  ${CONES_DIR}/nonnegative.cpp
  ${CONES_DIR}/second_order.cpp
  ${CONES_DIR}/exponential.cpp
  ${CONES_DIR}/jacobi.cpp
  ${CONES_DIR}/host_kernels.cpp
  ${CONES_DIR}/psd.cpp
  ${CONES_DIR}/psd_scaling.cpp
  ${CONES_DIR}/toolkit.cpp
  ${CONES_DIR}/second_order_toolkit.cpp
  ${CONES_DIR}/psd_toolkit.cpp
  ${CONES_DIR}/exponential_toolkit.cpp)
target_include_directories(cones_host PUBLIC ${CONES_DIR})
# The host kernels pass vectors wider than the baseline instruction set between
# inlined functions of one variant; GCC's note on their ABI does not apply.
set_source_files_properties(${CONES_DIR}/host_kernels.cpp PROPERTIES COMPILE_OPTIONS -Wno-psabi)
target_compile_options(cones_host PRIVATE ${CONES_HOST_FLAGS})
target_link_libraries(cones_host PUBLIC OpenMP::OpenMP_CXX)
set_target_properties(cones_host PROPERTIES POSITION_INDEPENDENT_CODE ON CXX_VISIBILITY_PRESET hidden)

# The device units.
set(CONES_DEVICE_UNITS cuda_runtime zero_cuda nonnegative_cuda second_order_cuda exponential_cuda psd_cuda hmatrix_cuda
    psd_toolkit_cuda)
set(CONES_DEVICE_SOURCES "")
foreach(unit IN LISTS CONES_DEVICE_UNITS)
  list(APPEND CONES_DEVICE_SOURCES ${CONES_DIR}/${unit}.cu)
endforeach()
