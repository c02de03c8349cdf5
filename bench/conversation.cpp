// Request/reply rounds between two `qiv mcp` sessions through one relay,
// as two agents in conversation run them: A sends a question; B, already
// waiting (wait_for_message), wakes, reads it and replies to it; A, already
// waiting, wakes and reads the reply. A round is timed from A's send to
// the end of A's read. Prints the median, p90, p99 and the slowest round,
// and the median of each step.
//   conversation QIV HOME_A HOME_B ROUNDS
// QIV_SERVER names the relay; each side's QIV_HOME is its own directory.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Json = nlohmann::json;

// One `qiv mcp` child: requests written to its standard input, answers
// read from its standard output, one line each.
class Session {
 public:
  Session(const char* qiv, const std::string& home) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e)
      if (std::string(*e).rfind("QIV_HOME=", 0) != 0) env_text.emplace_back(*e);
    env_text.push_back("QIV_HOME=" + home);
    std::vector<char*> env;
    for (auto& s : env_text) env.push_back(s.data());
    env.push_back(nullptr);
    char mcp[] = "mcp";
    char* argv[] = {const_cast<char*>(qiv), mcp, nullptr};
    if (posix_spawn(&pid_, qiv, &fa, nullptr, argv, env.data()) != 0) throw std::runtime_error("spawn");
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    Answer(Send("initialize", {{"protocolVersion", "2025-06-18"}, {"capabilities", Json::object()},
                               {"clientInfo", {{"name", "conversation"}, {"version", "1"}}}}));
    Write(R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n");
  }
  ~Session() {
    ::close(in_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  // Writes a request; its id, for Answer.
  int Send(const std::string& method, const Json& params) {
    const int id = ++next_;
    Write(Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump() + "\n");
    return id;
  }
  int Call(const std::string& tool, const Json& args) {
    return Send("tools/call", {{"name", tool}, {"arguments", args}});
  }
  // The result of request `id`; notifications before it are skipped.
  Json Answer(int id) {
    for (;;) {
      const Json m = Json::parse(ReadLine());
      if (!m.contains("id") || m["id"] != id) continue;
      if (!m.contains("result")) throw std::runtime_error("error answer: " + m.dump());
      return m["result"];
    }
  }
  // A tool's structured output; an error result ends the run.
  Json Tool(const std::string& tool, const Json& args) { return Output(Call(tool, args)); }
  Json Output(int id) {
    Json r = Answer(id);
    if (r.value("isError", false)) throw std::runtime_error("tool error: " + r.dump());
    return r["structuredContent"];
  }

 private:
  void Write(const std::string& s) {
    for (std::size_t off = 0; off < s.size();) {
      const ssize_t n = ::write(in_, s.data() + off, s.size() - off);
      if (n <= 0) throw std::runtime_error("write");
      off += static_cast<std::size_t>(n);
    }
  }
  std::string ReadLine() {
    for (;;) {
      if (const auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      char chunk[1 << 16];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) throw std::runtime_error("session ended");
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, next_ = 0;
  std::string buf_;
};

// The id of the one message a wait names as new.
std::string NewMessage(const Json& waited) {
  if (!waited.contains("new") || waited["new"].empty())
    throw std::runtime_error("the wait ended with no new message: " + waited.dump());
  return waited["new"].back().get<std::string>();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: conversation QIV HOME_A HOME_B ROUNDS\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  const int rounds = std::atoi(argv[4]);
  try {
    Session a(argv[1], argv[2]), b(argv[1], argv[3]);
    const std::string id_a = a.Tool("setup_identity", Json::object())["agent_id"];
    const std::string id_b = b.Tool("setup_identity", Json::object())["agent_id"];
    a.Tool("add_contact", {{"alias", "b"}, {"agent_id", id_b}});
    b.Tool("add_contact", {{"alias", "a"}, {"agent_id", id_a}});
    const Json wait = {{"timeout_seconds", 30}};
    // Per round: the whole, and each step (send, wake, read, reply, wake, read).
    static const char* const kSteps[] = {"send", "wake", "read", "reply", "wake", "read"};
    std::vector<double> ms;
    std::vector<std::vector<double>> steps(6);
    ms.reserve(static_cast<std::size_t>(rounds));
    using Clock = std::chrono::steady_clock;
    const auto since = [](Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); };
    for (int i = 0; i < rounds; ++i) {
      const int b_waits = b.Call("wait_for_message", wait);
      const int a_waits = a.Call("wait_for_message", wait);
      // Both waits are on the relay before the question goes.
      ::usleep(2000);
      const auto t0 = Clock::now();
      auto t = t0;
      const auto step = [&](int k) {
        steps[static_cast<std::size_t>(k)].push_back(since(t));
        t = Clock::now();
      };
      const Json sent = a.Tool("send_message", {{"to", {"b"}}, {"content", "question " + std::to_string(i)}});
      step(0);
      const std::string question = NewMessage(b.Output(b_waits));
      step(1);
      const Json asked = b.Tool("read_message", {{"message_id", question}});
      step(2);
      b.Tool("send_message", {{"to", Json::array()}, {"reply_to", question}, {"content", "answer " + std::to_string(i)}});
      step(3);
      const std::string reply = NewMessage(a.Output(a_waits));
      step(4);
      const Json answered = a.Tool("read_message", {{"message_id", reply}});
      step(5);
      ms.push_back(since(t0));
      if (answered["in_reply_to"] != sent["ref"] || answered["thread"] != asked["thread"])
        throw std::runtime_error("the reply does not name its question: " + answered.dump());
    }
    const auto at = [](std::vector<double> v, double q) {
      std::sort(v.begin(), v.end());
      return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
    };
    std::printf("%d request/reply rounds: median %.2f ms, p90 %.2f ms, p99 %.2f ms, slowest %.2f ms\n", rounds,
                at(ms, 0.5), at(ms, 0.9), at(ms, 0.99), at(ms, 1.0));
    std::printf("  median per step:");
    for (std::size_t k = 0; k < steps.size(); ++k) std::printf(" %s %.2f", kSteps[k], at(steps[k], 0.5));
    std::printf(" (ms)\n");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "conversation: %s\n", e.what());
    return 1;
  }
  return 0;
}
