// The one subscriber connection a relay keeps to its Redis server: the
// message post script publishes the recipient on a channel of its own
// (PostedChannel), and this hears every such channel of its database, so a
// post through any relay wakes the listings waiting on this one.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "base/fs.h"

namespace qiv::relay {

// "qiv:{<agent>}:posted:<db>": channels are not per database, keys are.
std::string PostedChannel(std::string_view agent, int db);

class RedisWatch {
 public:
  struct Target {
    std::string host;
    int port = 6379;
    int db = 0;
    std::string user;
    std::string password;
  };
  // `posted` hears each recipient; `missed` each time the subscription is
  // (re)made, since posts while it was down went unheard. Both run on the
  // watch's own thread.
  RedisWatch(Target t, std::function<void(std::string_view agent)> posted, std::function<void()> missed);
  ~RedisWatch();
  RedisWatch(const RedisWatch&) = delete;
  RedisWatch& operator=(const RedisWatch&) = delete;

 private:
  void Run();
  // One connection's life: false once stopping.
  bool Session();
  // Sleeps up to `ms` unless stopped; false when stopped.
  bool Pause(int ms);

  Target t_;
  std::function<void(std::string_view)> posted_;
  std::function<void()> missed_;
  base::UniqueFd stop_fd_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace qiv::relay
