// Inside finished runs, in this process: candidate details read, cached, prepared and bounded,
// candidate-bank edits, and the re-ranking of runs stored by an earlier engine version.
#include "tests/service/runs/finished_fixture.hpp"

#include <atomic>
#include <thread>

namespace torvik::service::runs::testing {
namespace {

// The text every successful candidate read is expected to carry, whatever warning the stored
// record holds. An edit and a re-ranking write other wordings into the record, so the reply's text
// and the stored text must be checked separately.
constexpr const char* kCandidateWarning =
    "Candidates are ranked by net profit on this run's OOS period. Since this OOS period was used for ranking and "
    "selection, it is not an untouched validation set; confirm a final strategy on fresh forward data.";
// The 404 text of a read. Removing a candidate beyond the bank answers with a different text,
// because a removal reaches past rank 100 and a read does not.
constexpr const char* kRankNotInTop = "Candidate rank is not in this run's top 100";

// The rank is taken as text so that ranks that are no integer, such as "abc" or "2.0", can be sent
// as well.
std::string candidate_path(const std::string& id, const std::string& rank) {
  return "/api/runs/" + id + "/candidates/" + rank;
}

// Reads are checked through two things at once: the reply, and report_count(), which rises only
// when a report is really built. An unchanged count is how the test tells a cached answer or an
// early refusal from a rebuild.
TEST(CandidateReads, EachRankOfTheBankAndEveryRefusal) {
  FinishedService f;
  const Json result = completed_result(5);
  const std::string id = stored_run(*f.s, result);
  // All 120 rows hold the same strategy because only the position matters here: rank 101 exists in
  // the list but is refused, while rank 100 is answered.
  const std::string legacy = stored_run(*f.s, legacy_result(std::vector<Json>(120, strategy(7))));
  const std::string queued = stored_run(*f.s, Json::object(), "local", "queued");
  const std::string theirs = stored_run(*f.s, completed_result(5), "other@x");
  Json bare = completed_result(3);
  bare.erase("selection_config");
  const std::string no_settings = stored_run(*f.s, bare);

  // The replies are compared with the record as read back from the store, not with `result`, since
  // run_id, created_at_utc, status and progress are compared too and must match what the store
  // holds.
  const Json stored = stored_result(*f.s, id);
  for (int rank = 1; rank <= 5; ++rank) {
    SCOPED_TRACE(rank);
    const Reply r = f->get(candidate_path(id, std::to_string(rank)));
    ASSERT_EQ(r.status, 200) << r.text;
    EXPECT_EQ(r.content_type, "application/json");
    // The stored keys in their order (the report's values in place), then the rank.
    std::vector<std::string> expected = keys_of(stored);
    // Report keys that the stored record lacks follow its own keys in this order. Keys present in
    // both, such as selected_strategy and is_metrics, stay where the record has them and are not
    // listed again.
    for (const char* added : {"monte_carlo", "robustness", "is_daily_returns", "oos_daily_returns", "wfo", "candidate_rank"}) {
      expected.push_back(added);
    }
    EXPECT_EQ(keys_of(r.body), expected);
    // The strategy, the net return and the first daily return all carry the rank's number, so rank
    // 3 must show 3 in each. A reply mixing the reports of two ranks would fail on one of them.
    EXPECT_EQ(r.body["selected_strategy"], strategy(rank));
    EXPECT_EQ(r.body["is_metrics"]["net_return_pct"], rank);
    EXPECT_EQ(r.body["oos_daily_returns"][0]["return"], rank);
    EXPECT_EQ(r.body["candidate_rank"], rank);
    EXPECT_EQ(r.body["candidate_selection_warning"], kCandidateWarning);
    // These members belong to the run and not to the candidate, so every rank must repeat them
    // unchanged from the stored record.
    for (const char* kept : {"dataset", "run", "candidate_leaderboard_oos", "validation_summary", "selection_config",
                             "interpretation", "run_id", "created_at_utc", "status", "progress"}) {
      EXPECT_EQ(r.body[kept], stored[kept]) << kept;
    }
  }
  EXPECT_NE(f->get(candidate_path(id, "2")).text.find("Zürich ✓"), std::string::npos);
  EXPECT_EQ(f.evaluations->report_count(), 5);
  EXPECT_EQ(f->get(candidate_path(id, "3")).body["candidate_rank"], 3);
  EXPECT_EQ(f.evaluations->report_count(), 5);  // answered from the cache

  struct Case {
    std::string path;
    int status;
    const char* detail;  // null: the framework's field errors
  };
  // "-1" is a valid integer and so fails as a rank out of range with 404, while "abc" and "2.0"
  // fail as path parameters with 422. Five rows make 6 the first rank past the end.
  const Case cases[] = {
      {candidate_path(id, "0"), 404, kRankNotInTop},
      {candidate_path(id, "6"), 404, kRankNotInTop},
      {candidate_path(id, "-1"), 404, kRankNotInTop},
      {candidate_path(legacy, "101"), 404, kRankNotInTop},
      {candidate_path(id, "abc"), 422, nullptr},
      {candidate_path(id, "2.0"), 422, nullptr},
      {candidate_path(queued, "1"), 409, "Candidate reports are available after the run completes"},
      {candidate_path(theirs, "1"), 404, "Run not found"},
      {candidate_path(std::string(32, 'f'), "1"), 404, "Run not found"},
      {candidate_path(no_settings, "1"), 409,
       "This older run does not include the settings needed to recalculate candidate reports"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Reply r = f->get(c.path);
    EXPECT_EQ(r.status, c.status) << r.text;
    // The shape of `detail` differs: a plain string for refusals by the service, a list of field
    // errors with a location for a rank that is no integer.
    if (c.detail) {
      EXPECT_EQ(r.body["detail"], c.detail);
    } else {
      EXPECT_EQ(r.body["detail"][0]["loc"], (Json{"path", "rank"})) << r.text;
    }
  }
  // None of the refusals above may start a build, so the count still stands at the five ranks read
  // first.
  EXPECT_EQ(f.evaluations->report_count(), 5);
  // Rank 100 of the legacy list is in reach.
  EXPECT_EQ(f->get(candidate_path(legacy, "100")).body["candidate_rank"], 100);

  // Without its dataset a cached rank is still answered; an uncached one cannot be rebuilt, and
  // the reply names the dataset, not the file on the server.
  const std::string other = stored_run(*f.s, completed_result(3));
  // The second run is stored while the file still exists but never read, so its rank 1 has no
  // cached detail. Rank 4 of the first run was built in the loop above and needs no dataset any
  // more.
  fs::remove(f->data() / "XAUUSD_M1.csv");
  EXPECT_EQ(f->get(candidate_path(id, "4")).body["candidate_rank"], 4);
  const Reply gone = f->get(candidate_path(other, "1"));
  EXPECT_EQ(gone.status, 422);
  EXPECT_EQ(gone.body["detail"], "Could not rebuild the selected candidate report: CSV not found: XAUUSD_M1.csv");
  EXPECT_EQ(f->get(candidate_path(other, "1")).status, 422);  // a failure is not cached
}

// Each case damages a completed result before it is stored and then reads rank 1, which forces a
// build from the damaged record.
TEST(CandidateReads, StoredResultsThatCannotBeRebuiltAnswerWhy) {
  FinishedService f;
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    int status;
    const char* detail;
  };
  // A missing key is reported by its quoted name behind the common prefix. A dataset name with a
  // folder is refused as a bad name with 400 and no prefix, and a missing timeframe is no error at
  // all, the read succeeds.
  const Case cases[] = {
      {"no dataset record", [](Json& r) { r.erase("dataset"); }, 422,
       "Could not rebuild the selected candidate report: 'dataset'"},
      {"a row without strategy", [](Json& r) { r["candidate_leaderboard_oos"][0].erase("strategy"); }, 422,
       "Could not rebuild the selected candidate report: 'strategy'"},
      {"a folder in the dataset name", [](Json& r) { r["dataset"]["name"] = "../XAUUSD_M1.csv"; }, 400,
       "Invalid dataset name"},
      {"an unknown setting", [](Json& r) { r["selection_config"]["no_such_setting"] = 1; }, 422, nullptr},
      {"no timeframe: M15", [](Json& r) { r["dataset"].erase("timeframe"); }, 200, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json result = completed_result(2);
    c.change(result);
    const Reply r = f->get(candidate_path(stored_run(*f.s, result), "1"));
    EXPECT_EQ(r.status, c.status) << r.text;
    if (c.detail) {
      EXPECT_EQ(r.body["detail"], c.detail);
    } else if (c.status == 422) {
      // For the unknown setting only the prefix is fixed. The rest of the message is free, except
      // that it must not reveal the service's folder path, which the next check covers.
      EXPECT_EQ(r.body["detail"].get<std::string>().rfind("Could not rebuild the selected candidate report: ", 0), 0u);
      EXPECT_EQ(r.text.find(f->folders.path().string()), std::string::npos) << r.text;
    }
  }
}

// Each case is followed from the stored record through the result file to later reads, since an
// edit has to keep all three in step. The refusals at the end check that a rejected edit changes
// none of the records.
TEST(CandidateEdits, RemovingARowRenumbersTheBankAndLaterReadsAreRebuilt) {
  struct Case {
    const char* name;
    int rows;
    bool legacy;
    int removed;
    std::vector<int> left;  // strategy numbers in order; empty: compare the count only
  };
  // Removing rank 3 of five leaves strategies 1, 2, 4, 5 under ranks 1 to 4. Rank 101 of the
  // legacy list can be removed although it can never be read, because the limit of 100 applies to
  // reads only.
  const Case cases[] = {
      {"a middle row", 5, false, 3, {1, 2, 4, 5}},
      {"the last row", 5, false, 5, {1, 2, 3, 4}},
      {"the only row", 1, false, 1, {}},
      {"rank 101 of a legacy list", 120, true, 101, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new service for each case keeps cached details and stored runs of one case out of the
    // next.
    FinishedService f;
    std::vector<Json> strategies;
    for (int i = 1; i <= c.rows; ++i) strategies.push_back(strategy(i));
    const Json before = c.legacy ? legacy_result(strategies) : completed_result(c.rows);
    const std::string id = stored_run(*f.s, before);
    // A legacy run has only the in-sample list, so that list is its bank and the one an edit must
    // renumber.
    const char* key = c.legacy ? "candidate_leaderboard_is_only" : "candidate_leaderboard_oos";
    // A read of the removed rank before the edit is cached, and must not be answered after it.
    if (c.removed <= 100) {
      ASSERT_EQ(f->get(candidate_path(id, std::to_string(c.removed))).status, 200);
    }

    const Reply r = f->del(candidate_path(id, std::to_string(c.removed)));
    ASSERT_EQ(r.status, 200) << r.text;
    // The reply returns the removed strategy itself, and `remaining` counts the rows after the
    // removal: 4 for the five-row bank, 0 for the only row.
    EXPECT_EQ(r.body, (Json{{"deleted", true},
                            {"removed_rank", c.removed},
                            {"remaining", c.rows - 1},
                            {"removed_strategy", strategy(c.removed)}}));
    const Json stored = stored_result(*f.s, id);
    // The result is kept twice, in the database and as a file named after the run. An edit must
    // write both, or the two would disagree about the bank.
    EXPECT_EQ(json::parse(read_file(f->results() / (id + ".json"))), stored);
    ASSERT_EQ(stored[key].size(), static_cast<std::size_t>(c.rows - 1));
    for (std::size_t k = 0; k < stored[key].size(); ++k) {
      // Ranks are renumbered from 1 without gaps, because a rank in a path is read as a position
      // in the list.
      EXPECT_EQ(stored[key][k]["rank"], k + 1);
      if (!c.left.empty()) {
        EXPECT_EQ(stored[key][k]["strategy"], strategy(c.left[k]));
      }
    }
    EXPECT_EQ(stored["run"]["candidate_bank_size"], c.rows - 1);
    // An edit replaces the warning of an OOS-ranked bank, but leaves the one of a legacy run,
    // whose list is not ranked by OOS results.
    EXPECT_EQ(stored["candidate_selection_warning"],
              c.legacy ? before["candidate_selection_warning"]
                       : Json("Candidates are ranked by OOS results; use fresh forward data to confirm a final strategy."));
    // The run's own selection and metrics stay as they were, even when the removed row was rank 1,
    // as in the case with a single row.
    for (const char* kept : {"selected_strategy", "validation_summary", "oos_metrics", "interpretation"}) {
      EXPECT_EQ(stored[kept], before[kept]) << kept;
    }
    // Saving goes through a temporary file in the results folder, and a finished edit must leave
    // none behind.
    EXPECT_EQ(temporaries_in(f->results()), 0);

    // Reads follow the new bank: the removed rank now holds the next row, or is beyond the bank.
    const int probe = std::min(c.removed, 100);
    // With rank 3 of five removed, rank 3 now reads strategy 4. With rank 5 of five or the only
    // row removed, the same rank is past the end and answers 404. For the legacy case rank 100 is
    // probed, as 101 cannot be read.
    const Reply again = f->get(candidate_path(id, std::to_string(probe)));
    if (probe <= c.rows - 1) {
      EXPECT_EQ(again.body["selected_strategy"], stored[key][probe - 1]["strategy"]) << again.text;
    } else {
      EXPECT_EQ(again.status, 404);
      EXPECT_EQ(again.body["detail"], kRankNotInTop);
    }
  }

  FinishedService f;
  const std::string id = stored_run(*f.s, completed_result(2));
  const std::string queued = stored_run(*f.s, Json::object(), "local", "queued");
  const std::string theirs = stored_run(*f.s, completed_result(2), "other@x");
  struct Refusal {
    std::string path;
    int status;
    const char* detail;
  };
  // Rank 3 is one past the two rows. The queued run is refused for its status, and another owner's
  // run answers as if it did not exist.
  const Refusal refusals[] = {
      {candidate_path(id, "0"), 404, "Candidate not found in this run's databank"},
      {candidate_path(id, "3"), 404, "Candidate not found in this run's databank"},
      {candidate_path(queued, "1"), 409, "Candidates can only be removed from a completed run"},
      {candidate_path(theirs, "1"), 404, "Run not found"},
  };
  const Json before = stored_result(*f.s, id);
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(c.path);
    const Reply r = f->del(c.path);
    EXPECT_EQ(r.status, c.status) << r.text;
    EXPECT_EQ(r.body["detail"], c.detail);
  }
  // The records are compared after all refusals, so a partial write by any of them would show
  // here. The other owner's bank must still have both rows.
  EXPECT_EQ(stored_result(*f.s, id), before);
  EXPECT_EQ(stored_result(*f.s, theirs)["candidate_leaderboard_oos"].size(), 2u);
}

// The run is deleted between the edit's read and its save: 409, and the cache keeps what it had.
TEST(CandidateEdits, ARunDeletedBeforeTheSaveIsAConflictAndTheCacheStays) {
  FinishedService f;
  const std::string id = stored_run(*f.s, completed_result(3));
  ASSERT_EQ(f->get(candidate_path(id, "2")).status, 200);
  // The hook runs after the edit has read the run and before it saves. Deleting the row straight
  // in the database goes round the service, so nothing but the save itself can notice the loss.
  f.finished().before_edit_save = [&] {
    db(f->db_path(), [&](DatabaseConnection& c) { c.execute("DELETE FROM runs WHERE id=?", {id}); });
  };
  const Reply r = f->del(candidate_path(id, "1"));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body["detail"], "The run changed before its result could be saved");
  EXPECT_EQ(temporaries_in(f->results()), 0);
  const Reply cached = f->get(candidate_path(id, "2"));
  EXPECT_EQ(cached.status, 200);
  EXPECT_EQ(cached.body["selected_strategy"], strategy(2));
  // The count of 1 proves that the last read came from the cache. If the failed edit had emptied
  // the run's cached details, rank 2 would have needed a second build, for a run whose row no
  // longer exists.
  EXPECT_EQ(f.evaluations->report_count(), 1);
}

// A build begun before an edit ends after it: its detail answers the read that asked for it,
// but the cache keeps only what the new bank gives.
TEST(CandidatePreparation, ABuildThatEndsAfterAnEditIsNotCached) {
  // One pool thread forces the order: the preparation started by the edit cannot run until the
  // held build of the old bank has ended.
  FinishedService f(1);
  const std::string id = stored_run(*f.s, completed_result(4));
  f.evaluations->hold();
  Reply early;
  std::thread reader([&] { early = f->get(candidate_path(id, "2")); });
  // The edit must fall in the middle of the build, so the removal waits until the reader's build
  // is running.
  ASSERT_TRUE(f.evaluations->wait_running(1));
  ASSERT_EQ(f->del(candidate_path(id, "1")).status, 200);
  f.evaluations->release();
  reader.join();
  // Rank 2 was strategy 2 when the read began, though after the removal it is strategy 3. Keeping
  // the early detail under rank 2 would therefore answer later reads with the wrong candidate.
  EXPECT_EQ(early.body["selected_strategy"], strategy(2));
  // The edit's preparation fills the three ranks left from the new bank.
  ASSERT_TRUE(eventually([&] { return f.finished().cache().entries() == 3; }));
  const int built = f.evaluations->report_count();
  for (int rank = 1; rank <= 3; ++rank) {
    // With the first row gone, each rank holds the strategy one number higher: rank 1 gives
    // strategy 2, rank 3 gives strategy 4. The count below must not move, so all three come from
    // the preparation.
    EXPECT_EQ(f->get(candidate_path(id, std::to_string(rank))).body["selected_strategy"], strategy(rank + 1));
  }
  EXPECT_EQ(f.evaluations->report_count(), built);
}

TEST(CandidatePreparation, ACompletedRunHasEveryRankPreparedAndDeletionClearsThem) {
  FinishedService f;
  Json result = completed_result(6);
  // The run is started through the service here and gets its id in the reply to the post, so the
  // scripted result must not bring one of its own.
  result.erase("run_id");
  f->script->result = result;
  const std::string id = f->post(run_body()).body["run_id"];
  EXPECT_EQ(f->finished(id)["status"], "completed");
  // No candidate has been read yet, so the six entries can only come from the preparation that
  // follows the completed run.
  ASSERT_TRUE(eventually([&] { return f.finished().cache().entries() == 6; }));
  EXPECT_EQ(f.evaluations->report_count(), 6);
  EXPECT_EQ(f->get(candidate_path(id, "6")).body["selected_strategy"], strategy(6));
  EXPECT_EQ(f.evaluations->report_count(), 6);
  ASSERT_EQ(f->del("/api/runs/" + id).status, 200);
  // Checked without waiting: the entries must be gone by the time the deletion is answered,
  // otherwise a read right after it could still show a deleted run's candidate.
  EXPECT_EQ(f.finished().cache().entries(), 0u);
  EXPECT_EQ(f->get(candidate_path(id, "6")).status, 404);
}

// A second preparation of a run stops the first at its next rank: one build of the first, then
// every rank once.
TEST(CandidatePreparation, ANewPreparationStopsTheOlderOne) {
  // With a single thread the first preparation is stuck in its first rank when the second is asked
  // for, so the number of builds it may still do is exactly known.
  FinishedService f(1);
  const std::string id = stored_run(*f.s, completed_result(6));
  f.evaluations->hold();
  f.finished().run_saved(id, "local");
  ASSERT_TRUE(f.evaluations->wait_running(1));
  f.finished().run_saved(id, "local");
  f.evaluations->release();
  ASSERT_TRUE(eventually([&] { return f.finished().cache().entries() == 6; }));
  std::this_thread::sleep_for(50ms);  // room for a build that should not come
  // One build of the first preparation plus six of the second make 7. If the older one had run on,
  // the count could reach 12.
  EXPECT_EQ(f.evaluations->report_count(), 7);
}

// Many readers of uncached ranks: every read answers, at most the pool's builds run at once, at
// most two per owner, readers of one rank share its build, and the cache stays in its bound.
TEST(CandidateLoad, ParallelReadsOfUncachedRanksAreBoundedByThePool) {
  constexpr int kWorkers = 3;
  constexpr std::size_t kBound = 24 * 1024;  // a few runs' worth of small details
  // The small bound makes the cache evict during the load, so the limits on builds and on bytes
  // are tested together.
  FinishedService f(kWorkers, kBound);
  const std::string a = stored_run(*f.s, completed_result(100), "a@x");
  const std::string b = stored_run(*f.s, completed_result(100), "b@x");
  std::atomic<int> answered{0}, next{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 8; ++c) {
    clients.emplace_back([&] {
      // Each number is handed to one client only. Even ones read the first run and odd ones the
      // second, so 0 and 1 are rank 1 of each, and 99 is rank 50 of the second. That gives 100
      // different details.
      for (int k = next++; k < 100; k = next++) {
        const bool first = k % 2 == 0;
        const Reply r = f->get(candidate_path(first ? a : b, std::to_string(k / 2 + 1)), first ? "a@x" : "b@x");
        if (r.status == 200 && r.body["candidate_rank"] == k / 2 + 1) ++answered;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered, 100);
  // Each detail is asked for once, so there is one build per read, and evictions cannot raise the
  // count.
  EXPECT_EQ(f.evaluations->report_count(), 100);
  EXPECT_LE(f.evaluations->peak, kWorkers);
  EXPECT_LE(f.finished().cache().bytes(), kBound);
  // Guards against meeting the bound by keeping nothing at all.
  EXPECT_GT(f.finished().cache().entries(), 0u);

  // One owner never has more than two builds at once, even with a thread free. A cache large
  // enough for every detail here, so that a reader coming late finds the shared build's entry
  // rather than an evicted one.
  FinishedService g(kWorkers);
  const std::string a2 = stored_run(*g.s, completed_result(100), "a@x");
  const std::string b2 = stored_run(*g.s, completed_result(100), "b@x");
  g.evaluations->hold();
  std::vector<std::thread> readers;
  std::atomic<int> held_answers{0};
  // Six different ranks, so none of these reads can share a build and all six compete for the
  // owner's two places.
  for (int rank = 60; rank < 66; ++rank) {
    readers.emplace_back([&, rank] {
      if (g->get(candidate_path(a2, std::to_string(rank)), "a@x").status == 200) ++held_answers;
    });
  }
  ASSERT_TRUE(g.evaluations->wait_running(2));
  // The pool has three threads, so a third build would start at once if the limit per owner did
  // not hold it back. A build that never comes can only be shown by waiting for a while.
  EXPECT_FALSE(g.evaluations->wait_running(3, 300ms));
  // Ten readers of one rank of the other owner share one build beside them.
  const int before = g.evaluations->report_count();
  std::vector<std::thread> same;
  for (int i = 0; i < 10; ++i) {
    same.emplace_back([&] { EXPECT_EQ(g->get(candidate_path(b2, "77"), "b@x").body["candidate_rank"], 77); });
  }
  // The first owner is at its limit of two, so the third running build must be the shared one of
  // rank 77.
  ASSERT_TRUE(g.evaluations->wait_running(3));
  g.evaluations->release();
  for (auto& t : readers) t.join();
  for (auto& t : same) t.join();
  EXPECT_EQ(held_answers, 6);
  // Six builds for the separate ranks and one for the ten readers of rank 77. `before` is taken
  // while builds are held, so the sum relies on a held build not being counted yet.
  EXPECT_EQ(g.evaluations->report_count(), before + 6 + 1);
}

// An owner's uncached reads beyond kOwnerOpenReads are refused at once, so that they cannot
// hold every request thread; a read that joins a build under way, and other owners, still wait.
TEST(CandidateLoad, AnOwnersBurstBeyondItsOpenReadsIsRefused) {
  FinishedService f;
  const std::string a = stored_run(*f.s, completed_result(20), "a@x");
  const std::string b = stored_run(*f.s, completed_result(2), "b@x");
  f.evaluations->hold();
  std::vector<std::thread> readers;
  std::atomic<int> answered{0};
  // The id, rank and owner are copied into the thread, because this lambda's parameters are gone
  // once it returns while the read is still blocked. Only the service and the counter are shared
  // by reference.
  const auto read = [&](const std::string& id, int rank, const std::string& owner) {
    readers.emplace_back([&, id, rank, owner] {
      if (f->get(candidate_path(id, std::to_string(rank)), owner).status == 200) ++answered;
    });
  };
  for (int rank = 1; rank <= kOwnerOpenReads; ++rank) read(a, rank, "a@x");
  // All the reads must be counted as open before the next one is sent, otherwise it could take a
  // free place and block instead of being refused.
  ASSERT_TRUE(eventually([&] { return f.finished().open_reads("a@x") == kOwnerOpenReads; }));
  // Rank 20 must lie beyond the ranks read above, so kOwnerOpenReads has to stay under 20.
  // Otherwise this read would join a build under way and wait instead of getting 429.
  const Reply refused = f->get(candidate_path(a, "20"), "a@x");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body["detail"], kTooManyReads);
  read(a, 1, "a@x");  // joins the build of rank 1
  read(b, 1, "b@x");
  // Two builds of the first owner and one of the second: the owner at its limit does not keep the
  // other from the free thread.
  ASSERT_TRUE(f.evaluations->wait_running(3));
  f.evaluations->release();
  for (auto& t : readers) t.join();
  // The two extra answers are the read that joined rank 1 and the one of the other owner. The
  // refused read is not in this count.
  EXPECT_EQ(answered, kOwnerOpenReads + 2);
  // Places are given back when reads end, which may be shortly after their replies arrive, hence
  // the wait. Then the rank refused before is accepted.
  EXPECT_TRUE(eventually([&] { return f.finished().open_reads("a@x") == 0; }));
  EXPECT_EQ(f->get(candidate_path(a, "20"), "a@x").status, 200);
}

// ---- re-ranking of older runs -------------------------------------------------------------------

Json oos(Json net, Json drawdown, Json trades) {
  // A discarded value leaves its key out, while a null is stored as null. The ranking has to cope
  // with both, so the cases need a way to ask for either.
  Json m = Json::object();
  if (!net.is_discarded()) m["net_return_pct"] = net;
  if (!drawdown.is_discarded()) m["max_drawdown_pct"] = drawdown;
  if (!trades.is_discarded()) m["trades"] = trades;
  return m;
}
// A discarded Json serves as the marker because it cannot be confused with null, which is itself a
// value under test.
const Json kAbsent = Json(Json::value_t::discarded);

// Reads the detail until the re-ranking has ended; answers the last detail.
Json reranked(FinishedService& f, const std::string& id) {
  // The first read also starts the re-ranking, so no other call is needed. If the wait runs out,
  // the last detail still has the status "ranking_oos", and the caller's check of the result fails
  // on it.
  Json detail;
  eventually([&] {
    detail = f->get("/api/runs/" + id).body;
    return detail.value("status", "") != "ranking_oos";
  });
  return detail;
}

TEST(LegacyReranking, FortyRowsFromTheFirstReadToTheRankedRecord) {
  FinishedService f;
  std::vector<Json> rows;
  // The net returns are all different, for example 9.39 for row 39, 9.29 for row 29 and 0.40 for
  // row 40, so the expected order does not depend on any tie-break.
  for (int i = 1; i <= 40; ++i) rows.push_back(strategy(i, oos(static_cast<double>(i % 10) + i / 100.0, -1.0, 5)));
  const Json before = legacy_result(rows);
  const std::string id = stored_run(*f.s, before);
  // Puts the in-sample rank 2 in the cache before the bank changes, to be checked again at the end
  // against the new bank.
  ASSERT_EQ(f->get(candidate_path(id, "2")).body["selected_strategy"], strategy(2, rows[1]["oos"]));

  f.evaluations->hold();
  // The read that starts the work answers at once with the progress in place of the record, before
  // any row has been evaluated.
  const Reply first = f->get("/api/runs/" + id);
  EXPECT_EQ(first.body, (Json{{"run_id", id},
                              {"status", "ranking_oos"},
                              {"progress",
                               {{"status", "ranking"}, {"phase", "starting"}, {"current", 0}, {"total", 40},
                                {"percent", 0}, {"message", "Preparing OOS metrics for saved candidates"}}}}))
      << first.text;
  std::vector<std::thread> readers;
  // The evaluations are held, so these reads could not finish if a read waited for the ranking.
  // They must also not start another one, which the count of 40 shows later.
  for (int i = 0; i < 10; ++i) readers.emplace_back([&] { EXPECT_EQ(f->get("/api/runs/" + id).status, 200); });
  for (auto& t : readers) t.join();
  // Three rows pass, the fourth is held.
  f.evaluations->let_through(3);
  ASSERT_TRUE(eventually([&] { return f.finished().ranking_state(id).value("current", 0) == 3; }));
  const Json during = f->get("/api/runs/" + id).body["progress"];
  // Three of forty rows is 7.5 percent, so the value is a fraction and is not rounded to a whole
  // number.
  EXPECT_TRUE(json::strictly_equal(during["percent"], Json(7.5))) << during;
  EXPECT_EQ(during["message"], "Recalculating OOS net profit for saved candidate 3/40");
  EXPECT_EQ(during["phase"], "oos_ranking");
  // The work will still save its result to this run, so a deletion is refused until it ends. The
  // same request succeeds at the end of the test.
  const Reply refused = f->del("/api/runs/" + id);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body["detail"], "Wait for candidate recalculation to finish before deleting this run");
  f.evaluations->release();

  const Json after = reranked(f, id);
  EXPECT_EQ(f.evaluations->oos_count(), 40);  // one re-ranking for all eleven reads
  EXPECT_EQ(after, stored_result(*f.s, id));
  EXPECT_EQ(after["status"], "completed");
  EXPECT_EQ(after["candidate_rank"], 1);
  const Json& bank = after["candidate_leaderboard_oos"];
  ASSERT_EQ(bank.size(), 40u);
  // Net returns 9.x first (row 39 = 9.39 is best), each row with its recomputed metrics.
  EXPECT_EQ(bank[0]["strategy"], rows[38]);
  EXPECT_EQ(bank[0]["oos_metrics"], rows[38]["oos"]);
  // A row of the new bank has exactly these three members, in this order, with the recomputed
  // metrics beside the strategy.
  EXPECT_EQ(keys_of(bank[0]), (std::vector<std::string>{"rank", "strategy", "oos_metrics"}));
  for (std::size_t k = 0; k < bank.size(); ++k) {
    EXPECT_EQ(bank[k]["rank"], k + 1);
    if (k > 0) {
      EXPECT_GE(bank[k - 1]["oos_metrics"]["net_return_pct"].get<double>(),
                bank[k]["oos_metrics"]["net_return_pct"].get<double>());
    }
  }
  EXPECT_EQ(after["selected_strategy"], rows[38]);
  // The in-sample list stays in the record next to the new bank, so the order in which the earlier
  // run kept its candidates is not lost.
  EXPECT_EQ(after["candidate_leaderboard_is_only"], before["candidate_leaderboard_is_only"]);
  EXPECT_EQ(after["run"]["candidate_bank_size"], before["run"]["candidate_bank_size"]);
  EXPECT_EQ(after["run"]["ranking_metric"],
            "OOS net profit descending among the saved legacy candidate bank; candidates omitted from the old artifact "
            "cannot be recovered");
  EXPECT_EQ(after["candidate_selection_warning"],
            "Candidates are ranked by net profit on this run's OOS period. Since this period was used for selection, "
            "confirm a final strategy on fresh forward data.");
  EXPECT_EQ(after["candidate_bank_warning"],
            "Re-ranked the 100 candidates retained by the earlier run. That run did not save the other evaluated "
            "candidates, so they cannot be recovered; new runs rank all candidates they discover by OOS net profit.");
  EXPECT_EQ(json::parse(read_file(f->results() / (id + ".json"))), after);
  ASSERT_TRUE(eventually([&] { return f.finished().ranking_state(id).value("status", "") == "complete"; }));
  EXPECT_EQ(f.finished().ranking_state(id),
            (Json{{"status", "complete"}, {"phase", "complete"}, {"current", 40}, {"total", 40}, {"percent", 100},
                  {"message", "Saved candidate bank ranked by OOS net profit"}}));
  // The old cached rank 2 is gone: the new bank's second row is prepared in its place.
  ASSERT_TRUE(eventually([&] { return f.finished().cache().entries() == 40; }));
  // The second row is now strategy 29 with 9.29, where the detail cached at the start held
  // strategy 2.
  EXPECT_EQ(f->get(candidate_path(id, "2")).body["selected_strategy"], bank[1]["strategy"]);
  EXPECT_EQ(f->del("/api/runs/" + id).status, 200);
}

// An edit of the in-sample list while it is re-ranked is not held up, and is not undone: the
// re-ranking ranks the list as the edit left it.
TEST(LegacyReranking, AnEditDuringTheWorkIsKept) {
  FinishedService f;
  std::vector<Json> rows;
  for (int i = 1; i <= 5; ++i) rows.push_back(strategy(i, oos(static_cast<double>(i), -1.0, 1)));
  const std::string id = stored_run(*f.s, legacy_result(rows));
  f.evaluations->hold();
  ASSERT_EQ(f->get("/api/runs/" + id).body["status"], "ranking_oos");
  // The edit has to arrive after the work has read the list, so the test waits until the first row
  // is being evaluated.
  ASSERT_TRUE(f.evaluations->wait_running(1));
  // Unlike the deletion of the whole run, removing one candidate is allowed during the ranking.
  // Row 5 is chosen because it has the best net return and would lead the new bank if the edit
  // were undone.
  const Reply edit = f->del(candidate_path(id, "5"));
  ASSERT_EQ(edit.status, 200) << edit.text;
  f.evaluations->release();
  const Json after = reranked(f, id);
  ASSERT_EQ(after.value("status", ""), "completed") << after.dump();
  ASSERT_EQ(after["candidate_leaderboard_oos"].size(), 4u);
  // With row 5 removed, row 4 with a net return of 4 is the best one left.
  EXPECT_EQ(after["candidate_leaderboard_oos"][0]["strategy"], rows[3]);
  EXPECT_EQ(after["candidate_leaderboard_is_only"].size(), 4u);
  EXPECT_EQ(after["run"]["candidate_bank_size"], 4);
}

TEST(LegacyReranking, OrderOfRowsAndWhatEndsInFailure) {
  struct Case {
    const char* name;
    std::vector<Json> rows;            // the in-sample list's strategies
    std::function<void(Json&)> change = [](Json&) {};
    std::vector<int> order;            // in-sample positions (1-based) of the new bank, in order
    const char* failure = nullptr;     // the state's message when the work fails
  };
  std::vector<Json> many;
  for (int i = 1; i <= 120; ++i) many.push_back(strategy(i, oos(static_cast<double>(i), -1.0, 1)));
  std::vector<int> best_hundred;
  // Net returns rise with the row number, so the best hundred are rows 120 down to 21, in reverse
  // of the list.
  for (int i = 120; i > 20; --i) best_hundred.push_back(i);
  // In the first case rows 1 to 4 tie at 5.0. Row 1 falls behind for its deeper drawdown of -3,
  // row 2 for its single trade, and 3 precedes 4 by list order. Row 7 at -50 still beats rows 5
  // and 6, which have no net return, and 6 precedes 5 since a drawdown of 0 beats -0.5.
  const Case cases[] = {
      {"ties: drawdown, then trades, then list order; absent and null last; non-mappings skipped",
       {strategy(1, oos(5.0, -3.0, 10)), strategy(2, oos(5.0, -1.0, 1)), strategy(3, oos(5.0, -1.0, 7)),
        strategy(4, oos(5.0, -1.0, 7)), strategy(5, oos(kAbsent, -0.5, 9)), strategy(6, oos(nullptr, 0.0, 9)),
        strategy(7, oos(-50.0, nullptr, nullptr)), Json("not a mapping"), nullptr},
       {},
       {3, 4, 2, 1, 7, 6, 5}},
      {"120 rows keep the best 100", many, {}, best_hundred},
      {"no mapping at all", {Json("x"), Json::array(), nullptr}, {}, {}, "No saved candidate could be recalculated."},
      {"no settings", {strategy(1)}, [](Json& r) { r.erase("selection_config"); }, {},
       "This saved run does not contain candidate specifications and settings required to rebuild OOS metrics."},
      {"the dataset removed", {strategy(1)}, [](Json& r) { r["dataset"]["name"] = "GONE_M1.csv"; }, {},
       "CSV not found: GONE_M1.csv"},
      {"a folder in the dataset name", {strategy(1)}, [](Json& r) { r["dataset"]["name"] = "a/b.csv"; }, {},
       "400: Invalid dataset name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FinishedService f;
    Json before = legacy_result(c.rows);
    // A case that gives {} for the change gets an empty std::function instead of the default that
    // does nothing, and calling an empty one would throw.
    if (c.change) c.change(before);
    const std::string id = stored_run(*f.s, before);
    const Json after = reranked(f, id);
    if (c.failure) {
      EXPECT_EQ(after, (Json{{"run_id", id}, {"status", "ranking_failed"}, {"error", c.failure}}));
      before["run_id"] = id;
      // A failed ranking must leave the stored record as it was: the in-sample list unchanged and
      // no half-made new bank.
      EXPECT_EQ(stored_result(*f.s, id)["candidate_leaderboard_is_only"], before["candidate_leaderboard_is_only"]);
      EXPECT_FALSE(stored_result(*f.s, id).contains("candidate_leaderboard_oos"));
      // Failed for the life of the process: no second attempt.
      const int evaluated = f.evaluations->oos_count();
      EXPECT_EQ(f->get("/api/runs/" + id).body["status"], "ranking_failed");
      EXPECT_EQ(f.evaluations->oos_count(), evaluated);
      // A failure ends the work, so the run is no longer protected from deletion.
      EXPECT_EQ(f->del("/api/runs/" + id).status, 200);
      continue;
    }
    ASSERT_EQ(after.value("status", ""), "completed") << after.dump();
    const Json& bank = after["candidate_leaderboard_oos"];
    ASSERT_EQ(bank.size(), c.order.size());
    for (std::size_t k = 0; k < c.order.size(); ++k) {
      EXPECT_EQ(bank[k]["strategy"], c.rows[c.order[k] - 1]) << k;
    }
    // Once saved, the record is no older run; the state ends just after.
    ASSERT_TRUE(eventually([&] { return f.finished().ranking_state(id).value("status", "") == "complete"; }));
    // The total counts every row of the list, including those skipped: the first case reports 9
    // although only 7 rows enter the bank.
    EXPECT_EQ(f.finished().ranking_state(id)["total"], c.rows.size());
    EXPECT_EQ(after["candidate_leaderboard_is_only"].size(), c.rows.size());
  }
}

// ---- admission ----------------------------------------------------------------------------------

// Three admissions at once: two read their files, the third waits for a place and is then
// admitted too.
TEST(RunAdmission, AtMostTwoAdmissionsLoadAFileAtOnce) {
  ScriptedService s;
  // The admitted runs are held at their first step until the release at the end, so none finishes
  // while the admissions are being counted.
  s.script->steps = {hold()};
  std::mutex mutex;
  std::condition_variable changed;
  int loading = 0, peak = 0;
  bool open = false;
  // Called by each admission while it loads its file. It counts itself in, wakes the test and then
  // blocks until `open` is set, so admissions pile up here as far as the service lets them.
  s.runs().while_loading = [&] {
    std::unique_lock lock(mutex);
    peak = std::max(peak, ++loading);
    changed.notify_all();
    changed.wait(lock, [&] { return open; });
    --loading;
  };
  std::vector<Reply> replies(3);
  std::vector<std::thread> posts;
  for (int i = 0; i < 3; ++i) {
    // Each post has its own owner, so a limit per owner cannot be what keeps the third one
    // waiting.
    posts.emplace_back([&, i] { replies[static_cast<std::size_t>(i)] = s.post(run_body(), "owner" + std::to_string(i)); });
  }
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return loading == 2; }));
    // Waiting releases the lock, so a third loader could enter and be seen. None may come within
    // the time given.
    EXPECT_FALSE(changed.wait_for(lock, 300ms, [&] { return loading > 2; }));
    // Set under the lock that the loaders test it with, so none can miss the wake-up. The third
    // admission finds it already set and passes straight through.
    open = true;
    changed.notify_all();
  }
  for (auto& t : posts) t.join();
  // The peak is read after all posts have ended, so it also covers the third admission, which had
  // to wait for one of the first two to leave.
  EXPECT_EQ(peak, 2);
  for (const Reply& r : replies) EXPECT_EQ(r.status, 200) << r.text;
  s.script->release();
}

}  // namespace
}  // namespace torvik::service::runs::testing

// ---- return correlation -------------------------------------------------------------------------

namespace torvik::service::runs::testing {
namespace {

// `n` daily rows from 2024-01-01 + `offset` days, the k-th return value(k).
Json daily(int n, const std::function<double(int)>& value, int offset = 0) {
  Json rows = Json::array();
  for (int k = 0; k < n; ++k) {
    // Timestamps count nanoseconds, so a day is 1440 minutes of kNanosPerMinute. With an offset of
    // 1 the rows run from 2024-01-02.
    const auto day = series::make_timestamp(2024, 1, 1) + static_cast<series::Timestamp>(offset + k) * 1440 *
                                                              series::kNanosPerMinute;
    // The first ten characters of the formatted time are the date alone, the form on which two
    // runs are aligned.
    rows.push_back(Json{{"date", series::format_timestamp(day).substr(0, 10)}, {"return", value(k)}});
  }
  return rows;
}

std::string run_with_returns(const ScriptedService& s, Json rows, const std::string& owner = "local",
                             const std::string& status = "completed") {
  Json result = completed_result(1);
  // Puts the given rows in place of the run's daily returns and leaves the rest an ordinary
  // completed result, so the cases differ only in rows, owner and status.
  result["oos_daily_returns"] = std::move(rows);
  return stored_run(s, result, owner, status);
}

TEST(ReturnCorrelation, AlignedDatesCoefficientsAndRefusals) {
  FinishedService f;
  // Gives 1.0, 1.01, -0.48, -0.47 and so on: a pattern of four days with a slight rise, so the
  // series is never constant and neighbouring days differ.
  const auto wave = [](int k) { return (k % 4 < 2 ? 1.0 : -0.5) + k * 0.01; };
  // A linear change with a positive factor leaves Pearson's coefficient at 1, and a negative
  // factor turns it into -1. That gives exact expected values without computing them in the test.
  const auto rising = [&](int k) { return 2.0 * wave(k) + 3.0; };
  const auto negated = [&](int k) { return -wave(k); };
  // Over whole periods of four days these two are uncorrelated: 1,0,1,0 against 1,1,0,0.
  const auto odd_days = [](int k) { return k % 2 == 0 ? 1.0 : 0.0; };
  const auto pairs_of_days = [](int k) { return k % 4 < 2 ? 1.0 : 0.0; };

  // The three bad rows must be passed over without an error and without counting: this run still
  // gives 30 aligned days.
  Json messy = daily(30, wave);
  messy.push_back(Json{{"date", 20240101}, {"return", 1.0}});          // no text date: skipped
  messy.push_back(Json{{"date", "2024-01-02"}, {"return", "0.5"}});    // no numeric return: skipped
  messy.push_back(Json{{"return", 1.0}});
  Json repeated = daily(30, wave);
  repeated.push_back(Json{{"date", "2024-01-01"}, {"return", wave(0) + 100.0}});  // a later row of a date wins

  const std::string base = run_with_returns(*f.s, daily(30, wave));
  const std::string same = run_with_returns(*f.s, daily(30, rising));
  const std::string neg = run_with_returns(*f.s, daily(30, negated));
  // January 1 to 30 against January 2 to 31 leaves 29 common dates, one short of the 30 required.
  const std::string shifted = run_with_returns(*f.s, daily(30, wave, 1));  // 29 dates in common
  const std::string apart = run_with_returns(*f.s, daily(30, wave, 100));
  // Forty days overlap the other run on 30 dates, so the case passes the minimum and reaches the
  // check for a constant series, whose zero variance would otherwise be divided by.
  const std::string flat = run_with_returns(*f.s, daily(40, [](int) { return 0.0; }));
  // Thirty-two days are eight whole periods of four, as the zero coefficient assumes.
  const std::string odd = run_with_returns(*f.s, daily(32, odd_days));
  const std::string paired = run_with_returns(*f.s, daily(32, pairs_of_days));
  const std::string mess = run_with_returns(*f.s, messy);
  const std::string dup = run_with_returns(*f.s, repeated);
  const std::string running = run_with_returns(*f.s, daily(30, wave), "local", "running");
  const std::string theirs = run_with_returns(*f.s, daily(30, wave), "other@x");
  const std::string none = stored_run(*f.s, completed_result(1));

  struct Case {
    std::string a, b;
    int status;
    Json expected;  // the members checked: a number for "correlation" is compared to 1e-12
  };
  const char* const too_few = "At least 30 aligned OOS daily observations are required";
  // Equal ids are refused before the runs are looked up, so the made-up "abcdefghij" pair gets 422
  // and not 404. A running run, another owner's run and an unknown id all get one and the same
  // 404. Too little overlap or a constant series is a normal answer with `available` false.
  const Case cases[] = {
      {base, same, 200, {{"available", true}, {"n", 30}, {"correlation", 1.0}}},
      {same, base, 200, {{"available", true}, {"n", 30}, {"correlation", 1.0}}},
      {base, neg, 200, {{"available", true}, {"n", 30}, {"correlation", -1.0}}},
      {odd, paired, 200, {{"available", true}, {"n", 32}, {"correlation", 0.0}}},
      {base, mess, 200, {{"available", true}, {"n", 30}, {"correlation", 1.0}}},
      {base, shifted, 200, {{"available", false}, {"reason", too_few}, {"n", 29}}},
      {base, apart, 200, {{"available", false}, {"reason", too_few}, {"n", 0}, {"aligned_dates", Json::array()}}},
      {base, none, 200, {{"available", false}, {"reason", too_few}, {"n", 0}}},
      {flat, base, 200,
       {{"available", false}, {"reason", "Pearson is undefined for a constant return series"}, {"n", 30}}},
      {base, base, 422, {{"detail", "Choose two distinct completed runs"}}},
      {"abcdefghij", "abcdefghij", 422, {{"detail", "Choose two distinct completed runs"}}},
      {base, running, 404, {{"detail", "Both completed runs must exist"}}},
      {theirs, base, 404, {{"detail", "Both completed runs must exist"}}},
      {base, std::string(32, 'e'), 404, {{"detail", "Both completed runs must exist"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    const auto r = to_reply(f->served->client()->Post("/api/correlation", Json{{"run_a", c.a}, {"run_b", c.b}}.dump(),
                                                     "application/json"));
    ASSERT_EQ(r.status, c.status) << r.text;
    for (auto it = c.expected.begin(); it != c.expected.end(); ++it) {
      if (it.key() == "correlation") {
        // The coefficient comes from floating-point sums, so it is compared with a tolerance. The
        // other members must match exactly.
        EXPECT_NEAR(r.body["correlation"].get<double>(), it.value().get<double>(), 1e-12);
      } else {
        EXPECT_EQ(r.body[it.key()], it.value()) << it.key();
      }
    }
    if (c.status == 200 && c.expected["available"] == true) {
      // The two kinds of answer have different members: the coefficient comes with the paired
      // returns, a refusal with the reason and only the dates in common.
      EXPECT_EQ(keys_of(r.body), (std::vector<std::string>{"available", "method", "n", "correlation", "start", "end",
                                                           "run_a", "run_b", "aligned_returns"}));
      EXPECT_EQ(r.body["method"], "Pearson correlation of aligned OOS daily simple returns");
      EXPECT_EQ(r.body["run_a"], c.a);
      EXPECT_EQ(r.body["aligned_returns"].size(), r.body["n"].get<std::size_t>());
      EXPECT_EQ(r.body["start"], r.body["aligned_returns"][0]["date"]);
    } else if (c.status == 200) {
      EXPECT_EQ(keys_of(r.body), (std::vector<std::string>{"available", "reason", "n", "aligned_dates"}));
      EXPECT_EQ(r.body["aligned_dates"].size(), r.body["n"].get<std::size_t>());
    }
  }

  // The order of the ids swaps the columns only; the later row of a repeated date wins.
  const auto post = [&](const std::string& a, const std::string& b) {
    return to_reply(f->served->client()->Post("/api/correlation", Json{{"run_a", a}, {"run_b", b}}.dump(),
                                              "application/json")).body;
  };
  const Json ab = post(base, neg), ba = post(neg, base);
  // Compared exactly, without a tolerance: swapping the runs must not change even the last bit of
  // the coefficient.
  EXPECT_EQ(ab["correlation"], ba["correlation"]);
  EXPECT_EQ(ab["aligned_returns"][3]["a"], ba["aligned_returns"][3]["b"]);
  EXPECT_EQ(ab["start"], "2024-01-01");
  // Thirty days from January 1 end on January 30.
  EXPECT_EQ(ab["end"], "2024-01-30");
  // The later row for January 1 carries wave(0) + 100, which is 101, in place of the 1.0 that came
  // first.
  EXPECT_EQ(post(base, dup)["aligned_returns"][0]["b"], wave(0) + 100.0);

  // Ids of 9 and 65 characters fail the request model.
  for (const auto& [a, field] : {std::pair{std::string(9, 'a'), "run_a"}, std::pair{std::string(65, 'a'), "run_a"}}) {
    const auto r = to_reply(f->served->client()->Post(
        "/api/correlation", Json{{"run_a", a}, {"run_b", base}}.dump(), "application/json"));
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(r.body["detail"][0]["loc"], (Json{"body", field})) << r.text;
  }
}

}  // namespace
}  // namespace torvik::service::runs::testing
