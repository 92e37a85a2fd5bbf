// Long requests hold a unit of the long-work share while they run: beyond the share they wait in
// order, beyond the queue they are answered 503 with Retry-After before doing anything, and quick
// routes are served all the while.
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "task_fixture.h"

namespace tasktest {
namespace {

using namespace std::chrono_literals;

// The share's bounds for one test, put back when it ends.
struct Share {
  Share(int units, int queue) { ctx().long_work.Configure(units, queue); }
  ~Share() {
    ctx().long_work.Configure(core::LongWorkConnections(ctx().config), core::LongWorkQueueLength(ctx().config));
  }
  static app::Context& ctx() { return Srv().ctx(); }
};

class LongWorkTest : public TaskTest {
 protected:
  httplib::Result Raw(const std::string& path, const httplib::Params& params) const {
    httplib::Params p = params;
    p.emplace("User_tokey", admin_);
    return Srv().Client()->Post(path.c_str(), p);
  }
};

TEST_F(LongWorkTest, BeyondTheQueueEachLongRouteAnswers503AndChangesNothing) {
  const std::string id = NewTask("长任务");
  AddRow(id, "A1", 1, 2.0, 50.0, "2022-03-05 08:00:00");
  AddRow(id, "A1", 1, 4.0, 50.0, "2022-03-05 08:02:00");  // a gap Fill would close
  Member(7, "A1", 1);
  Readings("A1", {{"2022-03-05 08:00:00", 1.0}});
  const Share share(1, 0);
  const auto held = ctx().long_work.Enter();
  ASSERT_TRUE(held);
  const uint64_t refused_before = ctx().long_work.Snapshot().refused;
  const struct {
    const char* path;
    httplib::Params params;
  } routes[] = {
      {"/TaskData/Stats", {{"T_task_id", id}}},
      {"/TaskData/Check", {{"T_task_id", id}}},
      {"/TaskData/Fill", {{"T_task_id", id}}},
      {"/TaskData/Extract_TaskData",
       {{"T_task_id", id}, {"T_Class_id", "7"}, {"Time_start", "2022-01-01"}, {"Time_end", "2023-01-01"}}},
      {"/TaskData/Export_Data_Excel", {{"T_task_id", id}}},
  };
  for (const auto& r : routes) {
    SCOPED_TRACE(r.path);
    const auto res = Raw(r.path, r.params);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 503);
    EXPECT_EQ(res->get_header_value("Retry-After"), "5");
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  }
  EXPECT_EQ(Rows(id), 2);  // neither filled nor extracted
  EXPECT_TRUE(LogRows("任务数据").empty());
  EXPECT_TRUE(LogRows("提取数据").empty());
  EXPECT_EQ(ctx().long_work.Snapshot().refused, refused_before + 5);

  // Quick routes are served meanwhile; the checks before the queue still answer as always.
  EXPECT_EQ(Admin("/Task/List")["Code"], 200);
  EXPECT_EQ(Admin("/TaskData/List", {{"T_task_id", id}})["Code"], 200);
  EXPECT_EQ(Admin("/TaskData/Stats", {{"T_task_id", "nope"}})["Code"], 201);
  EXPECT_EQ(Srv().Post("/TaskData/Check", {{"T_task_id", id}})["Code"], 302);

  // The page of metrics shows the share and the refusals.
  const auto metrics = Srv().Client()->Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_NE(metrics->body.find("kem_long_work_refused_total " + std::to_string(refused_before + 5)),
            std::string::npos);
  EXPECT_NE(metrics->body.find("kem_long_work_connections{state=\"held\"} 1"), std::string::npos);
}

TEST_F(LongWorkTest, WithinTheQueueALongRequestWaitsForItsTurn) {
  const std::string id = NewTask("排队任务");
  AddRow(id, "A1", 1, 2.0, 50.0, "2022-03-05 08:00:00");
  const Share share(1, 1);
  std::optional<util::WorkBudget::Ticket> held(ctx().long_work.Enter());
  std::atomic<int> code{0};
  std::thread waiting([&] { code = Admin("/TaskData/Stats", {{"T_task_id", id}})["Code"].get<int>(); });
  while (ctx().long_work.Snapshot().waiting < 1) std::this_thread::sleep_for(1ms);
  // A second one finds the one place taken.
  const auto refused = Raw("/TaskData/Check", {{"T_task_id", id}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(code.load(), 0);
  held.reset();
  waiting.join();
  EXPECT_EQ(code.load(), 200);
  const auto s = ctx().long_work.Snapshot();
  EXPECT_EQ(s.in_use, 0);
  EXPECT_EQ(s.waited, 1u);
}

}  // namespace
}  // namespace tasktest
