// Device classes, their members and the class device view /Device/Class.
#include "device/device_class_model.h"
#include "device/device_model.h"
#include "device_fixture.h"
#include "util/json.h"

namespace {

using devtest::DeviceTest;
using devtest::Srv;
using devtest::ExpectReply;

// Gives each test two administrators: owner_ holds the classes and devices, while other_ serves to
// show that one administrator's data stays out of another's reach.
class DeviceClassTest : public DeviceTest {
 protected:
  // This override replaces the base set-up, so the base version has to be called explicitly, and
  // before the administrators are made.
  void SetUp() override {
    DeviceTest::SetUp();
    owner_ = MakeAdmin("owner");
    other_ = MakeAdmin("other");
  }
  // Adds a class through the route and returns its Id, which the reply carries directly in Data.
  int64_t AddClass(const devtest::Admin& who, const std::string& name) {
    const auto j = Call("/DeviceClass/Add", who, {{"T_name", name}});
    EXPECT_EQ(j["Code"], 200) << j.dump();
    return j["Data"].get<int64_t>();
  }
  // Registers the device as owner_. Tests that need its Id have to look it up through
  // /Device/List.
  void AddDevice(const std::string& sn) { ExpectReply(Call("/Device/Add", owner_, {{"T_sn", sn}}), 200, "ok!"); }
  // Acts as owner_, so cls must be one of that administrator's classes. t_id is the probe number
  // by which members are listed. If Data is not an integer the result is 0, and the failed code
  // check above it has already printed the reply.
  int64_t AddMember(int64_t cls, const std::string& sn, int t_id) {
    const auto j = Call("/DeviceClassList/Add", owner_,
                        {{"T_class", std::to_string(cls)}, {"T_sn", sn}, {"T_id", std::to_string(t_id)}});
    EXPECT_EQ(j["Code"], 200) << j.dump();
    return j["Data"].is_number_integer() ? j["Data"].get<int64_t>() : 0;
  }
  devtest::Admin owner_, other_;
};

// The blocks share state and depend on their order: the class is renamed, then deleted, and the
// last block counts the log rows of all the steps before it.
TEST_F(DeviceClassTest, ClassLifecycle) {
  const int64_t id = AddClass(owner_, "冷库A");
  AddClass(owner_, "Truck");
  AddClass(other_, "冷库B");

  {
    SCOPED_TRACE("list: own classes only, newest first, name filter");
    const auto j = Call("/DeviceClass/List", owner_);
    // Three classes exist, but the one added by other_ must not show up here.
    ASSERT_EQ(j["Data"]["List"].size(), 2u);
    EXPECT_EQ(j["Data"]["List"][0]["T_name"], "Truck");
    EXPECT_EQ(j["Data"]["List"][1]["T_uuid"], owner_.uuid);
    EXPECT_EQ(j["Data"]["Num"], 2);
    // The filter matches part of the name and ignores case, so "TRU" finds "Truck".
    const auto f = Call("/DeviceClass/List", owner_, {{"T_name", "TRU"}});
    ASSERT_EQ(f["Data"]["List"].size(), 1u);
    const auto none = Call("/DeviceClass/List", owner_, {{"T_name", "zzz"}});
    // No match gives an empty array here, whereas /Device/Class answers null for an empty list.
    EXPECT_EQ(none["Data"]["List"], util::Json::array());
  }
  {
    SCOPED_TRACE("get");
    const auto j = Call("/DeviceClass/Get", owner_, {{"Id", std::to_string(id)}});
    ExpectReply(j, 200, "ok!");
    EXPECT_EQ(j["Data"]["T_name"], "冷库A");
    EXPECT_EQ(j["Data"]["T_State"], 1);
  }
  {
    SCOPED_TRACE("up with an empty name keeps it and refreshes UpdateTime");
    // The row was created moments ago, so its update time would look fresh even if Up did nothing.
    // Setting it back to 2020 makes the refresh visible.
    ASSERT_TRUE(db::Exec(ctx().db(), "UPDATE DeviceClass SET update_time = '2020-01-01 00:00:00' WHERE ID = ?", {id}));
    ExpectReply(Call("/DeviceClass/Up", owner_, {{"Id", std::to_string(id)}}), 200, "ok!");
    auto c = device::Read_DeviceClass_ById(ctx().db(), id);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->T_name, "冷库A");
    // A minute of slack allows for a slow run; the old value of 2020 is far outside it.
    EXPECT_GT(c->UpdateTime.UnixSeconds(), util::Time::Now().UnixSeconds() - 60);
    ExpectReply(Call("/DeviceClass/Up", owner_, {{"Id", std::to_string(id)}, {"T_name", "冷库C"}}), 200, "ok!");
    EXPECT_EQ(device::Read_DeviceClass_ById(ctx().db(), id)->T_name, "冷库C");
  }
  {
    SCOPED_TRACE("delete is soft: gone from the list, still readable by Id");
    ExpectReply(Call("/DeviceClass/Del", owner_, {{"Id", std::to_string(id)}}), 200, "ok!");
    const auto j = Call("/DeviceClass/List", owner_);
    ASSERT_EQ(j["Data"]["List"].size(), 1u);
    // Get still finds the deleted class and shows T_State 0, while the list leaves it out.
    const auto g = Call("/DeviceClass/Get", owner_, {{"Id", std::to_string(id)}});
    ExpectReply(g, 200, "ok!");
    EXPECT_EQ(g["Data"]["T_State"], 0);
  }
  {
    SCOPED_TRACE("log rows");
    const auto logs = Logs("分类管理");
    // The add made by other_ is counted too, since the rows are selected by log class and not by
    // administrator.
    ASSERT_EQ(logs.size(), 6u);  // 3 adds, 2 ups, 1 delete
    const auto added = util::Json::parse(logs[0].text);
    // The logged record has Id 0 because it is the one from before the database assigned a number.
    EXPECT_EQ(added["Id"], 0);
    EXPECT_EQ(added["T_name"], "冷库A");
    // Rows 0 to 2 are the adds and row 3 is the Up without a name, so row 4 is the rename.
    EXPECT_EQ(logs[4].title, "修改");
    EXPECT_EQ(util::Json::parse(logs[4].text)["T_name"], "冷库C");
    EXPECT_EQ(logs[5].title, "删除");
    EXPECT_EQ(logs[5].uuid, owner_.uuid);
    EXPECT_EQ(util::Json::parse(logs[5].text)["T_State"], 1);  // the record as read
  }
}

// Covers missing, malformed and unknown Ids. Get answers 201 for an Id it cannot read and 202 for
// one it cannot find, while Up and Del answer 201 for both. A missing T_class gives 202, and it is
// checked ahead of the serial number: S1 is not registered in this test, yet the class error is
// the one reported.
TEST_F(DeviceClassTest, ClassErrors) {
  struct Case {
    const char* route;
    httplib::Params params;
    int code;
    const char* msg;
  } cases[] = {
      {"/DeviceClass/Get", {}, 201, "Id 错误!"},
      {"/DeviceClass/Get", {{"Id", "1x"}}, 201, "Id 错误!"},
      {"/DeviceClass/Get", {{"Id", "999"}}, 202, "Id 错误!"},
      {"/DeviceClass/Up", {}, 201, "Id 错误!"},
      {"/DeviceClass/Up", {{"Id", "999"}}, 201, "Id 错误!"},
      {"/DeviceClass/Del", {}, 201, "Id 错误!"},
      {"/DeviceClass/Del", {{"Id", "999"}}, 201, "Id 错误!"},
      {"/DeviceClassList/List", {}, 202, "T_class 错误!"},
      {"/DeviceClassList/Add", {{"T_sn", "S1"}}, 202, "T_class 错误!"},
      {"/Device/Class", {}, 202, "T_class 错误!"},
      {"/DeviceClassList/Up", {}, 201, "Id 错误!"},
      {"/DeviceClassList/Up", {{"Id", "999"}}, 201, "Id 错误!"},
      {"/DeviceClassList/Del", {}, 201, "Id 错误!"},
      {"/DeviceClassList/Del", {{"Id", "999"}}, 201, "Id 错误!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    ExpectReply(Call(c.route, owner_, c.params), c.code, c.msg);
  }
  // A refused request must leave no log row under either log class.
  EXPECT_TRUE(Logs("分类管理").empty());
  EXPECT_TRUE(Logs("分类设备管理").empty());
}

TEST_F(DeviceClassTest, MembershipWhoseClassIsGoneAnswersClassError) {
  // The row is inserted directly because the Add route insists on an existing class, and no class
  // 4242 exists.
  device::DeviceClassList orphan;
  orphan.T_class = 4242;
  orphan.T_sn = "S1";
  orphan.T_State = 1;
  // The requests below use orphan.Id, so they rely on the insert having filled it in.
  ASSERT_TRUE(db::Insert(ctx().db(), device::DeviceClassListTable(), orphan));
  // The membership itself is found, so the reply is the class error 202 and not the 201 used for
  // an unknown Id.
  ExpectReply(Call("/DeviceClassList/Up", owner_, {{"Id", std::to_string(orphan.Id)}}), 202, "T_class 错误!");
  ExpectReply(Call("/DeviceClassList/Del", owner_, {{"Id", std::to_string(orphan.Id)}}), 202, "T_class 错误!");
}

TEST_F(DeviceClassTest, AnotherAdministratorsClassIsRefused) {
  AddDevice("S1");
  const int64_t cls = AddClass(owner_, "mine");
  const int64_t member = AddMember(cls, "S1", 1);
  const std::string c = std::to_string(cls), m = std::to_string(member);
  // No code or message per case, since all of these routes must answer the same way to a foreign
  // administrator.
  struct Case {
    const char* route;
    httplib::Params params;
  } cases[] = {
      {"/DeviceClass/Get", {{"Id", c}}},
      {"/DeviceClass/Up", {{"Id", c}, {"T_name", "theirs"}}},
      {"/DeviceClass/Del", {{"Id", c}}},
      {"/DeviceClassList/List", {{"T_class", c}}},
      {"/DeviceClassList/Add", {{"T_class", c}, {"T_sn", "S1"}}},
      {"/DeviceClassList/Up", {{"Id", m}, {"T_id", "9"}}},
      {"/DeviceClassList/Del", {{"Id", m}}},
      {"/Device/Class", {{"T_class", c}}},
  };
  // S1 is already a member of the class, so a repeated Add would normally answer 301. Getting 203
  // shows that ownership is checked before membership. Data must be null so that the refusal
  // reveals nothing of the record.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.route);
    const auto j = Call(k.route, other_, k.params);
    ExpectReply(j, 203, "没有权限!");
    EXPECT_TRUE(j["Data"].is_null());
  }
  // The list route is not refused; it is limited to the caller's own classes, of which there are
  // none.
  EXPECT_EQ(Call("/DeviceClass/List", other_)["Data"]["Num"], 0);
  // Nothing changed.
  const auto cls_row = device::Read_DeviceClass_ById(ctx().db(), cls);
  EXPECT_EQ(cls_row->T_name, "mine");
  EXPECT_EQ(cls_row->T_State, 1);
  const auto member_row = device::Read_DeviceClassList_ById(ctx().db(), member);
  // The refused Up asked for probe number 9, and the refused Del would have set T_State to 0.
  EXPECT_EQ(member_row->T_id, 1);
  EXPECT_EQ(member_row->T_State, 1);
  // Counts removed rows as well, so it also rules out a membership that was added and then
  // deleted.
  EXPECT_EQ(CountRows("SELECT COUNT(*) FROM DeviceClassList"), 1);
  EXPECT_EQ(CountRows("SELECT COUNT(*) FROM UserLogs WHERE logs_uuid = ?", {other_.uuid}), 0);
}

// The steps build on one another: the cache entry, the list, the re-added member and the final log
// count all depend on the calls made before them.
TEST_F(DeviceClassTest, MembersAddUpDelWithTheirCache) {
  AddDevice("S1");
  AddDevice("S2");
  const int64_t cls = AddClass(owner_, "c");
  const int64_t other_cls = AddClass(owner_, "c2");
  const std::string c = std::to_string(cls);

  // An unregistered serial number is refused. This call and the duplicate add below leave no log
  // row, which is why the last block counts four adds.
  ExpectReply(Call("/DeviceClassList/Add", owner_, {{"T_class", c}, {"T_sn", "NOPE"}}), 201, "T_sn 不存在!");

  // S1 is added first but with the higher probe number, so ordering by probe number can be told
  // apart from ordering by insertion.
  const int64_t m1 = AddMember(cls, "S1", 2);
  AddMember(cls, "S2", 1);
  {
    SCOPED_TRACE("cache entry under the serial number");
    const auto cached = CachedJson("redis_DeviceClassList:S1");
    EXPECT_EQ(cached["Id"], m1);
    EXPECT_EQ(cached["T_class"], cls);
    // The entry lives for one day, 86400 seconds. The lower bound allows 400 seconds to pass
    // between writing and checking.
    EXPECT_GT(Ttl("redis_DeviceClassList:S1"), 86000);
    EXPECT_LE(Ttl("redis_DeviceClassList:S1"), 86400);
  }
  {
    SCOPED_TRACE("a current member cannot be added twice; another class takes it");
    ExpectReply(Call("/DeviceClassList/Add", owner_, {{"T_class", c}, {"T_sn", "S1"}, {"T_id", "5"}}), 301, "添加失败!");
    // Uniqueness applies within a class, so S1 may belong to two classes at once.
    EXPECT_GT(AddMember(other_cls, "S1", 1), 0);
  }
  {
    SCOPED_TRACE("list by probe number, serial filter");
    const auto j = Call("/DeviceClassList/List", owner_, {{"T_class", c}});
    ExpectReply(j, 200, "ok!");
    ASSERT_EQ(j["Data"]["List"].size(), 2u);
    EXPECT_EQ(j["Data"]["List"][0]["T_sn"], "S2");
    EXPECT_EQ(j["Data"]["List"][1]["T_sn"], "S1");
    // The serial filter ignores case as well: "s1" finds S1.
    const auto f = Call("/DeviceClassList/List", owner_, {{"T_class", c}, {"T_sn", "s1"}});
    ASSERT_EQ(f["Data"]["List"].size(), 1u);
    EXPECT_EQ(f["Data"]["Num"], 1);
  }
  {
    SCOPED_TRACE("up without T_id sets probe number 0");
    ExpectReply(Call("/DeviceClassList/Up", owner_, {{"Id", std::to_string(m1)}, {"T_id", "7"}}), 200, "ok!");
    EXPECT_EQ(device::Read_DeviceClassList_ById(ctx().db(), m1)->T_id, 7);
    // The key holds the serial number alone, so both memberships of S1 share it. The other one has
    // probe number 1, so a 7 here can come only from this Up.
    EXPECT_EQ(CachedJson("redis_DeviceClassList:S1")["T_id"], 7);
    // Leaving out T_id overwrites the number with 0, unlike a missing class name, which keeps the
    // old one.
    ExpectReply(Call("/DeviceClassList/Up", owner_, {{"Id", std::to_string(m1)}}), 200, "ok!");
    EXPECT_EQ(device::Read_DeviceClassList_ById(ctx().db(), m1)->T_id, 0);
  }
  {
    SCOPED_TRACE("removed member: off the list, still in the full read, re-addable");
    ExpectReply(Call("/DeviceClassList/Del", owner_, {{"Id", std::to_string(m1)}}), 200, "ok!");
    // The shared key is gone although S1 still belongs to the other class, so a missing entry does
    // not mean that the device has no membership.
    EXPECT_FALSE(KeyExists("redis_DeviceClassList:S1"));
    EXPECT_EQ(device::Read_DeviceClassList_ById(ctx().db(), m1)->T_State, 0);
    EXPECT_EQ(Call("/DeviceClassList/List", owner_, {{"T_class", c}})["Data"]["Num"], 1);

    const int64_t again = AddMember(cls, "S1", 3);
    // Adding the device again creates a new row with a higher Id; the removed row is not revived
    // and stays as history.
    EXPECT_GT(again, m1);
    const auto j = Call("/DeviceClassList/List", owner_, {{"T_class", c}, {"T_sn", "S1"}});
    EXPECT_EQ(j["Data"]["Num"], 1);

    const auto read = device::Read_DeviceClassList_List_id(ctx().db(), cls);
    ASSERT_TRUE(read.ok());
    // This is a reference into read, so read has to stay alive as long as all is used.
    const auto& all = *read;
    ASSERT_EQ(all.size(), 3u);  // S1 removed, S2, S1 again; Id ascending
    EXPECT_EQ(all[0].Id, m1);
    EXPECT_EQ(all[0].T_State, 0);
    EXPECT_EQ(all[1].T_sn, "S2");
    EXPECT_EQ(all[2].Id, again);
    EXPECT_EQ(all[2].T_id, 3);
    // An unknown class is a successful read with no rows, not a failure.
    EXPECT_TRUE(device::Read_DeviceClassList_List_id(ctx().db(), 999)->empty());
  }
  {
    SCOPED_TRACE("log rows");
    const auto logs = Logs("分类设备管理");
    // In order: adds of S1, S2 and S1 to the other class, two ups, the delete, and the second add
    // of S1. That places the delete at index 5 and the last add at index 6.
    ASSERT_EQ(logs.size(), 7u);  // 4 adds, 2 ups, 1 delete
    EXPECT_EQ(util::Json::parse(logs[0].text)["Id"], 0);
    EXPECT_EQ(logs[4].title, "修改");
    EXPECT_EQ(logs[6].title, "添加");
    EXPECT_EQ(logs[5].title, "删除");
    EXPECT_EQ(util::Json::parse(logs[5].text)["T_State"], 1);
  }
}

// Deletion only sets T_State, and the member routes and the class view do not refuse such a class
// to its owner.
TEST_F(DeviceClassTest, DeletedClassStillTakesMembers) {
  AddDevice("S1");
  const int64_t cls = AddClass(owner_, "c");
  ExpectReply(Call("/DeviceClass/Del", owner_, {{"Id", std::to_string(cls)}}), 200, "ok!");
  const int64_t m = AddMember(cls, "S1", 1);
  EXPECT_GT(m, 0);
  EXPECT_EQ(Call("/DeviceClassList/List", owner_, {{"T_class", std::to_string(cls)}})["Data"]["Num"], 1);
  ExpectReply(Call("/Device/Class", owner_, {{"T_class", std::to_string(cls)}}), 200, "ok!");
}

TEST_F(DeviceClassTest, ClassViewCountsReadingsSinceTheClassWasMade) {
  // S1 has readings before and after the class's creation; S2 only before; S3's logger is gone.
  AddDevice("S1");
  AddDevice("S2");
  AddDevice("S3");
  const int64_t cls = AddClass(owner_, "c");
  // The stored creation time is read back because the view counts from that moment; taking the
  // test's own clock could be off by a second.
  const auto created = device::Read_DeviceClass_ById(ctx().db(), cls)->CreateTime;
  // Gives the database text for a moment delta seconds after the class was created, or before it
  // when delta is negative.
  const auto at = [&](int64_t delta) { return util::Time::FromUnixSeconds(created.UnixSeconds() + delta).Sql(); };
  // The reading an hour before creation is left out, and those at 0, 300 and 600 seconds count,
  // which makes 3.
  InsertReadings("S1", {{1, 1, 1, at(-3600)}, {1, 1, 1, at(0)}, {1, 1, 1, at(300)}, {1, 1, 1, at(600)}});
  InsertReadings("S2", {{1, 1, 1, at(-600)}});
  InsertReadings("S3", {{1, 1, 1, at(60)}});
  // Probe numbers 2, 1 and 3 make the view list S2, S1, S3, and the indexes below rely on that.
  AddMember(cls, "S1", 2);
  AddMember(cls, "S2", 1);
  AddMember(cls, "S3", 3);
  // Add does not hand the Id to this test, and Del needs it, so it is looked up by serial number.
  const int64_t s3_id = Call("/Device/List", owner_, {{"T_sn", "S3"}})["Data"]["List"][0]["Id"];
  // The device is deleted after it became a member, so its membership and its reading table are
  // still there for the view.
  ExpectReply(Call("/Device/Del", owner_, {{"Id", std::to_string(s3_id)}}), 200, "ok!");

  const auto j = Call("/Device/Class", owner_, {{"T_class", std::to_string(cls)}});
  ExpectReply(j, 200, "ok!");
  const auto& list = j["Data"]["List"];
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["T_sn"], "S2");
  EXPECT_EQ(list[0]["T_note_file_num"], 0);
  EXPECT_EQ(list[1]["T_sn"], "S1");
  EXPECT_EQ(list[1]["T_note_file_num"], 3);  // the creation second counts
  EXPECT_EQ(list[1]["T_State"], 1);
  // A member whose logger is gone: an empty record, with the count of its reading table.
  EXPECT_EQ(list[2]["Id"], 0);
  // The record is blank, so a client cannot tell from it which device the member was.
  EXPECT_EQ(list[2]["T_sn"], "");
  EXPECT_EQ(list[2]["CreateTime"], "0001-01-01T00:00:00Z");
  // The reading 60 seconds after creation is still counted, so the count must use the serial
  // number of the membership and not that of the blank record.
  EXPECT_EQ(list[2]["T_note_file_num"], 1);
  EXPECT_EQ(j["Data"]["Num"], 3);

  // Paging: Num is the whole count; an empty page is null.
  const auto p2 = Call("/Device/Class", owner_, {{"T_class", std::to_string(cls)}, {"page", "2"}, {"page_z", "2"}});
  ASSERT_EQ(p2["Data"]["List"].size(), 1u);
  EXPECT_EQ(p2["Data"]["Num"], 3);
  // Page_size is the number of pages and not the rows per page, which the request gives as page_z.
  // Three members at two a page make two pages.
  EXPECT_EQ(p2["Data"]["Page_size"], 2);
  const auto p9 = Call("/Device/Class", owner_, {{"T_class", std::to_string(cls)}, {"page", "9"}});
  EXPECT_TRUE(p9["Data"]["List"].is_null());
  const auto filtered = Call("/Device/Class", owner_, {{"T_class", std::to_string(cls)}, {"T_sn", "zz"}});
  EXPECT_TRUE(filtered["Data"]["List"].is_null());
  // Num follows the filter, so it is 0 here although the class has three members.
  EXPECT_EQ(filtered["Data"]["Num"], 0);
  // The view writes no log row.
  EXPECT_EQ(CountRows("SELECT COUNT(*) FROM UserLogs WHERE logs_class = '设备管理' AND logs__title <> '添加'"), 1);
}

}  // namespace
