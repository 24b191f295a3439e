#include "pg_cluster.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>

#include "support/temp_dir.h"
#include "sys/process_runner.h"
#include "sys/unique_fd.h"
#ifdef TAVROLIN_SERVER_POSTGRES
#include <pqxx/pqxx>
#endif

namespace tavrolin::server::testing {
namespace {

namespace fs = std::filesystem;
const char* kBin = "/usr/lib/postgresql/15/bin/";

struct Cluster {
  std::unique_ptr<tavrolin::testing::TempDir> scratch;
  std::string dir, error;
  bool up = false;

  bool AsPostgres(std::vector<std::string> argv, std::string* out = nullptr) {
    argv.insert(argv.begin(), {"runuser", "-u", "postgres", "--"});
    auto r = sys::DefaultRunner().Run(sys::Command{argv, std::chrono::seconds(60)});
    if (out) *out = r.combined;
    if (!r.ok()) error = argv[4] + ": " + r.combined;
    return r.ok();
  }

  void Start() {
    passwd* pw = getpwnam("postgres");
    if (geteuid() != 0 || pw == nullptr || !fs::exists(std::string(kBin) + "initdb")) {
      error = "needs root and the postgresql package";
      return;
    }
    const char* bin_dir = std::getenv("TAVROLIN_BINARY_DIR");
    std::string base = bin_dir ? bin_dir : "/tmp";
    std::string tmpl = base + "/pg-template";
    {
      // One initdb per build directory; other test processes wait and copy it.
      sys::UniqueFd lock(::open((base + "/pg-template.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
      if (lock) ::flock(lock.get(), LOCK_EX);
      if (!fs::exists(tmpl + "/PG_VERSION")) {
        std::string work = tmpl + ".work";
        fs::remove_all(work);
        fs::create_directories(work);
        ::chown(work.c_str(), pw->pw_uid, pw->pw_gid);
        if (!AsPostgres(
                {std::string(kBin) + "initdb", "-D", work, "-A", "trust", "-U", "postgres", "--no-sync"})) {
          return;
        }
        fs::remove_all(tmpl);
        fs::rename(work, tmpl);
      }
    }
    scratch = std::make_unique<tavrolin::testing::TempDir>("tavrolin-pg");
    dir = scratch->path();
    ::chown(dir.c_str(), pw->pw_uid, pw->pw_gid);
    auto r = sys::DefaultRunner().Run({"cp", "-a", tmpl, dir + "/data"});
    if (!r.ok()) {
      error = "copy template: " + r.combined;
      return;
    }
    up = AsPostgres({std::string(kBin) + "pg_ctl", "-D", dir + "/data", "-w", "-l", dir + "/log", "-o",
                     "-k " + dir + " -c listen_addresses= -p 5432 -F -c max_connections=200", "start"});
  }

  // The server stops before its directory goes.
  ~Cluster() {
    if (up) AsPostgres({std::string(kBin) + "pg_ctl", "-D", dir + "/data", "-m", "immediate", "-w", "stop"});
  }
};

}  // namespace

std::string NewPostgresDatabase(std::string* why) {
#ifndef TAVROLIN_SERVER_POSTGRES
  *why = "built without libpqxx";
  return "";
#else
  static Cluster cluster;
  static std::once_flag once;
  std::call_once(once, [] { cluster.Start(); });
  if (!cluster.up) {
    *why = cluster.error;
    return "";
  }
  static std::atomic<int> counter{0};
  std::string name = "t" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
  std::string conn = "host=" + cluster.dir + " port=5432 user=postgres dbname=";
  try {
    pqxx::connection c(conn + "postgres");
    pqxx::nontransaction tx(c);
    tx.exec("CREATE DATABASE " + name);
  } catch (const std::exception& e) {
    *why = e.what();
    return "";
  }
  return "postgres:" + conn + name;
#endif
}

}  // namespace tavrolin::server::testing
