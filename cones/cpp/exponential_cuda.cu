// Device paths of the exponential unit; kernels arrive with their host counterparts.
#include "device_api.hpp"
