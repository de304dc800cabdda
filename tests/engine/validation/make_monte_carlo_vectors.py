#!/usr/bin/python3
"""Writes monte_carlo_vectors.json: reference draws and bootstrap reports computed with NumPy.

Run once by hand (Debian's python3-numpy); the tests only read the JSON file it writes.
    /usr/bin/python3 make_monte_carlo_vectors.py > monte_carlo_vectors.json
"""
import json
import numpy as np

METHOD = ("OOS completed-trade bootstrap + order randomization; "
          "execution-stress deduction per trade")


def report(trades, seed, iterations, slip, point, ref):
    trades = np.asarray(trades, dtype=float)
    n = len(trades)
    rng = np.random.default_rng(seed)
    stress = max(0.0, slip * point / max(ref, 1e-12))
    idx = rng.integers(0, n, size=(iterations, n))
    paths = trades[idx] - stress
    equity = np.cumprod(1.0 + paths, axis=1)
    curve = np.concatenate([np.ones((iterations, 1)), equity], axis=1)
    peak = np.maximum.accumulate(curve, axis=1)
    max_dd = (curve / peak - 1.0).min(axis=1) * 100.0
    final = (equity[:, -1] - 1.0) * 100.0

    def pct(a):
        return {str(q): float(np.percentile(a, q)) for q in (5, 25, 50, 75, 95)}

    counts, edges = np.histogram(final, bins=36)
    return {
        "available": True,
        "method": METHOD,
        "seed": seed,
        "iterations": iterations,
        "sampled_trade_count": n,
        "stress_per_trade_return_fraction": float(stress),
        "net_return_pct_percentiles": pct(final),
        "max_drawdown_pct_percentiles": pct(max_dd),
        "return_histogram": {"edges_pct": [float(e) for e in edges],
                             "counts": [int(c) for c in counts]},
        "probability_negative_return_pct": float(np.mean(final < 0) * 100),
    }


def main():
    out = {"raw": [], "integers": [], "reports": []}
    for seed in (0, 1, 73021, 2**32 - 1, 2**33 + 5, 2**63 - 1):
        bg = np.random.PCG64(seed)
        out["raw"].append({"seed": seed, "values": [int(v) for v in bg.random_raw(6)]})
    for seed, n in ((0, 5), (1, 7), (73021, 1000), (73021, 5000), (2**32 - 1, 2**31 + 11),
                    (7, 2**32), (99, 2)):
        rng = np.random.default_rng(seed)
        out["integers"].append({"seed": seed, "n": n,
                                "values": [int(v) for v in rng.integers(0, n, size=25)]})

    walk = np.random.default_rng(2024)
    cases = [
        ("mixed twelve", [0.012, -0.004, 0.021, -0.015, 0.003, 0.0, 0.008, -0.022, 0.017,
                          -0.001, 0.005, -0.009], 73021, 500, 5.0, 0.01, 2000.0),
        ("five without stress", [0.05, -0.03, 0.02, -0.01, 0.04], 0, 1000, 0.0, 0.01, 2000.0),
        ("forty drawn", [float(round(x, 6)) for x in walk.normal(0.001, 0.01, 40)],
         2**32 - 1, 2000, 3.0, 0.1, 1900.5),
        ("constant trades", [0.01] * 7, 1, 100, 0.0, 0.01, 2000.0),
        ("two hundred drawn", [float(x) for x in walk.normal(-0.0005, 0.02, 200)],
         12345, 300, 5.0, 0.01, 1950.25),
        ("every path loses", [-0.01, -0.02, -0.005, -0.03, -0.001], 5, 101, 2.0, 0.01, 100.0),
    ]
    for name, trades, seed, iterations, slip, point, ref in cases:
        out["reports"].append({"name": name, "trades": trades, "seed": seed,
                               "iterations": iterations, "slippage_points": slip,
                               "point_size": point, "reference_price": ref,
                               "report": report(trades, seed, iterations, slip, point, ref)})
    out["percentiles"] = []
    for m in (1, 2, 3, 7, 10, 101, 200):
        values = [float(v) for v in walk.normal(0.0, 5.0, m)]
        out["percentiles"].append({"values": values, "pct": {str(q): float(np.percentile(values, q))
                                                             for q in (5, 25, 50, 75, 95)}})
    out["histograms"] = []
    for values in ([round(0.1 * k, 10) for k in range(37)], [float(v) for v in walk.normal(1.0, 3.0, 200)],
                   [1e-300, 2e-300, 1.5e-300], [5.0, 5.0, 5.0], [-3.0, 0.0, 3.0, 1.0 / 3.0]):
        counts, edges = np.histogram(values, bins=36)
        out["histograms"].append({"values": values, "edges": [float(e) for e in edges],
                                  "counts": [int(c) for c in counts]})
    closes = 2000.0 + np.cumsum(walk.normal(0.0, 1.3, 1001))
    closes[[5, 700, 999]] = np.nan
    out["mean_close"] = {"close": [None if np.isnan(c) else float(c) for c in closes],
                         "mean": float(np.nanmean(closes))}
    print(json.dumps(out))


if __name__ == "__main__":
    main()
