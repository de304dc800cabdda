/*
 * Holds, as constant tables, what is needed to print the script of a fixed family. An Input is the
 * text around a number, the required_ and optional_ helpers join it with key, label and range into
 * a PineParam, and a row of kFamilies ties a parameter array to its code lines. Inputs and code
 * meet only through Pine variable names, so a name declared in a prefix must be spelled the same
 * in the code. Each code block ends by declaring `signal` as 1, -1 or 0.
 */
#include "exporters/pine_family_table.hpp"

#include "engine/families/families.hpp"

#include <array>

namespace torvik::exporters::pine {

namespace {

namespace f = families;

// ---- inputs ------------------------------------------------------------------------------------

struct Input {
  // Ends just after the opening parenthesis, so the number text lands as the default value: 20
  // between the halves of kFastLen gives `fastLen = input.int(20, "Fast EMA", minval = 2, maxval =
  // 500)`.
  std::string_view prefix;
  std::string_view suffix;
};

// The minval and maxval in these texts repeat the low and high of the matching PineParam below.
// Change both together, or the script's dialog would allow other values than the exporter.
constexpr Input kFastLen{"fastLen = input.int(", ", \"Fast EMA\", minval = 2, maxval = 500)"};
constexpr Input kSlowLen{"slowLen = input.int(", ", \"Slow EMA\", minval = 3, maxval = 1000)"};
constexpr Input kSlopeLen{"slopeLen = input.int(", ", \"Slope lookback\", minval = 1, maxval = 50)"};
constexpr Input kAdxLen{"adxLen = input.int(", ", \"ADX period\", minval = 2, maxval = 200)"};
constexpr Input kMinAdx{"minAdx = input.float(", ", \"Minimum ADX\", minval = 1, maxval = 100)"};
// Same title and range as kMinAdx but another variable: the Donchian code reads adxMin, the EMA
// and ADX code minAdx, so the two can't be swapped.
constexpr Input kAdxMin{"adxMin = input.float(", ", \"Minimum ADX\", minval = 1, maxval = 100)"};
constexpr Input kRsiLen{"rsiLen = input.int(", ", \"RSI period\", minval = 2, maxval = 200)"};
constexpr Input kLower{"lower = input.float(", ", \"Oversold\", minval = 1, maxval = 49)"};
constexpr Input kUpper{"upper = input.float(", ", \"Overbought\", minval = 51, maxval = 99)"};
constexpr Input kBandLen{"bandLen = input.int(", ", \"Band period\", minval = 2, maxval = 500)"};
constexpr Input kBandWidth{"bandWidth = input.float(",
                           ", \"Standard deviations\", minval = 0.5, maxval = 5, step = 0.1)"};
constexpr Input kRsiConfirmLen{"rsiConfirmLen = input.int(", ", \"RSI confirm period\", minval = 2, maxval = 200)"};
constexpr Input kDonchianLen{"channelLen = input.int(", ", \"Donchian period\", minval = 2, maxval = 500)"};
// Declares channelLen just as kDonchianLen does; that is no clash, because a script holds one
// family.
constexpr Input kChandelierLen{"channelLen = input.int(", ", \"Chandelier period\", minval = 2, maxval = 500)"};
constexpr Input kAtrLen{"atrLen = input.int(", ", \"ATR period\", minval = 2, maxval = 200)"};
constexpr Input kMult{"mult = input.float(", ", \"ATR multiplier\", minval = 0.1, maxval = 20, step = 0.1)"};
constexpr Input kBasisLen{"basisLen = input.int(", ", \"Basis EMA period\", minval = 2, maxval = 500)"};
constexpr Input kThreshold{"threshold = input.float(", ", \"ATR threshold\", minval = 0.1, maxval = 20, step = 0.1)"};
constexpr Input kConfirmBars{"confirmBars = input.int(", ", \"Confirm bars\", minval = 1, maxval = 20)"};
constexpr Input kDepth{"depth = input.float(", ", \"Pullback depth in ATR\", minval = 0.1, maxval = 20, step = 0.1)"};
constexpr Input kRangeLen{"rangeLen = input.int(", ", \"Range period\", minval = 2, maxval = 500)"};
constexpr Input kExpansion{"expansion = input.float(",
                           ", \"ATR expansion threshold\", minval = 0.1, maxval = 10, step = 0.05)"};

// The 0.0 fills the fallback field, which is not used while `required` is true.
constexpr PineParam required_int(std::string_view key, std::string_view label, double low, double high, Input in) {
  return {key, label, low, high, true, true, 0.0, in.prefix, in.suffix};
}
constexpr PineParam required_real(std::string_view key, std::string_view label, double low, double high, Input in) {
  return {key, label, low, high, false, true, 0.0, in.prefix, in.suffix};
}
// The fallback goes through the same range check as a given value, so it must lie between low and
// high.
constexpr PineParam optional_int(std::string_view key, std::string_view label, double low, double high,
                                 double fallback, Input in) {
  return {key, label, low, high, true, false, fallback, in.prefix, in.suffix};
}
constexpr PineParam optional_real(std::string_view key, std::string_view label, double low, double high,
                                  double fallback, Input in) {
  return {key, label, low, high, false, false, fallback, in.prefix, in.suffix};
}

constexpr PineParam kFast = required_int("fast", "Fast EMA", 2, 500, kFastLen);
constexpr PineParam kSlow = required_int("slow", "Slow EMA", 3, 1000, kSlowLen);
constexpr PineParam kSlope = optional_int("slope_lookback", "Slope lookback", 1, 50, 1, kSlopeLen);
constexpr PineParam kAtrPeriod = required_int("atr_period", "ATR period", 2, 200, kAtrLen);
constexpr PineParam kAtrMultiplier = required_real("multiplier", "ATR multiplier", 0.1, 20, kMult);

// ---- parameters, in checking order -------------------------------------------------------------

constexpr std::array kEmaCrossoverParams{kFast, kSlow, kSlope};
constexpr std::array kEmaAdxParams{kFast, kSlow, required_int("adx_period", "ADX period", 2, 200, kAdxLen),
                                   required_real("min_adx", "Minimum ADX", 1, 100, kMinAdx)};
// The ranges keep 50 strictly between lower and upper; kRsiCode relies on that, as it uses 50 as
// the level where a position ends.
constexpr std::array kRsiParams{required_int("period", "RSI period", 2, 200, kRsiLen),
                                required_real("lower", "RSI lower", 1, 49, kLower),
                                required_real("upper", "RSI upper", 51, 99, kUpper)};
constexpr std::array kBollingerParams{required_int("period", "Band period", 2, 500, kBandLen),
                                      required_real("deviations", "Band deviations", 0.5, 5, kBandWidth),
                                      optional_int("rsi_period", "RSI confirm period", 2, 200, 14, kRsiConfirmLen)};
constexpr std::array kDonchianParams{required_int("period", "Donchian period", 2, 500, kDonchianLen),
                                     optional_int("adx_period", "ADX period", 2, 200, 14, kAdxLen),
                                     optional_real("adx_min", "Minimum ADX", 1, 100, 15, kAdxMin)};
constexpr std::array kSupertrendParams{kAtrPeriod, kAtrMultiplier};
constexpr std::array kKeltnerParams{required_int("period", "Basis period", 2, 500, kBasisLen), kAtrPeriod,
                                    kAtrMultiplier, kSlope};
constexpr std::array kChandelierParams{required_int("period", "Chandelier period", 2, 500, kChandelierLen),
                                       kAtrPeriod, kAtrMultiplier};
constexpr std::array kAtrImpulseParams{kAtrPeriod, required_real("threshold", "ATR threshold", 0.1, 20, kThreshold),
                                       optional_int("confirm_bars", "Confirm bars", 1, 20, 1, kConfirmBars)};
constexpr std::array kAtrPullbackParams{kFast, kSlow, kAtrPeriod,
                                        required_real("depth", "Pullback depth", 0.1, 20, kDepth)};
constexpr std::array kAtrExpansionParams{required_int("period", "Range period", 2, 500, kRangeLen), kAtrPeriod,
                                         required_real("expansion", "ATR expansion", 0.1, 10, kExpansion)};

// ---- code lines --------------------------------------------------------------------------------

constexpr std::string_view kEmaCrossoverCode[] = {
    "fast = ta.ema(close, fastLen)",
    "slow = ta.ema(close, slowLen)",
    "int signal = na(fast) or na(slow) or na(fast[slopeLen]) ? 0 : (fast > slow and fast > fast[slopeLen]) ? 1 : "
    "(fast < slow and fast < fast[slopeLen]) ? -1 : 0",
};

// Keeps no state: all four tests must hold on the same bar, else the signal is 0. With minAdx 20,
// adx 25, fast 105, slow 100, plusDI 30 and minusDI 12, a close of 106 gives 1 and a close of 104
// gives 0.
constexpr std::string_view kEmaAdxCode[] = {
    "fast = ta.ema(close, fastLen)",
    "slow = ta.ema(close, slowLen)",
    "[plusDI, minusDI, adx] = ta.dmi(adxLen, adxLen)",
    "int signal = na(adx) ? 0 : adx >= minAdx and fast > slow and close > fast and plusDI > minusDI ? 1 : adx >= "
    "minAdx and fast < slow and close < fast and minusDI > plusDI ? -1 : 0",
};

// The state is a `var`, so it lasts between the levels. With lower 30 and upper 70, an RSI of 28
// sets 1, 45 keeps it and 50 clears it. The extremes are tested first, so a jump from 28 to 72
// turns 1 straight into -1.
constexpr std::string_view kRsiCode[] = {
    "rsi = ta.rsi(close, rsiLen)",
    "var int signalState = 0",
    "if not na(rsi)",
    "    if rsi <= lower",
    "        signalState := 1",
    "    else if rsi >= upper",
    "        signalState := -1",
    "    else if signalState > 0 and rsi >= 50",
    "        signalState := 0",
    "    else if signalState < 0 and rsi <= 50",
    "        signalState := 0",
    "int signal = signalState",
};

// A breakout is held until the opposite one; nothing sets the state back to 0. With basis 100,
// deviation 2 and bandWidth 2 the bands are 104 and 96: a close of 105 with RSI 60 gives 1, and
// 101 keeps it. The `true` asks ta.stdev for the population deviation.
constexpr std::string_view kBollingerCode[] = {
    "basis = ta.sma(close, bandLen)",
    "deviation = ta.stdev(close, bandLen, true)",
    "upperBand = basis + bandWidth * deviation",
    "lowerBand = basis - bandWidth * deviation",
    "rsiConfirm = ta.rsi(close, rsiConfirmLen)",
    "var int signalState = 0",
    "if not na(upperBand) and not na(lowerBand) and not na(rsiConfirm)",
    "    if close > upperBand and rsiConfirm > 50",
    "        signalState := 1",
    "    else if close < lowerBand and rsiConfirm < 50",
    "        signalState := -1",
    "int signal = signalState",
};

// The `[1]` leaves the current bar out of the channel; with it included, a close could never
// exceed the highest high. An ADX below adxMin freezes the state and does not clear it.
constexpr std::string_view kDonchianCode[] = {
    "upperBand = ta.highest(high, channelLen)[1]",
    "lowerBand = ta.lowest(low, channelLen)[1]",
    "[plusDIDon, minusDIDon, adxDon] = ta.dmi(adxLen, adxLen)",
    "var int signalState = 0",
    "if not na(upperBand) and not na(lowerBand) and not na(adxDon) and adxDon >= adxMin",
    "    if close > upperBand",
    "        signalState := 1",
    "    else if close < lowerBand",
    "        signalState := -1",
    "int signal = signalState",
};

// The bands ratchet: the upper one only falls and the lower one only rises until the previous
// close breaks through. With a previous upper band of 110 and a basic one of 112, a previous close
// of 108 keeps 110, while 111 resets it to 112. A prior trend of 0 counts as up, so the first
// usable bar gives 1 unless the close is below the lower band.
constexpr std::string_view kSupertrendCode[] = {
    "atr = ta.atr(atrLen)",
    "midpoint = (high + low) / 2",
    "basicUpper = midpoint + mult * atr",
    "basicLower = midpoint - mult * atr",
    "var float upperBand = na",
    "var float lowerBand = na",
    "var int trendState = 0",
    "if not na(basicUpper) and not na(basicLower)",
    "    float nextUpper = basicUpper",
    "    float nextLower = basicLower",
    "    if not na(upperBand[1]) and basicUpper >= upperBand[1] and close[1] <= upperBand[1]",
    "        nextUpper := upperBand[1]",
    "    if not na(lowerBand[1]) and basicLower <= lowerBand[1] and close[1] >= lowerBand[1]",
    "        nextLower := lowerBand[1]",
    "    upperBand := nextUpper",
    "    lowerBand := nextLower",
    "    int priorTrend = nz(trendState[1], 0)",
    "    trendState := priorTrend >= 0 ? (close < nextLower ? -1 : 1) : (close > nextUpper ? 1 : -1)",
    "int signal = na(atr) ? 0 : trendState",
};

// The basis must slope the way of the breakout; a flat basis changes nothing, and the last state
// stays.
constexpr std::string_view kKeltnerCode[] = {
    "basis = ta.ema(close, basisLen)",
    "atr = ta.atr(atrLen)",
    "upperBand = basis + mult * atr",
    "lowerBand = basis - mult * atr",
    "var int signalState = 0",
    "if not na(atr) and not na(basis) and not na(basis[slopeLen])",
    "    if close > upperBand and basis > basis[slopeLen]",
    "        signalState := 1",
    "    else if close < lowerBand and basis < basis[slopeLen]",
    "        signalState := -1",
    "int signal = na(atr) ? 0 : signalState",
};

// Once set, the state flips between 1 and -1 and never returns to 0. With highest high 110, lowest
// low 100, mult 3 and atr 2, longExit is 104 and shortExit 106: a long state survives a close of
// 105 and turns at 103, a short one turns at 107. From 0 the long test comes first, so 105 gives
// 1.
constexpr std::string_view kChandelierCode[] = {
    "atr = ta.atr(atrLen)",
    "longExit = ta.highest(high, channelLen)[1] - mult * atr",
    "shortExit = ta.lowest(low, channelLen)[1] + mult * atr",
    "var int signalState = 0",
    "if not na(longExit) and not na(shortExit)",
    "    int prior = nz(signalState[1], 0)",
    "    signalState := prior > 0 ? (close < longExit ? -1 : 1) : prior < 0 ? (close > shortExit ? 1 : -1) : close > "
    "longExit ? 1 : close < shortExit ? -1 : 0",
    "int signal = na(atr) ? 0 : signalState",
};

// The move is measured in the previous bar's ATR, so a jump does not widen its own threshold. With
// threshold 1.5 and atr[1] 2, a close must gain more than 3. One bar without such a gain resets
// upRun, so confirmBars counts consecutive bars.
constexpr std::string_view kAtrImpulseCode[] = {
    "atr = ta.atr(atrLen)",
    "var int upRun = 0",
    "var int downRun = 0",
    "var int signalState = 0",
    "if not na(atr) and not na(atr[1])",
    "    bool upCond = close > close[1] + threshold * atr[1]",
    "    bool downCond = close < close[1] - threshold * atr[1]",
    "    upRun := upCond ? upRun + 1 : 0",
    "    downRun := downCond ? downRun + 1 : 0",
    "    if upRun >= confirmBars",
    "        signalState := 1",
    "    else if downRun >= confirmBars",
    "        signalState := -1",
    "int signal = na(atr) ? 0 : signalState",
};

// An event spans two bars: with depth 1, fast[1] 100 and atr[1] 2, an uptrend needs a previous
// close of 98 or less and a close back above fast. The last `if` clears the state once the
// averages cross against it; the opposite signal still needs its own event.
constexpr std::string_view kAtrPullbackCode[] = {
    "fast = ta.ema(close, fastLen)",
    "slow = ta.ema(close, slowLen)",
    "atr = ta.atr(atrLen)",
    "upEvent = fast > slow and close[1] <= fast[1] - depth * atr[1] and close > fast",
    "downEvent = fast < slow and close[1] >= fast[1] + depth * atr[1] and close < fast",
    "var int signalState = 0",
    "if upEvent",
    "    signalState := 1",
    "else if downEvent",
    "    signalState := -1",
    "if signalState > 0 and fast < slow or signalState < 0 and fast > slow",
    "    signalState := 0",
    "int signal = na(atr) ? 0 : signalState",
};

// The reference is the ATR's average up to the previous bar, so the current bar is not compared
// with itself. With a reference of 2 and expansion 1.2, an ATR of 2.5 passes 2.4 and a channel
// break counts; otherwise the state is kept.
constexpr std::string_view kAtrExpansionCode[] = {
    "atr = ta.atr(atrLen)",
    "referenceAtr = ta.sma(atr, atrLen)[1]",
    "upperBand = ta.highest(high, rangeLen)[1]",
    "lowerBand = ta.lowest(low, rangeLen)[1]",
    "expanded = not na(referenceAtr) and atr > referenceAtr * expansion",
    "var int signalState = 0",
    "if expanded and not na(upperBand) and not na(lowerBand)",
    "    if close > upperBand",
    "        signalState := 1",
    "    else if close < lowerBand",
    "        signalState := -1",
    "int signal = na(atr) or na(referenceAtr) ? 0 : signalState",
};

// The last field is true just where the parameters contain both `fast` and `slow`. Set for a
// family without them, it would refuse every specification, as family_script would compare 0 with
// 0. The array size must follow the number of rows: with too few, the rest would be empty rows.
const std::array<PineFamily, 11> kFamilies{{
    {f::kEmaCrossover, kEmaCrossoverParams, kEmaCrossoverCode, true},
    {f::kEmaAdxTrend, kEmaAdxParams, kEmaAdxCode, true},
    {f::kRsiMeanReversion, kRsiParams, kRsiCode, false},
    {f::kBollingerBreakout, kBollingerParams, kBollingerCode, false},
    {f::kDonchianBreakout, kDonchianParams, kDonchianCode, false},
    {f::kSupertrend, kSupertrendParams, kSupertrendCode, false},
    {f::kKeltner, kKeltnerParams, kKeltnerCode, false},
    {f::kChandelier, kChandelierParams, kChandelierCode, false},
    {f::kAtrImpulse, kAtrImpulseParams, kAtrImpulseCode, false},
    {f::kAtrPullback, kAtrPullbackParams, kAtrPullbackCode, true},
    {f::kAtrExpansion, kAtrExpansionParams, kAtrExpansionCode, false},
}};

}  // namespace

std::span<const PineFamily> pine_families() { return kFamilies; }

const PineFamily* find_pine_family(std::string_view family) {
  // Binding by reference matters: the returned address points into the static table and stays
  // valid, whereas the address of a copy would dangle.
  for (const auto& row : kFamilies) {
    if (row.family == family) return &row;
  }
  return nullptr;
}

}  // namespace torvik::exporters::pine
