// A test-only stand-in for the MetaTrader 5 terminal: the types, constants and functions that
// generated expert advisors use, so their text compiles as C++ and their routines run against a
// scripted chart. It is a filter, not a compiler: C++ accepts some things MQL5 refuses and the
// other way round; what compiles here has no typos, undeclared names or wrong argument counts.
//
// One chart (bars oldest first, `current` the index of the forming bar, shift 0), one clock, one
// tick, one account and the strategy's positions and pending orders live in `T`. Indicator
// handles are backed by the engine's own indicator series over the whole chart (they are causal,
// so a value at a bar never depends on later bars); unavailable values read as EMPTY_VALUE.
// CTrade records every call and acts on the positions and orders like a filling terminal.
#pragma once

#include "engine/records/bar_table.hpp"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace mql5 {

using datetime = long long;
using ulong = unsigned long;  // the same types as the C library's ulong and uint, so both names agree
using uint = unsigned int;
using string = std::string;

// Arrays declared `T name[]` in MQL5: dynamic, index 0 first.
template <class T>
struct MqlArray {
  std::vector<T> v;
  T& operator[](int i) { return v.at(static_cast<std::size_t>(i)); }
  const T& operator[](int i) const { return v.at(static_cast<std::size_t>(i)); }
};
template <class T>
int ArrayResize(MqlArray<T>& a, int n) {
  a.v.resize(static_cast<std::size_t>(n));
  return n;
}
template <class T>
int ArraySize(const MqlArray<T>& a) {
  return static_cast<int>(a.v.size());
}
template <class T, class V>
void ArrayInitialize(MqlArray<T>& a, V value) {
  for (auto& x : a.v) x = static_cast<T>(value);
}
template <class T>
bool ArraySetAsSeries(MqlArray<T>&, bool) {
  return true;
}

inline constexpr double EMPTY_VALUE = DBL_MAX;
inline constexpr int INVALID_HANDLE = -1;
inline constexpr int INIT_SUCCEEDED = 0;
inline constexpr int INIT_FAILED = 1;

enum { MODE_SMA, MODE_EMA, MODE_SMMA, MODE_LWMA };
enum { PRICE_CLOSE = 1 };
enum { MODE_OPEN, MODE_LOW, MODE_HIGH, MODE_CLOSE };
enum { STO_LOWHIGH, STO_CLOSECLOSE };
enum { MQL_TESTER = 1 };
enum { ACCOUNT_EQUITY = 1, ACCOUNT_BALANCE };
enum {
  SYMBOL_TRADE_TICK_SIZE = 1,
  SYMBOL_TRADE_TICK_VALUE_LOSS,
  SYMBOL_VOLUME_MIN,
  SYMBOL_VOLUME_MAX,
  SYMBOL_VOLUME_STEP,
  SYMBOL_POINT,
  SYMBOL_BID,
  SYMBOL_ASK
};
enum { POSITION_SYMBOL = 1, POSITION_MAGIC, POSITION_TYPE, POSITION_TICKET, POSITION_TIME };
enum { POSITION_PRICE_OPEN = 1, POSITION_SL, POSITION_TP, POSITION_VOLUME };
enum { POSITION_TYPE_BUY = 0, POSITION_TYPE_SELL = 1 };
enum { ORDER_SYMBOL = 1, ORDER_MAGIC, ORDER_TYPE, ORDER_TICKET };
enum { ORDER_TYPE_BUY = 0, ORDER_TYPE_SELL, ORDER_TYPE_BUY_LIMIT, ORDER_TYPE_SELL_LIMIT, ORDER_TYPE_BUY_STOP,
       ORDER_TYPE_SELL_STOP };
enum { ORDER_TIME_GTC, ORDER_TIME_DAY, ORDER_TIME_SPECIFIED };
enum : uint { TRADE_RETCODE_PLACED = 10008, TRADE_RETCODE_DONE = 10009, TRADE_RETCODE_DONE_PARTIAL = 10010,
              TRADE_RETCODE_REJECT = 10006 };

struct MqlDateTime {
  int year = 0, mon = 0, day = 0, hour = 0, min = 0, sec = 0, day_of_week = 0, day_of_year = 0;
};
struct MqlTick {
  datetime time = 0;
  double bid = 0.0, ask = 0.0, last = 0.0;
};

struct Position {
  ulong ticket;
  std::string symbol;
  long long magic;
  int type;  // POSITION_TYPE_BUY or POSITION_TYPE_SELL
  double volume, price_open, sl, tp;
  datetime time;
};
struct Order {
  ulong ticket;
  std::string symbol;
  long long magic;
  int type;  // ORDER_TYPE_BUY_STOP or ORDER_TYPE_SELL_STOP
  double volume, price, sl, tp;
  datetime expiration;
};
// One call of the trade object, as the expert advisor made it.
struct TradeCall {
  std::string what;  // "Buy", "Sell", "BuyStop", "SellStop", "PositionClose", "PositionModify", "OrderDelete"
  double volume = 0, price = 0, sl = 0, tp = 0;
  ulong ticket = 0;
  datetime expiration = 0;
  std::string comment;
};

// Indicator kinds the terminal offers.
enum class Kind { Ema, Rsi, AdxWilder, Bands, Atr, Stochastic };

struct Terminal {
  // The chart, oldest bar first; times in seconds.
  std::vector<datetime> time;
  std::vector<double> open, high, low, close;
  long long current = 0;  // index of the forming bar (shift 0)
  std::string symbol = "XAUUSD";
  int period = 60;  // chart period in seconds
  double point = 0.01;

  datetime gmt = 0, server = 0;
  bool tester = false;
  bool tick_ok = true;
  double bid = 0.0, ask = 0.0;

  double equity = 10000.0, tick_size = 0.01, tick_value_loss = 1.0;
  double volume_min = 0.01, volume_max = 100.0, volume_step = 0.01;

  // One buffer list per handle; a released handle keeps its slot with `released` set.
  struct Indicator {
    Kind kind;
    std::vector<std::vector<double>> buffers;
    bool released = false;
  };
  std::vector<Indicator> indicators;
  bool fail_handles = false;  // every creation answers INVALID_HANDLE

  std::vector<Position> positions;
  std::vector<Order> orders;
  std::vector<TradeCall> calls;
  std::vector<std::string> prints;
  ulong next_ticket = 1;
  bool close_fails = false;
  long long selected = -1;  // index of the position chosen by PositionGetTicket / PositionSelectByTicket
  long long selected_order = -1;
};

inline Terminal T;

// Loads a chart and puts every other state back to its defaults.
void load_chart(const torvik::BarView& bars, int period_seconds);
void reset_state();
// Moves the forming bar to `index`: the clock and the tick follow its open unless set after.
void set_current(long long index);
// Fills pending stop orders and applies stops and targets on the forming bar's range, as a
// broker would between the expert advisor's calls (a stop first when both lie in one bar).
void trade_on_forming_bar();

// ---- chart and series ----------------------------------------------------------------------

inline const std::string& _Symbol = T.symbol;
inline const int& _Period = T.period;
inline const double& _Point = T.point;

inline long long bar_index(int shift) { return T.current - shift; }
inline bool on_chart(int shift) { return shift >= 0 && bar_index(shift) >= 0; }
inline datetime iTime(const std::string&, int, int shift) {
  return on_chart(shift) ? T.time[static_cast<std::size_t>(bar_index(shift))] : 0;
}
inline double series_at(const std::vector<double>& v, int shift) {
  return on_chart(shift) ? v[static_cast<std::size_t>(bar_index(shift))] : 0.0;
}
inline double iOpen(const std::string&, int, int shift) { return series_at(T.open, shift); }
inline double iHigh(const std::string&, int, int shift) { return series_at(T.high, shift); }
inline double iLow(const std::string&, int, int shift) { return series_at(T.low, shift); }
inline double iClose(const std::string&, int, int shift) { return series_at(T.close, shift); }
inline int Bars(const std::string&, int) { return static_cast<int>(T.current + 1); }
inline int PeriodSeconds() { return T.period; }
// Shift of the highest high (lowest low) over `count` bars from `start`; -1 past the history.
int iHighest(const std::string&, int, int mode, int count, int start);
int iLowest(const std::string&, int, int mode, int count, int start);

// ---- indicators ----------------------------------------------------------------------------

int iMA(const std::string&, int, int period, int ma_shift, int method, int price);
int iRSI(const std::string&, int, int period, int price);
int iADXWilder(const std::string&, int, int period);
int iBands(const std::string&, int, int period, int bands_shift, double deviation, int price);
int iATR(const std::string&, int, int period);
int iStochastic(const std::string&, int, int k_period, int d_period, int slowing, int method, int price_field);
bool IndicatorRelease(int handle);
// Values of `buffer` at shifts start .. start+count-1, the oldest first; the number copied, -1
// for an invalid handle or when nothing is on the chart.
int CopyBuffer(int handle, int buffer, int start, int count, MqlArray<double>& out);

// ---- time ----------------------------------------------------------------------------------

datetime StructToTime(const MqlDateTime& t);
bool TimeToStruct(datetime t, MqlDateTime& out);
inline datetime TimeGMT() { return T.gmt; }
inline datetime TimeCurrent() { return T.server; }
inline long long MQLInfoInteger(int what) { return what == MQL_TESTER && T.tester ? 1 : 0; }

// ---- symbol, account, positions and orders -------------------------------------------------

double SymbolInfoDouble(const std::string&, int what);
inline bool SymbolInfoTick(const std::string&, MqlTick& tick) {
  tick.bid = T.bid;
  tick.ask = T.ask;
  tick.time = T.server;
  return T.tick_ok;
}
inline double AccountInfoDouble(int) { return T.equity; }
enum { SYMBOL_SPREAD = 1, SYMBOL_DIGITS };
// The current spread in whole points; the digits of prices.
long long SymbolInfoInteger(const std::string&, int what);
int PositionsTotal();
ulong PositionGetTicket(int index);
bool PositionSelectByTicket(ulong ticket);
std::string PositionGetString(int what);
long long PositionGetInteger(int what);
double PositionGetDouble(int what);
int OrdersTotal();
ulong OrderGetTicket(int index);
std::string OrderGetString(int what);
long long OrderGetInteger(int what);

class CTrade {
 public:
  void SetExpertMagicNumber(ulong magic) { magic_ = magic; }
  void SetDeviationInPoints(ulong points) { deviation_ = points; }
  ulong magic() const { return magic_; }
  bool Buy(double volume, const std::string& symbol, double price, double sl, double tp, const std::string& comment);
  bool Sell(double volume, const std::string& symbol, double price, double sl, double tp, const std::string& comment);
  bool BuyStop(double volume, double price, const std::string& symbol, double sl, double tp, int type_time,
               datetime expiration, const std::string& comment);
  bool SellStop(double volume, double price, const std::string& symbol, double sl, double tp, int type_time,
                datetime expiration, const std::string& comment);
  bool PositionClose(ulong ticket);
  bool PositionModify(ulong ticket, double sl, double tp);
  bool OrderDelete(ulong ticket);
  uint ResultRetcode() const { return retcode_; }

 private:
  bool open(int type, double volume, double sl, double tp, const std::string& comment);
  bool pending(int type, double volume, double price, double sl, double tp, datetime expiration,
               const std::string& comment);
  ulong magic_ = 0;
  ulong deviation_ = 0;
  uint retcode_ = 0;
};

// ---- maths and output ----------------------------------------------------------------------

template <class A, class B>
auto MathMax(A a, B b) {
  return a > b ? a : b;
}
template <class A, class B>
auto MathMin(A a, B b) {
  return a < b ? a : b;
}
inline double MathAbs(double x) { return std::fabs(x); }
inline double MathFloor(double x) { return std::floor(x); }
inline double MathRound(double x) { return std::round(x); }
inline double MathSqrt(double x) { return std::sqrt(x); }
inline double NormalizeDouble(double x, int digits) {
  const double scale = std::pow(10.0, digits);
  return std::round(x * scale) / scale;
}
template <class... A>
void Print(const A&... parts) {
  std::ostringstream out;
  (out << ... << parts);
  T.prints.push_back(out.str());
}

}  // namespace mql5

#include "tests/exporters/mql5_shim/link_functions.hpp"
