// What the cluster-wide lock costs next to a connection-bound named lock (GET_LOCK / RELEASE_LOCK),
// on one server, in one run, paired: each round times both, one after the other, in alternating
// order, on pooled connections of the same pool.
//
//   source .run/env && build/bench_lock_bench [rounds]          (default 2000)
//
// Rows timed (one free lock taken and released, nothing under it):
//   get_lock   SELECT GET_LOCK(name, 0), then SELECT RELEASE_LOCK(name) on the same connection
//   lease      db::NamedLock: the INSERT of a lease row, its DELETE (and, on Galera only, the session
//              setting that makes reads wait for the cluster, and its reset)
// Then the same around an account add's guarded statements (the two duplicate counts and the
// insert of a user row) to show the cost against the work it guards.
// Uses a scratch database kb_lock; prints the medians, p90 and the difference and ratio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "db/driver.h"
#include "db/named_lock.h"
#include "db/schema.h"
#include "support/test_env.h"
#include "util/random.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kDb = "kb_lock";

void Die(const std::string& what) {
  std::fprintf(stderr, "lock_bench: %s\n", what.c_str());
  std::exit(1);
}

double Ms(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double Quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

bool GetLock(db::Lease& lease, const std::string& name) {
  bool held = false;
  db::Query(lease.conn(), "SELECT GET_LOCK(?, 0)", {name}, [&](const db::Row& r) {
    held = r.values[0] && *r.values[0] == "1";
    return false;
  });
  return held;
}

void ReleaseLock(db::Lease& lease, const std::string& name) {
  db::Query(lease.conn(), "SELECT RELEASE_LOCK(?)", {name}, [](const db::Row&) { return false; });
}

// The statements an account add runs under its lock.
void GuardedWork(db::Conn& conn) {
  const std::string uuid = util::NewUuid();
  db::Query(conn, "SELECT COUNT(*) FROM `bench_user` WHERE `t_uuid` = ?", {uuid}, [](const db::Row&) { return false; });
  db::Query(conn, "SELECT COUNT(*) FROM `bench_user` WHERE `t_user` = ?", {uuid}, [](const db::Row&) { return false; });
  if (!db::Exec(conn, "INSERT INTO `bench_user` (`t_uuid`, `t_user`) VALUES (?, ?)", {uuid, uuid}))
    Die("guarded insert failed");
}

void Report(const char* what, const std::vector<double>& old_ms, const std::vector<double>& new_ms) {
  const double a = Quantile(old_ms, 0.5), b = Quantile(new_ms, 0.5);
  std::printf("%-22s get_lock p50 %.3f ms  p90 %.3f ms | lease p50 %.3f ms  p90 %.3f ms | lease - get_lock %+.3f ms"
              "  ratio %.2f\n",
              what, a, Quantile(old_ms, 0.9), b, Quantile(new_ms, 0.9), b - a, b / a);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
  if (rounds < 10) Die("rounds: at least 10");
  db::ConnConfig cc = testenv::ServerConnConfig();
  {
    std::string err;
    db::MysqlPtr conn = db::Connect(cc, &err);
    if (!conn) Die(err);
    if (mysql_query(conn.get(), (std::string("DROP DATABASE IF EXISTS ") + kDb).c_str()) != 0 ||
        mysql_query(conn.get(), (std::string("CREATE DATABASE ") + kDb).c_str()) != 0)
      Die(mysql_error(conn.get()));
  }
  cc.database = kDb;
  db::Pool pool(cc, 4, 8);
  std::string err;
  if (!pool.Open(&err)) Die(err);
  db::Registry registry;
  registry.Register(db::LockLeaseTable().info());
  if (!db::SyncSchema(pool, registry).ok) Die("schema");
  if (!db::Exec(pool,
                "CREATE TABLE `bench_user` (`ID` integer NOT NULL AUTO_INCREMENT PRIMARY KEY, `t_uuid` varchar(256), "
                "`t_user` varchar(256)) ENGINE=InnoDB",
                {}))
    Die("bench table");
  db::Locks locks(pool, {});

  for (const bool guarded : {false, true}) {
    std::vector<double> old_ms, new_ms;
    for (int i = 0; i < rounds + rounds / 10; ++i) {
      const std::string name = std::string(kDb) + ".bench:" + std::to_string(i % 50);
      double o = 0, n = 0;
      for (int k = 0; k < 2; ++k) {
        const bool lease_first = i % 2 == 0;
        if ((k == 0) == lease_first) {
          const auto t0 = Clock::now();
          {
            db::NamedLock l(locks, pool.Acquire(), name);
            if (!l.held()) Die("lease lock not had");
            if (guarded) GuardedWork(l.conn());
          }
          n = Ms(t0);
        } else {
          const auto t0 = Clock::now();
          db::Lease lease = pool.Acquire();
          if (!GetLock(lease, name)) Die("GET_LOCK not had");
          if (guarded) GuardedWork(lease.conn());
          ReleaseLock(lease, name);
          o = Ms(t0);
        }
      }
      if (i < rounds / 10) continue;  // warm-up: statements prepared, pool filled
      old_ms.push_back(o);
      new_ms.push_back(n);
    }
    Report(guarded ? "lock + account add" : "lock take + release", old_ms, new_ms);
  }
  std::printf("rounds %d; target: lease - get_lock at most 5 ms per locked operation\n", rounds);
  return 0;
}
