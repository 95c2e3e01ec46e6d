// Device paths of the second_order unit; kernels arrive with their host counterparts.
#include "device_api.hpp"
