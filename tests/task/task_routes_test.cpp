// The routes about one task resolve it before their handler runs: an unknown task, or for a user
// another owner's, is answered with the route's outcome whatever the other parameters; the
// parameters a route checks before the task's id keep their place in front of it.
#include "task/task_fixture.h"

namespace {

using tasktest::kUserUuid;

// An empty subclass gives these tests a suite of their own; NewTask, Admin and AsUser come from
// the base fixture.
class TaskRoutesTest : public tasktest::TaskTest {};

// Two wordings for the same failure. /Task/Get, /Task/Up and /UserTask/Get complain about Id
// although the parameter sent is T_task_id, so the tables below pair a route with the message it
// must give.
constexpr const char* kTaskIdWrong = "T_task_id 错误!";
constexpr const char* kIdWrong = "Id 错误!";

TEST_F(TaskRoutesTest, UnknownTaskAnsweredBeforeTheHandler) {
  const struct {
    const char* route;
    const char* msg;
  } cases[] = {
      {"/Task/Get", kIdWrong},
      {"/Task/Up", kIdWrong},
      {"/TaskData/Extract_TaskData", kTaskIdWrong},
      {"/TaskData/TaskDataClass_List", kTaskIdWrong},
      {"/TaskData/List", kTaskIdWrong},
      {"/TaskData/Add", kTaskIdWrong},
      {"/TaskData/AddS", kTaskIdWrong},
      {"/TaskData/Export_Data_Excel", kTaskIdWrong},
      {"/TaskData/Export_Data_PDF_Admin", kTaskIdWrong},
      {"/TaskData/Check", kTaskIdWrong},
      {"/TaskData/Fill", kTaskIdWrong},
      {"/TaskData/Stats", kTaskIdWrong},
      {"/TaskData/Series", kTaskIdWrong},
      {"/TaskData/Calibration", kTaskIdWrong},
      {"/TaskProtocol/Get", kTaskIdWrong},
      {"/TaskProtocol/Up", kTaskIdWrong},
      {"/TaskSign/Sign", kTaskIdWrong},
      {"/TaskSign/List", kTaskIdWrong},
      {"/TaskSign/Verify", kTaskIdWrong},
      {"/TaskSign/Reopen", kTaskIdWrong},
      {"/TaskAudit/List", kTaskIdWrong},
      {"/TaskAudit/Verify", kTaskIdWrong},
  };
  for (const auto& c : cases) {
    // The trace names the route, since the assertions of the loop are shared by the whole table.
    SCOPED_TRACE(c.route);
    // Parameters that would be refused on their own do not come first.
    const auto r = Admin(c.route, {{"T_task_id", "nosuchtask00"}, {"T_Class_id", "x"}, {"T_summary", "1"},
                                   {"Width", "0"}, {"Meaning", "?"}});
    EXPECT_EQ(r["Code"], 201) << r.dump();
    EXPECT_EQ(r["Msg"], c.msg);
    // With no parameters sent, the missing task id must still be the first complaint; a handler
    // that looked at its own parameters earlier would show up here with another message.
    const auto none = Admin(c.route);
    EXPECT_EQ(none["Msg"], c.msg) << none.dump();
  }
}

TEST_F(TaskRoutesTest, UserRoutesServeOnlyTheCallersTasks) {
  const std::string mine = NewTask("我的", kUserUuid);
  // This task exists but belongs to another UUID, which is what separates the ownership check from
  // the plain lookup.
  const std::string other = NewTask("别人的", "c0000000-0000-4000-8000-000000000003");
  const struct {
    const char* route;
    const char* msg;
  } cases[] = {
      {"/UserTask/Get", kIdWrong},
      {"/UserTaskData/List", kTaskIdWrong},
      {"/UserTaskData/Stats", kTaskIdWrong},
      {"/UserTaskData/Series", kTaskIdWrong},
      {"/UserTaskData/Calibration", kTaskIdWrong},
      {"/UserTaskProtocol/Get", kTaskIdWrong},
      {"/UserTaskSign/Sign", kTaskIdWrong},
      {"/UserTaskSign/List", kTaskIdWrong},
      {"/UserTaskSign/Verify", kTaskIdWrong},
      {"/UserTaskAudit/List", kTaskIdWrong},
      {"/TaskData/Export_Data_PDF", kTaskIdWrong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    // A foreign task and one that does not exist must get the same code and message, so the reply
    // does not tell a user which of the two it was.
    for (const std::string& id : {other, std::string("nosuchtask00")}) {
      const auto r = AsUser(c.route, {{"T_task_id", id}, {"Meaning", "编制"}, {"Password", "user-pass"}});
      EXPECT_EQ(r["Code"], 201) << r.dump();
      EXPECT_EQ(r["Msg"], c.msg);
    }
    // An administrator's token is no user's, whatever the task.
    EXPECT_EQ(Admin(c.route, {{"T_task_id", mine}})["Code"], 302);
  }
  // The caller's own task is served as the administrators' route serves it.
  for (const char* route : {"/UserTask/Get", "/UserTaskData/List", "/UserTaskSign/List", "/UserTaskAudit/List"}) {
    SCOPED_TRACE(route);
    EXPECT_EQ(AsUser(route, {{"T_task_id", mine}})["Code"], 200);
  }
  // Whole replies are compared, so code, message and data must agree between the two routes.
  EXPECT_EQ(AsUser("/UserTask/Get", {{"T_task_id", mine}}), Admin("/Task/Get", {{"T_task_id", mine}}));
}

// On /TaskData/Up the order is Id, T_t, T_rh, then the task: the first four rows repair one
// parameter at a time while the task stays unknown, and its message appears only in the fourth.
// /TaskData/Extract_TaskData works the other way round: T_Class_id "x" is reported here because
// the task is real, whereas the first test sends the same value with an unknown task and gets the
// task's message.
TEST_F(TaskRoutesTest, ParametersCheckedBeforeTheTaskKeepTheirPlace) {
  const std::string t = NewTask("任务");
  const struct {
    const char* route;
    httplib::Params params;
    const char* msg;
  } cases[] = {
      {"/TaskData/Up", {{"T_task_id", "nosuchtask00"}, {"Id", "x"}, {"T_t", "1"}, {"T_rh", "1"}}, kIdWrong},
      {"/TaskData/Up", {{"T_task_id", "nosuchtask00"}, {"Id", "1"}, {"T_t", "x"}, {"T_rh", "1"}}, "T_t 错误!"},
      {"/TaskData/Up", {{"T_task_id", "nosuchtask00"}, {"Id", "1"}, {"T_t", "1"}}, "T_rh 错误!"},
      {"/TaskData/Up", {{"T_task_id", "nosuchtask00"}, {"Id", "1"}, {"T_t", "1"}, {"T_rh", "1"}}, kTaskIdWrong},
      {"/TaskData/Del", {{"T_task_id", "nosuchtask00"}}, kIdWrong},
      {"/TaskData/DelTid", {{"T_task_id", "nosuchtask00"}, {"Id", "1"}}, kTaskIdWrong},
      {"/TaskData/Extract_TaskData", {{"T_task_id", t}, {"T_Class_id", "x"}}, "T_Class_id 错误!"},
  };
  for (const auto& c : cases) {
    // The message is part of the trace because /TaskData/Up occurs four times in the table.
    SCOPED_TRACE(std::string(c.route) + " " + c.msg);
    const auto r = Admin(c.route, c.params);
    EXPECT_EQ(r["Code"], 201) << r.dump();
    EXPECT_EQ(r["Msg"], c.msg);
  }
}

}  // namespace
