// What this server exposes: one line per route, grouped by area.
#include "app/routes.h"

#include <memory>
#include <type_traits>

#include "account/account_controller.h"
#include "account/account_model.h"
#include "account/route.h"
#include "account/token.h"
#include "account/user_controller.h"
#include "console/console_controller.h"
#include "device/calibration_controller.h"
#include "device/device_class_controller.h"
#include "device/device_controller.h"
#include "device/device_model.h"
#include "http/outcomes.h"
#include "http/params.h"
#include "http/route.h"
#include "http/reply.h"
#include "logs/println.h"
#include "oplog/oplog_model.h"
#include "ops/ops_controller.h"
#include "report/export_controller.h"
#include "storage/qiniu.h"
#include "task/protocol_controller.h"
#include "task/signoff_controller.h"
#include "task/task_controller.h"
#include "task/task_data_controller.h"
#include "task/task_model.h"
#include "task/task_route.h"
#include "templates/template_controller.h"
#include "templates/template_model.h"
#include "templates/verify_template_controller.h"
#include "templates/verify_template_model.h"
#include "upload/upfile_controller.h"
#include "util/result.h"

namespace app {

void RegisterAreas(Context& ctx) {
  oplog::RegisterTables(ctx.registry);

  // Accounts, with the token store.
  account::RegisterAdmin(ctx.registry);
  account::RegisterUserPower(ctx.registry);
  ctx.tokens.Open("redis_Tokey", ctx.config.Redis_address, ctx.config.Redis_dbNum, ctx.config.Redis_password,
                  /*report_on_stdout=*/true,
                  cache::ParseSentinels(ctx.config.Redis_sentinels, ctx.config.Redis_master_name));
  ctx.login_failures.Open("redis_LoginFail", ctx.config.Redis_address, ctx.config.Redis_dbNum,
                          ctx.config.Redis_password, /*report_on_stdout=*/false,
                          cache::ParseSentinels(ctx.config.Redis_sentinels, ctx.config.Redis_master_name));
  account::RegisterUser(ctx.registry);

  // Object-store client: credentials fixed from here on; failed uploads go to the system log.
  storage::Qiniu::Hooks qiniu_hooks;
  qiniu_hooks.log = [](const std::string& line) { logs::Println(line); };
  qiniu_hooks.on_failure = [&ctx](const std::string& title, const std::string& text) {
    oplog::Add_Logs(ctx.db(), "七牛云", title, text);
  };
  ctx.qiniu = std::make_shared<storage::Qiniu>(
      storage::Credentials{ctx.config.Qiniu_AccessKey, ctx.config.Qiniu_SecretKey},
      ctx.config.Qiniu_BUCKET, ctx.config.Qiniu_UcHost, std::move(qiniu_hooks));

  // Devices: Device + redis_Device, DeviceClass, DeviceClassList + redis_DeviceClassList.
  device::RegisterTables(ctx.registry, ctx.devices, ctx.device_class_lists, ctx.config);

  // Tasks: Task + redis_Task.
  task::RegisterTables(ctx.registry, ctx.tasks, ctx.config);

  // Document templates, then verification templates and their maps.
  templates::RegisterTemplateTables(ctx.registry);
  templates::RegisterVerifyTemplateTables(ctx.registry);

  // Locks shared by every instance (the extraction, the fill, one account per name).
  ctx.registry.Register(db::LockLeaseTable().info());
}

namespace {

// The route table's lines: each route declares who may call it and what it is about. A protected
// route's handler runs only for a verified caller, whom it receives; any other request is answered
// with the token failure before the handler runs, or with HTTP 503 when the token store or the
// caller's account could not be read. The check reads the request's token (http::Token: the cookie
// User_tokey when not empty, else the parameter) and looks its uuid up in the check's own table.
// A task route's handler also receives the task the request names (task/task_route.h), resolved
// after the caller.
class RouteTable {
 public:
  RouteTable(http::Router& router, db::Pool& pool, cache::RecordCache& tokens, cache::RecordCache& tasks)
      : router_(router), pool_(pool), tokens_(tokens), tasks_(tasks) {}

  // Administrators only.
  template <class C>
  void Admin(const std::string& path, std::shared_ptr<C> c, account::AdminRoute C::*handler) {
    Checked(path, &account::Verification_Admin,
            [c, handler](const http::Request& req, http::Response& res, const account::Admin& admin) {
              ((*c).*handler)(req, res, admin);
            });
  }

  // Users only.
  template <class C>
  void User(const std::string& path, std::shared_ptr<C> c, account::UserRoute C::*handler) {
    Checked(path, &account::Verification,
            [c, handler](const http::Request& req, http::Response& res, const account::User& user) {
              ((*c).*handler)(req, res, user);
            });
  }

  // Administrators only, about any task; an unknown one is answered with `unknown`. The handler is
  // a task::TaskRoute or a task::AdminTaskRoute.
  template <class C, class Handler>
  void AdminTask(const std::string& path, std::shared_ptr<C> c, Handler C::*handler,
                 const http::Outcome& unknown = http::outcome::kTaskIdWrong) {
    Checked(path, &account::Verification_Admin, OnTask<account::Admin>(std::move(c), handler, unknown));
  }

  // Users only, about one of their own tasks; an unknown task or another owner's is answered with
  // `unknown`. The handler is a task::TaskRoute or a task::UserTaskRoute.
  template <class C, class Handler>
  void UserTask(const std::string& path, std::shared_ptr<C> c, Handler C::*handler,
                const http::Outcome& unknown = http::outcome::kTaskIdWrong) {
    Checked(path, &account::Verification, OnTask<account::User>(std::move(c), handler, unknown));
  }

  // No token: logins, operations and static files.
  template <class C>
  void Open(const std::string& path, std::shared_ptr<C> c, http::OpenRoute C::*handler) {
    router_.Bind(path, [c, handler](const http::Request& req, http::Response& res) { ((*c).*handler)(req, res); });
  }
  template <class C>
  void OpenPrefix(const std::string& prefix, std::shared_ptr<C> c, http::OpenRoute C::*handler) {
    router_.BindPrefix(prefix, [c, handler](const http::Request& req, http::Response& res) { ((*c).*handler)(req, res); });
  }

 private:
  // Binds a route whose step `run` runs for the caller that check finds behind the request's token.
  template <class Check, class Run>
  void Checked(const std::string& path, Check check, Run run) {
    router_.Bind(path, [&pool = pool_, &tokens = tokens_, check, run](const http::Request& req, http::Response& res) {
      const auto caller = check(pool, tokens, http::Token(req));
      if (!caller)
        return caller.Is(util::Failure::kNotFound) ? http::Send(res, http::TokenFailed()) : http::SendTokenStoreUnreachable(res);
      run(req, res, *caller);
    });
  }

  // The step of a task route for a verified caller: the task resolved (a user's own only), then
  // the handler, with the caller when it takes one.
  template <class Caller, class C, class Handler>
  auto OnTask(std::shared_ptr<C> c, Handler C::*handler, http::Outcome unknown) {
    return [&pool = pool_, &tasks = tasks_, c, handler, unknown](const http::Request& req, http::Response& res,
                                                                 const Caller& caller) {
      const std::string* owner = nullptr;
      if constexpr (std::is_same_v<Caller, account::User>) owner = &caller.T_uuid;
      const auto t = task::RequestedTask(pool, tasks, req, owner);
      if (!t) return http::Send(res, http::Fail(unknown));
      if constexpr (std::is_same_v<Handler, task::TaskRoute>)
        ((*c).*handler)(req, res, *t);
      else
        ((*c).*handler)(req, res, caller, *t);
    };
  }

  http::Router& router_;
  db::Pool& pool_;
  cache::RecordCache& tokens_;
  cache::RecordCache& tasks_;
};

}  // namespace

// function-length: table of data (every route, one line each)
void BindAreaRoutes(http::Router& router, Context& ctx) {
  db::Pool& pool = *ctx.pool;
  RouteTable routes(router, pool, ctx.tokens, ctx.tasks);
  const account::LoginChecks login_checks{ctx.login_failures, ctx.config, ctx.trusted_proxies, ctx.password_checks};
  const task::TaskLocks task_locks{*ctx.locks, ctx.config.MysqlServer_Database};

  // Account
  auto account_c = std::make_shared<account::AccountController>(pool, ctx.tokens, login_checks);
  routes.Open("/Login_Admin_verification", account_c, &account::AccountController::Login_Admin_verification);
  routes.Open("/Login_verification", account_c, &account::AccountController::Login_verification);

  // Device
  auto device_class_c = std::make_shared<device::DeviceClassController>(pool, ctx.devices, ctx.device_class_lists);
  auto device_c = std::make_shared<device::DeviceController>(pool, ctx.devices);
  routes.Admin("/DeviceClass/List", device_class_c, &device::DeviceClassController::List);
  routes.Admin("/DeviceClass/Get", device_class_c, &device::DeviceClassController::Get);
  routes.Admin("/DeviceClass/Add", device_class_c, &device::DeviceClassController::Add);
  routes.Admin("/DeviceClass/Up", device_class_c, &device::DeviceClassController::Up);
  routes.Admin("/DeviceClass/Del", device_class_c, &device::DeviceClassController::Del);
  routes.Admin("/DeviceClassList/List", device_class_c, &device::DeviceClassController::List_List);
  routes.Admin("/DeviceClassList/Add", device_class_c, &device::DeviceClassController::List_Add);
  routes.Admin("/DeviceClassList/Up", device_class_c, &device::DeviceClassController::List_Up);
  routes.Admin("/DeviceClassList/Del", device_class_c, &device::DeviceClassController::List_Del);
  routes.Admin("/Device/List", device_c, &device::DeviceController::List);
  routes.Admin("/Device/Add", device_c, &device::DeviceController::Add);
  routes.Admin("/Device/Up", device_c, &device::DeviceController::Up);
  routes.Admin("/Device/Del", device_c, &device::DeviceController::Del);
  routes.Admin("/Device/Class", device_c, &device::DeviceController::Device_Class);
  routes.Admin("/Device/Data", device_c, &device::DeviceController::Device_Data);
  auto calibration_c = std::make_shared<device::DeviceCalibrationController>(pool, ctx.devices);
  routes.Admin("/DeviceCalibration/List", calibration_c, &device::DeviceCalibrationController::List);
  routes.Admin("/DeviceCalibration/Add", calibration_c, &device::DeviceCalibrationController::Add);
  routes.Admin("/DeviceCalibration/Del", calibration_c, &device::DeviceCalibrationController::Del);

  // Task group: upload tokens for browser uploads
  auto upfile_c = std::make_shared<upload::UpFileController>(ctx.config);
  routes.Open("/UpFileToken", upfile_c, &upload::UpFileController::ConfigUpFileToken);

  // Task group: tasks and their data
  auto task_c = std::make_shared<task::TaskController>(pool, ctx.tasks, task_locks);
  auto task_data_c = std::make_shared<task::TaskDataController>(pool, ctx.tasks, task_locks, ctx.long_work,
                                                                  ctx.metrics);
  routes.Admin("/Task/List", task_c, &task::TaskController::List);
  routes.AdminTask("/Task/Get", task_c, &task::TaskController::Get, http::outcome::kIdWrong);
  routes.Admin("/Task/Add", task_c, &task::TaskController::Add);
  routes.AdminTask("/Task/Up", task_c, &task::TaskController::Up, http::outcome::kIdWrong);
  routes.Admin("/Task/Del", task_c, &task::TaskController::Del);
  routes.AdminTask("/TaskData/Extract_TaskData", task_data_c, &task::TaskDataController::Extract_TaskData);
  routes.AdminTask("/TaskData/TaskDataClass_List", task_data_c, &task::TaskDataController::TaskDataClass_List);
  routes.AdminTask("/TaskData/List", task_data_c, &task::TaskDataController::TaskData_List);
  routes.AdminTask("/TaskData/Add", task_data_c, &task::TaskDataController::TaskData_Add);
  routes.AdminTask("/TaskData/AddS", task_data_c, &task::TaskDataController::TaskData_AddS);
  routes.Admin("/TaskData/Up", task_data_c, &task::TaskDataController::TaskData_Up);
  routes.Admin("/TaskData/Del", task_data_c, &task::TaskDataController::TaskData_Del);
  routes.Admin("/TaskData/DelTid", task_data_c, &task::TaskDataController::TaskData_Del_t_id);
  auto export_c = std::make_shared<report::ExportController>(pool, ctx.long_work, ctx.metrics, ctx.qiniu);
  routes.AdminTask("/TaskData/Export_Data_Excel", export_c, &report::ExportController::Export_Data_Excel);
  routes.UserTask("/TaskData/Export_Data_PDF", export_c, &report::ExportController::Export_Data_PDF);
  routes.AdminTask("/TaskData/Export_Data_PDF_Admin", export_c, &report::ExportController::Export_Data_PDF_Admin);
  routes.AdminTask("/TaskData/Check", task_data_c, &task::TaskDataController::Check);
  routes.AdminTask("/TaskData/Fill", task_data_c, &task::TaskDataController::Fill);
  routes.User("/UserTask/List", task_c, &task::TaskController::UserTaskList);
  routes.UserTask("/UserTask/Get", task_c, &task::TaskController::Get, http::outcome::kIdWrong);
  routes.UserTask("/UserTaskData/List", task_data_c, &task::TaskDataController::TaskData_List);
  routes.AdminTask("/TaskData/Stats", task_data_c, &task::TaskDataController::Stats);
  routes.UserTask("/UserTaskData/Stats", task_data_c, &task::TaskDataController::Stats);
  routes.AdminTask("/TaskData/Series", task_data_c, &task::TaskDataController::Series);
  routes.UserTask("/UserTaskData/Series", task_data_c, &task::TaskDataController::Series);
  routes.AdminTask("/TaskData/Calibration", task_data_c, &task::TaskDataController::Calibration);
  routes.UserTask("/UserTaskData/Calibration", task_data_c, &task::TaskDataController::Calibration);
  auto protocol_c = std::make_shared<task::TaskProtocolController>(pool, task_locks);
  routes.AdminTask("/TaskProtocol/Get", protocol_c, &task::TaskProtocolController::Get);
  routes.AdminTask("/TaskProtocol/Up", protocol_c, &task::TaskProtocolController::Up);
  routes.UserTask("/UserTaskProtocol/Get", protocol_c, &task::TaskProtocolController::Get);
  auto sign_c = std::make_shared<task::SignOffController>(pool, task_locks, ctx.long_work, login_checks);
  routes.AdminTask("/TaskSign/Sign", sign_c, &task::SignOffController::Sign);
  routes.AdminTask("/TaskSign/List", sign_c, &task::SignOffController::List);
  routes.AdminTask("/TaskSign/Verify", sign_c, &task::SignOffController::Verify);
  routes.AdminTask("/TaskSign/Reopen", sign_c, &task::SignOffController::Reopen);
  routes.UserTask("/UserTaskSign/Sign", sign_c, &task::SignOffController::UserTaskSign_Sign);
  routes.UserTask("/UserTaskSign/List", sign_c, &task::SignOffController::List);
  routes.UserTask("/UserTaskSign/Verify", sign_c, &task::SignOffController::Verify);
  routes.AdminTask("/TaskAudit/List", sign_c, &task::SignOffController::Audit_List);
  routes.AdminTask("/TaskAudit/Verify", sign_c, &task::SignOffController::Audit_Verify);
  routes.UserTask("/UserTaskAudit/List", sign_c, &task::SignOffController::Audit_List);

  // User
  auto user_c = std::make_shared<account::UserController>(pool, *ctx.locks, ctx.config.MysqlServer_Database,
                                                         ctx.password_checks);
  routes.Admin("/User/List", user_c, &account::UserController::List);
  routes.Admin("/User/Add", user_c, &account::UserController::Add);
  routes.Admin("/User/Up", user_c, &account::UserController::Up);
  routes.Admin("/User/Del", user_c, &account::UserController::Del);

  // Document templates
  auto template_c = std::make_shared<templates::TemplateController>(pool, ctx.view_dir);
  routes.Open("/Template/List_html", template_c, &templates::TemplateController::List_html);
  routes.Open("/Template/List_", template_c, &templates::TemplateController::List_);
  routes.Open("/Template/List", template_c, &templates::TemplateController::List);
  routes.Open("/Template/Get", template_c, &templates::TemplateController::Get);
  routes.Open("/Template/Add", template_c, &templates::TemplateController::Add);
  routes.Open("/Template/Up", template_c, &templates::TemplateController::Up);
  routes.Open("/Template/Del", template_c, &templates::TemplateController::Del);

  // Verification templates
  auto verify_c = std::make_shared<templates::VerifyTemplateController>(pool);
  routes.Open("/VerifyTemplate/List", verify_c, &templates::VerifyTemplateController::List);
  routes.Open("/VerifyTemplate/Add", verify_c, &templates::VerifyTemplateController::Add);
  routes.Open("/VerifyTemplate/Up", verify_c, &templates::VerifyTemplateController::Up);
  routes.Open("/VerifyTemplate/Del", verify_c, &templates::VerifyTemplateController::Del);
  routes.Open("/VerifyTemplate/Map_List", verify_c, &templates::VerifyTemplateController::Map_List);
  routes.Open("/VerifyTemplate/Map_Add", verify_c, &templates::VerifyTemplateController::Map_Add);
  routes.Open("/VerifyTemplate/Map_Up", verify_c, &templates::VerifyTemplateController::Map_Up);
  routes.Open("/VerifyTemplate/Map_Del", verify_c, &templates::VerifyTemplateController::Map_Del);

  // Operations: health, readiness, metrics and the API description (no token, plain answers)
  auto ops_c = std::make_shared<ops::OpsController>(ctx.config, ctx.metrics);
  routes.Open("/healthz", ops_c, &ops::OpsController::Healthz);
  routes.Open("/readyz", ops_c, &ops::OpsController::Readyz);
  routes.Open("/metrics", ops_c, &ops::OpsController::Metrics);
  routes.Open("/openapi.yaml", ops_c, &ops::OpsController::OpenApi);
  routes.Open("/Service/TimeZone", ops_c, &ops::OpsController::TimeZone);

  // Operator console: static files below /console/ (no token; the app calls the routes above)
  auto console_c = std::make_shared<console::ConsoleController>(ctx.console_dir, ctx.config.Console_LibDir);
  routes.Open("/console", console_c, &console::ConsoleController::Root);
  routes.OpenPrefix("/console/", console_c, &console::ConsoleController::Files);
}

}  // namespace app
