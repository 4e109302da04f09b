#pragma once

// TQClientAddrInfo: the UDP address a client last registered from, and when.

#include <boost/asio/ip/udp.hpp>

#include "platform/time.hpp"

namespace utils {

struct TQClientAddrInfo {
  boost::asio::ip::udp::endpoint Addr;
  platform::Clock::time_point Time;
};

}  // namespace utils
