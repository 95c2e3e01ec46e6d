"""The worked splitting solver of examples/splitting.py on small seeded LP,
SOCP, SDP and exponential-cone problems, against the independent conic solver
Clarabel (used through its Python API) to 1e-5 relative."""

import sys
from pathlib import Path

import numpy as np
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "examples"))
import splitting  # noqa: E402
import test_example_ipm as problems  # noqa: E402

pytestmark = pytest.mark.deadline(600)


def splitting_cones(ipm_cones):
    """The same product of cones in the splitting solver's description."""
    counts = {"zero": 0, "nonnegative": 0, "soc": [], "psd": [], "exp": 0}
    for cone, _ in ipm_cones.blocks:
        name = type(cone).__name__
        if name == "ZeroConeCpp":
            counts["zero"] = cone.rows
        elif name == "NonnegativeConeCpp":
            counts["nonnegative"] = cone.rows
        elif name == "SecondOrderConeCpp":
            counts["soc"].append(cone.rows)
        elif name == "PsdConeCpp":
            counts["psd"].append(cone.dim)
        else:
            counts["exp"] = cone.rows // 3
    return splitting.Cones(**counts)


@pytest.mark.parametrize("problem", [problems.lp, problems.portfolio, problems.robust_least_squares,
                                     problems.max_cut, problems.mixed, problems.entropy,
                                     problems.geometric_program, problems.logistic_regression])
@pytest.mark.parametrize("seed", [1, 2])
def test_the_solver_reaches_the_reference_optimum(problem, seed):
    c, a, b, ipm_cones = problem(np.random.default_rng(seed))
    result = splitting.solve(c, a, b, splitting_cones(ipm_cones), verbose=False)
    assert result["status"] == "optimal"
    expected = problems.reference(c, a, b, ipm_cones)
    assert result["pcost"] == pytest.approx(expected, rel=1e-5, abs=1e-5)
    assert result["dcost"] == pytest.approx(expected, rel=1e-5, abs=1e-5)


def test_the_iterates_stay_in_their_cones(rng):
    c, a, b, ipm_cones = problems.mixed(rng)
    cones = splitting_cones(ipm_cones)
    result = splitting.solve(c, a, b, cones, verbose=False)
    for cone, sl, batch, kind in cones.groups:
        if kind in ("soc", "psd", "orthant"):  # s in K and y in K* = K: their projections are themselves
            for vector in (result["s"][sl], result["y"][sl]):
                projected = np.empty_like(vector)
                cone.project_batch_into(vector, projected, batch)
                np.testing.assert_allclose(projected, vector, rtol=0, atol=1e-12 * max(1.0, np.abs(vector).max()))


def test_the_example_runs(capsys):
    c, a, b, ipm_cones = problems.lp(np.random.default_rng(3))
    result = splitting.solve(c, a, b, splitting_cones(ipm_cones), verbose=True)
    assert "pcost" in capsys.readouterr().out and result["status"] == "optimal"
