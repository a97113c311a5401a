// openBrowser with a stand-in `xdg-open` first on PATH: what the program
// receives, that it inherits none of our descriptors, and that it is reaped.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "auth/browser.h"
#include "test_env.h"

namespace quorvel::auth {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class OpenBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = dir_.path() + "/bin";
    std::filesystem::create_directories(bin_);
    vars_.Set("QV_OPENED", dir_.path() + "/opened");
  }
  void writeOpener(const std::string& script) {
    std::string path = bin_ + "/xdg-open";
    std::ofstream(path) << script;
    chmod(path.c_str(), 0755);
  }
  // The environment the opener is looked up in and started with.
  env::Vars vars_;
  qvunit::TempDir dir_{"qv-browser"};
  std::string bin_;
};

TEST_F(OpenBrowserTest, StartsXdgOpenWithTheURLAloneAndNoInheritedDescriptors) {
  // The opener records its arguments and where its descriptors lead, then
  // renames the record into place so the test never reads half of it.
  writeOpener(R"SH(#!/bin/sh
{ echo "argc=$#"; echo "arg=$1"; for f in /proc/$$/fd/*; do echo "$f -> $(readlink "$f")"; done; } > "$QV_OPENED.tmp"
mv "$QV_OPENED.tmp" "$QV_OPENED"
echo "noise on standard output"
echo "noise on standard error" >&2
)SH");
  vars_.Set("PATH", bin_ + ":/usr/bin:/bin");
  // A listening socket without close-on-exec, like the callback server's.
  int sock = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  ASSERT_EQ(listen(sock, 1), 0);

  const std::string url = "http://localhost:3000/auth/cli?port=1&state=a b;$(x)";
  Error err = openBrowser(url, vars_);
  close(sock);
  ASSERT_FALSE(err) << err.text();

  // Wait for the opener to finish and be reaped.
  for (int i = 0; i < 2000 && ReapBrowserOpeners() > 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(ReapBrowserOpeners(), 0) << "the opener did not finish";
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a child is left behind";
  EXPECT_EQ(errno, ECHILD);

  std::string record = readFile(dir_.path() + "/opened");
  EXPECT_NE(record.find("argc=1\narg=" + url + "\n"), std::string::npos) << record;
  EXPECT_EQ(record.find("socket:"), std::string::npos) << "a descriptor leaked into the browser:\n" << record;
  EXPECT_NE(record.find("/fd/0 -> /dev/null"), std::string::npos) << record;
  EXPECT_NE(record.find("/fd/2 -> /dev/null"), std::string::npos) << record;
}

TEST_F(OpenBrowserTest, ReportsOnlyWhetherTheProgramCouldStart) {
  vars_.Set("PATH", bin_);  // no xdg-open anywhere
  Error missing = openBrowser("http://localhost:3000/", vars_);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing.text(), "failed to start xdg-open: no such file or directory");

  // Found in the PATH of the run, but not executable.
  writeOpener("#!/bin/sh\nexit 3\n");
  chmod((bin_ + "/xdg-open").c_str(), 0644);
  Error denied = openBrowser("http://localhost:3000/", vars_);
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied.text(), "failed to start xdg-open: permission denied");

  // An opener that starts and then fails is still "started".
  writeOpener("#!/bin/sh\nexit 3\n");
  Error failing = openBrowser("http://localhost:3000/", vars_);
  EXPECT_FALSE(failing) << failing.text();
  for (int i = 0; i < 2000 && ReapBrowserOpeners() > 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(ReapBrowserOpeners(), 0);
}

}  // namespace
}  // namespace quorvel::auth
