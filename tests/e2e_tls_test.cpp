// qiv as users deploy it: HTTPS through nginx, with the configuration the
// README shows, in front of a relay under a base path. The certificate
// comes from a throw-away CA that only the environment makes trusted.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include "base/json.h"
#include "support/relay_harness.h"
#include "support/test_support.h"

namespace qiv {
namespace {

using testing::TempDir;

// A port the kernel just handed out and took back.
int FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  // The initialiser leaves the port at zero, which asks bind for any free one; getsockname then
  // overwrites the struct with the number the kernel chose.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Changes the first occurrence only. Text that is not found is a recorded failure and s comes back
// unchanged, so an edit to the deployed configuration shows up here by the exact text that went
// missing.
std::string Replace(std::string s, const std::string& from, const std::string& to) {
  const auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// The relay is a member, so it is constructed before SetUp runs and its port can be written into
// the proxy's configuration. TearDown stops nginx while the relay and the directory objects still
// exist.
class TlsProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::Exists("/usr/sbin/nginx") || !testing::Exists("/usr/bin/openssl"))
      GTEST_SKIP() << "nginx or openssl missing: scripts/install-deps installs them";
    ASSERT_TRUE(relay.ok()) << relay.error();
    const std::string d = tmp.path();
    // With set -e the first failing step gives the whole script a non-zero status. The client
    // connects by address, so the certificate has to list that address as an IP entry; a DNS entry
    // would not match it.
    auto made = testing::Run({"/bin/sh", "-c",
                              "set -e; cd " + d + "\n"
                              "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem "
                              "-days 2 -subj /CN=qiv-test-ca 2>/dev/null\n"
                              "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout srv.key -out srv.csr "
                              "-subj /CN=localhost 2>/dev/null\n"
                              "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\nextendedKeyUsage=serverAuth\\n' > ext.cnf\n"
                              "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 "
                              "-extfile ext.cnf 2>/dev/null\n"});
    ASSERT_EQ(made.status, 0) << made.err;

    port = FreeLoopbackPort();
    std::string site = testing::ReadFileOrEmpty(std::string(QIV_TEST_DATA) + "/../../deploy/nginx-qiv-relay.conf");
    ASSERT_FALSE(site.empty());
    site = Replace(site, "listen 443 ssl;", "listen 127.0.0.1:" + std::to_string(port) + " ssl;");
    site = Replace(site, "/etc/ssl/certs/relay.example.com.pem", d + "/srv.pem");
    site = Replace(site, "/etc/ssl/private/relay.example.com.key", d + "/srv.key");
    site = Replace(site, "server 127.0.0.1:8080;", "server 127.0.0.1:" + std::to_string(relay.port()) + ";");
    testing::WriteFile(d + "/site.conf", site);
    // In the foreground and without a master process, the forked child is nginx itself, so the one
    // pid kept in the fixture is enough to stop it and wait for it.
    std::string conf = "daemon off;\nmaster_process off;\npid " + d + "/nginx.pid;\nerror_log " + d + "/error.log;\n"
                       "events {}\nhttp {\n  access_log off;\n";
    for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) conf += std::string("  ") + t + "_temp_path " + d + "/" + t + ";\n";
    conf += "  include " + d + "/site.conf;\n}\n";
    testing::WriteFile(d + "/nginx.conf", conf);

    nginx = ::fork();
    // If exec fails the child must leave through _exit: returning would run the rest of the test
    // program a second time in the copy.
    if (nginx == 0) {
      ::execl("/usr/sbin/nginx", "nginx", "-p", d.c_str(), "-c", (d + "/nginx.conf").c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Ready once it accepts TLS on the port.
    for (int i = 0; i < 100; ++i) {
      // The "Q" line makes s_client quit once connected. After 100 tries with 50 ms pauses the
      // loop just ends, and the test's first command shows the failure.
      auto probe = testing::Run({"/usr/bin/openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-brief"},
                                {}, "Q\n");
      if (probe.status == 0) break;
      ::usleep(50'000);
    }
  }
  void TearDown() override {
    // SetUp can skip or fail before the fork, and TearDown still runs. The pid is then -1, which
    // kill would take as every process it may signal.
    if (nginx > 0) {
      ::kill(nginx, SIGTERM);
      ::waitpid(nginx, nullptr, 0);
    }
  }

  // As the configuration's comment says to run it: the proxy is trusted.
  static testing::RelayOptions BehindTheProxy() {
    testing::RelayOptions o;
    o.sqlite = true;
    // Has to match the path at the end of QIV_SERVER in Qiv().
    o.base_path = "/qiv";
    o.args = {"--trusted-proxy", "127.0.0.1"};
    return o;
  }
  testing::RelayProcess relay{BehindTheProxy()};
  TempDir tmp;
  int port = 0;
  pid_t nginx = -1;

  // Each name gets its own QIV_HOME, so alice and bob keep separate state across calls. Without
  // trust, the command is not given the path of the test CA.
  testing::RunResult Qiv(const std::string& who, std::vector<std::string> args, bool trust = true) {
    args.insert(args.begin(), testing::BinPath("qiv"));
    std::map<std::string, std::string> env{{"QIV_HOME", tmp / who},
                                           {"QIV_SERVER", "https://127.0.0.1:" + std::to_string(port) + "/qiv"}};
    env["SSL_CERT_FILE"] = trust ? tmp / "ca.pem" : std::string("\x01unset");
    return testing::Run(args, env);
  }
};

// Sharing and fetching run before either agent's setup; sending, reading and the inbox come after
// it.
TEST_F(TlsProxy, EveryCommandThroughTheProxy) {
  // Verification stays on: without the CA the relay is not trusted.
  auto untrusted = Qiv("alice", {"share", "x"}, false);
  EXPECT_EQ(untrusted.status, 1);
  EXPECT_NE(untrusted.err.find("certificate"), std::string::npos) << untrusted.err;

  auto share = Qiv("alice", {"share", "--burn", "through nginx"});
  ASSERT_EQ(share.status, 0) << share.err << testing::ReadFileOrEmpty(tmp / "error.log");
  EXPECT_TRUE(share.out.starts_with("https://127.0.0.1:" + std::to_string(port) + "/qiv/s/")) << share.out;
  // Drops the line feed that ends the output, so the link can be passed on as an argument.
  const std::string link = share.out.substr(0, share.out.size() - 1);
  EXPECT_EQ(Qiv("bob", {"fetch", link}).out, "through nginx");
  // The share was made with --burn, so the fetch above used it up.
  EXPECT_NE(Qiv("bob", {"fetch", link}).err.find("share not found"), std::string::npos);

  ASSERT_EQ(Qiv("alice", {"setup"}).status, 0);
  ASSERT_EQ(Qiv("bob", {"setup"}).status, 0);
  // The first 26 characters of the output are the agent id.
  const std::string bob = Qiv("bob", {"whoami"}).out.substr(0, 26);
  auto sent = Qiv("alice", {"send", "--to", bob, "signed over the full path"});
  ASSERT_EQ(sent.status, 0) << sent.err;
  // The pattern covers the whole line with its line feed and keeps the word after "message ":
  // "sent message abc to bob" would give "abc".
  const std::string id = std::regex_replace(sent.out, std::regex(".*message ([^ ]+) .*\n"), "$1");
  EXPECT_EQ(Qiv("bob", {"read", id}).out, "signed over the full path\n");
  // Reading the message above took it out of the inbox.
  EXPECT_EQ(Qiv("bob", {"inbox"}).out, "inbox empty\n");
}

}  // namespace
}  // namespace qiv
