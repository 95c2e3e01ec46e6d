// Host scratch storage owned for one call: small requests live inside the
// object, larger ones on the heap; released on every path, errors included.
#pragma once

#include <cstdint>
#include <memory>

namespace velmora::bexa::cones::cpp {

template <std::uint64_t Inline = 512>
class ScratchBuffer {
public:
    /// `count` doubles, not initialised.
    explicit ScratchBuffer(std::uint64_t count) {
        if (count > Inline) {
            heap_.reset(new double[count]);
            data_ = heap_.get();
        }
    }
    ScratchBuffer(const ScratchBuffer&) = delete;
    ScratchBuffer& operator=(const ScratchBuffer&) = delete;

    double* data() { return data_; }

private:
    double local_[Inline];
    std::unique_ptr<double[]> heap_;
    double* data_ = local_;
};

}  // namespace velmora::bexa::cones::cpp
