// Device sparse fill of scaling blocks into CSR and COO values.
#include "device_api.hpp"

namespace velmora::bexa::cones::cpp {

CONES_HMATRIX_ENTRY(zero_hmatrix_csr_cuda) { device_path_pending("zero-cone sparse H fill"); }
CONES_HMATRIX_ENTRY(zero_hmatrix_coo_cuda) { device_path_pending("zero-cone sparse H fill"); }
CONES_HMATRIX_ENTRY(nonnegative_hmatrix_csr_cuda) { device_path_pending("nonnegative sparse H fill"); }
CONES_HMATRIX_ENTRY(nonnegative_hmatrix_coo_cuda) { device_path_pending("nonnegative sparse H fill"); }
CONES_HMATRIX_ENTRY(soc_hmatrix_csr_cuda) { device_path_pending("SOC sparse H fill"); }
CONES_HMATRIX_ENTRY(soc_hmatrix_coo_cuda) { device_path_pending("SOC sparse H fill"); }
CONES_HMATRIX_ENTRY(exp_hmatrix_csr_cuda) { device_path_pending("exponential sparse H fill"); }
CONES_HMATRIX_ENTRY(exp_hmatrix_coo_cuda) { device_path_pending("exponential sparse H fill"); }
CONES_HMATRIX_ENTRY(psd_hmatrix_csr_cuda) { device_path_pending("PSD sparse H fill"); }
CONES_HMATRIX_ENTRY(psd_hmatrix_coo_cuda) { device_path_pending("PSD sparse H fill"); }

}  // namespace velmora::bexa::cones::cpp
