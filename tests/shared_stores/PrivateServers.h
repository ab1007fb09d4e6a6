// The private Redis and PostgreSQL servers the test command starts (see
// private_servers.sh): their addresses, a fresh database per test, and
// servers of a test's own for stopping and starting mid-test.
#pragma once

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "qrvPostgreSQL_Handles.h"

namespace qrv::testservers {

inline std::string FirstLine(const std::string& aFile) {
  std::ifstream in(aFile);
  std::string line;
  std::getline(in, line);
  return line;
}

// The address of the private server aName ("redis" or "postgres") in aDir;
// empty, with aWhyNot saying why, when there is none.
inline std::string Address(const std::string& aName, std::string& aWhyNot,
                           const std::string& aDir = QRV_PRIVATE_SERVERS_DIR) {
  const std::string missing = aDir + "/" + aName + ".missing";
  if (std::filesystem::exists(missing)) {
    aWhyNot = FirstLine(missing);
    return "";
  }
  const std::string url = FirstLine(aDir + "/" + aName + ".url");
  if (url.empty()) aWhyNot = "no private " + aName + " server: run the tests through ctest, which starts one";
  return url;
}

// Runs private_servers.sh aCommand aDir aName; throws when it fails.
inline void Servers(const std::string& aCommand, const std::string& aDir, const std::string& aName = "") {
  const std::string command =
      std::string("'") + QRV_PRIVATE_SERVERS_SCRIPT + "' " + aCommand + " '" + aDir + "' " + aName;
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// Servers of one test's own (both started in the constructor), for tests
// that stop and start them; everything goes in the destructor.
class TOwnServers {
 public:
  TOwnServers()
      : FDir((std::filesystem::temp_directory_path() /
              ("qrv-servers-" + std::to_string(::getpid()) + "-" +
               std::to_string(std::chrono::steady_clock::now().time_since_epoch().count())))
                 .string()) {}
  ~TOwnServers() {
    try {
      Servers("stop", FDir);
    } catch (...) {
    }
  }
  TOwnServers(const TOwnServers&) = delete;
  TOwnServers& operator=(const TOwnServers&) = delete;
  // Starts aName; its address, or empty with aWhyNot filled.
  std::string Start(const std::string& aName, std::string& aWhyNot) {
    Servers("start", FDir, aName);
    return Address(aName, aWhyNot, FDir);
  }
  void Stop(const std::string& aName) { Servers("stop", FDir, aName); }
  void Restart(const std::string& aName) { Servers("start", FDir, aName); }

 private:
  std::string FDir;
};

// A new empty database on the PostgreSQL server at aServerURL (whose
// database is "postgres"); its address.
inline std::string NewDatabase(const std::string& aServerURL) {
  static std::atomic<int> counter{0};
  const std::string name = "qrv_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_" +
                           std::to_string(std::chrono::system_clock::now().time_since_epoch().count() % 1000000007);
  TqrvPGconn connection(PQconnectdb(aServerURL.c_str()));
  if (PQstatus(connection.get()) != CONNECTION_OK)
    throw std::runtime_error("cannot reach " + aServerURL + ": " + PQerrorMessage(connection.get()));
  TqrvPGresult created(PQexec(connection.get(), ("CREATE DATABASE " + name).c_str()));
  if (PQresultStatus(created.get()) != PGRES_COMMAND_OK)
    throw std::runtime_error(std::string("CREATE DATABASE failed: ") + PQerrorMessage(connection.get()));
  const std::size_t slash = aServerURL.rfind('/');
  return aServerURL.substr(0, slash + 1) + name;
}

}  // namespace qrv::testservers
