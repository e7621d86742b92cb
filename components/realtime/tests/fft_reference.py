#!/usr/bin/python3
"""Prints the reference table of fft_component_test.cpp: for each window the test sets, the
magnitudes |X_k| of X_k = sum x_i w_i exp(-2 pi i k j / N) (not scaled) of each block it feeds,
at chosen bins, with the sum over the stored bins 0 .. N/2 - 1 and the bins' frequencies as
32-bit floats (bin k at k * (rate / N)). Windows are the cosine sums over 2 pi i / (N - 1):
Hamming 0.54/0.46, Hann 0.5/0.5, Blackman 0.42/0.5/0.08 and the flat top of five terms. Run once
by hand; the output is pasted into the test."""
import numpy as np

RATE = 1000.0
COSINES = {
    "rectangle": [1.0],
    "hamming": [0.54, 0.46],
    "hanning": [0.5, 0.5],
    "blackman": [0.42, 0.5, 0.08],
    "flattop": [0.21557895, 0.41663158, 0.277263158, 0.083578947, 0.006947368],
}


def signal(i):
    # the test's feed: integers, exact as floats
    return ((7 * i * i + 3 * i) % 61) - 30 + (40 if (i // 8) % 2 == 0 else -40)


def window(name, n):
    x = 2 * np.pi * np.arange(n) / (n - 1)
    w = np.zeros(n)
    for h, a in enumerate(COSINES[name]):
        w += (-1) ** h * a * np.cos(h * x)
    return w


# column, window function, N, overlap (percent), samples fed
CASES = [
    ("r256", "rectangle", 256, 0, 512), ("h256", "hamming", 256, 0, 512), ("n256", "hanning", 256, 0, 512),
    ("b256", "blackman", 256, 0, 512), ("f256", "flattop", 256, 0, 512), ("r512", "rectangle", 512, 0, 1024),
    ("n1024", "hanning", 1024, 0, 2048), ("h2048", "hamming", 2048, 0, 4096), ("b4096", "blackman", 4096, 0, 8192),
    ("f8192", "flattop", 8192, 0, 16384), ("r16384", "rectangle", 16384, 0, 16384),
    ("o256", "hamming", 256, 50, 512),
]
def float_literal(f):
    text = "%.9g" % f
    return (text if "." in text or "e" in text else text + ".0") + "f"


for column, name, n, overlap, fed in CASES:
    step = n - int(overlap / 100.0 * n)
    x = np.array([signal(i) for i in range(fed)], dtype=float)
    w = window(name, n)
    start = 0
    while start + n <= fed:
        mags = np.abs(np.fft.fft(x[start:start + n] * w))[:n // 2]
        bins = sorted(set([0, 1, 2, 3, n // 16, n // 8, n // 4, n // 2 - 1, int(np.argmax(mags[1:])) + 1]))
        freqs = [np.float32(k) * (np.float32(RATE) / np.float32(n)) for k in bins]
        print('    {"%s", %d, %d, {%s}, {%s}, {%s}, %.17g},' % (
            column, n, start + n - 1, ", ".join(str(k) for k in bins),
            ", ".join(float_literal(f) for f in freqs), ", ".join("%.17g" % mags[k] for k in bins), mags.sum()))
        start += step
