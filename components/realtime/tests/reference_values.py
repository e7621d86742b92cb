#!/usr/bin/python3
"""Prints the reference table of basic_statistics_component_test.cpp: every statistic of the
windows the test feeds, computed here with numpy and scipy from the textbook definitions
(quartiles by linear interpolation, sample skewness and excess kurtosis, Student's t at 0.95).
Run once by hand; the output is pasted into the test."""
import math
import numpy as np
from scipy import stats

NAMES = ["sum", "sumsq", "sumsqd", "min", "max", "rng", "mean", "var", "stdev", "uvar", "ustdev", "stder", "cv",
         "count", "median", "quart_min", "quart_1", "quart_2", "quart_3", "quart_max", "mode", "mcnt", "mdev",
         "hmean", "gmean", "kurt", "skew", "ci_t", "ci_c1", "ci_c2", "ci_p1", "ci_p2", "ci_v", "ci_vl", "ci_vh"]


def statistics(values):
    v = np.array(values, dtype=float)
    n = len(v)
    mean = v.mean()
    s = v.std(ddof=1)
    counts = {}
    for x in sorted(v):
        counts[x] = counts.get(x, 0) + 1
    mode = max(counts, key=lambda x: (counts[x], -x))
    t = mean / (s / math.sqrt(n))
    c1 = stats.t.ppf(0.95, n - 1)
    c2 = stats.t.ppf(0.975, n - 1)
    p1 = stats.t.cdf(-abs(t), n - 1)
    half = s * c2 / math.sqrt(n)
    r = {
        "sum": v.sum(), "sumsq": (v * v).sum(), "sumsqd": ((v - mean) ** 2).sum(), "min": v.min(), "max": v.max(),
        "rng": v.max() - v.min(), "mean": mean, "var": v.var(), "stdev": v.std(), "uvar": v.var(ddof=1),
        "ustdev": s, "stder": s / math.sqrt(n), "cv": s / mean, "count": n, "median": np.median(v),
        "quart_min": v.min(), "quart_1": np.percentile(v, 25), "quart_2": np.median(v),
        "quart_3": np.percentile(v, 75), "quart_max": v.max(), "mode": mode, "mcnt": counts[mode],
        "mdev": np.abs(v - mean).mean(), "hmean": stats.hmean(v), "gmean": stats.gmean(v),
        "kurt": stats.kurtosis(v, bias=False), "skew": stats.skew(v, bias=False), "ci_t": t, "ci_c1": c1,
        "ci_c2": c2, "ci_p1": p1, "ci_p2": 2 * p1, "ci_v": half, "ci_vl": mean - half, "ci_vh": mean + half,
    }
    return [r[name] for name in NAMES]


WINDOWS = {
    "W1": [3, 1, 4, 1, 5],
    "W2": [9, 2, 6, 5, 3],
    "E0": [2.5, 1.0, 7.25, 3.0, 0.5],
    "E1": [10, 20, 30, 40, 55],
    "T1": [1.5, 2.5, 2.0, 8.0, 4.0],
}
for key, values in WINDOWS.items():
    print("const double %s[35] = {" % key)
    row = ["%.17g" % x for x in statistics(values)]
    for i in range(0, 35, 5):
        print("    " + ", ".join(row[i:i + 5]) + ",")
    print("};")
