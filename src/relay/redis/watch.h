// The one subscriber connection a relay keeps to its Redis server: the
// message post script publishes the recipient on a channel of its own
// (PostedChannel, keys.h), and this hears every such channel of its database, so a
// post through any relay wakes the listings waiting on this one.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "base/fs.h"
#include "relay/redis/conn.h"

namespace qiv::relay::redis {

class Watch {
 public:
  // `posted` hears each recipient; `missed` each time the subscription is
  // (re)made, since posts while it was down went unheard. Both run on the
  // watch's own thread.
  Watch(Target t, std::function<void(std::string_view agent)> posted, std::function<void()> missed);
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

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

}  // namespace qiv::relay::redis
