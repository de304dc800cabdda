// The stand-in terminal's chart, indicators, clock and trading.
#include "tests/exporters/mql5_shim/mql5.hpp"

#include "engine/indicators/indicators.hpp"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string>

namespace mql5 {

namespace {

// Simulates a trading terminal whose whole state sits in the shared object T. load_chart resets T
// and copies the bars in, then set_current picks the forming bar and sets clock and quotes from
// it. Indicator functions compute their buffers over the loaded chart and return an index as
// handle, which CopyBuffer then reads by shift from the current bar. CTrade methods log each
// request in T.calls before changing positions or orders, and trade_on_forming_bar later fills or
// closes those against the current bar's range. The property getters depend on an earlier select
// call.
constexpr long long kDay = 86400;

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian calendar).
long long days_from_civil(long long y, unsigned m, unsigned d) {
  // Years run from March so that the leap day comes last: January and February count to the year
  // before. 1970-01-01 becomes year 1969, with yoe 369, doy 306 and doe 135080, and ends as 4 *
  // 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  // Integer division truncates toward zero, so negative years are shifted by 399 to round down:
  // year -1 gives era -1 and yoe 399, never a negative yoe.
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // March is month 0 and February month 11. (153 * month + 2) / 5 is the number of days before
  // that month: 0 for March, 31 for April, 61 for May. The -3 wraps in unsigned arithmetic but the
  // sum comes out right, since it is used only for m > 2.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

// Inverse of days_from_civil, with the same March-based years and 400-year eras of 146097 days.
void civil_from_days(long long z, int& y, int& m, int& d) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. The last term matters on the final day of an
  // era: doe 146096 gives 145999 / 365 = 399, where without it 146000 / 365 would give year 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long yy = static_cast<long long>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February were counted to the year before, so they move on to the next civil year.
  y = static_cast<int>(yy + (m <= 2));
}

std::vector<double> copy(const torvik::series::Series& s) { return std::vector<double>(s.begin(), s.end()); }

// Runs the calculation at once, over the full chart as loaded, so later set_current calls need no
// recomputation. Loading another chart clears the indicators and restarts handles at 0.
template <class Make>
int create(Kind kind, Make make) {
  if (T.fail_handles) return INVALID_HANDLE;
  try {
    // make() finishes before anything is appended, so a refused period leaves the list and the
    // existing handles as they were.
    T.indicators.push_back({kind, make(), false});
  } catch (const std::exception&) {
    return INVALID_HANDLE;  // a period the indicator refuses
  }
  return static_cast<int>(T.indicators.size() - 1);
}

// T.selected is an index into T.positions, not a ticket. The pointer returned is good only until
// that vector changes.
const Position* selected_position() {
  if (T.selected < 0 || T.selected >= static_cast<long long>(T.positions.size())) return nullptr;
  return &T.positions[static_cast<std::size_t>(T.selected)];
}
const Order* selected_order() {
  if (T.selected_order < 0 || T.selected_order >= static_cast<long long>(T.orders.size())) return nullptr;
  return &T.orders[static_cast<std::size_t>(T.selected_order)];
}

}  // namespace

// Leaves the chart, the current bar, the clock, the quotes and the symbol alone; load_chart
// replaces the chart and goes on to set_current.
void reset_state() {
  const Terminal defaults;
  T.point = defaults.point;
  T.equity = defaults.equity;
  T.tick_size = defaults.tick_size;
  T.tick_value_loss = defaults.tick_value_loss;
  T.volume_min = defaults.volume_min;
  T.volume_max = defaults.volume_max;
  T.volume_step = defaults.volume_step;
  T.indicators.clear();
  T.positions.clear();
  T.orders.clear();
  T.calls.clear();
  T.prints.clear();
  // Tickets start at 1 because the ticket getters return 0 for failure.
  T.next_ticket = 1;
  T.close_fails = false;
  T.fail_handles = false;
  T.tester = false;
  T.tick_ok = true;
  T.selected = T.selected_order = -1;
}

void load_chart(const torvik::BarView& bars, int period_seconds) {
  // Must come before set_current below, which uses T.point for the ask.
  reset_state();
  T.time.clear();
  // Bar times arrive in nanoseconds, while the terminal's datetime counts seconds.
  for (const auto t : bars.datetime) T.time.push_back(t / 1'000'000'000);
  T.open.assign(bars.open.begin(), bars.open.end());
  T.high.assign(bars.high.begin(), bars.high.end());
  T.low.assign(bars.low.begin(), bars.low.end());
  T.close.assign(bars.close.begin(), bars.close.end());
  T.period = period_seconds;
  // Starts on the last bar. An empty chart gives index -1, so set_current throws.
  set_current(static_cast<long long>(T.time.size()) - 1);
}

void set_current(long long index) {
  // A bar past the chart is a fault of the test, not a tick the terminal could deliver.
  if (index < 0 || index >= static_cast<long long>(T.time.size())) {
    throw std::out_of_range("set_current: bar " + std::to_string(index) + " is not on a chart of " +
                            std::to_string(T.time.size()) + " bars");
  }
  T.current = index;
  const auto i = static_cast<std::size_t>(index);
  // Both clocks start equal, at the bar's opening time; a test that needs a server offset sets
  // them afterwards.
  T.gmt = T.server = T.time[i];
  T.bid = T.open[i];
  // The bar opens at the bid, with a fixed spread of two points.
  T.ask = T.open[i] + 2 * T.point;
}

// start and the result are shifts back from the current bar, not chart indexes. With T.current = 4
// there are five bars to search: start 0 with count 5 passes, start 1 with count 5 returns -1.
int iHighest(const std::string&, int, int mode, int count, int start) {
  if (count <= 0 || start < 0 || start + count > T.current + 1) return -1;
  const auto& v = mode == MODE_HIGH ? T.high : T.low;
  int best = start;
  for (int s = start; s < start + count; ++s) {
    // The strict comparison keeps the first bar found among equal highs, which is the one with the
    // smallest shift. iLowest settles ties the same way.
    if (v[static_cast<std::size_t>(bar_index(s))] > v[static_cast<std::size_t>(bar_index(best))]) best = s;
  }
  return best;
}

int iLowest(const std::string&, int, int mode, int count, int start) {
  if (count <= 0 || start < 0 || start + count > T.current + 1) return -1;
  const auto& v = mode == MODE_LOW ? T.low : T.high;
  int best = start;
  for (int s = start; s < start + count; ++s) {
    if (v[static_cast<std::size_t>(bar_index(s))] < v[static_cast<std::size_t>(bar_index(best))]) best = s;
  }
  return best;
}

int iMA(const std::string&, int, int period, int, int method, int) {
  return create(Kind::Ema, [&] {
    // Thrown inside the callable so that create turns it into INVALID_HANDLE. The averaging shift
    // and applied price are ignored; closes are used.
    if (method != MODE_EMA) throw std::invalid_argument("only exponential averages are offered");
    return std::vector<std::vector<double>>{copy(torvik::indicators::ema(T.close, period))};
  });
}

int iRSI(const std::string&, int, int period, int) {
  return create(Kind::Rsi, [&] { return std::vector<std::vector<double>>{copy(torvik::indicators::rsi(T.close, period))}; });
}

int iADXWilder(const std::string&, int, int period) {
  return create(Kind::AdxWilder, [&] {
    const auto d = torvik::indicators::dmi_adx(T.high, T.low, T.close, period);
    // The order here is the buffer number passed to CopyBuffer: 0 is ADX, 1 is +DI, 2 is -DI.
    return std::vector<std::vector<double>>{copy(d.adx), copy(d.plus_di), copy(d.minus_di)};
  });
}

int iBands(const std::string&, int, int period, int, double deviation, int) {
  return create(Kind::Bands, [&] {
    const auto b = torvik::indicators::bollinger(T.close, period, deviation);
    // Buffer 0 is the middle band, 1 the upper and 2 the lower.
    return std::vector<std::vector<double>>{copy(b.mid), copy(b.upper), copy(b.lower)};
  });
}

int iATR(const std::string&, int, int period) {
  return create(Kind::Atr, [&] {
    return std::vector<std::vector<double>>{copy(torvik::indicators::atr(T.high, T.low, T.close, period))};
  });
}

int iStochastic(const std::string&, int, int k_period, int d_period, int slowing, int method, int price_field) {
  return create(Kind::Stochastic, [&] {
    if (slowing != 1 || method != MODE_SMA || price_field != STO_LOWHIGH) {
      throw std::invalid_argument("only the unslowed low/high stochastic with a simple %D is offered");
    }
    const auto s = torvik::indicators::stochastic(T.high, T.low, T.close, k_period, d_period);
    // Buffer 0 is %K and buffer 1 is %D.
    return std::vector<std::vector<double>>{copy(s.k), copy(s.d)};
  });
}

bool IndicatorRelease(int handle) {
  if (handle < 0 || handle >= static_cast<int>(T.indicators.size())) return false;
  // Only marked, not erased, because handles are indexes and erasing one would renumber those
  // after it.
  T.indicators[static_cast<std::size_t>(handle)].released = true;
  return true;
}

int CopyBuffer(int handle, int buffer, int start, int count, MqlArray<double>& out) {
  if (handle < 0 || handle >= static_cast<int>(T.indicators.size()) || count <= 0 || start < 0) return -1;
  const auto& ind = T.indicators[static_cast<std::size_t>(handle)];
  if (ind.released || buffer < 0 || buffer >= static_cast<int>(ind.buffers.size())) return -1;
  const auto& values = ind.buffers[static_cast<std::size_t>(buffer)];
  // Rejected arguments return before this, leaving out untouched; a request with no bar on the
  // chart empties it and returns -1.
  out.v.clear();
  // Goes from the largest shift down, so values are appended oldest first: start 0 and count 3
  // give shifts 2, 1, 0. Shifts off the chart are skipped, so the result can be less than count.
  for (int s = start + count - 1; s >= start; --s) {
    if (!on_chart(s)) continue;
    const double v = values[static_cast<std::size_t>(bar_index(s))];
    // The engine marks warm-up values as NaN, whereas MQL5 programs test for EMPTY_VALUE.
    out.v.push_back(std::isnan(v) ? EMPTY_VALUE : v);
  }
  return out.v.empty() ? -1 : static_cast<int>(out.v.size());
}

// Fields are not range-checked: an hour of 24 carries into the next day. The day_of_week and
// day_of_year fields are not read.
datetime StructToTime(const MqlDateTime& t) {
  return days_from_civil(t.year, static_cast<unsigned>(t.mon), static_cast<unsigned>(t.day)) * kDay + t.hour * 3600LL +
         t.min * 60LL + t.sec;
}

bool TimeToStruct(datetime t, MqlDateTime& out) {
  long long days = t / kDay;
  long long rest = t % kDay;
  // Times before 1970 leave a negative remainder. For t = -1, days 0 and rest -1 become days -1
  // and rest 86399, which is 1969-12-31 23:59:59.
  if (rest < 0) {
    rest += kDay;
    --days;
  }
  civil_from_days(days, out.year, out.mon, out.day);
  out.hour = static_cast<int>(rest / 3600);
  out.min = static_cast<int>(rest % 3600 / 60);
  out.sec = static_cast<int>(rest % 60);
  // 11 is 4 + 7, which keeps the sum positive for negative days: day 0 gives 4, day -1 gives 3.
  out.day_of_week = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday (4)
  // Counts from zero, so 1 January is 0.
  out.day_of_year = static_cast<int>(days - days_from_civil(out.year, 1, 1));
  return true;
}

double SymbolInfoDouble(const std::string&, int what) {
  switch (what) {
    case SYMBOL_TRADE_TICK_SIZE: return T.tick_size;
    case SYMBOL_TRADE_TICK_VALUE_LOSS: return T.tick_value_loss;
    case SYMBOL_VOLUME_MIN: return T.volume_min;
    case SYMBOL_VOLUME_MAX: return T.volume_max;
    case SYMBOL_VOLUME_STEP: return T.volume_step;
    case SYMBOL_POINT: return T.point;
    case SYMBOL_BID: return T.bid;
    case SYMBOL_ASK: return T.ask;
    default: return 0.0;
  }
}

int PositionsTotal() { return static_cast<int>(T.positions.size()); }

// Also selects the position for the PositionGet functions. A bad index returns 0 and keeps the
// earlier selection.
ulong PositionGetTicket(int index) {
  if (index < 0 || index >= PositionsTotal()) return 0;
  T.selected = index;
  return T.positions[static_cast<std::size_t>(index)].ticket;
}

// An unknown ticket returns false and keeps the earlier selection, so callers must check the
// result before reading properties.
bool PositionSelectByTicket(ulong ticket) {
  for (std::size_t i = 0; i < T.positions.size(); ++i) {
    if (T.positions[i].ticket == ticket) {
      T.selected = static_cast<long long>(i);
      return true;
    }
  }
  return false;
}

std::string PositionGetString(int what) {
  const Position* p = selected_position();
  return p && what == POSITION_SYMBOL ? p->symbol : std::string();
}

long long PositionGetInteger(int what) {
  const Position* p = selected_position();
  if (!p) return 0;
  switch (what) {
    case POSITION_MAGIC: return p->magic;
    case POSITION_TYPE: return p->type;
    case POSITION_TICKET: return static_cast<long long>(p->ticket);
    case POSITION_TIME: return p->time;
    default: return 0;
  }
}

double PositionGetDouble(int what) {
  const Position* p = selected_position();
  if (!p) return 0.0;
  switch (what) {
    case POSITION_PRICE_OPEN: return p->price_open;
    case POSITION_SL: return p->sl;
    case POSITION_TP: return p->tp;
    case POSITION_VOLUME: return p->volume;
    default: return 0.0;
  }
}

int OrdersTotal() { return static_cast<int>(T.orders.size()); }

ulong OrderGetTicket(int index) {
  if (index < 0 || index >= OrdersTotal()) return 0;
  T.selected_order = index;
  return T.orders[static_cast<std::size_t>(index)].ticket;
}

std::string OrderGetString(int what) {
  const Order* o = selected_order();
  return o && what == ORDER_SYMBOL ? o->symbol : std::string();
}

long long OrderGetInteger(int what) {
  const Order* o = selected_order();
  if (!o) return 0;
  switch (what) {
    case ORDER_MAGIC: return o->magic;
    case ORDER_TYPE: return o->type;
    case ORDER_TICKET: return static_cast<long long>(o->ticket);
    default: return 0;
  }
}

// Fills at once at the current quote, the ask for a buy and the bid for a sell. Volume and stops
// are not checked. The log entry has price 0.0 because Buy and Sell drop the price they are given.
bool CTrade::open(int type, double volume, double sl, double tp, const std::string& comment) {
  T.calls.push_back({type == POSITION_TYPE_BUY ? "Buy" : "Sell", volume, 0.0, sl, tp, 0, 0, comment});
  const double price = type == POSITION_TYPE_BUY ? T.ask : T.bid;
  T.positions.push_back({T.next_ticket++, T.symbol, static_cast<long long>(magic_), type, volume, price, sl, tp,
                         T.server});
  retcode_ = TRADE_RETCODE_DONE;
  return true;
}

// The symbol argument is ignored as well; the position is opened on T.symbol.
bool CTrade::Buy(double volume, const std::string&, double, double sl, double tp, const std::string& comment) {
  return open(POSITION_TYPE_BUY, volume, sl, tp, comment);
}
bool CTrade::Sell(double volume, const std::string&, double, double sl, double tp, const std::string& comment) {
  return open(POSITION_TYPE_SELL, volume, sl, tp, comment);
}

// Only stores the order; it becomes a position when trade_on_forming_bar finds its price touched.
// Orders and positions draw tickets from one counter, so a ticket is not shared between them.
bool CTrade::pending(int type, double volume, double price, double sl, double tp, datetime expiration,
                     const std::string& comment) {
  T.calls.push_back({type == ORDER_TYPE_BUY_STOP ? "BuyStop" : "SellStop", volume, price, sl, tp, 0, expiration,
                     comment});
  T.orders.push_back({T.next_ticket++, T.symbol, static_cast<long long>(magic_), type, volume, price, sl, tp,
                      expiration});
  retcode_ = TRADE_RETCODE_PLACED;
  return true;
}

// The unnamed int is dropped: expiry depends on expiration alone, and 0 means the order does not
// expire.
bool CTrade::BuyStop(double volume, double price, const std::string&, double sl, double tp, int, datetime expiration,
                     const std::string& comment) {
  return pending(ORDER_TYPE_BUY_STOP, volume, price, sl, tp, expiration, comment);
}
bool CTrade::SellStop(double volume, double price, const std::string&, double sl, double tp, int, datetime expiration,
                      const std::string& comment) {
  return pending(ORDER_TYPE_SELL_STOP, volume, price, sl, tp, expiration, comment);
}

bool CTrade::PositionClose(ulong ticket) {
  // Logged before the failure checks, so a test can also count refused attempts.
  T.calls.push_back({"PositionClose", 0, 0, 0, 0, ticket, 0, ""});
  if (T.close_fails) {
    retcode_ = TRADE_RETCODE_REJECT;
    return false;
  }
  const auto it = std::find_if(T.positions.begin(), T.positions.end(), [&](const Position& p) { return p.ticket == ticket; });
  if (it == T.positions.end()) {
    retcode_ = TRADE_RETCODE_REJECT;
    return false;
  }
  T.positions.erase(it);
  // Erasing shifts the later positions down, so the old index could point at a different one.
  T.selected = -1;
  retcode_ = TRADE_RETCODE_DONE;
  return true;
}

// Replaces both levels together: to change only one, pass the current value of the other. A level
// of 0 switches that exit off in trade_on_forming_bar.
bool CTrade::PositionModify(ulong ticket, double sl, double tp) {
  T.calls.push_back({"PositionModify", 0, 0, sl, tp, ticket, 0, ""});
  for (auto& p : T.positions) {
    if (p.ticket != ticket) continue;
    p.sl = sl;
    p.tp = tp;
    retcode_ = TRADE_RETCODE_DONE;
    return true;
  }
  retcode_ = TRADE_RETCODE_REJECT;
  return false;
}

bool CTrade::OrderDelete(ulong ticket) {
  T.calls.push_back({"OrderDelete", 0, 0, 0, 0, ticket, 0, ""});
  const auto it = std::find_if(T.orders.begin(), T.orders.end(), [&](const Order& o) { return o.ticket == ticket; });
  if (it == T.orders.end()) {
    retcode_ = TRADE_RETCODE_REJECT;
    return false;
  }
  T.orders.erase(it);
  T.selected_order = -1;
  retcode_ = TRADE_RETCODE_DONE;
  return true;
}

// Orders go first and positions second, so an order filled on this bar can also be closed by it. A
// buy stop at 105 with its stop at 100 is filled and gone again on a bar with high 106 and low 99.
void trade_on_forming_bar() {
  const auto i = static_cast<std::size_t>(T.current);
  const double h = T.high[i];
  const double l = T.low[i];
  for (auto it = T.orders.begin(); it != T.orders.end();) {
    // Expiry is tested against the bar's opening time and wins over a touch: an expired order is
    // removed without a fill.
    const bool expired = it->expiration != 0 && T.time[i] >= it->expiration;
    const bool hit = it->type == ORDER_TYPE_BUY_STOP ? h >= it->price : l <= it->price;
    if (!expired && hit) {
      // The fill is at the order's own price, even when the bar opened beyond it, and the position
      // gets a new ticket rather than the order's.
      T.positions.push_back({T.next_ticket++, it->symbol, it->magic,
                             it->type == ORDER_TYPE_BUY_STOP ? POSITION_TYPE_BUY : POSITION_TYPE_SELL, it->volume,
                             it->price, it->sl, it->tp, T.time[i]});
    }
    if (expired || hit) {
      it = T.orders.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = T.positions.begin(); it != T.positions.end();) {
    const bool buy = it->type == POSITION_TYPE_BUY;
    // A level of 0 means none is set. Stop and target have the same effect, so a bar that touches
    // both needs no rule for which came first.
    const bool stopped = it->sl != 0.0 && (buy ? l <= it->sl : h >= it->sl);
    const bool target = it->tp != 0.0 && (buy ? h >= it->tp : l <= it->tp);
    if (stopped || target) {
      it = T.positions.erase(it);
    } else {
      ++it;
    }
  }
  // Both lists may have shifted, so the selected indexes no longer hold.
  T.selected = T.selected_order = -1;
}

}  // namespace mql5
