// What the frames between the engine and a worker carry (frames.hpp, wire.hpp):
//   Init      kind (u8), split (u64), DatasetInfo?, SearchConfig, TickTable?  + the bar file
//   Task      task kind (u8), the specification (Json)
//   Verdict   one byte, 1 when the genome is degenerate: sent by a verdict task (EvalVerdict)
//             as soon as its signal is known, before its Result
//   Result    in-sample: degenerate, error text, metrics, sketch, prop verdict, fitness?;
//             out-of-sample: sim? (SimResult), error text,
//             packed returns?;
//             walk-forward: report (Json), error text
// The worker is started as `<program> --engine-worker <parent pid>` with its socket at
// descriptor 3 and the shared bar file at descriptor 4.
#pragma once

#include "engine/search/task_pool.hpp"
#include "engine/workers/process_pool.hpp"
#include "engine/workers/wire.hpp"

#include <cstdint>
#include <string>

namespace torvik::workers {

inline constexpr const char* kWorkerFlag = "--engine-worker";
inline constexpr int kWorkerSocketFd = 3;
inline constexpr int kWorkerBarsFd = 4;

// EvalVerdict is Eval that also sends its Verdict frame first.
enum class TaskKind : std::uint8_t { Eval = 1, Oos = 2, Wfo = 3, EvalVerdict = 4 };

inline std::string encode_eval_record(const search::EvalRecord& record) {
  Writer w;
  w.boolean(record.degenerate);
  w.text(record.error);
  w.json(record.metrics);
  w.json(record.sketch);
  w.boolean(record.is_prop_ok);
  w.optional_real(record.gp_fitness);
  return w.take();
}

inline search::EvalRecord decode_eval_record(std::string_view bytes) {
  Reader r(bytes);
  search::EvalRecord record;
  record.degenerate = r.boolean();
  record.error = r.text();
  record.metrics = r.json();
  record.sketch = r.json();
  record.is_prop_ok = r.boolean();
  record.gp_fitness = r.optional_real();
  r.expect_end();
  return record;
}

inline std::string encode_oos_record(const search::OosRecord& record) {
  Writer w;
  w.boolean(record.sim.has_value());
  if (record.sim) w.sim(*record.sim);
  w.text(record.error);
  w.boolean(record.returns.has_value());
  if (record.returns) w.packed_returns(*record.returns);
  return w.take();
}

inline search::OosRecord decode_oos_record(std::string_view bytes) {
  Reader r(bytes);
  search::OosRecord record;
  if (r.boolean()) record.sim = r.sim();
  record.error = r.text();
  if (r.boolean()) record.returns = r.packed_returns();
  r.expect_end();
  return record;
}

inline std::string encode_wfo_record(const search::WfoRecord& record) {
  Writer w;
  w.json(record.report);
  w.text(record.error);
  return w.take();
}

inline search::WfoRecord decode_wfo_record(std::string_view bytes) {
  Reader r(bytes);
  search::WfoRecord record;
  record.report = r.json();
  record.error = r.text();
  r.expect_end();
  return record;
}

}  // namespace torvik::workers
