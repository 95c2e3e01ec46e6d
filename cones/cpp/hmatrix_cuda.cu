// Device paths of the hmatrix unit; kernels arrive with their host counterparts.
#include "device_api.hpp"
