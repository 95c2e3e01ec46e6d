/*
 * Per-triple host arithmetic for exponential cones stacked end to end, with triple k at offsets
 * 3k..3k+2: repair into the cone, the norm of the violations, membership within a tolerance,
 * strict interiority, and the symmetric 3 × 3 block M with M·s = z. Loops over triples use a
 * static OpenMP split once the count exceeds kParallelTriples and run serially otherwise. The
 * scaling inputs are refused first, by exp_check_scaling_inputs or the ExpFillBlock constructor,
 * before any block is computed, because exp_scaling_batch itself checks nothing.
 */
#include "exponential.hpp"

#include <cmath>

#include "errors.hpp"
#include "parallel.hpp"
#include "vector_ops.hpp"

namespace velmora::bexa::cones::cpp {

namespace {

// Used only by the keep test of repair_triple, as an absolute slack on y, x and z.
constexpr double kRepairTolerance = 1e-8;

/// Repair of one triple, written to out[0..2].
inline void repair_triple(const double* in, double* out) {
    const double x = in[0];
    const double y = in[1];
    const double z = in[2];
    if (y > 0.0) {
        const double e = exp_surface(x, y);
        // Keeps z when y is clearly positive and z is within tolerance of the surface, or when y
        // is tiny and the point already lies near the face. For example, (0, 1, 0.5) gives e = 1
        // and keep false, so z is raised to 1.
        const bool keep = (y > kRepairTolerance && z + kRepairTolerance >= e) ||
                          (y <= kRepairTolerance && x <= kRepairTolerance && z >= -kRepairTolerance);
        out[0] = x;
        out[1] = y;
        // When the triple is not kept, z becomes max(e, z), so z is never lowered and x and y are
        // never moved.
        out[2] = keep ? z : (e > z ? e : z);
    } else {  // y ≤ 0 or NaN: onto the face {x ≤ 0, y = 0, z ≥ 0}
        // For example, (2, −1, −3) becomes (0, 0, 0).
        out[0] = x > 0.0 ? 0.0 : x;
        out[1] = 0.0;
        out[2] = z < 0.0 ? 0.0 : z;
    }
}

/// v² of one triple: the gap below the surface, or the distance to the face.
inline double violation_squared(const double* in) {
    const double x = in[0];
    const double y = in[1];
    const double z = in[2];
    double v;
    if (y > 0.0) {
        // Only the vertical gap counts here, matching repair_triple, which moves only z. For
        // example, (0, 1, 0.5) gives v = 0.5 and v² = 0.25.
        v = std::fmax(exp_surface(x, y) - z, 0.0);
    } else {
        const double px = std::fmax(x, 0.0);
        const double nz = std::fmin(z, 0.0);
        // For example, (2, −1, −3) gives px = 2 and nz = −3, so v² = 4 + 1 + 9 = 14.
        v = std::sqrt(px * px + y * y + nz * nz);
    }
    return v * v;
}

inline bool triple_inside(const double* in, double atol) {
    const double x = in[0];
    const double y = in[1];
    const double z = in[2];
    // A y in (0, atol] falls through to the face test below rather than to the surface test.
    if (y > atol) {
        return exp_surface(x, y) <= z + atol;
    }
    return x <= atol && std::fabs(y) <= atol && z >= -atol;
}

}  // namespace

// Clamping the ratio keeps exp(r) finite. A ratio of ±infinity, which comes from y = 0 with
// nonzero x, is clamped as well, while a NaN ratio fails both comparisons and passes through
// unchanged.
double exp_surface(double x, double y) {
    double r = x / y;
    if (r < -745.0) {
        r = -745.0;
    } else if (r > 709.0) {
        r = 709.0;
    }
    return y * std::exp(r);
}

// repair_triple reads all three entries before it writes any of them, so output may be the same
// array as input.
void exp_project(const double* input, double* output, std::uint64_t blocks) {
    if (blocks > kParallelTriples) {
#pragma omp parallel for schedule(static)
        for (std::uint64_t k = 0; k < blocks; ++k) {
            repair_triple(input + 3 * k, output + 3 * k);
        }
    } else {
        for (std::uint64_t k = 0; k < blocks; ++k) {
            repair_triple(input + 3 * k, output + 3 * k);
        }
    }
}

// Under the reduction, the partial sums are added in a different order from the serial loop, so
// the last bits of the result may differ between the two paths.
double exp_violation(const double* input, std::uint64_t blocks) {
    double sum = 0.0;
    if (blocks > kParallelTriples) {
#pragma omp parallel for schedule(static) reduction(+ : sum)
        for (std::uint64_t k = 0; k < blocks; ++k) {
            sum += violation_squared(input + 3 * k);
        }
    } else {
        for (std::uint64_t k = 0; k < blocks; ++k) {
            sum += violation_squared(input + 3 * k);
        }
    }
    return std::sqrt(sum);
}

// Stays serial so that it can return at the first triple that is outside.
bool exp_contains(const double* input, std::uint64_t blocks, double atol) {
    for (std::uint64_t k = 0; k < blocks; ++k) {
        if (!triple_inside(input + 3 * k, atol)) {
            return false;
        }
    }
    return true;
}

bool exp_strictly_interior(const double* triple) {
    // A NaN entry fails both comparisons, so the triple is not interior.
    return triple[1] > 0.0 && triple[2] > exp_surface(triple[0], triple[1]);
}

// Since g = s·d and t = s·s, M·s = s + (s·g + d·t)/t − s·t·g/t², which reduces to s + d = z. For
// example, s = z gives d = 0 and M = I. Callers must ensure t > 0 and that it is finite.
void exp_scaling_block(const double* s, const double* z, double* m) {
    const double d[3] = {z[0] - s[0], z[1] - s[1], z[2] - s[2]};
    const double t = s[0] * s[0] + s[1] * s[1] + s[2] * s[2];
    const double g = s[0] * d[0] + s[1] * d[1] + s[2] * d[2];
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            const double delta = i == j ? 1.0 : 0.0;
            m[3 * i + j] = delta + (s[i] * d[j] + s[j] * d[i]) / t - s[i] * s[j] * g / (t * t);
        }
    }
}

namespace {

/// s·s of every triple must be a finite positive number: one that underflows
/// to 0 or overflows to infinity would turn its block M into NaN.
void check_source_norms(const double* s, std::uint64_t triples, const char* message) {
    for (std::uint64_t k = 0; k < triples; ++k) {
        const double* t = s + 3 * k;
        const double norm2 = t[0] * t[0] + t[1] * t[1] + t[2] * t[2];
        // Writing the test as !(norm2 > 0.0) also refuses a NaN norm.
        if (!(norm2 > 0.0) || !std::isfinite(norm2)) {
            fail(message);
        }
    }
}

/// The sparse fill's test: the open cone, or the face {x < 0, y = 0, z ≥ 0}.
bool face_inclusive(const double* t) {
    const double x = t[0];
    const double y = t[1];
    const double z = t[2];
    if (y > 0.0) {
        // Unlike exp_strictly_interior, the exponent is not clamped here.
        return z > y * std::exp(x / y);
    }
    // x/y is never formed on this branch, so y = 0 causes no division.
    return x < 0.0 && y == 0.0 && z >= 0.0;
}

/// Whether every entry of a triple is finite.
bool finite_triple(const double* t) { return std::isfinite(t[0]) && std::isfinite(t[1]) && std::isfinite(t[2]); }

/// Refuses with `message` a triple of finite s and z whose block has a
/// non-finite entry: ‖s‖⁴ or s_i·s_j·(s·d) beyond the doubles.
void check_finite_blocks(const double* s, const double* z, std::uint64_t triples, const char* message) {
    for (std::uint64_t k = 0; k < triples; ++k) {
        double m[9];
        exp_scaling_block(s + 3 * k, z + 3 * k, m);
        for (double entry : m) {
            // A non-finite entry is refused only when both input triples are finite.
            if (!std::isfinite(entry) && finite_triple(s + 3 * k) && finite_triple(z + 3 * k)) {
                fail(message);
            }
        }
    }
}

}  // namespace

// Runs the checks in three passes over all blocks·batch triples: interiority of s and z, then the
// norms of s, then finiteness of each block. The first failing pass sets the message.
void exp_check_scaling_inputs(const double* s, const double* z, std::uint64_t blocks, std::uint64_t batch) {
    const std::uint64_t triples = blocks * batch;
    for (std::uint64_t k = 0; k < triples; ++k) {
        if (!exp_strictly_interior(s + 3 * k) || !exp_strictly_interior(z + 3 * k)) {
            fail("exponential scaling requires strictly interior cone vectors");
        }
    }
    check_source_norms(s, triples, "exponential scaling source vector must have nonzero finite norm");
    check_finite_blocks(s, z, triples, "exponential scaling requires strictly interior cone vectors");
}

// m_ holds the M of triple k at offsets 9k..9k+8, row-major, and the call operator reads the
// block-diagonal matrix from it.
ExpFillBlock::ExpFillBlock(const double* s, const double* z, std::uint64_t blocks) : m_(9 * blocks) {
    for (std::uint64_t k = 0; k < blocks; ++k) {
        if (!face_inclusive(s + 3 * k) || !face_inclusive(z + 3 * k)) {
            fail("exponential sparse H fill requires strictly interior inputs");
        }
    }
    check_source_norms(s, blocks, "exponential sparse H fill source vector must have nonzero finite norm");
    check_finite_blocks(s, z, blocks, "exponential sparse H fill requires strictly interior inputs");
    for (std::uint64_t k = 0; k < blocks; ++k) {
        exp_scaling_block(s + 3 * k, z + 3 * k, m_.data() + 9 * k);
    }
}

void exp_scaling_batch(const double* s, const double* z, double* output, std::uint64_t blocks, std::uint64_t batch,
                       bool output_zeroed) {
    const std::uint64_t rows = 3 * blocks;
    const std::uint64_t square = rows * rows;
    // A caller that passes output_zeroed = true skips clearing the rows·rows·batch entries.
    if (!output_zeroed) {
        clear_entries(output, square * batch);
    }
    // Pair i is triple k = i mod blocks of vector b = i / blocks.
    auto write_block = [=](std::uint64_t i) {
        const std::uint64_t b = i / blocks;
        const std::uint64_t k = i % blocks;
        double m[9];
        exp_scaling_block(s + 3 * i, z + 3 * i, m);
        // For example, with blocks = 2 (rows = 6, square = 36), pair i = 3 gives b = 1 and k = 1,
        // so corner = 36 + 18 + 3 = 57.
        double* corner = output + b * square + 3 * k * rows + 3 * k;
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) {
                corner[r * rows + c] = m[3 * r + c];
            }
        }
    };
    const std::uint64_t pairs = blocks * batch;
    // Each pair writes its own disjoint 3 × 3 block, so iterations need no synchronisation.
    if (pairs > kParallelTriples) {
#pragma omp parallel for schedule(static)
        for (std::uint64_t i = 0; i < pairs; ++i) {
            write_block(i);
        }
    } else {
        for (std::uint64_t i = 0; i < pairs; ++i) {
            write_block(i);
        }
    }
}

}  // namespace velmora::bexa::cones::cpp
