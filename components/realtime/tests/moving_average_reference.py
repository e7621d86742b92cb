#!/usr/bin/python3
"""Prints the reference table of moving_average_component_test.cpp: every moving average the
test's columns receive, computed here with numpy from the textbook definitions. The simple
average is the mean of the last n samples; the weighted one weighs the newest sample n, the
oldest 1; the exponential one starts at the simple average of the first n samples and then
follows e += (x - e) * alpha (alpha 2 / (n + 1) when none is given); "teq" is the sample
standard deviation (ddof 1) of the last n samples. Run once by hand; the output is pasted into
the test."""
import numpy as np


def averages(values, n, alpha):
    v = np.array(values, dtype=float)
    a = alpha if alpha > 0 else 2.0 / (n + 1)
    weights = np.arange(1, n + 1, dtype=float)
    out = {"sma": [], "wma": [], "ema": [], "teq": []}
    e = None
    for end in range(n, len(v) + 1):
        last = v[end - n:end]
        out["sma"].append(last.mean())
        out["wma"].append((last * weights).sum() / weights.sum())
        e = last.mean() if e is None else (v[end - 1] - e) * a + e
        out["ema"].append(e)
        out["teq"].append(last.std(ddof=1))
    return out


# column: (rows of element values, periods, alpha)
COLUMNS = {
    "temp": ([[3], [1], [4], [1], [5], [9], [2], [6], [5], [3]], [3, 5, 8], 0.0),
    "vec": ([[2.5, 10], [1.0, 20], [7.25, 30], [3.0, 40], [0.5, 55], [4.0, 35]], [2, 4], 0.5),
}
for name, (rows, periods, alpha) in COLUMNS.items():
    elements = len(rows[0])
    for i, n in enumerate(periods):
        per_element = [averages([r[e] for r in rows], n, alpha) for e in range(elements)]
        for kind in ("sma", "wma", "ema", "teq"):
            flat = []
            for k in range(len(rows) - n + 1):
                flat += [per_element[e][kind][k] for e in range(elements)]
            print('    {"%s", "%s%d", %d, {%s}},' % (name, kind, i + 1, n, ", ".join("%.17g" % x for x in flat)))
