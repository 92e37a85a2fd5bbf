// What this server exposes: one line per route, grouped by area.
#include "app/routes.h"

#include <memory>

#include "account/account_controller.h"
#include "account/account_model.h"
#include "account/user_controller.h"
#include "console/console_controller.h"
#include "device/device_class_controller.h"
#include "device/device_controller.h"
#include "device/device_model.h"
#include "oplog/oplog_model.h"
#include "logs/println.h"
#include "ops/ops_controller.h"
#include "report/export_controller.h"
#include "storage/qiniu.h"
#include "task/task_controller.h"
#include "task/task_data_controller.h"
#include "task/task_model.h"
#include "upload/upfile_controller.h"
#include "templates/template_controller.h"
#include "templates/template_model.h"
#include "templates/verify_template_controller.h"
#include "templates/verify_template_model.h"

namespace app {

void RegisterAreas(core::Context& ctx) {
  oplog::RegisterTables(ctx);

  // Accounts, with the token store.
  account::RegisterAdmin(ctx);
  account::RegisterUserPower(ctx);
  ctx.redis_Tokey.Open("redis_Tokey", ctx.config.Redis_address, ctx.config.Redis_dbNum,
                       ctx.config.Redis_password, /*report_on_stdout=*/true,
                       cache::ParseSentinels(ctx.config.Redis_sentinels, ctx.config.Redis_master_name));
  ctx.redis_LoginFail.Open("redis_LoginFail", ctx.config.Redis_address, ctx.config.Redis_dbNum,
                           ctx.config.Redis_password, /*report_on_stdout=*/false,
                           cache::ParseSentinels(ctx.config.Redis_sentinels, ctx.config.Redis_master_name));
  account::RegisterUser(ctx);

  // Object-store client: credentials fixed from here on; failed uploads go to the system log.
  storage::Qiniu::Hooks qiniu_hooks;
  qiniu_hooks.log = [](const std::string& line) { logs::Println(line); };
  qiniu_hooks.on_failure = [&ctx](const std::string& title, const std::string& text) {
    oplog::Add_Logs(ctx, "七牛云", title, text);
  };
  ctx.qiniu = std::make_shared<storage::Qiniu>(
      storage::Credentials{ctx.config.Qiniu_AccessKey, ctx.config.Qiniu_SecretKey},
      ctx.config.Qiniu_BUCKET, ctx.config.Qiniu_UcHost, std::move(qiniu_hooks));

  // Devices: Device + redis_Device, DeviceClass, DeviceClassList + redis_DeviceClassList.
  device::RegisterTables(ctx);

  // Tasks: Task + redis_Task.
  task::RegisterTables(ctx);

  // Document templates, then verification templates and their maps.
  templates::RegisterTemplateTables(ctx);
  templates::RegisterVerifyTemplateTables(ctx);

  // Locks shared by every instance (the extraction, the fill, one account per name).
  ctx.registry.Register(db::LockLeaseTable().info());
}

void BindAreaRoutes(http::Router& router, core::Context& ctx) {
  // Account
  auto account_c = std::make_shared<account::AccountController>(ctx);
  router.Bind("/Login_Admin_verification", [account_c](auto& req, auto& res) { account_c->Login_Admin_verification(req, res); });
  router.Bind("/Login_verification", [account_c](auto& req, auto& res) { account_c->Login_verification(req, res); });

  // Device
  auto device_class_c = std::make_shared<device::DeviceClassController>(ctx);
  auto device_c = std::make_shared<device::DeviceController>(ctx);
  router.Bind("/DeviceClass/List", [device_class_c](auto& req, auto& res) { device_class_c->List(req, res); });
  router.Bind("/DeviceClass/Get", [device_class_c](auto& req, auto& res) { device_class_c->Get(req, res); });
  router.Bind("/DeviceClass/Add", [device_class_c](auto& req, auto& res) { device_class_c->Add(req, res); });
  router.Bind("/DeviceClass/Up", [device_class_c](auto& req, auto& res) { device_class_c->Up(req, res); });
  router.Bind("/DeviceClass/Del", [device_class_c](auto& req, auto& res) { device_class_c->Del(req, res); });
  router.Bind("/DeviceClassList/List", [device_class_c](auto& req, auto& res) { device_class_c->List_List(req, res); });
  router.Bind("/DeviceClassList/Add", [device_class_c](auto& req, auto& res) { device_class_c->List_Add(req, res); });
  router.Bind("/DeviceClassList/Up", [device_class_c](auto& req, auto& res) { device_class_c->List_Up(req, res); });
  router.Bind("/DeviceClassList/Del", [device_class_c](auto& req, auto& res) { device_class_c->List_Del(req, res); });
  router.Bind("/Device/List", [device_c](auto& req, auto& res) { device_c->List(req, res); });
  router.Bind("/Device/Add", [device_c](auto& req, auto& res) { device_c->Add(req, res); });
  router.Bind("/Device/Up", [device_c](auto& req, auto& res) { device_c->Up(req, res); });
  router.Bind("/Device/Del", [device_c](auto& req, auto& res) { device_c->Del(req, res); });
  router.Bind("/Device/Class", [device_c](auto& req, auto& res) { device_c->Device_Class(req, res); });
  router.Bind("/Device/Data", [device_c](auto& req, auto& res) { device_c->Device_Data(req, res); });

  // Task group: upload tokens for browser uploads
  auto upfile_c = std::make_shared<upload::UpFileController>(ctx);
  router.Bind("/UpFileToken", [upfile_c](auto& req, auto& res) { upfile_c->ConfigUpFileToken(req, res); });

  // Task group: tasks and their data
  auto task_c = std::make_shared<task::TaskController>(ctx);
  auto task_data_c = std::make_shared<task::TaskDataController>(ctx);
  router.Bind("/Task/List", [task_c](auto& req, auto& res) { task_c->List(req, res); });
  router.Bind("/Task/Get", [task_c](auto& req, auto& res) { task_c->Get(req, res); });
  router.Bind("/Task/Add", [task_c](auto& req, auto& res) { task_c->Add(req, res); });
  router.Bind("/Task/Up", [task_c](auto& req, auto& res) { task_c->Up(req, res); });
  router.Bind("/Task/Del", [task_c](auto& req, auto& res) { task_c->Del(req, res); });
  router.Bind("/TaskData/Extract_TaskData", [task_data_c](auto& req, auto& res) { task_data_c->Extract_TaskData(req, res); });
  router.Bind("/TaskData/TaskDataClass_List", [task_data_c](auto& req, auto& res) { task_data_c->TaskDataClass_List(req, res); });
  router.Bind("/TaskData/List", [task_data_c](auto& req, auto& res) { task_data_c->TaskData_List(req, res); });
  router.Bind("/TaskData/Add", [task_data_c](auto& req, auto& res) { task_data_c->TaskData_Add(req, res); });
  router.Bind("/TaskData/AddS", [task_data_c](auto& req, auto& res) { task_data_c->TaskData_AddS(req, res); });
  router.Bind("/TaskData/Up", [task_data_c](auto& req, auto& res) { task_data_c->TaskData_Up(req, res); });
  router.Bind("/TaskData/Del", [task_data_c](auto& req, auto& res) { task_data_c->TaskData_Del(req, res); });
  router.Bind("/TaskData/DelTid", [task_data_c](auto& req, auto& res) { task_data_c->TaskData_Del_t_id(req, res); });
  auto export_c = std::make_shared<report::ExportController>(ctx);
  router.Bind("/TaskData/Export_Data_Excel", [export_c](auto& req, auto& res) { export_c->Export_Data_Excel(req, res); });
  router.Bind("/TaskData/Export_Data_PDF", [export_c](auto& req, auto& res) { export_c->Export_Data_PDF(req, res); });
  router.Bind("/TaskData/Check", [task_data_c](auto& req, auto& res) { task_data_c->Check(req, res); });
  router.Bind("/TaskData/Fill", [task_data_c](auto& req, auto& res) { task_data_c->Fill(req, res); });
  router.Bind("/UserTask/List", [task_c](auto& req, auto& res) { task_c->UserTaskList(req, res); });
  router.Bind("/UserTaskData/List", [task_data_c](auto& req, auto& res) { task_data_c->UserTaskData_List(req, res); });
  router.Bind("/TaskData/Stats", [task_data_c](auto& req, auto& res) { task_data_c->Stats(req, res); });
  router.Bind("/UserTaskData/Stats", [task_data_c](auto& req, auto& res) { task_data_c->UserTaskData_Stats(req, res); });
  router.Bind("/TaskData/Series", [task_data_c](auto& req, auto& res) { task_data_c->Series(req, res); });
  router.Bind("/UserTaskData/Series", [task_data_c](auto& req, auto& res) { task_data_c->UserTaskData_Series(req, res); });

  // User
  auto user_c = std::make_shared<account::UserController>(ctx);
  router.Bind("/User/List", [user_c](auto& req, auto& res) { user_c->List(req, res); });
  router.Bind("/User/Add", [user_c](auto& req, auto& res) { user_c->Add(req, res); });
  router.Bind("/User/Up", [user_c](auto& req, auto& res) { user_c->Up(req, res); });
  router.Bind("/User/Del", [user_c](auto& req, auto& res) { user_c->Del(req, res); });

  // Document templates
  auto template_c = std::make_shared<templates::TemplateController>(ctx);
  router.Bind("/Template/List_html", [template_c](auto& req, auto& res) { template_c->List_html(req, res); });
  router.Bind("/Template/List_", [template_c](auto& req, auto& res) { template_c->List_(req, res); });
  router.Bind("/Template/List", [template_c](auto& req, auto& res) { template_c->List(req, res); });
  router.Bind("/Template/Get", [template_c](auto& req, auto& res) { template_c->Get(req, res); });
  router.Bind("/Template/Add", [template_c](auto& req, auto& res) { template_c->Add(req, res); });
  router.Bind("/Template/Up", [template_c](auto& req, auto& res) { template_c->Up(req, res); });
  router.Bind("/Template/Del", [template_c](auto& req, auto& res) { template_c->Del(req, res); });

  // Verification templates
  auto verify_c = std::make_shared<templates::VerifyTemplateController>(ctx);
  router.Bind("/VerifyTemplate/List", [verify_c](auto& req, auto& res) { verify_c->List(req, res); });
  router.Bind("/VerifyTemplate/Add", [verify_c](auto& req, auto& res) { verify_c->Add(req, res); });
  router.Bind("/VerifyTemplate/Up", [verify_c](auto& req, auto& res) { verify_c->Up(req, res); });
  router.Bind("/VerifyTemplate/Del", [verify_c](auto& req, auto& res) { verify_c->Del(req, res); });
  router.Bind("/VerifyTemplate/Map_List", [verify_c](auto& req, auto& res) { verify_c->Map_List(req, res); });
  router.Bind("/VerifyTemplate/Map_Add", [verify_c](auto& req, auto& res) { verify_c->Map_Add(req, res); });
  router.Bind("/VerifyTemplate/Map_Up", [verify_c](auto& req, auto& res) { verify_c->Map_Up(req, res); });
  router.Bind("/VerifyTemplate/Map_Del", [verify_c](auto& req, auto& res) { verify_c->Map_Del(req, res); });

  // Operations: health, readiness, metrics and the API description (no token, plain answers)
  auto ops_c = std::make_shared<ops::OpsController>(ctx);
  router.Bind("/healthz", [ops_c](auto& req, auto& res) { ops_c->Healthz(req, res); });
  router.Bind("/readyz", [ops_c](auto& req, auto& res) { ops_c->Readyz(req, res); });
  router.Bind("/metrics", [ops_c](auto& req, auto& res) { ops_c->Metrics(req, res); });
  router.Bind("/openapi.yaml", [ops_c](auto& req, auto& res) { ops_c->OpenApi(req, res); });

  // Operator console: static files below /console/ (no token; the app calls the routes above)
  auto console_c = std::make_shared<console::ConsoleController>(ctx);
  router.Bind("/console", [console_c](auto& req, auto& res) { console_c->Root(req, res); });
  router.BindPrefix("/console/", [console_c](auto& req, auto& res) { console_c->Files(req, res); });
}

}  // namespace app
